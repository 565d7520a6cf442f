// The HX48 receive summary of the diagnostic bundle, over radio starts and
// stops of a hub on the loopback sound card.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "desktop/engine/radio/hx48_epoch_summary.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// Text that doesn't parse gives an empty object here, not an error. Missing keys then read as
// false, 0 or an empty array, so a check that expects such a value proves little unless a
// neighbouring check shows that the report has content.
QJsonObject doc(const QByteArray& json) { return QJsonDocument::fromJson(json).object(); }

RadioConfig hxConfig(RadioTechnology technology = RadioTechnology::Hx48) {
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.technology = technology;
  // With 2 the waveforms other than the primary run as companions, so HX48 receives whether it is
  // the primary or, as with AX1200 below, a companion.
  c.otherWaveforms = 2;
  return c;
}

TEST(Hx48DiagnosticsSummary, EpochsAcrossStartsAndStops) {
  keldrin::test::SoloHub rig;
  EXPECT_TRUE(rig.hub.hx48SummaryJson().isEmpty()) << "never started: nothing to report";
  // A start without any HX48 receiver begins no epoch.
  RadioConfig fsqOnly = hxConfig(RadioTechnology::Fsq);
  // The helper's 2 would start an HX48 companion beside FSQ and so begin an epoch.
  fsqOnly.otherWaveforms = 0;
  rig.hub.start(fsqOnly);
  rig.hub.stop();
  EXPECT_EQ(rig.hub.hx48Epoch(), 0U);
  EXPECT_TRUE(rig.hub.hx48SummaryJson().isEmpty());

  rig.hub.start(hxConfig());
  ASSERT_TRUE(rig.hub.running());
  EXPECT_EQ(rig.hub.hx48Epoch(), 1U);
  const QJsonObject live = doc(rig.hub.hx48SummaryJson());
  EXPECT_TRUE(live.value("live_runtime").toBool());
  EXPECT_EQ(live.value("epoch").toInt(), 1);
  EXPECT_TRUE(live.value("previous_epochs").toArray().isEmpty());
  EXPECT_TRUE(live.value("buckets_reconcile").toBool());
  EXPECT_TRUE(live.value("measurement").toObject().value("session").isObject()) << "HX48 is the primary";
  EXPECT_EQ(live.value("configuration").toObject().value("modem_kind").toString(), QStringLiteral("hx48"));
  // isNull() holds for an explicit null and not for an absent key, so the field has to be in the
  // report even when no overflow happened.
  EXPECT_TRUE(live.value("receive_drain").toObject().value("first_rx_ring_overflow_at").isNull());
  rig.hub.stop();
  const QJsonObject stopped = doc(rig.hub.hx48SummaryJson());
  EXPECT_FALSE(stopped.value("live_runtime").toBool());
  ASSERT_EQ(stopped.value("previous_epochs").toArray().size(), 1);
  EXPECT_EQ(stopped.size(), 2) << "the stopped form holds the finished epochs alone";

  // Epoch 1 is closed already, so these eight starts bring the count to nine. The list keeps the
  // newest eight, oldest first: epoch 1 drops out and 2 to 9 stay, while the epoch counter runs
  // on.
  for (int i = 0; i < 8; ++i) {
    rig.hub.start(hxConfig());
    rig.hub.stop();
  }
  const QJsonArray epochs = doc(rig.hub.hx48SummaryJson()).value("previous_epochs").toArray();
  ASSERT_EQ(epochs.size(), 8);
  EXPECT_EQ(epochs.first().toObject().value("epoch").toInt(), 2);
  EXPECT_EQ(epochs.last().toObject().value("epoch").toInt(), 9);
  EXPECT_EQ(rig.hub.hx48Epoch(), 9U);
}

TEST(Hx48DiagnosticsSummary, ACompanionReceiverIsLiveWithoutASessionAndTheVoxLeadIsBounded) {
  struct Case {
    int pttMode;
    int leadMs;
    int reported;
  };
  // In mode 0 the lead is held to the range 0 to 2000: 3000 is cut to 2000, -5 raised to 0, and
  // 350 passes through. In mode 1 the same 3000 is reported as 0.
  for (const Case& c : {Case{0, 3000, 2000}, Case{0, -5, 0}, Case{0, 350, 350}, Case{1, 3000, 0}}) {
    SCOPED_TRACE(c.leadMs);
    keldrin::test::SoloHub rig;
    RadioConfig config = hxConfig(RadioTechnology::Ax1200);
    config.pttMode = c.pttMode;
    config.pttPort = QStringLiteral("/dev/null");
    config.hx48VoxAudioLeadMs = c.leadMs;
    rig.hub.start(config);
    ASSERT_TRUE(rig.hub.running());
    ASSERT_NE(rig.hub.hxCompanion(), nullptr);
    const QJsonObject live = doc(rig.hub.hx48SummaryJson());
    EXPECT_TRUE(live.value("live_runtime").toBool());
    EXPECT_TRUE(live.value("measurement").toObject().value("session").isNull());
    // The size pins the set of keys: one added to or dropped from the runtime object fails here.
    EXPECT_EQ(live.value("measurement").toObject().value("runtime").toObject().size(), 14);
    EXPECT_EQ(live.value("vox_audio_lead_ms").toInt(), c.reported);
  }
}

TEST(Hx48DiagnosticsSummary, AnEpochObjectTruncatesItsMilliseconds) {
  tandrel::desktop::Hx48EpochSummary e;
  e.epoch = 4;
  e.run_seconds = 90.0;
  // 2999 microseconds are 2.999 ms, reported as 2; rounding would give 3.
  e.stats.decode_max_us = 2999;
  e.counters.decode_attempts = 10;
  const QJsonObject o = tandrel::desktop::hx48EpochJson(e);
  EXPECT_EQ(o.value("decode_max_ms").toInt(), 2);
  EXPECT_EQ(o.value("decode_attempts").toInt(), 10);
  EXPECT_EQ(o.size(), 17);
}

}  // namespace
