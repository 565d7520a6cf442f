/*
 * Estimates how much written transmit audio is still to be heard, and keeps a bounded in-memory
 * trace of the transmit path. The record methods fill one fixed-shape entry, which is stamped with
 * a steady and a wall clock and appended under the mutex. Turning the trace on clears the last
 * run; turning it off keeps the data for snapshot(). That copies everything under the mutex, then
 * renders one JSON line per entry, with a table indexed by kind giving the slot names.
 */
#include "core/audio/output_drain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

namespace tandrel::platform {
namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tells snapshot() which slots of an entry to print and under which names. A null name leaves its
// slot out, and names not listed in a row are null. The array sizes match u and d of the entry.
struct KindLayout {
  const char* name;
  const char* u[9];
  const char* d[5];
  const char* flag1;
  const char* flag2;
  bool reason;
};

// Row n describes the kind whose enum value is n. A new kind needs its row at the same position,
// or later kinds print under the wrong names.
const KindLayout kLayouts[] = {
    {"trace_start", {}, {}, nullptr, nullptr, false},
    {"trace_stop", {}, {}, nullptr, nullptr, false},
    {"tx_write",
     {"requested_samples", "written_samples", "ring_before", "ring_after", "capture_sample_start",
      "capture_sample_end", "sample_rate_hz"},
     {},
     "capture_truncated",
     nullptr,
     false},
    {"dac_snapshot",
     {"tx_ring_samples", "unplayed_samples", "callback_sequence", "callback_samples_planned",
      "callback_samples_actual", "callback_plan_mismatches", "tx_underrun_events", "device_output_underflows",
      "sample_rate_hz"},
     {"pa_stream_time", "last_tx_dac_time", "output_latency_seconds", "callback_current_time",
      "callback_output_dac_time"},
     nullptr,
     nullptr,
     false},
    {"tx_audio_expected", {}, {}, "active", nullptr, false},
    {"tx_discard", {"discarded_samples", "ring_before"}, {}, nullptr, nullptr, false},
    {"ptt_key_request", {}, {}, "already_keyed", nullptr, false},
    {"ptt_key_complete", {}, {}, "success", "keyed_after", false},
    {"ptt_unkey_request", {}, {}, "keyed_before", nullptr, true},
    {"ptt_unkey_complete", {}, {}, "line_write_ok", "keyed_after", true},
};

TxPathTraceEntry entry_of(TxPathTraceKind kind) {
  TxPathTraceEntry e;
  e.kind = static_cast<std::uint8_t>(kind);
  return e;
}

}  // namespace

// With 4800 samples in the ring at 48000 Hz, a last DAC time of 10.5, a stream time of 10.2 and a
// latency of 0.1, the ring holds 0.1 s and 0.4 s remain. The bound of 0.2 s wins, giving about
// 9600 samples.
std::uint64_t unplayed_output_samples_for(double last_dac_time, std::uint64_t ring_backlog,
                                          double stream_time, double sample_rate, double output_latency) {
  // Written as a negated comparison, here and below, so that a NaN also falls back to the ring's
  // own count.
  if (!(sample_rate > 0.0)) return ring_backlog;
  const double ring_seconds = static_cast<double>(ring_backlog) / sample_rate;
  const double remaining = last_dac_time + ring_seconds - stream_time;
  if (!(remaining > 0.0)) return ring_backlog;
  const double bound = std::max(output_latency, 0.0) + ring_seconds;
  const double horizon = std::min(bound, remaining);
  if (!(horizon > 0.0)) return ring_backlog;
  const double samples = std::trunc(sample_rate * horizon);
  if (!(samples > 0.0)) return ring_backlog;
  return std::max(static_cast<std::uint64_t>(samples), ring_backlog);
}

void TxPathTrace::set_enabled(bool on) {
  // A call that changes nothing returns here, so switching on twice does not clear a running
  // trace.
  if (enabled_.exchange(on) == on) return;
  const std::int64_t steady = steady_now_ns();
  const std::int64_t unix_ms = unix_now_ms();
  std::lock_guard<std::mutex> lock(mutex_);
  TxPathTraceEntry entry;
  if (on) {
    entries_.clear();
    audio_.clear();
    // Reserving up front keeps record_tx_write() from reallocating under the lock: 28,800,000
    // samples of two bytes are 57.6 MB. clear() keeps the capacity for the next run.
    if (audio_.capacity() < kMaxAudioSamples) audio_.reserve(kMaxAudioSamples);
    audio_sample_rate_hz_ = 0;
    audio_truncated_ = false;
    started_at_ = steady;
    entry = entry_of(TxPathTraceKind::trace_start);
  } else {
    entry = entry_of(TxPathTraceKind::trace_stop);
  }
  append_locked(entry, steady, unix_ms);
}

// The caller holds mutex_. Once the list is full the oldest entries stay and new ones are dropped,
// a trace_stop included.
void TxPathTrace::append_locked(TxPathTraceEntry& entry, std::int64_t steady_ns, std::int64_t unix_ms) {
  if (entries_.size() >= kMaxEntries) return;
  entry.steady_ns = steady_ns;
  entry.unix_ms = unix_ms;
  entries_.push_back(entry);
}

void TxPathTrace::record(TxPathTraceEntry entry) {
  if (!enabled()) return;
  // The clocks are read before the lock, so waiting for it does not shift the times. Two threads
  // may therefore append slightly out of time order.
  const std::int64_t steady = steady_now_ns();
  const std::int64_t unix_ms = unix_now_ms();
  std::lock_guard<std::mutex> lock(mutex_);
  append_locked(entry, steady, unix_ms);
}

void TxPathTrace::record_tx_write(const float* source, std::uint64_t requested, std::uint64_t written,
                                  std::uint64_t ring_before, std::uint64_t ring_after,
                                  std::uint32_t sample_rate_hz) {
  if (!enabled()) return;
  const std::int64_t steady = steady_now_ns();
  const std::int64_t unix_ms = unix_now_ms();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t start = audio_.size();
  // The first write with a rate fixes the rate of the whole capture. A different one ends the
  // capture until the trace is started again, since the snapshot carries a single rate.
  if (source != nullptr && sample_rate_hz != 0) {
    if (audio_sample_rate_hz_ == 0) {
      audio_sample_rate_hz_ = sample_rate_hz;
    } else if (audio_sample_rate_hz_ != sample_rate_hz) {
      audio_truncated_ = true;
    }
    if (!audio_truncated_ && written > 0) {
      // Cannot wrap, because the loop below adds at most the room that is left.
      const std::uint64_t room = kMaxAudioSamples - audio_.size();
      const std::uint64_t take = std::min(room, written);
      for (std::uint64_t i = 0; i < take; ++i) {
        // The clamp keeps loud samples inside 16 bits: 1.5 becomes 32767, 0.5 becomes 16384 and
        // -1.0 becomes -32767.
        const double clamped = std::clamp(static_cast<double>(source[i]), -1.0, 1.0);
        audio_.push_back(static_cast<std::int16_t>(std::lround(clamped * 32767.0)));
      }
      if (room < written) audio_truncated_ = true;
    }
  }
  TxPathTraceEntry entry = entry_of(TxPathTraceKind::tx_write);
  entry.u[0] = requested;
  entry.u[1] = written;
  entry.u[2] = ring_before;
  entry.u[3] = ring_after;
  // Slots 4 and 5 are a half-open range into the captured audio: 480 samples kept after 1000 give
  // 1000 and 1480. Equal values mean nothing was kept.
  entry.u[4] = start;
  entry.u[5] = audio_.size();
  entry.u[6] = sample_rate_hz;
  entry.flag1 = audio_truncated_;
  append_locked(entry, steady, unix_ms);
}

void TxPathTrace::record_tx_audio_expected(bool active) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::tx_audio_expected);
  e.flag1 = active;
  record(e);
}

void TxPathTrace::record_tx_discard(std::uint64_t discarded_samples, std::uint64_t ring_before) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::tx_discard);
  e.u[0] = discarded_samples;
  e.u[1] = ring_before;
  record(e);
}

void TxPathTrace::record_ptt_key_request(bool already_keyed) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::ptt_key_request);
  e.flag1 = already_keyed;
  record(e);
}

void TxPathTrace::record_ptt_key_complete(bool success, bool keyed_after) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::ptt_key_complete);
  e.flag1 = success;
  e.flag2 = keyed_after;
  record(e);
}

void TxPathTrace::record_ptt_unkey_request(std::int32_t reason, bool keyed_before) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::ptt_unkey_request);
  e.reason = reason;
  e.flag1 = keyed_before;
  record(e);
}

void TxPathTrace::record_ptt_unkey_complete(std::int32_t reason, bool line_write_ok, bool keyed_after) {
  TxPathTraceEntry e = entry_of(TxPathTraceKind::ptt_unkey_complete);
  e.reason = reason;
  e.flag1 = line_write_ok;
  e.flag2 = keyed_after;
  record(e);
}

TxPathTraceSnapshot TxPathTrace::snapshot() const {
  std::vector<TxPathTraceEntry> entries;
  TxPathTraceSnapshot result;
  std::int64_t started_at = 0;
  bool truncated = false;
  {
    // Just the copies are made under the lock; the slow formatting comes after it, so recording
    // threads are not held up.
    std::lock_guard<std::mutex> lock(mutex_);
    entries = entries_;
    result.audio = audio_;
    result.audio_sample_rate_hz = audio_sample_rate_hz_;
    started_at = started_at_;
    truncated = audio_truncated_;
  }
  std::ostringstream out;
  // The default of six digits would print 1234.56789 seconds as 1234.57.
  out.precision(12);
  for (const TxPathTraceEntry& e : entries) {
    // The kind is a raw byte that record() takes from its caller, so it is checked before it
    // indexes the table.
    if (e.kind >= std::size(kLayouts)) {
      out << "{\"kind\":\"unknown\"}\n";
      continue;
    }
    const KindLayout& layout = kLayouts[e.kind];
    out << "{\"kind\":\"" << layout.name << "\",\"at_unix_ms\":" << e.unix_ms
        << ",\"t_trace_seconds\":" << static_cast<double>(e.steady_ns - started_at) / 1e9;
    for (int i = 0; i < 9; ++i) {
      if (layout.u[i] != nullptr) out << ",\"" << layout.u[i] << "\":" << e.u[i];
    }
    for (int i = 0; i < 5; ++i) {
      if (layout.d[i] != nullptr) out << ",\"" << layout.d[i] << "\":" << e.d[i];
    }
    if (layout.reason) out << ",\"reason\":" << e.reason;
    if (layout.flag1 != nullptr) out << ",\"" << layout.flag1 << "\":" << (e.flag1 ? "true" : "false");
    if (layout.flag2 != nullptr) out << ",\"" << layout.flag2 << "\":" << (e.flag2 ? "true" : "false");
    // Left out while either time is zero, as the last DAC time is before playback or after a wake.
    // Times of 12.3 and 12.5 give 0.2; a negative result means the audio has already played.
    if (e.kind == static_cast<std::uint8_t>(TxPathTraceKind::dac_snapshot) && e.d[0] > 0.0 && e.d[1] > 0.0) {
      out << ",\"dac_seconds_remaining\":" << (e.d[1] - e.d[0]);
    }
    out << "}\n";
  }
  if (truncated) {
    out << "{\"kind\":\"capture_limit\",\"audio_samples_kept\":" << result.audio.size()
        << ",\"sample_rate_hz\":" << result.audio_sample_rate_hz << "}\n";
  }
  result.json_lines = out.str();
  return result;
}

TxPathTrace& tx_path_trace() {
  static TxPathTrace instance;
  return instance;
}

}  // namespace tandrel::platform
