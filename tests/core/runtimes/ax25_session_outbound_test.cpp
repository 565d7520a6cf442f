// Traffic leaving through the AX.25 application session: the numbering of
// operator chats and the memory of sent chats that repeat requests draw on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/runtimes/ax25_application_session.h"
#include "tests/core/runtimes/session_bench.h"

namespace tandrel::session_test {
namespace {

using namespace std::chrono_literals;
using transport::Ax25OutboundMetadata;
using transport::FsqOutboundMetadata;
using transport::OutboundMessage;
using transport::ServiceKind;
using transport::TransportTransmitResult;

// Marks an id the session made itself: 0xB5 sits in the top byte and a running count in the low
// bits, so the first numbered chat gets kTag | 1.
constexpr std::uint64_t kTag = 0xB5ull << 56;

// Leaves the metadata at its default, so the session has to supply the AX.25 metadata itself.
// session_chat, in contrast, starts out with an Ax25OutboundMetadata that a test can edit.
OutboundMessage bare_chat(const std::string& to, const std::string& text) {
  OutboundMessage m;
  m.destination = to;
  m.message_type = 1;
  m.delivery = ServiceKind::directed_chat;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  return m;
}

// nth counts from zero over the queued events alone, in the order they were collected. With too
// few of them the result is 0, which matches no tagged id. The bench must have ticked since the
// submission, or the event is not in deliveries yet.
std::uint64_t queued_request(const SessionStation& s, std::size_t nth) {
  std::size_t seen = 0;
  for (const auto& d : s.deliveries) {
    if (d.state != Ax25DeliveryState::queued) continue;
    if (seen++ == nth) return d.request_id;
  }
  return 0;
}

// The text is copied out while the mutex is still held, so the caller never touches the shared
// memory unlocked. The tests look stations up in lower case although the chats were addressed in
// upper case.
std::optional<std::string> remembered(SharedRepeatMemory& memory, const std::string& station,
                                      std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(memory.mutex);
  const auto match = memory.memory.find(station, now, "", 0, RepeatSource::ax1200);
  if (!match) return std::nullopt;
  return match->text;
}

// The rows share one session and depend on their order. The first two take kTag | 1 and kTag | 2,
// the next four must not use up a number, and so the last row gets kTag | 3.
TEST(Ax25SessionOutbound, OperatorChatsAreNumberedOthersPassUnchanged) {
  struct Case {
    const char* name;
    OutboundMessage message;
    bool session_numbered;
    std::uint64_t expected;  // 0: any id the endpoint gives
  };
  OutboundMessage fsq = bare_chat("Q9BBB", "fsq metadata");
  fsq.metadata = FsqOutboundMetadata{};
  OutboundMessage given = session_chat("Q9BBB", "given id");
  std::get<Ax25OutboundMetadata>(given.metadata).message_id = 0x1234;
  OutboundMessage broadcast = bare_chat("allcall", "to all");
  broadcast.flag = true;
  broadcast.delivery = ServiceKind::broadcast_chat;
  OutboundMessage group = session_chat("#net", "to the net");
  group.delivery = ServiceKind::group_message;
  std::get<Ax25OutboundMetadata>(group.metadata).group = "#net";
  OutboundMessage empty = bare_chat("Q9BBB", "");

  std::vector<Case> cases;
  cases.push_back({"no metadata", bare_chat("Q9BBB", "first"), true, kTag | 1});
  cases.push_back({"FSQ metadata is replaced", fsq, true, kTag | 2});
  cases.push_back({"caller's id", given, false, 0x1234});
  cases.push_back({"broadcast", broadcast, false, 0});
  cases.push_back({"group", group, false, 0});
  cases.push_back({"empty text", empty, false, 0});
  cases.push_back({"ids keep counting", session_chat("Q9BBB", "third"), true, kTag | 3});

  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  // Counts accepted rows only, because it indexes the queued events and a refused submission must
  // not shift that index.
  std::size_t queued = 0;
  for (Case& c : cases) {
    const TransportTransmitResult r = a.session->submit_outbound(std::move(c.message));
    // One tick, enough for the collected deliveries to include the queued event that is read
    // below.
    bench.run(20ms);
    if (r != TransportTransmitResult::accepted) {
      // A refusal is tolerated only for rows the session would not have numbered.
      EXPECT_FALSE(c.session_numbered) << c.name;
      continue;
    }
    const std::uint64_t id = queued_request(a, queued++);
    if (c.expected != 0) {
      EXPECT_EQ(id, c.expected) << c.name;
    } else {
      // Only the top byte is checked here: the endpoint may choose any id that does not look like
      // one of the session's own.
      EXPECT_NE(id >> 56, 0xB5u) << c.name;
    }
  }
}

// The first lookup comes straight after the submission, with no tick in between, so a note written
// on acceptance rather than on airing would show up there.
TEST(Ax25SessionOutbound, SentChatsReachTheRepeatMemoryOnceOnTheAir) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  auto memory = std::make_shared<SharedRepeatMemory>();
  a.session->set_shared_repeat_memory(memory);
  ASSERT_EQ(a.session->submit_outbound(bare_chat("Q9BBB", "remember me")), TransportTransmitResult::accepted);
  EXPECT_FALSE(remembered(*memory, "q9bbb", bench.air.now())) << "not before it is on the air";
  bench.run(3s);
  EXPECT_EQ(remembered(*memory, "q9bbb", bench.air.now()), "remember me");
}

// The stations run from Q9B10 to Q9B74, 65 in all, one more than the limit. Q9B10 must therefore
// be gone, while Q9B11 and Q9B74, the two ends of what remains, are still found.
TEST(Ax25SessionOutbound, AtMostSixtyFourChatsAreRemembered) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  auto memory = std::make_shared<SharedRepeatMemory>();
  a.session->set_shared_repeat_memory(memory);
  // Drains alone move the session's time on while the endpoint sends nothing.
  for (int i = 0; i < 65; ++i) {
    const std::string to = std::string("Q9B") + std::to_string(10 + i);
    ASSERT_EQ(a.session->submit_outbound(bare_chat(to, std::string("text ") + to)), TransportTransmitResult::accepted) << i;
    // Advancing the air and draining by hand leaves out service_endpoint, which bench.run would
    // call on each tick.
    bench.air.advance(20ms);
    a.session->drain_events(bench.air.now());
  }
  bench.run(60s);
  {
    // The inner block releases the mutex before remembered locks it again.
    const std::lock_guard lock(memory->mutex);
    EXPECT_EQ(memory->memory.size(), 64u);
  }
  EXPECT_FALSE(remembered(*memory, "q9b10", bench.air.now())) << "the oldest note made room";
  EXPECT_EQ(remembered(*memory, "q9b11", bench.air.now()), "text Q9B11");
  EXPECT_EQ(remembered(*memory, "q9b74", bench.air.now()), "text Q9B74");
}

// The drains are given explicit times, while bench.air stays at start until the run. The notes
// date from 0 s and 10 s, and the third submission comes at 70 s. With a limit of one minute, the
// ages are 70 s, which is over it, and 60 s, which is just within it.
TEST(Ax25SessionOutbound, NotesAgeOutWithThePolicy) {
  Ax25ApplicationSessionOptions o = session_options("Q9AAA", 1);
  o.station_actions.repeat_memory_min = 1;
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", o);
  auto memory = std::make_shared<SharedRepeatMemory>();
  a.session->set_shared_repeat_memory(memory);
  // Drains alone move the session's time on while the endpoint sends nothing.
  const auto start = bench.air.now();
  ASSERT_EQ(a.session->submit_outbound(bare_chat("Q9OLD", "old")), TransportTransmitResult::accepted);
  a.session->drain_events(start + 10s);
  ASSERT_EQ(a.session->submit_outbound(bare_chat("Q9EDGE", "edge")), TransportTransmitResult::accepted);
  a.session->drain_events(start + 70s);
  // Now the first note is 70 s old and goes; the second, exactly a minute old, stays.
  ASSERT_EQ(a.session->submit_outbound(bare_chat("Q9NEW", "new")), TransportTransmitResult::accepted);
  bench.run(5s);
  EXPECT_FALSE(remembered(*memory, "q9old", bench.air.now()));
  EXPECT_EQ(remembered(*memory, "q9edge", bench.air.now()), "edge");
  EXPECT_EQ(remembered(*memory, "q9new", bench.air.now()), "new");
}

// The oversized chat spends kTag | 1 although it is refused, so the chat that follows is known by
// kTag | 2.
TEST(Ax25SessionOutbound, RefusedAndFailedChatsLeaveNoNote) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  auto memory = std::make_shared<SharedRepeatMemory>();
  a.session->set_shared_repeat_memory(memory);
  // Too large: refused, but its id is spent.
  EXPECT_EQ(a.session->submit_outbound(bare_chat("Q9BIG", std::string(5000, 'x'))), TransportTransmitResult::too_large);
  ASSERT_EQ(a.session->submit_outbound(bare_chat("Q9BBB", "will fail")), TransportTransmitResult::accepted);
  // A failure reported for the request forgets it, so its airing is not noted.
  Ax25DeliveryEvent failed;
  failed.state = Ax25DeliveryState::failed;
  // The id has to match the accepted chat exactly, since the id is what ties the failure to the
  // request.
  failed.request_id = kTag | 2;
  a.session->push_delivery(failed);
  bench.run(3s);
  // Confirms that the failure above named the right request, and that the refused chat queued no
  // event of its own.
  EXPECT_EQ(queued_request(a, 0), kTag | 2);
  EXPECT_FALSE(remembered(*memory, "q9bbb", bench.air.now()));
  EXPECT_FALSE(remembered(*memory, "q9big", bench.air.now()));
  EXPECT_EQ(a.link->sent.size(), 1u) << "the chat itself still went out";
}

}  // namespace
}  // namespace tandrel::session_test
