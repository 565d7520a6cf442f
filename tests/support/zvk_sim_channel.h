#pragma once

// A simulated radio channel between two stations for service-level tests.
// Each side hands the channel what it transmits; the channel delivers it to
// the other side after a delay, and drops, duplicates or reorders messages by
// a seeded pattern so a failing run can be repeated exactly. Time is a
// FakeClock the channel advances. The message type is whatever the services
// under test exchange (file messages, mail messages, ...).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/support/fake_clock.h"

namespace keldrin::test {

// The seeded decisions of a lossy channel: one xorshift generator, so a given
// seed and sequence of sends gives the same losses every run.
class SimChannelPattern {
 public:
  explicit SimChannelPattern(std::uint64_t seed);
  // True with the given chance in percent (0 never, 100 always).
  bool chance(unsigned percent);
  // A value in [0, bound) (0 when bound is 0).
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t next();
  std::uint64_t state_;
};

struct SimChannelConfig {
  std::chrono::milliseconds delay{40};
  // Extra random delay in [0, jitter) per message; a jitter larger than the
  // spacing of messages reorders them.
  std::chrono::milliseconds jitter{0};
  unsigned loss_percent = 0;
  unsigned duplicate_percent = 0;
  // Chance that a message is held back by an extra `reorder_delay`, letting
  // later messages overtake it.
  unsigned reorder_percent = 0;
  std::chrono::milliseconds reorder_delay{200};
  std::uint64_t seed = 1;
};

struct SimChannelCounters {
  std::uint64_t sent = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t delivered = 0;
  std::uint64_t blocked = 0;  // sent while the sender's link was cut
};

template <typename Message>
class SimChannel {
 public:
  // The two stations on the channel.
  enum class Side { a = 0, b = 1 };
  using Deliver = std::function<void(Side to, const Message& message, FakeClock::time_point sent_at)>;

  SimChannel(SimChannelConfig config, FakeClock& clock)
      : config_(config), clock_(clock), pattern_(config.seed) {}

  static Side other(Side s) { return s == Side::a ? Side::b : Side::a; }

  // What `from` transmits now.
  void send(Side from, const Message& message) {
    ++counters_.sent;
    if (!link_up_[index(from)]) {
      ++counters_.blocked;
      return;
    }
    if (pattern_.chance(config_.loss_percent)) {
      ++counters_.dropped;
      return;
    }
    schedule(from, message);
    if (pattern_.chance(config_.duplicate_percent)) {
      ++counters_.duplicated;
      schedule(from, message);
    }
  }

  // Cuts (false) or restores (true) everything `from` transmits, as when a
  // station goes off the air.
  void set_link_up(Side from, bool up) { link_up_[index(from)] = up; }

  // Hands every message due by the clock's time to its receiving side, in
  // arrival order (equal times in sending order). Returns how many.
  std::size_t deliver_due(const Deliver& deliver) {
    std::size_t count = 0;
    for (;;) {
      std::size_t best = in_transit_.size();
      for (std::size_t i = 0; i < in_transit_.size(); ++i) {
        const auto& m = in_transit_[i];
        if (m.due > clock_.now()) continue;
        if (best == in_transit_.size() || m.due < in_transit_[best].due ||
            (m.due == in_transit_[best].due && m.order < in_transit_[best].order)) {
          best = i;
        }
      }
      if (best == in_transit_.size()) return count;
      InTransit m = std::move(in_transit_[best]);
      in_transit_.erase(in_transit_.begin() + static_cast<std::ptrdiff_t>(best));
      ++counters_.delivered;
      ++count;
      deliver(m.to, m.message, m.sent_at);
    }
  }

  // Moves the clock on by `step`, delivers what became due and calls `pump`
  // with the new time, until `done` answers true or `limit` of simulated time
  // has passed. Returns whether `done` was reached.
  bool run(FakeClock::duration step, FakeClock::duration limit, const Deliver& deliver,
           const std::function<void(FakeClock::time_point)>& pump, const std::function<bool()>& done) {
    const auto end = clock_.now() + limit;
    while (clock_.now() < end) {
      if (done()) return true;
      clock_.advance(step);
      deliver_due(deliver);
      pump(clock_.now());
    }
    return done();
  }

  bool idle() const { return in_transit_.empty(); }
  std::size_t in_transit() const { return in_transit_.size(); }
  const SimChannelCounters& counters() const { return counters_; }
  FakeClock& clock() { return clock_; }

 private:
  struct InTransit {
    Side to;
    Message message;
    FakeClock::time_point sent_at;
    FakeClock::time_point due;
    std::uint64_t order;
  };

  static std::size_t index(Side s) { return static_cast<std::size_t>(s); }

  void schedule(Side from, const Message& message) {
    auto delay = config_.delay;
    if (config_.jitter.count() > 0) {
      delay += std::chrono::milliseconds(
          static_cast<std::int64_t>(pattern_.below(static_cast<std::uint64_t>(config_.jitter.count()))));
    }
    if (pattern_.chance(config_.reorder_percent)) {
      ++counters_.reordered;
      delay += config_.reorder_delay;
    }
    in_transit_.push_back(InTransit{other(from), message, clock_.now(), clock_.now() + delay, next_order_++});
  }

  SimChannelConfig config_;
  FakeClock& clock_;
  SimChannelPattern pattern_;
  std::vector<InTransit> in_transit_;
  std::uint64_t next_order_ = 0;
  bool link_up_[2] = {true, true};
  SimChannelCounters counters_;
};

}  // namespace keldrin::test
