/*
 * Exercises the modem through its public calls: configuration, frame transmission, event polling
 * and moves. Each test builds a modem from `afsk_config()`, sometimes with one setting changed,
 * and then reads the outcome from return values, `poll_event()`, `runtime_stats()` and the
 * rendered samples. A transmission starts with `begin_transmit_frame()`, advances with every
 * `render_transmit_audio()` call and ends, finished or abandoned, with `transmit_complete()` true.
 * Polling removes events, so the order of polls and actions decides which step an event is
 * credited to.
 */
#include "core/ax25/ax25_afsk1200_modem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::test::ui_frame;
using test::afsk_config;

// One text serves every bad setting, and the tests compare it whole, so a change to the modem's
// wording or limits has to be made here as well.
constexpr std::string_view kInvalidNote =
    "invalid AX.25 AFSK1200 configuration: require bounded finite Bell-202 settings, nonzero nonclipping "
    "transmit gain, 1200 baud, supported sample rate, and a TX delay/tail that fit the fixed real-time buffer";

// Takes events until a poll comes back empty. The queue is left empty, so a later call returns
// just what was raised in between; the tests rely on this to tell one phase from the next.
std::vector<ModemEvent> drain_events(Ax25Afsk1200Modem& modem) {
  std::vector<ModemEvent> out;
  while (auto e = modem.poll_event()) out.push_back(*e);
  return out;
}

// Every row starts from the same good configuration and changes only what it names, so a refusal
// can be traced to that change. Several pairs bracket a limit: a TX delay of 4000 ms is 4800 bits
// or 600 flags and fits, while 4100 ms is 4920 bits or 615 flags and does not.
TEST(Afsk1200Config, ValidityTable) {
  struct Case {
    const char* name;
    std::function<void(ModemConfig&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"defaults at 48000", [](ModemConfig&) {}, true},
      {"9600 Hz", [](ModemConfig& c) { c.internal_sample_rate = 9600; }, true},
      {"300 baud", [](ModemConfig& c) { c.afsk_baud = 300; }, false},
      {"1200/2400 Hz shift too wide", [](ModemConfig& c) { c.afsk_space_hz = 2400; }, false},
      {"tones swapped", [](ModemConfig& c) { c.afsk_mark_hz = 2200; c.afsk_space_hz = 1200; }, true},
      {"low tone below 900 Hz", [](ModemConfig& c) { c.afsk_mark_hz = 850; c.afsk_space_hz = 1900; }, false},
      {"mark not finite", [](ModemConfig& c) { c.afsk_mark_hz = std::nan(""); }, false},
      {"tx delay 0", [](ModemConfig& c) { c.tx_delay_ms = 0; }, true},
      {"tx delay 4000 fits", [](ModemConfig& c) { c.tx_delay_ms = 4000; }, true},
      {"tx delay 4100 overflows", [](ModemConfig& c) { c.tx_delay_ms = 4100; }, false},
      {"tx gain 0", [](ModemConfig& c) { c.tx_gain = 0.0f; }, false},
      {"tx gain 1", [](ModemConfig& c) { c.tx_gain = 1.0f; }, true},
      {"balanced mark would clip",
       [](ModemConfig& c) {
         // The balance gain multiplies the transmit gain here: 1.3 x 0.9 = 1.17, above the full
         // scale of 1.0 that the row before still accepts.
         c.afsk_emphasis_mode = 1;
         c.afsk_tx_tone_balance = true;
         c.afsk_tx_tone_balance_gain = 1.3f;
         c.tx_gain = 0.9f;
       },
       false},
      {"balance gain ignored without emphasis",
       [](ModemConfig& c) {
         // The same 1.17 product passes when no emphasis mode is set, so the clipping check must
         // look at the mode before it applies the balance gain.
         c.afsk_tx_tone_balance = true;
         c.afsk_tx_tone_balance_gain = 1.3f;
         c.tx_gain = 0.9f;
       },
       true},
      {"squelch level 41 dB", [](ModemConfig& c) { c.squelch_db = 41; }, false},
      {"high-pass coefficient 1", [](ModemConfig& c) { c.afsk_rx_preemphasis_coefficient = 1.0f; }, false},
      {"close fraction not below open", [](ModemConfig& c) { c.dcd_close_threshold = 0.18f; }, false},
      {"open fraction 0", [](ModemConfig& c) { c.dcd_open_threshold = 0.0f; }, false},
      {"attack 1001 ms", [](ModemConfig& c) { c.dcd_attack_ms = 1001; }, false},
      {"hang 5001 ms", [](ModemConfig& c) { c.dcd_hang_ms = 5001; }, false},
      {"margin 18.5 dB", [](ModemConfig& c) { c.dcd_open_margin_db = 18.5; }, false},
      {"margin -6 dB", [](ModemConfig& c) { c.dcd_open_margin_db = -6; }, true},
  };
  const auto frame = ui_frame();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModemConfig config = afsk_config();
    tc.change(config);
    // A bad setting other than the rate does not throw from the constructor; the object exists,
    // keeps its kind and reports the fault as an event.
    Ax25Afsk1200Modem modem(config);
    EXPECT_EQ(modem.config().kind, ModemKind::ax1200);
    const auto events = drain_events(modem);
    if (tc.valid) {
      EXPECT_TRUE(events.empty());
    } else {
      // Fatal on purpose: the next two lines index the first event, which must exist. Exactly one
      // note is expected, however the setting is wrong.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, ModemEventType::diagnostic);
      EXPECT_EQ(events[0].text, kInvalidNote);
    }
    // Acceptance has to match validity in both directions: a modem with a bad configuration
    // refuses a well-formed frame, and a good one takes it at once.
    EXPECT_EQ(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}), tc.valid);
  }
}

// A rate the demodulator cannot count a bit in whole samples at is refused
// where the modem is made, by name; the rates it runs at are made as asked.
TEST(Afsk1200Config, ARateItCannotRunAtIsRefusedWhereTheModemIsMade) {
  // The rates fail for different reasons. 44100 / 1200 is 36.75 samples per bit, not a whole
  // number; 8400, 49200 and 96000 give 7, 41 and 80 whole samples but lie outside 9600 to 48000; 0
  // has no bit length at all.
  for (const std::uint32_t rate : {44100u, 96000u, 8400u, 49200u, 0u}) {
    SCOPED_TRACE(rate);
    // Written out instead of using a throw macro because the message is checked too. An exception
    // of another type is not caught here and fails the test.
    try {
      Ax25Afsk1200Modem modem(afsk_config(rate));
      ADD_FAILURE() << "made at " << rate << " Hz";
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      // `rfind` with position 0 can match only at the start, so this is a prefix test: the message
      // must begin with the class and the refused rate.
      EXPECT_EQ(text.rfind("Ax25Afsk1200Modem: cannot run at " + std::to_string(rate) + " Hz;", 0), 0u) << text;
      EXPECT_NE(text.find("9600 to 48000 Hz in steps of 1200 Hz"), std::string::npos) << text;
    }
  }
  // Both ends of the range, plus steps inside it: 8, 10, 37 and 40 samples per bit. 44400 covers
  // an odd count.
  for (const std::uint32_t rate : {9600u, 12000u, 44400u, 48000u}) {
    Ax25Afsk1200Modem modem(afsk_config(rate));
    EXPECT_EQ(modem.config().internal_sample_rate, rate);
    EXPECT_TRUE(drain_events(modem).empty()) << rate;
  }
}

// A reconfigure to a rate it cannot run at (or any other bad setting) throws
// nothing: the modem goes inert and says why, until a good one revives it.
TEST(Afsk1200Config, InvalidModemIsInertAndReconfigureRevivesIt) {
  Ax25Afsk1200Modem modem(afsk_config(48000));
  modem.reconfigure(afsk_config(44100));
  const auto note = drain_events(modem);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].text, kInvalidNote);
  const auto frame = ui_frame();
  std::vector<float> tone(4410, 0.5f);
  // The audio carries the same 44100 Hz the modem was last given. It must be dropped without a
  // frame and without counting as a rate mismatch, since no rate is in force while the modem is
  // inert.
  modem.process_receive_audio(AudioFrameView{tone.data(), tone.size(), 44100, 0});
  EXPECT_FALSE(modem.poll_frame_event().has_value());
  EXPECT_EQ(modem.runtime_stats().sample_rate_mismatches, 0u);
  // Filled with ones so that the zero checked below can only come from the modem clearing the
  // buffer, even though it reports no samples rendered.
  std::vector<float> block(100, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 44100, 0}), 0u);
  EXPECT_EQ(block[0], 0.0f);

  // Read after the failed reconfigure, so the difference of one belongs to the good reconfigure
  // alone.
  const std::uint64_t epoch = modem.runtime_stats().epoch;
  modem.reconfigure(afsk_config(48000));
  EXPECT_TRUE(drain_events(modem).empty());
  EXPECT_EQ(modem.runtime_stats().epoch, epoch + 1);
  EXPECT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
  // Reconfiguring abandons the transmission and notes the new fault.
  ModemConfig bad = afsk_config(48000);
  // The frame accepted just above is still pending at this point. A gain of 2.0 is above full
  // scale, so this reconfigure both drops that frame and leaves the modem inert.
  bad.tx_gain = 2.0f;
  modem.reconfigure(bad);
  EXPECT_TRUE(modem.transmit_complete());
  const auto events = drain_events(modem);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, kInvalidNote);
}

// Follows one frame from acceptance to the last sample and checks length, level and the soft
// start. The length is exact: 48000 / 1200 = 40 samples for each bit, stuffed zeros included, so
// 45 preamble flags alone take 360 bits, or 300 ms.
TEST(Afsk1200Transmitter, RendersPreambleFrameAndTailWithRamp) {
  Ax25Afsk1200Modem modem(afsk_config(48000));
  const auto frame = ui_frame("ramp test");
  ASSERT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
  EXPECT_FALSE(modem.transmit_complete());
  // A second frame waits until the first is rendered.
  EXPECT_FALSE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
  const std::vector<float> audio = test::render_all(modem, 777);
  // 45 preamble flags and 8 tail flags by default, 40 samples per bit.
  const std::size_t bits = test::hdlc_bits(test::with_fcs(frame), 45, 8).size();
  EXPECT_EQ(audio.size(), bits * 40);
  EXPECT_TRUE(modem.transmit_complete());
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front(), 0.0f);
  float peak = 0;
  for (float s : audio) peak = std::max(peak, std::abs(s));
  EXPECT_NEAR(peak, 0.8f, 0.01f);
  // The ramp: the first 5 ms stay below full level.
  float early = 0;
  // 120 samples are 2.5 ms, half of the 5 ms ramp, so the level may have reached about half of
  // 0.8. The extra 0.01 is the same tolerance as for the peak.
  for (std::size_t i = 0; i < 120; ++i) early = std::max(early, std::abs(audio[i]));
  EXPECT_LT(early, 0.8f * 0.5f + 0.01f);
  EXPECT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
}

TEST(Afsk1200Transmitter, RefusesNonUiOctets) {
  Ax25Afsk1200Modem modem(afsk_config());
  // In AX.25 the low bit of an address octet ends the address field. 0x41 has it set, so the field
  // would end after one octet and no callsign could be read.
  std::vector<std::uint8_t> junk(20, 0x41);
  EXPECT_FALSE(modem.begin_transmit_frame(PacketView{junk.data(), junk.size()}));
  EXPECT_FALSE(modem.begin_transmit_frame(PacketView{nullptr, 0}));
  // A refused frame must leave nothing pending, or a caller waiting for completion would wait for
  // audio that never comes.
  EXPECT_TRUE(modem.transmit_complete());
}

// Puts the longest frame and the longest accepted delay together, the combination that needs the
// most room in the transmit buffer.
TEST(Afsk1200Transmitter, LargestUiFrameFitsWithLongestDelay) {
  ModemConfig c = afsk_config(9600);
  c.tx_delay_ms = 4000;
  Ax25Afsk1200Modem modem(c);
  const std::string info(256, '\xFF');  // all ones: the most stuffing
  link::ax25::Ax25UiFrameView view = link::ax25::test::ui_view("APZTV1", "N0CALL", {}, info);
  // Eight digipeaters of 7 octets bring the size to 14 + 56 address octets, control, PID and 256
  // octets of text: the 328 checked below.
  for (int i = 0; i < 8; ++i) view.digipeaters[view.digipeater_count++] = link::ax25::test::address("WIDE7-7");
  const auto frame = link::ax25::test::encoded(view);
  ASSERT_EQ(frame.size(), 328u);
  ASSERT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
  const auto audio = test::render_all(modem, 4096);
  // 4000 ms at 1200 baud is 4800 bits, or 600 preamble flags; at 9600 Hz each bit takes 8 samples.
  // A frame cut short by the buffer would come out smaller.
  EXPECT_EQ(audio.size(), test::hdlc_bits(test::with_fcs(frame), 600, 8).size() * 8);
}

// The first block covers indices 1000 to 1479, so the second must start at 1480 and keep the rate.
// Each case breaks one of the two conditions; both abandon the transmission, but only the wrong
// rate adds to the mismatch count.
TEST(Afsk1200Transmitter, AudioFaultsAbandonTheTransmission) {
  struct Case {
    const char* name;
    std::uint32_t second_rate;
    std::uint64_t second_index_skip;
    AudioFaultReason reason;
    std::uint64_t mismatches;
  };
  const Case cases[] = {
      {"wrong rate", 24000, 0, AudioFaultReason::SampleRateMismatch, 1},
      {"index jump", 48000, 5, AudioFaultReason::SampleIndexDiscontinuity, 0},
  };
  const auto frame = ui_frame();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ax25Afsk1200Modem modem(afsk_config());
    ASSERT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
    std::vector<float> block(480, 0.0f);
    ASSERT_EQ(modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 48000, 1000}), 480u);
    // The block still holds rendered tones, so it is refilled with a nonzero value to prove that
    // the faulty call silences the whole buffer and leaves no stale audio to be keyed out.
    std::fill(block.begin(), block.end(), 0.7f);
    EXPECT_EQ(modem.render_transmit_audio(
                  MutableAudioFrameView{block.data(), block.size(), tc.second_rate, 1480 + tc.second_index_skip}),
              0u);
    for (float s : block) ASSERT_EQ(s, 0.0f);
    EXPECT_TRUE(modem.transmit_complete());
    const auto events = drain_events(modem);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, ModemEventType::transmit_aborted);
    EXPECT_EQ(events[0].fault, tc.reason);
    const ModemRuntimeStats stats = modem.runtime_stats();
    EXPECT_EQ(stats.transmit_discontinuities, 1u);
    EXPECT_EQ(stats.sample_rate_mismatches, tc.mismatches);
  }
}

TEST(Afsk1200Modem, TextTransmitIsRefusedWithANote) {
  Ax25Afsk1200Modem modem(afsk_config());
  EXPECT_TRUE(modem.supports_binary_frames());
  // The call gives no result to test, so the refusal shows only as the diagnostic, with the
  // transmitter left idle.
  modem.begin_transmit("hello");
  EXPECT_TRUE(modem.transmit_complete());
  const auto events = drain_events(modem);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ModemEventType::diagnostic);
  EXPECT_EQ(events[0].text, "AX.25 AFSK1200 is binary-frame-only; use begin_transmit_frame()");
}

// A poll with nothing queued answers without the modem's locks; whatever
// queue an event waits in, and whenever it came, the next poll takes it,
// the older first, with or without the bank's paths.
TEST(Afsk1200Modem, APollTakesWhatWaitsInEitherQueueAfterPollsThatFoundNothing) {
  const auto frame = ui_frame();
  // A note: a text transmission refused. A state event: a transmission
  // abandoned on a sample-rate change.
  const auto note = [](Ax25Afsk1200Modem& modem) { modem.begin_transmit("hello"); };
  // The second block continues at index 480, so the rate is its only fault and a single abort
  // event results. The lambda returns nothing because the fatal assertions need a void function;
  // they leave the lambda, not the test.
  const auto state = [&frame](Ax25Afsk1200Modem& modem) {
    ASSERT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
    std::vector<float> block(480, 0.0f);
    ASSERT_EQ(modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 48000, 0}), 480u);
    ASSERT_EQ(modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 24000, 480}), 0u);
  };
  struct Case {
    const char* name;
    std::vector<std::function<void(Ax25Afsk1200Modem&)>> queue;
    std::vector<ModemEventType> taken;
  };
  // Both orders of the mixed pair are needed: a poll that simply preferred one queue would pass
  // one of them and fail the other.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"a note", {note}, {ModemEventType::diagnostic}},
      {"a state event", {state}, {ModemEventType::transmit_aborted}},
      {"a note, then a state event", {note, state}, {ModemEventType::diagnostic, ModemEventType::transmit_aborted}},
      {"a state event, then a note", {state, note}, {ModemEventType::transmit_aborted, ModemEventType::diagnostic}},
  };
  for (const bool bank : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(tc.name) + (bank ? ", with the bank" : ", without the bank"));
      Ax25Afsk1200Modem modem(afsk_config(48000, bank));
      // These empty polls come first so that a remembered "nothing queued" answer would be caught
      // hiding the events raised next.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(modem.poll_event().has_value());
      for (const auto& queue : tc.queue) queue(modem);
      std::vector<ModemEventType> taken;
      for (const ModemEvent& e : drain_events(modem)) taken.push_back(e.type);
      EXPECT_EQ(taken, tc.taken);
      EXPECT_FALSE(modem.poll_event().has_value());
    }
  }
}

// A moved-from modem has to answer every call without its state: zero rate and epoch, nothing
// queued, channel idle, no transmission accepted. `reconfigure()` then gives it new state, and it
// takes frames again like a fresh modem.
TEST(Afsk1200Modem, MovedFromModemAnswersDefaults) {
  Ax25Afsk1200Modem modem(afsk_config(24000));
  Ax25Afsk1200Modem moved(std::move(modem));
  EXPECT_EQ(moved.config().internal_sample_rate, 24000u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is tested.
  EXPECT_EQ(modem.config().internal_sample_rate, 0u);
  const auto frame = ui_frame();
  EXPECT_FALSE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_FALSE(modem.channel_busy());
  EXPECT_FALSE(modem.poll_event().has_value());
  EXPECT_FALSE(modem.poll_frame_event().has_value());
  EXPECT_EQ(modem.runtime_stats().epoch, 0u);
  std::vector<float> block(10, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 24000, 0}), 0u);
  modem.reconfigure(afsk_config(9600));
  EXPECT_EQ(modem.config().internal_sample_rate, 9600u);
  EXPECT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));
}

}  // namespace
}  // namespace tandrel::ax1200
