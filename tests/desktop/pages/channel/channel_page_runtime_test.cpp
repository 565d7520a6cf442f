// The Channel page's runtime figures line in advanced mode: the HX48
// runtime's, the AX1200 sound card's (with its PTT tail weighed against the
// card's latency) and a KISS TNC's, each as the hub words them.

#include <QCheckBox>
#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::ChatsHub;
using tandrel::desktop::ChannelPage;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct RuntimeCase {
  const char* name;
  RadioTechnology technology;
  int primaryKind;
  std::function<QString(const EngineController&)> summary;
  std::function<QString(const EngineController&)> detail;
  const char* inDetail;  // a line the tooltip must carry
};

TEST(ChannelPageRuntime, TheAdvancedLineShowsTheRunningRuntimesFigures) {
  QTcpServer tnc;  // the KISS link's far end: listening is enough
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  const RuntimeCase cases[] = {
      {"hx48", RadioTechnology::Hx48, 4, &EngineController::hx48DiagnosticsSummary,
       &EngineController::hx48DiagnosticsDetail, nullptr},
      {"ax1200 sound card", RadioTechnology::Ax1200, 2, &EngineController::ax1200DiagnosticsSummary,
       &EngineController::ax1200DiagnosticsDetail, "THE TAIL IS SHORTER THAN THE LATENCY."},
      {"kiss tnc", RadioTechnology::Ax1200, 3, &EngineController::ax1200DiagnosticsSummary,
       &EngineController::ax1200DiagnosticsDetail, "Frames queued for the device: 0"},
  };
  for (const RuntimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChatsHub h(QString(), 3600 * 1000);
    h.pair.set_output_latency(0, 0.1804);
    h.runOn(c.technology, [&](RadioConfig& config) {
      config.pttTailMs = 150;
      if (c.primaryKind == 3) {
        config.axSource = QStringLiteral("AB1CD-7");
        config.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
        config.tcpPort = tnc.serverPort();
      }
    });
    ASSERT_EQ(h.hub->primaryKind(), c.primaryKind);
    ChannelPage page(h.hub.get());
    page.resize(1100, 700);
    page.show();
    auto* toggle = page.findChild<QCheckBox*>(QStringLiteral("ui_channel_advanced"));
    ASSERT_NE(toggle, nullptr);
    if (!toggle->isChecked()) QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    ASSERT_TRUE(toggle->isChecked());
    for (int i = 0; i < 10; ++i) h.hub->pump();
    QTest::qWait(120);  // past the page's refresh spacing
    page.refresh();
    auto* line = page.findChild<QLabel*>(QStringLiteral("axRuntimeDiagnostics"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    const QString summary = c.summary(*h.hub);
    ASSERT_FALSE(summary.isEmpty());
    EXPECT_EQ(line->text(), summary);
    const QString detail = c.detail(*h.hub);
    ASSERT_FALSE(detail.isEmpty());
    // The tooltip is the detail as plain text: its first line is there as written.
    EXPECT_TRUE(line->toolTip().contains(detail.section(QLatin1Char('\n'), 0, 0).toHtmlEscaped()))
        << line->toolTip().toStdString();
    if (c.inDetail) {
      EXPECT_TRUE(detail.contains(QLatin1String(c.inDetail))) << detail.toStdString();
      EXPECT_TRUE(line->toolTip().contains(QLatin1String(c.inDetail))) << line->toolTip().toStdString();
    }
    if (c.primaryKind == 2) {
      EXPECT_TRUE(page.grab().save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                                       .filePath(QStringLiteral("channel_page_runtime_ax1200.png"))));
    }
  }
}

}  // namespace
