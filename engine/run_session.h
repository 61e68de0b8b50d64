#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <optional>

#include "engine/history/undo.h"
#include "engine/run/run.h"

class TZipWriter;

// What a host asks of a run.
struct RunRequest {
  QString folder;   // the folder whose books are run, absolute; it becomes the current directory
  QString appPath;  // the folder that holds fls/, ending in "/"
  // When set, the default work folders below it are made first (through the run's files, so that
  // a dry run only pretends to).
  QString tmpPath;
  // The books as the host listed them (bare names in folder); when unset the session lists the
  // folder itself, through ListBooksToRun.
  std::optional<QStringList> items;
  bool zippedBooks = false;  // lists .fb2.zip books too (ZipInput), when the session lists
  bool dryRun = false;       // nothing on the disk changes and no record is kept
  QString program;           // who runs, for the record: "shelvio", "shelvio-cli"
  // The archiver of a real run, with its level and its question on a failed file; when null the
  // session packs with a writer of its own at the default level.
  TZipWriter* zip = nullptr;
};

enum class RunEnd {
  Done,       // every listed book was handled
  Cancelled,  // the host asked to stop before every book was handled
  NoSchema,   // the schema did not load: no book was touched
  Error,      // an error of the run's setting or of the archive step ended it at a book
};

struct RunResult {
  RunEnd end = RunEnd::Done;
  qsizetype listed = 0;
  std::array<int, 5> counts{};  // by BookStatus
  QString failure;              // NoSchema: the validator's reason; Error: the error's message
  QString lastBook;             // the status line when the run ended: for Error, the book it ended at
  QString recordPath;           // empty when no record was made
  QString recordError;          // why the record is missing or incomplete; empty when all went well

  int Count(BookStatus status) const { return counts[static_cast<size_t>(status)]; }
  int Handled() const;
};

// One run from set-up to its end, as both hosts need it: the default work folders, the list (what
// killed runs left half done is finished first), the schema, the record of a real run, the books,
// cancellation, and how it all ended. Run() may be called on any thread, once; the host's calls
// are made on that thread, and a host with widgets must pass them on to its own thread.
class RunSession {
 public:
  RunSession(RunHost& host, RunRequest request);
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // Never throws: an error ends the run and is in the result.
  RunResult Run();
  // From any thread: the run stops before its next book.
  void Cancel() { cancel_ = true; }

 private:
  class Host;

  RunHost& host_;
  RunRequest request_;
  std::atomic<bool> cancel_{false};
};

// One undo of a recorded run, with progress through host. Never throws for a single book.
struct UndoResult {
  bool read = false;  // false: the record could not be read (error says why) and nothing moved
  QString error;
  UndoSummary summary;
};
UndoResult UndoRecordedRun(const QString& recordPath, UndoHost* host);
