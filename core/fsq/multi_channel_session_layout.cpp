// Construction, layout, reshape and the state queries of the multi-channel session.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/fsq/fsq_mode.h"
#include "core/fsq/multi_channel_session_impl.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel {

namespace {

// The return after the switch keeps the result defined for a value outside the four enumerators;
// such a value counts as 3.0 baud per lane.
double per_lane_rate(Speed speed) {
  switch (speed) {
    case Speed::baud2:
      return 2.0;
    case Speed::baud3:
      return 3.0;
    case Speed::baud4_5:
      return 4.5;
    case Speed::baud6:
      return 6.0;
  }
  return 3.0;
}

// One head of a plan as the reshape compares heads: the implicit plan has
// one single-lane head without a speed at each slot centre.
struct HeadShape {
  double center_hz = 0.0;
  std::optional<Speed> speed;
  std::uint32_t lanes = 1;
};

// Keeps the order of the plan, so an index into the result is also a head index. The reshape
// relies on this when it pairs old_shapes[i] with sessions[i].
std::vector<HeadShape> head_shapes(const std::vector<Slot>& slots, const std::vector<ReceiveHead>& heads) {
  std::vector<HeadShape> out;
  if (heads.empty()) {
    for (const Slot& s : slots) out.push_back({s.center_hz, std::nullopt, 1});
  } else {
    for (const ReceiveHead& h : heads) out.push_back({h.center_hz, h.speed, h.lanes});
  }
  return out;
}

}  // namespace

// Text made up of blanks gives an empty string: the first loop runs b up to e, and the second then
// stops at once. A 15 with a space before it and a line end after it gives "15". The result is a
// copy, so it may outlive the view.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Works from its arguments alone, because the constructor calls it while members are still being
// built and reshape calls it for a plan that isn't adopted yet. With no anchor slot, compat_slot
// stays unset.
SlotCoordinator::Options MultiChannelSession::Impl::coordinator_options(const std::vector<Slot>& slots,
                                                                         std::int64_t sticky_seconds) {
  SlotCoordinator::Options o;
  o.slot_count = slots.size();
  // The same anchor rule as the head plan, so the compat slot is the slot the
  // extra heads hang on.
  if (const auto anchor = head_plan_anchor_slot(slots)) {
    const std::int32_t index = slots[*anchor].index;
    // A negative index can never be a slot; leave it to the coordinator's range check.
    o.compat_slot = index < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(index);
  }
  o.sticky_seconds = sticky_seconds;
  return o;
}

WallTime MultiChannelSession::Impl::wall_now() const {
  if (wall_clock) return wall_clock();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The coordinator's initialiser reads options, so options must stay declared ahead of coordinator
// in the class: members are built in declaration order. A plan that compute_layout turns down
// makes the constructor throw.
MultiChannelSession::Impl::Impl(MultiChannelSessionOptions o, WallClock clock)
    : wall_clock(std::move(clock)),
      options(std::move(o)), coordinator(coordinator_options(options.slots, options.sticky_seconds)) {
  echo_gate = EchoGate(options.auto_reply.echo);
  const std::uint32_t x = options.seed * 0x9E3779B1u;
  // next_jitter shifts and xors its state, so a state of zero would yield zero for ever. The xor
  // gives zero exactly when x equals jitter_state, and that case starts from 1 instead.
  jitter_state = x == jitter_state ? 1u : (jitter_state ^ x);
  for (const std::string& g : options.subscribed_groups) subscribed_group_keys.push_back(lowered(g));
  layout = compute_layout(options.slots, options.heads);
  // Heads are numbered in plan order and their key prefixes are "h0/", "h1/" and so on.
  // key_prefixes and the three per-head vectors below run parallel to sessions, so they must
  // change size together.
  for (std::uint64_t j = 0; j < layout.head_slot.size(); ++j) {
    sessions.push_back(make_head_session(j));
    std::string prefix = "h";
    prefix += std::to_string(j);
    prefix += '/';
    key_prefixes.push_back(std::move(prefix));
  }
  head_ticked_at.assign(sessions.size(), TimePoint{});
  head_receptions.assign(sessions.size(), HeadReception{});
  head_views.assign(sessions.size(), HeadView{});
}

std::unique_ptr<FsqProtocolSession> MultiChannelSession::Impl::make_head_session(std::uint64_t head) const {
  FsqSessionOptions s;
  s.station = options.station;
  s.enabled = options.enabled;
  s.recent_window_s = options.recent_window_s;
  s.forget_after_s = options.forget_after_s;
  s.backoff_min_ms = options.backoff_min_ms;
  s.backoff_max_ms = options.backoff_max_ms;
  s.prepare_ms = options.prepare_ms;
  s.ptt_tail_ms = options.ptt_tail_ms;
  s.idle_interval_s = 0;
  s.seed = options.seed + static_cast<std::uint32_t>(head);
  s.max_messages = options.max_messages;
  s.receive_hold_ms = options.receive_hold_ms;
  auto session = std::make_unique<FsqProtocolSession>(std::move(s), wall_clock);
  if (ptt_tail_override) session->set_ptt_tail(*ptt_tail_override);
  return session;
}

// Fills a local Layout and throws before returning it, so a refused plan leaves the session as it
// was. With heads on slots 0, 0 and 1, head_slot is {0, 0, 1} and slot_heads is {{0, 1}, {2}}.
// With no heads, head i sits on slot i.
MultiChannelSession::Impl::Layout MultiChannelSession::Impl::compute_layout(const std::vector<Slot>& slots,
                                                                            const std::vector<ReceiveHead>& heads) {
  if (slots.empty()) throw std::invalid_argument("MultiChannelSession: empty slot plan");
  Layout l;
  const std::uint64_t slot_count = slots.size();
  if (heads.empty()) {
    for (std::uint64_t i = 0; i < slot_count; ++i) l.head_slot.push_back(i);
  } else {
    for (const ReceiveHead& h : heads) {
      if (h.slot < 0 || static_cast<std::uint64_t>(h.slot) >= slot_count) {
        throw std::invalid_argument("MultiChannelSession: head on a slot the plan does not have");
      }
      l.head_slot.push_back(static_cast<std::uint64_t>(h.slot));
    }
  }
  l.slot_heads.resize(slot_count);
  for (std::uint64_t i = 0; i < l.head_slot.size(); ++i) l.slot_heads[l.head_slot[i]].push_back(i);
  l.slot_own_head.resize(slot_count);
  for (std::uint64_t s = 0; s < slot_count; ++s) {
    if (heads.empty()) {
      l.slot_own_head[s] = s;
      continue;
    }
    // Each slot needs an own-mode head, because slot_own_head is read later without a check, for
    // instance when reshape looks for a head to take over heard stations.
    const auto own = own_mode_head_for_slot(heads, static_cast<int>(s));
    if (!own) throw std::invalid_argument("MultiChannelSession: slot with no own-mode head");
    l.slot_own_head[s] = *own;
  }
  l.wider_than_own.assign(l.head_slot.size(), false);
  if (!heads.empty()) {
    for (std::uint64_t i = 0; i < heads.size(); ++i) {
      const ReceiveHead& own = heads[l.slot_own_head[l.head_slot[i]]];
      // True for a head with more lanes than its slot's own head: beside a single-lane own head, a
      // three-lane head is marked and another single-lane head isn't.
      l.wider_than_own[i] = own.lanes < heads[i].lanes;
    }
  }
  return l;
}

// A known mode's own baud wins over the product. Otherwise the lanes multiply the rate, so two
// lanes at baud4_5 would give 9.0, and zero lanes count as one.
double fsq_symbol_rate(Speed speed, std::uint32_t lanes) {
  if (const auto mode = fsq_mode_for(speed, lanes)) return fsq_mode_info(*mode).baud;
  return (lanes == 0 ? 1.0 : static_cast<double>(lanes)) * per_lane_rate(speed);
}

double MultiChannelSession::Impl::head_symbol_rate(std::uint64_t head) const {
  if (head >= options.heads.size()) return 2.0;
  return fsq_symbol_rate(options.heads[head].speed, options.heads[head].lanes);
}

double MultiChannelSession::Impl::head_bandwidth_hz(std::uint64_t head) const {
  if (head >= options.heads.size()) return fsq_occupied_bandwidth_hz(Speed::baud3, 1);
  return fsq_occupied_bandwidth_hz(options.heads[head].speed, options.heads[head].lanes);
}

std::optional<FsqMode> MultiChannelSession::Impl::head_mode(std::uint64_t head) const {
  if (head >= options.heads.size()) return std::nullopt;
  return options.heads[head].mode;
}

bool MultiChannelSession::Impl::any_slot_busy() const {
  return coordinator.clear_slot_count() < coordinator.options().slot_count;
}

// Gives 0 when a reshape may go ahead, 1 while something is dispatched or a head is transmitting,
// 2 while messages, replies or actions are queued, 3 while a head is receiving; the lowest that
// applies is returned. Queued work refers to heads by index, and a reshape renumbers heads, so it
// has to drain first.
int MultiChannelSession::Impl::reshape_blocker(TimePoint now) const {
  if (dispatched) return 1;
  for (const auto& s : sessions) {
    if (s->tx_phase() != TxPhase::Idle) return 1;
  }
  if (!pending.empty() || !deferred_replies.empty() || !group_answers.empty() || !actions.empty()) return 2;
  for (const auto& s : sessions) {
    if (s->receive_active(now)) return 3;
  }
  return 0;
}

bool MultiChannelSession::Impl::reshape(Reshape r, TimePoint now) {
  // Everything that can refuse is checked before any state is replaced.
  if (reshape_blocker(now) != 0) return false;
  Layout new_layout;
  try {
    new_layout = compute_layout(r.slots, r.heads);
  } catch (const std::invalid_argument&) {
    return false;
  }
  const SlotCoordinator::Options new_coordinator = coordinator_options(r.slots, options.sticky_seconds);
  if (new_coordinator.compat_slot && *new_coordinator.compat_slot >= new_coordinator.slot_count) return false;
  const std::uint64_t fallback_slot = new_coordinator.compat_slot.value_or(0);

  // Slot images: the nearest new slot within 50 Hz, the later one on a tie.
  const std::vector<Slot>& old_slots = options.slots;
  // An old slot with no new slot in range keeps an empty entry. For an old centre at 1500 Hz, new
  // ones at 1460 and 1540 are both 40 Hz off, and the <= picks 1540.
  std::vector<std::optional<std::size_t>> slot_map(old_slots.size());
  for (std::size_t s = 0; s < old_slots.size(); ++s) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t n = 0; n < r.slots.size(); ++n) {
      const double d = std::fabs(r.slots[n].center_hz - old_slots[s].center_hz);
      if (d <= 50.0 && d <= best) {
        best = d;
        slot_map[s] = n;
      }
    }
  }

  const bool old_explicit = !options.heads.empty();
  const bool new_explicit = !r.heads.empty();
  const std::vector<HeadShape> old_shapes = head_shapes(options.slots, options.heads);
  const std::vector<HeadShape> new_shapes = head_shapes(r.slots, r.heads);
  const std::uint64_t new_count = new_layout.head_slot.size();
  const std::uint64_t old_count = sessions.size();
  // The two vectors are inverses: inherits goes from new head to old, heir_of_old from old to new.
  // Both stay empty when one plan is explicit and the other implicit, so the old heads are then
  // all retired.
  std::vector<std::optional<std::uint64_t>> inherits(new_count);
  std::vector<std::optional<std::uint64_t>> heir_of_old(old_count);
  if (old_explicit == new_explicit) {
    for (std::uint64_t j = 0; j < new_count; ++j) {
      for (std::uint64_t i = 0; i < old_count; ++i) {
        // A session is moved to its heir below, so it may have one heir at most. Without this
        // skip, two new heads at the same centre would both claim it.
        if (heir_of_old[i]) continue;
        if (!(std::fabs(old_shapes[i].center_hz - new_shapes[j].center_hz) < 0.5)) continue;
        if (new_explicit && (old_shapes[i].speed != new_shapes[j].speed || old_shapes[i].lanes != new_shapes[j].lanes)) {
          continue;
        }
        inherits[j] = i;
        heir_of_old[i] = j;
        break;
      }
    }
  }

  // Build the new session list; new sessions are made before anything old is touched.
  const std::uint32_t generation = reshape_generation + 1;
  std::vector<std::unique_ptr<FsqProtocolSession>> new_sessions(new_count);
  std::vector<std::string> new_prefixes(new_count);
  for (std::uint64_t j = 0; j < new_count; ++j) {
    if (inherits[j]) continue;
    new_sessions[j] = make_head_session(j);
    std::string prefix = "h";
    prefix += std::to_string(j);
    prefix += '.';
    // The generation sets new keys apart from those of earlier heads with the same index: after a
    // second reshape a new head 1 gets "h1.2/", not "h1/". An inheriting head keeps its old
    // prefix, even when its index changes.
    prefix += std::to_string(generation);
    prefix += '/';
    new_prefixes[j] = std::move(prefix);
  }

  // Nothing below can fail but for memory.
  reshape_generation = generation;
  for (std::uint64_t j = 0; j < new_count; ++j) {
    if (!inherits[j]) continue;
    // Leaves a null pointer behind in sessions, so from here on an old session may be used only
    // when it has no heir, as the next loop checks.
    new_sessions[j] = std::move(sessions[*inherits[j]]);
    new_prefixes[j] = key_prefixes[*inherits[j]];
  }
  for (std::uint64_t i = 0; i < old_count; ++i) {
    if (heir_of_old[i]) continue;
    // Rendered while key_prefixes and layout still describe the old plan, because i is an old head
    // index.
    const SessionSnapshot snap = sessions[i]->snapshot();
    for (const ConversationMessage& m : snap.messages) {
      if (auto row = render_head_message(i, m)) keep_message(retired_messages, std::move(*row));
    }
    // Who takes over what this head heard.
    std::optional<std::uint64_t> taker;
    if (!old_explicit && !new_explicit) {
      double best = std::numeric_limits<double>::infinity();
      for (std::uint64_t n = 0; n < r.slots.size(); ++n) {
        const double d = std::fabs(r.slots[n].center_hz - old_shapes[i].center_hz);
        if (d < best) {
          best = d;
          taker = new_layout.slot_own_head[n];
        }
      }
    } else if (old_explicit && new_explicit) {
      double best = std::numeric_limits<double>::infinity();
      for (std::uint64_t j = 0; j < new_count; ++j) {
        if (new_shapes[j].speed != old_shapes[i].speed || new_shapes[j].lanes != old_shapes[i].lanes) continue;
        const double d = std::fabs(new_shapes[j].center_hz - old_shapes[i].center_hz);
        if (d < best) {
          best = d;
          taker = j;
        }
      }
    }
    // Reached when the plans differ in kind or no head of the same speed and lane count remains.
    // The image slot's own head takes over, or the fallback slot's when the old slot has no image.
    if (!taker) {
      const std::uint64_t old_slot = layout.head_slot[i];
      const std::uint64_t image = old_slot < slot_map.size() && slot_map[old_slot] ? *slot_map[old_slot] : fallback_slot;
      taker = new_layout.slot_own_head[image];
    }
    // Needs new_sessions filled in full, which is why the inherited sessions are moved in before
    // this loop.
    new_sessions[*taker]->adopt_heard(*sessions[i]);
  }

  // A decode entry follows its head to the new index; one whose head is retired has no session
  // left and is dropped.
  for (auto it = decodes.begin(); it != decodes.end();) {
    if (it->second.head < old_count && heir_of_old[it->second.head]) {
      it->second.head = *heir_of_old[it->second.head];
      ++it;
    } else {
      it = decodes.erase(it);
    }
  }

  // Per-head bookkeeping follows its session.
  std::vector<TimePoint> ticked(new_count, TimePoint{});
  std::vector<HeadReception> receptions(new_count);
  for (std::uint64_t j = 0; j < new_count; ++j) {
    if (!inherits[j]) continue;
    ticked[j] = head_ticked_at[*inherits[j]];
    receptions[j] = std::move(head_receptions[*inherits[j]]);
  }

  sessions = std::move(new_sessions);
  key_prefixes = std::move(new_prefixes);
  layout = std::move(new_layout);
  head_ticked_at = std::move(ticked);
  head_receptions = std::move(receptions);
  // Views aren't carried over, even for inherited heads, since head indexes and slots may have
  // shifted.
  head_views.assign(new_count, HeadView{});
  ++render_revision;

  coordinator.reshape(new_coordinator, slot_map);
  // old_slots refers to options.slots, so from this line on it would show the new plan; the
  // mapping work has to be finished by here.
  options.slots = std::move(r.slots);
  options.heads = std::move(r.heads);
  options.whole_channel_wait = r.whole_channel_wait;
  options.capability_token = std::move(r.capability_token);
  options.auto_reply.software = std::move(r.software);
  whole_channel_clear = true;
  holding_for_clear_channel = false;
  clear_wait_started = false;
  return true;
}

// ---- Public forwarding -------------------------------------------------------

MultiChannelSession::MultiChannelSession(MultiChannelSessionOptions options, WallClock wall_clock)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(wall_clock))) {}

// Defined here, where Impl is a complete type; unique_ptr can't destroy an incomplete one.
MultiChannelSession::~MultiChannelSession() = default;

bool MultiChannelSession::reshape(Reshape reshape, TimePoint now) { return impl_->reshape(std::move(reshape), now); }

int MultiChannelSession::reshape_blocker(TimePoint now) const { return impl_->reshape_blocker(now); }

std::uint64_t MultiChannelSession::slot_count() const { return impl_->layout.slot_heads.size(); }

std::uint64_t MultiChannelSession::head_count() const { return impl_->sessions.size(); }

std::uint64_t MultiChannelSession::head_slot(std::uint64_t head) const {
  return head < impl_->layout.head_slot.size() ? impl_->layout.head_slot[head] : 0;
}

bool MultiChannelSession::slot_busy(std::uint64_t slot, TimePoint now) const {
  if (slot >= impl_->layout.slot_heads.size()) return false;
  for (std::uint64_t h : impl_->layout.slot_heads[slot]) {
    if (impl_->sessions[h]->busy(now)) return true;
  }
  return false;
}

int MultiChannelSession::tx_phase() const {
  if (!impl_->dispatched) return 0;
  return static_cast<int>(impl_->sessions[impl_->dispatched->head]->tx_phase());
}

// A phase other than 0 implies that dispatched is set, because tx_phase gives 0 without it; that
// makes the dereference below valid.
std::optional<std::uint64_t> MultiChannelSession::transmitting_slot() const {
  if (tx_phase() == 0) return std::nullopt;
  return impl_->dispatched->slot;
}

std::optional<std::uint64_t> MultiChannelSession::dispatched_head() const {
  if (!impl_->dispatched) return std::nullopt;
  return impl_->dispatched->head;
}

// Empty when the option is off, the plan is implicit, the head is unknown, or the head is wider
// than the limit for automatic traffic. A bandwidth equal to the limit still passes, and without a
// limit the width isn't checked.
std::optional<std::uint64_t> MultiChannelSession::automatic_answer_head(std::uint64_t head) const {
  const Impl& m = *impl_;
  if (!m.options.auto_reply.answer_on_asking_head || !m.explicit_heads() || head >= m.sessions.size()) {
    return std::nullopt;
  }
  const auto& limit = m.automatic_traffic_limits.max_bandwidth_hz;
  if (limit && m.head_bandwidth_hz(head) > *limit) return std::nullopt;
  return head;
}

const SlotCoordinator& MultiChannelSession::coordinator() const { return impl_->coordinator; }

void MultiChannelSession::pin_slot(std::string_view station, std::size_t slot) { impl_->coordinator.pin_slot(station, slot); }

void MultiChannelSession::unpin_slot(std::string_view station) { impl_->coordinator.unpin_slot(station); }

void MultiChannelSession::set_peer_multi_capable(std::string_view station, bool capable) {
  impl_->coordinator.set_peer_multi_capable(station, capable);
}

}  // namespace tandrel
