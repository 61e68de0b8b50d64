#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QThread>

#include "app/run_summary_model.h"
#include "engine/history/run_record.h"
#include "engine/history/undo.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTextBrowser;
class QToolButton;

// What a run did, shown after it: the counts per outcome, every book with its outcome and its
// reason in Russian (invalid ones first; the table sorts by any column, shows one outcome or all,
// finds books by name, and copies its selected rows), the current book's details with the reason's
// original text, a button that opens the folder of invalid books, one that undoes the run after a
// confirmation, and a close button. After an undo it shows the undo's outcome the same way. Not
// modal: the window stays usable while it is open.
class RunSummaryDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RunSummaryDialog(const RunRecord& record, QWidget* parent = nullptr);
  ~RunSummaryDialog() override;

  QLabel* lblCounts;
  QComboBox* cmbOutcome;  // all books, or those of one outcome
  QLineEdit* edtSearch;   // part of a file's or destination's name, any letter case
  QLabel* lblShown;       // how many books the filter shows
  QTableView* tblBooks;
  QTextBrowser* txtDetails;  // the current book: outcome, from, to, the reason
  QToolButton* btnMore;      // «Подробнее»: shows the reason as the run gave it
  QPlainTextEdit* txtOriginal;
  QPushButton* btnOpenInvalid;
  QPushButton* btnUndo;
  QPushButton* btnExecute;  // a plan's: runs it
  QProgressBar* barUndo;    // shown while the undo goes on
  QPushButton* btnClose;

  // The folder the invalid books went to; empty when the run sent none there and names none.
  QString InvalidFolder() const { return invalidFolder_; }
  // True from the undo's start until its outcome is shown.
  bool Undoing() const { return undoing_; }
  // The window forbids an undo while a run goes on.
  void SetUndoAllowed(bool allowed);
  // Shows the record as a dry run's plan: nothing to undo, and "Выполнить" to run it. cancelled:
  // the preview was stopped before its last book.
  void ShowAsPlan(bool cancelled);
  // Marks the rows of the books named (by source) with the sentence given, in colour and tooltip.
  void MarkDifferences(const QHash<QByteArray, QString>& differences);
  // The books as the table shows them, filtered and sorted, and all of them.
  QAbstractItemModel* ShownBooks() const;
  const RunSummaryModel& Books() const { return books_; }

 public slots:
  void btnOpenInvalidClick();
  // Asks, then starts undoing the run on a thread of its own and returns; the dialog shows the
  // progress, and then what the undo did. It cannot be closed meanwhile.
  void btnUndoClick();
  // Copies the selected rows as tab-separated lines: the outcome, the whole paths, the reason in
  // Russian and as the run gave it.
  void CopySelection();

 signals:
  void ExecuteRequested();
  void UndoStarted();
  // After an undo: the window lists its folder anew.
  void RunUndone();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowRun();
  void ShowUndo(const QList<UndoOutcome>& outcomes);
  void FillTable(QList<SummaryRow> rows, bool undo);
  void ShowFilter();
  void ShowDetails();

  RunRecord record_;
  RunSummaryModel books_;
  RunSummaryFilter* shown_;
  QString invalidFolder_;
  QPointer<QThread> worker_;
  bool undoing_ = false;
  bool undone_ = false;
};
