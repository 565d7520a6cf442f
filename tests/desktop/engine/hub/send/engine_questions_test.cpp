/*
 * Drives a real EngineController over simulated audio, clock and keying to check two bookkeeping
 * jobs: waiting for answers to directed requests, and sending receipts for relayed messages.
 * Outgoing rows go in through upsertAxMessage, which opens or ends a wait. runQuestionExpiry turns
 * an overdue wait into a no-answer text, and noteFsqAnswerHeard ends the wait or takes that text
 * off again. The receipt tests call maybeSendReceipt and then compare the remembered ids with the
 * shared airtime budget, which is read under its own mutex. Time moves when a test advances the
 * simulated clock, so deadlines can be checked to the second.
 */
#include <gtest/gtest.h>

#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::DeliveryState;
using tandrel::DirectedCommand;
using tandrel::SlotMessage;
using tandrel::desktop::EngineController;
using tandrel::transport::LinkTransportKind;

std::string questionNumbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

// Member order matters because destruction runs in reverse. The context object goes first and cuts
// the signal connection before notices disappears, and the hub goes before the clock, audio pair
// and line state it was built with.
struct QuestionHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  std::vector<QString> notices;
  QObject context;
  explicit QuestionHub(bool keepRunning = false) {
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    tandrel::desktop::RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    // The companions answer, so the FSQ primary may send receipts.
    if (keepRunning) config.otherWaveforms = 2;
    hub->start(config);
    // The question tests call the engine's methods directly on a stopped hub. With keepRunning the
    // hub stays started, and the receipt tests stop it themselves at the end.
    if (!keepRunning) hub->stop();
    // Connected after start and stop, so notices holds nothing from startup and a test can expect
    // an exact count.
    QObject::connect(hub.get(), &EngineController::mailActivity, &context,
                     [this](const QString&, const QString& text, const tandrel::desktop::ServiceNoticeBrief&) {
                       notices.push_back(text);
                     });
  }
};

SlotMessage questionRow(const std::string& id, const std::string& dest, DeliveryState delivery,
                        LinkTransportKind kind = LinkTransportKind::ax25) {
  SlotMessage row;
  row.message.id = id;
  row.message.source = "ab1cd";
  row.message.dest = dest;
  row.message.body.assign(1, '?');  // gcc 12 -O3 misreads the literal assignment (-Wrestrict)
  row.message.command = DirectedCommand::SignalReport;
  row.message.delivery = delivery;
  row.message.transport_kind = kind;
  // This is real wall-clock time, while the tests measure deadlines against the simulated clock.
  // Don't derive an expected deadline from this field.
  row.message.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return row;
}

SlotMessage questionHeard(const std::string& id, const std::string& from, const std::string& to) {
  SlotMessage row;
  row.message.id = id;
  row.message.incoming = true;
  row.message.source = from;
  row.message.dest = to;
  row.message.body = "hello";
  return row;
}

TEST(EngineQuestions, ASentRequestExpiresIntoTheNoAnswerText) {
  QuestionHub h;
  h.hub->upsertAxMessage(questionRow("q1", "w1aw", DeliveryState::queued));
  EXPECT_TRUE(h.hub->questionsWaiting().empty());  // not while queued
  // The same id is upserted again, so this is a state change of one row and not a second question.
  h.hub->upsertAxMessage(questionRow("q1", "w1aw", DeliveryState::sent));
  ASSERT_EQ(h.hub->questionsWaiting().count("q1"), 1u);
  // The two advances bracket the AX.25 wait: at 119 s nothing happens, and at 119 + 1 = 120 s the
  // question expires, so reaching the deadline exactly is enough.
  h.clock.advance(std::chrono::seconds(119));
  h.hub->runQuestionExpiry(h.clock.now());
  EXPECT_TRUE(h.hub->history().at("q1").message.delivery_detail.empty());
  h.clock.advance(std::chrono::seconds(1));
  h.hub->runQuestionExpiry(h.clock.now());
  const auto& m = h.hub->history().at("q1").message;
  EXPECT_EQ(m.delivery_detail, "No answer from W1AW.");
  // Expiry adds a detail text but leaves the delivery state alone: the request did go out, it just
  // got no reply.
  EXPECT_EQ(m.delivery, DeliveryState::sent);
  ASSERT_EQ(h.notices.size(), 1u);
  EXPECT_EQ(h.notices[0], QStringLiteral("No answer from W1AW to your signal report request."));
  EXPECT_TRUE(h.hub->questionsWaiting().empty());
}

TEST(EngineQuestions, OnlyDirectedQuestionsWaitAndAFailureEndsThem) {
  struct Case {
    const char* dest;
    bool group;
    DirectedCommand command;
    bool waits;
  };
  // The first row is the one that should wait. Each later row changes one thing about it: a
  // broadcast name, a group name, a group thread on a station address, or no command.
  const std::vector<Case> cases = {
      {"w1aw", false, DirectedCommand::SignalReport, true},
      {"allcall", false, DirectedCommand::SignalReport, false},
      {"@club", false, DirectedCommand::SignalReport, false},
      {"w1aw", true, DirectedCommand::SignalReport, false},
      {"w1aw", false, DirectedCommand::None, false},
  };
  QuestionHub h;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = questionNumbered("c", n++);
    SlotMessage row = questionRow(id, c.dest, DeliveryState::sent);
    row.message.command = c.command;
    if (c.group) row.message.group_thread = std::string("@club");
    h.hub->upsertAxMessage(row);
    EXPECT_EQ(h.hub->questionsWaiting().count(id), c.waits ? 1u : 0u) << c.dest;
  }
  // c0 is the id of the first case, the one still waiting, so failing it must leave the map empty.
  h.hub->upsertAxMessage(questionRow("c0", "w1aw", DeliveryState::failed));
  EXPECT_TRUE(h.hub->questionsWaiting().empty());
  // Ids run from m100 to m164. The limit must be below 65 for the checks to hold: the size stops
  // at the limit and the first question, m100, is the one dropped.
  for (int i = 0; i < 65; ++i) {
    h.hub->upsertAxMessage(questionRow(questionNumbered("m", 100 + i), "w1aw", DeliveryState::sent));
  }
  EXPECT_EQ(h.hub->questionsWaiting().size(), EngineController::kWaitingQuestionLimit);
  EXPECT_EQ(h.hub->questionsWaiting().count("m100"), 0u);
}

TEST(EngineQuestions, FsqWaitFollowsTheModeAndAnyMessageFromThePeerAnswers) {
  QuestionHub h;
  SlotMessage row = questionRow("f1", "w1aw", DeliveryState::sent, LinkTransportKind::fsq);
  h.hub->upsertAxMessage(row);  // no mode: 240 s
  ASSERT_EQ(h.hub->questionsWaiting().count("f1"), 1u);
  EXPECT_EQ(h.hub->questionsWaiting().at("f1").deadline - h.clock.now(), std::chrono::seconds(240));
  SlotMessage relayed = questionRow("f2", "w1aw", DeliveryState::sent, LinkTransportKind::fsq);
  // A relay doubles the wait, 2 x 240 s = 480 s.
  relayed.message.relay_via = "k1abc";
  h.hub->upsertAxMessage(relayed);
  EXPECT_EQ(h.hub->questionsWaiting().at("f2").deadline - h.clock.now(), std::chrono::seconds(480));
  // A message relayed from the asked station answers too.
  SlotMessage heard = questionHeard("h1", "k1abc", "ab1cd");
  // The sender here is k1abc, so f1 can be answered only through relayed_from. The match ignores
  // case, and one message ends both f1 and f2.
  heard.message.relayed_from = "W1AW";
  h.hub->noteFsqAnswerHeard(heard.message);
  EXPECT_TRUE(h.hub->questionsWaiting().empty());
  // Once expired, a late answer takes the no-answer text off again.
  h.hub->upsertAxMessage(questionRow("f3", "w1aw", DeliveryState::sent, LinkTransportKind::fsq));
  h.clock.advance(std::chrono::seconds(240));
  h.hub->runQuestionExpiry(h.clock.now());
  ASSERT_EQ(h.hub->history().at("f3").message.delivery_detail, "No answer from W1AW.");
  h.hub->noteFsqAnswerHeard(questionHeard("h2", "W1AW", "ab1cd").message);
  EXPECT_TRUE(h.hub->history().at("f3").message.delivery_detail.empty());
}

SlotMessage receiptRelayed(const std::string& id, const std::string& origin) {
  SlotMessage row = questionHeard(id, "k1abc", "ab1cd");
  row.message.relayed_from = origin;
  row.message.transport_kind = LinkTransportKind::fsq;
  return row;
}

TEST(EngineReceipts, OneReceiptPerRelayedMessageAndNoneForOwnOrInNetMode) {
  QuestionHub h(true);
  // The lock is released when the lambda returns, so it is not held while maybeSendReceipt runs.
  auto charged = [&h] {
    std::lock_guard lock(h.hub->automaticBudget()->mutex);
    return h.hub->automaticBudget()->charged_count;
  };
  const std::uint64_t before = charged();
  h.hub->maybeSendReceipt(receiptRelayed("r1", "w1aw").message);
  // A repeat of the same id must add neither a remembered id nor a second charge.
  h.hub->maybeSendReceipt(receiptRelayed("r1", "w1aw").message);
  EXPECT_EQ(h.hub->receiptedIds(), std::set<std::string>{"r1"});
  EXPECT_EQ(charged(), before + 1);
  // The origin is this station's own call in upper case, so its own message coming back through a
  // relay earns no receipt.
  h.hub->maybeSendReceipt(receiptRelayed("own", "AB1CD").message);
  SlotMessage notMine = receiptRelayed("other", "w1aw");
  notMine.message.dest = "n0call";
  h.hub->maybeSendReceipt(notMine.message);
  h.hub->setNetModeForTest(true);
  h.hub->maybeSendReceipt(receiptRelayed("net", "w1aw").message);
  h.hub->setNetModeForTest(false);
  EXPECT_EQ(h.hub->receiptedIds(), std::set<std::string>{"r1"});
  EXPECT_EQ(charged(), before + 1);
  h.hub->stop();
}

TEST(EngineReceipts, AFloodOfForgedRelayedMessagesStaysInsideMemoryAndAirtime) {
  QuestionHub h(true);
  std::chrono::milliseconds allowance{};
  {
    std::lock_guard lock(h.hub->automaticBudget()->mutex);
    allowance = h.hub->automaticBudget()->automatic_allowance;
  }
  // Every id and origin differs, so duplicate detection cannot be what holds the flood back. The
  // simulated clock stands still, so all 10000 calls fall at one instant and no budget is regained
  // by waiting.
  for (int i = 0; i < 10000; ++i) {
    h.hub->maybeSendReceipt(receiptRelayed(questionNumbered("forged-", i), questionNumbered("n", i)).message);
  }
  EXPECT_LE(h.hub->receiptedIds().size(), EngineController::kReceiptedIdLimit);
  EXPECT_GT(h.hub->receiptsRefusedByBudget(), 9000u);
  {
    std::lock_guard lock(h.hub->automaticBudget()->mutex);
    EXPECT_LE(h.hub->automaticBudget()->sum_since(tandrel::transport::AutomaticTxBudget::Pool::automatic,
                                                  h.clock.now()),
              allowance);
  }
  h.hub->stop();
}

}  // namespace

namespace {

TEST(EngineQuestions, ALateAnswerAlsoFindsANoAnswerRowLoadedFromTheStore) {
  QuestionHub h;
  SlotMessage row = questionRow("stored", "w1aw", DeliveryState::sent, LinkTransportKind::fsq);
  // The row starts in the state an expiry leaves behind, so no clock advance is needed.
  row.message.delivery_detail = "No answer from W1AW.";
  h.hub->upsertAxMessage(row);
  ASSERT_TRUE(h.hub->reopenStores());
  // Confirms the text survived the reopening; otherwise the empty check below could pass without
  // any answer being matched.
  ASSERT_EQ(h.hub->history().at("stored").message.delivery_detail, "No answer from W1AW.");
  h.hub->noteFsqAnswerHeard(questionHeard("late", "w1aw", "ab1cd").message);
  EXPECT_TRUE(h.hub->history().at("stored").message.delivery_detail.empty());
  // Another station's message does not count.
  row.message.id = "other";
  h.hub->upsertAxMessage(row);
  // This message comes from k1abc with no relayed_from, so nothing ties it to w1aw and the text
  // must stay.
  h.hub->noteFsqAnswerHeard(questionHeard("late2", "k1abc", "ab1cd").message);
  EXPECT_EQ(h.hub->history().at("other").message.delivery_detail, "No answer from W1AW.");
  h.hub->noteFsqAnswerHeard(questionHeard("late3", "W1AW", "ab1cd").message);
  EXPECT_TRUE(h.hub->history().at("other").message.delivery_detail.empty());
}

}  // namespace
