/*
 * Runs a mono capture stream and an optional mono playback stream on PortAudio, reached through a
 * replaceable function table. The callbacks move samples between the devices and two rings, while
 * the control thread works the rings' other ends and follows the callbacks through atomics. From
 * the DAC time of the last sample played it estimates what is still unheard. service_output(),
 * called turn by turn, puts idle playback to rest and wakes it when needed. One process-wide mutex
 * covers initialising, scanning, opening, closing and terminating, but not starting or stopping.
 */
#include "core/audio/portaudio_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/audio/output_drain.h"
#include "core/audio/sample_ring.h"

namespace tandrel::platform {
namespace {

constexpr PaError kStreamAlreadyRunning = paStreamIsNotStopped;  // -9982
constexpr PaHostApiTypeId kWasapi = paWASAPI;                    // 13

const PortAudioApi kRealApi = {
    Pa_Initialize,           Pa_Terminate,         Pa_GetDeviceCount,  Pa_GetDeviceInfo,
    Pa_GetHostApiInfo,       Pa_GetDefaultInputDevice, Pa_GetDefaultOutputDevice, Pa_OpenStream,
    Pa_StartStream,          Pa_StopStream,        Pa_AbortStream,     Pa_CloseStream,
    Pa_IsStreamActive,       Pa_IsStreamStopped,   Pa_GetStreamInfo,   Pa_GetStreamTime,
    Pa_WriteStream,          Pa_GetErrorText,
};

std::atomic<const PortAudioApi*> g_api{&kRealApi};
std::atomic<std::uint64_t> g_scan_count{0};

// Built on first use, so it is ready even for a guard made during static initialisation.
std::mutex& portaudio_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string error_text(PaError error) {
  const char* text = portaudio_api().get_error_text(error);
  return text != nullptr ? text : "";
}

std::string host_api_name(const PaDeviceInfo* info) {
  if (info == nullptr) return "unknown";
  const PaHostApiInfo* api = portaudio_api().get_host_api_info(info->hostApi);
  return api != nullptr && api->name != nullptr ? api->name : "unknown";
}

bool is_wasapi(const PaDeviceInfo* info) {
  if (info == nullptr) return false;
  const PaHostApiInfo* api = portaudio_api().get_host_api_info(info->hostApi);
  return api != nullptr && api->type == kWasapi;
}

}  // namespace

const PortAudioApi& real_portaudio_api() { return kRealApi; }
const PortAudioApi& portaudio_api() { return *g_api.load(std::memory_order_acquire); }
// Null puts the real table back. Just the pointer is kept, so the table must outlive its use.
void set_portaudio_api_for_test(const PortAudioApi* api) {
  g_api.store(api != nullptr ? api : &kRealApi, std::memory_order_release);
}

// Returns with the lock held, even when initialising failed. The mutex is not recursive: a thread
// that makes a second guard while its first is still locked blocks itself.
PortAudioGuard::PortAudioGuard() {
  lock();
  initialized_ = portaudio_api().initialize() == paNoError;
}

PortAudioGuard::~PortAudioGuard() {
  // Takes the lock back if unlock() gave it up, so that terminating does not run beside another
  // guard's work. A failed initialise is not matched by a terminate.
  lock();
  if (initialized_) portaudio_api().terminate();
  unlock();
}

void PortAudioGuard::lock() {
  // locked_ makes repeated calls harmless and lets the destructor lock without knowing the state.
  if (locked_) return;
  portaudio_mutex().lock();
  locked_ = true;
}

void PortAudioGuard::unlock() {
  if (!locked_) return;
  portaudio_mutex().unlock();
  locked_ = false;
}

// The base class is initialised before the members, so the message reads both names before they
// are moved away.
AudioHostApiMismatch::AudioHostApiMismatch(std::string input_host_api, std::string output_host_api)
    : std::runtime_error("the audio input (" + input_host_api + ") and output (" + output_host_api +
                         ") use different audio systems; one stream needs both on the same one"),
      input_(std::move(input_host_api)),
      output_(std::move(output_host_api)) {}

// The state behind one stream object. The callbacks get its address, so it must stay in place
// until both streams are closed. Atomics carry values between the callbacks and the control side;
// the plain timing and discard fields are not touched by the callbacks.
struct PortAudioDuplexStream::Impl {
  // Declared first and so destroyed last: PortAudio is terminated after the other members are
  // gone.
  PortAudioGuard guard;
  // Capture and playback are two streams, each with its own callback thread.
  // One duplex stream makes the host wait until both directions are ready at
  // once; when they run on different clocks (a sound server's sink and
  // another's monitor, two cards) the ready capture keeps waking that wait
  // while the playback has no room yet, and the thread spins a core.
  PaStream* stream = nullptr;         // capture
  PaStream* output_stream = nullptr;  // playback; none when receive-only
  std::uint32_t sample_rate_hz = 0;
  SampleRing capture{kRingSamples};
  SampleRing playback{kRingSamples};
  // Raised by each begin_discard_tx(), so a writer holding an older number can be turned away.
  std::uint64_t tx_generation = 0;
  std::uint64_t tx_discard_stalls = 0;
  DeferredOutputDiscard pending_discard;
  // The backlog when the pending discard was first begun, kept for the trace entry written once it
  // settles.
  std::uint64_t discard_ring_before = 0;
  // Stream time at which the last sample handed over ends at the DAC; 0 when none is known.
  std::atomic<double> last_tx_dac_time{0.0};
  // A DAC time the stream's clock has already passed: with the ring empty
  // nothing is left to play until the callback plays more, so the stream
  // time (a call into the sound system) need not be read again.
  mutable std::atomic<double> played_out_dac_time{-1.0};
  bool has_output = false;
  // Playback stopped between transmissions, and since when nothing was left
  // to play (none: something was).
  std::atomic<bool> output_resting{false};
  std::optional<std::chrono::steady_clock::time_point> output_idle_since;
  // Never to rest again: a wake once took the sound system too long.
  bool rest_refused = false;
  // Whether playback flows, as the control thread's turns see the callbacks
  // come: the callback count last seen, the turn that saw it move, and the
  // first turn of the run of turns that saw it move with no gap between.
  std::uint64_t flow_sequence = 0;
  std::optional<std::chrono::steady_clock::time_point> flow_last;
  std::optional<std::chrono::steady_clock::time_point> flow_since;
  // The first turn after a wake, until playback flows again.
  bool woke = false;
  std::optional<std::chrono::steady_clock::time_point> woke_at;
  // The first turn of the run of turns that needed playback while it did
  // not flow.
  std::optional<std::chrono::steady_clock::time_point> needed_since;
  std::atomic<std::uint64_t> callback_sequence{0};
  std::atomic<double> callback_current_time{0.0};
  // The stream time of the capture callback's last hand-over; below 0 before
  // the first.
  std::atomic<double> capture_handed_time{-1.0};
  std::atomic<double> callback_output_dac_time{0.0};
  std::atomic<std::uint64_t> callback_samples_planned{0};
  std::atomic<std::uint64_t> callback_samples_actual{0};
  std::atomic<std::uint64_t> callback_plan_mismatches{0};
  std::atomic<std::uint64_t> tx_underrun_events{0};
  std::atomic<bool> transmitting{false};
  std::atomic<std::uint64_t> input_overflows{0};
  std::atomic<std::uint64_t> output_underflows{0};
  std::atomic<std::uint64_t> captured_samples{0};
  // Counter values at the last reset_health(); health() reports the growth since.
  std::uint64_t base_rx_dropped = 0;
  std::uint64_t base_rx_overruns = 0;
  std::uint64_t base_tx_underruns = 0;
  std::uint64_t base_input_overflows = 0;
  std::uint64_t base_output_underflows = 0;
  WasapiStreamInfo wasapi_input;
  WasapiStreamInfo wasapi_output;

  static int callback(const void* input, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* user);
  void on_callback(const float* input, float* output, std::uint64_t frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags flags);
  // Needs an output stream: the callers check for null first. A negative error code does not count
  // as stopped.
  bool stream_stopped() const { return portaudio_api().is_stream_stopped(output_stream) == 1; }
  std::uint64_t settle_discard(bool wait);
  void wake_output();
};

// Serves both streams. Each was opened with one direction, and the null buffer tells on_callback()
// which one it is not. It keeps returning paContinue, so the stream does not end from here.
int PortAudioDuplexStream::Impl::callback(const void* input, void* output, unsigned long frames,
                                          const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                                          void* user) {
  static_cast<Impl*>(user)->on_callback(static_cast<const float*>(input), static_cast<float*>(output), frames,
                                        time, flags);
  return paContinue;
}

void PortAudioDuplexStream::Impl::on_callback(const float* input, float* output, std::uint64_t frames,
                                              const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags) {
  constexpr auto relaxed = std::memory_order_relaxed;
  // A plain load and store is enough for these counters because each has one writing thread, the
  // callback of its own direction. Another writer, such as a reset from the control thread, could
  // lose a count.
  if ((flags & paInputOverflow) != 0) input_overflows.store(input_overflows.load(relaxed) + 1, relaxed);
  if ((flags & paOutputUnderflow) != 0) output_underflows.store(output_underflows.load(relaxed) + 1, relaxed);
  if (input != nullptr) {
    // Counts what the device delivered, whether or not the ring had room for it.
    captured_samples.store(captured_samples.load(relaxed) + frames, relaxed);
    capture.write(input, frames);
    if (time != nullptr) capture_handed_time.store(time->currentTime, relaxed);
  }
  if (output == nullptr) return;
  // A posted discard is served before planned is taken, so the plan does not count samples about
  // to be thrown away.
  playback.service_discard();
  const std::uint64_t planned = std::min(frames, playback.readable());
  // read() services a discard posted meanwhile, then plays what is there.
  const std::uint64_t played = playback.read(output, frames);
  if (time != nullptr && sample_rate_hz != 0 && played > 0) {
    // 480 samples at 48000 Hz with a buffer DAC time of 10.0 end at 10.01. A callback that plays
    // nothing leaves the value alone, so it still marks the end of the last real audio.
    last_tx_dac_time.store(time->outputBufferDacTime + static_cast<double>(played) / sample_rate_hz, relaxed);
  }
  // The two differ when the writer adds samples or a discard arrives between the calls, for
  // example 200 planned and 256 played.
  if (played != planned) callback_plan_mismatches.store(callback_plan_mismatches.load(relaxed) + 1, relaxed);
  if (time != nullptr) {
    callback_current_time.store(time->currentTime, relaxed);
    callback_output_dac_time.store(time->outputBufferDacTime, relaxed);
  }
  callback_samples_planned.store(planned, relaxed);
  callback_samples_actual.store(played, relaxed);
  // Moves on silent callbacks too, which is what lets service_output() see that playback flows
  // with an empty ring. The order is relaxed, so a reader may combine values of neighbouring
  // callbacks.
  callback_sequence.store(callback_sequence.load(relaxed) + 1, relaxed);
  if (played < frames) {
    // The rest of the device buffer must be overwritten with silence. Running short counts as an
    // underrun just while transmitting, since an empty ring is normal in between.
    std::fill(output + played, output + frames, 0.0f);
    if (transmitting.load(relaxed)) tx_underrun_events.store(tx_underrun_events.load(relaxed) + 1, relaxed);
  }
}

// Moves a pending discard on and returns its sample count on the call that completes it; 0 means
// none was pending or it still is. With wait it stays until the discard is finished, otherwise it
// looks once.
std::uint64_t PortAudioDuplexStream::Impl::settle_discard(bool wait) {
  if (!pending_discard.active) return 0;
  const std::uint64_t samples = pending_discard.pending.samples;
  if (output_stream != nullptr && !stream_stopped()) {
    // Answers true when the playback callback can no longer run, so the control side may drop the
    // samples in its place. An abort that fails still counts if the stream turns out to be
    // stopped.
    const ConsumerStopped consumer_stopped = [this] {
      const PaError aborted = portaudio_api().abort_stream(output_stream);
      return aborted == paNoError || stream_stopped();
    };
    std::optional<OutputDiscardResult> result;
    if (wait) {
      result = pending_discard.finish(playback, consumer_stopped);
    } else {
      result = pending_discard.poll(playback, std::chrono::steady_clock::now(), consumer_stopped);
      if (!result) return 0;  // still pending
    }
    // The callback did not do the discard, and the stream was brought to a stop for it. The old
    // DAC time is cleared before the restart, while no callback can store a new one.
    if (result->dropped_by_producer) {
      ++tx_discard_stalls;
      last_tx_dac_time.store(0.0, std::memory_order_relaxed);
      portaudio_api().start_stream(output_stream);
    }
  } else {
    // With no running consumer there is nobody to wait for, so the samples are dropped directly.
    playback.drop_discarded_while_consumer_stopped();
    pending_discard.clear();
  }
  // Traced when the discard is settled, not when it was asked for.
  tx_path_trace().record_tx_discard(samples, discard_ring_before);
  return samples;
}

// Everything queued before the rest was played, so the last DAC time is of no
// use to the stream's new run; the next callback that plays sets it again.
// It is forgotten before the start, while the callback cannot run.
void PortAudioDuplexStream::Impl::wake_output() {
  // Done even when playback is not resting, so a write also starts the idle period afresh.
  output_idle_since.reset();
  if (!output_resting.load(std::memory_order_relaxed) || output_stream == nullptr) return;
  last_tx_dac_time.store(0.0, std::memory_order_relaxed);
  // -1 cannot equal the 0 stored above, so unplayed_output_samples() reads the clock again instead
  // of taking its shortcut.
  played_out_dac_time.store(-1.0, std::memory_order_relaxed);
  const PaError e = portaudio_api().start_stream(output_stream);
  if (e != paNoError && e != kStreamAlreadyRunning) return;  // still resting: a keyed line sees no callbacks
  output_resting.store(false, std::memory_order_relaxed);
  // Flow seen before the rest does not count: playback has to settle again before output_ready()
  // accepts it.
  flow_last.reset();
  flow_since.reset();
  woke = true;
  woke_at.reset();
}

// Opens the streams without starting them. If it throws, the destructor does not run, but impl_ is
// still destroyed and its guard terminates PortAudio and frees the lock.
PortAudioDuplexStream::PortAudioDuplexStream(const Options& options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  const PortAudioApi& pa = portaudio_api();
  if (!s.guard.initialized()) throw std::runtime_error("PortAudio initialization failed");
  s.sample_rate_hz = options.sample_rate_hz;

  const int input_device = options.input_device >= 0 ? options.input_device : pa.get_default_input_device();
  if (input_device < 0) throw std::runtime_error("no audio input device available");
  const PaDeviceInfo* input_info = pa.get_device_info(input_device);
  PaStreamParameters input{};
  input.device = input_device;
  input.channelCount = 1;
  input.sampleFormat = paFloat32;
  // At least 0.1 s: a device default of 0.02 becomes 0.1, while 0.25 stays.
  input.suggestedLatency = input_info != nullptr ? std::max(input_info->defaultHighInputLatency, 0.1) : 0.1;
  input.hostApiSpecificStreamInfo = nullptr;

  PaStreamParameters output{};
  const PaDeviceInfo* output_info = nullptr;
  // kNoOutput is tested before the sign, because other negative numbers mean the default device.
  // If there is no default output either, the stream is receive-only and no error is raised.
  if (options.output_device != kNoOutput) {
    const int output_device = options.output_device >= 0 ? options.output_device : pa.get_default_output_device();
    if (output_device >= 0) {
      output_info = pa.get_device_info(output_device);
      output.device = output_device;
      output.channelCount = 1;
      output.sampleFormat = paFloat32;
      output.suggestedLatency = output_info != nullptr ? std::max(output_info->defaultHighOutputLatency, 0.1) : 0.1;
      output.hostApiSpecificStreamInfo = nullptr;
      s.has_output = true;
      // Checked before anything is opened, so there is no stream to close on this throw.
      if (input_info != nullptr && output_info != nullptr && input_info->hostApi != output_info->hostApi) {
        throw AudioHostApiMismatch(host_api_name(input_info), host_api_name(output_info));
      }
    }
  }
  if (is_wasapi(input_info)) input.hostApiSpecificStreamInfo = &s.wasapi_input;
  if (s.has_output && is_wasapi(output_info)) output.hostApiSpecificStreamInfo = &s.wasapi_output;

  const std::uint32_t capture_frames =
      options.capture_frames_per_buffer != 0 ? options.capture_frames_per_buffer : options.frames_per_buffer;
  // The null output parameters make this stream capture only; the second one below is playback
  // only.
  const PaError opened =
      pa.open_stream(&s.stream, &input, nullptr, s.sample_rate_hz, capture_frames, paNoFlag, &Impl::callback, &s);
  if (opened != paNoError) {
    s.stream = nullptr;
    throw std::runtime_error("Pa_OpenStream: " + error_text(opened));
  }
  if (s.has_output) {
    const PaError opened_output = pa.open_stream(&s.output_stream, nullptr, &output, s.sample_rate_hz,
                                                 options.frames_per_buffer, paNoFlag, &Impl::callback, &s);
    if (opened_output != paNoError) {
      s.output_stream = nullptr;
      // Impl does not close its streams when destroyed, so the capture stream opened above is
      // closed here by hand.
      pa.close_stream(s.stream);
      s.stream = nullptr;
      throw std::runtime_error("Pa_OpenStream: " + error_text(opened_output));
    }
  }
  // Gives up the lock but keeps PortAudio initialised, so that devices can be listed while this
  // stream lives.
  s.guard.unlock();
}

PortAudioDuplexStream::~PortAudioDuplexStream() {
  if (!impl_) return;
  // Closing and terminating need the lock that the constructor released.
  impl_->guard.lock();
  for (PaStream** stream : {&impl_->output_stream, &impl_->stream}) {
    if (*stream == nullptr) continue;
    // Both streams are closed before Impl goes, since their callbacks use its rings and counters.
    portaudio_api().stop_stream(*stream);
    portaudio_api().close_stream(*stream);
    *stream = nullptr;
  }
  impl_.reset();  // the guard terminates PortAudio and releases the lock
}

// May be called on a stream that already runs. The flow and rest state begins anew, but
// rest_refused stays: a sound system found slow to wake is not tested again.
void PortAudioDuplexStream::start() {
  impl_->capture_handed_time.store(-1.0, std::memory_order_relaxed);  // the last run's hand-over says nothing of this one
  for (PaStream* stream : {impl_->stream, impl_->output_stream}) {
    if (stream == nullptr) continue;
    const PaError e = portaudio_api().start_stream(stream);
    if (e != paNoError && e != kStreamAlreadyRunning) throw std::runtime_error("Pa_StartStream: " + error_text(e));
  }
  impl_->output_resting.store(false, std::memory_order_relaxed);
  impl_->output_idle_since.reset();
  impl_->flow_last.reset();
  impl_->flow_since.reset();
  impl_->woke = false;
  impl_->needed_since.reset();
}

void PortAudioDuplexStream::stop() {
  for (PaStream* stream : {impl_->output_stream, impl_->stream}) {
    if (stream != nullptr) portaudio_api().stop_stream(stream);
  }
}

// Drops what the device still holds, where stop() lets it play out first.
void PortAudioDuplexStream::abort() {
  for (PaStream* stream : {impl_->output_stream, impl_->stream}) {
    if (stream != nullptr) portaudio_api().abort_stream(stream);
  }
}

bool PortAudioDuplexStream::running() const {
  const auto active = [](PaStream* stream) { return portaudio_api().is_stream_active(stream) == 1; };
  // A resting playback stream counts as running, because it was stopped on purpose. Error codes
  // from PortAudio count as not active.
  return impl_->stream != nullptr && active(impl_->stream) &&
         (impl_->output_stream == nullptr || impl_->output_resting.load(std::memory_order_relaxed) ||
          active(impl_->output_stream));
}

std::uint32_t PortAudioDuplexStream::sample_rate_hz() const { return impl_->sample_rate_hz; }
bool PortAudioDuplexStream::has_output() const { return impl_->has_output; }
std::uint64_t PortAudioDuplexStream::tx_generation() const { return impl_->tx_generation; }
std::uint64_t PortAudioDuplexStream::tx_discard_stalls() const { return impl_->tx_discard_stalls; }
std::uint64_t PortAudioDuplexStream::output_callback_count() const {
  return impl_ ? impl_->callback_sequence.load(std::memory_order_relaxed) : 0;
}
std::uint64_t PortAudioDuplexStream::tx_capacity() const { return impl_->playback.capacity(); }
std::uint64_t PortAudioDuplexStream::tx_backlog() const { return impl_->playback.readable(); }
std::uint64_t PortAudioDuplexStream::rx_backlog() const { return impl_->capture.readable(); }

// Estimates the samples recorded since the last hand-over that are not in the ring yet. At 48000
// Hz, 0.02 s past the hand-over gives about 960, if the limit allows it.
std::uint64_t PortAudioDuplexStream::rx_in_flight() const {
  const Impl& s = *impl_;
  const double handed = s.capture_handed_time.load(std::memory_order_relaxed);
  if (s.stream == nullptr || handed < 0.0) return 0;
  // The limit keeps the estimate from growing while the callback stalls. The order of the
  // arguments matters: std::min returns its first one when that is NaN, and the check below then
  // catches it.
  const double since = std::min(portaudio_api().get_stream_time(s.stream) - handed, kRxInFlightLimitSeconds);
  // A clock that has not moved past the hand-over (or is not a number) says nothing is in flight.
  if (!(since > 0.0)) return 0;
  return static_cast<std::uint64_t>(since * static_cast<double>(s.sample_rate_hz));
}

double PortAudioDuplexStream::output_latency_seconds() const {
  if (impl_->output_stream == nullptr) return 0.0;
  const PaStreamInfo* info = portaudio_api().get_stream_info(impl_->output_stream);
  return info != nullptr ? info->outputLatency : 0.0;
}

std::uint64_t PortAudioDuplexStream::read_rx(float* destination, std::uint64_t n) {
  // Regular reads thus also carry a pending transmit discard forward, without waiting for it.
  impl_->settle_discard(false);
  return impl_->capture.read(destination, n);
}

std::uint64_t PortAudioDuplexStream::drain_rx_backlog(std::uint64_t keep) {
  return impl_->capture.drain_oldest(keep);
}

std::uint64_t PortAudioDuplexStream::discard_rx() {
  SampleRing& ring = impl_->capture;
  const std::uint64_t before = ring.read_position();
  // Goes up to the write position seen now; samples that arrive during the call stay. The result
  // is taken from how far the read position really moved.
  ring.consume(ring.write_position() - before);
  return ring.read_position() - before;
}

std::uint64_t PortAudioDuplexStream::write_tx(const float* source, std::uint64_t n) {
  Impl& s = *impl_;
  // The order matters: an old discard is settled and resting playback woken before the new samples
  // go into the ring.
  s.settle_discard(false);
  if (s.has_output && source != nullptr && n > 0) s.wake_output();
  const std::uint64_t before = tx_backlog();
  const std::uint64_t written = s.has_output && source != nullptr ? s.playback.write(source, n) : 0;
  // The callback may read in the meantime, so this need not be before plus written: 4800 with 480
  // written and 256 played leaves 5024.
  const std::uint64_t after = tx_backlog();
  if (source != nullptr && s.sample_rate_hz != 0) {
    tx_path_trace().record_tx_write(source, n, written, before, after, s.sample_rate_hz);
  }
  return written;
}

// A writer that took generation 3 writes nothing once begin_discard_tx() has made it 4, so audio
// prepared before a discard cannot follow it into the ring.
std::uint64_t PortAudioDuplexStream::write_tx(const float* source, std::uint64_t n, std::uint64_t generation) {
  if (generation != impl_->tx_generation) return 0;
  return write_tx(source, n);
}

// While playback runs, the discard is posted for the callback, and settle_discard() finishes and
// traces it later. With playback stopped or absent the ring is emptied and traced at once.
std::uint64_t PortAudioDuplexStream::begin_discard_tx() {
  Impl& s = *impl_;
  ++s.tx_generation;
  const std::uint64_t backlog = tx_backlog();
  if (s.output_stream != nullptr && !s.stream_stopped()) {
    // A second discard begun while one is pending keeps the first backlog.
    if (!s.pending_discard.active) s.discard_ring_before = backlog;
    double limit = 0.1;
    if (const PaStreamInfo* info = portaudio_api().get_stream_info(s.output_stream)) {
      // How long the callback gets: the latency plus 0.1 s, held between 0.1 and 0.5. A latency of
      // 0.05 gives 0.15, and one of 0.8 gives 0.5.
      limit = std::clamp(info->outputLatency + 0.1, 0.1, 0.5);
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limit));
    return s.pending_discard.begin(s.playback, std::chrono::steady_clock::now(), timeout);
  }
  const std::uint64_t dropped = s.playback.reset_while_consumer_stopped();
  s.pending_discard.clear();
  tx_path_trace().record_tx_discard(dropped, backlog);
  return dropped;
}

std::uint64_t PortAudioDuplexStream::discard_tx() { return begin_discard_tx(); }

std::uint64_t PortAudioDuplexStream::finish_discard_tx() { return impl_->settle_discard(true); }

void PortAudioDuplexStream::set_transmitting(bool on) {
  const bool before = impl_->transmitting.exchange(on, std::memory_order_relaxed);
  // Traced on a change, so repeated calls with the same value leave no entries.
  if (before != on) tx_path_trace().record_tx_audio_expected(on);
}

// One turn of the control thread: it notes whether callbacks came, judges a recent wake, then
// wakes playback or lets it rest. The turns are the clock for all the flow times, so their spacing
// limits how finely these are known.
void PortAudioDuplexStream::service_output(bool needed, std::chrono::steady_clock::time_point now) {
  Impl& s = *impl_;
  if (s.output_stream == nullptr) return;
  const std::uint64_t sequence = s.callback_sequence.load(std::memory_order_relaxed);
  if (sequence != s.flow_sequence) {
    // Movement after a longer gap starts a new run, so the settling time is counted from there.
    if (!s.flow_last || now - *s.flow_last > kOutputFlowGap) s.flow_since = now;
    s.flow_last = now;
    s.flow_sequence = sequence;
  }
  const bool flows = output_flows(now);
  if (s.woke) {
    if (!s.woke_at) s.woke_at = now;
    if (flows) {
      // A sound server that waits this long to play a stream started again
      // (one whose other client asked for a long latency) would make every
      // transmission after a quiet spell wait as long: playback runs on.
      if (now - *s.woke_at > kOutputSlowWake) s.rest_refused = true;
      s.woke = false;
    }
  }
  if (needed) {
    s.wake_output();  // a resting stream does not flow yet
    if (flows) {
      s.needed_since.reset();
    } else if (!s.needed_since) {
      // Set on the first turn of waiting and then left, because output_ready() measures its
      // patience from it.
      s.needed_since = now;
    }
    return;
  }
  s.needed_since.reset();
  if (s.rest_refused || s.output_resting.load(std::memory_order_relaxed)) return;
  // Only a running stream with nothing queued, expected or still on its way
  // to the DAC rests; a stream stopped by a fault is left for the health
  // check to see.
  if (s.transmitting.load(std::memory_order_relaxed) || s.pending_discard.active || tx_backlog() > 0 ||
      unplayed_output_samples() > 0 || s.stream_stopped()) {
    s.output_idle_since.reset();
    return;
  }
  // The conditions above clear this whenever one of them holds, so the quiet has to be unbroken
  // for the whole of kOutputRestAfter.
  if (!s.output_idle_since) s.output_idle_since = now;
  if (now - *s.output_idle_since < kOutputRestAfter) return;
  // Aborted, not stopped: what the device still holds is silence, and
  // stopping would wait for it on the caller's thread.
  const PaError aborted = portaudio_api().abort_stream(s.output_stream);
  // Marked as resting just when the stream really stopped. Otherwise the idle time starts over and
  // the abort is tried again after another full wait.
  if (aborted == paNoError || s.stream_stopped()) s.output_resting.store(true, std::memory_order_relaxed);
  s.output_idle_since.reset();
}

// Needs both a recent callback and a run that has lasted long enough, so a first burst after a
// start does not pass as steady playback.
bool PortAudioDuplexStream::output_flows(std::chrono::steady_clock::time_point now) const {
  const Impl& s = *impl_;
  if (s.output_resting.load(std::memory_order_relaxed) || !s.flow_since || !s.flow_last) return false;
  return now - *s.flow_last <= kOutputFlowGap && now - *s.flow_since >= kOutputFlowSettle;
}

bool PortAudioDuplexStream::output_ready(std::chrono::steady_clock::time_point now) const {
  const Impl& s = *impl_;
  // Receive-only has nothing to wait for.
  if (s.output_stream == nullptr) return true;
  // A card that does not start or play again is not waited on for good: the
  // transmission goes ahead, and the keyed line's stall check says what is
  // wrong and releases it.
  if (s.needed_since && now - *s.needed_since >= kOutputWakeGiveUp) return true;
  return output_flows(now);
}

bool PortAudioDuplexStream::output_resting() const { return impl_->output_resting.load(std::memory_order_relaxed); }

AudioStreamHealth PortAudioDuplexStream::health() const {
  const Impl& s = *impl_;
  constexpr auto relaxed = std::memory_order_relaxed;
  AudioStreamHealth h;
  h.running = running();
  h.sample_rate_hz = s.sample_rate_hz;
  h.has_output = s.has_output;
  // The running total, which reset_health() does not touch. The values below are differences: 1200
  // dropped with a base of 1000 reports 200.
  h.captured_samples = s.captured_samples.load(relaxed);
  h.rx_dropped_samples = s.capture.dropped() - s.base_rx_dropped;
  h.rx_overruns = s.capture.overruns() - s.base_rx_overruns;
  h.tx_underruns = s.tx_underrun_events.load(relaxed) - s.base_tx_underruns;
  h.input_overflows = s.input_overflows.load(relaxed) - s.base_input_overflows;
  h.output_underflows = s.output_underflows.load(relaxed) - s.base_output_underflows;
  return h;
}

// Moves the bases and leaves the counters alone, since a zero written here could be overwritten by
// a callback between its load and its store.
void PortAudioDuplexStream::reset_health() {
  Impl& s = *impl_;
  constexpr auto relaxed = std::memory_order_relaxed;
  s.base_rx_dropped = s.capture.dropped();
  s.base_rx_overruns = s.capture.overruns();
  s.base_tx_underruns = s.tx_underrun_events.load(relaxed);
  s.base_input_overflows = s.input_overflows.load(relaxed);
  s.base_output_underflows = s.output_underflows.load(relaxed);
}

std::uint64_t PortAudioDuplexStream::unplayed_output_samples() const {
  const Impl& s = *impl_;
  if (s.output_stream == nullptr || s.sample_rate_hz == 0) return 0;
  constexpr auto relaxed = std::memory_order_relaxed;
  const std::uint64_t backlog = tx_backlog();
  // A resting stream played all it was given; its clock stands still.
  if (backlog == 0 && s.output_resting.load(relaxed)) return 0;
  const double last_dac = s.last_tx_dac_time.load(relaxed);
  TxPathTrace& trace = tx_path_trace();
  // With the ring empty and this DAC time known to have passed, the answer is 0 without asking the
  // clock. While tracing the shortcut is not taken, so that each such call still leaves a
  // snapshot.
  if (backlog == 0 && last_dac == s.played_out_dac_time.load(relaxed) && !trace.enabled()) return 0;
  const double stream_time = portaudio_api().get_stream_time(s.output_stream);
  const double latency = output_latency_seconds();
  const std::uint64_t estimate = unplayed_output_samples_for(last_dac, backlog, stream_time, s.sample_rate_hz, latency);
  // Remembers the DAC time once the clock has reached it. The next callback that plays stores a
  // later one, and the shortcut stops matching.
  if (backlog == 0 && !(last_dac - stream_time > 0.0)) s.played_out_dac_time.store(last_dac, relaxed);
  if (trace.enabled()) {
    TxPathTraceEntry e;
    e.kind = static_cast<std::uint8_t>(TxPathTraceKind::dac_snapshot);
    // The slot order must match the names in the dac_snapshot row of the trace's layout table.
    e.u[0] = backlog;
    e.u[1] = estimate;
    e.u[2] = s.callback_sequence.load(relaxed);
    e.u[3] = s.callback_samples_planned.load(relaxed);
    e.u[4] = s.callback_samples_actual.load(relaxed);
    e.u[5] = s.callback_plan_mismatches.load(relaxed);
    e.u[6] = s.tx_underrun_events.load(relaxed);
    e.u[7] = s.output_underflows.load(relaxed);
    e.u[8] = s.sample_rate_hz;
    e.d[0] = stream_time;
    e.d[1] = last_dac;
    e.d[2] = latency;
    e.d[3] = s.callback_current_time.load(relaxed);
    e.d[4] = s.callback_output_dac_time.load(relaxed);
    trace.record(e);
  }
  return estimate;
}

std::vector<AudioDeviceInfo> list_audio_devices() {
  // Counts the calls, including those where PortAudio does not initialise.
  g_scan_count.fetch_add(1, std::memory_order_relaxed);
  std::vector<AudioDeviceInfo> devices;
  PortAudioGuard guard;
  if (!guard.initialized()) return devices;
  const PortAudioApi& pa = portaudio_api();
  const PaDeviceIndex count = pa.get_device_count();
  const PaDeviceIndex default_input = pa.get_default_input_device();
  const PaDeviceIndex default_output = pa.get_default_output_device();
  // A negative count is an error code; the loop then does not run and the list is empty.
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = pa.get_device_info(i);
    if (info == nullptr) continue;
    AudioDeviceInfo d;
    // PortAudio's own index, not the place in the list: skipped devices leave gaps.
    d.index = i;
    d.name = info->name != nullptr ? info->name : "";
    const PaHostApiInfo* api = pa.get_host_api_info(info->hostApi);
    d.host_api = api != nullptr && api->name != nullptr ? api->name : "";
    d.max_input_channels = info->maxInputChannels;
    d.max_output_channels = info->maxOutputChannels;
    d.default_sample_rate = info->defaultSampleRate;
    d.is_default_input = i == default_input;
    d.is_default_output = i == default_output;
    devices.push_back(std::move(d));
  }
  return devices;
}

std::uint64_t audio_device_scan_count() { return g_scan_count.load(std::memory_order_relaxed); }

}  // namespace tandrel::platform
