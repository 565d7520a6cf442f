/*
 * Declares the endpoint that a host drives by calling service() and then polling for monitor
 * events and messages. The state sits behind impl_, so the queues and parser can change without
 * touching users of the class. Sending through submit_outbound() needs no service() call.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/ax25/ax25_rx_profile.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_legacy_parser.h"
#include "core/fsq/fsq_modem.h"
#include "core/station/transport_messages.h"

namespace tandrel::transport::fsq_legacy {

struct FsqEndpointConfig {
  // The name incoming destinations are matched against, whereas source_callsign is the sender
  // written into frames.
  std::string station_callsign;
  std::string source_callsign;
  LogicalCrcTransmitMode logical_crc_transmit = LogicalCrcTransmitMode::none;
  // Affects reception alone: it lets the parser try the two-letter CRC-8 suffix.
  bool payload_crc = false;
  // The value 1 marks received candidates as requiring a logical CRC; the parser itself rejects
  // none for it.
  LogicalCrcRequirement logical_crc_requirement = 0;
  KnownCallsignLookup known_callsign_lookup;
  std::vector<std::string> subscribed_group_destinations;
  tandrel::RxProfile rx_profile = tandrel::RxProfile::Balanced;
};

// The FSQ transport endpoint on one modem: receptions in, frames out.
class FsqLegacyEndpoint final : public ITransportEndpoint {
 public:
  static constexpr std::size_t kMaxMonitorEvents = 128;
  static constexpr std::size_t kMaxInboundMessages = 64;
  static constexpr std::size_t kMaxDuplicateEntries = 256;
  // 30 seconds in nanoseconds.
  static constexpr std::uint64_t kDuplicateWindowNs = 30'000'000'000ULL;

  // Keeps a reference to modem, which must outlive the endpoint.
  FsqLegacyEndpoint(tandrel::native::FsqModem& modem, FsqEndpointConfig config);
  ~FsqLegacyEndpoint() override;
  FsqLegacyEndpoint(const FsqLegacyEndpoint&) = delete;
  FsqLegacyEndpoint& operator=(const FsqLegacyEndpoint&) = delete;

  void service() override;
  bool poll_monitor_event(MonitorEvent& event) override;
  bool poll_inbound_message(InboundMessage& message) override;
  TransportCapabilities capabilities() const override;
  TransportRuntimeStats runtime_stats() const override;
  TransportTransmitResult submit_outbound(OutboundMessage message) override;

  void set_subscribed_group_destinations(std::vector<std::string> groups);
  // The intake `service` uses for each physical event of the modem; a host
  // replaying recorded receptions calls it directly, then `service`.
  void process_physical_event(const tandrel::native::FsqPhysicalEvent& event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::transport::fsq_legacy
