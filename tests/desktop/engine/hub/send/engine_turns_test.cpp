// Request turns: which requests open one, holding further requests to the
// stations on an open turn, releasing them in one pass, the one re-send of
// a request its relay never passed on, cancelling on stop, and the window
// running from the last transmission on the channel.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::DirectedCommand;
using tandrel::SendRequest;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using namespace std::chrono_literals;

SendRequest turnAction(const std::string& to, DirectedCommand command, std::vector<std::string> relays = {}) {
  SendRequest r;
  r.destination = to;
  r.command = command;
  r.route.hops = std::move(relays);
  return r;
}

struct TurnRig : keldrin::test::SoloHub {

  explicit TurnRig(RadioTechnology technology = RadioTechnology::Fsq) { start(technology); }

  // Sends a station action and files its row as the FSQ snapshot would.
  std::string send(const SendRequest& request, DeliveryState delivery = DeliveryState::queued) {
    bool sent = false;
    QString error;
    const std::string id = hub.sendStationAction(request, sent, error).toStdString();
    EXPECT_TRUE(sent) << error.toStdString();
    if (id.find("turn-") == std::string::npos) setRow(id, delivery);
    return id;
  }
  void setRow(const std::string& id, DeliveryState delivery) {
    tandrel::SlotMessage row;
    if (const auto it = hub.history().find(id); it != hub.history().end()) row = it->second;
    row.message.id = id;
    row.message.delivery = delivery;
    hub.upsertAxMessage(row);
  }
  const tandrel::ConversationMessage& row(const std::string& id) const { return hub.history().at(id).message; }
  void service() { hub.serviceRequestTurnsForTest(clock.now()); }
};

TEST(EngineTurns, WhichRequestsOpenATurnAndTheirWindows) {
  struct Case {
    DirectedCommand command;
    std::optional<std::string> name;
    bool opens;
  };
  const std::vector<Case> cases = {
      {DirectedCommand::SignalReport, {}, true},  {DirectedCommand::Repeat, {}, true},
      {DirectedCommand::DelayedRepeat, {}, true}, {DirectedCommand::Location, {}, true},
      {DirectedCommand::News, {}, true},          {DirectedCommand::Alert, {}, true},
      {DirectedCommand::MailboxWrite, {}, true},  {DirectedCommand::MailboxRead, {}, true},
      {DirectedCommand::MailboxRead, std::string(" ZVK-LIB "), false},
      {DirectedCommand::Software, {}, true},      {DirectedCommand::HeardList, {}, true},
      {DirectedCommand::Wake, {}, true},          {DirectedCommand::Relay, {}, false},
      {DirectedCommand::SpeedUp, {}, false},      {DirectedCommand::SpeedDown, {}, false},
      {DirectedCommand::FileTransfer, {}, false}, {DirectedCommand::Reserved7, {}, false},
      {DirectedCommand::None, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    EXPECT_EQ(EngineController::turnRequest(c.command, c.name), c.opens);
  }
  EXPECT_EQ(EngineController::turnStations(QStringLiteral(" Q9ABC "), {"Q9RLY", " ", "q9abc", "q9rly", "Q9TWO"}),
            (std::vector<std::string>{"q9abc", "q9rly", "q9two"}));

  struct Window {
    RadioTechnology technology;
    tandrel::FsqMode mode;
    std::int64_t direct;
    std::int64_t relayed;
  };
  for (const Window& w : {Window{RadioTechnology::Fsq, tandrel::FsqMode::fsq2, 42864, 138592},
                          Window{RadioTechnology::Fsq, tandrel::FsqMode::fsq3, 30576, 101728},
                          Window{RadioTechnology::Ax1200, tandrel::FsqMode::fsq3, 10000, 60000},
                          Window{RadioTechnology::Hx48, tandrel::FsqMode::fsq3, 20000, 90000}}) {
    EngineScratch scratch;
    LoopbackAudioPair pair;
    SimulatedClock clock;
    EngineController hub(keldrin::test::loopbackSeams(pair, 0, clock, std::make_shared<FakePttController::State>()));
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = w.technology;
    c.fsqMode = w.mode;
    hub.start(c);
    EXPECT_EQ(hub.requestTurnWindow(false), w.direct);
    EXPECT_EQ(hub.requestTurnWindow(true), w.relayed);
    hub.stop();
  }
}

TEST(EngineTurns, ARequestToAStationOnAnOpenTurnIsHeldUntilTheAnswerComes) {
  TurnRig rig;
  const std::string report = rig.send(turnAction("Q9ABC-7", DirectedCommand::SignalReport));
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  EXPECT_EQ(rig.hub.openRequestTurns().front().id, report);

  // The heard list to the same station, and a request through it as relay, are held.
  const std::string heard = rig.send(turnAction("Q9ABC-7", DirectedCommand::HeardList));
  const std::string viaRelay = rig.send(turnAction("Q9XYZ", DirectedCommand::Location, {"q9abc-7"}));
  ASSERT_EQ(rig.hub.heldRequests().size(), 2u);
  EXPECT_EQ(heard, rig.hub.runPrefix() + "turn-0");
  const auto& placeholder = rig.row(heard);
  EXPECT_EQ(placeholder.delivery, DeliveryState::queued);
  EXPECT_EQ(placeholder.delivery_detail, "Waiting for Q9ABC-7's answer.");
  EXPECT_EQ(placeholder.command, DirectedCommand::HeardList);
  EXPECT_EQ(rig.row(viaRelay).delivery_detail, "Waiting for Q9ABC-7's answer.");
  EXPECT_EQ(rig.row(viaRelay).relay_via, std::optional<std::string>("q9abc-7"));
  // Placeholders are listed as waiting and can be taken back.
  const auto waiting = rig.hub.waitingTraffic(false);
  const auto listed = std::find_if(waiting.begin(), waiting.end(), [&](const auto& item) {
    return item.key.toStdString() == heard;
  });
  ASSERT_NE(listed, waiting.end());
  EXPECT_TRUE(listed->cancellable);
  EXPECT_EQ(listed->kind, tandrel::desktop::WaitingKind::Request);
  EXPECT_EQ(listed->status, QStringLiteral("Waiting for Q9ABC-7's answer."));

  // No answer yet: nothing leaves.
  rig.clock.advance(1s);
  rig.service();
  EXPECT_EQ(rig.hub.heldRequests().size(), 2u);

  // The answer: the turn ends 3 s after it, and the first held request
  // leaves in that pass; the second is then held by the turn it opened.
  rig.setRow(report, DeliveryState::sent);
  rig.service();
  tandrel::ConversationMessage answer;
  answer.id = "answer-1";
  answer.incoming = true;
  answer.source = "Q9ABC-7";
  rig.hub.noteTurnAnswerHeard(answer);
  rig.clock.advance(2999ms);
  rig.service();
  EXPECT_EQ(rig.hub.heldRequests().size(), 2u);
  rig.clock.advance(1ms);
  rig.service();
  ASSERT_EQ(rig.hub.heldRequests().size(), 1u);
  EXPECT_EQ(rig.hub.heldRequests().front().rowId, viaRelay);
  EXPECT_EQ(rig.hub.history().count(heard), 0u);  // its own row and turn come from the sender
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  EXPECT_EQ(rig.hub.openRequestTurns().front().command, DirectedCommand::HeardList);
}

TEST(EngineTurns, HeldRequestsLeaveInOnePassAndKeepTheirOrder) {
  TurnRig rig;
  const std::string first = rig.send(turnAction("Q9ABC", DirectedCommand::SignalReport));
  const std::string third = rig.send(turnAction("Q9THR", DirectedCommand::SignalReport));
  const std::string a = rig.send(turnAction("Q9ABC", DirectedCommand::HeardList));
  const std::string b = rig.send(turnAction("Q9ABC", DirectedCommand::Location));
  const std::string c = rig.send(turnAction("Q9THR", DirectedCommand::HeardList));
  ASSERT_EQ(rig.hub.heldRequests().size(), 3u);
  // Both turns end in one pass (their requests failed): A and C leave, B is held by A's new turn.
  rig.setRow(first, DeliveryState::failed);
  rig.setRow(third, DeliveryState::failed);
  rig.service();
  ASSERT_EQ(rig.hub.heldRequests().size(), 1u);
  EXPECT_EQ(rig.hub.heldRequests().front().rowId, b);
  EXPECT_EQ(rig.hub.history().count(a), 0u);
  EXPECT_EQ(rig.hub.history().count(c), 0u);
  EXPECT_EQ(rig.row(b).delivery_detail, "Waiting for Q9ABC's answer.");
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 2u);
  EXPECT_EQ(rig.hub.openRequestTurns()[0].station, "q9abc");
  EXPECT_EQ(rig.hub.openRequestTurns()[1].station, "q9thr");
}

TEST(EngineTurns, AnUnpassedRelayedRequestIsSentOnceMoreAfterXPlusSevenSeconds) {
  TurnRig rig;  // FSQ-3 (2.9296875 Bd): x = 30.576 s
  const std::string id = rig.send(turnAction("Q9ABC", DirectedCommand::SignalReport, {"q9rly"}));
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  ASSERT_TRUE(rig.hub.openRequestTurns().front().resendRequest.has_value());
  rig.setRow(id, DeliveryState::sent);
  rig.service();  // seen to have left now
  rig.clock.advance(37575ms);
  rig.service();
  EXPECT_EQ(rig.row(id).delivery_detail, "");
  rig.clock.advance(1ms);
  rig.service();
  EXPECT_EQ(rig.row(id).delivery_detail, "Not relayed: Q9RLY was not heard passing it on. Sent again.");
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  const auto& again = rig.hub.openRequestTurns().front();
  EXPECT_NE(again.id, id);
  EXPECT_EQ(again.attempt, 2);
  // The second sending is never sent a third time.
  const std::string second = again.id;
  rig.setRow(second, DeliveryState::sent);
  rig.service();
  rig.clock.advance(37576ms);
  rig.service();
  EXPECT_EQ(rig.row(second).delivery_detail, "Not relayed: Q9RLY was not heard passing it on.");
  EXPECT_TRUE(rig.hub.openRequestTurns().empty());
}

// The not-relayed outcome is the question's answer: it does not expire later
// as unanswered.
TEST(EngineTurns, ARequestNotPassedOnNoLongerWaitsForItsAnswer) {
  TurnRig rig;
  const std::string id = rig.send(turnAction("Q9ABC", DirectedCommand::SignalReport, {"q9rly"}));
  tandrel::SlotMessage asked = rig.hub.history().at(id);
  asked.message.dest = "q9abc";
  asked.message.command = DirectedCommand::SignalReport;
  asked.message.transport_kind = tandrel::transport::LinkTransportKind::fsq;
  asked.message.delivery = DeliveryState::sent;
  rig.hub.upsertAxMessage(asked);
  ASSERT_EQ(rig.hub.questionsWaiting().count(id), 1u);
  rig.service();
  rig.clock.advance(37576ms);
  rig.service();
  ASSERT_EQ(rig.row(id).delivery_detail, "Not relayed: Q9RLY was not heard passing it on. Sent again.");
  EXPECT_EQ(rig.hub.questionsWaiting().count(id), 0u);
}

TEST(EngineTurns, ACarriedRequestEndsAThirdOfTheRelayWindowEarly) {
  TurnRig rig(RadioTechnology::Hx48);
  const std::string id = rig.hub.runPrefix() + "hx-act-1";
  rig.setRow(id, DeliveryState::sent);
  rig.hub.openRequestTurn(QString::fromStdString(id), QStringLiteral("q9abc"), {"q9rly"},
                          DirectedCommand::SignalReport, {});
  rig.service();
  rig.clock.advance(1s);
  rig.hub.noteTurnCarried("hx-act-1", rig.clock.now());  // without the run prefix
  // 90000 ms less (90000 - 10000) / 3 ms after the carry.
  rig.clock.advance(63333ms);
  rig.service();
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  rig.clock.advance(1ms);
  rig.service();
  EXPECT_TRUE(rig.hub.openRequestTurns().empty());
}

TEST(EngineTurns, OpeningReplacesTheSameIdWidensRepeatsAndKeepsSixtyFour) {
  TurnRig rig;  // FSQ-3: 30.576 s direct
  rig.hub.openRequestTurn(QStringLiteral("x"), QStringLiteral("Q9ABC"), {}, DirectedCommand::DelayedRepeat, {});
  EXPECT_EQ(rig.hub.openRequestTurns().back().windowMs, 45576);
  rig.hub.openRequestTurn(QStringLiteral("x"), QStringLiteral("Q9ABC"), {}, DirectedCommand::SignalReport, {});
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 1u);
  EXPECT_EQ(rig.hub.openRequestTurns().back().windowMs, 30576);
  for (int i = 0; i < 64; ++i) {
    rig.hub.openRequestTurn(QString::number(i), QStringLiteral("Q9ABC"), {}, DirectedCommand::SignalReport, {});
  }
  ASSERT_EQ(rig.hub.openRequestTurns().size(), 64u);
  EXPECT_EQ(rig.hub.openRequestTurns().front().id, "0");  // "x", the oldest, was pushed out
  // A group and "allcall" open no turn.
  for (const SendRequest& r : {turnAction("#grp", DirectedCommand::SignalReport),
                               turnAction("ALLCALL", DirectedCommand::SignalReport)}) {
    bool sent = false;
    QString error;
    rig.hub.sendStationAction(r, sent, error);  // whether the engine queues it is its own affair
  }
  EXPECT_EQ(rig.hub.openRequestTurns().size(), 64u);
  EXPECT_TRUE(rig.hub.heldRequests().empty());
}

TEST(EngineTurns, TakingBackAndStoppingCancelTheHeldRequests) {
  auto rig = std::make_unique<TurnRig>();
  rig->send(turnAction("Q9ABC", DirectedCommand::SignalReport));
  const std::string first = rig->send(turnAction("Q9ABC", DirectedCommand::HeardList));
  const std::string second = rig->send(turnAction("Q9ABC", DirectedCommand::Location));
  ASSERT_TRUE(rig->hub.cancelMessage(QString::fromStdString(first)));
  EXPECT_EQ(rig->row(first).delivery, DeliveryState::cancelled);
  ASSERT_EQ(rig->hub.heldRequests().size(), 1u);
  rig->hub.stop();
  EXPECT_TRUE(rig->hub.heldRequests().empty());
  EXPECT_TRUE(rig->hub.openRequestTurns().empty());
  EXPECT_EQ(rig->row(second).delivery, DeliveryState::cancelled);
  EXPECT_EQ(rig->row(second).delivery_detail, "Not sent: the radio was stopped.");
  const QString db = tandrel::desktop::paths::historyDir() + QStringLiteral("/history.sqlite");
  EXPECT_EQ(keldrin::test::engineSqlite(
                db, QStringLiteral("SELECT delivery, delivery_detail FROM messages WHERE id LIKE '%turn-%' ORDER BY id")),
            "6|\n6|Not sent: the radio was stopped.");
}

TEST(EngineTurns, AFileExchangeHoldsRequestsToItsStation) {
  TurnRig rig;
  tandrel::transport::ZvkFileTransferEvent event;
  event.type = tandrel::transport::ZvkFileTransferEventType::incoming_progress;
  event.station = " Q9ABC-7 ";
  rig.hub.noteTurnTransferEvent(event, "fsq");
  rig.hub.refreshTurnTransfers(rig.clock.now(), true);
  EXPECT_EQ(rig.hub.turnBusyStations(), (std::set<std::string>{"q9abc-7"}));
  const std::string held = rig.send(turnAction("q9abc-7", DirectedCommand::SignalReport));
  EXPECT_EQ(rig.row(held).delivery_detail, "Waiting for the file exchange with Q9ABC-7 to finish.");
  // Busy no longer than 300 s after its last under-way event.
  rig.clock.advance(std::chrono::seconds(299));
  rig.hub.refreshTurnTransfers(rig.clock.now(), true);
  EXPECT_EQ(rig.hub.turnBusyStations().size(), 1u);
  rig.clock.advance(std::chrono::seconds(1));
  rig.service();
  EXPECT_TRUE(rig.hub.turnBusyStations().empty());
  EXPECT_TRUE(rig.hub.heldRequests().empty());  // released in that pass
  // Net mode: nobody is busy; a paused transfer's events do not count.
  rig.hub.setNetMode(true);
  rig.hub.noteTurnTransferEvent(event, "fsq");
  rig.hub.refreshTurnTransfers(rig.clock.now(), true);
  EXPECT_TRUE(rig.hub.turnBusyStations().empty());
  rig.hub.setNetMode(false);
  event.transfer_id = 5;
  rig.hub.noteTurnTransferPause("fsq", "Q9XYZ", 5, true);
  event.station = "q9xyz";
  rig.hub.noteTurnTransferEvent(event, "fsq");
  rig.hub.refreshTurnTransfers(rig.clock.now(), true);
  EXPECT_EQ(rig.hub.turnBusyStations(), (std::set<std::string>{"q9abc-7"}));
  // The end of its only transfer drops the station's records at once.
  event.type = tandrel::transport::ZvkFileTransferEventType::incoming_completed;
  event.station = "Q9ABC-7";
  event.transfer_id = 0;
  rig.hub.noteTurnTransferEvent(event, "fsq");
  rig.hub.refreshTurnTransfers(rig.clock.now(), true);
  EXPECT_TRUE(rig.hub.turnBusyStations().empty());
}

}  // namespace

// A sent request's window runs from the last transmission on the channel,
// the station's own or a far station's heard as a carrier, once that is
// later than the request left: the pump keeps noting both while a turn is
// open.
TEST(EngineTurns, AnOpenTurnsWindowRunsFromTheLastTransmissionOnTheChannel) {
  struct Case {
    const char* name;
    std::size_t sender;
    std::chrono::milliseconds heardAfterUnkey;  // the receiver's carrier outlasting the far unkeying
  };
  for (const Case& c : {Case{"own transmission", 0, 0ms}, Case{"far station's carrier", 1, 500ms}}) {
    SCOPED_TRACE(c.name);
    keldrin::test::StationsOnAir air(2);
    for (std::size_t i = 0; i < 2; ++i) {
      RadioConfig config = keldrin::test::fsqConfig(i == 0 ? QStringLiteral("AB1CD") : QStringLiteral("W1AW"));
      config.technology = RadioTechnology::Ax1200;
      config.presenceEnabled = false;
      air.start(i, config);
    }
    EngineController& hub = air.hub(0);
    std::vector<std::pair<bool, SimulatedClock::time_point>> keyed;
    QObject::connect(&air.hub(c.sender), &EngineController::transmitStateChanged, &hub,
                     [&](bool on, int) { keyed.emplace_back(on, air.clock.now()); });
    const auto asStation = [&](std::size_t i) { tandrel::desktop::paths::setActiveProfile(air.profiles[i]); };
    const std::int64_t window = hub.requestTurnWindow(false);
    ASSERT_EQ(window, 10000);
    asStation(0);
    const std::string id = hub.runPrefix() + "ax-act-1";
    tandrel::SlotMessage row;
    row.message.id = id;
    row.message.delivery = DeliveryState::sent;
    hub.upsertAxMessage(row);
    hub.openRequestTurn(QString::fromStdString(id), QStringLiteral("q9abc"), {}, DirectedCommand::SignalReport, {});
    hub.serviceRequestTurnsForTest(air.clock.now());  // seen to have left now
    const SimulatedClock::time_point sentAt = air.clock.now();

    asStation(c.sender);
    ASSERT_EQ(air.hub(c.sender).sendMessage(QStringLiteral("CQ"), QStringLiteral("a frame while the turn is open"),
                                            true, std::nullopt, {}, std::nullopt),
              QString());
    for (int i = 0; i < 400 && !(keyed.size() >= 2 && !keyed.back().first); ++i) air.turn();
    // Two seconds more: the receiver has heard the frame's end.
    for (int i = 0; i < 100; ++i) air.turn();
    ASSERT_EQ(keyed.size(), 2u);
    ASSERT_TRUE(keyed.front().first);
    const SimulatedClock::time_point unkeyedAt = keyed.back().second;
    ASSERT_GT(unkeyedAt - sentAt, 100ms);
    ASSERT_LT(unkeyedAt - sentAt + c.heardAfterUnkey, std::chrono::milliseconds(window));
    asStation(0);
    ASSERT_EQ(hub.openRequestTurns().size(), 1u);

    // The window from the request's leaving has run out, not the one from
    // the transmission.
    air.clock.advance(sentAt + std::chrono::milliseconds(window) + 1ms - air.clock.now());
    hub.serviceRequestTurnsForTest(air.clock.now());
    EXPECT_EQ(hub.openRequestTurns().size(), 1u);
    air.clock.advance(unkeyedAt + c.heardAfterUnkey + std::chrono::milliseconds(window) - air.clock.now());
    hub.serviceRequestTurnsForTest(air.clock.now());
    EXPECT_TRUE(hub.openRequestTurns().empty());
  }
}
