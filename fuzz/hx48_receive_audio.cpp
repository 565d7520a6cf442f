// HX48 from audio: a frame the station's own modulator renders, spoilt as
// the input says, through the whole receive chain: the modem's carrier
// detector, capture, header and body decoders (energy and phase, with the
// preamble equaliser when adaptive), and with bit 5 of the first byte also
// the frame synchroniser and the slow recovery of every job it schedules.
//
// Nothing may crash or read out of bounds; a frame the receiver hands up
// from clean audio must be the frame that was sent.
//
// Input: mode (bits 0..2, of 7), FEC (bits 3..4), synchroniser and recovery
// (bit 5), adaptive equalisation (bit 6), phase-soft recovery (bit 7); then
// the noise level (0: none), the level of the frame, the payload length (1..48)
// and the payload; the bytes after it are damage, three bytes each: where
// (two bytes, in 1/65536 of the frame), and what (low bits: silence, sign
// flip, a loud click, a tone; high bits: how long).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "core/hx48/hx48_frame_sync.h"
#include "core/hx48/hx48_modem.h"
#include "core/hx48/hx48_recovery.h"

namespace {

using namespace tandrel;
using namespace tandrel::hx48;

constexpr std::uint32_t kHx48AudioRate = 48000;
// Quiet before the frame (the detector calibrates its floor on the first
// 150 ms) and after it (the synchroniser schedules a job once it holds half
// a second beyond the body).
constexpr std::size_t kHx48AudioLead = 12000;
constexpr std::size_t kHx48AudioTrail = 26400;

struct Hx48AudioNoise {
  std::uint64_t state;
  float next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Sum of uniforms: near enough Gaussian for a receiver.
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += static_cast<double>((state >> (16 * i)) & 0xFFFF) / 65535.0 - 0.5;
    return static_cast<float>(sum);
  }
};

void hx48_audio_damage(std::vector<float>& audio, std::size_t first, std::size_t span,
                       const std::uint8_t* at) {
  const std::size_t where = first + span * ((std::size_t{at[0]} << 8) | at[1]) / 65536;
  const std::size_t length =
      std::min<std::size_t>(48u << (at[2] >> 3), audio.size() - std::min(where, audio.size()));
  for (std::size_t i = where; i < where + length; ++i) {
    switch (at[2] & 0x07) {
      case 0:
        audio[i] = 0.0f;
        break;
      case 1:
        audio[i] = -audio[i];
        break;
      case 2:
        audio[i] = i == where ? 0.95f : audio[i];
        break;
      default:
        audio[i] +=
            0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * (300.0 + 250.0 * (at[2] & 0x07)) *
                                               static_cast<double>(i) / kHx48AudioRate));
        break;
    }
  }
}

ModemConfig hx48_audio_config(bool adaptive) {
  ModemConfig c;
  c.kind = ModemKind::hx48;
  c.input_sample_rate = kHx48AudioRate;
  c.internal_sample_rate = kHx48AudioRate;
  c.hx48_tx_amplitude = 0.5f;
  c.hx48_adaptive_rx_equalization = adaptive;
  return c;
}

void hx48_audio_check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto mode = static_cast<Hx48Mode>((data[0] & 0x07) % 7);
  const auto fec = static_cast<Hx48Fec>((data[0] >> 3) & 0x03);
  const bool through_sync = (data[0] & 0x20) != 0;
  const bool adaptive = (data[0] & 0x40) != 0;
  const bool phase_soft = (data[0] & 0x80) != 0;
  const double noise = data[1] / 255.0 * 0.4;
  const float gain = 0.05f + 1.8f * static_cast<float>(data[2]) / 255.0f;
  const std::size_t length = std::min<std::size_t>(1 + data[3] % 48, size - 4);
  if (length == 0) return 0;
  const std::vector<std::uint8_t> payload(data + 4, data + 4 + length);
  const std::uint8_t* damage = data + 4 + length;
  const std::size_t damages = std::min<std::size_t>((size - 4 - length) / 3, 16);
  const bool clean = noise == 0.0 && damages == 0;

  // The modulator's frame at the input's level, in quiet air.
  std::vector<float> frame = detail::render_frame(payload, mode, fec, 0, 0.5f);
  for (float& x : frame) x *= gain;
  std::vector<float> audio(kHx48AudioLead + frame.size() + kHx48AudioTrail, 0.0f);
  std::copy(frame.begin(), frame.end(), audio.begin() + kHx48AudioLead);
  Hx48AudioNoise rng{0x9E3779B97F4A7C15ULL ^ data[1]};
  if (noise > 0.0) {
    for (float& x : audio) x += static_cast<float>(noise) * rng.next();
  } else {
    // The detector needs some floor to calibrate against.
    for (float& x : audio) x += 1e-4f * rng.next();
  }
  for (std::size_t d = 0; d < damages; ++d)
    hx48_audio_damage(audio, kHx48AudioLead, frame.size(), damage + 3 * d);

  Hx48Modem modem(hx48_audio_config(adaptive));
  const std::size_t block = 960 + 480 * (data[3] & 0x03);
  for (std::size_t i = 0; i < audio.size(); i += block) {
    const std::size_t n = std::min(block, audio.size() - i);
    modem.process_receive_audio({audio.data() + i, n, kHx48AudioRate, i});
    while (modem.service_receive_decode() > 0) {
    }
  }
  while (modem.service_receive_decode() > 0) {
  }
  while (modem.poll_event()) {
  }
  while (auto attempt = modem.poll_receive_attempt()) {
    hx48_audio_check(attempt->modem_start_sample <= attempt->modem_end_sample);
  }
  while (auto e = modem.poll_frame_event()) {
    hx48_audio_check(e->frame.length <= kMaxPacketBytes);
    // An HX48 frame's good check is its body CRC (fcs_ok is the AX.25 one).
    if (clean && e->kind == FrameEvent::kFrame && e->body_valid) {
      hx48_audio_check(e->frame.length == payload.size() &&
                       std::equal(payload.begin(), payload.end(), e->frame.bytes.begin()));
    }
  }
  (void)modem.latest_hx48_diagnostics();
  (void)modem.hx48_receive_counters();

  if (!through_sync) return 0;
  Hx48FrameSync sync(0.45, 30, 0.45);
  for (std::size_t i = 0; i < audio.size(); i += 4800) {
    const std::size_t n = std::min<std::size_t>(4800, audio.size() - i);
    sync.push_audio(audio.data() + i, n, 500000 + i);
    while (sync.service_scan() > 0) {
    }
    sync.service_headers();
    sync.service_body_scheduling();
  }
  for (int jobs = 0; jobs < 4; ++jobs) {
    auto job = sync.poll_recovery_job();
    if (!job) break;
    // Budgets a unit can afford: the stages give up when they run out.
    job->phase_soft_enabled = phase_soft;
    job->phase_soft_budget_ms = 150;
    job->phase_budget_ms = 300;
    job->budget_ms = 800;
    const Hx48RecoveryResult r = run_recovery_job(*job);
    if (clean && r.recovered) hx48_audio_check(r.payload == payload);
    sync.submit_recovery_result(r);
  }
  while (sync.poll_recovery_delivery()) {
  }
  while (sync.poll_candidate()) {
  }
  while (sync.poll_recovery_record()) {
  }
  (void)sync.stats();
  return 0;
}
