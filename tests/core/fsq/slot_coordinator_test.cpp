/*
 * Checks which slot SlotCoordinator chooses for a station and what it remembers to decide it. A
 * pin comes first; a station known to use several slots then gets the slot of its last exchange
 * while that is recent, and after that the compat slot or the lowest clear one, while other
 * stations stay on the compat slot. Busy flags belong to the whole plan, whereas pins, exchanges
 * and capability answers are kept per station in a bounded table. Callers pass the time in, so the
 * tests set the age of an exchange exactly. Reshaping carries the station entries over to a new
 * plan through a map from old slot to new.
 */
#include "core/fsq/slot_coordinator.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace tandrel {
namespace {

using Reason = SlotChoiceReason;
using std::chrono::seconds;

// Valid slots are 0 to 4, so 5 is the first one outside the plan. Expected choices below rely on
// these defaults: slot 2 as the fallback, and 60 s as the edge between a recent and an old
// exchange.
SlotCoordinator::Options coordinator_five_slots(std::optional<std::size_t> compat = 2, std::int64_t sticky = 60) {
  SlotCoordinator::Options options;
  options.slot_count = 5;
  options.compat_slot = compat;
  options.sticky_seconds = sticky;
  return options;
}

// Returns the exception's text, or an empty string when construction succeeds. An exception of
// another type is not caught and fails the calling test.
std::string construction_error(const SlotCoordinator::Options& options) {
  try {
    SlotCoordinator coordinator(options);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(SlotCoordinator, ConstructionAndReshapeRejectImpossiblePlans) {
  struct Case {
    std::size_t slot_count;
    std::optional<std::size_t> compat;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "SlotCoordinator: slot_count must be >= 1"},
      {0, 0, "SlotCoordinator: slot_count must be >= 1"},  // first check wins
      {3, 3, "SlotCoordinator: compat_slot out of range"},
      {3, 7, "SlotCoordinator: compat_slot out of range"},
      {3, 2, ""},
      {1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SlotCoordinator::Options options;
    options.slot_count = c.slot_count;
    options.compat_slot = c.compat;
    EXPECT_EQ(construction_error(options), c.error) << c.slot_count;

    // A refused reshape leaves the coordinator as it was.
    SlotCoordinator coordinator(coordinator_five_slots());
    // Slot 4 exists in the five-slot plan but not in the three-slot rows, so a reshape that
    // changed anything before refusing would show up in the checks below.
    coordinator.pin_slot("k1abc", 4);
    coordinator.set_slot_busy(4, true);
    std::string reshape_error;
    try {
      // The empty map leaves every old slot without a new one, so for accepted rows only the
      // absence of an error is checked.
      coordinator.reshape(options, {});
    } catch (const std::invalid_argument& error) {
      reshape_error = error.what();
    }
    EXPECT_EQ(reshape_error, c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(coordinator.options().slot_count, 5u);
      EXPECT_EQ(coordinator.pinned_slot("k1abc"), 4u);
      EXPECT_TRUE(coordinator.slot_busy(4));
    }
  }
}

TEST(SlotCoordinator, BusyFlagsIgnoreSlotsOutsideThePlan) {
  SlotCoordinator coordinator(coordinator_five_slots());
  EXPECT_EQ(coordinator.clear_slot_count(), 5u);
  coordinator.set_slot_busy(1, true);
  coordinator.set_slot_busy(5, true);
  coordinator.set_slot_busy(99, true);
  EXPECT_TRUE(coordinator.slot_busy(1));
  // A slot outside the plan reads as not busy, and setting it does not alter the count: 5 slots
  // less slot 1 leaves 4.
  EXPECT_FALSE(coordinator.slot_busy(5));
  EXPECT_EQ(coordinator.clear_slot_count(), 4u);
  coordinator.set_slot_busy(1, false);
  EXPECT_EQ(coordinator.clear_slot_count(), 5u);
}

// A classic station heard on the compat slot is never moved off it.
TEST(SlotCoordinator, ClassicStationStaysOnCompatSlot) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots());
  coordinator.note_heard("k1abc", 2, clock.now());
  EXPECT_FALSE(coordinator.peer_multi_capable("k1abc"));
  // The last member of the choice tells whether the chosen slot is clear.
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{2, Reason::default_slot, true}));
  coordinator.set_slot_busy(2, true);
  // The other four slots are clear, yet the reason is all_busy: this station can only be reached
  // on the compat slot, so the search never widens.
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{2, Reason::all_busy, false}));
  // Unknown stations get the same.
  EXPECT_EQ(coordinator.choose_slot("nobody", clock.now()), (SlotChoice{2, Reason::all_busy, false}));
  // Being sent to on another slot does not make a station multi-slot.
  coordinator.set_slot_busy(2, false);
  coordinator.note_transmitted("k1abc", 4, clock.now());
  // The sticky slot does move to 4, but choose_slot follows it only for stations marked as
  // multi-slot.
  EXPECT_EQ(coordinator.sticky_slot("k1abc"), 4u);
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{2, Reason::default_slot, true}));
}

TEST(SlotCoordinator, MultiSlotStationFollowsRecentExchange) {
  keldrin::test::FakeClock clock;
  const auto heard_at = clock.now();
  struct Case {
    const char* what;
    // Time between the exchange and the question; negative when the exchange is stamped later than
    // the question.
    seconds after;
    std::vector<std::size_t> busy;
    SlotChoice expected;
  };
  // While the exchange is recent the wanted slot is 3, afterwards the compat slot 2. If the wanted
  // slot is busy the lowest clear one is taken: with 0, 1 and 3 busy that is 2. With nothing clear
  // the wanted slot is still returned, marked as not clear.
  const std::vector<Case> cases = {
      {"sticky free", seconds(10), {}, {3, Reason::preferred, true}},
      {"window edge is still recent", seconds(60), {}, {3, Reason::preferred, true}},
      {"stamped after now is recent", seconds(-5), {}, {3, Reason::preferred, true}},
      {"sticky busy", seconds(10), {3}, {0, Reason::first_clear, true}},
      {"sticky and low slots busy", seconds(10), {0, 1, 3}, {2, Reason::first_clear, true}},
      {"every slot busy", seconds(10), {0, 1, 2, 3, 4}, {3, Reason::all_busy, false}},
      {"window passed", seconds(61), {}, {2, Reason::preferred, true}},
      {"window passed, compat busy", seconds(61), {0, 2}, {1, Reason::first_clear, true}},
      {"window passed, all busy", seconds(61), {0, 1, 2, 3, 4}, {2, Reason::all_busy, false}},
  };
  for (const auto& c : cases) {
    // A new coordinator for each row keeps busy flags from leaking into the next one.
    SlotCoordinator coordinator(coordinator_five_slots());
    coordinator.note_heard("k1abc", 3, heard_at);
    // Being heard on 3, a slot other than the compat slot, is what marks the station; without that
    // mark the rows would test the classic path.
    ASSERT_TRUE(coordinator.peer_multi_capable("k1abc"));
    for (std::size_t slot : c.busy) coordinator.set_slot_busy(slot, true);
    EXPECT_EQ(coordinator.choose_slot("k1abc", heard_at + c.after), c.expected) << c.what;
  }
}

TEST(SlotCoordinator, WithoutCompatSlot) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots(std::nullopt, 30));
  // Any slot counts as another slot when there is no compat slot.
  coordinator.note_heard("k1abc", 0, clock.now());
  EXPECT_TRUE(coordinator.peer_multi_capable("k1abc"));
  coordinator.set_slot_busy(0, true);
  coordinator.set_slot_busy(1, true);
  // One second past the 30 s window, so the exchange on slot 0 no longer counts.
  const auto later = clock.now() + seconds(31);
  EXPECT_EQ(coordinator.choose_slot("k1abc", later), (SlotChoice{2, Reason::first_clear, true}));
  // Without a compat slot, a station not known as multi-slot falls back to slot 0, and is not
  // moved to 2 although that is clear.
  EXPECT_EQ(coordinator.choose_slot("nobody", later), (SlotChoice{0, Reason::all_busy, false}));
  coordinator.set_slot_busy(0, false);
  EXPECT_EQ(coordinator.choose_slot("nobody", later), (SlotChoice{0, Reason::default_slot, true}));
  // Marked multi-slot by hand, with no exchange at all.
  coordinator.set_peer_multi_capable("w2xyz", true);
  // Slot 0 is reported as first_clear, not preferred, because neither an exchange nor a compat
  // slot gives this station a wanted slot.
  EXPECT_EQ(coordinator.choose_slot("w2xyz", later), (SlotChoice{0, Reason::first_clear, true}));
}

TEST(SlotCoordinator, VeryLongStickyWindowDoesNotWrap) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots(2, std::numeric_limits<std::int64_t>::max()));
  coordinator.note_heard("k1abc", 4, clock.now());
  // Turning the largest int64 number of seconds into a finer unit would overflow, and a wrapped
  // window could look expired. A year later the exchange must still count as recent.
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now() + std::chrono::hours(24 * 365)),
            (SlotChoice{4, Reason::preferred, true}));
}

TEST(SlotCoordinator, PinWinsEvenWhenBusyUntilUnpinned) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots());
  coordinator.note_heard("k1abc", 3, clock.now());
  coordinator.pin_slot("k1abc", 1);
  coordinator.set_slot_busy(1, true);
  // A busy pinned slot is not swapped for a clear one; only the false flag tells the caller to
  // expect traffic there.
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{1, Reason::pinned, false}));
  coordinator.set_slot_busy(1, false);
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{1, Reason::pinned, true}));
  coordinator.unpin_slot("k1abc");
  EXPECT_EQ(coordinator.pinned_slot("k1abc"), std::nullopt);
  // Unpinning leaves the exchange history alone, so the choice returns to slot 3, where the
  // station was heard before the pin.
  EXPECT_EQ(coordinator.choose_slot("k1abc", clock.now()), (SlotChoice{3, Reason::preferred, true}));
  // A pin moves even a classic station.
  coordinator.pin_slot("classic", 0);
  EXPECT_EQ(coordinator.choose_slot("classic", clock.now()), (SlotChoice{0, Reason::pinned, true}));
}

TEST(SlotCoordinator, OutOfRangeSlotsAndQuestionsCreateNoEntry) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots());
  coordinator.pin_slot("k1abc", 5);
  coordinator.note_heard("k1abc", 5, clock.now());
  coordinator.note_transmitted("k1abc", 5, clock.now());
  coordinator.unpin_slot("k1abc");
  (void)coordinator.choose_slot("k1abc", clock.now());
  (void)coordinator.peer_receipts("k1abc");
  // Neither the three out-of-range writes, nor the unpin, nor the two questions may add an entry,
  // or asking about strangers would fill the bounded table.
  EXPECT_EQ(coordinator.peer_count(), 0u);
  EXPECT_EQ(coordinator.pinned_slot("k1abc"), std::nullopt);
  EXPECT_EQ(coordinator.sticky_slot("k1abc"), std::nullopt);
  // Keys are taken exactly as given: no case folding here.
  coordinator.pin_slot("K1ABC", 1);
  EXPECT_EQ(coordinator.pinned_slot("K1ABC"), 1u);
  EXPECT_EQ(coordinator.pinned_slot("k1abc"), std::nullopt);
}

TEST(SlotCoordinator, CapabilityTokenAnswers) {
  SlotCoordinator coordinator(coordinator_five_slots());
  struct Case {
    const char* station;
    bool store;
    std::uint8_t plan, lanes, fast;
    bool receipts;
    std::uint8_t want_fast;
    // 0 means no token is known, 1 that the station takes receipts, 2 that its token refuses them.
    int want_receipts;
  };
  const std::vector<Case> cases = {
      {"unknown", false, 0, 0, 0, false, 1, 0},
      {"takes", true, 5, 3, 2, true, 2, 1},
      {"refuses", true, 9, 0, 0, false, 1, 2},
  };
  for (const auto& c : cases) {
    if (c.store) coordinator.set_peer_capability_token(c.station, c.plan, c.lanes, c.fast, c.receipts);
    // The multiplier is never answered as 0: a missing token and a stored 0 both give 1. Plan size
    // and lanes do answer 0 when nothing is known.
    EXPECT_EQ(coordinator.peer_fast_multiplier(c.station), c.want_fast) << c.station;
    EXPECT_EQ(coordinator.peer_receipts(c.station), c.want_receipts) << c.station;
    // The yes/no form is true for 1 only, so it cannot tell a refusal from an unknown station;
    // peer_receipts can.
    EXPECT_EQ(coordinator.peer_receipts_capable(c.station), c.want_receipts == 1) << c.station;
    EXPECT_EQ(coordinator.peer_slot_plan_size(c.station), c.store ? c.plan : 0) << c.station;
    EXPECT_EQ(coordinator.peer_wide_lanes(c.station), c.store ? c.lanes : 0) << c.station;
  }
  // An entry made by an exchange alone has no token and multiplier 1.
  coordinator.note_transmitted("plain", 1, keldrin::test::FakeClock().now());
  EXPECT_EQ(coordinator.peer_fast_multiplier("plain"), 1);
  EXPECT_EQ(coordinator.peer_receipts("plain"), 0);
  // A token says nothing about slot use.
  EXPECT_FALSE(coordinator.peer_multi_capable("takes"));
}

TEST(SlotCoordinator, ReshapeMapsSlotsKeepsHistoryAndClearsBusy) {
  keldrin::test::FakeClock clock;
  SlotCoordinator coordinator(coordinator_five_slots());
  // This station has both an exchange (slot 3) and a pin (slot 4), to show that each is mapped on
  // its own.
  coordinator.note_heard("moved", 3, clock.now());
  coordinator.pin_slot("moved", 4);
  coordinator.note_heard("gone", 1, clock.now());
  coordinator.pin_slot("gone", 0);
  coordinator.note_heard("beyond", 4, clock.now());  // slot 4 maps to 3, outside the new plan
  coordinator.note_heard("unmapped", 4, clock.now());
  coordinator.pin_slot("unmapped", 2);
  for (std::size_t slot = 0; slot < 5; ++slot) coordinator.set_slot_busy(slot, true);

  SlotCoordinator::Options next;
  next.slot_count = 3;
  next.compat_slot = 1;
  next.sticky_seconds = 60;
  // old 0 -> gone, old 1 -> gone, old 2 -> 1, old 3 -> 0, old 4 -> 3 (outside the new plan)
  coordinator.reshape(next, {std::nullopt, std::nullopt, 1, 0, 3});

  // Slot 3 maps to 0 and is kept, while the pin on 4 maps to 3, which a three-slot plan lacks, so
  // only the pin is dropped.
  EXPECT_EQ(coordinator.sticky_slot("moved"), 0u);
  EXPECT_EQ(coordinator.pinned_slot("moved"), std::nullopt);
  EXPECT_EQ(coordinator.sticky_slot("gone"), std::nullopt);
  EXPECT_EQ(coordinator.pinned_slot("gone"), std::nullopt);
  EXPECT_EQ(coordinator.sticky_slot("beyond"), std::nullopt);
  EXPECT_EQ(coordinator.pinned_slot("unmapped"), 1u);
  // Losing every slot does not remove an entry: "gone" still counts and is still known as
  // multi-slot.
  EXPECT_EQ(coordinator.peer_count(), 4u);
  EXPECT_TRUE(coordinator.peer_multi_capable("gone"));
  // All five slots were busy before the reshape, so 3 clear slots means that no flag was carried
  // over.
  EXPECT_EQ(coordinator.clear_slot_count(), 3u);
  // The last exchange survives: "moved" is still recent on its new slot.
  EXPECT_EQ(coordinator.choose_slot("moved", clock.now() + seconds(30)), (SlotChoice{0, Reason::preferred, true}));
  // A slot beyond a short map is gone too.
  coordinator.reshape(next, {0});
  // The one-entry map covers old slot 0 only: "moved" sits there and stays, while the pin of
  // "unmapped" on slot 1 is lost.
  EXPECT_EQ(coordinator.sticky_slot("moved"), 0u);
  EXPECT_EQ(coordinator.pinned_slot("unmapped"), std::nullopt);
}

// Thousands of forged callsigns must not grow the table past its bound, and
// the stations that matter (pinned, recently worked) survive the flood.
TEST(SlotCoordinator, PeerTableIsBoundedAndCountsWhatItForgets) {
  keldrin::test::FakeClock clock;
  auto options = coordinator_five_slots();
  options.max_peers = 64;
  SlotCoordinator coordinator(options);
  coordinator.pin_slot("pinned", 4);
  // The loop advances the clock by 5000 × 10 ms = 50 s, so a stamp one hour ahead stays the newest
  // throughout.
  coordinator.note_heard("friend", 3, clock.now() + std::chrono::hours(1));  // newest exchange

  // Even numbers leave an exchange and odd ones only a token, so both ways of adding an entry meet
  // the bound.
  for (int i = 0; i < 5000; ++i) {
    clock.advance_ms(10);
    const std::string forged = "f" + std::to_string(i);
    if (i % 2 == 0) {
      coordinator.note_heard(forged, 1, clock.now());
    } else {
      coordinator.set_peer_capability_token(forged, 1, 1, 1, true);
    }
    ASSERT_LE(coordinator.peer_count(), 64u);
  }
  EXPECT_EQ(coordinator.peer_count(), 64u);
  // 5000 forged stations plus the two real ones, less the 64 kept, gives 4938 forgotten.
  EXPECT_EQ(coordinator.dropped_peers(), 5000u + 2u - 64u);
  EXPECT_EQ(coordinator.pinned_slot("pinned"), 4u);
  EXPECT_EQ(coordinator.sticky_slot("friend"), 3u);
  // The latest forged exchange is still there; the first was forgotten.
  EXPECT_EQ(coordinator.sticky_slot("f4998"), 1u);
  // "f0" holds the oldest forged exchange, and "f4998" the newest, since "f4999" brought only a
  // token.
  EXPECT_EQ(coordinator.sticky_slot("f0"), std::nullopt);

  // A table full of pins refuses a new station rather than drop a pin.
  auto tiny = coordinator_five_slots();
  tiny.max_peers = 2;
  SlotCoordinator pins(tiny);
  pins.pin_slot("a", 0);
  pins.pin_slot("b", 1);
  pins.note_heard("c", 3, clock.now());
  EXPECT_EQ(pins.peer_count(), 2u);
  // A newcomer that is turned away counts as dropped too, although it never had an entry.
  EXPECT_EQ(pins.dropped_peers(), 1u);
  EXPECT_EQ(pins.sticky_slot("c"), std::nullopt);
  EXPECT_EQ(pins.pinned_slot("a"), 0u);

  // Shrinking the bound on a reshape forgets down to it.
  auto smaller = coordinator_five_slots();
  smaller.max_peers = 10;
  // The map keeps every slot where it was, so entries can only be lost to the bound falling from
  // 64 to 10.
  coordinator.reshape(smaller, {0, 1, 2, 3, 4});
  EXPECT_EQ(coordinator.peer_count(), 10u);
  EXPECT_EQ(coordinator.pinned_slot("pinned"), 4u);
}

}  // namespace
}  // namespace tandrel
