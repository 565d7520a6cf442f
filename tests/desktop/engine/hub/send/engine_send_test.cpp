// Sending the operator's chat: the address rules of each waveform, the
// transmit permission, the refusal words by submit status and the
// outgoing row that the history keeps.

#include <gtest/gtest.h>

#include <QTcpServer>

#include <memory>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::ScriptedServiceSession;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct SendRig : keldrin::test::SoloHub {
  std::unique_ptr<tandrel::IZvkServiceSession> realSession;
  ScriptedServiceSession* scripted = nullptr;

  void start(RadioTechnology technology, bool receiveOnly = false) {
    SoloHub::start(technology, receiveOnly);
    ASSERT_TRUE(hub.running());
  }
  // The primary session answers every submit with `status`.
  void script(std::uint32_t status, bool verified = false, bool group = false) {
    if (!scripted) {
      auto fake = std::make_unique<ScriptedServiceSession>();
      scripted = fake.get();
      scripted->next.request_id = 41;
      realSession = hub.swapPrimaryServiceSessionForTest(std::move(fake));
    }
    scripted->next.status = status;
    scripted->next.verified = verified;
    scripted->next.group = group;
  }
  ~SendRig() {
    if (realSession) hub.swapPrimaryServiceSessionForTest(std::move(realSession));
  }
  const tandrel::ConversationMessage* row(const std::string& tail) const {
    const auto it = hub.history().find(hub.runPrefix() + tail);
    return it == hub.history().end() ? nullptr : &it->second.message;
  }
};

TEST(EngineSend, WithoutARadioNothingIsSentOrWritten) {
  SendRig rig;
  EXPECT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hi"), false, std::nullopt, {}, std::nullopt),
            QStringLiteral("Start the radio before sending a message."));
  EXPECT_TRUE(rig.hub.history().empty());
}

TEST(EngineSend, FsqAndHx48CheckAddressesBeforeAnythingElse) {
  const QString fsqHyphen = QStringLiteral(
      "Q9ABC-X cannot be addressed over FSQ. FSQ keeps a hyphen only in a callsign followed by -1 to -15, such as "
      "Q9ABC-7; anything else after a hyphen is read as a command. Use the station's FSQ name, or select AX1200 for "
      "this address. The address will not be converted automatically.");
  const QString fsqNot = QStringLiteral(
      "Q9 ABC is not an address FSQ can carry. Use the station's FSQ callsign with letters, digits and /, or a "
      "supported group name.");
  const QString receiveOnly = QStringLiteral(
      "This radio is set to receive only (Audio output: No output), so nothing is transmitted. Choose an output "
      "device on the Radio page to transmit.");
  const QString hxHyphen = QStringLiteral(
      "Q9ABC-X is not a name a HX48 station can use. A hyphen belongs only in a callsign followed by -1 to -15, such "
      "as Q9ABC-7. Use the station's HX48 callsign, or select AX1200 for this address.");
  struct Case {
    const char* name;
    RadioTechnology technology;
    bool receiveOnly;
    QString destination;
    bool allcall;
    QString route;
    QString refusal;
  };
  const std::vector<Case> cases = {
      {"FSQ hop with a hyphen", RadioTechnology::Fsq, false, QStringLiteral("q9xyz"), false, QStringLiteral("q9abc-x"),
       fsqHyphen},
      {"FSQ hop with a blank", RadioTechnology::Fsq, false, QStringLiteral("q9xyz"), false, QStringLiteral("q9 abc"),
       fsqNot},
      {"FSQ hops checked even for allcall", RadioTechnology::Fsq, false, QStringLiteral("x-y"), true,
       QStringLiteral(";q9abc-x;"), fsqHyphen},
      {"FSQ destination before receive-only", RadioTechnology::Fsq, true, QStringLiteral(" q9abc-x "), false, {},
       fsqHyphen},
      {"FSQ receive-only", RadioTechnology::Fsq, true, QStringLiteral("q9abc"), false, {}, receiveOnly},
      {"HX48 hyphen", RadioTechnology::Hx48, false, QStringLiteral("q9abc-x"), false, {}, hxHyphen},
      {"HX48 receive-only", RadioTechnology::Hx48, true, QStringLiteral("q9abc-7"), false, {}, receiveOnly},
      {"AX1200 receive-only, no address check", RadioTechnology::Ax1200, true, QStringLiteral("q9abc/p"), false, {},
       receiveOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    rig.start(c.technology, c.receiveOnly);
    rig.script(0);
    const std::size_t rows = rig.hub.history().size();
    EXPECT_EQ(rig.hub.sendMessage(c.destination, QStringLiteral("hi"), c.allcall, std::nullopt, c.route, std::nullopt),
              c.refusal);
    EXPECT_TRUE(rig.scripted->chats.empty());
    EXPECT_EQ(rig.hub.history().size(), rows);
  }
}

TEST(EngineSend, Hx48RefusalsLeaveAFailedRowWithTheirWords) {
  struct Case {
    std::uint32_t status;
    QString text;
  };
  const std::vector<Case> cases = {
      {1, QStringLiteral("HX48 is busy and did not queue this message. Send it again after the current transmit.")},
      {2, QStringLiteral("HX48 carries one named relay; clear the extra hops or send it direct.")},
      {3, QStringLiteral("A broadcast or group message cannot be relayed.")},
      {4, QStringLiteral(
              "The message is too long for a live HX48 send; verified delivery and files carry longer content.")},
      {5, QStringLiteral("The HX48 radio is unavailable; this message was not queued.")},
      {6, QStringLiteral("The HX48 transmit queue is full; this message was not queued. Send it again later.")},
      {9, QStringLiteral("HX48 could not take the message.")},
  };
  SendRig rig;
  rig.start(RadioTechnology::Hx48);
  // The relay's record is unknown: the first send asks it once, which takes
  // the session's first request id; the spacing keeps the others from asking.
  std::uint64_t id = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    rig.script(c.status, true);
    EXPECT_EQ(rig.hub.sendMessage(QStringLiteral(" Q9ABC "), QStringLiteral("hello"), false, true,
                                  QStringLiteral(" Q9RLY "), std::nullopt),
              c.text);
    const auto* m = rig.row("hx-tx-" + std::to_string(id));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->delivery, DeliveryState::failed);
    EXPECT_EQ(m->delivery_detail, c.text.toStdString());
    EXPECT_EQ(m->dest, std::optional<std::string>("q9abc"));
    EXPECT_EQ(m->relay_via, std::optional<std::string>("q9rly"));
    EXPECT_EQ(m->relay_progress, 1u);
    EXPECT_EQ(rig.hub.hxChatRowIds().count(id), 0u);
    ++id;
  }
  EXPECT_TRUE(rig.hub.hxVerifiedRowIds().empty());
  ASSERT_EQ(rig.scripted->probes.size(), 1u);
  EXPECT_EQ(rig.scripted->probes.front().station, "q9rly");
  EXPECT_EQ(rig.scripted->chats.back().destination, "Q9ABC");
  EXPECT_EQ(rig.scripted->chats.back().route, " Q9RLY ");  // handed on as given

  // A broadcast refused as not relayable: no route on its row.
  rig.script(3);
  rig.hub.sendMessage(QStringLiteral("ignored"), QStringLiteral("cq"), true, std::nullopt, QStringLiteral("q9rly"),
                      std::nullopt);
  const auto* broadcast = rig.row("hx-tx-" + std::to_string(id));
  ASSERT_NE(broadcast, nullptr);
  EXPECT_EQ(broadcast->dest, std::optional<std::string>("allcall"));
  EXPECT_FALSE(broadcast->relay_via.has_value());
  EXPECT_EQ(broadcast->relay_progress, 0u);
  ++id;

  // Accepted and verified: in both maps, queued, labelled with the profile.
  rig.script(0, true);
  EXPECT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("ok"), false, true, {}, std::nullopt),
            QString());
  const std::string okId = rig.hub.runPrefix() + "hx-tx-" + std::to_string(id);
  const auto* ok = rig.row("hx-tx-" + std::to_string(id));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->delivery, DeliveryState::queued);
  EXPECT_EQ(ok->transport_kind, tandrel::transport::LinkTransportKind::hx48);
  EXPECT_EQ(ok->application_profile, 2u);
  EXPECT_EQ(ok->client_request_id, id);
  EXPECT_TRUE(ok->physical_profile.has_value());
  EXPECT_EQ(ok->source, std::optional<std::string>("ab1cd"));
  EXPECT_EQ(rig.hub.hxChatRowIds().at(id), okId);
  EXPECT_EQ(rig.hub.hxVerifiedRowIds().count(okId), 1u);
  // A verified chat that aired waits for its acknowledgement; a stop settles it.
  tandrel::SlotMessage aired{0, *ok};
  aired.message.delivery = DeliveryState::sent;
  EXPECT_EQ(rig.hub.stopOutcomeFor(okId, aired), 3);

  // The history store holds the refused rows with their words.
  const QString db = tandrel::desktop::paths::historyDir() + QStringLiteral("/history.sqlite");
  EXPECT_EQ(keldrin::test::engineSqlite(
                db, QStringLiteral("SELECT delivery_detail FROM messages WHERE id LIKE '%hx-tx-47'")),
            "The HX48 transmit queue is full; this message was not queued. Send it again later.");
}

TEST(EngineSend, Hx48ChatMapStaysBoundedAndLeavesTheVerifiedSetWithIt) {
  SendRig rig;
  rig.start(RadioTechnology::Hx48);
  rig.script(0, true);
  for (int i = 0; i < 1030; ++i) {
    rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("n"), false, true, {}, std::nullopt);
  }
  EXPECT_EQ(rig.hub.hxChatRowIds().size(), 1024u);
  EXPECT_EQ(rig.hub.hxVerifiedRowIds().size(), 1024u);
  EXPECT_EQ(rig.hub.hxChatRowIds().begin()->first, 41u + 6u);
  EXPECT_EQ(rig.hub.hxVerifiedRowIds().count(rig.hub.runPrefix() + "hx-tx-46"), 0u);
}

TEST(EngineSend, Ax1200RefusalsByStatus) {
  const QString suffix = QStringLiteral(
      "Q9ABC/P is an FSQ/HX48 /suffix identity. AX1200 cannot address /suffix stations; it uses a callsign of at most "
      "six characters and an optional -SSID (0–15). Select the station's actual AX1200 address before transmitting. "
      "The /suffix cannot be converted to an SSID automatically.");
  const QString notAx = QStringLiteral(
      "TOOLONGCALL is not an AX1200 address. Use a callsign of at most six characters and an optional -SSID (0–15), "
      "or switch to FSQ/HX48 for this station.");
  struct Case {
    const char* name;
    std::uint32_t status;
    QString destination;
    QString route;
    QString text;
  };
  const std::vector<Case> cases = {
      {"too much waiting", 1, QStringLiteral("Q9ABC"), {},
       QStringLiteral("Keldrin could not queue this — too much is waiting to transmit. Try again in a minute.")},
      {"route refused, none recorded", 2, QStringLiteral("Q9ABC"), QStringLiteral(" q9rly "),
       QStringLiteral("Cannot relay via Q9RLY: that station last advertised that application relay is disabled.")},
      {"link cannot carry", 2, QStringLiteral("Q9ABC"), {}, QStringLiteral("This link cannot carry the message.")},
      {"suffix destination", 3, QStringLiteral("q9abc/p"), {}, suffix},
      {"bad hop", 3, QStringLiteral("Q9ABC"), QStringLiteral(";toolongcall"), notAx},
      {"all addresses fine", 3, QStringLiteral("Q9ABC-7"), QStringLiteral("#grp;"),
       QStringLiteral("The message was not valid to send.")},
      {"too large", 4, QStringLiteral("Q9ABC"), {}, QStringLiteral("The message is too large for one AX1200 exchange.")},
      {"link not available", 5, QStringLiteral("Q9ABC"), {}, QStringLiteral("The radio link is not available.")},
      {"too many of the kind", 6, QStringLiteral("Q9ABC"), {},
       QStringLiteral("Too many messages are already waiting to transmit.")},
      {"other", 8, QStringLiteral("Q9ABC"), {}, QStringLiteral("AX1200 could not take the message.")},
  };
  SendRig rig;
  rig.start(RadioTechnology::Ax1200);
  std::uint64_t id = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.script(c.status);
    EXPECT_EQ(rig.hub.sendMessage(c.destination, QStringLiteral("hi"), false, std::nullopt, c.route, std::nullopt),
              c.text);
    const auto* m = rig.row("ax-tx-" + std::to_string(id));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->delivery, DeliveryState::failed);
    EXPECT_EQ(m->delivery_detail, c.text.toStdString());
    EXPECT_EQ(rig.hub.axRequestRowMap().at(id), rig.hub.runPrefix() + "ax-tx-" + std::to_string(id));
    ++id;
  }
  // Accepted: live unless the session chose verified; the route in canonical form.
  rig.script(0, true);
  EXPECT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hi"), false, std::nullopt,
                                QStringLiteral(" Q9RLY-0 ; q9two-3"), std::nullopt),
            QString());
  const auto* ok = rig.row("ax-tx-" + std::to_string(id));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->delivery, DeliveryState::queued);
  EXPECT_EQ(ok->ax_delivery_mode, std::optional<std::uint8_t>(2));
  EXPECT_EQ(ok->application_profile, 1u);
  EXPECT_EQ(ok->transport_kind, tandrel::transport::LinkTransportKind::ax25);
  EXPECT_EQ(ok->relay_via, std::optional<std::string>("q9rly;q9two-3"));
  // A group destination carries no route.
  rig.script(0, false, true);
  rig.hub.sendMessage(QStringLiteral("#grp"), QStringLiteral("hi"), false, std::nullopt, QStringLiteral("q9rly"),
                      std::nullopt);
  const auto* group = rig.row("ax-tx-" + std::to_string(id + 1));
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->relay_via.has_value());
  EXPECT_EQ(group->ax_delivery_mode, std::optional<std::uint8_t>(1));
}

TEST(EngineSend, FsqQueuesThroughTheEngineAndWritesNoRowItself) {
  SendRig rig;
  rig.start(RadioTechnology::Fsq);
  const std::size_t rows = rig.hub.history().size();
  EXPECT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hello"), false, std::nullopt, {},
                                std::nullopt),
            QString());
  // The one new row is the engine's own message, filed from its snapshot.
  ASSERT_EQ(rig.hub.history().size(), rows + 1);
  const tandrel::MultiChannelSnapshot snapshot = rig.hub.engine()->snapshot();
  ASSERT_EQ(snapshot.messages.size(), 1u);
  const auto* filed = rig.row(snapshot.messages.front().message.id);
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed->body, "hello");
  EXPECT_FALSE(filed->incoming);
  rig.script(2);
  EXPECT_EQ(rig.hub.sendMessage(QStringLiteral("Q9ABC"), QStringLiteral("hello"), false, std::nullopt, {},
                                std::nullopt),
            QStringLiteral("FSQ did not queue this message. Check that the address and route are valid, then try "
                           "again."));
}

TEST(EngineSend, AddressAndCapacityQueries) {
  EXPECT_EQ(EngineController::coordinatorKey(QStringLiteral("  CQCQCQ ")), "");
  EXPECT_EQ(EngineController::coordinatorKey(QStringLiteral("AllCall")), "");
  EXPECT_EQ(EngineController::coordinatorKey(QStringLiteral("  Q9ABC/P ")), "q9abc/p");
  EXPECT_TRUE(EngineController::isQueueFullRefusal(QStringLiteral("  Too many messages are already waiting to transmit. ")));
  EXPECT_TRUE(EngineController::isQueueFullRefusal(
      QStringLiteral("Too many files are already waiting to go out on AX1200. Try again when some have been sent.")));
  EXPECT_FALSE(EngineController::isQueueFullRefusal(QString()));
  EXPECT_FALSE(EngineController::isQueueFullRefusal(QStringLiteral("The radio link is not available.")));

  SendRig rig;
  EXPECT_FALSE(rig.hub.axRoutedChatCapacity(QString()).has_value());
  EXPECT_FALSE(rig.hub.axRoutesNeedFullFormat());
  rig.start(RadioTechnology::Ax1200);
  EXPECT_EQ(rig.hub.axRoutedChatCapacity(QStringLiteral("Q9ABC;Q9XY")), std::optional<std::size_t>(174));
  EXPECT_EQ(rig.hub.axRoutedChatCapacity(QString(200, QLatin1Char('A'))), std::optional<std::size_t>(0));
  EXPECT_EQ(rig.hub.axRoutedChatCapacity(QStringLiteral("  ")), std::optional<std::size_t>(185));
  EXPECT_EQ(rig.hub.hx48AddressNote(QStringLiteral("q9abc")), QString());
  EXPECT_EQ(rig.hub.hx48AddressNote(QStringLiteral("q9abc-7")),
            QStringLiteral("Q9ABC-7 has not been heard on FSQ or HX48 yet. A HX48 station answers to an -SSID name "
                           "only when it uses its AX1200 name on every waveform; if this one does not, use its HX48 "
                           "callsign or select AX1200."));
}

// After Stop TX the operator's next chat goes out again: sending lifts the
// stop on the primary runtime (here the KISS link, which nothing else lifts).
TEST(EngineSend, AChatSentAfterStopTxLiftsTheStop) {
  SendRig rig;
  QTcpServer tnc;  // a TNC that accepts the link and says nothing
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = RadioTechnology::Ax1200;
  c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  c.tcpPort = tnc.serverPort();
  rig.hub.start(c);
  ASSERT_EQ(rig.hub.primaryKind(), 3);
  rig.hub.emergencyStop();
  ASSERT_TRUE(rig.hub.kissRuntime()->transmit_inhibited());
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(std::chrono::milliseconds(20));
    rig.hub.pump();
  }
  EXPECT_TRUE(rig.hub.kissRuntime()->transmit_inhibited());  // the pump leaves the stop alone
  rig.hub.sendMessage(QStringLiteral("Q9ABC-7"), QStringLiteral("after the stop"), false, std::nullopt, {},
                      std::nullopt);
  EXPECT_FALSE(rig.hub.kissRuntime()->transmit_inhibited());
}

}  // namespace
