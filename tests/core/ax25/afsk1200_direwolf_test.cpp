// Interoperability with direwolf's gen_packets and atest as black-box peers.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/support/direwolf_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::Ax25UiFrameView;

using test::have_program;
using test::run_command;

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
  std::string s = address_text(v.source) + ">" + address_text(v.destination);
  for (std::size_t i = 0; i < v.digipeater_count; ++i) {
    s += ',';  // appended: gcc 12 -O3 misreads "," + ...
    s += address_text(v.digipeaters[i]);
  }
  s += ":";
  s.append(reinterpret_cast<const char*>(v.info.data()), v.info.size());
  return s;
}

struct Message {
  const char* destination;
  const char* source;
  std::vector<const char*> path;
  const char* info;
};

const std::vector<Message>& messages() {
  static const std::vector<Message> m = {
      {"APZTV1", "N0CALL-7", {}, "hello from the sound card"},
      {"APRS", "K1ABC", {"WIDE1-1", "WIDE2-2"}, "!4237.14N/07120.83W#position with path"},
      {"CQ", "VE3XYZ-15", {"RELAY"}, "{{Zshort"},
  };
  return m;
}

std::vector<std::uint8_t> frame_of(const Message& m) {
  Ax25UiFrameView view = link::ax25::test::ui_view(m.destination, m.source, {}, m.info);
  for (const char* d : m.path) view.digipeaters[view.digipeater_count++] = link::ax25::test::address(d);
  return link::ax25::test::encoded(view);
}

TEST(Afsk1200Direwolf, TransmittedAudioDecodesInAtest) {
  if (!have_program("atest")) GTEST_SKIP() << "direwolf's atest is not installed; install the direwolf package";
  Ax25Afsk1200Modem modem(test::afsk_config(48000));
  keldrin::test::WavAudio wav;
  wav.sample_rate = 48000;
  wav.samples.assign(4800, 0.0f);
  std::vector<std::string> expected;
  for (const Message& m : messages()) {
    const auto frame = frame_of(m);
    Ax25UiFrameView view;
    ASSERT_TRUE(link::ax25::decode_ui_frame(frame, view));
    expected.push_back(monitor_text(view));
    const auto audio = test::render_frame(modem, frame);
    ASSERT_FALSE(audio.empty());
    wav.samples.insert(wav.samples.end(), audio.begin(), audio.end());
    wav.samples.insert(wav.samples.end(), 9600, 0.0f);
  }
  keldrin::test::TempDir dir("afsk-atest");
  const auto path = dir / "tx.wav";
  ASSERT_TRUE(keldrin::test::write_wav(path, wav));
  const std::string out = run_command("atest '" + path.string() + "' 2>&1");
  for (const std::string& line : expected) EXPECT_NE(out.find("[0] " + line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find(std::to_string(messages().size()) + " from"), std::string::npos) << out;
}

TEST(Afsk1200Direwolf, GenPacketsAudioDecodesFrameForFrame) {
  if (!have_program("gen_packets")) GTEST_SKIP() << "direwolf's gen_packets is not installed; install direwolf";
  keldrin::test::TempDir dir("afsk-gen");
  std::string listing;
  std::vector<std::string> expected;
  for (const Message& m : messages()) {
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
  ASSERT_EQ(wav->sample_rate, 48000u);

  Ax25Afsk1200Modem modem(test::afsk_config(48000, true));
  test::Feeder rx(modem);
  rx.feed(wav->samples, 1024);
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
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1])) != 0) --start;
    if (start < at) return std::stoi(out.substr(start, at - start));
  }
  return -1;
}

// White Gaussian noise over the whole band up to half the sample rate, sized
// from the signal's own power: Eb/N0 = (S / bit rate) / (noise power / (rate / 2)).
keldrin::test::WavAudio with_wideband_noise(keldrin::test::WavAudio audio, double ebn0_db, unsigned seed) {
  double signal_power = 0.0;
  std::size_t keyed = 0;
  for (float s : audio.samples) {
    if (s != 0.0f) {
      signal_power += static_cast<double>(s) * s;
      ++keyed;
    }
  }
  signal_power /= static_cast<double>(std::max<std::size_t>(1, keyed));
  const double ebn0 = std::pow(10.0, ebn0_db / 10.0);
  const double noise_power = signal_power / 1200.0 / ebn0 * (audio.sample_rate / 2.0);
  // Headroom so the 16-bit file does not clip the noise peaks.
  const double scale = 0.25 / std::sqrt(signal_power + noise_power);
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, std::sqrt(noise_power));
  for (float& s : audio.samples) s = static_cast<float>(scale * (s + n(rng)));
  return audio;
}

TEST(Afsk1200Direwolf, PlainPathDecodesInWidebandNoiseAtLeastAsWellAsAtest) {
  if (!have_program("gen_packets") || !have_program("atest")) {
    GTEST_SKIP() << "direwolf's gen_packets and atest are not installed; install direwolf";
  }
  keldrin::test::TempDir dir("afsk-wideband");
  std::string listing;
  for (int i = 0; i < 100; ++i) {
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
    ASSERT_TRUE(keldrin::test::write_wav(path, with_wideband_noise(*clean, ebn0_db, 4321)));
    // Both receivers get the same 16-bit file.
    const auto noisy = keldrin::test::read_wav(path);
    ASSERT_TRUE(noisy.has_value());
    const int reference = atest_frames("-P E", path);
    ASSERT_GT(reference, 0) << "atest decoded nothing at " << ebn0_db << " dB";

    Ax25Afsk1200Modem modem(test::afsk_config(48000, false));
    test::Feeder rx(modem);
    rx.feed(noisy->samples, 1024);
    rx.silence(48000);
    EXPECT_GE(rx.good_frames(), static_cast<std::size_t>(reference))
        << "Eb/N0 " << ebn0_db << " dB: RAW " << rx.good_frames() << ", atest -P E " << reference;
  }
}

}  // namespace
}  // namespace tandrel::ax1200
