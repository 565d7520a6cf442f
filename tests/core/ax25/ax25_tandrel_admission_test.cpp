// Received frame bytes through the parser and the admission policy: one
// table of frames in, candidate facts, reason bits and verdict out.

#include <gtest/gtest.h>

#include <functional>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders

// Turns TDN1 and TDN2 packets into AX.25 UI frames, parses them and compares the outcome with
// exact expected values. The builders fill a packet view, frame_of encodes and addresses it, and
// frame_event marks the check sequence good or bad. The first two tests pass the parsed candidate
// on to the admission policy; the others stop at the parser, or call the text helpers directly.
// The tests share no mutable state, just this local address, which is lower case while the frames
// carry Q9ABC-7, so matching has to ignore case.
constexpr std::string_view kLocal = "q9abc-7";

// The bool beside each path entry says whether that hop has already repeated the frame. The packet
// is encoded here, so bytes that p refers to have to stay alive until this returns, and no longer.
std::vector<std::uint8_t> frame_of(std::string_view source, std::string_view destination, const Tdn2PacketView& p,
                                   std::initializer_list<std::pair<const char*, bool>> path = {}) {
  const auto bytes = tdn2_bytes(p);
  return ui_frame_bytes(source, destination, bytes, path);
}

Tdn2PacketView simple(Tdn2PacketType type, std::uint8_t flags, std::span<const std::uint8_t> payload = {}) {
  Tdn2PacketView p;
  p.type = type;
  p.flags = flags;
  p.session_id = 7;
  p.object_id = 9;
  p.payload = payload;
  return p;
}

// Reasons and verdict are compared for equality, so an extra reason bit fails a row just as a
// missing one does. Throughout the table, verdict 3 goes with no reasons and any reason bit goes
// with verdict 0.
struct AdmissionCase {
  const char* name;
  std::function<FrameEvent()> frame;
  bool parsed;
  std::uint32_t reasons;
  std::uint32_t verdict;
};

TEST(Ax25TandrelAdmission, FramesToReasonsAndVerdicts) {
  // Static because group_chat and group_message use it without capturing anything; a plain local
  // would not compile there.
  static const std::string text = "hello there";
  static const std::array<std::uint8_t, 18> metrics{};
  const std::array<std::uint8_t, 8> sig_ext = [] {
    std::array<std::uint8_t, 8> e{};
    Tdn2StationActionExtension x;
    x.action = Tdn2StationAction::signal_report;
    encode_tdn2_station_action_extension(x, e);
    return e;
  }();
  const std::array<std::uint8_t, 8> repeat_ext = [] {
    std::array<std::uint8_t, 8> e{};
    Tdn2StationActionExtension x;
    x.action = Tdn2StationAction::repeat;
    encode_tdn2_station_action_extension(x, e);
    return e;
  }();
  const auto group_chat = [] {
    Tdn2PacketView p = chat_packet(span_of(text), 1, 2);
    p.flags |= kTdn2FlagGroup;
    p.group = "#net";
    return p;
  };
  const auto group_message = [](std::string_view group) {
    Tdn2PacketView p = chat_packet(span_of(text), 1, 2);
    p.type = Tdn2PacketType::group_message;
    p.flags |= kTdn2FlagGroup;
    p.group = group;
    return p;
  };
  // Picks the payload by where ext points, not by its bytes: the sig_ext array itself gives an
  // empty payload, while anything else, even a copy of it, gives "x". An empty group leaves the
  // group flag off, so the action is for the addressed station.
  const auto action = [&](std::uint8_t flags, std::span<const std::uint8_t> ext, std::string_view group) {
    Tdn2PacketView p = simple(Tdn2PacketType::station_action, flags,
                              ext.data() == sig_ext.data() ? std::span<const std::uint8_t>{} : span_of("x"));
    p.extension = ext;
    if (!group.empty()) {
      p.flags |= kTdn2FlagGroup;
      p.group = group;
    }
    return p;
  };
  // Reasons add up. A TDN2 packet for another station gets 0x10, but the TDN1 chat for another
  // station gets 0x30, which is 0x10 and 0x20 together. The row without an envelope expects 0x04 +
  // 0x08 + 0x10 + 0x80 = 0x9C, evaluated on a candidate the parser refused. The forged source is
  // an envelope naming Q9EVE in a frame from Q9XYZ, and it gets 0x08 alone.
  const std::vector<AdmissionCase> cases = {
      {"clean TDN2 chat to this station", [&] { return frame_event(frame_of("Q9XYZ", "Q9ABC-7", chat_packet(span_of(text), 1, 2))); },
       true, 0, 3},
      {"TDN2 chat named ALLCALL", [&] {
         Tdn2PacketView p = chat_packet(span_of(text), 1, 2);
         p.flags |= kTdn2FlagGroup;
         p.group = "ALLCALL";
         return frame_event(frame_of("Q9XYZ", "APZTV1", p));
       }, true, 0, 3},
      {"TDN2 chat to a group", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", group_chat())); }, true, 0, 3},
      {"group message to allcall", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", group_message("allcall"))); },
       true, 0x20, 0},
      {"group message to a group", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", group_message("@club"))); },
       true, 0, 3},
      {"file block for another station",
       [&] {
         static const std::array<std::uint8_t, 6> block_ext{};
         Tdn2PacketView p = simple(Tdn2PacketType::file_block, 0x04, span_of("x"));
         p.extension = block_ext;
         return frame_event(frame_of("Q9XYZ", "Q9DEF", p));
       },
       true, 0x10, 0},
      {"presence to another station",
       [&] { return frame_event(frame_of("Q9XYZ", "Q9DEF", simple(Tdn2PacketType::presence, 0))); }, true, 0x10, 0},
      {"chat for another station", [&] { return frame_event(frame_of("Q9XYZ", "Q9DEF", chat_packet(span_of(text), 1, 2))); },
       true, 0x10, 0},
      {"group signal-report request", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", action(0x20, sig_ext, "#net"))); },
       true, 0, 3},
      {"group repeat request", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", action(0x20, repeat_ext, "#net"))); },
       true, 0x20, 0},
      {"station action to allcall", [&] { return frame_event(frame_of("Q9XYZ", "APZTV1", action(0x20, repeat_ext, "allcall"))); },
       true, 0x20, 0},
      {"station action to this station", [&] { return frame_event(frame_of("Q9XYZ", "Q9ABC-7", action(0x20, repeat_ext, ""))); },
       true, 0, 3},
      {"signal report", [&] {
         Tdn2PacketView p = simple(Tdn2PacketType::signal_report, 0, metrics);
         return frame_event(frame_of("Q9XYZ", "Q9ABC-7", p));
       }, true, 0, 3},
      {"TDN1 chat to this station", [&] { return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "hi", 5))); },
       true, 0, 3},
      // The envelope codec refuses id 0 outright, so such a frame carries no envelope.
      {"TDN1 with id 0", [&] { return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "hi", 0))); },
       false, 0x04 | 0x08 | 0x10 | 0x80, 0},
      {"TDN1 forged source", [&] { return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9EVE", "Q9ABC-7", "hi", 5))); },
       true, 0x08, 0},
      {"TDN1 chat to allcall", [&] { return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "allcall", "hi", 5))); },
       true, 0, 3},
      {"TDN1 of kind 4 to this station", [&] {
         // The trailing 4 is the envelope's kind. The rest equals the admitted TDN1 chat, so 0x20
         // comes from the kind.
         return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "hi", 5, 4)));
       }, true, 0x20, 0},
      {"TDN1 for another station", [&] { return frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9DEF", "hi", 5))); },
       true, 0x30, 0},
      {"recovered TDN1 chat", [&] {
         // The two extra bytes stand where a captured frame has its check sequence, and false
         // marks that check as failed. The envelope is still found, so parsing succeeds, yet 0x01
         // alone brings the verdict to 0.
         auto bytes = ui_frame_bytes("Q9XYZ", "APZTV1", tdn1_bytes("Q9XYZ", "Q9ABC-7", "hi", 5));
         bytes.push_back(0x12);
         bytes.push_back(0x34);
         return frame_event(bytes, false);
       }, true, 0x01, 0},
      {"APRS-wrapped chat", [&] {
         const auto packet = tdn2_bytes(chat_packet(span_of(text), 1, 2));
         PacketBuffer wrapped;
         // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
         // has to return an event.
         EXPECT_TRUE(link::ax25::encode_aprs_user_defined(packet, wrapped));
         return frame_event(ui_frame_bytes("Q9XYZ", "Q9ABC-7", {wrapped.bytes.data(), wrapped.length}));
       }, true, 0, 3},
  };
  Ax25ApplicationParser parser;
  Ax25AdmissionPolicyV2 policy;
  for (const AdmissionCase& c : cases) {
    // Fresh for each row, because evaluate also runs after a refused parse and must not see facts
    // left by the row before.
    Ax25Candidate candidate;
    MonitorEvent monitor;
    // The event made by c.frame() ends with this statement, so whatever evaluate reads below must
    // be held by the candidate itself.
    const bool parsed = parser.parse(c.frame(), kLocal, candidate, &monitor);
    ASSERT_EQ(parsed, c.parsed) << c.name << ": " << monitor.text;
    const AdmissionDecision d = policy.evaluate(candidate, service_for_packet(candidate));
    EXPECT_EQ(d.reasons, c.reasons) << c.name << ": " << admission_reasons_text(d.reasons);
    EXPECT_EQ(d.verdict, c.verdict) << c.name;
    EXPECT_EQ(d.policy_major, 2) << c.name;
  }
}

// The group signal-report condition reads the flags themselves, not only the
// decoder's refusal of a request that is also an answer.
TEST(Ax25TandrelAdmission, GroupSignalReportNeedsARequestThatIsNoAnswer) {
  std::array<std::uint8_t, 8> ext{};
  Tdn2StationActionExtension x;
  x.action = Tdn2StationAction::signal_report;
  encode_tdn2_station_action_extension(x, ext);
  Tdn2PacketView p = simple(Tdn2PacketType::station_action, 0x20 | kTdn2FlagGroup);
  p.extension = ext;
  p.group = "#net";
  Ax25ApplicationParser parser;
  Ax25Candidate base;
  // Parsed once from a valid request; the flags are then changed in copies, which reaches
  // combinations the decoder would refuse in a frame.
  ASSERT_TRUE(parser.parse(frame_event(frame_of("Q9XYZ", "APZTV1", p)), kLocal, base, nullptr));
  ASSERT_TRUE(base.to_group);
  struct Case {
    std::uint8_t set;
    std::uint8_t clear;
    std::uint32_t reasons;
    std::uint32_t verdict;
  };
  // In the first two columns 0x20 is the request flag; in the third it is a reason bit, a
  // different field. Row two is a request and an answer at once, row three an answer alone, row
  // four neither, and all three are refused.
  const Case cases[] = {{0, 0, 0, 3}, {0x40, 0, 0x20, 0}, {0x40, 0x20, 0x20, 0}, {0, 0x20, 0x20, 0}};
  Ax25AdmissionPolicyV2 policy;
  for (const Case& c : cases) {
    Ax25Candidate candidate = base;
    // Sets first, then clears: from the request flag 0x20, row three goes to 0x60 and then to
    // 0x40, with the group flag untouched.
    candidate.packet_flags = static_cast<std::uint8_t>((candidate.packet_flags | c.set) & ~c.clear);
    const AdmissionDecision d = policy.evaluate(candidate, service_for_packet(candidate));
    EXPECT_EQ(d.reasons, c.reasons) << int(candidate.packet_flags);
    EXPECT_EQ(d.verdict, c.verdict) << int(candidate.packet_flags);
  }
}

// The expected source is in lower case, and empty where the frame was too short to hold an
// address.
struct RefusalCase {
  const char* name;
  FrameEvent frame;
  std::uint32_t kind;
  const char* text;
  const char* monitor_source;
};

TEST(Ax25TandrelAdmission, ParserRefusalsAreWorded) {
  const auto garbage_info = ui_frame_bytes("Q9XYZ", "APZTV1", span_of("just text"));
  const auto bad_wrapper = ui_frame_bytes("Q9XYZ", "APZTV1", span_of("{{Z!"));
  const auto other_pid = ui_frame_bytes("Q9XYZ", "APZTV1", span_of("x"), {}, 0xCF);
  auto aborted = frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", span_of("nothing inside it")), false);
  // This flag selects the carrier wording; a failed check without it, as in the row before,
  // expects the plain rejection text.
  aborted.no_closing_flag = true;
  const std::vector<RefusalCase> cases = {
      {"not an envelope", frame_event(garbage_info), 4, "AX.25 UI frame did not contain a valid Tandrel envelope",
       "q9xyz"},
      {"bad wrapper", frame_event(bad_wrapper), 2, "Malformed APRS Tandrel wrapper", "q9xyz"},
      {"other PID", frame_event(other_pid), 2, "AX.25 UI frame used an unsupported PID", "q9xyz"},
      {"good check, not a frame", frame_event({1, 2, 3}), 2, "FCS-valid frame was not a supported AX.25 UI frame", ""},
      {"bad check, plain text", frame_event(garbage_info, false), 2, "Rejected AX.25 frame", "q9xyz"},
      {"carrier lost", aborted, 2,
       "AX.25 frame aborted mid-reception \xE2\x80\x94 the carrier stopped before a complete frame arrived", "q9xyz"},
  };
  Ax25ApplicationParser parser;
  for (const RefusalCase& c : cases) {
    Ax25Candidate candidate;
    MonitorEvent monitor;
    EXPECT_FALSE(parser.parse(c.frame, kLocal, candidate, &monitor)) << c.name;
    EXPECT_EQ(monitor.kind, c.kind) << c.name;
    EXPECT_EQ(monitor.text, c.text) << c.name;
    EXPECT_EQ(monitor.source, c.monitor_source) << c.name;
    // A null monitor pointer is allowed.
    EXPECT_FALSE(parser.parse(c.frame, kLocal, candidate, nullptr)) << c.name;
  }
}

TEST(Ax25TandrelAdmission, CandidateFactsFromThePath) {
  static const std::string text = "hi";
  const auto p = chat_packet(span_of(text), 1, 2);
  Ax25ApplicationParser parser;
  // heard_from is the last hop marked as used, or the source if none is: with DIGI1 and DIGI2-3
  // used and WIDE2-1 still open it is digi2-3. The bare alias norly sets local_only, while NORLY-1
  // does not.
  struct Case {
    std::vector<std::uint8_t> frame;
    const char* heard_from;
    bool local_only;
  };
  const Case cases[] = {
      {frame_of("Q9XYZ", "Q9ABC-7", p, {{"DIGI1", true}, {"DIGI2-3", true}, {"WIDE2-1", false}}), "digi2-3", false},
      {frame_of("Q9XYZ", "Q9ABC-7", p, {{"WIDE1-1", false}}), "q9xyz", false},
      {frame_of("Q9XYZ", "Q9ABC-7", p, {{"NORLY-1", false}}), "q9xyz", false},
      {frame_of("Q9XYZ", "Q9ABC-7", p, {{"norly", false}}), "q9xyz", true},
  };
  for (const Case& c : cases) {
    Ax25Candidate candidate;
    ASSERT_TRUE(parser.parse(frame_event(c.frame), kLocal, candidate, nullptr));
    EXPECT_EQ(candidate.heard_from, c.heard_from);
    EXPECT_EQ(candidate.local_only, c.local_only);
    EXPECT_EQ(candidate.metadata.physical_profile, "AFSK1200");
    // Joins the two numbers given to chat_packet, 1 in the upper 32 bits and 2 in the lower:
    // 4294967298.
    EXPECT_EQ(candidate.message_id, (std::uint64_t{1} << 32) | 2);
    EXPECT_EQ(candidate.metadata.source_address, "Q9XYZ");
  }
}

TEST(Ax25TandrelAdmission, RecoveryNeedsAWholeEnvelopeAtTheStart) {
  Ax25ApplicationParser parser;
  const auto envelope = tdn1_bytes("Q9XYZ", "Q9ABC-7", "hello", 5);
  std::vector<std::uint8_t> with_tail = envelope;
  // Stray bytes after the envelope must neither stop recovery nor end up in the payload, which has
  // to be exactly "hello".
  with_tail.insert(with_tail.end(), {'x', 'y', 'z'});
  std::vector<std::uint8_t> cut(envelope.begin(), envelope.end() - 3);
  Ax25Candidate c;
  EXPECT_TRUE(parser.parse(frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", with_tail), false), kLocal, c, nullptr));
  EXPECT_TRUE(c.recovered);
  EXPECT_FALSE(c.fcs_valid);
  EXPECT_EQ(text_of(c.payload), "hello");
  EXPECT_FALSE(parser.parse(frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", cut), false), kLocal, c, nullptr));
  // A good-checked event whose frame is incomplete takes the recovery path.
  auto captured = ui_frame_bytes("Q9XYZ", "APZTV1", envelope);
  captured.insert(captured.end(), {0xAB, 0xCD});  // a capture keeps its check sequence
  FrameEvent incomplete = frame_event(captured);
  // The check stays good and the frame status alone is turned off, so either one failing leads to
  // recovery.
  incomplete.ax25_ok = false;
  EXPECT_TRUE(parser.parse(incomplete, kLocal, c, nullptr));
  EXPECT_TRUE(c.recovered);
  // The wrapper is never looked into by recovery.
  PacketBuffer wrapped;
  ASSERT_TRUE(link::ax25::encode_aprs_user_defined(envelope, wrapped));
  EXPECT_FALSE(parser.parse(frame_event(ui_frame_bytes("Q9XYZ", "APZTV1", {wrapped.bytes.data(), wrapped.length}), false),
                            kLocal, c, nullptr));
}

TEST(Ax25TandrelAdmission, TextHelpers) {
  link::ax25::Ax25Address a;
  ASSERT_TRUE(link::ax25::Ax25Address::parse("TEST", a));
  EXPECT_EQ(address_text(a), "TEST");
  ASSERT_TRUE(link::ax25::Ax25Address::parse("TEST-15", a));
  EXPECT_EQ(address_text(a), "TEST-15");
  // Suffix and case are ignored here, so RFONLY-2 counts as reserved.
  EXPECT_TRUE(is_reserved_path_alias("RFONLY-2"));
  EXPECT_TRUE(is_reserved_path_alias("norly"));
  EXPECT_FALSE(is_reserved_path_alias("NOGATES"));
  EXPECT_FALSE(is_reserved_path_alias(""));
  // breaks permits tab, CR and LF. The invalid rows cover an overlong form, a surrogate, a value
  // past U+10FFFF, a stray continuation byte and a sequence cut short; 0x7F fails even with breaks
  // permitted.
  struct Utf8 {
    std::string text;
    bool breaks;
    bool valid;
  };
  const Utf8 utf8[] = {
      {"", false, true},          {"caf\xC3\xA9", false, true}, {"\xC0\x80", true, false},
      {"\xED\xA0\x80", true, false}, {"\xF4\x90\x80\x80", true, false}, {"\x80", true, false},
      {"\xE2\x82", true, false},  {"a\tb", false, false},       {"a\tb\r\n", true, true},
      {"\x7F", true, false},      {"\xF0\x9F\x93\xA1", false, true},
  };
  for (const Utf8& u : utf8) EXPECT_EQ(valid_utf8_text(u.text, u.breaks), u.valid) << u.text;
  // 0x11 is 0x01 and 0x10, whose texts are joined by a semicolon. A bit without a text, such as
  // 0x100, reads the same as no bits at all.
  EXPECT_EQ(admission_reasons_text(0x11), "frame check sequence failed; addressed to another station");
  EXPECT_EQ(admission_reasons_text(0), "no reason recorded");
  EXPECT_EQ(admission_reasons_text(0x100), "no reason recorded");
  // Suffix 0 equals no suffix. Group names compare too, although canonical_ax25_address yields
  // nothing for them, so the comparison cannot rest on canonical addresses alone.
  EXPECT_TRUE(same_ax25_station("Q9ABC-0", "q9abc"));
  EXPECT_TRUE(same_ax25_station("#Net", "#net"));
  EXPECT_FALSE(same_ax25_station("Q9ABC-1", "q9abc"));
  EXPECT_EQ(canonical_ax25_address("Q9abc-0"), std::optional<std::string>("q9abc"));
  EXPECT_FALSE(canonical_ax25_address("#net").has_value());
}

}  // namespace
}  // namespace tandrel::transport::ax25
