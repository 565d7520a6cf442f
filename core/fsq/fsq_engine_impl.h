#pragma once

// The engine's private state, shared by its source files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/audio/resampler.h"
#include "core/audio/silence_rest.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_receive_worker.h"
#include "core/fsq/slot_occupancy.h"
#include "core/services/zvk_mail_gates.h"
#include "core/runtimes/output_drain_clock.h"

namespace tandrel {

namespace engine {

struct KeptChannelFrame {
  transport::ChannelCandidateKey key;
  std::uint64_t head = 0;
  char trigger = 0;
  std::string sender;
  std::string destination;
  std::string body;
};

// Lower case, ASCII only, byte by byte.
std::string ascii_lower(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);
std::int64_t wall_ms_now();

}  // namespace engine

struct FsqEngine::Impl {
  using TimePoint = FsqEngine::TimePoint;

  struct OpenReception {
    std::uint64_t epoch = 0;
    std::uint64_t burst = 0;
    std::uint32_t slot = 0;
  };

  struct CandidateCluster {
    transport::ChannelCandidateKey key;
    std::uint64_t sample = 0;
    std::string text;
    std::vector<bool> heads;
  };

  struct SlotRx {
    bool busy = false;
    bool just_ended = false;
    std::uint64_t bursts = 0;
    std::optional<OpenReception> open;
    std::vector<CandidateCluster> clusters;
    std::vector<engine::KeptChannelFrame> kept;
    std::vector<bool> noted;
  };

  struct SquelchPeak {
    PhysicalReceptionKey key{};
    bool present = false;
    double peak_db = 0.0;
  };

  struct PendingChannelSynthesis {
    std::string identity;
    std::uint64_t head = 0;
    transport::MonitorEvent event;
    MonitorVerdict verdict = MonitorVerdict::checked;
    TimePoint deadline{};
  };

  struct PendingLinkEvidence {
    std::string station;
    LinkReceptionEvidence evidence;
    TimePoint due{};
  };

  struct FileMessageInFlight {
    std::uint64_t intent = 0;
    std::string message_id;
    TimePoint queued_at{};
    bool on_air = false;
    bool carries_data = false;
  };

  struct MailHeardHead {
    std::uint64_t head = 0;
    TimePoint heard_at{};
    std::uint64_t hash = 0;
    std::optional<double> misfit;
  };

  struct QueuedMailReply {
    std::string message_id;
    bool delivery = false;
  };

  using HeldMailAnswer = transport::ZvkHeldMailAnswer;

  struct PendingReceipt {
    std::string station;
    transport::ZvkReceipt receipt;
    std::vector<std::string> hops;
    TimePoint queued_at{};
  };

  explicit Impl(FsqEngineOptions opts);

  // Assembly and capability advertisement.
  std::pair<std::string, std::string> advertisement() const;  // software, token
  void push_advertisement();
  void derive_capability_fields();

  // Receive side. The signal half of a block (resampling, the receiver, the
  // occupancy detectors) may run on the receive worker; the session half
  // always runs on the caller's thread, in block order, from what the signal
  // half recorded.
  void build_receive_side();
  void receive_signal(const float* samples, std::size_t count, bool after_loss, FsqReceiveBlock& out);
  void measure_receive(FsqReceiveMeasures& out) const;
  void receive_session(FsqReceiveBlock& block);
  // Takes the blocks the worker has finished, in order, and runs their
  // session half.
  void take_finished_blocks();
  // Runs the held ticks whose blocks are all taken, in order, then hands the
  // worker the parked blocks pushed before the first tick still held (all
  // of them when none is). Unless `all`, a held tick that finds no start
  // granted waits through one more tick for the grant: a host may tick
  // before its arbitration as well as after it.
  void run_due_ticks(bool all);
  void hand_over_parked_blocks();
  // Hands a block to the worker, or counts it dropped when the worker is full.
  // `prompt`: the worker starts on it at once rather than with a batch.
  void submit_block(FsqReceiveBlock& block, bool prompt);
  void drop_block(std::size_t samples);
  // Waits for the worker to finish what it holds, so the receive side may be
  // read or changed here; settle() also runs the finished blocks' session
  // half, the held ticks and the parked blocks.
  void quiesce() const;
  void settle();
  // Whether a tick could key the transmitter: the session holds a turn or
  // work to send.
  bool tick_may_transmit(TimePoint now) const;
  // Whether the tick at `now` must be held: a tick is held already (ticks
  // keep their order), or it could key before the blocks pushed ahead of it
  // are heard.
  bool tick_must_wait(TimePoint now) const;
  // Waits within the turn's allowance for the worker to finish what it
  // holds, then takes the finished blocks and runs the held ticks now due.
  void wait_for_worker(TimePoint now);
  // The tick's work once the channel it decides on is known.
  void run_tick(TimePoint now);
  void drain_receiver(std::vector<NativeMultiHeadReceiver::HeadEvent>& events, TimePoint now);
  void handle_inbound(std::size_t h, const transport::InboundMessage& message, const NativeMultiHeadReceiver::HeadEvent& e,
                      TimePoint now);
  void handle_monitor(std::size_t h, transport::MonitorEvent event, const NativeMultiHeadReceiver::HeadEvent& e,
                      TimePoint now);
  void await_frame_packet(std::size_t h, const transport::InboundMessage& message, transport::FsqMessageMetadata md,
                          TimePoint now);
  bool off_speed_copy(std::size_t h, const transport::FsqMessageMetadata& md, const std::string& source,
                      const std::string& destination, std::string_view payload, std::optional<double> seconds) const;
  void ingest_zvk_envelope(std::size_t h, const transport::InboundMessage& message, const std::string& body,
                           const std::string& origin, TimePoint now);
  void note_carry_evidence(const transport::MonitorEvent& event, MonitorVerdict verdict);
  static MonitorVerdict verdict_of(std::uint32_t disposition, std::uint32_t reasons);
  bool slot_busy_now(std::size_t slot) const;
  double slot_snr_db(std::size_t slot) const;
  bool any_slot_busy() const;

  // Transmit side.
  void handle_actions(TimePoint now);
  void start_transmission(std::uint64_t index, const ProtocolAction& action, TimePoint now);
  transport::OutboundMessage outbound_from(const OutboundFrame& frame, bool payload_check, bool local_only) const;
  static void append_reservation_tone(std::vector<float>& buffer, std::size_t n, double frequency, double level);
  void drop_reservation();
  // Rendering in pieces: a long message is rendered a few blocks per pump
  // turn, ahead of the output, so no turn holds the pump for long.
  bool render_step(std::size_t most_blocks);
  void finish_render();
  void abandon_render();
  float next_dither();
  void end_transmission_buffers();
  // Every sample of the transmission is with the card.
  bool all_handed_out() const {
    return !rendering && consumed == device.size() && cursor == tx16.size() && flushed;
  }
  double slot_centre(std::uint64_t index) const;
  bool head_payload_check(std::size_t head) const;

  // Channel packets.
  std::string channel_identity(std::size_t head, const transport::FsqMessageMetadata& md) const;
  bool claim_channel_identity(const std::string& identity);
  void open_channel_reception(std::size_t slot);
  transport::ChannelCandidateKey assign_channel_candidate(std::size_t slot, std::size_t head, std::uint64_t sample,
                                                          const std::string& text);
  std::optional<std::size_t> match_finished_frame(std::size_t slot, std::size_t head, transport::MonitorEvent& event);
  bool queue_channel_packet(std::size_t head, const transport::MonitorEvent& event, MonitorVerdict verdict,
                            TimePoint now, std::optional<double> snr, bool above_range);
  void queue_partial_channel_packet(std::size_t head, const transport::MonitorEvent& event, TimePoint now);
  void flush_pending_channel_synthesis(TimePoint now);
  // Places the packet on the head's slot and queues it; the queue never drops.
  void append_channel_packet(std::size_t head, FsqEngine::ChannelPacket packet, TimePoint now);

  // Link quality.
  void record_link_quality(const transport::MonitorEvent& event, bool partial, TimePoint now);
  void flush_link_quality(TimePoint now);

  // Services.
  void service_zvk_files(TimePoint now);
  void run_zvk_file_pass(TimePoint now);
  // The file manager for anything but the pass of run_zvk_file_pass and its
  // readings: what is done with it may give it work, so passes run again.
  transport::ZvkFileTransferManager& files_at_work();
  void settle_file_message(transport::ZvkFileTxOutcome outcome, TimePoint now);
  void take_recalled_intents(TimePoint now);
  void ingest_zvk_mail_envelope(const transport::InboundMessage& message, std::string_view envelope,
                                const std::string& origin, TimePoint now, std::uint64_t head,
                                std::optional<double> duration);
  void service_zvk_mail(TimePoint now);
  bool withdraw_letter(const std::string& mail_id);
  std::optional<double> mail_copy_misfit(const transport::InboundMessage& message, std::string_view envelope,
                                         std::uint64_t head, std::optional<double> duration) const;
  bool offer_gate(const transport::ZvkMailCustodyRecord& record, bool deposited);
  void service_pending_receipts(TimePoint now);
  std::optional<SendRequest> receipt_request(const PendingReceipt& pending) const;

  // Mode change.
  int mode_change_blocker(TimePoint now) const;
  bool change_mode(FsqMode mode, SlotPlanMode plan_mode, TimePoint now);

  FsqEngineOptions options;
  std::filesystem::path store_folder;

  // Receive side.
  std::vector<Slot> plan;
  std::vector<ReceiveHead> heads;
  std::vector<std::size_t> head_slots;
  std::vector<std::size_t> slot_heads;
  bool payload_crc = true;
  std::unique_ptr<NativeMultiHeadReceiver> receiver;
  std::unique_ptr<SlotOccupancyDetector> occupancy;
  std::unique_ptr<SlotOccupancyDetector> whole_detector;
  bool whole_gate = false;
  std::unique_ptr<MonitorStream> monitor;
  double monitor_squelch_db = 0.0;
  std::vector<SquelchPeak> squelch_peaks;
  std::unordered_map<std::string, TimePoint> recent_learned_callsigns;
  std::deque<ReceiptObservation> receipt_observations;
  std::deque<CarryObservation> carry_observations;
  std::deque<std::pair<std::uint64_t, TimePoint>> recent_zvk_file_envelopes;
  std::map<std::string, std::optional<FsqMode>> zvk_file_rx_modes;
  std::optional<TimePoint> last_slot_busy_at;
  bool whole_busy_latch = false;
  TimePoint whole_busy_since{};

  // The heads hear at kReceiveRate and the transmitter renders at
  // kRenderRate: FSQ's tones lie within 300-3100 Hz, so half the render
  // rate holds every tone with room for the resampler's edge, at half the
  // receive side's per-sample work.
  static constexpr std::uint32_t kReceiveRate = 8000;
  static constexpr std::uint32_t kRenderRate = 16000;
  platform::StreamingResampler rx_resampler;
  platform::StreamingResampler tx_resampler;
  std::vector<float> rx_scratch;
  // Ten seconds of silence outlast every head's window and hold.
  platform::SilenceRest rx_silence{10};
  // Whether the block in rx_scratch is silence to pass, with every head and
  // detector at rest.
  bool silence_passes(bool after_loss);

  std::shared_ptr<KnownCallsignStore> known;
  std::unique_ptr<MultiChannelSession> session;
  std::shared_ptr<transport::ax25::FileSystemAx25TransferStore> ax_store;
  std::shared_ptr<transport::ax25::ZvkAx25TransferStoreAdapter> zvk_store;
  std::unique_ptr<transport::ZvkFileTransferManager> files;
  // A file manager with nothing to do is left out of the turns' passes until
  // it is given work (each such call goes through files_at_work) or its idle
  // time runs out.
  transport::ZvkFileIdleGate files_idle;
  std::unique_ptr<transport::ZvkMailCustodyManager> mail;
  transport::UndirectedMailAnswerGate answer_gate;
  transport::ZvkMailDeclineLimiter decline_limiter;

  // Capability state.
  std::optional<CapabilityRecord> capability;
  std::uint64_t slot_count = 0;
  std::uint8_t wide_lanes = 0;
  std::uint8_t fast_multiplier = 1;
  std::string base_software;

  // Transmit state.
  bool transmitting = false;
  bool reservation = false;
  std::vector<float> tx16;
  std::uint64_t cursor = 0;
  bool flushed = true;
  bool rendering = false;
  unsigned render_empty_passes = 0;
  double render_sum_squares = 0.0;
  std::uint64_t render_samples = 0;
  std::uint32_t dither_state = 0;
  std::vector<float> render_block;
  std::vector<float> device;
  std::uint64_t consumed = 0;
  std::uint64_t action_index = 0;
  double reservation_amplitude = 0.5;
  std::uint64_t output_backlog = 0;
  OutputDrainClock drain_clock{options.device_sample_rate};
  bool stall_armed = false;
  std::uint64_t stall_backlog = 0;
  std::uint64_t stall_consumed = 0;
  std::uint64_t stall_cursor = 0;
  TimePoint stall_since{};
  std::uint64_t drain_stalls = 0;
  bool tune = false;
  double tune_phase = 0.0;
  double tune_step = 0.0;
  std::uint64_t tune_left = 0;
  float tx_gain = 1.0f;
  std::optional<bool> net_mode;
  std::map<std::string, bool> local_only_map;
  std::deque<SlotAction> published;
  TimePoint last_tick{};
  std::optional<FileMessageInFlight> file_in_flight;

  // Channel packets.
  std::uint64_t channel_stream_epoch = 0;
  std::vector<SlotRx> slot_rx;
  std::vector<std::deque<transport::ChannelCandidateKey>> candidate_keys;
  std::unordered_set<std::string> claimed_identities;
  std::deque<std::string> claimed_order;
  std::deque<PendingChannelSynthesis> pending_syntheses;
  std::deque<FsqEngine::ChannelPacket> channel_packets;
  std::uint64_t packets_past_bound = 0;
  std::uint64_t synthesized_packets = 0;

  // Link quality.
  LinkQualityTracker link_quality;
  std::unordered_map<std::string, PendingLinkEvidence> pending_link_quality;

  // Mail.
  std::deque<std::pair<std::uint64_t, TimePoint>> recent_zvk_mail_envelopes;
  std::map<std::string, MailHeardHead> mail_heard_heads;
  std::map<std::string, MailHeardHead> fetch_heard_heads;
  std::unordered_set<std::string> undirected_query_stations;
  std::deque<HeldMailAnswer> held_mail_answers;
  std::map<std::string, std::vector<QueuedMailReply>> queued_mail_replies;
  std::deque<std::pair<std::string, std::string>> queued_letters;
  std::map<std::string, std::string> queued_fetches;
  std::set<std::string> offer_gate_addressees;
  std::deque<transport::ZvkMailEvent> mail_events;

  // Receipts.
  std::deque<PendingReceipt> pending_receipts;

  bool refuse_next_reshape = false;

  // Receive worker. The measures are those of the last block whose session
  // half ran, which is what the session, the services and (with the worker)
  // the meters read.
  FsqReceiveMeasures rx_measures;
  FsqReceiveBlock rx_inline;
  std::vector<std::pair<std::size_t, native::RxEmphasisEvent>> rx_emphasis_taken;
  // Blocks the receive worker holds at most: about a second of pump turns,
  // enough to ride out a slow decode without the queue growing on a stalled one.
  static constexpr std::size_t kReceiveWorkerDepth = 48;
  // While nothing could key, the worker takes the blocks pushed in this much
  // audio together (a few pump turns), and none waits for that longer than
  // kReceiveBatchHold; decoded frames and the meters come that much later,
  // while a tick that could key still decides on every block pushed.
  static constexpr std::chrono::milliseconds kReceiveBatch{80};
  static constexpr std::chrono::milliseconds kReceiveBatchHold{150};
  // set_receive_prompt's: another waveform may key on this engine's carrier.
  bool receive_prompt = false;
  // The `now` of the last tick that waited for the worker, and whether that
  // wait ran out: a later tick of the same turn then does not wait again.
  TimePoint worker_wait_turn{};
  bool worker_wait_ran_out = false;
  bool rx_loss_pending = false;
  std::uint64_t rx_blocks_dropped = 0;
  std::uint64_t rx_samples_dropped = 0;
  std::uint64_t rx_blocks_unheard = 0;
  // Blocks pushed and kept (handed to the worker or parked), and those of
  // them done with (their session half taken, or dropped after parking).
  std::uint64_t rx_blocks_pushed = 0;
  std::uint64_t rx_blocks_done = 0;
  // Ticks that could key, held until every block pushed before them (the
  // count pushed then) is done with, so the caller's thread never waits for
  // a block's signal work. A held tick runs only from a later tick (or a
  // settle), never from a push, as the host grants transmit starts for its
  // ticks and a push comes before that turn's grant. At most two: a later
  // tick replaces the second, the first keeps its place so ticks cannot
  // starve.
  struct DeferredTick {
    TimePoint now;
    std::uint64_t after_blocks = 0;
    bool waited_for_grant = false;
  };
  std::deque<DeferredTick> deferred_ticks;
  // Blocks pushed while a tick is held wait here, not in the worker, with
  // their place in the count pushed: the held tick then runs with the
  // worker idle, so a transmission it starts never waits for a later
  // block's signal work. Bounded with the worker's own blocks by
  // kReceiveWorkerDepth.
  std::deque<std::pair<std::uint64_t, FsqReceiveBlock>> parked_blocks;
  // Last, so it stops before anything it touches goes.
  std::unique_ptr<FsqReceiveWorker> rx_worker;
};

}  // namespace tandrel
