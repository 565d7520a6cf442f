// What the channel log shows for each HX48 frame heard or sent.

#include <algorithm>
#include <utility>

#include "core/hx48/hx48_service_session.h"
#include "core/hx48/zvk_file_adapter.h"
#include "core/services/capability_record.h"
#include "core/services/zvk_mail_protocol.h"

namespace tandrel {

// Translates the older capability word bit by bit into a CapabilityRecord. Bits without a row in
// the table, such as 0x0100, are dropped. For example, word 0x0021 with a hop limit of 20 yields
// verified chat plus relays, and relay_hops becomes 14.
CapabilityRecord capability_record_from_hx48(std::uint16_t word, std::uint8_t hop_limit) {
  static constexpr std::pair<std::uint16_t, std::uint16_t> kWordBits[] = {
      {0x0001, kCapabilityVerifiedChat}, {0x0002, kCapabilityStationActions}, {0x0004, kCapabilityFiles},
      {0x0008, kCapabilityMail},         {0x0010, kCapabilityReceipts},       {0x0020, kCapabilityRelays},
      {0x0040, kCapabilityHeardList},    {0x0080, kCapabilityMailbox},        {0x0200, kCapabilitySharesFiles},
  };
  CapabilityRecord record;
  for (const auto& [from, to] : kWordBits) {
    if ((word & from) != 0) record.capabilities = static_cast<std::uint16_t>(record.capabilities | to);
  }
  // The hop limit counts only when the relay bit is set; otherwise relay_hops keeps the record's
  // default. Values above 14 are cut to 14.
  if ((word & 0x0020) != 0) record.relay_hops = std::min<std::uint8_t>(hop_limit, 14);
  return record;
}

}  // namespace tandrel

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Indexed by the numeric value of the action kind, so the order must follow that enum. With 19
// entries, kinds 0 to 18 have words and describe_channel_frame shows anything higher as "unknown
// action". A new kind has to be appended at its own index.
constexpr const char* kHx48ActionWords[] = {
    "signal report", "QTH",          "QTC",           "software",           "time",
    "heard list",    "wake",         "alert",         "mailbox read",       "mailbox list",
    "shared folder list", "shared folder fetch", "link faster", "link slower", "relay request",
    "repeat",        "delayed repeat", "mailbox write", "repeat to all"};

// Indexed by the numeric wire status, 0 to 6, under the same ordering rule as the action words.
constexpr const char* kHx48StatusWords[] = {"ok", "not found", "disabled", "refused", "unsupported", "busy", "error"};

// Indexed by the numeric chat acknowledgment status, 0 to 3.
constexpr const char* kHx48AckWords[] = {"progress", "complete", "cancelled", "refused"};

// Groups packet types into the number stored as frame_kind: 1 for chat, 2 for heard lists and
// actions, 3 for control, relay and mail, 4 for files. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new type; a value outside the cases falls
// through to 0.
std::uint32_t hx48_describe_class(thx::Hx48PacketType type) {
  using T = thx::Hx48PacketType;
  switch (type) {
    case T::chat:
    case T::verified_chat:
      return 1;
    case T::heard_list_request:
    case T::heard_list:
    case T::action_request:
    case T::action_answer:
      return 2;
    case T::capability_request:
    case T::capabilities:
    case T::presence:
    case T::chat_ack:
    case T::relay:
    case T::delivery_receipt:
    case T::mail:
      return 3;
    case T::file:
      return 4;
  }
  return 0;
}

}  // namespace

// Gives the " 2/3" suffix for index 1 of 3: the wire index is zero-based, the shown one starts at
// 1. The leading space lets the caller append it directly to the type words, and a message in a
// single piece gets no suffix.
std::string fragment_words(std::uint8_t index, std::uint8_t count) {
  if (count <= 1) return {};
  std::string words = " ";
  words += std::to_string(static_cast<unsigned>(index) + 1);
  words += '/';
  words += std::to_string(count);
  return words;
}

// Changes A to Z only and ignores the locale, so digits, signs and the bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Bytes that are not valid UTF-8 give an empty string, so the log shows no text for them rather
// than broken characters.
std::string channel_text_of(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !thx::valid_utf8(bytes)) return {};
  return {bytes.begin(), bytes.end()};
}

// Fills the fields common to all frames first, then lets the switch refine summary, text and file
// reference by type. The action, chat and acknowledgment cases read their fields with std::get,
// which throws if the variant holds another alternative, so packet.fields must match packet.type.
ZvkChannelFrame describe_channel_frame(const thx::Hx48Packet& packet, bool transmitted) {
  using T = thx::Hx48PacketType;
  ZvkChannelFrame frame;
  frame.direction = transmitted ? 1 : 0;
  frame.station = packet.source;
  frame.destination = packet.destination;
  frame.summary = std::string(thx::hx48_packet_type_words(packet.type));
  frame.payload_bytes = packet.payload.size();
  frame.frame_kind = hx48_describe_class(packet.type);
  if (const auto* live = std::get_if<thx::Hx48ChatLiveFields>(&packet.fields)) {
    frame.message_id = live->message_id;
  } else if (const auto* verified = std::get_if<thx::Hx48ChatVerifiedFields>(&packet.fields)) {
    frame.message_id = verified->message_id;
  } else if (const auto* ack = std::get_if<thx::Hx48ChatAckFields>(&packet.fields)) {
    frame.message_id = ack->message_id;
  }
  // The capability record extension is preferred. The older word is read only for a capabilities
  // packet whose extension is absent or does not decode; a presence packet in that state is left
  // without a record.
  if (packet.type == T::capabilities || packet.type == T::presence) {
    if (const auto* ext = thx::hx48_find_extension(packet, thx::kHx48TagCapabilityRecord)) {
      frame.capability_record = decode_capability_record(ext->value);
    }
    if (packet.type == T::capabilities && !frame.capability_record) {
      if (const auto* fields = std::get_if<thx::Hx48CapabilityResponseFields>(&packet.fields)) {
        frame.capability_record = capability_record_from_hx48(fields->capability_bits, fields->maximum_relay_hops);
      }
    }
  }
  switch (packet.type) {
    case T::presence:
      frame.text = channel_text_of(packet.payload);
      break;
    case T::heard_list: {
      std::vector<thx::Hx48HeardEntry> entries;
      // The count comes from the decoded entries, so a payload that fails to decode is named as
      // such instead of being shown as an empty list.
      if (!thx::decode_hx48_heard_entries(packet.payload, entries)) {
        frame.summary = "heard list (undecodable)";
      } else {
        frame.summary = "heard list, ";
        frame.summary += std::to_string(entries.size());
        frame.summary += entries.size() == 1 ? " station" : " stations";
      }
      break;
    }
    case T::action_request: {
      const auto& fields = std::get<thx::Hx48ActionRequestFields>(packet.fields);
      const auto kind = static_cast<std::size_t>(fields.kind);
      frame.summary = "action request: ";
      // The kind comes from the received packet and may lie beyond the table, hence the bound
      // check before indexing.
      frame.summary += kind < std::size(kHx48ActionWords) ? kHx48ActionWords[kind] : "unknown action";
      frame.text = channel_text_of(packet.payload);
      break;
    }
    case T::action_answer: {
      const auto& fields = std::get<thx::Hx48ActionResponseFields>(packet.fields);
      const auto status = static_cast<std::size_t>(fields.status);
      frame.summary = "action answer: ";
      frame.summary += status < std::size(kHx48StatusWords) ? kHx48StatusWords[status] : "unknown status";
      frame.text = channel_text_of(packet.payload);
      break;
    }
    case T::chat:
      // Appended to the type words already in summary, while most other cases replace them.
      frame.summary += fragment_words(std::get<thx::Hx48ChatLiveFields>(packet.fields).fragment_index,
                                      std::get<thx::Hx48ChatLiveFields>(packet.fields).fragment_count);
      frame.text = channel_text_of(packet.payload);
      break;
    case T::verified_chat:
      frame.summary += fragment_words(std::get<thx::Hx48ChatVerifiedFields>(packet.fields).fragment_index,
                                      std::get<thx::Hx48ChatVerifiedFields>(packet.fields).fragment_count);
      frame.text = channel_text_of(packet.payload);
      break;
    case T::chat_ack: {
      const auto status = static_cast<std::size_t>(std::get<thx::Hx48ChatAckFields>(packet.fields).status);
      frame.summary = "chat acknowledgment: ";
      frame.summary += status < std::size(kHx48AckWords) ? kHx48AckWords[status] : "unknown";
      break;
    }
    case T::relay: {
      thx::Hx48Packet inner;
      // A relay's payload is itself an encoded packet. It is opened one level deep, so a relay
      // inside a relay is named by its type alone. The station, destination and payload size in
      // the frame stay those of the outer packet.
      if (thx::decode_hx48_packet(packet.payload, inner) != thx::Hx48DecodeResult::ok) {
        frame.summary = "relay (undecodable)";
        break;
      }
      frame.summary = "relay of ";
      frame.summary += thx::hx48_packet_type_words(inner.type);
      frame.summary += " from ";
      frame.summary += ascii_lower(inner.source);
      frame.summary += " to ";
      frame.summary += inner.destination.empty() ? std::string("allcall") : ascii_lower(inner.destination);
      // Text is taken from an inner plain chat only; an inner verified chat appears in the summary
      // without its words.
      if (inner.type == T::chat) frame.text = channel_text_of(inner.payload);
      break;
    }
    case T::file: {
      const auto message = thx::decode_hx48_file_message(packet.payload);
      if (!message) {
        frame.summary = "file (undecodable)";
        break;
      }
      frame.summary = transport::zvk_file_message_words(*message);
      if (const auto* offer = std::get_if<transport::ZvkFileOffer>(&*message)) {
        // Session in the low bits, object from bit 32 upward: session 5 and object 2 give
        // 0x200000005. Widening to 64 bits must come before the shift, because shifting a 32-bit
        // value by 32 is undefined. The other message kinds below use the same layout, so equal
        // ids lead to the same reference.
        frame.file_reference = offer->session_id | (std::uint64_t{offer->manifest.object_id} << 32);
        const auto& name = offer->manifest.file_name;
        frame.text = channel_text_of(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
      } else {
        std::visit(
            [&](const auto& m) {
              // Checked at compile time for each message kind. Kinds without an object_id leave
              // file_reference at its default.
              if constexpr (requires { m.object_id; }) {
                frame.file_reference = m.session_id | (std::uint64_t{m.object_id} << 32);
              }
            },
            *message);
      }
      break;
    }
    case T::mail: {
      const auto message = transport::decode_zvk_mail(packet.payload);
      frame.summary = message ? transport::zvk_mail_message_words(*message) : std::string("mail (undecodable)");
      break;
    }
    // The remaining types keep the plain type words set at the top.
    default:
      break;
  }
  return frame;
}

}  // namespace tandrel::hx48
