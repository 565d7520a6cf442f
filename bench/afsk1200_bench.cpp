// Decoding strength and speed of the AFSK1200 receiver beside direwolf's atest
// on the same files. Needs gen_packets and atest (Debian direwolf) on PATH.
//
// Counts are reported as benchmark counters: frames decoded by RAW alone, by
// the full conditioning bank, and by `atest -P E`, `-P E+` and `-P E+ -F 1`.
// Beside each count, `*_x` is times real time by CPU time (our decoders:
// this process's CPU time for the whole-file decode; atest: its CPU time as
// a child process), so the speeds on a loaded machine compare as ratios.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/paced_feed.h"
#include "bench/support/pink_noise.h"
#include "core/audio/resampler.h"
#include "core/ax25/afsk1200_conditioner.h"
#include "core/ax25/afsk1200_demodulator.h"
#include "core/ax25/ax25_afsk1200_modem.h"
// The benchmark programs link only the core library; the test WAV codec is
// compiled in here rather than kept twice.
#include "tests/support/wav_file.cpp"
#include "tests/support/direwolf_peer.h"
#include "tests/support/wideband_noise.h"

namespace {

namespace fs = std::filesystem;
using keldrin::test::WavAudio;

fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path p = fs::temp_directory_path() / "keldrin_afsk_bench";
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

using tandrel::ax1200::test::run_command;

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "75 from file.wav" is atest's summary line.
int atest_count(const fs::path& wav, const std::string& options) {
  const std::string out = run_command("atest " + options + " '" + wav.string() + "' 2>/dev/null");
  const std::string key = " from ";
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(out[start - 1]))) --start;
    if (start < at) return std::atoi(out.substr(start, at - start).c_str());
  }
  return -1;
}

WavAudio generated(const std::string& name, const std::string& options) {
  const fs::path path = work_dir() / (name + ".wav");
  if (!fs::exists(path)) run_command("gen_packets " + options + " -o '" + path.string() + "' >/dev/null 2>&1");
  auto audio = keldrin::test::read_wav(path);
  return audio ? *audio : WavAudio{};
}

// First-order tilt of about +-6 dB per octave between the two tones.
WavAudio tilted(WavAudio audio, bool up) {
  double prev = 0.0;
  double y = 0.0;
  for (float& s : audio.samples) {
    const double x = s;
    if (up) {
      y = x - 0.9 * prev;
    } else {
      y = 0.1 * x + 0.9 * y;
    }
    prev = x;
    s = static_cast<float>(y * (up ? 2.0 : 5.0));
  }
  return audio;
}

WavAudio noisy(WavAudio audio, double rms) {
  std::mt19937 rng(1234);
  std::normal_distribution<double> n(0.0, rms);
  for (float& s : audio.samples) s = static_cast<float>(s + n(rng));
  return audio;
}

struct Variant {
  std::string name;
  WavAudio audio;
  fs::path file;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = [] {
    std::vector<Variant> v;
    const WavAudio base = generated("n100", "-r 48000 -n 100");
    v.push_back({"n100", base, {}});
    v.push_back({"tilt_up", tilted(base, true), {}});
    v.push_back({"tilt_down", tilted(base, false), {}});
    // Written at 48010 Hz and read as 48000: a 208 ppm clock error.
    WavAudio fast = generated("n100_208ppm", "-r 48010 -n 100");
    fast.sample_rate = 48000;
    v.push_back({"clock_208ppm", fast, {}});
    v.push_back({"noise", noisy(base, 0.05), {}});
    for (Variant& variant : v) {
      variant.file = work_dir() / (variant.name + "_in.wav");
      keldrin::test::write_wav(variant.file, variant.audio);
    }
    return v;
  }();
  return all;
}

tandrel::ModemConfig config(bool bank) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = 48000;
  c.afsk_multi_branch_rx = bank;
  return c;
}

// The bank's recovery paths run behind the audio and hold frames back until
// they have caught up, which a station's unbroken audio lets them do: a
// file is followed by this much silence.
constexpr std::size_t kTailSamples =
    tandrel::ax1200::detail::RxConditioner::kGridDeferredSamples + 2 * tandrel::ax1200::detail::RxConditioner::kPiece;

// A whole file through the modem in blocks of 1024 samples, then the
// silence; `on_frame` sees every good frame.
template <typename OnFrame>
void receive_file(tandrel::ax1200::Ax25Afsk1200Modem& modem, const WavAudio& audio, OnFrame on_frame) {
  constexpr std::size_t kBlock = 1024;
  static const std::vector<float> silence(kBlock, 0.0f);
  std::size_t at = 0;
  const auto feed = [&](const float* samples, std::size_t n) {
    modem.process_receive_audio(tandrel::AudioFrameView{samples, n, 48000, at});
    at += n;
    while (auto f = modem.poll_frame_event())
      if (f->kind == tandrel::FrameEvent::kFrame) on_frame(*f);
    while (modem.poll_event()) {
    }
  };
  while (at < audio.samples.size()) feed(audio.samples.data() + at, std::min(kBlock, audio.samples.size() - at));
  for (std::size_t tail = 0; tail < kTailSamples; tail += kBlock) feed(silence.data(), kBlock);
}

// Good frames decoded from the whole file; with `digest`, also a 48-bit
// FNV-1a digest of their bytes in the order they left, so that two builds
// can be compared frame for frame.
std::size_t decode_count(const WavAudio& audio, bool bank, std::uint64_t* digest = nullptr) {
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(bank));
  std::size_t frames = 0;
  std::uint64_t h = 0xcbf29ce484222325ull;
  receive_file(modem, audio, [&](const tandrel::FrameEvent& f) {
    ++frames;
    for (std::size_t i = 0; i < f.frame.length; ++i) h = (h ^ f.frame.bytes[i]) * 0x100000001b3ull;
    h = (h ^ 0x100u) * 0x100000001b3ull;
  });
  if (digest != nullptr) *digest = h & ((std::uint64_t{1} << 48) - 1);
  return frames;
}

void BM_DecodeCounts(benchmark::State& state) {
  const Variant& v = variants()[static_cast<std::size_t>(state.range(0))];
  const double audio_seconds = static_cast<double>(v.audio.samples.size()) / 48000.0;
  std::size_t raw = 0;
  std::size_t bank = 0;
  double raw_cpu = 0.0;
  double bank_cpu = 0.0;
  std::uint64_t bank_digest = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds(RUSAGE_SELF);
    raw = decode_count(v.audio, false);
    const double t1 = cpu_seconds(RUSAGE_SELF);
    bank = decode_count(v.audio, true, &bank_digest);
    const double t2 = cpu_seconds(RUSAGE_SELF);
    raw_cpu = t1 - t0;
    bank_cpu = t2 - t1;
  }
  state.SetLabel(v.name);
  state.counters["raw"] = static_cast<double>(raw);
  state.counters["raw_x"] = audio_seconds / std::max(1e-6, raw_cpu);
  state.counters["bank"] = static_cast<double>(bank);
  state.counters["bank_x"] = audio_seconds / std::max(1e-6, bank_cpu);
  state.counters["bank_digest"] = static_cast<double>(bank_digest);
  const auto atest = [&](const char* name, const std::string& options) {
    const double t0 = cpu_seconds(RUSAGE_CHILDREN);
    state.counters[name] = atest_count(v.file, options);
    const double t1 = cpu_seconds(RUSAGE_CHILDREN);
    state.counters[std::string(name) + "_x"] = audio_seconds / std::max(1e-6, t1 - t0);
  };
  atest("atest_E", "-P E");
  atest("atest_E+", "-P E+");
  atest("atest_E+_F1", "-P E+ -F 1");
}
BENCHMARK(BM_DecodeCounts)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// White noise over the whole band at a stated Eb/N0 on gen_packets' own
// signal (its default tones, amplitude and timing at 48 kHz): 100 distinct
// frames, or gen_packets' built-in run of 100 frames. Each seed gives one
// 16-bit file that both RAW and `atest -P E` decode; the counters are the
// totals over the seeds and the worst shortfall of RAW on one file.
constexpr unsigned kNoiseSeeds = 8;

// gen_packets' rendering of the frames listed in `text`, one a line.
WavAudio generated_listing(const std::string& name, const std::string& text) {
  const fs::path listing = work_dir() / (name + ".txt");
  if (!fs::exists(listing)) {
    std::FILE* f = std::fopen(listing.c_str(), "w");
    if (f != nullptr) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
  }
  return generated(name, "-r 48000 '" + listing.string() + "'");
}

const WavAudio& listing_audio() {
  static const WavAudio audio = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text += "N0CALL-" + std::to_string(i % 16) + ">APRS,WIDE1-1:!4237.14N/07120.83W#frame " + std::to_string(i) +
              " of the wide-band noise run\n";
    }
    return generated_listing("frames100", text);
  }();
  return audio;
}

void BM_WidebandNoise(benchmark::State& state) {
  const double ebn0_db = static_cast<double>(state.range(0));
  const bool built_in = state.range(1) != 0;
  const WavAudio& clean = built_in ? variants()[0].audio : listing_audio();
  int raw = 0;
  int atest = 0;
  int worst = 0;
  for (auto _ : state) {
    raw = atest = worst = 0;
    for (unsigned seed = 1; seed <= kNoiseSeeds; ++seed) {
      const fs::path file = work_dir() / ("wideband_" + std::to_string(seed) + ".wav");
      keldrin::test::write_wav(file, keldrin::test::with_wideband_noise(clean, ebn0_db, 4320 + seed));
      const auto noisy = keldrin::test::read_wav(file);
      if (!noisy) continue;
      const int ours = static_cast<int>(decode_count(*noisy, false));
      const int theirs = atest_count(file, "-P E");
      raw += ours;
      atest += theirs;
      worst = std::max(worst, theirs - ours);
    }
  }
  state.SetLabel(built_in ? "gen_packets -n 100" : "100 listed frames");
  state.counters["ebn0_db"] = ebn0_db;
  state.counters["raw"] = raw;
  state.counters["atest_E"] = atest;
  state.counters["worst_shortfall"] = worst;
}
BENCHMARK(BM_WidebandNoise)
    ->ArgsProduct({{12, 13, 14, 15, 16, 18, 22}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Right and wrong frames of the full bank over Eb/N0 ladders: white noise
// over the 100 listed frames, sent flat or tilted by -6 or -12 dB per octave
// (one or two of the de-emphasis poles above), several seeds a step. A frame
// is right when its bytes are one of those sent, wrong when its check
// sequence passed but its bytes are none of them. The 50 % point is
// interpolated between the steps; every wrong frame is printed.
struct LadderStep {
  int right = 0;
  int wrong = 0;
};

// One step's counts over all its seeds.
LadderStep summed(const std::vector<LadderStep>& per_seed) {
  LadderStep total;
  for (const LadderStep& s : per_seed) {
    total.right += s.right;
    total.wrong += s.wrong;
  }
  return total;
}

// The good frames RAW decodes from clean audio, added to `frames`; with
// `drop_newline`, without the newline gen_packets keeps at the end of a
// listed line.
void add_clean_frames(const WavAudio& clean, bool drop_newline, std::set<std::string>& frames) {
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(false));
  for (std::size_t at = 0; at < clean.samples.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, clean.samples.size() - at);
    modem.process_receive_audio(tandrel::AudioFrameView{clean.samples.data() + at, n, 48000, at});
    while (auto f = modem.poll_frame_event()) {
      if (f->kind != tandrel::FrameEvent::kFrame) continue;
      std::size_t length = f->frame.length;
      if (drop_newline && length > 0 && f->frame.bytes[length - 1] == '\n') --length;
      frames.emplace(reinterpret_cast<const char*>(f->frame.bytes.data()), length);
    }
  }
}

const std::set<std::string>& sent_frames() {
  static const std::set<std::string> sent = [] {
    std::set<std::string> s;
    add_clean_frames(listing_audio(), false, s);
    return s;
  }();
  return sent;
}

LadderStep ladder_step(const WavAudio& audio, const std::string& what) {
  const std::set<std::string>& sent = sent_frames();
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(true));
  std::set<std::string> right;
  LadderStep step;
  receive_file(modem, audio, [&](const tandrel::FrameEvent& frame) {
    const tandrel::FrameEvent* f = &frame;
    std::string bytes(reinterpret_cast<const char*>(f->frame.bytes.data()), f->frame.length);
    if (sent.count(bytes) != 0) {
      right.insert(bytes);
      return;
    }
    ++step.wrong;
    std::string hex;
    for (unsigned char c : bytes) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    std::fprintf(stderr, "wrong frame (%s, branch %u, sample %llu, well-formed %d): %s\n", what.c_str(),
                 static_cast<unsigned>(f->branch), static_cast<unsigned long long>(f->modem_sample),
                 tandrel::ax1200::detail::well_formed_frame(f->frame.bytes.data(), f->frame.length) ? 1 : 0,
                 hex.c_str());
  });
  step.right = static_cast<int>(right.size());
  return step;
}

WavAudio de_emphasised(WavAudio audio, int poles) {
  for (int i = 0; i < poles; ++i) audio = tilted(std::move(audio), false);
  return audio;
}

void BM_WrongFrames(benchmark::State& state) {
  const int poles = static_cast<int>(state.range(0));
  const unsigned first_seed = static_cast<unsigned>(state.range(1));
  constexpr unsigned kSeeds = 3;
  const int low = poles == 0 ? 6 : poles == 1 ? 7 : 8;
  const int high = low + 7;
  const WavAudio clean = de_emphasised(listing_audio(), poles);
  const double sent = static_cast<double>(sent_frames().size()) * kSeeds;
  std::vector<std::pair<int, LadderStep>> steps;
  for (auto _ : state) {
    steps.clear();
    for (int db = low; db <= high; ++db) {
      std::vector<LadderStep> per_seed(kSeeds);
      std::vector<std::thread> workers;
      for (unsigned k = 0; k < kSeeds; ++k) {
        workers.emplace_back([&, k] {
          const unsigned seed = first_seed + k;
          const WavAudio noisy = keldrin::test::with_wideband_noise(clean, db, seed);
          per_seed[k] = ladder_step(noisy, std::to_string(poles * 6) + " dB/oct down, " + std::to_string(db) +
                                               " dB, seed " + std::to_string(seed));
        });
      }
      for (std::thread& t : workers) t.join();
      steps.emplace_back(db, summed(per_seed));
    }
  }
  int right = 0;
  int wrong = 0;
  double p50 = std::nan("");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    right += steps[i].second.right;
    wrong += steps[i].second.wrong;
    const double rate = steps[i].second.right / sent;
    state.counters["ok_" + std::to_string(steps[i].first)] = steps[i].second.right;
    if (std::isnan(p50) && rate >= 0.5) {
      if (i == 0) {
        p50 = steps[i].first;
      } else {
        const double before = steps[i - 1].second.right / sent;
        p50 = steps[i - 1].first + (0.5 - before) / (rate - before);
      }
    }
  }
  state.SetLabel(std::to_string(poles * 6) + " dB/oct down");
  state.counters["right"] = right;
  state.counters["wrong"] = wrong;
  state.counters["p50_db"] = p50;
}
BENCHMARK(BM_WrongFrames)
    ->ArgsProduct({{0, 1, 2}, {9101, 9201, 9301, 9401}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A station whose sound card runs at another rate: the AX1200 runtime
// converts the card's audio to the modem's 48 kHz with the streaming
// resampler, so the bank runs at 48 kHz whatever the card. The 100 listed
// frames (tilted at 48 kHz when asked) are converted to the card's rate,
// white noise over the card's band is added at each Eb/N0, and the result
// is converted back as the runtime does and decoded by the full bank; the
// 50 % point per card rate, to compare with 48 kHz. Noise-free frames are
// counted first (`clean`, and `clean_raw` by RAW alone).
WavAudio converted(const WavAudio& audio, std::uint32_t rate) {
  if (audio.sample_rate == rate) return audio;
  tandrel::platform::StreamingResampler resampler(audio.sample_rate, rate);
  WavAudio out;
  out.sample_rate = rate;
  resampler.process(audio.samples.data(), audio.samples.size(), out.samples);
  const std::vector<float> tail(audio.sample_rate / 10, 0.0f);
  resampler.process(tail.data(), tail.size(), out.samples);
  return out;
}

void BM_StationRates(benchmark::State& state) {
  const auto card_rate = static_cast<std::uint32_t>(state.range(0));
  const int poles = static_cast<int>(state.range(1));
  constexpr unsigned kSeeds = 3;
  const int low = poles == 0 ? 7 : 9;
  const int high = low + 4;
  const WavAudio at_card = converted(de_emphasised(listing_audio(), poles), card_rate);
  const double sent = static_cast<double>(sent_frames().size()) * kSeeds;
  std::vector<std::pair<int, LadderStep>> steps;
  LadderStep clean;
  std::size_t clean_raw = 0;
  for (auto _ : state) {
    steps.clear();
    clean = ladder_step(converted(at_card, 48000), "noise-free");
    clean_raw = decode_count(converted(at_card, 48000), false);
    for (int db = low; db <= high; ++db) {
      std::vector<LadderStep> per_seed(kSeeds);
      std::vector<std::thread> workers;
      for (unsigned k = 0; k < kSeeds; ++k) {
        workers.emplace_back([&, k] {
          const unsigned seed = 9501 + k;
          const WavAudio noisy = converted(keldrin::test::with_wideband_noise(at_card, db, seed), 48000);
          per_seed[k] = ladder_step(noisy, std::to_string(card_rate) + " Hz card, " + std::to_string(db) + " dB");
        });
      }
      for (std::thread& t : workers) t.join();
      steps.emplace_back(db, summed(per_seed));
    }
  }
  int wrong = clean.wrong;
  double p50 = std::nan("");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    wrong += steps[i].second.wrong;
    const double rate = steps[i].second.right / sent;
    state.counters["ok_" + std::to_string(steps[i].first)] = steps[i].second.right;
    if (std::isnan(p50) && rate >= 0.5 && i > 0) {
      const double before = steps[i - 1].second.right / sent;
      p50 = steps[i - 1].first + (0.5 - before) / (rate - before);
    }
  }
  state.SetLabel(std::to_string(card_rate) + " Hz card, " + std::to_string(poles * 6) + " dB/oct down");
  state.counters["clean"] = clean.right;
  state.counters["clean_raw"] = static_cast<double>(clean_raw);
  state.counters["wrong"] = wrong;
  state.counters["p50_db"] = p50;
}
BENCHMARK(BM_StationRates)
    ->ArgsProduct({{48000, 44100, 96000, 24000, 9600}, {0, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// CPU time of the receive path per second of audio; realtime_factor is
// seconds of audio processed per CPU second.
void BM_ReceiveSpeed(benchmark::State& state) {
  const bool bank = state.range(0) != 0;
  const WavAudio& audio = variants()[0].audio;
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(bank));
  std::uint64_t index = 0;
  const std::size_t block = 1024;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + block > audio.samples.size()) at = 0;
    modem.process_receive_audio(tandrel::AudioFrameView{audio.samples.data() + at, block, 48000, index});
    while (modem.poll_frame_event()) {
    }
    while (modem.poll_event()) {
    }
    index += block;
    at += block;
  }
  const double seconds_of_audio = static_cast<double>(state.iterations() * block) / 48000.0;
  state.counters["audio_s"] = seconds_of_audio;
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds_of_audio, benchmark::Counter::kIsRate);
  // CPU milliseconds per second of audio.
  state.counters["cpu_ms_per_audio_s"] =
      benchmark::Counter(seconds_of_audio / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(bank ? "full bank" : "RAW");
}
BENCHMARK(BM_ReceiveSpeed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Pink noise at -23 dBFS RMS, 30 s looped.
const std::vector<float>& pink_noise() {
  static const std::vector<float> noise = keldrin::bench::pink_noise_23dbfs(30 * 48000, 87);
  return noise;
}

// CPU time of the full bank listening to `heard` alone (looped), in the
// blocks of one 20 ms pump turn at 48 kHz, every output polled after each
// block as the receive worker does.
void bank_listens_to(benchmark::State& state, const std::vector<float>& heard) {
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(true));
  std::uint64_t index = 0;
  const std::size_t block = 960;
  std::size_t at = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    if (at + block > heard.size()) at = 0;
    modem.process_receive_audio(tandrel::AudioFrameView{heard.data() + at, block, 48000, index});
    while (modem.poll_frame_event()) ++frames;
    while (modem.poll_event()) {
    }
    index += block;
    at += block;
  }
  const double seconds_of_audio = static_cast<double>(state.iterations() * block) / 48000.0;
  state.counters["audio_s"] = seconds_of_audio;
  state.counters["frames"] = static_cast<double>(frames);
  // Per cent of one core while listening.
  state.counters["core_pct"] =
      benchmark::Counter(seconds_of_audio / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ListeningToPinkNoise(benchmark::State& state) { bank_listens_to(state, pink_noise()); }
BENCHMARK(BM_ListeningToPinkNoise)->Unit(benchmark::kMicrosecond)->MinTime(10.0);

// The bank fed `heard` (looped) in real time as the program's receive worker
// is, range(0) blocks of 20 ms a wake, on the thread's own CPU clock; set
// beside the back-to-back figures, the gap is what the wakes cost. Twelve
// seconds of audio a case, in real time.
void bank_listens_paced(benchmark::State& state, const std::vector<float>& heard) {
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(true));
  const std::size_t block = 960;
  const std::size_t blocks = 12 * 48000 / block;
  std::uint64_t index = 0;
  const auto feed = [&](std::size_t i) {
    const std::size_t at = (i * block) % (heard.size() - block + 1);
    modem.process_receive_audio(tandrel::AudioFrameView{heard.data() + at, block, 48000, index});
    while (modem.poll_frame_event()) {
    }
    while (modem.poll_event()) {
    }
    index += block;
  };
  for (std::size_t i = 0; i < blocks; ++i) feed(i);
  double pct = 0.0;
  for (auto _ : state) pct = keldrin::bench::paced_core_pct(blocks, static_cast<std::size_t>(state.range(0)), feed);
  state.counters["core_pct"] = pct;
}

void BM_ListeningToPinkNoisePaced(benchmark::State& state) { bank_listens_paced(state, pink_noise()); }
BENCHMARK(BM_ListeningToPinkNoisePaced)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ListeningToSilencePaced(benchmark::State& state) {
  static const std::vector<float> silence(12 * 48000, 0.0f);
  bank_listens_paced(state, silence);
}
BENCHMARK(BM_ListeningToSilencePaced)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same on digital silence (a muted or idle sound card).
void BM_ListeningToSilence(benchmark::State& state) {
  static const std::vector<float> silence(30 * 48000, 0.0f);
  bank_listens_to(state, silence);
}
BENCHMARK(BM_ListeningToSilence)->Unit(benchmark::kMicrosecond)->MinTime(10.0);

// CPU time of a receive reset on the thread that calls it: the reset runs
// the audio the paths behind RAW still hold (up to about 2 s) through them.
// At each of 16 moments spread over the input a fresh modem hears the 3 s
// before it, in blocks of 1024 samples as a station's, and is reset; the
// counters are the longest and the mean reset. Inputs: white noise with no
// frame (every path goes through every sample), then the tilted and the
// plain files with their frames.
void BM_ReceiveResetFlush(benchmark::State& state) {
  const int input = static_cast<int>(state.range(0));
  static const WavAudio noise = [] {
    WavAudio a;
    a.sample_rate = 48000;
    a.samples.assign(48000 * 20, 0.0f);
    std::mt19937 rng(9101);
    std::normal_distribution<float> g(0.0f, 0.2f);
    for (float& v : a.samples) v = g(rng);
    return a;
  }();
  const WavAudio& audio = input == 0 ? noise : variants()[input == 1 ? 1 : 0].audio;
  constexpr std::size_t kHeard = 3 * 48000;
  constexpr int kMoments = 16;
  double longest = 0.0;
  double total = 0.0;
  int resets = 0;
  for (auto _ : state) {
    for (int k = 0; k < kMoments; ++k) {
      const std::size_t end =
          kHeard + (audio.samples.size() - kHeard) * static_cast<std::size_t>(k) / kMoments + 1024 * (k % 4);
      tandrel::ax1200::Ax25Afsk1200Modem modem(config(true));
      for (std::size_t at = end - kHeard; at < end; at += 1024) {
        modem.process_receive_audio(tandrel::AudioFrameView{audio.samples.data() + at, 1024, 48000, at});
        while (modem.poll_frame_event()) {
        }
        while (modem.poll_event()) {
        }
      }
      const double before = keldrin::bench::thread_cpu_seconds();
      modem.reset_receive();
      const double spent = keldrin::bench::thread_cpu_seconds() - before;
      benchmark::DoNotOptimize(modem.poll_frame_event());
      longest = std::max(longest, spent);
      total += spent;
      ++resets;
    }
  }
  state.SetLabel(input == 0 ? "white noise" : input == 1 ? "tilt_up" : "n100");
  state.counters["reset_ms_max"] = longest * 1e3;
  state.counters["reset_ms_mean"] = resets > 0 ? total / resets * 1e3 : 0.0;
}
BENCHMARK(BM_ReceiveResetFlush)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The dense corpus: 44 files whose frames follow each other closely, as on
// a busy channel. The five files above, then the 100 listed frames sent
// flat and tilted down by 6 and 12 dB per octave, each with white noise at
// an Eb/N0 of 6 to 18 dB (one seed a step). Each is written as a 16-bit
// file and read back, so the modem and atest hear the same samples.
struct CorpusFile {
  std::string name;
  WavAudio audio;
  fs::path file;
};

constexpr int kCorpusLowDb = 6;
constexpr int kCorpusSteps = 13;
constexpr std::size_t kCorpusFiles = 5 + 3 * kCorpusSteps;

const CorpusFile& corpus_file(std::size_t index) {
  static std::map<std::size_t, CorpusFile> made;
  auto found = made.find(index);
  if (found != made.end()) return found->second;
  CorpusFile c;
  if (index < 5) {
    const Variant& v = variants()[index];
    c.name = v.name;
    c.file = v.file;
  } else {
    const int poles = static_cast<int>((index - 5) / kCorpusSteps);
    const int db = kCorpusLowDb + static_cast<int>((index - 5) % kCorpusSteps);
    c.name = "listed_" + std::to_string(poles * 6) + "dBoct_" + std::to_string(db) + "dB";
    c.file = work_dir() / ("corpus_" + c.name + ".wav");
    if (!fs::exists(c.file))
      keldrin::test::write_wav(c.file, keldrin::test::with_wideband_noise(de_emphasised(listing_audio(), poles), db,
                                                                          4400 + static_cast<unsigned>(index)));
  }
  const auto audio = keldrin::test::read_wav(c.file);
  if (audio) c.audio = *audio;
  return made.emplace(index, std::move(c)).first->second;
}

// Every frame each file holds, as sent: the 100 listed frames and the 100
// of gen_packets' own run, decoded by RAW from clean files.
const std::set<std::string>& corpus_sent_frames() {
  static const std::set<std::string> sent = [] {
    std::set<std::string> s = sent_frames();
    std::string text;
    for (int i = 1; i <= 100; ++i) {
      char line[96];
      std::snprintf(line, sizeof line, "WB2OSZ-15>TEST:,The quick brown fox jumps over the lazy dog!  %04d of 0100\n", i);
      text += line;
    }
    add_clean_frames(generated_listing("n100_listed", text), true, s);
    return s;
  }();
  return sent;
}

std::uint64_t octets_fnv1a48(const std::uint8_t* data, std::size_t count) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < count; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h & ((std::uint64_t{1} << 48) - 1);
}

// One delivered frame: its path, the sample its closing flag ended on and
// the stream sample after the block whose poll delivered it.
struct Delivered {
  std::uint8_t branch = 0;
  std::uint64_t end = 0;
  std::uint64_t at = 0;
  bool right = false;
  // 48-bit FNV-1a of the frame's bytes.
  std::uint64_t digest = 0;
};

// The file through the full bank in blocks of one 20 ms pump turn, every
// output polled after each block as the receive worker does, then
// `tail_samples` of silence. `cpu` gets the thread's CPU time for it, and
// `tail_cpu` the part of it spent on the silence (which atest is not given).
std::vector<Delivered> corpus_decode(const WavAudio& audio, std::size_t tail_samples, double* cpu = nullptr,
                                     double* tail_cpu = nullptr) {
  constexpr std::size_t kBlock = 960;
  static const std::vector<float> silence(kBlock, 0.0f);
  const std::set<std::string>& sent = corpus_sent_frames();
  tandrel::ax1200::Ax25Afsk1200Modem modem(config(true));
  std::vector<Delivered> out;
  out.reserve(256);
  std::size_t at = 0;
  const auto feed = [&](const float* samples, std::size_t n) {
    modem.process_receive_audio(tandrel::AudioFrameView{samples, n, 48000, at});
    at += n;
    while (auto f = modem.poll_frame_event()) {
      if (f->kind != tandrel::FrameEvent::kFrame) continue;
      out.push_back({f->branch, f->modem_sample, at, false, 0});
      out.back().right =
          sent.count(std::string(reinterpret_cast<const char*>(f->frame.bytes.data()), f->frame.length)) != 0;
      out.back().digest = octets_fnv1a48(f->frame.bytes.data(), f->frame.length);
    }
    while (modem.poll_event()) {
    }
  };
  const double t0 = keldrin::bench::thread_cpu_seconds();
  while (at < audio.samples.size()) feed(audio.samples.data() + at, std::min(kBlock, audio.samples.size() - at));
  const double t1 = keldrin::bench::thread_cpu_seconds();
  for (std::size_t tail = 0; tail < tail_samples; tail += kBlock) feed(silence.data(), kBlock);
  const double t2 = keldrin::bench::thread_cpu_seconds();
  if (cpu != nullptr) *cpu = t2 - t0;
  if (tail_cpu != nullptr) *tail_cpu = t2 - t1;
  return out;
}

// Silence after each file, long enough for every path's frames.
constexpr std::size_t kLongTail = 4 * 48000;

// One corpus file through the bank: frames, wrong frames, a digest of the
// frames in delivery order (their bytes, paths and closing samples) and the
// bank's CPU time; with range(1) 1,
// `atest -P E+ -F 1`'s CPU time on the same file instead; with range(1) 2,
// the bank in its plain forms (no AVX2), whose digests must be the same.
// `tail_ms` is the part of `cpu_ms` spent on the silence after the file.
// Run two builds alternately on one core to compare them file by file.
void BM_CorpusFile(benchmark::State& state) {
  const CorpusFile& c = corpus_file(static_cast<std::size_t>(state.range(0)));
  const bool atest = state.range(1) == 1;
  const bool plain = state.range(1) == 2;
  double cpu = 0.0;
  double tail_cpu = 0.0;
  std::vector<Delivered> frames;
  int atest_frames = 0;
  for (auto _ : state) {
    if (atest) {
      const double t0 = cpu_seconds(RUSAGE_CHILDREN);
      atest_frames = atest_count(c.file, "-P E+ -F 1");
      cpu = cpu_seconds(RUSAGE_CHILDREN) - t0;
    } else {
      tandrel::ax1200::detail::prefer_plain_kernels(plain);
      frames = corpus_decode(c.audio, kLongTail, &cpu, &tail_cpu);
      tandrel::ax1200::detail::prefer_plain_kernels(false);
    }
  }
  state.SetLabel(c.name);
  state.counters["cpu_ms"] = cpu * 1e3;
  if (atest) {
    state.counters["frames"] = atest_frames;
    return;
  }
  std::size_t wrong = 0;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const Delivered& d : frames) {
    wrong += d.right ? 0 : 1;
    for (const std::uint64_t v : {d.digest, std::uint64_t{d.branch}, d.end}) h = (h ^ v) * 0x100000001b3ull;
  }
  state.counters["tail_ms"] = tail_cpu * 1e3;
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["digest"] = static_cast<double>(h & ((std::uint64_t{1} << 48) - 1));
}
BENCHMARK(BM_CorpusFile)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(kCorpusFiles) - 1, 1), {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// How late each path's frames leave, over the whole corpus: from the sample
// a frame's closing flag ended on to the stream sample after the block whose
// poll delivered it, per path (count, median, 95th percentile and longest,
// in ms; every frame later than 250 ms is named). Then the files whose
// frames are not all out after 0.5 s of silence, against those after kLongTail.
void BM_CorpusDelays(benchmark::State& state) {
  std::array<std::vector<double>, 6> delays;
  std::size_t short_tail_files = 0;
  std::size_t short_tail_frames = 0;
  std::size_t total = 0;
  std::size_t wrong = 0;
  for (auto _ : state) {
    for (auto& d : delays) d.clear();
    short_tail_files = short_tail_frames = total = wrong = 0;
    for (std::size_t i = 0; i < kCorpusFiles; ++i) {
      const CorpusFile& c = corpus_file(i);
      const std::vector<Delivered> frames = corpus_decode(c.audio, kLongTail);
      for (const Delivered& d : frames) {
        const double ms = static_cast<double>(d.at - d.end) / 48.0;
        delays[std::min<std::size_t>(d.branch, 5)].push_back(ms);
        if (ms > 250.0)
          std::fprintf(stderr, "%s: a frame of path %u ending at sample %llu out %.0f ms later\n", c.name.c_str(),
                       static_cast<unsigned>(d.branch), static_cast<unsigned long long>(d.end), ms);
        wrong += d.right ? 0 : 1;
      }
      total += frames.size();
      const std::size_t short_count = corpus_decode(c.audio, 48000 / 2).size();
      if (short_count < frames.size()) {
        std::fprintf(stderr, "%s: %zu of %zu frames out after 0.5 s of silence\n", c.name.c_str(), short_count,
                     frames.size());
        ++short_tail_files;
        short_tail_frames += frames.size() - short_count;
      }
    }
  }
  static const char* const kPaths[] = {"?", "RAW", "GENTLE", "STRONG", "GRID", "TRACK"};
  std::fprintf(stderr, "%-7s %6s %9s %9s %9s\n", "path", "frames", "median", "p95", "max");
  for (std::size_t p = 1; p < delays.size(); ++p) {
    std::vector<double>& d = delays[p];
    std::sort(d.begin(), d.end());
    const auto at = [&](double q) { return d.empty() ? 0.0 : d[static_cast<std::size_t>(q * (d.size() - 1) + 0.5)]; };
    std::fprintf(stderr, "%-7s %6zu %9.1f %9.1f %9.1f\n", kPaths[p], d.size(), at(0.5), at(0.95),
                 d.empty() ? 0.0 : d.back());
    state.counters[std::string(kPaths[p]) + "_n"] = static_cast<double>(d.size());
    state.counters[std::string(kPaths[p]) + "_p95_ms"] = at(0.95);
    state.counters[std::string(kPaths[p]) + "_max_ms"] = d.empty() ? 0.0 : d.back();
  }
  state.counters["frames"] = static_cast<double>(total);
  state.counters["wrong"] = static_cast<double>(wrong);
  state.counters["files_short_tail_loses"] = static_cast<double>(short_tail_files);
  state.counters["frames_short_tail_loses"] = static_cast<double>(short_tail_frames);
}
BENCHMARK(BM_CorpusDelays)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
