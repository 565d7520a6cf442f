/*
 * Encodes and decodes repeat requests in two text forms, and decides whether a request is
 * honoured. The gate first applies the checks that need no memory, then drops expired entries and
 * looks the request up among the echoes it remembers. Only recorded echoes count against later
 * requests, so a caller using check on its own must call record once the echo goes ahead; admit
 * does both. Both memories are bounded in size and expire by the time the caller passes in.
 */
#include "core/services/echo_policy.h"

#include "core/fsq/fsq_legacy.h"
#include "core/station/group_name.h"

#include <algorithm>

namespace tandrel {
namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 1 to 3 digits, capped to the longest delay.
std::optional<std::chrono::seconds> read_delay(std::string_view digits) {
  // Three digits bound the value at 999 before it is capped: "007" gives 7 seconds and "075" gives
  // 60. An empty string is refused here because all_digits accepts it.
  if (digits.empty() || digits.size() > 3 || !all_digits(digits)) return std::nullopt;
  long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return std::min(std::chrono::seconds{value}, kMaximumEchoDelay);
}

// Out-of-range delays are pulled in, not refused: -5 becomes 0 and 90 becomes 60, so the written
// number is one read_delay accepts.
long clamped_seconds(std::chrono::seconds delay) {
  return static_cast<long>(std::clamp(delay, std::chrono::seconds{0}, kMaximumEchoDelay).count());
}

// The newline keeps the two parts apart; without it station "ab" with text "c" would share a key
// with station "a" and text "bc".
std::string recent_key(std::string_view lowered_station, std::string_view text) {
  std::string key(lowered_station);
  key += '\n';
  key += text;
  return key;
}

constexpr std::string_view kPunctuation = " !#$%&'()*+,-.;<=>?@[\\]^_{|}~";
constexpr std::string_view kCommandTriggers = "?*+;!~#$@&^%|><[";

}  // namespace

// The newline is written even without a delay, so "\nhi" means repeat at once while "5\nhi" means
// after five seconds.
std::string encode_echo_request(const EchoRequest& request) {
  std::string out;
  if (request.delay) out = std::to_string(clamped_seconds(*request.delay));
  out += '\n';
  out += request.text;
  return out;
}

std::optional<EchoRequest> decode_echo_request(std::string_view argument) {
  const std::size_t newline = argument.find('\n');
  // The first newline must follow at most three characters. Later ones belong to the text, which
  // may span lines.
  if (newline == std::string_view::npos || newline > 3) return std::nullopt;
  EchoRequest request;
  if (newline > 0) {
    request.delay = read_delay(argument.substr(0, newline));
    if (!request.delay) return std::nullopt;
  }
  request.text = std::string(argument.substr(newline + 1));
  return request;
}

std::string format_echo_delay_form(std::chrono::seconds delay, std::string_view text) {
  std::string out = "{";
  out += std::to_string(clamped_seconds(delay));
  out += '}';
  out += text;
  return out;
}

// Accepts leading blanks, then a delay in braces: " {5}hi" gives 5 seconds and "hi". The text
// after the brace is kept exactly, including any blank.
std::optional<EchoDelayForm> parse_echo_delay_form(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size() && body[pos] == ' ') ++pos;
  if (pos >= body.size() || body[pos] != '{') return std::nullopt;
  const std::size_t close = body.find('}', pos + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const auto delay = read_delay(body.substr(pos + 1, close - pos - 1));
  if (!delay) return std::nullopt;
  return EchoDelayForm{*delay, std::string(body.substr(close + 1))};
}

// Takes the first word up to a punctuation mark and requires that mark to be a trigger. "allcall?"
// is a command, but "allcall hello" is not, since a blank is no trigger.
bool echo_text_is_command(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  if (start >= text.size()) return false;
  // Characters missing from the punctuation list, such as '/', stay in the word and are judged as
  // part of the callsign.
  const std::size_t mark = text.find_first_of(kPunctuation, start);
  if (mark == std::string_view::npos || mark == start) return false;
  if (kCommandTriggers.find(text[mark]) == std::string_view::npos) return false;
  const std::string word = lowered(text.substr(start, mark - start));
  return word == "allcall" || word == "cqcqcq" || transport::fsq_legacy::is_valid_callsign(word);
}

// An admitted request has no wording and gives an empty view. The others point at string literals,
// so the view never dangles.
std::string_view echo_refusal_text(EchoVerdict verdict) {
  switch (verdict) {
    case EchoVerdict::not_offered: return "not repeating messages";
    case EchoVerdict::relayed: return "not repeating relayed messages";
    case EchoVerdict::busy: return "busy";
    case EchoVerdict::too_long: return "too long";
    case EchoVerdict::duplicate: return "already repeated";
    case EchoVerdict::command: return "not repeating commands";
    case EchoVerdict::too_soon: return "asked too soon, wait a little";
    default: return {};
  }
}

EchoGate::EchoGate(EchoOptions options) : options_(std::move(options)) {}

// The order decides which reason is reported: the same text sent again inside both time limits is
// a duplicate, not too soon. Nothing is recorded here, though expired entries are removed.
EchoVerdict EchoGate::check(std::string_view station, std::string_view text, bool relayed, Clock::time_point now) {
  if (!options_.enabled) return EchoVerdict::not_offered;
  const std::string who = lowered(station);
  if (options_.allow && !options_.allow(who)) return EchoVerdict::not_offered;
  if (relayed) return EchoVerdict::relayed;
  if (echo_text_is_command(text)) return EchoVerdict::command;
  if (options_.max_text_bytes != 0 && text.size() > options_.max_text_bytes) return EchoVerdict::too_long;
  // Must come before the lookups below: they test only whether an entry exists, not its age.
  prune(now);
  if (options_.duplicate_window_s > 0) {
    const std::string key = recent_key(who, text);
    if (std::any_of(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.key == key; }))
      return EchoVerdict::duplicate;
  }
  if (options_.station_interval_s > 0 && last_echo_.contains(who)) return EchoVerdict::too_soon;
  return EchoVerdict::admit;
}

// Each memory is filled only while its limit is switched on.
void EchoGate::record(std::string_view station, std::string_view text, Clock::time_point now) {
  const std::string who = lowered(station);
  if (options_.station_interval_s > 0) {
    // Dropping the station with the oldest echo makes room, which keeps the map within
    // kMaxStations.
    if (last_echo_.size() >= kMaxStations && !last_echo_.empty()) {
      auto oldest = std::min_element(last_echo_.begin(), last_echo_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      last_echo_.erase(oldest);
    }
    last_echo_[who] = now;
  }
  if (options_.duplicate_window_s > 0) {
    recent_.push_back({recent_key(who, text), now});
    while (recent_.size() > kMaxRecent) recent_.pop_front();
  }
}

// A refused request leaves no trace, so asking early does not extend the wait: with a 60-second
// interval, an echo at 0 and a refusal at 30 still allow a new text at 60.
EchoVerdict EchoGate::admit(std::string_view station, std::string_view text, bool relayed, Clock::time_point now) {
  const EchoVerdict verdict = check(station, text, relayed, now);
  if (verdict == EchoVerdict::admit) record(station, text, now);
  return verdict;
}

void EchoGate::prune(Clock::time_point now) {
  const std::chrono::seconds interval{options_.station_interval_s};
  // An entry expires exactly when its age reaches the limit. A limit of 0 clears the memory.
  std::erase_if(last_echo_, [&](const auto& item) { return now - item.second >= interval; });
  const std::chrono::seconds window{options_.duplicate_window_s};
  // Entries are appended as they are recorded, so with times that do not run backwards the oldest
  // is in front and the loop can stop at the first one still fresh.
  while (!recent_.empty() && (now - recent_.front().time >= window || recent_.size() > kMaxRecent))
    recent_.pop_front();
}

}  // namespace tandrel
