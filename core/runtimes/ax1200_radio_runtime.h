#pragma once

// An AX1200 station on the sound card: the AFSK1200 modem, its frame link
// behind the transmit gate, and the AX.25 application session on that gate.
// The runtime never keys the transmitter: `transmitting()` says when PTT must
// be held, the host keys and reports the keyed state back. Whole frames are
// rendered and resampled when a transmission starts, before PTT is keyed, so
// pulling audio only copies and scales.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/ax25_tandrel.h"
#include "core/fsq/modem.h"
#include "core/runtimes/ax25_application_session.h"
#include "core/runtimes/radio_runtime.h"
#include "core/services/station_action_service.h"
#include "core/services/zvk_file_events.h"

namespace tandrel {

inline ModemConfig default_ax1200_modem_config() {
  ModemConfig c;
  c.kind = ModemKind::ax1200;
  c.afsk_mark_hz = 1200.0;
  c.afsk_space_hz = 2200.0;
  c.afsk_baud = 1200;
  return c;
}

struct Ax1200RadioRuntimeOptions {
  std::uint32_t device_sample_rate_hz = 48000;
  // 0 is taken as 48000; a multiple of 1200 from 9600 to 48000.
  std::uint32_t internal_sample_rate_hz = 48000;
  // The largest block one push or pull may carry.
  std::uint64_t max_audio_block = 4096;
  // 0 is taken as 1; the session's event-queue bound.
  std::uint64_t max_queued_events = 512;
  std::chrono::milliseconds ptt_lead{100};
  std::chrono::milliseconds ptt_tail{100};
  // Received audio is dropped for this long after transmit audio ended.
  std::chrono::milliseconds receive_blanking{250};
  float tx_gain = 1.0f;
  // The receive DSP (conditioner, demodulator bank, frame assembly) runs on
  // a worker thread of its own; off, it runs in push_rx_audio. Either way
  // the session gets the same frames in the same order.
  bool receive_worker = false;
  // Blocks that may wait for the worker; a block that finds the queue full
  // is lost, counted and reported as a capture discontinuity. 0 is taken as 1.
  std::uint64_t receive_worker_queue_blocks = 64;
  // Its sample rates are replaced by the internal rate.
  ModemConfig modem = default_ax1200_modem_config();
  // local_callsign and source_address are required.
  transport::ax25::Ax25EndpointConfig endpoint;
  StationActionPolicy station_actions;
  StationActionProfile station_action_profile;
};

struct Ax1200RadioRuntimeStats {
  std::uint64_t receive_discontinuities = 0;
  std::uint64_t oversized_blocks = 0;
  std::uint64_t stalls = 0;
  std::uint64_t rescued_without_closing_flag = 0;
  std::uint64_t waveform_samples_at_key = 0;
  std::uint64_t rescued_by_conditioning = 0;
  std::uint64_t ptt_failures = 0;
  std::uint64_t emergency_stops = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t deliveries_dropped = 0;
  std::uint64_t file_events_dropped = 0;
  std::uint64_t station_action_events_dropped = 0;
  std::uint64_t responses_refused = 0;
  std::uint64_t receive_blanked_blocks = 0;
  // Received blocks the worker's full queue turned away.
  std::uint64_t receive_worker_dropped_blocks = 0;
  std::uint64_t receive_worker_dropped_samples = 0;
};

class Ax1200RadioRuntime final : public IRadioRuntime {
 public:
  // Throws std::invalid_argument for an impossible configuration.
  explicit Ax1200RadioRuntime(Ax1200RadioRuntimeOptions options);
  ~Ax1200RadioRuntime() override;
  Ax1200RadioRuntime(const Ax1200RadioRuntime&) = delete;
  Ax1200RadioRuntime& operator=(const Ax1200RadioRuntime&) = delete;
  Ax1200RadioRuntime(Ax1200RadioRuntime&&) = delete;
  Ax1200RadioRuntime& operator=(Ax1200RadioRuntime&&) = delete;

  void push_rx_audio(const float* samples, std::size_t count, TimePoint now) override;
  std::size_t pull_tx_audio(float* out, std::size_t count, TimePoint now) override;
  void tick(TimePoint now) override;
  bool transmitting() const override;
  bool tuning() const override { return false; }
  void end_tune() override {}
  void set_tx_gain(float gain) override;
  std::optional<RadioRuntimeEvent> poll_event() override;

  // Transmit control.
  void set_transmit_enabled(bool enabled, TimePoint now);
  void emergency_stop(TimePoint now);
  void report_ptt_failure(TimePoint now);
  void set_ptt_asserted(bool asserted, TimePoint now);
  void set_transmit_start_permitted(bool permitted);
  void set_shared_medium_busy(bool busy);
  void set_shared_heard_busy(bool busy);
  // A negative tail is ignored.
  void set_ptt_tail(std::chrono::milliseconds tail);
  // Samples the sound card holds but has not played yet.
  void set_tx_output_backlog(std::uint64_t samples, TimePoint now);
  bool cancel_request(std::uint64_t request_id);
  // Cuts short the frame on the air for `reason`, then stops every outgoing
  // Zvk file transfer.
  void stop_outgoing_files(TimePoint now, transport::ZvkFileSenderFailureReason reason);
  void reset_rx_continuity(AudioFaultReason reason);
  // `first_index`: the capture stream's absolute index of the first sample.
  void push_rx_audio_indexed(const float* samples, std::size_t count, std::uint64_t first_index, TimePoint now);
  // With the receive worker: waits until it has decoded every block pushed
  // so far (the frames are handed to the session at the next tick).
  void settle_receive();

  // State.
  float tx_gain() const;
  RadioTransmitPhase transmit_phase() const;
  bool ptt_asserted() const;
  std::uint64_t ptt_failure_count() const;
  bool tx_audio_pending() const;
  std::uint32_t device_sample_rate_hz() const;
  const ModemConfig& modem_config() const;
  bool channel_busy() const;
  bool packet_signal_active() const;
  Ax1200RadioRuntimeStats runtime_stats() const;
  ModemRuntimeStats modem_runtime_stats() const;
  // The samples the worker turned away so far, without building the whole
  // stats record: the pump asks every turn.
  std::uint64_t receive_worker_dropped_samples() const;

  // The session and the members the host reaches most often through it.
  Ax25ApplicationSession& session();
  const Ax25ApplicationSession& session() const;
  transport::TransportTransmitResult submit_outbound(transport::OutboundMessage message);
  transport::TransportTransmitResult submit_station_action(transport::ax25::Ax25StationActionRequest request);
  transport::TransportTransmitResult submit_file_source(std::string name,
                                                        std::shared_ptr<const transport::ax25::IAx25FileSource> source,
                                                        transport::Ax25OutboundMetadata metadata);
  bool announce_presence(std::string text);
  bool pause_file(std::uint64_t request_id);
  bool resume_file(std::uint64_t request_id);
  std::vector<transport::ax25::Ax25ActiveOperation> active_operations() const;
  bool poll_delivery_event(transport::ax25::Ax25DeliveryEvent& out);
  bool poll_file_event(transport::ax25::Ax25FileEvent& out);
  bool poll_station_action_event(transport::ax25::Ax25StationActionEvent& out);
  bool poll_station_action_attention(StationActionAttention& out);
  void set_mailbox_store(transport::ax25::IAx25MailboxStore* store);
  void set_library_host(StationActionLibraryHost* host);
  void set_shared_files_available(std::function<bool(std::string_view)> predicate);
  void set_station_action_policy(StationActionPolicy policy);
  void set_station_action_profile(StationActionProfile profile);
  StationActionStats station_action_stats() const;
  std::vector<StationActionHeardEntry> heard_stations(StationActionTime now) const;
  std::optional<transport::ax25::Ax25PeerCapabilities> peer_capabilities(std::string_view station) const;
  std::size_t chat_fragment_capacity_bytes() const;
  std::size_t routed_chat_capacity_bytes(std::string_view route) const;
  transport::ax25::Ax25ExtendedRuntimeStats endpoint_stats() const;
  bool operator_work_queued() const;
  bool turn_work_queued() const;
  std::uint64_t queued_transmit_frames() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
