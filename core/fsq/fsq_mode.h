#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/fsq/fsq_speed.h"

namespace tandrel {

// The eleven FSQ modes in table order; the value is the row of the mode table.
enum class FsqMode : std::uint8_t {
  fsq2 = 0,
  fsq3 = 1,
  fsq4_5 = 2,
  fsq6 = 3,
  fsq6w = 4,
  fsq12 = 5,
  fsq16 = 6,
  fsq20 = 7,
  fsq30 = 8,
  fsq36 = 9,
  fsq42 = 10,
};

enum class FsqModeChannel : std::uint8_t { classic = 0, any_band = 1, quiet_band = 2, strong_signal = 3 };

struct FsqModeSpec {
  FsqMode mode;
  std::string_view label;
  Speed speed;
  std::uint32_t lanes;  // width multiplier: n lanes run n times the rate, spacing and width
  std::string_view width_text;
  FsqModeChannel channel;
};

inline constexpr std::array<FsqModeSpec, 11> kSpecs{{
    {FsqMode::fsq2, "FSQ-2", Speed::baud2, 1, "430 Hz", FsqModeChannel::classic},
    {FsqMode::fsq3, "FSQ-3", Speed::baud3, 1, "430 Hz", FsqModeChannel::classic},
    {FsqMode::fsq4_5, "FSQ-4.5", Speed::baud4_5, 1, "430 Hz", FsqModeChannel::classic},
    {FsqMode::fsq6, "FSQ-6", Speed::baud6, 1, "430 Hz", FsqModeChannel::classic},
    {FsqMode::fsq6w, "FSQ-6W", Speed::baud3, 2, "860 Hz", FsqModeChannel::any_band},
    {FsqMode::fsq12, "FSQ-12", Speed::baud4_5, 3, "1.3 kHz", FsqModeChannel::any_band},
    {FsqMode::fsq16, "FSQ-16", Speed::baud4_5, 4, "1.7 kHz", FsqModeChannel::quiet_band},
    {FsqMode::fsq20, "FSQ-20", Speed::baud4_5, 5, "2.2 kHz", FsqModeChannel::quiet_band},
    {FsqMode::fsq30, "FSQ-30", Speed::baud6, 5, "2.2 kHz", FsqModeChannel::strong_signal},
    {FsqMode::fsq36, "FSQ-36", Speed::baud6, 6, "2.6 kHz", FsqModeChannel::strong_signal},
    {FsqMode::fsq42, "FSQ-42", Speed::baud6, 7, "3.0 kHz", FsqModeChannel::strong_signal},
}};

// The derived record of one table row.
struct FsqModeInfo {
  FsqMode mode = FsqMode::fsq3;
  std::string_view label;
  Speed speed = Speed::baud3;
  std::uint32_t lanes = 1;
  double baud = 0.0;  // effective symbol rate
  double tone_spacing_hz = 0.0;
  double spacing_per_baud = 0.0;
  double occupied_hz = 0.0;
  double nominal_width_hz = 0.0;
  std::string_view width_text;
  double lane_penalty_db = 0.0;
  bool single_lane = false;
  bool whole_channel = false;  // the compatible plan holds at most one slot
  FsqModeChannel channel = FsqModeChannel::classic;
};

// The eleven records in table order, built once and never changed.
std::span<const FsqModeInfo> fsq_modes();

// A value above the last row reads as FSQ-3.
const FsqModeInfo& fsq_mode_info(FsqMode mode);

// First row with this speed and lane count; 0 lanes reads as 1.
std::optional<FsqMode> fsq_mode_for(Speed speed, unsigned lanes);

bool fsq_mode_is_whole_channel(FsqMode mode);

// Static note text; empty for an unknown channel.
std::string_view fsq_mode_channel_note(FsqModeChannel channel);

// Multi-lane modes always carry the payload check; the classic ones follow the operator.
bool fsq_mode_sends_payload_crc(FsqMode mode, bool operator_choice);

// Exact length, ASCII capitals folded; the first matching row wins.
std::optional<FsqMode> fsq_mode_from_label(std::string_view label);

}  // namespace tandrel
