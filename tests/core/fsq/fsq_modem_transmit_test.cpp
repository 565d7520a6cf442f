#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "core/fsq/fsq_modem.h"

namespace {

using tandrel::ModemConfig;
using tandrel::ModemEventType;
using tandrel::MutableAudioFrameView;
using tandrel::Speed;
using tandrel::native::FsqModem;
using tandrel::native::FsqTransmitStatus;

ModemConfig tx_fsq_config(Speed speed = Speed::baud3, std::uint32_t multiplier = 1, double centre = 1500.0) {
  ModemConfig c;
  c.internal_sample_rate = 16000;
  c.fsq_speed = speed;
  c.fast_multiplier = multiplier;
  c.center_frequency_hz = centre;
  return c;
}

std::vector<std::string> drain_texts(FsqModem& modem, ModemEventType type = ModemEventType::diagnostic) {
  std::vector<std::string> texts;
  while (auto e = modem.poll_event()) {
    if (e->type == type) texts.push_back(e->text);
  }
  return texts;
}

std::vector<float> render_all(FsqModem& modem, std::size_t block = 256, std::uint32_t rate = 16000) {
  std::vector<float> audio;
  std::vector<float> buffer(block);
  std::uint64_t index = 0;
  while (!modem.transmit_complete()) {
    const std::size_t n = modem.render_transmit_audio({buffer.data(), block, rate, index});
    audio.insert(audio.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    index += block;
    if (audio.size() > 100'000'000) break;
  }
  return audio;
}

// Power of the audio at one frequency over [from, to).
double power_at(const std::vector<float>& x, double f, std::size_t from, std::size_t to) {
  double re = 0;
  double im = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = 2 * std::numbers::pi * f * static_cast<double>(i) / 16000.0;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return re * re + im * im;
}

TEST(FsqModemConfig, DerivesTheToneBank) {
  struct Case {
    std::uint32_t multiplier;
    double centre;
    bool valid;
    int guard_tones;
    std::uint64_t bins;
    double low, high;
  };
  const std::vector<Case> cases = {
      {1, 1500, true, 8, 193, 1289.0625, 1710.9375},
      {2, 1500, true, 8, 193, 1500 - 24 * 17.578125, 1500 + 24 * 17.578125},
      {6, 1500, true, 4, 161, 1500 - 20 * 52.734375, 1500 + 20 * 52.734375},
      {7, 1500, true, 3, 153, 1500 - 19 * 61.5234375, 1500 + 19 * 61.5234375},
      {1, 150, false, 8, 193, 150 - 24 * 8.7890625, 150 + 24 * 8.7890625},
      {7, 7000, false, 3, 153, 7000 - 19 * 61.5234375, 7000 + 19 * 61.5234375},  // 8168.9 Hz > 0.95 fs/2
  };
  for (const auto& c : cases) {
    FsqModem modem(tx_fsq_config(Speed::baud3, c.multiplier, c.centre));
    const auto p = modem.receiver_profile();
    EXPECT_EQ(p.guard_tones, c.guard_tones) << c.multiplier;
    EXPECT_EQ(p.bank_bins, c.bins) << c.multiplier;
    EXPECT_DOUBLE_EQ(p.tone_spacing_hz, 8.7890625 * c.multiplier);
    EXPECT_DOUBLE_EQ(p.bank_low_hz, c.low);
    EXPECT_DOUBLE_EQ(p.bank_high_hz, c.high);
    const auto notes = drain_texts(modem);
    const bool invalid_note =
        std::find(notes.begin(), notes.end(),
                  "Unsupported FSQ modem configuration: sample rate or tone bank is invalid") != notes.end();
    EXPECT_EQ(invalid_note, !c.valid) << c.multiplier << " " << c.centre;
    EXPECT_EQ(modem.try_begin_transmit("a", false) == FsqTransmitStatus::started, c.valid);
  }
  FsqModem defaults{ModemConfig{}};
  EXPECT_EQ(defaults.try_begin_transmit("a", false), FsqTransmitStatus::unsupported_configuration);
  const auto notes = drain_texts(defaults);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1], "Cannot begin FSQ transmission because the modem configuration is unsupported");
}

// A modem that hears at a lower rate than it renders at: the bank must lie
// below both rates' Nyquist, whichever is lower.
TEST(FsqModemConfig, TheBankFitsUnderTheReceiveRateToo) {
  struct Case {
    std::uint32_t receive_rate;
    double centre;
    bool valid;
  };
  // The bank of FSQ-3 at one lane spans the centre -211 to +211 Hz.
  for (const Case& c : {Case{8000, 1500, true}, Case{8000, 3500, true}, Case{8000, 3600, false},
                        Case{4000, 1500, true}, Case{3000, 1500, false}, Case{0, 3600, true},
                        Case{900, 300, false}}) {
    auto config = tx_fsq_config(Speed::baud3, 1, c.centre);
    config.receive_sample_rate = c.receive_rate;
    FsqModem modem(config);
    EXPECT_EQ(modem.try_begin_transmit("a", false) == FsqTransmitStatus::started, c.valid)
        << c.receive_rate << " " << c.centre;
  }
}

TEST(FsqModemConfig, PassbandMustHoldTheBank) {
  auto c = tx_fsq_config();
  c.passband_low_hz = 1300;
  c.passband_high_hz = 3000;
  EXPECT_EQ(FsqModem(c).try_begin_transmit("a", false), FsqTransmitStatus::unsupported_configuration);
  c.passband_low_hz = 1200;
  EXPECT_EQ(FsqModem(c).try_begin_transmit("a", false), FsqTransmitStatus::started);
  c.passband_low_hz = 5000;  // low >= high: no band
  c.passband_high_hz = 100;
  EXPECT_EQ(FsqModem(c).try_begin_transmit("a", false), FsqTransmitStatus::started);
}

TEST(FsqModemConfig, DiagnosticNotesOnlyWhenAsked) {
  auto c = tx_fsq_config();
  EXPECT_TRUE(drain_texts(*std::make_unique<FsqModem>(c)).empty());
  c.diagnostics_enabled = true;
  FsqModem modem(c);
  auto notes = drain_texts(modem);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "FSQ AFC enabled: common receive-frequency offset will be tracked continuously");
  EXPECT_EQ(notes[1],
            "FSQ thresholds: occupancy squelch=0.000000 dB, acquisition plateau=12.500000 dB, synced "
            "transition=11.000000 dB, tracking plateau=10.000000 dB");
  modem.reconfigure(c);
  notes = drain_texts(modem);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2], "FSQ modem reconfigured");
  EXPECT_EQ(modem.physical_runtime_stats().stream_epoch, 2u);
}

TEST(FsqModemConfig, PinSwitchChoosesAnEqualizerBranch) {
  struct Case {
    const char* pin;
    std::uint32_t multiplier;
    bool equalizer, honoured;
    double selected;
    const char* note_start;
  };
  const std::vector<Case> cases = {
      {"4", 2, true, true, 4.0, nullptr},
      {"4.5", 2, true, false, 0.0, "KELDRIN_FSQ_PIN_SLOPE=4.500000 names no equalizer branch;"},
      {"junk", 2, true, true, 0.0, nullptr},  // reads as 0, the neutral branch
      {"4", 1, false, false, 0.0, "KELDRIN_FSQ_PIN_SLOPE is set but this configuration runs no receive equalizer"},
  };
  for (const auto& c : cases) {
    setenv("KELDRIN_FSQ_PIN_SLOPE", c.pin, 1);
    FsqModem modem(tx_fsq_config(Speed::baud3, c.multiplier));
    unsetenv("KELDRIN_FSQ_PIN_SLOPE");
    const auto p = modem.receiver_profile();
    EXPECT_EQ(p.equalizer_active, c.equalizer) << c.pin;
    EXPECT_TRUE(p.pin_requested);
    EXPECT_EQ(p.pin_honoured, c.honoured) << c.pin;
    EXPECT_DOUBLE_EQ(p.selected_slope_db_per_octave, c.selected) << c.pin;
    const auto notes = drain_texts(modem);
    if (c.note_start == nullptr) {
      EXPECT_TRUE(notes.empty()) << c.pin;
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.pin;
      EXPECT_EQ(notes[0].rfind(c.note_start, 0), 0u) << notes[0];
    }
  }
  setenv("KELDRIN_FSQ_LAB_BANK", "8,,3,abc", 1);
  setenv("KELDRIN_FSQ_LAB_SLOPE", "9", 1);
  FsqModem lab(tx_fsq_config(Speed::baud3, 3));
  unsetenv("KELDRIN_FSQ_LAB_BANK");
  unsetenv("KELDRIN_FSQ_LAB_SLOPE");
  const auto p = lab.receiver_profile();
  EXPECT_EQ(p.branch_slopes_db_per_octave, (std::vector<double>{0, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(p.pin_honoured);
  EXPECT_DOUBLE_EQ(p.selected_slope_db_per_octave, 9.0);
  FsqModem plain(tx_fsq_config(Speed::baud3, 3));
  EXPECT_FALSE(plain.receiver_profile().pin_requested);
  EXPECT_TRUE(plain.receiver_profile().pin_honoured);
  EXPECT_EQ(plain.receiver_profile().branch_slopes_db_per_octave.size(), 6u);
}

TEST(FsqModemTransmit, StartRefusals) {
  FsqModem modem(tx_fsq_config());
  EXPECT_EQ(modem.try_begin_transmit("", false), FsqTransmitStatus::empty);
  EXPECT_EQ(modem.try_begin_transmit(std::string(8193, 'a'), false), FsqTransmitStatus::too_long);
  EXPECT_EQ(drain_texts(modem), std::vector<std::string>{"FSQ transmit text exceeds the bounded 8192-byte modem limit"});
  EXPECT_EQ(modem.try_begin_transmit("tab\there", true), FsqTransmitStatus::not_exact);
  EXPECT_EQ(drain_texts(modem),
            std::vector<std::string>{"FSQ transmission was rejected because the text cannot be encoded exactly"});
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(modem.try_begin_transmit(std::string(8192, 'a'), false), FsqTransmitStatus::started);
  EXPECT_EQ(modem.try_begin_transmit("", false), FsqTransmitStatus::busy);
  modem.reset_transmit();
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(modem.try_begin_transmit("tab\there", false), FsqTransmitStatus::started);
}

// The air signal: one phase-continuous sine at 0.8 of full scale, tone 16 on
// the centre for the first symbol, then one tone per varicode symbol with a
// step of symbol + 1, 5 ms ramps at both ends.
TEST(FsqModemTransmit, SendsTheToneSequenceOnTheFsqGrid) {
  FsqModem modem(tx_fsq_config(Speed::baud6, 1, 1500));
  ASSERT_EQ(modem.try_begin_transmit("ee", false), FsqTransmitStatus::started);
  const auto audio = render_all(modem);
  const double samples_per_symbol = 16000 / 5.859375;
  ASSERT_NEAR(static_cast<double>(audio.size()), 3 * samples_per_symbol, 1.0);
  const std::vector<int> tones = {16, 22, 28};
  for (std::size_t s = 0; s < tones.size(); ++s) {
    const auto from = static_cast<std::size_t>(s * samples_per_symbol + 200);
    const auto to = static_cast<std::size_t>((s + 1) * samples_per_symbol - 200);
    int best = -1;
    double best_power = 0;
    for (int t = 0; t < 33; ++t) {
      const double p = power_at(audio, 1500 + (t - 16) * 8.7890625, from, to);
      if (p > best_power) {
        best_power = p;
        best = t;
      }
    }
    EXPECT_EQ(best, tones[s]) << s;
  }
  EXPECT_EQ(audio.front(), 0.0f);
  float peak = 0;
  double largest_step = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    peak = std::max(peak, std::abs(audio[i]));
    if (i > 0) largest_step = std::max(largest_step, std::abs(double(audio[i]) - audio[i - 1]));
  }
  EXPECT_NEAR(peak, 0.8f, 1e-3);
  // No phase jumps: no step larger than the highest tone can make.
  EXPECT_LT(largest_step, 0.8 * 2 * std::numbers::pi * (1500 + 16 * 8.7890625) / 16000 + 1e-6);
  // Ramps: the first and last 80 samples rise and fall linearly.
  EXPECT_LT(std::abs(audio[40]), 0.8f * 0.51f);
  EXPECT_LT(std::abs(audio[audio.size() - 40]), 0.8f * 0.51f);
}

TEST(FsqModemTransmit, DurationAtEverySpeedAndWidth) {
  const std::vector<Speed> speeds = {Speed::baud2, Speed::baud3, Speed::baud4_5, Speed::baud6};
  for (Speed speed : speeds) {
    for (std::uint32_t m = 1; m <= 7; ++m) {
      FsqModem modem(tx_fsq_config(speed, m, 1500));
      ASSERT_EQ(modem.try_begin_transmit("Hi", false), FsqTransmitStatus::started) << m;
      const double rate = FsqModem::base_symbol_rate(speed) * m;
      const auto audio = render_all(modem, 1024);
      EXPECT_NEAR(static_cast<double>(audio.size()), 4 * 16000 / rate, 1.0) << rate;  // H, 29, i, plus tone 16
    }
  }
  EXPECT_EQ(FsqModem::base_symbol_rate(static_cast<Speed>(9)), 0.0);
}

TEST(FsqModemTransmit, AGapInBlockIndicesAbortsTheTransmission) {
  FsqModem modem(tx_fsq_config());
  ASSERT_EQ(modem.try_begin_transmit("hello", false), FsqTransmitStatus::started);
  std::vector<float> block(256, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 256, 16000, 0}), 256u);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 256, 16000, 256}), 256u);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 256, 16000, 768}), 0u);
  for (float x : block) ASSERT_EQ(x, 0.0f);
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(drain_texts(modem, ModemEventType::transmit_aborted),
            std::vector<std::string>{"Transmit stream discontinuity aborted the active FSQ transmission"});

  ASSERT_EQ(modem.try_begin_transmit("hello", false), FsqTransmitStatus::started);
  block.assign(256, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 256, 48000, 0}), 0u);
  for (float x : block) ASSERT_EQ(x, 0.0f);
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(drain_texts(modem),
            std::vector<std::string>{"Transmit frame sample rate does not match the configured internal rate"});
  // Idle: silence and 0.
  block.assign(256, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 256, 16000, 0}), 0u);
  EXPECT_EQ(block[0], 0.0f);
}

TEST(FsqModemTransmit, BlockSizeDoesNotChangeTheSignal) {
  FsqModem a(tx_fsq_config(Speed::baud4_5, 3));
  FsqModem b(tx_fsq_config(Speed::baud4_5, 3));
  a.try_begin_transmit("Abc 12", false);
  b.try_begin_transmit("Abc 12", false);
  const auto one = render_all(a, 4096);
  const auto other = render_all(b, 97);
  ASSERT_EQ(one.size(), other.size());
  for (std::size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], other[i]) << i;
}

TEST(FsqModemTransmit, MovedFromModemIsInert) {
  FsqModem modem(tx_fsq_config());
  FsqModem moved(std::move(modem));
  EXPECT_EQ(moved.config().internal_sample_rate, 16000u);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point.
  EXPECT_EQ(modem.config().internal_sample_rate, 0u);
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(modem.try_begin_transmit("a", false), FsqTransmitStatus::failed);
  std::vector<float> block(16, 1.0f);
  EXPECT_EQ(modem.render_transmit_audio({block.data(), 16, 16000, 0}), 0u);
  EXPECT_EQ(block[0], 0.0f);
  EXPECT_FALSE(modem.poll_event().has_value());
  EXPECT_FALSE(modem.poll_physical_event().has_value());
  EXPECT_EQ(modem.receiver_profile().bank_bins, 0u);
  modem.reconfigure(tx_fsq_config());  // builds a new implementation
  EXPECT_EQ(modem.try_begin_transmit("a", false), FsqTransmitStatus::started);
}

}  // namespace
