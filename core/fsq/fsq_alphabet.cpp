/*
 * Converts text to FSQ varicode and back, where a character is an initial symbol from 0 to 28,
 * optionally followed by a continuation symbol from 29 to 31. Decoding indexes one table directly;
 * encoding uses a reverse index built from the same table, so the two directions cannot drift
 * apart. Encoding does not reject text: what has no cell becomes "?" and the return value reports
 * it. The public helpers run that same encoder and keep only its flag or its symbol count.
 */
#include "core/fsq/fsq_alphabet.h"

#include <array>
#include <cstring>

namespace tandrel::native {
namespace detail {
namespace {

constexpr std::uint8_t kNewline = 28;
// Row 28, column 29 is the "?" cell; with the continuation in the high byte the value is 0x1D1C.
constexpr Codeword kReplacement = static_cast<Codeword>(28 | (29 << 8));

// Rows by initial symbol; columns: single, with 29, with 30, with 31.
// A null cell is an unassigned codeword; (28, 30) is the silent codeword.
constexpr const char* kTable[29][4] = {
    {" ", "@", "~", "="},
    {"a", "A", "1", "["},
    {"b", "B", "2", "\\"},
    {"c", "C", "3", "]"},
    {"d", "D", "4", "^"},
    {"e", "E", "5", "_"},
    {"f", "F", "6", "{"},
    {"g", "G", "7", "|"},
    {"h", "H", "8", "}"},
    {"i", "I", "9", "`"},
    {"j", "J", "0", "\xC2\xB1"},
    {"k", "K", "!", "\xC3\xB7"},
    {"l", "L", "\"", "\xC2\xB0"},
    {"m", "M", "#", "\xC3\x97"},
    {"n", "N", "$", "\xC2\xA3"},
    {"o", "O", "%", nullptr},
    {"p", "P", "&", nullptr},
    {"q", "Q", "'", nullptr},
    {"r", "R", "(", nullptr},
    {"s", "S", ")", nullptr},
    {"t", "T", "*", nullptr},
    {"u", "U", "+", nullptr},
    {"v", "V", "-", nullptr},
    {"w", "W", "/", nullptr},
    {"x", "X", ":", nullptr},
    {"y", "Y", ";", nullptr},
    {"z", "Z", "<", nullptr},
    {".", ",", ">", "\x08"},
    {"\n", "?", nullptr, "\x7F"},
};

// Zero marks the single-symbol column. Because initials stop at 28, a symbol of 29 or more can
// only be a continuation.
constexpr std::uint8_t kColumnSymbol[4] = {0, 29, 30, 31};

struct EncodeTables {
  // Codeword + 1 for every ASCII byte the table holds (0 = not held).
  std::array<std::uint32_t, 128> ascii{};
  // Two-byte characters of the 31 column: lead, trail, codeword.
  struct Wide {
    unsigned char lead;
    unsigned char trail;
    Codeword codeword;
  };
  // Rows j to n hold the five two-byte characters. A sixth would be skipped while filling and then
  // encode as "?", so this size has to grow with the table.
  std::array<Wide, 5> wide{};
  std::size_t wide_count = 0;

  EncodeTables() {
    for (std::uint8_t initial = 0; initial < 29; ++initial) {
      for (int column = 0; column < 4; ++column) {
        const char* cell = kTable[initial][column];
        if (cell == nullptr) continue;
        const auto codeword = static_cast<Codeword>(initial | (kColumnSymbol[column] << 8));
        const auto first = static_cast<unsigned char>(cell[0]);
        if (first < 0x80) {
          // Space has codeword 0, so values are stored one higher to keep 0 free for "not held".
          // "A" is 1 with 29, or 7425, and is stored as 7426.
          ascii[first] = static_cast<std::uint32_t>(codeword) + 1;
        } else if (wide_count < wide.size()) {
          wide[wide_count++] = {first, static_cast<unsigned char>(cell[1]), codeword};
        }
      }
    }
  }
};

const EncodeTables& tables() {
  // Built on the first call, which the language makes thread-safe, and only read afterwards.
  static const EncodeTables instance;
  return instance;
}

// Bytes a non-ASCII sequence starting at `pos` consumes when it is replaced.
std::size_t replaced_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  std::uint32_t cp = 0;
  std::uint32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text counts as one byte, so each leftover byte gets its
  // own "?": E2 82 gives two, while the full E2 82 AC gives one.
  if (pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above 0x10FFFF are malformed too, and only their lead
  // byte is consumed here.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return length;
}

}  // namespace

void append_codeword(std::vector<std::uint8_t>& symbols, Codeword codeword) {
  symbols.push_back(static_cast<std::uint8_t>(codeword & 0xFF));
  // A continuation is at least 29, so a two-symbol codeword is never below 29 * 256 and this test
  // separates the two lengths.
  if (codeword >= 256) symbols.push_back(static_cast<std::uint8_t>(codeword >> 8));
}

bool encode_text(std::string_view text, std::vector<std::uint8_t>& symbols) {
  symbols.clear();
  // No input byte yields more than two symbols, so this is enough for the whole result.
  symbols.reserve(text.size() * 2);
  const EncodeTables& t = tables();
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte == '\r' || byte == '\n') {
      symbols.push_back(kNewline);
      // CR, LF and CRLF each become one newline symbol; "a\r\nb" gives 1, 28, 2.
      pos += (byte == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (byte >= 0x80 && pos + 1 < text.size()) {
      const auto trail = static_cast<unsigned char>(text[pos + 1]);
      bool matched = false;
      // The two-byte characters are tried before replacement; the degree sign C2 B0 matches here
      // and becomes 12, 31.
      for (std::size_t i = 0; i < t.wide_count; ++i) {
        if (t.wide[i].lead == byte && t.wide[i].trail == trail) {
          append_codeword(symbols, t.wide[i].codeword);
          pos += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (byte < 0x80) {
      const std::uint32_t entry = t.ascii[byte];
      if (entry != 0) {
        append_codeword(symbols, static_cast<Codeword>(entry - 1));
      } else {
        append_codeword(symbols, kReplacement);
        replaced = true;
      }
      ++pos;
      continue;
    }
    append_codeword(symbols, kReplacement);
    replaced = true;
    pos += replaced_length(text, pos);
  }
  return replaced;
}

DecodedCodeword decode_codeword(std::uint8_t initial, std::uint8_t continuation) {
  DecodedCodeword result;
  if (initial > 28) return result;
  // The silent codeword has a null cell, so it must be caught before the lookup below would report
  // it as unassigned.
  if (initial == 28 && continuation == 30) {
    result.status = DecodedCodeword::Status::silent;
    return result;
  }
  int column = -1;
  for (int c = 0; c < 4; ++c) {
    if (kColumnSymbol[c] == continuation) column = c;
  }
  if (column < 0) return result;
  const char* cell = kTable[initial][column];
  if (cell == nullptr) return result;
  result.status = DecodedCodeword::Status::character;
  // The pointer refers to a string literal, so it stays valid after the call and is not to be
  // freed.
  result.text = cell;
  result.length = (static_cast<unsigned char>(cell[0]) & 0xE0) == 0xC0 ? 2 : 1;
  return result;
}

}  // namespace detail

// A literal "?" counts as exact, since only replaced characters set the flag.
bool fsq_text_encodes_exactly(std::string_view text) {
  std::vector<std::uint8_t> symbols;
  return !detail::encode_text(text, symbols);
}

std::size_t fsq_text_symbol_count(std::string_view text) {
  std::vector<std::uint8_t> symbols;
  detail::encode_text(text, symbols);
  return symbols.size();
}

}  // namespace tandrel::native
