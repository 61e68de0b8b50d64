// The window as a user goes through it, on a copy of the corpus: a preview, the run it plans, the
// run in the history, and its undo. Run under a real X server and window manager by
// under_window_manager.sh; elsewhere it skips.

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <map>

#include "app/book_file_list.h"
#include "app/folder_tree.h"
#include "app/frm_main.h"
#include "app/run_history_dialog.h"
#include "app/run_summary_dialog.h"
#include "window_test_support.h"

namespace {

// Every file below folder by its path in it, with a digest of its bytes.
std::map<QString, QByteArray> Contents(const QString& folder) {
  std::map<QString, QByteArray> contents;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    contents[path.mid(folder.size())] = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
  }
  return contents;
}

TEST(Walkthrough, PreviewRunHistoryAndUndoOnTheCorpus) {
  const QString corpus = qEnvironmentVariable("SHELVIO_WALKTHROUGH_CORPUS");
  if (corpus.isEmpty() || qgetenv("QT_QPA_PLATFORM") != "xcb")
    GTEST_SKIP() << "runs under a window manager only";
  TempApp app;
  QTemporaryDir books;
  const QString folder = QDir(books.path()).canonicalPath();
  for (const char* part : {"files", "zipped"}) {
    QDirIterator it(corpus + u'/' + QLatin1String(part), QDir::Files);
    while (it.hasNext()) {
      const QString path = it.next();
      ASSERT_TRUE(QFile::copy(path, folder + u'/' + QFileInfo(path).fileName())) << path.toStdString();
    }
  }
  const auto before = Contents(folder);
  ASSERT_GT(before.size(), 50u);

  TfrmMain window(app.Path());
  window.show();
  ASSERT_TRUE(window.DirectoryTree->SelectFolder(folder));
  window.PControl->setCurrentIndex(0);
  window.chkValid->setChecked(false);
  window.chkArchive->setChecked(true);
  const int listed = window.FileListBox->count();

  window.btnPreview->click();
  WaitWhile([&] { return window.Running(); });
  RunSummaryDialog* plan = window.RunSummary();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->windowTitle(), QStringLiteral("План сортировки"));
  EXPECT_EQ(plan->tblBooks->rowCount(), listed);
  EXPECT_EQ(Contents(folder), before);  // the plan moved nothing

  plan->btnExecute->click();
  WaitWhile([&] { return window.Running(); });
  RunSummaryDialog* summary = window.RunSummary();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->windowTitle(), QStringLiteral("Итоги сортировки"));
  EXPECT_EQ(summary->tblBooks->rowCount(), listed);
  // The run went where the plan said: nothing changed between them.
  EXPECT_FALSE(summary->lblCounts->text().contains(QStringLiteral("Не по плану")))
      << summary->lblCounts->text().toStdString();
  EXPECT_EQ(window.FileListBox->count(), 0);
  summary->close();

  window.ShowHistory();
  RunHistoryDialog* history = window.History();
  ASSERT_NE(history, nullptr);
  ASSERT_GE(history->tblRuns->rowCount(), 1);
  EXPECT_EQ(history->tblRuns->item(0, 1)->text(), folder);
  history->tblRuns->selectRow(0);
  history->btnOpen->click();
  RunSummaryDialog* opened = history->Summary();
  ASSERT_NE(opened, nullptr);
  {
    ModalResponder responder({QMessageBox::Yes});
    opened->btnUndo->click();
    WaitWhile([&] { return opened->Undoing(); });
  }
  EXPECT_TRUE(opened->lblCounts->text().contains(QStringLiteral("оставлено: 0")))
      << opened->lblCounts->text().toStdString();
  EXPECT_EQ(Contents(folder), before);  // every book back, byte for byte
  EXPECT_EQ(window.FileListBox->count(), listed);
  EXPECT_TRUE(history->tblRuns->item(0, 3)->text().endsWith(QStringLiteral("отменена")));
}

}  // namespace
