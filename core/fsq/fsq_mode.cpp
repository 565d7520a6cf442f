/*
 * Turns the constant mode rows into records with derived rate, spacing and width, and finds modes
 * by value, by label, or by speed and lane count. The record table is built on first use and only
 * read afterwards, so spans and references into it stay valid. Record lookups index by enum value,
 * while the searches scan the rows in order.
 */
#include "core/fsq/fsq_mode.h"

#include <cmath>

#include "core/fsq/slot_plan.h"

namespace tandrel {
namespace {

constexpr double kToneSpacingHz = 8.7890625;
constexpr double kNominalLaneHz = 430.0;

char mode_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

double spacing_to_baud(Speed speed) {
  switch (speed) {
    case Speed::baud2: return 4.5;
    case Speed::baud3: return 3.0;
    case Speed::baud4_5: return 2.25;
    case Speed::baud6: return 1.5;
  }
  return 3.0;
}

using InfoTable = std::array<FsqModeInfo, kSpecs.size()>;

InfoTable build_table() {
  InfoTable table{};
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    const FsqModeSpec& spec = kSpecs[i];
    FsqModeInfo& info = table[i];
    const double lanes = static_cast<double>(spec.lanes);
    const double ratio = spacing_to_baud(spec.speed);
    info.tone_spacing_hz = lanes * kToneSpacingHz;
    // FSQ-12 has 3 lanes at ratio 2.25: the spacing is 3 * 8.7890625 = 26.3671875 Hz, which gives
    // 11.71875 baud.
    info.baud = info.tone_spacing_hz / ratio;
    info.spacing_per_baud = ratio;
    info.occupied_hz = fsq_occupied_bandwidth_hz(spec.speed, spec.lanes);
    info.nominal_width_hz = lanes * kNominalLaneHz;
    // One lane costs 0 dB and four lanes about 6.02 dB.
    info.lane_penalty_db = 10.0 * std::log10(lanes);
    info.single_lane = spec.lanes == 1;
    info.whole_channel = make_slot_plan(SlotPlanMode::compatible, spec.speed, SlotPlanOptions{}, spec.lanes).size() <= 1;
    info.mode = spec.mode;
    info.label = spec.label;
    info.speed = spec.speed;
    info.lanes = spec.lanes;
    info.width_text = spec.width_text;
    info.channel = spec.channel;
  }
  return table;
}

const InfoTable& table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const InfoTable kTable = build_table();
  return kTable;
}

}  // namespace

std::span<const FsqModeInfo> fsq_modes() { return {table().data(), table().size()}; }

const FsqModeInfo& fsq_mode_info(FsqMode mode) {
  const auto row = static_cast<std::size_t>(mode);
  // The enum value is used as the row, so the rows of kSpecs must stay in enum order.
  return row < table().size() ? table()[row] : table()[static_cast<std::size_t>(FsqMode::fsq3)];
}

std::optional<FsqMode> fsq_mode_for(Speed speed, unsigned lanes) {
  if (lanes == 0) lanes = 1;
  for (const auto& spec : kSpecs) {
    if (spec.speed == speed && spec.lanes == lanes) return spec.mode;
  }
  return std::nullopt;
}

bool fsq_mode_is_whole_channel(FsqMode mode) { return fsq_mode_info(mode).whole_channel; }

std::string_view fsq_mode_channel_note(FsqModeChannel channel) {
  switch (channel) {
    case FsqModeChannel::classic: return "FSQCall";
    case FsqModeChannel::any_band: return "any band";
    case FsqModeChannel::quiet_band: return "quiet band";
    case FsqModeChannel::strong_signal: return "strong clean signal";
  }
  return {};
}

bool fsq_mode_sends_payload_crc(FsqMode mode, bool operator_choice) {
  return !fsq_mode_info(mode).single_lane || operator_choice;
}

std::optional<FsqMode> fsq_mode_from_label(std::string_view label) {
  for (const auto& spec : kSpecs) {
    if (spec.label.size() != label.size()) continue;
    bool same = true;
    // The length test above keeps both indexes in range.
    for (std::size_t i = 0; i < label.size() && same; ++i) same = mode_fold(spec.label[i]) == mode_fold(label[i]);
    if (same) return spec.mode;
  }
  return std::nullopt;
}

}  // namespace tandrel
