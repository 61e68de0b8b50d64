// The summary shown after a run in the window, and the undo started from it.

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QToolButton>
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

// A column of the table as it shows it.
QStringList Column(const RunSummaryDialog& summary, int column) {
  const QAbstractItemModel& shown = *summary.ShownBooks();
  QStringList cells;
  for (int row = 0; row < shown.rowCount(); ++row) cells << shown.index(row, column).data().toString();
  return cells;
}

QString Cell(const RunSummaryDialog& summary, int row, int column) {
  return summary.ShownBooks()->index(row, column).data().toString();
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
  EXPECT_EQ(Column(*summary, 0), (QStringList{QStringLiteral("невалидная"), QStringLiteral("дубль"),
                                              QStringLiteral("перемещена")}));
  EXPECT_EQ(Cell(*summary, 0, 1), QStringLiteral("z.fb2"));  // below the run's folder
  // The validator's reason in Russian with its line; a repeat names the file that holds its name.
  EXPECT_TRUE(Cell(*summary, 0, 3).startsWith(QStringLiteral("Строка 1: ")))
      << Cell(*summary, 0, 3).toStdString();
  EXPECT_TRUE(
      Cell(*summary, 1, 3).startsWith(QStringLiteral("Имя уже занято файлом «")) &&
      Cell(*summary, 1, 3).contains(QStringLiteral("» в папке ") + window.TmpPath() + QStringLiteral("end/")))
      << Cell(*summary, 1, 3).toStdString();
  EXPECT_TRUE(Cell(*summary, 2, 2).endsWith(".fb2.zip"));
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
  EXPECT_EQ(Column(*summary, 0), QStringList(3, QStringLiteral("возвращена")));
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
  EXPECT_TRUE(Column(summary, 0).contains(QStringLiteral("пропала")));
}

// A hand-made record of a run over /library with one book of each outcome.
RunRecord RecordOfEachOutcome() {
  RunRecord record;
  record.folder = "/library";
  const auto book = [&record](RecordStatus status, const QByteArray& source, const QByteArray& target,
                              const QString& reason) {
    RecordedBook recorded;
    recorded.status = status;
    recorded.source = source;
    recorded.target = target;
    recorded.reason = reason;
    record.books << recorded;
  };
  book(RecordStatus::Moved, "/library/Война и мир.fb2", "/library/end/Т/Толстой Лев - Война и мир.fb2.zip",
       {});
  book(RecordStatus::Invalid, "/library/broken.fb2", "/library/bad/broken.fb2",
       QStringLiteral("/library/broken.fb2:10: Element '{http://www.gribuser.ru/xml/fictionbook/2.0}genre': "
                      "[facet 'enumeration'] The value 'history_russia' is not an element of the set {") +
           QStringLiteral("'adv_animal', ").repeated(250) + QStringLiteral("'accounting'}."));
  book(RecordStatus::Repeat, "/library/war.fb2", "/library/double/war.fb2",
       QStringLiteral("The name is taken by /library/end/Т/Толстой Лев - Война и мир.fb2.zip"));
  book(RecordStatus::Kept, "/library/end/a.fb2", "/library/end/a.fb2",
       QStringLiteral("Already at its destination"));
  book(RecordStatus::Missing, "/library/gone.fb2", "/library/end/gone.fb2",
       QStringLiteral("The book was gone before its move"));
  // a windows-1251 name below a folder with a UTF-8 Cyrillic name
  book(RecordStatus::Invalid, "/library/\xd0\xbd\xd0\xbe\xd0\xb2\xd1\x8b\xd0\xb5/\xca\xed\xe8\xe3\xe0.fb2",
       "/library/bad/\xca\xed\xe8\xe3\xe0.fb2",
       QStringLiteral("/library/x.fb2:1: Start tag expected, '<' not found"));
  return record;
}

// Catches a filter that shows the wrong outcome, a search that misses a name in another letter
// case or a destination, and a details pane that describes a book the filter has hidden.
TEST(RunSummary, ShowsOneOutcomeAndFindsBooksByName) {
  TempApp app;
  RunSummaryDialog summary(RecordOfEachOutcome());
  QStringList labels;
  for (int i = 0; i < summary.cmbOutcome->count(); ++i) labels << summary.cmbOutcome->itemText(i);
  EXPECT_EQ(labels, (QStringList{"все", "невалидные", "оставленные", "пропавшие", "дубли", "перемещённые"}));
  EXPECT_EQ(summary.lblShown->text(), QStringLiteral("показано 6 из 6"));

  struct Case {
    const char* outcome;  // the filter's label
    const char* search;
    QStringList sources;  // the file names shown, in the table's order
  };
  const Case cases[] = {
      {"невалидные", "", {"broken.fb2", "новые/Книга.fb2"}},
      {"дубли", "", {"war.fb2"}},
      {"пропавшие", "", {"gone.fb2"}},
      // any letter case, Cyrillic too; the destination counts
      {"все", "ВОЙНА", {"Война и мир.fb2"}},
      {"все", "DOUBLE/", {"war.fb2"}},
      {"перемещённые", "толстой", {"Война и мир.fb2"}},
      {"все", "книга", {"новые/Книга.fb2"}},
      {"оставленные", "война", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " / " + c.search);
    summary.cmbOutcome->setCurrentText(QString::fromUtf8(c.outcome));
    summary.edtSearch->setText(QString::fromUtf8(c.search));
    const QStringList sources = Column(summary, RunSummaryModel::kSource);
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(summary.lblShown->text(), QStringLiteral("показано %1 из 6").arg(c.sources.size()));
    // The details always describe a book the table shows, or say that none is shown.
    const QString details = summary.txtDetails->toPlainText();
    if (c.sources.isEmpty())
      EXPECT_EQ(details, QStringLiteral("Ни одна книга не подходит под отбор."));
    else
      EXPECT_TRUE(details.contains(Cell(summary, summary.tblBooks->currentIndex().row(), 1)))
          << details.toStdString();
  }
}

// The tester's run: a reason 3,000 characters wide pushed its column off the screen, in English
// schema text; a windows-1251 name read as "\xCA\xED...". Catches a reason that is not Russian, not
// elided into view, missing from the tooltip or the details, or whose original is lost.
TEST(RunSummary, ShowsEachReasonInRussianWithTheOriginalUnderMore) {
  TempApp app;
  RunSummaryDialog summary(RecordOfEachOutcome());
  summary.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&summary));
  const QAbstractItemModel& shown = *summary.ShownBooks();
  const QString genre = QStringLiteral("Строка 10: жанра «history_russia» нет в списке жанров FictionBook.");
  const QModelIndex reason = shown.index(0, RunSummaryModel::kReason);
  EXPECT_EQ(reason.data().toString(), genre);
  EXPECT_TRUE(reason.data(Qt::ToolTipRole).toString().contains(genre))
      << reason.data(Qt::ToolTipRole).toString().toStdString();
  // The reason's column begins on the screen and ends at the table's edge.
  const int left = summary.tblBooks->columnViewportPosition(RunSummaryModel::kReason);
  EXPECT_LT(left, summary.tblBooks->viewport()->width() - 200);
  EXPECT_LE(left + summary.tblBooks->columnWidth(RunSummaryModel::kReason),
            summary.tblBooks->viewport()->width());

  EXPECT_EQ(
      Column(summary, RunSummaryModel::kReason),
      (QStringList{genre, "Строка 1: это вовсе не XML: в файле нет ни одного тега.",
                   "Книга уже лежит там, куда её отправила бы сортировка.",
                   "Книги не оказалось на месте: её забрала другая программа или другой прогон.",
                   "Имя уже занято файлом «Толстой Лев - Война и мир.fb2.zip» в папке /library/end/Т.", ""}));
  EXPECT_EQ(Cell(summary, 1, RunSummaryModel::kSource), QStringLiteral("новые/Книга.fb2"));
  EXPECT_EQ(Cell(summary, 1, RunSummaryModel::kTarget), QStringLiteral("bad/Книга.fb2"));
  EXPECT_EQ(shown.index(1, RunSummaryModel::kTarget).data(Qt::ToolTipRole).toString(),
            QStringLiteral("<p>/library/bad/Книга.fb2</p>"));

  summary.tblBooks->setCurrentIndex(shown.index(0, 0));
  const QString details = summary.txtDetails->toPlainText();
  for (const QString& part :
       {QStringLiteral("Итог: невалидная"), QStringLiteral("Откуда: /library/broken.fb2"),
        QStringLiteral("Куда: /library/bad/broken.fb2"), QStringLiteral("Причина: ") + genre})
    EXPECT_TRUE(details.contains(part)) << details.toStdString();
  EXPECT_FALSE(summary.txtOriginal->isVisible());
  EXPECT_EQ(summary.btnMore->text(), QStringLiteral("Подробнее"));
  summary.btnMore->click();
  EXPECT_TRUE(summary.txtOriginal->isVisible());
  EXPECT_EQ(summary.txtOriginal->toPlainText(), summary.Books().Row(1).reason.original);
  EXPECT_TRUE(summary.txtOriginal->toPlainText().startsWith("/library/broken.fb2:10: Element '"));

  // A moved book has no reason: nothing more to show.
  summary.tblBooks->setCurrentIndex(shown.index(5, 0));
  EXPECT_FALSE(summary.btnMore->isEnabled());
  EXPECT_FALSE(summary.txtOriginal->isVisible());
  EXPECT_FALSE(summary.txtDetails->toPlainText().contains(QStringLiteral("Причина")));
}

// A book lenient mode moved carries the schema's complaint, which alone reads as a failure; a
// repeat from a record that named no holder still says why it is one.
TEST(RunSummary, SaysWhyABookWithAComplaintWasMovedAnyway) {
  RunRecord record;
  record.folder = "/library";
  RecordedBook moved;
  moved.status = RecordStatus::Moved;
  moved.reason = QStringLiteral(
      "/library/a.fb2:48: Element '{http://www.gribuser.ru/xml/fictionbook/2.0}date', "
      "attribute 'value': '201-105-26' is not a valid value of the atomic type 'xs:date'.");
  RecordedBook repeat;
  repeat.status = RecordStatus::Repeat;
  record.books = {moved, repeat};
  const QList<SummaryRow> rows = RowsOfRun(record);
  EXPECT_EQ(rows[0].reason.text,
            QStringLiteral("Перемещена, хотя не соответствует схеме: строка 48: дата «201-105-26» "
                           "в атрибуте value элемента <date> записана неверно: нужен вид "
                           "ГГГГ-ММ-ДД."));
  EXPECT_EQ(rows[1].reason.text, QStringLiteral("Имя уже занято другим файлом."));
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
  EXPECT_EQ(Column(*plan, 0), (QStringList{QStringLiteral("невалидная"), QStringLiteral("перемещена"),
                                           QStringLiteral("перемещена")}));
  const QStringList planned = Column(*plan, 2);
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
  for (int row = 0; row < summary->ShownBooks()->rowCount(); ++row) {
    const QString source = Cell(*summary, row, 1);
    const QString tip = summary->ShownBooks()->index(row, 0).data(Qt::ToolTipRole).toString();
    if (source.endsWith("b.fb2")) {
      EXPECT_TRUE(tip.startsWith(QStringLiteral("Не по плану"))) << tip.toStdString();
      ++marked;
    } else {
      EXPECT_FALSE(tip.startsWith(QStringLiteral("Не по плану"))) << source.toStdString();
      // Every other book went where the plan said.
      EXPECT_TRUE(planned.contains(Cell(*summary, row, 2))) << source.toStdString();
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
