// The endpoint against direwolf's tools as black-box peers: frames it queues,
// rendered by the sound-card modem, decode in atest; frames gen_packets
// writes through digipeaters reach the endpoint with the right sender heard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/aprs_wrapper.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/support/direwolf_peer.h"
#include "tests/core/ax25/tandrel_bench.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tandrel::transport::ax25 {
namespace {

using ax1200::test::have_program;
using ax1200::test::run_command;

// Runs the endpoint's pump over its own modem and keeps the audio it sends.
std::vector<float> pump_audio(Ax25TandrelEndpoint& endpoint, ax1200::Ax25Afsk1200Modem& modem, int passes) {
  // The recording starts with 4800 silent samples, 0.1 seconds at 48 kHz, so that the first frame
  // does not begin at the very edge of the file.
  std::vector<float> audio(4800, 0.0f);
  // The clock is made up and moved by hand, so timers run without real waiting: 400 passes of 20
  // ms cover 8 seconds.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  for (int i = 0; i < passes; ++i) {
    endpoint.service_at(now);
    // Each pass takes all the audio the modem has ready before the endpoint is serviced again. The
    // clock does not advance by the length of that audio.
    const auto rendered = ax1200::test::render_all(modem);
    if (!rendered.empty()) {
      audio.insert(audio.end(), rendered.begin(), rendered.end());
      // Adds 0.2 seconds of silence at 48 kHz so that separate transmissions stay apart for the
      // decoder.
      audio.insert(audio.end(), 9600, 0.0f);
    }
    now += std::chrono::milliseconds(20);
  }
  return audio;
}

// Queues one chat of each addressing kind, each short enough for one frame, and lets a foreign
// decoder confirm the addresses and the path from the sound alone.
TEST(Ax25TandrelDirewolf, QueuedFramesDecodeInAtestWithTheirAddressesAndPath) {
  if (!have_program("atest")) GTEST_SKIP() << "direwolf's atest is not installed; install the direwolf package";
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000));
  Ax25EndpointConfig config = test::station_config("Q9AAA-7", 5);
  config.digipeater_path = {"WIDE1-1"};
  Ax25TandrelEndpoint endpoint(modem, config);
  ASSERT_EQ(endpoint.submit_outbound(test::chat_message("Q9BBB", "direct to bob")), TransportTransmitResult::accepted);
  OutboundMessage all = test::chat_message("allcall", "hello everybody");
  all.delivery = ServiceKind::broadcast_chat;
  ASSERT_EQ(endpoint.submit_outbound(all), TransportTransmitResult::accepted);
  OutboundMessage net = test::chat_message("#net", "net traffic");
  net.delivery = ServiceKind::group_message;
  ASSERT_EQ(endpoint.submit_outbound(net), TransportTransmitResult::accepted);
  OutboundMessage local = test::chat_message("Q9CCC", "stay local");
  // With a configured path this choice changes nothing in the header; the frame to Q9CCC below
  // shows WIDE1-1 like the others.
  std::get<Ax25OutboundMetadata>(local.metadata).local_only = true;
  ASSERT_EQ(endpoint.submit_outbound(local), TransportTransmitResult::accepted);

  keldrin::test::WavAudio wav;
  wav.sample_rate = 48000;
  wav.samples = pump_audio(endpoint, modem, 400);
  keldrin::test::TempDir dir("tandrel-atest");
  const auto path = dir / "endpoint.wav";
  ASSERT_TRUE(keldrin::test::write_wav(path, wav));
  // HOME points to the temporary directory, so the result does not depend on files in the user's
  // home. Error output is merged in to appear in a failing test's message.
  const std::string out = run_command("HOME='" + dir.path().string() + "' atest '" + path.string() + "' 2>&1");
  // Directed chat goes to the station itself; broadcast and group traffic to
  // the application address. Every frame takes the configured path, which
  // a local-only choice keeps (NORLY only replaces an empty path).
  for (const char* header : {"Q9AAA-7>Q9BBB,WIDE1-1:", "Q9AAA-7>APZTV1,WIDE1-1:", "Q9AAA-7>Q9CCC,WIDE1-1:"}) {
    // The bracket and space in front tie the match to the place where atest starts printing a
    // frame, right after its bracketed prefix.
    EXPECT_NE(out.find(std::string("] ") + header), std::string::npos) << header << "\n" << out;
  }
  std::size_t to_application = 0;
  // Each search starts one character after the last hit; starting at the hit itself would find it
  // again without end.
  for (std::size_t at = out.find("Q9AAA-7>APZTV1,WIDE1-1:"); at != std::string::npos;
       at = out.find("Q9AAA-7>APZTV1,WIDE1-1:", at + 1)) {
    ++to_application;
  }
  EXPECT_GE(to_application, 2u) << out;  // atest prints each frame once or twice
  // The total in atest's summary line settles that all four chats were decoded, which the header
  // searches alone do not.
  EXPECT_NE(out.find("4 from"), std::string::npos) << out;
}

TEST(Ax25TandrelDirewolf, AprsModeFramesDecodeInAtestAsUserDefinedData) {
  if (!have_program("atest")) GTEST_SKIP() << "direwolf's atest is not installed; install the direwolf package";
  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000));
  Ax25EndpointConfig config = test::station_config("Q9AAA-7", 5);
  // In this mode even a directed chat goes to the application address, as the header checked below
  // shows; the real addressee travels inside the packet.
  config.aprs_mode = true;
  config.digipeater_path = {"WIDE2-1"};
  Ax25TandrelEndpoint endpoint(modem, config);
  ASSERT_EQ(endpoint.submit_outbound(test::chat_message("Q9BBB", "aprs coexistence")), TransportTransmitResult::accepted);
  keldrin::test::WavAudio wav;
  wav.sample_rate = 48000;
  wav.samples = pump_audio(endpoint, modem, 200);
  keldrin::test::TempDir dir("tandrel-atest-aprs");
  const auto path = dir / "aprs.wav";
  ASSERT_TRUE(keldrin::test::write_wav(path, wav));
  const std::string out = run_command("HOME='" + dir.path().string() + "' atest '" + path.string() + "' 2>&1");
  // RFONLY was added by the endpoint after the configured WIDE2-1. The text after the colon begins
  // with a brace, the APRS data type for user-defined formats.
  EXPECT_NE(out.find("Q9AAA-7>APZTV1,WIDE2-1,RFONLY:{{Z"), std::string::npos) << out;
}

TEST(Ax25TandrelDirewolf, GenPacketsDigipeatedFramesAreHeardFromTheLastRepeater) {
  if (!have_program("gen_packets")) GTEST_SKIP() << "direwolf's gen_packets is not installed; install direwolf";
  // The packets travel in the APRS wrapper, which is printable text.
  const std::string text = "via the hilltop";
  // One packet is used for all three lines, so the receiver gets the same fragment over three
  // paths. The duplicate check at the end depends on this.
  const auto packet = test::tdn2_bytes(test::chat_packet(test::span_of(text), 3, 4));
  PacketBuffer wrapped;
  ASSERT_TRUE(link::ax25::encode_aprs_user_defined(packet, wrapped));
  // The buffer's storage can be larger than its content, so length marks the end and the rest must
  // not be copied.
  const std::string info(wrapped.bytes.begin(), wrapped.bytes.begin() + wrapped.length);
  struct Line {
    std::string path;
    const char* heard_from;
  };
  // An asterisk marks a repeater that has already passed the frame on. The last one marked is the
  // station really heard: VALLEY-3 in the second line, HILL in the first. With none marked it is
  // the source itself.
  const std::vector<Line> lines = {
      {"Q9XYZ>Q9AAA-7,HILL*,WIDE2-1", "hill"},
      {"Q9XYZ>Q9AAA-7,HILL*,VALLEY-3*", "valley-3"},
      {"Q9XYZ>Q9AAA-7,WIDE1-1", "q9xyz"},
  };
  keldrin::test::TempDir dir("tandrel-gen");
  std::string listing;
  for (const Line& l : lines) listing += l.path + ":" + info + "\n";
  keldrin::test::write_file(dir / "frames.txt", listing);
  const auto wav_path = dir / "gen.wav";
  // The result of the command is not looked at here; if it fails, reading the file below stops the
  // test.
  run_command("HOME='" + dir.path().string() + "' gen_packets -r 48000 -o '" + wav_path.string() + "' '" +
              (dir / "frames.txt").string() + "' 2>&1");
  const auto wav = keldrin::test::read_wav(wav_path);
  ASSERT_TRUE(wav.has_value());

  ax1200::Ax25Afsk1200Modem modem(ax1200::test::afsk_config(48000, true));
  ax1200::test::Feeder rx(modem);
  rx.feed(wav->samples, 1024);
  // One second of silence lets the receiver finish the last frame before the count is checked.
  rx.silence(48000);
  // The loop below pairs frames with lines by index, so a missing or extra frame has to stop the
  // test.
  ASSERT_EQ(rx.frames.size(), lines.size());
  Ax25ApplicationParser parser;
  test::TandrelBench bench;
  test::Station& me = bench.add("Q9AAA-7", test::station_config("Q9AAA-7", 9));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Works on a copy, so the line end can be cut off without changing what the modem delivered.
    FrameEvent f = rx.frames[i];
    // gen_packets ends each information field with the listing's line end.
    ASSERT_GT(f.frame.length, 0);
    ASSERT_EQ(f.frame.bytes[f.frame.length - 1], '\n');
    // The line end belongs to the listing and not to the packet, so it is removed before parsing;
    // the check above makes sure that nothing else is cut.
    --f.frame.length;
    Ax25Candidate c;
    MonitorEvent why;
    ASSERT_TRUE(parser.parse(f, "q9aaa-7", c, &why)) << why.text;
    EXPECT_EQ(c.source, "q9xyz");
    EXPECT_EQ(c.heard_from, lines[i].heard_from) << lines[i].path;
    EXPECT_TRUE(c.metadata.aprs_wrapped);
    EXPECT_TRUE(c.to_local);
    // The three copies are handed to the link before the bench runs, so the endpoint meets them
    // one after another and has to recognise the second and third as repeats even though their
    // paths differ.
    me.link->hear(std::vector<std::uint8_t>(f.frame.bytes.begin(), f.frame.bytes.begin() + f.frame.length));
  }
  bench.run(std::chrono::milliseconds(40));
  ASSERT_EQ(me.inbound.size(), 1u) << "three copies of one chat fragment deliver it once";
  EXPECT_EQ(test::text_of(me.inbound[0].payload), text);
  EXPECT_EQ(me.inbound[0].application_profile, 3u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
