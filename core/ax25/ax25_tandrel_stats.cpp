// Statistics, the work under way, the transmit-queue questions and heard
// observations.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

// Answers questions about the endpoint from its live state: counters, the work under way, table
// sizes, and what the transmit queue holds. The public methods take mutex_ and then read Impl or
// call one of its workers; the Impl methods take no lock, so they need a caller that holds it.
// Statistics are rebuilt in cached_stats at each request and returned as a copy. Heard
// observations go the other way: the receive side appends them to a bounded queue, and the owner
// polls them out oldest first.
TransportRuntimeStats tandrel_live_stats(const Ax25TandrelEndpoint::Impl::Counters& c) {
  TransportRuntimeStats s;
  // Counters and flags share an index: 0 is the monitor queue and 2 the inbound queue. Slot 3 has
  // only a counter, and slot 1 is not written here.
  s.counters[0] = c.monitor_dropped;
  s.counters[2] = c.inbound_dropped;
  s.counters[3] = c.duplicates_suppressed;
  s.flags[0] = c.monitor_overflowed;
  s.flags[2] = c.inbound_overflowed;
  return s;
}

}  // namespace

// Refreshes cached_stats in place. The queue figures are assigned first and added to afterwards,
// so repeated calls do not accumulate; keep that order when adding a source.
void Ax25TandrelEndpoint::Impl::update_queue_stats() {
  Ax25ExtendedRuntimeStats& s = cached_stats;
  // Finished chats still in the table count here, while active_operations skips them. Two outgoing
  // chats, one of them finished, and one held chat give 3 here but two operations there.
  s.chats_queued = outgoing_chats.size();
  s.chat_bytes_queued = queued_chat_bytes();
  s.files_queued = 0;
  s.file_bytes_queued = 0;
  for (const PendingOutbound& p : held_work) {
    if (p.message.message_type == 1) ++s.chats_queued;
    if (p.message.message_type == 5) {
      ++s.files_queued;
      // Held file work may carry a file source or only a payload; with neither it still counts as
      // a file, of 0 bytes.
      s.file_bytes_queued += p.file ? p.file->size() : (p.message.payload ? p.message.payload->size() : 0);
    }
  }
  // native file transfer
  s.files_queued += outgoing_files.size();
  // The whole source size is added, so the figure does not shrink as blocks are acknowledged.
  for (const OutgoingFile& f : outgoing_files) s.file_bytes_queued += f.source ? f.source->size() : 0;
  s.acks_sent = counters.chat_acks_sent + file_counters.acks_sent;
  s.acks_received = counters.chat_acks_received + file_counters.acks_received;
  s.file_blocks_received = file_counters.blocks_received;
  s.file_blocks_rebuilt = file_counters.blocks_rebuilt;
  s.file_blocks_retransmitted = file_counters.blocks_retransmitted;
  s.file_events_dropped = file_counters.events_dropped;
  s.file_rejections_sent = file_counters.rejections_sent;
  s.parity_blocks_refused = file_counters.parity_refused;
  s.actions_held = pending_actions.size();
  const Counters& c = counters;
  s.tdn1_messages_received = c.tdn1_delivered;
  s.tdn2_packets_received = c.tdn2_admitted;
  s.chat_fragments_received = c.chat_fragments_received;
  s.chat_fragments_retransmitted = c.chat_fragments_retransmitted;
  s.delivery_events_dropped = c.delivery_dropped;
  s.frames_recovered = c.recovered_frames;
  s.heard_observations_dropped = c.heard_observations_dropped;
  s.automatic_charges_refused = c.automatic_charges_refused;
  s.held_work_failed = c.held_work_failed;
  s.capability_questions_unanswered = c.capability_questions_unanswered;
  s.capabilities_not_adopted = c.capabilities_not_adopted;
  s.capability_questions_repeated = c.capability_questions_repeated;
  s.malformed_packets_refused = c.malformed_packets_refused;
  s.relays_dropped = c.relays_dropped;
  s.relay_refusals_sent = c.relay_refusals_sent;
  s.relay_refusals_not_sent = c.relay_refusals_not_sent;
  s.forward_observations_dropped = c.forward_observations_dropped;
  s.carry_observations_dropped = c.carry_observations_dropped;
  s.return_routes_dropped = c.return_routes_dropped;
  s.receipt_observations_dropped = receipt_observations_dropped;  // Zvk receipts
  const ActionCounters& a = action_counters;
  s.station_actions_sent = a.sent;
  s.action_requests_received = a.requests_received;
  s.action_answers_sent = a.answers_sent;
  s.action_answers_received = a.answers_received;
  s.action_duplicates = a.duplicates;
  s.action_refusals = a.refusals;
  s.action_refusals_not_sent = a.refusals_not_sent;
  s.duplicate_answers_not_repeated = a.duplicate_answers_not_repeated;
  s.action_events_dropped = a.events_dropped;
  s.late_actions_revived = a.late_revived;
  s.late_work_expired = a.late_expired;
  s.signal_reports_not_sent = a.signal_reports_not_sent;
  s.endpoint_stats = tandrel_live_stats(c);
  s.scheduler_stats = scheduler->runtime_stats();
  s.link_stats = link.runtime_stats();
}

// Lists chats, native files, held work, station actions and then Zvk transfers. Finished chats and
// files are skipped although their entries may still be in the tables.
std::vector<Ax25ActiveOperation> Ax25TandrelEndpoint::Impl::active_operations() const {
  std::vector<Ax25ActiveOperation> out;
  out.reserve(outgoing_chats.size() + outgoing_files.size() + held_work.size() + pending_actions.size());
  for (const OutgoingChat& chat : outgoing_chats) {
    if (chat.finished) continue;
    Ax25ActiveOperation op;
    op.request_id = chat.request_id;
    op.peer = chat.target;
    op.first_id = chat.session_id;
    op.second_id = chat.message_id;
    // Counts the fragments marked true, not the highest one reached: acknowledged 1, 0, 1, 1
    // reports 3 of 4.
    op.units_done = static_cast<std::uint32_t>(std::count(chat.acknowledged.begin(), chat.acknowledged.end(), true));
    op.units_total = static_cast<std::uint32_t>(chat.fragments.size());
    out.push_back(std::move(op));
  }
  // native file transfer
  for (const OutgoingFile& f : outgoing_files) {
    if (f.finished) continue;
    Ax25ActiveOperation op;
    op.request_id = f.request_id;
    op.peer = f.destination;
    op.file = true;
    op.paused = f.paused;
    op.first_id = f.manifest.session_id;
    op.second_id = f.manifest.transfer_id;
    op.units_done = static_cast<std::uint32_t>(std::count(f.acked.begin(), f.acked.end(), true));
    // The total comes from the manifest, not from the length of the acknowledgement list.
    op.units_total = f.manifest.block_count;
    out.push_back(std::move(op));
  }
  for (const PendingOutbound& p : held_work) {
    Ax25ActiveOperation op;
    const auto* meta = std::get_if<Ax25OutboundMetadata>(&p.message.metadata);
    // Held work without outbound metadata is listed with id 0, which cancel_request refuses, so it
    // cannot be cancelled by that id.
    op.request_id = meta != nullptr ? meta->message_id : 0;
    op.peer = p.message.destination;
    op.file = p.message.message_type == 5;
    out.push_back(std::move(op));
  }
  for (const PendingStationAction& p : pending_actions) {
    Ax25ActiveOperation op;
    op.request_id = p.request_id;
    op.peer = p.request.destination;
    op.station_action = true;
    op.units_total = 1;
    out.push_back(std::move(op));
  }
  list_zvk_operations(out);  // Zvk file carriage
  return out;
}

// Turns a received candidate into at most one observation, which may name the source, the station
// actually heard, or both.
void Ax25TandrelEndpoint::Impl::note_heard_candidate(const Ax25Candidate& c) {
  std::string heard;
  if (c.envelope_parsed && !c.heard_from.empty()) {
    // With a valid FCS the transmitting station is taken as given. A recovered frame names it only
    // when the source matched and was itself the transmitter, so another station is not credited
    // on the strength of recovered bytes.
    if (c.fcs_valid) {
      heard = c.heard_from;
    } else if (c.recovered && c.source_matches && equals_ci(c.heard_from, c.source)) {
      heard = c.heard_from;
    }
  }
  // Our own address is not kept as a heard station. If another station repeats our frame, the
  // source is dropped as well but the repeater remains, giving an observation with an empty
  // station and a filled heard_from.
  if (equals_ci(heard, own_address)) heard.clear();
  const bool sender = !c.source.empty() && !equals_ci(c.source, own_address);
  if (!sender && heard.empty()) return;
  Ax25HeardObservation o;
  if (sender) o.station = c.source;
  o.heard_from = std::move(heard);
  o.metrics.has_snr = c.reception.snr_valid;
  // An invalid reading is stored as 0.0 with its flag false, so readers must test the flag: 0.0
  // can also be a real measurement.
  o.metrics.snr_db = c.reception.snr_valid ? c.reception.snr_db : 0.0;
  o.metrics.has_frequency_offset = c.reception.frequency_offset_valid;
  o.metrics.frequency_offset_hz = c.reception.frequency_offset_valid ? c.reception.frequency_offset_hz : 0.0;
  // The packet ids are copied for envelope 2 alone; for other envelopes the two id fields stay as
  // constructed.
  if (c.envelope == 2) {
    o.metrics.session_id = c.packet_ids[0];
    o.metrics.object_id = c.packet_ids[1];
  }
  // Independent of repaired below: a frame rebuilt by FEC that ends with a valid FCS and a parsed
  // envelope sets both.
  o.trusted = c.fcs_valid && c.envelope_parsed;
  o.repaired = c.metadata.repaired || c.metadata.fec_recovered || c.recovered;
  o.partial = c.metadata.partial;
  // When full, the oldest observation makes room, so a slow reader loses history rather than the
  // latest news.
  if (heard_observations.size() >= kHeardObservationLimit) {
    heard_observations.pop_front();
    ++counters.heard_observations_dropped;
  }
  heard_observations.push_back(std::move(o));
}

Ax25ExtendedRuntimeStats Ax25TandrelEndpoint::extended_runtime_stats() const {
  std::lock_guard lock(mutex_);
  // The refresh and the copy happen under one lock, so another thread cannot change the figures
  // between them.
  impl_->update_queue_stats();
  return impl_->cached_stats;
}

Ax25DropCounts Ax25TandrelEndpoint::drop_counts() const {
  std::lock_guard lock(mutex_);
  return Ax25DropCounts{impl_->link.drop_counts(), impl_->counters.monitor_dropped, impl_->counters.inbound_dropped};
}

std::vector<Ax25ActiveOperation> Ax25TandrelEndpoint::active_operations() const {
  std::lock_guard lock(mutex_);
  return impl_->active_operations();
}

std::uint64_t Ax25TandrelEndpoint::queued_transmit_frames() const {
  std::lock_guard lock(mutex_);
  // The scheduler's queue count is taken without the frame in flight, which is added here: three
  // waiting and one keyed give 4.
  return impl_->scheduler->queued_frames() + (impl_->scheduler->frame_in_flight() ? 1 : 0);
}

bool Ax25TandrelEndpoint::operator_frames_queued() const {
  std::lock_guard lock(mutex_);
  // A token stays in the map until its outcome is handled, so a frame already on the air still
  // counts as queued.
  return std::any_of(impl_->tokens.begin(), impl_->tokens.end(), [](const auto& t) { return t.second.operator_frame; });
}

bool Ax25TandrelEndpoint::turn_frames_queued() const {
  std::lock_guard lock(mutex_);
  return std::any_of(impl_->tokens.begin(), impl_->tokens.end(), [](const auto& t) { return t.second.turn_frame; });
}

bool Ax25TandrelEndpoint::keyed_frame_withdrawn() const {
  std::lock_guard lock(mutex_);
  return impl_->scheduler->in_flight_withdrawn();
}

bool Ax25TandrelEndpoint::request_frame_keyed(std::uint64_t request_id) const {
  std::lock_guard lock(mutex_);
  // Id 0 is refused before any comparison, so frames without a request cannot match it.
  if (request_id == 0) return false;
  const auto token = impl_->scheduler->in_flight_token();
  if (!token) return false;
  const auto it = impl_->tokens.find(*token);
  // Zvk frames are left out because their request_id is the number handed to the Zvk manager with
  // each outcome. A token withdrawn from the map also answers false, even while its frame is still
  // keyed.
  return it != impl_->tokens.end() && it->second.kind != kTokenZvkFile && it->second.request_id == request_id;
}

// The sizes are read under one lock, so they describe the same moment and can be compared with
// each other.
Ax25AirTableSizes Ax25TandrelEndpoint::air_table_sizes() const {
  std::lock_guard lock(mutex_);
  const Impl& i = *impl_;
  Ax25AirTableSizes s;
  s.monitor_events = i.monitor_queue.size();
  s.inbound_messages = i.inbound_queue.size();
  s.reassemblies = i.incoming_chats.size();
  s.pending_acks = i.pending_acks.size();
  s.duplicate_memory = i.duplicate_memory.size();
  s.heard_observations = i.heard_observations.size();
  s.delivery_events = i.delivery_events.size();
  s.tokens = i.tokens.size();
  s.return_routes = i.return_routes.size();
  s.action_cache = i.action_cache.size();
  s.action_events = i.action_events.size();
  s.action_refusal_limiter = i.action_refusal_times.size();
  s.signal_report_pacing = i.signal_report_times.size();
  return s;
}

// Hands over the oldest observation and removes it; on false, out is left untouched.
bool Ax25TandrelEndpoint::poll_heard_observation(Ax25HeardObservation& out) {
  std::lock_guard lock(mutex_);
  if (impl_->heard_observations.empty()) return false;
  out = std::move(impl_->heard_observations.front());
  impl_->heard_observations.pop_front();
  return true;
}

}  // namespace tandrel::transport::ax25
