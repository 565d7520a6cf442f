// Station actions: what can be asked of a station now, and sending one on
// the running waveform with a history row for each request that goes out.

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"
#include "core/runtimes/station_action_mapping.h"
#include "core/station/group_name.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/profile/echo_settings.h"

namespace tandrel::desktop {

namespace {

// Decides whether an action can be asked of a station and sends it on the running waveform.
// stationActionAvailable gives the answer, with a reason for most refusals; sendStationActionNow
// makes its own checks and doesn't rely on an earlier answer. A request passes the echo, address,
// capability, library, transmit and group steps in that order, then goes to the FSQ engine, the
// AX1200 session or the HX48 session. groupSignalReports links the two sides: sending notes a
// signal report there, and the group refusals read it.
std::string actLower(const QString& text) { return text.trimmed().toLower().toStdString(); }

// Expects a lower-case name. A group name passes as one station here, so callers deal with groups
// beforehand.
bool namesOneStation(const std::string& peer) { return !peer.empty() && peer != "allcall"; }

QString actText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString axNotRunning() { return EngineController::tr("The AX1200 radio is not running."); }
QString hxNotRunning() { return EngineController::tr("The HX48 radio is not running."); }
QString aprsSentence() {
  return EngineController::tr(
      "Station actions are off on the APRS coexistence profile — a shared APRS channel must not carry them. Switch to "
      "the dedicated profile.");
}

QString hxNoKindSentence(DirectedCommand command) {
  switch (command) {
    case DirectedCommand::SpeedUp:
    case DirectedCommand::SpeedDown:
      return EngineController::tr("HX48 does not negotiate link speed: the mode is the one you chose in setup.");
    case DirectedCommand::Relay:
      return EngineController::tr("On HX48 a relayed message is sent with a route, not as a separate action.");
    case DirectedCommand::FileTransfer: return EngineController::tr("HX48 sends this through its own file transfer.");
    default: return EngineController::tr("Not a HX48 station action.");
  }
}

CapabilityWaveform waveformOf(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Hx48: return CapabilityWaveform::hx48;
    case RadioTechnology::Ax1200: return CapabilityWaveform::ax1200;
    default: return CapabilityWaveform::fsq;
  }
}

}  // namespace

// No value means there is no direct counterpart for the command. HeardList is among these although
// HX48 can ask for it, so the callers here treat that command on their own.
std::optional<StationActionKind> hx48_action_kind_for(DirectedCommand command) {
  switch (command) {
    case DirectedCommand::SignalReport: return StationActionKind::signal_report;
    case DirectedCommand::Repeat: return StationActionKind::repeat;
    case DirectedCommand::DelayedRepeat: return StationActionKind::delayed_repeat;
    case DirectedCommand::Location: return StationActionKind::qth;
    case DirectedCommand::News: return StationActionKind::qtc;
    case DirectedCommand::Software: return StationActionKind::software;
    case DirectedCommand::Wake: return StationActionKind::wake;
    case DirectedCommand::Alert: return StationActionKind::alert;
    case DirectedCommand::MailboxWrite: return StationActionKind::mailbox_write;
    case DirectedCommand::MailboxRead: return StationActionKind::mailbox_read;
    default: return std::nullopt;
  }
}

// Not a strict inverse of hx48_action_kind_for: a mailbox read and the two shared-file kinds all
// become MailboxRead, and the link speed kinds have a command here but no way back. A kind without
// a case gives no value.
std::optional<DirectedCommand> hx48_command_for_kind(StationActionKind kind) {
  switch (kind) {
    case StationActionKind::signal_report: return DirectedCommand::SignalReport;
    case StationActionKind::repeat: return DirectedCommand::Repeat;
    case StationActionKind::delayed_repeat: return DirectedCommand::DelayedRepeat;
    case StationActionKind::qth: return DirectedCommand::Location;
    case StationActionKind::qtc: return DirectedCommand::News;
    case StationActionKind::software: return DirectedCommand::Software;
    case StationActionKind::wake: return DirectedCommand::Wake;
    case StationActionKind::alert: return DirectedCommand::Alert;
    case StationActionKind::mailbox_write: return DirectedCommand::MailboxWrite;
    case StationActionKind::mailbox_read:
    case StationActionKind::shared_files_list:
    case StationActionKind::shared_file_fetch: return DirectedCommand::MailboxRead;
    case StationActionKind::link_faster: return DirectedCommand::SpeedUp;
    case StationActionKind::link_slower: return DirectedCommand::SpeedDown;
    default: return std::nullopt;
  }
}

// Compares the whole text after trimming and lowering, so AX1200 with spaces around it gives ax25,
// while ax1200 link gives no value.
std::optional<transport::LinkTransportKind> bearerNamedIn(std::string_view text) {
  const std::string word = actLower(actText(text));
  if (word == "fsq" || word == "zvk-fsq" || word == "legacy-fsq") return transport::LinkTransportKind::fsq;
  if (word == "ax1200" || word == "zvk-ax1200" || word == "mailbox-ax1200") return transport::LinkTransportKind::ax25;
  if (word == "hx48" || word == "zvk-hx48") return transport::LinkTransportKind::hx48;
  return std::nullopt;
}

bool EngineController::isGroupPeer(const QString& peer) const { return is_canonical_group_name(actLower(peer)); }

// The capability the station is checked for before the command is sent to it. No value means
// sendStationActionNow doesn't gate the command on the destination, though the first relay may
// still be checked.
std::optional<std::uint16_t> EngineController::stationActionService(DirectedCommand command) {
  switch (command) {
    case DirectedCommand::SignalReport:
    case DirectedCommand::Repeat:
    case DirectedCommand::DelayedRepeat:
    case DirectedCommand::Location:
    case DirectedCommand::News:
    case DirectedCommand::Alert:
    case DirectedCommand::Wake: return kCapabilityStationActions;
    case DirectedCommand::HeardList: return kCapabilityHeardList;
    default: return std::nullopt;
  }
}

// An empty sentence means accepted. The switch has no default, so a compiler can point out a
// result without a case; the line after it answers for a value outside the list.
QString EngineController::axActionRefusal(transport::TransportTransmitResult result) {
  using R = transport::TransportTransmitResult;
  switch (result) {
    case R::accepted: return {};
    case R::too_much_waiting:
      return tr("Keldrin could not queue this — too much is waiting to transmit. Try again in a minute.");
    case R::not_carried: return tr("This link can't carry that action.");
    case R::invalid: return tr("That action can't be sent as it stands.");
    case R::too_large: return tr("That action is too large to send.");
    case R::link_not_ready: return tr("The radio link is not available.");
    case R::too_many_of_kind: return tr("Too many actions are already waiting. Try again in a minute.");
  }
  return tr("AX1200 could not take the action.");
}

// Empty means the group may be asked. Part minutes are cut off, not rounded: 59 seconds reads as
// less than a minute ago and 150 seconds as 2 min ago.
QString EngineController::groupSignalReportRefusal(const QString& group) const {
  const std::optional<std::chrono::nanoseconds> since = groupSignalReports.asked_recently(actLower(group), now());
  if (!since) return {};
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*since).count();
  const QString first = minutes < 1 ? tr("Asked less than a minute ago") : tr("Asked %1 min ago").arg(minutes);
  const auto limit = std::chrono::duration_cast<std::chrono::minutes>(groupSignalReports.request_interval()).count();
  const QString second = limit == 1 ? tr("a group can be asked for a signal report once a minute.")
                                    : tr("a group can be asked for a signal report once every %1 minutes.").arg(limit);
  return QStringLiteral("%1 — %2").arg(first, second);
}

std::optional<int> EngineController::groupSignalReportAvailableIn(const QString& group) const {
  const std::optional<std::chrono::nanoseconds> since = groupSignalReports.asked_recently(actLower(group), now());
  if (!since) return std::nullopt;
  const std::chrono::nanoseconds left = groupSignalReports.request_interval() - *since;
  // Rounded up so that the wait isn't announced as over too early: 1.2 seconds left gives 2. The
  // floor of 1 keeps a group that is still held back from showing zero.
  const auto seconds = static_cast<int>((left.count() + 999'999'999) / 1'000'000'000);
  return std::max(1, seconds);
}

// The first refusal found is the sentence shown, so the order of the checks sets what the user
// reads. reason may be null; otherwise it is cleared at the start and stays empty when the answer
// is true.
bool EngineController::stationActionAvailable(const QString& peer, DirectedCommand command, QString* reason) const {
  if (reason) reason->clear();
  const auto refuse = [&](const QString& sentence) {
    if (reason) *reason = sentence;
    return false;
  };
  const std::string key = actLower(peer);
  const bool oneStation = namesOneStation(key);
  const int kind = primaryKind();
  // Kinds 2 and 3 both run AX1200 and 4 is HX48; 0 and 1 fall through to the last check.
  const bool ax = kind == 2 || kind == 3;
  const Ax25ApplicationSession* session = axSession();
  if (isGroupPeer(peer)) {
    if (command == DirectedCommand::None) return true;
    if (command != DirectedCommand::SignalReport) return refuse(tr("Only a signal report can be asked of a group."));
    const QString asked = groupSignalReportRefusal(peer);
    if (!asked.isEmpty()) return refuse(asked);
    if (kind == 4 && !impl_->primaryHxSession) return refuse(hxNotRunning());
    if (ax && !session) return refuse(axNotRunning());
    if (ax && radioConfig.aprsCoexistence) return refuse(aprsSentence());
    return true;
  }
  // Settled before the station's record is consulted: a record that lacks something must not block
  // the question that could renew it.
  if (command == DirectedCommand::Software && (kind == 4 || ax)) {
    if (kind == 4 && !impl_->primaryHxSession) return refuse(hxNotRunning());
    if (ax && !session) return refuse(axNotRunning());
    return oneStation ? true : refuse(tr("Ask one station what it supports."));
  }
  const CapabilityRefusal record = stationActionRecordRefusal(peer, command);
  if (kind == 4) {
    if (!impl_->primaryHxSession) return refuse(hxNotRunning());
    if (command == DirectedCommand::None) return true;
    // Answered ahead of hx48_action_kind_for, which has no kind for HeardList and would have it
    // turned down.
    if (command == DirectedCommand::HeardList) {
      return oneStation ? true : refuse(tr("A heard list is asked of one station."));
    }
    if (!hx48_action_kind_for(command)) return refuse(hxNoKindSentence(command));
    if (record != CapabilityRefusal::none) return refuse(capabilityRefusalWords(record, peer));
    return oneStation ? true : refuse(tr("A HX48 station action is asked of one station."));
  }
  if (ax) {
    if (!session) return refuse(axNotRunning());
    if (record != CapabilityRefusal::none) return refuse(capabilityRefusalWords(record, peer));
    // Stays without a value when the peer is not one station or the session holds no capabilities
    // for it, so the offer can tell an unknown station from one whose features are known.
    std::optional<std::uint32_t> word;
    if (oneStation) {
      if (const auto known = session->peer_capabilities(key)) word = known->capabilities.features;
    }
    const engine::Ax1200ActionOffer offer =
        engine::ax1200_action_offer(command, !radioConfig.aprsCoexistence, oneStation, word);
    if (offer.available) return true;
    if (offer.peer_cannot_answer) return refuse(capabilityRefusalWords(CapabilityRefusal::no_station_actions, peer));
    return refuse(tr(std::string(offer.reason).c_str()));
  }
  if (record != CapabilityRefusal::none) return refuse(capabilityRefusalWords(record, peer));
  // An unknown command is refused with reason left empty, so a caller can't count on a sentence
  // with every false.
  return command != DirectedCommand::Unknown;
}

// sent tells whether the request went out, error holds the sentence when it didn't, and the result
// names the history row. The three are separate: a failed AX1200 or HX48 request may still return
// a row, while a plain message or a capability question that went out returns an empty string.
// Callers must not judge success by the returned id.
QString EngineController::sendStationActionNow(const SendRequest& request, bool& sent, QString& error) {
  sent = false;
  error.clear();
  const QString destination = request.destination ? actText(*request.destination).trimmed() : QString();
  const std::string peer = actLower(destination);
  const DirectedCommand command = request.command;
  const std::vector<std::string>& relays = request.route.hops;
  const RadioTechnology technology = radioConfig.technology;
  const CapabilityWaveform waveform = waveformOf(technology);
  const int kind = primaryKind();
  const bool ax = kind == 2 || kind == 3;
  const auto fail = [&](const QString& sentence) {
    sent = false;
    error = sentence;
    return QString();
  };

  // Echo text: a repeat that carries the text to repeat.
  const EchoAsk ask = readEchoAsk(command, QByteArray::fromStdString(request.text));
  const bool echo = ask.valid && (command == DirectedCommand::Repeat || command == DirectedCommand::DelayedRepeat);
  if (echo) {
    const std::optional<bool> repeats = peerRepeatsForOthers(destination);
    // A clear no stops the request. A station whose ability isn't known gives no value here and is
    // let through.
    if (repeats && !*repeats) return fail(capabilityRepeatRefusalLine(destination.toUpper()));
    if (technology == RadioTechnology::Fsq) {
      const QByteArray body = fsqEchoBody(ask, repeats.value_or(false));
      // FSQ carries the echo in a body of its own form. The request is run again from the top with
      // that body, and the nesting ends when the text already equals it.
      if (body.toStdString() != request.text) {
        SendRequest copy = request;
        copy.text = body.toStdString();
        return sendStationActionNow(copy, sent, error);
      }
    } else {
      notePendingEcho(peer, ask.text.toStdString());
    }
  }

  // Addresses on FSQ and HX48.
  if (technology == RadioTechnology::Fsq || technology == RadioTechnology::Hx48) {
    if (!destination.isEmpty()) {
      const QString warning = transmitAddressWarning(destination);
      if (!warning.isEmpty()) return fail(warning);
    }
    for (const std::string& hop : relays) {
      const QString warning = transmitAddressWarning(actText(hop));
      if (!warning.isEmpty()) return fail(warning);
    }
  }

  // Capability gates.
  if (!destination.isEmpty()) {
    CapabilityRefusal refusal = CapabilityRefusal::none;
    QString gated = destination;
    const std::optional<std::uint16_t> bits = stationActionService(command);
    if (bits && !isGroupPeer(destination) && peer != "allcall") {
      refusal = relays.empty() ? capabilityGate(destination, waveform, *bits, true)
                               : routedCapabilityGate(destination, *bits, request.route);
    }
    // Asked only when the destination passed, so one refusal is told at a time. The first hop is
    // the station checked here, and gated then puts its name into the refusal.
    if (refusal == CapabilityRefusal::none && !relays.empty() && !ax) {
      gated = actText(relays.front()).trimmed();
      refusal = capabilityGate(gated, waveform, kCapabilityRelays, true);
    }
    if (refusal != CapabilityRefusal::none) return fail(capabilityRefusalWords(refusal, gated));
  }

  // Shared-folder requests make their own rows on every waveform.
  if (command == DirectedCommand::MailboxRead && request.filename && isReservedLibraryName(*request.filename)) {
    sent = sendLibraryStationAction(request, &error);
    return QString();
  }

  QString reason;
  if (!transmitAllowed(&reason)) {
    return fail(reason.isEmpty() ? tr("Transmitting is unavailable.") : reason);
  }

  if (ax) {
    QString warning = axTransmitAddressWarning(actText(peer));
    for (std::size_t i = 0; warning.isEmpty() && i < relays.size(); ++i) {
      warning = axTransmitAddressWarning(actText(relays[i]));
    }
    if (!warning.isEmpty()) {
      error = warning;
      // The reference is 0 because no number has been taken for the request yet; the failed row
      // still shows in the history what was tried.
      return recordAxActionRow(destination, request, 0, DeliveryState::failed, warning);
    }
  }

  // Groups are asked for signal reports only, and directly.
  if (command != DirectedCommand::None && isGroupPeer(destination)) {
    QString refusal;
    if (command != DirectedCommand::SignalReport) {
      refusal = tr("Only a signal report can be asked of a group.");
    } else if (!relays.empty()) {
      refusal = tr("A group is asked directly: a signal report to a group is never sent through a relay.");
    } else {
      refusal = groupSignalReportRefusal(destination);
    }
    if (!refusal.isEmpty()) {
      // The refusal also goes out as mail activity under the group's name, so listeners to that
      // signal learn of it and not just the caller.
      Q_EMIT mailActivity(actText(peer), refusal, ServiceNoticeBrief{});
      return fail(refusal);
    }
  }

  // Starts the spacing for a group, so it must be called after sent has its final value: sent is
  // read by reference, and a request that failed doesn't use up the group's turn.
  const auto noteSignalReport = [&] {
    if (!sent || command != DirectedCommand::SignalReport || peer.empty()) return;
    if (isGroupPeer(destination)) {
      groupSignalReports.note_group_request(peer, now());
    } else {
      groupSignalReports.note_directed_request(peer, now());
    }
  };

  // What a station supports, asked on AX1200 or HX48.
  if (command == DirectedCommand::Software && (ax || kind == 4)) {
    if (!namesOneStation(peer)) return fail(tr("Ask one station what it supports."));
    if (!relays.empty()) return fail(tr("A station is asked what it supports directly, not through a relay."));
    if (ax && !axSession()) return fail(axNotRunning());
    if (kind == 4 && !impl_->primaryHxSession) return fail(hxNotRunning());
    // Keyed by station and waveform, so a question on AX1200 doesn't hold back one on HX48. A
    // second ask after 10 seconds is refused, one after 15 may go out.
    const StationService::StationWaveform key{peer, waveform};
    if (const SteadyTime* asked = stations_->capabilityActionAskedAt.find(key);
        asked && now() - *asked < std::chrono::seconds(15)) {
      return fail(tr("Already asked; waiting for the answer."));
    }
    rearmRuntimeTransmit();
    if (!requestCapabilityRecord(peer, waveform, false, true, std::nullopt)) {
      return fail(tr("The radio did not queue the question."));
    }
    // Noted after the question was queued, so one that the radio refused can be asked again at
    // once.
    stations_->capabilityActionAskedAt.set(key, now());
    sent = true;
    return {};
  }

  // FSQ, or no radio: the engine takes the whole request.
  if (kind == 0 || kind == 1) {
    // An empty id means nothing was queued. Otherwise the run's prefix is put in front of it to
    // make the id that is returned.
    const QString id = sendRequest(request);
    if (id.isEmpty()) return fail(tr("The radio did not queue this action."));
    sent = true;
    noteSignalReport();
    return QString::fromStdString(runIdPrefix) + id;
  }

  if (ax) {
    Ax25ApplicationSession* session = axSession();
    if (!session) return fail(axNotRunning());
    sent = true;
    const engine::Ax1200CommandMapping mapping = engine::ax1200_mapping_for_command(command);
    if (mapping.route == engine::Ax1200CommandRoute::plain) {
      // sendMessage answers with the error text, so an empty answer means it went out. It takes
      // one relay, the first hop of the route.
      error = sendMessage(destination, actText(request.text), false, std::nullopt,
                          relays.empty() ? QString() : actText(relays.front()).trimmed(), request.local_only);
      sent = error.isEmpty();
      return {};
    }
    if (mapping.route != engine::Ax1200CommandRoute::station_action) {
      QString sentence = actText(engine::ax1200_command_unavailable_reason(command));
      if (sentence.isEmpty()) sentence = tr("AX1200 has no way to send this request.");
      error = tr(sentence.toUtf8().constData());
      sent = false;
      return recordAxActionRow(destination, request, 0, DeliveryState::failed, error);
    }
    rearmRuntimeTransmit();
    // One number ties the request in the session to its history row, so it is taken before the
    // submit and given to both. The size check below may use one up without a submit, which leaves
    // a gap in the numbers but no clash.
    const std::uint64_t reference = ++localSequence;
    transport::ax25::Ax25StationActionRequest action;
    action.destination = peer;
    action.action = mapping.action;
    action.payload.assign(request.text.begin(), request.text.end());
    if (request.filename) action.mailbox = *request.filename;
    // A repeat that carries text becomes another action with another payload. This comes before
    // the mailbox and size tests, which must look at the final action.
    if (echo) {
      action.action = transport::ax25::Tdn2StationAction::repeat_to_all;
      const QByteArray argument = echoActionArgument(ask);
      action.payload.assign(argument.begin(), argument.end());
    }
    const bool mailbox = action.action == transport::ax25::Tdn2StationAction::mailbox_write ||
                         action.action == transport::ax25::Tdn2StationAction::mailbox_read;
    // With no mailbox named, the local endpoint is used, cut to 64 characters.
    if (mailbox && action.mailbox.empty()) action.mailbox = localEndpoint().toStdString().substr(0, 64);
    // The mailbox name and one more byte share the room with the text: a name of 9 characters
    // leaves the text 10 bytes less than the limit. A mailbox read is not measured here.
    if (action.action == transport::ax25::Tdn2StationAction::mailbox_write &&
        action.payload.size() + action.mailbox.size() + 1 > transport::ax25::tdn2_maximum_station_action_payload(peer)) {
      sent = false;
      error = relays.empty()
                  ? tr("That action is too large to send.")
                  : tr("Too long to relay: a note this size is sent as a file, and AX1200 file transfers cannot go "
                       "through a relay. Shorten it, or send it direct.");
      return recordAxActionRow(destination, request, 0, DeliveryState::failed, error);
    }
    if (!relays.empty()) action.relay = request.route.wire();
    action.request_id = reference;
    const transport::TransportTransmitResult result = session->submit_station_action(action);
    DeliveryState state = DeliveryState::queued;
    if (result != transport::TransportTransmitResult::accepted) {
      sent = false;
      error = axActionRefusal(result);
      state = DeliveryState::failed;
    }
    noteSignalReport();
    return recordAxActionRow(destination, request, reference, state, error);
  }

  // HX48.
  hx48::Hx48ServiceSession* session = impl_->primaryHxSession;
  if (!session) return fail(hxNotRunning());
  rearmRuntimeTransmit();
  const std::string relay = relays.empty() ? std::string() : actLower(actText(relays.front()));
  if (command == DirectedCommand::None) {
    error = sendMessage(destination, actText(request.text), false, std::nullopt, actText(relay), request.local_only);
    sent = error.isEmpty();
    return {};
  }
  // A direct heard request goes to the service session as a command of its own; through a relay it
  // carries on below as a heard_list action.
  if (command == DirectedCommand::HeardList && relay.empty()) {
    IZvkServiceSession* service = primaryServiceSession();
    ZvkHeardRequestCommand heard;
    heard.station = peer;
    const ZvkSubmitResult submitted = service ? service->submit(ZvkServiceCommand{heard}) : ZvkSubmitResult{};
    if (!service || submitted.status != 0) {
      error = tr("The radio refused the heard request.");
      return recordHxActionRow(destination, request, 0, DeliveryState::failed, error);
    }
    sent = true;
    // Filed under the session's request id: its transmit outcome and its
    // answer find the row by it.
    return recordHxActionRow(destination, request, static_cast<std::uint32_t>(submitted.request_id),
                             DeliveryState::queued, {});
  }
  std::optional<StationActionKind> actionKind =
      command == DirectedCommand::HeardList ? std::optional(StationActionKind::heard_list) : hx48_action_kind_for(command);
  if (!actionKind) {
    error = hxNoKindSentence(command);
    return recordHxActionRow(destination, request, 0, DeliveryState::failed, error);
  }
  std::string argument;
  // Kinds without a case, such as a signal report, go out with an empty argument. A mailbox write
  // packs the name, a line feed and the text into one string: the name notes with the text hello
  // makes 11 characters.
  switch (*actionKind) {
    case StationActionKind::delayed_repeat:
    case StationActionKind::alert: argument = request.text; break;
    case StationActionKind::mailbox_read:
      argument = request.filename && !request.filename->empty() ? *request.filename : localEndpoint().toStdString();
      break;
    case StationActionKind::mailbox_write:
      argument = (request.filename && !request.filename->empty() ? *request.filename : localEndpoint().toStdString()) +
                 "\n" + request.text;
      break;
    default: break;
  }
  // Placed after the switch because it replaces both the kind and the argument chosen there.
  if (echo) {
    actionKind = StationActionKind::repeat_to_all;
    argument = echoActionArgument(ask).toStdString();
  }
  // The capacity is asked for with both addresses, so the room for a note may differ from one
  // station to another. The line feed and the mailbox name count towards the size.
  if (*actionKind == StationActionKind::mailbox_write &&
      argument.size() > transport::hx48::hx48_payload_capacity(transport::hx48::Hx48PacketType::action_request,
                                                     localEndpoint().toStdString(), peer)) {
    error = relay.empty()
                ? tr("That action is too large to send.")
                : tr("Too long to relay: a note this size is sent as a file, and HX48 file transfers cannot go through "
                     "a relay. Shorten it, or send it direct.");
    return recordHxActionRow(destination, request, 0, DeliveryState::failed, error);
  }
  std::string refusal;
  // An id of 0 means refused, with the sentence left in refusal. local_only is handed on for a
  // direct send; the relayed call doesn't take it.
  const std::uint32_t id = relay.empty()
                               ? session->send_station_action(peer, *actionKind, argument, &refusal, request.local_only)
                               : session->send_station_action_via(peer, relay, *actionKind, argument, &refusal);
  if (id == 0) {
    error = actText(refusal);
    return recordHxActionRow(destination, request, 0, DeliveryState::failed, error);
  }
  sent = true;
  noteSignalReport();
  return recordHxActionRow(destination, request, id, DeliveryState::queued, {});
}

}  // namespace tandrel::desktop
