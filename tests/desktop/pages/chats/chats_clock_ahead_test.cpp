// Times ahead of the clock, as rows and hearings filed while the wall clock
// ran a year ahead leave them once it is put right: every text says "clock
// was ahead" once, with no count of days, and the list takes its newest chat
// in the order the chats arrived, not from a stamp ahead of the clock. The
// stored rows keep their stamps.

#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop/pages/chats/chats_page.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatRow;
using keldrin::test::ChatsHub;
using keldrin::test::chatsListRow;
using tandrel::desktop::ChatsPage;

constexpr std::int64_t kYearMs = 365LL * 24 * 3600 * 1000;

TEST(ChatsClockAhead, TheNewestChatIsTheLastToArriveNotTheOneStampedAhead) {
  ChatsHub h;
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Filed before a restart: a chat while the clock ran a year ahead, then
  // one once it was put right.
  h.add(chatRow("w-ahead", now + kYearMs, "w1aw", "ab1cd", "sent while the clock ran ahead"));
  h.add(chatRow("w-after", now - 1000, "w1aw", "ab1cd", "arrived after the clock was put right"));
  ASSERT_TRUE(h.hub->reopenStores());
  ChatsPage& page = h.makePage();
  page.show();
  page.refresh();
  EXPECT_EQ(chatsListRow(page, "w1aw").preview.toStdString(), "arrived after the clock was put right");

  // Within one run: the clock is put right while the list shows the chat
  // stamped ahead; the next chat to arrive is the newest, whether the
  // hub's look (once a second) came before it or after.
  for (const bool lookFirst : {true, false}) {
    SCOPED_TRACE(lookFirst ? "looked before the next chat" : "looked after it");
    const std::string peer = lookFirst ? "k9zz" : "q1aaa";
    const QString key = QString::fromStdString(peer);
    h.add(chatRow(peer + "-ahead", now + kYearMs + 5000, peer, "ab1cd", "stamped ahead"));
    page.refresh();
    EXPECT_EQ(chatsListRow(page, key).preview.toStdString(), "stamped ahead");
    if (lookFirst) h.hub->placeRowsAheadOfClock();
    // Not looked first, it came half a second before the look.
    const std::int64_t heard = QDateTime::currentMSecsSinceEpoch() - (lookFirst ? 0 : 500);
    h.add(chatRow(peer + "-later", heard, peer, "ab1cd", "heard next"));
    h.hub->placeRowsAheadOfClock();
    page.refresh();
    EXPECT_EQ(chatsListRow(page, key).preview.toStdString(), "heard next");
    // The thread lists them as they arrived.
    page.openChat(key);
    QString why;
    bool matches = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(&page, "testThreadIndexMatches", Qt::DirectConnection,
                                          Q_RETURN_ARG(bool, matches), Q_ARG(QString*, &why)));
    EXPECT_TRUE(matches) << why.toStdString();
  }

  // Nothing stored changed: each row keeps the stamp it was filed with.
  h.hub->stop();
  h.hub->drainBackgroundWriterForTest();
  EXPECT_EQ(keldrin::test::engineSqlite(
                keldrin::test::engineHistoryFile(),
                QStringLiteral("SELECT id, ts_ms - %1 > 364 * 86400000 FROM messages ORDER BY id").arg(now)),
            "k9zz-ahead|1\nk9zz-later|0\nq1aaa-ahead|1\nq1aaa-later|0\nw-after|0\nw-ahead|1");
}

TEST(ChatsClockAhead, AHearingAheadOfTheClockSaysSoInTheHeaderAndTheList) {
  ChatsHub h;
  tandrel::MultiChannelSnapshot snapshot = h.hub->channelSnapshot();
  snapshot.heard.clear();
  const auto ahead = tandrel::WallTime{std::chrono::system_clock::now().time_since_epoch()} +
                     std::chrono::milliseconds(kYearMs - 86'400'000);
  for (const char* call : {"w1aw", "k9zz"}) {
    tandrel::HeardStation station;
    station.call = call;
    station.display = call;
    station.first_heard = station.last_heard = ahead;
    station.recent = true;
    snapshot.heard.push_back(station);
  }
  h.hub->setFsqSnapshotForTest(snapshot);
  ChatsPage& page = h.makePage();
  page.resize(1140, 660);
  page.show();
  page.openChat("w1aw");
  page.refresh();
  const QString header = keldrin::test::chatsChild<QLabel>(page, "peerMeta")->text();
  EXPECT_TRUE(header.contains("Heard here (clock was ahead)")) << header.toStdString();
  EXPECT_FALSE(header.contains("future")) << header.toStdString();
  const ChatsPage::ConversationRow row = chatsListRow(page, "k9zz");
  EXPECT_EQ(row.preview.toStdString(), "Heard (clock was ahead)");
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QApplication::processEvents();
    EXPECT_TRUE(page.grab().toImage().save(QDir(dir).filePath(
        QStringLiteral("chats_clock_ahead_%1x%2.png").arg(size.width()).arg(size.height()))));
  }
}

}  // namespace
