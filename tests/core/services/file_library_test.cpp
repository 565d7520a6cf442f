/*
 * Drives the file library service through its whole life: ordering and numbering the shared files,
 * judging listing and fetch requests, asking the operator, and accounting for transfers. Time is
 * passed in, so limits are tested at their edges without waiting. A granted request leaves a hold,
 * a pending start and reserved bytes, which transfer_started and transfer_finished later turn into
 * active transfers and period totals. The tests read the service's public fields to see that these
 * counts rise and fall together.
 */
#include "core/services/file_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::transport {
namespace {

using namespace std::chrono_literals;
using O = FileLibraryOutcome;
using TimePoint = FileLibraryService::TimePoint;

std::vector<std::string> names_of(const std::vector<FileLibraryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<FileLibraryEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<FileLibraryEntry> out;
  for (const auto& n : names) out.push_back({n, 100, 1700000000000, "/share/" + n});
  return out;
}

TEST(FileLibraryOrder, OrderEntriesTable) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  // Names compare in lower case first, and bytes break ties, so "A.txt" precedes "a.txt". "_x"
  // comes before "Ax" because the underscore sorts below a lower-case "a" but above an upper-case
  // "A". Bytes from 0x80 up sort after ASCII, and digits compare as characters, putting "10"
  // before "9".
  const Case cases[] = {
      {{"b.txt", "ab", "A.txt", "a", "AB", "a.txt"}, {"a", "A.txt", "a.txt", "AB", "ab", "b.txt"}},
      {{"ax", "Ax", "_x"}, {"_x", "Ax", "ax"}},
      {{"\xC3\xA9t\xC3\xA9", "z", "Z"}, {"Z", "z", "\xC3\xA9t\xC3\xA9"}},
      {{"notes.txt", "Notes.txt"}, {"Notes.txt", "notes.txt"}},
      {{"dir/b", "dir", "dir/a", "di"}, {"di", "dir", "dir/a", "dir/b"}},
      {{"9", "10", "1"}, {"1", "10", "9"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto entries = entries_named(c.in);
    FileLibraryService::order_entries(entries);
    EXPECT_EQ(names_of(entries), c.out);
  }
  // Already in order: nothing moves, not even byte-identical names.
  auto same = entries_named({"a", "a", "b"});
  // The paths tell the two equal names apart, so a swap would show.
  same[0].path = "first";
  same[1].path = "second";
  FileLibraryService::order_entries(same);
  EXPECT_EQ(same[0].path, "first");
  EXPECT_EQ(same[1].path, "second");
}

TEST(FileLibraryOrder, ListingNumbersEntriesAndCapsAt65535) {
  FileLibraryService s;
  EXPECT_TRUE(s.listing().empty());
  s.set_entries(entries_named({"b.txt", "ab", "A.txt", "a", "AB", "a.txt"}));
  const auto rows = s.listing();
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].index, i + 1);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[5].name, "b.txt");
  // Row 3 matches entries[3], so set_entries has stored the files in listing order and a row's
  // index less one finds its entry.
  EXPECT_EQ(rows[3].fingerprint, FileLibraryService::fingerprint(s.entries[3]));
  s.set_entries_unavailable();
  EXPECT_TRUE(s.listing().empty());
  EXPECT_FALSE(s.entries_available);

  // One more than a 16-bit index can number. The names are padded to six digits so that text order
  // equals number order; the entry cut off is then the last one, f065535.
  std::vector<FileLibraryEntry> many(65536);
  for (std::size_t i = 0; i < many.size(); ++i) {
    const std::string digits = std::to_string(i);
    many[i].name = "f" + std::string(6 - digits.size(), '0') + digits;
  }
  s.set_entries(std::move(many));
  ASSERT_EQ(s.entries.size(), 65535u);
  EXPECT_EQ(s.listing().back().index, 65535);
  EXPECT_EQ(s.entries.back().name, "f065534");
}

TEST(FileLibraryConfigTest, AudienceAndConfigChanges) {
  FileLibraryService s;
  struct Case {
    FileLibraryAudience audience;
    std::string station;
    bool known;
    bool allowed;
  };
  // For a listed audience being known does not help: the name must match in full apart from case,
  // so a "-7" suffix or a trailing space fails. An audience value outside the enum admits nobody.
  const Case cases[] = {
      {FileLibraryAudience::heard, "N0CALL", false, false},
      {FileLibraryAudience::heard, "N0CALL", true, true},
      {FileLibraryAudience::everyone, "N0CALL", false, true},
      {FileLibraryAudience::listed, "n0call", false, true},
      {FileLibraryAudience::listed, "N0CALL", false, true},
      {FileLibraryAudience::listed, "N0CALL-7", true, false},
      {FileLibraryAudience::listed, "N0CALL ", true, false},
      {static_cast<FileLibraryAudience>(3), "N0CALL", true, false},
  };
  for (const auto& c : cases) {
    FileLibraryConfig config;
    config.audience = c.audience;
    config.allow_list = {"N0CALL"};
    s.set_config(config);
    EXPECT_EQ(s.audience_allows(c.station, c.known), c.allowed) << c.station << " " << static_cast<int>(c.audience);
  }
  // set_config stores the allow list in lower case.
  EXPECT_EQ(s.config.allow_list, std::vector<std::string>{"n0call"});
}

TEST(FileLibraryConfigTest, LogKeepsTheLatest256WithRisingIds) {
  FileLibraryService s;
  // The id 999 passed in is replaced by the service's own count. With 257 events the first is
  // dropped, leaving ids 2 to 257.
  for (int i = 0; i < 257; ++i) s.log({999, {}, "x", false, "", O::served, 0});
  ASSERT_EQ(s.events.size(), 256u);
  EXPECT_EQ(s.events.front().id, 2u);
  EXPECT_EQ(s.events.back().id, 257u);
  s.log({});
  EXPECT_EQ(s.events.back().id, 258u);
}

// A service sharing three files to everyone.
struct Library {
  FileLibraryService s;
  TimePoint now = TimePoint{} + std::chrono::hours(500000);

  explicit Library(FileLibraryConfig c = {}) {
    c.enabled = true;
    // Heard is the default audience, so it is swapped for everyone here; a test that needs heard
    // has to build its own service.
    if (c.audience == FileLibraryAudience::heard) c.audience = FileLibraryAudience::everyone;
    s.set_config(c);
    s.set_entries({{"a.txt", 600000, 1, "/s/a"}, {"b.txt", 600000, 2, "/s/b"}, {"c.bin", 1025, 3, "/s/c"}});
  }
  // Numbers count from 1 and are not checked, so this must name an existing entry. Tests with a
  // number out of range call request_fetch directly.
  std::uint32_t fp(std::uint16_t index) const { return FileLibraryService::fingerprint(s.entries[index - 1u]); }
  FileLibraryFetchDecision fetch(std::string_view station, std::uint16_t index) {
    return s.request_fetch(station, true, index, fp(index), now);
  }
  O last_logged() const { return s.events.back().outcome; }
};

TEST(FileLibraryRequests, RefusedWhenOffOrNotAdmitted) {
  FileLibraryService s;
  const auto now = TimePoint{} + 1000h;
  EXPECT_EQ(s.request_listing("N0CALL", true, now), O::not_offered);
  EXPECT_TRUE(s.events.back().is_listing);
  EXPECT_EQ(s.request_fetch("N0CALL", true, 1, 1, now).outcome, O::not_offered);
  EXPECT_FALSE(s.events.back().is_listing);
  // A refusal as not offered is logged but leaves no request time behind.
  EXPECT_TRUE(s.last_requests.empty());
  FileLibraryConfig heard;
  heard.enabled = true;
  s.set_config(heard);
  EXPECT_EQ(s.request_listing("N0CALL", false, now), O::not_offered);
  EXPECT_EQ(s.request_listing("N0CALL", true, now), O::served);
  EXPECT_EQ(s.events.back().station, "n0call");
}

TEST(FileLibraryRequests, RateLimitAndBrowsing) {
  FileLibraryConfig config;
  // Zero lifts the limit on concurrent work, which would otherwise answer busy before the rules
  // under test are reached.
  config.max_concurrent = 0;
  Library lib(config);
  EXPECT_EQ(lib.s.request_listing("K1ABC", true, lib.now), O::served);
  lib.now += 5s;
  EXPECT_EQ(lib.s.request_listing("K1ABC", true, lib.now), O::too_often);
  // Browsing: fetches right after the listing pass; the same entry again
  // after its transfer ended is held to the interval, another entry is not.
  auto first = lib.fetch("K1ABC", 1);
  ASSERT_EQ(first.outcome, O::served);
  ASSERT_TRUE(first.entry);
  EXPECT_EQ(lib.fetch("K1ABC", 1).outcome, O::served);  // answered from the hold
  // The repeat is served without an entry, so the caller has nothing new to send for it.
  EXPECT_FALSE(lib.fetch("K1ABC", 1).entry);
  lib.s.transfer_started("K1ABC");
  lib.s.transfer_finished("K1ABC", "a.txt", true, 600000, lib.now);
  EXPECT_EQ(lib.fetch("K1ABC", 1).outcome, O::too_often);
  EXPECT_EQ(lib.fetch("K1ABC", 3).outcome, O::served);
  // Not browsing 600 s after the listing.
  lib.now += 600s;
  EXPECT_EQ(lib.fetch("K1ABC", 2).outcome, O::served);
  lib.now += 1s;
  // One second after the last grant this is too soon. Twenty seconds later it gets past the
  // interval and fails on index 0, and that refusal counts as a request too, so the next second is
  // again too soon.
  EXPECT_EQ(lib.s.request_fetch("K1ABC", true, 0, 5, lib.now).outcome, O::too_often);
  lib.now += 20s;
  EXPECT_EQ(lib.s.request_fetch("K1ABC", true, 0, 5, lib.now).outcome, O::no_such_entry);
  lib.now += 1s;
  EXPECT_EQ(lib.s.request_fetch("K1ABC", true, 0, 5, lib.now).outcome, O::too_often);

  FileLibraryConfig no_interval;
  no_interval.min_interval_s = 0;
  Library off(no_interval);
  EXPECT_EQ(off.s.request_listing("K1ABC", true, off.now), O::served);
  // With no interval, the limit of one at a time refuses: the first listing is still in hand.
  EXPECT_EQ(off.s.request_listing("K1ABC", true, off.now), O::busy);
}

TEST(FileLibraryRequests, NinthFetchAfterAListingIsNoLongerBrowsing) {
  FileLibraryConfig config;
  config.max_concurrent = 0;
  Library lib(config);
  lib.s.request_listing("K1ABC", true, lib.now);
  for (int i = 0; i < 8; ++i) {
    lib.now += 1s;
    // Alternating 9 and 8 keeps the rule on asking for the same entry out of play. The ninth
    // request uses 7, a fresh number only 9 s after the listing, so it is the count of eight that
    // ends browsing.
    const std::uint16_t index = static_cast<std::uint16_t>(i % 2 == 0 ? 9 : 8);  // out of range, alternating
    EXPECT_EQ(lib.s.request_fetch("K1ABC", true, index, 1, lib.now).outcome, O::no_such_entry) << i;
  }
  lib.now += 1s;
  EXPECT_EQ(lib.s.request_fetch("K1ABC", true, 7, 1, lib.now).outcome, O::too_often);
}

TEST(FileLibraryRequests, EntryChecksAndLimits) {
  FileLibraryConfig config;
  config.max_file_bytes = 1024;
  config.max_concurrent = 0;
  Library lib(config);
  // c.bin is 1025 bytes, one over the limit. Each step uses another station so that the request
  // interval does not interfere.
  EXPECT_EQ(lib.fetch("S1", 3).outcome, O::too_large);
  EXPECT_EQ(lib.s.events.back().name, "c.bin");
  // Index 2 with the fingerprint of entry 1 means the asker's listing is out of date; the log
  // names the file now at that index.
  EXPECT_EQ(lib.s.request_fetch("S2", true, 2, lib.fp(1), lib.now).outcome, O::files_changed);
  EXPECT_EQ(lib.s.events.back().name, "b.txt");
  lib.s.entry_check = [](const FileLibraryEntry& e) { return e.name != "b.txt"; };
  // Zero means no size limit, so the 600000 byte file gets as far as entry_check, whose refusal is
  // also reported as changed files.
  lib.s.config.max_file_bytes = 0;
  EXPECT_EQ(lib.fetch("S3", 2).outcome, O::files_changed);
  lib.s.set_entries_unavailable();
  EXPECT_EQ(lib.fetch("S4", 1).outcome, O::busy);
  EXPECT_EQ(lib.s.events.back().name, "");
  // Busy leaves no request time, so the listing straight after is not held to the interval.
  EXPECT_EQ(lib.s.last_requests.count("s4"), 0u);
  EXPECT_EQ(lib.s.request_listing("S4", true, lib.now), O::served);
}

TEST(FileLibraryRequests, Budgets) {
  FileLibraryConfig config;
  config.max_period_bytes = 1048576;
  config.max_concurrent = 0;
  Library lib(config);
  ASSERT_EQ(lib.fetch("S1", 1).outcome, O::served);
  EXPECT_EQ(lib.s.reserved_bytes, 600000u);
  // The reservation counts before a byte is sent: 600000 held plus 600000 asked is 1200000, over
  // 1048576.
  EXPECT_EQ(lib.fetch("S2", 2).outcome, O::budget_spent);

  FileLibraryConfig files;
  files.max_period_files = 20;
  files.max_concurrent = 0;
  Library f(files);
  f.s.period_start = f.now;
  // 19 finished files plus the one reserved by the first fetch reach the limit of 20.
  f.s.period_files = 19;
  ASSERT_EQ(f.fetch("S1", 1).outcome, O::served);
  EXPECT_EQ(f.fetch("S2", 2).outcome, O::budget_spent);
  // A new period starts 1440 minutes later.
  f.now += 1440min;
  // Finishing after the period has run out starts a new one first, so the totals hold this
  // transfer alone.
  f.s.transfer_finished("S1", "a.txt", true, 600000, f.now);
  EXPECT_EQ(f.s.period_files, 1u);
  EXPECT_EQ(f.s.period_bytes, 600000u);
}

TEST(FileLibraryRequests, ConcurrencyAndBrowsingStationsOwnGrants) {
  Library lib;  // max_concurrent 1
  // This listing takes the only slot, so S2 is refused until it ends.
  ASSERT_EQ(lib.s.request_listing("S1", true, lib.now), O::served);
  EXPECT_EQ(lib.fetch("S2", 1).outcome, O::busy);
  EXPECT_EQ(lib.s.last_requests.count("s2"), 0u);  // first-time asker keeps no record
  EXPECT_EQ(lib.s.request_listing("S2", true, lib.now), O::busy);
  EXPECT_EQ(lib.fetch("S1", 1).outcome, O::served);  // its own listing does not count
}

TEST(FileLibraryApprovals, ApprovalFlow) {
  FileLibraryConfig config;
  config.auto_serve = false;
  config.max_concurrent = 0;
  Library lib(config);
  const auto events_before = lib.s.events.size();
  const auto ask = lib.fetch("S1", 1);
  ASSERT_EQ(ask.outcome, O::approval_needed);
  ASSERT_TRUE(ask.entry);
  EXPECT_EQ(lib.s.approvals_pending, 1u);
  // Waiting for the operator reserves nothing and writes no event; both happen in approve_fetch.
  EXPECT_EQ(lib.s.reserved_bytes, 0u);
  EXPECT_EQ(lib.s.events.size(), events_before);
  EXPECT_EQ(lib.fetch("S1", 1).outcome, O::approval_needed);  // from the hold
  const auto yes = lib.s.approve_fetch("S1", *ask.entry, lib.now);
  ASSERT_EQ(yes.outcome, O::served);
  EXPECT_EQ(yes.entry, ask.entry);
  EXPECT_EQ(lib.s.approvals_pending, 0u);
  EXPECT_EQ(lib.s.starts_pending, 1u);
  EXPECT_EQ(lib.s.reserved_bytes, 600000u);
  EXPECT_EQ(lib.s.reserved_files, 1u);
  EXPECT_EQ(lib.last_logged(), O::served);

  const auto ask2 = lib.fetch("S2", 2);
  ASSERT_EQ(ask2.outcome, O::approval_needed);
  lib.s.approval_denied("S2", "b.txt", lib.now);
  EXPECT_EQ(lib.s.approvals_pending, 0u);
  EXPECT_EQ(lib.last_logged(), O::not_offered);
  EXPECT_EQ(lib.s.events.back().name, "b.txt");
  // A second denial must not push the count of waiting approvals below zero.
  lib.s.approval_denied("S2", "b.txt", lib.now);  // nothing waits: still logged
  EXPECT_EQ(lib.s.approvals_pending, 0u);
  EXPECT_EQ(lib.last_logged(), O::not_offered);

  // The file changed while the operator was asked.
  lib.now += 30s;
  const auto ask3 = lib.fetch("S3", 3);
  ASSERT_EQ(ask3.outcome, O::approval_needed);
  auto renamed = lib.s.entries;
  renamed[2].name = "d.bin";
  lib.s.set_entries(renamed);
  // Approval looks the file up again. The old name is gone, so the fetch fails, the log keeps the
  // name that was asked for, and no hold is left waiting.
  EXPECT_EQ(lib.s.approve_fetch("S3", *ask3.entry, lib.now).outcome, O::no_such_entry);
  EXPECT_EQ(lib.s.events.back().name, "c.bin");
  EXPECT_TRUE(std::none_of(lib.s.holds.begin(), lib.s.holds.end(), [](const auto& h) { return h.awaiting_approval; }));
}

TEST(FileLibraryApprovals, TransfersAndReset) {
  FileLibraryConfig config;
  config.max_concurrent = 0;
  Library lib(config);
  ASSERT_EQ(lib.fetch("S1", 1).outcome, O::served);
  lib.s.transfer_started("S1");
  EXPECT_EQ(lib.s.starts_pending, 0u);
  EXPECT_EQ(lib.s.transfers_active, 1u);
  lib.s.transfer_finished("S1", "a.txt", false, 4096, lib.now);
  // A failed transfer adds the bytes it sent but not a file, and gives back its reservation.
  EXPECT_EQ(lib.s.period_bytes, 4096u);
  EXPECT_EQ(lib.s.period_files, 0u);
  EXPECT_EQ(lib.s.reserved_bytes, 0u);
  EXPECT_EQ(lib.last_logged(), O::transfer_failed);
  EXPECT_EQ(lib.s.events.back().bytes, 4096u);

  lib.s.request_listing("S2", true, lib.now);
  // Eleven seconds clear the request interval, so S2 gets a second listing while the first is
  // still in hand.
  lib.now += 11s;
  lib.s.request_listing("S2", true, lib.now);
  EXPECT_EQ(lib.s.listings_in_hand["s2"], 2u);
  lib.s.transfer_finished("S2", "(file list)", true, 100, lib.now);
  EXPECT_EQ(lib.s.listings_in_hand["s2"], 1u);
  lib.s.transfer_finished("S2", "(file list)", true, 100, lib.now);
  EXPECT_EQ(lib.s.listings_in_hand.count("s2"), 0u);
  EXPECT_EQ(lib.s.starts_pending, 0u);  // finished without starting lowers pending starts

  lib.s.transfer_started("S9");
  EXPECT_EQ(lib.s.transfers_active, 1u);
  lib.s.reset_transient_state();
  EXPECT_EQ(lib.s.transfers_active, 0u);
  EXPECT_TRUE(lib.s.holds.empty());
  // 4096 from the failed file plus two listings of 100 each. The request times survive as well,
  // hence too_often below.
  EXPECT_EQ(lib.s.period_bytes, 4296u);  // the period survives a reset
  EXPECT_EQ(lib.s.request_listing("S2", true, lib.now), O::too_often);
}

TEST(FileLibraryApprovals, TablesStayBounded) {
  FileLibraryConfig config;
  config.max_concurrent = 0;
  config.min_interval_s = 0;
  Library lib(config);
  // Numbering from 1000 gives names of equal length, so map order is the order of asking. Of 520
  // stations the first eight, s1000 to s1007, are gone.
  for (int i = 0; i < 520; ++i) lib.s.request_listing("S" + std::to_string(1000 + i), true, lib.now);
  EXPECT_EQ(lib.s.last_requests.size(), 512u);
  EXPECT_EQ(lib.s.listings_in_hand.size(), 512u);
  EXPECT_EQ(lib.s.last_requests.begin()->first, "s1008");
  for (int i = 0; i < 513; ++i) lib.fetch("T" + std::to_string(i), 3);
  EXPECT_EQ(lib.s.holds.size(), 512u);
  // Reserved files and bytes match the 512 remaining holds; a dropped hold that kept its
  // reservation would use up the budget for good.
  EXPECT_EQ(lib.s.reserved_files, 512u);
  EXPECT_EQ(lib.s.reserved_bytes, 512u * 1025u);
}

}  // namespace
}  // namespace tandrel::transport
