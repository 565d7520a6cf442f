/*
 * Checks the device list built from a fake PortAudio: which devices appear, how their fields are
 * filled, and that the scan counter rises even when a scan fails. Each test sets up the fake
 * inside a scope, calls list_audio_devices once, then looks at the result and at the fake's
 * initialise and terminate counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/audio/portaudio_device.h"
#include "fake_portaudio.h"

namespace {

using keldrin::test::FakePortAudioScope;
using tandrel::platform::audio_device_scan_count;
using tandrel::platform::list_audio_devices;

TEST(AudioDeviceList, ListsEveryDeviceInIndexOrderWithItsOwnIndex) {
  FakePortAudioScope scope;
  auto& fake = scope.fake();
  fake.host_apis = {{"MME", paMME}, {"Windows WASAPI", paWASAPI}, {"Gone", paALSA, true}};
  fake.devices = {
      {"Microphone (USB Audio CODEC)", 0, 2, 0, 44100},
      {"Speakers (USB Audio CODEC)", 0, 0, 2, 44100},
      {"lost", 0, 0, 0, 0, 0, 0, true},
      {"Speakers (USB Audio CODEC)", 1, 0, 2, 48000},
      {"Odd card", 2, 1, 1, 8000},
  };
  fake.default_input = 0;
  fake.default_output = 3;
  // The counter runs on across tests, so only its rise is compared.
  const auto before = audio_device_scan_count();
  const auto devices = list_audio_devices();
  EXPECT_EQ(audio_device_scan_count(), before + 1);
  // Device 2 gives no information and is left out, so from there on place and index differ:
  // devices[2] has index 3. Callers must open by the stored index, not by the place in the list.
  ASSERT_EQ(devices.size(), 4u);
  const std::vector<int> indices = {devices[0].index, devices[1].index, devices[2].index, devices[3].index};
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(devices[0].name, "Microphone (USB Audio CODEC)");
  EXPECT_EQ(devices[0].host_api, "MME");
  EXPECT_EQ(devices[0].max_input_channels, 2);
  EXPECT_EQ(devices[0].max_output_channels, 0);
  EXPECT_DOUBLE_EQ(devices[0].default_sample_rate, 44100);
  EXPECT_TRUE(devices[0].is_default_input);
  EXPECT_FALSE(devices[0].is_default_output);
  EXPECT_EQ(devices[2].host_api, "Windows WASAPI");
  EXPECT_TRUE(devices[2].is_default_output);
  EXPECT_FALSE(devices[1].is_default_output);
  EXPECT_EQ(devices[3].host_api, "");  // host API without information
  EXPECT_EQ(fake.initialized, 0);
}

TEST(AudioDeviceList, FailedInitialisationGivesAnEmptyListAndStillCounts) {
  FakePortAudioScope scope;
  // A card is present, so the empty list can only come from the failed initialise.
  scope.fake().devices = {{"card", 0}};
  scope.fake().host_apis = {{"ALSA"}};
  scope.fake().initialize_result = paNotInitialized;
  const auto before = audio_device_scan_count();
  EXPECT_TRUE(list_audio_devices().empty());
  EXPECT_EQ(audio_device_scan_count(), before + 1);
  // PortAudio wants a terminate only for an initialise that succeeded.
  EXPECT_EQ(scope.fake().terminate_calls, 0);
}

TEST(AudioDeviceList, NoDevicesGivesAnEmptyList) {
  FakePortAudioScope scope;
  EXPECT_TRUE(list_audio_devices().empty());
  EXPECT_EQ(scope.fake().initialize_calls, 1);
  // Finding no devices is not a failure, so the initialise must still be paired.
  EXPECT_EQ(scope.fake().terminate_calls, 1);
}

}  // namespace
