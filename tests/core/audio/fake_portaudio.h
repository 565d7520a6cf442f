#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/audio/portaudio_device.h"

namespace keldrin::test {

// A PortAudio stand-in: devices and host APIs are chosen by the test, and the
// stream's callback runs only when the test calls run_callback.
struct FakePortAudio {
  struct Device {
    std::string name;
    int host_api = 0;
    int max_input_channels = 1;
    int max_output_channels = 2;
    double default_sample_rate = 48000;
    double high_input_latency = 0.05;
    double high_output_latency = 0.2;
    bool missing = false;  // Pa_GetDeviceInfo returns nothing
  };
  struct HostApi {
    std::string name;
    PaHostApiTypeId type = paALSA;
    bool missing = false;
  };
  struct Opened {
    bool has_input = false;
    bool has_output = false;
    PaStreamParameters input{};
    PaStreamParameters output{};
    tandrel::platform::WasapiStreamInfo input_wasapi{};
    tandrel::platform::WasapiStreamInfo output_wasapi{};
    bool input_has_wasapi = false;
    bool output_has_wasapi = false;
    double sample_rate = 0;
    unsigned long frames_per_buffer = 0;
    PaStreamFlags flags = 0;
    bool blocking = false;
  };

  std::vector<Device> devices;
  std::vector<HostApi> host_apis;
  int default_input = -1;
  int default_output = -1;
  PaError initialize_result = paNoError;
  PaError open_result = paNoError;
  std::deque<PaError> open_results;  // consumed first, one per open
  PaError start_result = paNoError;
  std::deque<PaError> start_results;
  PaError abort_result = paNoError;
  double output_latency = 0.05;
  bool stream_info_missing = false;
  double stream_time = 0.0;
  std::atomic<int> stream_time_reads{0};
  std::atomic<bool> hold_writes{false};  // Pa_WriteStream waits while set
  std::atomic<int> write_calls{0};        // Pa_WriteStream entered, held or not

  // Observations.
  std::atomic<int> initialized{0};
  std::atomic<int> initialize_calls{0};
  std::atomic<int> terminate_calls{0};
  std::atomic<int> open_calls{0};
  std::atomic<int> start_calls{0};
  std::atomic<int> stop_calls{0};
  std::atomic<int> abort_calls{0};
  std::atomic<int> close_calls{0};
  // Each opened stream's state, in the order of `opened`.
  struct StreamState {
    bool active = false;
    bool stopped = true;
    int starts = 0;
    int aborts = 0;
  };
  std::vector<StreamState> streams;
  std::vector<Opened> opened;
  std::vector<std::vector<float>> written;  // one entry per Pa_WriteStream
  std::mutex mutex;

  PaStreamCallback* callback = nullptr;
  void* user_data = nullptr;

  // Runs the stream's callback once, on the calling thread.
  int run_callback(const float* input, float* output, unsigned long frames, double current_time,
                   double dac_time, PaStreamCallbackFlags flags = 0, bool with_time = true);
  int run_callback_with(const float* input, float* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags);
};

// Installs a fresh fake as PortAudio for the scope's life.
class FakePortAudioScope {
 public:
  FakePortAudioScope();
  ~FakePortAudioScope();
  FakePortAudio& fake() { return *fake_; }

 private:
  FakePortAudio* fake_;
};

}  // namespace keldrin::test
