// Two stations in one process: two hubs on the loopback sound-card pair with
// white noise, pumped on the simulated clock. A chat submitted to one hub's
// primary session arrives in the other hub's history database.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/engine/engine_air_support.h"

namespace {

using keldrin::test::FakePttController;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using namespace std::chrono_literals;

// Stations A (side 0) and B (side 1) of the shared channel.
struct TwoStations : keldrin::test::StationsOnAir {
  EngineController& a = hub(0);
  EngineController& b = hub(1);
  std::shared_ptr<FakePttController::State> lineA = lines[0];
  std::shared_ptr<FakePttController::State> lineB = lines[1];
  QString historyA = histories[0];
  QString historyB = histories[1];

  TwoStations() : StationsOnAir(2) {}
  void start(RadioTechnology technology) {
    RadioConfig ca = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    ca.technology = technology;
    ca.otherWaveforms = 1;  // the other two waveforms listen beside the primary
    ca.presenceEnabled = false;  // only the chat is on the air
    ca.fsqMode = tandrel::FsqMode::fsq6;  // short air time for an FSQ chat
    RadioConfig cb = ca;
    cb.callsign = cb.fsqIdentity = QStringLiteral("W1AW");
    cb.axSource = QStringLiteral("W1AW-7");
    StationsOnAir::start(0, ca);
    StationsOnAir::start(1, cb);
  }
};

bool hasIncomingFrom(const EngineController& hub, const std::string& source, const std::string& body) {
  for (const auto& [id, row] : hub.history()) {
    const auto& m = row.message;
    if (m.incoming && m.source == source && m.body.find(body) != std::string::npos) return true;
  }
  return false;
}

bool ownRowPastQueue(const EngineController& hub, const std::string& body) {
  for (const auto& [id, row] : hub.history()) {
    const auto& m = row.message;
    if (m.incoming || m.body != body) continue;
    return m.delivery == tandrel::DeliveryState::in_flight || m.delivery == tandrel::DeliveryState::sent ||
           m.delivery == tandrel::DeliveryState::delivered;
  }
  return false;
}

TEST(EngineTwoHubs, AnAx1200ChatArrivesInTheOtherStationsHistory) {
  TwoStations s;
  s.start(RadioTechnology::Ax1200);
  ASSERT_EQ(s.a.primaryKind(), 2);
  ASSERT_EQ(s.b.primaryKind(), 2);
  ASSERT_NE(s.a.fsqCompanion(), nullptr);
  ASSERT_NE(s.a.hxCompanion(), nullptr);
  tandrel::ZvkChatCommand chat;
  chat.destination = "w1aw-7";
  chat.text = "hello over ax1200";
  const tandrel::ZvkSubmitResult sent = s.a.primaryServiceSession()->submit(chat);
  ASSERT_EQ(sent.status, 0U) << sent.detail;
  ASSERT_TRUE(s.pumpUntil([&] { return hasIncomingFrom(s.b, "ab1cd-7", "hello over ax1200"); }, 1500));
  EXPECT_GT(s.lineA->keys, 0);  // the sender keyed for its frame
  // The frame's closing flags and the PTT tail are still on the air as it
  // is heard: the sender's pump releases the line itself soon after, without
  // the safety timer having to.
  EXPECT_TRUE(s.pumpUntil([&] { return !s.lineA->keyed; }, 25));
  EXPECT_EQ(s.lineA->lastReason, tandrel::UnkeyReason::normal_end);
  EXPECT_FALSE(s.a.pttDrainReleasedAt().has_value());
  EXPECT_EQ(keldrin::test::engineSqlite(
                s.historyB, QStringLiteral("SELECT source, incoming, transport_kind FROM messages WHERE body LIKE "
                                           "'%hello over ax1200%'")),
            "ab1cd-7|1|1");
  EXPECT_NE(s.historyA, s.historyB);
}

// A's window thread is held for 0.8 s right after it released the PTT, and
// B answers meanwhile. The receivers' guard after A's transmission counts
// from the release, so B's frame, which starts after the guard but before
// A's pump comes back, is heard; counted from the late turn it is cut.
TEST(EngineTwoHubs, AStallAfterTheReleaseDoesNotDeafenTheSenderToTheAnswer) {
  TwoStations s;
  s.start(RadioTechnology::Ax1200);
  tandrel::ZvkChatCommand chat;
  chat.destination = "w1aw-7";
  chat.text = "are you there";
  ASSERT_EQ(s.a.primaryServiceSession()->submit(chat).status, 0U);
  ASSERT_TRUE(s.pumpUntil([&] { return s.lineA->keys > 0 && !s.lineA->keyed; }, 1500));
  for (int i = 0; i < 40; ++i) {
    if (i == 15) {
      tandrel::ZvkChatCommand answer;
      answer.destination = "ab1cd-7";
      answer.text = "here after your release";
      ASSERT_EQ(s.b.primaryServiceSession()->submit(answer).status, 0U);
    }
    s.turn(0);
  }
  EXPECT_TRUE(s.pumpUntil([&] { return hasIncomingFrom(s.a, "w1aw-7", "here after your release"); }, 150));
}

// A station's playback rests between transmissions. A chat to send asks for
// it and waits, unkeyed, until it flows; the far station, with nothing to
// send, asks for its own playback only while it hears the frame, so that it
// could answer at once.
TEST(EngineTwoHubs, AChatWaitsUnkeyedUntilRestingPlaybackFlows) {
  struct Case {
    RadioTechnology technology;
    std::string destination;
    std::string source;
  };
  for (const Case& c : {Case{RadioTechnology::Ax1200, "w1aw-7", "ab1cd-7"}, Case{RadioTechnology::Hx48, "w1aw", "ab1cd"},
                        Case{RadioTechnology::Fsq, "w1aw", "ab1cd"}}) {
    SCOPED_TRACE(static_cast<int>(c.technology));
    TwoStations s;
    s.start(c.technology);
    s.air.hold_output_wake(0, true);
    for (int i = 0; i < 50; ++i) s.turn();
    EXPECT_FALSE(s.air.output_asked(0)) << "playback asked for with nothing to send";
    EXPECT_FALSE(s.air.output_asked(1));
    tandrel::ZvkChatCommand chat;
    chat.destination = c.destination;
    chat.text = "sent once playback runs";
    ASSERT_EQ(s.a.primaryServiceSession()->submit(chat).status, 0U);
    for (int i = 0; i < 150; ++i) s.turn();
    EXPECT_TRUE(s.air.output_asked(0)) << "a chat to send did not wake playback";
    EXPECT_EQ(s.lineA->keys, 0) << "keyed before playback flows";
    EXPECT_EQ(s.air.played(0), 0u);
    EXPECT_FALSE(s.air.output_asked(1));
    s.air.hold_output_wake(0, false);
    bool farAsked = false;
    ASSERT_TRUE(s.pumpUntil(
        [&] {
          farAsked = farAsked || s.air.output_asked(1);
          return hasIncomingFrom(s.b, c.source, "sent once playback runs");
        },
        3000));
    EXPECT_GT(s.lineA->keys, 0);
    EXPECT_TRUE(farAsked) << "the far station heard the frame without waking its playback";
  }
}

TEST(EngineTwoHubs, AnHx48ChatArrivesInTheOtherStationsHistory) {
  TwoStations s;
  s.start(RadioTechnology::Hx48);
  ASSERT_EQ(s.a.primaryKind(), 4);
  ASSERT_NE(s.a.fsqCompanion(), nullptr);
  ASSERT_NE(s.a.axCompanion(), nullptr);
  tandrel::ZvkChatCommand chat;
  chat.destination = "w1aw";
  chat.text = "hello over hx48";
  const tandrel::ZvkSubmitResult sent = s.a.primaryServiceSession()->submit(chat);
  ASSERT_EQ(sent.status, 0U) << sent.detail;
  ASSERT_TRUE(s.pumpUntil([&] { return hasIncomingFrom(s.b, "ab1cd", "hello over hx48"); }, 1500));
  EXPECT_GT(s.lineA->keys, 0);
  EXPECT_EQ(keldrin::test::engineSqlite(
                s.historyB, QStringLiteral("SELECT source, dest, incoming, transport_kind, application_profile FROM "
                                           "messages WHERE body = 'hello over hx48'")),
            "ab1cd|w1aw|1|4|2");
  // B's channel row of the frame, read as an outside tool reads it: an HX48
  // packet, a heard frame (event type 4), carrying the token its late
  // measurement is matched by.
  const QString channelB = QDir(QFileInfo(s.historyB).dir()).filePath(QStringLiteral("channel.sqlite"));
  s.b.drainBackgroundWriterForTest();
  EXPECT_EQ(keldrin::test::engineSqlite(
                channelB, QStringLiteral("SELECT json_extract(evidence, '$.bearer') || '|' || "
                                         "json_extract(evidence, '$.event_type') || '|' || "
                                         "(json_extract(evidence, '$.measured_frame') IS NOT NULL) FROM channel WHERE "
                                         "kind = 2 AND json_extract(evidence, '$.body') = 'hello over hx48'")),
            "1|4|1");
}

// The operator's road: the compose area's sendMessage on the sending hub, the
// row filed on both sides, read from outside with the sqlite3 program.
TEST(EngineTwoHubs, AChatSentWithSendMessageLandsInTheOtherStationsHistory) {
  struct Case {
    RadioTechnology technology;
    QString destination;
    std::string heardFrom;
    std::string body;
    const char* received;  // source|incoming|transport_kind on the far side
  };
  const Case cases[] = {
      {RadioTechnology::Ax1200, QStringLiteral("W1AW-7"), "ab1cd-7", "sent over ax1200", "ab1cd-7|1|1"},
      {RadioTechnology::Hx48, QStringLiteral("W1AW"), "ab1cd", "sent over hx48", "ab1cd|1|4"},
      {RadioTechnology::Fsq, QStringLiteral("W1AW"), "ab1cd", "sent over fsq", "ab1cd|1|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TwoStations s;
    s.start(c.technology);
    ASSERT_TRUE(s.a.running());
    ASSERT_TRUE(s.b.running());
    ASSERT_EQ(s.a.sendMessage(c.destination, QString::fromStdString(c.body), false, std::nullopt, QString(),
                               std::nullopt),
              QString());
    ASSERT_TRUE(s.pumpUntil([&] { return hasIncomingFrom(s.b, c.heardFrom, c.body); }, 1500))
        << "sender keyed " << s.lineA->keys << " times; its row: "
        << keldrin::test::engineSqlite(s.historyA, QStringLiteral("SELECT delivery, delivery_detail FROM messages"));
    const QString where = QStringLiteral(" FROM messages WHERE body = '%1'").arg(QString::fromStdString(c.body));
    EXPECT_EQ(keldrin::test::engineSqlite(s.historyB, QStringLiteral("SELECT source, incoming, transport_kind") + where),
              c.received);
    // The sender's own row is on file as outgoing and past the queue: on the
    // air, sent or delivered (3, 4 or 8), never failed or still waiting. The
    // receiver may decode the frame before the sender has seen its own end.
    s.pumpUntil([&] { return ownRowPastQueue(s.a, c.body); }, 500);
    const std::string own = keldrin::test::engineSqlite(s.historyA, QStringLiteral("SELECT incoming, delivery") + where);
    EXPECT_TRUE(own == "0|3" || own == "0|4" || own == "0|8") << own;
  }
}

// B's radio restarts as it files A's verified chat, so its acknowledgement
// never goes out; A sends the chat again and B's new run hears it. B keeps
// the one row, and A's ends Delivered on the new run's acknowledgement.
TEST(EngineTwoHubs, AVerifiedAx1200ChatRepeatedAcrossTheReceiversRestartIsFiledOnce) {
  TwoStations s;
  s.start(RadioTechnology::Ax1200);
  const std::string body = "meet on the hour";
  ASSERT_EQ(s.a.sendMessage(QStringLiteral("W1AW-7"), QString::fromStdString(body), false, true, QString(),
                            std::nullopt),
            QString());
  ASSERT_TRUE(s.pumpUntil([&] { return hasIncomingFrom(s.b, "ab1cd-7", body); }, 1500));
  const int keysBeforeRestart = s.lineA->keys;
  tandrel::desktop::paths::setActiveProfile(s.profiles[1]);
  s.b.setRecoveryAudioScan([] { return std::vector<tandrel::platform::AudioDeviceInfo>{}; });
  ASSERT_TRUE(s.b.restartOnSameAudioDevices(QStringLiteral("The audio stopped.")));
  const auto delivered = [&] {
    for (const auto& [id, row] : s.a.history()) {
      if (!row.message.incoming && row.message.body == body)
        return row.message.delivery == tandrel::DeliveryState::delivered;
    }
    return false;
  };
  ASSERT_TRUE(s.pumpUntil(delivered, 6000)) << keldrin::test::engineSqlite(
      s.historyA, QStringLiteral("SELECT delivery, delivery_detail FROM messages"));
  EXPECT_GT(s.lineA->keys, keysBeforeRestart);  // A did send the chat again
  s.stopAll();
  EXPECT_EQ(keldrin::test::engineSqlite(
                s.historyB, QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 1 AND body = '%1'")
                                .arg(QString::fromStdString(body))),
            "1");
}

}  // namespace
