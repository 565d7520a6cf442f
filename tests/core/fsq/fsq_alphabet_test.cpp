/*
 * Checks the FSQ text alphabet in both directions, from text to symbols and from codewords back to
 * text. A codeword is an initial symbol from 0 to 28, either alone or followed by one of the
 * continuations 29, 30 and 31. A table and a loop over the letters pin exact symbols. A sweep over
 * the codewords then feeds each decoded character back into the encoder, so the two directions
 * cannot drift apart unnoticed.
 */
#include "core/fsq/fsq_alphabet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tandrel::native::fsq_text_encodes_exactly;
using tandrel::native::fsq_text_symbol_count;
using tandrel::native::detail::decode_codeword;
using tandrel::native::detail::DecodedCodeword;
using tandrel::native::detail::encode_text;
using Symbols = std::vector<std::uint8_t>;

// replaced is the expected return value of encode_text: true when some input had no codeword and
// the symbols of '?' (28, 29) took its place.
struct EncodeCase {
  std::string text;
  Symbols symbols;
  bool replaced;
};

TEST(FsqAlphabet, EncodesTheAirAlphabet) {
  // CR LF and a lone CR both become one 28, but LF CR is two line ends. A well-formed character
  // outside the table costs one replacement whatever its length, while malformed UTF-8 costs one
  // per byte: the three-byte euro sign gives 28, 29 once, its first two bytes alone give it twice.
  const std::vector<EncodeCase> cases = {
      {"", {}, false},
      {" ", {0}, false},
      {"a", {1}, false},
      {"z", {26}, false},
      {"\n", {28}, false},
      {"\r\n", {28}, false},
      {"\r", {28}, false},
      {"\n\r", {28, 28}, false},
      {"A", {1, 29}, false},
      {"N", {14, 29}, false},
      {"Z", {26, 29}, false},
      {"@", {0, 29}, false},
      {",", {27, 29}, false},
      {"?", {28, 29}, false},
      {".", {27}, false},
      {"1", {1, 30}, false},
      {"0", {10, 30}, false},
      {"9", {9, 30}, false},
      {"~", {0, 30}, false},
      {"!", {11, 30}, false},
      {"\"", {12, 30}, false},
      {"'", {17, 30}, false},
      {"/", {23, 30}, false},
      {":", {24, 30}, false},
      {"<", {26, 30}, false},
      {">", {27, 30}, false},
      {"=", {0, 31}, false},
      {"[", {1, 31}, false},
      {"\\", {2, 31}, false},
      {"|", {7, 31}, false},
      {"`", {9, 31}, false},
      {"\x08", {27, 31}, false},
      {"\x7f", {28, 31}, false},
      {"\xC2\xB1", {10, 31}, false},
      {"\xC3\xB7", {11, 31}, false},
      {"\xC2\xB0", {12, 31}, false},
      {"\xC3\x97", {13, 31}, false},
      {"\xC2\xA3", {14, 31}, false},
      {"Hi", {8, 29, 9}, false},
      {"\t", {28, 29}, true},
      {std::string(1, '\0'), {28, 29}, true},
      {"\xC3\xA9", {28, 29}, true},            // two-byte character outside the table
      {"\xC3", {28, 29}, true},                // lead byte at the end
      {"\xE2\x82", {28, 29, 28, 29}, true},    // three-byte lead cut by the end
      {"\xE2\x82\xAC", {28, 29}, true},        // euro sign: one replacement
      {"\xF0\x9F\x98\x80x", {28, 29, 24}, true},  // four-byte character
      {"\xC0\x80", {28, 29, 28, 29}, true},    // overlong form: byte by byte
      {"\xED\xA0\x80", {28, 29, 28, 29, 28, 29}, true},  // surrogate
      {"\x80" "a", {28, 29, 1}, true},         // stray continuation byte
  };
  for (const auto& c : cases) {
    // The leftover 99 shows that encode_text replaces the vector's contents instead of appending;
    // even the empty text must clear it.
    Symbols symbols = {99};
    EXPECT_EQ(encode_text(c.text, symbols), c.replaced) << testing::PrintToString(c.text);
    EXPECT_EQ(symbols, c.symbols) << testing::PrintToString(c.text);
    EXPECT_EQ(fsq_text_encodes_exactly(c.text), !c.replaced);
    // The count includes replacements, so a tab counts as two symbols.
    EXPECT_EQ(fsq_text_symbol_count(c.text), c.symbols.size());
  }
}

TEST(FsqAlphabet, LettersAreConsecutiveSymbols) {
  for (char ch = 'a'; ch <= 'z'; ++ch) {
    Symbols lower;
    Symbols upper;
    encode_text(std::string(1, ch), lower);
    encode_text(std::string(1, static_cast<char>(ch - 'a' + 'A')), upper);
    // 'a' gives 1 and 'z' gives 26; the capital keeps that number and adds 29.
    const auto n = static_cast<std::uint8_t>(ch - 'a' + 1);
    EXPECT_EQ(lower, Symbols({n}));
    EXPECT_EQ(upper, Symbols({n, 29}));
  }
}

TEST(FsqAlphabet, EveryAssignedCodewordRoundTrips) {
  int characters = 0;
  // The range runs past 28 so that continuation numbers are also tried in the initial place.
  for (int initial = 0; initial < 32; ++initial) {
    for (int continuation : {0, 29, 30, 31}) {
      const DecodedCodeword d =
          decode_codeword(static_cast<std::uint8_t>(initial), static_cast<std::uint8_t>(continuation));
      if (d.status != DecodedCodeword::Status::character) {
        EXPECT_EQ(d.text, nullptr);
        EXPECT_EQ(d.length, 0);
        continue;
      }
      ++characters;
      Symbols symbols;
      EXPECT_FALSE(encode_text(std::string(d.text, d.length), symbols));
      Symbols expected = {static_cast<std::uint8_t>(initial)};
      // Continuation 0 stands for none and is not sent: (1, 0) is expected as {1}, (1, 29) as {1,
      // 29}.
      if (continuation != 0) expected.push_back(static_cast<std::uint8_t>(continuation));
      EXPECT_EQ(symbols, expected) << initial << "," << continuation;
    }
  }
  // 29 single, 29 with 29, 28 with 30 (one is silent), 17 with 31.
  EXPECT_EQ(characters, 29 + 29 + 28 + 17);
}

TEST(FsqAlphabet, DecodesSpecialCodewords) {
  struct Case {
    std::uint8_t initial;
    std::uint8_t continuation;
    DecodedCodeword::Status status;
    std::string text;
  };
  using S = DecodedCodeword::Status;
  // Silent and unassigned both give no text but stay distinct: (28, 30) is a known codeword that
  // prints nothing, while (3, 7) pairs an initial with a number that is no continuation.
  const std::vector<Case> cases = {
      {28, 30, S::silent, ""},       {15, 31, S::unassigned, ""}, {29, 0, S::unassigned, ""},
      {31, 29, S::unassigned, ""},   {3, 7, S::unassigned, ""},   {10, 31, S::character, "\xC2\xB1"},
      {28, 0, S::character, "\n"},   {0, 0, S::character, " "},   {26, 30, S::character, "<"},
  };
  for (const auto& c : cases) {
    const DecodedCodeword d = decode_codeword(c.initial, c.continuation);
    EXPECT_EQ(d.status, c.status) << int(c.initial) << "," << int(c.continuation);
    if (c.status == S::character) {
      EXPECT_EQ(std::string(d.text, d.length), c.text);
    }
  }
}

}  // namespace
