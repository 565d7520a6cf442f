/*
 * Feeds a MonitorStream scripted channel text, transmissions, candidates and verdicts and checks
 * the segments it keeps for each slot. Text fed while the slot is clear is held, a busy slot or an
 * attributed reception turns it into a frame, and a candidate, a transmission or a clear slot
 * closes that frame. A candidate also queues the closed frame, and the next verdict for the same
 * sender takes it from the queue and sets its kind. Times are passed in as offsets from one start
 * point, so age limits can be tested to the nanosecond.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fsq/monitor_stream.h"

using tandrel::MonitorKind;
using tandrel::MonitorSegment;
using tandrel::MonitorStream;
using tandrel::MonitorVerdict;
using tandrel::PhysicalReceptionKey;
using tandrel::transport::MonitorEvent;

namespace {

using namespace std::chrono_literals;

// Lies past the clock's epoch, so no time used here equals a default time point.
const MonitorStream::TimePoint kT0 = MonitorStream::TimePoint{} + 1000s;

// Takes nanoseconds so that a limit can be tried exactly and one step past it, as with 5s and 5s +
// 1ns below.
MonitorStream::TimePoint at(std::chrono::nanoseconds offset) { return kT0 + offset; }

// "kind:text" of every segment of a slot, '|' marking an open one.
std::string layout(const MonitorStream& s, std::size_t slot = 0) {
  std::string out;
  // The second argument is the lowest sequence number wanted; numbering starts at 1, so 0 returns
  // the whole slot.
  for (const auto& seg : s.segments(slot, 0)) {
    if (!out.empty()) out += ' ';
    // The kind is printed as its enum number: in the layouts below 0 is raw text, 1 a frame and 3
    // a transmission. Line feeds are copied as they are and belong to the segment they stand in.
    out += std::to_string(static_cast<int>(seg.kind)) + ":" + seg.text + (seg.open ? "|" : "");
  }
  return out;
}

// Gaps in the result are normal: numbers run across all slots, and the number of a removed segment
// is not used again.
std::vector<std::uint64_t> sequences(const MonitorStream& s, std::size_t slot = 0) {
  std::vector<std::uint64_t> out;
  for (const auto& seg : s.segments(slot, 0)) out.push_back(seg.sequence);
  return out;
}

// A frame with text on head 0, closed by a candidate of `sender`.
std::uint64_t frame_with_candidate(MonitorStream& s, const std::string& text, const std::string& sender,
                                   std::size_t head = 0) {
  // On a fresh stream this opens an empty frame. After an earlier candidate a busy slot alone
  // opens nothing, so the text itself must bring a line feed; this is why the texts passed in
  // begin with one.
  s.feed(head, "", true, at(0s));
  s.feed(head, text, true, at(0s));
  s.note_candidate(head, sender);
  // The candidate has just closed the frame, so it is the newest segment of the slot. The text
  // must have produced a segment, since back() needs a non-empty list.
  return s.segments(s.head_slot(head), 0).back().sequence;
}

// The verdict, the reasons and the optional parts are all set and not zero, so a field that is not
// carried into an observation shows up there as 0 or empty.
MonitorEvent verdict_event(const std::string& sender) {
  MonitorEvent e;
  e.kind = 7;
  e.source = sender;
  e.destination = "w1aw";
  e.body = "hi";
  e.verdict = 3;
  e.reasons = 0x10;
  e.fsq.emplace();
  e.fsq->reception = 42;
  e.channel_candidate = tandrel::transport::ChannelCandidateKey{1, 2, 3, 4};
  e.automatic_action = tandrel::transport::AutomaticActionVerdict{2, 5};
  return e;
}

TEST(MonitorStreamStore, ConstructionAndHeadLayout) {
  EXPECT_THROW(MonitorStream(std::vector<std::size_t>{}, {}), std::invalid_argument);
  try {
    MonitorStream s(0);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MonitorStream: no heads");
  }

  // The first list gives the slot of each head, the second the heads that open frames on slot
  // activity. The 7 names no existing head and has no effect.
  MonitorStream s({0, 0, 1}, {0, 1, 7});
  EXPECT_EQ(s.head_count(), 3u);
  EXPECT_EQ(s.slot_count(), 2u);
  EXPECT_EQ(s.head_slot(2), 1u);
  // An unknown head maps to slot 0 instead of failing, so the result alone does not prove that a
  // head exists.
  EXPECT_EQ(s.head_slot(9), 0u);
  for (std::size_t head = 0; head < 3; ++head) s.feed(head, "\nx", true, at(0s));
  // Heads 0 and 1 on slot 0 open frames; head 2 is not a frame head.
  EXPECT_EQ(layout(s, 0), "1:\nx| 1:\nx|");
  // A head without the frame role still gets an open segment, but of the raw kind.
  EXPECT_EQ(layout(s, 1), "0:\nx|");

  // An empty second list means that every head is a frame head, not that none is.
  MonitorStream all({0, 1}, {});
  all.feed(1, "\nx", true, at(0s));
  EXPECT_EQ(layout(all, 1), "1:\nx|");
}

TEST(MonitorStreamStore, NumberingInterleavingAndCap) {
  MonitorStream s({0, 0, 1}, {});
  // Runs of one head join only while no other head has written to the slot in between: "c" cannot
  // join "a" because "b" stands between them.
  s.emit_run(0, MonitorKind::raw, "a", kT0);
  s.emit_run(1, MonitorKind::raw, "b", kT0);
  s.emit_run(0, MonitorKind::raw, "c", kT0);
  s.emit_run(2, MonitorKind::raw, "other slot", kT0);
  s.emit_run(1, MonitorKind::raw, "", kT0);  // nothing
  s.emit_run(1, MonitorKind::raw, "d", kT0);
  // Number 4 went to the other slot and the empty run took none, so "d" is 5.
  EXPECT_EQ(sequences(s), (std::vector<std::uint64_t>{1, 2, 3, 5}));
  EXPECT_EQ(s.text(0), "abcd");
  EXPECT_EQ(s.segments(0, 1).size(), s.segments(0, 0).size());
  EXPECT_EQ(s.segments(0, 3).front().sequence, 3u);
  EXPECT_TRUE(s.segments(0, 6).empty());
  // Reading a slot that does not exist gives an empty result, here and in text() below.
  EXPECT_TRUE(s.segments(2, 0).empty());
  EXPECT_EQ(s.text(2), "");

  // Pushing makes the previous newest final.
  s.push(0, MonitorKind::frame, kT0).text = "open";
  // The two pushes take numbers 6 and 7, which is why the query below starts at 6.
  s.push(0, MonitorKind::frame, kT0);
  const auto segs = s.segments(0, 6);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_FALSE(segs[0].open);
  EXPECT_TRUE(segs[1].open);

  MonitorStream capped(2);
  capped.emit_run(1, MonitorKind::raw, "keep", kT0);
  // Head 1 took number 1, so these pushes take 2 to 4098. That is one more than the 4096 kept, and
  // the oldest goes. The segment on slot 1 is older still but stays, since the limit does not
  // count across slots.
  for (int i = 0; i < 4097; ++i) capped.push(0, MonitorKind::raw, kT0);
  const auto head0 = capped.segments(0, 0);
  ASSERT_EQ(head0.size(), 4096u);
  EXPECT_EQ(head0.front().sequence, 3u);  // sequence 2 was the oldest of head 0
  EXPECT_EQ(capped.segments(1, 0).size(), 1u);
}

TEST(MonitorStreamStore, TextAndNumberingAcrossARebuild) {
  MonitorStream old(3);
  old.feed(0, "\nhello", true, at(0s));
  old.note_transmission(0, "sent text", at(1s));
  old.feed(0, "", true, at(2s));
  old.feed(0, "\nmore", true, at(2s));
  EXPECT_EQ(old.text(0), "\nhello\nmore");  // transmitted left out, open frame in
  MonitorStream next(1);
  // The old stream used 1 for the first frame, 2 for the transmission and 3 for the second frame,
  // so the new one starts at 4 and no number stands for two different segments.
  next.continue_numbering_from(old);
  next.emit_run(0, MonitorKind::raw, "x", kT0);
  EXPECT_EQ(next.segments(0, 0).front().sequence, 4u);
  MonitorStream later(1);
  later.emit_run(0, MonitorKind::raw, "x", kT0);
  later.emit_run(0, MonitorKind::raw, "y", kT0);
  // The fresh stream would go on with 1 while this one is already at 3; taking that over would
  // give out 1 and 2 twice.
  later.continue_numbering_from(MonitorStream(1));  // never goes back
  later.emit_run(0, MonitorKind::raw, "z", kT0);
  EXPECT_EQ(sequences(later), (std::vector<std::uint64_t>{1, 2, 3}));
}

// Every entry point refuses a head or slot out of range and leaves the
// stream as it was.
TEST(MonitorStreamStore, OutOfRangeIndexesAreRefused) {
  MonitorStream s(2);
  // An open frame on slot 0 makes a misdirected call visible, because it could append to the frame
  // or close it.
  s.feed(0, "\nopen", true, at(0s));
  const std::string before = layout(s, 0) + "/" + layout(s, 1);
  const PhysicalReceptionKey key{1, 1, 1};
  MonitorEvent e = verdict_event("ab1cd");
  // The calls share one stream and run in turn, with the layout compared after each. Index 2 is
  // the first invalid one for two heads. close_frame reports its refusal as 0, which is no
  // segment's number.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"emit_run", [&] { s.emit_run(2, MonitorKind::raw, "x", kT0); }},
      {"feed", [&] { s.feed(2, "\nx", true, kT0); }},
      {"feed keyed", [&] { s.feed(5, "x", true, key, true, kT0); }},
      {"hold", [&] { s.hold(2, key, "x", kT0); }},
      {"open_frame", [&] { s.open_frame(2, kT0); }},
      {"open_attributed_frame", [&] { s.open_attributed_frame(2, key, kT0); }},
      {"append_frame_text", [&] { s.append_frame_text(2, "x", kT0); }},
      {"close_frame", [&] { EXPECT_EQ(s.close_frame(2), 0u); }},
      {"note_transmission", [&] { s.note_transmission(2, "x", kT0); }},
      {"note_slot_clear", [&] { s.note_slot_clear(2, at(100s)); }},
      {"note_candidate", [&] { s.note_candidate(2, "ab1cd"); }},
      {"note_partial", [&] { s.note_partial(2, e, true, kT0); }},
      {"note_verdict", [&] { s.note_verdict(2, e, MonitorVerdict::checked, kT0); }},
      {"note_verdict now", [&] { s.note_verdict(2, e, MonitorVerdict::checked); }},
      {"note_verdict sender", [&] { s.note_verdict(2, "ab1cd", MonitorVerdict::checked); }},
  };
  for (const auto& [name, call] : calls) {
    call();
    EXPECT_EQ(layout(s, 0) + "/" + layout(s, 1), before) << name;
  }
  // push returns a reference to the new segment, so it has nothing to return for a bad head and
  // throws where the other calls do nothing.
  EXPECT_THROW(s.push(2, MonitorKind::raw, kT0), std::out_of_range);
  EXPECT_EQ(layout(s, 0) + "/" + layout(s, 1), before);
}

TEST(MonitorStreamFrames, HeldTextStartsTheFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> held;
    // Time between holding the text and the slot turning busy, which decides whether the held text
    // is still recent enough.
    std::chrono::nanoseconds busy_after;
    std::string layout;
  };
  // The last line feed divides the held text: what follows it starts the frame, what precedes it
  // becomes raw. In the last case 21 and 20 bytes make 41, so the oldest 9 are cut and 11 of the
  // 20 x remain.
  const std::vector<Case> cases = {
      {"split at last line feed", {"ab\ncd\nef"}, 1s, "0:ab\ncd\n 1:ef|"},
      {"blank lead gives no raw", {"  \n \nef"}, 1s, "1:ef|"},
      {"no line feed: all raw", {"abc"}, 1s, "0:abc 1:|"},
      {"exactly 5 s still counts", {"ab\ncd"}, 5s, "0:ab\n 1:cd|"},
      {"older than 5 s is dropped", {"ab\ncd"}, 5s + 1ns, "1:|"},
      {"newest 32 bytes", {std::string(20, 'x') + "\n", std::string(20, 'y')}, 1s,
       "0:" + std::string(11, 'x') + "\n 1:" + std::string(20, 'y') + "|"},
  };
  for (const Case& c : cases) {
    MonitorStream s(1);
    for (const auto& t : c.held) s.feed(0, t, false, at(0s));
    // Held text is not visible as a segment until something opens a frame.
    EXPECT_TRUE(s.segments(0, 0).empty()) << c.name;
    s.feed(0, "", true, at(c.busy_after));
    EXPECT_EQ(layout(s), c.layout) << c.name;
  }
}

TEST(MonitorStreamFrames, HeldTextLimitsOnChunks) {
  // Keys split held text into chunks; the cut removes whole chunks first.
  MonitorStream s(1);
  const PhysicalReceptionKey a{1, 1, 1};
  const PhysicalReceptionKey b{1, 1, 2};
  // The key changes with each call, so the three texts stay separate chunks of 3, 10 and 25 bytes,
  // 38 in all. Six bytes must go to reach 32: the 3 a and then 3 of the 10 b.
  s.hold(0, a, std::string(3, 'a'), at(0s));
  s.hold(0, b, std::string(10, 'b'), at(0s));
  s.hold(0, a, std::string(25, 'c'), at(0s));
  s.open_attributed_frame(0, a, at(0s));
  // The first chunk goes whole, three bytes of the second are cut; the text of
  // reception a starts the frame, the rest is raw.
  EXPECT_EQ(layout(s), "0:" + std::string(7, 'b') + " 1:" + std::string(25, 'c') + "|");
}

TEST(MonitorStreamFrames, AttributedOpening) {
  const PhysicalReceptionKey key{7, 1, 3};
  const PhysicalReceptionKey other{7, 1, 4};
  MonitorStream s({0}, {5});  // head 0 is not a frame head
  // The first flag says whether the slot is busy, the flag after the key whether the text is
  // attributed. With both false the text is only held, under its key.
  s.feed(0, "zz\n", false, other, false, at(0s));
  s.feed(0, "noise\nab", false, key, false, at(0s));
  // Attribution opens a real frame even on a head without the frame role. Only held text with the
  // same key is split at its line feed: "ab" leads the frame and "cd" follows, while "zz" stays
  // raw.
  s.feed(0, "cd", false, key, true, at(1s));
  EXPECT_EQ(layout(s), "0:zz\n 0:noise\n 1:abcd|");
  // Without a line feed the matching held text is all frame.
  MonitorStream t(1);
  // Slot activity would have made "abc" raw, as in the case without a line feed above; the
  // matching key is what lets it count as frame text.
  t.feed(0, "abc", false, key, false, at(0s));
  t.feed(0, "", false, key, true, at(0s));
  EXPECT_EQ(layout(t), "1:abc|");
  // Slot activity on a head that is not a frame head gives a raw frame.
  MonitorStream u({0}, {5});
  u.feed(0, "\nhi", true, at(0s));
  EXPECT_EQ(layout(u), "0:\nhi|");
}

TEST(MonitorStreamFrames, JunkStartIsCutOff) {
  struct Case {
    std::vector<std::string> feeds;
    const char* layout;
  };
  // The choice falls when the first line feed arrives, also when it comes in a later feed. One or
  // two characters before it are split off as raw, four are kept, and a blank lead stays in the
  // frame. Without a line feed nothing is split.
  const std::vector<Case> cases = {
      {{"ab\nhi"}, "0:ab 1:\nhi|"},
      {{" \nhi"}, "1: \nhi|"},
      {{"x", "\nhi"}, "0:x 1:\nhi|"},
      {{"abcd\nhi"}, "1:abcd\nhi|"},
      {{"abcd", "\nhi"}, "1:abcd\nhi|"},
      {{"ab", "cd"}, "1:abcd|"},
      {{" ", "\nhi"}, "1: \nhi|"},
  };
  for (const Case& c : cases) {
    MonitorStream s(1);
    // Opens the frame empty first, so that the text reaches an open frame and does not pass
    // through the held text, which has its own split rule.
    s.feed(0, "", true, at(0s));
    for (const auto& f : c.feeds) s.feed(0, f, true, at(0s));
    EXPECT_EQ(layout(s), c.layout) << c.feeds.front();
  }
  // The split-off part keeps its number; the frame goes on under a new one.
  MonitorStream s(1);
  s.feed(0, "", true, at(0s));
  s.feed(0, "ab\nhi", true, at(0s));
  EXPECT_EQ(sequences(s), (std::vector<std::uint64_t>{1, 2}));
}

TEST(MonitorStreamFrames, ClosingFrames) {
  MonitorStream s(1);
  s.feed(0, "", true, at(0s));
  s.feed(0, "", false, at(1s));  // an empty frame disappears
  s.feed(0, "\nhi", true, at(2s));
  s.feed(0, "", false, at(3s));
  EXPECT_EQ(layout(s), "1:\nhi");
  // The vanished empty frame had number 1, and the next frame does not take it over.
  EXPECT_EQ(sequences(s), (std::vector<std::uint64_t>{2}));

  // A transmission closes the frame and drops what was held; an empty one adds nothing.
  MonitorStream t(1);
  t.feed(0, "\nrx", true, at(0s));
  t.note_transmission(0, "", at(1s));
  t.feed(0, "held", false, at(1s));
  t.note_transmission(0, "tx", at(2s));
  // The held text is only 2 s old here, within the 5 s limit, so its absence from the layout comes
  // from the transmission and not from age.
  t.feed(0, "", true, at(3s));
  EXPECT_EQ(layout(t), "1:\nrx 3:tx 1:|");
}

TEST(MonitorStreamFrames, AttributionHoldsAgainstSlotClear) {
  const PhysicalReceptionKey key{1, 2, 3};
  MonitorStream s({0, 0}, {});
  s.feed(0, "\nab", true, key, true, at(0s));
  s.feed(1, "\ncd", true, at(0s));
  // Both heads share slot 0. The attributed frame is kept up to and including 5 s after its
  // attribution; the frame that only slot activity opened closes at once.
  s.note_slot_clear(0, at(5s));
  EXPECT_EQ(layout(s), "1:\nab| 1:\ncd");  // head 1 closed, head 0 held open
  s.note_slot_clear(0, at(5s + 1ns));
  EXPECT_EQ(layout(s), "1:\nab 1:\ncd");
  s.note_slot_clear(7, at(9s));  // ignored

  // A clear feed without attribution closes even a freshly attributed frame.
  MonitorStream t(1);
  t.feed(0, "\nab", true, key, true, at(0s));
  // The "x" does not join the frame it closes and does not appear in the layout.
  t.feed(0, "x", false, at(1s));
  EXPECT_EQ(layout(t), "1:\nab");
  // Attributed text goes into a frame opened by slot activity.
  MonitorStream u(1);
  u.feed(0, "\nab", true, at(0s));
  u.feed(0, "cd", true, key, true, at(0s));
  EXPECT_EQ(layout(u), "1:\nabcd|");
}

TEST(MonitorStreamFrames, BusySlotAfterACandidateWaitsForALineFeed) {
  MonitorStream s(1);
  frame_with_candidate(s, "\nab", "ab1cd");
  // The slot is still busy from the frame just closed, so text without a line feed is held and no
  // new frame opens.
  s.feed(0, "xy", true, at(1s));
  EXPECT_EQ(layout(s), "1:\nab");
  // Held and new text together are "xyz\nq". The line feed allows a new frame, and the usual split
  // makes "xyz\n" raw and "q" its start.
  s.feed(0, "z\nq", true, at(1s));
  EXPECT_EQ(layout(s), "1:\nab 0:xyz\n 1:q|");
}

TEST(MonitorStreamEvidence, VerdictRecoloursTheFrame) {
  struct Case {
    MonitorVerdict verdict;
    MonitorKind kind;
  };
  // An unverified verdict leaves the frame its kind but is still recorded as an observation. A
  // value outside the enum, here 9, is treated like checked.
  for (const Case& c : {Case{MonitorVerdict::checked, MonitorKind::checked},
                        Case{MonitorVerdict::review, MonitorKind::review},
                        Case{MonitorVerdict::unverified, MonitorKind::frame},
                        Case{static_cast<MonitorVerdict>(9), MonitorKind::checked}}) {
    MonitorStream s(1);
    const std::uint64_t seq = frame_with_candidate(s, "\nab1cd:w1aw hi", "ab1cd");
    // The verdict is matched by sender against the pending candidate, so both must name the same
    // station.
    s.note_verdict(0, verdict_event("ab1cd"), c.verdict, at(1s));
    const MonitorSegment seg = s.segments(0, seq).front();
    EXPECT_EQ(seg.kind, c.kind) << static_cast<int>(c.verdict);
    ASSERT_EQ(seg.observations.size(), 1u);
    const auto& o = seg.observations[0];
    EXPECT_EQ(o.sender, "ab1cd");
    EXPECT_EQ(o.destination, "w1aw");
    EXPECT_EQ(o.body, "hi");
    EXPECT_EQ(o.disposition, 3u);
    EXPECT_EQ(o.reasons, 0x10u);
    ASSERT_TRUE(o.fsq.has_value());
    EXPECT_EQ(o.fsq->reception, 42u);
    EXPECT_EQ(o.channel_candidate, (tandrel::transport::ChannelCandidateKey{1, 2, 3, 4}));
    EXPECT_EQ(o.automatic_action, (tandrel::transport::AutomaticActionVerdict{2, 5}));
    EXPECT_FALSE(o.partial_rx);
    EXPECT_FALSE(o.snr_db.has_value());
    EXPECT_TRUE(o.fsq_mode.empty());
  }
}

TEST(MonitorStreamEvidence, ReviewAndTransmittedStay) {
  MonitorStream s(1);
  const std::uint64_t seq = frame_with_candidate(s, "\nab", "ab1cd");
  s.note_verdict(0, verdict_event("ab1cd"), MonitorVerdict::review, at(1s));
  s.note_candidate(0, "ab1cd");  // the same frame again: last_closed still names it
  s.note_verdict(0, verdict_event("ab1cd"), MonitorVerdict::checked, at(1s));
  // The later checked verdict adds its observation but does not lift the kind from review.
  const auto seg = s.segments(0, seq).front();
  EXPECT_EQ(seg.kind, MonitorKind::review);
  EXPECT_EQ(seg.observations.size(), 2u);

  // A candidate right after a transmission names no frame.
  MonitorStream t(1);
  t.note_transmission(0, "tx", at(0s));
  t.note_candidate(0, "ab1cd");
  // This overload takes only a sender and no event. The verdict must not fall on the transmission,
  // although that is the newest segment.
  t.note_verdict(0, "ab1cd", MonitorVerdict::checked);
  EXPECT_EQ(layout(t), "3:tx");
  EXPECT_TRUE(t.segments(0, 0).front().observations.empty());
}

TEST(MonitorStreamEvidence, PendingCandidatesStayInStep) {
  // A mismatch empties the list: the verdict for the second candidate finds
  // nothing, and the next candidate starts the list afresh, so its own
  // verdict lands on its frame (a list kept after the mismatch would still
  // put the first candidate in front of it).
  MonitorStream s(1);
  const std::uint64_t first = frame_with_candidate(s, "\none", "a1aa");
  const std::uint64_t second = frame_with_candidate(s, "\ntwo", "b2bb");
  // The list holds a1aa and then b2bb. Only the front entry is compared, so this verdict does not
  // match even though its candidate is pending.
  s.note_verdict(0, verdict_event("b2bb"), MonitorVerdict::checked, at(1s));
  s.note_verdict(0, verdict_event("b2bb"), MonitorVerdict::checked, at(1s));
  EXPECT_TRUE(s.segments(0, second).front().observations.empty());
  const std::uint64_t third = frame_with_candidate(s, "\nthree", "c3cc");
  s.note_verdict(0, verdict_event("c3cc"), MonitorVerdict::checked, at(2s));
  ASSERT_EQ(s.segments(0, third).front().observations.size(), 1u);
  EXPECT_EQ(s.segments(0, third).front().observations[0].sender, "c3cc");
  EXPECT_EQ(s.segments(0, third).front().kind, MonitorKind::checked);
  EXPECT_TRUE(s.segments(0, first).front().observations.empty());

  // Nine candidates: the first is dropped.
  for (bool same_sender : {false, true}) {
    MonitorStream t(1);
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 9; ++i) {
      seqs.push_back(frame_with_candidate(t, "\nf" + std::to_string(i), same_sender ? "s1ss" : "s" + std::to_string(i)));
    }
    // Eight candidates are kept, so the front is now that of frame 1. With different senders the
    // verdict for s0 meets s1, does not match and empties the list; with one shared sender it
    // matches and lands on frame 1.
    t.note_verdict(0, verdict_event(same_sender ? "s1ss" : "s0"), MonitorVerdict::checked, at(1s));
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      const bool expect = same_sender && i == 1;
      EXPECT_EQ(t.segments(0, seqs[i]).front().observations.size(), expect ? 1u : 0u) << same_sender << i;
    }
  }

  // A candidate of an empty frame is pending with sequence 0; its verdict is consumed.
  MonitorStream u(1);
  u.feed(0, "", true, at(0s));
  // Closing the empty frame removes it, but the candidate still takes its place in the list.
  // Without that entry the verdict for ab1cd would meet k9xyz at the front, and the mismatch would
  // lose that candidate too.
  u.note_candidate(0, "ab1cd");
  const std::uint64_t later = frame_with_candidate(u, "\nnext", "k9xyz");
  u.note_verdict(0, "ab1cd", MonitorVerdict::checked);
  u.note_verdict(0, "k9xyz", MonitorVerdict::checked);
  const auto segs = u.segments(0, 0);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sequence, later);
  ASSERT_EQ(segs[0].observations.size(), 1u);
  const auto& o = segs[0].observations[0];
  EXPECT_EQ(o.sender, "k9xyz");
  // The overload with only a sender has no event to copy from, so the disposition is 0 and the
  // optional parts are empty.
  EXPECT_EQ(o.disposition, 0u);
  EXPECT_FALSE(o.fsq || o.channel_candidate || o.automatic_action);
  EXPECT_EQ(segs[0].kind, MonitorKind::checked);
}

TEST(MonitorStreamEvidence, PartialReception) {
  struct Case {
    bool known;
    bool raw_head;
    MonitorKind kind;
  };
  // A known partial reception raises the segment to review. An unknown one makes it a frame, also
  // where the head had opened it as raw.
  for (const Case& c : {Case{true, false, MonitorKind::review}, Case{false, false, MonitorKind::frame},
                        Case{false, true, MonitorKind::frame}, Case{true, true, MonitorKind::review}}) {
    // Listing only head 5 takes the frame role from head 0, so its segment starts out raw.
    MonitorStream s({0}, {c.raw_head ? std::size_t{5} : std::size_t{0}});
    s.feed(0, "\nab1cd:w1", true, at(0s));
    MonitorEvent e = verdict_event("ab1cd");
    s.note_partial(0, e, c.known, at(1s));
    s.note_partial(0, e, c.known, at(1s));  // the same frame collects both
    const auto seg = s.segments(0, 0).front();
    EXPECT_EQ(seg.kind, c.kind) << c.known << c.raw_head;
    ASSERT_EQ(seg.observations.size(), 2u);
    const auto& o = seg.observations[0];
    EXPECT_TRUE(o.partial_rx);
    EXPECT_EQ(o.partial_known, c.known);
    EXPECT_EQ(o.sender, "ab1cd");
    // The event carries 3 and 0x10, but a partial reception has no final verdict: these two
    // fields, the channel candidate and the automatic action are left out, while the fsq data is
    // kept.
    EXPECT_EQ(o.disposition, 0u);
    EXPECT_EQ(o.reasons, 0u);
    EXPECT_TRUE(o.fsq.has_value());
    EXPECT_FALSE(o.channel_candidate || o.automatic_action);
  }
  // No frame closed: nothing to attach to.
  MonitorStream t(1);
  // The stream has no segment at all, and none is made up to carry the observation.
  t.note_partial(0, verdict_event("ab1cd"), true, at(0s));
  EXPECT_TRUE(t.segments(0, 0).empty());
}

}  // namespace
