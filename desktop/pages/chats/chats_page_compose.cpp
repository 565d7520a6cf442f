// The route, local-only and slot choices of the open conversation: the route
// menu rebuilt from the heard list and the network map each time it opens,
// what a choice stores, and the FSQ slot menu.

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include <algorithm>
#include <chrono>

#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_relay.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/chats/route_store.h"
#include "desktop/pages/common/map_carriage.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// One hook serves the whole process, because the static lives in this function. While it is empty,
// menus open as ordinary popups.
ChatsPage::MenuHook& chatsMenuHook() {
  static ChatsPage::MenuHook hook;
  return hook;
}

// With no engine, FSQ stands in, so the route menu and the route key still have a waveform to work
// with.
RadioTechnology configuredWaveform(const ChatsView* engine) {
  return engine ? engine->runningConfig().technology : RadioTechnology::Fsq;
}

WallTime wallClockNow() { return WallTime{std::chrono::system_clock::now().time_since_epoch()}; }

}  // namespace

void ChatsPage::setMenuHookForTest(MenuHook hook) { chatsMenuHook() = std::move(hook); }

// The hook replaces exec, and the caller reads its result the same way: null means the menu was
// dismissed without a choice.
QAction* ChatsPage::runMenu(QMenu& menu, const QPoint& at) {
  if (chatsMenuHook()) return chatsMenuHook()(menu);
  return menu.exec(at);
}

// False means nothing was handled here, because there is no hook, no menu or the button is
// disabled. True means the hook had its turn, even if it chose nothing.
bool ChatsPage::popupMenuThroughHook(QToolButton* button) {
  QMenu* menu = button ? button->menu() : nullptr;
  if (!chatsMenuHook() || !menu || !button->isEnabled()) return false;
  // As the popup would: rows refreshed before it shows, and only an
  // enabled, visible row can be chosen.
  Q_EMIT menu->aboutToShow();
  QAction* chosen = chatsMenuHook()(*menu);
  if (chosen && chosen->isEnabled() && chosen->isVisible()) chosen->trigger();
  return true;
}

// Starts from an empty menu each time, so the check marks, hints and tool tips match the stored
// route and the present moment. Clearing also deletes the old rows the menu owned, and their
// connections go with them. A click only calls chooseRoute, which does the checking and storing.
void ChatsPage::rebuildRouteMenu() {
  if (!routeMenu || currentPeer.isEmpty()) return;
  routeMenu->clear();
  const QString standing = standingRoute(currentPeer);
  const RadioTechnology waveform = configuredWaveform(engine);
  // Held in lower case because heard calls are lowered before they are compared. currentPeer is
  // compared as it stands, so the filter below relies on it being lower case too.
  QStringList own;
  for (const QString& name : ownEndpoints()) own << name.toLower();
  const QString shown = callsign_display(currentPeer);

  QAction* direct = routeMenu->addAction(tr("Direct"));
  direct->setCheckable(true);
  direct->setChecked(standing.isEmpty());
  direct->setToolTip(plainToolTip(tr("Transmit straight to %1.").arg(shown)));
  connect(direct, &QAction::triggered, this, [this] { chooseRoute(QString()); });

  // Direct has already been added, so it stays available. The return leaves out all relay rows and
  // shows one disabled row that gives the reason.
  if (engine && engine->axRoutesNeedFullFormat()) {
    routeMenu->addSeparator();
    routeMenu->addAction(routesNeedFullFormatText())->setEnabled(false);
    return;
  }
  const std::vector<HeardStation> heard = engine ? engine->heardStations() : std::vector<HeardStation>();
  QStringList candidates;
  for (const HeardStation& station : heard) {
    const QString name = QString::fromStdString(station.call).toLower();
    if (name.isEmpty() || name == currentPeer || own.contains(name) || !route_hop_valid_on(name, waveform)) continue;
    // Two heard entries whose calls differ only in case end up as one row.
    if (!candidates.contains(name)) candidates << name;
  }
  // The chosen relay stays offered even when it was not heard this session.
  for (const QString& hop : standing.split(u';', Qt::SkipEmptyParts)) {
    if (!candidates.contains(hop)) candidates << hop;
  }
  // Sorted only after the standing hops have joined, so a relay kept from the stored route takes
  // its alphabetical place among the heard ones.
  std::sort(candidates.begin(), candidates.end());
  routeMenu->addSeparator();
  if (candidates.isEmpty()) {
    routeMenu->addAction(tr("No other stations heard yet"))->setEnabled(false);
    return;
  }
  const WallTime now = wallClockNow();
  // Stays false when the peer is not in the heard list at all.
  bool peerHeard = false;
  if (engine) {
    const std::string local = engine->localEndpoint().toStdString();
    // Both folds must come before route_heard_hints, which reads routeMap; run later, this opening
    // would miss the newest observations. The map is a page member, so it carries over from one
    // opening to the next.
    fold_own_observations(local, heard, routeMap);
    fold_traffic_into_map(engine->messages(), local, routeMap, routeMapFolded);
    for (const HeardStation& station : heard) {
      if (QString::fromStdString(station.call).toLower() == currentPeer) peerHeard = engine->heardRecently(station, now);
    }
  }
  // A negative setting counts as 0. The minutes are widened to 64 bits before the multiplication
  // by 60, so 30 becomes 1800 and a large setting cannot overflow an int.
  const int windowMinutes = engine ? std::max(0, storedSettings().activeMinutes) : 0;
  const std::vector<RelayHeardHint> hints =
      route_heard_hints(candidates, currentPeer, routeMap, peerHeard, now, static_cast<qint64>(windowMinutes) * 60);
  for (const RelayHeardHint& hint : hints) {
    // A copy of its own for the click handler to capture, since the hint is gone by the time the
    // row is clicked.
    const QString relay = hint.relay;
    const QString phrase = route_heard_phrase(hint, currentPeer, now);
    QAction* item = routeMenu->addAction(phrase.isEmpty() ? tr("via %1").arg(relay.toUpper())
                                                          : tr("via %1 (%2)").arg(relay.toUpper(), phrase));
    item->setCheckable(true);
    // Only a one-hop route can match. With "a;b" standing, both a and b are offered, yet neither
    // they nor Direct are checked.
    item->setChecked(relay == standing);
    QStringList tip{tr("%1 retransmits it to %2.").arg(relay.toUpper(), shown)};
    // The relay's live figure only: a stored one says how it was heard once.
    if (const auto link = liveLinkFigure(engine, relay.toStdString(), now, windowMinutes))
      tip << linkQualityToolTip(*link, now);
    if (hint.heard) {
      QString said = tr("Its heard list says it %1.").arg(phrase);
      if (hint.byTheirClock) said += u' ' + tr("By their clock.");
      tip << said;
    }
    item->setToolTip(plainToolTip(tip.join(u'\n')));
    connect(item, &QAction::triggered, this, [this, relay] { chooseRoute(relay); });
  }
  routeMenu->addSeparator();
  routeMenu->addAction(tr("Longer chains: type VIA1;VIA2;DEST text"))->setEnabled(false);
}

// Stores the route under peer and waveform together, so each waveform keeps its own choice for the
// same peer. An empty route removes the entry, which means direct. A refused route leaves the
// table as it was and puts the reason in composeNote.
void ChatsPage::chooseRoute(const QString& route) {
  if (currentPeer.isEmpty()) return;
  const RadioTechnology waveform = configuredWaveform(engine);
  const ChatRouteKey key{currentPeer, waveform};
  if (route.isEmpty()) {
    routeTable.remove(key);
  } else {
    const ComposeRelay relay{QStringList{route}, currentPeer, QString()};
    // The relay is checked against each own address, and the first problem refuses it. With
    // neither own endpoints nor an engine the loop does not run, and only the hop check below
    // remains.
    QStringList own = ownEndpoints();
    if (own.isEmpty() && engine) own << engine->localEndpoint();
    for (const QString& address : own) {
      const RelayProblem problem = relay_problem(relay, address, relay_limits_for(engine));
      if (problem != RelayProblem::None) {
        composeNote->setText(relay_problem_note(problem, policy_for(engine).name));
        return;
      }
    }
    if (!route_hop_valid_on(route, waveform)) {
      // The engine's own wording goes first; the general sentence is used when there is no engine
      // or it has nothing to say.
      const QString refusal = engine ? engine->transmitAddressWarning(route) : QString();
      composeNote->setText(refusal.isEmpty() ? tr("%1 cannot relay on %2.")
                                                   .arg(route.toUpper(), policy_for_technology(waveform).name)
                                             : refusal);
      return;
    }
    routeTable.insert(key, route);
  }
  // Reached after a removal or an accepted route. Both refusals returned earlier, so they write
  // nothing to storage.
  saveChatRoutes();
  updateRouteChip();
  updateComposeHint();
  updateWaveformMismatch();
}

// The mismatch note is refreshed here as well, because chooseRoute skips it when it refuses the
// relay and is not called at all when none was offered.
void ChatsPage::replyViaOfferedRelay() {
  if (warnedRelay && !warnedRelay->isEmpty()) chooseRoute(warnedRelay->toLower());
  updateWaveformMismatch();
}

// Any value other than Local or Relay removes the entry, so absence from the table is the default.
// The key is the canonical address alone, so unlike a route the choice is shared by all waveforms.
void ChatsPage::chooseLocalOnly(int choice) {
  const QString key = canonical_compose_address(currentPeer);
  if (key.isEmpty()) return;
  if (choice == static_cast<int>(LocalOnlyChoice::Local) || choice == static_cast<int>(LocalOnlyChoice::Relay)) {
    localOnlyTable.insert(key, static_cast<LocalOnlyChoice>(choice));
  } else {
    localOnlyTable.remove(key);
  }
  saveChatLocalOnly();
  updateLocalOnlyChip();
}

void ChatsPage::showSlotMenu() {
  if (!engine || engine->primaryKind() != 1 || currentPeer.isEmpty()) return;
  const bool broadcast = currentPeer == QLatin1String("allcall");
  // The menu lives until the function returns, so the action pointers kept below can still be
  // compared after it has closed.
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("slotMenu"));
  if (broadcast) {
    menu.addAction(tr("Slot for everything you send to the whole channel — allcall and your automatic soundings."))
        ->setEnabled(false);
    menu.addSeparator();
  }
  QAction* autoItem = menu.addAction(broadcast ? tr("Auto — the fldigi slot, heard by every client (recommended)")
                                               : tr("Auto — pick a clear slot (recommended)"));
  menu.addSeparator();
  const std::optional<std::size_t> pinned = engine->fsqSlotChoice(currentPeer).pinned;
  const std::vector<Slot> plan = engine->fsqSlots();
  std::vector<std::pair<QAction*, int>> slots;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Slot& slot = plan[i];
    // The number shown is one above the stored index, so index 0 reads as Slot 1. The check mark
    // and the pin use slot.index, not the position in the plan.
    QString text = tr("Pin Slot %1 (%2 Hz)").arg(slot.index + 1).arg(QString::number(slot.center_hz, 'f', 0));
    if (slot.anchor) {
      text += tr("  — fldigi · required for non-Keldrin stations");
    } else if (broadcast) {
      text += tr("  — only Keldrin stations will hear it");
    }
    QAction* item = menu.addAction(text);
    item->setCheckable(true);
    item->setChecked(pinned && static_cast<std::int64_t>(*pinned) == slot.index);
    slots.emplace_back(item, slot.index);
  }
  // Placed one menu height above the chip's top edge so that it opens upward: a chip at y 700 with
  // a menu 120 high gives 580.
  const QPoint at = slotChip->mapToGlobal(QPoint(0, 0) - QPoint(0, menu.sizeHint().height()));
  QAction* chosen = runMenu(menu, at);
  if (!chosen) return;
  if (chosen == autoItem) {
    // Minus one stands for no pin and hands the slot back to automatic choice.
    engine->pinSlot(currentPeer, -1);
  } else {
    const auto found = std::find_if(slots.cbegin(), slots.cend(), [chosen](const auto& s) { return s.first == chosen; });
    // An action that is neither Auto nor a slot row, such as the heading, leaves the pin
    // unchanged.
    if (found == slots.cend()) return;
    engine->pinSlot(currentPeer, found->second);
  }
  updateSlotChip();
}

}  // namespace tandrel::desktop
