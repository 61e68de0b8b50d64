// Repeats judged by content: the same book, editions of one document, other books under one name.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <vector>

#include "base/native_name.h"
#include "engine/history/run_record.h"
#include "engine/history/undo.h"
#include "engine/naming/templates.h"
#include "engine/run/archive_step.h"
#include "engine/run/run.h"
#include "validation/xsd_validator.h"

namespace {

// A book by one author with one title, so that every edition of it gets one name; id and version
// are left out when empty (lenient mode lets such a book through), text tells the bytes apart.
QByteArray Edition(const QString& id, const QString& version, const QString& text) {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description>"
             "<title-info><genre>sf</genre><author><first-name>Иван</first-name>"
             "<last-name>Иванов</last-name></author><book-title>Дом</book-title><lang>ru</lang>"
             "</title-info><document-info><author><nickname>n</nickname></author><date>2020</date>"
             "%1%2</document-info></description>"
             "<body><section><p>%3</p></section></body></FictionBook>\n")
      .arg(id.isEmpty() ? QString() : QStringLiteral("<id>%1</id>").arg(id),
           version.isEmpty() ? QString() : QStringLiteral("<version>%1</version>").arg(version), text)
      .toUtf8();
}

const QString kName = QStringLiteral("Иванов Иван - Дом");

QString AppPath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + "/"; }

// Renames into the processed folder, lenient, repeats by content; remembers every line.
class ContentHost : public RunHost {
 public:
  QString Text(TextOption option) override { return texts.value(option); }
  bool Checked(CheckOption option) override { return checks.value(option); }
  int Number(NumberOption) override { return repeats; }
  void SetStatus(const QString&) override {}
  void SetProgressMax(int) override {}
  void SetProgress(int) override {}
  void PumpMessages() override {}
  bool CancelRequested() override { return false; }
  void BookDone(const BookOutcome& outcome) override { lines.push_back(outcome); }
  void EditionSetAside(const BookOutcome& outcome) override { lines.push_back(outcome); }

  QMap<TextOption, QString> texts;
  QMap<CheckOption, bool> checks = {{CheckOption::Rename, true}};
  int repeats = kRepeatsByContent;
  std::vector<BookOutcome> lines;  // books and set-aside editions, in the run's order
};

// The other BookFiles pass through to the disk; a hook may act just before a move.
class HookedFiles : public BookFiles {
 public:
  bool EntryExists(const QString& path) override { return disk_.EntryExists(path); }
  bool SameFile(const QString& a, const QString& b) override { return disk_.SameFile(a, b); }
  int ForceDirectories(const QString& path) override { return disk_.ForceDirectories(path); }
  bool MoveFile(const QString& from, const QString& to, int* error, FileStamp* moved) override {
    if (beforeMove) beforeMove(to);
    return disk_.MoveFile(from, to, error, moved);
  }
  std::function<void(const QString&)> beforeMove;

 private:
  DiskFiles disk_;
};

class Repeats : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    for (const char* folder : {"books", "bad", "end", "double"})
      ASSERT_TRUE(QDir(root_.path()).mkpath(folder));
    previous_ = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(Path("books")));
    host_.texts = {{TextOption::BadDir, Path("bad/")},
                   {TextOption::EndDir, Path("end/")},
                   {TextOption::DoubleDir, Path("double/")},
                   {TextOption::NewNamePattern, "Фамилия Имя - Название"}};
  }
  void TearDown() override { QDir::setCurrent(previous_); }

  QString Path(const QString& relative) const { return root_.path() + "/" + relative; }

  void Put(const QString& relative, const QByteArray& bytes) {
    QFile file(Path(relative));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  std::vector<BookOutcome> RunWith(const QStringList& items, BookFiles& files, ArchiveStep* archive = nullptr,
                                   RunHost* host = nullptr) {
    host_.lines.clear();
    TXSDValidator validator;
    QString schemaError;
    EXPECT_TRUE(StartRun(host ? *host : host_, items, validator, AppPath(), files, archive, &schemaError));
    return host_.lines;
  }
  std::vector<BookOutcome> RunBooks(const QStringList& items, ArchiveStep* archive = nullptr) {
    DiskFiles disk;
    return RunWith(items, disk, archive);
  }

  // Every file below the root with its bytes.
  QMap<QString, QByteArray> Tree() const {
    QMap<QString, QByteArray> tree;
    QDirIterator it(root_.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile file(path);
      tree.insert(QDir(root_.path()).relativeFilePath(path),
                  file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return tree;
  }

  QTemporaryDir root_;
  QString previous_;
  ContentHost host_;
};

struct Line {
  BookStatus status;
  QString source;  // relative to the root
  QString target;
  QString reason;  // what the reason begins with
};

void ExpectLines(const std::vector<BookOutcome>& lines, const std::vector<Line>& expected,
                 const QString& root) {
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].status, expected[i].status);
    EXPECT_EQ(QDir::cleanPath(QDir(root + "/books").absoluteFilePath(lines[i].source)),
              QDir::cleanPath(root + "/" + expected[i].source));
    EXPECT_EQ(lines[i].target, root + "/" + expected[i].target);
    EXPECT_TRUE(expected[i].reason.isEmpty() || lines[i].reason.startsWith(expected[i].reason))
        << lines[i].reason.toStdString();
  }
}

// Two editions in either order, equal versions and books without an id: the dry run foresees
// every line of the real run, the real run puts the newer edition under the name and the older in
// the folder for repeated files, and an undo of its record gives back every book, the older edition
// that had the name included. Catches an edition judged by name alone, a dry run that does not
// know the bytes of a book it only pretended to move, and a set-aside edition no undo gives back.
TEST_F(Repeats, EditionsAreSettledAlikeByTheDryRunTheRunAndItsUndo) {
  const QString name = "end/" + kName + ".fb2";
  const QString second = "end/" + kName + " (2).fb2";
  struct Case {
    const char* what;
    QByteArray first, second;
    std::vector<Line> lines;
    QMap<QString, QByteArray> after;  // besides the folders' own files
  };
  const QByteArray v1 = Edition("doc-1", "1.9", "first");
  const QByteArray v2 = Edition("doc-1", "1.10", "second");
  const QByteArray equal = Edition("doc-1", "1.9.0", "third");
  const QByteArray bare = Edition("", "1.0", "bare");
  const QByteArray unversioned = Edition("doc-1", "", "unversioned");
  const Case cases[] = {
      {"older, then newer (1.10 after 1.9)",
       v1,
       v2,
       {{BookStatus::Moved, "books/a.fb2", name, ""},
        {BookStatus::Repeat, name, "double/" + kName + ".fb2", "An older edition (version 1.9) than"},
        {BookStatus::Moved, "books/b.fb2", name, "A newer edition (version 1.10) than the one at"}},
       {{name, v2}, {"double/" + kName + ".fb2", v1}}},
      {"newer, then older",
       v2,
       v1,
       {{BookStatus::Moved, "books/a.fb2", name, ""},
        {BookStatus::Repeat, "books/b.fb2", "double/b.fb2",
         "The name is taken by " + Path(name) +
             ", a newer edition of the same document (version 1.10 there, "
             "1.9 this one)"}},
       {{name, v2}, {"double/b.fb2", v1}}},
      {"equal versions",
       v1,
       equal,
       {{BookStatus::Moved, "books/a.fb2", name, ""},
        {BookStatus::Repeat, "books/b.fb2", "double/b.fb2",
         "The name is taken by " + Path(name) + ", an equal"}},
       {{name, v1}, {"double/b.fb2", equal}}},
      {"a missing version is the oldest",
       unversioned,
       v1,
       {{BookStatus::Moved, "books/a.fb2", name, ""},
        {BookStatus::Repeat, name, "double/" + kName + ".fb2", "An older edition (version none)"},
        {BookStatus::Moved, "books/b.fb2", name, "A newer edition (version 1.9)"}},
       {{name, v1}, {"double/" + kName + ".fb2", unversioned}}},
      {"no id: another book",
       bare,
       Edition("", "1.0", "other"),
       {{BookStatus::Moved, "books/a.fb2", name, ""},
        {BookStatus::Moved, "books/b.fb2", second, "The name is taken by " + Path(name) + ", another book"}},
       {{name, bare}, {second, Edition("", "1.0", "other")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("books/a.fb2", c.first);
    Put("books/b.fb2", c.second);
    const auto before = Tree();

    DryRunFiles dry;
    const std::vector<BookOutcome> foreseen = RunWith({"a.fb2", "b.fb2"}, dry);
    EXPECT_EQ(Tree(), before);

    // Each book its own run: the second meets the first on the disk, not in the run's memory.
    std::vector<BookOutcome> lines;
    QStringList records;
    for (const char* item : {"a.fb2", "b.fb2"}) {
      RecordingHost recording(host_, Path("books"), QStringLiteral("test"));
      DiskFiles disk;
      for (const BookOutcome& line : RunWith({item}, disk, nullptr, &recording)) lines.push_back(line);
      recording.Finish(QStringLiteral("done"));
      records << recording.Path();
    }
    ExpectLines(lines, c.lines, root_.path());
    ASSERT_EQ(foreseen.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(foreseen[i].status, lines[i].status);
      EXPECT_EQ(foreseen[i].target, lines[i].target);
      EXPECT_EQ(foreseen[i].reason, lines[i].reason);
    }
    auto after = Tree();
    EXPECT_EQ(after, c.after);

    for (auto record = records.crbegin(); record != records.crend(); ++record) {
      RunRecord read;
      ASSERT_TRUE(ReadRunRecord(*record, &read, nullptr));
      const UndoSummary summary = UndoRun(read, nullptr);
      EXPECT_EQ(summary.kept, 0);
    }
    EXPECT_EQ(Tree(), before);
    QFile::remove(Path("books/a.fb2"));
    QFile::remove(Path("books/b.fb2"));
  }
}

// The same bytes are a repeat under a plain name and under the archive a run packed (compared by
// its one entry), also when the book arrives packed itself; name mode calls every taken name a
// repeat, as before. Catches a comparison of an archive's bytes with a book's.
TEST_F(Repeats, TheSameBookIsARepeatPlainOrPacked) {
  const QByteArray book = Edition("doc-1", "1.0", "one");
  TZipWriter zip;
  ZipArchiveStep step(zip);
  for (const bool archiving : {false, true}) {
    SCOPED_TRACE(archiving);
    host_.checks[CheckOption::Archive] = archiving;
    Put("books/a.fb2", book);
    ASSERT_EQ(RunBooks({"a.fb2"}, &step).at(0).status, BookStatus::Moved);
    Put("books/b.fb2", book);
    // The same book packed by another program: its entry is compared.
    ASSERT_EQ(std::system(("cd " + Path("books") + " && cp b.fb2 c.fb2 && zip -q c.fb2.zip c.fb2 && rm c.fb2")
                              .toLocal8Bit()
                              .constData()),
              0);
    const QString holder = Path("end/" + kName + ".fb2") + (archiving ? ".zip" : "");
    const auto lines = RunBooks({"b.fb2", "c.fb2.zip"}, &step);
    ASSERT_EQ(lines.size(), 2u);
    for (const BookOutcome& line : lines) {
      EXPECT_EQ(line.status, BookStatus::Repeat);
      EXPECT_EQ(line.reason, "The name is taken by " + holder + ", the same book");
    }
    QDir(Path("end")).removeRecursively();
    QDir(Path("double")).removeRecursively();
  }

  host_.repeats = kRepeatsByName;
  host_.checks[CheckOption::Archive] = false;
  Put("books/a.fb2", book);
  Put("books/b.fb2", Edition("doc-2", "1.0", "another"));
  const auto lines = RunBooks({"a.fb2", "b.fb2"});
  EXPECT_EQ(lines.at(1).status, BookStatus::Repeat);
  EXPECT_EQ(lines.at(1).reason, "The name is taken by " + Path("end/" + kName + ".fb2"));
}

// Other books under one name get (2), (3) in turn, and a copy of the third, met again, is a repeat
// of "(3)": the numbered names are compared as the first one is; a numbered book run again is no
// repeat of itself. What cannot be compared (a folder,
// a link, a FIFO) is taken for another book, said so, and never opened in a way that waits.
TEST_F(Repeats, OtherBooksAreNumberedAndWhatCannotBeReadIsAnotherBook) {
  const QString end = "end/" + kName;
  Put("books/a.fb2", Edition("a", "1.0", "a"));
  Put("books/b.fb2", Edition("b", "1.0", "b"));
  Put("books/c.fb2", Edition("", "", "c"));
  Put("books/d.fb2", Edition("", "", "c"));
  ExpectLines(
      RunBooks({"a.fb2", "b.fb2", "c.fb2", "d.fb2"}),
      {{BookStatus::Moved, "books/a.fb2", end + ".fb2", ""},
       {BookStatus::Moved, "books/b.fb2", end + " (2).fb2", "The name is taken by " + Path(end + ".fb2")},
       {BookStatus::Moved, "books/c.fb2", end + " (3).fb2", "The name is taken by " + Path(end + ".fb2")},
       {BookStatus::Repeat, "books/d.fb2", "double/d.fb2",
        "The name is taken by " + Path(end + " (3).fb2") + ", the same book"}},
      root_.path());
  // A run over its own output leaves a numbered book where it is, not in the folder for repeats.
  const auto again = RunBooks({Path(end + " (2).fb2")});
  EXPECT_EQ(again.at(0).status, BookStatus::Kept);
  EXPECT_EQ(again.at(0).reason, "Already at its destination");

  struct Holder {
    const char* why;
    std::function<void(const QString&)> make;
  } const holders[] = {
      {"it is a folder", [](const QString& path) { QDir().mkpath(path); }},
      {"it is a link", [](const QString& path) { QFile::link(path + ".nowhere", path); }},
      {"it is not a regular file", [](const QString& path) { ::mkfifo(NativeName(path).constData(), 0600); }},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.why);
    QDir(Path("end")).removeRecursively();
    QDir().mkpath(Path("end"));
    holder.make(Path(end + ".fb2"));
    Put("books/e.fb2", Edition("e", "1.0", "e"));
    ExpectLines(RunBooks({"e.fb2"}),
                {{BookStatus::Moved, "books/e.fb2", end + " (2).fb2",
                  "The name is taken by " + Path(end + ".fb2") + ", which could not be compared (" +
                      holder.why + ")"}},
                root_.path());
  }
}

// Another program takes "(2)" just before the book is moved there: nothing of its file is replaced,
// and the book goes to "(3)". Catches a numbered name taken for free because it was a moment ago.
TEST_F(Repeats, ANumberedNameTakenMeanwhileGivesTheNext) {
  const QString end = "end/" + kName;
  Put(end + ".fb2", Edition("a", "1.0", "a"));
  Put("books/b.fb2", Edition("b", "1.0", "b"));
  HookedFiles files;
  files.beforeMove = [&](const QString& to) {
    if (to == Path(end + " (2).fb2") && !QFile::exists(to)) Put(end + " (2).fb2", "another program's");
  };
  ExpectLines(RunWith({"b.fb2"}, files), {{BookStatus::Moved, "books/b.fb2", end + " (3).fb2", ""}},
              root_.path());
  QFile other(Path(end + " (2).fb2"));
  ASSERT_TRUE(other.open(QIODevice::ReadOnly));
  EXPECT_EQ(other.readAll(), "another program's");
}

// The number goes before ".fb2" (kept in its letter case), and a name at the limit is shortened
// for it at a character boundary without leaving a blank or dash before the number.
TEST(NumberedFileName, KeepsTheExtensionAndTheLimit) {
  EXPECT_EQ(NumberedFileName("/library/A - B.fb2", 2, 0), "/library/A - B (2).fb2");
  EXPECT_EQ(NumberedFileName("a/b/Book.FB2", 13, 0), "a/b/Book (13).FB2");
  EXPECT_EQ(NumberedFileName("noextension", 3, 0), "noextension (3)");
  // 244 bytes of "я", " - ", then more than fits: cut at "я - x" and "я" in turn, the dash gone.
  const QString longName = QString(122, u'я') + " - " + QString(200, u'x') + ".fb2";
  for (const qsizetype reserve : {0, 4}) {
    const QString numbered = NumberedFileName(longName, 10, reserve);
    EXPECT_LE(numbered.toUtf8().size(), 255 - reserve);
    EXPECT_TRUE(numbered.endsWith("я (10).fb2")) << numbered.toStdString();
  }
}

}  // namespace
