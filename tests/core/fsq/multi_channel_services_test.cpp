/*
 * Sends requests from other stations to a MultiChannelSession and checks the automatic services by
 * the text that goes on the air and the notes left for the operator. A test passes a frame to
 * Scenario, lets simulated time run and compares transmitted() and notes(). Both lists reach back
 * to the start of the scenario, so the expected counts grow from step to step. The services
 * covered are replies, echo, relaying, group reports, the mailbox and presence, and a soak at the
 * end checks the table limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/fsq/fsq_protocol_session.h"
#include "core/fsq/multi_channel_session.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "tests/core/fsq/multi_channel_harness.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::Scenario;
using test::scenario_options;

bool has_note(const Scenario& s, const std::string& fragment) {
  const auto notes = s.notes();
  // Searches every note since the start of the scenario, so a fragment must be specific enough not
  // to match an earlier step.
  return std::any_of(notes.begin(), notes.end(),
                     [&](const std::string& n) { return n.find(fragment) != std::string::npos; });
}

TEST(MultiChannelReplies, AnswersByCommand) {
  struct Case {
    char trigger;
    std::string payload;
    std::optional<double> snr;
    std::string answer;  // empty: nothing goes out
    std::string note;
  };
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.qtc = "net at 20z";
  o.auto_reply.software = "Keldrin 1.0";
  // The reading 7.4 is said as 7 and a missing one as a question mark. No qth is set in the
  // options, so '@' gets the fallback text, while '&' and '^' say what was configured.
  const std::vector<Case> cases = {
      {'?', "", 7.4, "q1aaa snr=7 db", ""},
      {'?', "", std::nullopt, "q1aaa snr=? db", ""},
      {'@', "", std::nullopt, "q1aaa no qth on file", ""},
      {'&', "", std::nullopt, "q1aaa net at 20z", ""},
      {'^', "", std::nullopt, "q1aaa Keldrin 1.0", ""},
      {'!', "", std::nullopt, "q1aaa nothing to repeat", ""},
      {'*', "", std::nullopt, "q1aaa ack", ""},
      {'|', "help", std::nullopt, "", ""},
      {'>', "", std::nullopt, "", "not implemented"},
  };
  for (const Case& c : cases) {
    // A new session for each case: '!' needs one that has sent nothing yet, and answers to the
    // same station would otherwise be held back by the spacing rule.
    Scenario s(o);
    s.receive(0, {"q1aaa", "q0own", c.trigger, c.payload}, c.snr);
    s.run_for(3s);
    const auto sent = s.transmitted();
    if (c.answer.empty()) {
      EXPECT_TRUE(sent.empty()) << c.trigger;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{c.answer}) << c.trigger;
    }
    // An empty note means that notes are not checked, not that there must be none.
    if (!c.note.empty()) {
      EXPECT_TRUE(has_note(s, c.note)) << c.trigger;
    }
  }
}

// A heard-list answer says the figure the host holds for each station, the
// one its window shows, where one is given; else the head's own reading.
TEST(MultiChannelReplies, AHeardListAnswerSaysTheHostsFigure) {
  struct Case {
    const char* what;
    bool host;
    const char* said;
  };
  const Case cases[] = {
      {"the head's reading", false, ", 12 db"},
      {"the host's figure", true, ", 33 db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s(scenario_options(1));
    if (c.host) {
      // The callback changes the list in place before the answer is worded; stations it leaves
      // alone keep the head's reading.
      s.session.set_heard_figures([](std::vector<HeardStation>& heard) {
        for (HeardStation& h : heard) {
          if (h.call == "q2bbb") h.last_snr_db = 33.0;
        }
      });
    }
    // A plain message makes q2bbb a heard station without causing an answer, so the only
    // transmission below is the list itself.
    s.receive(0, {"q2bbb", "q0own", ' ', "hello"}, 12.0);
    s.run_for(1s);
    s.receive(0, {"q1aaa", "q0own", '$', ""}, 5.0);
    s.run_for(3s);
    const auto sent = s.transmitted();
    ASSERT_EQ(sent.size(), 1u);
    const std::size_t line = sent[0].find("q2bbb");
    ASSERT_NE(line, std::string::npos) << sent[0];
    // The search starts at q2bbb, so a figure said for a station earlier in the list cannot match.
    EXPECT_NE(sent[0].find(c.said, line), std::string::npos) << sent[0];
  }
}

TEST(MultiChannelReplies, UntrustedOrUncheckedRequestsAreIgnored) {
  Scenario s(scenario_options(1));
  // Three requests that must stay without answer or note, each for its own reason: a failed
  // callsign check, a verdict other than 3, and a destination that is not this station.
  Frame unchecked{"q1aaa", "q0own", '?', ""};
  unchecked.crc_valid = false;
  s.receive(0, unchecked);
  Frame review{"q2bbb", "q0own", '?', ""};
  review.verdict = 2;
  s.receive(0, review);
  s.receive(0, {"q3ccc", "q9zzz", '?', ""});
  s.run_for(3s);
  EXPECT_TRUE(s.transmitted().empty());
  EXPECT_TRUE(s.notes().empty());
}

TEST(MultiChannelReplies, AnswersToOneStationAreSpacedAndReplaced) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.qth = "jo01";
  Scenario s(o);
  s.receive(0, {"q1aaa", "q0own", '@', ""});
  s.run_for(2s);
  // The first answer goes out within the first 2 s. The questions at 2 s and 3 s both fall inside
  // the spacing: there is still one answer at 8 s, and the second has gone out by 13 s.
  s.receive(0, {"q1aaa", "q0own", '@', ""});
  s.run_for(1s);
  s.receive(0, {"q1aaa", "q0own", '@', ""});
  EXPECT_TRUE(has_note(s, "q1aaa|4|deferred: rate limit|q0own"));
  EXPECT_EQ(s.transmitted().size(), 1u);
  s.run_for(5s);
  EXPECT_EQ(s.transmitted().size(), 1u);
  s.run_for(5s);
  // The repeated question replaced the waiting answer: one more, not two.
  EXPECT_EQ(s.transmitted().size(), 2u);
  // Long enough for a third answer to show up if the two waiting questions had been kept
  // separately.
  s.run_for(15s);
  EXPECT_EQ(s.transmitted().size(), 2u);
}

TEST(MultiChannelReplies, DelayedRepeatOfTheLastText) {
  Scenario s(scenario_options(1));
  SendRequest r;
  r.destination = "q1aaa";
  r.text = "the news";
  s.session.enqueue(r);
  s.run_for(2s);
  ASSERT_EQ(s.transmitted().size(), 1u);
  // The number in the payload is the delay in seconds, and the space before it is accepted. At 44
  // s after the request nothing more has been sent.
  s.receive(0, {"q1aaa", "q0own", '~', " 45"});
  EXPECT_TRUE(has_note(s, "|3|deferred|"));
  s.run_for(44s);
  EXPECT_EQ(s.transmitted().size(), 1u);
  s.run_for(3s);
  EXPECT_EQ(s.transmitted().back(), "q1aaa the news");
}

TEST(MultiChannelEcho, EchoAtOnceAndDelayedAndRefused) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.echo.enabled = true;
  Scenario s(o);
  // With echo enabled '!' sends back the payload instead of the station's last text. The echo has
  // no address in front and keeps the leading space.
  s.receive(0, {"q1aaa", "q0own", '!', " hello all"});
  EXPECT_TRUE(has_note(s, "|2|echoed|"));
  s.run_for(2s);
  EXPECT_EQ(s.transmitted(), std::vector<std::string>{" hello all"});

  // The braces hold the delay and are removed from the text, while the space before them stays.
  // Nothing goes out at 29 s, and the echo has followed by 34 s.
  s.receive(0, {"q2bbb", "q0own", '~', " {30}later"});
  EXPECT_TRUE(has_note(s, "echo deferred"));
  s.run_for(29s);
  EXPECT_EQ(s.transmitted().size(), 1u);
  s.run_for(5s);
  EXPECT_EQ(s.transmitted().back(), " later");

  // A station the echo filter does not admit is told so.
  EchoOptions only_q2bob;
  only_q2bob.enabled = true;
  only_q2bob.allow = [](std::string_view station) { return station == "q2bbb"; };
  // Replaces the options of the running session, so the filter applies from the next request on.
  s.session.set_echo_options(only_q2bob);
  s.receive(0, {"q3ccc", "q0own", '!', " hi"});
  EXPECT_TRUE(has_note(s, "echo refused: not repeating messages"));
  s.run_for(3s);
  EXPECT_EQ(s.transmitted().back(), "q3ccc not repeating messages");
}

TEST(MultiChannelRelay, ForwardsAndRefuses) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.send_relay_refusals = true;
  Scenario s(o);
  // The relayed text names the origin in brackets after the destination, before the trigger:
  // "q2bob? hi" becomes "q2bob[q1alc]? hi".
  s.receive(0, {"q1alc", "q0own", ';', "q2bob? hi"});
  s.run_for(2s);
  ASSERT_EQ(s.transmitted(), std::vector<std::string>{"q2bob[q1alc]? hi"});
  // The same request again soon is a duplicate.
  s.advance(5s);
  s.receive(0, {"q1alc", "q0own", ';', "q2bob? hi"});
  s.run_for(2s);
  EXPECT_EQ(s.transmitted().size(), 1u);

  // Relaying off: the requester is told once, then not again within 10 s.
  s.session.set_relay_enabled(false);
  s.receive(0, {"q3car", "q0own", ';', "q4dav hello"});
  s.run_for(2s);
  // The text differs from the first request, so it is the limit on refusals that keeps this one
  // silent and not the duplicate check.
  s.receive(0, {"q3car", "q0own", ';', "q4dav again"});
  s.run_for(3s);
  const auto sent = s.transmitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "q3car not relayed to q4dav: not relaying");
}

TEST(MultiChannelRelay, BudgetRefusalOwesARefusalThroughTheRelay) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.send_relay_refusals = true;
  Scenario s(o);
  auto budget = std::make_shared<transport::AutomaticTxBudget>();
  // One millisecond is less than any forwarded message needs, so the first one is already refused.
  budget->forwarding_allowance = std::chrono::milliseconds(1);
  s.session.set_automatic_tx_budget(budget);
  // Alice's request reached this station through q3car.
  s.receive(0, {"q3car", "q0own", '[', "q1alc];q2bob? hi"});
  s.run_for(3s);
  const auto snap = s.session.snapshot();
  EXPECT_EQ(snap.automatic_budget_refusals, 1u);
  EXPECT_EQ(s.transmitted(), std::vector<std::string>{"q3car;q1alc not relayed to q2bob: relay busy"});
}

TEST(MultiChannelRelay, RecoveredFramingIsNotRelayed) {
  Scenario s(scenario_options(1));
  Frame f{"q1alc", "q0own", ';', "q2bob? hi"};
  // The only difference from the request that is forwarded above; the counter shows that it was
  // recognised and turned down, not lost.
  f.recovered = true;
  s.receive(0, f);
  s.run_for(2s);
  EXPECT_TRUE(s.transmitted().empty());
  EXPECT_EQ(s.session.snapshot().recovered_framing_not_relayed, 1u);
}

TEST(MultiChannelGroups, SignalReportsAfterTheStationsOwnDelay) {
  // An '@' group goes on the air as it is, a '#' group in its "@/n" form.
  for (const std::string name : {"@Net", "#Net"}) {
    SCOPED_TRACE(name);
    MultiChannelSessionOptions o = scenario_options(1);
    o.subscribed_groups = {name};
    Scenario s(o);
    const std::string key = normalize_callsign(name);
    const std::string group = *fsq_group_destination(key);
    // The delay depends on the two stations and the group, so the test computes the same value as
    // the session and knows when the answer is due.
    const auto delay = std::chrono::milliseconds(group_answer_delay("q0own", "q1aaa|" + key, 30000));
    s.receive(0, {"q1aaa", group, '?', ""}, 12.0);
    EXPECT_TRUE(has_note(s, "deferred: group signal report"));
    // Past the duplicate window, so not a copy of the first.
    s.run_for(3s);
    s.receive(0, {"q1aaa", group, '?', ""}, 12.0);
    EXPECT_TRUE(has_note(s, "already answered"));
    // 3 s have passed since the first question, so this runs to 100 ms before the answer is due.
    // The margin absorbs the rounding to 20 ms turns. A shorter delay leaves no such moment to
    // check.
    if (delay > 3100ms) {
      s.run_for(delay - 3100ms);
      EXPECT_TRUE(s.transmitted().empty());
    }
    s.run_for(3s);
    // Two questions were asked, but the station reports to the asker once.
    ASSERT_EQ(s.transmitted(), std::vector<std::string>{"q1aaa snr=12 db"});
    // A group this station does not subscribe to gets nothing.
    s.receive(0, {"q2bbb", *fsq_group_destination("@other"), '?', ""});
    // Longer than the 30000 ms used for the delay above, so a late answer would be seen.
    s.run_for(31s);
    EXPECT_EQ(s.transmitted().size(), 1u);
  }
}

TEST(MultiChannelMailbox, WriteReadAndLibrary) {
  Scenario s(scenario_options(1));
  // The name in brackets keeps its case, and the stored text gets a line feed at the end.
  s.receive(0, {"q1aaa", "q0own", '#', "[Notes.TXT]first note"});
  ASSERT_EQ(s.session.mailbox().count("Notes.TXT"), 1u);
  EXPECT_EQ(s.session.mailbox().at("Notes.TXT"), "first note\n");
  EXPECT_EQ(s.of_type(ProtocolActionType::MailboxEntry).at(0).action.text, "Notes.TXT");
  // Without a name in brackets the entry is named after the sender.
  s.receive(0, {"q2bbb", "q0own", '#', "no name"});
  EXPECT_EQ(s.session.mailbox().count("q2bbb.txt"), 1u);
  // This name is not looked up in the mailbox: the request is passed on as an action with the
  // caller and the number.
  s.receive(0, {"q1aaa", "q0own", '+', "[zvk-lib 3]"});
  EXPECT_EQ(s.of_type(ProtocolActionType::LibraryRequest).at(0).action.text, "q1aaa||3");
  s.receive(0, {"q3ccc", "q0own", '#', "[zvk-lib]x"});
  s.run_for(3s);
  // Differs from the stored Notes.TXT only in case, and is not found.
  s.receive(0, {"q1aaa", "q0own", '+', "[notes.txt]"});
  // q1aaa is owed two answers, the ack for its note and the "not found", and answers to one
  // station are spaced, so this takes longer than the other waits.
  s.run_for(15s);
  const auto sent = s.transmitted();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "q3ccc zvk-lib is reserved for the shared folder"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "q1aaa not found"), sent.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "q1aaa ack"), 1);

  EXPECT_EQ(mailbox_entry_name(std::nullopt, "q1aaa"), "q1aaa.txt");
  // The bare callsign counts as well as the .txt form, and case is ignored. Two empty strings are
  // equal but still do not count.
  EXPECT_TRUE(is_synthetic_mailbox_name("Q1AAA", "q1aaa"));
  EXPECT_FALSE(is_synthetic_mailbox_name("", ""));
}

TEST(MultiChannelPresence, IntervalOperatorAndNetQuiet) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.presence_interval = 600;
  o.presence_text = "qrv";
  o.capability_token = "tok";
  Scenario s(o);
  // One second short of the interval; the presence follows within the next 3 s.
  s.run_for(599s);
  EXPECT_TRUE(s.transmitted().empty());
  s.run_for(3s);
  EXPECT_EQ(s.transmitted(), std::vector<std::string>{"allcall qrv tok"});
  EXPECT_EQ(s.session.presence_transmissions(), 1u);

  s.session.announce_capability_change("a");
  // Replaces the change announced before it, as nothing was sent in between: one announcement goes
  // out and it names only "b".
  s.session.announce_capability_change("b");
  s.turn();
  EXPECT_FALSE(s.session.capability_announcement_owed());
  EXPECT_EQ(s.session.capability_announcements_sent(), 1u);
  s.run_for(2s);
  EXPECT_EQ(s.transmitted().back(), "allcall qrv tok b");

  s.session.set_net_quiet(true);
  // The argument says whether the operator asked for it. During a quiet net only such a presence
  // is accepted.
  EXPECT_FALSE(s.session.send_presence_now(false));
  EXPECT_TRUE(s.session.send_presence_now(true));
  EXPECT_TRUE(s.session.presence_queued());
  s.receive(0, {"q1aaa", "q0own", '?', ""});
  s.run_for(3s);
  EXPECT_EQ(s.transmitted().back(), "allcall qrv tok");
  // The two presences and the capability announcement; the question from q1aaa got no answer
  // during the net.
  EXPECT_EQ(s.transmitted().size(), 3u);
}

// A net that outlasts the presence interval does not leave a presence due
// the moment it ends: the next one comes a full interval after the net.
TEST(MultiChannelPresence, TheEndOfTheNetStartsAFullInterval) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.presence_interval = 60;
  o.presence_text = "qrv";
  Scenario s(o);
  // The session reads the steady clock itself when the net ends: the
  // scenario's clock runs behind it until then and catches up at that moment.
  // The session is never given a time before the clock's zero (the boot), so
  // on a machine booted less than the scenario's first stretch ago the test
  // waits for the clock to pass it.
  constexpr auto before_the_end = 62s + 65s;
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point{} + before_the_end + 1s);
  s.now = std::chrono::steady_clock::now() - before_the_end;
  s.run_for(62s);
  ASSERT_EQ(s.transmitted(), std::vector<std::string>{"allcall qrv"});
  s.session.set_net_quiet(true);
  s.run_for(65s);
  EXPECT_EQ(s.transmitted().size(), 1u) << "nothing automatic during the net";
  const auto end_of_net = std::chrono::steady_clock::now();
  // The turns fill both stretches exactly, so simulated time has reached 127 s after its start and
  // real time can only be level or ahead. The jump below therefore never goes backwards.
  ASSERT_LE(s.now, end_of_net);
  s.now = end_of_net;
  s.session.set_net_quiet(false);
  // The last presence went out before the net began, so an interval counted from it would be over
  // by now and a presence would follow at once. Counted from the end of the net, 59 s is still
  // short of the 60.
  s.run_for(59s);
  EXPECT_EQ(s.transmitted().size(), 1u) << "no presence before a full interval after the net";
  s.run_for(3s);
  EXPECT_EQ(s.transmitted(), (std::vector<std::string>{"allcall qrv", "allcall qrv"}));
}

TEST(MultiChannelSoak, ForgedCallsignsLeaveEveryTableBounded) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  o.auto_reply.echo.enabled = true;
  o.auto_reply.send_relay_refusals = true;
  o.subscribed_groups = {"@net"};
  // A short log keeps the soak quick; the bounds do not depend on it.
  o.max_messages = 32;
  Scenario s(o);
  s.session.set_automatic_traffic_bounds(true);
  const std::string group = *fsq_group_destination("@net");
  const char triggers[] = {'?', '@', '!', '~', ';', '#', '+', '$', ' '};
  const std::uint64_t heads = s.session.head_count();
  for (int i = 0; i < 1500; ++i) {
    // Every pass brings a new station, 1500 in all, which is more than many of the limits below.
    const std::string call = "f" + std::to_string(i) + "x";
    const char t = triggers[i % 9];
    // Relay targets and, below, mailbox names are new each time too, so those tables also get a
    // new key with each request.
    std::string payload = t == ';' ? "v" + std::to_string(i) + "y? hi" : "forged " + std::to_string(i);
    if (t == '#') payload = "[n" + std::to_string(i) + "]note";
    // Every seventh frame goes to the group. Seven and nine share no factor, so within 63 passes
    // each trigger meets both kinds of destination.
    const Frame f{call, i % 7 == 0 ? group : "q0own", t, payload};
    s.receive(static_cast<std::uint64_t>(i) % heads, f, 1.0);
    // The same frame at the same instant on the next head, to load the tables that track copies.
    s.receive((static_cast<std::uint64_t>(i) + 1) % heads, f, 2.0);
    // This gives 500 turns, about 10 s of simulated time, so entries pile up much faster than they
    // could age out.
    if (i % 3 == 0) s.turn();
  }
  const auto t = s.session.table_sizes();
  EXPECT_LE(t.pending, 20u);
  EXPECT_LE(t.dropped_messages, 512u);
  EXPECT_LE(t.heard_on, 256u);
  EXPECT_LE(t.decodes, 4096u);
  EXPECT_LE(t.duplicate_copies, 8192u);
  EXPECT_LE(t.copy_facts, 8192u);
  EXPECT_LE(t.answer_times, 512u);
  EXPECT_LE(t.deferred_replies, 16u);
  EXPECT_LE(t.group_answers, 16u);
  EXPECT_LE(t.reverse_hops, 64u);
  EXPECT_LE(t.relay_memory, 512u);
  EXPECT_LE(t.refusal_memories, 64u + 256u);
  EXPECT_LE(t.coordinator_peers, SlotCoordinator::kDefaultMaxPeers);
  EXPECT_LE(t.mailbox_entries, 512u);
  const auto snap = s.session.snapshot();
  // Shows that at least one limit was really reached; otherwise the checks above could pass on
  // tables that were never full.
  EXPECT_GT(snap.table_drops, 0u);
  EXPECT_LE(snap.heard.size(), heads * FsqProtocolSession::kMaxHeardStations);
  // 32 is the max_messages set above, counted once for each head, and 20 is the limit checked for
  // pending messages.
  EXPECT_LE(snap.messages.size(), heads * 32u + 1024u + 20u);
}

}  // namespace
}  // namespace tandrel
