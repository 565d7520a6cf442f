// The FSQ engine's filing: its file and mail service events, the actions it
// polls out (alerts, slot hops, mailbox writes, library requests, channel
// notes, capability tokens, wakes), and the companion's share of the turn
// before arbitration.

#include <QDateTime>

#include <algorithm>
#include <cctype>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/radio/tx_pacing.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/mail/mailbox_folder.h"

namespace tandrel::desktop {

namespace {

QString fsqFilingText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Cuts whitespace from both ends and keeps what is inside, so "  a b " gives "a b" and a text of
// blanks alone gives an empty string. The cast to unsigned char is needed because isspace is
// undefined for negative char values.
std::string fsqFilingTrimmed(std::string_view text) {
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  return std::string(text.substr(a, b - a));
}

}  // namespace

// A record is wanted only for a selection on the authoritative head, over an identified path, with
// at least 24 windows: 23 is refused, 24 passes. The slope is compared exactly, which works
// because the caller keeps the very value it stored.
bool fsqEmphasisRecordWanted(const native::RxEmphasisEvent& event, std::size_t head,
                             std::optional<std::size_t> authoritative, bool pathIdentified, double lastStoredSlope) {
  return event.kind == native::RxEmphasisEvent::Kind::selected && authoritative && *authoritative == head &&
         pathIdentified && event.windows > 23 && event.slope_db_per_octave != lastStoredSlope;
}

// Returns true when a file event came or a mail handler reported a change. What
// recordDeliveringMail returns does not count towards it.
bool EngineController::drainFsqServiceEvents(FsqEngine& engine) {
  bool result = false;
  const EventSource source(&engine);
  transport::ZvkFileTransferEvent file;
  while (engine.poll_zvk_file_event(file)) {
    if (file.transfer_id == 0) noteFsqFileReception(file.station, engine.zvk_file_rx_mode(file.station));
    recordZvkFileEvent(file, "zvk-fsq", source);
    result = true;
  }
  transport::ZvkMailEvent mail;
  while (engine.poll_zvk_mail_event(mail)) result = handleMailEvent(mail, "fsq", source) || result;
  recordDeliveringMail(engine.mail_holdings(), "fsq");
  return result;
}

// The result says whether the action was recognised, not whether it had an effect: a malformed
// library request still returns true. False comes back for types without a case here and for a
// slot hop of an engine that is not the primary.
bool EngineController::handleFsqActionCommon(FsqEngine& engine, const SlotAction& slotAction, bool primary) {
  const ProtocolAction& action = slotAction.action;
  switch (action.type) {
    case ProtocolActionType::Alert: raiseFsqAlert(action); return true;
    case ProtocolActionType::SlotHop: {
      if (!primary) return false;
      double hz = 0.0;
      const auto& plan = engine.plan();
      // A slot outside the plan is still announced, with 0 Hz as its centre.
      if (slotAction.slot < plan.size()) hz = plan[slotAction.slot].center_hz;
      Q_EMIT slotHopped(fsqFilingText(action.text), static_cast<int>(slotAction.slot), hz);
      return true;
    }
    case ProtocolActionType::MailboxEntry: {
      const auto& box = engine.session().mailbox();
      const auto it = box.find(action.text);
      // The name came from another station: the folder's own check refuses
      // anything but one plain entry inside it.
      if (it != box.end()) mailbox::writeEntry(paths::mailboxDir(), it->first, it->second);
      return true;
    }
    case ProtocolActionType::LibraryRequest: {
      // Splits at the first two bars only, so "a|b|c|d " becomes "a", "b" and "c|d", the last part
      // trimmed. A text with an empty first part or without a second bar is dropped.
      const std::string& text = action.text;
      const auto first = text.find('|');
      if (first == std::string::npos || first == 0) return true;
      const auto second = text.find('|', first + 1);
      if (second == std::string::npos) return true;
      // A null engine stands for the primary; the companion passes itself.
      handleFsqLibraryRequest(text.substr(0, first), text.substr(first + 1, second - first - 1),
                              fsqFilingTrimmed(std::string_view(text).substr(second + 1)), primary ? nullptr : &engine);
      return true;
    }
    case ProtocolActionType::AutoReplyNote: {
      if (!channelLog) return true;
      if (auto entry = channelAutoReplyNoteEntry(fsqFilingText(action.text), slotAction.slot, wallNowMs())) {
        appendChannelRows({std::move(*entry)});
      }
      return true;
    }
    case ProtocolActionType::CapabilityPayload:
      noteFsqCapabilityToken(action.text);
      noteFsqCapabilityPayload(action.text);
      return true;
    case ProtocolActionType::Wake: raiseFsqWake(action.text); return true;
    default: return false;
  }
}

void EngineController::fsqCarriesAndReceipts(FsqEngine& engine) {
  FsqEngine::CarryObservation carry;
  while (engine.poll_carry_observation(carry)) applyFsqCarry(carry.carrier, carry.destination, carry.text);
  FsqEngine::ReceiptObservation receipt;
  while (engine.poll_receipt_observation(receipt)) {
    applyReceipt(receipt.station, receipt.receipt, transport::LinkTransportKind::fsq);
  }
}

void EngineController::takeFsqEmphasisRecords(FsqEngine& engine) {
  // The list is a member used again on each call, so it is emptied first; otherwise events already
  // judged could be judged a second time.
  rxEmphasisEvents.clear();
  engine.take_rx_emphasis_events(rxEmphasisEvents);
  const std::optional<std::size_t> authoritative = engine.authoritative_rx_emphasis_head();
  for (const auto& [head, event] : rxEmphasisEvents) {
    // A slope already seeded or stored is not written again, so the file
    // stays as it is while the equalizer holds still.
    if (fsqEmphasisRecordWanted(event, head, authoritative, rxEmphasis.path.identified(), rxEmphasis.seededSlope)) {
      // Updated inside the loop, so a second event with the same slope in this batch is not stored
      // again.
      rxEmphasis.seededSlope = event.slope_db_per_octave;
      storeRxEmphasisRecord(rxEmphasis.path, RxEmphasisRecord{event.slope_db_per_octave, event.windows,
                                                              wallNowMs() / 1000});
    }
  }
}

void EngineController::fsqCompanionBeforeArbitration(SteadyTime now) {
  FsqEngine* fsq = impl_->companionFsqEngine.get();
  if (!fsq) return;
  {
    // The inner scope ends this timer before the next one starts, which keeps the tick out of the
    // "fsq-events" section.
    SectionTimer section(*this, "fsq-tick");
    fsq->tick(now);
  }
  SectionTimer section(*this, "fsq-events");
  // The companion's messages are filed with its snapshot in place; the
  // heard stations are merged into the primary's list.
  MultiChannelSnapshot aside = std::move(lastFsqSnapshot);
  // The history step below runs with the companion's snapshot in this member. The primary's
  // snapshot waits in the local until it is moved back.
  lastFsqSnapshot = fsq->snapshot();
  absorbSnapshotIntoHistory(fsq);
  // Must run before the move back, which overwrites the companion's heard list. The result is kept
  // because reconciling has to wait until the primary's merged list is in place again.
  const bool merged = mergeHeardObservations(aside.heard, lastFsqSnapshot.heard);
  lastFsqSnapshot = std::move(aside);
  if (merged) reconcileHeardStations();
  while (std::optional<SlotAction> action = fsq->poll_action()) handleCompanionFsqAction(*fsq, *action, now);
  drainFsqServiceEvents(*fsq);
  fsqCarriesAndReceipts(*fsq);
  takeFsqEmphasisRecords(*fsq);
  persistKnownCallsigns(now);
}

void EngineController::handleCompanionFsqAction(FsqEngine& engine, const SlotAction& action, SteadyTime now) {
  const auto type = static_cast<int>(action.action.type);
  if (type > 13) return;
  if (type == 0 || type == 2 || type == 12) {
    // The companion may key or unkey only while FSQ owns the output. In any other case its request
    // is dropped here and the transmitter stays as it is.
    if (!ownsOutput(ReceiveSource::fsq)) return;
    if (type == 0) {
      // Without a usable PTT the engine is stopped instead of being left to send into an unkeyed
      // radio.
      if (pttUnavailable) {
        engine.emergency_stop(now);
      } else {
        keyPtt(now);
      }
    } else {
      unkeyPtt(UnkeyReason::normal_end);
    }
    return;
  }
  if (type == 7) return;  // a companion's slot hop is not announced
  handleFsqActionCommon(engine, action, false);
}

// Returns 0 for an empty plan too, so a caller must check the plan's size before using the result
// as an index.
std::size_t fsqTuneSlot(const std::vector<Slot>& plan) {
  // The slot other FSQ programs use, else the first.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].anchor) return i;
  }
  return 0;
}

}  // namespace tandrel::desktop
