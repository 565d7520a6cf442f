/*
 * Writes a packet as one frame body and reads one back, and does the same for the entries of a
 * heard list. Both directions look up the packet type in one table, which gives the width of the
 * fixed fields, the address rule and the variant alternative, so a new type starts there. The
 * encoder checks and measures the whole packet before it writes a byte. The decoder walks the same
 * layout: five fixed bytes, two length-prefixed names, fixed fields, extensions up to the header
 * length, then payload to the end. Nothing is kept between calls.
 */
#include "core/hx48/hx48_envelope.h"

#include <algorithm>
#include <type_traits>

#include "core/ax25/tdn2_packet.h"
#include "core/services/zvk_wire.h"

namespace tandrel::transport::hx48 {
namespace {

// What the destination may be; the source must be a callsign whatever the type.
enum class AddressRule : std::uint8_t {
  station = 0,
  station_or_group = 1,
  empty_or_station = 2,
  empty_station_or_group = 3,
  empty = 4,
};

struct Shape {
  // Must equal the bytes put_fields writes for the type, not counting the characters of a relay's
  // previous hop.
  std::size_t fields_width = 0;  // a relay adds its previous-hop name
  AddressRule rule = AddressRule::station;
  bool text_payload = false;  // chat only when it has one fragment
  // Also decides whether tag 2 is the codec's own flag or an ordinary extension.
  bool local_only_allowed = false;
  // Follows the order of the variant's alternatives, so reordering Hx48PacketFields means
  // renumbering the table; 0 is std::monostate, for types without fixed fields.
  std::size_t alternative = 0;  // index into Hx48PacketFields
  std::string_view words;
};

// The decoder passes a type cast from a raw byte, so values outside the enum do arrive; they match
// no case and give nullopt.
std::optional<Shape> shape_for(Hx48PacketType type) {
  using T = Hx48PacketType;
  using R = AddressRule;
  switch (type) {
    case T::capability_request: return Shape{0, R::empty_or_station, false, false, 0, "capability request"};
    case T::capabilities: return Shape{3, R::station, false, false, 1, "capabilities"};
    case T::presence: return Shape{1, R::empty, true, false, 2, "presence"};
    case T::heard_list_request: return Shape{1, R::station, false, false, 3, "heard list request"};
    case T::heard_list: return Shape{0, R::station, false, false, 0, "heard list"};
    case T::action_request: return Shape{5, R::station_or_group, true, true, 7, "action request"};
    case T::action_answer: return Shape{5, R::station, false, true, 8, "action answer"};
    case T::chat: return Shape{6, R::empty_station_or_group, true, true, 4, "chat"};
    // 12 is message id 4, fragment index 1, fragment count 1, message length 2 and CRC 4.
    case T::verified_chat: return Shape{12, R::station, false, true, 5, "verified chat"};
    case T::chat_ack: return Shape{6, R::station, false, true, 6, "chat acknowledgment"};
    // 3 is hop count, hop limit and the length byte of the previous-hop name.
    case T::relay: return Shape{3, R::station, false, false, 9, "relay"};
    case T::delivery_receipt: return Shape{0, R::station, false, true, 0, "delivery receipt"};
    case T::file: return Shape{0, R::station, false, false, 0, "file"};
    case T::mail: return Shape{0, R::empty_station_or_group, false, false, 0, "mail"};
  }
  return std::nullopt;
}

bool address_ok(std::string_view destination, AddressRule rule) {
  const bool empty = destination.empty();
  const bool station = valid_hx48_callsign(destination);
  const bool group = valid_hx48_group_name(destination);
  switch (rule) {
    case AddressRule::station: return station;
    case AddressRule::station_or_group: return station || group;
    case AddressRule::empty_or_station: return empty || station;
    case AddressRule::empty_station_or_group: return empty || station || group;
    case AddressRule::empty: return empty;
  }
  return false;
}

// Gives the one status a detail value may accompany, or nullopt for a value without a rule. Detail
// 6, for example, goes only with busy. It takes the raw byte so that the decoder can ask before
// casting.
std::optional<Hx48ActionStatus> required_status(std::uint8_t detail) {
  switch (detail) {
    case 5:
    case 11: return Hx48ActionStatus::refused;
    case 6:
    case 7:
    case 14: return Hx48ActionStatus::busy;
    case 8:
    case 9:
    case 13: return Hx48ActionStatus::error;
    default: return std::nullopt;
  }
}

// Checks values that the field widths alone do not restrict, for both encoder and decoder. The
// decoder calls it before it has read the extensions, so status_detail is still empty then and the
// decoder compares detail and status itself later.
bool fields_valid(const Hx48Packet& p) {
  if (const auto* chat = std::get_if<Hx48ChatLiveFields>(&p.fields)) {
    // The index counts from 0: with a count of 3, indexes 0 to 2 pass.
    return chat->fragment_count >= 1 && chat->fragment_index < chat->fragment_count;
  }
  if (const auto* chat = std::get_if<Hx48ChatVerifiedFields>(&p.fields)) {
    return chat->fragment_count >= 1 && chat->fragment_index < chat->fragment_count;
  }
  if (const auto* ack = std::get_if<Hx48ChatAckFields>(&p.fields)) {
    return static_cast<std::uint8_t>(ack->status) <= 3;
  }
  if (const auto* req = std::get_if<Hx48ActionRequestFields>(&p.fields)) {
    // 18 is the highest Hx48ActionKind; a new kind is refused in both directions until this limit
    // is raised.
    if (static_cast<std::uint8_t>(req->kind) > 18) return false;
    // A group may be asked only for a signal report; other kinds need a single station.
    return !valid_hx48_group_name(p.destination) || req->kind == Hx48ActionKind::signal_report;
  }
  if (const auto* ans = std::get_if<Hx48ActionResponseFields>(&p.fields)) {
    if (static_cast<std::uint8_t>(ans->status) > 6) return false;
    if (!ans->status_detail) return true;
    const auto need = required_status(static_cast<std::uint8_t>(*ans->status_detail));
    return need && *need == ans->status;
  }
  if (const auto* relay = std::get_if<Hx48RelayFields>(&p.fields)) {
    // A count equal to the limit is still valid.
    if (relay->hop_limit < relay->hop_count) return false;
    return relay->previous_hop.empty() || valid_hx48_callsign(relay->previous_hop);
  }
  return true;
}

// A fragment of a longer chat may end in the middle of a multi-byte character, so only a chat with
// a single fragment is checked as UTF-8.
bool text_required(const Hx48Packet& p, const Shape& shape) {
  if (!shape.text_payload) return false;
  if (const auto* chat = std::get_if<Hx48ChatLiveFields>(&p.fields)) return chat->fragment_count == 1;
  return true;
}

using zvk_wire::put_string8;
using zvk_wire::put_u16;
using zvk_wire::put_u32;

// The branch is picked by field type at compile time, and std::monostate matches none and writes
// nothing. Order and widths must mirror read_fields. An answer's status_detail is not written
// here, because it travels as an extension.
void put_fields(std::vector<std::uint8_t>& out, const Hx48PacketFields& fields) {
  std::visit(
      [&out](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Hx48CapabilityResponseFields>) {
          put_u16(out, f.capability_bits);
          out.push_back(f.maximum_relay_hops);
        } else if constexpr (std::is_same_v<F, Hx48PresenceFields>) {
          out.push_back(f.flags);
        } else if constexpr (std::is_same_v<F, Hx48HeardRequestFields>) {
          out.push_back(f.max_entries);
        } else if constexpr (std::is_same_v<F, Hx48ChatLiveFields>) {
          put_u32(out, f.message_id);
          out.push_back(f.fragment_index);
          out.push_back(f.fragment_count);
        } else if constexpr (std::is_same_v<F, Hx48ChatVerifiedFields>) {
          put_u32(out, f.message_id);
          out.push_back(f.fragment_index);
          out.push_back(f.fragment_count);
          put_u16(out, f.message_length);
          put_u32(out, f.message_crc);
        } else if constexpr (std::is_same_v<F, Hx48ChatAckFields>) {
          put_u32(out, f.message_id);
          out.push_back(static_cast<std::uint8_t>(f.status));
          out.push_back(f.contiguous_count);
        } else if constexpr (std::is_same_v<F, Hx48ActionRequestFields>) {
          out.push_back(static_cast<std::uint8_t>(f.kind));
          put_u32(out, f.request_id);
        } else if constexpr (std::is_same_v<F, Hx48ActionResponseFields>) {
          put_u32(out, f.request_id);
          out.push_back(static_cast<std::uint8_t>(f.status));
        } else if constexpr (std::is_same_v<F, Hx48RelayFields>) {
          out.push_back(f.hop_count);
          out.push_back(f.hop_limit);
          put_string8(out, f.previous_hop);
        }
      },
      fields);
}

// Most significant byte first: 00 00 01 02 gives 258. The caller guarantees four readable bytes.
std::uint32_t env_get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t env_get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Reads the fixed fields of `type` at `p` (F bytes guaranteed); the relay's
// name is read by the caller.
Hx48PacketFields read_fields(Hx48PacketType type, const std::uint8_t* p) {
  using T = Hx48PacketType;
  // Enum bytes are cast unchecked here; fields_valid does the range checks afterwards.
  switch (type) {
    case T::capabilities: return Hx48CapabilityResponseFields{env_get_u16(p), p[2]};
    case T::presence: return Hx48PresenceFields{p[0]};
    case T::heard_list_request: return Hx48HeardRequestFields{p[0]};
    case T::action_request: return Hx48ActionRequestFields{static_cast<Hx48ActionKind>(p[0]), env_get_u32(p + 1)};
    case T::action_answer:
      return Hx48ActionResponseFields{env_get_u32(p), static_cast<Hx48ActionStatus>(p[4]), std::nullopt};
    case T::chat: return Hx48ChatLiveFields{env_get_u32(p), p[4], p[5]};
    case T::verified_chat:
      return Hx48ChatVerifiedFields{env_get_u32(p), p[4], p[5], env_get_u16(p + 6), env_get_u32(p + 8)};
    case T::chat_ack: return Hx48ChatAckFields{env_get_u32(p), static_cast<Hx48AckStatus>(p[4]), p[5]};
    case T::relay: return Hx48RelayFields{p[0], p[1], {}};
    default: return std::monostate{};
  }
}

}  // namespace

// Upper-case letters are refused rather than folded, so callers must pass lower case: "ab1/p"
// passes, "AB1/p" and "/ab1" do not.
bool valid_hx48_callsign(std::string_view name) {
  if (name.empty() || name.size() > kHx48MaxNameBytes) return false;
  if (name[0] == '-' || name[0] == '/') return false;
  bool alnum = false;
  for (const char c : name) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '/') return false;
    alnum = alnum || letter_or_digit;
  }
  return alnum;
}

// The same naming rule as the other waveforms' group names.
bool valid_hx48_group_name(std::string_view name) { return ax25::valid_tdn2_group_name(name); }

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  // NUL can never sit inside a multi-byte sequence, so the text is strict
  // UTF-8 exactly when every NUL-free run is.
  std::size_t start = 0;
  // The test is <= so that the empty run after a trailing NUL is visited too. When no NUL is left,
  // end is the size and start becomes size + 1, which ends the loop.
  while (start <= bytes.size()) {
    const auto nul = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), std::uint8_t{0});
    const auto end = static_cast<std::size_t>(nul - bytes.begin());
    if (!ax25::valid_utf8(bytes.subspan(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string_view hx48_packet_type_words(Hx48PacketType type) {
  const auto shape = shape_for(type);
  return shape ? shape->words : std::string_view{"frame"};
}

// The 7 is the five fixed bytes plus the two name-length bytes. A chat with names of 4 and 5 bytes
// costs 4 + 5 + 7 + 6 = 22. For a relay, the characters of the previous hop are not included.
std::size_t hx48_envelope_overhead(Hx48PacketType type, std::size_t source_length, std::size_t destination_length) {
  const auto shape = shape_for(type);
  if (!shape) return kHx48MaxPacketBytes;
  return source_length + destination_length + 7 + shape->fields_width;
}

std::size_t hx48_payload_capacity(Hx48PacketType type, std::string_view source, std::string_view destination) {
  const auto shape = shape_for(type);
  if (!shape) return 0;
  // A relay sets aside 7 + 3 + 31 = 41 bytes, since the length of the previous hop is not known
  // here.
  const std::size_t fixed = type == Hx48PacketType::relay ? 7 + 3 + kHx48MaxNameBytes : 7 + shape->fields_width;
  const std::size_t used = source.size() + destination.size() + fixed;
  // The comparison comes first because the unsigned subtraction would wrap. With 22 bytes used,
  // 362 remain.
  return used >= kHx48MaxPacketBytes ? 0 : kHx48MaxPacketBytes - used;
}

// The pointer refers into packet.extensions and is invalid once that list changes. A local-only
// mark or status detail that the decoder has accepted is no longer in the list.
const Hx48Extension* hx48_find_extension(const Hx48Packet& packet, std::uint8_t tag) {
  for (const auto& e : packet.extensions) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

bool encode_hx48_packet(const Hx48Packet& p, std::vector<std::uint8_t>& out) {
  // Clearing first means that out must not be the packet's own payload or an extension value.
  out.clear();
  const auto shape = shape_for(p.type);
  // The variant must hold the alternative that belongs to the type, otherwise the written fields
  // would not match what the decoder reads for it.
  if (!shape || p.fields.index() != shape->alternative) return false;
  if (!fields_valid(p)) return false;
  if (!valid_hx48_callsign(p.source) || !address_ok(p.destination, shape->rule)) return false;
  if (text_required(p, *shape) && !valid_utf8(p.payload)) return false;
  std::size_t extension_bytes = 0;
  if (p.local_only) {
    if (!shape->local_only_allowed) return false;
    // Tag and a zero length; the mark carries no value.
    extension_bytes += 2;
  }
  const auto* answer = std::get_if<Hx48ActionResponseFields>(&p.fields);
  const bool detail = answer != nullptr && answer->status_detail.has_value();
  // Tag, length and one value byte.
  if (detail) extension_bytes += 3;
  for (const auto& e : p.extensions) {
    // The value length has to fit in one byte, and a status detail must be given through the
    // answer's field, not through the list.
    if (e.value.size() > 255 || e.tag == kHx48TagStatusDetail) return false;
    // On types with the local_only flag a listed tag 2 could duplicate it, and the decoder rejects
    // duplicates. On other types the tag is ordinary.
    if (shape->local_only_allowed && e.tag == kHx48TagLocalOnly) return false;
    extension_bytes += 2 + e.value.size();
  }
  std::size_t header = 7 + p.source.size() + p.destination.size() + shape->fields_width + extension_bytes;
  if (const auto* relay = std::get_if<Hx48RelayFields>(&p.fields)) header += relay->previous_hop.size();
  // The header length is sent in a single byte, hence its separate limit of 255 beside the 384 for
  // the whole packet.
  if (header > kHx48MaxHeaderBytes || header + p.payload.size() > kHx48MaxPacketBytes) return false;

  out.reserve(header + p.payload.size());
  out.push_back(kHx48EnvelopeMagic);
  out.push_back(kHx48EnvelopeVersion);
  out.push_back(static_cast<std::uint8_t>(p.type));
  // Reserved byte; the decoder refuses anything but 0.
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(header));
  put_string8(out, p.source);
  put_string8(out, p.destination);
  put_fields(out, p.fields);
  if (detail) {
    out.push_back(kHx48TagStatusDetail);
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(*answer->status_detail));
  }
  if (p.local_only) {
    out.push_back(kHx48TagLocalOnly);
    out.push_back(0);
  }
  for (const auto& e : p.extensions) {
    out.push_back(e.tag);
    out.push_back(static_cast<std::uint8_t>(e.value.size()));
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return true;
}

// On any result but ok, the packet may be partly filled and should not be used. The reset comes
// first, so bytes must not point into the packet itself. The order of the checks decides which
// error is reported when several apply.
Hx48DecodeResult decode_hx48_packet(std::span<const std::uint8_t> bytes, Hx48Packet& p) {
  using D = Hx48DecodeResult;
  p = Hx48Packet{};
  if (bytes.size() < 5) return D::truncated;
  if (bytes[0] != kHx48EnvelopeMagic) return D::bad_magic;
  if (bytes[1] != kHx48EnvelopeVersion) return D::bad_version;
  p.type = static_cast<Hx48PacketType>(bytes[2]);
  const auto shape = shape_for(p.type);
  if (!shape) return D::unknown_type;
  if (bytes[3] != 0) return D::bad_reserved;
  // Counted from the first byte of the packet, so it is also the offset at which the payload
  // starts.
  const std::size_t h = bytes[4];
  if (h < 5 || h > bytes.size()) return D::bad_header_length;

  // With h == 5 there is no length byte, and reading bytes[5] could run past the span.
  const std::size_t s = h == 5 ? 0 : bytes[5];
  if (h == 5 || s > kHx48MaxNameBytes || h < 6 + s) return D::bad_address;
  p.source.assign(reinterpret_cast<const char*>(bytes.data() + 6), s);
  if (!valid_hx48_callsign(p.source)) return D::bad_address;

  // The same guard one name later. With a 4-byte source, the destination length sits at offset 10
  // and its text at 11. A length of 0 is allowed here; the address rule then decides.
  const std::size_t d = h == 6 + s ? 0 : bytes[6 + s];
  if (h == 6 + s || d > kHx48MaxNameBytes || h < 7 + s + d) return D::bad_address;
  p.destination.assign(reinterpret_cast<const char*>(bytes.data() + 7 + s), d);
  if (!address_ok(p.destination, shape->rule)) return D::bad_address;

  std::size_t pos = 7 + s + d;
  // Gives read_fields the bytes it relies on.
  if (h < pos + shape->fields_width) return D::truncated;
  p.fields = read_fields(p.type, bytes.data() + pos);
  pos += shape->fields_width;
  if (auto* relay = std::get_if<Hx48RelayFields>(&p.fields)) {
    // pos is already past the fixed fields, so the byte before it is the last of them, the name
    // length.
    const std::size_t n = bytes[pos - 1];
    if (n > kHx48MaxNameBytes || pos + n > h) return D::truncated;
    relay->previous_hop.assign(reinterpret_cast<const char*>(bytes.data() + pos), n);
    pos += n;
  }
  if (!fields_valid(p)) return D::bad_fields;

  while (pos < h) {
    // A single leftover byte cannot hold both tag and length.
    if (h - pos < 2) return D::bad_extension;
    const std::size_t len = bytes[pos + 1];
    if (pos + 2 + len > h) return D::bad_extension;
    p.extensions.push_back(Hx48Extension{bytes[pos], {bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                                                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len)}});
    pos += 2 + len;
  }

  const auto count_tag = [&p](std::uint8_t tag) {
    return std::count_if(p.extensions.begin(), p.extensions.end(), [tag](const auto& e) { return e.tag == tag; });
  };
  const auto first_tag = [&p](std::uint8_t tag) {
    return std::find_if(p.extensions.begin(), p.extensions.end(), [tag](const auto& e) { return e.tag == tag; });
  };
  if (auto* answer = std::get_if<Hx48ActionResponseFields>(&p.fields)) {
    const auto n = count_tag(kHx48TagStatusDetail);
    if (n > 1) return D::bad_extension;
    if (n == 1) {
      const auto it = first_tag(kHx48TagStatusDetail);
      if (it->value.size() != 1) return D::bad_extension;
      const auto need = required_status(it->value[0]);
      // A detail that is unknown or does not fit the status is not an error: status_detail stays
      // empty and the entry remains in the extension list.
      if (need && *need == answer->status) {
        answer->status_detail = static_cast<Hx48StatusDetail>(it->value[0]);
        p.extensions.erase(it);
      }
    }
  }
  if (shape->local_only_allowed) {
    const auto n = count_tag(kHx48TagLocalOnly);
    if (n > 1) return D::bad_extension;
    if (n == 1) {
      const auto it = first_tag(kHx48TagLocalOnly);
      // Unlike an unmatched detail, a local-only mark with a value fails the whole packet.
      if (!it->value.empty()) return D::bad_extension;
      p.local_only = true;
      // Removed from the list because the flag now carries it; encoding writes it again from the
      // flag.
      p.extensions.erase(it);
    }
  }

  // The payload has no length of its own and takes the rest of the span, so the caller must pass
  // exactly one frame body.
  p.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(h), bytes.end());
  if (text_required(p, *shape) && !valid_utf8(p.payload)) return D::bad_text;
  return D::ok;
}

// On failure, out keeps the entries written before the bad one.
bool encode_hx48_heard_entries(const std::vector<Hx48HeardEntry>& entries, std::vector<std::uint8_t>& out) {
  out.clear();
  for (const auto& e : entries) {
    if (!valid_hx48_callsign(e.station)) return false;
    out.push_back(e.via_relay ? 1 : 0);
    put_string8(out, e.station);
    put_u16(out, e.minutes_ago);
    // The cast keeps the two's-complement bit pattern: -12 is sent as 244.
    out.push_back(static_cast<std::uint8_t>(e.snr_db));
  }
  return true;
}

bool decode_hx48_heard_entries(std::span<const std::uint8_t> bytes, std::vector<Hx48HeardEntry>& entries) {
  entries.clear();
  std::size_t pos = 0;
  while (bytes.size() - pos >= 2) {
    const std::uint8_t flags = bytes[pos];
    const std::size_t n = bytes[pos + 1];
    // An entry takes n + 5 bytes: flags, name length, name, two for minutes and one for SNR. A
    // 4-byte name makes 9, with minutes at offset 6 and SNR at 8.
    if (flags > 1 || n > kHx48MaxNameBytes || bytes.size() - pos < n + 5) return false;
    Hx48HeardEntry e;
    e.station.assign(reinterpret_cast<const char*>(bytes.data() + pos + 2), n);
    if (!valid_hx48_callsign(e.station)) return false;
    e.minutes_ago = env_get_u16(bytes.data() + pos + 2 + n);
    e.snr_db = static_cast<std::int8_t>(bytes[pos + 4 + n]);
    e.via_relay = flags == 1;
    entries.push_back(std::move(e));
    pos += n + 5;
  }
  // One stray byte at the end leaves the loop with pos short of the size and gives false; the
  // entries already read stay in the list.
  return pos == bytes.size();
}

}  // namespace tandrel::transport::hx48
