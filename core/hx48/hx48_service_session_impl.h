/*
 * Gathers the queues, maps and flags through which received frames, submitted commands and timed
 * work of one session meet. Much of the work is handed on through this state rather than through
 * return values: one method leaves an entry with a due time, and a service method given the
 * current time takes it up later. Tickets, 64-bit numbers, tie what was handed to the channel to
 * the records kept about it. Impl holds no mutex, so calls into it must not overlap.
 */
#pragma once

// Private state of the HX48 service session, shared by its source files.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include "core/hx48/hx48_service_session.h"
#include "core/services/zvk_mail_gates.h"
#include "core/station/group_signal_report.h"

namespace tandrel::hx48 {

// Starts as a plain ok without detail, so code that fills it for a refusal has to set the status
// itself.
struct Hx48WireStatus {
  transport::hx48::Hx48ActionStatus status = transport::hx48::Hx48ActionStatus::ok;
  std::optional<transport::hx48::Hx48StatusDetail> detail;
};
// The wire status and detail an answer of the station-action service goes out with.
Hx48WireStatus hx48_wire_status_of(StationActionStatus status);

// h = h * 31 + byte over the callsign, then OR 1: never 0.
std::uint32_t hx48_session_callsign_hash(const std::string& callsign);

// The public class reaches this through impl_, so members can be added here without touching the
// class that callers include. The source files work on the members directly, which means a rule
// about one of them has to be kept in each file that writes it.
struct Hx48ServiceSession::Impl {
  using Packet = transport::hx48::Hx48Packet;
  using PacketType = transport::hx48::Hx48PacketType;
  using Frames = std::vector<std::vector<std::uint8_t>>;

  // A half-open range of samples: end_sample is the first one after the signal. From 4800 to 9600
  // at a rate of 48000 is 4800 samples, or 0.1 seconds.
  struct SignalSpan {
    std::uint64_t first_sample = 0;
    std::uint64_t end_sample = 0;
    std::uint32_t sample_rate = 0;
    // A default span is invalid through its zero rate, and a span whose ends are equal is empty
    // and invalid too. Test this before dividing by sample_rate.
    bool valid() const { return sample_rate != 0 && first_sample < end_sample; }
    // The rate takes part in the compare, so the same sample numbers at another rate are a
    // different span.
    bool operator==(const SignalSpan&) const = default;
  };

  struct CurrentFrame {
    std::string note;
    std::string profile_label;
    ZvkReceptionFacts facts;
    SignalSpan span;
    SignalMetrics measurement;
    bool channel_frame_held = false;
  };

  struct HeardStation {
    // The epoch default is read as never heard: heard_entries_for and heard_stations both skip
    // such an entry, so whoever adds a station must set the time for it to be listed.
    std::chrono::system_clock::time_point last_heard{};
    bool via_relay = false;
    // Empty means no number was measured, which is not yet no figure: with snr_above_range set,
    // the heard list still treats the station as having one.
    std::optional<double> snr_db;
    bool snr_above_range = false;  // the last measured frame was above the range
  };

  // A chat seen: a sender that restarts may reuse a message id for other
  // words, so the text's CRC-32C belongs to what makes it a repeat.
  struct RecentChat {
    std::string callsign;
    std::uint32_t message_id = 0;
    std::uint32_t text_crc = 0;
  };

  struct HandledFrame {
    std::uint64_t payload_hash = 0;
    std::uint64_t late_key = 0;
    std::uint64_t measurement_token = 0;
  };

  struct PendingChat {
    std::uint32_t message_id = 0;
    Frames frames;
    std::string destination;
    std::string text;
    bool group = false;
  };

  struct Reassembly {
    std::string destination;
    bool group = false;
    // One byte wide, so a reassembly covers at most 255 fragments.
    std::uint8_t fragment_count = 0;
    Frames fragments;
    std::vector<bool> received;
    std::uint64_t received_count = 0;
    TimePoint started_at{};
    SignalSpan span;
  };

  struct OutgoingChat {
    std::uint32_t message_id = 0;
    std::uint64_t ticket = 0;
    bool cancelled = false;
    std::string peer;
    std::string text;
    std::string relay;
  };

  struct VerifiedSender {
    transport::ZvkChatSenderArq arq;
    std::string destination;
    std::vector<std::uint8_t> round;
    std::vector<std::uint64_t> tickets;
    bool round_active = false;
    bool transmitted_reported = false;
    bool tickets_withdrawn = false;
    std::string abort_detail;
    bool local_only = false;
    std::string text;
    std::uint64_t unsent_rounds = 0;
    bool transmitter_fault = false;
    // When the bursts in flight should have been settled by the channel.
    std::optional<TimePoint> outcomes_due;
  };

  struct VerifiedReceiver {
    transport::ZvkChatReceiverArq arq;
    std::string destination;
    // The map of receivers is ordered by its key, so the order in which they were created can be
    // read only from a number such as this.
    std::uint64_t created_seq = 0;
    SignalSpan span;
  };

  struct PendingService {
    std::uint8_t kind = 0;  // 0 presence, 1 station-action request, 2 relay forwarded
    std::string text;
    std::uint32_t action_id = 0;
    ZvkRelayForwarded forwarded;
  };

  struct OutstandingAction {
    std::uint8_t kind = 0;
    std::string station;
    bool group = false;
    // Holds several names because a group's question can be answered by more than one station; a
    // question to a single station has one answer to wait for.
    std::vector<std::string> answered_by;
    bool relayed = false;
  };

  struct RelayPending {
    Packet packet;
    TimePoint due{};
    std::string origin;
    std::string final_destination;
    std::uint32_t message_id = 0;
    std::string kind;
    std::uint32_t attempts = 0;
    std::string requester;
  };

  // The channel is taken by reference and kept that way, so it must outlive the session. Options
  // and capabilities are copies of the session's own.
  Impl(IHx48FrameChannel& channel, Hx48ServiceSessionOptions options, BearerCapabilities capabilities);

  // Session frame.
  void push_event(ZvkServiceEvent event);
  void tick(TimePoint now);
  ZvkSubmitResult submit(const ZvkServiceCommand& command);

  // Transmit path.
  std::uint64_t transmit_frame_ticketed(const Packet& packet, std::optional<bool> local_only,
                                        std::optional<transport::AutomaticTxClass> automatic,
                                        std::optional<Hx48ChannelProfile> profile);
  std::uint64_t queue_burst(const Frames& frames, std::optional<Hx48ChannelProfile> profile);
  bool charge_automatic(std::uint64_t bytes, transport::AutomaticTxClass cls,
                        std::optional<Hx48ChannelProfile> profile);
  std::int64_t frame_airtime(std::uint64_t bytes, std::optional<Hx48ChannelProfile> profile) const;
  void note_turn_ticket(std::uint64_t ticket);
  void note_submitted(std::uint64_t ticket, const Frames& frames, std::optional<Hx48ChannelProfile> profile);

  // Reception.
  void handle_frame(const FrameEvent& event, TimePoint now);
  void handle_heard_list(const Packet& packet);
  void handle_late_measurement(const Hx48LateMeasurement& measurement);
  // Not const, unlike seen_chat below, so a call may change what the session remembers. Use
  // seen_chat where only a look is wanted. The text is a view and has to stay alive during the
  // call.
  bool duplicate(const std::string& callsign, std::uint32_t message_id, std::span<const std::uint8_t> text);
  bool seen_chat(const std::string& callsign, std::uint32_t message_id, std::uint32_t text_crc) const;
  // The caller passes the map to work on; answer_counters and latest_counters both have this type
  // and are kept apart.
  void note_peer_counter(std::map<std::string, std::uint16_t>& counters, const std::string& callsign,
                         std::uint16_t counter);
  ZvkReceptionFacts reception_over(const SignalSpan& span) const;
  // Static, so it touches no session state: the result is written into the first span, and the
  // second is left as it was.
  static void merge_span(SignalSpan& into, const SignalSpan& frame);

  // Chat.
  bool local_only_wanted(const std::string& peer, std::optional<bool> explicit_choice) const;
  ZvkSubmitResult submit_chat(const ZvkChatCommand& command, bool allow_pending,
                              std::optional<Hx48ChannelProfile> profile);
  void handle_chat_live(const Packet& packet, const transport::hx48::Hx48ChatLiveFields& fields, TimePoint now);
  void handle_verified_chat(const Packet& packet, const transport::hx48::Hx48ChatVerifiedFields& fields,
                            TimePoint now);
  void deliver_chat(const std::string& sender, const std::string& addressee, bool group, std::string text,
                    std::uint32_t message_id, const ZvkReceptionFacts& facts);
  void send_chat_ack(const std::string& peer, std::uint32_t message_id, std::uint8_t status, std::uint8_t value,
                     std::vector<std::uint8_t> bitmap);
  void send_pending_chats();
  bool cancel_chat(std::uint64_t id);
  void discard_pending_chat(const std::string& reason);
  void expire_reassemblies(TimePoint now);
  void drop_stale_completions(TimePoint now);

  // Verified sending.
  void pump_verified_round(VerifiedSender& sender);
  void service_verified_senders(TimePoint now);
  std::int64_t verified_ack_wait(const VerifiedSender& sender) const;
  void finish_sender(VerifiedSender& sender);

  // Ledger.
  void note_outgoing(std::uint32_t message_id, std::uint64_t ticket, std::string peer, std::string text,
                     std::string relay);
  void service_outgoing_ledger(TimePoint now);

  // Relaying.
  ZvkSubmitResult submit_relayed_chat(const std::string& relay, const std::string& destination,
                                      const ZvkChatCommand& command);
  void handle_relay_data(const Packet& packet, const transport::hx48::Hx48RelayFields& fields, TimePoint now);
  void maybe_forward(const Packet& packet, const transport::hx48::Hx48RelayFields& fields, const Packet& inner,
                     TimePoint now);
  void refuse_relay(const std::string& origin, const std::string& requester, const std::string& final_destination,
                    std::uint8_t reason, TimePoint now);
  void service_relay_pending(TimePoint now);
  std::chrono::milliseconds relay_wait();
  void announce_relay_change();
  void set_application_relay_enabled(bool enabled);
  // send_heard_response hands the result straight to transmit_frame_ticketed. An empty optional
  // names no profile, so a caller must not read a value from it unchecked.
  std::optional<Hx48ChannelProfile> answer_profile(const std::string& station) const;

  void note_relay_carried(const ZvkRelayForwarded& forwarded, TimePoint now);
  // The first hop of a packet sent through `relay`: the whole inner envelope
  // as the payload of a relay packet from this station.
  Packet relay_wrapper(const std::string& relay, std::vector<std::uint8_t> inner) const;
  void trim_heard();

  // Presence and capability records.
  struct ScheduledSend {
    // The due time is apart from requested_at, so a send can be put off without losing the moment
    // it was asked for.
    TimePoint due{};
    std::uint8_t attempts = 0;
    TimePoint requested_at{};
  };
  // Gives a record by value: changing the result does not change own_capability_record.
  CapabilityRecord adjusted_own_record() const;
  bool send_presence(const std::string& text, bool periodic);
  void presence_not_sent();
  void service_presence(TimePoint now);
  bool file_exchange_reserved(TimePoint now) const;
  void probe_on_first_contact(const std::string& station);
  void note_probe_sent(const std::string& station);
  std::uint64_t send_capability_request(const std::string& station);
  // A due probe or capability answer goes only when no file exchange holds
  // the channel and the channel has been quiet for longer than `quiet`.
  bool scheduled_send_may_go(TimePoint now, std::chrono::milliseconds quiet);
  void service_first_contact_probes(TimePoint now);
  std::chrono::milliseconds broadcast_capability_holdoff(const std::string& station) const;
  bool admit_capability_request(const std::string& station, bool broadcast, TimePoint now);
  void handle_capability_request(const Packet& packet, TimePoint now);
  bool send_capability_response(const std::string& station);
  void service_capability_answers(TimePoint now);
  bool accept_capability_answer(const std::string& station, TimePoint now);
  void note_answered(const std::string& station);

  // Heard lists and groups.
  bool subscribed_to(const std::string& group) const;
  // Bounded by count, at most 32 entries, and not by bytes. The caller has to make the list fit
  // its packet, as send_heard_response does by dropping entries from the back.
  std::vector<transport::hx48::Hx48HeardEntry> heard_entries_for(const std::string& asker, std::uint8_t wanted) const;
  // Checks neither policy, nor hold, nor answer interval. Those tests sit in handle_heard_request,
  // so another caller must make its own before it transmits.
  void send_heard_response(const std::string& asker, std::uint8_t wanted);
  void handle_heard_request(const Packet& packet, TimePoint now);
  // The result can be 0, because each subtraction stops there instead of wrapping. An empty relay
  // name means a direct answer; a name given adds the relay packet's limits.
  std::size_t answer_capacity(const std::string& station, const std::string& relay, bool keep_three) const;

  // Files.
  struct FileBurst {
    std::vector<std::uint64_t> intents;
    std::uint64_t ticket = 0;
    bool all_data = false;
  };
  void build_file_manager();
  // The source is a shared pointer taken by value, which lets a transfer keep it alive after the
  // caller has let go of its own.
  std::uint64_t send_file(const std::string& station, std::shared_ptr<transport::IZvkFileSource> source,
                          const std::string& name, const std::string& media_type, std::string* refusal);
  void submit_file_burst(TimePoint now);
  // The file manager for anything but the pass of service_file_manager and
  // its readings: what is done with it may give it work, so passes run again.
  transport::ZvkFileTransferManager& files_at_work();
  void service_file_manager(TimePoint now);
  void pass_file_events();
  bool settle_file_burst(const Hx48FrameOutcome& outcome, TimePoint now);
  void handle_file_packet(const Packet& packet, TimePoint now);
  void cancel_file_burst_on_hold();
  std::uint64_t stop_outgoing_work(const std::string& detail, transport::ZvkFileSenderFailureReason reason);

  // Station actions asked by this station.
  std::uint32_t send_station_action(const std::string& destination, StationActionKind kind,
                                    const std::string& argument, std::string* refusal,
                                    std::optional<bool> local_only);
  std::uint32_t send_station_action_via(const std::string& destination, const std::string& relay,
                                        StationActionKind kind, const std::string& argument, std::string* refusal);

  // Station actions asked of this station.
  enum class AnswerBody : std::uint8_t { text = 0, heard_entries = 1 };
  // An answer waiting for its turn, with two times: due is when it may go, deadline is when
  // waiting ends. An empty relay means it goes directly, as answer_capacity reads it.
  struct PendingActionAnswer {
    std::string to;
    std::string relay;
    std::uint32_t action_id = 0;
    transport::hx48::Hx48ActionStatus status = transport::hx48::Hx48ActionStatus::ok;
    std::optional<transport::hx48::Hx48StatusDetail> detail;
    std::vector<std::uint8_t> body;
    TimePoint due{};
    TimePoint deadline{};
    // Tells how the bytes of body are to be read. They carry no mark of their own, so the kind has
    // to travel with them wherever the body is copied.
    AnswerBody body_kind = AnswerBody::text;
  };
  // Keeps status, detail, body and body kind together, enough to build the same answer again for a
  // repeated request without carrying out the action a second time.
  struct AnsweredRequest {
    std::string station;
    std::uint32_t action_id = 0;
    TimePoint answered_at{};
    transport::hx48::Hx48ActionStatus status = transport::hx48::Hx48ActionStatus::ok;
    std::optional<transport::hx48::Hx48StatusDetail> detail;
    std::vector<std::uint8_t> body;
    std::uint8_t copies_sent = 0;
    AnswerBody body_kind = AnswerBody::text;
  };
  bool split_mailbox_argument(StationActionKind kind, const std::string& argument, StationActionRequest& request) const;
  bool encode_action_answer(const std::string& to, const std::string& relay, std::uint32_t action_id,
                            transport::hx48::Hx48ActionStatus status,
                            std::optional<transport::hx48::Hx48StatusDetail> detail,
                            const std::vector<std::uint8_t>& body, std::vector<std::uint8_t>& out,
                            AnswerBody kind) const;
  int offer_action_answer(const PendingActionAnswer& answer);
  void remember_answer(const PendingActionAnswer& answer);
  bool send_action_answer(PendingActionAnswer answer);
  bool send_action_response(const std::string& to, const std::string& relay, std::uint32_t action_id,
                            transport::hx48::Hx48ActionStatus status,
                            std::optional<transport::hx48::Hx48StatusDetail> detail, std::vector<std::uint8_t> body,
                            AnswerBody kind);
  void drop_pending_action_answers();
  void service_pending_action_answers(TimePoint now);
  void set_note(const char* note);
  // The relay comes from the caller because AnsweredRequest stores none, only the station and the
  // action id.
  bool answer_copy_of_answered(const std::string& asker, const std::string& relay, std::uint32_t action_id,
                               TimePoint now);
  void note_answer_sent(const std::string& to, const std::string& relay, std::uint32_t action_id,
                        StationActionKind kind, StationActionStatus status, const std::vector<std::uint8_t>& body,
                        const std::string& group);
  void queue_attentions(bool relayed);
  bool answer_action_request(const StationActionRequest& request, ZvkActionRequestObserved observed, TimePoint now);
  void answer_without_kind(const std::string& asker, const std::string& relay, std::uint32_t action_id,
                           TimePoint now);
  void refuse_unsplit(const std::string& relay, ZvkActionRequestObserved observed, StationActionKind kind,
                      TimePoint now);
  void handle_action_request(const Packet& packet, const transport::hx48::Hx48ActionRequestFields& fields,
                             const FrameEvent& event, TimePoint now);
  void answer_relayed_heard_request(const Packet& packet, const transport::hx48::Hx48ActionRequestFields& fields,
                                    const std::string& relay);
  void cancel_pending_station_actions();

  // Group answers, signal-report holds, delayed answers and echoes.
  struct GroupAnswerDue {
    StationActionRequest request;
    TimePoint due{};
    std::string group;
    // measure_late takes a token of this type, so a measurement that comes after its request can
    // be matched to what still waits for it.
    std::uint64_t measurement_token = 0;
    std::uint32_t action_id = 0;
  };
  // Holds its own copies of the request and what was observed, so the frame event they came from
  // need not live until the deadline.
  struct SignalReportHold {
    StationActionRequest request;
    ZvkActionRequestObserved observed;
    ZvkChannelFrame channel_frame;
    std::uint64_t measurement_token = 0;
    TimePoint deadline{};
  };
  void handle_group_action_request(const Packet& packet, const transport::hx48::Hx48ActionRequestFields& fields,
                                   const FrameEvent& event, TimePoint now);
  void service_group_answers(TimePoint now);
  bool hold_signal_report(const StationActionRequest& request, const ZvkActionRequestObserved& observed,
                          const FrameEvent& event, TimePoint now);
  // Takes the hold by value, so a caller can move it out of signal_report_holds and erase the
  // entry first. A reference into the deque could be left dangling if the work in here changed the
  // queue.
  void release_signal_report_hold(SignalReportHold hold, TimePoint now);
  void service_signal_report_holds(TimePoint now);
  void drop_signal_report_holds();
  void measure_late(std::uint64_t token, const Hx48LateMeasurement& measurement);
  void service_due_action_responses(TimePoint now);
  void service_due_echoes(TimePoint now);

  // Answers carried to this station (receipts, station-action answers and
  // requests).
  // Custody mail.
  struct MailBurst {
    std::uint64_t ticket = 0;
    Frames frames;
    // A list, since one burst under a single ticket can carry frames of several letters; the
    // outcome of that ticket then concerns each of them.
    std::vector<std::string> message_ids;
  };
  void build_mail_manager();
  bool mail_offer_permitted(const transport::ZvkMailCustodyRecord& record, bool deposited);
  void handle_mail_packet(const Packet& packet, TimePoint now);
  void pass_mail_events();
  void service_zvk_mail(TimePoint now);
  std::size_t queue_mail_bursts(const Frames& frames, const std::vector<std::string>& ids);
  void remember_mail_burst(MailBurst burst);
  bool withdraw_letter(const std::string& message_id);
  bool send_mail_query(const std::string& station);
  bool submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt, const std::string& relay);
  void deliver_receipt(const std::string& source, const std::vector<std::uint8_t>& payload, const std::string& relay);
  void deliver_action_response(const Packet& packet, const transport::hx48::Hx48ActionResponseFields& fields,
                               const std::string& relay);
  void handle_relayed_action_request(const Packet& packet, const transport::hx48::Hx48ActionRequestFields& fields,
                                     const std::string& relay);

  // Station-action bookkeeping used by heard-list requests.
  void note_outgoing_action(std::uint32_t action_id, std::uint64_t ticket, std::uint8_t kind,
                            const std::string& station, bool group, bool relayed);
  void service_action_deadlines(TimePoint now);
  // Notes a question that timed out, kept for a late answer unless it was a
  // group's question already answered; gives whether its time-out is said.
  bool time_out_action(std::uint32_t action_id, const OutstandingAction& action);
  // A timed-out question to `station` answered now: put back among the
  // outstanding ones, so its answer is filed as an on-time one is.
  bool revive_late_action(std::uint32_t action_id, const std::string& station);

  // Members are initialised in the order they are declared, whatever order the constructor writes,
  // so an initialiser may read only members above its own. Moving a member can break one that
  // depends on it.
  IHx48FrameChannel& channel;
  // Not fixed after construction: set_subscribed_groups replaces the group list in here while the
  // session runs.
  Hx48ServiceSessionOptions options;
  BearerCapabilities capabilities;
  std::deque<ZvkServiceEvent> events;
  // For heard-list requests, one dropped during a hold counts as work_dropped, one turned down by
  // policy or interval as heard_list_requests_refused, and a failed encoding or sending as
  // transmit_failures. A request addressed to another station is not counted.
  Hx48ServiceSessionStats stats;

  // Tested before automatic_traffic_bounded in handle_heard_request. A request that comes during a
  // hold is dropped, not kept for later, so the asker has to ask again.
  bool automatic_traffic_held = false;
  bool automatic_transmissions_blocked = false;
  bool automatic_traffic_bounded = false;
  // Empty until a budget is set, so test it before use. It is shared: others who hold it see the
  // same budget, and it is not this session's alone to reset.
  std::shared_ptr<transport::AutomaticTxBudget> tx_budget;
  bool last_charge_refused = false;
  // Many methods have a parameter of the same name, which hides this member inside them; there it
  // is reached only as this->now.
  TimePoint now{};
  std::optional<TimePoint> last_channel_activity_at;

  // Wider than the message_id fields of the chat records. A value stored in one of those keeps its
  // low 32 bits: 4294967297 would become 1.
  std::uint64_t next_message_id = 1;
  std::uint32_t next_action_id = 1;
  std::uint32_t relay_rng = 1;

  std::deque<std::uint64_t> automatic_tickets;
  std::deque<std::uint64_t> turn_ticket_list;
  // One ticket maps to several frames, since a burst goes to the channel as a whole and gets a
  // single ticket.
  std::map<std::uint64_t, std::vector<ZvkChannelFrame>> submitted_frames;

  std::deque<PendingChat> pending_chats;
  // Keyed by callsign and message id together, because stations number their messages
  // independently: id 7 from two senders makes two entries instead of mixing their fragments.
  std::map<std::pair<std::string, std::uint32_t>, Reassembly> reassemblies;
  std::deque<OutgoingChat> outgoing_chats;
  // A reference to an element of a std::map stays valid while others are added or erased, which is
  // what the methods taking a VerifiedSender& need. It ends when that sender's own entry is
  // erased.
  std::map<std::uint32_t, VerifiedSender> verified_senders;
  std::map<std::pair<std::string, std::uint32_t>, VerifiedReceiver> verified_receivers;
  std::map<std::pair<std::string, std::uint32_t>, TimePoint> completed_verified_chats;
  std::uint64_t receiver_seq = 0;
  // Three states: true, false and no entry. Look peers up with find, because operator[] would add
  // a false for a peer about which nothing was chosen.
  std::map<std::string, bool> local_only_peers;

  std::map<std::uint64_t, PendingService> pending_services;
  std::map<std::uint32_t, OutstandingAction> outstanding_actions;
  // Held apart from outstanding_actions under the same kind of key. Erasing from one map does not
  // erase from the other, so an action that ends has to be cleared from both.
  std::map<std::uint32_t, TimePoint> action_deadlines;
  // Single-station questions that timed out, kept for their late answer.
  struct LateAction {
    // The whole record is kept, with its answered_by list and relayed mark, so that
    // revive_late_action has what it needs to put it back.
    OutstandingAction action;
    TimePoint timed_out_at{};
  };
  std::map<std::uint32_t, LateAction> late_actions;

  std::set<std::string> probed_stations;
  std::set<std::string> probe_memory;
  std::set<std::string> answered_stations;
  std::map<std::string, ScheduledSend> first_contact_probes;
  std::map<std::string, TimePoint> probe_sent_at;
  std::map<std::string, TimePoint> reprobe_at;
  // One entry a station: a further request from a station with an answer already waiting meets
  // that entry instead of lining up a second answer.
  std::map<std::string, ScheduledSend> capability_answers;
  std::map<std::string, TimePoint> recent_capability_answers;
  // A single time for all broadcasts, where recent_capability_answers keeps one for each station.
  std::optional<TimePoint> last_broadcast_answer_at;
  std::map<std::string, TimePoint> capability_answer_accepted_at;
  // May be empty, and calling an empty std::function throws std::bad_function_call, so test it
  // first.
  std::function<bool(const std::string&)> shared_files_available;

  // Runs inside heard_entries_for, each time a heard list is built, so a slow source delays the
  // answer and an exception from it passes through to the caller. When it is empty, only the
  // session's own hearing is answered.
  std::function<std::vector<HostHeardStation>()> host_heard_stations;
  // Cleaned only when a request arrives while traffic is bounded, so old stamps can stay in
  // between; its size at other times is not the number of recent askers.
  std::map<std::string, TimePoint> heard_list_answered_at;

  // Null until a manager is built. Members are destroyed in reverse order, so heard and actions
  // are gone before this is; a callback run from the manager's destructor must not touch them.
  std::unique_ptr<transport::ZvkFileTransferManager> files;
  // A file manager with nothing to do is left out of the turns' passes until
  // it is given work (each such call goes through files_at_work) or its idle
  // time runs out.
  transport::ZvkFileIdleGate files_idle;
  std::optional<TimePoint> file_wait_seen_at;
  // An optional and not a queue: at most one file burst is tracked at a time, whereas mail_bursts
  // can hold several.
  std::optional<FileBurst> file_burst;

  std::deque<PendingActionAnswer> pending_action_answers;
  std::deque<AnsweredRequest> answered_requests;
  std::map<std::pair<std::string, std::uint32_t>, std::string> relayed_request_relays;

  std::deque<GroupAnswerDue> group_answers_due;
  GroupAnswerMemory group_requests_taken{std::chrono::seconds(45), 256};
  // Has the same limits as group_requests_taken but is a separate memory: a request noted in one
  // is not known to the other.
  GroupAnswerMemory group_requests_seen{std::chrono::seconds(45), 256};
  std::deque<SignalReportHold> signal_report_holds;
  std::deque<std::string> echo_texts_sent;

  std::unique_ptr<transport::ZvkMailCustodyManager> mail;
  transport::UndirectedMailAnswerGate mail_answer_gate;
  std::unordered_set<std::string> undirected_mail_askers;
  std::deque<transport::ZvkHeldMailAnswer> held_mail_answers;
  std::deque<MailBurst> mail_bursts;
  transport::ZvkMailDeclineLimiter decline_limiter;
  std::set<std::string> offered_addressees;

  // Empty when no frame is being handled, so code that can also run from a timed pass must test it
  // before reading facts or measurements.
  std::optional<CurrentFrame> current_frame;
  // Keys keep the case they were stored with. Stored as both ABC and abc, a station would show
  // twice in heard_stations but once in an answer, where heard_entries_for lowers the names first.
  std::map<std::string, HeardStation> heard;
  std::map<std::string, std::pair<std::uint8_t, std::uint8_t>> asker_profiles;
  bool answers_in_askers_profile = false;
  std::deque<RecentChat> recent_frames;
  std::deque<HandledFrame> handled_frames;
  // The counters are 16 bits and wrap from 65535 to 0, so a plain less-than does not tell older
  // from newer across the wrap.
  std::map<std::string, std::uint16_t> answer_counters;
  std::map<std::string, std::uint16_t> latest_counters;
  LinkQualityTracker link_quality;
  // The heard-list code reads the policy from here at each use, so a changed window or interval
  // counts from the next request on, for stamps already set as well.
  StationActionService actions;

  std::deque<RelayPending> relay_pending;
  std::deque<std::uint32_t> recent_relay_digests;
  std::map<std::string, TimePoint> relay_refusal_memory;
  std::map<std::string, TimePoint> recently_carried;

  bool presence_sent = false;
  bool presence_clock_started = false;
  bool presence_due = false;
  bool presence_requested = false;
  // Empty means no time noted yet, which a default time could not tell apart from a presence sent
  // long ago.
  std::optional<TimePoint> last_presence_at;
  bool announce_deferred = false;
  bool announce_is_capability_change = false;
  std::optional<CapabilityRecord> own_capability_record;
  std::optional<std::string> own_capability_software;
};

}  // namespace tandrel::hx48
