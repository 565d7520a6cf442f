// The FSQ engine and the AX.25 application session behind the hub's one
// service-session interface: the four hub commands in, the results and
// (absent) events out, over both adapters.

#include "core/runtimes/zvk_session_adapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/core/runtimes/session_bench.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using session_test::SessionBench;
using session_test::SessionStation;
using transport::Ax25DeliveryMode;
using transport::Ax25OutboundMetadata;

// A frame size of 0 also turns binary_frames off, so the FSQ set (0) and the AX.25 set (256)
// differ in two fields. The mixed flags and levels act as markers: a set that was rebuilt or
// reordered on its way through an adapter would no longer compare equal.
BearerCapabilities adapter_capabilities(std::uint64_t frame_bytes) {
  BearerCapabilities c;
  c.max_frame_bytes = frame_bytes;
  c.service_flags = {true, false, true};
  c.native_levels = {1, 2, 3};
  c.binary_frames = frame_bytes != 0;
  c.valid = true;
  return c;
}

// Compares field by field, so a field added to BearerCapabilities goes unchecked until it is added
// here too.
bool same_capabilities(const BearerCapabilities& a, const BearerCapabilities& b) {
  return a.max_frame_bytes == b.max_frame_bytes && a.service_flags == b.service_flags &&
         a.native_levels == b.native_levels && a.binary_frames == b.binary_frames &&
         a.extended_waveform == b.extended_waveform && a.valid == b.valid;
}

// Leaves route, broadcast, verified and local_only at their defaults, so a test sets just the flag
// it is about.
ZvkChatCommand chat_to(std::string to, std::string text) {
  ZvkChatCommand c;
  c.destination = std::move(to);
  c.text = std::move(text);
  return c;
}

// Both adapters with what stands behind them.
struct AdapterBench {
  // The id source hands out next_id and then raises it. It reaches the member through this, so the
  // bench must stay where it was built; a copy would go on counting in the old object.
  AdapterBench()
      : dir("adapters"),
        engine(keldrin::test::fsq_station("k1abc", dir)),
        fsq(engine, adapter_capabilities(0)),
        station(bench.add("Q9AAA", 1)),
        ax(*station.session, adapter_capabilities(256), Ax25DeliveryMode::automatic, [this] { return next_id++; }) {}

  // Members are built in declaration order: dir before the engine made from it, bench before
  // station, and next_id before ax, whose id source uses it. Reordering them would hand a
  // constructor something that is not built yet.
  keldrin::test::TempDir dir;
  FsqEngine engine;
  FsqServiceSessionAdapter fsq;
  SessionBench bench;
  SessionStation& station;
  std::uint64_t next_id = 500;
  AxServiceSessionAdapter ax;
};

// One command with the answer wanted from each adapter. Status 0 is acceptance, 2 a command that
// is not chat, 3 a destination that cannot be written and 4 a text that is too large. ax_draws_id
// is kept apart from ax_status because a refused chat still uses up an id.
struct CommandRow {
  const char* name;
  ZvkServiceCommand command;
  std::uint32_t fsq_status;
  bool fsq_message_id;
  std::uint32_t ax_status;
  bool ax_draws_id;
  bool ax_group;
  bool ax_verified;
};

// The rows share one bench, so the queue length and the next id carry over from row to row and are
// checked as differences.
TEST(ZvkSessionAdapters, HubCommandsInResultsOutOverBothAdapters) {
  ZvkChatCommand broadcast = chat_to("", "hello all");
  broadcast.broadcast = true;
  // Asking for a verified group message is accepted over AX.25 but answered with verified false;
  // the directed chat with the same flag gets true.
  ZvkChatCommand group = chat_to("#Net", "to the net");
  group.verified = true;
  ZvkChatCommand verified = chat_to("q9bbb", "verified please");
  verified.verified = true;
  ZvkChatCommand unwritable = chat_to("no such station!", "x");
  ZvkChatCommand too_large = chat_to("q9bbb", std::string(5000, 'l'));
  const std::vector<CommandRow> rows = {
      {"directed chat", chat_to("w2xyz", "hi"), 0, true, 0, true, false, false},
      {"broadcast chat", broadcast, 0, true, 0, true, false, false},
      {"group chat", group, 0, true, 0, true, true, false},
      {"verified chat", verified, 0, true, 0, true, false, true},
      {"unwritable destination", unwritable, 3, false, 3, true, false, false},
      {"too large for AX.25", too_large, 0, true, 4, true, false, false},
      {"presence", ZvkPresenceCommand{"on the air"}, 2, false, 2, false, false, false},
      {"capability probe", ZvkCapabilityProbeCommand{"q9bbb"}, 2, false, 2, false, false, false},
      {"heard-list request", ZvkHeardRequestCommand{"q9bbb", 5}, 2, false, 2, false, false, false},
  };
  AdapterBench b;
  for (const CommandRow& row : rows) {
    const std::uint64_t queued_before = b.engine.session().snapshot().queued;
    const ZvkSubmitResult f = b.fsq.submit(row.command);
    EXPECT_EQ(f.status, row.fsq_status) << row.name;
    EXPECT_EQ(f.request_id, 0u) << row.name;
    EXPECT_EQ(!f.message_id.empty(), row.fsq_message_id) << row.name;
    if (row.fsq_message_id) {
      // rfind with start position 0 can match just at the front, which makes this a prefix test.
      EXPECT_EQ(f.message_id.rfind("mc-", 0), 0u) << row.name << ": " << f.message_id;
    }
    EXPECT_FALSE(f.group) << row.name;
    EXPECT_FALSE(f.verified) << row.name;
    EXPECT_EQ(b.engine.session().snapshot().queued, queued_before + (f.status == 0 ? 1 : 0)) << row.name;

    // The six chat rows draw 500 to 505, the two refused ones included, and the last three rows
    // draw nothing, so next_id ends at 506.
    const std::uint64_t id_before = b.next_id;
    const ZvkSubmitResult a = b.ax.submit(row.command);
    EXPECT_EQ(a.status, row.ax_status) << row.name;
    EXPECT_EQ(a.request_id, row.ax_draws_id ? id_before : 0u) << row.name;
    EXPECT_EQ(b.next_id, id_before + (row.ax_draws_id ? 1 : 0)) << row.name << ": one id per chat, none otherwise";
    EXPECT_TRUE(a.message_id.empty()) << row.name;
    EXPECT_EQ(a.group, row.ax_group) << row.name;
    EXPECT_EQ(a.verified, row.ax_verified) << row.name;

    // Events never come through an adapter, and a tick changes nothing.
    for (IZvkServiceSession* s : {static_cast<IZvkServiceSession*>(&b.fsq), static_cast<IZvkServiceSession*>(&b.ax)}) {
      // Seeded with a known value, so a poll that returns false and still writes to its argument
      // is caught.
      ZvkServiceEvent e = ZvkPresenceTransmitted{"untouched"};
      s->tick(b.bench.air.now());
      EXPECT_FALSE(s->poll_event(e)) << row.name;
      ASSERT_TRUE(std::holds_alternative<ZvkPresenceTransmitted>(e)) << row.name;
      EXPECT_EQ(std::get<ZvkPresenceTransmitted>(e).text, "untouched") << row.name;
    }
  }
  EXPECT_TRUE(same_capabilities(b.fsq.bearer_capabilities(), adapter_capabilities(0)));
  EXPECT_TRUE(same_capabilities(b.ax.bearer_capabilities(), adapter_capabilities(256)));
}

TEST(ZvkSessionAdapters, AxChatCarriesTheDrawnIdOverTheAir) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  SessionStation& b = bench.add("Q9BBB", 2);
  // Followed from the submit result to the sender's delivery entry. It must not be 0, which is
  // what a result without an id holds.
  std::uint64_t counter = 0x77;
  AxServiceSessionAdapter adapter(*a.session, adapter_capabilities(256), Ax25DeliveryMode::live,
                                  [&counter] { return counter++; });
  const ZvkSubmitResult r = adapter.submit(ZvkServiceCommand{chat_to("q9bbb", "over the adapter")});
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.request_id, 0x77u);
  bench.run(3s);
  const auto inbound = b.inbound();
  ASSERT_EQ(inbound.size(), 1u);
  const auto& m = inbound[0];
  EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "over the adapter");
  ASSERT_FALSE(a.deliveries.empty());
  EXPECT_EQ(a.deliveries.front().request_id, 0x77u) << "the session keeps an id the caller gave";
  // A missing id source is refused at construction, so it cannot first show up when a chat is
  // submitted.
  EXPECT_THROW(AxServiceSessionAdapter(*a.session, adapter_capabilities(256), Ax25DeliveryMode::live, nullptr),
               std::invalid_argument);
}

TEST(ZvkSessionAdapters, FsqChatRequestTable) {
  // Broadcast wins over a destination given beside it: K1ABC is dropped and allcall is set.
  ZvkChatCommand broadcast = chat_to("K1ABC", "to all");
  broadcast.broadcast = true;
  broadcast.local_only = true;
  SendRequest r = fsq_chat_send_request(broadcast);
  EXPECT_FALSE(r.destination.has_value());
  EXPECT_TRUE(r.allcall);
  EXPECT_EQ(r.text, "to all");
  EXPECT_EQ(r.local_only, std::optional<bool>(true));
  EXPECT_EQ(r.command, DirectedCommand::None);

  ZvkChatCommand routed = chat_to("W2XYZ", "Via Relays");
  // The route is split at semicolons, empty pieces are dropped and names are folded to lower case,
  // so this gives two hops and not four.
  routed.route = "RELAY1;;Relay2;";
  routed.verified = true;
  r = fsq_chat_send_request(routed);
  EXPECT_EQ(r.destination, std::optional<std::string>("w2xyz"));
  EXPECT_FALSE(r.allcall);
  EXPECT_EQ(r.text, "Via Relays") << "the text is never changed";
  EXPECT_EQ(r.route.hops, (std::vector<std::string>{"relay1", "relay2"}));
  // Unset is not the same as false here: a chat without local_only leaves the choice open in the
  // request.
  EXPECT_FALSE(r.local_only.has_value());

  // An empty destination without the broadcast flag must not turn into a call to all stations, so
  // it stays a set but empty string.
  r = fsq_chat_send_request(chat_to("", "no one"));
  EXPECT_EQ(r.destination, std::optional<std::string>("")) << "set even when empty";
  EXPECT_TRUE(r.route.hops.empty());
  r = fsq_chat_send_request(chat_to("#Net", "group"));
  EXPECT_EQ(r.destination, std::optional<std::string>("#net")) << "a group travels as any destination";
}

}  // namespace
}  // namespace tandrel
