#include "engine/run_session.h"

#include <memory>
#include <numeric>

#include "archive/zip_writer.h"
#include "base/error.h"
#include "base/native_name.h"
#include "engine/error_text.h"
#include "engine/history/run_record.h"
#include "engine/run/archive_step.h"
#include "engine/run/book_files.h"
#include "engine/run/file_list.h"
#include "validation/xsd_validator.h"

int RunResult::Handled() const { return std::accumulate(counts.begin(), counts.end(), 0); }

// Between the run and the host: counts every book and keeps the last status line for the result,
// and stops before the next book when either the session or the host was asked to.
class RunSession::Host final : public RunHost {
 public:
  Host(RunHost& host, const std::atomic<bool>& cancel, RunResult& result)
      : host_(host), cancel_(cancel), result_(result) {}

  QString Text(TextOption option) override { return host_.Text(option); }
  bool Checked(CheckOption option) override { return host_.Checked(option); }
  int Number(NumberOption option) override { return host_.Number(option); }
  SettingValues Options() override { return host_.Options(); }
  void SetStatus(const QString& text) override {
    result_.lastBook = text;
    host_.SetStatus(text);
  }
  void SetProgressMax(int max) override { host_.SetProgressMax(max); }
  void SetProgress(int position) override { host_.SetProgress(position); }
  void PumpMessages() override { host_.PumpMessages(); }
  bool CancelRequested() override { return cancel_ || host_.CancelRequested(); }
  void BookDone(const BookOutcome& outcome) override {
    ++result_.counts[static_cast<size_t>(outcome.status)];
    host_.BookDone(outcome);
  }
  void BookMoving(const BookOutcome& outcome) override { host_.BookMoving(outcome); }
  void EditionSetAside(const BookOutcome& outcome) override { host_.EditionSetAside(outcome); }
  void CreatingFolders(const QStringList& folders) override { host_.CreatingFolders(folders); }

 private:
  RunHost& host_;
  const std::atomic<bool>& cancel_;
  RunResult& result_;
};

RunSession::RunSession(RunHost& host, RunRequest request) : host_(host), request_(std::move(request)) {}

RunResult RunSession::Run() {
  RunResult result;
  Host counted(host_, cancel_, result);
  DiskFiles disk;
  DryRunFiles dry;
  BookFiles& files = request_.dryRun ? static_cast<BookFiles&>(dry) : disk;
  std::unique_ptr<TZipWriter> ownZip;
  TZipWriter* zip = request_.zip;
  if (!zip) zip = (ownZip = std::make_unique<TZipWriter>()).get();
  ZipArchiveStep zipStep(*zip);
  DryRunArchiveStep dryStep(dry);
  ArchiveStep& archive = request_.dryRun ? static_cast<ArchiveStep&>(dryStep) : zipStep;
  // The record names the folder and the program from its first line on; it is made with the run's
  // first book, so a run that ends before one leaves none.
  RecordingHost recording(counted, request_.folder, request_.program);
  RunHost& host = request_.dryRun ? static_cast<RunHost&>(counted) : recording;

  try {
    if (!request_.tmpPath.isEmpty()) CreateDefaultWorkFolders(request_.tmpPath, files);
    const QStringList items =
        request_.items ? *request_.items : ListBooksToRun(request_.folder, files, request_.zippedBooks);
    result.listed = items.size();
    // The items are bare names: a folder that cannot be entered must not let them name the books
    // of whatever folder is current.
    if (!SetCurrentDirectory(request_.folder))
      throw ShelvioError(ShelvioError::Kind::Engine,
                         QStringLiteral("Unable to open folder %1").arg(DisplayName(request_.folder)));
    TXSDValidator validator;
    QString schemaError;
    if (!StartRun(host, items, validator, request_.appPath, files, &archive, &schemaError)) {
      result.end = RunEnd::NoSchema;
      result.failure = schemaError.trimmed();
    } else {
      result.end = result.Handled() < result.listed ? RunEnd::Cancelled : RunEnd::Done;
    }
  } catch (...) {
    result.end = RunEnd::Error;
    result.failure = CurrentErrorMessage();
  }
  if (result.lastBook == QString::fromUtf16(kIdleStatus)) result.lastBook.clear();

  switch (result.end) {
    case RunEnd::Done:
      recording.Finish(QStringLiteral("done"));
      break;
    case RunEnd::Cancelled:
      recording.Finish(QStringLiteral("cancelled"));
      break;
    case RunEnd::NoSchema:
    case RunEnd::Error:
      recording.Finish(QStringLiteral("error: ") + result.failure);
      break;
  }
  result.recordPath = recording.Path();
  result.recordError = recording.Error();
  return result;
}

UndoResult UndoRecordedRun(const QString& recordPath, UndoHost* host) {
  UndoResult result;
  RunRecord record;
  result.read = ReadRunRecord(recordPath, &record, &result.error);
  if (result.read) result.summary = UndoRun(record, host);
  return result;
}
