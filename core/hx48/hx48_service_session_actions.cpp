// Station actions asked by this station: the wire and semantic vocabularies,
// requests sent directly or through a relay, and the answers matched to them.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

// Wire kind -> semantic kind; 255 where the wire kind has no semantic form.
constexpr std::uint8_t kHx48SemanticKinds[19] = {0, 3, 4, 6, 7, 255, 8, 9, 11, 255, 12, 13, 14, 15, 16, 1, 2, 10, 17};

// Indexed by wire status, each entry is the semantic status reported when an answer carries no
// detail. Wire status 3 becomes 11 and wire status 5 becomes 10, so the order of the entries has
// to follow the wire numbering.
constexpr std::uint8_t kHx48AnswerStatuses[6] = {0, 2, 3, 11, 4, 10};

}  // namespace

// The length test has to come first, because wire_kind arrives from the air and may lie past the
// table. Wire 1 gives semantic 3; wire 5, wire 9 and everything from 19 up give nullopt, which the
// request handlers answer as unsupported.
std::optional<StationActionKind> semantic_kind_for(std::uint8_t wire_kind) {
  if (wire_kind >= std::size(kHx48SemanticKinds) || kHx48SemanticKinds[wire_kind] == 255) return std::nullopt;
  return static_cast<StationActionKind>(kHx48SemanticKinds[wire_kind]);
}

// Inverse of semantic_kind_for by linear search over the same table, so the two directions cannot
// drift apart. Semantic 1 is found at wire 15. Each semantic value stands in the table once, so
// the first match is the only one; semantic 5 is absent and gives nullopt.
std::optional<std::uint8_t> wire_kind_for(std::uint8_t semantic_kind) {
  for (std::uint8_t wire = 0; wire < std::size(kHx48SemanticKinds); ++wire) {
    if (kHx48SemanticKinds[wire] == semantic_kind) return wire;
  }
  return std::nullopt;
}

// A detail replaces the coarse status and is passed through unchanged, so detail numbers share the
// numbering of semantic statuses. Without one, wire status 2 gives 3, and a status of 6 or more
// gives 12, the same value an unreadable heard list gets.
std::uint8_t hx48_answer_status(std::uint8_t wire_status, std::optional<std::uint8_t> detail) {
  if (detail) return *detail;
  return wire_status < std::size(kHx48AnswerStatuses) ? kHx48AnswerStatuses[wire_status] : 12;
}

// Returns the request id that deliver_action_response later matches, or 0 when nothing was sent.
// The reason goes to refusal only if the caller passed a pointer. All checks run before the
// transmit, so a refused request leaves no outstanding entry behind.
std::uint32_t Hx48ServiceSession::Impl::send_station_action(const std::string& destination_in, StationActionKind kind,
                                                           const std::string& argument, std::string* refusal,
                                                           std::optional<bool> local_only) {
  auto refuse = [&](const char* why) -> std::uint32_t {
    if (refusal) *refusal = why;
    return 0;
  };
  const auto wire = wire_kind_for(static_cast<std::uint8_t>(kind));
  if (!wire) {
    return refuse(kind == StationActionKind::heard_list
                      ? "a HX48 heard list is asked with the native heard request, not an action"
                      : "the HX48 wire does not carry this action");
  }
  // Lowered before the tests so that "ALLCALL" is caught too. The same spelling goes into the
  // packet and into the outstanding entry that the answering station is compared with.
  const std::string destination = ascii_lower(destination_in);
  if (destination.empty() || destination == "allcall") {
    return refuse("a HX48 station action is asked of one station or a group, never of allcall");
  }
  const bool group = thx::valid_hx48_group_name(destination);
  if (group && kind != StationActionKind::signal_report) return refuse("only a signal report can be asked of a group");
  Packet packet;
  packet.type = PacketType::action_request;
  packet.source = options.callsign;
  packet.destination = destination;
  const std::uint32_t id = next_action_id;
  packet.fields = thx::Hx48ActionRequestFields{static_cast<thx::Hx48ActionKind>(*wire), id};
  packet.payload.assign(argument.begin(), argument.end());
  const bool mark = local_only_wanted(destination, local_only);
  std::size_t room = thx::hx48_payload_capacity(PacketType::action_request, options.callsign, destination);
  // The local-only mark costs two bytes of the frame. The subtraction is guarded because room is
  // unsigned: with room 1 it would wrap to a huge number and let any argument through.
  if (mark) room = room >= 2 ? room - 2 : 0;
  if (argument.size() > room) return refuse("the argument does not fit one action frame");
  const std::uint64_t ticket = transmit_frame_ticketed(packet, mark, std::nullopt, std::nullopt);
  if (ticket == 0) {
    ++stats.transmit_failures;
    return refuse("the radio refused the frame");
  }
  // Recorded only once a ticket exists, so no answer is awaited for a frame the radio never took.
  // The group flag decides later whether one answer closes the question or several may arrive.
  note_outgoing_action(id, ticket, static_cast<std::uint8_t>(kind), destination, group, false);
  if (!group) probe_on_first_contact(destination);
  return id;
}

// Builds the question as a complete packet from this station to the destination, then wraps its
// bytes for the relay. There is no capacity sum here: an argument that is too long shows up as a
// failure to encode the inner packet.
std::uint32_t Hx48ServiceSession::Impl::send_station_action_via(const std::string& destination_in,
                                                               const std::string& relay_in, StationActionKind kind,
                                                               const std::string& argument, std::string* refusal) {
  auto refuse = [&](const char* why) -> std::uint32_t {
    if (refusal) *refusal = why;
    return 0;
  };
  std::optional<std::uint8_t> wire;
  // A heard list has its own wire kind on this path, although send_station_action refuses it. The
  // receiving side picks the same kind out in handle_relayed_action_request.
  if (kind == StationActionKind::heard_list) {
    wire = static_cast<std::uint8_t>(thx::Hx48ActionKind::heard_list);
  } else {
    wire = wire_kind_for(static_cast<std::uint8_t>(kind));
  }
  if (!wire) return refuse("the HX48 wire does not carry this action");
  const std::string destination = ascii_lower(destination_in);
  const std::string relay = ascii_lower(relay_in);
  if (destination.empty() || destination == "allcall" || thx::valid_hx48_group_name(destination)) {
    return refuse("a relayed question is asked of one station, never of a group or allcall");
  }
  // Both names are already in lower case, so a relay that differs from the destination only in
  // case counts as the same station.
  if (relay.empty() || relay == destination) return refuse("a relayed question needs a relay other than the station asked");
  Packet inner;
  inner.type = PacketType::action_request;
  inner.source = options.callsign;
  inner.destination = destination;
  const std::uint32_t id = next_action_id;
  inner.fields = thx::Hx48ActionRequestFields{static_cast<thx::Hx48ActionKind>(*wire), id};
  inner.payload.assign(argument.begin(), argument.end());
  std::vector<std::uint8_t> inner_bytes;
  if (!thx::encode_hx48_packet(inner, inner_bytes)) return refuse("the argument does not fit one action frame");
  const Packet outer = relay_wrapper(relay, std::move(inner_bytes));
  const std::uint64_t ticket = transmit_frame_ticketed(outer, std::nullopt, std::nullopt, std::nullopt);
  if (ticket == 0) {
    ++stats.transmit_failures;
    return refuse("the radio refused the frame");
  }
  // Filed under the station asked, not the relay, because the source of the unwrapped answer is
  // compared with it.
  note_outgoing_action(id, ticket, static_cast<std::uint8_t>(kind), destination, false, true);
  ++stats.relayed_questions_sent;
  return id;
}

// Matches an answer to its question by request id and then by source, and turns it into one event.
// A single station's answer closes the question; a group question stays open to collect more.
// Answers with an unknown id that cannot be revived are ignored.
void Hx48ServiceSession::Impl::deliver_action_response(const Packet& packet,
                                                       const thx::Hx48ActionResponseFields& fields,
                                                       const std::string& relay) {
  auto found = outstanding_actions.find(fields.request_id);
  // An answer after the question timed out is still the answer.
  if (found == outstanding_actions.end() && revive_late_action(fields.request_id, packet.source)) {
    found = outstanding_actions.find(fields.request_id);
  }
  if (found == outstanding_actions.end()) return;
  OutstandingAction& action = found->second;
  if (action.group) {
    // Each group member is reported once. A second answer from the same source is only counted.
    if (std::find(action.answered_by.begin(), action.answered_by.end(), packet.source) != action.answered_by.end()) {
      ++stats.duplicates_suppressed;
      return;
    }
  } else if (packet.source != action.station) {
    // The question stays open here, so the station really asked can still answer it.
    ++stats.answers_from_wrong_station;
    return;
  }
  std::optional<std::uint8_t> detail;
  if (fields.status_detail) detail = static_cast<std::uint8_t>(*fields.status_detail);
  std::uint8_t status = hx48_answer_status(static_cast<std::uint8_t>(fields.status), detail);
  std::string text;
  bool readable = true;
  // Only a successful heard list carries encoded entries. A refused one falls through to the text
  // branch like other kinds.
  if (action.kind == static_cast<std::uint8_t>(StationActionKind::heard_list) &&
      fields.status == thx::Hx48ActionStatus::ok) {
    std::vector<thx::Hx48HeardEntry> entries;
    if (thx::decode_hx48_heard_entries(packet.payload, entries)) {
      ZvkHeardListReceived received;
      received.station = packet.source;
      received.action_id = fields.request_id;
      for (const auto& entry : entries) {
        received.entries.push_back(ZvkHeardListEntry{entry.station, entry.minutes_ago, entry.snr_db,
                                                     static_cast<std::uint8_t>(entry.via_relay)});
      }
      if (current_frame) {
        received.physical_profile = current_frame->profile_label;
        received.reception = current_frame->facts;
      }
      received.relayed = !relay.empty();
      received.relayed_from = relay;
      push_event(std::move(received));
      outstanding_actions.erase(found);
      action_deadlines.erase(fields.request_id);
      return;
    }
    // An undecodable list still ends the question: the caller gets status 12 with empty text. Text
    // that is not UTF-8 is treated differently below, where the answer is dropped and the question
    // stays open.
    ++stats.frames_undecodable;
    status = 12;
    readable = false;
  } else if (!thx::valid_utf8(packet.payload)) {
    ++stats.frames_undecodable;
    return;
  }
  ZvkActionAnswered answered;
  answered.station = packet.source;
  answered.action_id = fields.request_id;
  answered.kind = action.kind;
  answered.status = status;
  answered.detailed = fields.status_detail.has_value();
  if (readable) answered.text.assign(packet.payload.begin(), packet.payload.end());
  if (current_frame) {
    answered.physical_profile = current_frame->profile_label;
    answered.reception = current_frame->facts;
  }
  if (action.group) answered.group = action.station;
  answered.relayed = !relay.empty();
  answered.relayed_from = relay;
  if (action.group) {
    action.answered_by.push_back(packet.source);
  } else {
    // Erasing ends the life of action, so whatever the event needs from it has been copied into
    // answered by now.
    outstanding_actions.erase(found);
    action_deadlines.erase(fields.request_id);
  }
  push_event(std::move(answered));
}

std::uint32_t Hx48ServiceSession::send_station_action(const std::string& destination, StationActionKind kind,
                                                     const std::string& argument, std::string* refusal,
                                                     std::optional<bool> local_only) {
  return impl_->send_station_action(destination, kind, argument, refusal, local_only);
}

std::uint32_t Hx48ServiceSession::send_station_action_via(const std::string& destination, const std::string& relay,
                                                         StationActionKind kind, const std::string& argument,
                                                         std::string* refusal) {
  return impl_->send_station_action_via(destination, relay, kind, argument, refusal);
}

}  // namespace tandrel::hx48
