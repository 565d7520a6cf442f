/*
 * Runs a hub on loopback audio and checks what ends up in the channel log's table: notes, received
 * packets and the station's own transmissions. Rows from the hub's feed pass through a background
 * writer, so the tests drain it before they count, and they count with the sqlite3 program, which
 * sees what is in the file and not what the hub holds in memory. Received packets take one step
 * more: they wait in the engine until drainChannelLog fetches them. The last test needs no hub and
 * checks how carrier chatter is told from other text.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "core/fsq/fsq_engine.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::desktop::ChannelLog;
using tandrel::desktop::EngineController;

// Needs sqlite3 on the path. A program that can't start or takes over 60 seconds gives the marker
// text, which equals no expected result; a failing statement gives an empty string, since its
// error goes to the other stream.
std::string channelSqlite(const std::string& sql) {
  QProcess process;
  const QString db = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite"));
  process.start(QStringLiteral("sqlite3"), {db, QString::fromStdString(sql)});
  if (!process.waitForFinished(60000)) return "<sqlite3 did not finish>";
  return process.readAllStandardOutput().trimmed().toStdString();
}

// The order of the members matters: the hub is declared last and so destroyed first, while the
// clock, audio pair and PTT line handed to its seams still exist.
struct ChannelHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  explicit ChannelHub(int hours = 24) {
    // Stored before the hub is built, so that the hub finds the value already on construction.
    tandrel::desktop::AppSettings().setValue(QStringLiteral("ui/channel_hours"), hours);
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
  }
};

TEST(EngineChannelFeed, DividersAndNotesGoToEverySlotUnlessRetentionIsZero) {
  struct Case {
    int hours;
    int reads;
    bool written;
  };
  // 24 hours are taken as they are, 0 turns writing off, and 9999 is cut to 720, which is 30 days.
  for (const Case c : {Case{24, 24, true}, Case{0, 0, false}, Case{9999, 720, true}}) {
    SCOPED_TRACE(c.hours);
    ChannelHub h(c.hours);
    EXPECT_EQ(h.hub->channelRetentionHours(), c.reads);
    h.hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
    ASSERT_TRUE(h.hub->running());
    const auto slots = std::max<std::size_t>(1, h.hub->engine()->plan().size());
    // Two rows of kind 4 for a slot: the divider from the start and the note written next. A plan
    // of 3 slots gives 6.
    const std::string rows = c.written ? std::to_string(2 * slots) : "0";
    h.hub->writeChannelNote(QStringLiteral("Waveform changed: FSQ -> FSQ\n"));
    h.hub->drainBackgroundWriterForTest();
    EXPECT_EQ(channelSqlite("SELECT count(*) FROM channel WHERE kind = 4;"), rows);
    if (c.written) {
      std::string expectedSlots;
      for (std::size_t i = 0; i < slots; ++i) {
        if (i != 0) expectedSlots += ',';
        expectedSlots += std::to_string(i);
      }
      // The joined numbers show that the note went to each slot once: 3 slots give "0,1,2", and a
      // gap or a repeat changes the string.
      EXPECT_EQ(channelSqlite("SELECT group_concat(slot) FROM (SELECT slot FROM channel WHERE text LIKE "
                              "'Waveform changed%' ORDER BY slot);"),
                expectedSlots);
    }
    // Slots count from 0, so this index lies one past the last and its cursor reads 0.
    EXPECT_EQ(h.hub->channelCursor(slots), 0u);
    h.hub->stop();
    // Stopped: no slot to write into.
    h.hub->writeChannelNote(QStringLiteral("late\n"));
    EXPECT_EQ(channelSqlite("SELECT count(*) FROM channel WHERE kind = 4;"), rows);
  }
}

TEST(EngineChannelFeed, PacketsAreDrainedOnceAndAClearTakesPendingOnesToo) {
  ChannelHub h;
  h.hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  ASSERT_NE(h.hub->engine(), nullptr);
  tandrel::transport::MonitorEvent event;
  event.kind = 2;
  event.text = "w1aw: ab1cd hello\n";
  event.source = "w1aw";
  event.destination = "ab1cd";
  event.body = "hello";
  event.channel_candidate = tandrel::transport::ChannelCandidateKey{1, 1, 0, 0};
  ASSERT_TRUE(h.hub->engine()->test_queue_channel_packet(0, event, h.clock.now()));
  h.hub->drainChannelLog();
  // The second drain must find nothing: a packet fetched twice would make the count 2.
  h.hub->drainChannelLog();
  h.hub->drainBackgroundWriterForTest();
  EXPECT_EQ(channelSqlite("SELECT count(*) FROM channel WHERE kind != 4;"), "1");
  event.channel_candidate->burst = 2;
  ASSERT_TRUE(h.hub->engine()->test_queue_channel_packet(0, event, h.clock.now()));
  // This packet is still waiting in the engine. The clear has to discard it along with the stored
  // rows, or the drain below would bring it back into an emptied log.
  h.hub->clearChannelHistory(-1);
  EXPECT_EQ(channelSqlite("SELECT count(*) FROM channel;"), "0");
  h.hub->drainChannelLog();
  h.hub->drainBackgroundWriterForTest();
  EXPECT_EQ(channelSqlite("SELECT count(*) FROM channel;"), "0");
  h.hub->stop();
}

TEST(EngineChannelFeed, OwnTransmissionsCarryTheLocalIdentityInTheLogsArrayForm) {
  ChannelHub h;
  ChannelLog::Entry entry;
  entry.kind = ChannelLog::kKindTransmitted;
  entry.atMs = QDateTime::currentMSecsSinceEpoch();
  entry.text = QStringLiteral("ab1cd: w1aw hi\n");
  entry.localIdentity = QStringLiteral("AB1CD");
  h.hub->channelLogStore()->append({entry});
  // rfind with position 0 tests the beginning of the text: the evidence is a JSON array that opens
  // with the key's name, not an object.
  EXPECT_EQ(channelSqlite("SELECT evidence FROM channel;").rfind("[\"local_identity\"", 0), 0u);
  const auto rows = h.hub->channelLogStore()->loadAll(24);
  ASSERT_EQ(rows.size(), 1u);
  const auto detailed = h.hub->channelLogStore()->loadDetailed(rows[0].id);
  ASSERT_TRUE(detailed.has_value());
  EXPECT_EQ(detailed->localIdentity, QStringLiteral("AB1CD"));
}

TEST(EngineChannelFeed, CarrierChatterIsRecognisedByExactPrefix) {
  struct Case {
    const char* text;
    bool chatter;
  };
  // The match is case-sensitive and starts at the first character. "AX1200 carrier" alone is too
  // short, and a sender in front makes the line a station's own words.
  for (const Case c : {Case{"AX1200 carrier detected at -20 dB", true}, Case{"AX1200 carrier released", true},
                       Case{"AX1200 packet signal acquired", true}, Case{"AX1200 packet signal ended", true},
                       Case{"ax1200 carrier detected", false}, Case{"AX1200 carrier", false},
                       Case{"K1ABC>APZTV1: AX1200 carrier detected", false}}) {
    EXPECT_EQ(tandrel::desktop::isAxCarrierChatter(c.text), c.chatter) << c.text;
  }
}

}  // namespace
