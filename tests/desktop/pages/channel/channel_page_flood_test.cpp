// A flood from the air, through a KISS TNC on the loopback, as the Channel
// page shows it: the frames the log left out are counted in a row of the
// station's own, in the plain view and the advanced one; so are the frames
// the link itself could not hand on, and each frame's row names the
// protocol it carried.

#include <QCheckBox>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/engine/engine_kiss_support.h"
#include "tests/support/kiss_frames.h"

namespace {

using tandrel::desktop::ChannelFeedModel;
using tandrel::desktop::ChannelFeedRow;
using tandrel::desktop::ChannelPage;

// The feed's row whose text begins with `start`, or null.
const ChannelFeedRow* rowStartingWith(const ChannelPage& page, const QString& start) {
  const ChannelFeedModel* model = page.feedView()->feedModel();
  for (int i = 0; i < model->rowCount(); ++i) {
    if (model->row(i).text.startsWith(start)) return &model->row(i);
  }
  return nullptr;
}

// The feed's row that counts the flood, or null.
const ChannelFeedRow* floodRowOf(const ChannelPage& page) {
  return rowStartingWith(page, QStringLiteral("Flood from the air: "));
}

// Everything a row shows in words.
QString wordsOf(const ChannelFeedRow& row) {
  return QStringList{row.route, row.waveform, row.waveformTag, row.result, row.text, row.summary, row.badges,
                     row.operation, row.accessibleText}
      .join(QLatin1Char('|'));
}

// A Channel page on the rig's hub, styled, at the first size of the shots.
struct ShownPage {
  explicit ShownPage(keldrin::test::KissTncRig& rig) : page(&rig.hub()) {
    page.setStyleSheet(tandrel::desktop::styleSheetFor(tandrel::desktop::savedTheme(),
                                                       tandrel::desktop::savedTextSize()));
    page.resize(1140, 660);
    page.show();
    advanced = page.findChild<QCheckBox*>(QStringLiteral("ui_channel_advanced"));
  }
  // The plain view or the advanced one, as a click on the box sets it.
  bool view(bool on) {
    if (advanced == nullptr) return false;
    if (advanced->isChecked() != on) QTest::mouseClick(advanced, Qt::LeftButton, {}, QPoint(8, advanced->height() / 2));
    return advanced->isChecked() == on;
  }
  // Both shot sizes, named after `name` and the view.
  void shots(const QString& name) {
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      page.resize(size);
      QCoreApplication::processEvents();
      const QString shot = QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                               .filePath(QStringLiteral("%1_%2_%3.png")
                                             .arg(name, advanced->isChecked() ? QStringLiteral("advanced")
                                                                              : QStringLiteral("plain"))
                                             .arg(size.width()));
      EXPECT_TRUE(page.grab().toImage().save(shot)) << shot.toStdString();
    }
  }
  ChannelPage page;
  QCheckBox* advanced = nullptr;
};

TEST(ChannelPageFlood, AFloodCutFromTheLogIsCountedOnThePageInBothViews) {
  keldrin::test::KissTncRig rig;
  ASSERT_NE(rig.peer, nullptr);
  // Far past one station's share of a minute, in bursts the link's queue
  // takes whole, so every frame names its sender.
  for (int burst = 0; burst < 10; ++burst) {
    QByteArray frames;
    for (int i = 0; i < 40; ++i) {
      const int n = burst * 40 + i;
      frames += keldrin::test::kissTdn1Chat("N0FLA", "AB1CD-7", static_cast<std::uint64_t>(n + 1),
                                            "flood " + std::to_string(n));
    }
    rig.peer->write(frames);
    while (rig.peer->bytesToWrite() > 0) rig.peer->waitForBytesWritten(100);
    keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(500));
  rig.clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.floodRow().isEmpty(); }, std::chrono::seconds(10)));
  const QRegularExpressionMatch counted =
      QRegularExpression(QStringLiteral("^Flood from the air: (\\d+) frame")).match(rig.floodRow());
  ASSERT_TRUE(counted.hasMatch()) << rig.floodRow().toStdString();
  ASSERT_GT(counted.captured(1).toInt(), 0);
  EXPECT_TRUE(rig.floodRow().contains(QStringLiteral("message(s) not kept"))) << rig.floodRow().toStdString();

  ShownPage shown(rig);
  ASSERT_NE(shown.advanced, nullptr);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "advanced" : "plain");
    ASSERT_TRUE(shown.view(on));
    const ChannelFeedRow* row = floodRowOf(shown.page);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text, rig.floodRow()) << row->text.toStdString();
    EXPECT_EQ(row->route, QStringLiteral("N0FLA"));
    EXPECT_EQ(row->result.toLower(), QStringLiteral("local note"));
    shown.shots(QStringLiteral("channel_page_flood"));
  }
}

// A UI frame of 65,000 bytes, a raw KISS frame of 64 KB and a frame on each
// of the KISS ports 1 to 15 never reach the log as frames: a row of the
// station's own counts them, in both views, a minute after the first.
TEST(ChannelPageFlood, FramesTheLinkLeftOutAreCountedOnThePageInBothViews) {
  keldrin::test::KissTncRig rig;
  ASSERT_NE(rig.peer, nullptr);
  QByteArray frames;
  QByteArray longFrame = keldrin::test::kissUiFrame("N0BIG", "long");
  longFrame.insert(longFrame.size() - 1, QByteArray(65000, 'A'));
  frames += longFrame;
  frames += QByteArray(1, '\xC0') + QByteArray(1, '\0') + QByteArray(64 * 1024, '\x55') + QByteArray(1, '\xC0');
  for (std::uint8_t port = 1; port <= 15; ++port) {
    frames += keldrin::test::kissUiFrame("N0PRT", "port " + std::to_string(port), port);
  }
  rig.peer->write(frames);
  while (rig.peer->bytesToWrite() > 0) rig.peer->waitForBytesWritten(100);
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(500));
  rig.clock.advance(std::chrono::seconds(61));
  const QString start = QStringLiteral("From the TNC: ");
  const auto logged = [&] {
    for (const tandrel::desktop::ChannelLog::Entry& e : rig.hub().channelLogStore()->loadAll(24)) {
      if (e.text.startsWith(start)) return true;
    }
    return false;
  };
  ASSERT_TRUE(keldrin::test::spinUntil(logged, std::chrono::seconds(10)));
  ShownPage shown(rig);
  ASSERT_NE(shown.advanced, nullptr);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "advanced" : "plain");
    ASSERT_TRUE(shown.view(on));
    const ChannelFeedRow* row = rowStartingWith(shown.page, start);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text, QStringLiteral("From the TNC: 2 frame(s) longer than 384 bytes and 15 frame(s) for other "
                                        "KISS ports than 0 not logged in the last minute."));
    EXPECT_EQ(row->result.toLower(), QStringLiteral("local note"));
    shown.shots(QStringLiteral("channel_page_link_left_out"));
  }
}

// A TDN1 chat's row names TDN1 and never TDN2, in both views; a frame of
// plain text names neither, and is shown as the frame the TNC read.
TEST(ChannelPageFlood, ATdn1FramesRowNamesTheProtocolItCarried) {
  keldrin::test::KissTncRig rig;
  ASSERT_NE(rig.peer, nullptr);
  rig.peer->write(keldrin::test::kissTdn1Chat("N0ONE", "AB1CD-7", 11, "tdn1 words") +
                  keldrin::test::kissUiFrame("N0TWO", "not the system's"));
  rig.peer->flush();
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.overheard() == 2; }, std::chrono::seconds(10)));
  ShownPage shown(rig);
  ASSERT_NE(shown.advanced, nullptr);
  const auto rowSaying = [&](const QString& words) -> const ChannelFeedRow* {
    const ChannelFeedModel* model = shown.page.feedView()->feedModel();
    for (int i = 0; i < model->rowCount(); ++i) {
      if (wordsOf(model->row(i)).contains(words)) return &model->row(i);
    }
    return nullptr;
  };
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "advanced" : "plain");
    ASSERT_TRUE(shown.view(on));
    ASSERT_TRUE(keldrin::test::spinUntil([&] { return rowSaying(QStringLiteral("tdn1 words")) != nullptr; },
                                         std::chrono::seconds(10)));
    const ChannelFeedRow* chat = rowSaying(QStringLiteral("tdn1 words"));
    EXPECT_FALSE(wordsOf(*chat).contains(QStringLiteral("TDN2"))) << wordsOf(*chat).toStdString();
    if (on) {
      EXPECT_TRUE(chat->badges.contains(QStringLiteral("TDN1"))) << wordsOf(*chat).toStdString();
    }
    // A frame without the system's envelope names its sender, its check
    // as the TNC passed it, and no protocol of the system.
    const ChannelFeedRow* plain = rowSaying(QStringLiteral("did not contain a valid Tandrel envelope"));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->route.startsWith(QStringLiteral("N0TWO"))) << wordsOf(*plain).toStdString();
    EXPECT_FALSE(wordsOf(*plain).contains(QStringLiteral("TDN"))) << wordsOf(*plain).toStdString();
    EXPECT_FALSE(wordsOf(*plain).contains(QStringLiteral("FCS INVALID"))) << wordsOf(*plain).toStdString();
    shown.shots(QStringLiteral("channel_page_tdn1"));
  }
}

}  // namespace
