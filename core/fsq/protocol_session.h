#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/send_request.h"
#include "core/station/conversation.h"
#include "core/station/transport_messages.h"

namespace tandrel {

// The parts of one FSQ directed frame after the source address.
struct OutboundFrame {
  // Callsign in the caller's spelling, "allcall", a group's FSQ form, relay hops, or empty.
  std::string destination;
  // ' ' when the frame carries no command.
  char trigger = ' ';
  std::string text;
  std::optional<bool> local_only;

  friend bool operator==(const OutboundFrame&, const OutboundFrame&) = default;
};

// What a published action means. The numbers are shared with the engine and
// the pages, so they never change.
enum class ProtocolActionType : std::int32_t {
  Prepare = 0,
  Transmit = 1,
  Finished = 2,
  Received = 3,
  Heard = 4,
  IdleInterval = 5,
  Alert = 6,
  SlotHop = 7,
  MailboxEntry = 8,
  LibraryRequest = 9,
  AutoReplyNote = 10,
  CapabilityPayload = 11,
  Postponed = 12,
  Wake = 13,
};

struct ProtocolAction {
  ProtocolActionType type = ProtocolActionType::Prepare;
  std::string text;
  OutboundFrame frame;
  std::string station;
  std::string via;

  friend bool operator==(const ProtocolAction&, const ProtocolAction&) = default;
};

// A protocol session's view for the pages.
struct SessionSnapshot {
  // Most recently heard first.
  std::vector<HeardStation> heard;
  // Oldest first.
  std::vector<ConversationMessage> messages;
  bool busy = false;
  bool transmitting = false;
  std::string receiving_from;
  std::string receiving_text;
};

// Configuration of one protocol session.
struct FsqSessionOptions {
  // Trimmed and lower-cased: compared byte for byte with received senders.
  std::string station;
  bool enabled = false;
  std::int64_t recent_window_s = 600;
  std::int64_t forget_after_s = 0;
  std::int64_t backoff_min_ms = 50;
  std::int64_t backoff_max_ms = 500;
  std::int64_t prepare_ms = 100;
  std::int64_t ptt_tail_ms = 100;
  std::int64_t idle_interval_s = 0;
  // 0 is taken as 1.
  std::uint32_t seed = 1;
  std::int64_t max_messages = 256;
  std::int64_t receive_hold_ms = 4000;
};

// One slot's channel state at one moment.
struct ChannelObservation {
  bool busy = false;
  double snr_db = 0.0;
  std::chrono::steady_clock::time_point at{};
};

// What a host drives one protocol session through. The host drains
// poll_action after every call; actions come out in publishing order.
class ProtocolSession {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ProtocolSession() = default;

  virtual void ingest(const transport::InboundMessage& message, TimePoint now) = 0;
  virtual void ingest_monitor(const transport::MonitorEvent& event, TimePoint now) = 0;
  virtual void observe_channel(const ChannelObservation& observation) = 0;
  // The new message's id, or empty when the request is refused.
  virtual std::string enqueue(const SendRequest& request) = 0;
  // Whether a queued message was taken back; false for the one on the air.
  virtual bool cancel(std::string_view id) = 0;
  virtual void tick(TimePoint now) = 0;
  virtual SessionSnapshot snapshot() const = 0;
  virtual std::optional<ProtocolAction> poll_action() = 0;

 protected:
  ProtocolSession() = default;
  ProtocolSession(const ProtocolSession&) = default;
  ProtocolSession& operator=(const ProtocolSession&) = default;
};

}  // namespace tandrel
