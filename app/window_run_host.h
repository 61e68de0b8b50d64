#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>

#include "engine/run/run.h"
#include "engine/settings/settings.h"

// Calls call on receiver's thread and waits for it; at once when that is this thread.
void CallOnThreadOf(QObject* receiver, const std::function<void()>& call);
// Queues call on receiver's thread; it is dropped when receiver is gone by then.
void PostToThreadOf(QObject* receiver, std::function<void()> call);

// Starts work on a thread of its own and returns it; once work has returned and its thread has
// ended, done runs on context's thread, after everything work posted to it. The thread deletes
// itself then; a context destroyed before must wait for it and delete it.
QThread* StartInBackground(QObject* context, std::function<void()> work, std::function<void()> done);

// The run's host on the worker thread for a host whose controls live on the GUI thread: widgets
// are never touched from the run's thread. Before each book the run waits for the GUI host's
// PumpMessages on its own thread, and takes the options as they stand then, so that what the user
// clicked and changed meanwhile applies from that book on. Status and progress are queued to it.
class GuiThreadRunHost final : public RunHost {
 public:
  // guiHost is the window: a QObject as well as the RunHost of its controls. options is what it
  // holds at the start, taken on its thread.
  GuiThreadRunHost(QObject& receiver, RunHost& guiHost, SettingValues options,
                   std::function<void()> beforeBook = {});

  QString Text(TextOption option) override { return options_.Text(SettingOf(option)); }
  bool Checked(CheckOption option) override { return options_.Checked(SettingOf(option)); }
  int Number(NumberOption option) override { return options_.Number(SettingOf(option)); }
  SettingValues Options() override { return options_; }
  void SetStatus(const QString& text) override;
  void SetProgressMax(int max) override;
  void SetProgress(int position) override;
  void PumpMessages() override;
  // Thread-safe in the GUI host: read right after PumpMessages.
  bool CancelRequested() override { return guiHost_.CancelRequested(); }
  void BookDone(const BookOutcome& outcome) override {
    if (keepOutcomes) outcomes.append(outcome);
  }
  // An older edition the run moves to the folder for repeated files: a line of the plan too.
  void EditionSetAside(const BookOutcome& outcome) override {
    if (keepOutcomes) outcomes.append(outcome);
  }

  // For a plan: every book's outcome, to be read once the run's thread has ended.
  bool keepOutcomes = false;
  QList<BookOutcome> outcomes;

 private:
  QPointer<QObject> receiver_;
  RunHost& guiHost_;
  SettingValues options_;
  std::function<void()> beforeBook_;
};
