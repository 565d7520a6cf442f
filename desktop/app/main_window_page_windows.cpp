/*
 * Moves pages between the main window's stack and windows of their own, and remembers where those
 * windows stood. pageInfos is the shared state: a row whose window is set has its page outside and
 * a placeholder in the stack at the page's old index. openInOwnWindow and dockPageWindow are the
 * two ends of that move, and the rail menu, shortcuts, placeholder buttons and restore code go
 * through them. At exit the layout must be saved before the windows are docked, or they would be
 * recorded as closed.
 */
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/app/page_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/station_panel.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Where a page window last stood. The rect is the normal geometry even if the window was
// maximized, so un-maximizing after a restore has a size to go back to.
struct SavedPlacement {
  QRect rect;
  bool maximized = false;
  QString screen;
};

QString windowKey(const QString& key, const char* name) {
  return QStringLiteral("ui/windows/%1/%2").arg(key, QLatin1String(name));
}

std::optional<SavedPlacement> loadPlacement(const AppSettings& settings, const QString& key) {
  const QVariant rect = settings.value(windowKey(key, "rect"));
  if (!rect.isValid()) return std::nullopt;
  SavedPlacement placement;
  placement.rect = rect.toRect();
  placement.maximized = settings.value(windowKey(key, "maximized"), false).toBool();
  placement.screen = settings.value(windowKey(key, "screen")).toString();
  return placement;
}

QScreen* screenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name() == name) return screen;
  }
  return nullptr;
}

// Tells whether the window could still be grabbed by its top edge on the screen it was saved for.
// Of the top 32 pixels, at least 120 by 20 must lie in that screen's available area. On an area
// from x 0 to 1919, a window 800 wide at left 1800 shows 120 columns and passes; at 1801 it shows
// 119 and is refused.
bool placementReachable(const SavedPlacement& p) {
  const QRect& r = p.rect;
  if (r.right() < r.left() || r.bottom() < r.top() || r.width() < 200 || r.height() < 120) return false;
  const QScreen* screen = screenNamed(p.screen);
  if (!screen) return false;
  const QRect band(r.left(), r.top(), r.width(), 32);
  const QRect overlap = band.intersected(screen->availableGeometry());
  return overlap.width() >= 120 && overlap.height() >= 20;
}

// The placeholder is made without a parent and gets one when it is inserted into the stack. Its
// buttons look the page up again on each click.
QWidget* makePlaceholder(const QString& title, MainWindow* window, QWidget* page) {
  auto* placeholder = new QWidget;
  placeholder->setObjectName(QStringLiteral("pagePlaceholder"));
  placeholder->setAccessibleName(MainWindow::tr("%1 is in its own window").arg(title));
  auto* layout = new QVBoxLayout(placeholder);
  layout->addStretch(1);
  auto* text = new QLabel(MainWindow::tr("%1 is open in its own window.").arg(title), placeholder);
  text->setObjectName(QStringLiteral("placeholderText"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* show = new QPushButton(MainWindow::tr("Show the window"), placeholder);
  show->setObjectName(QStringLiteral("placeholderShowWindow"));
  show->setAccessibleName(MainWindow::tr("Show the %1 window").arg(title));
  auto* back = new QPushButton(MainWindow::tr("Bring it back"), placeholder);
  back->setObjectName(QStringLiteral("placeholderBringBack"));
  back->setAccessibleName(MainWindow::tr("Bring %1 back to the main window").arg(title));
  row->addWidget(show);
  row->addWidget(back);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addStretch(1);
  QObject::connect(show, &QPushButton::clicked, window, [window, page] { window->showPage(page, true); });
  QObject::connect(back, &QPushButton::clicked, window, [window, page] { window->bringPageBack(page); });
  return placeholder;
}

}  // namespace

void MainWindow::initPageWindows() {
  for (PageInfo& info : pageInfos) {
    auto* button = qobject_cast<QToolButton*>(info.navButton);
    if (!button) continue;
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QToolButton::customContextMenuRequested, this,
            [this, button](const QPoint& pos) { showRailMenu(button, button->mapToGlobal(pos)); });
  }
  installPageShortcuts(this);
  stopTxFilter = new StopTxKeyFilter(engine, this);
  qApp->installEventFilter(stopTxFilter);
  // Each geometryChanged restarts this single-shot timer, so dragging a window leads to one save
  // 600 ms after the last move instead of a write per step.
  pageLayoutSaveTimer = new QTimer(this);
  pageLayoutSaveTimer->setSingleShot(true);
  pageLayoutSaveTimer->setInterval(600);
  connect(pageLayoutSaveTimer, &QTimer::timeout, this, &MainWindow::savePageWindowLayout);
  refreshPageWindowMarks();
}

// Runs for the main window and again for each page window, because a WindowShortcut fires only
// while its own window is active. The shortcuts are children of the window and go away with it.
void MainWindow::installPageShortcuts(QWidget* window) {
  for (std::size_t i = 0; i < pageInfos.size(); ++i) {
    const int digit = pageInfos[i].shortcutDigit;
    auto* go = new QShortcut(QKeySequence(QStringLiteral("Ctrl+%1").arg(digit)), window);
    go->setContext(Qt::WindowShortcut);
    QAbstractButton* button = pageInfos[i].navButton;
    connect(go, &QShortcut::activated, button, &QAbstractButton::click);
    auto* toggle = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+%1").arg(digit)), window);
    toggle->setContext(Qt::WindowShortcut);
    // Captures the index, so the row is read when the key is pressed. This relies on pageInfos
    // keeping its order and size.
    connect(toggle, &QShortcut::activated, this, [this, i] { togglePageWindow(pageInfos[i]); });
  }
  if (window != this) {
    auto* help = new QShortcut(QKeySequence::HelpContents, window);
    help->setContext(Qt::WindowShortcut);
    connect(help, &QShortcut::activated, this, &MainWindow::openHelp);
  }
}

void MainWindow::refreshPageWindowMarks() {
  for (PageInfo& info : pageInfos) {
    if (!info.ownWindowAllowed || !info.navButton) continue;
    const QString a = QKeySequence(QStringLiteral("Ctrl+%1").arg(info.shortcutDigit)).toString(QKeySequence::NativeText);
    const QString b =
        QKeySequence(QStringLiteral("Ctrl+Shift+%1").arg(info.shortcutDigit)).toString(QKeySequence::NativeText);
    if (info.window) {
      info.navButton->setToolTip(tr("%1 is in its own window. Click (%2) to bring that window forward; %3 or a "
                                    "right-click brings it back here.")
                                     .arg(info.title, a, b));
      info.navButton->setAccessibleDescription(
          tr("%1 is open in its own window. Activating this raises that window.").arg(info.title));
    } else {
      info.navButton->setToolTip(
          tr("%1 (%2)\nRight-click, or press %3, to open it in its own window.").arg(info.title, a, b));
      info.navButton->setAccessibleDescription(QString());
    }
  }
}

void MainWindow::showRailMenu(QToolButton* button, const QPoint& globalPos) {
  PageInfo* row = nullptr;
  for (PageInfo& info : pageInfos) {
    if (info.navButton == button) row = &info;
  }
  if (!row) return;
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("railMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (row->ownWindowAllowed) {
    QAction* toggle = menu->addAction(row->window ? tr("Bring %1 back").arg(row->title)
                                                  : tr("Open %1 in its own window").arg(row->title));
    toggle->setObjectName(QStringLiteral("railMenuToggle"));
    // The row is looked up again on trigger, since a shortcut may have opened or docked the page
    // while the menu stood open.
    QWidget* page = row->page;
    connect(toggle, &QAction::triggered, this, [this, page] {
      if (PageInfo* info = infoForPage(page)) togglePageWindow(*info);
    });
  } else {
    QAction* stays = menu->addAction(tr("%1 always stays in the main window").arg(row->title));
    stays->setObjectName(QStringLiteral("railMenuStays"));
    stays->setEnabled(false);
  }
  QAction* all = menu->addAction(tr("Bring all windows back"));
  all->setObjectName(QStringLiteral("railMenuBringAll"));
  all->setEnabled(!pageWindows().empty());
  connect(all, &QAction::triggered, this, &MainWindow::bringAllPagesBack);
  menu->popup(globalPos);
}

void MainWindow::togglePageWindow(PageInfo& info) {
  if (!info.ownWindowAllowed) {
    statusBar()->showMessage(tr("%1 always stays in the main window.").arg(info.title), 6000);
    return;
  }
  if (info.window) {
    dockPageWindow(info, true);
  } else {
    openInOwnWindow(info.page);
  }
}

// Takes the page out of the stack into a new PageWindow. A page already outside gives back its
// existing window; an unknown page, or one that must stay, gives null.
PageWindow* MainWindow::openInOwnWindow(QWidget* page) {
  PageInfo* info = infoForPage(page);
  if (!info || !info->ownWindowAllowed) return nullptr;
  if (info->window) return info->window;
  auto* window = new PageWindow(engine, info->key, info->title, [this] { return waveformSpeedText(); });
  QWidget* placeholder = makePlaceholder(info->title, this, page);
  // The placeholder goes in just behind the page and slides into its index when the page is
  // removed. With the page at 2 it enters at 3 and ends at 2, so other pages keep their indexes.
  const int index = pageStack->indexOf(page);
  pageStack->insertWidget(index + 1, placeholder);
  pageStack->removeWidget(page);
  info->placeholder = placeholder;
  info->window = window;
  info->navButton->setProperty("windowed", true);
  window->adoptPage(page);
  installPageShortcuts(window);
  connect(window, &PageWindow::dockRequested, this, [this, page] {
    if (PageInfo* row = infoForPage(page)) dockPageWindow(*row, true);
  });
  connect(window, &PageWindow::geometryChanged, pageLayoutSaveTimer, qOverload<>(&QTimer::start));

  const std::optional<SavedPlacement> placement = loadPlacement(AppSettings(), info->key);
  const bool placed = placement && placementReachable(*placement);
  if (placed) {
    if (QScreen* screen = screenNamed(placement->screen)) window->setScreen(screen);
    window->setGeometry(placement->rect);
  } else {
    // Without a usable saved placement, the first screen other than the main window's is taken.
    // With a single screen the window is centred there and then shifted by 48 pixels.
    QScreen* own = this->screen();
    QScreen* target = nullptr;
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen != own) {
        target = screen;
        break;
      }
    }
    if (!target) target = QGuiApplication::screens().isEmpty() ? own : QGuiApplication::screens().first();
    if (!target) target = own ? own : QGuiApplication::primaryScreen();
    const QRect area = target ? target->availableGeometry() : QRect(0, 0, 1280, 800);
    const QSize least = window->minimumSizeHint();
    // The size is 85 percent of the area, capped at 1100 by 760, but not under the minimum hint,
    // itself cut to the area. With a small hint, an area of 1920 by 1040 gives 1632 and 884, so
    // 1100 by 760 is used and the centred left edge is 410.
    const int w = std::max(std::min(least.width(), area.width()), std::min(1100, area.width() * 85 / 100));
    const int h = std::max(std::min(least.height(), area.height()), std::min(760, area.height() * 85 / 100));
    int left = area.left() + (area.width() - w) / 2;
    int top = area.top() + (area.height() - h) / 2;
    if (target == own) {
      left += 48;
      top += 48;
    }
    if (target) window->setScreen(target);
    window->setGeometry(left, top, w, h);
  }
  window->refresh();
  // The normal geometry is set before this, so a maximized window still has a size to return to.
  if (placed && placement->maximized) {
    window->showMaximized();
  } else {
    window->show();
  }
  window->raiseAndActivate();
  refreshNavIcons();
  refreshPageWindowMarks();
  if (page == chatsPage) chatsPage->refresh();
  // A save during restore would record the pages still waiting for their turn as closed;
  // restorePageWindows saves once at its end.
  if (!restoringWindows) savePageWindowLayout();
  return window;
}

// Puts the page back in its place in the stack and discards its window. The exit path passes
// persist as false, because the layout saved just before must keep its open flags.
void MainWindow::dockPageWindow(PageInfo& info, bool persist) {
  PageWindow* window = info.window;
  if (!window) return;
  if (persist) {
    AppSettings settings;
    // Stored here because savePageWindowLayout skips the placement of a page without a window, and
    // info.window is cleared below.
    settings.setValue(windowKey(info.key, "rect"), window->normalGeometry());
    settings.setValue(windowKey(info.key, "maximized"), window->isMaximized());
    settings.setValue(windowKey(info.key, "screen"), window->screen() ? window->screen()->name() : QString());
  }
  // Cut before the window is hidden, so that it can neither ask for another dock nor start the
  // save timer while it goes.
  disconnect(window, nullptr, this, nullptr);
  disconnect(window, nullptr, pageLayoutSaveTimer, nullptr);
  info.window = nullptr;
  QWidget* placeholder = info.placeholder;
  info.placeholder = nullptr;
  QWidget* page = window->releasePage();
  if (placeholder && page) {
    pageStack->insertWidget(pageStack->indexOf(placeholder) + 1, page);
    pageStack->removeWidget(placeholder);
    // Deletion is deferred here and for the window below, since this call may come from a signal
    // of the placeholder's own button or of the window itself.
    placeholder->deleteLater();
  } else if (placeholder) {
    placeholder->deleteLater();
  }
  // A child is deleted with its parent, so the panel moves to the main window first. Passing its
  // flags again keeps it the same kind of window.
  if (stationPanel && stationPanel->parentWidget() == window) stationPanel->setParent(this, stationPanel->windowFlags());
  window->hide();
  window->deleteLater();
  info.navButton->setProperty("windowed", false);
  refreshNavIcons();
  refreshPageWindowMarks();
  if (info.page == chatsPage && chatsPage->isVisible()) chatsPage->refresh();
  if (persist) savePageWindowLayout();
}

void MainWindow::bringPageBack(QWidget* page) {
  if (PageInfo* info = infoForPage(page)) dockPageWindow(*info, true);
}

void MainWindow::bringAllPagesBack() {
  for (PageInfo& info : pageInfos) dockPageWindow(info, true);
}

// Writes an open flag for each page that may leave the main window, but a placement only for those
// outside, so a docked page keeps its last position. Once closedForExit is set it writes nothing.
void MainWindow::savePageWindowLayout() {
  if (closedForExit) return;
  AppSettings settings;
  for (const PageInfo& info : pageInfos) {
    if (!info.ownWindowAllowed) continue;
    const PageWindow* window = info.window;
    settings.setValue(windowKey(info.key, "open"), window != nullptr);
    if (!window) continue;
    settings.setValue(windowKey(info.key, "rect"), window->normalGeometry());
    settings.setValue(windowKey(info.key, "maximized"), window->isMaximized());
    settings.setValue(windowKey(info.key, "screen"), window->screen() ? window->screen()->name() : QString());
  }
}

// Reopens the windows that were open at the last save. The list is gathered first, before any save
// can change the flags.
void MainWindow::restorePageWindows() {
  std::vector<std::pair<QWidget*, std::optional<SavedPlacement>>> reopen;
  {
    const AppSettings settings;
    for (const PageInfo& info : pageInfos) {
      if (!info.ownWindowAllowed || info.window) continue;
      if (settings.value(windowKey(info.key, "open"), false).toBool()) {
        reopen.emplace_back(info.page, loadPlacement(settings, info.key));
      }
    }
  }
  if (reopen.empty()) {
    restoringWindows = false;
    return;
  }
  restoringWindows = true;
  for (const auto& [page, placement] : reopen) {
    // openInOwnWindow would pick another spot for an unreachable placement. Here such a page, or
    // one without a stored rect, stays docked and a message says so.
    if (placement && placementReachable(*placement)) {
      openInOwnWindow(page);
    } else if (const PageInfo* info = infoForPage(page)) {
      statusBar()->showMessage(
          tr("%1 was in a window on a screen that is not connected, so it is back in the main window.")
              .arg(info->title),
          15000);
    }
  }
  restoringWindows = false;
  // Pages left docked are now stored as not open, so the message does not return at the next
  // start, while their old rect is kept.
  savePageWindowLayout();
}

// The order is save, set closedForExit, then dock. A second call returns at once.
void MainWindow::closePageWindowsForExit() {
  if (closedForExit) return;
  savePageWindowLayout();
  closedForExit = true;
  if (pageLayoutSaveTimer) pageLayoutSaveTimer->stop();
  for (PageInfo& info : pageInfos) dockPageWindow(info, false);
}

// Brings a page to the user wherever it is. With activate false, a page in its own window only
// asks for attention; an alert of 0 ms lasts until that window becomes active.
void MainWindow::showPage(QWidget* page, bool activate) {
  PageInfo* info = infoForPage(page);
  if (!info) return;
  if (info->window) {
    if (activate) {
      info->window->raiseAndActivate();
    } else {
      QApplication::alert(info->window, 0);
    }
    return;
  }
  if (activate) {
    // A docked page appears in the main window, so that one has to come forward if a page window
    // is the active one.
    const QWidget* active = QApplication::activeWindow();
    for (const PageWindow* window : pageWindows()) {
      if (window == active) {
        bringMainForward();
        break;
      }
    }
  }
  setActiveNav(info->slot);
}

bool MainWindow::raisePageWindowAtSlot(int slot) {
  PageInfo* info = infoForSlot(slot);
  if (!info || !info->window) return false;
  info->window->raiseAndActivate();
  refreshNavIcons();
  if (info->page == chatsPage) chatsPage->refresh();
  return true;
}

void MainWindow::bringMainForward() {
  // Only the minimized bit is cleared, so a maximized window comes back maximized.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void MainWindow::refreshPageWindows() {
  for (PageWindow* window : pageWindows()) window->refresh();
}

std::vector<PageWindow*> MainWindow::pageWindows() const {
  std::vector<PageWindow*> windows;
  for (const PageInfo& info : pageInfos) {
    if (info.window) windows.push_back(info.window);
  }
  return windows;
}

// PageWindow gets this as a callback rather than as a fixed text. A running engine's configuration
// wins over the saved selection, and the policy name stands in where a combo is missing.
QString MainWindow::waveformSpeedText() const {
  const RadioTechnology technology =
      engine && engine->running() ? engine->runningConfig().technology : savedSelectionTechnology(AppSettings());
  if (technology == RadioTechnology::Fsq) {
    return modeTop ? modeTop->currentText() : policy_for_technology(technology).name;
  }
  if (technology == RadioTechnology::Hx48) {
    if (hx48SpeedTop && hx48FecTop) {
      return QStringLiteral("HX48 %1/%2").arg(hx48SpeedTop->currentText(), hx48FecTop->currentText());
    }
    return policy_for_technology(technology).name;
  }
  return policy_for_technology(technology).name;
}

const MainWindow::PageInfo* MainWindow::infoForPage(const QWidget* page) const {
  for (const PageInfo& info : pageInfos) {
    // A null page matches nothing, even a row whose own page is null.
    if (page && info.page == page) return &info;
  }
  return nullptr;
}

MainWindow::PageInfo* MainWindow::infoForPage(const QWidget* page) {
  for (PageInfo& info : pageInfos) {
    if (page && info.page == page) return &info;
  }
  return nullptr;
}

MainWindow::PageInfo* MainWindow::infoForSlot(int slot) {
  for (PageInfo& info : pageInfos) {
    if (info.slot == slot) return &info;
  }
  return nullptr;
}

bool MainWindow::canOpenInOwnWindow(const QWidget* page) const {
  const PageInfo* info = infoForPage(page);
  return info && info->ownWindowAllowed;
}

PageWindow* MainWindow::pageWindowOf(const QWidget* page) const {
  const PageInfo* info = infoForPage(page);
  return info ? info->window.data() : nullptr;
}

QAbstractButton* MainWindow::navButtonFor(const QWidget* page) const {
  const PageInfo* info = infoForPage(page);
  return info ? info->navButton : nullptr;
}

}  // namespace tandrel::desktop
