#pragma once

#include <QString>
#include <exception>
#include <utility>

#include "engine/error_text.h"

class QWidget;

// The caption of the program's boxes and of its main window.
inline constexpr char16_t kProgramTitle[] = u"Shelvio";

// An error message of the libraries (English, as shelvio-cli prints it) in Russian, with its path
// and the system's reason kept; a message of no known form comes back as it is.
QString RussianErrorText(const QString& message);

// The program's error box over parent: critical icon, caption "Shelvio", the message in Russian
// (RussianErrorText, then ErrorBoxText), the original under the box's details when it differs.
// informative: a second paragraph of the box's own.
void ShowErrorBox(QWidget* parent, const QString& message, const QString& informative = {});

// Runs handler; an exception that escapes it is shown in the error box and goes no further, so
// that none crosses Qt's event loop. The window then goes on.
template <typename Handler>
void Guarded(QWidget* parent, Handler&& handler) {
  QString message;
  try {
    std::forward<Handler>(handler)();
    return;
  } catch (...) {
    message = CurrentErrorMessage();
  }
  ShowErrorBox(parent, message);
}
