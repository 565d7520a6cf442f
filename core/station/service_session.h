#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/runtimes/bearer_capabilities.h"
#include "core/services/capability_record.h"
#include "core/services/zvk_file_events.h"
#include "core/services/zvk_mail_events.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/conversation.h"

namespace tandrel {

// How a frame or a span of frames was received; a later measurement may complete it.
struct ZvkReceptionFacts {
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::optional<double> rx_seconds;
  std::uint64_t measurement_token = 0;  // 0: the facts are final
  bool measured = false;
  std::uint64_t span_start_sample = 0;
  std::uint64_t span_end_sample = 0;
  std::uint32_t span_sample_rate_hz = 0;  // 0: no span
  bool span_final = false;
};

struct ZvkHeardListEntry {
  std::string callsign;
  std::uint16_t age_minutes = 0xFFFF;  // 0xFFFF unknown
  std::int8_t snr_db = 127;            // 127 no SNR
  std::uint8_t flags = 0;              // 1: heard only through a relay
};

struct ZvkChatCommand {
  std::string destination;
  std::string text;
  bool broadcast = false;
  std::optional<bool> verified;
  std::string route;  // relay hops in the ';' wire form; empty for a direct message
  std::optional<bool> local_only;
};

struct ZvkPresenceCommand {
  std::string text;
};

struct ZvkCapabilityProbeCommand {
  std::string station;
};

struct ZvkHeardRequestCommand {
  std::string station;
  std::uint8_t count = 0;
};

using ZvkServiceCommand =
    std::variant<ZvkChatCommand, ZvkPresenceCommand, ZvkCapabilityProbeCommand, ZvkHeardRequestCommand>;

struct ZvkChatReceived {
  std::string from;
  std::string to;  // empty: "allcall"
  bool to_group = false;
  std::string text;
  std::uint64_t message_id = 0;
  bool verified = false;
  bool relayed = false;
  std::string relayed_from;
  std::string physical_profile;
  ZvkReceptionFacts reception;
};

struct ZvkPresenceObserved {
  std::string station;
  std::uint8_t flags = 0;
  std::string text;
  std::optional<CapabilityRecord> capability_record;
  std::uint16_t counter = 0;
  std::optional<std::string> physical_profile;
  ZvkReceptionFacts reception;
};

struct ZvkCapabilityObserved {
  std::string station;
  std::uint16_t capability_word = 0;
  std::uint8_t hop_limit = 0;
  std::optional<CapabilityRecord> capability_record;
  std::optional<std::string> software;
  std::string physical_profile;
  ZvkReceptionFacts reception;
};

struct ZvkStationHeard {
  std::string station;
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::string physical_profile;
  ZvkReceptionFacts reception;
  bool traffic = false;
  std::optional<double> secondary_snr_db;
  double quality = 0.0;
};

struct ZvkHeardListReceived {
  std::string station;
  std::uint32_t action_id = 0;  // 0 when unsolicited
  std::vector<ZvkHeardListEntry> entries;
  std::optional<std::string> physical_profile;
  ZvkReceptionFacts reception;
  bool relayed = false;
  std::string relayed_from;
};

struct ZvkChatTransmitted {
  std::uint64_t request_id = 0;
  bool on_air = false;
};

struct ZvkChatDeliveryUpdate {
  std::uint64_t request_id = 0;
  std::uint8_t outcome = 0;  // 0 delivered, 1 in progress, 2 failed, 3 cancelled
  std::int32_t retries = 0;
  std::string detail;
};

struct ZvkFileServiceEvent {
  transport::ZvkFileTransferEvent event;
};

struct ZvkMailServiceEvent {
  transport::ZvkMailEvent event;
};

struct ZvkActionRequestObserved {
  std::string station;
  std::uint8_t kind = 0;
  std::uint32_t action_id = 0;
  std::uint8_t options = 0;
  std::string argument;
  bool answered = false;
  std::uint8_t status = 0;
  std::optional<std::string> physical_profile;
  ZvkReceptionFacts reception;
  std::string answer_text;
  std::string group;
  bool relayed = false;
  std::string relayed_from;
};

struct ZvkActionAnswered {
  std::string station;
  std::uint8_t kind = 0;
  std::uint8_t status = 0;
  std::uint32_t action_id = 0;
  bool detailed = false;
  std::string text;
  std::optional<std::string> physical_profile;
  ZvkReceptionFacts reception;
  std::string group;
  bool relayed = false;
  std::string relayed_from;
};

struct ZvkActionAttention {
  std::string station;
  bool alert = false;  // false: a wake request
  std::string text;
  bool relayed = false;
};

struct ZvkRelayForwarded {
  std::string origin;
  std::string destination;
  std::uint64_t message_id = 0;
  std::string kind;  // "receipt" for a relayed receipt
};

struct ZvkRelayCarried {
  std::string relay;
  std::string destination;
  std::uint64_t message_id = 0;
  bool action = false;  // the carried message was a station action
  RouteEvidence evidence;
};

struct ZvkReceiptReceived {
  std::string station;
  transport::ZvkReceipt receipt;
  bool relayed = false;
  std::string relayed_from;
};

struct ZvkPresenceTransmitted {
  std::string text;
};

struct ZvkActionTransmitted {
  std::uint32_t request_number = 0;
  bool on_air = false;
};

struct ZvkActionTimedOut {
  std::uint32_t request_number = 0;
  std::string station;
};

struct ZvkChannelFrame {
  std::uint8_t direction = 0;  // 0 received, otherwise sent
  std::optional<CapabilityRecord> capability_record;
  std::uint32_t frame_kind = 0;  // traffic class: 1 chat, 2 requests and answers, 3 service, 4 file
  std::string station;
  std::string destination;
  std::string summary;
  std::string text;
  std::string speed_label;
  std::string note;
  bool automatic = false;
  bool rejected = false;
  std::uint64_t frame_bytes = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t message_id = 0;
  std::uint32_t session_id = 0;
  std::uint32_t object_id = 0;
  std::uint64_t file_reference = 0;
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::uint64_t measurement_token = 0;
  std::optional<std::int64_t> on_air_ns;  // wall clock, for a sent frame
};

struct ZvkReceptionMeasured {
  std::uint64_t measurement_token = 0;
  std::optional<double> snr_db;
  bool snr_above_range = false;
  std::uint64_t span_start_sample = 0;
  std::uint64_t span_end_sample = 0;
  std::uint32_t span_sample_rate_hz = 0;
};

struct ZvkActionAnswerSent {
  std::string station;
  std::uint8_t kind = 0;
  std::uint8_t status = 0;
  std::uint32_t action_id = 0;
  std::string answer;
  std::optional<std::string> group;
  std::optional<std::string> relayed_from;
  std::string physical_profile;
};

using ZvkServiceEventAlternatives =
    std::variant<std::monostate, ZvkChatReceived, ZvkPresenceObserved, ZvkCapabilityObserved,
                 ZvkStationHeard, ZvkHeardListReceived, ZvkChatTransmitted, ZvkChatDeliveryUpdate,
                 ZvkFileServiceEvent, ZvkMailServiceEvent, ZvkActionRequestObserved, ZvkActionAnswered,
                 ZvkActionAttention, ZvkRelayForwarded, ZvkRelayCarried, ZvkReceiptReceived,
                 ZvkPresenceTransmitted, ZvkActionTransmitted, ZvkActionTimedOut, ZvkChannelFrame,
                 ZvkReceptionMeasured, ZvkActionAnswerSent>;

// A variant in every use (std::get, std::visit, holds_alternative, index);
// its copies, moves and destruction are compiled once, in service_session.cpp,
// rather than in every file that queues or copies events: with 22 event kinds
// their dispatch tables are a large share of such a file's compile.
struct ZvkServiceEvent : ZvkServiceEventAlternatives {
  using ZvkServiceEventAlternatives::ZvkServiceEventAlternatives;
  using ZvkServiceEventAlternatives::operator=;

  ZvkServiceEvent() noexcept = default;
  ZvkServiceEvent(const ZvkServiceEvent& other);
  ZvkServiceEvent(ZvkServiceEvent&& other) noexcept(
      std::is_nothrow_move_constructible_v<ZvkServiceEventAlternatives>);
  ZvkServiceEvent& operator=(const ZvkServiceEvent& other);
  ZvkServiceEvent& operator=(ZvkServiceEvent&& other) noexcept(
      std::is_nothrow_move_assignable_v<ZvkServiceEventAlternatives>);
  ~ZvkServiceEvent();
};

struct ZvkSubmitResult {
  std::uint32_t status = 0;  // 0 accepted, 2 not carried by this bearer, other values refusals
  std::uint64_t request_id = 0;
  std::string detail;
  std::string message_id;
  bool group = false;
  bool verified = false;
};

// Completes earlier reception facts from a late measurement carrying the same
// token: an absent SNR is filled in, and a span at the same rate is widened.
void apply_reception_measurement(ZvkReceptionFacts& facts, const ZvkReceptionMeasured& measured);

// The one interface through which the hub drives a waveform's services.
class IZvkServiceSession {
 public:
  virtual ~IZvkServiceSession() = default;
  virtual ZvkSubmitResult submit(const ZvkServiceCommand& command) = 0;
  virtual bool poll_event(ZvkServiceEvent& event) = 0;
  virtual void tick(std::chrono::steady_clock::time_point now) = 0;
  virtual const BearerCapabilities& bearer_capabilities() const = 0;
};

}  // namespace tandrel

// The alternatives are counted and named as those of the variant it is.
template <>
struct std::variant_size<tandrel::ZvkServiceEvent>
    : std::variant_size<tandrel::ZvkServiceEventAlternatives> {};
template <std::size_t I>
struct std::variant_alternative<I, tandrel::ZvkServiceEvent>
    : std::variant_alternative<I, tandrel::ZvkServiceEventAlternatives> {};
