// Feeds the FSQ frame parser arbitrary receptions: the input is read as a
// script of decoded text chunks and physical events (breaks, losses,
// repeated or skipped offsets, summaries), so damaged start and end markers
// reach both the scan and the recovery pass.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fsq/fsq_admission.h"
#include "core/fsq/fsq_legacy_parser.h"

namespace fl = tandrel::transport::fsq_legacy;
using tandrel::native::FsqPhysicalEvent;
using tandrel::native::FsqPhysicalEventKind;

// The size and bytes of the input are the only source of variation. Events go to the parser as the
// script is read, but candidates and monitor events are polled only once the script has ended.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lookup = [](std::string_view s) -> std::optional<tandrel::transport::KnownCallsignMatch> {
    if (s == "w1aw" || s == "N0CALL") return tandrel::transport::KnownCallsignMatch{};
    return std::nullopt;
  };
  // Two of the parser's settings come from the low bits of the input's length, so adding or
  // cutting one byte changes them as well as the script.
  fl::FsqLegacyParser parser("n0call", size & 1, (size & 2) != 0, lookup);
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(tandrel::RxProfile::MaximumReach));
  tandrel::PhysicalReceptionKey key{1, 1, 1};
  std::uint64_t seq = 0;
  std::uint64_t chunk_seq = 0;
  std::uint64_t offset = 0;
  std::size_t i = 0;
  // Every call uses up a sequence number, and the time follows from it: the third event gets 3 and
  // 3000. Call it only for an event that is then processed, or a gap appears that the script did
  // not ask for.
  auto event = [&](FsqPhysicalEventKind kind) {
    FsqPhysicalEvent e;
    e.kind = kind;
    e.key = key;
    e.event_sequence = ++seq;
    e.time = static_cast<std::int64_t>(seq * 1000);
    return e;
  };
  parser.process(event(FsqPhysicalEventKind::reception_started));
  while (i < size) {
    const std::uint8_t op = data[i++];
    if (op < 0xF0) {
      // A text chunk: op is the length (mod 64), then that many bytes.
      const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(op % 64) + 1, size - i,
                                                   FsqPhysicalEvent::kChunkBytes});
      // Here n is 1 to 64 before the caps; op 0x41 asks for 2 bytes. An op that is the input's
      // last byte gives an empty chunk, with n 0.
      FsqPhysicalEvent e = event(FsqPhysicalEventKind::decoded_chunk);
      e.chunk.chunk_sequence = ++chunk_seq;
      e.chunk.byte_offset = offset;
      e.chunk.length = static_cast<std::uint8_t>(n);
      std::memcpy(e.chunk.bytes, data + i, n);
      e.chunk.min_confidence_q16 = static_cast<std::uint16_t>(op * 257);
      e.chunk.mean_confidence_q16 = 0xE000;
      e.chunk.symbol_flags = op & 0x1F8;
      e.chunk.first_sample_index = offset * 50;
      e.chunk.last_sample_index = (offset + n) * 50;
      // The epoch is 0 to 3 and follows op alone, so it can fall from one chunk to the next.
      e.chunk.loss_epoch = static_cast<std::uint32_t>(op >> 6);
      parser.process(e);
      offset += n;
      i += n;
      continue;
    }
    const std::uint8_t arg = i < size ? data[i++] : 0;
    switch (op) {
      case 0xF0: {
        FsqPhysicalEvent e = event(FsqPhysicalEventKind::continuity_break);
        e.continuity.byte_offset = offset;
        parser.process(e);
        break;
      }
      case 0xF1: {
        FsqPhysicalEvent e = event(FsqPhysicalEventKind::chunks_lost);
        // Set before the offset moves: at offset 10 with arg 5, bytes 10 to 14 are reported lost
        // and the next chunk starts at 15.
        e.lost.first_lost_offset = offset;
        e.lost.lost_bytes = arg;
        offset += arg;
        parser.process(e);
        break;
      }
      case 0xF2:
        // Clamped at 0, since the unsigned offset would otherwise wrap to a huge value.
        offset = offset > arg ? offset - arg : 0;  // offsets moving backward
        break;
      case 0xF3:
        offset += arg;  // an unexplained offset gap
        break;
      case 0xF4:
        seq += arg;  // an event sequence gap
        break;
      case 0xF5: {
        FsqPhysicalEvent e = event(FsqPhysicalEventKind::terminal_summary);
        e.summary.end_code = arg & 3;
        e.summary.chunk_watermark = (arg & 4) ? chunk_seq + 1 : chunk_seq;
        e.summary.events_dropped = (arg & 8) ? 1 : 0;
        parser.process(e);
        break;
      }
      case 0xF6:
        key.reception += 1;
        // Zeroed before event() runs, so the new reception's start carries sequence 1. The
        // previous reception gets no summary.
        seq = chunk_seq = offset = 0;
        parser.process(event(FsqPhysicalEventKind::reception_started));
        break;
      case 0xF7:
        // The stray event still takes a sequence number, so the restored key's next event skips
        // one.
        key.modem_instance += 1;  // an event of a reception never started
        parser.process(event(FsqPhysicalEventKind::decoded_chunk));
        key.modem_instance -= 1;
        break;
      case 0xF8:
        // Key and counters carry on, so later chunks continue a reception whose start came before
        // the reset.
        parser.reset();
        break;
      default:
        break;
    }
  }
  parser.process(event(FsqPhysicalEventKind::terminal_summary));
  fl::FsqCandidate c;
  while (parser.poll_candidate(c)) {
    // An empty span passes: with last 4, first 5 is accepted and 6 traps.
    if (c.payload.size() > 16384 || c.first > c.last + 1) __builtin_trap();
    const auto d = policy.evaluate(c);
    (void)fl::fsq_message_metadata(c, d, tandrel::transport::FsqAssuranceClass::manual_review,
                                   fl::classify_routing(c, d, "n0call", {"@net"}));
  }
  tandrel::transport::MonitorEvent m;
  while (parser.poll_monitor_event(m)) {
  }
  return 0;
}
