#include "core/runtimes/ax1200_receive_worker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/audio/flush_denormals.h"

namespace tandrel::ax1200 {

namespace {

// Resets never wait for room: consecutive ones are one, so at most one sits
// before each queued block and one after the last, and one slot more keeps
// the caller's slot apart from the one the worker is reading.
std::size_t ring_size(std::size_t queue_blocks) { return 2 * queue_blocks + 2; }

// The worker wakes for 40 ms of audio at a time, two pump turns' blocks of
// 20 ms, or one block of a sound card that hands over 40 ms or more: half
// the wakes of small blocks, while a frame or the carrier is told at most a
// block later, and a large block is not held back for a second one (nor does
// the worker, after one, wait the timed wait for company). A short block
// that no second follows is taken kWakeWait after the worker last went idle,
// or, once the worker has waited that long for nothing, as soon as it comes.
// A reset, a settle, a full queue and the end wake it at once.
constexpr std::uint64_t kWakeAudioUs = 40000;
constexpr auto kWakeWait = std::chrono::milliseconds(60);

// How long a block sounds; a block without a rate counts as enough to wake.
std::uint64_t block_us(std::size_t samples, std::uint32_t rate) {
  return rate == 0 ? kWakeAudioUs : static_cast<std::uint64_t>(samples) * 1000000u / rate;
}

}  // namespace

Ax1200ReceiveWorker::Ax1200ReceiveWorker(Ax25Afsk1200Modem& transmitter, std::size_t queue_blocks,
                                         std::size_t max_block)
    : tx_(transmitter),
      rx_(transmitter.config()),
      max_block_(max_block),
      queue_blocks_(std::max<std::size_t>(queue_blocks, 1)),
      ring_(ring_size(queue_blocks_)) {
  // The receive half reports the configuration's own notes; the transmit
  // half's copies of them would come twice.
  while (tx_.poll_event()) {
  }
  thread_ = std::thread([this] { run(); });
}

Ax1200ReceiveWorker::~Ax1200ReceiveWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Ax1200ReceiveWorker::run() {
  const platform::FlushDenormals flush;
  std::vector<Out<FrameEvent>> frames;
  std::vector<Out<ModemEvent>> events;
  std::unique_lock lock(mutex_);
  const auto due = [&] { return stop_ || (count_ > 0 && (urgent_ > 0 || enough_audio_queued())); };
  // The last block woke the worker alone: the next will too, so the worker
  // waits for it without the timed wait for company, which would only wake
  // it once more between two such blocks.
  bool long_blocks = false;
  // Woken, it takes every block queued before it waits again.
  bool draining = false;
  for (;;) {
    if (count_ == 0) draining = false;
    bool rest = count_ == 0 && long_blocks;
    if (!rest && !draining && !due()) {
      const bool woken = work_cv_.wait_for(lock, kWakeWait, due);
      ++wakes_;
      if (!woken && count_ == 0) rest = true;
    }
    if (rest) {
      idle_ = true;
      work_cv_.wait(lock, [&] { return stop_ || count_ > 0; });
      ++wakes_;
      idle_ = false;
      if (!due()) {
        work_cv_.wait_for(lock, kWakeWait, due);
        ++wakes_;
      }
    }
    if (stop_) return;
    draining = true;
    // The caller writes only slots past the queued ones, so this one is the
    // worker's until it is popped.
    Entry& e = ring_[head_];
    busy_ = true;
    lock.unlock();
    std::string failure;
    try {
      // The silence passed in the stream the frames polled below come from.
      std::uint64_t passed = silence_.passed() - passed_at_reset_;
      if (e.reset) {
        // A reset hands out the frames of the audio before it that the paths
        // behind RAW decode at the reset. The stream after it starts at
        // index 0 again: the silence passed before would take its indexes
        // below zero, where they wrap round.
        rx_.reset_receive();
        silence_.restart();
        passed_at_reset_ = silence_.passed();
      } else if (!silence_.passes(e.samples.data(), e.samples.size(), e.rate,
                                  [this] { return rx_.receive_at_rest(); })) {
        // The silence passed is left out of the modem's stream, which goes on
        // as if it had been shorter.
        rx_.process_receive_audio(AudioFrameView{e.samples.data(), e.samples.size(), e.rate, e.first_index - passed});
      } else {
        passed = silence_.passed() - passed_at_reset_;
      }
      while (auto f = rx_.poll_frame_event()) {
        if (f->span_sample_rate_hz != 0) {
          f->span_start_sample += passed;
          f->span_end_sample += passed;
        }
        frames.push_back(Out<FrameEvent>{std::move(*f), e.generation});
      }
      while (auto m = rx_.poll_event()) events.push_back(Out<ModemEvent>{std::move(*m), e.generation});
    } catch (const std::exception& x) {
      // A failed allocation must not end the thread or the program.
      failure = x.what();
    }
    lock.lock();
    try {
      for (Out<FrameEvent>& f : frames) done_frames_.push_back(std::move(f));
      for (Out<ModemEvent>& m : events) done_events_.push_back(std::move(m));
    } catch (const std::exception& x) {
      failure = x.what();
    }
    if (!frames.empty() || !events.empty()) handed_back_.fetch_add(1, std::memory_order_release);
    frames.clear();
    events.clear();
    if (!failure.empty() && fault_.empty()) {
      fault_ = "AX1200 receiver failed: " + failure;
      faulted_.store(true, std::memory_order_release);
    }
    if (!e.reset) {
      --audio_queued_;
      audio_us_queued_ -= e.duration_us;
      long_blocks = e.duration_us >= kWakeAudioUs;
    }
    if (e.reset) --urgent_;
    head_ = (head_ + 1) % ring_.size();
    --count_;
    busy_ = false;
    if (count_ == 0) idle_cv_.notify_all();
  }
}

bool Ax1200ReceiveWorker::push_entry(bool reset, const AudioFrameView* audio) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (reset && count_ > 0 && ring_[(head_ + count_ - 1) % ring_.size()].reset) return true;
    // Room is judged under the lock the block is queued under, so a block
    // takes the worker's lock once.
    if (audio != nullptr && audio_queued_ >= queue_blocks_) return false;
    Entry& t = ring_[(head_ + count_) % ring_.size()];
    t.reset = reset;
    t.generation = generation_;
    if (audio != nullptr) {
      t.samples.assign(audio->samples, audio->samples + audio->count);
      t.first_index = audio->first_sample_index;
      t.rate = audio->sample_rate_hz;
      t.duration_us = block_us(audio->count, audio->sample_rate_hz);
      ++audio_queued_;
      audio_us_queued_ += t.duration_us;
    } else {
      t.samples.clear();
      ++urgent_;
    }
    ++count_;
    wake = reset || enough_audio_queued() || idle_;
  }
  if (wake) work_cv_.notify_one();
  return true;
}

bool Ax1200ReceiveWorker::offer(AudioFrameView audio) {
  if (audio.count == 0) return true;
  if (audio.samples == nullptr || audio.count > max_block_) {
    ++dropped_blocks_;
    return false;
  }
  if (!push_entry(false, &audio)) {
    ++dropped_blocks_;
    return false;
  }
  return true;
}

bool Ax1200ReceiveWorker::enough_audio_queued() const {
  return audio_us_queued_ >= kWakeAudioUs || audio_queued_ >= queue_blocks_;
}

std::uint64_t Ax1200ReceiveWorker::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void Ax1200ReceiveWorker::settle() {
  std::unique_lock lock(mutex_);
  ++urgent_;
  work_cv_.notify_one();
  idle_cv_.wait(lock, [&] { return count_ == 0; });
  --urgent_;
}

std::string Ax1200ReceiveWorker::take_fault() {
  if (!faulted_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  faulted_.store(false, std::memory_order_relaxed);
  return std::exchange(fault_, std::string{});
}

void Ax1200ReceiveWorker::import() {
  frames_.clear();
  events_.clear();
  frames_read_ = 0;
  events_read_ = 0;
  // Polled several times a pump turn, most of them with nothing decoded
  // since: the worker's lock, which its thread takes at every block, is
  // taken only once it has handed something back.
  if (handed_back_.load(std::memory_order_acquire) == imported_) return;
  std::lock_guard lock(mutex_);
  imported_ = handed_back_.load(std::memory_order_relaxed);
  frames_.swap(done_frames_);
  events_.swap(done_events_);
}

const ModemConfig& Ax1200ReceiveWorker::config() const { return tx_.config(); }

void Ax1200ReceiveWorker::restart_generation() {
  ++generation_;
  frames_.clear();
  events_.clear();
  frames_read_ = 0;
  events_read_ = 0;
}

void Ax1200ReceiveWorker::reconfigure(const ModemConfig& config) {
  settle();
  restart_generation();
  {
    // The worker is idle and takes nothing before the next entry.
    std::lock_guard lock(mutex_);
    rx_.reconfigure(config);
    done_frames_.clear();
    done_events_.clear();
  }
  tx_.reconfigure(config);
  while (tx_.poll_event()) {
  }
}

void Ax1200ReceiveWorker::reset_receive() {
  restart_generation();
  push_entry(true, nullptr);
}

void Ax1200ReceiveWorker::reset_transmit() { tx_.reset_transmit(); }

void Ax1200ReceiveWorker::process_receive_audio(AudioFrameView audio) { offer(audio); }

std::optional<FrameEvent> Ax1200ReceiveWorker::poll_frame_event() {
  // The host drains frames, then status events: taking the worker's output
  // only once both are out keeps a block's frames and events together.
  if (frames_read_ == frames_.size() && events_read_ == events_.size()) import();
  while (frames_read_ < frames_.size()) {
    Out<FrameEvent>& o = frames_[frames_read_++];
    if (o.generation == generation_) return std::move(o.value);
  }
  return std::nullopt;
}

std::optional<ModemEvent> Ax1200ReceiveWorker::poll_event() {
  while (events_read_ < events_.size()) {
    Out<ModemEvent>& o = events_[events_read_++];
    if (o.generation == generation_) return std::move(o.value);
  }
  return tx_.poll_event();
}

ModemRuntimeStats Ax1200ReceiveWorker::runtime_stats() const {
  ModemRuntimeStats s = rx_.runtime_stats();
  const ModemRuntimeStats t = tx_.runtime_stats();
  s.transmit_discontinuities = t.transmit_discontinuities;
  s.sample_rate_mismatches += t.sample_rate_mismatches;
  s.event_queue_drops += t.event_queue_drops;
  s.diagnostic_queue_drops += t.diagnostic_queue_drops;
  return s;
}

// As runtime_stats: the receiving modem's drops (the sending one queues no frames).
std::uint64_t Ax1200ReceiveWorker::frame_queue_drops() const { return rx_.frame_queue_drops(); }

bool Ax1200ReceiveWorker::channel_busy() const { return rx_.channel_busy(); }
bool Ax1200ReceiveWorker::packet_signal_active() const { return rx_.packet_signal_active(); }
void Ax1200ReceiveWorker::begin_transmit(std::string_view text) { tx_.begin_transmit(text); }
bool Ax1200ReceiveWorker::begin_transmit_frame(PacketView frame) { return tx_.begin_transmit_frame(frame); }
std::size_t Ax1200ReceiveWorker::render_transmit_audio(MutableAudioFrameView audio) {
  return tx_.render_transmit_audio(audio);
}
bool Ax1200ReceiveWorker::transmit_complete() const { return tx_.transmit_complete(); }

}  // namespace tandrel::ax1200
