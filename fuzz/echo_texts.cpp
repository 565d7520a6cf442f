// Repeat requests from other stations: the argument of the station action
// and the FSQ delayed form, then the gate that decides on them. Whatever
// reads must keep its delay in range and write back to a text that reads
// the same; the gate's memory stays bounded whatever stations ask.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/echo_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tandrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto request = decode_echo_request(text)) {
    if (request->delay && (*request->delay < std::chrono::seconds{0} || *request->delay > kMaximumEchoDelay)) {
      __builtin_trap();
    }
    // The text is everything after the first line, unchanged.
    if (text.substr(text.find('\n') + 1) != request->text) __builtin_trap();
    const auto again = decode_echo_request(encode_echo_request(*request));
    if (!again || again->delay != request->delay || again->text != request->text) __builtin_trap();
  }
  if (const auto form = parse_echo_delay_form(text)) {
    if (form->delay < std::chrono::seconds{0} || form->delay > kMaximumEchoDelay) __builtin_trap();
    if (form->text.size() >= text.size()) __builtin_trap();
    const auto again = parse_echo_delay_form(format_echo_delay_form(form->delay, form->text));
    if (!again || again->delay != form->delay || again->text != form->text) __builtin_trap();
  }

  // A gate of this input's own: lines are "station text", and every station
  // may ask. One kept across inputs would make a finding depend on the inputs
  // before it and turn off libFuzzer's leak check per input.
  EchoGate gate([] {
    EchoOptions o;
    o.enabled = true;
    o.station_interval_s = 30;
    o.duplicate_window_s = 120;
    o.max_text_bytes = 200;
    return o;
  }());
  auto now = EchoGate::Clock::time_point{} + std::chrono::hours(1);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string_view station = line.substr(0, space);
    const std::string_view body = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    now += std::chrono::seconds(station.size() % 7);
    const EchoVerdict v = gate.admit(station, body, !station.empty() && station[0] == '*', now);
    if (v == EchoVerdict::busy) __builtin_trap();  // the gate never answers busy
    if (v == EchoVerdict::admit && (echo_text_is_command(body) || body.size() > 200)) __builtin_trap();
    if (gate.station_count() > EchoGate::kMaxStations || gate.recent_count() > EchoGate::kMaxRecent) __builtin_trap();
    if (v != EchoVerdict::admit && echo_refusal_text(v).empty()) __builtin_trap();
    // The same request again at once is never repeated twice.
    if (v == EchoVerdict::admit && gate.admit(station, body, false, now) == EchoVerdict::admit) __builtin_trap();
  }
  return 0;
}
