#include "core/hx48/hx48_recovery.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using keldrin::test::Hx48Channel;
using keldrin::test::hx48_channel;

Bytes rc_payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Pushes in 4800-sample blocks from `first`, servicing as the runtime's
// worker does after every block.
void rc_feed(Hx48FrameSync& sync, const std::vector<float>& audio, std::uint64_t first, bool schedule = true) {
  for (std::size_t i = 0; i < audio.size(); i += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, audio.size() - i);
    sync.push_audio(audio.data() + i, n, first + i);
    while (sync.service_scan() > 0) {
    }
    sync.service_headers();
    if (schedule) sync.service_body_scheduling();
  }
}

struct RcAir {
  Bytes payload;
  keldrin::test::Hx48ChannelOutput out;
};

RcAir rc_air(Hx48Mode mode, Hx48Fec fec, double snr_db, std::uint32_t seed, std::size_t trail = 48000,
             std::size_t payload_bytes = 40) {
  RcAir a;
  a.payload = rc_payload(payload_bytes, seed);
  const auto frame = detail::render_frame(a.payload, mode, fec, 0, 0.5f);
  Hx48Channel ch;
  ch.snr_db = snr_db;
  ch.clock_ppm = 60.0;
  ch.carrier_offset_hz = -20.0;
  ch.lead_samples = 30000;
  ch.trail_samples = trail;
  ch.seed = seed;
  a.out = hx48_channel(frame, ch);
  return a;
}

TEST(Hx48Recovery, RecoversAFrameTooWeakForTheCarrierDetectorAndMeasuresIt) {
  // 1400/F3 at 4 dB and 2000/F1 at 7 dB: both below the 9.5 dB at which the
  // modem's carrier detector opens at all.
  struct Case {
    Hx48Mode mode;
    Hx48Fec fec;
    double snr;
  };
  std::uint32_t seed = 41;
  for (const auto& c : {Case{Hx48Mode::b1400, Hx48Fec::F3, 4.0}, Case{Hx48Mode::b2000, Hx48Fec::F1, 7.0}}) {
    SCOPED_TRACE(profile_label(c.mode, c.fec));
    const auto air = rc_air(c.mode, c.fec, c.snr, seed++);
    const std::uint64_t base = 500'000;
    Hx48FrameSync sync(0.45, 30, 0.45);
    rc_feed(sync, air.out.samples, base);
    auto job = sync.poll_recovery_job();
    ASSERT_TRUE(job);
    EXPECT_FALSE(sync.poll_recovery_job());
    EXPECT_EQ(job->span_start, job->id - 256);
    EXPECT_EQ(job->samples.size(), job->body_end + 2400 - job->span_start);
    EXPECT_EQ(job->pre_context.size(), 24000u - 256u);
    EXPECT_EQ(job->generation, sync.generation());

    const auto r = run_recovery_job(*job);
    ASSERT_TRUE(r.recovered);
    EXPECT_EQ(r.payload, air.payload);
    EXPECT_EQ(r.payload_length, air.payload.size());
    EXPECT_EQ(r.payload_hash, hx48_payload_hash(air.payload.data(), air.payload.size()));
    EXPECT_EQ(r.job_id, job->id);
    EXPECT_GE(r.slope_attempts, 1u);
    EXPECT_FALSE(r.energy_evidence.present);
    EXPECT_FALSE(r.stream_cancelled);
    ASSERT_TRUE(r.measured);
    EXPECT_NEAR(static_cast<double>(r.frame_start), static_cast<double>(base + air.out.frame_start), 8.0);
    EXPECT_NEAR(static_cast<double>(r.measured_body_end), static_cast<double>(base + air.out.frame_end), 40.0);
    ASSERT_TRUE(r.snr_measured);
    ASSERT_TRUE(r.snr.valid);
    EXPECT_NEAR(r.snr.snr_db, c.snr, 3.0);
  }
}

// Through 6 dB/octave of de-emphasis, from a transmitter 20 Hz off, the
// energy decoder loses one of these 2200/F3 frames under every tilt; the
// equaliser, trained towards the tones where they arrive, recovers it.
TEST(Hx48Recovery, TheEqualiserRecoversTiltedFramesFromATransmitterOff) {
  int by_equaliser = 0;
  int recovered = 0;
  constexpr int kFrames = 5;
  for (std::uint32_t seed = 61; seed < 61 + kFrames; ++seed) {
    SCOPED_TRACE(seed);
    const Bytes payload = rc_payload(64, seed);
    Hx48Channel ch;
    ch.snr_db = 6.5;
    ch.clock_ppm = 40.0;
    ch.carrier_offset_hz = -20.0;
    ch.tilt_db_per_octave = 6.0;
    ch.lead_samples = 30000;
    ch.trail_samples = 48000;
    ch.seed = seed;
    const auto out = hx48_channel(detail::render_frame(payload, Hx48Mode::b2200, Hx48Fec::F3, 0, 0.5f), ch);
    Hx48FrameSync sync(0.45, 30, 0.45);
    rc_feed(sync, out.samples, 0);
    auto job = sync.poll_recovery_job();
    if (!job) continue;
    const auto r = run_recovery_job(*job);
    if (!r.recovered) continue;
    EXPECT_EQ(r.payload, payload);
    ++recovered;
    if (!r.preamble_eq_recovered) continue;
    ++by_equaliser;
    EXPECT_TRUE(r.preamble_eq_attempted);
    EXPECT_GT(r.preamble_eq_fit, 0.3);
  }
  EXPECT_EQ(recovered, kFrames);
  EXPECT_GE(by_equaliser, 1);
}

// 2400/F3 frames 60 ppm slow, at 3 dB through 6 dB/octave of de-emphasis
// (the weak high tones pull acquisition's carrier offset 27 and 51 Hz off)
// and one on a flat channel at 0 dB. Only the phase stage reads them, and
// only at the offset where the equaliser's fit stands out: 51 Hz off lies
// beyond the grid around the guess, so the grid goes on outwards there.
// No deadlines: the outcome is the same on a busy machine.
TEST(Hx48Recovery, ThePhaseStageReadsAtTheCarrierTheEqualiserFitted) {
  struct Case {
    std::uint32_t seed;
    double tilt;
    double snr;
  };
  for (const auto& c : {Case{8, 6.0, 3.0}, Case{19, 6.0, 3.0}, Case{8, 0.0, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << " tilt " << c.tilt);
    const Bytes payload = rc_payload(64, c.seed);
    Hx48Channel ch;
    ch.snr_db = c.snr;
    ch.clock_ppm = -60.0;
    ch.carrier_offset_hz = c.tilt != 0.0 ? -45.0 : -35.0;
    ch.tilt_db_per_octave = c.tilt;
    ch.lead_samples = 30000;
    ch.trail_samples = 48000;
    ch.seed = c.seed;
    const auto out = hx48_channel(detail::render_frame(payload, Hx48Mode::b2400, Hx48Fec::F3, 0, 0.5f), ch);
    Hx48FrameSync sync(0.45, 30, 0.45);
    rc_feed(sync, out.samples, 0);
    auto job = sync.poll_recovery_job();
    ASSERT_TRUE(job);
    job->phase_soft_enabled = true;
    job->phase_soft_budget_ms = 0;
    job->phase_budget_ms = 0;
    job->budget_ms = 0;
    const auto r = run_recovery_job(*job);
    ASSERT_TRUE(r.recovered);
    EXPECT_EQ(r.payload, payload);
    EXPECT_TRUE(r.phase_recovered);
    // Trained at the carrier, not at the noise's level of fit.
    EXPECT_GT(r.preamble_eq_fit, 0.3);
  }
}

TEST(Hx48Recovery, StaleJobStopsAtOnceAndNoiseLeavesEvidence) {
  const auto air = rc_air(Hx48Mode::b1600, Hx48Fec::F0, 20.0, 7);
  Hx48FrameSync sync(0.45, 30, 0.45);
  rc_feed(sync, air.out.samples, 0);
  auto job = sync.poll_recovery_job();
  ASSERT_TRUE(job);

  // A clear makes the job stale before it starts: no stage runs.
  auto stale = *job;
  stale.generation = job->generation + 1;
  const auto s = run_recovery_job(stale);
  EXPECT_TRUE(s.stream_cancelled);
  EXPECT_FALSE(s.recovered);
  EXPECT_EQ(s.slope_attempts, 0u);
  EXPECT_FALSE(s.preamble_eq_attempted);
  EXPECT_FALSE(s.measured);
  EXPECT_EQ(s.snr.status, SnrStatus::no_input);

  // The same job with its body replaced by noise: every tilt is tried, the
  // equaliser after them, and the best failed body is kept with its CRCs.
  auto noisy = *job;
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 0.3);
  for (std::uint64_t i = job->body_start - job->span_start; i < noisy.samples.size(); ++i) {
    noisy.samples[i] = static_cast<float>(g(rng));
  }
  const auto n = run_recovery_job(noisy);
  EXPECT_FALSE(n.recovered);
  EXPECT_TRUE(n.slope_stage_decoded);
  EXPECT_EQ(n.slope_attempts, 6u);
  EXPECT_TRUE(n.preamble_eq_attempted);
  ASSERT_TRUE(n.energy_evidence.present);
  EXPECT_EQ(n.energy_evidence.bytes.size(), job->length);
  EXPECT_NE(n.energy_evidence.received_crc32c, n.energy_evidence.computed_crc32c);
  EXPECT_EQ(n.payload_length, job->length);
  EXPECT_TRUE(n.payload.empty());
}

TEST(Hx48RecoveryScheduling, JobsWaitForTheMarginAndResultsAreToldFromPrimaryDeliveries) {
  // Trail of 1 s: the body's end plus 0.5 s plus 2400 samples arrives.
  const auto air = rc_air(Hx48Mode::b2400, Hx48Fec::F2, 15.0, 9, 48000);
  Hx48FrameSync sync(0.45, 30, 0.45);
  // Everything up to the body's end + 2400 + 23999 samples: not yet.
  const std::size_t body_end = air.out.frame_end;
  std::vector<float> part(air.out.samples.begin(),
                          air.out.samples.begin() + static_cast<std::ptrdiff_t>(body_end + 2400 + 23000));
  rc_feed(sync, part, 0);
  EXPECT_FALSE(sync.poll_recovery_job());
  EXPECT_EQ(sync.stats().scheduling_queue_depth, 1u);
  std::vector<float> rest(air.out.samples.begin() + static_cast<std::ptrdiff_t>(part.size()), air.out.samples.end());
  rc_feed(sync, rest, part.size());
  auto job = sync.poll_recovery_job();
  ASSERT_TRUE(job);
  auto st = sync.stats();
  EXPECT_EQ(st.bodies_queued, 1u);
  EXPECT_EQ(st.body_queue_depth, 0u);
  EXPECT_EQ(st.max_body_queue_depth, 1u);
  EXPECT_EQ(st.recovery_jobs_pending, 1u);

  // The primary decoder reports the same frame: the pending count falls
  // before the job finishes, and the recovered result is a duplicate.
  const std::uint64_t h = hx48_payload_hash(air.payload.data(), air.payload.size());
  sync.note_primary_delivery(job->id, job->body_end, h, Hx48Mode::b2400, Hx48Fec::F2, job->length, job->body_end + 3);
  EXPECT_EQ(sync.recovery_jobs_pending(), 0u);
  const auto r = run_recovery_job(*job);
  ASSERT_TRUE(r.recovered);
  sync.submit_recovery_result(r);
  auto d = sync.poll_recovery_delivery();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Hx48RecoveryDelivery::kDuplicateOfPrimary);
  EXPECT_EQ(d->body_end, job->body_end);
  EXPECT_EQ(d->payload, air.payload);
  EXPECT_DOUBLE_EQ(d->score, job->score);
  st = sync.stats();
  EXPECT_EQ(st.bodies_completed, 1u);
  EXPECT_EQ(st.bodies_recovered, 1u);
  EXPECT_EQ(st.duplicates_of_primary, 1u);
  EXPECT_EQ(st.recovered_results, 1u);
  EXPECT_EQ(st.primary_deliveries_noted, 1u);
  EXPECT_GT(st.body_job_seconds, 0.0);

  // A body end 241 samples off is another frame: the result is new.
  Hx48FrameSync other(0.45, 30, 0.45);
  rc_feed(other, air.out.samples, 0);
  auto job2 = other.poll_recovery_job();
  ASSERT_TRUE(job2);
  other.note_primary_delivery(job2->id, job2->body_end, h, Hx48Mode::b2400, Hx48Fec::F2, job2->length,
                              job2->body_end + 241);
  EXPECT_EQ(other.recovery_jobs_pending(), 1u);
  other.submit_recovery_result(r);
  d = other.poll_recovery_delivery();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Hx48RecoveryDelivery::kRecovered);
  EXPECT_EQ(other.stats().recovery_deliveries, 1u);

  // A failed result is kind 4; after a reset a delivery is refused and a
  // result of the old stream is discarded, each counted stale.
  auto failed = r;
  failed.recovered = false;
  other.submit_recovery_result(failed);
  d = other.poll_recovery_delivery();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, Hx48RecoveryDelivery::kNotRecovered);
  EXPECT_EQ(d->body_start, 0u);  // its job was no longer outstanding
  other.reset();
  int published = 0;
  EXPECT_FALSE(other.publish_recovery_delivery_if_current(*d, [&](const Hx48RecoveryDelivery&) { ++published; }));
  other.submit_recovery_result(r);
  EXPECT_FALSE(other.poll_recovery_delivery());
  EXPECT_EQ(published, 0);
  EXPECT_EQ(other.stats().stale_results_discarded, 2u);
  d->generation = other.generation();
  EXPECT_TRUE(other.publish_recovery_delivery_if_current(*d, [&](const Hx48RecoveryDelivery&) { ++published; }));
  EXPECT_EQ(published, 1);
}

TEST(Hx48RecoveryScheduling, GapSchedulesCompleteFramesAndFullQueueDropsButKeepsTheSpan) {
  // A gap right after the frame's audio: the margin is waived, so the job
  // is still queued, with no pre-context beyond the retained start.
  const auto air = rc_air(Hx48Mode::b2200, Hx48Fec::F3, 15.0, 13, 3000);
  Hx48FrameSync sync(0.45, 30, 0.45);
  rc_feed(sync, air.out.samples, 0);
  EXPECT_FALSE(sync.poll_recovery_job());
  EXPECT_EQ(sync.stats().headers_valid, 1u);
  EXPECT_EQ(sync.stats().scheduling_queue_depth, 1u);
  const std::vector<float> more(4800, 0.0f);
  sync.push_audio(more.data(), more.size(), air.out.samples.size() + 96000);
  auto job = sync.poll_recovery_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(sync.stats().bodies_queued, 1u);

  // 32 jobs waiting: the next frame's job is dropped and counted.
  Hx48FrameSync full(0.45, 60, 0.45);
  std::vector<float> stream;
  std::vector<std::uint64_t> starts;
  for (int k = 0; k < 33; ++k) {
    const auto a = rc_air(Hx48Mode::b2400, Hx48Fec::F0, 25.0, 100 + k, 6000, 8);
    starts.push_back(stream.size() + a.out.frame_start);
    stream.insert(stream.end(), a.out.samples.begin(), a.out.samples.end());
  }
  stream.resize(stream.size() + 48000, 0.0f);
  rc_feed(full, stream, 0);
  const auto fs = full.stats();
  EXPECT_EQ(fs.headers_valid, 33u);
  EXPECT_EQ(fs.bodies_queued, 32u);
  EXPECT_EQ(fs.bodies_dropped, 1u);
  EXPECT_EQ(fs.body_queue_depth, 32u);
  EXPECT_EQ(fs.max_body_queue_depth, 32u);
}

TEST(Hx48RecoveryScheduling, OutstandingJobsWhoseResultsNeverComeBackAreBounded) {
  // Jobs taken by a recovery thread whose results are lost (a live runtime
  // discards work in flight at shutdown) must not pile up without end.
  Hx48FrameSync sync(0.45, 30, 0.45);
  std::uint64_t at = 0;
  std::size_t taken = 0;
  for (int k = 0; k < 70; ++k) {
    const auto a = rc_air(Hx48Mode::b2400, Hx48Fec::F0, 25.0, 300 + k, 6000, 8);
    rc_feed(sync, a.out.samples, at);
    at += a.out.samples.size();
    while (sync.poll_recovery_job()) ++taken;
  }
  const std::vector<float> quiet(30000, 0.0f);
  rc_feed(sync, quiet, at);
  while (sync.poll_recovery_job()) ++taken;
  const auto st = sync.stats();
  EXPECT_EQ(taken, 70u);
  EXPECT_EQ(st.bodies_queued, 70u);
  EXPECT_EQ(st.outstanding_jobs_dropped, 70u - kHx48OutstandingJobLimit);
  EXPECT_EQ(st.recovery_jobs_pending, kHx48OutstandingJobLimit);
}

}  // namespace
}  // namespace tandrel::hx48
