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

TEST(OptionalText, SharedTextsAreOneCopyAWriteTakesItsOwnAndThePoolIsBounded) {
  OptionalText a("pool1-n0call");
  OptionalText b(std::string("pool1-n0call"));
  a.share();
  b.share();
  ASSERT_TRUE(a.shared());
  ASSERT_TRUE(b.shared());
  const OptionalText& ra = a;
  const OptionalText& rb = b;
  EXPECT_EQ(&*ra, &*rb);  // one copy for both
  OptionalText c = a;     // a copy shares it too
  EXPECT_TRUE(c.shared());
  EXPECT_EQ(&*static_cast<const OptionalText&>(c), &*ra);
  // Writes never reach the shared copy: each way of writing takes its own.
  *b += "-7";
  EXPECT_FALSE(b.shared());
  EXPECT_EQ(*b, "pool1-n0call-7");
  c = "w1aw";
  EXPECT_EQ(*c, "w1aw");
  OptionalText d = a;
  d.emplace("k9zz");
  EXPECT_EQ(*d, "k9zz");
  OptionalText e = a;
  std::string taken = *std::move(e);
  EXPECT_EQ(taken, "pool1-n0call");
  EXPECT_EQ(*ra, "pool1-n0call");
  OptionalText f = a;
  f.reset();
  EXPECT_EQ(*ra, "pool1-n0call");
  EXPECT_EQ(OptionalText(a), OptionalText("pool1-n0call"));
  std::optional<std::string> plain = a;
  EXPECT_EQ(plain, "pool1-n0call");

  // One test: the pool is the program's, and filling it below would stop
  // the sharing above.
  OptionalText longText(std::string(SharedTextPool::kLongest + 1, 'x'));
  longText.share();
  EXPECT_FALSE(longText.shared());
  // Texts the air makes up without end fill the pool only to its bound.
  for (std::size_t n = 0; n < SharedTextPool::kMost + 10; ++n) {
    OptionalText t("pool2-" + std::to_string(n));
    t.share();
    EXPECT_EQ(*t, "pool2-" + std::to_string(n));
  }
  EXPECT_EQ(SharedTextPool::size(), SharedTextPool::kMost);
  OptionalText late("pool2-late");
  late.share();
  EXPECT_FALSE(late.shared());
  EXPECT_EQ(*late, "pool2-late");
}

}  // namespace
}  // namespace tandrel
