// Drives the FSQ monitor stream with arbitrary decoded text and an arbitrary
// order of slot changes, transmissions, candidates, partial receptions and
// verdicts on three heads (two on one slot), including head and slot numbers
// out of range, and checks the segment invariants after every step.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsq/monitor_stream.h"

namespace {

using tandrel::MonitorStream;

void check(const MonitorStream& s) {
  for (std::size_t slot = 0; slot <= s.slot_count(); ++slot) {
    const auto segs = s.segments(slot, 0);
    std::map<std::size_t, std::uint64_t> last;
    std::map<std::size_t, std::size_t> count;
    std::map<std::size_t, bool> open_seen;
    for (const auto& seg : segs) {
      if (seg.sequence == 0 || seg.slot != slot || seg.head >= s.head_count()) __builtin_trap();
      if (last.count(seg.head) && seg.sequence <= last[seg.head]) __builtin_trap();
      // An open segment is always the newest of its head.
      if (open_seen[seg.head]) __builtin_trap();
      open_seen[seg.head] = seg.open;
      last[seg.head] = seg.sequence;
      if (++count[seg.head] > MonitorStream::kMaxSegments) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MonitorStream s({0, 0, 1}, {0, 9});
  auto now = MonitorStream::TimePoint{} + std::chrono::seconds(100);
  std::size_t i = 0;
  auto byte = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = byte();
    const std::size_t head = (op >> 4) % 4;  // 3 is out of range
    now += std::chrono::milliseconds(byte() * 40);
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        const std::size_t n = std::min<std::size_t>(byte() % 48, size - i);
        const std::string_view text(reinterpret_cast<const char*>(data + i), n);
        i += n;
        const std::uint8_t flags = byte();
        std::optional<tandrel::PhysicalReceptionKey> key;
        if (flags & 0x6) key = tandrel::PhysicalReceptionKey{1, 1, static_cast<std::uint64_t>(flags & 0x6)};
        s.feed(head, text, (flags & 1) != 0, key, (flags & 8) != 0, now);
        break;
      }
      case 3:
        s.note_slot_clear(head % 3, now);
        break;
      case 4:
        s.note_transmission(head, op & 0x80 ? "sent" : "", now);
        break;
      case 5:
        s.note_candidate(head, op & 0x80 ? "ab1cd" : "k9xyz");
        break;
      case 6: {
        tandrel::transport::MonitorEvent e;
        e.source = op & 0x80 ? "ab1cd" : "k9xyz";
        s.note_partial(head, e, (op & 0x40) != 0, now);
        break;
      }
      default: {
        tandrel::transport::MonitorEvent e;
        e.source = op & 0x80 ? "ab1cd" : "k9xyz";
        s.note_verdict(head, e, static_cast<tandrel::MonitorVerdict>(byte() % 4), now);
        break;
      }
    }
    check(s);
  }
  return 0;
}
