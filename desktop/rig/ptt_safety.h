#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/fsq/fsq_mode.h"

// Airtime rules and the pacing of recovery after PTT faults. Plain value
// code: every time is handed in.
namespace tandrel::desktop {

using SteadyTime = std::chrono::steady_clock::time_point;

std::chrono::milliseconds expected_airtime_limit(std::chrono::milliseconds airtime, std::chrono::milliseconds tail);
bool fits_ptt_ceiling(std::chrono::milliseconds lead, std::chrono::milliseconds airtime,
                      std::chrono::milliseconds tail);

// FSQ estimates from the mode's total symbol rate (symbols per second over
// all lanes) and the text (UTF-8), counted in FSQ varicode symbols.
std::chrono::milliseconds fsq_estimated_airtime(double total_symbol_rate, std::string_view text,
                                                std::chrono::milliseconds lead, std::chrono::milliseconds tail);
std::chrono::milliseconds fsq_single_transmission_budget();
bool fsq_fits_one_transmission(double total_symbol_rate, std::string_view text, std::chrono::milliseconds lead,
                               std::chrono::milliseconds tail);
std::uint64_t fsq_worst_case_byte_budget(double total_symbol_rate, std::chrono::milliseconds lead,
                                         std::chrono::milliseconds tail, std::uint64_t cap);

// The same estimates for a mode of the FSQ table, at its total symbol rate.
std::chrono::milliseconds fsq_estimated_airtime(FsqMode mode, std::string_view text, std::chrono::milliseconds lead,
                                                std::chrono::milliseconds tail);
bool fsq_fits_one_transmission(FsqMode mode, std::string_view text, std::chrono::milliseconds lead,
                               std::chrono::milliseconds tail);
std::uint64_t fsq_worst_case_byte_budget(FsqMode mode, std::chrono::milliseconds lead, std::chrono::milliseconds tail,
                                         std::uint64_t cap);

// Notices that the sound card stopped taking transmit audio while keyed.
class OutputStallDetector {
 public:
  explicit OutputStallDetector(std::chrono::milliseconds stall_time = std::chrono::milliseconds(1500))
      : stall_time_(stall_time) {}
  // True exactly once per stall.
  bool update(bool active, std::uint64_t progress, SteadyTime now);
  void reset();

 private:
  std::chrono::milliseconds stall_time_;
  bool watching_ = false;
  bool reported_ = false;
  std::uint64_t last_progress_ = 0;
  SteadyTime since_{};
};

inline constexpr std::chrono::milliseconds kPttRecoveryMax{8000};

// Latches a PTT line whose state is in doubt and spaces the recovery tries.
class PttFaultLatch {
 public:
  enum class Event : std::int32_t { none = 0, latched = 1, cleared = 2 };
  Event observe(bool fault, SteadyTime now);
  bool recovery_due(SteadyTime now) const;
  void note_recovery_attempt(SteadyTime now);
  void reset();

  bool latched() const { return latched_; }
  std::uint64_t faults() const { return faults_; }
  std::uint64_t attempts() const { return attempts_; }
  std::chrono::milliseconds backoff() const { return backoff_; }

 private:
  bool latched_ = false;
  std::uint64_t faults_ = 0;
  std::uint64_t attempts_ = 0;
  SteadyTime next_recovery_{};
  std::chrono::milliseconds backoff_{1000};
};

// Holds transmitting off after PTT faults and gives retried work up.
class PttRetryBound {
 public:
  // True: give the kept work up.
  bool note_fault(SteadyTime now, bool kept_work);
  void note_kept_progress();
  void note_aired();
  bool holding(SteadyTime now) const;
  void accrue(SteadyTime now, bool retrying);
  bool window_spent() const;
  void restart();
  void reset();
  // Faults counted against kept work since the last restart.
  std::uint32_t kept_faults() const { return consecutive_; }

 private:
  std::uint32_t consecutive_ = 0;
  std::uint32_t step_ = 0;
  SteadyTime hold_until_{};
  std::chrono::nanoseconds spent_{0};
  SteadyTime mark_{};
  bool accruing_ = false;
};

}  // namespace tandrel::desktop
