/*
 * Drives the HX48 receiver with synthetic audio and checks what it reports. Samples enter through
 * feed() with a stream position; the capture tests then watch the channel state and events as
 * tones and noise open and close captures. A closed capture waits until service_receive_decode()
 * processes it, after which poll_receive_attempt() gives the record of the attempt and
 * poll_frame_event() a delivered or rejected frame. The decode tests build frames and pass them
 * through a simulated channel first. Positions carry over from one feed() to the next, because a
 * jump counts as a discontinuity.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/hx48/hx48_modem.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using keldrin::test::Hx48Channel;
using keldrin::test::hx48_channel;

// Input and internal rates are equal, so sample counts in the tests are also counts at the modem's
// own rate. With `adaptive` off a decode tries one equaliser branch, slope 0; with it on the tests
// see six.
ModemConfig rx_config(bool adaptive = false) {
  ModemConfig c;
  c.kind = ModemKind::hx48;
  c.input_sample_rate = 48000;
  c.internal_sample_rate = 48000;
  c.hx48_tx_amplitude = 0.5f;
  c.hx48_adaptive_rx_equalization = adaptive;
  return c;
}

// Feeds samples in 960-sample blocks from stream position `first`; returns
// the position after them.
std::uint64_t feed(Hx48Modem& modem, const std::vector<float>& x, std::uint64_t first = 0, std::size_t block = 960) {
  // The last block may be short: 2000 samples go in as 960, 960 and 80. Each block carries its own
  // position, first + i, so block borders leave no gap.
  for (std::size_t i = 0; i < x.size(); i += block) {
    const std::size_t n = std::min(block, x.size() - i);
    modem.process_receive_audio({x.data() + i, n, 48000, first + i});
  }
  return first + x.size();
}

// The seed is fixed by the caller, so a run is repeatable. Sigma 0.001 serves as quiet air in the
// capture tests, and 0.2 as a loud burst that holds no frame.
std::vector<float> noise(std::size_t n, double sigma, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<float> x(n);
  for (auto& v : x) v = static_cast<float>(g(rng));
  return x;
}

// Phase starts at zero in each call. At 1000 Hz a cycle is 48 samples, so tones whose length is a
// multiple of 48, such as 4800 or 960, join the next one without a phase jump.
std::vector<float> tone(std::size_t n, double amplitude, double hz = 1000.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000));
  return x;
}

// Empties the queue, so a later call returns only events raised since this one. Tests use that to
// separate the opening of a capture from its closing.
std::vector<ModemEvent> drain_events(Hx48Modem& modem) {
  std::vector<ModemEvent> out;
  while (auto e = modem.poll_event()) out.push_back(*e);
  return out;
}

int count_type(const std::vector<ModemEvent>& events, ModemEventType type) {
  int n = 0;
  for (const auto& e : events) n += e.type == type ? 1 : 0;
  return n;
}

// A frame whose header says `length` body bytes, followed by a body of
// exactly that many bytes whose CRC-32C matches: lets a test send what the
// transmitter refuses to (no payload, 385 bytes).
std::vector<float> crafted_frame(std::size_t payload_length, Hx48Mode mode, Hx48Fec fec, bool bad_crc = false) {
  Bytes body(payload_length, 0x5A);
  // bad_crc flips the lowest bit of the CRC, which is the last bit of the last byte appended
  // below. The payload and the length stay as they were, so only the body check can tell.
  const std::uint32_t crc = transport::ax25::crc32c(body) ^ (bad_crc ? 1u : 0u);
  // The CRC goes in most significant byte first: k = 3 shifts by 24, k = 0 by 0. The body is then
  // payload_length + 4 bytes long.
  for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  Bytes pre, sync;
  for (const int d : detail::digit_symbols(kNormalPreamble)) pre.push_back(static_cast<std::uint8_t>(d));
  for (const int d : detail::digit_symbols(kSync)) sync.push_back(static_cast<std::uint8_t>(d));
  std::vector<float> out;
  // One phase variable is handed to all sections in turn, so that the tone can run on across the
  // changes of tone set and baud rate between them.
  double phase = 0.0;
  detail::append_cpfsk(out, pre, kAcqTones, kAcqBaud, 0.5f, phase);
  detail::append_cpfsk(out, sync, kAcqTones, kAcqBaud, 0.5f, phase);
  // The length field counts the CRC too: 385 payload bytes are announced as 389, and an empty
  // payload as 4.
  detail::append_cpfsk(out, detail::header_symbols(mode, fec, body.size()), kHeaderTones, kHeaderBaud, 0.5f, phase);
  // With no payload the frame ends after its header, although that header still announces the 4
  // CRC bytes.
  if (payload_length > 0) {
    const auto& row = mode_profile(mode);
    detail::append_cpfsk(out, detail::body_symbols(body, fec), row.tones, row.baud, 0.5f, phase);
  }
  return out;
}

// Quiet air, the frame at the channel's SNR, quiet air long enough to close.
std::vector<float> on_air(const std::vector<float>& frame, double snr_db, std::uint64_t seed, Hx48Channel ch = {}) {
  ch.snr_db = snr_db;
  ch.seed = seed;
  ch.lead_samples = 48000;
  ch.trail_samples = 24000;
  return hx48_channel(frame, ch).samples;
}

TEST(Hx48Capture, CalibrationWindowNeverOpens) {
  Hx48Modem modem(rx_config());
  feed(modem, tone(7200, 0.5));  // loud from the first sample, 150 ms
  EXPECT_FALSE(modem.packet_signal_active());
  EXPECT_EQ(modem.dcd_open_threshold(), std::max(0.001, 3.0 * modem.dcd_open_threshold() / 3.0)) << "calibrated";
  EXPECT_EQ(count_type(drain_events(modem), ModemEventType::reception_started), 0);
}

TEST(Hx48Capture, BurstOpensOnIts240thSampleWithPreRoll) {
  Hx48Modem modem(rx_config());
  auto quiet = noise(48000, 0.001, 1);
  std::uint64_t pos = feed(modem, quiet);
  EXPECT_GT(modem.dcd_open_threshold(), 0.0);
  // A step to a loud level: the 10 ms power average crosses the threshold a
  // few samples in, and the capture opens 240 samples later.
  std::vector<float> loud = tone(48000, 0.5);
  // Zero doubles as "not opened yet". If the capture never opens, the assertion after the loop
  // fails on it.
  std::size_t opened_at = 0;
  for (std::size_t i = 0; i < loud.size() && opened_at == 0; ++i) {
    // One sample per call, so that opened_at is the exact index at which the state changed and not
    // the end of a 960-sample block.
    modem.process_receive_audio({loud.data() + i, 1, 48000, pos + i});
    if (modem.packet_signal_active()) opened_at = i;
  }
  // Index 239 is the 240th loud sample. The opening has to come later than that, since the average
  // must first cross the threshold before the 240 samples are counted.
  ASSERT_GT(opened_at, 239u);
  pos += opened_at + 1;
  const auto events = drain_events(modem);
  EXPECT_EQ(count_type(events, ModemEventType::reception_started), 1);
  EXPECT_TRUE(modem.channel_busy());
  // Quiet again: 150 ms below the close threshold closes it.
  feed(modem, std::vector<float>(loud.begin() + static_cast<std::ptrdiff_t>(opened_at + 1), loud.begin() + 20000), pos);
  pos += 20000 - (opened_at + 1);
  feed(modem, noise(24000, 0.001, 2), pos);
  EXPECT_FALSE(modem.packet_signal_active());
  EXPECT_FALSE(modem.channel_busy());
  const auto closed = drain_events(modem);
  EXPECT_EQ(count_type(closed, ModemEventType::reception_ended), 1);
  // The return value is the number of captures processed. The second call at the end of this test
  // returns 0, because the queue is empty by then.
  ASSERT_EQ(modem.service_receive_decode(), 1);
  const auto attempt = modem.poll_receive_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->pre_roll_samples, 24000u) << "the ring was full";
  EXPECT_EQ(attempt->modem_open_sample, 48000 + opened_at);
  // The capture reaches back before its opening. With opened_at = 250, for example, it opens at
  // 48250 and starts at 24250, half a second earlier and still in the quiet part.
  EXPECT_EQ(attempt->modem_start_sample, 48000 + opened_at - 24000);
  EXPECT_EQ(attempt->close_reason, Hx48CaptureCloseReason::signal_release);
  EXPECT_EQ(attempt->outcome, Hx48ReceiveOutcome::acquisition_failed);
  // The end position is exclusive, and the sample count includes the pre-roll.
  EXPECT_EQ(attempt->modem_end_sample, attempt->modem_start_sample + attempt->samples);
  EXPECT_NEAR(attempt->peak, 0.5, 0.01);
  EXPECT_EQ(modem.service_receive_decode(), 0);
}

TEST(Hx48Capture, FullCaptureClosesAndKeepsTheChannelBusy) {
  Hx48Modem modem(rx_config());
  std::uint64_t pos = feed(modem, noise(24000, 0.001, 3));
  // The limit is 720000 samples, 15 s, pre-roll included. The tone is 24000 samples longer than
  // the limit, so it is still loud when the capture closes.
  pos = feed(modem, tone(720000 + 24000, 0.3), pos);
  auto events = drain_events(modem);
  EXPECT_EQ(count_type(events, ModemEventType::reception_started), 1);
  EXPECT_EQ(count_type(events, ModemEventType::reception_ended), 1);
  EXPECT_TRUE(modem.channel_busy()) << "busy tail after a full capture";
  EXPECT_FALSE(modem.packet_signal_active());
  // Another second of the same tone must not start a second capture. The hold-off ends only with
  // quiet, which the 250 ms of noise further down provides.
  pos = feed(modem, tone(48000, 0.3), pos);
  EXPECT_EQ(count_type(drain_events(modem), ModemEventType::reception_started), 0) << "hold-off";
  feed(modem, noise(12000, 0.001, 4), pos);
  EXPECT_FALSE(modem.channel_busy());
  ASSERT_EQ(modem.service_receive_decode(), 1);
  const auto attempt = modem.poll_receive_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->samples, 720000u);
  EXPECT_EQ(attempt->close_reason, Hx48CaptureCloseReason::capture_full);
}

TEST(Hx48Capture, DiscontinuityClosesTheOpenCapture) {
  Hx48Modem modem(rx_config());
  std::uint64_t pos = feed(modem, noise(24000, 0.001, 5));
  pos = feed(modem, tone(4800, 0.3), pos);
  ASSERT_TRUE(modem.packet_signal_active());
  drain_events(modem);
  // The 20 ms of tone after the gap are longer than the 240 samples an opening takes, yet no new
  // capture is open afterwards. feed() returns a position that includes the skipped sample, so the
  // next call continues without a gap.
  pos = feed(modem, tone(960, 0.3), pos + 1);  // skips one position
  const auto events = drain_events(modem);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, ModemEventType::receive_discontinuity);
  EXPECT_EQ(events.front().fault, AudioFaultReason::SampleIndexDiscontinuity);
  EXPECT_FALSE(modem.packet_signal_active());
  EXPECT_EQ(modem.runtime_stats().receive_discontinuities, 1u);
  feed(modem, noise(960, 0.001, 6), pos);  // continuing exactly: no new one
  EXPECT_EQ(modem.runtime_stats().receive_discontinuities, 1u);
  // A capture cut off by a gap is still queued for decoding and not thrown away.
  ASSERT_EQ(modem.service_receive_decode(), 1);
  EXPECT_EQ(modem.poll_receive_attempt()->close_reason, Hx48CaptureCloseReason::stream_discontinuity);
}

TEST(Hx48Capture, NoFreeBufferCountsOncePerBusyPeriod) {
  Hx48Modem modem(rx_config());
  // Takes all six capture buffers, so the next burst finds none to record into.
  ASSERT_EQ(modem.hold_capture_buffers_for_test(), 6u);
  std::uint64_t pos = feed(modem, noise(24000, 0.001, 7));
  pos = feed(modem, tone(9600, 0.3), pos);
  EXPECT_EQ(modem.hx48_receive_counters().capture_slot_conflicts, 1u);
  EXPECT_TRUE(modem.channel_busy());
  EXPECT_EQ(modem.runtime_stats().frame_queue_drops, 1u) << "a lost reception";
  // 50 ms of quiet is less than the 150 ms that ends a busy period, so the second burst belongs to
  // the same one. The 250 ms of noise after it do end it.
  pos = feed(modem, noise(2400, 0.001, 8), pos);
  pos = feed(modem, tone(9600, 0.3), pos);
  EXPECT_EQ(modem.hx48_receive_counters().capture_slot_conflicts, 1u) << "same busy period";
  pos = feed(modem, noise(12000, 0.001, 9), pos);
  EXPECT_FALSE(modem.channel_busy());
  modem.release_capture_buffers_for_test();
  feed(modem, tone(9600, 0.3), pos);
  EXPECT_TRUE(modem.packet_signal_active());
  // The high-water mark is a maximum: it stays at 6 after the held buffers were released.
  EXPECT_EQ(modem.hx48_receive_counters().capture_buffer_high_water, 6u);
}

TEST(Hx48Capture, WrongRateReportedOnceAndStaleEventsDiscarded) {
  Hx48Modem modem(rx_config());
  const std::vector<float> x(441, 0.0f);
  modem.process_receive_audio({x.data(), x.size(), 44100, 0});
  // Follows the first block exactly (0 + 441), so the rate is the only thing wrong with it.
  modem.process_receive_audio({x.data(), x.size(), 44100, 441});
  auto events = drain_events(modem);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fault, AudioFaultReason::SampleRateMismatch);
  EXPECT_EQ(events[0].sequence, 1u);
  modem.reset_receive();
  modem.process_receive_audio({x.data(), x.size(), 44100, 0});
  EXPECT_TRUE(drain_events(modem).empty()) << "only the first refusal of the modem's life";
  // Refused blocks are all counted, across the reset too, although just the first raised an event.
  EXPECT_EQ(modem.runtime_stats().sample_rate_mismatches, 3u);

  // Events queued before a reset are never returned after it.
  std::uint64_t pos = feed(modem, noise(24000, 0.001, 10));
  feed(modem, tone(4800, 0.3), pos);
  modem.reset_receive();
  EXPECT_TRUE(drain_events(modem).empty());
  // A new modem starts at epoch 1 and each reset_receive() adds one: two resets give 3.
  EXPECT_EQ(modem.runtime_stats().epoch, 3u);
}

TEST(Hx48Decode, FrameThroughTheChannelIsDeliveredWithItsMeasurements) {
  Hx48Modem modem(rx_config(true));
  const Bytes payload{'h', 'e', 'l', 'l', 'o', ' ', 'h', 'x', '4', '8'};
  const auto frame = detail::render_frame(payload, Hx48Mode::b1600, Hx48Fec::F1, 0, 0.5f);
  Hx48Channel ch;
  ch.clock_ppm = 80;
  ch.carrier_offset_hz = -30;
  ch.tilt_db_per_octave = 6;
  const auto air = on_air(frame, 15.0, 1, ch);
  // Starting the stream at 1,000,000 shows that reported samples are stream positions and not
  // counts since the first block.
  feed(modem, air, 1'000'000);
  ASSERT_EQ(modem.service_receive_decode(), 1);
  const auto e = modem.poll_frame_event();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, FrameEvent::kFrame);
  // Only the first `length` bytes of the frame buffer belong to the payload.
  EXPECT_EQ(Bytes(e->frame.bytes.begin(), e->frame.bytes.begin() + e->frame.length), payload);
  EXPECT_TRUE(e->body_valid);
  ASSERT_TRUE(e->hx48_profile.has_value());
  EXPECT_EQ(e->hx48_profile->first, 2);
  EXPECT_EQ(e->hx48_profile->second, 1);
  EXPECT_EQ(e->declared_length, payload.size());
  EXPECT_TRUE(e->metrics.frequency_offset_valid);
  // The de-emphasised tones bias the coarse offset search.
  EXPECT_NEAR(e->metrics.frequency_offset_hz, -30.0, 30.0);
  ASSERT_TRUE(e->metrics.snr_valid);
  EXPECT_NEAR(e->metrics.snr_db, 15.0, 2.0);
  EXPECT_EQ(e->span_sample_rate_hz, 48000u);
  // The frame ends where the channel put it (plus the 64-sample delay of the
  // untilted branch at most).
  const double frame_end = 1'000'000.0 + 48000 + frame.size() / (1 + 80e-6);
  EXPECT_NEAR(static_cast<double>(e->modem_sample), frame_end, 80.0);
  EXPECT_EQ(e->epoch, 1u);
  EXPECT_GT(e->sequence, 0u);
  const auto attempt = modem.poll_receive_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->outcome, Hx48ReceiveOutcome::received);
  EXPECT_EQ(attempt->delivered_end_sample, e->modem_sample);
  EXPECT_EQ(attempt->payload_hash, hx48_payload_hash(payload.data(), payload.size()));
  EXPECT_EQ(attempt->branch_count, 6u);
  EXPECT_TRUE(attempt->snr_valid);
  EXPECT_TRUE(attempt->diagnostics.delivery_supported);
  // The same sequence number in the attempt, the latest diagnostics and the frame event ties the
  // three records of one frame together.
  EXPECT_EQ(attempt->diagnostics.frame_event_sequence, e->sequence);
  EXPECT_EQ(modem.latest_hx48_diagnostics().frame_event_sequence, e->sequence);
  EXPECT_EQ(modem.runtime_stats().frames_decoded, 1u);
  EXPECT_EQ(modem.hx48_receive_counters().frames_delivered, 1u);
  // Branch summaries come in rank order.
  for (std::size_t i = 1; i < attempt->branch_count; ++i) {
    EXPECT_GE(attempt->branches[i - 1].acquisition_score, attempt->branches[i].acquisition_score);
  }
}

// Each attempt that found a training sequence carries the frame's own tilt,
// read from it: through de-emphasis (the noise after it) and flat, whichever
// branch won; an attempt on noise alone carries none.
TEST(Hx48Decode, EachAttemptCarriesTheFramesOwnTilt) {
  struct Case {
    double tilt;
    double snr;
    bool adaptive;
  };
  const Case cases[] = {{0.0, 12.0, true},  {6.0, 12.0, true}, {3.0, 12.0, true},
                        {-3.0, 12.0, true}, {6.0, 9.0, false}, {8.0, 15.0, true}};
  const auto frame = detail::render_frame(Bytes(40, 0x3C), Hx48Mode::b2200, Hx48Fec::F0, 0, 0.5f);
  std::uint64_t seed = 70;
  for (const Case& c : cases) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << c.tilt << " dB/octave at " << c.snr << " dB, trial " << trial);
      Hx48Modem modem(rx_config(c.adaptive));
      Hx48Channel ch;
      ch.tilt_db_per_octave = c.tilt;
      // The three trials use offsets of -20, 0 and +20 Hz. The seed goes up with each trial, so no
      // two of them share their noise.
      ch.carrier_offset_hz = 20.0 * trial - 20.0;
      ch.clock_ppm = 40.0;
      feed(modem, on_air(frame, c.snr, ++seed, ch));
      ASSERT_EQ(modem.service_receive_decode(), 1);
      const auto attempt = modem.poll_receive_attempt();
      ASSERT_TRUE(attempt.has_value());
      // Delivery is not required here. The tilt comes from the training sequence, so it must be
      // valid even if the body fails its check.
      ASSERT_NE(attempt->outcome, Hx48ReceiveOutcome::acquisition_failed);
      ASSERT_TRUE(attempt->tilt_valid);
      EXPECT_NEAR(attempt->tilt_db_per_octave, c.tilt, 1.0);
    }
  }
  Hx48Modem modem(rx_config(true));
  const auto burst = noise(48000 * 2, 0.2, 5);
  feed(modem, noise(48000, 0.005, 4));
  feed(modem, burst, 48000);
  // The position is 48000 quiet samples plus the 96000 of the burst, 144000.
  feed(modem, noise(48000, 0.005, 6), 3 * 48000);
  ASSERT_EQ(modem.service_receive_decode(), 1);
  const auto attempt = modem.poll_receive_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->outcome, Hx48ReceiveOutcome::acquisition_failed);
  EXPECT_FALSE(attempt->tilt_valid);
}

TEST(Hx48Decode, OutcomesOfFramesThatCannotBeDelivered) {
  struct Case {
    const char* what;
    std::vector<float> frame;
    Hx48ReceiveOutcome outcome;
    // Whether a rejected frame must also show up in poll_frame_event(). The attempt record is
    // expected in every case.
    bool frame_event;
  };
  // 385 bytes is one more than the 384-byte limit and still raises an event, marked oversize. An
  // empty payload is refused without one.
  const Case cases[] = {
      {"no payload", crafted_frame(0, Hx48Mode::b2400, Hx48Fec::F0), Hx48ReceiveOutcome::geometry_rejected, false},
      {"385 bytes", crafted_frame(385, Hx48Mode::b2400, Hx48Fec::F0), Hx48ReceiveOutcome::oversize_rejected, true},
      {"damaged body", crafted_frame(60, Hx48Mode::b2400, Hx48Fec::F3, true), Hx48ReceiveOutcome::body_crc_failed, true},
      {"noise burst", noise(24000, 0.2, 12), Hx48ReceiveOutcome::acquisition_failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hx48Modem modem(rx_config());
    feed(modem, on_air(c.frame, 25.0, 2));
    ASSERT_EQ(modem.service_receive_decode(), 1);
    const auto attempt = modem.poll_receive_attempt();
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->outcome, c.outcome);
    EXPECT_EQ(attempt->branch_count, 1u) << "adaptive equalisation off: slope 0 only";
    EXPECT_EQ(attempt->branches[0].slope_db_per_octave, 0.0);
    EXPECT_EQ(attempt->delivered_end_sample, 0u);
    EXPECT_EQ(attempt->payload_hash, 0u);
    const auto e = modem.poll_frame_event();
    EXPECT_EQ(e.has_value(), c.frame_event);
    if (e) {
      EXPECT_EQ(e->kind, FrameEvent::kRejectedCapture);
      EXPECT_EQ(e->oversize, c.outcome == Hx48ReceiveOutcome::oversize_rejected);
      EXPECT_EQ(modem.runtime_stats().captures_rejected, 1u);
    }
    if (c.outcome == Hx48ReceiveOutcome::acquisition_failed) {
      EXPECT_FALSE(attempt->diagnostics.acquisition_found);
      EXPECT_EQ(attempt->diagnostics.branches_attempted, 0u);
      EXPECT_FALSE(attempt->branches[0].attempted);
      EXPECT_FALSE(attempt->snr_valid);
    }
    EXPECT_EQ(modem.runtime_stats().frames_decoded, 0u);
  }
}

TEST(Hx48Decode, ResetDiscardsFrameEventsButNotAttemptsAndAttemptNumbersGoOn) {
  Hx48Modem modem(rx_config());
  const auto frame = detail::render_frame(Bytes(12, 1), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  // This feed and the one after the reset both begin at position 0; reset_receive() lets the
  // stream start over.
  feed(modem, on_air(frame, 25.0, 3));
  ASSERT_EQ(modem.service_receive_decode(), 1);
  modem.reset_receive();
  EXPECT_FALSE(modem.poll_frame_event().has_value());
  const auto first = modem.poll_receive_attempt();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->outcome, Hx48ReceiveOutcome::received);
  EXPECT_EQ(first->attempt, 1u);
  feed(modem, on_air(frame, 25.0, 4));
  ASSERT_EQ(modem.service_receive_decode(), 1);
  EXPECT_EQ(modem.poll_receive_attempt()->attempt, 2u);
  EXPECT_TRUE(modem.poll_frame_event().has_value());
}

TEST(Hx48Decode, AttemptQueueHoldsFifteen) {
  Hx48Modem modem(rx_config());
  std::uint64_t pos = feed(modem, noise(24000, 0.001, 13));
  for (int i = 0; i < 16; ++i) {
    pos = feed(modem, tone(2400, 0.3), pos);
    // The 10 ms power average needs ~100 ms to fall, then 150 ms of quiet.
    pos = feed(modem, noise(14400, 0.001, 14 + static_cast<std::uint32_t>(i)), pos);
    // Decoding inside the loop empties each capture as it closes. Sixteen left waiting would not
    // fit in the six buffers, and receptions would be lost before their records were.
    ASSERT_EQ(modem.service_receive_decode(), 1) << i;
  }
  const auto counters = modem.hx48_receive_counters();
  EXPECT_EQ(counters.dropped_attempt_records, 1u);
  // Attempts are counted even when their record is dropped, so 16 are counted while 15 can be
  // polled.
  EXPECT_EQ(counters.decode_attempts, 16u);
  EXPECT_EQ(counters.acquisition_failures, 16u);
  int n = 0;
  while (modem.poll_receive_attempt()) ++n;
  EXPECT_EQ(n, 15);
}

TEST(Hx48Decode, PayloadHash) {
  // With no bytes the hash is its start value, and a null pointer is accepted for length 0.
  EXPECT_EQ(hx48_payload_hash(nullptr, 0), 0x14650fb0739d0383ull);
  const Bytes a{'a'};
  // Each byte is XORed in first and then multiplied, with the product wrapping at 64 bits.
  // Swapping the two steps would change the result.
  EXPECT_EQ(hx48_payload_hash(a.data(), 1), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
  const Bytes big(400, 3);
  // Bytes after the first 384 do not enter the hash, so 400 equal bytes hash like 384 of them.
  EXPECT_EQ(hx48_payload_hash(big.data(), 400), hx48_payload_hash(big.data(), 384));
}

}  // namespace
}  // namespace tandrel::hx48
