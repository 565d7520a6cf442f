// Parking, depositing, announcing, querying, nudging, stopping and
// cancelling letters.
#include <gtest/gtest.h>

#include "tests/core/services/custody_fixture.h"

namespace tandrel::transport::testing {
namespace {

TEST_F(CustodyTest, ParkAndDepositAdmission) {
  struct Case {
    const char* name;
    ZvkMailCustodyRecord record;
    std::string custodian;
    bool park, deposit;
  };
  auto with_body = [this](std::string body) { return letter("a-1", "w1aw", "n0call", std::move(body)); };
  auto object_with_body = object_letter("a-1", 5);
  object_with_body.body = "x";
  auto bad_id = letter("A-1");
  auto bad_origin = letter("a-1", "w1aw", "N0CALL");
  const Case cases[] = {
      {"inline", with_body("hi"), "k1aa", true, true},
      {"empty inline body", with_body(""), "k1aa", true, false},
      {"body 768", with_body(std::string(768, 'x')), "k1aa", true, true},
      {"body 769", with_body(std::string(769, 'x')), "k1aa", false, false},
      {"object", object_letter("a-1", 5), "k1aa", true, true},
      {"object with body", object_with_body, "k1aa", false, false},
      {"bad id", bad_id, "k1aa", false, false},
      {"bad origin", bad_origin, "k1aa", false, false},
      {"custodian is addressee", with_body("hi"), "w1aw", true, false},
      {"bad custodian", with_body("hi"), "K1AA", true, false},
  };
  for (const auto& c : cases) {
    ZvkMailCustodyManager parker(config());
    EXPECT_EQ(parker.park(c.record), c.park) << c.name;
    EXPECT_EQ(parker.holds(c.record.message_id), c.park) << c.name;
    ZvkMailCustodyManager depositor(config());
    EXPECT_EQ(depositor.deposit(c.record, c.custodian), c.deposit) << c.name;
    EXPECT_EQ(depositor.deposit_holdings().size(), c.deposit ? 1u : 0u) << c.name;
  }
}

TEST_F(CustodyTest, ParkRefusesDuplicatesAndUnkeptAcknowledgedLetters) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("a-1")));
  EXPECT_FALSE(m.park(letter("a-1")));
  EXPECT_FALSE(m.deposit(letter("a-1"), "k1aa"));
  auto acked = letter("b-1");
  acked.acknowledged_until = wall + 1h;
  EXPECT_FALSE(m.park(acked));  // nothing is kept after delivery by default

  auto cfg = config();
  cfg.acknowledged_keep_hours = 24;
  ZvkMailCustodyManager keeper(cfg);
  EXPECT_TRUE(keeper.park(acked));
  EXPECT_FALSE(keeper.holds("b-1"));
  EXPECT_FALSE(keeper.park(acked));
  EXPECT_TRUE(keeper.holdings().empty());
  // It still answers its addressee's fetch.
  keeper.on_frame("w1aw", "n0call", ZvkMailFetch{"b-1"}, now(), wall);
  EXPECT_EQ(actions(keeper), Strings{"w1aw DELIVER b-1"});
}

TEST_F(CustodyTest, HeardAddresseeGetsOneAnnounceOfTheFirstEightLetters) {
  ZvkMailCustodyManager m(config());
  for (const char* id : {"m-9", "m-3", "m-0", "m-7", "m-1", "m-8", "m-2", "m-6", "m-5", "m-4"}) {
    ASSERT_TRUE(m.park(letter(id)));
  }
  ASSERT_TRUE(m.park(letter("x-1", "k9zz")));
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // parked letters wait for their addressee
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE m-0,m-1,m-2,m-3,m-4,m-5,m-6,m-7"});
  const Strings evs = events(m);
  ASSERT_EQ(evs.size(), 8u);
  EXPECT_EQ(evs.front(), "announcing m-0 w1aw");
  const auto views = m.holdings();
  ASSERT_EQ(views.size(), 11u);
  EXPECT_EQ(views[0].record.message_id, "m-0");
  EXPECT_EQ(views[0].state, 1);
  EXPECT_EQ(views[0].attempts, 1);
  EXPECT_EQ(views[8].record.message_id, "m-8");
  EXPECT_EQ(views[8].state, 0);
  EXPECT_EQ(views[10].record.message_id, "x-1");
}

TEST_F(CustodyTest, HeadlinesPerAnnounceIsCappedAtEight) {
  auto cfg = config();
  cfg.headlines_per_announce = 20;
  ZvkMailCustodyManager m(cfg);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.park(letter("m-" + std::to_string(i))));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  const auto a = m.poll_action();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<ZvkMailAnnounce>(a->message).headlines.size(), 8u);
  EXPECT_EQ(std::get<ZvkMailAnnounce>(a->message).headlines[0].inline_size, 5u);
}

TEST_F(CustodyTest, UnforcedAnnouncesKeepTheirSpacing) {
  auto cfg = config();
  cfg.answer_idle_ms = 10'000'000;
  cfg.answer_deadline_ms = 20'000'000;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
  ASSERT_TRUE(m.park(letter("a-2")));
  clock.advance(119s);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  clock.advance(1s);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-2"});
}

TEST_F(CustodyTest, SecondScheduleKeepsTheFirstDueTime) {
  auto cfg = config();
  cfg.schedule_jitter_ms = 60000;
  cfg.seed = 7;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  const auto first_heard = now();
  clock.advance(30s);
  m.station_heard("w1aw", now(), false);  // must not push the announce later
  // The first draw of seed 7: (7 * 48271) mod (2^31 - 1) = 337897, mod 60000.
  const auto due = first_heard + std::chrono::milliseconds(337897 % 60000);
  clock.set(due - 1ms);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  clock.set(due);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
}

TEST_F(CustodyTest, HourlyAnnounceBudgetWithImmediateNudgesAndTokens) {
  auto cfg = config();
  cfg.announces_per_hour = 1;
  cfg.announce_spacing_ms = 0;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});

  ASSERT_TRUE(m.park(letter("a-2")));
  clock.advance(1s);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // over the hourly budget

  // The addressee takes a-1: its acknowledgement earns one more announce.
  m.on_frame("w1aw", "n0call", ZvkMailAck{"a-1"}, now(), wall);
  EXPECT_EQ(events(m).back(), "delivered a-1 w1aw");
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-2"});

  ASSERT_TRUE(m.park(letter("a-3")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // the token is spent
  EXPECT_TRUE(m.nudge("a-3", now()));  // an operator's send-now is not rationed
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-3"});

  clock.advance(3600s - 1s);  // the first announce is now exactly an hour old
  ASSERT_TRUE(m.park(letter("a-4")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // the first announce no longer counts, the two later ones do
}

TEST_F(CustodyTest, NewlyHeardAfterSilenceRenewsAttempts) {
  auto cfg = config();
  cfg.max_attempts = 1;
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  const auto heard = now();
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
  clock.advance(1s);
  m.tick(now(), wall);
  EXPECT_EQ(events(m), (Strings{"announcing a-1 w1aw", "no_answer a-1 w1aw"}));
  EXPECT_EQ(m.holdings()[0].attempts, 1);

  clock.set(heard + 600s);  // exactly the silence: not newly heard
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(m.holdings()[0].attempts, 1);

  clock.advance(600s + 1ms);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
}

TEST_F(CustodyTest, ExpiredAnnounceWaitRetriesThenGivesUp) {
  auto cfg = config();
  cfg.max_attempts = 2;
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  clock.advance(1s);
  m.tick(now(), wall);  // wait over: parked, forced announce scheduled
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), (Strings{"w1aw ANNOUNCE a-1", "w1aw ANNOUNCE a-1"}));
  clock.advance(1s);
  m.tick(now(), wall);
  clock.advance(1s);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(events(m).back(), "no_answer a-1 w1aw");
  EXPECT_TRUE(m.holds("a-1"));
}

TEST_F(CustodyTest, RearmWhenAddressed) {
  auto cfg = config();
  cfg.max_attempts = 1;
  cfg.answer_idle_ms = 1000;
  cfg.rearm_when_addressed = true;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  clock.advance(1s);
  m.tick(now(), wall);
  actions(m);
  events(m);
  clock.advance(60s);
  m.station_heard("w1aw", now(), false);  // not addressed: nothing
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  clock.advance(60s);  // past the announce spacing
  m.station_heard("w1aw", now(), true);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
  clock.advance(1s);
  m.tick(now(), wall);
  clock.advance(200s);
  m.station_heard("w1aw", now(), true);  // re-armed at most once per silence
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
}

TEST_F(CustodyTest, DepositWithBodyObjectOffersFallsBackAndIsRebound) {
  auto cfg = config();
  cfg.max_attempts = 1;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.deposit(object_letter("d-1", 7), "k1aa"));
  ASSERT_EQ(m.deposit_holdings().size(), 1u);
  EXPECT_TRUE(m.deposit_holdings()[0].idle);
  m.station_heard("k1aa", now(), false);
  EXPECT_FALSE(m.deposit_holdings()[0].idle);
  m.tick(now(), wall);
  const auto offer = m.poll_action();
  ASSERT_TRUE(offer);
  const auto& d = std::get<ZvkMailDeposit>(offer->message);
  EXPECT_EQ(d.object_id, 7u);
  EXPECT_EQ(d.body_size, 1200u);
  EXPECT_EQ(d.expires_at_min, 29000000u + 24 * 60);
  EXPECT_EQ(events(m), Strings{"body_to_send d-1 k1aa"});
  // No wait runs while the body is on its way.
  EXPECT_TRUE(m.deposit_holdings()[0].idle);
  m.mail_body_send_completed("d-1", now());
  EXPECT_FALSE(m.deposit_holdings()[0].idle);

  m.on_frame("k1aa", "elsewhere", ZvkMailDepositAck{"d-1", false}, now(), wall);
  EXPECT_EQ(events(m), (Strings{"record_updated d-1 k1aa", "body_rebind_needed d-1 w1aw"}));
  EXPECT_TRUE(m.holds("d-1"));
  EXPECT_TRUE(m.deposit_holdings().empty());
  EXPECT_EQ(m.nudge_result("d-1", now(), ZvkMailNudgeBy::by_operator), 4);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());

  m.rebind_body("d-1", 0, 5, {});  // a zero identity rebinds nothing
  EXPECT_EQ(m.nudge_result("d-1", now(), ZvkMailNudgeBy::by_operator), 4);
  m.rebind_body("d-1", 9, 300, {9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_EQ(m.nudge_result("d-1", now(), ZvkMailNudgeBy::by_operator), 0);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE d-1"});
  EXPECT_EQ(m.holdings()[0].record.object_id, 9u);
}

TEST_F(CustodyTest, DepositOffersRepeatThenFallBack) {
  auto cfg = config();
  cfg.max_attempts = 2;
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.deposit(letter("d-1"), "k1aa"));
  EXPECT_TRUE(m.nudge("d-1", now()));
  m.tick(now(), wall);
  clock.advance(1s);
  m.tick(now(), wall);  // wait over, offer scheduled again
  EXPECT_FALSE(m.deposit_holdings()[0].idle);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), (Strings{"k1aa DEPOSIT d-1", "k1aa DEPOSIT d-1"}));
  clock.advance(1s);
  m.tick(now(), wall);
  EXPECT_EQ(events(m), Strings{"record_updated d-1 k1aa"});
  EXPECT_TRUE(m.holds("d-1"));
  EXPECT_EQ(m.holdings()[0].state, 0);
}

TEST_F(CustodyTest, NudgeResults) {
  auto cfg = config();
  cfg.max_attempts = 1;
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  EXPECT_EQ(m.nudge_result("nope", now(), ZvkMailNudgeBy::by_service), 2);
  EXPECT_FALSE(m.nudge("nope", now()));
  ASSERT_TRUE(m.park(letter("a-1")));
  ASSERT_TRUE(m.park(object_letter("o-1", 3)));
  ASSERT_TRUE(m.deposit(letter("d-1", "w2xx"), "k1aa"));
  EXPECT_EQ(m.nudge_result("d-1", now(), ZvkMailNudgeBy::by_sweep), 0);

  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  actions(m);
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_service), 6);
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_sweep), 6);
  EXPECT_FALSE(m.nudge("a-1", now()));

  // The addressee fetches the object letter: its body is being sent.
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"o-1"}, now(), wall);
  EXPECT_EQ(m.nudge_result("o-1", now(), ZvkMailNudgeBy::by_operator), 5);

  // Attempts used up: a sweep changes nothing, the operator starts over.
  clock.advance(1s);
  m.tick(now(), wall);
  actions(m);
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_sweep), 0);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_operator), 0);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
  // An operator's nudge of an announced letter restarts it at once.
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_operator), 0);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});

  // The addressee is overheard fetching it elsewhere.
  m.on_frame("w1aw", "k1aa", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_EQ(m.nudge_result("a-1", now(), ZvkMailNudgeBy::by_operator), 3);
}

TEST_F(CustodyTest, StopDeliveryWithdrawsQueuedDeliveries) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("a-1")));
  EXPECT_FALSE(m.stop_delivery("a-1"));  // nothing to stop
  EXPECT_FALSE(m.stop_delivery("nope"));
  m.send_query("k1aa", now());
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_EQ(m.holdings()[0].state, 2);
  EXPECT_TRUE(m.stop_delivery("a-1"));
  EXPECT_EQ(actions(m), Strings{"k1aa QUERY"});
  EXPECT_EQ(m.holdings()[0].state, 0);
  EXPECT_EQ(m.holdings()[0].attempts, 1);
}

TEST_F(CustodyTest, CancelTakesLettersAwayForGood) {
  auto cfg = config();
  cfg.acknowledged_keep_hours = 24;
  ZvkMailCustodyManager m(cfg);
  EXPECT_FALSE(m.cancel("nope"));
  EXPECT_TRUE(events(m).empty());
  ASSERT_TRUE(m.deposit(letter("d-1", "w2xx"), "k1aa"));
  ASSERT_TRUE(m.park(letter("a-1")));
  auto acked = letter("k-1", "w3yy");
  acked.acknowledged_until = wall + 1h;
  ASSERT_TRUE(m.park(acked));
  m.nudge("d-1", now());
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa DEPOSIT d-1"});
  m.nudge("d-1", now());  // timer armed: the nudge leaves it waiting
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_TRUE(m.cancel("a-1"));
  EXPECT_TRUE(m.cancel("d-1"));
  EXPECT_TRUE(m.cancel("k-1"));
  EXPECT_TRUE(actions(m).empty());  // the queued delivery went with it
  EXPECT_EQ(events(m), (Strings{"cancelled a-1 w1aw", "cancelled d-1 w2xx", "cancelled k-1 w3yy"}));
  EXPECT_FALSE(m.cancel("a-1"));
}

TEST_F(CustodyTest, SeededLastAnnounceDelaysTheNextOne) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("a-1")));
  m.seed_last_announce("w1aw", wall - 30s, now(), wall);
  m.seed_last_announce("k1aa", ZvkWallTime{}, now(), wall);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  clock.advance(90s - 1ms);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
  clock.advance(1ms);
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE a-1"});
}

TEST_F(CustodyTest, OfferGateHoldsBackLettersCarriedForOthers) {
  ZvkMailCustodyManager m(config());
  m.set_offer_gate([](const ZvkMailCustodyRecord&, bool deposited) { return !deposited; });
  ASSERT_TRUE(m.park(letter("own-1")));
  m.on_frame("k1aa", "n0call",
             ZvkMailDeposit{"dep-1", "k1aa", "w1aw", 1, 0, "carried", 0, 0, 0, {}}, now(), wall);
  // The gate is asked about the deposit too, and refuses it silently.
  EXPECT_TRUE(actions(m).empty());
  m.set_offer_gate([](const ZvkMailCustodyRecord& r, bool) { return r.message_id != "own-2"; });
  ASSERT_TRUE(m.park(letter("own-2")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE own-1"});
}

TEST_F(CustodyTest, DepositDeadlines) {
  auto cfg = config();
  cfg.retention_hours = 10;
  ZvkMailCustodyManager m(cfg);
  const std::uint32_t minute = 29000000;
  EXPECT_EQ(m.deposit_deadline(0, wall), wall + 10h);
  EXPECT_EQ(m.deposit_deadline(minute + 60, wall), wall + 1h);
  EXPECT_EQ(m.deposit_deadline(minute + 6000, wall), wall + 10h);
  EXPECT_FALSE(ZvkMailCustodyManager::deposit_already_expired(0, wall));
  EXPECT_TRUE(ZvkMailCustodyManager::deposit_already_expired(minute, wall + 59s));
  EXPECT_FALSE(ZvkMailCustodyManager::deposit_already_expired(minute + 1, wall + 59s));
}

}  // namespace
}  // namespace tandrel::transport::testing
