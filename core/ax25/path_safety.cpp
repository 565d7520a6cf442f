/*
 * Turns a received name into a single file-name component, and checks that a path is a plain entry
 * directly inside a given folder. sanitize_path_component replaces bytes, strips dots and guards
 * device names first and cuts to length last, so it has to repeat the dot and device tests on the
 * cut text. is_contained_component_path rewrites nothing: it normalises both paths as text, then
 * applies the same byte set and device test to the last component. No state is kept between calls.
 */
#include "core/ax25/path_safety.h"

#include <algorithm>
#include <system_error>

namespace tandrel::transport {
namespace fs = std::filesystem;

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// upper_word must already be in capitals, since only text is folded; the folding is plain ASCII
// and does not depend on the locale.
bool equals_folded(std::string_view text, std::string_view upper_word) {
  if (text.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper_word[i]) return false;
  }
  return true;
}

bool is_com_or_lpt(std::string_view stem) { return equals_folded(stem.substr(0, 3), "COM") || equals_folded(stem.substr(0, 3), "LPT"); }

void strip_dots(std::string& text) {
  const std::size_t first = text.find_first_not_of('.');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(0, first);
  text.erase(text.find_last_not_of('.') + 1);
}

void strip_trailing_dots(std::string& text) {
  const std::size_t last = text.find_last_not_of('.');
  text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

bool is_safe_component_byte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_';
}

bool is_reserved_device_name(std::string_view name) {
  if (name.empty()) return false;
  // "nul.tar.gz" is judged as "nul"; a name that begins with a dot leaves an empty stem and is not
  // reserved.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
  switch (stem.size()) {
    case 3:
      return equals_folded(stem, "CON") || equals_folded(stem, "PRN") || equals_folded(stem, "AUX") ||
             equals_folded(stem, "NUL");
    case 4:
      return is_com_or_lpt(stem) && stem[3] >= '0' && stem[3] <= '9';
    // A superscript digit takes two bytes in UTF-8, C2 followed by B9, B2 or B3, so these names
    // are five bytes long.
    case 5:
      return is_com_or_lpt(stem) && stem[3] == '\xC2' &&
             (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
    case 6:
      return equals_folded(stem, "CONIN$") || equals_folded(stem, "CLOCK$");
    case 7:
      return equals_folded(stem, "CONOUT$");
    default:
      return false;
  }
}

std::string sanitize_path_component(std::string_view name, std::string_view fallback, std::uint64_t limit) {
  const std::size_t effective = static_cast<std::size_t>(std::max<std::uint64_t>(limit, 8));
  if (name.empty()) {
    if (fallback.empty()) return "file";
    // The nested call gets an empty fallback, so the recursion goes one level deep at most before
    // "file" is used.
    return sanitize_path_component(fallback, {}, effective);
  }

  std::string text;
  text.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (is_safe_component_byte(byte)) {
      text.push_back(static_cast<char>(byte));
      continue;
    }
    text.push_back('_');
    if (byte >= 0xC0) {
      // One multi-byte character becomes one '_'.
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  strip_dots(text);
  if (text.empty()) {
    if (fallback.empty() || fallback == name) return "file";
    return sanitize_path_component(fallback, {}, effective);
  }
  if (is_reserved_device_name(text)) text.insert(text.begin(), '_');
  if (text.size() <= effective) return text;

  std::string extension;
  std::string cut;
  const std::size_t dot = text.rfind('.');
  // The extension is kept only if, dot included, it takes no more than 16 bytes and half the
  // limit. With a limit of 8, "abcdefgh.txt" keeps ".txt" and four bytes of stem, giving
  // "abcd.txt".
  if (dot != std::string::npos && dot != 0 && text.size() - dot <= 16 && text.size() - dot <= effective / 2) {
    extension = text.substr(dot);
    cut = text.substr(0, std::min(dot, effective - extension.size()));
  } else {
    cut = text.substr(0, effective);
  }
  strip_trailing_dots(cut);
  if (cut.empty()) cut = "file";
  std::string result = cut + extension;
  // Cutting can create a device name: at limit 8, "COM1234567.txt" becomes "COM1.txt". Overwriting
  // the first byte gives "_OM1.txt" and keeps the length, where an insertion could exceed the
  // limit.
  if (is_reserved_device_name(result)) result[0] = '_';
  return result;
}

bool is_contained_component_path(const fs::path& root, const fs::path& candidate, std::uint64_t limit) {
  if (root.empty() || candidate.empty()) return false;
  std::error_code ec;
  fs::path absolute_root = fs::absolute(root, ec);
  if (ec) return false;
  const fs::path absolute_candidate = fs::absolute(candidate, ec).lexically_normal();
  if (ec) return false;
  absolute_root = absolute_root.lexically_normal();
  // A root written with a trailing separator normalises to a path without a filename; dropping the
  // separator lets it equal the candidate's parent_path.
  if (!absolute_root.has_filename()) absolute_root = absolute_root.parent_path();

  if (!absolute_candidate.has_filename()) return false;
  if (absolute_candidate.parent_path() != absolute_root) return false;

  const std::string name = absolute_candidate.filename().string();
  if (name.empty() || name.size() > limit) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_safe_component_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  if (is_reserved_device_name(name)) return false;

  // symlink_status examines the entry itself, where status would follow a link and report on its
  // target.
  const fs::file_status status = fs::symlink_status(absolute_candidate, ec);
  return status.type() != fs::file_type::symlink;
}

}  // namespace tandrel::transport
