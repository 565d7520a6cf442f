/*
 * Declares a parser that is fed one physical event at a time through process and read back through
 * two poll calls, with its state kept behind a private Impl.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/fsq/fsq_candidate.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_physical_event.h"
#include "core/station/transport_messages.h"

namespace tandrel::transport::fsq_legacy {

// 1 marks every candidate as requiring a message check.
using LogicalCrcRequirement = std::uint32_t;

// Reads the FSQ frames in one modem's physical reception events.
class FsqLegacyParser {
 public:
  static constexpr std::size_t kMaxBufferedChars = 16384;
  static constexpr std::size_t kMaxCandidates = 64;
  static constexpr std::size_t kMaxMonitorEvents = 128;

  FsqLegacyParser(std::string own_callsign, LogicalCrcRequirement requirement, bool payload_crc,
                  KnownCallsignLookup lookup);
  // Defined where Impl is complete, because unique_ptr cannot delete the type that is only
  // declared here.
  ~FsqLegacyParser();
  // With copying deleted and no move declared, a parser stays where it was built.
  FsqLegacyParser(const FsqLegacyParser&) = delete;
  FsqLegacyParser& operator=(const FsqLegacyParser&) = delete;

  void process(const tandrel::native::FsqPhysicalEvent& event);
  bool poll_candidate(FsqCandidate& out);
  bool poll_monitor_event(MonitorEvent& out);
  TransportRuntimeStats runtime_stats() const;
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::transport::fsq_legacy
