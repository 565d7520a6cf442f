/*
 * Writes JSON text straight into std::string buffers, choosing the escape or number form as it
 * goes. Each typed add method of the object builder notes where values_ ends, appends its finished
 * value there and hands that start to member(), which records the key with the value's byte range.
 * text() then orders the recorded ranges, leaving the value bytes where they are, and copies each
 * one out behind its key. Keys are held as string_views, so their characters must stay alive until
 * the last text() or qstring() call.
 */
#include "desktop/stores/compact_json.h"

#include <QByteArray>
#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tandrel::desktop {
namespace {

char compact_json_hex(unsigned value) {
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

// Takes only units below 0x80, because whatever needs no escape goes out as a single byte.
void compact_json_ascii(std::string& out, char16_t c) {
  switch (c) {
    case u'"':
      out += "\\\"";
      return;
    case u'\\':
      out += "\\\\";
      return;
    case u'\b':
      out += "\\b";
      return;
    case u'\f':
      out += "\\f";
      return;
    case u'\n':
      out += "\\n";
      return;
    case u'\r':
      out += "\\r";
      return;
    case u'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += compact_json_hex(c >> 4);
    out += compact_json_hex(c & 0xF);
    return;
  }
  out += static_cast<char>(c);
}

// Expects c to be 0x80 or above. The branches write all bytes but the last, which has the same
// form in each: U+20AC gives E2 82 here and AC at the end.
void compact_json_code_point(std::string& out, char32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// Byte order, as Qt orders plain ASCII keys; most keys differ in their first byte.
bool compact_json_key_less(std::string_view a, std::string_view b) {
  // Equal first bytes, or an empty key, fall through to the full comparison, which also orders
  // bytes as unsigned.
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

}  // namespace

void compactJsonString(std::string& out, const QString& value) {
  out += '"';
  const char16_t* const text = reinterpret_cast<const char16_t*>(value.constData());
  const auto size = static_cast<std::size_t>(value.size());
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      compact_json_ascii(out, c);
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
      compact_json_code_point(out,
                              0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low half is used up here; otherwise the next round would escape it as a lone
      // surrogate.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += compact_json_hex((c >> shift) & 0xF);
    } else {
      compact_json_code_point(out, c);
    }
  }
  out += '"';
}

void compactJsonString(std::string& out, std::string_view utf8) {
  if (std::any_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // Malformed sequences read as Qt reads them.
    compactJsonString(out, QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    return;
  }
  out += '"';
  for (const char c : utf8) compact_json_ascii(out, static_cast<char16_t>(c));
  out += '"';
}

void compactJsonInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void compactJsonReal(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Qt keeps a whole number within 2^53 as an integer.
  if (std::trunc(value) == value && std::fabs(value) <= 9007199254740992.0) {
    compactJsonInteger(out, static_cast<std::int64_t>(value));
    return;
  }
  const QByteArray shortest = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
  out.append(shortest.constData(), static_cast<std::size_t>(shortest.size()));
}

// Must run right after the value is appended, since the current end of values_ becomes the
// member's end. One key not greater than its predecessor clears inOrder_ for good.
CompactJsonObject& CompactJsonObject::member(std::string_view key, std::size_t begin) {
  if (inOrder_ && !members_.empty() && !compact_json_key_less(members_.back().key, key)) inOrder_ = false;
  members_.push_back(Member{key, begin, values_.size()});
  return *this;
}

CompactJsonObject& CompactJsonObject::boolean(std::string_view key, bool value) {
  const std::size_t begin = values_.size();
  values_ += value ? "true" : "false";
  return member(key, begin);
}

CompactJsonObject& CompactJsonObject::integer(std::string_view key, std::int64_t value) {
  const std::size_t begin = values_.size();
  compactJsonInteger(values_, value);
  return member(key, begin);
}

CompactJsonObject& CompactJsonObject::real(std::string_view key, double value) {
  const std::size_t begin = values_.size();
  compactJsonReal(values_, value);
  return member(key, begin);
}

CompactJsonObject& CompactJsonObject::string(std::string_view key, const QString& value) {
  const std::size_t begin = values_.size();
  compactJsonString(values_, value);
  return member(key, begin);
}

CompactJsonObject& CompactJsonObject::string(std::string_view key, std::string_view utf8) {
  const std::size_t begin = values_.size();
  compactJsonString(values_, utf8);
  return member(key, begin);
}

// The value is copied unescaped and unchecked, so it must be complete JSON by itself.
CompactJsonObject& CompactJsonObject::json(std::string_view key, std::string_view value) {
  const std::size_t begin = values_.size();
  values_ += value;
  return member(key, begin);
}

std::string CompactJsonObject::text() const {
  std::vector<const Member*> sorted;
  sorted.reserve(members_.size());
  std::size_t length = 2;
  for (const Member& m : members_) {
    sorted.push_back(&m);
    // The 4 covers two quotes, a colon and a comma. The first member has no comma, so the
    // reservation is one byte more than needed.
    length += m.key.size() + 4 + (m.end - m.begin);
  }
  if (!inOrder_) {
    std::sort(sorted.begin(), sorted.end(),
              [](const Member* a, const Member* b) { return compact_json_key_less(a->key, b->key); });
  }
  std::string out;
  out.reserve(length);
  out += '{';
  for (const Member* m : sorted) {
    // Anything beyond the opening brace means a member has already been written.
    if (out.size() > 1) out += ',';
    out += '"';
    out += m->key;
    out += "\":";
    out.append(values_, m->begin, m->end - m->begin);
  }
  out += '}';
  return out;
}

QString CompactJsonObject::qstring() const {
  const std::string written = text();
  return QString::fromUtf8(written.data(), static_cast<qsizetype>(written.size()));
}

}  // namespace tandrel::desktop
