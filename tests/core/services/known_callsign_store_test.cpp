/*
 * Checks the store of known callsigns: which names it takes, how configured and learned entries
 * merge, what the cap and the purge remove, and when the revision moves. Names are folded to lower
 * case both when stored and when looked up, so the tests mix cases freely. Times are plain
 * milliseconds handed in by the caller. The last two tests go through the function made by
 * make_known_callsign_lookup, once with the store gone and once while another thread learns.
 */
#include "core/services/known_callsign_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tandrel {
namespace {

constexpr auto kOperator = KnownCallsignSource::operator_added;
constexpr auto kVerified = KnownCallsignSource::learned_verified;
constexpr auto kLearned = KnownCallsignSource::learned;
constexpr std::int64_t kDay = 86'400'000;

KnownCallsignEntry learned(std::string call, std::int64_t last_seen, bool pinned = false) {
  return {std::move(call), kLearned, 1, last_seen, last_seen, pinned};
}

TEST(KnownCallsignStore, CaseAndValidity) {
  KnownCallsignStore store({}, 128);
  EXPECT_TRUE(store.add_configured("ab1cd"));
  EXPECT_TRUE(store.contains("AB1CD"));
  ASSERT_TRUE(store.lookup("Ab1Cd"));
  EXPECT_EQ(store.lookup("AB1CD")->callsign, "ab1cd");
  EXPECT_TRUE(store.lookup("AB1CD")->pinned);
  // Folding changes letters but does not trim, so a name with a leading space is refused below
  // instead of being stored as ab1cd.
  EXPECT_EQ(KnownCallsignStore::normalize(" AB1CD "), " ab1cd ");
  const auto revision = store.revision();
  for (std::string bad : {std::string{}, std::string(16, 'a'), std::string(" ab1cd")}) {
    EXPECT_FALSE(store.add_configured(bad)) << bad;
    EXPECT_FALSE(store.learn_validated(bad, kLearned, 5)) << bad;
  }
  EXPECT_EQ(store.revision(), revision);
  EXPECT_FALSE(store.add_configured("AB1CD"));
  EXPECT_EQ(store.revision(), revision);
  // An operator-added entry is pinned already and cannot be unpinned, so both calls report no
  // change, as does the one for an unknown name.
  EXPECT_FALSE(store.set_pinned("ab1cd", false));
  EXPECT_FALSE(store.set_pinned("ab1cd", true));
  EXPECT_FALSE(store.set_pinned("zz9zz", true));
  EXPECT_TRUE(store.remove("AB1CD"));
  EXPECT_FALSE(store.remove("ab1cd"));
  // One step since the revision was taken: the removal counts, the refused and unchanged calls do
  // not.
  EXPECT_EQ(store.revision(), revision + 1);
}

TEST(KnownCallsignStore, LearningSources) {
  KnownCallsignStore store({}, 128);
  // Learning may not claim the operator's source: the call is refused and the revision stays at 0.
  EXPECT_FALSE(store.learn_validated("q9abc", kOperator, 10));
  EXPECT_EQ(store.revision(), 0u);
  EXPECT_TRUE(store.learn_validated("Q9ABC", kLearned, 10));
  EXPECT_TRUE(store.learn_validated("q9abc", kVerified, 20));
  EXPECT_TRUE(store.learn_validated("q9abc", kLearned, 30));
  auto entry = store.lookup("q9abc");
  EXPECT_EQ(entry->source, kVerified);  // never falls back to 2
  EXPECT_EQ(entry->successful_receptions, 3u);
  EXPECT_EQ(entry->first_seen_ms, 10);
  EXPECT_EQ(entry->last_seen_ms, 30);
  EXPECT_FALSE(entry->pinned);
  store.add_configured("k1xyz");
  EXPECT_TRUE(store.learn_validated("k1xyz", kVerified, 40));
  entry = store.lookup("k1xyz");
  EXPECT_EQ(entry->source, kOperator);
  EXPECT_EQ(entry->successful_receptions, 1u);
  EXPECT_EQ(entry->last_seen_ms, 40);
  EXPECT_TRUE(store.add_configured("q9abc"));  // a learned entry becomes operator-added, counters kept
  entry = store.lookup("q9abc");
  EXPECT_EQ(entry->source, kOperator);
  EXPECT_TRUE(entry->pinned);
  EXPECT_EQ(entry->successful_receptions, 3u);
}

TEST(KnownCallsignStore, LearnedCap) {
  // Loading more than the cap drops the entry seen longest ago, a1aa at 10, and does not count as
  // a change of revision.
  KnownCallsignStore store({learned("a1aa", 10), learned("b1bb", 20), learned("c1cc", 30)}, 2);
  EXPECT_FALSE(store.contains("a1aa"));
  EXPECT_TRUE(store.contains("b1bb"));
  EXPECT_EQ(store.revision(), 0u);
  KnownCallsignStore pinned({learned("a1aa", 10, true), learned("b1bb", 20, true), learned("c1cc", 30, true)}, 2);
  EXPECT_EQ(pinned.entries().size(), 3u);
  pinned.learn_validated("d1dd", kLearned, 40);
  EXPECT_EQ(pinned.entries().size(), 3u);  // the new, unpinned one is the only candidate
  EXPECT_FALSE(pinned.contains("d1dd"));
  // Operator entries do not count towards the cap.
  KnownCallsignStore mixed({{"o1oo", kOperator, 0, 0, 0, false}, learned("b1bb", 20)}, 1);
  EXPECT_TRUE(mixed.learn_validated("c1cc", kLearned, 30));
  EXPECT_FALSE(mixed.contains("b1bb"));
  EXPECT_TRUE(mixed.contains("o1oo"));
  EXPECT_TRUE(mixed.lookup("o1oo")->pinned);  // forced on construction
  EXPECT_TRUE(mixed.set_pinned("c1cc", true));
  EXPECT_FALSE(mixed.set_pinned("c1cc", true));
}

TEST(KnownCallsignStore, PurgeAndOrder) {
  const std::int64_t now = 100 * kDay;
  // With a limit of 30 days b1bb is one millisecond too old and goes. c1cc is 90 days old but
  // pinned, d1dd has a last-seen time of 0, which the purge leaves alone, e1ee is operator-added,
  // and a1aa takes its time, now, from the second row spelled in capitals.
  KnownCallsignStore store({learned("a1aa", now - 30 * kDay), learned("b1bb", now - 30 * kDay - 1),
                            learned("c1cc", now - 90 * kDay, true), learned("d1dd", 0),
                            {"e1ee", kOperator, 1, 1, 1, true}, {"A1AA", kVerified, 9, 1, now, false}},
                           128);
  EXPECT_EQ(store.lookup("a1aa")->source, kVerified);  // the later row wins
  const auto revision = store.revision();
  EXPECT_EQ(store.purge_expired(now, 30), 1u);
  EXPECT_FALSE(store.contains("b1bb"));
  EXPECT_EQ(store.revision(), revision + 1);
  EXPECT_EQ(store.purge_expired(now, 30), 0u);
  EXPECT_EQ(store.revision(), revision + 1);
  const auto list = store.entries();
  ASSERT_EQ(list.size(), 4u);
  // The operator-added entry leads although it was last seen at 1. The others run from latest to
  // earliest seen: now, 90 days ago, 0.
  EXPECT_EQ(list[0].callsign, "e1ee");
  EXPECT_EQ(list[1].callsign, "a1aa");
  EXPECT_EQ(list[2].callsign, "c1cc");
  EXPECT_EQ(list[3].callsign, "d1dd");
}

TEST(KnownCallsignStore, LookupHoldsTheStoreWeakly) {
  auto store = std::make_shared<KnownCallsignStore>(std::vector<KnownCallsignEntry>{}, 4);
  store->learn_validated("q9abc", kVerified, 5);
  const auto lookup = make_known_callsign_lookup(store);
  const auto match = lookup("Q9ABC");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->source, kVerified);
  EXPECT_FALSE(lookup("k1xyz"));
  // The lookup does not own the store, so this reset destroys it, and the call that follows must
  // come back empty.
  store.reset();
  EXPECT_FALSE(lookup("q9abc"));
}

TEST(KnownCallsignStore, LearningWhileTheParserLooksUp) {
  auto store = std::make_shared<KnownCallsignStore>(std::vector<KnownCallsignEntry>{}, 16);
  const auto lookup = make_known_callsign_lookup(store);
  std::thread learner([&] {
    // 64 names compete for 16 places, so learning keeps adding and evicting while the other thread
    // reads.
    for (int i = 0; i < 2000; ++i) store->learn_validated("q" + std::to_string(i % 64) + "abc", kLearned, i + 1);
  });
  for (int i = 0; i < 2000; ++i) {
    // Whether a name is present depends on timing, so a miss is accepted and just a hit is
    // checked.
    if (const auto m = lookup("q" + std::to_string(i % 64) + "abc")) {
      EXPECT_EQ(m->source, kLearned);
    }
    (void)store->entries();
  }
  learner.join();
  EXPECT_EQ(store->entries().size(), 16u);
}

}  // namespace
}  // namespace tandrel
