// Symbol decisions on the receiver's symbol clock, in white noise: weak
// frames arrive whole, and the noise after a frame's last tone is not read as
// more text. The tones sit a third of a spacing below the receiver's grid, as
// a peer's often do.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/fsq/fsq_modem.h"
#include "tests/support/gaussian_noise.h"

namespace {

using tandrel::ModemConfig;
using tandrel::Speed;
using tandrel::native::FsqModem;
using tandrel::native::FsqPhysicalEventKind;
using tandrel::native::FsqTransmitStatus;

constexpr std::uint32_t kClockedRate = 16000;
const std::string kClockedText = "cq cq de w1aw fn42 pse k";

ModemConfig clocked_config(Speed speed, double centre_hz = 1500.0) {
  ModemConfig c;
  c.internal_sample_rate = kClockedRate;
  c.fsq_speed = speed;
  c.center_frequency_hz = centre_hz;
  return c;
}

// The frame with a second of silence before it and three after, and white
// noise at snr_db in 3 kHz (the modulator's sine has power 0.32).
std::vector<float> clocked_on_air(Speed speed, double snr_db, unsigned seed) {
  FsqModem tx(clocked_config(speed, 1500.0 - FsqModem::kBaseToneSpacingHz / 3.0));
  EXPECT_EQ(tx.try_begin_transmit(kClockedText, false), FsqTransmitStatus::started);
  std::vector<float> audio(kClockedRate, 0.0f);
  std::vector<float> block(320);
  std::uint64_t index = 0;
  while (!tx.transmit_complete()) {
    tx.render_transmit_audio({block.data(), block.size(), kClockedRate, index});
    audio.insert(audio.end(), block.begin(), block.end());
    index += block.size();
  }
  audio.insert(audio.end(), 3 * kClockedRate, 0.0f);
  const double sigma = std::sqrt(0.32 / std::pow(10.0, snr_db / 10.0) * (kClockedRate / 2.0) / 3000.0);
  keldrin::test::GaussianNoise(seed, sigma).add_to(audio);
  return audio;
}

std::string clocked_decode(Speed speed, const std::vector<float>& audio) {
  FsqModem rx(clocked_config(speed));
  std::string got;
  for (std::size_t pos = 0; pos + 320 <= audio.size(); pos += 320) {
    rx.process_receive_audio({audio.data() + pos, 320, kClockedRate, pos});
    while (auto e = rx.poll_physical_event()) {
      if (e->kind == FsqPhysicalEventKind::decoded_chunk) {
        got.append(reinterpret_cast<const char*>(e->chunk.bytes), e->chunk.length);
      }
    }
    while (rx.poll_event()) {
    }
  }
  return got;
}

struct ClockedCase {
  Speed speed;
  double snr_db;
};

class FsqClockedDecisions : public ::testing::TestWithParam<ClockedCase> {};

// At these SNRs decisions from where each plateau's strongest hop fell lost
// half or more of the frames (symbols added or dropped between tones, and the
// first tones left to an acquisition that did not qualify them).
TEST_P(FsqClockedDecisions, WeakFramesArriveWhole) {
  const ClockedCase c = GetParam();
  int whole = 0;
  std::string misses;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    const std::string got = clocked_decode(c.speed, clocked_on_air(c.speed, c.snr_db, seed));
    if (got.find(kClockedText) != std::string::npos) {
      ++whole;
    } else {
      misses += " '" + got + "'";
    }
  }
  EXPECT_GE(whole, 6) << misses;
}

// Once the last tone has gone, the window holds only noise until the carrier
// hold runs out; what the clock decides there is not passed on.
TEST_P(FsqClockedDecisions, NothingIsReadAfterTheLastTone) {
  const ClockedCase c = GetParam();
  for (unsigned seed = 11; seed <= 14; ++seed) {
    const std::string got = clocked_decode(c.speed, clocked_on_air(c.speed, c.snr_db + 6.0, seed));
    const auto at = got.find(kClockedText);
    ASSERT_NE(at, std::string::npos) << "seed " << seed << ": '" << got << "'";
    EXPECT_EQ(got.substr(at + kClockedText.size()), "") << "seed " << seed;
  }
}

const ClockedCase kClockedCases[] = {
    {Speed::baud2, -16.0},
    {Speed::baud3, -15.0},
    {Speed::baud4_5, -14.0},
    {Speed::baud6, -12.0},
};

std::string clocked_case_name(const ::testing::TestParamInfo<ClockedCase>& info) {
  static const char* const names[] = {"FSQ2", "FSQ3", "FSQ45", "FSQ6"};
  return names[static_cast<int>(info.param.speed)];
}

INSTANTIATE_TEST_SUITE_P(EverySpeed, FsqClockedDecisions, ::testing::ValuesIn(kClockedCases), clocked_case_name);

}  // namespace
