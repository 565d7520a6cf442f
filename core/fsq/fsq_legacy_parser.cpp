/*
 * Rebuilds FSQ frames from a modem's stream of decoded chunks. intake() checks event order and
 * buffers characters with their stream position and confidence; scan() takes frames that have an
 * opening and a whole end mark as they arrive, and scan_recovered() tries damaged ones once the
 * terminal summary comes. Both use build_candidate(), which reads header, body and checksums and
 * records failures as flags. Reception state is cleared at each reception start, while queued
 * candidates, monitor events and counters stay. Buffer indexes shift when the buffer is trimmed;
 * stream positions do not.
 */
#include "core/fsq/fsq_legacy_parser.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::transport::fsq_legacy {

using tandrel::native::FsqPhysicalEvent;
using tandrel::native::FsqPhysicalEventKind;

namespace {

// The colon and the trigger must both lie within this many characters of the header start, which
// bounds how long a false opening can hold up the scan.
constexpr std::size_t kHeaderWindow = 64;
// The most readings one run of scan_recovered() weighs, since starts and ends multiply quickly.
constexpr std::uint32_t kRecoveryLimit = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex() accepted; others give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The base-26 value of a four-letter suffix, when every letter is lower case.
std::optional<std::uint32_t> suffix_value(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 'a' || p[i] > 'z') return std::nullopt;
    // Cannot overflow: four letters reach 456975. Values above 0xFFFF are left for the callers to
    // refuse.
    v = v * 26 + static_cast<std::uint32_t>(p[i] - 'a');
  }
  return v;
}

}  // namespace

struct FsqLegacyParser::Impl {
  // One received character with the evidence of its chunk. Confidence, flags and sample range are
  // measured per chunk, so characters of the same chunk share them.
  struct Char {
    char ch = 0;
    // Byte offset in the reception. It stays valid when the front of the buffer is cut, which an
    // index does not.
    std::uint64_t pos = 0;
    std::uint32_t loss_epoch = 0;
    std::uint32_t flags = 0;
    double minimum_confidence = 0.0;
    double mean_confidence = 0.0;
    std::uint32_t low_run = 0;
    std::uint64_t first_sample = 0;
    std::uint64_t last_sample = 0;
    bool has_samples = false;
  };

  // A possible frame opening; index is the buffer index of its first character.
  struct Start {
    std::size_t index = 0;
    FsqStartKind kind = FsqStartKind::full_bot;
  };

  // Result of reading a header. The index members point into buffer, so they hold just until the
  // buffer is trimmed.
  struct HeaderWalk {
    int status = 0;  // 0 need more, 1 invalid, 2 directed, 3 sounding, 4 undirected
    std::size_t colon = 0;
    std::size_t trigger_index = 0;
    std::size_t body_start = 0;
    std::string source;
    std::string destination;
    char trigger = 0;
    bool ssid_absorbed = false;
    // Half-open range of an SSID that follows a bracketed part. It belongs to the destination, so
    // walk_body() leaves it out; an empty range means there is none.
    std::size_t bracket_begin = 0;
    std::size_t bracket_end = 0;
  };

  // Configuration.
  std::string own_callsign;
  LogicalCrcRequirement requirement = 0;
  bool payload_crc = false;
  KnownCallsignLookup lookup;

  // Reception state.
  PhysicalReceptionKey key{};
  bool active = false;
  // Empty until a numbered event arrives, so the first one is not taken for a gap.
  std::optional<std::uint64_t> last_event_sequence;
  std::optional<std::uint64_t> last_chunk_sequence;
  std::optional<std::uint64_t> reception_start_sample;
  // Sample just after the last queued candidate, where the span of the next one in this reception
  // may begin.
  std::optional<std::uint64_t> latest_candidate_end;
  std::uint64_t latest_time = 0;
  std::vector<Char> buffer;
  // Index where the next scan resumes. It must be moved along whenever characters are cut from the
  // front.
  std::size_t cursor = 0;
  // Offset just after the last byte accounted for, whether received or reported lost.
  std::uint64_t end_position = 0;
  // Half-open offset ranges of missing bytes. Equal ends mark a point where something went missing
  // without a known size.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
  // Positions where a frame may plausibly begin: the reception start, the end of a clean frame, or
  // the far side of a loss. A lone line feed counts as an opening just here, and recovery starts
  // from these.
  std::vector<std::uint64_t> boundaries{0};
  std::optional<FsqPhysicalEvent::Summary> summary;
  bool fault = false;
  // Set once a candidate is queued; it suppresses the partial reception event at the end.
  bool produced = false;
  // The latest readable preview of an unfinished frame, kept for that event.
  std::string partial_source;
  std::string partial_destination;
  std::string partial_body;
  std::optional<std::uint64_t> partial_start;

  // Survive receptions.
  std::deque<FsqCandidate> candidates;
  std::deque<MonitorEvent> monitor;
  // Not reset between receptions or by reset(), so candidate numbers do not repeat.
  std::uint64_t next_candidate = 1;
  TransportRuntimeStats stats{};

  // Forgets the current reception and adopts a new key. Candidates, monitor events and counters
  // are left alone, because the owner may not have polled them yet.
  void clear_reception(const PhysicalReceptionKey& k) {
    key = k;
    active = false;
    last_event_sequence.reset();
    last_chunk_sequence.reset();
    reception_start_sample.reset();
    latest_candidate_end.reset();
    latest_time = 0;
    buffer.clear();
    cursor = 0;
    end_position = 0;
    lost.clear();
    boundaries.assign(1, 0);
    summary.reset();
    fault = false;
    produced = false;
    partial_source.clear();
    partial_destination.clear();
    partial_body.clear();
    partial_start.reset();
  }

  void allow_start(std::uint64_t p) {
    // Duplicates are kept out because recovery works through the list and would test the same
    // starts again.
    if (std::find(boundaries.begin(), boundaries.end(), p) == boundaries.end()) boundaries.push_back(p);
  }

  void push_monitor(MonitorEvent event) {
    if (monitor.size() >= kMaxMonitorEvents) {
      monitor.pop_front();
      ++stats.counters[0];
      stats.flags[0] = true;
    }
    monitor.push_back(std::move(event));
  }

  void queue_note(std::uint32_t kind, std::string text, const PhysicalReceptionKey& k) {
    MonitorEvent e;
    e.kind = kind;
    e.text = std::move(text);
    e.reception = k;
    push_monitor(std::move(e));
  }

  // Records that delivery from the modem was not continuous. The loss cannot be placed exactly, so
  // candidates of this reception still in the queue are marked incomplete as well; those already
  // polled are out of reach.
  void note_sequence_fault(const char* text) {
    ++stats.counters[4];
    stats.flags[3] = true;
    fault = true;
    for (auto& c : candidates) {
      if (c.key == key) {
        c.delivery_gap = true;
        c.delivery_complete = false;
      }
    }
    // A zero-width loss: a later frame that spans this position gets delivery_gap.
    lost.emplace_back(end_position, end_position);
    allow_start(end_position);
    queue_note(5, text, key);
  }

  // Buffer index of the character at position p, when one is buffered.
  std::optional<std::size_t> index_of(std::uint64_t p) const {
    // The binary search needs buffer ordered by position; take_chunk() keeps it so by refusing
    // chunks that go backward.
    auto it = std::lower_bound(buffer.begin(), buffer.end(), p,
                               [](const Char& c, std::uint64_t v) { return c.pos < v; });
    if (it == buffer.end() || it->pos != p) return std::nullopt;
    return static_cast<std::size_t>(it - buffer.begin());
  }

  bool is_boundary(std::uint64_t p) const {
    return std::find(boundaries.begin(), boundaries.end(), p) != boundaries.end();
  }

  bool boundary_holds_start() const {
    for (std::uint64_t b : boundaries) {
      const auto i = index_of(b);
      if (!i) continue;
      if (buffer[*i].ch == '\n') return true;
      // Either opening form will do: the full one, or a line feed whose space was lost.
      if (buffer[*i].ch == ' ' && *i + 1 < buffer.size() && buffer[*i + 1].ch == '\n') return true;
    }
    return false;
  }

  // Finds the next opening at or after from. A space and line feed may also occur inside a
  // message, so once an expected position holds an opening, others count just at expected
  // positions.
  std::optional<Start> find_start(std::size_t from) const {
    const bool held = boundary_holds_start();
    for (std::size_t i = from; i < buffer.size(); ++i) {
      const char c = buffer[i].ch;
      if (c == ' ') {
        // The space is the last character so far and may be half an opening, so the answer has to
        // wait for more.
        if (i + 1 >= buffer.size()) return std::nullopt;
        if (buffer[i + 1].ch == '\n' && (!held || is_boundary(buffer[i].pos))) return Start{i, FsqStartKind::full_bot};
      } else if (c == '\n' && is_boundary(buffer[i].pos)) {
        return Start{i, FsqStartKind::linefeed_first};
      }
    }
    return std::nullopt;
  }

  // Skips the opening: space and line feed, or the line feed alone.
  static std::size_t header_start(const Start& s) { return s.index + (s.kind == FsqStartKind::full_bot ? 2 : 1); }

  // Returns the index where a whole five-character end mark begins, provided it ends at or before
  // limit.
  std::optional<std::size_t> find_eot(std::size_t from, std::size_t limit) const {
    for (std::size_t t = from; t + 5 <= limit; ++t) {
      if (buffer[t].ch == ' ' && buffer[t + 1].ch == ' ' && buffer[t + 2].ch == '\b' && buffer[t + 3].ch == ' ' &&
          buffer[t + 4].ch == ' ')
        return t;
    }
    return std::nullopt;
  }

  std::string text(std::size_t begin, std::size_t end) const {
    std::string s;
    if (end > begin) s.reserve(end - begin);
    for (std::size_t i = begin; i < end && i < buffer.size(); ++i) s.push_back(buffer[i].ch);
    return s;
  }

  // 1: an SSID of 1 to 15 follows the '-' at i (next = index after its digits);
  // 0: none; 2: the data ends inside it.
  int scan_ssid(std::size_t i, std::size_t limit, bool complete, std::size_t& next) const {
    std::size_t j = i + 1;
    auto at_end = [&](std::size_t k) { return k >= limit; };
    // Live data may still bring the digit, while in finished data the dash has no SSID.
    if (at_end(j)) return complete ? 0 : 2;
    const char d0 = buffer[j].ch;
    if (d0 < '1' || d0 > '9') return 0;
    ++j;
    // A second digit is taken just after '1' and up to '5', so "-12" is read whole, while in "-16"
    // the '6' is left over and the test below refuses it.
    if (!at_end(j) && d0 == '1' && buffer[j].ch >= '0' && buffer[j].ch <= '5') ++j;
    // With data still coming, another digit or a wrong character could follow, so "-1" is not
    // settled until the next character is seen.
    if (at_end(j)) {
      if (!complete) return 2;
      next = j;
      return 1;
    }
    // An SSID counts just when a trigger follows; "-7x" is a '-' trigger with text behind it.
    if (is_trigger(buffer[j].ch)) {
      next = j;
      return 1;
    }
    return 0;
  }

  // Splits the characters from h into source, checksum, destination and trigger. With complete
  // set, limit is the real end of the frame and the result is final; otherwise status 0 asks for
  // more data. The ssid flag chooses whether a dash and number may join the destination.
  HeaderWalk walk_header(std::size_t h, std::size_t limit, bool complete, bool ssid) const {
    HeaderWalk w;
    const std::size_t window = std::min(limit, h + kHeaderWindow);
    std::optional<std::size_t> colon;
    for (std::size_t i = h; i < window; ++i) {
      if (buffer[i].ch == ':') {
        colon = i;
        break;
      }
    }
    if (!colon) {
      // Waiting makes sense just while the window is not yet full; beyond that, a colon would come
      // too late to count.
      w.status = (complete || h + kHeaderWindow < limit) ? 1 : 0;
      return w;
    }
    const std::size_t c = *colon;
    w.colon = c;
    // The two checksum characters after the colon must be there before the rest can be read.
    if (limit < c + 3) {
      w.status = complete ? 1 : 0;
      return w;
    }
    w.source = text(h, c);
    const std::size_t d = c + 3;
    // Nothing after the checksum makes it a sounding frame; this can be told just when the end is
    // known.
    if (complete && limit == d) {
      w.status = 3;
      w.body_start = d;
      return w;
    }
    std::optional<std::size_t> trig;
    // '@' is itself a trigger, so the search starts behind it; otherwise a group destination would
    // end before its name.
    const std::size_t from = (d < limit && buffer[d].ch == '@') ? c + 4 : d;
    for (std::size_t i = from; i < window; ++i) {
      if (is_trigger(buffer[i].ch)) {
        trig = i;
        break;
      }
    }
    if (!trig) {
      if (complete) {
        // A finished frame within the window without a trigger is text with no destination.
        w.status = limit <= h + kHeaderWindow ? 4 : 1;
      } else {
        w.status = h + kHeaderWindow < limit ? 1 : 0;
      }
      w.body_start = d;
      return w;
    }
    std::size_t t = *trig;
    // A single space before the end mark still counts as a sounding frame, not as an empty text.
    if (complete && t == d && buffer[t].ch == ' ' && limit == d + 1) {
      w.status = 3;
      w.body_start = d;
      return w;
    }
    // '-' is also a trigger, so "n0call-7 hi" has two readings: trigger '-' with body "7 hi", or
    // destination "n0call-7" with a space trigger. This block takes the second; build_candidate()
    // goes back to the first if a CRC-16 speaks for it.
    if (ssid && is_fsq_ssid_base(text(d, t))) {
      if (buffer[t].ch == '-') {
        std::size_t next = 0;
        const int r = scan_ssid(t, limit, complete, next);
        if (r == 1) {
          t = next;
          w.ssid_absorbed = true;
          // The SSID runs up to the end, so no trigger is left and the whole text counts as
          // undirected.
          if (t == limit) {
            w.status = 4;
            w.body_start = d;
            return w;
          }
        } else if (r == 2) {
          w.status = 0;
          return w;
        }
      } else if (buffer[t].ch == '[') {
        std::optional<std::size_t> close;
        // The closing bracket must be among the 32 characters after '['.
        const std::size_t end = std::min(limit, t + 33);
        for (std::size_t k = t + 1; k < end; ++k) {
          if (buffer[k].ch == ']') {
            close = k;
            break;
          }
        }
        // Wait while the ']' or the character behind it may still arrive, since that character
        // decides whether an SSID follows.
        if (!complete && (!close ? end == limit : *close + 1 >= limit)) {
          w.status = 0;
          return w;
        }
        // Reads "n0call[x]-7 hi" as destination "n0call-7" with trigger '[' and body "x] hi"; the
        // SSID is cut out of the middle by the bracket range.
        if (close && *close + 1 < limit && buffer[*close + 1].ch == '-') {
          std::size_t next = 0;
          const int r = scan_ssid(*close + 1, limit, complete, next);
          if (r == 1) {
            w.ssid_absorbed = true;
            w.bracket_begin = *close + 1;
            w.bracket_end = next;
          } else if (r == 2) {
            w.status = 0;
            return w;
          }
        }
      }
    }
    w.destination = text(d, t) + text(w.bracket_begin, w.bracket_end);
    w.trigger = buffer[t].ch;
    w.trigger_index = t;
    // Text before the trigger that is no valid destination belongs to the message. The frame
    // becomes undirected from d on, and the bracket range is cleared so that nothing is skipped in
    // the body.
    if (is_valid_directed_destination(w.destination)) {
      w.status = 2;
      w.body_start = t + 1;
    } else {
      w.destination.clear();
      w.trigger = 0;
      w.bracket_begin = w.bracket_end = 0;
      w.ssid_absorbed = false;
      w.status = 4;
      w.body_start = d;
    }
    return w;
  }

  // Copies the body up to end without the SSID that walk_header() moved into the destination.
  std::vector<std::uint8_t> walk_body(const HeaderWalk& w, std::size_t end) const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = w.body_start; i < end && i < buffer.size(); ++i) {
      if (i >= w.bracket_begin && i < w.bracket_end) continue;
      out.push_back(static_cast<std::uint8_t>(buffer[i].ch));
    }
    return out;
  }

  // Tests the CRC-16 of one header reading before a candidate is built, so that two readings of
  // the same characters can be compared.
  bool logical_crc16_verifies(const HeaderWalk& w, std::size_t t) const {
    if (w.status != 2) return false;
    const auto payload = walk_body(w, t);
    // The suffix takes 5 bytes: '.' and four letters.
    if (payload.size() <= 4 || payload[payload.size() - 5] != '.') return false;
    const auto v = suffix_value(payload.data() + payload.size() - 4);
    if (!v || *v > 0xFFFF) return false;
    return *v == logical_message_crc16(w.source, w.destination, w.trigger,
                                       std::span<const std::uint8_t>(payload.data(), payload.size() - 5));
  }

  // Reads one frame hypothesis: s is its first character, h the header, t the end of the body and
  // r the index just after the frame. Bad checksums do not make it fail, they are recorded in the
  // candidate. It returns false, with out untouched, when the header makes no frame.
  bool build_candidate(std::size_t s, FsqStartKind start_kind, std::size_t h, std::size_t t,
                       FsqTerminatorKind terminator, std::size_t r, FsqCandidate& out) const {
    if (h >= t || r > buffer.size()) return false;
    HeaderWalk w = walk_header(h, t, true, true);
    // The SSID reading stands unless its CRC-16 fails and that of the plain reading matches. The
    // sender computed the CRC over one of the two, so a match shows which was meant.
    if (w.ssid_absorbed && w.status == 2 && !logical_crc16_verifies(w, t)) {
      HeaderWalk plain = walk_header(h, t, true, false);
      if (logical_crc16_verifies(plain, t)) w = std::move(plain);
    }
    if (w.status < 2) return false;

    FsqCandidate c;
    c.key = key;
    c.completed_monotonic_ns = latest_time;
    c.first = buffer[s].pos;
    c.last = buffer[r - 1].pos;
    c.continuity_id = buffer[s].loss_epoch;
    c.start_kind = start_kind;
    c.terminator_kind = terminator;
    c.source = w.source;
    c.destination = w.destination;
    // Shape 1 is sounding, 2 directed and 3 undirected.
    c.frame_shape = w.status == 3 ? 1 : (w.status == 2 ? 2 : 3);
    c.destination_present = c.destination_applicable = (w.status == 2);
    c.raw_frame = text(s, r);

    // Sample span.
    const Char& tail = buffer[r - 1];
    if (tail.has_samples) {
      // last_sample is inclusive, while the span uses an exclusive end.
      const std::uint64_t end = tail.last_sample + 1;
      std::optional<std::uint64_t> start;
      const Char& head = buffer[s];
      if (reception_start_sample) {
        // A later frame of the reception begins where the previous candidate ended. The first one,
        // or one that overlaps it, is dated from the start of the reception.
        if (latest_candidate_end && head.has_samples && head.first_sample >= *latest_candidate_end) {
          start = *latest_candidate_end;
        } else {
          start = *reception_start_sample;
        }
      } else if (head.has_samples && latest_candidate_end) {
        start = std::min(head.first_sample, *latest_candidate_end);
      } else if (head.has_samples) {
        start = head.first_sample;
      }
      // An empty or reversed span is not reported; has_sample_span tells readers whether the
      // numbers count.
      if (start && *start < end) {
        c.has_sample_span = true;
        c.start_sample = *start;
        c.end_sample = end;
      }
    }

    bool skip_suffix = false;
    if (w.status == 3) {
      c.message_type = kSoundingMessageType;
    } else if (w.status == 4) {
      c.message_type = 1;
      // The undirected body begins right after the checksum, so a leading space stays in the
      // payload.
      for (std::size_t i = w.body_start; i < t; ++i) c.payload.push_back(static_cast<std::uint8_t>(buffer[i].ch));
    } else {
      c.trigger = w.trigger;
      c.payload = walk_body(w, t);
      // In a local-only frame the first payload byte is the real trigger. "=?hi" keeps "?hi" as
      // payload and takes the message type of '?', which is 2; "=hi" counts as plain text, type 1.
      if (w.trigger == '=') {
        c.local_only = true;
        if (c.payload.empty()) {
          c.message_type = 1;
          skip_suffix = true;
        } else {
          const char real = static_cast<char>(c.payload[0]);
          c.message_type = is_trigger(real) ? message_type_for_trigger(real) : 1;
        }
      } else {
        c.message_type = message_type_for_trigger(w.trigger);
      }
    }
    // Passed on for the admission step; a missing CRC does not stop the candidate here.
    c.logical_crc_required = (requirement == 1);

    if (!skip_suffix) {
      auto& p = c.payload;
      // In "hi.abcd" the '.' stands five bytes from the end, so "abcd" is tried as a CRC-16. A
      // matching suffix is cut off; one that fails stays in the payload, as it may be ordinary
      // text.
      if (p.size() > 4 && p[p.size() - 5] == '.') {
        c.logical_crc_kind = 2;
        c.logical_crc_present = true;
        // Integrity state 1 means letters that cannot be a CRC, 2 a match and 3 a mismatch.
        const auto v = suffix_value(p.data() + p.size() - 4);
        if (v && *v <= 0xFFFF) {
          c.logical_crc_encoding_valid = c.logical_crc_checked = true;
          c.logical_crc_received = static_cast<std::uint16_t>(*v);
          // Computed over the payload without its suffix, with names in the case received, so it
          // must come before the resize.
          c.logical_crc_calculated = logical_message_crc16(c.source, c.destination, c.trigger,
                                                           std::span<const std::uint8_t>(p.data(), p.size() - 5));
          if (c.logical_crc_received == c.logical_crc_calculated) {
            c.logical_crc_valid = c.logical_crc_stripped = true;
            c.logical_integrity_state = 2;
            p.resize(p.size() - 5);
          } else {
            c.logical_integrity_state = 3;
          }
        } else {
          c.logical_integrity_state = 1;
        }
      }
      // The CRC-8 is tried just when no CRC-16 suffix was found and the configuration allows it,
      // and not for a frame that lost its opening.
      if (c.logical_crc_kind == 0 && payload_crc && start_kind != FsqStartKind::recovered_prefix && p.size() > 2 &&
          p[p.size() - 3] == '.') {
        std::uint8_t v = 0;
        const std::string letters{static_cast<char>(p[p.size() - 2]), static_cast<char>(p[p.size() - 1])};
        c.logical_crc_present = true;
        if (decode_payload_crc(letters, v)) {
          c.logical_crc_checked = c.logical_crc_encoding_valid = true;
          c.logical_crc_received = v;
          c.logical_crc_calculated =
              payload_crc8(c.source, c.destination, c.trigger, std::span<const std::uint8_t>(p.data(), p.size() - 3));
          if (c.logical_crc_received == c.logical_crc_calculated) {
            // The kind is set just on a match, unlike the CRC-16, because '.' and two letters are
            // common in plain text.
            c.logical_crc_kind = 1;
            c.logical_crc_valid = c.logical_crc_stripped = true;
            c.logical_integrity_state = 2;
            p.resize(p.size() - 3);
          } else {
            c.logical_integrity_state = 3;
          }
        } else {
          c.logical_integrity_state = 1;
        }
      }
    }

    // Sender checks.
    const char d0 = buffer[w.colon + 1].ch;
    const char d1 = buffer[w.colon + 2].ch;
    c.sender_crc_encoding_valid = is_hex(d0) && is_hex(d1);
    // Upper and lower case digits are equal: "4f" gives 4 * 16 + 15 = 79.
    if (c.sender_crc_encoding_valid) c.sender_crc_received = static_cast<std::uint8_t>(hex_value(d0) * 16 + hex_value(d1));
    c.sender_crc_calculated = source_crc8(c.source);
    c.sender_crc_valid = c.sender_crc_encoding_valid && c.sender_crc_received == c.sender_crc_calculated;
    c.sender_crc_present = true;
    c.full_bot = start_kind == FsqStartKind::full_bot;
    c.linefeed_first = start_kind == FsqStartKind::linefeed_first;
    c.sender_text_received = !c.source.empty();
    c.sender_syntax_valid = is_valid_callsign(c.source);

    // The lookup runs just for a well-formed name, and an unset callback simply leaves the match
    // flags false.
    if (c.sender_syntax_valid && lookup) {
      if (const auto match = lookup(c.source)) {
        c.exact_known_callsign_match = true;
        c.known_callsign_source = match->source;
        c.configured_callsign_match = match->source == KnownCallsignSource::operator_added;
        c.learned_callsign_match = !c.configured_callsign_match;
      }
    }

    if (w.status == 2) {
      c.destination_valid = is_valid_directed_destination(c.destination);
      // own_callsign is stored in lower case, so folding one side is enough.
      c.addressed_to_station = ascii_lower(c.destination) == own_callsign;
    } else {
      // With no destination to check, the flag is set so that later tests do not fail on it.
      c.destination_valid = true;
    }

    // The characters whose confidence and flags describe this candidate. The default is the whole
    // frame; a sounding frame narrows it to sender and checksum, a matching CRC-16 to header and
    // body, without opening and end mark.
    std::size_t span_begin = s;
    std::size_t span_end = r;
    if (w.status == 3) {
      c.grammar_valid = true;
      span_begin = h;
      span_end = w.colon + 3;
    } else {
      if (w.status == 2) {
        c.grammar_valid = is_trigger(c.trigger);
      } else {
        const auto& p = c.payload;
        std::size_t i = 0;
        while (i < p.size() && p[i] == ' ') ++i;
        // After leading spaces a printable character must follow. Without them the text must not
        // start with a trigger, as that would be a directed frame with an empty destination.
        if (i > 0) {
          c.grammar_valid = i < p.size() && p[i] >= 0x20 && p[i] <= 0x7E;
        } else {
          c.grammar_valid = !p.empty() && p[0] >= 0x20 && p[0] <= 0x7E && !is_trigger(static_cast<char>(p[0]));
        }
      }
      if (c.logical_crc_kind == 2 && c.logical_crc_valid) {
        span_begin = h;
        span_end = t;
      }
    }
    c.exact_eot = terminator == FsqTerminatorKind::legacy_eot;

    double mean_sum = 0.0;
    std::size_t counted = 0;
    const std::uint32_t first_epoch = span_begin < span_end ? buffer[span_begin].loss_epoch : 0;
    for (std::size_t i = span_begin; i < span_end; ++i) {
      const Char& ch = buffer[i];
      // The colon of a sounding frame is left out of the confidence figures, but its flags and
      // continuity still count.
      if (w.status != 3 || i != w.colon) {
        c.minimum_confidence = std::min(c.minimum_confidence, ch.minimum_confidence);
        if ((ch.flags & tandrel::native::reception_flag::acquired) != 0) {
          ++c.acquired_characters;
        } else {
          ++c.synced_characters;
        }
        mean_sum += ch.mean_confidence;
        ++counted;
      }
      c.maximum_low_run = std::max(c.maximum_low_run, ch.low_run);
      // A change of loss epoch inside the span means the signal was interrupted within the frame.
      if (ch.loss_epoch != first_epoch) c.continuity_broken = true;
      c.chunk_flag0 |= (ch.flags & 0x1) != 0;
      c.chunk_flag1 |= (ch.flags & 0x2) != 0;
      c.chunk_flag4 |= (ch.flags & 0x10) != 0;
      c.chunk_flag5 |= (ch.flags & 0x20) != 0;
      c.erasure |= (ch.flags & 0x40) != 0;
      c.chunk_flag7 |= (ch.flags & 0x80) != 0;
      c.chunk_flag8 |= (ch.flags & 0x100) != 0;
      c.character_confidence.push_back(static_cast<float>(ch.minimum_confidence));
    }
    // Avoids a division by zero when no character was counted.
    c.mean_confidence = counted ? mean_sum / static_cast<double>(counted) : 0.0;
    if (span_begin < span_end) {
      c.confidence_first = buffer[span_begin].pos;
      c.confidence_last = buffer[span_end - 1].pos;
      const std::uint64_t a0 = buffer[span_begin].pos;
      const std::uint64_t a1 = buffer[span_end - 1].pos + 1;
      for (const auto& [a, b] : lost) {
        // A point loss counts when it lies inside the span, a range when it overlaps. For a span
        // from 10 to 20, a point at 10 counts, while one at 20 or a range starting at 20 does not.
        if (a == b ? (a0 <= a && a < a1) : (a < a1 && b > a0)) c.delivery_gap = true;
      }
    }
    c.delivery_complete = !c.delivery_gap;
    c.continuity_complete = !c.continuity_broken;
    c.tail_incomplete = c.chunk_flag7 || c.chunk_flag8;
    c.recovery_hypotheses_tested = 1;

    // Says what vouches for a sender whose own checksum failed: 1 for a matching CRC-16 over the
    // message, 2 for a name the lookup knows. The CRC-16 comes first as the stronger evidence.
    if (c.logical_crc_kind == 2 && c.logical_crc_valid) {
      c.crc16_valid_hypotheses = 1;
      if (!c.sender_crc_valid) c.sender_recovery_kind = 1;
    } else if (c.exact_known_callsign_match && !c.sender_crc_valid) {
      c.known_callsign_hypotheses = 1;
      c.sender_recovery_kind = 2;
    }
    out = std::move(c);
    return true;
  }

  // Decides whether scan() may jump over the whole frame, so it asks for a good sender and
  // destination and no loss, but not for a logical CRC.
  static bool clean(const FsqCandidate& c) {
    return c.sender_syntax_valid && c.sender_crc_valid && (c.frame_shape == 1 || c.destination_valid) &&
           !c.continuity_broken && !c.delivery_gap && c.grammar_valid;
  }

  // Numbers and stores a candidate with its monitor event. A full queue gives up its oldest
  // candidate and counts the loss.
  void queue_candidate(FsqCandidate c, std::string monitor_text) {
    c.candidate = next_candidate++;
    if (candidates.size() >= kMaxCandidates) {
      candidates.pop_front();
      ++stats.counters[1];
      stats.flags[1] = true;
    }
    produced = true;
    // Kept as a maximum, since recovery may queue a frame that ends before one already queued.
    if (c.has_sample_span) latest_candidate_end = std::max(latest_candidate_end.value_or(0), c.end_sample);
    MonitorEvent e;
    e.kind = 1;
    e.text = std::move(monitor_text);
    e.source = c.source;
    e.destination = c.destination;
    e.body = bytes_text(c.payload);
    e.reception = c.key;
    // The candidate is moved from here, so the event above must be filled in first.
    candidates.push_back(std::move(c));
    push_monitor(std::move(e));
  }

  // Takes the finished frames from cursor on. It stops at an opening without an end mark and
  // leaves cursor there, so the next chunk resumes at that frame.
  void scan() {
    while (cursor < buffer.size()) {
      const auto start = find_start(cursor);
      if (!start) {
        // The last character is kept for the next round, because it may be the space of an opening
        // still to come.
        cursor = buffer.size() <= 1 ? 0 : buffer.size() - 1;
        return;
      }
      const std::size_t s = start->index;
      const std::size_t h = header_start(*start);
      // Header and five-character end mark cannot fit yet, so there is nothing to search.
      if (buffer.size() <= 4 || buffer.size() < h + 5) {
        cursor = s;
        return;
      }
      const auto t = find_eot(h, buffer.size());
      if (!t) {
        cursor = s;
        return;
      }
      FsqCandidate c;
      if (build_candidate(s, start->kind, h, *t, FsqTerminatorKind::legacy_eot, *t + 5, c)) {
        if (c.sender_recovery_kind == 1) {
          ++stats.counters[5];
          ++stats.counters[6];
        } else if (c.sender_recovery_kind == 2) {
          ++stats.counters[8];
          ++stats.counters[9];
        }
        // Taken before the candidate is moved away below.
        const bool is_clean = clean(c);
        std::string note = c.message_type == kSoundingMessageType ? c.source + " (sounding)"
                                                                   : c.source + " -> " + c.destination;
        queue_candidate(std::move(c), std::move(note));
        // A clean frame is skipped whole, and the position behind it becomes an expected start, so
        // the next frame may lack its space. After a doubtful one the scan moves a single
        // character, because a real frame may begin inside it.
        if (is_clean) {
          const std::size_t next = *t + 5;
          if (next < buffer.size()) {
            allow_start(buffer[next].pos);
          } else {
            // The next character has not arrived, so the boundary is set at the position it will
            // have if nothing is lost.
            allow_start(buffer.back().pos + 1);
          }
          cursor = next;
        } else {
          cursor = s + 1;
        }
      } else {
        queue_note(2, "Malformed FSQ frame candidate", key);
        cursor = s + 1;
      }
    }
  }

  // Compares exactly, case included; assurance and position play no part.
  static bool same_content(const FsqCandidate& a, const FsqCandidate& b) {
    return a.source == b.source && a.destination == b.destination && a.trigger == b.trigger && a.payload == b.payload;
  }

  // Runs once a reception has ended and looks for frames that scan() could not take: opening
  // damaged, end mark clipped or absent, or cut short by the next frame. It tries combinations of
  // starts and ends, keeps those with enough evidence and queues one at most.
  void scan_recovered() {
    if (buffer.empty() || !summary) return;
    const bool clean_release = summary->end_code == 0;
    std::uint32_t tested = 0;
    std::vector<FsqCandidate> accepted;
    const std::size_t n = buffer.size();

    auto test = [&](std::uint64_t b_pos, std::size_t b, std::size_t m, FsqStartKind kind, std::size_t h, std::size_t t,
                    FsqTerminatorKind term, std::size_t r, std::uint8_t suffix, bool clipped_end = false) {
      FsqCandidate c;
      if (!build_candidate(m, kind, h, t, term, r, c)) return;
      // Counted after the header was read, so readings that make no frame do not use up the limit.
      // Those beyond it are counted and skipped.
      if (tested >= kRecoveryLimit) {
        ++stats.counters[11];
        return;
      }
      ++tested;
      ++stats.counters[5];
      const bool crc16 = c.logical_crc_kind == 2 && c.logical_crc_valid;
      // Evidence from the lookup matters just where neither the sender checksum nor a logical CRC
      // vouches for the frame.
      const bool known = c.exact_known_callsign_match && !c.sender_crc_valid && !c.logical_crc_valid;
      // A lost opening alone is forgiven when the end mark is whole and the other checks hold. The
      // line feed test keeps out a start just behind an opening, which would be the same frame
      // read again.
      const bool strict = kind == FsqStartKind::recovered_prefix && (m == 0 || buffer[m - 1].ch != '\n') &&
                          c.sender_syntax_valid && c.sender_crc_valid && c.destination_valid && c.grammar_valid &&
                          term == FsqTerminatorKind::legacy_eot && !c.continuity_broken && !c.delivery_gap;
      // Other FSQ receivers are known to lose the last space of the end
      // marker; such a frame is taken only when everything else checks out.
      const bool clipped = clipped_end && c.sender_syntax_valid && c.sender_crc_valid && c.destination_valid &&
                           c.grammar_valid && !c.continuity_broken && !c.delivery_gap;
      if (known) ++stats.counters[8];
      // One of the four grounds is enough; without any, the reading is dropped.
      if (!crc16 && !known && !strict && !clipped) return;
      if (strict && !crc16 && !known) ++stats.counters[10];
      (void)b_pos;
      // Characters skipped between the boundary and this start, capped so that they fit the byte
      // field.
      c.discarded_prefix = static_cast<std::uint8_t>(std::min<std::size_t>(m - b, 255));
      c.discarded_suffix = suffix;
      c.recovered_start = kind == FsqStartKind::recovered_prefix || m != b;
      c.recovered_end = term != FsqTerminatorKind::legacy_eot;
      c.clean_release = clean_release;
      c.next_frame_boundary = term == FsqTerminatorKind::next_validated_frame;
      // The opening is uncertain, so the frame is dated from its header.
      if (c.recovered_start) c.first = buffer[h].pos;
      // A reading already held with a valid logical CRC makes this one a repeat, and repeats would
      // look like ambiguity below.
      auto dup = [&](const FsqCandidate& o) { return same_content(o, c) && o.logical_crc_valid; };
      if (std::any_of(candidates.begin(), candidates.end(), dup) || std::any_of(accepted.begin(), accepted.end(), dup))
        return;
      // A clipped end read again from the next start (the line feed after
      // the space) is the same frame, not a second reading of it: listed
      // twice it would count as ambiguous, which sends even a frame too weak
      // for the quality floor to review.
      const bool only_clipped = clipped && !crc16 && !known && !strict;
      if (only_clipped && std::any_of(accepted.begin(), accepted.end(),
                                      [&](const FsqCandidate& o) { return same_content(o, c); }))
        return;
      accepted.push_back(std::move(c));
    };

    const std::vector<std::uint64_t> starts = boundaries;
    for (std::uint64_t bp : starts) {
      const auto bi = index_of(bp);
      if (!bi) continue;
      // Up to 8 characters of debris after a boundary are skipped, one at a time.
      for (std::size_t m = *bi; m <= *bi + 8 && m < n; ++m) {
        FsqStartKind kind = FsqStartKind::recovered_prefix;
        std::size_t h = m;
        if (buffer[m].ch == ' ' && m + 1 < n && buffer[m + 1].ch == '\n') {
          kind = FsqStartKind::full_bot;
          h = m + 2;
        } else if (buffer[m].ch == '\n') {
          kind = FsqStartKind::linefeed_first;
          h = m + 1;
        }
        // At most 8 ends per start, shared by the four searches below, which run from the
        // strongest kind of end to the weakest.
        int made = 0;
        bool eot_made = false;
        for (std::size_t j = h; j + 5 <= n && made < 8; ++j) {
          // The range holds exactly one end mark, so this tests position j alone.
          if (find_eot(j, j + 5) == j) {
            ++made;
            eot_made = true;
            test(bp, *bi, m, kind, h, j, FsqTerminatorKind::legacy_eot, j + 5, 0);
          }
        }
        for (std::size_t j = h; j + 4 <= n && made < 8; ++j) {
          const bool marker = buffer[j].ch == ' ' && buffer[j + 1].ch == ' ' && buffer[j + 2].ch == '\b' &&
                              buffer[j + 3].ch == ' ';
          // Four characters of the end mark with the fifth missing or different; whole marks were
          // handled above.
          if (marker && (j + 5 > n || buffer[j + 4].ch != ' ')) {
            ++made;
            test(bp, *bi, m, kind, h, j, FsqTerminatorKind::recovered_eot, j + 4, 0, true);
          }
        }
        if (h + 3 <= n) {
          for (std::size_t i = h + 1; i + 2 < n && made < 8; ++i) {
            // The opening of a following frame also ends this one, and t and r are both set to its
            // space.
            if (buffer[i].ch == ' ' && buffer[i + 1].ch == '\n') {
              ++made;
              test(bp, *bi, m, kind, h, i, FsqTerminatorKind::next_validated_frame, i, 0);
            }
          }
        }
        // Without an end mark the frame may run up to the release of the carrier. j is the number
        // of stray characters after a suffix: with n = 40 and j = 2, a '.' at 33 puts the CRC at
        // 34 to 37 and discards the last two.
        if (!eot_made) {
          for (std::size_t j = 0; j <= 5 && j < n && made < 8; ++j) {
            if (j == 0) {
              ++made;
              test(bp, *bi, m, kind, h, n, FsqTerminatorKind::normal_carrier_release, n, 0);
            } else if (n >= j + 5 && buffer[n - j - 5].ch == '.') {
              ++made;
              test(bp, *bi, m, kind, h, n - j, FsqTerminatorKind::recovered_eot, n, static_cast<std::uint8_t>(j));
            }
          }
        }
      }
    }
    if (accepted.empty()) return;

    const auto v = static_cast<std::uint32_t>(std::count_if(accepted.begin(), accepted.end(), [](const FsqCandidate& c) {
      return c.logical_crc_kind == 2 && c.logical_crc_valid;
    }));
    const auto k = static_cast<std::uint32_t>(std::count_if(accepted.begin(), accepted.end(), [](const FsqCandidate& c) {
      return c.exact_known_callsign_match && !c.sender_crc_valid && !c.logical_crc_valid;
    }));
    if (v > 0) {
      // A matching logical CRC outranks the other grounds, so readings without one are removed
      // before ambiguity is judged.
      std::erase_if(accepted, [](const FsqCandidate& c) { return !c.logical_crc_valid; });
      if (accepted.size() > 1) {
        // The first reading is still the one taken, but the mark tells the admission step that
        // others fitted too.
        accepted.front().ambiguous = true;
        ++stats.counters[7];
      }
    } else if (accepted.size() > 1) {
      accepted.front().ambiguous = true;
    }
    // Test order decides: earlier boundaries and starts come first, then the stronger kinds of
    // end.
    FsqCandidate taken = std::move(accepted.front());
    taken.recovery_hypotheses_tested = tested;
    taken.crc16_valid_hypotheses = v;
    taken.known_callsign_hypotheses = k;
    if (taken.logical_crc_valid) {
      ++stats.counters[6];
      if (!taken.sender_crc_valid) taken.sender_recovery_kind = 1;
    } else if (taken.exact_known_callsign_match && !taken.sender_crc_valid) {
      ++stats.counters[9];
      taken.sender_recovery_kind = 2;
    }

    // scan() may have read past the missing end mark and queued this frame and the next as one.
    // That candidate is withdrawn together with its monitor event, unless a logical CRC confirms
    // it.
    if (taken.next_frame_boundary) {
      const std::size_t before = candidates.size();
      std::erase_if(candidates, [&](const FsqCandidate& o) {
        return o.key == taken.key && o.first <= taken.first && o.last > taken.last && !o.logical_crc_valid;
      });
      if (candidates.size() != before) {
        for (auto it = monitor.rbegin(); it != monitor.rend(); ++it) {
          if (it->kind == 1 && it->reception == taken.key && it->source == taken.source &&
              it->destination == taken.destination) {
            // base() of a reverse iterator points one element further on, so next() is needed to
            // erase the event that it refers to.
            monitor.erase(std::next(it).base());
            break;
          }
        }
      }
    }
    // Both values are read before taken is moved into the queue.
    const std::uint64_t after = taken.last + 1;
    const bool next_frame = taken.next_frame_boundary;
    std::string note = taken.source + " -> " + taken.destination;
    queue_candidate(std::move(taken), std::move(note));
    // The frame that ended this one begins at after, so it is made an expected start and scanned
    // now; no further chunk will trigger a scan.
    if (next_frame) {
      allow_start(after);
      if (const auto i = index_of(after)) {
        cursor = *i;
        scan();
      }
    }
  }

  // Reports what could be read when a reception ended without a candidate. It uses the last
  // preview from take_chunk() and adds the confidence of the characters still buffered.
  void partial_reception_event() {
    MonitorEvent e;
    e.kind = 8;
    e.text = partial_source + " (partial reception)";
    e.source = partial_source;
    e.destination = partial_destination;
    e.body = partial_body;
    e.reception = key;
    e.sender_known = lookup && lookup(partial_source).has_value();
    FsqMessageMetadata md;
    md.modem = key.modem_instance;
    md.epoch = key.stream_epoch;
    md.reception = key.reception;
    if (partial_start && !buffer.empty()) {
      std::size_t from = 0;
      // The start may have been cut from the buffer since the preview; the report then begins with
      // the oldest character left.
      if (*partial_start > buffer.front().pos) {
        from = static_cast<std::size_t>(
            std::lower_bound(buffer.begin(), buffer.end(), *partial_start,
                             [](const Char& c, std::uint64_t v) { return c.pos < v; }) -
            buffer.begin());
      }
      if (from < buffer.size()) {
        md.first = md.confidence_first = buffer[from].pos;
        md.confidence_last = buffer.back().pos;
        md.raw_frame = text(from, buffer.size());
        double min_c = 1.0;
        double sum = 0.0;
        for (std::size_t i = from; i < buffer.size(); ++i) {
          md.evidence.push_back(static_cast<float>(buffer[i].minimum_confidence));
          min_c = std::min(min_c, buffer[i].minimum_confidence);
          sum += buffer[i].mean_confidence;
        }
        md.minimum_confidence = min_c;
        // The test above leaves at least one character, so the divisor is not zero.
        md.mean_confidence = sum / static_cast<double>(buffer.size() - from);
        if (summary) {
          md.quality_p10_db = summary->snr_p10_db;
          md.quality_samples = summary->snr_count;
        }
      }
    }
    e.fsq = std::move(md);
    push_monitor(std::move(e));
  }

  // Checks that a chunk joins on to the stream, appends its characters, shows a monitor event with
  // a preview of the unfinished frame and then scans.
  void take_chunk(const FsqPhysicalEvent& ev) {
    const auto& ch = ev.chunk;
    // Sequence number 0 means the chunk is not numbered, so no gap can be judged from it.
    if (ch.chunk_sequence != 0) {
      if (last_chunk_sequence && ch.chunk_sequence != *last_chunk_sequence + 1)
        note_sequence_fault("FSQ decoded chunk sequence gap");
      last_chunk_sequence = ch.chunk_sequence;
    }
    // The whole chunk is refused, even if part of it is new: appending it would break the position
    // order that index_of() relies on.
    if (ch.byte_offset < end_position) {
      queue_note(3, "Out-of-order or duplicate FSQ decoded chunk", ev.key);
      note_sequence_fault("FSQ chunk byte offsets moved backward");
      return;
    }
    if (ch.byte_offset > end_position) {
      // A jump forward is kept as a loss with known ends, and the first byte after it may start a
      // frame.
      lost.emplace_back(end_position, ch.byte_offset);
      allow_start(ch.byte_offset);
      note_sequence_fault("FSQ chunk byte offset gap");
      // Moved after the fault is noted, so that the zero-width loss recorded there lies where the
      // gap begins.
      end_position = ch.byte_offset;
    }
    // Limits the copy to the size of the byte array, whatever length the event states.
    const std::size_t len = std::min<std::size_t>(ch.length, FsqPhysicalEvent::kChunkBytes);
    Char proto;
    proto.loss_epoch = ch.loss_epoch;
    proto.flags = ch.symbol_flags;
    // Scales 0 to 65535 to the range 0.0 to 1.0.
    proto.minimum_confidence = ch.min_confidence_q16 / 65535.0;
    proto.mean_confidence = ch.mean_confidence_q16 / 65535.0;
    proto.low_run = ch.low_confidence_run;
    proto.first_sample = ch.first_sample_index;
    proto.last_sample = ch.last_sample_index;
    // A reversed pair means the chunk has no usable sample range.
    proto.has_samples = ch.last_sample_index >= ch.first_sample_index;
    for (std::size_t i = 0; i < len; ++i) {
      Char c = proto;
      c.ch = static_cast<char>(ch.bytes[i]);
      c.pos = ch.byte_offset + i;
      buffer.push_back(c);
    }
    end_position = ch.byte_offset + len;

    MonitorEvent e;
    e.kind = 0;
    e.text.assign(reinterpret_cast<const char*>(ch.bytes), len);
    e.reception = ev.key;
    e.chunk_flags = ch.symbol_flags;
    if (const auto start = find_start(cursor)) {
      const std::size_t h = header_start(*start);
      if (h < buffer.size()) {
        // A preview is made just while the frame is unfinished; a finished one is reported by
        // scan() as a candidate.
        if (!(buffer.size() > 4 && find_eot(h, buffer.size()))) {
          const HeaderWalk w = walk_header(h, buffer.size(), false, true);
          if (w.status == 2 || w.status == 4) {
            e.source = w.source;
            e.destination = w.destination;
            std::string body;
            for (std::size_t i = w.body_start; i < buffer.size(); ++i) {
              if (i >= w.bracket_begin && i < w.bracket_end) continue;
              body.push_back(buffer[i].ch);
            }
            while (!body.empty() && body.back() == ' ') body.pop_back();
            // Trailing spaces were cut first, because they may already be the beginning of the end
            // mark.
            e.body = std::move(body);
          } else if (w.status == 0) {
            e.source = w.source;
          }
        }
      }
    }
    // An unreadable preview does not replace the last good one, which the partial reception event
    // may need.
    if (!e.source.empty()) {
      partial_source = e.source;
      partial_destination = e.destination;
      partial_body = e.body;
      if (const auto again = find_start(cursor)) partial_start = buffer[again->index].pos;
    }
    push_monitor(std::move(e));

    // Cuts the oldest characters and moves cursor by the same amount: with 10 removed, 25 becomes
    // 15. Losses and boundaries are positions, so they are not shifted, just dropped once they lie
    // before the first character left.
    if (buffer.size() > kMaxBufferedChars) {
      const std::size_t removed = buffer.size() - kMaxBufferedChars;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(removed));
      cursor = cursor > removed ? cursor - removed : 0;
      const std::uint64_t first = buffer.front().pos;
      std::erase_if(lost, [first](const auto& r) { return r.first == r.second ? r.first < first : r.second <= first; });
      std::erase_if(boundaries, [first](std::uint64_t b) { return b < first; });
    }
    scan();
  }

  // Closes a reception: checks the totals for losses, takes the last whole frames, then tries
  // recovery, and reports a partial reception if neither gave a candidate. The order matters,
  // since recovery compares against what scan() queued.
  void take_summary(const FsqPhysicalEvent& ev) {
    summary = ev.summary;
    const auto& s = ev.summary;
    // A zero on either side means there is no number to compare; otherwise the summary must carry
    // its own sequence number.
    if (s.event_watermark != 0 && ev.event_sequence != 0 && s.event_watermark != ev.event_sequence)
      note_sequence_fault("FSQ terminal event watermark mismatch");
    // A last chunk that was lost shows up here, because no later chunk exists to reveal the gap.
    if (s.chunk_watermark != 0 && s.chunk_watermark != last_chunk_sequence.value_or(0))
      note_sequence_fault("FSQ terminal chunk watermark mismatch");
    if (s.events_dropped != 0 || s.chunks_dropped != 0 || s.chunk_bytes_dropped != 0)
      note_sequence_fault("FSQ terminal summary reported delivery loss");
    scan();
    scan_recovered();
    if (!produced && !partial_source.empty()) partial_reception_event();
    // Further events with this key are treated as arriving without a start.
    active = false;
  }

  // Entry for one event: sets the time stamp, opens a reception or checks that the event belongs
  // to the open one, tests the sequence and passes the event on by kind.
  void intake(const FsqPhysicalEvent& ev) {
    // Negative times become 0, since the conversion to unsigned would make them huge.
    const std::uint64_t event_time = ev.time < 0 ? 0 : static_cast<std::uint64_t>(ev.time);
    const std::int64_t completion = ev.kind == FsqPhysicalEventKind::terminal_summary ? ev.summary.end_time : 0;
    // Candidates found at the end are stamped with the end time of the reception, if the summary
    // gives one.
    latest_time = completion > 0 ? static_cast<std::uint64_t>(completion) : event_time;

    if (ev.kind == FsqPhysicalEventKind::reception_started) {
      clear_reception(ev.key);
      // clear_reception() has just zeroed the time, so it is set again.
      latest_time = event_time;
      active = true;
      reception_start_sample = ev.started.start_sample_index;
      if (ev.event_sequence != 0) last_event_sequence = ev.event_sequence;
      allow_start(0);
      return;
    }
    if (static_cast<std::uint32_t>(ev.kind) > 4) return;
    // An event without an open reception cannot be placed. It is dropped, and the state is emptied
    // so that nothing from an older reception mixes in.
    if (!active || !(ev.key == key)) {
      clear_reception(ev.key);
      ++stats.counters[4];
      stats.flags[3] = true;
      queue_note(5, "FSQ physical event arrived without reception_started", ev.key);
      return;
    }
    if (ev.event_sequence != 0) {
      if (last_event_sequence && ev.event_sequence != *last_event_sequence + 1) {
        // A loss report may account for the gap itself: after event 7, a report numbered 11 that
        // covers 8 to 10 raises no fault.
        const bool explained = ev.kind == FsqPhysicalEventKind::chunks_lost &&
                               *last_event_sequence + 1 >= ev.lost.first_lost_event &&
                               ev.event_sequence == ev.lost.last_lost_event + 1;
        if (!explained) note_sequence_fault("FSQ physical event sequence gap");
      }
      last_event_sequence = ev.event_sequence;
    }
    switch (ev.kind) {
      case FsqPhysicalEventKind::continuity_break:
        // A new signal may follow a break, so a frame can begin there.
        allow_start(ev.continuity.byte_offset);
        break;
      case FsqPhysicalEventKind::chunks_lost: {
        const std::uint64_t a = ev.lost.first_lost_offset;
        const std::uint64_t b = a + ev.lost.lost_bytes;
        lost.emplace_back(a, b);
        allow_start(b);
        // The report accounts for those bytes: the next chunk after them is no gap.
        end_position = std::max(end_position, b);
        // Also moves the chunk count past the reported loss, so the next chunk is not noted as a
        // second gap.
        if (ev.lost.last_lost_chunk != 0) last_chunk_sequence = ev.lost.last_lost_chunk;
        break;
      }
      case FsqPhysicalEventKind::decoded_chunk:
        take_chunk(ev);
        break;
      case FsqPhysicalEventKind::terminal_summary:
        take_summary(ev);
        break;
      default:
        break;
    }
  }
};

FsqLegacyParser::FsqLegacyParser(std::string own_callsign, LogicalCrcRequirement requirement, bool payload_crc,
                                 KnownCallsignLookup lookup)
    : impl_(std::make_unique<Impl>()) {
  // Folded here, because build_candidate() compares it with a folded destination.
  impl_->own_callsign = ascii_lower(own_callsign);
  impl_->requirement = requirement;
  impl_->payload_crc = payload_crc;
  impl_->lookup = std::move(lookup);
}

FsqLegacyParser::~FsqLegacyParser() = default;

void FsqLegacyParser::process(const FsqPhysicalEvent& event) {
  try {
    impl_->intake(event);
  } catch (...) {
    impl_->clear_reception(event.key);
    ++impl_->stats.counters[4];
    impl_->stats.flags[3] = true;
    throw;
  }
}

bool FsqLegacyParser::poll_candidate(FsqCandidate& out) {
  if (impl_->candidates.empty()) return false;
  out = std::move(impl_->candidates.front());
  impl_->candidates.pop_front();
  return true;
}

bool FsqLegacyParser::poll_monitor_event(MonitorEvent& out) {
  if (impl_->monitor.empty()) return false;
  out = std::move(impl_->monitor.front());
  impl_->monitor.pop_front();
  return true;
}

// Totals since construction; neither a new reception nor reset() clears them.
TransportRuntimeStats FsqLegacyParser::runtime_stats() const { return impl_->stats; }

// Drops the open reception and both queues, and keeps the configuration, the counters and the
// candidate numbering.
void FsqLegacyParser::reset() {
  impl_->clear_reception(PhysicalReceptionKey{});
  impl_->candidates.clear();
  impl_->monitor.clear();
}

}  // namespace tandrel::transport::fsq_legacy
