#include "core/hx48/hx48_phase_body_decode.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/ax25/crc32c.h"

namespace tandrel::hx48::detail {
namespace {

// Nearest integer, halves away from zero.
long phase_rnd(double x) { return std::lround(x); }

}  // namespace

std::size_t phase_body_symbol_count(std::size_t length, Hx48Fec fec) {
  return (transmitted_bits(8 * length, fec) + 1) / 2;
}

std::vector<SymbolWindow> symbol_windows(std::size_t count, const Header& header, std::size_t symbols,
                                         double clock_ppm, std::int32_t sample_offset) {
  const double e = kHx48SampleRate * (1.0 + clock_ppm * 1e-6) / mode_profile(header.mode).baud;
  const double f = header.body_start + sample_offset;
  std::vector<SymbolWindow> out;
  out.reserve(symbols);
  for (std::size_t k = 0; k < symbols; ++k) {
    const long a = phase_rnd(f + static_cast<double>(k) * e);
    const long b = phase_rnd(f + static_cast<double>(k + 1) * e);
    if (a < 0 || b <= a || static_cast<std::size_t>(b) > count) return {};
    out.push_back({static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)});
  }
  return out;
}

std::vector<TimingHypothesis> timing_hypotheses(const float* samples, std::size_t count, const Header& header,
                                                const Acq& acq) {
  return rank_timing_hypotheses(samples, count, header, acq, nullptr, nullptr);
}

std::vector<std::array<ComplexSample, 4>> coherent_correlations(const float* samples,
                                                                const std::vector<SymbolWindow>& windows,
                                                                const ModeProfile& profile, double offset_hz) {
  std::vector<std::array<ComplexSample, 4>> out(windows.size());
  if (windows.empty()) return out;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const auto origin = static_cast<double>(windows[0].start);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const SymbolWindow& w = windows[i];
    if (w.end <= w.start) continue;
    const double a =
        std::remainder(kTwoPi * (1200.0 + offset_hz) * (static_cast<double>(w.start) - origin) / kHx48SampleRate, kTwoPi);
    const double ca = std::cos(-a);
    const double sa = std::sin(-a);
    for (std::size_t k = 0; k < 4; ++k) {
      const double step = -kTwoPi * (profile.tones[k] + offset_hz) / kHx48SampleRate;
      const double cs = std::cos(step);
      const double ss = std::sin(step);
      double lo_re = 1.0, lo_im = 0.0, z_re = 0.0, z_im = 0.0;
      for (std::uint64_t n = w.start; n < w.end; ++n) {
        z_re += samples[n] * lo_re;
        z_im += samples[n] * lo_im;
        const double r = lo_re * cs - lo_im * ss;
        lo_im = lo_re * ss + lo_im * cs;
        lo_re = r;
      }
      out[i][k] = {z_re * ca - z_im * sa, z_re * sa + z_im * ca};
    }
  }
  return out;
}

std::uint64_t median_window_samples(const std::vector<SymbolWindow>& windows) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(windows.size());
  for (const auto& w : windows) lengths.push_back(w.end - w.start);
  const auto mid = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
  std::nth_element(lengths.begin(), mid, lengths.end());
  return *mid;
}

std::array<int, 4> tone_phase_steps(const ModeProfile& profile, double offset_hz, std::uint64_t median_window) {
  std::array<int, 4> steps{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double cycles = ((profile.tones[k] + offset_hz) - (offset_hz + 1200.0)) * kPhaseSteps2400 *
                          static_cast<double>(median_window) / kHx48SampleRate;
    long s = phase_rnd(cycles) % kPhaseSteps2400;
    if (s < 0) s += kPhaseSteps2400;
    steps[k] = static_cast<int>(s);
  }
  return steps;
}

std::vector<std::uint8_t> symbols_to_bytes(std::span<const int> symbols, std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count, 0);
  std::size_t bit = 0;
  for (const int s : symbols) {
    if (bit >= 8 * byte_count) break;
    const auto& pair = kBits[static_cast<std::size_t>(s) & 3u];
    for (int k = 0; k < 2 && bit < 8 * byte_count; ++k, ++bit) {
      if (pair[static_cast<std::size_t>(k)]) bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (0x80u >> (bit % 8)));
    }
  }
  return bytes;
}

bool body_crc_valid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  const std::size_t n = bytes.size() - 4;
  const std::uint32_t want = (std::uint32_t{bytes[n]} << 24) | (std::uint32_t{bytes[n + 1]} << 16) |
                             (std::uint32_t{bytes[n + 2]} << 8) | bytes[n + 3];
  return transport::ax25::crc32c(bytes.first(n)) == want;
}

PhaseBodyStatus check_phase_control(const PhaseSoftControl* control) {
  if (control == nullptr) return PhaseBodyStatus::not_applicable;
  if (control->heartbeat != nullptr) control->heartbeat(control->heartbeat_context);
  if (control->generation != nullptr && control->generation->load() != control->expected_generation) {
    return PhaseBodyStatus::cancelled;
  }
  if (control->deadline != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() >= control->deadline) {
    return PhaseBodyStatus::deadline_expired;
  }
  return PhaseBodyStatus::not_applicable;
}

}  // namespace tandrel::hx48::detail
