// The naming profiles on the real collection: every name a run makes suits the file systems it was
// asked for, every book arrives, and undo gives every book back; once into a real FAT file system.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>

#include "cli_test_support.h"

namespace {

using clitest::Cli;
using clitest::Result;
using clitest::Tree;

QStringList CorpusBooks() {
  return QDir(SHELVIO_CORPUS_DIR "/files").entryList({"*.fb2"}, QDir::Files, QDir::Name);
}

QList<QByteArray> SortedHashes(const Tree& tree) {
  QList<QByteArray> hashes = tree.values();
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// Why name, a file or folder the run made, would not survive on a FAT or NTFS disk (or, with
// ascii, show on a reader of Latin letters only); empty when it would.
QString WindowsFault(const QString& name, bool ascii) {
  if (name.isEmpty()) return QStringLiteral("an empty name");
  for (const QChar c : name) {
    if (QStringView(u"\\/:*?\"<>|").contains(c) || c.unicode() < 0x20)
      return QStringLiteral("a refused character");
    if (ascii && c.unicode() > 0x7E) return QStringLiteral("a character outside ASCII");
  }
  if (name.endsWith(u'.') || name.endsWith(u' ')) return QStringLiteral("a dot or blank at the end");
  if (name.startsWith(u' ') || name.startsWith(u'-')) return QStringLiteral("a blank or dash at the start");
  const QString device = name.section(u'.', 0, 0).trimmed().toUpper();
  static const QStringList kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                       "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                       "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (kDevices.contains(device)) return QStringLiteral("a device name");
  if (name.toUtf8().size() > 255 || name.size() > 255) return QStringLiteral("longer than 255");
  return QString();
}

class CliProfiles : public Cli {
 protected:
  void CopyCorpus() {
    ASSERT_EQ(CorpusBooks().size(), 76);
    for (const QString& name : CorpusBooks())
      ASSERT_TRUE(QFile::copy(SHELVIO_CORPUS_DIR "/files/" + name, Path("books/" + name)));
  }

  // Every file and folder below folder whose name breaks the profile, with the reason.
  QStringList Faults(const QString& folder, bool ascii) {
    QStringList faults;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (const QString fault = WindowsFault(it.fileName(), ascii); !fault.isEmpty())
        faults << path.mid(root_.path().size()) + ": " + fault;
    }
    return faults;
  }

  // The lenient run of the corpus with settings, into processed: no book kept, none lost, every
  // name made suits the profile; then undo gives back exactly the books there were.
  void RunAndUndo(const QString& settings, const QString& processed, bool ascii) {
    CopyCorpus();
    WriteSettings("Valid=0\nRename=1\nSort=1\nArchive=1\nEndDir=" + processed + "\n" + settings);
    const Tree before = Files("books");

    const Result dry = RunOnBooks({"--dry-run"});
    const Result real = RunOnBooks();
    ASSERT_EQ(real.exitCode, 0) << real.errors.toStdString();
    ASSERT_EQ(real.lines.size(), 76);
    EXPECT_EQ(dry.lines, real.lines) << "the dry run did not foresee the names";
    for (const QString& line : real.lines) {
      const QStringList fields = line.split(u'\t');
      EXPECT_TRUE(fields[0] == "moved" || fields[0] == "repeat" || fields[0] == "invalid")
          << line.toStdString();
      if (fields[0] == "moved") {
        EXPECT_TRUE(fields[2].startsWith(processed)) << line.toStdString();
      }
    }
    EXPECT_TRUE(real.errors.contains("kept 0")) << real.errors.toStdString();
    EXPECT_EQ(Faults(processed, ascii), QStringList());
    EXPECT_TRUE(QDir(Path("books")).isEmpty(QDir::Files));

    const Result undo = RunCli({"--undo"});
    ASSERT_EQ(undo.exitCode, 0) << undo.errors.toStdString();
    for (const QString& line : undo.lines) EXPECT_TRUE(line.startsWith("restored\t")) << line.toStdString();
    EXPECT_EQ(SortedHashes(Files("books")), SortedHashes(before));
  }
};

// A collection sorted for a memory card or a Windows disk, and for a reader of Latin letters only.
TEST_F(CliProfiles, EveryCorpusBookGetsANameItsProfileTakesAndComesBack) {
  struct Case {
    const char* settings;
    bool ascii;
  };
  const Case cases[] = {
      {"NameProfile=windows", false},
      {"NameProfile=ascii\nTranslitTable=gost", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    RunAndUndo(c.settings, Path("end/"), c.ascii);
    for (const char* folder : {"books", "end", "double", "bad"}) QDir(Path(folder)).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(Path("books")));
  }
}

// The folders for the books without are named in the chosen table's Latin letters, and undo finds a
// processed folder transliterated by that table.
TEST_F(CliProfiles, UndoFindsAProcessedFolderTransliteratedByTheChosenTable) {
  Write("books/a.fb2", Book("", "", "Тихий дом"));
  WriteSettings("TranslitDir=1\nTranslitTable=icao\nEndDir={root}/Щука/");
  const Result run = RunOnBooks();
  ASSERT_EQ(run.exitCode, 0) << run.errors.toStdString();
  EXPECT_TRUE(QFile::exists(Path("Shchuka/Bez avtora/Тихий дом.fb2"))) << run.lines.join("\n").toStdString();
  const Result undo = RunCli({"--undo"});
  ASSERT_EQ(undo.lines.size(), 1);
  EXPECT_TRUE(undo.lines[0].startsWith("restored\t")) << undo.lines[0].toStdString();
  EXPECT_TRUE(QFile::exists(Path("books/a.fb2")));
}

// Sorted straight onto a FAT file system, the card's own: it refuses characters, drops a last dot
// and blank, and takes no device name. Needs root, a loop device and vfat in the kernel.
TEST_F(CliProfiles, SortsIntoARealFatFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FAT image needs root";
  const QString mkfs = QStandardPaths::findExecutable("mkfs.vfat", {"/usr/sbin", "/sbin", "/usr/bin"});
  if (mkfs.isEmpty()) GTEST_SKIP() << "mkfs.vfat is not installed (dosfstools)";
  const QString image = Path("card.img");
  const QString card = Path("card");
  ASSERT_TRUE(QDir().mkpath(card));
  ASSERT_TRUE(
      clitest::Shell(root_.path(), "truncate -s 64M card.img && " + mkfs + " -n CARD card.img >/dev/null"));
  QProcess mount;
  mount.start("mount", {"-o", "loop", image, card});
  mount.waitForFinished(60000);
  if (mount.error() == QProcess::FailedToStart || mount.exitStatus() != QProcess::NormalExit ||
      mount.exitCode() != 0)
    GTEST_SKIP() << "the FAT image cannot be mounted here: "
                 << QString::fromLocal8Bit(mount.readAllStandardError()).trimmed().toStdString();
  struct Unmount {
    QString folder;
    ~Unmount() { QProcess::execute("umount", {folder}); }
  } const unmount{card};
  // Sorting into the plain folder below would pass without proving anything of FAT.
  struct stat cardStatus {
  }, areaStatus{};
  ASSERT_EQ(::stat(QFile::encodeName(card).constData(), &cardStatus), 0);
  ASSERT_EQ(::stat(QFile::encodeName(root_.path()).constData(), &areaStatus), 0);
  ASSERT_NE(cardStatus.st_dev, areaStatus.st_dev) << "the image was not mounted";

  RunAndUndo("NameProfile=windows", card + "/", false);
}

}  // namespace
