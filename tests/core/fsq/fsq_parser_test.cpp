/*
 * Plays scripted receptions into the legacy FSQ parser and checks the candidates, monitor events
 * and counters that come out. Most tests go through run_text(), which wraps one text in a start
 * and a terminal summary. Tests that need a broken event order, mixed confidences or the parser's
 * counters build the script and the parser themselves. Kinds, states and counter positions are
 * compared as plain numbers, so renumbering them in the parser breaks these tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fsq/fsq_admission.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_legacy_parser.h"
#include "tests/core/fsq/fsq_parser_script.h"

namespace fl = tandrel::transport::fsq_legacy;
using keldrin::test::FsqReceptionScript;
using tandrel::transport::MonitorEvent;

namespace {

struct Outcome {
  std::vector<fl::FsqCandidate> candidates;
  std::vector<MonitorEvent> monitor;
};

// Polls only after the last event is processed, so a candidate or report that a later event
// changes or withdraws is seen in its final form. The parser stays usable afterwards, which lets a
// test read its runtime counters.
Outcome run(fl::FsqLegacyParser& parser, std::vector<tandrel::native::FsqPhysicalEvent>& events) {
  for (const auto& e : events) parser.process(e);
  Outcome r;
  fl::FsqCandidate c;
  while (parser.poll_candidate(c)) r.candidates.push_back(c);
  MonitorEvent m;
  while (parser.poll_monitor_event(m)) r.monitor.push_back(m);
  return r;
}

// The station is "n0call", so frames to that callsign count as addressed to it. The confidences
// are high enough throughout (0.9 and 0.95) that the tests using this helper turn on the text
// alone.
Outcome run_text(const std::string& text, std::size_t chunk = 64, bool payload_crc = false,
             tandrel::transport::KnownCallsignLookup lookup = {}) {
  fl::FsqLegacyParser parser("n0call", 0, payload_crc, std::move(lookup));
  FsqReceptionScript s;
  s.start().text(text, 0.9, 0.95, chunk).end();
  return run(parser, s.events());
}

std::string parser_text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

int count_kind(const Outcome& r, std::uint32_t kind) {
  int n = 0;
  // The comparison binds before the addition, so each matching event adds 1.
  for (const auto& m : r.monitor) n += m.kind == kind;
  return n;
}

// Shape 1 is a sounding with just a sender and its CRC, 2 a directed frame, 3 text without a
// destination, whose payload keeps its leading space. Wrong sender digits, as in 79 for w1aw where
// 78 is right, still give a candidate, but with sender_crc_valid false. "n0call-7" stays whole as
// a destination, while "n0call-16" is split at the hyphen, which becomes the trigger and leaves
// "16 hi" as payload.
TEST(FsqParserScan, ReadsFramesOfEveryShape) {
  const std::string eot = "  \b  ";
  const struct {
    std::string text;
    int shape;
    std::string source, destination;
    char trigger;
    std::string payload;
    bool sender_crc_valid;
  } cases[] = {
      // As another FSQ program sends them, and as its receiver prints them with noise around.
      {" \nN0CALL:91allcall hello world" + eot, 2, "N0CALL", "allcall", ' ', "hello world", true},
      {" \nw1aw:78n0call hello there" + eot, 2, "w1aw", "n0call", ' ', "hello there", true},
      {"e t \nw1aw:78n0call hello there" + eot + "ie", 2, "w1aw", "n0call", ' ', "hello there", true},
      {" \nzl1bpu:b6w1aw?" + eot, 2, "zl1bpu", "w1aw", '?', "", true},
      {" \nKB1ABC/P:fdcqcqcq hi" + eot, 2, "KB1ABC/P", "cqcqcq", ' ', "hi", true},
      {" \nabc:5f" + eot, 1, "abc", "", 0, "", true},
      {" \nabc:5f " + eot, 1, "abc", "", 0, "", true},
      {" \nw1aw:78 hello" + eot, 3, "w1aw", "", 0, " hello", true},
      {" \nw1aw:78n0call-7 hi" + eot, 2, "w1aw", "n0call-7", ' ', "hi", true},
      {" \nw1aw:78n0call-16 hi" + eot, 2, "w1aw", "n0call", '-', "16 hi", true},
      {" \nw1aw:79n0call hi" + eot, 2, "w1aw", "n0call", ' ', "hi", false},
      {" \nabc:5fallcall abc.cxes" + eot, 2, "abc", "allcall", ' ', "abc", true},
      {" \nab1:00@net hi" + eot, 2, "ab1", "@net", ' ', "hi", false},
  };
  for (const auto& c : cases) {
    // Three-byte chunks cut the five-byte end marker apart in every case, so a parser that looked
    // for markers inside single chunks would fail here. The result must not depend on the cuts.
    for (std::size_t chunk : {std::size_t{64}, std::size_t{3}}) {
      const Outcome r = run_text(c.text, chunk);
      // An assertion that ends the test, since the next line indexes the list and would read past
      // an empty one.
      ASSERT_EQ(r.candidates.size(), 1u) << c.text << " chunk " << chunk;
      const auto& k = r.candidates[0];
      EXPECT_EQ(k.frame_shape, c.shape) << c.text;
      EXPECT_EQ(k.source, c.source) << c.text;
      EXPECT_EQ(k.destination, c.destination) << c.text;
      EXPECT_EQ(k.trigger, c.trigger) << c.text;
      EXPECT_EQ(parser_text_of(k.payload), c.payload) << c.text;
      EXPECT_EQ(k.sender_crc_valid, c.sender_crc_valid) << c.text;
      EXPECT_TRUE(k.exact_eot);
      // A sounding has a type of its own. For the others the type follows the trigger, and shape
      // 3, whose trigger is 0, is looked up as a space.
      EXPECT_EQ(k.message_type, c.shape == 1 ? 13 : fl::message_type_for_trigger(c.trigger == 0 ? ' ' : c.trigger));
    }
  }
}

TEST(FsqParserScan, UndirectedTextWithoutCrcFromOtherProgramIsNoFrame) {
  // Another program's undirected mode writes no sender CRC and ends with a line feed.
  const Outcome r = run_text(" \nN0CALL:hello world\n ");
  EXPECT_TRUE(r.candidates.empty());
  // The "he" after the colon cannot be CRC digits, as h is not hexadecimal, yet the sender is
  // still named in the one partial report.
  ASSERT_EQ(count_kind(r, 8), 1);
  for (const auto& m : r.monitor) {
    if (m.kind == 8) {
      EXPECT_EQ(m.text, "N0CALL (partial reception)");
    }
  }
}

// The payload loses its suffix in the rows with state 2, where the check verifies. State 3 is a
// check that does not match and state 1 a suffix spoiled by the capital X; both leave the text as
// received, so nothing the sender may have typed is lost. The four-letter form is tried with
// payload_crc off, while the two-letter form needs it on: the same "abc.ey" is a verified check
// with the flag and plain text without it.
TEST(FsqParserCandidate, CheckSuffixStates) {
  const std::string eot = "  \b  ";
  const struct {
    std::string text;
    bool payload_crc;
    std::uint32_t kind;
    int state;
    std::string payload;
  } cases[] = {
      {" \nabc:5fallcall abc.cxes" + eot, false, 2, 2, "abc"},
      {" \nabc:5fallcall abc.cxet" + eot, false, 2, 3, "abc.cxet"},
      {" \nabc:5fallcall abc.cXes" + eot, false, 2, 1, "abc.cXes"},
      {" \nabc:5fallcall abc" + eot, false, 0, 0, "abc"},
      {" \nabc:5fallcall abc.ey" + eot, true, 1, 2, "abc"},
      {" \nabc:5fallcall abc.ez" + eot, true, 0, 3, "abc.ez"},
      {" \nabc:5fallcall abc.ey" + eot, false, 0, 0, "abc.ey"},
  };
  for (const auto& c : cases) {
    const Outcome r = run_text(c.text, 64, c.payload_crc);
    ASSERT_EQ(r.candidates.size(), 1u) << c.text;
    EXPECT_EQ(r.candidates[0].logical_crc_kind, c.kind) << c.text;
    EXPECT_EQ(r.candidates[0].logical_integrity_state, c.state) << c.text;
    EXPECT_EQ(parser_text_of(r.candidates[0].payload), c.payload) << c.text;
  }
}

TEST(FsqParserCandidate, SenderRecoveryKinds) {
  // Wrong sender CRC digits, CRC-16 verifies.
  const std::string body = "abc";
  // The message CRC is computed over sender, destination, trigger and body together. A match
  // therefore vouches for w1aw as well, although the header carries 00 where 78 would be right.
  const std::string crc = fl::encode_logical_crc16(fl::logical_message_crc16("w1aw", "n0call", ' ', fl::as_bytes(body)));
  Outcome r = run_text(" \nw1aw:00n0call abc." + crc + "  \b  ");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].sender_recovery_kind, 1);
  EXPECT_TRUE(r.candidates[0].addressed_to_station);
  // Wrong digits, known callsign, no message CRC.
  auto lookup = [](std::string_view s) -> std::optional<tandrel::transport::KnownCallsignMatch> {
    // The match says learned, not configured, and the two callsign flags checked at the end must
    // tell these sources apart.
    if (s == "w1aw") return tandrel::transport::KnownCallsignMatch{tandrel::transport::KnownCallsignSource::learned, false};
    return std::nullopt;
  };
  r = run_text(" \nw1aw:00n0call abc  \b  ", 64, false, lookup);
  // The recovery pass also accepts the known-callsign reading; only a copy
  // with a valid message CRC is withheld there, the endpoint drops the twin.
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[1].payload, r.candidates[0].payload);
  EXPECT_GT(r.candidates[1].known_callsign_hypotheses, 1u);  // full BOT, line feed and bare-header readings
  EXPECT_TRUE(r.candidates[1].ambiguous);
  EXPECT_EQ(r.candidates[0].sender_recovery_kind, 2);
  EXPECT_TRUE(r.candidates[0].learned_callsign_match);
  EXPECT_FALSE(r.candidates[0].configured_callsign_match);
}

// The colon alone gets 0.1, far under its neighbours, so it would set the minimum if it were
// counted. It still keeps its place among the per-character confidences, which is why six are
// expected for "abc:5f"; the start and end markers are not in that list.
TEST(FsqParserCandidate, SoundingConfidenceLeavesOutTheColon) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text(" \nabc", 0.9, 0.9).text(":", 0.1, 0.1).text("5f  \b  ", 0.8, 0.8).end();
  const Outcome r = run(parser, s.events());
  ASSERT_EQ(r.candidates.size(), 1u);
  // Confidences travel as 16-bit fractions: 0.8 becomes 52428, and the parser must return exactly
  // 52428 / 65535. The first term is zero and adds nothing.
  EXPECT_DOUBLE_EQ(r.candidates[0].minimum_confidence, 0.8 * 0 + static_cast<std::uint16_t>(0.8 * 65535 + 0.5) / 65535.0);
  EXPECT_EQ(r.candidates[0].character_confidence.size(), 6u);  // abc:5f
}

// A weak frame: the characters decided while the receiver was acquiring are
// marked, and their confidences are on the scale of the synced ones, so the
// quality floor judges them alike. Weak ones of the start and the sender,
// which the sender check vouches for, leave the frame for review while the
// rest stands at the admit confidence, and not when a body letter is under it.
TEST(FsqParserCandidate, QualityFloorJudgesAcquiredCharactersLikeSyncedOnes) {
  using tandrel::native::reception_flag::acquired;
  const std::string body = "hello world";
  const std::string frame = fl::serialize_directed("w1aw", "n0call", ' ', fl::as_bytes(body), fl::LogicalCrcTransmitMode::none);
  ASSERT_EQ(frame.substr(0, 7), " \nw1aw:");
  // Searching for "o w" finds the last letter of "hello"; the callsign before it holds a zero, not
  // an o, so it cannot match earlier.
  const std::size_t o = frame.find("o w");  // a synced character in the body
  const struct {
    const char* name;
    std::uint32_t head_flags;  // flags of the BOT and "w1"
    double head_confidence;
    double body_low;  // confidence of the body's 'o'
    // True where kReasonQuality is expected. The rows place the floor between 0.3, which raises
    // the reason, and 0.36, which does not. Verdict 2 leaves the frame for review and 1 leaves it
    // to the monitor.
    bool quality;
    std::uint32_t verdict;
  } cases[] = {
      {"acquired characters under the floor", acquired, 0.3, 0.9, true, 2},
      {"acquired characters under the floor, a body letter under the admit confidence", acquired, 0.3, 0.5, true,
       1},
      // Over the floor, but four weak letters and the middling rest make a
      // mean that only the monitor shows.
      {"acquired characters above the floor", acquired, 0.36, 0.9, false, 1},
      {"a synced character under the floor", acquired, 0.8, 0.3, true, 1},
      {"low start not marked acquired", 0, 0.3, 0.9, true, 2},
      {"low start not marked acquired, a body letter under the admit confidence", 0, 0.3, 0.5, true, 1},
  };
  const fl::FsqAdmissionPolicyV1 policy(fl::fsq_admission_thresholds(tandrel::RxProfile::Balanced));
  for (const auto& c : cases) {
    fl::FsqLegacyParser parser("n0call", 0, false, {});
    FsqReceptionScript s;
    // The frame goes out in four pieces because confidence and flags are set per chunk: the space,
    // line feed, "w" and "1" as the head, the rest up to the chosen letter at 0.8, that letter
    // alone, and the remainder at 0.8 again. Joined, they are the unchanged frame, so its CRC
    // still holds.
    s.start()
        .text(frame.substr(0, 4), c.head_confidence, c.head_confidence, 64, 0, c.head_flags)
        .text(frame.substr(4, o - 4), 0.8, 0.8)
        .text(frame.substr(o, 1), c.body_low, c.body_low)
        .text(frame.substr(o + 1), 0.8, 0.8)
        .end();
    const Outcome r = run(parser, s.events());
    ASSERT_EQ(r.candidates.size(), 1u) << c.name;
    const fl::FsqCandidate& cand = r.candidates[0];
    ASSERT_TRUE(cand.sender_crc_valid) << c.name;
    EXPECT_EQ(parser_text_of(cand.payload), body) << c.name;
    EXPECT_EQ(cand.acquired_characters, c.head_flags != 0 ? 4u : 0u) << c.name;
    // The tolerance covers the rounding to 16 bits, which moves a confidence by less than 0.00001.
    EXPECT_NEAR(cand.minimum_confidence, std::min(c.head_confidence, c.body_low), 1e-4) << c.name;
    const auto d = policy.evaluate(cand);
    EXPECT_EQ((d.reasons & fl::kReasonQuality) != 0, c.quality) << c.name << " reasons 0x" << std::hex << d.reasons;
    EXPECT_EQ(d.verdict, c.verdict) << c.name << " reasons 0x" << std::hex << d.reasons;
  }
}

TEST(FsqParserScan, HeaderColonTooFarIsMalformed) {
  // Parentheses matter here: with braces the string would hold two characters, code 64 and 'a',
  // instead of 64 letters.
  const std::string far(64, 'a');
  Outcome r = run_text(" \n" + far + ":00n0call hi  \b  ");
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_GE(count_kind(r, 2), 1);
  // A sounding's header is only the sender and its CRC: with 63 characters
  // before the colon it is still read, with 64 it is malformed.
  const std::string near(63, 'a');
  r = run_text(" \n" + near + ":00  \b  ");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].source, near);
  EXPECT_EQ(r.candidates[0].frame_shape, 1);
  EXPECT_EQ(count_kind(r, 2), 0);
  r = run_text(" \n" + far + ":00  \b  ");
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_GE(count_kind(r, 2), 1);
}

TEST(FsqParserScan, LinefeedStartsOnlyAtBoundaries) {
  // At the reception start a lone line feed opens a frame.
  Outcome r = run_text("\nw1aw:78n0call hi  \b  ");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].start_kind, fl::FsqStartKind::linefeed_first);
  // Elsewhere it is text.
  r = run_text("xy\nw1aw:78n0call hi  \b  ");
  EXPECT_TRUE(r.candidates.empty());
  // After a continuity break it opens a frame again.
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text("xy");
  // Copying the chunk event reuses its reception key and time. The break is placed at byte 2,
  // right after "xy", where the next chunk begins.
  auto brk = s.events().back();
  brk.kind = tandrel::native::FsqPhysicalEventKind::continuity_break;
  brk.continuity.byte_offset = 2;
  s.events().push_back(brk);
  s.text("\nw1aw:78n0call hi  \b  ").end();
  std::uint64_t seq = 0;
  // The copied break repeats the chunk's number 2, so the list is numbered afresh as 1 to 5. The
  // summary's event watermark must follow, from 4 to 5, or it would disagree with the events sent.
  // Chunk numbers stay as they are, since the break is not a chunk.
  for (auto& e : s.events()) e.event_sequence = ++seq;
  s.events().back().summary.event_watermark = seq;
  r = run(parser, s.events());
  ASSERT_EQ(r.candidates.size(), 1u);
  // The frame starts at the line feed itself, byte 2 of the reception. The same bytes without the
  // break gave no candidate above.
  EXPECT_EQ(r.candidates[0].first, 2u);
}

// The second frame counts when its start follows directly on the first one's end marker. Two stray
// letters between them are enough to drop it, although it is complete and its sender CRC is right.
TEST(FsqParserScan, SecondBotCountsOnlyAtABoundary) {
  const std::string f1 = " \nw1aw:78n0call one  \b  ";
  const std::string f2 = " \nw1aw:78n0call two  \b  ";
  Outcome r = run_text(f1 + f2);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(parser_text_of(r.candidates[1].payload), "two");
  r = run_text(f1 + "zz" + f2);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(parser_text_of(r.candidates[0].payload), "one");
}

// The text is exactly four characters: space, line feed, "a" and colon. It holds a start and a
// colon but must not even be reported as malformed.
TEST(FsqParserScan, FourCharactersOrFewerAreNeverScanned) {
  const Outcome r = run_text(" \na:");
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_EQ(count_kind(r, 2), 0);
}

TEST(FsqParserIntake, DuplicateChunkReportedOnceAndNotAppended) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text(" \nw1aw:78n0");
  auto dup = s.events().back();
  // Zero is a number the script never hands out, as it counts from 1. The copy keeps byte offset
  // 0, so it repeats bytes already received, and the script's own counters do not move: the next
  // chunk continues at byte 11 as if the copy had not been there.
  dup.event_sequence = 0;
  dup.chunk.chunk_sequence = 0;
  s.events().push_back(dup);
  s.text("call hi  \b  ").end();
  const Outcome r = run(parser, s.events());
  EXPECT_EQ(count_kind(r, 3), 1);
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(parser_text_of(r.candidates[0].payload), "hi");
  EXPECT_TRUE(r.candidates[0].delivery_gap);  // the fault point lies inside the frame
  EXPECT_EQ(parser.runtime_stats().counters[4], 1u);
}

// The whole frame fits in one chunk, so its candidate is already waiting when the late event
// comes. It is polled only after that event, because the point is that a gap found later still
// marks a candidate not yet collected.
TEST(FsqParserIntake, SequenceFaultMarksWaitingCandidates) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text(" \nw1aw:78n0call hi  \b  ");
  for (const auto& e : s.events()) parser.process(e);
  auto late = s.events().back();
  // Jumps from event 2 to 7, where 3 was due. Chunk number and byte offset continue correctly,
  // which leaves the event sequence as the one thing out of order.
  late.event_sequence += 5;
  late.chunk.chunk_sequence += 1;
  // Uses the old length of 23 to place the new byte right after the frame, so it has to run before
  // the length is set to 1.
  late.chunk.byte_offset += late.chunk.length;
  late.chunk.length = 1;
  late.chunk.bytes[0] = 'x';
  parser.process(late);
  fl::FsqCandidate c;
  ASSERT_TRUE(parser.poll_candidate(c));
  EXPECT_TRUE(c.delivery_gap);
  EXPECT_FALSE(c.delivery_complete);
  EXPECT_TRUE(parser.runtime_stats().flags[3]);
}

TEST(FsqParserIntake, EventWithoutReceptionStartIsRefused) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.text(" \nw1aw:78n0call hi  \b  ").end();
  const Outcome r = run(parser, s.events());
  EXPECT_TRUE(r.candidates.empty());
  // Each event is refused with a report of its own: here two, the single chunk and the summary.
  EXPECT_EQ(count_kind(r, 5), static_cast<int>(s.events().size()));
  EXPECT_EQ(r.monitor[0].text, "FSQ physical event arrived without reception_started");
}

TEST(FsqParserIntake, PartialReceptionReportsHeader) {
  const Outcome r = run_text(" \nw1aw:78n0call hello the");
  EXPECT_TRUE(r.candidates.empty());
  ASSERT_EQ(count_kind(r, 8), 1);
  // The partial report is expected last in the queue, as it is written when the reception ends.
  // Its body leaves the header out, while raw_frame keeps everything from the start marker on.
  const MonitorEvent& m = r.monitor.back();
  EXPECT_EQ(m.kind, 8u);
  EXPECT_EQ(m.source, "w1aw");
  EXPECT_EQ(m.destination, "n0call");
  EXPECT_EQ(m.body, "hello the");
  ASSERT_TRUE(m.fsq.has_value());
  EXPECT_EQ(m.fsq->raw_frame, " \nw1aw:78n0call hello the");
}

// The text is 16 + 17000 + 5 = 17021 characters long. Keeping 16384 of them drops the oldest 637,
// which takes the start marker and the header with it, so the end marker that does arrive closes
// nothing.
TEST(FsqParserIntake, TrimKeepsTheNewest16384Characters) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text(" \nw1aw:78n0call ").text(std::string(17000, 'x')).text("  \b  ").end();
  const Outcome r = run(parser, s.events());
  EXPECT_TRUE(r.candidates.empty());
}

TEST(FsqParserRecovery, CarrierReleaseAndNoisyEndOfCrc16Frame) {
  const std::string crc = fl::encode_logical_crc16(fl::logical_message_crc16("abc", "allcall", ' ', fl::as_bytes("abc")));
  // Pins the encoded check that other tests write out by hand in their texts. If the CRC or its
  // letters change, this line tells the reason before the parser is tried.
  ASSERT_EQ(crc, "cxes");
  Outcome r = run_text(" \nabc:5fallcall abc.cxes");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].terminator_kind, fl::FsqTerminatorKind::normal_carrier_release);
  EXPECT_TRUE(r.candidates[0].recovered_end);
  EXPECT_TRUE(r.candidates[0].clean_release);
  EXPECT_EQ(count_kind(r, 8), 0);
  // The end marker breaks off after its backspace and a stray "q" follows. The message CRC fixes
  // where the frame ends, so the two spaces, the backspace and the "q" are the four characters
  // discarded.
  r = run_text(" \nabc:5fallcall abc.cxes  \bq");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].terminator_kind, fl::FsqTerminatorKind::recovered_eot);
  EXPECT_EQ(r.candidates[0].discarded_suffix, 4);
  EXPECT_EQ(parser_text_of(r.candidates[0].payload), "abc");
}

// Another program's receiver sometimes loses the last space of the end marker.
TEST(FsqParserRecovery, EndMarkerMissingItsLastSpace) {
  // A short marker is accepted where the sender CRC holds. The last row differs in its digits, 79
  // instead of 78, and must give no candidate.
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {" \nN0CALL:91allcall hello world  \b ", true},
      {"ee \nw1aw:78n0call hello there  \b e", true},
      {" \nw1aw:79n0call hello there  \b ", false},  // sender CRC wrong: not taken
  };
  for (const auto& c : cases) {
    const Outcome r = run_text(c.text);
    ASSERT_EQ(r.candidates.size(), c.found ? 1u : 0u) << c.text;
    if (!c.found) continue;
    const auto& k = r.candidates[0];
    EXPECT_EQ(k.terminator_kind, fl::FsqTerminatorKind::recovered_eot);
    EXPECT_TRUE(k.recovered_end);
    EXPECT_FALSE(k.exact_eot);
    EXPECT_NE(parser_text_of(k.payload).find("hello"), std::string::npos);
    EXPECT_EQ(parser_text_of(k.payload).find('\b'), std::string::npos);
    // Read from the space and from the line feed, it is one frame, not two readings.
    EXPECT_FALSE(k.ambiguous) << c.text;
  }
}

// A frame that lost its end marker runs into the next frame's start: the
// recovery cuts it there, withdraws the overlong frame read by the scan, and
// reads the next frame from a proper start.
TEST(FsqParserRecovery, NextFrameStartEndsAFrameAndWithdrawsTheOverlongOne) {
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  // The first frame has a valid message CRC but no end marker, so a scan that runs to the first
  // marker would take the second header and text as part of its body.
  s.start().text(" \nabc:5fallcall abc.cxes \nw1aw:78n0call hi  \b  ").end();
  const Outcome r = run(parser, s.events());
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[0].source, "abc");
  EXPECT_EQ(parser_text_of(r.candidates[0].payload), "abc");
  EXPECT_TRUE(r.candidates[0].next_frame_boundary);
  EXPECT_EQ(r.candidates[0].terminator_kind, fl::FsqTerminatorKind::next_validated_frame);
  EXPECT_TRUE(r.candidates[0].logical_crc_valid);
  EXPECT_EQ(r.candidates[1].source, "w1aw");
  EXPECT_EQ(parser_text_of(r.candidates[1].payload), "hi");
  EXPECT_FALSE(r.candidates[1].recovered_start);
  // The withdrawn frame's start report went with it.
  std::vector<std::string> starts;
  for (const auto& m : r.monitor) {
    if (m.kind == 1) starts.push_back(m.source + " " + m.destination + " " + m.body);
  }
  // Comparing the whole list catches an extra report as well as a missing or misplaced one. The
  // outer parentheses hide the comma in the braces from the macro.
  EXPECT_EQ(starts, (std::vector<std::string>{"abc allcall abc", "w1aw n0call hi"}));
}

// Two different frames whose CRC-16 both verify: the earlier is taken, marked
// ambiguous, and the pass counts one ambiguous CRC-16 recovery.
TEST(FsqParserRecovery, TwoCrc16ValidReadingsAreAmbiguous) {
  // The short reading is "abc", verified by "cxes" and followed by something that looks like a
  // next start. The long one takes this whole string as its body, and the second CRC is computed
  // over exactly that.
  const std::string inner = "abc.cxes \nfoo";
  const std::string crc = fl::encode_logical_crc16(fl::logical_message_crc16("abc", "allcall", ' ', fl::as_bytes(inner)));
  fl::FsqLegacyParser parser("n0call", 0, false, {});
  FsqReceptionScript s;
  s.start().text(" \nabc:5fallcall " + inner + "." + crc).end();
  const Outcome r = run(parser, s.events());
  ASSERT_GE(r.candidates.size(), 1u);
  const auto& k = r.candidates[0];
  EXPECT_EQ(parser_text_of(k.payload), "abc");
  EXPECT_TRUE(k.ambiguous);
  EXPECT_EQ(k.crc16_valid_hypotheses, 2u);
  EXPECT_EQ(parser.runtime_stats().counters[7], 1u);
  EXPECT_EQ(parser.runtime_stats().counters[6], 1u);
  // One reading alone is no ambiguity.
  fl::FsqLegacyParser single("n0call", 0, false, {});
  FsqReceptionScript t;
  t.start().text(" \nabc:5fallcall abc.cxes").end();
  const Outcome one = run(single, t.events());
  ASSERT_EQ(one.candidates.size(), 1u);
  EXPECT_FALSE(one.candidates[0].ambiguous);
  // Counters belong to a parser, so the second reading needs a fresh one: the first parser's count
  // would still stand at 1.
  EXPECT_EQ(single.runtime_stats().counters[7], 0u);
}

// A pass tests at most 32 framing hypotheses; the rest are only counted.
TEST(FsqParserRecovery, ThirtyTwoHypothesesAPass) {
  struct Case {
    int end_markers;
    bool limited;
  };
  for (const Case c : {Case{1, false}, Case{8, true}}) {
    // The digits 00 are wrong for abc, where 5f is right, and no message CRC follows, so no
    // reading verifies. Each added end marker offers the recovery another place to end the frame,
    // which is what pushes eight of them past the limit.
    std::string text = " \nabc:00allcall x";
    for (int i = 0; i < c.end_markers; ++i) text += "  \b  x";
    fl::FsqLegacyParser parser("n0call", 0, false, {});
    FsqReceptionScript s;
    s.start().text(text).end();
    // The candidates do not matter here; the run is made for the counters of tested and untested
    // hypotheses.
    run(parser, s.events());
    const auto stats = parser.runtime_stats();
    if (c.limited) {
      EXPECT_EQ(stats.counters[5], 32u) << c.end_markers;
      EXPECT_GT(stats.counters[11], 0u) << c.end_markers;
    } else {
      EXPECT_LT(stats.counters[5], 32u) << c.end_markers;
      EXPECT_EQ(stats.counters[11], 0u) << c.end_markers;
    }
  }
}

// No space or line feed marks the start. The digits 78 belong to w1aw, so dropping the two letters
// before it gives a header whose check holds, and discarded_prefix records those two.
TEST(FsqParserRecovery, LostBotWithinEightCharactersOfABoundary) {
  const Outcome r = run_text("qzw1aw:78n0call hi  \b  ");
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].start_kind, fl::FsqStartKind::recovered_prefix);
  EXPECT_EQ(r.candidates[0].discarded_prefix, 2);
  EXPECT_EQ(r.candidates[0].source, "w1aw");
  EXPECT_TRUE(r.candidates[0].recovered_start);
}

}  // namespace
