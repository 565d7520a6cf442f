// What the placeholder pages already do for the window: the radio page's
// configuration from the saved settings, the shared sound-device listing,
// the alert routing and the channel state.

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop/pages/audio_device_scan_scope.h"
#include "desktop/pages/channel_state.h"
#include "desktop/pages/radio_page.h"
#include "desktop/pages/settings_page.h"

namespace {

using namespace tandrel::desktop;
using tandrel::platform::AudioDeviceInfo;

// Reads radio settings and alert routing from ini files in temporary folders and checks defaults,
// ranges and device lookup against a made-up device list. That list holds an input and an output
// both called "USB Codec" at 3 and 4, and speakers at 7. The counting lister returns the same list
// to the scope test, which needs the count set to zero first and the lister removed afterwards,
// since both outlive the test. The channel state test needs no set-up.
std::vector<AudioDeviceInfo> placeholderDevices() {
  AudioDeviceInfo in;
  in.index = 3;
  in.name = "USB Codec";
  in.host_api = "ALSA";
  in.max_input_channels = 1;
  // The copy keeps name and host API, so both halves give the key "USB Codec (ALSA)" and differ
  // only in index and channel counts.
  AudioDeviceInfo out = in;
  out.index = 4;
  out.max_input_channels = 0;
  out.max_output_channels = 2;
  AudioDeviceInfo speakers = out;
  speakers.index = 7;
  speakers.name = "Speakers";
  return {in, out, speakers};
}

int g_placeholder_listings = 0;
// Stands in for the real device listing, so the test can tell a new listing from a reused one.
std::vector<AudioDeviceInfo> placeholderCountingLister() {
  ++g_placeholder_listings;
  return placeholderDevices();
}

TEST(RadioConfigFromSettings, DefaultsOfAnEmptyProfile) {
  QTemporaryDir dir;
  // Nothing was written to this ini file, so each value below is the fallback for an absent key.
  // The device list is empty too, and both device indices come out as -1.
  const QSettings empty(dir.path() + "/tandrel.ini", QSettings::IniFormat);
  const RadioConfig c = radioConfigFromSettings(empty, {});
  EXPECT_EQ(c.technology, RadioTechnology::Fsq);
  EXPECT_EQ(c.inputDevice, -1);
  EXPECT_EQ(c.outputDevice, -1);
  EXPECT_TRUE(c.adaptiveRxEmphasis);
  EXPECT_FALSE(c.rxPreemphasis);
  EXPECT_EQ(c.otherWaveforms, 2);
  EXPECT_FALSE(c.presenceEnabled);  // sounding is off until the operator sets it
  EXPECT_EQ(c.axDestination, "APZTV1");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c.hx48Profile, (tandrel::Hx48ChannelProfile{tandrel::Hx48Mode::b2000, tandrel::Hx48Fec::F2}));
  EXPECT_EQ(c.axDeliveryMode, tandrel::transport::Ax25DeliveryMode::live);
}

TEST(RadioConfigFromSettings, SavedKeysAndTheirRanges) {
  QTemporaryDir dir;
  QSettings s(dir.path() + "/tandrel.ini", QSettings::IniFormat);
  // Technology 1 is AX1200, which also decides which waveform's attenuation ends up in
  // txAttenuationDb.
  s.setValue("radio/technology", 1);
  s.setValue("station/mycall", "Q9ABC");
  s.setValue("ax1200/source", "Q9ABC-7");
  s.setValue("radio/input", 3);
  s.setValue("radio/output", 4);
  s.setValue("ptt/mode", 1);
  // The padding must not reach the configuration; the digipeater path below is trimmed and put in
  // upper case as well.
  s.setValue("ptt/port", " /dev/ttyUSB0 ");
  s.setValue("ptt/line", 2);
  s.setValue("rig/backend", 2);
  s.setValue("rig/port", 4532);
  s.setValue("rx/emphasis_mode", "manual");
  // Not a known profile number, so the configuration falls back to Balanced.
  s.setValue("rx/profile", 9);
  // 7 is not taken as it stands and reads as 5.
  s.setValue("station/group_signal_report_limit_minutes", 7);
  s.setValue("multi_receive/other_waveforms", "listen");
  // One key fills two fields: a saved interval of 15 switches presence on and sets its minutes.
  s.setValue("station/sounding_min", 15);
  s.setValue("ax1200/digipeater_path", " wide2-1 ");
  s.setValue("ax1200/default_delivery", 2);
  // Held to a range: 99999 becomes 4096, and the 0 for transfers below becomes 1.
  s.setValue("files/incoming_quota_mib", 99999);
  s.setValue("ax1200/max_incoming_transfers", 0);
  // The general value serves waveforms without a key of their own. AX1200 has 6, so the array
  // reads 12, 6, 12.
  s.setValue("radio/tx_atten_db", 12);
  s.setValue("radio/tx_atten_ax1200_db", 6);
  // The two lists are merged and end up the same for both waveforms. Comma and semicolon both
  // separate, and "@CLUB" is dropped as a repeat of "@club", whose first spelling stays.
  s.setValue("fsq/subscribed_groups", "@net, @club");
  s.setValue("ax1200/subscribed_groups", "@CLUB;@ares");
  const RadioConfig c = radioConfigFromSettings(s, placeholderDevices());
  EXPECT_EQ(c.technology, RadioTechnology::Ax1200);
  EXPECT_EQ(c.inputDeviceName, "USB Codec");
  EXPECT_EQ(c.inputDeviceKey, "USB Codec (ALSA)");
  EXPECT_EQ(c.outputDeviceKey, "USB Codec (ALSA)");
  EXPECT_EQ(c.pttMode, 1);
  EXPECT_EQ(c.pttPort, "/dev/ttyUSB0");
  EXPECT_TRUE(c.pttRts);
  EXPECT_TRUE(c.pttDtr);
  EXPECT_EQ(c.rigBackend, RigBackend::rigctld);
  EXPECT_EQ(c.rigPort, 4532);
  EXPECT_FALSE(c.adaptiveRxEmphasis);
  EXPECT_TRUE(c.rxPreemphasis);
  EXPECT_EQ(c.rxProfile, tandrel::RxProfile::Balanced);
  EXPECT_EQ(c.groupSignalReportLimitMinutes, 5);
  EXPECT_EQ(c.otherWaveforms, 1);
  EXPECT_TRUE(c.presenceEnabled);
  EXPECT_EQ(c.presenceIntervalMinutes, 15);
  EXPECT_EQ(c.digipeaterPath, "WIDE2-1");
  EXPECT_EQ(c.axDeliveryMode, tandrel::transport::Ax25DeliveryMode::verified);
  EXPECT_EQ(c.incomingQuotaMib, 4096);
  EXPECT_EQ(c.maxIncomingTransfers, 1);
  EXPECT_EQ(c.txAttenuationByWaveformDb, (std::array<std::int32_t, 3>{12, 6, 12}));
  EXPECT_EQ(c.txAttenuationDb, 6);
  EXPECT_EQ(c.axGroups, "@net, @club, @ares");
  EXPECT_EQ(c.fsqGroups, c.axGroups);
}

TEST(AudioDeviceScanScope, OneListingPerOutermostScope) {
  AudioDeviceScanScope::setListerForTest(&placeholderCountingLister);
  g_placeholder_listings = 0;
  {
    // The outermost scope owns the listing. The inner one reuses it, and its end must not drop it,
    // because the outer scope is asked once more afterwards.
    const AudioDeviceScanScope outer;
    EXPECT_EQ(AudioDeviceScanScope::devices().size(), 3U);
    {
      const AudioDeviceScanScope inner;
      AudioDeviceScanScope::devices();
    }
    AudioDeviceScanScope::devices();
  }
  EXPECT_EQ(g_placeholder_listings, 1);
  AudioDeviceScanScope::devices();  // no scope: lists again
  EXPECT_EQ(g_placeholder_listings, 2);
  // The lister is shared by the whole process, so later tests would go on counting if it stayed.
  AudioDeviceScanScope::setListerForTest(nullptr);
}

TEST(AlertRouting, SavedIndicesAreFoundAgainByName) {
  QTemporaryDir dir;
  QSettings s(dir.path() + "/tandrel.ini", QSettings::IniFormat);
  EXPECT_EQ(alertRoutingIn(s, placeholderDevices()).alertDevice, -1);
  // Index 5 is not in the device list, so only the saved name can lead to 7.
  s.setValue("station/alert_device", 5);  // the speakers moved from 5 to 7
  s.setValue("station/alert_device_name", "Speakers");
  s.setValue("radio/input", 3);
  // -2 is no list index and has to pass through unchanged rather than be looked up.
  s.setValue("radio/output", -2);
  const AlertRouting routing = alertRoutingIn(s, placeholderDevices());
  EXPECT_EQ(routing.alertDevice, 7);
  EXPECT_EQ(routing.inputDevice, 3);
  EXPECT_EQ(routing.outputDevice, -2);
  // The name "Speakers" is still saved, yet -2 wins and no search by name takes place.
  s.setValue("station/alert_device", -2);
  EXPECT_EQ(alertRoutingIn(s, placeholderDevices()).alertDevice, -2);
}

TEST(ChannelState, TransmittingThenKnownReadings) {
  // Transmitting comes first, even when the reading is not known. Without a known reading the busy
  // flag is ignored, so the last case is Unknown and not Busy.
  EXPECT_EQ(channel_state(false, true, true), ChannelState::Transmitting);
  EXPECT_EQ(channel_state(true, true, false), ChannelState::Busy);
  EXPECT_EQ(channel_state(true, false, false), ChannelState::Clear);
  EXPECT_EQ(channel_state(false, true, false), ChannelState::Unknown);
}

}  // namespace
