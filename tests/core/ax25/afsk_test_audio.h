/*
 * Produces receive audio for the modem in two ways and gathers what the modem reports from it. One
 * way renders the modem's own transmission through render_frame; the other builds a signal by
 * hand, from with_fcs to hdlc_bits to afsk_audio, with noise added last if wanted. Feeder then
 * plays the samples into a modem and keeps the frames and events in the order they were polled.
 * The comparison helpers at the end tell whether two receive runs gave the same result bit for
 * bit.
 */
#pragma once

// Audio builders and drivers shared by the AFSK1200 modem tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_frame.h"
#include "tests/support/pink_noise.h"

namespace tandrel::ax1200::test {

// Fields other than these two keep the defaults of ModemConfig.
inline ModemConfig afsk_config(std::uint32_t rate = 48000, bool bank = false) {
  ModemConfig c;
  c.internal_sample_rate = rate;
  c.afsk_multi_branch_rx = bank;
  return c;
}

// Renders one queued transmission in blocks of `block` samples.
inline std::vector<float> render_all(Ax25Afsk1200Modem& modem, std::size_t block = 1000) {
  std::vector<float> out;
  std::vector<float> buffer(block);
  std::uint64_t index = 0;
  const std::uint32_t rate = modem.config().internal_sample_rate;
  // The loop has two ends: the modem reports completion, or it renders nothing. Without the
  // second, a modem that had stalled before completion would keep the loop running forever.
  while (!modem.transmit_complete()) {
    const std::size_t n = modem.render_transmit_audio(MutableAudioFrameView{buffer.data(), block, rate, index});
    if (n == 0) break;
    // Only the first n samples are new. The rest of the buffer may still hold samples of the block
    // before.
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    index += n;
  }
  return out;
}

inline std::vector<float> render_frame(Ax25Afsk1200Modem& modem, std::span<const std::uint8_t> frame) {
  // A frame the modem refuses gives empty audio, not a test failure, so a caller that needs a
  // signal has to check for it.
  if (!modem.begin_transmit_frame(PacketView{frame.data(), frame.size()})) return {};
  return render_all(modem);
}

// Feeds audio in blocks and collects every frame event polled after each block.
struct Feeder {
  explicit Feeder(Ax25Afsk1200Modem& m) : modem(m) {}
  // Held by reference, so the modem must outlive the feeder.
  Ax25Afsk1200Modem& modem;
  // Runs on across calls, so audio and silence fed one after the other reach the modem as one
  // unbroken stream of sample positions.
  std::uint64_t index = 0;
  std::vector<FrameEvent> frames;
  std::vector<ModemEvent> events;

  void feed(std::span<const float> audio, std::size_t block = 960) {
    const std::uint32_t rate = modem.config().internal_sample_rate;
    for (std::size_t at = 0; at < audio.size(); at += block) {
      // The last block may be short: 2000 samples in blocks of 960 go in as 960, 960 and 80.
      const std::size_t n = std::min(block, audio.size() - at);
      modem.process_receive_audio(AudioFrameView{audio.data() + at, n, rate, index});
      index += n;
      drain();
    }
  }
  void silence(std::size_t samples) {
    const std::vector<float> zeros(samples, 0.0f);
    feed(zeros);
  }
  void drain() {
    while (auto f = modem.poll_frame_event()) frames.push_back(*f);
    while (auto e = modem.poll_event()) events.push_back(*e);
  }
  std::size_t good_frames() const {
    std::size_t n = 0;
    // The comparison adds 1 or 0, so events of another kind stay in the list but are not counted.
    for (const auto& f : frames) n += f.kind == FrameEvent::kFrame;
    return n;
  }
};

// Air bits (before NRZI) of flags, the octets with stuffing, and flags.
inline std::vector<std::uint8_t> hdlc_bits(std::span<const std::uint8_t> octets, std::size_t lead_flags = 30,
                                           std::size_t tail_flags = 4) {
  std::vector<std::uint8_t> bits;
  // Flags bypass the stuffing below, since their six ones in a row are what sets them apart from
  // data. Octets go out lowest bit first.
  auto flags = [&](std::size_t n) {
    for (std::size_t f = 0; f < n; ++f)
      for (int b = 0; b < 8; ++b) bits.push_back(static_cast<std::uint8_t>((0x7E >> b) & 1));
  };
  flags(lead_flags);
  // The count of ones runs on from octet to octet. It must not restart with each one, because a
  // run may cross the boundary.
  int ones = 0;
  for (std::uint8_t v : octets) {
    for (int b = 0; b < 8; ++b) {
      const std::uint8_t bit = (v >> b) & 1;
      bits.push_back(bit);
      ones = bit ? ones + 1 : 0;
      // A zero follows any five ones, even when the fifth is the last data bit. 0xFF becomes 1 1 1
      // 1 1 0 1 1 1, and the three ones left over count towards the next octet.
      if (ones == 5) {
        bits.push_back(0);
        ones = 0;
      }
    }
  }
  flags(tail_flags);
  return bits;
}

// The octets followed by their AX.25 check sequence, low octet first.
inline std::vector<std::uint8_t> with_fcs(std::span<const std::uint8_t> octets) {
  std::vector<std::uint8_t> out(octets.begin(), octets.end());
  const std::uint16_t fcs = link::ax25::ax25_fcs(octets);
  out.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
  out.push_back(static_cast<std::uint8_t>(fcs >> 8));
  return out;
}

// Phase-continuous Bell 202 audio of air bits: NRZI, mark first.
inline std::vector<float> afsk_audio(std::span<const std::uint8_t> bits, double rate = 48000, double amplitude = 0.5,
                                     double mark_hz = 1200, double space_hz = 2200, double baud = 1200) {
  std::vector<float> out;
  bool mark = true;
  double phase = 0;
  double clock = 0;
  // May be a fraction. At 44100 samples and 1200 baud it is 36.75, and comparing the sample count
  // with the running clock gives bits of 37, 37, 37 and 36 samples, so the rounding never adds up.
  const double per_bit = rate / baud;
  for (std::uint8_t bit : bits) {
    // A zero changes the tone and a one keeps it. The phase carries over the change, so the
    // waveform has no jump.
    if (bit == 0) mark = !mark;
    clock += per_bit;
    while (static_cast<double>(out.size()) < clock) {
      out.push_back(static_cast<float>(amplitude * std::sin(phase)));
      phase += 2 * std::numbers::pi * (mark ? mark_hz : space_hz) / rate;
      // One subtraction is enough as long as the tone frequency is below the sample rate, because
      // a step is then less than a full turn.
      if (phase > 2 * std::numbers::pi) phase -= 2 * std::numbers::pi;
    }
  }
  return out;
}

inline void add_noise(std::vector<float>& audio, double rms, unsigned seed = 7) {
  // A fixed seed makes a run repeatable. The distribution needs an rms above zero, so leave the
  // call out for a signal without noise.
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, rms);
  for (float& s : audio) s = static_cast<float>(s + n(rng));
}

// Pink noise scaled to `rms`, added to the audio.
inline void add_pink_noise(std::vector<float>& audio, double rms, unsigned seed = 7) {
  const std::vector<double> pink = keldrin::test::pink_noise(audio.size(), rms, seed);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(audio[i] + pink[i]);
}

// Two sets of measurements the same to the bit.
inline bool same_metrics(const SignalMetrics& a, const SignalMetrics& b) {
  // Bytes are compared instead of values: two NaNs with the same pattern count as equal, which ==
  // would deny, while 0.0 and -0.0 count as different.
  const auto same_bits = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  bool same = a.snr_valid == b.snr_valid && a.frequency_offset_valid == b.frequency_offset_valid;
  // A measurement is compared only if it is listed here, so a new field of SignalMetrics has to be
  // added by hand.
  for (const auto field : {&SignalMetrics::snr_db, &SignalMetrics::peak_over_floor_db, &SignalMetrics::noise_floor_db,
                           &SignalMetrics::frequency_offset_hz, &SignalMetrics::mean_confidence,
                           &SignalMetrics::rms_level, &SignalMetrics::peak_level, &SignalMetrics::tone_contrast})
    same = same && same_bits(a.*field, b.*field);
  return same;
}

// Two frame events the same to the bit: path, position, sequence, octets
// and every measurement.
inline bool same_frame_event(const FrameEvent& a, const FrameEvent& b) {
  // The lengths are compared before the octets. The chain stops at a difference, so memcmp runs
  // only when one length is right for both frames.
  return a.kind == b.kind && a.branch == b.branch && a.modem_sample == b.modem_sample &&
         a.span_start_sample == b.span_start_sample && a.span_end_sample == b.span_end_sample &&
         a.sequence == b.sequence && a.frame.length == b.frame.length &&
         std::memcmp(a.frame.bytes.data(), b.frame.bytes.data(), a.frame.length) == 0 &&
         same_metrics(a.metrics, b.metrics);
}

}  // namespace tandrel::ax1200::test
