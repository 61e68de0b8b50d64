#include "app/run_summary_model.h"

#include <QColor>

#include "base/native_name.h"

namespace {

struct Outcome {
  QLatin1String status;
  const char16_t* word;    // in the table
  const char16_t* choice;  // in the filter
  bool rare;               // offered in the filter only when a row has it
};

// In the order the table lists them: invalid books first, as the ones a person looks into.
const Outcome kRunOutcomes[] = {
    {StatusWord(RecordStatus::Invalid), u"невалидная", u"невалидные", false},
    {StatusWord(RecordStatus::Kept), u"оставлена", u"оставленные", false},
    {StatusWord(RecordStatus::Missing), u"пропала", u"пропавшие", false},
    {StatusWord(RecordStatus::Repeat), u"дубль", u"дубли", false},
    {StatusWord(RecordStatus::Moved), u"перемещена", u"перемещённые", false},
    {StatusWord(RecordStatus::Moving), u"прервана", u"прерванные", true},
};
// After an undo: what stayed comes first.
const Outcome kUndoOutcomes[] = {
    {UndoWord(false), u"оставлена", u"оставленные", false},
    {UndoWord(true), u"возвращена", u"возвращённые", false},
};

// A path below folder without it: the part that tells one book from another.
QString Within(const QString& folder, const QString& path) {
  const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
  return path.startsWith(prefix) && path.size() > prefix.size() ? path.mid(prefix.size()) : path;
}

SummaryRow MakeRow(const Outcome* outcomes, int count, const QString& folder, const QString& status,
                   const QByteArray& source, const QByteArray& target, const QString& reason) {
  SummaryRow row;
  row.status = status;
  row.word = status;
  row.rank = count;
  for (int i = 0; i < count; ++i) {
    if (status == outcomes[i].status) {
      row.word = QString::fromUtf16(outcomes[i].word);
      row.rank = i;
    }
  }
  row.sourcePath = DisplayPath(NameFromNative(source));
  row.targetPath = DisplayPath(NameFromNative(target));
  row.source = Within(folder, row.sourcePath);
  row.target = Within(folder, row.targetPath);
  row.reason = ExplainReason(reason);
  return row;
}

// A tooltip of rich text, which Qt wraps, unlike a plain one as wide as its longest line.
QString Tip(const QString& text) {
  return text.isEmpty() ? QString() : QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace

QList<SummaryRow> RowsOfRun(const RunRecord& record) {
  const QString folder = DisplayPath(NameFromNative(record.folder));
  QList<SummaryRow> rows;
  rows.reserve(record.books.size());
  for (const RecordedBook& book : record.books) {
    rows << MakeRow(kRunOutcomes, static_cast<int>(std::size(kRunOutcomes)), folder, StatusWord(book.status),
                    book.source, book.target, book.reason);
    // Lenient mode moved it with the schema's complaint, which alone would read as a failure.
    SummaryRow& row = rows.last();
    if (book.status == RecordStatus::Moved && row.reason.line > 0)
      row.reason.text = QStringLiteral("Перемещена, хотя не соответствует схеме: ") +
                        row.reason.text.left(1).toLower() + row.reason.text.mid(1);
    // A record of a run older than the note of the holder still says what a repeat is.
    if (book.status == RecordStatus::Repeat && book.reason.isEmpty())
      row.reason.text = QStringLiteral("Имя уже занято другим файлом.");
  }
  return rows;
}

QList<SummaryRow> RowsOfUndo(const RunRecord& record, const QList<UndoOutcome>& outcomes) {
  const QString folder = DisplayPath(NameFromNative(record.folder));
  QList<SummaryRow> rows;
  rows.reserve(outcomes.size());
  for (const UndoOutcome& outcome : outcomes)
    rows << MakeRow(kUndoOutcomes, static_cast<int>(std::size(kUndoOutcomes)), folder,
                    UndoWord(outcome.restored), outcome.source, outcome.target, outcome.reason);
  return rows;
}

QList<OutcomeChoice> OutcomeChoices(const QList<SummaryRow>& rows, bool undo) {
  QList<OutcomeChoice> choices{{QString(), QStringLiteral("все")}};
  for (const Outcome& outcome : undo ? QList<Outcome>(std::begin(kUndoOutcomes), std::end(kUndoOutcomes))
                                     : QList<Outcome>(std::begin(kRunOutcomes), std::end(kRunOutcomes))) {
    const bool present = std::any_of(rows.begin(), rows.end(),
                                     [&](const SummaryRow& row) { return row.status == outcome.status; });
    if (!outcome.rare || present) choices.append({outcome.status, QString::fromUtf16(outcome.choice)});
  }
  return choices;
}

void RunSummaryModel::SetRows(QList<SummaryRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

int RunSummaryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RunSummaryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant RunSummaryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const SummaryRow& row = rows_.at(index.row());
  if (role == kStatusRole) return row.status;
  if (role == kRankRole && index.column() == kOutcome) return row.rank;
  if (role == Qt::BackgroundRole && !row.mark.isEmpty()) return QColor(255, 236, 179);
  if (role == Qt::ToolTipRole && !row.mark.isEmpty() && index.column() == kOutcome) return row.mark;
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != kRankRole) return {};
  const bool tip = role == Qt::ToolTipRole;
  QString text;
  switch (index.column()) {
    case kOutcome:
      text = row.word;
      break;
    case kSource:
      text = tip ? row.sourcePath : row.source;
      break;
    case kTarget:
      text = tip ? row.targetPath : row.target;
      break;
    case kReason:
      text = row.reason.text;
      break;
    default:
      return {};
  }
  return tip ? Tip(text) : text;
}

QVariant RunSummaryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case kOutcome:
      return QStringLiteral("Итог");
    case kSource:
      return QStringLiteral("Файл");
    case kTarget:
      return QStringLiteral("Куда");
    case kReason:
      return QStringLiteral("Причина");
    default:
      return {};
  }
}

RunSummaryFilter::RunSummaryFilter(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(RunSummaryModel::kRankRole);
}

void RunSummaryFilter::SetOutcome(const QString& status) {
  if (status == status_) return;
  status_ = status;
  invalidateRowsFilter();
}

void RunSummaryFilter::SetSearch(const QString& text) {
  const QString search = text.trimmed();
  if (search == search_) return;
  search_ = search;
  invalidateRowsFilter();
}

bool RunSummaryFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  const auto* model = static_cast<const RunSummaryModel*>(sourceModel());
  const SummaryRow& row = model->Row(sourceRow);
  if (!status_.isEmpty() && row.status != status_) return false;
  return search_.isEmpty() || row.source.contains(search_, Qt::CaseInsensitive) ||
         row.target.contains(search_, Qt::CaseInsensitive);
}
