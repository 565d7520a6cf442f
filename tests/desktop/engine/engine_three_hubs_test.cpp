// Stations on one shared simulated channel, each hub with its own data
// folder, pumped on the simulated clock: a chat relayed by a third station
// and confirmed by its addressee's receipt (AX1200: its relay carries the
// chat and the receipt back, in frames of about a second), and a request
// held while the station asked has a turn open (FSQ: the hub sends station
// actions as FSQ directed requests).

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(threeHubSql(air.histories[0],
                        QStringLiteral("SELECT count(*), incoming, end_to_end, delivered_evidence, "
                                       "delivered_at_ms > 0") +
                            where),
            "1|0|1|4|1");
  // C put one receipt on the air, B passed the chat and that receipt on.
  EXPECT_EQ(c.receiptedIds().size(), 1u);
  EXPECT_EQ(air.lines[0]->keys, 1);
  EXPECT_EQ(air.lines[1]->keys, 2);
  EXPECT_EQ(air.lines[2]->keys, 1);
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
