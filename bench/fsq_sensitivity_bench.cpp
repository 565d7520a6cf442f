// Frame success rate of 20-character FSQ messages in white Gaussian noise,
// per speed and width multiplier. SNR is stated in a 3 kHz bandwidth. Each
// benchmark reports the success rate at every SNR step ("fsr_<snr>") and the
// SNR at which 90 percent decode ("snr90_db", interpolated).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_modem.h"
#include "core/fsq/head_plan.h"
#include "core/fsq/multi_head_receiver.h"
#include "tests/support/fsq_receive_path.cpp"

namespace {

constexpr int kTrials = 20;
constexpr int kLowSnr = -24;
constexpr int kHighSnr = 6;
constexpr int kSnrStep = 2;
constexpr double kSampleRate = 16000.0;

bool trial(const tandrel::ModemConfig& config, const std::string& text, double snr_db, std::mt19937& rng) {
  tandrel::native::FsqModem tx(config);
  tandrel::native::FsqModem rx(config);
  std::vector<float> audio(8000, 0.0f);
  tx.try_begin_transmit(text, false);
  std::vector<float> block(320);
  std::uint64_t index = 0;
  while (!tx.transmit_complete()) {
    tx.render_transmit_audio({block.data(), block.size(), 16000, index});
    audio.insert(audio.end(), block.begin(), block.end());
    index += block.size();
  }
  audio.insert(audio.end(), 24000, 0.0f);
  // Signal power of the 0.8 sine is 0.32; noise in 3 kHz of the 8 kHz band.
  const double sigma = std::sqrt(0.32 / (std::pow(10.0, snr_db / 10.0) * 3000.0 / (kSampleRate / 2)));
  std::normal_distribution<float> gauss(0.0f, static_cast<float>(sigma));
  for (auto& x : audio) x += gauss(rng);
  std::string got;
  for (std::size_t pos = 0; pos + 320 <= audio.size(); pos += 320) {
    rx.process_receive_audio({audio.data() + pos, 320, 16000, pos});
    while (auto e = rx.poll_physical_event()) {
      if (e->kind == tandrel::native::FsqPhysicalEventKind::decoded_chunk) {
        got.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
      }
    }
    while (rx.poll_event()) {
    }
  }
  return got.find(text) != std::string::npos;
}

void BM_FsqSensitivity(benchmark::State& state) {
  tandrel::ModemConfig config;
  config.internal_sample_rate = 16000;
  config.fsq_speed = static_cast<tandrel::Speed>(state.range(0));
  config.fast_multiplier = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    std::mt19937 rng(1234);
    double previous_rate = 0.0;
    double snr90 = NAN;
    for (int snr = kLowSnr; snr <= kHighSnr; snr += kSnrStep) {
      int ok = 0;
      for (int t = 0; t < kTrials; ++t) ok += trial(config, keldrin::test::fsq_path_message(rng), snr, rng) ? 1 : 0;
      const double rate = static_cast<double>(ok) / kTrials;
      state.counters["fsr_" + std::string(snr < 0 ? "m" : "p") + std::to_string(std::abs(snr))] = rate;
      if (std::isnan(snr90) && rate >= 0.9) {
        snr90 = snr == kLowSnr || rate == previous_rate
                    ? snr
                    : snr - kSnrStep + kSnrStep * (0.9 - previous_rate) / (rate - previous_rate);
      }
      previous_rate = rate;
    }
    state.counters["snr90_db"] = snr90;
  }
}

BENCHMARK(BM_FsqSensitivity)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 3, 4, 5, 6, 7}})
    ->ArgNames({"speed", "multiplier"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// The station's whole receive path: 48 kHz audio into an FSQ engine with its
// full head plan, the frame from one of four senders (on the receiver's tone
// grid, a third of a tone off it, through a sound card 300 ppm fast or slow;
// KELDRIN_FSQ_PATH_TRIALS bounds the trials a step, KELDRIN_FSQ_PATH_THREADS
// receives that many at once with the same results, KELDRIN_FSQ_PATH_LEAD_HOPS
// puts that many hops (eighths of a symbol) more silence before each frame,
// KELDRIN_FSQ_PATH_OWN_HEAD
// listens with the own-speed head alone, which reads the same frames at a
// ninth of the cost but does not count wrong frames of the other heads, and
// KELDRIN_FSQ_PATH_FRAMES names a file to which every frame with a valid
// sender check is added as one line, so that a rule on the frames' evidence
// can be tried on a run without receiving it again: the speed, sender, seed,
// SNR, trial, exact (1 for the own-speed head's frame with the sent text),
// own head, verdict, reasons, minimum and mean confidence, longest
// low-confidence run, each character's confidence (comma separated), the
// frame as read, the text sent and the SNR the receiver reported the frame
// with (nan when none), separated by tabs, with line feed,
// backspace and tab written \n, \b and \t). For each SNR step it
// prints and reports the share of exact frames from the own-speed head
// with a valid sender CRC ("exact_<snr>") and the share of those the
// operator is shown (verdict admit or review, "shown_<snr>"), with the admitted
// ones, the lowest and mean confidence of the exact frames, and every frame of
// any head with a valid sender CRC but wrong text, by verdict. Over the ladder:
// the 50 percent points of exact and of shown frames ("snr50_db",
// "shown50_db"), the exact 90 percent point ("snr90_db"), the admitted share of
// the frames shown at and above it ("admit_share_above90"), the wrong-text
// frames shown ("wrong_admit", "wrong_review", "wrong_shown" of
// "shown_frames"), the share of exact frames shown at and above the exact 90
// percent point ("shown_share_above90"), how often each reason bit held
// back an exact frame ("withheld_0x<bit>") and which quality test failed for
// those ("withheld_mean_low", "_low_run", "_min_low").
namespace {

struct PathOutcome {
  bool exact = false;
  bool shown = false;
  keldrin::test::FsqPathFrame facts;
  // Frames with a valid sender check whose text is not what was sent, from any head.
  std::vector<keldrin::test::FsqPathFrame> wrong;
};

PathOutcome path_trial(tandrel::FsqMode mode, const std::vector<float>& recording, const std::string& text,
                       const std::filesystem::path& store, bool own_head_only) {
  PathOutcome out;
  for (keldrin::test::FsqPathFrame& f : keldrin::test::fsq_path_receive(mode, recording, store, own_head_only)) {
    if (!f.is(text)) {
      out.wrong.push_back(std::move(f));
      continue;
    }
    if (!f.own_head) continue;
    out.exact = true;
    out.shown = f.shown();
    out.facts = std::move(f);
  }
  return out;
}

// The SNR where a ladder of rates first reaches `level`, interpolated between steps.
double path_crossing(const std::vector<std::pair<int, double>>& ladder, double level) {
  double previous = 0.0;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    const auto [snr, rate] = ladder[i];
    if (rate >= level) {
      return i == 0 || rate == previous ? snr : snr - 1 + (level - previous) / (rate - previous);
    }
    previous = rate;
  }
  return NAN;
}

double path_quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// Trials a step: KELDRIN_FSQ_PATH_TRIALS when set, to bound a run while iterating.
int path_trials(int given) {
  const char* env = std::getenv("KELDRIN_FSQ_PATH_TRIALS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : given;
}

// Trials received at once: KELDRIN_FSQ_PATH_THREADS when set, else one.
int path_threads() {
  const char* env = std::getenv("KELDRIN_FSQ_PATH_THREADS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return std::clamp(n, 1, 64);
}

// KELDRIN_FSQ_PATH_OWN_HEAD set: the engines listen with the own-speed head alone.
bool path_own_head_only() { return std::getenv("KELDRIN_FSQ_PATH_OWN_HEAD") != nullptr; }

// Silence added before each frame, in samples: KELDRIN_FSQ_PATH_LEAD_HOPS
// hops of the mode (an eighth of its symbol) when set, so that a ladder can
// be run with the symbols at another place against the receiver's hops; none
// by default. A lead is not one place at every speed: the 1 s of silence
// before it is 8,000 of the receiver's samples (its heads hear at 8000 Hz),
// not a whole number of hops, so each speed's symbols end at a place of
// their own against the hops, and FSQ-3's symbols, 8.008 hops long, and
// FSQ-4.5's and FSQ-6's, 7.984, move a further 0.008 and 0.016 hop a
// symbol: over a frame of 40 symbols FSQ-4.5's and FSQ-6's cross most of a
// hop. A ladder's 50 percent points are therefore best read over several
// leads (0, 0.25, 0.5 and 0.75).
std::size_t path_extra_lead(tandrel::FsqMode mode) {
  const char* env = std::getenv("KELDRIN_FSQ_PATH_LEAD_HOPS");
  return env != nullptr ? keldrin::test::fsq_path_lead_samples(mode, std::atof(env)) : 0;
}

// The frame written as one line of the frames file: control characters the
// frame format uses are written as escapes, others as '?'.
std::string path_escaped(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\b') {
      out += "\\b";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += static_cast<unsigned char>(ch) < 0x20 ? '?' : ch;
    }
  }
  return out;
}

void path_write_frame(std::FILE* file, const std::string& label, long long sender, long long seed, int snr, int trial,
                      const keldrin::test::FsqPathFrame& f, bool exact, const std::string& text) {
  std::fprintf(file, "%s\t%lld\t%lld\t%d\t%d\t%d\t%d\t%u\t%u\t%.4f\t%.4f\t%u\t", label.c_str(), sender, seed, snr,
               trial, exact ? 1 : 0, f.own_head ? 1 : 0, f.disposition, f.reasons, f.minimum_confidence,
               f.mean_confidence, f.maximum_low_run);
  for (std::size_t i = 0; i < f.character_confidence.size(); ++i) {
    std::fprintf(file, i == 0 ? "%.3f" : ",%.3f", static_cast<double>(f.character_confidence[i]));
  }
  std::fprintf(file, "\t%s\t%s\t%.2f\n", path_escaped(f.raw_frame).c_str(), path_escaped(text).c_str(),
               f.measured_snr_db);
}

// A step's trials, received `threads` at a time, each engine with a store of
// its own. Every message and recording is still drawn from rng in trial
// order before its batch is received, so a run gives what a serial one does.
std::vector<PathOutcome> path_step(tandrel::FsqMode mode, keldrin::test::FsqPathBenchSender sender, int snr,
                                   int trials, int threads, std::mt19937& rng, const std::filesystem::path& store,
                                   std::vector<std::string>& texts) {
  std::vector<PathOutcome> out(static_cast<std::size_t>(trials));
  texts.assign(static_cast<std::size_t>(trials), {});
  for (int first = 0; first < trials; first += threads) {
    const int count = std::min(threads, trials - first);
    std::vector<std::vector<float>> recordings(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const auto t = static_cast<std::size_t>(first + i);
      texts[t] = keldrin::test::fsq_path_message(rng);
      recordings[static_cast<std::size_t>(i)] = keldrin::test::fsq_path_recording(
          keldrin::test::fsq_path_bench_frame(mode, sender, texts[t]), snr, rng, path_extra_lead(mode));
    }
    const auto receive = [&](int i) {
      const auto t = static_cast<std::size_t>(first + i);
      out[t] = path_trial(mode, recordings[static_cast<std::size_t>(i)], texts[t],
                          count == 1 ? store : store / ("t" + std::to_string(i)), path_own_head_only());
    };
    if (count == 1) {
      receive(0);
      continue;
    }
    std::vector<std::thread> workers;
    for (int i = 0; i < count; ++i) workers.emplace_back(receive, i);
    for (std::thread& w : workers) w.join();
  }
  return out;
}

void BM_FsqReceivePathSensitivity(benchmark::State& state) {
  const auto mode = static_cast<tandrel::FsqMode>(state.range(0));
  const auto sender = static_cast<keldrin::test::FsqPathBenchSender>(state.range(1));
  const int low = static_cast<int>(state.range(2));
  const int high = static_cast<int>(state.range(3));
  const int trials = path_trials(static_cast<int>(state.range(4)));
  const int threads = path_threads();
  const auto seed = static_cast<std::mt19937::result_type>(state.range(5));
  const std::string label(tandrel::fsq_mode_info(mode).label);
  // One store per argument set, so that runs with other arguments can share the machine.
  std::string store_name = "keldrin-fsq-path-bench-";
  for (int i = 0; i < 6; ++i) {
    store_name += std::to_string(state.range(i));
    store_name += '_';
  }
  const std::filesystem::path store = std::filesystem::temp_directory_path() / store_name;
  for (auto _ : state) {
    std::mt19937 rng(seed);
    std::map<std::uint32_t, int> withheld;
    int quality_causes[3] = {0, 0, 0};
    std::vector<std::pair<int, double>> exact_ladder;
    std::vector<std::pair<int, double>> shown_ladder;
    std::vector<std::array<int, 4>> step_counts;  // shown, admitted, exact, steps' SNR
    int wrong_admit = 0;
    int wrong_review = 0;
    std::printf("%-7s sender %lld  snr  exact shown admit  exact-min p10/p50  exact-mean p10  wrong admit/review  "
                "wrong frames (head min/mean/run verdict)\n",
                label.c_str(), static_cast<long long>(state.range(1)));
    for (int snr = low; snr <= high; ++snr) {
      int exact = 0;
      int shown = 0;
      int admitted = 0;
      int step_wrong_admit = 0;
      int step_wrong_review = 0;
      std::vector<double> minimums;
      std::vector<double> means;
      std::string wrong_text;
      std::vector<std::string> texts;
      const std::vector<PathOutcome> outcomes = path_step(mode, sender, snr, trials, threads, rng, store, texts);
      const char* frames_path = std::getenv("KELDRIN_FSQ_PATH_FRAMES");
      std::FILE* frames = frames_path != nullptr ? std::fopen(frames_path, "a") : nullptr;
      for (int t = 0; t < trials; ++t) {
        const std::string& text = texts[static_cast<std::size_t>(t)];
        const PathOutcome& r = outcomes[static_cast<std::size_t>(t)];
        if (frames != nullptr) {
          if (r.exact) path_write_frame(frames, label, state.range(1), state.range(5), snr, t, r.facts, true, text);
          for (const keldrin::test::FsqPathFrame& w : r.wrong) {
            path_write_frame(frames, label, state.range(1), state.range(5), snr, t, w, false, text);
          }
        }
        exact += r.exact ? 1 : 0;
        shown += r.exact && r.shown ? 1 : 0;
        admitted += r.exact && r.facts.disposition == 3 ? 1 : 0;
        if (r.exact) {
          minimums.push_back(r.facts.minimum_confidence);
          means.push_back(r.facts.mean_confidence);
        }
        for (const keldrin::test::FsqPathFrame& w : r.wrong) {
          step_wrong_admit += w.disposition == 3 ? 1 : 0;
          step_wrong_review += w.disposition == 2 ? 1 : 0;
          char item[64];
          std::snprintf(item, sizeof item, " %s %.2f/%.2f/%u v%u", w.own_head ? "own" : "other", w.minimum_confidence,
                        w.mean_confidence, w.maximum_low_run, w.disposition);
          wrong_text += item;
          // The text of a wrong frame that was shown, beside what was sent, and
          // the trial that regenerates its recording.
          if (w.shown()) {
            wrong_text += " '" + w.sender + ">" + w.destination + ":" + w.body + "' for '" + text + "' (trial " +
                          std::to_string(t) + ")";
          }
        }
        if (r.exact && !r.shown) {
          for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
            if ((r.facts.reasons & bit) != 0) ++withheld[bit];
          }
          // Which quality test it was: mean under 0.45, a low-confidence
          // run, or a minimum under the receive profile's floor.
          quality_causes[0] += r.facts.mean_confidence < 0.45 ? 1 : 0;
          quality_causes[1] += r.facts.maximum_low_run > 0 ? 1 : 0;
          quality_causes[2] += r.facts.minimum_confidence < 0.35 ? 1 : 0;
        }
      }
      if (frames != nullptr) std::fclose(frames);
      wrong_admit += step_wrong_admit;
      wrong_review += step_wrong_review;
      std::printf("%-7s sender %lld %4d  %5d %5d %5d  %9.2f/%.2f  %10.2f  %8d/%d %s\n", label.c_str(),
                  static_cast<long long>(state.range(1)), snr, exact, shown, admitted, path_quantile(minimums, 0.1),
                  path_quantile(minimums, 0.5), path_quantile(means, 0.1), step_wrong_admit, step_wrong_review,
                  wrong_text.c_str());
      std::fflush(stdout);
      const double rate = static_cast<double>(exact) / trials;
      exact_ladder.emplace_back(snr, rate);
      shown_ladder.emplace_back(snr, static_cast<double>(shown) / trials);
      step_counts.push_back({shown, admitted, exact, snr});
      std::string tag = snr < 0 ? "m" : "p";
      tag += std::to_string(std::abs(snr));
      state.counters["exact_" + tag] = rate;
      state.counters["shown_" + tag] = static_cast<double>(shown) / trials;
    }
    // At the steps at or above the exact 90 percent point: the share of exact
    // frames shown, and the admitted share of those.
    const double snr90 = path_crossing(exact_ladder, 0.9);
    int shown_above = 0;
    int admitted_above = 0;
    int exact_above = 0;
    int shown_total = 0;
    for (const auto& [s, a, e, at] : step_counts) {
      shown_total += s;
      if (std::isnan(snr90) || at < snr90) continue;
      shown_above += s;
      admitted_above += a;
      exact_above += e;
    }
    const double admit_share = shown_above > 0 ? static_cast<double>(admitted_above) / shown_above : NAN;
    const double shown_share = exact_above > 0 ? static_cast<double>(shown_above) / exact_above : NAN;
    state.counters["snr50_db"] = path_crossing(exact_ladder, 0.5);
    state.counters["snr90_db"] = snr90;
    state.counters["shown50_db"] = path_crossing(shown_ladder, 0.5);
    state.counters["admit_share_above90"] = admit_share;
    state.counters["shown_share_above90"] = shown_share;
    state.counters["wrong_admit"] = wrong_admit;
    state.counters["wrong_review"] = wrong_review;
    // Every frame shown: the exact ones and those with wrong text.
    state.counters["shown_frames"] = shown_total + wrong_admit + wrong_review;
    state.counters["wrong_shown"] = wrong_admit + wrong_review;
    std::printf("%-7s sender %lld  exact 50%% %.2f dB  shown 50%% %.2f dB  exact 90%% %.2f dB  shown %.3f of exact "
                "and admitted %.2f of shown above it  wrong text at admit %d, at review %d, of %d shown\n",
                label.c_str(), static_cast<long long>(state.range(1)), path_crossing(exact_ladder, 0.5),
                path_crossing(shown_ladder, 0.5), snr90, shown_share, admit_share, wrong_admit, wrong_review,
                shown_total + wrong_admit + wrong_review);
    std::fflush(stdout);
    state.counters["withheld_mean_low"] = quality_causes[0];
    state.counters["withheld_low_run"] = quality_causes[1];
    state.counters["withheld_min_low"] = quality_causes[2];
    for (const auto& [bit, count] : withheld) {
      char name[32];
      std::snprintf(name, sizeof name, "withheld_0x%x", bit);
      state.counters[name] = count;
    }
  }
  std::filesystem::remove_all(store);
}

// Arguments: mode row (FSQ-2, -3, -4.5, -6), sender (on the grid, a third of
// a tone off, through a card 300 ppm fast, 300 ppm slow), lowest and highest
// SNR, trials per step, seed of the messages and noise (the receive path
// tests replay 4321's).
void fsq_path_ladders(benchmark::internal::Benchmark* b) {
  // Where each speed's ladders start: below the exact frames' 50 percent point.
  constexpr int kLow[] = {-20, -19, -17, -16};
  // Wide ladders, from there to above where every exact frame is shown, 24
  // trials a step on two seeds: at 16 on one, one frame moved a 50 percent
  // point by a third of a dB, as much as the differences between senders.
  for (const int seed : {4321, 99}) {
    for (int mode = 0; mode < 4; ++mode) {
      for (int sender = 0; sender < 4; ++sender) b->Args({mode, sender, kLow[mode], kLow[mode] + 6, 24, seed});
    }
  }
  // Narrow ladders around each 50 percent point, with more trials a step, on
  // three seeds for the wrong-text counts: a floor that keeps one seed's
  // misread frames out must hold on others. KELDRIN_FSQ_PATH_SEEDS, a comma
  // separated list, puts other seeds in their place, to try a rule fitted on
  // these three on trials it has not seen.
  std::vector<int> seeds{4321, 99, 7};
  if (const char* env = std::getenv("KELDRIN_FSQ_PATH_SEEDS"); env != nullptr && *env != '\0') {
    seeds.clear();
    for (const char* at = env; *at != '\0';) {
      char* end = nullptr;
      const long seed = std::strtol(at, &end, 10);
      if (end == at || (*end != ',' && *end != '\0')) {
        std::fprintf(stderr, "KELDRIN_FSQ_PATH_SEEDS is not a comma separated list of seeds: %s\n", env);
        std::exit(2);
      }
      seeds.push_back(static_cast<int>(seed));
      at = *end == ',' ? end + 1 : end;
    }
  }
  for (const int seed : seeds) {
    for (int mode = 0; mode < 4; ++mode) {
      for (int sender = 0; sender < 4; ++sender) b->Args({mode, sender, kLow[mode], kLow[mode] + 4, 32, seed});
    }
  }
}
BENCHMARK(BM_FsqReceivePathSensitivity)
    ->Apply(fsq_path_ladders)
    ->ArgNames({"mode", "sender", "low_db", "high_db", "trials", "seed"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The four senders on the same trials: each trial draws its message and then
// its noise, and every sender's frame of that message is received in that
// same noise. Ladders of separate trials put the senders' 50 percent points
// some 0.3 dB apart by their draws alone, as far as the differences between
// senders that they are read for; here a sender's loss against the one on
// the grid is counted frame by frame. Per sender ("_s<n>"): the exact and
// the shown share, and the trials where only the sender on the grid
// ("grid_only_shown_s<n>") or only that sender ("sender_only_shown_s<n>")
// was shown. KELDRIN_FSQ_PATH_LEAD_HOPS, _OWN_HEAD and _THREADS as for the
// ladders; _TRIALS bounds the trials.
void BM_FsqReceivePathPairedSenders(benchmark::State& state) {
  constexpr int kSenders = 4;
  const auto mode = static_cast<tandrel::FsqMode>(state.range(0));
  const double snr = static_cast<double>(state.range(1)) / 10.0;
  const int trials = path_trials(static_cast<int>(state.range(2)));
  const auto seed = static_cast<std::mt19937::result_type>(state.range(3));
  const int threads = path_threads();
  std::string store_name = "keldrin-fsq-paired-bench-";
  for (int i = 0; i < 4; ++i) store_name += std::to_string(state.range(i)) + '_';
  const std::filesystem::path store = std::filesystem::temp_directory_path() / store_name;
  for (auto _ : state) {
    std::mt19937 rng(seed);
    // Per trial and sender: 0 lost, 1 exact, 2 exact and shown.
    std::vector<std::array<int, kSenders>> read(static_cast<std::size_t>(trials));
    for (int first = 0; first < trials; first += threads) {
      const int count = std::min(threads, trials - first);
      std::vector<std::string> texts(static_cast<std::size_t>(count));
      std::vector<std::vector<float>> recordings(static_cast<std::size_t>(count * kSenders));
      for (int i = 0; i < count; ++i) {
        texts[static_cast<std::size_t>(i)] = keldrin::test::fsq_path_message(rng);
        const std::mt19937 noise = rng;
        for (int k = 0; k < kSenders; ++k) {
          std::mt19937 same = noise;
          recordings[static_cast<std::size_t>(i * kSenders + k)] = keldrin::test::fsq_path_recording(
              keldrin::test::fsq_path_bench_frame(mode, static_cast<keldrin::test::FsqPathBenchSender>(k),
                                                  texts[static_cast<std::size_t>(i)]),
              snr, same, path_extra_lead(mode));
          // The stream goes on from the on-grid sender's recording.
          if (k == 0) rng = same;
        }
      }
      const auto receive = [&](int i) {
        for (int k = 0; k < kSenders; ++k) {
          const PathOutcome r =
              path_trial(mode, recordings[static_cast<std::size_t>(i * kSenders + k)],
                         texts[static_cast<std::size_t>(i)], store / ("t" + std::to_string(i)), path_own_head_only());
          read[static_cast<std::size_t>(first + i)][static_cast<std::size_t>(k)] = r.exact ? (r.shown ? 2 : 1) : 0;
        }
      };
      std::vector<std::thread> workers;
      for (int i = 0; i < count; ++i) workers.emplace_back(receive, i);
      for (std::thread& w : workers) w.join();
    }
    for (int k = 0; k < kSenders; ++k) {
      int exact = 0;
      int shown = 0;
      int grid_only = 0;
      int sender_only = 0;
      for (const auto& r : read) {
        const auto sender = static_cast<std::size_t>(k);
        exact += r[sender] >= 1 ? 1 : 0;
        shown += r[sender] == 2 ? 1 : 0;
        grid_only += r[0] == 2 && r[sender] != 2 ? 1 : 0;
        sender_only += r[0] != 2 && r[sender] == 2 ? 1 : 0;
      }
      const std::string tag = "_s" + std::to_string(k);
      state.counters["exact" + tag] = static_cast<double>(exact) / trials;
      state.counters["shown" + tag] = static_cast<double>(shown) / trials;
      if (k > 0) {
        state.counters["grid_only_shown" + tag] = grid_only;
        state.counters["sender_only_shown" + tag] = sender_only;
      }
      std::printf("%-7s %.1f dB sender %d  exact %d  shown %d of %d  shown only on the grid %d, only from it %d\n",
                  std::string(tandrel::fsq_mode_info(mode).label).c_str(), snr, k, exact, shown, trials, grid_only,
                  sender_only);
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(store);
}

// Arguments: mode row, SNR in tenths of a dB (near each speed's shown 50
// percent point on the grid), trials, seed.
BENCHMARK(BM_FsqReceivePathPairedSenders)
    ->Args({0, -195, 150, 4321})
    ->Args({1, -175, 150, 4321})
    ->Args({2, -163, 150, 4321})
    ->Args({3, -145, 150, 4321})
    ->ArgNames({"mode", "snr_tenths", "trials", "seed"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The FSQ demodulator alone, fed the same senders' frames at 16 kHz: a quick
// ladder for receiver work. A frame counts when the characters it decodes in
// noise hold, unbroken, every character it decodes without noise, end marker
// included.
std::string modem_decode(const tandrel::ModemConfig& config, const std::vector<float>& audio) {
  tandrel::native::FsqModem rx(config);
  std::string got;
  constexpr std::size_t kBlock = 320;
  for (std::size_t pos = 0; pos + kBlock <= audio.size(); pos += kBlock) {
    rx.process_receive_audio({audio.data() + pos, kBlock, 16000, pos});
    while (auto e = rx.poll_physical_event()) {
      if (e->kind == tandrel::native::FsqPhysicalEventKind::decoded_chunk) {
        got.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
      }
    }
    while (rx.poll_event()) {
    }
  }
  return got;
}

void BM_FsqModemFrameSensitivity(benchmark::State& state) {
  const auto mode = static_cast<tandrel::FsqMode>(state.range(0));
  const auto sender = static_cast<keldrin::test::FsqPathBenchSender>(state.range(1));
  const int low = static_cast<int>(state.range(2));
  const int high = static_cast<int>(state.range(3));
  const int trials = path_trials(static_cast<int>(state.range(4)));
  tandrel::ModemConfig config;
  config.input_sample_rate = 16000;
  config.internal_sample_rate = 16000;
  config.fsq_speed = tandrel::fsq_mode_info(mode).speed;
  for (auto _ : state) {
    std::mt19937 rng(static_cast<std::mt19937::result_type>(state.range(5)));
    double previous = 0.0;
    double snr50 = NAN;
    for (int snr = low; snr <= high; ++snr) {
      int exact = 0;
      for (int t = 0; t < trials; ++t) {
        const std::string text = keldrin::test::fsq_path_message(rng);
        std::vector<float> audio(16000, 0.0f);
        const std::vector<float> frame = keldrin::test::fsq_path_bench_frame(mode, sender, text, 16000);
        audio.insert(audio.end(), frame.begin(), frame.end());
        audio.insert(audio.end(), 3 * 16000, 0.0f);
        const std::string clean = modem_decode(config, audio);
        const double sigma = std::sqrt(0.32 / std::pow(10.0, snr / 10.0) * 8000.0 / 3000.0);
        std::normal_distribution<float> gauss(0.0f, static_cast<float>(sigma));
        for (auto& x : audio) x += gauss(rng);
        exact += !clean.empty() && modem_decode(config, audio).find(clean) != std::string::npos ? 1 : 0;
      }
      const double rate = static_cast<double>(exact) / trials;
      std::string name = "exact_";
      name += snr < 0 ? "m" : "p";
      name += std::to_string(std::abs(snr));
      state.counters[name] = rate;
      if (std::isnan(snr50) && rate >= 0.5) {
        snr50 = snr == low || rate == previous ? snr : snr - 1 + (0.5 - previous) / (rate - previous);
      }
      previous = rate;
    }
    state.counters["snr50_db"] = snr50;
  }
}

// Arguments: mode row, sender (as the receive path's), lowest and highest
// SNR, trials per step, noise seed.
BENCHMARK(BM_FsqModemFrameSensitivity)
    ->ArgsProduct({{0}, {0, 1, 2, 3}, {-21}, {-15}, {80}, {99}})
    ->ArgsProduct({{1}, {0, 1, 2, 3}, {-20}, {-14}, {80}, {99}})
    ->ArgsProduct({{2}, {0, 1, 2, 3}, {-19}, {-13}, {80}, {99}})
    ->ArgsProduct({{3}, {0, 1, 2, 3}, {-17}, {-11}, {80}, {99}})
    ->ArgNames({"mode", "sender", "low_db", "high_db", "trials", "seed"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
