// flrig's replies. A loopback stand-in answers each HTTP request the
// controller sends with the next fuzzed reply, so the controller's
// transact, connect (the method list, the radio's name and its
// capabilities: modes, bandwidths, maximum power), poll (frequency, mode,
// key, signal, power, passband, over four rounds), the key read and its
// settings all read what flrig might say.
//
// Input: the plan (what the controller does between its polls, bit by bit:
// tune, set the mode, key and read the key back, set the power, connect
// again for a release), then the replies, NUL bytes between them; each
// reply's first byte says how the rest is sent: as an XML-RPC value in a
// whole response (0), as a fault's text (1), as the body of an HTTP
// response (2) or as it is (3) (the digits '0'..'3' are these), and its
// bits 2..3 cut the reply 7, 14 or 21 bytes short, for the controller to
// wait on.
//
// Checked: the readings the controller keeps are in range, and flrig's
// number reader gives only values up to its limit that read back the same.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rig/flrig_controller.h"
#include "fuzz/rig_script_server.h"

namespace {

std::string flrig_reply_http(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nServer: fuzz\r\nContent-Type: text/xml\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string flrig_reply(std::string_view scripted) {
  if (scripted.empty()) return {};
  const std::uint8_t form = static_cast<std::uint8_t>(scripted[0]);
  const std::string rest(scripted.substr(1));
  std::string out;
  switch (form & 0x03) {
    case 0:
      out = flrig_reply_http("<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>\r\n\t<value>" +
                             rest + "</value>\r\n</param></params></methodResponse>\r\n");
      break;
    case 1:
      out = flrig_reply_http(
          "<?xml "
          "version=\"1.0\"?>\r\n<methodResponse><fault><value><struct><member><name>faultCode</name><value>"
          "<int>1</int></value></member><member><name>faultString</name><value>" +
          rest + "</value></member></struct></value></fault></methodResponse>\r\n");
      break;
    case 2:
      out = flrig_reply_http(rest);
      break;
    default:
      out = rest;
      break;
  }
  out.resize(out.size() - std::min<std::size_t>(out.size(), 7u * ((form >> 2) & 0x03)));
  return out;
}

void flrig_check_number(std::string_view text) {
  const auto v = tandrel::flrig_parse_int(text);
  if (!v) return;
  if (*v > 100000000 || *v < -100000000) __builtin_trap();
  if (tandrel::flrig_parse_int(std::to_string(*v)) != v) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using keldrin::fuzz::rig_check_state;
  if (size == 0) return 0;
  const std::uint8_t plan = data[0];
  std::vector<std::string> replies =
      keldrin::fuzz::rig_script_replies({reinterpret_cast<const char*>(data + 1), size - 1});
  std::vector<bool> close_after;
  for (std::string& reply : replies) {
    // A reply cut short, or sent as it is, may leave the controller waiting.
    const std::uint8_t form = reply.empty() ? 0 : static_cast<std::uint8_t>(reply[0]);
    close_after.push_back((form & 0x03) == 3 || (form & 0x0C) != 0);
    if (!reply.empty()) flrig_check_number(std::string_view(reply).substr(1));
    reply = flrig_reply(reply);
  }
  static keldrin::fuzz::RigScriptServer server(keldrin::fuzz::rig_script_http, false);
  server.set_script(std::move(replies), std::move(close_after));

  tandrel::RigConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.poll_period = std::chrono::milliseconds(250);
  tandrel::FlrigController rig(config);
  const bool connected = rig.connect();
  rig_check_state(rig.state());
  if (!connected) return 0;
  // Four polls a poll period apart: the rounds that read the radio's
  // health, signal and power, and its passband, come every fourth.
  auto now = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    rig.poll(now);
    rig_check_state(rig.state());
    now += config.poll_period;
    if (round == 1) {
      keldrin::fuzz::rig_script_plan(rig, plan, "PKT-U");
      rig_check_state(rig.state());
    }
  }
  if (plan & 16) {
    (void)rig.connect_for_release();
    rig_check_state(rig.state());
  }
  (void)rig.can_read_ptt();
  (void)rig.capabilities();
  (void)rig.describe();
  return 0;
}
