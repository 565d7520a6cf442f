// Signal reports: the automatic report to a station that just sent us a
// packet, reports received, the metrics of a signal-report answer on the
// monitor, and the signal-report question asked of a whole group.

#include <gtest/gtest.h>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;
using Type = Ax25StationActionEvent::Type;

// One decoded packet from a link's sent frames, with the text of the AX.25 destination it went to.
// The packet is a view, so read it while the link still holds the frame it was decoded from.
struct SentReport {
  std::string to;
  Tdn2PacketView packet;
};

// Walks the frames in the order they were sent, and the result keeps that order. A frame that is
// not a valid UI frame fails the test but does not stop the scan; one whose contents do not decode
// as a TDN2 packet is passed over silently, so APRS-wrapped frames need unwrapping first, as the
// APRS test below does.
std::vector<SentReport> sent_of_type(const Ax25AirLink& link, Tdn2PacketType type) {
  std::vector<SentReport> out;
  for (const auto& frame : link.sent) {
    link::ax25::Ax25UiFrameView v;
    EXPECT_TRUE(link::ax25::decode_ui_frame(frame, v));
    SentReport s;
    s.to = address_text(v.destination);
    if (decode_tdn2_packet(v.info, s.packet) && s.packet.type == type) out.push_back(s);
  }
  return out;
}

// The session is fixed at 21 and only the message id varies, so a test can tell from a report's
// ids which chat it answers.
std::vector<std::uint8_t> chat_from(std::string_view from, std::string_view to, std::uint32_t message) {
  return ui_frame_bytes(from, to, tdn2_bytes(chat_packet(span_of("hello"), 21, message)));
}

// A signal-report station action from another station.
std::vector<std::uint8_t> report_frame(std::string_view from, std::string_view to, std::uint8_t flags,
                                       Tdn2ActionStatus status, std::span<const std::uint8_t> payload,
                                       std::uint32_t session = 5, std::uint32_t message = 6,
                                       std::string_view name = {}) {
  return station_action_frame(from, to, flags, Tdn2StationAction::signal_report, status, session, message,
                              payload, name);
}

// Only the SNR is marked present. The session and message ids are those of the packet being
// reported on, not of the packet that carries the metrics.
std::array<std::uint8_t, kTdn2SignalMetricsBytes> metrics_bytes(double snr, std::uint32_t session,
                                                                std::uint32_t message) {
  Tdn2SignalMetricsReport r;
  r.has_snr = true;
  r.snr_db = snr;
  r.session_id = session;
  r.object_id = message;
  std::array<std::uint8_t, kTdn2SignalMetricsBytes> out{};
  encode_tdn2_signal_metrics(r, out);
  return out;
}

Ax25EndpointConfig reporting(const std::string& call) {
  Ax25EndpointConfig c = station_config(call, 2);
  c.automatic_signal_reports = true;
  return c;
}

// Chats arrive at 0, 10 and 30 seconds from one station. The first and third each bring a report
// and the second is counted as not sent, so the interval is longer than 10 seconds and at most 30.
TEST(Ax25TandrelSignalReports, AChatIsAnsweredWithOneReportPerInterval) {
  TandrelBench bench;
  Station& b = bench.add("Q9BBB", reporting("Q9BBB"));
  const auto first = bench.air.now();
  b.link->hear(chat_from("Q9AAA", "Q9BBB", 31));
  // Servicing by hand handles the chat at the very instant it was heard, so the spacing between
  // chats is exactly what the clock advances say.
  b.endpoint->service_at(first);
  bench.air.advance(seconds(10));
  b.link->hear(chat_from("Q9AAA", "Q9BBB", 32));
  b.endpoint->service_at(bench.air.now());
  // The target is worked out from the first instant: 10 seconds have passed, so the clock moves 20
  // more and lands exactly 30 seconds after the first chat, the edge at which a new report must be
  // allowed.
  bench.air.advance(first + seconds(30) - bench.air.now());
  b.link->hear(chat_from("Q9AAA", "Q9BBB", 33));
  b.endpoint->service_at(bench.air.now());
  bench.run(seconds(3));
  const auto reports = sent_of_type(*b.link, Tdn2PacketType::signal_report);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].to, "Q9AAA");
  EXPECT_EQ(reports[0].packet.flags, 0x40);  // no name: the recipient is the AX.25 destination
  Tdn2SignalMetricsReport m;
  ASSERT_TRUE(decode_tdn2_signal_metrics(reports[0].packet.payload, m));
  EXPECT_FALSE(m.has_snr);  // the frame came without a measurement
  EXPECT_EQ(m.session_id, 21u);
  EXPECT_EQ(m.object_id, 31u);
  ASSERT_TRUE(decode_tdn2_signal_metrics(reports[1].packet.payload, m));
  // The second report speaks of chat 33; chat 32 is left out for good, not saved up for later.
  EXPECT_EQ(m.object_id, 33u);
  EXPECT_EQ(b.endpoint->extended_runtime_stats().signal_reports_not_sent, 1u);
}

// APRS wrapping puts the fixed address APZTV1 in the destination, so the recipient's callsign has
// to travel inside the packet, in the field that otherwise carries a group name.
TEST(Ax25TandrelSignalReports, UnderAprsWrappingTheReportNamesItsRecipient) {
  TandrelBench bench;
  Ax25EndpointConfig ac = station_config("Q9AAA", 1);
  ac.aprs_mode = true;
  Station& a = bench.add("Q9AAA", ac);
  Ax25EndpointConfig bc = reporting("Q9BBB");
  bc.aprs_mode = true;
  Station& b = bench.add("Q9BBB", bc);
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "aprs", Ax25DeliveryMode::live, true)),
            TransportTransmitResult::accepted);
  bench.run(seconds(4));
  std::vector<std::pair<std::string, Tdn2PacketView>> reports;
  // The views decoded below point into these buffers, so the vector gets its full size up front
  // and lives until the last check; growing it inside the loop could move the bytes under views
  // already stored.
  std::vector<PacketBuffer> keep(b.link->sent.size());
  for (std::size_t i = 0; i < b.link->sent.size(); ++i) {
    link::ax25::Ax25UiFrameView v;
    ASSERT_TRUE(link::ax25::decode_ui_frame(b.link->sent[i], v));
    ASSERT_TRUE(link::ax25::decode_aprs_user_defined(v.info, keep[i]));
    Tdn2PacketView p;
    if (decode_tdn2_packet({keep[i].bytes.data(), keep[i].length}, p) &&
        p.type == Tdn2PacketType::signal_report) {
      reports.emplace_back(address_text(v.destination), p);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "APZTV1");
  EXPECT_EQ(reports[0].second.flags, 0x48);
  EXPECT_TRUE(equals_ci(reports[0].second.group, "q9aaa"));
}

// Each frame meets a fresh station with reports switched on, so no earlier report's interval can
// be the reason for the silence. If reports were themselves reported on, two such stations could
// keep answering each other.
TEST(Ax25TandrelSignalReports, PacketsThatNeverGetAReport) {
  const auto metrics = metrics_bytes(4.5, 1, 2);
  Tdn2PacketView report;
  report.type = Tdn2PacketType::signal_report;
  report.flags = 0x40;
  report.session_id = 8;
  report.object_id = 9;
  report.payload = metrics;
  Tdn2PacketView to_all = chat_packet(span_of("cq"), 21, 40);
  to_all.flags |= kTdn2FlagGroup;
  to_all.group = "allcall";
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"a report", ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(report))},
      {"a chat to allcall", ui_frame_bytes("Q9AAA", "APZTV1", tdn2_bytes(to_all))},
      {"a station-action request", report_frame("Q9AAA", "Q9BBB", 0x24, Tdn2ActionStatus::none, {})},
      {"a chat to another station", chat_from("Q9AAA", "Q9CCC", 41)},
  };
  for (const auto& [name, frame] : cases) {
    TandrelBench bench;
    Station& b = bench.add("Q9BBB", reporting("Q9BBB"));
    b.link->hear(frame);
    bench.run(seconds(3));
    EXPECT_TRUE(sent_of_type(*b.link, Tdn2PacketType::signal_report).empty()) << name;
  }
}

TEST(Ax25TandrelSignalReports, ReportsReachTheHostAndAnswersShowTheirMetrics) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  bench.add("Q9BBB", reporting("Q9BBB"));
  // A real chat from A brings B's report back.
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "how copy", Ax25DeliveryMode::live, true)),
            TransportTransmitResult::accepted);
  bench.run(seconds(4));
  // Keeps the last match. The pointer goes into a.inbound, so it is used before the bench runs
  // again and may add messages.
  const InboundMessage* got = nullptr;
  for (const auto& m : a.inbound) {
    if (m.message_type == 12) got = &m;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->source, "q9bbb");
  ASSERT_EQ(got->payload.size(), kTdn2SignalMetricsBytes);
  Tdn2SignalMetricsReport m;
  ASSERT_TRUE(decode_tdn2_signal_metrics(got->payload, m));
  EXPECT_EQ(m.session_id, a.endpoint->settled().session_id);
  EXPECT_TRUE(got->reception_marks.continuity_complete);
  EXPECT_TRUE(got->reception_marks.delivery_complete);
  EXPECT_TRUE(got->reception_marks.sender_ok);

  // Only a plain signal-report answer carries metrics on the monitor.
  const auto metrics = metrics_bytes(7.25, 1, 2);
  // The last three each differ from the plain answer in one respect: a busy status, with flags
  // 0xC4 instead of 0x44; the request flags 0x24; or no payload.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"plain answer", report_frame("Q9BBB", "Q9AAA", 0x44, Tdn2ActionStatus::none, metrics)},
      {"answer with a status", report_frame("Q9BBB", "Q9AAA", 0xC4, Tdn2ActionStatus::busy, metrics)},
      {"request", report_frame("Q9BBB", "Q9AAA", 0x24, Tdn2ActionStatus::none, metrics)},
      {"empty answer", report_frame("Q9BBB", "Q9AAA", 0x44, Tdn2ActionStatus::none, {})},
  };
  for (const auto& [name, frame] : cases) {
    a.monitor.clear();
    a.link->hear(frame);
    bench.run(milliseconds(40));
    const MonitorEvent* line = nullptr;
    for (const auto& e : a.monitor) {
      if (e.text.find("AX1200 received station action") != std::string::npos) line = &e;
    }
    // The line must appear in all four cases; without it, missing metrics would prove nothing.
    ASSERT_NE(line, nullptr) << name;
    const bool plain = std::string_view(name) == "plain answer";
    EXPECT_EQ(line->signal_report_metrics.size(), plain ? kTdn2SignalMetricsBytes : 0u) << name;
    // std::equal reads as many bytes from the line as metrics holds, so it runs just where the
    // line is expected to carry them.
    if (plain) {
      EXPECT_TRUE(std::equal(metrics.begin(), metrics.end(), line->signal_report_metrics.begin())) << name;
    }
  }
}

// A asks, B is subscribed to the group and C is not. After the real exchange, answers from further
// callsigns are fed straight to A to test both sides of the window's end.
TEST(Ax25TandrelSignalReports, GroupQuestionIsAnsweredBySubscribersWithinTheWindow) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Ax25EndpointConfig member = station_config("Q9BBB", 2);
  member.subscribed_groups = {"#net"};
  Station& b = bench.add("Q9BBB", member);
  Station& c = bench.add("Q9CCC", station_config("Q9CCC", 3));
  Ax25StationActionRequest q;
  q.destination = "#Net";
  q.action = Tdn2StationAction::signal_report;
  q.request_id = 900;
  ASSERT_EQ(a.endpoint->submit_station_action(q), TransportTransmitResult::accepted);
  auto events = take_station_actions(a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].station, "#net");
  EXPECT_EQ(events[0].group, "#net");
  EXPECT_EQ(events[0].detail, "waiting to go out");
  const std::uint32_t message = events[0].message_id;
  bench.run(seconds(2));
  const auto asked = sent_of_type(*a.link, Tdn2PacketType::station_action);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].packet.flags, 0x28);  // request, name field; not addressed to one station
  EXPECT_EQ(asked[0].packet.group, "#net");

  const auto heard = take_station_actions(b);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, Type::request_received);
  EXPECT_EQ(heard[0].group, "#net");
  EXPECT_EQ(heard[0].station, "q9aaa");
  EXPECT_TRUE(take_station_actions(c).empty());
  EXPECT_EQ(c.monitor_count("valid group signal report request - not subscribed"), 1u);

  Ax25StationActionResponse answer;
  answer.station = "q9aaa";
  answer.action = Tdn2StationAction::signal_report;
  const auto metrics = metrics_bytes(3.0, heard[0].session_id, heard[0].message_id);
  answer.payload.assign(metrics.begin(), metrics.end());
  // The ids copied from the request tie the answer to the question; A then reports it under its
  // own request id, 900.
  answer.session_id = heard[0].session_id;
  answer.message_id = heard[0].message_id;
  ASSERT_EQ(b.endpoint->submit_station_action_response(answer), TransportTransmitResult::accepted);
  bench.run(seconds(2));
  events = take_station_actions(a);
  const Ax25StationActionEvent* got = nullptr;
  for (const auto& e : events) {
    if (e.type == Type::answer_received) got = &e;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->station, "q9bbb");
  EXPECT_EQ(got->group, "#net");
  EXPECT_EQ(got->request_id, 900u);

  // A repeat of the question is never answered twice.
  b.link->hear(report_frame("Q9AAA", "", 0x20, Tdn2ActionStatus::none, {}, heard[0].session_id,
                            heard[0].message_id, "#net"));
  bench.run(seconds(2));
  // B's events were already taken above, so a repeat that got through would show here as a new
  // request.
  EXPECT_TRUE(take_station_actions(b).empty());
  EXPECT_EQ(sent_of_type(*b.link, Tdn2PacketType::station_action).size(), 1u);

  // Answers come in until the window closes; the first after it is still
  // matched, without the group, and ends the question.
  const std::uint32_t session = a.endpoint->settled().session_id;
  // Hears one answer and services A without moving the clock, so the answer's timing is set by the
  // advances outside. With no answer event it returns a default one, whose request id of 0 stands
  // for no match.
  const auto answer_from = [&](const char* station) {
    a.link->hear(report_frame(station, "Q9AAA", 0x44, Tdn2ActionStatus::none, metrics, session, message));
    a.endpoint->service_at(bench.air.now());
    for (const auto& e : take_station_actions(a)) {
      if (e.type == Type::answer_received) return e;
    }
    return Ax25StationActionEvent{};
  };
  // Three runs of 2 seconds have passed since the question was submitted, so this answer comes
  // about 106 seconds after it and the next about 136; the window closes somewhere between.
  bench.air.advance(seconds(100));
  const auto within = answer_from("Q9DDD");
  EXPECT_EQ(within.request_id, 900u);
  EXPECT_EQ(within.group, "#net");
  bench.air.advance(seconds(30));
  const auto after = answer_from("Q9EEE");
  EXPECT_EQ(after.request_id, 900u);
  EXPECT_TRUE(after.group.empty());
  // The late answer used up the question, so another one at the same instant finds nothing to
  // match.
  EXPECT_EQ(answer_from("Q9FFF").request_id, 0u);
}

// An unanswered question is forgotten on release, so the same copy raises a request again; an
// answered one stays remembered, and the release does not change that.
TEST(Ax25TandrelSignalReports, DeclinedGroupQuestionIsNoLongerADuplicate) {
  for (const bool answered : {false, true}) {
    TandrelBench bench;
    Ax25EndpointConfig member = station_config("Q9BBB", 2);
    member.subscribed_groups = {"#net"};
    Station& b = bench.add("Q9BBB", member);
    const auto copy = report_frame("Q9AAA", "", 0x20, Tdn2ActionStatus::none, {}, 5, 6, "#net");
    b.link->hear(copy);
    bench.run(milliseconds(100));
    ASSERT_EQ(take_station_actions(b).size(), 1u);
    if (answered) {
      Ax25StationActionResponse r;
      r.station = "q9aaa";
      r.action = Tdn2StationAction::signal_report;
      r.session_id = 5;
      r.message_id = 6;
      ASSERT_EQ(b.endpoint->submit_station_action_response(r), TransportTransmitResult::accepted);
    }
    b.endpoint->release_declined_group_request("Q9AAA", 5, 6);
    b.link->hear(copy);
    bench.run(milliseconds(100));
    EXPECT_EQ(take_station_actions(b).size(), answered ? 0u : 1u) << answered;
  }
}

// Each change turns an acceptable group question into one refused as invalid. Such a refusal is
// told by the return value alone, with no event, whereas a full queue gives both a result and a
// final failed event.
TEST(Ax25TandrelSignalReports, GroupQuestionRefusals) {
  const std::vector<std::pair<const char*, std::function<void(Ax25StationActionRequest&)>>> cases = {
      {"through a relay", [](auto& r) { r.relay = "Q9RRR"; }},
      {"with a payload", [](auto& r) { r.payload.assign(18, 0); }},
      {"with a reference", [](auto& r) { r.reference = 4; }},
      {"with a mailbox", [](auto& r) { r.mailbox = "box"; }},
      {"another action", [](auto& r) { r.action = Tdn2StationAction::qth; }},
  };
  for (const auto& [name, change] : cases) {
    TandrelBench bench;
    Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
    Ax25StationActionRequest q;
    q.destination = "#net";
    change(q);
    EXPECT_EQ(a.endpoint->submit_station_action(q), TransportTransmitResult::invalid) << name;
    EXPECT_TRUE(take_station_actions(a).empty()) << name;
  }

  // The scheduler's queue is full: not queued, and a final failure.
  TandrelBench bench;
  Ax25EndpointConfig small = station_config("Q9AAA", 1);
  small.scheduler.max_queued_frames = 1;
  Station& a = bench.add("Q9AAA", small);
  // The presence announcement takes the one slot, and nothing services the endpoint before the
  // question is submitted, so the queue is still full then.
  ASSERT_TRUE(a.endpoint->announce_presence("here"));
  Ax25StationActionRequest q;
  q.destination = "#net";
  q.request_id = 31;
  EXPECT_EQ(a.endpoint->submit_station_action(q), TransportTransmitResult::too_much_waiting);
  const auto events = take_station_actions(a);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, Type::failed);
  EXPECT_EQ(events[0].failure, Ax25FailureReason::link_rejected);
  EXPECT_EQ(events[0].detail, "group signal report could not be queued");
  EXPECT_EQ(events[0].request_id, 31u);
  EXPECT_TRUE(events[0].final);
}

}  // namespace
}  // namespace tandrel::transport::ax25
