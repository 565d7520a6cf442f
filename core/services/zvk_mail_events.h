#pragma once

// What a custody mail manager reports to its host. Kept apart from the
// manager so that session event variants can carry it without pulling in
// the whole manager.

#include <array>
#include <cstdint>
#include <string>

namespace tandrel::transport {

// The first eight bytes of the SHA-256 of a letter's body object.
using ZvkMailBodyDigest = std::array<std::uint8_t, 8>;

enum class ZvkMailEventType : std::uint8_t {
  letter_received = 0,
  body_offered = 1,
  query_answered = 2,
  query_unanswered = 3,
  receipt = 4,
  body_to_send = 5,
  body_rebind_needed = 6,
  delivered = 7,
  expired = 8,
  cancelled = 9,
  no_answer = 10,
  announcing = 11,
  delivered_notice = 12,
  transferred = 13,
  record_updated = 14,
  deposit_offered = 15,
};

struct ZvkMailEvent {
  ZvkMailEventType type{ZvkMailEventType::letter_received};
  std::string message_id;
  std::string peer;
  std::string origin;
  std::string final_recipient;
  std::string body;
  std::uint32_t sent_at_min{0};
  std::uint32_t object_id{0};
  std::uint8_t body_kind{1};
  std::uint32_t body_size{0};
  ZvkMailBodyDigest body_digest{};
  std::uint32_t expires_at_min{0};
  bool unsolicited{false};
};

}  // namespace tandrel::transport
