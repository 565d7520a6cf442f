// The app tests' main(): a child mode the environment names runs and exits
// with its code; otherwise GoogleTest runs the tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/desktop/app/app_child_modes.h"

namespace keldrin::test {

namespace {

std::vector<AppChildMode>& appChildModes() {
  static std::vector<AppChildMode> modes;
  return modes;
}

}  // namespace

bool addAppChildMode(AppChildMode mode) {
  appChildModes().push_back(mode);
  return true;
}

}  // namespace keldrin::test

int main(int argc, char** argv) {
  for (const keldrin::test::AppChildMode mode : keldrin::test::appChildModes()) {
    if (const std::optional<int> code = mode()) {
      std::fflush(stdout);
      // As the program a child stands for would end: no test teardown.
      std::_Exit(*code);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
