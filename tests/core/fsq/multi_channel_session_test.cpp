/*
 * Drives a MultiChannelSession through a scripted Scenario and checks what it queues, sends,
 * merges, shows and refuses. Typically a test builds options, feeds in decoded frames, monitor
 * events or channel observations, enqueues requests, lets simulated time pass, and reads the
 * result from the recorded actions and from snapshot(). An entry moves from the queue to a
 * dispatched head, onto a slot and on to completion, which the scenario reports itself unless
 * complete_transmissions is off. Events carry s.now, so the order of feeding, advancing and
 * reading matters. The speed-fit test stands apart and calls free functions without a session.
 */
#include "core/fsq/multi_channel_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "tests/core/fsq/multi_channel_harness.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::Frame;
using test::Scenario;
using test::scenario_options;

// Fills in only the destination and the text. Tests that need a route, a relay origin or the
// allcall or automatic flag set it on the returned request before queueing it.
SendRequest to(std::string destination, std::string text) {
  SendRequest r;
  r.destination = std::move(destination);
  r.text = std::move(text);
  return r;
}

TEST(MultiChannelSessionConstruction, HeadsFollowThePlans) {
  Scenario one(scenario_options(1));
  EXPECT_EQ(one.session.head_count(), 1u);
  EXPECT_EQ(one.session.slot_count(), 1u);

  Scenario three(scenario_options(3));
  ASSERT_EQ(three.session.head_count(), 3u);
  for (std::uint64_t h = 0; h < 3; ++h) EXPECT_EQ(three.session.head_slot(h), h);
  // Index 3 is one past the last head. The accessor answers 0 for it, which is also a real slot
  // number, so a caller must check head_count() first.
  EXPECT_EQ(three.session.head_slot(3), 0u);
  // The anchor (1500 Hz, the middle slot) is the coordinator's compat slot.
  EXPECT_EQ(three.session.coordinator().options().compat_slot, std::optional<std::size_t>(1));

  // Every head's messages carry its prefix.
  three.receive(2, {"q1aaa", "q0own", ' ', "hello"});
  const auto in = three.incoming();
  ASSERT_EQ(in.size(), 1u);
  // The shown id is the head's prefix, h2/, in front of the id rx-1 that the head gave its first
  // message. The prefix keeps the first messages of two heads apart.
  EXPECT_EQ(in[0].message.id, "h2/rx-1");
  EXPECT_EQ(in[0].slot, 2u);
  EXPECT_TRUE(three.session.snapshot().heard.size() == 1);
}

// Each case spoils one thing in a valid one-slot plan, and the constructor must throw
// std::invalid_argument with the exact text. The first text comes from the SlotCoordinator, so its
// own check on the slots also reaches the caller unchanged.
TEST(MultiChannelSessionConstruction, ImpossiblePlansAreRefused) {
  struct Case {
    const char* what;
    std::function<void(MultiChannelSessionOptions&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no slots", [](auto& o) { o.slots.clear(); }, "SlotCoordinator: slot_count must be >= 1"},
      {"head off the plan",
       [](auto& o) { o.heads = {ReceiveHead{5, 1500.0, Speed::baud3, 1, ReceiveHeadKind::own_mode, FsqMode::fsq3}}; },
       "MultiChannelSession: head on a slot the plan does not have"},
      {"negative head slot",
       [](auto& o) { o.heads = {ReceiveHead{-1, 1500.0, Speed::baud3, 1, ReceiveHeadKind::own_mode, FsqMode::fsq3}}; },
       "MultiChannelSession: head on a slot the plan does not have"},
      {"slot without own head",
       [](auto& o) {
         // Slot 1 does have a head here, but one of kind other_speed. That does not count: a slot
         // needs a head of kind own_mode.
         o.slots = {Slot{0, 1500.0, true}, Slot{1, 1650.0, false}};
         o.heads = {ReceiveHead{0, 1500.0, Speed::baud3, 1, ReceiveHeadKind::own_mode, FsqMode::fsq3},
                    ReceiveHead{1, 1650.0, Speed::baud6, 1, ReceiveHeadKind::other_speed, FsqMode::fsq6}};
       },
       "MultiChannelSession: slot with no own-mode head"},
  };
  for (const Case& c : cases) {
    MultiChannelSessionOptions o = scenario_options(1);
    c.edit(o);
    try {
      MultiChannelSession s(o);
      // Reached only when the constructor did not throw. ADD_FAILURE records the case and lets the
      // loop go on to the next one.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

// A refused request returns an empty id and uses up no number. The accepted ones therefore run
// mc-1, mc-2, mc-3 without gaps, although refusals fall between them.
TEST(MultiChannelSessionQueue, IdsAndAddressChecks) {
  Scenario s(scenario_options(1));
  EXPECT_EQ(s.session.enqueue(to("Q1AAA", "hi")), "mc-1");
  struct Case {
    const char* what;
    SendRequest request;
    bool queued;
  };
  SendRequest nowhere;
  nowhere.text = "text with nowhere to go";
  // Left at its defaults, with neither destination nor text. This is accepted, while text without
  // a destination is not.
  SendRequest sounding;
  SendRequest allcall_unsafe = to("not a call!", "hi");
  allcall_unsafe.allcall = true;
  SendRequest bad_hop = to("q1aaa", "hi");
  // One unsafe hop is enough to refuse the whole request, even when the hop before it and the
  // destination are fine.
  bad_hop.route.hops = {"q2bbb", "b@d"};
  SendRequest bad_origin = to("q1aaa", "hi");
  bad_origin.relayed_from = "no good";
  const std::vector<Case> cases = {
      {"text with no destination", nowhere, false},
      {"bare sounding", sounding, true},
      {"allcall skips the destination check", allcall_unsafe, true},
      {"unsafe route hop", bad_hop, false},
      {"unsafe relay origin", bad_origin, false},
      {"unsafe destination", to("a b", "hi"), false},
  };
  // Starts at 2 because mc-1 went to the request above, and moves on only for accepted cases.
  int next = 2;
  for (const Case& c : cases) {
    const std::string id = s.session.enqueue(c.request);
    if (c.queued) {
      EXPECT_EQ(id, "mc-" + std::to_string(next++)) << c.what;
    } else {
      EXPECT_EQ(id, "") << c.what;
    }
  }
  // The first request, the bare sounding and the allcall: three accepted, four refused.
  EXPECT_EQ(s.session.snapshot().queued, 3u);
}

// Callsigns are matched without regard to case, but sent as the station was last spelled on any
// head. Head 2 hears q1AAA one second after head 0 heard Q1aaa, so the later spelling is used.
// Q9ZZZ was not heard by any head and goes out in lower case.
TEST(MultiChannelSessionQueue, DestinationTakesTheSpellingLastHeard) {
  MultiChannelSessionOptions o = scenario_options(3);
  Scenario s(o);
  s.receive(0, {"Q1aaa", "q0own", ' ', "first"});
  s.advance(1s);
  s.receive(2, {"q1AAA", "q0own", ' ', "second"});
  ASSERT_FALSE(s.session.enqueue(to("q1aaa", "hi")).empty());
  ASSERT_FALSE(s.session.enqueue(to("Q9ZZZ", "hi")).empty());
  s.run_for(2s);
  const auto sent = s.transmitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "q1AAA hi");
  EXPECT_EQ(sent[1], "q9zzz hi");
}

TEST(MultiChannelSessionDispatch, OneEntryAtATimeInPeerOrder) {
  Scenario s(scenario_options(1));
  // With this off the test has to report the end of a transmission itself, which keeps the first
  // entry dispatched for as long as the checks need it.
  s.complete_transmissions = false;
  const std::string a = s.session.enqueue(to("q1aaa", "one"));
  s.session.enqueue(to("q1aaa", "two"));
  s.turn();
  EXPECT_EQ(s.session.dispatched_head(), std::optional<std::uint64_t>(0));
  // The value 1 stands while a dispatched entry is unfinished. Elsewhere in these tests 0 means
  // that nothing blocks a reshape, and 3 is seen while a reception is in progress.
  EXPECT_EQ(s.session.reshape_blocker(s.now), 1);
  s.run_for(500ms);
  // The second entry, for the same station, must still be waiting after half a second, because the
  // first has not been reported complete.
  ASSERT_EQ(s.transmitted(), std::vector<std::string>{"q1aaa one"});
  EXPECT_EQ(s.session.transmitting_slot(), std::optional<std::uint64_t>(0));
  // Completion is reported by slot number, not by head or queue id. It frees the head, so the
  // second entry can be dispatched during the next second.
  s.session.notify_transmit_complete(0, s.now);
  s.run_for(1s);
  s.drain();
  // The head's sent message is shown under the queue id.
  const auto snap = s.session.snapshot();
  const auto first = std::find_if(snap.messages.begin(), snap.messages.end(),
                                  [](const SlotMessage& m) { return m.message.body == "one"; });
  ASSERT_NE(first, snap.messages.end());
  EXPECT_EQ(first->message.id, a);
  EXPECT_EQ(first->message.delivery, DeliveryState::sent);
  EXPECT_EQ(s.transmitted().size(), 2u);
  // The second entry has been transmitted by now, but nobody reported its end. Two transmissions
  // therefore stand against a single Finished.
  EXPECT_EQ(s.of_type(ProtocolActionType::Finished).size(), 1u);
}

// Shows how the choice of slot depends on what is known of the station. One heard on a slot other
// than the compat slot may be moved to a free slot, while one not heard yet is tied to the compat
// slot and has to wait for it.
TEST(MultiChannelSessionDispatch, BusySlotsAndHops) {
  Scenario s(scenario_options(3));
  // A station heard on slot 2 is multi-capable: with slot 2 busy it hops.
  s.receive(2, {"q1aaa", "q0own", ' ', "hello"});
  s.session.observe_channel(2, ChannelObservation{true, 10.0, s.now});
  s.session.enqueue(to("q1aaa", "hop"));
  // A classic station waits while its compat slot is busy.
  s.session.observe_channel(1, ChannelObservation{true, 10.0, s.now});
  s.session.enqueue(to("q2bbb", "wait"));
  // Taken before the tick, so both entries are still in the queue.
  const auto snap = s.session.snapshot();
  ASSERT_EQ(snap.queued, 2u);
  const auto queued_wait = std::find_if(snap.messages.begin(), snap.messages.end(),
                                        [](const SlotMessage& m) { return m.message.body == "wait"; });
  ASSERT_NE(queued_wait, snap.messages.end());
  EXPECT_EQ(queued_wait->message.delivery, DeliveryState::waiting);
  // The slot is shown even while the entry waits: slot 1, the compat slot of the three-slot plan.
  EXPECT_EQ(queued_wait->slot, 1u);
  s.session.tick(s.now);
  s.drain();
  const auto hops = s.of_type(ProtocolActionType::SlotHop);
  ASSERT_EQ(hops.size(), 1u);
  // Slots 1 and 2 are both busy, which leaves slot 0 as the only one to hop to.
  EXPECT_EQ(hops[0].slot, 0u);
  EXPECT_EQ(hops[0].action.text, "q1aaa");
}

// Cancelling works at both stages. A queued entry is taken out of the queue, and a dispatched one
// also releases its head at once. An unknown id returns false.
TEST(MultiChannelSessionDispatch, CancelQueuedAndDispatched) {
  Scenario s(scenario_options(1));
  s.complete_transmissions = false;
  const std::string a = s.session.enqueue(to("q1aaa", "one"));
  const std::string b = s.session.enqueue(to("q2bbb", "two"));
  EXPECT_TRUE(s.session.cancel(b));
  EXPECT_FALSE(s.session.cancel("mc-99"));
  s.turn();
  ASSERT_TRUE(s.session.dispatched_head());
  EXPECT_TRUE(s.session.cancel(a));
  EXPECT_FALSE(s.session.dispatched_head());
  s.drain();
  EXPECT_EQ(s.session.reshape_blocker(s.now), 0);
  const auto snap = s.session.snapshot();
  const auto cancelled = std::find_if(snap.messages.begin(), snap.messages.end(),
                                      [&](const SlotMessage& m) { return m.message.id == b; });
  // A cancelled entry leaves the queue but not the message list, where it stays under its queue id
  // with the state cancelled.
  ASSERT_NE(cancelled, snap.messages.end());
  EXPECT_EQ(cancelled->message.delivery, DeliveryState::cancelled);
}

// The stop has to reach an entry on the air as well as those still queued. It drops them all from
// sending, keeps them in the message list as cancelled, and leaves the session idle enough to be
// reshaped.
TEST(MultiChannelSessionStop, EmergencyStopEmptiesEverything) {
  Scenario s(scenario_options(1));
  s.complete_transmissions = false;
  s.session.enqueue(to("q1aaa", "on air"));
  // Long enough to bring the first entry on the air. It stays there because completions are off,
  // so the next two can only queue behind it.
  s.run_for(500ms);
  ASSERT_EQ(s.transmitted().size(), 1u);
  s.session.enqueue(to("q2bbb", "queued one"));
  s.session.enqueue(to("q3ccc", "queued two"));
  s.session.emergency_stop(s.now);
  s.drain();
  EXPECT_FALSE(s.session.dispatched_head());
  EXPECT_EQ(s.session.tx_phase(), 0);
  const auto snap = s.session.snapshot();
  EXPECT_EQ(snap.queued, 0u);
  std::vector<std::string> cancelled;
  for (const auto& m : snap.messages) {
    if (m.message.delivery == DeliveryState::cancelled) cancelled.push_back(m.message.body);
  }
  // The comparison also fixes the order: the entry that was on the air comes first, then the
  // queued ones as they were entered.
  EXPECT_EQ(cancelled, (std::vector<std::string>{"on air", "queued one", "queued two"}));
  EXPECT_EQ(s.session.reshape_blocker(s.now), 0);
  // The aborted transmission is not remembered as sent: nothing to repeat.
  s.complete_transmissions = true;
  // The '!' frame asks for the last transmission again. If the stop had left the aborted text
  // stored as sent, that text would come back as the answer.
  s.receive(0, {"q1aaa", "q0own", '!', ""});
  s.run_for(2s);
  EXPECT_EQ(s.transmitted().back(), "q1aaa nothing to repeat");
}

// Covers the airtime charged to the budget and the wait for a clear channel. With 00 in place of
// the checksum the frame is ab1cd:00ef2gh abc: 22 symbols of text plus the frame's six make 28. 28
// / 3.90625 gives 7168 ms, and the added 200 ms give the 7368 ms checked at the end.
TEST(MultiChannelSessionTiming, AirtimeEstimateAndTurnQuestions) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.station = "ab1cd";
  o.whole_channel_wait = true;
  o.clear_wait_seconds = 30;
  // One single-lane head of the 4.5-baud speed: 3.90625 symbols a second.
  const std::optional<FsqMode> mode = fsq_mode_for(Speed::baud4_5, 1);
  ASSERT_TRUE(mode.has_value());
  o.heads = {ReceiveHead{0, o.slots[0].center_hz, Speed::baud4_5, 1, ReceiveHeadKind::own_mode, *mode}};
  Scenario s(o);
  auto budget = std::make_shared<transport::AutomaticTxBudget>();
  s.session.set_automatic_tx_budget(budget);
  // The budget is charged with the worked estimate: 28 symbols at 3.90625 Bd plus 200 ms.
  EXPECT_FALSE(s.session.queued_transmit_startable(s.now));
  const std::string id = s.session.enqueue_charged_exchange(to("ef2gh", "abc"));
  EXPECT_TRUE(s.session.operator_work_queued(""));
  // The argument names an entry to leave out of the question. With its own id excluded nothing
  // else is queued, whereas the empty id above excludes nothing.
  EXPECT_FALSE(s.session.operator_work_queued(id));
  EXPECT_FALSE(s.session.turn_work_queued());
  EXPECT_TRUE(s.session.queued_transmit_startable(s.now));
  s.session.observe_whole_channel_clear(false, s.now);
  // The gate holds even before a pass started the wait.
  EXPECT_FALSE(s.session.queued_transmit_startable(s.now));
  // The channel is not reported clear at any point here. The entry is still held after 29 s and
  // goes out by 31 s, so the 30 s setting limits the wait and the hold does not last forever.
  s.run_for(29s);
  EXPECT_TRUE(s.transmitted().empty());
  EXPECT_TRUE(s.session.snapshot().holding_for_clear);
  s.run_for(2s);
  EXPECT_EQ(s.transmitted().size(), 1u);
  // The session charges the same budget object through a shared pointer, and its entries are read
  // under its mutex.
  std::lock_guard lock(budget->mutex);
  ASSERT_EQ(budget->entries.size(), 1u);
  EXPECT_EQ(budget->entries.front().airtime, std::chrono::milliseconds(7368));
}

// The copies are merged in what is shown and acted upon, not in what the heads report: both emit a
// Received action, but only one message, and one alert, comes of them.
TEST(MultiChannelSessionIncoming, DuplicateCopiesAcrossHeadsAreAbsorbed) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  Scenario s(o);
  ASSERT_GT(s.session.head_count(), 2u);
  const std::uint64_t anchor = s.session.coordinator().options().compat_slot.value();
  std::vector<std::uint64_t> anchor_heads;
  for (std::uint64_t h = 0; h < s.session.head_count(); ++h) {
    // Duplicates only arise where several heads listen on one slot, so the test gathers the heads
    // of the compat slot and requires at least two.
    if (s.session.head_slot(h) == anchor) anchor_heads.push_back(h);
  }
  ASSERT_GE(anchor_heads.size(), 2u);
  // An alert decoded by two heads: one message, one alert, one answer.
  const Frame alert{"q1aaa", "q0own", '|', "help"};
  s.receive(anchor_heads[0], alert, 3.0);
  s.receive(anchor_heads[1], alert, 9.0);
  EXPECT_EQ(s.of_type(ProtocolActionType::Received).size(), 2u);
  EXPECT_EQ(s.of_type(ProtocolActionType::Alert).size(), 1u);
  auto in = s.incoming();
  ASSERT_EQ(in.size(), 1u);
  // The shown copy keeps the calibrated SNR it was decoded with.
  EXPECT_EQ(in[0].message.snr, std::optional<double>(3.0));

  // Outside the window a copy is a new message.
  s.advance(3s);
  s.receive(anchor_heads[1], alert, 5.0);
  EXPECT_EQ(s.incoming().size(), 2u);
}

// A copy that fails its checksum is shown but not answered. When a valid copy follows inside the
// duplicate window, it upgrades the same message in place and triggers the answer that the first
// copy was denied. Dropping the second copy as a mere duplicate would lose that answer.
TEST(MultiChannelSessionIncoming, VerifiedCopyPromotesAnUntrustedFirstCopy) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  o.auto_reply.qth = "grid jo01";
  Scenario s(o);
  const std::uint64_t anchor = s.session.coordinator().options().compat_slot.value();
  std::vector<std::uint64_t> heads;
  for (std::uint64_t h = 0; h < s.session.head_count(); ++h) {
    if (s.session.head_slot(h) == anchor) heads.push_back(h);
  }
  Frame weak{"q1aaa", "q0own", '@', ""};
  weak.crc_valid = false;
  s.receive(heads[0], weak);
  // The '@' request was received, yet no answer may be queued on the strength of a copy with an
  // invalid checksum.
  EXPECT_EQ(s.session.snapshot().queued, 0u);
  Frame good = weak;
  good.crc_valid = true;
  s.receive(heads[1], good);
  const auto in = s.incoming();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(in[0].message.crc_valid);
  EXPECT_EQ(s.session.snapshot().queued, 1u);
  s.run_for(3s);
  EXPECT_EQ(s.transmitted(), std::vector<std::string>{"q1aaa grid jo01"});
}

// FSQ-4.5 audio decoded by the own FSQ-4.5 head and, wrongly but with a valid
// sender check, by the FSQ-2 head of the same slot. The misread copy is
// absorbed; what is not a misreading of that transmission is still shown.
TEST(MultiChannelSessionIncoming, MisreadCopyFromAHeadOfAnotherSpeedIsAbsorbed) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq4_5);
  // Builds a short-lived scenario only to read which slot the plan makes the compat slot. The
  // heads are then looked up in the options, whose indices serve as head numbers.
  const std::uint64_t anchor = [&] {
    Scenario probe(o);
    return probe.session.coordinator().options().compat_slot.value();
  }();
  auto head_of = [&](Speed speed) {
    for (std::uint64_t h = 0; h < o.heads.size(); ++h) {
      // Several heads share the slot, so the speed must match too, and heads with more than one
      // lane are passed over because they have another symbol rate.
      if (o.heads[h].slot == static_cast<std::int32_t>(anchor) && o.heads[h].speed == speed && o.heads[h].lanes == 1) {
        return h;
      }
    }
    ADD_FAILURE() << "no head";
    return std::uint64_t{0};
  };
  const std::uint64_t own = head_of(Speed::baud4_5);
  const std::uint64_t slow = head_of(Speed::baud2);
  const Frame right{"w1aw", "q0own", ' ', "hello world"};
  // The sender differs from the right copy only in case, and the text ends with the right text.
  // Changing the sender, as in the next frame, is enough to have it shown as a separate message.
  const Frame misread{"W1AW", "", ' ', "f8allcnl hello world"};
  const Frame other_sender{"k2bbb", "", ' ', "f8allcnl hello world"};

  struct Case {
    const char* name;
    std::uint64_t second_head;
    const Frame* second;
    std::chrono::milliseconds gap;
    std::size_t shown;
  };
  // The same misread text is absorbed or shown depending on the head and the time. On the FSQ-4.5
  // head the duration fits the head's own speed, so it counts as a real second message, and after
  // 3 s the duplicate window has passed.
  const Case cases[] = {
      {"misread by the FSQ-2 head", slow, &misread, 0ms, 1},
      {"another sender on the FSQ-2 head", slow, &other_sender, 0ms, 2},
      {"a second message on the own-speed head", own, &misread, 0ms, 2},
      {"the FSQ-2 copy after the window", slow, &misread, 3000ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s(o);
    // The reception lasted as long as the right text needs at FSQ-4.5.
    const std::string air = "w1aw:00q0own hello world";
    // The misfit is the absolute logarithm of observed over expected time. For an observed time of
    // 1 s it is ln(T), so exp gives back T. Here T is 35 symbols / 3.90625 = 8.96 s. This only
    // works while T is above 1 s, since the sign is lost.
    const double seconds = std::exp(*s.session.speed_misfit(own, air, 1.0));
    // Confirms that the time just derived really fits the FSQ-4.5 head before the case relies on
    // it.
    ASSERT_LT(*s.session.speed_misfit(own, air, seconds), 0.01);
    s.receive_lasting(own, right, seconds);
    s.advance(c.gap);
    s.receive_lasting(c.second_head, *c.second, seconds);
    const auto in = s.incoming();
    ASSERT_EQ(in.size(), c.shown);
    // The right copy must remain the shown one. A misread copy may neither replace it nor be
    // merged into its text.
    EXPECT_EQ(in[0].message.body, "hello world");
  }
}

// A frame's own speed is the one whose symbol rate its time on the air fits:
// a head of any other speed, and only such a head, is told apart, also when
// the duration is a little off (framing the text leaves out) or the head has
// lanes.
TEST(FsqSpeedFit, AHeadOfAnotherSpeedIsToldByTheFrameDuration) {
  // Counted by hand: w1aw 5, the colon 2, 00 4, n0call 7, the two words 10, 73 4 and three spaces
  // 3 make 35. The frame's six bring it to 41.
  const std::string air = "w1aw:00n0call hello world 73";
  const double symbols = static_cast<double>(fsq_varicode_symbols(air));
  const Speed speeds[] = {Speed::baud2, Speed::baud3, Speed::baud4_5, Speed::baud6};
  struct Case {
    const char* what;
    std::uint32_t lanes;
    double stretch;  // the observed duration over the exact one
  };
  const Case cases[] = {
      {"exact", 1, 1.0},
      {"6 % longer", 1, 1.06},
      {"6 % shorter", 1, 0.94},
      {"five lanes", 5, 1.0},
  };
  for (const Case& c : cases) {
    for (const Speed frame : speeds) {
      // Symbols divided by symbols per second give the exact time, which stretch then distorts. 6
      // % shifts the misfit by about 0.06, while the rates 2.9296875 and 3.90625 lie ln(4/3),
      // about 0.29, apart, so the nearest speed stays the right one.
      const double seconds = c.stretch * symbols / fsq_symbol_rate(frame, c.lanes);
      for (const Speed head : speeds) {
        SCOPED_TRACE(testing::Message() << c.what << ": frame speed " << static_cast<int>(frame) << ", head speed "
                                        << static_cast<int>(head));
        EXPECT_EQ(fsq_fits_other_speed(symbols, head, c.lanes, seconds), head != frame);
      }
    }
  }
  // The frame's six, letters and spaces one each, digits and ':' two each.
  EXPECT_EQ(symbols, 41.0);
  EXPECT_DOUBLE_EQ(fsq_symbol_rate(Speed::baud3, 1), 2.9296875);
  EXPECT_NEAR(*fsq_speed_misfit(air, 2.9296875, symbols / 2.9296875), 0.0, 1e-12);
  EXPECT_NEAR(*fsq_speed_misfit(air, 2.9296875, 2.0 * symbols / 2.9296875), std::log(2.0), 1e-12);
  // A duration of zero has no logarithm to compare, so there is no value. The yes-or-no question
  // answers false for a zero duration or zero symbols: without evidence a frame is not put down to
  // another speed.
  EXPECT_FALSE(fsq_speed_misfit(air, 2.9296875, 0.0));
  EXPECT_FALSE(fsq_fits_other_speed(symbols, Speed::baud3, 1, 0.0));
  EXPECT_FALSE(fsq_fits_other_speed(0.0, Speed::baud3, 1, 10.0));
}

// A window of 0 turns merging off altogether, so even copies received at the same moment are shown
// separately.
TEST(MultiChannelSessionIncoming, DuplicateWindowZeroKeepsEveryCopy) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  o.duplicate_window_s = 0;
  Scenario s(o);
  const Frame f{"q1aaa", "q0own", ' ', "hello"};
  s.receive(0, f);
  s.receive(1, f);
  EXPECT_EQ(s.incoming().size(), 2u);
}

TEST(MultiChannelSessionIncoming, SpeedMisfit) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  Scenario s(o);
  // The text "ab c." has five symbols, and with the frame's six that makes 11. 11 / 2.9296875 =
  // 3.755 s, so 4 s gives ln(4 / 3.755) = 0.063. The 2 s below is too short, yet gives a positive
  // 0.630, as the misfit has no sign.
  const auto four = s.session.speed_misfit(0, "ab c.", 4.0);
  ASSERT_TRUE(four);
  EXPECT_NEAR(*four, 0.0633, 1e-3);
  EXPECT_NEAR(*s.session.speed_misfit(0, "ab c.", 2.0), 0.630, 1e-3);
  EXPECT_FALSE(s.session.speed_misfit(0, "ab c.", 0.0));
  // The head count is one past the last valid index, and gives no value rather than an error.
  EXPECT_FALSE(s.session.speed_misfit(s.session.head_count(), "ab c.", 4.0));
}

// Two heads hear one station a minute apart and a single entry results. It takes the last time and
// SNR from the later reception, the first time from the earlier one, and the best SNR from
// whichever was stronger, here -3 over -9.
TEST(MultiChannelSessionSnapshot, HeardStationsMergeAcrossHeadsAndChangesShow) {
  Scenario s(scenario_options(3));
  s.receive(0, {"q1aaa", "q0own", ' ', "one"}, -3.0);
  s.advance(60s);
  s.receive(2, {"q1aaa", "q0own", ' ', "two"}, -9.0);
  auto snap = s.session.snapshot();
  ASSERT_EQ(snap.heard.size(), 1u);
  EXPECT_EQ(snap.heard[0].last_snr_db, std::optional<double>(-9.0));
  EXPECT_EQ(snap.heard[0].best_snr_db, std::optional<double>(-3.0));
  EXPECT_EQ(snap.heard[0].last_heard, s.wall);
  EXPECT_EQ(snap.heard[0].first_heard, s.wall - 60s);
  // The second call reuses what did not change and still shows what did.
  const std::string id = s.session.enqueue(to("q1aaa", "answer"));
  snap = s.session.snapshot();
  // Two received messages and the queued answer, which stands last because it is the newest.
  ASSERT_EQ(snap.messages.size(), 3u);
  EXPECT_EQ(snap.messages.back().message.id, id);
  s.advance(1s);
  s.receive(1, {"q2bbb", "q0own", ' ', "three"});
  snap = s.session.snapshot();
  EXPECT_EQ(snap.messages.size(), 4u);
  EXPECT_EQ(snap.heard.size(), 2u);
  // The station heard most recently comes first, so the new one moves ahead of q1aaa.
  EXPECT_EQ(snap.heard[0].call, "q2bbb");
}

TEST(MultiChannelSessionSnapshot, ReceptionsInProgress) {
  Scenario s(scenario_options(3));
  transport::MonitorEvent e;
  // In these tests an event of kind 0 puts a reception in progress on the head, and one of kind 8
  // from the same head ends it.
  e.kind = 0;
  e.source = "q1aaa";
  e.text = "q1aaa:12q0own hel";
  s.session.ingest_monitor(1, e, s.now);
  auto snap = s.session.snapshot();
  ASSERT_EQ(snap.receptions.size(), 1u);
  EXPECT_EQ(snap.receptions[0].head, 1u);
  EXPECT_EQ(snap.receptions[0].from, "q1aaa");
  EXPECT_EQ(s.session.reshape_blocker(s.now), 3);
  e.kind = 8;
  s.session.ingest_monitor(1, e, s.now);
  EXPECT_TRUE(s.session.snapshot().receptions.empty());
}

// The queue count and the busy slots read alone are the snapshot's own, as
// the queue fills, sends, is cancelled and the slots are heard busy.
TEST(MultiChannelSessionSnapshot, QueueCountAndBusySlotsReadAloneAreTheSnapshots) {
  Scenario s(scenario_options(3));
  s.complete_transmissions = false;
  // Checks the two direct getters against the snapshot and against the expected values. Comparing
  // them only with each other would miss an error that both share.
  const auto agrees = [&](std::uint64_t queued, std::vector<bool> busy, const char* step) {
    SCOPED_TRACE(step);
    const MultiChannelSnapshot snap = s.session.snapshot();
    EXPECT_EQ(s.session.queued_count(), snap.queued);
    EXPECT_EQ(s.session.slots_seen_busy(), snap.slot_busy);
    EXPECT_EQ(s.session.queued_count(), queued);
    EXPECT_EQ(s.session.slots_seen_busy(), busy);
  };
  agrees(0, {false, false, false}, "empty");
  s.session.enqueue(to("q1aaa", "one"));
  s.session.enqueue(to("q2bbb", "two"));
  const std::string c = s.session.enqueue(to("q3ccc", "three"));
  agrees(3, {false, false, false}, "three queued");
  EXPECT_TRUE(s.session.cancel(c));
  agrees(2, {false, false, false}, "one cancelled");
  // The coordinator and the heads of slot 2 hear it busy.
  s.session.observe_channel(2, ChannelObservation{true, 10.0, s.now});
  agrees(2, {false, false, true}, "slot 2 busy");
  // A head receiving counts from its next tick on.
  transport::MonitorEvent e;
  e.kind = 0;
  e.source = "q4ddd";
  e.text = "q4ddd:12q0own hel";
  s.session.ingest_monitor(0, e, s.now);
  // This turn does two things: the head marks slot 0 busy, and the first entry is dispatched,
  // which takes it out of the queued count. q1aaa has not been heard, so it uses compat slot 1,
  // and the busy slots 0 and 2 do not hold it back.
  s.turn();
  agrees(1, {true, false, true}, "head 0 receiving, the first entry dispatched");
  ASSERT_TRUE(s.session.dispatched_head());
  // The reception ends, the channel clears and both entries go out.
  s.session.observe_channel(2, ChannelObservation{false, 10.0, s.now});
  e.kind = 8;
  s.session.ingest_monitor(0, e, s.now);
  s.complete_transmissions = true;
  s.run_for(5s);
  EXPECT_EQ(s.transmitted(), (std::vector<std::string>{"q1aaa one", "q2bbb two"}));
  agrees(0, {false, false, false}, "both sent");
  // A head receiving alone marks its slot, from its next tick on.
  e.kind = 0;
  s.session.ingest_monitor(1, e, s.now);
  s.turn();
  agrees(0, {false, true, false}, "head 1 receiving, nothing queued");
}

// A reshape swaps the slots and heads while the session lives on. It is refused while work is
// pending. Once accepted, it must keep every shown message and heard station, including those of
// heads the new plan no longer has.
TEST(MultiChannelSessionReshape, ModeChangeKeepsSurvivingHeadsAndRetiresTheRest) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  Scenario s(o);
  const std::uint64_t old_heads = s.session.head_count();
  // One message on every head; the FSQ-6 head on the anchor also exists in the FSQ-6 plan.
  for (std::uint64_t h = 0; h < old_heads; ++h) {
    // Each head gets its own sender and text, and 3 s pass in between, so no copy is absorbed and
    // each head contributes one message and one station.
    s.receive(h, {"q" + std::to_string(h + 1) + "aaa", "q0own", ' ', "msg " + std::to_string(h)});
    s.advance(3s);
  }
  s.session.enqueue(to("q1aaa", "pending"));
  MultiChannelSession::Reshape r;
  MultiChannelSessionOptions fsq6;
  test::use_mode_plan(fsq6, FsqMode::fsq6);
  r.slots = fsq6.slots;
  r.heads = fsq6.heads;
  r.software = "Keldrin 2";
  EXPECT_FALSE(s.session.reshape(r, s.now));  // work is queued
  s.run_for(3s);
  ASSERT_EQ(s.session.reshape_blocker(s.now), 0);
  // Counted only after the pending entry has gone out, so that any difference after the reshape
  // comes from the reshape itself.
  const auto before = s.session.snapshot().messages.size();
  ASSERT_TRUE(s.session.reshape(r, s.now));
  EXPECT_EQ(s.session.head_count(), fsq6.heads.size());
  const auto after = s.session.snapshot();
  EXPECT_EQ(after.messages.size(), before);
  EXPECT_EQ(after.slot_busy.size(), fsq6.slots.size());
  // Each old message is still there; the surviving head's message keeps its old key.
  for (std::uint64_t h = 0; h < old_heads; ++h) {
    const std::string body = "msg " + std::to_string(h);
    const auto it = std::find_if(after.messages.begin(), after.messages.end(),
                                 [&](const SlotMessage& m) { return m.message.body == body; });
    ASSERT_NE(it, after.messages.end()) << body;
    // rfind with position 0 tests for a prefix. Messages keep the h<n>/ key of the head that
    // received them, so ids already handed out stay valid.
    EXPECT_EQ(it->message.id.rfind("h" + std::to_string(h) + "/", 0), 0u) << it->message.id;
  }
  // The stations of removed heads were adopted by the new heads.
  EXPECT_EQ(after.heard.size(), old_heads);
  // New heads name the generation; their messages are keyed under it.
  s.receive(0, {"q7zzz", "q0own", ' ', "new"});
  const auto fresh = s.incoming().back();
  EXPECT_EQ(fresh.message.body, "new");
  // A head created by the first reshape has .1 in its prefix, as in h0.1/. Otherwise its message
  // ids could collide with those kept from the old head of the same number.
  EXPECT_NE(fresh.message.id.find(".1/"), std::string::npos) << fresh.message.id;
}

// A refused reshape must leave the heads and their messages as they were. Both a plan without
// slots and a one-slot plan whose slot is numbered 4 are turned down by returning false, not by
// throwing.
TEST(MultiChannelSessionReshape, RefusedPlansChangeNothing) {
  Scenario s(scenario_options(3));
  s.receive(1, {"q1aaa", "q0own", ' ', "kept"});
  MultiChannelSession::Reshape empty;
  EXPECT_FALSE(s.session.reshape(empty, s.now));
  MultiChannelSession::Reshape bad_anchor;
  bad_anchor.slots = {Slot{4, 1500.0, true}};
  EXPECT_FALSE(s.session.reshape(bad_anchor, s.now));
  EXPECT_EQ(s.session.head_count(), 3u);
  EXPECT_EQ(s.incoming().at(0).message.id, "h1/rx-1");
  // Identical plans inherit every head.
  MultiChannelSession::Reshape same;
  // Only the slots are given and the head list stays empty. The three old heads are still matched
  // and keep their plain prefix, without a generation.
  same.slots = scenario_options(3).slots;
  ASSERT_TRUE(s.session.reshape(same, s.now));
  EXPECT_EQ(s.incoming().at(0).message.id, "h1/rx-1");
}

TEST(MultiChannelSessionDispatch, AnswersGoOutOnTheAskingHead) {
  MultiChannelSessionOptions o = scenario_options(1);
  test::use_mode_plan(o, FsqMode::fsq3);
  Scenario s(o);
  std::optional<std::uint64_t> fsq6;
  std::optional<std::uint64_t> wide;
  for (std::uint64_t h = 0; h < o.heads.size(); ++h) {
    // The search takes the last FSQ-6 head, but the first one with more than one lane.
    if (o.heads[h].mode == FsqMode::fsq6) fsq6 = h;
    if (o.heads[h].lanes > 1 && !wide) wide = h;
  }
  ASSERT_TRUE(fsq6 && wide);
  // Without a bandwidth limit a head answers for itself, so the asking station gets its reply at
  // the speed it used.
  EXPECT_EQ(s.session.automatic_answer_head(*fsq6), fsq6);
  s.complete_transmissions = false;
  s.receive(*fsq6, {"q1aaa", "q0own", '?', ""}, 4.0);
  // Other heads of the slot may still decode copies: the answer waits a second.
  s.run_for(900ms);
  EXPECT_TRUE(s.transmitted().empty());
  s.run_for(1s);
  ASSERT_EQ(s.transmitted(), std::vector<std::string>{"q1aaa snr=4 db"});
  EXPECT_EQ(s.session.dispatched_head(), fsq6);
  EXPECT_EQ(s.of_type(ProtocolActionType::Transmit).at(0).slot, o.heads[*fsq6].slot);
  // The completion call wants the slot, which a head stores as a signed number, hence the lookup
  // and the cast. Passing the head index would name the wrong slot in a plan with several heads on
  // one slot.
  s.session.notify_transmit_complete(static_cast<std::uint64_t>(o.heads[*fsq6].slot), s.now);
  s.run_for(1s);
  EXPECT_FALSE(s.session.dispatched_head());

  // Under a bandwidth limit a wide head does not carry automatic answers.
  AutomaticTrafficLimits limits;
  limits.max_bandwidth_hz = 500.0;
  s.session.set_automatic_traffic_limits(limits);
  EXPECT_FALSE(s.session.automatic_answer_head(*wide));
  s.receive(*wide, {"q2bbb", "q0own", '?', ""});
  // The request is received as usual, but no head may carry the answer under the limit, so the
  // refusal is counted.
  EXPECT_EQ(s.session.snapshot().answer_head_refusals, 1u);
}

TEST(MultiChannelSessionReshape, SlotImagesAndHeadMatchingThresholds) {
  struct Case {
    double new_centre;
    bool pin_survives;
  };
  // The station pinned to slot 1 (1500 Hz) keeps its pin only when a new slot lies within 50 Hz.
  for (const Case& c : std::vector<Case>{{1550.0, true}, {1550.01, false}, {1450.0, true}}) {
    Scenario s(scenario_options(3));
    s.session.pin_slot("q1aaa", 1);
    MultiChannelSession::Reshape r;
    r.slots = {Slot{0, 1000.0, false}, Slot{1, c.new_centre, true}};
    ASSERT_TRUE(s.session.reshape(r, s.now)) << c.new_centre;
    EXPECT_EQ(s.session.coordinator().pinned_slot("q1aaa").has_value(), c.pin_survives) << c.new_centre;
  }
  // An explicit head inherits an old one less than 0.5 Hz away with the same speed and lanes.
  for (const double offset : {0.49, 0.5}) {
    MultiChannelSessionOptions o = scenario_options(1);
    o.heads = {ReceiveHead{0, 1500.0, Speed::baud3, 1, ReceiveHeadKind::own_mode, FsqMode::fsq3}};
    Scenario s(o);
    s.receive(0, {"q1aaa", "q0own", ' ', "before"});
    MultiChannelSession::Reshape r;
    // The slot moves together with the head, so both sides of the plan name the same centre
    // frequency.
    r.slots = {Slot{0, 1500.0 + offset, true}};
    r.heads = {ReceiveHead{0, 1500.0 + offset, Speed::baud3, 1, ReceiveHeadKind::own_mode, FsqMode::fsq3}};
    ASSERT_TRUE(s.session.reshape(r, s.now));
    s.advance(3s);
    s.receive(0, {"q2bbb", "q0own", ' ', "after"});
    const std::string id = s.incoming().back().message.id;
    EXPECT_EQ(id.rfind(offset < 0.5 ? "h0/" : "h0.1/", 0), 0u) << offset << " " << id;
  }
}

// The automatic entry is accepted into the queue and refused only when it is due to be sent. The
// budget binds automatic traffic alone: the operator's entry goes out, and so does the charged
// exchange, although its charge does not fit.
TEST(MultiChannelSessionAdmission, BudgetAndBandwidthRefusals) {
  Scenario s(scenario_options(1));
  auto budget = std::make_shared<transport::AutomaticTxBudget>();
  // An allowance of 1 ms is less than any of these transmissions needs, so every charge must fail.
  budget->automatic_allowance = std::chrono::milliseconds(1);
  s.session.set_automatic_tx_budget(budget);
  SendRequest automatic = to("q1aaa", "automatic");
  automatic.automatic = true;
  ASSERT_FALSE(s.session.enqueue_automatic(automatic, false).empty());
  s.session.enqueue(to("q2bbb", "operator"));
  const std::string charged = s.session.enqueue_charged_exchange(to("q3ccc", "exchange"));
  ASSERT_FALSE(charged.empty());
  s.run_for(5s);
  auto snap = s.session.snapshot();
  EXPECT_EQ(snap.automatic_budget_refusals, 1u);
  EXPECT_EQ(s.transmitted(), (std::vector<std::string>{"q2bbb operator", "q3ccc exchange"}));
  // The refused charge of the exchange left the budget as it was.
  {
    std::lock_guard lock(budget->mutex);
    EXPECT_TRUE(budget->entries.empty());
  }

  AutomaticTrafficLimits limits;
  limits.max_bandwidth_hz = 10.0;
  s.session.set_automatic_traffic_limits(limits);
  // Removing the budget leaves the bandwidth limit as the only reason to refuse the next automatic
  // entry.
  s.session.set_automatic_tx_budget(nullptr);
  ASSERT_FALSE(s.session.enqueue_automatic(automatic, false).empty());
  s.run_for(2s);
  EXPECT_EQ(s.session.snapshot().automatic_bandwidth_refusals, 1u);
  limits.relay_for_others = false;
  s.session.set_automatic_traffic_limits(limits);
  // With relaying off, a request marked as being for others is refused on entry with an empty id,
  // unlike the bandwidth refusal, which comes later. Custody for others is refused as well.
  EXPECT_EQ(s.session.enqueue_automatic(automatic, true), "");
  EXPECT_EQ(s.session.snapshot().relay_off_refusals, 1u);
  EXPECT_FALSE(s.session.custody_for_others_permitted(s.now, 1));
}

// Automatic entries are bounded both in number and in age. Starting transmissions is forbidden
// here, so entries can leave the queue only by expiring.
TEST(MultiChannelSessionAdmission, BoundsOnAutomaticTraffic) {
  Scenario s(scenario_options(1));
  s.session.set_automatic_traffic_bounds(true);
  s.session.set_transmit_start_permitted(false);
  SendRequest automatic = to("q1aaa", "automatic");
  automatic.automatic = true;
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += s.session.enqueue_automatic(automatic, false).empty() ? 0 : 1;
  // 16 of the 20 attempts are accepted, and the other four are counted as queue-full refusals.
  EXPECT_EQ(queued, 16);
  EXPECT_EQ(s.session.snapshot().queue_full_refusals, 4u);
  s.turn();
  s.advance(121s);
  s.turn();
  // After 121 s all 16 waiting entries have been dropped as expired, and none remains queued.
  EXPECT_EQ(s.session.snapshot().automatic_expired, 16u);
  EXPECT_EQ(s.session.snapshot().queued, 0u);
}

// The time of the n-th Transmit, counted from the start of the scenario.
std::optional<Scenario::TimePoint> nth_transmit(const std::vector<std::pair<Scenario::TimePoint, std::size_t>>& log,
                                                std::size_t n) {
  // The log holds the running count of transmissions for each step, in order of time. The first
  // entry with at least n is therefore the step in which the n-th one appeared: counts 0, 1, 1, 2
  // give the fourth step for n = 2. If n is not reached, the result is empty.
  for (const auto& [at, count] : log) {
    if (count >= n) return at;
  }
  return std::nullopt;
}

// The second answer is due at t0 + 10 s, while the slot is busy. It may not start as soon as the
// slot clears at 11 s, but only after the hold-off of 2.5 s, so not before 13.5 s.
TEST(MultiChannelSessionTurns, ReleasedAnswersHoldOffAfterTheChannelWasBusy) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.qth = "jo01";
  o.auto_reply.release_holdoff_ms = 2500;
  Scenario s(o);
  const auto t0 = s.now;
  s.receive(0, {"q1aaa", "q0own", '@', ""});
  s.run_for(3s);  // past the duplicate window
  s.receive(0, {"q1aaa", "q0own", '@', ""});  // deferred to t0 + 10 s
  std::vector<std::pair<Scenario::TimePoint, std::size_t>> log;
  bool busy = false;
  while (s.now < t0 + 16s) {
    const bool want_busy = s.now >= t0 + 9500ms && s.now < t0 + 11s;
    // The channel is observed only when its state changes, so the slot is reported busy once and
    // clear once.
    if (want_busy != busy) {
      s.session.observe_channel(0, ChannelObservation{want_busy, 5.0, s.now});
      busy = want_busy;
    }
    s.turn();
    log.emplace_back(s.now, s.transmitted().size());
  }
  const auto second = nth_transmit(log, 2);
  ASSERT_TRUE(second);
  // 2.5 s after the slot was last busy, plus the backoff and the prepare phase.
  EXPECT_GE(*second, t0 + 13500ms);
  EXPECT_LE(*second, t0 + 14s);
}

// After a routed message the session keeps silent long enough for the relay to repeat it. The hold
// also stops the direct message to another station, which has nothing to do with the relay.
TEST(MultiChannelSessionTurns, RelayHoldWaitsForTheRelayToRepeat) {
  MultiChannelSessionOptions o = scenario_options(1);
  o.auto_reply.relay_hold_base_ms = 2200;
  o.auto_reply.relay_hold_symbols = 2;
  Scenario s(o);
  SendRequest routed;
  routed.destination = "q1aaa";
  routed.text = "via bob";
  routed.route.hops = {"q2bob"};
  s.session.enqueue(routed);
  SendRequest direct;
  direct.destination = "q3car";
  direct.text = "direct";
  s.session.enqueue(direct);
  std::optional<Scenario::TimePoint> finished;
  std::optional<Scenario::TimePoint> second;
  // The fixed end time on the scenario's clock stops the loop if the second transmission does not
  // come. The assertion below then reports it.
  while (s.now < Scenario::TimePoint{} + 1010s && !second) {
    s.turn();
    if (!finished && !s.of_type(ProtocolActionType::Finished).empty()) finished = s.now;
    if (s.transmitted().size() >= 2) second = s.now;
    // Checked to 3100 ms only, a little short of the full 3200 ms, so that the size of a step
    // cannot make the check fail at the very end of the hold.
    if (finished && s.now < *finished + 3100ms) {
      EXPECT_TRUE(s.session.snapshot().relay_hold);
    }
  }
  ASSERT_TRUE(finished && second);
  EXPECT_EQ(s.transmitted()[0], "q2bob;q1aaa via bob");
  // The hold lasts 2200 ms plus two symbols at 2 Bd.
  EXPECT_GE(*second - *finished, 3200ms);
  EXPECT_FALSE(s.session.snapshot().relay_hold);
}

}  // namespace
}  // namespace tandrel
