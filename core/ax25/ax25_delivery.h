#pragma once

// How far a request handed to the AX.25 application endpoint has got, why
// it failed or its route was refused, and how a received chat piece is laid
// in; plain values, so the words for them need no endpoint.

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::transport::ax25 {

enum class Ax25FailureReason : std::uint8_t {
  none = 0,
  capabilities_unconfirmed = 1,
  link_rejected = 2,
  packet_not_built = 3,
  unsupported_by_peer = 4,
  no_acknowledgement = 5,
  storage_failed = 6,
  integrity_failed = 7,
  source_gone = 8,
  invalid_message = 9,
  cancelled_by_operator = 10,
  too_much_waiting = 11,
  format_cannot_route = 12,
  relay_live_only = 13,
  too_long_to_relay = 14,
  relay_declines = 15,
  relay_silent = 16,
  transmit_stopped = 17,
  file_too_large = 18,
  transmitter_off = 19,
};

enum class Ax25DeliveryState : std::uint8_t {
  queued = 0,
  queued_again = 1,
  sent = 2,
  in_progress = 3,
  delivered = 4,
  restarted = 5,
  failed = 6,
  cancelled = 7,
};

inline bool is_final(Ax25DeliveryState state) {
  return state == Ax25DeliveryState::delivered || state == Ax25DeliveryState::failed ||
         state == Ax25DeliveryState::cancelled;
}

struct Ax25DeliveryEvent {
  std::string peer;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  Ax25DeliveryState state = Ax25DeliveryState::queued;
  std::uint32_t acknowledged_units = 0;
  std::uint32_t total_units = 0;
  std::uint8_t retries = 0;
  std::string text;
  // 0 lets the endpoint find it from the object id.
  std::uint64_t request_id = 0;
  Ax25FailureReason reason = Ax25FailureReason::none;
  std::uint32_t transfer_value = 0;
  std::uint64_t retry_count = 0;
  std::optional<double> file_rate_bps;
  bool relay_checking = false;
};

// How a received chat piece is laid into its conversation.
enum class Ax25PresentationAction : std::uint8_t {
  complete = 0,
  live_append = 1,
  live_append_with_gap = 2,
  gap_repair = 3,
  transfer_status = 4,
};

// Why the route of one request was refused at submission.
struct Ax25RouteRefusal {
  std::uint64_t request_id = 0;
  Ax25FailureReason reason = Ax25FailureReason::none;
  std::string relay;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  // Seconds since the relay's capabilities were received, when known.
  std::optional<std::uint64_t> advertised_age_s;
};

}  // namespace tandrel::transport::ax25
