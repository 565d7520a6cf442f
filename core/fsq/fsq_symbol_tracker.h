#pragma once

#include <array>
#include <cstdint>

#include "core/fsq/fsq_phase_continuity.h"
#include "core/fsq/fsq_reception_events.h"
#include "core/fsq/fsq_tone_analyzer.h"

namespace tandrel::native::detail {

// The margin of a clocked symbol's decided tone over the strongest other
// tone it could have been, on the scale the admission reads: 0 at a tie and
// 1 from 3.5 dB up, linear in dB between the margins where it reaches the
// low-confidence mark (0.2), the review floor (0.35) and the admit level (0.6).
struct MarginLevel {
  double margin_db;
  double confidence;
};
inline constexpr MarginLevel kMarginLevels[] = {{0.0, 0.0}, {0.7, 0.2}, {1.575, 0.35}, {2.1, 0.6}, {3.5, 1.0}};
double margin_confidence(double decided_power, double runner_up_power);

// How much likelier the decided tone is to be the sent one than the
// runner-up, as the log of the ratio. A bin holding power P is the sent tone,
// of power S over noise of mean power N a bin, with a likelihood in
// proportion to I0(2 sqrt(S P) / N), and holds noise alone otherwise, so the
// ratio weighs the margin between the two tones by how strong the
// reception's tones are: with the same margin, a decided tone much weaker
// than the tones before it is less sure. By the margin alone, a noise peak
// 2.5 dB over a faded tone looks as sure as the sent tone 2.5 dB over a
// noise peak. tone_power is the window power of the reception's decided
// tones (tone and noise), noise_power the mean noise power of a bin; without
// a runner-up the ratio is unbounded.
double clocked_log_ratio(double decided_power, double runner_up_power, double tone_power, double noise_power);

// The weight the ratio gives a tone of window power P: 2 sqrt(S P) / N, the
// argument of its I0 (the same units).
double clocked_weight(double power, double tone_power, double noise_power);

// The confidence for a log ratio, on the margin's scale: the levels are the
// margins' times 2.39, which keeps near the sensitivity limit about the
// share of exact frames shown that the margin alone showed, while frames
// read wrongly fall under the review floor more often.
struct LikelihoodLevel {
  double log_ratio;
  double confidence;
};
inline constexpr LikelihoodLevel kLikelihoodLevels[] = {{0.0, 0.0}, {1.67, 0.2}, {3.76, 0.35}, {5.02, 0.6}, {8.37, 1.0}};
double likelihood_confidence(double log_ratio);

// A clocked decision's confidence: the lower of the two. The ratio counts
// the runner-up as noise; where it is a tone, as the next symbol's is when a
// fade lifts it into the window, both are strong, the ratio looks sure and
// only the margin tells, so a decision is never surer than its margin says.
double clocked_confidence(double decided_power, double runner_up_power, double tone_power, double noise_power);

// One run of hops whose strongest tone stays put.
struct Plateau {
  bool active = false;
  double position = 0.0;
  double peak_position = 0.0;
  double peak_power = 0.0;
  double peak_snr_db = -100.0;
  std::uint32_t hops = 0;
  std::uint64_t first_hop = 0;
  std::uint64_t last_hop = 0;
  double core_position = 0.0;
  double core_peak_position = 0.0;
  double core_peak_power = 0.0;
  double core_peak_snr_db = -100.0;
  std::uint32_t core_hops = 0;
  bool core_locked = false;

  void start(double p, double w, double q, std::uint64_t hop);
  void extend(double p, double w, double q, std::uint64_t hop);
};

enum class ReceptionEnd : std::uint32_t {
  carrier_lost = 0,
  fade_timeout = 1,
  stream_discontinuity = 2,
  sample_rate_mismatch = 3,
  receive_reset = 4,
  reconfigured = 5,
};

// Percentile of the decided-symbol SNR histogram (80 one-dB bins from -20 dB),
// kept within the observed minimum and maximum.
double snr_histogram_percentile(const std::array<std::uint32_t, 80>& histogram, std::uint32_t count, double minimum,
                                double maximum, double fraction);

// The median of the measured cadence values (the upper middle one for an even
// count), or the nominal hops per symbol while fewer than three are known.
double cadence_median(const std::array<double, 9>& values, std::size_t count, double nominal);

// Turns hop measurements into tones (plateaus), tone steps into symbols, and
// decides when a reception starts and how it ends.
class FsqSymbolTracker {
 public:
  static constexpr std::size_t kAcquisitionBuffer = 48;
  static constexpr std::size_t kCadenceSlots = 9;
  static constexpr std::size_t kSnrBins = 80;
  // Hops of bank powers kept for the symbol-clocked decisions: sixteen
  // symbols, so that the clock can look back past the start of an
  // acquisition to tones the acquisition did not qualify, also when noise
  // kept it from confirming until several symbols into the frame.
  static constexpr std::size_t kSyncRing = 128;
  static constexpr std::size_t kLookBack = 10;

  static constexpr const char* kInterrupted = "FSQ reception was interrupted long enough to lose symbols";
  static constexpr const char* kAcquisitionDiscarded =
      "FSQ acquisition discarded earlier qualified symbols; the start of this reception is uncertain";
  static constexpr const char* kErasure =
      "FSQ transition failed tone-grid or quality checks and was treated as an erasure";
  static constexpr const char* kGap = "FSQ transition spanned missing symbols; the gap was recorded as an erasure";
  static constexpr const char* kTailUncertain =
      "FSQ reception ended while evidence of a further tone was still unresolved; the tail of the message is "
      "uncertain";
  static constexpr const char* kTrailingDropped =
      "FSQ reception ended with an undecodable final symbol and a pending codeword; the trailing character was "
      "dropped";

  struct Params {
    double hops_per_symbol = 8.0;
    std::int32_t hold_hops_limit = 8;
    // What a weak hop that still carries audio takes from the hold.
    std::int32_t hold_weak_step = 1;
    std::uint32_t hop_samples = 1;
    bool afc_enabled = true;
  };

  FsqSymbolTracker(FsqReceptionEvents& events, FsqToneAnalyzer& analyzer)
      : events_(events), analyzer_(analyzer), sync_quarters_(analyzer) {}

  void set_params(const Params& params) { params_ = params; }
  void on_hop(const HopMeasurement& m);
  // Whether the next hop's measurement is to hold the second strongest tone:
  // only a synced reception looks for a further tone beside the current one
  // (and a hop cannot bring the sync before it looks).
  bool wants_second_tone() const { return acquisition_state == synced; }
  void finish_reception(ReceptionEnd end);
  void reset_symbol_tracking();
  double effective_cadence_hops() const;

  // State read by the rest of the receiver and by tests.
  enum State : std::int32_t { idle = 0, acquiring = 1, synced = 2 };
  std::int32_t acquisition_state = idle;
  std::uint32_t acquisition_discarded = 0;
  std::int32_t carrier_hold = 0;
  bool fading = false;
  std::uint32_t rereference_count = 0;
  double drift_rate = 0.0;
  double drift_accumulated = 0.0;
  bool return_to_centre_pending = false;
  std::array<std::uint32_t, kSnrBins> snr_histogram{};
  std::uint32_t snr_count = 0;
  double snr_min = 0.0;
  double snr_max = 0.0;
  // Clocked decisions whose confidence the tones' phase settled, and of
  // them those it lowered under the review floor or raised to the admit level.
  std::uint64_t phase_verdicts = 0;
  std::uint64_t phase_withheld = 0;
  std::uint64_t phase_raised = 0;

 private:
  struct PreviousTone {
    bool valid = false;
    double position = 0.0;
    double snr_db = 0.0;
    std::uint32_t hops = 0;
    std::uint64_t first_hop = 0;
    double power = 0.0;
  };
  struct BufferedSymbol {
    std::uint8_t symbol = 0;
    std::uint64_t stream_epoch = 0;
    std::uint64_t sample_index = 0;
    double quality = 0.0;
    PreviousTone tone{};  // the tone that ended this transition
  };

  bool diagnostics() const { return events_.diagnostics_enabled; }
  bool text_held() const { return !events_.decoded_text.empty(); }
  void arm_return_to_centre();
  void drop_attempt(bool count_discarded);
  void clear_idle_tracker();
  bool slide_due(const HopObservation& o, std::uint64_t hop, bool plain) const;
  void commit_slide(const HopObservation& o, std::uint64_t hop);
  void promote();
  void update_afc(double peak_position);
  void weak_hop(const HopMeasurement& m);
  void hold(const HopMeasurement& m);
  void fade_hop(const HopMeasurement& m);
  void recover(const HopMeasurement& m);
  void queue_tone_note(const char* text, std::uint32_t kind, std::uint64_t hop_count);
  void decode_finished_plateau(const Plateau& p);
  void handle_acquisition_transition(const Plateau& p, int step, double residual, double interval, bool timed);
  void confirm_acquisition();
  void add_cadence(double value);
  void apply_drift(double e, double elapsed);
  void record_snr(double v);
  void add_symbol_power(double peak_power);
  void drop_pending_codeword();
  void erase(bool gap);
  void decide(std::uint8_t symbol, double confidence);
  enum class LastSymbol { none, decided, uncertain, undecodable };
  LastSymbol decide_last_plateau(ReceptionEnd end);
  void settle_unfinished_slide();
  // Symbol-clocked decisions while synced.
  struct SyncHop {
    bool valid = false;
    std::uint64_t hop = 0;
    int bank_offset = 0;
    std::array<float, FsqToneAnalyzer::kMaxBins> power{};
    // Each bin's window sum against its oscillator, and the stream sample
    // after the window's last.
    std::array<float, FsqToneAnalyzer::kMaxBins> sum_re{};
    std::array<float, FsqToneAnalyzer::kMaxBins> sum_im{};
    std::uint64_t end_sample = 0;
  };
  struct ClockedDecision {
    std::uint8_t symbol = 0;
    double confidence = 0.0;
    double snr_db = 0.0;
    double power = 0.0;
    std::uint64_t stream_epoch = 0;
    std::uint64_t sample_index = 0;
    FsqPhaseContinuity::Decision phase{};
    std::uint64_t phase_number = 0;
    std::uint32_t flags = 0;  // the symbol flags gathered before it
    bool early = false;       // decided before the clock started
    // The runner-up tone's place against the decided one, in tones (0 when
    // there was none): the other reading of this tone, and of the next
    // symbol, which steps from it.
    int runner_up_shift = 0;
    // Set once the tone is read again as its runner-up, with the confidence
    // that reading has.
    bool reread = false;
    double reread_confidence = 0.0;
    // The confidence of the doubtful tone this symbol steps from (1 when
    // that tone was sure): the symbol is read from it, so it is no surer.
    double doubt = 1.0;
  };
  // A tone an acquisition's symbol rests on: the hop whose window holds it
  // alone, its position, and the tone its candidates are counted from, up
  // (direction 1) or down (-1).
  struct EarlyTone {
    std::uint64_t hop = 0;
    double position = 0.0;
    double anchor = 0.0;
    int direction = 1;
  };
  static constexpr std::size_t kHeldDecisions = 4;
  // The tone's phase at a stored hop's window centre; invalid off the bank.
  FsqPhaseContinuity::TonePhase sync_tone_phase(std::uint64_t hop, double position) const;
  double sync_half_window() const;
  // Decisions wait for the decisions after them before their confidence is
  // settled and they go to the text; all of them go before anything else does.
  void sync_settle(bool all);
  void sync_reread(ClockedDecision& d);
  bool sync_pair_legal(std::uint8_t first, std::uint8_t second, const ClockedDecision* after) const;
  void sync_emit(const ClockedDecision& d);
  void sync_store_hop(std::uint64_t hop);
  // A tone's window power at a stored hop, to the nearest quarter of a bin or,
  // without quarters, at the nearest bin; -1 when the hop is no longer kept or
  // the position lies off the bank.
  double sync_power(std::uint64_t hop, double position, bool quarters = true) const;
  bool sync_start(const Plateau& p);
  void sync_run(std::uint64_t hop);
  void sync_decide(std::uint64_t aligned);
  void sync_hand_over(const ClockedDecision& d);
  void sync_start_continuity();
  void sync_queue(const ClockedDecision& d, std::uint32_t flags);
  void sync_hand_over_early(ClockedDecision* symbols, std::size_t count, const EarlyTone* back,
                            std::size_t count_back);
  void sync_emit_early_now(const ClockedDecision& d);
  FsqPhaseContinuity::Decision sync_early_decision(const EarlyTone& t, double tone_power, double& confidence) const;
  bool sync_clock_hop(const Plateau& p, bool on_acquired_phase, double& at, double& power) const;
  void sync_release_held();
  LastSymbol sync_finish();
  std::size_t sync_look_back(std::array<std::uint8_t, kLookBack>& symbols, std::array<double, kLookBack>& qualities,
                             std::array<EarlyTone, kLookBack>& tones);
  int sync_strongest_step(std::uint64_t hop, double tone, int direction, double& power,
                          double* runner_up = nullptr, int* runner_up_step = nullptr) const;
  double sync_confidence(double decided, double runner_up, double tone) const;
  double sync_window_sum(std::uint64_t aligned, double position) const;
  double sync_rescored(const PreviousTone& before, const PreviousTone& tone, double fallback) const;
  double sync_peak_hop(double position, std::uint64_t from, std::uint64_t to, double& power) const;
  bool sync_clock_fits(const Plateau& p, double& aligned, double& power) const;
  bool sync_clock_is_own() const;
  bool sync_acquisition_phase(double& phase, double& agreement) const;
  bool sync_acquisition_fraction(double& fraction) const;
  double sync_tone_position(const PreviousTone& t) const;
  double sync_refine_position(std::uint64_t hop, double position) const;
  static double sync_snap_to_fraction(double position, double fraction);
  bool sync_tones_on_own_clock(const PreviousTone& before, const Plateau& p) const;
  double sync_snap_to_phase(double at, double phase) const;

  SymbolDecisionEvidence evidence(double confidence, std::uint64_t epoch, std::uint64_t sample_index);
  void set_damage(const char* reason) { events_.set_damage_reason(reason); }

  FsqReceptionEvents& events_;
  FsqToneAnalyzer& analyzer_;
  Params params_{};

  Plateau main_{};
  Plateau candidate_{};
  Plateau reacquire_{};
  Plateau transition_{};
  bool transition_confirmed_ = false;
  double confirmed_power_ = 0.0;  // peak power of the confirmed transition
  PreviousTone previous_{};
  bool slid_ = false;
  std::uint32_t weak_hops_ = 0;
  std::uint64_t fade_start_hop_ = 0;
  std::uint32_t return_weak_hops_ = 0;
  std::uint32_t acquisition_transitions_ = 0;
  std::array<BufferedSymbol, kAcquisitionBuffer> buffer_{};
  std::size_t buffer_count_ = 0;
  PreviousTone buffer_reference_{};  // the tone before the first buffered symbol
  const Plateau* confirming_ = nullptr;  // the plateau whose transition confirms
  bool sync_allowed_ = false;            // the acquisition ran on this head's clock
  // Where in a symbol the acquisition's tones peaked, for the clock that follows it.
  double start_phase_ = 0.0;
  bool start_phase_valid_ = false;
  // Where between two tones of the grid the reception's tones lie (0 up to
  // 1), from the acquisition's tones and then the clock's: the sender's
  // offset, kept across a restart of the clock within the reception.
  double tone_fraction_ = 0.0;
  bool tone_fraction_valid_ = false;
  // The tone before previous_ while a synced reception decides from plateaus.
  PreviousTone late_before_{};
  bool big_jump_ = false;
  bool rose_ = false;
  bool fell_ = false;
  std::int32_t max_rise_ = 0;
  std::int32_t max_fall_ = 0;
  std::array<double, kCadenceSlots> cadence_{};
  std::size_t cadence_count_ = 0;
  std::size_t cadence_next_ = 0;
  std::uint64_t current_hop_ = 0;

  std::array<SyncHop, kSyncRing> sync_ring_{};
  // Each stored hop's powers a quarter of a bin below, a quarter above and
  // half a bin above each bin.
  FsqQuarterPowerHistory sync_quarters_;
  static_assert(FsqQuarterPowerHistory::kHops == kSyncRing);
  bool sync_active_ = false;
  double sync_aligned_ = 0.0;      // hop whose window ends with the next symbol
  double sync_tone_ = 0.0;         // position of the last decided tone
  double sync_mean_power_ = 0.0;   // window power of the decided tones
  std::array<ClockedDecision, kHeldDecisions> sync_held_{};
  std::size_t sync_held_count_ = 0;
  bool sync_last_strong_ = false;      // the latest clocked decision was strong
  bool sync_hold_spent_ = false;       // the hold ran out waiting for that decision
  std::uint64_t reception_end_hop_ = 0;  // no look back reaches past it
  FsqPhaseContinuity continuity_{};
  std::array<ClockedDecision, FsqPhaseContinuity::kMaxWaiting> waiting_{};
  std::size_t waiting_first_ = 0;
  std::size_t waiting_count_ = 0;
  std::uint32_t emitted_flags_ = 0;  // symbol flags the text stage left for the next decision
};

}  // namespace tandrel::native::detail
