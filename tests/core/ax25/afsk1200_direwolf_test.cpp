// Interoperability with direwolf's gen_packets and atest as black-box peers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/audio/resampler.h"
#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/support/direwolf_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wideband_noise.h"
#include "tests/support/wav_file.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::Ax25UiFrameView;

using test::have_program;
using test::run_command;

// The callsign field is padded with spaces, which are stripped from the right. A field of nothing
// but spaces gives npos, npos + 1 wraps to 0, and the whole string is erased. An SSID of 0 is left
// out, so the result is "K1ABC" and not "K1ABC-0"; the text comparisons below rely on that.
std::string address_text(const link::ax25::Ax25Address& a) {
  std::string s(a.callsign.data(), a.callsign.size());
  s.erase(s.find_last_not_of(' ') + 1);
  if (a.ssid != 0) {
    s += '-';
    s += std::to_string(a.ssid);
  }
  return s;
}

// The monitor form atest prints: SRC>DEST,DIGI...:info
std::string monitor_text(const Ax25UiFrameView& v) {
  // For the second entry of messages() this builds
  // "K1ABC>APRS,WIDE1-1,WIDE2-2:!4237.14N/07120.83W#position with path". With no digipeaters the
  // colon follows the destination directly.
  std::string s = address_text(v.source) + ">" + address_text(v.destination);
  for (std::size_t i = 0; i < v.digipeater_count; ++i) {
    s += ',';  // appended: gcc 12 -O3 misreads "," + ...
    s += address_text(v.digipeaters[i]);
  }
  s += ":";
  // Appending by pointer and length keeps every information byte, including a zero byte or a line
  // end, where a C-string append would stop early.
  s.append(reinterpret_cast<const char*>(v.info.data()), v.info.size());
  return s;
}

// The pointers are borrowed and never freed, so they must outlive the message; the table below
// uses string literals.
struct Message {
  const char* destination;
  const char* source;
  std::vector<const char*> path;
  const char* info;
};

// Built on the first call and shared by the tests that use it. The order of the entries matters,
// because sent and received frames are compared as ordered lists.
const std::vector<Message>& messages() {
  // The entries cover an empty path, a path of two, a source without an SSID, the highest SSID
  // (15) and a digipeater without an SSID. Write no "-0" here: monitor_text would drop it and the
  // listing text would no longer match.
  static const std::vector<Message> m = {
      {"APZTV1", "N0CALL-7", {}, "hello from the sound card"},
      {"APRS", "K1ABC", {"WIDE1-1", "WIDE2-2"}, "!4237.14N/07120.83W#position with path"},
      {"CQ", "VE3XYZ-15", {"RELAY"}, "{{Zshort"},
  };
  return m;
}

std::vector<std::uint8_t> frame_of(const Message& m) {
  Ax25UiFrameView view = link::ax25::test::ui_view(m.destination, m.source, {}, m.info);
  // The view starts with an empty path, and its count doubles as the write index. Nothing checks
  // the bound here, so a message's path must fit the view's digipeater array.
  for (const char* d : m.path) view.digipeaters[view.digipeater_count++] = link::ax25::test::address(d);
  return link::ax25::test::encoded(view);
}

// The frames in atest's hexadecimal dumps (-h): each frame's lines
// "  000:  82 a0 ... " in order, their bytes gathered.
std::vector<std::vector<std::uint8_t>> atest_hex_frames(const std::string& out) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // A last line without a line end runs to the end of the output; at then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    // The length test comes first so that line[5] is in range. In "  000:  82 a0" the offset is in
    // columns 2 to 4, the colon in 5 and the first byte in 8.
    if (line.size() < 8 || line.compare(0, 2, "  ") != 0 || line[5] != ':') continue;
    const std::string offset = line.substr(2, 3);
    if (!std::all_of(offset.begin(), offset.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    // Offset 000 opens a new frame, and a following line such as 010 adds to the one opened last.
    // A dump line ahead of the first 000 has no frame to join and is dropped.
    if (offset == "000") frames.emplace_back();
    if (frames.empty()) continue;
    // Sixteen bytes at most, in columns from 8 on, each two digits and a space.
    for (std::size_t p = 8; p + 1 < line.size() && frames.back().size() < 400; p += 3) {
      // A short last line ends here, at the first column pair that isn't two hexadecimal digits,
      // so the padding after its bytes isn't taken as data.
      if (!std::isxdigit(static_cast<unsigned char>(line[p])) || !std::isxdigit(static_cast<unsigned char>(line[p + 1])))
        break;
      // Both characters are known to be hexadecimal digits, so stoi can't throw, and the value is
      // at most 255 and fits the byte.
      frames.back().push_back(static_cast<std::uint8_t>(std::stoi(line.substr(p, 2), nullptr, 16)));
      if (p + 2 < line.size() && line[p + 2] != ' ') break;
    }
  }
  return frames;
}

// The transmitter's audio decodes in atest byte for byte at the rates the
// modem runs at, and from a sound card at 44.1 or 96 kHz, where the AX1200
// runtime renders at the modem's 48 kHz and converts with the streaming
// resampler.
TEST(Afsk1200Direwolf, TransmittedAudioDecodesInAtest) {
  if (!have_program("atest")) GTEST_SKIP() << "direwolf's atest is not installed; install the direwolf package";
  struct Rates {
    std::uint32_t modem;
    std::uint32_t card;
  };
  // The first three pairs have equal rates and bypass the resampler; the last two go through it,
  // one down and one up.
  for (const Rates rates : {Rates{48000, 48000}, Rates{24000, 24000}, Rates{9600, 9600}, Rates{48000, 44100},
                            Rates{48000, 96000}}) {
    SCOPED_TRACE(std::to_string(rates.card) + " Hz card, " + std::to_string(rates.modem) + " Hz modem");
    Ax25Afsk1200Modem modem(test::afsk_config(rates.modem));
    // A tenth of a second of silence leads in, 4800 samples at 48 kHz.
    std::vector<float> audio(rates.modem / 10, 0.0f);
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::string> expected;
    for (const Message& m : messages()) {
      const auto frame = frame_of(m);
      Ax25UiFrameView view;
      // The expected text comes from decoding the encoded bytes, so the encoder and decoder must
      // agree before atest is asked.
      ASSERT_TRUE(link::ax25::decode_ui_frame(frame, view));
      expected.push_back(monitor_text(view));
      sent.push_back(frame);
      const auto rendered = test::render_frame(modem, frame);
      ASSERT_FALSE(rendered.empty());
      audio.insert(audio.end(), rendered.begin(), rendered.end());
      // A fifth of a second of silence follows each frame, the last one included, so the audio
      // given to the resampler ends in silence and not in a frame's final bits.
      audio.insert(audio.end(), rates.modem / 5, 0.0f);
    }
    keldrin::test::WavAudio wav;
    wav.sample_rate = rates.card;
    if (rates.card == rates.modem) {
      wav.samples = audio;
    } else {
      platform::StreamingResampler resampler(rates.modem, rates.card);
      resampler.process(audio.data(), audio.size(), wav.samples);
    }
    keldrin::test::TempDir dir("afsk-atest");
    const auto path = dir / "tx.wav";
    ASSERT_TRUE(keldrin::test::write_wav(path, wav));
    // atest's filters are too long for 96 kHz: it divides the rate by two.
    const std::string divide = rates.card > 48000 ? "-D 2 " : "";
    // Standard error is merged in so that the failure messages below show whatever atest
    // complained about. The single quotes hold only while the path has none itself.
    const std::string out = run_command("atest -h " + divide + "'" + path.string() + "' 2>&1");
    for (const std::string& line : expected)
      EXPECT_NE(out.find("[0] " + line), std::string::npos) << line << "\n" << out;
    // The whole lists are compared, so a missing, extra, repeated or reordered frame fails as well
    // as a wrong byte.
    EXPECT_EQ(atest_hex_frames(out), sent) << out;
  }
}

TEST(Afsk1200Direwolf, GenPacketsAudioDecodesFrameForFrame) {
  if (!have_program("gen_packets")) GTEST_SKIP() << "direwolf's gen_packets is not installed; install direwolf";
  keldrin::test::TempDir dir("afsk-gen");
  std::string listing;
  std::vector<std::string> expected;
  for (const Message& m : messages()) {
    // The listing uses the same form that monitor_text produces, so one string serves as both
    // gen_packets' input and the expected result.
    std::string line = std::string(m.source) + ">" + m.destination;
    for (const char* d : m.path) line += std::string(",") + d;
    line += std::string(":") + m.info;
    listing += line + "\n";
    expected.push_back(line);
  }
  keldrin::test::write_file(dir / "frames.txt", listing);
  const auto wav_path = dir / "gen.wav";
  run_command("gen_packets -r 48000 -o '" + wav_path.string() + "' '" + (dir / "frames.txt").string() + "' 2>&1");
  const auto wav = keldrin::test::read_wav(wav_path);
  ASSERT_TRUE(wav.has_value());
  // The samples go to the modem without conversion, so the file's rate must equal the rate the
  // modem is configured for.
  ASSERT_EQ(wav->sample_rate, 48000u);

  Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
  test::Feeder rx(modem);
  rx.feed(wav->samples, 1024);
  // Silence after the recording gives the receiver input beyond the last frame, so that it can
  // finish before rx.frames is read.
  rx.silence(48000);
  std::vector<std::string> decoded;
  for (const FrameEvent& f : rx.frames) {
    ASSERT_EQ(f.kind, FrameEvent::kFrame);
    Ax25UiFrameView view;
    ASSERT_TRUE(link::ax25::decode_ui_frame(std::span<const std::uint8_t>(f.frame.bytes.data(), f.frame.length), view));
    std::string text = monitor_text(view);
    // gen_packets sends each listing line with its line end.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    text.pop_back();
    decoded.push_back(text);
  }
  EXPECT_EQ(decoded, expected);
}

// The frame count of atest's summary line ("77 from x.wav"); -1 when absent.
int atest_frames(const std::string& options, const std::filesystem::path& wav) {
  const std::string out = run_command("atest " + options + " '" + wav.string() + "' 2>/dev/null");
  const std::string key = " from ";
  // Each " from " is tried until one has digits right before it. In "77 from x.wav" start moves
  // back two places and "77" is returned; in "hello from the" it doesn't move, so the search goes
  // on.
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])) != 0) --start;
    if (start < at) return std::stoi(out.substr(start, at - start));
  }
  return -1;
}

TEST(Afsk1200Direwolf, PlainPathDecodesInWidebandNoiseAtLeastAsWellAsAtest) {
  if (!have_program("gen_packets") || !have_program("atest")) {
    GTEST_SKIP() << "direwolf's gen_packets and atest are not installed; install direwolf";
  }
  keldrin::test::TempDir dir("afsk-wideband");
  std::string listing;
  for (int i = 0; i < 100; ++i) {
    // The SSID cycles through 0 to 15 and the frame number goes into the text, so no two of the
    // 100 frames are alike.
    listing += "N0CALL-" + std::to_string(i % 16) + ">APRS,WIDE1-1:!4237.14N/07120.83W#frame " + std::to_string(i) +
               " of the wide-band noise run\n";
  }
  keldrin::test::write_file(dir / "frames.txt", listing);
  const auto clean_path = dir / "clean.wav";
  run_command("gen_packets -r 48000 -o '" + clean_path.string() + "' '" + (dir / "frames.txt").string() + "' 2>&1");
  const auto clean = keldrin::test::read_wav(clean_path);
  ASSERT_TRUE(clean.has_value());
  ASSERT_EQ(clean->sample_rate, 48000u);

  for (const double ebn0_db : {12.0, 15.0, 20.0}) {
    const auto path = dir / ("noisy_" + std::to_string(static_cast<int>(ebn0_db)) + ".wav");
    // The seed is fixed, so a run can be repeated with the same noise.
    ASSERT_TRUE(keldrin::test::write_wav(path, keldrin::test::with_wideband_noise(*clean, ebn0_db, 4321)));
    // Both receivers get the same 16-bit file.
    const auto noisy = keldrin::test::read_wav(path);
    ASSERT_TRUE(noisy.has_value());
    const int reference = atest_frames("-P E", path);
    // This stops both the -1 of a missing summary and a count of 0, which any receiver would match
    // without decoding a thing.
    ASSERT_GT(reference, 0) << "atest decoded nothing at " << ebn0_db << " dB";

    // A new modem for each noise level keeps receiver state from carrying over from the previous
    // file.
    Ax25Afsk1200Modem modem(test::afsk_config(48000, false));
    test::Feeder rx(modem);
    rx.feed(noisy->samples, 1024);
    rx.silence(48000);
    EXPECT_GE(rx.good_frames(), static_cast<std::size_t>(reference))
        << "Eb/N0 " << ebn0_db << " dB: RAW " << rx.good_frames() << ", atest -P E " << reference;
  }
}

// gen_packets' own run of 100 frames, each with more of its own noise than
// the last, under white noise at 14 dB: near the edge where the bit clock's
// pull decides which frames survive. Four noise draws, counted together.
TEST(Afsk1200Direwolf, PlainPathKeepsUpWithAtestOnGenPacketsNoiseRun) {
  if (!have_program("gen_packets") || !have_program("atest")) {
    GTEST_SKIP() << "direwolf's gen_packets and atest are not installed; install direwolf";
  }
  keldrin::test::TempDir dir("afsk-noise-run");
  const auto clean_path = dir / "run.wav";
  run_command("gen_packets -r 48000 -n 100 -o '" + clean_path.string() + "' 2>&1");
  const auto clean = keldrin::test::read_wav(clean_path);
  ASSERT_TRUE(clean.has_value());
  int ours = 0;
  int theirs = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    const auto path = dir / ("noisy_" + std::to_string(seed) + ".wav");
    // The seeds run from 4321 to 4324, a different but repeatable draw for each pass.
    ASSERT_TRUE(keldrin::test::write_wav(path, keldrin::test::with_wideband_noise(*clean, 14.0, 4320 + seed)));
    const auto noisy = keldrin::test::read_wav(path);
    ASSERT_TRUE(noisy.has_value());
    theirs += atest_frames("-P E", path);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, false));
    test::Feeder rx(modem);
    rx.feed(noisy->samples, 1024);
    rx.silence(48000);
    ours += static_cast<int>(rx.good_frames());
  }
  ASSERT_GT(theirs, 0);
  // Only the totals are compared, so the modem may fall behind atest on one draw if it makes up
  // for it on the others.
  EXPECT_GE(ours, theirs) << "RAW " << ours << ", atest -P E " << theirs;
}

}  // namespace
}  // namespace tandrel::ax1200
