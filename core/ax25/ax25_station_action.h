#pragma once

// The station-action records the AX.25 endpoint hands its owner: one event
// per outcome of a station action, and the answer the owner hands back for a
// request received from another station.

#include "core/ax25/ax25_delivery.h"
#include "core/ax25/tdn2_packet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::transport::ax25 {

// A station action the owner asks of another station (or, for a signal
// report, of a group).
struct Ax25StationActionRequest {
  std::string destination;  // a station, or a group for a signal report
  Tdn2StationAction action = Tdn2StationAction::signal_report;
  std::vector<std::uint8_t> payload;  // for mailbox actions the body the endpoint wraps
  std::string mailbox;                // actions 10 and 11: the mailbox named
  std::uint32_t reference = 0;
  std::uint8_t flags = 0;      // extension flags; must be 0 in a request
  std::string relay;           // the station to send through; empty for direct
  std::uint64_t request_id = 0;  // 0 lets the endpoint number it
};

struct Ax25StationActionEvent {
  enum class Type : std::uint8_t {
    queued = 0,
    sent = 1,
    request_received = 2,
    answer_received = 3,
    failed = 4,
    on_air = 5,
  };

  Type type = Type::queued;
  std::string station;  // lower case: the asker, the answering station or the destination
  Tdn2StationAction action = Tdn2StationAction::signal_report;
  Tdn2ActionStatus status = Tdn2ActionStatus::none;
  bool response = false;  // set on answers, never on requests
  bool final = false;
  bool relayed = false;
  std::string via;    // the relay or digipeater concerned, lower case
  std::string relay;  // the relaying station of a packet received inside a relayed frame
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;
  std::uint32_t reference = 0;
  std::uint8_t flags = 0;
  std::string mailbox;  // actions 10 and 11: the entry name
  std::vector<std::uint8_t> payload;
  std::uint64_t request_id = 0;
  Ax25FailureReason failure = Ax25FailureReason::none;  // why a failed event failed
  std::string detail;
  Tdn2SignalMetricsReport metrics;
  std::uint64_t first_sample = 0;
  std::uint64_t end_sample = 0;
  std::uint32_t sample_rate = 0;  // 0 when unknown
  std::string group;
  bool relay_check = false;
};

struct Ax25StationActionResponse {
  std::string station;
  Tdn2StationAction action = Tdn2StationAction::signal_report;
  Tdn2ActionStatus status = Tdn2ActionStatus::none;
  std::vector<std::uint8_t> payload;
  std::string mailbox;  // actions 10 and 11: wrapped with the payload as the mailbox body
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;
  std::uint32_t reference = 0;
  std::uint8_t flags = 0;  // must be 0
};

}  // namespace tandrel::transport::ax25
