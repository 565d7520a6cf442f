/*
 * Tests the text form of directed messages in both directions. Typed lines are parsed into relays,
 * destination, command, argument and body, and lines are built from the same parts. Between the
 * two sit the canonical address form and the messages for mistyped addresses. A randomized test
 * closes the loop by parsing what the builder wrote and expecting the same parts back.
 */
#include "desktop/pages/chats/compose_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

struct ParseCase {
  QString line;
  std::optional<ComposeSyntax> parsed;
};

// Builds an expected result. The body comes before the argument here, since most cases have no
// argument, while the struct takes argument, bracketed flag and body in that order.
ComposeSyntax syntax(QStringList relays, QString dest, DirectedCommand c, QString body = {}, QString argument = {},
                     bool bracketed = false) {
  return ComposeSyntax{relays, dest, c, argument, bracketed, body};
}

TEST(ComposeSyntax, ParsesDirectedLines) {
  // A line with one address and no command is ordinary chat, so "Q2BBB hello" gives nothing. The
  // command sign must touch the address: "Q2BBB ?" is chat too, while after a relay the same "?"
  // becomes body text. An unclosed bracket takes the rest of the line as its argument.
  const std::vector<ParseCase> cases = {
      {"Q2BBB?", syntax({}, "q2bbb", DirectedCommand::SignalReport)},
      {"  Q1AAA ; Q2BBB-0 ; Q3CCC?", syntax({"q1aaa", "q2bbb"}, "q3ccc", DirectedCommand::SignalReport)},
      {"Q1AAA;Q2BBB hello there", syntax({"q1aaa"}, "q2bbb", DirectedCommand::None, "hello there")},
      {"Q1AAA;Q2BBB", syntax({"q1aaa"}, "q2bbb", DirectedCommand::None)},
      {"Q2BBB hello", std::nullopt},
      {"Q2BBB", std::nullopt},
      {"Q2BBB ?", std::nullopt},
      {"Q1AAA;Q2BBB ?", syntax({"q1aaa"}, "q2bbb", DirectedCommand::None, "?")},
      {"Q2BBB#[notes] hi", syntax({}, "q2bbb", DirectedCommand::MailboxWrite, "hi", "notes", true)},
      {"Q2BBB#[notes with no close", syntax({}, "q2bbb", DirectedCommand::MailboxWrite, "", "notes with no close", true)},
      {"Q2BBB?[x]", syntax({}, "q2bbb", DirectedCommand::SignalReport, "[x]")},
      {"Q2BBB-01|wake up", syntax({}, "q2bbb-1", DirectedCommand::Alert, "wake up")},
      {"10-4?", std::nullopt},
      {"hello?", std::nullopt},
      {"Q1AAA;", std::nullopt},
      {"Q1AAA;;Q2BBB?", std::nullopt},
      {"Q2BBB-99 hello", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(parse_compose_syntax(c.line), c.parsed);
  }
}

TEST(ComposeSyntax, NamesTheMistypedAddress) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"Q2BBB-16?", "Q2BBB-16 is not a valid AX.25 address (SSID 0–15)."},
      {"Q2BBB-1-2?", "Q2BBB-1-2 has two SSIDs — an AX.25 address carries one."},
      {"Q2BBB/P-1; Q3CCC", "Q2BBB/P-1 is not a valid AX.25 address — a suffix like /P and an SSID cannot be combined."},
      {"Q2BBBBBB-1?", "Q2BBBBBB-1 is not a valid AX.25 address — the callsign part is at most 6 characters."},
      {"q2bbb-?", "Q2BBB- ends in a hyphen with no SSID behind it."},
      {"Q2BBB-X1?", "Q2BBB-X1 is not a valid AX.25 address — the SSID is a number from 0 to 15."},
      {"Q1AAA;Q2BBB-99 hello", "Q2BBB-99 is not a valid AX.25 address (SSID 0–15)."},
      {"Q1AAA;Q2BBB-99", "Q2BBB-99 is not a valid AX.25 address (SSID 0–15)."},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line.toStdString());
    const auto p = compose_syntax_problem(line);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->message, message);
    // The messages start with the faulty address, so the text before the first space is the
    // expected token, for example "Q2BBB-16".
    EXPECT_EQ(p->token, message.section(u' ', 0, 0));
    // A line that has a problem to report must not parse as well, or it could be sent despite the
    // message.
    EXPECT_FALSE(parse_compose_syntax(line).has_value());
  }
  // No problem is reported when the line is valid or is plain chat. "Q2BBB-99 hello" has neither a
  // relay nor a command, so its bad SSID is just text.
  for (const QString line : {"Q2BBB-99 hello", "10-4?", "Q2BBB?", "Q2BBB-99"}) {
    EXPECT_FALSE(compose_syntax_problem(line).has_value()) << line.toStdString();
  }
}

TEST(ComposeSyntax, CanonicalForms) {
  // Leading zeros go and SSID 0 is dropped altogether, so "Q1AAA-00" and "q1aaa" are one address.
  // An SSID out of range stays as typed; this step does not validate.
  const std::vector<std::pair<QString, QString>> addresses = {
      {" Q1AAA-01 ", "q1aaa-1"}, {"Q1AAA-0", "q1aaa"}, {"Q1AAA-00", "q1aaa"}, {"Q1AAA-16", "q1aaa-16"},
      {"#Group", "#group"},      {"", ""},            {"Q1AAA-15", "q1aaa-15"}};
  for (const auto& [in, out] : addresses) EXPECT_EQ(canonical_compose_address(in), out) << in.toStdString();
  // Empty hops vanish, but repeated ones stay, so that a check on the route can still see them.
  EXPECT_EQ(canonical_compose_route(" Q1AAA-0 ;; q2bbb "), "q1aaa;q2bbb");
  EXPECT_EQ(canonical_compose_route("a;a"), "a;a");
}

TEST(ComposeSyntax, BuildsLines) {
  // The last argument asks for brackets even though the mailbox argument is empty.
  const QString line = build_compose_syntax({"q1aaa"}, "q2bbb", DirectedCommand::MailboxWrite, "", "hi", true);
  EXPECT_EQ(line, "Q1AAA;Q2BBB#[]hi");
  // The caret belongs between the empty brackets, here at index 13; without brackets it goes to
  // the end of the line.
  EXPECT_EQ(compose_caret_for(line), line.indexOf(u'[') + 1);
  EXPECT_EQ(compose_caret_for("Q2BBB?"), 6);
  EXPECT_EQ(build_compose_syntax({}, "q2bbb", DirectedCommand::Alert, "", "wake up", false), "Q2BBB|wake up");
  EXPECT_EQ(build_compose_syntax({}, "q2bbb", DirectedCommand::SignalReport, "", "hello", false), "Q2BBB? hello");
  EXPECT_EQ(build_compose_syntax({}, "q2bbb", DirectedCommand::MailboxWrite, "", "", false), "Q2BBB#");
  // A routed chat keeps its body apart from the destination.
  EXPECT_EQ(build_compose_syntax({"q1aaa"}, "q2bbb", DirectedCommand::None, "", "hello", false), "Q1AAA;Q2BBB hello");
}

TEST(ComposeSyntax, ParseReadsBackWhatBuildWrote) {
  // The fixed seed gives the same 400 lines on each run, so a failure can be repeated.
  std::mt19937 random(47);
  const QStringList calls = {"q1aaa", "q2bbb-7", "w9xyz", "k1abc-15", "n0cal"};
  // Several words hold characters that also have a meaning in the syntax, such as ";", "-" and
  // "?", to show that a body or argument keeps them as text.
  const QStringList words = {"hello", "qsl 73", "a;b", "x-y", "?"};
  const std::vector<DirectedCommand> commands = {
      DirectedCommand::None,     DirectedCommand::SignalReport, DirectedCommand::Repeat,
      DirectedCommand::Location, DirectedCommand::Alert,        DirectedCommand::MailboxWrite,
      DirectedCommand::MailboxRead, DirectedCommand::HeardList, DirectedCommand::Wake};
  auto pick = [&](const QStringList& list) { return list.at(static_cast<int>(random() % list.size())); };
  for (int i = 0; i < 400; ++i) {
    ComposeSyntax x;
    const int relays = static_cast<int>(random() % 3);
    for (int r = 0; r < relays; ++r) x.relays << pick(calls);
    x.destination = pick(calls);
    x.command = commands.at(random() % commands.size());
    // Without a relay or a command the line would be plain chat, which the parser turns down, so
    // one relay is added.
    if (x.command == DirectedCommand::None && x.relays.isEmpty()) x.relays << "q1aaa";
    const bool bracket = x.command == DirectedCommand::MailboxWrite || x.command == DirectedCommand::MailboxRead;
    if (bracket && random() % 2) {
      // A "]" inside the argument would close it early and could not be read back.
      x.argument = pick(words).remove(u']');
      x.bracketed = true;
    }
    if (random() % 3) x.body = pick(words);
    // The flag is false here, so a filled argument alone has to bring out the brackets.
    const QString line = build_compose_syntax(x.relays, x.destination, x.command, x.argument, x.body, false);
    SCOPED_TRACE(line.toStdString());
    EXPECT_EQ(parse_compose_syntax(line), x);
  }
}

}  // namespace
