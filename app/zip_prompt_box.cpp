#include "app/zip_prompt_box.h"

#include <QMessageBox>

#include "app/error_box.h"
#include "app/window_run_host.h"

ZipPromptAnswer ZipPromptBox::Ask(const QString& text, const EZipWriterError& error, bool retryOffered) {
  (void)error;
  // The writer packs on the run's thread; the box belongs to the window's.
  ZipPromptAnswer answer = ZipPromptAnswer::Abort;
  CallOnThreadOf(parent_, [&] { answer = AskHere(text, retryOffered); });
  return answer;
}

ZipPromptAnswer ZipPromptBox::AskHere(const QString& text, bool retryOffered) {
  // Called from inside the writer: nothing may leave here as an exception.
  try {
    QMessageBox::StandardButtons buttons = QMessageBox::Abort | QMessageBox::Ignore;
    if (retryOffered) buttons |= QMessageBox::Retry;
    QMessageBox box(QMessageBox::Critical, QString::fromUtf16(kProgramTitle), text, buttons, parent_);
    box.setEscapeButton(QMessageBox::Abort);
    switch (box.exec()) {
      case QMessageBox::Retry:
        return ZipPromptAnswer::Retry;
      case QMessageBox::Ignore:
        return ZipPromptAnswer::Ignore;
      default:
        return ZipPromptAnswer::Abort;
    }
  } catch (...) {
    return ZipPromptAnswer::Abort;
  }
}
