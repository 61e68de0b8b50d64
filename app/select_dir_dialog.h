#pragma once

#include <QDialog>
#include <QString>

class FolderTree;
class QLabel;
class QPushButton;

// The work-folder picker: "Выбранная папка" over the selected path, the tree "Папки", "Создать
// папку", "OK" and "Отмена". It starts on the folder last confirmed in it, else the folder it is
// given (the field's), else the root of the volume holding the current directory. It never changes
// the current directory.
class SelectDirDialog : public QDialog {
  Q_OBJECT

 public:
  explicit SelectDirDialog(QWidget* parent = nullptr);

  // Shows the dialog modally; true with the chosen folder in *folder when the user confirms.
  // start: the folder to open at before one was confirmed (the field's folder).
  bool Execute(QString* folder, const QString& start = {});
  // Asks for a name and makes that folder in the selected one, then selects it; a failure is
  // shown with the system's reason.
  void CreateFolder();
  // The folder last confirmed; empty before the first.
  const QString& LastConfirmed() const { return lastConfirmed_; }

  FolderTree* tree = nullptr;
  QLabel* lblPath = nullptr;
  QPushButton* btnNewFolder = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  QString lastConfirmed_;
};
