/*
 * Checks group names, translates them to and from their FSQ wire form, and derives a repeatable
 * answer delay from two strings. Both translators lean on the same name check: one applies it
 * before encoding, the other to its decoded result. Character tests are plain ASCII ranges, so the
 * locale has no influence.
 */
#include "core/station/group_name.h"

namespace tandrel {
namespace {

constexpr std::size_t kMaxGroupLength = 31;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_canonical_group_name(std::string_view name) {
  if (name.size() < 2 || name.size() > kMaxGroupLength) return false;
  if (name.front() != '#' && name.front() != '@') return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// Escaping lengthens the name, so a valid one can still fail: '#a-b' becomes '@/na/hb', and a
// result above 31 characters yields nullopt.
std::optional<std::string> fsq_group_destination(std::string_view name) {
  if (!is_canonical_group_name(name)) return std::nullopt;
  std::string out = name.front() == '@' ? "@" : "@/n";
  for (std::size_t i = 1; i < name.size(); ++i) {
    switch (name[i]) {
      case '-': out += "/h"; break;
      case '_': out += "/u"; break;
      case '.': out += "/d"; break;
      default: out += name[i]; break;
    }
  }
  if (out.size() > kMaxGroupLength) return std::nullopt;
  return out;
}

std::optional<std::string> canonical_group_from_fsq(std::string_view destination) {
  if (destination.size() < 2 || destination.size() > kMaxGroupLength) return std::nullopt;
  if (destination.front() != '@') return std::nullopt;
  std::string out;
  std::size_t i = 1;
  // The '/n' marker must be tested before the escape loop, which knows only h, u and d and would
  // reject it.
  if (destination.size() > 2 && destination.substr(1, 2) == "/n") {
    if (destination.size() == 3) return std::nullopt;
    out = "#";
    i = 3;
  } else {
    out = "@";
  }
  while (i < destination.size()) {
    const char c = destination[i];
    if (is_ascii_alnum(c)) {
      out += c;
      ++i;
      continue;
    }
    if (c != '/' || i + 1 >= destination.size()) return std::nullopt;
    switch (destination[i + 1]) {
      case 'h': out += '-'; break;
      case 'u': out += '_'; break;
      case 'd': out += '.'; break;
      default: return std::nullopt;
    }
    i += 2;
  }
  if (!is_canonical_group_name(out)) return std::nullopt;
  return out;
}

// Hashes with FNV-1a and a final bit mixer, so the same pair gives the same delay on every run,
// whatever its letter case.
std::int64_t group_answer_delay(std::string_view first, std::string_view second,
                                std::int64_t maximum_ms) {
  if (maximum_ms <= 0) return 0;
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (char c : first) mix(static_cast<unsigned char>(lower_ascii(c)));
  // The separator byte keeps the pairs 'ab','c' and 'a','bc' from hashing the same bytes.
  mix(0x1F);
  for (char c : second) mix(static_cast<unsigned char>(lower_ascii(c)));
  std::uint64_t z = hash + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  // Adding 1 in unsigned arithmetic makes the maximum itself reachable and cannot overflow: a
  // maximum of 3 gives 0 to 3.
  return static_cast<std::int64_t>(z % (static_cast<std::uint64_t>(maximum_ms) + 1));
}

}  // namespace tandrel
