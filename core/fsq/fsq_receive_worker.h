#pragma once

// The FSQ engine's receive worker: the signal half of listening (resampling,
// the tone banks, equalisers and heads, slot occupancy) on a thread of its
// own, so the pump's thread only runs the session half. Blocks go in through
// a bounded queue and come back in order, each with what its session half
// reads; nothing on the worker touches the session, the stores or the pages.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsq/multi_head_receiver.h"
#include "core/fsq/rx_equalizer.h"
#include "core/fsq/signal_metrics.h"

namespace tandrel {

// What one slot's occupancy detector measured at the end of a block.
struct FsqSlotMeasure {
  bool busy = false;
  double snr_db = 0.0;
  double band_power = 0.0;
  double floor_power = 0.0;
};

// What the meters and pages read from the receive side, as it stood after a block.
struct FsqReceiveMeasures {
  std::vector<FsqSlotMeasure> slots;
  std::vector<SignalMetrics> head_metrics;
  std::vector<NoiseStats> head_noise;
  std::vector<double> head_rx_emphasis;
  bool whole_present = false;
  std::vector<bool> whole_busy;
};

struct FsqReceiveBlock {
  using TimePoint = std::chrono::steady_clock::time_point;

  // In: captured audio at the sound card's rate and when it was pushed.
  std::vector<float> samples;
  TimePoint now{};
  // Blocks were dropped just before this one: the receive side restarts its
  // continuity first, as for a capture loss.
  bool after_loss = false;

  // Out: the receiver's events in the order it raised them, and the measures.
  std::vector<NativeMultiHeadReceiver::HeadEvent> events;
  std::vector<std::pair<std::size_t, native::RxEmphasisEvent>> emphasis_events;
  FsqReceiveMeasures measures;
};

class FsqReceiveWorker {
 public:
  using Run = std::function<void(FsqReceiveBlock&)>;

  // `run` does the signal half of one block; it is called on the worker's
  // thread only, one block at a time, in the order they were submitted.
  // At most `depth` blocks are held, waiting, running or finished. With
  // `batch_samples`, blocks submitted without `prompt` wait until together
  // they hold that many samples, and are then run one after another: a
  // thread woken once for several blocks costs far less than one woken for
  // each, as a core that idles between short bursts runs them slowly.
  FsqReceiveWorker(std::size_t depth, Run run, std::size_t batch_samples = 0);
  ~FsqReceiveWorker();
  FsqReceiveWorker(const FsqReceiveWorker&) = delete;
  FsqReceiveWorker& operator=(const FsqReceiveWorker&) = delete;

  // False, and the block left as it was, when `depth` blocks are held. A
  // prompt block starts at once, with every block waiting before it.
  bool submit(FsqReceiveBlock& block, bool prompt = true);
  // Every block waiting starts at once (and a batch already begun runs on)
  // when the oldest of them was submitted at or before `since`.
  void hurry_if_waiting_since(FsqReceiveBlock::TimePoint since);
  // The oldest finished block, if the oldest submitted one has finished.
  std::optional<FsqReceiveBlock> take_finished();
  // Returns once every submitted block has finished (hurrying them); after
  // it, and until the next submit, the worker touches nothing.
  void wait_idle() const;
  // As wait_idle, but gives up after `limit`; true when the worker is idle.
  bool wait_idle_for(std::chrono::nanoseconds limit) const;
  // Blocks submitted and not yet started.
  std::size_t waiting() const;
  std::size_t held() const;

  // A block to fill and submit: a finished one handed back through recycle
  // when there is one, its buffers emptied but kept, so that listening
  // allocates nothing a block on either thread. Both are the caller's
  // thread's only.
  FsqReceiveBlock spare();
  void recycle(FsqReceiveBlock&& block);

 private:
  void loop();
  // Under mutex_: the waiting blocks may start now.
  bool may_start() const { return !waiting_.empty() && (hurry_ || waiting_samples_ >= batch_samples_); }
  void hurry_locked() const;

  const std::size_t depth_;
  const std::size_t batch_samples_;
  Run run_;
  mutable std::mutex mutex_;
  mutable std::condition_variable work_;
  mutable std::condition_variable idle_;
  std::deque<FsqReceiveBlock> waiting_;
  std::deque<FsqReceiveBlock> finished_;
  bool running_ = false;
  bool stop_ = false;
  std::size_t waiting_samples_ = 0;
  // Set by a prompt block, a hurry or a batch begun; holds until nothing waits.
  mutable bool hurry_ = false;
  // The caller's thread's; a block in the worker and one being taken are all
  // that cycle while it keeps up.
  static constexpr std::size_t kSpares = 2;
  std::vector<FsqReceiveBlock> spares_;
  std::thread thread_;
};

}  // namespace tandrel
