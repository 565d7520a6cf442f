// Stations on one shared simulated channel, each hub with its own data
// folder, pumped on the simulated clock: a chat relayed by a third station
// and confirmed by its addressee's receipt (AX1200: its relay carries the
// chat and the receipt back, in frames of about a second), and a request
// held while the station asked has a turn open (FSQ: the hub sends station
// actions as FSQ directed requests).

#include <gtest/gtest.h>

#include <QFileInfo>

#include <functional>
#include <string>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::DirectedCommand;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

RadioConfig threeHubConfig(const QString& call, RadioTechnology technology = RadioTechnology::Ax1200) {
  RadioConfig c = keldrin::test::fsqConfig(call);
  c.technology = technology;
  // FSQ: short air time and one slot with one receive head, so that the
  // receivers cost little under the sanitizers.
  c.fsqMode = tandrel::FsqMode::fsq12;
  c.planMode = 0;
  c.maxHeads = 1;
  c.presenceEnabled = false;  // only the traffic under test is on the air
  return c;
}

const tandrel::ConversationMessage* threeHubRow(const EngineController& hub, bool incoming, const std::string& body,
                                                DirectedCommand command = DirectedCommand::None) {
  for (const auto& [id, row] : hub.history()) {
    const auto& m = row.message;
    if (m.incoming == incoming && m.command == command && (body.empty() || m.body == body)) return &m;
  }
  return nullptr;
}

std::string threeHubSql(const QString& history, const QString& sql) { return keldrin::test::engineSqlite(history, sql); }

// The station's channel log, beside its history.
std::string threeHubChannel(const keldrin::test::StationsOnAir& air, std::size_t i, const QString& sql) {
  return threeHubSql(QFileInfo(air.histories[i]).dir().filePath(QStringLiteral("channel.sqlite")), sql);
}

// How many of the station's channel-log rows carry exactly this text.
int threeHubNotes(const keldrin::test::StationsOnAir& air, std::size_t i, const QString& text) {
  QString quoted = text;
  quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
  return std::stoi(threeHubChannel(air, i, QStringLiteral("SELECT count(*) FROM channel WHERE text = '%1'").arg(quoted)));
}

// A and C in each other's range, B relaying: A routes a chat for C through
// B, and C hears A's own relayed frame as well as B's copy.
struct ThreeInRange {
  keldrin::test::StationsOnAir air{3};
  const std::string body = "relayed hello";
  ThreeInRange() {
    tandrel::desktop::RadioConfig relay = threeHubConfig(QStringLiteral("K1ABC"));
    relay.relayForwardAx1200 = true;
    air.start(0, threeHubConfig(QStringLiteral("AB1CD")));
    air.start(1, relay);
    air.start(2, threeHubConfig(QStringLiteral("W1AW")));
  }
  bool send() {
    return air.hub(0).sendMessage(QStringLiteral("W1AW-7"), QString::fromStdString(body), false, std::nullopt,
                                  QStringLiteral("K1ABC-7"), std::nullopt)
        .isEmpty();
  }
  // Polls the stores once a simulated second.
  bool pumpUntilStored(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      air.pumpUntil([] { return false; }, 50);
      if (done()) return true;
    }
    return false;
  }
  std::string senderRow() const {
    return threeHubSql(air.histories[0], QStringLiteral("SELECT count(*), delivery, end_to_end, delivered_evidence "
                                                       "FROM messages WHERE body = 'relayed hello'"));
  }
  std::string addresseeRow() const {
    return threeHubSql(air.histories[2], QStringLiteral("SELECT count(*), incoming, source, relayed_from "
                                                       "FROM messages WHERE body = 'relayed hello'"));
  }
};

TEST(EngineThreeHubs, ARelayedChatGetsOneReceiptAndItsRowIsConfirmed) {
  keldrin::test::StationsOnAir air(3);
  // A and C are out of each other's range; B hears both and relays.
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  RadioConfig relay = threeHubConfig(QStringLiteral("K1ABC"));
  relay.relayForwardAx1200 = true;
  air.start(0, threeHubConfig(QStringLiteral("AB1CD")));
  air.start(1, relay);
  air.start(2, threeHubConfig(QStringLiteral("W1AW")));
  EngineController& a = air.hub(0);
  EngineController& c = air.hub(2);
  const std::string body = "relayed hello";
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW-7"), QString::fromStdString(body), false, std::nullopt,
                          QStringLiteral("K1ABC-7"), std::nullopt),
            QString());
  const auto confirmed = [&] {
    const tandrel::ConversationMessage* m = threeHubRow(a, false, body);
    return m && m->end_to_end == 1;
  };
  ASSERT_TRUE(air.pumpUntil(confirmed, 1500))
      << "A: " << threeHubSql(air.histories[0], QStringLiteral("SELECT delivery, relay_progress FROM messages"))
      << " C: " << threeHubSql(air.histories[2], QStringLiteral("SELECT source, relayed_from FROM messages"));
  // Some more time on the air: no second receipt comes, nothing more is sent.
  air.pumpUntil([] { return false; }, 500);
  const QString where = QStringLiteral(" FROM messages WHERE body = 'relayed hello'");
  EXPECT_EQ(threeHubSql(air.histories[2],
                        QStringLiteral("SELECT count(*), incoming, source, relayed_from, relay_via") + where),
            "1|1|ab1cd-7|ab1cd-7|k1abc-7");
  // Confirmed by its addressee's receipt, the row is delivered: its state
  // says what its journey says.
  EXPECT_EQ(threeHubSql(air.histories[0],
                        QStringLiteral("SELECT count(*), incoming, end_to_end, delivered_evidence, "
                                       "delivered_at_ms > 0, delivery") +
                            where),
            "1|0|1|4|1|8");
  // C put one receipt on the air, B passed the chat and that receipt on.
  EXPECT_EQ(c.receiptedIds().size(), 1u);
  EXPECT_EQ(air.lines[0]->keys, 1);
  EXPECT_EQ(air.lines[1]->keys, 2);
  EXPECT_EQ(air.lines[2]->keys, 1);
}

// All in range, the relay's copies of the capability question and answer
// contend with the direct exchange, so frames are lost now and then: the
// receipt either confirms the row, or C's wait for A's capabilities ends
// (answered, or given up after the question's retries) and the row stays
// sent and unconfirmed. Either way the wait is over well within a minute.
TEST(EngineThreeHubs, AllInRangeTheReceiptsWaitForTheSenderEnds) {
  ThreeInRange t;
  keldrin::test::StationsOnAir& air = t.air;
  ASSERT_TRUE(t.send());
  const QString answered = QStringLiteral("TDN2 capabilities from ab1cd-7");
  const QString gaveUp = QStringLiteral("TDN2 capability discovery failed for ab1cd-7");
  const auto waitOver = [&] {
    return threeHubChannel(air, 2, QStringLiteral("SELECT count(*) FROM channel WHERE text IN ('%1', '%2')")
                                       .arg(answered, gaveUp)) != "0";
  };
  ASSERT_TRUE(t.pumpUntilStored(waitOver, 60)) << "C: " << t.addresseeRow();
  // Time for a receipt sent at the answer to arrive.
  air.pumpUntil([] { return false; }, 250);
  // C filed the chat once, from A's own frame; B's copy was a duplicate.
  EXPECT_EQ(t.addresseeRow(), "1|1|ab1cd-7|ab1cd-7");
  EXPECT_EQ(air.hub(2).receiptedIds().size(), 1u);
  const std::string sender = t.senderRow();
  if (threeHubNotes(air, 2, gaveUp) == 1) {
    EXPECT_EQ(threeHubNotes(air, 2, answered), 0);
    EXPECT_EQ(sender, "1|4|0|0") << "a receipt dropped with its question never confirms the row";
  } else {
    EXPECT_EQ(threeHubNotes(air, 2, answered), 1);
    EXPECT_TRUE(sender == "1|8|1|4" || sender == "1|4|0|0") << sender;
  }
}

// A hears nothing more once its chat is out: C's receipt is held while C
// asks A, the question is asked three times and given up, and the receipt
// goes with it. When C later learns A's capabilities (from A's question
// before a direct chat), no receipt is left to go: A's relayed row stays
// sent and unconfirmed, and nothing waits any more.
TEST(EngineThreeHubs, AReceiptHeldForASilentSenderEndsWithItsQuestion) {
  ThreeInRange t;
  keldrin::test::StationsOnAir& air = t.air;
  ASSERT_TRUE(t.send());
  ASSERT_TRUE(air.pumpUntil([&] { return threeHubRow(air.hub(2), true, t.body) != nullptr; }, 1000));
  air.air.set_hears(0, 1, false);
  air.air.set_hears(0, 2, false);
  EXPECT_EQ(air.hub(2).receiptedIds().size(), 1u) << "held for A's capabilities";
  const QString gaveUp = QStringLiteral("TDN2 capability discovery failed for ab1cd-7");
  // Three questions 9 s apart, and the last one's wait: under 30 s.
  ASSERT_TRUE(t.pumpUntilStored([&] { return threeHubNotes(air, 2, gaveUp) != 0; }, 40)) << t.senderRow();
  EXPECT_EQ(threeHubNotes(air, 2, gaveUp), 1);
  // Longer than the 9 s between two questions.
  const int cKeys = air.lines[2]->keys;
  air.pumpUntil([] { return false; }, 750);
  EXPECT_EQ(air.lines[2]->keys, cKeys) << "C asks no more and sends nothing";
  EXPECT_EQ(t.senderRow(), "1|4|0|0");

  // A and C hear each other again; the relay no longer hears A. Its copy of
  // A's capability question would contend with C's direct answer (the test
  // above takes such losses), and three losses in a row end the chat with
  // "peer capability discovery timed out" before it goes.
  air.air.set_hears(0, 1, true);
  air.air.set_hears(0, 2, true);
  air.air.set_hears(1, 0, false);
  const std::string direct = "direct hello";
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("W1AW-7"), QString::fromStdString(direct), false, true, QString(),
                                   std::nullopt),
            QString());
  ASSERT_TRUE(air.pumpUntil([&] { return threeHubRow(air.hub(2), true, direct) != nullptr; }, 2500));
  EXPECT_GE(threeHubNotes(air, 2, QStringLiteral("TDN2 capability request from ab1cd-7")), 1);
  air.pumpUntil([] { return false; }, 250);
  EXPECT_EQ(t.senderRow(), "1|4|0|0");
  EXPECT_EQ(air.hub(2).receiptedIds().size(), 1u) << "the direct chat asks for no receipt";
  EXPECT_EQ(t.addresseeRow(), "1|1|ab1cd-7|ab1cd-7");
}

TEST(EngineThreeHubs, ARequestToAStationWithAnOpenTurnWaitsForTheAnswerThenGoes) {
  keldrin::test::StationsOnAir air(2);
  air.start(0, threeHubConfig(QStringLiteral("AB1CD"), RadioTechnology::Fsq));
  air.start(1, threeHubConfig(QStringLiteral("K1ABC"), RadioTechnology::Fsq));
  EngineController& a = air.hub(0);
  EngineController& b = air.hub(1);
  tandrel::SendRequest report;
  report.destination = "k1abc";
  report.command = DirectedCommand::SignalReport;
  tandrel::SendRequest heard = report;
  heard.command = DirectedCommand::HeardList;
  bool sent = false;
  QString error;
  const std::string first = a.sendStationAction(report, sent, error).toStdString();
  ASSERT_TRUE(sent) << error.toStdString();
  const std::string held = a.sendStationAction(heard, sent, error).toStdString();
  ASSERT_TRUE(sent) << error.toStdString();
  ASSERT_NE(held.find("turn-"), std::string::npos) << held;
  ASSERT_NE(first, held);
  // The held request is a row in memory only, saying what it waits for.
  ASSERT_NE(a.historyRow(held), nullptr);
  EXPECT_EQ(a.historyRow(held)->message.delivery_detail, "Waiting for K1ABC's answer.");
  const QString heldCount = QStringLiteral("SELECT count(*) FROM messages WHERE id = '%1'").arg(QString::fromStdString(held));
  EXPECT_EQ(threeHubSql(air.histories[0], heldCount), "0");

  // B's answer comes back while the second request still waits.
  const auto answered = [&] {
    for (const auto& [id, row] : a.history()) {
      if (row.message.incoming && row.message.source == std::optional<std::string>("k1abc")) return true;
    }
    return false;
  };
  ASSERT_TRUE(air.pumpUntil(answered, 1500));
  EXPECT_NE(a.historyRow(held), nullptr);
  EXPECT_EQ(threeHubRow(b, true, "", DirectedCommand::HeardList), nullptr);

  // Then it goes: its placeholder leaves, the request gets a stored row of
  // its own, and B hears it.
  ASSERT_TRUE(air.pumpUntil([&] { return threeHubRow(b, true, "", DirectedCommand::HeardList) != nullptr; }, 1500));
  EXPECT_EQ(a.historyRow(held), nullptr);
  EXPECT_EQ(threeHubSql(air.histories[0], heldCount), "0");
  EXPECT_EQ(threeHubSql(air.histories[0],
                        QStringLiteral("SELECT count(*), dest FROM messages WHERE incoming = 0 AND command = 14")),
            "1|k1abc");
}

}  // namespace

namespace {

// FSQ: A and C out of each other's range, B relaying. C files the chat as
// sent, and so does B's carried copy. C owes A a receipt but holds it: FSQ
// sends a receipt only to a station whose capability token it has seen, and
// A's never reaches C, so nothing goes out from C and A's row stays sent,
// carried as far as A saw, and says so. A's mode changes to the whole
// channel and back, which moves the row's slot in the engine's own copy of
// it: the carriage A saw stays, in memory and on disk.
TEST(EngineThreeHubs, AnFsqRelayedChatArrivesWholeAndItsReceiptWaitsForTheSendersToken) {
  keldrin::test::StationsOnAir air(3);
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  const char* const calls[] = {"AB1CD", "K1ABC", "W1AW"};
  for (std::size_t i = 0; i < 3; ++i) {
    RadioConfig c = threeHubConfig(QString::fromLatin1(calls[i]), RadioTechnology::Fsq);
    c.fsqMode = tandrel::FsqMode::fsq6;
    c.planMode = 1;  // a plan of several slots, which the whole channel's mode folds into one
    c.relayForwardFsq = i == 1;
    air.start(i, c);
  }
  EngineController& a = air.hub(0);
  const std::string body = "fsq relay check via k1abc";
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW"), QString::fromStdString(body), false, std::nullopt,
                          QStringLiteral("K1ABC"), std::nullopt),
            QString());
  const auto rows = [&](std::size_t i) {
    return threeHubSql(air.histories[i],
                       QStringLiteral("SELECT id, incoming, source, dest, relayed_from, role, '[' || body || ']' FROM messages"));
  };
  ASSERT_TRUE(air.pumpUntil([&] { return threeHubRow(air.hub(2), true, body) != nullptr; }, 3000))
      << "B: " << rows(1) << "\nC: " << rows(2);
  air.pumpUntil([] { return false; }, 1500);  // time for a receipt to come back
  const QString where = QStringLiteral(" FROM messages WHERE body = '%1'").arg(QString::fromStdString(body));
  EXPECT_EQ(threeHubSql(air.histories[2], QStringLiteral("SELECT count(*), incoming, source, relayed_from") + where),
            "1|1|k1abc|ab1cd");
  EXPECT_EQ(threeHubSql(air.histories[1], QStringLiteral("SELECT count(*), incoming, role, dest, relayed_from") + where),
            "1|0|1|w1aw|ab1cd")
      << rows(1);
  EXPECT_EQ(air.hub(2).receiptedIds().size(), 1u);
  EXPECT_EQ(air.lines[2]->keys, 0) << "C sent nothing";
  const QString evidence =
      QStringLiteral("SELECT count(*), delivery, relay_progress, end_to_end, carried_evidence, carried_at_ms") + where;
  const std::string carried = threeHubSql(air.histories[0], evidence);
  EXPECT_EQ(carried.substr(0, carried.rfind('|')), "1|4|2|0|1") << carried;
  const tandrel::ConversationMessage* sent = threeHubRow(a, false, body);
  ASSERT_NE(sent, nullptr);
  ASSERT_TRUE(sent->carried_at.has_value());
  const tandrel::WallTime carriedAt = *sent->carried_at;
  const std::string sentId = sent->id;
  EXPECT_EQ(tandrel::desktop::route_evidence_text(*sent),
            "via K1ABC · carried " + tandrel::desktop::evidence_clock(carriedAt) +
                "; an FSQ station does not confirm relayed chats");
  const std::uint64_t slotBefore = a.historyRow(sentId)->slot;
  for (const tandrel::FsqMode mode : {tandrel::FsqMode::fsq42, tandrel::FsqMode::fsq6}) {
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    a.requestFsqMode(mode);
    ASSERT_TRUE(air.pumpUntil([&] { return !a.pendingFsqMode() && a.engine()->mode() == mode; }, 1500));
    air.pumpUntil([] { return false; }, 100);  // the snapshots after the change are filed
    if (mode == tandrel::FsqMode::fsq42) {
      ASSERT_NE(a.historyRow(sentId)->slot, slotBefore) << "the engine's copy moved: the whole channel is one slot";
    }
    const tandrel::ConversationMessage& m = a.historyRow(sentId)->message;
    EXPECT_EQ(m.relay_progress, 2U);
    EXPECT_EQ(m.carried_evidence, tandrel::RouteEvidenceKind::relay_overheard);
    ASSERT_TRUE(m.carried_at.has_value());
    EXPECT_EQ(*m.carried_at, carriedAt);
    EXPECT_EQ(threeHubSql(air.histories[0], evidence), carried);
  }
}

}  // namespace
