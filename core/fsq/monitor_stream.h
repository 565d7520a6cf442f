#pragma once

// The running monitor text of every FSQ receive head, cut into numbered
// segments: loose characters, frames being received, frames a verdict has
// marked, and the station's own transmissions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/physical_reception_key.h"
#include "core/station/transport_messages.h"

namespace tandrel {

// Kinds 1 and up start a new line in the monitor pane; raw text continues it.
enum class MonitorKind : std::uint32_t {
  raw = 0,
  frame = 1,
  checked = 2,
  transmitted = 3,
  review = 5,
};

// Any value other than review and unverified acts as checked.
enum class MonitorVerdict : std::uint32_t {
  checked = 0,
  review = 1,
  unverified = 2,
};

// The evidence of one frame candidate; the channel log keeps it under these
// field names.
struct MonitorCandidateObservation {
  std::string sender;
  std::string destination;
  std::string body;
  std::uint32_t disposition = 0;  // 0 reject, 1 monitor only, 2 manual review, 3 admit
  std::uint32_t reasons = 0;
  std::optional<transport::FsqMessageMetadata> fsq;
  std::optional<transport::ChannelCandidateKey> channel_candidate;
  std::optional<transport::AutomaticActionVerdict> automatic_action;
  bool partial_rx = false;
  bool partial_known = false;
  // Filled only by the engine's channel packets; the stream leaves them empty.
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::string fsq_mode;
};

// The addresses, text and frame facts of a monitor event, as every
// observation of it starts.
MonitorCandidateObservation observation_of(const transport::MonitorEvent& event);

struct MonitorSegment {
  std::uint64_t sequence = 0;  // never 0
  std::size_t slot = 0;
  std::size_t head = 0;
  MonitorKind kind = MonitorKind::raw;
  std::string text;
  std::chrono::steady_clock::time_point at{};
  bool open = false;
  std::vector<MonitorCandidateObservation> observations;
};

// Every entry point checks its head or slot index: an index out of range is
// ignored (0 from close_frame), and push, which must return a segment, throws
// std::out_of_range.
class MonitorStream {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kMaxSegments = 4096;
  static constexpr std::size_t kMaxHeldBytes = 32;
  static constexpr std::chrono::nanoseconds kHoldTimeout{5'000'000'000};
  static constexpr std::chrono::nanoseconds kAttributionHold{5'000'000'000};
  static constexpr std::size_t kMaxPendingCandidates = 8;

  struct PendingCandidate {
    std::uint64_t segment_sequence = 0;
    std::string sender;
  };

  struct HeadState {
    struct HeldChunk {
      std::optional<PhysicalReceptionKey> key;
      std::string text;
    };

    std::size_t slot = 0;
    MonitorKind frame_kind = MonitorKind::frame;
    std::deque<MonitorSegment> segments;
    bool busy = false;
    bool frame_open = false;
    std::vector<HeldChunk> held;
    TimePoint held_at{};
    std::optional<PhysicalReceptionKey> attributed_key;
    TimePoint attributed_at{};
    std::uint64_t last_closed = 0;
    std::deque<PendingCandidate> candidates;
  };

  // Head i listens on slot head_slots[i]; the heads named in frame_heads open
  // frames of kind frame on slot activity, the others raw ones (all heads
  // when frame_heads is empty). Throws std::invalid_argument without heads.
  MonitorStream(std::vector<std::size_t> head_slots, const std::vector<std::size_t>& frame_heads);
  // Head i on slot i, every head a frame head.
  explicit MonitorStream(std::size_t head_count);

  MonitorSegment& push(std::size_t head, MonitorKind kind, TimePoint now);
  void emit_run(std::size_t head, MonitorKind kind, std::string text, TimePoint now);

  std::vector<MonitorSegment> segments(std::size_t slot, std::uint64_t first_sequence) const;
  std::string text(std::size_t slot) const;
  void continue_numbering_from(const MonitorStream& other);
  std::size_t slot_count() const { return slot_heads_.size(); }
  std::size_t head_count() const { return heads_.size(); }
  std::size_t head_slot(std::size_t head) const;

  // Decoded characters of a head, with whether its slot is busy and the
  // reception they came from when the endpoint could attribute them.
  void feed(std::size_t head, std::string_view text, bool busy, const std::optional<PhysicalReceptionKey>& key,
            bool attribute, TimePoint now);
  void feed(std::size_t head, std::string_view text, bool busy, TimePoint now);
  void hold(std::size_t head, const std::optional<PhysicalReceptionKey>& key, std::string_view text, TimePoint now);
  void open_frame(std::size_t head, TimePoint now);
  void open_attributed_frame(std::size_t head, const PhysicalReceptionKey& key, TimePoint now);
  void append_frame_text(std::size_t head, std::string_view text, TimePoint now);
  std::uint64_t close_frame(std::size_t head);
  void note_transmission(std::size_t head, std::string_view text, TimePoint now);
  void note_slot_clear(std::size_t slot, TimePoint now);

  void note_candidate(std::size_t head, std::string_view sender);
  void note_partial(std::size_t head, const transport::MonitorEvent& event, bool sender_known, TimePoint now);
  void note_verdict(std::size_t head, const transport::MonitorEvent& event, MonitorVerdict verdict, TimePoint now);
  void note_verdict(std::size_t head, const transport::MonitorEvent& event, MonitorVerdict verdict);
  void note_verdict(std::size_t head, std::string_view sender, MonitorVerdict verdict);

 private:
  bool valid(std::size_t head) const { return head < heads_.size(); }
  void drop_stale_held(HeadState& h, TimePoint now);
  void close_and_forget_attribution(std::size_t head);
  MonitorSegment* find_segment(HeadState& h, std::uint64_t sequence);

  std::vector<HeadState> heads_;
  std::vector<std::vector<std::size_t>> slot_heads_;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace tandrel
