// The engine's heartbeat: captured audio in, the session's actions, transmit
// audio out at the sound card's rate.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

#include "core/fsq/fsq_alphabet.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_engine_impl.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/station/callsign.h"

namespace tandrel {

namespace fl = transport::fsq_legacy;

namespace {

// At most this many samples come from one render call; at the 16 samples per millisecond used
// throughout for tx16 that is 256 ms.
constexpr std::size_t kRenderBlock = 4096;
// Consecutive empty renders after which a message counts as finished even if the receiver does not
// report completion, so the render loops cannot spin forever.
constexpr unsigned kRenderEmptyPasses = 9;
constexpr std::size_t kResampleBlock = 4096;
// Samples already handed out that may pile up at the front of the device buffer before they are
// erased, so that the move of the remainder is not paid on every pull.
constexpr std::uint64_t kCompactAfter = 65536;
// Compared with a strict greater-than, so a difference of exactly 3 s already counts as a stall.
constexpr auto kStallLimit = std::chrono::nanoseconds(2'999'999'999);
// Compared with less-or-equal, so the whole channel is still reported clear at 299 ms of busy
// readings and busy from 300 ms on.
constexpr auto kWholeBusyReport = std::chrono::nanoseconds(299'999'999);

// Reloaded at the start of each message, which makes the dither sequence the same for each one.
constexpr std::uint32_t kDitherSeed = 219676245u;
// Blocks rendered when a transmission starts and on every tick while it renders.
constexpr std::size_t kRenderBlocksPerTurn = 4;

bool is_turn_given_up(ProtocolActionType t) {
  return t == ProtocolActionType::Finished || t == ProtocolActionType::Postponed;
}

}  // namespace

// Falls back to 1500 Hz for a slot outside the plan, so callers need no range check of their own.
double FsqEngine::Impl::slot_centre(std::uint64_t index) const {
  return index < plan.size() ? plan[index].center_hz : 1500.0;
}

// Here a is an RMS level, so the sine peaks at a times the square root of 2. Both ends get a
// raised-cosine ramp of 80 samples (5 ms), or half the tone if it is shorter than 160 samples: at
// i = 0 the gain is 0, at i = 40 half the peak, from i = 80 the full peak. The negated comparison
// also turns away a NaN level.
void FsqEngine::Impl::append_reservation_tone(std::vector<float>& buffer, std::size_t n, double f, double a) {
  if (n == 0 || !(a > 0.0)) return;
  const std::size_t r = std::min<std::size_t>(n / 2, 80);
  const double p = a * std::numbers::sqrt2;
  buffer.reserve(buffer.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    double g = p;
    if (r > 0 && i < r) {
      g = p * (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(r))) / 2.0;
    } else if (r > 0 && i + r >= n) {
      g = p * (1.0 - std::cos(std::numbers::pi * static_cast<double>(n - i) / static_cast<double>(r))) / 2.0;
    }
    buffer.push_back(static_cast<float>(g * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 16000.0)));
  }
}

// The cursor indexes tx16 and consumed indexes device, so each must go back to zero together with
// its buffer; otherwise the unsigned differences taken in pull_tx_audio would wrap around.
void FsqEngine::Impl::end_transmission_buffers() {
  tx16.clear();
  device.clear();
  cursor = 0;
  consumed = 0;
}

// Ends only a lead tone that is still waiting for its message. Once start_transmission has cleared
// the reservation flag this does nothing, so a late Finished or Postponed action cannot cut off a
// message on the air.
void FsqEngine::Impl::drop_reservation() {
  if (!reservation) return;
  transmitting = false;
  reservation = false;
  end_transmission_buffers();
  flushed = false;
  tx_resampler.reset();
}

// The mode's own rule applies only to an additional head that is not the one its slot transmits on
// and that has a mode set; every other head uses the engine-wide setting.
bool FsqEngine::Impl::head_payload_check(std::size_t head) const {
  const ReceiveHead& h = heads[head];
  const bool extra = h.kind != ReceiveHeadKind::own_mode;
  const bool slot_own = static_cast<std::size_t>(h.slot) < slot_heads.size() &&
                        slot_heads[static_cast<std::size_t>(h.slot)] == head;
  if (extra && !slot_own && h.mode) return fsq_mode_sends_payload_crc(*h.mode, options.payload_crc);
  return payload_crc;
}

transport::OutboundMessage FsqEngine::Impl::outbound_from(const OutboundFrame& frame, bool payload_check,
                                                          bool local_only) const {
  transport::OutboundMessage m;
  // A frame with neither destination nor text becomes a bare type 13 message with an empty,
  // non-null payload and default metadata; no trigger or checksum choice is recorded for it.
  if (frame.destination.empty() && frame.text.empty()) {
    m.message_type = 13;
    m.addressing = 0;
    m.flag = false;
    m.payload = std::make_shared<const std::vector<std::uint8_t>>();
    m.metadata = transport::FsqOutboundMetadata{};
    return m;
  }
  m.destination = frame.destination;
  m.message_type = fl::message_type_for_trigger(frame.trigger);
  const std::string lower = engine::ascii_lower(frame.destination);
  // An empty destination counts as broadcast, as do the two group names, compared in lower case.
  const bool broadcast = lower.empty() || lower == "allcall" || lower == "cqcqcq";
  m.flag = broadcast;
  m.addressing = broadcast ? 2 : 1;
  transport::FsqOutboundMetadata md;
  md.trigger = frame.trigger;
  md.logical_crc_set = true;
  md.logical_crc = payload_check;
  // The request for local-only delivery is dropped without a destination, for the triggers ';' and
  // '[', and for receipt envelopes, whatever the caller resolved.
  md.local_only = local_only && !frame.destination.empty() && frame.trigger != ';' && frame.trigger != '[' &&
                  !fl::is_zvk_receipt_envelope(frame.text);
  m.metadata = md;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(frame.text.begin(), frame.text.end());
  return m;
}

// Drains the session's actions, carries out those that affect the transmitter and publishes each
// one for poll_action. Because the session is asked again after every action, one that it queues
// while an earlier one is handled is picked up in the same call.
void FsqEngine::Impl::handle_actions(TimePoint now) {
  while (auto slot_action = session->poll_action()) {
    const ProtocolAction& a = slot_action->action;
    if (a.type == ProtocolActionType::Prepare) {
      const std::uint64_t lead = options.lead_tone_ms + options.ptt_lead_ms;
      // If one of these conditions fails, the Prepare action is still published but no tone is
      // started; the Transmit action then sets up its buffers from scratch.
      if (native::fsq_text_encodes_exactly(a.frame.destination) && native::fsq_text_encodes_exactly(a.frame.text) &&
          !transmitting && !tune && lead > 0) {
        tx16.clear();
        // Sixteen samples per millisecond: a 200 ms lead tone with 100 ms of keying lead gives
        // 4800 samples. The message is not rendered yet, so the tone takes the RMS level of the
        // last message rendered to its end.
        append_reservation_tone(tx16, static_cast<std::size_t>(lead * 16), slot_centre(slot_action->slot),
                                reservation_amplitude);
        flushed = false;
        cursor = 0;
        consumed = 0;
        tx_resampler.reset();
        device.clear();
        action_index = slot_action->slot;
        transmitting = true;
        reservation = true;
      }
    } else if (a.type == ProtocolActionType::Transmit) {
      start_transmission(slot_action->slot, a, now);
    } else if (is_turn_given_up(a.type)) {
      drop_reservation();
    }
    // Must come last, since a refers into the object that is moved from here.
    published.push_back(std::move(*slot_action));
  }
}

// Offers the frame to a receive head, then queues pre-roll and the first rendered audio. A refusal
// is reported to the session at once; an accepted message is finished later by pull_tx_audio, or
// by the stall watch in run_tick.
void FsqEngine::Impl::start_transmission(std::uint64_t index, const ProtocolAction& action, TimePoint now) {
  if (index >= slot_heads.size()) {
    drop_reservation();
    return;
  }
  const std::size_t own_head = slot_heads[index];
  std::size_t t = own_head;
  // The head the session dispatched on is preferred, but only if it exists and belongs to this
  // slot; otherwise the slot's own head sends.
  if (const auto d = session->dispatched_head(); d && *d < heads.size() && head_slots[*d] == index) {
    t = static_cast<std::size_t>(*d);
  }

  // The most specific choice wins: the frame's own setting, then the entry for the lower-cased
  // destination, then the default.
  bool local_only = options.local_only_by_default;
  if (action.frame.local_only) {
    local_only = *action.frame.local_only;
  } else if (!local_only_map.empty() && !action.frame.destination.empty()) {
    const auto it = local_only_map.find(engine::ascii_lower(action.frame.destination));
    if (it != local_only_map.end()) local_only = it->second;
  }

  // The worker may be using the same receiver, so it has to be idle before begin_transmit is
  // called.
  quiesce();
  auto offer = [&](std::size_t head) {
    return receiver->begin_transmit(head, outbound_from(action.frame, head_payload_check(head), local_only)) ==
           transport::TransportTransmitResult::accepted;
  };
  bool taken = offer(t);
  // A second try on the slot's own head, when the dispatched one refused. The message is rebuilt
  // for it because the payload check can differ between heads, and t follows so that the monitor
  // notes the head that really sends.
  if (!taken && own_head != t) {
    taken = offer(own_head);
    if (taken) t = own_head;
  }
  const bool file_body = fl::is_zvk_file_envelope(action.frame.text);
  if (!taken) {
    drop_reservation();
    session->notify_transmit_refused(index, now);
    // Only a file frame that has not gone on the air is settled as failed; refusal of an ordinary
    // message leaves a waiting file alone.
    if (file_in_flight && !file_in_flight->on_air && file_body) {
      settle_file_message(transport::ZvkFileTxOutcome::failed, now);
    }
    return;
  }
  if (file_in_flight && !file_in_flight->on_air && file_body) file_in_flight->on_air = true;
  if (monitor) monitor->note_transmission(t, action.text, now);

  // With a reservation running, its tone is still being played, so the buffers, positions and
  // resampler state stay as they are and the message is appended straight behind it without a gap.
  if (!reservation) {
    tx16.clear();
    flushed = false;
    cursor = 0;
    consumed = 0;
    tx_resampler.reset();
    device.clear();
  }
  dither_state = kDitherSeed;
  render_empty_passes = 0;
  render_sum_squares = 0.0;
  render_samples = 0;
  if (!reservation && options.lead_tone_ms > 0) {
    // The lead-in tone takes the level of the whole message, so the message
    // is rendered at once and the lead-in and pre-roll go in front of it.
    std::vector<float> preroll;
    for (std::uint64_t i = 0; i < options.preroll_ms * 16; ++i) preroll.push_back(next_dither());
    // The unlimited block count lets one step run to the end of the message; finish_render clears
    // the flag and has also appended the post-roll to tx16 by then.
    rendering = true;
    while (rendering) render_step(SIZE_MAX);
    std::vector<float> body;
    // Takes the rendered message with its post-roll out of tx16, leaving it empty so the parts can
    // be laid down in playing order: tone, pre-roll, message.
    body.swap(tx16);
    // A message that rendered nothing has no level to copy, and the division would be by zero, so
    // it gets no tone.
    if (render_samples > 0) {
      append_reservation_tone(tx16, static_cast<std::size_t>(options.lead_tone_ms * 16), slot_centre(index),
                              std::sqrt(render_sum_squares / static_cast<double>(render_samples)));
    }
    tx16.insert(tx16.end(), preroll.begin(), preroll.end());
    tx16.insert(tx16.end(), body.begin(), body.end());
  } else {
    for (std::uint64_t i = 0; i < options.preroll_ms * 16; ++i) tx16.push_back(next_dither());
    rendering = true;
    // Only the first four blocks, about one second, are rendered here; run_tick and pull_tx_audio
    // render the rest while the start is already playing.
    render_step(kRenderBlocksPerTurn);
  }
  action_index = index;
  transmitting = true;
  // From here on pull_tx_audio may flush the resampler and report the message complete, which it
  // does not do while a reservation holds the transmitter.
  reservation = false;
  drain_clock.restart();
}

// A linear congruential generator, of which bits 16 to 30 are used. Their range 0 to 32767 is
// mapped to about -0.0001 to +0.0001: 0 gives -0.0001 and 16384 gives exactly 0.
float FsqEngine::Impl::next_dither() {
  dither_state = dither_state * 1103515245u + 12345u;
  return (static_cast<float>((dither_state >> 16) & 32767u) * 0x1p-14f - 1.0f) * 0.0001f;
}

// Appends up to most_blocks non-empty blocks to tx16 and returns true once the message is rendered
// to its end. Empty passes do not count towards the limit but are retried at once, so a call can
// end the message as well as extend it.
bool FsqEngine::Impl::render_step(std::size_t most_blocks) {
  quiesce();
  if (render_block.size() != kRenderBlock) render_block.assign(kRenderBlock, 0.0f);
  std::size_t blocks = 0;
  while (rendering && blocks < most_blocks) {
    const std::size_t n = receiver->render_transmit_audio({render_block.data(), render_block.size(), kRenderRate, 0});
    if (n > 0) {
      for (std::size_t i = 0; i < n; ++i) {
        render_sum_squares += static_cast<double>(render_block[i]) * static_cast<double>(render_block[i]);
      }
      render_samples += n;
      tx16.insert(tx16.end(), render_block.begin(), render_block.begin() + static_cast<std::ptrdiff_t>(n));
      render_empty_passes = 0;
      ++blocks;
      continue;
    }
    ++render_empty_passes;
    // An empty pass ends the message at once if the receiver says it is complete, otherwise only
    // after nine in a row; any audio in between starts that count again.
    if (receiver->transmit_complete() || render_empty_passes >= kRenderEmptyPasses) finish_render();
  }
  return !rendering;
}

// Keeps the message's RMS as the level for the next reservation tone; a silent message leaves the
// previous level in place. The post-roll dither is added after the measurement and does not lower
// it.
void FsqEngine::Impl::finish_render() {
  rendering = false;
  if (render_samples > 0) {
    const double rms = std::sqrt(render_sum_squares / static_cast<double>(render_samples));
    if (rms > 0.0) reservation_amplitude = rms;
  }
  for (std::uint64_t i = 0; i < options.postroll_ms * 16; ++i) tx16.push_back(next_dither());
}

// Discards the remaining audio without going through finish_render, so neither post-roll is added
// nor the tone level changed by a message that was cut short.
void FsqEngine::Impl::abandon_render() {
  // The receiver keeps what it has not rendered yet; take it out so its
  // next transmission starts clean.
  if (rendering) quiesce();
  while (rendering) {
    const std::size_t n = receiver->render_transmit_audio({render_block.data(), render_block.size(), kRenderRate, 0});
    if (n > 0) {
      render_empty_passes = 0;
      continue;
    }
    if (receiver->transmit_complete() || ++render_empty_passes >= kRenderEmptyPasses) rendering = false;
  }
}

// The signal half of reception: resamples, runs the receiver and detectors, and collects events
// and measurements in out. The session is fed from that result later, by receive_session.
void FsqEngine::Impl::receive_signal(const float* samples, std::size_t count, bool after_loss, FsqReceiveBlock& out) {
  if (after_loss) {
    // After lost samples the resampler history and the receiver's continuity no longer match what
    // follows, so both restart before the new block is processed.
    rx_resampler.reset();
    rx_scratch.clear();
    receiver->reset_receive_continuity(true);
  }
  rx_scratch.clear();
  rx_resampler.process(samples, count, rx_scratch);
  // A short block can leave the resampler with no output yet; pending events and measurements are
  // still collected below.
  if (!rx_scratch.empty()) {
    const AudioFrameView heard{rx_scratch.data(), rx_scratch.size(), kReceiveRate, 0};
    if (silence_passes(after_loss)) {
      // The detectors stand where the silence before left them, and read so.
      receiver->pass_silence(heard);
    } else {
      receiver->process_receive_audio(heard);
      occupancy->process(rx_scratch.data(), rx_scratch.size());
      if (whole_detector) whole_detector->process(rx_scratch.data(), rx_scratch.size());
    }
  }
  out.events.clear();
  while (auto e = receiver->poll_event()) out.events.push_back(std::move(*e));
  out.emphasis_events.clear();
  receiver->take_rx_emphasis_events(out.emphasis_events);
  measure_receive(out.measures);
}

// Silence may bypass the detectors only while the receiver is at rest and no detector reads busy;
// otherwise a detector skipped in mid-signal would stay busy. A loss restarts the silence tracking
// first.
bool FsqEngine::Impl::silence_passes(bool after_loss) {
  if (after_loss) rx_silence.restart();
  return rx_silence.passes(rx_scratch.data(), rx_scratch.size(), kReceiveRate, [&] {
    return receiver->at_rest() && !occupancy->any_busy() && !(whole_detector && whole_detector->any_busy());
  });
}

// The session half of reception: turns one block's measurements and events into channel
// observations and receptions, then carries out whatever actions result, which may start a
// transmission.
void FsqEngine::Impl::receive_session(FsqReceiveBlock& block) {
  const TimePoint now = block.now;
  // Swapping instead of copying hands the previous measurements' storage back with the block for
  // reuse.
  std::swap(rx_measures, block.measures);
  const std::size_t slots = std::min(plan.size(), rx_measures.slots.size());
  for (std::size_t s = 0; s < slots; ++s) {
    const bool busy = rx_measures.slots[s].busy;
    SlotRx& rx = slot_rx[s];
    if (busy) {
      if (!rx.busy) open_channel_reception(s);
      last_slot_busy_at = now;
      rx.busy = true;
      rx.just_ended = false;
    } else {
      // True only for the block in which the slot goes from busy to clear. It lasts through
      // drain_receiver and is cleared after it.
      rx.just_ended = rx.busy;
      rx.busy = false;
      if (monitor) monitor->note_slot_clear(s, now);
    }
    session->observe_channel(s, ChannelObservation{busy, rx_measures.slots[s].snr_db, now});
  }
  if (rx_measures.whole_present) {
    bool clear = true;
    for (const bool busy : rx_measures.whole_busy) {
      if (busy) {
        clear = false;
        break;
      }
    }
    if (clear) {
      whole_busy_latch = false;
    } else if (!whole_busy_latch) {
      // The first busy reading starts the clock and is still reported as clear. A single clear
      // reading drops the latch, so a later burst gets its full 300 ms again.
      whole_busy_latch = true;
      whole_busy_since = now;
      clear = true;
    } else {
      clear = now - whole_busy_since <= kWholeBusyReport;
    }
    session->observe_whole_channel_clear(clear, now);
  }
  rx_emphasis_taken.insert(rx_emphasis_taken.end(), std::make_move_iterator(block.emphasis_events.begin()),
                           std::make_move_iterator(block.emphasis_events.end()));
  block.emphasis_events.clear();
  drain_receiver(block.events, now);
  for (SlotRx& rx : slot_rx) rx.just_ended = false;
  handle_actions(now);
}

// Applies finished blocks to the session in the order the worker returns them. Since
// receive_session can key the transmitter, the flag is tested anew for each block, and blocks
// after that one go unheard. Unheard blocks count as done too, or ticks held for them would never
// run.
void FsqEngine::Impl::take_finished_blocks() {
  if (!rx_worker) return;
  while (auto block = rx_worker->take_finished()) {
    ++rx_blocks_done;
    // Heard before a transmission this engine began after the block was
    // handed over: not heard, as a block pushed while sending is not.
    if (transmitting) {
      ++rx_blocks_unheard;
    } else {
      receive_session(*block);
    }
    rx_worker->recycle(std::move(*block));
  }
}

// Runs held ticks, oldest first, once the blocks pushed before them are done.
void FsqEngine::Impl::run_due_ticks(bool all) {
  while (!deferred_ticks.empty() && deferred_ticks.front().after_blocks <= rx_blocks_done) {
    DeferredTick& held = deferred_ticks.front();
    // If starting is not permitted, the front tick is held over once; the next call runs it
    // regardless. Passing all skips this extra wait.
    if (!all && !held.waited_for_grant && !session->transmit_start_permitted()) {
      held.waited_for_grant = true;
      break;
    }
    // The time is copied out because removing the entry ends the life of what held refers to, and
    // the entry must be gone before run_tick runs.
    const TimePoint at = held.now;
    deferred_ticks.pop_front();
    run_tick(at);
  }
  hand_over_parked_blocks();
}

// A parked block carries the number of blocks pushed before it, and goes to the worker only if it
// precedes the oldest held tick. With a tick waiting for 6 blocks, block number 5 is handed over
// while number 6 stays until that tick has run.
void FsqEngine::Impl::hand_over_parked_blocks() {
  while (!parked_blocks.empty() &&
         (deferred_ticks.empty() || parked_blocks.front().first < deferred_ticks.front().after_blocks)) {
    FsqReceiveBlock block = std::move(parked_blocks.front().second);
    parked_blocks.pop_front();
    if (transmitting) {
      // Pushed after the held tick that keyed: dropped, as a block pushed
      // while sending is; a loss before it still restarts what comes next.
      ++rx_blocks_done;
      rx_loss_pending = rx_loss_pending || block.after_loss;
      continue;
    }
    block.after_loss = block.after_loss || rx_loss_pending;
    rx_loss_pending = false;
    // A held tick waits for these.
    if (!rx_worker->submit(block, true)) {
      ++rx_blocks_done;
      drop_block(block.samples.size());
    }
  }
}

// Counts the block as pushed only if the worker accepts it, so no tick waits for a refused one.
// The loss mark stays set until some block is accepted and carries it.
void FsqEngine::Impl::submit_block(FsqReceiveBlock& block, bool prompt) {
  block.after_loss = rx_loss_pending;
  if (rx_worker->submit(block, prompt)) {
    ++rx_blocks_pushed;
    rx_loss_pending = false;
  } else {
    drop_block(block.samples.size());
  }
}

void FsqEngine::Impl::drop_block(std::size_t samples) {
  ++rx_blocks_dropped;
  rx_samples_dropped += samples;
  rx_loss_pending = true;
}

// On return the worker is idle and this thread may use the receiver. Finished blocks are not
// applied to the session here; take_finished_blocks does that.
void FsqEngine::Impl::quiesce() const {
  if (rx_worker) rx_worker->wait_idle();
}

// Repeats because running a held tick can release parked blocks to the worker, which then have to
// be finished and taken as well.
void FsqEngine::Impl::settle() {
  if (!rx_worker) return;
  do {
    rx_worker->wait_idle();
    take_finished_blocks();
    run_due_ticks(true);
  } while (rx_blocks_done < rx_blocks_pushed);
}

// Once one tick is held, later ones are held too, to keep their order. Otherwise a tick waits only
// if blocks are outstanding and it could start a transmission.
bool FsqEngine::Impl::tick_must_wait(TimePoint now) const {
  return !deferred_ticks.empty() || (rx_blocks_done < rx_blocks_pushed && tick_may_transmit(now));
}

// Allows one timed-out wait per value of now: after a wait has run out, further calls with the
// same time return at once instead of blocking the caller again.
void FsqEngine::Impl::wait_for_worker(TimePoint now) {
  if (now != worker_wait_turn) {
    worker_wait_turn = now;
    worker_wait_ran_out = false;
  }
  if (worker_wait_ran_out) return;
  if (!rx_worker->wait_idle_for(options.receive_worker_tick_wait)) {
    worker_wait_ran_out = true;
    return;
  }
  take_finished_blocks();
  run_due_ticks(false);
}

bool FsqEngine::Impl::tick_may_transmit(TimePoint now) const {
  const int blocker = session->reshape_blocker(now);
  return blocker == 1 || blocker == 2;
}

// Without a worker both halves of reception run on the caller's thread. With one, finished blocks
// are applied first, since they may key the transmitter, in which case the new audio is discarded.
void FsqEngine::push_rx_audio(const float* samples, std::size_t count, TimePoint now) {
  Impl& m = *impl_;
  if (!m.rx_worker) {
    if (m.transmitting) return;
    m.receive_signal(samples, count, false, m.rx_inline);
    m.rx_inline.now = now;
    m.receive_session(m.rx_inline);
    return;
  }
  m.take_finished_blocks();
  if (m.transmitting) return;
  FsqReceiveBlock block = m.rx_worker->spare();
  block.samples.assign(samples, samples + count);
  block.now = now;
  if (m.deferred_ticks.empty()) {
    // While this station could key, its next tick (or another waveform's
    // start) decides on this block: the worker starts on it at once.
    m.submit_block(block, m.receive_prompt || m.tick_may_transmit(now));
  } else if (m.parked_blocks.size() + m.rx_worker->held() >= Impl::kReceiveWorkerDepth) {
    m.drop_block(count);
  } else {
    block.after_loss = m.rx_loss_pending;
    m.rx_loss_pending = false;
    // The number stored is the count before this block, which is what hand_over_parked_blocks
    // compares. The pending loss mark travels with the block.
    m.parked_blocks.emplace_back(m.rx_blocks_pushed++, std::move(block));
  }
}

void FsqEngine::settle_receive() { impl_->settle(); }

void FsqEngine::set_receive_prompt(bool prompt) {
  Impl& m = *impl_;
  // Only the change from off to on waits, and only briefly, so that a decision made right
  // afterwards sees the blocks already pushed.
  if (m.rx_worker && prompt && !m.receive_prompt &&
      m.rx_worker->wait_idle_for(m.options.receive_worker_tick_wait)) {
    m.take_finished_blocks();
  }
  m.receive_prompt = prompt;
}

bool FsqEngine::receive_prompt() const { return impl_->receive_prompt; }

std::uint64_t FsqEngine::rx_samples_dropped() const { return impl_->rx_samples_dropped; }

std::uint64_t FsqEngine::rx_samples_at_rest() const { return impl_->rx_silence.passed(); }

void FsqEngine::tick(TimePoint now) {
  Impl& m = *impl_;
  if (m.rx_worker) {
    m.rx_worker->hurry_if_waiting_since(now - Impl::kReceiveBatchHold);
    m.take_finished_blocks();
    m.run_due_ticks(false);
    // A tick that could key decides on the channel as every block pushed
    // before it left it, as it does without the worker: one deciding on an
    // older reading keys over a frame that has just begun, and that frame's
    // first blocks then go unheard as blocks heard while sending. Rather
    // than hold the caller's thread for a starved worker, such a tick (and
    // any after it, to keep their order) waits only a short while, then runs
    // from a later tick once those blocks are done.
    if (m.tick_must_wait(now)) m.wait_for_worker(now);
    if (m.tick_must_wait(now)) {
      // At most two ticks are held. A further one replaces the newer, taking over its later time
      // and block count, while the oldest keeps its place and still gets its turn.
      if (m.deferred_ticks.size() >= 2) m.deferred_ticks.pop_back();
      m.deferred_ticks.push_back({now, m.rx_blocks_pushed});
      // The blocks it waits for go to the worker now, if parked.
      m.hand_over_parked_blocks();
      return;
    }
  }
  m.run_tick(now);
}

// Does the work of one tick: checks that the sound card is still taking audio, renders ahead, then
// advances the session and carries out its actions.
void FsqEngine::Impl::run_tick(TimePoint now) {
  last_tick = now;
  // The stall watch runs only for message audio with output still queued at the card. Any change
  // in backlog or in either buffer position restarts its clock.
  if (!transmitting || tune || reservation || output_backlog == 0) {
    stall_armed = false;
  } else if (!stall_armed || stall_backlog != output_backlog || stall_consumed != consumed ||
             stall_cursor != cursor) {
    stall_armed = true;
    stall_backlog = output_backlog;
    stall_consumed = consumed;
    stall_cursor = cursor;
    stall_since = now;
  } else if (now - stall_since > kStallLimit) {
    ++drain_stalls;
    stall_armed = false;
    abandon_render();
    transmitting = false;
    end_transmission_buffers();
    flushed = true;
    output_backlog = 0;
    tx_resampler.reset();
    // The session is told that the message is over even though the card stopped taking it, so it
    // does not wait for an end that would never come; a file on the air is then settled as failed.
    session->notify_transmit_complete(action_index, now);
    handle_actions(now);
    if (file_in_flight && file_in_flight->on_air) {
      settle_file_message(transport::ZvkFileTxOutcome::failed, now);
      service_zvk_files(now);
    }
  }
  if (rendering) render_step(kRenderBlocksPerTurn);
  session->tick(now);
  service_pending_receipts(now);
  flush_pending_channel_synthesis(now);
  flush_link_quality(now);
  handle_actions(now);
  service_zvk_files(now);
  service_zvk_mail(now);
}

// Fills out with up to capacity samples at the device rate and returns how many were written. A
// tuning tone takes precedence over everything else; message completion is also detected here.
std::size_t FsqEngine::pull_tx_audio(float* out, std::size_t capacity, TimePoint now) {
  Impl& m = *impl_;
  if (m.tune) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, m.tune_left));
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = static_cast<float>(std::cos(m.tune_phase)) * m.tx_gain;
      m.tune_phase += m.tune_step;
      // Wrapping the phase keeps it small, so precision does not fade over a long tone.
      if (m.tune_phase >= 2.0 * std::numbers::pi) m.tune_phase -= 2.0 * std::numbers::pi;
    }
    m.tune_left -= n;
    if (m.tune_left == 0) m.tune = false;
    return n;
  }
  if (!m.transmitting) return 0;

  if (m.options.device_sample_rate == 16000) {
    while (m.rendering && m.tx16.size() - m.cursor < capacity) m.render_step(1);
    // At 16 kHz no conversion is needed: the samples are copied over, and there is no resampler
    // tail to push out once rendering has ended.
    m.device.insert(m.device.end(), m.tx16.begin() + static_cast<std::ptrdiff_t>(m.cursor), m.tx16.end());
    m.cursor = m.tx16.size();
    m.flushed = !m.rendering;
  } else {
    while (m.device.size() - m.consumed < capacity) {
      if (m.cursor < m.tx16.size()) {
        const std::size_t n = std::min<std::size_t>(kResampleBlock, m.tx16.size() - m.cursor);
        m.tx_resampler.process(m.tx16.data() + m.cursor, n, m.device);
        m.cursor += n;
      } else if (m.rendering) {
        m.render_step(1);
      } else if (m.reservation || m.flushed) {
        break;
      } else {
        // These 128 zeros push the last real samples out of the resampler; the flag makes this
        // happen once per message.
        const float zeros[64] = {};
        m.tx_resampler.process(zeros, 64, m.device);
        m.tx_resampler.process(zeros, 64, m.device);
        m.flushed = true;
      }
    }
    if (m.consumed > kCompactAfter) {
      m.device.erase(m.device.begin(), m.device.begin() + static_cast<std::ptrdiff_t>(m.consumed));
      m.consumed = 0;
    }
  }

  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m.device.size() - m.consumed, capacity));
  for (std::size_t i = 0; i < n; ++i) out[i] = m.device[m.consumed + i] * m.tx_gain;
  m.consumed += n;
  // A lead tone that has run out just yields fewer samples, or none; it never completes the
  // transmission, which waits for a Transmit action or for the turn to be given up.
  if (m.reservation) return n;

  // Handing over the last sample is not the end: the backlog must also be empty, so that the
  // session is not told while the card still has audio to play.
  if (m.all_handed_out() && m.output_backlog == 0) {
    m.transmitting = false;
    m.end_transmission_buffers();
    // The tail counts from when the card ran out, not from this pull.
    m.session->notify_transmit_complete(m.action_index, m.drain_clock.drained_at(now));
    m.handle_actions(now);
    if (m.file_in_flight && m.file_in_flight->on_air) {
      m.settle_file_message(transport::ZvkFileTxOutcome::transmitted, now);
      m.service_zvk_files(now);
    }
  }
  return n;
}

std::optional<SlotAction> FsqEngine::poll_action() {
  if (impl_->published.empty()) return std::nullopt;
  SlotAction a = std::move(impl_->published.front());
  impl_->published.pop_front();
  return a;
}

// Returns an empty string for a directed command to a group name, and for one to a destination
// starting with '@' or '#' unless it is a signal report. Plain text and undirected requests go
// straight to the session.
std::string FsqEngine::send(const SendRequest& request) {
  if (request.command != DirectedCommand::None && !request.undirected) {
    const std::string to = normalize_callsign(request.destination.value_or(std::string()));
    if (to == "allcall" || to == "cqcqcq") return {};
    if (!to.empty() && (to.front() == '@' || to.front() == '#') && request.command != DirectedCommand::SignalReport) {
      return {};
    }
  }
  return impl_->session->enqueue(request);
}

bool FsqEngine::cancel(std::string_view id) { return impl_->session->cancel(id); }

// Stops all output at once. The actions the session still has are published but not passed through
// handle_actions, so none of them can key the transmitter again.
void FsqEngine::emergency_stop(TimePoint now) {
  Impl& m = *impl_;
  // Has to come before the buffers are reset, since it empties the receiver of the message still
  // being rendered.
  m.abandon_render();
  m.transmitting = false;
  m.reservation = false;
  m.tune = false;
  m.tune_left = 0;
  m.end_transmission_buffers();
  m.flushed = true;
  m.output_backlog = 0;
  m.tx_resampler.reset();
  m.session->emergency_stop(now);
  if (m.files) {
    if (m.file_in_flight) m.settle_file_message(transport::ZvkFileTxOutcome::failed, now);
    transport::ZvkFileTransferManager& files = m.files_at_work();
    for (const auto& t : files.snapshots()) {
      if (t.outgoing && t.active)
        files.stop_outgoing_transfer(t.transfer_id, transport::ZvkFileSenderFailureReason{});
    }
    // Recalled intents are taken out and discarded, so the stopped transfers leave nothing behind
    // to be sent.
    while (files.poll_recalled_intent()) {
    }
  }
  while (auto a = m.session->poll_action()) m.published.push_back(std::move(*a));
}

// Refused while a message or a lead tone is active. The step is in radians per device sample: 1500
// Hz at 48000 samples per second gives 2 pi / 32, and 250 ms gives 12000 samples.
bool FsqEngine::begin_tune(std::size_t slot, std::int64_t duration_ms) {
  Impl& m = *impl_;
  if (m.transmitting || slot >= m.plan.size() || duration_ms <= 0) return false;
  m.tune_phase = 0.0;
  m.tune_step = 2.0 * std::numbers::pi * m.plan[slot].center_hz / static_cast<double>(m.options.device_sample_rate);
  m.tune_left = static_cast<std::uint64_t>(static_cast<double>(duration_ms) *
                                           static_cast<double>(m.options.device_sample_rate) / 1000.0);
  m.tune = m.tune_left != 0;
  return m.tune;
}

// The session is not notified, as it took no part in the tone.
void FsqEngine::end_tune() {
  impl_->tune = false;
  impl_->tune_left = 0;
}

bool FsqEngine::tuning() const { return impl_->tune; }
// Includes tuning, unlike the internal flag of the same name, which covers only messages and lead
// tones.
bool FsqEngine::transmitting() const { return impl_->transmitting || impl_->tune; }

bool FsqEngine::operator_work_queued() const {
  return impl_->session->operator_work_queued(impl_->file_in_flight ? impl_->file_in_flight->message_id
                                                                     : std::string());
}

std::optional<std::chrono::milliseconds> FsqEngine::tx_rendered_duration() const {
  const Impl& m = *impl_;
  // Unknown until the message is rendered to its end.
  if (!m.transmitting || m.tune || m.reservation || m.rendering) return std::nullopt;
  // Sixteen samples are one millisecond, so 80000 samples give 5000 ms. Lead tone, pre-roll and
  // post-roll in tx16 are included.
  return std::chrono::milliseconds(static_cast<std::int64_t>(m.tx16.size() / 16));
}

// True once the caller has received every sample of the message. The card may still be playing
// them, as the backlog is not looked at here.
bool FsqEngine::tx_audio_handed_over() const {
  const Impl& m = *impl_;
  return m.transmitting && !m.tune && !m.reservation && !m.rendering && m.flushed && m.cursor == m.tx16.size() &&
         m.consumed == m.device.size();
}

std::uint64_t FsqEngine::tx_drain_stalls() const { return impl_->drain_stalls; }

}  // namespace tandrel
