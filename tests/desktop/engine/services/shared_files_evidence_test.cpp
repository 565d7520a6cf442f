#include "desktop/engine/services/shared_files_evidence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tandrel::desktop::SharedFilesRegistry;
using namespace std::chrono_literals;

TEST(SharedFilesRegistry, LifetimesOfEachKindOfEvidence) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(480000));
  SharedFilesRegistry r;
  // One record however the callsign is written; a blank one is never kept.
  r.note_advertised(" W1 AW\t", t0, 1800);
  EXPECT_EQ(r.record("w1aw", t0).state, 1);
  r.note_advertised(" \t", t0, std::nullopt);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.record("W1AW", t0 + 1799s).state, 1);
  EXPECT_EQ(r.record("W1AW", t0 + 1800s).state, 0);
  // A listing outranks an advertisement until it expires, a day later.
  r.note_listing("w1aw", t0);
  r.note_advertised("w1aw", t0 + 10s, 60);
  EXPECT_EQ(r.record("w1aw", t0 + 100s).state, 2);
  r.note_advertised("w1aw", t0 + 86400s, 60);
  EXPECT_EQ(r.record("w1aw", t0 + 86401s).state, 1);
  // A stale listing demotes it; service off forgets it.
  r.note_listing("w1aw", t0);
  r.note_listing_invalid("w1aw", t0 + 5s, std::nullopt);
  EXPECT_EQ(r.record("w1aw", t0 + 100000s).state, 1);
  r.note_service_off("w1aw");
  EXPECT_EQ(r.record("w1aw", t0).state, 0);
  EXPECT_EQ(r.size(), 0u);
  // Presence bit 4 says the folder is served, for 90 minutes.
  note_hx48_presence_flags(r, "k1abc", 0x10, t0);
  EXPECT_EQ(r.record("k1abc", t0 + 5399s).state, 1);
  EXPECT_EQ(r.record("k1abc", t0 + 5400s).state, 0);
  note_hx48_presence_flags(r, "k1abc", 0x00, t0);
  EXPECT_EQ(r.size(), 0u);
}

TEST(SharedFilesRegistry, StationsHeardAdvertisingAreBoundedExpiredThenOldestFirst) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(480000));
  SharedFilesRegistry r;
  r.note_advertised("expired", t0, 1);
  for (int i = 0; i < 10000; ++i) r.note_advertised("s" + std::to_string(i), t0 + std::chrono::seconds(2 + i), std::nullopt);
  EXPECT_EQ(r.size(), SharedFilesRegistry::kMaxStations);
  EXPECT_EQ(r.record("expired", t0).state, 0);
  // The newest stay, the oldest went.
  EXPECT_EQ(r.record("s9999", t0 + 20000s).state, 1);
  EXPECT_EQ(r.record("s0", t0 + 20000s).state, 0);
}

TEST(SharedFolderRefusalTarget, TheLaterRequestIsTheOneAnswered) {
  const auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  EXPECT_EQ(tandrel::desktop::shared_folder_refusal_target(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(tandrel::desktop::shared_folder_refusal_target(t, std::nullopt), 1);
  EXPECT_EQ(tandrel::desktop::shared_folder_refusal_target(std::nullopt, t), 2);
  EXPECT_EQ(tandrel::desktop::shared_folder_refusal_target(t, t), 2);
  EXPECT_EQ(tandrel::desktop::shared_folder_refusal_target(t + 1s, t), 1);
}

}  // namespace
