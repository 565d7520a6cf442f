// What the custody manager does with received mail messages, letter bodies,
// delivery confirmations and acknowledgements.
#include <gtest/gtest.h>

#include "tests/core/services/custody_fixture.h"

namespace tandrel::transport::testing {
namespace {

ZvkMailDeliver deliver_to_me(std::string id, std::string body = "hello") {
  ZvkMailDeliver d;
  d.message_id = std::move(id);
  d.origin = "k1aa";
  d.final_recipient = "n0call";
  d.sent_at_min = 29000000;
  d.body = std::move(body);
  return d;
}

ZvkMailDeposit deposit_for(std::string id, std::string to, std::string body = "carry this") {
  ZvkMailDeposit d;
  d.message_id = std::move(id);
  d.origin = "k1aa";
  d.final_recipient = std::move(to);
  d.sent_at_min = 29000000;
  d.body = std::move(body);
  return d;
}

ZvkMailAnnounce announce(std::initializer_list<const char*> ids) {
  ZvkMailAnnounce a;
  for (const char* id : ids) a.headlines.push_back({id, "k1aa", 5});
  return a;
}

TEST_F(CustodyTest, InvalidMessagesChangeNothing) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("a-1")));
  const ZvkMailMessage bad[] = {ZvkMailAnnounce{}, ZvkMailFetch{"A-1"}, ZvkMailAck{""},
                                ZvkMailDeliver{}, deposit_for("d-1", "w1aw", "")};
  for (const auto& message : bad) m.on_frame("w1aw", "n0call", message, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_TRUE(events(m).empty());
  EXPECT_EQ(m.holdings()[0].state, 0);
}

TEST_F(CustodyTest, QueriesAnsweredByDestination) {
  struct Case {
    std::string from, to;
    Strings answer;
  };
  const Case cases[] = {
      {"w1aw", "n0call", {"w1aw ENUMERATE a-1"}},
      {"w1aw", "allcall", {"w1aw ENUMERATE a-1"}},
      {"w1aw", "", {"w1aw ENUMERATE a-1"}},
      {"w1aw", "ALLCALL", {}},
      {"w1aw", "k1aa", {}},
      {"k9zz", "n0call", {"k9zz ENUMERATE"}},
      {"k9zz", "allcall", {}},
  };
  for (const auto& c : cases) {
    ZvkMailCustodyManager m(config());
    ASSERT_TRUE(m.park(letter("a-1")));
    m.on_frame(c.from, c.to, ZvkMailQuery{}, now(), wall);
    EXPECT_EQ(actions(m), c.answer) << c.from << " to '" << c.to << "'";
  }
}

TEST_F(CustodyTest, EnumerationListsEightAndOnlyDirectedQueriesAnnounce) {
  for (const bool directed : {true, false}) {
    ZvkMailCustodyManager m(config());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(m.park(letter("m-" + std::to_string(i))));
    m.on_frame("w1aw", directed ? "n0call" : "allcall", ZvkMailQuery{}, now(), wall);
    EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE m-0,m-1,m-2,m-3,m-4,m-5,m-6,m-7 more"});
    const auto views = m.holdings();
    EXPECT_EQ(views[7].state, directed ? 1 : 0);
    EXPECT_EQ(views[7].attempts, directed ? 1 : 0);
    EXPECT_EQ(views[8].state, 0);
  }
}

TEST_F(CustodyTest, DirectedQueryRenewsUsedUpAttemptsOncePerSilence) {
  auto cfg = config();
  cfg.max_attempts = 1;
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  clock.advance(1s);
  m.tick(now(), wall);
  actions(m);
  m.on_frame("w1aw", "allcall", ZvkMailQuery{}, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  m.on_frame("w1aw", "n0call", ZvkMailQuery{}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE a-1"});
  clock.advance(1s);
  m.tick(now(), wall);
  m.on_frame("w1aw", "n0call", ZvkMailQuery{}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE"});
  clock.advance(600s);
  m.on_frame("w1aw", "n0call", ZvkMailQuery{}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE a-1"});
}

TEST_F(CustodyTest, FetchOverheardFromTheAddresseeStandsBy) {
  auto cfg = config();
  cfg.confirm_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.on_frame("k9zz", "k1aa", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_FALSE(m.holdings()[0].other_delivering);
  m.on_frame("w1aw", "k1aa", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_TRUE(m.holdings()[0].other_delivering);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_FALSE(m.waiting_on("w1aw"));
  m.station_heard("w1aw", now(), false);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // no announce while another delivers
  clock.advance(2s - 1ns);
  m.tick(now(), wall);
  EXPECT_TRUE(m.holdings()[0].other_delivering);
  clock.advance(1ns);
  m.tick(now(), wall);
  EXPECT_FALSE(m.holdings()[0].other_delivering);
}

TEST_F(CustodyTest, RepeatedFetchWhileBodySendsRepeatsTheDeliveryOnly) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(object_letter("o-1", 3)));
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"o-1"}, now(), wall);
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"o-1"}, now(), wall);
  EXPECT_EQ(actions(m), (Strings{"w1aw DELIVER o-1", "w1aw DELIVER o-1"}));
  EXPECT_EQ(events(m), Strings{"body_to_send o-1 w1aw"});
  EXPECT_EQ(m.holdings()[0].attempts, 1);
  EXPECT_EQ(m.holdings()[0].state, 2);
}

TEST_F(CustodyTest, BodyObjectSentThenAcknowledgedOrFailed) {
  auto cfg = config();
  cfg.confirm_idle_ms = 1000;
  cfg.max_attempts = 1;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ASSERT_TRUE(m.park(object_letter("o-1", 3)));
  ASSERT_TRUE(m.park(object_letter("o-2", 4)));
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"o-1"}, now(), wall);
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"o-2"}, now(), wall);
  events(m);
  actions(m);
  clock.advance(5s);
  m.tick(now(), wall);  // no wait runs while the bodies are sent
  EXPECT_TRUE(events(m).empty());
  m.mail_body_send_completed("o-1", now());
  m.mail_body_send_failed("o-2", now());
  EXPECT_EQ(events(m), Strings{"no_answer o-2 w1aw"});
  EXPECT_TRUE(m.holds("o-2"));
  EXPECT_EQ(m.holdings()[1].state, 0);
  clock.advance(1s);
  m.tick(now(), wall);
  EXPECT_EQ(events(m), Strings{"no_answer o-1 w1aw"});
  m.mail_body_send_completed("o-1", now());  // not sending any more: arms nothing
  clock.advance(1s);
  m.tick(now(), wall);
  EXPECT_TRUE(events(m).empty());
}

TEST_F(CustodyTest, AcknowledgementsReleaseOnlyFromTheAddressee) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.park(letter("a-1")));
  ASSERT_TRUE(m.park(letter("c-1", "w1aw", "k1aa")));  // written by another station
  m.on_frame("k9zz", "n0call", ZvkMailAck{"a-1"}, now(), wall);
  EXPECT_TRUE(m.holds("a-1"));
  m.on_frame("w1aw", "k2bb", ZvkMailAck{"a-1"}, now(), wall);  // acked to another custodian
  m.on_frame("w1aw", "n0call", ZvkMailAck{"c-1"}, now(), wall);
  EXPECT_FALSE(m.holds("a-1"));
  EXPECT_EQ(events(m), (Strings{"delivered a-1 w1aw", "delivered c-1 w1aw"}));
  EXPECT_EQ(actions(m), Strings{"k1aa DELIVERED NOTICE c-1"});
}

TEST_F(CustodyTest, DeliveriesToThisStation) {
  ZvkMailCustodyManager m(config());
  m.seed_receipt("old-1", wall);
  m.on_frame("k1aa", "n0call", deliver_to_me("old-1"), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa ACK old-1"});
  EXPECT_TRUE(events(m).empty());

  m.on_frame("k1aa", "n0call", deliver_to_me("new-1"), now(), wall);
  m.on_frame("k1aa", "n0call", deliver_to_me("new-1", "second copy"), now(), wall);
  const auto e = m.poll_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, ZvkMailEventType::letter_received);
  EXPECT_EQ(e->body, "hello");
  EXPECT_TRUE(e->unsolicited);
  EXPECT_FALSE(m.poll_event());
  EXPECT_EQ(m.pending_delivery_confirmations(), Strings{"new-1"});

  // Not addressed to this station, or not for it: ignored.
  m.on_frame("k1aa", "k2bb", deliver_to_me("x-1"), now(), wall);
  auto other = deliver_to_me("x-2");
  other.final_recipient = "w1aw";
  m.on_frame("k1aa", "n0call", other, now(), wall);
  EXPECT_TRUE(events(m).empty());

  m.confirm_delivery("new-1", true, now(), wall);
  m.confirm_delivery("new-1", true, now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa ACK new-1"});
  EXPECT_TRUE(m.pending_delivery_confirmations().empty());
  ASSERT_EQ(m.receipts().size(), 2u);

  m.on_frame("k1aa", "n0call", deliver_to_me("no-1"), now(), wall);
  m.confirm_delivery("no-1", false, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(m.receipts().size(), 2u);
}

TEST_F(CustodyTest, BodyObjectsDeliveredHere) {
  ZvkMailCustodyManager m(config());
  m.tick(now(), wall);
  m.on_frame("k1aa", "n0call", announce({"o-1"}), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH o-1"});
  auto d = deliver_to_me("o-1", "");
  d.body_kind = 2;
  d.object_id = 44;
  d.body_size = 900;
  m.on_frame("k1aa", "n0call", d, now(), wall);
  const auto offered = m.poll_event();
  ASSERT_TRUE(offered);
  EXPECT_EQ(describe(*offered), "body_offered o-1 k1aa");
  EXPECT_FALSE(offered->unsolicited);
  EXPECT_EQ(offered->object_id, 44u);
  EXPECT_EQ(offered->body_kind, 2);
  // The object comes from A, whatever the host calls the sender.
  m.body_received("o-1", now(), wall, "k2bb");
  EXPECT_EQ(actions(m), Strings{"k1aa ACK o-1"});
  EXPECT_EQ(events(m), Strings{"receipt o-1 "});

  m.body_received("o-2", now(), wall, "");  // nothing known, nobody to answer
  EXPECT_TRUE(actions(m).empty());
  EXPECT_TRUE(events(m).empty());
  m.body_received("o-3", now(), wall, "k2bb");
  EXPECT_EQ(actions(m), Strings{"k2bb ACK o-3"});
  EXPECT_EQ(m.receipts().size(), 2u);
}

TEST_F(CustodyTest, OfferedBodyWaitStopsOnceTheTransferStarts) {
  auto cfg = config();
  cfg.confirm_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  auto d = deliver_to_me("o-1", "");
  d.body_kind = 1;
  d.object_id = 44;
  m.on_frame("k1aa", "n0call", d, now(), wall);
  d.message_id = "o-2";
  m.on_frame("k1aa", "n0call", d, now(), wall);
  events(m);
  m.body_transfer_started("o-1");
  clock.advance(5s);
  m.tick(now(), wall);
  m.body_received("o-1", now(), wall, "");
  m.body_received("o-2", now(), wall, "");  // its wait ran out: forgotten
  EXPECT_EQ(actions(m), Strings{"k1aa ACK o-1"});
  m.body_transfer_failed("o-1");
}

TEST_F(CustodyTest, HeadlineOutcomes) {
  ZvkMailCustodyManager m(config());
  m.tick(now(), wall);
  m.seed_receipt("r-1", wall);
  m.on_frame("k1aa", "n0call", announce({"f-1", "r-1"}), now(), wall);
  EXPECT_EQ(actions(m), (Strings{"k1aa FETCH f-1", "k1aa ACK r-1"}));
  EXPECT_EQ(m.headline_outcome("f-1"), (ZvkMailHeadlineNote{0, "k1aa", ""}));
  EXPECT_EQ(m.headline_outcome("r-1"), (ZvkMailHeadlineNote{1, "k1aa", ""}));
  EXPECT_FALSE(m.headline_outcome("zz"));

  // Announced again by the same station too soon, or by another: no refetch.
  clock.advance(14999ms);
  m.on_frame("k1aa", "n0call", announce({"f-1"}), now(), wall);
  m.on_frame("k2bb", "n0call", announce({"f-1"}), now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(m.headline_outcome("f-1"), (ZvkMailHeadlineNote{2, "k2bb", "k1aa"}));
  clock.advance(1ms);  // half the answer wait has passed
  m.on_frame("k1aa", "n0call", announce({"f-1"}), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH f-1"});

  // An enumeration fetches but leaves no note.
  m.on_frame("k1aa", "n0call", ZvkMailEnumerate{{{"e-1", "k1aa", 3}}, false}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH e-1"});
  EXPECT_FALSE(m.headline_outcome("e-1"));
}

TEST_F(CustodyTest, HeadlineNotesKeepTheLatestSixteen) {
  ZvkMailCustodyManager m(config());
  for (int i = 0; i < 16; ++i) {
    m.on_frame("k1aa", "n0call", announce({("n-" + std::to_string(i)).c_str()}), now(), wall);
  }
  // n-0 noted again moves to the back; the seventeenth note drops n-1.
  clock.advance(1h);
  m.on_frame("k2bb", "n0call", announce({"n-0"}), now(), wall);
  m.on_frame("k1aa", "n0call", announce({"n-16"}), now(), wall);
  EXPECT_TRUE(m.headline_outcome("n-0"));
  EXPECT_FALSE(m.headline_outcome("n-1"));
  EXPECT_TRUE(m.headline_outcome("n-2"));
  EXPECT_TRUE(m.headline_outcome("n-16"));
}

TEST_F(CustodyTest, SerialFetchQueuesFurtherHeadlines) {
  auto cfg = config();
  cfg.serial_fetch = true;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  ZvkMailAnnounce first = announce({"s-00", "s-01", "s-02"});
  m.on_frame("k1aa", "n0call", first, now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH s-00"});
  EXPECT_EQ(m.headline_outcome("s-01")->outcome, 0);
  // Fill the backlog to 32 (s-01 .. s-32); s-33 falls off.
  for (int i = 3; i <= 33; i += 1) {
    char id[8];
    std::snprintf(id, sizeof id, "s-%02d", i);
    m.on_frame("k1aa", "n0call", announce({id}), now(), wall);
  }
  m.on_frame("k1aa", "n0call", deliver_to_me("s-00"), now(), wall);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH s-01"});
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // one at a time
  for (int i = 1; i <= 32; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s-%02d", i);
    m.on_frame("k1aa", "n0call", deliver_to_me(id), now(), wall);
    m.tick(now(), wall);
  }
  const Strings fetched = actions(m);
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(fetched.back(), "k1aa FETCH s-32");
  EXPECT_EQ(fetched.size(), 31u);
}

TEST_F(CustodyTest, DepositsForThirdStations) {
  struct Case {
    const char* name;
    ZvkMailDeposit deposit;
    Strings answer;
  };
  auto same = deposit_for("h-1", "w1aw", "hello");
  same.origin = "n0call";
  auto changed = same;
  changed.body = "changed";
  const Case cases[] = {
      {"new letter", deposit_for("d-1", "w1aw"), {}},
      {"same letter held", same, {"k1aa DEPOSIT ACK h-1 yes"}},
      {"other letter under a held id", changed, {"k1aa DEPOSIT ACK h-1 no"}},
  };
  for (const auto& c : cases) {
    ZvkMailCustodyManager m(config());
    ASSERT_TRUE(m.park(letter("h-1")));
    m.on_frame("k1aa", "n0call", c.deposit, now(), wall);
    EXPECT_EQ(actions(m), c.answer) << c.name;
    EXPECT_EQ(events(m).size(), c.answer.empty() ? 1u : 0u) << c.name;
  }
}

TEST_F(CustodyTest, DepositsDeclinedByLimits) {
  struct Case {
    const char* name;
    std::function<void(ZvkMailCustodyConfig&)> tune;
    std::uint32_t expires_at_min;
  };
  const Case cases[] = {
      {"custody off", [](ZvkMailCustodyConfig& c) { c.accept_custody = false; }, 0},
      {"letter expired", [](ZvkMailCustodyConfig& c) { c.honor_letter_expiry = true; }, 29000000},
      {"capacity", [](ZvkMailCustodyConfig& c) { c.holding_capacity = 2; }, 0},
      {"per depositor", [](ZvkMailCustodyConfig& c) { c.depositor_limit = 2; }, 0},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    c.tune(cfg);
    ZvkMailCustodyManager m(cfg);
    // One letter already held for k1aa and one offer of it pending.
    m.on_frame("k1aa", "n0call", deposit_for("p-1", "w1aw"), now(), wall);
    m.respond_deposit("p-1", true, now(), wall, 0);
    m.on_frame("k1aa", "n0call", deposit_for("p-2", "w1aw"), now(), wall);
    actions(m);
    events(m);
    auto d = deposit_for("d-9", "w2xx");
    d.expires_at_min = c.expires_at_min;
    m.on_frame("k1aa", "n0call", d, now(), wall);
    EXPECT_EQ(actions(m), Strings{"k1aa DEPOSIT ACK d-9 no"}) << c.name;
  }
}

TEST_F(CustodyTest, RespondingToDepositOffers) {
  auto cfg = config();
  cfg.retention_hours = 10;
  cfg.announce_on_accept = true;
  ZvkMailCustodyManager m(cfg);
  m.station_heard("w1aw", now(), false);
  auto near = deposit_for("d-1", "w1aw");
  near.expires_at_min = 29000000 + 60;  // an hour from now, sooner than our ten
  m.on_frame("k2bb", "n0call", near, now(), wall);
  m.on_frame("k2bb", "n0call", near, now(), wall);  // repeated while pending: dropped
  const auto offered = m.poll_event();
  ASSERT_TRUE(offered);
  EXPECT_EQ(describe(*offered), "deposit_offered d-1 k2bb");
  EXPECT_EQ(offered->expires_at_min, 29000000u + 60);
  EXPECT_EQ(offered->body, "carry this");
  EXPECT_FALSE(m.poll_event());
  EXPECT_EQ(m.holdings_deposited_by("k2bb"), 1u);

  m.respond_deposit("d-1", true, now(), wall, 0);
  m.respond_deposit("d-1", true, now(), wall, 0);  // already answered
  m.respond_deposit("nope", true, now(), wall, 0);
  EXPECT_EQ(actions(m), Strings{"k2bb DEPOSIT ACK d-1 yes"});
  const auto held = m.holdings();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].record.expires_at, wall + 1h);
  EXPECT_EQ(m.third_party_holdings(), 1u);
  EXPECT_EQ(m.holdings_deposited_by("k2bb"), 1u);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ANNOUNCE d-1"});  // recipient heard lately

  auto file = deposit_for("d-2", "w1aw", "");
  file.body_kind = 2;
  file.object_id = 5;
  m.on_frame("k2bb", "n0call", file, now(), wall);
  m.respond_deposit("d-2", true, now(), wall, 0);  // the host holds no object for it
  EXPECT_EQ(actions(m), Strings{"k2bb DEPOSIT ACK d-2 no"});
  m.on_frame("k2bb", "n0call", file, now(), wall);
  m.respond_deposit("d-2", true, now(), wall, 77);
  EXPECT_EQ(actions(m), Strings{"k2bb DEPOSIT ACK d-2 yes"});
  EXPECT_EQ(m.holdings()[1].record.object_id, 77u);
  EXPECT_EQ(m.holdings()[1].record.expires_at, wall + 10h);
}

TEST_F(CustodyTest, DepositsAddressedToThisStation) {
  auto cfg = config();
  cfg.accept_body_objects = true;
  ZvkMailCustodyManager m(cfg);
  m.on_frame("k1aa", "n0call", deposit_for("i-1", "n0call"), now(), wall);
  EXPECT_TRUE(actions(m).empty());  // answered on confirmation only
  EXPECT_EQ(events(m), Strings{"letter_received i-1 k1aa"});
  m.confirm_delivery("i-1", true, now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa DEPOSIT ACK i-1 yes charged"});
  m.on_frame("k1aa", "n0call", deposit_for("i-1", "n0call"), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa DEPOSIT ACK i-1 yes charged"});

  auto file = deposit_for("f-1", "n0call", "");
  file.body_kind = 1;
  file.object_id = 12;
  m.on_frame("k1aa", "n0call", file, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_EQ(events(m), Strings{"body_offered f-1 k1aa"});
  m.body_received("f-1", now(), wall, "");
  EXPECT_EQ(actions(m), Strings{"k1aa DEPOSIT ACK f-1 yes charged"});
}

TEST_F(CustodyTest, DepositAcknowledgementsFromTheCustodian) {
  ZvkMailCustodyManager m(config());
  ASSERT_TRUE(m.deposit(letter("d-1"), "k1aa"));
  ASSERT_TRUE(m.deposit(letter("d-2"), "k1aa"));
  m.on_frame("k9zz", "n0call", ZvkMailDepositAck{"d-1", true}, now(), wall);
  EXPECT_EQ(m.deposit_holdings().size(), 2u);
  m.on_frame("k1aa", "", ZvkMailDepositAck{"d-1", true}, now(), wall);
  m.on_frame("k1aa", "n0call", ZvkMailDeliveredNotice{"d-1"}, now(), wall);
  m.on_frame("k1aa", "k2bb", ZvkMailDeliveredNotice{"d-2"}, now(), wall);
  EXPECT_EQ(events(m), (Strings{"transferred d-1 k1aa", "delivered_notice d-1 k1aa"}));
  ASSERT_EQ(m.deposit_holdings().size(), 1u);
  EXPECT_EQ(m.deposit_holdings()[0].record.message_id, "d-2");
}

TEST_F(CustodyTest, AcknowledgedLettersAnswerRepeatedFetches) {
  auto cfg = config();
  cfg.acknowledged_keep_hours = 24;
  cfg.max_attempts = 2;
  ZvkMailCustodyManager m(cfg);
  ASSERT_TRUE(m.park(letter("a-1")));
  m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-1"}, now(), wall);
  m.on_frame("w1aw", "n0call", ZvkMailAck{"a-1"}, now(), wall);
  actions(m);
  EXPECT_TRUE(m.holdings().empty());
  EXPECT_FALSE(m.holds("a-1"));
  m.on_frame("w1aw", "n0call", ZvkMailQuery{}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE a-1"});
  m.on_frame("w1aw", "allcall", ZvkMailQuery{}, now(), wall);
  EXPECT_TRUE(actions(m).empty());
  for (int i = 0; i < 3; ++i) m.on_frame("w1aw", "n0call", ZvkMailFetch{"a-1"}, now(), wall);
  EXPECT_EQ(actions(m), (Strings{"w1aw DELIVER a-1", "w1aw DELIVER a-1"}));
  clock.advance(24h);
  m.tick(now(), wall);
  m.on_frame("w1aw", "n0call", ZvkMailQuery{}, now(), wall);
  EXPECT_EQ(actions(m), Strings{"w1aw ENUMERATE"});
}

TEST_F(CustodyTest, AcknowledgedCapacityEvictsTheEarliestKept) {
  auto cfg = config();
  cfg.acknowledged_keep_hours = 24;
  cfg.acknowledged_capacity = 2;
  ZvkMailCustodyManager m(cfg);
  auto acked = [this](std::string id) {
    auto r = letter(std::move(id));
    r.acknowledged_until = wall + 48h;
    return r;
  };
  ASSERT_TRUE(m.park(letter("a-1")));  // delivered now: kept for 24 h of steady time
  m.on_frame("w1aw", "n0call", ZvkMailAck{"a-1"}, now(), wall);
  ASSERT_TRUE(m.park(acked("b-1")));   // seeded after a restart: no steady limit
  ASSERT_TRUE(m.park(acked("c-1")));
  events(m);
  EXPECT_FALSE(m.cancel("a-1"));
  EXPECT_TRUE(m.cancel("b-1"));
  EXPECT_TRUE(m.cancel("c-1"));
}

TEST_F(CustodyTest, StationsWithMoreLettersAreQueriedOneAtATime) {
  auto cfg = config();
  cfg.answer_idle_ms = 1000;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  m.on_frame("k1aa", "n0call", ZvkMailEnumerate{{{"e-1", "k1aa", 5}}, true}, now(), wall);
  m.on_frame("k2bb", "n0call", ZvkMailEnumerate{{}, true}, now(), wall);
  EXPECT_EQ(events(m), (Strings{"query_answered  k1aa", "query_answered  k2bb"}));
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH e-1"});
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"k2bb QUERY"});  // k1aa still owes a letter
  m.on_frame("k1aa", "n0call", deliver_to_me("e-1"), now(), wall);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // one query outstanding at a time
  clock.advance(1s);
  m.tick(now(), wall);
  m.tick(now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa QUERY"});
  EXPECT_EQ(events(m), (Strings{"letter_received e-1 k1aa", "query_unanswered  k2bb"}));
  // An answer without more letters ends the series.
  m.on_frame("k1aa", "n0call", ZvkMailEnumerate{{}, false}, now(), wall);
  clock.advance(5s);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());
}

TEST_F(CustodyTest, UnansweredWaitsLapse) {
  auto cfg = config();
  cfg.confirm_idle_ms = 1000;
  cfg.answer_deadline_ms = 5000;
  cfg.serial_fetch = true;
  ZvkMailCustodyManager m(cfg);
  m.tick(now(), wall);
  // A fetch that is never answered takes the station's backlog with it.
  m.on_frame("k1aa", "n0call", announce({"f-1", "f-2"}), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH f-1"});
  // An inline letter the operator never confirms, and a deposit offer the
  // host never answers.
  m.on_frame("k2bb", "n0call", deliver_to_me("c-1"), now(), wall);
  m.on_frame("k2bb", "n0call", deposit_for("o-1", "w1aw"), now(), wall);
  events(m);
  clock.advance(1s);
  m.tick(now(), wall);
  m.tick(now(), wall);
  EXPECT_TRUE(actions(m).empty());  // f-2 was dropped with the backlog
  clock.advance(4s);
  m.tick(now(), wall);
  EXPECT_TRUE(m.pending_delivery_confirmations().empty());
  m.confirm_delivery("c-1", true, now(), wall);
  m.respond_deposit("o-1", true, now(), wall, 0);
  EXPECT_TRUE(actions(m).empty());
  EXPECT_TRUE(m.receipts().empty());
  EXPECT_TRUE(m.holdings().empty());
  // A later announce fetches the lost letters again.
  m.on_frame("k1aa", "n0call", announce({"f-2"}), now(), wall);
  EXPECT_EQ(actions(m), Strings{"k1aa FETCH f-2"});
}

}  // namespace
}  // namespace tandrel::transport::testing
