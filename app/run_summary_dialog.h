#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QThread>

#include "engine/history/run_record.h"
#include "engine/history/undo.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

// What a run did, shown after it: the counts per outcome, every book with its outcome and reason
// (invalid ones first; the table sorts by any column and copies its selected rows), a button that
// opens the folder of invalid books, one that undoes the run after a confirmation, and a close
// button. After an undo it shows the undo's outcome the same way. Not modal: the window stays
// usable while it is open.
class RunSummaryDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RunSummaryDialog(const RunRecord& record, QWidget* parent = nullptr);
  ~RunSummaryDialog() override;

  QLabel* lblCounts;
  QTableWidget* tblBooks;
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

 public slots:
  void btnOpenInvalidClick();
  // Asks, then starts undoing the run on a thread of its own and returns; the dialog shows the
  // progress, and then what the undo did. It cannot be closed meanwhile.
  void btnUndoClick();
  // Copies the selected rows as tab-separated lines.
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
  void FillTable(const QList<QStringList>& rows);

  RunRecord record_;
  QString invalidFolder_;
  QPointer<QThread> worker_;
  bool undoing_ = false;
  bool undone_ = false;
};
