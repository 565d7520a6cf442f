#include "core/station/optional_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tandrel {
namespace {

// What std::optional<std::string> says for the same steps, side by side.
struct Pair {
  OptionalText compact;
  std::optional<std::string> reference;
};

void expectSame(const Pair& p, const char* step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(p.compact.has_value(), p.reference.has_value());
  EXPECT_EQ(static_cast<bool>(p.compact), static_cast<bool>(p.reference));
  EXPECT_EQ(p.compact.value_or("none"), p.reference.value_or("none"));
  EXPECT_TRUE(p.compact == p.reference);
  EXPECT_EQ(std::optional<std::string>(p.compact), p.reference);
  EXPECT_EQ(p.compact == std::nullopt, p.reference == std::nullopt);
  if (p.reference) {
    EXPECT_EQ(*p.compact, *p.reference);
    EXPECT_EQ(p.compact->size(), p.reference->size());
    EXPECT_TRUE(p.compact == *p.reference);
    EXPECT_FALSE(p.compact == *p.reference + "x");
  }
}

TEST(OptionalText, ReadsAndWritesAsAnOptionalString) {
  Pair p;
  expectSame(p, "empty");
  p.compact = "n0call";
  p.reference = "n0call";
  expectSame(p, "from a literal");
  *p.compact += "-7";
  *p.reference += "-7";
  expectSame(p, "changed in place");
  p.compact = std::string();
  p.reference = std::string();
  expectSame(p, "an empty text is a value");
  p.compact.reset();
  p.reference.reset();
  expectSame(p, "reset");
  p.compact.emplace(3, 'a');
  p.reference.emplace(3, 'a');
  expectSame(p, "emplaced");
  p.compact = std::nullopt;
  p.reference = std::nullopt;
  expectSame(p, "nullopt");
  const std::optional<std::string> given("a text longer than fits in place");
  p.compact = given;
  p.reference = given;
  expectSame(p, "from an optional");
  p.compact = {};
  p.reference = {};
  expectSame(p, "braces empty it");
  EXPECT_THROW((void)p.compact.value(), std::bad_optional_access);
}

TEST(OptionalText, CopiesAreDeepAndMovesLeaveNothingShared) {
  OptionalText a("k9zz");
  OptionalText b = a;
  *b = "w1aw";
  EXPECT_EQ(*a, "k9zz");
  EXPECT_EQ(*b, "w1aw");
  a = b;
  *b = "q1aaa";
  EXPECT_EQ(*a, "w1aw");
  OptionalText c = std::move(b);
  EXPECT_EQ(*c, "q1aaa");
  const OptionalText& same = a;
  a = same;  // assigned itself, it keeps its text
  EXPECT_EQ(*a, "w1aw");
  EXPECT_TRUE(OptionalText() < OptionalText(""));
  EXPECT_TRUE(OptionalText("a") < OptionalText("b"));
  EXPECT_EQ(OptionalText("a"), OptionalText("a"));
  EXPECT_NE(OptionalText(), OptionalText(""));
  // The point of it: an absent text takes one pointer.
  EXPECT_EQ(sizeof(OptionalText), sizeof(void*));
}

}  // namespace
}  // namespace tandrel
