#include "app/run_history_dialog.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <map>

#include "app/run_summary_dialog.h"
#include "base/native_name.h"
#include "engine/history/run_record.h"

namespace {

QString StartOf(const RunRecord& record) {
  QDateTime started = QDateTime::fromString(record.started, Qt::ISODateWithMs);
  if (!started.isValid()) return record.started;
  return started.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

}  // namespace

QString RunEnding(const RunRecord& record) {
  QString ending;
  if (record.ended == QLatin1String("done"))
    ending = QStringLiteral("завершена");
  else if (record.ended == QLatin1String("cancelled"))
    ending = QStringLiteral("прервана");
  else if (record.ended.startsWith(QLatin1String("error")))
    ending = QStringLiteral("ошибка") +
             (record.ended.size() > 7 ? QStringLiteral(": ") + record.ended.mid(7) : QString());
  else
    ending = QStringLiteral("не завершена (программа была остановлена)");
  if (!record.undone.isEmpty()) ending += QStringLiteral("; отменена");
  return ending;
}

QString RunCounts(const RunRecord& record) {
  std::map<RecordStatus, int> counts;
  for (const RecordedBook& book : record.books) ++counts[book.status];
  const std::pair<RecordStatus, const char16_t*> names[] = {
      {RecordStatus::Moved, u"перемещено"}, {RecordStatus::Invalid, u"невалидных"},
      {RecordStatus::Repeat, u"дублей"},    {RecordStatus::Kept, u"оставлено"},
      {RecordStatus::Missing, u"пропало"},  {RecordStatus::Moving, u"прервано"}};
  QStringList parts;
  for (const auto& [status, name] : names)
    if (counts[status] > 0)
      parts << QStringLiteral("%1 %2").arg(QString::fromUtf16(name)).arg(counts[status]);
  return parts.isEmpty() ? QStringLiteral("ни одной книги") : parts.join(QStringLiteral(", "));
}

RunHistoryDialog::RunHistoryDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("История сортировок"));
  setModal(false);
  resize(900, 420);
  lblRuns = new QLabel(this);
  lblRuns->setWordWrap(true);
  tblRuns = new QTableWidget(0, 4, this);
  tblRuns->setHorizontalHeaderLabels({QStringLiteral("Начало"), QStringLiteral("Папка"),
                                      QStringLiteral("Итоги"), QStringLiteral("Как закончилась")});
  tblRuns->horizontalHeader()->setStretchLastSection(true);
  tblRuns->verticalHeader()->setVisible(false);
  tblRuns->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblRuns->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblRuns->setSelectionMode(QAbstractItemView::SingleSelection);
  tblRuns->setWordWrap(false);
  btnOpen = new QPushButton(QStringLiteral("Открыть"), this);
  btnOpen->setToolTip(QStringLiteral("Показать, что сделала сортировка, и отменить её"));
  btnClose = new QPushButton(QStringLiteral("Закрыть"), this);
  connect(btnOpen, &QPushButton::clicked, this, &RunHistoryDialog::btnOpenClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
  connect(tblRuns, &QTableWidget::cellDoubleClicked, this, &RunHistoryDialog::btnOpenClick);
  connect(tblRuns, &QTableWidget::itemSelectionChanged, this,
          [this] { btnOpen->setEnabled(tblRuns->currentRow() >= 0); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnOpen);
  buttons->addStretch();
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblRuns);
  layout->addWidget(tblRuns);
  layout->addLayout(buttons);
  Reload();
}

void RunHistoryDialog::Reload() {
  const QStringList records = ListRunRecords();
  paths_.clear();
  tblRuns->setRowCount(0);
  for (auto path = records.crbegin(); path != records.crend(); ++path) {
    RunRecord record;
    if (!ReadRunRecord(*path, &record, nullptr)) continue;
    const int row = tblRuns->rowCount();
    tblRuns->insertRow(row);
    paths_ << *path;
    tblRuns->setItem(row, 0, new QTableWidgetItem(StartOf(record)));
    tblRuns->setItem(row, 1, new QTableWidgetItem(DisplayName(NameFromNative(record.folder))));
    tblRuns->setItem(row, 2, new QTableWidgetItem(RunCounts(record)));
    auto* ending = new QTableWidgetItem(RunEnding(record));
    ending->setToolTip(ending->text());
    tblRuns->setItem(row, 3, ending);
  }
  tblRuns->resizeColumnsToContents();
  const QString folder = RunsFolder();
  lblRuns->setText(paths_.isEmpty()
                       ? QStringLiteral("Записанных сортировок нет. Журналы хранятся в папке %1.")
                             .arg(folder.isEmpty() ? QStringLiteral("(не известна)") : folder)
                       : QStringLiteral("Сортировок: %1, новые сверху. Выберите одну и нажмите "
                                        "«Открыть», чтобы увидеть её итоги или отменить её.")
                             .arg(paths_.size()));
  if (!paths_.isEmpty()) tblRuns->selectRow(0);
  btnOpen->setEnabled(!paths_.isEmpty());
}

void RunHistoryDialog::btnOpenClick() {
  const int row = tblRuns->currentRow();
  if (row < 0 || row >= paths_.size()) return;
  RunRecord record;
  if (!ReadRunRecord(paths_.at(row), &record, nullptr)) return;
  if (summary_) summary_->close();
  summary_ = new RunSummaryDialog(record, this);
  summary_->setAttribute(Qt::WA_DeleteOnClose);
  connect(summary_, &RunSummaryDialog::UndoStarted, this, &RunHistoryDialog::UndoStarted);
  connect(summary_, &RunSummaryDialog::RunUndone, this, [this] {
    Reload();
    emit RunUndone();
  });
  summary_->SetUndoAllowed(undoAllowed_);
  summary_->show();
}

void RunHistoryDialog::SetUndoAllowed(bool allowed) {
  undoAllowed_ = allowed;
  if (summary_) summary_->SetUndoAllowed(allowed);
}

void RunHistoryDialog::closeEvent(QCloseEvent* event) {
  // The summaries are its children: closed, it would take one that gives books back with it, and
  // the window would never learn that the undo ended.
  for (const RunSummaryDialog* summary : findChildren<RunSummaryDialog*>()) {
    if (summary->Undoing()) {
      event->ignore();
      return;
    }
  }
  QDialog::closeEvent(event);
}
