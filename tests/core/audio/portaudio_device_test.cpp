#include "core/audio/portaudio_device.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include "core/audio/duplex_audio_stream.h"
#include "core/audio/output_drain.h"
#include "fake_portaudio.h"

namespace {

using keldrin::test::FakePortAudio;
using keldrin::test::FakePortAudioScope;
using tandrel::platform::AudioHostApiMismatch;
using tandrel::platform::PortAudioDuplexStream;

void two_card_setup(FakePortAudio& fake) {
  fake.host_apis = {{"ALSA", paALSA}, {"Windows WASAPI", paWASAPI}};
  fake.devices = {{"Line In", 0, 2, 0}, {"Speakers", 0, 0, 2}, {"Headset", 1, 1, 2}};
  fake.default_input = 0;
  fake.default_output = 1;
}

PortAudioDuplexStream::Options options(int in = -1, int out = -1) {
  PortAudioDuplexStream::Options o;
  o.input_device = in;
  o.output_device = out;
  o.sample_rate_hz = 48000;
  o.frames_per_buffer = 256;
  return o;
}

std::string open_error(const PortAudioDuplexStream::Options& o) {
  try {
    PortAudioDuplexStream stream(o);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PortAudioDuplexStream, OpensMonoFloatDuplexWithTheDefaults) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  {
    PortAudioDuplexStream stream(options());
    // Capture and playback each get a stream of their own.
    ASSERT_EQ(fake.opened.size(), 2u);
    const auto& o = fake.opened[0];
    const auto& p = fake.opened[1];
    EXPECT_TRUE(o.has_input);
    EXPECT_FALSE(o.has_output);
    EXPECT_FALSE(p.has_input);
    EXPECT_TRUE(p.has_output);
    EXPECT_EQ(o.input.device, 0);
    EXPECT_EQ(p.output.device, 1);
    EXPECT_EQ(o.input.channelCount, 1);
    EXPECT_EQ(p.output.channelCount, 1);
    EXPECT_EQ(o.input.sampleFormat, paFloat32);
    EXPECT_EQ(p.output.sampleFormat, paFloat32);
    EXPECT_DOUBLE_EQ(o.input.suggestedLatency, 0.1);   // raised from 0.05
    EXPECT_DOUBLE_EQ(p.output.suggestedLatency, 0.2);  // the device's own
    for (const auto* opened : {&o, &p}) {
      EXPECT_EQ(opened->sample_rate, 48000);
      EXPECT_EQ(opened->frames_per_buffer, 256u);
      EXPECT_FALSE(opened->blocking);
    }
    EXPECT_FALSE(o.input_has_wasapi);
    EXPECT_TRUE(stream.has_output());
    EXPECT_FALSE(stream.running());
    stream.start();
    EXPECT_TRUE(stream.running());
    EXPECT_EQ(stream.tx_capacity(), 262144u);
    EXPECT_DOUBLE_EQ(stream.output_latency_seconds(), 0.05);
    EXPECT_EQ(fake.initialized, 1);
  }
  EXPECT_EQ(fake.close_calls, 2);
  EXPECT_EQ(fake.initialized, 0);  // every initialisation was paired with a termination
}

// The capture stream takes a buffer of its own when given one; the
// playback stream keeps the stream's. Without one both take the stream's.
TEST(PortAudioDuplexStream, CaptureOpensWithItsOwnBufferWhenGivenOne) {
  struct Case {
    std::uint32_t capture;
    unsigned long capture_opened;
  };
  for (const Case& c : {Case{1920, 1920}, Case{0, 256}}) {
    SCOPED_TRACE(c.capture);
    FakePortAudioScope scope;
    FakePortAudio& fake = scope.fake();
    two_card_setup(fake);
    PortAudioDuplexStream::Options o = options();
    o.capture_frames_per_buffer = c.capture;
    PortAudioDuplexStream stream(o);
    ASSERT_EQ(fake.opened.size(), 2u);
    EXPECT_TRUE(fake.opened[0].has_input);
    EXPECT_EQ(fake.opened[0].frames_per_buffer, c.capture_opened);
    EXPECT_TRUE(fake.opened[1].has_output);
    EXPECT_EQ(fake.opened[1].frames_per_buffer, 256u);
  }
}

// What the card holds besides the ring, by the stream's clock since the
// capture callback's last hand-over: nothing before the first or without
// times, a quarter second at most, nothing from the run before a start. The
// capture index of a moment counts it beside the samples read and the ring.
TEST(PortAudioDuplexStream, TheCardsOwnCaptureCountsInTheIndexOfAMoment) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options());
  stream.start();
  fake.stream_time = 5.0;
  EXPECT_EQ(stream.rx_in_flight(), 0u) << "before the first hand-over";
  std::vector<float> in(960, 0.1f);
  fake.run_callback(in.data(), nullptr, 960, 5.0, 0.0);
  struct Case {
    double clock;
    std::uint64_t in_flight;
  };
  for (const Case c : {Case{5.0, 0}, Case{4.9, 0}, Case{5.04, 1920}, Case{5.1, 4800}, Case{9.0, 12000}}) {
    SCOPED_TRACE(c.clock);
    fake.stream_time = c.clock;
    EXPECT_NEAR(static_cast<double>(stream.rx_in_flight()), static_cast<double>(c.in_flight), 1.0);
  }
  // 100 read, 860 in the ring, 40 ms held by the card; the moment 30 ms ago.
  std::vector<float> out(100);
  ASSERT_EQ(stream.read_rx(out.data(), out.size()), 100u);
  fake.stream_time = 5.04;
  EXPECT_NEAR(static_cast<double>(tandrel::platform::capture_index_before(stream, 100, 30'000'000)),
              100.0 + 1920.0 + 860.0 - 1440.0, 1.0);
  EXPECT_EQ(tandrel::platform::capture_index_before(stream, 100, 10'000'000'000), 100u) << "never before the read";
  // A hand-over without times leaves the last one's: counted long rather
  // than short.
  fake.run_callback(in.data(), nullptr, 960, 5.04, 0.0, 0, false);
  EXPECT_NEAR(static_cast<double>(stream.rx_in_flight()), 1920.0, 1.0);
  stream.stop();
  stream.start();
  EXPECT_EQ(stream.rx_in_flight(), 0u) << "the last run's hand-over counted";
}

TEST(PortAudioDuplexStream, WasapiDevicesAskForFormatConversion) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options(2, 2));
  ASSERT_EQ(fake.opened.size(), 2u);
  for (const auto* info : {&fake.opened[0].input_wasapi, &fake.opened[1].output_wasapi}) {
    EXPECT_EQ(info->size, 56u);
    EXPECT_EQ(info->host_api_type, 13u);
    EXPECT_EQ(info->version, 1u);
    EXPECT_EQ(info->flags, 0x40u);
  }
  EXPECT_TRUE(fake.opened[0].input_has_wasapi);
  EXPECT_TRUE(fake.opened[1].output_has_wasapi);
}

TEST(PortAudioDuplexStream, OpeningFailuresThrowTheirReasonAndReleasePortAudio) {
  struct Case {
    const char* what;
    void (*setup)(FakePortAudio&);
    PortAudioDuplexStream::Options options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"init", [](FakePortAudio& f) { f.initialize_result = paNotInitialized; }, options(),
       "PortAudio initialization failed"},
      {"no input", [](FakePortAudio& f) { f.default_input = -1; }, options(), "no audio input device available"},
      {"open", [](FakePortAudio& f) { f.open_result = paInvalidSampleRate; }, options(),
       "Pa_OpenStream: Invalid sample rate"},
      {"open playback", [](FakePortAudio& f) { f.open_results = {paNoError, paDeviceUnavailable}; }, options(),
       "Pa_OpenStream: Device unavailable"},
      {"mismatch", [](FakePortAudio&) {}, options(0, 2),
       "the audio input (ALSA) and output (Windows WASAPI) use different audio systems; one stream needs both "
       "on the same one"},
      {"mismatch, unknown api", [](FakePortAudio& f) { f.host_apis[1].missing = true; }, options(2, 0),
       "the audio input (unknown) and output (ALSA) use different audio systems; one stream needs both on the "
       "same one"},
  };
  for (const auto& c : cases) {
    FakePortAudioScope scope;
    two_card_setup(scope.fake());
    c.setup(scope.fake());
    EXPECT_EQ(open_error(c.options), c.message) << c.what;
    EXPECT_EQ(scope.fake().initialized, 0) << c.what;
    // Every stream that opened is closed again.
    EXPECT_EQ(scope.fake().close_calls, static_cast<int>(scope.fake().opened.size())) << c.what;
  }
  FakePortAudioScope scope;
  two_card_setup(scope.fake());
  try {
    PortAudioDuplexStream stream(options(0, 2));
    ADD_FAILURE();
  } catch (const AudioHostApiMismatch& e) {
    EXPECT_EQ(e.input_host_api(), "ALSA");
    EXPECT_EQ(e.output_host_api(), "Windows WASAPI");
  }
}

TEST(PortAudioDuplexStream, StartAcceptsARunningStreamAndReportsOtherErrors) {
  FakePortAudioScope scope;
  two_card_setup(scope.fake());
  PortAudioDuplexStream stream(options());
  // Capture already running, playback starting; then playback failing.
  scope.fake().start_results = {paStreamIsNotStopped, paNoError, paNoError, paDeviceUnavailable};
  EXPECT_NO_THROW(stream.start());
  try {
    stream.start();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Pa_StartStream: Device unavailable");
  }
}

TEST(PortAudioDuplexStream, ReceiveOnlyStreamTakesNoTransmitAudio) {
  FakePortAudioScope scope;
  two_card_setup(scope.fake());
  PortAudioDuplexStream stream(options(-1, PortAudioDuplexStream::kNoOutput));
  EXPECT_FALSE(scope.fake().opened[0].has_output);
  EXPECT_FALSE(stream.has_output());
  const std::vector<float> audio(100, 0.5f);
  EXPECT_EQ(stream.write_tx(audio.data(), audio.size()), 0u);
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);
  EXPECT_EQ(stream.output_latency_seconds(), 0.0);
  // Capture still works: the callback has no output block.
  stream.start();
  std::vector<float> in(64, 0.25f);
  scope.fake().run_callback(in.data(), nullptr, 64, 1.0, 1.1);
  std::vector<float> got(128);
  EXPECT_EQ(stream.read_rx(got.data(), got.size()), 64u);
  EXPECT_EQ(got[63], 0.25f);
  EXPECT_EQ(stream.output_callback_count(), 0u);
}

TEST(PortAudioDuplexStream, CallbackPlaysWhatIsQueuedAndCountsUnderrunsWhileTransmitting) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options());
  stream.start();
  const std::vector<float> audio(100, 0.5f);
  std::vector<float> in(256, 0.1f);
  std::vector<float> out(256, 9.0f);
  for (bool transmitting : {false, true}) {
    stream.set_transmitting(transmitting);
    ASSERT_EQ(stream.write_tx(audio.data(), audio.size()), 100u);
    // The device's thread is a thread of the test's own.
    std::thread device([&] { fake.run_callback(in.data(), out.data(), 256, 2.0, 2.05); });
    device.join();
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[99], 0.5f);
    EXPECT_EQ(out[100], 0.0f);
    EXPECT_EQ(out[255], 0.0f);
    EXPECT_EQ(stream.health().tx_underruns, transmitting ? 1u : 0u);
  }
  EXPECT_EQ(stream.output_callback_count(), 2u);
  // 100 samples at 48 kHz after a DAC time of 2.05 s are heard until
  // 2.0520833 s; the estimate never reaches beyond one output latency.
  fake.stream_time = 1.99;
  EXPECT_EQ(stream.unplayed_output_samples(), 2400u);
  fake.stream_time = 2.06;
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);
  // Played out with the ring empty: later reads ask the sound system
  // nothing until more is queued or played.
  const int reads = fake.stream_time_reads.load();
  fake.stream_time = 1.0;  // a clock that would say otherwise is not read
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);
  EXPECT_EQ(fake.stream_time_reads.load(), reads);
  fake.stream_time = 2.06;
  ASSERT_EQ(stream.write_tx(audio.data(), 10), 10u);
  EXPECT_EQ(stream.unplayed_output_samples(), 10u);
  EXPECT_EQ(fake.stream_time_reads.load(), reads + 1);
  std::vector<float> ten(10);
  fake.run_callback(nullptr, ten.data(), 10, 2.06, 2.1);
  fake.stream_time = 2.0;
  EXPECT_EQ(stream.unplayed_output_samples(), 2400u) << "the new DAC time is read against the clock again";
  fake.stream_time = 2.2;
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);

  fake.run_callback(in.data(), out.data(), 256, 3.0, 3.05, paInputOverflow | paOutputUnderflow);
  auto h = stream.health();
  EXPECT_EQ(h.captured_samples, 3u * 256);
  EXPECT_EQ(h.input_overflows, 1u);
  EXPECT_EQ(h.output_underflows, 1u);
  EXPECT_TRUE(h.running);
  stream.reset_health();
  h = stream.health();
  EXPECT_EQ(h.tx_underruns + h.input_overflows + h.output_underflows + h.rx_dropped_samples + h.rx_overruns, 0u);
  fake.run_callback(in.data(), out.data(), 256, 4.0, 4.05, 0, false);  // without time information
  EXPECT_EQ(stream.health().captured_samples, 4u * 256);
  EXPECT_EQ(stream.health().tx_underruns, 1u);
}

TEST(PortAudioDuplexStream, FullCaptureRingDropsTheNewestInput) {
  FakePortAudioScope scope;
  two_card_setup(scope.fake());
  PortAudioDuplexStream stream(options());
  stream.start();
  std::vector<float> in(4096, 0.0f);
  std::vector<float> out(4096);
  const int blocks = static_cast<int>(PortAudioDuplexStream::kRingSamples / in.size()) + 1;
  for (int i = 0; i < blocks; ++i) scope.fake().run_callback(in.data(), out.data(), 4096, 0, 0);
  EXPECT_EQ(stream.health().rx_dropped_samples, 4096u);
  EXPECT_EQ(stream.health().rx_overruns, 1u);
  EXPECT_EQ(stream.drain_rx_backlog(1000), PortAudioDuplexStream::kRingSamples - 1000);
  EXPECT_EQ(stream.rx_backlog(), 1000u);
  EXPECT_EQ(stream.discard_rx(), 1000u);
  EXPECT_EQ(stream.rx_backlog(), 0u);
}

TEST(PortAudioDuplexStream, DiscardOnAStoppedStreamEmptiesAtOnce) {
  FakePortAudioScope scope;
  two_card_setup(scope.fake());
  PortAudioDuplexStream stream(options());
  const std::vector<float> audio(500, 0.5f);
  const std::uint64_t generation = stream.tx_generation();
  stream.write_tx(audio.data(), audio.size(), generation);
  EXPECT_EQ(stream.tx_backlog(), 500u);
  EXPECT_EQ(stream.begin_discard_tx(), 500u);
  EXPECT_EQ(stream.tx_backlog(), 0u);
  EXPECT_EQ(stream.write_tx(audio.data(), audio.size(), generation), 0u);  // stale writer
  EXPECT_EQ(stream.write_tx(audio.data(), audio.size(), stream.tx_generation()), 500u);
  EXPECT_EQ(stream.finish_discard_tx(), 0u);
}

TEST(PortAudioDuplexStream, DiscardOnARunningStreamCompletesAtTheCallbacksTurn) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  tandrel::platform::tx_path_trace().set_enabled(true);
  PortAudioDuplexStream stream(options());
  stream.start();
  const std::vector<float> audio(500, 0.5f);
  stream.write_tx(audio.data(), audio.size());
  EXPECT_EQ(stream.begin_discard_tx(), 500u);
  EXPECT_EQ(stream.tx_backlog(), 0u);  // condemned at once, even before the callback ran
  std::vector<float> out(256, 9.0f);
  fake.run_callback(nullptr, out.data(), 256, 1.0, 1.05);
  EXPECT_EQ(out[0], 0.0f);  // nothing of the condemned audio is played
  EXPECT_EQ(stream.finish_discard_tx(), 500u);
  EXPECT_EQ(stream.tx_discard_stalls(), 0u);
  EXPECT_EQ(fake.abort_calls, 0);
  const auto lines = tandrel::platform::tx_path_trace().snapshot().json_lines;
  tandrel::platform::tx_path_trace().set_enabled(false);
  EXPECT_NE(lines.find("\"kind\":\"tx_discard\""), std::string::npos);
  EXPECT_NE(lines.find("\"discarded_samples\":500,\"ring_before\":500}"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"kind\":\"tx_write\""), std::string::npos);
}

TEST(PortAudioDuplexStream, StalledCallbackIsAbortedAndTheStreamRestarted) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  fake.output_latency = 0.0;  // the shortest limit, 0.1 s
  PortAudioDuplexStream stream(options());
  stream.start();
  const std::vector<float> audio(500, 0.5f);
  stream.write_tx(audio.data(), audio.size());
  std::vector<float> out(256);
  fake.run_callback(nullptr, out.data(), 256, 1.0, 1.05);  // plays 256, sets a DAC time
  fake.stream_time = 1.0;
  EXPECT_EQ(stream.unplayed_output_samples(), 244u);
  // The stall limit counts from the start of the discard.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.begin_discard_tx(), 244u);
  // The device stops calling back; read_rx does not wait for it.
  std::vector<float> rx(16);
  stream.read_rx(rx.data(), rx.size());
  EXPECT_EQ(fake.abort_calls, 0);
  EXPECT_EQ(stream.finish_discard_tx(), 244u);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(80));
  EXPECT_EQ(stream.tx_discard_stalls(), 1u);
  EXPECT_EQ(fake.abort_calls, 1);
  EXPECT_EQ(fake.start_calls, 3);  // capture and playback, then playback restarted
  EXPECT_TRUE(stream.running());
  EXPECT_EQ(stream.tx_backlog(), 0u);
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);  // the DAC time was forgotten
}

// Playback rests once it has had nothing to play for a while and starts
// again for transmit audio or a need the caller names; capture runs on
// throughout, and a resting stream is no fault.
TEST(PortAudioDuplexStream, PlaybackRestsBetweenTransmissionsAndWakesForAudioOrANeed) {
  using std::chrono::milliseconds;
  const auto rest = PortAudioDuplexStream::kOutputRestAfter;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::vector<float> audio(100, 0.5f);
  std::vector<float> out(256);

  // What keeps playback running, set at t0 and cleared at t0 + 2 rests.
  enum class Busy { none, transmitting, queued, unplayed, keyed };
  for (const Busy busy : {Busy::none, Busy::transmitting, Busy::queued, Busy::unplayed, Busy::keyed}) {
    SCOPED_TRACE(static_cast<int>(busy));
    FakePortAudioScope scope;
    FakePortAudio& fake = scope.fake();
    two_card_setup(fake);
    PortAudioDuplexStream stream(options());
    stream.start();
    ASSERT_EQ(fake.streams.size(), 2u);
    const FakePortAudio::StreamState& capture = fake.streams[0];
    const FakePortAudio::StreamState& playback = fake.streams[1];
    if (busy == Busy::transmitting) stream.set_transmitting(true);
    if (busy == Busy::queued) stream.write_tx(audio.data(), audio.size());
    if (busy == Busy::unplayed) {
      stream.write_tx(audio.data(), audio.size());
      fake.run_callback(nullptr, out.data(), 256, 10.0, 10.2);  // heard until 10.2 s and a little
      fake.stream_time = 10.0;
    }
    const bool keyed = busy == Busy::keyed;
    stream.service_output(keyed, t0);
    stream.service_output(keyed, t0 + 2 * rest);
    if (busy != Busy::none) {
      EXPECT_FALSE(stream.output_resting());
      EXPECT_EQ(playback.aborts, 0);
      // Cleared: the rest counts from the first turn that finds nothing.
      stream.set_transmitting(false);
      if (busy == Busy::queued) fake.run_callback(nullptr, out.data(), 256, 20.0, 20.05);
      fake.stream_time = 30.0;
      stream.service_output(false, t0 + 2 * rest);
      stream.service_output(false, t0 + 3 * rest - milliseconds(1));
      EXPECT_FALSE(stream.output_resting());
      stream.service_output(false, t0 + 3 * rest);
    }
    ASSERT_TRUE(stream.output_resting());
    EXPECT_EQ(playback.aborts, 1);
    EXPECT_TRUE(playback.stopped);
    EXPECT_TRUE(capture.active);
    EXPECT_TRUE(stream.running());
    EXPECT_TRUE(stream.health().running);
    EXPECT_EQ(stream.unplayed_output_samples(), 0u);
    stream.service_output(false, t0 + 9 * rest);
    EXPECT_EQ(playback.aborts, 1) << "a resting stream is not stopped again";
  }

  // Woken by audio, which it then plays; by a keyed line; a wake that fails
  // leaves the audio queued, so the line is held and the stall is seen.
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options());
  stream.start();
  const FakePortAudio::StreamState& playback = fake.streams[1];
  const auto rested = [&](std::chrono::steady_clock::time_point at) {
    stream.service_output(false, at);
    stream.service_output(false, at + rest);
    return stream.output_resting();
  };
  fake.stream_time = 5.0;
  fake.run_callback(nullptr, out.data(), 256, 4.0, 4.05);  // a DAC time from before the rest
  ASSERT_TRUE(rested(t0));
  ASSERT_EQ(stream.write_tx(audio.data(), audio.size()), 100u);
  EXPECT_FALSE(stream.output_resting());
  EXPECT_EQ(playback.starts, 2);
  EXPECT_TRUE(playback.active);
  EXPECT_EQ(stream.unplayed_output_samples(), 100u) << "the DAC time from before the rest is forgotten";
  fake.run_callback(nullptr, out.data(), 256, 6.0, 6.05);
  EXPECT_EQ(out[99], 0.5f);
  fake.stream_time = 6.1;
  EXPECT_EQ(stream.unplayed_output_samples(), 0u);

  ASSERT_TRUE(rested(t0 + 10 * rest));
  stream.service_output(true, t0 + 12 * rest);
  EXPECT_FALSE(stream.output_resting());
  EXPECT_EQ(playback.starts, 3);

  ASSERT_TRUE(rested(t0 + 20 * rest));
  fake.start_results = {paDeviceUnavailable};
  EXPECT_EQ(stream.write_tx(audio.data(), audio.size()), 100u);
  EXPECT_TRUE(stream.output_resting());
  EXPECT_EQ(playback.starts, 3);
  EXPECT_GT(stream.unplayed_output_samples(), 0u);
  // The next turn with the line keyed starts it.
  stream.service_output(true, t0 + 22 * rest);
  EXPECT_FALSE(stream.output_resting());
  EXPECT_EQ(playback.starts, 4);
}

// Audio written is as prompt as on a stream that never rested only once the
// turns have seen playback's callbacks come steadily: not before the first
// turn, not while resting, not through a first burst that the sound server
// takes at once before it waits, and not across a gap. A wake that takes
// over a second to flow ends the resting for the run.
TEST(PortAudioDuplexStream, PlaybackIsReadyOnlyOnceItsCallbacksFlow) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<float> out(960);
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options());
  stream.start();
  auto now = t0;
  // Turns every 20 ms for `span`, a callback every `every` (none: 0).
  const auto turns = [&](milliseconds span, milliseconds every, bool needed = false) {
    const auto end = now + span;
    auto next = now;
    while (now < end) {
      if (every.count() > 0 && now >= next) {
        fake.run_callback(nullptr, out.data(), out.size(), 1.0, 1.02);
        next += every;
      }
      stream.service_output(needed, now);
      now += milliseconds(20);
    }
  };
  EXPECT_FALSE(stream.output_ready(now)) << "before any turn saw a callback";
  turns(milliseconds(180), milliseconds(40), true);
  EXPECT_FALSE(stream.output_ready(now)) << "ready before the callbacks came for long enough";
  turns(milliseconds(60), milliseconds(40), true);
  EXPECT_TRUE(stream.output_ready(now));
  turns(milliseconds(160), milliseconds(0), true);
  EXPECT_FALSE(stream.output_ready(now)) << "ready with no callback for 160 ms";
  turns(milliseconds(20), milliseconds(40), true);
  EXPECT_FALSE(stream.output_ready(now)) << "a gap counts the flow again from its end";
  turns(milliseconds(240), milliseconds(40), true);
  EXPECT_TRUE(stream.output_ready(now));

  // A wake that flows at once: ready after the settling time, and resting
  // again later.
  turns(PortAudioDuplexStream::kOutputRestAfter + milliseconds(40), milliseconds(0));
  ASSERT_TRUE(stream.output_resting());
  EXPECT_FALSE(stream.output_ready(now));
  turns(milliseconds(100), milliseconds(0), true);  // woken, primed, no callback yet
  EXPECT_FALSE(stream.output_resting());
  EXPECT_FALSE(stream.output_ready(now));
  turns(milliseconds(260), milliseconds(40), true);
  EXPECT_TRUE(stream.output_ready(now));
  turns(PortAudioDuplexStream::kOutputRestAfter + milliseconds(40), milliseconds(40));
  ASSERT_TRUE(stream.output_resting()) << "a prompt wake ended the resting";

  // A wake whose first buffers go at once and whose next wait 1.7 s.
  stream.service_output(true, now);
  for (int i = 0; i < 4; ++i) fake.run_callback(nullptr, out.data(), out.size(), 1.0, 1.02);
  turns(milliseconds(100), milliseconds(0), true);
  EXPECT_FALSE(stream.output_ready(now)) << "ready on the first burst";
  turns(milliseconds(1600), milliseconds(0), true);
  EXPECT_FALSE(stream.output_ready(now));
  turns(milliseconds(100), milliseconds(40), true);
  EXPECT_FALSE(stream.output_ready(now));
  turns(milliseconds(200), milliseconds(40), true);
  EXPECT_TRUE(stream.output_ready(now));
  turns(3 * PortAudioDuplexStream::kOutputRestAfter, milliseconds(40));
  EXPECT_FALSE(stream.output_resting()) << "rested again after a wake that took 2 s";
  EXPECT_TRUE(stream.output_ready(now));
}

// A card that will not start again is not waited on for good: after a while
// the transmission may go ahead, so that the keyed line's stall check tells
// the operator and releases the line.
TEST(PortAudioDuplexStream, PlaybackThatDoesNotWakeHoldsATransmissionOnlyForAWhile) {
  using std::chrono::milliseconds;
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  two_card_setup(fake);
  PortAudioDuplexStream stream(options());
  stream.start();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  stream.service_output(false, now);
  now += PortAudioDuplexStream::kOutputRestAfter;
  stream.service_output(false, now);
  ASSERT_TRUE(stream.output_resting());
  fake.start_result = paDeviceUnavailable;
  const auto asked = now;
  while (now - asked < PortAudioDuplexStream::kOutputWakeGiveUp - milliseconds(20)) {
    stream.service_output(true, now);
    EXPECT_FALSE(stream.output_ready(now));
    now += milliseconds(20);
  }
  stream.service_output(true, now);
  now += milliseconds(20);
  EXPECT_TRUE(stream.output_ready(now));
  EXPECT_TRUE(stream.output_resting()) << "the card never started";
  // Once nothing needs it, the next need waits again.
  stream.service_output(false, now);
  EXPECT_FALSE(stream.output_ready(now));
}

#if defined(__SANITIZE_ADDRESS__)
#define KELDRIN_AUDIO_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELDRIN_AUDIO_TEST_LSAN 1
#endif
#endif

#if defined(KELDRIN_AUDIO_TEST_LSAN)
struct LeakCheckPause {
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
  LeakCheckPause(const LeakCheckPause&) = delete;
  LeakCheckPause& operator=(const LeakCheckPause&) = delete;
};
#else
struct LeakCheckPause {};
#endif

// This machine's own PortAudio: any device set, including none, must give a
// list or a clean start failure, never a crash.
TEST(PortAudioDuplexStream, RealPortAudioOpensOrFailsCleanly) {
  // Sound-server plugins that the sound library loads (PulseAudio, JACK) keep
  // small allocations past their unload; they are not ours to free.
  [[maybe_unused]] LeakCheckPause pause_leak_check;
  std::string error;
  try {
    PortAudioDuplexStream::Options o = options();
    o.output_device = PortAudioDuplexStream::kNoOutput;
    o.frames_per_buffer = 0;
    PortAudioDuplexStream stream(o);
    stream.start();
    stream.stop();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  if (!error.empty()) {
    const bool known = error == "PortAudio initialization failed" || error == "no audio input device available" ||
                       error.rfind("Pa_OpenStream: ", 0) == 0 || error.rfind("Pa_StartStream: ", 0) == 0;
    EXPECT_TRUE(known) << error;
  }
  const auto devices = tandrel::platform::list_audio_devices();
  if (devices.empty()) {
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
