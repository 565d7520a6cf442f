// The frames a receiver delivers must not depend on how its input is cut
// into blocks, nor on where the frame falls against the hop grid. The frame
// here is rendered off the receiver's tone grid (a third of a spacing low,
// as some other stations transmit) with its last tone cut short, the way a
// peer's audio often ends; the final tone then reaches the detector only a
// hop or two before the signal stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_mode.h"
#include "core/fsq/fsq_modem.h"
#include "core/fsq/multi_head_receiver.h"
#include "tests/support/gaussian_noise.h"

namespace {

namespace fl = tandrel::transport::fsq_legacy;
using tandrel::FsqMode;
using tandrel::NativeMultiHeadReceiver;

constexpr std::uint32_t kBlockRate = 16000;
constexpr double kBlockCentre = 1500.0;

tandrel::ModemConfig block_config(FsqMode mode) {
  tandrel::ModemConfig c;
  c.internal_sample_rate = kBlockRate;
  c.fsq_speed = tandrel::fsq_mode_info(mode).speed;
  return c;
}

// A directed frame from w1aw to n0call, rendered with the grid moved by
// `shift_hz` and the last tone kept for `last_tone` of its length.
std::vector<float> block_frame(FsqMode mode, double shift_hz, double last_tone) {
  tandrel::FsqStationOptions from;
  from.callsign = "w1aw";
  NativeMultiHeadReceiver tx({{kBlockCentre + shift_hz, block_config(mode).fsq_speed, 1}}, block_config(mode), from,
                             {});
  tandrel::transport::OutboundMessage m;
  m.destination = "n0call";
  m.message_type = fl::message_type_for_trigger(' ');
  const std::string text = "cq cq de w1aw";
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  EXPECT_EQ(tx.begin_transmit(0, std::move(m)), tandrel::transport::TransportTransmitResult::accepted);
  std::vector<float> audio;
  std::vector<float> block(4096);
  for (;;) {
    const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), kBlockRate, 0});
    if (n == 0 && tx.transmit_complete()) break;
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const double symbol = kBlockRate / tandrel::fsq_mode_info(mode).baud;
  audio.resize(audio.size() - static_cast<std::size_t>((1.0 - last_tone) * symbol));
  return audio;
}

// Every inbound message and every monitor candidate the receiver gives, as
// one text: sender, destination, body, verdict and reasons.
std::string block_receive(FsqMode mode, const std::vector<float>& frame, std::size_t delay, std::size_t block) {
  tandrel::FsqStationOptions me;
  me.callsign = "n0call";
  NativeMultiHeadReceiver rx({{kBlockCentre, block_config(mode).fsq_speed, 1}}, block_config(mode), me, {});
  std::vector<float> audio(kBlockRate / 2 + delay, 0.0f);
  audio.insert(audio.end(), frame.begin(), frame.end());
  audio.insert(audio.end(), kBlockRate * 2, 0.0f);
  keldrin::test::GaussianNoise(5, 0.003).add_to(audio);
  std::string out;
  for (std::size_t pos = 0; pos < audio.size(); pos += block) {
    const std::size_t n = std::min(block, audio.size() - pos);
    rx.process_receive_audio({audio.data() + pos, n, kBlockRate, 0});
    while (auto e = rx.poll_event()) {
      if (const auto* in = std::get_if<tandrel::transport::InboundMessage>(&e->event)) {
        out += "message " + in->source + ">" + in->destination + " " +
               std::string(in->payload.begin(), in->payload.end()) + "\n";
      } else if (const auto* mon = std::get_if<tandrel::transport::MonitorEvent>(&e->event)) {
        if (mon->kind == 0) continue;  // raw text arrives in pieces that follow the blocks
        out += "monitor " + std::to_string(mon->kind) + " " + mon->source + ">" + mon->destination + " " + mon->body +
               " verdict " + std::to_string(mon->verdict) + " reasons " + std::to_string(mon->reasons) + "\n";
      }
    }
  }
  return out;
}

struct BlockCase {
  FsqMode mode;
  double shift_hz;
  double last_tone;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << tandrel::fsq_mode_info(c.mode).label << ", grid moved " << c.shift_hz << " Hz, last tone " << c.last_tone;
}

class FsqBlockBoundaries : public ::testing::TestWithParam<BlockCase> {};

// Delays spanning two hops, 32 of them (at FSQ-6 one step is 64 samples at
// 48 kHz), each fed in blocks of 20 ms; two delays also in other block sizes.
TEST_P(FsqBlockBoundaries, SameFramesAtEveryDelayAndBlockSize) {
  const BlockCase& c = GetParam();
  const std::vector<float> frame = block_frame(c.mode, c.shift_hz, c.last_tone);
  const double hop = kBlockRate / tandrel::fsq_mode_info(c.mode).baud / 8.0;
  const auto step = static_cast<std::size_t>(hop / 16.0);
  const std::string reference = block_receive(c.mode, frame, 0, 320);
  // The frame itself is read whole.
  EXPECT_NE(reference.find("message w1aw>n0call cq cq de w1aw\n"), std::string::npos) << reference;
  for (std::size_t k = 1; k < 32; ++k) {
    EXPECT_EQ(block_receive(c.mode, frame, k * step, 320), reference) << "delay " << k * step;
  }
  for (std::size_t block : {97u, 1024u, 4410u}) {
    for (std::size_t k : {5u, 16u}) {
      EXPECT_EQ(block_receive(c.mode, frame, k * step, block), reference) << "delay " << k * step << " block " << block;
    }
  }
}

constexpr double kThirdSpacing = tandrel::native::FsqModem::kBaseToneSpacingHz / 3.0;

INSTANTIATE_TEST_SUITE_P(OffGrid, FsqBlockBoundaries,
                         ::testing::Values(BlockCase{FsqMode::fsq6, -kThirdSpacing, 0.8},
                                           BlockCase{FsqMode::fsq6, -kThirdSpacing, 0.71},
                                           BlockCase{FsqMode::fsq6, -2.0 * kThirdSpacing, 0.9},
                                           BlockCase{FsqMode::fsq4_5, -kThirdSpacing, 0.8},
                                           BlockCase{FsqMode::fsq3, -kThirdSpacing, 0.8},
                                           BlockCase{FsqMode::fsq2, -kThirdSpacing, 0.8}),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                           std::string name;
                           for (char ch : tandrel::fsq_mode_info(info.param.mode).label) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
                           }
                           name += "_case";
                           name += std::to_string(info.index);
                           return name;
                         });

}  // namespace
