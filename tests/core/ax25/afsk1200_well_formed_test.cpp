// The well-formedness check that the candidate-searching receive paths hold
// a frame to beside its check sequence: a table of bodies built by the frame
// encoder, then changed in one place each.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ax25/afsk1200_demodulator.h"
#include "tests/core/ax25/ax25_test_frames.h"

namespace tandrel::ax1200 {
namespace {

using link::ax25::test::address;
using link::ax25::test::encoded;
using link::ax25::test::ui_frame;
using link::ax25::test::ui_view;
using Bytes = std::vector<std::uint8_t>;

// The frame comes in by value, so a row changes its own copy and the shared body it started from
// stays intact for the rows after it.
Bytes with(Bytes frame, const std::function<void(Bytes&)>& change) {
  change(frame);
  return frame;
}

// The length comes from the string object, not from a terminator. A text with a NUL in it must
// therefore be built with an explicit length, as in std::string("ab\x00" "cd", 5), or it would end
// at the NUL.
Bytes with_info(const std::string& info) { return ui_frame(info); }

// Destination 0..6, source 7..13, control 14, PID 15, information from 16.
constexpr std::size_t kControl = 14;
// This offset and the one above hold only without digipeaters. Each digipeater address puts seven
// more octets before the control octet, so with two of them the control octet moves from 14 to 28.
constexpr std::size_t kPid = 15;

// The body carries no check sequence. A row that is refused is refused for its form alone.
struct Case {
  const char* what;
  Bytes body;
  bool well_formed;
};

// Most address and header rows start from one accepted frame, so a wrong verdict points at the one
// octet changed. Literals such as "ab\x07" "cd" are split because a hex escape would otherwise
// take in the c and d that follow.
std::vector<Case> cases() {
  const Bytes plain = ui_frame("!4237.14N/07120.83W#frame 7 of the run");
  // The digipeaters fill octets 14..20 and 21..27, which puts their SSID octets at 20 and 27. The
  // first is marked as repeated and the second is not.
  const Bytes two_digis = encoded(ui_view("APRS", "N0CALL-3", {address("WIDE1-1", true), address("WIDE2-2")}, "hi"));
  return {
      {"a plain text frame", plain, true},
      {"an empty information field", ui_frame(""), true},
      {"tab and line ends", with_info("line one\r\nline\ttwo\n"), true},
      {"position report control characters and DEL", with_info("`c5Sl\x1c\x1d\x1f\x7f>/"), true},
      {"two-octet UTF-8", with_info("caf\xC3\xA9"), true},
      {"four-octet UTF-8", with_info("\xF0\x9F\x93\xA1 up"), true},
      {"the station's binary envelope", with_info(std::string("TDN2\x00\x01\x02\xff\x80", 9)), true},
      {"the older binary envelope", with_info(std::string("TDN1\x00\x10\xfe", 7)), true},
      {"repeated digipeater first", two_digis, true},
      {"poll bit in the control", with(plain, [](Bytes& b) { b[kControl] = 0x13; }), true},
      {"NET/ROM identifier with binary information",
       with(with_info(std::string("\xff\x00\x01", 3)), [](Bytes& b) { b[kPid] = 0xCF; }), true},
      {"a NUL in the text", with_info(std::string("ab\x00" "cd", 5)), false},
      {"a control character below 0x1C", with_info("ab\x07" "cd"), false},
      {"a lone continuation octet", with_info("ab\x80" "cd"), false},
      {"UTF-8 cut short at the end", with_info("ab\xC3"), false},
      {"overlong UTF-8", with_info("\xC0\xAF"), false},
      {"a UTF-8 surrogate", with_info("\xED\xA0\x80"), false},
      {"past the last code point", with_info("\xF4\x90\x80\x80"), false},
      {"the envelope magic misspelt", with_info(std::string("TDN3\x00\x01", 6)), false},
      {"an undefined protocol identifier", with(plain, [](Bytes& b) { b[kPid] = 0x37; }), false},
      {"a layer 3 pattern identifier", with(plain, [](Bytes& b) { b[kPid] = 0x10; }), false},
      {"not a UI control", with(plain, [](Bytes& b) { b[kControl] = 0x3F; }), false},
      {"a lower-case callsign", with(plain, [](Bytes& b) { b[0] = static_cast<std::uint8_t>('a' << 1); }), false},
      {"a space inside a callsign",
       with(plain, [](Bytes& b) { b[8] = static_cast<std::uint8_t>(' ' << 1); }), false},
      {"an address character not shifted", with(plain, [](Bytes& b) { b[1] |= 0x01; }), false},
      {"SSID reserved bits cleared", with(plain, [](Bytes& b) { b[6] &= 0x9F; }), false},
      {"extension bit on the destination", with(plain, [](Bytes& b) { b[6] |= 0x01; }), false},
      {"no extension bit on the last address", with(plain, [](Bytes& b) { b[13] &= 0xFE; }), false},
      {"repeated digipeater after one not repeated",
       with(two_digis, [](Bytes& b) {
         // Clearing the top bit here and setting it in octet 27 swaps the two repeated marks. Both
         // changes are needed: clearing alone would leave two digipeaters that are both not yet
         // repeated.
         b[20] &= 0x7F;
         b[27] |= 0x80;
       }),
       false},
      {"too short for two addresses, control and PID", Bytes(plain.begin(), plain.begin() + 15), false},
  };
}

TEST(Afsk1200WellFormed, TableOfBodies) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // The shortest row has 15 octets, which keeps the control octet but loses the PID. A shorter
    // body would mean that the builder failed, and the assertion then ends the test before the
    // check runs on it.
    ASSERT_GE(c.body.size(), 15u);
    EXPECT_EQ(detail::well_formed_frame(c.body.data(), c.body.size()), c.well_formed);
  }
}

TEST(Afsk1200WellFormed, CheckSequenceAndFormTogether) {
  const Bytes body = ui_frame("frame with its check sequence");
  Bytes with_fcs = body;
  // The check sequence must be taken over the body before the two octets are appended. They go low
  // octet first, so 0x1234 would be sent as 0x34, 0x12.
  const std::uint16_t fcs = link::ax25::ax25_fcs(body);
  with_fcs.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  with_fcs.push_back(static_cast<std::uint8_t>(fcs >> 8));
  EXPECT_TRUE(detail::fcs_matches_well_formed(with_fcs.data(), with_fcs.size()));
  Bytes wrong_fcs = with_fcs;
  // Only the last check octet changes. The body is still well formed, so the refusal can come only
  // from the check sequence.
  wrong_fcs.back() ^= 0x01;
  EXPECT_FALSE(detail::fcs_matches_well_formed(wrong_fcs.data(), wrong_fcs.size()));
  // A UI frame whose check sequence passes but whose text does not fit.
  Bytes binary = ui_frame(std::string("bin\x01\x02", 5));
  const std::uint16_t binary_fcs = link::ax25::ax25_fcs(binary);
  binary.push_back(static_cast<std::uint8_t>(binary_fcs & 0xFF));
  binary.push_back(static_cast<std::uint8_t>(binary_fcs >> 8));
  // This passes first to prove that the check sequence is right, which leaves the octets 0x01 and
  // 0x02 in the text as the reason for the refusal below.
  EXPECT_TRUE(detail::fcs_matches(binary.data(), binary.size()));
  EXPECT_FALSE(detail::fcs_matches_well_formed(binary.data(), binary.size()));
}

}  // namespace
}  // namespace tandrel::ax1200
