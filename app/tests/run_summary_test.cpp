// The summary shown after a run in the window, and the undo started from it.

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <memory>
#include <vector>

#include "app/book_file_list.h"
#include "app/folder_tree.h"
#include "app/frm_main.h"
#include "app/run_history_dialog.h"
#include "app/run_summary_dialog.h"
#include "tests/support/zip_level.h"
#include "window_test_support.h"

namespace {

struct SummaryFixture {
  TempApp app;
  QTemporaryDir books;
  QString folder = QDir(books.path()).canonicalPath();

  void Write(const QString& name, const QByteArray& content) {
    TempApp::WriteFile(books.filePath(name), content);
  }
  QByteArray Read(const QString& name) const {
    QFile file(books.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  void Prepare(TfrmMain& window) {
    window.chkRename->setChecked(true);
    window.chkSort->setChecked(true);
    window.chkArchive->setChecked(true);
    window.PControl->setCurrentIndex(0);
    ASSERT_TRUE(window.DirectoryTree->SelectFolder(folder));
  }
};

// The history's row of the newest run over folder; -1 when it lists none.
int RowOf(const RunHistoryDialog& history, const QString& folder) {
  for (int row = 0; row < history.tblRuns->rowCount(); ++row)
    if (history.tblRuns->item(row, 1)->text() == folder) return row;
  return -1;
}

QStringList Column(const QTableWidget& table, int column) {
  QStringList cells;
  for (int row = 0; row < table.rowCount(); ++row) cells << table.item(row, column)->text();
  return cells;
}

// Catches a run that leaves the user without a word on what happened, and an undo from the window
// that does not give the folder back.
TEST(RunSummary, ShowsEveryBookInvalidFirstAndUndoesTheRun) {
  SummaryFixture f;
  const QByteArray war = ValidBook();
  const QByteArray broken = "<FictionBook>";
  f.Write("a.fb2", war);
  f.Write("b.fb2", war);  // the same destination: a repeat
  f.Write("z.fb2", broken);
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });

  RunSummaryDialog* summary = window.RunSummary();
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(summary->isVisible());
  EXPECT_FALSE(summary->isModal());
  EXPECT_EQ(summary->windowTitle(), QStringLiteral("Итоги сортировки"));
  const QString counts = summary->lblCounts->text();
  for (const char* part : {"Невалидных: 1", "Оставлено: 0", "Пропало: 0", "Дублей: 1", "Перемещено: 1"})
    EXPECT_TRUE(counts.contains(QString::fromUtf8(part))) << counts.toStdString();
  EXPECT_EQ(Column(*summary->tblBooks, 0), (QStringList{QStringLiteral("невалидная"), QStringLiteral("дубль"),
                                                        QStringLiteral("перемещена")}));
  EXPECT_TRUE(summary->tblBooks->item(0, 1)->text().endsWith("/z.fb2"));
  EXPECT_FALSE(summary->tblBooks->item(0, 3)->text().isEmpty());  // the validator's reason
  EXPECT_TRUE(summary->tblBooks->item(2, 2)->text().endsWith(".fb2.zip"));
  EXPECT_EQ(summary->InvalidFolder(), QDir(window.TmpPath() + "bad").absolutePath());
  EXPECT_TRUE(summary->tblBooks->isSortingEnabled());

  summary->tblBooks->selectRow(0);
  summary->CopySelection();
  EXPECT_TRUE(
      QApplication::clipboard()->text().startsWith(QStringLiteral("невалидная\t") + f.folder + "/z.fb2\t"))
      << QApplication::clipboard()->text().toStdString();

  {
    // "No" leaves everything where the run put it.
    ModalResponder responder({QMessageBox::No});
    summary->btnUndo->click();
    WaitWhile([&] { return summary->Undoing(); });
    ASSERT_EQ(responder.boxes.size(), 1);
    EXPECT_EQ(responder.boxes[0].title, QStringLiteral("Отменить сортировку"));
  }
  EXPECT_EQ(f.Read("a.fb2"), "<missing>");
  EXPECT_TRUE(summary->btnUndo->isEnabled());

  {
    ModalResponder responder({QMessageBox::Yes});
    summary->btnUndo->click();
    WaitWhile([&] { return summary->Undoing(); });
  }
  EXPECT_EQ(f.Read("a.fb2"), war);
  EXPECT_EQ(f.Read("b.fb2"), war);
  EXPECT_EQ(f.Read("z.fb2"), broken);
  EXPECT_TRUE(QDir(window.TmpPath() + "end").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  EXPECT_FALSE(summary->btnUndo->isEnabled());
  EXPECT_TRUE(summary->lblCounts->text().contains(QStringLiteral("Возвращено на место: 3, оставлено: 0")))
      << summary->lblCounts->text().toStdString();
  EXPECT_EQ(Column(*summary->tblBooks, 0), QStringList(3, QStringLiteral("возвращена")));
  EXPECT_EQ(window.FileListBox->count(), 3);  // the list shows the books again

  summary->btnClose->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.RunSummary(), nullptr);
}

// Each outcome of a run reaches the record under its own word and the dialog's count under its own
// name: a book another program took before its move is counted as missing, not as kept.
TEST(RunSummary, CountsEachOutcomeOfTheRecord) {
  QTemporaryDir state;
  qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
  struct Host : RunHost {
    QString Text(TextOption) override { return {}; }
    bool Checked(CheckOption) override { return false; }
    void SetStatus(const QString&) override {}
    void SetProgressMax(int) override {}
    void SetProgress(int) override {}
    void PumpMessages() override {}
    bool CancelRequested() override { return false; }
  } host;
  QString path;
  {
    RecordingHost recording(host, state.path(), QStringLiteral("shelvio"));
    int n = 0;
    for (const BookStatus status : {BookStatus::Moved, BookStatus::Invalid, BookStatus::Repeat,
                                    BookStatus::Kept, BookStatus::Missing}) {
      BookOutcome outcome;
      outcome.status = status;
      outcome.source = state.filePath(QStringLiteral("%1.fb2").arg(++n));
      outcome.target = state.filePath(QStringLiteral("end/%1.fb2").arg(n));
      recording.BookDone(outcome);
    }
    recording.Finish(QStringLiteral("done"));
    path = recording.Path();
  }
  qunsetenv("XDG_STATE_HOME");
  RunRecord record;
  ASSERT_TRUE(ReadRunRecord(path, &record, nullptr));
  RunSummaryDialog summary(record);
  const QString counts = summary.lblCounts->text();
  for (const char* part : {"Перемещено: 1", "Невалидных: 1", "Дублей: 1", "Оставлено: 1", "Пропало: 1"})
    EXPECT_TRUE(counts.contains(QString::fromUtf8(part))) << counts.toStdString();
  EXPECT_TRUE(Column(*summary.tblBooks, 0).contains(QStringLiteral("пропала")));
}

TEST(RunSummary, ARunOfNoBooksShowsNone) {
  SummaryFixture f;
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });
  EXPECT_EQ(window.RunSummary(), nullptr);
}

// Undoing a run went on on the window's thread: while thousands of books came back the window
// froze and the summary showed no progress. Catches an undo that blocks the window, a run that can
// start meanwhile, or a summary that closes before it can say what came back.
TEST(RunSummary, TheWindowAnswersWhileTheBooksComeBack) {
  SummaryFixture f;
  for (const char* title : {"Первая", "Вторая", "Третья"})
    f.Write(QStringLiteral("%1.fb2").arg(QString::fromUtf8(title)), LargeBook(QString::fromUtf8(title), 10));
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });
  RunSummaryDialog* summary = window.RunSummary();
  ASSERT_NE(summary, nullptr);

  ModalResponder responder({QMessageBox::Yes});
  summary->btnUndo->click();
  ASSERT_TRUE(summary->Undoing());
  std::vector<bool> during;
  QTimer::singleShot(0, &window, [&] {
    window.PControl->setCurrentIndex(1);
    summary->close();
    during = {summary->Undoing(),           window.PControl->currentIndex() == 1,
              summary->isVisible(),         summary->barUndo->isVisible(),
              window.btnStart->isEnabled(), summary->btnClose->isEnabled()};
  });
  WaitWhile([&] { return summary->Undoing(); });

  EXPECT_EQ(during, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(summary->barUndo->maximum(), 3);
  for (const char* title : {"Первая", "Вторая", "Третья"})
    EXPECT_EQ(f.Read(QStringLiteral("%1.fb2").arg(QString::fromUtf8(title))),
              LargeBook(QString::fromUtf8(title), 10));
  window.PControl->setCurrentIndex(0);
  EXPECT_TRUE(window.btnStart->isEnabled());
  EXPECT_TRUE(summary->btnClose->isEnabled());
}

// The window had no way to see what a run would do before it moved anything. Catches a preview that
// touches a book or leaves a record, a plan whose destinations the run does not keep, and a book
// that changed after the preview but is not marked in the run's summary.
TEST(RunSummary, APreviewShowsThePlanAndTheRunMarksWhatChangedSince) {
  SummaryFixture f;
  const QByteArray war = ValidBook();
  f.Write("a.fb2", war);
  f.Write("b.fb2", Book("Пушкин", "Александр", "Онегин"));
  f.Write("z.fb2", "<FictionBook>");
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.chkArchive->setChecked(false);
  const int runsBefore = static_cast<int>(ListRunRecords().size());

  window.btnPreview->click();
  WaitWhile([&] { return window.Running(); });
  RunSummaryDialog* plan = window.RunSummary();
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->windowTitle(), QStringLiteral("План сортировки"));
  EXPECT_TRUE(plan->btnExecute->isVisible());
  EXPECT_FALSE(plan->btnUndo->isVisible());
  EXPECT_EQ(Column(*plan->tblBooks, 0),
            (QStringList{QStringLiteral("невалидная"), QStringLiteral("перемещена"),
                         QStringLiteral("перемещена")}));
  const QStringList planned = Column(*plan->tblBooks, 2);
  for (const char* name : {"a.fb2", "b.fb2", "z.fb2"}) EXPECT_EQ(f.Read(name).isEmpty(), false) << name;
  EXPECT_EQ(f.Read("a.fb2"), war);
  EXPECT_TRUE(QDir(window.TmpPath() + "end").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  EXPECT_EQ(ListRunRecords().size(), runsBefore);  // a plan leaves no record

  f.Write("b.fb2", "<FictionBook>");  // changed after the preview: it will not go where planned
  plan->btnExecute->click();
  WaitWhile([&] { return window.Running(); });
  RunSummaryDialog* summary = window.RunSummary();
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->windowTitle(), QStringLiteral("Итоги сортировки"));
  int marked = 0;
  for (int row = 0; row < summary->tblBooks->rowCount(); ++row) {
    const QString source = summary->tblBooks->item(row, 1)->text();
    const QString tip = summary->tblBooks->item(row, 0)->toolTip();
    if (source.endsWith("/b.fb2")) {
      EXPECT_TRUE(tip.startsWith(QStringLiteral("Не по плану"))) << tip.toStdString();
      ++marked;
    } else {
      EXPECT_FALSE(tip.startsWith(QStringLiteral("Не по плану"))) << source.toStdString();
      // Every other book went where the plan said.
      EXPECT_TRUE(planned.contains(summary->tblBooks->item(row, 2)->text())) << source.toStdString();
    }
  }
  EXPECT_EQ(marked, 1);
}

// Past runs were reachable only from the command line. Catches a history that misses a run or its
// ending, or an undo from it that does not give the books back and say so.
TEST(RunSummary, TheHistoryListsRunsAndUndoesOne) {
  SummaryFixture f;
  const QByteArray war = ValidBook();
  f.Write("a.fb2", war);
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });
  ASSERT_EQ(f.Read("a.fb2"), "<missing>");

  window.ShowHistory();
  RunHistoryDialog* history = window.History();
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->windowTitle(), QStringLiteral("История сортировок"));
  ASSERT_GE(history->tblRuns->rowCount(), 1);
  EXPECT_EQ(history->tblRuns->item(0, 1)->text(), f.folder);  // newest first
  EXPECT_EQ(history->tblRuns->item(0, 2)->text(), QStringLiteral("перемещено 1"));
  EXPECT_EQ(history->tblRuns->item(0, 3)->text(), QStringLiteral("завершена"));

  history->tblRuns->selectRow(0);
  history->btnOpen->click();
  RunSummaryDialog* summary = history->Summary();
  ASSERT_NE(summary, nullptr);
  {
    ModalResponder responder({QMessageBox::Yes});
    summary->btnUndo->click();
    WaitWhile([&] { return summary->Undoing(); });
  }
  EXPECT_EQ(f.Read("a.fb2"), war);
  EXPECT_EQ(history->tblRuns->item(0, 3)->text(), QStringLiteral("завершена; отменена"));
  EXPECT_EQ(window.FileListBox->count(), 1);
}

// A summary opened from the history offered its undo during a run, and beside another undo, of the
// same run too: two threads moved the same books, and the first undo to end let a run start beside
// the second. Catches an undo offered while the window is busy.
TEST(RunSummary, NoUndoIsOfferedBesideARunOrAnotherUndo) {
  SummaryFixture f;
  f.Write("a.fb2", ValidBook());
  TfrmMain window(f.app.Path());
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });
  window.ShowHistory();
  RunHistoryDialog* history = window.History();
  ASSERT_NE(history, nullptr);
  ASSERT_GE(RowOf(*history, f.folder), 0);
  history->tblRuns->selectRow(RowOf(*history, f.folder));

  f.Write("b.fb2", Book("Пушкин", "Александр", "Онегин"));
  window.btnUpdateClick();
  window.btnStart->click();
  ASSERT_TRUE(window.Running());
  history->btnOpen->click();  // the first run's summary, opened during the second run
  ASSERT_NE(history->Summary(), nullptr);
  EXPECT_FALSE(history->Summary()->btnUndo->isEnabled());
  WaitWhile([&] { return window.Running(); });
  EXPECT_TRUE(history->Summary()->btnUndo->isEnabled());

  RunSummaryDialog* last = window.RunSummary();
  ASSERT_NE(last, nullptr);
  ModalResponder responder({QMessageBox::Yes});
  last->btnUndo->click();
  ASSERT_TRUE(last->Undoing());
  EXPECT_FALSE(history->Summary()->btnUndo->isEnabled());
  history->tblRuns->selectRow(RowOf(*history, f.folder));  // the run being undone
  history->btnOpen->click();
  EXPECT_FALSE(history->Summary()->btnUndo->isEnabled());
  WaitWhile([&] { return last->Undoing(); });
  EXPECT_TRUE(window.btnStart->isEnabled());
  EXPECT_EQ(f.Read("b.fb2"), Book("Пушкин", "Александр", "Онегин"));
}

// Closing the history took its summary, in the middle of an undo, with it: the window never learned
// that the books were back, and refused to run or to close from then on. A close of the window
// asked for during an undo from the history was forgotten. Catches either close going through
// before the books are back, or the window's close not done after.
TEST(RunSummary, ClosingTheHistoryOrTheWindowDuringAnUndoWaitsForTheBooks) {
  SummaryFixture f;
  const QByteArray war = ValidBook();
  f.Write("a.fb2", war);
  TfrmMain window(f.app.Path());
  window.show();  // the first showing selects the start folder; the books' folder comes after
  f.Prepare(window);
  window.btnStart->click();
  WaitWhile([&] { return window.Running(); });
  window.ShowHistory();
  QPointer<RunHistoryDialog> history = window.History();
  ASSERT_NE(history, nullptr);
  history->tblRuns->selectRow(RowOf(*history, f.folder));
  history->btnOpen->click();
  QPointer<RunSummaryDialog> summary = history->Summary();
  ASSERT_NE(summary, nullptr);

  ModalResponder responder({QMessageBox::Yes});
  summary->btnUndo->click();
  ASSERT_TRUE(summary->Undoing());
  history->close();
  window.close();
  // What a closed dialog leaves for the event loop to delete.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(history.isNull());
  EXPECT_TRUE(history->isVisible());
  EXPECT_TRUE(window.isVisible());
  WaitWhile([&] { return summary && summary->Undoing(); });

  EXPECT_EQ(f.Read("a.fb2"), war);
  EXPECT_FALSE(window.isVisible());
}

// The window destroyed while its run or its summary's undo went on crashed when the thread's end
// was handled inside the wait for it. Catches that crash, and a book lost or left half moved.
TEST(RunSummary, TheWindowDestroyedDuringARunOrAnUndoWaitsForTheThread) {
  for (const bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "undo" : "run");
    SummaryFixture f;
    const QByteArray war = LargeBook(QStringLiteral("Анна Каренина"), 10);
    f.Write("a.fb2", war);
    auto window = std::make_unique<TfrmMain>(f.app.Path());
    f.Prepare(*window);
    window->chkRename->setChecked(false);
    window->chkSort->setChecked(false);
    window->chkArchive->setChecked(undo);  // an undo that unpacks lasts past the first wait
    ModalResponder responder({QMessageBox::Yes});
    window->btnStart->click();
    if (undo) {
      WaitWhile([&] { return window->Running(); });
      ASSERT_NE(window->RunSummary(), nullptr);
      window->RunSummary()->btnUndo->click();
      ASSERT_TRUE(window->RunSummary()->Undoing());
    }
    // Handled in the destructor's wait: the thread ends meanwhile, and its end is handled with the
    // events that came since, as a message box's own loop would.
    QMetaObject::invokeMethod(
        qApp,
        [] {
          for (int round = 0; round < 3; ++round) {
            QThread::msleep(200);
            QCoreApplication::sendPostedEvents();
          }
        },
        Qt::QueuedConnection);
    window.reset();
    QCoreApplication::processEvents();
    const bool inFolder = f.Read("a.fb2") == war;
    const bool moved = QFileInfo::exists(f.app.Path() + "tmp/end/a.fb2");
    EXPECT_TRUE(undo ? inFolder : inFolder != moved);
  }
}

}  // namespace
