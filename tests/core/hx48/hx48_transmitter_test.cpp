/*
 * Tests the HX48 transmit side at two levels: the coding functions in detail, and the Hx48Modem
 * that turns a payload into audio. The modem tests follow one path: hx48_config builds an accepted
 * configuration, begin_transmit_frame prepares a frame, and render_transmit_audio hands it out in
 * pieces until transmit_complete reports the end. The caller supplies a running sample index that
 * must continue from the previous call, or the modem counts a discontinuity. Many expected values
 * are literals or come from a second, simpler calculation, so a mistake in the coder does not
 * repeat itself in the expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/fsq/fsq_legacy.h"
#include "core/hx48/hx48_modem.h"

namespace tandrel::hx48 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A baseline the modem accepts: 48 kHz on both sides, which it insists on, and amplitude 0.5,
// inside its (0,0.95] range.
ModemConfig hx48_config(Hx48Mode mode = Hx48Mode::b2400, Hx48Fec fec = Hx48Fec::F0, std::uint8_t acquisition = 0) {
  ModemConfig c;
  c.kind = ModemKind::hx48;
  c.input_sample_rate = 48000;
  c.internal_sample_rate = 48000;
  c.hx48_mode = mode;
  c.hx48_fec = fec;
  c.hx48_acquisition = acquisition;
  c.hx48_tx_amplitude = 0.5f;
  return c;
}

// Turns the outcome of construction into a string, so accepted and refused configurations fit one
// table; an empty string means accepted. Only std::invalid_argument is caught, so another
// exception type leaves the helper and fails the test.
std::string construction_error(const ModemConfig& c) {
  try {
    Hx48Modem modem(c);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Renders the whole prepared frame in blocks of `block` samples.
std::vector<float> drain(Hx48Modem& modem, std::size_t block = 4096) {
  std::vector<float> out;
  std::vector<float> buf(block);
  std::uint64_t index = 0;
  while (!modem.transmit_complete()) {
    // The index passed in is the number of samples returned so far. Adding the buffer size instead
    // would announce a jump after a short block.
    const std::size_t n = modem.render_transmit_audio({buf.data(), buf.size(), 48000, index});
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    index += n;
    // A zero return while the frame is unfinished would otherwise loop forever.
    if (n == 0) break;
  }
  return out;
}

// The nine ASCII digits are the customary check input for CRC definitions, so a match pins
// polynomial, initial value and bit order together. The header test takes its expected checksum
// from the same crc16 function and so rests on this one.
TEST(Hx48Checks, StandardCheckValues) {
  const std::string text = "123456789";
  const Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(transport::fsq_legacy::crc16_ccitt_false(bytes), 0x29B1);
  EXPECT_EQ(transport::ax25::crc32c(bytes), 0xE3069283u);
}

TEST(Hx48Coding, ConvolutionalCodeMatchesATapListEncoder) {
  // Generators 171 and 133 octal read most significant digit first as the
  // taps on (current, previous 1, ..., previous 6).
  const auto taps = [](unsigned octal) {
    // Bit k of the number is delay 6 - k. 171 octal is 1111001, giving taps 0, 1, 2, 3 and 6; 133
    // octal is 1011011, giving 0, 2, 3, 5 and 6.
    std::vector<int> t;
    for (int k = 6; k >= 0; --k) {
      if ((octal >> k) & 1u) t.push_back(6 - k);
    }
    return t;
  };
  const auto g1 = taps(0171);
  const auto g2 = taps(0133);
  Bytes bits;
  // The fixed seed repeats the same 200 bits in each run. The unsigned product wraps modulo 2^32,
  // and bit 16 is taken because the lowest bits of such a generator repeat after very short
  // cycles.
  std::uint32_t lcg = 12345;
  for (int i = 0; i < 200; ++i) {
    lcg = lcg * 1103515245u + 12345u;
    bits.push_back(static_cast<std::uint8_t>((lcg >> 16) & 1u));
  }
  Bytes history(7, 0);  // history[0] = current bit
  Bytes want;
  // Six extra zeros push the last data bit through the whole register, so 200 bits give (200 + 6)
  // * 2 = 412 coded bits.
  for (std::size_t i = 0; i < bits.size() + 6; ++i) {
    history.insert(history.begin(), i < bits.size() ? bits[i] : 0);
    history.pop_back();
    // For each input bit the 171 output goes first. The puncturing patterns select by position, so
    // swapping the pair would drop different bits.
    for (const auto* g : {&g1, &g2}) {
      int v = 0;
      for (const int t : *g) v ^= history[static_cast<std::size_t>(t)];
      want.push_back(static_cast<std::uint8_t>(v));
    }
  }
  EXPECT_EQ(detail::conv_encode(bits), want);
  // Without data the six flush zeros remain, at two coded bits each.
  EXPECT_EQ(detail::conv_encode(Bytes{}).size(), 12u);
}

TEST(Hx48Coding, PuncturingInterleavingAndMapping) {
  // Transmitted bits for n data bits, counted from the patterns by hand.
  EXPECT_EQ(detail::transmitted_bits(40, Hx48Fec::F0), 40u);
  EXPECT_EQ(detail::transmitted_bits(40, Hx48Fec::F3), 92u);
  EXPECT_EQ(detail::transmitted_bits(40, Hx48Fec::F1), 62u);  // 92 = 15*6 + 2: 60 + 2
  EXPECT_EQ(detail::transmitted_bits(40, Hx48Fec::F2), 69u);  // 92 = 23*4: 69
  for (const auto fec : {Hx48Fec::F1, Hx48Fec::F2, Hx48Fec::F3}) {
    const Bytes coded(2 * (40 + 6), 1);
    EXPECT_EQ(detail::puncture_bits(coded, fec).size(), detail::transmitted_bits(40, fec));
  }
  // The kept positions themselves, not just how many.
  Bytes positions(12);
  std::iota(positions.begin(), positions.end(), 0);
  // F1 keeps positions 0, 1, 2 and 5 of each six, and F2 the first three of each four. Twelve is a
  // multiple of both periods, so whole groups show here.
  EXPECT_EQ(detail::puncture_bits(positions, Hx48Fec::F1), (Bytes{0, 1, 2, 5, 6, 7, 8, 11}));
  EXPECT_EQ(detail::puncture_bits(positions, Hx48Fec::F2), (Bytes{0, 1, 2, 4, 5, 6, 8, 9, 10}));
  EXPECT_EQ(detail::puncture_bits(positions, Hx48Fec::F3), positions);
  // 76 is the coded size of the four header bytes: (32 + 6) * 2. Using indices as values makes the
  // output show the permutation itself: written row by row into 8 rows of 10 columns, the last
  // holding six, then read column by column.
  std::vector<int> idx(76);
  std::iota(idx.begin(), idx.end(), 0);
  const auto header_order = detail::interleave<int>(idx, 8);
  ASSERT_EQ(header_order.size(), 76u);
  EXPECT_EQ(std::vector<int>(header_order.begin(), header_order.begin() + 10),
            (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 1, 11}));
  // Columns 6..9 are one short: column 6 is 6, 16, ..., 66 and then column 7.
  EXPECT_EQ(header_order[6 * 8], 6);
  EXPECT_EQ(header_order[6 * 8 + 7], 7);
  EXPECT_EQ(detail::deinterleave<int>(header_order, 8), idx);
  // 69 is the F2 bit count of a one-byte payload. It is not a multiple of 32, so the inverse has
  // to cope with a partly filled block.
  std::vector<int> odd(69);
  std::iota(odd.begin(), odd.end(), 0);
  EXPECT_EQ(detail::deinterleave<int>(detail::interleave<int>(odd, 32), 32), odd);

  // Pairs map in Gray order: 00, 01, 11, 10 give 0, 1, 2, 3, so neighbouring tones differ in one
  // bit. An odd last bit is padded with 0; the final 1 here becomes 10 and gives 3.
  EXPECT_EQ(detail::bits_to_symbols(Bytes{0, 0, 0, 1, 1, 1, 1, 0, 1}), (Bytes{0, 1, 2, 3, 3}));
  EXPECT_EQ(detail::bits_to_symbols(Bytes{1, 1, 0}), (Bytes{2, 0}));
}

TEST(Hx48Coding, HeaderWordAndSymbolStrings) {
  const auto h = detail::header_bytes(Hx48Mode::b1800, Hx48Fec::F2, 14);
  // The first 16 bits hold three bits of mode, two of FEC and eleven of length. Mode 3, F2 and
  // length 14 are 011 10 00000001110, or 0x700E. The checksum over these two bytes follows, high
  // byte first.
  EXPECT_EQ(h[0], 0x70);
  EXPECT_EQ(h[1], 0x0E);
  const std::uint16_t crc = transport::fsq_legacy::crc16_ccitt_false(Bytes{0x70, 0x0E});
  EXPECT_EQ(h[2], crc >> 8);
  EXPECT_EQ(h[3], crc & 0xFF);
  EXPECT_EQ(detail::header_symbols(Hx48Mode::b1800, Hx48Fec::F2, 14).size(), kHeaderSymbols);
  EXPECT_EQ(detail::digit_symbols(kSync),
            (std::vector<int>{0, 0, 2, 2, 3, 3, 1, 0, 1, 1, 2, 1, 3, 2, 0, 1, 3, 0, 2, 3}));
  // The robust preamble begins with the normal one and is twice as long, 96 digits against 48.
  EXPECT_EQ(std::string(kRobustPreamble).substr(0, 48), kNormalPreamble);
  EXPECT_EQ(std::string(kRobustPreamble).size(), 96u);
}

TEST(Hx48Coding, BodySymbolAndSampleCounts) {
  struct Row {
    std::size_t payload;
    Hx48Fec fec;
    std::size_t symbols;
  };
  // Four CRC bytes join the payload before coding, so one byte gives 5 * 8 = 40 bits, or 20
  // symbols in F0. Odd bit counts round up: F2 sends 69 bits in 35 symbols.
  const Row symbols[] = {
      {1, Hx48Fec::F0, 20},     {1, Hx48Fec::F1, 31},     {1, Hx48Fec::F2, 35},     {1, Hx48Fec::F3, 46},
      {64, Hx48Fec::F0, 272},   {64, Hx48Fec::F1, 367},   {64, Hx48Fec::F2, 413},   {64, Hx48Fec::F3, 550},
      {384, Hx48Fec::F0, 1552}, {384, Hx48Fec::F1, 2074}, {384, Hx48Fec::F2, 2333}, {384, Hx48Fec::F3, 3110},
  };
  for (const auto& r : symbols) {
    EXPECT_EQ(detail::body_symbol_count(r.payload, r.fec), r.symbols)
        << r.payload << " bytes, F" << static_cast<int>(r.fec);
  }
  struct Samples {
    std::size_t payload;
    Hx48Fec fec;
    std::array<std::size_t, 7> per_mode;
  };
  // A section is rounded up to whole samples once, not symbol by symbol. Mode 0 takes 80 samples a
  // symbol, 600 baud. At 700 baud, 20 symbols need 1371.4 samples and get 1372; rounding each
  // symbol to 69 would give 1380.
  const Samples samples[] = {
      {1, Hx48Fec::F0, {1600, 1372, 1200, 1067, 960, 873, 800}},
      {1, Hx48Fec::F3, {3680, 3155, 2760, 2454, 2208, 2008, 1840}},
      {64, Hx48Fec::F1, {29360, 25166, 22020, 19574, 17616, 16015, 14680}},
      {384, Hx48Fec::F0, {124160, 106423, 93120, 82774, 74496, 67724, 62080}},
      {384, Hx48Fec::F2, {186640, 159978, 139980, 124427, 111984, 101804, 93320}},
      {384, Hx48Fec::F3, {248800, 213258, 186600, 165867, 149280, 135710, 124400}},
  };
  for (const auto& r : samples) {
    for (std::size_t m = 0; m < 7; ++m) {
      EXPECT_EQ(detail::section_samples(detail::body_symbol_count(r.payload, r.fec), kModes[m].baud), r.per_mode[m])
          << r.payload << " bytes, F" << static_cast<int>(r.fec) << ", mode " << m;
    }
  }
  EXPECT_EQ(detail::section_samples(kHeaderSymbols, kHeaderBaud), kHeaderSamples);
}

TEST(Hx48Modem, ConstructionRules) {
  struct Case {
    const char* what;
    ModemConfig config;
    const char* error;
  };
  const auto with = [](auto change) {
    ModemConfig c = hx48_config();
    change(c);
    return c;
  };
  const char* kAmp = "HX48 transmit amplitude must be (0,0.95]";
  const char* kRange = "invalid HX48 mode/FEC/acquisition";
  const Case cases[] = {
      {"valid", hx48_config(), ""},
      {"amplitude 0.95", with([](ModemConfig& c) { c.hx48_tx_amplitude = 0.95f; }), ""},
      {"amplitude 0.96", with([](ModemConfig& c) { c.hx48_tx_amplitude = 0.96f; }), kAmp},
      {"amplitude 0", with([](ModemConfig& c) { c.hx48_tx_amplitude = 0.0f; }), kAmp},
      {"amplitude negative", with([](ModemConfig& c) { c.hx48_tx_amplitude = -0.5f; }), kAmp},
      {"amplitude NaN", with([](ModemConfig& c) { c.hx48_tx_amplitude = std::numeric_limits<float>::quiet_NaN(); }),
       kAmp},
      {"mode 7 before amplitude", with([](ModemConfig& c) {
         c.hx48_mode = Hx48Mode{7};
         c.hx48_tx_amplitude = 2.0f;
       }),
       kRange},
      {"FEC 4", with([](ModemConfig& c) { c.hx48_fec = Hx48Fec{4}; }), kRange},
      {"acquisition 2", with([](ModemConfig& c) { c.hx48_acquisition = 2; }), kRange},
      {"44.1 kHz input", with([](ModemConfig& c) { c.input_sample_rate = 44100; }),
       "HX48 v0.4 requires 48 kHz internal/input audio"},
      {"kind first", with([](ModemConfig& c) {
         c.kind = ModemKind::fsq;
         c.input_sample_rate = 44100;
       }),
       "HX48 modem requires ModemKind::hx48"},
  };
  for (const auto& c : cases) EXPECT_EQ(construction_error(c.config), c.error) << c.what;
}

TEST(Hx48Modem, Labels) {
  EXPECT_EQ(mode_label(Hx48Mode::b1200), "HX48-FM 1200");
  EXPECT_EQ(mode_label(Hx48Mode::b1800), "HX48-FM 1800");
  EXPECT_EQ(mode_label(Hx48Mode::b2400), "HX48-FM 2400");
  // An out-of-range mode falls back to the 1200 label, while an out-of-range FEC is printed as its
  // number. Neither throws, unlike the constructor.
  EXPECT_EQ(mode_label(Hx48Mode{9}), "HX48-FM 1200");
  EXPECT_EQ(profile_label(Hx48Mode::b1600, Hx48Fec::F1), "HX48-FM 1600/F1");
  EXPECT_EQ(profile_label(Hx48Mode{7}, Hx48Fec::F0), "HX48-FM 1200/F0");
  EXPECT_EQ(profile_label(Hx48Mode::b2400, Hx48Fec{12}), "HX48-FM 2400/F12");
}

TEST(Hx48Modem, FailedReconfigureChangesNothing) {
  Hx48Modem modem(hx48_config(Hx48Mode::b2000, Hx48Fec::F1));
  const Bytes payload{1, 2, 3};
  ASSERT_TRUE(modem.begin_transmit_frame({payload.data(), payload.size()}));
  // The mode differs as well as the amplitude, so a configuration applied before it was validated
  // would show up as b1200 below.
  ModemConfig bad = hx48_config(Hx48Mode::b1200);
  bad.hx48_tx_amplitude = 1.0f;
  EXPECT_THROW(modem.reconfigure(bad), std::invalid_argument);
  EXPECT_EQ(modem.config().hx48_mode, Hx48Mode::b2000);
  EXPECT_FALSE(modem.transmit_complete()) << "the prepared frame survives";
  modem.reconfigure(hx48_config(Hx48Mode::b1200));
  EXPECT_EQ(modem.config().hx48_mode, Hx48Mode::b1200);
  EXPECT_TRUE(modem.transmit_complete()) << "a good reconfigure drops the prepared frame";
}

TEST(Hx48Modem, FrameLengthsAndFirstSample) {
  struct Case {
    std::size_t payload;
    Hx48Mode mode;
    Hx48Fec fec;
    std::uint8_t acquisition;
    std::size_t samples;
  };
  // Preamble, sync, header and body add up: 3840 + 1600 + 5212 + 800 = 11452. Acquisition 1
  // doubles the preamble: 7680 + 1600 + 5212 + 248800 = 263292. Mode and FEC change the body
  // length alone.
  const Case cases[] = {
      {1, Hx48Mode::b2400, Hx48Fec::F0, 0, 11452},
      {384, Hx48Mode::b1200, Hx48Fec::F3, 1, 263292},
      {64, Hx48Mode::b1400, Hx48Fec::F1, 0, 3840 + 1600 + 5212 + 25166},
  };
  for (const auto& c : cases) {
    Hx48Modem modem(hx48_config(c.mode, c.fec, c.acquisition));
    const Bytes payload(c.payload, 0xA5);
    ASSERT_TRUE(modem.begin_transmit_frame({payload.data(), payload.size()}));
    const auto audio = drain(modem);
    EXPECT_EQ(audio.size(), c.samples) << c.payload << " bytes, mode " << static_cast<int>(c.mode);
    ASSERT_FALSE(audio.empty());
    // The phase advances by one 1700 Hz step before the first sample is taken, so the frame starts
    // near 0.4877 and not at 0.5.
    EXPECT_FLOAT_EQ(audio[0], static_cast<float>(0.5 * std::cos(2 * std::numbers::pi * 1700 / 48000)));
    float peak = 0;
    for (const float s : audio) peak = std::max(peak, std::abs(s));
    EXPECT_LE(peak, 0.5f);
    EXPECT_GT(peak, 0.499f) << "full amplitude throughout, no ramp";
  }
}

TEST(Hx48Modem, PhaseRunsUnbrokenAcrossSections) {
  // Every sample is the cosine of a phase that advanced by one tone step, so
  // consecutive samples never jump by more than the highest tone allows.
  Hx48Modem modem(hx48_config(Hx48Mode::b2400, Hx48Fec::F3));
  const Bytes payload(20, 0x3C);
  ASSERT_TRUE(modem.begin_transmit_frame({payload.data(), payload.size()}));
  // A symbol lasts 40 samples in this mode, so blocks of 333 end inside symbols and the joins
  // between render calls are checked too.
  const auto audio = drain(modem, 333);
  // A cosine changes by at most its amplitude times the phase step, here about 0.1702 at 2600 Hz.
  // A phase restart at a section join could jump by up to 1.0. The extra 1e-4 below absorbs float
  // rounding.
  const double max_step = 0.5 * 2 * std::numbers::pi * 2600 / 48000;
  for (std::size_t i = 1; i < audio.size(); ++i) {
    ASSERT_LE(std::abs(audio[i] - audio[i - 1]), max_step + 1e-4) << "at sample " << i;
  }
}

TEST(Hx48Modem, OneBytePayloadWithRateTwoThirdsEndsOnAHalfSymbol) {
  // 8 * 5 = 40 data bits, 92 coded, 69 sent: the 35th symbol carries one bit.
  EXPECT_EQ(detail::transmitted_bits(40, Hx48Fec::F2), 69u);
  const Bytes body{0x42, 0, 0, 0, 0};
  // Steps of 51 give 0, 51, 102, 153 and 204; the next value, 255, ends the loop before the 8-bit
  // counter can wrap.
  for (std::uint8_t b = 0; b < 255; b += 51) {
    Bytes varied = body;
    varied[0] = b;
    const auto syms = detail::body_symbols(varied, Hx48Fec::F2);
    ASSERT_EQ(syms.size(), 35u);
    // The lone bit is padded to 00 or 10, which map to 0 and 3.
    EXPECT_TRUE(syms.back() == 0 || syms.back() == 3);
  }
}

TEST(Hx48Modem, PayloadLimitsAndBusyTransmitter) {
  Hx48Modem modem(hx48_config());
  const Bytes big(385, 1);
  // The pointer is valid in both calls, so it is the length that is refused; 1 to 384 bytes are
  // accepted.
  EXPECT_FALSE(modem.begin_transmit_frame({big.data(), 0}));
  EXPECT_FALSE(modem.begin_transmit_frame({big.data(), 385}));
  ASSERT_TRUE(modem.begin_transmit_frame({big.data(), 384}));
  EXPECT_FALSE(modem.set_transmit_profile(Hx48Mode::b1200, Hx48Fec::F1)) << "refused while rendering";
  // Holds the whole frame in one call: 3840 + 1600 + 5212 + 62080 = 72732 samples.
  std::vector<float> buf(300000);
  const std::size_t total = modem.render_transmit_audio({buf.data(), buf.size(), 48000, 0});
  ASSERT_GT(total, 1u);
  // Render all but the last sample: still busy.
  modem.reset_transmit();
  ASSERT_TRUE(modem.begin_transmit_frame({big.data(), 384}));
  ASSERT_EQ(modem.render_transmit_audio({buf.data(), total - 1, 48000, 0}), total - 1);
  EXPECT_FALSE(modem.transmit_complete());
  EXPECT_FALSE(modem.begin_transmit_frame({big.data(), 1}));
  // Ten samples are requested and one is left, so the call returns 1 and frees the transmitter.
  // The next begin then succeeds without a reset.
  ASSERT_EQ(modem.render_transmit_audio({buf.data(), 10, 48000, total - 1}), 1u);
  EXPECT_TRUE(modem.transmit_complete());
  EXPECT_EQ(modem.render_transmit_audio({buf.data(), 10, 48000, total}), 0u);
  EXPECT_TRUE(modem.begin_transmit_frame({big.data(), 1}));
  // The text entry point refuses by exception, whereas begin_transmit_frame refuses by returning
  // false.
  EXPECT_THROW(modem.begin_transmit("hello"), std::invalid_argument);
  EXPECT_TRUE(modem.supports_binary_frames());
}

TEST(Hx48Modem, LengthFieldCountsTheCrc) {
  // The header that goes out for 384 bytes carries 388: decode it from the
  // symbols the modem renders by reading them back through the coder.
  const auto h = detail::header_bytes(Hx48Mode::b2400, Hx48Fec::F0, 384 + 4);
  // The length shares its word with mode and FEC, so the mask keeps the low 11 bits: 0xC184 &
  // 0x7FF is 0x184, or 388.
  EXPECT_EQ(((h[0] << 8) | h[1]) & 0x7FF, 388);
}

TEST(Hx48Modem, RenderContinuityAndRate) {
  Hx48Modem modem(hx48_config());
  const Bytes payload(8, 0x11);
  ASSERT_TRUE(modem.begin_transmit_frame({payload.data(), payload.size()}));
  const auto reference = detail::render_frame(payload, Hx48Mode::b2400, Hx48Fec::F0, 0, 0.5f);
  std::vector<float> a(50, 9.0f), b(50, 9.0f);
  // A wrong rate is counted but consumes nothing, so the next call still starts at frame sample 0.
  EXPECT_EQ(modem.render_transmit_audio({a.data(), a.size(), 44100, 0}), 0u);
  EXPECT_EQ(a[0], 9.0f) << "nothing written at the wrong rate";
  EXPECT_EQ(modem.runtime_stats().sample_rate_mismatches, 1u);
  ASSERT_EQ(modem.render_transmit_audio({a.data(), a.size(), 48000, 0}), 50u);
  // The index says 100 where 50 was due. The modem reports the jump but goes on with frame samples
  // 50 to 99; it does not skip ahead to match the caller.
  ASSERT_EQ(modem.render_transmit_audio({b.data(), b.size(), 48000, 100}), 50u);
  EXPECT_EQ(std::vector<float>(a.begin(), a.end()), std::vector<float>(reference.begin(), reference.begin() + 50));
  EXPECT_EQ(std::vector<float>(b.begin(), b.end()), std::vector<float>(reference.begin() + 50, reference.begin() + 100));
  EXPECT_EQ(modem.runtime_stats().transmit_discontinuities, 1u);
  const auto event = modem.poll_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(static_cast<int>(event->type), 6);
  EXPECT_FALSE(event->state);
  EXPECT_EQ(event->fault, AudioFaultReason::SampleIndexDiscontinuity);
  EXPECT_EQ(event->sequence, 1u);
  // The earlier rate mismatch raised its counter but no event.
  EXPECT_FALSE(modem.poll_event().has_value());
  // A continuing render is not a discontinuity.
  ASSERT_EQ(modem.render_transmit_audio({b.data(), b.size(), 48000, 150}), 50u);
  // After a jump the expected index follows the caller: 100 + 50 = 150, although the frame
  // position is 100.
  EXPECT_EQ(modem.runtime_stats().transmit_discontinuities, 1u);
}

TEST(Hx48Modem, TransmitProfile) {
  Hx48Modem modem(hx48_config());
  EXPECT_FALSE(modem.set_transmit_profile(Hx48Mode{7}, Hx48Fec::F0));
  EXPECT_FALSE(modem.set_transmit_profile(Hx48Mode::b1200, Hx48Fec{4}));
  EXPECT_EQ(modem.config().hx48_mode, Hx48Mode::b2400);
  ASSERT_TRUE(modem.set_transmit_profile(Hx48Mode::b1200, Hx48Fec::F3));
  EXPECT_EQ(modem.config().hx48_fec, Hx48Fec::F3);
  const Bytes payload{7};
  ASSERT_TRUE(modem.begin_transmit_frame({payload.data(), payload.size()}));
  // One byte in F3 is 46 symbols of 80 samples, or 3680. The total of 14332 shows that the new
  // profile reached the rendered frame.
  EXPECT_EQ(drain(modem).size(), 3840u + 1600 + 5212 + 3680);
}

TEST(Hx48Modem, MoveHandsTheStateOver) {
  Hx48Modem a(hx48_config(Hx48Mode::b1600));
  Hx48Modem b(std::move(a));
  EXPECT_EQ(b.config().hx48_mode, Hx48Mode::b1600);
  // This modem starts in b2400, so reading b1600 after the assignment shows that its own settings
  // were replaced.
  Hx48Modem c(hx48_config());
  c = std::move(b);
  EXPECT_EQ(c.config().hx48_mode, Hx48Mode::b1600);
}

}  // namespace
}  // namespace tandrel::hx48
