/*
 * Builds XML-RPC calls, wraps them in HTTP POST requests and reads the replies. A reply takes two
 * steps: http_extract_body cuts one body out of the received bytes, then xmlrpc_parse_response
 * turns it into a value tree or a fault. The parser works by recursive descent on a string_view,
 * its helpers sharing a cursor, pos, that moves past what was accepted; nothing is kept between
 * calls. Scalars stay as text until as_double, as_int or as_bool converts them. Depth, item and
 * size limits bound what a reply can cost.
 */
#include "core/rig/xmlrpc_lite.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tandrel {
namespace {

constexpr int kMaxDepth = 8;  // depth 0 is the outermost value: nine levels
// Applies to each array and each struct separately, not to the reply as a whole.
constexpr std::size_t kMaxItems = 4096;
// Counted from the ampersand to the semicolon: "&quot;" and "&apos;" give 5. A semicolon further
// away belongs to ordinary text.
constexpr std::size_t kMaxEntity = 6;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

// Goes through the input once, so the ampersands it writes are not escaped again. Text that
// already holds "&amp;" goes out as "&amp;amp;" and decodes to what was passed in.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// The name is a view into the parsed text and is valid only as long as that text.
struct Tag {
  std::string_view name;
  bool closing = false;
  bool self_closing = false;
};

// Reads one tag at pos, skipping any attributes. Both pos and tag change only on success, so a
// caller can try a tag and still be at the same place after a failure.
bool read_tag(std::string_view text, std::size_t& pos, Tag& tag) {
  std::size_t p = pos;
  if (p >= text.size() || text[p] != '<') return false;
  ++p;
  Tag t;
  if (p < text.size() && text[p] == '/') {
    t.closing = true;
    ++p;
  }
  std::size_t name_start = p;
  while (p < text.size() && !is_space(text[p]) && text[p] != '>') ++p;
  std::size_t name_end = p;
  std::size_t close = text.find('>', p);
  if (close == std::string_view::npos) return false;
  if (close > pos + 1 && text[close - 1] == '/') {
    t.self_closing = true;
    // In "<value/>" the name scan runs up to the ">" and takes the slash along, so it is cut off
    // here. In "<value />" the scan stopped at the space and the name is already right.
    if (name_end == close && name_end > name_start && text[name_end - 1] == '/') --name_end;
  }
  if (name_end <= name_start) return false;
  t.name = text.substr(name_start, name_end - name_start);
  pos = close + 1;
  tag = t;
  return true;
}

// Leading white space stays skipped even on failure, but the tag itself is consumed only if it is
// the expected closing one.
bool expect_close(std::string_view text, std::size_t& pos, std::string_view name) {
  skip_space(text, pos);
  std::size_t p = pos;
  Tag tag;
  if (!read_tag(text, p, tag)) return false;
  if (!tag.closing || tag.name != name) return false;
  pos = p;
  return true;
}

// Returns the decoded text up to the next "<" and leaves pos on it, or at the end if there is
// none; the callers' expect_close then fails on a cut-off reply.
std::string read_text(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('<', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view run = text.substr(pos, end - pos);
  pos = end;
  std::string out;
  out.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '&') {
      std::size_t semi = run.find(';', i + 1);
      if (semi != std::string_view::npos && semi - i <= kMaxEntity) {
        std::string_view name = run.substr(i + 1, semi - i - 1);
        char decoded = 0;
        if (name == "amp") decoded = '&';
        else if (name == "lt") decoded = '<';
        else if (name == "gt") decoded = '>';
        else if (name == "quot") decoded = '"';
        else if (name == "apos") decoded = '\'';
        // Only the five named entities are decoded. Others, such as "&#38;", stay in the text as
        // written.
        if (decoded != 0) {
          out += decoded;
          // Continues after the semicolon, so decoded output is not decoded again: "&amp;lt;"
          // gives "&lt;", not "<".
          i = semi;
          continue;
        }
      }
    }
    out += run[i];
  }
  return out;
}

// Parses one complete value element, its closing tag included, and calls itself for array items
// and struct members with depth + 1, so the depth test also bounds the stack. On false, value may
// be partly filled and pos may have moved; callers must drop both.
bool parse_value(std::string_view text, std::size_t& pos, XmlRpcValue& value, int depth) {
  if (depth > kMaxDepth) return false;
  skip_space(text, pos);
  Tag tag;
  if (!read_tag(text, pos, tag) || tag.closing || tag.name != "value") return false;
  value = XmlRpcValue{};
  if (tag.self_closing) return true;
  skip_space(text, pos);
  // Text directly inside the value element has no type tag and is kept as a scalar. Its leading
  // white space was skipped above, whereas text inside a type tag keeps it.
  if (pos >= text.size() || text[pos] != '<') {
    value.text = read_text(text, pos);
    return expect_close(text, pos, "value");
  }
  Tag inner;
  if (!read_tag(text, pos, inner)) return false;
  // The element was empty or held only white space; a closing tag with another name is malformed.
  if (inner.closing) return inner.name == "value";
  if (inner.name == "array") {
    value.kind = XmlRpcValue::Kind::array;
    if (inner.self_closing) return false;
    skip_space(text, pos);
    Tag data;
    if (!read_tag(text, pos, data) || data.closing || data.name != "data") return false;
    if (!data.self_closing) {
      for (;;) {
        skip_space(text, pos);
        if (pos >= text.size()) return false;
        std::size_t before = pos;
        Tag next;
        if (read_tag(text, pos, next) && next.closing && next.name == "data") break;
        // The tag just read may be the opening of the next item, and parse_value has to see that
        // tag itself.
        pos = before;
        if (value.items.size() >= kMaxItems) return false;
        XmlRpcValue item;
        if (!parse_value(text, pos, item, depth + 1)) return false;
        value.items.push_back(std::move(item));
      }
    }
    if (!expect_close(text, pos, "array")) return false;
    return expect_close(text, pos, "value");
  }
  if (inner.name == "struct") {
    value.kind = XmlRpcValue::Kind::structure;
    if (!inner.self_closing) {
      for (;;) {
        skip_space(text, pos);
        if (pos >= text.size()) return false;
        Tag next;
        if (!read_tag(text, pos, next)) return false;
        if (next.closing && next.name == "struct") break;
        if (next.closing || next.name != "member" || next.self_closing) return false;
        if (value.members.size() >= kMaxItems) return false;
        XmlRpcMember member;
        bool have_value = false;
        // Name and value may come in either order, and a repeated part replaces the earlier one.
        // The member can end only once it has a value; a missing name is accepted and stays empty.
        for (;;) {
          skip_space(text, pos);
          std::size_t before = pos;
          Tag part;
          if (!read_tag(text, pos, part)) return false;
          if (!part.closing && part.name == "name") {
            if (part.self_closing) {
              member.name.clear();
            } else {
              member.name = read_text(text, pos);
              if (!expect_close(text, pos, "name")) return false;
            }
          } else if (!part.closing && part.name == "value") {
            pos = before;
            if (!parse_value(text, pos, member.value, depth + 1)) return false;
            have_value = true;
          } else if (part.closing && part.name == "member" && have_value) {
            break;
          } else {
            return false;
          }
        }
        value.members.push_back(std::move(member));
      }
    }
    return expect_close(text, pos, "value");
  }
  // Any other type tag holds a scalar kept as its text.
  if (!inner.self_closing) {
    value.text = read_text(text, pos);
    // The closing tag must match whichever type was opened, so a further tag nested inside a
    // scalar makes the value fail.
    if (!expect_close(text, pos, inner.name)) return false;
  }
  return expect_close(text, pos, "value");
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Accepts a number with white space around it, since strtod skips the leading part and the loop
// allows the trailing part: "7050000 " converts, "7050000 Hz" does not. Arrays, structs and empty
// text give no value.
std::optional<double> XmlRpcValue::as_double() const {
  if (kind != Kind::scalar || text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  for (const char* p = end; p < begin + text.size(); ++p) {
    if (!is_space(*p)) return std::nullopt;
  }
  // An embedded NUL would end strtod early; the loop above refuses it.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Goes through as_double, so "14074000.0" is accepted as 14074000, while "1.5" is refused rather
// than rounded.
std::optional<std::int64_t> XmlRpcValue::as_int() const {
  auto d = as_double();
  if (!d) return std::nullopt;
  if (std::trunc(*d) != *d) return std::nullopt;
  // The bounds are -2^63 and 2^63, both exact as doubles. The largest int64, 2^63 - 1, is not, so
  // the upper test has to exclude 2^63 itself; converting a value out of range would be undefined.
  if (*d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

// Any whole number other than 0 is true. The words "true" and "false" are not numbers and give no
// value.
std::optional<bool> XmlRpcValue::as_bool() const {
  auto i = as_int();
  if (!i) return std::nullopt;
  return *i != 0;
}

// With duplicate names the first one wins. The pointer leads into this value's own members and is
// valid only while they are unchanged.
const XmlRpcValue* XmlRpcValue::member(std::string_view name) const {
  if (kind != Kind::structure) return nullptr;
  for (const auto& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

XmlRpcParam xmlrpc_string(std::string_view text) {
  XmlRpcParam p;
  p.kind = XmlRpcParam::Kind::string;
  p.text = std::string(text);
  return p;
}

XmlRpcParam xmlrpc_int(std::int64_t value) {
  XmlRpcParam p;
  p.kind = XmlRpcParam::Kind::integer;
  p.integer = value;
  return p;
}

XmlRpcParam xmlrpc_double(double value) {
  XmlRpcParam p;
  p.kind = XmlRpcParam::Kind::real;
  p.real = value;
  return p;
}

std::string xmlrpc_build_call(std::string_view method, const std::vector<XmlRpcParam>& params) {
  std::string out = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>";
  append_escaped(out, method);
  out += "</methodName>\r\n<params>";
  for (const auto& p : params) {
    out += "<param><value>";
    switch (p.kind) {
      case XmlRpcParam::Kind::integer:
        out += "<int>" + std::to_string(p.integer) + "</int>";
        break;
      case XmlRpcParam::Kind::real: {
        char buffer[64];
        // Fixed notation with six decimals, never an exponent: 14074000.5 is sent as
        // 14074000.500000.
        std::snprintf(buffer, sizeof buffer, "%.6f", p.real);
        out += "<double>";
        out += buffer;
        out += "</double>";
        break;
      }
      case XmlRpcParam::Kind::string:
        out += "<string>";
        append_escaped(out, p.text);
        out += "</string>";
        break;
    }
    out += "</value></param>";
  }
  out += "</params></methodCall>\r\n";
  return out;
}

std::string http_build_post_with_connection(std::string_view host, std::uint16_t port, std::string_view body,
                                            std::string_view connection) {
  std::string out = "POST /RPC2 HTTP/1.1\r\nHost: ";
  out += host;
  out += ':';
  out += std::to_string(port);
  out += "\r\nUser-Agent: Tandrel\r\nContent-Type: text/xml\r\nConnection: ";
  out += connection;
  out += "\r\nContent-Length: ";
  // The length is that of the body in bytes, taken after escaping, since the body is passed in
  // finished.
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string http_build_post(std::string_view host, std::uint16_t port, std::string_view body) {
  return http_build_post_with_connection(host, port, body, "keep-alive");
}

// Call it again with the grown buffer while it answers incomplete; body and consumed are written
// only on complete. For "HTTP/1.1 200 OK", "Content-Length: 5" and the body "hello", the blank
// line is found at 34, the body starts at 38 and consumed is 43. Bytes after that stay with the
// caller, as a kept-alive connection may deliver more.
HttpBodyResult http_extract_body(std::string_view received, std::string& body, std::uint64_t& consumed) {
  if (received.size() > kXmlRpcMaxBytes) return HttpBodyResult::invalid;
  if (received.size() < 4) return HttpBodyResult::incomplete;
  if (received.size() >= 5) {
    // Checked before the headers are complete, so that a peer speaking another protocol is turned
    // away at once instead of being waited for.
    if (!equals_ignoring_case(received.substr(0, 4), "http") || received[4] != '/') return HttpBodyResult::invalid;
  }
  std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return HttpBodyResult::incomplete;
  // Reached only by exactly four bytes that are just the blank line; anything longer has already
  // passed the prefix test.
  if (end == 0) return HttpBodyResult::invalid;
  std::string_view headers = received.substr(0, end);
  std::optional<std::uint64_t> length;
  std::size_t line_start = 0;
  while (line_start <= headers.size()) {
    std::size_t line_end = headers.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = headers.size();
    std::string_view line = headers.substr(line_start, line_end - line_start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "content-length")) {
      std::size_t p = colon + 1;
      while (p < line.size() && is_space(line[p])) ++p;
      if (p >= line.size() || line[p] < '0' || line[p] > '9') return HttpBodyResult::invalid;
      std::uint64_t v = 0;
      while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(line[p] - '0');
        // Tested after each digit, so an overlong number is refused as soon as it passes the
        // limit.
        if (v > kXmlRpcMaxBytes) return HttpBodyResult::invalid;
        ++p;
      }
      // If the header is repeated, the last one counts.
      length = v;
    }
    if (line_end == headers.size()) break;
    line_start = line_end + 2;
  }
  // The length is the only way this code finds the end of a body, so a reply without it, such as a
  // chunked one, is refused.
  if (!length) return HttpBodyResult::invalid;
  std::uint64_t start = end + 4;
  if (received.size() < start + *length) return HttpBodyResult::incomplete;
  body.assign(received.substr(start, *length));
  consumed = start + *length;
  return HttpBodyResult::complete;
}

// Ends in one of three ways: ok with a value, fault with a code and text, or an error text for a
// reply that could not be read. A readable fault sets neither ok nor error, so callers have to
// look at fault too.
XmlRpcResult xmlrpc_parse_response(std::string_view body) {
  XmlRpcResult result;
  if (body.size() > kXmlRpcMaxBytes) {
    result.error = "the response was too large to be a rig reply";
    return result;
  }
  // Searching for the element steps over an XML declaration or anything else in front of it.
  std::size_t start = body.find("<methodResponse");
  if (start == std::string_view::npos) {
    result.error = "the reply was not an XML-RPC response";
    return result;
  }
  std::size_t pos = body.find('>', start);
  if (pos == std::string_view::npos) {
    result.error = "the reply was truncated";
    return result;
  }
  ++pos;
  skip_space(body, pos);
  Tag tag;
  if (!read_tag(body, pos, tag) || tag.closing) {
    result.error = "the reply was truncated";
    return result;
  }
  if (tag.name == "fault") {
    XmlRpcValue fault;
    if (!parse_value(body, pos, fault, 0) || fault.kind != XmlRpcValue::Kind::structure) {
      result.error = "the server reported a fault we could not read";
      return result;
    }
    result.fault = true;
    if (const XmlRpcValue* code = fault.member("faultCode");
        code != nullptr && code->kind == XmlRpcValue::Kind::scalar && !code->text.empty()) {
      // A missing or non-numeric code leaves fault_code as it was, and the reply still counts as a
      // fault.
      if (auto c = code->as_int()) result.fault_code = static_cast<std::int32_t>(*c);
    }
    if (const XmlRpcValue* text = fault.member("faultString");
        text != nullptr && text->kind == XmlRpcValue::Kind::scalar) {
      result.fault_string = text->text;
    }
    if (result.fault_string.empty()) result.fault_string = "the rig server refused the request";
    return result;
  }
  if (tag.name == "params") {
    skip_space(body, pos);
    Tag param;
    if (!read_tag(body, pos, param) || param.closing || param.name != "param") {
      result.error = "the reply carried no value";
      return result;
    }
    // Only the first param is read, and what follows its value is not examined.
    if (!parse_value(body, pos, result.value, 0)) {
      // Drops the partly built tree so that a failed parse leaves no half-read value in the
      // result.
      result.value = XmlRpcValue{};
      result.error = "the reply's value was malformed";
      return result;
    }
    result.ok = true;
    return result;
  }
  result.error = "unexpected <" + std::string(tag.name) + "> in the reply";
  return result;
}

}  // namespace tandrel
