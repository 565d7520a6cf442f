// Routing of an AX.25 application session's queues, once per turn, and the
// filing of its received messages and monitor events.

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "core/runtimes/ax25_application_session.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

std::string axFilingLower(std::string_view text) {
  // Trimmed and lower-case, as own addresses are.
  std::size_t a = 0;
  std::size_t b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  // Text of nothing but spaces leaves a equal to b and gives an empty string.
  std::string out(text.substr(a, b - a));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The length is passed along, so a zero byte inside the text does not cut it short. Bytes that are
// not valid UTF-8 come out as replacement characters instead of failing.
QString axFilingText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool axFilingStartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Digipeater entries that only steer gateways are not part of the path shown.
bool axFilingGatewayOnly(const std::string& hop) {
  // Drops what follows the first hyphen, so "nogate-1" becomes "nogate" and then matches in upper
  // case. Without a hyphen find gives npos and the whole entry is taken.
  std::string call = hop.substr(0, hop.find('-'));
  std::transform(call.begin(), call.end(), call.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return call == "NORLY" || call == "RFONLY" || call == "NOGATE";
}

}  // namespace

// Drains the session's queues once and returns whether something changed that the caller should
// show. Each kind of event goes to its own handler, and the rows they produce are collected and
// written at the end.
bool EngineController::pumpAxSession(Ax25ApplicationSession& session, SteadyTime now, bool channelBusy) {
  // The earlier value is kept, so a nested call puts back the outer session and not null.
  // handleAxMonitor reads this pointer to look up capabilities in the session being drained.
  Ax25ApplicationSession* const previous = pumpingAxSession;
  pumpingAxSession = &session;
  // Monitor rows of the whole drain go to the channel log in one write.
  ChannelRows monitorRows;
  ChannelRows* const previousRows = axMonitorRows;
  axMonitorRows = &monitorRows;
  // A destructor does this so that the pointers are put back and the rows written on each way out,
  // an exception included. historyWrites is declared later and so is destroyed first: its end
  // comes before the channel rows go out.
  struct Restore {
    EngineController& hub;
    Ax25ApplicationSession* session;
    ChannelRows* rows;
    ChannelRows& pending;
    ~Restore() {
      // Cleared before the rows are appended, so a row added during that write does not land in
      // the list being handed over.
      hub.axMonitorRows = rows;
      hub.pumpingAxSession = session;
      hub.appendChannelRows(std::move(pending));
    }
  } restore{*this, previous, previousRows, monitorRows};
  // History rows of the whole drain go to the store in one write too.
  HistoryWriteBatch historyWrites(*this);

  absorbAxCapabilityRecords(session);
  bool changed = refreshAxHeardStations(session);

  // Each poll below gives only what its queue holds: when none holds
  // anything, every one would answer false at once. Asked again after the
  // mail holdings, since handling what came first may queue more.
  if (session.host_events_waiting()) {
    while (std::optional<RadioRuntimeEvent> event = session.poll_event()) {
      changed = true;
      // The cases go by position in the event's variant. The default takes what is left for a
      // fault, and std::get throws on another type, so a new kind of event needs a case of its
      // own.
      switch (event->value.index()) {
        case kRadioEventMonitor: handleAxMonitor(std::get<kRadioEventMonitor>(event->value)); break;
        case kRadioEventInbound: handleAxInbound(std::get<kRadioEventInbound>(event->value)); break;
        // Nothing to file for a transmit event, though it still counts as a change.
        case kRadioEventTransmit: break;
        default: {
          const auto [text, error] = runtimeFaultWording(std::get<RadioRuntimeFault>(event->value));
          // The wording helper also decides whether the operator sees an error or a plain notice.
          if (error) {
            Q_EMIT errorOccurred(text);
          } else {
            Q_EMIT noticeOccurred(text);
          }
          break;
        }
      }
    }
    transport::ax25::Ax25DeliveryEvent delivery;
    // One object is reused for the whole loop; each successful poll fills it for the handler.
    while (session.poll_delivery_event(delivery)) {
      changed = true;
      applyAxDelivery(delivery);
    }
    transport::ax25::Ax25RelayCarryObservation carry;
    while (session.poll_relay_carry_observation(carry)) {
      changed = true;
      applyAxRelayCarry(carry);
    }
    transport::ax25::Ax25RelayForwardObservation forward;
    while (session.poll_relay_forward_observation(forward)) {
      changed = true;
      recordAxRelayForward(forward);
    }
    transport::ax25::Ax25ReceiptObservation receipt;
    while (session.poll_receipt_observation(receipt)) {
      changed = true;
      // The braces fill the receipt by position, so this list has to follow the order of its
      // fields. The observation's station becomes the addressee, which applyReceipt compares with
      // this station's own name.
      applyReceipt(receipt.sender,
                   transport::ZvkReceipt{receipt.kind, receipt.station, receipt.message_id, receipt.digest,
                                         receipt.minute},
                   transport::LinkTransportKind::ax25);
    }
    transport::ZvkMailEvent mail;
    while (session.poll_zvk_mail_event(mail)) {
      // The call stands on the left of the || on purpose of evaluation: the other way round, a
      // true changed would skip it and the event already taken from the queue would be lost.
      changed = handleMailEvent(mail, "ax1200", EventSource(&session)) || changed;
    }
  }
  // Every turn: the ids of the letters being delivered, not every held letter.
  recordDeliveringMail(session.mail_delivering(), "ax1200");
  if (session.host_events_waiting()) {
    transport::ax25::Ax25FileEvent file;
    while (session.poll_file_event(file)) {
      changed = true;
      handleAxFileEvent(file);
    }
    transport::ZvkFileTransferEvent zvkFile;
    while (session.poll_zvk_file_event(zvkFile)) {
      changed = true;
      recordZvkFileEvent(zvkFile, "ax1200", EventSource(&session));
    }
    transport::ax25::Ax25StationActionEvent action;
    while (session.poll_station_action_event(action)) {
      changed = true;
      handleAxStationAction(action);
      noteHeldAxRequest(action);
    }
    Ax25AutomaticAnswer answer;
    while (session.poll_automatic_answer(answer)) {
      changed = true;
      recordAxAutomaticAnswer(answer);
    }
    // Echoes are only noted on the channel and do not count as a change.
    std::string echoed;
    while (session.poll_echo_sent(echoed)) noteEchoOnChannel(echoed, true);
  }

  // An interval of 0 or less turns the announcement off, even with presence enabled.
  const int interval = radioConfig.presenceIntervalMinutes;
  if (radioConfig.presenceEnabled && interval > 0 && !channelBusy && !netMode && !receiveOnly &&
      now - lastPresenceAt >= std::chrono::minutes(interval)) {
    // The time moves only when the session accepts the announcement. A refusal, or a busy channel
    // above, leaves it due, so the next turn tries again and does not wait a whole interval.
    if (session.announce_presence(radioConfig.presenceStatus.trimmed().toStdString())) {
      lastPresenceAt = now;
      notePresenceSent();
    }
  }

  // Counting comes before the two notes, so drops found in this turn can be part of a summary
  // written in the same turn.
  countAirLinkDrops(session, now);
  noteAirIntakeDrops(now);
  noteAirLinkLeftOut(now);

  StationActionAttention attention;
  // This queue is polled on each turn, outside the host_events_waiting checks above.
  while (session.poll_station_action_attention(attention)) {
    changed = true;
    Q_EMIT stationAttention(axFilingText(attention.station), axFilingText(attention.text),
                            attention.kind == StationActionAttention::Kind::alert, attention.relayed);
  }
  return changed;
}

// Turns the session's running totals into what is new since the last turn and hands that to the
// intake budgets, which noteAirIntakeDrops later reports from.
void EngineController::countAirLinkDrops(const Ax25ApplicationSession& session, SteadyTime now) {
  // Every turn: the drop counters alone, not the statistics they are part of.
  const transport::ax25::Ax25DropCounts stats = session.endpoint_drop_counts();
  // The order is relied on below: position 2 is charged to the messages, positions 0 and 1 to the
  // monitor rows. airLinkDropsSeen uses the same positions.
  const std::array<std::uint64_t, 3> dropped = {stats.link_stats.dropped, stats.monitor_dropped,
                                                stats.inbound_dropped};
  // A new session counts from zero.
  if (&session != airLinkDropsSession) {
    // Sessions are told apart by address. Keeping the old totals would make the first counts of a
    // new session be taken for a difference.
    airLinkDropsSession = &session;
    airLinkDropsSeen = {};
  }
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    // With 10 seen and 14 now, 4 are new. A total below the one seen means that the counter began
    // again, so with 10 seen and 3 now, all 3 are new.
    const std::uint64_t fresh = dropped[i] >= airLinkDropsSeen[i] ? dropped[i] - airLinkDropsSeen[i] : dropped[i];
    (i == 2 ? airMessageIntake : airMonitorIntake).countDropped(fresh, now);
    airLinkDropsSeen[i] = dropped[i];
  }
  // Frames left out for their length or their port are kept apart from the drops, as
  // noteAirLinkLeftOut reports them in a note of its own.
  airLinkLeftOut.note(&session, {stats.link_stats.too_long, stats.link_stats.other_port}, now);
}

// Called on each turn, but take() decides when there is a summary to give; without one nothing is
// written.
void EngineController::noteAirLinkLeftOut(SteadyTime now) {
  const std::optional<LinkLeftOut::Counts> left = airLinkLeftOut.take(now);
  if (!left) return;
  const QString outcome = tr("%1 frame(s) longer than %2 bytes and %3 frame(s) for other KISS ports than %4 not "
                             "logged in the last minute")
                              .arg(left->tooLong)
                              .arg(kMaxPacketBytes)
                              .arg(left->otherPort)
                              .arg(radioConfig.kissPort);
  ChannelLocalNote note;
  note.station = tr("TNC");
  note.request = tr("frames from the TNC");
  note.outcome = outcome;
  appendAirNote(tr("From the TNC: %1.").arg(outcome), std::move(note));
}

// Writes a line of the station's own into the channel log, next to the frames. The note is taken
// by value and moved into the entry, so callers hand it over for good.
void EngineController::appendAirNote(const QString& text, ChannelLocalNote note) {
  ChannelLog::Entry entry;
  entry.kind = ChannelLog::kKindOther;
  entry.atMs = wallNowMs();
  entry.speed = QStringLiteral("AX1200");
  entry.disposition = 1;
  entry.text = text;
  // The station's own note of what it did: the Channel page shows such a
  // row in both its views, where a row of no evidence would be passed over.
  entry.localNote = std::move(note);
  // During a drain the row joins the collected ones, which keeps it in order with the frames
  // logged in that turn. Outside a drain it is written at once.
  if (axMonitorRows != nullptr) {
    axMonitorRows->push_back(std::move(entry));
  } else {
    appendChannelRows({std::move(entry)});
  }
}

// Both budgets are asked before the test, so frames and messages dropped in the same period share
// one note.
void EngineController::noteAirIntakeDrops(SteadyTime now) {
  const std::optional<AirIntakeBudget::Dropped> rows = airMonitorIntake.takeDropped(now);
  const std::optional<AirIntakeBudget::Dropped> messages = airMessageIntake.takeDropped(now);
  if (!rows && !messages) return;
  QStringList worst;
  QStringList senders;
  std::uint64_t unread = 0;
  // The frame budget names the senders when it has something to report, otherwise the message
  // budget does. One of the two is set here because of the return above.
  const AirIntakeBudget::Dropped& named = rows ? *rows : *messages;
  // Looks at five entries at most. The entry without a name takes up one of the five, so it can
  // leave only four senders listed.
  for (std::size_t i = 0; i < named.stations.size() && i < 5; ++i) {
    const std::string& station = named.stations[i].first;
    // Frames a full queue dropped before they were read name no sender:
    // they are counted as not read, not as from senders none could read.
    if (station.empty()) {
      unread = named.stations[i].second;
      continue;
    }
    senders << axFilingText(station).toUpper();
    worst << QStringLiteral("%1 %2").arg(senders.back()).arg(named.stations[i].second);
  }
  QStringList which;
  if (!worst.isEmpty()) which << tr("most from %1").arg(worst.join(QStringLiteral(", ")));
  if (unread != 0) which << tr("%1 not read, the receive queue was full").arg(unread);
  // A budget with nothing to report counts as 0 in the text.
  const std::uint64_t framesDropped = rows ? rows->total : 0;
  const std::uint64_t messagesDropped = messages ? messages->total : 0;
  ChannelLocalNote note;
  note.station = senders.join(QStringLiteral(", "));
  note.request = tr("flood from the air");
  note.outcome = tr("%1 frame(s) not logged and %2 message(s) not kept in the last minute")
                     .arg(framesDropped)
                     .arg(messagesDropped);
  // The list of senders is filled in last: a later arg() would also replace a place marker that
  // happened to stand in a name from the air.
  appendAirNote(tr("Flood from the air: %1 frame(s) not logged and %2 message(s) not kept in the last minute (%3).")
                    .arg(framesDropped)
                    .arg(messagesDropped)
                    .arg(which.join(QStringLiteral("; "))),
                std::move(note));
}

// Files one received message: it passes the flood limit, gets a row id that tells repeats from new
// messages, fills the row, updates the heard stations, and only then is stored and perhaps
// receipted. Each early return after the heard-station step leaves the history untouched.
void EngineController::handleAxInbound(const transport::InboundMessage& message) {
  const std::string sender = axFilingLower(message.source);
  // A flood from the air is counted, not filed: the history and its copy in
  // memory grow by a bounded amount a minute whatever the rate.
  if (!airMessageIntake.admit(sender, now())) return;
  const std::string destination = axFilingLower(message.destination);
  // Null when the message carries other metadata. Its ids then count as 0, and the uses of meta
  // below have to allow for that.
  const auto* meta = std::get_if<transport::Ax25MessageMetadata>(&message.metadata);
  const std::uint32_t sessionId = meta ? meta->session_id : 0;
  const std::uint32_t objectId = meta ? meta->object_id : 0;
  const std::uint64_t number = meta ? meta->message_key : 0;
  const bool isFile = message.message_type == 5;

  std::string text;
  if (isFile) {
    // A file is filed under a line naming it, not under its payload.
    text = tr("Received file: %1").arg(meta ? axFilingText(meta->file_name) : tr("file")).toStdString();
  } else {
    text.assign(message.payload.begin(), message.payload.end());
  }

  std::string id;
  bool repeat = false;  // these words are filed already, in this run or before
  if (isFile && objectId != 0) {
    // A file is known by sender and object id alone: "abc" with object 7 gives "ax-file-rx-abc-7".
    // A file without an object id takes the path for texts below.
    std::string base = "ax-file-rx-";
    base += sender;
    base += '-';
    base += std::to_string(objectId);
    id = freshStableMessageId(base);
  } else {
    // Sender, session, object and message key in that order: "abc" with 3, 0 and 12 gives
    // "ax-rx-abc-3-0-12".
    std::string tail = "ax-rx-";
    tail += sender;
    tail += '-';
    tail += std::to_string(sessionId);
    tail += '-';
    tail += std::to_string(objectId);
    tail += '-';
    tail += std::to_string(number);
    // The same numbers from the same sender with the same words are this
    // message again: heard twice in this run, or under an earlier run's
    // prefix a repeat whose acknowledgement a radio restart lost. Other
    // words are another message (the sender numbered afresh after a
    // restart of its own, in this run or before) and get a row of their
    // own: nothing received is written over. Without numbers there is
    // nothing to tell an earlier run's message by.
    const bool numbered = sessionId != 0 || objectId != 0 || number != 0;
    ReceivedText received{sender, text, std::nullopt, 0};
    if (meta && ax1200OneFragmentOfMany(*meta)) {
      // A single piece of a longer message is compared along with its place in it, so two pieces
      // with the same words are not taken for one repeated.
      received.fragment = meta->fragment_index;
      received.pieces = meta->fragment_count;
    }
    ReceivedRow filed = receivedRowId(tail, received, numbered);
    id = std::move(filed.id);
    repeat = filed.repeat;
  }

  // Looked up once and handed on to upsertAxMessage at the end, so nothing in between may add or
  // remove history rows.
  const HistoryPlace place = historyPlace(id);
  const bool known = place.found;
  // A known row starts from what is stored, so that the pieces and flags gathered so far carry on.
  // place.at is read only when the row was found.
  SlotMessage row = known ? place.at->second : SlotMessage{};
  ConversationMessage& m = row.message;
  m.id = id;
  m.source = sender;
  m.dest = message.flags.broadcast ? std::string("allcall") : destination;
  m.incoming = true;
  m.timestamp = WallTime(std::chrono::milliseconds(wallNowMs()));
  // Only the starting value. A relayed message lowers it to review and this station's own address
  // as sender to watch; the later assignment wins, so a message that is both ends as watch.
  m.assurance = MessageAssurance::trusted;
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = message.application_profile;
  if (meta) {
    m.ax_session_id = meta->session_id;
    m.ax_object_id = meta->object_id;
    m.ax_delivery_mode = meta->delivery_mode;
    m.ax_delivery_state = meta->delivery_state;
    m.ax_presentation = meta->presentation;
    // partial follows the latest piece, while the three flags after it are only ever added to: one
    // piece with a gap or a repair marks the whole row for good.
    m.partial = meta->partial;
    m.gap_before = m.gap_before || meta->gap_before;
    m.repaired = m.repaired || meta->repaired;
    m.fec_recovered = m.fec_recovered || meta->fec_recovered;
    m.crc_valid = meta->fcs_ok;
    // Empty values do not overwrite, so a later piece without a name, type or path keeps what an
    // earlier one brought.
    if (!meta->mime_type.empty()) m.mime_type = meta->mime_type;
    if (!meta->local_file_path.empty()) m.local_file_path = meta->local_file_path;
    if (!meta->file_name.empty()) m.filename = meta->file_name;
    if (isFile) {
      m.body = text;
      m.ax_file_size = meta->file_size;
      m.delivery = DeliveryState::delivered;
      // A received file is shown as complete, so the units acknowledged and the total are the same
      // number.
      m.ax_acknowledged_units = meta->unit_count;
      m.ax_total_units = meta->unit_count;
    } else {
      // The text is handed over with the metadata, because it may be one piece of the row's body
      // and not the whole of it.
      applyAx1200Fragment(m, *meta, text);
    }
    m.snr = meta->snr_db;
    m.snr_above_range = false;
    // The tests prevent a division by zero and an unsigned difference that would wrap round.
    // Samples 12000 to 60000 at 48000 a second give 1.0 second.
    if (!isFile && meta->sample_rate != 0 && meta->start_sample < meta->end_sample) {
      m.rx_seconds = static_cast<double>(meta->end_sample - meta->start_sample) / meta->sample_rate;
    }
  } else {
    m.body = text;
  }

  // True only with metadata present, which is why meta is used without a test in the relayed part
  // below.
  const bool relayed = meta && meta->relayed;
  if (relayed) {
    reconcileHeardStations();
  } else {
    // Only a message heard directly says something about its sender's signal. For a relayed one it
    // was the relay that was heard, so the sender's entry is left alone.
    HeardStation* const it = heardEntryFor(sender, m.timestamp);
    if (it != nullptr) {
      it->last_heard = m.timestamp;
      it->crc_valid = meta && meta->fcs_ok;
      it->last_bearer = transport::LinkTransportKind::ax25;
      // These describe an earlier hearing on another bearer and would be wrong next to AX.25 as
      // the last one.
      it->last_fsq_mode.reset();
      it->last_physical_profile.reset();
      if (message.message_type == 12) {
        // A report whose payload yields no value leaves the earlier figures in place. The best
        // value is the larger of the old and the new, or the new one when there was none.
        if (const std::optional<double> snr = signalReportSnr(message.payload)) {
          it->last_snr_db = snr;
          it->best_snr_db = it->best_snr_db ? std::max(*it->best_snr_db, *snr) : *snr;
        }
      }
    }
    reconcileHeardStations();
  }

  // These two types only refresh the heard stations. The row built above is a local copy and is
  // dropped here without being stored.
  if (message.message_type == 11 || message.message_type == 12) {
    notifySnapshot();
    return;
  }
  if (relayed) {
    // The sender is only the relay's claim: shown as not verified.
    m.assurance = MessageAssurance::review;
    // This is what makes the message eligible for a receipt, since maybeSendReceipt ignores rows
    // without relayed_from.
    if (m.source && !m.source->empty()) m.relayed_from = m.source;
    if (!meta->relay_station.empty()) {
      m.ax_via = axFilingLower(meta->relay_station);
      m.relay_via = m.ax_via;
    }
  }
  // Our own address as the sender is another station using it: marked to
  // be watched, never filed as a chat this station sent.
  if (evidence_call_equal(sender, axFilingLower(endpointFor(ReceiveSource::ax1200).trimmed().toStdString()))) {
    m.assurance = MessageAssurance::watch;
    m.assurance_flags |= transport::kReasonSenderIsOwnAddress;
  }
  // A repeat is the station heard again, not a new row: the stored chat
  // keeps its time, its place in the list and its reception.
  if (repeat) {
    notifySnapshot();
    return;
  }
  // Copied because m refers into row, which the next line moves away, and the receipt still needs
  // the message.
  const ConversationMessage built = m;
  upsertAxMessage(std::move(row), !known && !isFile, place);
  // Only a new row asks for a receipt, so further pieces of a known row do not ask again.
  if (!known) maybeSendReceipt(built);
}

// Turns a monitor event into a row of the channel log. With no log nothing here runs, the notes on
// heard operator traffic and held mail at the end included.
void EngineController::handleAxMonitor(const transport::MonitorEvent& event) {
  if (!channelLog) return;
  for (const char* quiet : {"AX1200 carrier detected", "AX1200 carrier released", "AX1200 packet signal acquired",
                            "AX1200 packet signal ended"}) {
    // Matched by the start of the text, so these carrier and signal events are kept out only as
    // long as their wording stays the same where they are made.
    if (axFilingStartsWith(event.text, quiet)) return;
  }
  const bool own = event.own_transmission;
  if (!own) {
    // The address from the frame itself is preferred to the event's general source. Own
    // transmissions skip this limit, so a flood from others cannot keep them out of the log.
    const std::string& from = event.ax25 && !event.ax25->source_address.empty() ? event.ax25->source_address : event.source;
    if (!airMonitorIntake.admit(axFilingLower(from), now())) return;
  }
  const bool admittedMail = event.kind == 4 && event.sub_kind == 3;
  ChannelLog::Entry entry;
  // The first match decides: an own transmission is shown as transmitted whatever its kind, and
  // admitted mail as received, before the event kind is looked at.
  if (own) {
    entry.kind = ChannelLog::kKindTransmitted;
  } else if (admittedMail) {
    entry.kind = ChannelLog::kKindReceived;
  } else if (event.kind == 8) {
    entry.kind = ChannelLog::kKindRejected;
  } else {
    entry.kind = event.kind == 2 ? ChannelLog::kKindOther : ChannelLog::kKindOverheard;
  }
  entry.atMs = wallNowMs();
  entry.speed = QStringLiteral("AX1200");
  entry.text = axFilingText(event.text);
  entry.disposition = 1;

  Ax25PacketRecord packet;
  packet.bearer = 0;
  packet.eventType = static_cast<std::int32_t>(event.kind);
  // Null when the event has no AX.25 details. The packet then takes its addresses from the event,
  // and the fields below keep their defaults.
  const transport::Ax25MessageMetadata* facts = event.ax25 ? &*event.ax25 : nullptr;
  packet.aprsWrapper = facts && facts->aprs_wrapped;
  packet.applicationProfile = packet.aprsWrapper ? 3 : 1;
  packet.source = facts ? axFilingText(facts->source_address) : axFilingText(event.source);
  packet.destination = facts ? axFilingText(facts->destination_address) : axFilingText(event.destination);
  packet.body = axFilingText(event.body);
  packet.detail = axFilingText(event.text);
  if (facts) {
    packet.messageId = facts->message_key;
    packet.sessionId = facts->session_id;
    packet.objectId = facts->object_id;
    packet.fragmentIndex = facts->fragment_index;
    packet.fragmentCount = facts->fragment_count;
    packet.deliveryMode = facts->delivery_mode;
    packet.presentation = facts->presentation;
    packet.control = facts->control;
    packet.pid = facts->pid;
    packet.protocolVersion = facts->protocol_version;
    packet.fcsValid = facts->fcs_ok;
    packet.gapBefore = facts->gap_before;
    packet.repaired = facts->repaired;
    packet.fecRecovered = facts->fec_recovered;
    packet.recoveredOuterFcs = facts->recovered;
    packet.partial = facts->partial;
    if (!facts->physical_profile.empty()) packet.physicalProfile = axFilingText(facts->physical_profile);
    QList<QByteArray> path;
    for (const std::string& hop : facts->digipeaters) {
      const std::string trimmed = QString::fromStdString(hop).trimmed().toStdString();
      // Entries that are blank or only steer gateways are left out, and a path with nothing else
      // in it stays unset instead of showing as empty.
      if (trimmed.empty() || axFilingGatewayOnly(trimmed)) continue;
      path.push_back(QByteArray::fromStdString(trimmed));
    }
    if (!path.isEmpty()) packet.path = formatAx25Path(path);
  }
  packet.duplicateSuppressed = event.duplicate != 0;
  // Has to follow the copying of the facts, which would otherwise overwrite the mark set for
  // events of kind 8.
  packet.partial = packet.partial || event.kind == 8;
  packet.direction = own ? 1 : 2;
  packet.traffic = event.operator_traffic ? 1 : 0;
  // A signal figure belongs to something received, so none is recorded for an own transmission.
  if (!own && event.snr_db) packet.snrDb = event.snr_db;
  if (!event.signal_report_metrics.empty()) {
    // This constructor copies the bytes, so the row may outlive the event it came from.
    packet.signalReportMetrics =
        QByteArray(reinterpret_cast<const char*>(event.signal_report_metrics.data()),
                   static_cast<qsizetype>(event.signal_report_metrics.size()));
  }
  // Capability frames are recognised by how their text or body begins, and only for them is a
  // record attached to the row.
  const bool capabilityText =
      axFilingStartsWith(event.text, "TDN2 capabilities from ") ||
      axFilingStartsWith(event.text, "TDN2 capability record from ") || axFilingStartsWith(event.body, "capabilities") ||
      axFilingStartsWith(event.body, "capability record");
  if (capabilityText) {
    std::optional<CapabilityRecord> record;
    if (own) {
      // For an own transmission the record is the one this station remembers for itself on this
      // waveform; for a frame from another station it comes from what the session knows of that
      // peer.
      if (capabilityMemory) record = capabilityMemory->localRecord(CapabilityWaveform::ax1200);
    } else {
      // During a drain this must be the session being drained, as a companion session may know
      // peers that the main one does not. Outside a drain the main session is asked.
      const Ax25ApplicationSession* session = pumpingAxSession ? pumpingAxSession : axSession();
      const std::string sender = axFilingLower(facts ? facts->source_address : event.source);
      if (session) {
        if (const auto peer = session->peer_capabilities(sender)) {
          // A peer that sent no full record gets one derived from its feature bits. If the peer is
          // unknown, the row simply carries no record.
          record = peer->record ? *peer->record : transport::ax25::capability_record_from_tdn2(peer->capabilities.features);
        }
      }
    }
    if (record) {
      const auto bytes = encode_capability_record(*record);
      packet.capabilityRecord =
          QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
  }
  packet.admitted = own || admittedMail;
  packet.rejected = !own && (event.kind == 1 || event.kind == 2);
  entry.packet = packet;

  // Only operator traffic from other stations counts as the operator being heard; own frames and
  // automatic ones do not.
  if (!own && event.kind == 4 && event.operator_traffic) {
    noteHeardOperatorTraffic(axFilingLower(facts ? facts->source_address : event.source),
                             transport::LinkTransportKind::ax25);
  }
  // Inside a session's drain the rows go out together at its end.
  if (axMonitorRows) {
    axMonitorRows->push_back(std::move(entry));
  } else {
    appendChannelRows({std::move(entry)});
  }
  // Comes after the row has been handed on, and reads the event, since entry was moved from above.
  if (!own && admittedMail) noteHeldAxMail(event);
}

}  // namespace tandrel::desktop
