// Station actions heard on AX.25, echoes asked for and heard, and relay
// refusals heard on the air.

#include <QCoreApplication>

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/fsq/multi_channel_session.h"
#include "core/runtimes/ax25_session_answers.h"
#include "core/runtimes/station_action_mapping.h"
#include "core/station/network_map.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/echo_settings.h"

namespace tandrel::desktop {

namespace {

using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Tdn2StationAction;

// Lower-cases and trims text for comparing calls. The lambda takes unsigned char because
// std::tolower is undefined for negative values, which a plain char above 127 can be. Text made
// only of blanks becomes empty.
std::string obsLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

QString obsUpper(const std::string& text) { return QString::fromStdString(text).trimmed().toUpper(); }

// An AX1200 signal-report answer as the history stores it: the pages read
// its figures back from this sentence, so its form is fixed.
std::string signalReportText(const std::string& station, const transport::ax25::Tdn2SignalMetricsReport& report) {
  // An empty station gives "The station" as the subject. With 12.34 dB and an offset of -15.4 Hz
  // the text reads "N0CALL heard you at 12.3 dB, offset -15 Hz". QString::arg writes these numbers
  // with a decimal point whatever the locale, which helps keep the form readable for the pages.
  // Without a measured figure the offset is left out too.
  const QString name = station.empty() ? EngineController::tr("The station") : obsUpper(station);
  if (!report.has_snr) return EngineController::tr("%1 heard you, but could not measure the signal").arg(name).toStdString();
  QString text = EngineController::tr("%1 heard you at %2 dB").arg(name).arg(report.snr_db, 0, 'f', 1);
  if (report.has_frequency_offset) text += EngineController::tr(", offset %1 Hz").arg(report.frequency_offset_hz, 0, 'f', 0);
  return text.toStdString();
}

bool obsIsShared(Tdn2StationAction action) {
  return action == Tdn2StationAction::shared_files_list || action == Tdn2StationAction::shared_file_fetch;
}

}  // namespace

// Handles three kinds of event. Progress of a request this station sent changes that request's row
// and returns. A request from another station becomes a new incoming row. An answer first settles
// the question it belongs to and is then filed as a row of its own, unless it is a bare status
// that could be written onto the question.
void EngineController::handleAxStationAction(const Ax25StationActionEvent& event) {
  using Type = Ax25StationActionEvent::Type;
  const WallTime wallNow{std::chrono::milliseconds(wallNowMs())};
  if (event.type == Type::queued || event.type == Type::sent || event.type == Type::failed ||
      event.type == Type::on_air) {
    // A progress event carries only the request id, so the row is found in two steps: id to row
    // id, then row id to cached row. If either is missing the event is dropped.
    const auto mapped = axRequestRows.find(event.request_id);
    if (mapped == axRequestRows.end()) return;
    const auto cached = historyRows.find(mapped->second);
    if (cached == historyRows.end()) return;
    // The changes are made on a copy, so the early returns below leave the cached row as it was.
    SlotMessage row = cached->second;
    ConversationMessage& m = row.message;
    if (event.type == Type::failed) {
      // Must be worked out before delivery is overwritten. When the same failure is reported again
      // for a failed row, the detail already stored stays.
      const bool sameFailure = m.delivery == DeliveryState::failed && m.ax_failure_reason &&
                               *m.ax_failure_reason == static_cast<std::uint8_t>(event.failure);
      m.delivery = event.failure == transport::ax25::Ax25FailureReason::cancelled_by_operator ? DeliveryState::cancelled
                                                                                            : DeliveryState::failed;
      if (!event.detail.empty() && !sameFailure) m.delivery_detail = event.detail;
    } else {
      // Progress events may arrive late. A cancelled or delivered row ignores them, and a sent row
      // takes only another sent, so a queued or on_air event after sent does not move it back.
      if (m.delivery == DeliveryState::cancelled || m.delivery == DeliveryState::delivered) return;
      if (m.delivery == DeliveryState::sent && event.type != Type::sent) return;
      m.delivery = event.type == Type::queued ? DeliveryState::queued
                   : event.type == Type::sent ? DeliveryState::sent
                                              : static_cast<DeliveryState>(3);
      // Once the request is on the air or sent, an earlier detail no longer applies and is
      // cleared. Queued keeps it.
      if (event.type != Type::queued) m.delivery_detail.clear();
    }
    if (event.failure != transport::ax25::Ax25FailureReason::none) {
      m.ax_failure_reason = static_cast<std::uint8_t>(event.failure);
    }
    // Zero stands for an id the event does not carry, so ids stored from an earlier event are
    // kept.
    if (event.session_id != 0) m.ax_session_id = event.session_id;
    if (event.message_id != 0) m.ax_object_id = event.message_id;
    upsertAxMessage(std::move(row), false);
    return;
  }

  const bool answer = event.type == Type::answer_received;
  const std::string peerKey = obsLower(event.station);
  SlotMessage row;
  ConversationMessage& m = row.message;
  // The id is built from the event's own numbers, so the same event gives the same row id again
  // within a run. A request in session 5, message 12, from N0CALL ends in
  // "ax-act-req-5-12-n0call". Answers have their own prefix, so a request and an answer with equal
  // numbers stay two rows.
  m.id = runIdPrefix + (answer ? "ax-act-rsp-" : "ax-act-req-") + std::to_string(event.session_id) + "-" +
         std::to_string(event.message_id) + "-" + peerKey;
  m.source = event.station;
  // A group request keeps the group as its destination. An answer is addressed to this station,
  // and the next line ties it to the group's thread instead.
  m.dest = !answer && !event.group.empty() ? event.group : endpointFor(ReceiveSource::ax1200).toStdString();
  if (answer && !event.group.empty()) m.group_thread = event.group;

  if (answer) {
    const auto mapped = axRequestRows.find(event.request_id);
    if (mapped != axRequestRows.end()) {
      if (const auto own = historyRows.find(mapped->second); own != historyRows.end()) {
        SlotMessage copy = own->second;
        ConversationMessage& o = copy.message;
        // For a group question the first answer is enough to mark it delivered. A direct question
        // is settled here only by an answer with a payload from the very station it was sent to;
        // an answer without one is dealt with further down, where its status matters.
        if (!event.group.empty()) {
          o.delivery = DeliveryState::delivered;
          clearUnansweredOutcome(o);
          upsertAxMessage(std::move(copy), false);
        } else if (!event.payload.empty() && !o.incoming && o.dest && *o.dest == event.station) {
          // The question stops waiting even if its row was already marked delivered, so this
          // stands outside the check below.
          waitingQuestions.erase(o.id);
          if (o.delivery != DeliveryState::delivered) {
            o.delivery = DeliveryState::delivered;
            clearUnansweredOutcome(o);
          }
          upsertAxMessage(std::move(copy), false);
        }
      }
    }
  }

  m.body.assign(event.payload.begin(), event.payload.end());
  m.incoming = true;
  m.delivery = DeliveryState::delivered;
  m.timestamp = wallNow;
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
  m.ax_session_id = event.session_id;
  m.ax_object_id = event.message_id;
  // An action with no matching command leaves the row's command at its default.
  if (const std::optional<DirectedCommand> command = engine::ax1200_command_for_action(event.action)) {
    m.command = *command;
  }
  // A relayed answer gets no signal figure and no receive time: the copy measured here was sent by
  // the relay, while the row names the answering station as its source. Requests keep both,
  // relayed or not.
  if (!answer || !event.relayed) {
    if (event.metrics.has_snr) m.snr = event.metrics.snr_db;
    // The order check rules out an empty or reversed span, and the rate check a division by zero.
    // At 48000 samples per second, samples 96000 to 168000 give 72000 / 48000 = 1.5 s.
    if (event.sample_rate != 0 && event.end_sample > event.first_sample) {
      m.rx_seconds = static_cast<double>(event.end_sample - event.first_sample) / event.sample_rate;
    }
  }
  if (!answer) {
    // The argument of a repeat to everyone holds both a command and a text. Splitting it replaces
    // the command mapped above and the raw body.
    if (event.action == Tdn2StationAction::repeat_to_all) {
      const auto [command, body] = echoRowFromArgument(QByteArray(m.body.data(), static_cast<qsizetype>(m.body.size())));
      m.command = command;
      m.body = body.toStdString();
    }
    // A mailbox name recognised as synthetic for this sender is not shown as the file name of a
    // mailbox write. For other actions the name is kept.
    if (!event.mailbox.empty() && !(event.action == Tdn2StationAction::mailbox_write &&
                                    is_synthetic_mailbox_name(event.mailbox, event.station))) {
      m.filename = event.mailbox;
    }
    // Shared-folder requests are marked through the file name, replacing a mailbox name set just
    // above. A list request is "zvk-lib"; a fetch adds the argument, so "notes.txt" gives "zvk-lib
    // notes.txt". The name has to be built before the body is cleared.
    if (event.action == Tdn2StationAction::shared_files_list) {
      m.filename = std::string("zvk-lib");
      m.body.clear();
    } else if (event.action == Tdn2StationAction::shared_file_fetch) {
      m.filename = "zvk-lib " + m.body;
      m.body.clear();
    }
    if (event.reference != 0) m.ax_reference_object_id = event.reference;
    if (event.relayed && !event.via.empty()) m.ax_via = event.via;
    upsertAxMessage(std::move(row), true);
    return;
  }

  // A signal report arrives as binary figures and is stored as a sentence. If it does not decode,
  // the payload stays as the body.
  if (event.action == Tdn2StationAction::signal_report) {
    transport::ax25::Tdn2SignalMetricsReport report;
    if (transport::ax25::decode_tdn2_signal_metrics(event.payload, report)) m.body = signalReportText(event.station, report);
  }
  if (!event.mailbox.empty()) m.filename = event.mailbox;
  m.ax_action_status = static_cast<std::uint8_t>(event.status);
  // Comes after the mailbox assignment on purpose: for shared-folder answers the marker must win.
  if (obsIsShared(event.action)) m.filename = std::string("zvk-lib");
  if (event.reference != 0) m.ax_reference_object_id = event.reference;
  if (event.relayed && !event.via.empty()) m.ax_via = event.via;
  const auto status = static_cast<std::uint8_t>(event.status);
  // A relayed direct answer shows that the station can handle such requests, so it is noted as a
  // capability. Group answers and the status values 3 and 4 are not counted.
  if (event.relayed && event.group.empty() && status != 3 && status != 4) {
    noteCapabilityFromRelayedAnswer(event.station, CapabilityWaveform::ax1200,
                                    event.action == Tdn2StationAction::heard_list ? kCapabilityHeardList
                                                                                  : kCapabilityStationActions);
  }
  // An answer without a payload carries only a status. It is written onto the question it belongs
  // to, and no row of its own is filed. If no question matches, the code goes on and files the
  // answer as a row.
  if (event.payload.empty()) {
    for (auto& [id, cached] : historyRows) {
      const ConversationMessage& o = cached.message;
      if (o.incoming || !o.dest || *o.dest != event.station) continue;
      // Three ways to find the question: by request id, by session and message, or by the object
      // the answer refers to. The tests for zero matter, because otherwise an id the event lacks
      // could match a row whose own id is zero.
      const bool matches =
          (event.request_id != 0 && event.request_id == o.client_request_id) ||
          (event.session_id != 0 && o.ax_session_id == event.session_id && o.ax_object_id == event.message_id) ||
          (event.reference != 0 && o.ax_object_id == event.reference);
      if (!matches) continue;
      // The row is copied, and the function returns right after the upsert, so the loop does not
      // go on using its reference or iterator once upsertAxMessage has run.
      SlotMessage copy = cached;
      ConversationMessage& c = copy.message;
      c.ax_action_status = status;
      if (obsIsShared(event.action)) {
        noteBearerSharedFolderAnswer(event.station, 1, event.action == Tdn2StationAction::shared_file_fetch, status,
                                     c.filename, static_cast<std::uint32_t>(event.request_id));
      }
      c.delivery = DeliveryState::delivered;
      // The status must already be in the copy, since the text is worked out from it. With no text
      // for the status, the unanswered outcome is cleared instead.
      const std::string detail = answerStatusText(c, event.station);
      if (!detail.empty()) {
        c.delivery_detail = detail;
      } else {
        clearUnansweredOutcome(c);
      }
      upsertAxMessage(std::move(copy), false);
      return;
    }
  }
  // Reached when the answer has a payload or no question matched. No question row is at hand, so
  // no file name is passed on, unlike in the loop above.
  if (obsIsShared(event.action)) {
    noteBearerSharedFolderAnswer(event.station, 1, event.action == Tdn2StationAction::shared_file_fetch, status,
                                 std::nullopt, static_cast<std::uint32_t>(event.request_id));
  }
  upsertAxMessage(std::move(row), true);
}

// Keeps a record of what this station answered by itself. Only two cases leave a trace: a repeat
// to everyone that was not accepted is noted on the channel, and a signal report becomes a history
// row. Other automatic answers return without one.
void EngineController::recordAxAutomaticAnswer(const Ax25AutomaticAnswer& answer) {
  const Ax25StationActionEvent& request = answer.request;
  const transport::ax25::Ax25StationActionResponse& response = answer.response;
  if (response.action == Tdn2StationAction::repeat_to_all && response.status != transport::ax25::Tdn2ActionStatus::accepted) {
    noteEchoOnChannel(request.station, false);
    return;
  }
  transport::ax25::Tdn2SignalMetricsReport report;
  // The decoding stands last in the condition because it also fills the report, so it runs only
  // for a signal report with status none.
  if (response.action != Tdn2StationAction::signal_report || response.status != transport::ax25::Tdn2ActionStatus::none ||
      !transport::ax25::decode_tdn2_signal_metrics(response.payload, report)) {
    return;
  }
  SlotMessage row;
  ConversationMessage& m = row.message;
  m.id = runIdPrefix + "ax-act-ans-" + request.station + "-" + std::to_string(request.session_id) + "-" +
         std::to_string(request.message_id);
  const std::string own = endpointFor(ReceiveSource::ax1200).toStdString();
  m.source = own;
  m.dest = request.station;
  if (!request.group.empty()) m.group_thread = request.group;
  if (request.relayed && !request.via.empty()) m.relay_via = request.via;
  // The sentence is written from the asker's side: it names this station as the one that heard, as
  // the asker would store it.
  m.body = signalReportText(own, report);
  m.command = DirectedCommand::SignalReport;
  m.role = MessageRole::automatic;
  m.timestamp = WallTime(std::chrono::milliseconds(wallNowMs()));
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.delivery = DeliveryState::sent;
  m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
  upsertAxMessage(std::move(row), false);
}

// Called when a relay was observed carrying a message on. It looks for the outgoing AX.25 row with
// the same session, message, relay and destination, and updates the first match only.
void EngineController::applyAxRelayCarry(const transport::ax25::Ax25RelayCarryObservation& observation) {
  for (const auto& [id, cached] : historyRows) {
    const ConversationMessage& m = cached.message;
    if (m.incoming || m.transport_kind != transport::LinkTransportKind::ax25 || !m.relay_via || m.relay_via->empty() ||
        m.ax_session_id != observation.session_id || m.ax_object_id != observation.message_id || !m.dest ||
        !evidence_call_equal(*m.relay_via, observation.relay) || !evidence_call_equal(*m.dest, observation.destination)) {
      continue;
    }
    // The turn is noted before the progress check, so a repeated observation still reaches
    // noteTurnCarried even when the row no longer changes.
    noteTurnCarried(id, now());
    SlotMessage copy = cached;
    ConversationMessage& c = copy.message;
    // Progress moves only from 1 to 2, so carried_at keeps the time of the first observation.
    if (c.relay_progress == 1) {
      c.relay_progress = 2;
      c.carried_evidence = static_cast<RouteEvidenceKind>(2);
      c.carried_at = WallTime(std::chrono::milliseconds(wallNowMs()));
    }
    // After a repeated observation the copy equals the cached row, and the write is skipped.
    const bool same = c.relay_progress == m.relay_progress && c.end_to_end == m.end_to_end &&
                      c.carried_evidence == m.carried_evidence && c.delivered_evidence == m.delivered_evidence &&
                      c.carried_at == m.carried_at && c.delivered_at == m.delivered_at;
    if (!same) upsertAxMessage(std::move(copy), false);
    return;
  }
}

// Files a row for traffic this station relayed for others. The source is this station, because it
// made the transmission; the station that began the traffic is kept in relayed_from.
void EngineController::recordAxRelayForward(const transport::ax25::Ax25RelayForwardObservation& observation) {
  SlotMessage row;
  ConversationMessage& m = row.message;
  m.id = runIdPrefix + "ax-relay-" + observation.origin + "-" + std::to_string(observation.session_id) + "-" +
         std::to_string(observation.message_id);
  m.source = endpointFor(ReceiveSource::ax1200).toStdString();
  m.dest = observation.destination;
  m.relayed_from = observation.origin;
  QString what;
  // The category only chooses the words. An unknown one reads "traffic", so the row is still
  // written.
  switch (observation.category) {
    case 1: what = tr("a message"); break;
    case 2: what = tr("a station action"); break;
    case 3: what = tr("a control frame"); break;
    case 4: what = tr("file traffic"); break;
    default: what = tr("traffic"); break;
  }
  m.body = tr("Relayed %1 for %2").arg(what, obsUpper(observation.origin)).toStdString();
  m.role = MessageRole::carried;
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.ax_session_id = observation.session_id;
  m.ax_object_id = observation.message_id;
  m.delivery = DeliveryState::sent;
  const WallTime wallNow{std::chrono::milliseconds(wallNowMs())};
  m.timestamp = wallNow;
  // heard_at is on the steady clock and the row needs wall time, so the age is taken on the steady
  // clock and subtracted from the wall time. If a frame was heard 4.7 s ago at 12:00:10, the row
  // stores 12:00:05.3 and the detail says 4 s, as the cast cuts off the fraction. Below one second
  // there is no detail.
  const auto ago = now() - observation.heard_at;
  m.relay_heard_at = wallNow - std::chrono::duration_cast<WallTime::duration>(ago);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
  if (seconds >= 1) m.delivery_detail = tr("Heard %1 s before it was retransmitted.").arg(seconds).toStdString();
  upsertAxMessage(std::move(row), false);
}

// Learns from a relayed FSQ signal report that the station behind the relay answers station
// actions. The credit goes to relayed_from, not to the source that was heard. Rows where the two
// are equal are skipped, as nothing was relayed between them.
void EngineController::noteFsqRelayedAnswer(const ConversationMessage& row) {
  if (!row.incoming || row.command != DirectedCommand::None || !row.source || !row.relayed_from ||
      row.relayed_from->empty() || *row.relayed_from == *row.source || !addressedToMe(row) ||
      !parse_signal_report_reply(row.body)) {
    return;
  }
  noteCapabilityFromRelayedAnswer(*row.relayed_from, CapabilityWaveform::fsq, kCapabilityStationActions);
}

// Remembers a text this station asked another to repeat to everyone, so that noteEchoHeard can
// recognise it on the air. Entries are added at the end, which keeps the list in order of age.
void EngineController::notePendingEcho(const std::string& station, const std::string& text) {
  std::vector<StationService::PendingEcho>& echoes = stations_->pendingEchoes;
  const SteadyTime at = now();
  // Entries more than 600 s old go first, so they do not use up the limit. One asked exactly 600 s
  // ago is still kept.
  echoes.erase(std::remove_if(echoes.begin(), echoes.end(),
                              [&](const StationService::PendingEcho& e) { return at - e.askedAt > std::chrono::seconds(600); }),
               echoes.end());
  // The front entry is the oldest, so a full list gives that one up for the new request.
  if (echoes.size() >= StationService::kPendingEchoLimit) echoes.erase(echoes.begin());
  std::string trimmed = text;
  // For a text of blanks only, find_first_not_of returns npos and erase clears the whole string.
  // Such an entry is stored empty, and noteEchoHeard skips it; an empty text would otherwise be
  // found in any body.
  trimmed.erase(0, trimmed.find_first_not_of(' '));
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
  echoes.push_back({obsLower(station), std::move(trimmed), at});
}

// Recognises an awaited echo and tells the user once. The station must be the one asked, and the
// stored text must appear somewhere in the body, with the same case, so words added around it do
// no harm.
void EngineController::noteEchoHeard(const ConversationMessage& row) {
  std::vector<StationService::PendingEcho>& echoes = stations_->pendingEchoes;
  if (!row.incoming || !row.source || echoes.empty()) return;
  // An echo is meant for everyone, so only rows with no destination, "allcall" or "cqcqcq" count.
  // The comparison is exact and expects lower case.
  if (row.dest && !row.dest->empty() && *row.dest != "allcall" && *row.dest != "cqcqcq") return;
  const std::string source = obsLower(*row.source);
  for (auto it = echoes.begin(); it != echoes.end(); ++it) {
    if (it->station != source || it->text.empty() || row.body.find(it->text) == std::string::npos) continue;
    // The notice reads the entry through the iterator, so it comes before the erase, which makes
    // the iterator invalid. The return that follows also means one heard row settles one entry,
    // the oldest that fits.
    Q_EMIT mailActivity(QString::fromStdString(it->station),
                        tr("Repeated: %1 said your message to everyone - %2")
                            .arg(obsUpper(it->station), QString::fromStdString(it->text)),
                        ServiceNoticeBrief{});
    echoes.erase(it);
    return;
  }
}

// When a relay says it will not carry a message, this finds the outgoing row it most likely refers
// to and writes the reason into its delivery detail. The refusal names only the station that was
// to be reached, so the row is found by destination, relay and age.
void EngineController::noteRelayRefusalHeard(const ConversationMessage& row) {
  if (!row.incoming || !row.source || !addressedToThisStation(row)) return;
  const std::optional<transport::ax25::RelayRefusal> refusal = transport::ax25::parse_relay_refusal(row.body);
  if (!refusal) return;
  // If the refusal was itself relayed, the refuser is the station it came from, not the last one
  // heard.
  const std::string refuser = obsLower(row.relayed_from && !row.relayed_from->empty() ? *row.relayed_from : *row.source);
  const std::string refused = obsLower(refusal->station);
  const WallTime wallNow{std::chrono::milliseconds(wallNowMs())};
  std::string winner;
  // Only the last 180 s can hold the refused row: the time-ordered list is
  // walked back over them, and the newest candidate wins.
  const MessageList& rows = messages();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const ConversationMessage& m = it->message;
    if (wallNow - m.timestamp > std::chrono::seconds(180)) break;
    if (m.incoming || !m.relay_via || m.relay_via->empty() || !m.dest || obsLower(*m.dest) != refused) continue;
    // A row already carried, confirmed end to end or given an action status has got past the
    // relay, so the refusal cannot be about it.
    if (m.relay_progress == 2 || m.end_to_end == 1 || m.ax_action_status) continue;
    if (m.delivery == DeliveryState::queued || static_cast<int>(m.delivery) == 1 || m.delivery == DeliveryState::failed ||
        m.delivery == DeliveryState::cancelled || m.delivery == DeliveryState::delivered) {
      continue;
    }
    if (m.delivery_detail.rfind("Not relayed", 0) == 0) continue;
    // relay_via may name several relays separated by semicolons. The names are compared whole
    // after trimming, so "alfa; bravo" matches a refusal from "bravo" but not one from "brav".
    bool hop = false;
    for (const QString& part : QString::fromStdString(*m.relay_via).split(QLatin1Char(';'))) {
      hop = hop || part.trimmed().toLower().toStdString() == refuser;
    }
    if (!hop) continue;
    winner = m.id;
    break;
  }
  // The row was found in the message list but is changed in historyRows, so it must be there too.
  // Without the count check, the operator[] below would create an empty row.
  if (winner.empty() || !historyRows.count(winner)) return;
  const std::string id = winner;
  SlotMessage& cached = historyRows[id];
  // Only the detail changes; the delivery state stays as it was. The reason separates a relay that
  // does not relay now from one that is busy, where a later try may work.
  cached.message.delivery_detail =
      (refusal->reason == transport::RelayRefusalReason::not_relaying
           ? tr("Not relayed: %1 does not relay for other stations now.")
           : tr("Not relayed: %1 is busy (its relay allowance is spent). Try again later."))
          .arg(obsUpper(refuser))
          .toStdString();
  // Several action ids may point at the row, so the whole map is walked. erase returns the next
  // iterator, since the erased one may not be advanced.
  for (auto it = hxActionRows.begin(); it != hxActionRows.end();) it = it->second == id ? hxActionRows.erase(it) : std::next(it);
  waitingQuestions.erase(id);
  // The cached row was changed in place and not through an upsert, so the revision, the change
  // note, the store and the snapshot have to be brought up to date here. The store is optional and
  // is checked first.
  ++historyRevision;
  noteHistoryTouch(id);
  if (historyStore) historyStore->upsert({cached});
  notifySnapshot();
}

}  // namespace tandrel::desktop
