/*
 * Reads signal figures and heard lists out of reply text and keeps a directed graph of who hears
 * whom. The text parsers return nullopt for wording they cannot use; a parsed list goes through
 * add_report, which works out a time for each entry and hands it to the edge update. Updates look
 * up the hearer and heard pair, append an edge if there is none, and otherwise compare evidence
 * times to decide what changes.
 */
#include "core/station/network_map.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/station/callsign.h"

namespace tandrel {
namespace {

bool map_is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool map_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool map_is_digit(char c) { return c >= '0' && c <= '9'; }
char map_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && map_is_c_space(text[begin])) ++begin;
  while (end > begin && map_is_c_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Finite readings outside this range are pulled to its ends rather than rejected.
constexpr double kMinSnr = -40.0;
constexpr double kMaxSnr = 60.0;


// '12m ago' gives 12. The suffix is five characters, so a minimum length of six demands at least
// one before it and keeps the subtraction from wrapping.
std::optional<std::uint16_t> minutes_from_age(std::string_view time_text) {
  constexpr std::string_view kAgo = "m ago";
  if (time_text.size() < 6 || time_text.substr(time_text.size() - kAgo.size()) != kAgo) {
    return std::nullopt;
  }
  const std::string digits = trim(time_text.substr(0, time_text.size() - kAgo.size()));
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!map_is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow value.
    if (value > 65534) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Expects station, time and SNR separated by commas; anything after a third comma is ignored. 'no
// snr' gives an entry without a figure, while an unreadable figure rejects the whole line.
std::optional<HeardEntry> parse_heard_line(std::string_view line) {
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::size_t third = line.find(',', second + 1);
  const std::string station_field = trim(line.substr(0, first));
  const std::string time_field = trim(line.substr(first + 1, second - first - 1));
  const std::string snr_field =
      trim(line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                   : third - second - 1));
  HeardEntry entry;
  entry.station = normalize_callsign(station_field);
  if (entry.station.empty() || !is_valid_callsign(entry.station)) return std::nullopt;
  entry.time_text = time_field;
  // Stays empty for clock times such as '14:05', which add_report resolves from time_text instead.
  entry.minutes_ago = minutes_from_age(time_field);
  if (snr_field != "no snr") {
    // Trailing letters are taken as a unit, so '-12dB' is parsed as '-12'.
    std::string_view number(snr_field);
    while (!number.empty() && map_is_alpha(number.back())) number.remove_suffix(1);
    entry.snr_db = parse_reported_snr(number);
    if (!entry.snr_db) return std::nullopt;
  }
  return entry;
}

// Rounds down where C++ division rounds toward zero: -1 / 86400 gives -1, not 0, so times before
// the epoch fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<double> clamped_snr_reading(std::optional<double> snr) {
  if (!snr || !std::isfinite(*snr)) return std::nullopt;
  return std::min(std::max(*snr, kMinSnr), kMaxSnr);
}

// Anything above the range top comes back as one dB over it, and above_range forces this even
// without a reading. Other finite readings pass unclamped.
std::optional<double> answered_snr_db(std::optional<double> snr, bool above_range) {
  const bool finite = snr && std::isfinite(*snr);
  if (above_range || (finite && *snr > kSnrRangeTopDb)) return kSnrRangeTopDb + 1.0;
  if (!finite) return std::nullopt;
  return snr;
}

// Checks the characters before converting, since from_chars would also take words such as 'inf'.
// The trimmed text must be a plain decimal; exponents and units give nullopt, and the result is
// clamped.
std::optional<double> parse_reported_snr(std::string_view text) {
  const std::string s = trim(text);
  std::size_t i = 0;
  // from_chars accepts a leading minus but no plus, so the plus is stepped over.
  if (i < s.size() && s[i] == '+') ++i;
  const std::size_t number_start = i;
  if (i < s.size() && s[i] == '-') ++i;
  bool digit = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (map_is_digit(s[i])) {
      digit = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0.0;
  const char* begin = s.data() + number_start;
  const char* end = s.data() + s.size();
  const auto result = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return clamped_snr_reading(value);
}

// Finds the first 'snr' in any letter case and reads the number behind it: 'SNR: -12 dB' gives
// -12. Later occurrences are not tried if that one has no number.
std::optional<double> parse_signal_report_reply(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (map_lower_ascii(text[i]) == 's' && map_lower_ascii(text[i + 1]) == 'n' && map_lower_ascii(text[i + 2]) == 'r') {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 3;
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '=')) ++i;
  if (i >= text.size()) return std::nullopt;
  const std::size_t start = i;
  if (text[i] == '+' || text[i] == '-') ++i;
  // Marks where the digits must begin, so a sign alone is rejected below.
  const std::size_t run = i;
  while (i < text.size() && (map_is_digit(text[i]) || text[i] == '.')) ++i;
  if (i == run) return std::nullopt;
  return parse_reported_snr(text.substr(start, i - start));
}

// With the header, unusable lines are skipped and the result is a list, even an empty one. Without
// it, text counts as a heard list only if it is 'none' or at least one line parses; otherwise
// nullopt lets the caller tell it from an empty list.
std::optional<std::vector<HeardEntry>> parse_heard_list_reply(std::string_view text) {
  constexpr std::string_view kHeader = "Heard:";
  std::vector<HeardEntry> entries;
  std::string_view lines;
  const std::size_t header = text.find(kHeader);
  const bool has_header = header != std::string_view::npos;
  if (has_header) {
    // The rest of the header line is skipped, so entries start on the next line.
    const std::size_t newline = text.find('\n', header + kHeader.size());
    if (newline == std::string_view::npos) return entries;
    lines = text.substr(newline + 1);
  } else {
    if (trim(text) == "none") return entries;
    lines = text;
  }
  std::size_t start = 0;
  while (start <= lines.size()) {
    const std::size_t end = lines.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? lines.size() : end;
    if (auto entry = parse_heard_line(lines.substr(start, stop - start))) {
      entries.push_back(std::move(*entry));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!has_header && entries.empty()) return std::nullopt;
  return entries;
}

// Turns H:MM or HH:MM into the nearest matching moment around the time of receipt. Received at
// 00:10, '23:50' means the day before, 20 minutes ago, not 23 hours and 40 minutes ahead.
std::optional<WallTime> resolve_heard_time(std::string_view time_text, WallTime received) {
  const std::string s = trim(time_text);
  const std::size_t colon = s.find(':');
  // A missing colon gives npos and fails here too.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (s.size() != colon + 3) return std::nullopt;
  int hours = 0;
  int minutes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == colon) continue;
    if (!map_is_digit(s[i])) return std::nullopt;
    if (i < colon) {
      hours = hours * 10 + (s[i] - '0');
    } else {
      minutes = minutes * 10 + (s[i] - '0');
    }
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  const std::int64_t now_s =
      std::chrono::floor<std::chrono::seconds>(received.time_since_epoch()).count();
  const std::int64_t day = floor_div(now_s, kDay);
  const std::int64_t clock = hours * 3600 + minutes * 60;
  // Same day first, then the day before, then the day after: the first nearest wins.
  const std::int64_t candidates[] = {day * kDay + clock, (day - 1) * kDay + clock,
                                     (day + 1) * kDay + clock};
  std::int64_t best = candidates[0];
  for (std::int64_t c : candidates) {
    // The strict comparison keeps the earlier candidate on a tie: at 12:00, '00:00' stays on the
    // same day.
    if (std::llabs(c - now_s) < std::llabs(best - now_s)) best = c;
  }
  return WallTime(std::chrono::seconds(best));
}

// The pair is directional: a hearing b and b hearing a are separate edges. The pointer holds only
// until the next append, which may move the edges.
NetworkEdge* NetworkMap::find(const std::string& hearer, const std::string& heard) {
  for (auto& edge : edge_list_) {
    if (edge.hearer == hearer && edge.heard == heard) return &edge;
  }
  return nullptr;
}

// Does not look for duplicates; callers search first so that each pair has one edge.
NetworkEdge& NetworkMap::append(const std::string& hearer, const std::string& heard) {
  NetworkEdge fresh;
  fresh.hearer = hearer;
  fresh.heard = heard;
  edge_list_.push_back(std::move(fresh));
  return edge_list_.back();
}

// Evidence at least as new as the edge replaces its reading, even with an empty one; older
// evidence changes nothing. The confirmed flag is left alone.
void NetworkMap::add_own_observation(const std::string& hearer, const std::string& heard,
                                     std::optional<double> snr_db, WallTime heard_at,
                                     bool snr_above_range) {
  NetworkEdge* edge = find(hearer, heard);
  if (edge == nullptr) {
    edge = &append(hearer, heard);
  } else if (heard_at < edge->heard_at) {
    return;
  }
  edge->snr_db = clamped_snr_reading(snr_db);
  edge->snr_above_range = snr_above_range;
  edge->heard_at = heard_at;
  edge->received_at = heard_at;
  edge->by_their_clock = false;
  edge->first_hand = true;
}

// Records that one station evidently received another, without a figure. A missing heard_at dates
// the evidence to now; empty names and links from a station to itself are ignored.
void NetworkMap::add_heard_us(const std::string& hearer, const std::string& heard, WallTime now,
                              const std::string& wording, std::optional<WallTime> heard_at) {
  if (hearer.empty() || heard.empty() || hearer == heard) return;
  const WallTime t = heard_at.value_or(now);
  NetworkEdge* edge = find(hearer, heard);
  if (edge == nullptr) {
    NetworkEdge& fresh = append(hearer, heard);
    fresh.heard_at = t;
    fresh.received_at = now;
    fresh.by_their_clock = heard_at.has_value();
    fresh.confirmed = true;
    fresh.confirmed_by = wording;
    return;
  }
  // Set before the age check, so older evidence still confirms the link.
  edge->confirmed = true;
  // A proof never overrides a reading.
  if (t < edge->heard_at || edge->snr_db.has_value()) return;
  edge->heard_at = t;
  edge->received_at = now;
  edge->by_their_clock = heard_at.has_value();
  edge->first_hand = false;
  edge->confirmed_by = wording;
}

void NetworkMap::add_their_report_of_us(const std::string& hearer, const std::string& heard,
                                        double snr_db, WallTime now,
                                        std::optional<WallTime> heard_at) {
  if (hearer.empty() || heard.empty() || hearer == heard) return;
  // A figure that is not finite cannot be stored, but the report still shows that the station was
  // heard.
  if (!std::isfinite(snr_db)) {
    add_heard_us(hearer, heard, now, std::string(), heard_at);
    return;
  }
  const WallTime t = heard_at.value_or(now);
  NetworkEdge* edge = find(hearer, heard);
  if (edge == nullptr) {
    edge = &append(hearer, heard);
  } else {
    edge->confirmed = true;
    if (t < edge->heard_at) {
      // Newer evidence without a figure (a proof, a carriage) leaves the
      // link's only figure to this report: the link shows it, at its newer time.
      if (!edge->snr_db) {
        edge->snr_db = clamped_snr_reading(snr_db);
        edge->snr_above_range = false;
      }
      return;
    }
  }
  edge->snr_db = clamped_snr_reading(snr_db);
  // The flag belongs to the reading it was stored with, so a new figure resets it.
  edge->snr_above_range = false;
  edge->heard_at = t;
  edge->received_at = now;
  edge->by_their_clock = heard_at.has_value();
  edge->first_hand = false;
  edge->confirmed = true;
}

// The time and origin flags change only for evidence at least as new as the edge; a missing
// heard_at counts as now.
void NetworkMap::add_reported_edge(const std::string& hearer, const std::string& heard,
                                   std::optional<double> snr_db, WallTime now,
                                   std::optional<WallTime> heard_at, bool exact_time) {
  if (hearer.empty() || heard.empty() || hearer == heard) return;
  const WallTime t = heard_at.value_or(now);
  const std::optional<double> reading = clamped_snr_reading(snr_db);
  NetworkEdge* edge = find(hearer, heard);
  if (edge == nullptr) {
    edge = &append(hearer, heard);
  } else if (t < edge->heard_at) {
    // An older figure still fills a link that newer evidence left without one.
    if (!edge->snr_db && reading) edge->snr_db = reading;
    return;
  }
  // A report without a figure (a relay carrying the heard station's traffic)
  // shows the link is alive; it does not take away the figure it had.
  if (reading || !edge->snr_db) edge->snr_db = reading;
  edge->heard_at = t;
  edge->received_at = now;
  // Needs both conditions: a time computed from an age in minutes rests on our time of receipt,
  // not on their clock.
  edge->by_their_clock = heard_at.has_value() && exact_time;
  edge->first_hand = false;
}

// Ages are subtracted from the time of receipt, so '25m ago' received at 14:00 gives 13:35. Time
// text that cannot be resolved passes on an empty time, which the edge update treats as now.
void NetworkMap::add_report(const std::string& reporter, const std::vector<HeardEntry>& entries,
                            WallTime now) {
  // Remembered even for an empty list, so a station that heard nobody still counts as having
  // reported.
  if (!has_reported(reporter)) reporters_.push_back(reporter);
  for (const auto& entry : entries) {
    std::optional<WallTime> heard_at;
    bool exact = false;
    if (entry.minutes_ago) {
      heard_at = now - std::chrono::minutes(*entry.minutes_ago);
    } else {
      heard_at = resolve_heard_time(entry.time_text, now);
      exact = true;
    }
    add_reported_edge(reporter, entry.station, entry.snr_db, now, heard_at, exact);
  }
}

// Returns a copy, which later updates do not change.
std::vector<NetworkEdge> NetworkMap::edges() const { return edge_list_; }

// Lists each name once, in order of first appearance, with an edge's hearer before its heard
// station.
std::vector<std::string> NetworkMap::stations() const {
  std::vector<std::string> names;
  const auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& edge : edge_list_) {
    add(edge.hearer);
    add(edge.heard);
  }
  return names;
}

// Compares exact spelling, so callers must use the same form as in add_report.
bool NetworkMap::has_reported(const std::string& station) const {
  return std::find(reporters_.begin(), reporters_.end(), station) != reporters_.end();
}

}  // namespace tandrel
