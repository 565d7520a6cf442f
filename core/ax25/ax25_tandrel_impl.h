#pragma once

#include <atomic>

// The endpoint's state, shared by the source files of the unit. Every member
// runs with the endpoint mutex held and never takes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/tdn2_packet.h"
#include "core/services/process_revision.h"
#include "core/services/zvk_file_transfer_manager.h"
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_mail_gates.h"

namespace tandrel::transport::ax25 {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMonitorQueueLimit = 256;
inline constexpr std::size_t kInboundQueueLimit = 128;
inline constexpr std::size_t kDeliveryQueueLimit = 256;
inline constexpr std::size_t kChatOnAirLimit = 64;
inline constexpr std::size_t kRoutedChatLimit = 64;
inline constexpr std::size_t kReassemblyLimit = 128;
inline constexpr std::size_t kPendingAckLimit = 256;
inline constexpr std::size_t kDuplicateMemoryLimit = 512;
inline constexpr std::size_t kMailQuestionLimit = 1024;
inline constexpr std::size_t kPacingLimit = 256;
inline constexpr std::size_t kHeardObservationLimit = 128;
inline constexpr std::size_t kPeerTableLimit = 1024;
inline constexpr std::size_t kHeldWorkLimit = 64;
inline constexpr std::size_t kAnswerPacingLimit = 256;
inline constexpr std::size_t kRecordObservationLimit = 256;
inline constexpr std::size_t kRelaySeenLimit = 512;
inline constexpr std::size_t kRelayObservationLimit = 128;
inline constexpr std::size_t kReturnRouteLimit = 512;
inline constexpr std::size_t kRelayRecheckPurgeAt = 64;
inline constexpr std::uint32_t kMaxChatFragments = 4096;
inline constexpr std::uint32_t kMonitorBearerAx25 = 1;

// Monitor kinds of this endpoint.
inline constexpr std::uint32_t kMonitorRefused = 2;
inline constexpr std::uint32_t kMonitorNotice = 3;
inline constexpr std::uint32_t kMonitorPacket = 4;
inline constexpr std::uint32_t kMonitorLost = 5;
inline constexpr std::uint32_t kMonitorDuplicate = 6;
inline constexpr std::uint32_t kMonitorIncomplete = 8;

// Token kinds: who a queued frame belongs to.
enum TokenKind : std::uint8_t {
  kTokenChat = 0,
  kTokenFileOffer = 1,
  kTokenFileBlock = 2,
  kTokenFileParity = 3,
  kTokenFileCompletion = 4,
  kTokenTdn1 = 5,
  kTokenControl = 6,
  kTokenZvkFile = 7,
};

// Frame priorities: lower goes first.
inline constexpr link::ax25::FramePriority kPriorityAck = 0;
inline constexpr link::ax25::FramePriority kPriorityControl = 1;
inline constexpr link::ax25::FramePriority kPriorityChat = 2;
inline constexpr link::ax25::FramePriority kPriorityBulk = 3;

std::uint64_t splitmix_finalise(std::uint64_t z);
inline std::uint64_t splitmix_f(std::uint64_t x) { return splitmix_finalise(x + 0x9E3779B97F4A7C15ULL); }
std::uint64_t fnv1a_text(std::string_view text);
// The message kind a TDN2 packet type carries, and its monitor traffic class.
std::uint16_t message_kind_of_packet(std::uint8_t type);
std::uint8_t traffic_class_of_packet(std::uint8_t type);

struct Ax25TandrelEndpoint::Impl {
  struct TokenContext {
    std::uint8_t kind = 0;
    std::string destination;
    std::uint32_t message_id = 0;
    std::uint32_t index = 0;
    std::uint64_t request_id = 0;
    std::string label;
    std::uint8_t traffic_class = 0;
    std::array<std::uint32_t, 4> packet_ids{};
    std::vector<std::uint8_t> payload;
    std::optional<bool> local_only;
    bool operator_frame = false;
    bool turn_frame = false;
  };

  struct AbandonedFrame {
    Ax25FailureReason reason = Ax25FailureReason::transmit_stopped;
    std::string text;
  };

  struct OutgoingChat {
    std::string target;
    bool automatic = false;
    bool broadcast = false;
    bool group = false;
    std::uint8_t delivery = 1;
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::vector<std::vector<std::uint8_t>> fragments;
    std::vector<bool> acknowledged;
    std::vector<bool> queued;
    std::vector<bool> on_air;
    std::vector<SteadyTime> last_on_air;
    std::vector<std::uint8_t> retransmissions;
    std::uint8_t window = 1;
    std::uint64_t reliable_order = 0;
    std::uint64_t request_id = 0;
    bool finished = false;
    bool all_on_air = false;
    bool on_air_reported = false;
    SteadyTime remove_at{};
    std::optional<bool> local_only;
  };

  struct RoutedChat {
    std::string target;
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::uint64_t request_id = 0;
  };

  struct IncomingChat {
    std::string source;
    std::string destination;
    bool to_allcall = false;
    bool to_group = false;
    bool verified = false;
    bool local_only = false;
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::uint32_t fragment_count = 0;
    std::vector<std::optional<std::vector<std::uint8_t>>> fragments;
    std::vector<bool> delivered_live;
    std::uint32_t contiguous = 0;
    SteadyTime last_activity{};
    Ax25MessageMetadata metadata;
    bool delivered = false;
    std::uint64_t total_bytes = 0;
  };
  using ChatKey = std::tuple<std::uint32_t, std::uint32_t, std::string>;

  struct PeerRecord {
    Tdn2Capabilities capabilities;
    SteadyTime expires_at{};
    bool solicited = false;
    SteadyTime received_at{};
  };

  struct CapabilityRequest {
    SteadyTime asked_at{};
    std::uint8_t attempts = 0;
    std::uint32_t question_packet = 0;
    std::string route;
    bool asked_explicitly = false;
    std::uint32_t record_packet = 0;
    bool mail_waits = false;
    SteadyTime deferral_started_at{};
    bool deferring = false;
  };

  struct AdoptedCapability {
    SteadyTime adopted_at{};
    bool solicited = false;
  };

  struct PeerServiceRecord {
    std::optional<CapabilityRecord> record;
    CapabilityRecordSource source = CapabilityRecordSource::answer;
    SteadyTime learned_at{};
    std::uint16_t newer_counter = 0;
  };

  struct AnsweredRelease {
    std::string station;
    bool station_actions = false;
    bool adopted = false;
    SteadyTime release_at{};
  };

  struct PendingRelay {
    std::string destination;
    std::string origin;
    PacketBuffer packet{};
    std::uint8_t hops = 1;
    SteadyTime due{};
    SteadyTime heard_at{};
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::uint8_t category = 0;
    bool asked = false;
    std::string requester;
  };

  struct RelaySeenEntry {
    std::string origin;
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::uint32_t fragment_index = 0;
    std::uint8_t packet_type = 0;
    SteadyTime seen_at{};
  };

  struct PendingOutbound {
    OutboundMessage message;
    std::shared_ptr<const IAx25FileSource> file;
    std::uint64_t reliable_order = 0;
    std::string relay;
  };

  struct RelayReturnRoute {
    std::string station;
    std::string relay;
    SteadyTime expires_at{};
  };

  struct PendingAck {
    std::string peer;
    std::uint32_t session_id = 0;
    std::uint32_t object_id = 0;
    bool file_ack = false;
    SteadyTime due{};
    SteadyTime deadline{};
    SteadyTime last_seen{};
  };

  // A sender that restarts may reuse a message id for other words: the
  // text's CRC-32C tells such a message from a repeat.
  struct DuplicateEntry {
    std::string source;
    std::uint64_t message_id = 0;
    std::uint32_t text_crc = 0;
    SteadyTime heard{};
  };

  // Counters of this endpoint; never reset.
  struct Counters {
    std::uint64_t monitor_dropped = 0;
    std::uint64_t inbound_dropped = 0;
    std::uint64_t duplicates_suppressed = 0;
    bool monitor_overflowed = false;
    bool inbound_overflowed = false;
    std::uint64_t recovered_frames = 0;
    std::uint64_t tdn2_admitted = 0;
    std::uint64_t tdn1_delivered = 0;
    std::uint64_t delivery_dropped = 0;
    std::uint64_t chat_on_air_dropped = 0;
    std::uint64_t routed_chats_dropped = 0;
    std::uint64_t reassemblies_evicted = 0;
    std::uint64_t acks_dropped = 0;
    std::uint64_t chat_fragments_retransmitted = 0;
    std::uint64_t chat_fragments_received = 0;
    std::uint64_t chat_acks_received = 0;
    std::uint64_t chat_acks_sent = 0;
    std::uint64_t automatic_charges_refused = 0;
    std::uint64_t duplicate_memory_dropped = 0;
    std::uint64_t heard_observations_dropped = 0;
    std::uint64_t held_work_failed = 0;
    std::uint64_t capability_questions_unanswered = 0;
    std::uint64_t capabilities_not_adopted = 0;
    std::uint64_t capability_questions_repeated = 0;
    std::uint64_t malformed_packets_refused = 0;
    std::uint64_t relays_dropped = 0;
    std::uint64_t relay_refusals_sent = 0;
    std::uint64_t relay_refusals_not_sent = 0;
    std::uint64_t forward_observations_dropped = 0;
    std::uint64_t carry_observations_dropped = 0;
    std::uint64_t return_routes_dropped = 0;
  };

  Impl(std::unique_ptr<link::ax25::IAx25FrameLink> owned, link::ax25::IAx25FrameLink* borrowed,
       Ax25EndpointConfig configuration);
  void initialize();
  static std::uint64_t next_endpoint_id();
  void check_pump_thread();

  // Service pass and receive dispatch.
  void service_at(SteadyTime now);
  void process_frame(const FrameEvent& frame);
  void dispatch_tdn2(const Ax25Candidate& candidate);
  void note_mail_station(const Ax25Candidate& candidate);
  void handle_repair_request(const Ax25Candidate& candidate);
  MonitorEvent* push_monitor(MonitorEvent event);
  void push_inbound(InboundMessage message);
  InboundMessage base_inbound(const Ax25Candidate& candidate);
  InboundMessage inbound_record(const Ax25MessageMetadata& metadata);
  static Ax25DeliveryEvent delivery_event(std::string peer, std::uint32_t session, std::uint32_t object,
                                          Ax25DeliveryState state, std::uint32_t acknowledged, std::uint32_t total,
                                          std::uint64_t request_id);
  void publish_overheard_frame(const Ax25Candidate& candidate);
  void refuse_admitted_packet(const Ax25Candidate& candidate, const char* reason);
  MonitorEvent candidate_monitor(const Ax25Candidate& candidate, std::uint32_t kind) const;
  void drop_current_if(const MonitorEvent* event);

  void note_heard_candidate(const Ax25Candidate& candidate);
  void update_queue_stats();
  std::vector<Ax25ActiveOperation> active_operations() const;

  // Transmit path and tokens.
  bool enqueue_tdn2(const Tdn2PacketView& packet, link::ax25::FramePriority priority, TokenContext context);
  bool enqueue_application(std::span<const std::uint8_t> bytes, std::string_view destination,
                           link::ax25::FramePriority priority, TokenContext context, bool relayed);
  bool encode_link_frame(std::span<const std::uint8_t> bytes, std::string_view destination, PacketBuffer& out,
                         bool local_only) const;
  std::string_view packet_destination(std::string_view destination) const;
  std::uint64_t automatic_airtime_ms(std::uint64_t bytes) const;
  bool charge_automatic(std::uint64_t bytes, AutomaticTxClass cls);
  void refund_automatic(std::uint64_t bytes, AutomaticTxClass cls);
  bool charge_airtime(std::uint64_t ms, AutomaticTxClass cls);
  void refund_airtime(std::uint64_t ms, AutomaticTxClass cls);
  bool withdraw_token(std::uint64_t token, const TokenContext& context);
  template <typename Predicate>
  void cancel_tokens_if(Predicate predicate) {
    for (auto it = tokens.begin(); it != tokens.end();) {
      if (predicate(it->second)) {
        withdraw_token(it->first, it->second);
        it = tokens.erase(it);
      } else {
        ++it;
      }
    }
  }
  void cancel_request_tokens(std::uint64_t request_id);
  void handle_transmitted_tokens(SteadyTime now);
  void handle_failed_tokens();
  void publish_transmitted_frame(const TokenContext& context, std::string_view note);
  void describe_frame(const Tdn2PacketView& packet, TokenContext& context) const;
  static void mark_turn_frame(const Tdn2PacketView& packet, TokenContext& context);
  void emit_aprs_warning();
  static bool pace(std::unordered_map<std::string, SteadyTime>& stamps, const std::string& station,
                   std::chrono::seconds interval, SteadyTime now);

  // Delivery events and cancelling.
  void push_delivery(Ax25DeliveryEvent event);
  bool cancel_request(std::uint64_t request_id, Ax25FailureReason reason, const std::string& text);
  void discard_queued_transmissions();
  void abandon_keyed_frame(Ax25FailureReason reason, std::string text);

  // Timer hub.
  void service_timers(SteadyTime now);
  bool timer_hub_idle() const;

  // Outgoing chat.
  bool queue_chat_fragment(OutgoingChat& chat, std::size_t index, bool retransmission);
  void service_outgoing_chats(SteadyTime now);
  void process_chat_ack(const Ax25Candidate& candidate);
  void push_chat_on_air(std::uint64_t request_id, std::uint32_t message_id, SteadyTime at);
  std::size_t chat_fragment_capacity() const;
  std::size_t routed_chat_capacity(std::string_view name) const;
  std::uint64_t queued_chat_bytes() const;
  std::uint64_t take_request_id();
  std::uint32_t take_message_id();
  std::uint64_t take_envelope_id();

  // Incoming chat.
  void process_chat_data(const Ax25Candidate& candidate);
  void deliver_live_fragment(IncomingChat& chat, std::uint32_t index, bool gap_before, bool repairs_gap);
  void schedule_ack(const Ax25Candidate& candidate, bool file_ack);
  bool send_chat_ack(const PendingAck& ack);
  void release_held_acks(SteadyTime now);
  void emit_incomplete_reassembly(const IncomingChat& chat);
  bool request_live_repair(std::string_view station, std::uint32_t session_id, std::uint32_t message_id,
                           std::uint32_t fragment_index);

  // Live TDN1 chat.
  bool enqueue_tdn1(const OutboundMessage& message);
  void deliver_tdn1(const Ax25Candidate& candidate);

  // Chat submission.
  TransportTransmitResult submit(OutboundMessage message, std::uint64_t order);
  TransportTransmitResult submit_chat(OutboundMessage& message, const std::optional<Tdn2Capabilities>& peer,
                                      std::uint64_t order);

  // Capability exchange and the work held for it.
  Tdn2Capabilities own_capabilities(std::string_view destination) const;
  bool queue_capability_packet(std::string_view destination, bool question, std::uint32_t* question_id,
                               std::string_view route, std::uint32_t* record_id);
  bool request_capability_packet(std::string_view station, std::string_view route, bool for_held_work);
  void process_capability(const Ax25Candidate& candidate, bool question);
  std::optional<Tdn2Capabilities> current_peer_capabilities(std::string_view station) const;
  std::uint64_t capability_exchange_airtime(std::string_view station) const;
  void cancel_capability_question_frames(const std::string& station, const CapabilityRequest& request);
  void drop_unwaited_capability_question(const std::string& station);
  void fail_capability_question(const std::string& station, const CapabilityRequest& request,
                                Ax25FailureReason reason, const std::string& text);
  void service_capability_questions(SteadyTime now);
  bool announce_capability_change();
  void settle_owed_announcement();
  TransportTransmitResult queue_pending_capability(OutboundMessage message, std::shared_ptr<const IAx25FileSource> file);
  void release_answered_work(const std::string& key, const std::string& station, bool station_actions, bool adopted);
  PeerServiceRecord& service_record_for(const std::string& station);
  void push_record_observation(Ax25CapabilityRecordObservation observation);
  std::optional<CapabilityRecord> advertised_record(std::string_view destination) const;
  void process_capability_record(const Ax25Candidate& candidate);
  void process_presence(const Ax25Candidate& candidate);

  // Relay carrying.
  bool relaying_advertised() const;
  void process_relay(const Ax25Candidate& candidate);
  bool relay_candidate(const Ax25Candidate& candidate);
  bool remember_relay(std::string_view origin, const Tdn2PacketView& packet, SteadyTime now);
  void schedule_relay(std::string_view destination, std::string_view origin, const PacketBuffer& packet,
                      std::uint8_t hops, const Tdn2PacketView& inner, bool asked, std::string_view requester);
  void service_pending_relays(SteadyTime now);
  void refuse_relay(const std::string& origin, const std::string& requester, const std::string& destination,
                    RelayRefusalReason reason);
  std::uint8_t relay_gate(std::string_view relay, bool& ask) const;
  Ax25FailureReason relay_refusal_reason(std::string_view relay) const;
  void note_relay_pair_finished(std::uint64_t token, SteadyTime at);

  // ---- station actions and signal reports ----
  // A request that cannot go yet, in arrival order.
  struct PendingStationAction {
    Ax25StationActionRequest request;
    std::uint64_t request_id = 0;
    SteadyTime queued_at{};
    std::string relay_check;  // the relay whose carrying is being checked
    bool held_for_turn = false;
  };
  // A request queued or sent, awaiting its answer.
  struct OutstandingAction {
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    std::uint64_t request_id = 0;
    std::string group;  // a group signal-report question
    SteadyTime group_deadline{};
    std::string destination;
    Tdn2StationAction action = Tdn2StationAction::signal_report;
    std::uint8_t flags = 0;
    std::uint32_t reference = 0;
    std::string relay;
    bool progress_reported = false;
    bool sent = false;
  };
  // One station's requests go one at a time while its turn is open.
  struct HeldActionTurn {
    std::uint32_t message_id = 0;
    SteadyTime deadline{};
    std::int64_t answer_wait_ms = 0;
    bool sent = false;
  };
  // A request received, and the answer sent to it once there is one.
  struct StationActionCacheEntry {
    std::string station;
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    Tdn2StationAction action = Tdn2StationAction::signal_report;
    bool answered = false;
    Tdn2ActionStatus status = Tdn2ActionStatus::none;
    std::vector<std::uint8_t> answer_payload;
    std::uint32_t reference = 0;
    std::uint8_t flags = 0;
    SteadyTime expires_at{};
    std::uint8_t resends = 0;
  };
  // Requests kept for a capability answer that comes after the question timed out.
  struct LateCapabilityWork {
    std::deque<PendingStationAction> retained;
    SteadyTime deadline{};
  };
  struct ActionCounters {
    std::uint64_t sent = 0;
    std::uint64_t requests_received = 0;
    std::uint64_t answers_sent = 0;
    std::uint64_t answers_received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t refusals = 0;
    std::uint64_t refusals_not_sent = 0;
    std::uint64_t duplicate_answers_not_repeated = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t late_revived = 0;
    std::uint64_t late_expired = 0;
    std::uint64_t signal_reports_not_sent = 0;
  };

  static constexpr std::size_t kOutstandingActionLimit = 128;
  void add_outstanding_action(OutstandingAction action);
  static Tdn2SignalMetricsReport reception_report(const Ax25Candidate& candidate);
  TransportTransmitResult submit_station_action(Ax25StationActionRequest request);
  TransportTransmitResult route_station_action(const Ax25StationActionRequest& request, std::uint64_t request_id);
  TransportTransmitResult send_station_action(const Ax25StationActionRequest& request, std::uint64_t request_id);
  TransportTransmitResult transmit_station_action(const std::string& destination, Tdn2StationAction action,
                                                  Tdn2ActionStatus status, std::uint8_t extension_flags,
                                                  std::uint32_t reference, std::span<const std::uint8_t> payload,
                                                  bool operator_request, std::uint32_t session, std::uint32_t message,
                                                  std::uint64_t request_id, std::string_view route,
                                                  bool single_station);
  static bool valid_station_action_payload(Tdn2StationAction action, std::span<const std::uint8_t> payload);
  void release_pending_station_actions(std::string_view station, bool start, Ax25FailureReason reason,
                                       std::string_view text, bool final);
  void release_next_held_action(const std::string& station);
  void report_station_action_progress(const TokenContext& token, Ax25StationActionEvent::Type type);
  bool report_station_action_not_sent(const TokenContext& token, Ax25FailureReason reason, std::string text);
  void emit_station_action_failure(std::string_view station, Tdn2StationAction action, Ax25FailureReason reason,
                                   std::string text, std::uint64_t request_id, bool final);
  void push_action_queued(const Ax25StationActionRequest& request, std::uint64_t request_id, const char* detail,
                          bool relay_check);
  void process_station_action(const Ax25Candidate& candidate);
  static void note_action_provenance(Ax25StationActionEvent& event, const Ax25Candidate& candidate);
  static void note_action_reception(Ax25StationActionEvent& event, const Ax25Candidate& candidate);
  void refuse_station_action(const Ax25Candidate& candidate, const Tdn2StationActionExtension& extension,
                             Tdn2ActionStatus status);
  StationActionCacheEntry* find_station_action(std::string_view station, std::uint32_t session,
                                               std::uint32_t message, Tdn2StationAction action);
  void remember_station_action(const Ax25Candidate& candidate, const Tdn2StationActionExtension& extension);
  void push_station_action(Ax25StationActionEvent event);
  TransportTransmitResult submit_station_action_response(Ax25StationActionResponse response);
  bool retain_late_capability_work(const std::string& key, SteadyTime now);
  void revive_late_capability_work(const std::string& key, SteadyTime now);
  void service_action_turns(SteadyTime now);
  void expire_action_cache(SteadyTime now);
  bool cancel_pending_station_actions(std::uint64_t request_id, Ax25FailureReason reason, const std::string& text,
                                      std::vector<std::string>& waited_on);
  bool station_actions_wait_on(std::string_view station) const;
  void maybe_send_signal_report(const Ax25Candidate& candidate);
  void process_signal_report(const Ax25Candidate& candidate);
  static std::optional<std::vector<std::uint8_t>> signal_report_answer_metrics(const Ax25Candidate& candidate);
  TransportTransmitResult submit_group_station_action(const Ax25StationActionRequest& request);
  void release_declined_group_request(std::string_view station, std::uint32_t session, std::uint32_t message);

  std::deque<PendingStationAction> pending_actions;
  std::deque<OutstandingAction> outstanding_actions;
  std::unordered_map<std::string, HeldActionTurn> action_turns;
  std::deque<StationActionCacheEntry> action_cache;
  std::deque<Ax25StationActionEvent> action_events;
  std::unordered_map<std::string, SteadyTime> action_refusal_times;
  std::unordered_map<std::string, LateCapabilityWork> late_capability_work;
  std::unordered_map<std::string, SteadyTime> signal_report_times;
  ActionCounters action_counters;
  // ---- end of station actions ----

  // Routed traffic and return routes.
  static bool valid_action_destination(std::string_view text);
  bool enqueue_tdn2_via_relay(const Tdn2PacketView& inner, std::string_view relay, link::ax25::FramePriority priority,
                              TokenContext context);
  TransportTransmitResult submit_routed_chat(OutboundMessage& message, const std::string& target, std::uint8_t mode);
  TransportTransmitResult hold_routed_chat(OutboundMessage message, std::string_view relay,
                                           std::string_view destination, bool ask);
  void note_relay_recheck(std::string_view relay);
  void fail_relay_rechecks(std::string_view relay, std::uint8_t attempts);
  void release_relay_rechecks(std::string_view relay, std::vector<PendingOutbound> work,
                              std::vector<PendingStationAction> actions = {});
  void refuse_route(std::uint64_t request_id, Ax25FailureReason reason, std::string_view relay, std::uint64_t size,
                    std::uint64_t limit);
  void remember_return_route(std::string_view origin, std::string_view relay, SteadyTime now);
  void forget_return_route(std::string_view station);
  void expire_return_routes(SteadyTime now);
  std::string relay_return_route(std::string_view station);
  // File carriage: submissions and its reliable-order rule.
  TransportTransmitResult submit_file_source_internal(const OutboundMessage& message, std::uint64_t order);
  bool reliable_transfer_active(std::string_view station, std::uint64_t order) const;
  bool transfer_under_way_with(std::string_view station) const;

  // ---- Zvk custody mail and receipts ----
  struct HeldMailAnswer {
    ZvkMailAction action;
    SteadyTime release_at{};
  };
  struct PendingReceipt {
    std::string peer;
    ZvkReceipt receipt;
    std::string route;
    SteadyTime queued_at{};
  };
  void process_zvk_mail(const Ax25Candidate& candidate);
  void pump_zvk_mail(SteadyTime now);
  bool mail_offer_gate(const ZvkMailCustodyRecord& record, bool deposited);
  bool withdraw_letter(const std::string& message_id);
  void after_mail_deposit(const std::string& custodian);
  bool send_mail_action(const ZvkMailAction& action, SteadyTime now);
  std::optional<std::string> mail_held_by_file_exchange() const;
  Ax25ReceiptResult submit_zvk_receipt(const std::string& station, const ZvkReceipt& receipt,
                                       const std::string& route);
  void release_pending_receipts(std::string_view station);
  void service_pending_receipts(SteadyTime now);
  void drop_pending_receipts(std::string_view station);
  bool receipts_wait_for(std::string_view station) const;
  void process_zvk_receipt(const Ax25Candidate& candidate);
  std::deque<ZvkMailEvent> zvk_mail_events;
  std::unordered_set<std::string> undirected_query_senders;
  std::deque<HeldMailAnswer> held_mail_answers;
  std::unordered_set<std::string> offered_recipients;
  std::map<std::string, std::uint64_t> queued_fetches;
  std::deque<std::pair<std::string, std::uint64_t>> letter_frames;
  ZvkMailDeclineLimiter decline_limiter;
  // When a Zvk file data block was last heard (the Zvk file dispatch keeps it).
  std::optional<SteadyTime> zvk_file_data_heard_at;
  std::deque<PendingReceipt> pending_receipts;
  std::deque<Ax25ReceiptObservation> receipt_observations;
  std::uint32_t receipt_sequence = 0;
  std::uint64_t receipt_observations_dropped = 0;

  // ---- Zvk file carriage ----
  // The received packet again, as a view into the candidate.
  static Tdn2PacketView packet_view_of(const Ax25Candidate& candidate);
  void process_zvk_file(const Ax25Candidate& candidate);
  void pump_zvk_files(SteadyTime now);
  // The file manager for anything but the pass of pump_zvk_files and its
  // readings: what is done with it may give it work, so passes run again.
  ZvkFileTransferManager& zvk_files_at_work();
  void recall_zvk_intents(SteadyTime now);
  void pump_zvk_events();
  void translate_zvk_file_event(const ZvkFileTransferEvent& event, std::uint64_t request_id);
  std::optional<std::uint64_t> zvk_transfer_of(std::uint64_t request_id) const;
  bool pause_zvk_file(std::uint64_t request_id);
  bool resume_zvk_file(std::uint64_t request_id);
  bool cancel_zvk_file(std::uint64_t request_id);
  void list_zvk_operations(std::vector<Ax25ActiveOperation>& out) const;
  std::deque<ZvkFileTransferEvent> zvk_file_events;
  std::map<std::uint64_t, std::uint64_t> zvk_transfer_of_request;
  std::map<std::uint64_t, std::uint64_t> zvk_request_of_transfer;

  // ---- native file transfer ----
  struct OutgoingFile {
    std::string destination;
    std::shared_ptr<const IAx25FileSource> source;
    Ax25FileManifest manifest;
    bool fec_enabled = false;
    bool offer_queued = false;
    bool accepted = false;
    bool completion_queued = false;
    bool finished = false;
    SteadyTime offer_sent_at{};
    SteadyTime completion_sent_at{};
    std::uint8_t offer_tries = 0;
    std::uint8_t completion_tries = 0;
    std::vector<bool> acked;
    std::vector<bool> outstanding;
    std::vector<SteadyTime> block_sent_at;
    std::vector<std::uint8_t> block_retries;
    std::vector<std::vector<bool>> parity_sent;
    std::uint8_t window = 1;
    std::uint64_t sequence = 0;
    std::uint64_t request_id = 0;
    bool paused = false;
    bool reoffered = false;
  };

  struct IncomingFile {
    Ax25FileManifest manifest;
    std::vector<bool> received;
    SteadyTime last_activity{};
    std::map<std::uint32_t, std::vector<std::optional<std::vector<std::uint8_t>>>> parity_store;
    Ax25MessageMetadata offer_metadata;
    bool completed = false;
    SteadyTime completed_at{};
    // The store's work runs in turn on the file writer; its results find
    // their entry again by key and this number, never an entry that replaced it.
    std::uint64_t serial = 0;
    std::vector<bool> writing;  // blocks on their way to the store
    std::set<std::uint32_t> rebuilding;
    std::set<std::uint32_t> rebuild_again;  // a block arrived while the group was being rebuilt
    bool finalizing = false;
  };
  // (sender in lower case, transfer id)
  using IncomingFileKey = std::pair<std::string, std::uint32_t>;

  // What the store did for the native receive, handed back to the endpoint's
  // thread in the order it was asked.
  enum class StoreStep : std::uint8_t { open, write, rebuild, finalize, lookup };
  struct StoreResult {
    StoreStep step = StoreStep::write;
    IncomingFileKey key;
    std::uint64_t serial = 0;
    Ax25Candidate candidate;  // the packet that asked, without its payload
    Ax25FileManifest manifest;
    bool ok = false;
    bool known_completed = false;  // open: the store had finished it before
    Ax25ResumeState resume;        // open
    std::uint32_t index = 0;       // write; rebuild: the group
    std::vector<std::uint32_t> rebuilt;
    bool group_whole = false;   // rebuild: every member is on disk
    bool asked_inline = false;  // ran inside the call that asked, which answers for it
    Ax25CompletedFile completed;
    Ax25TransferStoreError error = Ax25TransferStoreError::none;
    std::array<std::uint8_t, 8> prefix{};  // lookup
  };
  struct StoreResults {
    std::mutex mutex;
    std::deque<StoreResult> done;
  };

  struct FileCounters {
    std::uint64_t acks_received = 0;
    std::uint64_t acks_sent = 0;
    std::uint64_t blocks_received = 0;
    std::uint64_t blocks_rebuilt = 0;
    std::uint64_t blocks_retransmitted = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t rejections_sent = 0;
    std::uint64_t parity_refused = 0;
  };

  TransportTransmitResult submit_file_source_internal(std::string destination,
                                                      std::shared_ptr<const IAx25FileSource> source,
                                                      Ax25OutboundMetadata& metadata, std::uint64_t sequence);
  // The Zvk file carriage's hand-off: nothing when it does not take the file,
  // which then goes the native way.
  std::optional<TransportTransmitResult> submit_zvk_file_source(const std::string& destination,
                                                                const std::shared_ptr<const IAx25FileSource>& source,
                                                                Ax25OutboundMetadata& metadata, std::uint64_t sequence);
  // A file held for the peer's capabilities comes back with its own source.
  TransportTransmitResult resubmit_held_file(PendingOutbound& held);
  void service_outgoing_files(SteadyTime now);
  bool queue_file_offer(OutgoingFile& file);
  bool queue_file_data(OutgoingFile& file, std::uint32_t index, bool retransmission);
  bool queue_file_parity(OutgoingFile& file, std::uint32_t group, std::uint32_t parity_index);
  bool enqueue_file_packet(const PacketBuffer& encoded, link::ax25::FramePriority priority, TokenContext context);
  void finish_outgoing_file(OutgoingFile& file, Ax25DeliveryState state, std::string text,
                            Ax25FailureReason reason = Ax25FailureReason::none, std::uint8_t attempts = 0);
  void report_outgoing_file(const OutgoingFile& file, Ax25DeliveryState state, std::string text,
                            std::uint8_t attempts = 0);
  OutgoingFile* outgoing_file_for(const TokenContext& context);
  void note_file_frame_on_air(const TokenContext& context, SteadyTime now);
  bool note_file_frame_failed(const TokenContext& context, const std::string& text, Ax25FailureReason reason);
  bool note_file_frame_discarded(const TokenContext& context);
  bool cancel_outgoing_files(std::uint64_t request_id);
  std::uint64_t request_id_of_file(std::uint32_t transfer_id) const;
  bool pause_file(std::uint64_t request_id);
  bool resume_file(std::uint64_t request_id);
  void process_file_ack(const Ax25Candidate& candidate);
  void process_file_complete(const Ax25Candidate& candidate);
  void dispatch_native_file(const Ax25Candidate& candidate);

  void process_file_offer(const Ax25Candidate& candidate);
  void process_file_data(const Ax25Candidate& candidate);
  void answer_file_completion_request(const Ax25Candidate& candidate);
  // `asking` is the packet whose arrival let the group be rebuilt: the rebuilt
  // blocks are answered to it.
  void try_file_recovery(IncomingFile& entry, std::uint32_t group, const Ax25Candidate& asking);
  // False when the entry was removed.
  bool complete_incoming_file(const Ax25Candidate& candidate, std::map<IncomingFileKey, IncomingFile>::iterator entry);
  bool send_file_completion_response(const std::string& peer, std::uint32_t session, std::uint32_t transfer,
                                     const std::array<std::uint8_t, 8>& prefix);
  bool send_file_reject(const Ax25Candidate& candidate, FileRejectReason reason);
  // False when it could not be queued; true also when the file has gone.
  bool send_file_ack(const PendingAck& ack);
  void expire_incoming_files(SteadyTime now);
  // Runs `work` on the store in turn with the file manager's store work and
  // hands `result` back; false when the writer's queue refused it.
  bool run_file_store_step(StoreResult result, std::function<void(IAx25TransferStore&, StoreResult&)> work,
                           bool must_keep = false);
  void abandon_in_store(const Ax25FileManifest& manifest);
  void take_file_store_results();
  void finish_file_open(StoreResult& r);
  void finish_block_write(StoreResult& r);
  void finish_rebuild(StoreResult& r);
  void finish_finalize(StoreResult& r);
  void push_file(Ax25FileEvent event);
  Ax25FileEvent incoming_file_event(const IncomingFile& entry, Ax25FileEventKind kind) const;
  std::uint64_t queued_file_bytes() const;

  std::deque<OutgoingFile> outgoing_files;
  std::map<IncomingFileKey, IncomingFile> incoming_files;
  std::uint64_t next_incoming_serial = 1;
  std::shared_ptr<StoreResults> file_store_results = std::make_shared<StoreResults>();
  // Store steps handed out whose results were not taken yet: with none owed
  // a pass does not take the results' lock.
  std::uint64_t file_store_results_owed = 0;
  std::deque<Ax25FileEvent> file_events;
  FileCounters file_counters;
  // ---- end native file transfer ----

  // ---- state ----
  bool automatic_traffic_held = false;
  std::shared_ptr<AutomaticTxBudget> automatic_tx_budget;
  bool automatic_traffic_bounds = false;
  std::chrono::milliseconds automatic_frame_overhead{300};
  bool automatic_transmissions_blocked = false;
  std::unique_ptr<link::ax25::IAx25FrameLink> owned_link;
  link::ax25::IAx25FrameLink& link;
  Ax25EndpointConfig config;
  std::string own_address;
  std::uint64_t endpoint_id = 0;
  Ax25ApplicationParser parser;
  Ax25AdmissionPolicyV2 policy;
  std::unique_ptr<link::ax25::Ax25ChannelScheduler> scheduler;
  std::deque<MonitorEvent> monitor_queue;
  std::deque<InboundMessage> inbound_queue;
  MonitorEvent* current_monitor_event = nullptr;
  std::deque<Ax25DeliveryEvent> delivery_events;
  std::deque<Ax25ChatOnAir> chat_on_air;
  std::deque<DuplicateEntry> duplicate_memory;
  std::unique_ptr<ZvkFileTransferManager> zvk_files;
  // A file manager with nothing to do stays so until it is given work (each
  // such call goes through zvk_files_at_work) or its idle time runs out:
  // passes till then are left out, the last one's time kept for it.
  ZvkFileIdleGate zvk_files_idle;
  std::unique_ptr<ZvkMailCustodyManager> zvk_mail;
  UndirectedMailAnswerGate mail_answer_gate;
  std::unordered_map<std::string, SteadyTime> mail_question_times;
  std::deque<RoutedChat> routed_chats;
  std::deque<OutgoingChat> outgoing_chats;
  std::map<ChatKey, IncomingChat> incoming_chats;
  std::vector<PendingAck> pending_acks;
  std::unordered_map<std::uint64_t, TokenContext> tokens;
  std::map<std::uint64_t, TokenContext> withdrawn_on_air;
  std::unordered_map<std::uint64_t, AbandonedFrame> abandoned_frames;
  bool aprs_warning_sent = false;
  Counters counters;
  Ax25ExtendedRuntimeStats cached_stats;
  std::deque<Ax25HeardObservation> heard_observations;
  std::uint64_t next_envelope_id = 1;
  std::uint64_t next_token = 1;
  std::uint64_t reliable_order = 1;
  std::uint64_t next_request_id = 1;
  std::uint32_t session_id = 1;
  std::uint32_t next_message_id = 1;
  std::uint64_t inbound_sequence = 1;
  std::uint64_t file_transfer_seed = 0;
  std::uint32_t mail_station_hash = 0;
  std::filesystem::path built_store_root;
  SteadyTime service_time{};
  bool identity_valid = true;
  bool identity_warning_sent = false;
  std::vector<std::string> local_only_path;
  std::map<std::string, bool> local_only_by_peer;
  bool transmit_permitted = true;
  bool acks_held = false;
  SteadyTime transmit_off_since{};
  bool transmit_off_noted = false;
  bool automatic_replies = true;
  bool capability_announcement_owed = false;
  // The owner's pump thread, learnt at the first service pass.
  std::optional<std::thread::id> pump_thread;
  std::unordered_map<std::string, PeerRecord> peers;
  // The peers' and the service records' revision (Ax25TandrelEndpoint::peer_revision):
  // moved under the endpoint's mutex, read without it.
  std::atomic<std::uint64_t> peer_revision{next_process_revision()};
  void move_peer_revision() { peer_revision.store(next_process_revision(), std::memory_order_release); }
  std::unordered_map<std::string, CapabilityRequest> questions;
  std::map<std::string, AdoptedCapability> adopted_capabilities;
  std::unordered_map<std::string, std::deque<SteadyTime>> capability_answers_sent;
  std::unordered_map<std::string, SteadyTime> capability_question_pacing;
  std::deque<PendingOutbound> held_work;
  std::function<bool(const std::string&)> shared_files_available;
  std::map<std::string, PeerServiceRecord> service_records;
  std::map<std::string, AnsweredRelease> answered_releases;
  std::vector<Ax25CapabilityRecordObservation> record_observations;
  std::optional<CapabilityRecord> own_record;
  std::optional<std::string> own_software;
  std::deque<PendingRelay> pending_relays;
  std::deque<RelaySeenEntry> relay_seen;
  std::unordered_map<std::uint64_t, std::string> relay_pairs_in_flight;
  std::unordered_map<std::string, SteadyTime> relay_pair_history;
  std::unordered_map<std::string, SteadyTime> relay_refusal_pacing;
  std::deque<Ax25RelayForwardObservation> forward_observations;
  std::deque<Ax25RelayCarryObservation> carry_observations;
  std::unordered_map<std::string, SteadyTime> relay_recheck_times;
  std::string releasing_relay;
  std::optional<Ax25RouteRefusal> route_refusal;
  std::deque<RelayReturnRoute> return_routes;
};

}  // namespace tandrel::transport::ax25
