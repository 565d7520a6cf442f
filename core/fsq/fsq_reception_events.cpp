/*
 * Pairs decided symbols into codewords and reports the resulting text, its breaks and its losses
 * through two fixed-size rings read by polling. A reception must be opened first, because chunks
 * and continuity breaks are discarded while its number is 0. A decoded character goes out as
 * physical chunk events and, while there is room, joins the reception's text. A physical event
 * that finds no room still uses up its sequence number, and refused chunks are gathered into a
 * loss record that goes ahead of later chunks or breaks. The separate modem event ring carries
 * status and diagnostic texts and counts what it refuses.
 */
#include "core/fsq/fsq_reception_events.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fsq/fsq_alphabet.h"

namespace tandrel::native::detail {
namespace {

std::atomic<std::uint64_t> g_next_modem_instance_id{1};

// Maps 0..1 onto the full 16-bit range, rounding to nearest: 0.5 gives 32767.5 and is stored as
// 32768. Values outside the range are clamped first, so the cast cannot wrap.
std::uint16_t q16(double value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 1.0) * 65535.0));
}

bool is_status_type(ModemEventType type) {
  return type != ModemEventType::diagnostic;  // types 1 to 6 and 8
}

}  // namespace

std::uint64_t next_modem_instance_id() {
  // The counter is unsigned and wraps to 0 after its largest value; the loop then draws once more,
  // which keeps 0 out of use.
  for (;;) {
    const std::uint64_t id = g_next_modem_instance_id.fetch_add(1);
    if (id != 0) return id;
  }
}

std::uint64_t FsqSampleClock::last_sample_index() const {
  if (has_last_processed) return last_processed_index;
  // The test for 0 keeps the subtraction from wrapping to the largest index before a first sample
  // is expected.
  if (stream_running && next_expected_index != 0) return next_expected_index - 1;
  return samples_processed;
}

// Once audio has arrived, time follows the sample count and not the moment of the call: 24000
// samples past the first at 48000 Hz is first_audio_time plus 500,000,000 ns. Before that the
// steady clock itself is read.
std::int64_t FsqSampleClock::event_time_ns() const {
  if (has_first_audio && sample_rate != 0) {
    std::int64_t offset = 0;
    // A last index behind the first would wrap in the unsigned subtraction; the offset stays 0
    // instead.
    if (has_last_processed && last_processed_index >= first_sample_index) {
      const double seconds = static_cast<double>(last_processed_index - first_sample_index) / sample_rate;
      offset = static_cast<std::int64_t>(seconds * 1e9);
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(first_audio_time.time_since_epoch()).count() +
           offset;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

FsqReceptionEvents::FsqReceptionEvents(std::uint64_t instance)
    : modem_instance(instance),
      event_slots_(kModemEventSlots),
      long_texts_(kLongTexts),
      physical_slots_(kPhysicalSlots) {
  // emit_codeword holds the text to kMaxText, so appending within this reserve does not
  // reallocate.
  decoded_text.reserve(kMaxText);
}

// The confidence figures are not reset here: the tracker clears them with reset_confidence when a
// reception finishes. The event sequence also runs on across receptions.
void FsqReceptionEvents::open_reception(std::uint64_t first_stream_epoch, std::uint64_t first_sample_index) {
  reception = next_reception;
  // Numbering restarts at 1 after the largest value, since 0 means that no reception is open.
  next_reception = next_reception == std::numeric_limits<std::uint64_t>::max() ? 1 : next_reception + 1;
  chunk_sequence = 0;
  byte_offset = 0;
  loss_epoch = 0;
  loss_pending = false;
  loss = {};
  reception_flags = 0;
  symbol_flags = 0;
  decided_symbols = 0;
  erased_symbols = 0;
  symbols_processed = 0;
  invalid_codewords = 0;
  characters_decoded = 0;
  events_dropped = 0;
  chunks_dropped = 0;
  chunk_bytes_dropped = 0;
  fades = 0;
  gaps = 0;
  start_stream_epoch = first_stream_epoch;
  start_sample_index = first_sample_index;
  start_time = clock.event_time_ns();
  clear_decoding();
}

void FsqReceptionEvents::clear_decoding() {
  pending_initial = -1;
  pending_evidence = {};
  pending_valid = false;
  decoded_text.clear();
  damage_reason = nullptr;
}

bool FsqReceptionEvents::queue_reception_started() {
  FsqPhysicalEvent e;
  e.kind = FsqPhysicalEventKind::reception_started;
  e.metrics = event_metrics();
  e.started.start_stream_epoch = start_stream_epoch;
  e.started.start_sample_index = start_sample_index;
  e.started.loss_epoch = 0;
  return queue_physical_event(e, true);
}

// Symbols up to 28 begin a codeword and higher ones continue it. An initial can stand alone, which
// is known only when the next symbol arrives, so it waits as pending. For 5, 7, 30: 5 waits, 7
// sends out (5, 0) and waits itself, and 30 completes (7, 30).
void FsqReceptionEvents::process_decoded_symbol(std::uint8_t symbol, const SymbolDecisionEvidence& evidence) {
  ++symbols_processed;
  if (symbol <= 28) {
    if (pending_valid) {
      const SymbolDecisionEvidence first = pending_evidence;
      emit_codeword(static_cast<std::uint8_t>(pending_initial), 0, first, nullptr);
    }
    pending_initial = symbol;
    pending_evidence = evidence;
    pending_valid = true;
    return;
  }
  if (pending_valid) {
    const auto initial = static_cast<std::uint8_t>(pending_initial);
    const SymbolDecisionEvidence first = pending_evidence;
    pending_initial = -1;
    pending_valid = false;
    emit_codeword(initial, symbol, first, &evidence);
    return;
  }
  // With no text yet, the reception probably began inside a codeword: the start is marked
  // uncertain, but nothing is counted as invalid and no damage reason is set.
  if (decoded_text.empty()) {
    reception_flags |= reception_flag::start_uncertain | reception_flag::leading_continuation;
    emit_continuity_break(ContinuityBreakReason::leading_continuation);
    return;
  }
  ++invalid_codewords;
  reception_flags |= reception_flag::symbol_lost;
  emit_continuity_break(ContinuityBreakReason::invalid_codeword);
  set_damage_reason(kOrphanContinuation);
}

// A continuation of 0 stands for none; `last` is then null and the first symbol's evidence covers
// the whole codeword.
void FsqReceptionEvents::emit_codeword(std::uint8_t initial, std::uint8_t continuation,
                                       const SymbolDecisionEvidence& first, const SymbolDecisionEvidence* last) {
  const DecodedCodeword decoded = decode_codeword(initial, continuation);
  switch (decoded.status) {
    case DecodedCodeword::Status::silent:
      symbol_flags = 0;
      return;
    case DecodedCodeword::Status::unassigned:
      ++invalid_codewords;
      reception_flags |= reception_flag::symbol_lost;
      emit_continuity_break(ContinuityBreakReason::invalid_codeword);
      // This must follow the break, which clears symbol_flags: a third low confidence in a row
      // sets confidence_collapsed there, and that flag has to survive for the next symbol's
      // evidence.
      record_decision_confidence(0.0);
      set_damage_reason(kUnassignedCodeword);
      pending_initial = -1;
      pending_valid = false;
      return;
    case DecodedCodeword::Status::character:
      break;
  }
  ++characters_decoded;
  const std::string_view text(decoded.text, decoded.length);
  queue_decoded_chunk(text, current_metrics, first, last);
  // The chunk has already been queued, so a full text costs only the stored copy. A character is
  // kept whole or left out: at 8191 bytes, a two-byte one is refused.
  if (decoded_text.size() + text.size() > kMaxText) {
    reception_flags |= reception_flag::text_overflow;
  } else {
    decoded_text.append(text);
  }
}

// Consecutive refusals share one record and raise the loss epoch once. If one-byte chunks 7, 8 and
// 9 are refused, the record runs from 7 to 9 with 3 lost bytes.
void FsqReceptionEvents::book_dropped_chunk(const FsqPhysicalEvent& event) {
  ++chunks_dropped;
  chunk_bytes_dropped += event.chunk.length;
  chunks_dropped_total_.fetch_add(1);
  chunk_bytes_dropped_total_.fetch_add(event.chunk.length);
  reception_flags |= reception_flag::chunk_dropped;
  if (!loss_pending) {
    loss_pending = true;
    loss = {};
    loss.first_lost_event = event.event_sequence;
    loss.first_lost_chunk = event.chunk.chunk_sequence;
    loss.first_lost_offset = event.chunk.byte_offset;
    ++loss_epoch;
    loss.loss_epoch = loss_epoch;
  }
  loss.lost_bytes += event.chunk.length;
  loss.last_lost_event = event.event_sequence;
  loss.last_lost_chunk = event.chunk.chunk_sequence;
}

bool FsqReceptionEvents::flush_loss_record() {
  if (!loss_pending) return true;
  FsqPhysicalEvent e;
  e.kind = FsqPhysicalEventKind::chunks_lost;
  e.metrics = event_metrics();
  e.lost = loss;
  // On failure the record stays pending, so further losses extend it and a later call tries again.
  if (!queue_physical_event(e, true)) return false;
  loss_pending = false;
  loss = {};
  return true;
}

void FsqReceptionEvents::queue_decoded_chunk(std::string_view text, const SignalMetrics& metrics,
                                             const SymbolDecisionEvidence& first, const SymbolDecisionEvidence* last) {
  if (text.empty() || reception == 0) return;
  // The reader must learn of a gap before the bytes after it. If this fails the ring is full, so
  // the chunk below is refused too and joins the same record.
  flush_loss_record();
  const SymbolDecisionEvidence& end = last != nullptr ? *last : first;
  for (std::size_t pos = 0; pos < text.size(); pos += FsqPhysicalEvent::kChunkBytes) {
    const std::size_t length = std::min(FsqPhysicalEvent::kChunkBytes, text.size() - pos);
    FsqPhysicalEvent e;
    e.kind = FsqPhysicalEventKind::decoded_chunk;
    e.metrics = metrics;
    auto& c = e.chunk;
    // The sequence and byte offset advance even for a chunk that is then refused, so the next one
    // delivered shows how much is missing.
    c.chunk_sequence = ++chunk_sequence;
    c.loss_epoch = loss_epoch;
    c.byte_offset = byte_offset;
    c.first_symbol_sequence = first.sequence;
    c.last_symbol_sequence = end.sequence;
    c.first_stream_epoch = first.stream_epoch;
    c.first_sample_index = first.sample_index;
    c.last_stream_epoch = end.stream_epoch;
    c.last_sample_index = end.sample_index;
    c.symbol_flags = first.flags | end.flags;
    c.min_confidence_q16 = q16(std::min(first.confidence, end.confidence));
    c.mean_confidence_q16 = q16((first.confidence + end.confidence) / 2.0);
    c.low_confidence_run =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(first.low_confidence_run, end.low_confidence_run), 65535));
    std::memcpy(c.bytes, text.data() + pos, length);
    c.length = static_cast<std::uint8_t>(length);
    // The result can be ignored: a refused chunk is booked inside the call.
    queue_physical_event(e, false);
    byte_offset += length;
  }
}

void FsqReceptionEvents::emit_continuity_break(ContinuityBreakReason reason) {
  if (reception == 0) return;
  // A pending loss belongs to an epoch already begun, so its record goes out before the break
  // opens the next one.
  flush_loss_record();
  FsqPhysicalEvent e;
  e.kind = FsqPhysicalEventKind::continuity_break;
  e.metrics = event_metrics();
  e.continuity.previous_loss_epoch = loss_epoch;
  ++loss_epoch;
  e.continuity.loss_epoch = loss_epoch;
  e.continuity.reason = reason;
  e.continuity.byte_offset = byte_offset;
  e.continuity.symbol_sequence = decided_symbols + erased_symbols;
  e.continuity.stream_epoch = stream_epoch;
  e.continuity.sample_index = clock.last_sample_index();
  queue_physical_event(e, true);
  symbol_flags = 0;
}

bool FsqReceptionEvents::queue_physical_event(FsqPhysicalEvent event, bool critical) {
  event.key = key();
  // Numbered before the room check, so a refused event leaves a visible gap in the sequence.
  event.event_sequence = ++event_sequence_;
  last_event_sequence_ = event.event_sequence;
  event.time = clock.event_time_ns();
  const std::size_t waiting = physical_events_waiting();
  // Chunks stop at 496 waiting events while critical ones may fill all 512, which keeps 16 slots
  // for breaks, loss records and summaries when text floods the ring.
  if (waiting < (critical ? kPhysicalSlots : kChunkSlots)) {
    physical_slots_[physical_write_ % kPhysicalSlots] = event;
    ++physical_write_;
    events_queued_.fetch_add(1);
    return true;
  }
  ++events_dropped;
  events_dropped_total_.fetch_add(1);
  if (critical) critical_event_lost_ = true;
  if (event.kind == FsqPhysicalEventKind::decoded_chunk) book_dropped_chunk(event);
  return false;
}

void FsqReceptionEvents::queue_event_raw(ModemEventType type, std::string_view text, const SignalMetrics& metrics,
                                         bool forced, const ReceptionMetadata& reception) {
  if (type == ModemEventType::diagnostic && !forced && !diagnostics_enabled) return;
  const std::size_t waiting = modem_events_waiting();
  // Diagnostics stop at 104 waiting events, leaving the last 24 of the 128 slots to status events.
  const std::size_t limit = is_status_type(type) ? kModemEventSlots : kNoteSlots;
  if (waiting >= limit) {
    modem_events_dropped_.fetch_add(1);
    return;
  }
  // This cut also bounds the copy below, as a long text buffer holds exactly kMaxText bytes.
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  EventSlot& slot = event_slots_[event_write_ % kModemEventSlots];
  slot.long_text = text.size() > kInlineText;
  if (slot.long_text) {
    // Texts over 256 bytes share eight buffers, so an event can be refused while slots are free.
    // The slot is already partly written, but it stays unused because event_write_ has not moved.
    if (long_write_ - long_read_ >= kLongTexts) {
      modem_events_dropped_.fetch_add(1);
      return;
    }
    slot.long_index = static_cast<std::size_t>(long_write_ % kLongTexts);
    std::memcpy(long_texts_[slot.long_index].data(), text.data(), text.size());
    ++long_write_;
  } else {
    std::memcpy(slot.text.data(), text.data(), text.size());
  }
  slot.type = type;
  slot.steady_time = std::chrono::steady_clock::now();
  slot.wall_time = std::chrono::system_clock::now();
  slot.metrics = metrics;
  slot.reception = reception;
  slot.length = text.size();
  ++event_write_;
}

void FsqReceptionEvents::mark_reception_damaged(const char* text) {
  if (diagnostics_enabled && text != nullptr) {
    queue_event_raw(ModemEventType::diagnostic, text, current_metrics, false);
  }
}

void FsqReceptionEvents::set_damage_reason(const char* text) {
  // The first reason stands; later ones neither replace it nor queue a note.
  if (damage_reason != nullptr) return;
  damage_reason = text;
  mark_reception_damaged(text);
}

void FsqReceptionEvents::record_decision_confidence(double confidence) {
  last_confidence = confidence;
  // The flag describes this decision only, so an earlier collapse must not carry over.
  symbol_flags &= ~reception_flag::confidence_collapsed;
  ++confidence_count;
  confidence_sum += confidence;
  confidence_min = std::min(confidence, confidence_min);
  if (confidence >= 0.2) {
    low_confidence_run = 0;
    return;
  }
  // The run is capped at 3, and the count before this decision is tested. Three decisions at 0.1
  // see 0, 1 and 2, so the third marks the collapse, as does each further low one until a
  // confidence of 0.2 or more resets the run.
  const std::uint32_t before = low_confidence_run;
  low_confidence_run = std::min<std::uint32_t>(low_confidence_run + 1, 3);
  if (before >= 2) {
    reception_flags |= reception_flag::confidence_collapsed;
    symbol_flags |= reception_flag::confidence_collapsed;
    set_damage_reason(kConfidenceCollapsed);
  }
}

std::optional<ModemEvent> FsqReceptionEvents::poll_event() {
  if (event_read_ == event_write_) {
    // Drops are reported only once the ring is empty, as one made-up event that needs no slot; the
    // exchange resets the count, so each drop is reported once.
    const std::uint64_t dropped = modem_events_dropped_.exchange(0);
    if (dropped == 0) return std::nullopt;
    ModemEvent overflow;
    overflow.type = ModemEventType::diagnostic;
    overflow.steady_time = std::chrono::steady_clock::now();
    overflow.wall_time = std::chrono::system_clock::now();
    overflow.text = "FSQ modem event queue overflowed; " + std::to_string(dropped) + " event(s) were dropped";
    return overflow;
  }
  const EventSlot& slot = event_slots_[event_read_ % kModemEventSlots];
  ModemEvent event;
  event.type = slot.type;
  event.steady_time = slot.steady_time;
  event.wall_time = slot.wall_time;
  event.metrics = slot.metrics;
  event.reception = slot.reception;
  if (slot.long_text) {
    event.text.assign(long_texts_[slot.long_index].data(), slot.length);
    // Long buffers are released in the order they were filled, because events leave in the order
    // they were queued. Skipping this step would use up all eight for good.
    ++long_read_;
  } else {
    event.text.assign(slot.text.data(), slot.length);
  }
  ++event_read_;
  return event;
}

std::optional<FsqPhysicalEvent> FsqReceptionEvents::poll_physical_event() {
  if (physical_read_ == physical_write_) return std::nullopt;
  FsqPhysicalEvent event = physical_slots_[physical_read_ % kPhysicalSlots];
  ++physical_read_;
  return event;
}

FsqPhysicalRuntimeStats FsqReceptionEvents::physical_stats() const {
  FsqPhysicalRuntimeStats stats;
  stats.events_queued = events_queued_.load();
  stats.events_dropped = events_dropped_total_.load();
  stats.chunks_dropped = chunks_dropped_total_.load();
  stats.chunk_bytes_dropped = chunk_bytes_dropped_total_.load();
  stats.last_event_sequence = last_event_sequence_;
  stats.stream_epoch = stream_epoch;
  stats.critical_event_lost = critical_event_lost_;
  return stats;
}

}  // namespace tandrel::native::detail
