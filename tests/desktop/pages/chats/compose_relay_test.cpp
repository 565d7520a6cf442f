/*
 * Tests the relay side of the compose box in three stages. A typed line is split into hops,
 * destination and text; the resulting route is then judged against the station's own address and
 * the hop limit; and a separate function picks the route a send takes. The last test covers the
 * path names that count as reserved.
 */
#include "desktop/pages/chats/compose_relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace tandrel::desktop;

TEST(ComposeRelay, ReadsRelayLinesOnly) {
  struct Case {
    QString line;
    std::optional<ComposeRelay> relay;
  };
  // A relay line needs at least two addresses joined by a semicolon, and they come out in
  // canonical form: lower case, with "-0" removed. The last address is the destination, the ones
  // before it are hops. A command sign after the destination, as in "q1aaa;q2bbb?", makes it no
  // relay line.
  const std::vector<Case> cases = {
      {"q1aaa;q2bbb hello", ComposeRelay{{"q1aaa"}, "q2bbb", "hello"}},
      {"Q1AAA ; Q2BBB-7 hi", ComposeRelay{{"q1aaa"}, "q2bbb-7", "hi"}},
      {"Q1AAA;Q2BBB-0;Q3CCC  two hops  ", ComposeRelay{{"q1aaa", "q2bbb"}, "q3ccc", "two hops"}},
      {"q1aaa;q2bbb", ComposeRelay{{"q1aaa"}, "q2bbb", ""}},
      {"q2bbb hello", std::nullopt},
      {"hello there", std::nullopt},
      {"q1aaa;q2bbb?", std::nullopt},
      {"q1aaa;q2bbb#note", std::nullopt},
      {"allcall;q2bbb hi", std::nullopt},
      {"q1aaa;CQCQCQ hi", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    const auto relay = parse_compose_relay(c.line);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(relay.has_value(), c.relay.has_value());
    if (!relay) continue;
    EXPECT_EQ(relay->hops, c.relay->hops);
    EXPECT_EQ(relay->destination, c.relay->destination);
    EXPECT_EQ(relay->text, c.relay->text);
    EXPECT_EQ(relay->path(), c.relay->hops + QStringList{c.relay->destination});
  }
}

TEST(ComposeRelay, JudgesRoutesAgainstOwnAddressAndLimits) {
  struct Case {
    QStringList hops;
    QString destination;
    QString own;
    bool single;
    RelayProblem problem;
  };
  // The own address is compared in canonical form, so " Q1AAA-07 " equals "q1aaa-7", and an empty
  // one matches no station. The destination counts when looking for repeats. With the single limit
  // one hop passes and two are too long.
  const std::vector<Case> cases = {
      {{"q1aaa"}, "q2bbb", "Q1AAA", false, RelayProblem::ThroughSelf},
      {{"q1aaa-7"}, "q2bbb", " Q1AAA-07 ", false, RelayProblem::ThroughSelf},
      {{"q2bbb"}, "q1aaa", "Q1AAA", false, RelayProblem::EndsAtSelf},
      {{"q2bbb", "q2bbb"}, "q3ccc", "Q1AAA", false, RelayProblem::RepeatedStation},
      {{"q2bbb"}, "q2bbb", "Q1AAA", false, RelayProblem::RepeatedStation},
      {{"q2bbb", "q3ccc"}, "q4ddd", "Q1AAA", true, RelayProblem::ChainTooLong},
      {{"q2bbb", "q3ccc"}, "q4ddd", "Q1AAA", false, RelayProblem::None},
      {{"q2bbb"}, "q4ddd", "Q1AAA", true, RelayProblem::None},
      {{"q2bbb"}, "q4ddd", "", true, RelayProblem::None},
      // Self comes before the other findings.
      {{"q1aaa", "q1aaa", "q3ccc"}, "q4ddd", "q1aaa", true, RelayProblem::ThroughSelf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.hops.join(';') + " -> " + c.destination + " own " + c.own).toStdString());
    EXPECT_EQ(relay_problem(ComposeRelay{c.hops, c.destination, "x"}, c.own, RelayLimits{c.single}), c.problem);
  }
}

TEST(ComposeRelay, ChoosesTheRouteASendTakes) {
  // The second argument is used when the third and fourth name the same station, ignoring case and
  // outer spaces. A group, a different station or an empty name on either side gives no route.
  EXPECT_EQ(effective_route("", "q2bbb", " Q4DDD ", "q4ddd", false), "q2bbb");
  EXPECT_EQ(effective_route("", "q2bbb", "allcall", "allcall", true), "");
  EXPECT_EQ(effective_route("", "q2bbb", "#group", "#group", true), "");
  EXPECT_EQ(effective_route("", "q2bbb", "q5eee", "q4ddd", false), "");
  EXPECT_EQ(effective_route("", "q2bbb", "", "q4ddd", false), "");
  EXPECT_EQ(effective_route("", "q2bbb", "q4ddd", "", false), "");
  // A first argument that is not empty wins, even for a group.
  EXPECT_EQ(effective_route("q9zzz", "q2bbb", "#group", "q4ddd", true), "q9zzz");
}

TEST(ComposeRelay, ReservedPathAliases) {
  // Case, outer spaces and an SSID are ignored, but the rest must match as a whole: "rfonlyx" is
  // not reserved.
  for (const char* name : {" rfonly ", "NORLY-1", "nogate-3", "NOGATE"}) EXPECT_TRUE(isReservedAx25Alias(name)) << name;
  for (const char* name : {"WIDE1-1", "RELAY", "TRACE", "", "rfonlyx"}) EXPECT_FALSE(isReservedAx25Alias(name)) << name;
}

}  // namespace
