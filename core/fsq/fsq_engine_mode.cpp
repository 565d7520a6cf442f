// Switching the running engine to another FSQ mode or slot plan, and the
// groups it answers for.

#include <algorithm>
#include <exception>
#include <utility>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_engine_impl.h"

namespace tandrel {

namespace {

// Decides whether the engine may leave its present mode and, when it may, rebuilds the receive
// side under new options and hands the new layout to the session. The change is all or nothing:
// the old receive objects are moved aside first, and put back if the rebuild throws or the session
// refuses. A numeric blocker code, zero when nothing stands in the way, is the gate, and waiting
// receive work is settled before it is read. A change of subscribed groups needs no rebuild and
// goes straight to the options, the receiver and the session.
constexpr auto kRecentBusy = std::chrono::nanoseconds(2'499'999'999);

}  // namespace

// The first hit wins: 1 for a file transfer, 2 for sending, 3 for published messages or a file
// message in flight, 4 for reception still being worked on.
int FsqEngine::Impl::mode_change_blocker(TimePoint now) const {
  quiesce();
  if (files) {
    for (const auto& t : files->snapshots()) {
      // A paused outgoing transfer does not hold the mode, but an active incoming one does, paused
      // or not.
      if (t.active && !(t.outgoing && t.paused)) return 1;
    }
  }
  if (transmitting || tune || rendering || (receiver && !receiver->transmit_complete())) return 2;
  // The session counts its own reasons from one, so each moves up by one here: its 3 is returned
  // as 4.
  switch (session->reshape_blocker(now)) {
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 4;
    default:
      break;
  }
  if (!published.empty() || file_in_flight) return 3;
  if (any_slot_busy()) return 4;
  if (!pending_syntheses.empty() || !pending_link_quality.empty()) return 4;
  for (const auto& keys : candidate_keys) {
    if (!keys.empty()) return 4;
  }
  // The limit is one nanosecond under 2.5 s and inclusive, so a slot last busy exactly 2.5 s ago
  // no longer blocks.
  if (last_slot_busy_at && now - *last_slot_busy_at <= kRecentBusy) return 4;
  return 0;
}

bool FsqEngine::Impl::change_mode(FsqMode mode, SlotPlanMode plan_mode, TimePoint now) {
  // Every block heard in the old layout is heard in it.
  settle();
  if (mode_change_blocker(now) != 0) return false;

  FsqEngineOptions next = options;
  const FsqModeInfo& info = fsq_mode_info(mode);
  next.slot_plan_mode = info.whole_channel ? SlotPlanMode::single_slot : plan_mode;
  next.speed = info.speed;
  next.lanes = info.lanes;
  // The emphasis the old receiver has settled on seeds the new one. It has to be read before the
  // receiver is moved away below.
  if (options.rx_emphasis_adaptive && receiver && !heads.empty()) {
    const auto first_own = std::find_if(heads.begin(), heads.end(),
                                        [](const ReceiveHead& h) { return h.kind == ReceiveHeadKind::own_mode; });
    if (first_own != heads.end()) {
      next.rx_emphasis_seed_db_per_octave =
          receiver->rx_emphasis_db_per_octave(static_cast<std::size_t>(first_own - heads.begin()));
    }
  }

  // Everything the rebuild replaces, kept for the way back.
  FsqEngineOptions old_options = options;
  std::vector<Slot> old_plan = plan;
  std::vector<ReceiveHead> old_heads = heads;
  std::vector<std::size_t> old_head_slots = head_slots;
  std::vector<std::size_t> old_slot_heads = slot_heads;
  std::unique_ptr<NativeMultiHeadReceiver> old_receiver = std::move(receiver);
  std::unique_ptr<SlotOccupancyDetector> old_occupancy = std::move(occupancy);
  std::unique_ptr<SlotOccupancyDetector> old_whole = std::move(whole_detector);
  const bool old_gate = whole_gate;
  std::unique_ptr<MonitorStream> old_monitor = std::move(monitor);
  const bool old_payload_crc = payload_crc;
  const std::uint64_t old_slot_count = slot_count;
  const std::uint8_t old_wide = wide_lanes;
  const std::uint8_t old_fast = fast_multiplier;
  std::uint64_t bursts = 0;
  // With old counts of 3, 7 and 5 every new slot starts at 7, so no slot's burst count falls
  // across the change or a roll back.
  for (const SlotRx& r : slot_rx) bursts = std::max(bursts, r.bursts);

  // Moves the saved state back, so it can run once per call; both callers return right after it.
  // The measurement comes last because it reads the restored receiver and detectors.
  auto roll_back = [&] {
    options = std::move(old_options);
    plan = std::move(old_plan);
    heads = std::move(old_heads);
    head_slots = std::move(old_head_slots);
    slot_heads = std::move(old_slot_heads);
    receiver = std::move(old_receiver);
    occupancy = std::move(old_occupancy);
    whole_detector = std::move(old_whole);
    whole_gate = old_gate;
    monitor = std::move(old_monitor);
    payload_crc = old_payload_crc;
    slot_count = old_slot_count;
    wide_lanes = old_wide;
    fast_multiplier = old_fast;
    slot_rx.assign(plan.size(), SlotRx{});
    for (SlotRx& r : slot_rx) r.bursts = bursts;
    candidate_keys.assign(heads.size(), {});
    squelch_peaks.assign(heads.size(), SquelchPeak{});
    measure_receive(rx_measures);
  };

  try {
    options = next;
    build_receive_side();
    derive_capability_fields();
    for (SlotRx& r : slot_rx) r.bursts = bursts;
  } catch (const std::exception&) {
    roll_back();
    return false;
  }

  MultiChannelSession::Reshape reshape;
  reshape.slots = plan;
  reshape.heads = heads;
  reshape.whole_channel_wait = options.whole_channel_wait && whole_gate;
  auto [software, token] = advertisement();
  reshape.software = std::move(software);
  reshape.capability_token = std::move(token);
  // The exchange clears the test flag, so it refuses a single change, and the session is not asked
  // that time.
  if (std::exchange(refuse_next_reshape, false) || !session->reshape(std::move(reshape), now)) {
    roll_back();
    return false;
  }
  // Done once the session has accepted, while the old monitor still exists; it is destroyed on
  // return.
  if (monitor && old_monitor) monitor->continue_numbering_from(*old_monitor);
  return true;
}

int FsqEngine::mode_change_blocker(TimePoint now) const { return impl_->mode_change_blocker(now); }

bool FsqEngine::change_mode(FsqMode mode, SlotPlanMode plan_mode, TimePoint now) {
  return impl_->change_mode(mode, plan_mode, now);
}

void FsqEngine::test_refuse_next_reshape() { impl_->refuse_next_reshape = true; }

void FsqEngine::set_subscribed_groups(std::vector<std::string> groups) {
  impl_->settle();
  impl_->options.subscribed_groups = std::move(groups);
  if (impl_->receiver) impl_->receiver->set_subscribed_groups(impl_->options.subscribed_groups);
  if (impl_->session) impl_->session->set_subscribed_groups(impl_->options.subscribed_groups);
}

}  // namespace tandrel
