#pragma once

// The AX.25 application layer of the AX1200 waveform: the application
// endpoint over a borrowed frame link, wrapped with what belongs to the
// station rather than to the link (answering station actions, heard stations,
// link quality, group answers, echoes, the memory of sent chats) and the
// bounded queues the engine hub empties on every pump turn. It has no thread
// and no timer: every call comes on the pump thread, with the time handed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/ax25_station_action.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/runtimes/ax25_session_answers.h"
#include "core/runtimes/radio_runtime.h"
#include "core/services/station_action_service.h"
#include "core/station/link_quality.h"

namespace tandrel {

struct Ax25ApplicationSessionOptions {
  // Bound of each of the session's event queues; 0 is taken as 1.
  std::uint64_t max_queued_events = 512;
  // Its first field, the station's own address, also spreads the group answers.
  transport::ax25::Ax25EndpointConfig endpoint;
  StationActionPolicy station_actions;
  // Applied unchanged at construction (no label replacement).
  StationActionProfile station_action_profile;
  // Window over which answers to group requests are spread.
  std::chrono::milliseconds group_answer_window{10000};
};

// What one reception says about the link from its sender: weak evidence
// (kind 3) for a partial reception, full (0) or reduced (1) for a trusted one
// as it needed no repair or did, and no kind weight (4) otherwise.
LinkReceptionEvidence ax25_reception_evidence(const transport::ax25::Ax25HeardObservation& heard);

class Ax25ApplicationSession {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The link must outlive the session.
  Ax25ApplicationSession(link::ax25::IAx25FrameLink& link, Ax25ApplicationSessionOptions options);
  // Discards everything still queued, unreported.
  ~Ax25ApplicationSession();
  Ax25ApplicationSession(const Ax25ApplicationSession&) = delete;
  Ax25ApplicationSession& operator=(const Ax25ApplicationSession&) = delete;
  Ax25ApplicationSession(Ax25ApplicationSession&&) = delete;
  Ax25ApplicationSession& operator=(Ax25ApplicationSession&&) = delete;

  // One tick: service_endpoint, then drain_events, with the same time.
  void service_endpoint(SteadyTime now);
  void drain_events(SteadyTime now);

  // Sending and control.
  // Operator chats to one station are numbered (when they come without an id)
  // and remembered, so that a repeat request finds their text once on the air.
  transport::TransportTransmitResult submit_outbound(transport::OutboundMessage message);
  bool announce_presence(std::string text);
  bool request_capabilities(const std::string& station, bool* direct);
  // Cancelled as by the operator; the delivery events come out of the next drain.
  bool cancel_request(std::uint64_t request_id);
  void abandon_keyed_frame(transport::ax25::Ax25FailureReason reason, std::string text);
  void withdraw_capability_questions(bool keep_mail_questions);
  void discard_queued_transmissions();
  void set_transmit_permitted(bool permitted);
  // Fails every operation under way with `reason`; Zvk transfers are kept when asked.
  void fail_active_operations(const std::string& reason, bool keep_zvk_transfers);
  void cancel_pending_station_actions();
  // Station actions asked of other stations; their outcomes come out of the
  // drain into poll_station_action_event.
  transport::TransportTransmitResult submit_station_action(transport::ax25::Ax25StationActionRequest request);
  // A file to one station (native, or Zvk where the peer takes it); its
  // events come out of the drain into poll_file_event.
  transport::TransportTransmitResult submit_file_source(std::string name,
                                                        std::shared_ptr<const transport::ax25::IAx25FileSource> source,
                                                        transport::Ax25OutboundMetadata metadata);
  bool pause_file(std::uint64_t request_id);
  bool resume_file(std::uint64_t request_id);
  transport::ax25::Ax25ReceiptResult submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt);

  // Events and observations.
  // Whether any poll below but the attention poll has something to give:
  // the host skips them when none has.
  bool host_events_waiting() const;
  std::optional<RadioRuntimeEvent> poll_event();
  void push_event(RadioRuntimeEvent event);
  void push_delivery(transport::ax25::Ax25DeliveryEvent event);
  bool poll_delivery_event(transport::ax25::Ax25DeliveryEvent& out);
  bool poll_station_action_event(transport::ax25::Ax25StationActionEvent& out);
  bool poll_automatic_answer(Ax25AutomaticAnswer& out);
  bool poll_echo_sent(std::string& out);
  bool poll_station_action_attention(StationActionAttention& out);
  bool poll_relay_carry_observation(transport::ax25::Ax25RelayCarryObservation& out);
  bool poll_relay_forward_observation(transport::ax25::Ax25RelayForwardObservation& out);
  std::optional<transport::ax25::Ax25RouteRefusal> take_route_refusal(std::uint64_t request_id);
  std::vector<transport::ax25::Ax25CapabilityRecordObservation> take_capability_record_observations();
  bool poll_file_event(transport::ax25::Ax25FileEvent& out);
  bool poll_receipt_observation(transport::ax25::Ax25ReceiptObservation& out);
  bool poll_zvk_file_event(transport::ZvkFileTransferEvent& out);
  bool poll_zvk_mail_event(transport::ZvkMailEvent& out);

  // Settings.
  void set_station_action_policy(StationActionPolicy policy);
  // The profile's note is replaced by this waveform's label, "AX1200 TDN2/2".
  void set_station_action_profile(StationActionProfile profile);
  void set_mailbox_store(transport::ax25::IAx25MailboxStore* store);
  void set_library_host(StationActionLibraryHost* host);
  void set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory);
  // The host's figures for the stations heard, said by heard-list answers.
  void set_heard_figures(StationActionHeardFigures figures);
  void set_automatic_tx_budget(std::shared_ptr<transport::AutomaticTxBudget> budget);
  void set_automatic_traffic_held(bool held);
  void set_automatic_transmissions_blocked(bool blocked);
  void set_automatic_frame_overhead(std::chrono::milliseconds overhead);
  void set_automatic_traffic_bounds(bool enabled);
  void set_shared_files_available(std::function<bool(std::string_view)> predicate);
  void set_local_only_by_peer(std::map<std::string, bool> choices);
  void set_local_only_by_default(bool local_only);
  void set_subscribed_groups(std::vector<std::string> groups);
  void set_application_relay_enabled(bool enabled);
  void set_maximum_relay_hops(std::uint8_t hops);
  void set_capability_record(std::optional<CapabilityRecord> record);
  void set_capability_software(std::optional<std::string> software);
  bool announce_capability_change();
  // Announces only when the station's record changed since `previous`.
  void announce_capability_change_since(const CapabilityRecord& previous);

  // Custody mail and Zvk files, passed to the endpoint unchanged.
  bool park_mail(const transport::ZvkMailCustodyRecord& record);
  bool deposit_mail(const transport::ZvkMailCustodyRecord& record, const std::string& custodian);
  bool cancel_mail(const std::string& message_id);
  bool send_mail_query(const std::string& target);
  void mail_body_received(const std::string& message_id, const std::string& sender);
  void respond_mail_deposit(const std::string& message_id, bool accept, std::uint32_t object_id);
  void confirm_mail_delivery(const std::string& message_id, bool accept);
  bool stop_mail(const std::string& message_id);
  bool nudge_mail(const std::string& message_id);
  std::uint8_t nudge_mail_result(const std::string& message_id, transport::ZvkMailNudgeBy by);
  std::vector<std::string> pending_mail_confirmations() const;
  void mail_body_transfer_started(const std::string& message_id);
  void rebind_mail_body(const std::string& message_id, std::uint32_t object_id, std::uint32_t body_size,
                        const transport::ZvkMailBodyDigest& digest);
  void mail_body_send_completed(const std::string& message_id);
  void mail_body_send_failed(const std::string& message_id);
  void mail_body_transfer_failed(const std::string& message_id);
  void seed_mail_announce(const std::string& station, std::chrono::system_clock::time_point last);
  void seed_mail_receipt(const std::string& message_id, std::chrono::system_clock::time_point at);
  std::vector<transport::ZvkMailHoldingSnapshot> mail_holdings() const;
  std::vector<std::string> mail_delivering() const;
  std::vector<transport::ZvkMailDepositSnapshot> mail_deposits() const;
  std::optional<std::string> mail_held_by_file_exchange() const;
  void abandon_zvk_files();
  // Waits for the endpoint's transfer store (hosts on a simulated clock).
  void settle_files();
  // Stops every outgoing Zvk file transfer for `reason`.
  void stop_outgoing_zvk_files(transport::ZvkFileSenderFailureReason reason);
  // The same, from a runtime's tick: the time is noted as a service pass's.
  void stop_outgoing_zvk_files(SteadyTime now, transport::ZvkFileSenderFailureReason reason);

  // Queries.
  Ax25ApplicationSessionStats stats() const;
  StationActionStats station_action_stats() const;
  transport::ax25::Ax25ExtendedRuntimeStats endpoint_stats() const;
  transport::ax25::Ax25DropCounts endpoint_drop_counts() const;
  std::vector<StationActionHeardEntry> heard_stations(StationActionTime now) const;
  // What heard_stations and peer_capabilities answer hangs on: while both
  // revisions and the count stay, the rows and the stations' advertisements
  // are the same (an advertisement may only have run out).
  struct HeardKey {
    std::uint64_t heard_revision = 0;
    std::size_t listed = 0;
    std::uint64_t peer_revision = 0;
    bool operator==(const HeardKey&) const = default;
  };
  HeardKey heard_key(StationActionTime now) const;
  std::optional<LinkQualityTracker::State> link_quality(std::string_view station) const;
  LinkQualityTracker link_quality_state() const;
  void restore_link_quality(LinkQualityTracker tracker);
  std::size_t scheduled_group_answer_count() const;
  std::vector<transport::ax25::Ax25ActiveOperation> active_operations() const;
  std::size_t chat_fragment_capacity_bytes() const;
  std::size_t routed_chat_capacity_bytes(std::string_view station) const;
  std::optional<transport::ax25::Ax25PeerCapabilities> peer_capabilities(std::string_view station) const;
  bool operator_frames_queued() const;
  bool turn_frames_queued() const;
  std::uint64_t queued_transmit_frames() const;
  bool keyed_frame_withdrawn() const;
  bool request_frame_keyed(std::uint64_t request_id) const;
  std::uint8_t maximum_relay_hops() const;
  bool application_relay_advertised() const;
  std::map<std::string, bool> local_only_by_peer() const;

  // The time of the latest service pass or drain; it never moves back.
  SteadyTime last_service_time() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
