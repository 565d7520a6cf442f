#include "core/fsq/fsq_symbol_tracker.h"

#include "core/fsq/fsq_alphabet.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <numbers>
#include <utility>

namespace tandrel::native::detail {
namespace {

constexpr double kAcquisitionSnr = 12.5;
constexpr double kSyncedTransitionSnr = 11.0;
constexpr double kTrackingSnr = 10.0;
constexpr double kSameTone = 0.35;
// The least power, against the tone before it, of a final tone that can be
// decoded once the signal is gone. A steady tone keeps its power within a few
// dB from one symbol to the next, so a final plateau under two fifths (-4 dB)
// of the tone before it is taken for the noise that followed; at a fifth,
// chance noise peaks after weak frames passed as one more character.
constexpr double kFinalTonePower = 0.4;
constexpr std::uint32_t kHopCeiling = 0xFFFFFFF0u;
// A clocked decision whose tone has under this share of the window power the
// decided tones have had is held back until a stronger one follows: after the
// last tone of a frame only noise is left, and it is not passed on as text.
constexpr double kClockedWeakPower = 0.3;
// How far the clock and the tone frame follow each strong decision.
constexpr double kClockGain = 0.3;
// Each clocked tone's measured offset moves the reception's tone frame by
// this much: the offset is the sender's, the same on every tone, so it is
// learned over many tones; at 0.3 one noisy measurement moved the frame off
// the sender's tones by more than a slow speed's window forgives.
constexpr double kToneGain = 0.1;
// Tones are looked for this far beyond the 33 of the bank's frame, for
// stations a little off frequency.
constexpr double kClockedToneMargin = 2.5;
constexpr double kClockedTiny = 1e-24;
// Two tones within 3.5 dB at the clocked hop are weighed again over the hops
// either side.
constexpr double kCloseTones = 2.2387211385683394;
// Under this settled confidence (the admit level) a tone is in doubt: the
// symbol read from it next carries that doubt, and a reading of the pair
// that cannot be text gives way to the runner-up's.
constexpr double kDoubtfulTone = 0.6;
// A tone under the review floor already keeps its own letter from the
// operator; its doubt is not passed on. The tone before a frame's first
// letter is often such a tone (a preamble's weak last one), and the letter
// read from it was sound: passed on, it held back exact frames read with
// full confidence and kept no misread frame from the operator.
constexpr double kDoubtPassedOn = 0.35;
// The confidence of a tone read again as its runner-up, and of the symbol
// read from it: under the review floor.
constexpr double kRereadConfidence = 0.34;
// How far, as a share of a symbol, two tones' peaks may lie from one nominal
// symbol apart for the clock to be the head's own.
constexpr double kClockFit = 0.15;
// How closely, as the length of their mean around the circle of one symbol
// (1 when all at one place), the acquisition's tones must peak together for
// the clock to be the head's own without the cadence test.
constexpr double kPhaseAgreement = 0.8;

// Offset of a peak from the middle of three equally spaced samples, from the
// parabola through them, within +-limit.
double sync_parabola_offset(double left, double middle, double right, double limit) {
  const double curvature = left - 2.0 * middle + right;
  if (!(curvature < 0.0)) return 0.0;
  return std::clamp(0.5 * (left - right) / curvature, -limit, limit);
}

double nearest(double x) { return std::round(x); }

// A hop, tone step or count worked out in floating point, as an integer of
// type Int; `otherwise` when the value is no finite number within Int's
// range. Casting a NaN or an infinity is undefined behaviour, and loud audio
// or a fault upstream must never stake a hop index on the arithmetic.
template <typename Int>
Int whole_or(double x, Int otherwise) {
  constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
  // The top of a 64-bit type rounds up to a power of two: the test is strict.
  constexpr double high = static_cast<double>(std::numeric_limits<Int>::max());
  return x >= low && x < high ? static_cast<Int>(x) : otherwise;
}

// The nearest bin or tone to x; -1 (off every bank) when x is no finite
// number a long holds.
long nearest_index(double x) { return whole_or<long>(nearest(x), -1); }

// A window power as the ring keeps it. A power past a float's range (audio
// far beyond full scale) would be kept as an infinity, and the clock's phase
// and a peak's place worked out from it as NaN: it is kept as the largest
// float, which every comparison and sum of the tracker takes as it is.
float stored_power(double p) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(p < kLargest ? p : (p >= kLargest ? kLargest : 0.0));
}

// A stored power read back; the quarter-bin powers come from the analyzer's
// own floats and are held to the same range.
double read_power(float p) { return stored_power(static_cast<double>(p)); }

// The hop a symbol clock at `aligned` decides at (1 at the least); 0 when the
// clock's place is no number.
std::uint64_t clock_hop_of(double aligned) {
  return std::isfinite(aligned) ? whole_or<std::uint64_t>(std::max(1.0, nearest(aligned)), 0) : 0;
}

// The confidence a table of levels gives x: linear between its levels, 0 at
// or under zero and 1 past the last.
template <typename Level, std::size_t N>
double level_confidence(const Level (&levels)[N], double Level::*at, double x) {
  if (!(x > 0.0)) return 0.0;
  for (std::size_t i = 1; i < N; ++i) {
    const Level& low = levels[i - 1];
    const Level& high = levels[i];
    if (x < high.*at) return low.confidence + (high.confidence - low.confidence) * (x - low.*at) / (high.*at - low.*at);
  }
  return 1.0;
}

// log I0(x), to a few parts in 10^7 (Abramowitz and Stegun 9.8.1 and 9.8.2).
double log_bessel_i0(double x) {
  x = std::abs(x);
  if (x < 3.75) {
    const double t = (x / 3.75) * (x / 3.75);
    return std::log(
        1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
  }
  const double t = 3.75 / x;
  const double scaled =
      0.39894228 +
      t * (0.01328592 +
           t * (0.00225319 +
                t * (-0.00157565 +
                     t * (0.00916281 + t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377)))))));
  return x - 0.5 * std::log(x) + std::log(scaled);
}

}  // namespace

double clocked_weight(double power, double tone_power, double noise_power) {
  if (!(power > 0.0)) return 0.0;
  const double noise = std::max(noise_power, kClockedTiny);
  // The tone's own power over the noise; a reception is only clocked well
  // above the noise, so a tone measured under half the noise is taken at half.
  const double s = std::max(tone_power / noise - 1.0, 0.5);
  return 2.0 * std::sqrt(s * power / noise);
}

double clocked_log_ratio(double decided_power, double runner_up_power, double tone_power, double noise_power) {
  if (!(decided_power > 0.0)) return -std::numeric_limits<double>::infinity();
  if (!(runner_up_power > 0.0)) return std::numeric_limits<double>::infinity();
  return log_bessel_i0(clocked_weight(decided_power, tone_power, noise_power)) -
         log_bessel_i0(clocked_weight(runner_up_power, tone_power, noise_power));
}

double margin_confidence(double decided_power, double runner_up_power) {
  if (!(decided_power > 0.0)) return 0.0;
  if (!(runner_up_power > 0.0)) return 1.0;
  return level_confidence(kMarginLevels, &MarginLevel::margin_db, 10.0 * std::log10(decided_power / runner_up_power));
}

double likelihood_confidence(double log_ratio) {
  return level_confidence(kLikelihoodLevels, &LikelihoodLevel::log_ratio, log_ratio);
}

double clocked_confidence(double decided_power, double runner_up_power, double tone_power, double noise_power) {
  return std::min(margin_confidence(decided_power, runner_up_power),
                  likelihood_confidence(clocked_log_ratio(decided_power, runner_up_power, tone_power, noise_power)));
}

namespace {

struct ToneStep {
  double d;         // tones from the reference
  double residual;  // distance from the grid
  int step;         // 0..32
};

ToneStep measure_step(double position, double reference) {
  ToneStep t;
  t.d = position - reference;
  const double r = std::round(t.d);
  t.residual = std::abs(t.d - r);
  // A position that is no finite number is no step (step 0 is refused).
  t.step = whole_or<int>(std::fmod(r, 33.0), 0);
  if (t.step < 0) t.step += 33;
  return t;
}

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

void Plateau::start(double p, double w, double q, std::uint64_t hop) {
  *this = {};
  active = true;
  position = peak_position = core_position = core_peak_position = p;
  peak_power = core_peak_power = w;
  peak_snr_db = core_peak_snr_db = q;
  hops = core_hops = 1;
  first_hop = last_hop = hop;
}

void Plateau::extend(double p, double w, double q, std::uint64_t hop) {
  position += 0.5 * (p - position);
  if (w > peak_power) {
    peak_position = p;
    peak_power = w;
  }
  peak_snr_db = std::max(q, peak_snr_db);
  last_hop = hop;
  const bool at_ceiling = hops > 0xFFFFFFEFu;
  if (!at_ceiling) ++hops;
  const bool was_locked = core_locked;
  if (!core_locked && (hops > 2 || at_ceiling)) {
    core_locked = true;
    core_hops = hops;
    core_position = position;
    core_peak_position = peak_position;
    core_peak_power = peak_power;
    core_peak_snr_db = peak_snr_db;
  }
  if (was_locked && std::abs(p - core_position) <= kSameTone) {
    if (core_hops < kHopCeiling) ++core_hops;
    if (w > core_peak_power) {
      core_peak_position = p;
      core_peak_power = w;
    }
    core_peak_snr_db = std::max(q, core_peak_snr_db);
  }
}

void FsqSymbolTracker::arm_return_to_centre() {
  if (analyzer_.bank_offset != 0 && !return_to_centre_pending) {
    return_to_centre_pending = true;
    return_weak_hops_ = 0;
  }
}

void FsqSymbolTracker::drop_attempt(bool count_discarded) {
  acquisition_state = idle;
  acquisition_transitions_ = 0;
  if (count_discarded) acquisition_discarded += static_cast<std::uint32_t>(buffer_count_);
  buffer_count_ = 0;
  big_jump_ = rose_ = fell_ = false;
  max_rise_ = max_fall_ = 0;
}

void FsqSymbolTracker::clear_idle_tracker() {
  sync_allowed_ = false;
  start_phase_valid_ = false;
  tone_fraction_valid_ = false;
  late_before_ = {};
  sync_active_ = false;
  sync_held_count_ = 0;
  main_ = {};
  candidate_ = {};
  previous_ = {};
  slid_ = false;
  drop_attempt(false);
  acquisition_discarded = 0;
  drift_accumulated = 0.0;
  drift_rate = 0.0;
  arm_return_to_centre();
  transition_ = {};
  transition_confirmed_ = false;
  weak_hops_ = 0;
}

void FsqSymbolTracker::reset_symbol_tracking() {
  // A reception's waiting decisions went to the text when it finished; a
  // reset of the receiver drops them with the rest of its text.
  waiting_count_ = 0;
  waiting_first_ = 0;
  emitted_flags_ = 0;
  continuity_.clear();
  sync_allowed_ = false;
  start_phase_valid_ = false;
  tone_fraction_valid_ = false;
  late_before_ = {};
  sync_active_ = false;
  sync_hold_spent_ = false;
  sync_held_count_ = 0;
  main_ = {};
  candidate_ = {};
  reacquire_ = {};
  transition_ = {};
  previous_ = {};
  slid_ = false;
  cadence_ = {};
  cadence_count_ = 0;
  cadence_next_ = 0;
  drop_attempt(false);
  acquisition_discarded = 0;
  drift_accumulated = 0.0;
  drift_rate = 0.0;
  transition_confirmed_ = false;
  drop_pending_codeword();
  weak_hops_ = 0;
  carrier_hold = 0;
  fading = false;
  fade_start_hop_ = 0;
  arm_return_to_centre();
}

void FsqSymbolTracker::drop_pending_codeword() {
  events_.pending_initial = -1;
  events_.pending_valid = false;
}

double cadence_median(const std::array<double, 9>& values, std::size_t count, double nominal) {
  if (count < 3) return nominal;
  std::array<double, 9> sorted{};
  const std::size_t n = std::min<std::size_t>(count, sorted.size());
  std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), sorted.begin());
  std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
  return sorted[n / 2];
}

double snr_histogram_percentile(const std::array<std::uint32_t, 80>& histogram, std::uint32_t count, double minimum,
                                double maximum, double fraction) {
  if (count == 0) return 0.0;
  const auto target = whole_or<std::uint64_t>(static_cast<double>(count - 1) * fraction, 0);
  std::uint64_t sum = 0;
  for (std::size_t bin = 0; bin < histogram.size(); ++bin) {
    sum += histogram[bin];
    if (sum > target) return std::clamp(static_cast<double>(bin) - 20.0 + 0.5, minimum, maximum);
  }
  return maximum;
}

double FsqSymbolTracker::effective_cadence_hops() const {
  return cadence_median(cadence_, cadence_count_, params_.hops_per_symbol);
}

void FsqSymbolTracker::add_cadence(double value) {
  cadence_[cadence_next_] = value;
  cadence_next_ = (cadence_next_ + 1) % kCadenceSlots;
  cadence_count_ = std::min(cadence_count_ + 1, kCadenceSlots);
}

void FsqSymbolTracker::queue_tone_note(const char* text, std::uint32_t kind, std::uint64_t hop_count) {
  ReceptionMetadata meta;
  meta.kind = kind;
  meta.rereference_count = rereference_count;
  meta.hop_count = saturate_u32(hop_count);
  meta.cadence_hops = effective_cadence_hops();
  events_.queue_event_raw(ModemEventType::tone_note, text, events_.event_metrics(), false, meta);
}

void FsqSymbolTracker::update_afc(double p) {
  if (!analyzer_.afc_valid) {
    analyzer_.afc_offset_tones = p - 16.0;
    analyzer_.afc_valid = true;
  } else if (params_.afc_enabled) {
    const double a = analyzer_.afc_offset_tones;
    analyzer_.afc_offset_tones += 0.1 * (p - nearest(p - a) - a);
  }
}

bool FsqSymbolTracker::slide_due(const HopObservation& o, std::uint64_t hop, bool plain) const {
  const double elapsed = static_cast<double>(hop - main_.first_hop);
  const double expected = drift_rate * elapsed;
  const double moved = std::abs(main_.position - main_.core_position - expected);
  const double h = params_.hops_per_symbol;
  if (plain) return moved >= 0.6 && (acquisition_state != synced || elapsed >= 0.6 * h);
  if (acquisition_state == synced) {
    if (elapsed > 1.45 * h && std::abs(o.position - (main_.core_position + expected)) >= 0.5) return true;
    return elapsed >= 0.6 * h && moved >= 0.6;
  }
  return moved >= 0.6;
}

void FsqSymbolTracker::commit_slide(const HopObservation& o, std::uint64_t hop) {
  const Plateau old = main_;
  Plateau finished = old;
  finished.position = old.core_position;
  finished.peak_position = old.core_peak_position;
  finished.peak_power = old.core_peak_power;
  finished.peak_snr_db = old.core_peak_snr_db;
  finished.hops = old.core_hops;

  const double h = params_.hops_per_symbol;
  const auto half = whole_or<std::int64_t>(std::max(1.0, nearest(0.5 * h)), 1);
  std::int64_t first = static_cast<std::int64_t>(hop) - half;
  if (first < 0) first = 0;
  if (slid_ && (acquisition_state == synced || acquisition_transitions_ > 0)) {
    first = static_cast<std::int64_t>(old.first_hop) + whole_or<std::int64_t>(nearest(h), 1);
  }
  const auto low = static_cast<std::int64_t>(old.first_hop) + 1;
  first = std::clamp(first, low, std::max(low, static_cast<std::int64_t>(hop)));

  const double expected = drift_rate * static_cast<double>(hop - old.first_hop);
  const double c = old.core_position + expected + nearest(o.position - old.core_position - expected);
  main_ = {};
  main_.active = true;
  main_.position = c + 0.5 * (o.position - c);
  main_.peak_position = c;
  main_.peak_power = o.power;
  main_.peak_snr_db = o.snr_db;
  main_.hops = 2;
  main_.first_hop = static_cast<std::uint64_t>(first);
  main_.last_hop = hop;
  main_.core_position = c;
  main_.core_peak_position = c;
  main_.core_peak_power = o.power;
  main_.core_peak_snr_db = o.snr_db;
  main_.core_hops = std::abs(o.position - c) <= kSameTone ? 2 : 1;
  main_.core_locked = false;
  candidate_ = {};
  transition_ = {};
  transition_confirmed_ = false;
  slid_ = true;
  if (previous_.valid) decode_finished_plateau(finished);
  previous_ = {true, old.core_peak_position, old.core_peak_snr_db, old.core_hops, old.first_hop, old.core_peak_power};
  update_afc(old.core_peak_position);
}

void FsqSymbolTracker::promote() {
  const Plateau old = main_;
  main_ = candidate_;
  candidate_ = {};
  transition_ = {};
  transition_confirmed_ = false;
  slid_ = true;
  if (previous_.valid) decode_finished_plateau(old);
  previous_ = {true, old.peak_position, old.peak_snr_db, old.hops, old.first_hop, old.peak_power};
  update_afc(old.peak_position);
}

void FsqSymbolTracker::on_hop(const HopMeasurement& m) {
  const std::uint64_t hop = m.hop;
  current_hop_ = hop;
  const HopObservation& o = m.strongest;
  const double h = params_.hops_per_symbol;
  sync_store_hop(hop);
  if (sync_active_ && acquisition_state == synced) sync_run(hop);

  // Evidence of a further tone beyond the current one.
  bool took_hop = false;
  if (acquisition_state == synced && main_.active && static_cast<double>(hop - main_.first_hop) >= 0.65 * h) {
    const bool early = previous_.valid && static_cast<double>(hop - main_.first_hop) < 0.85 * h;
    auto qualifies = [&](double pos, double snr, double coarse) {
      return snr >= kAcquisitionSnr && std::abs(pos - main_.position) > kSameTone && std::abs(coarse) <= 0.3 &&
             (!early || std::abs(pos - previous_.position) > kSameTone);
    };
    bool chosen = false;
    double pos = 0, power = 0, snr = 0;
    if (qualifies(o.position, o.snr_db, m.coarse_offset)) {
      chosen = true;
      pos = o.position;
      power = o.power;
      snr = o.snr_db;
    } else if (m.has_second && qualifies(m.position2, m.snr2_db, m.coarse_offset2)) {
      chosen = true;
      pos = m.position2;
      power = m.power2;
      snr = m.snr2_db;
    }
    if (chosen) {
      took_hop = true;
      if (transition_.active && std::abs(pos - transition_.position) <= kSameTone &&
          hop - transition_.last_hop <= 2) {
        transition_.extend(pos, power, snr, hop);
        const double d = transition_.position - main_.position;
        if (transition_.hops >= 2 && transition_.peak_power >= 0.05 * main_.peak_power && std::abs(d) >= 0.5 &&
            std::abs(d - nearest(d)) <= 0.48) {
          confirmed_power_ = transition_confirmed_ ? std::max(confirmed_power_, transition_.peak_power)
                                                   : transition_.peak_power;
          transition_confirmed_ = true;
        }
      } else {
        transition_.start(pos, power, snr, hop);
      }
    }
  }

  if (return_to_centre_pending && !analyzer_.reception_open && !fading && acquisition_state == idle) {
    if (o.snr_db >= kAcquisitionSnr) {
      return_weak_hops_ = 0;
    } else if (++return_weak_hops_ >= 16) {
      analyzer_.return_to_centre(diagnostics());
      drift_accumulated = 0.0;
      return_weak_hops_ = 0;
      return_to_centre_pending = false;
      main_ = {};
      candidate_ = {};
    }
  }

  if (fading) {
    fade_hop(m);
    return;
  }
  if (!m.present) {
    weak_hop(m);
    return;
  }

  if (!main_.active) {
    main_.start(o.position, o.power, o.snr_db, hop);
  } else if (std::abs(o.position - main_.position) <= kSameTone) {
    main_.extend(o.position, o.power, o.snr_db, hop);
    candidate_ = {};
    if (!took_hop && !transition_confirmed_) transition_ = {};
    if (slide_due(o, hop, false)) commit_slide(o, hop);
  } else {
    if (candidate_.active && std::abs(o.position - candidate_.position) <= kSameTone) {
      candidate_.extend(o.position, o.power, o.snr_db, hop);
    } else {
      candidate_.start(o.position, o.power, o.snr_db, hop);
      weak_hop(m);
      return;
    }
    if (candidate_.hops < 2 || candidate_.peak_snr_db < kTrackingSnr) {
      weak_hop(m);
      return;
    }
    const double d = candidate_.position - main_.position;
    if (std::abs(d) < 1.5 && std::abs(d - nearest(d)) > kSameTone) {
      main_.extend(o.position, o.power, o.snr_db, hop);
      candidate_ = {};
      if (slide_due(o, hop, true)) commit_slide(o, hop);
    } else if (acquisition_state == synced && candidate_.peak_snr_db < kSyncedTransitionSnr) {
      if (candidate_.hops != 2) candidate_ = {};
      weak_hop(m);
      return;
    } else {
      promote();
    }
  }

  if (o.snr_db >= 8.0 && (analyzer_.reception_open || acquisition_state != idle)) {
    weak_hops_ = 0;
    carrier_hold = std::min(carrier_hold + 2, params_.hold_hops_limit);
    if (o.snr_db >= kAcquisitionSnr) {
      analyzer_.signal_level =
          analyzer_.signal_level > 0.0 ? analyzer_.signal_level + 0.1 * (m.rms - analyzer_.signal_level) : m.rms;
    }
    return;
  }
  weak_hop(m);
}

void FsqSymbolTracker::weak_hop(const HopMeasurement& m) {
  if (analyzer_.reception_open) {
    ++weak_hops_;
    if (!fading && weak_hops_ >= 4) {
      ++events_.fades;
      fading = true;
      fade_start_hop_ = m.hop;
      events_.reception_flags |= reception_flag::fade;
      events_.symbol_flags |= reception_flag::fade;
      queue_tone_note(m.amplitude_low ? "amplitude" : "quality", 1, weak_hops_);
      reacquire_ = {};
    }
    hold(m);
    return;
  }
  if (acquisition_state != idle) {
    ++weak_hops_;
    hold(m);
    return;
  }
  if (m.present && m.strongest.snr_db >= kTrackingSnr) {
    weak_hops_ = 0;
    return;
  }
  if (weak_hops_ <= 0xFFFFFFEFu) ++weak_hops_;
  if (weak_hops_ == 3) clear_idle_tracker();
}

void FsqSymbolTracker::hold(const HopMeasurement& m) {
  carrier_hold -= m.amplitude_low ? 3 : params_.hold_weak_step;
  if (carrier_hold > 0) return;
  carrier_hold = 0;
  // On the symbol clock a weak stretch with audio shorter than a symbol is
  // no sign that the carrier went: the next clocked decision tells.
  if (sync_active_ && sync_last_strong_ && !m.amplitude_low) {
    sync_hold_spent_ = true;
    return;
  }
  if (analyzer_.reception_open || analyzer_.lock_reported || text_held() || acquisition_state == acquiring) {
    finish_reception(ReceptionEnd::carrier_lost);
  } else {
    reset_symbol_tracking();
  }
}

void FsqSymbolTracker::fade_hop(const HopMeasurement& m) {
  const HopObservation& o = m.strongest;
  if (static_cast<double>(m.hop - fade_start_hop_) > 8.0 * params_.hops_per_symbol) {
    finish_reception(ReceptionEnd::fade_timeout);
    return;
  }
  // On the symbol clock the next strong decision ends the fade; a tone found
  // between decisions is no reason to re-reference.
  if (sync_active_) {
    hold(m);
    return;
  }
  if (!(m.present && o.snr_db >= kTrackingSnr)) {
    hold(m);
    return;
  }
  bool extended = false;
  if (reacquire_.active && std::abs(o.position - reacquire_.position) <= kSameTone &&
      m.hop - reacquire_.last_hop <= 2) {
    reacquire_.extend(o.position, o.power, o.snr_db, m.hop);
    extended = true;
  } else {
    reacquire_.start(o.position, o.power, o.snr_db, m.hop);
  }
  if (main_.active) {
    const double power = extended ? reacquire_.peak_power : o.power;
    if (power < 0.2 * main_.peak_power) {
      reacquire_ = {};
      hold(m);
      return;
    }
    const bool on_main = std::abs(reacquire_.position - main_.position) <= kSameTone;
    if ((on_main && reacquire_.hops >= 2) || reacquire_.hops >= 3) {
      recover(m);
      return;
    }
    if (!extended) hold(m);
    return;
  }
  if (extended && reacquire_.hops >= 3) {
    recover(m);
    return;
  }
  if (!extended) hold(m);
}

void FsqSymbolTracker::recover(const HopMeasurement& m) {
  const HopObservation& o = m.strongest;
  transition_ = {};
  fading = false;
  transition_confirmed_ = false;
  carrier_hold = params_.hold_hops_limit / 2;
  const std::uint64_t d = m.hop - fade_start_hop_;
  if (main_.active && std::abs(o.position - main_.position) <= kSameTone &&
      static_cast<double>(d) <= 1.5 * params_.hops_per_symbol) {
    queue_tone_note("same-tone", 2, d);
  } else {
    ++events_.gaps;
    events_.reception_flags |= reception_flag::gap_or_rereference;
    ++rereference_count;
    sync_settle(true);
    continuity_.mark_break();
    events_.emit_continuity_break(ContinuityBreakReason::re_reference);
    queue_tone_note("re-referenced", 3, d);
    set_damage(kInterrupted);
    main_.start(o.position, o.power, o.snr_db, m.hop);
    candidate_ = {};
    sync_release_held();
    sync_settle(true);
    sync_active_ = false;
    drop_pending_codeword();
    previous_ = {};
    slid_ = false;
    if (acquisition_state != synced) {
      drop_attempt(false);
      if (analyzer_.lock_reported) {
        acquisition_state = synced;
      } else {
        acquisition_state = idle;
        drift_accumulated = 0.0;
        drift_rate = 0.0;
        arm_return_to_centre();
      }
    }
  }
  reacquire_ = {};
  weak_hops_ = 0;
}

SymbolDecisionEvidence FsqSymbolTracker::evidence(double confidence, std::uint64_t epoch, std::uint64_t sample_index) {
  SymbolDecisionEvidence e;
  e.sequence = events_.decided_symbols + events_.erased_symbols;
  e.stream_epoch = epoch;
  e.sample_index = sample_index;
  e.confidence = confidence;
  e.flags = events_.symbol_flags;
  e.low_confidence_run = events_.low_confidence_run;
  events_.symbol_flags = 0;
  return e;
}

void FsqSymbolTracker::decide(std::uint8_t symbol, double confidence) {
  sync_settle(true);
  const SymbolDecisionEvidence e = evidence(confidence, events_.stream_epoch, events_.clock.last_sample_index());
  events_.process_decoded_symbol(symbol, e);
}

void FsqSymbolTracker::record_snr(double v) {
  ++events_.decided_symbols;
  if (!std::isfinite(v)) return;
  const auto bin = static_cast<int>(std::clamp(std::floor(v) + 20.0, 0.0, static_cast<double>(kSnrBins - 1)));
  ++snr_histogram[static_cast<std::size_t>(bin)];
  snr_min = snr_count == 0 ? v : std::min(snr_min, v);
  snr_max = snr_count == 0 ? v : std::max(snr_max, v);
  ++snr_count;
}

void FsqSymbolTracker::erase(bool gap) {
  sync_settle(true);
  continuity_.mark_break();
  ++events_.erased_symbols;
  if (gap) {
    ++events_.gaps;
    events_.reception_flags |= reception_flag::gap_or_rereference | reception_flag::symbol_lost;
  } else {
    events_.reception_flags |= reception_flag::symbol_lost;
  }
  events_.emit_continuity_break(ContinuityBreakReason::symbol_gap);
  events_.record_decision_confidence(0.0);
  set_damage(gap ? kGap : kErasure);
  drop_pending_codeword();
}

void FsqSymbolTracker::apply_drift(double e, double elapsed) {
  if (!std::isfinite(e)) return;
  drift_accumulated += e;
  if (elapsed >= 1.0) drift_rate += 0.15 * (e / elapsed - drift_rate);
  if (params_.afc_enabled && std::abs(drift_accumulated) >= 1.2) {
    const double n = nearest(drift_accumulated);
    if (analyzer_.recentre(whole_or<int>(n, 0), diagnostics())) {
      drift_accumulated -= n;
    } else {
      drift_accumulated = std::clamp(drift_accumulated, -2.0, 2.0);
    }
  }
}

// The tone power behind the calibrated SNR.
void FsqSymbolTracker::add_symbol_power(double peak_power) {
  const double window = 8.0 * params_.hop_samples;
  if (!(window > 0) || analyzer_.rx_hops == 0 || !(peak_power > 0)) return;
  const double s = analyzer_.rx_rms2_sum / static_cast<double>(analyzer_.rx_hops);
  const double x = std::max(1e-9 * s, s - 2.0 * peak_power / (window * window));
  analyzer_.symbol_power_sum += 2.0 * std::max(0.0, peak_power - window * x) / (window * window);
  ++analyzer_.symbol_power_count;
}

// Symbol-clocked decisions. Once synced, the symbol clock is known: every
// symbol ends at a hop where the detector window holds that symbol alone. At
// that hop the tone with the most window power is the symbol's tone, which
// is the best decision the window allows; deciding from where the strongest
// hop of a plateau fell instead lets noise plateaus between two tones add or
// drop symbols at low SNR. The plateaus still carry the carrier hold, the
// fades and the end of the reception; they only stop deciding symbols.
void FsqSymbolTracker::sync_store_hop(std::uint64_t hop) {
  SyncHop& slot = sync_ring_[hop % kSyncRing];
  slot.valid = true;
  slot.hop = hop;
  slot.bank_offset = analyzer_.bank_offset;
  const auto& power = analyzer_.bin_powers();
  for (std::size_t k = 0; k < analyzer_.params().bins; ++k) slot.power[k] = stored_power(power[k]);
  sync_quarters_.store(hop);
  analyzer_.window_sums_at_oscillator(slot.sum_re, slot.sum_im);
  slot.end_sample = analyzer_.samples_processed;
}

// Samples from a window's centre to the sample after its last.
double FsqSymbolTracker::sync_half_window() const {
  return (FsqToneAnalyzer::kRingHops * static_cast<double>(analyzer_.params().hop_samples) + 1.0) / 2.0;
}

FsqPhaseContinuity::TonePhase FsqSymbolTracker::sync_tone_phase(std::uint64_t hop, double position) const {
  FsqPhaseContinuity::TonePhase t;
  const SyncHop& slot = sync_ring_[hop % kSyncRing];
  const auto& p = analyzer_.params();
  if (!slot.valid || slot.hop != hop || !(p.sample_rate > 0.0)) return t;
  const long k = nearest_index(4.0 * (position - slot.bank_offset / 2.0) + 4.0 * p.guard_tones);
  if (k < 0 || k >= static_cast<long>(p.bins)) return t;
  const auto at = static_cast<std::size_t>(k);
  const double re = slot.sum_re[at];
  const double im = slot.sum_im[at];
  if (re == 0.0 && im == 0.0) return t;
  const double to_radians = 2.0 * std::numbers::pi / p.sample_rate;
  t.valid = true;
  // The sum's angle less the bin's own turn back to the window's centre.
  t.phase =
      std::atan2(im, re) - to_radians * analyzer_.bin_frequency(at, slot.bank_offset) * sync_half_window();
  t.omega = to_radians * (p.centre_hz + (position - 16.0) * p.spacing_hz);
  return t;
}

double FsqSymbolTracker::sync_power(std::uint64_t hop, double position, bool quarters) const {
  const SyncHop& slot = sync_ring_[hop % kSyncRing];
  if (!slot.valid || slot.hop != hop) return -1.0;
  const auto& p = analyzer_.params();
  const double bin = 4.0 * (position - slot.bank_offset / 2.0) + 4.0 * p.guard_tones;
  // The nearest quarter of a bin: a sender off the bins' grid is weighed at
  // its own tones, not a bin's scalloped view of them.
  long k = nearest_index(bin);
  if (k < 0) return -1.0;
  long quarter = quarters ? std::lround(4.0 * (bin - static_cast<double>(k))) : 0;
  if (quarter == -2) {
    // Half a bin above the bin below; at the bank's edge, a quarter below.
    if (k > 0) {
      --k;
      quarter = 2;
    } else {
      quarter = -1;
    }
  }
  if (k < 0 || k >= static_cast<long>(p.bins)) return -1.0;
  const auto at = static_cast<std::size_t>(k);
  switch (quarter) {
    case -1: return read_power(sync_quarters_.powers(hop)[at]);
    case 1: return read_power(sync_quarters_.powers(hop)[FsqToneAnalyzer::kMaxBins + at]);
    case 2: return read_power(sync_quarters_.powers(hop)[2 * FsqToneAnalyzer::kMaxBins + at]);
    default: return slot.power[at];
  }
}

bool FsqSymbolTracker::sync_start(const Plateau& p) {
  sync_active_ = false;
  sync_held_count_ = 0;
  sync_last_strong_ = true;
  sync_hold_spent_ = false;
  // The acquisition's phase is for the clock that starts right after it only.
  const bool on_acquired_phase = start_phase_valid_;
  start_phase_valid_ = false;
  if (acquisition_state != synced || !sync_allowed_) return false;
  double at = 0.0;
  double best = -1.0;
  if (!sync_clock_hop(p, on_acquired_phase, at, best)) return false;
  sync_aligned_ = at + params_.hops_per_symbol;
  // The reception's tones lie where the acquisition's, and the clock since,
  // put them between the grid's tones; this tone's one position is noisier.
  sync_tone_ = tone_fraction_valid_ ? sync_snap_to_fraction(p.peak_position, tone_fraction_) : p.peak_position;
  sync_mean_power_ = best;
  sync_active_ = true;
  return true;
}

// The hop at which a clock starting on p holds p's symbol, and the tone's
// power there; false when no clock fits. Where the acquisition's tones
// peaked together places the clock even when the noise kept this tone and
// the one before from peaking a symbol apart.
bool FsqSymbolTracker::sync_clock_hop(const Plateau& p, bool on_acquired_phase, double& at, double& power) const {
  at = 0.0;
  power = -1.0;
  if (!sync_clock_fits(p, at, power) && !(on_acquired_phase && power > 0.0)) return false;
  if (on_acquired_phase) at = sync_snap_to_phase(at, start_phase_);
  return std::isfinite(at);
}

// The hop whose window holds p's symbol alone (where its tone's power peaks),
// and whether the tone before it peaked one nominal symbol earlier. A head
// hearing a station of another speed has no such clock; it keeps deciding
// from the plateaus.
bool FsqSymbolTracker::sync_clock_fits(const Plateau& p, double& aligned, double& power) const {
  if (!previous_.valid) return false;
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const std::uint64_t from = std::max(oldest, p.first_hop >= 2 ? p.first_hop - 2 : 0);
  const std::uint64_t to = std::min(current_hop_, p.last_hop + 2);
  aligned = sync_peak_hop(p.peak_position, from, to, power);
  if (!(power > 0.0)) return false;
  const std::uint64_t before_from = std::max(oldest, previous_.first_hop >= 2 ? previous_.first_hop - 2 : 0);
  const std::uint64_t before_to = std::min(current_hop_, previous_.first_hop + previous_.hops + 2);
  double before_power = -1.0;
  const double before = sync_peak_hop(previous_.position, before_from, before_to, before_power);
  if (!(before_power > 0.0)) return false;
  return std::abs((aligned - before) / params_.hops_per_symbol - 1.0) <= kClockFit;
}

// The tone step (1..32, or the same step wrapped past the top tone, s - 33)
// whose tone has the most window power at the hop, counted upwards from tone
// (direction 1) or downwards to it (direction -1); power is that power, -1
// when the hop is no longer kept.
int FsqSymbolTracker::sync_strongest_step(std::uint64_t hop, double tone, int direction, double& power,
                                          double* runner_up, int* runner_up_step) const {
  power = -1.0;
  double second = -1.0;
  int second_d = 0;
  const SyncHop& slot = sync_ring_[hop % kSyncRing];
  if (!slot.valid || slot.hop != hop) return 0;
  const double frame = slot.bank_offset / 2.0;
  int best = 0;
  for (int s = 1; s <= 32; ++s) {
    for (const int d : {s, s - 33}) {
      const double position = tone + direction * d;
      if (position < frame - kClockedToneMargin || position > frame + 32.0 + kClockedToneMargin) continue;
      const double w = sync_power(hop, position);
      if (w > power) {
        second = power;
        second_d = best;
        power = w;
        best = d;
      } else if (w > second) {
        second = w;
        second_d = d;
      }
    }
  }
  if (runner_up != nullptr) *runner_up = second;
  if (runner_up_step != nullptr) *runner_up_step = second_d;
  return best;
}

// A symbol decided from plateaus while acquiring, scored as a clocked one:
// its tone's window power where it peaked against the strongest other step
// from the tone before it at that hop. The fallback when the ring no longer
// holds that hop.
double FsqSymbolTracker::sync_rescored(const PreviousTone& before, const PreviousTone& tone, double fallback) const {
  if (!before.valid || !tone.valid) return fallback;
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const std::uint64_t from = std::max(oldest + 1, tone.first_hop >= 2 ? tone.first_hop - 2 : 0);
  const std::uint64_t to = std::min(current_hop_, tone.first_hop + tone.hops + 2);
  if (from > to) return fallback;
  double power = -1.0;
  std::uint64_t at = from;
  for (std::uint64_t h = from; h <= to; ++h) {
    const double w = sync_power(h, tone.position);
    if (w > power) {
      power = w;
      at = h;
    }
  }
  if (!(power > 0.0)) return fallback;
  const SyncHop& slot = sync_ring_[at % kSyncRing];
  const double frame = slot.bank_offset / 2.0;
  const long decided = whole_or<long>(nearest(tone.position - before.position), 0);
  double runner_up = -1.0;
  for (int s = 1; s <= 32; ++s) {
    for (const int d : {s, s - 33}) {
      if (d == decided || d - 33 == decided || d + 33 == decided) continue;
      const double position = before.position + d;
      if (position < frame - kClockedToneMargin || position > frame + 32.0 + kClockedToneMargin) continue;
      runner_up = std::max(runner_up, sync_power(at, position));
    }
  }
  return sync_confidence(power, runner_up, power);
}

// The hop in [from, to] where the window power at a tone peaks, refined
// between hops; power is the peak (-1 when no hop of the range is kept).
// Weighed at the tone's own frequency, to a quarter of a bin: at the nearest
// bin a tone between two bins loses up to 5 dB at FSQ-2, and its peak in
// the noise moves with it.
double FsqSymbolTracker::sync_peak_hop(double position, std::uint64_t from, std::uint64_t to, double& power) const {
  power = -1.0;
  std::uint64_t at = 0;
  for (std::uint64_t h = from; h <= to; ++h) {
    const double w = sync_power(h, position);
    if (w > power) {
      power = w;
      at = h;
    }
  }
  if (!(power > 0.0) || at == 0) return static_cast<double>(at);
  const double left = sync_power(at - 1, position);
  const double right = sync_power(at + 1, position);
  if (left < 0.0 || right < 0.0) return static_cast<double>(at);
  return static_cast<double>(at) + sync_parabola_offset(left, power, right, 1.0);
}

// Tones before the first qualified transition of an acquisition: in noise a
// frame's first tones often miss the acquisition's strength tests and were
// dropped. Walking back one symbol at a time from the tone before the first
// buffered symbol, a tone as strong as a decided one at the hop where the
// window held it alone is the symbol before; the walk stops at the first hop
// without one. Returns the symbols found, the latest first.
std::size_t FsqSymbolTracker::sync_look_back(std::array<std::uint8_t, kLookBack>& symbols,
                                             std::array<double, kLookBack>& qualities,
                                             std::array<EarlyTone, kLookBack>& tones) {
  const PreviousTone& r = buffer_reference_;
  double fit_at = 0.0;
  double fit_power = 0.0;
  if (!r.valid || !sync_allowed_ || confirming_ == nullptr ||
      (!sync_clock_fits(*confirming_, fit_at, fit_power) && !start_phase_valid_)) {
    return 0;
  }
  const double h = params_.hops_per_symbol;
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const std::uint64_t from = std::max(oldest + 1, r.first_hop >= 2 ? r.first_hop - 2 : 0);
  const std::uint64_t to = std::min(current_hop_, r.first_hop + r.hops + 2);
  if (from > to) return 0;
  double reference_power = -1.0;
  double aligned = sync_peak_hop(r.position, from, to, reference_power);
  if (!(reference_power > 0.0)) return 0;
  if (start_phase_valid_) aligned = sync_snap_to_phase(aligned, start_phase_);
  double tone = tone_fraction_valid_ ? sync_snap_to_fraction(r.position, tone_fraction_) : r.position;
  std::size_t count = 0;
  while (count < kLookBack) {
    aligned -= h;
    // Never back into the window of an earlier reception's tones; a hop that
    // is no number (from powers that were not) ends the walk too.
    if (!(aligned >= static_cast<double>(oldest + 1)) || !(aligned - h > static_cast<double>(reception_end_hop_))) {
      break;
    }
    const auto at = whole_or<std::uint64_t>(nearest(aligned), 0);
    if (at == 0) break;
    double best = -1.0;
    double runner_up = -1.0;
    const int best_d = sync_strongest_step(at, tone, -1, best, &runner_up);
    if (!(best >= kClockedWeakPower * reference_power)) break;
    const double snr = 10.0 * std::log10(std::max(kClockedTiny, best / std::max(kClockedTiny, analyzer_.noise_floor)));
    if (snr < kTrackingSnr) break;
    const int step = ((best_d % 33) + 33) % 33;
    symbols[count] = static_cast<std::uint8_t>(step - 1);
    qualities[count] = sync_confidence(best, runner_up, reference_power);
    tones[count] = {at, tone - best_d, tone, -1};
    ++count;
    tone -= best_d;
  }
  return count;
}

// Whether the acquisition's tones peaked on this head's symbol clock: the
// oldest of them still kept and the confirming one lie a whole number of
// nominal symbols apart, two or more. One symbol is too short to tell: a
// faster station's symbol fills the window for a few hops, so its peak can
// fall anywhere among them.
bool FsqSymbolTracker::sync_clock_is_own() const {
  if (confirming_ == nullptr || buffer_count_ < 2) return false;
  const double h = params_.hops_per_symbol;
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const auto peak_of = [&](const PreviousTone& t, double& power) {
    const std::uint64_t from = std::max(oldest, t.first_hop >= 2 ? t.first_hop - 2 : 0);
    const std::uint64_t to = std::min(current_hop_, t.first_hop + t.hops + 2);
    power = -1.0;
    return from <= to ? sync_peak_hop(t.position, from, to, power) : 0.0;
  };
  const Plateau& p = *confirming_;
  double last_power = -1.0;
  const double last = peak_of({true, p.peak_position, p.peak_snr_db, p.hops, p.first_hop, p.peak_power}, last_power);
  if (!(last_power > 0.0)) return false;
  // buffer_[i].tone is the tone i + 1 symbols after the reference, and the
  // last buffered symbol ends on the confirming plateau.
  for (std::size_t i = 0; i + 2 <= buffer_count_; ++i) {
    const PreviousTone& t = i == 0 ? buffer_reference_ : buffer_[i - 1].tone;
    if (!t.valid) continue;
    double power = -1.0;
    const double at = peak_of(t, power);
    if (!(power > 0.0)) continue;
    const double symbols = static_cast<double>(buffer_count_ - i);
    return std::abs((last - at) / (symbols * h) - 1.0) <= kClockFit;
  }
  return false;
}

// The place in a symbol (hops from 0 up to one symbol) where the tones of
// the acquisition peaked, taken from all of them at once: each tone's peak
// hop as an angle around one symbol, weighed by its power. A single tone's
// peak wanders a hop or two in noise; a clock started on it read the first
// symbols, and looked back for earlier ones, where the window held only part
// of a tone. False when fewer than three tones are still kept.
bool FsqSymbolTracker::sync_acquisition_phase(double& phase, double& agreement) const {
  const double h = params_.hops_per_symbol;
  if (!(h > 0.0)) return false;
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  double x = 0.0;
  double y = 0.0;
  double total = 0.0;
  int counted = 0;
  const auto weigh = [&](const PreviousTone& t) {
    if (!t.valid) return;
    const std::uint64_t from = std::max(oldest + 1, t.first_hop >= 2 ? t.first_hop - 2 : 0);
    const std::uint64_t to = std::min(current_hop_, t.first_hop + t.hops + 2);
    if (from > to) return;
    double power = -1.0;
    const double peak = sync_peak_hop(t.position, from, to, power);
    if (!(power > 0.0)) return;
    const double angle = 2.0 * std::numbers::pi * peak / h;
    x += power * std::cos(angle);
    y += power * std::sin(angle);
    total += power;
    ++counted;
  };
  weigh(buffer_reference_);
  // The last buffered tone is the confirming plateau's own.
  for (std::size_t i = 0; i < buffer_count_; ++i) weigh(buffer_[i].tone);
  if (counted < 3 || !(std::hypot(x, y) > 0.0) || !std::isfinite(x) || !std::isfinite(y)) return false;
  agreement = std::hypot(x, y) / total;
  phase = std::atan2(y, x) * h / (2.0 * std::numbers::pi);
  if (phase < 0.0) phase += h;
  return true;
}

// Where a plateau's tone lies, to a fraction of a quarter of a bin: the
// parabola through the window powers a quarter of a bin either side of it at
// the hop where it peaked. The plateau's position is a hop's phase advance,
// which the tones before and after the symbol pull towards the bin: 300 ppm
// fast at 1500 Hz, 0.05 of a tone above the grid, read 0.025 on every tone,
// so the clock weighed a frame's first tones at the bin, 0.85 dB down at
// FSQ-2. Its own position when the ring no longer holds the tone.
double FsqSymbolTracker::sync_tone_position(const PreviousTone& t) const {
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const std::uint64_t from = std::max(oldest + 1, t.first_hop >= 2 ? t.first_hop - 2 : 0);
  const std::uint64_t to = std::min(current_hop_, t.first_hop + t.hops + 2);
  if (from > to) return t.position;
  double power = -1.0;
  const double peak = sync_peak_hop(t.position, from, to, power);
  if (!(power > 0.0)) return t.position;
  const auto at = whole_or<std::uint64_t>(nearest(peak), 0);
  return at == 0 ? t.position : sync_refine_position(at, t.position);
}

// The parabola's peak through the window powers at the quarters of a bin
// around position at one hop; position itself when they do not bracket one.
double FsqSymbolTracker::sync_refine_position(std::uint64_t hop, double position) const {
  constexpr double kQuarterBin = 1.0 / 16.0;  // tones
  const double around = std::round(position / kQuarterBin) * kQuarterBin;
  const double below = sync_power(hop, around - kQuarterBin);
  const double centre = sync_power(hop, around);
  const double above = sync_power(hop, around + kQuarterBin);
  if (!(below >= 0.0 && above >= 0.0 && centre > 0.0)) return position;
  return around + kQuarterBin * sync_parabola_offset(below, centre, above, 1.0);
}

// Where between two tones of the grid the acquisition's tones lie (0 up to
// 1 tone): the sender's offset, the same on every tone, taken from all of
// them at once, each tone's measured position as an angle around one tone,
// weighed by its power. One tone's position is a single hop's phase advance,
// which the noise moves by a fair part of a bin. False with fewer than three.
bool FsqSymbolTracker::sync_acquisition_fraction(double& fraction) const {
  double x = 0.0;
  double y = 0.0;
  int counted = 0;
  const auto weigh = [&](const PreviousTone& t) {
    if (!t.valid || !(t.power > 0.0)) return;
    const double angle = 2.0 * std::numbers::pi * sync_tone_position(t);
    x += t.power * std::cos(angle);
    y += t.power * std::sin(angle);
    ++counted;
  };
  weigh(buffer_reference_);
  for (std::size_t i = 0; i < buffer_count_; ++i) weigh(buffer_[i].tone);
  if (counted < 3 || !(std::hypot(x, y) > 0.0) || !std::isfinite(x) || !std::isfinite(y)) return false;
  fraction = std::atan2(y, x) / (2.0 * std::numbers::pi);
  if (fraction < 0.0) fraction += 1.0;
  return true;
}

// The position nearest `position` that lies `fraction` above a tone of the grid.
double FsqSymbolTracker::sync_snap_to_fraction(double position, double fraction) {
  return position + std::remainder(fraction - position, 1.0);
}

// The hop nearest `at` that lies at `phase` in its symbol.
double FsqSymbolTracker::sync_snap_to_phase(double at, double phase) const {
  const double h = params_.hops_per_symbol;
  double shift = phase - std::fmod(at, h);
  shift -= h * std::round(shift / h);
  return at + shift;
}

void FsqSymbolTracker::sync_run(std::uint64_t hop) {
  const double h = params_.hops_per_symbol;
  while (sync_active_) {
    const std::uint64_t aligned = clock_hop_of(sync_aligned_);
    if (aligned == 0) {
      // The clock lost its place: the plateaus decide from here.
      sync_active_ = false;
      break;
    }
    if (aligned + 1 > hop) return;
    if (hop - (aligned - 1) >= kSyncRing) {
      // Its window is no longer kept (a fade outlasted it): a missing symbol.
      erase(true);
      sync_aligned_ += h;
      continue;
    }
    sync_decide(aligned);
  }
}

void FsqSymbolTracker::sync_decide(std::uint64_t aligned) {
  const double h = params_.hops_per_symbol;
  const SyncHop& slot = sync_ring_[aligned % kSyncRing];
  const double frame = slot.bank_offset / 2.0;
  double best = -1.0;
  double runner_up = -1.0;
  int runner_up_d = 0;
  int best_d = sync_strongest_step(aligned, sync_tone_, 1, best, &runner_up, &runner_up_d);
  if (!(best > 0.0)) {
    erase(false);
    sync_aligned_ += h;
    return;
  }
  // Two tones close at the clocked hop: one hop's noise can cancel most of
  // the sent tone where a noise peak stands beside it, and the tone after it
  // would be read from the wrong one with full confidence. The hops either
  // side hold the same symbol; summed with them the sent tone wins, and the
  // decision is scored by the sums, a hop's worth each.
  double scored = best;
  double scored_other = runner_up;
  if (runner_up > 0.0 && best < kCloseTones * runner_up) {
    const double sum_best = sync_window_sum(aligned, sync_tone_ + best_d);
    const double sum_other = sync_window_sum(aligned, sync_tone_ + runner_up_d);
    if (sum_best > 0.0 && sum_other > sum_best) {
      // The hop's strongest power still tells that a tone is on the clock.
      std::swap(best_d, runner_up_d);
      scored = sum_other / 3.0;
      scored_other = sum_best / 3.0;
    }
  }
  const double confidence = sync_confidence(scored, scored_other, sync_mean_power_);
  const double expected = sync_tone_ + best_d;
  FsqPhaseContinuity::Decision phase;
  phase.aligned_hop = aligned;
  phase.centre = static_cast<double>(slot.end_sample) - sync_half_window();
  const double noise = analyzer_.noise_floor / std::numbers::ln2;
  phase.log_ratio = clocked_log_ratio(scored, scored_other, sync_mean_power_, noise);
  phase.decided_weight = clocked_weight(scored, sync_mean_power_, noise);
  phase.runner_weight = clocked_weight(scored_other, sync_mean_power_, noise);
  phase.decided = sync_tone_phase(aligned, expected);
  if (runner_up > 0.0) phase.runner_up = sync_tone_phase(aligned, sync_tone_ + runner_up_d);
  // Where the tone really is: the parabola through the bins around the peak.
  const auto& params = analyzer_.params();
  const auto bins = static_cast<long>(params.bins);
  const long k0 =
      std::clamp(nearest_index(4.0 * (expected - frame) + 4.0 * params.guard_tones), 0L, bins - 1);
  long k = k0;
  for (long j = k0 - 1; j <= k0 + 1; ++j) {
    if (j >= 0 && j < bins && slot.power[static_cast<std::size_t>(j)] > slot.power[static_cast<std::size_t>(k)]) k = j;
  }
  double delta = 0.0;
  if (k > 0 && k + 1 < bins) {
    delta = sync_parabola_offset(slot.power[static_cast<std::size_t>(k - 1)], slot.power[static_cast<std::size_t>(k)],
                                 slot.power[static_cast<std::size_t>(k + 1)], 0.5);
  }
  double measured = (static_cast<double>(k) + delta - 4.0 * params.guard_tones) / 4.0 + frame;
  // Refined at the quarters of a bin around it: at the slow speeds the bins
  // lie wider apart than the window resolves, and the parabola through them
  // pulls a tone between two bins toward the nearer one, so the tone frame
  // settled off the sender's tones and a third of a tone off the grid cost
  // FSQ-2 1.5 dB.
  measured = sync_refine_position(aligned, measured);
  const double e = measured - expected;
  // The tone's SNR as a plateau measures it: its strongest hop while it leads the window.
  double peak = best;
  for (std::uint64_t at = aligned >= 3 ? aligned - 3 : 0; at <= aligned + 1; ++at) {
    peak = std::max(peak, sync_power(at, expected));
  }
  const double snr = 10.0 * std::log10(std::max(kClockedTiny, peak / std::max(kClockedTiny, analyzer_.noise_floor)));
  const bool strong = best >= kClockedWeakPower * sync_mean_power_;

  ClockedDecision decision;
  const int step = ((best_d % 33) + 33) % 33;
  decision.symbol = static_cast<std::uint8_t>(step - 1);
  decision.confidence = confidence;
  decision.snr_db = snr;
  decision.power = best;
  decision.stream_epoch = events_.stream_epoch;
  decision.sample_index = events_.clock.last_sample_index();
  decision.phase = phase;
  decision.runner_up_shift = runner_up > 0.0 ? runner_up_d - best_d : 0;

  double next = sync_aligned_;
  if (strong) {
    const double left = sync_power(aligned - 1, expected);
    const double middle = sync_power(aligned, expected);
    const double right = sync_power(aligned + 1, expected);
    if (left >= 0.0 && right >= 0.0) {
      const double measured_at = static_cast<double>(aligned) + sync_parabola_offset(left, middle, right, 1.0);
      next += kClockGain * (measured_at - next);
    }
    sync_mean_power_ += 0.1 * (best - sync_mean_power_);
    sync_tone_ = expected + kToneGain * e;
    tone_fraction_ = sync_tone_ - std::floor(sync_tone_);
  } else {
    sync_tone_ = expected;
  }
  sync_aligned_ = next + h;
  add_cadence(h);
  sync_last_strong_ = strong;
  if (strong) {
    // A tone on the clock is the carrier: it keeps the reception and ends a fade.
    sync_hold_spent_ = false;
    weak_hops_ = 0;
    carrier_hold = params_.hold_hops_limit;
    if (fading) {
      fading = false;
      reacquire_ = {};
      transition_ = {};
      transition_confirmed_ = false;
      queue_tone_note("same-tone", 2, current_hop_ - fade_start_hop_);
    }
    sync_release_held();
    apply_drift(e, h);
    sync_hand_over(decision);
    return;
  }
  if (sync_hold_spent_) {
    // The hold ran out and no tone came on the clock: the carrier is gone.
    finish_reception(ReceptionEnd::carrier_lost);
    return;
  }
  if (sync_held_count_ == kHeldDecisions) {
    sync_hand_over(sync_held_[0]);
    std::move(sync_held_.begin() + 1, sync_held_.end(), sync_held_.begin());
    --sync_held_count_;
  }
  sync_held_[sync_held_count_++] = decision;
}

// A clocked decision's confidence, against the noise the bank measures: its
// floor is the median of the bins' powers, which for noise alone is ln 2 of
// their mean.
double FsqSymbolTracker::sync_confidence(double decided, double runner_up, double tone) const {
  return clocked_confidence(decided, runner_up, tone, analyzer_.noise_floor / std::numbers::ln2);
}

// A tone's window power over the clocked hop and the hops either side; -1
// when one of them is no longer (or not yet) kept.
double FsqSymbolTracker::sync_window_sum(std::uint64_t aligned, double position) const {
  if (aligned == 0) return -1.0;
  double sum = 0.0;
  for (std::uint64_t h = aligned - 1; h <= aligned + 1; ++h) {
    const double w = sync_power(h, position);
    if (w < 0.0) return -1.0;
    sum += w;
  }
  return sum;
}

void FsqSymbolTracker::sync_start_continuity() {
  if (continuity_.started()) return;
  const auto hops = static_cast<double>(params_.hop_samples);
  continuity_.start(params_.hops_per_symbol * hops, FsqToneAnalyzer::kRingHops * hops, hops,
                    static_cast<std::uint64_t>(std::lround(params_.hops_per_symbol)));
}

void FsqSymbolTracker::sync_hand_over(const ClockedDecision& d) {
  sync_start_continuity();
  ClockedDecision waiting = d;
  waiting.phase_number = continuity_.add(d.phase);
  sync_queue(waiting, 0);
}

// A decision waits, with the symbol flags gathered before it and `flags`.
void FsqSymbolTracker::sync_queue(const ClockedDecision& d, std::uint32_t flags) {
  ClockedDecision waiting = d;
  waiting.flags = events_.symbol_flags | flags;
  events_.symbol_flags = 0;
  waiting_[(waiting_first_ + waiting_count_) % waiting_.size()] = waiting;
  ++waiting_count_;
  sync_settle(false);
}

void FsqSymbolTracker::sync_settle(bool all) {
  const auto due = [&] {
    if (all) return waiting_count_ > 0;
    if (waiting_count_ >= waiting_.size()) return true;
    return waiting_count_ > FsqPhaseContinuity::kLag &&
           continuity_.sure_transitions() >= FsqPhaseContinuity::kMinReceptionTransitions;
  };
  while (due()) {
    ClockedDecision d = waiting_[waiting_first_];
    waiting_first_ = (waiting_first_ + 1) % waiting_.size();
    --waiting_count_;
    sync_reread(d);
    sync_emit(d);
  }
  if (all) {
    events_.symbol_flags |= emitted_flags_;
    emitted_flags_ = 0;
  }
}

// One wrong tone spoils two symbols: the symbol that steps to it and the
// one that steps from it, read from the wrong tone against a strong right
// one with full confidence. So before a doubtful decision goes to the text,
// it is read once more together with the next symbol, which still waits:
// when the decided pair cannot be text (a continuation without an initial,
// an unassigned codeword) and the runner-up's pair can, the runner-up takes
// its place and the next symbol steps from it. Only the text's rules chose
// it, and a wrong tone as often reads as text as not, so both symbols stay
// under the review floor: the text is right more often, and no frame is
// shown on that ground. A runner-up on the next tone's place is no reading:
// a tone held over two symbols is no symbol.
void FsqSymbolTracker::sync_reread(ClockedDecision& d) {
  if (d.early || d.runner_up_shift == 0 || waiting_count_ == 0) return;
  ClockedDecision& next = waiting_[waiting_first_];
  if (next.early) return;
  const ClockedDecision* after = waiting_count_ > 1 ? &waiting_[(waiting_first_ + 1) % waiting_.size()] : nullptr;
  if (sync_pair_legal(d.symbol, next.symbol, after)) return;
  const int alt_step = ((d.symbol + 1 + d.runner_up_shift) % 33 + 33) % 33;
  const int alt_next_step = ((next.symbol + 1 - d.runner_up_shift) % 33 + 33) % 33;
  if (alt_step == 0 || alt_next_step == 0) return;
  const auto alt = static_cast<std::uint8_t>(alt_step - 1);
  const auto alt_next = static_cast<std::uint8_t>(alt_next_step - 1);
  if (!sync_pair_legal(alt, alt_next, after)) return;
  const double c =
      FsqPhaseContinuity::settled_confidence(d.confidence, d.phase.log_ratio, continuity_.verdict(d.phase_number));
  if (c >= kDoubtfulTone) return;
  d.symbol = alt;
  d.reread = true;
  d.reread_confidence = std::min(c, kRereadConfidence);
  next.symbol = alt_next;
  continuity_.take_runner_up(d.phase_number);
}

// Whether the text stage, as it stands, takes the two symbols (and the one
// after them, when known) as text.
bool FsqSymbolTracker::sync_pair_legal(std::uint8_t first, std::uint8_t second, const ClockedDecision* after) const {
  bool pending = events_.pending_valid;
  int initial = events_.pending_initial;
  bool empty = events_.decoded_text.empty();
  const std::uint8_t symbols[3] = {first, second, after != nullptr ? after->symbol : std::uint8_t{0}};
  for (std::size_t i = 0; i < (after != nullptr ? 3u : 2u); ++i) {
    const std::uint8_t s = symbols[i];
    if (s <= 28) {
      // A pending initial goes out as a character of its own: every row has one.
      empty = empty && !pending;
      pending = true;
      initial = s;
      continue;
    }
    if (!pending) {
      // A continuation with no initial before it: lost, unless the text has not begun.
      if (!empty) return false;
      continue;
    }
    const DecodedCodeword decoded = decode_codeword(static_cast<std::uint8_t>(initial), s);
    if (decoded.status == DecodedCodeword::Status::unassigned) return false;
    empty = empty && decoded.status != DecodedCodeword::Status::character;
    pending = false;
  }
  return true;
}

void FsqSymbolTracker::sync_emit(const ClockedDecision& d) {
  const FsqPhaseContinuity::Verdict v = continuity_.verdict(d.phase_number);
  // The tone's own confidence; the symbol's is no higher than that of the tone it steps from.
  const double tone =
      d.reread ? d.reread_confidence : FsqPhaseContinuity::settled_confidence(d.confidence, d.phase.log_ratio, v);
  const double c = std::min(tone, d.doubt);
  // The next symbol steps from this tone.
  if (waiting_count_ > 0) {
    const bool passed_on = d.reread || (tone >= kDoubtPassedOn && tone < kDoubtfulTone);
    waiting_[waiting_first_].doubt = passed_on ? tone : 1.0;
  }
  if (v.given) {
    ++phase_verdicts;
    if (c < d.confidence) ++phase_withheld;
    if (c > d.confidence) ++phase_raised;
  }
  // The flags gathered since the newest decision wait for the next one; this
  // one takes those gathered before it and those the text stage left.
  const std::uint32_t later = events_.symbol_flags;
  events_.symbol_flags = d.flags | emitted_flags_;
  events_.record_decision_confidence(c);
  if (d.early) {
    // Decided from plateaus: counted, but not in the clock's SNR and power.
    ++events_.decided_symbols;
  } else {
    record_snr(d.snr_db);
    add_symbol_power(d.power);
  }
  const SymbolDecisionEvidence e = evidence(c, d.stream_epoch, d.sample_index);
  events_.process_decoded_symbol(d.symbol, e);
  emitted_flags_ = events_.symbol_flags;
  events_.symbol_flags = later;
}

// A symbol decided before the clock started, measured as the clock would
// have: the tone it rests on at the hop whose window holds it alone, against
// the strongest other tone a step from the anchor (the tone it steps from,
// or for a look-back symbol the tone it steps to), with the clock's power.
FsqPhaseContinuity::Decision FsqSymbolTracker::sync_early_decision(const EarlyTone& t, double tone_power,
                                                                   double& confidence) const {
  FsqPhaseContinuity::Decision d;
  d.early = true;
  d.aligned_hop = t.hop;
  const SyncHop& slot = sync_ring_[t.hop % kSyncRing];
  if (!slot.valid || slot.hop != t.hop) {
    // Not measured (yet): placed on the stream only, with no phase.
    const SyncHop& now = sync_ring_[current_hop_ % kSyncRing];
    d.centre = static_cast<double>(now.end_sample) -
               (static_cast<double>(current_hop_) - static_cast<double>(t.hop)) * params_.hop_samples -
               sync_half_window();
    return d;
  }
  d.centre = static_cast<double>(slot.end_sample) - sync_half_window();
  const double decided = sync_power(t.hop, t.position);
  double runner_up = -1.0;
  double runner_position = 0.0;
  const double frame = slot.bank_offset / 2.0;
  for (int s = 1; s <= 32; ++s) {
    for (const int step : {s, s - 33}) {
      const double position = t.anchor + t.direction * step;
      if (std::abs(position - t.position) < 0.5) continue;
      if (position < frame - kClockedToneMargin || position > frame + 32.0 + kClockedToneMargin) continue;
      const double w = sync_power(t.hop, position);
      if (w > runner_up) {
        runner_up = w;
        runner_position = position;
      }
    }
  }
  if (!(decided > 0.0)) return d;
  const double noise = analyzer_.noise_floor / std::numbers::ln2;
  d.log_ratio = clocked_log_ratio(decided, runner_up, tone_power, noise);
  d.decided_weight = clocked_weight(decided, tone_power, noise);
  d.runner_weight = clocked_weight(runner_up, tone_power, noise);
  confidence = sync_confidence(decided, runner_up, tone_power);
  d.decided = sync_tone_phase(t.hop, t.position);
  if (runner_up > 0.0) d.runner_up = sync_tone_phase(t.hop, runner_position);
  return d;
}

// The symbols of an acquisition, oldest first, wait with the clock's
// decisions when the clock starts right after it, so that their confidence
// is settled by the phase of the tones either side as the clock's is: a
// frame's first character otherwise kept a weak tone's score whatever its
// phase told. They rest on the look-back's tones (count_back of them, the
// latest first), the tone the acquisition started from and the buffered
// tones, each on the clock's hops back from the confirming plateau's. A
// symbol whose hop the ring no longer holds goes to the text at once.
void FsqSymbolTracker::sync_hand_over_early(ClockedDecision* symbols, std::size_t count, const EarlyTone* back,
                                            std::size_t count_back) {
  sync_settle(true);
  const std::size_t buffered = count - count_back;
  double clock_hop = 0.0;
  double clock_power = -1.0;
  const bool clocked = sync_allowed_ && confirming_ != nullptr && buffered > 0 &&
                       sync_clock_hop(*confirming_, start_phase_valid_, clock_hop, clock_power) && clock_power > 0.0;
  // The tones in the order they were sent: the look-back's, the reference,
  // the buffered ones; symbol i rests on tone i, except that the reference
  // carries none (the buffered symbols rest on tones count_back + 1 on).
  std::array<EarlyTone, kLookBack + kAcquisitionBuffer + 1> tones{};
  std::size_t tone_count = 0;
  if (clocked) {
    const double h = params_.hops_per_symbol;
    const auto snapped = [&](double position) {
      return tone_fraction_valid_ ? sync_snap_to_fraction(position, tone_fraction_) : position;
    };
    for (std::size_t i = count_back; i > 0; --i) tones[tone_count++] = back[i - 1];
    const auto hop_back = [&](std::size_t symbols_back) {
      const double at = nearest(clock_hop - static_cast<double>(symbols_back) * h);
      return whole_or<std::uint64_t>(at, 0);
    };
    const double reference = snapped(buffer_reference_.valid ? buffer_reference_.position : 0.0);
    if (count_back > 0) {
      tones[tone_count++] = {hop_back(buffered), reference, back[0].position, 1};
    } else {
      tones[tone_count++] = {hop_back(buffered), reference, snapped(buffer_[0].tone.position), -1};
    }
    double anchor = reference;
    for (std::size_t i = 0; i < buffered; ++i) {
      const double position = snapped(buffer_[i].tone.position);
      tones[tone_count++] = {hop_back(buffered - 1 - i), position, anchor, 1};
      anchor = position;
    }
    if (!buffer_reference_.valid) tone_count = 0;
  }
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  std::size_t next_symbol = 0;
  bool adding = false;
  for (std::size_t i = 0; i < tone_count; ++i) {
    const EarlyTone& t = tones[i];
    const bool kept = t.hop > oldest && t.hop <= current_hop_ && sync_ring_[t.hop % kSyncRing].valid &&
                      sync_ring_[t.hop % kSyncRing].hop == t.hop;
    const bool carries = i != count_back;
    if (!adding && !kept) {
      if (carries) sync_emit_early_now(symbols[next_symbol++]);
      continue;
    }
    if (!adding) {
      sync_start_continuity();
      continuity_.mark_break();
      // The clock's first window: its decisions are fitted to the lattice
      // from there, as they would be without these.
      const SyncHop& now = sync_ring_[current_hop_ % kSyncRing];
      const double first = nearest(clock_hop + params_.hops_per_symbol);
      continuity_.place_origin(static_cast<double>(now.end_sample) +
                               (first - static_cast<double>(current_hop_)) * params_.hop_samples - sync_half_window());
      adding = true;
    }
    double confidence = -1.0;
    const FsqPhaseContinuity::Decision phase = sync_early_decision(t, clock_power, confidence);
    const std::uint64_t number = continuity_.add(phase);
    if (!carries) continue;
    ClockedDecision& d = symbols[next_symbol++];
    // A buffered symbol was scored where its plateau peaked, which can be
    // where the window already holds the next tone; the clock's hop holds
    // it alone.
    if (i > count_back && confidence >= 0.0) d.confidence = confidence;
    d.phase = phase;
    d.phase_number = number;
    d.early = true;
    // Sure symbols ahead of any waiting one go to the text at once: no
    // verdict could change them, and a short frame's start is not held
    // back until the reception has enough sure transitions.
    if (waiting_count_ == 0 && FsqPhaseContinuity::settled_already(d.confidence, phase.log_ratio)) {
      sync_emit_early_now(d);
      continue;
    }
    sync_queue(d, reception_flag::acquired);
  }
  for (; next_symbol < count; ++next_symbol) sync_emit_early_now(symbols[next_symbol]);
}

void FsqSymbolTracker::sync_emit_early_now(const ClockedDecision& d) {
  events_.record_decision_confidence(d.confidence);
  ++events_.decided_symbols;
  SymbolDecisionEvidence e = evidence(d.confidence, d.stream_epoch, d.sample_index);
  e.flags |= reception_flag::acquired;
  events_.process_decoded_symbol(d.symbol, e);
}

void FsqSymbolTracker::sync_release_held() {
  for (std::size_t i = 0; i < sync_held_count_; ++i) sync_hand_over(sync_held_[i]);
  sync_held_count_ = 0;
}

// The end of a clocked reception: a symbol whose window closed with the
// signal is still decided; weak decisions at the end are the noise after the
// last tone and are dropped.
FsqSymbolTracker::LastSymbol FsqSymbolTracker::sync_finish() {
  const std::uint64_t aligned = clock_hop_of(sync_aligned_);
  if (aligned != 0 && aligned <= current_hop_ && current_hop_ - aligned + 1 < kSyncRing) sync_decide(aligned);
  sync_held_count_ = 0;
  sync_active_ = false;
  return LastSymbol::none;
}

void FsqSymbolTracker::decode_finished_plateau(const Plateau& p) {
  const ToneStep ts = measure_step(p.peak_position, previous_.position);
  const double d = ts.d;
  const double r = nearest(d);
  const double residual = ts.residual;
  const int step = ts.step;
  const double elapsed = static_cast<double>(p.first_hop) - static_cast<double>(previous_.first_hop);
  const double u = elapsed / params_.hops_per_symbol;
  if (acquisition_state != synced) {
    handle_acquisition_transition(p, step, residual, u, true);
    if (acquisition_state == synced) sync_start(p);
    return;
  }
  if (sync_active_) return;  // the symbol clock decides
  if (u <= 1.65) {
    add_cadence(elapsed);
  } else {
    const double k = std::max(1.0, nearest(std::max(u, 1.0)));
    add_cadence(elapsed / k);
    erase(true);
    late_before_ = {};
    sync_start(p);
    return;
  }
  if (p.hops < 2 || p.peak_snr_db < kTrackingSnr || residual > 0.42 || step == 0) {
    erase(false);
    late_before_ = {};
    sync_start(p);
    return;
  }
  const double a = 0.4 + 0.6 * std::min(1.0, (p.peak_snr_db - 10.0) / 12.0);
  const double t = 0.5 + 0.5 * std::max(0.0, 1.0 - std::abs(u - 1.0));
  const double g = 0.5 + 0.5 * (1.0 - residual / 0.42);
  // Scored as a clocked decision would be, where the ring still holds the
  // tone: the plateau's fit to the grid and the cadence tell a symbol from
  // none, not how sure its tone is, and capped a strong tone's score under
  // the review floor until the clock took over.
  const PreviousTone tone{true, p.peak_position, p.peak_snr_db, p.hops, p.first_hop, p.peak_power};
  const double confidence = sync_rescored(previous_, tone, std::min({t, g, a}) * a);
  events_.record_decision_confidence(confidence);
  apply_drift(d - r, elapsed);
  record_snr(std::min(previous_.snr_db, p.peak_snr_db));
  add_symbol_power(p.peak_power);
  decide(static_cast<std::uint8_t>(step - 1), confidence);
  // An acquisition whose tones the noise moved off this head's clock leaves
  // the reception on plateau decisions; three tones in a row that peak on
  // the clock hand it to the clock after all.
  if (!sync_allowed_ && late_before_.valid) sync_allowed_ = sync_tones_on_own_clock(late_before_, p);
  late_before_ = previous_;
  sync_start(p);
}

// Whether `before`, two symbols ahead of p, and p peaked two of this head's
// nominal symbols apart.
bool FsqSymbolTracker::sync_tones_on_own_clock(const PreviousTone& before, const Plateau& p) const {
  const std::uint64_t oldest = current_hop_ + 1 >= kSyncRing ? current_hop_ + 1 - kSyncRing : 0;
  const std::uint64_t before_from = std::max(oldest, before.first_hop >= 2 ? before.first_hop - 2 : 0);
  const std::uint64_t before_to = std::min(current_hop_, before.first_hop + before.hops + 2);
  const std::uint64_t from = std::max(oldest, p.first_hop >= 2 ? p.first_hop - 2 : 0);
  const std::uint64_t to = std::min(current_hop_, p.last_hop + 2);
  if (before_from > before_to || from > to) return false;
  double before_power = -1.0;
  const double at_before = sync_peak_hop(before.position, before_from, before_to, before_power);
  double power = -1.0;
  const double at = sync_peak_hop(p.peak_position, from, to, power);
  if (!(before_power > 0.0) || !(power > 0.0)) return false;
  return std::abs((at - at_before) / (2.0 * params_.hops_per_symbol) - 1.0) <= kClockFit;
}

void FsqSymbolTracker::handle_acquisition_transition(const Plateau& p, int step, double residual, double u,
                                                     bool timed) {
  const bool first = acquisition_transitions_ == 0;
  const bool inside = !timed || (first ? (u >= 0.3 && u <= 2.3) : (u >= 0.55 && u <= 1.65));
  if (previous_.hops < 3 || previous_.snr_db < kAcquisitionSnr || p.hops < 3 || p.peak_snr_db < kAcquisitionSnr ||
      residual > 0.3 || step == 0) {
    drop_attempt(true);
    drift_accumulated = 0.0;
    drift_rate = 0.0;
    arm_return_to_centre();
    return;
  }
  BufferedSymbol symbol;
  symbol.symbol = static_cast<std::uint8_t>(step - 1);
  symbol.quality = std::max(0.3, std::clamp((std::min(previous_.snr_db, p.peak_snr_db) - kAcquisitionSnr) / 12.0, 0.0, 1.0));
  symbol.stream_epoch = events_.stream_epoch;
  symbol.sample_index = events_.clock.last_sample_index();
  symbol.tone = {true, p.peak_position, p.peak_snr_db, p.hops, p.first_hop, p.peak_power};
  const auto jump = whole_or<int>(nearest(p.peak_position - previous_.position), 0);
  auto note_jump = [this](int j) {
    if (std::abs(j) >= 4) {
      big_jump_ = true;
    } else if (j >= 1) {
      rose_ = true;
      max_rise_ = std::max(max_rise_, j);
    } else if (j <= -1) {
      fell_ = true;
      max_fall_ = std::max(max_fall_, -j);
    }
  };
  const bool was_idle = acquisition_state == idle;
  if (!inside) {
    big_jump_ = rose_ = fell_ = false;
    max_rise_ = max_fall_ = 0;
    acquisition_discarded += static_cast<std::uint32_t>(buffer_count_);
    if (was_idle) {
      drift_accumulated = 0.0;
      drift_rate = 0.0;
      arm_return_to_centre();
    }
    buffer_[0] = symbol;
    buffer_count_ = 1;
    buffer_reference_ = previous_;
    acquisition_transitions_ = 1;
    note_jump(jump);
    if (was_idle) carrier_hold = params_.hold_hops_limit / 2;
    acquisition_state = acquiring;
    return;
  }
  const double d = p.peak_position - previous_.position;
  apply_drift(d - nearest(d), params_.hops_per_symbol >= 1.0 ? params_.hops_per_symbol : 0.0);
  if (buffer_count_ == kAcquisitionBuffer) {
    std::move(buffer_.begin() + 1, buffer_.end(), buffer_.begin());
    --buffer_count_;
    ++acquisition_discarded;
    buffer_reference_ = {};
  } else if (buffer_count_ == 0) {
    buffer_reference_ = previous_;
  }
  buffer_[buffer_count_++] = symbol;
  ++acquisition_transitions_;
  if (was_idle) carrier_hold = params_.hold_hops_limit / 2;
  acquisition_state = acquiring;
  note_jump(jump);
  if (acquisition_transitions_ >= 2 && (big_jump_ || (rose_ && fell_ && std::max(max_rise_, max_fall_) >= 2))) {
    confirming_ = &p;
    confirm_acquisition();
    confirming_ = nullptr;
  }
}

void FsqSymbolTracker::confirm_acquisition() {
  acquisition_state = synced;
  analyzer_.reception_open = true;
  analyzer_.lock_reported = true;
  carrier_hold = params_.hold_hops_limit;
  add_cadence(params_.hops_per_symbol);
  if (events_.reception == 0) {
    const std::uint64_t epoch = buffer_count_ > 0 ? buffer_[0].stream_epoch : events_.stream_epoch;
    const std::uint64_t index = buffer_count_ > 0 ? buffer_[0].sample_index : events_.clock.last_sample_index();
    events_.open_reception(epoch, index);
    snr_histogram.fill(0);
    snr_count = 0;
    snr_min = snr_max = 0.0;
    events_.queue_reception_started();
  }
  if (acquisition_discarded != 0) {
    events_.reception_flags |= reception_flag::start_uncertain | reception_flag::acquisition_discarded;
    events_.emit_continuity_break(ContinuityBreakReason::acquisition_discarded);
    set_damage(kAcquisitionDiscarded);
  }
  events_.queue_event_raw(ModemEventType::reception_started, "", events_.current_metrics, false);
  events_.queue_event_raw(ModemEventType::signal_state, "acquired", events_.current_metrics, false);
  // The two tones the cadence test compares can each be moved a hop or two
  // by the noise; tones that all peak at one place in this head's symbol
  // are on its clock too. A station of another speed peaks at places that
  // go round the symbol.
  double agreement = 0.0;
  const bool phased = sync_acquisition_phase(start_phase_, agreement);
  sync_allowed_ = sync_clock_is_own() || (phased && agreement >= kPhaseAgreement);
  late_before_ = {};
  start_phase_valid_ = sync_allowed_ && phased;
  tone_fraction_valid_ = sync_allowed_ && sync_acquisition_fraction(tone_fraction_);
  std::array<std::uint8_t, kLookBack> early{};
  std::array<double, kLookBack> early_quality{};
  std::array<EarlyTone, kLookBack> early_tones{};
  const std::size_t looked_back = sync_look_back(early, early_quality, early_tones);
  // Score the buffered symbols as clocked ones, also where the clock is not
  // yet the head's own: the plateaus' strength says nothing of how far the
  // sent tone stood over the others, and its floor of 0.3 left a frame's
  // first character under the review floor however strong the signal.
  for (std::size_t i = buffer_count_; i > 0; --i) {
    const PreviousTone& before = i == 1 ? buffer_reference_ : buffer_[i - 2].tone;
    buffer_[i - 1].quality = sync_rescored(before, buffer_[i - 1].tone, buffer_[i - 1].quality);
  }
  // The symbols found so far, oldest first: a look-back symbol is the step
  // to the tone after the one it found, so the tone it rests on is that
  // earlier one; a buffered symbol rests on its own tone.
  std::array<ClockedDecision, kLookBack + kAcquisitionBuffer> symbols{};
  std::size_t count = 0;
  for (std::size_t i = looked_back; i > 0; --i) {
    ClockedDecision& d = symbols[count++];
    d.symbol = early[i - 1];
    d.confidence = early_quality[i - 1];
    d.stream_epoch = buffer_[0].stream_epoch;
    d.sample_index = buffer_[0].sample_index;
  }
  for (std::size_t i = 0; i < buffer_count_; ++i) {
    ClockedDecision& d = symbols[count++];
    d.symbol = buffer_[i].symbol;
    d.confidence = buffer_[i].quality;
    d.stream_epoch = buffer_[i].stream_epoch;
    d.sample_index = buffer_[i].sample_index;
  }
  sync_hand_over_early(symbols.data(), count, early_tones.data(), looked_back);
  buffer_reference_ = {};
  buffer_count_ = 0;
  acquisition_transitions_ = 0;
  big_jump_ = rose_ = fell_ = false;
  max_rise_ = max_fall_ = 0;
}

// The last plateau of a reception has no following tone; decide it from
// its own evidence.
//
// When the signal went away (the carrier hold ran out, or a fade outlasted
// its limit), the detector window of the last tone empties over the next
// symbol: while it does, it leaks up to a tenth of the tone's power into the
// neighbouring tones, and noise on top of that passes the tests for a further
// tone or becomes the last plateau itself. Neither was sent, so after such an
// end only a tone as strong as a decodable final tone counts as one; weaker
// evidence neither marks the tail uncertain nor costs the pending character.
// The last tone can start sliding into the window only a hop or two before
// the signal stops. The hops after that are amplitude-low, so the slide test
// never sees them, and whether the averaged position had crossed the slide
// limit by then depends on where the stop falls in the hop grid. The tone is
// still in the emptying window, where the transition evidence records it: a
// strong plateau a grid step from the core, towards which the main plateau
// had already begun to move, is that last tone, and the slide is made now.
void FsqSymbolTracker::settle_unfinished_slide() {
  const Plateau& t = transition_;
  if (!main_.active || !main_.core_locked || !t.active || t.hops < 2 || !previous_.valid) return;
  if (t.peak_snr_db < kAcquisitionSnr || t.peak_power < kFinalTonePower * main_.peak_power) return;
  const double expected = drift_rate * static_cast<double>(t.last_hop - main_.first_hop);
  const double d = t.position - main_.core_position - expected;
  const double moved = main_.position - main_.core_position - expected;
  if (std::abs(d) < 0.6 || std::abs(d) >= 1.5 || std::abs(d - nearest(d)) > kSameTone) return;
  if (moved * d <= 0.0 || std::abs(moved) < 0.25) return;
  const HopObservation o{t.peak_position, t.peak_power, t.peak_snr_db};
  commit_slide(o, std::max(t.first_hop + 1, main_.first_hop + 1));
}

FsqSymbolTracker::LastSymbol FsqSymbolTracker::decide_last_plateau(ReceptionEnd end) {
  const bool signal_gone = end == ReceptionEnd::carrier_lost || end == ReceptionEnd::fade_timeout;
  if (signal_gone) settle_unfinished_slide();
  const auto tone_strength = [signal_gone](double power, double reference) {
    return !signal_gone || power >= kFinalTonePower * reference;
  };
  if (transition_confirmed_ && tone_strength(confirmed_power_, main_.peak_power)) return LastSymbol::uncertain;
  if (!main_.active) return LastSymbol::none;
  const double h = params_.hops_per_symbol;
  for (const Plateau* evidence_plateau : {&candidate_, &transition_}) {
    const Plateau& t = *evidence_plateau;
    if (!t.active || !tone_strength(t.peak_power, main_.peak_power)) continue;
    const double offset = t.position - main_.position;
    if (static_cast<double>(t.last_hop) - static_cast<double>(main_.last_hop) >= 0.65 * h &&
        std::abs(offset) >= 0.5 && std::abs(offset - nearest(offset)) <= 0.48) {
      if ((t.hops >= 2 && t.peak_snr_db >= kAcquisitionSnr && t.peak_power >= 0.05 * main_.peak_power) ||
          (t.hops < 2 && t.peak_snr_db >= 18.5 && t.peak_power >= 0.06 * main_.peak_power)) {
        return LastSymbol::uncertain;
      }
    }
  }
  if (!(previous_.valid && previous_.first_hop < main_.last_hop)) return LastSymbol::none;
  const ToneStep ts = measure_step(main_.peak_position, previous_.position);
  const int step = ts.step;
  const double residual = ts.residual;
  // A plateau is first seen half a window after its tone began, so the tone
  // stopped being sent by first_hop + H/2. In noise the emptying window keeps
  // the tone strongest for several hops more; counting those would push a
  // clean last symbol past the spacing limit and lose the final character.
  const double sent_until =
      std::min(static_cast<double>(main_.last_hop), static_cast<double>(main_.first_hop) + nearest(0.5 * h));
  const double spacing = (sent_until - static_cast<double>(previous_.first_hop)) / h;
  const bool accepted = main_.hops >= 2 && main_.peak_snr_db >= kTrackingSnr &&
                        main_.peak_power >= kFinalTonePower * previous_.power && step != 0 && residual <= 0.3 &&
                        spacing < 2.15;
  if (!accepted) {
    // Once the signal is gone, a plateau this weak is what followed the last
    // tone (already decided against the one before), not a tone of its own.
    if (!tone_strength(main_.peak_power, previous_.power)) return LastSymbol::none;
    return main_.peak_power >= 0.08 * previous_.power ? LastSymbol::uncertain : LastSymbol::undecodable;
  }
  const double c = std::min(1.0, (main_.peak_snr_db - 10.0) / 12.0) * 0.6 + (1.0 - residual / 0.42) * 0.4;
  events_.record_decision_confidence(c);
  record_snr(std::min(main_.peak_snr_db, previous_.snr_db));
  add_symbol_power(main_.peak_power);
  decide(static_cast<std::uint8_t>(step - 1), c);
  previous_.valid = false;
  return LastSymbol::decided;
}

void FsqSymbolTracker::finish_reception(ReceptionEnd end) {
  // The last symbol, while still acquiring.
  bool synced_now = acquisition_state == synced;
  if (end == ReceptionEnd::carrier_lost && acquisition_state == acquiring && main_.active && previous_.valid &&
      previous_.first_hop < main_.last_hop) {
    const ToneStep ts = measure_step(main_.peak_position, previous_.position);
    const int step = ts.step;
    const double residual = ts.residual;
    const double spacing =
        (static_cast<double>(main_.last_hop) - static_cast<double>(previous_.first_hop)) / params_.hops_per_symbol;
    if (main_.hops > 2 && main_.peak_snr_db >= kAcquisitionSnr && residual <= 0.3 && step != 0 && spacing >= 0.55 &&
        spacing <= 1.65) {
      handle_acquisition_transition(main_, step, residual, spacing, true);
      if (acquisition_state == synced) {
        previous_.valid = false;  // the final plateau was the confirming transition
        synced_now = true;
      }
    }
  }
  LastSymbol last = LastSymbol::none;
  if (synced_now) last = sync_active_ ? sync_finish() : decide_last_plateau(end);
  sync_settle(true);
  bool drop = last == LastSymbol::undecodable;
  if (last == LastSymbol::uncertain) {
    events_.reception_flags |= reception_flag::tail_uncertain;
    set_damage(kTailUncertain);
    drop = true;
  }
  if (drop) {
    if (events_.pending_valid) {
      events_.reception_flags |= reception_flag::tail_uncertain | reception_flag::trailing_dropped;
      set_damage(kTrailingDropped);
      drop_pending_codeword();
    }
  } else if (events_.pending_valid) {
    const SymbolDecisionEvidence first = events_.pending_evidence;
    const auto initial = static_cast<std::uint8_t>(events_.pending_initial);
    drop_pending_codeword();
    events_.emit_codeword(initial, 0, first, nullptr);
  }

  SignalMetrics final_metrics = events_.event_metrics();
  double snr = 0.0;
  final_metrics.snr_valid = analyzer_.calibrated_snr(snr);
  final_metrics.snr_db = final_metrics.snr_valid ? snr : 0.0;
  if (events_.confidence_count != 0) {
    final_metrics.mean_confidence = events_.confidence_sum / static_cast<double>(events_.confidence_count);
  }
  if (events_.diagnostics_enabled && text_held() && events_.damage_reason != nullptr) {
    events_.queue_event_raw(ModemEventType::diagnostic, events_.damage_reason, final_metrics, true);
  }
  if (analyzer_.lock_reported) {
    analyzer_.lock_reported = false;
    events_.queue_event_raw(ModemEventType::signal_state, "lost", final_metrics, false);
  }
  if (analyzer_.reception_open) {
    analyzer_.reception_open = false;
    events_.queue_event_raw(ModemEventType::reception_ended, "", final_metrics, false);
  }
  if (events_.reception != 0) {
    if (static_cast<std::uint32_t>(end) >= 2) events_.reception_flags |= reception_flag::cut_short;
    events_.flush_loss_record();
    FsqPhysicalEvent e;
    e.kind = FsqPhysicalEventKind::terminal_summary;
    e.metrics = final_metrics;
    auto& s = e.summary;
    static constexpr std::uint32_t kEndCodes[] = {0, 1, 2, 3, 6, 4};
    s.event_watermark = events_.physical_stats().last_event_sequence + 1;
    s.chunk_watermark = events_.chunk_sequence;
    s.end_code = kEndCodes[static_cast<std::uint32_t>(end)];
    s.reception_flags = events_.reception_flags;
    s.start_stream_epoch = events_.start_stream_epoch;
    s.start_sample_index = events_.start_sample_index;
    s.end_stream_epoch = events_.stream_epoch;
    s.end_sample_index = events_.clock.last_sample_index();
    s.loss_epoch_count = events_.loss_epoch + 1;
    s.fades = events_.fades;
    s.gaps = events_.gaps;
    s.acquisition_discarded = acquisition_discarded;
    s.decided_symbols = events_.decided_symbols;
    s.erased_symbols = events_.erased_symbols;
    s.symbols_processed = events_.symbols_processed;
    s.invalid_codewords = events_.invalid_codewords;
    s.characters_decoded = events_.characters_decoded;
    s.events_dropped = events_.events_dropped;
    s.chunks_dropped = events_.chunks_dropped;
    s.chunk_bytes_dropped = events_.chunk_bytes_dropped;
    s.min_confidence = events_.confidence_count != 0 ? events_.confidence_min : 0.0;
    s.mean_confidence = final_metrics.mean_confidence;
    if (events_.confidence_count == 0) s.mean_confidence = 0.0;
    if (snr_count != 0) {
      s.snr_min_db = snr_min;
      s.snr_max_db = snr_max;
      s.snr_p10_db = snr_histogram_percentile(snr_histogram, snr_count, snr_min, snr_max, 0.1);
      s.snr_median_db = snr_histogram_percentile(snr_histogram, snr_count, snr_min, snr_max, 0.5);
    }
    s.snr_count = snr_count;
    s.frequency_offset_hz = final_metrics.frequency_offset_hz;
    s.start_time = events_.start_time;
    s.end_time = events_.clock.event_time_ns();
    events_.queue_physical_event(e, true);
    events_.reception = 0;
  }
  // Back to idle.
  reception_end_hop_ = current_hop_;
  events_.clear_decoding();
  reset_symbol_tracking();
  events_.reset_confidence();
  events_.fades = 0;
  analyzer_.signal_level = 0.0;
  rereference_count = 0;
  analyzer_.afc_offset_tones = 0.0;
  analyzer_.afc_valid = false;
  return_weak_hops_ = 0;
  return_to_centre_pending = analyzer_.bank_offset != 0;
  events_.latched_metrics = {};
  events_.latched_valid = false;
  if ((end == ReceptionEnd::receive_reset || end == ReceptionEnd::reconfigured) && analyzer_.busy) {
    analyzer_.busy = false;
    events_.queue_event_raw(ModemEventType::channel_busy, "clear", final_metrics, false);
  }
}

}  // namespace tandrel::native::detail
