#include "core/fsq/fsq_mode.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(FsqMode, TableRowsMatchTheirModes) {
  for (std::size_t i = 0; i < kSpecs.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kSpecs[i].mode), i);
  }
  EXPECT_EQ(kSpecs[static_cast<std::size_t>(FsqMode::fsq6)].label, "FSQ-6");
  EXPECT_EQ(kSpecs[static_cast<std::size_t>(FsqMode::fsq42)].lanes, 7u);
}

TEST(FsqMode, FromLabel) {
  struct Case {
    const char* label;
    std::optional<FsqMode> mode;
  };
  const Case cases[] = {
      {"FSQ-4.5", FsqMode::fsq4_5}, {"fsq-6w", FsqMode::fsq6w}, {"FSQ-42", FsqMode::fsq42},
      {"FSQ-6", FsqMode::fsq6},     {" FSQ-6", std::nullopt},   {"FSQ-7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fsq_mode_from_label(c.label), c.mode) << c.label;
}

}  // namespace
}  // namespace tandrel
