#pragma once

// Several FSQ decoders on one stream of receive audio: one modem and one frame
// endpoint per receive head, their output merged into one queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ax25/ax25_rx_profile.h"
#include "core/ax25/modem_audio.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_legacy_endpoint.h"
#include "core/fsq/fsq_modem.h"
#include "core/fsq/fsq_speed.h"
#include "core/fsq/modem.h"
#include "core/fsq/noise_stats.h"
#include "core/fsq/physical_reception_key.h"
#include "core/fsq/rx_equalizer.h"
#include "core/fsq/signal_metrics.h"
#include "core/station/transport_messages.h"

namespace tandrel {

// The station as every receive head's endpoint sees it.
struct FsqStationOptions {
  std::string callsign;
  std::vector<std::string> groups;  // canonical '#' or '@' names
  RxProfile rx_profile = RxProfile::Balanced;
  // Every head's parser looks for the two-letter payload CRC-8 suffix.
  bool payload_crc = true;
};

class NativeMultiHeadReceiver {
 public:
  struct HeadConfig {
    double center_hz = 1500.0;
    Speed speed = Speed::baud3;
    std::uint32_t fast_multiplier = 1;
  };

  struct HeadEvent {
    std::uint64_t head = 0;
    double center_hz = 0.0;
    std::variant<ModemEvent, transport::InboundMessage, transport::MonitorEvent> event;
    std::uint64_t sample = 0;
    std::optional<double> rx_seconds;  // inbound messages and finished frames: time on the air
    SignalMetrics metrics{};
  };

  NativeMultiHeadReceiver(const std::vector<HeadConfig>& heads, const ModemConfig& config,
                          FsqStationOptions station, transport::KnownCallsignLookup lookup);
  NativeMultiHeadReceiver(const std::vector<double>& centers_hz, const ModemConfig& config,
                          FsqStationOptions station, transport::KnownCallsignLookup lookup);
  ~NativeMultiHeadReceiver();
  NativeMultiHeadReceiver(const NativeMultiHeadReceiver&) = delete;
  NativeMultiHeadReceiver& operator=(const NativeMultiHeadReceiver&) = delete;

  std::size_t head_count() const;
  double head_center_hz(std::size_t head) const;
  Speed head_speed(std::size_t head) const;
  std::uint32_t head_fast_multiplier(std::size_t head) const;
  std::string raw_monitor_text(std::size_t head) const;
  NoiseStats noise_stats(std::size_t head) const;
  SignalMetrics signal_metrics(std::size_t head) const;
  // 0 for a head index out of range or a modem without an equalizer.
  double rx_emphasis_db_per_octave(std::size_t head) const;
  // Appends; `out` is not cleared.
  void take_rx_emphasis_events(std::vector<std::pair<std::size_t, native::RxEmphasisEvent>>& out);

  void set_subscribed_groups(std::vector<std::string> groups);

  // Every head hears the same block; its sample index is replaced by the
  // receiver's own clock.
  void process_receive_audio(AudioFrameView block);
  void reset_receive_continuity(bool report);
  // Every head at rest and no turn of its own to resume after: a block of
  // silence may then be passed instead of heard.
  bool at_rest() const;
  // As process_receive_audio for a block of silence while at_rest(): the
  // heads' clocks move on past it unanalysed.
  void pass_silence(AudioFrameView block);

  // Throws std::out_of_range for a head index beyond the heads.
  transport::TransportTransmitResult begin_transmit(std::size_t head, transport::OutboundMessage message);
  std::size_t render_transmit_audio(MutableAudioFrameView out);
  bool transmit_complete() const;

  std::optional<HeadEvent> poll_event();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The small rules of draining a head, apart so they can be checked alone.
namespace multi_head {

inline constexpr std::size_t kRawMonitorTextLimit = 65536;
inline constexpr std::size_t kRawMonitorTextKept = 32768;

// The FSQ destinations of the canonical group names among `groups`, in order.
std::vector<std::string> group_destinations(const std::vector<std::string>& groups);

// The endpoint configuration of one head.
transport::fsq_legacy::FsqEndpointConfig endpoint_config(const FsqStationOptions& station, std::uint32_t fast_multiplier,
                                                         const transport::KnownCallsignLookup& lookup);

// The busy flag a channel-state text stands for.
bool channel_busy_text(std::string_view text);

// Appends decoded text, keeping the newest part once the limit is passed.
void append_raw_monitor_text(std::string& kept, std::string_view text);

// How long a frame was on the air by its sample span, when it has one.
std::optional<double> frame_rx_seconds(const transport::FsqMessageMetadata& frame, double rx_sample_rate);
// How many received samples a span of `sent` samples rendered at `sent_rate`
// covers at `receive_rate` (the same count when either rate is unknown).
std::uint64_t received_samples_of(std::uint64_t sent, double sent_rate, std::uint32_t receive_rate);

// How long an inbound message was on the air, when it can be told.
std::optional<double> inbound_rx_seconds(const transport::InboundMessage& message,
                                         const std::optional<PhysicalReceptionKey>& head_key,
                                         std::uint64_t head_key_sample, std::uint64_t rx_sample,
                                         double rx_sample_rate);

// The heads whose detector banks sit on the same frequencies (the same
// centre and width), as lists of head indices in head order, at most `most`
// a list; every head is in exactly one list.
std::vector<std::vector<std::size_t>> bank_groups(const std::vector<NativeMultiHeadReceiver::HeadConfig>& heads,
                                                  std::size_t most);

}  // namespace multi_head

}  // namespace tandrel
