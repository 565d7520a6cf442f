// What the placeholder pages already do for the window: the shared
// sound-device listing and the channel state.

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "desktop/pages/channel/channel_state.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/settings/settings_page.h"

namespace {

using namespace tandrel::desktop;
using tandrel::platform::AudioDeviceInfo;

// The codec appears as two entries with one name, index 3 for input and index 4 for output. The
// speakers are copied from the output entry, so they have no input channels either.
std::vector<AudioDeviceInfo> placeholderDevices() {
  AudioDeviceInfo in;
  in.index = 3;
  in.name = "USB Codec";
  in.host_api = "ALSA";
  in.max_input_channels = 1;
  AudioDeviceInfo out = in;
  out.index = 4;
  out.max_input_channels = 0;
  out.max_output_channels = 2;
  AudioDeviceInfo speakers = out;
  speakers.index = 7;
  speakers.name = "Speakers";
  return {in, out, speakers};
}

// At namespace scope because the lister takes no arguments and the test must read the count.
int g_placeholder_listings = 0;
std::vector<AudioDeviceInfo> placeholderCountingLister() {
  ++g_placeholder_listings;
  return placeholderDevices();
}

// Three calls inside the outer scope cost one listing. The third comes after the inner scope has
// ended, so it would raise the count to 2 if that end dropped the outer scope's result.
TEST(AudioDeviceScanScope, OneListingPerOutermostScope) {
  AudioDeviceScanScope::setListerForTest(&placeholderCountingLister);
  g_placeholder_listings = 0;
  {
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
  // The lister is set through a static call and outlives this test, so it is cleared for later
  // tests.
  AudioDeviceScanScope::setListerForTest(nullptr);
}

// The arguments act as known, busy and transmitting. Transmitting wins even when the reading is
// unknown, and a busy flag without a known reading gives Unknown, not Busy.
TEST(ChannelState, TransmittingThenKnownReadings) {
  EXPECT_EQ(channel_state(false, true, true), ChannelState::Transmitting);
  EXPECT_EQ(channel_state(true, true, false), ChannelState::Busy);
  EXPECT_EQ(channel_state(true, false, false), ChannelState::Clear);
  EXPECT_EQ(channel_state(false, true, false), ChannelState::Unknown);
}

}  // namespace
