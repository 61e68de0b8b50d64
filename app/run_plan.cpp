#include "app/run_plan.h"

#include "base/native_name.h"

namespace {

// A path of the run as an absolute name: the run's list items are names in its folder.
QByteArray InFolder(const QString& folder, const QString& path) {
  if (path.isEmpty()) return {};
  if (path.startsWith(u'/')) return NativeName(path);
  return NativeName(folder.endsWith(u'/') ? folder + path : folder + u'/' + path);
}

QString Shown(const QByteArray& path) { return DisplayName(NameFromNative(path)); }

QString Foreseen(const RecordedBook& book) {
  switch (book.status) {
    case RecordStatus::Invalid:
      return QStringLiteral("попасть в папку невалидных (%1)").arg(Shown(book.target));
    case RecordStatus::Moved:
    case RecordStatus::Moving:
      return QStringLiteral("попасть в %1").arg(Shown(book.target));
    case RecordStatus::Repeat:
      return QStringLiteral("попасть в папку дублей (%1)").arg(Shown(book.target));
    case RecordStatus::Kept:
      return QStringLiteral("остаться на месте");
    case RecordStatus::Missing:
      return QStringLiteral("пропасть");
  }
  return {};
}

}  // namespace

RunRecord PlanRecord(const QString& folder, const QList<BookOutcome>& outcomes) {
  RunRecord plan;
  plan.folder = NativeName(folder);
  plan.program = QStringLiteral("shelvio");
  plan.ended = QStringLiteral("done");
  for (const BookOutcome& outcome : outcomes) {
    RecordedBook book;
    book.status = RecordStatusOf(outcome.status);
    book.source = InFolder(folder, outcome.source);
    book.target = InFolder(folder, outcome.target);
    book.reason = outcome.reason;
    plan.books.append(book);
  }
  return plan;
}

QHash<QByteArray, QString> DifferencesFromPlan(const RunRecord& plan, const RunRecord& run) {
  QHash<QByteArray, const RecordedBook*> planned;
  for (const RecordedBook& book : plan.books) planned.insert(book.source, &book);
  QHash<QByteArray, QString> differences;
  for (const RecordedBook& book : run.books) {
    const RecordedBook* foreseen = planned.value(book.source);
    if (!foreseen) {
      differences.insert(book.source, QStringLiteral("Этой книги не было в плане."));
    } else if (foreseen->status != book.status || foreseen->target != book.target) {
      differences.insert(book.source, QStringLiteral("Не по плану: книга должна была %1 — она или папки "
                                                     "изменились после предпросмотра.")
                                          .arg(Foreseen(*foreseen)));
    }
  }
  return differences;
}
