#include "core/ax25/afsk1200_conditioner.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/ax25/ax25_frame.h"
#include "core/station/no_fuzz_coverage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if KELDRIN_AFSK_AVX2_PATH
#include <immintrin.h>
#endif

// Short loops of a fixed count unrolled: accumulators stay in registers,
// and no loop branch is left to mispredict beside the branches inside.
#if defined(__clang__)
#define KELDRIN_AFSK_UNROLL _Pragma("clang loop unroll(full)")
#else
#define KELDRIN_AFSK_UNROLL _Pragma("GCC unroll 16")
#endif

namespace tandrel::ax1200::detail {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000.0;
constexpr std::size_t kPackedWords = Demodulator::kRawBits / 64;

// ---------------------------------------------------------------- switches

AdmissionPolicy process_policy() {
  static const AdmissionPolicy policy = [] {
    const char* v = std::getenv("KELDRIN_AX_ADMISSION");
    if (v == nullptr) return AdmissionPolicy::standard;
    const std::string_view s(v);
    if (s == "energy") return AdmissionPolicy::energy;
    if (s == "lock_snr") return AdmissionPolicy::lock_snr;
    return AdmissionPolicy::standard;
  }();
  return policy;
}

bool grid_may_borrow_lock() {
  static const bool on = [] {
    const char* v = std::getenv("KELDRIN_AX_GRID_LOCK");
    return v == nullptr || std::string_view(v) == "1";
  }();
  return on;
}

std::size_t tracker_views() {
  static const std::size_t views = [] {
    const char* v = std::getenv("KELDRIN_AX_TRACKER_VIEWS");
    return v != nullptr && std::string_view(v) == "1" ? std::size_t{1} : std::size_t{3};
  }();
  return views;
}

std::span<const double> tracker_biases() {
  static constexpr double kFive[] = {-3, -1.5, 0, 1.5, 3};
  static constexpr double kNine[] = {-6, -4.5, -3, -1.5, 0, 1.5, 3, 4.5, 6};
  // A TRACK clock starts at bias + 10, and its arithmetic (the clock error's
  // quotient, the conversions of its base) holds for a base in (0, 21].
  constexpr auto within_six = [](const auto& biases) {
    for (const double b : biases) {
      if (!(b >= -6.0 && b <= 6.0)) return false;
    }
    return true;
  };
  static_assert(within_six(kFive) && within_six(kNine));
  static const bool nine = [] {
    const char* v = std::getenv("KELDRIN_AX_TRACKER_BIASES");
    return v != nullptr && std::string_view(v) == "9";
  }();
  return nine ? std::span<const double>(kNine) : std::span<const double>(kFive);
}
constexpr std::size_t kMaxTrackBiases = 9;

std::atomic<bool> track_one_by_one{false};

}  // namespace

void prefer_track_slicers_one_by_one(bool one_by_one) {
  track_one_by_one.store(one_by_one, std::memory_order_relaxed);
}
bool track_slicers_one_by_one() { return track_one_by_one.load(std::memory_order_relaxed); }

namespace {

// ---------------------------------------------------------------- filter kernels

// The AVX2 forms where they are to be used (avx2_kernels), else the plain ones.
FirDotFn chosen_fir_dot() { return avx2_kernels() ? &fir_dot_avx2 : &fir_dot_plain; }
FirDot4Fn chosen_fir_dot4() { return avx2_kernels() ? &fir_dot4_avx2 : &fir_dot4_plain; }
FirDot4Fn chosen_fir_dot8() { return avx2_kernels() ? &fir_dot8_avx2 : &fir_dot8_plain; }

// ---------------------------------------------------------------- filter design

// Linear-phase FIR of `taps` taps whose magnitude follows `points`
// (frequency in Hz, gain in dB, interpolated linearly in dB), windowed.
std::vector<double> design_fir(std::size_t taps, std::span<const std::pair<double, double>> points, bool blackman) {
  const auto gain_at = [&](double f) {
    if (f <= points.front().first) return std::pow(10.0, points.front().second / 20.0);
    for (std::size_t i = 1; i < points.size(); ++i) {
      if (f <= points[i].first) {
        const auto [f0, g0] = points[i - 1];
        const auto [f1, g1] = points[i];
        const double db = g0 + (g1 - g0) * (f - f0) / (f1 - f0);
        return std::pow(10.0, db / 20.0);
      }
    }
    return std::pow(10.0, points.back().second / 20.0);
  };
  const std::size_t grid = 4096;
  const double m = (static_cast<double>(taps) - 1.0) / 2.0;
  // The weighted gain of each grid point is the same for every tap.
  std::vector<double> weighted(grid + 1);
  for (std::size_t k = 0; k <= grid; ++k) {
    const double omega = kPi * static_cast<double>(k) / grid;
    const double weight = (k == 0 || k == grid) ? 0.5 : 1.0;
    weighted[k] = weight * gain_at(omega / kPi * kRate / 2.0);
  }
  std::vector<double> h(taps, 0.0);
  for (std::size_t n = 0; n < taps; ++n) {
    double acc = 0.0;
    for (std::size_t k = 0; k <= grid; ++k) {
      const double omega = kPi * static_cast<double>(k) / grid;
      acc += weighted[k] * std::cos(omega * (static_cast<double>(n) - m));
    }
    acc /= grid;
    const double x = 2.0 * kPi * static_cast<double>(n) / (static_cast<double>(taps) - 1.0);
    const double window = blackman ? 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x) : 0.5 - 0.5 * std::cos(x);
    h[n] = acc * window;
  }
  return h;
}

// ---------------------------------------------------------------- deframer

// The parts of a deframer touched once per capture: kept apart from the
// per-bit state so that the thousands of slicers' hot state stays in cache.
struct CaptureMarks {
  std::uint64_t span_start = 0;
  double signal_at_flag = 0.0;
  double noise_at_flag = 0.0;
  // Where the run of flags before the capture began, from its second flag
  // on (the first may close the frame before): the span start when one
  // flag alone opened the capture.
  std::uint64_t run_start = 0;
};

struct DeframerStore : CaptureMarks {
  std::array<std::uint64_t, kPackedWords> packed{};
};

struct Deframer {
  // Bits gather in `word` and reach the store's `packed` 64 at a time: the
  // per-bit store into a large per-slicer buffer was the bank's main cost.
  std::uint64_t word = 0;
  // Bits since the last flag (a capture stops growing at kRawBits).
  std::uint16_t bit_count = 0;
  std::uint16_t locked_bits = 0;
  std::uint8_t shift = 0;
  std::uint8_t bits_seen = 0;
  bool has_level = false;
  bool level = false;
  bool collecting = false;
  bool span_known = false;
  // The capture the last flag ended held only a flag: flags came one
  // after another.
  bool in_run = false;

  void clear(DeframerStore& store) {
    word = 0;
    bit_count = locked_bits = 0;
    shift = bits_seen = 0;
    has_level = level = collecting = span_known = in_run = false;
    store.span_start = store.run_start = 0;
    store.signal_at_flag = store.noise_at_flag = 0.0;
  }

  // NRZI and HDLC on one level decision. Returns kNoFlag, kFlag (a flag:
  // the caller restarts the capture) or kFlagEndedCapture (a flag ended a
  // capture of at least 8 bits; the capture without the flag is then
  // bit_count - 8 bits, all flushed into the store's `packed`).
  static constexpr int kNoFlag = 0;
  static constexpr int kFlag = 1;
  static constexpr int kFlagEndedCapture = 2;
  template <bool kCountLocked>
  int push_level(bool mark, bool locked, DeframerStore& store) {
    if (!has_level) {
      has_level = true;
      level = mark;
      return kNoFlag;
    }
    const bool bit = mark == level;
    level = mark;
    if (collecting) {
      if (bit_count >= Demodulator::kRawBits) {
        collecting = false;
      } else {
        word |= static_cast<std::uint64_t>(bit) << (bit_count & 63);
        ++bit_count;
        if ((bit_count & 63) == 0) {
          store.packed[(bit_count - 1) / 64] = word;
          word = 0;
        }
        if constexpr (kCountLocked) locked_bits = static_cast<std::uint16_t>(locked_bits + (locked ? 1 : 0));
      }
    }
    shift = static_cast<std::uint8_t>((shift >> 1) | (bit ? 0x80 : 0));
    if (bits_seen < 8) ++bits_seen;
    if (shift != 0x7E || bits_seen < 8) return kNoFlag;
    if (!collecting || bit_count < 8) return kFlag;
    if ((bit_count & 63) != 0) store.packed[bit_count / 64] = word;
    return kFlagEndedCapture;
  }
  void restart(std::uint64_t stream_index, double signal, double noise, DeframerStore& store) {
    const bool only_a_flag = collecting && bit_count == 8;
    collecting = true;
    word = 0;
    bit_count = 0;
    locked_bits = 0;
    store.span_start = stream_index == 0 ? 0 : stream_index - 1;
    if (!only_a_flag || !in_run) store.run_start = store.span_start;
    in_run = only_a_flag;
    span_known = true;
    store.signal_at_flag = signal;
    store.noise_at_flag = noise;
  }
};

// Whether the capture under way holds seven 1 bits in a row (an abort),
// which no frame does: its words in the store, then the word being filled.
bool holds_abort(const Deframer& d, const DeframerStore& store) {
  std::uint32_t run = 0;
  const auto scan = [&run](std::uint64_t bits, std::size_t count) {
    std::uint64_t x = count == 64 ? bits : bits & ((std::uint64_t{1} << count) - 1);
    // A run carried from the word before, continued by this word's first bits.
    if (run + static_cast<std::uint32_t>(std::countr_one(x)) >= 7) return true;
    std::uint64_t y = x;
    for (int shift = 1; shift < 7; ++shift) y &= x >> shift;
    if (y != 0) return true;
    // Only the last word is partial, and nothing follows it.
    run = static_cast<std::uint32_t>(std::countl_one(x));
    return false;
  };
  const std::size_t full = d.bit_count / 64u;
  for (std::size_t w = 0; w < full; ++w)
    if (scan(store.packed[w], 64)) return true;
  const std::size_t rest = d.bit_count % 64u;
  return rest != 0 && scan(d.word, rest);
}

// Bits 32c to 32c + 31 of a capture stored packed, least significant first.
auto packed_chunks(const DeframerStore& store) {
  return [&packed = store.packed](std::size_t c) {
    return static_cast<std::uint32_t>(packed[c / 2] >> (32 * (c % 2)));
  };
}


void trace_line(const char* label, unsigned number, std::uint64_t key, const std::uint8_t* octets, std::size_t count,
                int fcs_ok, int ui_ok, unsigned fcs_xor, bool with_octets) {
  std::fprintf(stderr, "%s %u %llu %zu %d %d %016llx %04x ", label, number, static_cast<unsigned long long>(key),
               count, fcs_ok, ui_ok, static_cast<unsigned long long>(octets_fnv1a(octets, count)), fcs_xor);
  if (with_octets)
    for (std::size_t i = 0; i < count; ++i) std::fprintf(stderr, "%02x", octets[i]);
  std::fputc('\n', stderr);
}

// ---------------------------------------------------------------- band meter

struct BandMeter {
  std::array<Biquad, 4> signal{};
  std::array<Biquad, 4> noise{};
  double signal_power = 0.0;
  double noise_power = 0.0;
  double noise_scale = 1.0;
  std::array<double, RxConditioner::kPiece> signal_out{};
  std::array<double, RxConditioner::kPiece> noise_out{};

  void design() {
    signal[0].design(true, 1000, kRate);
    signal[1].design(true, 1000, kRate);
    signal[2].design(false, 2400, kRate);
    signal[3].design(false, 2400, kRate);
    noise[0].design(true, 3400, kRate);
    noise[1].design(true, 3400, kRate);
    noise[2].design(false, 7000, kRate);
    noise[3].design(false, 7000, kRate);
    signal_power = noise_power = 0.0;
  }
  void build() {
    design();
    double es = 0.0;
    double en = 0.0;
    for (int i = 0; i < 16383; ++i) {
      const double x = i == 0 ? 1.0 : 0.0;
      double s = x;
      double n = x;
      for (auto& b : signal) s = b.step(s);
      for (auto& b : noise) n = b.step(n);
      es += s * s;
      en += n * n;
    }
    noise_scale = en > 0.0 ? es / en : 1.0;
    design();
  }
  void process(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const double x = std::isfinite(samples[i]) ? samples[i] : 0.0;
      double s = x;
      double n = x;
      for (auto& b : signal) s = b.step(s);
      for (auto& b : noise) n = b.step(n);
      signal_power += 0.0025 * (s * s - signal_power);
      noise_power += 0.0025 * (n * n - noise_power);
      signal_out[i] = signal_power;
      noise_out[i] = noise_power;
    }
  }
};

// ---------------------------------------------------------------- candidates

// What the main demodulator (RAW) had measured at the end of a piece.
struct RawMeasured {
  SignalMetrics metrics{};
  Demodulator::SnrReadings snr{};
};

// The SNR of a frame a path behind RAW recovered, over stream samples
// [first, last]: RAW's reading made over it, which covered at least half of
// it and ended with it (a reading that ran on past it is mostly of what came
// after). Otherwise none: RAW's figure then is of another frame, of part of
// this one or of the noise, and no figure is true where a wrong one is not.
std::optional<double> snr_over(const Demodulator::SnrReadings& readings, std::uint64_t first, std::uint64_t last) {
  constexpr std::uint64_t kEndSlack = 16 * 40;  // two flags
  for (const Demodulator::SnrReading& r : readings) {
    if (!r.valid || r.last > last + kEndSlack) continue;
    const std::uint64_t from = std::max(r.first, first);
    const std::uint64_t to = std::min(r.last, last);
    if (to > from && 2 * (to - from) >= last - first) return r.snr_db;
  }
  return std::nullopt;
}

struct Slot {
  std::uint8_t state = 0;  // 0 empty, 1 pending, 2 delivered, 3 outvoted
  std::uint32_t score = 0;
  std::uint64_t key = 0;
  Demodulator* owner = nullptr;
  std::size_t count = 0;
  std::array<std::uint8_t, kMaxCaptureOctets + 1> octets{};
  FrameEvent event{};
  // Where the flags before the frame began.
  std::uint64_t run_start = 0;
  // Captures of the same length and time that failed the checks, and per
  // bit how many of them read it otherwise than this candidate.
  std::uint32_t others = 0;
  std::array<std::uint16_t, kMaxDataBits + 8> against{};
};

struct Settings {
  AdmissionPolicy policy = AdmissionPolicy::standard;
  std::size_t min_bits = 144;
  double snr_margin_db = 3.0;
  double noise_scale = 1.0;
};

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool same_octets(const Slot& s, const std::uint8_t* octets, std::size_t count) {
  return s.count == count && std::memcmp(s.octets.data(), octets, count) == 0;
}

constexpr std::size_t kCaptureChunks = Demodulator::kRawBits / 32;

// The last capture that could be a frame, with its octets and check
// sequence: the slicers of a recovery path hear a real frame alike, hundreds
// of times over, and unstuffing and checking each copy was most of an offer.
struct UnstuffedCapture {
  bool known = false;
  std::size_t raw_bits = 0;
  std::array<std::uint32_t, kCaptureChunks> chunks{};
  std::array<std::uint8_t, kMaxCaptureOctets + 1> octets{};
  std::uint16_t computed = 0;
};

// A recovery candidate is decided this long after its end.
constexpr std::uint64_t kArbitrationSamples = 960;
constexpr std::uint32_t kGridMinVotes = 2;
// A GRID candidate with one vote is still upheld when at least this many
// failed captures of its length lie beside it and their majority reads at
// most kMajorityMaxBits of its bits otherwise.
constexpr std::uint32_t kMajorityMinCaptures = 16;
constexpr std::size_t kMajorityMaxBits = 6;

struct Candidates {
  std::array<Slot, 8> slots{};
  // Running digest of every capture offered, for tests.
  std::uint64_t digest = 0xcbf29ce484222325ull;
  UnstuffedCapture last{};
  // The GRID demodulator, whose candidates need kGridMinVotes.
  const Demodulator* grid_owner = nullptr;
  // The TRACK demodulator, and the stretches of audio of the last frames it
  // delivered (as the plain paths' frame extents, from the run of flags
  // before each), which GRID leaves out.
  const Demodulator* track_owner = nullptr;
  std::array<Demodulator::FrameExtent, Demodulator::kFrameExtents> track_extents{};
  std::size_t next_track_extent = 0;
  std::uint64_t track_delivered = 0;

  // `run_start` is where the flags before the frame began.
  void deliver(Demodulator& owner, FrameEvent& e, std::uint64_t run_start) {
    e.sequence = owner.next_sequence();
    e.epoch = owner.epoch();
    owner.frame_sink_push(e);
    if (&owner != track_owner || e.span_sample_rate_hz == 0) return;
    track_extents[next_track_extent] =
        Demodulator::FrameExtent{std::min(run_start, e.span_start_sample), e.span_end_sample};
    next_track_extent = (next_track_extent + 1) % track_extents.size();
    ++track_delivered;
  }

  void clear() {
    for (Slot& s : slots) s.state = 0;
  }

  // A capture that passed the recovery admission.
  // The capture's bits are read 32 at a time through `chunk`; its octets are
  // unstuffed only when it can be a frame.
  // Inline, so that its unstuffing is compiled in the caller's form.
  template <typename Chunk32>
  [[gnu::always_inline]] inline void offer(const char* label, unsigned index, Chunk32 chunk, bool span_known,
             const CaptureMarks& store, std::size_t raw_bits, Demodulator& owner, int admission,
             const Settings& settings, const BandMeter* meter, std::size_t piece_index) {
    if (admission == 0 || raw_bits < 144) return;
    // The judgement reads every chunk of a capture that can be a frame, so
    // they are kept as read.
    std::array<std::uint32_t, kCaptureChunks> chunks;
    const UnstuffResult r = unstuff_outcome([&](std::size_t c) { return chunks[c] = chunk(c); }, raw_bits);
    if (!note(label, index, owner, raw_bits, r)) return;
    judge(label, index, chunks.data(), span_known, store, raw_bits, r, owner, admission, settings, meter, piece_index);
  }

  // An offered capture into the digest. Returns whether it can be a frame.
  bool note(const char* label, unsigned index, const Demodulator& owner, std::size_t raw_bits,
            const UnstuffResult& r) {
    for (const std::uint64_t v : {static_cast<std::uint64_t>(label[0]), static_cast<std::uint64_t>(index),
                                  owner.modem_sample(), static_cast<std::uint64_t>(raw_bits),
                                  static_cast<std::uint64_t>(r.data_bits),
                                  static_cast<std::uint64_t>(r.aborted) * 2 + (r.overlong ? 1 : 0)})
      digest = (digest ^ v) * 0x100000001b3ull;
    return can_be_frame(r);
  }
  static bool can_be_frame(const UnstuffResult& r) {
    return !r.aborted && !r.overlong && r.data_bits >= 144 && r.data_bits % 8 == 0;
  }

  // An offered capture that can be a frame, its bits 32 at a time in
  // `chunks` (the last one is masked here): admitted or not, then placed.
  void judge(const char* label, unsigned index, std::uint32_t* chunks, bool span_known, const CaptureMarks& store,
             std::size_t raw_bits, const UnstuffResult& r, Demodulator& owner, int admission,
             const Settings& settings, const BandMeter* meter, std::size_t piece_index) {
    const std::size_t count = r.data_bits / 8;
    const std::size_t used = (raw_bits + 31) / 32;
    if (raw_bits % 32 != 0) chunks[used - 1] &= (std::uint32_t{1} << (raw_bits % 32)) - 1;
    if (!last.known || last.raw_bits != raw_bits ||
        std::memcmp(last.chunks.data(), chunks, used * sizeof chunks[0]) != 0) {
      last.known = true;
      last.raw_bits = raw_bits;
      std::copy(chunks, chunks + used, last.chunks.begin());
      unstuff_chunked([chunks](std::size_t c) { return chunks[c]; }, raw_bits, &last.octets);
      last.computed = link_fcs(last.octets.data(), count - 2);
    }
    const std::array<std::uint8_t, kMaxCaptureOctets + 1>& octets = last.octets;
    const std::uint64_t key = owner.modem_sample();
    const std::uint16_t computed = last.computed;
    const std::uint16_t received = static_cast<std::uint16_t>(octets[count - 2] | (octets[count - 1] << 8));
    const bool fcs_ok = computed == received;
    if (candidate_trace_enabled()) {
      const bool ui = fcs_matches(octets.data(), count);
      const unsigned x = static_cast<unsigned>(computed ^ received);
      trace_line(label, index, key, octets.data(), count, fcs_ok, ui, x, fcs_ok || (x & 0xFF) == 0);
    }
    if (admission != 1) {
      if (raw_bits + 8 < settings.min_bits) return;
      if (admission == 3 && meter != nullptr) {
        const double s = std::max(0.0, meter->signal_out[piece_index] - store.signal_at_flag);
        const double n = std::max(0.0, meter->noise_out[piece_index] - store.noise_at_flag) * settings.noise_scale;
        if (10.0 * std::log10(std::max(1e-18, s) / std::max(1e-18, n)) < settings.snr_margin_db) return;
      }
    }
    place(octets, count, fcs_ok, key, owner, span_known, store.span_start, store.run_start);
  }

  // An admitted capture: a vote for a pending copy, a new pending candidate,
  // or, with every slot taken, a frame delivered without a vote.
  void place(const std::array<std::uint8_t, kMaxCaptureOctets + 1>& octets, std::size_t count, bool fcs_ok,
             std::uint64_t key, Demodulator& owner, bool span_known, std::uint64_t span_start,
             std::uint64_t run_start) {
    for (Slot& s : slots) {
      if (s.state != 0 && distance(s.key, key) <= 1200 && same_octets(s, octets.data(), count)) {
        if (s.state == 1) ++s.score;
        return;
      }
    }
    // The slicers try thousands of bit patterns a frame: the check sequence
    // alone would let wrong ones through.
    if (!fcs_ok || !fcs_matches_well_formed(octets.data(), count)) {
      tally(octets.data(), count, key, owner);
      return;
    }
    FrameEvent e;
    e.kind = FrameEvent::kFrame;
    e.metrics = owner.metrics();
    const std::uint64_t end = owner.current_stream_index();
    const std::uint64_t bit_samples = static_cast<std::uint64_t>(count) * 8 * 40;
    const std::optional<double> snr =
        snr_over(owner.snr_readings(), span_known ? span_start : end > bit_samples ? end - bit_samples : 0, end);
    e.metrics.snr_valid = snr.has_value();
    e.metrics.snr_db = snr.value_or(0.0);
    const std::size_t body = count - 2;
    std::copy(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(body), e.frame.bytes.begin());
    e.frame.length = static_cast<std::uint16_t>(body);
    e.raw_length = static_cast<std::uint16_t>(count);
    e.fcs_ok = true;
    e.ax25_ok = true;
    e.modem_sample = key;
    if (span_known) {
      e.span_start_sample = span_start;
      e.span_end_sample = end;
      e.span_sample_rate_hz = 48000;
    }
    for (Slot& s : slots) {
      if (s.state == 0 || (s.state != 1 && distance(s.key, key) > 1680)) {
        s.state = 1;
        s.score = 1;
        s.key = key;
        s.owner = &owner;
        s.count = count;
        s.others = 0;
        std::fill(s.against.begin(), s.against.begin() + static_cast<std::ptrdiff_t>(count * 8), std::uint16_t{0});
        std::copy(octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(count), s.octets.begin());
        s.event = e;
        s.run_start = run_start;
        return;
      }
    }
    deliver(owner, e, run_start);
  }

  // A capture of a pending candidate's length and time that failed the
  // checks: the bits where it reads otherwise than the candidate.
  void tally(const std::uint8_t* octets, std::size_t count, std::uint64_t key, const Demodulator& owner) {
    for (Slot& s : slots) {
      if (s.state != 1 || s.owner != &owner || s.count != count || distance(s.key, key) > 1200) continue;
      if (s.others == 0xFFFF) continue;  // the counts stay within 16 bits
      ++s.others;
      for (std::size_t i = 0; i < count; ++i) {
        for (unsigned d = static_cast<unsigned>(s.octets[i] ^ octets[i]); d != 0; d &= d - 1)
          ++s.against[i * 8 + static_cast<unsigned>(std::countr_zero(d))];
      }
    }
  }
  // Whether enough failed captures lie beside a candidate and most of them
  // read all but a few of its bits as it does. A true frame that one slicer
  // alone read whole differs from that majority only at the few bits the
  // noise took from most slicers (4 to 6 on the corpus); a wrong frame that
  // passed the check sequence differs from the sent frame, which the
  // majority reads, in at least the four bits the check sequence needs and
  // typically ten or more.
  static bool upheld_by_majority(const Slot& s) {
    if (s.others < kMajorityMinCaptures) return false;
    std::size_t outvoted = 0;
    for (std::size_t b = 0; b < s.count * 8 && outvoted <= kMajorityMaxBits; ++b)
      outvoted += 2u * s.against[b] > s.others ? 1 : 0;
    if (candidate_trace_enabled())
      std::fprintf(stderr, "MAJORITY %u %zu %llu\n", s.others, outvoted, static_cast<unsigned long long>(s.key));
    return outvoted <= kMajorityMaxBits;
  }

  // The pending candidates that ended kArbitrationSamples before `now`
  // (all of them with `all`); when `only` is given, those of `only` with at
  // least `min_score` votes.
  void arbitrate(std::uint64_t now, bool all, const Demodulator* only = nullptr, std::uint32_t min_score = 0) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.state != 1 || (only != nullptr && (s.owner != only || s.score < min_score))) continue;
      if (!all && (now < s.key || now - s.key < kArbitrationSamples)) continue;
      bool outvoted = false;
      for (std::size_t j = 0; j < slots.size() && !outvoted; ++j) {
        const Slot& o = slots[j];
        if (j == i || o.state == 0 || distance(o.key, s.key) > 480) continue;
        if (same_octets(o, s.octets.data(), s.count)) continue;
        outvoted = o.score > s.score || (o.score == s.score && o.key < s.key);
      }
      // GRID's 2080 slicers check so many captures that one of them alone
      // passing the check sequence is too often a wrong frame: it needs a
      // second slicer's identical copy, or the failed captures beside it
      // reading nearly all of its bits as it does.
      if (s.owner == grid_owner && s.score < kGridMinVotes && !upheld_by_majority(s)) outvoted = true;
      if (candidate_trace_enabled())
        trace_line(outvoted ? "OUTVOTED" : "UPHELD", s.score, s.key, s.octets.data(), s.count, 1, 1, 0, true);
      if (outvoted) {
        s.state = 3;
        continue;
      }
      s.state = 2;
      deliver(*s.owner, s.event, s.run_start);
    }
  }

  static std::uint16_t link_fcs(const std::uint8_t* octets, std::size_t count) {
    return link::ax25::ax25_fcs(std::span<const std::uint8_t>(octets, count));
  }
};

// ---------------------------------------------------------------- GRID

// A table of gains in groups of four, the last group filled up with NaN,
// whose products pass no test.
template <std::size_t N>
constexpr std::array<double, (N + 3) / 4 * 4> gain_lanes(const std::array<double, N>& gains) {
  std::array<double, (N + 3) / 4 * 4> lanes{};
  for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = i < N ? gains[i] : std::numeric_limits<double>::quiet_NaN();
  return lanes;
}

// The first N gains of `lanes` (ascending) whose product with a non-negative
// energy passes `gain * energy >= threshold` (`>` when strict), as a bit mask
// (bit i: gain i). The product grows with the gain (rounding is monotone), so
// the passing gains are those from the first that passes on: every gain is
// tested, four at a time and without a branch (in noise the outcome is too
// random for branches), and the passes are counted. With a NaN no gain passes.
template <bool kStrict, std::size_t N, std::size_t M>
std::uint32_t gains_passing(const std::array<double, M>& lanes, double energy, double threshold) {
  static_assert(N >= 1 && N <= 16 && M == (N + 3) / 4 * 4);
  constexpr std::uint32_t kAll = (std::uint32_t{1} << N) - 1;
  const Lanes4 e = {energy, energy, energy, energy};
  const Lanes4 t = {threshold, threshold, threshold, threshold};
  // Each passing lane adds -1 (all bits set) to its counter.
  LaneMask4 passes = {0, 0, 0, 0};
  for (std::size_t i = 0; i < M; i += 4) {
    Lanes4 gains;
    std::memcpy(&gains, lanes.data() + i, sizeof gains);
    const Lanes4 product = gains * e;
    if constexpr (kStrict) {
      passes += product > t;
    } else {
      passes += product >= t;
    }
  }
  // The mask of the gains from N - count on, read from a table: the sum of
  // the counters is minus the count.
  static constexpr auto kFrom = [] {
    std::array<std::uint32_t, N + 1> from{};
    for (std::size_t k = 0; k <= N; ++k) from[k] = kAll & ~((std::uint32_t{1} << k) - 1);
    return from;
  }();
  const std::int64_t sum = passes[0] + passes[1] + passes[2] + passes[3];
  return kFrom[static_cast<std::size_t>(static_cast<std::int64_t>(N) + sum)];
}

constexpr std::array<std::size_t, 4> kWindows = {48, 52, 56, 64};
constexpr std::array<double, 13> kGains = {0.125, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.75, 1.0, 1.5, 2.0, 4.0, 8.0};
constexpr auto kGainLanes = gain_lanes(kGains);

// gains_passing for four energies and thresholds at once, one a lane: a
// gain at a time, so that no lane's count has to be summed across. Lane for
// lane the same mask as gains_passing (every product and test the same).
// The vectors go by reference: by value they would take the AVX2 form's
// calling convention in one form and not in the other.
template <bool kStrict, std::size_t N>
[[gnu::always_inline]] inline void gains_passing_lanes(const std::array<double, N>& gains, const Lanes4& energy,
                                                       const Lanes4& threshold, LaneMask4& mask) {
  static_assert(N >= 1 && N <= 16);
  constexpr auto kAll = static_cast<std::int64_t>((std::uint32_t{1} << N) - 1);
  // Each passing gain adds -1 (all bits set) to its lane's counter.
  LaneMask4 passes = {0, 0, 0, 0};
  for (const double gain : gains) {
    const Lanes4 product = Lanes4{gain, gain, gain, gain} * energy;
    if constexpr (kStrict) {
      passes += product > threshold;
    } else {
      passes += product >= threshold;
    }
  }
  // The gains from N - count on; with a NaN none passes.
  const LaneMask4 from = static_cast<std::int64_t>(N) + passes;
  mask = (LaneMask4{kAll, kAll, kAll, kAll} << from) & kAll;
}

// The gains passing in each of the four windows, from the squares of their
// sums (mark re, im, space re, im): e_mark is the first two squares' sum,
// e_space the last two's, as a window alone adds them.
[[gnu::always_inline]] inline std::array<std::uint16_t, 4> grid_marks(const std::array<Lanes4, 4>& squares) {
  const Lanes4 e_mark = Lanes4{squares[0][0], squares[1][0], squares[2][0], squares[3][0]} +
                        Lanes4{squares[0][1], squares[1][1], squares[2][1], squares[3][1]};
  const Lanes4 e_space = Lanes4{squares[0][2], squares[1][2], squares[2][2], squares[3][2]} +
                         Lanes4{squares[0][3], squares[1][3], squares[2][3], squares[3][3]};
  LaneMask4 mask;
  gains_passing_lanes<false>(kGains, e_mark, e_space, mask);
  return {static_cast<std::uint16_t>(mask[0]), static_cast<std::uint16_t>(mask[1]), static_cast<std::uint16_t>(mask[2]),
          static_cast<std::uint16_t>(mask[3])};
}

constexpr std::size_t kGridPhases = 40;

struct Window {
  std::size_t length = 0;
  // The four mixer products of each sample, side by side.
  std::array<Lanes4, 64> delay{};
  Lanes4 sums{};
  std::size_t pos = 0;
  std::size_t filled = 0;
};

// The 13 fixed slicers of one window and sampling phase take their bits at
// the same moments, so their NRZI and flag search run side by side, one bit
// per slicer in a 16-bit lane mask. Each bit pushed is kept in a history
// ring; a slicer's capture is the run of its lane since its last flag, read
// back only when a flag ends it.
constexpr std::size_t kGridHistory = 8192;  // more than kRawBits + 8
static_assert(kGridHistory > Demodulator::kRawBits + 8 && (kGridHistory & (kGridHistory - 1)) == 0);
constexpr std::uint16_t kGridLanes = (1u << kGains.size()) - 1;

// What a push touches (the counts, the flag registers and the history's
// place) sits in the row's first cache line; the rows of one sampling phase
// lie side by side, as a sample pushes to the rows of all four windows.
struct alignas(64) GridRow {
  // Levels pushed since the clear, the first of which only sets the level.
  std::uint64_t pushes = 0;
  // Every lane's 8-bit flag shift register, one 16-bit plane per bit
  // position (bit 7 newest): planes 0 to 3 in `older`, 4 to 7 in `newer`,
  // plane j at bit 16 (j % 4), so a push shifts two words.
  std::uint64_t older = 0;
  std::uint64_t newer = 0;
  std::uint16_t level = 0;
  // Lanes that have seen a flag since the clear.
  std::uint16_t started = 0;
  std::vector<std::uint16_t> history;
  // Per lane: the push of its last flag, and what was noted there.
  std::array<std::uint64_t, kGains.size()> flag_push{};
  std::array<CaptureMarks, kGains.size()> marks{};

  void clear() {
    pushes = 0;
    level = 0;
    older = newer = 0;
    started = 0;
    flag_push.fill(0);
    marks.fill(CaptureMarks{});
  }
  // Bits 32c to 32c + 31 of lane k's capture since its last flag, gathered
  // from the history.
  auto capture_chunks(std::size_t k) const {
    return [this, k](std::size_t c) {
      const std::uint64_t first = flag_push[k] + 1 + 32 * c;
#if KELDRIN_AFSK_AVX2_PATH
      // Lane k moved to each entry's sign bit; packing keeps the signs and
      // the byte mask reads them out, 16 entries at a time (plain SSE2).
      const std::size_t at = first & (kGridHistory - 1);
      if (at + 32 <= kGridHistory) {
        const auto* p = reinterpret_cast<const __m128i*>(history.data() + at);
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(15 - k));
        const __m128i lo = _mm_packs_epi16(_mm_sll_epi16(_mm_loadu_si128(p), shift),
                                           _mm_sll_epi16(_mm_loadu_si128(p + 1), shift));
        const __m128i hi = _mm_packs_epi16(_mm_sll_epi16(_mm_loadu_si128(p + 2), shift),
                                           _mm_sll_epi16(_mm_loadu_si128(p + 3), shift));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
               (static_cast<std::uint32_t>(_mm_movemask_epi8(hi)) << 16);
      }
#endif
      std::uint32_t out = 0;
      for (std::uint32_t j = 0; j < 32; ++j)
        out |= static_cast<std::uint32_t>((history[(first + j) & (kGridHistory - 1)] >> k) & 1u) << j;
      return out;
    };
  }
  // One level per lane (bit k: lane k decided mark). Returns the lanes at a flag.
  std::uint16_t push(std::uint16_t marks_now) {
    if (pushes++ == 0) {
      level = marks_now;
      return 0;
    }
    const auto bits = static_cast<std::uint16_t>(~(marks_now ^ level) & kGridLanes);
    level = marks_now;
    older = (older >> 16) | (newer << 48);
    newer = (newer >> 16) | (static_cast<std::uint64_t>(bits) << 48);
    // Bit pushes so far: pushes - 1; the bit just pushed is number pushes - 1.
    history[(pushes - 1) & (kGridHistory - 1)] = bits;
    if (pushes - 1 < 8) return 0;
    // 0x7E: bits 1..6 set, bits 0 and 7 clear.
    return static_cast<std::uint16_t>(~older & (older >> 16) & (older >> 32) & (older >> 48) & newer &
                                      (newer >> 16) & (newer >> 32) & ~(newer >> 48) & kGridLanes);
  }
};

// A window's level decisions for one piece, ahead of the slicers; a sample
// before the window is full has none.
constexpr std::uint16_t kGridNoDecision = 0x8000;

struct PhaseGrid {
  TonePair tones;
  std::array<Window, 4> windows{};
  std::array<std::array<std::uint16_t, RxConditioner::kPiece>, kWindows.size()> marks{};
  // [phase][window]
  std::vector<GridRow> rows;
  bool active = false;
  std::uint64_t expected = 0;
  Settings settings{};

  void build(const ModemConfig& c) {
    tones.set_steps(c.afsk_mark_hz, c.afsk_space_hz, kRate);
    rows.assign(kWindows.size() * kGridPhases, GridRow{});
    for (GridRow& row : rows) row.history.assign(kGridHistory, 0);
    clear();
  }
  void clear() {
    tones.restart();
    for (std::size_t w = 0; w < windows.size(); ++w) {
      windows[w] = Window{};
      windows[w].length = kWindows[w];
    }
    for (GridRow& row : rows) row.clear();
    active = false;
  }
};

// ---------------------------------------------------------------- TRACK

constexpr std::array<double, 15> kSlicerGains = {0.125, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5, 0.6,
                                                  0.75,  1.0, 1.5,  2.0, 2.5,  4.0, 8.0};
constexpr auto kSlicerGainLanes = gain_lanes(kSlicerGains);
constexpr std::size_t kBandTaps = 417;
constexpr std::size_t kRrcTaps = 57;

// The decision and its change timing depend on the gain alone, so they are
// kept once per gain, one bit per gain; each slicer keeps the clock that its
// bias shifts. A gain may take a new decision as a clock edge only 9 samples
// after its last one: it leaves `eligible` then and is put back by a small
// wheel of ticks.
constexpr std::size_t kGainWheelSize = 16;
constexpr std::uint64_t kGainRest = 9;
static_assert(kGainWheelSize > kGainRest);
// The scout's front keeps every fifth sample, TRACK's every second.
constexpr std::size_t kScoutStep = 5;
struct GainDecisions {
  bool started = false;
  std::uint32_t decision = 0;
  std::uint32_t eligible = 0;
  std::array<std::uint32_t, kGainWheelSize> eligible_at{};
};

// A slicer's bit clock counts down by one per decimated sample and decides
// a bit when it reaches zero. It is kept as the value `base` it had at sample
// `base_tick` (before that sample's step): the value n steps later is
// base - n, exactly as stepping would give (every step but the last starts
// from at least 0.5, where subtracting 1 is exact), so a clock only acts at
// its next decision (`fire_tick`) or when its gain's decision changes. A
// clock depends on its own gain's changes alone, so each slicer runs through
// a whole piece on its own, with its state at hand.
// Nearest integer, ties to even, as std::nearbyint gives it in the default
// rounding mode (|x| below 2^51; the result's sign of zero may differ), but
// inline: the library call spilled every register of the pull-in.
inline double track_round_even(double x) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: one unit per step
  return (x + kShift) - kShift;
}

// Neighbouring doubles of a positive double.
constexpr double track_next_up(double d) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + 1); }
constexpr double track_next_down(double d) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) - 1); }
// The smallest positive double x whose rounded x / 20 passes q (is above
// it, or at least q): rounded division is monotone, so for x >= 0 the test
// on x / 20 is x >= that edge, with no division on the pull-in's path.
constexpr bool track_quotient_passes(double x, double q, bool above) { return above ? x / 20.0 > q : x / 20.0 >= q; }
constexpr double track_quotient_edge(double q, bool above) {
  double x = q * 20.0;
  while (track_quotient_passes(x, q, above)) x = track_next_down(x);
  while (!track_quotient_passes(x, q, above)) x = track_next_up(x);
  return x;
}
// |e| / 20 < 0.18 exactly when |e| is below this.
constexpr double kTrackOnTimeEdge = track_quotient_edge(0.18, false);
static_assert(kTrackOnTimeEdge / 20.0 >= 0.18 && track_next_down(kTrackOnTimeEdge) / 20.0 < 0.18);
// x / 20 > 0.5 exactly when x is at least this (at 0.5 itself the tie
// rounds to zero).
constexpr double kTrackHalfEdge = track_quotient_edge(0.5, true);
static_assert(kTrackHalfEdge / 20.0 > 0.5 && track_next_down(kTrackHalfEdge) / 20.0 <= 0.5);

// raw - 20 * track_round_even(raw / 20), where it matters, for a clock
// error: |raw| is below 17 (the bias within 6 and the countdown in (0, 21]),
// so the quotient rounds to -1, 0 or 1, told by comparisons.
inline double track_clock_error(double raw) {
  if (!(std::abs(raw) < 29.0)) return raw - 20.0 * track_round_even(raw / 20.0);
  const double k = static_cast<double>(static_cast<int>(raw >= kTrackHalfEdge) - static_cast<int>(raw <= -kTrackHalfEdge));
  return raw - 20.0 * k;
}

// Masks, not conditionals: the compiler made `on_time ? up : down` a
// branch, mispredicted on about every third pull-in in noise. In place
// (returned as a pair, the score and the lock went through the stack on
// the pull-in's path), and inlined into each form of the receive loops.
[[gnu::always_inline]] inline void lock_step_in_place(std::uint32_t& score, bool& locked, bool on_time) {
  const std::uint32_t up = std::min<std::uint32_t>(16, score + 1);
  const std::uint32_t down = score >= 2 ? score - 2 : 0;
  const std::uint32_t take_up = 0u - static_cast<std::uint32_t>(on_time);
  score = (up & take_up) | (down & ~take_up);
  locked = (score > 11) | (locked & (score > 4));
}

// Once a clock has decided a bit with a base in (19, 20], its next decision
// is 20 samples on and gives the same base again, exactly (base - 20 and
// then + 20 round to nothing there): such a clock is `steady`, and only its
// `fire_tick` moves at its decisions until a pull-in moves it; its
// `base_tick` is then one past the decision that made it steady.
constexpr std::uint64_t kTrackBitTicks = 20;

struct TrackSlicer {
  double base = 0.0;
  std::uint64_t base_tick = 0;
  std::uint64_t fire_tick = 0;
  bool clock_started = false;
  bool steady = false;
  bool locked = false;
  std::uint8_t gain_index = 0;
  std::uint32_t score = 0;
  double gain = 1.0;
  double bias = 0.0;

  double countdown_at(std::uint64_t tick) const {
    return base - static_cast<double>(static_cast<std::int64_t>(tick - base_tick));
  }
  // A steady clock's base_tick as the decisions since it became steady left
  // it, seen from a sample after them.
  void settle(std::uint64_t tick) {
    if (!steady) return;
    base_tick += kTrackBitTicks * ((tick - base_tick) / kTrackBitTicks);
    steady = false;
  }
  // The first sample whose step takes the clock to zero or below. base is
  // always above zero and at most 21: a clock starts at bias + 10 (the
  // biases lie within 6 of zero), a decision leaves it in [19, 20], and a
  // pull-in, which comes after the decisions before it, moves it to between
  // its countdown, in (0, base], and bias + 10. So ceil is a truncation and
  // a test, and the signed conversions give the unsigned ones' bits (as they
  // do for any base below 2^63): without AVX-512 each unsigned one is a
  // compare and a branch, on the path of every decision.
  void schedule() {
    auto steps = static_cast<std::int64_t>(base);
    steps += static_cast<double>(steps) < base ? 1 : 0;
    fire_tick = base_tick - 1 + static_cast<std::uint64_t>(steps);
  }
  // The decision at `fire_tick`: the clock moves on to the next one.
  void decide() {
    const std::uint64_t now = fire_tick;
    if (steady) {
      fire_tick = now + kTrackBitTicks;
      return;
    }
    base = countdown_at(now + 1) + 20.0;
    base_tick = now + 1;
    schedule();
    steady = fire_tick == now + kTrackBitTicks;
  }
  // The gain's decision changed at `now`: the clock starts, or is pulled
  // towards it. Returns the change of the lock (-1, 0, 1).
  int pull_in(std::uint64_t now) {
    int lock_change = 0;
    if (!clock_started) {
      clock_started = true;
      base = bias + 10.0;
    } else {
      settle(now);
      const double countdown = countdown_at(now);
      const double raw_error = bias + 10.0 - countdown;
      const double e = track_clock_error(raw_error);
      // Selected rather than branched on: in noise a pull-in's error is random.
      const bool on_time = std::abs(e) < kTrackOnTimeEdge;
      const bool was_locked = locked;
      lock_step_in_place(score, locked, on_time);
      lock_change = static_cast<int>(locked) - static_cast<int>(was_locked);
      base = countdown + 0.32 * (bias + 10.0 - countdown);
    }
    base_tick = now;
    schedule();
    return lock_change;
  }
};

// A capture a TRACK slicer ended during a piece that the vote is to hear
// of, kept until the piece's samples are counted out to it: the recovery
// paths offer their captures in sample order, views and slicers in order
// within a sample.
struct TrackOffer {
  std::uint32_t tick = 0;
  std::uint32_t index = 0;
  std::size_t raw_bits = 0;
  UnstuffResult outcome{};
  int admission = 0;
  bool span_known = false;
  CaptureMarks marks{};
  // Where its bits were copied, for a capture that can be a frame.
  std::size_t chunk_at = 0;
};

// The emphasis and de-emphasis views are linear filters of the band-passed
// audio, and so commute with the mixer and the root-raised-cosine filter:
// mixing s[n] - a s[n-1] with a phasor p[n] = z p[n-1] gives m[n] - a z m[n-1]
// for the plain view's product m, and the de-emphasis y[n] = a y[n-1] + b s[n]
// gives a z y'[n-1] + b m[n]. Each view's filtered products are therefore
// worked out from the plain view's filtered ones, one complex step per tone,
// instead of filtering every view's products.
constexpr double kTrackEmphasis = 0.9135;
constexpr double kTrackDeemphasisGain = 0.0865;

// One view of TRACK's front: its filter state, and per decimated sample of
// a piece the gains whose decision would be mark at the two hysteresis
// thresholds (and at the first decision after a clear), every gain's
// decision and, per gain, the samples where its decision changed as a clock
// edge.
struct TrackFrontView {
  // View 1: the plain view's filtered products at the previous sample;
  // view 2: its own at the previous sample (mark re, im, space re, im).
  std::array<double, 4> previous{};
  std::vector<std::uint32_t> above_low;
  std::vector<std::uint32_t> above_high;
  std::uint32_t first_marks = 0;
  std::vector<std::uint32_t> decisions;
  std::array<std::vector<std::uint16_t>, kSlicerGains.size()> changes;
  GainDecisions gains{};
};

// What TRACK makes of the audio before its slicers: the band filter at
// every second sample, the mixers, the root-raised-cosine filters, the
// views and every gain's decision. It depends on the audio alone; TRACK's
// slicers read what it leaves for a piece, and the scout runs one of its
// own on the audio as it comes, at every fifth sample (kScoutStep): it
// needs only where the decisions change against a bit clock, not TRACK's
// finer timing.
struct TrackFront {
  // Input samples per decimated sample (2 for TRACK), and what follows
  // from it: a gain's rest, the views' emphasis per decimated sample.
  std::size_t step = 2;
  std::uint64_t rest = kGainRest;
  double emphasis = kTrackEmphasis;
  double deemphasis_gain = kTrackDeemphasisGain;
  std::array<double, kBandTaps> band{};
  FirBlock band_fir;
  std::vector<std::size_t> band_at;
  std::vector<float> band_out;
  // A view's tone energies at each decimated sample of a piece.
  std::vector<double> e_marks, e_spaces;
  std::vector<double> rrc;
  // The root-raised-cosine filters of the plain view's four mixer products.
  std::array<FirBlock, 4> rrc_fir{};
  TonePair tones;
  std::vector<TrackFrontView> views;
  // Per decimated sample of the piece: the mixer phasors (mark re, im, space
  // re, im), then one view's products and their filtered values.
  std::array<std::vector<double>, 4> phasors;
  std::array<std::vector<float>, 4> products;
  std::array<std::vector<float>, 4> filtered;
  // Decimated samples since the last clear, before the piece under way.
  std::uint64_t tick = 0;

  static constexpr std::size_t kTicks = RxConditioner::kPiece / 2 + 1;

  // `decimation` input samples per decimated sample: 2 or kScoutStep.
  void build(const ModemConfig& c, std::size_t decimation = 2) {
    step = decimation;
    const std::size_t ticks = RxConditioner::kPiece / step + 1;
    // Bit times, the gain's rest and the emphasis poles scale with the
    // decimated rate (a pole a at 24000 Hz is a^k at 24000 / k Hz).
    const double halves = static_cast<double>(step) / 2.0;
    rest = step == 2 ? kGainRest : static_cast<std::uint64_t>(std::ceil(static_cast<double>(kGainRest) / halves));
    emphasis = step == 2 ? kTrackEmphasis : std::pow(kTrackEmphasis, halves);
    deemphasis_gain = step == 2 ? kTrackDeemphasisGain : 1.0 - emphasis;
    const double w1 = 2 * kPi * 1014.0 / kRate;
    const double w2 = 2 * kPi * 2386.0 / kRate;
    for (std::size_t k = 0; k < kBandTaps; ++k) {
      const double n = static_cast<double>(k) - 208.0;
      band[k] = k == 208 ? (w2 - w1) / kPi : (std::sin(w2 * n) - std::sin(w1 * n)) / (kPi * n);
    }
    double sum = 0.0;
    // The pulse filter spans the same bit times at any rate: 57 taps at
    // 20 decimated samples a bit.
    const double per_bit = 20.0 / halves;
    const std::size_t rrc_taps =
        2 * static_cast<std::size_t>(std::lround(static_cast<double>(kRrcTaps - 1) / 2.0 / halves)) + 1;
    const double centre = static_cast<double>(rrc_taps - 1) / 2.0;
    rrc.assign(rrc_taps, 0.0);
    for (std::size_t j = 0; j < rrc_taps; ++j) {
      const double t = (static_cast<double>(j) - centre) / per_bit;
      double r = 0.0;
      if (t == 0.0) {
        r = 1.0546479089470326;
      } else if (std::abs(std::abs(t) - 1.25) < 1e-12) {
        r = -0.2;
      } else {
        r = (std::sin(0.8 * kPi * t) + 0.8 * t * std::cos(1.2 * kPi * t)) / (kPi * t * (1.0 - 0.64 * t * t));
      }
      rrc[j] = r;
      sum += r;
    }
    for (double& r : rrc) r /= sum;
    band_fir.set_taps(band, RxConditioner::kPiece);
    band_at.reserve(ticks);
    band_out.reserve(ticks);
    e_marks.reserve(ticks + 3);
    e_spaces.reserve(ticks + 3);
    for (std::size_t k = 0; k < 4; ++k) {
      phasors[k].reserve(ticks);
      products[k].reserve(ticks);
      filtered[k].reserve(ticks);
    }
    tones.set_steps(c.afsk_mark_hz, c.afsk_space_hz, kRate / static_cast<double>(step));
    views.assign(tracker_views(), TrackFrontView{});
    for (FirBlock& f : rrc_fir) f.set_taps(rrc, ticks);
    for (TrackFrontView& v : views) {
      v.above_low.reserve(ticks);
      v.above_high.reserve(ticks);
      v.decisions.reserve(ticks);
      // A gain's decision changes as a clock edge at most once per rest.
      for (auto& changes : v.changes) changes.reserve(ticks / rest + 1);
    }
  }
  void clear() {
    band_fir.clear();
    tones.restart();
    for (FirBlock& f : rrc_fir) f.clear();
    for (TrackFrontView& v : views) {
      v.previous.fill(0.0);
      v.gains = GainDecisions{};
    }
    tick = 0;
  }
  // One piece of audio (at 48000 Hz): its decimated samples' decisions and
  // changes, from `tick` on; answers how many there are. `tick` is left for
  // the caller to move past them. Inline, so that it is compiled in its
  // caller's form.
  [[gnu::always_inline]] inline std::size_t process(AudioFrameView piece);
};

struct TrackView {
  // Hot clock state apart from the deframers, which are touched once per bit.
  std::vector<TrackSlicer> slicers;
  std::vector<Deframer> deframers;
  std::vector<DeframerStore> stores;
  std::size_t locked_count = 0;
};

struct Tracking {
  TrackFront front;
  std::vector<TrackView> views;
  // Per decimated sample of the piece: how many slicers' locks it took or
  // dropped, over all views.
  std::vector<std::int32_t> lock_changes;
  // The captures of the piece to be offered, and the bits of those that can
  // be frames, in room for the most a piece can bring: a slicer decides at
  // most one bit per sample, an offered capture has at least 152 bits with
  // its flag, and only the first of a piece has bits from before it.
  std::vector<TrackOffer> offers;
  std::vector<std::uint32_t> offer_chunks;
  bool any_locked = false;
  bool active = false;
  std::uint64_t expected = 0;
  Settings settings{};
  // The slicers of a gain go through a piece together (else one by one).
  bool slicers_side_by_side = true;

  void build(const ModemConfig& c) {
    slicers_side_by_side = !track_slicers_one_by_one();
    front.build(c);
    constexpr std::size_t kTicks = TrackFront::kTicks;
    lock_changes.reserve(kTicks);
    const std::span<const double> biases = tracker_biases();
    views.assign(front.views.size(), TrackView{});
    for (TrackView& v : views) {
      v.slicers.resize(biases.size() * kSlicerGains.size());
      v.deframers.resize(v.slicers.size());
      v.stores.resize(v.slicers.size());
      for (std::size_t k = 0; k < v.slicers.size(); ++k) {
        v.slicers[k].gain = kSlicerGains[k / biases.size()];
        v.slicers[k].gain_index = static_cast<std::uint8_t>(k / biases.size());
        v.slicers[k].bias = biases[k % biases.size()];
      }
    }
    const std::size_t slicers = views.size() * biases.size() * kSlicerGains.size();
    constexpr std::size_t kOffersPerSlicer = kTicks / 152 + 1;
    offers.reserve(slicers * kOffersPerSlicer);
    offer_chunks.reserve(slicers * ((kTicks + Demodulator::kRawBits) / 32 + kOffersPerSlicer));
    clear();
  }
  void clear() {
    front.clear();
    for (TrackView& v : views) {
      for (TrackSlicer& s : v.slicers) {
        const double gain = s.gain;
        const double bias = s.bias;
        const std::uint8_t gain_index = s.gain_index;
        s = TrackSlicer{};
        s.gain = gain;
        s.bias = bias;
        s.gain_index = gain_index;
      }
      for (std::size_t k = 0; k < v.deframers.size(); ++k) v.deframers[k].clear(v.stores[k]);
      v.locked_count = 0;
    }
    any_locked = false;
    active = false;
  }
};

std::size_t TrackFront::process(AudioFrameView piece) {
  // The band filter's outputs at every second sample, computed ahead.
  band_fir.load(piece.samples, piece.count);
  // The samples that go on are those of even stream index, wherever TRACK
  // last started afresh: where another path's frame let it leave audio out
  // then moves none of its decisions by a sample.
  const std::size_t first_on = static_cast<std::size_t>((step - piece.first_sample_index % step) % step);
  band_at.clear();
  for (std::size_t i = first_on; i < piece.count; i += step) band_at.push_back(i);
  band_out.resize(band_at.size());
  band_fir.outputs(band_at.data(), band_at.size(), band_out.data());
  band_fir.finish();
  // Everything up to the gain decisions depends on the audio alone: the
  // views' filters for the whole piece first.
  const std::size_t ticks = band_out.size();
  for (auto& p : phasors) p.resize(ticks);
  for (std::size_t j = 0; j < ticks; ++j) {
    for (std::size_t c = 0; c < 4; ++c) phasors[c][j] = tones.phasor[c];
    tones.rotate();
  }
  for (std::size_t c = 0; c < 4; ++c) {
    products[c].resize(ticks);
    filtered[c].resize(ticks);
  }
  for (std::size_t j = 0; j < ticks; ++j) {
    const double s = band_out[j];
    for (std::size_t c = 0; c < 4; ++c) products[c][j] = static_cast<float>(s * phasors[c][j]);
  }
  for (std::size_t c = 0; c < 4; ++c) {
    rrc_fir[c].append(products[c].data(), ticks);
    rrc_fir[c].outputs(ticks, filtered[c].data());
    rrc_fir[c].finish();
  }
  // One step of each tone's phasor, a z (mark re, im, space re, im).
  const Lanes4 az_re = tones.step_re * emphasis;
  e_marks.resize((ticks + 3) / 4 * 4);
  e_spaces.resize(e_marks.size());
  for (std::size_t vi = 0; vi < views.size(); ++vi) {
    TrackFrontView& v = views[vi];
    v.above_low.resize(ticks);
    v.above_high.resize(ticks);
    for (std::size_t j = 0; j < ticks; ++j) {
      std::array<double, 4> f{filtered[0][j], filtered[1][j], filtered[2][j], filtered[3][j]};
      if (vi != 0) {
        // a z times the previous value, tone by tone: (re, im) (c, s).
        const std::array<double, 4>& q = v.previous;
        const std::array<double, 4> turned{az_re[0] * q[0] - az_re[1] * q[1], az_re[1] * q[0] + az_re[0] * q[1],
                                           az_re[2] * q[2] - az_re[3] * q[3], az_re[3] * q[2] + az_re[2] * q[3]};
        if (vi == 1) {
          v.previous = f;
          for (std::size_t c = 0; c < 4; ++c) f[c] -= turned[c];
        } else {
          for (std::size_t c = 0; c < 4; ++c) f[c] = turned[c] + deemphasis_gain * f[c];
          v.previous = f;
        }
      }
      const double e_mark = f[0] * f[0] + f[1] * f[1];
      const double e_space = f[2] * f[2] + f[3] * f[3];
      if (j == 0 && !v.gains.started) v.first_marks = gains_passing<false, kSlicerGains.size()>(kSlicerGainLanes, e_mark, e_space);
      e_marks[j] = e_mark;
      e_spaces[j] = e_space;
    }
    // A mark decision holds down to 0.92, a space one up to 1.08: four
    // samples at a time, the lanes past the piece's end on zeros.
    std::fill(e_marks.begin() + static_cast<std::ptrdiff_t>(ticks), e_marks.end(), 0.0);
    std::fill(e_spaces.begin() + static_cast<std::ptrdiff_t>(ticks), e_spaces.end(), 0.0);
    for (std::size_t j = 0; j < ticks; j += 4) {
      Lanes4 em;
      Lanes4 es;
      std::memcpy(&em, e_marks.data() + j, sizeof em);
      std::memcpy(&es, e_spaces.data() + j, sizeof es);
      LaneMask4 low;
      LaneMask4 high;
      gains_passing_lanes<false>(kSlicerGains, em, Lanes4{0.92, 0.92, 0.92, 0.92} * es, low);
      gains_passing_lanes<true>(kSlicerGains, em, Lanes4{1.08, 1.08, 1.08, 1.08} * es, high);
      for (std::size_t q = 0; q < 4 && j + q < ticks; ++q) {
        v.above_low[j + q] = static_cast<std::uint32_t>(low[q]);
        v.above_high[j + q] = static_cast<std::uint32_t>(high[q]);
      }
    }
    // Every gain's decision at once, one bit per gain, without branches:
    // in noise the decisions flip too unpredictably for a branch per gain.
    // The decision and the eligible gains are kept apart from memory while
    // the piece goes through: stored with the decisions (of the same type),
    // each sample's had waited on the one before.
    GainDecisions& g = v.gains;
    v.decisions.resize(ticks);
    for (auto& changes : v.changes) changes.clear();
    bool started = g.started;
    std::uint32_t decision = g.decision;
    std::uint32_t eligible = g.eligible;
    for (std::size_t j = 0; j < ticks; ++j) {
      const std::uint64_t now = tick + j;
      std::uint32_t accepted = 0;
      std::uint32_t& back = g.eligible_at[now % kGainWheelSize];
      eligible |= back;
      back = 0;
      if (!started) {
        started = true;
        decision = v.first_marks;
        eligible = 0;
        g.eligible_at[(now + rest) % kGainWheelSize] = (1u << kSlicerGains.size()) - 1;
      } else {
        const std::uint32_t above_low = v.above_low[j];
        const std::uint32_t above_high = v.above_high[j];
        const std::uint32_t next = (decision & above_low) | (~decision & above_high);
        accepted = (next ^ decision) & eligible;
        decision = next;
        eligible &= ~accepted;
        g.eligible_at[(now + rest) % kGainWheelSize] |= accepted;
      }
      v.decisions[j] = decision;
      for (; accepted != 0; accepted &= accepted - 1)
        v.changes[static_cast<std::size_t>(std::countr_zero(accepted))].push_back(static_cast<std::uint16_t>(j));
    }
    g.started = started;
    g.decision = decision;
    g.eligible = eligible;
  }
  return ticks;
}

// ---------------------------------------------------------------- scout

// Where a frame may be, for the paths behind RAW, told on the audio as it
// comes: TRACK's front of its own and, for each of its views and gains, a
// bit clock that the gain's changes pull a tenth of the way in, with the
// coherence of their timing against it (the length of the mean of their
// errors as unit phasors over about the last 16 changes). A gain that hears
// a frame changes on the bits' edges, at a steady error from a clock that
// lags a sender off its rate; in noise its changes fall anywhere. Every
// frame TRACK, GRID or a filtered branch delivers on the bench files and
// ladders (tilted by up to 12 dB per octave, 1 % off the bit rate, in white
// noise down to where no frame is heard) lies where some gain's coherence
// reaches 0.83 at every second sample, while pink noise keeps every gain
// under 0.68: a piece whose coherence reaches kScoutLive somewhere may hold
// a frame. At every fifth sample the scout lets through the same frames on
// them (the paths deliver the same frames, bit for bit).
constexpr double kScoutLive = 0.75;
constexpr double kScoutPull = 0.1;
constexpr double kScoutKeep = 15.0 / 16.0;
// The scout's decimated samples a bit, at 48000 / kScoutStep Hz.
constexpr std::uint64_t kScoutBitTicks = kTrackBitTicks * 2 / kScoutStep;
static_assert(kScoutBitTicks * kScoutStep == kTrackBitTicks * 2);

struct TrackScout {
  struct Clock {
    double reference = 0.0;  // where the bits' edges are expected, in decimated samples modulo a bit
    double re = 0.0;
    double im = 0.0;
  };
  TrackFront front;
  std::vector<std::array<Clock, kSlicerGains.size()>> clocks;
  bool active = false;
  std::uint64_t expected = 0;
  // cos and sin of 2 pi e / a bit for errors e of up to half a bit either
  // way, in kTurnSteps steps.
  static constexpr std::size_t kTurnSteps = 1024;
  std::array<std::array<double, 2>, kTurnSteps + 1> turns{};

  void build(const ModemConfig& c) {
    front.build(c, kScoutStep);
    clocks.assign(front.views.size(), {});
    for (std::size_t i = 0; i <= kTurnSteps; ++i) {
      const double angle = 2 * kPi * (static_cast<double>(i) / kTurnSteps - 0.5);
      turns[i] = {std::cos(angle), std::sin(angle)};
    }
    clear();
  }
  void clear() {
    front.clear();
    for (auto& view : clocks) view.fill(Clock{});
    active = false;
  }
  // One piece of audio at 48000 Hz: whether some gain's coherence reaches
  // kScoutLive in it. A jump in the stream starts the scout afresh.
  [[gnu::always_inline]] inline bool process(AudioFrameView piece) {
    if (active && piece.first_sample_index != expected) clear();
    active = true;
    expected = piece.first_sample_index + piece.count;
    const std::size_t ticks = front.process(piece);
    constexpr double kFull = 1.0 / (1.0 - kScoutKeep);
    constexpr double kLive2 = kScoutLive * kScoutLive * kFull * kFull;
    double most2 = 0.0;
    for (std::size_t vi = 0; vi < front.views.size(); ++vi) {
      const TrackFrontView& v = front.views[vi];
      for (std::size_t g = 0; g < kSlicerGains.size(); ++g) {
        Clock c = clocks[vi][g];
        for (const std::uint16_t j : v.changes[g]) {
          constexpr auto kBit = static_cast<double>(kScoutBitTicks);
          const auto at = static_cast<double>((front.tick + j) % kScoutBitTicks);
          double e = at - c.reference;
          e += e > kBit / 2 ? -kBit : e < -kBit / 2 ? kBit : 0.0;
          c.reference += kScoutPull * e;
          c.reference += c.reference >= kBit ? -kBit : c.reference < 0.0 ? kBit : 0.0;
          const auto& turn = turns[static_cast<std::size_t>((e + kBit / 2) * (kTurnSteps / kBit) + 0.5)];
          c.re = kScoutKeep * c.re + turn[0];
          c.im = kScoutKeep * c.im + turn[1];
          most2 = std::max(most2, c.re * c.re + c.im * c.im);
        }
        clocks[vi][g] = c;
      }
    }
    front.tick += ticks;
    return most2 >= kLive2;
  }
};

// ---------------------------------------------------------------- filtered branch

struct Branch {
  FirBlock fir;
  std::vector<float> out;
  std::unique_ptr<Demodulator> demod;
  std::uint8_t tag = 0;
  const char* label = "";
};

struct Staged {
  FrameEvent event;
  bool primary = false;
};

struct Remembered {
  std::uint64_t key = 0;
  std::uint16_t length = 0;
  std::uint8_t branch = 0;
  std::array<std::uint8_t, kMaxPacketBytes> octets{};
};

bool same_frame(const FrameEvent& a, const FrameEvent& b) {
  return a.frame.length == b.frame.length &&
         std::memcmp(a.frame.bytes.data(), b.frame.bytes.data(), a.frame.length) == 0;
}

}  // namespace

// FIR over whole blocks. Outputs whose windows lie in the zeros that end
// the line (silence) are +0 without their sums: every sum starts at +0 and
// gains only zero products, which leave it +0.
void FirBlock::set_taps(std::span<const double> taps, std::size_t block) {
  dot = chosen_fir_dot();
  dot4 = chosen_fir_dot4();
  dot8 = chosen_fir_dot8();
  taps_reversed.assign(taps.rbegin(), taps.rend());
  line.reserve(taps.size() - 1 + block);
  clear();
}

void FirBlock::clear() {
  line.assign(taps_reversed.size() - 1, 0.0f);
  zero_from = 0;
}

KELDRIN_NO_FUZZ_COVERAGE void FirBlock::load(const float* in, std::size_t n) {
  const std::size_t at = line.size();
  line.resize(at + n);
  float* to = line.data() + at;
  for (std::size_t i = 0; i < n; ++i) to[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
  note_zeros(at);
}

void FirBlock::append(const float* in, std::size_t n) {
  const std::size_t at = line.size();
  line.insert(line.end(), in, in + n);
  note_zeros(at);
}

void FirBlock::note_zeros(std::size_t at) {
  std::size_t end = line.size();
  while (end > at && line[end - 1] == 0.0f) --end;
  if (end > at) zero_from = end;
}

KELDRIN_NO_FUZZ_COVERAGE void FirBlock::outputs(const std::size_t* at, std::size_t count, float* out) const {
  const std::size_t n = taps_reversed.size();
  const auto summed = static_cast<std::size_t>(std::lower_bound(at, at + count, zero_from) - at);
  std::size_t q = 0;
  for (; q + 8 <= summed; q += 8) {
    const float* const windows[8] = {window(at[q]),     window(at[q + 1]), window(at[q + 2]), window(at[q + 3]),
                                     window(at[q + 4]), window(at[q + 5]), window(at[q + 6]), window(at[q + 7])};
    dot8(windows, taps_reversed.data(), n, out + q);
  }
  for (; q + 4 <= summed; q += 4) {
    const float* const windows[4] = {window(at[q]), window(at[q + 1]), window(at[q + 2]), window(at[q + 3])};
    dot4(windows, taps_reversed.data(), n, out + q);
  }
  for (; q < summed; ++q) out[q] = dot(window(at[q]), taps_reversed.data(), n);
  std::fill(out + summed, out + count, 0.0f);
}

KELDRIN_NO_FUZZ_COVERAGE void FirBlock::outputs_from(std::size_t first, std::size_t count, float* out) const {
  const std::size_t n = taps_reversed.size();
  const float* const from = window(first);
  const std::size_t summed = zero_from > first ? std::min(count, zero_from - first) : 0;
  std::size_t q = 0;
  for (; q + 8 <= summed; q += 8) {
    const float* const windows[8] = {from + q,     from + q + 1, from + q + 2, from + q + 3,
                                     from + q + 4, from + q + 5, from + q + 6, from + q + 7};
    dot8(windows, taps_reversed.data(), n, out + q);
  }
  for (; q + 4 <= summed; q += 4) {
    const float* const windows[4] = {from + q, from + q + 1, from + q + 2, from + q + 3};
    dot4(windows, taps_reversed.data(), n, out + q);
  }
  for (; q < summed; ++q) out[q] = dot(from + q, taps_reversed.data(), n);
  std::fill(out + summed, out + count, 0.0f);
}

void FirBlock::finish() {
  const std::size_t keep = taps_reversed.size() - 1;
  const std::size_t dropped = line.size() - keep;
  std::copy(line.end() - static_cast<std::ptrdiff_t>(keep), line.end(), line.begin());
  line.resize(keep);
  zero_from = zero_from > dropped ? zero_from - dropped : 0;
}

std::uint32_t gains_passing_mask(bool grid, bool strict, double energy, double threshold) {
  if (grid)
    return strict ? gains_passing<true, kGains.size()>(kGainLanes, energy, threshold)
                  : gains_passing<false, kGains.size()>(kGainLanes, energy, threshold);
  return strict ? gains_passing<true, kSlicerGains.size()>(kSlicerGainLanes, energy, threshold)
                : gains_passing<false, kSlicerGains.size()>(kSlicerGainLanes, energy, threshold);
}

std::array<std::uint32_t, 4> gains_passing_masks(bool grid, bool strict, const std::array<double, 4>& energies,
                                                 const std::array<double, 4>& thresholds) {
  const Lanes4 e = {energies[0], energies[1], energies[2], energies[3]};
  const Lanes4 t = {thresholds[0], thresholds[1], thresholds[2], thresholds[3]};
  LaneMask4 mask;
  if (grid) {
    if (strict) {
      gains_passing_lanes<true>(kGains, e, t, mask);
    } else {
      gains_passing_lanes<false>(kGains, e, t, mask);
    }
  } else if (strict) {
    gains_passing_lanes<true>(kSlicerGains, e, t, mask);
  } else {
    gains_passing_lanes<false>(kSlicerGains, e, t, mask);
  }
  return {static_cast<std::uint32_t>(mask[0]), static_cast<std::uint32_t>(mask[1]), static_cast<std::uint32_t>(mask[2]),
          static_cast<std::uint32_t>(mask[3])};
}

TrackLock track_lock_step(TrackLock before, bool on_time) {
  lock_step_in_place(before.score, before.locked, on_time);
  return before;
}

std::uint64_t octets_fnv1a(const std::uint8_t* data, std::size_t count) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < count; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

KELDRIN_NO_FUZZ_COVERAGE float fir_dot_plain(const float* a, const float* b, std::size_t n) {
  // Independent lanes, so the compiler can vectorise it and the AVX2 form can
  // add in the same order.
  float acc[8] = {};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (std::size_t l = 0; l < 8; ++l) acc[l] += a[j + l] * b[j + l];
  float tail = 0.0f;
  for (; j < n; ++j) tail += a[j] * b[j];
  return tail + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

KELDRIN_NO_FUZZ_COVERAGE void fir_dot4_plain(const float* const* a, const float* b, std::size_t n,
                                             float* out) {
  for (std::size_t q = 0; q < 4; ++q) out[q] = fir_dot_plain(a[q], b, n);
}

KELDRIN_NO_FUZZ_COVERAGE void fir_dot8_plain(const float* const* a, const float* b, std::size_t n,
                                             float* out) {
  for (std::size_t q = 0; q < 8; ++q) out[q] = fir_dot_plain(a[q], b, n);
}

#if KELDRIN_AFSK_AVX2_PATH
// Multiplies and adds are kept apart (no fused multiply-add) so every
// rounding matches the plain form.
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET float fir_dot_avx2(const float* a, const float* b,
                                                                     std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j)));
  float tail = 0.0f;
  for (; j < n; ++j) tail += a[j] * b[j];
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  return tail + ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

namespace {

// The plain form's last steps for four outputs at once: halves (l0 + l4,
// l1 + l5, l2 + l6, l3 + l7), their pairs A and B, then (tail + A) + B.
KELDRIN_AFSK_AVX2_TARGET inline __m128 fir_finish4_avx2(__m256 acc0, __m256 acc1, __m256 acc2, __m256 acc3,
                                                        __m128 tails) {
  const __m128 h0 = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  const __m128 h1 = _mm_add_ps(_mm256_castps256_ps128(acc1), _mm256_extractf128_ps(acc1, 1));
  const __m128 h2 = _mm_add_ps(_mm256_castps256_ps128(acc2), _mm256_extractf128_ps(acc2, 1));
  const __m128 h3 = _mm_add_ps(_mm256_castps256_ps128(acc3), _mm256_extractf128_ps(acc3, 1));
  const __m128 pairs01 = _mm_hadd_ps(h0, h1);  // A0 B0 A1 B1
  const __m128 pairs23 = _mm_hadd_ps(h2, h3);  // A2 B2 A3 B3
  const __m128 first = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(2, 0, 2, 0));
  const __m128 second = _mm_shuffle_ps(pairs01, pairs23, _MM_SHUFFLE(3, 1, 3, 1));
  return _mm_add_ps(_mm_add_ps(tails, first), second);
}

// The tails of four outputs side by side, each summed in order from zero as
// the plain form does it.
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET inline __m128 fir_tails4_avx2(const float* const* a,
                                                                                const float* b,
                                                                                std::size_t from,
                                                                                std::size_t n) {
  __m128 tails = _mm_setzero_ps();
  // Windows one sample apart (a block's outputs one after another) hold
  // the four values of a tap side by side.
  if (a[1] == a[0] + 1 && a[2] == a[0] + 2 && a[3] == a[0] + 3) {
    for (std::size_t k = from; k < n; ++k)
      tails = _mm_add_ps(tails, _mm_mul_ps(_mm_loadu_ps(a[0] + k), _mm_set1_ps(b[k])));
    return tails;
  }
  for (std::size_t k = from; k < n; ++k)
    tails = _mm_add_ps(tails, _mm_mul_ps(_mm_setr_ps(a[0][k], a[1][k], a[2][k], a[3][k]), _mm_set1_ps(b[k])));
  return tails;
}

// Eight taps of Q dot products of the same taps (always inlined: the sums
// stay in registers even where the optimiser inlines little).
template <std::size_t Q>
KELDRIN_AFSK_AVX2_TARGET __attribute__((always_inline)) inline void fir_step_avx2(__m256* acc, const float* const* a,
                                                                                 const float* b, std::size_t at) {
  const __m256 taps = _mm256_loadu_ps(b + at);
  KELDRIN_AFSK_UNROLL
  for (std::size_t q = 0; q < Q; ++q) acc[q] = _mm256_add_ps(acc[q], _mm256_mul_ps(_mm256_loadu_ps(a[q] + at), taps));
}

// Q dot products of the same taps, Q a multiple of 4.
template <std::size_t Q>
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET inline void fir_dots_avx2(const float* const* a,
                                                                            const float* b, std::size_t n,
                                                                            float* out) {
  static_assert(Q % 4 == 0);
  __m256 acc[Q];
  KELDRIN_AFSK_UNROLL
  for (std::size_t q = 0; q < Q; ++q) acc[q] = _mm256_setzero_ps();
  // Two steps a round: the loop's count and branch are a sixth of a step.
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    fir_step_avx2<Q>(acc, a, b, j);
    fir_step_avx2<Q>(acc, a, b, j + 8);
  }
  for (; j + 8 <= n; j += 8) fir_step_avx2<Q>(acc, a, b, j);
  KELDRIN_AFSK_UNROLL
  for (std::size_t q = 0; q < Q; q += 4)
    _mm_storeu_ps(out + q,
                  fir_finish4_avx2(acc[q], acc[q + 1], acc[q + 2], acc[q + 3], fir_tails4_avx2(a + q, b, j, n)));
}

}  // namespace

KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET void fir_dot4_avx2(const float* const* a, const float* b,
                                                                     std::size_t n, float* out) {
  fir_dots_avx2<4>(a, b, n, out);
}

KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET void fir_dot8_avx2(const float* const* a, const float* b,
                                                                     std::size_t n, float* out) {
  fir_dots_avx2<8>(a, b, n, out);
}

#else
float fir_dot_avx2(const float* a, const float* b, std::size_t n) { return fir_dot_plain(a, b, n); }
void fir_dot4_avx2(const float* const* a, const float* b, std::size_t n, float* out) {
  fir_dot4_plain(a, b, n, out);
}
void fir_dot8_avx2(const float* const* a, const float* b, std::size_t n, float* out) {
  fir_dot8_plain(a, b, n, out);
}
#endif

std::span<const double> gentle_branch_taps() {
  static const std::vector<double> taps = [] {
    const std::pair<double, double> points[] = {{0, -1.65}, {1200, -0.66}, {2200, -0.22}, {3000, 0.0}, {24000, 0.0}};
    return design_fir(129, points, false);
  }();
  return taps;
}

std::span<const double> strong_branch_taps() {
  static const std::vector<double> taps = [] {
    const std::pair<double, double> points[] = {{0, -110},     {450, -110},  {800, -40},  {1200, -17.7},
                                                {2200, -6.3},  {2500, -5.5}, {2750, -20}, {3000, -55},
                                                {3300, -110},  {24000, -110}};
    return design_fir(383, points, true);
  }();
  return taps;
}

bool candidate_trace_enabled() {
  static const bool on = [] {
    if (std::getenv("KELDRIN_AX1200_TRACE_CANDIDATES") == nullptr) return false;
    static char buffer[65536];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    return true;
  }();
  return on;
}

void trace_candidate(const char* label, unsigned number, std::uint64_t key, const std::uint8_t* octets,
                     std::size_t count) {
  if (candidate_trace_enabled()) trace_line(label, number, key, octets, count, 1, 1, 0, true);
}

// Receive path tags of the recovery paths.
constexpr std::uint8_t kGridTag = 4;
constexpr std::uint8_t kTrackTag = 5;
// Copies of one frame from different paths end this close together; two
// different frames end at least a shortest frame (about 6800 samples) apart.
constexpr std::uint64_t kSameFrameSamples = 1152;
// The recovery paths start again this long before the end of a frame they
// left out: their filters, windows and clocks settle within it, and the
// frame's closing flag, which may open the next frame, is heard.
constexpr std::size_t kResumeSamples = 2400;
// TRACK and GRID go through the audio around a live piece: from up to
// kLiveAhead before it (TRACK runs that far behind RAW, so the pieces it
// goes through have been scouted that far on; its slicers lock on the flags
// before a frame) to kLiveHeld after it, past the end of a frame whose
// closing flags leave the coherence below kScoutLive.
constexpr std::uint64_t kLiveAhead = RxConditioner::kDeferredSamples;
constexpr std::uint64_t kLiveHeld = 24000;
// A path behind RAW goes through audio up to this far into the capture a
// path ahead of it has under way: past a frame's closing flag, which opens
// RAW's next capture, its own candidates are decided there (a recovery
// candidate kArbitrationSamples after its end, a few hundred samples of
// filters after the flag), while the rest of the next frame's flags and the
// frame hold the paths until RAW has told whether it holds a frame.
constexpr std::uint64_t kOpenMargin = 2400;
// The shortest frame, 18 octets, at 40 samples a bit.
constexpr std::uint64_t kShortestFrameSamples = 18 * 8 * 40;

struct RxConditioner::Impl {
  std::vector<Branch> branches;
  Candidates candidates;
  // Where TRACK's masks go, for tests (test_log_track_masks).
  std::vector<MaskStretch>* track_mask_log = nullptr;
  std::optional<PhaseGrid> grid;
  std::unique_ptr<Demodulator> grid_demod;
  std::optional<Tracking> track;
  std::unique_ptr<Demodulator> track_demod;
  // Where a frame may be, for TRACK and GRID (built with either).
  std::optional<TrackScout> scout;
  // The band meters of TRACK and of GRID, which run on the same audio at
  // different times.
  std::unique_ptr<BandMeter> meter;
  std::unique_ptr<BandMeter> grid_meter;
  std::vector<Staged> staging;
  std::array<Remembered, 64> memory{};
  std::size_t memory_head = 0;
  std::size_t memory_count = 0;
  bool exists = false;
  bool avx2 = false;

  static constexpr std::size_t kStagingLimit = 256;

  // A piece waiting for the recovery paths, with what the main demodulator
  // wrote and measured on it.
  struct DeferredPiece {
    std::uint64_t first_index = 0;
    std::size_t count = 0;
    std::array<float, kPiece> samples{};
    std::array<std::uint8_t, kPiece> mask{};
    RawMeasured measured{};
    // The scout's coherence passed kScoutLive in the piece, or RAW's
    // carrier was busy in it.
    bool live = false;
    // One past the last sample of the newest live piece up to this one; 0
    // when none was.
    std::uint64_t live_end = 0;
  };
  // Blocks are joined into pieces of up to kPiece samples; a piece may be
  // half full when blocks do not divide it, so there is room for twice
  // kGridDeferredSamples.
  static constexpr std::size_t kDeferredSlots = 2 * kGridDeferredSamples / kPiece + 2;
  // Oldest first: the first `branched` pieces the filtered branches have
  // been through wait for GRID, the rest of the first `tracked` pieces TRACK
  // has been through wait for the branches, then those that wait for TRACK.
  std::vector<DeferredPiece> deferred;
  std::size_t deferred_head = 0;
  std::size_t deferred_count = 0;
  std::size_t tracked = 0;
  std::size_t branched = 0;
  // Samples kept in `deferred`, and those of them TRACK and the branches
  // have yet to go through.
  std::size_t deferred_samples = 0;
  std::size_t untracked_samples = 0;
  std::size_t unbranched_samples = 0;
  // Samples TRACK and GRID, and the branches, went through, for tests.
  std::array<std::uint64_t, 2> recovered_samples{};
  std::uint64_t branch_samples = 0;
  // Good frames RAW had queued at the last block.
  std::uint64_t plain_frames_seen = 0;
  // One past the last sample of the newest live piece; 0 when none was.
  std::uint64_t live_end = 0;
  // TRACK and GRID have been cleared since they last went through audio.
  std::array<bool, 2> recovery_cleared{};
  DeferredPiece& newest_deferred() { return deferred[(deferred_head + deferred_count - 1) % deferred.size()]; }
  DeferredPiece& oldest_untracked() { return deferred[(deferred_head + tracked) % deferred.size()]; }
  DeferredPiece& oldest_unbranched() { return deferred[(deferred_head + branched) % deferred.size()]; }
  // The recovery paths' modem sample after their last piece: every frame
  // ending kArbitrationSamples before it has been decided. Written on the
  // receiving thread, read where frames are polled.
  std::atomic<std::uint64_t> recovered_to{0};
  // Modem sample of the last reset: frames staged by then ended before it.
  std::uint64_t released_to = 0;

  // One recovery path (TRACK, or GRID with `grid_stage`) on one piece, in
  // both forms (avx2_kernels).
  void recover(bool grid_stage, AudioFrameView piece, const RawMeasured& measured, std::uint8_t* mask);
#if KELDRIN_AFSK_AVX2_PATH
  KELDRIN_AFSK_AVX2_TARGET void recover_avx2(bool grid_stage, AudioFrameView piece, const RawMeasured& measured,
                                             std::uint8_t* mask);
#endif
  [[gnu::always_inline]] inline void recover_all(bool grid_stage, AudioFrameView piece, const RawMeasured& measured,
                                                 std::uint8_t* mask);
  [[gnu::always_inline]] inline void process_grid(AudioFrameView piece, const RawMeasured& measured,
                                                  const std::uint8_t* mask);
  [[gnu::always_inline]] inline void process_track(AudioFrameView piece, const RawMeasured& measured,
                                                   std::uint8_t* mask);
  // The oldest piece TRACK has yet to go through, through it or left out;
  // the branches (and GRID behind them) catch up when TRACK delivered a
  // frame (or when they wait for nothing of TRACK's).
  void run_track(const Demodulator& main);
  // The oldest piece TRACK has been through, through the filtered branches
  // or left out; GRID catches up when a branch delivered a frame.
  void run_branches(const Demodulator& main);
  // The oldest piece, which the branches have been through, through GRID or left out.
  void run_grid(const Demodulator& main);
  // One path's pass over a piece, leaving out what `left_out_until` says,
  // or all of it when it may hold no frame (may_hold_frame).
  void run_piece(bool grid_stage, DeferredPiece& p, const Demodulator& main, bool may_hold);
  // The paths behind RAW, in the order they hear a piece.
  enum class Stage : std::uint8_t { track, branches, grid };
  // Where a path behind RAW may leave out audio from stream sample `at` on:
  // up to kResumeSamples before the end of a frame that a path ahead of it
  // delivered (RAW; for the branches also TRACK; for GRID also the
  // branches) and that began at or before `at`. 0 when none did;
  // `next_start` is then lowered to the earliest such frame beginning later.
  std::uint64_t left_out_until(const Demodulator& main, Stage stage, std::uint64_t at,
                               std::uint64_t* next_start) const;
  // A recovery path past samples it leaves out: it starts afresh after them.
  void skip_recovery(bool grid_stage, std::size_t count);
  // Whether TRACK and GRID are to go through a piece: a live piece began
  // less than kLiveAhead after its end or ended less than kLiveHeld before
  // its start, or what follows it within kLiveAhead has not come yet.
  bool may_hold_frame(const DeferredPiece& p) const { return scouted(p).value_or(true); }
  // The same once the scout can tell: none while what follows the piece
  // within kLiveAhead has not all come and holds no live piece yet.
  std::optional<bool> scouted(const DeferredPiece& p) const;
  // How far `stage` may go through the audio while a path ahead of it may
  // still deliver a frame that `stage` would leave out: kOpenMargin into the
  // capture under way of RAW (to its start when it began less than a
  // shortest frame after RAW's last frame), for the branches and GRID also
  // of TRACK's locked slicers and its candidates that wait on no vote of
  // GRID's; the largest number when none is under way. GRID does not wait
  // on the branches' captures, which run on while TRACK holds the branches
  // (a frame only GRID heard would wait behind them).
  std::uint64_t open_limit(const Demodulator& main, Stage stage) const;
  // The same for RAW alone.
  static std::uint64_t raw_open_limit(const Demodulator& main);
  // Whether a path behind RAW goes through the oldest piece it has yet to
  // hear before its window is full: the piece is whole, the scout has told
  // what it can of it, and no path ahead may still deliver a frame from it.
  bool due(Stage stage, const DeferredPiece& p, const Demodulator& main) const;
  // Keeps audio after the main demodulator wrote its mask: joined to the
  // newest piece unless that is full or ends at `cut`, else a piece of its own.
  void keep(AudioFrameView piece, Demodulator& main, const std::uint8_t* mask, std::uint64_t cut);
  // The scout on a piece of audio, in both forms (avx2_kernels).
  bool scout_piece(AudioFrameView piece);
#if KELDRIN_AFSK_AVX2_PATH
  KELDRIN_AFSK_AVX2_TARGET bool scout_piece_avx2(AudioFrameView piece);
#endif
  Demodulator* recovery_clock() const { return grid ? grid_demod.get() : track_demod.get(); }
  void stage(Demodulator& d, std::uint8_t tag, bool primary, bool rejected_too, const char* label);
  bool remember(const FrameEvent& e);
  // Whether a path that searches nothing (RAW and the filtered branches)
  // delivered, or has staged, a different frame ending within
  // kSameFrameSamples of this one. Between the recovery paths' own
  // candidates the votes decide.
  bool contradicted(const FrameEvent& e) const;
};

namespace {

// Shared reset rule of both recovery cores: a wrong rate or a jump resets the
// core and its demodulator. Returns false when the piece is not to be processed.
template <typename Core>
bool recovery_intake(Core& core, Demodulator& demod, AudioFrameView piece, const RawMeasured& measured,
                     Candidates& slots) {
  if (piece.sample_rate_hz != 48000 || (core.active && piece.first_sample_index != core.expected)) {
    core.clear();
    slots.clear();
    demod.restart_receive();
    if (piece.sample_rate_hz != 48000) return false;
  }
  core.active = true;
  core.expected = piece.first_sample_index + piece.count;
  demod.begin_external_block(piece.first_sample_index);
  demod.adopt_metrics(measured.metrics, measured.snr);
  return true;
}

int recovery_policy_admission(AdmissionPolicy policy) { return policy == AdmissionPolicy::lock_snr ? 3 : 2; }

}  // namespace

void RxConditioner::Impl::process_grid(AudioFrameView piece, const RawMeasured& measured, const std::uint8_t* mask) {
  PhaseGrid& g = *grid;
  Demodulator& demod = *grid_demod;
  if (!recovery_intake(g, demod, piece, measured, candidates)) return;
  const bool borrow = g.settings.policy != AdmissionPolicy::energy && grid_may_borrow_lock();
  GridRow* const rows = g.rows.data();
  // The windows' sums and decisions depend on the audio alone: all of the
  // piece first, then the slicers.
  for (std::size_t i = 0; i < piece.count; ++i) {
    const double x = std::isfinite(piece.samples[i]) ? piece.samples[i] : 0.0;
    const TonePair& p = g.tones;
    const Lanes4 products = p.phasor * x;
    g.tones.rotate();
    std::array<Lanes4, kWindows.size()> squares;
    std::array<bool, kWindows.size()> decided;
    KELDRIN_AFSK_UNROLL
    for (std::size_t w = 0; w < g.windows.size(); ++w) {
      Window& win = g.windows[w];
      win.sums += products - win.delay[win.pos];
      win.delay[win.pos] = products;
      if (++win.pos >= win.length) win.pos = 0;
      decided[w] = win.filled >= win.length;
      if (!decided[w]) ++win.filled;
      squares[w] = win.sums * win.sums;
    }
    const std::array<std::uint16_t, kWindows.size()> marks = grid_marks(squares);
    KELDRIN_AFSK_UNROLL
    for (std::size_t w = 0; w < g.windows.size(); ++w) g.marks[w][i] = decided[w] ? marks[w] : kGridNoDecision;
  }
  // The demodulator's counters are brought up to a sample only where a
  // flag there reads them: sample by sample, their stores waited on the
  // rows' pushes (which the compiler could not tell apart from them).
  std::size_t counted = 0;
  std::size_t phase = static_cast<std::size_t>(demod.span_counter() % kGridPhases);
  for (std::size_t i = 0; i < piece.count; ++i) {
    const std::uint8_t m = mask[i];
    int admission = 0;
    if (m & kMaskCarrierBusy) {
      admission = 1;
    } else if (borrow && (m & kMaskPowerMeasurable) && (m & kMaskTrackLocked)) {
      admission = recovery_policy_admission(g.settings.policy);
    }
    // The span counter after this sample, modulo a bit.
    if (++phase == kGridPhases) phase = 0;
    const double sig = grid_meter ? grid_meter->signal_out[i] : 0.0;
    const double noi = grid_meter ? grid_meter->noise_out[i] : 0.0;
    KELDRIN_AFSK_UNROLL
    for (std::size_t w = 0; w < g.windows.size(); ++w) {
      const std::uint16_t marks = g.marks[w][i];
      if (marks == kGridNoDecision) continue;
      const std::size_t row_index = w * kGridPhases + phase;
      GridRow& row = rows[phase * kWindows.size() + w];
      std::uint16_t flags = row.push(marks);
      if (flags != 0 && counted <= i) {
        demod.skip_counters(i + 1 - counted);
        counted = i + 1;
      }
      for (; flags != 0; flags = static_cast<std::uint16_t>(flags & (flags - 1))) {
        const std::size_t k = static_cast<std::size_t>(std::countr_zero(flags));
        const std::uint16_t lane = static_cast<std::uint16_t>(1u << k);
        // A capture stops growing after kRawBits bits; one that reached the
        // limit ends with no candidate at its next flag.
        const std::uint64_t bits = row.pushes - 1 - row.flag_push[k];
        if (admission != 0 && (row.started & lane) != 0 && bits <= Demodulator::kRawBits && bits >= 8 + 144) {
          candidates.offer("GRID", static_cast<unsigned>(row_index * kGains.size() + k), row.capture_chunks(k), true,
                           row.marks[k], static_cast<std::size_t>(bits - 8), demod, admission, g.settings,
                           grid_meter.get(), i);
        }
        row.started = static_cast<std::uint16_t>(row.started | lane);
        row.flag_push[k] = row.pushes - 1;
        const std::uint64_t stream_index = demod.current_stream_index();
        const std::uint64_t span_start = stream_index == 0 ? 0 : stream_index - 1;
        row.marks[k] = CaptureMarks{span_start, sig, noi, span_start};
      }
    }
  }
  demod.skip_counters(piece.count - counted);
}

void RxConditioner::Impl::process_track(AudioFrameView piece, const RawMeasured& measured, std::uint8_t* mask) {
  Tracking& t = *track;
  Demodulator& demod = *track_demod;
  if (!recovery_intake(t, demod, piece, measured, candidates)) return;
  const std::size_t ticks = t.front.process(piece);
  // The clocks and deframers depend on the audio and the mask alone: each
  // slicer runs through the piece on its own, the captures it ends are kept,
  // and they are offered as the samples are counted out.
  const std::uint64_t tick0 = t.front.tick;
  const std::uint64_t end = tick0 + ticks;
  std::int64_t locked_total = 0;
  for (const TrackView& v : t.views) locked_total += static_cast<std::int64_t>(v.locked_count);
  t.lock_changes.assign(ticks, 0);
  t.offers.clear();
  t.offer_chunks.clear();
  for (std::size_t vi = 0; vi < t.views.size(); ++vi) {
    TrackView& v = t.views[vi];
    const TrackFrontView& fv = t.front.views[vi];
    const std::size_t slicer_count = v.slicers.size();
    // A slicer's decisions before `until`, with what its deframer makes of them.
    const auto decide_until = [&](TrackSlicer& sl, Deframer& d, std::size_t k, std::uint64_t until)
                              __attribute__((always_inline)) {
      DeframerStore& store = v.stores[k];
      while (sl.clock_started && sl.fire_tick < until) {
        const auto j = static_cast<std::size_t>(sl.fire_tick - tick0);
        sl.decide();
        const int flag = d.push_level<true>(((fv.decisions[j] >> sl.gain_index) & 1u) != 0, sl.locked, store);
        if (flag == Deframer::kNoFlag) continue;
        const std::size_t i = t.front.band_at[j];
        if (flag == Deframer::kFlagEndedCapture) {
          const std::size_t bits = d.bit_count - 8u;
          const std::uint8_t m = mask[i];
          int admission = 0;
          if (m & kMaskCarrierBusy) {
            admission = 1;
          } else if ((m & kMaskPowerMeasurable) && sl.locked && bits >= t.settings.min_bits &&
                     static_cast<std::size_t>(d.locked_bits) * 10 >= static_cast<std::size_t>(d.bit_count) * 9) {
            if (m & kMaskBelowFloor) {
              admission = 1;
            } else if (t.settings.policy != AdmissionPolicy::energy) {
              admission = recovery_policy_admission(t.settings.policy);
            }
          }
          // Offers of anything shorter, or not admitted, are no-ops.
          if (admission != 0 && bits >= 144) {
            TrackOffer& o = t.offers.emplace_back();
            o.tick = static_cast<std::uint32_t>(j);
            o.index = static_cast<std::uint32_t>(vi * slicer_count + k);
            o.raw_bits = bits;
            o.outcome = unstuff_outcome(packed_chunks(store), bits);
            o.admission = admission;
            o.span_known = d.span_known;
            o.marks = static_cast<const CaptureMarks&>(store);
            if (Candidates::can_be_frame(o.outcome)) {
              o.chunk_at = t.offer_chunks.size();
              const auto chunk = packed_chunks(store);
              for (std::size_t w = 0; w < (bits + 31) / 32; ++w) t.offer_chunks.push_back(chunk(w));
            }
          }
        }
        const double sig = meter ? meter->signal_out[i] : 0.0;
        const double noi = meter ? meter->noise_out[i] : 0.0;
        d.restart(piece.first_sample_index + i, sig, noi, store);
      }
    };
    // At a change the clock is pulled in after the decisions before it, and
    // may then decide on the same sample.
    const auto pull_in = [&](TrackSlicer& sl, std::uint16_t change) __attribute__((always_inline)) {
      const int lock_change = sl.pull_in(tick0 + change);
      t.lock_changes[change] += lock_change;
      v.locked_count = static_cast<std::size_t>(static_cast<std::int64_t>(v.locked_count) + lock_change);
    };
    if (!t.slicers_side_by_side) {
      for (std::size_t k = 0; k < slicer_count; ++k) {
        TrackSlicer sl = v.slicers[k];
        Deframer d = v.deframers[k];
        const std::vector<std::uint16_t>& changes = fv.changes[sl.gain_index];
        for (std::size_t c = 0;; ++c) {
          decide_until(sl, d, k, c < changes.size() ? tick0 + changes[c] : end);
          if (c == changes.size()) break;
          pull_in(sl, changes[c]);
        }
        v.slicers[k] = sl;
        v.deframers[k] = d;
      }
      continue;
    }
    // The slicers of one gain (one per bias) take the same changes: they go
    // through them together, change by change. Each slicer's clock is a
    // chain of dependent steps of its own, and one after another the
    // processor waited on each; side by side their steps overlap. Every
    // slicer takes the same steps in the same order as alone.
    const std::size_t per_gain = slicer_count / kSlicerGains.size();
    for (std::size_t k0 = 0; k0 < slicer_count; k0 += per_gain) {
      std::array<TrackSlicer, kMaxTrackBiases> sl;
      std::array<Deframer, kMaxTrackBiases> d;
      for (std::size_t b = 0; b < per_gain; ++b) {
        sl[b] = v.slicers[k0 + b];
        d[b] = v.deframers[k0 + b];
      }
      const std::vector<std::uint16_t>& changes = fv.changes[sl[0].gain_index];
      // The locks a change took or dropped are summed over the gain's
      // slicers first: added to memory slicer by slicer, each waited on
      // the one before.
      std::int64_t lock_total = 0;
      for (std::size_t c = 0; c < changes.size(); ++c) {
        const std::uint64_t until = tick0 + changes[c];
        for (std::size_t b = 0; b < per_gain; ++b) decide_until(sl[b], d[b], k0 + b, until);
        // Apart from the decisions, whose deframers may call out, the sum
        // stays in a register.
        int lock_change = 0;
        for (std::size_t b = 0; b < per_gain; ++b) lock_change += sl[b].pull_in(until);
        t.lock_changes[changes[c]] += lock_change;
        lock_total += lock_change;
      }
      v.locked_count = static_cast<std::size_t>(static_cast<std::int64_t>(v.locked_count) + lock_total);
      for (std::size_t b = 0; b < per_gain; ++b) {
        decide_until(sl[b], d[b], k0 + b, end);
        v.slicers[k0 + b] = sl[b];
        v.deframers[k0 + b] = d[b];
      }
    }
  }
  // Generated view by view and slicer by slicer; offered in sample order,
  // and by view and slicer within a sample (one decision per slicer there).
  std::sort(t.offers.begin(), t.offers.end(), [](const TrackOffer& a, const TrackOffer& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.index < b.index;
  });
  // The samples are counted out run by run: the lock (mask bit 3) can only
  // change after a decimated sample, and the demodulator's counters need to
  // be at a sample only where a capture there is offered. Sample by sample,
  // the counters' and the mask's stores waited on each other.
  std::size_t next_offer = 0;
  std::size_t marked = 0;
  std::size_t counted = 0;
  const auto mark_to = [&](std::size_t last) {
    if (t.any_locked)
      for (std::size_t k = marked; k < last; ++k) mask[k] |= kMaskTrackLocked;
    marked = last;
  };
  for (std::size_t j = 0; j < ticks; ++j) {
    const std::size_t i = t.front.band_at[j];
    mark_to(i + 1);
    if (next_offer < t.offers.size() && t.offers[next_offer].tick == j) {
      demod.skip_counters(i + 1 - counted);
      counted = i + 1;
    }
    for (; next_offer < t.offers.size() && t.offers[next_offer].tick == j; ++next_offer) {
      const TrackOffer& o = t.offers[next_offer];
      if (!candidates.note("TRACK", o.index, demod, o.raw_bits, o.outcome)) continue;
      candidates.judge("TRACK", o.index, t.offer_chunks.data() + o.chunk_at, o.span_known, o.marks, o.raw_bits,
                       o.outcome, demod, o.admission, t.settings, meter.get(), i);
    }
    locked_total += t.lock_changes[j];
    t.any_locked = locked_total > 0;
  }
  mark_to(piece.count);
  demod.skip_counters(piece.count - counted);
  t.front.tick += ticks;
  if (track_mask_log != nullptr)
    track_mask_log->push_back(MaskStretch{piece.first_sample_index, {mask, mask + piece.count}});
}

RxConditioner::RxConditioner(const ModemConfig& config, std::uint64_t modem_sample)
    : impl_(std::make_unique<Impl>()) {
  Impl& b = *impl_;
  if (!config.afsk_multi_branch_rx || config.internal_sample_rate != 48000) return;
  std::uint32_t spb = 0;
  if (!afsk_config_valid(config, &spb)) return;
  b.exists = true;
  b.avx2 = avx2_kernels();
  auto add = [&](std::span<const double> taps, std::uint8_t tag, const char* label) {
    Branch branch;
    branch.fir.set_taps(taps, 65536);
    branch.out.reserve(65536);
    branch.demod = std::make_unique<Demodulator>(config, DemodRole::filtered_branch);
    branch.demod->start();
    branch.demod->set_modem_sample(modem_sample);
    branch.tag = tag;
    branch.label = label;
    b.branches.push_back(std::move(branch));
  };
  add(gentle_branch_taps(), 2, "GENTLE");
  add(strong_branch_taps(), 3, "STRONG");
  Settings settings;
  settings.policy = config.dcd_open_margin_db <= 0.0 ? process_policy() : AdmissionPolicy::energy;
  settings.min_bits = std::max<std::size_t>(144, (static_cast<std::size_t>(config.dcd_attack_ms) * 1200 + 999) / 1000);
  settings.snr_margin_db = config.dcd_open_margin_db + 3.0;
  if ((config.afsk_phase_grid_branch || config.afsk_tracking_branch) && settings.policy == AdmissionPolicy::lock_snr) {
    b.meter = std::make_unique<BandMeter>();
    b.meter->build();
    b.grid_meter = std::make_unique<BandMeter>();
    b.grid_meter->build();
    settings.noise_scale = b.meter->noise_scale;
  }
  if (config.afsk_phase_grid_branch) {
    b.grid.emplace();
    b.grid->build(config);
    b.grid->settings = settings;
    b.grid_demod = std::make_unique<Demodulator>(config, DemodRole::recovery);
    b.grid_demod->start();
    b.candidates.grid_owner = b.grid_demod.get();
    b.grid_demod->set_modem_sample(modem_sample);
  }
  if (config.afsk_tracking_branch) {
    b.track.emplace();
    b.track->build(config);
    b.track->settings = settings;
    b.track_demod = std::make_unique<Demodulator>(config, DemodRole::recovery);
    b.track_demod->start();
    b.track_demod->set_modem_sample(modem_sample);
    b.candidates.track_owner = b.track_demod.get();
  }
  b.staging.reserve(Impl::kStagingLimit);
  if (b.grid || b.track) {
    b.scout.emplace();
    b.scout->build(config);
  }
  if (const Demodulator* clock = b.recovery_clock()) {
    b.deferred.resize(Impl::kDeferredSlots);
    b.recovered_to.store(clock->modem_sample(), std::memory_order_relaxed);
  }
}

RxConditioner::~RxConditioner() = default;

bool RxConditioner::exists() const { return impl_->exists; }

bool RxConditioner::has_recovery() const { return impl_->exists && (impl_->grid || impl_->track); }

void RxConditioner::Impl::recover_all(bool grid_stage, AudioFrameView piece, const RawMeasured& measured,
                                      std::uint8_t* mask) {
  BandMeter* m = grid_stage ? grid_meter.get() : meter.get();
  if (m != nullptr && piece.sample_rate_hz == 48000) m->process(piece.samples, piece.count);
  if (grid_stage) {
    if (grid) process_grid(piece, measured, mask);
  } else if (track) {
    process_track(piece, measured, mask);
  }
}

KELDRIN_NO_FUZZ_COVERAGE void RxConditioner::Impl::recover(bool grid_stage, AudioFrameView piece,
                                                           const RawMeasured& measured, std::uint8_t* mask) {
  recover_all(grid_stage, piece, measured, mask);
}

#if KELDRIN_AFSK_AVX2_PATH
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET void RxConditioner::Impl::recover_avx2(
    bool grid_stage, AudioFrameView piece, const RawMeasured& measured, std::uint8_t* mask) {
  recover_all(grid_stage, piece, measured, mask);
}
#endif

std::uint64_t RxConditioner::Impl::left_out_until(const Demodulator& main, Stage stage, std::uint64_t at,
                                                  std::uint64_t* next_start) const {
  std::uint64_t until = 0;
  const auto scan = [&](std::span<const Demodulator::FrameExtent> extents) {
    for (const Demodulator::FrameExtent& e : extents) {
      if (e.last < kResumeSamples) continue;
      const std::uint64_t stop = e.last - kResumeSamples;
      if (e.first <= at && at < stop) {
        until = std::max(until, stop);
      } else if (at < e.first && e.first < stop) {
        *next_start = std::min(*next_start, e.first);
      }
    }
  };
  scan(main.frame_extents());
  if (stage != Stage::track) scan(candidates.track_extents);
  if (stage == Stage::grid)
    for (const Branch& br : branches) scan(br.demod->frame_extents());
  return until;
}

void RxConditioner::Impl::skip_recovery(bool grid_stage, std::size_t count) {
  // Cleared once: a long stretch left out costs its counters alone.
  bool& cleared = recovery_cleared[grid_stage ? 1 : 0];
  if (grid_stage && grid) {
    if (!cleared) grid->clear();
    grid_demod->skip_counters(count);
  }
  if (!grid_stage && track) {
    if (!cleared) track->clear();
    track_demod->skip_counters(count);
  }
  cleared = true;
}

std::optional<bool> RxConditioner::Impl::scouted(const DeferredPiece& p) const {
  if (p.live_end != 0 && p.first_index < p.live_end + kLiveHeld) return true;
  const std::uint64_t reach = p.first_index + p.count + kLiveAhead;
  const std::size_t at = static_cast<std::size_t>(&p - deferred.data());
  for (std::size_t q = (at + deferred.size() - deferred_head) % deferred.size() + 1; q < deferred_count; ++q) {
    const DeferredPiece& later = deferred[(deferred_head + q) % deferred.size()];
    if (later.first_index >= reach) return false;
    if (later.live) return true;
  }
  // The audio up to kLiveAhead past the piece has not all come yet.
  const DeferredPiece& newest = deferred[(deferred_head + deferred_count - 1) % deferred.size()];
  if (newest.first_index + newest.count < reach) return std::nullopt;
  return false;
}

std::uint64_t RxConditioner::Impl::raw_open_limit(const Demodulator& main) {
  const std::optional<std::uint64_t> open = main.open_capture_start();
  if (!open) return std::numeric_limits<std::uint64_t>::max();
  // A capture opened less than a shortest frame after the end of a frame
  // RAW delivered: no path behind has a frame of its own ending there to
  // decide, as one would overlap RAW's.
  for (const Demodulator::FrameExtent& e : main.frame_extents())
    if (e.last != 0 && e.last <= *open && *open - e.last < kShortestFrameSamples) return *open;
  return *open + kOpenMargin;
}

std::uint64_t RxConditioner::Impl::open_limit(const Demodulator& main, Stage stage) const {
  const std::uint64_t raw = raw_open_limit(main);
  if (stage == Stage::track) return raw;
  std::uint64_t from = std::numeric_limits<std::uint64_t>::max();
  if (track) {
    for (const TrackView& v : track->views) {
      if (v.locked_count == 0) continue;
      for (std::size_t k = 0; k < v.slicers.size(); ++k) {
        const Deframer& d = v.deframers[k];
        if (v.slicers[k].locked && d.collecting && d.span_known && !holds_abort(d, v.stores[k]))
          from = std::min({from, v.stores[k].span_start, v.stores[k].run_start});
      }
    }
    // A candidate of a single slicer waits for GRID's votes, so GRID and the
    // branches ahead of it go through its audio.
    for (const Slot& sl : candidates.slots) {
      if (sl.state == 1 && sl.owner == track_demod.get() && sl.score >= kGridMinVotes) {
        from = std::min(from, sl.run_start);
        if (sl.event.span_sample_rate_hz != 0) from = std::min(from, sl.event.span_start_sample);
      }
    }
  }
  return std::min(raw, from == std::numeric_limits<std::uint64_t>::max() ? from : from + kOpenMargin);
}

bool RxConditioner::Impl::due(Stage stage, const DeferredPiece& p, const Demodulator& main) const {
  // A piece still being filled waits for the rest of it: pieces of a few
  // blocks would cost each path its per-piece work many times over.
  if (&p == &deferred[(deferred_head + deferred_count - 1) % deferred.size()] && p.count < kPiece) return false;
  return scouted(p).has_value() && p.first_index + p.count <= open_limit(main, stage);
}

KELDRIN_NO_FUZZ_COVERAGE bool RxConditioner::Impl::scout_piece(AudioFrameView piece) { return scout->process(piece); }

#if KELDRIN_AFSK_AVX2_PATH
KELDRIN_NO_FUZZ_COVERAGE KELDRIN_AFSK_AVX2_TARGET bool RxConditioner::Impl::scout_piece_avx2(AudioFrameView piece) {
  return scout->process(piece);
}
#endif

void RxConditioner::Impl::run_piece(bool grid_stage, DeferredPiece& p, const Demodulator& main, bool may_hold) {
  BandMeter* m = grid_stage ? grid_meter.get() : meter.get();
  // Where no frame may be, the piece is left out whole.
  if (!may_hold) {
    if (m != nullptr) m->process(p.samples.data(), p.count);
    skip_recovery(grid_stage, p.count);
    return;
  }
  for (std::size_t pos = 0; pos < p.count;) {
    const std::uint64_t at = p.first_index + pos;
    std::uint64_t next_start = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t until = left_out_until(main, grid_stage ? Stage::grid : Stage::track, at, &next_start);
    const AudioFrameView rest{p.samples.data() + pos, p.count - pos, 48000, at};
    if (until > at) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.count, until - at));
      // The band meter keeps its running powers over every sample.
      if (m != nullptr) m->process(rest.samples, n);
      skip_recovery(grid_stage, n);
      pos += n;
      continue;
    }
    const AudioFrameView part{rest.samples,
                              static_cast<std::size_t>(std::min<std::uint64_t>(rest.count, next_start - at)), 48000,
                              at};
#if KELDRIN_AFSK_AVX2_PATH
    if (avx2) {
      recover_avx2(grid_stage, part, p.measured, p.mask.data() + pos);
    } else {
      recover(grid_stage, part, p.measured, p.mask.data() + pos);
    }
#else
    recover(grid_stage, part, p.measured, p.mask.data() + pos);
#endif
    if (grid_stage ? grid.has_value() : track.has_value()) recovered_samples[grid_stage ? 1 : 0] += part.count;
    recovery_cleared[grid_stage ? 1 : 0] = false;
    pos += part.count;
  }
}

void RxConditioner::Impl::run_track(const Demodulator& main) {
  DeferredPiece& p = oldest_untracked();
  ++tracked;
  untracked_samples -= p.count;
  const std::uint64_t delivered = candidates.track_delivered;
  if (track) {
    run_piece(false, p, main, may_hold_frame(p));
    // A candidate of a single slicer waits for GRID's votes, which may
    // outvote it, and so GRID hears its audio: one slicer's copy among
    // thousands tried is too often a wrong frame that passed the checks.
    candidates.arbitrate(track_demod->modem_sample(), false, track_demod.get(), kGridMinVotes);
  }
  if (!track || candidates.track_delivered != delivered) {
    while (branched < tracked) run_branches(main);
    // GRID too: TRACK's frame is held until GRID is past it.
    if (track)
      while (branched > 0) run_grid(main);
  }
}

void RxConditioner::Impl::run_branches(const Demodulator& main) {
  DeferredPiece& p = oldest_unbranched();
  ++branched;
  unbranched_samples -= p.count;
  std::uint64_t queued = 0;
  for (const Branch& br : branches) queued += br.demod->frames_queued();
  for (Branch& br : branches) br.fir.load(p.samples.data(), p.count);
  // Where no frame may be, the branches leave the piece out whole.
  const bool live = may_hold_frame(p);
  if (!live)
    for (Branch& br : branches) br.demod->skip_audio(p.count);
  for (std::size_t pos = live ? 0 : p.count; pos < p.count;) {
    const std::uint64_t at = p.first_index + pos;
    std::uint64_t next_start = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t until = left_out_until(main, Stage::branches, at, &next_start);
    const std::size_t rest = p.count - pos;
    if (until > at) {
      // The filters still take every sample, for their history at the resumption.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, until - at));
      for (Branch& br : branches) br.demod->skip_audio(n);
      pos += n;
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, next_start - at));
    for (Branch& br : branches) {
      br.out.resize(n);
      br.fir.outputs_from(pos, n, br.out.data());
      br.demod->feed(AudioFrameView{br.out.data(), n, 48000, at});
    }
    branch_samples += n;
    pos += n;
  }
  for (Branch& br : branches) br.fir.finish();
  std::uint64_t now_queued = 0;
  for (const Branch& br : branches) now_queued += br.demod->frames_queued();
  if (!grid || now_queued != queued)
    while (branched > 0) run_grid(main);
}

void RxConditioner::Impl::run_grid(const Demodulator& main) {
  DeferredPiece& p = deferred[deferred_head];
  const bool may_hold = may_hold_frame(p);
  deferred_head = (deferred_head + 1) % deferred.size();
  --deferred_count;
  --tracked;
  --branched;
  deferred_samples -= p.count;
  if (grid) run_piece(true, p, main, may_hold);
  const Demodulator* clock = recovery_clock();
  candidates.arbitrate(clock->modem_sample(), false);
  recovered_to.store(clock->modem_sample(), std::memory_order_release);
}

void RxConditioner::process_recovery(AudioFrameView piece, Demodulator& main, std::uint8_t* mask) {
  Impl& b = *impl_;
  if (b.recovery_clock() == nullptr || piece.count == 0) return;
  const std::size_t n = std::min(piece.count, kPiece);
  // A piece ends where the paths behind may go into the capture RAW has
  // under way (Impl::open_limit), so that they go through the audio up to
  // there at once and through none of the rest until RAW has told whether
  // it holds a frame.
  const std::uint64_t first = piece.first_sample_index;
  const std::uint64_t cut = Impl::raw_open_limit(main);
  const std::size_t before = first < cut && cut < first + n ? static_cast<std::size_t>(cut - first) : n;
  b.keep(AudioFrameView{piece.samples, before, piece.sample_rate_hz, first}, main, mask, cut);
  if (before < n)
    b.keep(AudioFrameView{piece.samples + before, n - before, piece.sample_rate_hz, first + before}, main,
           mask + before, cut);
}

void RxConditioner::Impl::keep(AudioFrameView piece, Demodulator& main, const std::uint8_t* mask,
                               std::uint64_t cut) {
  const std::size_t n = piece.count;
  const bool joins = tracked < deferred_count && newest_deferred().count + n <= kPiece &&
                     newest_deferred().first_index + newest_deferred().count == piece.first_sample_index &&
                     !(newest_deferred().first_index < cut && cut <= piece.first_sample_index);
  if (!joins) {
    if (deferred_count == deferred.size()) {
      if (tracked == 0) run_track(main);
      if (branched == 0) run_branches(main);
      if (branched > 0) run_grid(main);
    }
    DeferredPiece& fresh = deferred[(deferred_head + deferred_count) % deferred.size()];
    ++deferred_count;
    fresh.first_index = piece.first_sample_index;
    fresh.count = 0;
    fresh.live = false;
  }
  DeferredPiece& p = newest_deferred();
  std::copy(piece.samples, piece.samples + n, p.samples.begin() + static_cast<std::ptrdiff_t>(p.count));
  std::copy(mask, mask + n, p.mask.begin() + static_cast<std::ptrdiff_t>(p.count));
  // Audio under RAW's busy carrier is live whatever the scout would say, and
  // so is everything within kLiveHeld after it: the scout leaves it out, on
  // a busy channel most of the audio, and starts afresh after it (a jump in
  // its stream), warm again well within kLiveHeld.
  bool live = std::any_of(mask, mask + n, [](std::uint8_t m) { return (m & kMaskCarrierBusy) != 0; });
  if (!live) {
#if KELDRIN_AFSK_AVX2_PATH
    live = avx2 ? scout_piece_avx2(piece) : scout_piece(piece);
#else
    live = scout_piece(piece);
#endif
  }
  if (live) {
    p.live = true;
    live_end = piece.first_sample_index + n;
  }
  p.live_end = live_end;
  p.count += n;
  deferred_samples += n;
  untracked_samples += n;
  unbranched_samples += n;
  p.measured = RawMeasured{main.metrics(), main.snr_readings()};
}

void RxConditioner::process_branches(AudioFrameView block, Demodulator& main) {
  Impl& b = *impl_;
  // Without recovery paths, or at another rate (which reaches no path
  // behind RAW: the pieces kept are finished first, so that no frame waits
  // for them), the branches hear the block as it comes.
  if (b.recovery_clock() == nullptr || block.sample_rate_hz != 48000) {
    if (b.recovery_clock() != nullptr) flush_recovery(main);
    for (Branch& br : b.branches) {
      for (std::size_t at = 0; at < block.count; at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, block.count - at);
        br.fir.load(block.samples + at, n);
        br.out.resize(n);
        br.fir.outputs_from(0, n, br.out.data());
        br.fir.finish();
        br.demod->feed(AudioFrameView{br.out.data(), n, block.sample_rate_hz, block.first_sample_index + at});
      }
    }
    return;
  }
  // A frame RAW delivered lets the paths behind it catch up at once,
  // leaving it out, so that it waits for nothing.
  const std::uint64_t queued = main.frames_queued();
  const bool fresh_frame = queued != b.plain_frames_seen;
  b.plain_frames_seen = queued;
  if (fresh_frame) {
    flush_recovery(main);
    return;
  }
  // The oldest piece is due for TRACK once no path ahead of it may still
  // deliver a frame from the piece (Impl::due), and at the latest once RAW
  // is kDeferredSamples past it; for the branches likewise once TRACK has
  // been through it, at the latest kBranchDeferredSamples past; for GRID
  // once the branches have, at the latest kGridDeferredSamples past.
  using Stage = Impl::Stage;
  while (b.tracked < b.deferred_count && (b.untracked_samples - b.oldest_untracked().count >= kDeferredSamples ||
                                          b.due(Stage::track, b.oldest_untracked(), main)))
    b.run_track(main);
  while (b.branched < b.tracked && (b.unbranched_samples - b.oldest_unbranched().count >= kBranchDeferredSamples ||
                                    b.due(Stage::branches, b.oldest_unbranched(), main)))
    b.run_branches(main);
  while (b.branched > 0 && (b.deferred_samples - b.deferred[b.deferred_head].count >= kGridDeferredSamples ||
                            b.due(Stage::grid, b.deferred[b.deferred_head], main)))
    b.run_grid(main);
}

void RxConditioner::reset(Demodulator& main) {
  Impl& b = *impl_;
  // The pieces not yet through the paths behind RAW were heard before the
  // reset (the host drops its own transmission before the modem), so they go
  // through them now and their frames are kept: a frame only those paths
  // hear would be lost otherwise. No audio after the reset has come in yet,
  // so nothing is joined across it.
  flush_recovery(main);
  b.candidates.arbitrate(0, true);
  for (Branch& br : b.branches) b.stage(*br.demod, br.tag, false, false, nullptr);
  if (b.grid_demod) b.stage(*b.grid_demod, kGridTag, false, false, nullptr);
  if (b.track_demod) b.stage(*b.track_demod, kTrackTag, false, false, nullptr);
  // Everything staged ended before the reset and waits for nothing after it.
  b.released_to = main.modem_sample();
  for (Branch& br : b.branches) {
    br.demod->restart_receive();
    br.fir.clear();
  }
  if (b.grid_demod) b.grid_demod->restart_receive();
  if (b.track_demod) b.track_demod->restart_receive();
  // What TRACK delivered before the restart says nothing of the audio after it.
  b.candidates.track_extents.fill(Demodulator::FrameExtent{});
  if (b.grid) b.grid->clear();
  if (b.track) b.track->clear();
  if (b.scout) b.scout->clear();
  b.recovery_cleared.fill(true);
  if (b.meter) b.meter->design();
  if (b.grid_meter) b.grid_meter->design();
}

void RxConditioner::discard_events() {
  auto drain = [](Demodulator& d) {
    std::shared_lock guard(d.lock());
    while (d.events().front()) d.events().pop();
    while (d.diagnostics().front()) d.diagnostics().pop();
  };
  for (Branch& br : impl_->branches) drain(*br.demod);
  if (impl_->grid_demod) drain(*impl_->grid_demod);
  if (impl_->track_demod) drain(*impl_->track_demod);
}

bool RxConditioner::holds_events() const {
  auto holds = [](Demodulator& d) {
    std::shared_lock guard(d.lock());
    return d.events().front() != nullptr || d.diagnostics().front() != nullptr;
  };
  for (const Branch& br : impl_->branches) {
    if (holds(*br.demod)) return true;
  }
  return (impl_->grid_demod && holds(*impl_->grid_demod)) || (impl_->track_demod && holds(*impl_->track_demod));
}

void RxConditioner::Impl::stage(Demodulator& d, std::uint8_t tag, bool primary, bool rejected_too, const char* label) {
  std::shared_lock guard(d.lock());
  const std::uint64_t epoch = d.published_epoch();
  auto take = [&](auto& ring) {
    while (FrameEvent* head = ring.front()) {
      if (staging.size() >= kStagingLimit) return;
      if (head->epoch != epoch) {
        ring.pop();
        continue;
      }
      Staged s;
      s.event = *head;
      ring.pop();
      s.event.branch = tag;
      s.event.steady_time = std::chrono::steady_clock::now();
      s.event.wall_time = std::chrono::system_clock::now();
      s.primary = primary;
      if (label != nullptr && s.event.kind == FrameEvent::kFrame)
        trace_candidate(label, 0, s.event.modem_sample, s.event.frame.bytes.data(), s.event.frame.length);
      // Stable insertion by key: equal keys keep the order of staging.
      const auto at = std::upper_bound(staging.begin(), staging.end(), s.event.modem_sample,
                                       [](std::uint64_t key, const Staged& e) { return key < e.event.modem_sample; });
      staging.insert(at, s);
    }
  };
  take(d.frames());
  if (rejected_too) take(d.rejected());
}

bool RxConditioner::Impl::contradicted(const FrameEvent& e) const {
  for (std::size_t i = 0; i < memory_count; ++i) {
    const Remembered& r = memory[(memory_head + memory.size() - 1 - i) % memory.size()];
    if (r.branch != kGridTag && r.branch != kTrackTag && distance(r.key, e.modem_sample) <= kSameFrameSamples &&
        (r.length != e.frame.length || std::memcmp(r.octets.data(), e.frame.bytes.data(), r.length) != 0))
      return true;
  }
  for (const Staged& other : staging) {
    if (other.event.kind == FrameEvent::kFrame && other.event.branch != kGridTag && other.event.branch != kTrackTag &&
        distance(other.event.modem_sample, e.modem_sample) <= kSameFrameSamples && !same_frame(other.event, e))
      return true;
  }
  return false;
}

bool RxConditioner::Impl::remember(const FrameEvent& e) {
  const std::uint64_t key = e.modem_sample;
  while (memory_count > 0) {
    const Remembered& oldest = memory[(memory_head + memory.size() - memory_count) % memory.size()];
    if (key < oldest.key || key - oldest.key < 4609) break;
    --memory_count;
  }
  for (std::size_t i = 0; i < memory_count; ++i) {
    const Remembered& r = memory[(memory_head + memory.size() - 1 - i) % memory.size()];
    if (r.length == e.frame.length && distance(r.key, key) <= kSameFrameSamples &&
        std::memcmp(r.octets.data(), e.frame.bytes.data(), r.length) == 0)
      return false;
  }
  Remembered& slot = memory[memory_head];
  slot.key = key;
  slot.length = e.frame.length;
  slot.branch = e.branch;
  std::copy(e.frame.bytes.begin(), e.frame.bytes.begin() + e.frame.length, slot.octets.begin());
  memory_head = (memory_head + 1) % memory.size();
  if (memory_count < memory.size()) ++memory_count;
  return true;
}

std::optional<FrameEvent> RxConditioner::poll_frame(Demodulator& main) {
  Impl& b = *impl_;
  const bool trace = candidate_trace_enabled();
  b.stage(main, 1, true, true, trace ? "RAW" : nullptr);
  for (Branch& br : b.branches) b.stage(*br.demod, br.tag, false, false, trace ? br.label : nullptr);
  if (b.grid_demod) b.stage(*b.grid_demod, kGridTag, false, false, nullptr);
  if (b.track_demod) b.stage(*b.track_demod, kTrackTag, false, false, nullptr);
  const bool holding = b.recovery_clock() != nullptr;
  const std::uint64_t recovered = b.recovered_to.load(std::memory_order_acquire);
  while (!b.staging.empty()) {
    // Until the recovery paths have decided what ended before it: for a
    // recovery candidate, once they are past its decision; for the others,
    // once they are past its end (they left its audio out, so nothing of
    // theirs ends inside it, and what ended before it was decided a frame's
    // length ago).
    if (holding) {
      const Staged& next = b.staging.front();
      const bool searched = next.event.branch == kGridTag || next.event.branch == kTrackTag;
      if (next.event.modem_sample > b.released_to &&
          next.event.modem_sample + (searched ? kArbitrationSamples : 0) > recovered)
        return std::nullopt;
    }
    Staged s = b.staging.front();
    b.staging.erase(b.staging.begin());
    FrameEvent& e = s.event;
    if (!s.primary) {
      bool shadowed = false;
      for (const Staged& other : b.staging) {
        if (other.primary && other.event.kind == FrameEvent::kFrame && same_frame(other.event, e) &&
            distance(other.event.modem_sample, e.modem_sample) <= kSameFrameSamples) {
          shadowed = true;
          break;
        }
      }
      if (shadowed) continue;
      // A search path's frame that ends where another path's different frame
      // ended is a wrong copy of that transmission that passed the check
      // sequence: one channel carries one frame at a time.
      if ((e.branch == kGridTag || e.branch == kTrackTag) && e.kind == FrameEvent::kFrame && b.contradicted(e))
        continue;
    }
    if (e.kind == FrameEvent::kFrame && !b.remember(e)) continue;
    if (!s.primary) {
      main.add_rescued();
      e.epoch = main.published_epoch();
    }
    if (trace) trace_candidate("DELIV", 0, e.modem_sample, e.frame.bytes.data(), e.frame.length);
    return e;
  }
  return std::nullopt;
}

namespace {

void offer_for_test(Candidates& candidates, Demodulator* owner, std::span<const std::uint8_t> frame,
                    std::uint64_t key, unsigned votes) {
  if (owner == nullptr || frame.size() + 2 > kMaxCaptureOctets) return;
  std::array<std::uint8_t, kMaxCaptureOctets + 1> octets{};
  std::copy(frame.begin(), frame.end(), octets.begin());
  const std::uint16_t fcs = Candidates::link_fcs(frame.data(), frame.size());
  octets[frame.size()] = static_cast<std::uint8_t>(fcs & 0xFF);
  octets[frame.size() + 1] = static_cast<std::uint8_t>(fcs >> 8);
  for (unsigned i = 0; i < votes; ++i) candidates.place(octets, frame.size() + 2, true, key, *owner, false, 0, 0);
}

}  // namespace

void RxConditioner::test_offer(std::span<const std::uint8_t> frame, std::uint64_t key, unsigned votes) {
  Impl& b = *impl_;
  offer_for_test(b.candidates, b.grid_demod ? b.grid_demod.get() : b.track_demod.get(), frame, key, votes);
}

void RxConditioner::test_offer_track(std::span<const std::uint8_t> frame, std::uint64_t key, unsigned votes) {
  offer_for_test(impl_->candidates, impl_->track_demod.get(), frame, key, votes);
}

void RxConditioner::test_arbitrate_track(std::uint64_t now) {
  Impl& b = *impl_;
  if (b.track_demod) b.candidates.arbitrate(now, false, b.track_demod.get(), kGridMinVotes);
}

void RxConditioner::test_offer_failed(std::span<const std::uint8_t> octets, std::uint64_t key) {
  Impl& b = *impl_;
  Demodulator* owner = b.grid_demod ? b.grid_demod.get() : b.track_demod.get();
  if (owner == nullptr || octets.size() > kMaxCaptureOctets) return;
  std::array<std::uint8_t, kMaxCaptureOctets + 1> copy{};
  std::copy(octets.begin(), octets.end(), copy.begin());
  b.candidates.place(copy, octets.size(), false, key, *owner, false, 0, 0);
}

void RxConditioner::test_arbitrate(std::uint64_t now) {
  impl_->candidates.arbitrate(now, false);
  impl_->recovered_to.store(now, std::memory_order_release);
}

void RxConditioner::flush_recovery(const Demodulator& main) {
  Impl& b = *impl_;
  while (b.tracked < b.deferred_count) b.run_track(main);
  while (b.branched < b.tracked) b.run_branches(main);
  while (b.branched > 0) b.run_grid(main);
}

void RxConditioner::test_log_track_masks(std::vector<MaskStretch>* log) { impl_->track_mask_log = log; }

std::uint64_t RxConditioner::candidate_digest() const { return impl_->candidates.digest; }

std::uint64_t RxConditioner::track_state_digest() const {
  const Impl& b = *impl_;
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](const auto& value) {
    static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<decltype(value)>>);
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  };
  if (!b.track) return h;
  for (const TrackView& v : b.track->views) {
    mix(v.locked_count);
    for (std::size_t k = 0; k < v.slicers.size(); ++k) {
      const TrackSlicer& sl = v.slicers[k];
      mix(sl.base);
      mix(sl.base_tick);
      mix(sl.fire_tick);
      mix(sl.clock_started);
      mix(sl.steady);
      mix(sl.locked);
      mix(sl.score);
      const Deframer& d = v.deframers[k];
      mix(d.word);
      mix(d.bit_count);
      mix(d.locked_bits);
      mix(d.shift);
      mix(d.bits_seen);
      mix(d.has_level);
      mix(d.level);
      mix(d.collecting);
      mix(d.span_known);
      mix(d.in_run);
      const DeframerStore& store = v.stores[k];
      mix(store.span_start);
      mix(store.run_start);
      mix(store.signal_at_flag);
      mix(store.noise_at_flag);
      // The words the capture under way filled.
      for (std::size_t w = 0; w < d.bit_count / 64u; ++w) mix(store.packed[w]);
    }
  }
  return h;
}

std::uint64_t RxConditioner::recovered_samples(bool grid) const { return impl_->recovered_samples[grid ? 1 : 0]; }

std::uint64_t RxConditioner::branch_samples() const { return impl_->branch_samples; }

bool RxConditioner::holds_no_frame() const {
  const Impl& b = *impl_;
  return b.staging.empty() &&
         std::all_of(b.candidates.slots.begin(), b.candidates.slots.end(), [](const Slot& s) { return s.state != 1; });
}

std::vector<RxConditioner::SlotView> RxConditioner::slots() const {
  std::vector<SlotView> out;
  for (const Slot& s : impl_->candidates.slots) out.push_back({s.state, s.score, s.key});
  return out;
}

}  // namespace tandrel::ax1200::detail
