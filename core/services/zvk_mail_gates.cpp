#include "core/services/zvk_mail_gates.h"

#include <algorithm>

#include "core/station/callsign.h"

namespace tandrel::transport {

namespace {

constexpr std::size_t kTableLimit = 256;
constexpr auto kDeclineSpacing = std::chrono::seconds(60);

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t splitmix64_finish(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

bool ZvkMailDeclineLimiter::permit(const std::string& station,
                                   std::chrono::steady_clock::time_point now) {
  std::erase_if(recent_declines, [now](const auto& kv) {
    return kv.second > now || now - kv.second >= kDeclineSpacing;
  });
  const std::string key = callsign_base(station);
  if (recent_declines.count(key) != 0) return false;
  if (recent_declines.size() >= kTableLimit) return false;
  recent_declines.emplace(key, now);
  return true;
}

std::string UndirectedMailAnswerGate::lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> UndirectedMailAnswerGate::admit(
    std::string_view own, std::string_view asker, std::uint64_t waiting,
    std::chrono::steady_clock::time_point now) {
  if (!enabled) return now;
  if (waiting >= max_waiting) return std::nullopt;
  const std::string key = "mail|" + lowered(asker);
  const auto spacing = std::chrono::seconds(answer_spacing_s);
  while (!answered.empty() && now - answered.front().second >= spacing) answered.pop_front();
  if (std::any_of(answered.begin(), answered.end(),
                  [&key](const auto& entry) { return entry.first == key; })) {
    return std::nullopt;
  }
  if (answered.size() >= kTableLimit) answered.pop_front();
  answered.emplace_back(key, now);
  if (answer_jitter_ms <= 0) return now;
  std::uint64_t h = fnv1a(0xcbf29ce484222325ULL, lowered(own));
  h = fnv1a(h, std::string_view("\x1F", 1));
  h = splitmix64_finish(fnv1a(h, key));
  const auto d = h % static_cast<std::uint64_t>(answer_jitter_ms + 1);
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(d));
}

bool zvk_mail_origin_is(std::string_view a, std::string_view b) {
  const std::string base = callsign_base(b);
  if (base.empty()) return false;
  return callsign_base(a) == base;
}

void zvk_mail_note_query(std::unordered_set<std::string>& askers, std::string_view destination,
                         std::string_view asker, std::string_view own) {
  const std::string to = UndirectedMailAnswerGate::lowered(destination);
  const std::string lowered_asker = UndirectedMailAnswerGate::lowered(asker);
  if (to.empty() || to == "allcall") {
    if (askers.size() > kTableLimit - 1) askers.clear();
    askers.insert(lowered_asker);
  } else if (to == UndirectedMailAnswerGate::lowered(own)) {
    askers.erase(lowered_asker);
  }
}

std::vector<ZvkMailAction> zvk_mail_take_actions(ZvkMailCustodyManager& mail, std::unordered_set<std::string>& askers,
                                                 UndirectedMailAnswerGate& gate, std::deque<ZvkHeldMailAnswer>& held,
                                                 std::string_view own, std::chrono::seconds life,
                                                 std::chrono::steady_clock::time_point now) {
  std::vector<ZvkMailAction> actions;
  while (auto action = mail.poll_action()) {
    if (std::holds_alternative<ZvkMailEnumerate>(action->message) &&
        askers.erase(UndirectedMailAnswerGate::lowered(action->station)) > 0) {
      if (const auto release = gate.admit(own, action->station, held.size(), now)) {
        held.push_back({std::move(*action), *release});
      }
      continue;
    }
    actions.push_back(std::move(*action));
  }
  for (auto it = held.begin(); it != held.end();) {
    if (it->release_at + life < now) {
      it = held.erase(it);
    } else if (it->release_at <= now) {
      actions.push_back(std::move(it->action));
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  return actions;
}

}  // namespace tandrel::transport
