// The applied modem configurations and the AX1200 diagnostics texts, read
// from a running hub on the loopback sound card.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpServer>

#include "desktop/engine/words/ax1200_diagnostics_words.h"
#include "desktop/links/radio_technology.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// Gives each test its own hub on the loopback card and one place to build a configuration. The
// tests that start a hub choose the primary modem through technology and keep the other receivers
// running through otherWaveforms, then change further fields before the configuration is handed to
// start.
struct ReportRig : keldrin::test::SoloHub {
  RadioConfig config(RadioTechnology technology, int otherWaveforms) {
    // Starts from the shared FSQ configuration, so fields a test leaves alone keep that helper's
    // values even when the technology is AX1200 or HX48.
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.otherWaveforms = otherWaveforms;
    return c;
  }
};

// The hub is never started here, so no modem exists to report on. The texts then shrink to the
// availability flag and the ui_ members, while the two diagnostics texts are empty strings rather
// than placeholders.
TEST(EngineModemReports, StoppedTheReportsHoldOnlyTheOperatorsChoices) {
  ReportRig rig;
  // The whole text is compared, which also fixes the key order, the two-space indent and the
  // absence of a final line break.
  EXPECT_EQ(rig.hub.ax1200ConfigurationText().toStdString(),
            "  modem_configuration_available: false\n  ui_rx_emphasis_mode: adaptive\n  ui_rx_profile: Balanced");
  EXPECT_EQ(rig.hub.hx48ConfigurationText().toStdString(),
            "  modem_configuration_available: false\n  ui_hx_fec: F2\n  ui_hx_mode: HX2000\n"
            "  ui_rx_preemphasis_corner_hz: 210");
  EXPECT_TRUE(rig.hub.ax1200DiagnosticsSummary().isEmpty());
  EXPECT_TRUE(rig.hub.ax1200DiagnosticsDetail().isEmpty());
}

TEST(EngineModemReports, TheRunningModemsAreReportedAsApplied) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    tandrel::RxProfile profile;
    // adaptive wins the emphasis word when set, manual gives "manual", and neither gives "off".
    // hxEqualization is the HX48 modem's own switch and is set independently, so that the two
    // layers can be made to disagree.
    bool adaptive, manual, hxEqualization;
    const char* axRole;
    const char* hxRole;
    const char* emphasis;
    const char* profileWord;
    // True just where adaptive and hxEqualization are equal: rows one (on, on) and four (off, off)
    // agree, rows two (on, off) and three (off, on) do not.
    bool layersAgree;
  };
  // The third row casts 7 to the profile enum, a value the name table does not cover, and expects
  // the word to fall back to "Balanced".
  const std::vector<Case> cases = {
      {"AX1200 selected", RadioTechnology::Ax1200, tandrel::RxProfile::Reach, true, false, true, "selected",
       "receive_companion", "adaptive", "Reach", true},
      {"HX48 selected", RadioTechnology::Hx48, tandrel::RxProfile::Balanced, true, false, false, "receive_companion",
       "selected", "adaptive", "Balanced", false},
      {"manual emphasis, a profile past the table", RadioTechnology::Ax1200, static_cast<tandrel::RxProfile>(7),
       false, true, true, "selected", "receive_companion", "manual", "Balanced", false},
      {"no emphasis, Strict", RadioTechnology::Hx48, tandrel::RxProfile::Strict, false, false, false,
       "receive_companion", "selected", "off", "Strict", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportRig rig;
    // With otherWaveforms at 2 the modem that is not selected still runs as a receive companion.
    // Both configuration objects can therefore be read from one hub, each with its own
    // runtime_role.
    RadioConfig config = rig.config(c.technology, 2);
    config.rxProfile = c.profile;
    config.adaptiveRxEmphasis = c.adaptive;
    config.rxPreemphasis = c.manual;
    config.hx48AdaptiveRxEqualization = c.hxEqualization;
    // A float on purpose to watch the number formatting: 0.35f widened to double is about
    // 0.34999999404, yet the text below must read 0.35.
    config.hx48TransmitAmplitude = 0.35f;
    rig.hub.start(config);
    ASSERT_TRUE(rig.hub.running());
    const QJsonObject ax = rig.hub.ax1200ConfigurationJson();
    const QJsonObject hx = rig.hub.hx48ConfigurationJson();
    EXPECT_EQ(ax.value("runtime_role").toString(), QString::fromLatin1(c.axRole));
    EXPECT_EQ(hx.value("runtime_role").toString(), QString::fromLatin1(c.hxRole));
    EXPECT_EQ(ax.value("modem_kind").toString(), QStringLiteral("ax25_afsk1200"));
    EXPECT_EQ(ax.value("ui_rx_emphasis_mode").toString(), QString::fromLatin1(c.emphasis));
    EXPECT_EQ(ax.value("ui_rx_profile").toString(), QString::fromLatin1(c.profileWord));
    EXPECT_EQ(ax.value("baud").toInt(), 1200);
    EXPECT_EQ(ax.value("mark_frequency_hz").toDouble(), 1200.0);
    EXPECT_EQ(ax.value("internal_sample_rate_hz").toInt(), 48000);
    // The bank runs at 48 kHz: each branch is active as it is switched.
    EXPECT_EQ(ax.value("conditioned_rx_branch_active").toBool(), ax.value("conditioned_rx_branch").toBool());
    // Compares two members of the same object instead of a fixed value, so the check holds
    // whichever way the branch is switched by default.
    EXPECT_EQ(ax.value("tracking_rx_branch_active").toBool(), ax.value("tracking_rx_branch").toBool());
    EXPECT_EQ(hx.value("hx48_adaptive_rx_equalization_enabled").toBool(), c.hxEqualization);
    EXPECT_EQ(hx.value("rx_emphasis_layers_agree").toBool(), c.layersAgree);
    EXPECT_EQ(hx.value("ui_hx_mode").toString(), QStringLiteral("HX2000"));
    const QString text = rig.hub.hx48ConfigurationText();
    // The leading and trailing line breaks pin the complete line, so a longer number such as
    // 0.3500001 would not match.
    EXPECT_TRUE(text.contains("\n  hx48_transmit_amplitude: 0.35\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("  device_sample_rate_hz: 48000\n")) << text.toStdString();
    // A final line break would make the split below yield an empty last key, which would upset
    // both the sort comparison and the count.
    EXPECT_FALSE(text.endsWith('\n'));
    // Sorted by key, two spaces in.
    QStringList keys;
    // Takes what stands before the first colon, indent included. The indent is the same on every
    // line, so it does not affect the order.
    for (const QString& line : text.split('\n')) keys << line.section(':', 0, 0);
    QStringList sorted = keys;
    sorted.sort();
    EXPECT_EQ(keys, sorted);
    // One text line for each JSON member: a member dropped from the text, or a value that spilled
    // onto a second line, changes the count.
    EXPECT_EQ(keys.size(), hx.size());
    rig.hub.stop();
  }
}

// The hub's detail is the plain formatter output followed, when the card reports a latency, by a
// paragraph that compares the PTT tail with it. The cases also show the tail being limited to 0 to
// 5000 ms: 8000 is reported as 5000 and -20 as 0.
TEST(EngineAx1200Diagnostics, TheDetailWeighsThePttTailAgainstTheCardsLatency) {
  struct Case {
    int tailMs;
    // In seconds, while the text is in whole milliseconds: 0.1804 s is printed as 180 ms. A
    // latency of 0.0 stands for a card that reports none.
    double latencyS;
    const char* expectTail;  // the tail line, or null for no latency lines
    const char* advice;
  };
  // Kept as named pointers because the loop later recognises the shorter case by comparing
  // pointers, which works only while the table stores these same variables.
  const char* outlasts =
      "The tail outlasts the latency, so the whole frame reaches the air before the transmitter drops.";
  const char* shorter = "THE TAIL IS SHORTER THAN THE LATENCY.";
  const std::vector<Case> cases = {
      {200, 0.1804, "PTT tail currently held after the last sample: 200 ms", outlasts},
      {150, 0.1804, "PTT tail currently held after the last sample: 150 ms", shorter},
      {8000, 0.1804, "PTT tail currently held after the last sample: 5000 ms", outlasts},
      {-20, 0.1804, "PTT tail currently held after the last sample: 0 ms", shorter},
      {100, 0.0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tailMs);
    ReportRig rig;
    // Set before the hub starts, so that the latency is already in place when the engine opens the
    // card.
    rig.pair.set_output_latency(0, c.latencyS);
    RadioConfig config = rig.config(RadioTechnology::Ax1200, 2);
    config.pttTailMs = c.tailMs;
    rig.hub.start(config);
    ASSERT_TRUE(rig.hub.running());
    tandrel::Ax1200RadioRuntime* ax = rig.hub.axRuntime();
    // A fatal check, since the pointer is dereferenced on the next lines.
    ASSERT_NE(ax, nullptr);
    // The expected text is built from the runtime's live figures just before the hub is asked for
    // its own. The comparison needs the counters to stand still between the two reads, so nothing
    // that drives the audio belongs in between.
    const QString formatted = tandrel::desktop::formatAx1200DiagnosticsDetail(
        ax->runtime_stats(), ax->endpoint_stats(), ax->channel_busy(), ax->packet_signal_active(),
        ax->transmit_phase());
    const QString detail = rig.hub.ax1200DiagnosticsDetail();
    EXPECT_TRUE(detail.startsWith(formatted));
    EXPECT_EQ(rig.hub.ax1200DiagnosticsSummary(),
              tandrel::desktop::formatAx1200DiagnosticsSummary(ax->runtime_stats(), ax->endpoint_stats(),
                                                                ax->channel_busy(), ax->packet_signal_active(),
                                                                ax->transmit_phase()));
    // With no reported latency there is nothing to weigh the tail against, so the detail must
    // equal the formatter output with nothing appended.
    if (!c.expectTail) {
      EXPECT_EQ(detail, formatted);
      continue;
    }
    EXPECT_TRUE(detail.contains("\n\nOutput latency reported by the sound card: 180 ms\n")) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QString::fromLatin1(c.expectTail))) << detail.toStdString();
    EXPECT_TRUE(detail.contains(QString::fromLatin1(c.advice))) << detail.toStdString();
    // Compares addresses, not characters. The closing advice names the latency, 180 ms, as the
    // figure the tail has to exceed.
    if (c.advice == shorter) {
      EXPECT_TRUE(detail.endsWith("Raise the PTT tail above 180 ms."));
    }
  }
}

// The AX1200 texts belong to the primary modem only. Asserting that the companion exists first
// proves that the empty texts come from its role and not from a missing receiver.
TEST(EngineAx1200Diagnostics, OtherPrimariesGiveNothingEvenWithAnAx1200Companion) {
  for (const RadioTechnology t : {RadioTechnology::Fsq, RadioTechnology::Hx48}) {
    ReportRig rig;
    rig.hub.start(rig.config(t, 2));
    ASSERT_TRUE(rig.hub.running());
    ASSERT_NE(rig.hub.axCompanion(), nullptr);
    EXPECT_TRUE(rig.hub.ax1200DiagnosticsSummary().isEmpty());
    EXPECT_TRUE(rig.hub.ax1200DiagnosticsDetail().isEmpty());
  }
}

}  // namespace

namespace {

// A KISS TNC link not yet connected: the summary says "disconnected", the
// detail names the link kind, and the waveform rows say why nothing else runs.
TEST(EngineAx1200Diagnostics, AKissLinkStillConnectingReadsDisconnected) {
  ReportRig rig;
  QTcpServer tnc;  // listens, but the link is never served in this test
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
  // known only after listen and is read back for the configuration.
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  RadioConfig c = rig.config(RadioTechnology::Ax1200, 2);
  c.axSource = QStringLiteral("AB1CD-7");
  c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  c.tcpPort = tnc.serverPort();
  rig.hub.start(c);
  // Confirms that the hub took the KISS link as its primary before any text is judged; otherwise a
  // wrong wording could really be a wrong setup.
  ASSERT_EQ(rig.hub.primaryKind(), 3);
  EXPECT_EQ(rig.hub.ax1200DiagnosticsSummary().toStdString(),
            "TNC disconnected · queued 0 · handed over 0 · failed 0 · heard 0");
  const QString detail = rig.hub.ax1200DiagnosticsDetail();
  EXPECT_TRUE(detail.startsWith(tandrel::desktop::ax25_link_kind_label(c.linkKind) + ".\nFrames queued for the device: 0\n"))
      << detail.toStdString();
  // Pins the last counter line directly against the blank line and the channel state section, so
  // no extra line may slip in between them.
  EXPECT_TRUE(detail.contains("Non-data KISS commands ignored: 0\n\nChannel state"));
  for (const tandrel::ReceiveSource s : {tandrel::ReceiveSource::fsq, tandrel::ReceiveSource::hx48}) {
    EXPECT_EQ(rig.hub.waveformStatus(s).text, QStringLiteral("Not running: a KISS link has no other receivers."));
  }
  // A missing key would give an undefined value, which does not equal false, so this also proves
  // that the member is present.
  EXPECT_TRUE(rig.hub.ax1200ConfigurationJson().value("modem_configuration_available") == false);
}

}  // namespace
