/*
 * Draws the navigation rail's icons, changes pages and swaps the active profile. Page changes go
 * through setActiveNav, which may first ask about a pending radio restart or unsaved settings,
 * then moves the page stack and has the rail redrawn from the stack's current index. A button's
 * position in navButtons is taken as its page's index in the stack, so both must be filled in the
 * same order. A profile switch stops a running radio, settles unsaved settings, activates the
 * profile and then reloads the stores and pages from it.
 */
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolButton>

#include <cmath>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/app/profiles_dialog.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/pages/inbox/inbox_page.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

const QColor kNavIdle(0x8a, 0x97, 0xa5);
const QColor kNavActive(0x4d, 0xa3, 0xff);

// The rail's drawn icons: 22 x 22 logical units at device pixel ratio 2.
QPixmap navIconPixmap(int kind, const QColor& colour, bool windowed = false) {
  QPixmap pixmap(44, 44);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const auto poly = [&p](std::initializer_list<QPointF> points) { p.drawPolyline(points.begin(), int(points.size())); };
  switch (kind) {
    case 0:
      p.drawRoundedRect(QRectF(3, 3.5, 16, 12), 4, 4);
      poly({{7.5, 15.5}, {7.5, 19}, {11.5, 15.5}});
      break;
    case 2:
      p.drawLine(QPointF(7, 7), QPointF(15.5, 10.5));
      p.drawLine(QPointF(7, 7), QPointF(8.5, 16));
      p.drawLine(QPointF(15.5, 10.5), QPointF(8.5, 16));
      // The lines come first and the discs are filled, so the discs cover the line ends beneath
      // them.
      p.setBrush(QColor(0x17, 0x1d, 0x24));
      p.drawEllipse(QRectF(4, 3.5, 6, 6));
      p.drawEllipse(QRectF(13, 7.5, 6, 6));
      p.drawEllipse(QRectF(5.5, 13.5, 6, 6));
      break;
    case 3:
      p.drawLine(QPointF(4.5, 18), QPointF(4.5, 12));
      p.drawLine(QPointF(9, 18), QPointF(9, 5));
      p.drawLine(QPointF(13.5, 18), QPointF(13.5, 9));
      p.drawLine(QPointF(18, 18), QPointF(18, 13.5));
      break;
    case 4:
      p.drawRoundedRect(QRectF(3.5, 9.5, 15, 9), 2.5, 2.5);
      p.drawLine(QPointF(6.5, 9.5), QPointF(16, 3.5));
      p.drawEllipse(QRectF(5.5, 12, 4, 4));
      p.drawLine(QPointF(12, 12.5), QPointF(15.5, 12.5));
      p.drawLine(QPointF(12, 15.5), QPointF(15.5, 15.5));
      break;
    case 5:
      p.drawEllipse(QRectF(7.8, 7.8, 6.4, 6.4));
      for (int angle = 0; angle < 360; angle += 45) {
        // Eight spokes, 45 degrees apart, run from 5.4 to 7.6 units off the centre (11, 11). At
        // angle 0 the line goes from (16.4, 11) to (18.6, 11).
        const double r = angle * M_PI / 180.0;
        p.drawLine(QPointF(11 + 5.4 * std::cos(r), 11 + 5.4 * std::sin(r)),
                   QPointF(11 + 7.6 * std::cos(r), 11 + 7.6 * std::sin(r)));
      }
      break;
    case 6:
      p.drawRoundedRect(QRectF(3, 5.5, 16, 12), 2.5, 2.5);
      poly({{3.5, 6.5}, {11, 12.5}, {18.5, 6.5}});
      break;
    case 7:
      p.drawLine(QPointF(4, 6.5), QPointF(18, 6.5));
      poly({{8.5, 6.5}, {9.5, 4}, {12.5, 4}, {13.5, 6.5}});
      poly({{5.5, 6.5}, {6.8, 18.5}, {15.2, 18.5}, {16.5, 6.5}});
      p.drawLine(QPointF(9, 9.5), QPointF(9.4, 15.5));
      p.drawLine(QPointF(13, 9.5), QPointF(12.6, 15.5));
      break;
    case 8:
      p.drawRoundedRect(QRectF(4.5, 2.5, 13, 17), 1.5, 1.5);
      poly({{13, 2.5}, {17.5, 7}, {13, 7}, {13, 2.5}});
      p.drawLine(QPointF(7, 13), QPointF(14, 13));
      poly({{11.5, 10.5}, {14, 13}, {11.5, 15.5}});
      break;
    case 9:
      p.drawEllipse(QRectF(2.5, 2.5, 17, 17));
      // drawArc counts in sixteenths of a degree and a negative span runs clockwise, so this
      // starts at 200 degrees and sweeps 270 degrees clockwise to -70.
      p.drawArc(QRectF(7.5, 5.5, 7, 6.5), 200 * 16, -270 * 16);
      p.drawLine(QPointF(11, 12), QPointF(11, 13.8));
      p.setBrush(colour);
      p.drawEllipse(QRectF(9.9, 15.5, 2.2, 2.2));
      break;
    // A kind without a case, 1 among them, leaves the pixmap transparent, apart from the window
    // mark if that is asked for.
    default:
      break;
  }
  // Drawn last and filled, so the two squares cover the icon's top right corner and the second
  // square covers part of the first.
  if (windowed) {
    QPen mark(colour, 1.3, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    p.setPen(mark);
    p.setBrush(QColor(0x1a, 0x21, 0x2b));
    p.drawRect(QRectF(13, 0.9, 6, 6));
    p.drawRect(QRectF(15.8, 3.7, 5.2, 5.2));
  }
  return pixmap;
}

}  // namespace

// The click handler keeps the slot given here, while refreshNavIcons goes by the position in
// navButtons, so buttons have to be made in slot order. The iconKind property is what lets
// refreshNavIcons draw the icon again in another colour. The button is made without a parent, so
// the caller has to place it in something that takes ownership.
QToolButton* MainWindow::makeNavButton(const QString& label, int iconKind, int slot) {
  auto* button = new QToolButton;
  button->setCheckable(true);
  button->setText(label);
  button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  button->setIconSize(QSize(22, 22));
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  button->setIcon(navIconPixmap(iconKind, kNavIdle));
  button->setProperty("iconKind", iconKind);
  // Connected to clicked, which setChecked does not emit, so refreshNavIcons can set the checked
  // states without starting another page change.
  connect(button, &QToolButton::clicked, this, [this, slot] { setActiveNav(slot); });
  navButtons.push_back(button);
  return button;
}

// The stack decides which button is checked, not the click. A checkable button toggles itself when
// clicked, so a click on the active page's button would otherwise leave it unchecked. With no page
// stack yet, no button is checked.
void MainWindow::refreshNavIcons() {
  for (std::size_t i = 0; i < navButtons.size(); ++i) {
    QToolButton* button = navButtons[i];
    const bool checked = pageStack && int(i) == pageStack->currentIndex();
    button->setChecked(checked);
    button->setIcon(navIconPixmap(button->property("iconKind").toInt(), checked ? kNavActive : kNavIdle,
                                  button->property("windowed").toBool()));
  }
  if (helpButton) helpButton->setIcon(navIconPixmap(9, kNavIdle));
}

// A slot that raisePageWindowAtSlot deals with ends here, and the stack stays as it is. The
// restart question lets the page change go on whatever the answer, while the settings question can
// hold it back.
void MainWindow::setActiveNav(int slot) {
  if (raisePageWindowAtSlot(slot)) return;
  const int current = pageStack->currentIndex();
  const int radioSlot = pageStack->indexOf(radioPage);
  const int settingsSlot = pageStack->indexOf(settingsPage);
  // By now the click has toggled the target's button. When the user stays on the settings page the
  // stack does not move, so the checked states have to be put back by hand.
  const auto recheckSettings = [this, settingsSlot] {
    for (std::size_t i = 0; i < navButtons.size(); ++i) navButtons[i]->setChecked(int(i) == settingsSlot);
  };
  if (current == radioSlot && slot != radioSlot && radioPage->restartPending()) {
    const QVariantMap settings = radioPage->startTimeSettings();
    // The settings last asked about are remembered. After "Later", leaving the page again with the
    // same values asks nothing, while a further change brings the question back.
    if (settings != lastRestartPromptSettings) {
      lastRestartPromptSettings = settings;
      const bool running = engine->running();
      QMessageBox box(QMessageBox::Question, running ? tr("Restart the radio?") : tr("Start the radio?"),
                      running ? tr("Radio settings have changed since the radio started.")
                              : tr("The saved radio settings are not on the air yet."),
                      QMessageBox::NoButton, this);
      box.setTextFormat(Qt::PlainText);
      setPlainInformativeText(&box, withRestartCost(running ? tr("The running radio is still using the old "
                                                                 "settings. Restart it to apply them, or carry on "
                                                                 "and restart later.")
                                                            : tr("The last restart did not succeed. Start the radio "
                                                                 "to apply the saved settings, or carry on and "
                                                                 "start it later.")));
      QPushButton* go = box.addButton(running ? tr("Restart now") : tr("Start radio"), QMessageBox::AcceptRole);
      QPushButton* later = box.addButton(tr("Later"), QMessageBox::RejectRole);
      // The result is an index into the list passed, so the order of that list matters: 0 is the
      // restart.
      if (promptBuiltBox(box, {go, later}) == 0) showRestartRefusal(radioPage->applyPendingRestart());
    }
  }
  if (current == settingsSlot && slot != settingsSlot && settingsPage->hasUnsavedChanges) {
    QMessageBox box(QMessageBox::Question, tr("Unsaved settings"), tr("You have unsaved settings changes."),
                    QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    setPlainInformativeText(&box, withRestartCost(tr("Save them (the radio restarts to apply), or discard?")));
    QPushButton* save = box.addButton(tr("Save && restart"), QMessageBox::AcceptRole);
    QPushButton* discard = box.addButton(tr("Discard"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    const int chosen = promptBuiltBox(box, {save, discard, cancel});
    if (chosen == 0) {
      settingsPage->save();
      // A save that did not go through leaves the flag set. The page then stays, so the edits are
      // not lost by moving on.
      if (settingsPage->hasUnsavedChanges) {
        recheckSettings();
        return;
      }
    } else if (chosen == 1) {
      settingsPage->discard();
    } else {
      // Any result other than 0 or 1 counts as a cancel.
      recheckSettings();
      return;
    }
  }
  // The start-failure text is taken down when the page changes, provided it is still the one
  // shown. A newer message is left alone.
  if (slot != pageStack->currentIndex() && !startFailureStatus.isEmpty() &&
      statusBar()->currentMessage() == startFailureStatus) {
    statusBar()->clearMessage();
  }
  startFailureStatus.clear();
  pageStack->setCurrentIndex(slot);
  refreshNavIcons();
  if (slot >= 0 && slot < int(navButtons.size()) && navRailScroll) {
    navRailScroll->ensureWidgetVisible(navButtons[std::size_t(slot)], 0, 4);
  }
  if (pageStack->currentWidget() == chatsPage) chatsPage->refresh();
}

// Asks the engine for the count, unlike the Chats and Files badges, which are handed theirs. Three
// unread give "Inbox ●3" and none gives plain "Inbox". Without a button for the page nothing is
// done.
void MainWindow::updateInboxBadge() {
  QAbstractButton* button = navButtonFor(inboxPage);
  if (!button) return;
  const int count = engine->unreadInboxCount();
  button->setText(count > 0 ? tr("Inbox ●%1").arg(count) : tr("Inbox"));
}

void MainWindow::updateChatsBadge(int count) {
  if (QAbstractButton* button = navButtonFor(chatsPage)) {
    button->setText(count > 0 ? tr("Chats ●%1").arg(count) : tr("Chats"));
  }
}

void MainWindow::updateFilesBadge(int count) {
  if (QAbstractButton* button = navButtonFor(filesPage)) {
    button->setText(count > 0 ? tr("Files ●%1").arg(count) : tr("Files"));
  }
}

void MainWindow::rebuildProfileMenu() {
  // Clearing the menu deletes the actions it owns, and their connections with them, so a rebuild
  // does not leave a profile connected twice.
  profileMenu->clear();
  const QString activeId = profiles::activeId();
  for (const Profile& profile : profiles::all()) {
    const QString callsign = profiles::callsignOf(profile.id).toUpper();
    // Callsign "n0call" with the name "Home" reads "N0CALL  —  Home". Without a callsign the name
    // stands alone.
    QString text = callsign.isEmpty() ? profile.name : QStringLiteral("%1  —  %2").arg(callsign, profile.name);
    // A name such as "A&B" is a name, not a shortcut marker.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAction* action = profileMenu->addAction(text);
    action->setCheckable(true);
    action->setChecked(profile.id == activeId);
    // The lambda holds its own copy of the id, because the loop's profile reference is gone by the
    // time the action is triggered.
    const QString id = profile.id;
    connect(action, &QAction::triggered, this, [this, id] { switchProfile(id); });
  }
  profileMenu->addSeparator();
  connect(profileMenu->addAction(tr("Manage profiles…")), &QAction::triggered, this, &MainWindow::manageProfiles);
}

// An empty, already active or unknown id is ignored, which lets manageProfiles pass on the
// dialog's choice unchecked. Activation comes after the questions and the stop, and the reload
// after activation, since the reload reads whatever profile is active then.
void MainWindow::switchProfile(const QString& id) {
  if (id.isEmpty() || id == profiles::activeId() || !profiles::exists(id)) return;
  const QString name = profiles::byId(id).name;
  if (engine->running()) {
    if (plainQuestion(this, tr("Switch profile"),
                      tr("Switching to \"%1\" leaves this profile's radio setup, conversations and mail behind, and "
                         "the radio has to be stopped to do it.\n\nStop the radio and switch?")
                          .arg(name),
                      QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
      return;
    }
    engine->stop();
    // Whether the stop worked is learned by asking again. The profile must not change under a
    // radio that still runs on it.
    if (engine->running()) {
      plainWarning(this, tr("Switch profile"),
                   tr("The radio did not stop, so nothing has been changed. Stop it from the Radio page and try "
                      "again."));
      return;
    }
  }
  if (settingsPage->hasUnsavedChanges &&
      plainQuestion(this, tr("Switch profile"),
                    tr("There are unsaved changes on the Settings page. Switching to \"%1\" discards them.\n\nSwitch "
                       "anyway?")
                        .arg(name),
                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  QString error;
  if (!profiles::activate(id, &error)) {
    plainWarning(this, tr("Switch profile"), error);
    return;
  }
  reloadAfterProfileSwitch();
  statusBar()->showMessage(tr("Now on the %1 profile.").arg(name));
}

void MainWindow::manageProfiles() {
  ProfilesDialog dialog(this);
  dialog.exec();
  // The top bar is updated even when no switch follows, since the dialog may have changed profiles
  // without choosing one.
  if (dialog.profilesChanged) updateTopBar();
  switchProfile(dialog.chosenId);
}

void MainWindow::reloadAfterProfileSwitch() { reloadProfile(true); }

void MainWindow::reloadAfterSetUp() { reloadProfile(false); }

// Works from the bottom up: directories, stores, settings upgrade and engine policies come first
// and the pages after them, so no page is filled from the stores of the profile before. The flag
// affects nothing but how the map page is handled.
void MainWindow::reloadProfile(bool switched) {
  paths::ensureFilesDirs();
  engine->reopenStores();
  {
    AppSettings settings;
    upgradeProfileSettings(settings);
  }
  applyEnginePolicies();
  {
    // This object serves by its lifetime: it spans both page reloads and ends with the block.
    const AudioDeviceScanScope scan;
    radioPage->reloadForProfile();
    // This drops unsaved edits too. On a switch, the user has agreed to that in switchProfile.
    settingsPage->discard();
  }
  chatsPage->reloadForProfile();
  filesPage->reloadForProfile();
  inboxPage->refresh();
  deletedPage->refresh();
  // A switch leaves the map of the profile before, which the page clears
  // and says so; the wizard's own profile had none to clear.
  if (switched)
    mapPage->reloadForProfile();
  else
    mapPage->refresh();
  channelPage->rebuild();
  channelPage->refresh();
  updateInboxBadge();
  updateTopBar();
  // Run again here because some of its notices depend on the profile's own settings and history
  // directory.
  postStartNotices();
}

}  // namespace tandrel::desktop
