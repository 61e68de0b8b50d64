#include "app/run_summary_dialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/window_run_host.h"
#include "base/native_name.h"
#include "engine/settings/settings.h"

namespace {

QString Name(const QByteArray& path) { return DisplayPath(NameFromNative(path)); }

// Paths lose their middle, where a long one is least telling, rather than the file's name.
class MiddleElided : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideMiddle;
  }
};

// Widths that leave the reason its column on a screen of 1280 pixels.
constexpr int kPathColumnMax = 260;
constexpr int kReasonColumnMin = 320;

}  // namespace

RunSummaryDialog::RunSummaryDialog(const RunRecord& record, QWidget* parent)
    : QDialog(parent), record_(record), shown_(new RunSummaryFilter(this)) {
  setWindowTitle(QStringLiteral("Итоги сортировки"));
  setModal(false);
  // Wide enough for the reason beside the paths, within the screen it opens on.
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 900);
  resize(std::min(1100, room.width() - 40), std::min(640, room.height() - 80));

  lblCounts = new QLabel(this);
  lblCounts->setWordWrap(true);
  lblCounts->setTextFormat(Qt::PlainText);

  cmbOutcome = new QComboBox(this);
  edtSearch = new QLineEdit(this);
  edtSearch->setPlaceholderText(QStringLiteral("часть имени файла или места назначения"));
  edtSearch->setClearButtonEnabled(true);
  lblShown = new QLabel(this);
  auto* outcomeLabel = new QLabel(QStringLiteral("&Показать:"), this);
  outcomeLabel->setBuddy(cmbOutcome);
  auto* searchLabel = new QLabel(QStringLiteral("П&оиск:"), this);
  searchLabel->setBuddy(edtSearch);
  connect(cmbOutcome, &QComboBox::currentIndexChanged, this,
          [this] { shown_->SetOutcome(cmbOutcome->currentData().toString()); });
  connect(edtSearch, &QLineEdit::textChanged, shown_, &RunSummaryFilter::SetSearch);

  shown_->setSourceModel(&books_);
  tblBooks = new QTableView(this);
  tblBooks->setModel(shown_);
  tblBooks->horizontalHeader()->setStretchLastSection(true);
  tblBooks->horizontalHeader()->setMinimumSectionSize(60);
  tblBooks->verticalHeader()->setVisible(false);
  tblBooks->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblBooks->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblBooks->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tblBooks->setWordWrap(false);
  tblBooks->setTextElideMode(Qt::ElideRight);
  tblBooks->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  auto* middle = new MiddleElided(tblBooks);
  tblBooks->setItemDelegateForColumn(RunSummaryModel::kSource, middle);
  tblBooks->setItemDelegateForColumn(RunSummaryModel::kTarget, middle);
  tblBooks->setSortingEnabled(true);
  auto* copy = new QAction(QStringLiteral("Копировать"), tblBooks);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetShortcut);
  tblBooks->addAction(copy);
  tblBooks->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(copy, &QAction::triggered, this, &RunSummaryDialog::CopySelection);
  connect(tblBooks->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &RunSummaryDialog::ShowDetails);
  connect(shown_, &QAbstractItemModel::modelReset, this, &RunSummaryDialog::ShowFilter);
  connect(shown_, &QAbstractItemModel::rowsInserted, this, &RunSummaryDialog::ShowFilter);
  connect(shown_, &QAbstractItemModel::rowsRemoved, this, &RunSummaryDialog::ShowFilter);
  connect(shown_, &QAbstractItemModel::layoutChanged, this, &RunSummaryDialog::ShowFilter);

  // The current book, below the table: its paths and reason whole, wrapped where they must be.
  txtDetails = new QTextBrowser(this);
  txtDetails->setOpenLinks(false);
  txtDetails->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  btnMore = new QToolButton(this);
  btnMore->setText(QStringLiteral("Подробнее"));
  btnMore->setToolTip(QStringLiteral("Причина так, как её дала проверка"));
  btnMore->setCheckable(true);
  btnMore->setArrowType(Qt::RightArrow);
  btnMore->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  btnMore->setAutoRaise(true);
  txtOriginal = new QPlainTextEdit(this);
  txtOriginal->setReadOnly(true);
  txtOriginal->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  txtOriginal->hide();
  // Room for a few lines each, which the splitter takes from the table when the original shows.
  txtDetails->setMinimumHeight(7 * fontMetrics().lineSpacing() + 12);
  txtOriginal->setMinimumHeight(4 * fontMetrics().lineSpacing());
  connect(btnMore, &QToolButton::toggled, this, [this](bool on) {
    btnMore->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    txtOriginal->setVisible(on && btnMore->isEnabled());
  });
  auto* details = new QWidget(this);
  auto* detailsLayout = new QVBoxLayout(details);
  detailsLayout->setContentsMargins(0, 0, 0, 0);
  detailsLayout->addWidget(txtDetails, 2);
  detailsLayout->addWidget(btnMore, 0, Qt::AlignLeft);
  detailsLayout->addWidget(txtOriginal, 1);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->addWidget(tblBooks);
  splitter->addWidget(details);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  // The details take the few lines they need; the table, the rest.
  splitter->setSizes({height(), details->minimumSizeHint().height()});
  splitter->setChildrenCollapsible(false);

  btnOpenInvalid = new QPushButton(QStringLiteral("Открыть папку невалидных"), this);
  btnUndo = new QPushButton(QStringLiteral("Отменить сортировку"), this);
  btnClose = new QPushButton(QStringLiteral("Закрыть"), this);
  btnExecute = new QPushButton(QStringLiteral("Выполнить"), this);
  btnExecute->setToolTip(QStringLiteral("Начать сортировку с теми же настройками"));
  btnExecute->hide();
  connect(btnExecute, &QPushButton::clicked, this, &RunSummaryDialog::ExecuteRequested);
  connect(btnOpenInvalid, &QPushButton::clicked, this, &RunSummaryDialog::btnOpenInvalidClick);
  connect(btnUndo, &QPushButton::clicked, this, &RunSummaryDialog::btnUndoClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::close);

  auto* filter = new QHBoxLayout;
  filter->addWidget(outcomeLabel);
  filter->addWidget(cmbOutcome);
  filter->addSpacing(12);
  filter->addWidget(searchLabel);
  filter->addWidget(edtSearch, 1);
  filter->addWidget(lblShown);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnOpenInvalid);
  buttons->addWidget(btnUndo);
  buttons->addWidget(btnExecute);
  buttons->addStretch();
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lblCounts);
  layout->addLayout(filter);
  layout->addWidget(splitter, 1);
  barUndo = new QProgressBar(this);
  barUndo->setFormat(QStringLiteral("Возвращено %v из %m"));
  barUndo->hide();
  layout->addWidget(barUndo);
  layout->addLayout(buttons);

  // Where the invalid books went: the folder of one of them, else the folder as typed.
  for (const RecordedBook& book : record_.books) {
    if (book.status == RecordStatus::Invalid && !book.target.isEmpty()) {
      invalidFolder_ = QFileInfo(Name(book.target)).path();
      break;
    }
  }
  if (invalidFolder_.isEmpty()) {
    for (const QString& value : record_.OptionValues(SettingNamed("BadFileDir"))) {
      if (!value.isEmpty()) invalidFolder_ = QDir(Name(record_.folder)).absoluteFilePath(value);
    }
  }
  btnOpenInvalid->setEnabled(!invalidFolder_.isEmpty());
  ShowRun();
}

QAbstractItemModel* RunSummaryDialog::ShownBooks() const { return shown_; }

void RunSummaryDialog::ShowRun() {
  QMap<RecordStatus, int> counts;
  for (const RecordedBook& book : record_.books) ++counts[book.status];
  struct Count {
    RecordStatus status;
    const char16_t* name;
    bool always;  // the five outcomes of a run are always named; the rare ones when they happened
  };
  static constexpr Count kCounts[] = {
      {RecordStatus::Invalid, u"Невалидных", true}, {RecordStatus::Kept, u"Оставлено", true},
      {RecordStatus::Missing, u"Пропало", true},    {RecordStatus::Repeat, u"Дублей", true},
      {RecordStatus::Moved, u"Перемещено", true},   {RecordStatus::Moving, u"Прервано", false},
  };
  QStringList parts;
  for (const Count& count : kCounts) {
    const int n = counts.value(count.status);
    if (n > 0 || count.always) parts << QStringLiteral("%1: %2").arg(QString::fromUtf16(count.name)).arg(n);
  }
  QString ending;
  if (record_.ended == QLatin1String("cancelled"))
    ending = QStringLiteral(" Сортировка прервана: книги после последней обработанной остались на месте.");
  else if (record_.ended.startsWith(QLatin1String("error")))
    ending = QStringLiteral(" Сортировка остановлена ошибкой: %1.").arg(record_.ended.mid(7).trimmed());
  else if (record_.ended.isEmpty())
    ending = QStringLiteral(" Сортировка не завершилась: программа была остановлена.");
  lblCounts->setText(
      QStringLiteral("Папка %1. %2.%3").arg(Name(record_.folder), parts.join(QStringLiteral(", ")), ending));
  FillTable(RowsOfRun(record_), false);
}

void RunSummaryDialog::ShowUndo(const QList<UndoOutcome>& outcomes) {
  int restored = 0;
  for (const UndoOutcome& outcome : outcomes) restored += outcome.restored ? 1 : 0;
  lblCounts->setText(QStringLiteral("Сортировка отменена. Возвращено на место: %1, оставлено: %2.")
                         .arg(restored)
                         .arg(outcomes.size() - restored));
  FillTable(RowsOfUndo(record_, outcomes), true);
}

void RunSummaryDialog::FillTable(QList<SummaryRow> rows, bool undo) {
  const QList<OutcomeChoice> choices = OutcomeChoices(rows, undo);
  books_.SetRows(std::move(rows));
  {
    const QSignalBlocker blocker(cmbOutcome);
    cmbOutcome->clear();
    for (const OutcomeChoice& choice : choices) cmbOutcome->addItem(choice.label, choice.status);
  }
  shown_->SetOutcome(QString());
  tblBooks->sortByColumn(RunSummaryModel::kOutcome, Qt::AscendingOrder);
  tblBooks->resizeColumnToContents(RunSummaryModel::kOutcome);
  // The paths as wide as they need up to a limit (elided in the middle beyond, whole in their
  // tooltip and in the details); the reason takes the rest, and never starts off the screen.
  for (const int column : {RunSummaryModel::kSource, RunSummaryModel::kTarget}) {
    tblBooks->resizeColumnToContents(column);
    tblBooks->setColumnWidth(column, std::min(tblBooks->columnWidth(column), kPathColumnMax));
  }
  tblBooks->horizontalHeader()->resizeSection(RunSummaryModel::kReason, kReasonColumnMin);
  if (shown_->rowCount() > 0) tblBooks->setCurrentIndex(shown_->index(0, 0));
  ShowFilter();
  ShowDetails();
}

void RunSummaryDialog::ShowFilter() {
  lblShown->setText(QStringLiteral("показано %1 из %2").arg(shown_->rowCount()).arg(books_.rowCount()));
  // The current book stays the one described; when the filter hides it, the first one shown is.
  const QModelIndex current = tblBooks->currentIndex();
  if (!current.isValid() && shown_->rowCount() > 0) tblBooks->setCurrentIndex(shown_->index(0, 0));
  ShowDetails();
}

void RunSummaryDialog::ShowDetails() {
  const QModelIndex current = tblBooks->currentIndex();
  if (!current.isValid()) {
    txtDetails->setPlainText(books_.rowCount() > 0 ? QStringLiteral("Ни одна книга не подходит под отбор.")
                                                   : QString());
    txtOriginal->clear();
    btnMore->setEnabled(false);
    txtOriginal->hide();
    return;
  }
  const SummaryRow& row = books_.Row(shown_->mapToSource(current).row());
  QString html;
  const auto line = [&html](const QString& label, const QString& text) {
    if (!text.isEmpty())
      html += QStringLiteral("<p style=\"margin:0\"><b>%1:</b> %2</p>").arg(label, text.toHtmlEscaped());
  };
  line(QStringLiteral("Итог"), row.word);
  line(QStringLiteral("Откуда"), row.sourcePath);
  line(QStringLiteral("Куда"), row.targetPath);
  line(QStringLiteral("Причина"), row.reason.text);
  txtDetails->setHtml(html);
  txtOriginal->setPlainText(row.reason.original);
  // Nothing more to read when the run gave no reason, or gave it in these very words.
  btnMore->setEnabled(!row.reason.original.isEmpty() && row.reason.original != row.reason.text);
  txtOriginal->setVisible(btnMore->isChecked() && btnMore->isEnabled());
}

void RunSummaryDialog::btnOpenInvalidClick() {
  if (!invalidFolder_.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(invalidFolder_));
}

void RunSummaryDialog::btnUndoClick() {
  if (undoing_ || undone_ || !btnUndo->isEnabled()) return;
  QMessageBox box(
      QMessageBox::Question, QStringLiteral("Отменить сортировку"),
      QStringLiteral("Вернуть книги этого прогона на прежние места? Книга, которая "
                     "изменилась с тех пор или чьё прежнее имя уже занято, останется там, где она есть."),
      QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  if (box.exec() != QMessageBox::Yes) return;

  // The books come back on a thread of their own, so that the window answers meanwhile; the
  // outcomes and the progress are queued to this dialog's thread.
  class Collect : public UndoHost {
   public:
    explicit Collect(RunSummaryDialog* dialog) : dialog_(dialog) {}
    void UndoProgress(int done, int total) override {
      QProgressBar* bar = dialog_->barUndo;
      PostToThreadOf(dialog_, [bar, done, total] {
        bar->setRange(0, std::max(total, 1));
        bar->setValue(done);
      });
    }
    void BookUndone(const UndoOutcome& outcome) override { outcomes.append(outcome); }
    QList<UndoOutcome> outcomes;

   private:
    RunSummaryDialog* dialog_;
  };
  auto collect = std::make_shared<Collect>(this);
  undoing_ = true;
  btnUndo->setEnabled(false);
  btnClose->setEnabled(false);
  barUndo->setValue(0);
  barUndo->show();
  emit UndoStarted();
  const RunRecord record = record_;
  worker_ = StartInBackground(
      this, [collect, record] { UndoRun(record, collect.get()); },
      [this, collect] {
        worker_ = nullptr;
        undoing_ = false;
        undone_ = true;
        barUndo->hide();
        btnClose->setEnabled(true);
        ShowUndo(collect->outcomes);
        emit RunUndone();
      });
}

void RunSummaryDialog::SetUndoAllowed(bool allowed) { btnUndo->setEnabled(allowed && !undoing_ && !undone_); }

RunSummaryDialog::~RunSummaryDialog() {
  // The undo's thread reports to this dialog: it must end first. Its end is not shown: the
  // dialog, and whoever hears RunUndone, may be half gone.
  if (worker_) {
    worker_->disconnect(this);
    while (worker_ && !worker_->wait(10)) QCoreApplication::processEvents();
    delete worker_;
  }
}

void RunSummaryDialog::closeEvent(QCloseEvent* event) {
  // Closed in the middle of an undo, the dialog could not say what came back.
  if (undoing_)
    event->ignore();
  else
    QDialog::closeEvent(event);
}

void RunSummaryDialog::CopySelection() {
  QList<int> selected;
  for (const QModelIndex& index : tblBooks->selectionModel()->selectedRows()) selected << index.row();
  std::sort(selected.begin(), selected.end());
  QStringList lines;
  // The paths whole, then the reason in Russian and as the run gave it, for whoever looks into it
  // further.
  for (const int row : selected) {
    const SummaryRow& book = books_.Row(shown_->mapToSource(shown_->index(row, 0)).row());
    lines << QStringList{book.word, book.sourcePath, book.targetPath, book.reason.text, book.reason.original}
                 .join(u'\t');
  }
  if (!lines.isEmpty()) QApplication::clipboard()->setText(lines.join(u'\n') + u'\n');
}

void RunSummaryDialog::ShowAsPlan(bool cancelled) {
  setWindowTitle(QStringLiteral("План сортировки"));
  btnUndo->hide();
  btnOpenInvalid->hide();
  btnExecute->show();
  btnExecute->setDefault(true);
  lblCounts->setText(
      QStringLiteral("Предпросмотр: ничего не перемещено. %1%2")
          .arg(lblCounts->text(),
               cancelled ? QStringLiteral(" Предпросмотр прерван: показаны не все книги.") : QString()));
}

void RunSummaryDialog::MarkDifferences(const QHash<QByteArray, QString>& differences) {
  if (differences.isEmpty()) return;
  QHash<QString, QString> byPath;
  for (auto it = differences.cbegin(); it != differences.cend(); ++it)
    byPath.insert(Name(it.key()), it.value());
  QList<SummaryRow> rows = books_.Rows();
  for (SummaryRow& row : rows) row.mark = byPath.value(row.sourcePath);
  books_.SetRows(std::move(rows));
  lblCounts->setText(lblCounts->text() +
                     QStringLiteral(" Не по плану: %1 (отмечены цветом).").arg(differences.size()));
}
