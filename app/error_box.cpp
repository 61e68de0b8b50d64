#include "app/error_box.h"

#include <QMessageBox>
#include <QRegularExpression>

#include "engine/readable_reason.h"

namespace {

// The system's reason as the reason translator knows it, else as the system gave it.
QString SystemReason(const QString& reason) {
  const ReadableReason readable = ExplainReason(reason.trimmed());
  return readable.known ? readable.text : reason.trimmed();
}

// «path» as the file list shows names.
QString Quoted(const QString& path) { return QStringLiteral("«%1»").arg(DisplayPath(path)); }

}  // namespace

QString RussianErrorText(const QString& message) {
  struct Form {
    const char* pattern;
    const char16_t* text;  // %1 the path, %2 the reason
  };
  // The messages a run, the settings file and the archive step end with.
  static const Form kForms[] = {
      {R"re(^Unable to create directory\.?$)re", u"Не удалось создать папку."},
      {R"re(^Unable to create directory "?(.*?)"?: (.*)$)re", u"Не удалось создать папку %1: %2"},
      {R"re(^Unable to create directory "?(.*?)"?\.?$)re", u"Не удалось создать папку %1."},
      {R"re(^Unable to write to (.*?)\.?$)re", u"Не удалось записать файл %1."},
      {R"re(^Unable to open folder (.*?)\.?$)re", u"Не удалось открыть папку %1."},
      {R"re(^Cannot create file "(.*)"\. (.*)$)re", u"Не удалось создать файл %1: %2"},
      {R"re(^Cannot write file "(.*)"\. (.*)$)re", u"Не удалось записать файл %1: %2"},
      {R"re(^Cannot open file "(.*)"\.?$)re", u"Не удалось открыть файл %1."},
  };
  for (const Form& form : kForms) {
    const QRegularExpressionMatch match =
        QRegularExpression(QString::fromUtf8(form.pattern)).match(message.trimmed());
    if (!match.hasMatch()) continue;
    QString text = QString::fromUtf16(form.text);
    if (match.lastCapturedIndex() >= 1) text = text.arg(Quoted(match.captured(1)));
    if (match.lastCapturedIndex() >= 2) text = text.arg(SystemReason(match.captured(2)));
    return text;
  }
  return message;
}

void ShowErrorBox(QWidget* parent, const QString& message, const QString& informative) {
  const QString russian = RussianErrorText(message);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf16(kProgramTitle), ErrorBoxText(russian),
                  QMessageBox::Ok, parent);
  if (!informative.isEmpty()) box.setInformativeText(informative);
  if (russian != message) box.setDetailedText(message);
  box.exec();
}
