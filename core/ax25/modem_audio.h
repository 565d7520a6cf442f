#pragma once

// Records passed between a modem and its host: views of audio blocks handed
// in and out, the record of one received frame, and the audio-fault reasons.
// Plain values, copied and never shared between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/ax25/packet_buffer.h"
#include "core/fsq/signal_metrics.h"

namespace tandrel {

// A block of received audio. Owns nothing: the samples are valid only during
// the call that receives the view. Consecutive blocks of one stream carry
// first_sample_index = previous first_sample_index + previous count; any other
// value is a break in the stream.
struct AudioFrameView {
  const float* samples = nullptr;
  std::size_t count = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint64_t first_sample_index = 0;
};

// A block of transmit audio to be written by the modem; same continuity rule.
struct MutableAudioFrameView {
  float* samples = nullptr;
  std::size_t count = 0;
  std::uint32_t sample_rate_hz = 0;
  std::uint64_t first_sample_index = 0;
};

// Why a stream of audio broke. Hosts that lose captured samples report it as
// SampleIndexDiscontinuity.
enum class AudioFaultReason : std::uint32_t {
  None = 0,
  SampleRateMismatch = 1,
  SampleIndexDiscontinuity = 2,
};

// One received frame (kind 0) or one capture that failed its checks (kind 1).
struct FrameEvent {
  static constexpr std::uint32_t kFrame = 0;
  static constexpr std::uint32_t kRejectedCapture = 1;
  // Longest capture length reported: the largest frame plus its check sequence.
  static constexpr std::uint16_t kMaxRawLength = kMaxPacketBytes + 2;

  std::uint32_t kind = kFrame;
  // When the host took the event from the modem.
  std::chrono::steady_clock::time_point steady_time{};
  std::chrono::system_clock::time_point wall_time{};
  SignalMetrics metrics{};
  // Kind 0: the frame without its check sequence. Kind 1: the octets as
  // captured, check sequence included, at most kMaxPacketBytes kept.
  PacketBuffer frame{};
  // The producing demodulator's running sample count at the end of the frame;
  // lets a host recognise one frame decoded by several receive paths.
  std::uint64_t modem_sample = 0;
  // Stream indexes of the opening flag and the end of the closing flag;
  // meaningless while span_sample_rate_hz is 0.
  std::uint64_t span_start_sample = 0;
  std::uint64_t span_end_sample = 0;
  std::uint32_t span_sample_rate_hz = 0;
  bool fcs_ok = false;
  bool ax25_ok = false;
  std::uint16_t raw_length = 0;
  bool no_closing_flag = false;
  // (mode, FEC) of an HX48 reception; empty from other modems.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> hx48_profile{};
  bool measurement_adopted = false;
  // AFSK receive path: 1 RAW, 2 GENTLE, 3 STRONG, 4 GRID, 5 TRACK.
  std::uint8_t branch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
  // HX48: the payload length the header declared (capped at 65535), a body
  // whose CRC passed but is too long to deliver, and the acquisition score.
  std::uint16_t declared_length = 0;
  bool oversize = false;
  bool body_valid = false;
  double acquisition_score = 0.0;
  // The signal was too clean to measure an SNR.
  bool snr_above_range = false;
  // The reception measurement carried is final (no later one will follow).
  bool measurement_final = false;
  // The HX48 runtime's number of a frame recovered in the background, from 1.
  std::uint64_t recovery_sequence = 0;
};

}  // namespace tandrel
