#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/fsq/fsq_mode.h"
#include "core/station/compact_optional.h"
#include "core/station/fragment_map.h"
#include "core/station/link_transport_kind.h"
#include "core/station/optional_text.h"
#include "core/station/protocol_triggers.h"
#include "core/station/shared_text.h"
#include "core/station/wall_time.h"

namespace tandrel {

// How far a sent message has got.
enum class DeliveryState : std::uint32_t {
  queued = 0,
  waiting = 1,
  transmitting = 2,
  in_flight = 3,
  sent = 4,
  failed = 5,
  cancelled = 6,
  partly_delivered = 7,
  delivered = 8,
  held = 9,
};

// Whether the operator may still cancel a message in this state.
bool delivery_state_can_cancel(DeliveryState state);

// How far a received message can be trusted.
enum class MessageAssurance : std::int32_t { trusted = 0, review = 1, watch = 2 };

// A message's role in relayed and automatic traffic.
enum class MessageRole : std::uint32_t { none = 0, carried = 1, mailbox_service = 2, automatic = 3 };

enum class RouteEvidenceKind : std::uint32_t {
  none = 0,
  relay_overheard = 1,
  tdn2_relay_heard = 2,
  digipeat_heard = 3,
  destination_receipt = 4,
  hx48_relay_heard = 5,
};

struct RouteEvidence {
  RouteEvidenceKind kind = RouteEvidenceKind::none;
  std::uint32_t relay_progress = 0;
  std::uint32_t end_to_end = 0;
  std::uint32_t delivered_evidence = 0;
  std::optional<std::int64_t> carried_at_ms;
  std::optional<std::int64_t> delivered_at_ms;

  friend bool operator==(const RouteEvidence&, const RouteEvidence&) = default;
};

// One chat message, request or answer as the operator sees it; one history row.
// The members go by alignment, widest first: between wider members each
// flag took eight bytes, and every row of a large history carries them.
struct ConversationMessage {
  RowId id;
  OptionalText source;
  OptionalText dest;
  std::string body;
  SharedText reply_key;
  WallTime timestamp{};
  OptionalReal snr;
  OptionalText filename;
  OptionalText relay_via;
  OptionalText relayed_from;
  OptionalWallTime carried_at;
  OptionalWallTime delivered_at;
  OptionalReal rx_seconds;
  OptionalText physical_profile;
  OptionalReal link_quality;
  OptionalText group_thread;
  std::uint64_t client_request_id = 0;
  FragmentMap ax_fragments;
  OptionalReal file_rate_bps;
  OptionalWallTime relay_heard_at;
  OptionalText ax_via;
  OptionalText mime_type;
  OptionalText local_file_path;
  std::optional<std::uint64_t> ax_file_size;
  SharedText delivery_detail;
  // The whole text as it went on, or came off, the air after the source address.
  SharedText air_text;
  // Progress copied from delivery events; kept in memory only.
  std::uint64_t ax_progress_bytes = 0;
  std::uint32_t ax_progress_units = 0;
  DeliveryState delivery = DeliveryState::queued;
  DirectedCommand command = DirectedCommand::None;
  MessageRole role = MessageRole::none;
  MessageAssurance assurance = MessageAssurance::trusted;
  std::uint32_t assurance_flags = 0;
  std::uint32_t relay_progress = 0;
  std::uint32_t end_to_end = 0;
  RouteEvidenceKind carried_evidence = RouteEvidenceKind::none;
  RouteEvidenceKind delivered_evidence = RouteEvidenceKind::none;
  transport::LinkTransportKind transport_kind = transport::LinkTransportKind::fsq;
  std::uint32_t application_profile = 0;
  std::optional<std::uint32_t> ax_session_id;
  std::optional<std::uint32_t> ax_object_id;
  std::uint32_t ax_fragment_count = 0;
  std::uint32_t ax_acknowledged_units = 0;
  std::uint32_t ax_total_units = 0;
  std::optional<std::uint32_t> ax_reference_object_id;
  std::optional<FsqMode> mode;
  std::optional<bool> crc16_present;
  std::optional<std::uint8_t> ax_delivery_mode;
  std::optional<std::uint8_t> ax_delivery_state;
  std::optional<std::uint8_t> ax_presentation;
  std::optional<std::uint8_t> ax_failure_reason;
  std::optional<std::uint8_t> ax_action_status;
  bool snr_above_range = false;
  bool incoming = false;
  bool crc_valid = false;
  bool automatic = false;
  bool crc16_verified = false;
  bool recovered_framing = false;
  std::uint8_t ax_retries = 0;
  bool ax_retries_known = false;
  bool partial = false;
  bool gap_before = false;
  bool repaired = false;
  bool fec_recovered = false;
};

// What a later write of a sent row may not take back. The relay seen
// carrying it and the destination's receipt hold for as long as the row
// keeps its destination and route, whatever the writer (a session's
// snapshot, a delivery event) says of them; a row its destination confirmed
// stays delivered. `next` is the row about to be written, `stored` the row
// as it stands; true when `next` was changed.
bool keep_route_evidence(ConversationMessage& next, const ConversationMessage& stored);

// Trades the row's callsigns, profile and thread names for the pool's
// shared copies: thousands of rows name the same few stations.
inline void share_repeated_texts(ConversationMessage& m) {
  for (OptionalText* text : {&m.source, &m.dest, &m.relay_via, &m.relayed_from, &m.physical_profile,
                             &m.group_thread, &m.ax_via, &m.mime_type}) {
    text->share();
  }
}

struct SlotMessage {
  std::uint64_t slot = 0;
  ConversationMessage message;
};

// Rows by id. The key is the row's own id, so both share one text; looked
// up by any kind of string without an id made for it.
using SlotMessagesById = std::map<RowId, SlotMessage, std::less<>>;

// One heard station.
struct HeardStation {
  std::string call;
  std::string display;
  WallTime first_heard{};
  WallTime last_heard{};
  std::optional<double> last_snr_db;
  std::optional<double> best_snr_db;
  bool last_snr_above_range = false;
  bool best_snr_above_range = false;
  std::optional<transport::LinkTransportKind> last_bearer;
  std::optional<FsqMode> last_fsq_mode;
  std::optional<std::string> last_physical_profile;
  bool crc_valid = false;
  bool recent = false;
  // Latest traffic heard per waveform, in the order FSQ, HX48, AX.25; zero is never.
  std::array<WallTime, 3> traffic_heard{};
};

}  // namespace tandrel
