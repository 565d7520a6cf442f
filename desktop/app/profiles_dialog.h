#pragma once

#include <QDialog>
#include <QString>

class QListWidget;
class QPushButton;

namespace tandrel::desktop {

// The operator's list of station profiles: create, rename, duplicate and
// delete here; a switch is only recorded (chosenId) for the opener to make.
class ProfilesDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ProfilesDialog(QWidget* parent = nullptr);

  QString selectedId() const;
  void refresh(const QString& selectId);

  QString chosenId;
  bool profilesChanged = false;

 private:
  void updateButtons();
  void switchToProfile();
  void createProfile();
  void renameProfile();
  void duplicateProfile();
  void deleteProfile();

  QListWidget* profileList = nullptr;
  QPushButton* switchButton = nullptr;
  QPushButton* renameButton = nullptr;
  QPushButton* duplicateButton = nullptr;
  QPushButton* deleteButton = nullptr;
};

}  // namespace tandrel::desktop
