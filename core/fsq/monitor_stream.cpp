/*
 * Turns decoded characters into lists of numbered segments, one list per receive head, and later
 * marks those segments with what was concluded about them. Text enters through feed, which appends
 * it to the head's open frame or parks it in a small held buffer; opening a frame splits that
 * buffer into raw lead and frame start. A candidate closes the frame and queues its number, so
 * that the later verdict finds the same segment. One counter numbers the segments of every head,
 * which lets the readers merge the heads of a slot in order. Verdicts must arrive in the order in
 * which their candidates were noted.
 */
#include "core/fsq/monitor_stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tandrel {

namespace {

// Backspace, tab, carriage return and space. The line feed is not blank, since it marks where a
// frame starts.
bool is_blank(unsigned char c) { return c == 8 || c == 9 || c == 13 || c == 32; }
bool is_visible(unsigned char c) { return !is_blank(c) && c != '\n'; }

// Decides whether held text deserves a raw segment; the frame openers drop text made up of blanks
// and line feeds.
bool has_visible(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_visible(static_cast<unsigned char>(c)); });
}

bool has_non_blank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_blank(static_cast<unsigned char>(c)); });
}

// Splits held text after its last line feed into what runs up to it and the
// start of the frame; text without a line feed is all lead, or all frame.
std::pair<std::string, std::string> split_after_last_line_feed(std::string text, bool frame_without_line_feed) {
  // "ab\ncd" gives "ab\n" and "cd"; "ab\n" gives "ab\n" and an empty frame that later text fills.
  const auto lf = text.rfind('\n');
  if (lf == std::string::npos) {
    if (frame_without_line_feed) return {std::string(), std::move(text)};
    return {std::move(text), std::string()};
  }
  return {text.substr(0, lf + 1), text.substr(lf + 1)};
}

}  // namespace

// Leaves the verdict fields and partial flags at their defaults; note_verdict and note_partial
// fill their own afterwards.
MonitorCandidateObservation observation_of(const transport::MonitorEvent& event) {
  MonitorCandidateObservation o;
  o.sender = event.source;
  o.destination = event.destination;
  o.body = event.body;
  o.fsq = event.fsq;
  return o;
}

MonitorStream::MonitorStream(std::vector<std::size_t> head_slots, const std::vector<std::size_t>& frame_heads) {
  if (head_slots.empty()) throw std::invalid_argument("MonitorStream: no heads");
  // The table reaches to the highest slot number, so heads on slots 0 and 2 give three slots, with
  // slot 1 known but without heads.
  const std::size_t slots = *std::max_element(head_slots.begin(), head_slots.end()) + 1;
  slot_heads_.resize(slots);
  heads_.resize(head_slots.size());
  for (std::size_t i = 0; i < head_slots.size(); ++i) {
    heads_[i].slot = head_slots[i];
    // With heads named in frame_heads, each head starts as raw here and the loop below raises the
    // named ones.
    heads_[i].frame_kind = frame_heads.empty() ? MonitorKind::frame : MonitorKind::raw;
    slot_heads_[head_slots[i]].push_back(i);
  }
  for (std::size_t f : frame_heads) {
    if (valid(f)) heads_[f].frame_kind = MonitorKind::frame;
  }
}

namespace {

// A count of 0 gives an empty list, which makes the delegated constructor throw.
std::vector<std::size_t> one_slot_per_head(std::size_t count) {
  std::vector<std::size_t> slots(count);
  for (std::size_t i = 0; i < count; ++i) slots[i] = i;
  return slots;
}

}  // namespace

MonitorStream::MonitorStream(std::size_t head_count) : MonitorStream(one_slot_per_head(head_count), {}) {}

// Closes the head's previous segment first, so at most the last segment of a head is open. The
// reference points into the head's deque, and callers fill in the text through it.
MonitorSegment& MonitorStream::push(std::size_t head, MonitorKind kind, TimePoint now) {
  if (!valid(head)) throw std::out_of_range("MonitorStream: head index out of range");
  HeadState& h = heads_[head];
  if (!h.segments.empty()) h.segments.back().open = false;
  MonitorSegment s;
  // Numbers rise towards the back of each deque; the binary searches in segments and find_segment
  // depend on it.
  s.sequence = next_sequence_++;
  s.slot = h.slot;
  s.head = head;
  s.kind = kind;
  s.at = now;
  s.open = true;
  // Beyond kMaxSegments the oldest segments go, so a number remembered elsewhere may no longer be
  // found.
  h.segments.push_back(std::move(s));
  while (h.segments.size() > kMaxSegments) h.segments.pop_front();
  return h.segments.back();
}

// Adds a segment that is final from the start. Empty text uses up no number.
void MonitorStream::emit_run(std::size_t head, MonitorKind kind, std::string text, TimePoint now) {
  if (!valid(head) || text.empty()) return;
  MonitorSegment& s = push(head, kind, now);
  s.text = std::move(text);
  s.open = false;
}

// Returns copies of the slot's segments numbered first_sequence or higher, so a reader can ask
// again from the number after its last one.
std::vector<MonitorSegment> MonitorStream::segments(std::size_t slot, std::uint64_t first_sequence) const {
  std::vector<MonitorSegment> out;
  if (slot >= slot_heads_.size()) return out;
  for (std::size_t head : slot_heads_[slot]) {
    const auto& list = heads_[head].segments;
    auto it = std::lower_bound(list.begin(), list.end(), first_sequence,
                               [](const MonitorSegment& s, std::uint64_t q) { return s.sequence < q; });
    out.insert(out.end(), it, list.end());
  }
  // One head's list is in order already; the lists of several heads were appended one after
  // another and need merging.
  if (slot_heads_[slot].size() > 1) {
    std::stable_sort(out.begin(), out.end(),
                     [](const MonitorSegment& a, const MonitorSegment& b) { return a.sequence < b.sequence; });
  }
  return out;
}

std::string MonitorStream::text(std::size_t slot) const {
  std::string out;
  if (slot >= slot_heads_.size()) return out;
  // Ordered by reference: the segments themselves, evidence and all, stay put.
  std::vector<const MonitorSegment*> order;
  for (std::size_t head : slot_heads_[slot]) {
    for (const auto& s : heads_[head].segments) {
      // The station's own transmissions are left out, so this is received text alone.
      if (s.kind != MonitorKind::transmitted) order.push_back(&s);
    }
  }
  std::sort(order.begin(), order.end(),
            [](const MonitorSegment* a, const MonitorSegment* b) { return a->sequence < b->sequence; });
  for (const MonitorSegment* s : order) out += s->text;
  return out;
}

// Takes the higher of the two counters: 1 here and 40 there gives 40. The counter cannot go back,
// which would break the order the searches need.
void MonitorStream::continue_numbering_from(const MonitorStream& other) {
  next_sequence_ = std::max(next_sequence_, other.next_sequence_);
}

// An unknown head also answers 0, so the result alone does not tell it from a head on slot 0.
std::size_t MonitorStream::head_slot(std::size_t head) const { return valid(head) ? heads_[head].slot : 0; }

// Takes one of three paths: attributed text goes straight into a frame, text on a clear slot is
// held, and text on a busy slot joins the open frame or waits for a line feed to start one.
void MonitorStream::feed(std::size_t head, std::string_view text, bool busy,
                         const std::optional<PhysicalReceptionKey>& key, bool attribute, TimePoint now) {
  if (!valid(head)) return;
  HeadState& h = heads_[head];
  // A key without the attribute flag does not open a frame; it only tags the held text, which
  // open_attributed_frame can match later.
  if (attribute && key) {
    // Attributed text goes into whatever frame is open; the key becomes its attribution.
    if (!h.frame_open) open_attributed_frame(head, *key, now);
    h.attributed_key = key;
    h.attributed_at = now;
    // Recording the reported state matters for the next call: if busy is already true,
    // unattributed text continues this frame instead of starting another.
    h.busy = busy;
    if (!text.empty()) append_frame_text(head, text, now);
    return;
  }
  if (!busy) {
    h.busy = false;
    if (h.frame_open) close_frame(head);
    hold(head, key, text, now);
    return;
  }
  if (!h.busy) {
    // Every clear-to-busy change starts a new frame.
    h.busy = true;
    // A frame can be open although the slot was clear, for example one that attributed text opened
    // with busy false.
    if (h.frame_open) close_frame(head);
    open_frame(head, now);
  }
  if (text.empty()) return;
  if (h.frame_open) {
    append_frame_text(head, text, now);
    return;
  }
  // A candidate closed the frame while the slot stayed busy: the next frame
  // starts at the next line feed.
  hold(head, key, text, now);
  if (std::any_of(h.held.begin(), h.held.end(),
                  [](const HeadState::HeldChunk& c) { return c.text.find('\n') != std::string::npos; })) {
    // With "ab\ncd" held, open_frame emits "ab\n" as raw text and starts the frame with "cd".
    open_frame(head, now);
  }
}

void MonitorStream::feed(std::size_t head, std::string_view text, bool busy, TimePoint now) {
  feed(head, text, busy, std::nullopt, false, now);
}

// The age counts from the latest addition, not the first, so a steady trickle keeps the whole
// buffer alive.
void MonitorStream::drop_stale_held(HeadState& h, TimePoint now) {
  if (!h.held.empty() && now - h.held_at > kHoldTimeout) h.held.clear();
}

void MonitorStream::hold(std::size_t head, const std::optional<PhysicalReceptionKey>& key, std::string_view text,
                         TimePoint now) {
  if (!valid(head) || text.empty()) return;
  HeadState& h = heads_[head];
  drop_stale_held(h, now);
  // Neighbouring text with an equal key shares a chunk; two missing keys count as equal.
  if (!h.held.empty() && h.held.back().key == key) {
    h.held.back().text.append(text);
  } else {
    h.held.push_back({key, std::string(text)});
  }
  std::size_t total = 0;
  for (const auto& c : h.held) total += c.text.size();
  // Trims from the front to the newest 32 bytes. Chunks of 4 and 34 bytes have an excess of 6: the
  // first goes whole, leaving 2 to cut from the second.
  std::size_t excess = total > kMaxHeldBytes ? total - kMaxHeldBytes : 0;
  std::size_t whole = 0;
  while (whole < h.held.size() && excess >= h.held[whole].text.size()) excess -= h.held[whole++].text.size();
  h.held.erase(h.held.begin(), h.held.begin() + static_cast<std::ptrdiff_t>(whole));
  // A chunk is sure to remain here, because the excess is smaller than the total held.
  if (excess > 0) h.held.front().text.erase(0, excess);
  h.held_at = now;
}

// Uses the held text whatever its keys. Without a line feed nothing shows where the frame began,
// so it all becomes raw lead.
void MonitorStream::open_frame(std::size_t head, TimePoint now) {
  if (!valid(head)) return;
  HeadState& h = heads_[head];
  drop_stale_held(h, now);
  std::string joined;
  for (const auto& c : h.held) joined += c.text;
  h.held.clear();
  auto [lead, frame] = split_after_last_line_feed(std::move(joined), false);
  // The lead is emitted before the frame is pushed so that it gets the lower number and reads
  // first.
  if (has_visible(lead)) emit_run(head, MonitorKind::raw, std::move(lead), now);
  push(head, h.frame_kind, now).text = std::move(frame);
  h.frame_open = true;
  // Forgets the previous frame, so a candidate that ends this one cannot be tied to the older
  // segment if this one stays empty.
  h.last_closed = 0;
}

void MonitorStream::open_attributed_frame(std::size_t head, const PhysicalReceptionKey& key, TimePoint now) {
  if (!valid(head)) return;
  HeadState& h = heads_[head];
  drop_stale_held(h, now);
  std::string matching;
  std::string other;
  // Text without a key, or with another one, is from elsewhere and goes out as raw text ahead of
  // the frame.
  for (const auto& c : h.held) (c.key && *c.key == key ? matching : other) += c.text;
  h.held.clear();
  if (has_visible(other)) emit_run(head, MonitorKind::raw, std::move(other), now);
  // Text of the same reception belongs to the frame even without a line feed.
  auto [lead, frame] = split_after_last_line_feed(std::move(matching), true);
  if (has_visible(lead)) emit_run(head, MonitorKind::raw, std::move(lead), now);
  // Attributed frames have kind frame even on a head whose frames otherwise open as raw.
  push(head, MonitorKind::frame, now).text = std::move(frame);
  h.frame_open = true;
  h.last_closed = 0;
}

void MonitorStream::append_frame_text(std::size_t head, std::string_view text, TimePoint now) {
  if (!valid(head) || text.empty()) return;
  HeadState& h = heads_[head];
  // A final segment never grows: readers may already have taken it.
  if (h.segments.empty() || !h.segments.back().open) return;
  MonitorSegment& last = h.segments.back();
  const std::size_t n = last.text.size();
  const MonitorKind kind = last.kind;
  // A short junk start before the frame's first line feed is cut off as raw text.
  if (n == 0) {
    const auto i = text.find('\n');
    // "e\nabc" arriving in an empty frame leaves "e" as a final raw segment and puts "\nabc" in a
    // new one of the original kind. A line feed at index 0 or past 3 causes no cut.
    if (i >= 1 && i <= 3 && has_non_blank(text.substr(0, i))) {
      last.text.assign(text.substr(0, i));
      last.kind = MonitorKind::raw;
      last.open = false;
      push(head, kind, now).text.assign(text.substr(i));
      return;
    }
  } else if (n <= 3 && last.text.find('\n') == std::string::npos && text.front() == '\n' && has_non_blank(last.text)) {
    // The same cut when the pieces arrive apart: "ab" is stored already and "\ncd" follows. The
    // frame stays open, in the new segment.
    last.kind = MonitorKind::raw;
    last.open = false;
    push(head, kind, now).text.assign(text);
    return;
  }
  last.text.append(text);
}

// Returns the number of the closed segment, or 0 when there was no open frame or it held no text.
std::uint64_t MonitorStream::close_frame(std::size_t head) {
  if (!valid(head)) return 0;
  HeadState& h = heads_[head];
  const bool was_open = h.frame_open;
  h.frame_open = false;
  // Without an open frame last_closed is left alone, so a candidate reported after the slot went
  // clear still finds the frame that had just ended.
  if (!was_open || h.segments.empty()) return 0;
  MonitorSegment& last = h.segments.back();
  last.open = false;
  if (!last.text.empty()) {
    h.last_closed = last.sequence;
    return last.sequence;
  }
  // An empty frame leaves nothing behind; its number is not reused.
  h.segments.pop_back();
  h.last_closed = 0;
  return 0;
}

// Wipes the receive state first, so that characters heard before the transmission do not lead the
// next frame, and the next busy feed counts as a fresh clear-to-busy change.
void MonitorStream::note_transmission(std::size_t head, std::string_view text, TimePoint now) {
  if (!valid(head)) return;
  HeadState& h = heads_[head];
  if (h.frame_open) close_frame(head);
  h.busy = false;
  h.attributed_key.reset();
  h.held.clear();
  emit_run(head, MonitorKind::transmitted, std::string(text), now);
}

void MonitorStream::note_slot_clear(std::size_t slot, TimePoint now) {
  if (slot >= slot_heads_.size()) return;
  for (std::size_t head : slot_heads_[slot]) {
    HeadState& h = heads_[head];
    // A fresh attribution outlasts the occupancy detector's clear call.
    if (h.attributed_key && now - h.attributed_at <= kAttributionHold) continue;
    h.attributed_key.reset();
    h.busy = false;
    if (h.frame_open) close_frame(head);
  }
}

// Indexes heads_ without a check of its own; the callers validate the head first.
void MonitorStream::close_and_forget_attribution(std::size_t head) {
  close_frame(head);
  heads_[head].attributed_key.reset();
}

// Null for 0, the mark for no segment, and for a number that has been trimmed away.
MonitorSegment* MonitorStream::find_segment(HeadState& h, std::uint64_t sequence) {
  if (sequence == 0) return nullptr;
  auto it = std::lower_bound(h.segments.begin(), h.segments.end(), sequence,
                             [](const MonitorSegment& s, std::uint64_t q) { return s.sequence < q; });
  return it != h.segments.end() && it->sequence == sequence ? &*it : nullptr;
}

void MonitorStream::note_candidate(std::size_t head, std::string_view sender) {
  if (!valid(head)) return;
  close_and_forget_attribution(head);
  HeadState& h = heads_[head];
  // Queued even when last_closed is 0: the verdict must still find its entry, or the following
  // verdicts would pair with the wrong candidates.
  h.candidates.push_back({h.last_closed, std::string(sender)});
  while (h.candidates.size() > kMaxPendingCandidates) h.candidates.pop_front();
}

// Does not touch the candidate queue, so no verdict is awaited for a partial.
void MonitorStream::note_partial(std::size_t head, const transport::MonitorEvent& event, bool sender_known,
                                 TimePoint /*now*/) {
  if (!valid(head)) return;
  close_and_forget_attribution(head);
  HeadState& h = heads_[head];
  MonitorSegment* s = find_segment(h, h.last_closed);
  if (!s) return;
  MonitorCandidateObservation o = observation_of(event);
  o.partial_rx = true;
  o.partial_known = sender_known;
  s->observations.push_back(std::move(o));
  // A known sender raises raw or frame to review, an unknown one raises raw to frame; checked and
  // transmitted segments keep their kind.
  if (sender_known && (s->kind == MonitorKind::raw || s->kind == MonitorKind::frame)) {
    s->kind = MonitorKind::review;
  } else if (!sender_known && s->kind == MonitorKind::raw) {
    s->kind = MonitorKind::frame;
  }
}

void MonitorStream::note_verdict(std::size_t head, const transport::MonitorEvent& event, MonitorVerdict verdict,
                                 TimePoint /*now*/) {
  if (!valid(head)) return;
  HeadState& h = heads_[head];
  if (h.candidates.empty()) return;
  // Verdicts pair with candidates by position, and the sender, compared exactly, is the check that
  // both sides still agree.
  if (h.candidates.front().sender != event.source) {
    // Out of step with the endpoint: start afresh with the next candidate.
    h.candidates.clear();
    return;
  }
  const std::uint64_t sequence = h.candidates.front().segment_sequence;
  h.candidates.pop_front();
  MonitorSegment* s = find_segment(h, sequence);
  // The pending entry is used up even if its segment is gone, which keeps the queue in step.
  if (!s) return;
  MonitorCandidateObservation o = observation_of(event);
  o.disposition = event.verdict;
  o.reasons = event.reasons;
  o.channel_candidate = event.channel_candidate;
  o.automatic_action = event.automatic_action;
  s->observations.push_back(std::move(o));
  const MonitorKind k = s->kind;
  // Kinds move one way: review overrides checked, checked does not override review, and unverified
  // adds its observation without changing the kind.
  if (verdict == MonitorVerdict::review) {
    if (k == MonitorKind::raw || k == MonitorKind::frame || k == MonitorKind::checked) s->kind = MonitorKind::review;
  } else if (verdict != MonitorVerdict::unverified) {
    if (k == MonitorKind::raw || k == MonitorKind::frame) s->kind = MonitorKind::checked;
  }
}

void MonitorStream::note_verdict(std::size_t head, const transport::MonitorEvent& event, MonitorVerdict verdict) {
  note_verdict(head, event, verdict, std::chrono::steady_clock::now());
}

// For callers that know just the sender; the rest of the stored observation comes from a default
// event.
void MonitorStream::note_verdict(std::size_t head, std::string_view sender, MonitorVerdict verdict) {
  transport::MonitorEvent event;
  event.source = std::string(sender);
  note_verdict(head, event, verdict, std::chrono::steady_clock::now());
}

}  // namespace tandrel
