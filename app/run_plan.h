#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "engine/history/run_record.h"
#include "engine/run/run.h"

// What a dry run foresaw, as a record without a file: the summary shows a plan the way it shows a
// run, and the run that follows is compared with it book by book.
RunRecord PlanRecord(const QString& folder, const QList<BookOutcome>& outcomes);

// For every book of run whose outcome or destination is not what plan foresaw, keyed by its
// source: a sentence that says what the plan said. A book the plan did not list (it came
// meanwhile) is named too.
QHash<QByteArray, QString> DifferencesFromPlan(const RunRecord& plan, const RunRecord& run);
