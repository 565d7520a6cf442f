// Requests this station does not answer while its answers are held: one
// channel note per asking station, reason and waveform in ten minutes.

#include <QCoreApplication>

#include "core/runtimes/station_action_mapping.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_hold.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/links/radio_technology.h"
#include "desktop/profile/relay_settings.h"

namespace tandrel::desktop {

namespace {

// Gives a callsign one spelling, so " n0call " and "N0CALL" both become "N0CALL".
// rateLimitedChannelNote upper-cases the station again for its key but does not trim it, so the
// trimming here is what keeps stray spaces from starting a second ten-minute window for the same
// station.
QString heldUpper(const std::string& text) { return QString::fromStdString(text).trimmed().toUpper(); }

// The labels are plain literals and stay the same in every interface language. The switch has no
// default, so a value outside the three falls through to the empty string below.
QString waveformLabelOf(ReceiveSource waveform) {
  switch (waveform) {
    case ReceiveSource::fsq: return QStringLiteral("FSQ");
    case ReceiveSource::ax1200: return QStringLiteral("AX1200");
    case ReceiveSource::hx48: return QStringLiteral("HX48");
  }
  return {};
}


}  // namespace

// Gives two texts for a command: first a fixed English name, which goes into the note's request
// field, then a phrase translated in the EngineController context, which completes "%1 asked for
// %2". Nullopt means the command has no wording here: noteHeldFsqRequest then writes no note,
// while the AX1200 and HX48 paths fall back to "station action".
std::optional<std::pair<QString, QString>> held_request_words(DirectedCommand command) {
  const auto words = [](const char* name, const char* phrase) {
    return std::optional(std::pair(QString::fromLatin1(name),
                                   QCoreApplication::translate("tandrel::desktop::EngineController", phrase)));
  };
  switch (command) {
    case DirectedCommand::SignalReport: return words("signal report", "a signal report");
    case DirectedCommand::Repeat: return words("repeat", "a repeat");
    case DirectedCommand::DelayedRepeat: return words("delayed repeat", "a delayed repeat");
    case DirectedCommand::Location: return words("location", "the location (QTH)");
    case DirectedCommand::News: return words("news", "the news (QTC)");
    case DirectedCommand::Relay: return words("relay", "a relay");
    case DirectedCommand::MailboxWrite: return words("mailbox write", "a mailbox write");
    case DirectedCommand::MailboxRead: return words("mailbox read", "a mailbox read");
    case DirectedCommand::Software: return words("software", "the software version");
    case DirectedCommand::HeardList: return words("heard list", "the heard list");
    case DirectedCommand::Wake: return words("wake", "a wake-up");
    default: return std::nullopt;
  }
}

// Puts into words why an answer is held. The first match wins, so a receive-only station in net
// mode reports receive only. An empty string means no reason was found, and heldAnswerNote then
// writes nothing. The text is also part of the rate-limit key, so a change of wording starts a new
// window.
QString EngineController::answerHoldReason(ReceiveSource waveform, bool companion) const {
  if (receiveOnly) return tr("receive only: no audio output");
  if (netMode) return tr("net mode is on");
  // The remaining reasons concern a companion receiver on a waveform other than the selected one.
  // The setting is looked at before the band policy, so a station set to listen is told that,
  // whatever the rig reports.
  if (companion && waveform != receiveSourceOf(radioConfig.technology)) {
    if (radioConfig.otherWaveforms != 2) return tr("listening only (Other waveforms is set to Listen)");
    if (!companionPolicy.mayTransmit[static_cast<std::size_t>(waveform)]) {
      // The band source selects which fact is quoted: the dial, the rig's mode, or the selected
      // technology when neither is given. The dial is divided by 1e6 and shown with three
      // decimals, so 14074000 reads "14.074 MHz". Missing values fall back to 0 or an empty
      // string.
      switch (companionPolicy.bandSource) {
        case 1:
          return tr("listening only (the rig is on %1 MHz, HF)").arg(policyDial.value_or(0.0) / 1e6, 0, 'f', 3);
        case 2: return tr("listening only (the rig reports %1)").arg(policyRigMode.value_or(QString()));
        default:
          return tr("listening only (%1 selected, radio taken to be on HF)")
              .arg(radioTechnologyLabel(radioConfig.technology));
      }
    }
  }
  return {};
}

// The quick test the three note paths make before they build a request. It does not test the same
// things as answerHoldReason: a companion that may not transmit counts as held here even when its
// waveform is the selected one, and then the reason comes back empty and no note follows. The
// waveform's enum value is the index into mayTransmit, so the two must keep the same order.
bool EngineController::answersHeld(ReceiveSource waveform, bool companion) const {
  if (netMode || receiveOnly) return true;
  return companion && !companionPolicy.mayTransmit[static_cast<std::size_t>(waveform)];
}

// Builds a channel note unless the same waveform, station and key text had one in the last 600
// seconds. It only returns the entry; the caller has to append it. Though const, it changes the
// note times and the drop counter, which live in the station service behind a pointer.
std::optional<ChannelLog::Entry> EngineController::rateLimitedChannelNote(ReceiveSource waveform,
                                                                          const HeldRequest& request,
                                                                          const QString& keyText, const QString& text,
                                                                          const QString& outcome, bool held) const {
  // With no log, or a retention of 0 hours, it leaves before the note times are touched, so no
  // window is opened for a note that could not be kept.
  if (!channelLog || channelRetentionHours() == 0) return std::nullopt;
  StationService& s = *stations_;
  const SteadyTime at = now();
  // Old times are removed before the lookup and the size check, so an expired key neither blocks a
  // new note nor takes up room. A note written at second 0 still blocks at 599 s and no longer at
  // 600 s.
  s.heldNoteTimes.eraseIf([&](const auto& entry) { return at - entry.second >= std::chrono::seconds(600); });
  // The kind of request is not in the key. A station that asks for a signal report and two minutes
  // later for the news, both held because net mode is on, gets one note, about the signal report.
  const std::string key = std::to_string(static_cast<int>(waveform)) + "|" + request.station.toUpper().toStdString() +
                          "|" + keyText.toStdString();
  if (s.heldNoteTimes.find(key)) return std::nullopt;
  if (s.heldNoteTimes.size() >= s.heldNoteTimes.limit()) {
    // Forged callsigns would fill the memory: past its bound a note is
    // counted, not written.
    ++s.heldNotesDropped;
    return std::nullopt;
  }
  // The time is set only once the note is certain to be returned. A repeat inside the window
  // returns earlier, so it does not push the window further out.
  s.heldNoteTimes.set(key, at);
  ChannelLog::Entry entry;
  entry.kind = ChannelLog::kKindOther;
  entry.slot = request.slot;
  entry.atMs = wallNowMs();
  entry.text = text;
  entry.assuranceClass = 1;
  entry.localNote = ChannelLocalNote{request.station.toUpper(), request.destination.toUpper(), request.request, outcome,
                                     held};
  return entry;
}

// Fills in the wording for mail kinds 1 (announce) and 2 (delivery) and returns false for other
// kinds, leaving the request as it was. The station must be set before the call, because the
// sentence is built from it.
bool EngineController::heldMailRequest(int mailKind, HeldRequest& request) {
  if (mailKind != 1 && mailKind != 2) return false;
  const bool announce = mailKind == 1;
  request.request = announce ? QStringLiteral("mail announce") : QStringLiteral("mail delivery");
  request.sentence = announce ? tr("%1 announced mail for this station").arg(request.station)
                              : tr("%1 delivered mail to this station").arg(request.station);
  return true;
}

// Joins the reason and the request into one note for the three waveforms. The reason is both the
// outcome's text and the rate-limit key, so a station held for a new reason is noted again within
// the ten minutes.
std::optional<ChannelLog::Entry> EngineController::heldAnswerNote(ReceiveSource waveform, bool companion,
                                                                  const HeldRequest& request) const {
  if (!channelLog || channelRetentionHours() == 0 || request.station.isEmpty()) return std::nullopt;
  const QString reason = answerHoldReason(waveform, companion);
  if (reason.isEmpty()) return std::nullopt;
  const QString outcome = tr("not answered: %1").arg(reason);
  // The three texts go into one arg call, which replaces the markers in a single pass. With
  // chained calls, a file name holding "%3" inside the sentence would be taken for a marker.
  const QString text = tr("Not answered on %1: %2 — %3.").arg(waveformLabelOf(waveform), request.sentence, reason);
  return rateLimitedChannelNote(waveform, request, reason, text, outcome, false);
}

// Notes a held FSQ request, but only one this station would otherwise have considered: automatic
// replies on, checksum verified, trusted, with a source, and addressed here. The engine is
// recognised as the companion by pointer, so a null engine counts as the main one.
void EngineController::noteHeldFsqRequest(FsqEngine* fsq, const ConversationMessage& row, std::uint64_t slot) {
  const bool companion = fsq && fsq == impl_->companionFsqEngine.get();
  if (!answersHeld(ReceiveSource::fsq, companion)) return;
  if (!radioConfig.autoreply || !row.incoming || !(row.crc_valid || row.crc16_verified) ||
      row.assurance != MessageAssurance::trusted || !row.source || row.source->empty() || !addressedToMe(row)) {
    return;
  }
  // A relay is only carried for a row whose framing needed no repair.
  if (row.command == DirectedCommand::Relay && (!radioConfig.relayForwardFsq || row.repaired)) return;
  if (row.command == DirectedCommand::MailboxWrite && !radioConfig.mailbox) return;
  const std::optional<std::pair<QString, QString>> words = held_request_words(row.command);
  if (!words) return;
  HeldRequest request;
  // For a relayed row the asker is the station the request came from, not the relay that was
  // heard, so the ten-minute window belongs to the asker.
  const std::string& asker = row.relayed_from && !row.relayed_from->empty() ? *row.relayed_from : *row.source;
  request.station = heldUpper(asker);
  request.destination = row.dest ? QString::fromStdString(*row.dest) : QString();
  request.request = words->first;
  request.sentence = tr("%1 asked for %2").arg(request.station, words->second);
  // A software request is shown as a capability question, so it has the same wording as the HX48
  // capability request in heldHxNote.
  if (row.command == DirectedCommand::Software) {
    request.request = QStringLiteral("capabilities");
    request.sentence = capabilityAskedOfUsText(QString::fromStdString(asker));
  }
  request.slot = slot;
  if (std::optional<ChannelLog::Entry> entry = heldAnswerNote(ReceiveSource::fsq, companion, request)) {
    appendChannelRows({std::move(*entry)});
  }
}

// The AX1200 counterpart of noteHeldFsqRequest. The event does not say which session it came from,
// so the companion is found by comparing the session being pumped with the companion's own. The
// test holds only while pumpingAxSession is set for that event.
void EngineController::noteHeldAxRequest(const transport::ax25::Ax25StationActionEvent& event) {
  using transport::ax25::Tdn2StationAction;
  const bool companion = impl_->companionAx1200Runtime && pumpingAxSession == &impl_->companionAx1200Runtime->session();
  if (!answersHeld(ReceiveSource::ax1200, companion)) return;
  // Only direct requests are noted. A group request, an event without a station, and a relayed
  // request while answers to relayed ones are switched off all end here.
  if (event.type != transport::ax25::Ax25StationActionEvent::Type::request_received || !event.group.empty() ||
      event.station.empty() || !radioConfig.autoreply || (event.relayed && !radioConfig.relayAnswerRelayed)) {
    return;
  }
  if (event.action == Tdn2StationAction::alert) return;
  if ((event.action == Tdn2StationAction::mailbox_write || event.action == Tdn2StationAction::mailbox_read) &&
      !radioConfig.mailbox) {
    return;
  }
  HeldRequest request;
  request.station = heldUpper(event.station);
  request.destination = endpointFor(ReceiveSource::ax1200);
  // Shared-file actions are worded first and do not depend on the command mapping. An action
  // without a command, or whose command has no words, is still noted as "station action".
  if (event.action == Tdn2StationAction::shared_files_list || event.action == Tdn2StationAction::shared_file_fetch) {
    request.request = QStringLiteral("shared files");
    request.sentence = tr("%1 asked for the shared files").arg(request.station);
  } else if (const auto command = engine::ax1200_command_for_action(event.action);
             command && held_request_words(*command)) {
    const auto words = held_request_words(*command);
    request.request = words->first;
    request.sentence = tr("%1 asked for %2").arg(request.station, words->second);
  } else {
    request.request = QStringLiteral("station action");
    request.sentence = tr("%1 asked for a station action").arg(request.station);
  }
  if (std::optional<ChannelLog::Entry> entry = heldAnswerNote(ReceiveSource::ax1200, companion, request)) {
    appendChannelRows({std::move(*entry)});
  }
}

// Turns an HX48 service event into a note where it asks something of this station. Unlike the FSQ
// and AX1200 paths it appends nothing and returns the entry. The branches set the station before
// the sentence, since the sentence quotes it.
std::optional<ChannelLog::Entry> EngineController::heldHxNote(const ZvkServiceEvent& event,
                                                             hx48::Hx48ServiceSession* session) const {
  const bool companion = session && session == impl_->companionHxSession.get();
  if (!answersHeld(ReceiveSource::hx48, companion)) return std::nullopt;
  HeldRequest request;
  request.destination = endpointFor(ReceiveSource::hx48);
  if (const auto* e = std::get_if<ZvkActionRequestObserved>(&event)) {
    // A request the session has already answered needs no note, nor does one for a group or one
    // that arrives while automatic replies are off.
    if (e->answered || !e->group.empty() || !radioConfig.autoreply) return std::nullopt;
    const auto kind = static_cast<StationActionKind>(e->kind);
    if (kind == StationActionKind::alert) return std::nullopt;
    if ((kind == StationActionKind::mailbox_write || kind == StationActionKind::mailbox_read) && !radioConfig.mailbox) {
      return std::nullopt;
    }
    if (kind == StationActionKind::relay_request && !radioConfig.relayForwardHx48) return std::nullopt;
    request.station = heldUpper(e->station);
    if (kind == StationActionKind::shared_files_list || kind == StationActionKind::shared_file_fetch) {
      request.request = QStringLiteral("shared files");
      request.sentence = tr("%1 asked for the shared files").arg(request.station);
    } else {
      // The heard list is mapped here by hand; the other kinds go through hx48_command_for_kind. A
      // kind that yields no command or no words keeps the general "station action" text.
      const std::optional<DirectedCommand> command =
          kind == StationActionKind::heard_list ? std::optional(DirectedCommand::HeardList) : hx48_command_for_kind(kind);
      const auto words = command ? held_request_words(*command) : std::nullopt;
      request.request = words ? words->first : QStringLiteral("station action");
      request.sentence = words ? tr("%1 asked for %2").arg(request.station, words->second)
                               : tr("%1 asked for a station action").arg(request.station);
    }
  } else if (const auto* f = std::get_if<ZvkChannelFrame>(&event)) {
    // Frames are looked at only when direction is 0 and the destination is this station's HX48
    // name, compared without regard to case.
    if (f->direction != 0 || f->station.empty() ||
        QString::fromStdString(f->destination).compare(endpointFor(ReceiveSource::hx48), Qt::CaseInsensitive) != 0) {
      return std::nullopt;
    }
    request.station = heldUpper(f->station);
    // The request is recognised by English words in the frame's summary, so these phrases must
    // match the text the summary is written with. A summary that matches neither phrase nor a mail
    // kind gives no note. Automatic replies gate the heard list and capability requests, but not
    // mail.
    if (f->summary.find("heard list request") != std::string::npos) {
      if (!radioConfig.autoreply) return std::nullopt;
      request.request = QStringLiteral("heard list");
      // The result is used without a check, which holds only as long as held_request_words keeps
      // its HeardList case.
      request.sentence = tr("%1 asked for %2").arg(request.station, held_request_words(DirectedCommand::HeardList)->second);
    } else if (f->summary.find("capability request") != std::string::npos) {
      if (!radioConfig.autoreply) return std::nullopt;
      request.request = QStringLiteral("capabilities");
      request.sentence = capabilityAskedOfUsText(request.station);
    } else if (!heldMailRequest(held_mail_kind_in_words(f->summary), request)) {
      return std::nullopt;
    }
  } else if (const auto* o = std::get_if<ZvkFileServiceEvent>(&event)) {
    const transport::ZvkFileTransferEvent& offer = o->event;
    // Transfer id 0 is an offer the session did not take up; one it took
    // up was answered.
    if (offer.type != transport::ZvkFileTransferEventType::incoming_started || offer.transfer_id != 0 ||
        offer.station.empty()) {
      return std::nullopt;
    }
    request.station = heldUpper(offer.station);
    request.request = QStringLiteral("file offer");
    // An offer without a name gets its own sentence, so the note does not end in an empty file
    // name.
    request.sentence = offer.file_name.empty()
                           ? tr("%1 offered a file").arg(request.station)
                           : tr("%1 offered the file %2").arg(request.station, QString::fromStdString(offer.file_name));
  } else if (const auto* c = std::get_if<ZvkChatReceived>(&event)) {
    // Only a verified chat sent directly to a station counts as waiting for an acknowledgement;
    // group chats are left out.
    if (!c->verified || c->to_group || c->from.empty()) return std::nullopt;
    request.station = heldUpper(c->from);
    request.request = QStringLiteral("chat acknowledgement");
    request.sentence = tr("%1 sent a chat that needs an acknowledgement").arg(request.station);
  } else {
    return std::nullopt;
  }
  return heldAnswerNote(ReceiveSource::hx48, companion, request);
}

}  // namespace tandrel::desktop
