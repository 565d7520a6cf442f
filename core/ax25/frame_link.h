#pragma once

// Frame links: where AX.25 frames (without check sequence) leave and enter
// the system. The KISS link carries them over an outside TNC's byte stream;
// the sound-card link over the system's own AFSK1200 modem.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/ax25/modem_audio.h"
#include "core/ax25/packet_buffer.h"
#include "core/fsq/modem.h"

namespace tandrel::link::ax25 {

enum class FrameTransmitResult : std::uint8_t {
  accepted = 0,       // the link took the frame
  busy = 1,           // try again later; the frame was not taken
  rejected = 2,       // this frame can never be sent on this link
  not_connected = 3,  // the link's transport is down
};

enum class FrameLinkKind : std::uint8_t {
  sound_card_modem = 0,
  kiss_tnc = 1,
};

struct FrameLinkCapabilities {
  bool local_modem = false;
  bool external_tnc = false;
  bool reports_channel_busy = false;
  bool local_audio = false;
  bool reports_transmit_complete = false;
  // The device does its own channel access; the scheduler must add none.
  bool link_channel_access = false;
  std::size_t max_frame_bytes = kMaxPacketBytes;
  FrameLinkKind link_kind = FrameLinkKind::sound_card_modem;
  std::chrono::milliseconds handover_allowance{0};
};

struct FrameLinkRuntimeStats {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t dropped = 0;
  std::uint64_t malformed = 0;
  std::uint64_t queued = 0;
  std::uint64_t handed_over = 0;
  std::uint64_t failed = 0;
  std::uint64_t nondata_ignored = 0;
  // Of those malformed, frames longer than the largest packet; of those
  // ignored, data frames for another port of the TNC.
  std::uint64_t too_long = 0;
  std::uint64_t other_port = 0;
};

// Of FrameLinkRuntimeStats, the counters the hub reads at every turn.
struct FrameLinkDropCounts {
  std::uint64_t dropped = 0;
  std::uint64_t too_long = 0;
  std::uint64_t other_port = 0;
};

class IAx25FrameLink {
 public:
  virtual ~IAx25FrameLink() = default;

  virtual void service() {}
  virtual std::optional<FrameEvent> poll_received_frame() = 0;
  virtual std::optional<ModemEvent> poll_status_event() = 0;
  virtual FrameTransmitResult try_transmit_frame(PacketView frame) = 0;
  virtual bool channel_busy() const = 0;
  virtual bool medium_busy() const { return channel_busy(); }
  virtual bool heard_busy() const { return medium_busy(); }
  // Nothing of an accepted frame is still pending.
  virtual bool transmit_complete() const = 0;
  virtual bool transmit_failed() const { return false; }
  virtual void clear_transmit_failure() {}
  virtual bool transmit_dropped() const { return false; }
  virtual void clear_transmit_dropped() {}
  virtual FrameLinkCapabilities capabilities() const = 0;
  virtual FrameLinkRuntimeStats runtime_stats() const = 0;
  // runtime_stats' dropped, too_long and other_port; a link whose statistics
  // cost more answers them by themselves.
  virtual FrameLinkDropCounts drop_counts() const {
    const FrameLinkRuntimeStats s = runtime_stats();
    return {s.dropped, s.too_long, s.other_port};
  }
  virtual std::optional<std::chrono::steady_clock::time_point> last_transmit_audio_ended() const {
    return std::nullopt;
  }
  virtual std::optional<std::chrono::steady_clock::time_point> receive_sample_on_air(std::uint64_t /*sample_index*/,
                                                                                    std::uint32_t /*rate*/) const {
    return std::nullopt;
  }

 protected:
  IAx25FrameLink() = default;
  IAx25FrameLink(const IAx25FrameLink&) = default;
  IAx25FrameLink& operator=(const IAx25FrameLink&) = default;
};

enum class KissChannelAccessMode : std::uint8_t {
  tnc_managed = 0,    // the TNC decides when to send; no channel state is reported
  carrier_sense = 1,  // the TNC's carrier state is reported; the scheduler does channel access
};

enum class KissConnectionState : std::uint8_t {
  disconnected = 0,
  connecting = 1,
  connected = 2,
};

// The byte transport's reason for a failed write; the link does not keep it.
enum class KissLinkFailure : std::uint32_t {
  unspecified = 0,
};

// Fed from the byte transport's thread (serial worker, socket, BLE
// notifications) while the pump thread polls and transmits: every operation
// holds the link's one mutex for its whole duration.
class KissFrameLink final : public IAx25FrameLink {
 public:
  static constexpr std::size_t kQueueLimit = 128;

  // A port above 15 becomes 0.
  KissFrameLink(std::uint8_t port, KissChannelAccessMode mode);
  ~KissFrameLink() override;
  KissFrameLink(const KissFrameLink&) = delete;
  KissFrameLink& operator=(const KissFrameLink&) = delete;

  std::optional<FrameEvent> poll_received_frame() override;
  std::optional<ModemEvent> poll_status_event() override;
  FrameTransmitResult try_transmit_frame(PacketView frame) override;
  bool channel_busy() const override;
  bool transmit_complete() const override;
  bool transmit_failed() const override;
  void clear_transmit_failure() override;
  bool transmit_dropped() const override;
  void clear_transmit_dropped() override;
  FrameLinkCapabilities capabilities() const override;
  FrameLinkRuntimeStats runtime_stats() const override;

  // Bytes received from the TNC, in any split.
  void feed_bytes(std::span<const std::uint8_t> bytes);
  // The next frame to write to the TNC; false while one is in flight.
  bool begin_output(KissBuffer& out, std::uint64_t& token);
  void complete_output(std::uint64_t token);
  void fail_output(std::uint64_t token, KissLinkFailure reason);
  // Empties the output queue (the frame in flight stays); returns how many went.
  std::size_t discard_queued_output();
  void set_connection_state(KissConnectionState state);
  KissConnectionState connection_state() const;
  void set_transmit_handover_allowance(std::chrono::milliseconds allowance);
  // The TNC's carrier state, where the transport learns it.
  void set_channel_busy(bool busy);
  // Drops a partly received frame.
  void reset_stream();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Over the system's own sound-card modem. Takes no lock: the modem's own
// locking applies. The modem outlives the link.
class Ax1200AudioFrameLink final : public IAx25FrameLink {
 public:
  explicit Ax1200AudioFrameLink(Modem& modem);

  std::optional<FrameEvent> poll_received_frame() override;
  std::optional<ModemEvent> poll_status_event() override;
  FrameTransmitResult try_transmit_frame(PacketView frame) override;
  bool channel_busy() const override;
  bool transmit_complete() const override;
  FrameLinkCapabilities capabilities() const override;
  FrameLinkRuntimeStats runtime_stats() const override;
  FrameLinkDropCounts drop_counts() const override;

 private:
  Modem& modem_;
  std::uint64_t received_ = 0;
  std::uint64_t transmitted_ = 0;
};

}  // namespace tandrel::link::ax25
