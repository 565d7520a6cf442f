#pragma once

// The station's whole FSQ receive path on a noisy recording, as the receive
// sensitivity benchmark runs it and as tests replay one of its trials: a
// 20-character message from w1aw to n0call, sent at 48 kHz on or off the
// receiver's tone grid, one second of silence before it and three after,
// white noise at an SNR stated in 3 kHz, and an FsqEngine with the mode's
// full head plan listening to it in 20 ms turns.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/fsq/fsq_mode.h"

namespace keldrin::test {

inline constexpr std::uint32_t kFsqPathRate = 48000;
inline constexpr std::uint32_t kFsqPathSeed = 4321;

// A frame of the receive path that carried a valid sender check.
struct FsqPathFrame {
  std::string sender;
  std::string destination;
  std::string body;
  std::uint32_t disposition = 0;  // the channel log's verdict: 2 review, 3 admit
  std::uint32_t reasons = 0;
  double minimum_confidence = 0.0;
  double mean_confidence = 0.0;
  std::uint32_t maximum_low_run = 0;
  bool own_head = false;  // read by the head of the frame's own speed and slot
  std::string raw_frame;
  std::vector<float> character_confidence;
  // The SNR the receiver reported the frame with; NaN when it gave none.
  double measured_snr_db = std::numeric_limits<double>::quiet_NaN();

  bool shown() const { return disposition == 2 || disposition == 3; }
  bool is(const std::string& text) const {
    return sender == "w1aw" && destination == "n0call" && body == text;
  }
};

// The 20 characters of one message, drawn from rng.
std::string fsq_path_message(std::mt19937& rng);

// The frame's audio, shift_hz off the receiver's grid.
std::vector<float> fsq_path_frame(tandrel::FsqMode mode, double shift_hz, const std::string& text,
                                  std::uint32_t rate = kFsqPathRate);

// A transmitter and the sound path from it: its tones offset_hz above the
// grid, each rounded to a multiple of ladder_hz (as another program's may
// be; none when 0), its sample clock clock_ppm slow, its oscillator running
// on from tone to tone unless phase_jumps (then each tone starts at a phase
// of its own, the same ones every time), and dropped_samples lost at 40 and
// 70 percent of the frame, as a sound card's overrun drops them.
struct FsqPathSender {
  double offset_hz = 0.0;
  double ladder_hz = 0.0;
  double clock_ppm = 0.0;
  std::size_t dropped_samples = 0;
  bool phase_jumps = false;
};

// The frame's audio from that sender: the station's own frame's tones,
// played again.
std::vector<float> fsq_path_sender_frame(tandrel::FsqMode mode, const std::string& text,
                                         const FsqPathSender& sender);

// The audio as a receiver hears it from a sound card whose clock runs
// clock_ppm fast (slow when negative): resampled, so that every tone is
// clock_ppm higher and every symbol clock_ppm shorter.
std::vector<float> fsq_path_clocked(const std::vector<float>& audio, double clock_ppm);

// The receive bench's senders, by number: the station's own tones on the
// receiver's grid, a third of a tone below it, and on the grid through a sound
// card 300 ppm fast and 300 ppm slow.
enum class FsqPathBenchSender : int { on_grid = 0, third_off = 1, clock_fast = 2, clock_slow = 3 };
inline constexpr double kFsqPathCardPpm = 300.0;
std::vector<float> fsq_path_bench_frame(tandrel::FsqMode mode, FsqPathBenchSender sender,
                                        const std::string& text, std::uint32_t rate = kFsqPathRate);

// Silence, the frame, silence, and noise drawn from rng; extra_lead samples
// of silence more before the frame move its symbols against a receiver's hops.
std::vector<float> fsq_path_recording(const std::vector<float>& frame, double snr_db, std::mt19937& rng,
                                      std::size_t extra_lead = 0);

// The samples of `hops` hops of the mode (an eighth of its symbol each) at
// the recording's rate, rounded: the extra lead that puts a frame at another
// symbol phase against a receiver's hops.
std::size_t fsq_path_lead_samples(tandrel::FsqMode mode, double hops);

// Every frame with a valid sender check that an engine in this mode logs
// from the recording; store is its (emptied) store folder. With
// own_head_only the engine listens on one slot with the own-speed head
// alone: that head reads what it reads with the full plan, at a ninth of the
// cost, and frames only the other heads read are not seen.
std::vector<FsqPathFrame> fsq_path_receive(tandrel::FsqMode mode, const std::vector<float>& recording,
                                           const std::filesystem::path& store, bool own_head_only = false);

// The benchmark's ladder of trials for one mode and sender: one random
// stream, seeded kFsqPathSeed unless told, gives each trial its message and
// then its noise. Trial `trial` of the step at snr_db, counting from the
// ladder's lowest step and `trials` trials a step, is regenerated by drawing
// every trial before it: its message and as many noise samples as its
// recording holds, counted without rendering or receiving it. Every
// recording of the ladder has extra_lead samples of silence more before its
// frame. The stream's state at each trial start passed is kept, so a program
// walks each run once.
struct FsqPathTrial {
  std::string text;
  std::vector<float> recording;
};
FsqPathTrial fsq_path_ladder_trial(tandrel::FsqMode mode, int sender, int low_db, int trials, int snr_db,
                                   int trial, std::uint32_t seed = kFsqPathSeed, std::size_t extra_lead = 0);

// Trial `trial` of a run of trials from one sender at one SNR, each drawing
// its message and then its noise from one stream seeded seed (the trials
// before it drawn as above).
FsqPathTrial fsq_path_sender_trial(tandrel::FsqMode mode, const FsqPathSender& sender, double snr_db,
                                   int trial, std::uint32_t seed);

// The grid shift of shift_thirds thirds of a tone spacing below the grid, in Hz.
double fsq_path_shift_hz(int shift_thirds);

}  // namespace keldrin::test
