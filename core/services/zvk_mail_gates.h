#pragma once

// What the custody manager's hosts apply to its output before it goes on
// the air: a limiter on automatic declines, and a gate that spaces and
// staggers answers to undirected mail queries so that several custodians
// answering one asker do not collide.

#include <chrono>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/services/zvk_mail_custody_manager.h"

namespace tandrel::transport {

class ZvkMailDeclineLimiter {
 public:
  // True when a decline to this station may be sent now; it is then
  // counted against the station's base callsign for 60 s.
  bool permit(const std::string& station, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> recent_declines;
};

struct UndirectedMailAnswerGate {
  bool enabled{true};
  std::int64_t answer_jitter_ms{10000};
  std::int64_t answer_spacing_s{60};
  std::uint64_t max_waiting{8};
  // Read by the hosts: a held answer later than this is dropped, not sent.
  std::int64_t stale_after_s{30};
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> answered;

  // When to send the answer to `asker`; empty: do not answer.
  std::optional<std::chrono::steady_clock::time_point> admit(
      std::string_view own, std::string_view asker, std::uint64_t waiting,
      std::chrono::steady_clock::time_point now);

  static std::string lowered(std::string_view text);
};

// An answer to an undirected mail query waiting for the time its gate gave.
struct ZvkHeldMailAnswer {
  ZvkMailAction action;
  std::chrono::steady_clock::time_point release_at{};
};

// Remembers who waits for an answer to an undirected query ("allcall" or no
// destination) and forgets a station that asked this station directly. At
// most 256 askers are kept; the set is emptied when it would grow past that.
void zvk_mail_note_query(std::unordered_set<std::string>& askers, std::string_view destination,
                         std::string_view asker, std::string_view own);

// Every action the manager has, in its order. An enumeration for a station
// waiting in `askers` is an answer to its undirected query: the gate decides
// when it may go, and it waits in `held` until then. Held answers whose time
// has come follow at the end; those older than `life` past their time are
// dropped.
std::vector<ZvkMailAction> zvk_mail_take_actions(ZvkMailCustodyManager& mail, std::unordered_set<std::string>& askers,
                                                 UndirectedMailAnswerGate& gate, std::deque<ZvkHeldMailAnswer>& held,
                                                 std::string_view own, std::chrono::seconds life,
                                                 std::chrono::steady_clock::time_point now);

// Whether a and b name the same station apart from SSID, portable prefixes
// and suffixes and letter case.
bool zvk_mail_origin_is(std::string_view a, std::string_view b);

}  // namespace tandrel::transport
