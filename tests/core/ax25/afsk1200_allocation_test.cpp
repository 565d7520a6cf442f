// The audio paths of the AFSK1200 modem must not allocate per sample: every
// operator new of this test program is counted, and the count must not move
// while audio is received or rendered after warm-up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tests/core/ax25/afsk_test_audio.h"
#include "tests/core/ax25/ax25_test_frames.h"

#include "tests/support/counting_allocator.inc"

namespace tandrel::ax1200 {
namespace {

TEST(Afsk1200Allocation, ReceiveAndRenderAllocateNothing) {
  {
    // The counter sees ordinary allocations, so a steady count means something.
    const std::uint64_t start = keldrin_counted_allocations.load();
    auto probe = std::make_unique<std::vector<int>>(16);
    EXPECT_GE(keldrin_counted_allocations.load(), start + 2);
  }
  for (bool bank : {false, true}) {
    SCOPED_TRACE(bank);
    Ax25Afsk1200Modem modem(test::afsk_config(48000, bank));
    const auto frame = link::ax25::test::ui_frame("no allocation on the audio paths");
    const auto audio = test::render_frame(modem, frame);
    ASSERT_FALSE(audio.empty());
    std::vector<float> stream(9600, 0.0f);
    stream.insert(stream.end(), audio.begin(), audio.end());
    stream.insert(stream.end(), 24000, 0.0f);
    test::add_noise(stream, 0.01);
    std::vector<float> block(1024);
    std::uint64_t index = 0;
    auto feed_all = [&] {
      for (std::size_t at = 0; at + 1024 <= stream.size(); at += 1024) {
        modem.process_receive_audio(AudioFrameView{stream.data() + at, 1024, 48000, index});
        index += 1024;
      }
    };
    feed_all();  // warm-up
    while (modem.poll_frame_event()) {
    }
    while (modem.poll_event()) {
    }
    ASSERT_TRUE(modem.begin_transmit_frame(PacketView{frame.data(), frame.size()}));

    const std::uint64_t before = keldrin_counted_allocations.load();
    feed_all();
    std::uint64_t tx_index = 0;
    std::size_t rendered = 0;
    while (!modem.transmit_complete()) {
      const std::size_t n = modem.render_transmit_audio(MutableAudioFrameView{block.data(), block.size(), 48000, tx_index});
      tx_index += n;
      rendered += n;
    }
    const std::uint64_t after = keldrin_counted_allocations.load();
    EXPECT_EQ(after, before);
    EXPECT_EQ(rendered, audio.size());
    // The frames decoded meanwhile are there, so the paths did real work.
    EXPECT_GE(modem.runtime_stats().frames_decoded, 2u);
  }
}

}  // namespace
}  // namespace tandrel::ax1200
