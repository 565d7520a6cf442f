// Station actions, capability questions, presence and the heard list between
// hubs on one simulated channel, over each waveform.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <set>
#include <thread>
#include <string>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/fsq/fsq_engine.h"
#include "desktop/engine/services/station_service.h"
#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"
#include "tests/core/ax25/tandrel_bench.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::DeliveryState;
using tandrel::DirectedCommand;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

using Air = keldrin::test::StationsOnAir;

struct Waveform {
  const char* name;
  RadioTechnology technology;
  std::string peer;  // station B as A addresses it
  std::string key;   // B's station key in A's stores
  std::string asker;  // A's station key in B's stores
  DirectedCommand answer;       // the command of the answer row A files
  DeliveryState askerRow;       // where A's own row ends
};

const std::vector<Waveform>& waveforms() {
  static const std::vector<Waveform> all = {
      {"fsq", RadioTechnology::Fsq, "w1aw", "w1aw", "ab1cd", DirectedCommand::None, DeliveryState::sent},
      {"ax1200", RadioTechnology::Ax1200, "w1aw-7", "w1aw-7", "ab1cd-7", DirectedCommand::SignalReport, DeliveryState::delivered},
      {"hx48", RadioTechnology::Hx48, "w1aw", "w1aw", "ab1cd", DirectedCommand::SignalReport, DeliveryState::delivered},
  };
  return all;
}

RadioConfig onAirConfig(const QString& call, RadioTechnology technology, bool presence = false) {
  RadioConfig c = keldrin::test::fsqConfig(call);
  c.technology = technology;
  c.fsqMode = tandrel::FsqMode::fsq12;
  c.planMode = 0;
  c.maxHeads = 1;
  c.presenceEnabled = presence;
  return c;
}

std::string sql(const QString& db, const QString& statement) { return keldrin::test::engineSqlite(db, statement); }

const tandrel::ConversationMessage* incomingFrom(const EngineController& hub, const std::string& source,
                                                  DirectedCommand command) {
  for (const auto& [id, row] : hub.history()) {
    const auto& m = row.message;
    if (m.incoming && m.source && *m.source == source && m.command == command) return &m;
  }
  return nullptr;
}


// The records line of a station in a capability memory file, read as JSON.
bool recordFiled(const QString& path, const std::string& call, const char* waveform) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (!o.contains(QStringLiteral("arrival")) && o.value(QStringLiteral("call")).toString().toStdString() == call &&
        o.value(QStringLiteral("waveform")).toString() == QLatin1String(waveform)) {
      return true;
    }
  }
  return false;
}

// Stations A (AB1CD) and B (W1AW) on one waveform; B announces presence when
// asked to; both run `fsqMode` when one is given.
void startPair(Air& air, const Waveform& w, bool presence = false,
               std::optional<tandrel::FsqMode> fsqMode = std::nullopt) {
  RadioConfig a = onAirConfig(QStringLiteral("AB1CD"), w.technology);
  RadioConfig b = onAirConfig(QStringLiteral("W1AW"), w.technology, presence);
  b.presenceIntervalMinutes = b.soundingMinutes = presence ? 30 : 0;
  if (fsqMode) a.fsqMode = b.fsqMode = *fsqMode;
  air.start(0, a);
  air.start(1, b);
  // A moment for both receivers to settle before anything is asked.
  air.pumpUntil([] { return false; }, 50);
}

QString beside(const QString& history, const char* name) {
  return QFileInfo(history).dir().filePath(QString::fromLatin1(name));
}

// A's station action `command` to `peer`; its row id, empty (and a failure) when refused.
std::string askAction(EngineController& a, const std::string& peer, DirectedCommand command) {
  tandrel::SendRequest report;
  report.destination = peer;
  report.command = command;
  bool sent = false;
  QString error;
  const std::string rowId = a.sendStationAction(report, sent, error).toStdString();
  EXPECT_TRUE(sent) << error.toStdString();
  return sent ? rowId : std::string();
}

std::string askSignalReport(EngineController& a, const std::string& peer) {
  return askAction(a, peer, DirectedCommand::SignalReport);
}

TEST(EngineStationsOnAir, ASignalReportIsAskedAndAnsweredOnEachWaveform) {
  for (const Waveform& w : waveforms()) {
    SCOPED_TRACE(w.name);
    Air air(2);
    startPair(air, w);
    EngineController& a = air.hub(0);
    const std::string rowId = askSignalReport(a, w.peer);
    ASSERT_FALSE(rowId.empty());
    // B files the request, A files B's answer.
    const auto answered = [&] { return incomingFrom(a, w.key, w.answer) != nullptr; };
    ASSERT_TRUE(air.pumpUntil(answered, 3000))
        << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, delivery FROM messages"))
        << "\nB: " << sql(air.histories[1], QStringLiteral("SELECT id, incoming, source, command, delivery, body FROM messages"))
        << "\nB channel: " << sql(QFileInfo(air.histories[1]).dir().filePath(QStringLiteral("channel.sqlite")), QStringLiteral("SELECT text FROM channel"))
        << "\nA channel: " << sql(QFileInfo(air.histories[0]).dir().filePath(QStringLiteral("channel.sqlite")), QStringLiteral("SELECT text FROM channel"));
    EXPECT_NE(incomingFrom(air.hub(1), w.asker, DirectedCommand::SignalReport), nullptr)
        << sql(air.histories[1], QStringLiteral("SELECT id, incoming, source, command FROM messages"));
    air.pumpUntil([] { return false; }, 100);
    const QString asked = QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 0 AND command = 1 AND "
                                         "delivery = %1 AND lower(dest) = '%2'")
                              .arg(static_cast<int>(w.askerRow))
                              .arg(QString::fromStdString(w.peer));
    EXPECT_EQ(sql(air.histories[0], asked), "1")
        << sql(air.histories[0], QStringLiteral("SELECT id, dest, delivery FROM messages WHERE incoming = 0"));
    const QString answers =
        QStringLiteral("SELECT count(*) > 0 FROM messages WHERE incoming = 1 AND command = %1 AND source = '%2'")
            .arg(static_cast<int>(w.answer))
            .arg(QString::fromStdString(w.key));
    EXPECT_EQ(sql(air.histories[0], answers), "1");
  }
}

// A's wait for the answer runs out before it is heard (the clock jumps past
// it): the row says nobody answered, until the answer comes and takes that
// off. On AX1200, and on HX48 for a signal report and for the heard list a
// network sweep asks: the late answer is filed on the question's row.
TEST(EngineStationsOnAir, ALateAnswerTakesTheNoAnswerTextOff) {
  struct Case {
    std::size_t waveform;
    DirectedCommand asked;
    DirectedCommand answer;  // the command of the answer row A files
    const char* noAnswer;
  };
  const Case cases[] = {
      {1, DirectedCommand::SignalReport, DirectedCommand::SignalReport, "No answer from W1AW-7."},
      {2, DirectedCommand::SignalReport, DirectedCommand::SignalReport, "No answer from W1AW."},
      {2, DirectedCommand::HeardList, DirectedCommand::HeardList, "No answer from W1AW."},
  };
  for (const Case& c : cases) {
    const Waveform& w = waveforms()[c.waveform];
    SCOPED_TRACE(std::string(w.name) + " " + std::to_string(static_cast<int>(c.asked)));
    Air air(2);
    startPair(air, w);
    EngineController& a = air.hub(0);
    const std::string rowId = askAction(a, w.peer, c.asked);
    ASSERT_FALSE(rowId.empty());
    const auto row = [&] { return a.historyRow(rowId); };
    ASSERT_TRUE(air.pumpUntil([&] { return row() && row()->message.delivery == DeliveryState::sent; }, 3000));
    ASSERT_EQ(incomingFrom(a, w.key, c.answer), nullptr) << "answered before the wait could run out";
    air.clock.advance(std::chrono::seconds(125));
    air.turn();
    ASSERT_TRUE(row());
    EXPECT_EQ(row()->message.delivery_detail, c.noAnswer);
    ASSERT_TRUE(air.pumpUntil([&] { return incomingFrom(a, w.key, c.answer) != nullptr; }, 3000))
        << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, delivery, delivery_detail FROM "
                                                "messages"));
    air.turn();
    EXPECT_EQ(row()->message.delivery, DeliveryState::delivered);
    EXPECT_EQ(row()->message.delivery_detail, "");
    EXPECT_EQ(sql(air.histories[0], QStringLiteral("SELECT delivery, delivery_detail FROM messages WHERE id = '%1'")
                                        .arg(QString::fromStdString(rowId))),
              "8|");
  }
}

TEST(EngineStationsOnAir, AForcedCapabilityQuestionFilesTheAnswerAndThePeersRecord) {
  for (const Waveform& w : waveforms()) {
    SCOPED_TRACE(w.name);
    Air air(2);
    startPair(air, w);
    EngineController& a = air.hub(0);
    tandrel::SendRequest question;
    question.destination = w.peer;
    question.command = DirectedCommand::Software;
    bool sent = false;
    QString error;
    a.sendStationAction(question, sent, error);
    ASSERT_TRUE(sent) << error.toStdString();
    const auto learned = [&] { return a.capabilityRecord(QString::fromStdString(w.key), a.currentCapabilityWaveform()); };
    ASSERT_TRUE(air.pumpUntil([&] { return learned().has_value(); }, 3000));
    air.pumpUntil([] { return false; }, 100);  // past the memory's flush spacing
    a.drainBackgroundWriterForTest();              // the radio runs: the rewrite is the writer's
    EXPECT_TRUE(recordFiled(beside(air.histories[0], "capability_records.jsonl"), w.key, w.name));
    if (w.technology == RadioTechnology::Fsq) continue;  // FSQ answers are chat rows
    const QString row = QStringLiteral("SELECT count(*), incoming, delivery, role, source FROM messages WHERE id LIKE "
                                       "'%%cap-answer-%1-%2-%%'")
                            .arg(QLatin1String(w.name), QString::fromStdString(w.key));
    EXPECT_EQ(sql(air.histories[0], row), "1|1|8|3|" + w.key)
        << sql(air.histories[0], QStringLiteral("SELECT id, body FROM messages"));
    // Asked again within 15 s of the answer: the record is learned, so it may go.
    a.sendStationAction(question, sent, error);
    EXPECT_TRUE(sent) << error.toStdString();
    a.sendStationAction(question, sent, error);
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, QStringLiteral("Already asked; waiting for the answer."));
  }
}

TEST(EngineStationsOnAir, PresenceAtAFirstStartIsHeardAndTheHeardListOutlivesARestart) {
  for (const Waveform& w : waveforms()) {
    SCOPED_TRACE(w.name);
    Air air(2);
    startPair(air, w, true);
    EngineController& a = air.hub(0);
    EXPECT_TRUE(air.hub(1).presenceStartPending());
    const auto heardByA = [&] {
      for (const auto& h : a.channelSnapshot().heard) {
        if (h.call == w.key) return true;
      }
      return false;
    };
    // Not before the start's 5 s have passed.
    air.pumpUntil([] { return false; }, 200);
    EXPECT_FALSE(heardByA());
    ASSERT_TRUE(air.pumpUntil(heardByA, 3000));
    EXPECT_FALSE(air.hub(1).presenceStartPending());
    EXPECT_FALSE(a.heardStationRemembered(w.key));

    a.stop();
    QFile file(beside(air.histories[0], "heard_stations.jsonl"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    bool saved = false;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      saved = saved || (o.value(QStringLiteral("call")).toString().toStdString() == w.key &&
                        o.value(QStringLiteral("last_heard_ms")).toDouble() > 0);
    }
    EXPECT_TRUE(saved);

    // The program starts again: the station is back, remembered.
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    air.hubs[0].reset();
    air.hubs[0] = std::make_unique<EngineController>(keldrin::test::loopbackSeams(air.air, 0, air.clock, air.lines[0]));
    EngineController& again = air.hub(0);
    bool back = false;
    for (const auto& h : again.channelSnapshot().heard) back = back || h.call == w.key;
    EXPECT_TRUE(back);
    EXPECT_TRUE(again.heardStationRemembered(w.key));
  }
}

// Three stations on AX1200, all subscribed to #net: A's signal report to the
// group is answered by both others; a second within the limit is refused.
// Each answer waits a spread delay drawn from the request's random key: two
// delays a few hundred ms apart make the answers collide on the air, as they
// would on a real channel. Such a run is asked again afresh, but only when
// both stations did answer and the air shows the clash: A logged a broken
// frame, or neither answering station overheard the other's answer (two
// answers keyed together leave each deaf to the other, and A may find
// nothing to log at all).
TEST(EngineStationsOnAir, AGroupSignalReportIsAnsweredByTwoStationsAndTheLimitHolds) {
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    Air air(3);
    const char* calls[] = {"AB1CD", "K1ABC", "W1AW"};
    for (std::size_t i = 0; i < 3; ++i) {
      RadioConfig c = onAirConfig(QString::fromLatin1(calls[i]), RadioTechnology::Ax1200);
      c.axGroups = c.fsqGroups = QStringLiteral("#net");
      air.start(i, c);
    }
    EngineController& a = air.hub(0);
    tandrel::SendRequest report;
    report.destination = "#net";
    report.command = DirectedCommand::SignalReport;
    bool sent = false;
    QString error;
    const std::string rowId = a.sendStationAction(report, sent, error).toStdString();
    ASSERT_TRUE(sent) << error.toStdString();
    const auto answers = [&] {
      std::set<std::string> from;
      for (const auto& [id, row] : a.history()) {
        const auto& m = row.message;
        if (m.incoming && m.command == DirectedCommand::SignalReport &&
            m.group_thread == std::optional<std::string>("#net")) {
          from.insert(m.source.value_or(""));
        }
      }
      return from;
    };
    const auto channel = [&](std::size_t i) {
      return sql(beside(air.histories[i], "channel.sqlite"), QStringLiteral("SELECT text FROM channel"));
    };
    if (!air.pumpUntil([&] { return answers().size() == 2; }, 4000)) {
      // The channel logs write behind: a stopped hub has written them all.
      air.stopAll();
      const std::string heard = channel(0);
      const std::string heardByB = channel(1);
      const std::string heardByC = channel(2);
      const bool overheard = heardByB.find("overheard station action from w1aw-7") != std::string::npos ||
                             heardByC.find("overheard station action from k1abc-7") != std::string::npos;
      const bool clash = heard.find("Rejected AX.25 frame") != std::string::npos ||
                         heard.find("AX.25 frame aborted") != std::string::npos || !overheard;
      const bool bothAnswered = heardByB.find("transmitted station action to ab1cd-7") != std::string::npos &&
                                heardByC.find("transmitted station action to ab1cd-7") != std::string::npos;
      if (clash && bothAnswered && attempt < 3) continue;
      FAIL() << sql(air.histories[0],
                    QStringLiteral("SELECT id, incoming, source, command, delivery, group_thread FROM messages"))
             << "\nA channel: " << heard << "\nB channel: " << heardByB << "\nC channel: " << heardByC;
    }
    EXPECT_EQ(answers(), (std::set<std::string>{"k1abc-7", "w1aw-7"}));
    ASSERT_NE(a.historyRow(rowId), nullptr);
    EXPECT_EQ(a.historyRow(rowId)->message.delivery, DeliveryState::delivered);

    const std::size_t rows = a.history().size();
    EXPECT_TRUE(a.sendStationAction(report, sent, error).isEmpty());
    EXPECT_FALSE(sent);
    EXPECT_TRUE(error.startsWith(QStringLiteral("Asked less than a minute ago — ")) ||
                error.startsWith(QStringLiteral("Asked 1 min ago — ")))
        << error.toStdString();
    EXPECT_TRUE(error.endsWith(QStringLiteral("a group can be asked for a signal report once every 5 minutes.")));
    EXPECT_EQ(a.history().size(), rows);
    return;
  }
}

// A routes a chat for C through B, which does not relay: B's refusal marks
// A's row.
TEST(EngineStationsOnAir, ARelayRefusalHeardMarksTheSendersRow) {
  Air air(3);
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  const char* calls[] = {"AB1CD", "K1ABC", "W1AW"};
  for (std::size_t i = 0; i < 3; ++i) air.start(i, onAirConfig(QString::fromLatin1(calls[i]), RadioTechnology::Hx48));
  EngineController& a = air.hub(0);
  ASSERT_EQ(a.sendMessage(QStringLiteral("w1aw"), QStringLiteral("through a relay"), false, std::nullopt,
                          QStringLiteral("k1abc"), std::nullopt),
            QString());
  const QString detail =
      QStringLiteral("SELECT delivery_detail FROM messages WHERE incoming = 0 AND body = 'through a relay'");
  ASSERT_TRUE(air.pumpUntil(
      [&] {
        for (const auto& [id, row] : a.history()) {
          if (!row.message.incoming && row.message.delivery_detail.rfind("Not relayed", 0) == 0) return true;
        }
        return false;
      },
      4000))
      << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, body, delivery, delivery_detail FROM messages"));
  EXPECT_EQ(sql(air.histories[0], detail), "Not relayed: K1ABC does not relay for other stations now.");
}

}  // namespace

namespace {

// B relays A's chat for C on AX1200: B's history shows what it relayed, and
// A's row is marked carried when A hears B pass it on.
TEST(EngineStationsOnAir, ARelayFilesWhatItCarriedForOthers) {
  Air air(3);
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  const char* calls[] = {"AB1CD", "K1ABC", "W1AW"};
  for (std::size_t i = 0; i < 3; ++i) {
    RadioConfig c = onAirConfig(QString::fromLatin1(calls[i]), RadioTechnology::Ax1200);
    c.relayForwardAx1200 = i == 1;
    air.start(i, c);
  }
  ASSERT_EQ(air.hub(0).sendMessage(QStringLiteral("W1AW-7"), QStringLiteral("carried hello"), false, std::nullopt,
                                   QStringLiteral("K1ABC-7"), std::nullopt),
            QString());
  const auto relayed = [&] {
    for (const auto& [id, row] : air.hub(1).history()) {
      if (id.find("ax-relay-ab1cd-7-") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(air.pumpUntil(relayed, 1500))
      << sql(air.histories[1], QStringLiteral("SELECT id, body, role FROM messages"));
  air.pumpUntil([] { return false; }, 50);
  EXPECT_EQ(sql(air.histories[1], QStringLiteral("SELECT body, role, relayed_from, dest FROM messages WHERE id LIKE "
                                                 "'%ax-relay-ab1cd-7-%' AND body LIKE 'Relayed a message%'")),
            "Relayed a message for AB1CD-7|1|ab1cd-7|w1aw-7");
  const auto carried = [&] {
    for (const auto& [id, row] : air.hub(0).history()) {
      if (!row.message.incoming && row.message.body == "carried hello") return row.message.relay_progress >= 2;
    }
    return false;
  };
  EXPECT_TRUE(air.pumpUntil(carried, 1500))
      << sql(air.histories[0], QStringLiteral("SELECT relay_progress, delivery, ax_session_id, ax_object_id, relay_via "
                                              "FROM messages WHERE body = 'carried hello'"));
}

}  // namespace

namespace {

// On HX48 a heard list is answered from the hub's one heard list, whatever
// waveform the stations in it were heard on.
TEST(EngineStationsOnAir, AnHx48HeardListIsAnsweredFromTheHubsList) {
  Air air(2);
  startPair(air, waveforms()[2]);
  EngineController& b = air.hub(1);
  tandrel::HeardStation* far = b.heardEntryFor("k9far", tandrel::WallTime(std::chrono::milliseconds(
                                                           QDateTime::currentMSecsSinceEpoch())));
  ASSERT_NE(far, nullptr);
  far->last_heard = far->first_heard;
  far->last_bearer = tandrel::transport::LinkTransportKind::ax25;
  tandrel::SendRequest heard;
  heard.destination = "w1aw";
  heard.command = DirectedCommand::HeardList;
  bool sent = false;
  QString error;
  air.hub(0).sendStationAction(heard, sent, error);
  ASSERT_TRUE(sent) << error.toStdString();
  const auto answered = [&] {
    for (const auto& [id, row] : air.hub(0).history()) {
      if (row.message.incoming && QString::fromStdString(row.message.body).contains(QStringLiteral("k9far"), Qt::CaseInsensitive)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(air.pumpUntil(answered, 3000))
      << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, body FROM messages"));
}

// The map's question for a heard list, answered on each waveform: the
// question's row follows the air (sent, then answered where the waveform
// says so), leaves the waiting list once it was keyed, and a stop after the
// answer leaves it as it was, never "Not sent".
TEST(EngineStationsOnAir, AnAnsweredHeardListQuestionStaysSentThroughTheStop) {
  struct Case {
    const Waveform& w;
    DeliveryState ends;
  };
  const std::vector<Case> cases = {
      {waveforms()[0], DeliveryState::sent},
      {waveforms()[1], DeliveryState::delivered},
      {waveforms()[2], DeliveryState::delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w.name);
    Air air(2);
    startPair(air, c.w);
    EngineController& a = air.hub(0);
    const std::string rowId = askAction(a, c.w.peer, DirectedCommand::HeardList);
    ASSERT_FALSE(rowId.empty());
    // FSQ files the answer as a chat from B.
    const auto answered = [&] {
      return incomingFrom(a, c.w.key, DirectedCommand::HeardList) != nullptr ||
             (c.w.technology == RadioTechnology::Fsq && incomingFrom(a, c.w.key, DirectedCommand::None) != nullptr);
    };
    ASSERT_TRUE(air.pumpUntil(answered, 4000))
        << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, delivery, body FROM messages"));
    air.pumpUntil([] { return false; }, 100);
    const tandrel::SlotMessage* row = a.historyRow(rowId);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->message.delivery, c.ends) << row->message.delivery_detail;
    for (const auto& item : a.waitingTraffic(false)) {
      EXPECT_NE(item.key.toStdString(), rowId) << item.status.toStdString();
    }
    air.stopAll();
    EXPECT_EQ(sql(air.histories[0], QStringLiteral("SELECT delivery, delivery_detail FROM messages WHERE id = '%1'")
                                        .arg(QString::fromStdString(rowId))),
              std::to_string(static_cast<int>(c.ends)) + "|");
  }
}

// Whether A holds an answer from W1AW heard in `mode`.
bool answeredIn(const EngineController& a, tandrel::FsqMode mode) {
  for (const auto& [id, row] : a.history()) {
    const auto& m = row.message;
    if (m.incoming && m.source && *m.source == "w1aw" && m.mode == mode) return true;
  }
  return false;
}

// After a change from FSQ-42 to FSQ-3 on both stations, A asks B for its
// heard list while B's automatic airtime allowance is spent: B's answer is
// dropped before the air, and its row and the log say why, where it was
// cancelled without a word. Once the allowance is free again, the next ask
// is answered in the new mode.
TEST(EngineStationsOnAir, AnFsqAnswerDroppedBeforeTheAirSaysWhyAfterAModeChange) {
  Air air(2);
  startPair(air, waveforms()[0], false, tandrel::FsqMode::fsq42);
  EngineController& a = air.hub(0);
  EngineController& b = air.hub(1);
  for (EngineController* hub : {&a, &b}) EXPECT_LE(hub->requestFsqMode(tandrel::FsqMode::fsq3), 1);
  ASSERT_TRUE(air.pumpUntil([&] { return !a.pendingFsqMode() && !b.pendingFsqMode(); }, 500));
  ASSERT_EQ(b.engine()->mode(), tandrel::FsqMode::fsq3);
  const auto& budget = *b.automaticBudget();
  ASSERT_TRUE(b.automaticBudget()->try_charge(tandrel::transport::AutomaticTxClass::answer,
                                              budget.automatic_allowance, air.clock.now()));
  keldrin::test::LogLines log({"FSQ "});
  ASSERT_FALSE(askAction(a, "w1aw", DirectedCommand::HeardList).empty());
  const auto dropped = [&]() -> const tandrel::ConversationMessage* {
    for (const auto& [id, row] : b.history()) {
      const auto& m = row.message;
      if (!m.incoming && m.delivery == DeliveryState::cancelled) return &m;
    }
    return nullptr;
  };
  ASSERT_TRUE(air.pumpUntil([&] { return dropped() != nullptr; }, 6000))
      << sql(air.histories[1], QStringLiteral("SELECT id, incoming, dest, command, delivery, body FROM messages"));
  EXPECT_EQ(std::string(dropped()->delivery_detail),
            "Not sent: the airtime this station allows itself for automatic traffic was used up.");
  EXPECT_TRUE(QString::fromStdString(dropped()->body).startsWith(QStringLiteral("Heard")));
  air.pumpUntil([] { return false; }, 50);
  EXPECT_EQ(log.take(), std::vector<std::string>{"FSQ automatic traffic for ab1cd cancelled. Not sent: the airtime "
                                                 "this station allows itself for automatic traffic was used up."});
  air.clock.advance(budget.window + std::chrono::seconds(1));
  ASSERT_FALSE(askAction(a, "w1aw", DirectedCommand::HeardList).empty());
  const auto answered = [&] { return answeredIn(a, tandrel::FsqMode::fsq3); };
  EXPECT_TRUE(air.pumpUntil(answered, 6000))
      << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, delivery, body FROM messages"));
  air.stopAll();
  EXPECT_EQ(sql(air.histories[1], QStringLiteral("SELECT delivery, delivery_detail FROM messages WHERE incoming = 0 "
                                                 "ORDER BY rowid")),
            "6|Not sent: the airtime this station allows itself for automatic traffic was used up.\n4|");
}

// A mode change asked while an automatic answer waits to go out does not
// cancel it: the change waits for it, the answer goes out in the old mode,
// and the change lands afterwards.
TEST(EngineStationsOnAir, AnFsqAnswerQueuedWhenAModeChangeIsAskedGoesOutFirst) {
  Air air(2);
  startPair(air, waveforms()[0], false, tandrel::FsqMode::fsq42);
  EngineController& a = air.hub(0);
  EngineController& b = air.hub(1);
  ASSERT_FALSE(askAction(a, "w1aw", DirectedCommand::HeardList).empty());
  ASSERT_TRUE(air.pumpUntil([&] { return b.engine()->snapshot().queued > 0; }, 3000));
  EXPECT_EQ(b.requestFsqMode(tandrel::FsqMode::fsq3), 1);
  EXPECT_EQ(b.fsqModeWaitReason(), QStringLiteral("the messages waiting to go out have gone"));
  const auto answered = [&] { return answeredIn(a, tandrel::FsqMode::fsq42); };
  ASSERT_TRUE(air.pumpUntil(answered, 3000))
      << sql(air.histories[1], QStringLiteral("SELECT id, incoming, dest, delivery, delivery_detail FROM messages"));
  EXPECT_TRUE(air.pumpUntil([&] { return b.engine()->mode() == tandrel::FsqMode::fsq3; }, 500));
  air.stopAll();
  EXPECT_EQ(sql(air.histories[1], QStringLiteral("SELECT delivery, delivery_detail FROM messages WHERE incoming = 0")),
            "4|");
}

// One repeat memory serves every waveform: what this station sent a station
// on one waveform is what it repeats when that station asks on another. B
// sends A a chat on its primary waveform; A, which runs the other one, asks
// B to repeat, and B's multi-receive session on that waveform answers with
// the chat. HX48 is the sending side in one case and the answering side in
// the other.
TEST(EngineStationsOnAir, ARepeatAskedOnOneWaveformFindsWhatWasSentOnAnother) {
  struct Case {
    const char* name;
    RadioTechnology sentOn;   // B's primary, which carries the chat
    RadioTechnology askedOn;  // A's primary, on which the repeat is asked
  };
  const Case cases[] = {
      {"sent on HX48, asked on AX1200", RadioTechnology::Hx48, RadioTechnology::Ax1200},
      {"sent on AX1200, asked on HX48", RadioTechnology::Ax1200, RadioTechnology::Hx48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Air air(2);
    // Plain addresses on AX.25 too, so that either waveform names the same stations.
    RadioConfig a = onAirConfig(QStringLiteral("AB1CD"), c.askedOn);
    a.axSource = QStringLiteral("AB1CD");
    RadioConfig b = onAirConfig(QStringLiteral("W1AW"), c.sentOn);
    b.axSource = QStringLiteral("W1AW");
    b.otherWaveforms = 2;  // B's other waveforms listen and answer
    air.start(0, a);
    air.start(1, b);
    air.pumpUntil([] { return false; }, 50);
    const std::string text = "meet at the club at 1900";
    tandrel::ZvkChatCommand chat;
    chat.destination = "ab1cd";
    chat.text = text;
    ASSERT_EQ(air.hub(1).primaryServiceSession()->submit(chat).status, 0U);
    // The chat is on the air once B has keyed and released.
    ASSERT_TRUE(air.pumpUntil([&] { return air.lines[1]->keys > 0 && !air.lines[1]->keyed; }, 1500));
    tandrel::SendRequest repeat;
    repeat.destination = "w1aw";
    repeat.command = DirectedCommand::Repeat;
    bool sent = false;
    QString error;
    air.hub(0).sendStationAction(repeat, sent, error);
    ASSERT_TRUE(sent) << error.toStdString();
    const auto repeated = [&] {
      for (const auto& [id, row] : air.hub(0).history()) {
        const auto& m = row.message;
        if (m.incoming && m.source == std::string("w1aw") && m.body.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(air.pumpUntil(repeated, 3000))
        << sql(air.histories[0], QStringLiteral("SELECT id, incoming, source, command, body, delivery_detail FROM messages"));
  }
}

// A presence beacon that comes due while another station's frame holds the
// AX1200 channel waits for it: nothing is announced while the channel is
// busy, and the beacon goes out as soon as the channel is clear.
TEST(EngineStationsOnAir, AnAx1200BeaconDueWhileTheChannelIsBusyWaitsUntilItIsClear) {
  Air air(2);
  RadioConfig a = onAirConfig(QStringLiteral("AB1CD"), RadioTechnology::Ax1200, true);
  a.presenceIntervalMinutes = a.soundingMinutes = 1;
  air.start(0, a);
  EngineController& hub = air.hub(0);
  // When A last announced itself, read under its own profile.
  const auto lastSent = [&] {
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    return hub.lastPresenceSent();
  };
  // The announcement at the start goes first; the interval counts from it.
  ASSERT_TRUE(air.pumpUntil([&] { return !hub.presenceStartPending(); }, 1000));
  const auto announcedAt = air.clock.now();
  const auto first = lastSent();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(air.pumpUntil([&] { return !air.lines[0]->keyed; }, 500));
  // Another station on the air (side 1): a frame behind a three-second
  // preamble, about five seconds of carrier.
  tandrel::ModemConfig other = tandrel::ax1200::test::afsk_config(48000);
  other.tx_delay_ms = 3000;
  tandrel::ax1200::Ax25Afsk1200Modem transmitter(other);
  const std::string info(200, 'x');
  const std::vector<std::uint8_t> frame =
      tandrel::link::ax25::test::encoded(tandrel::link::ax25::test::ui_view("APZTV1", "K9XYZ", {}, info));
  const std::vector<float> audio = tandrel::ax1200::test::render_frame(transmitter, frame);
  ASSERT_GT(audio.size(), 48000U * 4);
  auto station = air.air.open(1);
  station->start();
  station->set_transmitting(true);
  ASSERT_EQ(station->write_tx(audio.data(), audio.size(), station->tx_generation()), audio.size());
  // The interval runs out a second into the carrier.
  air.clock.advance(announcedAt + std::chrono::seconds(59) - air.clock.now());
  const tandrel::Ax1200RadioRuntime* runtime = hub.axRuntime();
  ASSERT_NE(runtime, nullptr);
  bool dueWhileBusy = false;
  bool cleared = false;
  for (int turn = 0; turn < 500 && !cleared; ++turn) {
    const bool busyBefore = runtime->channel_busy();
    air.turn();
    const bool busyAfter = runtime->channel_busy();
    if (busyBefore && busyAfter) {
      dueWhileBusy = dueWhileBusy || air.clock.now() - announcedAt > std::chrono::seconds(61);
      ASSERT_EQ(lastSent(), first) << "announced while the channel was busy, turn " << turn;
    }
    cleared = dueWhileBusy && !busyAfter;
  }
  ASSERT_TRUE(dueWhileBusy) << "the interval never ran out while the channel was busy";
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(air.pumpUntil([&] { return lastSent() != first; }, 3));
}

}  // namespace

// Stations that send A no message reach A's heard list through the refresh
// from the AX1200 session's heard table. After minutes of turns in
// which nothing was heard, a new station, the same station heard again and a
// second station each reach the list by the end of the turn after the one in
// which the session's table noted them, with the time the table gives.
TEST(EngineStationsOnAir, AStationHeardAgainOnAx1200ReachesTheHeardListAtOnce) {
  Air air(2);
  air.start(0, onAirConfig(QStringLiteral("AB1CD"), RadioTechnology::Ax1200));
  EngineController& hub = air.hub(0);
  const tandrel::Ax1200RadioRuntime* runtime = hub.axRuntime();
  ASSERT_NE(runtime, nullptr);
  air.pumpUntil([] { return false; }, 6000);
  auto station = air.air.open(1);
  station->start();
  // A chat to another station: heard, but nothing for A to file.
  std::uint32_t message = 0;
  const auto send = [&](const char* source) {
    namespace t = tandrel::transport::ax25::test;
    tandrel::ax1200::Ax25Afsk1200Modem transmitter(tandrel::ax1200::test::afsk_config(48000));
    const std::vector<std::uint8_t> frame =
        t::ui_frame_bytes(source, "W1AW-7", t::tdn2_bytes(t::chat_packet(t::span_of("hello"), 41, ++message)));
    const std::vector<float> audio = tandrel::ax1200::test::render_frame(transmitter, frame);
    station->set_transmitting(true);
    ASSERT_EQ(station->write_tx(audio.data(), audio.size(), station->tx_generation()), audio.size());
  };
  const auto tableTime = [&](const std::string& call) -> std::optional<tandrel::StationActionTime> {
    for (const auto& row : runtime->heard_stations(std::chrono::system_clock::now())) {
      if (row.station == call) return row.last_heard;
    }
    return std::nullopt;
  };
  const auto listTime = [&](const std::string& call) -> std::optional<tandrel::WallTime> {
    for (const auto& h : hub.channelSnapshot().heard) {
      if (h.call == call) return h.last_heard;
    }
    return std::nullopt;
  };
  // Turns until the table notes `call` later than `after`; then the list
  // must hold that time one turn later at the most.
  const auto heardThrough = [&](const std::string& call, std::optional<tandrel::StationActionTime> after) {
    for (int turn = 0; turn < 1000; ++turn) {
      air.turn();
      const std::optional<tandrel::StationActionTime> noted = tableTime(call);
      if (!noted || (after && *noted <= *after)) continue;
      const auto heardAt = std::chrono::time_point_cast<tandrel::WallTime::duration>(*noted);
      if (!listTime(call) || *listTime(call) < heardAt) air.turn();
      const std::optional<tandrel::WallTime> listed = listTime(call);
      EXPECT_TRUE(listed && *listed == heardAt) << call << " noted at turn " << turn << " is not on the list";
      return noted;
    }
    ADD_FAILURE() << call << " never noted in the session's table";
    return std::optional<tandrel::StationActionTime>{};
  };
  send("K9XYZ-7");
  const std::optional<tandrel::StationActionTime> first = heardThrough("k9xyz-7", std::nullopt);
  ASSERT_TRUE(first.has_value());
  air.pumpUntil([] { return false; }, 500);
  send("K9XYZ-7");
  EXPECT_TRUE(heardThrough("k9xyz-7", first).has_value());
  air.pumpUntil([] { return false; }, 500);
  send("K8ABC-7");
  EXPECT_TRUE(heardThrough("k8abc-7", std::nullopt).has_value());
}
