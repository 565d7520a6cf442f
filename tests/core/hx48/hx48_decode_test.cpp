#include <gtest/gtest.h>
#include <bit>

#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_preamble_equalizer.h"
#include "core/hx48/hx48_tilt.h"
#include "tests/support/hx48_channel_sim.h"

namespace tandrel::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using keldrin::test::Hx48Channel;
using keldrin::test::hx48_channel;

Bytes random_payload(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct Decoded {
  Acq acq;
  detail::Header header;
  detail::BodyDecodeResult body;
};

Decoded receive(const std::vector<float>& audio, Hx48AcquisitionProfile profile = Hx48AcquisitionProfile::normal) {
  Decoded d;
  d.acq = acquire_with_profile(audio.data(), audio.size(), profile);
  if (!d.acq.found) return d;
  d.header = detail::decode_header(audio.data(), audio.size(), d.acq);
  if (!d.header.valid) return d;
  d.body = detail::decode_body(audio.data(), audio.size(), d.header, d.acq, nullptr);
  return d;
}

// A frame whose header carries any word the coder can form.
std::vector<float> frame_with_header(const std::array<std::uint8_t, 4>& header_bytes) {
  std::vector<std::uint8_t> normal;
  for (const int d : detail::digit_symbols(kNormalPreamble)) normal.push_back(static_cast<std::uint8_t>(d));
  std::vector<std::uint8_t> sync;
  for (const int d : detail::digit_symbols(kSync)) sync.push_back(static_cast<std::uint8_t>(d));
  const auto coded = detail::conv_encode(detail::bytes_to_bits(header_bytes));
  const auto header = detail::bits_to_symbols(detail::interleave<std::uint8_t>(coded, 8));
  std::vector<float> out(2000, 0.0f);
  double phase = 0.0;
  detail::append_cpfsk(out, normal, kAcqTones, kAcqBaud, 0.5f, phase);
  detail::append_cpfsk(out, sync, kAcqTones, kAcqBaud, 0.5f, phase);
  detail::append_cpfsk(out, header, kHeaderTones, kHeaderBaud, 0.5f, phase);
  out.insert(out.end(), 4000, 0.0f);
  return out;
}

TEST(Hx48Viterbi, UndoesTheCodeAndKeepsTheTailWhenAsked) {
  const Bytes bits = random_payload(300, 7);
  Bytes data;
  for (const auto b : bits) data.push_back(b & 1);
  const auto coded = detail::conv_encode(data);
  std::vector<double> soft;
  for (const auto c : coded) soft.push_back(c ? -1.0 : 1.0);
  EXPECT_EQ(detail::viterbi(soft, data.size()), data);
  auto all = detail::viterbi(soft, data.size() + 100);
  ASSERT_EQ(all.size(), data.size() + 6);
  EXPECT_EQ(Bytes(all.end() - 6, all.end()), Bytes(6, 0));
  // Twelve scattered wrong signs are corrected.
  for (std::size_t i = 5; i < soft.size(); i += soft.size() / 12) soft[i] = -soft[i];
  EXPECT_EQ(detail::viterbi(soft, data.size()), data);
  soft.push_back(5.0);  // an odd last value is ignored
  EXPECT_EQ(detail::viterbi(soft, data.size()), data);
}

// The decoder as the code's trellis reads step by step: every old state in
// increasing order, input 0 before 1, a new state's metric replaced only by
// a strictly greater one, a predecessor and input bit kept a state and step.
std::vector<std::uint8_t> textbook_viterbi(const std::vector<double>& soft, std::size_t wanted) {
  const auto parity = [](unsigned v) { return std::popcount(v) & 1u; };
  const std::size_t steps = soft.size() / 2;
  std::vector<std::uint8_t> from(steps * 64), input(steps * 64);
  std::array<double, 64> metric;
  metric.fill(-1e300);
  metric[0] = 0.0;
  for (std::size_t t = 0; t < steps; ++t) {
    std::array<double, 64> next;
    next.fill(-1e300);
    for (unsigned s = 0; s < 64; ++s) {
      if (metric[s] < -5e299) continue;
      for (unsigned u = 0; u < 2; ++u) {
        const unsigned reg = s | (u << 6);
        const double m = metric[s] + (parity(reg & 0x79u) ? -soft[2 * t] : soft[2 * t]) +
                         (parity(reg & 0x5Bu) ? -soft[2 * t + 1] : soft[2 * t + 1]);
        const unsigned ns = (s >> 1) | (u << 5);
        if (m > next[ns]) {
          next[ns] = m;
          from[t * 64 + ns] = static_cast<std::uint8_t>(s);
          input[t * 64 + ns] = static_cast<std::uint8_t>(u);
        }
      }
    }
    metric = next;
  }
  std::vector<std::uint8_t> bits(steps);
  unsigned state = 0;
  for (std::size_t t = steps; t-- > 0;) {
    bits[t] = input[t * 64 + state];
    state = from[t * 64 + state];
  }
  if (wanted < bits.size()) bits.resize(wanted);
  return bits;
}

TEST(Hx48Viterbi, DecidesAsTheTrellisReadStepByStepTiesIncluded) {
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_int_distribution<int> level(-2, 2);
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const Bytes bits = random_payload(40 + trial, static_cast<std::uint32_t>(300 + trial));
    Bytes data;
    for (const auto b : bits) data.push_back(b & 1);
    const auto coded = detail::conv_encode(data);
    std::vector<double> soft;
    for (const auto c : coded) {
      // A third of the trials on a few levels, where equal metrics are the
      // rule; the rest noisy code words, some far past what the code mends.
      if (trial % 3 == 0) {
        soft.push_back(static_cast<double>(level(rng)));
      } else {
        soft.push_back((c ? -1.0 : 1.0) + (0.4 + 0.05 * trial) * noise(rng));
      }
    }
    if (trial % 7 == 0) soft.push_back(1.0);
    EXPECT_EQ(detail::viterbi(soft, data.size()), textbook_viterbi(soft, data.size()));
    EXPECT_EQ(detail::viterbi(soft, data.size() + 6), textbook_viterbi(soft, data.size() + 6));
  }
}

TEST(Hx48Header, ValidityRules) {
  struct Case {
    unsigned mode;
    unsigned fec;
    unsigned length;
    bool valid;
  };
  const Case cases[] = {{3, 2, 14, true}, {0, 0, 4, true}, {0, 0, 3, false}, {7, 0, 20, false}, {6, 3, 388, true}};
  for (const auto& c : cases) {
    const auto bytes = detail::header_bytes(Hx48Mode(c.mode), Hx48Fec(c.fec), c.length);
    const auto audio = frame_with_header(bytes);
    Acq acq;
    acq.found = true;
    acq.start = 2000;
    const auto h = detail::decode_header(audio.data(), audio.size(), acq);
    EXPECT_EQ(h.valid, c.valid) << "mode " << c.mode << " length " << c.length;
    if (c.valid) {
      EXPECT_EQ(static_cast<unsigned>(h.mode), c.mode);
      EXPECT_EQ(static_cast<unsigned>(h.fec), c.fec);
      EXPECT_EQ(h.length, c.length);
      EXPECT_EQ(h.body_start, 2000.0 + 10652);
    } else {
      EXPECT_EQ(h.length, 0u);
      EXPECT_EQ(h.body_start, 0.0);
    }
  }
  // A wrong CRC-16 fails too.
  auto bytes = detail::header_bytes(Hx48Mode::b2400, Hx48Fec::F0, 20);
  bytes[3] ^= 1;
  const auto audio = frame_with_header(bytes);
  Acq acq;
  acq.start = 2000;
  EXPECT_FALSE(detail::decode_header(audio.data(), audio.size(), acq).valid);
}

TEST(Hx48Header, BodyStartFollowsThePreamble) {
  for (const std::uint8_t acquisition : {std::uint8_t{0}, std::uint8_t{1}}) {
    const auto audio = detail::render_frame(Bytes{1, 2, 3}, Hx48Mode::b2400, Hx48Fec::F0, acquisition, 0.5f);
    Acq acq;
    acq.profile = Hx48AcquisitionProfile{acquisition};
    const auto h = detail::decode_header(audio.data(), audio.size(), acq);
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.body_start, acquisition ? 14492.0 : 10652.0);
  }
}

// On speaker audio the header's tones arrive at unlike levels; a header the
// plain soft pairs lose is read again with each tone weighed at its own.
TEST(Hx48Header, TiltedHeadersAreReadWithEachToneAtItsLevel) {
  constexpr int kFrames = 24;
  int found = 0;
  int valid = 0;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes payload = random_payload(64, static_cast<std::uint32_t>(900 + i));
    Hx48Channel ch;
    ch.snr_db = 1.0;
    ch.tilt_db_per_octave = 6.0;
    ch.carrier_offset_hz = i % 2 == 0 ? 20.0 : -20.0;
    ch.clock_ppm = i % 3 == 0 ? 50.0 : -50.0;
    ch.seed = 2900 + static_cast<std::uint64_t>(i);
    const auto rx = hx48_channel(detail::render_frame(payload, Hx48Mode::b1200, Hx48Fec::F3, 0, 0.5f), ch);
    const Acq acq = acquire_with_profile(rx.samples.data(), rx.samples.size(), Hx48AcquisitionProfile::normal);
    if (!acq.found) continue;
    ++found;
    const auto h = detail::decode_header(rx.samples.data(), rx.samples.size(), acq);
    valid += h.valid && h.length == payload.size() + 4 && h.fec == Hx48Fec::F3;
  }
  EXPECT_GE(found, 22);
  EXPECT_GE(valid, found - 2) << valid << " of " << found;
}

TEST(Hx48Body, CleanFrameDecodesOnTheFirstAttempt) {
  for (const auto fec : {Hx48Fec::F0, Hx48Fec::F2}) {
    const Bytes payload = random_payload(50, 3);
    const auto audio = detail::render_frame(payload, Hx48Mode::b1800, fec, 0, 0.5f);
    Acq acq;
    acq.found = true;
    const auto h = detail::decode_header(audio.data(), audio.size(), acq);
    ASSERT_TRUE(h.valid);
    const auto r = detail::decode_body(audio.data(), audio.size(), h, acq, nullptr);
    ASSERT_TRUE(r.crc_ok);
    EXPECT_EQ(r.failed_attempts, 0u);
    EXPECT_GT(r.score, 0.7) << "tone purity of a clean body";
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.end() - 4), payload);
    const auto once = detail::decode_body_once(audio.data(), audio.size(), h, acq, 0.0, 0);
    EXPECT_TRUE(once.crc_ok);
    EXPECT_EQ(once.score, 0.0);
  }
}

TEST(Hx48Body, StopAtOnceReturnsNothing) {
  const auto audio = detail::render_frame(Bytes{9, 9}, Hx48Mode::b2400, Hx48Fec::F3, 0, 0.5f);
  Acq acq;
  const auto h = detail::decode_header(audio.data(), audio.size(), acq);
  ASSERT_TRUE(h.valid);
  int asked = 0;
  const detail::BodyDecodeStop stop{[](void* c) { return ++*static_cast<int*>(c) > 0; }, &asked};
  const auto r = detail::decode_body(audio.data(), audio.size(), h, acq, &stop);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.failed_attempts, 0u);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(asked, 1);
}

TEST(Hx48Body, UndecodableBodyReportsEveryAttempt) {
  auto audio = detail::render_frame(random_payload(30, 1), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  Acq acq;
  const auto h = detail::decode_header(audio.data(), audio.size(), acq);
  ASSERT_TRUE(h.valid);
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 0.5f);
  for (std::size_t i = static_cast<std::size_t>(h.body_start); i < audio.size(); ++i) audio[i] = g(rng);
  const auto r = detail::decode_body(audio.data(), audio.size(), h, acq, nullptr);
  EXPECT_FALSE(r.crc_ok);
  EXPECT_EQ(r.failed_attempts, 19u);
  EXPECT_EQ(r.bytes.size(), h.length);
}

TEST(Hx48Acquisition, ShortAndEmptyBuffers) {
  for (const auto profile : {Hx48AcquisitionProfile::normal, Hx48AcquisitionProfile::robust}) {
    const std::size_t n = detail::training_pattern(profile).size();
    std::vector<float> audio(80 * (n + 2) - 1, 0.1f);
    const Acq a = acquire_with_profile(audio.data(), audio.size(), profile);
    EXPECT_FALSE(a.found);
    EXPECT_EQ(a.start, 0.0);
    EXPECT_EQ(a.score, 0.0);
    EXPECT_EQ(a.profile, Hx48AcquisitionProfile::normal) << "all zero when too short";
  }
  EXPECT_EQ(detail::training_pattern(Hx48AcquisitionProfile::normal).size(), 68u);
  EXPECT_EQ(detail::training_pattern(Hx48AcquisitionProfile::robust).size(), 116u);
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 0.1f);
  std::vector<float> noise(48000);
  for (auto& x : noise) x = g(rng);
  const Acq a = acquire_with_profile(noise.data(), noise.size(), Hx48AcquisitionProfile::normal);
  EXPECT_FALSE(a.found);
  EXPECT_GT(a.score, 0.0);
  EXPECT_LE(a.score, kAcqFoundScore);
}

TEST(Hx48Acquisition, FindsStartAndOffset) {
  const auto frame = detail::render_frame(random_payload(20, 2), Hx48Mode::b2400, Hx48Fec::F0, 1, 0.5f);
  struct Case {
    double offset_hz;
    std::size_t lead;
  };
  // Starts off the coarse 20-sample grid: only the fine search lands within 2.
  for (const Case c : {Case{0.0, 13347}, Case{48.0, 24013}, Case{-36.0, 5011}, Case{0.0, 9030}}) {
    Hx48Channel ch;
    ch.noise = false;
    ch.carrier_offset_hz = c.offset_hz;
    ch.lead_samples = c.lead;
    const auto rx = hx48_channel(frame, ch);
    const Acq a = acquire_with_profile(rx.samples.data(), rx.samples.size(), Hx48AcquisitionProfile::robust);
    EXPECT_TRUE(a.found);
    EXPECT_NEAR(a.start, static_cast<double>(c.lead), 2.0) << c.lead;
    // Purity over 80-sample windows is flat within a few tens of hertz.
    EXPECT_NEAR(a.frequency_offset_hz, c.offset_hz, 16.0);
    EXPECT_EQ(std::fmod(std::abs(a.frequency_offset_hz), 4.0), 0.0);
    EXPECT_EQ(a.profile, Hx48AcquisitionProfile::robust);
  }
}

// The search's scores, the tones' coefficients worked out once a call, are
// to the bit what each window's own four-tone pass gives.
TEST(Hx48Acquisition, PatternScoresAreThoseOfEachWindowsOwnPass) {
  const auto frame = detail::render_frame(random_payload(20, 3), Hx48Mode::b2400, Hx48Fec::F0, 1, 0.5f);
  Hx48Channel ch;
  ch.carrier_offset_hz = 12.0;
  ch.lead_samples = 3001;
  const auto rx = hx48_channel(frame, ch);
  const auto& pattern = detail::training_pattern(Hx48AcquisitionProfile::normal);
  std::vector<std::size_t> symbols(pattern.size());
  for (std::size_t j = 0; j < symbols.size(); ++j) symbols[j] = j;
  constexpr std::size_t kSymbolSamples = 80;  // 48000 / 600 baud
  for (const double t : {0.0, 2990.0, 3001.0, 3013.5, static_cast<double>(rx.samples.size()) - 100.0}) {
    for (const double df : {0.0, 12.0, -36.0}) {
      double sum = 0.0;
      for (const std::size_t j : symbols) {
        const double a = t + static_cast<double>(kSymbolSamples * j);
        const double b = a + kSymbolSamples;
        if (a < 0.0 || b > static_cast<double>(rx.samples.size())) continue;
        const auto p = detail::goertzel_powers4(rx.samples.data(), static_cast<std::size_t>(a), static_cast<std::size_t>(b),
                                                {kAcqTones[0] + df, kAcqTones[1] + df, kAcqTones[2] + df, kAcqTones[3] + df});
        sum += p[static_cast<std::size_t>(pattern[j])] / (p[0] + p[1] + p[2] + p[3] + 1e-18);
      }
      const double want = sum / static_cast<double>(symbols.size());
      EXPECT_EQ(detail::pattern_score(rx.samples.data(), rx.samples.size(), pattern, symbols, t, df, symbols.size()),
                want)
          << "t " << t << " df " << df;
    }
  }
}

// A scan's grid, each window worked out once, gives pattern_score's scores to
// the bit: on every start of a stride-20 and a stride-4 grid, the last starts
// reading windows past the buffer's end, whichever start reads a window first.
TEST(Hx48Acquisition, GridScoresAreThePatternScoresOfTheirStarts) {
  const auto frame = detail::render_frame(random_payload(20, 5), Hx48Mode::b2400, Hx48Fec::F0, 1, 0.5f);
  Hx48Channel ch;
  ch.carrier_offset_hz = -18.0;
  ch.lead_samples = 1207;
  const auto rx = hx48_channel(frame, ch);
  const std::size_t count = 1207 + 9280 + 141;  // preamble, sync and a part of a symbol
  ASSERT_GE(rx.samples.size(), count);
  const auto& pattern = detail::training_pattern(Hx48AcquisitionProfile::robust);
  std::vector<std::size_t> all(pattern.size());
  for (std::size_t j = 0; j < all.size(); ++j) all[j] = j;
  std::vector<std::size_t> sparse{0, 5, 9, 14, 60, 115};
  for (const std::size_t stride : {std::size_t{20}, std::size_t{4}}) {
    for (const bool backwards : {false, true}) {
      detail::PurityGrid grid(rx.samples.data(), count, stride);
      const std::size_t starts = count / stride + 2;
      std::size_t compared = 0;
      for (std::size_t i = 0; i < starts; ++i) {
        const std::size_t k = backwards ? starts - 1 - i : i;
        const double t = static_cast<double>(k * stride);
        for (const auto* symbols : {&sparse, &all}) {
          const double want = detail::pattern_score(rx.samples.data(), count, pattern, *symbols, t, 0.0, symbols->size());
          ASSERT_EQ(grid.score(pattern, *symbols, k, symbols->size()), want) << "stride " << stride << " start " << k;
          compared += want > 0.0 ? 1 : 0;
        }
      }
      EXPECT_GT(compared, starts);  // most scores are of windows inside the buffer
    }
  }
  // A buffer shorter than one symbol has no window; a divisor of 0 scores 0.
  detail::PurityGrid none(rx.samples.data(), 79, 20);
  EXPECT_EQ(none.score(pattern, all, 0, all.size()), 0.0);
  detail::PurityGrid grid(rx.samples.data(), count, 20);
  EXPECT_EQ(grid.score(pattern, all, 3, 0), 0.0);
}

// A grid over later samples of the same stream takes over the windows the
// one before it worked out: its scores stay pattern_score's to the bit,
// at shifts of none, one, a few and most of the earlier grid, for a grid
// reset over the samples and for a grid of another stride (whose windows
// are not taken), and shifts past the earlier grid take nothing.
TEST(Hx48Acquisition, AGridTakingOverTheOneBeforeItScoresAsAFreshOne) {
  const auto frame = detail::render_frame(random_payload(20, 7), Hx48Mode::b2400, Hx48Fec::F0, 1, 0.5f);
  Hx48Channel ch;
  ch.lead_samples = 3001;
  ch.seed = 12;
  const auto rx = hx48_channel(frame, ch);
  const std::size_t stride = 20;
  const std::size_t span = 6000;
  const auto& pattern = detail::training_pattern(Hx48AcquisitionProfile::robust);
  std::vector<std::size_t> probes;
  for (std::size_t k = 0; k < 24; ++k) probes.push_back(k * 47 / 23);
  struct Case {
    std::size_t shift;
    std::size_t earlier_stride;
  };
  for (const Case c : {Case{0, 20}, Case{1, 20}, Case{7, 20}, Case{200, 20}, Case{400, 20}, Case{3, 4}}) {
    SCOPED_TRACE("shift " + std::to_string(c.shift) + " earlier stride " + std::to_string(c.earlier_stride));
    ASSERT_GE(rx.samples.size(), c.shift * stride + span);
    detail::PurityGrid earlier(rx.samples.data(), span, c.earlier_stride);
    for (std::size_t k = 0; k < span / c.earlier_stride; ++k) earlier.score(pattern, probes, k, probes.size());
    const float* later_samples = rx.samples.data() + c.shift * stride;
    detail::PurityGrid later(rx.samples.data(), 100, stride);
    later.score(pattern, probes, 0, probes.size());  // worked out over other samples, then reset
    later.reset(later_samples, span);
    later.take_over(earlier, c.shift * stride / c.earlier_stride);
    std::size_t compared = 0;
    for (std::size_t k = 0; k < span / stride; ++k) {
      const double want =
          detail::pattern_score(later_samples, span, pattern, probes, static_cast<double>(k * stride), 0.0, probes.size());
      ASSERT_EQ(later.score(pattern, probes, k, probes.size()), want) << "start " << k;
      compared += want > 0.0 ? 1 : 0;
    }
    EXPECT_GT(compared, span / stride / 2);
  }
}

// A fixed filter cannot move a tone: the equaliser fits a frame whose
// transmitter is off only when it is trained towards the tones where they
// arrive, and that frame then decodes at its offset.
TEST(Hx48Equalizer, TrainsTowardsTheTonesWhereTheTransmitterPutThem) {
  const auto frame = detail::render_frame(random_payload(20, 5), Hx48Mode::b2200, Hx48Fec::F3, 0, 0.5f);
  for (const double offset : {40.0, -24.0}) {
    SCOPED_TRACE(offset);
    Hx48Channel ch;
    ch.noise = false;
    ch.tilt_db_per_octave = 6.0;
    ch.carrier_offset_hz = offset;
    ch.lead_samples = 3000;
    const auto rx = hx48_channel(frame, ch);
    const auto& s = rx.samples;
    const auto nominal = detail::train_preamble_equalizer(s.data(), s.size(), Hx48AcquisitionProfile::normal, 3000, 256);
    EXPECT_LT(nominal.fit, 0.3);
    const auto eq = detail::train_preamble_equalizer(s.data(), s.size(), Hx48AcquisitionProfile::normal, 3000, 256, offset);
    ASSERT_TRUE(eq.valid);
    EXPECT_GT(eq.fit, 0.9);
    const auto out = detail::apply_preamble_equalizer(s.data(), s.size(), eq);
    Acq acq;
    acq.start = 3000;
    acq.frequency_offset_hz = offset;
    const auto h = detail::decode_header(out.data(), out.size(), acq);
    ASSERT_TRUE(h.valid);
    EXPECT_TRUE(detail::decode_body(out.data(), out.size(), h, acq, nullptr).crc_ok);
  }
  const auto frame_flat = detail::render_frame(random_payload(20, 6), Hx48Mode::b1200, Hx48Fec::F0, 0, 0.5f);
  EXPECT_FALSE(detail::train_preamble_equalizer(frame_flat.data(), frame_flat.size(), Hx48AcquisitionProfile::normal, 0,
                                                64, std::numeric_limits<double>::quiet_NaN())
                   .valid);
}

// At 3 dB through 6 dB/octave of de-emphasis a start read from the tones'
// purity strays by up to 12 samples; at the frame's carrier offset the
// training sequence's phases line up at its own start alone.
TEST(Hx48Equalizer, FindsTheTrainingSequenceToTheSampleAtItsOffset) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const auto frame = detail::render_frame(random_payload(64, seed), Hx48Mode::b2400, Hx48Fec::F3, 0, 0.5f);
    Hx48Channel ch;
    ch.snr_db = 3.0;
    ch.tilt_db_per_octave = 6.0;
    ch.clock_ppm = 60.0;
    ch.carrier_offset_hz = -30.0;
    ch.lead_samples = 3000;
    ch.seed = seed;
    const auto rx = hx48_channel(frame, ch);
    const auto& s = rx.samples;
    for (const int stray : {-12, -7, 0, 9, 12}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " stray " << stray);
      const auto from = static_cast<std::size_t>(static_cast<int>(rx.frame_start) + stray);
      const auto found =
          detail::training_sequence_start(s.data(), s.size(), Hx48AcquisitionProfile::normal, from, -30.0, 20);
      EXPECT_NEAR(static_cast<double>(found), static_cast<double>(rx.frame_start), 1.0);
    }
  }
  // Near the buffer's start and end the search stays inside the samples.
  const std::vector<float> noise = [] {
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    std::vector<float> v(6000);
    for (auto& x : v) x = n(rng);
    return v;
  }();
  EXPECT_LE(detail::training_sequence_start(noise.data(), noise.size(), Hx48AcquisitionProfile::normal, 5, 0.0, 20),
            25u);
  EXPECT_EQ(detail::training_sequence_start(noise.data(), 5000, Hx48AcquisitionProfile::normal, 100, 0.0, 20), 100u)
      << "the sequence does not fit";
}

TEST(Hx48Equalizer, TrainsOnATiltedPreambleAndRefusesBadInput) {
  const auto frame = detail::render_frame(random_payload(20, 4), Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  Hx48Channel ch;
  ch.noise = false;
  ch.tilt_db_per_octave = 6.0;
  ch.lead_samples = 3000;
  const auto rx = hx48_channel(frame, ch);
  const auto& s = rx.samples;
  const auto eq = detail::train_preamble_equalizer(s.data(), s.size(), Hx48AcquisitionProfile::normal, 3000, 64);
  ASSERT_TRUE(eq.valid);
  EXPECT_GT(eq.fit, 0.9);
  EXPECT_EQ(eq.taps.size(), 64u);
  const auto out = detail::apply_preamble_equalizer(s.data(), s.size(), eq);
  ASSERT_EQ(out.size(), s.size());
  EXPECT_EQ(out[0], 0.0f);
  // The equalised frame still decodes.
  Acq acq;
  acq.start = 3000;
  const auto h = detail::decode_header(out.data(), out.size(), acq);
  ASSERT_TRUE(h.valid);
  EXPECT_TRUE(detail::decode_body(out.data(), out.size(), h, acq, nullptr).crc_ok);

  for (const std::size_t taps : {std::size_t{7}, std::size_t{1025}}) {
    EXPECT_FALSE(detail::train_preamble_equalizer(s.data(), s.size(), Hx48AcquisitionProfile::normal, 3000, taps).valid);
  }
  EXPECT_FALSE(detail::train_preamble_equalizer(s.data(), 6000, Hx48AcquisitionProfile::normal, 3000, 64).valid)
      << "the preamble does not fit";
  const std::vector<float> zeros(20000, 0.0f);
  EXPECT_FALSE(detail::train_preamble_equalizer(zeros.data(), zeros.size(), Hx48AcquisitionProfile::normal, 0, 64).valid);
  detail::PreambleEqualizer wide;
  wide.valid = true;
  wide.taps.assign(256, 1.0);
  const auto silent = detail::apply_preamble_equalizer(s.data(), 255, wide);
  EXPECT_EQ(silent, std::vector<float>(255, 0.0f));
}

// Every mode and FEC through the impaired channel, the impairments rotated
// over the table so that each extreme meets several speeds.
// A clean window holding one tone: its fitted energy is the window's whole
// energy (on the plain power's scale, times L / 2) and every other tone's is
// less, whatever the tone's phase, also for the lowest tone moved down by a
// carrier offset in the shortest symbols.
TEST(Hx48Body, FittedToneEnergiesPickTheSentToneAtEveryPhase) {
  struct Case {
    Hx48Mode mode;
    double offset_hz;
  };
  for (const Case c : {Case{Hx48Mode::b2200, -50.0}, Case{Hx48Mode::b2200, 50.0}, Case{Hx48Mode::b2400, -50.0},
                       Case{Hx48Mode::b1800, -50.0}, Case{Hx48Mode::b1200, 0.0}}) {
    const ModeProfile& row = mode_profile(c.mode);
    const auto length = static_cast<long>(std::floor(48000.0 / row.baud));
    for (std::size_t k = 0; k < 4; ++k) {
      for (int step = 0; step < 12; ++step) {
        const double phase = step * std::numbers::pi / 6.0;
        std::vector<float> x(static_cast<std::size_t>(length));
        double energy = 0.0;
        for (long n = 0; n < length; ++n) {
          const double v = 0.3 * std::cos(2 * std::numbers::pi * (row.tones[k] + c.offset_hz) * n / 48000.0 + phase);
          x[static_cast<std::size_t>(n)] = static_cast<float>(v);
          energy += static_cast<double>(x[static_cast<std::size_t>(n)]) * x[static_cast<std::size_t>(n)];
        }
        const auto e = detail::fitted_tone_energies(x.data(), x.size(), 0, length, row.tones, c.offset_hz);
        SCOPED_TRACE(profile_label(c.mode, Hx48Fec::F0) + " tone " + std::to_string(k) + " phase step " +
                     std::to_string(step) + " offset " + std::to_string(c.offset_hz));
        EXPECT_NEAR(e[k], energy * 0.5 * static_cast<double>(length), 1e-6 * energy * static_cast<double>(length));
        for (std::size_t j = 0; j < 4; ++j) {
          if (j != k) {
            EXPECT_LT(e[j], e[k]);
          }
        }
      }
    }
  }
  EXPECT_EQ(detail::fitted_tone_energies(nullptr, 10, 0, 5, mode_profile(Hx48Mode::b2200).tones, 0.0)[0], 0.0);
}

// 2200 b/s without FEC near the advice figure with the carrier 45 Hz low:
// the lowest tone sits at 430 Hz, under half a cycle a symbol.
// Symbols whose four tone windows hold a sinusoid of the sent tone's level
// and complex Gaussian noise of mean energy 1 in every window, the tones at
// the levels given (what de-emphasised speaker audio leaves them at).
std::vector<std::array<double, 4>> tone_energy_symbols(const std::array<double, 4>& levels, std::size_t count,
                                                      std::vector<unsigned>& sent, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, std::sqrt(0.5));
  std::vector<std::array<double, 4>> out;
  sent.clear();
  for (std::size_t u = 0; u < count; ++u) {
    const unsigned tone = rng() % 4u;
    sent.push_back(tone);
    std::array<double, 4> e{};
    for (unsigned k = 0; k < 4; ++k) {
      const double re = g(rng) + (k == tone ? std::sqrt(levels[k]) : 0.0);
      const double im = g(rng);
      e[k] = re * re + im * im;
    }
    out.push_back(e);
  }
  return out;
}

// Bit errors of hard decisions from soft pairs: tones 0 and 1 carry a first
// bit of 0, tones 0 and 3 a second bit of 0.
int pair_bit_errors(const std::vector<double>& soft, const std::vector<unsigned>& sent) {
  int errors = 0;
  for (std::size_t u = 0; u < sent.size(); ++u) {
    const bool first = sent[u] == 2 || sent[u] == 3;
    const bool second = sent[u] == 1 || sent[u] == 2;
    errors += (soft[2 * u] < 0.0) != first;
    errors += (soft[2 * u + 1] < 0.0) != second;
  }
  return errors;
}

TEST(Hx48Body, TiltedTonesAreWeighedAtTheirOwnLevels) {
  std::vector<unsigned> sent;
  // Through 6 dB/octave of de-emphasis the tones of 1200 b/s lie about
  // 13 dB apart; the levels are found again, roughly (noise wins some
  // symbols for the wrong tone) and in their order, and the weighted pairs
  // make far fewer errors than the plain ones.
  const std::array<double, 4> tilted{24.0, 5.0, 2.1, 1.15};
  const auto energies = tone_energy_symbols(tilted, 4000, sent, 7);
  const detail::ToneLevels levels = detail::estimate_tone_levels(energies);
  ASSERT_TRUE(levels.valid);
  EXPECT_NEAR(levels.noise[0], 1.0, 0.1);
  EXPECT_NEAR(levels.signal[0] / levels.noise[0], tilted[0], 0.25 * tilted[0]);
  EXPECT_NEAR(levels.signal[1] / levels.noise[1], tilted[1], 0.3 * tilted[1]);
  for (std::size_t k = 1; k < 4; ++k) EXPECT_LT(levels.signal[k], levels.signal[k - 1]) << k;
  EXPECT_GT(levels.spread_db, 8.0);
  std::vector<double> plain;
  for (const auto& e : energies) {
    const auto p = detail::soft_pair(e);
    plain.insert(plain.end(), p.begin(), p.end());
  }
  const auto weighted = detail::body_soft_pairs(energies);
  const int plain_errors = pair_bit_errors(plain, sent);
  const int weighted_errors = pair_bit_errors(weighted, sent);
  EXPECT_LT(weighted_errors, plain_errors * 3 / 4) << plain_errors << " " << weighted_errors;
  // Equal levels (a flat channel) keep the plain pairs exactly.
  const auto flat = tone_energy_symbols({4.0, 4.0, 4.0, 4.0}, 4000, sent, 8);
  EXPECT_LT(detail::estimate_tone_levels(flat).spread_db, detail::kHx48ToneSpreadDb);
  const auto flat_soft = detail::body_soft_pairs(flat);
  for (std::size_t u = 0; u < flat.size(); ++u) {
    const auto p = detail::soft_pair(flat[u]);
    ASSERT_EQ(flat_soft[2 * u], p[0]);
    ASSERT_EQ(flat_soft[2 * u + 1], p[1]);
  }
  // Too few symbols, or a tone the frame hardly sends: no levels.
  EXPECT_FALSE(detail::estimate_tone_levels(std::span(energies).first(15)).valid);
  std::vector<std::array<double, 4>> one_tone(64, std::array<double, 4>{9.0, 0.5, 0.7, 1.1});
  EXPECT_FALSE(detail::estimate_tone_levels(one_tone).valid);
}

TEST(Hx48Body, TheToneResponseReadsLeakageAndColouredNoise) {
  // A tilted frame read on a tilted branch: the tones at unlike levels, each
  // leaking a share into its neighbours' windows (tones closer than the
  // baud), and the noise rising towards the high tones.
  const std::array<double, 4> level{12.0, 6.0, 3.5, 2.0};
  const std::array<double, 4> noise{1.0, 1.6, 2.5, 4.0};
  constexpr double kLeak = 0.2;
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, std::sqrt(0.5));
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  std::vector<std::array<double, 4>> energies;
  std::vector<std::uint8_t> symbols;
  std::vector<unsigned> sent;
  for (int u = 0; u < 4000; ++u) {
    const unsigned j = rng() % 4u;
    symbols.push_back(static_cast<std::uint8_t>(j));
    sent.push_back(j);
    std::array<double, 4> e{};
    for (unsigned k = 0; k < 4; ++k) {
      const double a = k == j ? std::sqrt(level[j]) : (k + 1 == j || j + 1 == k ? std::sqrt(kLeak * level[j]) : 0.0);
      const double th = phase(rng);
      const double re = std::sqrt(noise[k]) * g(rng) + a * std::cos(th);
      const double im = std::sqrt(noise[k]) * g(rng) + a * std::sin(th);
      e[k] = re * re + im * im;
    }
    energies.push_back(e);
  }
  const detail::ToneResponse r = detail::measure_tone_response(energies, symbols);
  ASSERT_TRUE(r.valid);
  for (unsigned k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(r.noise[k], noise[k], 0.1 * noise[k]);
    EXPECT_NEAR(r.signal[k][k], level[k], 0.15 * level[k]);
    if (k > 0) {
      EXPECT_NEAR(r.signal[k][k - 1], kLeak * level[k], 0.3 * kLeak * level[k] + 0.2);
    }
  }
  EXPECT_LT(r.signal[0][3], 0.3);
  // Read by the response, the symbols' bits come out far better than by the
  // levels a frame's strongest tones give.
  std::vector<double> by_response;
  for (const auto& e : energies) {
    const auto p = detail::response_soft_pair(e, r);
    by_response.insert(by_response.end(), p.begin(), p.end());
  }
  const int plain_errors = pair_bit_errors(detail::body_soft_pairs(energies), sent);
  const int response_errors = pair_bit_errors(by_response, sent);
  EXPECT_LT(response_errors, plain_errors * 4 / 5) << plain_errors << " " << response_errors;
  // Too few symbols, or a tone the frame hardly sends: no response.
  EXPECT_FALSE(detail::measure_tone_response(std::span(energies).first(15), symbols).valid);
  std::vector<std::uint8_t> three(symbols.size());
  for (std::size_t u = 0; u < three.size(); ++u) three[u] = static_cast<std::uint8_t>(u % 3);
  EXPECT_FALSE(detail::measure_tone_response(energies, three).valid);
}

// The windows of 1600 b/s body symbols as the receiver cuts them: 60
// samples of the sent tone at a random phase, its level tilted by 6 dB an
// octave (times `scale`: 0 leaves noise alone), in white noise of the given
// deviation (0: none), each window's
// four fitted tone energies. The tones lie 550 Hz apart at 800 Bd, closer
// than the baud, so each leaks into its neighbours' windows.
std::vector<std::array<double, 4>> tilted_1600_windows(const std::vector<std::uint8_t>& symbols, double scale,
                                                      double sigma, std::uint32_t seed) {
  const auto& tones = kModes[2].tones;
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  std::vector<std::array<double, 4>> out;
  std::vector<float> window(60);
  for (const std::uint8_t j : symbols) {
    const double amplitude = scale * 0.5 * tones[0] / tones[j];
    const double th = phase(rng);
    for (std::size_t i = 0; i < window.size(); ++i) {
      window[i] = static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * tones[j] * i / 48000.0 + th) +
                                     sigma * g(rng));
    }
    out.push_back(detail::fitted_tone_energies(window.data(), window.size(), 0, 60, tones, 0.0));
  }
  return out;
}

TEST(Hx48Body, TheToneResponseReadsEachTonesLevelAndNoiseBesideTheLeakage) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> symbols(6000);
  for (auto& v : symbols) v = static_cast<std::uint8_t>(rng() % 4u);
  constexpr double kSigma = 0.35;
  const auto noisy = tilted_1600_windows(symbols, 1.0, kSigma, 12);
  // What each window holds of the sent tone alone and of the noise alone.
  const auto clean = tilted_1600_windows(symbols, 1.0, 0.0, 12);
  const auto noise_only = tilted_1600_windows(symbols, 0.0, kSigma, 13);
  std::array<double, 4> level{}, noise{};
  std::array<int, 4> sent{};
  for (std::size_t u = 0; u < symbols.size(); ++u) {
    level[symbols[u]] += clean[u][symbols[u]];
    ++sent[symbols[u]];
    for (std::size_t k = 0; k < 4; ++k) noise[k] += noise_only[u][k];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    level[k] /= sent[k];
    noise[k] /= static_cast<double>(noise_only.size());
  }
  // The strongest tone leaks more into its neighbour's window than the
  // neighbour's own noise holds: a window's noise read while just any
  // other tone is sent would be far too high there.
  double leak = 0.0;
  int leaks = 0;
  for (std::size_t u = 0; u < symbols.size(); ++u) {
    if (symbols[u] == 0) {
      leak += clean[u][1];
      ++leaks;
    }
  }
  ASSERT_GT(leak / leaks, noise[1]);
  // A lone tone's leakage at this window length is what the clean windows
  // hold.
  const detail::ToneLeakage leakage = detail::tone_leakage(kModes[2].tones, 0.0, 60);
  ASSERT_TRUE(leakage.valid);
  EXPECT_NEAR(leakage.share[0][1] * level[0], leak / leaks, 0.03 * leak / leaks);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(leakage.share[j][j], 1.0, 1e-9);

  // Read while the farthest tone is sent, the inner windows' noise still
  // holds the strong low tone's side lobes (it is only 1.4 baud off them):
  // without the leakage taken out it reads high there.
  const detail::ToneResponse plain_read = detail::measure_tone_response(noisy, symbols);
  ASSERT_TRUE(plain_read.valid);
  EXPECT_GT(plain_read.noise[2], 1.3 * noise[2]);

  const detail::ToneResponse r = detail::measure_tone_response(noisy, symbols, leakage);
  ASSERT_TRUE(r.valid);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(r.noise[k], noise[k], 0.1 * noise[k]);
    EXPECT_NEAR(r.signal[k][k], level[k], 0.12 * level[k]);
  }
  EXPECT_NEAR(r.signal[0][1], leak / leaks, 0.15 * leak / leaks);
  // Read by the response, the symbols' bits come out far better than by
  // the plain pairs.
  std::vector<unsigned> sent_tones(symbols.begin(), symbols.end());
  std::vector<double> by_response, plain;
  for (const auto& e : noisy) {
    const auto p = detail::response_soft_pair(e, r);
    by_response.insert(by_response.end(), p.begin(), p.end());
    const auto q = detail::soft_pair(e);
    plain.insert(plain.end(), q.begin(), q.end());
  }
  const int plain_errors = pair_bit_errors(plain, sent_tones);
  const int response_errors = pair_bit_errors(by_response, sent_tones);
  EXPECT_LT(response_errors, plain_errors * 4 / 5) << plain_errors << " " << response_errors;
}

// Coded bodies on speaker audio near the code's threshold: a first reading
// that fails its CRC is read again with each tone's response measured on
// the symbols it implies, which carries most of these frames.
TEST(Hx48Body, AFailedCodedBodyIsReadAgainByTheToneResponse) {
  struct Case {
    Hx48Mode mode;
    Hx48Fec fec;
    double snr_db;
  };
  const Case cases[] = {{Hx48Mode::b1200, Hx48Fec::F3, 1.5}, {Hx48Mode::b1400, Hx48Fec::F2, 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(profile_label(c.mode, c.fec));
    constexpr int kFrames = 12;
    int decoded = 0;
    for (int i = 0; i < kFrames; ++i) {
      const Bytes payload = random_payload(64, static_cast<std::uint32_t>(900 + i));
      Hx48Channel ch;
      ch.snr_db = c.snr_db;
      ch.tilt_db_per_octave = 6.0;
      ch.carrier_offset_hz = i % 2 == 0 ? 20.0 : -20.0;
      ch.clock_ppm = i % 3 == 0 ? 50.0 : -50.0;
      ch.seed = 1900 + static_cast<std::uint64_t>(i);
      const auto rx = hx48_channel(detail::render_frame(payload, c.mode, c.fec, 0, 0.5f), ch);
      const auto d = receive(rx.samples);
      decoded += d.body.crc_ok && Bytes(d.body.bytes.begin(), d.body.bytes.end() - 4) == payload;
    }
    EXPECT_GE(decoded, 10) << decoded << " of " << kFrames;
  }
}

// 1600 b/s bodies through 6 dB/octave of de-emphasis near the code's
// threshold, read once at the sender's own timing: after a failed first
// reading, each tone read from its own window alone carries bodies the
// reading that counts the tones' leakage as evidence loses (that one alone
// carries 39 of these 80); that reading, in turn, carries more of them
// once each window's noise is read with the leakage the tones' levels
// predict there taken out (43 without).
TEST(Hx48Body, AFailedTiltedBodyIsReadAgainFromEachTonesOwnWindow) {
  int decoded = 0;
  for (const double snr : {4.0, 4.5}) {
    for (int i = 0; i < 40; ++i) {
      const Bytes payload = random_payload(64, static_cast<std::uint32_t>(3100 + i));
      Hx48Channel ch;
      ch.snr_db = snr;
      ch.tilt_db_per_octave = 6.0;
      ch.seed = 4100 + static_cast<std::uint64_t>(i);
      const auto rx = hx48_channel(detail::render_frame(payload, Hx48Mode::b1600, Hx48Fec::F2, 0, 0.5f), ch);
      const auto acq = acquire_with_profile(rx.samples.data(), rx.samples.size(), Hx48AcquisitionProfile::normal);
      ASSERT_TRUE(acq.found) << snr << " " << i;
      const auto header = detail::decode_header(rx.samples.data(), rx.samples.size(), acq);
      ASSERT_TRUE(header.valid) << snr << " " << i;
      const auto r = detail::decode_body_once(rx.samples.data(), rx.samples.size(), header, acq, 0.0, 0);
      decoded += r.crc_ok && Bytes(r.bytes.begin(), r.bytes.end() - 4) == payload;
    }
  }
  EXPECT_GE(decoded, 44) << decoded << " of 80";
}

TEST(Hx48Body, LowCarrierOffsetKeepsTheFastestUncodedModeDecoding) {
  constexpr int kFrames = 20;
  int decoded = 0;
  for (int i = 0; i < kFrames; ++i) {
    const Bytes payload = random_payload(64, static_cast<std::uint32_t>(500 + i));
    Hx48Channel ch;
    ch.snr_db = 11.0;
    ch.carrier_offset_hz = -45.0;
    ch.clock_ppm = i % 2 == 0 ? 60.0 : -60.0;
    ch.seed = 700 + static_cast<std::uint64_t>(i);
    const auto rx = hx48_channel(detail::render_frame(payload, Hx48Mode::b2200, Hx48Fec::F0, 0, 0.5f), ch);
    const auto d = receive(rx.samples);
    decoded += d.body.crc_ok && Bytes(d.body.bytes.begin(), d.body.bytes.end() - 4) == payload;
  }
  EXPECT_GE(decoded, 18) << decoded << " of " << kFrames;
}

TEST(Hx48RoundTrip, EveryModeAndFecThroughTheChannel) {
  const double ppm[] = {100.0, -100.0};
  const double offset[] = {50.0, -50.0, 0.0};
  const double tilt[] = {0.0, 6.0};
  int k = 0;
  for (unsigned m = 0; m < 7; ++m) {
    for (unsigned f = 0; f < 4; ++f, ++k) {
      const Bytes payload = random_payload(40 + 7 * k, static_cast<std::uint32_t>(k));
      const std::uint8_t acquisition = k % 5 == 0 ? 1 : 0;
      const auto frame = detail::render_frame(payload, Hx48Mode(m), Hx48Fec(f), acquisition, 0.5f);
      Hx48Channel ch;
      ch.snr_db = 18.0;
      ch.clock_ppm = ppm[k % 2];
      ch.carrier_offset_hz = offset[k % 3];
      ch.tilt_db_per_octave = tilt[(k / 2) % 2];
      ch.seed = 100 + static_cast<std::uint64_t>(k);
      const auto rx = hx48_channel(frame, ch);
      // The receiver undoes the de-emphasis with the matching receive tilt.
      const auto audio = ch.tilt_db_per_octave == 0.0
                             ? rx.samples
                             : detail::apply_fir(rx.samples.data(), rx.samples.size(), ch.tilt_db_per_octave);
      const auto d = receive(audio, Hx48AcquisitionProfile{acquisition});
      SCOPED_TRACE(profile_label(Hx48Mode(m), Hx48Fec(f)) + " ppm " + std::to_string(ch.clock_ppm) + " offset " +
                   std::to_string(ch.carrier_offset_hz) + " tilt " + std::to_string(ch.tilt_db_per_octave));
      ASSERT_TRUE(d.acq.found);
      EXPECT_NEAR(d.acq.start, static_cast<double>(rx.frame_start), 24.0 + (ch.tilt_db_per_octave == 0.0 ? 0.0 : 10.0));
      ASSERT_TRUE(d.header.valid);
      EXPECT_EQ(static_cast<unsigned>(d.header.mode), m);
      EXPECT_EQ(static_cast<unsigned>(d.header.fec), f);
      EXPECT_EQ(d.header.length, payload.size() + 4);
      ASSERT_TRUE(d.body.crc_ok);
      EXPECT_EQ(Bytes(d.body.bytes.begin(), d.body.bytes.end() - 4), payload);
    }
  }
}

}  // namespace
}  // namespace tandrel::hx48
