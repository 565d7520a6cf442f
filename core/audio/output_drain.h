#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel::platform {

// Transmit samples not yet heard: never below what the ring still holds,
// never above the ring plus one output latency.
std::uint64_t unplayed_output_samples_for(double last_dac_time, std::uint64_t ring_backlog,
                                          double stream_time, double sample_rate, double output_latency);

enum class TxPathTraceKind : std::uint8_t {
  trace_start = 0,
  trace_stop = 1,
  tx_write = 2,
  dac_snapshot = 3,
  tx_audio_expected = 4,
  tx_discard = 5,
  ptt_key_request = 6,
  ptt_key_complete = 7,
  ptt_unkey_request = 8,
  ptt_unkey_complete = 9,
};

// One step of the transmit path; each kind uses its own slots and leaves
// the rest zero.
struct TxPathTraceEntry {
  std::uint8_t kind = 0;
  std::int64_t steady_ns = 0;
  std::int64_t unix_ms = 0;
  std::uint64_t u[9] = {};
  std::int32_t reason = 0;
  double d[5] = {};
  bool flag1 = false;
  bool flag2 = false;
};

struct TxPathTraceSnapshot {
  std::string json_lines;
  std::vector<std::int16_t> audio;
  std::uint32_t audio_sample_rate_hz = 0;
};

// Records the transmit path with its timing, and the transmitted audio, for
// the diagnostic bundle. Costs one atomic load while switched off.
class TxPathTrace {
 public:
  static constexpr std::size_t kMaxEntries = 100000;
  static constexpr std::size_t kMaxAudioSamples = 28'800'000;

  TxPathTrace() = default;
  TxPathTrace(const TxPathTrace&) = delete;
  TxPathTrace& operator=(const TxPathTrace&) = delete;

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on);

  // Stamps the entry with the current times and appends it (when on).
  void record(TxPathTraceEntry entry);
  // The duplex stream's write: captures the written audio, then its entry.
  void record_tx_write(const float* source, std::uint64_t requested, std::uint64_t written,
                       std::uint64_t ring_before, std::uint64_t ring_after, std::uint32_t sample_rate_hz);

  void record_tx_audio_expected(bool active);
  void record_tx_discard(std::uint64_t discarded_samples, std::uint64_t ring_before);
  void record_ptt_key_request(bool already_keyed);
  void record_ptt_key_complete(bool success, bool keyed_after);
  void record_ptt_unkey_request(std::int32_t reason, bool keyed_before);
  void record_ptt_unkey_complete(std::int32_t reason, bool line_write_ok, bool keyed_after);

  TxPathTraceSnapshot snapshot() const;

 private:
  void append_locked(TxPathTraceEntry& entry, std::int64_t steady_ns, std::int64_t unix_ms);

  std::atomic<bool> enabled_{false};
  mutable std::mutex mutex_;
  std::vector<TxPathTraceEntry> entries_;
  std::vector<std::int16_t> audio_;
  std::uint32_t audio_sample_rate_hz_ = 0;
  std::int64_t started_at_ = 0;
  bool audio_truncated_ = false;
};

TxPathTrace& tx_path_trace();

}  // namespace tandrel::platform
