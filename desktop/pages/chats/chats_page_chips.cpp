// The compose chips: how the next message to the open conversation goes out
// (route, local-only, delivery, slot), and the tables behind them.

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QToolButton>

#include "core/ax25/tdn2_packet.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// The test is on the form of the name alone, lowercased first, so it needs no engine and says
// nothing about whether this station belongs to the group.
bool isGroupConversation(const QString& key) {
  return transport::ax25::valid_tdn2_group_name(key.toLower().toStdString());
}

// Broadcast here means there is no single station at the other end. The chips use this to rule out
// routes and verified delivery, both of which need one addressee.
bool isBroadcastConversation(const QString& key) {
  return key.toLower() == QLatin1String("allcall") || isGroupConversation(key);
}

}  // namespace

// Replaces the whole in-memory table, so a change to routeTable that has not gone through
// saveChatRoutes() is lost when this runs.
void ChatsPage::loadChatRoutes() {
  const AppSettings settings;
  routeTable = decode_chat_routes(settings.value(QStringLiteral("chats/routes")).toStringList(), ownEndpoints());
}

void ChatsPage::saveChatRoutes() {
  AppSettings settings;
  settings.setValue(QStringLiteral("chats/routes"), encode_chat_routes(routeTable));
}

// Loading also hands the result to the engine, because the engine works from its own per-peer copy
// and not from localOnlyTable. With no engine yet, only the table is filled.
void ChatsPage::loadChatLocalOnly() {
  const AppSettings settings;
  localOnlyTable = decode_chat_local_only(settings.value(QStringLiteral("chats/local_only")).toStringList());
  if (engine) engine->setLocalOnlyByPeer(local_only_by_peer(localOnlyTable));
}

// Call this after each change to localOnlyTable: it both stores the table and refreshes the
// engine's copy. The inner scope ends the settings object's life before the engine is told.
void ChatsPage::saveChatLocalOnly() {
  {
    AppSettings settings;
    settings.setValue(QStringLiteral("chats/local_only"), encode_chat_local_only(localOnlyTable));
  }
  if (engine) engine->setLocalOnlyByPeer(local_only_by_peer(localOnlyTable));
}

// Routes are keyed by address and waveform together, so a relay path set while one technology is
// configured does not show up under another. Without an engine the lookup falls back to Fsq. An
// empty result means no route is stored, which callers treat as direct.
QString ChatsPage::standingRoute(const QString& address) const {
  const RadioTechnology waveform = engine ? engine->runningConfig().technology : RadioTechnology::Fsq;
  return routeTable.value({address, waveform});
}

// The address is put in canonical form before the lookup, the same form updateLocalOnlyChip()
// uses, so the chip and the send read the same entry. A destination with no entry counts as
// Default.
std::optional<bool> ChatsPage::localOnlyForSend(const QString& destination) const {
  return local_only_for_send(localOnlyTable.value(canonical_compose_address(destination), LocalOnlyChoice::Default));
}

// The first source with an answer wins: broadcast is false outright, then this conversation's own
// choice, then the running engine's mode, then the stored defaults.
bool ChatsPage::verifiedDeliverySelected() const {
  if (currentPeer.isEmpty() || isBroadcastConversation(currentPeer)) return false;
  const auto chosen = deliveryByPeer.constFind(currentPeer);
  if (chosen != deliveryByPeer.cend()) return *chosen;
  if (engine && engine->running()) return engine->runningConfig().axDeliveryMode == transport::Ax25DeliveryMode::verified;
  const StoredChatSettings& stored = storedSettings();
  // This tests whether a value is present, not whether it is true. A stored defaultVerified of
  // false therefore returns false here, and defaultDelivery is not consulted.
  if (stored.defaultVerified) return *stored.defaultVerified;
  return stored.defaultDelivery == 2;
}

QString ChatsPage::routesNeedFullFormatText() {
  return tr("Relay routes need the full chat format. On the Radio page, set AX1200 Chat format to Automatic or "
            "Full-featured.");
}

bool ChatsPage::isRoutedSharedFolderRequest(DirectedCommand command, const QString& text, const QStringList& hops) {
  return command == DirectedCommand::MailboxRead && !hops.isEmpty() && isReservedLibraryName(text.toStdString());
}

// Besides the returned waveform, this sets peerWaveformFromCapability. The flag is cleared first
// and set only on the success path, so after an empty result it is false and never left over from
// the previous conversation.
std::optional<RadioTechnology> ChatsPage::peerWaveform() {
  peerWaveformFromCapability = false;
  if (currentPeer.isEmpty() || !engine) return std::nullopt;
  const std::optional<StationWaveform> found = engine->stationWaveform(currentPeer, nullptr);
  if (!found || static_cast<int>(found->basis) > 1) return std::nullopt;
  std::optional<RadioTechnology> waveform;
  switch (found->bearer) {
    case transport::LinkTransportKind::fsq: waveform = RadioTechnology::Fsq; break;
    case transport::LinkTransportKind::ax25: waveform = RadioTechnology::Ax1200; break;
    case transport::LinkTransportKind::hx48: waveform = RadioTechnology::Hx48; break;
    default: return std::nullopt;
  }
  peerWaveformFromCapability = found->basis == WaveformBasis::FromCapabilityRecord;
  return waveform;
}

void ChatsPage::updateRouteChip() {
  if (!routeChip) return;
  if (currentPeer.isEmpty() || isBroadcastConversation(currentPeer)) {
    // The texts are reset as well as hidden, so the last station's relay path does not linger on
    // the chip while a broadcast or no conversation is open.
    routeChip->hide();
    routeChip->setEnabled(true);
    CompactTextButton::setCompactText(routeChip, tr("Direct ▾"));
    routeChip->setText(tr("Route: Direct ▾"));
    setPlainToolTip(routeChip, QString());
    return;
  }
  routeChip->show();
  const QString route = standingRoute(currentPeer);
  QString tip;
  if (engine && engine->axRoutesNeedFullFormat()) {
    // With the full format missing, the chip stays usable only if a route is already stored. The
    // explanation goes into tip here, and the later isEmpty() checks keep it from being replaced
    // by the ordinary route text.
    routeChip->setEnabled(!route.isEmpty());
    tip = routesNeedFullFormatText();
  } else {
    routeChip->setEnabled(true);
  }
  if (!route.isEmpty()) {
    // Hops are stored in one string separated by semicolons. For example "relay1;relay2" becomes
    // "Route: via RELAY1, RELAY2 ▾", and a doubled or trailing semicolon adds no blank hop.
    const QStringList hops = route.split(u';', Qt::SkipEmptyParts);
    CompactTextButton::setCompactText(routeChip, tr("Via ▾"));
    routeChip->setText(tr("Route: via %1 ▾").arg(hops.join(QStringLiteral(", ")).toUpper()));
    // The open station is appended to a copy of the hops, so the sentence covers the full path
    // with the destination last.
    if (tip.isEmpty()) tip = tr("Goes to %1.").arg(relay_path_prose(QStringList(hops) << currentPeer));
  } else {
    CompactTextButton::setCompactText(routeChip, tr("Direct ▾"));
    routeChip->setText(tr("Route: Direct ▾"));
    if (tip.isEmpty())
      tip = tr("Sent straight to %1. Choose a relay if they cannot hear you directly.").arg(callsign_display(currentPeer));
  }
  setPlainToolTip(routeChip, tip);
}

void ChatsPage::updateLocalOnlyChip() {
  if (!localOnlyChip || !localOnlyMenu) return;
  const QString key = canonical_compose_address(currentPeer);
  localOnlyChip->setVisible(!key.isEmpty());
  // The setting is phrased as permission to relay, while this chip speaks of restriction, hence
  // the negation.
  const bool stationLocal = !storedSettings().allowRelay;
  const LocalOnlyChoice choice = localOnlyTable.value(key, LocalOnlyChoice::Default);
  // The label shows the outcome after the station setting is applied, while the tooltip below says
  // where it came from. With choice Default and relaying disallowed, the chip reads "Local only"
  // and the tooltip says it follows the setting.
  if (effective_local_only(choice, stationLocal)) {
    CompactTextButton::setCompactText(localOnlyChip, tr("Local ▾"));
    localOnlyChip->setText(tr("Local only ▾"));
  } else {
    CompactTextButton::setCompactText(localOnlyChip, tr("Relay ▾"));
    localOnlyChip->setText(tr("Relayable ▾"));
  }
  QString tip;
  switch (choice) {
    case LocalOnlyChoice::Local:
      tip = tr("Set for this conversation: repeaters are asked not to carry what you send to %1.")
                .arg(callsign_display(currentPeer));
      break;
    case LocalOnlyChoice::Relay:
      tip = tr("Set for this conversation: repeaters may carry what you send to %1.").arg(callsign_display(currentPeer));
      break;
    case LocalOnlyChoice::Default:
      tip = stationLocal ? tr("Following Settings → Relaying, which asks repeaters not to carry what you send.")
                         : tr("Following Settings → Relaying, which lets repeaters carry what you send.");
      break;
  }
  tip += u'\n' + tr("A message you route through a named relay, and a delivery receipt, are never marked, whatever "
                    "this says.");
  setPlainToolTip(localOnlyChip, tip);
  const QList<QAction*> actions = localOnlyMenu->actions();
  // The rows are addressed by position: 0 is Default, 1 is Local, 2 is Relay. Adding or reordering
  // menu entries means changing this block too, since with any count other than three the rows are
  // left untouched.
  if (actions.size() != 3) return;
  actions[0]->setText(tr("Follow setting (%1)").arg(stationLocal ? tr("Local only") : tr("Relayable")));
  actions[0]->setToolTip(
      tr("Do what Settings → Relaying → Let other stations relay my traffic says, now and after it changes."));
  actions[0]->setChecked(choice == LocalOnlyChoice::Default);
  actions[1]->setText(tr("Local only"));
  actions[1]->setToolTip(tr("Ask repeaters not to carry this conversation, whatever the setting says."));
  actions[1]->setChecked(choice == LocalOnlyChoice::Local);
  actions[2]->setText(tr("Allow relay"));
  actions[2]->setToolTip(tr("Let repeaters carry this conversation, whatever the setting says."));
  actions[2]->setChecked(choice == LocalOnlyChoice::Relay);
}

void ChatsPage::updateDeliveryChip() {
  if (!deliveryChip) return;
  if (!policy_for(engine).verified_delivery) {
    deliveryChip->hide();
    return;
  }
  deliveryChip->show();
  const bool broadcast = isBroadcastConversation(currentPeer);
  // What the chip says is what the send does: through a relay the bearer
  // sends Live whatever was chosen.
  const bool relayed = !broadcast && composeRelayGoesLive();
  // Fixed means the user's choice cannot affect the send, so both rows are disabled and the note
  // row explains why.
  const bool fixed = broadcast || relayed;
  const bool verified = composeSendsVerified();
  deliveryChip->setText(verified ? tr("Verified") : tr("Live"));
  // The menu is built on the first call that gets this far and reused afterwards; everything below
  // this block runs on each refresh. The page is its parent and so owns it.
  if (!deliveryMenu) {
    deliveryMenu = new QMenu(this);
    deliveryMenu->setToolTipsVisible(true);
    auto* group = new QActionGroup(deliveryMenu);
    liveAction = deliveryMenu->addAction(tr("Live"));
    liveAction->setCheckable(true);
    liveAction->setToolTip(tr("Sent once. Fastest, and the only mode Allcall and groups allow."));
    verifiedAction = deliveryMenu->addAction(tr("Verified"));
    verifiedAction->setCheckable(true);
    verifiedAction->setToolTip(
        tr("Acknowledged packet by packet, with missing packets sent again. Slower, and only available to a single "
           "station."));
    group->addAction(liveAction);
    group->addAction(verifiedAction);
    deliveryMenu->addSeparator();
    deliveryInfoAction = deliveryMenu->addAction(QString());
    deliveryInfoAction->setEnabled(false);
    // These connect to triggered, which setChecked() does not emit. The refresh below can
    // therefore set the check marks without calling chooseDelivery(), which would record a choice
    // nobody made and call back into this function.
    connect(liveAction, &QAction::triggered, this, [this] { chooseDelivery(false); });
    connect(verifiedAction, &QAction::triggered, this, [this] { chooseDelivery(true); });
    deliveryChip->setMenu(deliveryMenu);
  }
  liveAction->setChecked(!verified);
  verifiedAction->setChecked(verified);
  liveAction->setEnabled(!fixed);
  verifiedAction->setEnabled(!fixed);
  deliveryInfoAction->setVisible(fixed);
  if (relayed) {
    deliveryInfoAction->setText(tr("Through a relay it goes Live — a relayed message cannot be acknowledged packet by "
                                   "packet."));
  } else if (fixed) {
    // Only broadcasts reach this branch, as the relayed case was taken above, so the choice left
    // is between the allcall wording and the group wording.
    deliveryInfoAction->setText(
        currentPeer.toLower() == QLatin1String("allcall")
            ? tr("Allcall is always Live — there is nobody in particular to acknowledge it.")
            : tr("Group traffic is always Live — there is nobody in particular to acknowledge it."));
  }
  setChangedToolTip(deliveryChip, relayed ? tr("Delivery: Live (through a relay)")
                                  : fixed ? tr("Delivery: Live (fixed for this destination)")
                                          : tr("Delivery for this conversation"));
}

// True only when the bearer's policy sends relayed messages Live and this message would take a
// relay, either through a route in the draft itself or through the one routeForSend() gives.
bool ChatsPage::composeRelayGoesLive() const {
  if (!policy_for(engine).relay_sent_live || currentPeer.isEmpty()) return false;
  return routedChatDraft().has_value() || !routeForSend(currentPeer).isEmpty();
}

// The relay rule overrides the result without altering deliveryByPeer, so a choice of Verified is
// still on record once the relay is gone.
bool ChatsPage::composeSendsVerified() const { return !composeRelayGoesLive() && composeVerifiedNow(); }

// Once recorded, the entry outranks the engine's mode and the stored defaults for this
// conversation, even if it equals them. It is kept in memory; nothing here writes it to settings.
void ChatsPage::chooseDelivery(bool verified) {
  if (currentPeer.isEmpty()) return;
  deliveryByPeer.insert(currentPeer, verified);
  updateDeliveryChip();
  updateComposeHint();
}

// A true result also guarantees a non-null engine, which updateSlotChip() relies on when it
// dereferences it after this check.
bool ChatsPage::slotChipApplies() const {
  return engine && engine->primaryKind() == 1 && !currentPeer.isEmpty();
}

void ChatsPage::updateSlotChip() {
  if (!slotChip) return;
  if (!slotChipApplies()) {
    slotChip->setText(tr("Auto"));
    slotChip->setEnabled(false);
    setChangedToolTip(slotChip, QString());
    return;
  }
  slotChip->setEnabled(true);
  const bool allcall = currentPeer.toLower() == QLatin1String("allcall");
  setChangedToolTip(
      slotChip, allcall
                    ? tr("Which slot your broadcasts go out on — allcall and your automatic soundings. Auto "
                         "uses the fldigi slot, so every client hears them.")
                    : tr("Which slot messages to this station go out on. Auto follows the conversation and "
                         "steps aside when a slot is busy."));
  const FsqSlotChoice choice = engine->fsqSlotChoice(currentPeer);
  const std::vector<Slot> plan = engine->fsqSlots();
  // Slots count from 0 in the plan and from 1 on the chip. Index 1 with a centre of 1500.4 Hz and
  // the label "Pinned" gives "Pinned · Slot 2 (1500)". An index beyond the current plan still
  // shows its number, just without a frequency.
  auto slotText = [&plan](const QString& label, std::size_t slot) {
    QString text = QStringLiteral("%1 · Slot %2").arg(label).arg(slot + 1);
    if (slot < plan.size()) text += QStringLiteral(" (%1)").arg(QString::number(plan[slot].center_hz, 'f', 0));
    return text;
  };
  // A pin comes before everything else, for allcall as well as for a single station.
  if (const auto pinned = choice.pinned) {
    slotChip->setText(slotText(tr("Pinned"), *pinned));
    return;
  }
  if (!allcall) {
    const auto sticky = choice.sticky;
    slotChip->setText(sticky ? slotText(tr("Auto"), *sticky) : tr("Auto"));
    return;
  }
  // Unpinned allcall has no sticky slot to show, so the chip names the first slot marked as
  // anchor. If the plan has none, or is empty, it falls through to a bare "Auto".
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].anchor) {
      slotChip->setText(slotText(tr("Auto"), i));
      return;
    }
  }
  slotChip->setText(tr("Auto"));
}

// The chips follow the open conversation and the running waveform; the
// Actions button, its rows and the header's buttons follow them.
void ChatsPage::updateActionState() {
  updateDeliveryChip();
  updateRouteChip();
  updateLocalOnlyChip();
  const bool open = !currentPeer.isEmpty();
  const bool allcall = currentPeer == QLatin1String("allcall");
  const bool group = open && !allcall && engine && engine->isGroupPeer(currentPeer);
  // An engine is required even when assumeRadioRunning is set. That is why the later branches,
  // reached only with the radio on, can use engine without checking it again.
  const bool radioOn = engine && (engine->running() || assumeRadioRunning);
  actionsButton->show();
  actionsButton->setEnabled(open && radioOn);
  QString tip;
  // The tooltip names the first obstacle in order: no conversation, then a stopped radio, then
  // whatever the engine reports for this peer. For a stopped AX1200, a bad station identity is
  // reported ahead of the coexistence profile.
  if (!open) {
    tip = tr("Pick a station conversation to use Actions.");
  } else if (!radioOn) {
    const StoredChatSettings& stored = storedSettings();
    switch (stored.technology) {
      case RadioTechnology::Ax1200: {
        if (!stored.stationIdentityValid) {
          tip = stored.stationIdentityProblem + u' ' + tr("Fix it in Settings → Station, then start AX1200.");
        } else if (stored.aprsCoexistence) {
          tip = tr("Station actions are off on the APRS coexistence profile. On Radio, switch to Dedicated Keldrin "
                   "channel, then start AX1200.");
        } else {
          tip = tr("AX1200 is stopped. Press Start radio in the top bar or on Radio to use Actions.");
        }
        break;
      }
      case RadioTechnology::Hx48:
        tip = tr("HX48 is stopped. Press Start radio in the top bar or on Radio to use Actions.");
        break;
      default: tip = tr("The radio is stopped. Press Start radio in the top bar or on Radio to use Actions."); break;
    }
  } else if (allcall) {
    QString reason;
    tip = engine->presenceAnnounceAvailable(&reason) ? tr("Announce your presence now, on the waveform that is running.")
                                                     : reason;
  } else {
    QString reason;
    const bool available = engine->stationActionAvailable(currentPeer, DirectedCommand::SignalReport, &reason);
    // The general text also covers an action that is unavailable without a stated reason, so the
    // tooltip is not left blank. Availability changes only the wording: the button stays enabled
    // as long as a conversation is open and the radio is on.
    tip = available || reason.isEmpty() ? tr("Open station actions. Choosing one only loads the compose box; press "
                                             "Enter to transmit.")
                                        : reason;
  }
  setChangedToolTip(actionsButton, tip);
  actionsButton->setAccessibleDescription(tip);
  filesButton->setEnabled(open && !allcall && !group);
  refreshActionRows();
  // Runs after the button's state is settled, so an armed action does not outlive the conditions
  // for using it, such as when the radio stops or the conversation closes.
  if (!actionsButton->isEnabled()) clearArmedAction();
  // Groups can be deleted though they cannot be sent files. With no conversation open the button
  // stays visible but disabled; only allcall hides it.
  deleteButton->setEnabled(open && !allcall);
  deleteButton->setVisible(!allcall);
}

}  // namespace tandrel::desktop
