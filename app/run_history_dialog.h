#pragma once

#include <QDialog>
#include <QPointer>

#include "engine/history/run_record.h"

class QLabel;
class QPushButton;
class QTableWidget;
class RunSummaryDialog;

// "История сортировок": every recorded run, from the window or the command line, newest first,
// with its start, folder, counts and how it ended (and whether it was undone). A run opens into the
// summary of that run, from which it can be undone. Not modal.
class RunHistoryDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RunHistoryDialog(QWidget* parent = nullptr);

  QLabel* lblRuns;
  QTableWidget* tblRuns;
  QPushButton* btnOpen;
  QPushButton* btnClose;

  // The record files shown, row by row.
  const QStringList& Paths() const { return paths_; }
  // The summary opened last, while it is open.
  RunSummaryDialog* Summary() const { return summary_; }
  // The window forbids an undo while a run or another undo goes on; a summary opened meanwhile
  // starts forbidden too.
  void SetUndoAllowed(bool allowed);

 public slots:
  // Reads the records again.
  void Reload();
  // Opens the selected run's summary.
  void btnOpenClick();

 signals:
  void UndoStarted();
  void RunUndone();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QStringList paths_;
  QPointer<RunSummaryDialog> summary_;
  bool undoAllowed_ = true;
};

// How a record's run ended, for a person: "завершена", "прервана", "ошибка: …", "не завершена";
// with "отменена" after it once it was undone.
QString RunEnding(const RunRecord& record);
// The counts of a record in Russian: "перемещено 5, невалидных 2, …", the outcomes that happened.
QString RunCounts(const RunRecord& record);
