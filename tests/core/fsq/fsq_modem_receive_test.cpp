#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/fsq/fsq_alphabet.h"
#include "core/fsq/fsq_modem.h"
#include "core/fsq/fsq_tone_analyzer.h"

namespace {

using tandrel::ModemConfig;
using tandrel::ModemEventType;
using tandrel::Speed;
using namespace tandrel::native;

ModemConfig fsq_config(Speed speed, std::uint32_t multiplier) {
  ModemConfig c;
  c.internal_sample_rate = 16000;
  c.fsq_speed = speed;
  c.fast_multiplier = multiplier;
  return c;
}

struct Reception {
  std::string text;
  std::vector<FsqPhysicalEvent> events;
  std::vector<tandrel::ModemEvent> modem_events;
};

// A noise plateau just before the first tone can pass for one more
// transition, so up to one stray character may precede the text; the text
// itself must arrive whole and in order.
::testing::AssertionResult received(const std::string& got, const std::string& sent) {
  if (got.size() >= sent.size() && got.size() <= sent.size() + 1 && got.compare(got.size() - sent.size(), sent.size(), sent) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "received '" << got << "' for '" << sent << "'";
}

// Feeds the audio in 20 ms blocks and collects what the modem reports.
Reception receive(FsqModem& rx, const std::vector<float>& audio, std::uint64_t first_index = 0) {
  Reception r;
  for (std::size_t pos = 0; pos < audio.size(); pos += 320) {
    const std::size_t n = std::min<std::size_t>(320, audio.size() - pos);
    rx.process_receive_audio({audio.data() + pos, n, 16000, first_index + pos});
    while (auto e = rx.poll_physical_event()) {
      if (e->kind == FsqPhysicalEventKind::decoded_chunk) {
        r.text.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
      }
      r.events.push_back(*e);
    }
    while (auto e = rx.poll_event()) r.modem_events.push_back(*e);
  }
  return r;
}

std::vector<float> modulate(const ModemConfig& config, const std::string& text) {
  FsqModem tx(config);
  EXPECT_EQ(tx.try_begin_transmit(text, false), FsqTransmitStatus::started);
  std::vector<float> audio;
  std::vector<float> block(256);
  std::uint64_t index = 0;
  while (!tx.transmit_complete()) {
    tx.render_transmit_audio({block.data(), block.size(), 16000, index});
    audio.insert(audio.end(), block.begin(), block.end());
    index += block.size();
  }
  return audio;
}

// Silence around the signal, light noise throughout.
std::vector<float> on_air(const std::vector<float>& signal, double seconds_after = 2.5, float noise = 0.01f) {
  std::vector<float> audio(8000, 0.0f);
  audio.insert(audio.end(), signal.begin(), signal.end());
  audio.insert(audio.end(), static_cast<std::size_t>(seconds_after * 16000), 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.0f, noise);
  for (auto& x : audio) x += gauss(rng);
  return audio;
}

class FsqRoundTrip : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FsqRoundTrip, DecodesItsOwnTransmission) {
  const auto speed = static_cast<Speed>(std::get<0>(GetParam()));
  const auto multiplier = static_cast<std::uint32_t>(std::get<1>(GetParam()));
  const ModemConfig config = fsq_config(speed, multiplier);
  const std::string text = "cq de Ab1 ?";
  FsqModem rx(config);
  const Reception r = receive(rx, on_air(modulate(config, text), 1.5));
  EXPECT_TRUE(received(r.text, text));
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events.front().kind, FsqPhysicalEventKind::reception_started);
  const FsqPhysicalEvent& end = r.events.back();
  ASSERT_EQ(end.kind, FsqPhysicalEventKind::terminal_summary);
  EXPECT_EQ(end.summary.end_code, 0u);  // the carrier went away
  EXPECT_EQ(end.summary.event_watermark, end.event_sequence);
  EXPECT_EQ(end.summary.characters_decoded, r.text.size());
  EXPECT_EQ(end.summary.invalid_codewords, 0u);
  EXPECT_GT(end.summary.mean_confidence, 0.8);
  std::uint64_t last_chunk = 0;
  std::uint64_t last_sequence = 0;
  for (const auto& e : r.events) {
    EXPECT_EQ(e.key.reception, r.events.front().key.reception);
    EXPECT_GT(e.event_sequence, last_sequence);
    last_sequence = e.event_sequence;
    if (e.kind == FsqPhysicalEventKind::decoded_chunk) {
      EXPECT_EQ(e.chunk.chunk_sequence, last_chunk + 1);
      last_chunk = e.chunk.chunk_sequence;
    }
  }
  EXPECT_EQ(end.summary.chunk_watermark, last_chunk);
  std::vector<ModemEventType> status;
  for (const auto& e : r.modem_events) {
    if (e.type != ModemEventType::tone_note && e.type != ModemEventType::channel_busy) status.push_back(e.type);
  }
  EXPECT_EQ(status, (std::vector<ModemEventType>{ModemEventType::reception_started, ModemEventType::signal_state,
                                                   ModemEventType::signal_state, ModemEventType::reception_ended}));
}

INSTANTIATE_TEST_SUITE_P(EverySpeedAndWidth, FsqRoundTrip,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Range(1, 8)),
                         [](const auto& info) {
                           return "speed" + std::to_string(std::get<0>(info.param)) + "_x" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The characters replayed from the acquisition buffer are marked; those
// decided after sync are not.
TEST(FsqReceive, MarksTheCharactersDecidedWhileAcquiring) {
  for (int s = 0; s < 4; ++s) {
    const ModemConfig config = fsq_config(static_cast<Speed>(s), 1);
    const std::string text = " \nab1cd:5f hello world  \b  ";
    FsqModem rx(config);
    const Reception r = receive(rx, on_air(modulate(config, text), 1.5));
    ASSERT_TRUE(received(r.text, text)) << "speed " << s;
    std::size_t acquired = 0;
    std::size_t synced = 0;
    bool synced_seen = false;
    for (const auto& e : r.events) {
      if (e.kind != FsqPhysicalEventKind::decoded_chunk) continue;
      if ((e.chunk.symbol_flags & reception_flag::acquired) != 0) {
        EXPECT_FALSE(synced_seen) << "speed " << s << ": an acquired character after a synced one";
        acquired += e.chunk.length;
      } else {
        synced_seen = true;
        synced += e.chunk.length;
      }
    }
    EXPECT_GE(acquired, 1u) << "speed " << s;
    EXPECT_LE(acquired, 8u) << "speed " << s;
    EXPECT_GE(synced, text.size() - 8) << "speed " << s;
  }
}

// Another FSQ station as heard on the air: its 33 tones on whole hertz,
// floor(1353.515625 + 8.7890625 k), about 5.9 Hz below the nominal grid, and
// its first tone is tone 1. Optionally the whole set moved further.
std::vector<float> foreign_station(Speed speed, const std::string& text, double extra_offset_hz, bool whole_hertz) {
  std::vector<std::uint8_t> symbols;
  tandrel::native::detail::encode_text(text, symbols);
  std::vector<int> tones = {1};
  for (auto s : symbols) tones.push_back((tones.back() + s + 1) % 33);
  const double rate = FsqModem::base_symbol_rate(speed);
  std::vector<float> audio;
  double phase = 0.0;
  double symbol_clock = 0.0;
  for (int tone : tones) {
    double f = 1353.515625 + 8.7890625 * tone;
    if (whole_hertz) f = std::floor(f);
    f += extra_offset_hz;
    symbol_clock += 16000.0 / rate;
    while (static_cast<double>(audio.size()) < symbol_clock) {
      audio.push_back(static_cast<float>(0.5 * std::sin(phase)));
      phase += 2 * std::numbers::pi * f / 16000.0;
    }
  }
  return audio;
}

// Cases: the whole-hertz grid itself (5.9 Hz low), and the exact grid moved
// a whole 6 Hz down and up.
constexpr const char* kInteropCaseNames[] = {"whole_hertz_grid", "grid_minus_6hz", "grid_plus_6hz"};

class FsqInterop : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FsqInterop, DecodesAStationOffTheNominalGrid) {
  const auto speed = static_cast<Speed>(std::get<0>(GetParam()));
  struct Case {
    double offset;
    bool whole_hertz;
  };
  const Case cases[] = {{0.0, true}, {5.859375 - 6.0, false}, {5.859375 + 6.0, false}};
  const Case& c = cases[std::get<1>(GetParam())];
  const std::string text = "k1ab: hi";
  FsqModem rx(fsq_config(speed, 1));
  const Reception r = receive(rx, on_air(foreign_station(speed, text, c.offset, c.whole_hertz), 1.5));
  EXPECT_TRUE(received(r.text, text)) << "offset " << c.offset;
}

INSTANTIATE_TEST_SUITE_P(ClassicSpeeds, FsqInterop, ::testing::Combine(::testing::Range(0, 4), ::testing::Range(0, 3)),
                         [](const auto& info) {
                           return "speed" + std::to_string(std::get<0>(info.param)) + "_" +
                                  kInteropCaseNames[std::get<1>(info.param)];
                         });

// At a moderate SNR the noise keeps the emptying detector window from going
// quiet after the last tone; the final character must still be decided.
// Half a second of quiet, the signal, 1.5 s of quiet, all in white noise at
// the given SNR in 3 kHz (the 0.8 sine has power 0.32).
std::vector<float> in_noise(const std::vector<float>& signal, double snr_db, unsigned seed) {
  std::vector<float> audio(8000, 0.0f);
  audio.insert(audio.end(), signal.begin(), signal.end());
  audio.insert(audio.end(), 24000, 0.0f);
  const auto sigma = static_cast<float>(std::sqrt(0.32 / (std::pow(10.0, snr_db / 10.0) * 3000.0 / 8000.0)));
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, sigma);
  for (auto& x : audio) x += gauss(rng);
  return audio;
}

TEST(FsqReceive, KeepsTheLastCharacterInNoise) {
  const ModemConfig config = fsq_config(Speed::baud6, 1);
  const std::string text = "see you there";
  for (unsigned seed = 1; seed <= 4; ++seed) {
    FsqModem rx(config);
    const Reception r = receive(rx, in_noise(modulate(config, text), 6.0, seed));
    EXPECT_NE(r.text.find(text), std::string::npos) << "seed " << seed << ": '" << r.text << "'";
  }
}

// When the signal stops, the last tone's emptying detector window and the
// noise after it look like one more weak tone; that must not cost the final
// character, nor mark the end of the message uncertain.
TEST(FsqReceive, NoiseAfterTheSignalCostsNoCharacter) {
  const ModemConfig config = fsq_config(Speed::baud6, 1);
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 pick(seed);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::string text;
    for (int i = 0; i < 20; ++i) text += alphabet[letter(pick)];
    FsqModem rx(config);
    const Reception r = receive(rx, in_noise(modulate(config, text), 0.0, seed));
    EXPECT_NE(r.text.find(text), std::string::npos) << "seed " << seed << ": '" << r.text << "' for '" << text << "'";
    std::uint32_t flags = 0;
    for (const auto& e : r.events) {
      if (e.kind == FsqPhysicalEventKind::terminal_summary && e.summary.characters_decoded >= text.size()) {
        flags |= e.summary.reception_flags;
      }
    }
    EXPECT_EQ(flags & (reception_flag::tail_uncertain | reception_flag::trailing_dropped), 0u) << "seed " << seed;
  }
}

TEST(FsqReceive, ResetDuringAReceptionCutsItShort) {
  const ModemConfig config = fsq_config(Speed::baud6, 1);
  const auto signal = modulate(config, "hello there");
  FsqModem rx(config);
  const std::vector<float> part(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(signal.size() * 2 / 3));
  Reception r = receive(rx, on_air(part, 0.0));
  ASSERT_FALSE(r.text.empty());
  rx.reset_receive();
  std::vector<tandrel::ModemEvent> events;
  while (auto e = rx.poll_event()) events.push_back(*e);
  std::vector<FsqPhysicalEvent> physical;
  while (auto e = rx.poll_physical_event()) physical.push_back(*e);
  ASSERT_FALSE(physical.empty());
  const auto& end = physical.back();
  ASSERT_EQ(end.kind, FsqPhysicalEventKind::terminal_summary);
  EXPECT_EQ(end.summary.end_code, 6u);
  EXPECT_NE(end.summary.reception_flags & reception_flag::cut_short, 0u);
  bool lost = false;
  bool ended = false;
  bool clear = false;
  for (const auto& e : events) {
    lost = lost || (e.type == ModemEventType::signal_state && e.text == "lost");
    ended = ended || e.type == ModemEventType::reception_ended;
    clear = clear || (e.type == ModemEventType::channel_busy && e.text == "clear");
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(clear);
}

TEST(FsqReceive, SteadyCarrierAndNoiseNeverAcquire) {
  FsqModem rx(fsq_config(Speed::baud3, 1));
  std::vector<float> audio(16000 * 4);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    audio[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1500.0 * i / 16000.0));
  }
  Reception r = receive(rx, audio);
  EXPECT_TRUE(r.events.empty());
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.2f);
  for (auto& x : audio) x = gauss(rng);
  r = receive(rx, audio, audio.size());
  EXPECT_TRUE(r.text.empty());
}

// Audio far beyond full scale (a source that hands its samples over
// unscaled, or a fault before the receiver) would take the window powers
// past a float's range. It is heard clipped: the frame arrives whole, and so
// does a frame at the usual level after it.
TEST(FsqReceive, AudioFarBeyondFullScaleLeavesTheReceiverSound) {
  struct Case {
    Speed speed;
    std::uint32_t lanes;
    double scale;
  };
  const Case cases[] = {{Speed::baud2, 1, 1e18}, {Speed::baud6, 2, 1e30}, {Speed::baud4_5, 1, 3e38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << static_cast<int>(c.speed) << " x" << c.lanes << " at "
                                    << c.scale);
    const ModemConfig config = fsq_config(c.speed, c.lanes);
    std::vector<float> loud = on_air(modulate(config, "far too loud"), 1.5);
    for (float& x : loud) x = static_cast<float>(x * c.scale);
    FsqModem rx(config);
    EXPECT_TRUE(received(receive(rx, loud).text, "far too loud"));
    const std::string text = "cq de ab1cd";
    const Reception r = receive(rx, on_air(modulate(config, text), 1.5), loud.size());
    EXPECT_TRUE(received(r.text, text));
  }
}

}  // namespace

namespace {

// A metric to ten significant digits: the bank sums each block of samples
// at once and turns the oscillators by the block's whole turn, which rounds
// by the block's length, so heads that take the same audio in other blocks
// end a few units in the last place apart.
std::string digits_of(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Everything a modem reported, with every metric to ten digits but the
// frequency offset, which goes to offsets: a head of another speed than the
// frame's takes the offset from plateaus its window blurs, where the hop that
// peaks among nearly equal ones moves with the last place of the sums, and
// the offset by a few tenths of a hertz.
std::string report_of(FsqModem& modem, std::vector<double>& offsets) {
  std::string out;
  while (auto e = modem.poll_event()) {
    const auto& m = e->metrics;
    out += std::to_string(static_cast<int>(e->type)) + "|" + e->text + "|" + std::to_string(e->sequence) + "|" +
           std::to_string(e->generation) + "|" + std::to_string(e->state);
    for (double v : {m.snr_db, m.peak_over_floor_db, m.noise_floor_db, m.mean_confidence, m.rms_level,
                     m.peak_level}) {
      out += "|" + digits_of(v);
    }
    offsets.push_back(m.frequency_offset_hz);
    out += std::to_string(m.snr_valid) + "\n";
  }
  while (auto e = modem.poll_physical_event()) {
    out += "p" + std::to_string(static_cast<int>(e->kind));
    if (e->kind == FsqPhysicalEventKind::decoded_chunk) {
      out.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

// Modems run through a frame together end as each run alone (every metric
// to ten digits but the frequency offset, within half a hertz, every event
// and decoded character the same): those on the
// same bins share their oscillators' turning only while the oscillators are
// in step. The set has more heads on one slot than go together, a wide
// head (its own bins, with an equalizer), a head knocked out of step by a
// reset, exact silence, noise and a frame off the grid, in blocks of every size.
// The set goes through in two calls that share one filtering of each frame, as
// a receiver's groups of heads do.
TEST(FsqReceive, ModemsTogetherEndAsEachAlone) {
  // The wide head starts on a sloped branch, so its equalizer filters what
  // its bank hears from the first sample.
  ModemConfig sloped = fsq_config(Speed::baud3, 2);
  sloped.rx_emphasis_slope_db_per_octave = 6.0;
  const std::vector<ModemConfig> configs = {
      fsq_config(Speed::baud3, 1),   fsq_config(Speed::baud2, 1), fsq_config(Speed::baud4_5, 1),
      fsq_config(Speed::baud6, 1),   fsq_config(Speed::baud3, 1), sloped,
      fsq_config(Speed::baud4_5, 1),
  };
  ModemConfig sender = fsq_config(Speed::baud3, 1);
  sender.center_frequency_hz = 1503.0;
  std::vector<float> audio(16000, 0.0f);  // exact zeros first
  const auto frame = on_air(modulate(sender, "ab1cd:w1aw hello there "), 1.0, 0.02f);
  audio.insert(audio.end(), frame.begin(), frame.end());
  // Then a frame for the wide head, whose reception's levels come from the
  // samples its equalizer filtered.
  const auto wide = on_air(modulate(fsq_config(Speed::baud3, 2), "ab1cd:w1aw wide one "), 1.0, 0.02f);
  audio.insert(audio.end(), wide.begin(), wide.end());
  std::vector<std::unique_ptr<FsqModem>> together;
  std::vector<std::unique_ptr<FsqModem>> alone;
  for (const auto& c : configs) {
    together.push_back(std::make_unique<FsqModem>(c));
    alone.push_back(std::make_unique<FsqModem>(c));
  }
  std::vector<FsqModem*> group;
  for (auto& m : together) group.push_back(m.get());
  tandrel::native::detail::FsqBandFrame band_frame;
  std::vector<std::string> got(configs.size());
  std::vector<std::string> want(configs.size());
  std::vector<std::vector<double>> got_offsets(configs.size());
  std::vector<std::vector<double>> want_offsets(configs.size());
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> block_size(1, 900);
  std::size_t pos = 0;
  bool reset_done = false;
  while (pos < audio.size()) {
    const std::size_t n = std::min(block_size(rng), audio.size() - pos);
    if (!reset_done && pos > 40000) {
      together[3]->reset_receive();
      alone[3]->reset_receive();
      reset_done = true;
    }
    const tandrel::AudioFrameView view{audio.data() + pos, n, 16000, pos};
    band_frame.clear();
    FsqModem::process_receive_audio_together(std::span(group).first(5), view, &band_frame);
    FsqModem::process_receive_audio_together(std::span(group).subspan(5), view, &band_frame);
    for (auto& m : alone) m->process_receive_audio(view);
    for (std::size_t h = 0; h < configs.size(); ++h) {
      got[h] += report_of(*together[h], got_offsets[h]);
      want[h] += report_of(*alone[h], want_offsets[h]);
    }
    pos += n;
  }
  for (std::size_t h = 0; h < configs.size(); ++h) {
    EXPECT_EQ(got[h], want[h]) << "head " << h;
    ASSERT_EQ(got_offsets[h].size(), want_offsets[h].size()) << "head " << h;
    for (std::size_t i = 0; i < got_offsets[h].size(); ++i) {
      EXPECT_NEAR(got_offsets[h][i], want_offsets[h][i], 0.5) << "head " << h << " event " << i;
    }
    EXPECT_EQ(together[h]->receiver_profile().bank_recentres, alone[h]->receiver_profile().bank_recentres);
  }
  // The frames were heard (one decoded character an event), so the shared sums were in use.
  EXPECT_NE(want[0].find("p1h\np1e\np1l\np1l\np1o\n"), std::string::npos);
  EXPECT_NE(want[5].find("p1w\np1i\np1d\np1e\n"), std::string::npos);
}
