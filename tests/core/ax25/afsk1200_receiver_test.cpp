/*
 * Feeds rendered or hand-built audio to the receiver and checks the frames, events, measurements
 * and counters that come out. Bits become tones, are padded with silence or noise, and go in
 * either through a `Feeder`, which numbers the samples and collects what the modem queues, or
 * through `process_receive_audio()` directly where a test needs to choose the indices or leave the
 * queues alone. Sample indices must run on without gaps, since a jump is itself a fault that costs
 * the frame in progress. Silence after the signal lets the receiver finish its last capture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::test::ui_frame;
using test::afsk_config;
using test::Feeder;
using test::render_frame;

// One modem both sends and receives, so the two sides are compared at the same rate. 22800 and
// 44400 Hz give 19 and 37 samples per bit, covering odd counts beside the even ones.
TEST(Afsk1200Loopback, TransmittedFrameDecodesAtEverySupportedRate) {
  for (std::uint32_t rate : {9600u, 12000u, 22800u, 24000u, 44400u, 48000u}) {
    SCOPED_TRACE(rate);
    Ax25Afsk1200Modem modem(afsk_config(rate));
    const auto frame = ui_frame("The quick brown fox jumps over the lazy dog 0123456789");
    const std::vector<float> audio = render_frame(modem, frame);
    ASSERT_FALSE(audio.empty());
    Feeder rx(modem);
    rx.silence(rate / 10);
    rx.feed(audio);
    rx.silence(rate / 2);
    ASSERT_EQ(rx.good_frames(), 1u);
    const FrameEvent& got = rx.frames.front();
    EXPECT_TRUE(got.fcs_ok);
    EXPECT_TRUE(got.ax25_ok);
    EXPECT_EQ(got.branch, 1);
    // The raw length counts the two octets of the check sequence, while the delivered frame leaves
    // them out.
    EXPECT_EQ(got.raw_length, frame.size() + 2);
    ASSERT_EQ(got.frame.length, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.frame.bytes.begin()));
    EXPECT_EQ(got.span_sample_rate_hz, rate);
  }
}


// Audio of hand-built captures between flags.
std::vector<float> capture_audio(const std::vector<std::uint8_t>& air_bits) {
  // The padding is 100 ms before and 500 ms after at 48000 Hz, so the result suits a modem at that
  // rate only. The long tail lets the carrier detector close, which is what ends a capture that
  // has no closing flag.
  std::vector<float> audio(4800, 0.0f);
  const auto tones = test::afsk_audio(air_bits);
  audio.insert(audio.end(), tones.begin(), tones.end());
  audio.insert(audio.end(), 24000, 0.0f);
  return audio;
}

std::vector<std::uint8_t> flagged(const std::vector<std::uint8_t>& octets) { return test::hdlc_bits(octets); }

// Shows which captures are delivered, reported as rejected or dropped in silence. The smallest UI
// frame is two 7-octet addresses, control, PID and two check octets, 18 in all; 17 octets
// therefore give no event, while 18 with a good check but no valid frame inside are reported.
TEST(Afsk1200Receiver, CaptureOutcomesTable) {
  const auto frame = ui_frame("capture outcomes, a frame of fair length");
  const auto good = test::with_fcs(frame);
  auto corrupted = good;
  // A single flipped bit keeps the length and is certain to break the 16-bit check sequence.
  corrupted[20] ^= 0x40;
  // 16 octets of a short frame body and its check sequence: 18 octets.
  std::vector<std::uint8_t> not_ui(16, 0x86);
  const auto not_ui_fcs = test::with_fcs(not_ui);
  std::vector<std::uint8_t> seventeen(15, 0x86);
  // Abort: seven ones after 20 octets, then the closing flag.
  std::vector<std::uint8_t> abort_bits = test::hdlc_bits(good, 30, 0);
  // Keeps the 240 bits of 30 flags and 162 bits after them: 20 octets and two bits, which stuffed
  // zeros may use up.
  abort_bits.resize(30 * 8 + 20 * 8 + 2);
  // A flag has six ones in a row and stuffing prevents more than five in data, so seven can only
  // mean an abort.
  for (int i = 0; i < 7; ++i) abort_bits.push_back(1);
  for (int f = 0; f < 4; ++f)
    for (int b = 0; b < 8; ++b) abort_bits.push_back(static_cast<std::uint8_t>((0x7E >> b) & 1));
  // Three extra bits before the closing flag: not a whole number of octets.
  std::vector<std::uint8_t> ragged = test::hdlc_bits(good, 30, 0);
  // The three bits stay outside the reported length, which counts whole octets, yet they are
  // enough to reject a capture whose octets are all intact.
  ragged.insert(ragged.end(), {1, 0, 1});
  for (int f = 0; f < 4; ++f)
    for (int b = 0; b < 8; ++b) ragged.push_back(static_cast<std::uint8_t>((0x7E >> b) & 1));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bits;
    // Empty means that no frame event at all is expected; the remaining fields are then not
    // compared.
    std::optional<std::uint32_t> kind;
    bool fcs_ok, ax25_ok;
    std::size_t raw_length;
  };
  const Case cases[] = {
      {"good frame", flagged(good), FrameEvent::kFrame, true, true, good.size()},
      {"one octet changed", flagged(corrupted), FrameEvent::kRejectedCapture, false, false, good.size()},
      {"17 octets", flagged(test::with_fcs(seventeen)), std::nullopt, false, false, 0},
      {"18 octets, no UI frame", flagged(not_ui_fcs), FrameEvent::kRejectedCapture, true, false, 18},
      {"aborted", abort_bits, FrameEvent::kRejectedCapture, false, false, 20},
      {"partial octet", ragged, FrameEvent::kRejectedCapture, false, false, good.size()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ax25Afsk1200Modem modem(afsk_config(48000));
    Feeder rx(modem);
    rx.feed(capture_audio(tc.bits));
    if (!tc.kind) {
      EXPECT_TRUE(rx.frames.empty());
      continue;
    }
    ASSERT_EQ(rx.frames.size(), 1u);
    const FrameEvent& e = rx.frames[0];
    EXPECT_EQ(e.kind, *tc.kind);
    EXPECT_EQ(e.fcs_ok, tc.fcs_ok);
    EXPECT_EQ(e.ax25_ok, tc.ax25_ok);
    EXPECT_FALSE(e.no_closing_flag);
    EXPECT_EQ(e.raw_length, tc.raw_length);
    const ModemRuntimeStats stats = modem.runtime_stats();
    // A capture is counted once, as decoded or as rejected, never as both.
    EXPECT_EQ(stats.frames_decoded + stats.captures_rejected, 1u);
  }
}

// With the carrier gone there is no flag to mark the end, so the receiver has to find the end by
// looking for a check sequence that fits.
TEST(Afsk1200Receiver, CarrierDropSalvagesAFrameWithoutClosingFlag) {
  const auto frame = ui_frame("salvaged when the carrier drops");
  auto octets = test::with_fcs(frame);
  const std::size_t with_check = octets.size();
  octets.push_back(0x55);
  octets.push_back(0x3C);
  auto bits = test::hdlc_bits(octets, 30, 0);
  // 0x3C needs no stuffing, so five of its bits remain. The receiver holds the frame, a whole 0x55
  // and a fragment, and must step back over them: the raw length is that of the frame with its
  // check, not of all that was heard.
  bits.resize(bits.size() - 3);  // cut inside the last octet
  Ax25Afsk1200Modem modem(afsk_config(48000));
  Feeder rx(modem);
  rx.feed(capture_audio(bits));
  ASSERT_EQ(rx.frames.size(), 1u);
  EXPECT_EQ(rx.frames[0].kind, FrameEvent::kFrame);
  EXPECT_EQ(rx.frames[0].raw_length, with_check);
  EXPECT_EQ(rx.frames[0].frame.length, frame.size());
  EXPECT_EQ(modem.runtime_stats().frames_salvaged, 1u);

  // Without an intact check sequence in reach the capture is reported as cut off.
  auto broken = test::with_fcs(frame);
  // The check now fails at the true end of the frame, and the six octets added behind it offer no
  // other match.
  broken[with_check - 1] ^= 0xFF;
  broken.insert(broken.end(), {0x55, 0x3C, 0x11, 0x22, 0x33, 0x44});
  Ax25Afsk1200Modem modem2(afsk_config(48000));
  Feeder rx2(modem2);
  rx2.feed(capture_audio(test::hdlc_bits(broken, 30, 0)));
  ASSERT_EQ(rx2.frames.size(), 1u);
  EXPECT_EQ(rx2.frames[0].kind, FrameEvent::kRejectedCapture);
  EXPECT_TRUE(rx2.frames[0].no_closing_flag);
  EXPECT_FALSE(rx2.frames[0].fcs_ok);
}

// The idle noise floor an event carries is the detector's in-band floor of
// the moment, although the receiver turns it into dB only when an event is made.
TEST(Afsk1200Receiver, EventWhileIdleCarriesTheInBandNoiseFloor) {
  std::vector<double> floors_db;
  for (const double sigma : {0.002, 0.02}) {
    SCOPED_TRACE(sigma);
    Ax25Afsk1200Modem modem(afsk_config(48000));
    // The same seed for both levels gives the same noise at ten times the amplitude, so the two
    // floors can be compared without random spread.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(sigma));
    std::vector<float> audio(48000);
    for (float& s : audio) s = noise(rng);
    Feeder rx(modem);
    rx.feed(audio);
    // The jump is made only to obtain an event while no signal is present; the second of noise
    // before it has let the floor settle.
    rx.index += 100;  // a gap: the receiver reports it with its metrics
    rx.feed(std::span<const float>(audio).first(960));
    const auto fault = std::find_if(rx.events.begin(), rx.events.end(), [](const ModemEvent& e) {
      return e.type == ModemEventType::receive_discontinuity;
    });
    ASSERT_NE(fault, rx.events.end());
    ASSERT_FALSE(fault->metrics.snr_valid);
    // White noise: about 3000 Hz of the 24 kHz band lie in the detector's band;
    // the floor follows the quieter stretches, so it sits a few dB below.
    const double band_db = 10.0 * std::log10(sigma * sigma * 3000.0 / 24000.0);
    // For 0.002 the in-band power is 0.000004 / 8, about -63 dB, so the floor must lie between -71
    // and -63 dB.
    EXPECT_LT(fault->metrics.noise_floor_db, band_db);
    EXPECT_GT(fault->metrics.noise_floor_db, band_db - 8.0);
    floors_db.push_back(fault->metrics.noise_floor_db);
  }
  ASSERT_EQ(floors_db.size(), 2u);
  // Ten times the amplitude is 20 dB more power, and the floor has to follow it by that amount.
  EXPECT_NEAR(floors_db[1] - floors_db[0], 20.0, 0.5);
}

TEST(Afsk1200Receiver, StreamBreaksCostTheFrameAndReportOnce) {
  const auto frame = ui_frame("a frame broken by a gap in the stream");
  Ax25Afsk1200Modem tx(afsk_config(48000));
  const auto audio = test::render_frame(tx, frame);
  {
    Ax25Afsk1200Modem modem(afsk_config(48000));
    const std::size_t half = audio.size() / 2;
    modem.process_receive_audio(AudioFrameView{audio.data(), half, 48000, 0});
    // The samples themselves are continuous; only the index claims that 100 are missing. That
    // alone must cost the frame.
    modem.process_receive_audio(AudioFrameView{audio.data() + half, audio.size() - half, 48000, half + 100});
    Feeder rx(modem);
    // Continues exactly where the second half ended in index terms, so the silence does not raise
    // a second fault and spoil the count.
    rx.index = audio.size() + 100;
    rx.silence(24000);
    EXPECT_EQ(rx.good_frames(), 0u);
    std::size_t faults = 0;
    for (const ModemEvent& e : rx.events) {
      if (e.type != ModemEventType::receive_discontinuity) continue;
      ++faults;
      EXPECT_EQ(e.fault, AudioFaultReason::SampleIndexDiscontinuity);
    }
    EXPECT_EQ(faults, 1u);
    EXPECT_EQ(modem.runtime_stats().receive_discontinuities, 1u);
  }
  {
    Ax25Afsk1200Modem modem(afsk_config(48000));
    modem.process_receive_audio(AudioFrameView{audio.data(), 4800, 24000, 0});
    // The second block repeats the wrong rate at a continuous index. The counter takes both
    // blocks, but the event is raised only for the first, so a lasting mismatch does not flood the
    // queue.
    modem.process_receive_audio(AudioFrameView{audio.data(), 4800, 24000, 4800});
    std::size_t faults = 0;
    while (auto e = modem.poll_event()) {
      faults += e->type == ModemEventType::receive_discontinuity;
      EXPECT_EQ(e->fault, AudioFaultReason::SampleRateMismatch);
    }
    EXPECT_EQ(faults, 1u);
    EXPECT_EQ(modem.runtime_stats().sample_rate_mismatches, 2u);
    // Audio at the right rate is taken again afterwards.
    Feeder rx(modem);
    rx.feed(audio);
    rx.silence(24000);
    EXPECT_EQ(rx.good_frames(), 1u);
  }
}

// All 32 frames are rendered first and then received in one call with no poll in between, so the
// queue has to overflow. It delivers 31; the last one still counts as decoded and shows up as one
// drop.
TEST(Afsk1200Receiver, FullFrameQueueCountsTheDrop) {
  ModemConfig c = afsk_config(9600);
  c.tx_delay_ms = 30;
  Ax25Afsk1200Modem modem(c);
  std::vector<float> audio;
  for (int i = 0; i < 32; ++i) {
    const auto frame = ui_frame("frame number " + std::to_string(i));
    const auto one = test::render_frame(modem, frame);
    audio.insert(audio.end(), one.begin(), one.end());
    audio.insert(audio.end(), 2400, 0.0f);
  }
  modem.process_receive_audio(AudioFrameView{audio.data(), audio.size(), 9600, 0});
  std::size_t delivered = 0;
  while (auto f = modem.poll_frame_event()) delivered += f->kind == FrameEvent::kFrame;
  EXPECT_EQ(delivered, 31u);
  const ModemRuntimeStats stats = modem.runtime_stats();
  EXPECT_EQ(stats.frames_decoded, 32u);
  EXPECT_EQ(stats.frame_queue_drops, 1u);
  EXPECT_EQ(modem.frame_queue_drops(), 1u);  // asked alone, as the hub's turn does
}

TEST(Afsk1200Receiver, ResetDiscardsWhatWasQueuedBefore) {
  Ax25Afsk1200Modem modem(afsk_config(48000));
  const auto audio = test::render_frame(modem, ui_frame("queued before the reset"));
  Feeder rx(modem);
  rx.silence(4800);
  const std::vector<float> tail(24000, 0.0f);
  // Bypasses the feeder, which would collect the frame and leave nothing queued for the reset to
  // discard. The indices still follow on from its silence.
  modem.process_receive_audio(AudioFrameView{audio.data(), audio.size(), 48000, rx.index});
  modem.process_receive_audio(AudioFrameView{tail.data(), tail.size(), 48000, rx.index + audio.size()});
  // Without this the empty polls at the end would prove nothing, as they would also pass if the
  // frame had never been decoded.
  EXPECT_EQ(modem.runtime_stats().frames_decoded, 1u);
  const std::uint64_t epoch = modem.runtime_stats().epoch;
  modem.reset_receive();
  EXPECT_EQ(modem.runtime_stats().epoch, epoch + 1);
  EXPECT_FALSE(modem.poll_frame_event().has_value());
  EXPECT_FALSE(modem.poll_event().has_value());
}

TEST(Afsk1200Receiver, NoisyFrameStillDecodesWithMeasurements) {
  Ax25Afsk1200Modem modem(afsk_config(48000));
  auto audio = test::render_frame(modem, ui_frame("measured in noise"));
  std::vector<float> all(9600, 0.0f);
  all.insert(all.end(), audio.begin(), audio.end());
  all.insert(all.end(), 24000, 0.0f);
  // The noise also covers the 200 ms before the frame, which gives the receiver a floor to measure
  // the signal against.
  test::add_noise(all, 0.03);
  Feeder rx(modem);
  rx.feed(all);
  ASSERT_EQ(rx.good_frames(), 1u);
  const SignalMetrics& m = rx.frames[0].metrics;
  EXPECT_TRUE(m.snr_valid);
  // Tone power 0.32 over in-band noise of about 0.0009 x 3000/24000.
  EXPECT_GT(m.snr_db, 25.0);
  EXPECT_LT(m.snr_db, 45.0);
  EXPECT_TRUE(m.frequency_offset_valid);
  EXPECT_LT(std::abs(m.frequency_offset_hz), 15.0);
  EXPECT_GT(m.rms_level, 0.0);
}

// White noise over the whole 0-24 kHz band at about 16 dB Eb/N0: most of its
// power lies outside the tones' band, so the wide-band level rises by less
// than the carrier detector's open ratio while the in-band level rises far more.
TEST(Afsk1200Receiver, PlainPathOpensAndDecodesInWidebandNoise) {
  // Three seeds give three different noise patterns, so that a pass does not hang on one lucky
  // draw.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    Ax25Afsk1200Modem modem(afsk_config(48000));
    const auto frame = ui_frame("wide-band noise, frame " + std::to_string(seed));
    const auto audio = test::render_frame(modem, frame);
    std::vector<float> all(9600, 0.0f);
    all.insert(all.end(), audio.begin(), audio.end());
    all.insert(all.end(), 24000, 0.0f);
    test::add_noise(all, 0.25, seed);
    Feeder rx(modem);
    rx.feed(all);
    // Busy events also announce the channel going idle, so the state must be true to prove that
    // the detector opened.
    const bool opened = std::any_of(rx.events.begin(), rx.events.end(), [](const ModemEvent& e) {
      return e.type == ModemEventType::channel_busy && e.state;
    });
    EXPECT_TRUE(opened);
    ASSERT_EQ(rx.good_frames(), 1u);
    ASSERT_EQ(rx.frames[0].frame.length, frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), rx.frames[0].frame.bytes.begin()));
  }
}

}  // namespace
}  // namespace tandrel::ax1200
