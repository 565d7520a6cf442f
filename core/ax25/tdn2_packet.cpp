/*
 * Encodes and decodes TDN2 packets and the smaller records carried in them, and decides which
 * combinations of flags, fragment numbers and sizes each packet type may have. encode_tdn2_packet
 * and decode_tdn2_packet share valid_packet_semantics, so a rule changed there applies to sending
 * and receiving alike. Decoding checks the size, then the CRC, then the content, and returns views
 * into the caller's bytes, which must outlive them. The record codecs work separately on payload
 * or extension bytes. Nothing is remembered between calls.
 */
#include "core/ax25/tdn2_packet.h"

#include <cmath>

#include "core/ax25/big_endian.h"
#include "core/ax25/crc32c.h"

namespace tandrel::transport::ax25 {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'D', 'N', '2'};

// Accepts visible ASCII without the space. An empty group passes here; whether one is required
// follows from the group flag.
bool printable_group(std::string_view group) {
  for (char c : group) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

bool bit(std::uint8_t flags, std::uint8_t mask) { return (flags & mask) != 0; }

// The flags select one of two forms, request (0x20) or answer (0x40), and exactly one must be set.
// Bits 0x04 and 0x08 are not restricted here.
bool valid_station_action_packet(const Tdn2PacketView& p) {
  const std::uint8_t f = p.flags;
  const bool request = bit(f, 0x20);
  const bool answer = bit(f, 0x40);
  if (request == answer) return false;
  if (f & 0x13) return false;
  if (request && bit(f, 0x80)) return false;
  // Either both fragment numbers are 0, or the index lies below the count; 0 of 1 passes and 1 of
  // 1 does not.
  if (!(p.fragment_count == 0 && p.fragment_index == 0) && p.fragment_index >= p.fragment_count) return false;
  Tdn2StationActionExtension ext;
  if (!decode_tdn2_station_action_extension(p.extension, ext)) return false;
  // A request cannot carry a status, while an answer with 0x80 set must carry one. Other answers
  // may have either.
  if (request && ext.status != Tdn2ActionStatus::none) return false;
  if (answer && bit(f, 0x80) && ext.status == Tdn2ActionStatus::none) return false;
  if (p.payload.size() > 256) return false;
  if (ext.action == Tdn2StationAction::signal_report) {
    return p.payload.empty() || p.payload.size() == kTdn2SignalMetricsBytes;
  }
  return valid_utf8(p.payload);
}

}  // namespace

std::string_view tdn2_packet_type_name(Tdn2PacketType type) {
  // Entries are indexed by type value minus one, so their order must follow the enum's numbers; a
  // new type needs its name at the matching place.
  static constexpr std::string_view kNames[] = {
      "chat", "chat ack", "repair request", "capability", "capability request", "file offer", "file block",
      "file ack", "file completion", "presence", "group message", "relayed frame", "signal report",
      "station action", "turn end", "turn grant", "zvk file offer", "zvk file offer reply", "zvk file block",
      "zvk file poll", "zvk file status", "zvk file finish", "zvk file finish reply", "zvk file abort",
      "zvk file abort reply", "zvk mail", "zvk receipt"};
  const auto v = static_cast<std::size_t>(type);
  if (v < 1 || v > std::size(kNames)) return "frame";
  return kNames[v - 1];
}

bool valid_packet_semantics(const Tdn2PacketView& p) {
  const std::uint8_t f = p.flags;
  // The flag and the group name must agree: a set flag without a name is refused, and so is a name
  // without the flag.
  if (bit(f, kTdn2FlagGroup) != !p.group.empty()) return false;
  // Cases that compare fg accept the type both with and without a group.
  const std::uint8_t fg = static_cast<std::uint8_t>(f & ~kTdn2FlagGroup);  // flags without the group bit
  const std::size_t x = p.extension.size();
  const std::size_t n = p.payload.size();
  const std::uint32_t index = p.fragment_index;
  const std::uint32_t count = p.fragment_count;
  const bool ids_zero = index == 0 && count == 0;
  // The common shape of the simple types: fixed flags, extension and payload sizes.
  const auto simple = [&](std::uint8_t flags, std::size_t ext, std::size_t payload) {
    return fg == flags && x == ext && n == payload;
  };
  switch (p.type) {
    case Tdn2PacketType::chat: return f <= 0x0F && count != 0 && index < count && x == 0;
    case Tdn2PacketType::chat_ack: return simple(0x44, 0, 0);
    case Tdn2PacketType::repair_request: return simple(0x20, 0, 0);
    case Tdn2PacketType::capability:
      // Bit 0x04 selects the longer record, of which only the size range is checked here;
      // tdn2_capability_record_tail_valid walks its entries. Without the bit the payload has the
      // fixed size.
      if (bit(f, 0x04)) {
        return (f & ~0x4C) == 0 && ids_zero && x == 0 && n >= kTdn2CapabilityRecordBytes &&
               n <= kTdn2CapabilityTailMaxBytes;
      }
      return ids_zero && simple(0x40, 0, kTdn2CapabilitiesBytes);
    case Tdn2PacketType::capability_request: return ids_zero && simple(0x20, 0, kTdn2CapabilitiesBytes);
    case Tdn2PacketType::file_offer: return fg == 0x05 && index == 0 && x == 0 && n >= 1;
    case Tdn2PacketType::file_block:
      // Bits 0x08 and 0x10 are optional around a required 0x04, and 0x10 shortens the extension:
      // flags 0x14 need 4 bytes, flags 0x04 need 6.
      return (f & ~0x18) == 0x04 && x == (bit(f, 0x10) ? 4u : 6u) && n >= 1;
    case Tdn2PacketType::file_ack: return (f & ~0x88) == 0x44 && x == 0 && n == 0;
    case Tdn2PacketType::file_completion:
      // Exactly one of 0x20 and 0x40 must be set, so neither 0x04 alone nor 0x64 passes.
      return bit(f, 0x04) && (bit(f, 0x20) != bit(f, 0x40)) && (f & 0x11) == 0 && x == 8 && n == 0;
    case Tdn2PacketType::presence: return fg == 0 && x == 0 && n <= 128;
    case Tdn2PacketType::group_message: return f >= 0x08 && f <= 0x0B && count != 0 && index < count && x == 0;
    case Tdn2PacketType::relayed_frame: return fg == 0 && x >= 3 && n >= 1;
    case Tdn2PacketType::signal_report: return (f & ~0x48) == 0 && x == 0 && n == kTdn2SignalMetricsBytes;
    case Tdn2PacketType::station_action: return valid_station_action_packet(p);
    case Tdn2PacketType::turn_end: return simple(0x04, 0, 0);
    case Tdn2PacketType::turn_grant: return simple(0x44, 0, 4);
    case Tdn2PacketType::zvk_file_offer: return ids_zero && fg == 0x24 && x == 12 && n >= 49;
    case Tdn2PacketType::zvk_file_offer_reply: return simple(0x44, 8, 0);
    case Tdn2PacketType::zvk_file_block: return fg == 0x04 && x == 0 && n >= 1;
    case Tdn2PacketType::zvk_file_poll: return index != 0 && count == 0 && simple(0x24, 0, 0);
    case Tdn2PacketType::zvk_file_status: return simple(0x44, 12, 0);
    case Tdn2PacketType::zvk_file_finish: return ids_zero && simple(0x24, 8, 0);
    case Tdn2PacketType::zvk_file_finish_reply: return ids_zero && simple(0x44, 8, 0);
    case Tdn2PacketType::zvk_file_abort: return index <= 0xFFFF && count == 0 && simple(0x24, 0, 0);
    case Tdn2PacketType::zvk_file_abort_reply: return ids_zero && simple(0x44, 4, 0);
    case Tdn2PacketType::zvk_mail:
    case Tdn2PacketType::zvk_receipt: return ids_zero && fg == 0 && x == 0 && n >= 1;
  }
  // Reached for a value outside the enum. With no default label, compilers can warn when a new
  // type lacks a case.
  return false;
}

bool encode_tdn2_packet(const Tdn2PacketView& p, PacketBuffer& out) {
  out.length = 0;
  const auto type = static_cast<std::uint8_t>(p.type);
  if (type < 1 || type > 27 || p.session_id == 0 || p.object_id == 0) return false;
  if (p.group.size() > kTdn2MaxGroupBytes || !printable_group(p.group)) return false;
  // These bounds keep the 16-bit payload length exact and the sums below small.
  if (p.extension.size() > 255 || p.payload.size() > 65535) return false;
  if (!valid_packet_semantics(p)) return false;
  // The group costs its length plus one length byte, and nothing when absent. A 4-byte group and
  // an 8-byte extension make 26 + 5 + 8 = 39.
  const std::size_t header = kTdn2FixedHeaderBytes + (p.group.empty() ? 0 : p.group.size() + 1) + p.extension.size();
  // The header length travels in a single byte, hence the limit of 255.
  if (header > 255 || header + p.payload.size() + 4 > kMaxPacketBytes) return false;
  std::uint8_t* w = out.bytes.data();
  for (std::uint8_t b : kMagic) *w++ = b;
  *w++ = type;
  *w++ = p.flags;
  *w++ = static_cast<std::uint8_t>(header);
  *w++ = 0;
  w = put_be(w, p.session_id);
  w = put_be(w, p.object_id);
  w = put_be(w, p.fragment_index);
  w = put_be(w, p.fragment_count);
  w = put_be(w, static_cast<std::uint16_t>(p.payload.size()));
  if (!p.group.empty()) {
    *w++ = static_cast<std::uint8_t>(p.group.size());
    for (char c : p.group) *w++ = static_cast<std::uint8_t>(c);
  }
  for (std::uint8_t b : p.extension) *w++ = b;
  for (std::uint8_t b : p.payload) *w++ = b;
  const auto body = static_cast<std::size_t>(w - out.bytes.data());
  w = put_be(w, crc32c({out.bytes.data(), body}));
  out.length = static_cast<std::uint16_t>(body + 4);
  return true;
}

// out is reset first but filled before the last checks, so after a false return it may hold some
// fields and must not be used.
bool decode_tdn2_packet(std::span<const std::uint8_t> bytes, Tdn2PacketView& out) {
  out = Tdn2PacketView{};
  if (bytes.size() < kTdn2MinPacketBytes) return false;
  for (std::size_t i = 0; i < kMagic.size(); ++i) {
    if (bytes[i] != kMagic[i]) return false;
  }
  const std::uint8_t type = bytes[4];
  const std::uint8_t flags = bytes[5];
  const std::size_t header = bytes[6];
  if (bytes[7] != 0 || type < 1 || type > 27 || header < kTdn2FixedHeaderBytes) return false;
  const std::size_t payload_length = get_be<std::uint16_t>(bytes.data() + 24);
  // The two lengths must account for the whole packet, which keeps the CRC read and the payload
  // view within bounds.
  if (bytes.size() != header + payload_length + 4) return false;
  const std::size_t body = bytes.size() - 4;
  if (crc32c(bytes.first(body)) != get_be<std::uint32_t>(bytes.data() + body)) return false;
  out.type = static_cast<Tdn2PacketType>(type);
  out.flags = flags;
  out.session_id = get_be<std::uint32_t>(bytes.data() + 8);
  out.object_id = get_be<std::uint32_t>(bytes.data() + 12);
  out.fragment_index = get_be<std::uint32_t>(bytes.data() + 16);
  out.fragment_count = get_be<std::uint32_t>(bytes.data() + 20);
  if (out.session_id == 0 || out.object_id == 0) return false;
  std::size_t extension_start = kTdn2FixedHeaderBytes;
  if (bit(flags, kTdn2FlagGroup)) {
    // Without this test the group length would be read from the payload or the CRC when the header
    // has no room for it.
    if (header == kTdn2FixedHeaderBytes) return false;
    const std::size_t group_length = bytes[26];
    // The group must end inside the declared header. Whatever follows it, from 27 + group_length
    // up to header, is the extension, possibly empty.
    if (group_length < 1 || group_length > kTdn2MaxGroupBytes || header < 27 + group_length) return false;
    const std::string_view group(reinterpret_cast<const char*>(bytes.data() + 27), group_length);
    if (!printable_group(group)) return false;
    out.group = group;
    extension_start = 27 + group_length;
  }
  out.extension = bytes.subspan(extension_start, header - extension_start);
  out.payload = bytes.subspan(header, payload_length);
  // Runs last because it compares the flags with the group, extension and payload set above.
  return valid_packet_semantics(out);
}

// Accepts well-formed UTF-8 without zero bytes; empty input is valid. Each pass consumes one whole
// character, and minimum holds the smallest value that needs that many bytes.
bool valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead == 0) return false;
    std::size_t extra = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      extra = 1;
      value = lead & 0x1Fu;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      value = lead & 0x0Fu;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      extra = 3;
      value = lead & 0x07u;
      minimum = 0x10000;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap; a character cut off at the end is
    // refused.
    if (bytes.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const std::uint8_t c = bytes[i + k];
      if (c < 0x80 || c > 0xBF) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      value = (value << 6) | (c & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
    // below the minimum of 0x80, and F4 90 80 80 to 0x110000.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

// Stricter than the packet codec, which takes any visible ASCII: a name needs a leading '#' or '@'
// and at least one letter, digit, '-', '.' or '_' after it.
bool valid_tdn2_group_name(std::string_view name) {
  if (name.size() < 2 || name.size() > kTdn2MaxGroupBytes) return false;
  if (name[0] != '#' && name[0] != '@') return false;
  for (char c : name.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool encode_tdn2_capabilities(const Tdn2Capabilities& c, PacketBuffer& out) {
  out.length = 0;
  if (c.min_version < 1 || c.max_version < c.min_version) return false;
  if (c.limit_a < 1 || c.limit_a > 32 || c.limit_b < 1 || c.limit_b > 32 || c.count > 16) return false;
  // The feature bit and a nonzero count must appear together; decoding applies the same rule.
  if (((c.features & kTdn2FeatureCount) != 0) != (c.count != 0)) return false;
  std::uint8_t* w = out.bytes.data();
  *w++ = c.min_version;
  *w++ = c.max_version;
  *w++ = c.limit_a;
  *w++ = c.limit_b;
  *w++ = c.count;
  *w++ = 0;
  w = put_be(w, c.payload_limit);
  w = put_be(w, c.size_limit);
  put_be(w, c.features);
  out.length = kTdn2CapabilitiesBytes;
  return true;
}

bool decode_tdn2_capabilities(std::span<const std::uint8_t> bytes, Tdn2Capabilities& out) {
  if (bytes.size() != kTdn2CapabilitiesBytes || bytes[5] != 0) return false;
  // Filled as a local copy so that out keeps its old contents when a check fails.
  Tdn2Capabilities c;
  c.min_version = bytes[0];
  c.max_version = bytes[1];
  c.limit_a = bytes[2];
  c.limit_b = bytes[3];
  c.count = bytes[4];
  c.payload_limit = get_be<std::uint16_t>(bytes.data() + 6);
  c.size_limit = get_be<std::uint32_t>(bytes.data() + 8);
  c.features = get_be<std::uint32_t>(bytes.data() + 12);
  if (c.limit_a < 1 || c.limit_a > 32 || c.limit_b < 1 || c.limit_b > 32) return false;
  if (c.payload_limit == 0 || c.size_limit == 0 || c.count > 16) return false;
  if (c.min_version < 1 || c.max_version < c.min_version) return false;
  if (((c.features & kTdn2FeatureCount) != 0) != (c.count != 0)) return false;
  out = c;
  return true;
}

namespace {

// Thousandths, halves away from zero, as the low 32 bits. A reading that is
// not finite is written as 0; huge ones are held to the 64-bit range first.
std::uint32_t thousandths(double value) {
  if (!std::isfinite(value)) return 0;
  // The bounds lie just inside the signed 64-bit range, about 9.22e18, so llround cannot overflow.
  const double scaled = std::fmin(std::fmax(value * 1000.0, -9.0e18), 9.0e18);
  // Negative values wrap to two's complement: -1.5 becomes -1500 and is stored as 0xFFFFFA24.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::llround(scaled)));
}

}  // namespace

// Fixed layout: two 4-byte readings, two presence bytes, then the session and object ids. An
// absent reading stays 0, and its presence byte tells it apart from a measured 0.
void encode_tdn2_signal_metrics(const Tdn2SignalMetricsReport& r, std::array<std::uint8_t, kTdn2SignalMetricsBytes>& out) {
  out.fill(0);
  if (r.has_snr) put_be(out.data(), thousandths(r.snr_db));
  if (r.has_frequency_offset) put_be(out.data() + 4, thousandths(r.frequency_offset_hz));
  out[8] = r.has_snr ? 1 : 0;
  out[9] = r.has_frequency_offset ? 1 : 0;
  put_be(out.data() + 10, r.session_id);
  put_be(out.data() + 14, r.object_id);
}

bool decode_tdn2_signal_metrics(std::span<const std::uint8_t> bytes, Tdn2SignalMetricsReport& out) {
  out = Tdn2SignalMetricsReport{};
  if (bytes.size() != kTdn2SignalMetricsBytes) return false;
  out.has_snr = bytes[8] != 0;
  out.has_frequency_offset = bytes[9] != 0;
  // The cast to a signed type restores the sign before scaling: 0xFFFFFA24 reads as -1500 and
  // gives -1.5. When the presence byte is 0 the stored reading is ignored.
  if (out.has_snr) out.snr_db = static_cast<std::int32_t>(get_be<std::uint32_t>(bytes.data())) / 1000.0;
  if (out.has_frequency_offset) {
    out.frequency_offset_hz = static_cast<std::int32_t>(get_be<std::uint32_t>(bytes.data() + 4)) / 1000.0;
  }
  out.session_id = get_be<std::uint32_t>(bytes.data() + 10);
  out.object_id = get_be<std::uint32_t>(bytes.data() + 14);
  return true;
}

// The range must match the table in tdn2_station_action_name, which relies on this check before it
// indexes.
bool valid_station_action(Tdn2StationAction action) {
  const auto v = static_cast<std::uint8_t>(action);
  return v >= 1 && v <= 14;
}

bool valid_action_status(Tdn2ActionStatus status) { return static_cast<std::uint8_t>(status) <= 14; }

bool station_action_payload_is_text(Tdn2StationAction action) { return action != Tdn2StationAction::signal_report; }

std::string_view tdn2_station_action_name(Tdn2StationAction action) {
  static constexpr std::string_view kNames[] = {
      "signal report", "repeat", "delayed repeat", "QTH", "QTC", "heard list", "software",
      "wake", "alert", "mailbox write", "mailbox read", "shared files list", "shared file fetch", "repeat to all"};
  if (!valid_station_action(action)) return {};
  return kNames[static_cast<std::size_t>(action) - 1];
}

// Status 0 has an empty name, so an empty result can mean either that status or a value out of
// range.
std::string_view tdn2_action_status_name(Tdn2ActionStatus status) {
  static constexpr std::string_view kNames[] = {
      "", "accepted", "not found", "disabled", "unsupported", "invalid", "rate limited", "quota exceeded",
      "storage failure", "too large", "busy", "denied", "internal failure", "stale reference", "awaiting approval"};
  if (!valid_action_status(status)) return {};
  return kNames[static_cast<std::size_t>(status)];
}

namespace {

// Shared by the extension encoder and decoder so that both accept the same records; the low four
// flag bits must be 0.
bool valid_extension_fields(std::uint8_t version, Tdn2StationAction action, Tdn2ActionStatus status,
                            std::uint8_t flags) {
  return version == 1 && valid_station_action(action) && valid_action_status(status) && (flags & 0x0F) == 0;
}

}  // namespace

bool encode_tdn2_station_action_extension(const Tdn2StationActionExtension& e,
                                          std::array<std::uint8_t, kTdn2StationActionExtensionBytes>& out) {
  // Cleared before the check, so a refused extension leaves zeros in out.
  out.fill(0);
  if (!valid_extension_fields(e.version, e.action, e.status, e.flags)) return false;
  out[0] = e.version;
  out[1] = static_cast<std::uint8_t>(e.action);
  out[2] = static_cast<std::uint8_t>(e.status);
  out[3] = e.flags;
  put_be(out.data() + 4, e.reference);
  return true;
}

bool decode_tdn2_station_action_extension(std::span<const std::uint8_t> bytes, Tdn2StationActionExtension& out) {
  out = Tdn2StationActionExtension{};
  if (bytes.size() != kTdn2StationActionExtensionBytes) return false;
  const auto action = static_cast<Tdn2StationAction>(bytes[1]);
  const auto status = static_cast<Tdn2ActionStatus>(bytes[2]);
  if (!valid_extension_fields(bytes[0], action, status, bytes[3])) return false;
  out.version = bytes[0];
  out.action = action;
  out.status = status;
  out.flags = bytes[3];
  out.reference = get_be<std::uint32_t>(bytes.data() + 4);
  return true;
}

std::size_t tdn2_maximum_station_action_payload(std::string_view group) {
  // 256 bytes of information field less the fixed header, the group length
  // byte (always counted), the group, the 8-byte extension and the CRC.
  if (group.size() + 39 >= 256) return 0;
  return 217 - group.size();
}

namespace {

// A view without a copy, usable only while the string's storage lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Layout: one length byte, the mailbox name of 1 to 64 bytes, then the text, which fills the rest
// and may be empty. The total is at most 256 bytes, so a 5-byte name leaves room for 250 bytes of
// text.
bool encode_tdn2_mailbox_payload(const Tdn2MailboxPayload& payload, PacketBuffer& out) {
  out.length = 0;
  const std::size_t name = payload.mailbox.size();
  if (name < 1 || name > 64 || 1 + name + payload.text.size() > 256) return false;
  if (!valid_utf8(bytes_of(payload.mailbox)) || !valid_utf8(bytes_of(payload.text))) return false;
  std::uint8_t* w = out.bytes.data();
  *w++ = static_cast<std::uint8_t>(name);
  for (char c : payload.mailbox) *w++ = static_cast<std::uint8_t>(c);
  for (char c : payload.text) *w++ = static_cast<std::uint8_t>(c);
  out.length = static_cast<std::uint16_t>(1 + name + payload.text.size());
  return true;
}

bool decode_tdn2_mailbox_payload(std::span<const std::uint8_t> bytes, Tdn2MailboxPayload& out) {
  out.mailbox.clear();
  out.text.clear();
  if (bytes.empty() || bytes.size() > 256) return false;
  const std::size_t name = bytes[0];
  if (name < 1 || name > 64 || bytes.size() < name + 1) return false;
  const auto mailbox = bytes.subspan(1, name);
  const auto text = bytes.subspan(1 + name);
  // The two parts are checked separately, so a name length that splits a multi-byte character is
  // refused.
  if (!valid_utf8(mailbox) || !valid_utf8(text)) return false;
  out.mailbox.assign(mailbox.begin(), mailbox.end());
  out.text.assign(text.begin(), text.end());
  return true;
}

// After the fixed record come entries of one tag byte, one length byte and that many value bytes.
// They must end exactly at the end of the tail; a tail with no entries is valid.
bool tdn2_capability_record_tail_valid(std::span<const std::uint8_t> tail) {
  if (tail.size() < kTdn2CapabilityRecordBytes || tail.size() > kTdn2CapabilityTailMaxBytes) return false;
  std::size_t pos = kTdn2CapabilityRecordBytes;
  while (pos < tail.size()) {
    if (tail.size() - pos < 2) return false;
    const std::size_t length = tail[pos + 1];
    if (tail.size() - pos - 2 < length) return false;
    // The length does not count the tag and length bytes, so a 5-byte value advances pos by 7.
    pos += 2 + length;
  }
  return true;
}

std::string tdn2_capability_record_software(std::span<const std::uint8_t> tail) {
  // This check proves that each entry fits, which lets the loop below read lengths and values
  // without further bounds tests.
  if (!tdn2_capability_record_tail_valid(tail)) return {};
  std::size_t pos = kTdn2CapabilityRecordBytes;
  while (pos < tail.size()) {
    const std::size_t length = tail[pos + 1];
    // The first software entry wins; entries with other tags are skipped by their length, so new
    // tags do not disturb this lookup.
    if (tail[pos] == kTdn2CapabilityTagSoftware) {
      const auto value = tail.subspan(pos + 2, length);
      return {value.begin(), value.end()};
    }
    pos += 2 + length;
  }
  return {};
}

// Hashes the four inputs with 64-bit FNV-1a steps, then mixes and folds the result to 32 bits. The
// same inputs always give the same number, so changing the order or a constant changes every
// identity.
std::uint32_t tdn2_transfer_identity(std::span<const std::uint8_t> digest, std::uint64_t size,
                                     std::string_view station, std::string_view name) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) h = (h ^ b) * kPrime;
  };
  mix(digest);
  // The size goes in as one 64-bit step, not byte by byte, so the result does not depend on the
  // machine's byte order.
  h = (h ^ size) * kPrime;
  mix(bytes_of(station));
  mix(bytes_of(name));
  // The shifts and the multiplication spread the high bits downwards before the two halves are
  // folded together.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
  // 0 is replaced by 1, so the result is always nonzero, as the packet codec requires of session
  // and object ids.
  return folded == 0 ? 1 : folded;
}

}  // namespace tandrel::transport::ax25
