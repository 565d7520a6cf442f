// Checks the UI frame writer and reader against direwolf, a real AX.25
// decoder, over KISS on a loopback TCP port. direwolf runs headless: its
// transmit audio goes to a file, and received audio is piped into its
// standard input.
//
//  - Frames built by encode_ui_frame go through KissFrameLink to direwolf,
//    which prints each one it transmits in its monitor format; the printed
//    addresses, SSIDs, digipeater path (with the repeated marks) and
//    information field must be the ones we built, and atest must decode the
//    same frames from the transmitted audio.
//  - Frames made by gen_packets (direwolf's own frame generator) are decoded
//    by direwolf from audio and handed to us as KISS; KissFrameLink and
//    decode_ui_frame must read them back as the monitor text says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/frame_link.h"
#include "core/ax25/tdn2_packet.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/support/direwolf_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace tandrel::link::ax25 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using keldrin::test::DirewolfPeer;
using test::address;
using test::bytes_of;

class DirewolfKiss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DirewolfPeer::program()) {
      GTEST_SKIP() << "direwolf is not installed (Debian package direwolf); skipping the check against it";
    }
  }
  keldrin::test::TempDir dir_{"keldrin-direwolf"};
};

TEST_F(DirewolfKiss, ReadsOurFramesWithTheirAddressesPathAndInfo) {
  // An information field as the endpoint sends it on an APRS channel.
  transport::ax25::Tdn2PacketView chat;
  chat.type = transport::ax25::Tdn2PacketType::chat;
  chat.session_id = 0x11223344;
  chat.object_id = 0x55667788;
  chat.fragment_count = 1;
  const std::string text = "hello over direwolf";
  chat.payload = bytes_of(text);
  PacketBuffer packet;
  ASSERT_TRUE(transport::ax25::encode_tdn2_packet(chat, packet));
  PacketBuffer wrapped;
  ASSERT_TRUE(encode_aprs_user_defined({packet.bytes.data(), packet.length}, wrapped));
  const std::string aprs_info(wrapped.bytes.begin(), wrapped.bytes.begin() + wrapped.length);

  struct Case {
    Ax25UiFrameView view;
    std::string monitor;  // what direwolf must print
  };
  std::vector<Case> cases;
  cases.push_back({test::ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1"), address("WIDE2-2")}, aprs_info),
                   "N0CALL-7>APZTV1,WIDE1-1,WIDE2-2:" + aprs_info});
  cases.push_back({test::ui_view("APZTV1-15", "K1ABC", {}, "no path here"), "K1ABC>APZTV1-15:no path here"});
  cases.push_back({test::ui_view("APZTV1", "VE3XYZ-12",
                                 {address("RELAY1-2", true), address("RELAY2", true), address("WIDE2-1")}, "relayed"),
                   "VE3XYZ-12>APZTV1,RELAY1-2,RELAY2*,WIDE2-1:relayed"});
  cases.push_back({test::ui_view("APZTV1-1", "A1B",
                                 {address("D1"), address("D2-3"), address("D3-15"), address("D4"), address("D5"),
                                  address("D6"), address("D7"), address("D8-9")},
                                 "eight hops"),
                   "A1B>APZTV1-1,D1,D2-3,D3-15,D4,D5,D6,D7,D8-9:eight hops"});

  DirewolfPeer dw(dir_, {});
  ASSERT_TRUE(dw.ready()) << "direwolf did not start listening:\n" << dw.output();
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  link.set_connection_state(KissConnectionState::connected);
  for (const Case& c : cases) {
    PacketBuffer frame;
    ASSERT_TRUE(encode_ui_frame(c.view, frame));
    ASSERT_EQ(link.try_transmit_frame(frame.view()), FrameTransmitResult::accepted);
    KissBuffer out;
    std::uint64_t token = 0;
    ASSERT_TRUE(link.begin_output(out, token));
    ASSERT_TRUE(dw.send(out.bytes.data(), out.length));
    link.complete_output(token);
  }

  std::vector<std::string> lines = dw.wait_for_transmitted(cases.size(), 15s);
  // direwolf sends frames that a digipeater has already repeated first, so
  // only the set of lines is compared.
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.monitor);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected) << dw.output();
  // And what went out as audio decodes to the same frames.
  std::vector<std::string> decoded = dw.decode_transmitted_audio();
  std::sort(decoded.begin(), decoded.end());
  EXPECT_EQ(decoded, expected);
}

TEST_F(DirewolfKiss, WeReadTheFramesDirewolfDecodes) {
  struct Case {
    std::string monitor;  // handed to gen_packets
    Ax25UiFrameView expected;
  };
  const std::string info1 = "{{Zhi there";
  const std::string info2 = "second";
  const Case cases[] = {
      {"N0CALL-7>APZTV1,WIDE1-1*,WIDE2-2:" + info1,
       test::ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1", true), address("WIDE2-2")}, info1)},
      {"K1ABC>APZTV1-3:" + info2, test::ui_view("APZTV1-3", "K1ABC", {}, info2)},
  };
  std::vector<std::string> monitor;
  for (const Case& c : cases) monitor.push_back(c.monitor);
  const auto audio = DirewolfPeer::generate_audio(dir_, monitor);
  if (!audio) GTEST_SKIP() << "gen_packets (Debian package direwolf) is not installed or failed";

  DirewolfPeer dw(dir_, {.audio_from_stdin = true});
  ASSERT_TRUE(dw.ready()) << "direwolf did not start listening:\n" << dw.output();
  ASSERT_TRUE(dw.write_audio(*audio));
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  link.set_connection_state(KissConnectionState::connected);
  std::vector<FrameEvent> frames;
  const auto deadline = Clock::now() + 15s;
  while (frames.size() < std::size(cases) && Clock::now() < deadline) {
    const auto bytes = dw.receive(200ms);
    link.feed_bytes(bytes);
    while (auto e = link.poll_received_frame()) frames.push_back(*e);
  }
  ASSERT_EQ(frames.size(), std::size(cases)) << dw.output();
  EXPECT_EQ(link.runtime_stats().malformed, 0u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Ax25UiFrameView got;
    ASSERT_TRUE(decode_ui_frame({frames[i].frame.bytes.data(), frames[i].frame.length}, got)) << cases[i].monitor;
    const Ax25UiFrameView& want = cases[i].expected;
    EXPECT_EQ(got.destination, want.destination) << cases[i].monitor;
    EXPECT_EQ(got.source, want.source) << cases[i].monitor;
    ASSERT_EQ(got.digipeater_count, want.digipeater_count) << cases[i].monitor;
    for (std::size_t d = 0; d < want.digipeater_count; ++d) EXPECT_EQ(got.digipeaters[d], want.digipeaters[d]);
    EXPECT_EQ(got.control, kAx25ControlUi);
    EXPECT_EQ(got.pid, kAx25PidNoLayer3);
    EXPECT_EQ(std::string(got.info.begin(), got.info.end()), std::string(want.info.begin(), want.info.end()));
    // What direwolf hands over re-encodes to the same bytes.
    PacketBuffer again;
    ASSERT_TRUE(encode_ui_frame(got, again));
    EXPECT_EQ(again.length, frames[i].frame.length);
    EXPECT_TRUE(std::equal(again.bytes.begin(), again.bytes.begin() + again.length, frames[i].frame.bytes.begin()));
  }
}

}  // namespace
}  // namespace tandrel::link::ax25
