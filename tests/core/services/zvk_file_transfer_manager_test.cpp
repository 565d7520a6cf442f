/*
 * Drives one transfer manager as its host would, with the other station played by hand-written
 * messages and time by a fake clock. A test feeds messages in, services the manager, takes its
 * actions and reports their outcomes, then compares the replies, events, snapshots and counters.
 * The receiving tests cover offers, data, polls, finishes and expiry; the sending tests cover
 * refusals, bursts, cancels, watchdogs and retention. Two tests put the store on a writer thread
 * behind a gate, to show that replies wait for the disk while the host's calls do not.
 */
#include "core/services/zvk_file_transfer_manager.h"
#include "core/services/zvk_store_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/zvk_memory_store.h"

namespace tandrel::transport {
namespace {

using keldrin::test::FakeClock;
using keldrin::test::GatedTransferStore;
using keldrin::test::MemoryFileSource;
using keldrin::test::MemoryTransferStore;
using EventType = ZvkFileTransferEventType;
using namespace std::chrono_literals;

// The pattern is fixed: byte 0 is 3, byte 1 is 10, and byte 37 wraps from 262 to 6. It repeats
// after 256 bytes, so neighbouring blocks of 100 differ.
std::vector<std::uint8_t> file_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

ZvkFileManifest transfer_manifest_for(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size,
                             std::uint32_t object_id = 5) {
  return keldrin::test::test_manifest(bytes, block_size, object_id, "pic.jpg");
}

// Cuts the true bytes of one block out of the file and signs them for the given session. With 250
// bytes in blocks of 100, index 2 takes the 50 bytes from offset 200. The index must lie within
// the block count, since the iterators are not checked.
ZvkFileData data_for(const std::vector<std::uint8_t>& bytes, const ZvkFileManifest& m, std::uint32_t session,
                     std::uint32_t index) {
  ZvkFileData d;
  d.session_id = session;
  d.object_id = m.object_id;
  d.block_index = index;
  const auto length = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, index);
  d.bytes.assign(bytes.begin() + index * m.block_size, bytes.begin() + index * m.block_size + length);
  d.check = zvk_file_data_crc(session, m.object_id, index, d.bytes);
  return d;
}

// One manager driven as its host would, with the other station scripted.
struct Host {
  FakeClock clock;
  // Kept under its concrete type so that tests can read its counters even when another store
  // stands in front of it.
  std::shared_ptr<MemoryTransferStore> store = std::make_shared<MemoryTransferStore>();
  ZvkFileTransferManagerConfig config;
  std::unique_ptr<ZvkFileTransferManager> m;
  std::vector<ZvkFileTransferEvent> events;

  // `front` may put another store in front of the memory store.
  explicit Host(ZvkFileTransferManagerConfig c = {},
                const std::function<std::shared_ptr<IZvkTransferStore>(std::shared_ptr<MemoryTransferStore>)>& front =
                    {})
      : config(std::move(c)) {
    // Tests that do not care about callsigns leave it empty. It is set before the manager is
    // built, because the manager takes its configuration on construction.
    if (config.own_station.empty()) config.own_station = "N0AAA";
    // front is called here, while the host is still being constructed, so whatever it writes to
    // must already exist.
    m = std::make_unique<ZvkFileTransferManager>(config, front ? front(store) : store);
  }

  // Delivers at the current time and does nothing else: the clock stands still, and replies and
  // events wait in the manager until drain() or collect().
  void in(std::string_view from, const ZvkFileMessage& msg) { m->on_inbound(from, msg, clock.now()); }

  // Takes every action, reports it transmitted, and returns them.
  std::vector<ZvkFileTxAction> drain() {
    // Reporting each outcome before the next poll lets an exchange run on, so one drain can return
    // a whole burst and the poll after it. Messages from the other side must be fed in by the
    // test.
    std::vector<ZvkFileTxAction> out;
    while (auto a = m->poll_tx_action()) {
      // The outcome goes first because the next line moves the action away.
      m->on_tx_outcome(a->intent_id, ZvkFileTxOutcome::transmitted, clock.now());
      out.push_back(std::move(*a));
    }
    collect();
    return out;
  }
  void collect() {
    ZvkFileTransferEvent e;
    while (m->poll_event(e)) events.push_back(e);
  }
  void service(FakeClock::duration step = 10ms) {
    // Moves the clock and then services at the new time, so the step is the time that has passed
    // for the manager. Actions are left alone: a test that never drains plays a bearer that takes
    // nothing.
    m->service(clock.advance(step), false);
    collect();
  }
  std::vector<EventType> types() const {
    std::vector<EventType> t;
    for (const auto& e : events) t.push_back(e.type);
    return t;
  }
};

// The one action taken, when it is a T.
template <typename T>
std::optional<T> only(const std::vector<ZvkFileTxAction>& actions) {
  // Empty both for a wrong type and for any count other than one, so a surplus reply fails a test
  // just as a missing one does.
  if (actions.size() != 1 || !std::holds_alternative<T>(actions[0].message)) return std::nullopt;
  return std::get<T>(actions[0].message);
}

// ---- receiving side ---------------------------------------------------------

TEST(ZvkFileManagerReceive, OfferAnswersByRule) {
  // The file has 1000 bytes, so a limit of 999 is the nearest one that must refuse it.
  const auto bytes = file_bytes(1000);
  struct Case {
    const char* what;
    void (*change)(ZvkFileOffer&, ZvkFileTransferManagerConfig&, MemoryTransferStore&);
    ZvkFileOfferResult result;
  };
  const Case cases[] = {
      {"accepted", [](ZvkFileOffer&, ZvkFileTransferManagerConfig&, MemoryTransferStore&) {},
       ZvkFileOfferResult::accepted},
      {"session 0", [](ZvkFileOffer& o, ZvkFileTransferManagerConfig&, MemoryTransferStore&) { o.session_id = 0; },
       ZvkFileOfferResult::invalid_manifest},
      {"not taking files",
       [](ZvkFileOffer&, ZvkFileTransferManagerConfig& c, MemoryTransferStore&) { c.accept_incoming = false; },
       ZvkFileOfferResult::declined},
      {"empty file",
       [](ZvkFileOffer& o, ZvkFileTransferManagerConfig&, MemoryTransferStore&) {
         o.manifest.file_size = 0;
         o.manifest.block_size = 0;
         o.manifest.block_count = 0;
       },
       ZvkFileOfferResult::declined},
      {"version", [](ZvkFileOffer& o, ZvkFileTransferManagerConfig&, MemoryTransferStore&) { o.manifest.version = 3; },
       ZvkFileOfferResult::unsupported_version},
      {"too large",
       [](ZvkFileOffer&, ZvkFileTransferManagerConfig& c, MemoryTransferStore&) { c.limits.max_file_size = 999; },
       ZvkFileOfferResult::too_large},
      {"byte budget",
       [](ZvkFileOffer&, ZvkFileTransferManagerConfig& c, MemoryTransferStore&) { c.max_incoming_bytes = 999; },
       ZvkFileOfferResult::no_room},
      {"store full", [](ZvkFileOffer&, ZvkFileTransferManagerConfig&, MemoryTransferStore& s) { s.room_bytes = 10; },
       ZvkFileOfferResult::no_room},
  };
  for (const auto& c : cases) {
    ZvkFileOffer offer{41, transfer_manifest_for(bytes, 100)};
    ZvkFileTransferManagerConfig config;
    auto store = std::make_shared<MemoryTransferStore>();
    // Changes are made before the manager exists, since it is built from this configuration and
    // store.
    c.change(offer, config, *store);
    Host h(config);
    h.store = store;
    // The host has already built a manager over its own store, so it is built again over the one
    // the case prepared.
    h.m = std::make_unique<ZvkFileTransferManager>(h.config, store);
    h.in("K1BBB", offer);
    const auto actions = h.drain();
    const auto reply = only<ZvkFileOfferReply>(actions);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->result, static_cast<std::uint8_t>(c.result)) << c.what;
    // The session id is echoed in refusals too, even when it is the invalid 0, so the sender can
    // match the reply to its offer.
    EXPECT_EQ(reply->session_id, offer.session_id) << c.what;
    const bool accepted = c.result == ZvkFileOfferResult::accepted;
    // A refusal offers no burst and raises no event, so the host hears of a transfer only when it
    // was accepted.
    EXPECT_EQ(reply->burst_blocks, accepted ? 16 : 0) << c.what;
    EXPECT_EQ(h.events.size(), accepted ? 1u : 0u) << c.what;
  }
}

TEST(ZvkFileManagerReceive, RepeatedOfferGetsTheSameReplyAndConflictsAreRefused) {
  Host h;
  const auto bytes = file_bytes(1000);
  const ZvkFileOffer offer{41, transfer_manifest_for(bytes, 100)};
  h.in("K1BBB", offer);
  const auto first = h.drain();
  ASSERT_TRUE(only<ZvkFileOfferReply>(first));
  // A block arrives between the two offers. The second reply still says that block 0 is missing,
  // which shows that it is the stored first reply and not a new one made from the present state.
  h.in("K1BBB", data_for(bytes, offer.manifest, 41, 0));
  h.in("k1bbb", offer);  // other spelling, same station
  const auto again = h.drain();
  const auto reply = only<ZvkFileOfferReply>(again);
  ASSERT_TRUE(reply);
  // The reply goes to the spelling used last, although the callsigns are matched without regard to
  // case.
  EXPECT_EQ(again[0].peer, "k1bbb");
  EXPECT_EQ(reply->summary.first_missing, 0u);  // the very reply sent first
  std::size_t started = 0;
  for (const auto t : h.types()) started += t == EventType::incoming_started ? 1 : 0;
  EXPECT_EQ(started, 1u);

  // Same session and object but another file name: the manifest must match in full for an offer to
  // count as a repeat.
  ZvkFileOffer other = offer;
  other.manifest.file_name = "other.jpg";
  h.in("K1BBB", other);
  EXPECT_EQ(only<ZvkFileOfferReply>(h.drain())->result,
            static_cast<std::uint8_t>(ZvkFileOfferResult::session_conflict));
}

TEST(ZvkFileManagerReceive, PerStationLimitAndSupersedingReoffer) {
  Host h;
  const auto bytes = file_bytes(500);
  // Sessions 100 to 103 carry objects 10 to 13, four different files from one station, which fills
  // its share.
  for (std::uint32_t i = 0; i < 4; ++i) h.in("K1BBB", ZvkFileOffer{100 + i, transfer_manifest_for(bytes, 100, 10 + i)});
  h.drain();
  h.in("K1BBB", ZvkFileOffer{200, transfer_manifest_for(bytes, 100, 99)});
  const auto busy = h.drain();
  ASSERT_TRUE(only<ZvkFileOfferReply>(busy));
  EXPECT_EQ(only<ZvkFileOfferReply>(busy)->result, static_cast<std::uint8_t>(ZvkFileOfferResult::busy));
  // The suggested wait lies from 250 ms up to but not including 1500 ms, so the test checks the
  // range and not one value.
  EXPECT_GE(only<ZvkFileOfferReply>(busy)->retry_after_ms, 250u);
  EXPECT_LT(only<ZvkFileOfferReply>(busy)->retry_after_ms, 1500u);
  // The same file as session 100 under a new session does not count and
  // replaces the old one.
  h.in("K1BBB", ZvkFileOffer{300, transfer_manifest_for(bytes, 100, 10)});
  EXPECT_EQ(only<ZvkFileOfferReply>(h.drain())->result, static_cast<std::uint8_t>(ZvkFileOfferResult::accepted));
  ASSERT_GE(h.events.size(), 2u);
  // The old session's cancellation comes just before the new session's start, so it is the second
  // event from the end.
  const auto& superseded = h.events[h.events.size() - 2];
  EXPECT_EQ(superseded.type, EventType::incoming_cancelled);
  EXPECT_TRUE(superseded.superseded);
  EXPECT_EQ(superseded.session_id, 100u);
}

TEST(ZvkFileManagerReceive, CrossingOffersTheLowerCallsignKeepsItsOwn) {
  const auto bytes = file_bytes(300);
  struct Case {
    const char* own;
    bool yields;
  };
  // The peer is K1BBB. AAA1 sorts before it, keeps its own offer and answers busy; ZZZ9 sorts
  // after it and accepts the peer's offer. Both stations apply the same rule, so exactly one of
  // two crossing offers goes ahead.
  for (const Case c : {Case{"AAA1", true}, Case{"ZZZ9", false}}) {
    ZvkFileTransferManagerConfig config;
    config.own_station = c.own;
    Host h(config);
    ASSERT_NE(h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr),
              0u);
    h.service();
    // The offers cross only if ours has gone out, so it is drained before the peer's arrives.
    ASSERT_TRUE(only<ZvkFileOffer>(h.drain()));  // our offer is on the air
    h.in("k1bbb", ZvkFileOffer{9, transfer_manifest_for(bytes, 100, 6)});
    const auto reply = h.drain();
    ASSERT_TRUE(only<ZvkFileOfferReply>(reply)) << c.own;
    EXPECT_EQ(only<ZvkFileOfferReply>(reply)->result,
              static_cast<std::uint8_t>(c.yields ? ZvkFileOfferResult::busy : ZvkFileOfferResult::accepted))
        << c.own;
  }
}

TEST(ZvkFileManagerReceive, DuplicateBlocksAndProtocolViolation) {
  Host h;
  const auto bytes = file_bytes(1000);
  const auto m = transfer_manifest_for(bytes, 100);
  h.in("K1BBB", ZvkFileOffer{41, m});
  h.in("K1BBB", data_for(bytes, m, 41, 0));
  h.drain();
  // Taken after the first block was reported, so that any event from the repeated block would
  // show.
  const auto events_before = h.events.size();
  h.in("K1BBB", data_for(bytes, m, 41, 0));  // identical again: nothing
  h.in("K1BBB", ZvkFilePoll{41, m.object_id, 1});
  auto status = only<ZvkFileStatus>(h.drain());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result, static_cast<std::uint8_t>(ZvkFileStatusResult::receiving));
  EXPECT_EQ(status->summary.first_missing, 1u);
  EXPECT_EQ(h.events.size(), events_before);

  auto changed = data_for(bytes, m, 41, 0);
  changed.bytes[0] ^= 0xFF;
  // The check is computed again over the changed bytes, so the block passes its checksum and is
  // caught by comparison with the block already held. Without this it would count as line noise.
  changed.check = zvk_file_data_crc(41, m.object_id, 0, changed.bytes);
  h.in("K1BBB", changed);
  h.in("K1BBB", data_for(bytes, m, 41, 1));  // ignored from now on
  h.in("K1BBB", ZvkFilePoll{41, m.object_id, 2});
  status = only<ZvkFileStatus>(h.drain());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result, static_cast<std::uint8_t>(ZvkFileStatusResult::protocol_violation));
  // Just the first block reached the store: the repeat, the conflicting copy and the later block 1
  // were not written.
  EXPECT_EQ(h.store->block_writes, 1u);
}

TEST(ZvkFileManagerReceive, LastDataTimeFollowsCheckedBlocksOnly) {
  Host h;
  const auto bytes = file_bytes(1000);
  const auto m = transfer_manifest_for(bytes, 100);
  EXPECT_FALSE(h.m->last_data_received().has_value());
  h.in("K1BBB", ZvkFileOffer{41, m});
  // An accepted offer is not data and leaves the time unset.
  EXPECT_FALSE(h.m->last_data_received().has_value());
  h.in("K1BBB", data_for(bytes, m, 41, 0));
  const auto first = h.clock.now();
  ASSERT_TRUE(h.m->last_data_received().has_value());
  EXPECT_EQ(*h.m->last_data_received(), first);
  // Time moves on, so a wrongly accepted block would visibly change the recorded time.
  h.clock.advance(3s);
  auto bad = data_for(bytes, m, 41, 1);
  bad.check ^= 1;  // fails its check: not counted as data
  h.in("K1BBB", bad);
  EXPECT_EQ(*h.m->last_data_received(), first);
  h.in("K1BBB", data_for(bytes, m, 41, 1));
  EXPECT_EQ(*h.m->last_data_received(), h.clock.now());
}

TEST(ZvkFileManagerReceive, RepeatedPollWaitsOnceInTheQueue) {
  Host h;
  const auto bytes = file_bytes(1000);
  const auto m = transfer_manifest_for(bytes, 100);
  h.in("K1BBB", ZvkFileOffer{41, m});
  h.drain();
  h.in("K1BBB", ZvkFilePoll{41, m.object_id, 1});
  h.in("K1BBB", ZvkFilePoll{41, m.object_id, 1});
  h.in("K1BBB", ZvkFilePoll{41, 0, 1});  // object 0 means any
  h.in("K1BBB", ZvkFilePoll{41, 12345, 1});  // another object: ignored
  h.in("K1BBB", ZvkFilePoll{999, m.object_id, 1});  // unknown session
  const auto actions = h.drain();
  // Five polls give three replies. The first two are identical and share one; the poll for object
  // 0 has its own because its reply echoes 0; the poll for a wrong object gets none; and the
  // unknown session is answered so that its sender can tell.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(std::get<ZvkFileStatus>(actions[0].message).object_id, m.object_id);
  EXPECT_EQ(std::get<ZvkFileStatus>(actions[1].message).object_id, 0u);
  EXPECT_EQ(std::get<ZvkFileStatus>(actions[2].message).result,
            static_cast<std::uint8_t>(ZvkFileStatusResult::unknown_session));
}

// A host whose store, on the manager's own writer thread, sits behind a gate
// the test shuts and opens.
ZvkFileTransferManagerConfig writer_thread_config() {
  ZvkFileTransferManagerConfig c;
  c.store_writer_thread = true;
  return c;
}
struct GatedHost {
  // Must be declared before the host: the lambda below fills it while the host is being
  // constructed. In the other order this member would be initialised afterwards and lose the
  // pointer.
  std::shared_ptr<GatedTransferStore> disk;
  Host h;
  GatedHost()
      : h(writer_thread_config(), [this](std::shared_ptr<MemoryTransferStore> inner) {
          disk = std::make_shared<GatedTransferStore>(std::move(inner));
          return disk;
        }) {}
};

// With the store on the writer thread the host's calls never wait for the
// disk (a shut gate would hang them), and the acceptance, the status and the
// finish reply each go out only once the store has done what they tell.
TEST(ZvkStoreWriter, AManagerRepliesOnlyOnceTheDiskIsDone) {
  GatedHost gated;
  Host& h = gated.h;
  const std::shared_ptr<GatedTransferStore>& disk = gated.disk;
  const auto bytes = file_bytes(450);
  const auto m = transfer_manifest_for(bytes, 100);
  ZvkFileFinish finish{41, m.object_id, {}};
  // A finish names the file by the first 8 bytes of its digest, which must equal those of the
  // manifest.
  std::copy_n(m.sha256.begin(), 8, finish.digest_prefix.begin());
  // Each step: the messages go in and the host turns while the disk is shut;
  // then the disk finishes and the one reply follows.
  const auto step = [&](const std::vector<ZvkFileMessage>& messages) {
    disk->shut();
    // Everything goes in while the gate is shut. A call that waited for the disk would hang here,
    // and an early reply would be caught by the empty drain.
    for (const auto& message : messages) h.in("K1BBB", message);
    h.service();
    EXPECT_TRUE(h.drain().empty()) << "a reply before the disk was done";
    disk->open();
    // Lets the writer thread's work finish before the next pass, so the result does not depend on
    // thread timing.
    h.m->settle_store();
    h.service();
    return h.drain();
  };
  // An offer or a finish repeated while the store works is answered once.
  const auto accepted = only<ZvkFileOfferReply>(step({ZvkFileOffer{41, m}, ZvkFileOffer{41, m}}));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->result, static_cast<std::uint8_t>(ZvkFileOfferResult::accepted));
  std::vector<ZvkFileMessage> burst;
  for (std::uint32_t i = 0; i < m.block_count; ++i) burst.push_back(data_for(bytes, m, 41, i));
  // The poll follows five blocks (450 bytes in blocks of 100) that are not yet on disk. Its status
  // must wait for them and then report first_missing as 5.
  burst.push_back(ZvkFilePoll{41, m.object_id, 1});
  const auto status = only<ZvkFileStatus>(step(burst));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->summary.first_missing, m.block_count);
  // Compared with the blocks reported as held: the status may not promise a block that is not yet
  // durable.
  EXPECT_EQ(disk->durable_writes(), m.block_count);
  const auto done = only<ZvkFileFinishReply>(step({finish, finish}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, static_cast<std::uint8_t>(ZvkFileFinishResult::complete));
  EXPECT_EQ(h.types().back(), EventType::incoming_completed);
  // The store must not have been called from the test's own thread, which is the one that makes
  // all the host calls.
  EXPECT_FALSE(disk->callers().contains(std::this_thread::get_id()));
}

// A service pass with nothing in the manager's tables still takes whatever
// the writer thread finished since the last pass: each reply, and the hourly
// expiry's outcome, comes out of the first service after the disk is done,
// with no settling by the host.
TEST(ZvkStoreWriter, AQuietServiceTakesWhatTheWriterFinished) {
  const auto bytes = file_bytes(250);
  const auto m = transfer_manifest_for(bytes, 100);
  ZvkFileFinish finish{41, m.object_id, {}};
  std::copy_n(m.sha256.begin(), 8, finish.digest_prefix.begin());
  struct Case {
    const char* name;
    std::function<void(Host&)> ask;
    std::size_t replies;
  };
  // The expiry case owes no reply, but its work must still be collected. In the last case a
  // foreign task sits ahead of the lookup in the writer's queue; it yields no reply, and it must
  // not hide the one behind it.
  const std::vector<Case> cases = {
      {"finish of a session nobody knows (a store lookup)", [&](Host& h) { h.in("K1BBB", finish); }, 1},
      {"offer (the store opens the receive)", [&](Host& h) { h.in("K1BBB", ZvkFileOffer{41, m}); }, 1},
      {"the hourly expiry", [](Host& h) { h.clock.advance(3601s); }, 0},
      {"a sharing service's task ahead of a lookup",
       [&](Host& h) {
         ASSERT_TRUE(h.m->store_writer().submit_task([] {}));
         h.in("K1BBB", finish);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedHost gated;
    Host& h = gated.h;
    const std::shared_ptr<GatedTransferStore>& disk = gated.disk;
    // The first pass starts a partial expiry of its own. It is run and settled here, so that the
    // outstanding work counted later belongs to the case.
    h.service();
    h.m->settle_store();
    ASSERT_EQ(h.m->store_work_outstanding(), 0u);
    disk->shut();
    c.ask(h);
    // This pass happens with the gate shut, so the work stays outstanding and the drain after it
    // is empty.
    h.service();
    EXPECT_TRUE(h.drain().empty());
    EXPECT_GE(h.m->store_work_outstanding(), 1u);
    disk->open();
    // Waits for the writer alone and does not settle the manager, so the service pass that follows
    // has to pick up the results by itself.
    h.m->store_writer().wait_idle();
    h.service();
    EXPECT_EQ(h.drain().size(), c.replies);
    EXPECT_EQ(h.m->store_work_outstanding(), 0u);
  }
}

TEST(ZvkFileManagerReceive, FinishAnswers) {
  Host h;
  const auto bytes = file_bytes(250);
  const auto m = transfer_manifest_for(bytes, 100);
  ZvkFileFinish finish{41, m.object_id, {}};
  std::copy_n(m.sha256.begin(), 8, finish.digest_prefix.begin());
  h.in("K1BBB", finish);  // nothing known yet
  EXPECT_EQ(only<ZvkFileFinishReply>(h.drain())->result, static_cast<std::uint8_t>(ZvkFileFinishResult::unknown));
  h.in("K1BBB", ZvkFileOffer{41, m});
  h.in("K1BBB", data_for(bytes, m, 41, 0));
  h.in("K1BBB", finish);
  const auto early = h.drain();
  // The queue also holds the reply to the offer, so the finish reply is taken from the back.
  EXPECT_EQ(std::get<ZvkFileFinishReply>(early.back().message).result,
            static_cast<std::uint8_t>(ZvkFileFinishResult::incomplete));
  ZvkFileFinish wrong = finish;
  // Two of the three blocks are still missing, yet the answer is a mismatch and not incomplete:
  // the digest prefix is compared before completeness.
  wrong.digest_prefix[0] ^= 1;
  h.in("K1BBB", wrong);
  EXPECT_EQ(only<ZvkFileFinishReply>(h.drain())->result,
            static_cast<std::uint8_t>(ZvkFileFinishResult::digest_mismatch));
  // Blocks 1 and 2, of 100 and 50 bytes, complete the 250-byte file, and the same finish message
  // now succeeds.
  h.in("K1BBB", data_for(bytes, m, 41, 1));
  h.in("K1BBB", data_for(bytes, m, 41, 2));
  h.in("K1BBB", finish);
  EXPECT_EQ(only<ZvkFileFinishReply>(h.drain())->result, static_cast<std::uint8_t>(ZvkFileFinishResult::complete));
  ASSERT_EQ(h.events.back().type, EventType::incoming_completed);
  EXPECT_EQ(h.events.back().completed.size, 250u);
  // The file is already delivered, so an abort can no longer undo it. The sender is told so, and
  // the host hears nothing.
  h.in("K1BBB", ZvkFileAbort{41, 0, 7});
  EXPECT_EQ(only<ZvkFileAbortReply>(h.drain())->result,
            static_cast<std::uint8_t>(ZvkFileAbortResult::already_complete));
  EXPECT_EQ(h.events.back().type, EventType::incoming_completed);  // no event for that abort
  // Once pruned, the store still knows the file.
  h.service(11min);
  // The empty list shows that the session is forgotten, so the answer below has to come from the
  // store. A sender whose finish reply was lost can still learn that the file arrived.
  EXPECT_TRUE(h.m->snapshots().empty());
  h.in("K1BBB", finish);
  EXPECT_EQ(only<ZvkFileFinishReply>(h.drain())->result, static_cast<std::uint8_t>(ZvkFileFinishResult::complete));
}

TEST(ZvkFileManagerReceive, IdleExpiryAndRadioStop) {
  const auto bytes = file_bytes(1000);
  const auto m = transfer_manifest_for(bytes, 100);
  // A lapse of 0 switches the expiry off: after the same ten idle minutes the session is still
  // listed and its last event is the progress of block 0.
  for (const std::int64_t lapse : {10, 0}) {
    ZvkFileTransferManagerConfig config;
    config.session_lapse_min = lapse;
    Host h(config);
    h.in("K1BBB", ZvkFileOffer{41, m});
    h.in("K1BBB", data_for(bytes, m, 41, 0));
    h.drain();
    h.service(9min);
    EXPECT_EQ(h.m->snapshots().size(), 1u);
    // Brings the idle time from 9 to exactly 10 minutes, which is already enough to expire.
    h.service(1min);
    EXPECT_EQ(h.events.back().type, lapse > 0 ? EventType::incoming_expired : EventType::incoming_progress);
    EXPECT_EQ(h.m->snapshots().empty(), lapse > 0);
  }
  Host h;
  h.in("K1BBB", ZvkFileOffer{41, m});
  h.in("K1BBB", data_for(bytes, m, 41, 0));
  h.in("K1BBB", data_for(bytes, m, 41, 1));
  h.drain();
  h.m->abandon_all();
  h.collect();
  ASSERT_EQ(h.events.back().type, EventType::incoming_expired);
  // The flag tells the host that the receive ended because the radio stopped and not through
  // idleness, although both raise the same event type.
  EXPECT_TRUE(h.events.back().radio_stopped);
  EXPECT_EQ(h.events.back().blocks_done, 2u);
  // The same file offered later resumes from what was kept.
  h.in("K1BBB", ZvkFileOffer{42, m});
  const auto reply = only<ZvkFileOfferReply>(h.drain());
  ASSERT_TRUE(reply);
  // Blocks 0 and 1 were kept, so the new session 42 starts at block 2, and the start event reports
  // the same two blocks.
  EXPECT_EQ(reply->summary.first_missing, 2u);
  EXPECT_EQ(h.events.back().blocks_done, 2u);
}

TEST(ZvkFileManager, EndedIncomingTransfersAreBounded) {
  Host h;
  const auto bytes = file_bytes(100);
  for (std::uint32_t s = 1; s <= 300; ++s) {
    h.in("K1BBB", ZvkFileOffer{s, transfer_manifest_for(bytes, 10, 1000 + s)});
    h.in("K1BBB", ZvkFileAbort{s, 0, 0});
    // Gives each transfer its own end time, so which one ended longest ago is clear.
    h.clock.advance_ms(1);
  }
  h.drain();
  h.service();
  const auto snaps = h.m->snapshots();
  ASSERT_EQ(snaps.size(), kZvkFileQueueBound);
  // Of 300 ended sessions 256 stay listed, so sessions 1 to 44 are dropped and 45 is the oldest
  // left.
  EXPECT_EQ(snaps.front().session_id, 45u);  // the longest-ended went first
}

TEST(ZvkFileManager, PartialExpiryRunsHourly) {
  Host h;
  // The manager is called directly, because the host's service() would move the clock as well. The
  // first pass already runs one expiry, and the hour counts from there: nothing at 3599 s, the
  // second at 3601 s.
  h.m->service(h.clock.now(), false);
  EXPECT_EQ(h.store->expire_calls, 1);
  const auto start = h.clock.now();
  h.m->service(start + 3599s, false);
  EXPECT_EQ(h.store->expire_calls, 1);
  h.m->service(start + 3601s, false);
  EXPECT_EQ(h.store->expire_calls, 2);
}

TEST(ZvkFileManager, ReplyQueueIsBoundedAndCountsDrops) {
  Host h;
  // Each poll names a different unknown session, so no reply can be merged with another and 300 of
  // them compete for 256 places.
  for (std::uint32_t s = 1; s <= 300; ++s) h.in("K1BBB", ZvkFilePoll{s, 1, 1});
  const auto d = h.m->diagnostics();
  EXPECT_EQ(d.pending.size(), kZvkFileQueueBound);
  // 300 - 256 = 44 replies are dropped, the oldest first, which leaves session 45 at the front.
  EXPECT_EQ(d.counters.responses_dropped, 44u);
  const auto actions = h.drain();
  ASSERT_EQ(actions.size(), kZvkFileQueueBound);
  EXPECT_EQ(std::get<ZvkFileStatus>(actions.front().message).session_id, 45u);  // the oldest went
}

TEST(ZvkFileManager, EventQueueCoalescesAndDropsProgressFirstButNeverFinalEvents) {
  Host h;
  const auto bytes = file_bytes(40000);
  // 300 incoming progress events, then the file's end.
  const auto m = transfer_manifest_for(bytes, 100);
  h.in("K1BBB", ZvkFileOffer{41, m});
  // The file has 400 blocks and 300 arrive, so this transfer stays open and yields progress but no
  // final event. Nothing collects events during the test, so they pile up in the manager.
  for (std::uint32_t i = 0; i < 300; ++i) h.in("K1BBB", data_for(bytes, m, 41, i));
  // Fill with final events from many short transfers.
  for (std::uint32_t s = 0; s < 300; ++s) {
    const auto small = file_bytes(10);
    auto sm = transfer_manifest_for(small, 10, 1000 + s);
    // The manifest now claims a digest the content does not have. The finish copies its prefix
    // from the same altered digest, so it passes the prefix check and the transfer fails when the
    // content is verified.
    sm.sha256[0] ^= 1;  // will not verify
    // Every small transfer has a station of its own, because the limit per station would otherwise
    // answer some of the offers with busy.
    const std::string from = "S" + std::to_string(s);
    h.in(from, ZvkFileOffer{s + 1, sm});
    h.in(from, data_for(small, sm, s + 1, 0));
    ZvkFileFinish f{s + 1, sm.object_id, {}};
    std::copy_n(sm.sha256.begin(), 8, f.digest_prefix.begin());
    h.in(from, f);
  }
  std::size_t failed = 0;
  ZvkFileTransferEvent e;
  while (h.m->poll_event(e)) failed += e.type == EventType::incoming_failed ? 1 : 0;
  // 300 final events are more than the 256 that a bounded queue holds, so this passes only if
  // final events are exempt from the bound. What gave way is counted as dropped below.
  EXPECT_EQ(failed, 300u);  // every final event survived the bound
  EXPECT_GT(h.m->diagnostics().counters.events_dropped, 0u);
}

// ---- sending side -----------------------------------------------------------

TEST(ZvkFileManagerSend, SendFileRefusals) {
  const auto bytes = file_bytes(100);
  struct Case {
    std::string destination;
    bool null_source;
    std::size_t source_size;
    std::uint64_t manifest_size;
    const char* error;
  };
  // The first three destinations name no single station, the mixed-case Cq included. The last case
  // has one byte more in the source than in the manifest.
  const Case cases[] = {
      {"", false, 100, 100, "reliable file transfer needs one specific destination station"},
      {"ALLCALL", false, 100, 100, "reliable file transfer needs one specific destination station"},
      {"Cq", false, 100, 100, "reliable file transfer needs one specific destination station"},
      {"K1BBB", true, 100, 100, "no file source"},
      {"K1BBB", false, 0, 0, "the file is empty"},
      {"K1BBB", false, 101, 100, "file size does not match the manifest"},
  };
  for (const auto& c : cases) {
    Host h;
    auto m = transfer_manifest_for(bytes, 10);
    m.file_size = c.manifest_size;
    std::string error;
    // The source is made to the size of the case, while the manifest's size is set separately, so
    // the two can disagree.
    const auto source = c.null_source ? nullptr : std::make_shared<MemoryFileSource>(file_bytes(c.source_size));
    EXPECT_EQ(h.m->send_file(c.destination, source, m, &error), 0u) << c.error;
    EXPECT_EQ(error, c.error);
  }
  Host h;
  auto unsafe = transfer_manifest_for(bytes, 10);
  unsafe.file_name = "a|b";
  std::string error;
  EXPECT_EQ(h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), unsafe, &error), 0u);
  EXPECT_EQ(error, "the manifest fails local validation");
  auto long_media = transfer_manifest_for(bytes, 10);
  long_media.media_type = std::string(128, 'x');
  // An overlong media type is replaced by a general one and does not refuse the file, unlike an
  // unsafe name. The id is 1, so the refused call before it used up no id.
  ASSERT_EQ(h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), long_media, nullptr), 1u);
  h.service();
  const auto offer = only<ZvkFileOffer>(h.drain());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.media_type, "application/octet-stream");

  ZvkFileTransferManagerConfig bad;
  // Without a single allowed retry the sender cannot start. send_file reports that at once and
  // leaves no transfer that can never proceed.
  bad.offer_timing.retries = 0;
  Host refused(bad);
  EXPECT_EQ(refused.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 10), &error),
            0u);
  EXPECT_EQ(error, "the transfer could not be started");
}

TEST(ZvkFileManagerSend, OneTransferAtATimeAndBurstsByPollTxBurst) {
  Host h;
  const auto bytes = file_bytes(1000);
  const auto first = h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100),
                                    nullptr);
  const auto second = h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100, 6),
                                     nullptr);
  // The second file gets its id at once but waits: the drain below finds one offer, and it is for
  // object 5.
  EXPECT_EQ(second, first + 1);
  h.service();
  const auto offers = h.drain();
  const auto offer = only<ZvkFileOffer>(offers);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->manifest.object_id, 5u);
  // Nothing is held yet and the receiver allows bursts of 16, so the whole ten-block file may go
  // out in one.
  h.in("K1BBB", ZvkFileOfferReply{offer->session_id, 5, 0, 0, 16, {0, 0, 0}, 0});
  h.collect();
  ASSERT_EQ(h.events.size(), 1u);
  ASSERT_EQ(h.events.back().type, EventType::outgoing_accepted);
  // Ten blocks: poll_tx_burst hands out four at a time in burst order.
  auto burst = h.m->poll_tx_burst(4);
  ASSERT_EQ(burst.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(std::get<ZvkFileData>(burst[i].message).block_index, i);
  // The four outcomes are still due, so no further blocks are handed out. A host that forgets to
  // report outcomes stalls the transfer.
  EXPECT_TRUE(h.m->poll_tx_burst(4).empty());  // outcomes still missing
  for (const auto& a : burst) h.m->on_tx_outcome(a.intent_id, ZvkFileTxOutcome::transmitted, h.clock.now());
  // Four progress reports in a row leave one event with the last values.
  h.collect();
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[1].type, EventType::outgoing_progress);
  // The merged event carries the newest totals: 4 blocks of 100 bytes, so 400 bytes transmitted.
  EXPECT_EQ(h.events[1].blocks_on_air, 4u);
  EXPECT_EQ(h.events[1].bytes_transmitted, 400u);
  burst = h.m->poll_tx_burst(4);
  ASSERT_EQ(burst.size(), 4u);
  // The second call continues the same burst at block 4, without repeating or skipping one.
  EXPECT_EQ(std::get<ZvkFileData>(burst[0].message).block_index, 4u);
}

TEST(ZvkFileManagerSend, BurstCapFromTheOfferReply) {
  Host h;
  const auto bytes = file_bytes(2000);
  h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr);
  h.service();
  const auto offer = only<ZvkFileOffer>(h.drain());
  ASSERT_TRUE(offer);
  const auto session = offer->session_id;
  // The reply allows 4 blocks in a burst although the file has 20, so the sender must stop after
  // four and poll.
  h.in("K1BBB", ZvkFileOfferReply{session, 5, 0, 0, 4, {0, 0, 0}, 0});
  const auto actions = h.drain();
  ASSERT_EQ(actions.size(), 5u);  // four blocks, then the poll
  EXPECT_TRUE(std::holds_alternative<ZvkFilePoll>(actions[4].message));
}

TEST(ZvkFileManagerSend, RefusingTransmitterEndsTheTransfer) {
  Host h;
  const auto bytes = file_bytes(1000);
  h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr);
  h.service();
  const auto offer = only<ZvkFileOffer>(h.drain());
  ASSERT_TRUE(offer);
  const auto session = offer->session_id;
  h.in("K1BBB", ZvkFileOfferReply{session, 5, 0, 0, 16, {0, 0, 0}, 0});
  // Nine failures in a row are put up with, and a data block is still offered each time. After the
  // ninth the next action is an abort, so the loop count is the exact limit.
  for (int i = 0; i < 9; ++i) {
    auto a = h.m->poll_tx_action();
    ASSERT_TRUE(a);
    ASSERT_TRUE(std::holds_alternative<ZvkFileData>(a->message)) << i;
    h.m->on_tx_outcome(a->intent_id, ZvkFileTxOutcome::failed, h.clock.now());
  }
  auto abort = h.drain();
  ASSERT_TRUE(only<ZvkFileAbort>(abort));
  h.in("K1BBB", ZvkFileAbortReply{session, 5, 0});
  h.collect();
  ASSERT_EQ(h.events.back().type, EventType::outgoing_failed);
  // The reason names our own transmitter, so the host can tell this from a silent peer.
  EXPECT_EQ(h.events.back().failure_reason, static_cast<std::uint8_t>(ZvkFileSenderFailureReason::transmitter_refused));
}

TEST(ZvkFileManagerSend, CancelWithSettleGraceReportsOnce) {
  ZvkFileTransferManagerConfig config;
  // With a settle time set, the cancel is reported to the host at once and the abort to the peer
  // follows in the background.
  config.cancel_settle_ms = 60000;
  Host h(config);
  const auto bytes = file_bytes(1000);
  const auto id = h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr);
  h.service();
  ASSERT_TRUE(only<ZvkFileOffer>(h.drain()));
  ASSERT_TRUE(h.m->cancel_transfer(id));
  h.collect();
  ASSERT_EQ(h.events.back().type, EventType::outgoing_cancelled);
  EXPECT_EQ(h.events.back().cancel_outcome, kZvkCancelSettledAtOnce);
  h.service();
  ASSERT_TRUE(only<ZvkFileAbort>(h.drain()));
  EXPECT_FALSE(h.m->awaiting_response());  // a settled cancel holds nothing back
  const auto count = h.events.size();
  // Goes past the 60 s settle time with no answer to the abort. The end was already reported, so a
  // second event here would tell the host twice.
  h.service(61s);
  EXPECT_EQ(h.events.size(), count);
  // The transfer stays listed but inactive: it is over, and its retention has not run out.
  ASSERT_EQ(h.m->snapshots().size(), 1u);
  EXPECT_FALSE(h.m->snapshots()[0].active);
}

TEST(ZvkFileManagerSend, StopAndWatchdog) {
  const auto bytes = file_bytes(1000);
  {
    Host h;
    const auto id = h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100),
                                   nullptr);
    h.service();
    ASSERT_TRUE(only<ZvkFileOffer>(h.drain()));
    // Unlike a cancel, this ends the transfer without an abort, as fits a radio that can no longer
    // send. The offer had gone out, so the outcome is no answer and not silent.
    ASSERT_TRUE(h.m->stop_outgoing_transfer(id, ZvkFileSenderFailureReason::radio_stopped));
    h.collect();
    EXPECT_EQ(h.events.back().type, EventType::outgoing_failed);
    EXPECT_EQ(h.events.back().cancel_outcome, kZvkCancelNoAnswer);
    EXPECT_TRUE(h.drain().empty());  // no abort goes out
  }
  {
    ZvkFileTransferManagerConfig config;
    // 600000 ms is 10 minutes, and the passes below step by one minute.
    config.offer_watchdog_ms = 600000;
    Host h(config);
    h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr);
    h.m->automatic_traffic_held = true;
    // Twenty minutes under the hold are twice the watchdog time, so they must not count towards
    // it.
    for (int i = 0; i < 20; ++i) h.service(1min);  // held: never stopped
    EXPECT_TRUE(h.events.empty());
    h.m->automatic_traffic_held = false;
    // The bearer never takes the offer: the watchdog ends it 10 minutes
    // after the hold ended.
    h.service(1min);
    // The first pass after the hold starts the count. These nine bring it to 9 minutes, and the
    // next pass makes it 10. The offer is never drained, which is what keeps it from being sent.
    for (int i = 0; i < 9; ++i) h.service(1min);
    EXPECT_TRUE(h.events.empty());
    h.service(1min);
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events.back().type, EventType::outgoing_failed);
    EXPECT_EQ(h.events.back().failure_reason,
              static_cast<std::uint8_t>(ZvkFileSenderFailureReason::offer_never_sent));
    // The peer never heard of this transfer, so the end is silent and needs no abort.
    EXPECT_EQ(h.events.back().cancel_outcome, kZvkCancelSilent);
  }
}

// A stopped transfer is still listed for its retention and then forgotten,
// the others staying in their order; retention 0 forgets it at the next pass.
TEST(ZvkFileManagerSend, AnEndedTransferIsKeptForItsRetentionThenForgotten) {
  const auto bytes = file_bytes(1000);
  struct Case {
    std::int64_t retention_min;
    FakeClock::duration kept_for;  // still listed after this long
  };
  // kept_for is one minute short of the retention, so the transfer must still be listed then and
  // be gone a minute later. For retention 0 the field plays no part.
  for (const Case c : {Case{10, 9min}, Case{3, 2min}, Case{0, 0min}}) {
    SCOPED_TRACE(c.retention_min);
    ZvkFileTransferManagerConfig config;
    config.ended_retention_min = c.retention_min;
    Host h(config);
    const auto first = h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes),
                                      transfer_manifest_for(bytes, 100, 5), nullptr);
    h.service();
    ASSERT_TRUE(only<ZvkFileOffer>(h.drain()));
    const auto second = h.m->send_file("K1CCC", std::make_shared<MemoryFileSource>(bytes),
                                       transfer_manifest_for(bytes, 100, 6), nullptr);
    ASSERT_TRUE(h.m->stop_outgoing_transfer(first, ZvkFileSenderFailureReason::radio_stopped));
    // Reads the ids in snapshot order, so the comparisons check the order of the list as well as
    // its members.
    const auto listed = [&] {
      std::vector<std::uint64_t> ids;
      for (const auto& s : h.m->snapshots()) {
        if (s.outgoing) ids.push_back(s.transfer_id);
      }
      return ids;
    };
    if (c.retention_min > 0) {
      // The retention counts from the pass that notes the end and not from the stop call, so this
      // short pass comes first: 1 ms, then 9 min, then 1 min reaches 10.
      h.service(1ms);  // the pass that stamps its end
      h.service(c.kept_for);
      EXPECT_EQ(listed(), (std::vector<std::uint64_t>{first, second}));
      h.service(1min);
    } else {
      // With retention 0 a single pass both notes the end and forgets the transfer.
      h.service(1ms);
    }
    EXPECT_EQ(listed(), (std::vector<std::uint64_t>{second}));
  }
}

TEST(ZvkFileManagerSend, BusyReplyHoldsTheNextOfferBack) {
  ZvkFileTransferManagerConfig config;
  config.offer_timing = {4000, 300000, 8};
  Host h(config);
  const auto bytes = file_bytes(1000);
  h.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 100), nullptr);
  h.service();
  const auto offer = only<ZvkFileOffer>(h.drain());
  ASSERT_TRUE(offer);
  // A busy reply asking for a wait of 120000 ms. The offer stays away for 59 s and is back by 61
  // s, so the sender waits a good while but less than the full time asked for.
  h.in("K1BBB", ZvkFileOfferReply{offer->session_id, 0, 1, 0, 0, {}, 120000});
  h.service(59s);
  EXPECT_TRUE(h.drain().empty());
  h.service(2s);
  EXPECT_TRUE(only<ZvkFileOffer>(h.drain()));
}

TEST(ZvkFileManager, SeedZeroIsTheDefaultSeedAndBusyBudget) {
  ZvkFileTransferManagerConfig zero;
  // Both hosts draw their session ids from the seed, so equal ids in the two offers show that 0 is
  // replaced by the default seed and not used as it stands.
  zero.rng_seed = 0;
  Host a(zero);
  Host b;
  const auto bytes = file_bytes(100);
  a.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 10), nullptr);
  b.m->send_file("K1BBB", std::make_shared<MemoryFileSource>(bytes), transfer_manifest_for(bytes, 10), nullptr);
  a.service();
  b.service();
  EXPECT_EQ(only<ZvkFileOffer>(a.drain())->session_id, only<ZvkFileOffer>(b.drain())->session_id);
  EXPECT_EQ(zvk_file_bounded_busy_budget({}), 32000);
  // Two calls in a row must differ. A host that takes its seed from here gets new session ids
  // after a restart, unlike the fixed seeds of these tests.
  EXPECT_NE(zvk_file_session_entropy(), zvk_file_session_entropy());
}

}  // namespace
}  // namespace tandrel::transport
