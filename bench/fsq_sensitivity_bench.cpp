// Frame success rate of 20-character FSQ messages in white Gaussian noise,
// per speed and width multiplier. SNR is stated in a 3 kHz bandwidth. Each
// benchmark reports the success rate at every SNR step ("fsr_<snr>") and the
// SNR at which 90 percent decode ("snr90_db", interpolated).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/fsq/fsq_modem.h"

namespace {

constexpr int kTrials = 20;
constexpr int kLowSnr = -24;
constexpr int kHighSnr = 6;
constexpr int kSnrStep = 2;
constexpr double kSampleRate = 16000.0;

std::string random_message(std::mt19937& rng) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (int i = 0; i < 20; ++i) text += alphabet[pick(rng)];
  return text;
}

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
      for (int t = 0; t < kTrials; ++t) ok += trial(config, random_message(rng), snr, rng) ? 1 : 0;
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
