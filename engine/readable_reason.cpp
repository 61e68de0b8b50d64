#include "engine/readable_reason.h"

#include <QRegularExpression>
#include <QStringList>
#include <functional>
#include <vector>

#include "base/native_name.h"

namespace {

using Match = QRegularExpressionMatch;

// How many names of a schema's list of expected elements are worth reading; the rest is in the
// original message.
constexpr int kNamesShown = 4;
// A quoted value longer than this (an image's base64, a paragraph) is cut in the sentence.
constexpr int kValueShown = 40;

QString Cut(const QString& value) {
  return value.size() <= kValueShown ? value : value.left(kValueShown - 1) + u'…';
}

// "{http://www.gribuser.ru/xml/fictionbook/2.0}genre" as a reader of books knows it: <genre>.
QString Tag(const QString& qualified) {
  const qsizetype brace = qualified.lastIndexOf(u'}');
  return QStringLiteral("<%1>").arg(brace < 0 ? qualified : qualified.mid(brace + 1));
}

// libxml2's "( {ns}a, {ns}b, ##other{ns}* )" as "<a>, <b> или <c>".
QString ExpectedNames(const QString& list) {
  static const QRegularExpression name(QStringLiteral(R"((?:\{[^}]*\})?([\w.-]+))"));
  QStringList names;
  for (const QString& item : list.split(u',', Qt::SkipEmptyParts)) {
    const QString trimmed = item.trimmed();
    if (trimmed.startsWith(QStringLiteral("##"))) continue;
    const Match m = name.match(trimmed);
    if (m.hasMatch()) names << QStringLiteral("<%1>").arg(m.captured(1));
  }
  if (names.size() > kNamesShown) {
    names = names.mid(0, kNamesShown);
    return names.join(QStringLiteral(", ")) + QStringLiteral(" и др.");
  }
  if (names.size() <= 1) return names.join(QString());
  return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" или ") + names.last();
}

// "…'. Expected is ( a )." or "… Expected is one of ( a, b )." at the end of a schema message.
QString ExpectedPart(const QString& tail) {
  static const QRegularExpression expected(QStringLiteral(R"(Expected is (?:one of )?\((.*)\)\.?\s*$)"));
  const Match m = expected.match(tail);
  return m.hasMatch() ? ExpectedNames(m.captured(1)) : QString();
}

struct Rule {
  QRegularExpression pattern;  // over the whole message
  std::function<QString(const Match&)> sentence;
};

QRegularExpression Pattern(const char* pattern) {
  return QRegularExpression(QStringLiteral("^") + QString::fromUtf8(pattern) + QStringLiteral("$"),
                            QRegularExpression::DotMatchesEverythingOption);
}

// libxml2's messages on a book, the parser's and the schema validator's, as real books make them.
const std::vector<Rule>& XmlRules() {
  static const std::vector<Rule> rules = {
      // An element where the schema has another (the elements of <title-info> out of order).
      {Pattern(R"(Element '([^']*)': This element is not expected\.(.*))"),
       [](const Match& m) {
         const QString expected = ExpectedPart(m.captured(2));
         return expected.isEmpty()
                    ? QStringLiteral("элемент %1 здесь не предусмотрен схемой.").arg(Tag(m.captured(1)))
                    : QStringLiteral("элемент %1 стоит не на своём месте: схема ждёт здесь %2.")
                          .arg(Tag(m.captured(1)), expected);
       }},
      // A required element left out (<genre>, <author>, <lang> in <title-info>).
      {Pattern(R"(Element '([^']*)': Missing child element\(s\)\.(.*))"),
       [](const Match& m) {
         const QString expected = ExpectedPart(m.captured(2));
         return expected.isEmpty()
                    ? QStringLiteral("в элементе %1 не хватает обязательного элемента.")
                          .arg(Tag(m.captured(1)))
                    : QStringLiteral(
                          "в элементе %1 не хватает обязательного элемента: дальше должен идти %2.")
                          .arg(Tag(m.captured(1)), expected);
       }},
      // A value outside the schema's list: in real books nearly always a genre code.
      {Pattern(
           R"(Element '([^']*)'(?:, attribute '([^']*)')?: \[facet 'enumeration'\] The value '(.*)' is not an element of the set \{.*)"),
       [](const Match& m) {
         const QString tag = Tag(m.captured(1));
         const QString value = m.captured(3);
         if (tag == QStringLiteral("<genre>") && m.captured(2).isEmpty()) {
           return value.isEmpty()
                      ? QStringLiteral(
                            "жанр не указан: элемент <genre> пуст, а нужен код из списка "
                            "жанров FictionBook.")
                      : QStringLiteral("жанра «%1» нет в списке жанров FictionBook.").arg(Cut(value));
         }
         return m.captured(2).isEmpty()
                    ? QStringLiteral("значения «%1» в элементе %2 нет в списке допустимых.")
                          .arg(Cut(value), tag)
                    : QStringLiteral("значения «%1» в атрибуте %2 элемента %3 нет в списке допустимых.")
                          .arg(Cut(value), m.captured(2), tag);
       }},
      // A value of the wrong form: a date, an image's base64, a number.
      {Pattern(
           R"(Element '([^']*)'(?:, attribute '([^']*)')?: '(.*)' is not a valid value of the (?:atomic|list|union) type '([^']*)'\.?)"),
       [](const Match& m) {
         const QString tag = Tag(m.captured(1));
         const QString where = m.captured(2).isEmpty()
                                   ? QStringLiteral("в элементе %1").arg(tag)
                                   : QStringLiteral("в атрибуте %1 элемента %2").arg(m.captured(2), tag);
         const QString value = Cut(m.captured(3).trimmed());
         const QString type = m.captured(4);
         if (type == QStringLiteral("xs:date"))
           return QStringLiteral("дата «%1» %2 записана неверно: нужен вид ГГГГ-ММ-ДД.").arg(value, where);
         if (type == QStringLiteral("xs:base64Binary"))
           return QStringLiteral("данные картинки %1 испорчены: это не base64.").arg(where);
         if (type == QStringLiteral("xs:integer") || type.endsWith(QStringLiteral("Integer")))
           return QStringLiteral("«%1» %2 — не целое число.").arg(value, where);
         return QStringLiteral("значение «%1» %2 записано неверно (нужен тип %3).").arg(value, where, type);
       }},
      // The root the schema does not know: no FictionBook namespace, or no FictionBook at all.
      {Pattern(R"(Element '([^']*)': No matching global declaration available for the validation root\.?)"),
       [](const Match& m) {
         const QString root = m.captured(1);
         if (root == QStringLiteral("FictionBook"))
           return QStringLiteral(
               "у корневого элемента <FictionBook> нет пространства имён FictionBook 2.0 "
               "(xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\").");
         if (root.endsWith(QStringLiteral("}FictionBook")))
           return QStringLiteral(
               "пространство имён корневого элемента <FictionBook> не то, что у FictionBook 2.0.");
         return QStringLiteral("корневой элемент %1 — это не книга FictionBook.").arg(Tag(root));
       }},
      // Any other complaint of the schema about an element: said in general, the detail below.
      {Pattern(R"(Element '([^']*)'(?:, attribute '([^']*)')?: .*)"),
       [](const Match& m) {
         return m.captured(2).isEmpty()
                    ? QStringLiteral("элемент %1 не соответствует схеме FictionBook.").arg(Tag(m.captured(1)))
                    : QStringLiteral("атрибут %1 элемента %2 не соответствует схеме FictionBook.")
                          .arg(m.captured(2), Tag(m.captured(1)));
       }},
      // The parser's: the book is no well-formed XML.
      {Pattern(R"(Entity '([^']*)' not defined)"),
       [](const Match& m) {
         return QStringLiteral("сущность &%1; нигде не объявлена, и XML-файл не читается.")
             .arg(m.captured(1));
       }},
      {Pattern(R"((?:EntityRef: expecting ';'|xmlParseEntityRef: no name))"),
       [](const Match&) {
         return QStringLiteral("знак & стоит в тексте как есть, а в XML его пишут как &amp;.");
       }},
      {Pattern(R"(Opening and ending tag mismatch: (\S+) line (\d+) and (\S+))"),
       [](const Match& m) {
         return QStringLiteral("тег <%1> из строки %2 закрыт чужим тегом </%3>: теги перепутаны.")
             .arg(m.captured(1), m.captured(2), m.captured(3));
       }},
      {Pattern(R"(Namespace prefix (\S+) for (\S+) on (\S+) is not defined)"),
       [](const Match& m) {
         return QStringLiteral(
                    "префикс «%1:» в атрибуте %1:%2 элемента <%3> не объявлен (нет xmlns:%1=\"…\").")
             .arg(m.captured(1), m.captured(2), m.captured(3));
       }},
      {Pattern(R"(Namespace prefix (\S+) on (\S+) is not defined)"),
       [](const Match& m) {
         return QStringLiteral("префикс «%1:» элемента <%1:%2> не объявлен (нет xmlns:%1=\"…\").")
             .arg(m.captured(1), m.captured(2));
       }},
      {Pattern(R"(Start tag expected, '<' not found)"),
       [](const Match&) { return QStringLiteral("это вовсе не XML: в файле нет ни одного тега."); }},
      {Pattern(R"(Document is empty)"), [](const Match&) { return QStringLiteral("файл пуст."); }},
      {Pattern(R"(Premature end of data in tag (\S+) line (\d+))"),
       [](const Match& m) {
         return QStringLiteral("файл оборван: тег <%1> из строки %2 так и не закрыт.")
             .arg(m.captured(1), m.captured(2));
       }},
      {Pattern(R"(Extra content at the end of the document)"),
       [](const Match&) { return QStringLiteral("после конца книги в файле есть что-то ещё."); }},
      {Pattern(R"(Input is not proper UTF-8, indicate encoding !.*)"),
       [](const Match&) {
         return QStringLiteral("текст не в кодировке UTF-8, а другая кодировка в заголовке не указана.");
       }},
      {Pattern(R"(Unsupported encoding (.*))"),
       [](const Match& m) {
         return QStringLiteral("кодировка %1 не поддерживается.").arg(m.captured(1).trimmed());
       }},
      {Pattern(R"(AttValue: " or ' expected)"),
       [](const Match&) { return QStringLiteral("значение атрибута не взято в кавычки."); }},
      {Pattern(R"(\w+ mandates value for attribute (\S+))"),
       [](const Match& m) { return QStringLiteral("у атрибута %1 нет значения.").arg(m.captured(1)); }},
      {Pattern(R"(attributes construct error)"),
       [](const Match&) { return QStringLiteral("атрибуты тега записаны с ошибкой."); }},
      {Pattern(R"(Couldn't find end of Start Tag (\S+)(?: line (\d+))?)"),
       [](const Match& m) { return QStringLiteral("тег <%1> не закрыт знаком >.").arg(m.captured(1)); }},
      {Pattern(R"(StartTag: invalid element name)"),
       [](const Match&) {
         return QStringLiteral("после знака < нет имени тега (знак «меньше» в тексте пишут как &lt;).");
       }},
      {Pattern(R"(Char 0x([0-9A-Fa-f]+) out of allowed range|PCDATA invalid Char value (\d+))"),
       [](const Match&) { return QStringLiteral("в тексте есть символ, недопустимый в XML."); }},
  };
  return rules;
}

// Errors of the system as strerror gives them in English.
struct SystemError {
  const char* english;
  const char16_t* russian;
};
constexpr SystemError kSystemErrors[] = {
    {"Permission denied", u"Нет прав на доступ к файлу или папке."},
    {"Operation not permitted", u"Система не разрешила это действие."},
    {"No space left on device", u"На диске не осталось места."},
    {"Disk quota exceeded", u"Превышена дисковая квота."},
    {"Read-only file system", u"Диск доступен только для чтения."},
    {"File name too long", u"Слишком длинное имя файла."},
    {"No such file or directory", u"Файл или папка не найдены."},
    {"File exists", u"Файл с таким именем уже есть."},
    {"Is a directory", u"На этом месте папка, а не файл."},
    {"Not a directory", u"В пути стоит файл там, где должна быть папка."},
    {"Input/output error", u"Ошибка чтения или записи диска."},
    {"Too many levels of symbolic links", u"Слишком много ссылок по пути."},
    {"Directory not empty", u"Папка не пуста."},
    {"Device or resource busy", u"Файл или папка заняты."},
    {"Invalid cross-device link", u"Файл нельзя перенести на другой диск одним шагом."},
    {"Cannot allocate memory", u"Не хватило памяти."},
};

// A message of libxml2 on a book, with "FILE:LINE: " or "line LINE: " before it.
bool ExplainXml(const QString& reason, ReadableReason* result) {
  static const QRegularExpression place(QStringLiteral(R"((?:^line |:)(\d+): )"));
  // The file's name may hold ":12: " too: the first place after which a rule knows the message.
  QRegularExpressionMatchIterator it = place.globalMatch(reason);
  int firstLine = 0;
  while (it.hasNext()) {
    const Match m = it.next();
    const int line = m.captured(1).toInt();
    if (firstLine == 0) firstLine = line;
    const QString message = reason.mid(m.capturedEnd());
    for (const Rule& rule : XmlRules()) {
      const Match rm = rule.pattern.match(message);
      if (!rm.hasMatch()) continue;
      result->line = line;
      result->text = QStringLiteral("Строка %1: %2").arg(line).arg(rule.sentence(rm));
      return true;
    }
  }
  // Without a place: a message the streaming check gave without one.
  for (const Rule& rule : XmlRules()) {
    const Match rm = rule.pattern.match(reason);
    if (!rm.hasMatch()) continue;
    const QString sentence = rule.sentence(rm);
    result->text = sentence.left(1).toUpper() + sentence.mid(1);
    return true;
  }
  result->line = firstLine;
  return false;
}

// A repeat's reason: the name of the file that holds the book's name first, as a cell too narrow
// for the whole sentence still shows it, then its folder.
QString TakenBy(const QString& shownHolder) {
  const QString holder = RedisplayPath(shownHolder);
  const qsizetype slash = holder.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral("Имя уже занято файлом «%1».").arg(holder);
  return QStringLiteral("Имя уже занято файлом «%1» в папке %2.")
      .arg(holder.mid(slash + 1), slash == 0 ? QStringLiteral("/") : holder.left(slash));
}

// A sentence of the run's or undo's own, or the system's; empty when none fits.
QString EngineSentence(const QString& reason) {
  static const QRegularExpression taken(QStringLiteral(R"(^The name is taken by (.*)$)"),
                                        QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression pathTooLong(
      QStringLiteral(R"(^Path too long: (\d+) bytes, where the system takes at most (\d+)$)"));
  static const QRegularExpression metadata(QStringLiteral(R"(^Its metadata cannot be read: .*)"),
                                           QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression notBook(QStringLiteral(R"(: not a book: .*)"),
                                          QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression keptAs(QStringLiteral(R"(^The source archive was kept as (.*): .*$)"),
                                         QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression entities(QStringLiteral(
      R"(: a book with entities or attribute defaults of its own is read only up to (\d+) MiB$)"));
  Match m;
  if ((m = taken.match(reason)).hasMatch()) return TakenBy(m.captured(1));
  if ((m = pathTooLong.match(reason)).hasMatch())
    return QStringLiteral("Путь слишком длинный: %1 байт, а система принимает не больше %2.")
        .arg(m.captured(1), m.captured(2));
  if (metadata.match(reason).hasMatch())
    return QStringLiteral("Не удалось прочитать описание книги, и она осталась на месте.");
  if (notBook.match(reason).hasMatch())
    return QStringLiteral("Архив не содержит одну книгу FB2, которую можно прочитать; он оставлен как есть.");
  if ((m = keptAs.match(reason)).hasMatch())
    return QStringLiteral("Исходный архив не удалось убрать, он оставлен под именем %1.")
        .arg(RedisplayPath(m.captured(1)));
  if ((m = entities.match(reason)).hasMatch())
    return QStringLiteral("Книга со своими сущностями читается только до %1 МиБ, а эта больше.")
        .arg(m.captured(1));

  struct Fixed {
    const char* english;
    const char16_t* russian;
  };
  static constexpr Fixed kFixed[] = {
      {"Already at its destination", u"Книга уже лежит там, куда её отправила бы сортировка."},
      {"The book was gone before its move",
       u"Книги не оказалось на месте: её забрала другая программа или другой прогон."},
      {"The book changed while being moved",
       u"Книга менялась во время переноса (возможно, ещё записывалась) и осталась на месте."},
      {"The archive changed after it was checked and was kept",
       u"Архив изменился после проверки и оставлен на месте."},
      {"The document does not conform to the schema", u"Книга не соответствует схеме FictionBook."},
      {"The document is too large", u"Файл слишком велик."},
      // Undo's.
      {"No checksum on record", u"В записи прогона нет контрольной суммы книги, и вернуть её нельзя."},
      {"The file at the target is not the book the run left there",
       u"На месте книги теперь другой файл, не тот, что оставил прогон."},
      {"The file at the target changed while being moved back",
       u"Файл изменился, пока его возвращали, и остался на месте."},
      {"The file at the target changed meanwhile and was kept",
       u"Файл изменился с тех пор и оставлен на месте."},
      {"The name cannot be handled", u"С таким именем файла работать нельзя."},
      {"The target lies outside the run's work folders", u"Файл лежит вне рабочих папок прогона."},
      {"The source lies outside the folder of the run", u"Прежнее место книги — вне папки прогона."},
      {"No longer at the target", u"Книги больше нет там, куда её положил прогон."},
  };
  for (const Fixed& fixed : kFixed) {
    if (reason == QLatin1String(fixed.english)) return QString::fromUtf16(fixed.russian);
  }
  // The system's text, alone or after a name ("FILE: Permission denied").
  for (const SystemError& error : kSystemErrors) {
    const QLatin1String english(error.english);
    if (reason == english || reason.endsWith(QStringLiteral(": ") + english))
      return QString::fromUtf16(error.russian);
  }
  static const QRegularExpression suffix(QStringLiteral(
      R"(: (not a well-formed XML document|not enough memory to judge the book|unable to create an XML parser)$)"));
  if ((m = suffix.match(reason)).hasMatch()) {
    if (m.captured(1).startsWith(QStringLiteral("not a well")))
      return QStringLiteral("Файл — не правильно построенный XML.");
    if (m.captured(1).startsWith(QStringLiteral("not enough")))
      return QStringLiteral("Не хватило памяти, чтобы проверить книгу; она осталась на месте.");
    return QStringLiteral("Не удалось начать чтение XML.");
  }
  // A text that is Russian already (the system's message in a Russian locale) reads as it is.
  static const QRegularExpression cyrillic(QStringLiteral(R"(^[^A-Za-z]*\p{Cyrillic})"));
  if (cyrillic.match(reason).hasMatch()) return reason;
  return QString();
}

}  // namespace

ReadableReason ExplainReason(const QString& reason) {
  ReadableReason result;
  result.original = reason;
  if (reason.isEmpty()) return result;
  // A repeat's reason names the file that holds its name, then lenient mode's complaint, if any.
  static const QRegularExpression taken(QStringLiteral(R"(^The name is taken by (.*?); (.*)$)"),
                                        QRegularExpression::DotMatchesEverythingOption);
  if (const Match m = taken.match(reason); m.hasMatch()) {
    const ReadableReason rest = ExplainReason(m.captured(2));
    if (rest.known) {
      result = rest;
      result.original = reason;
      result.text = QStringLiteral("%1 Книга не соответствует схеме: %2")
                        .arg(TakenBy(m.captured(1)), rest.text.left(1).toLower() + rest.text.mid(1));
      return result;
    }
  }
  if (ExplainXml(reason, &result)) return result;
  if (QString sentence = EngineSentence(reason); !sentence.isEmpty()) {
    result.text = sentence;
    return result;
  }
  result.known = false;
  const QString general = QStringLiteral("причина не распознана, её исходный текст — в «Подробнее».");
  result.text = result.line > 0 ? QStringLiteral("Строка %1: %2").arg(result.line).arg(general)
                                : general.left(1).toUpper() + general.mid(1);
  return result;
}

QString DisplayPath(const QString& path) {
  QStringList parts = path.split(u'/');
  for (QString& part : parts) part = DisplayName(part);
  return parts.join(u'/');
}

QString RedisplayPath(const QString& shown) {
  static const QRegularExpression escape(QStringLiteral(R"(\\x([0-9A-F]{2}))"));
  QString path;
  qsizetype from = 0;
  QByteArray bytes;
  // Each run of escapes is one UTF-8 sequence or foreign bytes: taken back together, so that an
  // escaped control character is one character again.
  QRegularExpressionMatchIterator it = escape.globalMatch(shown);
  while (it.hasNext()) {
    const Match m = it.next();
    if (m.capturedStart() != from) {
      path += NameFromNative(bytes);
      bytes.clear();
      path += shown.mid(from, m.capturedStart() - from);
    }
    bytes += static_cast<char>(m.captured(1).toInt(nullptr, 16));
    from = m.capturedEnd();
  }
  path += NameFromNative(bytes);
  path += shown.mid(from);
  return DisplayPath(path);
}
