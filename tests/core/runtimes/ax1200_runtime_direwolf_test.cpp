// The sound-card runtime against direwolf's gen_packets and atest as
// black-box peers, at the two common sound-card rates: at 44100 Hz the
// runtime resamples to and from the modem's 48000 Hz.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ax25/aprs_wrapper.h"
#include "tests/support/direwolf_peer.h"
#include "tests/core/runtimes/ax1200_runtime_bench.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tandrel::ax1200_test {
namespace {

using ax1200::test::have_program;
using ax1200::test::run_command;

// atest's summary line: "3 from x.wav"; -1 when absent.
int atest_frame_count(const std::string& out) {
  // The first " from " in the output decides, and the digits just before it are the count. For "3
  // from x.wav" at is 1, start walks back to 0 and substr(0, 1) gives "3".
  const std::size_t at = out.find(" from ");
  if (at == std::string::npos) return -1;
  std::size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1]))) --start;
  // Without a digit in front the substring would be empty, and std::stoi throws on that.
  if (start == at) return -1;
  return std::stoi(out.substr(start, at - start));
}

// The parameter is the sound-card rate in Hz, so each TEST_P below runs once per rate in the
// instantiation at the end.
class Ax1200RuntimeDirewolf : public testing::TestWithParam<std::uint32_t> {};

TEST_P(Ax1200RuntimeDirewolf, PulledAudioDecodesInAtest) {
  if (!have_program("atest")) GTEST_SKIP() << "direwolf's atest is not installed; install the direwolf package";
  const std::uint32_t rate = GetParam();
  RuntimeDriver d(runtime_options("Q9AAA", rate));
  // Transmitting is switched on before the chat is submitted, so the 3 s run below can key up and
  // play it.
  d.runtime->set_transmit_enabled(true, d.now);
  ASSERT_EQ(d.runtime->submit_outbound(session_test::session_chat("Q9BBB", "through the sound card at one rate")),
            transport::TransportTransmitResult::accepted);
  d.run(3s);
  const std::vector<RadioTransmitPhase> phases = phases_of(d.events);
  // One PttTail phase is taken as one transmission. The last check holds atest to this same
  // number, so it relies on one frame per keying.
  const auto frames = std::count(phases.begin(), phases.end(), RadioTransmitPhase::PttTail);
  ASSERT_GE(frames, 1);
  ASSERT_FALSE(d.played.empty());

  keldrin::test::WavAudio wav;
  wav.sample_rate = rate;
  // A fifth of a second of silence comes before the signal, 9600 samples at 48000 Hz or 8820 at
  // 44100 Hz, and half a second follows it, so the burst does not touch either end of the file.
  wav.samples.assign(rate / 5, 0.0f);
  wav.samples.insert(wav.samples.end(), d.played.begin(), d.played.end());
  wav.samples.insert(wav.samples.end(), rate / 2, 0.0f);
  keldrin::test::TempDir dir("ax1200-runtime-atest");
  const auto path = dir / "tx.wav";
  ASSERT_TRUE(keldrin::test::write_wav(path, wav));
  // Standard error is merged in, so whatever atest prints on either stream can be searched and is
  // shown when a check fails.
  const std::string out = run_command("atest '" + path.string() + "' 2>&1");
  EXPECT_NE(out.find("[0] Q9AAA>Q9BBB:TDN1"), std::string::npos) << out;
  EXPECT_NE(out.find("through the sound card at one rate"), std::string::npos) << out;
  // A frame that atest missed or counted twice shows up here, even when the text searches above
  // succeed.
  EXPECT_EQ(atest_frame_count(out), frames) << out;
}

// gen_packets ends each information field with its listing line's line end,
// unless the line is the file's last and has none: one run per frame.
std::vector<float> gen_packets_audio(const keldrin::test::TempDir& dir, const std::string& line,
                                     std::uint32_t rate, int n) {
  // The number n keeps the two calls that share one directory from overwriting each other's
  // listing and audio.
  const auto listing = dir / ("frame" + std::to_string(n) + ".txt");
  const auto wav_path = dir / ("gen" + std::to_string(n) + ".wav");
  keldrin::test::write_file(listing, line);
  // HOME points into the temporary directory for this one command, so the user's own home
  // directory plays no part in the run.
  run_command("HOME='" + dir.path().string() + "' gen_packets -r " + std::to_string(rate) + " -o '" +
              wav_path.string() + "' '" + listing.string() + "' 2>&1");
  const auto wav = keldrin::test::read_wav(wav_path);
  // A missing file or a wrong rate gives an empty vector, which the caller's ASSERT_FALSE reports
  // together with the line that failed.
  if (!wav || wav->sample_rate != rate) return {};
  return wav->samples;
}

TEST_P(Ax1200RuntimeDirewolf, GenPacketsAudioReachesTheSession) {
  if (!have_program("gen_packets")) GTEST_SKIP() << "direwolf's gen_packets is not installed; install direwolf";
  const std::uint32_t rate = GetParam();
  keldrin::test::TempDir dir("ax1200-runtime-gen");
  // A chat for this station in the APRS wrapper, which is printable text,
  // then a plain APRS frame that is only heard.
  const std::string text = "heard through gen_packets";
  const auto packet = transport::ax25::test::tdn2_bytes(
      transport::ax25::test::chat_packet(transport::ax25::test::span_of(text), 5, 6));
  PacketBuffer wrapped;
  ASSERT_TRUE(link::ax25::encode_aprs_user_defined(packet, wrapped));
  // Just the first length bytes belong to the wrapped packet, so the string is built from that
  // range and not from the whole buffer.
  const std::string info(wrapped.bytes.begin(), wrapped.bytes.begin() + wrapped.length);
  std::vector<float> audio(rate / 2, 0.0f);
  // n names the files and line is the listing text. Frame 0 is addressed to Q9AAA, frame 1 to APRS
  // by way of WIDE1-1.
  for (const auto& [n, line] : {std::pair{0, "Q9BBB>Q9AAA:" + info}, std::pair{1, std::string("Q9CCC-7>APRS,WIDE1-1:>just heard")}}) {
    const std::vector<float> frame = gen_packets_audio(dir, line, rate, n);
    ASSERT_FALSE(frame.empty()) << line;
    audio.insert(audio.end(), frame.begin(), frame.end());
    audio.insert(audio.end(), rate / 4, 0.0f);
  }
  // The closing second of silence keeps blocks coming after the last frame, so the receive path
  // can finish it before the loop ends.
  audio.insert(audio.end(), rate, 0.0f);

  RuntimeDriver d(runtime_options("Q9AAA", rate));
  // A block is 20 ms of audio, 960 samples at 48000 Hz and 882 at 44100 Hz. The last one may be
  // shorter, hence the std::min below.
  const std::size_t block = rate / 50;
  for (std::size_t at = 0; at < audio.size(); at += block) {
    const std::size_t n = std::min(block, audio.size() - at);
    d.runtime->push_rx_audio(audio.data() + at, n, d.now);
    d.turn();
  }
  std::vector<transport::InboundMessage> inbound;
  std::size_t monitored = 0;
  for (const RadioRuntimeEvent& e : d.events) {
    if (const auto* m = std::get_if<transport::InboundMessage>(&e.value)) inbound.push_back(*m);
    if (e.value.index() == kRadioEventMonitor) ++monitored;
  }
  // Two frames are decoded but one message comes out, because the APRS frame is not for this
  // station.
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), text);
  EXPECT_GT(monitored, 0u);
  EXPECT_EQ(d.runtime->modem_runtime_stats().frames_decoded, 2u);
  EXPECT_EQ(d.runtime->runtime_stats().receive_discontinuities, 0u);
  // The station it came from is heard.
  const auto heard = d.runtime->heard_stations(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  bool q9bbb = false;
  // The runtime reports stations in lower case, so "Q9BBB" on the air is looked up as "q9bbb".
  for (const auto& h : heard) q9bbb = q9bbb || h.station == "q9bbb";
  EXPECT_TRUE(q9bbb) << heard.size();
}

INSTANTIATE_TEST_SUITE_P(SoundCardRates, Ax1200RuntimeDirewolf, testing::Values(48000u, 44100u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           // The rate becomes the test's name suffix, such as 44100, so a failure
                           // names the rate at once.
                           return std::to_string(info.param);
                         });

}  // namespace
}  // namespace tandrel::ax1200_test
