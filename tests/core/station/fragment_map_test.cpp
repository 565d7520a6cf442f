/*
 * Applies the same edits to a FragmentMap and to a std::map and compares the two through one
 * lambda. Copies and assignments are edited or outlived in between, so storage shared by mistake
 * would show up as a difference from the reference.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/station/fragment_map.h"

namespace {

using tandrel::FragmentMap;

// A FragmentMap argument reaches this parameter by converting to std::map, so that conversion is
// exercised as well.
std::vector<std::pair<std::uint32_t, std::string>> contents(const std::map<std::uint32_t, std::string>& map) {
  return {map.begin(), map.end()};
}

// Each step applied to a FragmentMap and to a std::map: they read the same
// after every one, and a copy taken on the way is its own.
TEST(FragmentMap, ReadsAndWritesAsAMapAndCopiesAreDeep) {
  FragmentMap fragments;
  std::map<std::uint32_t, std::string> reference;
  // The object is exactly one pointer wide; adding a data member breaks this.
  EXPECT_EQ(sizeof(FragmentMap), sizeof(void*));
  const auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(fragments.size(), reference.size());
    EXPECT_EQ(fragments.empty(), reference.empty());
    EXPECT_EQ(contents(fragments), contents(reference));
    EXPECT_TRUE(fragments == reference);
    // Indices 0 to 5 cover the keys used below, so absent keys are compared as well as present
    // ones.
    for (std::uint32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(fragments.find(i) == fragments.end(), reference.find(i) == reference.end()) << i;
    }
  };
  same("empty");
  fragments[2] = "two";
  reference[2] = "two";
  same("one written by index");
  fragments.emplace(0u, "zero");
  reference.emplace(0u, "zero");
  EXPECT_FALSE(fragments.emplace(0u, "again").second);
  reference.emplace(0u, "again");
  same("emplaced, and a second emplace under the same index refused");
  FragmentMap copy = fragments;
  copy[5] = "five";
  copy[2] += " changed";
  same("a copy changed");
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(2), "two changed");
  FragmentMap assigned;
  assigned = fragments;
  fragments[4] = "four";
  reference[4] = "four";
  same("the original changed after an assignment");
  EXPECT_EQ(contents(assigned), (std::vector<std::pair<std::uint32_t, std::string>>{{0, "zero"}, {2, "two"}}));
  fragments = {{3, "xy"}};
  reference = {{3, "xy"}};
  same("a list assigned");
  fragments = std::map<std::uint32_t, std::string>{};
  reference.clear();
  same("an empty map assigned");
  fragments[1] = "one";
  fragments.clear();
  same("cleared");
  // The copy still holds 0, 2 and 5, untouched by the later edits to fragments.
  FragmentMap moved = std::move(copy);
  EXPECT_EQ(moved.size(), 3u);
}

}  // namespace
