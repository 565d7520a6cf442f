// The whole life of a letter between three stations: its writer deposits it
// with a carrier, which holds it until the addressee is heard, announces it
// or answers the addressee's query, delivers it and releases it on the
// acknowledgement, and tells the writer. The writer and the addressee are
// never in range of each other. Messages cross the simulated channels in
// their binary form.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "core/services/zvk_mail_custody_manager.h"
#include "tests/core/services/custody_fixture.h"
#include "tests/support/zvk_sim_channel.h"

namespace tandrel::transport::testing {
namespace {

using keldrin::test::FakeClock;
using keldrin::test::SimChannel;
using keldrin::test::SimChannelConfig;
using keldrin::test::SimChannelCounters;

struct Frame {
  std::string from;
  std::string to;
  std::vector<std::uint8_t> bytes;
};
using Channel = SimChannel<Frame>;

// A minimal host: drives its manager every turn, sends what it gives, and
// answers the events as the hub would (stores and confirms letters, takes
// every deposit offered, keeps its holdings in a store that outlives the
// manager).
struct Station {
  Station(std::string callsign, ZvkMailCustodyConfig cfg) : name(std::move(callsign)), config(cfg) {
    config.station = name;
    restart();
  }

  void restart() {
    manager = std::make_unique<ZvkMailCustodyManager>(config);
    for (const auto& [id, record] : store) manager->park(record);
    for (const auto& [id, when] : receipts) manager->seed_receipt(id, when);
  }

  void hear(const Frame& f, ZvkSteadyTime now, ZvkWallTime wall) {
    const auto message = decode_zvk_mail(f.bytes);
    ASSERT_TRUE(message) << name << " got undecodable bytes";
    manager->station_heard(f.from, now, f.to == name);
    manager->on_frame(f.from, f.to, *message, now, wall);
  }

  void turn(ZvkSteadyTime now, ZvkWallTime wall) {
    manager->channel_busy(false, now, false);
    manager->tick(now, wall);
    while (auto a = manager->poll_action()) {
      ASSERT_TRUE(zvk_mail_message_valid(a->message)) << name;
      sent.push_back(describe(*a));
      outbox.push_back(Frame{name, a->station, encode_zvk_mail(a->message)});
    }
    while (auto e = manager->poll_event()) {
      log.push_back(describe(*e));
      switch (e->type) {
        case ZvkMailEventType::letter_received:
          inbox[e->message_id] = e->body;
          manager->confirm_delivery(e->message_id, true, now, wall);
          break;
        case ZvkMailEventType::deposit_offered:
          manager->respond_deposit(e->message_id, true, now, wall, 0);
          break;
        case ZvkMailEventType::query_unanswered:
          // Like the hub, ask again while the carrier stays silent.
          manager->send_query(e->peer, now);
          break;
        default:
          break;
      }
    }
    for (const auto& [id, when] : manager->receipts()) receipts[id] = when;
    store.clear();
    for (const auto& h : manager->holdings()) store[h.record.message_id] = h.record;
  }

  bool logged(const std::string& line) const {
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  std::string name;
  ZvkMailCustodyConfig config;
  std::unique_ptr<ZvkMailCustodyManager> manager;
  std::vector<Frame> outbox;
  Strings sent;
  Strings log;
  std::map<std::string, std::string> inbox;
  std::map<std::string, ZvkMailCustodyRecord> store;
  std::map<std::string, ZvkWallTime> receipts;
};

struct Network {
  explicit Network(SimChannelConfig channel = {})
      : writer("k1aa", ZvkMailCustodyConfig{}),
        carrier("n0call", ZvkMailCustodyConfig{}),
        addressee("w1aw", ZvkMailCustodyConfig{}),
        near_writer(channel, clock),
        near_addressee(channel, clock) {}

  ZvkWallTime wall() const { return wall0 + (clock.now() - t0); }

  // Carries every queued frame onto the channels that reach its station;
  // the writer and the addressee share no channel.
  void transmit(Station& s) {
    for (const auto& f : s.outbox) {
      if (&s == &writer) near_writer.send(Channel::Side::a, f);
      if (&s == &addressee) near_addressee.send(Channel::Side::b, f);
      if (&s == &carrier) {
        if (f.to == writer.name) near_writer.send(Channel::Side::b, f);
        if (f.to == addressee.name) near_addressee.send(Channel::Side::a, f);
      }
    }
    s.outbox.clear();
  }

  void step(std::chrono::milliseconds d) {
    clock.advance(d);
    near_writer.deliver_due([&](Channel::Side to, const Frame& f, auto) {
      (to == Channel::Side::a ? writer : carrier).hear(f, clock.now(), wall());
    });
    near_addressee.deliver_due([&](Channel::Side to, const Frame& f, auto) {
      (to == Channel::Side::a ? carrier : addressee).hear(f, clock.now(), wall());
    });
    for (Station* s : {&writer, &carrier, &addressee}) {
      s->turn(clock.now(), wall());
      transmit(*s);
    }
  }

  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit,
                 std::chrono::milliseconds each = 100ms) {
    const auto end = clock.now() + limit;
    while (clock.now() < end) {
      if (done()) return true;
      step(each);
    }
    return done();
  }

  ZvkMailCustodyRecord letter(std::string id, std::string body) const {
    ZvkMailCustodyRecord r;
    r.message_id = std::move(id);
    r.origin = writer.name;
    r.final_recipient = addressee.name;
    r.body = std::move(body);
    r.sent_at_min = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::minutes>(wall().time_since_epoch()).count());
    r.expires_at = wall() + std::chrono::hours(24 * 30);
    return r;
  }

  // The writer hands a letter to the carrier and the carrier takes it.
  void deposit(const ZvkMailCustodyRecord& r) {
    ASSERT_TRUE(writer.manager->deposit(r, carrier.name));
    ASSERT_TRUE(writer.manager->nudge(r.message_id, clock.now()));
    ASSERT_TRUE(run_until([&] { return writer.logged("transferred " + r.message_id + " n0call"); },
                          600s))
        << dump();
    EXPECT_TRUE(carrier.manager->holds(r.message_id));
    EXPECT_TRUE(writer.manager->deposit_holdings().empty());
  }

  std::string dump() const {
    std::string out;
    for (const Station* s : {&writer, &carrier, &addressee}) {
      out += s->name + " sent:";
      for (const auto& l : s->sent) out += " [" + l + "]";
      out += "\n" + s->name + " events:";
      for (const auto& l : s->log) out += " [" + l + "]";
      out += "\n";
    }
    return out;
  }

  FakeClock clock;
  const ZvkSteadyTime t0 = clock.now();
  const ZvkWallTime wall0 = ZvkWallTime{} + std::chrono::minutes(29000000);
  Station writer, carrier, addressee;
  Channel near_writer;     // writer (a) and carrier (b)
  Channel near_addressee;  // carrier (a) and addressee (b)
};

class ThreeStations : public ::testing::Test, public Network {};

TEST_F(ThreeStations, LetterTravelsFromWriterThroughCarrierToAddressee) {
  deposit(letter("k1aa-29000000-0", "Meet at the field day site at 0900."));
  const std::string& id = "k1aa-29000000-0";

  // Nobody has heard the addressee: the letter waits in custody.
  ASSERT_FALSE(run_until([&] { return !carrier.sent.empty() && carrier.sent.back().find("ANNOUNCE") != std::string::npos; },
                         600s, 1s));
  EXPECT_TRUE(carrier.manager->holds(id));

  // The addressee comes on the air (talking to someone else); the carrier
  // hears it, announces, and the letter is fetched, delivered and confirmed.
  addressee.outbox.push_back(Frame{"w1aw", "k9zz", encode_zvk_mail(ZvkMailQuery{})});
  transmit(addressee);
  ASSERT_TRUE(run_until([&] { return writer.logged("delivered_notice " + id + " n0call"); }, 300s));

  EXPECT_EQ(addressee.inbox[id], "Meet at the field day site at 0900.");
  EXPECT_TRUE(addressee.receipts.count(id));
  EXPECT_TRUE(carrier.logged("delivered " + id + " w1aw"));
  EXPECT_FALSE(carrier.manager->holds(id));
  const Strings carrier_expected = {"w1aw ANNOUNCE " + id, "w1aw DELIVER " + id,
                                    "k1aa DELIVERED NOTICE " + id};
  Strings carrier_mail;
  for (const auto& s : carrier.sent) {
    if (s.rfind("w1aw", 0) == 0 || s.find("NOTICE") != std::string::npos) carrier_mail.push_back(s);
  }
  EXPECT_EQ(carrier_mail, carrier_expected);
  const Strings addressee_expected = {"k9zz QUERY", "n0call FETCH " + id, "n0call ACK " + id};
  // The first query went out before the loop recorded anything.
  Strings addressee_sent = addressee.sent;
  addressee_sent.insert(addressee_sent.begin(), "k9zz QUERY");
  EXPECT_EQ(addressee_sent, addressee_expected);

  // A second letter, fetched after the addressee asks the carrier for mail.
  clock.advance(10min);
  deposit(letter("k1aa-29000011-0", "Second note."));
  addressee.manager->send_query(carrier.name, clock.now());
  ASSERT_TRUE(run_until([&] { return writer.logged("delivered_notice k1aa-29000011-0 n0call"); },
                        300s));
  EXPECT_TRUE(addressee.logged("query_answered  n0call"));
  EXPECT_EQ(addressee.inbox["k1aa-29000011-0"], "Second note.");
  EXPECT_EQ(std::count(addressee.sent.begin(), addressee.sent.end(),
                       "n0call FETCH k1aa-29000011-0"), 1);
}

TEST_F(ThreeStations, LetterForAnAddresseeNeverHeardExpiresAfterTheCustodyTime) {
  const auto r = letter("k1aa-29000000-1", "Anyone there?");
  deposit(r);
  const auto custody_end = wall() + std::chrono::hours(carrier.config.retention_hours);
  const std::string expired = "expired k1aa-29000000-1 w1aw";
  ASSERT_FALSE(run_until([&] { return carrier.logged(expired); },
                         std::chrono::duration_cast<std::chrono::seconds>(custody_end - wall() - 1h),
                         std::chrono::milliseconds(60s)));
  EXPECT_TRUE(carrier.manager->holds(r.message_id));
  ASSERT_TRUE(run_until([&] { return carrier.logged(expired); }, 2h, std::chrono::milliseconds(60s)));
  EXPECT_GE(wall(), custody_end);
  EXPECT_LT(wall(), custody_end + 2min);
  EXPECT_FALSE(carrier.manager->holds(r.message_id));
  EXPECT_TRUE(carrier.store.empty());
  EXPECT_TRUE(addressee.inbox.empty());
}

TEST_F(ThreeStations, LetterSurvivesACarrierRestart) {
  const auto r = letter("k1aa-29000000-2", "Still here after the restart.");
  deposit(r);
  ASSERT_EQ(carrier.store.count(r.message_id), 1u);
  EXPECT_EQ(carrier.store[r.message_id].body, r.body);

  clock.advance(2h);
  carrier.restart();
  EXPECT_TRUE(carrier.manager->holds(r.message_id));
  EXPECT_EQ(carrier.manager->third_party_holdings(), 1u);

  addressee.manager->send_query(carrier.name, clock.now());
  ASSERT_TRUE(run_until([&] { return writer.logged("delivered_notice " + r.message_id + " n0call"); },
                        300s));
  EXPECT_EQ(addressee.inbox[r.message_id], r.body);
  EXPECT_TRUE(carrier.store.empty());
}

// The same life on channels that lose, duplicate and reorder frames: the
// waits and retries still bring each letter home exactly once.
TEST(ThreeStationsLossy, LetterArrivesOnceDespiteLossAndDuplicates) {
  SimChannelCounters total;
  for (const std::uint64_t seed : {3u, 5u, 9u, 11u, 13u, 17u, 23u, 31u}) {
    Network net(SimChannelConfig{40ms, 300ms, 30, 10, 10, 200ms, seed});
    const std::string id = "k1aa-29000000-3";
    // With every answer lost the writer may take its letter back while the
    // carrier holds it too; either way the carrier ends up holding it.
    ASSERT_TRUE(net.writer.manager->deposit(net.letter(id, "Lossy path."), "n0call"));
    ASSERT_TRUE(net.writer.manager->nudge(id, net.clock.now()));
    ASSERT_TRUE(net.run_until(
        [&] { return net.writer.manager->deposit_holdings().empty() && net.carrier.manager->holds(id); },
        600s))
        << "seed " << seed << "\n" << net.dump();
    // The addressee checks its mail every five minutes, as its hub would;
    // a directed query also renews a letter whose announces were used up.
    // The delivered notice to the writer is not repeated, so the carrier's
    // release ends the letter's life here.
    const auto released = [&] { return net.carrier.logged("delivered " + id + " w1aw"); };
    for (int round = 0; round < 6 && !released(); ++round) {
      net.addressee.manager->send_query(net.carrier.name, net.clock.now());
      net.run_until(released, 300s);
    }
    ASSERT_TRUE(released()) << "seed " << seed << "\n" << net.dump();
    EXPECT_EQ(net.addressee.inbox[id], "Lossy path.") << seed;
    EXPECT_EQ(std::count_if(net.addressee.log.begin(), net.addressee.log.end(),
                            [](const std::string& l) { return l.rfind("letter_received", 0) == 0; }),
              1)
        << seed;
    for (const Channel* ch : {&net.near_writer, &net.near_addressee}) {
      total.dropped += ch->counters().dropped;
      total.duplicated += ch->counters().duplicated;
      total.reordered += ch->counters().reordered;
    }
  }
  EXPECT_GT(total.dropped, 0u);
  EXPECT_GT(total.duplicated, 0u);
  EXPECT_GT(total.reordered, 0u);
}

}  // namespace
}  // namespace tandrel::transport::testing
