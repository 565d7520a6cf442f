/*
 * Drives the frame finder with synthetic 48 kHz audio and checks the candidates, header records
 * and counters it reports. A case pushes samples under absolute indices, then calls service_scan,
 * which scores positions 20 samples apart, then service_headers, which tries queued headers whose
 * audio has arrived, and reads the outcome from the two logs or from stats. The order matters
 * because both steps read one ring, and a header can be tried only while its samples are still
 * there. Expected counts follow from the ring length in seconds, the 9280 samples a position needs
 * and the scan budget per call.
 */
#include "core/hx48/hx48_frame_sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/hx48/hx48_modem.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using keldrin::test::Hx48Channel;
using keldrin::test::hx48_channel;

Bytes fs_payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The seed makes a run repeatable with one standard library, but normal_distribution may give
// other values with another, so checks on this noise should not depend on exact samples.
std::vector<float> fs_noise(std::size_t n, double sigma, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(g(rng));
  return v;
}

// A frame on silent air, `lead` samples in.
std::vector<float> fs_on_air(const std::vector<float>& frame, std::size_t lead, std::size_t trail) {
  // The silence is exact zeros, so the frame's first sample has index lead and the tests can
  // demand that very start.
  std::vector<float> air(lead, 0.0f);
  air.insert(air.end(), frame.begin(), frame.end());
  air.resize(air.size() + trail, 0.0f);
  return air;
}

// Pushes `audio` in 4800-sample blocks from `first`, servicing after each
// block as the runtime's worker does.
void fs_feed(Hx48FrameSync& sync, const std::vector<float>& audio, std::uint64_t first) {
  for (std::size_t i = 0; i < audio.size(); i += 4800) {
    // The last block may be shorter than 4800 samples.
    const std::size_t n = std::min<std::size_t>(4800, audio.size() - i);
    sync.push_audio(audio.data() + i, n, first + i);
    // One call stops at its budget, so the scan is drained until it returns 0. Otherwise a backlog
    // could carry over into the next block.
    while (sync.service_scan() > 0) {
    }
    // Headers come after the scan, so a candidate found in this block can be tried at once if its
    // audio is complete.
    sync.service_headers();
  }
}

TEST(Hx48FrameSyncLatency, BinsAndPercentiles) {
  struct BinCase {
    std::uint64_t us;
    std::size_t bin;
  };
  // Bin 0 holds only 0 and bin b holds 2^(b-1) to 2^b - 1: 4 and 7 us share bin 3, and 2^20 us
  // falls in bin 21. The largest value is clamped to the last bin, 31.
  for (const auto& c : {BinCase{0, 0}, BinCase{1, 1}, BinCase{2, 2}, BinCase{3, 2}, BinCase{4, 3}, BinCase{7, 3},
                        BinCase{1u << 20, 21}, BinCase{~std::uint64_t{0}, 31}}) {
    EXPECT_EQ(detail::frame_sync_latency_bin(c.us), c.bin) << c.us;
  }
  std::array<std::uint64_t, 32> bins{};
  // With nothing recorded a percentile reads 0.
  EXPECT_EQ(detail::frame_sync_percentile(bins, 0.99), 0u);
  bins[2] = 90;   // 2..3 us
  bins[10] = 10;  // 512..1023 us
  // A percentile is reported as the lower edge of its bin. The first 90 of 100 calls lie in bin 2,
  // so 0.90 still gives 2, while 0.95 reaches bin 10 and gives 512.
  EXPECT_EQ(detail::frame_sync_percentile(bins, 0.50), 2u);
  EXPECT_EQ(detail::frame_sync_percentile(bins, 0.90), 2u);
  EXPECT_EQ(detail::frame_sync_percentile(bins, 0.95), 512u);

  // The same through the synchroniser's own scan accounting.
  Hx48FrameSync sync(0.45, 1, 0.45);
  for (int i = 0; i < 90; ++i) sync.note_call(3, 10);
  for (int i = 0; i < 10; ++i) sync.note_call(700, 4096);
  const auto s = sync.stats();
  EXPECT_EQ(s.scan_calls, 100u);
  // The maximum keeps the exact 700 us, whereas the percentiles below round the same calls down to
  // 512.
  EXPECT_EQ(s.max_scan_call_us, 700u);
  EXPECT_EQ(s.max_positions_per_call, 4096u);
  EXPECT_EQ(s.p50_scan_call_us, 2u);
  EXPECT_EQ(s.p95_scan_call_us, 512u);
  EXPECT_EQ(s.p99_scan_call_us, 512u);
}

TEST(Hx48FrameSyncStream, ShortStreamIsNeverScanned) {
  Hx48FrameSync sync(0.45, 30, 0.45);
  // One sample short of the 9280 a position needs. The count runs from the stream's first index,
  // 1000, not from 0.
  const auto quiet = fs_noise(9279, 0.01, 1);
  sync.push_audio(quiet.data(), quiet.size(), 1000);
  EXPECT_EQ(sync.service_scan(), 0u);
  const float one = 0.0f;
  // The index continues the stream exactly; any other would count as a restart.
  sync.push_audio(&one, 1, 1000 + 9279);
  EXPECT_EQ(sync.service_scan(), 1u);  // the first position is ready once 9280 samples lie after it
  const auto s = sync.stats();
  EXPECT_EQ(s.audio_samples, 9280u);
  EXPECT_EQ(s.positions_scanned, 1u);
  const auto hist = sync.coarse_score_histogram();
  // A scored position adds one entry to the histogram, so its sum must match positions_scanned.
  EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), std::uint64_t{0}), 1u);
}

TEST(Hx48FrameSyncStream, GapKeepsTheRingAndBackwardsIndexClearsIt) {
  Hx48FrameSync sync(0.45, 1, 0.45);
  std::vector<float> block(1000);
  // Sample i holds i + 1, so no pushed sample is zero and a 0.0 from at() can only mean that the
  // audio is gone.
  std::iota(block.begin(), block.end(), 1.0f);
  sync.push_audio(block.data(), block.size(), 0);
  const auto gen0 = sync.generation();

  // Forward gap: a restart, but the old samples stay readable.
  sync.push_audio(block.data(), 10, 5000);
  EXPECT_EQ(sync.stats().stream_restarts, 1u);
  EXPECT_EQ(sync.at(999), 1000.0f);
  EXPECT_EQ(sync.at(5009), 10.0f);
  // A forward gap leaves the generation alone; only a cleared ring raises it.
  EXPECT_EQ(sync.generation(), gen0);

  // Backwards: everything goes and queued work turns stale.
  sync.push_audio(block.data(), 10, 100);
  EXPECT_EQ(sync.stats().stream_restarts, 2u);
  EXPECT_EQ(sync.generation(), gen0 + 1);
  EXPECT_EQ(sync.at(999), 0.0f);
  EXPECT_EQ(sync.at(100), 1.0f);

  // A reset clears the ring and raises the generation as a backwards index does.
  sync.reset();
  EXPECT_EQ(sync.generation(), gen0 + 2);
  EXPECT_EQ(sync.at(100), 0.0f);
}

TEST(Hx48FrameSyncStream, ZeroSecondsKeepsOneSecondAndOverrunIsCounted) {
  Hx48FrameSync sync(0.45, 0, 0.45);
  std::vector<float> audio(48000 * 3);
  // The values equal their indices, and floats hold integers exactly up to 2^24, so a sample read
  // back tells which push position it came from.
  std::iota(audio.begin(), audio.end(), 0.0f);
  sync.push_audio(audio.data(), audio.size(), 0);
  std::vector<float> out;
  // Index 0 was overwritten long ago, yet the call still returns what its slot holds: 96000 is a
  // multiple of the 48000-sample ring. A caller has to check for itself that a span is still held.
  sync.copy_span(0, 2, out);
  EXPECT_EQ(out, (std::vector<float>{96000.0f, 96001.0f}));  // slot 0 now holds the newest second

  // Two seconds were overwritten before a single position was scored.
  EXPECT_EQ(sync.service_scan(), (48000u - 9280u) / 20 + 1);
  // The scan resumed at the oldest sample still held and scored 38720 / 20 + 1 = 1937 positions,
  // which is under the budget of 4096.
  auto s = sync.stats();
  EXPECT_EQ(s.ring_overrun_positions, 96000u / 20);
  EXPECT_EQ(s.scan_calls_over_budget, 0u);
  // The backlog counts all samples pushed since the last scan, including those already
  // overwritten.
  EXPECT_EQ(s.max_backlog_samples, 48000u * 3);
}

TEST(Hx48FrameSyncStream, ScanCallStopsAtItsBudget) {
  Hx48FrameSync sync(0.45, 30, 0.45);
  const std::vector<float> audio(48000 * 3, 0.0f);
  sync.push_audio(audio.data(), audio.size(), 0);
  EXPECT_EQ(sync.service_scan(), kHx48ScanBudgetPositions);
  auto s = sync.stats();
  EXPECT_EQ(s.scan_calls_over_budget, 1u);
  // 4096 positions of 20 samples consume 81920 of the 144000, leaving 62080.
  EXPECT_EQ(s.backlog_samples, 48000u * 3 - 4096u * 20);
  EXPECT_EQ(s.max_backlog_samples, 48000u * 3);
  // Three seconds hold 134720 / 20 + 1 = 6737 positions, so the second call scores the remaining
  // 2641 and is not counted as over budget.
  EXPECT_EQ(sync.service_scan(), (48000u * 3 - 9280u) / 20 + 1 - 4096u);
  s = sync.stats();
  EXPECT_EQ(s.scan_calls_over_budget, 1u);
  EXPECT_EQ(s.scan_calls, 2u);
  EXPECT_EQ(s.max_positions_per_call, 4096u);
  EXPECT_EQ(s.ring_overrun_positions, 0u);
}

TEST(Hx48FrameSyncStream, NoiseAloneMakesNoCandidate) {
  Hx48FrameSync sync(0.45, 30, 0.45);
  fs_feed(sync, fs_noise(48000 * 3, 0.1, 7), 0);
  EXPECT_FALSE(sync.poll_candidate());
  const auto s = sync.stats();
  EXPECT_EQ(s.candidates, 0u);
  EXPECT_EQ(s.positions_scanned, (48000u * 3 - 9280) / 20 + 1);
  const auto hist = sync.coarse_score_histogram();
  EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), std::uint64_t{0}), s.positions_scanned);
}

// The coarse scan reads each window once however the audio comes: pushed
// in blocks of one pump turn, of 100 ms or all at once, over a frame in
// noise, a gap in the indices and a backwards restart, every scan score
// (the histogram), candidate and record is the same to the bit.
TEST(Hx48FrameSyncStream, TheScanFindsTheSameWhateverTheBlocks) {
  const auto frame = detail::render_frame(fs_payload(30, 21), Hx48Mode::b1800, Hx48Fec::F1, 1, 0.5f);
  Hx48Channel ch;
  ch.snr_db = 8.0;
  ch.lead_samples = 20011;
  ch.trail_samples = 30000;
  ch.seed = 5;
  const auto air = hx48_channel(frame, ch);
  const auto noise = fs_noise(60000, 0.1, 9);
  struct Outcome {
    std::vector<std::uint64_t> histogram;
    std::vector<Hx48FrameCandidate> candidates;
    std::vector<Hx48RecoveryRecord> records;
    std::uint64_t positions = 0;
  };
  // A fresh synchroniser per block size keeps ring, logs and histogram of one run out of the next.
  const auto run = [&](std::size_t block) {
    Hx48FrameSync sync(0.45, 30, 0.45);
    Outcome out;
    const auto feed = [&](const std::vector<float>& audio, std::uint64_t first) {
      for (std::size_t i = 0; i < audio.size(); i += block) {
        sync.push_audio(audio.data() + i, std::min(block, audio.size() - i), first + i);
        while (sync.service_scan() > 0) {
        }
        sync.service_headers();
        while (auto c = sync.poll_candidate()) out.candidates.push_back(*c);
        while (auto r = sync.poll_recovery_record()) out.records.push_back(*r);
      }
    };
    // Neither 7 nor the later starts are multiples of the 20-sample step, so the result may not
    // lean on aligned indices.
    feed(noise, 7);
    feed(air.samples, 7 + noise.size() + 4133);  // a gap: the ring stays
    feed(noise, 3);                              // backwards: the ring is cleared
    out.histogram = sync.coarse_score_histogram();
    out.positions = sync.stats().positions_scanned;
    return out;
  };
  // A block of 2^20 samples is longer than the noise or the frame, so each piece goes in with a
  // single push.
  const Outcome whole = run(1u << 20);
  // Without a candidate the comparisons below would pass on empty lists.
  ASSERT_FALSE(whole.candidates.empty());
  // 960 and 4800 are multiples of the 20-sample step and 1237 is not, so its block edges fall
  // between scan positions.
  for (const std::size_t block : {std::size_t{960}, std::size_t{4800}, std::size_t{1237}}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    const Outcome o = run(block);
    EXPECT_EQ(o.positions, whole.positions);
    EXPECT_EQ(o.histogram, whole.histogram);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(o.candidates.size(), whole.candidates.size());
    for (std::size_t i = 0; i < o.candidates.size(); ++i) {
      EXPECT_EQ(o.candidates[i].start, whole.candidates[i].start);
      EXPECT_EQ(o.candidates[i].score, whole.candidates[i].score);
      EXPECT_EQ(o.candidates[i].normal_score, whole.candidates[i].normal_score);
      EXPECT_EQ(o.candidates[i].robust_score, whole.candidates[i].robust_score);
      EXPECT_EQ(o.candidates[i].frequency_offset_hz, whole.candidates[i].frequency_offset_hz);
    }
    ASSERT_EQ(o.records.size(), whole.records.size());
    for (std::size_t i = 0; i < o.records.size(); ++i) {
      EXPECT_EQ(o.records[i].start, whole.records[i].start);
      EXPECT_EQ(o.records[i].status, whole.records[i].status);
      EXPECT_EQ(o.records[i].body_end, whole.records[i].body_end);
    }
  }
}

// One frame and the channel it passes through. An acquisition of 1 selects the robust preamble and
// 0 the normal one, which also decides how far the header lies from the frame start.
struct FsFrameCase {
  Hx48Mode mode;
  Hx48Fec fec;
  std::uint8_t acquisition;
  double snr_db;
  double clock_ppm;
  double offset_hz;
  std::size_t lead;
  std::uint64_t base;  // absolute index of the first pushed sample
};

TEST(Hx48FrameSyncFrames, FindsRefinesAndDecodesTheHeader) {
  // The 4 and 5 dB rows lie below the level at which the modem's carrier
  // detector opens: this finder must not need it.
  const FsFrameCase cases[] = {
      {Hx48Mode::b2400, Hx48Fec::F0, 0, 25.0, 0.0, 0.0, 30000, 1'000'000},
      // A frame at the very start of the stream: the refinement window is clamped at index 0.
      {Hx48Mode::b1200, Hx48Fec::F3, 1, 20.0, 100.0, 50.0, 17, 0},
      {Hx48Mode::b1800, Hx48Fec::F1, 0, 15.0, -100.0, -50.0, 24013, 123'457},
      {Hx48Mode::b1600, Hx48Fec::F2, 1, 12.0, 50.0, 30.0, 60001, 1'000'000},
      {Hx48Mode::b1400, Hx48Fec::F3, 0, 5.0, -100.0, 50.0, 40000, 1'000'000},
      {Hx48Mode::b1200, Hx48Fec::F3, 1, 4.0, 100.0, -50.0, 50000, 1'000'000},
  };
  std::uint32_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(profile_label(c.mode, c.fec) + (c.acquisition ? " robust" : " normal") + " at " +
                 std::to_string(c.snr_db) + " dB");
    const Bytes payload = fs_payload(40, seed);
    const auto frame = detail::render_frame(payload, c.mode, c.fec, c.acquisition, 0.5f);
    Hx48Channel ch;
    ch.snr_db = c.snr_db;
    ch.clock_ppm = c.clock_ppm;
    ch.carrier_offset_hz = c.offset_hz;
    ch.lead_samples = c.lead;
    ch.trail_samples = 48000;
    // The payload above used the same value; the increment gives the next row its own bytes and
    // noise.
    ch.seed = seed++;
    const auto air = hx48_channel(frame, ch);
    const std::uint64_t base = c.base;

    Hx48FrameSync sync(0.45, 30, 0.45);
    fs_feed(sync, air.samples, base);

    const auto cand = sync.poll_candidate();
    ASSERT_TRUE(cand);
    EXPECT_FALSE(sync.poll_candidate());
    const double true_start = static_cast<double>(base + air.frame_start);
    // Positions 20 samples apart can miss the start by up to 10, so a tolerance of 8 needs the
    // refinement to work.
    EXPECT_NEAR(static_cast<double>(cand->start), true_start, 8.0);
    EXPECT_EQ(cand->robust, c.acquisition == 1);
    // 80-sample windows are 600 Hz wide: the offset is coarse, the more so in noise.
    EXPECT_NEAR(cand->frequency_offset_hz, c.offset_hz, c.snr_db >= 12.0 ? 12.0 : 30.0);
    EXPECT_DOUBLE_EQ(cand->score, std::max(cand->normal_score, cand->robust_score));
    EXPECT_GE(cand->score, 0.45);

    const auto rec = sync.poll_recovery_record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status, kHx48RecoveryHeaderValid);
    EXPECT_TRUE(rec->attempted);
    EXPECT_TRUE(rec->decoded);
    EXPECT_FALSE(rec->conflict);
    EXPECT_EQ(rec->start, cand->start);
    EXPECT_EQ(rec->mode, static_cast<std::uint8_t>(c.mode));
    EXPECT_EQ(rec->fec, static_cast<std::uint8_t>(c.fec));
    // The header's length includes the four CRC bytes: 40 + 4 = 44.
    EXPECT_EQ(rec->length, payload.size() + 4);
    EXPECT_EQ(rec->header_start, cand->start + (c.acquisition ? 9280u : 5440u));
    EXPECT_GE(rec->attempts, 1u);
    // The body ends where the frame left the air, within the clock error.
    const double slack = 8.0 + 1e-4 * static_cast<double>(frame.size());
    // The slack is the 8 samples allowed for the start plus 100 ppm, the largest clock error in
    // the table, over the whole frame: 10 samples per 100000.
    EXPECT_NEAR(static_cast<double>(rec->body_end), static_cast<double>(base + air.frame_end), slack);
    const double body_samples = static_cast<double>(detail::section_samples(
        detail::body_symbol_count(payload.size(), c.fec), mode_profile(c.mode).baud));
    // Subtracting the two ends removes the error of the start, so the length must match the
    // nominal symbol count to within a sample.
    EXPECT_NEAR(static_cast<double>(rec->body_end - rec->body_start), body_samples, 1.0);

    const auto s = sync.stats();
    EXPECT_EQ(s.candidates, 1u);
    EXPECT_GE(s.runs_closed, 1u);  // a run on the body may close but refine below the bar
    EXPECT_EQ(s.headers_valid, 1u);
    EXPECT_EQ(s.records_logged, 1u);
    // Polling the candidate and the record does not drain the scheduling queue, which still holds
    // this frame.
    EXPECT_EQ(s.scheduling_queue_depth, 1u);
    EXPECT_EQ(s.header_queue_depth, 0u);
  }
}

TEST(Hx48FrameSyncFrames, CleanHeaderDecodesPlainOnFirstTry) {
  const auto frame = detail::render_frame(fs_payload(10, 3), Hx48Mode::b2000, Hx48Fec::F0, 0, 0.5f);
  const auto air = fs_on_air(frame, 20000, 30000);
  Hx48FrameSync sync(0.45, 30, 0.45);
  fs_feed(sync, air, 0);
  const auto rec = sync.poll_recovery_record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->start, 20000u);
  EXPECT_TRUE(rec->plain_decoded);
  EXPECT_EQ(rec->attempts, 1u);
  // A slope of 0 means the header was read without any tilt correction.
  EXPECT_EQ(rec->slope_db_per_octave, 0.0);
  EXPECT_EQ(rec->body_end, 20000u + frame.size());
  EXPECT_EQ(sync.stats().plain_header_decodes, 1u);
}

TEST(Hx48FrameSyncFrames, EmptyPayloadHeaderIsRefusedAfterTheFullSearch) {
  const auto frame = detail::render_frame(Bytes{}, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto air = fs_on_air(frame, 20000, 30000);
  Hx48FrameSync sync(0.45, 30, 0.45);
  fs_feed(sync, air, 0);
  const auto rec = sync.poll_recovery_record();
  ASSERT_TRUE(rec);
  // The preamble is still found, so there is a record; only the header is refused, and nothing is
  // scheduled.
  EXPECT_EQ(rec->status, kHx48RecoveryNoHeader);
  EXPECT_FALSE(rec->decoded);
  EXPECT_FALSE(rec->plain_decoded);
  EXPECT_EQ(rec->attempts, 6u + 6u * 16u);  // every slope, then every slope with every nudge
  const auto s = sync.stats();
  EXPECT_EQ(s.headers_failed, 1u);
  EXPECT_EQ(s.scheduling_queue_depth, 0u);
}

TEST(Hx48FrameSyncFrames, HeaderWhoseAudioIsGoneIsCountedLost) {
  const auto frame = detail::render_frame(fs_payload(20, 5), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto air = fs_on_air(frame, 20000, 20000);
  Hx48FrameSync sync(0.45, 1, 0.45);
  sync.push_audio(air.data(), air.size(), 0);
  // Only the scan runs here, which leaves the header queued on purpose.
  while (sync.service_scan() > 0) {
  }
  ASSERT_TRUE(sync.poll_candidate());
  // A second and a half more arrives before the header is tried.
  const std::vector<float> more(72000, 0.0f);
  // 72000 samples exceed the 48000-sample ring, so the frame is overwritten completely.
  sync.push_audio(more.data(), more.size(), air.size());
  // The lost header counts as handled although no decode was attempted.
  EXPECT_EQ(sync.service_headers(), 1u);
  const auto rec = sync.poll_recovery_record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, kHx48RecoveryAudioGone);
  EXPECT_FALSE(rec->attempted);
  EXPECT_EQ(sync.stats().candidates_lost, 1u);
}

TEST(Hx48FrameSyncFrames, HeaderWaitsForItsAudioAndAGapDropsIt) {
  const auto frame = detail::render_frame(fs_payload(20, 6), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto air = fs_on_air(frame, 20000, 0);
  Hx48FrameSync sync(0.45, 30, 0.45);
  // Up to a little before the header's last needed sample: candidate, no record.
  const std::size_t cut = 20000 + 5440 + 5692 - 1;
  // The header starts 5440 samples into the frame and needs 5692 more: 31132 samples in all, of
  // which 31131 are pushed.
  sync.push_audio(air.data(), cut, 0);
  while (sync.service_scan() > 0) {
  }
  EXPECT_EQ(sync.service_headers(), 0u);
  EXPECT_EQ(sync.stats().header_queue_depth, 1u);
  // A candidate is logged before its header is decoded, and taking it from the log leaves the
  // header waiting.
  ASSERT_TRUE(sync.poll_candidate());
  // The one missing sample arrives after a gap: the waiting candidate is abandoned.
  sync.push_audio(air.data() + cut, air.size() - cut, cut + 1);
  // Index cut was skipped, so the header can never be completed. It leaves the queue without a
  // record.
  EXPECT_EQ(sync.service_headers(), 0u);
  EXPECT_FALSE(sync.poll_recovery_record());
  const auto s = sync.stats();
  EXPECT_EQ(s.stream_restarts, 1u);
  EXPECT_EQ(s.header_queue_depth, 0u);
  EXPECT_EQ(s.records_logged, 0u);
}

TEST(Hx48FrameSyncFrames, FullCandidateLogStillTriesEveryHeader) {
  const auto frame = detail::render_frame(Bytes{0x42}, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  const auto burst = fs_on_air(frame, 3000, 0);
  // One frame more than the log holds, with nothing polled until the end.
  const std::size_t frames = kHx48CandidateLogLimit + 1;
  std::vector<float> air;
  air.reserve(burst.size() * frames + 20000);
  for (std::size_t i = 0; i < frames; ++i) air.insert(air.end(), burst.begin(), burst.end());
  // More than 9280 samples of silence let the scan score positions beyond the last frame.
  air.resize(air.size() + 20000, 0.0f);
  Hx48FrameSync sync(0.45, 30, 0.45);
  fs_feed(sync, air, 0);
  const auto s = sync.stats();
  EXPECT_EQ(s.candidates, kHx48CandidateLogLimit);
  EXPECT_EQ(s.candidates_unlogged, 1u);
  EXPECT_EQ(s.headers_valid, frames);
  // Nothing takes frames from the scheduling queue here, so those beyond its limit are counted as
  // dropped.
  EXPECT_EQ(s.scheduling_queue_drops, frames - kHx48SchedulingQueueLimit);
  std::size_t logged = 0;
  while (const auto c = sync.poll_candidate()) {
    // Bursts are laid end to end, so starts are burst.size() apart. The log keeps the earliest
    // candidates in order and turns away the last.
    EXPECT_EQ(c->start, 3000 + logged * burst.size());
    ++logged;
  }
  EXPECT_EQ(logged, kHx48CandidateLogLimit);
}

}  // namespace
}  // namespace tandrel::hx48
