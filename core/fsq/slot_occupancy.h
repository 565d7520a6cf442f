#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandrel {

struct SlotOccupancyOptions {
  std::uint64_t block_size = 1360;  // samples per analysed block, at least 64
  std::uint64_t hop_size = 680;     // 1 to block_size
  double busy_margin_db = 6.0;
  double release_margin_db = 3.0;
  std::uint64_t busy_blocks = 2;
  std::uint64_t release_blocks = 8;
  std::uint64_t floor_window_entries = 4;
  std::uint64_t floor_entry_blocks = 30;
  double floor_scale = 2.0;
  double floor_cap_db = 12.0;  // a slot's floor stays within this of the median floor
  double loud_power = 0.0004;  // busy evidence on its own
  double floor_min_power = 1e-12;
  double tonality_margin_db = 15.0;
  std::uint64_t tonality_reference_probes = 25;
  std::uint64_t tonality_outer_bins = 24;
  std::uint64_t tonality_inner_bins = 3;
};

// The default options for audio at `sample_rate_hz`: blocks and hops as long
// in time as the defaults' at 16000 Hz, so the probes sit as far apart and
// busy and clear take as long.
SlotOccupancyOptions occupancy_options_at(std::uint32_t sample_rate_hz);

// Judges each slot busy or clear from the receive audio, independently of decoding.
// The floor follows the minimum band power over floor_window_entries x
// floor_entry_blocks blocks (5.1 s at the defaults), so a steady signal that lasts
// longer than that becomes the floor and the slot reads clear again.
class SlotOccupancyDetector {
 public:
  // Throws std::invalid_argument for unusable options; no centres is allowed.
  SlotOccupancyDetector(std::vector<double> centres_hz, double bandwidth_hz, std::uint32_t sample_rate_hz,
                        SlotOccupancyOptions options = {});

  void process(const float* samples, std::size_t count);
  void reset();

  // Slot numbers past the last slot give false or 0.
  bool busy(std::size_t slot) const;
  bool any_busy() const;
  double snr_db(std::size_t slot) const;
  double floor_power(std::size_t slot) const;
  double band_power(std::size_t slot) const;
  double tonality_db(std::size_t slot) const;
  std::size_t probe_count(std::size_t slot) const;
  std::size_t slot_count() const { return tracks_.size(); }

 private:
  struct SlotTrack {
    std::size_t first_probe = 0;  // where the slot's probes start in probes_
    std::size_t probes = 0;
    double band_power = 0.0;
    double tonality = 1.0;
    double running_minimum = 0.0;
    std::vector<double> floor_history;
    std::size_t history_position = 0;
    std::uint64_t period_blocks = 0;
    double floor_estimate = 0.0;
    double floor_power = 0.0;
    bool primed = false;
    bool busy = false;
    std::uint64_t busy_run = 0;
    std::uint64_t clear_run = 0;
  };

  void analyze_block();
  void measure(SlotTrack& t);
  void track_floor(SlotTrack& t) const;
  void decide(SlotTrack& t, double cap, bool has_cap) const;
  const SlotTrack* track(std::size_t slot) const { return slot < tracks_.size() ? &tracks_[slot] : nullptr; }

  SlotOccupancyOptions options_;
  std::vector<SlotTrack> tracks_;
  std::vector<double> probes_;  // Goertzel coefficients, slot by slot, each slot's rising bin
  std::vector<double> window_;
  std::vector<float> buffer_;
  std::vector<double> windowed_;
  std::vector<double> powers_;  // one a probe, as probes_

  std::vector<double> scratch_;
};

}  // namespace tandrel
