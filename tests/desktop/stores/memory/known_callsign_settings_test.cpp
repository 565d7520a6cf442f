/*
 * Checks how a list of known callsigns is read from its stored JSON value, written back, capped,
 * merged after an edit and shown as text. Most cases go through knownCallsignEntriesFromValue,
 * which drops what breaks its rules instead of failing. The write path is tested by feeding
 * knownCallsignValue, or a settings file, back into the reader. The merge test starts from the
 * list that the round trip loaded, so its indexes rely on the order the loader gives: pinned
 * entries first, then by callsign.
 */
#include "desktop/stores/memory/known_callsign_settings.h"

#include <QDateTime>
#include <QSettings>
#include <gtest/gtest.h>

#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

// The source is a plain number so that a test can pass a value without naming an enumerator. The
// one time given is used for both first and last seen.
KnownCallsignEntry known(const std::string& call, std::uint8_t source, std::int64_t last = 0, bool pinned = false) {
  KnownCallsignEntry e;
  e.callsign = call;
  e.source = static_cast<KnownCallsignSource>(source);
  e.last_seen_ms = last;
  e.first_seen_ms = last;
  e.pinned = pinned;
  return e;
}

std::vector<std::string> known_calls(const std::vector<KnownCallsignEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.callsign);
  return out;
}

TEST(KnownCallsignSettings, ValuesReadByTheRules) {
  struct Case {
    const char* name;
    QByteArray value;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"object", R"({"callsign":"k1abc"})", {}},
      {"not JSON", "k1abc", {}},
      {"number and blank callsign", R"([5,{"callsign":"   "}])", {}},
      {"trimmed and lower-cased, later wins",
       R"([{"callsign":"  K1ABC ","source":2,"last_seen_ms":"5"},{"callsign":"k1abc","source":1}])", {"k1abc"}},
      {"fails the callsign rule", R"([{"callsign":"k1.abc","source":2},{"callsign":"w2/p","source":2}])", {"w2/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_calls(knownCallsignEntriesFromValue(c.value)), c.calls);
  }
  // The later duplicate replaces the earlier entry as a whole and nothing is merged: the time "5"
  // of the first is gone, so last_seen_ms reads 0.
  const auto later = knownCallsignEntriesFromValue(
      R"([{"callsign":"k1abc","source":2,"last_seen_ms":"5"},{"callsign":"K1ABC","source":1,"pinned":true}])");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(static_cast<int>(later[0].source), 1);
  EXPECT_EQ(later[0].last_seen_ms, 0);
  EXPECT_TRUE(later[0].pinned);

  const auto numbers = knownCallsignEntriesFromValue(
      R"([{"callsign":"a1","source":2,"successful_receptions":12},)"
      R"({"callsign":"b1","source":2.5,"successful_receptions":"18446744073709551615","first_seen_ms":"-12",)"
      R"("last_seen_ms":"x"},{"callsign":"c1","source":258}])");
  ASSERT_EQ(numbers.size(), 3u);
  // b1 has no valid source: an operator entry, pinned, sorted first.
  EXPECT_EQ(numbers[0].callsign, "b1");
  EXPECT_EQ(static_cast<int>(numbers[0].source), 0);
  EXPECT_TRUE(numbers[0].pinned);
  EXPECT_EQ(numbers[0].successful_receptions, 18446744073709551615ull);
  EXPECT_EQ(numbers[0].first_seen_ms, -12);
  EXPECT_EQ(numbers[0].last_seen_ms, 0);
  EXPECT_EQ(numbers[1].callsign, "a1");
  EXPECT_EQ(numbers[1].successful_receptions, 0u);  // a JSON number is not the decimal string
  EXPECT_EQ(numbers[2].callsign, "c1");  // 258 keeps its low 8 bits: 2
  EXPECT_EQ(static_cast<int>(numbers[2].source), 2);
}

TEST(KnownCallsignSettings, LearnedCapKeepsTheNewestAndThePinned) {
  std::vector<KnownCallsignEntry> learned;
  // The 130 entries are s100 to s229 with times 1000 to 1129. The cap of 128 drops the two oldest,
  // s100 and s101, which leaves s102 in front.
  for (int i = 0; i < 130; ++i) learned.push_back(known("s" + std::to_string(100 + i), 2, 1000 + i));
  auto kept = knownCallsignEntriesFromValue(knownCallsignValue(learned));
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.front().callsign, "s102");
  // Pins s100 to s228, leaving s229 as the one unpinned entry. The 129 expected back equal the
  // number pinned, so pins may exceed the cap of 128.
  for (int i = 0; i < 129; ++i) learned[i].pinned = true;
  kept = knownCallsignEntriesFromValue(knownCallsignValue(learned));
  EXPECT_EQ(kept.size(), 129u);
}

TEST(KnownCallsignSettings, SettingsFileRoundTripAndReconcile) {
  keldrin::test::ensure_qt_app();
  keldrin::test::TempDir dir("keldrin-known");
  const QString ini = QString::fromStdString((dir / "profile.ini").string());
  std::vector<KnownCallsignEntry> list = {known("w2xyz", 2, 50), known("k1abc", 0, 10), known("n0learn", 1, 20)};
  list[0].successful_receptions = 9007199254740993ull;  // not exact as a double
  {
    QSettings settings(ini, QSettings::IniFormat);
    saveKnownCallsignEntries(settings, list);
  }
  QSettings settings(ini, QSettings::IniFormat);
  const auto loaded = loadKnownCallsignEntries(settings);
  EXPECT_EQ(known_calls(loaded), (std::vector<std::string>{"k1abc", "n0learn", "w2xyz"}));
  // k1abc was saved unpinned with source 0; an operator entry comes back pinned all the same.
  EXPECT_TRUE(loaded[0].pinned);
  EXPECT_EQ(loaded[2].successful_receptions, 9007199254740993ull);
  EXPECT_EQ(knownCallsignEntriesFromValue(knownCallsignValue(loaded)), loaded);

  // The page showed baseline; the operator removed w2xyz, pinned n0learn and
  // added g4new; meanwhile the engine refreshed both and learned m0mid.
  const auto baseline = loaded;
  auto edited = baseline;
  // Index 2 is w2xyz, the last of the loaded order, so n0learn keeps index 1 for the pin set next.
  edited.erase(edited.begin() + 2);
  edited[1].pinned = true;
  edited.push_back(known("g4new", 0));
  std::vector<KnownCallsignEntry> current = baseline;
  current[1].last_seen_ms = 999;
  current[2].last_seen_ms = 999;
  current.push_back(known("m0mid", 2, 500));
  const auto merged = reconcileKnownCallsignEntries(current, baseline, edited);
  // A removal by the operator wins over the engine's refresh of w2xyz, while m0mid, which is in
  // neither the baseline nor the edit, is kept.
  EXPECT_EQ(known_calls(merged), (std::vector<std::string>{"g4new", "k1abc", "n0learn", "m0mid"}));
  EXPECT_TRUE(merged[2].pinned);
  // n0learn takes its pin from the edited list and its time from the current one.
  EXPECT_EQ(merged[2].last_seen_ms, 999);
}

TEST(KnownCallsignSettings, Texts) {
  keldrin::test::ensure_qt_app();
  EXPECT_EQ(knownCallsignSourceLabel(static_cast<KnownCallsignSource>(0)), "Added by you");
  EXPECT_EQ(knownCallsignSourceLabel(static_cast<KnownCallsignSource>(1)), "Learned (checksum verified)");
  EXPECT_EQ(knownCallsignSourceLabel(static_cast<KnownCallsignSource>(7)), "Learned");
  EXPECT_EQ(knownCallsignLastValidatedText(0), "Not yet");
  EXPECT_EQ(knownCallsignLastValidatedText(-5), "Not yet");
  EXPECT_TRUE(knownCallsignLastValidatedTip(0).isEmpty());
  // Built without a time zone, so it is local time, and the expected texts hold in whatever zone
  // the test runs.
  const QDateTime local(QDate(2026, 3, 7), QTime(9, 5, 4));
  EXPECT_EQ(knownCallsignLastValidatedText(local.toMSecsSinceEpoch()), "Mar 7 09:05");
  EXPECT_EQ(knownCallsignLastValidatedTip(local.toMSecsSinceEpoch()), "7 Mar 2026 09:05:04");
}

}  // namespace
}  // namespace tandrel::desktop
