// Two file-transfer managers talking through the simulated channel.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/ax25/zvk_file_store_adapter.h"
#include "core/services/zvk_file_transfer_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zvk_memory_store.h"
#include "tests/support/zvk_sim_channel.h"

namespace tandrel::transport {
namespace {

using keldrin::test::FakeClock;
using keldrin::test::MemoryFileSource;
using keldrin::test::MemoryTransferStore;
using Channel = keldrin::test::SimChannel<ZvkFileMessage>;
using Side = Channel::Side;
using EventType = ZvkFileTransferEventType;
using namespace std::chrono_literals;

// The bytes follow from the seed alone, so a failing run can be repeated exactly, and the varied
// content lets a misplaced block show up when the received file is compared with the sent one.
std::vector<std::uint8_t> file_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat after
    // short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

ZvkFileManifest manifest_for(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size,
                             std::uint32_t object_id = 77) {
  return keldrin::test::test_manifest(bytes, block_size, object_id, "log.txt");
}

// One station: its manager and what its host saw.
struct Station {
  std::string call;
  ZvkFileTransferManagerConfig config;
  // Held by the station and not just by its manager, so the stored blocks outlive a restart and
  // tests can read the write counter directly.
  std::shared_ptr<MemoryTransferStore> store = std::make_shared<MemoryTransferStore>();
  // When set, the manager's store instead of the memory one.
  std::function<std::shared_ptr<IZvkTransferStore>()> make_store;
  std::unique_ptr<ZvkFileTransferManager> manager;
  std::vector<ZvkFileTransferEvent> events;
  // Counts the data blocks put on the channel, repeats included, so anything above the file's
  // block count is retransmission.
  std::uint64_t data_sent = 0;

  // The constructor builds the first manager itself, while make_store is still empty, so that
  // manager runs over the memory store. A test that wants another store sets make_store and calls
  // restart() once more.
  Station(std::string c, std::uint64_t seed) : call(std::move(c)) {
    config.own_station = call;
    config.rng_seed = seed;
    restart();
  }
  // A new manager over the same store: a program restart.
  void restart() {
    // The new manager, and a store from make_store, are built before the assignment destroys the
    // old manager, so for a moment both exist. The events and data_sent are kept; a test that
    // wants to see just the new run clears them itself.
    std::shared_ptr<IZvkTransferStore> s = store;
    if (make_store) s = make_store();
    manager = std::make_unique<ZvkFileTransferManager>(config, s);
  }

  // Searches from the back, so the newest event of the type wins. The result is a copy and stays
  // valid while later pump turns add to the list.
  std::optional<ZvkFileTransferEvent> last(EventType type) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->type == type) return *it;
    }
    return std::nullopt;
  }
  bool ended_outgoing() const {
    return last(EventType::outgoing_completed) || last(EventType::outgoing_failed) ||
           last(EventType::outgoing_cancelled);
  }
};

// The two stations and the channel between them; each pump turn follows the
// host calling order.
struct Bench {
  // Declared before the channel because the constructor passes the clock to it and members are
  // initialised in declaration order.
  FakeClock clock;
  Channel channel;
  Station a{"N0AAA", 11};
  Station b{"K1BBB", 22};
  // When false, station b is neither serviced nor given messages, and what arrives for it
  // meanwhile is lost, as with a program that is not running.
  bool receiver_up = true;

  explicit Bench(keldrin::test::SimChannelConfig config) : channel(config, clock) {}

  Station& of(Side s) { return s == Side::a ? a : b; }

  // The manager is serviced first so that work due at this time is ready to be taken. Events are
  // collected last, so they include what the transmit outcomes caused.
  void pump_one(Side side, FakeClock::time_point now) {
    Station& st = of(side);
    if (side == Side::b && !receiver_up) return;
    st.manager->service(now, false);
    while (auto action = st.manager->poll_tx_action()) {
      if (action->action_class == kZvkActionData) ++st.data_sent;
      channel.send(side, action->message);
      // The outcome is reported before the next poll, since the manager may hold back further
      // actions while outcomes are outstanding.
      st.manager->on_tx_outcome(action->intent_id, ZvkFileTxOutcome::transmitted, now, now + 5ms);
    }
    // Each action is sent the moment it is taken, so there is no queue here from which to pull a
    // recalled intent; the ids are just taken off the manager.
    while (st.manager->poll_recalled_intent()) {
    }
    ZvkFileTransferEvent e;
    while (st.manager->poll_event(e)) st.events.push_back(e);
  }

  // Advances in steps of 10 ms until done() holds or the limit passes, and returns whether it
  // held. A done that stays false therefore runs out the full time, which tests use to let time
  // pass.
  bool run(FakeClock::duration limit, const std::function<bool()>& done) {
    return channel.run(
        10ms, limit,
        [&](Side to, const ZvkFileMessage& m, FakeClock::time_point) {
          if (to == Side::b && !receiver_up) return;
          // The sender is named by the callsign of the opposite station, since the message itself
          // carries no callsign that the bench could use.
          of(to).manager->on_inbound(of(Channel::other(to)).call, m, clock.now());
        },
        [&](FakeClock::time_point now) {
          pump_one(Side::a, now);
          pump_one(Side::b, now);
        },
        done);
  }

  std::uint64_t send(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size) {
    std::string error;
    const auto id = a.manager->send_file(b.call, std::make_shared<MemoryFileSource>(bytes),
                                         manifest_for(bytes, block_size), &error);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Id 0 means the manager refused the file, and the error says why.
    EXPECT_NE(id, 0u) << error;
    return id;
  }
};

std::vector<std::uint8_t> content_of(const ZvkCompletedFile& f) {
  std::vector<std::uint8_t> out;
  // A completed file without content in memory gives an empty vector, so the comparison with the
  // sent bytes fails cleanly where a dereference would crash.
  if (!f.content) return out;
  for (const std::byte b : *f.content) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(ZvkFileSim, FileArrivesIntactThroughLoss) {
  struct Case {
    unsigned loss;
    unsigned duplicate;
    unsigned reorder;
    std::uint64_t seed;
  };
  // Seeds 2 and 3 run the same 20 percent loss with different random patterns; the last case adds
  // duplicates and reordering to it.
  const Case cases[] = {{0, 0, 0, 1}, {20, 0, 0, 2}, {20, 0, 0, 3}, {20, 5, 10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    keldrin::test::SimChannelConfig config;
    config.loss_percent = c.loss;
    config.duplicate_percent = c.duplicate;
    config.reorder_percent = c.reorder;
    config.seed = c.seed;
    Bench bench(config);
    const auto bytes = file_bytes(3000, static_cast<std::uint32_t>(c.seed));
    const auto id = bench.send(bytes, 64);
    // Both ends are awaited, so neither the sender's result nor the receiver's file is read before
    // it exists.
    ASSERT_TRUE(bench.run(30min, [&] {
      return bench.a.ended_outgoing() && bench.b.last(EventType::incoming_completed).has_value();
    }));
    const auto done = bench.a.last(EventType::outgoing_completed);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->transfer_id, id);
    // 3000 bytes in blocks of 64 make 46 full blocks (2944 bytes) and a last one of 56, so 47.
    EXPECT_EQ(done->blocks_done, 47u);
    const auto got = bench.b.last(EventType::incoming_completed);
    ASSERT_TRUE(got);
    EXPECT_EQ(content_of(got->completed), bytes);
    EXPECT_EQ(got->station, "N0AAA");
    if (c.loss == 0) {
      EXPECT_EQ(bench.a.data_sent, 47u);  // nothing sent twice on a clean channel
      EXPECT_FALSE(bench.a.last(EventType::outgoing_restarted));
    } else {
      // Shows that the channel really lost something; without it the case could pass without
      // testing recovery.
      EXPECT_GT(bench.channel.counters().dropped, 0u);
      EXPECT_GT(bench.a.data_sent, 47u);
    }
  }
}

TEST(ZvkFileSim, ReceiverRestartResumesFromTheStoreAndSendsOnlyWhatIsMissing) {
  Bench bench({});
  const auto bytes = file_bytes(4096, 9);
  bench.send(bytes, 64);  // 64 blocks
  ASSERT_TRUE(bench.run(10min, [&] { return bench.b.store->block_writes >= 20; }));
  // The receiving program goes away mid-transfer and comes back with a new
  // manager over the same durable store.
  bench.receiver_up = false;
  // The condition stays false, so the run lasts the full 200 ms. What is in flight towards the
  // receiver in that time is lost, while the sender carries on unaware.
  ASSERT_FALSE(bench.run(200ms, [] { return false; }));
  // Read after the cut, when the receiver can no longer store anything, so it is the exact number
  // of blocks the new manager finds. Blocks sent into the silence already count in sent_before.
  const std::uint64_t held_before = bench.b.store->block_writes;
  const std::uint64_t sent_before = bench.a.data_sent;
  bench.b.restart();
  // Clears the old manager's events so that the start found below must come from the new one.
  bench.b.events.clear();
  bench.receiver_up = true;
  ASSERT_TRUE(bench.run(30min, [&] { return bench.a.ended_outgoing(); }));
  ASSERT_TRUE(bench.a.last(EventType::outgoing_completed));
  EXPECT_TRUE(bench.a.last(EventType::outgoing_restarted));  // new session after "unknown session"
  const auto started = bench.b.last(EventType::incoming_started);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->blocks_done, held_before);
  const auto got = bench.b.last(EventType::incoming_completed);
  ASSERT_TRUE(got);
  EXPECT_EQ(content_of(got->completed), bytes);
  // Every block was stored exactly once, and after the restart only the
  // missing blocks (plus those lost in the cut) went on the air.
  EXPECT_EQ(bench.b.store->block_writes, 64u);
  // The allowance of 16 covers blocks lost in the cut. Since at least 20 were held, the limit is
  // at most 64 - 20 + 16 = 60, below the 64 that starting over would need.
  EXPECT_LE(bench.a.data_sent - sent_before, 64u - held_before + 16u);
}

TEST(ZvkFileSim, RestartOverTheDurableDiskStoreResumes) {
  // Declared before the bench and so destroyed after it: the lambda refers to this folder, and the
  // stores it opens must not outlive it.
  keldrin::test::TempDir dir("zvk-durable");
  // Each call is a fresh program run over the same folder.
  const auto open_disk_store = [&]() -> std::shared_ptr<IZvkTransferStore> {
    ax25::Ax25StoreLayout layout;
    layout.received_directory = dir / "received";
    return std::make_shared<ax25::ZvkAx25TransferStoreAdapter>(
        std::make_shared<ax25::FileSystemAx25TransferStore>(dir / "partials", layout));
  };
  Bench bench({});
  bench.b.make_store = open_disk_store;
  // The station's constructor has already made a manager over the memory store; this restart swaps
  // in one over the disk.
  bench.b.restart();
  const auto bytes = file_bytes(4096, 12);
  bench.send(bytes, 64);
  std::uint64_t stored = 0;
  ASSERT_TRUE(bench.run(10min, [&] {
    // The condition is evaluated again and again over the whole event list, so the count must
    // start from zero each time.
    stored = 0;
    for (const auto& e : bench.b.events) stored += e.type == EventType::incoming_progress ? 1 : 0;
    return stored >= 20;
  }));
  bench.receiver_up = false;
  ASSERT_FALSE(bench.run(200ms, [] { return false; }));
  const auto sent_before = bench.a.data_sent;
  bench.b.restart();
  bench.b.events.clear();
  bench.receiver_up = true;
  ASSERT_TRUE(bench.run(30min, [&] { return bench.a.ended_outgoing(); }));
  ASSERT_TRUE(bench.a.last(EventType::outgoing_completed));
  const auto started = bench.b.last(EventType::incoming_started);
  ASSERT_TRUE(started);
  // At least and not exactly: progress events may be merged while they wait, so the events counted
  // are a lower bound for the blocks on disk.
  EXPECT_GE(started->blocks_done, stored);
  const auto got = bench.b.last(EventType::incoming_completed);
  ASSERT_TRUE(got);
  // This store hands the finished file over by path, so the content is read back from disk for the
  // comparison.
  ASSERT_FALSE(got->completed.path.empty());
  const std::string on_disk = keldrin::test::read_file(got->completed.path);
  EXPECT_EQ(std::vector<std::uint8_t>(on_disk.begin(), on_disk.end()), bytes);
  EXPECT_LE(bench.a.data_sent - sent_before, 64u - started->blocks_done + 16u);
}

TEST(ZvkFileSim, CancelEndsBothSidesWithTheAbortConfirmed) {
  Bench bench({});
  const auto bytes = file_bytes(4096, 5);
  const auto id = bench.send(bytes, 64);
  ASSERT_TRUE(bench.run(10min, [&] { return bench.b.store->block_writes >= 10; }));
  ASSERT_TRUE(bench.a.manager->cancel_transfer(id));
  ASSERT_TRUE(bench.run(5min, [&] { return bench.a.ended_outgoing(); }));
  const auto cancelled = bench.a.last(EventType::outgoing_cancelled);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->cancel_outcome, kZvkCancelAbortConfirmed);
  bench.run(1s, [] { return false; });  // the abort reaches the receiver
  const auto theirs = bench.b.last(EventType::incoming_cancelled);
  ASSERT_TRUE(theirs);
  // The superseded flag marks a receive replaced by a newer offer; a cancel by the sender must not
  // look like one.
  EXPECT_FALSE(theirs->superseded);
  EXPECT_FALSE(bench.b.last(EventType::incoming_completed));
  EXPECT_FALSE(bench.a.manager->cancel_transfer(id));  // already ended
}

TEST(ZvkFileSim, CancelBeforeTheOfferWentOutIsSilent) {
  Bench bench({});
  const auto id = bench.send(file_bytes(1000, 1), 64);
  // No pump turn has run yet, so the offer has not been handed to the channel. The cancel needs no
  // abort, and the channel's sent counter stays at 0.
  ASSERT_TRUE(bench.a.manager->cancel_transfer(id));
  ASSERT_TRUE(bench.run(1min, [&] { return bench.a.ended_outgoing(); }));
  EXPECT_EQ(bench.a.last(EventType::outgoing_cancelled)->cancel_outcome, kZvkCancelSilent);
  EXPECT_EQ(bench.channel.counters().sent, 0u);
}

TEST(ZvkFileSim, PauseStopsDataAndResumeFinishes) {
  Bench bench({});
  const auto bytes = file_bytes(4096, 6);
  const auto id = bench.send(bytes, 64);
  ASSERT_TRUE(bench.run(10min, [&] { return bench.a.data_sent >= 8; }));
  ASSERT_TRUE(bench.a.manager->pause_transfer(id));
  // Actions already under way may still go out after the pause, so the count that must stand still
  // is taken 5 s later.
  ASSERT_FALSE(bench.run(5s, [] { return false; }));  // let the exchange under way settle
  const auto paused_at = bench.a.data_sent;
  ASSERT_FALSE(bench.run(2min, [] { return false; }));
  EXPECT_EQ(bench.a.data_sent, paused_at);
  const auto snaps = bench.a.manager->snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  // Paused and active hold together: a pause keeps the transfer alive, and it must not be treated
  // as ended.
  EXPECT_TRUE(snaps[0].paused);
  EXPECT_TRUE(snaps[0].active);
  ASSERT_TRUE(bench.a.manager->resume_transfer(id));
  ASSERT_TRUE(bench.run(30min, [&] { return bench.a.ended_outgoing(); }));
  ASSERT_TRUE(bench.a.last(EventType::outgoing_completed));
  EXPECT_EQ(content_of(bench.b.last(EventType::incoming_completed)->completed), bytes);
  EXPECT_FALSE(bench.a.manager->resume_transfer(id));
}

TEST(ZvkFileSim, SilentPeerEndsTheTransferWithFailure) {
  struct Case {
    const char* what;
    std::uint64_t blocks_before_cut;
  };
  const Case cases[] = {{"never answers", 0}, {"stops mid-transfer", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench({});
    const auto bytes = file_bytes(4096, 8);
    bench.send(bytes, 64);  // 64 blocks: several bursts
    if (c.blocks_before_cut == 0) {
      // Station b never runs at all in this case, so the offer itself stays unanswered.
      bench.receiver_up = false;
    } else {
      ASSERT_TRUE(bench.run(10min, [&] { return bench.b.store->block_writes >= c.blocks_before_cut; }));
      // The cut is in the channel, so station b is still serviced, unlike with receiver_up. That
      // lets its own idle expiry run, which is checked at the end.
      bench.channel.set_link_up(Side::b, false);
    }
    // Bounded: retries, fallbacks and resynchronisations all run out.
    ASSERT_TRUE(bench.run(2h, [&] { return bench.a.ended_outgoing(); }));
    const auto failed = bench.a.last(EventType::outgoing_failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure_reason, static_cast<std::uint8_t>(ZvkFileSenderFailureReason::peer_silent));
    EXPECT_FALSE(bench.a.manager->awaiting_response());
    if (c.blocks_before_cut != 0) {
      // The mid-transfer silence tried smaller blocks before giving up.
      EXPECT_TRUE(bench.a.last(EventType::outgoing_restarted));
      ASSERT_TRUE(bench.run(15min, [&] { return bench.b.last(EventType::incoming_expired).has_value(); }));
    }
  }
}

}  // namespace
}  // namespace tandrel::transport
