// A KISS TNC on the loopback that floods the hub with frames: what reaches
// the channel log and the history in a minute is bounded per station and in
// all, the rest is counted in one row when the minute ends, and the window's
// thread keeps turning.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <string>

#include "tests/desktop/engine/engine_kiss_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/kiss_frames.h"

namespace {

using keldrin::test::kissUiFrame;
using keldrin::test::SimulatedClock;
using tandrel::desktop::ChannelLog;
using tandrel::desktop::EngineController;

long residentKb() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return -1;
}

QString sqlite3(const QString& file, const QString& sql) {
  QProcess run;
  run.start("sqlite3", {file, sql});
  if (!run.waitForFinished(30000)) return {};
  return QString::fromUtf8(run.readAllStandardOutput()).trimmed();
}

using FloodRig = keldrin::test::KissTncRig;

TEST(EngineAirFlood, AFloodIsBoundedInTheLogsAndCountedInOneRow) {
  FloodRig rig;
  EngineController& hub = rig.hub();
  SimulatedClock& clock = rig.clock;
  QTcpSocket* const peer = rig.peer;
  ASSERT_NE(peer, nullptr);

  // Three stations, far past their minute's share; the count can be raised
  // for a long run by hand.
  const int frames = qEnvironmentVariableIntValue("KELDRIN_FLOOD_FRAMES") > 0
                         ? qEnvironmentVariableIntValue("KELDRIN_FLOOD_FRAMES")
                         : 6000;
  const char* const stations[] = {"N0FLA", "N0FLB", "N0FLC"};
  const long before = residentKb();
  QByteArray chunk;
  qint64 longestTurnMs = 0;
  QElapsedTimer turn;
  turn.start();
  for (int i = 0; i < frames; ++i) {
    chunk += kissUiFrame(stations[i % 3], "flood " + std::to_string(i));
    if ((i + 1) % 100 != 0 && i + 1 < frames) continue;
    peer->write(chunk);
    chunk.clear();
    // The hub's thread turns between chunks as it would under a real flood.
    while (peer->bytesToWrite() > 0) {
      turn.restart();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      longestTurnMs = std::max(longestTurnMs, turn.elapsed());
      peer->waitForBytesWritten(5);
    }
    // Time for the hub to take them in: the TNC's queue holds only so many.
    clock.advance(std::chrono::milliseconds(20));
    const auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(15);
    while (std::chrono::steady_clock::now() < pause) {
      turn.restart();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      longestTurnMs = std::max(longestTurnMs, turn.elapsed());
    }
  }
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(1500));
  const long during = residentKb();
  const int kept = rig.overheard();
  std::printf("flood of %d frames: RSS %ld kB before, %ld kB after; %d channel rows kept; longest turn %lld ms\n",
              frames, before, during, kept, static_cast<long long>(longestTurnMs));
  // A minute's share of each station at most.
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 3 * 120);

  // The minute ends: one row counts what was left out, naming the stations.
  clock.advance(std::chrono::seconds(61));
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return !rig.floodRow().isEmpty(); }, std::chrono::seconds(10)));
  QString row;
  for (const ChannelLog::Entry& e : hub.channelLogStore()->loadAll(24)) {
    if (qEnvironmentVariableIsSet("KELDRIN_FLOOD_DEBUG")) std::printf("row %d %s\n", e.kind, qPrintable(e.text.left(200)));
    if (e.text.startsWith(QStringLiteral("Flood from the air"))) row = e.text;
  }
  EXPECT_TRUE(row.contains(QStringLiteral("not logged"))) << row.toStdString();
  // Frames of plain text name their senders as well as the system's own do.
  for (const char* station : stations) EXPECT_TRUE(row.contains(QLatin1String(station))) << row.toStdString();
  EXPECT_FALSE(row.contains(QStringLiteral("unknown"))) << row.toStdString();
  hub.stop();
  // On disk, as the sqlite3 program reads it: the bounded rows and the count.
  const QString file = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite"));
  EXPECT_LE(sqlite3(file, "SELECT COUNT(*) FROM channel WHERE kind <> 0;").toInt(), 3 * 120);
  EXPECT_EQ(sqlite3(file, "SELECT COUNT(*) FROM channel WHERE text LIKE 'Flood from the air%';"), "1");
}

// Frames handed over faster than the hub drains the link's receive queue:
// those the full queue drops are counted in the flood row with the rest, so
// that what was logged and what the row counts add up to what was sent.
TEST(EngineAirFlood, FramesTheFullReceiveQueueDropsAreCountedInTheFloodRow) {
  FloodRig rig;
  ASSERT_NE(rig.peer, nullptr);
  constexpr int kFrames = 3000;
  QByteArray burst;
  for (int i = 0; i < kFrames; ++i) burst += kissUiFrame(i % 2 == 0 ? "N0FLA" : "N0FLB", "burst " + std::to_string(i));
  rig.peer->write(burst);
  while (rig.peer->bytesToWrite() > 0) rig.peer->waitForBytesWritten(100);
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(1500));
  const int kept = rig.overheard();
  ASSERT_GT(kept, 0);
  rig.clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.floodRow().isEmpty(); }, std::chrono::seconds(10)));
  const QString row = rig.floodRow();
  const QRegularExpressionMatch counted = QRegularExpression(QStringLiteral("^Flood from the air: (\\d+) frame")).match(row);
  ASSERT_TRUE(counted.hasMatch()) << row.toStdString();
  EXPECT_EQ(kept + counted.captured(1).toInt(), kFrames) << row.toStdString();
  // The queue dropped frames before they were read: they are counted as
  // such, not as from senders that could not be read.
  EXPECT_TRUE(row.contains(QStringLiteral("not read, the receive queue was full"))) << row.toStdString();
  EXPECT_FALSE(row.contains(QStringLiteral("unknown"))) << row.toStdString();
  rig.hub().stop();
}

// Frames the link reads and cannot hand on leave a trace: a UI frame and a
// raw KISS frame far longer than the largest packet, and a frame on each
// other KISS port, are counted in one row of the station's own a minute
// after the first, on disk too; a frame after them is logged as usual.
TEST(EngineAirFlood, FramesTooLongOrForOtherKissPortsAreCountedInTheChannelLog) {
  FloodRig rig;
  ASSERT_NE(rig.peer, nullptr);
  QByteArray frames;
  QByteArray longFrame = kissUiFrame("N0BIG", "long");
  longFrame.insert(longFrame.size() - 1, QByteArray(65000, 'A'));
  frames += longFrame;
  frames += QByteArray(1, '\xC0') + QByteArray(1, '\0') + QByteArray(64 * 1024, '\x55') + QByteArray(1, '\xC0');
  for (std::uint8_t port = 1; port <= 15; ++port) frames += kissUiFrame("N0PRT", "port " + std::to_string(port), port);
  frames += kissUiFrame("N0OK", "on port 0");
  rig.peer->write(frames);
  while (rig.peer->bytesToWrite() > 0) rig.peer->waitForBytesWritten(100);
  const auto logged = [&](const QString& words) {
    for (const ChannelLog::Entry& e : rig.hub().channelLogStore()->loadAll(24)) {
      if (e.text.contains(words)) return e;
    }
    return ChannelLog::Entry{};
  };
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.overheard() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(logged(QStringLiteral("From the TNC")).text.isEmpty());
  rig.clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !logged(QStringLiteral("From the TNC")).text.isEmpty(); },
                                       std::chrono::seconds(10)));
  const ChannelLog::Entry row = logged(QStringLiteral("From the TNC"));
  EXPECT_EQ(row.text, QStringLiteral("From the TNC: 2 frame(s) longer than 384 bytes and 15 frame(s) for other KISS "
                                     "ports than 0 not logged in the last minute."));
  ASSERT_TRUE(row.localNote.has_value());
  EXPECT_EQ(rig.overheard(), 1);
  rig.hub().stop();
  const QString file = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite"));
  EXPECT_EQ(sqlite3(file, "SELECT COUNT(*) FROM channel WHERE text LIKE 'From the TNC: 2 frame(s)%';"), "1");
}

}  // namespace
