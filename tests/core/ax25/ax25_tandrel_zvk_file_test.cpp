// Zvk file transfers between endpoints that both offer the Zvk file service:
// the file reaches the receiver's store on disk byte for byte, the sender's
// requests can be paused, cancelled and stopped, and the manager's events
// become the endpoint's delivery and file events.

#include <gtest/gtest.h>

#include <string>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/zvk_file_adapter.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using keldrin::test::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kZvkPeer = 0x0003DEFFu;  // what an endpoint advertises, Zvk files included

Ax25EndpointConfig disk_station(const std::string& call, const TempDir& dir, std::uint64_t seed) {
  Ax25EndpointConfig c = station_config(call, seed);
  c.transfer_store = nullptr;
  c.store_root = dir.path() / call;
  return c;
}

std::size_t zvk_packets(const Ax25AirLink& link) {
  std::size_t n = 0;
  for (const SentPacket& p : sent_packets(link)) {
    const auto t = static_cast<int>(p.type);
    n += t >= 17 && t <= 25 ? 1 : 0;
  }
  return n;
}

// The manifest of the first Zvk offer a station sent.
std::optional<ZvkFileManifest> zvk_offer(const Ax25AirLink& link) {
  for (const auto& f : link.sent) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    ZvkFileMessage m;
    if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && decode_zvk_file_message_tdn2(p, m)) {
      if (const auto* offer = std::get_if<ZvkFileOffer>(&m)) return offer->manifest;
    }
  }
  return std::nullopt;
}

struct ZvkPair {
  explicit ZvkPair(const char* prefix) : dir(prefix) {
    a = &rig.add("Q9AAA", disk_station("Q9AAA", dir, 1));
    b = &rig.add("Q9BBB", disk_station("Q9BBB", dir, 2));
  }
  std::uint64_t send(std::size_t size, std::uint32_t seed = 3) {
    bytes = file_bytes(size, seed);
    Ax25OutboundMetadata meta = file_meta(false, false, "net-log.txt");
    meta.message_id = 4242;
    EXPECT_EQ(a->endpoint->submit_file_source("Q9BBB", memory_source(bytes), meta), TransportTransmitResult::accepted);
    return meta.message_id;
  }
  const Ax25FileEvent* completed() const {
    for (const auto& f : b->files) {
      if (f.kind == Ax25FileEventKind::Completed) return &f;
    }
    return nullptr;
  }
  TempDir dir;
  FileRig rig;
  FileNode* a = nullptr;
  FileNode* b = nullptr;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

TEST(Ax25TandrelZvkFile, FileTravelsTheZvkWayWhenBothStationsOfferIt) {
  for (const std::uint32_t permille : {0u, 100u}) {
    ZvkPair s("keldrin-zvkfile");
    s.rig.air.set_loss(hashed_loss(permille, 11));
    const std::uint64_t request = s.send(4000);
    ASSERT_TRUE(s.rig.run_until([&] { return s.completed() != nullptr && s.a->final_delivery() != nullptr; },
                                seconds(900)))
        << permille;
    const Ax25FileEvent& done = *s.completed();
    EXPECT_EQ(done.zvk_completed, 1);
    EXPECT_EQ(done.peer, "q9aaa");
    EXPECT_EQ(done.name, "net-log.txt");
    EXPECT_EQ(done.size, 4000u);
    const std::string on_disk = keldrin::test::read_file(done.path);
    EXPECT_EQ(std::vector<std::uint8_t>(on_disk.begin(), on_disk.end()), *s.bytes) << "byte-identical on disk";
    EXPECT_EQ(done.path.rfind((s.dir.path() / "Q9BBB").string(), 0), 0u) << done.path;
    EXPECT_EQ(s.b->file_events(Ax25FileEventKind::Accepted), 1u);

    const Ax25DeliveryEvent& last = *s.a->final_delivery();
    EXPECT_EQ(last.state, Ax25DeliveryState::delivered);
    EXPECT_EQ(last.request_id, request);
    EXPECT_EQ(last.acknowledged_units, last.total_units);
    EXPECT_EQ(s.a->deliveries.front().state, Ax25DeliveryState::queued);
    EXPECT_EQ(s.a->deliveries.front().request_id, request);
    // Only Zvk messages carried it; the native offer was never sent.
    EXPECT_GT(zvk_packets(*s.a->link), 0u);
    EXPECT_EQ(count_sent(sent_packets(*s.a->link), Tdn2PacketType::file_offer), 0u);
    const auto m = zvk_offer(*s.a->link);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->block_size, 185u);
    EXPECT_EQ(m->media_type, "text/plain");

    // The manager's own events are kept too, in order, ending with completion.
    ZvkFileTransferEvent e;
    std::vector<ZvkFileTransferEvent> sender_events;
    while (s.a->endpoint->poll_zvk_file_event(e)) sender_events.push_back(e);
    ASSERT_FALSE(sender_events.empty());
    EXPECT_EQ(sender_events.back().type, ZvkFileTransferEventType::outgoing_completed);
    EXPECT_TRUE(s.a->endpoint->active_operations().empty());
    // After the final event the request is forgotten: it can no longer be paused.
    EXPECT_FALSE(s.a->endpoint->pause_file(request));
  }
}

TEST(Ax25TandrelZvkFile, PeerBlockLimitShapesTheOffer) {
  struct Case {
    std::uint16_t limit;
    TransportTransmitResult result;
    std::uint16_t block;
  };
  for (const Case k : {Case{100, TransportTransmitResult::accepted, 100}, Case{60, TransportTransmitResult::too_large, 0},
                       Case{250, TransportTransmitResult::accepted, 185}}) {
    FileRig rig;
    FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 1));
    a.link->hear(capability_frame("Q9BBB", "Q9AAA", kZvkPeer, k.limit));
    rig.run(milliseconds(100));
    Ax25OutboundMetadata meta = file_meta(false, false);
    EXPECT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(1000)), meta), k.result) << k.limit;
    rig.run(seconds(3));
    const auto m = zvk_offer(*a.link);
    if (k.result == TransportTransmitResult::accepted) {
      ASSERT_TRUE(m.has_value()) << k.limit;
      EXPECT_EQ(m->block_size, k.block);
      EXPECT_EQ(m->block_count, (1000u + k.block - 1) / k.block);
      ASSERT_EQ(a.endpoint->active_operations().size(), 1u);
      EXPECT_TRUE(a.endpoint->active_operations()[0].zvk_transfer);
    } else {
      EXPECT_FALSE(m.has_value());
    }
  }
}

// An unanswered offer is made again after the channel was quiet for the
// offer's timeout: time another station kept it busy does not count. The
// pass reads the channel for the file manager only while it holds an
// outgoing transfer; one started after a minute of idle passes is read.
TEST(Ax25TandrelZvkFile, AnUnansweredOfferIsMadeAgainAfterQuietChannelTimeAlone) {
  const auto offers = [](const Ax25AirLink& link) {
    std::size_t n = 0;
    for (const auto& f : link.sent) {
      link::ax25::Ax25UiFrameView v;
      Tdn2PacketView p;
      ZvkFileMessage m;
      if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && decode_zvk_file_message_tdn2(p, m))
        n += std::holds_alternative<ZvkFileOffer>(m) ? 1 : 0;
    }
    return n;
  };
  // How long after the first offer went on the air the next went, with the
  // channel busy for `busy_for` from 2.5 s after it: after the offer's
  // airtime, when its timer runs.
  const auto made_again_after = [&](milliseconds busy_for) {
    ZvkPair s("keldrin-zvkbusy");
    s.rig.run(seconds(60));
    s.send(4000);
    EXPECT_TRUE(s.rig.run_until([&] { return offers(*s.a->link) > 0; }, seconds(300)));
    // The receiver's answers no longer reach the sender.
    s.rig.air.set_loss([](const std::string& from, const std::string&, std::size_t) { return from == "Q9BBB"; });
    milliseconds after{0};
    while (offers(*s.a->link) == 1 && after < seconds(120)) {
      s.a->link->busy = after >= milliseconds(2500) && after < milliseconds(2500) + busy_for;
      s.rig.step();
      after += milliseconds(20);
    }
    return after;
  };
  // The spacing after the timeout is drawn at random (250 to 1,500 ms) from
  // a seed each endpoint draws anew, so one pair of runs can differ by up to
  // 1.25 s either way: the mean over several pairs tells the two seconds of
  // busy time apart from none (counted, the busy time made the offer go no
  // later than on the quiet channel).
  constexpr int kPairs = 8;
  milliseconds quiet{0};
  milliseconds heard{0};
  for (int i = 0; i < kPairs; ++i) {
    const milliseconds q = made_again_after(milliseconds(0));
    ASSERT_LT(q, seconds(120));
    quiet += q;
    // Two seconds busy while the timer runs.
    heard += made_again_after(milliseconds(2000));
  }
  const milliseconds later = (heard - quiet) / kPairs;
  const std::string means =
      "quiet " + std::to_string(quiet.count() / kPairs) + " ms, busy " + std::to_string(heard.count() / kPairs) + " ms";
  EXPECT_GE(later, milliseconds(1000)) << means;
  EXPECT_LE(later, milliseconds(3000)) << means;
}

TEST(Ax25TandrelZvkFile, PausedTransferSendsNothingUntilResumed) {
  ZvkPair s("keldrin-zvkpause");
  const std::uint64_t request = s.send(20000);
  ASSERT_TRUE(s.rig.run_until([&] { return s.b->file_events(Ax25FileEventKind::Progress) > 0; }, seconds(300)));
  // While data arrives the receiver holds its custody mail back.
  EXPECT_EQ(s.b->endpoint->mail_held_by_file_exchange(), std::optional<std::string>(""));
  ASSERT_TRUE(s.a->endpoint->pause_file(request));
  s.rig.run(seconds(5));  // what was on the air finishes
  const std::size_t before = zvk_packets(*s.a->link);
  s.rig.run(seconds(60));
  EXPECT_EQ(zvk_packets(*s.a->link), before);
  EXPECT_EQ(s.completed(), nullptr);
  EXPECT_FALSE(s.b->endpoint->mail_held_by_file_exchange().has_value()) << "no data for a minute";
  ASSERT_TRUE(s.a->endpoint->resume_file(request));
  ASSERT_TRUE(s.rig.run_until([&] { return s.completed() != nullptr; }, seconds(900)));
  const std::string on_disk = keldrin::test::read_file(s.completed()->path);
  EXPECT_EQ(std::vector<std::uint8_t>(on_disk.begin(), on_disk.end()), *s.bytes);
}

TEST(Ax25TandrelZvkFile, CancelStopAndAbandonEndTransfersWithTheirWords) {
  {
    ZvkPair s("keldrin-zvkcancel");
    const std::uint64_t request = s.send(20000);
    ASSERT_TRUE(s.rig.run_until([&] { return s.b->file_events(Ax25FileEventKind::Progress) > 0; }, seconds(300)));
    ASSERT_TRUE(s.a->endpoint->cancel_request(request));
    ASSERT_TRUE(s.rig.run_until([&] { return s.a->final_delivery() != nullptr; }, seconds(300)));
    EXPECT_EQ(s.a->final_delivery()->state, Ax25DeliveryState::cancelled);
    EXPECT_EQ(s.a->final_delivery()->reason, Ax25FailureReason::cancelled_by_operator);
    EXPECT_EQ(s.a->final_delivery()->request_id, request);
  }
  {
    ZvkPair s("keldrin-zvkstop");
    const std::uint64_t request = s.send(20000);
    ASSERT_TRUE(s.rig.run_until([&] { return s.b->file_events(Ax25FileEventKind::Progress) > 0; }, seconds(300)));
    s.a->endpoint->stop_outgoing_zvk_files(ZvkFileSenderFailureReason::transmitter_failed);
    s.a->drain();
    const Ax25DeliveryEvent* last = s.a->final_delivery();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->state, Ax25DeliveryState::failed);
    EXPECT_EQ(last->reason, Ax25FailureReason::transmitter_off);
    EXPECT_EQ(last->text, "this station's transmitter kept failing (PTT or sound card)");
    EXPECT_EQ(last->request_id, request);
  }
  {
    ZvkPair s("keldrin-zvkabandon");
    s.send(20000);
    ASSERT_TRUE(s.rig.run_until([&] { return s.b->file_events(Ax25FileEventKind::Progress) > 0; }, seconds(300)));
    s.b->endpoint->abandon_zvk_files();
    s.b->drain();
    ASSERT_EQ(s.b->file_events(Ax25FileEventKind::Failed), 1u);
    const Ax25FileEvent& f = s.b->files.back();
    EXPECT_EQ(f.kind, Ax25FileEventKind::Failed);
    EXPECT_EQ(f.text, "the radio stopped before the transfer finished; the received blocks are kept for resume");
    EXPECT_EQ(f.reason, Ax25FailureReason::storage_failed);
  }
}

TEST(Ax25TandrelZvkFile, HeldAutomaticTrafficQueuesNothing) {
  FileRig rig;
  Ax25EndpointConfig config = station_config("Q9AAA", 1);
  config.zvk_transfer_option = 30000;  // an offer that cannot get out ends after 30 s
  FileNode& a = rig.add("Q9AAA", config);
  a.link->hear(capability_frame("Q9BBB", "Q9AAA", kZvkPeer));
  rig.run(milliseconds(100));
  a.endpoint->set_automatic_traffic_held(true);
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(1000)), file_meta(false, false)),
            TransportTransmitResult::accepted);
  rig.run(seconds(300));
  EXPECT_EQ(zvk_packets(*a.link), 0u);
  EXPECT_EQ(a.finals(), 0u) << "the offer does not time out while traffic is held";
  a.endpoint->set_automatic_traffic_held(false);
  rig.run(seconds(3));
  EXPECT_TRUE(zvk_offer(*a.link).has_value());
}

// Counts the expiries of partial files asked of it.
class ExpiryCountingStore : public MemoryAx25TransferStore {
 public:
  ExpiryCountingStore() : MemoryAx25TransferStore(1u << 20, 16) {}
  void expire_partials(std::chrono::hours max_age) override {
    ++expiries;
    MemoryAx25TransferStore::expire_partials(max_age);
  }
  int expiries = 0;
};

// A station that has listened for a long while with no file under way:
// its file manager has had nothing to do pass after pass, and still acts on
// what it is given and on what falls due by the clock.
TEST(Ax25TandrelZvkFile, AManagerLongIdleActsOnWorkGivenAndOnItsHourlyExpiry) {
  const auto listen = [](FileRig& rig, std::chrono::seconds span, std::chrono::seconds step) {
    for (auto t = std::chrono::seconds(0); t < span; t += step) rig.step(step);
  };
  {
    // A file submitted: offered at once.
    FileRig rig;
    FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 1));
    a.link->hear(capability_frame("Q9BBB", "Q9AAA", kZvkPeer));
    listen(rig, seconds(600), seconds(1));
    ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(1000)), file_meta(false, false)),
              TransportTransmitResult::accepted);
    rig.run(seconds(3));
    EXPECT_TRUE(zvk_offer(*a.link).has_value()) << "submitted after a quiet stretch";
  }
  {
    // An offer heard: the receiver, idle till then, answers it and takes
    // the file whole.
    ZvkPair s("keldrin-zvkidle");
    listen(s.rig, seconds(600), seconds(1));
    s.send(3000);
    ASSERT_TRUE(s.rig.run_until([&] { return s.completed() != nullptr; }, seconds(900)));
    EXPECT_EQ(s.completed()->size, 3000u);
  }
  {
    // The expiry of old partials, once an hour after the first pass, with
    // nothing else ever to do.
    auto store = std::make_shared<ExpiryCountingStore>();
    Ax25EndpointConfig config = station_config("Q9AAA", 1);
    config.transfer_store = store;
    FileRig rig;
    rig.add("Q9AAA", config);
    const int at_start = store->expiries;
    EXPECT_EQ(at_start, 2) << "the start's own and the first pass's";
    listen(rig, seconds(3 * 3600 + 120), seconds(60));
    EXPECT_EQ(store->expiries - at_start, 3) << "one an hour";
  }
}

TEST(Ax25TandrelZvkFile, EventQueueKeepsOutcomesOverProgress) {
  ZvkPair s("keldrin-zvkevents");
  // Nobody polls the sender's manager events: the first file's outcome is
  // followed by far more than 128 progress events of the second file.
  s.send(2000, 3);
  ASSERT_TRUE(s.rig.run_until([&] { return s.a->finals() == 1; }, seconds(600)));
  Ax25OutboundMetadata meta = file_meta(false, false, "second.bin");
  ASSERT_EQ(s.a->endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(40000, 9)), meta),
            TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.a->finals() == 2; }, seconds(1800)));
  std::vector<ZvkFileTransferEvent> events;
  ZvkFileTransferEvent e;
  while (s.a->endpoint->poll_zvk_file_event(e)) events.push_back(e);
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const ZvkFileTransferEvent& x) {
                            return x.type == ZvkFileTransferEventType::outgoing_completed;
                          }),
            2)
      << "both outcomes outlive the progress";
  EXPECT_EQ(events.back().type, ZvkFileTransferEventType::outgoing_completed);
  EXPECT_GT(s.a->endpoint->extended_runtime_stats().file_events_dropped, 0u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
