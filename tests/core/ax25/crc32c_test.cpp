/*
 * Checks the CRC against known values and against flipped bits, and pins the size and copy
 * behaviour of the packet buffers.
 */
#include "core/ax25/crc32c.h"
#include "core/ax25/packet_buffer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tandrel::transport::ax25 {
namespace {

std::uint32_t crc_of(std::string_view text) {
  return crc32c({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Crc32c, CatalogueValues) {
  struct Case {
    std::string_view input;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"123456789", 0xE3069283u},
      {"abc", 0x364B3FB7u},
      {"", 0x00000000u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc_of(c.input), c.expected) << c.input;
}

TEST(Crc32c, DetectsSingleBitFlipAnywhereInFullFrame) {
  PacketBuffer buffer;
  // The cast wraps modulo 256, so byte 36 is 255 and byte 37 is 6. The pattern repeats every 256
  // bytes.
  for (std::size_t i = 0; i < kMaxPacketBytes; ++i) buffer.bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  buffer.length = kMaxPacketBytes;
  const std::span<const std::uint8_t> all(buffer.bytes.data(), buffer.length);
  const std::uint32_t reference = crc32c(all);
  // Samples 11 positions, 0 to 370, flipping one bit in a fresh copy each time so that errors
  // never add up.
  for (std::size_t i = 0; i < buffer.length; i += 37) {
    PacketBuffer flipped = buffer;
    flipped.bytes[i] ^= 0x10;
    EXPECT_NE(crc32c({flipped.bytes.data(), flipped.length}), reference) << "byte " << i;
  }
}

TEST(PacketBuffers, AreFixedSizeValues) {
  // These are checked at compile time, so changing a buffer's size or adding a non-trivial member
  // stops the build.
  static_assert(sizeof(PacketBuffer::bytes) == 384);
  static_assert(sizeof(link::ax25::KissBuffer::bytes) == 772);
  static_assert(std::is_trivially_copyable_v<PacketBuffer>);
  static_assert(std::is_trivially_copyable_v<link::ax25::KissBuffer>);
  PacketBuffer a;
  a.bytes[0] = 0x42;
  a.length = 1;
  PacketBuffer b = a;
  EXPECT_EQ(b.length, 1);
  EXPECT_EQ(b.view().data[0], 0x42);
  EXPECT_EQ(b.view().size, 1u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
