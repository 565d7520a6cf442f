/*
 * Runs the station side of AX1200 traffic by standing between a host and an endpoint over a frame
 * link. On a tick, service_endpoint lets the endpoint work and drain_events then moves what it
 * queued into bounded queues, which the host empties through the poll methods. On the way, heard
 * stations feed the station action service and the link quality tracker, and station action events
 * pass through the answers object before the host sees them. Operator chats leave a note when
 * submitted, which becomes repeat memory once the endpoint reports them on the air. Many of the
 * remaining methods hand their arguments to the endpoint.
 */
#include "core/runtimes/ax25_application_session.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/station/group_name.h"

namespace tandrel {

using transport::InboundMessage;
using transport::MonitorEvent;
using transport::OutboundMessage;
using transport::TransportTransmitResult;
using transport::ax25::Ax25ActiveOperation;
using transport::ax25::Ax25ChatOnAir;
using transport::ax25::Ax25DeliveryEvent;
using transport::ax25::Ax25DeliveryState;
using transport::ax25::Ax25FailureReason;
using transport::ax25::Ax25FileEvent;
using transport::ax25::Ax25HeardObservation;
using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Ax25StationActionResponse;
using transport::ax25::Ax25TandrelEndpoint;

namespace {

// Ids the session makes up for operator chats carry this top byte.
constexpr std::uint64_t kSessionRequestTag = 0xB5ull << 56;
// Keeps the running number in the low 56 bits so that it can never reach the tag byte. The first
// number gives 0xB500000000000001.
constexpr std::uint64_t kSessionRequestMask = (1ull << 56) - 1;
// Upper bound on chats noted but not yet reported on the air; submit_operator drops the oldest
// note to stay within it.
constexpr std::size_t kMaxPendingRepeats = 64;

// The waveform label that follows the software name in the station's identification.
constexpr const char* kAx25SessionSoftwareLabel = "AX1200 TDN2/2";

// The callsign wins whenever it is set, and the link's source address stands in only when it is
// empty. The answers object gets this as the station's own address.
std::string session_own_address(const transport::ax25::Ax25EndpointConfig& config) {
  return config.local_callsign.empty() ? config.source_address : config.local_callsign;
}

}  // namespace

// The order of the tests matters: a reception that is both partial and trusted counts as partial
// and gives kind 3. The repaired flag is looked at only for a complete, trusted reception, so an
// untrusted one gives 4 whether it was repaired or not.
LinkReceptionEvidence ax25_reception_evidence(const Ax25HeardObservation& heard) {
  LinkReceptionEvidence e;
  if (heard.partial) {
    e.kind = 3;
  } else if (heard.trusted) {
    e.kind = heard.repaired ? 1 : 0;
  } else {
    e.kind = 4;
  }
  return e;
}

// Holds all the state behind the public class and serves as the outlet through which the answers
// object sends. Members are built in the order they are declared, not in the order of the
// initialiser list, and some are built from others, so moving a declaration can hand a constructor
// something that does not exist yet.
struct Ax25ApplicationSession::Impl final : Ax25AnswerOutlet {
  // What must be kept of an operator chat between its submission and its on-air report, because
  // the message itself has by then been moved into the endpoint.
  struct PendingRepeat {
    std::string destination;
    std::string text;
    std::string route;  // lower case
    // Session service time at submission, so it can be compared with last_service_time but not
    // with wall clock time.
    SteadyTime noted_at{};
  };

  Impl(link::ax25::IAx25FrameLink& link, Ax25ApplicationSessionOptions opts)
      : options(std::move(opts)),
        endpoint(link, options.endpoint),
        service(StationActionPolicy{}, StationActionProfile{}),
        events(options.max_queued_events),
        deliveries(options.max_queued_events),
        file_events(options.max_queued_events),
        station_action_events(options.max_queued_events),
        answers(service, *this, stats, session_own_address(options.endpoint), options.group_answer_window,
                options.max_queued_events) {
    if (options.max_queued_events == 0) options.max_queued_events = 1;
    service.set_policy(options.station_actions);
    // The endpoint has its own switch for automatic replies, and it must agree with the policy's
    // enabled flag. set_station_action_policy keeps the two in step later on.
    endpoint.set_automatic_replies(options.station_actions.enabled);
    service.set_profile(options.station_action_profile);
  }

  // Ax25AnswerOutlet.
  TransportTransmitResult submit_station_action_response(Ax25StationActionResponse response) override {
    return endpoint.submit_station_action_response(std::move(response));
  }
  void release_declined_group_request(std::string_view peer, std::uint32_t session_id,
                                      std::uint32_t message_id) override {
    endpoint.release_declined_group_request(peer, session_id, message_id);
  }
  // Going through submit_operator instead would number an echo and note it as an operator chat,
  // and a repeat request could then find it.
  TransportTransmitResult submit_outbound(OutboundMessage message) override {
    // The session's own echoes: straight to the endpoint, never remembered.
    return endpoint.submit_outbound(std::move(message));
  }

  // Takes the later of the two times, so an older one is ignored: after a pass at 10 s, a call
  // with 8 s leaves 10 s. The expiry of repeat notes relies on this time not running backwards.
  void note_time(SteadyTime now) { last_service_time = std::max(last_service_time, now); }

  void push_event(RadioRuntimeEvent event) {
    // A true result from push means that an event was lost to the queue's bound, so it is counted
    // here; the caller is not told.
    if (events.push(std::move(event))) ++stats.events_dropped;
  }

  void push_delivery(Ax25DeliveryEvent event) {
    // A chat that ended this way must not stay noted as waiting for the air. The state and id have
    // to be read before the event is moved into the queue. Erasing an id that has no note does
    // nothing, so other kinds of request can pass here too.
    if (event.state == Ax25DeliveryState::failed || event.state == Ax25DeliveryState::cancelled) {
      pending_repeats.erase(event.request_id);
    }
    if (deliveries.push(std::move(event))) ++stats.deliveries_dropped;
  }

  void push_file_event(Ax25FileEvent event) {
    if (file_events.push(std::move(event))) ++stats.file_events_dropped;
  }

  void push_station_action_event(Ax25StationActionEvent event) {
    if (station_action_events.push(std::move(event))) ++stats.station_action_events_dropped;
  }

  TransportTransmitResult submit_operator(OutboundMessage m);
  void note_on_air(const Ax25ChatOnAir& on_air);
  void drain(SteadyTime now);
  void fail_active(const std::string& reason, bool keep_zvk);

  // Must stay the first member: the endpoint, the queues and the answers object are all
  // initialised from it.
  Ax25ApplicationSessionOptions options;
  Ax25TandrelEndpoint endpoint;
  StationActionService service;
  // Holds monitor events and inbound messages together, so a burst of one kind uses up room for
  // the other.
  Ax25SessionQueue<RadioRuntimeEvent> events;
  Ax25SessionQueue<Ax25DeliveryEvent> deliveries;
  Ax25SessionQueue<Ax25FileEvent> file_events;
  Ax25SessionQueue<Ax25StationActionEvent> station_action_events;
  Ax25ApplicationSessionStats stats;
  LinkQualityTracker link_quality_tracker;
  // Group answers, their memory, echo notes, automatic answers and the
  // held/blocked/overhead/budget settings the session's own traffic obeys.
  Ax25SessionAnswers answers;
  // Stays at the clock's epoch until the first time is noted.
  SteadyTime last_service_time{};
  // Keyed by request id, the value that on-air reports and delivery events also carry.
  std::unordered_map<std::uint64_t, PendingRepeat> pending_repeats;
  // Raised before use, so the first id made up has the number 1.
  std::uint64_t next_request_number = 0;
};

// Sends an operator message and, for a plain chat to one station, leaves a note of its text. The
// note is written only after the endpoint accepts, so a refused message leaves no trace. That is
// still early enough, because on-air reports are read only in drain.
TransportTransmitResult Ax25ApplicationSession::Impl::submit_operator(OutboundMessage m) {
  auto* meta = std::get_if<transport::Ax25OutboundMetadata>(&m.metadata);
  // Group chats, flagged messages and other message types or services are sent all the same, but
  // without a note and without an id made up here.
  const bool repeatable = m.message_type == 1 && m.delivery == transport::ServiceKind::directed_chat && !m.flag &&
                          (meta == nullptr || meta->group.empty());
  std::optional<std::uint64_t> request_id;
  PendingRepeat note;
  // A missing or empty payload has no text to repeat, so the message goes to the endpoint
  // untouched. The copies below must be made before the message is moved away.
  if (repeatable && m.payload != nullptr && !m.payload->empty()) {
    note.destination = m.destination;
    note.route = meta != nullptr ? lowered(meta->route) : std::string{};
    note.text.assign(m.payload->begin(), m.payload->end());
    // An id needs AX.25 metadata to live in. Assigning it replaces whatever else the variant held,
    // and the pointer has to be fetched again because it was null.
    if (meta == nullptr) {
      m.metadata = transport::Ax25OutboundMetadata{};
      meta = std::get_if<transport::Ax25OutboundMetadata>(&m.metadata);
    }
    // An id given by the caller is kept; zero means that there is none. A made-up id can never be
    // zero itself, even when the low 56 bits wrap, because the tag byte is always set.
    if (meta->message_id == 0) {
      ++next_request_number;
      meta->message_id = kSessionRequestTag | (next_request_number & kSessionRequestMask);
    }
    // Copied out now, since meta points into the message and must not be used once that has been
    // moved.
    request_id = meta->message_id;
  }
  const TransportTransmitResult result = endpoint.submit_outbound(std::move(m));
  if (result != TransportTransmitResult::accepted || !request_id) return result;

  // A negative setting is taken as zero. The policy is read on each submission, so a changed
  // memory time also applies to notes already held.
  const auto memory = std::chrono::minutes(std::max<std::int64_t>(service.policy().repeat_memory_min, 0));
  // Age is measured against the last service time, not a fresh clock reading. With a memory of 10
  // minutes, a note made at minute 5 survives at minute 15 and goes at the first submission after
  // that. Old notes are cleared only here, so they may linger while nothing is sent.
  std::erase_if(pending_repeats, [&](const auto& entry) { return entry.second.noted_at + memory < last_service_time; });
  // One note out for one in: at 64 notes the oldest goes, leaving 63 before the insertion below.
  // The linear search is cheap at this size.
  if (pending_repeats.size() >= kMaxPendingRepeats) {
    const auto oldest = std::min_element(pending_repeats.begin(), pending_repeats.end(), [](const auto& a, const auto& b) {
      return a.second.noted_at < b.second.noted_at;
    });
    pending_repeats.erase(oldest);
  }
  note.noted_at = last_service_time;
  // If a caller uses an id again while its note is still held, the newer chat's text replaces the
  // older one.
  pending_repeats.insert_or_assign(*request_id, std::move(note));
  return result;
}

// Turns a note into repeat memory in the service, using the time on the air rather than the time
// of submission. A report with no note is ignored, for instance for a group chat or a note already
// expired or pushed out. The note is erased after use, so a second report for the same id changes
// nothing.
void Ax25ApplicationSession::Impl::note_on_air(const Ax25ChatOnAir& on_air) {
  const auto it = pending_repeats.find(on_air.request_id);
  if (it == pending_repeats.end()) return;
  service.note_transmitted(it->second.destination, it->second.text, on_air.at, it->second.route, on_air.message_id);
  pending_repeats.erase(it);
}

// Empties the endpoint's queues into the session and then lets the answers object do its timed
// work. It should follow service_endpoint in a tick, so that what the endpoint queued in that pass
// reaches the host without waiting for the next one.
void Ax25ApplicationSession::Impl::drain(SteadyTime now) {
  note_time(now);
  // The polls take only from the endpoint's queues, and only the polls run
  // between this check and them: with all of them empty, each takes nothing.
  const bool waiting = endpoint.owner_events_waiting();
  if (waiting) {
    // Monitor events are pushed ahead of the inbound messages found in the same drain, as both go
    // into the one events queue.
    MonitorEvent monitor;
    while (endpoint.poll_monitor_event(monitor)) push_event(RadioRuntimeEvent{std::move(monitor)});
    InboundMessage inbound;
    while (endpoint.poll_inbound_message(inbound)) push_event(RadioRuntimeEvent{std::move(inbound)});
    // On-air reports must be read before delivery events. If a chat went out and then failed
    // within one drain, the failure would otherwise erase its note before the text could be
    // remembered.
    Ax25ChatOnAir on_air;
    while (endpoint.poll_chat_on_air(on_air)) note_on_air(on_air);
    Ax25DeliveryEvent delivery;
    while (endpoint.poll_delivery_event(delivery)) push_delivery(std::move(delivery));
    Ax25FileEvent file;
    while (endpoint.poll_file_event(file)) push_file_event(std::move(file));
  }

  // Wall time goes to the heard list and the answers, while `now` is steady time for intervals. It
  // is read once per drain, so everything handled in this pass carries the same stamp, and it is
  // needed even when no events wait.
  const StationActionTime wall =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (waiting) {
    Ax25HeardObservation heard;
    // Heard observations are handled before station actions, so the service already knows of this
    // drain's receptions when the answers object takes up the requests.
    while (endpoint.poll_heard_observation(heard)) {
      // The two names are tested separately: heard_from feeds the heard list and station feeds the
      // link quality. One observation may therefore count for both, for either or for neither.
      if (!heard.heard_from.empty()) service.note_heard(heard.heard_from, heard.metrics, heard.path_text, wall);
      if (!heard.station.empty()) link_quality_tracker.record(heard.station, ax25_reception_evidence(heard), now);
    }
    Ax25StationActionEvent action;
    while (endpoint.poll_station_action_event(action)) {
      // The answers object sees each event first. A true result passes the event on to the host;
      // otherwise it ends here.
      if (answers.take_event(action, now, wall)) push_station_action_event(std::move(action));
    }
  }
  // Runs even when no events waited, because scheduled group answers fall due with time and not
  // with traffic.
  answers.service(now, wall);
}

// Ends the operations under way so that the operator sees a failure with a reason. Deliveries are
// cancelled in the endpoint, and the cancelled report is then swapped for a failed one made here.
void Ax25ApplicationSession::Impl::fail_active(const std::string& reason, bool keep_zvk) {
  // A local copy, because cancelling changes the endpoint's own set of operations while this loop
  // runs.
  const std::vector<Ax25ActiveOperation> operations = endpoint.active_operations();
  for (const Ax25ActiveOperation& op : operations) {
    if (keep_zvk && op.zvk_transfer) continue;
    if (op.station_action) {
      // The endpoint reports the failure as a station-action event.
      endpoint.cancel_request(op.request_id, Ax25FailureReason::link_rejected, reason);
      continue;
    }
    // When the endpoint does not cancel the request, no failure is made up for it.
    if (!endpoint.cancel_request(op.request_id)) continue;
    // The operator is to see the request failed, not cancelled.
    Ax25DeliveryEvent d;
    // This empties the whole delivery queue, so events of other requests must be passed on and not
    // lost. With request 7 cancelled and events waiting for 3 and 7, the event for 3 goes to the
    // host, the cancelled one for 7 is swallowed, and the failed one for 7 follows.
    while (endpoint.poll_delivery_event(d)) {
      if (d.request_id == op.request_id && d.state == Ax25DeliveryState::cancelled) continue;
      push_delivery(std::move(d));
    }
    Ax25DeliveryEvent failed;
    failed.peer = op.peer;
    failed.session_id = op.first_id;
    failed.object_id = op.second_id;
    // Carries the progress reached, so the host can tell how much had been acknowledged before the
    // failure.
    failed.acknowledged_units = op.units_done;
    failed.total_units = op.units_total;
    failed.state = Ax25DeliveryState::failed;
    failed.reason = Ax25FailureReason::link_rejected;
    failed.text = reason;
    failed.request_id = op.request_id;
    // Going through push_delivery also erases the chat's repeat note, which the swallowed
    // cancelled event did not do.
    push_delivery(std::move(failed));
  }
}

Ax25ApplicationSession::Ax25ApplicationSession(link::ax25::IAx25FrameLink& link, Ax25ApplicationSessionOptions options)
    : impl_(std::make_unique<Impl>(link, std::move(options))) {}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
Ax25ApplicationSession::~Ax25ApplicationSession() = default;

void Ax25ApplicationSession::service_endpoint(SteadyTime now) {
  impl_->note_time(now);
  impl_->endpoint.service_at(now);
}

void Ax25ApplicationSession::drain_events(SteadyTime now) { impl_->drain(now); }

TransportTransmitResult Ax25ApplicationSession::submit_outbound(OutboundMessage message) {
  return impl_->submit_operator(std::move(message));
}

bool Ax25ApplicationSession::announce_presence(std::string text) { return impl_->endpoint.announce_presence(text); }

bool Ax25ApplicationSession::request_capabilities(const std::string& station, bool* direct) {
  return impl_->endpoint.request_capabilities(std::string(station), direct);
}

// Unlike fail_active_operations, this lets the cancelled event through. The chat's repeat note is
// dropped when the next drain reads that event.
bool Ax25ApplicationSession::cancel_request(std::uint64_t request_id) {
  return impl_->endpoint.cancel_request(request_id);
}

void Ax25ApplicationSession::abandon_keyed_frame(Ax25FailureReason reason, std::string text) {
  impl_->endpoint.abandon_keyed_frame(reason, std::move(text));
}

void Ax25ApplicationSession::withdraw_capability_questions(bool keep_mail_questions) {
  impl_->endpoint.withdraw_capability_questions(keep_mail_questions);
}

void Ax25ApplicationSession::discard_queued_transmissions() { impl_->endpoint.discard_queued_transmissions(); }

void Ax25ApplicationSession::set_transmit_permitted(bool permitted) {
  impl_->endpoint.set_transmit_permitted(permitted);
}

// Failed deliveries can be polled as soon as this returns. Failed station actions come out only
// after a later drain, as the endpoint reports those itself.
void Ax25ApplicationSession::fail_active_operations(const std::string& reason, bool keep_zvk_transfers) {
  impl_->fail_active(reason, keep_zvk_transfers);
}

void Ax25ApplicationSession::cancel_pending_station_actions() { impl_->answers.cancel_pending(); }

TransportTransmitResult Ax25ApplicationSession::submit_station_action(
    transport::ax25::Ax25StationActionRequest request) {
  return impl_->endpoint.submit_station_action(std::move(request));
}

TransportTransmitResult Ax25ApplicationSession::submit_file_source(
    std::string name, std::shared_ptr<const transport::ax25::IAx25FileSource> source,
    transport::Ax25OutboundMetadata metadata) {
  return impl_->endpoint.submit_file_source(name, std::move(source), std::move(metadata));
}

bool Ax25ApplicationSession::pause_file(std::uint64_t request_id) { return impl_->endpoint.pause_file(request_id); }

bool Ax25ApplicationSession::resume_file(std::uint64_t request_id) { return impl_->endpoint.resume_file(request_id); }

transport::ax25::Ax25ReceiptResult Ax25ApplicationSession::submit_zvk_receipt(const std::string& station,
                                                                             const transport::ZvkReceipt& receipt) {
  return impl_->endpoint.submit_zvk_receipt(station, receipt);
}

bool Ax25ApplicationSession::poll_file_event(Ax25FileEvent& out) { return impl_->file_events.pop(out); }

// Read straight from the endpoint, as are the Zvk and relay polls. Drain does not move these
// events, so neither the session's queue bound nor its drop counters apply to them.
bool Ax25ApplicationSession::poll_receipt_observation(transport::ax25::Ax25ReceiptObservation& out) {
  return impl_->endpoint.poll_receipt_observation(out);
}

bool Ax25ApplicationSession::poll_zvk_file_event(transport::ZvkFileTransferEvent& out) {
  return impl_->endpoint.poll_zvk_file_event(out);
}

bool Ax25ApplicationSession::poll_zvk_mail_event(transport::ZvkMailEvent& out) {
  return impl_->endpoint.poll_zvk_mail_event(out);
}

bool Ax25ApplicationSession::park_mail(const transport::ZvkMailCustodyRecord& record) {
  return impl_->endpoint.park_mail(record);
}

bool Ax25ApplicationSession::deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian) {
  return impl_->endpoint.deposit_mail(record, custodian);
}

bool Ax25ApplicationSession::cancel_mail(const std::string& message_id) { return impl_->endpoint.cancel_mail(message_id); }

bool Ax25ApplicationSession::send_mail_query(const std::string& target) { return impl_->endpoint.send_mail_query(target); }

void Ax25ApplicationSession::mail_body_received(const std::string& message_id, const std::string& sender) {
  impl_->endpoint.mail_body_received(message_id, sender);
}

void Ax25ApplicationSession::respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id) {
  impl_->endpoint.respond_mail_deposit(message_id, accept, object_id);
}

void Ax25ApplicationSession::confirm_mail_delivery(const std::string& message_id, bool accept) {
  impl_->endpoint.confirm_mail_delivery(message_id, accept);
}

bool Ax25ApplicationSession::stop_mail(const std::string& message_id) { return impl_->endpoint.stop_mail(message_id); }

bool Ax25ApplicationSession::nudge_mail(const std::string& message_id) { return impl_->endpoint.nudge_mail(message_id); }

std::uint8_t Ax25ApplicationSession::nudge_mail_result(const std::string& message_id, transport::ZvkMailNudgeBy by) {
  return impl_->endpoint.nudge_mail_result(message_id, by);
}

std::vector<std::string> Ax25ApplicationSession::pending_mail_confirmations() const {
  return impl_->endpoint.pending_mail_confirmations();
}

void Ax25ApplicationSession::mail_body_transfer_started(const std::string& message_id) {
  impl_->endpoint.mail_body_transfer_started(message_id);
}

void Ax25ApplicationSession::rebind_mail_body(const std::string& message_id, std::uint32_t object_id,
                                              std::uint32_t body_size, const transport::ZvkMailBodyDigest& digest) {
  impl_->endpoint.rebind_mail_body(message_id, object_id, body_size, digest);
}

void Ax25ApplicationSession::mail_body_send_completed(const std::string& message_id) {
  impl_->endpoint.mail_body_send_completed(message_id);
}

void Ax25ApplicationSession::mail_body_send_failed(const std::string& message_id) {
  impl_->endpoint.mail_body_send_failed(message_id);
}

void Ax25ApplicationSession::mail_body_transfer_failed(const std::string& message_id) {
  impl_->endpoint.mail_body_transfer_failed(message_id);
}

void Ax25ApplicationSession::seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last) {
  impl_->endpoint.seed_mail_announce(station, last);
}

void Ax25ApplicationSession::seed_mail_receipt(const std::string& message_id, std::chrono::system_clock::time_point at) {
  impl_->endpoint.seed_mail_receipt(message_id, at);
}

std::vector<transport::ZvkMailHoldingSnapshot> Ax25ApplicationSession::mail_holdings() const {
  return impl_->endpoint.mail_holdings();
}

std::vector<std::string> Ax25ApplicationSession::mail_delivering() const { return impl_->endpoint.mail_delivering(); }

std::vector<transport::ZvkMailDepositSnapshot> Ax25ApplicationSession::mail_deposits() const {
  return impl_->endpoint.mail_deposits();
}

std::optional<std::string> Ax25ApplicationSession::mail_held_by_file_exchange() const {
  return impl_->endpoint.mail_held_by_file_exchange();
}

void Ax25ApplicationSession::abandon_zvk_files() { impl_->endpoint.abandon_zvk_files(); }

void Ax25ApplicationSession::settle_files() { impl_->endpoint.settle_files(); }

void Ax25ApplicationSession::stop_outgoing_zvk_files(transport::ZvkFileSenderFailureReason reason) {
  impl_->endpoint.stop_outgoing_zvk_files(reason);
}

void Ax25ApplicationSession::stop_outgoing_zvk_files(SteadyTime now, transport::ZvkFileSenderFailureReason reason) {
  impl_->note_time(now);
  impl_->endpoint.stop_outgoing_zvk_files(reason);
}

// Must be kept in step with the poll methods: an event source left out here would sit unread,
// because the host skips its polls when this says false.
bool Ax25ApplicationSession::host_events_waiting() const {
  const Impl& i = *impl_;
  return i.events.size() > 0 || i.deliveries.size() > 0 || i.file_events.size() > 0 ||
         i.station_action_events.size() > 0 || i.answers.notes_waiting() || i.endpoint.host_observations_waiting();
}

std::optional<RadioRuntimeEvent> Ax25ApplicationSession::poll_event() {
  RadioRuntimeEvent e;
  if (!impl_->events.pop(e)) return std::nullopt;
  return e;
}

void Ax25ApplicationSession::push_event(RadioRuntimeEvent event) { impl_->push_event(std::move(event)); }

// Lets the host add its own delivery reports. They meet the same bound and drop count, and a
// failed or cancelled one also erases the repeat note of its request id.
void Ax25ApplicationSession::push_delivery(Ax25DeliveryEvent event) { impl_->push_delivery(std::move(event)); }

bool Ax25ApplicationSession::poll_delivery_event(Ax25DeliveryEvent& out) { return impl_->deliveries.pop(out); }

bool Ax25ApplicationSession::poll_station_action_event(Ax25StationActionEvent& out) {
  return impl_->station_action_events.pop(out);
}

bool Ax25ApplicationSession::poll_automatic_answer(Ax25AutomaticAnswer& out) {
  return impl_->answers.poll_automatic_answer(out);
}

bool Ax25ApplicationSession::poll_echo_sent(std::string& out) { return impl_->answers.poll_echo_sent(out); }

// Comes from the service and is not covered by host_events_waiting, so the host has to poll it
// whatever that returns.
bool Ax25ApplicationSession::poll_station_action_attention(StationActionAttention& out) {
  return impl_->service.poll_attention(out);
}

bool Ax25ApplicationSession::poll_relay_carry_observation(transport::ax25::Ax25RelayCarryObservation& out) {
  return impl_->endpoint.poll_relay_carry_observation(out);
}

bool Ax25ApplicationSession::poll_relay_forward_observation(transport::ax25::Ax25RelayForwardObservation& out) {
  return impl_->endpoint.poll_relay_forward_observation(out);
}

std::optional<transport::ax25::Ax25RouteRefusal> Ax25ApplicationSession::take_route_refusal(std::uint64_t request_id) {
  return impl_->endpoint.take_route_refusal(request_id);
}

std::vector<transport::ax25::Ax25CapabilityRecordObservation>
Ax25ApplicationSession::take_capability_record_observations() {
  return impl_->endpoint.take_capability_record_observations();
}

void Ax25ApplicationSession::set_station_action_policy(StationActionPolicy policy) {
  // The flag has to be read before the policy is moved into the service on the next line.
  impl_->endpoint.set_automatic_replies(policy.enabled);
  impl_->service.set_policy(std::move(policy));
}

void Ax25ApplicationSession::set_station_action_profile(StationActionProfile profile) {
  profile.software_note = kAx25SessionSoftwareLabel;
  impl_->service.set_profile(std::move(profile));
}

void Ax25ApplicationSession::set_mailbox_store(transport::ax25::IAx25MailboxStore* store) {
  impl_->service.set_mailbox_store(store);
}

void Ax25ApplicationSession::set_library_host(StationActionLibraryHost* host) { impl_->service.set_library_host(host); }

void Ax25ApplicationSession::set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory) {
  // The source tag tells the memory's other users that these entries come from this waveform.
  impl_->service.set_shared_repeat_memory(std::move(memory), RepeatSource::ax1200);
}

void Ax25ApplicationSession::set_heard_figures(StationActionHeardFigures figures) {
  impl_->service.set_heard_figures(std::move(figures));
}

void Ax25ApplicationSession::set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget) {
  // Both parties share one budget object, so automatic answers and the endpoint's automatic
  // traffic draw on the same allowance. The move must stay the last use, since it may leave the
  // pointer empty.
  impl_->answers.set_tx_budget(budget);
  impl_->endpoint.set_automatic_tx_budget(std::move(budget));
}

void Ax25ApplicationSession::set_automatic_traffic_held(bool held) {
  // The answers object and the endpoint each keep their own copy of this setting. Telling only one
  // would leave the other sending, and the same holds for the blocked and overhead setters below.
  impl_->answers.set_traffic_held(held);
  impl_->endpoint.set_automatic_traffic_held(held);
}

void Ax25ApplicationSession::set_automatic_transmissions_blocked(bool blocked) {
  impl_->answers.set_transmissions_blocked(blocked);
  impl_->endpoint.set_automatic_transmissions_blocked(blocked);
}

void Ax25ApplicationSession::set_automatic_frame_overhead(std::chrono::milliseconds overhead) {
  impl_->answers.set_frame_overhead(overhead);
  impl_->endpoint.set_automatic_frame_overhead(overhead);
}

void Ax25ApplicationSession::set_automatic_traffic_bounds(bool enabled) {
  impl_->endpoint.set_automatic_traffic_bounds(enabled);
}

void Ax25ApplicationSession::set_shared_files_available(std::function<bool(std::string_view)> predicate) {
  // An empty predicate has to be passed on as empty. Wrapped in the lambda below it would look
  // like a usable function and throw std::bad_function_call when called.
  if (!predicate) {
    impl_->endpoint.set_shared_files_available({});
    return;
  }
  impl_->endpoint.set_shared_files_available(
      [predicate = std::move(predicate)](const std::string& station) { return predicate(station); });
}

void Ax25ApplicationSession::set_local_only_by_peer(std::map<std::string, bool> choices) {
  // The endpoint takes a list of pairs; coming from a map, it is sorted by station and names each
  // one once.
  const std::vector<std::pair<std::string, bool>> list(choices.begin(), choices.end());
  impl_->endpoint.set_local_only_by_peer(list);
}

void Ax25ApplicationSession::set_local_only_by_default(bool local_only) {
  impl_->endpoint.set_local_only_by_default(local_only);
}

void Ax25ApplicationSession::set_subscribed_groups(std::vector<std::string> groups) {
  impl_->endpoint.set_subscribed_groups(groups);
}

void Ax25ApplicationSession::set_application_relay_enabled(bool enabled) {
  impl_->endpoint.set_application_relay_enabled(enabled);
}

void Ax25ApplicationSession::set_maximum_relay_hops(std::uint8_t hops) { impl_->endpoint.set_maximum_relay_hops(hops); }

void Ax25ApplicationSession::set_capability_record(std::optional<CapabilityRecord> record) {
  impl_->endpoint.set_capability_record(std::move(record));
}

void Ax25ApplicationSession::set_capability_software(std::optional<std::string> software) {
  impl_->endpoint.set_capability_software(std::move(software));
}

bool Ax25ApplicationSession::announce_capability_change() { return impl_->endpoint.announce_capability_change(); }

void Ax25ApplicationSession::announce_capability_change_since(const CapabilityRecord& previous) {
  impl_->endpoint.announce_capability_change_since(previous);
}

Ax25ApplicationSessionStats Ax25ApplicationSession::stats() const { return impl_->stats; }

StationActionStats Ax25ApplicationSession::station_action_stats() const {
  return impl_->service.station_action_stats();
}

transport::ax25::Ax25ExtendedRuntimeStats Ax25ApplicationSession::endpoint_stats() const {
  return impl_->endpoint.extended_runtime_stats();
}

transport::ax25::Ax25DropCounts Ax25ApplicationSession::endpoint_drop_counts() const {
  return impl_->endpoint.drop_counts();
}

std::vector<StationActionHeardEntry> Ax25ApplicationSession::heard_stations(StationActionTime now) const {
  return impl_->service.heard_stations(now);
}

// The count is taken at `now`, so a list that shrinks through time alone also gives a new key.
// With three stations listed, {7, 3, 2} becomes {7, 2, 2} when one drops off, though neither
// revision moved.
Ax25ApplicationSession::HeardKey Ax25ApplicationSession::heard_key(StationActionTime now) const {
  return {impl_->service.heard_revision(), impl_->service.heard_listed(now), impl_->endpoint.peer_revision()};
}

std::optional<LinkQualityTracker::State> Ax25ApplicationSession::link_quality(std::string_view station) const {
  return impl_->link_quality_tracker.snapshot(station);
}

// Returns a copy, which a host can keep and later hand to restore_link_quality.
LinkQualityTracker Ax25ApplicationSession::link_quality_state() const { return impl_->link_quality_tracker; }

void Ax25ApplicationSession::restore_link_quality(LinkQualityTracker tracker) {
  // Replaces the tracker whole, without merging, so evidence recorded before the call is lost.
  // Restore before the first drain to keep everything.
  impl_->link_quality_tracker = std::move(tracker);
}

std::size_t Ax25ApplicationSession::scheduled_group_answer_count() const {
  return impl_->answers.scheduled_group_answer_count();
}

std::vector<Ax25ActiveOperation> Ax25ApplicationSession::active_operations() const {
  return impl_->endpoint.active_operations();
}

std::size_t Ax25ApplicationSession::chat_fragment_capacity_bytes() const {
  return impl_->endpoint.chat_fragment_capacity_bytes();
}

std::size_t Ax25ApplicationSession::routed_chat_capacity_bytes(std::string_view station) const {
  return impl_->endpoint.routed_chat_capacity_bytes(station);
}

std::optional<transport::ax25::Ax25PeerCapabilities> Ax25ApplicationSession::peer_capabilities(
    std::string_view station) const {
  return impl_->endpoint.peer_capabilities(station);
}

bool Ax25ApplicationSession::operator_frames_queued() const { return impl_->endpoint.operator_frames_queued(); }

bool Ax25ApplicationSession::turn_frames_queued() const { return impl_->endpoint.turn_frames_queued(); }

std::uint64_t Ax25ApplicationSession::queued_transmit_frames() const { return impl_->endpoint.queued_transmit_frames(); }

bool Ax25ApplicationSession::keyed_frame_withdrawn() const { return impl_->endpoint.keyed_frame_withdrawn(); }

bool Ax25ApplicationSession::request_frame_keyed(std::uint64_t request_id) const {
  return impl_->endpoint.request_frame_keyed(request_id);
}

std::uint8_t Ax25ApplicationSession::maximum_relay_hops() const { return impl_->endpoint.maximum_relay_hops(); }

bool Ax25ApplicationSession::application_relay_advertised() const {
  return impl_->endpoint.application_relay_advertised();
}

std::map<std::string, bool> Ax25ApplicationSession::local_only_by_peer() const {
  return impl_->endpoint.local_only_by_peer();
}

Ax25ApplicationSession::SteadyTime Ax25ApplicationSession::last_service_time() const {
  // The timed form of stop_outgoing_zvk_files moves this on as well.
  return impl_->last_service_time;
}

}  // namespace tandrel
