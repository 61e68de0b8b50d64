#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QSortFilterProxyModel>

#include "engine/history/run_record.h"
#include "engine/history/undo.h"
#include "engine/readable_reason.h"

// One book of a summary as the window shows it.
struct SummaryRow {
  QString status;  // the record's word for its outcome ("invalid", "restored")
  QString word;    // the outcome in Russian
  int rank = 0;    // where the outcome sorts: the ones a person looks into first
  // The paths whole, shown as the file list shows names, and as the table shows them: below the
  // run's folder, where they lie there.
  QString sourcePath;
  QString targetPath;
  QString source;
  QString target;
  ReadableReason reason;
  // Why the row stands out (a book that did not go where the plan said); empty for most.
  QString mark;
};

// The rows of a run's record, and of the outcomes of its undo.
QList<SummaryRow> RowsOfRun(const RunRecord& record);
QList<SummaryRow> RowsOfUndo(const RunRecord& record, const QList<UndoOutcome>& outcomes);

// An outcome the summary can be filtered by: its status word (empty for all) and its Russian
// label.
struct OutcomeChoice {
  QString status;
  QString label;
};
// The choices for rows: all, then every outcome a run (or an undo) can have, the rare ones only
// when rows hold them.
QList<OutcomeChoice> OutcomeChoices(const QList<SummaryRow>& rows, bool undo);

// The books of a summary: outcome, from, to and the Russian reason, each cell's full text (the
// whole path) in its tooltip.
class RunSummaryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kOutcome, kSource, kTarget, kReason, kColumns };
  // The key column 0 sorts by (the outcome's rank), and the status word a filter compares.
  static constexpr int kRankRole = Qt::UserRole;
  static constexpr int kStatusRole = Qt::UserRole + 1;

  using QAbstractTableModel::QAbstractTableModel;

  void SetRows(QList<SummaryRow> rows);
  const SummaryRow& Row(int row) const { return rows_.at(row); }
  const QList<SummaryRow>& Rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  QList<SummaryRow> rows_;
};

// The rows of one outcome, or all, whose source or target as shown holds the search text, in any
// letter case.
class RunSummaryFilter : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit RunSummaryFilter(QObject* parent = nullptr);

  // An empty status shows every outcome.
  void SetOutcome(const QString& status);
  void SetSearch(const QString& text);

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  QString status_;
  QString search_;
};
