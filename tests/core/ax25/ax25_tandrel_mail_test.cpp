// Custody mail between endpoints on the simulated channel: a letter from
// its writer through a carrier to an addressee the writer never hears, and
// the carriage rules around the custody manager (budget, gate, withdrawal,
// undirected queries).

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/zvk_mail_adapter.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// A host that answers mail events as the engine would: stores and confirms
// letters and takes the deposits it is offered.
struct MailHost {
  Station* station = nullptr;
  std::vector<ZvkMailEvent> events;
  std::map<std::string, std::string> inbox;
  bool accept_deposits = true;

  void handle() {
    ZvkMailEvent e;
    while (station->endpoint->poll_zvk_mail_event(e)) {
      events.push_back(e);
      if (e.type == ZvkMailEventType::letter_received) {
        inbox[e.message_id] = e.body;
        station->endpoint->confirm_mail_delivery(e.message_id, true);
      } else if (e.type == ZvkMailEventType::deposit_offered) {
        station->endpoint->respond_mail_deposit(e.message_id, accept_deposits, 0);
      }
    }
  }
  bool saw(ZvkMailEventType type, const std::string& id) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const ZvkMailEvent& e) { return e.type == type && e.message_id == id; });
  }
};

// Mail messages a station put on the air, by alternative, in order.
std::vector<ZvkMailMessage> mail_sent(const Ax25AirLink& link) {
  std::vector<ZvkMailMessage> out;
  for (const auto& f : link.sent) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    ZvkMailMessage m;
    if (link::ax25::decode_ui_frame(f, v) && decode_tdn2_packet(v.info, p) && decode_zvk_mail_tdn2(p, m)) {
      out.push_back(m);
    }
  }
  return out;
}

template <typename T>
std::size_t count_sent(const Ax25AirLink& link) {
  std::size_t n = 0;
  for (const auto& m : mail_sent(link)) n += std::holds_alternative<T>(m) ? 1 : 0;
  return n;
}

class MailBench {
 public:
  MailHost& add(const std::string& call, Ax25EndpointConfig config) {
    hosts_.push_back(std::make_unique<MailHost>());
    hosts_.back()->station = &bench.add(call, std::move(config));
    return *hosts_.back();
  }
  MailHost& add(const std::string& call) { return add(call, station_config(call, hosts_.size() + 11)); }

  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit, milliseconds step = milliseconds(20)) {
    const auto end = bench.air.now() + limit;
    while (bench.air.now() < end) {
      if (done()) return true;
      for (auto& h : hosts_) {
        h->station->endpoint->service_at(bench.air.now());
        h->station->drain();
        h->handle();
      }
      bench.air.advance(step);
    }
    return done();
  }
  void run(std::chrono::seconds d) { run_until([] { return false; }, d); }

  TandrelBench bench;

 private:
  std::vector<std::unique_ptr<MailHost>> hosts_;
};

ZvkMailCustodyRecord letter(const std::string& origin, const std::string& to, std::uint16_t n, std::string body) {
  const auto wall = std::chrono::system_clock::now();
  const auto minute =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(wall.time_since_epoch()).count());
  ZvkMailCustodyRecord r;
  r.message_id = make_zvk_mail_message_id(origin, minute, n);
  r.origin = origin;
  r.final_recipient = to;
  r.body = std::move(body);
  r.sent_at_min = minute;
  r.expires_at = wall + std::chrono::hours(24 * 30);
  return r;
}

TEST(Ax25TandrelMail, LetterTravelsFromWriterThroughCarrierToAddressee) {
  MailBench net;
  MailHost& writer = net.add("Q9AAA");
  MailHost& carrier = net.add("Q9CCC");
  MailHost& addressee = net.add("Q9BBB");
  // The writer and the addressee never hear each other.
  net.bench.air.set_hearing([](const std::string& from, const std::string& to) {
    return !((from == "Q9AAA" && to == "Q9BBB") || (from == "Q9BBB" && to == "Q9AAA"));
  });

  const ZvkMailCustodyRecord r = letter("q9aaa", "q9bbb", 0, "Meet at the field day site at 0900.");
  ASSERT_TRUE(writer.station->endpoint->deposit_mail(r, "q9ccc"));
  ASSERT_TRUE(writer.station->endpoint->nudge_mail(r.message_id));
  ASSERT_TRUE(net.run_until([&] { return writer.saw(ZvkMailEventType::transferred, r.message_id); }, seconds(600)));
  EXPECT_TRUE(carrier.saw(ZvkMailEventType::deposit_offered, r.message_id));
  EXPECT_TRUE(writer.station->endpoint->mail_deposits().empty());
  ASSERT_EQ(carrier.station->endpoint->mail_holdings().size(), 1u);
  EXPECT_EQ(carrier.station->endpoint->mail_holdings()[0].record.body, r.body);
  EXPECT_EQ(count_sent<ZvkMailDeposit>(*writer.station->link), 1u);
  EXPECT_EQ(count_sent<ZvkMailDepositAck>(*carrier.station->link), 1u);
  EXPECT_TRUE(addressee.inbox.empty());

  // Held, not yet being delivered: the letters a host asks for every turn.
  EXPECT_TRUE(carrier.station->endpoint->mail_delivering().empty());

  // The addressee comes on the air; the carrier hears it, learns it takes
  // mail, announces, and the letter is fetched, delivered and acknowledged.
  ASSERT_TRUE(addressee.station->endpoint->announce_presence("on the air"));
  // While it is delivered, it is the one its holding names as being delivered.
  ASSERT_TRUE(net.run_until([&] { return !carrier.station->endpoint->mail_delivering().empty(); }, seconds(900)));
  ASSERT_EQ(carrier.station->endpoint->mail_holdings().size(), 1u);
  EXPECT_EQ(carrier.station->endpoint->mail_holdings()[0].state, 2u);
  EXPECT_EQ(carrier.station->endpoint->mail_delivering(), std::vector<std::string>{r.message_id});
  ASSERT_TRUE(net.run_until([&] { return writer.saw(ZvkMailEventType::delivered_notice, r.message_id); },
                            seconds(900)));
  EXPECT_EQ(addressee.inbox[r.message_id], r.body);
  EXPECT_TRUE(carrier.saw(ZvkMailEventType::delivered, r.message_id));
  EXPECT_TRUE(carrier.station->endpoint->mail_holdings().empty());
  EXPECT_GE(count_sent<ZvkMailAnnounce>(*carrier.station->link), 1u);
  EXPECT_EQ(count_sent<ZvkMailFetch>(*addressee.station->link), 1u);
  EXPECT_EQ(count_sent<ZvkMailDeliver>(*carrier.station->link), 1u);
  EXPECT_EQ(count_sent<ZvkMailAck>(*addressee.station->link), 1u);
  EXPECT_EQ(count_sent<ZvkMailDeliveredNotice>(*carrier.station->link), 1u);
  // Every mail frame the writer heard came from the carrier.
  EXPECT_EQ(std::count_if(addressee.events.begin(), addressee.events.end(),
                          [](const ZvkMailEvent& e) { return e.type == ZvkMailEventType::letter_received; }),
            1);
}

TEST(Ax25TandrelMail, WithoutACarrierAnswerTheDepositStaysWithTheWriter) {
  MailBench net;
  MailHost& writer = net.add("Q9AAA");
  MailHost& carrier = net.add("Q9CCC");
  carrier.accept_deposits = false;
  const ZvkMailCustodyRecord r = letter("q9aaa", "q9bbb", 1, "Declined.");
  ASSERT_TRUE(writer.station->endpoint->deposit_mail(r, "q9ccc"));
  ASSERT_TRUE(writer.station->endpoint->nudge_mail(r.message_id));
  ASSERT_TRUE(net.run_until([&] { return count_sent<ZvkMailDepositAck>(*carrier.station->link) > 0; }, seconds(600)));
  net.run(seconds(5));
  EXPECT_FALSE(writer.saw(ZvkMailEventType::transferred, r.message_id));
  EXPECT_TRUE(carrier.station->endpoint->mail_holdings().empty());
  const auto acks = mail_sent(*carrier.station->link);
  ASSERT_FALSE(acks.empty());
  EXPECT_FALSE(std::get<ZvkMailDepositAck>(acks.back()).accepted);
}

// Single endpoint fed frames by hand. It does not ask the stations it hears
// for their capabilities, so its mail is never held for an answer.
Ax25EndpointConfig desk_config() {
  Ax25EndpointConfig c = station_config("Q9CCC", 5);
  c.presence_enabled = false;
  return c;
}

struct MailDesk {
  explicit MailDesk(Ax25EndpointConfig config = desk_config()) {
    link = &air.add("Q9CCC");
    endpoint = std::make_unique<Ax25TandrelEndpoint>(*link, std::move(config));
    endpoint->service_at(air.now());
  }
  void hear(std::string_view from, std::string_view to, const ZvkMailMessage& m) {
    PacketBuffer b;
    ASSERT_TRUE(encode_zvk_mail_tdn2(to, m, b));
    link->hear(ui_frame_bytes(from, valid_tdn2_group_name(to) || to == "allcall" ? "APZTV1" : to,
                              {b.bytes.data(), b.length}));
  }
  void run(milliseconds d) {
    for (auto t = milliseconds(0); t < d; t += milliseconds(20)) {
      endpoint->service_at(air.now());
      link->service();
      air.advance(milliseconds(20));
    }
  }
  Ax25Air air;
  Ax25AirLink* link = nullptr;
  std::unique_ptr<Ax25TandrelEndpoint> endpoint;
};

// A station that listened for a while with no mail under way skips the
// manager's step; whatever mail starts afterwards still goes when it is due.
TEST(Ax25TandrelMail, MailStartedAfterIdlePassesIsStillDoneOnTime) {
  struct Case {
    const char* name;
    std::function<void(Ax25TandrelEndpoint&)> start;
    seconds run_for;
    std::function<bool(MailDesk&)> done;
  };
  const auto deposit = [](Ax25TandrelEndpoint& me) {
    const ZvkMailCustodyRecord r = letter("q9ccc", "q9bbb", 9, "Held for the net.");
    ASSERT_TRUE(me.deposit_mail(r, "q9ddd"));
    ASSERT_TRUE(me.nudge_mail(r.message_id));
  };
  const std::vector<Case> cases = {
      {"a deposited letter is offered, and again when its unanswered offer's timer falls due", deposit, seconds(300),
       [](MailDesk& d) { return count_sent<ZvkMailDeposit>(*d.link) >= 2u; }},
      {"an unanswered query is reported when its timer falls due",
       [](Ax25TandrelEndpoint& me) { ASSERT_TRUE(me.send_mail_query("Q9BBB")); }, seconds(40),
       [](MailDesk& d) {
         ZvkMailEvent e;
         while (d.endpoint->poll_zvk_mail_event(e)) {
           if (e.type == ZvkMailEventType::query_unanswered) return count_sent<ZvkMailQuery>(*d.link) == 1u;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    MailDesk desk;
    desk.run(seconds(60));
    ASSERT_TRUE(desk.link->sent.empty()) << c.name;
    c.start(*desk.endpoint);
    desk.run(c.run_for);
    EXPECT_TRUE(c.done(desk)) << c.name << ": sent " << desk.link->sent.size();
  }
}

// A channel another station kept busy leaves a quiet of its own before a
// letter due just after it goes. The pass reads who made the channel busy
// only while it is busy; after a minute of quiet passes it still reads it then.
TEST(Ax25TandrelMail, ALetterDueJustAfterAnotherStationWasHeardWaitsOutTheQuiet) {
  constexpr milliseconds kQuiet{5000};
  // How long after its first offer the deposit is offered again (its
  // unanswered offer's timer), the channel busy from `busy_from` to `busy_to`.
  const auto offered_again_after = [&](milliseconds busy_from, milliseconds busy_to) {
    Ax25EndpointConfig config = desk_config();
    config.custody_mail.quiet_delay_ms = static_cast<std::uint64_t>(kQuiet.count());
    config.custody_mail.schedule_jitter_ms = 0;
    MailDesk desk(std::move(config));
    desk.run(seconds(60));
    EXPECT_TRUE(desk.link->sent.empty());
    const ZvkMailCustodyRecord r = letter("q9ccc", "q9bbb", 9, "Held for the net.");
    EXPECT_TRUE(desk.endpoint->deposit_mail(r, "q9ddd"));
    EXPECT_TRUE(desk.endpoint->nudge_mail(r.message_id));
    for (int turn = 0; turn < 6000 && count_sent<ZvkMailDeposit>(*desk.link) == 0; ++turn) desk.run(milliseconds(20));
    EXPECT_EQ(count_sent<ZvkMailDeposit>(*desk.link), 1u);
    milliseconds after{0};
    while (count_sent<ZvkMailDeposit>(*desk.link) == 1 && after < seconds(600)) {
      desk.link->busy = after >= busy_from && after < busy_to;
      desk.run(milliseconds(20));
      after += milliseconds(20);
    }
    return after;
  };
  const milliseconds quiet = offered_again_after(milliseconds(0), milliseconds(0));
  ASSERT_LT(quiet, seconds(600));
  // Another station heard for 300 ms some 3 s before the offer went on the
  // air (its timer stands still meanwhile): the offer, due 300 ms later, waits
  // for the quiet after that station, the delay to twice it, and then its
  // airtime.
  const milliseconds ended = quiet - milliseconds(2700);
  const milliseconds heard = offered_again_after(ended - milliseconds(300), ended);
  EXPECT_GE(heard, ended + kQuiet);
  EXPECT_LE(heard, ended + 2 * kQuiet + seconds(2));
}

TEST(Ax25TandrelMail, UndirectedGroupQueryIsAnsweredThroughTheGate) {
  struct Case {
    bool undirected;
    bool expect_answer;
  };
  for (const Case k : {Case{true, true}, Case{false, false}}) {
    Ax25EndpointConfig config = desk_config();
    config.subscribed_groups = {"#net"};
    config.mail_answer_gate.answer_undirected = k.undirected;
    config.mail_answer_gate.answer_jitter_ms = 0;
    MailDesk desk(std::move(config));
    // Undirected queries are answered only by a station holding mail for the asker.
    ASSERT_TRUE(desk.endpoint->park_mail(letter("q9ccc", "q9bbb", 5, "For you.")));
    desk.hear("Q9BBB", "#net", ZvkMailQuery{});
    desk.run(seconds(3));
    EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), k.expect_answer ? 1u : 0u) << k.undirected;
    // A second undirected query within the gate's spacing goes unanswered.
    desk.hear("Q9BBB", "#net", ZvkMailQuery{});
    desk.run(seconds(3));
    EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), k.expect_answer ? 1u : 0u) << k.undirected;
    // A directed query is answered whatever the gate remembers.
    desk.hear("Q9BBB", "q9ccc", ZvkMailQuery{});
    desk.run(seconds(3));
    EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), k.expect_answer ? 2u : 1u) << k.undirected;
  }
}

TEST(Ax25TandrelMail, HeldAnswerGoesAtItsTimeOrNotAtAll) {
  Ax25EndpointConfig config = desk_config();
  config.mail_answer_gate.answer_jitter_ms = 10000;
  MailDesk desk(std::move(config));
  ASSERT_TRUE(desk.endpoint->park_mail(letter("q9ccc", "q9bbb", 6, "For you.")));
  ASSERT_TRUE(desk.endpoint->park_mail(letter("q9ccc", "q9ddd", 7, "For you too.")));
  desk.hear("Q9BBB", "allcall", ZvkMailQuery{});
  desk.run(milliseconds(40));
  EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), 0u);
  desk.run(seconds(12));
  EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), 1u) << "released within the jitter";

  // With no pass between release and the end of the hold window, the
  // answer is dropped.
  desk.hear("Q9DDD", "allcall", ZvkMailQuery{});
  desk.endpoint->service_at(desk.air.now());
  desk.air.advance(seconds(45));
  desk.run(seconds(2));
  EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), 1u);
}

// Headlines of every announcement and enumeration a station sent.
std::vector<std::string> listed_ids(const Ax25AirLink& link) {
  std::vector<std::string> ids;
  for (const auto& m : mail_sent(link)) {
    const std::vector<ZvkMailHeadline>* lines = nullptr;
    if (const auto* a = std::get_if<ZvkMailAnnounce>(&m)) lines = &a->headlines;
    if (const auto* e = std::get_if<ZvkMailEnumerate>(&m)) lines = &e->headlines;
    if (lines == nullptr) continue;
    for (const auto& h : *lines) ids.push_back(h.message_id);
  }
  return ids;
}

TEST(Ax25TandrelMail, FullBudgetHoldsBackOnlyOtherStationsLetters) {
  MailBench net;
  MailHost& writer = net.add("Q9AAA");
  MailHost& carrier = net.add("Q9CCC");
  MailHost& addressee = net.add("Q9BBB");
  const ZvkMailCustodyRecord foreign = letter("q9aaa", "q9bbb", 2, "Carried for q9aaa.");
  ASSERT_TRUE(writer.station->endpoint->deposit_mail(foreign, "q9ccc"));
  ASSERT_TRUE(writer.station->endpoint->nudge_mail(foreign.message_id));
  ASSERT_TRUE(
      net.run_until([&] { return writer.saw(ZvkMailEventType::transferred, foreign.message_id); }, seconds(600)));
  const ZvkMailCustodyRecord own = letter("q9ccc", "q9bbb", 3, "The carrier's own letter.");
  ASSERT_TRUE(carrier.station->endpoint->park_mail(own));

  // The carrier's automatic budget is used up: the gate keeps the foreign
  // letter out of its offers, while its own letter goes uncharged.
  auto budget = std::make_shared<AutomaticTxBudget>();
  budget->automatic_allowance = milliseconds(100);
  carrier.station->endpoint->set_automatic_tx_budget(budget);
  ASSERT_TRUE(addressee.station->endpoint->announce_presence("here"));
  ASSERT_TRUE(net.run_until([&] { return addressee.inbox.count(own.message_id) != 0; }, seconds(600)));
  net.run(seconds(60));
  EXPECT_EQ(addressee.inbox.count(foreign.message_id), 0u);
  const auto listed = listed_ids(*carrier.station->link);
  EXPECT_FALSE(listed.empty());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), foreign.message_id), 0);

  // With room again the foreign letter is offered and delivered.
  budget->automatic_unlimited = true;
  ASSERT_TRUE(addressee.station->endpoint->send_mail_query("q9ccc"));
  ASSERT_TRUE(net.run_until([&] { return addressee.inbox.count(foreign.message_id) != 0; }, seconds(600)));
  EXPECT_EQ(addressee.inbox[foreign.message_id], foreign.body);
}

ZvkMailDeposit deposit_of(const ZvkMailCustodyRecord& r) {
  ZvkMailDeposit d;
  d.message_id = r.message_id;
  d.origin = r.origin;
  d.final_recipient = r.final_recipient;
  d.sent_at_min = r.sent_at_min;
  d.expires_at_min = r.sent_at_min + 60 * 24 * 30;
  d.body = r.body;
  return d;
}

TEST(Ax25TandrelMail, AutomaticDeclinesAreLimitedPerBaseCallsignWhenBounded) {
  for (const bool bounds : {true, false}) {
    Ax25EndpointConfig config = desk_config();
    config.custody_mail_flag = false;  // every deposit is declined
    MailDesk desk(std::move(config));
    desk.endpoint->set_automatic_traffic_bounds(bounds);
    desk.hear("Q9AAA", "q9ccc", deposit_of(letter("q9aaa", "q9bbb", 8, "One.")));
    desk.run(seconds(2));
    desk.hear("Q9AAA-2", "q9ccc", deposit_of(letter("q9aaa-2", "q9bbb", 9, "Two.")));
    desk.run(seconds(2));
    EXPECT_EQ(count_sent<ZvkMailDepositAck>(*desk.link), bounds ? 1u : 2u) << bounds;
    // After a minute the same base callsign may be declined again.
    desk.run(seconds(60));
    desk.hear("Q9AAA-3", "q9ccc", deposit_of(letter("q9aaa-3", "q9bbb", 10, "Three.")));
    desk.run(seconds(2));
    EXPECT_EQ(count_sent<ZvkMailDepositAck>(*desk.link), bounds ? 2u : 3u) << bounds;
  }
}

TEST(Ax25TandrelMail, DepositAnswerRefusedByTheBudgetIsNotSent) {
  MailDesk desk;
  auto budget = std::make_shared<AutomaticTxBudget>();
  budget->automatic_allowance = milliseconds(20000);
  desk.endpoint->set_automatic_tx_budget(budget);
  const ZvkMailCustodyRecord r = letter("q9aaa", "q9bbb", 11, "Hold this.");
  desk.hear("Q9AAA", "q9ccc", deposit_of(r));
  desk.run(seconds(1));
  ZvkMailEvent e;
  ASSERT_TRUE(desk.endpoint->poll_zvk_mail_event(e));
  EXPECT_EQ(e.type, ZvkMailEventType::deposit_offered);
  // Other automatic traffic uses the rest of the allowance meanwhile.
  ASSERT_TRUE(budget->try_charge(AutomaticTxClass::answer, milliseconds(19500), desk.air.now()));
  const auto refused = desk.endpoint->extended_runtime_stats().automatic_charges_refused;
  desk.endpoint->respond_mail_deposit(r.message_id, true, 0);
  desk.run(seconds(2));
  EXPECT_EQ(count_sent<ZvkMailDepositAck>(*desk.link), 0u);
  EXPECT_EQ(desk.endpoint->extended_runtime_stats().automatic_charges_refused, refused + 1);
}

TEST(Ax25TandrelMail, MailWaitsWhileACapabilityQuestionIsOpen) {
  // This carrier asks the stations it hears what they take.
  MailDesk desk(station_config("Q9CCC", 5));
  const ZvkMailCustodyRecord r = letter("q9ccc", "q9bbb", 12, "Waiting for your answer.");
  ASSERT_TRUE(desk.endpoint->park_mail(r));
  desk.hear("Q9BBB", "q9ccc", ZvkMailQuery{});
  desk.run(seconds(5));
  // The question about q9bbb went out; the answer to its query waits.
  std::size_t questions = 0;
  for (const SentPacket& p : sent_packets(*desk.link)) questions += p.type == Tdn2PacketType::capability_request ? 1 : 0;
  EXPECT_EQ(questions, 1u);
  EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), 0u);
  ZvkMailEvent e;
  EXPECT_FALSE(desk.endpoint->poll_zvk_mail_event(e)) << "events stay in the manager too";
  // The answer comes: the kept answer and the letter's offer go out.
  desk.link->hear(capability_frame("Q9BBB", "Q9CCC", 0x0003DEFFu));
  desk.run(seconds(3));
  EXPECT_EQ(count_sent<ZvkMailEnumerate>(*desk.link), 1u);
  const auto listed = listed_ids(*desk.link);
  EXPECT_NE(std::find(listed.begin(), listed.end(), r.message_id), listed.end());
}

TEST(Ax25TandrelMail, QueryTargetsAndMembersWithoutWork) {
  Ax25EndpointConfig config = desk_config();
  config.subscribed_groups = {"#net"};
  MailDesk desk(std::move(config));
  EXPECT_FALSE(desk.endpoint->send_mail_query(""));
  EXPECT_FALSE(desk.endpoint->send_mail_query("#elsewhere"));
  EXPECT_TRUE(desk.endpoint->send_mail_query("#NET"));
  EXPECT_TRUE(desk.endpoint->send_mail_query("allcall"));
  EXPECT_TRUE(desk.endpoint->send_mail_query("Q9BBB"));
  desk.run(seconds(2));
  EXPECT_EQ(count_sent<ZvkMailQuery>(*desk.link), 3u);
  EXPECT_FALSE(desk.endpoint->cancel_mail("q9ccc-1-0"));
  EXPECT_FALSE(desk.endpoint->mail_held_by_file_exchange().has_value());
  ZvkMailEvent e;
  EXPECT_FALSE(desk.endpoint->poll_zvk_mail_event(e));
}

TEST(Ax25TandrelMail, CancelAndStopWithdrawAQueuedDelivery) {
  enum class Act { none, cancel, stop };
  for (const Act act : {Act::none, Act::cancel, Act::stop}) {
    MailDesk desk;
    const ZvkMailCustodyRecord r = letter("q9ccc", "q9bbb", 4, "Withdraw me.");
    ASSERT_TRUE(desk.endpoint->park_mail(r));
    // A query on the air keeps the link taken while the fetch is answered.
    ASSERT_TRUE(desk.endpoint->send_mail_query("allcall"));
    desk.endpoint->service_at(desk.air.now());
    desk.hear("Q9BBB", "q9ccc", ZvkMailFetch{r.message_id});
    desk.endpoint->service_at(desk.air.now());
    ASSERT_EQ(desk.endpoint->queued_transmit_frames(), 2u);
    if (act == Act::cancel) {
      EXPECT_TRUE(desk.endpoint->cancel_mail(r.message_id));
    } else if (act == Act::stop) {
      EXPECT_TRUE(desk.endpoint->stop_mail(r.message_id));
    }
    desk.run(seconds(3));
    EXPECT_EQ(count_sent<ZvkMailDeliver>(*desk.link), act == Act::none ? 1u : 0u) << static_cast<int>(act);
    // The frame already on the air is not withdrawn.
    EXPECT_EQ(count_sent<ZvkMailQuery>(*desk.link), 1u);
  }
}

}  // namespace
}  // namespace tandrel::transport::ax25
