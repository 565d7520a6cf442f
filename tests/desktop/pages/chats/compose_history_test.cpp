/*
 * Tests how sent chat lines are kept and recalled. The first test replays short scripts: a case
 * loads a history, sends lines or steps through them, and then compares what is stored. The second
 * loads more lines than the store keeps and checks which end is dropped.
 */
#include "desktop/pages/chats/compose_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using tandrel::desktop::ComposeHistory;

// One action of a script. shown is not read for Send, so those steps leave it empty.
struct Step {
  enum Kind { Send, Up, Down } kind;
  QString text;                   // sent line, or the box's text for Up and Down
  std::optional<QString> shown;   // what Up or Down gives
};

struct HistoryCase {
  const char* name;
  QStringList loaded;
  std::vector<Step> steps;
  QStringList stored;
};

TEST(ComposeHistory, SendsAndRecalls) {
  const std::vector<HistoryCase> cases = {
      {"same line twice is stored once", {}, {{Step::Send, "a", {}}, {Step::Send, "a", {}}}, {"a"}},
      {"A, B, A stores three", {}, {{Step::Send, "a", {}}, {Step::Send, "b", {}}, {Step::Send, "a", {}}},
       {"a", "b", "a"}},
      {"spaces are never stored", {}, {{Step::Send, "   ", {}}}, {}},
      {"sent text is trimmed", {}, {{Step::Send, "  hi  ", {}}}, {"hi"}},
      {"up with no history does nothing", {}, {{Step::Up, "typed", std::nullopt}}, {}},
      {"up, up, down, down returns the typed text",
       {"one", "two"},
       {{Step::Up, "typed", QString("two")},
        {Step::Up, "two", QString("one")},
        {Step::Down, "one", QString("two")},
        {Step::Down, "two", QString("typed")},
        {Step::Down, "typed", std::nullopt}},
       {"one", "two"}},
      {"up at the oldest stays", {"one"}, {{Step::Up, "", QString("one")}, {Step::Up, "one", std::nullopt}}, {"one"}},
      {"down when not browsing does nothing", {"one"}, {{Step::Down, "x", std::nullopt}}, {"one"}},
      {"after a send, up shows the line just sent",
       {"old"},
       {{Step::Up, "", QString("old")}, {Step::Send, "new", {}}, {Step::Up, "", QString("new")}},
       {"old", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComposeHistory h;
    h.load(c.loaded);
    for (const auto& s : c.steps) {
      if (s.kind == Step::Send) {
        h.remember(s.text);
      } else {
        // -1 asks for an older line, 1 for a newer one. The box's text goes in with the call
        // because the first Up has to save it: "typed" comes back once Down moves past "two".
        EXPECT_EQ(h.recall(s.kind == Step::Up ? -1 : 1, s.text), s.shown);
      }
    }
    EXPECT_EQ(h.storedLines(), c.stored);
  }
}

TEST(ComposeHistory, KeepsTheNewestHundred) {
  QStringList many;
  // Of 0 to 149 the oldest fifty are dropped, which leaves "50" to "149".
  for (int i = 0; i < 150; ++i) many << QString::number(i);
  ComposeHistory h;
  h.load(many);
  ASSERT_EQ(h.storedLines().size(), 100);
  EXPECT_EQ(h.storedLines().first(), "50");
  // The entries are 0 to 99, so 100 is the place after the newest line, where no browsing has
  // begun.
  EXPECT_EQ(h.position(), 100);
  EXPECT_TRUE(h.remember("new"));
  EXPECT_EQ(h.storedLines().size(), 100);
  EXPECT_EQ(h.storedLines().first(), "51");
  EXPECT_EQ(h.storedLines().last(), "new");
  // Repeating the newest line stores nothing, and remember reports that with false.
  EXPECT_FALSE(h.remember("new"));
}

}  // namespace
