// Linked into every desktop test executable: its main(). A child mode the
// environment names runs and exits with its code; otherwise GoogleTest runs
// the tests.

#include "tests/desktop_child_modes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace keldrin::test {

namespace {

std::vector<ChildMode>& childModes() {
  static std::vector<ChildMode> modes;
  return modes;
}

}  // namespace

bool addChildMode(ChildMode mode) {
  childModes().push_back(mode);
  return true;
}

}  // namespace keldrin::test

int main(int argc, char** argv) {
  for (const keldrin::test::ChildMode mode : keldrin::test::childModes()) {
    if (const std::optional<int> code = mode()) {
      std::fflush(stdout);
      // As the program a child stands for would end: no test teardown.
      std::_Exit(*code);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
