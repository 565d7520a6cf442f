#pragma once

// The receive conditioning bank of the AFSK1200 modem: two filtered branches
// (GENTLE, STRONG) with demodulators of their own, and two recovery paths
// (GRID: fixed slicers at every sampling phase; TRACK: band-limited,
// decimated slicers with their own bit clocks) whose candidates vote before
// delivery. Frames from every path are merged and de-duplicated on delivery.
// The paths behind RAW go through only the audio where a frame may be: a
// scout that runs TRACK's filters and gains on the audio as it comes tells
// where their decisions change in time with a bit clock (or RAW's carrier
// is busy), and the rest, noise or silence, they leave out. Private to the
// modem.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ax25/afsk1200_demodulator.h"

namespace tandrel::ax1200::detail {

enum class AdmissionPolicy : std::uint8_t { standard, energy, lock_snr };

// Filter tables of the two filtered branches, applied at 48000 Hz.
std::span<const double> gentle_branch_taps();
std::span<const double> strong_branch_taps();

// Dot product of the bank's filters. The AVX2 form, for processors that have
// it (`cpu_has_avx2`), gives bit for bit the plain form's result; the bank
// picks it at run time.
float fir_dot_plain(const float* a, const float* b, std::size_t n);
float fir_dot_avx2(const float* a, const float* b, std::size_t n);
// Four (eight) dot products of the same taps `b`: out[q] = dot(a[q], b, n).
void fir_dot4_plain(const float* const* a, const float* b, std::size_t n, float* out);
void fir_dot4_avx2(const float* const* a, const float* b, std::size_t n, float* out);
void fir_dot8_plain(const float* const* a, const float* b, std::size_t n, float* out);
void fir_dot8_avx2(const float* const* a, const float* b, std::size_t n, float* out);

// FIR over whole blocks, as the bank's filters run it: the last N - 1
// inputs are kept in front of the block, so every output's window is
// contiguous, and outputs are computed eight (four, one) at a time with the
// dot products above.
using FirDotFn = float (*)(const float*, const float*, std::size_t);
using FirDot4Fn = void (*)(const float* const*, const float*, std::size_t, float*);
struct FirBlock {
  std::vector<float> taps_reversed;
  std::vector<float> line;
  // Every input from here to the end of the line is zero (of either sign).
  std::size_t zero_from = 0;
  FirDot4Fn dot8 = &fir_dot8_plain;
  FirDot4Fn dot4 = &fir_dot4_plain;
  FirDotFn dot = &fir_dot_plain;

  // `block` is the longest block loaded at once.
  void set_taps(std::span<const double> taps, std::size_t block);
  void clear();
  // Appends a block (non-finite samples as zero); output i then has its
  // window at window(i).
  void load(const float* in, std::size_t n);
  // The same for values already taken as they are.
  void append(const float* in, std::size_t n);
  const float* window(std::size_t i) const { return line.data() + i; }
  // Outputs at the given block positions (ascending).
  void outputs(const std::size_t* at, std::size_t count, float* out) const;
  // Outputs at the first `count` block positions.
  void outputs(std::size_t count, float* out) const { outputs_from(0, count, out); }
  // Outputs at `count` block positions from `first` on.
  void outputs_from(std::size_t first, std::size_t count, float* out) const;
  // Drops all but the last N - 1 inputs.
  void finish();

 private:
  // After inputs were added from `at` on: where the zeros that end the line begin.
  void note_zeros(std::size_t at);
};

// TRACK's slicers of one gain go through each piece side by side; banks
// built while this is set run them one after another instead, the form the
// side-by-side pass must match to the bit (tests compare the two).
void prefer_track_slicers_one_by_one(bool one_by_one);
bool track_slicers_one_by_one();

// A TRACK slicer's lock score and lock after one pull-in, on time or not.
struct TrackLock {
  std::uint32_t score = 0;
  bool locked = false;
};
TrackLock track_lock_step(TrackLock before, bool on_time);

// The gains of TRACK's slicers (of GRID, with `grid`) whose product with an
// energy passes a threshold (is above it when `strict`, else at least it),
// as a bit mask (bit i: gain i): for one pair, and for four pairs at once,
// one a lane, as GRID takes its four windows and TRACK four samples. The
// two give the same masks.
std::uint32_t gains_passing_mask(bool grid, bool strict, double energy, double threshold);
std::array<std::uint32_t, 4> gains_passing_masks(bool grid, bool strict, const std::array<double, 4>& energies,
                                                 const std::array<double, 4>& thresholds);

// 64-bit FNV-1a of octets, as the candidate trace prints them.
std::uint64_t octets_fnv1a(const std::uint8_t* data, std::size_t count);

// Writes one candidate-trace line to standard error when the trace is on.
bool candidate_trace_enabled();
void trace_candidate(const char* label, unsigned number, std::uint64_t key, const std::uint8_t* octets,
                     std::size_t count);

class RxConditioner {
 public:
  static constexpr std::size_t kPiece = 4096;

  // Nothing is built unless the configuration asks for the bank at 48000 Hz;
  // `exists()` tells. Bank demodulators count samples from `modem_sample` so
  // their frames line up with the main demodulator's.
  RxConditioner(const ModemConfig& config, std::uint64_t modem_sample);
  ~RxConditioner();
  RxConditioner(const RxConditioner&) = delete;
  RxConditioner& operator=(const RxConditioner&) = delete;

  // TRACK leaves out the audio of frames the main demodulator delivered:
  // most of the bank's work is the other paths', and a frame RAW heard
  // gains nothing from them. So it goes through a piece only once RAW can
  // deliver no frame from it any more (no capture RAW has under way began
  // before the piece's end), and at the latest this many samples behind
  // RAW. A frame RAW delivers lets every path behind it catch up at once;
  // every frame is held back until they have decided what ended before it,
  // so frames come out in the order of their ends, as without the delay,
  // and a frame that none but the paths behind RAW heard comes out a piece
  // or two after its end.
  static constexpr std::size_t kDeferredSamples = 8 * kPiece;
  // The filtered branches leave out the audio of frames RAW and TRACK
  // delivered, with the run of flags TRACK's slicer heard before each; on
  // tilted audio those are most of what the branches would hear. They go
  // through a piece once TRACK has and neither RAW nor TRACK may still
  // deliver a frame from it, at the latest this many samples behind. A
  // frame TRACK delivers lets them catch up at once.
  static constexpr std::size_t kBranchDeferredSamples = 2 * kDeferredSamples;
  // GRID also leaves out the audio of frames the branches delivered, and
  // goes through a piece once the branches have and no path ahead of it
  // may still deliver a frame from it, at the latest this many samples
  // behind. A frame TRACK or a branch delivers lets GRID catch up at once.
  static constexpr std::size_t kGridDeferredSamples = 3 * kDeferredSamples;

  bool exists() const;
  bool has_recovery() const;
  // One piece of at most kPiece samples, after the main demodulator wrote
  // the mask: kept, with the main demodulator's metrics, for the recovery paths.
  void process_recovery(AudioFrameView piece, Demodulator& main, std::uint8_t* mask);
  // Every received block, after the main demodulator: the paths behind it
  // (TRACK, the filtered branches, GRID) on the pieces that are due; the
  // filtered branches on the block itself when there is no recovery path.
  void process_branches(AudioFrameView block, Demodulator& main);
  // The paths behind the main demodulator on every piece kept, with the
  // frames `main` delivered.
  void flush_recovery(const Demodulator& main);
  void reset(Demodulator& main);
  void discard_events();
  // Inspection for tests: whether a path behind the main demodulator holds a
  // state event or note not yet thrown away.
  bool holds_events() const;
  // No frame held back for the paths behind and no candidate waiting on a
  // vote: audio not heard from here on would keep nothing from coming out.
  bool holds_no_frame() const;
  std::optional<FrameEvent> poll_frame(Demodulator& main);

  // Inspection for tests: the recovery candidate slots.
  struct SlotView {
    std::uint8_t state;
    std::uint32_t score;
    std::uint64_t key;
  };
  std::vector<SlotView> slots() const;
  // Test seams for the vote between recovery candidates: `test_offer` places
  // `votes` copies of a frame (without its FCS) heard at modem sample `key`,
  // as a recovery path does after admission; `test_arbitrate` runs the vote
  // as the end of a recovery piece at modem sample `now` does.
  void test_offer(std::span<const std::uint8_t> frame, std::uint64_t key, unsigned votes);
  // The same as TRACK offers it, and TRACK's own vote at the end of a piece
  // it went through, at modem sample `now` (before GRID goes through it).
  void test_offer_track(std::span<const std::uint8_t> frame, std::uint64_t key, unsigned votes);
  void test_arbitrate_track(std::uint64_t now);
  // `test_offer_failed` places a capture of `octets` (check sequence
  // included) heard at `key` that failed the check sequence.
  void test_offer_failed(std::span<const std::uint8_t> octets, std::uint64_t key);
  void test_arbitrate(std::uint64_t now);
  // A running digest of every capture the recovery paths offered for a vote
  // (path, slicer, modem sample, bits, unstuffing outcome).
  std::uint64_t candidate_digest() const;
  // A digest of TRACK's every slicer and deframer: clocks, scores, locks,
  // the bits of the capture under way and what was noted at its flag.
  std::uint64_t track_state_digest() const;
  // Inspection for tests: from here on, every stretch of audio TRACK goes
  // through is appended to `log` (null stops it) with its receive mask as
  // TRACK leaves it, its lock in kMaskTrackLocked.
  struct MaskStretch {
    std::uint64_t first_sample_index = 0;
    std::vector<std::uint8_t> mask;
  };
  void test_log_track_masks(std::vector<MaskStretch>* log);
  // Samples TRACK (GRID with `grid`) went through rather than left out.
  std::uint64_t recovered_samples(bool grid) const;
  // Samples the filtered branches went through behind the recovery paths'
  // TRACK rather than left out.
  std::uint64_t branch_samples() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::ax1200::detail
