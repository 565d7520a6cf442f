/*
 * Tests how automatic answers from other stations become readable sentences. A message row is
 * first recognized as an answer by its body, transport, id and status, then its values are taken
 * out, and the text functions word them from the operator's side. The covered answers are signal
 * reports, heard lists and the status of requested actions. One function also looks across many
 * rows and counts how many stations answered each request.
 */
#include "desktop/engine/words/service_traffic_label.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desktop/engine/radio/reception_evidence.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using transport::LinkTransportKind;

// An incoming answer from W1AW. FSQ rows are recognized by their body alone; the other transports
// also need the command and a status of 0, so those are filled in here.
ConversationMessage answer(const std::string& body, LinkTransportKind kind = LinkTransportKind::fsq) {
  ConversationMessage m;
  m.id = "rx-1";
  m.source = "w1aw";
  m.dest = "ab1cd";
  m.body = body;
  m.incoming = true;
  m.transport_kind = kind;
  if (kind != LinkTransportKind::fsq) {
    m.command = DirectedCommand::SignalReport;
    m.ax_action_status = 0;
  }
  return m;
}

// The forms the answering side writes, and the near misses that are no answer.
TEST(StationAnswers, SignalReportFormsAndNearMisses) {
  struct Case {
    std::string body;
    LinkTransportKind kind;
    bool answer;
    // Empty when the other side answered but gave no figure, which is still an answer.
    std::optional<double> snr;
    std::optional<double> offset;
  };
  const auto hx = LinkTransportKind::hx48;
  const auto fsq = LinkTransportKind::fsq;
  // Each transport has its own wording. The FSQ form ignores case and outer spaces but needs the
  // space before "db", takes ASCII digits, and limits the value to -40 to 60, so 72 becomes 60.
  // The forms of the other transport are matched exactly, including case, and the FSQ form is not
  // accepted there.
  const std::vector<Case> cases = {
      {"snr=7 db", fsq, true, 7.0, std::nullopt},
      {"  SNR=-12 DB ", fsq, true, -12.0, std::nullopt},
      {"snr=? db", fsq, true, std::nullopt, std::nullopt},
      {"snr=72 db", fsq, true, 60.0, std::nullopt},
      {"snr=-55 db", fsq, true, -40.0, std::nullopt},
      {"snr=7db", fsq, false, std::nullopt, std::nullopt},
      {"snr=٣ db", fsq, false, std::nullopt, std::nullopt},
      {"snr +7.5 dB", hx, true, 7.5, std::nullopt},
      {"snr -3.0 dB, offset +12.4 Hz", hx, true, -3.0, 12.4},
      {"SNR +7.5 dB", hx, false, std::nullopt, std::nullopt},
      {"no calibrated snr, offset -0.4 Hz", hx, true, std::nullopt, -0.4},
      {"heard, no calibrated measurement", hx, true, std::nullopt, std::nullopt},
      {"heard, no calibrated measurement!", hx, false, std::nullopt, std::nullopt},
      {"W1AW heard you at 4 dB", hx, true, 4.0, std::nullopt},
      {"W1AW heard you at +4.0 dB, offset -7.0 Hz", hx, true, 4.0, -7.0},
      {"W1AW heard you, but could not measure the signal", hx, true, std::nullopt, std::nullopt},
      {"W1AW heard you, but could not measure the Signal", hx, false, std::nullopt, std::nullopt},
      {"heard you at 4 dB", hx, false, std::nullopt, std::nullopt},
      {"snr=7 db", hx, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = signal_report_answer(answer(c.body, c.kind));
    // Stops on a mismatch, since the values below are read from the reply.
    ASSERT_EQ(reply.has_value(), c.answer);
    EXPECT_EQ(carries_signal_report_answer(answer(c.body, c.kind)), c.answer);
    if (!reply) continue;
    EXPECT_EQ(reply->snr_db, c.snr);
    EXPECT_EQ(reply->offset_hz, c.offset);
  }
  // Only a settled answer (status 0) of a signal-report request is a report.
  ConversationMessage accepted = answer("snr +7.5 dB", hx);
  accepted.ax_action_status = 1;
  EXPECT_FALSE(signal_report_answer(accepted));
  ConversationMessage request = answer("snr +7.5 dB", hx);
  // The id marks this row as a request, so a body that reads like a report does not make it an
  // answer.
  request.id = "act-req-9";
  EXPECT_FALSE(signal_report_answer(request));
}

TEST(StationAnswers, SentencesAndOffsetTips) {
  EXPECT_EQ(signal_report_answer_text(answer("snr=7 db")), "W1AW heard you at 7 dB");
  EXPECT_EQ(signal_report_answer_text(answer("snr=? db")), "W1AW heard you, but could not measure the signal");
  EXPECT_EQ(signal_report_answer_text(answer("hello")), "");
  ConversationMessage own = answer("snr=-3 db");
  // An automatic reply sent from here turns the sentence round: "You heard" in place of "heard
  // you".
  own.incoming = false;
  own.role = MessageRole::automatic;
  own.dest = "k2xyz";
  // The value was measured on the signal that arrived here, so through relays it describes the
  // last hop alone. The first entry, trimmed, is the relay nearest to this station.
  own.relay_via = " q1aaa ;q2bbb";
  EXPECT_EQ(signal_report_answer_text(own), "You heard K2XYZ through Q1AAA: the last hop, Q1AAA to you, at -3 dB");
  own.relay_via.reset();
  own.dest.reset();
  EXPECT_EQ(signal_report_answer_text(own), "You heard the station at -3 dB");
  const auto hx = LinkTransportKind::hx48;
  // Offsets are rounded to whole hertz with halves away from zero, so 12.5 gives +13 and -2.5
  // gives -3. A result of zero has no sign.
  EXPECT_EQ(signal_report_offset_tip(answer("no calibrated snr, offset +12.5 Hz", hx)),
            "Frequency offset they measured on your signal: +13 Hz");
  EXPECT_EQ(signal_report_offset_tip(answer("no calibrated snr, offset -0.4 Hz", hx)),
            "Frequency offset they measured on your signal: 0 Hz");
  EXPECT_EQ(signal_report_offset_tip(answer("snr -1.0 dB, offset -2.5 Hz", hx)),
            "Frequency offset they measured on your signal: -3 Hz");
  EXPECT_EQ(signal_report_offset_tip(answer("snr -1.0 dB", hx)), "");
}

TEST(StationAnswers, CountsAnswersPerRequest) {
  const auto at = [](int s) { return WallTime(std::chrono::seconds(s)); };
  ConversationMessage first;
  first.id = "req-1";
  first.command = DirectedCommand::SignalReport;
  first.dest = "#club";
  first.timestamp = at(100);
  ConversationMessage second = first;
  second.id = "req-2";
  second.timestamp = at(200);
  // Sent before either request, so it belongs to none and is not counted.
  ConversationMessage early = answer("snr=1 db");
  early.timestamp = at(50);
  ConversationMessage a1 = answer("snr=2 db");
  a1.timestamp = at(120);
  // The same station answering again still counts once.
  ConversationMessage a1again = a1;
  a1again.timestamp = at(130);
  ConversationMessage b1 = answer("snr=3 db");
  b1.source = "k2xyz";
  b1.timestamp = at(150);
  ConversationMessage c2 = answer("snr=4 db");
  c2.timestamp = at(250);
  // The rows are deliberately out of order and include a null pointer, which must be skipped. By
  // time, W1AW at 120 and K2XYZ at 150 belong to req-1, and W1AW at 250 belongs to req-2, the
  // newer request by then.
  const auto counts = signal_report_answer_counts({&second, &early, &a1, nullptr, &a1again, &b1, &first, &c2});
  EXPECT_EQ(counts, (std::map<std::string, int>{{"req-1", 2}, {"req-2", 1}}));
  EXPECT_EQ(signal_report_answered_note(first, 2), "2 stations answered");
  EXPECT_EQ(signal_report_answered_note(first, 1), "1 station answered");
  EXPECT_EQ(signal_report_answered_note(first, 0), "");
  // A request to one station has one possible answerer, so the number is left out.
  first.dest = "w1aw";
  EXPECT_EQ(signal_report_answered_note(first, 3), "answered");
}

TEST(StationAnswers, HeardListAnswers) {
  ConversationMessage none = answer("Heard: none");
  ASSERT_TRUE(heard_list_answer_stations(none));
  // An empty list is an answer that names nobody, which differs from the missing value for "Heard"
  // without its colon.
  EXPECT_TRUE(heard_list_answer_stations(none)->isEmpty());
  EXPECT_EQ(heard_list_answer_text(none), "W1AW's heard list: no stations");
  EXPECT_TRUE(heard_list_answer_lines(none).isEmpty());
  EXPECT_FALSE(heard_list_answer_stations(answer("Heard")));
  std::string body = "Heard:";
  for (int i = 0; i < 21; ++i) body += "\nk" + std::to_string(i) + "abc,10m ago,-4.5";
  ConversationMessage many = answer(body);
  const auto stations = heard_list_answer_stations(many);
  ASSERT_TRUE(stations);
  EXPECT_EQ(stations->size(), 21);
  // The one-line text names 8 of the 21 stations and counts the other 13.
  EXPECT_TRUE(heard_list_answer_text(many).endsWith(" +13 more"));
  const QStringList lines = heard_list_answer_lines(many);
  // A heading, 20 stations and the closing "+1 more".
  ASSERT_EQ(lines.size(), 22);
  EXPECT_EQ(lines.front(), "W1AW hears:");
  EXPECT_EQ(lines.back(), "+1 more");
  // Ten minutes before the row's own time, rounded half away from zero.
  many.timestamp = WallTime(std::chrono::hours(24 * 365 * 50));
  EXPECT_EQ(heard_list_answer_lines(many).at(1), "K0ABC heard at -5 dB at 2019-12-19 23:50 UTC");
}

TEST(StationAnswers, ActionStatusWords) {
  ConversationMessage row = answer("", LinkTransportKind::ax25);
  row.command = DirectedCommand::MailboxRead;
  // The first text is for the station that asked, the second for the one that was asked, hence
  // "their operator's approval" against "your approval". A status without its own words is shown
  // by number.
  const std::vector<std::pair<int, std::pair<const char*, const char*>>> table = {
      {0, {"", ""}},
      {1, {"accepted — they will act on it", "accepted"}},
      {2, {"they had nothing to send", "answered: nothing to send"}},
      {6, {"refused: their station limits how often it can be asked — wait a minute, then retry",
           "refused: they asked too often"}},
      {9, {"refused: too large to send this way", "refused: too large to send this way"}},
      {14, {"waiting for their operator's approval", "waiting for your approval"}},
      {77, {"status 77", "status 77"}},
  };
  for (const auto& [status, words] : table) {
    row.ax_action_status = static_cast<std::uint8_t>(status);
    EXPECT_EQ(action_status_text(row), words.first) << status;
    EXPECT_EQ(served_action_status_text(row), words.second) << status;
  }
  // Without a status the row is no action answer at all, unlike status 0, which just has no words.
  row.ax_action_status.reset();
  EXPECT_EQ(action_status_text(row), "");
  EXPECT_FALSE(is_station_action_answer(row));
}

}  // namespace
