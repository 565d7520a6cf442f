/*
 * Drives the profiles dialog through its own buttons and list, against profiles kept in a scratch
 * root. A click that opens an input or message box returns only once that box is closed, so each
 * test queues its answer before the click. A polling timer then fires inside the box's event loop,
 * fills in or reads the box and closes it. After the click the tests check the rows, the selected
 * id and the dialog's result fields.
 */
#include "desktop/app/profiles_dialog.h"

#include <QApplication>
#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

QPushButton* button(QDialog& d, const QString& text) {
  for (QPushButton* b : d.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

// Row texts from top to bottom, so comparing them checks the order of the profiles as well as
// their labels.
QStringList rows(QDialog& d) {
  QStringList out;
  auto* list = d.findChild<QListWidget*>();
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

void selectRow(QDialog& d, int row) { d.findChild<QListWidget*>()->setCurrentRow(row); }

// Answers the next modal dialog once it is up.
void answerNextDialog(std::function<void(QWidget*)> answer) {
  auto* poll = new QTimer;
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, answer] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || qobject_cast<ProfilesDialog*>(modal)) return;
    // Stopped before answering, so an event loop run by the answer cannot fire it again. The timer
    // is freed later because this lambda, with its captures, belongs to the timer's connection.
    poll->stop();
    poll->deleteLater();
    answer(modal);
  });
  poll->start();
}

void typeInto(const QString& text, QString* offered = nullptr) {
  answerNextDialog([text, offered](QWidget* w) {
    auto* input = qobject_cast<QInputDialog*>(w);
    ASSERT_NE(input, nullptr);
    // Read before the text is replaced, so it holds what the dialog itself proposed.
    if (offered) *offered = input->textValue();
    input->setTextValue(text);
    input->accept();
  });
}

// What a message box said, copied while it is up so a test can check it after the click has
// returned.
struct Box {
  QString title;
  QString text;
};

void answerBox(Box* seen, QMessageBox::StandardButton press) {
  answerNextDialog([seen, press](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    seen->title = box->windowTitle();
    seen->text = box->text();
    box->button(press)->click();
  });
}

// Starts each test with one profile, Home, in use. The callsign is stored in lower case while the
// rows show N0CALL.
class ProfilesDialogTest : public ::testing::Test {
 protected:
  ScratchRoot s;
  void SetUp() override {
    ASSERT_TRUE(profiles::initialize({}));
    AppSettings settings;
    settings.setValue("station/mycall", "n0call");
  }
};

TEST_F(ProfilesDialogTest, RowsAndButtons) {
  {
    ProfilesDialog single;
    EXPECT_EQ(rows(single), QStringList{"Home  —  N0CALL     ● in use"});
    EXPECT_FALSE(button(single, "Delete")->isEnabled());
    EXPECT_FALSE(button(single, "Switch to")->isEnabled());
    EXPECT_TRUE(button(single, "Rename…")->isEnabled());
  }
  // Profiles created here take over the callsign, which is why their rows show N0CALL too.
  profiles::create("Field Day");
  profiles::create("Truck");
  ProfilesDialog d;
  EXPECT_EQ(d.windowTitle(), "Listening profiles");
  EXPECT_EQ(rows(d), (QStringList{"Home  —  N0CALL     ● in use", "Field Day  —  N0CALL", "Truck  —  N0CALL"}));
  EXPECT_EQ(d.selectedId(), "home");
  // Home stays undeletable with other profiles present, because it is the one in use.
  EXPECT_FALSE(button(d, "Delete")->isEnabled());
  selectRow(d, 1);
  EXPECT_TRUE(button(d, "Delete")->isEnabled());
  EXPECT_TRUE(button(d, "Switch to")->isEnabled());
  // A profile without a callsign shows its name alone.
  QSettings(s.root() + "/profiles/truck/tandrel.ini", QSettings::IniFormat).remove("station");
  // The temporary QSettings has written its change on destruction, so this refresh finds no
  // callsign.
  d.refresh("truck");
  EXPECT_EQ(rows(d).last(), "Truck");
  EXPECT_EQ(d.selectedId(), "truck");
}

TEST_F(ProfilesDialogTest, CreatingATakenNameShowsTheRefusal) {
  ProfilesDialog d;
  Box box;
  // Queued ahead of the box answer: both timers poll at once, and each takes whatever modal dialog
  // it finds first.
  typeInto("HOME");
  answerBox(&box, QMessageBox::Ok);
  button(d, "New…")->click();
  EXPECT_EQ(box.title, "New profile");
  EXPECT_EQ(box.text, "There is already a profile called \"HOME\".");
  EXPECT_EQ(rows(d).size(), 1);
  EXPECT_FALSE(d.profilesChanged);
}

TEST_F(ProfilesDialogTest, CreateThenCloseAndSwitch) {
  {
    ProfilesDialog d;
    typeInto("Portable");
    button(d, "New…")->click();
    EXPECT_EQ(d.selectedId(), "portable");  // selected, not opened
    EXPECT_EQ(profiles::activeId(), "home");
    button(d, "Close")->click();
    EXPECT_TRUE(d.chosenId.isEmpty());
    EXPECT_TRUE(d.profilesChanged);
    EXPECT_EQ(d.result(), QDialog::Accepted);
  }
  ProfilesDialog d;
  selectRow(d, 1);
  button(d, "Switch to")->click();
  EXPECT_EQ(d.chosenId, "portable");
  // A new dialog starts with the flag clear; choosing a profile does not set it.
  EXPECT_FALSE(d.profilesChanged);
  EXPECT_EQ(profiles::activeId(), "home");  // the opener switches
}

TEST_F(ProfilesDialogTest, DuplicateOffersACopyName) {
  ProfilesDialog d;
  QString offered;
  typeInto("Home copy", &offered);
  button(d, "Duplicate…")->click();
  EXPECT_EQ(offered, "Home copy");
  EXPECT_EQ(d.selectedId(), "home-copy");
  EXPECT_TRUE(d.profilesChanged);
  EXPECT_EQ(rows(d).size(), 2);
}

TEST_F(ProfilesDialogTest, RenameKeepsTheSelection) {
  profiles::create("Field");
  ProfilesDialog d;
  selectRow(d, 1);
  QString offered;
  typeInto("Field Day", &offered);
  button(d, "Rename…")->click();
  EXPECT_EQ(offered, "Field");
  // The id stays "field" under the new name, so the profile is still found by it.
  EXPECT_EQ(d.selectedId(), "field");
  EXPECT_EQ(rows(d).at(1), "Field Day  —  N0CALL");
}

TEST_F(ProfilesDialogTest, DeletingTheLastButOneLeavesOneRow) {
  profiles::create("Field");
  ProfilesDialog d;
  selectRow(d, 1);
  Box confirm;
  answerBox(&confirm, QMessageBox::No);
  button(d, "Delete")->click();
  EXPECT_EQ(rows(d).size(), 2);  // No keeps it
  EXPECT_EQ(confirm.title, "Delete profile");
  EXPECT_TRUE(confirm.text.startsWith("Delete \"Field\"?\n\n"));
  EXPECT_TRUE(confirm.text.endsWith("The folder that goes is:\n" + s.root() + "/profiles/field"));
  // Each queued answer serves one dialog, so the second confirmation needs its own.
  answerBox(&confirm, QMessageBox::Yes);
  button(d, "Delete")->click();
  EXPECT_EQ(rows(d), QStringList{"Home  —  N0CALL     ● in use"});
  EXPECT_FALSE(button(d, "Delete")->isEnabled());
  EXPECT_TRUE(d.profilesChanged);
}

}  // namespace
