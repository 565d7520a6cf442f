#pragma once

// The account every HX48 reception leaves of how far it got and why it
// stopped: diagnostics of one decode, one receive attempt per capture, and
// the modem's receive counters. Field names are the diagnostics' keys.

#include <array>
#include <cstdint>
#include <vector>

#include "core/hx48/hx48_mode.h"

namespace tandrel::hx48 {

enum class Hx48ReceiveOutcome : std::uint8_t {
  acquisition_failed = 0,
  header_crc_failed = 1,
  geometry_rejected = 2,
  body_crc_failed = 3,
  oversize_rejected = 4,
  received = 5,
};
const char* receive_outcome_word(Hx48ReceiveOutcome outcome);

enum class Hx48CaptureCloseReason : std::uint8_t {
  signal_release = 0,
  capture_full = 1,
  stream_discontinuity = 2,
};
const char* capture_close_reason_word(Hx48CaptureCloseReason reason);

// A body decoded with a failing CRC, kept for diagnostics only.
struct Hx48FailedBodyEvidence {
  bool present = false;
  std::vector<std::uint8_t> bytes;
  double slope_db_per_octave = 0.0;
  double clock_ppm = 0.0;
  std::int32_t sample_offset = 0;
  double score = 0.0;
  double residual_cfo_hz = 0.0;
  std::uint32_t received_crc32c = 0;
  std::uint32_t computed_crc32c = 0;
  double preamble_eq_fit = 0.0;
};

struct Hx48Diagnostics {
  bool acquisition_found = false;
  bool header_crc_valid = false;
  bool body_crc_valid = false;
  bool delivery_supported = false;
  bool adaptive_fallback_used = false;
  std::uint32_t branches_attempted = 0;
  std::uint8_t decoded_mode = 0;
  std::uint8_t decoded_fec = 0;
  std::uint16_t advertised_body_bytes = 0;
  std::uint16_t decoded_body_bytes = 0;
  double acquisition_score = 0.0;
  double selected_rx_emphasis_db_per_octave = 0.0;
  double frequency_offset_hz = 0.0;
  double clock_ppm = 0.0;
  double timing_score = 0.0;
  std::uint32_t timing_retry_count = 0;
  bool geometry_refused = false;
  std::uint64_t frame_event_sequence = 0;
  bool phase_trellis_used = false;
  std::uint32_t trellis_attempts = 0;
  std::uint32_t trellis_hypotheses = 0;
  std::int32_t trellis_sample_offset = 0;
  double residual_body_cfo_hz = 0.0;
  Hx48FailedBodyEvidence failed_energy_body;
  Hx48FailedBodyEvidence failed_phase_body;
  Hx48FailedBodyEvidence failed_equalized_energy_body;
  Hx48FailedBodyEvidence failed_equalized_phase_body;
};

struct Hx48BranchSummary {
  double slope_db_per_octave = 0.0;
  double acquisition_score = 0.0;
  double frequency_offset_hz = 0.0;
  bool acquisition_found = false;
  bool attempted = false;
  bool header_crc_valid = false;
  bool geometry_refused = false;
  bool body_crc_valid = false;
  Hx48ReceiveOutcome reach = Hx48ReceiveOutcome::acquisition_failed;
};

inline constexpr std::size_t kMaxReceiveBranches = 6;

struct Hx48ReceiveAttempt {
  static constexpr std::uint8_t kPrimaryCapture = 0;
  static constexpr std::uint8_t kStreamRecovery = 1;

  std::uint8_t source = kPrimaryCapture;
  std::uint64_t event_generation = 0;
  std::uint64_t attempt = 0;
  Hx48ReceiveOutcome outcome = Hx48ReceiveOutcome::acquisition_failed;
  bool adaptive_rx_equalization_enabled = false;
  Hx48AcquisitionProfile acquisition_profile = Hx48AcquisitionProfile::normal;
  Hx48Diagnostics diagnostics;
  std::uint64_t modem_start_sample = 0;
  std::uint64_t modem_open_sample = 0;
  std::uint64_t modem_end_sample = 0;
  std::uint64_t delivered_end_sample = 0;
  std::uint64_t payload_hash = 0;
  std::uint32_t samples = 0;
  std::uint32_t pre_roll_samples = 0;
  Hx48CaptureCloseReason close_reason = Hx48CaptureCloseReason::signal_release;
  double rms = 0.0;
  double peak = 0.0;
  double noise_floor_at_open = 0.0;
  bool snr_valid = false;
  double snr_db = 0.0;
  double noise_floor_db = 0.0;
  std::uint32_t branch_count = 0;
  std::array<Hx48BranchSummary, kMaxReceiveBranches> branches{};
  // The frame's own receive tilt, read from its training sequence whenever
  // acquisition found one (dB per octave, positive: the highs arrive weaker).
  bool tilt_valid = false;
  double tilt_db_per_octave = 0.0;
};

struct Hx48ReceiveCounters {
  std::uint64_t decode_attempts = 0;
  std::uint64_t acquisition_failures = 0;
  std::uint64_t header_crc_failures = 0;
  std::uint64_t geometry_rejections = 0;
  std::uint64_t body_crc_failures = 0;
  std::uint64_t oversize_rejections = 0;
  std::uint64_t frames_delivered = 0;
  std::uint64_t adaptive_fallback_successes = 0;
  std::uint64_t capture_slot_conflicts = 0;
  std::uint64_t capture_buffer_high_water = 0;
  std::uint64_t decode_jobs_dropped = 0;
  std::uint64_t decode_queue_depth = 0;
  std::uint64_t decode_queue_high_water = 0;
  std::uint64_t decodes_in_progress = 0;
  std::uint64_t dropped_attempt_records = 0;
};

// FNV-1a 64 of a payload (at most 384 bytes are hashed), by which the same
// frame arriving again on another receive path is recognised.
std::uint64_t hx48_payload_hash(const std::uint8_t* data, std::size_t size);

}  // namespace tandrel::hx48
