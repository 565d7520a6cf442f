/*
 * Tests two frame links: one that carries AX.25 frames as KISS bytes and one that hands them to an
 * audio modem. On the KISS side received bytes go in through feed_bytes and whole frames come out
 * of poll_received_frame, while outgoing frames are queued by try_transmit_frame, taken one at a
 * time by begin_output and closed with complete_output or fail_output under the token it gave.
 * Expected bytes come from the KISS encoder itself, so these tests judge splitting, queueing and
 * counting. The audio link runs against a scripted modem whose fields the tests set directly.
 */
#include "core/ax25/frame_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "core/ax25/kiss.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::link::ax25 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ui_frame;

Bytes kiss_of(const Bytes& frame, std::uint8_t port = 0) {
  KissBuffer out;
  EXPECT_TRUE(encode_kiss_data(frame, out, port));
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

Bytes frame_bytes(const FrameEvent& e) { return {e.frame.bytes.begin(), e.frame.bytes.begin() + e.frame.length}; }

// The view borrows the vector's memory, so a temporary may be passed only where the view is used
// up within the same full expression, as in the calls below.
PacketView view_of(const Bytes& b) { return PacketView{b.data(), b.size()}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Transmitting needs this state first; receiving does not, since the receive tests below get their
// frames from links that were never connected.
void connect(KissFrameLink& link) { link.set_connection_state(KissConnectionState::connected); }

TEST(KissFrameLinkReceive, TwoFramesInAnySplit) {
  const Bytes first = ui_frame("first");
  const Bytes second = ui_frame("second \xC0\xDB");
  const Bytes stream = concat({kiss_of(first), kiss_of(second)});
  // Chunk size 1 puts a cut between every two bytes, so also inside the two-byte escapes that the
  // 0xC0 and 0xDB of the second frame turn into; the last size delivers both frames in one call.
  // Parser state must therefore survive from one feed_bytes call to the next.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, stream.size()}) {
    KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      link.feed_bytes(std::span(stream).subspan(i, std::min(chunk, stream.size() - i)));
    }
    auto a = link.poll_received_frame();
    auto b = link.poll_received_frame();
    ASSERT_TRUE(a && b) << "chunk " << chunk;
    EXPECT_FALSE(link.poll_received_frame());
    EXPECT_EQ(frame_bytes(*a), first);
    EXPECT_EQ(frame_bytes(*b), second);
    EXPECT_EQ(a->kind, FrameEvent::kFrame);
    EXPECT_TRUE(a->fcs_ok && a->ax25_ok);
    EXPECT_EQ(a->raw_length, first.size());
    EXPECT_EQ(a->sequence, 0u);
    EXPECT_EQ(a->span_sample_rate_hz, 0u);
    EXPECT_EQ(link.runtime_stats().received, 2u);
  }
}

TEST(KissFrameLinkReceive, WhatIsNotAFrameIsCounted) {
  const Bytes good = ui_frame("ok");
  struct Case {
    const char* name;
    Bytes stream;
    std::uint64_t received, malformed, nondata;
  };
  // One FEND and 772 bytes without a closing FEND: already one byte more than the largest encoded
  // frame, which is 772 bytes with both FENDs. The FEND that opens the next frame ends this one,
  // so the good frame after it is still received. It counts as malformed and not as nondata,
  // although its type byte 0x41 has a non-zero command nibble.
  Bytes too_long = {0xC0};
  too_long.insert(too_long.end(), 772, 0x41);
  // The three numbers are received, malformed and nondata. Nothing is counted for empty space
  // between FENDs or for bytes ahead of the first FEND. A well-formed KISS frame for another port,
  // or with a command other than data, is nondata; a data frame with a bad escape, or with a body
  // that does not decode as a UI frame, is malformed.
  const Case cases[] = {
      {"back-to-back FENDs", {0xC0, 0xC0, 0xC0}, 0, 0, 0},
      {"command frame", {0xC0, 0x01, 0x05, 0xC0}, 0, 0, 1},
      {"other port", kiss_of(good, 1), 0, 0, 1},
      {"body not a UI frame", kiss_of(Bytes(10, 0x40)), 0, 1, 0},
      {"bad escape", {0xC0, 0x00, 0xDB, 0x41, 0xC0}, 0, 1, 0},
      {"bytes before any FEND", concat({Bytes{0x41, 0x42}, kiss_of(good)}), 1, 0, 0},
      {"overlong then a frame", concat({too_long, kiss_of(good)}), 1, 1, 0},
  };
  for (const Case& c : cases) {
    KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
    link.feed_bytes(c.stream);
    const FrameLinkRuntimeStats s = link.runtime_stats();
    EXPECT_EQ(s.received, c.received) << c.name;
    EXPECT_EQ(s.malformed, c.malformed) << c.name;
    EXPECT_EQ(s.nondata_ignored, c.nondata) << c.name;
    std::uint64_t polled = 0;
    while (auto e = link.poll_received_frame()) {
      EXPECT_EQ(frame_bytes(*e), good) << c.name;
      ++polled;
    }
    EXPECT_EQ(polled, c.received) << c.name;
  }
}

TEST(KissFrameLinkReceive, PortLargerThan15BecomesZeroAndPortsAreSeparate) {
  KissFrameLink link(20, KissChannelAccessMode::tnc_managed);
  link.feed_bytes(kiss_of(ui_frame(), 0));
  EXPECT_TRUE(link.poll_received_frame());
  KissFrameLink twelve(12, KissChannelAccessMode::tnc_managed);
  // Port 12 makes the type byte 0xC0, the same value as FEND, so it travels escaped and the link
  // must unescape it before comparing ports. The port 0 frame ahead of it is counted as ignored
  // and not queued.
  twelve.feed_bytes(concat({kiss_of(ui_frame(), 0), kiss_of(ui_frame("twelve"), 12)}));
  auto e = twelve.poll_received_frame();
  ASSERT_TRUE(e);
  EXPECT_EQ(frame_bytes(*e), ui_frame("twelve"));
  EXPECT_EQ(twelve.runtime_stats().nondata_ignored, 1u);
}

TEST(KissFrameLinkReceive, FullQueueDropsOldest) {
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  // The queue holds 128 frames, so the 129th pushes out n0 and leaves n1 to n128: one polled below
  // and 127 after it. The received counter includes the frame that was dropped.
  for (int i = 0; i < 129; ++i) {
    std::string text(1, 'n');  // appended: gcc 12 -O3 misreads "n" + ...
    text += std::to_string(i);
    link.feed_bytes(kiss_of(ui_frame(text)));
  }
  EXPECT_EQ(link.runtime_stats().dropped, 1u);
  EXPECT_EQ(link.runtime_stats().received, 129u);
  auto oldest = link.poll_received_frame();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(frame_bytes(*oldest), ui_frame("n1"));
  int rest = 0;
  while (link.poll_received_frame()) ++rest;
  EXPECT_EQ(rest, 127);
}

TEST(KissFrameLinkReceive, ResetStreamDropsPartialFrame) {
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  const Bytes k = kiss_of(ui_frame("partial"));
  link.feed_bytes(std::span(k).first(10));
  link.reset_stream();
  link.feed_bytes(std::span(k).subspan(10));  // the tail's FEND opens a new frame, nothing ends
  EXPECT_FALSE(link.poll_received_frame());
  // This frame's opening FEND directly follows the one left by the tail, which makes an empty
  // frame between them; that is skipped without being counted, so malformed stays 0.
  link.feed_bytes(kiss_of(ui_frame("whole")));
  auto e = link.poll_received_frame();
  ASSERT_TRUE(e);
  EXPECT_EQ(frame_bytes(*e), ui_frame("whole"));
  EXPECT_EQ(link.runtime_stats().malformed, 0u);
}

TEST(KissFrameLinkTransmit, ResultsByState) {
  const Bytes frame = ui_frame();
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
  EXPECT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::not_connected);
  link.set_connection_state(KissConnectionState::connecting);
  EXPECT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::not_connected);
  // A frame that can never go is rejected whatever the connection.
  EXPECT_EQ(link.try_transmit_frame(view_of(Bytes(15, 0x82))), FrameTransmitResult::rejected);
  link.set_connection_state(KissConnectionState::connected);
  EXPECT_EQ(link.try_transmit_frame(view_of(Bytes(15, 0x82))), FrameTransmitResult::rejected);
  EXPECT_EQ(link.try_transmit_frame(PacketView{}), FrameTransmitResult::rejected);
  // 128 frames fill the transmit queue, since nothing here calls begin_output. The next one gets
  // busy, which unlike rejected means that a later try can succeed. The queued counter rises for
  // accepted frames only, and the rejected counter stays 0 in spite of the refusals above.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::accepted);
  EXPECT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::busy);
  EXPECT_EQ(link.runtime_stats().queued, 128u);
  EXPECT_EQ(link.runtime_stats().rejected, 0u);
  EXPECT_FALSE(link.transmit_complete());
}

TEST(KissFrameLinkTransmit, OutputCycleAndTokens) {
  KissFrameLink link(3, KissChannelAccessMode::tnc_managed);
  link.set_connection_state(KissConnectionState::connected);
  KissBuffer out;
  std::uint64_t token = 0;
  EXPECT_TRUE(link.transmit_complete());
  EXPECT_FALSE(link.begin_output(out, token));
  const Bytes a = ui_frame("a");
  const Bytes b = ui_frame("b");
  ASSERT_EQ(link.try_transmit_frame(view_of(a)), FrameTransmitResult::accepted);
  ASSERT_EQ(link.try_transmit_frame(view_of(b)), FrameTransmitResult::accepted);
  ASSERT_TRUE(link.begin_output(out, token));
  EXPECT_EQ(token, 1u);
  EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + out.length), kiss_of(a, 3));
  EXPECT_FALSE(link.begin_output(out, token));  // one frame in flight at a time

  link.complete_output(2);  // stale token: nothing happens
  EXPECT_EQ(link.runtime_stats().handed_over, 0u);
  KissBuffer next;
  std::uint64_t next_token = 0;
  EXPECT_FALSE(link.begin_output(next, next_token));
  link.fail_output(7, KissLinkFailure::unspecified);
  EXPECT_FALSE(link.transmit_failed());

  link.complete_output(1);
  EXPECT_EQ(link.runtime_stats().handed_over, 1u);
  EXPECT_FALSE(link.transmit_complete());
  ASSERT_TRUE(link.begin_output(next, next_token));
  EXPECT_EQ(next_token, 2u);
  EXPECT_EQ(Bytes(next.bytes.begin(), next.bytes.begin() + next.length), kiss_of(b, 3));
  // transmit_complete becomes true after a failure too: it says that nothing is queued or in
  // flight, not that the frames got out. A caller needs transmit_failed to tell the two apart.
  link.fail_output(2, KissLinkFailure::unspecified);
  EXPECT_TRUE(link.transmit_failed());
  EXPECT_EQ(link.runtime_stats().failed, 1u);
  EXPECT_TRUE(link.transmit_complete());
  link.clear_transmit_failure();
  EXPECT_FALSE(link.transmit_failed());
}

TEST(KissFrameLinkTransmit, DisconnectAndDiscard) {
  struct Case {
    const char* name;
    bool in_flight;
    int queued;
    bool disconnect;  // else discard_queued_output
    std::uint64_t failed;
    bool failed_flag, dropped_flag;
  };
  // The failed counter takes in each lost frame, so a disconnect with one in flight and two queued
  // adds 3. The flags tell which kind was lost: transmit_failed stands for the frame in flight,
  // transmit_dropped for queued ones. discard_queued_output leaves the frame in flight alone, and
  // while there is one it does not raise transmit_dropped, even though 2 queued frames are gone.
  const Case cases[] = {
      {"disconnect, one in flight, two queued", true, 2, true, 3, true, true},
      {"disconnect, two queued", false, 2, true, 2, false, true},
      {"disconnect, one in flight", true, 0, true, 1, true, false},
      {"discard, one in flight, two queued", true, 2, false, 2, false, false},
      {"discard, two queued", false, 2, false, 2, false, true},
  };
  for (const Case& c : cases) {
    KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
    connect(link);
    const Bytes frame = ui_frame();
    for (int i = 0; i < c.queued + (c.in_flight ? 1 : 0); ++i) link.try_transmit_frame(view_of(frame));
    KissBuffer out;
    std::uint64_t token = 0;
    if (c.in_flight) {
      ASSERT_TRUE(link.begin_output(out, token)) << c.name;
    }
    if (c.disconnect) {
      link.set_connection_state(KissConnectionState::disconnected);
    } else {
      EXPECT_EQ(link.discard_queued_output(), static_cast<std::size_t>(c.queued)) << c.name;
    }
    EXPECT_EQ(link.runtime_stats().failed, c.failed) << c.name;
    EXPECT_EQ(link.transmit_failed(), c.failed_flag) << c.name;
    EXPECT_EQ(link.transmit_dropped(), c.dropped_flag) << c.name;
    // A disconnect leaves nothing pending, but after a discard the frame in flight still has to be
    // completed or failed.
    EXPECT_EQ(link.transmit_complete(), c.disconnect || !c.in_flight) << c.name;
  }
  // A newly accepted frame clears the dropped flag; the setter state survives.
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
    connect(link);
  link.try_transmit_frame(view_of(ui_frame()));
  link.set_connection_state(KissConnectionState::disconnected);
  ASSERT_TRUE(link.transmit_dropped());
  link.set_connection_state(KissConnectionState::connected);
  EXPECT_TRUE(link.transmit_dropped());
  link.try_transmit_frame(view_of(ui_frame()));
  EXPECT_FALSE(link.transmit_dropped());
  link.clear_transmit_dropped();
  link.set_connection_state(KissConnectionState::connected);  // unchanged: nothing happens
  // Still 1 from the disconnect above: setting the same state again did not throw away the frame
  // queued since.
  EXPECT_EQ(link.runtime_stats().failed, 1u);
  EXPECT_EQ(link.connection_state(), KissConnectionState::connected);
}

TEST(KissFrameLinkTransmit, DisconnectDropsPartialReceive) {
  KissFrameLink link(0, KissChannelAccessMode::tnc_managed);
    connect(link);
  const Bytes k = kiss_of(ui_frame("cut"));
  // Holds back just the closing FEND. If the disconnect kept the partial frame, that last byte
  // would complete it; instead it arrives with no frame to end.
  link.feed_bytes(std::span(k).first(k.size() - 1));
  link.set_connection_state(KissConnectionState::disconnected);
  link.feed_bytes(std::span(k).last(1));
  EXPECT_FALSE(link.poll_received_frame());
}

TEST(KissFrameLinkCarrier, EventsOnlyInCarrierSenseMode) {
  KissFrameLink managed(0, KissChannelAccessMode::tnc_managed);
  connect(managed);
  managed.set_channel_busy(true);
  EXPECT_FALSE(managed.channel_busy());
  EXPECT_FALSE(managed.poll_status_event());

  KissFrameLink sensing(0, KissChannelAccessMode::carrier_sense);
  connect(sensing);
  sensing.set_channel_busy(true);
  sensing.set_channel_busy(true);  // unchanged: no second event
  EXPECT_TRUE(sensing.channel_busy());
  EXPECT_TRUE(sensing.medium_busy());
  EXPECT_TRUE(sensing.heard_busy());
  sensing.set_channel_busy(false);
  auto on = sensing.poll_status_event();
  auto off = sensing.poll_status_event();
  ASSERT_TRUE(on && off);
  EXPECT_EQ(on->type, ModemEventType::channel_busy);
  EXPECT_TRUE(on->state);
  EXPECT_TRUE(on->text.empty());
  EXPECT_EQ(off->type, ModemEventType::channel_busy);
  EXPECT_FALSE(off->state);
  EXPECT_FALSE(sensing.poll_status_event());

  // The state was left idle and i = 0 sets busy, so each of the 130 calls is a change and queues
  // an event. The queue keeps 128, and the 2 pushed out go into the same dropped counter that lost
  // frames use.
  for (int i = 0; i < 130; ++i) sensing.set_channel_busy(i % 2 == 0);
  EXPECT_EQ(sensing.runtime_stats().dropped, 2u);
  auto first = sensing.poll_status_event();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->state);  // events 0 and 1 went; event 2 (busy) is the oldest left
}

TEST(KissFrameLink, CapabilitiesByMode) {
  KissFrameLink managed(0, KissChannelAccessMode::tnc_managed);
  managed.set_transmit_handover_allowance(std::chrono::milliseconds(250));
  const FrameLinkCapabilities m = managed.capabilities();
  EXPECT_FALSE(m.local_modem);
  EXPECT_TRUE(m.external_tnc);
  EXPECT_FALSE(m.reports_channel_busy);
  EXPECT_FALSE(m.local_audio);
  EXPECT_TRUE(m.reports_transmit_complete);
  EXPECT_TRUE(m.link_channel_access);
  EXPECT_EQ(m.max_frame_bytes, 384u);
  EXPECT_EQ(m.link_kind, FrameLinkKind::kiss_tnc);
  EXPECT_EQ(m.handover_allowance, std::chrono::milliseconds(250));
  const FrameLinkCapabilities c = KissFrameLink(0, KissChannelAccessMode::carrier_sense).capabilities();
  EXPECT_TRUE(c.reports_channel_busy);
  EXPECT_FALSE(c.link_channel_access);
  EXPECT_EQ(c.handover_allowance, std::chrono::milliseconds(0));
}

// The transport thread feeds received bytes and writes queued frames while the
// pump thread polls and transmits, as they do in the KISS runtime.
TEST(KissFrameLink, TransportAndPumpThreads) {
  constexpr int kFramesIn = 400;
  constexpr int kFramesOut = 300;
  KissFrameLink link(0, KissChannelAccessMode::carrier_sense);
  connect(link);
  std::atomic<bool> pump_done{false};
  // Filled by the transport thread alone and read here only after join, so it needs no lock.
  std::vector<Bytes> written;

  std::thread transport([&] {
    Bytes stream;
    for (int i = 0; i < kFramesIn; ++i) {
      const Bytes k = kiss_of(ui_frame("in " + std::to_string(i)));
      stream.insert(stream.end(), k.begin(), k.end());
    }
    std::size_t fed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (fed < stream.size()) {
        const std::size_t n = std::min<std::size_t>(13, stream.size() - fed);
        link.feed_bytes(std::span(stream).subspan(fed, n));
        fed += n;
        // Busy after every third piece: fed = 13 and 26 give idle, 39 gives busy. Carrier events
        // therefore keep coming between the received frames.
        link.set_channel_busy((fed / 13) % 3 == 0);
      }
      KissBuffer out;
      std::uint64_t token = 0;
      if (link.begin_output(out, token)) {
        written.emplace_back(out.bytes.begin(), out.bytes.begin() + out.length);
        link.complete_output(token);
      }
      // pump_done is read before transmit_complete for a reason: once it is set no more frames
      // will be queued, so an empty link is then final. The other way round, a frame accepted
      // between the two reads could be left unwritten.
      if (fed == stream.size() && pump_done.load() && link.transmit_complete()) break;
      if (fed == stream.size()) std::this_thread::yield();
    }
  });

  std::vector<Bytes> received;
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    while (auto e = link.poll_received_frame()) received.push_back(frame_bytes(*e));
    while (link.poll_status_event()) {
    }
    // On busy, sent stays the same and the next turn offers the same frame again, so the frames
    // enter the queue in order and without gaps.
    if (sent < kFramesOut) {
      const Bytes frame = ui_frame("out " + std::to_string(sent));
      const FrameTransmitResult r = link.try_transmit_frame(view_of(frame));
      ASSERT_NE(r, FrameTransmitResult::rejected);
      if (r == FrameTransmitResult::accepted) ++sent;
    }
    (void)link.channel_busy();
    (void)link.transmit_complete();
    (void)link.capabilities();
    const FrameLinkRuntimeStats s = link.runtime_stats();
    // received also counts frames that were later pushed out of a full queue, so it reaches 400
    // even when this loop falls behind.
    if (sent == kFramesOut && s.received == kFramesIn) break;
    std::this_thread::yield();
  }
  pump_done = true;
  transport.join();
  while (auto e = link.poll_received_frame()) received.push_back(frame_bytes(*e));

  const FrameLinkRuntimeStats s = link.runtime_stats();
  EXPECT_EQ(s.received, static_cast<std::uint64_t>(kFramesIn));
  EXPECT_EQ(s.malformed, 0u);
  EXPECT_EQ(s.queued, static_cast<std::uint64_t>(kFramesOut));
  EXPECT_EQ(s.handed_over, static_cast<std::uint64_t>(kFramesOut));
  // Frames lost to a full received queue are counted; the rest arrive whole and in order.
  // (dropped also counts carrier events lost to a full status queue).
  EXPECT_GE(received.size() + s.dropped, static_cast<std::size_t>(kFramesIn));
  EXPECT_LE(received.size(), static_cast<std::size_t>(kFramesIn));
  int last = -1;
  for (const Bytes& f : received) {
    Ax25UiFrameView v;
    ASSERT_TRUE(decode_ui_frame(f, v));
    // The payload is "in " and a number, so the digits start at offset 3. Strictly rising numbers
    // rule out repeats and reordering but allow the gaps that dropped frames leave.
    const int n = std::stoi(std::string(v.info.begin() + 3, v.info.end()));
    EXPECT_GT(n, last);
    last = n;
  }
  // No loss is allowed in this direction, because a full transmit queue answers busy instead of
  // dropping a frame.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kFramesOut));
  for (int i = 0; i < kFramesOut; ++i) EXPECT_EQ(written[i], kiss_of(ui_frame("out " + std::to_string(i)))) << i;
}

// Scripted modem: the tests fill its event and frame queues and set its flags, and the link sees
// them through the Modem interface. It renders no audio, so a transmission does not end by itself;
// a test sets complete to true to finish it. The defaults describe an idle modem that takes binary
// frames.
class FakeModem final : public Modem {
 public:
  const ModemConfig& config() const override { return config_; }
  void reconfigure(const ModemConfig& c) override { config_ = c; }
  void reset_receive() override {}
  void reset_transmit() override {}
  void process_receive_audio(AudioFrameView) override {}
  std::optional<ModemEvent> poll_event() override {
    if (events.empty()) return std::nullopt;
    ModemEvent e = events.front();
    events.pop_front();
    return e;
  }
  std::optional<FrameEvent> poll_frame_event() override {
    if (frames.empty()) return std::nullopt;
    FrameEvent e = frames.front();
    frames.pop_front();
    return e;
  }
  ModemRuntimeStats runtime_stats() const override { return stats; }
  bool channel_busy() const override { return busy; }
  void begin_transmit(std::string_view) override {}
  bool supports_binary_frames() const override { return binary; }
  // Copies the bytes, as the view need not outlive the call. A refusal changes neither last_frame
  // nor complete, so it leaves no trace of a transmission.
  bool begin_transmit_frame(PacketView frame) override {
    if (!accept_frames) return false;
    last_frame.assign(frame.data, frame.data + frame.size);
    complete = false;
    return true;
  }
  std::size_t render_transmit_audio(MutableAudioFrameView) override { return 0; }
  bool transmit_complete() const override { return complete; }

  ModemConfig config_;
  std::deque<ModemEvent> events;
  std::deque<FrameEvent> frames;
  ModemRuntimeStats stats;
  bool busy = false;
  bool binary = true;
  bool accept_frames = true;
  bool complete = true;
  Bytes last_frame;
};

TEST(Ax1200AudioFrameLink, TransmitResults) {
  FakeModem modem;
  Ax1200AudioFrameLink link(modem);
  const Bytes frame = ui_frame("audio");
  EXPECT_EQ(link.try_transmit_frame(PacketView{}), FrameTransmitResult::rejected);
  EXPECT_EQ(link.try_transmit_frame(PacketView{frame.data(), 385}), FrameTransmitResult::rejected);
  ASSERT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::accepted);
  EXPECT_EQ(modem.last_frame, frame);
  EXPECT_FALSE(link.transmit_complete());
  EXPECT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::busy);  // previous still sending
  modem.complete = true;
  // The modem now refuses although it is idle. The link reports busy and not rejected, so the
  // caller may offer the frame again, and transmitted stays at the one accepted frame.
  modem.accept_frames = false;
  EXPECT_EQ(link.try_transmit_frame(view_of(frame)), FrameTransmitResult::busy);
  EXPECT_EQ(link.runtime_stats().transmitted, 1u);

  FakeModem text_only;
  text_only.binary = false;
  Ax1200AudioFrameLink text_link(text_only);
  // Without binary support the modem can never take the frame, so the answer is rejected. The
  // empty last_frame shows that the frame was not even offered, since this fake would have
  // accepted and recorded it.
  EXPECT_EQ(text_link.try_transmit_frame(view_of(frame)), FrameTransmitResult::rejected);
  EXPECT_TRUE(text_only.last_frame.empty());
}

TEST(Ax1200AudioFrameLink, PassesEventsAndCountsFrames) {
  FakeModem modem;
  FrameEvent good;
  good.kind = FrameEvent::kFrame;
  FrameEvent rejected;
  rejected.kind = FrameEvent::kRejectedCapture;
  modem.frames = {good, rejected, good};
  ModemEvent carrier;
  carrier.type = ModemEventType::channel_busy;
  modem.events = {carrier};
  // Just one rejected capture is queued, yet the modem's counter says 5, so the checks below show
  // that rejected and dropped are taken from the modem's statistics. received is 2 for three
  // polled events: the rejected capture is passed on but not counted as a frame.
  modem.stats.captures_rejected = 5;
  modem.stats.frame_queue_drops = 6;
  modem.busy = true;
  Ax1200AudioFrameLink link(modem);
  std::vector<std::uint32_t> kinds;
  while (auto e = link.poll_received_frame()) kinds.push_back(e->kind);
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{0, 1, 0}));
  ASSERT_TRUE(link.poll_status_event());
  EXPECT_FALSE(link.poll_status_event());
  EXPECT_TRUE(link.channel_busy());
  EXPECT_TRUE(link.heard_busy());
  const FrameLinkRuntimeStats s = link.runtime_stats();
  EXPECT_EQ(s.received, 2u);
  EXPECT_EQ(s.rejected, 5u);
  EXPECT_EQ(s.dropped, 6u);
  EXPECT_EQ(s.malformed + s.queued + s.handed_over + s.failed + s.nondata_ignored, 0u);
  // The counters the hub reads every turn agree with the statistics.
  const FrameLinkDropCounts d = link.drop_counts();
  EXPECT_EQ(d.dropped, s.dropped);
  EXPECT_EQ(d.too_long, s.too_long);
  EXPECT_EQ(d.other_port, s.other_port);
  const FrameLinkCapabilities c = link.capabilities();
  EXPECT_TRUE(c.local_modem && c.local_audio && c.reports_channel_busy && c.reports_transmit_complete);
  EXPECT_FALSE(c.external_tnc || c.link_channel_access);
  EXPECT_EQ(c.link_kind, FrameLinkKind::sound_card_modem);
  EXPECT_FALSE(link.transmit_failed());
  EXPECT_FALSE(link.last_transmit_audio_ended());
  EXPECT_FALSE(link.receive_sample_on_air(100, 48000));
}

}  // namespace
}  // namespace tandrel::link::ax25
