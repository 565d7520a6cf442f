#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace tandrel::native::detail {

// Whether a clocked decision's tone continues the phase of the tones either
// side. A transmitter that keeps its oscillator running from tone to tone
// changes frequency at each symbol boundary without a jump in phase, so at
// the boundary the tone before and the tone after, each carried there at its
// own frequency, agree. Where the decided tone was a noise peak and the sent
// tone came second, the runner-up is the one that agrees. The boundaries are
// not known to the sample: they lie on a lattice whose offset and rate are
// fitted over the reception from the transitions between sure decisions
// (the rate follows a sender's sound-card clock, within 500 ppm). A sender
// whose phase jumps at every tone gives no lattice on which the sure
// transitions agree, and so no verdict.
class FsqPhaseContinuity {
 public:
  // The phase of one tone in one decision window: the tone's phase at the
  // window's centre and its angular frequency (radians a sample).
  struct TonePhase {
    bool valid = false;
    double phase = 0.0;
    double omega = 0.0;
  };
  struct Decision {
    std::uint64_t aligned_hop = 0;  // hop whose window held the symbol
    double centre = 0.0;            // stream sample at the window's centre
    double log_ratio = 0.0;
    // The weights the log ratio gives the two tones' powers (zero for none).
    double decided_weight = 0.0;
    double runner_weight = 0.0;
    TonePhase decided{};
    TonePhase runner_up{};
    // Decided before the clock started: judged on the lattice, but its
    // transitions are not fitted to it, so that the verdicts on the clock's
    // decisions rest on the clock's transitions alone.
    bool early = false;
  };
  struct Verdict {
    bool given = false;
    double own_fit = 0.0;     // cosines of the two boundaries' residuals, -2 to 2
    double runner_fit = 0.0;  // the same with the runner-up in the decided tone's place
    // The log ratio of the two tones with the phase each boundary expects
    // known: each tone's weight by its mean cosine there.
    double coherent_ratio = 0.0;
  };

  // The confidence a weak tone whose own phase continues clearly better than
  // its runner-up's is raised to (see settled_confidence): over the default
  // profile's review floor, under its admit confidence.
  static constexpr double kReviewLevel = 0.4;
  // Both sides of a transition surer than this make it a sure transition.
  static constexpr double kSureLogRatio = 12.0;
  // Sure transitions within this many decisions either side fit the offset
  // for one decision's verdict.
  static constexpr std::size_t kLocalSpan = 12;
  // A decision's verdict needs every decision up to this many after it.
  static constexpr std::size_t kLag = kLocalSpan + 1;
  static constexpr double kCoherence = 0.8;
  // Fewer sure transitions than this agree on some lattice by chance too
  // often (a sender whose phase jumps would get verdicts): decisions wait
  // for them, up to kMaxWaiting decisions.
  static constexpr std::size_t kMinReceptionTransitions = 24;
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr std::size_t kMinLocalTransitions = 5;

  // A new reception: symbol and window length and hop in samples, and the
  // hops from one symbol's window to the next.
  void start(double symbol_samples, double window_samples, double hop_samples, std::uint64_t hops_per_symbol);
  bool started() const { return symbol_samples_ > 0.0; }
  void clear();
  // The lattice counts from this window centre rather than the first
  // decision's, when earlier decisions precede the ones it is fitted to.
  void place_origin(double centre);
  // The next decision of the reception, in order; returns its number.
  std::uint64_t add(const Decision& d);
  // A symbol was lost here: no transition spans it.
  void mark_break() { broken_ = true; }
  // The verdict on decision `number` from the decisions added so far.
  Verdict verdict(std::uint64_t number) const;
  // The reception's best coherence over the lattice's offsets and rates.
  double reception_coherence() const;
  std::size_t sure_transitions() const { return sure_count_; }

  // A decision's confidence settled by its verdict: a decision not sure by
  // its powers whose runner-up continues the phase better falls under the
  // review floor; a fair one whose own tone clearly continues it reaches the
  // admit level, a weaker one the review level, as does one that is sure
  // once the phase is weighed with the powers.
  static double settled_confidence(double confidence, double log_ratio, const Verdict& v);
  // Decision `number` was read again as its runner-up: the decisions after
  // it continue from that tone's phase.
  void take_runner_up(std::uint64_t number);
  // Whether no verdict can change this decision's confidence.
  static bool settled_already(double confidence, double log_ratio);

 private:
  static constexpr std::size_t kRates = 11;  // -500 to +500 ppm
  static constexpr double kRateStep = 100e-6;
  static constexpr std::size_t kOffsets = 241;  // -3 to +3 hops
  static constexpr double kOffsetHops = 3.0;
  static constexpr std::size_t kKept = 96;  // decisions and sure transitions kept

  struct Kept {
    std::uint64_t number = 0;
    std::uint64_t aligned_hop = 0;
    double boundary = 0.0;  // symbols from the reception's first window to this window's start
    double log_ratio = 0.0;
    double decided_weight = 0.0;
    double runner_weight = 0.0;
    bool follows = false;  // the previous decision held the symbol before this one
    bool early = false;
    // phase - omega x centre, so that the tone's phase at sample n is base + omega n.
    double decided_base = 0.0;
    double decided_omega = 0.0;
    bool decided_valid = false;
    double runner_base = 0.0;
    double runner_omega = 0.0;
    bool runner_valid = false;
  };
  struct Sure {
    std::uint64_t first = 0;  // number of the decision before the boundary
    double start = 0.0;       // the residual's constant
    double slope = 0.0;       // omega after - omega before
    double boundary = 0.0;
  };
  using Phasors = std::array<std::complex<double>, kOffsets>;
  const Kept* kept(std::uint64_t number) const;
  double offset_step() const;
  static double rate_of(std::size_t row);
  void add_phasors(const Sure& s, double rate, Phasors& sums) const;
  double lattice(double boundary, double rate) const;
  double best_offset(const Sure* const* sures, std::size_t count, double rate, double& coherence,
                     double& common) const;
  double residual(double base_before, double omega_before, double base_after, double omega_after,
                  double boundary, double rate, double offset) const;

  double symbol_samples_ = 0.0;
  double window_samples_ = 0.0;
  double hop_samples_ = 0.0;
  std::uint64_t hops_per_symbol_ = 8;
  double origin_ = 0.0;  // centre of the reception's first window
  bool have_origin_ = false;
  bool broken_ = false;
  std::uint64_t next_number_ = 0;
  std::array<Kept, kKept> kept_{};
  std::array<Sure, kKept> sure_{};
  std::size_t sure_count_ = 0;  // all sure transitions of the reception
  // Unit phasors of every sure transition's residual, by rate and offset.
  std::array<Phasors, kRates> sums_{};
};

}  // namespace tandrel::native::detail
