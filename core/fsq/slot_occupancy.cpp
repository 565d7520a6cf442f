#include "core/fsq/slot_occupancy.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/fsq/goertzel_lanes.h"
#include "core/station/no_fuzz_coverage.h"

namespace tandrel {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kEulerGamma = 0.5772156649;
constexpr double kTinyPower = 1e-30;

double db_to_ratio(double db) { return std::pow(10.0, db / 10.0); }

// The element at size / 2 after partial ordering; reorders `values`.
double upper_median(std::vector<double>& values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// Probes worked side by side in one pass over a block, sixteen at a time.
constexpr std::size_t kSlotOccupancyLanes = detail::kGoertzelLanes;

// One sample through four probes: the one-probe recurrence's arithmetic, in
// the same order. By reference: a 32-byte vector passed by value changes the
// calling convention where AVX is off, which the compiler warns of.
struct SlotOccupancyStep {
  [[gnu::always_inline]] static void run(detail::GoertzelV4& s1, detail::GoertzelV4& s2, const detail::GoertzelV4& a,
                                         double v) {
    const detail::GoertzelV4 next = v + a * s1 - s2;
    s2 = s1;
    s1 = next;
  }
};

// The power at sixteen probes over a block (Goertzel), side by side.
[[gnu::always_inline]] inline void slot_occupancy_goertzel16_body(const double* x, std::size_t n, const double* a,
                                                                  double norm, double* out) {
  double s1[kSlotOccupancyLanes] = {};
  double s2[kSlotOccupancyLanes] = {};
  detail::goertzel_lanes16<SlotOccupancyStep>(x, n, a, s1, s2);
  for (std::size_t j = 0; j < kSlotOccupancyLanes; ++j) out[j] = (s1[j] * s1[j] + s2[j] * s2[j] - a[j] * s1[j] * s2[j]) / norm;
}

using SlotOccupancyGoertzelFn = void (*)(const double*, std::size_t, const double*, double, double*);

// Every sample is zero (of either sign). Sixteen at a time without an early
// exit: noise fails it in the first sixteen, and silence is read to the end.
bool block_is_zero(const double* x, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    bool zero = true;
    for (std::size_t j = 0; j < 16; ++j) zero = zero && x[i + j] == 0.0;
    if (!zero) return false;
  }
  for (; i < n; ++i) {
    if (x[i] != 0.0) return false;
  }
  return true;
}

KELDRIN_NO_FUZZ_COVERAGE void slot_occupancy_goertzel16_plain(const double* x, std::size_t n, const double* a,
                                                              double norm, double* out) {
  slot_occupancy_goertzel16_body(x, n, a, norm, out);
}

// No fused multiply-add in either form: AVX2 alone does not enable one, so
// both round each product and each sum as the one-probe recurrence does.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
KELDRIN_NO_FUZZ_COVERAGE __attribute__((target("avx2"))) void slot_occupancy_goertzel16_avx2(
    const double* x, std::size_t n, const double* a, double norm, double* out) {
  slot_occupancy_goertzel16_body(x, n, a, norm, out);
}

SlotOccupancyGoertzelFn slot_occupancy_goertzel16_choice() {
  return __builtin_cpu_supports("avx2") != 0 ? &slot_occupancy_goertzel16_avx2 : &slot_occupancy_goertzel16_plain;
}
#else
SlotOccupancyGoertzelFn slot_occupancy_goertzel16_choice() { return &slot_occupancy_goertzel16_plain; }
#endif

}  // namespace

SlotOccupancyOptions occupancy_options_at(std::uint32_t sample_rate_hz) {
  constexpr double kDefaultRate = 16000.0;
  SlotOccupancyOptions o;
  const double scale = static_cast<double>(sample_rate_hz) / kDefaultRate;
  const auto scaled = [scale](std::uint64_t samples) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(samples) * scale));
  };
  o.block_size = std::max<std::uint64_t>(64, scaled(o.block_size));
  o.hop_size = std::clamp<std::uint64_t>(scaled(o.hop_size), 1, o.block_size);
  return o;
}

SlotOccupancyDetector::SlotOccupancyDetector(std::vector<double> centres_hz, double bandwidth_hz,
                                             std::uint32_t sample_rate_hz, SlotOccupancyOptions options)
    : options_(options) {
  if (options_.block_size < 64) throw std::invalid_argument("SlotOccupancyDetector: block_size too small");
  if (options_.hop_size == 0 || options_.hop_size > options_.block_size) {
    throw std::invalid_argument("SlotOccupancyDetector: hop_size out of range");
  }
  if (sample_rate_hz == 0) throw std::invalid_argument("SlotOccupancyDetector: sample rate is zero");
  if (!(bandwidth_hz > 0.0)) throw std::invalid_argument("SlotOccupancyDetector: bandwidth must be positive");
  if (options_.floor_window_entries == 0 || options_.floor_entry_blocks == 0) {
    throw std::invalid_argument("SlotOccupancyDetector: empty noise-floor window");
  }

  const std::size_t n = static_cast<std::size_t>(options_.block_size);
  window_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
  }
  windowed_.resize(n);
  buffer_.reserve(n + static_cast<std::size_t>(options_.hop_size));

  const double bin_hz = static_cast<double>(sample_rate_hz) / static_cast<double>(n);
  const double half_band = bandwidth_hz / 2.0;
  const double last_bin = static_cast<double>(n / 2) - 1.0;  // bins at or above N/2 are left out
  tracks_.resize(centres_hz.size());
  for (std::size_t s = 0; s < centres_hz.size(); ++s) {
    SlotTrack& track = tracks_[s];
    track.floor_history.assign(static_cast<std::size_t>(options_.floor_window_entries), 0.0);
    const double lo = std::max(1.0, std::ceil((centres_hz[s] - half_band) / bin_hz));
    const double hi = std::min(last_bin, (centres_hz[s] + half_band) / bin_hz);
    track.first_probe = probes_.size();
    if (!(lo <= hi)) continue;  // no bin inside, or a centre that is not a number
    for (double k = lo; k <= hi; k += 1.0) probes_.push_back(2.0 * std::cos(kTwoPi * k / static_cast<double>(n)));
    track.probes = probes_.size() - track.first_probe;
  }
  // The last pass is filled up with unused lanes, which cost no more time
  // than leaving them out.
  probes_.resize((probes_.size() + kSlotOccupancyLanes - 1) / kSlotOccupancyLanes * kSlotOccupancyLanes, 0.0);
  powers_.resize(probes_.size());
}

void SlotOccupancyDetector::process(const float* samples, std::size_t count) {
  if (samples == nullptr || count == 0 || tracks_.empty()) return;
  const std::size_t n = window_.size();
  const std::size_t hop = static_cast<std::size_t>(options_.hop_size);
  std::size_t offset = 0;
  while (offset < count) {
    // Top the buffer up to one block at a time so it never grows past N + hop.
    const std::size_t take = std::min(count - offset, n - std::min(n, buffer_.size()));
    buffer_.insert(buffer_.end(), samples + offset, samples + offset + take);
    offset += take;
    if (buffer_.size() < n) break;
    analyze_block();
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(hop));
  }
}

void SlotOccupancyDetector::reset() {
  for (SlotTrack& t : tracks_) {
    t.band_power = 0.0;
    t.tonality = 1.0;
    t.running_minimum = 0.0;
    std::fill(t.floor_history.begin(), t.floor_history.end(), 0.0);
    t.history_position = 0;
    t.period_blocks = 0;
    t.floor_estimate = 0.0;
    t.floor_power = 0.0;
    t.primed = false;
    t.busy = false;
    t.busy_run = 0;
    t.clear_run = 0;
  }
  buffer_.clear();
}

void SlotOccupancyDetector::analyze_block() {
  const std::size_t n = window_.size();
  for (std::size_t i = 0; i < n; ++i) windowed_[i] = static_cast<double>(buffer_[i]) * window_[i];

  // Every slot's probes in one run of passes, sixteen a pass whichever slot
  // they belong to: a slot's probes no longer fill a pass of their own, so
  // the passes wasted on unused lanes are at most one a block. Each probe's
  // power is its own recurrence's, whatever probes share its pass.
  const double norm = 0.25 * static_cast<double>(n) * static_cast<double>(n);
  static const SlotOccupancyGoertzelFn goertzel16 = slot_occupancy_goertzel16_choice();
  if (block_is_zero(windowed_.data(), n)) {
    // Digital silence (a muted or idle sound card): every recurrence stays at
    // zero, of either sign, so every power is s1² + s2² - a s1 s2 = +0 over
    // the norm, which is +0; the passes would only work that out.
    std::fill(powers_.begin(), powers_.end(), 0.0);
  } else {
    for (std::size_t first = 0; first < probes_.size(); first += kSlotOccupancyLanes) {
      goertzel16(windowed_.data(), n, probes_.data() + first, norm, powers_.data() + first);
    }
  }

  for (SlotTrack& t : tracks_) {
    measure(t);
    if (t.probes != 0) track_floor(t);
  }

  scratch_.clear();
  for (const SlotTrack& t : tracks_) {
    if (t.primed && t.probes != 0) scratch_.push_back(t.floor_estimate);
  }
  const bool has_cap = scratch_.size() >= 3;
  const double cap = has_cap ? upper_median(scratch_) * db_to_ratio(options_.floor_cap_db) : 0.0;
  for (SlotTrack& t : tracks_) decide(t, cap, has_cap);
}

void SlotOccupancyDetector::measure(SlotTrack& t) {
  if (t.probes == 0) {
    t.band_power = 0.0;
    t.tonality = 1.0;
    return;
  }
  const std::size_t count = t.probes;
  const double* const powers = powers_.data() + t.first_probe;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) sum += powers[i];
  t.band_power = sum / static_cast<double>(count);

  double peak = 0.0;
  std::size_t at = 0;
  if (count < 3) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i == 0 || powers[i] > peak) {
        peak = powers[i];
        at = i;
      }
    }
  } else {
    for (std::size_t c = 1; c + 1 < count; ++c) {
      const double mean = (powers[c - 1] + powers[c] + powers[c + 1]) / 3.0;
      if (mean > peak) {
        peak = mean;
        at = c;
      }
    }
  }

  scratch_.assign(powers, powers + count);
  double floor = std::max(kTinyPower, upper_median(scratch_));
  const std::size_t k = std::min<std::size_t>({static_cast<std::size_t>(options_.tonality_outer_bins), at, count - 1 - at});
  if (options_.tonality_inner_bins < k) {
    scratch_.clear();
    for (std::size_t j = at - k; j <= at + k; ++j) {
      const std::size_t distance = j > at ? j - at : at - j;
      if (distance > options_.tonality_inner_bins) scratch_.push_back(powers[j]);
    }
    floor = std::max(kTinyPower, upper_median(scratch_));
  }
  t.tonality = peak / floor;
}

void SlotOccupancyDetector::track_floor(SlotTrack& t) const {
  if (!t.primed) {
    t.running_minimum = t.band_power;
    std::fill(t.floor_history.begin(), t.floor_history.end(), t.band_power);
    t.primed = true;
    t.period_blocks = 1;
  } else {
    t.running_minimum = std::min(t.running_minimum, t.band_power);
    ++t.period_blocks;
  }
  if (t.period_blocks >= options_.floor_entry_blocks) {
    t.floor_history[t.history_position] = t.running_minimum;
    t.history_position = (t.history_position + 1) % t.floor_history.size();
    t.running_minimum = t.band_power;
    t.period_blocks = 0;
  }
  double least = t.running_minimum;
  for (const double h : t.floor_history) least = std::min(least, h);
  t.floor_estimate = std::max(options_.floor_min_power, options_.floor_scale * least);
}

void SlotOccupancyDetector::decide(SlotTrack& t, double cap, bool has_cap) const {
  if (t.probes == 0) {
    t.busy = false;
    return;
  }
  const double estimate = has_cap ? std::min(t.floor_estimate, cap) : t.floor_estimate;
  t.floor_power = std::max(options_.floor_min_power, estimate);
  const double ratio = t.band_power / t.floor_power;

  const double busy_ratio = db_to_ratio(options_.busy_margin_db);
  const double release_ratio = db_to_ratio(options_.release_margin_db);
  const double reference =
      std::log(static_cast<double>(std::max<std::uint64_t>(2, options_.tonality_reference_probes))) + kEulerGamma;
  const double probes = t.probes < 3 ? 2.0 : static_cast<double>(t.probes);
  const double threshold =
      std::pow(10.0, (10.0 * std::log10((std::log(probes) + kEulerGamma) / reference) + options_.tonality_margin_db) / 10.0);
  const bool tonal = t.tonality >= threshold;
  const bool loud = t.band_power >= options_.loud_power;

  bool busy_evidence = false;
  if (ratio >= busy_ratio) {
    busy_evidence = tonal || loud;
  } else if (loud) {
    busy_evidence = true;
  } else if (ratio >= release_ratio && tonal) {
    // Between the margins with a tone present: neither evidence, both runs restart.
    t.busy_run = 0;
    t.clear_run = 0;
    return;
  }

  if (busy_evidence) {
    t.clear_run = 0;
    ++t.busy_run;
    if (t.busy_run >= options_.busy_blocks) t.busy = true;
  } else {
    t.busy_run = 0;
    ++t.clear_run;
    if (t.clear_run >= options_.release_blocks) t.busy = false;
  }
}

bool SlotOccupancyDetector::busy(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  return t != nullptr && t->busy;
}

bool SlotOccupancyDetector::any_busy() const {
  return std::any_of(tracks_.begin(), tracks_.end(), [](const SlotTrack& t) { return t.busy; });
}

double SlotOccupancyDetector::snr_db(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  if (t == nullptr) return 0.0;
  const double floor = std::max(options_.floor_min_power, t->floor_power);
  if (!(floor > 0.0) || !(t->band_power > 0.0)) return 0.0;
  return 10.0 * std::log10(t->band_power / floor);
}

double SlotOccupancyDetector::floor_power(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  return t == nullptr ? 0.0 : t->floor_power;
}

double SlotOccupancyDetector::band_power(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  return t == nullptr ? 0.0 : t->band_power;
}

double SlotOccupancyDetector::tonality_db(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  return t == nullptr ? 0.0 : 10.0 * std::log10(std::max(kTinyPower, t->tonality));
}

std::size_t SlotOccupancyDetector::probe_count(std::size_t slot) const {
  const SlotTrack* t = track(slot);
  return t == nullptr ? 0 : t->probes;
}

}  // namespace tandrel
