/*
 * Cuts each captured block into pieces of at most maximum_block samples and hands them to the
 * lanes, numbered by one running index. The index also moves on for withheld audio, so a delivered
 * piece carries its true place in the capture stream. Withholding begins with
 * set_local_transmitting; a release that has to wait is kept as a time or a sample index and acted
 * on inside push_rx_audio, when a piece reaches it. Both the start and the end of withholding go
 * through restart_lanes, which raises the epoch and resets the lanes before they see another
 * piece.
 */
#include "core/hx48/multi_receive_fanout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/runtimes/ax1200_radio_runtime.h"

namespace tandrel {
namespace {

constexpr std::uint64_t kFanoutIndexMax = std::numeric_limits<std::uint64_t>::max();

class FsqReceiveLane final : public IReceiveLane {
 public:
  explicit FsqReceiveLane(FsqEngine& engine) : engine_(engine) {}
  ReceiveSource source() const override { return ReceiveSource::fsq; }
  // The FSQ engine numbers its own samples.
  void push_rx_audio(const float* samples, std::uint64_t count, std::uint64_t,
                     std::chrono::steady_clock::time_point time) override {
    engine_.push_rx_audio(samples, static_cast<std::size_t>(count), time);
  }
  void reset_rx_continuity(AudioFaultReason reason) override {
    // None, the reason used around the station's own transmissions, becomes false; every other
    // reason becomes true.
    engine_.reset_rx_continuity(reason != AudioFaultReason::None);
  }

 private:
  FsqEngine& engine_;
};

// The AX1200 and HX48 runtimes take the fan-out's shared sample index and
// restart their continuity the same way.
template <typename Runtime, ReceiveSource kSource>
class IndexedReceiveLane final : public IReceiveLane {
 public:
  explicit IndexedReceiveLane(Runtime& runtime) : runtime_(runtime) {}
  ReceiveSource source() const override { return kSource; }
  void push_rx_audio(const float* samples, std::uint64_t count, std::uint64_t first_sample_index,
                     std::chrono::steady_clock::time_point time) override {
    runtime_.push_rx_audio_indexed(samples, static_cast<std::size_t>(count), first_sample_index, time);
  }
  void reset_rx_continuity(AudioFaultReason reason) override { runtime_.reset_rx_continuity(reason); }

 private:
  Runtime& runtime_;
};

using Ax1200ReceiveLane = IndexedReceiveLane<Ax1200RadioRuntime, ReceiveSource::ax1200>;
using Hx48ReceiveLane = IndexedReceiveLane<Hx48RadioRuntime, ReceiveSource::hx48>;

}  // namespace

// The lanes keep references, so the engine and runtimes must outlive the fan-out. The slot numbers
// used here are the values of ReceiveSource, and validate_lanes throws if the two disagree.
MultiReceiveFanout::MultiReceiveFanout(const MultiReceiveFanoutOptions& options, FsqEngine* fsq,
                                       Ax1200RadioRuntime* ax1200, Hx48RadioRuntime* hx48)
    : options_(options) {
  validate_options();
  if (fsq != nullptr) owned_[0] = std::make_unique<FsqReceiveLane>(*fsq);
  if (ax1200 != nullptr) owned_[1] = std::make_unique<Ax1200ReceiveLane>(*ax1200);
  if (hx48 != nullptr) owned_[2] = std::make_unique<Hx48ReceiveLane>(*hx48);
  for (std::size_t i = 0; i < kSources; ++i) lanes_[i] = owned_[i].get();
  validate_lanes();
}

MultiReceiveFanout::MultiReceiveFanout(const MultiReceiveFanoutOptions& options,
                                       const std::array<IReceiveLane*, kSources>& lanes)
    : options_(options), lanes_(lanes) {
  validate_options();
  validate_lanes();
}

MultiReceiveFanout::~MultiReceiveFanout() {
  // With lanes supplied by the caller every owned_ slot is null, so this loop leaves them alone.
  for (std::size_t i = kSources; i-- > 0;) owned_[i].reset();
}

void MultiReceiveFanout::validate_options() const {
  // push_rx_audio divides by the rate, and with a maximum block of zero its pieces would hold no
  // samples and its loop would never end.
  if (options_.device_sample_rate_hz == 0 || options_.maximum_block == 0) {
    throw std::invalid_argument("MultiReceiveFanout: rate and maximum block must be nonzero");
  }
}

void MultiReceiveFanout::validate_lanes() const {
  for (std::size_t i = 0; i < kSources; ++i) {
    if (lanes_[i] != nullptr && static_cast<std::size_t>(lanes_[i]->source()) != i) {
      throw std::invalid_argument("MultiReceiveFanout: lane is in the wrong source slot");
    }
  }
}

bool MultiReceiveFanout::source_enabled(ReceiveSource source) const {
  const auto i = static_cast<std::size_t>(source);
  // The range test comes first, so a value outside the enum reads as disabled instead of indexing
  // past lanes_.
  return i < kSources && lanes_[i] != nullptr;
}

void MultiReceiveFanout::report(std::string message) {
  // A refused block does not move sample_index_, so the event carries the index that block would
  // have started at. When the queue has no room the event is lost and only counted.
  if (!events_.push(MultiReceiveFanoutEvent{std::move(message), sample_index_})) ++events_dropped_;
}

std::optional<MultiReceiveFanoutEvent> MultiReceiveFanout::poll_event() { return events_.pop(); }

void MultiReceiveFanout::restart_lanes(AudioFaultReason reason) {
  // The epoch rises even when no lane is present.
  ++epoch_;
  for (auto* lane : lanes_) {
    if (lane != nullptr) lane->reset_rx_continuity(reason);
  }
}

void MultiReceiveFanout::deliver(const float* samples, std::uint64_t count, std::uint64_t first_index,
                                 TimePoint time) {
  for (auto* lane : lanes_) {
    if (lane != nullptr) lane->push_rx_audio(samples, count, first_index, time);
  }
}

void MultiReceiveFanout::push_rx_audio(const float* samples, std::uint64_t count, TimePoint time) {
  if (count == 0) return;
  // Bad input from the capture path is reported, never thrown into the pump.
  if (samples == nullptr) {
    report("MultiReceiveFanout: null audio block");
    return;
  }
  // Subtracting from the maximum keeps the test itself from wrapping. It covers the whole block
  // before the loop starts, so a block is never delivered in part and then refused.
  if (count > kFanoutIndexMax - sample_index_) {
    report("MultiReceiveFanout: sample index overflow");
    return;
  }
  const double rate = options_.device_sample_rate_hz;
  for (std::uint64_t o = 0; o < count;) {
    const std::uint64_t n = std::min(options_.maximum_block, count - o);
    const std::uint64_t first = sample_index_;
    // Counted before the branches below, so the pieces they skip still use up their indexes.
    sample_index_ += n;
    // `time` belongs to the block's last sample, so a piece's time steps back by the samples that
    // follow it. For 1200 samples at 48000 Hz with a maximum of 480, the pieces hold 480, 480 and
    // 240 samples and end 15, 5 and 0 ms before `time`.
    const auto after = static_cast<double>(count - o - n);
    const TimePoint piece_time = time - std::chrono::nanoseconds(static_cast<std::int64_t>(after / rate * 1e9));
    const float* piece = samples + o;
    o += n;
    // release_index_set_ is true only while release_pending_ is, and release_pending_ only while
    // erased_ is.
    if (release_pending_ && release_index_set_) {
      // The release index is the first sample to deliver, so a piece that ends just before it is
      // still withheld whole.
      if (release_index_ >= first + n) continue;
      release_index_set_ = false;
      release_pending_ = false;
      erased_ = false;
      restart_lanes(AudioFaultReason::None);
      // A piece of 480 samples starting at 1000 with the release at 1200 gives s = 200, so 280
      // samples go out under index 1200. A release that already lies behind the piece gives 0.
      // Later pieces of the block take the last branch.
      const std::uint64_t s = release_index_ > first ? release_index_ - first : 0;
      deliver(piece + s, n - s, first + s, piece_time);
    } else if (release_pending_) {
      // A release by time works on whole pieces, judged by the time of their last sample.
      if (piece_time < release_at_) continue;
      release_pending_ = false;
      erased_ = false;
      restart_lanes(AudioFaultReason::None);
      deliver(piece, n, first, piece_time);
    } else if (!erased_) {
      deliver(piece, n, first, piece_time);
    }
  }
}

void MultiReceiveFanout::set_local_transmitting(bool transmitting, TimePoint now) {
  if (transmitting) {
    // Keying again during the guard cancels the waiting release. erased_ is still set then, so the
    // lanes are not restarted a second time.
    release_pending_ = false;
    release_index_set_ = false;
    if (!erased_) {
      erased_ = true;
      restart_lanes(AudioFaultReason::None);
    }
    return;
  }
  // A repeated end does not push the guard further out, and a release index already set by
  // end_local_transmission_at stays in force.
  if (!erased_ || release_pending_) return;
  if (options_.guard_ms <= 0) {
    release_index_set_ = false;
    erased_ = false;
    restart_lanes(AudioFaultReason::None);
    return;
  }
  release_pending_ = true;
  release_at_ = now + std::chrono::milliseconds(options_.guard_ms);
}

void MultiReceiveFanout::set_local_transmitting(bool transmitting) {
  release_pending_ = false;
  release_index_set_ = false;
  // Only a real change restarts the lanes. Passing false while a guard is running ends it at once.
  if (transmitting != erased_) {
    erased_ = transmitting;
    restart_lanes(AudioFaultReason::None);
  }
}

void MultiReceiveFanout::end_local_transmission_at(std::uint64_t index) {
  // Has an effect only while input is withheld, so the start of the transmission must have been
  // announced first.
  if (!erased_) return;
  // In long double so that no guard, however long, wraps the product.
  const long double guard_samples = std::floor(static_cast<long double>(std::max<std::int64_t>(options_.guard_ms, 0)) *
                                               options_.device_sample_rate_hz / 1000.0L);
  if (guard_samples > static_cast<long double>(kFanoutIndexMax - index)) {
    throw std::overflow_error("MultiReceiveFanout: sample index overflow");
  }
  const auto guard = static_cast<std::uint64_t>(guard_samples);
  if (guard > kFanoutIndexMax - index) throw std::overflow_error("MultiReceiveFanout: sample index overflow");
  const std::uint64_t release = index + guard;
  // Of two release indexes the earlier one stands. A release waiting on a time is replaced by the
  // index.
  if (release_pending_ && release_index_set_ && release_index_ <= release) return;
  release_pending_ = true;
  release_index_set_ = true;
  release_index_ = release;
}

void MultiReceiveFanout::reset_rx_continuity() { restart_lanes(AudioFaultReason::SampleIndexDiscontinuity); }

void MultiReceiveFanout::skip_rx_samples(std::uint64_t count) {
  if (count == 0) return;
  if (count > kFanoutIndexMax - sample_index_) throw std::overflow_error("MultiReceiveFanout: sample index overflow");
  // Moves on while input is withheld too. At index 1000, skipping 500 makes the next piece start
  // at 1500, and the lanes hear of the gap before it arrives.
  sample_index_ += count;
  restart_lanes(AudioFaultReason::SampleIndexDiscontinuity);
}

void MultiReceiveFanout::new_epoch(AudioFaultReason reason) { restart_lanes(reason); }

}  // namespace tandrel
