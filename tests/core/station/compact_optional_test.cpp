/*
 * Holds compact optionals to the behaviour of std::optional by doing the same steps to both and
 * comparing them after each one. The compact types keep no separate flag: one value of the
 * underlying type stands for "absent", a NaN bit pattern for numbers and the earliest tick for
 * times. That value is left out of the shared walk, because writing it changes it slightly, and is
 * tested on its own. Ordering and size are checked last.
 */
#include "core/station/compact_optional.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel {
namespace {

using std::chrono::nanoseconds;

// Same bits, so that NaNs, -0.0 and payloads count as themselves.
bool sameBits(double a, double b) {
  // Plain == would fail on equal NaNs and would let 0.0 pass for -0.0.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool sameBits(WallTime a, WallTime b) { return a == b; }

// What std::optional says for the same steps, side by side.
template <typename Compact>
struct BesideOptional {
  using T = typename Compact::value_type;
  // Both members must be given the same step before they are compared, or the comparison means
  // nothing.
  Compact compact;
  std::optional<T> reference;
};

template <typename Compact>
void expectSameAsOptional(const BesideOptional<Compact>& p, const char* step) {
  SCOPED_TRACE(step);
  // A fatal check, because the code below dereferences both sides once the reference holds a
  // value. It ends this helper but not the calling test.
  ASSERT_EQ(p.compact.has_value(), p.reference.has_value());
  EXPECT_EQ(static_cast<bool>(p.compact), static_cast<bool>(p.reference));
  EXPECT_EQ(p.compact == std::nullopt, p.reference == std::nullopt);
  // Goes through the implicit conversion to std::optional, which must carry over the absent state
  // as well as the value.
  const std::optional<typename Compact::value_type> back = p.compact;
  ASSERT_EQ(back.has_value(), p.reference.has_value());
  if (p.reference) {
    EXPECT_TRUE(sameBits(*p.compact, *p.reference));
    EXPECT_TRUE(sameBits(p.compact.value(), *p.reference));
    EXPECT_TRUE(sameBits(*back, *p.reference));
    // operator-> has to point at a real value of the type, so the stored form must be the value
    // itself and not an encoding of it.
    EXPECT_TRUE(sameBits(*p.compact.operator->(), *p.reference));
    EXPECT_TRUE(sameBits(p.compact.value_or(typename Compact::value_type{}), *p.reference));
    // A NaN equals nothing, in an optional as well.
    EXPECT_EQ(p.compact == p.reference, p.reference == p.reference);
    EXPECT_EQ(p.compact == *p.reference, p.reference == *p.reference);
  } else {
    EXPECT_THROW((void)p.compact.value(), std::bad_optional_access);
    EXPECT_TRUE(p.compact == p.reference);
    EXPECT_TRUE(sameBits(p.compact.value_or(typename Compact::value_type{}), typename Compact::value_type{}));
  }
}

// Every step an optional takes, done to both, with each value of a table.
template <typename Compact>
void walkThroughEveryStep(const std::vector<typename Compact::value_type>& values) {
  using T = typename Compact::value_type;
  // One pair is reused for all values, so each round also shows that nothing is left over from the
  // one before. The values must not include the absent pattern: the compact side would alter it
  // and the bit comparison would fail.
  BesideOptional<Compact> p;
  expectSameAsOptional(p, "empty");
  for (const T& v : values) {
    SCOPED_TRACE(::testing::PrintToString(Compact(v)));
    p.compact = v;
    p.reference = v;
    expectSameAsOptional(p, "assigned");
    {
      BesideOptional<Compact> copy{p.compact, p.reference};
      expectSameAsOptional(copy, "copied");
      // Moves from the copy, which leaves p intact for the steps that follow.
      BesideOptional<Compact> moved{std::move(copy.compact), std::move(copy.reference)};
      expectSameAsOptional(moved, "moved");
    }
    p.compact = std::nullopt;
    p.reference = std::nullopt;
    expectSameAsOptional(p, "nullopt");
    p.compact = std::optional<T>(v);
    p.reference = std::optional<T>(v);
    expectSameAsOptional(p, "from an optional");
    // Empty braces must clear it, as they do for std::optional. If they were taken as a default
    // value instead, the compact side would hold a present 0.0.
    p.compact = {};
    p.reference = {};
    expectSameAsOptional(p, "braces");
    p.compact.emplace(v);
    p.reference.emplace(v);
    expectSameAsOptional(p, "emplaced");
    p.compact = std::optional<T>();
    p.reference = std::optional<T>();
    expectSameAsOptional(p, "from an empty optional");
    {
      BesideOptional<Compact> built{Compact(std::optional<T>(v)), std::optional<T>(v)};
      expectSameAsOptional(built, "built from an optional");
      // Starts empty, so the swap takes a value one way and the absent state the other.
      BesideOptional<Compact> other;
      built.compact.swap(other.compact);
      built.reference.swap(other.reference);
      expectSameAsOptional(built, "swapped out");
      expectSameAsOptional(other, "swapped in");
      other.compact.reset();
      other.reference.reset();
      expectSameAsOptional(other, "reset");
    }
  }
}

TEST(CompactOptional, ANumberReadsAndWritesAsAnOptionalNumber) {
  const double sentinel = std::bit_cast<double>(NanPayloadEmpty::kBits);
  // The last value differs from the absent pattern in a single bit. It must stay present with its
  // bits unchanged, so emptiness has to be tested against the exact pattern and not with isnan.
  walkThroughEveryStep<OptionalReal>({0.0, -0.0, 1.5, -27.25, std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::bit_cast<double>(NanPayloadEmpty::kBits ^ 1)});

  // The one pattern the absent state takes: written as a value, it stays a
  // present NaN.
  OptionalReal n = sentinel;
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
  // Each way of writing a value needs the same adjustment: construction, emplace, and assignment
  // or construction from a std::optional. Any one that stored the raw bits would turn a present
  // NaN into an absent value.
  n.emplace(sentinel);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
  n = std::optional<double>(sentinel);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::isnan(*n));
  EXPECT_TRUE(OptionalReal(std::optional<double>(sentinel)).has_value());
}

TEST(CompactOptional, ATimeReadsAndWritesAsAnOptionalTime) {
  // Includes the tick right after the absent one, which must come back unchanged. The last value
  // is the lowest whole millisecond that fits: -9223372036854 ms lies 775808 ns above the minimum.
  walkThroughEveryStep<OptionalWallTime>({WallTime{}, WallTime(nanoseconds(1'767'225'600'123'456'789)),
                                          WallTime(nanoseconds(-1)), WallTime::max(),
                                          WallTime::min() + nanoseconds(1),
                                          WallTime(std::chrono::milliseconds(
                                              std::numeric_limits<std::int64_t>::min() / 1'000'000))});

  // The one tick the absent state takes: written as a value, it stays
  // present, one nanosecond later.
  OptionalWallTime t = WallTime::min();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, WallTime::min() + nanoseconds(1));
  t = std::optional<WallTime>(WallTime::min());
  ASSERT_TRUE(t.has_value());
  // Emptied first, so that the check after emplace cannot pass on the value left by the
  // assignment.
  t.reset();
  t.emplace(WallTime::min());
  ASSERT_TRUE(t.has_value());
}

TEST(CompactOptional, SortsAsAnOptionalSorts) {
  // An absent value sorts before any present one, even -3.0. Comparing the stored doubles directly
  // would not give this, since a NaN is neither less than nor equal to anything.
  const std::vector<std::optional<double>> numbers = {std::nullopt, -3.0, 0.0, 2.5};
  for (const auto& a : numbers) {
    for (const auto& b : numbers) {
      const OptionalReal ca = a;
      const OptionalReal cb = b;
      EXPECT_EQ(ca < cb, a < b);
      EXPECT_EQ(ca == cb, a == b);
      EXPECT_EQ(ca <= cb, a <= b);
      EXPECT_EQ(ca == b, a == b);
      if (b) {
        EXPECT_EQ(ca < *b, a < *b);
        EXPECT_EQ(ca > *b, a > *b);
      }
    }
  }
  const WallTime t0(nanoseconds(5));
  // Listed in ascending order, so the indexes give the expected answer. WallTime::min() is stored
  // one tick later, which still places it after the absent value and before t0.
  const std::vector<std::optional<WallTime>> times = {std::nullopt, WallTime::min(), t0, WallTime::max()};
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (std::size_t j = 0; j < times.size(); ++j) {
      EXPECT_EQ(OptionalWallTime(times[i]) < OptionalWallTime(times[j]), i < j);
      EXPECT_EQ(OptionalWallTime(times[i]) == OptionalWallTime(times[j]), i == j);
    }
  }
  // Two present NaNs are unequal, whereas two absent values are equal, although both cases hold a
  // NaN in storage.
  EXPECT_FALSE(OptionalReal(std::numeric_limits<double>::quiet_NaN()) ==
               OptionalReal(std::numeric_limits<double>::quiet_NaN()));
}

TEST(CompactOptional, TakesNoMoreRoomThanItsValue) {
  EXPECT_EQ(sizeof(OptionalReal), sizeof(double));
  EXPECT_EQ(sizeof(OptionalWallTime), sizeof(WallTime));
  // std::optional needs room for a flag beside the double, and alignment usually rounds that up to
  // twice the size.
  EXPECT_LT(sizeof(OptionalReal), sizeof(std::optional<double>));
}

}  // namespace
}  // namespace tandrel
