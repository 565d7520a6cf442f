#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/engine/radio/display_audio_ring.h"

namespace {

using tandrel::desktop::DisplayAudioRing;

// Blocks fed one after another, in the sizes a sound card and the transmit
// reveal hand over; after each the ring shows what keeping the newest `kept`
// samples of everything fed shows.
TEST(DisplayAudioRing, ShowsTheNewestSamplesOldestFirstWhateverTheBlockSizes) {
  struct Case {
    std::size_t kept;
    std::vector<std::uint64_t> blocks;
  };
  const Case cases[] = {
      {8, {3, 3, 3, 3, 3}},         // wraps mid-block
      {8, {8, 1, 7, 8}},            // exactly full, then wraps at the end
      {8, {2, 20, 1}},              // a block longer than the ring
      {8, {0, 5, 0, 4}},            // empty blocks change nothing
      {8192, {960, 960, 4096, 4096, 960, 10000, 1, 8191, 8192, 8193}},
      {1, {1, 3, 1}},
  };
  for (const Case& c : cases) {
    DisplayAudioRing ring(c.kept);
    std::vector<float> fed;
    float next = 1.0f;
    EXPECT_TRUE(ring.newest().empty());
    for (const std::uint64_t n : c.blocks) {
      std::vector<float> block(static_cast<std::size_t>(n));
      for (float& s : block) s = next++;
      ring.feed(block.data(), n);
      fed.insert(fed.end(), block.begin(), block.end());
      const std::size_t shown = std::min(fed.size(), c.kept);
      const std::vector<float> want(fed.end() - static_cast<std::ptrdiff_t>(shown), fed.end());
      EXPECT_EQ(ring.newest(), want) << "kept " << c.kept << " after " << fed.size() << " samples";
      // The newest few alone, into storage that held a longer answer before.
      std::vector<float> part(c.kept + 5, -1.0f);
      for (const std::size_t count : {std::size_t{0}, std::size_t{1}, c.kept / 2, c.kept - 1, c.kept, c.kept + 3}) {
        ring.newest(count, part);
        const std::size_t taken = std::min(count, shown);
        EXPECT_EQ(part, std::vector<float>(want.end() - static_cast<std::ptrdiff_t>(taken), want.end()))
            << "kept " << c.kept << ", the newest " << count << " after " << fed.size() << " samples";
      }
    }
  }
}

TEST(DisplayAudioRing, NoSamplesChangeNothing) {
  DisplayAudioRing ring(4);
  const float block[] = {1.0f, 2.0f, 3.0f};
  ring.feed(block, 3);
  ring.feed(nullptr, 3);
  ring.feed(block, 0);
  EXPECT_EQ(ring.newest(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace
