#include "app/select_dir_dialog.h"

#include <sys/stat.h>

#include <QDir>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "app/folder_tree.h"
#include "base/native_name.h"
#include "dialogs/theme.h"
#include "engine/storage/file_ops.h"

SelectDirDialog::SelectDirDialog(QWidget* parent) : QDialog(parent) {
  ApplyTheme(this);
  auto* caption = new QLabel(QStringLiteral("Выбранная папка"), this);
  lblPath = new QLabel(this);
  lblPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tree = new FolderTree(this);
  tree->setHeaderHidden(false);
  tree->setHeaderLabel(QStringLiteral("Папки"));
  btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
  btnCancel =
      new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Отмена"), this);

  btnNewFolder = new QPushButton(QStringLiteral("Создать папку"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnNewFolder);
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(caption);
  layout->addWidget(lblPath);
  layout->addWidget(tree, 1);
  layout->addLayout(buttons);
  resize(360, 420);

  connect(tree, &FolderTree::FolderChanged, lblPath, &QLabel::setText);
  connect(btnNewFolder, &QPushButton::clicked, this, &SelectDirDialog::CreateFolder);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool SelectDirDialog::Execute(QString* folder, const QString& start) {
  const auto openAt = [this](const QString& path) {
    return !path.isEmpty() && DirectoryExists(path) && tree->SelectFolder(path);
  };
  if (!openAt(lastConfirmed_) && !openAt(start)) tree->SelectStartFolder();
  lblPath->setText(tree->CurrentFolder());
  if (exec() != QDialog::Accepted || tree->CurrentFolder().isEmpty()) return false;
  lastConfirmed_ = tree->CurrentFolder();
  *folder = lastConfirmed_;
  return true;
}

void SelectDirDialog::CreateFolder() {
  const QString parent = tree->CurrentFolder();
  if (parent.isEmpty()) return;
  bool ok = false;
  const QString name = QInputDialog::getText(this, QStringLiteral("Создать папку"),
                                             QStringLiteral("Имя новой папки в %1:").arg(DisplayName(parent)),
                                             QLineEdit::Normal, QStringLiteral("Новая папка"), &ok)
                           .trimmed();
  if (!ok || name.isEmpty()) return;
  QString problem;
  if (name.contains(u'/') || name == u'.' || name == QStringLiteral(".."))
    problem = QStringLiteral("имя папки не может содержать «/» и не может быть «.» или «..»");
  const QString path = (parent.endsWith(u'/') ? parent : parent + u'/') + name;
  if (problem.isEmpty() && ::mkdir(NativeName(path).constData(), 0777) != 0)
    problem = QString::fromLocal8Bit(std::strerror(errno));
  if (!problem.isEmpty()) {
    QMessageBox::critical(this, QStringLiteral("Создать папку"),
                          QStringLiteral("Не удалось создать папку %1: %2.").arg(DisplayName(path), problem));
    return;
  }
  tree->RefreshFolders();
  tree->SelectFolder(path);
}
