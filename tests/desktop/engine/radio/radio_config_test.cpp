/*
 * Pins the radio configuration's starting values, its behaviour as a plain value when copied or
 * assigned, and the text made from sound-card keys. A key is the device name followed by its host
 * API in parentheses; taking the name back out feeds the message shown when several connected
 * cards share one name.
 */
#include <gtest/gtest.h>

#include "desktop/engine/radio/radio_config.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::audioDeviceAmbiguousText;
using tandrel::desktop::audioDeviceKey;
using tandrel::desktop::audioDeviceNameOfKey;
using tandrel::desktop::RadioConfig;

// A default changed in the record has to be changed here as well.
TEST(RadioConfig, DefaultRecordHoldsTheStartingValues) {
  const RadioConfig c;
  EXPECT_EQ(c.technology, tandrel::desktop::RadioTechnology::Fsq);
  EXPECT_EQ(c.inputDevice, -1);
  EXPECT_EQ(c.outputDevice, -1);
  EXPECT_EQ(c.sampleRate, 48000u);
  EXPECT_DOUBLE_EQ(c.squelch, 3.0);
  EXPECT_EQ(c.rigHost, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(c.tcpHost, QStringLiteral("127.0.0.1"));
  EXPECT_EQ(c.tcpPort, 8001);
  EXPECT_EQ(c.axDestination, QStringLiteral("APZTV1"));
  EXPECT_EQ(c.hx48Profile.mode, tandrel::Hx48Mode::b2000);
  EXPECT_EQ(c.hx48Profile.fec, tandrel::Hx48Fec::F2);
  EXPECT_EQ(c.presenceStatus, QStringLiteral("available"));
  EXPECT_TRUE(c.presenceEnabled);
  EXPECT_EQ(c.fsqMode, tandrel::FsqMode::fsq3);
  EXPECT_EQ(c.rxProfile, tandrel::RxProfile::Balanced);
  EXPECT_EQ(c.otherWaveforms, 2);
  EXPECT_EQ(c.axDeliveryMode, tandrel::transport::Ax25DeliveryMode::live);
  EXPECT_EQ(c.txAttenuationByWaveformDb, (std::array<std::int32_t, 3>{10, 10, 10}));
  EXPECT_EQ(c.pttLeadMs, 100);
  EXPECT_EQ(c.pttTailMs, 100);
  EXPECT_TRUE(c.pttRts);
  EXPECT_FALSE(c.pttDtr);
  EXPECT_EQ(c.maximumLearnedCallsigns, 128u);
  EXPECT_EQ(c.incomingQuotaMib, 64);
  EXPECT_EQ(c.hx48TransmitTurnaroundMs, 1500);
  // 0.8 has no exact binary form, so this compares as floats with a small tolerance.
  EXPECT_FLOAT_EQ(c.hx48TransmitAmplitude, 0.8f);
  EXPECT_EQ(c.axSignalReportIntervalSeconds, 30);
}

TEST(RadioConfig, CopiesAreIndependent) {
  RadioConfig a;
  a.callsign = QStringLiteral("AB1CD");
  // One default-made entry is enough to show whether clearing the copy's list reaches the
  // original.
  a.knownCallsigns.push_back({});
  RadioConfig b = a;
  b.callsign = QStringLiteral("XY9Z");
  b.knownCallsigns.clear();
  // The array must be copied by value too: this 3 stays in b while a keeps its 10.
  b.txAttenuationByWaveformDb[1] = 3;
  EXPECT_EQ(a.callsign, QStringLiteral("AB1CD"));
  EXPECT_EQ(a.knownCallsigns.size(), 1u);
  EXPECT_EQ(a.txAttenuationByWaveformDb[1], 10);
  a = b;
  EXPECT_EQ(a.callsign, QStringLiteral("XY9Z"));
}

TEST(RadioConfig, DeviceKeyAndTheNameTakenBackOut) {
  keldrin::test::engineApp();
  tandrel::platform::AudioDeviceInfo d;
  d.name = "USB Audio CODEC";
  d.host_api = "ALSA";
  EXPECT_EQ(audioDeviceKey(d), QStringLiteral("USB Audio CODEC (ALSA)"));
  struct Case {
    const char* key;
    const char* name;
  };
  // Only a final parenthesised part with a name before it is taken off. "Card (1) (ALSA)" loses
  // just its last group, giving "Card (1)"; a group followed by more text stays, and so does "
  // (ALSA)", which would otherwise leave an empty name.
  for (const Case& c : {Case{"USB Audio CODEC (ALSA)", "USB Audio CODEC"}, Case{"Card (1) (ALSA)", "Card (1)"},
                        Case{"No host part", "No host part"}, Case{" (ALSA)", " (ALSA)"},
                        Case{"Card (ALSA) x", "Card (ALSA) x"}}) {
    EXPECT_EQ(audioDeviceNameOfKey(QString::fromUtf8(c.key)), QString::fromUtf8(c.name)) << c.key;
  }
  // The message quotes the name without its host part, and the flag chooses between input (true)
  // and output (false).
  EXPECT_EQ(audioDeviceAmbiguousText(true, QStringLiteral("USB Audio CODEC (ALSA)")),
            QStringLiteral("More than one connected audio input is named 'USB Audio CODEC', and the radio can't tell "
                           "which one it was using. Choose the card again on the Radio page and start the radio."));
  // A key with nothing before its host part is quoted whole, leading space included, so the quotes
  // are never empty here.
  EXPECT_EQ(audioDeviceAmbiguousText(false, QStringLiteral(" (ALSA)")),
            QStringLiteral("More than one connected audio output is named ' (ALSA)', and the radio can't tell which "
                           "one it was using. Choose the card again on the Radio page and start the radio."));
}

}  // namespace
