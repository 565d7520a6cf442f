/*
 * Checks how a radio runtime merges the two copies of one received frame that the primary decode
 * and the background recovery can both produce. Audio either passes through a simulated channel
 * and rr_push, so that the runtime's own threads decode it, or a delivery built by rr_delivery is
 * published straight into the runtime, which fixes the order in which the copies appear. Results
 * come back by polling frame events, receive attempts and late measurements. The order of
 * publishing and polling is part of each duplicate scenario, because a primary copy still waiting
 * to be polled can lose to its twin. The later tests call the free functions behind these steps
 * with plain values and no audio.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/hx48/hx48_radio_runtime.h"
#include "tests/core/hx48/hx48_runtime_test_support.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using RrClock = std::chrono::steady_clock;
using RrBytes = std::vector<std::uint8_t>;

Hx48RadioRuntimeOptions rr_options() { return hx48_test::runtime_options(); }

template <typename Pred>
bool rr_eventually(Pred pred) {
  return hx48_test::eventually(pred);
}

// The C++ standard fixes the output of mt19937, so a seed gives the same payload on every
// platform. Different seeds keep payload hashes apart where frames must not count as twins.
RrBytes rr_payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  RrBytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The frame's byte buffer can hold more than the frame, so only the first length bytes are
// compared.
RrBytes rr_bytes(const FrameEvent& e) { return {e.frame.bytes.begin(), e.frame.bytes.begin() + e.frame.length}; }

// The trail decides whether a recovery job is scheduled: at 48 kHz, 48000 samples is a full second
// and passes the half second wait, while 12000 is a quarter second and does not. The seed makes
// the channel repeatable.
keldrin::test::Hx48ChannelOutput rr_air(const RrBytes& payload, Hx48Mode mode, Hx48Fec fec, double snr_db,
                                        std::size_t trail, std::uint64_t seed) {
  keldrin::test::Hx48Channel ch;
  ch.snr_db = snr_db;
  ch.clock_ppm = 40.0;
  ch.carrier_offset_hz = 15.0;
  ch.lead_samples = 48000;
  ch.trail_samples = trail;
  ch.seed = seed;
  return keldrin::test::hx48_channel(hx48::detail::render_frame(payload, mode, fec, 0, 0.5f), ch);
}

// Feeds 960 samples at a time, 20 ms at 48 kHz, with a shorter last block if the audio does not
// divide evenly. The blocks share one timestamp, so tests using this cannot check times on the
// air. A failed ASSERT leaves only this helper; the calling test runs on.
void rr_push(Hx48RadioRuntime& rt, const std::vector<float>& audio) {
  const auto t = RrClock::time_point{} + 100s;
  for (std::size_t i = 0; i < audio.size(); i += 960) {
    ASSERT_TRUE(hx48_test::push_rx_paced(rt, audio.data() + i, std::min<std::size_t>(960, audio.size() - i), t));
  }
}

// Builds a recovered frame without any measurement. With body_end 50000 the job starts at 30000
// and the body at 40000; a body_end of 20000 or less clamps the job to 0 instead of wrapping the
// unsigned subtraction. Keep body_end above 10000, or the body would start at or after its end.
hx48::Hx48RecoveryDelivery rr_delivery(const RrBytes& payload, std::uint64_t body_end) {
  hx48::Hx48RecoveryDelivery d;
  d.kind = hx48::Hx48RecoveryDelivery::kRecovered;
  d.job_id = body_end > 20000 ? body_end - 20000 : 0;
  d.body_start = d.job_id + 10000;
  d.body_end = body_end;
  d.mode = 4;
  d.fec = 1;
  d.length = static_cast<std::uint16_t>(payload.size() + 4);
  d.payload = payload;
  d.payload_length = static_cast<std::uint32_t>(payload.size());
  d.payload_hash = hx48_payload_hash(payload);
  return d;
}

// A strong frame whose primary decode finished, with no recovery job yet
// (the trail is shorter than the half second scheduling waits for). Returns
// the frame end the modem reported.
std::uint64_t rr_primary_decoded(Hx48RadioRuntime& rt, const RrBytes& payload) {
  // Payload, seed and channel are fixed, so two runtimes given the same payload should report the
  // same frame end. The late measurement test depends on that.
  const auto air = rr_air(payload, Hx48Mode::b2000, Hx48Fec::F1, 25.0, 12000, 5);
  rr_push(rt, air.samples);
  std::optional<Hx48ReceiveAttemptRecord> a;
  // Attempts from other sources are polled and discarded until the primary one appears. Frame
  // events are left alone, so the primary copy is still waiting in the runtime when this returns.
  EXPECT_TRUE(rr_eventually([&] {
    a = rt.poll_receive_attempt();
    return a.has_value() && a->receive_attempt.source == hx48::Hx48ReceiveAttempt::kPrimaryCapture;
  }));
  // ASSERT macros cannot be used in a function that returns a value, so failure is reported as 0
  // and callers must check for it.
  if (!a) return 0;
  EXPECT_EQ(a->receive_attempt.outcome, hx48::Hx48ReceiveOutcome::received);
  return a->receive_attempt.delivered_end_sample;
}

TEST(Hx48RadioRuntimeRecovery, WeakFrameReachesTheSessionThroughBackgroundRecovery) {
  // 5 dB is below the level at which the modem's carrier detector opens.
  Hx48RadioRuntime rt(rr_options());
  const auto payload = rr_payload(40, 21);
  // The one second trail lets the recovery job be scheduled; with a shorter one this frame would
  // never arrive, since the primary path does not open at this level.
  const auto air = rr_air(payload, Hx48Mode::b1400, Hx48Fec::F3, 5.0, 48000, 22);
  rr_push(rt, air.samples);
  std::optional<FrameEvent> got;
  ASSERT_TRUE(rr_eventually([&] { return (got = rt.poll_frame_event()).has_value(); }));
  EXPECT_EQ(rr_bytes(*got), payload);
  EXPECT_EQ(got->recovery_sequence, 1u);
  EXPECT_TRUE(got->body_valid);
  EXPECT_TRUE(got->measurement_final);
  EXPECT_TRUE(got->metrics.snr_valid);
  EXPECT_NEAR(got->metrics.snr_db, 5.0, 3.0);
  ASSERT_TRUE(got->hx48_profile.has_value());
  // The profile carries the numeric values of the enums: b1400 is 1 and F3 is 3.
  EXPECT_EQ(got->hx48_profile->first, 1);
  EXPECT_EQ(got->hx48_profile->second, 3);
  // The reported end may differ from the channel's true frame end by 60 samples, which is 1.25 ms.
  EXPECT_NEAR(static_cast<double>(got->modem_sample), static_cast<double>(air.frame_end), 60.0);
  EXPECT_EQ(got->span_sample_rate_hz, 48000u);
  EXPECT_FALSE(rt.poll_frame_event());

  std::optional<Hx48ReceiveAttemptRecord> rec;
  // Drains the whole attempt queue and keeps the last recovery record, so a primary attempt on the
  // same audio does not disturb the check.
  while (auto a = rt.poll_receive_attempt()) {
    if (a->receive_attempt.source == hx48::Hx48ReceiveAttempt::kStreamRecovery) rec = a;
  }
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->receive_attempt.outcome, hx48::Hx48ReceiveOutcome::received);
  EXPECT_TRUE(rec->evidence.present);
  EXPECT_TRUE(rec->device_positions_valid);
  EXPECT_EQ(rec->receive_attempt.modem_end_sample, got->modem_sample);

  const auto s = rt.runtime_stats();
  EXPECT_EQ(s.headers_valid, 1u);
  EXPECT_EQ(s.bodies_queued, 1u);
  EXPECT_EQ(s.bodies_completed, 1u);
  EXPECT_EQ(s.unique_rf_frames, 1u);
  EXPECT_EQ(s.recovery_deliveries, 1u);
  EXPECT_EQ(s.recovered_frames_handed_up, 1u);
  EXPECT_EQ(s.recovered_frames_handed_up_measured, 1u);
  // Self measured means the recovery supplied the level itself. A level taken over from a refused
  // primary copy counts as measured but not here, as the adoption test shows.
  EXPECT_EQ(s.recovered_frames_handed_up_self_measured, 1u);
  EXPECT_EQ(s.recovery_jobs_pending, 0u);
  EXPECT_EQ(rt.counters().thread_faults, 0u);
}

TEST(Hx48RadioRuntimeRecovery, StrongFrameDecodedTwiceIsHandedUpOnce) {
  Hx48RadioRuntime rt(rr_options());
  const auto payload = rr_payload(30, 31);
  auto air = rr_air(payload, Hx48Mode::b1800, Hx48Fec::F2, 25.0, 48000, 32);
  rr_push(rt, air.samples);
  int frames = 0;
  // Which counter rises depends on which copy came first and whether it had already been handed
  // up. Only the sum is the same for each order.
  const auto twins = [&rt] {
    const auto s = rt.runtime_stats();
    return s.duplicates_of_primary + s.duplicates_of_delivered + s.primary_duplicates_of_recovery;
  };
  // Both decodes finish and the second copy is recognised, in whichever
  // order the threads get there.
  ASSERT_TRUE(rr_eventually([&] {
    while (auto e = rt.poll_frame_event()) {
      EXPECT_EQ(rr_bytes(*e), payload);
      ++frames;
    }
    // Waiting for the recovered body and the recognised twin matters: stopping at the first frame
    // would pass even if a second copy were handed up later.
    return frames >= 1 && twins() >= 1 && rt.runtime_stats().bodies_completed == 1;
  }));
  while (rt.poll_frame_event()) ++frames;
  EXPECT_EQ(frames, 1);
  const auto s = rt.runtime_stats();
  EXPECT_EQ(s.unique_rf_frames, 1u);
  EXPECT_EQ(rt.receive_counters().frames_delivered, 1u);
  EXPECT_EQ(twins(), 1u);
}

TEST(Hx48RadioRuntimeRecovery, RefusedPrimaryLendsItsMeasurementToTheWaitingTwin) {
  Hx48RadioRuntime rt(rr_options());
  const auto payload = rr_payload(20, 41);
  const std::uint64_t end = rr_primary_decoded(rt, payload);
  ASSERT_GT(end, 0u);
  // The recovered twin was published (unmeasured) before the primary copy
  // was polled, 240 samples away: the same frame.
  rt.publish_recovery_delivery_for_test(rr_delivery(payload, end + 240));
  const auto got = rt.poll_frame_event();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->recovery_sequence, 1u);
  EXPECT_TRUE(got->measurement_final);
  EXPECT_TRUE(got->measurement_adopted);
  EXPECT_TRUE(got->metrics.snr_valid);
  // The published delivery had no level, so a value near the channel's 25 dB can only have come
  // from the primary copy.
  EXPECT_GT(got->metrics.snr_db, 15.0);
  EXPECT_EQ(got->span_sample_rate_hz, 48000u);
  EXPECT_FALSE(rt.poll_frame_event());
  // The measurement already went out with the frame, so nothing is left to publish late.
  EXPECT_FALSE(rt.poll_late_measurement());
  const auto s = rt.runtime_stats();
  EXPECT_EQ(s.primary_duplicates_of_recovery, 1u);
  EXPECT_EQ(s.refused_primary_snr_measured, 1u);
  EXPECT_EQ(s.refused_primary_recovered_queued, 1u);
  EXPECT_EQ(s.refused_primary_measurement_adopted, 1u);
  EXPECT_EQ(s.recovered_frames_handed_up, 1u);
  EXPECT_EQ(s.recovered_frames_handed_up_measured, 1u);
  EXPECT_EQ(s.recovered_frames_handed_up_self_measured, 0u);
}

TEST(Hx48RadioRuntimeRecovery, PrimaryAfterItsHandedUpTwinBecomesALateMeasurement) {
  Hx48RadioRuntime rt(rr_options());
  const auto payload = rr_payload(20, 51);
  // Where the modem will put the frame's end: learnt from a first runtime.
  std::uint64_t end = 0;
  {
    // The probe runtime is separate so that its primary frame leaves no identity behind in the
    // runtime under test.
    Hx48RadioRuntime probe(rr_options());
    end = rr_primary_decoded(probe, payload);
  }
  ASSERT_GT(end, 0u);
  // Published and polled before any audio is pushed, so the twin goes out unmeasured. Its end is
  // 100 samples before the primary's, inside the 240 sample tolerance.
  rt.publish_recovery_delivery_for_test(rr_delivery(payload, end - 100));
  const auto twin = rt.poll_frame_event();
  ASSERT_TRUE(twin);
  EXPECT_FALSE(twin->measurement_final);
  ASSERT_EQ(rr_primary_decoded(rt, payload), end);
  EXPECT_FALSE(rt.poll_frame_event()) << "the primary copy is refused";
  const auto late = rt.poll_late_measurement();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->payload_hash, hx48_payload_hash(payload));
  // The late measurement carries the end of the copy that was handed up, not the primary's own
  // end, so it can be matched to the event already delivered.
  EXPECT_EQ(late->frame_end_sample, end - 100);
  EXPECT_TRUE(late->snr_valid);
  EXPECT_FALSE(late->snr_above_range);
  EXPECT_EQ(late->measurement_sample_rate_hz, 48000u);
  EXPECT_LT(late->measurement_start_sample, late->measurement_end_sample);
  const auto s = rt.runtime_stats();
  EXPECT_EQ(s.refused_primary_recovered_handed_up, 1u);
  EXPECT_EQ(s.late_measurements_published, 1u);

  // A recovered copy of a frame already handed up is dropped.
  rt.publish_recovery_delivery_for_test(rr_delivery(payload, end + 100));
  EXPECT_FALSE(rt.poll_frame_event());
  EXPECT_EQ(rt.runtime_stats().duplicates_of_delivered, 1u);
}

TEST(Hx48RadioRuntimeRecovery, QueuesKeepTheirBounds) {
  Hx48RadioRuntime rt(rr_options());
  for (std::uint32_t k = 0; k < 65; ++k) {
    // Payloads differ and ends lie 10000 samples apart, so no delivery is dropped as a duplicate
    // and only the queue bounds cause losses.
    rt.publish_recovery_delivery_for_test(rr_delivery(rr_payload(10, k), 100000 + 10000ull * k));
  }
  auto s = rt.runtime_stats();
  EXPECT_EQ(s.recovered_frames_dropped, 33u);  // 32 wait; the rest are lost
  EXPECT_EQ(rt.receive_counters().dropped_attempt_records, 1u);  // the 65th record pushed out the oldest
  int frames = 0;
  std::uint64_t last_sequence = 0;
  while (auto e = rt.poll_frame_event()) {
    // Sequence numbers must rise but need not be consecutive, since deliveries were lost.
    EXPECT_GT(e->recovery_sequence, last_sequence);
    last_sequence = e->recovery_sequence;
    ++frames;
  }
  EXPECT_EQ(frames, 32);
  int records = 0;
  while (auto a = rt.poll_receive_attempt()) {
    EXPECT_EQ(a->receive_attempt.source, hx48::Hx48ReceiveAttempt::kStreamRecovery);
    EXPECT_FALSE(a->evidence.present);
    ++records;
  }
  EXPECT_EQ(records, 64);

  // Frames injected without bookkeeping pass with no identity checks when
  // their frame end is unknown.
  FrameEvent raw;
  raw.frame.length = 3;
  rt.deliver_recovered_frame_for_test(raw);
  rt.deliver_recovered_frame_for_test(raw);
  EXPECT_TRUE(rt.poll_frame_event());
  EXPECT_TRUE(rt.poll_frame_event());
  rt.publish_late_measurement_for_test(Hx48LateMeasurement{7, 8, 1.0, true, false, 0, 0, 0});
  ASSERT_TRUE(rt.poll_late_measurement());
  EXPECT_FALSE(rt.poll_late_measurement());
}

TEST(Hx48RadioRuntimeRecovery, FreeFunctions) {
  // Fixed values pin the hash function; an empty payload has a non-zero hash of its own.
  EXPECT_EQ(hx48_payload_hash({}), 0x14650FB0739D0383ull);
  const RrBytes abc{'a', 'b', 'c'};
  EXPECT_EQ(hx48_payload_hash(abc), 0xE16801510DB89EFDull);
  // The tolerance is 240 samples either way, inclusive, which is 5 ms at 48 kHz: 9760 and 10240
  // match, 10241 does not. Equal ends do not help if the hashes differ.
  const Hx48DeliveredIdentity id{5, 10000};
  EXPECT_TRUE(hx48_primary_duplicates_recovery(id, 5, 10240));
  EXPECT_TRUE(hx48_primary_duplicates_recovery(id, 5, 9760));
  EXPECT_FALSE(hx48_primary_duplicates_recovery(id, 5, 10241));
  EXPECT_FALSE(hx48_primary_duplicates_recovery(id, 6, 10000));

  FrameEvent primary;
  primary.metrics.snr_valid = true;
  primary.metrics.snr_db = 12.5;
  primary.snr_above_range = true;
  primary.span_start_sample = 100;
  primary.span_end_sample = 900;
  primary.span_sample_rate_hz = 48000;
  FrameEvent measured;
  measured.measurement_final = true;
  measured.metrics.snr_db = 3.0;
  // A final measurement is never overwritten: adoption returns false and the 3.0 dB stays.
  EXPECT_FALSE(hx48_adopt_primary_measurement(measured, primary));
  EXPECT_EQ(measured.metrics.snr_db, 3.0);
  FrameEvent bare;
  ASSERT_TRUE(hx48_adopt_primary_measurement(bare, primary));
  EXPECT_TRUE(bare.measurement_final);
  EXPECT_EQ(bare.metrics.snr_db, 12.5);
  // The primary has both a valid level and the above range flag; the valid level wins and the flag
  // is not taken over.
  EXPECT_FALSE(bare.snr_above_range);
  EXPECT_EQ(bare.span_end_sample, 900u);

  // A payload of 384 bytes is the largest accepted, so 385 gives no event.
  auto d = rr_delivery(RrBytes(385, 1), 50000);
  EXPECT_FALSE(hx48_recovery_frame_event(d));
  d = rr_delivery(RrBytes(384, 1), 50000);
  // The payload now fits, so the refusal comes from the delivery's kind alone.
  d.kind = hx48::Hx48RecoveryDelivery::kDuplicateOfPrimary;
  EXPECT_FALSE(hx48_recovery_frame_event(d));
  d.kind = hx48::Hx48RecoveryDelivery::kRecovered;
  auto e = hx48_recovery_frame_event(d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->frame.length, 384u);
  EXPECT_EQ(e->span_start_sample, 30000u);  // no measurement: the job's range
  EXPECT_EQ(e->span_end_sample, 50000u);
  EXPECT_FALSE(e->measurement_final);
  d.measured = true;
  d.frame_start = 31000;
  d.measured_body_end = 49990;
  d.snr_measured = true;
  // Above range still counts as a final result, although it gives no exact level. Without a noise
  // window, checked below, the measurement stays open.
  d.snr.status = hx48::SnrStatus::above_range;
  e = hx48_recovery_frame_event(d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->span_start_sample, 31000u);
  EXPECT_TRUE(e->metrics.frequency_offset_valid);
  EXPECT_TRUE(e->measurement_final);
  EXPECT_TRUE(e->snr_above_range);
  d.snr.status = hx48::SnrStatus::no_noise_window;
  EXPECT_FALSE(hx48_recovery_frame_event(d)->measurement_final);

  hx48::Hx48RecoveryResult r;
  r.job_id = d.job_id;
  r.preamble_eq_attempted = true;
  r.preamble_eq_recovered = true;
  EXPECT_TRUE(hx48_recovery_attempt_evidence(r, d).preamble_eq_used);
  // The job still matches, but a collision candidate gets no evidence from it.
  d.kind = hx48::Hx48RecoveryDelivery::kCollisionCandidate;
  EXPECT_FALSE(hx48_recovery_attempt_evidence(r, d).present);
  d.kind = hx48::Hx48RecoveryDelivery::kNotRecovered;
  // A result from another generation is not evidence for this delivery, even with the same job_id.
  r.generation = d.generation + 1;
  EXPECT_FALSE(hx48_recovery_attempt_evidence(r, d).present);
}

// A refused primary frame that measured nothing gives no late measurement.
TEST(Hx48RadioRuntimeRecovery, NoMeasurementNoLateMeasurement) {
  struct Case {
    const char* name;
    bool snr_valid;
    bool above_range;
    std::uint64_t span_start, span_end;
    std::uint32_t rate;
    // The last two fields are the expected outcome; those before them describe the primary frame.
    bool published;
    bool late_above_range;
  };
  const Case cases[] = {
      {"nothing measured", false, false, 0, 0, 0, false, false},
      {"an empty window is none", false, false, 500, 500, 48000, false, false},
      {"a window without a rate is none", false, false, 100, 900, 0, false, false},
      {"a window alone", false, false, 100, 900, 48000, true, false},
      {"a level", true, false, 0, 0, 0, true, false},
      {"above range", false, true, 0, 0, 0, true, true},
      {"a level wins over above range", true, true, 100, 900, 48000, true, false},
  };
  for (const Case& c : cases) {
    FrameEvent primary;
    primary.metrics.snr_valid = c.snr_valid;
    // The level is set in every case, so only snr_valid decides whether it counts.
    primary.metrics.snr_db = 9.5;
    primary.snr_above_range = c.above_range;
    primary.span_start_sample = c.span_start;
    primary.span_end_sample = c.span_end;
    primary.span_sample_rate_hz = c.rate;
    const auto m = hx48_late_measurement(77, 123456, primary);
    ASSERT_EQ(m.has_value(), c.published) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->payload_hash, 77u) << c.name;
    EXPECT_EQ(m->frame_end_sample, 123456u) << c.name;
    EXPECT_EQ(m->snr_valid, c.snr_valid) << c.name;
    EXPECT_EQ(m->snr_above_range, c.late_above_range) << c.name;
    // A window needs both a rate and a start before its end. Otherwise the published fields are
    // zero, as in the case with a level alone.
    const bool window = c.rate != 0 && c.span_start < c.span_end;
    EXPECT_EQ(m->measurement_sample_rate_hz, window ? c.rate : 0u) << c.name;
    EXPECT_EQ(m->measurement_end_sample, window ? c.span_end : 0u) << c.name;
  }
}

// Bucket i ends at 2000 << i microseconds, so the last of the 16 ends at 65,536,000. Of 20
// decodes, 95 percent is 19: with 19 in the first bucket the answer is 2000, but with 18 the count
// is reached only in the fourth, giving 16000. Empty buckets give 0.
TEST(Hx48RadioRuntimeRecovery, DecodeP95IsTheUpperEdgeOfItsBucket) {
  struct Case {
    std::array<std::uint64_t, 16> buckets;
    std::uint64_t p95;
  };
  const Case cases[] = {
      {{}, 0},
      {{19, 0, 0, 1}, 2000},
      {{18, 0, 0, 2}, 16000},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65'536'000},
  };
  for (const auto& c : cases) EXPECT_EQ(hx48_decode_p95_us(c.buckets), c.p95);
  Hx48RadioRuntime rt(rr_options());
  const auto s = rt.runtime_stats();
  EXPECT_EQ(s.decode_count + s.decode_last_us + s.decode_max_us + s.decode_total_us + s.decode_p95_us, 0u);
}

}  // namespace
}  // namespace tandrel
