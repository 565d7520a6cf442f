/*
 * Queues frames for one transmitter and decides when each may go out, by urgency with a fairness
 * turn and, if the link leaves channel access to it, by a clear wait and a random draw. enqueue
 * only stores; service does the work, first settling the frame in flight and then handing at most
 * one new frame to the link. Outcomes collect as tokens in three lists that the caller has to
 * poll. Nothing here locks, so calls must be kept from overlapping.
 */
#include "core/ax25/channel_scheduler.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <thread>

namespace tandrel::link::ax25 {
namespace {

using Clock = std::chrono::steady_clock;

ChannelAccessTiming clamped(ChannelAccessTiming t) {
  // Written so that a NaN persistence becomes 0 (never send by chance).
  t.persistence = t.persistence >= 0.0f ? std::min(t.persistence, 1.0f) : 0.0f;
  return t;
}

template <typename T>
std::optional<T> pop_front(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T value = queue.front();
  queue.pop_front();
  return value;
}

}  // namespace

struct Ax25ChannelScheduler::Impl {
  IAx25FrameLink& link;
  ChannelSchedulerConfig config;
  std::deque<ScheduledFrame> queue;
  std::deque<std::uint64_t> transmitted;
  std::deque<std::uint64_t> failed;
  // Tokens of frames that went out although they had been cancelled.
  std::deque<std::uint64_t> cancelled_on_air;

  bool in_flight = false;
  std::uint64_t in_flight_token = 0;
  // Set when the frame in flight is cancelled. The link is not stopped; the flag only changes how
  // the outcome is reported.
  bool withdrawn = false;

  // While armed, the channel has been seen clear since armed_at, and no draw is made before
  // next_draw.
  bool armed = false;
  Clock::time_point armed_at{};
  Clock::time_point next_draw{};

  FramePriority last_class = 3;
  std::uint8_t run_count = 0;
  // State of the xorshift generator in random_unit; it must not be zero.
  std::uint64_t state = 0;
  ChannelSchedulerStats stats;

  Impl(IAx25FrameLink& l, ChannelSchedulerConfig c) : link(l), config(c) {}

  void end_in_flight() {
    in_flight = false;
    in_flight_token = 0;
    withdrawn = false;
  }
};

Ax25ChannelScheduler::Ax25ChannelScheduler(IAx25FrameLink& link, ChannelSchedulerConfig config)
    : impl_(std::make_unique<Impl>(link, config)) {
  ChannelSchedulerConfig& c = impl_->config;
  c.direct = clamped(c.direct);
  c.via_digipeaters = clamped(c.via_digipeaters);
  // A queue limit of 0 would refuse every frame, and a fairness limit of 0 would call for a
  // promotion whenever the urgent class was also the last one sent.
  if (c.max_queued_frames == 0) c.max_queued_frames = 1;
  if (c.fairness_limit == 0) c.fairness_limit = 1;
  std::uint64_t seed = c.random_seed;
  // A given seed makes the draws repeatable; 0 asks for one mixed from several sources.
  if (seed == 0) {
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    seed = ((high & 0xFFFFFFFFu) << 32) | (low & 0xFFFFFFFFu);
    seed ^= static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    seed ^= static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
    // Xorshift maps zero to zero, so a zero seed would make every draw 0 and every persistence
    // test pass.
    if (seed == 0) seed = 0x9e3779b97f4a7c15ull;
  }
  impl_->state = seed;
}

Ax25ChannelScheduler::~Ax25ChannelScheduler() = default;

// Scales the upper 32 bits to the range 0 to 1; an upper half of 0x80000000 gives 0.5. Rounding to
// float can give exactly 1, which a persistence of 1 still lets through.
float Ax25ChannelScheduler::random_unit() {
  std::uint64_t x = impl_->state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  impl_->state = x;
  return static_cast<float>(static_cast<std::uint32_t>(x >> 32)) * 0x1p-32f;
}

// Lower numbers are more urgent, and the strict comparison keeps equals in arrival order. With a
// limit of 3, after three frames of class 1 a waiting class 3 frame goes next, and then class 1
// has its turn again. The queue must not be empty.
std::size_t Ax25ChannelScheduler::next_frame_index() {
  Impl& s = *impl_;
  std::size_t candidate = 0;
  for (std::size_t i = 1; i < s.queue.size(); ++i) {
    if (s.queue[i].priority < s.queue[candidate].priority) candidate = i;
  }
  const FramePriority urgent = s.queue[candidate].priority;
  if (urgent != s.last_class || s.run_count < s.config.fairness_limit) return candidate;
  // The urgent class has had its run: the least urgent class present gets a turn.
  std::size_t promoted = candidate;
  for (std::size_t i = 0; i < s.queue.size(); ++i) {
    if (s.queue[i].priority > s.queue[promoted].priority) promoted = i;
  }
  if (promoted == candidate) return candidate;
  ++s.stats.fairness_promotions;
  return promoted;
}

bool Ax25ChannelScheduler::enqueue(ScheduledFrame frame) {
  Impl& s = *impl_;
  // A refused frame is reported by the return value alone; its token does not reach the failed
  // list.
  if (frame.frame.length == 0 || s.queue.size() >= s.config.max_queued_frames) {
    ++s.stats.dropped;
    return false;
  }
  s.queue.push_back(frame);
  ++s.stats.queued;
  return true;
}

void Ax25ChannelScheduler::service(Clock::time_point now) {
  Impl& s = *impl_;
  s.link.service();
  if (s.in_flight) {
    if (s.link.transmit_failed()) {
      // Whoever cancelled the frame already got true from cancel_token, so its failure is not
      // reported again.
      if (!s.withdrawn) s.failed.push_back(s.in_flight_token);
      s.link.clear_transmit_failure();
      ++s.stats.dropped;
      s.end_in_flight();
      return;
    }
    if (!s.link.transmit_complete()) return;
    // The link can be done with a frame it dropped, so completion alone does not prove that it was
    // sent.
    if (s.link.transmit_dropped()) {
      s.link.clear_transmit_dropped();
      if (!s.withdrawn) s.failed.push_back(s.in_flight_token);
    } else if (s.withdrawn) {
      s.cancelled_on_air.push_back(s.in_flight_token);
    } else {
      s.transmitted.push_back(s.in_flight_token);
    }
    s.end_in_flight();
  }
  if (s.queue.empty()) {
    s.armed = false;
    return;
  }
  // The link may still be sending with no frame in flight here, for example after
  // abandon_in_flight.
  if (!s.link.transmit_complete()) return;

  const FrameLinkCapabilities caps = s.link.capabilities();
  const std::size_t index = next_frame_index();
  const ChannelAccessTiming& timing =
      s.queue[index].digipeater_count == 0 ? s.config.direct : s.config.via_digipeaters;
  if (!caps.link_channel_access) {
    if (caps.reports_channel_busy && s.link.channel_busy()) {
      ++s.stats.busy_deferrals;
      // A busy channel disarms, so the whole clear wait starts over once it is free.
      s.armed = false;
      return;
    }
    if (s.armed) {
      // With a clear wait of 100 ms and slots of 50 ms, the first draw comes 100 ms after arming
      // and, if it fails, the next at 150 ms.
      if (now - s.armed_at < timing.clear_wait || now < s.next_draw) return;
    } else {
      s.armed = true;
      s.armed_at = now;
      s.next_draw = now;
      if (timing.clear_wait.count() > 0) return;
    }
    // At a persistence of 0.25 a draw of 0.2 sends and one of 0.6 waits a slot. Arming stays, so
    // the clear wait is not repeated.
    if (random_unit() > timing.persistence) {
      ++s.stats.persistence_deferrals;
      s.next_draw = now + timing.slot_time;
      return;
    }
  }

  const ScheduledFrame& frame = s.queue[index];
  const std::size_t size = std::min<std::size_t>(frame.frame.length, kMaxPacketBytes);
  const FrameTransmitResult result = s.link.try_transmit_frame(PacketView{frame.frame.bytes.data(), size});
  // Token and priority are copied because erasing from the queue ends the life of the frame
  // reference.
  const std::uint64_t token = frame.token;
  const FramePriority priority = frame.priority;
  switch (result) {
    // The frame stays queued and armed, so a later call tries again.
    case FrameTransmitResult::busy: return;
    case FrameTransmitResult::rejected:
    case FrameTransmitResult::not_connected:
      s.failed.push_back(token);
      s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(index));
      ++s.stats.dropped;
      return;
    case FrameTransmitResult::accepted: break;
  }
  // A link that cannot report completion, or is already done, has its frame counted as transmitted
  // at once.
  if (caps.reports_transmit_complete && !s.link.transmit_complete()) {
    s.in_flight = true;
    s.in_flight_token = token;
    s.withdrawn = false;
  } else {
    s.transmitted.push_back(token);
  }
  s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(index));
  ++s.stats.transmitted;
  if (priority == s.last_class) {
    // Stopping at 255 keeps the counter from wrapping to 0, which would look like a new run.
    if (s.run_count < 255) ++s.run_count;
  } else {
    s.last_class = priority;
    s.run_count = 1;
  }
  s.armed = false;
}

bool Ax25ChannelScheduler::cancel_token(std::uint64_t token) {
  Impl& s = *impl_;
  const auto queued = std::find_if(s.queue.begin(), s.queue.end(), [&](const ScheduledFrame& f) { return f.token == token; });
  if (queued != s.queue.end()) {
    // A frame cancelled in the queue appears in no outcome list; the true returned here is the
    // only notice.
    s.queue.erase(queued);
    ++s.stats.cancelled;
    return true;
  }
  if (s.in_flight && s.in_flight_token == token) {
    // A second cancel of the same frame has nothing left to withdraw.
    if (s.withdrawn) return false;
    s.withdrawn = true;
    ++s.stats.cancelled;
    return true;
  }
  const auto sent = std::find(s.transmitted.begin(), s.transmitted.end(), token);
  if (sent != s.transmitted.end()) {
    // The token moves to the other list, so that the caller does not see a cancelled frame as a
    // normal transmission.
    s.transmitted.erase(sent);
    s.cancelled_on_air.push_back(token);
    ++s.stats.cancelled;
    return true;
  }
  return false;
}

// Gives up waiting for the link's report without telling the link. The token is both returned and
// put on the failed list; a withdrawn frame yields neither, though its state is cleared as well.
std::optional<std::uint64_t> Ax25ChannelScheduler::abandon_in_flight() {
  Impl& s = *impl_;
  if (!s.in_flight) return std::nullopt;
  ++s.stats.dropped;
  const std::uint64_t token = s.in_flight_token;
  const bool withdrawn = s.withdrawn;
  s.end_in_flight();
  if (withdrawn) return std::nullopt;
  s.failed.push_back(token);
  return token;
}

std::optional<std::uint64_t> Ax25ChannelScheduler::poll_transmitted_token() { return pop_front(impl_->transmitted); }

std::optional<std::uint64_t> Ax25ChannelScheduler::poll_failed_token() { return pop_front(impl_->failed); }

std::optional<std::uint64_t> Ax25ChannelScheduler::poll_cancelled_on_air_token() {
  return pop_front(impl_->cancelled_on_air);
}

bool Ax25ChannelScheduler::token_on_air(std::uint64_t token) const {
  const Impl& s = *impl_;
  if (s.in_flight && s.in_flight_token == token) return true;
  // A sent frame counts as on the air until its token is polled.
  return std::find(s.transmitted.begin(), s.transmitted.end(), token) != s.transmitted.end();
}

// Looks at the queue alone; a frame may still be in flight when this is true.
bool Ax25ChannelScheduler::empty() const { return impl_->queue.empty(); }

std::size_t Ax25ChannelScheduler::queued_frames() const { return impl_->queue.size(); }

bool Ax25ChannelScheduler::frame_in_flight() const { return impl_->in_flight; }

std::optional<std::uint64_t> Ax25ChannelScheduler::in_flight_token() const {
  if (!impl_->in_flight) return std::nullopt;
  return impl_->in_flight_token;
}

bool Ax25ChannelScheduler::in_flight_withdrawn() const { return impl_->in_flight && impl_->withdrawn; }

ChannelSchedulerStats Ax25ChannelScheduler::runtime_stats() const { return impl_->stats; }

}  // namespace tandrel::link::ax25
