/*
 * Each builder call appends events to one list and returns the script, so a reception reads as a
 * chain such as start, text, end. The event and chunk counters, the byte offset and the time run
 * on across calls, so the call order decides the numbers stamped into the events.
 */
#pragma once

// Builds the physical reception events an FSQ modem would give for a text.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/fsq_physical_event.h"

namespace keldrin::test {

class FsqReceptionScript {
 public:
  using Event = tandrel::native::FsqPhysicalEvent;
  using Kind = tandrel::native::FsqPhysicalEventKind;

  explicit FsqReceptionScript(std::uint64_t reception = 1, std::uint64_t modem = 7) {
    key_.modem_instance = modem;
    key_.stream_epoch = 1;
    key_.reception = reception;
  }

  const tandrel::PhysicalReceptionKey& key() const { return key_; }

  FsqReceptionScript& start() {
    Event e = base(Kind::reception_started);
    e.started.start_sample_index = 1000;
    events_.push_back(e);
    return *this;
  }

  // Text in chunks of at most `chunk` bytes, all with the given confidences.
  FsqReceptionScript& text(std::string_view t, double min_conf = 0.9, double mean_conf = 0.95, std::size_t chunk = 64,
                           std::uint32_t loss_epoch = 0, std::uint32_t symbol_flags = 0) {
    while (!t.empty()) {
      // Bounded by the event's own byte capacity as well, which keeps the copy below inside the
      // array. `chunk` must be at least 1: with 0 no byte is taken and the loop would not end.
      const std::size_t n = std::min({chunk, t.size(), Event::kChunkBytes});
      Event e = base(Kind::decoded_chunk);
      e.chunk.chunk_sequence = ++chunk_seq_;
      e.chunk.loss_epoch = loss_epoch;
      e.chunk.byte_offset = offset_;
      // A byte spans 100 samples: bytes 0 to 63 give samples 1000 to 7399, and the next chunk
      // starts at 7400.
      e.chunk.first_sample_index = 1000 + offset_ * 100;
      e.chunk.last_sample_index = 1000 + (offset_ + n) * 100 - 1;
      e.chunk.min_confidence_q16 = static_cast<std::uint16_t>(min_conf * 65535.0 + 0.5);
      e.chunk.mean_confidence_q16 = static_cast<std::uint16_t>(mean_conf * 65535.0 + 0.5);
      e.chunk.symbol_flags = symbol_flags;
      std::memcpy(e.chunk.bytes, t.data(), n);
      e.chunk.length = static_cast<std::uint8_t>(n);
      events_.push_back(e);
      offset_ += n;
      t.remove_prefix(n);
    }
    return *this;
  }

  // Leaves a hole of n bytes before the next chunk, while the event and chunk numbers stay
  // consecutive.
  FsqReceptionScript& skip_bytes(std::uint64_t n) {
    offset_ += n;
    return *this;
  }

  FsqReceptionScript& end(std::uint32_t end_code = 0) {
    Event e = base(Kind::terminal_summary);
    // base() has already counted the summary itself: start, one chunk and end give an event
    // watermark of 3 and a chunk watermark of 1.
    e.summary.event_watermark = e.event_sequence;
    e.summary.chunk_watermark = chunk_seq_;
    e.summary.end_code = end_code;
    e.summary.end_time = static_cast<std::int64_t>(time_ + 1);
    events_.push_back(e);
    return *this;
  }

  FsqReceptionScript& at_time(std::uint64_t ns) {
    time_ = ns;
    return *this;
  }

  std::vector<Event>& events() { return events_; }

 private:
  Event base(Kind kind) {
    Event e;
    e.kind = kind;
    e.key = key_;
    e.event_sequence = ++event_seq_;
    e.time = static_cast<std::int64_t>(time_);
    return e;
  }

  tandrel::PhysicalReceptionKey key_{};
  std::uint64_t event_seq_ = 0;
  std::uint64_t chunk_seq_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t time_ = 1'000'000'000;
  std::vector<Event> events_;
};

}  // namespace keldrin::test
