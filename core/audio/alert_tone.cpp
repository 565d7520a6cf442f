/*
 * Renders two short alert tones as samples and plays each on a detached thread, so the caller does
 * not wait for the sound. One shared atomic holds the urgency of the sounding tone:
 * play_alert_tone claims it before the thread starts, and the thread gives it back once its tone
 * has ended or could not be played. In between, the tone is rendered at the device's own rate and
 * written through a blocking PortAudio stream. The device helpers work on the caller's list alone
 * and match cards by name, which is also how a clash with the radio's devices is found.
 */
#include "core/audio/alert_tone.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>

namespace tandrel::platform {
namespace {

// Means no device at all; the other negative indexes stand for the system default.
constexpr int kNone = -2;
constexpr std::size_t kCutNameLength = 31;  // one host API cuts device names here

std::atomic<int> g_sounding_urgency{0};

struct Note {
  double frequency_hz;
  double seconds;
};

void render_note(std::vector<float>& out, const Note& note, double level, std::uint32_t rate) {
  const auto total = static_cast<std::int64_t>(std::trunc(note.seconds * rate));
  if (total <= 0) return;
  // The attack gets at most half the note and the release at most what is left, so the two ramps
  // never overlap. At 48000 Hz a 0.075 s note has 3600 samples: 288 rising, 1200 falling.
  const std::int64_t attack = std::min<std::int64_t>(total / 2, static_cast<std::int64_t>(std::trunc(0.006 * rate)));
  const std::int64_t release =
      std::min<std::int64_t>(total - attack, static_cast<std::int64_t>(std::trunc(0.025 * rate)));
  for (std::int64_t i = 0; i < total; ++i) {
    double envelope = level;
    if (i < attack) {
      // A raised cosine from zero to the full level, mirrored at the end, because a hard edge
      // would be heard as a click. Neither branch is entered when its ramp has no samples, so
      // neither divides by zero.
      envelope = level * (0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / attack));
    } else if (i >= total - release) {
      envelope = level * (0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(total - i) / release));
    }
    out.push_back(static_cast<float>(
        envelope * std::sin(2.0 * std::numbers::pi * note.frequency_hz * static_cast<double>(i) / rate)));
  }
}

// A name of exactly 31 characters also matches a longer one that begins with it; a shorter prefix
// does not. Empty names match nothing, so two unnamed devices are not taken for one card.
bool same_name(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return shorter.size() == kCutNameLength && longer.compare(0, kCutNameLength, shorter) == 0;
}

// Searches by the index field, not by position. The pointer is into the caller's vector and lasts
// only as long as that is left unchanged.
const AudioDeviceInfo* find(const std::vector<AudioDeviceInfo>& devices, int index) {
  for (const auto& d : devices) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

int first_default_output(const std::vector<AudioDeviceInfo>& devices) {
  for (const auto& d : devices) {
    if (d.is_default_output && d.max_output_channels > 0) return d.index;
  }
  return -1;
}

int first_default_input(const std::vector<AudioDeviceInfo>& devices) {
  for (const auto& d : devices) {
    if (d.is_default_input && d.max_input_channels > 0) return d.index;
  }
  return -1;
}

// Host APIs are ignored, so one card listed under two of them still counts as the same. Equal
// indexes match even when the list lacks them.
bool same_card(const std::vector<AudioDeviceInfo>& devices, int a, int b) {
  if (a == b) return true;
  const AudioDeviceInfo* da = find(devices, a);
  const AudioDeviceInfo* db = find(devices, b);
  return da != nullptr && db != nullptr && same_name(da->name, db->name);
}

// Opens, starts, writes and closes one blocking stream; the lock is released
// around the write only.
bool play_blocking(PortAudioGuard& guard, PaDeviceIndex device, const PaDeviceInfo& info, double rate,
                   const std::vector<float>& samples, int channels) {
  const PortAudioApi& pa = portaudio_api();
  PaStreamParameters output{};
  output.device = device;
  output.channelCount = channels;
  output.sampleFormat = paFloat32;
  output.suggestedLatency = info.defaultLowOutputLatency;
  PaStream* stream = nullptr;
  if (pa.open_stream(&stream, nullptr, &output, rate, 0, paClipOff, nullptr, nullptr) != paNoError) return false;
  if (pa.start_stream(stream) != paNoError) {
    pa.close_stream(stream);
    return false;
  }
  // The write blocks for much of the tone's length, and holding the guard through it would keep
  // other users of PortAudio waiting.
  guard.unlock();
  if (channels == 1) {
    pa.write_stream(stream, samples.data(), static_cast<unsigned long>(samples.size()));
  } else {
    std::vector<float> stereo(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
    // The count is in frames, not floats: two samples a, b become a, a, b, b and are still two
    // frames.
    pa.write_stream(stream, stereo.data(), static_cast<unsigned long>(samples.size()));
  }
  guard.lock();
  // Stopping lets the buffered end of the tone play out, where an abort would cut it off.
  pa.stop_stream(stream);
  pa.close_stream(stream);
  return true;
}

void player(AlertToneKind kind, int target, int urgency) {
  {
    PortAudioGuard guard;
    if (guard.initialized()) {
      const PortAudioApi& pa = portaudio_api();
      const PaDeviceIndex device = target >= 0 ? target : pa.get_default_output_device();
      const PaDeviceInfo* info = device >= 0 ? pa.get_device_info(device) : nullptr;
      if (info != nullptr && info->maxOutputChannels > 0) {
        // A negative rate is raised to zero first, as converting it to an unsigned type is
        // undefined. A device at 44100 keeps its rate; one that reports under 8000 gets 48000.
        const auto default_rate = static_cast<std::uint32_t>(std::max(0.0, info->defaultSampleRate));
        const std::uint32_t rate = default_rate >= 8000 ? default_rate : 48000;
        const std::vector<float> samples = render_alert_tone(kind, rate);
        // Two channels are tried only when the mono stream did not open or start, for devices that
        // refuse a single channel.
        if (!samples.empty() && !play_blocking(guard, device, *info, rate, samples, 1) &&
            info->maxOutputChannels > 1) {
          play_blocking(guard, device, *info, rate, samples, 2);
        }
      }
    }
  }
  // Reached on failure too, so a tone that could not play does not block later ones. The exchange
  // clears only this tone's own value: if an alarm (2) began during a chime (1), the ending chime
  // leaves the 2 in place.
  int expected = urgency;
  g_sounding_urgency.compare_exchange_strong(expected, 0);
}

}  // namespace

std::vector<float> render_alert_tone(AlertToneKind kind, std::uint32_t sample_rate) {
  std::vector<float> out;
  if (sample_rate < 8000) return out;
  if (kind == AlertToneKind::arrival_chime) {
    const double level = static_cast<double>(0.3f);
    out.reserve(static_cast<std::size_t>(0.2 * sample_rate));
    render_note(out, {1046.5, 0.075}, level, sample_rate);
    render_note(out, {1568.0, 0.11}, level, sample_rate);
  } else if (kind == AlertToneKind::wake_alarm) {
    const double level = static_cast<double>(0.55f);
    out.reserve(static_cast<std::size_t>(0.8 * sample_rate));
    const auto gap = static_cast<std::size_t>(std::trunc(0.06 * sample_rate));
    // Three pairs of 0.21 s with two gaps of 0.06 s make 0.75 s, within the 0.8 s reserved.
    for (int repetition = 0; repetition < 3; ++repetition) {
      if (repetition > 0) out.insert(out.end(), gap, 0.0f);
      render_note(out, {1244.5, 0.09}, level, sample_rate);
      render_note(out, {830.6, 0.12}, level, sample_rate);
    }
  }
  return out;
}

int alert_tone_urgency(AlertToneKind kind) { return kind == AlertToneKind::wake_alarm ? 2 : 1; }

int alert_tone_sounding_urgency() { return g_sounding_urgency.load(); }

int play_alert_tone(AlertToneKind kind, int device, const std::vector<AudioDeviceInfo>& devices) {
  if (device == kNone) return kAlertToneNotPlayed;
  const int urgency = alert_tone_urgency(kind);
  int sounding = g_sounding_urgency.load();
  for (;;) {
    if (sounding >= urgency) return kAlertToneNotPlayed;
    // A failed exchange reloads `sounding`, so the urgency is compared again before the next try.
    // Of two callers with equal urgency, only one can start a tone.
    if (g_sounding_urgency.compare_exchange_weak(sounding, urgency)) break;
  }
  // Resolved here because the detached thread may outlive the caller's list; it is given plain
  // values only.
  const int target = playable_alert_device(device, devices);
  std::thread(player, kind, target, urgency).detach();
  // A default target of -1 would read as not played, hence the separate answer. The thread opens
  // the device later, so a failure there does not show in this result.
  return target < 0 ? kAlertToneOnDefaultDevice : target;
}

int playable_alert_device(int device, const std::vector<AudioDeviceInfo>& devices) {
  if (device < 0) return device;
  const AudioDeviceInfo* chosen = find(devices, device);
  if (chosen == nullptr || chosen->host_api != "Windows DirectSound") return device;
  // WASAPI is searched through the whole list before MME is considered; without a twin the
  // DirectSound index is returned as it came.
  for (const char* api : {"Windows WASAPI", "MME"}) {
    for (const auto& d : devices) {
      if (d.host_api == api && d.max_output_channels > 0 && same_name(d.name, chosen->name)) return d.index;
    }
  }
  return device;
}

int alert_device_conflict(int alert_device, int input_device, int output_device,
                          const std::vector<AudioDeviceInfo>& devices) {
  if (alert_device == kNone) return 0;
  if (alert_device < 0) {
    alert_device = first_default_output(devices);
    if (alert_device < 0) return 0;
  }
  // The output is checked before the input, so a card that serves the radio as both answers 1. An
  // output of -2 skips this check.
  if (output_device != kNone) {
    const int output = output_device < 0 ? first_default_output(devices) : output_device;
    if (output >= 0 && same_card(devices, alert_device, output)) return 1;
  }
  const int input = input_device < 0 ? first_default_input(devices) : input_device;
  if (input < 0) return 0;
  return same_card(devices, alert_device, input) ? 2 : 0;
}

}  // namespace tandrel::platform
