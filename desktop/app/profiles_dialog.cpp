/*
 * Builds a modal-style list of profiles and carries out the edits asked for on it through the
 * profiles functions. The constructor wires the buttons and fills the list; each edit then
 * prompts, calls into profiles, and rebuilds the list with the affected profile selected. Failures
 * show the error text and leave the list as it was. Switching is different: it stores the id in
 * chosenId and closes the dialog, so the opener has to read chosenId, and profilesChanged,
 * afterwards.
 */
#include "desktop/app/profiles_dialog.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

ProfilesDialog::ProfilesDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Listening profiles"));
  setMinimumWidth(520);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 16, 18, 16);
  layout->setSpacing(12);

  auto* intro = new QLabel(this);
  intro->setObjectName(QStringLiteral("profilesIntro"));
  intro->setWordWrap(true);
  intro->setTextFormat(Qt::PlainText);
  intro->setStyleSheet(QStringLiteral("color:#8a97a5;"));
  intro->setText(tr("A profile is one theatre of operations — the shack, a POTA kit, an ARES deployment. Each keeps "
                    "its own radio setup, its own conversations, its own mail and its own files, and nothing crosses "
                    "between them.\n\nEach one is a folder inside %1, so a profile can be backed up, copied to the "
                    "field laptop, or deleted on its own.")
                     .arg(QDir::toNativeSeparators(paths::profilesDir())));
  layout->addWidget(intro);

  profileList = new QListWidget(this);
  profileList->setAccessibleName(tr("Profiles"));
  profileList->setAlternatingRowColors(false);
  layout->addWidget(profileList, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  auto* newButton = new QPushButton(tr("New…"), this);
  switchButton = new QPushButton(tr("Switch to"), this);
  renameButton = new QPushButton(tr("Rename…"), this);
  duplicateButton = new QPushButton(tr("Duplicate…"), this);
  deleteButton = new QPushButton(tr("Delete"), this);
  auto* closeButton = new QPushButton(tr("Close"), this);
  // Close is the default button, so Enter in the list closes the dialog. It accepts just as a
  // switch does, which means the dialog's result code cannot tell the two apart; an empty chosenId
  // can.
  closeButton->setDefault(true);
  for (QPushButton* b : {newButton, switchButton, renameButton, duplicateButton, deleteButton}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(closeButton);
  layout->addLayout(buttons);

  // Qt tracks the selection and the current row separately. selectedId() reads the current item,
  // so both signals update the buttons.
  connect(profileList, &QListWidget::itemSelectionChanged, this, &ProfilesDialog::updateButtons);
  connect(profileList, &QListWidget::currentRowChanged, this, &ProfilesDialog::updateButtons);
  connect(newButton, &QPushButton::clicked, this, &ProfilesDialog::createProfile);
  connect(switchButton, &QPushButton::clicked, this, &ProfilesDialog::switchToProfile);
  connect(renameButton, &QPushButton::clicked, this, &ProfilesDialog::renameProfile);
  connect(duplicateButton, &QPushButton::clicked, this, &ProfilesDialog::duplicateProfile);
  connect(deleteButton, &QPushButton::clicked, this, &ProfilesDialog::deleteProfile);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);

  // Must stay last: refresh() ends in updateButtons(), which uses the list and all four member
  // buttons.
  refresh(profiles::activeId());
}

// The id comes from the item's user data, because the visible text is decorated and names need not
// identify a profile. Empty when there is no current row, which callers treat as "do nothing".
QString ProfilesDialog::selectedId() const {
  const QListWidgetItem* item = profileList->currentItem();
  return item ? item->data(Qt::UserRole).toString() : QString();
}

// Rebuilds every row from the stored profiles, so no row has to be patched after an edit. An id
// that is not in the list is harmless: the first row becomes current instead.
void ProfilesDialog::refresh(const QString& selectId) {
  profileList->clear();
  const QString open = profiles::activeId();
  for (const Profile& p : profiles::all()) {
    const QString callsign = profiles::callsignOf(p.id).toUpper();
    // The two-argument arg() fills both places in one pass, so a name that itself contains "%2" is
    // left as typed. A profile "Shack" with callsign n0call reads "Shack  —  N0CALL".
    QString text = callsign.isEmpty() ? p.name : tr("%1  —  %2").arg(p.name, callsign);
    if (p.id == open) text += tr("     ● in use");
    auto* item = new QListWidgetItem(text, profileList);
    item->setData(Qt::UserRole, p.id);
    if (p.id == selectId) profileList->setCurrentItem(item);
  }
  if (!profileList->currentItem() && profileList->count() > 0) profileList->setCurrentRow(0);
  updateButtons();
}

// The profile in use can be neither switched to nor deleted, and the last remaining one cannot be
// deleted. With two profiles, only the one not in use enables Delete.
void ProfilesDialog::updateButtons() {
  const QString id = selectedId();
  const bool selected = !id.isEmpty();
  const bool open = selected && id == profiles::activeId();
  switchButton->setEnabled(selected && !open);
  renameButton->setEnabled(selected);
  duplicateButton->setEnabled(selected);
  deleteButton->setEnabled(selected && !open && profileList->count() > 1);
}

void ProfilesDialog::switchToProfile() {
  const QString id = selectedId();
  // Repeats the button's conditions so that chosenId is never set to the profile already in use.
  if (id.isEmpty() || id == profiles::activeId()) return;
  chosenId = id;
  accept();
}

void ProfilesDialog::createProfile() {
  const std::optional<QString> typed = promptText(this, tr("New profile"), tr("Name this profile — where or what it is for:"), QString());
  // A missing value ends the action without a message. An empty string is still a value and goes
  // on to profiles::create, whose empty id signals failure.
  if (!typed) return;
  const QString name = *typed;
  QString error;
  const QString id = profiles::create(name, &error);
  if (id.isEmpty()) {
    plainWarning(this, tr("New profile"), error, QMessageBox::Ok);
    return;
  }
  profilesChanged = true;
  refresh(id);
}

void ProfilesDialog::renameProfile() {
  const QString id = selectedId();
  if (id.isEmpty()) return;
  const std::optional<QString> typed = promptText(this, tr("Rename profile"), tr("New name:"), profiles::byId(id).name);
  if (!typed) return;
  const QString name = *typed;
  QString error;
  if (!profiles::rename(id, name, &error)) {
    plainWarning(this, tr("Rename profile"), error, QMessageBox::Ok);
    return;
  }
  profilesChanged = true;
  // The same id finds the row again although its text has changed.
  refresh(id);
}

void ProfilesDialog::duplicateProfile() {
  const QString id = selectedId();
  if (id.isEmpty()) return;
  const std::optional<QString> typed = promptText(
      this, tr("Duplicate profile"),
      tr("The copy keeps this profile's radio setup and its traffic, and starts with its own empty files "
         "folder.\n\nName for the copy:"),
      tr("%1 copy").arg(profiles::byId(id).name));
  if (!typed) return;
  const QString name = *typed;
  QString error;
  // The new id, not the source's, is passed to refresh(), so the copy ends up selected and a
  // following Rename or Switch acts on it.
  const QString copy = profiles::duplicate(id, name, &error);
  if (copy.isEmpty()) {
    plainWarning(this, tr("Duplicate profile"), error, QMessageBox::Ok);
    return;
  }
  profilesChanged = true;
  refresh(copy);
}

void ProfilesDialog::deleteProfile() {
  const QString id = selectedId();
  if (id.isEmpty()) return;
  const QString text =
      tr("Delete \"%1\"?\n\nIts settings, conversations, mail and channel history are deleted with it, and this "
         "cannot be undone. Files it served over the air are left alone — they are in your documents, not in the "
         "profile. Its files folder is renamed, so a new profile with the same name starts with an empty "
         "mailbox.\n\nThe folder that goes is:\n%2")
          .arg(profiles::byId(id).name, QDir::toNativeSeparators(paths::profileDirFor(id)));
  // No is the default, so a stray Enter deletes nothing; any answer other than Yes returns here.
  if (plainWarning(this, tr("Delete profile"), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes) {
    return;
  }
  QString error;
  if (!profiles::remove(id, &error)) {
    plainWarning(this, tr("Delete profile"), error, QMessageBox::Ok);
    return;
  }
  profilesChanged = true;
  // The deleted id no longer has a row, so the selection moves to the profile in use.
  refresh(profiles::activeId());
}

}  // namespace tandrel::desktop
