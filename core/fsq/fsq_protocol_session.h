#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsq/protocol_session.h"
#include "core/fsq/send_request.h"
#include "core/station/conversation.h"
#include "core/station/transport_messages.h"
#include "core/station/wall_time.h"

namespace tandrel {

// Where the front message of a session's send queue stands.
enum class TxPhase : std::uint8_t {
  Idle = 0,
  // Waiting for a clear channel and the drawn backoff.
  Waiting = 1,
  // Prepare published; the channel is being reserved.
  Preparing = 2,
  // Transmit published; the host is sending the frame.
  Transmitting = 3,
  // The host reported the end of the transmission; the PTT tail runs.
  Tail = 4,
};

// The conversation session of one FSQ receive head: the send queue with its
// listen-before-talk phases, and the message log and heard list of what the
// head decodes. It owns no thread or timer; the host passes the time in and
// drains poll_action after every call.
class FsqProtocolSession final : public ProtocolSession {
 public:
  // Forged or passing callsigns must not grow the heard list without limit;
  // when full, the station heard longest ago makes room for a new one.
  static constexpr std::size_t kMaxHeardStations = 1024;

  // Gives the wall-clock time stored with messages and heard stations.
  using WallClock = std::function<WallTime()>;

  // An empty wall clock reads the system clock.
  explicit FsqProtocolSession(FsqSessionOptions options, WallClock wall_clock = {});
  ~FsqProtocolSession() override;
  FsqProtocolSession(FsqProtocolSession&&) noexcept;
  FsqProtocolSession& operator=(FsqProtocolSession&&) noexcept;
  FsqProtocolSession(const FsqProtocolSession&) = delete;
  FsqProtocolSession& operator=(const FsqProtocolSession&) = delete;

  // Receiving.
  void ingest(const transport::InboundMessage& message, TimePoint now) override;
  void ingest_monitor(const transport::MonitorEvent& event, TimePoint now) override;
  void observe_channel(const ChannelObservation& observation) override;

  // Sending.
  std::string enqueue(const SendRequest& request) override;
  bool cancel(std::string_view id) override;
  void tick(TimePoint now) override;

  SessionSnapshot snapshot() const override;
  std::optional<ProtocolAction> poll_action() override;

  // A negative tail is ignored.
  void set_ptt_tail(std::chrono::milliseconds tail);
  // The host finished sending the frame of the last Transmit action.
  void notify_transmit_complete(TimePoint now);
  // The host could not start that transmission; the message fails, no retry.
  void notify_transmit_refused(TimePoint now);
  // The operator's stop: everything queued is cancelled.
  void abort_transmission(TimePoint now);
  TxPhase tx_phase() const;

  // The SNR of the next hand-in; with apply false the figure is withdrawn.
  void note_calibrated_snr(std::optional<double> snr_db, bool apply);
  // Marks the sender heard without recording a message.
  void note_heard(const transport::InboundMessage& message, TimePoint now);
  // A station seen by callsign only.
  void note_overheard(std::string_view callsign, bool crc_valid, TimePoint now);
  // Exact lookup: the caller passes a normalised callsign.
  std::optional<HeardStation> heard(std::string_view callsign) const;
  // Merges another session's heard list into this one (a rebuilt head keeps
  // what the old one heard).
  void adopt_heard(const FsqProtocolSession& other);
  bool receive_active(TimePoint now) const;
  bool busy(TimePoint now) const;

  // Heard-list entries pushed out by the bound, and message-log entries
  // pushed out by max_messages, over the session's life.
  std::uint64_t heard_dropped() const;
  std::uint64_t messages_dropped() const;
  // Grows whenever what snapshot() would return changes, so a host can keep
  // its last copy while the number stands.
  std::uint64_t snapshot_revision() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
