/*
 * Checks two separate parts: a store that loads and saves heard stations as JSON lines, and
 * reconcileHeardList, which brings a live list and a HeardMemory into agreement. The store tests
 * write raw text and load it, or save records and look at the text. The reconcile tests use no
 * files; they pass the same list and memory through repeated calls, since each result depends on
 * what the previous call left behind. In the memory, stations holds one record per call sign and
 * remembered marks the entries that were put back on the list from memory rather than heard.
 */
#include "desktop/stores/memory/heard_station_store.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;
using transport::LinkTransportKind;

WallTime heard_at(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// Sets both times to the same moment and derives the display from the call in upper case, which is
// also what loading falls back to. The call itself is kept as given, so pass it in lower case to
// match what load returns.
HeardStation heard(const std::string& call, std::int64_t last_ms) {
  HeardStation s;
  s.call = call;
  s.display = call;
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : s.display) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.first_heard = heard_at(last_ms);
  s.last_heard = heard_at(last_ms);
  return s;
}

class HeardStationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  void TearDown() override {
    // Both switches are static and would otherwise reach into later tests.
    HeardStationStore::setSaveFailsForTest(false);
    HeardStationStore::setSaveDelayForTest(0ms);
  }
  QString qpath() const { return QString::fromStdString(file_.string()); }
  // Replaces the file and loads it with a fresh store, so no state is carried from one case to the
  // next.
  std::vector<HeardStation> load_text(const std::string& text) {
    write_file(file_, text);
    return HeardStationStore(qpath()).load();
  }
  TempDir dir_{"keldrin-heard"};
  std::filesystem::path file_ = dir_ / "heard_stations.jsonl";
};

TEST_F(HeardStationStoreTest, LinesReadByTheRules) {
  struct Case {
    const char* name;
    std::string line;
    std::function<void(const std::vector<HeardStation>&)> check;
  };
  // Returns the only record, or an empty one when the count is wrong, so that a failing case
  // reports its checks instead of reading past the vector. The fallback is static because a
  // reference to it leaves the function.
  const auto one = [](const std::vector<HeardStation>& v) -> const HeardStation& {
    static const HeardStation none;
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? none : v[0];
  };
  const std::vector<Case> cases = {
      {"call and time only", R"({"call":" K1ABC ","last_heard_ms":1000})",
       [&](const auto& v) {
         // The call is trimmed and put in lower case, the missing display becomes the call in
         // upper case, and the missing first time takes the last one.
         const HeardStation& s = one(v);
         EXPECT_EQ(s.call, "k1abc");
         EXPECT_EQ(s.display, "K1ABC");
         EXPECT_EQ(s.first_heard, heard_at(1000));
         EXPECT_EQ(s.last_heard, heard_at(1000));
         EXPECT_FALSE(s.last_snr_db || s.best_snr_db || s.last_bearer || s.last_fsq_mode || s.last_physical_profile);
         EXPECT_FALSE(s.crc_valid);
         // A default WallTime stands for "not heard" in the three traffic slots.
         EXPECT_EQ(s.traffic_heard, (std::array<WallTime, 3>{}));
       }},
      {"missing time", R"({"call":"a"})", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"zero time", R"({"call":"a","last_heard_ms":0})", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"negative time", R"({"call":"a","last_heard_ms":-5})", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"time as text", R"({"call":"a","last_heard_ms":"1000"})", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"blank call", R"({"call":"  ","last_heard_ms":10})", [](const auto& v) { EXPECT_TRUE(v.empty()); }},
      {"first after last, fractions",
       R"({"call":"a","first_heard_ms":5000,"last_heard_ms":4000.9})",
       [&](const auto& v) {
         // The first time can't lie after the last, so 5000 is pulled back to 4000. Fractions are
         // cut off, not rounded: 4000.9 also gives 4000.
         EXPECT_EQ(one(v).first_heard, heard_at(4000));
         EXPECT_EQ(one(v).last_heard, heard_at(4000));
       }},
      {"wrong types and case of names",
       R"({"call":"a","last_heard_ms":1e3,"last_snr_db":"5","best_snr_db":7.5,"last_bearer":"FSQ",)"
       R"("last_fsq_mode":"fsq-6w","crc_valid":1,"last_snr_above_range":"yes","display":""})",
       [&](const auto& v) {
         // A wrong type costs only its own field, and the record still loads. Names differ in
         // strictness: the bearer "FSQ" is refused for its case, while the mode "fsq-6w" is
         // accepted in lower case.
         const HeardStation& s = one(v);
         EXPECT_FALSE(s.last_snr_db);
         EXPECT_EQ(s.best_snr_db, 7.5);
         EXPECT_FALSE(s.last_bearer);
         EXPECT_EQ(s.last_fsq_mode, FsqMode::fsq6w);
         // Only a JSON true counts; the number 1 does not.
         EXPECT_FALSE(s.crc_valid);
         EXPECT_FALSE(s.last_snr_above_range);
         EXPECT_EQ(s.display, "A");
       }},
      {"bearer, unknown mode, empty profile, traffic",
       R"({"call":"a","last_heard_ms":9,"last_bearer":"hx48","last_fsq_mode":"FSQ-99","last_physical_profile":"",)"
       R"("traffic_heard_ms":{"fsq":5.5,"hx48":0,"ax25":-3,"m17":4,"external":4}})",
       [&](const auto& v) {
         const HeardStation& s = one(v);
         EXPECT_EQ(s.last_bearer, LinkTransportKind::hx48);
         EXPECT_FALSE(s.last_fsq_mode);
         // An empty profile is a set value and not the same as an absent one, so the optional must
         // hold an empty string.
         EXPECT_EQ(s.last_physical_profile, std::optional<std::string>(""));
         // Of the five traffic entries only fsq is left, with 5.5 cut to 5. Zero and negative
         // times count as not heard, and m17 and external get no slot.
         EXPECT_EQ(s.traffic_heard, (std::array<WallTime, 3>{heard_at(5), WallTime{}, WallTime{}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(load_text(c.line + "\n"));
  }
}

TEST_F(HeardStationStoreTest, FileOrderDuplicatesAndJunk) {
  const auto loaded = load_text(
      "{\"call\":\"old\",\"last_heard_ms\":100}\r\n"
      "\r\n   \n[1,2]\n{broken\n"
      "{\"call\":\"dup\",\"last_heard_ms\":200,\"display\":\"FIRST\"}\n"
      "{\"call\":\"tie-a\",\"last_heard_ms\":300}\n"
      "{\"call\":\"DUP\",\"last_heard_ms\":900,\"display\":\"SECOND\"}\n"
      "{\"call\":\"tie-b\",\"last_heard_ms\":300}\n");
  std::vector<std::string> calls;
  for (const auto& s : loaded) calls.push_back(s.call + ":" + s.display);
  // Loaded stations come newest first, and equal times keep their file order. The first line of a
  // call wins even against a later time: dup keeps FIRST and its time 200, so it sorts below the
  // 300s; with 900 it would lead the list.
  EXPECT_EQ(calls, (std::vector<std::string>{"tie-a:TIE-A", "tie-b:TIE-B", "dup:FIRST", "old:OLD"}));
  // A missing file is an ordinary empty start, not an error.
  EXPECT_TRUE(HeardStationStore(QString::fromStdString((dir_ / "missing.jsonl").string())).load().empty());
}

TEST_F(HeardStationStoreTest, SaveWritesOnlyWhatIsSetAndRoundTrips) {
  HeardStation bare = heard("k1abc", 1000);
  HeardStation full = heard("w2xyz/p", 5000);
  full.display = "W2XYZ/P";
  full.first_heard = heard_at(1500);
  full.last_snr_db = -7.25;
  full.best_snr_db = 3.0;
  full.last_snr_above_range = true;
  full.best_snr_above_range = true;
  full.last_bearer = LinkTransportKind::ax25;
  full.last_fsq_mode = FsqMode::fsq4_5;
  full.last_physical_profile = "";
  full.crc_valid = true;
  full.recent = true;
  full.traffic_heard = {heard_at(4000), WallTime{}, heard_at(4999)};
  HeardStation nameless = heard("", 10);
  HeardStationStore store(qpath());
  ASSERT_TRUE(store.save({bare, full, nameless}));
  const std::string text = read_file(file_);
  // Three records go in, but the one without a call is skipped, and each of the other two ends in
  // a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  const std::string first = text.substr(0, text.find('\n'));
  // The first line is the older record, so save keeps the order it was given; sorting by time
  // happens on load. The keys come back sorted, and crc_valid is written even when false.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(first)).object().keys(),
            (QStringList{"call", "crc_valid", "display", "first_heard_ms", "last_heard_ms"}));
  EXPECT_NE(text.find("\"last_fsq_mode\":\"FSQ-4.5\""), std::string::npos);
  // The unset middle slot is left out instead of being written as zero.
  EXPECT_NE(text.find("\"traffic_heard_ms\":{\"ax25\":4999,\"fsq\":4000}"), std::string::npos);
  const auto back = store.load();
  ASSERT_EQ(back.size(), 2u);
  // The recent flag is not stored, so it is cleared on the expected record before the two are
  // compared.
  full.recent = false;
  const HeardStation& got = back[0];
  EXPECT_EQ(got.call, full.call);
  // Comparing the JSON forms checks all written fields at once.
  EXPECT_EQ(QJsonDocument(heardStationToJson(got)).toJson(), QJsonDocument(heardStationToJson(full)).toJson());
  EXPECT_FALSE(got.recent);
  EXPECT_EQ(got.last_physical_profile, std::optional<std::string>(""));

  // Saving an empty list must empty the file; leaving the old lines would bring forgotten stations
  // back on the next load.
  ASSERT_TRUE(store.save({}));
  EXPECT_EQ(read_file(file_), "");
}

TEST_F(HeardStationStoreTest, FailureSwitchCountsAndLeavesTheFile) {
  HeardStationStore store(qpath());
  ASSERT_TRUE(store.save({heard("a", 1)}));
  const std::string before = read_file(file_);
  // The count runs on across tests, so the check below uses the difference. A save that fails
  // still counts as started.
  const int started = HeardStationStore::savesStartedForTest();
  HeardStationStore::setSaveFailsForTest(true);
  EXPECT_FALSE(store.save({heard("b", 2)}));
  EXPECT_EQ(HeardStationStore::savesStartedForTest(), started + 1);
  EXPECT_EQ(read_file(file_), before);
  // The switch has to be off here, so that the next failure comes from the path, where a regular
  // file stands in place of a directory.
  HeardStationStore::setSaveFailsForTest(false);
  write_file(dir_ / "plain", "x");
  EXPECT_FALSE(HeardStationStore(QString::fromStdString((dir_ / "plain" / "h.jsonl").string())).save({heard("c", 3)}));
}

// ---- Reconciling the heard list with the memory ----

std::vector<std::string> heard_calls(const std::vector<HeardStation>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.call);
  return out;
}

// This is 100,000,000 seconds after the epoch, so times such as heard_at(5) are years older than
// the one-day window.
const WallTime kHeardNow = heard_at(100'000'000'000);
constexpr auto kHeardDay = std::chrono::seconds(1440 * 60);

TEST(HeardReconcile, FoldsNewAndMergesWithRemembered) {
  std::vector<HeardStation> list;
  HeardMemory memory;
  // The result tells whether the memory changed, and with both sides empty there is nothing to
  // change.
  EXPECT_FALSE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));

  // Last heard 100 seconds after the epoch, far outside the window, yet it stays: age only removes
  // stations that are in the memory and not on the incoming list.
  HeardStation fresh = heard("a", 100'000);
  fresh.best_snr_db = 9;
  list = {fresh, heard("a", 5)};  // the first entry of a call wins
  EXPECT_TRUE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));
  EXPECT_EQ(heard_calls(list), std::vector<std::string>{"a"});
  EXPECT_FALSE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));
  // The recent flag is not part of what is remembered, so flipping it doesn't count as a change.
  list[0].recent = true;
  EXPECT_FALSE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));

  // Gives the memory older and better values than the next entry brings, to show which side wins
  // for each field.
  memory.stations["a"].best_snr_db = 12;
  memory.stations["a"].first_heard = heard_at(50'000);
  memory.stations["a"].traffic_heard[1] = heard_at(70'000);
  HeardStation again = heard("a", 200'000);
  again.first_heard = WallTime{};
  again.best_snr_db = 9;
  list = {again};
  // The merge takes the higher best value, 12 over 9, the known first time over the unset one, and
  // the remembered traffic time for a slot the new entry lacks.
  EXPECT_TRUE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));
  EXPECT_EQ(list[0].best_snr_db, 12.0);
  EXPECT_EQ(list[0].first_heard, heard_at(50'000));
  EXPECT_EQ(list[0].traffic_heard[1], heard_at(70'000));
  // A better value counts as a change even though last_heard is the same, and it must reach the
  // memory too.
  list[0].best_snr_db = 15;
  EXPECT_TRUE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));
  EXPECT_EQ(memory.stations["a"].best_snr_db, 15.0);
}

TEST(HeardReconcile, ForgettingByAge) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::chrono::seconds window;
    bool kept;
  };
  // Only an age greater than the window forgets: 1441 minutes goes, exactly 1440 stays. Window
  // zero turns forgetting off, and a time in the future after the clock was set back is not
  // treated as old.
  const std::vector<Case> cases = {
      {"one minute past the window", 1441min, kHeardDay, false},
      {"exactly the window", 1440min, kHeardDay, true},
      {"window zero never forgets", 100000min, 0s, true},
      {"clock set back", -60min, kHeardDay, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeardMemory memory;
    memory.stations["old"] = heard("old", 0);
    memory.stations["old"].last_heard = kHeardNow - c.age;
    // The station starts out as put back earlier, so forgetting has to remove its mark together
    // with its record.
    memory.remembered["old"] = memory.stations["old"].last_heard;
    std::vector<HeardStation> list;
    EXPECT_EQ(reconcileHeardList(list, memory, kHeardNow, c.window, 512), !c.kept);
    EXPECT_EQ(memory.stations.count("old"), c.kept ? 1u : 0u);
    EXPECT_EQ(memory.remembered.count("old"), c.kept ? 1u : 0u);
    EXPECT_EQ(list.size(), c.kept ? 1u : 0u);
  }
}

TEST(HeardReconcile, LimitPutsBackTheNewestAndDropsTheRest) {
  HeardMemory memory;
  for (int i = 0; i < 600; ++i) {
    const std::string call = "s" + std::to_string(1000 + i);
    // The division turns nanosecond ticks into milliseconds. Stations are one second apart, from
    // s1000 at 600 seconds ago to s1599 at one second ago, so all are inside the window and only
    // the limit can drop them.
    memory.stations[call] = heard(call, kHeardNow.time_since_epoch().count() / 1'000'000 - (600 - i) * 1000);
  }
  std::vector<HeardStation> list;
  EXPECT_TRUE(reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512));
  ASSERT_EQ(list.size(), 512u);
  EXPECT_EQ(list.front().call, "s1599");
  // 512 stations counted down from s1599 end at s1088, which leaves s1000 to s1087 to be dropped.
  EXPECT_EQ(list.back().call, "s1088");
  EXPECT_EQ(memory.stations.size(), 512u);
  EXPECT_EQ(memory.stations.count("s1087"), 0u);
  // Nothing was on the incoming list, so each of the 512 entries was put back and carries a mark.
  EXPECT_EQ(memory.remembered.size(), 512u);

  // Equal times: call order decides who stays.
  HeardMemory ties;
  for (const char* call : {"c", "a", "b"}) ties.stations[call] = heard(call, 7);
  std::vector<HeardStation> tie_list;
  // Window zero keeps the old times from being forgotten, so the limit of 2 alone decides and c is
  // dropped.
  EXPECT_TRUE(reconcileHeardList(tie_list, ties, kHeardNow, 0s, 2));
  EXPECT_EQ(heard_calls(tie_list), (std::vector<std::string>{"a", "b"}));
}

TEST(HeardReconcile, PutBackEntriesAreRefreshedUntilHeardAgain) {
  HeardMemory memory;
  memory.stations["r"] = heard("r", 5000);
  memory.stations["r"].display = "R-RECORD";
  std::vector<HeardStation> list;
  // The list gains an entry here, but the memory's stations stay the same, so the result is false.
  EXPECT_FALSE(reconcileHeardList(list, memory, kHeardNow, 0s, 512));
  ASSERT_EQ(heard_calls(list), std::vector<std::string>{"r"});
  // The mark holds the last_heard the entry was put back with. A later call compares against it to
  // tell a station heard again from one merely carried along.
  EXPECT_EQ(memory.remembered.at("r"), heard_at(5000));
  list[0].display = "EDITED";  // no newer last_heard: does not last
  EXPECT_FALSE(reconcileHeardList(list, memory, kHeardNow, 0s, 512));
  EXPECT_EQ(list[0].display, "R-RECORD");
  // 6000 is newer than the mark at 5000, so the entry now counts as heard: its mark goes and its
  // display replaces the remembered one.
  list[0].last_heard = heard_at(6000);
  list[0].display = "HEARD";
  EXPECT_TRUE(reconcileHeardList(list, memory, kHeardNow, 0s, 512));
  EXPECT_EQ(memory.remembered.count("r"), 0u);
  EXPECT_EQ(memory.stations.at("r").display, "HEARD");
}

// Every reconcile keeps these, whatever the list and memory held before.
void heard_expect_invariants(const std::vector<HeardStation>& list, const HeardMemory& memory, std::size_t kept,
                             std::uint64_t limit) {
  // kept is the number of leading entries that were heard; those from there on were put back. An
  // ASSERT leaves only this function, so the calling test carries on after a failure.
  std::set<std::string> calls;
  for (const auto& s : list) ASSERT_TRUE(calls.insert(s.call).second) << "duplicate " << s.call;
  std::set<std::string> keys;
  for (const auto& [call, s] : memory.stations) keys.insert(call);
  // The list and the memory must name exactly the same calls.
  ASSERT_EQ(calls, keys);
  std::set<std::string> put_back;
  for (std::size_t i = kept; i < list.size(); ++i) put_back.insert(list[i].call);
  std::set<std::string> marks;
  for (const auto& [call, t] : memory.remembered) marks.insert(call);
  // Marks belong to the put-back entries and to no others; a leftover mark would make a heard
  // station look remembered.
  ASSERT_EQ(marks, put_back);
  // Starts one past the first put-back entry because only that part is sorted, newest first. The
  // heard part keeps the order the caller gave it.
  for (std::size_t i = kept + 1; i < list.size(); ++i) ASSERT_GE(list[i - 1].last_heard, list[i].last_heard);
  ASSERT_LE(memory.stations.size(), limit);
}

TEST(HeardReconcile, InvariantsHoldOverRandomSequences) {
  // The fixed seed repeats the same sequence on each run, so a failing run number can be looked up
  // again.
  std::mt19937 rng(271828);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HeardMemory memory;
    std::vector<HeardStation> list;
    // Includes 0, where nothing may be left on either side.
    const std::uint64_t limit = static_cast<std::uint64_t>(pick(0, 24));
    std::int64_t clock_ms = 1'000'000;
    for (int step = 0; step < 60; ++step) {
      clock_ms += pick(0, 120'000);
      // The hub keeps some of the last list, drops some and hears new ones.
      std::vector<HeardStation> incoming;
      for (const auto& s : list) {
        // Drops about a quarter of the entries, which reconciling may then put back from the
        // memory.
        if (pick(0, 3) == 0) continue;
        HeardStation copy = s;
        if (pick(0, 2) == 0) copy.last_heard = heard_at(clock_ms - pick(0, 1000));
        incoming.push_back(copy);
      }
      for (int n = pick(0, 6); n > 0; --n) {
        // Only 41 calls are possible, so new entries often repeat a call already on the list, and
        // their times reach up to ten minutes back.
        HeardStation s = heard("c" + std::to_string(pick(0, 40)), clock_ms - pick(0, 600'000));
        if (pick(0, 1)) s.best_snr_db = pick(-20, 20);
        incoming.push_back(s);
      }
      // Mixes put-back entries among the heard ones, so reconciling can't rely on the order it
      // left behind.
      std::shuffle(incoming.begin(), incoming.end(), rng);
      const WallTime now = heard_at(clock_ms);
      list = incoming;
      // The window is either off or 900 seconds, chosen anew at each step.
      reconcileHeardList(list, memory, now, std::chrono::seconds(pick(0, 1) * 900), limit);
      std::size_t kept = 0;
      while (kept < list.size() && memory.remembered.count(list[kept].call) == 0) ++kept;
      heard_expect_invariants(list, memory, kept, limit);
      // Reconciling what came out again changes nothing.
      std::vector<HeardStation> again = list;
      // Window zero keeps this second call from forgetting anything by age, so any change would
      // mean the first call had not settled.
      EXPECT_FALSE(reconcileHeardList(again, memory, now, 0s, limit));
      EXPECT_EQ(heard_calls(again), heard_calls(list));
    }
  }
}

TEST(HeardReconcile, ThousandsOfForgedCallsStayWithinTheLimit) {
  HeardMemory memory;
  std::vector<HeardStation> list;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 500; ++i) {
      // The times of one burst lie before those of the next: a burst spans 499 ms and the next
      // starts 1000 ms later.
      list.push_back(heard("f" + std::to_string(burst) + "x" + std::to_string(i), 1'000'000 + burst * 1000 + i));
    }
    // The list goes in with what the last call left plus 500 new calls, so up to 1012 entries.
    // Stations that were heard count against the limit as well.
    reconcileHeardList(list, memory, kHeardNow, kHeardDay, 512);
    ASSERT_LE(list.size(), 512u);
    ASSERT_LE(memory.stations.size(), 512u);
  }
  // The newest heard survive.
  EXPECT_EQ(memory.stations.count("f19x499"), 1u);
}

}  // namespace
}  // namespace tandrel::desktop
