#pragma once

// The Zvk mail messages: the whole vocabulary of custody mail, their rules
// and the one binary form every bearer carries ("ZM", version 0x10).
// Writers do not validate; callers check zvk_mail_message_valid first.
// Readers never throw and refuse anything that breaks the rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/services/zvk_mail_events.h"

namespace tandrel::transport {

inline constexpr std::size_t kZvkMailMaxBody = 768;
inline constexpr std::size_t kZvkMailMaxHeadlines = 8;
inline constexpr std::size_t kZvkMailMaxMessageId = 40;
inline constexpr std::size_t kZvkMailMaxCallsign = 20;

struct ZvkMailHeadline {
  std::string message_id;
  std::string origin;
  std::uint32_t inline_size{0};
  bool operator==(const ZvkMailHeadline&) const = default;
};

struct ZvkMailAnnounce {
  std::vector<ZvkMailHeadline> headlines;
  bool operator==(const ZvkMailAnnounce&) const = default;
};

struct ZvkMailQuery {
  bool operator==(const ZvkMailQuery&) const = default;
};

struct ZvkMailEnumerate {
  std::vector<ZvkMailHeadline> headlines;
  bool more{false};
  bool operator==(const ZvkMailEnumerate&) const = default;
};

struct ZvkMailFetch {
  std::string message_id;
  bool operator==(const ZvkMailFetch&) const = default;
};

struct ZvkMailDeliver {
  std::string message_id;
  std::string origin;
  std::string final_recipient;
  std::uint8_t body_kind{0};
  std::uint32_t object_id{0};
  std::uint32_t sent_at_min{0};
  std::string body;
  std::uint32_t body_size{0};
  ZvkMailBodyDigest body_digest{};
  bool operator==(const ZvkMailDeliver&) const = default;
};

struct ZvkMailAck {
  std::string message_id;
  bool operator==(const ZvkMailAck&) const = default;
};

struct ZvkMailDeposit {
  std::string message_id;
  std::string origin;
  std::string final_recipient;
  std::uint32_t sent_at_min{0};
  std::uint32_t expires_at_min{0};
  std::string body;
  std::uint8_t body_kind{0};
  std::uint32_t object_id{0};
  std::uint32_t body_size{0};
  ZvkMailBodyDigest body_digest{};
  bool operator==(const ZvkMailDeposit&) const = default;
};

struct ZvkMailDepositAck {
  std::string message_id;
  bool accepted{false};
  bool operator==(const ZvkMailDepositAck&) const = default;
};

struct ZvkMailDeliveredNotice {
  std::string message_id;
  bool operator==(const ZvkMailDeliveredNotice&) const = default;
};

// The variant index is the type byte on the wire.
using ZvkMailMessage =
    std::variant<ZvkMailAnnounce, ZvkMailQuery, ZvkMailEnumerate, ZvkMailFetch, ZvkMailDeliver,
                 ZvkMailAck, ZvkMailDeposit, ZvkMailDepositAck, ZvkMailDeliveredNotice>;

std::vector<std::uint8_t> encode_zvk_mail(const ZvkMailMessage& message);
std::optional<ZvkMailMessage> decode_zvk_mail(std::span<const std::uint8_t> bytes);

bool zvk_mail_message_valid(const ZvkMailMessage& message);
std::string zvk_mail_message_words(const ZvkMailMessage& message);

bool zvk_mail_message_id_valid(std::string_view id);
bool zvk_mail_callsign_valid(std::string_view callsign);

// "<lower-cased callsign>-<minute>-<sequence>", or empty when the callsign
// cannot be a mail callsign.
std::string make_zvk_mail_message_id(std::string_view callsign, std::uint32_t minute,
                                     std::uint16_t sequence);

}  // namespace tandrel::transport
