/*
 * Checks how a received row is turned into what the pages show of it: the conversation it is filed
 * under, the relay that carried it, the station actually heard, link quality, speed, route marks
 * and the newest figure for each link. Most tests build rows with one helper, change a few fields
 * and compare the text or key that comes back. Keys come back in lower case and relay names for
 * display in upper case. An empty string is the answer where a row has nothing to show.
 */
#include "desktop/engine/radio/reception_evidence.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

// The default source is in capitals so that the lower-case keys expected below prove the folding.
// Passing std::nullopt leaves the row without an addressee.
ConversationMessage received(std::optional<std::string> dest, std::string source = "Q2BBB") {
  ConversationMessage m;
  m.incoming = true;
  m.source = std::move(source);
  m.dest = std::move(dest);
  return m;
}

WallTime at(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

TEST(ReceptionEvidence, IncomingConversation) {
  // The second name belongs to AX.25: ME-7 on an AX.25 row is this station, while me-7 on a row
  // with the default transport is somebody else and gives no conversation.
  const OwnNames own{"me", "me-7"};
  auto group = received("x");
  // The group thread decides over the addressee: dest is "x", yet the row is filed under "#net".
  group.group_thread = "#Net";
  auto ax = received("ME-7");
  ax.transport_kind = transport::LinkTransportKind::ax25;
  auto relayed = received("me");
  relayed.relayed_from = "Q3CCC";
  const std::vector<std::pair<ConversationMessage, QString>> cases = {
      {received("CQCQCQ"), "allcall"},     {received("AllCall"), "allcall"}, {received("#Club"), "#club"},
      {received("@Ops"), "@ops"},          {received("q9zzz"), ""},          {received(std::nullopt), "allcall"},
      {received(" ME "), "q2bbb"},         {group, "#net"},                  {ax, "q2bbb"},
      {relayed, "q3ccc"},                  {received("me-7"), ""},
  };
  for (const auto& [row, conversation] : cases) {
    EXPECT_EQ(incoming_conversation(row, own), conversation) << row.dest.value_or("-");
  }
  // With an empty own name the addressee is not held against the row: the same q9zzz row that gave
  // nothing above is now filed under its sender.
  EXPECT_EQ(incoming_conversation(received("q9zzz"), QString()), "q2bbb");
}

TEST(ReceptionEvidence, CarryingRelay) {
  auto trailing = received("me", "q2bbb");
  // The last name in the list is the carrying relay, and the trailing separator does not count as
  // an empty last name, so the answer is Q4DDD.
  trailing.relay_via = "q1aaa;q4ddd;";
  // Source and origin are the same station once trimmed and folded, so no relay can be named from
  // them.
  auto sameCase = received("me", " q2bbb ");
  sameCase.relayed_from = "Q2BBB";
  auto differs = received("me", "q1aaa");
  differs.relayed_from = "q2bbb";
  auto via = received("me");
  via.ax_via = " wide1-1 ";
  // Same path as the row above but outgoing: neither a carrying relay nor a heard station is
  // reported for it.
  auto sent = via;
  sent.incoming = false;
  const std::vector<std::pair<ConversationMessage, QString>> cases = {
      {trailing, "Q4DDD"}, {sameCase, ""}, {differs, "Q1AAA"}, {via, "WIDE1-1"}, {sent, ""}, {received("me"), ""}};
  for (const auto& [row, relay] : cases) EXPECT_EQ(carrying_relay(row), relay);
  // The station heard: the relay of a relayed row, whichever field names
  // it; else the source. The origin is never the station heard.
  auto hxRelayed = received("me", "q2bbb");
  // Here source and origin agree, so only relay_via tells that q1aaa was the station on the air.
  // In sameCase nothing names a relay, and the answer is empty, not the origin.
  hxRelayed.relayed_from = "q2bbb";
  hxRelayed.relay_via = "q1aaa";
  const std::vector<std::pair<ConversationMessage, QString>> heard = {
      {differs, "q1aaa"}, {via, "wide1-1"}, {hxRelayed, "q1aaa"}, {sameCase, ""}, {received("me", " Q2BBB "), "q2bbb"},
      {sent, ""}};
  for (const auto& [row, station] : heard) EXPECT_EQ(heard_station(row), station);
  const auto arrival = relayed_arrival(differs);
  ASSERT_TRUE(arrival.has_value());
  EXPECT_EQ(arrival->origin_key, "q2bbb");
  EXPECT_EQ(arrival->relay, "Q1AAA");
  EXPECT_FALSE(relayed_arrival(received("me")).has_value());
}

TEST(ReceptionEvidence, LinkQualityBadge) {
  // The colour follows the exact value and the number is rounded: 79.6 prints 80 but keeps the
  // middle colour, and 49.9 prints 50 but keeps the lowest one. Values outside 0 to 100 are
  // clamped, so 120 prints 100 and -4 prints 0.
  const std::vector<std::tuple<double, const char*, const char*>> cases = {
      {79.6, "#9a6700", "80"}, {80.0, "#16794b", "80"}, {120.0, "#16794b", "100"},
      {-4.0, "#b42318", "0"},  {49.9, "#b42318", "50"}, {50.0, "#9a6700", "50"}};
  for (const auto& [q, colour, number] : cases) {
    auto m = received("me");
    m.link_quality = q;
    const QString html = reception_link_quality_html(m);
    EXPECT_TRUE(html.contains(QString("background-color:%1;").arg(colour))) << q;
    EXPECT_TRUE(html.contains(QString("&nbsp;%1%&nbsp;").arg(number))) << q;
  }
  auto sent = received("me");
  sent.incoming = false;
  sent.link_quality = 90;
  EXPECT_EQ(reception_link_quality_html(sent), "");
}

TEST(ReceptionEvidence, SpeedAndAirTime) {
  auto m = received("me");
  // 20 characters in 4 s are 5 a second, or 300 a minute, which is 60 words of five characters. At
  // 2 s the rate is 10, printed without a decimal.
  m.body = std::string(20, 'x');
  m.rx_seconds = 4.0;
  EXPECT_EQ(realized_speed_html(m), "5.0 ch/s (60 wpm)");
  m.rx_seconds = 2.0;
  EXPECT_EQ(realized_speed_html(m), "10 ch/s (120 wpm)");
  EXPECT_EQ(request_air_time_text(m), "");
  auto request = received("me");
  request.command = DirectedCommand::SignalReport;
  request.rx_seconds = 1.24;
  EXPECT_EQ(request_air_time_text(request), "1.2 s on air");
  // An unknown command gets no air time even with a duration; neither does a known one whose
  // duration is zero.
  request.command = DirectedCommand::Unknown;
  EXPECT_EQ(request_air_time_text(request), "");
  request.command = DirectedCommand::SignalReport;
  request.rx_seconds = 0.0;
  EXPECT_EQ(request_air_time_text(request), "");
}

TEST(ReceptionEvidence, JourneyMarks) {
  ConversationMessage m;
  m.dest = "q3ccc";
  m.relay_via = "q1aaa;q2bbb";
  m.relay_progress = 2;
  m.carried_at = at(1'700'000'000'000);
  m.end_to_end = 1;
  m.delivered_at = at(1'700'000'060'000);
  m.carried_evidence = RouteEvidenceKind::relay_overheard;
  m.delivered_evidence = RouteEvidenceKind::destination_receipt;
  // The expected times go through the same local-time conversion, so the test holds in any time
  // zone. The two instants are 60 s apart, so swapped times would show.
  const QString carried = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000).toString("HH:mm");
  const QString delivered = QDateTime::fromMSecsSinceEpoch(1'700'000'060'000).toString("HH:mm");
  EXPECT_EQ(route_evidence_text(m), QString("via Q1AAA;Q2BBB · carried %1 · delivered %2").arg(carried, delivered));
  EXPECT_EQ(route_evidence_tip(m), "Carried: this station overheard the relay retransmitting it.\n"
                                   "Delivered: the destination sent a receipt.");
  // Without progress the text drops both marks although their times are still set, while the tip
  // keeps the line about the receipt.
  m.relay_progress = 0;
  EXPECT_EQ(route_evidence_text(m), "via Q1AAA;Q2BBB");
  EXPECT_TRUE(route_evidence_tip(m).startsWith("Sent through the named route."));
  EXPECT_TRUE(route_evidence_tip(m).endsWith("Delivered: the destination sent a receipt."));
  // The route is what the tip hangs on: without it the tip is empty, whatever evidence the row
  // still holds.
  m.relay_via.reset();
  EXPECT_EQ(route_evidence_tip(m), "");

  // An FSQ chat its addressee cannot confirm says so where it says carried;
  // a confirmed one, a request, or another waveform's chat does not.
  ConversationMessage fsq;
  fsq.dest = "q3ccc";
  fsq.relay_via = "q1aaa";
  fsq.relay_progress = 2;
  // carried_at is still unset here, so the text says carried without a time; setting it below adds
  // the time.
  fsq.carried_evidence = RouteEvidenceKind::relay_overheard;
  EXPECT_EQ(route_evidence_text(fsq), "via Q1AAA · carried; an FSQ station does not confirm relayed chats");
  EXPECT_TRUE(route_evidence_tip(fsq).endsWith("Carried is as far as this message can be followed."))
      << route_evidence_tip(fsq).toStdString();
  fsq.carried_at = at(1'700'000'000'000);
  EXPECT_EQ(route_evidence_text(fsq),
            QString("via Q1AAA · carried %1; an FSQ station does not confirm relayed chats").arg(carried));
  auto unconfirmed = fsq;
  unconfirmed.relay_progress = 1;
  EXPECT_EQ(route_evidence_text(unconfirmed), "via Q1AAA · unconfirmed");
  auto request = fsq;
  request.command = DirectedCommand::SignalReport;
  auto ax = fsq;
  ax.transport_kind = transport::LinkTransportKind::ax25;
  auto confirmed = fsq;
  confirmed.end_to_end = 1;
  for (const ConversationMessage& other : {request, ax, confirmed}) {
    EXPECT_FALSE(route_evidence_text(other).contains("does not confirm")) << route_evidence_text(other).toStdString();
    EXPECT_FALSE(route_evidence_tip(other).contains("does not confirm")) << route_evidence_tip(other).toStdString();
  }
}

TEST(ReceptionEvidence, NewestStoredFigures) {
  std::vector<SlotMessage> rows;
  // Rows keep the order of the calls, which matters for equal times: q2bbb has 40 and then 70 at
  // 2000, and 70 is kept.
  auto add = [&](std::string source, double q, std::int64_t ms, std::optional<std::string> dest = "me") {
    auto m = received(std::move(dest), std::move(source));
    m.link_quality = q;
    m.timestamp = at(ms);
    rows.push_back({0, m});
  };
  add("Q2BBB", 40, 2000);
  add("q2bbb", 60, 1000);  // older: kept out
  add("q2bbb", 70, 2000);  // equal time: the later row wins
  add("q3ccc", 50, 10, "q9zzz");  // for another station
  // A row whose source is this station yields no figure, so only q1aaa and q2bbb remain of the six
  // rows.
  add("me", 90, 10);
  // Carried by a relay: the figure is the relay's link, not the origin's.
  add("q1aaa", 80, 3000);
  // Changes the row just added, so it has to follow its own add directly.
  rows.back().message.relayed_from = "q4ddd";
  const auto figures = newest_stored_link_figures(rows, OwnNames{"me", "me"});
  ASSERT_EQ(figures.size(), 2U);
  EXPECT_DOUBLE_EQ(figures.at("q1aaa").percent, 80);
  EXPECT_EQ(figures.count("q4ddd"), 0U);
  EXPECT_DOUBLE_EQ(figures.at("q2bbb").percent, 70);
  EXPECT_EQ(figures.at("q2bbb").heard_at, at(2000));
}

}  // namespace
