#include "core/services/capability_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel {
namespace {

TEST(CapabilityRecord, EncodeWorkedExample) {
  const CapabilityRecord record{0x0205, 15, CapabilityWaveform::fsq, 7};
  const auto bytes = encode_capability_record(record);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{0x02, 0x02, 0x05, 0x1F, 0x00, 0x07}));
  EXPECT_EQ(decode_capability_record(bytes), record);
}

TEST(CapabilityRecord, RoundTripEveryWaveform) {
  for (auto waveform : {std::optional<CapabilityWaveform>{}, std::optional{CapabilityWaveform::fsq},
                        std::optional{CapabilityWaveform::hx48}, std::optional{CapabilityWaveform::ax1200}}) {
    const CapabilityRecord record{0x07FF, 3, waveform, 999};
    EXPECT_EQ(decode_capability_record(encode_capability_record(record)), record);
  }
}

TEST(CapabilityRecord, DecodeRules) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<CapabilityRecord> record;
  };
  const Case cases[] = {
      {{1, 0x02, 0x00, 15, 0, 1}, CapabilityRecord{0x0200, 14, std::nullopt, 1}},  // version 1
      {{1, 0x02, 0x00, 16, 0, 1}, std::nullopt},
      {{2, 0x00, 0x01, 0x40, 0, 1}, std::nullopt},  // waveform nibble 4
      {{2, 0x00, 0x01, 0x00, 0, 0}, std::nullopt},  // counter 0
      {{2, 0x00, 0x01, 0x03, 0, 1}, std::nullopt},  // hops without the relay bit
      {{3, 0x00, 0x01, 0x00, 0, 1}, std::nullopt},
      {{2, 0x00, 0x01, 0x00, 0}, std::nullopt},
      {{2, 0x00, 0x01, 0x00, 0, 1, 0}, std::nullopt},
      {{2, 0xF8, 0x01, 0x30, 0x03, 0xE7}, CapabilityRecord{0xF801, 0, CapabilityWaveform::ax1200, 999}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_capability_record(c.bytes), c.record);
}

}  // namespace
}  // namespace tandrel
