/*
 * Checks two things with plain numbers and no audio device: the estimate of output samples not yet
 * heard, and the transmit trace's text and captured audio. Most trace tests follow one path:
 * switch a local TxPathTrace on, record events, take a snapshot, split its JSON text into lines
 * and compare them by position. Switching on writes a line itself, so recorded events start at
 * index 1. Only the last test touches the process-wide trace, so the others share no state.
 */
#include "core/audio/output_drain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tandrel::platform::TxPathTrace;
using tandrel::platform::TxPathTraceEntry;
using tandrel::platform::unplayed_output_samples_for;

// The line end is dropped and a final newline adds no empty entry, so the size of the result is
// the number of trace records; empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OutputDrain, EstimateStaysBetweenTheRingAndTheRingPlusLatency) {
  struct Case {
    double last_dac, stream_time, rate, latency;
    // In the first row the DAC time lies 0.05 s ahead and the ring holds 4800 / 48000 = 0.1 s, so
    // 0.15 s or 7200 samples remain. In the second 0.5 + 0.1 s exceeds the bound of 0.1 + 0.08 s,
    // which leaves 8640.
    std::uint64_t backlog, expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {10.05, 10.0, 48000, 0.08, 4800, 7200},   // remaining 0.15 s, bound 0.18 s
      {10.5, 10.0, 48000, 0.08, 4800, 8640},    // capped at ring + latency
      {10.0625, 10.0, 48000, 0.08, 0, 3000},    // only the device still holds audio
      {0.0, 10.0, 48000, 0.08, 4800, 4800},     // nothing played yet
      {9.0, 10.0, 48000, 0.08, 4800, 4800},     // DAC time in the past
      {10.05, 10.0, 0, 0.08, 4800, 4800},       // no rate
      {nan, 10.0, 48000, 0.08, 123, 123},       // not a number
      {10.05, 10.0, 48000, -1.0, 4800, 4800},   // negative latency counts as none
  };
  for (const auto& c : cases) {
    // The function takes the backlog second, while the table's rows hold it fifth.
    EXPECT_EQ(unplayed_output_samples_for(c.last_dac, c.backlog, c.stream_time, c.rate, c.latency), c.expected)
        << c.last_dac << " " << c.backlog << " " << c.rate;
  }
}

TEST(TxPathTrace, SwitchingRecordsStartAndStopOnce) {
  TxPathTrace trace;
  trace.record_tx_discard(5, 6);  // off: not recorded
  trace.set_enabled(true);
  trace.set_enabled(true);
  trace.record_tx_audio_expected(true);
  trace.record_ptt_unkey_request(-3, true);
  trace.record_ptt_key_complete(true, false);
  trace.record_tx_discard(5, 6);
  trace.set_enabled(false);
  trace.set_enabled(false);
  trace.record_tx_discard(1, 1);
  const auto lines = lines_of(trace.snapshot().json_lines);
  // Start, four events and stop: the repeated switches and the discards recorded while off add
  // nothing.
  ASSERT_EQ(lines.size(), 6u);
  // Searching backwards from position 0 can match only there, so this tests how the line begins.
  EXPECT_EQ(lines[0].rfind("{\"kind\":\"trace_start\",\"at_unix_ms\":", 0), 0u);
  EXPECT_NE(lines[1].find("\"kind\":\"tx_audio_expected\""), std::string::npos);
  EXPECT_NE(lines[1].find(",\"active\":true}"), std::string::npos);
  EXPECT_NE(lines[2].find("\"reason\":-3,\"keyed_before\":true}"), std::string::npos);
  EXPECT_NE(lines[3].find("\"success\":true,\"keyed_after\":false}"), std::string::npos);
  EXPECT_NE(lines[4].find("\"discarded_samples\":5,\"ring_before\":6}"), std::string::npos);
  EXPECT_EQ(lines[5].rfind("{\"kind\":\"trace_stop\"", 0), 0u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(' '), std::string::npos) << line;
    EXPECT_NE(line.find("\"t_trace_seconds\":"), std::string::npos) << line;
  }
}

TEST(TxPathTrace, DacSnapshotLineCarriesEveryMemberInOrder) {
  TxPathTrace trace;
  trace.set_enabled(true);
  TxPathTraceEntry e;
  e.kind = 3;
  for (int i = 0; i < 9; ++i) e.u[i] = static_cast<std::uint64_t>(i + 1);
  e.d[0] = 12.5;
  e.d[1] = 12.75;
  e.d[2] = 0.1;
  trace.record(e);
  // The entry keeps its numbers and changes only its kind; an unknown kind still takes a line but
  // prints none of them.
  e.kind = 42;
  trace.record(e);
  const auto lines = lines_of(trace.snapshot().json_lines);
  ASSERT_EQ(lines.size(), 3u);
  const std::string& line = lines[1];
  // The last member is derived: 12.75 - 12.5 = 0.25. These values are exact in binary, so the text
  // can be compared literally.
  EXPECT_NE(line.find("\"tx_ring_samples\":1,\"unplayed_samples\":2,\"callback_sequence\":3,"
                      "\"callback_samples_planned\":4,\"callback_samples_actual\":5,"
                      "\"callback_plan_mismatches\":6,\"tx_underrun_events\":7,"
                      "\"device_output_underflows\":8,\"sample_rate_hz\":9,\"pa_stream_time\":12.5,"
                      "\"last_tx_dac_time\":12.75,\"output_latency_seconds\":0.1,"
                      "\"callback_current_time\":0,\"callback_output_dac_time\":0,"
                      "\"dac_seconds_remaining\":0.25}"),
            std::string::npos)
      << line;
  EXPECT_EQ(lines[2], "{\"kind\":\"unknown\"}");
}

TEST(TxPathTrace, CapturesClampedAudioAndStopsOnARateChange) {
  TxPathTrace trace;
  trace.set_enabled(true);
  const float block[4] = {1.5f, -1.0f, 0.5f, 0.0f};
  trace.record_tx_write(block, 4, 3, 10, 13, 48000);  // only the written three are kept
  // A new rate keeps no audio, so the capture range is empty at 3 to 3, yet the write itself is
  // still logged. Going back to 48000 afterwards does not resume the capture.
  trace.record_tx_write(block, 4, 4, 0, 4, 44100);
  trace.record_tx_write(block, 4, 4, 0, 4, 48000);
  const auto snap = trace.snapshot();
  // 1.5 is clamped to full scale, and 0.5 * 32767 = 16383.5 rounds to 16384.
  EXPECT_EQ(snap.audio, (std::vector<std::int16_t>{32767, -32767, 16384}));
  EXPECT_EQ(snap.audio_sample_rate_hz, 48000u);
  const auto lines = lines_of(snap.json_lines);
  // The start, three writes and one closing line that reports the capture limit, placed after the
  // writes and not where the rate changed.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("\"requested_samples\":4,\"written_samples\":3,\"ring_before\":10,\"ring_after\":13,"
                          "\"capture_sample_start\":0,\"capture_sample_end\":3,\"sample_rate_hz\":48000,"
                          "\"capture_truncated\":false}"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"capture_sample_start\":3,\"capture_sample_end\":3,\"sample_rate_hz\":44100,"
                          "\"capture_truncated\":true}"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[4], "{\"kind\":\"capture_limit\",\"audio_samples_kept\":3,\"sample_rate_hz\":48000}");
}

TEST(TxPathTrace, EntriesStopAtTheLimit) {
  TxPathTrace trace;
  trace.set_enabled(true);  // entry 1
  for (std::size_t i = 0; i < TxPathTrace::kMaxEntries; ++i) trace.record_tx_discard(i, 0);
  const auto snap = trace.snapshot();
  const auto lines = lines_of(snap.json_lines);
  ASSERT_EQ(lines.size(), TxPathTrace::kMaxEntries);
  // The start line takes one place, so the loop's final discard finds no room and the one before
  // it stays last. The number is kMaxEntries - 2 written out, so it must change with that limit.
  EXPECT_NE(lines.back().find("\"discarded_samples\":99998,"), std::string::npos) << lines.back();
  // Switching on again starts afresh.
  trace.set_enabled(false);
  trace.set_enabled(true);
  // Only the new start line remains; the full trace before it is gone.
  EXPECT_EQ(lines_of(trace.snapshot().json_lines).size(), 1u);
}

TEST(TxPathTrace, ProcessWideInstanceIsOne) {
  // Comparing addresses shows that both calls return the same object, not equal copies.
  EXPECT_EQ(&tandrel::platform::tx_path_trace(), &tandrel::platform::tx_path_trace());
}

}  // namespace
