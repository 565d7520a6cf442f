#pragma once

// The AX1200 waveform through an outside KISS TNC instead of the built-in
// modem: a KISS frame link and the AX.25 application session over it. It
// moves no audio and owns no transport: a KISS client (serial, TCP or
// Bluetooth LE) feeds it the TNC's bytes, takes one frame at a time under an
// output token, reports the frame written or lost, and reports its
// connection state. Every call comes on the pump thread, time handed in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/ax25/frame_link.h"
#include "core/runtimes/ax25_application_session.h"

namespace tandrel {

struct Ax25KissRuntimeOptions {
  // TNC port, the high nibble of every KISS command byte (0..15).
  std::uint8_t kiss_port = 0;
  link::ax25::KissChannelAccessMode channel_access_mode = link::ax25::KissChannelAccessMode::tnc_managed;
  // Extra time a frame handed to the TNC may take to reach the air.
  std::chrono::milliseconds transmit_handover_allowance{1500};
  // The session's options but its group-answer window, which keeps its default.
  std::uint64_t max_queued_events = 512;
  transport::ax25::Ax25EndpointConfig endpoint;
  StationActionPolicy station_actions;
  StationActionProfile station_action_profile;
};

struct Ax25KissRuntimeStats {
  link::ax25::KissConnectionState connection_state = link::ax25::KissConnectionState::disconnected;
  link::ax25::FrameLinkRuntimeStats link_stats;
  Ax25ApplicationSessionStats session_stats;
};

class Ax25KissRuntime {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit Ax25KissRuntime(Ax25KissRuntimeOptions options);
  // The session goes first (it borrows the link), then the link.
  ~Ax25KissRuntime();
  Ax25KissRuntime(const Ax25KissRuntime&) = delete;
  Ax25KissRuntime& operator=(const Ax25KissRuntime&) = delete;
  Ax25KissRuntime(Ax25KissRuntime&&) = delete;
  Ax25KissRuntime& operator=(Ax25KissRuntime&&) = delete;

  // Bytes from the TNC in arrival order, in any split.
  void feed_kiss_bytes(std::span<const std::uint8_t> bytes);
  // The next frame to write; false while one is in flight, nothing is
  // queued, the link is not connected or transmitting is inhibited.
  bool begin_kiss_output(link::ax25::KissBuffer& out, std::uint64_t& token);
  void confirm_kiss_output(std::uint64_t token);
  void fail_kiss_output(std::uint64_t token, link::ax25::KissLinkFailure failure);
  // Leaving Connected fails the session's active operations at once.
  void set_connection_state(link::ax25::KissConnectionState state, SteadyTime now);
  link::ax25::KissConnectionState connection_state() const;

  void set_transmit_inhibited(bool inhibited);
  bool transmit_inhibited() const;
  // Withholds everything still held here; a frame the TNC already has may
  // still be sent.
  void emergency_stop(SteadyTime now);
  void tick(SteadyTime now);

  Ax25ApplicationSession& session();
  const Ax25ApplicationSession& session() const;
  link::ax25::FrameLinkCapabilities link_capabilities() const;
  Ax25KissRuntimeStats runtime_stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
