// A flood from the air, through a KISS TNC on the loopback, as the Channel
// page shows it: the frames the log left out are counted in a row of the
// station's own, in the plain view and the advanced one.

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

// The feed's row that counts the flood, or null.
const ChannelFeedRow* floodRowOf(const ChannelPage& page) {
  const ChannelFeedModel* model = page.feedView()->feedModel();
  for (int i = 0; i < model->rowCount(); ++i) {
    if (model->row(i).text.startsWith(QStringLiteral("Flood from the air: "))) return &model->row(i);
  }
  return nullptr;
}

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

  ChannelPage page(&rig.hub());
  page.setStyleSheet(tandrel::desktop::styleSheetFor(tandrel::desktop::savedTheme(),
                                                     tandrel::desktop::savedTextSize()));
  page.resize(1140, 660);
  page.show();
  auto* advanced = page.findChild<QCheckBox*>(QStringLiteral("ui_channel_advanced"));
  ASSERT_NE(advanced, nullptr);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "advanced" : "plain");
    if (advanced->isChecked() != on) QTest::mouseClick(advanced, Qt::LeftButton, {}, QPoint(8, advanced->height() / 2));
    ASSERT_EQ(advanced->isChecked(), on);
    const ChannelFeedRow* row = floodRowOf(page);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text, rig.floodRow()) << row->text.toStdString();
    EXPECT_EQ(row->route, QStringLiteral("N0FLA"));
    EXPECT_EQ(row->result.toLower(), QStringLiteral("local note"));
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      page.resize(size);
      QCoreApplication::processEvents();
      const QString shot = QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                               .filePath(QStringLiteral("channel_page_flood_%1_%2.png")
                                             .arg(on ? QStringLiteral("advanced") : QStringLiteral("plain"))
                                             .arg(size.width()));
      EXPECT_TRUE(page.grab().toImage().save(shot)) << shot.toStdString();
    }
  }
}

}  // namespace
