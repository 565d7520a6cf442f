/*
 * Covers group names in two spellings: the canonical one, starting with # or @, and the fsq one,
 * which starts with @ and writes special characters as slash escapes. Conversions are checked in
 * both directions, together with the answer delay computed from two strings and a maximum.
 */
#include "core/station/group_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(GroupName, CanonicalGrammar) {
  struct Case {
    std::string name;
    bool canonical;
  };
  // The limit is 30 characters after the prefix: 30 letters pass and 31 fail. A bare prefix, a
  // second prefix inside the name and non-ASCII bytes are refused.
  const Case cases[] = {
      {"#", false}, {"@", false}, {"#a", true}, {"@a", true},
      {"#" + std::string(30, 'a'), true}, {"#" + std::string(31, 'a'), false},
      {"#a b", false}, {"#a/b", false}, {"a#b", false}, {"#a#b", false},
      {"@Net.Two", true}, {"#ops-1_x", true}, {"#caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_group_name(c.name), c.canonical) << c.name;
}

TEST(GroupName, FsqFormRoundTrip) {
  // A leading # becomes /n and a hyphen /h, so #ops-1 turns into @ + /n + ops + /h + 1. Dots
  // become /d and underscores /u.
  EXPECT_EQ(fsq_group_destination("#ops-1"), "@/nops/h1");
  EXPECT_EQ(fsq_group_destination("@Net.Two"), "@Net/dTwo");
  EXPECT_EQ(fsq_group_destination("@a_b"), "@a/ub");
  EXPECT_FALSE(fsq_group_destination("ops"));
  // Thirty escapable characters double in length and no longer fit.
  EXPECT_FALSE(fsq_group_destination("@" + std::string(15, '-') + std::string(15, '_')));

  for (const std::string name : {"#ops-1", "@Net.Two", "#x", "@-", "#a_b.c"}) {
    const auto fsq = fsq_group_destination(name);
    ASSERT_TRUE(fsq) << name;
    EXPECT_EQ(canonical_group_from_fsq(*fsq), name);
  }
}

TEST(GroupName, FromFsqRejects) {
  struct Case {
    std::string fsq;
    std::optional<std::string> group;
  };
  // An escape must be complete and known, and a name must remain after the prefix: @/n decodes to
  // a bare # and is refused, while @/h is a valid one-character name.
  const Case cases[] = {
      {"@/n", std::nullopt}, {"@", std::nullopt}, {"#x", std::nullopt},
      {"@x/", std::nullopt}, {"@x/q", std::nullopt}, {"@a b", std::nullopt},
      {"@/nx", "#x"}, {"@x/hy", "@x-y"}, {"@/h", "@-"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_group_from_fsq(c.fsq), c.group) << c.fsq;
}

TEST(GroupName, AnswerDelayWorkedValues) {
  // A zero or negative maximum gives no delay. The pinned results ignore letter case but depend on
  // argument order: 6310 one way, 17758 the other.
  EXPECT_EQ(group_answer_delay("abc", "x|#net", 0), 0);
  EXPECT_EQ(group_answer_delay("abc", "x|#net", -5), 0);
  EXPECT_EQ(group_answer_delay("abc", "x|#net", 30000), 6310);
  EXPECT_EQ(group_answer_delay("ABC", "X|#NET", 30000), 6310);
  EXPECT_EQ(group_answer_delay("x|#net", "abc", 30000), 17758);
  EXPECT_EQ(group_answer_delay("", "", 30000), 26621);
  for (int max : {1, 7, 100}) {
    EXPECT_LE(group_answer_delay("n0call", "k1abc|#net", max), max);
  }
}

TEST(GroupName, LoweredOnlyTouchesAscii) {
  EXPECT_EQ(lowered("AbC-\xC3\x89"), "abc-\xC3\x89");
}

}  // namespace
}  // namespace tandrel
