// The stations side of the hub on one hub: the heard list and its memory,
// what can be asked of a station and why not, the capability gate, this
// station's own records, the start presence rule and the bounds of what the
// air can fill.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "core/fsq/fsq_engine.h"
#include "core/services/capability_record.h"
#include "core/services/repeat_memory.h"
#include "desktop/engine/hub/engine_filing.h"
#include "desktop/engine/services/presence_start_rule.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/stores/memory/known_callsign_settings.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

using namespace std::chrono_literals;
using keldrin::test::ScriptedServiceSession;
using tandrel::CapabilityRecord;
using tandrel::CapabilityRecordSource;
using tandrel::CapabilityRefusal;
using tandrel::CapabilityWaveform;
using tandrel::DirectedCommand;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::StationService;

// One hub whose wall clock and steady clock the test moves.
struct StationsHub {
  keldrin::test::EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::int64_t wallMs = QDateTime::currentMSecsSinceEpoch();
  std::unique_ptr<EngineController> hub = make();
  std::unique_ptr<tandrel::IZvkServiceSession> realSession;
  ScriptedServiceSession* scripted = nullptr;

  std::unique_ptr<EngineController> make() {
    tandrel::desktop::EngineSeams s = keldrin::test::loopbackSeams(pair, 0, clock, line);
    s.wallClockMs = [this] { return wallMs; };
    return std::make_unique<EngineController>(s);
  }
  void start(RadioTechnology technology) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.presenceEnabled = false;
    hub->start(c);
  }
  // The primary session answers every submit with `status`.
  void script(std::uint32_t status) {
    if (!scripted) {
      auto fake = std::make_unique<ScriptedServiceSession>();
      scripted = fake.get();
      realSession = hub->swapPrimaryServiceSessionForTest(std::move(fake));
    }
    scripted->next.status = status;
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    wallMs += d.count();
  }
  // The program starts again on the same profile.
  void restart() {
    if (realSession) hub->swapPrimaryServiceSessionForTest(std::move(realSession));
    scripted = nullptr;
    hub->stop();
    hub.reset();
    hub = make();
  }
  ~StationsHub() {
    if (realSession) hub->swapPrimaryServiceSessionForTest(std::move(realSession));
    hub->stop();
  }
  void hear(const std::string& call) {
    tandrel::HeardStation* h = hub->heardEntryFor(call, tandrel::WallTime(std::chrono::milliseconds(wallMs)));
    if (h) h->last_heard = tandrel::WallTime(std::chrono::milliseconds(wallMs));
  }
  // One HX48 service event filed as the pump files it.
  void file(tandrel::ZvkServiceEvent event) {
    bool given = false;
    hub->fileHxServiceEvents(
        [&](tandrel::ZvkServiceEvent& out) {
          if (given) return false;
          out = event;
          given = true;
          return true;
        },
        nullptr);
  }
  bool listed(const std::string& call) const {
    const auto& heard = hub->channelSnapshot().heard;
    return std::any_of(heard.begin(), heard.end(), [&](const tandrel::HeardStation& h) { return h.call == call; });
  }
};

CapabilityRecord withBits(std::uint16_t bits, std::uint16_t counter) {
  CapabilityRecord r;
  r.capabilities = bits;
  r.counter = counter;
  return r;
}

// After a restart with a full memory the remembered copies fill the list; a
// station heard now takes the place of the oldest copy instead of being
// turned away until the copies age out.
TEST(EngineStations, AStationHeardAfterARestartWithAFullMemoryIsFiled) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  for (int i = 0; i < 512; ++i) {
    h.hear("s" + std::to_string(i));
    h.advance(1ms);
  }
  h.hub->reconcileHeardStations();
  h.restart();
  ASSERT_EQ(h.hub->channelSnapshot().heard.size(), 512u);
  ASSERT_TRUE(h.hub->heardStationRemembered("s0"));
  h.start(RadioTechnology::Hx48);
  h.hear("fresh");
  h.hub->reconcileHeardStations();
  EXPECT_TRUE(h.listed("fresh"));
  EXPECT_FALSE(h.hub->heardStationRemembered("fresh"));
  EXPECT_FALSE(h.listed("s0")) << "the oldest remembered copy gave way";
  EXPECT_TRUE(h.listed("s511"));
  EXPECT_EQ(h.hub->channelSnapshot().heard.size(), 512u);
}

// The forget window (1440 minutes by default) drops only the stations silent
// for longer than it; the others keep their order. A drain that finds no one
// silent that long reports nothing forgotten and leaves the list as it was.
TEST(EngineStations, OnlyStationsSilentLongerThanTheForgetWindowLeaveTheHeardList) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  const auto drain = [&] { return h.hub->fileHxServiceEvents([](tandrel::ZvkServiceEvent&) { return false; }, nullptr); };
  const auto calls = [&] {
    std::vector<std::string> out;
    for (const tandrel::HeardStation& s : h.hub->channelSnapshot().heard) out.push_back(s.call);
    return out;
  };
  h.hear("OLD1");
  h.advance(1ms);
  h.hear("EDGE1");
  h.advance(500min);
  h.hear("MID1");
  h.advance(940min);
  h.hear("NEW1");
  h.hub->reconcileHeardStations();
  ASSERT_EQ(calls(), (std::vector<std::string>{"OLD1", "EDGE1", "MID1", "NEW1"}));
  // OLD1 is now a millisecond past the window, EDGE1 exactly at it.
  EXPECT_TRUE(drain());
  EXPECT_EQ(calls(), (std::vector<std::string>{"EDGE1", "MID1", "NEW1"}));
  EXPECT_FALSE(drain()) << "nobody silent longer than the window";
  EXPECT_EQ(calls(), (std::vector<std::string>{"EDGE1", "MID1", "NEW1"}));
  h.advance(1ms);
  EXPECT_TRUE(drain());
  EXPECT_EQ(calls(), (std::vector<std::string>{"MID1", "NEW1"}));
  h.advance(501min);
  EXPECT_TRUE(drain());
  EXPECT_EQ(calls(), (std::vector<std::string>{"NEW1"}));
  EXPECT_FALSE(drain());
  EXPECT_EQ(calls(), (std::vector<std::string>{"NEW1"}));
}

// The AX1200 drain of every turn forgets the stations silent longer than
// the window while its own session has heard no one: the list's stale
// entry leaves at its time, the one exactly at the window stays.
TEST(EngineStations, AnAx1200TurnForgetsStaleStationsWhileItsSessionHearsNoOne) {
  StationsHub h;
  h.start(RadioTechnology::Ax1200);
  ASSERT_TRUE(h.hub->running());
  h.hear("old1");
  h.advance(1ms);
  h.hear("edge1");
  h.hub->reconcileHeardStations();
  h.hub->pump();
  ASSERT_TRUE(h.listed("old1"));
  ASSERT_TRUE(h.listed("edge1"));
  h.advance(1440min);
  h.hub->pump();
  EXPECT_FALSE(h.listed("old1")) << "a millisecond past the window";
  EXPECT_TRUE(h.listed("edge1")) << "exactly at the window";
  h.advance(1ms);
  h.hub->pump();
  EXPECT_FALSE(h.listed("edge1"));
  EXPECT_TRUE(h.hub->channelSnapshot().heard.empty());
}

// Random hearings, restarts and reconciles: at most 512 remembered, every
// live station remembered, no call twice in the list.
TEST(EngineStations, MergeAndReconcileKeepTheirPromises) {
  std::mt19937 random(7);
  std::vector<tandrel::HeardStation> list;
  tandrel::desktop::HeardMemory memory;
  tandrel::WallTime now(std::chrono::hours(1000));
  for (int round = 0; round < 60; ++round) {
    std::vector<tandrel::HeardStation> seen;
    const int count = static_cast<int>(random() % 80);
    for (int i = 0; i < count; ++i) {
      tandrel::HeardStation s;
      s.call = "c" + std::to_string(random() % 900);
      s.last_heard = now - std::chrono::seconds(random() % 4000);
      s.first_heard = s.last_heard;
      seen.push_back(s);
    }
    tandrel::desktop::mergeHeardObservations(list, seen);
    if (round % 7 == 0) list.clear();  // a restart: only the memory is left
    tandrel::desktop::reconcileHeardList(list, memory, now, std::chrono::hours(1), 512);
    std::set<std::string> calls;
    for (const auto& s : list) {
      EXPECT_TRUE(calls.insert(s.call).second) << s.call;
      EXPECT_EQ(memory.stations.count(s.call), 1u) << s.call;
    }
    EXPECT_LE(memory.stations.size(), 512u);
    now += std::chrono::seconds(30);
  }
}

TEST(EngineStations, WhatCanBeAskedAndWhyNot) {
  struct Case {
    RadioTechnology technology;  // started unless `stopped`
    bool stopped;
    const char* peer;
    DirectedCommand command;
    const char* reason;  // empty: available
  };
  const QString aprs = QStringLiteral(
      "Station actions are off on the APRS coexistence profile — a shared APRS channel must not carry them. Switch to "
      "the dedicated profile.");
  const Case cases[] = {
      {RadioTechnology::Fsq, true, "w1aw", DirectedCommand::Location, ""},
      {RadioTechnology::Fsq, true, "w1aw", DirectedCommand::Unknown, ""},
      {RadioTechnology::Fsq, true, "#net", DirectedCommand::None, ""},
      {RadioTechnology::Fsq, true, "#net", DirectedCommand::Location, "Only a signal report can be asked of a group."},
      {RadioTechnology::Fsq, false, "#net", DirectedCommand::SignalReport, ""},
      {RadioTechnology::Hx48, false, "allcall", DirectedCommand::HeardList, "A heard list is asked of one station."},
      {RadioTechnology::Hx48, false, "allcall", DirectedCommand::Software, "Ask one station what it supports."},
      {RadioTechnology::Hx48, false, "w1aw", DirectedCommand::SpeedUp,
       "HX48 does not negotiate link speed: the mode is the one you chose in setup."},
      {RadioTechnology::Hx48, false, "w1aw", DirectedCommand::Relay,
       "On HX48 a relayed message is sent with a route, not as a separate action."},
      {RadioTechnology::Hx48, false, "w1aw", DirectedCommand::FileTransfer,
       "HX48 sends this through its own file transfer."},
      {RadioTechnology::Hx48, false, "w1aw", DirectedCommand::Reserved7, "Not a HX48 station action."},
      {RadioTechnology::Hx48, false, "allcall", DirectedCommand::Location, "A HX48 station action is asked of one station."},
      {RadioTechnology::Hx48, false, "w1aw", DirectedCommand::Location, ""},
      {RadioTechnology::Ax1200, false, "allcall", DirectedCommand::HeardList,
       "Station actions are directed; pick a station."},
      {RadioTechnology::Ax1200, false, "w1aw-7", DirectedCommand::None, "This is not a station action."},
      {RadioTechnology::Ax1200, false, "w1aw-7", DirectedCommand::SpeedDown,
       "AX1200 runs at a fixed 1200 baud; Live and Verified are delivery policies rather than modem speeds."},
      {RadioTechnology::Ax1200, false, "w1aw-7", DirectedCommand::FileTransfer,
       "AX1200 sends this through its own file transfer."},
      {RadioTechnology::Ax1200, false, "w1aw-7", DirectedCommand::Reserved11, "This action has no AX1200 equivalent."},
      {RadioTechnology::Ax1200, false, "w1aw-7", DirectedCommand::News, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + std::to_string(static_cast<int>(c.command)) + " " + c.reason);
    StationsHub h;
    if (!c.stopped) h.start(c.technology);
    QString reason = QStringLiteral("left over");
    const bool available = h.hub->stationActionAvailable(QString::fromUtf8(c.peer), c.command, &reason);
    EXPECT_EQ(available, std::string(c.reason).empty() && c.command != DirectedCommand::Unknown);
    EXPECT_EQ(reason.toStdString(), c.reason);
  }
  // The stored record refuses before the waveform's own rules; the APRS
  // profile refuses groups on AX1200.
  StationsHub h;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = RadioTechnology::Ax1200;
  c.aprsCoexistence = true;
  h.hub->start(c);
  QString reason;
  EXPECT_FALSE(h.hub->stationActionAvailable(QStringLiteral("#net"), DirectedCommand::SignalReport, &reason));
  EXPECT_EQ(reason, aprs);
  h.hub->noteCapabilityRecordWith("w1aw-7", CapabilityWaveform::ax1200, withBits(0x0001, 5),
                                  CapabilityRecordSource::announcement, nullptr);
  EXPECT_FALSE(h.hub->stationActionAvailable(QStringLiteral("W1AW-7"), DirectedCommand::Location, &reason));
  EXPECT_EQ(reason, QStringLiteral("W1AW-7 doesn't answer station actions."));
}

TEST(EngineStations, GroupSignalReportLimit) {
  StationsHub h;
  h.start(RadioTechnology::Fsq);
  h.hub->setGroupSignalReportLimit(std::chrono::minutes(5));
  tandrel::SendRequest report;
  report.destination = "#net";
  report.command = DirectedCommand::SignalReport;
  bool sent = false;
  QString error;
  h.hub->sendStationAction(report, sent, error);
  ASSERT_TRUE(sent) << error.toStdString();
  h.advance(90s);
  const QString refusal = QStringLiteral(
      "Asked 1 min ago — a group can be asked for a signal report once every 5 minutes.");
  EXPECT_EQ(h.hub->groupSignalReportRefusal(QStringLiteral(" #NET ")), refusal);
  EXPECT_EQ(h.hub->groupSignalReportAvailableIn(QStringLiteral("#net")), 210);
  QString activity;
  QObject::connect(h.hub.get(), &EngineController::mailActivity,
                   [&](const QString&, const QString& text, tandrel::desktop::ServiceNoticeBrief) { activity = text; });
  const std::size_t rows = h.hub->history().size();
  EXPECT_TRUE(h.hub->sendStationAction(report, sent, error).isEmpty());
  EXPECT_FALSE(sent);
  EXPECT_EQ(error, refusal);
  EXPECT_EQ(activity, refusal);
  EXPECT_EQ(h.hub->history().size(), rows);
  // Through a relay a group is never asked.
  report.route.hops = {"k1abc"};
  h.hub->sendStationAction(report, sent, error);
  EXPECT_EQ(error, QStringLiteral("A group is asked directly: a signal report to a group is never sent through a relay."));
  h.hub->setGroupSignalReportLimit(std::chrono::minutes(1));
  EXPECT_EQ(h.hub->groupSignalReportRefusal(QStringLiteral("#net")), QString()) << "90 s is past a 1-minute limit";
  h.hub->setGroupSignalReportLimit(std::chrono::minutes(0));
  EXPECT_FALSE(h.hub->groupSignalReportAvailableIn(QStringLiteral("#net")));
}

TEST(EngineStations, TheGateAsksWithSpacingAndRefusesOnAKnownRecord) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.script(0);
  const QString w1aw = QStringLiteral("w1aw");
  // Unknown on HX48: allowed, and the station is asked.
  EXPECT_EQ(h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true), CapabilityRefusal::none);
  EXPECT_EQ(h.scripted->probes.size(), 1u);
  // A second unforced question within 300 s is not sent.
  EXPECT_EQ(h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true), CapabilityRefusal::none);
  EXPECT_EQ(h.scripted->probes.size(), 1u);
  // A numbered record without the bit refuses without asking.
  h.hub->noteCapabilityRecordWith("w1aw", CapabilityWaveform::hx48, withBits(0x0003, 9),
                                  CapabilityRecordSource::announcement, nullptr);
  EXPECT_EQ(h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true),
            CapabilityRefusal::no_station_actions);
  EXPECT_EQ(h.hub->stationActionRecordRefusal(w1aw, DirectedCommand::Location), CapabilityRefusal::no_station_actions);
  EXPECT_EQ(h.hub->stationActionRecordRefusal(QStringLiteral("ALLCALL"), DirectedCommand::Location),
            CapabilityRefusal::none);
  // A newer counter heard: checking, asked again after the 30 s urgent spacing.
  tandrel::ZvkPresenceObserved presence;
  presence.station = "W1AW";
  presence.counter = 10;
  h.file(presence);
  EXPECT_EQ(h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true),
            CapabilityRefusal::checking_station_actions);
  EXPECT_EQ(h.scripted->probes.size(), 1u) << "within 30 s of the last question";
  h.advance(31s);
  h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true);
  EXPECT_EQ(h.scripted->probes.size(), 2u);
  EXPECT_EQ(h.hub->stationActionRecordRefusal(w1aw, DirectedCommand::Location), CapabilityRefusal::none)
      << "a checking verdict is never a definite refusal";
  // In net mode a checking verdict lets the operation go ahead.
  h.hub->setNetModeForTest(true);
  EXPECT_EQ(h.hub->capabilityGate(w1aw, CapabilityWaveform::hx48, 0x0040, true), CapabilityRefusal::none);
  // AX1200 asks nobody it has never heard of.
  EXPECT_EQ(h.hub->capabilityGateRefusal(QStringLiteral("k1abc"), CapabilityWaveform::ax1200, 0x0040, nullptr),
            CapabilityRefusal::none);
  bool ask = true;
  h.hub->capabilityGateRefusal(QStringLiteral("k1abc"), CapabilityWaveform::ax1200, 0x0040, &ask);
  EXPECT_FALSE(ask);
}

// What an HX48 station did through a relay makes a record of its own: a
// relayed request shows only that it speaks verified chat (0x0002), which
// says nothing of its services, so the gate takes such a record for none and
// asks the station; a relayed answer shows the service too, and the gate
// goes by it without asking.
TEST(EngineStations, ARelayedRecordOfVerifiedChatAloneCountsAsNoRecord) {
  struct Case {
    const char* name;
    bool answered;        // a relayed answer of a station action followed the request
    std::uint16_t bits;   // the record learned
    std::size_t probes;   // questions the gate sends
  };
  const Case cases[] = {
      {"request only", false, 0x0002, 1},
      {"request and answer", true, 0x0042, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationsHub h;
    h.start(RadioTechnology::Hx48);
    h.script(0);
    // K1ABC's signal-report traffic, relayed by W2XYZ.
    const auto relayed = [](auto event, std::uint32_t id) {
      event.station = "K1ABC";
      event.kind = 1;
      event.action_id = id;
      event.relayed = true;
      event.relayed_from = "W2XYZ";
      return event;
    };
    h.file(relayed(tandrel::ZvkActionRequestObserved{}, 7));
    if (c.answered) h.file(relayed(tandrel::ZvkActionAnswered{}, 8));
    const auto record = h.hub->capabilityRecord(QStringLiteral("k1abc"), CapabilityWaveform::hx48);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->record.capabilities, c.bits);
    EXPECT_EQ(record->source, CapabilityRecordSource::relayed);
    EXPECT_EQ(h.hub->capabilityGate(QStringLiteral("k1abc"), CapabilityWaveform::hx48, 0x0040, true),
              CapabilityRefusal::none);
    EXPECT_EQ(h.scripted->probes.size(), c.probes);
  }
}

TEST(EngineStations, AnAnswerIsFiledOnlyWithin120SecondsOfAForcedQuestion) {
  struct Case {
    std::chrono::seconds after;
    bool filed;
  };
  for (const Case c : {Case{100s, true}, Case{121s, false}}) {
    SCOPED_TRACE(c.after.count());
    StationsHub h;
    h.start(RadioTechnology::Hx48);
    h.script(0);
    ASSERT_TRUE(h.hub->requestCapabilityRecord("w1aw", CapabilityWaveform::hx48, false, true, std::nullopt));
    h.advance(c.after);
    h.hub->noteCapabilityRecordWith("w1aw", CapabilityWaveform::hx48, withBits(0x0041, 3),
                                    CapabilityRecordSource::answer, nullptr);
    int answers = 0;
    for (const auto& [id, row] : h.hub->history()) answers += id.find("cap-answer-hx48-w1aw-") != std::string::npos;
    EXPECT_EQ(answers, c.filed ? 1 : 0);
    EXPECT_TRUE(h.hub->capabilityRecord(QStringLiteral("W1AW"), CapabilityWaveform::hx48)) << "learned either way";
    // The question is listed first; an answer not filed is listed as an arrival.
    const auto arrivals = h.hub->capabilityArrivals(QStringLiteral("w1aw"));
    ASSERT_EQ(arrivals.size(), c.filed ? 1u : 2u);
    EXPECT_TRUE(arrivals.front().asked);
    EXPECT_EQ(h.hub->capabilityAnswersSeen().size(), 1u);
  }
}

TEST(EngineStations, ThisStationsRecordsFromTheSettings) {
  struct Case {
    const char* name;
    std::function<void(RadioConfig&)> set;
    std::uint16_t fsq, hx, ax;
    std::uint8_t hxHops, axHops;
  };
  const Case cases[] = {
      {"defaults", [](RadioConfig&) {}, 0x04F5, 0x04F7, 0x05F7, 0, 0},
      {"no automatic answers", [](RadioConfig& c) { c.autoreply = false; }, 0x0035, 0x0037, 0x0137, 0, 0},
      {"APRS coexistence", [](RadioConfig& c) {
         c.aprsCoexistence = true;
         c.relayForwardAx1200 = true;
       }, 0x04F5, 0x04F7, 0x0113, 0, 0},
      {"relaying", [](RadioConfig& c) {
         c.relayForwardFsq = c.relayForwardHx48 = c.relayForwardAx1200 = true;
         c.axMaximumRelayHops = 12;
       }, 0x06F5, 0x06F7, 0x07F7, 8, 8},
      {"digipeater path", [](RadioConfig& c) {
         c.relayForwardAx1200 = true;
         c.axMaximumRelayHops = 0;
         c.digipeaterPath = QStringLiteral("WIDE1-1");
       }, 0x04F5, 0x04F7, 0x05F7, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadioConfig config = keldrin::test::fsqConfig();
    c.set(config);
    const auto records = EngineController::composeLocalCapabilityRecords(config, false);
    EXPECT_EQ(records[0]->capabilities, c.fsq);
    EXPECT_EQ(records[1]->capabilities, c.hx);
    EXPECT_EQ(records[2]->capabilities, c.ax);
    EXPECT_EQ(records[0]->relay_hops, config.relayForwardFsq ? 15 : 0);
    EXPECT_EQ(records[1]->relay_hops, c.hxHops);
    EXPECT_EQ(records[2]->relay_hops, c.axHops);
    EXPECT_EQ(records[2]->works_on, CapabilityWaveform::fsq);
  }
}

TEST(EngineStations, PresenceAtAStart) {
  using tandrel::desktop::PresenceStartFacts;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  struct Case {
    bool first;
    int interval;
    std::optional<std::chrono::minutes> sentAgo;  // negative: in the future
    int action;
  };
  const Case cases[] = {
      {false, 30, std::nullopt, 2}, {true, 0, std::nullopt, 0},  {true, 30, std::nullopt, 1},
      {true, 30, -5min, 1},         {true, 30, 10min, 0},        {true, 30, 30min, 1},
  };
  for (const Case& c : cases) {
    PresenceStartFacts facts;
    facts.firstStart = c.first;
    facts.intervalMinutes = c.interval;
    if (c.sentAgo) facts.lastSent = now - *c.sentAgo;
    facts.now = now;
    EXPECT_EQ(tandrel::desktop::presence_start_action(facts), c.action)
        << c.first << " " << c.interval << " " << (c.sentAgo ? c.sentAgo->count() : -1);
  }
}

[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

// The time presence went out is kept without the turn that sent it waiting
// for the settings file: with another program holding the file's lock, the
// presence turn, a read of the time and a read of the file all end while the
// lock is held; the time is in the file once it goes.
TEST(EngineStations, PresenceSentWhileAnotherProgramHoldsTheSettingsLock) {
  StationsHub h;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = RadioTechnology::Ax1200;
  c.presenceEnabled = true;
  c.presenceIntervalMinutes = c.soundingMinutes = 30;
  h.hub->start(c);
  ASSERT_TRUE(h.hub->presenceStartPending());
  const QString file = tandrel::desktop::paths::configFile();
  { tandrel::desktop::AppSettings().setValue(QStringLiteral("ui/channel_splitter"), QStringLiteral("a,b")); }
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  h.advance(6s);
  h.hub->pump();
  const bool sent = !h.hub->presenceStartPending();
  const std::optional<std::chrono::system_clock::time_point> readBack = h.hub->lastPresenceSent();
  const QString splitter = tandrel::desktop::AppSettings().value(QStringLiteral("ui/channel_splitter")).toString();
  EXPECT_TRUE(other.holding());
  EXPECT_TRUE(sent);
  ASSERT_TRUE(readBack.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(readBack->time_since_epoch()).count(), h.wallMs);
  EXPECT_EQ(splitter, QStringLiteral("a,b"));
  EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains(QStringLiteral("presence/last_sent_utc_ms")));
  other.release();
  tandrel::desktop::settleSettingsWrites(file);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("presence/last_sent_utc_ms")).toLongLong(), h.wallMs);
  EXPECT_EQ(disk.value(QStringLiteral("ui/channel_splitter")).toString(), QStringLiteral("a,b"));
  // A later hub reads the time back from the file.
  h.hub.reset();
  h.hub = h.make();
  const auto again = h.hub->lastPresenceSent();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(again->time_since_epoch()).count(), h.wallMs);
}

// A turn does not wait for a settings write the program reads back from the
// file (the compose history, a settings page's save) while it is held up:
// with another program holding the file's lock, the AX1200 drain's forget
// window keeps the value it holds, the turn ends while the lock is held, and
// the write is in the file once the lock goes.
TEST(EngineStations, ATurnGoesOnWhileASettingsWriteWaitsForAnotherProgramsLock) {
  StationsHub h;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = RadioTechnology::Ax1200;
  h.hub->start(c);
  h.advance(6s);
  h.hub->pump();
  const QString file = tandrel::desktop::paths::configFile();
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  const QStringList lines{QStringLiteral("are you there?")};
  tandrel::desktop::writeSettingsBehind(
      file, {[lines](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), lines); }});
  // Past the second for which the forget window is held without a look.
  h.advance(2s);
  h.hub->pump();
  const bool turnEndedWhileHeld = other.holding();
  EXPECT_TRUE(tandrel::desktop::settingsReadsPending(file));
  EXPECT_TRUE(turnEndedWhileHeld);
  other.release();
  tandrel::desktop::settleSettingsWrites(file);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("chats/compose_history")).toStringList(), lines);
}

// The stores' sync, which every quiet turn runs, asks for the mailbox folder:
// once the settings file has moved since the folder was read, it keeps the
// folder it holds instead of waiting for a write read back from the file
// that another program's lock holds up.
TEST(EngineStations, AStoresSyncGoesOnWhileASettingsWriteWaitsForAnotherProgramsLock) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.hub->syncServiceStores();
  const QString file = tandrel::desktop::paths::configFile();
  // The file moves after the folder was read.
  tandrel::desktop::writeSettingsBehind(
      file, {[](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), QStringList{"first"}); }});
  tandrel::desktop::settleSettingsWrites(file);
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  const QStringList lines{QStringLiteral("are you there?")};
  tandrel::desktop::writeSettingsBehind(
      file, {[lines](QSettings& s) { s.setValue(QStringLiteral("chats/compose_history"), lines); }});
  h.hub->syncServiceStores();
  const bool syncEndedWhileHeld = other.holding();
  EXPECT_TRUE(tandrel::desktop::settingsReadsPending(file));
  EXPECT_TRUE(syncEndedWhileHeld);
  other.release();
  tandrel::desktop::settleSettingsWrites(file);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("chats/compose_history")).toStringList(), lines);
}

// The learned callsigns go to the settings file through its writer: another
// program holding the file's lock does not hold the turn that writes them,
// the operator's own rows stay first, and a settings object opened once the
// lock goes reads the new list.
TEST(EngineStations, LearnedCallsignsAreWrittenBehindWhileAnotherProgramHoldsTheSettingsLock) {
  StationsHub h;
  const QString file = tandrel::desktop::paths::configFile();
  {
    QSettings s(file, QSettings::IniFormat);
    tandrel::desktop::saveKnownCallsignEntries(
        s, {tandrel::KnownCallsignEntry{"op1abc", tandrel::KnownCallsignSource::operator_added, 0},
            tandrel::KnownCallsignEntry{"old1xy", tandrel::KnownCallsignSource::learned, 0}});
  }
  h.start(RadioTechnology::Fsq);
  ASSERT_NE(h.hub->engine(), nullptr);
  ASSERT_TRUE(h.hub->engine()->test_learn_known_callsign("k1new", tandrel::KnownCallsignSource::learned, h.wallMs));
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  h.hub->flushKnownCallsigns();
  const bool writtenWhileHeld = other.holding();
  EXPECT_TRUE(writtenWhileHeld);
  EXPECT_TRUE(tandrel::desktop::settingsReadsPending(file));
  other.release();
  std::vector<std::string> calls;
  for (const tandrel::KnownCallsignEntry& e : tandrel::desktop::loadKnownCallsignEntries(tandrel::desktop::AppSettings()))
    calls.push_back(e.callsign);
  EXPECT_EQ(calls, (std::vector<std::string>{"op1abc", "k1new"}));
}

// Forged callsigns from the air leave every table within its bound.
TEST(EngineStations, ASoakOfForgedCallsignsStaysBounded) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.script(0);
  // Twice the capability record store's bound, past every bound below.
  constexpr int kForged = 2 * static_cast<int>(tandrel::CapabilityRecordStore::kMaxRecords);
  for (int i = 0; i < kForged; ++i) {
    const std::string call = "f" + std::to_string(i);
    h.hear(call);
    h.hub->noteCapabilityRecordWith(call, CapabilityWaveform::fsq, withBits(0x0041, 1),
                                    CapabilityRecordSource::announcement, nullptr);
    h.hub->requestCapabilityRecord(call, CapabilityWaveform::hx48, false, i % 2 == 0, std::nullopt);
    h.hub->noteHeardTrafficPending(call, 1, tandrel::WallTime(std::chrono::milliseconds(h.wallMs)));
    h.hub->notePendingEcho(call, "text");
    if (i % 16 == 0) h.hub->reconcileHeardStations();
    h.advance(1ms);
  }
  h.hub->reconcileHeardStations();
  const StationService& s = h.hub->stationService();
  EXPECT_LE(h.hub->channelSnapshot().heard.size(), StationService::kHeardLimit);
  EXPECT_LE(s.capabilityQuestionAskedAt.size(), StationService::kQuestionLimit);
  EXPECT_GT(s.capabilityQuestionAskedAt.drops(), 0u);
  EXPECT_LE(s.pendingCapabilityAnswers.size(), StationService::kQuestionLimit);
  EXPECT_LE(s.pendingHeardTraffic.size(), StationService::kPendingTrafficLimit);
  EXPECT_LE(s.pendingEchoes.size(), StationService::kPendingEchoLimit);
  EXPECT_LE(h.hub->capabilityRecords(QStringLiteral("f%1").arg(kForged - 1)).size(), 1u);
}

// Whether the profile's capability memory file holds a record of the station.
bool capabilityFileHolds(const char* call) {
  QFile file(QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("capability_records.jsonl")));
  return file.open(QIODevice::ReadOnly) && file.readAll().contains(QByteArray("\"call\":\"") + call + '"');
}

// Records arrive for every station heard: the memory file is rewritten at
// most once a second, not for each record.
TEST(EngineStations, LearnedRecordsReachTheFileAtMostOnceASecond) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  // While the radio runs the rewrite is the background writer's.
  const auto filed = [&](const char* call) {
    h.hub->drainBackgroundWriterForTest();
    return capabilityFileHolds(call);
  };
  h.advance(2s);
  h.hub->noteCapabilityRecordWith("k1abc", CapabilityWaveform::hx48, withBits(0x0041, 4),
                                  CapabilityRecordSource::announcement, nullptr);
  EXPECT_TRUE(filed("k1abc"));
  h.advance(100ms);
  h.hub->noteCapabilityRecordWith("w1aw", CapabilityWaveform::hx48, withBits(0x0041, 5),
                                  CapabilityRecordSource::announcement, nullptr);
  h.hub->pump();
  EXPECT_FALSE(filed("w1aw")) << "within a second of the last write";
  h.advance(1s);
  h.hub->pump();
  EXPECT_TRUE(filed("w1aw"));
}

// A record heard while the radio runs is filed without waiting for the disk:
// the memory's rewrite and its sync go to the background writer, held here
// by a job that does not end until the test lets it.
TEST(EngineStations, ALearnedRecordDoesNotWaitForTheDiskWhileTheRadioRuns) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.advance(2s);
  // Let go at the latest when the test ends, before the hub waits for its writer.
  struct Release {
    std::promise<void> promise;
    bool given = false;
    void give() {
      if (!given) promise.set_value();
      given = true;
    }
    ~Release() { give(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(h.hub->backgroundWriterForTest().submit("held", [&] {
    started.set_value();
    released.wait();
    return true;
  }, {}));
  started.get_future().wait();
  h.hub->noteCapabilityRecordWith("k1abc", CapabilityWaveform::hx48, withBits(0x0041, 4),
                                  CapabilityRecordSource::announcement, nullptr);
  h.hub->pump();
  EXPECT_FALSE(capabilityFileHolds("k1abc")) << "written on the window's thread while the writer was held";
  release.give();
  h.hub->drainBackgroundWriterForTest();
  EXPECT_TRUE(capabilityFileHolds("k1abc"));
}

// The recent window and the forget-after setting are asked for many times a
// second (the ageing, the drains, the pages' rows); each is kept while the
// settings file stands and follows it at once when this process writes it.
// Another program's rewrite is followed at once by the recent window and
// within a second by the forget-after setting, asked in every turn.
TEST(EngineStations, TheStationWindowsFollowTheSettingsFile) {
  StationsHub h;
  h.start(RadioTechnology::Fsq);
  struct Case {
    const char* key;
    int standard;
    int mine;
    int others;
    std::chrono::milliseconds othersFollowedWithin;
    std::function<int()> read;
  };
  const Case cases[] = {
      {"active_min", 120, 45, 1200, 0ms, [&] { return h.hub->activeWindowMinutes(); }},
      {"forget_min", 1440, 30, 4000, 1s, [&] { return h.hub->forgetAfterMinutes(); }},
  };
  for (const Case& c : cases) {
    const QString key = QStringLiteral("station/") + QLatin1String(c.key);
    EXPECT_EQ(c.read(), c.standard) << c.key << ": the default";
    tandrel::desktop::AppSettings().setValue(key, c.mine);
    EXPECT_EQ(c.read(), c.mine) << c.key;
    EXPECT_EQ(c.read(), c.mine) << c.key;
    // Another program puts a file of another length in place.
    const QString file = tandrel::desktop::paths::configFile();
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QByteArray text = in.readAll();
    in.close();
    const QByteArray line = QByteArray(c.key) + "=" + QByteArray::number(c.mine);
    ASSERT_TRUE(text.contains(line)) << c.key;
    text.replace(line, QByteArray(c.key) + "=" + QByteArray::number(c.others));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(text), text.size());
    out.close();
    if (c.othersFollowedWithin > 0ms) {
      EXPECT_EQ(c.read(), c.mine) << c.key << ": the file's stamp is looked at once a second";
      h.advance(c.othersFollowedWithin);
    }
    EXPECT_EQ(c.read(), c.others) << c.key;
    tandrel::desktop::AppSettings().remove(key);
    EXPECT_EQ(c.read(), c.standard) << c.key << ": the default once the setting is gone";
  }
}

// The window the settings being applied hand over stands while a radio
// configuration is in use, the last one given winning over the settings file
// and over the one before; the marks follow each at once. Before a radio
// configuration, and after another profile is opened, the setting is read.
TEST(EngineStations, TheActiveWindowGivenStandsWhileARadioConfigurationIsInUse) {
  StationsHub h;
  const QString key = QStringLiteral("station/active_min");
  tandrel::desktop::AppSettings().setValue(key, 45);
  h.hub->setActiveWindowMinutes(10);
  EXPECT_EQ(h.hub->activeWindowMinutes(), 45) << "no radio configuration yet";
  h.start(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub->configLoaded());
  // A station last heard 20 minutes ago, by the clock the marks are made with.
  h.hear("k1abc");
  tandrel::HeardStation* entry = h.hub->heardEntryFor("k1abc", tandrel::WallTime(std::chrono::milliseconds(h.wallMs)));
  ASSERT_NE(entry, nullptr);
  entry->last_heard = std::chrono::time_point_cast<tandrel::WallTime::duration>(std::chrono::system_clock::now() - 20min);
  const auto recent = [&] {
    for (const tandrel::HeardStation& e : h.hub->channelSnapshot().heard) {
      if (e.call == "k1abc") return e.recent;
    }
    return false;
  };
  struct Step {
    int given;
    bool recent;
  };
  for (const Step step : {Step{30, true}, Step{10, false}, Step{25, true}}) {
    SCOPED_TRACE(step.given);
    h.hub->setActiveWindowMinutes(step.given);
    EXPECT_EQ(h.hub->activeWindowMinutes(), step.given);
    EXPECT_EQ(recent(), step.recent);
  }
  tandrel::desktop::AppSettings().setValue(key, 5);
  EXPECT_EQ(h.hub->activeWindowMinutes(), 25) << "the window given stands over the file";
  h.hub->stop();
  EXPECT_EQ(h.hub->activeWindowMinutes(), 25) << "the configuration stays in use after a stop";
  ASSERT_TRUE(h.hub->reopenStores());
  EXPECT_EQ(h.hub->activeWindowMinutes(), 5) << "another profile reads its setting";
  tandrel::desktop::AppSettings().remove(key);
}

// This station's records offer the shared folder as the settings say, and
// follow them within the second the records are made again.
TEST(EngineStations, TheOwnRecordsOfferTheSharedFolderAsTheSettingsSay) {
  StationsHub h;
  h.start(RadioTechnology::Fsq);
  ASSERT_TRUE(h.hub->running());
  const RadioConfig config = h.hub->runningConfig();
  const std::uint16_t closed = EngineController::composeLocalCapabilityRecords(config, false)[0]->capabilities;
  const std::uint16_t offered = EngineController::composeLocalCapabilityRecords(config, true)[0]->capabilities;
  ASSERT_NE(closed, offered);
  const auto shown = [&] {
    h.advance(1100ms);
    h.hub->pump();
    const auto record = h.hub->localCapabilityRecord(CapabilityWaveform::fsq);
    return record ? record->capabilities : std::uint16_t{0xFFFF};
  };
  EXPECT_EQ(shown(), closed);
  const QString folder = QDir(tandrel::desktop::paths::filesDir()).filePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkpath(folder));
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue(QStringLiteral("library/enabled"), true);
    settings.setValue(QStringLiteral("library/folder"), folder);
  }
  EXPECT_EQ(shown(), offered);
  EXPECT_EQ(shown(), offered);
  // Only an allow list, and none written: not offered.
  tandrel::desktop::AppSettings().setValue(QStringLiteral("library/audience"), 2);
  EXPECT_EQ(shown(), closed);
  tandrel::desktop::AppSettings().setValue(QStringLiteral("library/allowlist"), QStringLiteral("W1AW"));
  EXPECT_EQ(shown(), offered);
  tandrel::desktop::AppSettings().setValue(QStringLiteral("library/enabled"), false);
  EXPECT_EQ(shown(), closed);
}

}  // namespace

namespace {

tandrel::SlotMessage receivedRow(const std::string& id, const std::string& source, tandrel::transport::LinkTransportKind kind,
                                 std::int64_t wallMs) {
  tandrel::SlotMessage row;
  row.message.id = id;
  row.message.source = source;
  row.message.dest = "ab1cd";
  row.message.incoming = true;
  row.message.body = "hello";
  row.message.transport_kind = kind;
  row.message.timestamp = tandrel::WallTime(std::chrono::milliseconds(wallMs));
  return row;
}

TEST(EngineStations, TheWaveformAStationIsBestReachedOn) {
  using tandrel::transport::LinkTransportKind;
  using tandrel::desktop::WaveformBasis;
  StationsHub h;
  h.start(RadioTechnology::Fsq);
  h.hub->upsertAxMessage(receivedRow("hx-chat-1", "w1aw", LinkTransportKind::hx48, h.wallMs - 60000), true);
  tandrel::SlotMessage answer = receivedRow("ax-act-rsp-1-2-w1aw", "w1aw", LinkTransportKind::ax25, h.wallMs - 1000);
  answer.message.command = DirectedCommand::SignalReport;
  answer.message.ax_action_status = 1;
  h.hub->upsertAxMessage(answer, true);
  auto choice = h.hub->stationWaveform(QStringLiteral(" W1AW "), nullptr);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->basis, WaveformBasis::FromOperatorTraffic);
  EXPECT_EQ(choice->bearer, LinkTransportKind::hx48);
  ASSERT_TRUE(h.hub->lastAutomaticTraffic(QStringLiteral("w1aw")));
  EXPECT_EQ(h.hub->lastAutomaticTraffic(QStringLiteral("w1aw"))->bearer, LinkTransportKind::ax25);
  // A newer chat on AX1200 takes over at once (the maps follow the history).
  h.hub->upsertAxMessage(receivedRow("ax-chat-2", "w1aw", LinkTransportKind::ax25, h.wallMs - 500), true);
  choice = h.hub->stationWaveform(QStringLiteral("w1aw"), nullptr);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->bearer, LinkTransportKind::ax25);
  // A record naming the waveform it works on decides.
  CapabilityRecord record = withBits(0x0001, 3);
  record.works_on = CapabilityWaveform::hx48;
  h.hub->noteCapabilityRecordWith("w1aw", CapabilityWaveform::fsq, record, CapabilityRecordSource::announcement, nullptr);
  choice = h.hub->stationWaveform(QStringLiteral("w1aw"), nullptr);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->basis, WaveformBasis::FromCapabilityRecord);
  EXPECT_EQ(choice->bearer, LinkTransportKind::hx48);

  // The bearer of the latest chat: within 30 minutes, never to allcall.
  const tandrel::WallTime now(std::chrono::milliseconds(h.wallMs));
  EXPECT_EQ(h.hub->lastMessageBearerFrom("W1AW", now), LinkTransportKind::ax25);
  h.hub->upsertAxMessage(receivedRow("ax-chat-9", "k1abc", LinkTransportKind::ax25, h.wallMs - 31 * 60000), true);
  tandrel::SlotMessage shout = receivedRow("fsq-chat-9", "k1abc", LinkTransportKind::fsq, h.wallMs - 1000);
  shout.message.dest = "ALLCALL";
  h.hub->upsertAxMessage(shout, true);
  EXPECT_FALSE(h.hub->lastMessageBearerFrom("k1abc", now));
}

TEST(EngineStations, OperatorTrafficOfStationsNotYetHeardWaitsBounded) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  for (int i = 0; i < 65; ++i) {
    tandrel::ZvkChannelFrame frame;  // an operator's chat frame heard on HX48
    frame.station = "P" + std::to_string(100 + i);
    frame.frame_kind = 1;
    h.file(frame);
  }
  const StationService& s = h.hub->stationService();
  EXPECT_EQ(s.pendingHeardTraffic.size(), StationService::kPendingTrafficLimit);
  EXPECT_EQ(s.pendingHeardTraffic.count("p100"), 0u) << "the lowest callsign gave way";
  // Once heard, the station's entry shows the traffic time.
  h.hear("p164");
  h.hub->reconcileHeardStations();
  for (const auto& entry : h.hub->channelSnapshot().heard) {
    if (entry.call == "p164") {
      EXPECT_NE(entry.traffic_heard[1], tandrel::WallTime{});
    }
  }
  EXPECT_EQ(s.pendingHeardTraffic.count("p164"), 0u);
}

// Waiting traffic joins the entry of each station heard since, slot by slot
// keeping the later time, and waits on for the stations still not heard.
TEST(EngineStations, WaitingTrafficJoinsEachStationHeardSinceAndOnlyThose) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  using tandrel::WallTime;
  const auto at = [&h](std::int64_t secondsAgo) {
    return WallTime(std::chrono::milliseconds(h.wallMs - secondsAgo * 1000));
  };
  struct Case {
    std::string call;
    bool heard;
    std::array<std::int64_t, 3> listedAgo;   // traffic the entry has already, seconds ago (0: none)
    std::array<std::int64_t, 3> waitingAgo;  // traffic waiting for it (0: none)
    std::array<std::int64_t, 3> shownAgo;    // what the entry shows afterwards (0: none)
  };
  const std::vector<Case> cases = {
      {"w1a", true, {0, 0, 0}, {0, 30, 0}, {0, 30, 0}},
      {"w1b", false, {0, 0, 0}, {40, 0, 0}, {0, 0, 0}},
      {"w1c", true, {0, 0, 5}, {50, 0, 60}, {50, 0, 5}},
      {"w1d", true, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {"w1e", false, {0, 0, 0}, {0, 0, 70}, {0, 0, 0}},
      {"w1f", true, {20, 0, 0}, {10, 10, 10}, {10, 10, 10}},
  };
  for (const Case& c : cases) {
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (c.waitingAgo[slot] != 0) h.hub->noteHeardTrafficPending(c.call, slot, at(c.waitingAgo[slot]));
    }
  }
  for (const Case& c : cases) {
    if (!c.heard) continue;
    h.hear(c.call);
    tandrel::HeardStation* entry = h.hub->heardEntryFor(c.call, at(0));
    ASSERT_NE(entry, nullptr) << c.call;
    for (std::size_t slot = 0; slot < 3; ++slot) {
      if (c.listedAgo[slot] != 0) entry->traffic_heard[slot] = at(c.listedAgo[slot]);
    }
  }
  h.hub->reconcileHeardStations();
  const StationService& s = h.hub->stationService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(h.listed(c.call), c.heard);
    const bool waits = !c.heard && c.waitingAgo != std::array<std::int64_t, 3>{0, 0, 0};
    EXPECT_EQ(s.pendingHeardTraffic.count(c.call), waits ? 1u : 0u);
    if (!c.heard) continue;
    const auto& heard = h.hub->channelSnapshot().heard;
    const auto entry = std::find_if(heard.begin(), heard.end(), [&c](const tandrel::HeardStation& e) { return e.call == c.call; });
    ASSERT_NE(entry, heard.end());
    for (std::size_t slot = 0; slot < 3; ++slot) {
      EXPECT_EQ(entry->traffic_heard[slot], c.shownAgo[slot] != 0 ? at(c.shownAgo[slot]) : WallTime{}) << slot;
    }
  }
}

}  // namespace

namespace {

TEST(EngineStations, HeldRequestNotesAreLimitedPerStationReasonAndWaveform) {
  using tandrel::ReceiveSource;
  StationsHub h;
  h.start(RadioTechnology::Fsq);
  EngineController::HeldRequest a{QStringLiteral("W1AW"), QStringLiteral("ab1cd"), QStringLiteral("signal report"),
                                  QStringLiteral("W1AW asked for a signal report"), 0};
  EngineController::HeldRequest b = a;
  b.station = QStringLiteral("K1ABC");
  EngineController::HeldRequest other = a;
  other.request = QStringLiteral("heard list");
  other.sentence = QStringLiteral("W1AW asked for the heard list");
  EXPECT_FALSE(h.hub->heldAnswerNote(ReceiveSource::fsq, false, a)) << "answers are not held";
  h.hub->setNetModeForTest(true);
  struct Case {
    std::chrono::milliseconds after;  // since the previous case
    const EngineController::HeldRequest* request;
    ReceiveSource waveform;
    bool noted;
  };
  const Case cases[] = {
      {0ms, &a, ReceiveSource::fsq, true},
      {60s, &other, ReceiveSource::fsq, false},  // the reason is the key, not the request
      {539s, &a, ReceiveSource::fsq, false},
      {0ms, &b, ReceiveSource::fsq, true},
      {0ms, &a, ReceiveSource::hx48, true},
      {1s, &a, ReceiveSource::fsq, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    h.advance(c.after);
    const auto note = h.hub->heldAnswerNote(c.waveform, false, *c.request);
    ASSERT_EQ(note.has_value(), c.noted);
    if (!note) continue;
    EXPECT_EQ(note->text, QStringLiteral("Not answered on %1: %2 — net mode is on.")
                              .arg(c.waveform == ReceiveSource::fsq ? QStringLiteral("FSQ") : QStringLiteral("HX48"),
                                   c.request->sentence));
    ASSERT_TRUE(note->localNote);
    EXPECT_EQ(note->localNote->outcome, QStringLiteral("not answered: net mode is on"));
  }
  // Forged askers fill the memory only to its bound; the rest are counted.
  for (int n = 0; n < 300; ++n) {
    EngineController::HeldRequest forged = a;
    forged.station = QStringLiteral("F%1").arg(n);
    h.hub->heldAnswerNote(ReceiveSource::fsq, false, forged);
  }
  EXPECT_EQ(h.hub->stationService().heldNoteTimes.size(), StationService::kHeldNoteLimit);
  EXPECT_GT(h.hub->stationService().heldNotesDropped, 0u);
}

TEST(EngineStations, AnHx48RequestHeldInNetModeIsNotedInTheChannelLog) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.hub->setNetModeForTest(true);
  tandrel::ZvkActionRequestObserved request;
  request.station = "W1AW";
  request.kind = 5;  // heard list
  h.file(request);
  h.file(request);  // the same again within ten minutes: no second note
  tandrel::ZvkActionRequestObserved alert = request;
  alert.kind = 9;
  h.file(alert);
  const QString channel = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite"));
  h.hub->drainBackgroundWriterForTest();
  EXPECT_EQ(keldrin::test::engineSqlite(channel, QStringLiteral("SELECT text FROM channel WHERE text LIKE 'Not answered%'")),
            "Not answered on HX48: W1AW asked for the heard list — net mode is on.");
}

}  // namespace

namespace {

// What the held notes of a hub's channel log read, oldest first.
std::string heldNoteTexts(StationsHub& h) {
  h.hub->drainBackgroundWriterForTest();
  const QString channel = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite"));
  return keldrin::test::engineSqlite(
      channel, QStringLiteral("SELECT group_concat(text, '|') FROM (SELECT text FROM channel WHERE text LIKE "
                              "'Not answered%' ORDER BY id)"));
}

// Mail for this station and file offers the session did not take up are
// noted while answers are held; mail for another station, a delivery
// receipt, and an offer that became a transfer are not.
TEST(EngineStations, HeldHx48MailAndFileOffersAreNoted) {
  StationsHub h;
  h.start(RadioTechnology::Hx48);
  h.hub->setNetModeForTest(true);
  const std::string own = h.hub->endpointFor(tandrel::ReceiveSource::hx48).toLower().toStdString();
  const auto frame = [&](const char* station, const std::string& destination, const char* summary) {
    tandrel::ZvkChannelFrame f;
    f.station = station;
    f.destination = destination;
    f.summary = summary;
    f.frame_kind = 3;
    return tandrel::ZvkServiceEvent(f);
  };
  const auto offer = [](const char* station, const char* name, std::uint64_t transfer,
                        tandrel::transport::ZvkFileTransferEventType type =
                            tandrel::transport::ZvkFileTransferEventType::incoming_started) {
    tandrel::ZvkFileServiceEvent e;
    e.event.type = type;
    e.event.station = station;
    e.event.file_name = name;
    e.event.transfer_id = transfer;
    return tandrel::ZvkServiceEvent(e);
  };
  h.file(frame("w1aw", own, "mail ANNOUNCE, object 3, 2 parts"));
  h.file(frame("k2def", own, "mail DELIVER, object 4"));
  h.file(frame("n3ghi", "w9zzz", "mail ANNOUNCE, object 5"));
  h.file(frame("n4jkl", own, "mail DELIVERED, object 6"));
  h.file(offer("ve3abc", "map.png", 0));
  h.file(offer("ve3xyz", "", 0));
  h.file(offer("ve3qqq", "taken.txt", 7));
  h.file(offer("ve3www", "late.txt", 0, tandrel::transport::ZvkFileTransferEventType::incoming_progress));
  EXPECT_EQ(heldNoteTexts(h),
            "Not answered on HX48: W1AW announced mail for this station — net mode is on.|"
            "Not answered on HX48: K2DEF delivered mail to this station — net mode is on.|"
            "Not answered on HX48: VE3ABC offered the file map.png — net mode is on.|"
            "Not answered on HX48: VE3XYZ offered a file — net mode is on.");
}

// A relay asked over FSQ is noted only for a row whose framing needed no
// repair: a repaired row is not relayed, so there is nothing held to say.
TEST(EngineStations, AHeldFsqRelayIsNotedOnlyForAnUnrepairedRow) {
  StationsHub h;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.presenceEnabled = false;
  c.relayForwardFsq = true;
  h.hub->start(c);
  h.hub->setNetModeForTest(true);
  const auto relay = [&](const char* id, const char* source, bool repaired) {
    tandrel::SlotMessage row;
    row.message.id = id;
    row.message.timestamp = tandrel::WallTime(std::chrono::milliseconds(h.wallMs));
    row.message.source = source;
    row.message.dest = h.hub->endpointFor(tandrel::ReceiveSource::fsq).toLower().toStdString();
    row.message.body = "k1zzz hello";
    row.message.incoming = true;
    row.message.crc_valid = true;
    row.message.assurance = tandrel::MessageAssurance::trusted;
    row.message.command = DirectedCommand::Relay;
    row.message.repaired = repaired;
    return row;
  };
  tandrel::MultiChannelSnapshot snapshot;
  snapshot.messages = {relay("fixed", "w1aw", true), relay("clean", "k2def", false)};
  h.hub->setFsqSnapshotForTest(snapshot);
  h.hub->absorbSnapshotIntoHistory(nullptr);
  EXPECT_EQ(heldNoteTexts(h), "Not answered on FSQ: K2DEF asked for a relay — net mode is on.");
}

}  // namespace

namespace {

// `station` asks this station through the FSQ engine `fsq` to repeat its
// last message, which this station sent it on AX1200 as `text`; gives the
// body of the answer the engine queues, and takes the answer back so the
// channel is idle again.
std::string fsqRepeatAnswer(StationsHub& h, tandrel::FsqEngine* fsq, const std::string& station,
                            const std::string& text) {
  if (!fsq) return "<no FSQ engine>";
  const std::shared_ptr<tandrel::SharedRepeatMemory> memory = h.hub->sharedRepeatMemory();
  {
    std::lock_guard lock(memory->mutex);
    memory->memory.note_transmitted(station, text, h.clock.now(), "", 0, tandrel::RepeatSource::ax1200);
  }
  tandrel::transport::InboundMessage ask;
  ask.source = station;
  ask.destination = "ab1cd";
  tandrel::transport::FsqMessageMetadata fsqMeta;
  fsqMeta.callsign_crc_valid = true;
  fsqMeta.verdict = 3;
  fsqMeta.trigger = '!';
  fsqMeta.header_class = 2;
  ask.metadata = fsqMeta;
  fsq->test_receive_inbound(0, ask, h.clock.now());
  for (const tandrel::SlotMessage& row : fsq->session().snapshot().messages) {
    const tandrel::ConversationMessage& m = row.message;
    if (m.incoming || m.dest != station) continue;
    fsq->session().cancel(m.id.str());
    return m.body;
  }
  return "<no answer>";
}

// What was sent on another waveform is repeated on FSQ only when it fits one
// transmission at the speed the engine runs when asked, the PTT lead and
// tail (each at most 5 s) counted in; else the asker is told it is too long.
TEST(EngineStations, AnFsqRepeatOfWhatAnotherWaveformSentMustFitOneTransmission) {
  // Lower-case letters are one symbol each: at FSQ-6 the longer text is on
  // the air about 101 s, the shorter about 75 s; at FSQ-2 three times that.
  const std::string longer(560, 'e');
  const std::string shorter(400, 't');
  const std::string tooLong = "last message too long to repeat here";
  {
    SCOPED_TRACE("FSQ-6, then FSQ-2, with a lead and tail of 0.1 s");
    StationsHub h;
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.fsqMode = tandrel::FsqMode::fsq6;
    c.presenceEnabled = false;
    h.hub->start(c);
    ASSERT_NE(h.hub->engine(), nullptr);
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->engine(), "k1abc", longer), longer);
    // The speed chosen after the start is the one the text must fit; the
    // change lands once the asker's frame is a few seconds past.
    ASSERT_LE(h.hub->requestFsqMode(tandrel::FsqMode::fsq2), 1);
    for (int turn = 0; turn < 250 && h.hub->engine()->mode() != tandrel::FsqMode::fsq2; ++turn) {
      h.advance(20ms);
      h.hub->pump();
    }
    ASSERT_EQ(h.hub->engine()->mode(), tandrel::FsqMode::fsq2) << h.hub->fsqModeWaitReason().toStdString();
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->engine(), "k2def", shorter), tooLong);
  }
  {
    SCOPED_TRACE("FSQ-6 with a lead and tail of 20 s, each taken as 5 s");
    StationsHub h;
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.fsqMode = tandrel::FsqMode::fsq6;
    c.presenceEnabled = false;
    c.pttLeadMs = c.pttTailMs = 20000;
    h.hub->start(c);
    ASSERT_NE(h.hub->engine(), nullptr);
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->engine(), "k1abc", longer), tooLong);
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->engine(), "k2def", shorter), shorter);
  }
  {
    SCOPED_TRACE("FSQ-2 beside AX1200, answering");
    StationsHub h;
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = RadioTechnology::Ax1200;
    c.otherWaveforms = 2;
    c.fsqMode = tandrel::FsqMode::fsq2;
    c.presenceEnabled = false;
    h.hub->start(c);
    ASSERT_NE(h.hub->fsqCompanion(), nullptr);
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->fsqCompanion(), "k1abc", shorter), tooLong);
    const std::string brief = "meet at the club at seven";
    EXPECT_EQ(fsqRepeatAnswer(h, h.hub->fsqCompanion(), "k2def", brief), brief);
  }
}

}  // namespace
