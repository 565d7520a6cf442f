#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tandrel::native {

// True when every character of the text has its own FSQ codeword.
bool fsq_text_encodes_exactly(std::string_view text);

// Symbols the encoder produces for the text (one or two per character).
std::size_t fsq_text_symbol_count(std::string_view text);

namespace detail {

// Low byte: initial symbol; high byte: continuation symbol (0 for one symbol).
using Codeword = std::uint16_t;

struct DecodedCodeword {
  enum class Status : std::uint8_t { character = 0, silent = 1, unassigned = 2 };
  Status status = Status::unassigned;
  const char* text = nullptr;  // UTF-8 bytes of the character
  std::uint8_t length = 0;
};

// Clears `symbols` and fills it with the varicode of the text. Returns true
// when at least one character had to be replaced by "?".
bool encode_text(std::string_view text, std::vector<std::uint8_t>& symbols);

// `continuation` is 0 for a single-symbol codeword.
DecodedCodeword decode_codeword(std::uint8_t initial, std::uint8_t continuation);

void append_codeword(std::vector<std::uint8_t>& symbols, Codeword codeword);

}  // namespace detail
}  // namespace tandrel::native
