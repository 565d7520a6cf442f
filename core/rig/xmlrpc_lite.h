#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small XML-RPC writer and reader and the HTTP/1.1 framing that carries
// them to a rig-control server. Pure text functions; bad input never throws.
namespace tandrel {

struct XmlRpcParam {
  enum class Kind : std::int32_t { string = 0, integer = 1, real = 2 };
  Kind kind = Kind::string;
  std::string text;
  std::int64_t integer = 0;
  double real = 0.0;
};

struct XmlRpcMember;

struct XmlRpcValue {
  enum class Kind : std::int32_t { scalar = 0, array = 1, structure = 2 };
  Kind kind = Kind::scalar;
  std::string text;
  std::vector<XmlRpcValue> items;
  std::vector<XmlRpcMember> members;

  std::optional<double> as_double() const;
  std::optional<std::int64_t> as_int() const;
  std::optional<bool> as_bool() const;
  const XmlRpcValue* member(std::string_view name) const;
};

struct XmlRpcMember {
  std::string name;
  XmlRpcValue value;
};

struct XmlRpcResult {
  bool ok = false;
  XmlRpcValue value;
  bool fault = false;
  std::int32_t fault_code = 0;
  std::string fault_string;
  std::string error;
};

enum class HttpBodyResult : std::int32_t { incomplete = 0, complete = 1, invalid = 2 };

inline constexpr std::size_t kXmlRpcMaxBytes = 1024 * 1024;

XmlRpcParam xmlrpc_string(std::string_view text);
XmlRpcParam xmlrpc_int(std::int64_t value);
XmlRpcParam xmlrpc_double(double value);

std::string xmlrpc_build_call(std::string_view method, const std::vector<XmlRpcParam>& params);
std::string http_build_post(std::string_view host, std::uint16_t port, std::string_view body);
// The same request with another Connection header (the crash-time release
// closes its connection after one call).
std::string http_build_post_with_connection(std::string_view host, std::uint16_t port, std::string_view body,
                                            std::string_view connection);
HttpBodyResult http_extract_body(std::string_view received, std::string& body, std::uint64_t& consumed);
XmlRpcResult xmlrpc_parse_response(std::string_view body);

}  // namespace tandrel
