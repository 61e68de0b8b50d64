#include "app/window_run_host.h"

#include <QMetaObject>

void CallOnThreadOf(QObject* receiver, const std::function<void()>& call) {
  if (receiver->thread() == QThread::currentThread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(receiver, call, Qt::BlockingQueuedConnection);
}

void PostToThreadOf(QObject* receiver, std::function<void()> call) {
  QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
}

QThread* StartInBackground(QObject* context, std::function<void()> work, std::function<void()> done) {
  QThread* thread = QThread::create(std::move(work));
  // Queued from the worker's last moment: whatever work posted to context before arrives first.
  QObject::connect(thread, &QThread::finished, context, [thread, done = std::move(done)] {
    thread->wait();
    thread->deleteLater();
    done();
  });
  thread->start();
  return thread;
}

GuiThreadRunHost::GuiThreadRunHost(QObject& receiver, RunHost& guiHost, SettingValues options,
                                   std::function<void()> beforeBook)
    : receiver_(&receiver),
      guiHost_(guiHost),
      options_(std::move(options)),
      beforeBook_(std::move(beforeBook)) {}

void GuiThreadRunHost::SetStatus(const QString& text) {
  RunHost* host = &guiHost_;
  PostToThreadOf(receiver_, [host, text] { host->SetStatus(text); });
}

void GuiThreadRunHost::SetProgressMax(int max) {
  RunHost* host = &guiHost_;
  PostToThreadOf(receiver_, [host, max] { host->SetProgressMax(max); });
}

void GuiThreadRunHost::SetProgress(int position) {
  RunHost* host = &guiHost_;
  PostToThreadOf(receiver_, [host, position] { host->SetProgress(position); });
}

void GuiThreadRunHost::PumpMessages() {
  CallOnThreadOf(receiver_, [this] {
    guiHost_.PumpMessages();
    options_ = guiHost_.Options();
    if (beforeBook_) beforeBook_();
  });
}
