/*
 * Checks the AX.25 address parser, the UI frame writer and reader, and the frame check sequence.
 * Test helpers build a frame view, the writer turns it into bytes, and the tests compare those
 * bytes with a hand-written layout or pass them back through the reader. The refusal tests start
 * from a frame that is accepted and change one thing, so the refusal can be put down to that
 * change. Offsets such as 6, 13 or 69 are SSID bytes in a list of seven-byte address fields.
 */
#include "core/ax25/ax25_frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::link::ax25 {
namespace {

using test::address;
using test::bytes_of;
using test::callsign_text;
using test::encoded;
using test::ui_view;

// Accepted text comes out upper-case and space-padded to six characters, and a missing suffix
// means SSID 0. The suffix takes one or two digits up to 15, so "N0CALL-05" gives 5 while
// "N0CALL-015" is refused for its third digit, although its value would fit.
TEST(Ax25Address, ParseTable) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, int>> expected;  // padded callsign, SSID
  };
  const Case cases[] = {
      {"n0call", std::pair{std::string("N0CALL"), 0}},
      {"N0CALL-15", std::pair{std::string("N0CALL"), 15}},
      {"N0CALL-05", std::pair{std::string("N0CALL"), 5}},
      {"k1a-3", std::pair{std::string("K1A   "), 3}},
      {"A", std::pair{std::string("A     "), 0}},
      {"N0CALL-16", std::nullopt},
      {"N0CALL-", std::nullopt},
      {"N0CALL-1-2", std::nullopt},
      {"-1", std::nullopt},
      {"N0CALLX", std::nullopt},
      {"N0 CAL", std::nullopt},
      {"N0CALL-0A", std::nullopt},
      {"N0CALL-015", std::nullopt},
      {"", std::nullopt},
      {"N0C/LL", std::nullopt},
  };
  for (const Case& c : cases) {
    Ax25Address out;
    // No accepted row expects SSID 9 or a callsign of Zs, so these values show both a refusal that
    // wrote something and a success that wrote nothing.
    out.ssid = 9;
    out.callsign = {'Z', 'Z', 'Z', 'Z', 'Z', 'Z'};
    const bool ok = Ax25Address::parse(c.text, out);
    // Must stop the test on a mismatch: the branch below dereferences the expected value, which is
    // empty for the refused rows.
    ASSERT_EQ(ok, c.expected.has_value()) << c.text;
    if (ok) {
      EXPECT_EQ(callsign_text(out), c.expected->first) << c.text;
      EXPECT_EQ(out.ssid, c.expected->second) << c.text;
      EXPECT_FALSE(out.repeated);
    } else {
      // Refusal leaves the output as it was.
      EXPECT_EQ(callsign_text(out), "ZZZZZZ") << c.text;
      EXPECT_EQ(out.ssid, 9) << c.text;
    }
  }
}

TEST(Ax25Frame, WritesStandardLayout) {
  const auto frame = encoded(ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1", true), address("WIDE2-2")}, "hi"));
  // Characters are shifted left by one to leave bit 0 free as the end-of-list mark. An SSID byte
  // is bit 7, the two reserved bits 0x60, the SSID shifted left by one, and bit 0. Source SSID 7
  // gives 0x60 | 14 = 0x6E, with bit 7 clear because the frame is a command.
  const std::vector<std::uint8_t> expected = {
      'A' << 1, 'P' << 1, 'Z' << 1, 'T' << 1, 'V' << 1, '1' << 1, 0xE0,         // destination, D bit
      'N' << 1, '0' << 1, 'C' << 1, 'A' << 1, 'L' << 1, 'L' << 1, 0x60 | 14,    // source SSID 7
      'W' << 1, 'I' << 1, 'D' << 1, 'E' << 1, '1' << 1, ' ' << 1, 0xE0 | 2,     // repeated, SSID 1
      'W' << 1, 'I' << 1, 'D' << 1, 'E' << 1, '2' << 1, ' ' << 1, 0x60 | 4 | 1,  // last field
      0x03, 0xF0, 'h', 'i'};
  EXPECT_EQ(frame, expected);
}

TEST(Ax25Frame, CommandResponseBitsRoundTrip) {
  struct Case {
    Ax25CommandResponse cr;
    std::uint8_t destination_ssid_byte;
    std::uint8_t source_ssid_byte;
  };
  const Case cases[] = {
      {Ax25CommandResponse::command, 0xE0, 0x61},
      {Ax25CommandResponse::response, 0x60, 0xE1},
      {Ax25CommandResponse::legacy_both_clear, 0x60, 0x61},
      {Ax25CommandResponse::legacy_both_set, 0xE0, 0xE1},
  };
  for (const Case& c : cases) {
    auto view = ui_view("APZTV1", "N0CALL", {}, "");
    view.command_response = c.cr;
    const auto frame = encoded(view);
    // Two address fields of seven bytes, control and PID, with no information: 7 + 7 + 1 + 1 = 16.
    // With no digipeaters the source ends the list, which is why the expected source bytes are
    // odd.
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(frame[6], c.destination_ssid_byte);
    EXPECT_EQ(frame[13], c.source_ssid_byte);
    Ax25UiFrameView back;
    ASSERT_TRUE(decode_ui_frame(frame, back));
    EXPECT_EQ(back.command_response, c.cr);
    // In the destination and source, bit 7 belongs to the command/response pair. The reader must
    // not report it as the repeated flag, which the same bit means in a digipeater field.
    EXPECT_FALSE(back.destination.repeated);
    EXPECT_FALSE(back.source.repeated);
  }
  // An out-of-range value goes out as a command.
  auto view = ui_view("APZTV1", "N0CALL", {}, "");
  view.command_response = static_cast<Ax25CommandResponse>(7);
  const auto frame = encoded(view);
  EXPECT_EQ(frame[6], 0xE0);
  EXPECT_EQ(frame[13], 0x61);
}

TEST(Ax25Frame, LargestFrameRoundTripsAndOneMoreInfoByteIsRefused) {
  std::string info(256, 'x');
  // Puts each of the 256 byte values in the information once, zero included, so code that treated
  // it as text would lose data here.
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<char>(i);
  Ax25UiFrameView view = ui_view("APZTV1", "N0CALL-15", {}, info);
  // SSIDs run from 8 to 15. The first three are marked repeated, which keeps the rule that a
  // repeated digipeater may not follow one that is not.
  for (int i = 0; i < 8; ++i) view.digipeaters[i] = address("DIGI" + std::to_string(i) + "-" + std::to_string(i + 8), i < 3);
  view.digipeater_count = 8;
  view.control = kAx25ControlUiPoll;
  view.pid = 0xCF;
  PacketBuffer out;
  ASSERT_TRUE(encode_ui_frame(view, out));
  // Ten address fields of seven bytes, control, PID and 256 information bytes: 70 + 2 + 256 = 328.
  ASSERT_EQ(out.length, 328);
  Ax25UiFrameView back;
  ASSERT_TRUE(decode_ui_frame({out.bytes.data(), out.length}, back));
  EXPECT_EQ(back.destination, view.destination);
  EXPECT_EQ(back.source, view.source);
  ASSERT_EQ(back.digipeater_count, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back.digipeaters[i], view.digipeaters[i]) << i;
  EXPECT_EQ(back.control, 0x13);
  EXPECT_EQ(back.pid, 0xCF);
  EXPECT_EQ(std::vector<std::uint8_t>(back.info.begin(), back.info.end()),
            std::vector<std::uint8_t>(view.info.begin(), view.info.end()));
  EXPECT_EQ(back.info.data(), out.bytes.data() + 72);  // a view into the input, not a copy

  // One more information byte: the writer refuses it, and so does the reader.
  std::string long_info(257, 'y');
  Ax25UiFrameView too_long = view;
  too_long.info = bytes_of(long_info);
  // A value the writer must overwrite, so the zero below proves that a refusal clears the length.
  out.length = 99;
  EXPECT_FALSE(encode_ui_frame(too_long, out));
  EXPECT_EQ(out.length, 0);
  // With two addresses this frame is 272 bytes, and 273 after the extra one. That is well under
  // 328, so the reader has to refuse it by the information limit and not by the total size.
  std::vector<std::uint8_t> frame = encoded(ui_view("APZTV1", "N0CALL", {}, std::string(256, 'z')));
  frame.push_back('z');
  EXPECT_FALSE(decode_ui_frame(frame, back));
}

TEST(Ax25Frame, WriterRefusals) {
  struct Case {
    const char* name;
    void (*mutate)(Ax25UiFrameView&);
  };
  const Case cases[] = {
      {"all-space destination", [](Ax25UiFrameView& v) { v.destination.callsign = {' ', ' ', ' ', ' ', ' ', ' '}; }},
      {"leading space", [](Ax25UiFrameView& v) { v.destination.callsign = {' ', 'N', '0', 'C', 'A', 'L'}; }},
      {"inner space", [](Ax25UiFrameView& v) { v.source.callsign = {'N', '0', ' ', 'A', 'L', ' '}; }},
      {"punctuation", [](Ax25UiFrameView& v) { v.source.callsign = {'N', '0', '/', 'A', 'L', 'L'}; }},
      {"ssid 16", [](Ax25UiFrameView& v) { v.source.ssid = 16; }},
      {"digipeater ssid 16", [](Ax25UiFrameView& v) { v.digipeaters[1].ssid = 16; }},
      {"nine digipeaters", [](Ax25UiFrameView& v) { v.digipeater_count = 9; }},
      {"repeated after not repeated", [](Ax25UiFrameView& v) { v.digipeaters[1].repeated = true; }},
      {"control I frame", [](Ax25UiFrameView& v) { v.control = 0x00; }},
      {"control 0x23", [](Ax25UiFrameView& v) { v.control = 0x23; }},
  };
  for (const Case& c : cases) {
    Ax25UiFrameView view = ui_view("APZTV1", "N0CALL", {address("WIDE1-1"), address("WIDE2-1")}, "x");
    PacketBuffer out;
    // Shows that the unchanged view is accepted and leaves a length of 31 in the buffer. Without
    // this the zero length after the refusal would prove nothing.
    ASSERT_TRUE(encode_ui_frame(view, out)) << c.name;
    c.mutate(view);
    EXPECT_FALSE(encode_ui_frame(view, out)) << c.name;
    EXPECT_EQ(out.length, 0) << c.name;
  }
}

// The writer is more lenient than the reader: it raises lower case and turns trailing NULs into
// spaces, while the reader refuses a lower-case character on the air.
TEST(Ax25Frame, WriterNormalisesNulPaddingAndLowerCase) {
  Ax25UiFrameView view = ui_view("APZTV1", "N0CALL", {}, "");
  view.source.callsign = {'k', '1', 'a', '\0', '\0', '\0'};
  Ax25UiFrameView reference = ui_view("APZTV1", "K1A", {}, "");
  EXPECT_EQ(encoded(view), encoded(reference));
}

TEST(Ax25Frame, RepeatedFlagsRoundTrip) {
  const auto frame = encoded(
      ui_view("APZTV1", "N0CALL", {address("RELAY1", true), address("RELAY2", true), address("WIDE2-1")}, "x"));
  Ax25UiFrameView back;
  ASSERT_TRUE(decode_ui_frame(frame, back));
  ASSERT_EQ(back.digipeater_count, 3);
  EXPECT_TRUE(back.digipeaters[0].repeated);
  EXPECT_TRUE(back.digipeaters[1].repeated);
  EXPECT_FALSE(back.digipeaters[2].repeated);
  EXPECT_EQ(back.digipeaters[2].ssid, 1);
}

TEST(Ax25Frame, ReaderRefusals) {
  // Offsets for the changes below: destination 0 to 6, source 7 to 13, digipeater 14 to 20,
  // control 21, PID 22, information 23 to 26.
  const auto base = encoded(ui_view("APZTV1", "N0CALL-7", {address("WIDE1-1")}, "info"));
  Ax25UiFrameView check;
  ASSERT_TRUE(decode_ui_frame(base, check));
  struct Case {
    const char* name;
    void (*mutate)(std::vector<std::uint8_t>&);
  };
  const Case cases[] = {
      {"extension bit on first field", [](std::vector<std::uint8_t>& f) { f[6] |= 0x01; }},
      {"lower-case character", [](std::vector<std::uint8_t>& f) { f[8] = 'a' << 1; }},
      {"character bit 0 set", [](std::vector<std::uint8_t>& f) { f[9] |= 0x01; }},
      {"reserved bits missing", [](std::vector<std::uint8_t>& f) { f[13] &= static_cast<std::uint8_t>(~0x20); }},
      {"all-space digipeater", [](std::vector<std::uint8_t>& f) {
         // Blanks the six characters and leaves the SSID byte at 20 alone, so the list still ends
         // where it should and the empty callsign is the one fault.
         for (int i = 14; i < 20; ++i) f[i] = ' ' << 1;
       }},
      {"letter after space", [](std::vector<std::uint8_t>& f) { f[17] = ' ' << 1; }},
      {"I-frame control", [](std::vector<std::uint8_t>& f) { f[21] = 0x10; }},
      {"no extension bit anywhere", [](std::vector<std::uint8_t>& f) { f[20] &= static_cast<std::uint8_t>(~0x01); }},
      {"truncated to 15 bytes", [](std::vector<std::uint8_t>& f) { f.resize(15); }},
      {"control without PID", [](std::vector<std::uint8_t>& f) { f.resize(22); }},
  };
  for (const Case& c : cases) {
    auto frame = base;
    c.mutate(frame);
    Ax25UiFrameView view;
    EXPECT_FALSE(decode_ui_frame(frame, view)) << c.name;
    // The body check must refuse what the reader refuses, since the two are separate entry points.
    EXPECT_FALSE(validate_ui_frame_body(frame)) << c.name;
  }
}

TEST(Ax25Frame, TenthAddressFieldMustEndTheList) {
  // Ten fields with the extension bit nowhere, then control and PID.
  Ax25UiFrameView view = ui_view("APZTV1", "N0CALL", {}, "abcdefgh");
  for (int i = 0; i < 8; ++i) {
    std::string name(1, 'D');  // appended: gcc 12 -O3 misreads "D" + ...
    name += std::to_string(i);
    view.digipeaters[i] = address(name);
  }
  view.digipeater_count = 8;
  auto frame = encoded(view);
  ASSERT_TRUE(validate_ui_frame_body(frame));
  // Byte 69 is the SSID byte of the tenth field, 9 * 7 + 6. Ten bytes follow it, enough to pass
  // for an eleventh field, so the refusal does not come from running out of input.
  frame[69] &= static_cast<std::uint8_t>(~0x01);
  EXPECT_FALSE(validate_ui_frame_body(frame));
}

TEST(Ax25Frame, ControlAndPidVariantsAccepted) {
  struct Case {
    std::uint8_t control;
    std::uint8_t pid;
  };
  for (const Case c : {Case{0x03, 0xF0}, Case{0x13, 0xF0}, Case{0x03, 0xCC}, Case{0x13, 0x08}}) {
    Ax25UiFrameView view = ui_view("APZTV1", "N0CALL", {}, "p");
    view.control = c.control;
    view.pid = c.pid;
    Ax25UiFrameView back;
    const auto frame = encoded(view);
    ASSERT_TRUE(decode_ui_frame(frame, back));
    EXPECT_EQ(back.control, c.control);
    EXPECT_EQ(back.pid, c.pid);
  }
}

TEST(Ax25Fcs, CatalogueValueAndWireOrder) {
  EXPECT_EQ(ax25_fcs(bytes_of("123456789")), 0x906E);
  // With no input the start value 0xFFFF meets the final inversion, which gives zero.
  EXPECT_EQ(ax25_fcs({}), 0x0000);
  // Appending the check low byte first gives the X.25 residue over the whole frame.
  std::vector<std::uint8_t> frame = test::ui_frame("check me");
  const std::uint16_t fcs = ax25_fcs(frame);
  frame.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
  // Runs the check bit by bit, low bit first, apart from the function under test and without the
  // final inversion. Swapping the two appended bytes would not leave 0xF0B8.
  std::uint16_t residue = 0xFFFF;
  for (std::uint8_t b : frame) {
    residue ^= b;
    for (int k = 0; k < 8; ++k) residue = (residue & 1) ? static_cast<std::uint16_t>((residue >> 1) ^ 0x8408) : static_cast<std::uint16_t>(residue >> 1);
  }
  EXPECT_EQ(residue, 0xF0B8);
}

}  // namespace
}  // namespace tandrel::link::ax25
