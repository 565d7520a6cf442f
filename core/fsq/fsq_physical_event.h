/*
 * Defines the plain data by which the modem reports one physical reception as a series of events,
 * along with running counters. Nothing here computes: a producer fills the record, sets kind to
 * say which nested part holds data, and FsqModem::poll_physical_event hands records out one at a
 * time. The key, sequence, time and metrics stand outside the nested parts and so are there for
 * every kind. Counters come separately, through FsqModem::physical_runtime_stats.
 */
#pragma once

#include <cstdint>

#include "core/fsq/physical_reception_key.h"
#include "core/fsq/signal_metrics.h"

namespace tandrel::native {

enum class FsqPhysicalEventKind : std::uint32_t {
  reception_started = 0,
  decoded_chunk = 1,
  continuity_break = 2,
  chunks_lost = 3,
  terminal_summary = 4,
};

// These are ordinal values, not bits, and must not be put in a flag word: leading_continuation is
// 2 here but 0x4 in reception_flag, where 0x2 means acquisition_discarded.
enum class ContinuityBreakReason : std::uint32_t {
  none = 0,
  acquisition_discarded = 1,
  leading_continuation = 2,
  symbol_gap = 3,
  invalid_codeword = 4,
  re_reference = 5,
};

// Bits of a reception's flag word.
namespace reception_flag {
// Each flag is one bit of its own, so flags combine by OR: fade with cut_short gives 0x420. The
// next free bit is 0x2000.
constexpr std::uint32_t start_uncertain = 0x1;
constexpr std::uint32_t acquisition_discarded = 0x2;
constexpr std::uint32_t leading_continuation = 0x4;
constexpr std::uint32_t confidence_collapsed = 0x8;
constexpr std::uint32_t symbol_lost = 0x10;
constexpr std::uint32_t fade = 0x20;
constexpr std::uint32_t gap_or_rereference = 0x40;
constexpr std::uint32_t tail_uncertain = 0x80;
constexpr std::uint32_t trailing_dropped = 0x100;
constexpr std::uint32_t chunk_dropped = 0x200;
constexpr std::uint32_t cut_short = 0x400;
constexpr std::uint32_t text_overflow = 0x800;
// Decided while the receiver was still acquiring: the confidence is the
// acquisition quality, not a synced decision's confidence.
constexpr std::uint32_t acquired = 0x1000;
}  // namespace reception_flag

// What the receiver front end knew when it decided one symbol.
struct SymbolDecisionEvidence {
  std::uint64_t sequence = 0;
  std::uint64_t stream_epoch = 0;
  std::uint64_t sample_index = 0;
  double confidence = 0.0;
  std::uint32_t flags = 0;
  std::uint32_t low_confidence_run = 0;
};

// One flat record for every kind of physical reception event; the fields of
// the kinds other than `kind` stay zero.
struct FsqPhysicalEvent {
  // Chunk::length is 8 bits wide, so a size above 255 would need a wider length too. At 64, a text
  // of 150 bytes takes at least three chunks.
  static constexpr std::size_t kChunkBytes = 64;

  // The default is a real kind, so a record whose kind was not set reads as a start.
  FsqPhysicalEventKind kind = FsqPhysicalEventKind::reception_started;
  PhysicalReceptionKey key{};
  std::uint64_t event_sequence = 0;
  // Steady-clock times serve for order and intervals; they are not wall-clock times.
  std::int64_t time = 0;  // steady-clock nanoseconds
  SignalMetrics metrics{};

  // The nested parts lie side by side, not in a union, so each one added enlarges every event.
  struct Started {
    std::uint64_t start_stream_epoch = 0;
    std::uint64_t start_sample_index = 0;
    std::uint32_t loss_epoch = 0;
  } started;

  struct Chunk {
    std::uint64_t chunk_sequence = 0;
    std::uint32_t loss_epoch = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t first_symbol_sequence = 0;
    std::uint64_t last_symbol_sequence = 0;
    std::uint64_t first_stream_epoch = 0;
    std::uint64_t first_sample_index = 0;
    std::uint64_t last_stream_epoch = 0;
    std::uint64_t last_sample_index = 0;
    std::uint32_t symbol_flags = 0;
    std::uint16_t min_confidence_q16 = 0;
    std::uint16_t mean_confidence_q16 = 0;
    // Narrower than the 32-bit run in SymbolDecisionEvidence: a run above 65535 does not fit and
    // would wrap in a plain conversion.
    std::uint16_t low_confidence_run = 0;
    // A full chunk has no room for a terminating zero, so read exactly length bytes.
    std::uint8_t bytes[kChunkBytes] = {};
    std::uint8_t length = 0;
  } chunk;

  struct Break {
    std::uint32_t previous_loss_epoch = 0;
    std::uint32_t loss_epoch = 0;
    ContinuityBreakReason reason = ContinuityBreakReason::none;
    std::uint64_t byte_offset = 0;
    std::uint64_t symbol_sequence = 0;
    std::uint64_t stream_epoch = 0;
    std::uint64_t sample_index = 0;
  } continuity;

  struct Lost {
    std::uint64_t first_lost_event = 0;
    std::uint64_t last_lost_event = 0;
    std::uint64_t first_lost_chunk = 0;
    std::uint64_t last_lost_chunk = 0;
    std::uint64_t first_lost_offset = 0;
    std::uint64_t lost_bytes = 0;
    std::uint32_t loss_epoch = 0;
  } lost;

  struct Summary {
    std::uint64_t event_watermark = 0;
    std::uint64_t chunk_watermark = 0;
    std::uint32_t end_code = 0;
    std::uint32_t reception_flags = 0;
    std::uint64_t start_stream_epoch = 0;
    std::uint64_t start_sample_index = 0;
    std::uint64_t end_stream_epoch = 0;
    std::uint64_t end_sample_index = 0;
    std::uint32_t loss_epoch_count = 0;
    std::uint32_t fades = 0;
    std::uint32_t gaps = 0;
    std::uint32_t acquisition_discarded = 0;
    std::uint64_t decided_symbols = 0;
    std::uint64_t erased_symbols = 0;
    std::uint64_t symbols_processed = 0;
    std::uint64_t invalid_codewords = 0;
    std::uint64_t characters_decoded = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t chunks_dropped = 0;
    std::uint64_t chunk_bytes_dropped = 0;
    double min_confidence = 0.0;
    double mean_confidence = 0.0;
    // 0 dB is also a possible reading, so look at snr_count before trusting a zero here.
    double snr_min_db = 0.0;
    double snr_p10_db = 0.0;
    double snr_median_db = 0.0;
    double snr_max_db = 0.0;
    std::uint32_t snr_count = 0;
    double frequency_offset_hz = 0.0;
    std::int64_t start_time = 0;
    std::int64_t end_time = 0;
  } summary;
};

struct FsqPhysicalRuntimeStats {
  std::uint64_t events_queued = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t chunks_dropped = 0;
  std::uint64_t chunk_bytes_dropped = 0;
  std::uint64_t last_event_sequence = 0;
  std::uint64_t stream_epoch = 0;
  bool critical_event_lost = false;
  double rx_emphasis_db_per_octave = 0.0;
  // Clocked decisions whose confidence the tones' phase continuity settled,
  // and of them those it lowered and those it raised, since the modem began.
  std::uint64_t phase_verdicts = 0;
  // A verdict can leave the confidence as it was, so withheld and raised need not add up to
  // phase_verdicts. In FsqPhaseContinuity::settled_confidence, a decision at 0.5 with log ratio 2
  // whose own tone fits clearly better stays at 0.5, already over the review level of 0.4.
  std::uint64_t phase_withheld = 0;
  std::uint64_t phase_raised = 0;
};

}  // namespace tandrel::native
