/*
 * Covers the settings for echoing messages on request and the texts such requests travel in.
 * Settings are loaded from an ini file with limits applied, saved back, and turned into the
 * options a session works with. Requests are parsed from a command and its argument, then written
 * out in a form for the air and a form for stored actions. The stored form can be turned back into
 * a command and text.
 */
#include "desktop/profile/echo_settings.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;
using tandrel::DirectedCommand;
using std::chrono::seconds;

TEST(EchoSettings, LoadsWithDefaultsAndClamps) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> keys;
    EchoSettings expected;
  };
  // The mode is read without regard to case or surrounding blanks, and an unknown word falls back
  // to everyone. Stations are trimmed and lowered before duplicates are dropped, so " N0CALL" and
  // "n0call " become one entry. The interval is held to 0..3600 s and the duplicate window to
  // 0..120 min.
  const std::vector<Case> cases = {
      {"empty file", {}, {EchoFor::Everyone, {}, 30, 5, true, true}},
      {"Listed with blanks", {{"relay/echo_for", "  Listed "}}, {EchoFor::Listed, {}, 30, 5, true, true}},
      {"NONE in capitals", {{"relay/echo_for", "NONE"}}, {EchoFor::Nobody, {}, 30, 5, true, true}},
      {"another word", {{"relay/echo_for", "friends"}}, {EchoFor::Everyone, {}, 30, 5, true, true}},
      {"stations folded and deduplicated",
       {{"relay/echo_stations", QStringList{" N0CALL", "n0call ", "  ", "Q9ABC-7"}}},
       {EchoFor::Everyone, {"n0call", "q9abc-7"}, 30, 5, true, true}},
      {"limits clamped",
       {{"relay/echo_station_interval_s", 9999}, {"relay/echo_duplicate_min", 500}},
       {EchoFor::Everyone, {}, 3600, 120, true, true}},
      {"negative limits", {{"relay/echo_station_interval_s", -5}, {"relay/echo_duplicate_min", -1}},
       {EchoFor::Everyone, {}, 0, 0, true, true}},
      {"flags", {{"relay/echo_one_transmission", false}, {"relay/echo_count_budget", false}},
       {EchoFor::Everyone, {}, 30, 5, false, false}},
  };
  for (const Case& c : cases) {
    ScratchRoot s;
    QSettings settings(s.base() + "/echo.ini", QSettings::IniFormat);
    for (const auto& [k, v] : c.keys) settings.setValue(k, v);
    EXPECT_EQ(loadEchoSettings(settings), c.expected) << c.name;
  }
}

// Limits apply on loading only: 4000 reaches the file unchanged and comes back as 3600.
TEST(EchoSettings, SavesAsGivenAndLoadsBack) {
  ScratchRoot s;
  const QString file = s.base() + "/echo.ini";
  const EchoSettings echo{EchoFor::Listed, {"n0call", "q9abc"}, 4000, 7, false, true};
  {
    QSettings settings(file, QSettings::IniFormat);
    saveEchoSettings(settings, echo);
  }
  const std::string text = readText(file);
  EXPECT_NE(text.find("echo_for=listed"), std::string::npos);
  EXPECT_NE(text.find("echo_station_interval_s=4000"), std::string::npos);  // save does not clamp
  EXPECT_NE(text.find("echo_stations=n0call, q9abc"), std::string::npos);
  QSettings settings(file, QSettings::IniFormat);
  EchoSettings back = echo;
  back.stationIntervalSeconds = 3600;
  EXPECT_EQ(loadEchoSettings(settings), back);
  // A value outside the enum is written as the same word that an unknown word is read as.
  EXPECT_EQ(echoForValue(static_cast<EchoFor>(9)), "everyone");
}

TEST(EchoSettings, OptionsForTheSessions) {
  EchoSettings listed{EchoFor::Listed, {}, -3, 2, true, false};
  auto o = echoOptionsFor(listed);
  EXPECT_FALSE(o.enabled);  // listed with nobody listed: nobody may ask
  listed.stations = {"n0call", "q9abc-7"};
  o = echoOptionsFor(listed);
  // The callback is used after this, so it must hold its own list and not refer to the settings it
  // was made from.
  listed.stations.clear();  // the test keeps its own copy
  ASSERT_TRUE(o.enabled);
  ASSERT_TRUE(o.allow);
  EXPECT_TRUE(o.allow("n0call"));
  // A listed call without a suffix admits its suffixed forms too, but a listed q9abc-7 does not
  // admit plain q9abc.
  EXPECT_TRUE(o.allow("n0call-5"));
  EXPECT_TRUE(o.allow("q9abc-7"));
  EXPECT_FALSE(o.allow("q9abc"));
  EXPECT_FALSE(o.allow("k1xyz"));
  EXPECT_EQ(o.station_interval_s, 0);
  // The setting is in minutes and the option in seconds: 2 becomes 120. The negative interval
  // above is lifted to 0.
  EXPECT_EQ(o.duplicate_window_s, 120);
  EXPECT_EQ(o.max_text_bytes, 256u);
  EXPECT_FALSE(o.count_against_budget);

  o = echoOptionsFor({EchoFor::Everyone, {"n0call"}, 30, 5, false, true});
  EXPECT_TRUE(o.enabled);
  // With everyone admitted the callback is left empty, though a station is listed, so callers must
  // test it before calling.
  EXPECT_FALSE(o.allow);
  // Zero stands for no limit of one transmission; with that setting on, the limit is 256 bytes.
  EXPECT_EQ(o.max_text_bytes, 0u);
  EXPECT_TRUE(o.count_against_budget);
  EXPECT_FALSE(echoOptionsFor({EchoFor::Nobody, {"n0call"}, 30, 5, true, true}).enabled);
}

TEST(EchoSettings, ReadingRequests) {
  struct Case {
    DirectedCommand command;
    const char* argument;
    bool valid;
    int delay;  // -1: none
    const char* text;
  };
  // Braces are a delay only for the delayed command; a plain repeat keeps {30} as text. A delay of
  // 90 is cut to 60, and text without braces gets 15. A request with no text left is invalid, and
  // so is the lone 45, while 1234 passes as text.
  const Case cases[] = {
      {DirectedCommand::Repeat, "   ", false, -1, ""},
      {DirectedCommand::Repeat, "  hello all", true, -1, "hello all"},
      {DirectedCommand::Repeat, "{30}hi", true, -1, "{30}hi"},
      {DirectedCommand::DelayedRepeat, "{30}net at 8", true, 30, "net at 8"},
      {DirectedCommand::DelayedRepeat, "{90}net", true, 60, "net"},
      {DirectedCommand::DelayedRepeat, "{30}  ", false, -1, ""},
      {DirectedCommand::DelayedRepeat, " 45 ", false, -1, ""},
      {DirectedCommand::DelayedRepeat, "1234", true, 15, "1234"},
      {DirectedCommand::DelayedRepeat, "meet on 146.52", true, 15, "meet on 146.52"},
      {DirectedCommand::SignalReport, "hello", false, -1, ""},
  };
  for (const Case& c : cases) {
    const EchoAsk ask = readEchoAsk(c.command, c.argument);
    EXPECT_EQ(ask.valid, c.valid) << c.argument;
    // A missing delay becomes -1, which keeps it apart from a delay of zero.
    EXPECT_EQ(ask.delay ? int(ask.delay->count()) : -1, c.delay) << c.argument;
    EXPECT_EQ(ask.text.toStdString(), c.text) << c.argument;
  }
}

TEST(EchoSettings, WritingRequests) {
  const EchoAsk delayed{true, seconds(20), "net tonight"};
  EXPECT_EQ(fsqEchoBody(delayed, true), "{20}net tonight");
  EXPECT_EQ(fsqEchoBody(delayed, false), "net tonight");
  // The stored form puts the seconds on a first line of their own; with no delay that line is
  // empty but its line feed stays.
  EXPECT_EQ(echoActionArgument(delayed), "20\nnet tonight");
  EXPECT_EQ(echoActionArgument({true, std::nullopt, "now"}), "\nnow");

  struct Row {
    const char* argument;
    DirectedCommand command;
    const char* text;
  };
  // The first line is split off only if it is empty or a number. So "hello\nthere" stays whole,
  // and the 20 returns as a {20} prefix on the text.
  const Row rows[] = {
      {"\nhello", DirectedCommand::Repeat, "hello"},
      {"20\nnet tonight", DirectedCommand::DelayedRepeat, "{20}net tonight"},
      {"a whole sentence without a line feed", DirectedCommand::Repeat, "a whole sentence without a line feed"},
      {"hello\nthere", DirectedCommand::Repeat, "hello\nthere"},
  };
  for (const Row& r : rows) {
    const auto [command, text] = echoRowFromArgument(r.argument);
    EXPECT_EQ(command, r.command) << r.argument;
    EXPECT_EQ(text.toStdString(), r.text) << r.argument;
  }
}

}  // namespace
