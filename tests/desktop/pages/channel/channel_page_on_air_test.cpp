// Two stations on one simulated channel: station B's Channel page follows
// what A sends on FSQ, AX1200 and HX48; the inspector shows B's packet
// rows; the HX48 scoped clear erases only HX48 rows of B's channel.sqlite.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include "desktop/pages/channel/ax25_frame_dump.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using tandrel::desktop::ChannelHistoryItem;
using tandrel::desktop::ChannelLog;
using tandrel::desktop::ChannelPage;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// Sends one real message per technology between two simulated stations and checks what the
// receiving station's Channel page, its inspector and its database make of it. The fixture starts
// both hubs on the same waveform settings, and each case builds fresh hubs and a fresh page on
// station B. The air is pumped until the page shows the body. Packet cases then go on to the
// inspector, and the HX48 case also runs the scoped clear. Rows are counted by the sqlite3 command
// line tool, apart from the page's own idea of its history.
struct ChannelOnAir : keldrin::test::ChatsAppFirst, keldrin::test::StationsOnAir {
  ChannelOnAir() : StationsOnAir(2) {}
  // The hook is set through a free function and would outlive this fixture. Resetting it here also
  // covers a case that leaves early through an ASSERT.
  ~ChannelOnAir() { tandrel::desktop::setPromptHook(nullptr); }
  void start(RadioTechnology technology) {
    RadioConfig ca = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    ca.technology = technology;
    ca.otherWaveforms = 0;
    ca.presenceEnabled = false;
    ca.fsqMode = tandrel::FsqMode::fsq6;
    ca.planMode = 0;
    ca.maxHeads = 1;
    // Copied once the shared settings are in place, so both stations run the same technology and
    // mode and differ just in their identities.
    RadioConfig cb = ca;
    cb.callsign = cb.fsqIdentity = QStringLiteral("W1AW");
    cb.axSource = QStringLiteral("W1AW-7");
    StationsOnAir::start(0, ca);
    StationsOnAir::start(1, cb);  // B's profile stays the active one: its page reads it
  }
};

// The condition is pasted into the SQL as it stands. If the tool cannot run, the result is an
// empty string, which does not equal "0", so a failed count cannot pass for an erased table.
QString channelCount(const QString& where) {
  QProcess p;
  p.start(QStringLiteral("sqlite3"), {QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("channel.sqlite")),
                                      QStringLiteral("SELECT count(*) FROM channel WHERE ") + where});
  p.waitForFinished();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(ChannelPageOnAir, BFollowsWhatASendsAndInspectsItsPackets) {
  struct Case {
    RadioTechnology technology;
    QString destination;
    QString body;
    bool packet;
  };
  const Case cases[] = {
      {RadioTechnology::Fsq, QStringLiteral("W1AW"), QStringLiteral("channel page by fsq"), false},
      {RadioTechnology::Ax1200, QStringLiteral("W1AW-7"), QStringLiteral("channel page by ax1200"), true},
      {RadioTechnology::Hx48, QStringLiteral("W1AW"), QStringLiteral("channel page by hx48"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    ChannelOnAir air;
    air.start(c.technology);
    auto& a = air.hub(0);
    auto& b = air.hub(1);
    ASSERT_TRUE(a.running() && b.running());
    ChannelPage page(&b);
    page.resize(1200, 800);
    page.show();
    // B's own transmitted rows are passed over, so a match has to be something received. Packet
    // rows carry the body in the packet, the others in the row's body or text.
    auto heard = [&] {
      for (const ChannelHistoryItem& item : page.historyItems()) {
        const auto& s = item.selected();
        const QString text = s.packet ? s.packet->body : s.body + s.text;
        if (s.kind != ChannelLog::kKindTransmitted && text.contains(c.body)) return true;
      }
      return false;
    };
    ASSERT_EQ(a.sendMessage(c.destination, c.body, false, std::nullopt, QString(), std::nullopt), QString());
    ASSERT_TRUE(air.pumpUntil(
        [&] {
          page.rebuild();  // the refresh's 100 ms gate counts wall time; the air runs faster
          return heard();
        },
        3000));
    const int rows = page.feedView()->feedModel()->rowCount();
    EXPECT_GT(rows, 0);
    if (!c.packet) continue;

    // The packet in the inspector, as the operator clicks it in advanced mode.
    QString id;
    const ChannelHistoryItem* item = nullptr;
    for (const ChannelHistoryItem& i : page.historyItems()) {
      if (i.selected().packet && i.selected().packet->body.contains(c.body) && i.selected().packet->direction == 2) {
        id = i.id.serialized();
        item = &i;
        break;
      }
    }
    ASSERT_NE(item, nullptr);
    // A copy by value: item points into the page's own list, and the mode switch and selection
    // that follow must not decide whether the comparison still reads valid memory.
    const auto packet = *item->selected().packet;
    auto* toggle = page.findChild<QCheckBox*>(QStringLiteral("ui_channel_advanced"));
    toggle->setChecked(true);
    page.onFeedSelection(id);
    EXPECT_EQ(page.findChild<QPlainTextEdit*>(QStringLiteral("inspectorRaw"))->toPlainText(), formatAx25Frame(packet));
    EXPECT_TRUE(page.findChild<QPushButton*>(QStringLiteral("exportPacketDetailButton"))->isEnabled());

    if (c.technology != RadioTechnology::Hx48) continue;
    // The counts come from another process reading the file, so rows still queued in the
    // background writer have to reach it first.
    air.hub(1).drainBackgroundWriterForTest();
    const int hx = channelCount(QStringLiteral("speed LIKE 'HX48%'")).toInt();
    // In SQL a NULL speed makes NOT LIKE yield NULL, and the row would go uncounted; the IS NULL
    // half keeps such rows in the total.
    const QString others = channelCount(QStringLiteral("speed IS NULL OR speed NOT LIKE 'HX48%'"));
    ASSERT_GT(hx, 0);
    page.findChild<QComboBox*>(QStringLiteral("channelWaveformFilter"))->setCurrentIndex(2);
    tandrel::desktop::setPromptHook([](const tandrel::desktop::PromptRequest&) {
      tandrel::desktop::PromptAnswer yes;
      yes.button = QMessageBox::Yes;
      return yes;
    });
    page.findChild<QPushButton*>(QStringLiteral("channelScopedClear"))->click();
    EXPECT_EQ(channelCount(QStringLiteral("speed LIKE 'HX48%'")), QStringLiteral("0"));
    EXPECT_EQ(channelCount(QStringLiteral("speed IS NULL OR speed NOT LIKE 'HX48%'")), others);
  }
}

}  // namespace
