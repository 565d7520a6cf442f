// Signal reports: the automatic report sent to whoever just sent this station
// a packet, received reports handed to the host, the signal-report question
// asked of a whole group, and the metrics read out of a signal-report answer.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/zvk_file_adapter.h"

namespace tandrel::transport::ax25 {

namespace {

// Answers packets addressed to this station with a measured signal report, paced per source
// through signal_report_times, and hands received reports to the host undecoded. It also puts the
// signal-report question to a whole group: the request is queued first, then recorded as an
// outstanding action with a deadline for answers. Metrics from an answer are returned only when
// the packet's type, size, flags and extension all agree. Reports held back by pacing, file
// traffic or a full queue are counted in action_counters.
constexpr std::size_t kSignalReportPacingLimit = 256;
// How long after the last file data the channel still counts as busy.
constexpr auto kSignalReportFileQuiet = std::chrono::seconds(5);

// Packet types that are answers or bulk traffic: a report would only add to them.
bool signal_reports_skip_type(std::uint8_t t) {
  return (t >= 2 && t <= 5) || (t >= 7 && t <= 9) || t == 14 ||
         is_zvk_file_packet_type(static_cast<Tdn2PacketType>(t));
}

}  // namespace

// Exits for disabled reports, packets not meant for this station and skipped types are silent.
// From the file check onward, each report withheld raises signal_reports_not_sent.
void Ax25TandrelEndpoint::Impl::maybe_send_signal_report(const Ax25Candidate& c) {
  if (!config.automatic_signal_reports || c.packet_type == 13 || !c.to_local) return;
  if (signal_reports_skip_type(c.packet_type)) return;
  // A file exchange in progress keeps the channel for itself.
  if (zvk_files) {
    const auto data = zvk_files->last_data_received();
    // Waiting for a response blocks the report however long ago the last data came.
    if ((data && service_time - *data < kSignalReportFileQuiet) || zvk_files->awaiting_response()) {
      ++action_counters.signal_reports_not_sent;
      return;
    }
  }
  const std::string key = lower_copy(c.source);
  const auto interval = std::chrono::seconds(config.signal_report_interval_s);
  const auto last = signal_report_times.find(key);
  if (last != signal_report_times.end()) {
    // With an interval of 600, a source last answered at second 100 is passed over at 699 and
    // answered again at 700.
    if (service_time - last->second < interval) {
      ++action_counters.signal_reports_not_sent;
      return;
    }
  } else if (signal_report_times.size() >= kSignalReportPacingLimit) {
    // Entries past the interval no longer restrain anyone. Those stamped later than service_time
    // go too, since they would otherwise hold their place until the clock caught up.
    std::erase_if(signal_report_times, [&](const auto& entry) {
      return service_time - entry.second >= interval || entry.second > service_time;
    });
    // Entries still within their interval are not evicted, because forgetting one would let that
    // station be answered early. The newcomer goes without a report instead.
    if (signal_report_times.size() >= kSignalReportPacingLimit) {
      ++action_counters.signal_reports_not_sent;
      return;
    }
  }
  std::array<std::uint8_t, kTdn2SignalMetricsBytes> metrics{};
  encode_tdn2_signal_metrics(reception_report(c), metrics);

  Tdn2PacketView p;
  p.type = Tdn2PacketType::signal_report;
  p.group = packet_destination(c.source);
  // The group flag is set only when the name field is filled, so the two always agree.
  p.flags = static_cast<std::uint8_t>(0x40 | (p.group.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = session_id;
  p.object_id = take_message_id();
  p.payload = metrics;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = c.source;
  t.message_id = p.object_id;
  if (enqueue_tdn2(p, kPriorityControl, std::move(t))) {
    // Stamped only after the report is queued, so a failed attempt leaves the next packet from
    // this source free to try again.
    signal_report_times[key] = service_time;
  } else {
    ++action_counters.signal_reports_not_sent;
  }
}

// The payload passes through without a length check here. A report is complete in one packet, so
// both completeness marks are set outright.
void Ax25TandrelEndpoint::Impl::process_signal_report(const Ax25Candidate& c) {
  InboundMessage m = base_inbound(c);
  m.message_type = 12;
  // The host decodes the 18 bytes itself.
  m.payload = c.payload;
  m.reception_marks.continuity_complete = true;
  m.reception_marks.delivery_complete = true;
  push_inbound(std::move(m));
}

// Returns the raw metrics only for a type 14 packet in envelope 2 with exactly the metrics size
// and flag 0x20 clear. The extension must also name the signal-report action with status none, so
// an answer with another status gives nullopt.
std::optional<std::vector<std::uint8_t>> Ax25TandrelEndpoint::Impl::signal_report_answer_metrics(
    const Ax25Candidate& c) {
  if (c.envelope != 2 || c.payload.size() != kTdn2SignalMetricsBytes || c.packet_type != 14 ||
      (c.packet_flags & 0x20) != 0) {
    return std::nullopt;
  }
  Tdn2StationActionExtension ext;
  if (!decode_tdn2_station_action_extension(c.extension, ext) ||
      ext.action != Tdn2StationAction::signal_report || ext.status != Tdn2ActionStatus::none) {
    return std::nullopt;
  }
  return c.payload;
}

// Queues one question to the group and tracks it under a single request id, the caller's own or a
// fresh one when that is 0.
TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_group_station_action(
    const Ax25StationActionRequest& r) {
  // A group question is a bare signal-report request, never relayed.
  if (r.action != Tdn2StationAction::signal_report || !r.payload.empty() || !r.mailbox.empty() ||
      r.reference != 0 || r.flags != 0 || !r.relay.empty()) {
    return TransportTransmitResult::invalid;
  }
  const std::uint64_t id = r.request_id != 0 ? r.request_id : take_request_id();
  const std::string group = lower_copy(r.destination);
  const std::uint32_t message = take_message_id();
  const TransportTransmitResult result =
      transmit_station_action(group, Tdn2StationAction::signal_report, Tdn2ActionStatus::none, 0, 0, {}, true,
                              session_id, message, id, {}, false);
  if (result != TransportTransmitResult::accepted) {
    // An invalid result here means the packet could not be built; every other failure is reported
    // as a queueing one.
    const bool encoding = result == TransportTransmitResult::invalid;
    emit_station_action_failure(
        group, Tdn2StationAction::signal_report,
        encoding ? Ax25FailureReason::packet_not_built : Ax25FailureReason::link_rejected,
        encoding ? "group signal report could not be encoded" : "group signal report could not be queued", id,
        true);
    return result;
  }
  // Recorded only after the question is accepted, so a failed one leaves no deadline running.
  OutstandingAction o;
  o.session_id = session_id;
  o.message_id = message;
  o.request_id = id;
  o.group = group;
  // The window opens when the question is queued, not when it goes on air: with 5 minutes, time
  // spent waiting in the queue comes out of those 5.
  o.group_deadline = service_time + std::chrono::minutes(config.group_answer_window_minutes);
  add_outstanding_action(std::move(o));
  Ax25StationActionEvent e;
  e.type = Ax25StationActionEvent::Type::queued;
  e.station = group;
  e.group = group;
  e.action = Tdn2StationAction::signal_report;
  e.session_id = session_id;
  e.message_id = message;
  e.request_id = id;
  e.detail = "waiting to go out";
  push_station_action(std::move(e));
  return TransportTransmitResult::accepted;
}

// Drops the cached request matching this session, message and station, but only while it is
// unanswered. An answered entry stays, and no match is a quiet no-op.
void Ax25TandrelEndpoint::Impl::release_declined_group_request(std::string_view station,
                                                               std::uint32_t session, std::uint32_t message) {
  const auto it =
      std::find_if(action_cache.begin(), action_cache.end(), [&](const StationActionCacheEntry& e) {
        return e.session_id == session && e.message_id == message &&
               e.action == Tdn2StationAction::signal_report && !e.answered && equals_ci(e.station, station);
      });
  if (it != action_cache.end()) action_cache.erase(it);
}

void Ax25TandrelEndpoint::release_declined_group_request(std::string_view station, std::uint32_t session_id,
                                                         std::uint32_t message_id) {
  // The Impl method of the same name searches action_cache without locking, so the lock is taken
  // here.
  std::lock_guard lock(mutex_);
  impl_->release_declined_group_request(station, session_id, message_id);
}

}  // namespace tandrel::transport::ax25
