/*
 * Stands in for PortAudio with a table of functions that all work on one FakePortAudio, reached
 * through a global pointer. A scope creates the fake and installs the table; from then on calls
 * return the results the test chose, and count and record what they were given. An opened stream's
 * handle is the address of a token whose place in its array is also the stream's place in `opened`
 * and `streams`.
 */
#include "fake_portaudio.h"

#include <array>
#include <cstring>
#include <map>
#include <thread>

namespace keldrin::test {
namespace {

// Null outside a scope. The functions use it unchecked, so threads that call PortAudio must be
// done before the scope ends, and scopes must not overlap.
FakePortAudio* g_fake = nullptr;
// One handle per opened stream, its place in `opened`.
std::array<int, 1024> g_stream_tokens{};

// Turns a handle back into its place: the third stream's handle points at token 2, which gives
// streams[2]. A place with no stream makes at() throw.
FakePortAudio::StreamState& state_of(PaStream* stream) {
  const auto index = static_cast<std::size_t>(reinterpret_cast<int*>(stream) - g_stream_tokens.data());
  return g_fake->streams.at(index);
}
// Stable per index, as PortAudio's own records are.
std::map<int, PaDeviceInfo> g_device_info;
// A std::map never moves its nodes, so a record handed out stays valid when others are added.
// Asking for the same index again rewrites it in place.
std::map<int, PaHostApiInfo> g_host_info;
PaStreamInfo g_stream_info;

// Takes scripted results in order, then the fallback for good. With one error queued, the first
// call gets the error and the second the fallback.
PaError next(std::deque<PaError>& queue, PaError fallback) {
  if (queue.empty()) return fallback;
  const PaError e = queue.front();
  queue.pop_front();
  return e;
}

PaError fake_initialize() {
  ++g_fake->initialize_calls;
  // A failed initialise does not raise `initialized`, so a caller that rightly skips terminate
  // still ends at 0.
  if (g_fake->initialize_result != paNoError) return g_fake->initialize_result;
  ++g_fake->initialized;
  return paNoError;
}
PaError fake_terminate() {
  ++g_fake->terminate_calls;
  --g_fake->initialized;
  return paNoError;
}
// Missing devices are counted too, so a caller meets a null record at a valid index, as it can
// with PortAudio.
PaDeviceIndex fake_device_count() { return static_cast<PaDeviceIndex>(g_fake->devices.size()); }
const PaDeviceInfo* fake_device_info(PaDeviceIndex i) {
  if (i < 0 || i >= static_cast<int>(g_fake->devices.size())) return nullptr;
  const auto& d = g_fake->devices[static_cast<std::size_t>(i)];
  if (d.missing) return nullptr;
  PaDeviceInfo& info = g_device_info[i];
  info = {};
  info.structVersion = 2;
  // Points into the test's own string, so `devices` must not change while a caller holds the
  // record.
  info.name = d.name.c_str();
  info.hostApi = d.host_api;
  info.maxInputChannels = d.max_input_channels;
  info.maxOutputChannels = d.max_output_channels;
  info.defaultHighInputLatency = d.high_input_latency;
  info.defaultHighOutputLatency = d.high_output_latency;
  info.defaultLowOutputLatency = 0.01;
  info.defaultSampleRate = d.default_sample_rate;
  return &info;
}
const PaHostApiInfo* fake_host_info(PaHostApiIndex i) {
  if (i < 0 || i >= static_cast<int>(g_fake->host_apis.size())) return nullptr;
  const auto& h = g_fake->host_apis[static_cast<std::size_t>(i)];
  if (h.missing) return nullptr;
  PaHostApiInfo& info = g_host_info[i];
  info = {};
  info.name = h.name.c_str();
  info.type = h.type;
  return &info;
}
PaDeviceIndex fake_default_input() { return g_fake->default_input; }
PaDeviceIndex fake_default_output() { return g_fake->default_output; }
PaError fake_open(PaStream** stream, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
                  unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback, void* user) {
  ++g_fake->open_calls;
  const PaError result = next(g_fake->open_results, g_fake->open_result);
  // A failed open returns before anything is recorded and leaves the caller's stream pointer
  // alone.
  if (result != paNoError) return result;
  FakePortAudio::Opened o;
  o.has_input = in != nullptr;
  o.has_output = out != nullptr;
  if (in != nullptr) {
    o.input = *in;
    if (in->hostApiSpecificStreamInfo != nullptr) {
      o.input_has_wasapi = true;
      // The copied parameters still point at the caller's structure, which may be gone when the
      // test looks, so its contents are kept apart. Whatever is passed here must be at least as
      // large as a WasapiStreamInfo.
      std::memcpy(&o.input_wasapi, in->hostApiSpecificStreamInfo, sizeof(o.input_wasapi));
    }
  }
  if (out != nullptr) {
    o.output = *out;
    if (out->hostApiSpecificStreamInfo != nullptr) {
      o.output_has_wasapi = true;
      std::memcpy(&o.output_wasapi, out->hostApiSpecificStreamInfo, sizeof(o.output_wasapi));
    }
  }
  o.sample_rate = rate;
  o.frames_per_buffer = frames;
  o.flags = flags;
  // In PortAudio a stream opened without a callback is read and written with blocking calls.
  o.blocking = callback == nullptr;
  std::size_t index = 0;
  {
    // Tones may open streams from several threads. Both lists grow under one lock so that one
    // index fits both.
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    g_fake->opened.push_back(o);
    g_fake->streams.emplace_back();
    index = g_fake->streams.size() - 1;
  }
  // Only the latest open is kept, so run_callback always drives the stream opened last.
  g_fake->callback = callback;
  g_fake->user_data = user;
  *stream = reinterpret_cast<PaStream*>(&g_stream_tokens.at(index));
  return paNoError;
}
PaError fake_start(PaStream* stream) {
  ++g_fake->start_calls;
  FakePortAudio::StreamState& s = state_of(stream);
  const PaError result = next(g_fake->start_results, g_fake->start_result);
  // A failed start leaves the stream stopped and uncounted in `starts`, though start_calls has
  // risen.
  if (result == paNoError) {
    ++s.starts;
    s.active = true;
    s.stopped = false;
  }
  return result;
}
PaError fake_stop(PaStream* stream) {
  ++g_fake->stop_calls;
  FakePortAudio::StreamState& s = state_of(stream);
  s.active = false;
  s.stopped = true;
  return paNoError;
}
PaError fake_abort(PaStream* stream) {
  ++g_fake->abort_calls;
  FakePortAudio::StreamState& s = state_of(stream);
  // When the abort is set to fail, the stream stays as it was, so a test can see how the caller
  // copes with one that is still active.
  if (g_fake->abort_result == paNoError) {
    ++s.aborts;
    s.active = false;
    s.stopped = true;
  }
  return g_fake->abort_result;
}
PaError fake_close(PaStream* stream) {
  ++g_fake->close_calls;
  FakePortAudio::StreamState& s = state_of(stream);
  // The entry is kept after closing, so tests can still read its state and later streams keep
  // their places.
  s.active = false;
  s.stopped = true;
  return paNoError;
}
// PortAudio answers 1 for yes and 0 for no here; negative values are errors.
PaError fake_is_active(PaStream* stream) { return state_of(stream).active ? 1 : 0; }
PaError fake_is_stopped(PaStream* stream) { return state_of(stream).stopped ? 1 : 0; }
const PaStreamInfo* fake_stream_info(PaStream*) {
  if (g_fake->stream_info_missing) return nullptr;
  g_stream_info = {};
  g_stream_info.outputLatency = g_fake->output_latency;
  g_stream_info.sampleRate = 48000;
  return &g_stream_info;
}
PaTime fake_stream_time(PaStream*) {
  ++g_fake->stream_time_reads;
  return g_fake->stream_time;
}
PaError fake_write(PaStream*, const void* buffer, unsigned long frames) {
  // Counted before the hold, so a test can tell that a thread has arrived while it is still held.
  // The hold comes before the lock, or a held write would keep another tone from opening its
  // stream.
  ++g_fake->write_calls;
  while (g_fake->hold_writes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(g_fake->mutex);
  // The channel count comes from the stream opened last, whichever one is written to, so streams
  // writing at the same time must have the same count. 1480 frames on two channels copy 2960
  // floats.
  const int channels = g_fake->opened.empty() ? 1 : g_fake->opened.back().output.channelCount;
  const auto* samples = static_cast<const float*>(buffer);
  g_fake->written.emplace_back(samples, samples + frames * static_cast<unsigned long>(channels));
  return paNoError;
}
const char* fake_error_text(PaError e) {
  switch (e) {
    case paInvalidDevice: return "Invalid device";
    case paDeviceUnavailable: return "Device unavailable";
    case paInvalidSampleRate: return "Invalid sample rate";
    default: return "Fake error";
  }
}

// Filled by position, so the order must follow the members of PortAudioApi.
const tandrel::platform::PortAudioApi kFakeApi = {
    fake_initialize, fake_terminate, fake_device_count, fake_device_info, fake_host_info, fake_default_input,
    fake_default_output, fake_open, fake_start, fake_stop, fake_abort, fake_close, fake_is_active,
    fake_is_stopped, fake_stream_info, fake_stream_time, fake_write, fake_error_text,
};

}  // namespace

int FakePortAudio::run_callback(const float* input, float* output, unsigned long frames, double current_time,
                                double dac_time, PaStreamCallbackFlags flags, bool with_time) {
  PaStreamCallbackTimeInfo time{};
  time.currentTime = current_time;
  time.outputBufferDacTime = dac_time;
  time.inputBufferAdcTime = current_time;
  // Without with_time the callback gets a null time record, to test callers that must do without
  // one.
  return run_callback_with(input, output, frames, with_time ? &time : nullptr, flags);
}

int FakePortAudio::run_callback_with(const float* input, float* output, unsigned long frames,
                                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags) {
  // Needs a stream that was opened with a callback; in a fresh fake there is none to call.
  return callback(input, output, frames, time, flags, user_data);
}

FakePortAudioScope::FakePortAudioScope() : fake_(new FakePortAudio) {
  // The pointer is set before the table goes in, so no call can reach the fake functions without a
  // fake.
  g_fake = fake_;
  tandrel::platform::set_portaudio_api_for_test(&kFakeApi);
}

FakePortAudioScope::~FakePortAudioScope() {
  // Undone in the opposite order: the table goes first, then the pointer, then the fake itself.
  tandrel::platform::set_portaudio_api_for_test(nullptr);
  g_fake = nullptr;
  delete fake_;
}

}  // namespace keldrin::test
