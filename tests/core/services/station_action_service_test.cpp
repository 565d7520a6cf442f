/*
 * Runs the station action service through whole requests and checks answers, refusals, limits and
 * counters, then the repeat memory, the number mappings and the text-based semantic entry point.
 * Time is passed in: a fake clock moves the limiters and pending work, while the wall time kWall
 * stays fixed and only labels entries. Because limiters keep state between requests, tests that
 * ask one station repeatedly either advance the clock by the 5 s answer interval or build a fresh
 * service. Delayed answers, echoes and alerts do not come back from the request itself and are
 * collected afterwards by polling.
 */
#include "tests/core/services/station_action_fixture.h"

#include "core/ax25/tdn2_packet.h"

#include <algorithm>
#include <array>
#include <memory>

namespace tandrel::test_actions {
namespace {

// Without a location in the profile, a qth request would be answered not_found.
StationActionProfile profile_with_qth() {
  StationActionProfile profile;
  profile.qth = "JO62qm, Berlin";
  return profile;
}

class RequestHandling : public StationActionTest {
 protected:
  RequestHandling() : StationActionTest({}, profile_with_qth()) {}
};

TEST_F(RequestHandling, OnlyRequestsFromOthersAreHandledAndNothingIsCounted) {
  using Type = Ax25StationActionEvent::Type;
  // These are events about this station's own traffic or about answers, not requests to it. The
  // station and action are otherwise valid, so the type alone decides.
  for (Type type : {Type::queued, Type::sent, Type::answer_received, Type::failed, Type::on_air}) {
    auto event = request("q1abc", Action::qth);
    event.type = type;
    EXPECT_FALSE(ask(event)) << static_cast<int>(type);
  }
  auto answer_mark = request("q1abc", Action::qth);
  answer_mark.response = true;
  EXPECT_FALSE(ask(answer_mark));
  const auto stats = service.station_action_stats();
  // Such events do not even count as ignored; that counter is kept for requests the service drops.
  EXPECT_EQ(stats.ignored + stats.answered + stats.refused + stats.limited, 0u);
  // Nothing was limited by those: the first real request is answered.
  EXPECT_EQ(status_of(request("q1abc", Action::qth)), Status::none);
}

TEST_F(RequestHandling, DisabledServiceIgnoresEveryLocalAction) {
  set_policy([](StationActionPolicy& p) { p.enabled = false; });
  const std::array actions{Action::signal_report, Action::repeat,  Action::delayed_repeat, Action::qth,
                           Action::qtc,           Action::heard_list, Action::software,     Action::wake,
                           Action::alert,         Action::repeat_to_all};
  for (Action action : actions) EXPECT_FALSE(ask(request("q1abc", action))) << static_cast<int>(action);
  // One count per action, and the answer limiter stays empty: the switch is checked before any
  // limiter state is created, so turning the service on later starts with no waiting time.
  EXPECT_EQ(service.station_action_stats().ignored, actions.size());
  EXPECT_EQ(service.table_sizes().answer_limiter, 0u);
}

TEST_F(RequestHandling, ActionsOutsideTheTableAreIgnored) {
  // 0 and 15 lie just outside the valid range of 1 to 14, and 200 is far from it.
  for (std::uint8_t value : {0, 15, 200}) {
    EXPECT_FALSE(ask(request("q1abc", static_cast<Action>(value))));
  }
  EXPECT_EQ(service.station_action_stats().ignored, 3u);
}

TEST_F(RequestHandling, NamesDifferingInCaseShareOneAnswerInterval) {
  // A long refusal interval makes the second refusal fall inside it, so both limiters show in one
  // run: answered at 0 s, refused at 4 s, silent at 4.5 s, answered at 5 s.
  set_policy([](StationActionPolicy& p) { p.refusal_interval_s = 60; });
  const auto first = ask(request("Q1ABC", Action::signal_report));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->station, "Q1ABC");  // answered to the name as it arrived
  clock.advance(4s);
  EXPECT_EQ(status_of(request("q1abc", Action::signal_report, 2)), Status::rate_limited);
  clock.advance(500ms);
  EXPECT_EQ(status_of(request("Q1abc", Action::signal_report, 3)), std::nullopt);  // refusal held back
  clock.advance(500ms);  // 5 s after the answer
  EXPECT_EQ(status_of(request("q1abc", Action::signal_report, 4)), Status::none);
  const auto stats = service.station_action_stats();
  EXPECT_EQ(stats.answered, 2u);
  // Both early requests count as limited, including the one whose refusal was not sent.
  EXPECT_EQ(stats.limited, 2u);
  EXPECT_EQ(stats.refusals_suppressed, 1u);
}

TEST_F(RequestHandling, RelayedAndSwitchedOffRequestsAreRefusedPerAction) {
  set_policy([](StationActionPolicy& p) {
    p.answer_relayed = false;
    p.answer_qtc = false;
    p.refusal_interval_s = 60;
    p.refusal_per_action = false;
  });
  auto relayed = request("q1abc", Action::qth);
  relayed.relayed = true;
  EXPECT_EQ(status_of(relayed), Status::denied);
  // The refusal key carries the action for denials and disabled actions alike, so a
  // refusal of another action is still sent while this one is held back.
  EXPECT_EQ(status_of(request("q1abc", Action::qtc, 2)), Status::disabled);
  // A new id shows that the silence comes from the refusal limiter and not from a remembered
  // message.
  relayed.message_id = 3;
  EXPECT_EQ(status_of(relayed), std::nullopt);
  // The held-back refusal still counts, so there are three refusals but just two limiter keys, one
  // per action.
  EXPECT_EQ(service.station_action_stats().refused, 3u);
  EXPECT_EQ(service.table_sizes().refusal_limiter, 2u);
}

TEST_F(RequestHandling, NotFoundAnswersDoNotStartTheAnswerInterval) {
  // The empty profile leaves nothing for qth or qtc, and no text has been sent that repeat could
  // find.
  service.set_profile({});
  EXPECT_EQ(status_of(request("q1abc", Action::qth)), Status::not_found);
  EXPECT_EQ(status_of(request("q1abc", Action::qtc, 2)), Status::not_found);
  EXPECT_EQ(status_of(request("q1abc", Action::repeat, 3)), Status::not_found);
  // The clock has not moved since the three not_found answers. Had one of them started the
  // interval, this would be rate_limited.
  EXPECT_EQ(status_of(request("q1abc", Action::signal_report, 4)), Status::none);
  const auto stats = service.station_action_stats();
  EXPECT_EQ(stats.not_found, 3u);
  EXPECT_EQ(stats.answered, 1u);
}

TEST_F(RequestHandling, SignalReportCarriesThisStationsMeasurement) {
  auto event = request("q1abc", Action::signal_report);
  event.metrics.snr_db = -3.25;
  event.metrics.has_snr = true;
  event.metrics.session_id = 77;
  event.metrics.object_id = 1;
  const auto response = ask(event);
  ASSERT_TRUE(response);
  // The expected bytes come from the encoder itself, so the test checks which metrics are sent and
  // not the byte layout.
  std::array<std::uint8_t, transport::ax25::kTdn2SignalMetricsBytes> expected{};
  transport::ax25::encode_tdn2_signal_metrics(event.metrics, expected);
  EXPECT_EQ(response->payload, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  // The answer takes its session from the metrics of the request, here 77.
  EXPECT_EQ(response->session_id, 77u);
  EXPECT_EQ(response->message_id, 1u);
  EXPECT_EQ(response->flags, 0u);
}

TEST_F(RequestHandling, RepeatIsCutToTheAnswerLimitWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  const std::string ascii(300, 'a');
  // 255 + 2 + 43 gives 300 bytes. A plain cut at 256 would keep the first byte of the two-byte
  // character, so the cut moves back to 255.
  const std::string split = std::string(255, 'a') + "\xC3\xA9" + std::string(43, 'b');  // é at 255..256
  const Case cases[] = {{ascii, 256}, {split, 255}, {"short", 5}};
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    // Noted under upper case and asked for in lower case. The newest text for a station is the one
    // repeated, so earlier rows do not get in the way.
    service.note_transmitted("Q1ABC", c.text, clock.now(), "", 0);
    const auto response = ask(request("q1abc", Action::repeat, id++));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, Status::none);
    EXPECT_EQ(text_of(response->payload), c.text.substr(0, c.expected));
    // Moves past the answer interval; otherwise the next row would be rate limited.
    clock.advance(5s);
  }
}

TEST_F(RequestHandling, RepeatLooksUpByRouteAndReference) {
  // The text is kept with the route it took. A direct request therefore does not find it, and the
  // relay matches despite the different case and the "-0" suffix.
  service.note_transmitted("q1abc", "via relay", clock.now(), "Q3GHI-0", 9);
  auto direct = request("q1abc", Action::repeat);
  EXPECT_EQ(status_of(direct), Status::not_found);
  auto relayed = request("q1abc", Action::repeat, 2);
  relayed.relayed = true;
  relayed.relay = "q3ghi";
  relayed.reference = 8;  // another id from the same service: not that text
  EXPECT_EQ(status_of(relayed), Status::not_found);
  // The same request can be asked again at once, with no clock advance, because a not_found answer
  // does not start the answer interval.
  relayed.reference = 9;
  const auto response = ask(relayed);
  ASSERT_TRUE(response);
  EXPECT_EQ(text_of(response->payload), "via relay");
}

TEST_F(RequestHandling, HeardListAnswerCountsTruncation) {
  set_policy([](StationActionPolicy& p) { p.heard_list_max_entries = 2; });
  Tdn2SignalMetricsReport metrics;
  metrics.has_snr = true;
  metrics.snr_db = 7.4;
  for (const char* station : {"q1aaa", "q1bbb", "q1ccc"}) service.note_heard(station, metrics, "", kWall);
  const auto response = ask(request("q9zzz", Action::heard_list));
  ASSERT_TRUE(response);
  const std::string text = text_of(response->payload);
  // Two station lines and the "+1 more" line, each ended by a line feed. The limit of 2 applies to
  // stations, and the line for the rest comes on top of it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("+1 more\n"), std::string::npos);
  EXPECT_EQ(service.station_action_stats().heard_lists_truncated, 1u);
}

// A heard-list answer says the figure the host holds for each station, the
// one its window shows, bounded as every answer is; without a host the
// table's own last reading.
TEST_F(RequestHandling, HeardListAnswerSaysTheHostsFigure) {
  struct Case {
    const char* what;
    // Separate from figure, because a host that holds no figure is not the same as no host: the
    // first gives "no snr", the second falls back to the table's reading.
    bool host;
    std::optional<double> figure;
    const char* said;
  };
  // Figures are shown as whole decibels, so 7.4 becomes 7, and the host's 145 is held to 41.
  const Case cases[] = {
      {"the table's reading", false, std::nullopt, "q1aaa, 10:00, 7 db\n"},
      {"the host's figure", true, 33.0, "q1aaa, 10:00, 33 db\n"},
      {"above the range", true, 145.0, "q1aaa, 10:00, 41 db\n"},
      {"the host has none", true, std::nullopt, "q1aaa, 10:00, no snr\n"},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the previous row's callback, so a row without a host really runs without one.
    service.set_heard_figures({});
    if (c.host) {
      // The callback gets the list being answered and changes it in place, looking up stations by
      // their lower-case name.
      service.set_heard_figures([&c](std::vector<StationActionHeardEntry>& heard) {
        for (StationActionHeardEntry& h : heard) {
          if (h.station == "q1aaa") h.last_snr = c.figure;
        }
      });
    }
    Tdn2SignalMetricsReport metrics;
    metrics.has_snr = true;
    metrics.snr_db = 7.4;
    // Hearing the same station again updates its entry, so the answer stays one line long in all
    // rows.
    service.note_heard("q1aaa", metrics, "", kWall);
    const auto response = ask(request("q9zzz", Action::heard_list, id++));
    ASSERT_TRUE(response);
    EXPECT_EQ(text_of(response->payload), c.said);
    clock.advance(5s);
  }
}

TEST_F(RequestHandling, HeardTableCountsStationsItHadNoRoomFor) {
  // With room for two, q1ccc is turned away and q1ddd pushes out q1aaa, the oldest. Both the
  // newcomer not recorded and the entry pushed out count as dropped, which gives 2.
  set_policy([](StationActionPolicy& p) { p.heard_table_capacity = 2; });
  service.note_heard("q1aaa", {}, "", kWall);
  service.note_heard("q1bbb", {}, "", kWall + 1min);
  service.note_heard("q1ccc", {}, "", kWall - 1min);  // older than all kept: not recorded
  service.note_heard("q1ddd", {}, "", kWall + 2min);  // replaces q1aaa
  service.note_heard("Q1BBB", {}, "", kWall + 3min);  // an update takes no room
  const auto heard = service.heard_stations(kWall + 3min);
  ASSERT_EQ(heard.size(), 2u);
  // The newest comes first: the update moved q1bbb to 10:03, ahead of q1ddd at 10:02.
  EXPECT_EQ(heard[0].station, "q1bbb");
  EXPECT_EQ(heard[1].station, "q1ddd");
  EXPECT_EQ(service.station_action_stats().heard_entries_dropped, 2u);
  EXPECT_EQ(service.format_heard_list(kWall + 3min), "q1bbb, 10:03, no snr\nq1ddd, 10:02, no snr\n");
}

TEST_F(RequestHandling, SoftwareIdentificationFollowsTheProfile) {
  struct Case {
    std::string software;
    std::string note;
    std::string expected;
  };
  // The note goes inside the built-in text, before "by". A software text set in the profile
  // replaces the whole line, so the note is not used with it.
  const Case cases[] = {
      {"", "", "Keldrin 1.1.0 by Q9ABC"},
      {"", "AX1200 TDN2/2", "Keldrin 1.1.0 AX1200 TDN2/2 by Q9ABC"},
      {"Other program 2", "ignored", "Other program 2"},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    service.set_profile({"", "", c.software, c.note});
    EXPECT_EQ(service.software_identification(), c.expected);
    const auto response = ask(request("q1abc", Action::software, id++));
    ASSERT_TRUE(response);
    EXPECT_EQ(text_of(response->payload), c.expected);
    clock.advance(5s);
  }
}

TEST_F(RequestHandling, AlertTextKeepsOnlyTabsAndLineFeedsAmongControlBytes) {
  // The length is the literal's 16 bytes. Four of them are dropped, namely 0x01, the carriage
  // return, 0x7F and 0x1B, which leaves the 12 bytes expected below.
  auto event = request("Q1ABC", Action::alert, 1, std::string_view("ca\x01ll\tme\r\nnow\x7F\x1B!", 16));
  event.relayed = true;
  EXPECT_EQ(status_of(event), Status::accepted);
  StationActionAttention attention;
  ASSERT_TRUE(service.poll_attention(attention));
  EXPECT_EQ(attention.kind, StationActionAttention::Kind::alert);
  EXPECT_EQ(attention.station, "q1abc");
  EXPECT_EQ(attention.text, "call\tme\nnow!");
  EXPECT_EQ(attention.at, kWall);
  EXPECT_TRUE(attention.relayed);
  // Polling takes the alert out of the queue, so one request gives one alert.
  EXPECT_FALSE(service.poll_attention(attention));
}

TEST_F(RequestHandling, RepeatToAllRefusesBlankOrUnreadableTextAndRemembersIt) {
  set_policy([](StationActionPolicy& p) { p.echo.enabled = true; });
  // The text must be a delay, which may be left out, then a line feed, then the message. The rows
  // have a blank message, no line feed, a delay that is not a number, and an empty message.
  const std::string_view payloads[] = {"\n \t \r", "no line feed", "abcd\ntext", "\n"};
  std::uint32_t id = 1;
  for (std::string_view payload : payloads) {
    const auto event = request("q1abc", Action::repeat_to_all, id++, payload);
    EXPECT_EQ(status_of(event), Status::invalid) << payload;
    EXPECT_EQ(status_of(event), Status::invalid) << "a repetition answers the remembered status";
  }
  // Four ids were sent twice each. The second arrival gets the remembered status and counts as a
  // repeat, not as another refusal.
  EXPECT_EQ(service.station_action_stats().refused, 4u);
  EXPECT_EQ(service.station_action_stats().side_effect_repeats, 4u);
  EXPECT_EQ(service.table_sizes().pending_echoes, 0u);
}

TEST_F(RequestHandling, RepeatToAllMapsGateVerdictsToStatuses) {
  struct Case {
    const char* name;
    std::function<void(StationActionPolicy&)> policy;
    std::string text;
    Status expected;
    std::string_view refusal;
  };
  // The gate's reason is sent to the asker as the payload. "q2xyz? x" is refused because it reads
  // as a command, and "hello" because its 5 bytes exceed the limit of 3.
  const Case cases[] = {
      {"not offered", [](StationActionPolicy&) {}, "hello", Status::disabled, "not repeating messages"},
      {"command", [](StationActionPolicy& p) { p.echo.enabled = true; }, "q2xyz? x", Status::denied,
       "not repeating commands"},
      {"too long",
       [](StationActionPolicy& p) {
         p.echo.enabled = true;
         p.echo.max_text_bytes = 3;
       },
       "hello", Status::too_large, "too long"},
  };
  // A service per row keeps the counters and limiters of one verdict out of the next.
  for (const auto& c : cases) {
    StationActionPolicy policy;
    c.policy(policy);
    StationActionService fresh(policy, {});
    const auto response =
        fresh.handle(request("q1abc", Action::repeat_to_all, 1, "\n" + c.text), clock.now(), kWall);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.expected) << c.name;
    EXPECT_EQ(text_of(response->payload), c.refusal) << c.name;
    EXPECT_EQ(fresh.station_action_stats().echoes_refused, 1u);
  }
}

TEST_F(RequestHandling, AdmittedRepeatToAllIsScheduledAndAccepted) {
  set_policy([](StationActionPolicy& p) {
    p.echo.enabled = true;
    p.echo.count_against_budget = true;
  });
  // The number before the line feed is the delay in seconds. Accepted means the echo has been
  // scheduled; the text itself comes out through poll_due_echo.
  EXPECT_EQ(status_of(request("Q1ABC", Action::repeat_to_all, 1, "30\nhello all")), Status::accepted);
  StationActionEcho echo;
  // advance returns the new time, so these two polls happen at 29 s and at exactly 30 s, when the
  // echo becomes due.
  EXPECT_FALSE(service.poll_due_echo(clock.advance(29s), echo));
  ASSERT_TRUE(service.poll_due_echo(clock.advance(1s), echo));
  EXPECT_EQ(echo.station, "q1abc");
  EXPECT_EQ(echo.text, "hello all");
  EXPECT_TRUE(echo.automatic);
  const auto stats = service.station_action_stats();
  EXPECT_EQ(stats.echoes_scheduled, 1u);
  EXPECT_EQ(stats.answered, 1u);
}

TEST_F(RequestHandling, ProfileChangeDropsPendingWorkAndOwnTransmissions) {
  set_policy([](StationActionPolicy& p) { p.echo.enabled = true; });
  // Gives the delayed repeat something to send; without it nothing would be pending to cancel.
  service.note_transmitted("q1abc", "earlier", clock.now(), "", 0);
  // No answer comes now because it is queued for later, as the pending_answers check below
  // confirms.
  EXPECT_FALSE(ask(request("q1abc", Action::delayed_repeat)));
  EXPECT_EQ(status_of(request("q2xyz", Action::repeat_to_all, 1, "\nhi")), Status::accepted);
  // A policy change keeps everything.
  set_policy([](StationActionPolicy& p) { p.answer_interval_s = 1; });
  EXPECT_EQ(service.table_sizes().pending_answers, 1u);
  service.set_profile(profile_with_qth());
  // The queued answer and the scheduled echo are both cancelled, even though the new profile has
  // the same content as the old one.
  EXPECT_EQ(service.station_action_stats().pending_cancelled, 2u);
  EXPECT_FALSE(service.repeat_text_for("q1abc", clock.now(), "", 0));
  Ax25StationActionResponse response;
  // An hour is far past any delay used here, so the answer is gone and not merely late.
  EXPECT_FALSE(service.poll_due_response(clock.advance(1h), response));
}

TEST(StationActionRepeatMemory, SharedMemoryReplacesTheServicesOwn) {
  keldrin::test::FakeClock clock;
  StationActionService service({}, {});
  service.note_transmitted("q1abc", "own", clock.now(), "", 0);
  EXPECT_EQ(service.repeat_text_for("Q1ABC", clock.now(), "", 0), "own");
  auto shared = std::make_shared<SharedRepeatMemory>();
  service.set_shared_repeat_memory(shared, RepeatSource::hx48);
  // The shared memory starts empty and the service's own is no longer consulted, so "own" cannot
  // be found while sharing lasts.
  EXPECT_FALSE(service.repeat_text_for("q1abc", clock.now(), "", 0));
  service.note_transmitted("q1abc", "shared", clock.now(), "", 5);
  {
    // The memory is reached directly here, so its mutex has to be held. The block releases it
    // before the service is called again.
    const std::lock_guard<std::mutex> lock(shared->mutex);
    // The text was noted under id 5 and is found with reference 0, which asks for no particular
    // id. It carries the source given when the memory was attached.
    const auto match = shared->memory.find("q1abc", clock.now(), "", 0, RepeatSource::none);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->source, RepeatSource::hx48);
  }
  service.set_shared_repeat_memory(nullptr, RepeatSource::ax1200);
  // The service's own memory was set aside, not cleared, so its text is back once the shared one
  // is detached.
  EXPECT_EQ(service.repeat_text_for("q1abc", clock.now(), "", 0), "own");
}

TEST(StationActionRepeatMemory, OwnMemoryKeepsTheRetentionOfConstruction) {
  keldrin::test::FakeClock clock;
  StationActionPolicy policy;
  policy.repeat_memory_min = 1;
  StationActionService service(policy, {});
  // Raising the retention afterwards has no effect on the existing memory. The text is still there
  // at exactly 60 s and gone at 61 s, while 30 minutes would have kept both.
  policy.repeat_memory_min = 30;
  service.set_policy(policy);
  service.note_transmitted("q1abc", "text", clock.now(), "", 0);
  EXPECT_TRUE(service.repeat_text_for("q1abc", clock.now() + 60s, "", 0));
  EXPECT_FALSE(service.repeat_text_for("q1abc", clock.now() + 61s, "", 0));
}

TEST(StationActionMappings, KindsAndActionsRoundTripWhereBothExist) {
  for (int value = 0; value <= 18; ++value) {
    const auto kind = static_cast<StationActionKind>(value);
    const auto action = tdn2_action_for(kind);
    // These five kinds have no TDN2 action. For the rest, going to the action and back must give
    // the same kind.
    const bool has_action = value != 7 && value != 14 && value != 15 && value != 16 && value != 18;
    ASSERT_EQ(action.has_value(), has_action) << value;
    if (action) {
      EXPECT_EQ(station_action_kind_from_tdn2(*action), kind) << value;
    }
  }
  EXPECT_EQ(tdn2_action_for(StationActionKind::repeat_to_all), Action::repeat_to_all);
  // Numbers outside the known actions fall back to signal_report, so a caller cannot tell them
  // from a real signal report by the result.
  EXPECT_EQ(station_action_kind_from_tdn2(static_cast<Action>(0)), StationActionKind::signal_report);
  EXPECT_EQ(station_action_kind_from_tdn2(static_cast<Action>(15)), StationActionKind::signal_report);
  // Statuses keep their number in both directions, checked at the start, middle and end of the
  // range. Beyond 14 both directions give internal_failure.
  for (int value : {0, 7, 14}) {
    EXPECT_EQ(static_cast<int>(station_action_status_from_tdn2(static_cast<Status>(value))), value);
    EXPECT_EQ(static_cast<int>(tdn2_status_for(static_cast<StationActionStatus>(value))), value);
  }
  EXPECT_EQ(station_action_status_from_tdn2(static_cast<Status>(15)), StationActionStatus::internal_failure);
  EXPECT_EQ(tdn2_status_for(static_cast<StationActionStatus>(255)), Status::internal_failure);
}

// Sends requests through handle_semantic, whose answers carry kinds, both message ids and readable
// text in place of the encoded metrics.
class SemanticRequests : public StationActionTest {
 protected:
  std::optional<StationActionAnswer> ask_semantic(const StationActionRequest& request) {
    return service.handle_semantic(request, clock.now(), kWall);
  }
};

TEST_F(SemanticRequests, SignalReportIsWrittenAsText) {
  struct Case {
    bool has_snr;
    bool has_offset;
    const char* expected;
  };
  const Case cases[] = {
      {true, true, "snr +6.3 dB, offset -12.5 Hz"},
      {true, false, "snr +6.3 dB"},
      {false, true, "no calibrated snr, offset -12.5 Hz"},
      {false, false, "heard, no calibrated measurement"},
  };
  for (const auto& c : cases) {
    // The rows use one station and the clock stands still, so a shared service would rate limit
    // the second row.
    StationActionService fresh({}, {});
    StationActionRequest request;
    request.station = "Q1ABC";
    request.kind = StationActionKind::signal_report;
    request.message_ids = {4, 5};
    // The values are filled in for all rows and the flags alone decide what is written, so a
    // number without its flag must not show up in the text.
    request.snr_db = 6.3;
    request.has_snr = c.has_snr;
    request.offset_hz = -12.5;
    request.has_offset = c.has_offset;
    const auto answer = fresh.handle_semantic(request, clock.now(), kWall);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->station, "Q1ABC");
    EXPECT_EQ(answer->kind, StationActionKind::signal_report);
    EXPECT_EQ(answer->status, StationActionStatus::none);
    EXPECT_EQ(text_of(answer->payload), c.expected);
    EXPECT_EQ(answer->message_ids, (std::array<std::uint32_t, 2>{4, 5}));
  }
}

TEST_F(SemanticRequests, KindsWithoutAnAx25ActionAnswerUnsupportedThroughTheRefusalLimiter) {
  set_policy([](StationActionPolicy& p) { p.refusal_interval_s = 60; });
  StationActionRequest request;
  request.station = "Q1ABC";
  request.kind = StationActionKind::time;
  request.message_ids = {1, 2};
  request.reference = 99;
  const auto answer = ask_semantic(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, StationActionStatus::unsupported);
  // The reference of 99 in the request is not copied to the answer, while both message ids are.
  EXPECT_EQ(answer->reference, 0u);
  EXPECT_EQ(answer->message_ids, request.message_ids);
  request.kind = StationActionKind::link_faster;  // same key: held back within the minute
  EXPECT_FALSE(ask_semantic(request));
  clock.advance(60s);
  EXPECT_TRUE(ask_semantic(request));
  set_policy([](StationActionPolicy& p) { p.enabled = false; });
  // Lets the refusal interval run out once more, so the silence below is due to the switch and not
  // to the limiter.
  clock.advance(60s);
  EXPECT_FALSE(ask_semantic(request));
  const auto stats = service.station_action_stats();
  // Unsupported answers that were sent count as answered: the first and the one after a minute.
  // The one held back in between is in neither count.
  EXPECT_EQ(stats.answered, 2u);
  EXPECT_EQ(stats.ignored, 1u);
}

TEST_F(SemanticRequests, RelayedRequestLooksUpTheTextSentThroughThatRelay) {
  service.note_transmitted("q1abc", "through q3ghi", clock.now(), "q3ghi", 0);
  StationActionRequest request;
  request.station = "Q1ABC";
  request.kind = StationActionKind::repeat;
  request.relay = "q3ghi";
  // The relay name is still set but must not be used. The test asks only that some answer arrives,
  // since no text was sent directly.
  request.relayed = false;  // heard directly: the route is empty
  ASSERT_TRUE(ask_semantic(request));
  // Keeps the second request clear of the answer interval, so the route is the one thing that
  // changes its result.
  clock.advance(5s);
  request.relayed = true;
  const auto answer = ask_semantic(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, StationActionKind::repeat);
  EXPECT_EQ(text_of(answer->payload), "through q3ghi");
}

}  // namespace
}  // namespace tandrel::test_actions
