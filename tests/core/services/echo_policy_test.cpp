/*
 * Checks the two text forms of an echo request, the test that tells a directed command from plain
 * text, and the gate that decides whether a station gets its echo. The gate takes the time as an
 * argument, so the tests step from t0 without sleeping. They call admit where the answer has to
 * count against later requests, and check where just the verdict matters.
 */
#include "core/services/echo_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = EchoGate::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(EchoRequestForm, EncodeAndDecode) {
  // The delay is held to 0 to 60 seconds when written: -5 gives 0 and 90 gives 60. Without a delay
  // nothing stands before the newline.
  EXPECT_EQ(encode_echo_request({30s, "hello"}), "30\nhello");
  EXPECT_EQ(encode_echo_request({std::nullopt, "hello"}), "\nhello");
  EXPECT_EQ(encode_echo_request({-5s, "x"}), "0\nx");
  EXPECT_EQ(encode_echo_request({90s, "x"}), "60\nx");
  struct Case {
    std::string_view argument;
    bool ok;
    std::optional<std::chrono::seconds> delay;
    std::string_view text;
  };
  // The first newline splits delay from text, so it is required, and later ones belong to the
  // text. Three digits are read and capped, 120 giving 60, while the four digits of 1200 are
  // refused outright. An empty text after the newline still reads.
  const Case cases[] = {
      {"\nhello", true, std::nullopt, "hello"},
      {"30\nhello", true, 30s, "hello"},
      {"120\nhi", true, 60s, "hi"},
      {"1200\nhi", false, std::nullopt, ""},
      {"1a\nhi", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"hello", false, std::nullopt, ""},
      {"5\nline one\nline two", true, 5s, "line one\nline two"},
      {"0\n", true, 0s, ""},
  };
  for (const auto& c : cases) {
    const auto read = decode_echo_request(c.argument);
    ASSERT_EQ(read.has_value(), c.ok) << c.argument;
    if (!read) continue;
    EXPECT_EQ(read->delay, c.delay) << c.argument;
    EXPECT_EQ(read->text, c.text) << c.argument;
  }
}

TEST(EchoDelayForm, FormatAndParse) {
  EXPECT_EQ(format_echo_delay_form(0s, "hi"), "{0}hi");
  EXPECT_EQ(format_echo_delay_form(75s, "hi"), "{60}hi");
  EXPECT_EQ(format_echo_delay_form(-1s, "hi"), "{0}hi");
  struct Case {
    std::string_view body;
    bool ok;
    long delay;
    std::string_view text;
  };
  // Spaces before the brace are skipped but those after it stay in the text. The braces need one
  // to three digits: 999 is capped at 60, 1234 is refused.
  const Case cases[] = {
      {"{0}hi", true, 0, "hi"},       {"{999}hi", true, 60, "hi"}, {"   {12} hi", true, 12, " hi"},
      {"{}hi", false, 0, ""},         {"{1234}hi", false, 0, ""},  {"{1x}hi", false, 0, ""},
      {"x{1}hi", false, 0, ""},       {"{12", false, 0, ""},       {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    const auto read = parse_echo_delay_form(c.body);
    ASSERT_EQ(read.has_value(), c.ok) << c.body;
    if (!read) continue;
    EXPECT_EQ(read->delay.count(), c.delay);
    EXPECT_EQ(read->text, c.text);
  }
}

TEST(EchoCommandTest, DirectedCommandsAreRecognised) {
  struct Case {
    std::string_view text;
    bool command;
  };
  // The sign has to follow the first word directly: "hello world?" has it after the second and is
  // plain text, as are words followed by a comma or colon. Leading spaces and letter case make no
  // difference.
  const Case cases[] = {
      {"allcall? are you there", true}, {"  Q9ABC# file.txt", true}, {"CQCQCQ|", true},
      {"q9abc, hello", false},          {"q9abc: hello", false},     {"?q9abc", false},
      {"", false},                      {"    ", false},             {"hello there", false},
      {"hello world?", false},          {"q9abc-7&", false},          {"h\xC3\xA9llo?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(echo_text_is_command(c.text), c.command) << c.text;
}

TEST(EchoGate, OrderOfRefusals) {
  EchoOptions options;
  EXPECT_EQ(EchoGate(options).check("q9abc", "hi", false, t0), EchoVerdict::not_offered);
  options.enabled = true;
  options.max_text_bytes = 4;
  // The callback compares with lower case, yet K1BAD is turned away below, so the gate folds the
  // station before asking.
  options.allow = [](std::string_view who) { return who != "k1bad"; };
  EchoGate gate(options);
  EXPECT_EQ(gate.check("K1BAD", "hi", false, t0), EchoVerdict::not_offered);
  // This text is relayed, a command and over four bytes at once. Clearing one cause at a time
  // shows which refusal comes first: relayed, then command, then too long. Exactly four bytes
  // pass.
  EXPECT_EQ(gate.check("q9abc", "allcall? long text", true, t0), EchoVerdict::relayed);
  EXPECT_EQ(gate.check("q9abc", "allcall? long text", false, t0), EchoVerdict::command);
  EXPECT_EQ(gate.check("q9abc", "hello", false, t0), EchoVerdict::too_long);
  EXPECT_EQ(gate.check("q9abc", "hell", false, t0), EchoVerdict::admit);
  EXPECT_EQ(echo_refusal_text(EchoVerdict::too_soon), "asked too soon, wait a little");
  EXPECT_EQ(echo_refusal_text(EchoVerdict::relayed), "not repeating relayed messages");
  EXPECT_EQ(echo_refusal_text(EchoVerdict::admit), "");
  EXPECT_EQ(echo_refusal_text(static_cast<EchoVerdict>(42)), "");
}

TEST(EchoGate, IntervalAndDuplicateWindow) {
  EchoOptions options;
  options.enabled = true;
  options.station_interval_s = 60;
  EchoGate gate(options);
  EXPECT_EQ(gate.admit("Q9ABC", "one", false, t0), EchoVerdict::admit);
  // The interval ends at exactly 60 s: 59 s is too soon and 60 s is admitted. It is kept per
  // station, whatever the letter case.
  EXPECT_EQ(gate.check("q9abc", "two", false, t0 + 59s), EchoVerdict::too_soon);
  EXPECT_EQ(gate.check("k1xyz", "two", false, t0 + 59s), EchoVerdict::admit);
  EXPECT_EQ(gate.admit("q9Abc", "two", false, t0 + 60s), EchoVerdict::admit);

  options.station_interval_s = 0;
  options.duplicate_window_s = 300;
  EchoGate dup(options);
  EXPECT_EQ(dup.admit("Q9ABC", "same", false, t0), EchoVerdict::admit);
  // A repeat is the same station in any case with byte-identical text, so "Same" passes. At
  // exactly 300 s the window is over.
  EXPECT_EQ(dup.check("q9abc", "same", false, t0 + 299s), EchoVerdict::duplicate);
  EXPECT_EQ(dup.check("q9abc", "Same", false, t0 + 299s), EchoVerdict::admit);
  EXPECT_EQ(dup.check("q9abc", "same", false, t0 + 300s), EchoVerdict::admit);
  EXPECT_EQ(dup.station_count(), 0u);  // no interval: no per-station entries
}

TEST(EchoGate, FloodOfForgedStationsStaysBounded) {
  EchoOptions options;
  options.enabled = true;
  options.station_interval_s = 3600;
  options.duplicate_window_s = 3600;
  EchoGate gate(options);
  int admitted = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string station = "f" + std::to_string(i) + "x";
    // The last request comes at 14999 ms, far inside the 3600 s interval, so the second and third
    // tries of each station must fail. A full table that forgot the newest station, or refused new
    // ones, would move the total away from 5000.
    for (int again = 0; again < 3; ++again)
      if (gate.admit(station, "text", false, t0 + std::chrono::milliseconds{i * 3 + again}) == EchoVerdict::admit)
        ++admitted;
    ASSERT_LE(gate.station_count(), EchoGate::kMaxStations);
    ASSERT_LE(gate.recent_count(), EchoGate::kMaxRecent);
  }
  EXPECT_EQ(admitted, 5000);  // one echo per station inside the interval
}

}  // namespace
}  // namespace tandrel
