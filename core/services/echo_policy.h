#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel {

inline constexpr std::chrono::seconds kMaximumEchoDelay{60};

// The argument of a repeat-request station action.
struct EchoRequest {
  std::optional<std::chrono::seconds> delay;  // absent: repeat at once
  std::string text;
};

// The FSQ body of a delayed repeat request.
struct EchoDelayForm {
  std::chrono::seconds delay{0};
  std::string text;
};

enum class EchoVerdict : std::uint8_t {
  admit = 0,
  not_offered = 1,
  relayed = 2,
  busy = 3,  // never from the gate: a service that cannot take an admitted echo on
  too_long = 4,
  duplicate = 5,
  command = 6,
  too_soon = 7,
};

struct EchoOptions {
  bool enabled = false;
  std::function<bool(std::string_view)> allow;  // over the lower-cased station; empty: everyone
  std::int64_t station_interval_s = 0;
  std::int64_t duplicate_window_s = 0;
  std::uint64_t max_text_bytes = 0;
  bool count_against_budget = false;  // read by the sessions, not by the gate
};

std::string encode_echo_request(const EchoRequest& request);
std::optional<EchoRequest> decode_echo_request(std::string_view argument);
std::string format_echo_delay_form(std::chrono::seconds delay, std::string_view text);
std::optional<EchoDelayForm> parse_echo_delay_form(std::string_view body);
// A text starting with a directed command is never repeated.
bool echo_text_is_command(std::string_view text);
std::string_view echo_refusal_text(EchoVerdict verdict);

// Decides whether an echo request is honoured. Belongs to one session; not thread-safe.
class EchoGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxStations = 256;
  static constexpr std::size_t kMaxRecent = 256;

  struct Recent {
    std::string key;  // lower-cased station, '\n', text
    Clock::time_point time;
  };

  explicit EchoGate(EchoOptions options);

  EchoVerdict check(std::string_view station, std::string_view text, bool relayed, Clock::time_point now);
  void record(std::string_view station, std::string_view text, Clock::time_point now);
  EchoVerdict admit(std::string_view station, std::string_view text, bool relayed, Clock::time_point now);
  void prune(Clock::time_point now);

  // New options; the remembered echoes stay.
  void set_options(EchoOptions options) { options_ = std::move(options); }
  const EchoOptions& options() const { return options_; }
  std::size_t station_count() const { return last_echo_.size(); }
  std::size_t recent_count() const { return recent_.size(); }

 private:
  EchoOptions options_;
  std::map<std::string, Clock::time_point> last_echo_;
  std::deque<Recent> recent_;
};

}  // namespace tandrel
