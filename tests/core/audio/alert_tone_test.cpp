/*
 * Checks how alert tones are rendered, which device they go to, when that device clashes with the
 * radio's, and how they play through a fake PortAudio. The rendering and device tests call
 * functions on plain values and need no fake. The playback tests install a FakePortAudioScope, and
 * the tone then plays on a thread of its own. They wait for silence before they read what the fake
 * recorded, and before the scope ends and takes away the fake that the thread uses.
 */
#include "core/audio/alert_tone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "fake_portaudio.h"

namespace {

using keldrin::test::FakePortAudio;
using keldrin::test::FakePortAudioScope;
using namespace tandrel::platform;

// Polls the sounding urgency, which is 0 when no tone plays, for at most ten seconds. On timeout
// the ASSERT fails the test but leaves only this helper, so the caller's next lines still run.
void wait_until_silent() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alert_tone_sounding_urgency() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(alert_tone_sounding_urgency(), 0);
}

TEST(AlertTone, RenderedLengthsAndShape) {
  // 7999 gives nothing and the same chime at 8000 gives samples, so 8000 Hz is the lowest rate
  // rendered.
  EXPECT_TRUE(render_alert_tone(AlertToneKind::arrival_chime, 7999).empty());
  EXPECT_TRUE(render_alert_tone(static_cast<AlertToneKind>(5), 48000).empty());
  // The chime's two notes last 75 ms and 110 ms: 600 and 880 samples at 8000 Hz.
  EXPECT_EQ(render_alert_tone(AlertToneKind::arrival_chime, 8000).size(), 600u + 880u);
  const auto alarm = render_alert_tone(AlertToneKind::wake_alarm, 48000);
  // Three rounds of two notes with a gap between rounds but none after the last: 3 * (4320 + 5760)
  // + 2 * 2880 = 36000 samples, or 750 ms.
  ASSERT_EQ(alarm.size(), 36000u);
  const std::size_t note1 = 4320;
  const std::size_t note2 = 5760;
  const std::size_t gap = 2880;
  for (int r = 0; r < 3; ++r) {
    const std::size_t start = r * (note1 + note2 + gap);
    EXPECT_EQ(alarm[start], 0.0f);          // every note starts at zero
    EXPECT_EQ(alarm[start + note1], 0.0f);
    // The last sample of each note is within the release: nearly silent.
    EXPECT_LT(std::abs(alarm[start + note1 - 1]), 0.01f);
    // The third round starts at 25920 and its notes end at 36000, the end of the buffer, so
    // looking for a gap there would read past it.
    if (r < 2) {
      for (std::size_t i = 0; i < gap; ++i) ASSERT_EQ(alarm[start + note1 + note2 + i], 0.0f);
    }
  }
  float peak = 0.0f;
  for (float x : alarm) peak = std::max(peak, std::abs(x));
  EXPECT_NEAR(peak, 0.55f, 0.01f);
  EXPECT_EQ(alert_tone_urgency(AlertToneKind::wake_alarm), 2);
  EXPECT_EQ(alert_tone_urgency(AlertToneKind::arrival_chime), 1);
}

// Each entry's index equals its place in the list. Device 0 is the default input and device 2 the
// default output. The same USB card appears under three host APIs, while device 1 carries the
// first 31 characters of device 3's name, "Speakers (Realtek High Definiti".
std::vector<AudioDeviceInfo> windows_cards() {
  const std::string long_name = "Speakers (Realtek High Definition Audio)";
  return {
      {0, "Microphone (USB Audio CODEC)", "MME", 2, 0, 44100, true, false},
      {1, long_name.substr(0, 31), "MME", 0, 2, 44100, false, false},
      {2, "Speakers (USB Audio CODEC)", "MME", 0, 2, 44100, false, true},
      {3, long_name, "Windows DirectSound", 0, 2, 48000, false, false},
      {4, "Speakers (USB Audio CODEC)", "Windows DirectSound", 0, 2, 48000, false, false},
      {5, "Speakers (USB Audio CODEC)", "Windows WASAPI", 0, 2, 48000, false, false},
      {6, "Microphone (USB Audio CODEC)", "Windows DirectSound", 2, 0, 48000, false, false},
      {7, "Lonely", "Windows DirectSound", 0, 2, 48000, false, false},
  };
}

TEST(AlertTone, DirectSoundPlaysThroughItsTwin) {
  const auto devices = windows_cards();
  struct Case {
    int device, expected;
  };
  // Only a DirectSound device is swapped for a twin. 4 has twins in both MME (2) and WASAPI (5),
  // and WASAPI wins; 3 has only the MME twin with the cut name; 7 has none and stays. The MME
  // device 2 stays although a WASAPI twin exists, and negative or unknown numbers come back
  // unchanged.
  for (const auto& c : std::vector<Case>{{4, 5}, {3, 1}, {7, 7}, {2, 2}, {-1, -1}, {-2, -2}, {42, 42}}) {
    EXPECT_EQ(playable_alert_device(c.device, devices), c.expected) << c.device;
  }
}

TEST(AlertTone, ConflictWithTheRadiosDevices) {
  const auto devices = windows_cards();
  struct Case {
    int alert, input, output, expected;
  };
  // Expected is 0 for no conflict, 1 for the radio's output and 2 for its input. Cards are matched
  // by name, not by index: 5 and 2 are different entries with one name, so they conflict, while 6
  // shares its name with input 0. A -1 stands for the entry marked as default, here 2.
  const std::vector<Case> cases = {
      {-2, 0, 2, 0},   // silent alert device
      {-1, 0, 2, 1},   // default output is the radio's output
      {-1, 0, -1, 1},
      {5, 0, 2, 1},    // same card through another host API
      {1, 0, 2, 0},
      {1, 0, 3, 1},    // a name cut to 31 characters matches its full form
      {6, 0, 2, 2},    // the radio's input card
      {6, -1, -2, 2},  // receive only: the output check is skipped
      {7, 0, 2, 0},
      {99, 0, 2, 0},   // unknown device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alert_device_conflict(c.alert, c.input, c.output, devices), c.expected)
        << c.alert << " " << c.input << " " << c.output;
  }
  // With an empty list -1 cannot be resolved to a card, so nothing can be found in conflict.
  EXPECT_EQ(alert_device_conflict(-1, 0, 2, {}), 0);  // no default output listed
}

TEST(AlertTone, PlaysOnADetachedThreadAndDistinguishesTheDefaultDevice) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  fake.host_apis = {{"MME", paMME}};
  fake.devices = {{"Out", 0, 0, 2, 4000}};
  fake.default_output = 0;
  // Device -2 is the silent choice: the call reports that nothing was played and leaves no urgency
  // behind.
  EXPECT_EQ(play_alert_tone(AlertToneKind::arrival_chime, -2, {}), kAlertToneNotPlayed);
  EXPECT_EQ(alert_tone_sounding_urgency(), 0);
  const int answer = play_alert_tone(AlertToneKind::arrival_chime, -1, {});
  EXPECT_EQ(answer, kAlertToneOnDefaultDevice);
  EXPECT_NE(answer, kAlertToneNotPlayed);
  // The default device's answer must be distinct from the refusal and not negative, so a caller
  // that tests for a negative number does not take it for one.
  EXPECT_GE(answer, 0);
  wait_until_silent();
  ASSERT_EQ(fake.opened.size(), 1u);
  EXPECT_TRUE(fake.opened[0].blocking);
  EXPECT_EQ(fake.opened[0].output.channelCount, 1);
  EXPECT_EQ(fake.opened[0].flags, paClipOff);
  EXPECT_EQ(fake.opened[0].sample_rate, 48000);  // the device's 4000 Hz is too low
  ASSERT_EQ(fake.written.size(), 1u);
  EXPECT_EQ(fake.written[0], render_alert_tone(AlertToneKind::arrival_chime, 48000));
  // The fake raises this on each successful initialise and lowers it on each terminate, so 0 means
  // the tone's thread balanced them.
  EXPECT_EQ(fake.initialized, 0);
  EXPECT_EQ(fake.close_calls, 1);
}

TEST(AlertTone, FallsBackToStereoWhenMonoDoesNotOpen) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  fake.host_apis = {{"MME", paMME}};
  fake.devices = {{"Out", 0, 0, 2, 8000}};
  // Only the first open fails; once this queue is empty the fake returns its open_result, which is
  // success. The failed try is counted in open_calls but not recorded in `opened`, hence 2 calls
  // and 1 entry.
  fake.open_results = {paInvalidChannelCount};
  EXPECT_EQ(play_alert_tone(AlertToneKind::arrival_chime, 0, {}), 0);
  wait_until_silent();
  EXPECT_EQ(fake.open_calls, 2);
  ASSERT_EQ(fake.opened.size(), 1u);
  EXPECT_EQ(fake.opened[0].output.channelCount, 2);
  ASSERT_EQ(fake.written.size(), 1u);
  const auto mono = render_alert_tone(AlertToneKind::arrival_chime, 8000);
  // Each mono sample goes to both channels, left then right: 1480 samples at 8000 Hz become 2960
  // floats.
  ASSERT_EQ(fake.written[0].size(), 2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(fake.written[0][2 * i], mono[i]);
    ASSERT_EQ(fake.written[0][2 * i + 1], mono[i]);
  }
}

TEST(AlertTone, UrgencyDecidesWhatMayStart) {
  FakePortAudioScope scope;
  FakePortAudio& fake = scope.fake();
  fake.host_apis = {{"MME", paMME}};
  fake.devices = {{"Out", 0, 0, 2, 8000}};
  // Held writes keep a tone sounding for as long as the test needs to try others against it.
  fake.hold_writes = true;
  // Each tone's thread must reach its (held) write before the next one starts,
  // or a loaded machine lets the later tone overtake the earlier one.
  const auto wait_for_writes = [&fake](int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fake.write_calls.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fake.write_calls.load();
  };
  EXPECT_EQ(play_alert_tone(AlertToneKind::arrival_chime, 0, {}), 0);
  // This runs before the first tone is known to have reached its write, so the urgency must
  // already be claimed when play_alert_tone returns. An equal urgency, 1 against 1, does not
  // start.
  EXPECT_EQ(play_alert_tone(AlertToneKind::arrival_chime, 0, {}), kAlertToneNotPlayed);
  ASSERT_EQ(wait_for_writes(1), 1);
  // The alarm's 2 beats the chime's 1, so it starts while the chime is still held in its write.
  // After that neither another alarm nor a chime may start.
  EXPECT_EQ(play_alert_tone(AlertToneKind::wake_alarm, 0, {}), 0);
  ASSERT_EQ(wait_for_writes(2), 2);
  EXPECT_EQ(alert_tone_urgency(AlertToneKind::wake_alarm), alert_tone_sounding_urgency());
  EXPECT_EQ(play_alert_tone(AlertToneKind::wake_alarm, 0, {}), kAlertToneNotPlayed);
  EXPECT_EQ(play_alert_tone(AlertToneKind::arrival_chime, 0, {}), kAlertToneNotPlayed);
  // Release the writes before waiting, or both threads stay in them and the wait runs into its
  // deadline.
  fake.hold_writes = false;
  wait_until_silent();
  EXPECT_EQ(fake.written.size(), 2u);
  EXPECT_EQ(fake.initialized, 0);
}

TEST(AlertTone, NoOutputDeviceFinishesQuietly) {
  FakePortAudioScope scope;
  scope.fake().devices = {{"In only", 0, 2, 0}};
  scope.fake().host_apis = {{"ALSA"}};
  // The answer tells that a tone was started, not that it was heard: there is no default output
  // here, and device 0 has no output channels. The thread must still clear its urgency and balance
  // its initialise without opening a stream.
  EXPECT_EQ(play_alert_tone(AlertToneKind::wake_alarm, -1, {}), kAlertToneOnDefaultDevice);
  wait_until_silent();
  EXPECT_EQ(play_alert_tone(AlertToneKind::wake_alarm, 0, {}), 0);
  wait_until_silent();
  EXPECT_EQ(scope.fake().open_calls, 0);
  EXPECT_EQ(scope.fake().initialized, 0);
}

}  // namespace
