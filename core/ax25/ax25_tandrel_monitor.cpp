// Monitor wording of TDN2 packets, heard or sent.

#include <cctype>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/zvk_file_adapter.h"
#include "core/services/zvk_mail_protocol.h"

namespace tandrel::transport::ax25 {

namespace {

// Puts the contents of a TDN2 packet into a short line of text for the monitor. Packets heard and
// packets about to be sent are both reduced to the same set of facts, so one function words them
// alike. It chooses the wording by packet type, leaves relayed frames and station actions to
// helpers, and falls back to the payload size. For a relayed frame the helper calls it once more
// on the inner packet.
constexpr const char* kTandrelDash = " \xE2\x80\x94 ";

// No payload gives an empty text instead of "0 bytes".
std::string tandrel_size_text(std::size_t n) {
  if (n == 0) return {};
  std::string s = std::to_string(n);
  s += " bytes";
  return s;
}

// An inner packet that is itself relayed is shown by size only, which limits the recursion to one
// level whatever arrives.
std::string tandrel_relayed_body(const MonitorBodyFacts& f) {
  Tdn2PacketView inner;
  if (!decode_tdn2_packet(f.payload, inner) || inner.type == Tdn2PacketType::relayed_frame) {
    return tandrel_size_text(f.payload.size());
  }
  // Byte 1 holds the length of the name, which starts at byte 2 and must fill the extension
  // exactly: a length of 6 needs 8 bytes in all.
  if (f.extension.size() < 2 || f.extension[1] == 0 || f.extension.size() != std::size_t{f.extension[1]} + 2) {
    return tandrel_size_text(f.payload.size());
  }
  std::string name;
  for (std::size_t i = 2; i < f.extension.size(); ++i) {
    const auto c = static_cast<unsigned char>(f.extension[i]);
    // The name came over the air, so one character outside letters, digits, '-' and '/' is enough
    // to show the size instead.
    if (!std::isalnum(c) && c != '-' && c != '/') return tandrel_size_text(f.payload.size());
    name.push_back(static_cast<char>(c));
  }
  MonitorBodyFacts g;
  g.type = static_cast<std::uint8_t>(inner.type);
  g.flags = inner.flags;
  g.id0 = inner.session_id;
  g.id1 = inner.object_id;
  g.id2 = inner.fragment_index;
  g.id3 = inner.fragment_count;
  g.extension = inner.extension;
  g.payload = inner.payload;
  std::string s = "relayed from ";
  s += name;
  s += ": ";
  s += tdn2_monitor_body(g);
  return s;
}

std::string tandrel_action_body(const MonitorBodyFacts& f) {
  Tdn2StationActionExtension ext;
  if (!decode_tdn2_station_action_extension(f.extension, ext)) return tandrel_size_text(f.payload.size());
  // Flag 0x20 marks a request. A status is worded for answers alone, and only when there is one to
  // tell.
  const bool request = (f.flags & 0x20) != 0;
  std::string s = request ? "action request: " : "action answer: ";
  s += tdn2_station_action_name(ext.action);
  if (!request && ext.status != Tdn2ActionStatus::none) {
    s += " (";
    s += tdn2_action_status_name(ext.status);
    s += ")";
  }
  if (!f.payload.empty()) {
    s += ", ";
    s += std::to_string(f.payload.size());
    s += " bytes";
  }
  return s;
}

}  // namespace

std::string_view packet_type_name(std::uint8_t type) { return tdn2_packet_type_name(static_cast<Tdn2PacketType>(type)); }

std::string tdn2_monitor_body(const MonitorBodyFacts& f) {
  const std::size_t n = f.payload.size();
  switch (f.type) {
    case 1: return {f.payload.begin(), f.payload.end()};
    case 2: return "acks " + std::to_string(f.id2);
    case 4: return (f.flags & 0x04) != 0 ? "capability record" : "capabilities";
    case 5: return "capability request";
    case 7: {
      std::string s;
      // With flag 0x10 the block is parity: id3 = 2 and id2 = 16 read "parity 2 of group at block
      // 16". Without it id3 is not shown.
      if ((f.flags & 0x10) != 0) {
        s = "parity ";
        s += std::to_string(f.id3);
        s += " of group at block ";
      } else {
        s = "block ";
      }
      s += std::to_string(f.id2);
      s += kTandrelDash;
      s += std::to_string(n);
      s += " bytes";
      return s;
    }
    case 8: return "next=" + std::to_string(f.id2);
    case 12: return tandrel_relayed_body(f);
    case 14: return tandrel_action_body(f);
    case 15: {
      std::string s = "turn ";
      s += std::to_string(f.id2);
      s += " ends";
      s += kTandrelDash;
      s += std::to_string(f.id3);
      s += " blocks sent";
      return s;
    }
    case 16: {
      std::string s = "turn ";
      // The turn number travels in the payload, since id2 carries the next block. Bytes 0, 0, 1, 2
      // give 256 + 2 = 258; a payload of any other length shows "?".
      if (n == 4) {
        s += std::to_string((std::uint32_t{f.payload[0]} << 24) | (std::uint32_t{f.payload[1]} << 16) |
                            (std::uint32_t{f.payload[2]} << 8) | f.payload[3]);
      } else {
        s += "?";
      }
      s += " acknowledged";
      s += kTandrelDash;
      s += "next=";
      s += std::to_string(f.id2);
      return s;
    }
    case 26: {
      const auto mail = decode_zvk_mail(f.payload);
      return mail ? zvk_mail_message_words(*mail) : std::string("mail (undecodable)");
    }
    case 27: return "delivery receipt";
    default: break;
  }
  // The file decoder takes a packet view, so one is put together again from the facts.
  if (is_zvk_file_packet_type(static_cast<Tdn2PacketType>(f.type))) {
    Tdn2PacketView p;
    p.type = static_cast<Tdn2PacketType>(f.type);
    p.flags = f.flags;
    p.session_id = f.id0;
    p.object_id = f.id1;
    p.fragment_index = f.id2;
    p.fragment_count = f.id3;
    p.extension = f.extension;
    p.payload = f.payload;
    ZvkFileMessage message;
    if (!decode_zvk_file_message_tdn2(p, message)) return "file (undecodable)";
    std::string s = zvk_file_message_words(message);
    if (const auto* offer = std::get_if<ZvkFileOffer>(&message); offer != nullptr && !offer->manifest.file_name.empty()) {
      s += " \xC2\xB7 ";
      s += offer->manifest.file_name;
    }
    return s;
  }
  return tandrel_size_text(n);
}

// The facts refer to the candidate's own buffers, so it must live through the call; the returned
// text is a copy.
std::string tdn2_monitor_body(const Ax25Candidate& c) {
  MonitorBodyFacts f;
  f.type = c.packet_type;
  f.flags = c.packet_flags;
  f.id0 = c.packet_ids[0];
  f.id1 = c.packet_ids[1];
  f.id2 = c.packet_ids[2];
  f.id3 = c.packet_ids[3];
  f.extension = c.extension;
  f.payload = c.payload;
  return tdn2_monitor_body(f);
}

void Ax25TandrelEndpoint::Impl::describe_frame(const Tdn2PacketView& packet, TokenContext& context) const {
  // A label set by the caller is kept, and its payload with it. Otherwise the payload is cleared,
  // and kept only for a signal report answer of the exact metrics size.
  if (context.label.empty()) {
    MonitorBodyFacts f;
    f.type = static_cast<std::uint8_t>(packet.type);
    f.flags = packet.flags;
    f.id0 = packet.session_id;
    f.id1 = packet.object_id;
    f.id2 = packet.fragment_index;
    f.id3 = packet.fragment_count;
    f.extension = packet.extension;
    f.payload = packet.payload;
    context.label = tdn2_monitor_body(f);
    context.payload.clear();
    Tdn2StationActionExtension ext;
    if (packet.type == Tdn2PacketType::station_action && (packet.flags & 0x20) == 0 &&
        packet.payload.size() == kTdn2SignalMetricsBytes && decode_tdn2_station_action_extension(packet.extension, ext) &&
        ext.action == Tdn2StationAction::signal_report && ext.status == Tdn2ActionStatus::none) {
      context.payload.assign(packet.payload.begin(), packet.payload.end());
    }
  }
  // Zero stands for a class not yet set.
  if (context.traffic_class == 0 && packet.type == Tdn2PacketType::station_action) context.traffic_class = 2;
  // All four ids are filled in only when the first two are both zero, so ids the caller has set
  // survive.
  if (context.packet_ids[0] == 0 && context.packet_ids[1] == 0) {
    context.packet_ids = {packet.session_id, packet.object_id, packet.fragment_index, packet.fragment_count};
  }
}

}  // namespace tandrel::transport::ax25
