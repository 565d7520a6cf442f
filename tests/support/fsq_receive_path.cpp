#include "tests/support/fsq_receive_path.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_mode.h"
#include "core/fsq/fsq_modem.h"
#include "core/fsq/head_plan.h"
#include "core/fsq/multi_head_receiver.h"
#include "core/fsq/slot_plan.h"
#include "tests/support/gaussian_noise.h"
#include "tests/support/goertzel.h"

namespace keldrin::test {

std::string fsq_path_message(std::mt19937& rng) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int i = 0; i < 20; ++i) text += alphabet[pick(rng)];
  return text;
}

namespace {

// Silence before and after a recording's frame.
constexpr std::size_t kLeadSilence = kFsqPathRate;
constexpr std::size_t kTailSilence = 3 * kFsqPathRate;

// The samples the modem renders for a frame of `tones` tones at `rate`,
// counted as it counts them: a tone ends on the sample whose step (symbol
// rate / sample rate, added each sample) takes the symbol's phase to 1.
std::size_t fsq_path_rendered_samples(std::size_t tones, double symbol_rate, double rate) {
  const double step = symbol_rate / rate;
  double phase = 0.0;
  std::size_t samples = 0;
  for (std::size_t tone = 0; tone < tones; ++samples) {
    phase += step;
    if (phase >= 1.0) {
      phase -= 1.0;
      ++tone;
    }
  }
  return samples;
}

// The tones of a frame the modem rendered as `samples` samples at `rate`.
std::size_t fsq_path_rendered_tones(std::size_t samples, double symbol_rate, double rate) {
  const double step = symbol_rate / rate;
  double phase = 0.0;
  std::size_t tones = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    phase += step;
    if (phase >= 1.0) {
      phase -= 1.0;
      ++tones;
    }
  }
  return tones;
}

// The tones of the station's own frame for the text: the frame rendered at a
// twelfth of the rate, 4 kHz, about the least the modem's receive bank allows
// (its tones do not depend on the rate; every trial a ladder passes over is
// counted this way).
std::size_t fsq_path_frame_tones(tandrel::FsqMode mode, const std::string& text) {
  constexpr std::uint32_t kCountingRate = kFsqPathRate / 12;
  const double symbol_rate = tandrel::native::FsqModem::base_symbol_rate(tandrel::fsq_mode_info(mode).speed);
  return fsq_path_rendered_tones(fsq_path_frame(mode, 0.0, text, kCountingRate).size(), symbol_rate,
                                 kCountingRate);
}

// How long fsq_path_frame's audio for the text is at kFsqPathRate, without
// rendering it there.
std::size_t fsq_path_frame_length(tandrel::FsqMode mode, const std::string& text) {
  const double symbol_rate = tandrel::native::FsqModem::base_symbol_rate(tandrel::fsq_mode_info(mode).speed);
  return fsq_path_rendered_samples(fsq_path_frame_tones(mode, text), symbol_rate, kFsqPathRate);
}

// How long fsq_path_clocked makes `samples` samples: output sample n is read
// at n x (1 + ppm) while that lies inside the input.
std::size_t fsq_path_clocked_length(std::size_t samples, double clock_ppm) {
  if (samples < 4) return samples;
  const double step = 1.0 + clock_ppm * 1e-6;
  // The first n whose read lies past the input, found from its estimate by
  // the same test (n x step grows with n), not by walking every sample.
  const auto inside = [&](std::size_t n) {
    return static_cast<std::size_t>(std::floor(static_cast<double>(n) * step)) < samples;
  };
  auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(samples) / step));
  while (n > 0 && !inside(n - 1)) --n;
  while (inside(n)) ++n;
  return n;
}

std::size_t fsq_path_bench_frame_length(tandrel::FsqMode mode, FsqPathBenchSender sender,
                                        const std::string& text) {
  const std::size_t own = fsq_path_frame_length(mode, text);
  switch (sender) {
    case FsqPathBenchSender::clock_fast:
      return fsq_path_clocked_length(own, kFsqPathCardPpm);
    case FsqPathBenchSender::clock_slow:
      return fsq_path_clocked_length(own, -kFsqPathCardPpm);
    case FsqPathBenchSender::on_grid:
    case FsqPathBenchSender::third_off:
      break;
  }
  return own;
}

// How long fsq_path_sender_frame's audio is for a frame of `tones` tones:
// each tone ends where the sender's clock says, the last sample on or past it,
// less the samples dropped twice.
std::size_t fsq_path_sender_length(tandrel::FsqMode mode, std::size_t tones, const FsqPathSender& sender) {
  const auto length = static_cast<std::size_t>(std::lround(kFsqPathRate / tandrel::fsq_mode_info(mode).baud));
  const double symbol = static_cast<double>(length) * (1.0 + sender.clock_ppm * 1e-6);
  double end = 0.0;
  for (std::size_t k = 0; k < tones; ++k) end += symbol;
  return static_cast<std::size_t>(std::ceil(end)) - 2 * sender.dropped_samples;
}

// A trial that is only passed over: the random stream left where its
// recording of a frame_samples frame would have left it.
void fsq_path_skip_recording(std::size_t frame_samples, std::mt19937& rng, std::size_t extra_lead = 0) {
  skip_standard_normal_noise(kLeadSilence + extra_lead + frame_samples + kTailSilence, rng);
}

// A run of trials drawn from one stream, each its message and then the noise
// of a recording whose frame is frame_samples(message) long: the stream as it
// stands at the start of trial n. Where each trial's draws end depends only on
// the run (the mode, how the sender's frame length follows from the message,
// the seed), so the stream's state at each trial start walked to is kept for
// the program's life under the run's name: a test program replays many
// trials of the same runs, and each once drew every trial before it again.
template <class FrameSamples>
std::mt19937 fsq_path_stream_at(const std::string& run, std::uint32_t seed, std::size_t n,
                                FrameSamples frame_samples, std::size_t extra_lead = 0) {
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::mt19937>> starts;
  const std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::mt19937>& at =
      starts[run + " seed " + std::to_string(seed) + " lead " + std::to_string(extra_lead)];
  if (at.empty()) at.emplace_back(seed);
  while (at.size() <= n) {
    std::mt19937 rng = at.back();
    const std::string text = fsq_path_message(rng);
    fsq_path_skip_recording(frame_samples(text), rng, extra_lead);
    at.push_back(rng);
  }
  return at[n];
}

// The trials passed over were counted, not rendered: the one rendered shows
// whether the count still matches what the modem and the sender give.
void fsq_path_check_length(const std::vector<float>& frame, std::size_t counted) {
  if (frame.size() != counted) {
    throw std::logic_error("a frame of " + std::to_string(frame.size()) + " samples was counted as " +
                           std::to_string(counted) + ": the trials passed over are no longer those rendered");
  }
}

}  // namespace

std::vector<float> fsq_path_frame(tandrel::FsqMode mode, double shift_hz, const std::string& text,
                                  std::uint32_t rate) {
  tandrel::ModemConfig c;
  c.input_sample_rate = rate;
  c.internal_sample_rate = rate;
  c.fsq_speed = tandrel::fsq_mode_info(mode).speed;
  tandrel::FsqStationOptions from;
  from.callsign = "w1aw";
  tandrel::NativeMultiHeadReceiver tx({{1500.0 + shift_hz, c.fsq_speed, 1}}, c, from, {});
  tandrel::transport::OutboundMessage m;
  m.destination = "n0call";
  m.message_type = tandrel::transport::fsq_legacy::message_type_for_trigger(' ');
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  tx.begin_transmit(0, std::move(m));
  std::vector<float> audio;
  std::vector<float> block(4096);
  for (;;) {
    const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), rate, 0});
    if (n == 0 && tx.transmit_complete()) break;
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

std::vector<float> fsq_path_sender_frame(tandrel::FsqMode mode, const std::string& text,
                                         const FsqPathSender& sender) {
  const std::vector<float> own = fsq_path_frame(mode, 0.0, text);
  const double spacing = tandrel::native::FsqModem::kBaseToneSpacingHz;
  const auto length = static_cast<std::size_t>(std::lround(kFsqPathRate / tandrel::fsq_mode_info(mode).baud));
  std::size_t start = 0;
  while (start < own.size() && std::abs(own[start]) < 1e-3f) ++start;
  // The tone of each of the own frame's symbols, by the strongest of the
  // ladder's tones over the symbol's middle.
  std::vector<int> tones;
  double peak_power = 0.0;
  for (std::size_t at = start; at + length <= own.size(); at += length) {
    int best = 0;
    double best_power = -1.0;
    for (int k = -20; k <= 20; ++k) {
      // Over the symbol's middle three quarters.
      const double power = goertzel_power(own.data() + at + length / 8, length - 2 * (length / 8),
                                          2.0 * std::numbers::pi * (1500.0 + k * spacing) / kFsqPathRate);
      if (power > best_power) {
        best_power = power;
        best = k;
      }
    }
    if (best_power < 0.01 * peak_power) break;
    peak_power = std::max(peak_power, best_power);
    tones.push_back(best);
  }
  // The same tones from an oscillator that runs on from one to the next, each
  // put on the sender's ladder, its symbols longer and its tones lower by its
  // clock's offset.
  const double clock = 1.0 + sender.clock_ppm * 1e-6;
  const double symbol = static_cast<double>(length) * clock;
  std::vector<float> audio;
  double phase = 0.0;
  double end = 0.0;
  std::mt19937 jumps(20261228);
  std::uniform_real_distribution<double> turn(-std::numbers::pi, std::numbers::pi);
  for (int k : tones) {
    if (sender.phase_jumps) phase = turn(jumps);
    double hz = 1500.0 + sender.offset_hz + k * spacing;
    if (sender.ladder_hz > 0.0) hz = std::round(hz / sender.ladder_hz) * sender.ladder_hz;
    hz /= clock;
    end += symbol;
    while (static_cast<double>(audio.size()) < end) {
      audio.push_back(static_cast<float>(0.8 * std::cos(phase)));
      phase = std::remainder(phase + 2.0 * std::numbers::pi * hz / kFsqPathRate, 2.0 * std::numbers::pi);
    }
  }
  for (const double at : {0.4, 0.7}) {
    const auto from = static_cast<std::ptrdiff_t>(at * static_cast<double>(audio.size()));
    audio.erase(audio.begin() + from,
                audio.begin() + from + static_cast<std::ptrdiff_t>(sender.dropped_samples));
  }
  return audio;
}

std::vector<float> fsq_path_clocked(const std::vector<float>& audio, double clock_ppm) {
  // Output sample n is the input at n x (1 + ppm), read between samples by a
  // cubic through the four around it (its error on these tones at 48 kHz is
  // some 80 dB down).
  const double step = 1.0 + clock_ppm * 1e-6;
  std::vector<float> out;
  if (audio.size() < 4) return audio;
  const std::size_t count = fsq_path_clocked_length(audio.size(), clock_ppm);
  out.reserve(count);
  const auto at = [&](std::ptrdiff_t i) {
    return i < 0 || i >= static_cast<std::ptrdiff_t>(audio.size())
               ? 0.0
               : static_cast<double>(audio[static_cast<std::size_t>(i)]);
  };
  for (std::size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) * step;
    const auto i = static_cast<std::ptrdiff_t>(std::floor(t));
    const double f = t - static_cast<double>(i);
    const double y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
    // Catmull-Rom.
    const double a = -0.5 * y0 + 1.5 * y1 - 1.5 * y2 + 0.5 * y3;
    const double b = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
    const double c = -0.5 * y0 + 0.5 * y2;
    out.push_back(static_cast<float>(((a * f + b) * f + c) * f + y1));
  }
  return out;
}

std::vector<float> fsq_path_bench_frame(tandrel::FsqMode mode, FsqPathBenchSender sender,
                                        const std::string& text, std::uint32_t rate) {
  switch (sender) {
    case FsqPathBenchSender::third_off:
      return fsq_path_frame(mode, fsq_path_shift_hz(1), text, rate);
    case FsqPathBenchSender::clock_fast:
      return fsq_path_clocked(fsq_path_frame(mode, 0.0, text, rate), kFsqPathCardPpm);
    case FsqPathBenchSender::clock_slow:
      return fsq_path_clocked(fsq_path_frame(mode, 0.0, text, rate), -kFsqPathCardPpm);
    case FsqPathBenchSender::on_grid:
      break;
  }
  return fsq_path_frame(mode, 0.0, text, rate);
}

std::vector<float> fsq_path_recording(const std::vector<float>& frame, double snr_db, std::mt19937& rng,
                                      std::size_t extra_lead) {
  std::vector<float> audio;
  audio.reserve(kLeadSilence + extra_lead + frame.size() + kTailSilence);
  audio.insert(audio.end(), kLeadSilence + extra_lead, 0.0f);
  audio.insert(audio.end(), frame.begin(), frame.end());
  audio.insert(audio.end(), kTailSilence, 0.0f);
  // Signal power of the 0.8 sine is 0.32; noise in 3 kHz of the 24 kHz band.
  const double sigma = std::sqrt(0.32 / std::pow(10.0, snr_db / 10.0) * (kFsqPathRate / 2.0) / 3000.0);
  add_standard_normal_noise(audio, static_cast<float>(sigma), rng);
  return audio;
}

std::size_t fsq_path_lead_samples(tandrel::FsqMode mode, double hops) {
  if (!(hops > 0.0)) return 0;
  const double hop = kFsqPathRate / tandrel::fsq_mode_info(mode).baud / 8.0;
  return static_cast<std::size_t>(std::lround(hops * hop));
}

std::vector<FsqPathFrame> fsq_path_receive(tandrel::FsqMode mode, const std::vector<float>& recording,
                                           const std::filesystem::path& store, bool own_head_only) {
  std::filesystem::remove_all(store);
  tandrel::FsqEngineOptions o;
  o.callsign = "n0call";
  o.store_root = store;
  tandrel::apply_fsq_mode(o, mode);
  if (own_head_only) {
    o.slot_plan_mode = tandrel::SlotPlanMode::single_slot;
    o.head_plan.other_speeds = false;
    o.head_plan.other_speeds_when_multi_lane = false;
    o.head_plan.multi_lane_modes = false;
  }
  tandrel::FsqEngine engine(o);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  constexpr std::size_t kBlock = kFsqPathRate / 50;
  for (std::size_t pos = 0; pos + kBlock <= recording.size(); pos += kBlock) {
    engine.push_rx_audio(recording.data() + pos, kBlock, now);
    engine.tick(now);
    while (engine.poll_action()) {
    }
    now += std::chrono::milliseconds(20);
  }
  std::vector<FsqPathFrame> frames;
  tandrel::FsqEngine::ChannelPacket p;
  while (engine.poll_channel_packet(p)) {
    const tandrel::ReceiveHead& h = engine.heads()[p.head];
    const auto& ob = p.observation;
    if (!ob.fsq || !ob.fsq->callsign_crc_valid) continue;
    FsqPathFrame f;
    f.sender = ob.sender;
    f.destination = ob.destination;
    f.body = ob.body;
    f.disposition = ob.disposition;
    f.reasons = ob.reasons;
    f.minimum_confidence = ob.fsq->minimum_confidence;
    f.mean_confidence = ob.fsq->mean_confidence;
    f.maximum_low_run = ob.fsq->maximum_low_run;
    f.raw_frame = ob.fsq->raw_frame;
    f.character_confidence = ob.fsq->evidence;
    f.measured_snr_db = ob.snr_db.value_or(std::nan(""));
    f.own_head = h.kind == tandrel::ReceiveHeadKind::own_mode && h.center_hz == 1500.0;
    frames.push_back(std::move(f));
  }
  return frames;
}

FsqPathTrial fsq_path_ladder_trial(tandrel::FsqMode mode, int sender, int low_db, int trials, int snr_db,
                                   int trial, std::uint32_t seed, std::size_t extra_lead) {
  if (snr_db < low_db || trial < 0 || trial >= trials) return {};
  const auto from = static_cast<FsqPathBenchSender>(sender);
  // A third of a tone off, the frame is as long as on the grid: one run.
  const FsqPathBenchSender length_from =
      from == FsqPathBenchSender::third_off ? FsqPathBenchSender::on_grid : from;
  const auto n = static_cast<std::size_t>(snr_db - low_db) * static_cast<std::size_t>(trials) +
                 static_cast<std::size_t>(trial);
  std::mt19937 rng = fsq_path_stream_at(
      "ladder " + std::to_string(static_cast<int>(mode)) + " " +
          std::to_string(static_cast<int>(length_from)),
      seed, n, [&](const std::string& text) { return fsq_path_bench_frame_length(mode, length_from, text); },
      extra_lead);
  FsqPathTrial out;
  out.text = fsq_path_message(rng);
  const std::vector<float> frame = fsq_path_bench_frame(mode, from, out.text);
  fsq_path_check_length(frame, fsq_path_bench_frame_length(mode, from, out.text));
  out.recording = fsq_path_recording(frame, snr_db, rng, extra_lead);
  return out;
}

FsqPathTrial fsq_path_sender_trial(tandrel::FsqMode mode, const FsqPathSender& sender, double snr_db,
                                   int trial, std::uint32_t seed) {
  // The sender plays the own frame's tones but its last: the own frame's
  // symbols are read from its first sound on, so the last one's window runs
  // past the frame's end.
  const auto counted = [&](const std::string& text) {
    return fsq_path_sender_length(mode, fsq_path_frame_tones(mode, text) - 1, sender);
  };
  char run[96];
  std::snprintf(run, sizeof run, "sender %d clock %.17g lost %zu", static_cast<int>(mode), sender.clock_ppm,
                sender.dropped_samples);
  std::mt19937 rng = fsq_path_stream_at(run, seed, static_cast<std::size_t>(std::max(trial, 0)), counted);
  FsqPathTrial out;
  out.text = fsq_path_message(rng);
  const std::vector<float> frame = fsq_path_sender_frame(mode, out.text, sender);
  fsq_path_check_length(frame, counted(out.text));
  out.recording = fsq_path_recording(frame, snr_db, rng);
  return out;
}

double fsq_path_shift_hz(int shift_thirds) {
  return -static_cast<double>(shift_thirds) * tandrel::native::FsqModem::kBaseToneSpacingHz / 3.0;
}

}  // namespace keldrin::test
