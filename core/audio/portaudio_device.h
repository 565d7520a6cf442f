#pragma once

#include <portaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio/audio_device_info.h"

namespace tandrel::platform {

// The PortAudio calls the audio layer makes, as a table so that tests can run
// the stream without a sound card. The default table is PortAudio itself.
struct PortAudioApi {
  PaError (*initialize)();
  PaError (*terminate)();
  PaDeviceIndex (*get_device_count)();
  const PaDeviceInfo* (*get_device_info)(PaDeviceIndex device);
  const PaHostApiInfo* (*get_host_api_info)(PaHostApiIndex host_api);
  PaDeviceIndex (*get_default_input_device)();
  PaDeviceIndex (*get_default_output_device)();
  PaError (*open_stream)(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                         double sample_rate, unsigned long frames_per_buffer, PaStreamFlags flags,
                         PaStreamCallback* callback, void* user_data);
  PaError (*start_stream)(PaStream* stream);
  PaError (*stop_stream)(PaStream* stream);
  PaError (*abort_stream)(PaStream* stream);
  PaError (*close_stream)(PaStream* stream);
  PaError (*is_stream_active)(PaStream* stream);
  PaError (*is_stream_stopped)(PaStream* stream);
  const PaStreamInfo* (*get_stream_info)(PaStream* stream);
  PaTime (*get_stream_time)(PaStream* stream);
  PaError (*write_stream)(PaStream* stream, const void* buffer, unsigned long frames);
  const char* (*get_error_text)(PaError error);
};

const PortAudioApi& real_portaudio_api();
const PortAudioApi& portaudio_api();
// Replaces the table process-wide (null restores PortAudio); for tests only,
// while no stream, listing or alert tone is running.
void set_portaudio_api_for_test(const PortAudioApi* api);

// The host-API stream information that asks WASAPI's shared mode to convert
// formats and rates (the Windows x64 layout, 56 bytes).
struct WasapiStreamInfo {
  std::uint32_t size = 56;
  std::uint32_t host_api_type = 13;
  std::uint32_t version = 1;
  std::uint32_t flags = 0x40;
  std::uint32_t channel_mask = 0;
  std::uint32_t padding0 = 0;
  void* host_processor_output = nullptr;
  void* host_processor_input = nullptr;
  std::uint32_t thread_priority = 0;
  std::uint32_t stream_category = 0;
  std::uint32_t stream_option = 0;
  std::uint32_t padding1 = 0;
};
static_assert(sizeof(void*) != 8 || sizeof(WasapiStreamInfo) == 56);

// The process-wide PortAudio lock together with one initialisation.
class PortAudioGuard {
 public:
  PortAudioGuard();
  ~PortAudioGuard();
  PortAudioGuard(const PortAudioGuard&) = delete;
  PortAudioGuard& operator=(const PortAudioGuard&) = delete;

  bool initialized() const { return initialized_; }
  bool locked() const { return locked_; }
  void lock();
  void unlock();

 private:
  bool initialized_ = false;
  bool locked_ = false;
};

class AudioHostApiMismatch : public std::runtime_error {
 public:
  AudioHostApiMismatch(std::string input_host_api, std::string output_host_api);
  const std::string& input_host_api() const { return input_; }
  const std::string& output_host_api() const { return output_; }

 private:
  std::string input_;
  std::string output_;
};

// The radio's full-duplex, mono, 32-bit float sound-card audio: a capture
// and a playback stream opened, started and stopped together. Each stream's
// callback meets the control thread only through its sample ring and the
// counters it alone writes. Between transmissions the playback stream rests:
// after a while with nothing to play it is stopped, and the need to send or a
// channel heard busy starts it again.
class PortAudioDuplexStream {
 public:
  static constexpr int kNoOutput = -2;
  static constexpr std::uint64_t kRingSamples = 1u << 18;

  struct Options {
    int input_device = -1;
    int output_device = -1;
    std::uint32_t sample_rate_hz = 48000;
    std::uint32_t frames_per_buffer = 256;
    // The capture stream's frames per buffer; 0: frames_per_buffer. Nothing
    // waits on captured audio as playback waits on its buffer: larger
    // capture buffers wake the sound system's threads less often.
    std::uint32_t capture_frames_per_buffer = 0;
  };
  // The capture buffer the radio opens with: 80 ms of audio, four pump
  // turns, at the stream's rate. Every buffer wakes two of the sound
  // system's threads in this process and the receivers' workers; what the
  // card holds counts where a transmission's end is placed (rx_in_flight),
  // so the guard after it is not shortened by the buffer.
  static std::uint32_t radio_capture_frames(std::uint32_t sample_rate_hz) { return sample_rate_hz * 2 / 25; }
  // The playback buffer it opens with: 20 ms, one pump turn. The PTT release
  // waits for the DAC time of the last sample played, which the callback
  // works out whatever its buffer's length, and the pump keeps the ring
  // filled far ahead, so the keying loses nothing by a buffer this long and
  // the sound system's threads wake a quarter as often as with 256 frames.
  static std::uint32_t radio_playback_frames(std::uint32_t sample_rate_hz) { return sample_rate_hz / 50; }
  // How long playback runs on with nothing to play before it rests. Playing
  // silence all day kept the sound system's playback threads waking 50 times
  // a second; an exchange of frames keeps it running from one to the next.
  static constexpr std::chrono::milliseconds kOutputRestAfter{5000};
  // Playback flows once the turns have seen its callbacks come for
  // kOutputFlowSettle with no gap over kOutputFlowGap. A stream started
  // again is first primed, and a sound server may take its first buffers at
  // once and then wait for as long as another client's latency before it
  // asks for more: audio written before then would reach the radio that much
  // after the line is keyed.
  static constexpr std::chrono::milliseconds kOutputFlowGap{150};
  static constexpr std::chrono::milliseconds kOutputFlowSettle{200};
  // A wake that takes longer than this to flow stops the resting for the run.
  static constexpr std::chrono::milliseconds kOutputSlowWake{1000};
  // How long a transmission waits for playback that does not flow.
  static constexpr std::chrono::milliseconds kOutputWakeGiveUp{3000};

  explicit PortAudioDuplexStream(const Options& options);
  ~PortAudioDuplexStream();
  PortAudioDuplexStream(const PortAudioDuplexStream&) = delete;
  PortAudioDuplexStream& operator=(const PortAudioDuplexStream&) = delete;

  void start();
  void stop();
  void abort();
  bool running() const;

  std::uint32_t sample_rate_hz() const;
  bool has_output() const;
  std::uint64_t tx_generation() const;
  std::uint64_t tx_discard_stalls() const;
  std::uint64_t output_callback_count() const;
  std::uint64_t tx_capacity() const;
  std::uint64_t tx_backlog() const;
  std::uint64_t rx_backlog() const;
  // What the card has captured since the capture callback last handed audio
  // over, by the stream's clock, in samples: the capture index of now is the
  // samples read, plus the backlog, plus these. 0 before the first hand-over
  // and without the callback's times; at most kRxInFlightLimitSeconds, beyond
  // which the capture has stalled rather than come late.
  std::uint64_t rx_in_flight() const;
  static constexpr double kRxInFlightLimitSeconds = 0.25;
  double output_latency_seconds() const;

  std::uint64_t read_rx(float* destination, std::uint64_t n);
  std::uint64_t drain_rx_backlog(std::uint64_t keep);
  std::uint64_t discard_rx();
  std::uint64_t write_tx(const float* source, std::uint64_t n);
  std::uint64_t write_tx(const float* source, std::uint64_t n, std::uint64_t generation);

  std::uint64_t begin_discard_tx();
  std::uint64_t discard_tx();
  std::uint64_t finish_discard_tx();
  void set_transmitting(bool on);
  // Once a turn: notes whether playback's callbacks come; starts playback
  // again when `needed` (something to send, a keyed line, a channel heard
  // busy) and lets it rest once nothing has been queued, expected or left
  // unplayed for kOutputRestAfter. Writing transmit audio starts it too.
  void service_output(bool needed, std::chrono::steady_clock::time_point now);
  // Playback stopped for want of anything to play (not a fault).
  bool output_resting() const;
  // Whether a transmission may start: audio written now plays as promptly
  // as on a stream that never rested (true without playback; false while
  // resting or until the callbacks flow again after a wake), or playback has
  // been needed for kOutputWakeGiveUp without flowing.
  bool output_ready(std::chrono::steady_clock::time_point now) const;

  AudioStreamHealth health() const;
  void reset_health();
  std::uint64_t unplayed_output_samples() const;

 private:
  // Playback's callbacks have come steadily for kOutputFlowSettle.
  bool output_flows(std::chrono::steady_clock::time_point now) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::vector<AudioDeviceInfo> list_audio_devices();
std::uint64_t audio_device_scan_count();

}  // namespace tandrel::platform
