// Feeds arbitrary bytes to the rig-reply readers: the HTTP framing, then the
// XML-RPC reply reader and the scalar conversions of whatever it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rig/xmlrpc_lite.h"

namespace {

void touch(const tandrel::XmlRpcValue& value, int depth) {
  (void)value.as_double();
  (void)value.as_int();
  (void)value.as_bool();
  (void)value.member("faultString");
  if (depth > 12) __builtin_trap();  // the reader must bound its nesting
  for (const auto& item : value.items) touch(item, depth + 1);
  for (const auto& member : value.members) touch(member.value, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string body;
  std::uint64_t consumed = 0;
  if (tandrel::http_extract_body(input, body, consumed) == tandrel::HttpBodyResult::complete) {
    if (consumed > size || body.size() > consumed) __builtin_trap();
    touch(tandrel::xmlrpc_parse_response(body).value, 0);
  }
  tandrel::XmlRpcResult result = tandrel::xmlrpc_parse_response(input);
  if (result.ok && result.fault) __builtin_trap();
  touch(result.value, 0);
  return 0;
}
