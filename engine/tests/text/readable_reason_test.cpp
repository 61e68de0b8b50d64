#include "engine/readable_reason.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "base/native_name.h"
#include "engine/run_session.h"
#include "gtest/gtest.h"
#include "tests/support/options_host.h"

namespace {

constexpr const char* kNs = "{http://www.gribuser.ru/xml/fictionbook/2.0}";

QString Ns(const char* text) {
  return QString::fromUtf8(text).replace(QStringLiteral("{ns}"), QLatin1String(kNs));
}

// Every shape of reason that real books and the run give, in the words the validator and the run
// use; a rule that stops matching (libxml2 rewording, a regex slip) falls back or loses the line.
TEST(ReadableReason, SaysEachKindOfComplaintInRussianWithItsLine) {
  struct Case {
    const char* reason;
    int line;
    const char* sentence;
  };
  const Case cases[] = {
      // an element out of order, one expected and several
      {"/library/a.fb2:5: Element '{ns}book-title': This element is not expected. Expected is ( {ns}genre ).",
       5, "Строка 5: элемент <book-title> стоит не на своём месте: схема ждёт здесь <genre>."},
      {"/library/a.fb2:3: Element '{ns}body': This element is not expected. Expected is one of ( "
       "{ns}stylesheet, "
       "{ns}description ).",
       3,
       "Строка 3: элемент <body> стоит не на своём месте: схема ждёт здесь <stylesheet> или <description>."},
      // a required element missing
      {"/library/a.fb2:4: Element '{ns}title-info': Missing child element(s). Expected is one of ( "
       "{ns}genre, "
       "{ns}author ).",
       4,
       "Строка 4: в элементе <title-info> не хватает обязательного элемента: дальше должен идти <genre> или "
       "<author>."},
      // a genre code outside the list, and an empty one
      {"/library/a.fb2:10: Element '{ns}genre': [facet 'enumeration'] The value 'history_russia' is not an "
       "element "
       "of the set {'accounting', 'adv_animal'}.",
       10, "Строка 10: жанра «history_russia» нет в списке жанров FictionBook."},
      {"/library/a.fb2:5: Element '{ns}genre': [facet 'enumeration'] The value '' is not an element of the "
       "set "
       "{'accounting'}.",
       5, "Строка 5: жанр не указан: элемент <genre> пуст, а нужен код из списка жанров FictionBook."},
      // a malformed date, broken base64
      {"/library/a.fb2:48: Element '{ns}date', attribute 'value': '201-105-26' is not a valid value of the "
       "atomic "
       "type 'xs:date'.",
       48,
       "Строка 48: дата «201-105-26» в атрибуте value элемента <date> записана неверно: нужен вид "
       "ГГГГ-ММ-ДД."},
      {"/library/a.fb2:32: Element '{ns}binary': ' not-base64 ' is not a valid value of the atomic type "
       "'xs:base64Binary'.",
       32, "Строка 32: данные картинки в элементе <binary> испорчены: это не base64."},
      // no FictionBook namespace
      {"/library/a.fb2:2: Element 'FictionBook': No matching global declaration available for the validation "
       "root.",
       2,
       "Строка 2: у корневого элемента <FictionBook> нет пространства имён FictionBook 2.0 "
       "(xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\")."},
      // not well-formed: an undefined entity, a bare &, mismatched tags, an undeclared prefix, no XML
      {"/library/a.fb2:4: Entity 'Version' not defined", 4,
       "Строка 4: сущность &Version; нигде не объявлена, и XML-файл не читается."},
      {"/library/a.fb2:422: EntityRef: expecting ';'", 422,
       "Строка 422: знак & стоит в тексте как есть, а в XML его пишут как &amp;."},
      {"/library/a.fb2:245: Opening and ending tag mismatch: strong line 244 and emphasis", 245,
       "Строка 245: тег <strong> из строки 244 закрыт чужим тегом </emphasis>: теги перепутаны."},
      {"/library/a.fb2:11: Namespace prefix l for href on a is not defined", 11,
       "Строка 11: префикс «l:» в атрибуте l:href элемента <a> не объявлен (нет xmlns:l=\"…\")."},
      {"/library/a.fb2:12: AttValue: \" or ' expected", 12,
       "Строка 12: значение атрибута не взято в кавычки."},
      {"/library/a.fb2:1: Start tag expected, '<' not found", 1,
       "Строка 1: это вовсе не XML: в файле нет ни одного тега."},
      // a file name with ":7: " of its own: the place is the one before a message a rule knows
      {"/library/x:7: y.fb2:9: Entity 'v' not defined", 9,
       "Строка 9: сущность &v; нигде не объявлена, и XML-файл не читается."},
      // the same complaint from a packed book, and with "line N" where no file is named
      {"/library/a.fb2.zip:1: Start tag expected, '<' not found", 1,
       "Строка 1: это вовсе не XML: в файле нет ни одного тега."},
      {"line 6: Entity 'v' not defined", 6,
       "Строка 6: сущность &v; нигде не объявлена, и XML-файл не читается."},
      // the run's own, for kept, missing and repeated books, and the system's
      {"Already at its destination", 0, "Книга уже лежит там, куда её отправила бы сортировка."},
      {"The book was gone before its move", 0,
       "Книги не оказалось на месте: её забрала другая программа или другой прогон."},
      {"The name is taken by /library/end/A/Автор - Книга.fb2.zip", 0,
       "Имя уже занято файлом «Автор - Книга.fb2.zip» в папке /library/end/A."},
      // lenient mode's repeat: the holder, then the schema's complaint with its line
      {"The name is taken by /library/end/b.fb2; /library/b.fb2:9: Element '{ns}author': This element is not "
       "expected. Expected is ( {ns}genre ).",
       9,
       "Имя уже занято файлом «b.fb2» в папке /library/end. Книга не соответствует схеме: строка 9: элемент "
       "<author> "
       "стоит не на своём месте: схема ждёт здесь <genre>."},
      {"Permission denied", 0, "Нет прав на доступ к файлу или папке."},
      {"Path too long: 5000 bytes, where the system takes at most 4095", 0,
       "Путь слишком длинный: 5000 байт, а система принимает не больше 4095."},
  };
  for (const Case& c : cases) {
    const QString reason = Ns(c.reason);
    SCOPED_TRACE(reason.toStdString());
    const ReadableReason readable = ExplainReason(reason);
    EXPECT_TRUE(readable.known);
    EXPECT_EQ(readable.line, c.line);
    EXPECT_EQ(readable.text, QString::fromUtf8(c.sentence));
    EXPECT_EQ(readable.original, reason);
  }
}

// A reason no rule knows keeps its line and its text, and is never shown as nothing.
TEST(ReadableReason, AnUnknownReasonGetsAGeneralSentence) {
  const ReadableReason withLine =
      ExplainReason(QStringLiteral("/library/a.fb2:12: Something new in libxml2"));
  EXPECT_FALSE(withLine.known);
  EXPECT_EQ(withLine.line, 12);
  EXPECT_TRUE(withLine.text.startsWith(QStringLiteral("Строка 12: "))) << withLine.text.toStdString();
  EXPECT_EQ(withLine.original, QStringLiteral("/library/a.fb2:12: Something new in libxml2"));
  const ReadableReason bare = ExplainReason(QStringLiteral("Something else"));
  EXPECT_FALSE(bare.known);
  EXPECT_FALSE(bare.text.isEmpty());
  EXPECT_TRUE(ExplainReason(QString()).text.isEmpty());
}

// A windows-1251 name reads as the file list shows it, also below a folder with a UTF-8 Cyrillic
// name, where DisplayName over the whole path gives up and escapes its bytes.
TEST(ReadableReason, PathsShowAWindows1251NameAsCyrillic) {
  const QString path = NameFromNative(QByteArray(
      "/home/\xd1\x87\xd0\xb8\xd1\x82\xd0\xb0\xd1\x82\xd0\xb5\xd0\xbb\xd1\x8c/\xca\xed\xe8\xe3\xe0.fb2"));
  EXPECT_EQ(DisplayPath(path), QStringLiteral("/home/читатель/Книга.fb2"));
  EXPECT_EQ(RedisplayPath(DisplayName(path)), QStringLiteral("/home/читатель/Книга.fb2"));
  EXPECT_EQ(ExplainReason(QStringLiteral("The name is taken by ") + DisplayName(path)).text,
            QStringLiteral("Имя уже занято файлом «Книга.fb2» в папке /home/читатель."));
  // A line break in a name stays escaped: one name, one line.
  EXPECT_EQ(DisplayPath(QStringLiteral("/home/a\nb.fb2")), QStringLiteral("/home/a\\x0Ab.fb2"));
}

// Records what a run says of each book.
class CollectingHost : public OptionsHost {
 public:
  void BookDone(const BookOutcome& outcome) override { reasons << outcome.reason; }
  QStringList reasons;
};

// Every reason the real books give, strict and lenient, plain and packed, gets a sentence of its
// own: a kind of complaint no rule knows would show the general sentence to the user.
TEST(ReadableReason, EveryReasonOfTheCorpusHasItsOwnSentence) {
  const QDir corpus(QStringLiteral(SHELVIO_CORPUS_DIR));
  if (!corpus.exists(QStringLiteral("files"))) GTEST_SKIP() << "no corpus at " << SHELVIO_CORPUS_DIR;
  int explained = 0;
  for (const bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    QTemporaryDir work;
    const QString books = work.filePath(QStringLiteral("books"));
    ASSERT_TRUE(QDir().mkpath(books));
    for (const char* sub : {"files", "zipped"}) {
      const QDir from(corpus.filePath(QString::fromUtf8(sub)));
      for (const QString& name : from.entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(from.filePath(name), books + u'/' + name));
    }
    CollectingHost host;
    host.values = ReadSettings(IniFile(QStringLiteral("/nonexistent/setting.ini")), work.path() + u'/');
    host.values.SetChecked(SettingOf(CheckOption::Valid), strict);
    RunRequest request;
    request.folder = books;
    request.appPath = QDir(QStringLiteral(SHELVIO_FLS_DIR "/..")).absolutePath() + u'/';
    request.zippedBooks = true;
    request.dryRun = true;
    const RunResult result = RunSession(host, request).Run();
    ASSERT_EQ(result.end, RunEnd::Done) << result.failure.toStdString();
    ASSERT_GT(host.reasons.size(), 76);
    for (const QString& reason : host.reasons) {
      if (reason.isEmpty()) continue;
      SCOPED_TRACE(reason.toStdString());
      const ReadableReason readable = ExplainReason(reason);
      EXPECT_TRUE(readable.known) << readable.text.toStdString();
      // Every complaint about a book's XML names its line.
      if (!reason.startsWith(QStringLiteral("The name is taken by")) ||
          reason.contains(QStringLiteral("; "))) {
        EXPECT_GT(readable.line, 0);
      }
      ++explained;
    }
  }
  EXPECT_GT(explained, 80);
}

}  // namespace
