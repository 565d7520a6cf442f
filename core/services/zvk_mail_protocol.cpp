#include "core/services/zvk_mail_protocol.h"

#include <type_traits>

#include "core/services/zvk_wire.h"

namespace tandrel::transport {

namespace {

constexpr std::uint8_t kVersion = 0x10;

using zvk_wire::put_string16;
using zvk_wire::put_string8;
using zvk_wire::put_u32;
using zvk_wire::put_u8;
using zvk_wire::Reader;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

bool headlines_valid(const std::vector<ZvkMailHeadline>& headlines) {
  for (const auto& h : headlines) {
    if (!zvk_mail_message_id_valid(h.message_id) || !zvk_mail_callsign_valid(h.origin)) return false;
  }
  return true;
}

bool letter_fields_valid(const std::string& id, const std::string& origin,
                         const std::string& recipient, const std::string& body) {
  return zvk_mail_message_id_valid(id) && zvk_mail_callsign_valid(origin) &&
         zvk_mail_callsign_valid(recipient) && body.size() <= kZvkMailMaxBody;
}

void put_headlines(std::vector<std::uint8_t>& out, const std::vector<ZvkMailHeadline>& headlines) {
  put_u8(out, static_cast<std::uint8_t>(headlines.size()));
  for (const auto& h : headlines) {
    put_string8(out, h.message_id);
    put_string8(out, h.origin);
    put_u32(out, h.inline_size);
  }
}

void put_letter_names(std::vector<std::uint8_t>& out, const std::string& id,
                      const std::string& origin, const std::string& recipient) {
  put_string8(out, id);
  put_string8(out, origin);
  put_string8(out, recipient);
}

void put_digest(std::vector<std::uint8_t>& out, const ZvkMailBodyDigest& digest) {
  out.insert(out.end(), digest.begin(), digest.end());
}

std::vector<ZvkMailHeadline> take_headlines(Reader& r) {
  std::vector<ZvkMailHeadline> headlines;
  const std::size_t count = r.take_u8();
  if (count > kZvkMailMaxHeadlines) {
    r.fail();
    return headlines;
  }
  for (std::size_t i = 0; i < count && !r.failed(); ++i) {
    ZvkMailHeadline h;
    h.message_id = r.take_string8(kZvkMailMaxMessageId);
    h.origin = r.take_string8(kZvkMailMaxCallsign);
    h.inline_size = r.take_u32();
    headlines.push_back(std::move(h));
  }
  return headlines;
}

void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailAnnounce& m) {
  put_headlines(out, m.headlines);
}
void encode_fields(std::vector<std::uint8_t>&, const ZvkMailQuery&) {}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailEnumerate& m) {
  put_headlines(out, m.headlines);
  put_u8(out, m.more ? 1 : 0);
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailFetch& m) {
  put_string8(out, m.message_id);
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailDeliver& m) {
  put_letter_names(out, m.message_id, m.origin, m.final_recipient);
  put_u8(out, m.body_kind);
  put_u32(out, m.object_id);
  put_u32(out, m.sent_at_min);
  put_string16(out, m.body);
  if ((m.body_kind == 1 || m.body_kind == 2) && m.body_size != 0) {
    put_u32(out, m.body_size);
    put_digest(out, m.body_digest);
  }
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailAck& m) {
  put_string8(out, m.message_id);
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailDeposit& m) {
  put_letter_names(out, m.message_id, m.origin, m.final_recipient);
  put_u32(out, m.sent_at_min);
  put_u32(out, m.expires_at_min);
  put_string16(out, m.body);
  if (m.body_kind == 1 || m.body_kind == 2) {
    put_u8(out, m.body_kind);
    put_u32(out, m.object_id);
    if (m.body_size != 0) {
      put_u32(out, m.body_size);
      put_digest(out, m.body_digest);
    }
  }
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailDepositAck& m) {
  put_string8(out, m.message_id);
  put_u8(out, m.accepted ? 1 : 0);
}
void encode_fields(std::vector<std::uint8_t>& out, const ZvkMailDeliveredNotice& m) {
  put_string8(out, m.message_id);
}

std::optional<ZvkMailMessage> decode_fields(std::uint8_t type, Reader& r) {
  switch (type) {
    case 0:
      return ZvkMailAnnounce{take_headlines(r)};
    case 1:
      return ZvkMailQuery{};
    case 2: {
      ZvkMailEnumerate m;
      m.headlines = take_headlines(r);
      m.more = r.take_bool();
      return m;
    }
    case 3:
      return ZvkMailFetch{r.take_string8(kZvkMailMaxMessageId)};
    case 4: {
      ZvkMailDeliver m;
      m.message_id = r.take_string8(kZvkMailMaxMessageId);
      m.origin = r.take_string8(kZvkMailMaxCallsign);
      m.final_recipient = r.take_string8(kZvkMailMaxCallsign);
      m.body_kind = r.take_u8();
      if (m.body_kind > 2) r.fail();
      m.object_id = r.take_u32();
      m.sent_at_min = r.take_u32();
      m.body = r.take_string16(kZvkMailMaxBody);
      if ((m.body_kind == 1 || m.body_kind == 2) && r.remaining() > 0) {
        m.body_size = r.take_u32();
        if (m.body_size == 0) r.fail();
        r.take_array(m.body_digest);
      }
      return m;
    }
    case 5:
      return ZvkMailAck{r.take_string8(kZvkMailMaxMessageId)};
    case 6: {
      ZvkMailDeposit m;
      m.message_id = r.take_string8(kZvkMailMaxMessageId);
      m.origin = r.take_string8(kZvkMailMaxCallsign);
      m.final_recipient = r.take_string8(kZvkMailMaxCallsign);
      m.sent_at_min = r.take_u32();
      m.expires_at_min = r.take_u32();
      m.body = r.take_string16(kZvkMailMaxBody);
      if (r.remaining() > 0) {
        m.body_kind = r.take_u8();
        m.object_id = r.take_u32();
        if ((m.body_kind != 1 && m.body_kind != 2) || m.object_id == 0 || !m.body.empty()) r.fail();
        if (r.remaining() > 0) {
          m.body_size = r.take_u32();
          if (m.body_size == 0) r.fail();
          r.take_array(m.body_digest);
        }
      }
      return m;
    }
    case 7: {
      ZvkMailDepositAck m;
      m.message_id = r.take_string8(kZvkMailMaxMessageId);
      m.accepted = r.take_bool();
      return m;
    }
    case 8:
      return ZvkMailDeliveredNotice{r.take_string8(kZvkMailMaxMessageId)};
    default:
      return std::nullopt;
  }
}

}  // namespace

bool zvk_mail_callsign_valid(std::string_view callsign) {
  if (callsign.empty() || callsign.size() > kZvkMailMaxCallsign) return false;
  for (char c : callsign) {
    if (!(c == '-' || c == '/' || is_digit(c) || is_lower(c))) return false;
  }
  return true;
}

bool zvk_mail_message_id_valid(std::string_view id) {
  if (id.empty() || id.size() > kZvkMailMaxMessageId) return false;
  for (char c : id) {
    if (!(c == '#' || c == '-' || c == '.' || c == '/' || is_digit(c) || c == '@' || c == '_' ||
          is_lower(c))) {
      return false;
    }
  }
  return true;
}

std::string make_zvk_mail_message_id(std::string_view callsign, std::uint32_t minute,
                                     std::uint16_t sequence) {
  std::string lowered(callsign);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!zvk_mail_callsign_valid(lowered)) return {};
  std::string id = lowered + "-" + std::to_string(minute) + "-" + std::to_string(sequence);
  return zvk_mail_message_id_valid(id) ? id : std::string{};
}

bool zvk_mail_message_valid(const ZvkMailMessage& message) {
  return std::visit(
      [](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ZvkMailAnnounce>) {
          return !m.headlines.empty() && m.headlines.size() <= kZvkMailMaxHeadlines &&
                 headlines_valid(m.headlines);
        } else if constexpr (std::is_same_v<T, ZvkMailQuery>) {
          return true;
        } else if constexpr (std::is_same_v<T, ZvkMailEnumerate>) {
          return m.headlines.size() <= kZvkMailMaxHeadlines && headlines_valid(m.headlines);
        } else if constexpr (std::is_same_v<T, ZvkMailDeliver>) {
          if (!letter_fields_valid(m.message_id, m.origin, m.final_recipient, m.body)) return false;
          if (m.body_kind == 0) return m.object_id == 0;
          return m.object_id != 0 && m.body.empty();
        } else if constexpr (std::is_same_v<T, ZvkMailDeposit>) {
          if (!letter_fields_valid(m.message_id, m.origin, m.final_recipient, m.body)) return false;
          if (m.body_kind == 0) return !m.body.empty() && m.object_id == 0;
          return m.object_id != 0 && m.body.empty();
        } else {
          return zvk_mail_message_id_valid(m.message_id);
        }
      },
      message);
}

std::vector<std::uint8_t> encode_zvk_mail(const ZvkMailMessage& message) {
  std::vector<std::uint8_t> out{'Z', 'M', kVersion, static_cast<std::uint8_t>(message.index())};
  std::visit([&out](const auto& m) { encode_fields(out, m); }, message);
  zvk_wire::put_crc(out);
  return out;
}

std::optional<ZvkMailMessage> decode_zvk_mail(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> body;
  if (!zvk_wire::open_frame(bytes, 'Z', 'M', kVersion, body)) return std::nullopt;
  Reader r(body);
  auto message = decode_fields(bytes[3], r);
  if (!message || r.failed() || !r.at_end()) return std::nullopt;
  if (!zvk_mail_message_valid(*message)) return std::nullopt;
  return message;
}

std::string zvk_mail_message_words(const ZvkMailMessage& message) {
  static constexpr const char* kWords[] = {
      "mail ANNOUNCE", "mail QUERY", "mail ENUMERATE",   "mail FETCH",           "mail DELIVER",
      "mail ACK",      "mail DEPOSIT", "mail DEPOSIT ACK", "mail DELIVERED NOTICE"};
  return kWords[message.index()];
}

}  // namespace tandrel::transport
