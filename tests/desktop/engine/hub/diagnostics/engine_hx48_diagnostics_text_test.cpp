// The HX48 summary, detail and recovery texts, from made-up receiver figures
// and from a running hub.

#include <gtest/gtest.h>

#include "desktop/engine/radio/hx48_recovery_status.h"
#include "desktop/engine/words/hx48_diagnostics_text.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::Hx48DiagnosticsInputs;
using tandrel::desktop::hx48_diagnostics_detail_text;
using tandrel::desktop::hx48_diagnostics_summary_text;

// The figures are chosen to show the arithmetic. A p95 of 45999 µs is cut down to 45 ms, not
// rounded to 46; 24000 samples at 48000 per second are 500 ms of ring; and the drops add 2
// discarded frames to 3 overflow blocks.
TEST(Hx48DiagnosticsTexts, TheSummaryLine) {
  tandrel::Hx48RadioRuntimeStats s;
  s.decode_count = 1234;
  s.decode_p95_us = 45999;
  s.rx_ring_high_water_samples = 24000;
  s.frames_discarded = 2;
  s.rx_ring_overflow_blocks = 3;
  EXPECT_EQ(hx48_diagnostics_summary_text(s, 48000).toStdString(),
            "HX48 · decoded 1234 · decode p95 45 ms · ring high 500 ms · drops 5");
  // The recovery part is appended only while jobs are pending; the first expectation, with none,
  // ends at the drops.
  s.recovery_jobs_pending = 2;
  EXPECT_EQ(hx48_diagnostics_summary_text(s, 48000).toStdString(),
            "HX48 · decoded 1234 · decode p95 45 ms · ring high 500 ms · drops 5 · recovering 2");
  // A device rate of 0, as before a card is open, must give 0 ms and not a division by zero.
  EXPECT_TRUE(hx48_diagnostics_summary_text(s, 0).contains("ring high 0 ms"));
}

// Matches the beginning of a line, so expectations may stop before a long explanation ends. The
// text is read as UTF-8 because several lines contain a dash outside ASCII.
bool hasLine(const QString& text, const char* start) {
  for (const QString& line : text.split('\n')) {
    if (line.startsWith(QString::fromUtf8(start))) return true;
  }
  return false;
}

TEST(Hx48DiagnosticsTexts, TheDetailLinesAppearUnderTheirConditions) {
  struct Case {
    const char* name;
    // Changes a fresh set of inputs, so each row names only the figures that make its line appear.
    std::function<void(Hx48DiagnosticsInputs&)> set;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  // Optional lines stay away until their figures call for them. The outcome queue shows the
  // boundary: a deepest level of 8 is silent, while 9 brings the line.
  const std::vector<Case> cases = {
      {"nothing attempted", [](Hx48DiagnosticsInputs&) {},
       {"Decodes: 0 (last 0 ms, max 0 ms, p95 0 ms)", "Frames: 0 submitted", "Audio: 0 discontinuities",
        "Adaptive RX equalization (in the modem): OFF"},
       {"Receive funnel", "Rescued", "Funnel does not", "Submission outcomes", "Last frame", "Transmit path",
        "Sound card output latency"}},
      {"five attempts that add up",
       [](Hx48DiagnosticsInputs& in) {
         // The funnel adds up when the failures and deliveries equal the attempts, here 2 + 3 = 5.
         in.counters.decode_attempts = 5;
         in.counters.acquisition_failures = 2;
         in.counters.frames_delivered = 3;
       },
       {"Receive funnel: 5 attempted — 2 no lock, 0 header CRC, 0 geometry, 0 body CRC, 0 too long, 3 delivered",
        "Rescued: 0 frame(s)"},
       {"Funnel does not reconcile"}},
      {"five attempts, four bucketed",
       [](Hx48DiagnosticsInputs& in) {
         // One attempt is in no bucket, 5 against 4, so the text says that the funnel does not
         // reconcile.
         in.counters.decode_attempts = 5;
         in.counters.frames_delivered = 4;
       },
       {"Funnel does not reconcile: 5 attempts against 4 bucketed"}, {}},
      {"undrained at deepest 8", [](Hx48DiagnosticsInputs& in) { in.stats.outcome_high_water = 8; }, {},
       {"Submission outcomes"}},
      {"undrained at deepest 9", [](Hx48DiagnosticsInputs& in) { in.stats.outcome_high_water = 9; },
       {"Submission outcomes: 9 undrained at deepest, 0 submissions refused for room, 0 published past the bound"}, {}},
      {"the modem equalizes, the setting is not adaptive",
       [](Hx48DiagnosticsInputs& in) { in.modemAdaptiveEqualization = true; },
       {"Adaptive RX equalization (in the modem): ON — DISAGREES with the receive-emphasis setting (not adaptive)"}, {}},
      {"a last frame",
       [](Hx48DiagnosticsInputs& in) {
         // A frame event number other than 0 brings the last-frame line; with the untouched inputs
         // of the first row it is absent.
         in.latest.frame_event_sequence = 4;
         in.latest.decoded_mode = 3;
         in.latest.decoded_fec = 2;
         in.latest.frequency_offset_hz = -3.24;
         // Printed without decimals, so 11.6 becomes 12 ppm, while the offset above keeps one
         // decimal and turns -3.24 into -3.2 Hz.
         in.latest.clock_ppm = 11.6;
       },
       {"Last frame: mode 1800, FEC F2, emphasis 0 dB/oct, offset -3.2 Hz, clock 12 ppm"}, {}},
      {"a complete transmission",
       [](Hx48DiagnosticsInputs& in) {
         // Delivery is 500 samples behind, which still counts as complete; the next row, 2000
         // behind, is called short.
         in.stats.tx_samples_generated = 480000;
         in.stats.tx_samples_delivered = 479500;
       },
       {"Transmit path: 480000 modem samples generated, 479500 delivered to the device (complete)"}, {}},
      {"a short one",
       [](Hx48DiagnosticsInputs& in) {
         in.stats.tx_samples_generated = 480000;
         in.stats.tx_samples_delivered = 478000;
       },
       {"Transmit path: 480000 modem samples generated, 478000 delivered to the device (SHORT BY 2000 SAMPLES"}, {}},
      {"at 44.1 kHz the generated samples are scaled",
       [](Hx48DiagnosticsInputs& in) {
         // The modem generates at 48 kHz, so the count is scaled to the device rate before
         // comparing: 480000 × 44100 / 48000 = 441000. Unscaled, this complete transmission would
         // look 39000 samples short.
         in.deviceRateHz = 44100;
         in.stats.tx_samples_generated = 480000;
         in.stats.tx_samples_delivered = 441000;
       },
       {"Transmit path: 480000 modem samples generated, 441000 delivered to the device (complete)"}, {}},
      {"the latency and the tail",
       [](Hx48DiagnosticsInputs& in) {
         // The latency is printed as 80 ms, and the tail of 101 ms is longer, so the line says
         // that it outlasts the latency.
         in.outputLatencyMs = 80.4;
         in.pttTailMs = 101;
       },
       {"Sound card output latency: 80 ms; PTT tail actually held: 101 ms (the tail outlasts the latency"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hx48DiagnosticsInputs in;
    // Set before the row's own changes so that the 44.1 kHz row can override it.
    in.deviceRateHz = 48000;
    c.set(in);
    const QString text = hx48_diagnostics_detail_text(in);
    for (const char* line : c.present) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text.toStdString();
    for (const char* line : c.absent) EXPECT_FALSE(hasLine(text, line)) << line << "\n" << text.toStdString();
  }
}

TEST(Hx48DiagnosticsTexts, TheRecoveryStatus) {
  using tandrel::desktop::hx48_recovery_status;
  // No value means there is no HX48 receiver, which reads as a dash without a colour. A value of 0
  // means a receiver with nothing to recover, which reads as "Idle".
  EXPECT_EQ(hx48_recovery_status(std::nullopt).text, QStringLiteral("—"));
  EXPECT_TRUE(hx48_recovery_status(std::nullopt).color.isEmpty());
  EXPECT_EQ(hx48_recovery_status(0).text, QStringLiteral("Idle"));
  EXPECT_EQ(hx48_recovery_status(0).color, QStringLiteral("#8a97a5"));
  // One pending job takes the singular, and 2 takes the plural.
  EXPECT_EQ(hx48_recovery_status(1).text, QStringLiteral("Recovering 1 frame…"));
  EXPECT_EQ(hx48_recovery_status(2).text, QStringLiteral("Recovering 2 frames…"));
  EXPECT_EQ(hx48_recovery_status(2).color, QStringLiteral("#e0a23c"));
  EXPECT_TRUE(tandrel::desktop::hx48_recovery_summary_segment(0).isEmpty());
  EXPECT_TRUE(tandrel::desktop::hx48_recovery_tooltip().startsWith(QStringLiteral("A HX48 frame that failed")));
}

// Goes through three states of one hub: never started, running without an HX48 receiver, and
// running with HX48 as the primary.
TEST(Hx48DiagnosticsTexts, TheHubSaysNothingWithoutAnHx48Receiver) {
  keldrin::test::SoloHub rig;
  EXPECT_TRUE(rig.hub.hx48DiagnosticsSummary().isEmpty());
  EXPECT_EQ(rig.hub.hx48RecoveryJobsPending(), std::nullopt);
  tandrel::desktop::RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  // Turns the companion receivers off; otherwise an FSQ primary could still have HX48 listening
  // beside it.
  c.otherWaveforms = 0;
  rig.hub.start(c);
  EXPECT_TRUE(rig.hub.hx48DiagnosticsDetail().isEmpty());
  rig.hub.stop();
  c.technology = tandrel::desktop::RadioTechnology::Hx48;
  rig.hub.start(c);
  EXPECT_TRUE(rig.hub.hx48DiagnosticsSummary().startsWith(QStringLiteral("HX48 · decoded 0 · ")));
  EXPECT_TRUE(hasLine(rig.hub.hx48DiagnosticsDetail(), "Sound card output latency: 20 ms"));
  // Now a real zero in place of the earlier missing value, which is what separates an idle
  // receiver from none.
  EXPECT_EQ(rig.hub.hx48RecoveryJobsPending(), std::optional<std::uint64_t>(0));
}

}  // namespace
