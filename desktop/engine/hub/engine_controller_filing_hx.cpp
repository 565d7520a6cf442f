// Filing of the HX48 service session's events: chat, presence,
// capabilities, heard lists, receipts, files, mail, channel frames, late
// measurements, and the station actions and relaying.

#include <QCoreApplication>

#include <algorithm>
#include <cctype>

#include "core/hx48/hx48_modem.h"
#include "core/services/station_action_service.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/radio/hx_channel_rows.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/echo_settings.h"

namespace tandrel::desktop {

namespace {

// Bounds the work of one call: with 20 events waiting, 16 are filed now and 4 are left for the
// next call.
constexpr int kHxFilingEventsPerCall = 16;
constexpr std::size_t kHxChatSubmissionLimit = 1024;

// Works byte by byte. The lambda takes unsigned char because tolower is undefined for negative
// char values.
std::string hxFilingLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string hxFilingUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

QString hxFilingText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Writes one line per station, such as "abc, 5m ago, -12 db". An age of 0xFFFF and an SNR of 127
// are markers for "not known" and are spelled out rather than printed as numbers. An empty list
// gives "none", so the row never has a blank body.
std::string hxHeardListBody(const std::vector<ZvkHeardListEntry>& entries) {
  if (entries.empty()) return "none";
  std::string body;
  for (const ZvkHeardListEntry& e : entries) {
    if (!body.empty()) body += '\n';
    body += e.callsign;
    body += ", ";
    if (e.age_minutes == 0xFFFF) {
      body += "age unknown";
    } else {
      body += std::to_string(e.age_minutes);
      body += "m ago";
    }
    body += ", ";
    if (e.snr_db == 127) {
      body += "no snr";
    } else {
      body += std::to_string(static_cast<int>(e.snr_db));
      body += " db";
    }
  }
  return body;
}

std::uint8_t hxStatusByte(std::uint8_t status) {
  return static_cast<std::uint8_t>(tdn2_status_for(static_cast<StationActionStatus>(status)));
}

}  // namespace

// Compares without regard to case. Two empty calls do not count as equal, so a missing callsign
// can never match another missing one.
bool evidence_call_equal(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first four bytes are a big-endian signed number of thousandths: FF FF CF C7 is -12345 and
// gives -12.345. The cast to a signed type before the division keeps negative readings negative. A
// payload under 10 bytes, or one with byte 8 at zero, has no reading.
std::optional<double> signalReportSnr(const std::vector<std::uint8_t>& payload) {
  if (payload.size() < 10 || payload[8] == 0) return std::nullopt;
  const std::uint32_t raw = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                            (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  return static_cast<double>(static_cast<std::int32_t>(raw)) / 1000.0;
}

// Kinds without a command here, such as 5, 7 and 17, give nullopt, and callers then leave the
// row's command alone. Kinds 11, 12 and 13 share one command; the request row tells them apart by
// its file name.
std::optional<DirectedCommand> hx48_command_for_kind(std::uint8_t kind) {
  switch (kind) {
    case 0: return DirectedCommand::SignalReport;
    case 1: return DirectedCommand::Repeat;
    case 2: return DirectedCommand::DelayedRepeat;
    case 3: return DirectedCommand::Location;
    case 4: return DirectedCommand::News;
    case 6: return DirectedCommand::Software;
    case 8: return DirectedCommand::Wake;
    case 9: return DirectedCommand::Alert;
    case 10: return DirectedCommand::MailboxWrite;
    case 11:
    case 12:
    case 13: return DirectedCommand::MailboxRead;
    case 14: return DirectedCommand::SpeedUp;
    case 15: return DirectedCommand::SpeedDown;
    default: return std::nullopt;
  }
}

// Nullopt means no word was noted for the station, which differs from a noted word of 0. Keys are
// stored lower-case by the capability event, and the lookup is exact.
std::optional<std::uint16_t> EngineController::hxCapabilityBitsOf(const std::string& station) const {
  const auto it = hxCapabilityBits.find(station);
  if (it == hxCapabilityBits.end()) return std::nullopt;
  return it->second;
}

void EngineController::noteHxChatSubmissionForTest(std::uint64_t submission, const std::string& rowId,
                                                   bool verified) {
  hxChatRows[submission] = rowId;
  if (verified) hxVerifiedRows.insert(rowId);
}

// A known station is updated even when the table is full. Only a new station is refused at the
// limit, and each refusal is counted.
void EngineController::noteAirKeyed(std::map<std::string, std::uint16_t>& table, const std::string& station,
                                    std::uint16_t value) {
  const auto it = table.find(station);
  if (it != table.end()) {
    it->second = value;
    return;
  }
  // Callsigns come from the air: a flood of forged ones must not grow the
  // table without end. Stations already known keep their place.
  if (table.size() >= kAirKeyedStationLimit) {
    ++airKeyedDrops;
    return;
  }
  table.emplace(station, value);
}

// The id is the run prefix, the kind, the station with a dash, then the number: "hx-rx-", "abc"
// and "7" end in "hx-rx-abc-7". Without a station that part and its dash are left out. The same
// parts give the same id, so the number must tell apart events that need rows of their own.
SlotMessage EngineController::newHxRow(const std::string& kind, const std::string& station,
                                       const std::string& number) const {
  SlotMessage row;
  ConversationMessage& m = row.message;
  std::string id = runIdPrefix;
  id += kind;
  if (!station.empty()) {
    id += station;
    id += '-';
  }
  id += number;
  m.id = std::move(id);
  m.timestamp = WallTime(std::chrono::milliseconds(wallNowMs()));
  m.transport_kind = transport::LinkTransportKind::hx48;
  m.application_profile = 2;
  return row;
}

// The row's id must be final before this call, because the late measurement finds the row again by
// that id.
void EngineController::fillHxReception(ConversationMessage& row, const ZvkReceptionFacts& facts) {
  row.snr = facts.snr_db;
  // The above-range mark is kept only when there is no SNR figure, so a row never carries both.
  row.snr_above_range = facts.snr_db ? false : facts.snr_above_range;
  row.rx_seconds = facts.rx_seconds;
  // Completed when the frame's measurement comes.
  lateMeasurements.note_row(row.id, facts);
}

bool EngineController::drainHxServiceEvents() {
  if (!impl_->primaryHxSession) return false;
  hx48::Hx48ServiceSession* session = impl_->primaryHxSession;
  return fileHxServiceEvents([session](ZvkServiceEvent& event) { return session->poll_event(event); }, session);
}

// Events come through the poll function while the session gives echoes and the event source, so
// the two can be supplied separately. A null session falls back to the primary; if that is null
// too, echoes are skipped and events are still filed.
bool EngineController::fileHxServiceEvents(const HxEventPoll& poll, hx48::Hx48ServiceSession* session) {
  if (!session) session = impl_->primaryHxSession;
  bool filed = false;
  if (session) {
    std::string station;
    while (session->poll_echo_sent(station)) noteEchoOnChannel(station, true);
  }
  EmitBatch batch(*this);
  ChannelRows rows;
  ZvkServiceEvent event;
  {
    HistoryWriteBatch historyWrites(*this);  // the call's history rows in one store write
    for (int n = 0; n < kHxFilingEventsPerCall; ++n) {
      if (!poll(event)) break;
      filed = true;
      // Taken before the event is filed but added after it, so the held note follows whatever
      // channel rows the event itself adds.
      std::optional<ChannelLog::Entry> held = heldHxNote(event, session);
      fileHxEvent(event, session, rows);
      if (held) rows.push_back(std::move(*held));
    }
  }
  // One write for the whole call (the turn's, inside a turn).
  appendChannelRows(std::move(rows));
  // Runs even when no event came, so stations also age out of the list on a quiet channel. Either
  // cause makes the call return true.
  const bool forgot = forgetStaleHeardStations(WallTime(std::chrono::milliseconds(wallNowMs())));
  if (forgot || filed) reconcileHeardStations();
  return filed || forgot;
}

void EngineController::fileHxEvent(const ZvkServiceEvent& event, hx48::Hx48ServiceSession* session,
                                   ChannelRows& rows) {
  const std::string ownHx = endpointFor(ReceiveSource::hx48).toStdString();
  const std::string nowMs = std::to_string(wallNowMs());
  const EventSource source = session ? EventSource(session) : EventSource();
  // The case numbers are positions in the event variant, and each must match the type named in its
  // std::get, which throws on a mismatch. Inserting or reordering alternatives in the variant
  // means renumbering the cases here and in fileHxActionEvent.
  switch (event.index()) {
    case 1: {
      const auto& e = std::get<ZvkChatReceived>(event);
      // Stored lower-case: the own-address checks compare bytes.
      const std::string from = hxFilingLower(e.from);
      SlotMessage row = newHxRow("hx-rx-", from, std::to_string(e.message_id));
      ConversationMessage& m = row.message;
      // The session's own repeat check is lost with a radio restart; the
      // sender's message ids run on from its clock, so the same id from the
      // same sender under an earlier run's prefix, with the same text, is
      // this chat again (its acknowledgement lost), filed already, or
      // deleted since. Another text under that id, in this run or before,
      // is another chat: its own row, nothing written over.
      ReceivedRow filed =
          receivedRowId(m.id.substr(runIdPrefix.size()), ReceivedText{from, e.text, std::nullopt, 0}, true);
      // A repeat changes no row: the stored chat keeps its time.
      if (filed.repeat) break;
      // Set before fillHxReception below, which registers the row for its late measurement under
      // this id.
      m.id = std::move(filed.id);
      m.source = from;
      m.dest = e.to.empty() ? std::string("allcall") : hxFilingLower(e.to);
      m.body = e.text;
      m.incoming = true;
      m.crc_valid = true;
      m.assurance = MessageAssurance::trusted;
      if (!e.physical_profile.empty()) m.physical_profile = e.physical_profile;
      fillHxReception(m, e.reception);
      if (e.relayed) {
        // Only the relay vouches for the sender: open to review.
        m.assurance = MessageAssurance::review;
        m.relayed_from = from;
        if (!e.relayed_from.empty()) m.relay_via = hxFilingLower(e.relayed_from);
      }
      // Looked up before the upsert, since afterwards the row would be found in any case.
      const HistoryPlace place = historyPlace(m.id);
      // The row is moved away by the upsert, so the receipt step works on this copy.
      const ConversationMessage built = m;
      upsertAxMessage(std::move(row), true, place);
      // A receipt is considered only for a chat that was not there before and that did end up in
      // the history.
      if (!place.found && historyRows.count(built.id)) maybeSendReceipt(built);
      break;
    }
    case 2: {
      const auto& e = std::get<ZvkPresenceObserved>(event);
      const std::string station = hxFilingLower(e.station);
      noteHxStation(station, std::nullopt, false, std::nullopt);
      noteHxPresenceFlags(station, e.flags);
      // A full capability record wins over the bare counter. A counter of 0 is not noted at all.
      if (e.capability_record) {
        noteCapabilityRecord(station, CapabilityWaveform::hx48, *e.capability_record, 2, std::nullopt);
      } else if (e.counter != 0) {
        noteCapabilityCounter(station, CapabilityWaveform::hx48, e.counter);
      }
      SlotMessage row = newHxRow("hx-presence-", station, nowMs);
      ConversationMessage& m = row.message;
      m.source = station;
      m.dest = std::string("allcall");
      m.body = e.text;
      m.incoming = true;
      m.automatic = true;
      m.role = MessageRole::automatic;
      m.crc_valid = true;
      if (e.physical_profile && !e.physical_profile->empty()) m.physical_profile = *e.physical_profile;
      fillHxReception(m, e.reception);
      upsertAxMessage(std::move(row), false);
      break;
    }
    case 3: {
      const auto& e = std::get<ZvkCapabilityObserved>(event);
      const std::string station = hxFilingLower(e.station);
      noteHxStation(station, std::nullopt, false, std::nullopt);
      noteAirKeyed(hxCapabilityBits, station, e.capability_word);
      // Without a full record, one is built from the capability word and the hop limit, and it
      // goes in through the legacy path.
      if (e.capability_record) {
        noteCapabilityRecord(station, CapabilityWaveform::hx48, *e.capability_record, 0, e.reception);
      } else {
        noteLegacyCapabilityRecord(station, CapabilityWaveform::hx48,
                                   capability_record_from_hx48(e.capability_word, e.hop_limit), e.reception);
      }
      noteHxSharedFilesAdvert(station, (e.capability_word & 0x200U) != 0);
      break;
    }
    case 4: {
      const auto& e = std::get<ZvkStationHeard>(event);
      handleHxStationHeard(e);
      lateMeasurements.note_hearing(hxFilingLower(e.station), e);
      break;
    }
    case 5: {
      const auto& e = std::get<ZvkHeardListReceived>(event);
      const std::string station = hxFilingLower(e.station);
      // A relayed list was not heard from the station itself, so only a capability is noted for it
      // and it does not count as heard directly.
      if (e.relayed) {
        noteCapabilityFromRelayedAnswer(station, CapabilityWaveform::hx48, 0x80);
      } else {
        noteHxStation(station, std::nullopt, false, std::nullopt);
      }
      // A list that answers one of our requests marks that request as delivered and closes it. An
      // id of 0 is not looked up. The entry is erased even when its history row is gone, so that
      // it does not linger.
      if (e.action_id != 0) {
        if (const auto it = hxActionRows.find(e.action_id); it != hxActionRows.end()) {
          if (const auto cached = historyRows.find(it->second); cached != historyRows.end()) {
            SlotMessage copy = cached->second;
            copy.message.ax_action_status = hxStatusByte(0);
            copy.message.delivery = DeliveryState::delivered;
            copy.message.delivery_detail.clear();
            upsertAxMessage(std::move(copy), false);
          }
          hxActionRows.erase(it);
        }
      }
      SlotMessage row = newHxRow("hx-heard-", station, nowMs);
      ConversationMessage& m = row.message;
      m.source = station;
      m.dest = ownHx;
      m.body = hxHeardListBody(e.entries);
      if (e.physical_profile && !e.physical_profile->empty()) m.physical_profile = *e.physical_profile;
      // Reception facts go only on a list heard directly. A relayed one names its station and
      // relay instead, and is marked for review.
      if (e.relayed) {
        m.relayed_from = station;
        if (!e.relayed_from.empty()) m.relay_via = hxFilingLower(e.relayed_from);
      } else {
        fillHxReception(m, e.reception);
      }
      m.incoming = true;
      m.command = DirectedCommand::HeardList;
      m.role = MessageRole::automatic;
      m.crc_valid = true;
      m.assurance = e.relayed ? MessageAssurance::review : MessageAssurance::trusted;
      m.delivery = DeliveryState::delivered;
      upsertAxMessage(std::move(row), true);
      break;
    }
    case 6: {
      const auto& e = std::get<ZvkChatTransmitted>(event);
      if (const auto it = hxChatRows.find(e.request_id); it != hxChatRows.end()) {
        // A copy, because erasing the map entry below would destroy the string while it is still
        // needed as the key for hxVerifiedRows.
        const std::string rowId = it->second;
        if (const auto cached = historyRows.find(rowId); cached != historyRows.end()) {
          SlotMessage copy = cached->second;
          if (e.on_air) {
            copy.message.delivery = DeliveryState::sent;
          } else {
            copy.message.delivery = DeliveryState::failed;
            copy.message.delivery_detail = QCoreApplication::translate("EngineController", "Discarded before air.")
                                               .toStdString();
          }
          upsertAxMessage(std::move(copy), false);
        }
        // A chat discarded before air gets no delivery update, so both entries go now. One that
        // went on air keeps them, because case 7 needs them to find the row.
        if (!e.on_air) {
          hxChatRows.erase(e.request_id);
          hxVerifiedRows.erase(rowId);
        }
      }
      // Keeps chats that never get a final update from piling up: at 1025 entries the first one in
      // the table goes. Its verified mark is erased first, as the row id is read from that same
      // entry.
      if (hxChatRows.size() > kHxChatSubmissionLimit) {
        hxVerifiedRows.erase(hxChatRows.begin()->second);
        hxChatRows.erase(hxChatRows.begin());
      }
      break;
    }
    case 7: {
      const auto& e = std::get<ZvkChatDeliveryUpdate>(event);
      // Noted before the lookup, so a delivery counts as progress even when its request is no
      // longer in the table.
      if (e.outcome == 0) pttRetryBound.note_kept_progress();
      const auto it = hxChatRows.find(e.request_id);
      if (it == hxChatRows.end()) break;
      // Copied because the entry may be erased below, before the last use of the id.
      const std::string rowId = it->second;
      if (const auto cached = historyRows.find(rowId); cached != historyRows.end()) {
        SlotMessage copy = cached->second;
        switch (e.outcome) {
          case 0: copy.message.delivery = DeliveryState::delivered; break;
          case 1: copy.message.delivery = DeliveryState::held; break;
          case 2:
            copy.message.delivery = DeliveryState::failed;
            copy.message.delivery_detail = e.detail;
            break;
          case 3: copy.message.delivery = DeliveryState::cancelled; break;
          default: break;
        }
        upsertAxMessage(std::move(copy), false);
      }
      // Outcome 1 leaves the chat held, so it stays findable for a later update. Any other outcome
      // closes it: held and then delivered arrives as 1 and then 0, and the entry goes at the 0.
      if (e.outcome != 1) {
        hxChatRows.erase(it);
        hxVerifiedRows.erase(rowId);
      }
      break;
    }
    case 8:
      recordZvkFileEvent(std::get<ZvkFileServiceEvent>(event).event, "zvk-hx48", source);
      break;
    case 9:
      handleMailEvent(std::get<ZvkMailServiceEvent>(event).event, "hx48", source);
      break;
    case 15: {
      const auto& e = std::get<ZvkReceiptReceived>(event);
      applyReceipt(hxFilingLower(e.station), e.receipt, transport::LinkTransportKind::hx48);
      break;
    }
    case 16: {
      const auto& e = std::get<ZvkPresenceTransmitted>(event);
      notePresenceSent();
      // The station part is left empty, so the id is told apart by the wall time alone.
      SlotMessage row = newHxRow("hx-presence-tx-", std::string(), nowMs);
      ConversationMessage& m = row.message;
      m.source = ownHx;
      m.dest = std::string("allcall");
      m.body = e.text;
      m.incoming = false;
      m.automatic = true;
      m.role = MessageRole::automatic;
      m.delivery = DeliveryState::sent;
      upsertAxMessage(std::move(row), false);
      break;
    }
    case 19: {
      const auto& e = std::get<ZvkChannelFrame>(event);
      // The row is only collected here. The caller writes the whole batch at the end, which is why
      // a late reading in the same call looks through this list first.
      rows.push_back(hxChannelRow(e));
      noteHxFileFrameReceived(e);
      // Only accepted frames with direction 0 and kind 1 count as operator traffic.
      if (e.direction == 0 && !e.rejected && e.frame_kind == 1) {
        noteHeardOperatorTraffic(hxFilingLower(e.station), transport::LinkTransportKind::hx48);
      }
      break;
    }
    case 20: {
      const auto& e = std::get<ZvkReceptionMeasured>(event);
      // The frame's row may still be in this call's list. If it is not, the turn's pending rows
      // are flushed and the log is searched, back to 600000 ms (ten minutes) ago.
      const bool patched = applyHxLateReading(rows, e);
      if (!patched && channelLog) {
        flushTurnChannelRows();  // rows of this turn's earlier drains are measured in the log
        channelLog->applyLateReading(e.measurement_token, e.snr_db, e.snr_above_range, wallNowMs() - 600000);
      }
      // Runs whether or not a channel row was patched, because history rows and the heard list
      // keep their own copies of the reading.
      applyLateMeasurement(e);
      break;
    }
    // These positions are handled by the second switch. A new action event needs a case in both,
    // or one of the two defaults drops it silently.
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 17:
    case 18:
    case 21: fileHxActionEvent(event); break;
    default: break;
  }
}

void EngineController::fileHxActionEvent(const ZvkServiceEvent& event) {
  const std::string ownHx = endpointFor(ReceiveSource::hx48).toStdString();
  switch (event.index()) {
    case 10: {
      const auto& e = std::get<ZvkActionRequestObserved>(event);
      const std::string asker = hxFilingLower(e.station);
      const std::string relay = hxFilingLower(e.relayed_from);
      // Over a relay it is the relay that was heard, so the relay is noted as a station and the
      // asker is not. The asker gets a capability note only when the request was not to a group.
      if (!e.relayed) {
        noteHxStation(asker, std::nullopt, false, std::nullopt);
      } else {
        if (!relay.empty()) noteHxStation(relay, std::nullopt, false, std::nullopt);
        if (e.group.empty()) noteCapabilityFromRelayedAnswer(asker, CapabilityWaveform::hx48, 0x2);
      }
      SlotMessage row = newHxRow("hx-act-req-", asker, std::to_string(e.action_id));
      ConversationMessage& m = row.message;
      m.source = asker;
      m.dest = e.group.empty() ? ownHx : hxFilingLower(e.group);
      m.incoming = true;
      const bool hasStatus = e.answered;
      // For these kinds the argument is the text to show. For the others it is left out of the
      // body or taken apart below.
      if (e.kind == 2 || e.kind == 9 || e.kind == 10) m.body = e.argument;
      if (e.kind == 17) {
        const auto [command, body] = echoRowFromArgument(QByteArray::fromStdString(e.argument));
        m.command = command;
        m.body = body.toStdString();
        if (hasStatus && e.status > 1) noteEchoOnChannel(asker, false);
      }
      // Kind 17 has no entry in the table, so the command read from its argument above is kept.
      if (const auto command = hx48_command_for_kind(e.kind)) m.command = *command;
      // The argument is a name, a line break and the text: "note" and "hello" become the file name
      // and the body. Without a line break the whole argument stays the body. An empty or
      // synthetic name is not kept as a file name.
      if (e.kind == 10) {
        const auto cut = e.argument.find('\n');
        if (cut != std::string::npos) {
          const std::string first = e.argument.substr(0, cut);
          m.body = e.argument.substr(cut + 1);
          // The name reaches the mailbox folder only through its path check.
          if (!first.empty() && !is_synthetic_mailbox_name(first, asker)) m.filename = first;
        }
      } else if (e.kind == 11) {
        if (!e.argument.empty()) m.filename = e.argument;
      } else if (e.kind == 12) {
        m.filename = std::string("zvk-lib");
      } else if (e.kind == 13) {
        m.filename = "zvk-lib " + e.argument;
      }
      m.crc_valid = true;
      m.assurance = e.relayed ? MessageAssurance::review : MessageAssurance::trusted;
      m.delivery = DeliveryState::delivered;
      if (e.physical_profile && !e.physical_profile->empty()) m.physical_profile = *e.physical_profile;
      if (e.relayed) {
        m.relayed_from = asker;
        if (!relay.empty()) m.relay_via = relay;
      } else {
        fillHxReception(m, e.reception);
      }
      // The status is set only on a request that was answered; otherwise the row shows none.
      if (hasStatus) m.ax_action_status = hxStatusByte(e.status);
      upsertAxMessage(std::move(row), true);
      break;
    }
    case 11: {
      const auto& e = std::get<ZvkActionAnswered>(event);
      const std::string station = hxFilingLower(e.station);
      const std::string relay = hxFilingLower(e.relayed_from);
      if (!e.relayed) {
        noteHxStation(station, std::nullopt, false, std::nullopt);
      } else if (e.group.empty() && e.status != 3 && e.status != 4) {
        noteCapabilityFromRelayedAnswer(station, CapabilityWaveform::hx48, e.kind == 5 ? 0x80 : 0x40);
      }
      std::optional<std::string> requestFile;
      // Brings the request's own row up to date. An answer without an open request skips this but
      // can still get its text filed below.
      if (const auto it = hxActionRows.find(e.action_id); it != hxActionRows.end()) {
        if (const auto cached = historyRows.find(it->second); cached != historyRows.end()) {
          SlotMessage copy = cached->second;
          copy.message.ax_action_status = hxStatusByte(e.status);
          copy.message.delivery = DeliveryState::delivered;
          // Asked for after the new status is on the copy, because the text is worked out from
          // that message.
          const std::string status = answerStatusText(copy.message, station);
          // Kept before the copy is moved into the upsert; the shared folder step below needs the
          // name the request asked for.
          requestFile = copy.message.filename;
          // One station's status must not stand for a whole group, so a group request gets no
          // detail text.
          if (e.group.empty() && !status.empty()) copy.message.delivery_detail = status;
          clearUnansweredOutcome(copy.message);
          upsertAxMessage(std::move(copy), false);
        }
        // A group request stays open for the other stations' answers.
        if (e.group.empty()) hxActionRows.erase(it);
      }
      // The requested file is empty here when the request's row was not found, so the folder step
      // has to cope without it.
      if (e.kind == 12 || e.kind == 13) {
        noteBearerSharedFolderAnswer(station, e.detailed ? 1 : 0, e.kind == 13, hxStatusByte(e.status), requestFile,
                                     e.action_id);
      }
      // An answer's text becomes a row of its own, beside the update of the request. An answer
      // with a status alone adds none.
      if (!e.text.empty()) {
        SlotMessage row = newHxRow("hx-act-rsp-", station, std::to_string(e.action_id));
        ConversationMessage& m = row.message;
        m.source = station;
        m.dest = ownHx;
        if (!e.group.empty()) m.group_thread = hxFilingLower(e.group);
        m.body = e.text;
        m.incoming = true;
        if (const auto command = hx48_command_for_kind(e.kind)) m.command = *command;
        m.crc_valid = true;
        m.assurance = e.relayed ? MessageAssurance::review : MessageAssurance::trusted;
        m.delivery = DeliveryState::delivered;
        m.ax_action_status = hxStatusByte(e.status);
        if (e.physical_profile && !e.physical_profile->empty()) m.physical_profile = *e.physical_profile;
        if (e.relayed) {
          m.relayed_from = station;
          if (!relay.empty()) m.relay_via = relay;
        } else {
          fillHxReception(m, e.reception);
        }
        upsertAxMessage(std::move(row), true);
      }
      break;
    }
    case 12: {
      // Passed straight on as a signal. No history row is made in this case.
      const auto& e = std::get<ZvkActionAttention>(event);
      Q_EMIT stationAttention(hxFilingText(hxFilingLower(e.station)), hxFilingText(e.text), e.alert, e.relayed);
      break;
    }
    case 13: {
      const auto& e = std::get<ZvkRelayForwarded>(event);
      const std::string origin = hxFilingLower(e.origin);
      // Records traffic carried for others: this station is the source, the origin goes into
      // relayed_from, and the row is marked as carried, not as the operator's own message.
      SlotMessage row = newHxRow("hx-relay-", origin, std::to_string(e.message_id));
      ConversationMessage& m = row.message;
      m.source = ownHx;
      m.dest = hxFilingLower(e.destination);
      m.relayed_from = origin;
      m.role = MessageRole::carried;
      m.delivery = DeliveryState::sent;
      const QString upper = hxFilingText(hxFilingUpper(e.origin));
      m.body = (e.kind == "receipt" ? QCoreApplication::translate("EngineController", "Relayed a receipt for %1")
                                    : QCoreApplication::translate("EngineController", "Relayed a message for %1"))
                   .arg(upper)
                   .toStdString();
      upsertAxMessage(std::move(row), false);
      break;
    }
    case 14: {
      const auto& e = std::get<ZvkRelayCarried>(event);
      const std::string& relay = e.relay;
      // An id alone is not enough: the row must also be outgoing, sent through this relay and
      // addressed to this destination. The stored relay is lowered but the event's fields are
      // compared as they come, so the relay must arrive in lower case.
      const auto fits = [&](const ConversationMessage& m) {
        return !m.incoming && m.relay_via && hxFilingLower(*m.relay_via) == relay && m.dest &&
               *m.dest == e.destination;
      };
      const SlotMessage* found = nullptr;
      // An action's row id can be rebuilt from its number, so 42 is looked up as the run prefix
      // and "hx-act-42". A chat's row id does not follow from the message id, so the history is
      // scanned for the client request id. An id of 0 matches nothing in either case.
      if (e.action) {
        if (e.message_id != 0) {
          const auto it = historyRows.find(runIdPrefix + "hx-act-" + std::to_string(e.message_id));
          if (it != historyRows.end() && fits(it->second.message)) found = &it->second;
        }
      } else if (e.message_id != 0) {
        for (const auto& [id, row] : historyRows) {
          const ConversationMessage& m = row.message;
          if (m.incoming || m.transport_kind != transport::LinkTransportKind::hx48 ||
              m.client_request_id != e.message_id) {
            continue;
          }
          if (fits(m)) {
            found = &row;
            break;
          }
        }
      }
      if (!found) break;
      // Done at each hearing of the relay, even when the row itself has nothing left to change.
      noteTurnCarried(found->message.id, now());
      SlotMessage copy = *found;
      ConversationMessage& m = copy.message;
      // Progress moves only from 1 to 2. Hearing the relay again therefore keeps the first time
      // and evidence, and a row in any other state is not touched.
      if (m.relay_progress == 1) {
        m.relay_progress = 2;
        m.carried_evidence = RouteEvidenceKind::hx48_relay_heard;
        m.carried_at = WallTime(std::chrono::milliseconds(wallNowMs()));
      }
      const ConversationMessage& was = found->message;
      // Compared with the stored row so that a repeat causes no write. This has to happen before
      // the upsert, while the pointer still shows the old values.
      if (m.relay_progress != was.relay_progress || m.end_to_end != was.end_to_end ||
          m.carried_evidence != was.carried_evidence || m.delivered_evidence != was.delivered_evidence ||
          m.carried_at != was.carried_at || m.delivered_at != was.delivered_at) {
        upsertAxMessage(std::move(copy), false);
      }
      break;
    }
    case 17: {
      const auto& e = std::get<ZvkActionTransmitted>(event);
      const auto it = hxActionRows.find(e.request_number);
      if (it == hxActionRows.end()) break;
      if (const auto cached = historyRows.find(it->second); cached != historyRows.end()) {
        SlotMessage copy = cached->second;
        if (e.on_air) {
          copy.message.delivery = DeliveryState::sent;
        } else {
          copy.message.delivery = DeliveryState::failed;
          copy.message.delivery_detail =
              QCoreApplication::translate("EngineController", "Discarded before air.").toStdString();
        }
        upsertAxMessage(std::move(copy), false);
      }
      // A discarded request can get no answer, so its entry goes. One that went on air stays open
      // for its answer or time-out.
      if (!e.on_air) hxActionRows.erase(it);
      break;
    }
    case 18: {
      const auto& e = std::get<ZvkActionTimedOut>(event);
      const auto it = hxActionRows.find(e.request_number);
      if (it == hxActionRows.end()) break;
      if (const auto cached = historyRows.find(it->second); cached != historyRows.end()) {
        SlotMessage copy = cached->second;
        // Only the detail text changes. The delivery state stays as it was, since the request did
        // go out and may still be answered.
        copy.message.delivery_detail = QCoreApplication::translate("EngineController", "No answer from %1.")
                                           .arg(hxFilingText(hxFilingUpper(e.station)))
                                           .toStdString();
        upsertAxMessage(std::move(copy), false);
      }
      // The row stays found by its number: an answer that comes after the
      // time-out is still filed on it and takes the "No answer" back.
      break;
    }
    case 21: {
      const auto& e = std::get<ZvkActionAnswerSent>(event);
      // Only a successful signal report with text gets a row; answers of any other kind or status
      // leave none.
      if (e.kind != 0 || e.status != 0 || e.answer.empty()) break;
      const std::string asker = hxFilingLower(e.station);
      SlotMessage row = newHxRow("hx-act-ans-", asker, std::to_string(e.action_id));
      ConversationMessage& m = row.message;
      m.source = ownHx;
      m.dest = asker;
      if (e.group && !e.group->empty()) m.group_thread = hxFilingLower(*e.group);
      m.body = e.answer;
      m.command = DirectedCommand::SignalReport;
      m.role = MessageRole::automatic;
      m.delivery = DeliveryState::sent;
      // When the event names no profile, the label is made from the mode and FEC configured now.
      m.physical_profile = !e.physical_profile.empty()
                               ? e.physical_profile
                               : hx48::profile_label(radioConfig.hx48Profile.mode, radioConfig.hx48Profile.fec);
      if (e.relayed_from && !e.relayed_from->empty()) m.relay_via = hxFilingLower(*e.relayed_from);
      upsertAxMessage(std::move(row), false);
      break;
    }
    default: break;
  }
}

// Picks out the letters now in the delivering state and passes their ids to the overload below.
bool EngineController::recordDeliveringMail(const std::vector<transport::ZvkMailHoldingSnapshot>& holdings,
                                            const char* bearer) {
  std::vector<std::string> delivering;
  for (const transport::ZvkMailHoldingSnapshot& letter : holdings) {
    if (letter.state == transport::kZvkMailHoldingDelivering) delivering.push_back(letter.record.message_id);
  }
  return recordDeliveringMail(delivering, bearer);
}

bool EngineController::recordDeliveringMail(const std::vector<std::string>& delivering, const char* bearer) {
  bool changed = false;
  // The call stands before the "||" so that each letter is recorded. The other way round, the
  // first change would make the rest be skipped.
  for (const std::string& id : delivering) changed = recordMailTransmission(id, bearer) || changed;
  return changed;
}

// The history rows and the heard station a late measurement belongs to.
void EngineController::applyLateMeasurement(const ZvkReceptionMeasured& measured) {
  for (LateMeasurementLedger::Row& waiting : lateMeasurements.take_rows(measured.measurement_token)) {
    const auto it = historyRows.find(waiting.rowId);
    // The row may have left the history while its measurement was on the way.
    if (it == historyRows.end()) continue;
    SlotMessage copy = it->second;
    // Written back only when the measurement changed the row, so a reading that adds nothing costs
    // no update.
    if (apply_late_reception(copy.message, waiting.facts, measured)) upsertAxMessage(std::move(copy), false);
  }
  const std::optional<std::string> station = lateMeasurements.take_hearing(measured.measurement_token);
  if (!station) return;
  // HX48 hearings are kept in the same heard list as FSQ ones, so the station is looked for there.
  for (HeardStation& heard : lastFsqSnapshot.heard) {
    // An entry that does not match, or that the measurement does not change, is passed over. The
    // first one changed marks the list dirty, is reconciled, and ends the search.
    if (heard.call != *station || !apply_late_hearing(heard, measured)) continue;
    stations_->heardListDirty = true;
    reconcileHeardStations();
    return;
  }
}

}  // namespace tandrel::desktop
