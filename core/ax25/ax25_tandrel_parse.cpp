// Received frames into candidates, and the admission of candidates.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/tdn1_envelope.h"
#include "core/ax25/tdn2_packet.h"

namespace tandrel::transport::ax25 {

namespace {

using link::ax25::Ax25UiFrameView;

// Turns a received AX.25 frame into a candidate and decides whether a service may have it. The
// parser reads the UI frame, removes an APRS wrapper, and tries a TDN2 packet before a TDN1
// envelope. When it fails, it leaves the cause in the monitor event, if there is one. The
// admission policy then works from the candidate's flags alone, so these must be filled in first.
// The small address and text helpers between them give both steps the same lower-case, SSID-aware
// spelling of a station.
constexpr std::string_view kTandrelProfileText = "AFSK1200";

// The span points into the event, which must outlive it. A length beyond the buffer is cut to the
// buffer's size.
std::span<const std::uint8_t> tandrel_parse_bytes(const FrameEvent& event) {
  const std::size_t n = std::min<std::size_t>(event.frame.length, kMaxPacketBytes);
  return {event.frame.bytes.data(), n};
}

// Without the two check-sequence bytes first, then whole.
bool tandrel_parse_decode_loose(std::span<const std::uint8_t> bytes, Ax25UiFrameView& view) {
  // The order matters: read whole, a frame that still carries its check bytes would show them as
  // the end of its information field. The size test keeps the subtraction from wrapping on very
  // short input.
  if (bytes.size() > 2 && link::ax25::decode_ui_frame(bytes.first(bytes.size() - 2), view)) return true;
  return link::ax25::decode_ui_frame(bytes, view);
}

void tandrel_parse_fill_addresses(const Ax25UiFrameView& view, Ax25MessageMetadata& m) {
  m.source_address = address_text(view.source);
  m.destination_address = address_text(view.destination);
  m.digipeaters.clear();
  for (std::size_t i = 0; i < view.digipeater_count; ++i) m.digipeaters.push_back(address_text(view.digipeaters[i]));
  m.control = view.control;
  m.pid = view.pid;
  // None of the system's protocols until its envelope is read.
  m.protocol_version = 0;
}

// Fills in addresses and reception data but not the kind or text, which tandrel_parse_set_monitor
// adds. The check is shown as good unless the frame was recovered, so a caller with a rejected
// frame must correct that afterwards.
void tandrel_parse_fill_monitor(const Ax25UiFrameView& view, const FrameEvent& event, bool recovered,
                                MonitorEvent* monitor) {
  if (monitor == nullptr) return;
  monitor->source = lower_copy(address_text(view.source));
  monitor->destination = lower_copy(address_text(view.destination));
  Ax25MessageMetadata m;
  tandrel_parse_fill_addresses(view, m);
  m.fcs_ok = !recovered;
  m.recovered = recovered;
  m.physical_profile = std::string(kTandrelProfileText);
  m.receive_branch = event.branch;
  m.frame_sequence = event.sequence;
  monitor->ax25 = std::move(m);
}

void tandrel_parse_set_monitor(MonitorEvent* monitor, std::uint32_t kind, std::string text) {
  if (monitor == nullptr) return;
  monitor->kind = kind;
  monitor->bearer = kMonitorBearerAx25;
  monitor->text = std::move(text);
}

// Types 6 and 17 are left out on purpose of this set: service_for_packet treats them as offers, a
// service of their own.
bool tandrel_is_file_traffic(std::uint8_t t) { return t == 7 || t == 8 || t == 9 || t == 15 || t == 16 || (t >= 18 && t <= 25); }

}  // namespace

// Puts TDN2 types on the scale that a TDN1 envelope carries as its message type, so a candidate's
// message_kind reads alike for both. Type 16 gives 5, for example, while 27 and unknown types give
// 0.
std::uint16_t message_kind_of_packet(std::uint8_t type) {
  switch (type) {
    case 1: case 11: return 1;
    case 2: case 3: return 9;
    case 4: case 5: return 10;
    case 10: return 11;
    case 12: return 6;
    case 13: return 12;
    case 14: return 7;
    case 26: return 4;
    default: break;
  }
  if ((type >= 6 && type <= 9) || (type >= 15 && type <= 25)) return 5;
  return 0;
}

// The narrower tests come first, and what is left of 1 to 27 falls into class 3: type 14 gives 2,
// type 20 gives 4, type 26 gives 3, and type 28 gives 0.
std::uint8_t traffic_class_of_packet(std::uint8_t type) {
  if (type == 1 || type == 11) return 1;
  if (type == 14) return 2;
  if ((type >= 6 && type <= 9) || (type >= 15 && type <= 25)) return 4;
  return type >= 1 && type <= 27 ? 3 : 0;
}

// Spaces that pad the callsign are dropped and SSID 0 is not written, so "N0CALL" with SSID 7
// becomes "N0CALL-7" and with SSID 0 stays "N0CALL".
std::string address_text(const link::ax25::Ax25Address& address) {
  std::string s;
  for (char c : address.callsign) {
    if (c != ' ') s.push_back(c);
  }
  if (address.ssid != 0) {
    s.push_back('-');
    s += std::to_string(address.ssid);
  }
  return s;
}

std::string lower_copy(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_reserved_path_alias(std::string_view text) {
  if (text.empty()) return false;
  // An SSID is cut off before comparing, so "NORLY-1" counts too. Without a hyphen, find gives
  // npos and substr takes the whole text.
  const std::string lowered = lower_copy(text.substr(0, text.find('-')));
  return lowered == "norly" || lowered == "rfonly" || lowered == "nogate";
}

// Accepts strict UTF-8 without ASCII control characters; tab, line feed and carriage return pass
// only when line breaks are allowed. Empty text is valid.
bool valid_utf8_text(std::string_view text, bool allow_line_breaks) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b == 0x7F) return false;
      if (b < 0x20 && !(allow_line_breaks && (b == '\t' || b == '\n' || b == '\r'))) return false;
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte gives the length of the sequence and its first bits. A continuation byte in
    // this place, or a lead byte of 0xF8 and above, is refused.
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut off at the end of the text is
    // not read past it.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point each length may carry, indexed by that length. It refuses overlong
    // forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF fail
    // in the same test.
    static constexpr std::uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<std::uint8_t> copy_payload(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> as_u8(std::span<const std::byte> bytes) {
  std::vector<std::uint8_t> out(bytes.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Reading the text and writing it out again gives one spelling per station, in lower case and
// without padding or a zero SSID.
std::optional<std::string> canonical_ax25_address(std::string_view text) {
  link::ax25::Ax25Address address;
  if (!link::ax25::Ax25Address::parse(text, address)) return std::nullopt;
  return lower_copy(address_text(address));
}

bool same_ax25_station(std::string_view a, std::string_view b) {
  const auto ca = canonical_ax25_address(a);
  const auto cb = canonical_ax25_address(b);
  if (ca && cb) return *ca == *cb;
  // If either text is not an AX.25 address, such as a longer group name, the two are compared as
  // plain text.
  return equals_ci(a, b);
}

// Returns true only when a TDN2 packet or a version 1 envelope was read; the monitor event is then
// left alone. On false the candidate may be partly filled, and its envelope_parsed flag shows that
// it is not complete.
bool Ax25ApplicationParser::parse(const FrameEvent& event, std::string_view local_address, Ax25Candidate& c,
                                  MonitorEvent* monitor) const {
  c = Ax25Candidate{};
  c.fcs_valid = event.fcs_ok;
  c.reception = event.metrics;
  const std::span<const std::uint8_t> bytes = tandrel_parse_bytes(event);

  Ax25UiFrameView view;
  bool recovered = false;
  TandrelEnvelopeView envelope;
  std::span<const std::uint8_t> recovered_bytes;
  if (event.kind == FrameEvent::kFrame && event.fcs_ok && event.ax25_ok) {
    if (!link::ax25::decode_ui_frame(bytes, view)) {
      tandrel_parse_set_monitor(monitor, kMonitorRefused, "FCS-valid frame was not a supported AX.25 UI frame");
      return false;
    }
  } else {
    // A frame whose outer check failed is kept only when a whole TDN1
    // envelope inside it passes its own CRC-32.
    bool ok = tandrel_parse_decode_loose(bytes, view);
    // Without a good check sequence the PID has to be right as well before the contents are looked
    // at.
    if (ok && view.pid == link::ax25::kAx25PidNoLayer3) {
      const auto info = view.info;
      // More than 22 bytes are required so that the length fields at 15 to 18 can be read.
      ok = info.size() > 22 && std::memcmp(info.data(), "TDN1", 4) == 0;
      if (ok) {
        // Fixed part, two one-byte lengths and a two-byte length with the high byte first: 6, 7
        // and 01 02 give 23 + 6 + 7 + 258 = 294 bytes. Bytes after that are not passed on.
        const std::size_t need = 23u + info[15] + info[16] + ((std::size_t{info[17]} << 8) | info[18]);
        // The size is compared first because first(need) must not reach past the information
        // field.
        ok = info.size() >= need && decode_tandrel_envelope(info.first(need), envelope) && envelope.version == 1;
        if (ok) recovered_bytes = info.first(need);
      }
    } else {
      ok = false;
    }
    if (!ok) {
      if (monitor != nullptr) {
        Ax25UiFrameView again;
        // The frame is read once more because ok by now also covers the envelope: the addresses
        // may be readable even though recovery failed.
        if (tandrel_parse_decode_loose(bytes, again)) {
          tandrel_parse_fill_monitor(again, event, false, monitor);
          // The fill above was told that the frame is not recovered and so marked the check as
          // good; for this frame it had failed.
          monitor->ax25->fcs_ok = false;
        }
        tandrel_parse_set_monitor(monitor, kMonitorRefused,
                                  event.no_closing_flag
                                      ? "AX.25 frame aborted mid-reception \xE2\x80\x94 the carrier stopped before a "
                                        "complete frame arrived"
                                      : "Rejected AX.25 frame");
      }
      return false;
    }
    recovered = true;
  }

  c.ui_frame = true;
  c.pid_supported = view.pid == link::ax25::kAx25PidNoLayer3;
  if (!c.pid_supported) {
    tandrel_parse_fill_monitor(view, event, recovered, monitor);
    tandrel_parse_set_monitor(monitor, kMonitorRefused, "AX.25 UI frame used an unsupported PID");
    return false;
  }

  // Declared outside the branch below because app may point into it until the end of the function.
  PacketBuffer unwrapped;
  std::span<const std::uint8_t> app = recovered ? recovered_bytes : view.info;
  bool wrapped = false;
  // A recovered frame skips this, as its bytes are already known to start with the TDN1 envelope.
  if (!recovered && view.info.size() >= 3 && std::memcmp(view.info.data(), "{{Z", 3) == 0) {
    if (!link::ax25::decode_aprs_user_defined(view.info, unwrapped)) {
      tandrel_parse_fill_monitor(view, event, recovered, monitor);
      tandrel_parse_set_monitor(monitor, kMonitorRefused, "Malformed APRS Tandrel wrapper");
      return false;
    }
    app = std::span<const std::uint8_t>(unwrapped.bytes.data(), std::min<std::size_t>(unwrapped.length, kMaxPacketBytes));
    wrapped = true;
  }
  c.application_bytes = true;

  c.source = lower_copy(address_text(view.source));
  c.heard_from = c.source;
  for (std::size_t i = 0; i < view.digipeater_count; ++i) {
    // Each digipeater marked as repeated overwrites the one before, so the last one stands. With a
    // path of B and C repeated and D not yet, the frame was heard from C; with none repeated it
    // was heard from the source.
    if (view.digipeaters[i].repeated) c.heard_from = lower_copy(address_text(view.digipeaters[i]));
  }
  for (std::size_t i = 0; i < view.digipeater_count; ++i) {
    // The alias counts anywhere in the path, whether or not it is marked as repeated.
    if (equals_ci(address_text(view.digipeaters[i]), "NORLY")) {
      c.local_only = true;
      break;
    }
  }
  Ax25MessageMetadata& m = c.metadata;
  tandrel_parse_fill_addresses(view, m);
  c.recovered = recovered;
  // A recovered frame keeps its failed check on record, so the admission policy always finds a
  // reason against it although its envelope is intact.
  c.fcs_valid = !recovered;
  m.recovered = recovered;
  m.fcs_ok = !recovered;
  m.aprs_wrapped = wrapped;
  m.physical_profile = std::string(kTandrelProfileText);
  if (event.metrics.snr_valid) m.snr_db = event.metrics.snr_db;
  m.start_sample = event.span_start_sample;
  m.end_sample = event.span_end_sample;
  m.sample_rate = event.span_sample_rate_hz;
  m.receive_branch = event.branch;
  m.frame_sequence = event.sequence;

  Tdn2PacketView packet;
  // TDN2 is tried first; only bytes that do not decode as such go on to the TDN1 branch.
  if (decode_tdn2_packet(app, packet)) {
    c.envelope = 2;
    c.packet_type = static_cast<std::uint8_t>(packet.type);
    c.packet_flags = packet.flags;
    c.packet_ids = {packet.session_id, packet.object_id, packet.fragment_index, packet.fragment_count};
    // Session in the high half and object in the low half: session 1 with object 2 gives
    // 4294967298. The cast comes before the shift, which would not fit in 32 bits.
    c.message_id = (std::uint64_t{packet.session_id} << 32) | packet.object_id;
    c.message_kind = message_kind_of_packet(c.packet_type);
    c.payload = copy_payload(packet.payload);
    c.extension = copy_payload(packet.extension);
    // A group named in the packet takes precedence over the destination in the frame header.
    c.destination = packet.group.empty() ? lower_copy(address_text(view.destination)) : lower_copy(packet.group);
    c.message_id_valid = true;
    // The source here comes from the AX.25 header itself, so there is no second claim to compare
    // it with.
    c.source_matches = true;
    c.to_allcall = c.destination == "allcall";
    c.to_group = valid_tdn2_group_name(c.destination);
    c.to_local = equals_ci(c.destination, local_address);
    c.envelope_parsed = true;
    m.message_key = c.message_id;
    m.envelope_kind = 2;
    m.protocol_version = 2;
    m.session_id = packet.session_id;
    m.object_id = packet.object_id;
    m.fragment_index = packet.fragment_index;
    m.fragment_count = packet.fragment_count;
    m.delivery_mode = (packet.flags & 0x04) != 0 ? 2 : 1;
    return true;
  }
  // For a recovered frame the envelope was decoded above and is used as it is.
  if (recovered || decode_tandrel_envelope(app, envelope)) {
    if (envelope.version == 1) {
      c.envelope = 1;
      // The source now becomes the one the envelope claims, and source_matches records whether the
      // AX.25 sender agrees. heard_from keeps the station from the frame header.
      c.source = lower_copy(envelope.source);
      c.destination = lower_copy(envelope.destination);
      c.message_kind = envelope.message_type;
      c.payload = copy_payload(envelope.payload);
      c.message_id = envelope.message_id;
      // Unlike in TDN2, an id of zero is not valid here.
      c.message_id_valid = envelope.message_id != 0;
      c.source_matches = equals_ci(address_text(view.source), envelope.source);
      c.to_local = equals_ci(envelope.destination, local_address);
      c.to_allcall = equals_ci(envelope.destination, "allcall");
      c.envelope_parsed = true;
      m.message_key = c.message_id;
      m.envelope_kind = 1;
      m.protocol_version = 1;
      return true;
    }
  }
  // The frame itself was read: its row names its sender and its check.
  tandrel_parse_fill_monitor(view, event, recovered, monitor);
  tandrel_parse_set_monitor(monitor, kMonitorPacket, "AX.25 UI frame did not contain a valid Tandrel envelope");
  return false;
}

// Reads packet_type, which the parser sets for TDN2 packets only. A text of type 1 is broadcast or
// directed chat depending on its destination.
ServiceKind service_for_packet(const Ax25Candidate& c) {
  const std::uint8_t t = c.packet_type;
  switch (t) {
    case 1: return c.to_allcall ? ServiceKind::broadcast_chat : ServiceKind::directed_chat;
    case 2: case 3: return ServiceKind::directed_chat;
    case 26: return ServiceKind::custody_mail;
    case 6: case 17: return ServiceKind::file_offer;
    case 12: return ServiceKind::relay;
    case 14: case 27: return ServiceKind::station_action;
    case 11: return ServiceKind::group_message;
    case 10: return ServiceKind::presence;
    case 4: case 5: return ServiceKind::capabilities;
    case 13: return ServiceKind::signal_report;
    default: break;
  }
  return tandrel_is_file_traffic(t) ? ServiceKind::file_traffic : ServiceKind::none;
}

// Joins the names of the set bits in table order: 0x11 reads "frame check sequence failed;
// addressed to another station". Zero, or bits without a name, give "no reason recorded". A new
// admission bit therefore needs a row here.
std::string admission_reasons_text(std::uint32_t reasons) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {0x01, "frame check sequence failed"},
      {0x02, "not a supported AX.25 UI frame"},
      {0x04, "the application envelope did not parse"},
      {0x08, "the claimed source does not match the AX.25 sender"},
      {0x10, "addressed to another station"},
      {0x20, "that service is not admissible for this station"},
      {0x40, "unsupported PID"},
      {0x80, "invalid message id"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((reasons & bit) == 0) continue;
    if (!out.empty()) out += "; ";
    out += name;
  }
  return out.empty() ? std::string("no reason recorded") : out;
}

namespace {

// Whether the packet type is one the service kind asks for, addressed here.
bool tandrel_service_condition(const Ax25Candidate& c, std::uint32_t kind, bool overheard) {
  // The case numbers are the values of ServiceKind, cast by the policy, and must change with them.
  // When the packet was merely overheard, kinds 2, 8 and 9 are refused, as they need an address
  // that includes this station.
  const std::uint8_t t = c.packet_type;
  switch (kind) {
    case 0: return true;
    case 1: return t == 1 || t == 2 || t == 3;
    case 2: return !overheard && t == 1 && c.to_allcall;
    case 4: return t == 26;
    case 5: return t == 6 || t == 17;
    case 6: return tandrel_is_file_traffic(t);
    case 7: return t == 12;
    case 8: {
      if (overheard) return false;
      if (t == 14 && c.to_group) {
        Tdn2StationActionExtension ext;
        // To a group, only a request for a signal report passes: flag 0x20 set, 0x40 clear and a
        // readable extension. Every other station action must be addressed to this station alone.
        return (c.packet_flags & 0x20) != 0 && (c.packet_flags & 0x40) == 0 &&
               decode_tdn2_station_action_extension(c.extension, ext) && ext.action == Tdn2StationAction::signal_report;
      }
      return (t == 14 || t == 27) && c.to_local && !c.to_allcall && !c.to_group;
    }
    case 9: return !overheard && t == 11 && c.to_group;
    case 10: return t == 10;
    case 11: return t == 4 || t == 5;
    case 12: return t == 13;
    default: return false;
  }
}

}  // namespace

// Collects the faults of the frame first, then chooses by address and service. Verdict 3 requires
// that no reason was found; 1 is given when no service was asked for and something is amiss, and 0
// refuses a service. Since the faults are gathered before any return, a refusal names them all.
AdmissionDecision Ax25AdmissionPolicyV2::evaluate(const Ax25Candidate& c, ServiceKind service) const {
  AdmissionDecision d;
  d.policy_major = 2;
  std::uint32_t r = 0;
  if (!c.fcs_valid) r |= kAdmitFcsFailed;
  if (!c.ui_frame) r |= kAdmitNotUi;
  if (!c.pid_supported) r |= kAdmitUnsupportedPid;
  if (!c.message_id_valid) r |= kAdmitBadMessageId;
  if (!c.envelope_parsed) r |= kAdmitNoEnvelope;
  if (!c.source_matches) r |= kAdmitSourceMismatch;
  const auto kind = static_cast<std::uint32_t>(service);
  const auto admit_or_reject = [&] {
    d.reasons = r;
    d.verdict = r == 0 ? 3 : 0;
    return d;
  };
  const auto admit_or_monitor = [&] {
    d.reasons = r;
    d.verdict = r == 0 ? 3 : 1;
    return d;
  };
  const auto not_admissible = [&] {
    d.reasons = r | kAdmitServiceRefused;
    d.verdict = kind == 0 ? 1 : 0;
    return d;
  };
  const bool tdn1 = c.envelope == 1;
  // Shared by the three addresses that include this station, as the condition itself looks at the
  // destination where it matters.
  const auto service_table = [&] {
    if (kind == 0) return admit_or_monitor();
    return tandrel_service_condition(c, kind, false) ? admit_or_reject() : not_admissible();
  };
  if (c.to_local) {
    if (!tdn1) return service_table();
    // A TDN1 envelope can serve chat only, and only with message kind 1; the other services need a
    // TDN2 packet.
    if (kind == 1) return c.message_kind == 1 ? admit_or_reject() : not_admissible();
    if (kind == 2) return c.to_allcall && c.message_kind == 1 ? admit_or_reject() : not_admissible();
    if (kind == 0) return admit_or_monitor();
    return not_admissible();
  }
  if (c.to_allcall) {
    if (!tdn1) return service_table();
    if (kind == 2) return c.message_kind == 1 ? admit_or_reject() : not_admissible();
    if (kind == 0) return admit_or_monitor();
    return not_admissible();
  }
  if (c.to_group) {
    if (!tdn1) return service_table();
    if (kind == 0) return admit_or_monitor();
    return not_admissible();
  }
  // From here on there is always a reason, so a packet for another station cannot reach verdict 3.
  r |= kAdmitOtherStation;
  if (kind == 0) {
    d.reasons = r;
    d.verdict = 1;
    return d;
  }
  if (tdn1) return not_admissible();
  switch (kind) {
    case 1: case 4: case 5: case 6: case 7: case 10: case 11: case 12:
      // Both outcomes are verdict 0 and differ in their reasons. Mail of type 26 for another
      // station, asked for as kind 4, is refused just for its address; a type 1 text asked for as
      // kind 4 gets the service reason as well.
      if (tandrel_service_condition(c, kind, true)) {
        d.reasons = r;
        d.verdict = 0;
        return d;
      }
      return not_admissible();
    default: return not_admissible();
  }
}

}  // namespace tandrel::transport::ax25
