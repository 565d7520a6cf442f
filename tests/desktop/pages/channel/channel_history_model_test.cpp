// Grouping the channel log's copies into history items.

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "desktop/pages/channel/channel_history_model.h"

namespace {

using namespace tandrel::desktop;
using tandrel::transport::ChannelCandidateKey;
using Entry = ChannelLog::Entry;
using tandrel::MonitorCandidateObservation;

// Tests how log copies are grouped into history items, which copy an item selects, and how items
// are named and ranked. Obs lists the fields that matter for grouping, with defaults for an
// ordinary admitted reception, so a test names only what it changes. The function observed turns
// it into an entry with an FSQ observation, while plain makes an entry without one. Entries are
// then grouped in one call, or joined batch by batch in a ChannelHistoryGrouper, and both ways
// must give the same items.
struct Obs {
  std::uint64_t id = 1;
  std::int64_t at = 1000;
  std::uint64_t slot = 0;
  std::string sender = "k1abc";
  std::string body = "hello";
  std::uint32_t disposition = 3;
  std::uint8_t assurance = 3;
  bool upgrade = false;
  std::uint8_t shape = 3;
  std::optional<ChannelCandidateKey> key{};
};

// The destination and trigger are fixed, so two results differ only in what Obs sets. With its
// defaults the entry ranks 500, the figure the tests on selection start from.
Entry observed(const Obs& o) {
  Entry e;
  e.id = o.id;
  e.atMs = o.at;
  e.slot = o.slot;
  e.kind = ChannelLog::kKindReceived;
  MonitorCandidateObservation m;
  m.sender = o.sender;
  m.destination = "w2xyz";
  m.body = o.body;
  m.disposition = o.disposition;
  tandrel::transport::FsqMessageMetadata meta;
  meta.assurance_class = static_cast<tandrel::transport::FsqAssuranceClass>(o.assurance);
  meta.assurance_upgrade = o.upgrade;
  meta.header_class = o.shape;
  meta.trigger = ':';
  meta.channel_candidate = o.key;
  m.fsq = meta;
  e.observation = m;
  return e;
}

// The kind is a bare number: 2 is a reception, 3 a transmission and 4 a divider or note.
Entry plain(std::uint64_t id, std::int64_t at, std::int32_t kind, const QString& text = {}) {
  Entry e;
  e.id = id;
  e.atMs = at;
  e.kind = kind;
  e.text = text;
  return e;
}

// The serialized id gives the four fields in this order: "candidate:7:3:2:1".
constexpr ChannelCandidateKey kKey{7, 3, 2, 1};

TEST(ChannelHistoryGrouping, EdgeCases) {
  EXPECT_TRUE(groupChannelHistory({}).empty());

  // Same divider twice is one item; same text at another time is another.
  auto dividers = groupChannelHistory({plain(1, 10, 4, "start"), plain(2, 10, 4, "start"), plain(3, 11, 4, "start")});
  EXPECT_EQ(dividers.size(), 2u);

  // Rows without FSQ content stand alone even at one time and slot.
  Entry packet = plain(4, 500, 2);
  // Packet, note and transmission share time 500 and the default slot, yet each must remain its
  // own item.
  packet.packet = Ax25PacketRecord{};
  Entry note = plain(5, 500, 4, "note");
  note.localNote = ChannelLocalNote{};
  Entry sent = plain(6, 500, 3, "cq");
  EXPECT_EQ(groupChannelHistory({packet, note, sent}).size(), 3u);
}

TEST(ChannelHistoryGrouping, HeadsOfOneFrameShareAnItem) {
  // Disposition 2 ranks 300, while the copies with disposition 3 rank 500. The shared key is what
  // ties the three together.
  Obs a{.id = 1, .at = 1000, .disposition = 2, .key = kKey};
  Obs b = a;
  b.id = 2;
  b.at = 1200;
  b.disposition = 3;
  Obs c = b;
  c.id = 3;
  c.at = 1300;
  // The copies are passed out of order on purpose: c comes first in the list, yet b wins the tie
  // at 500 because it was heard earlier, at 1200 against 1300.
  const auto items = groupChannelHistory({observed(c), observed(a), observed(b)});
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  EXPECT_EQ(item.copies.size(), 3u);
  EXPECT_EQ(item.selected().id, 2u);  // best rank, the first of a tie
  EXPECT_EQ(item.latestAtMs, 1300);
  EXPECT_TRUE(item.assuranceDisagreement);
  // Taken in time order, the selection moves from a at 300 to b at 500, which counts as an
  // upgrade. The ranks differ but the text does not, hence disagreement on assurance and none on
  // content.
  EXPECT_TRUE(item.assuranceUpgraded);
  EXPECT_FALSE(item.contentDisagreement);
  EXPECT_EQ(item.id.serialized(), QStringLiteral("candidate:7:3:2:1"));
}

struct GroupingPairCase {
  const char* name;
  Obs first;
  Obs second;
  std::size_t items;
};

TEST(ChannelHistoryGrouping, PairsGroupOrNot) {
  const Obs base{.id = 1, .at = 1000};
  // Changes a copy of base and gives it id 2, so the pair are two different rows. base is keyless
  // at 1000 ms, which the times in the table are measured from.
  auto with = [&](auto change) {
    Obs o = base;
    o.id = 2;
    change(o);
    return o;
  };
  const ChannelCandidateKey other{8, 1, 1, 1};
  // Both windows include their limit: 6000 - 1000 = 5000 ms still joins keyless copies, and 11000
  // - 1000 = 10000 ms still joins an upgrade, even one that carries a key. Without the upgrade
  // flag, a keyed copy one second after a keyless one stays apart. Case counts in the body but not
  // in the sender.
  const std::vector<GroupingPairCase> cases = {
      {"keyless 5000 ms apart", base, with([](Obs& o) { o.at = 6000; }), 1},
      {"keyless 5001 ms apart", base, with([](Obs& o) { o.at = 6001; }), 2},
      {"keyless on another slot", base, with([](Obs& o) { o.slot = 1; }), 2},
      {"body differs in case", base, with([](Obs& o) { o.body = "Hello"; }), 2},
      {"sender differs in case", base, with([](Obs& o) { o.sender = "K1ABC"; }), 1},
      {"upgrade 10000 ms later", base, with([&](Obs& o) { o.at = 11000, o.upgrade = true, o.key = other; }), 1},
      {"upgrade 10001 ms later", base, with([&](Obs& o) { o.at = 11001, o.upgrade = true, o.key = other; }), 2},
      {"other key, no upgrade", base, with([&](Obs& o) { o.at = 2000, o.key = other; }), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupChannelHistory({observed(c.first), observed(c.second)}).size(), c.items) << c.name;
  }
}

// Sender, destination, body and shape agree and the rows are only 100 ms apart, so time and
// content would allow a join. The identity keeps the two stored forms apart.
TEST(ChannelHistoryGrouping, SummaryAndObservationIdentitiesDiffer) {
  Entry obs = observed({.id = 1, .at = 1000});
  Entry summary = plain(2, 1100, 2);
  summary.hasSummary = true;
  summary.sender = QStringLiteral("k1abc");
  summary.destination = QStringLiteral("w2xyz");
  summary.body = QStringLiteral("hello");
  summary.frameShape = 3;
  EXPECT_NE(channelCopyIdentity(obs), channelCopyIdentity(summary));
  EXPECT_EQ(groupChannelHistory({obs, summary}).size(), 2u);
}

TEST(ChannelHistoryGrouping, UpgradeOnlyOnAHigherRank) {
  Obs a{.id = 1, .at = 1000, .key = kKey};
  Obs better = a;
  better.id = 2;
  // Assurance 4 lifts the copy above the 500 of the first, so the selection moves to it. An equal
  // copy, tried next, leaves the first selected and sets no upgrade.
  better.assurance = 4;
  auto items = groupChannelHistory({observed(a), observed(better)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].selected().id, 2u);
  EXPECT_TRUE(items[0].assuranceUpgraded);
  Obs same = a;
  same.id = 3;
  items = groupChannelHistory({observed(a), observed(same)});
  EXPECT_EQ(items[0].selected().id, 1u);
  EXPECT_FALSE(items[0].assuranceUpgraded);
}

TEST(ChannelHistoryGrouping, SerializedIds) {
  ChannelHistoryItem item;
  // An item without copies has nothing to select, so selected() throws instead of returning a bad
  // reference. Items from grouping hold at least one copy.
  EXPECT_THROW((void)item.selected(), std::out_of_range);
  auto items = groupChannelHistory({plain(42, 10, 3, "x")});
  EXPECT_EQ(items[0].id.serialized(), QStringLiteral("row:42"));
  // A key whose item's selection moved to another key makes a second item
  // with the same plain id; the later one is told apart by its row.
  Obs moved{.id = 20, .at = 5000, .key = ChannelCandidateKey{1, 1, 1, 1}};
  // The upgrade flag lets this copy join 100 ms later despite its other key, and its higher
  // assurance takes the selection to 2:2:2:2. The item still keeps the id from its first key.
  Obs upgrade{.id = 21, .at = 5100, .assurance = 4, .upgrade = true, .key = ChannelCandidateKey{2, 2, 2, 2}};
  // Reuses the first key with a different body, so it starts a second item. Its plain id is
  // already taken and gets "#row:22" added.
  Obs late{.id = 22, .at = 5200, .body = "different", .key = ChannelCandidateKey{1, 1, 1, 1}};
  items = groupChannelHistory({observed(moved), observed(upgrade), observed(late)});
  ASSERT_EQ(items.size(), 2u);
  std::set<QString> ids;
  for (const auto& i : items) ids.insert(i.id.serialized());
  EXPECT_EQ(ids, (std::set<QString>{QStringLiteral("candidate:1:1:1:1"), QStringLiteral("candidate:1:1:1:1#row:22")}));
}

TEST(ChannelHistoryGrouping, AssuranceRanks) {
  struct Case {
    const char* name;
    Entry entry;
    int rank;
  };
  auto packet = [](bool admitted, bool rejected) {
    Entry e = plain(1, 0, 2);
    Ax25PacketRecord p;
    p.admitted = admitted;
    p.rejected = rejected;
    e.packet = p;
    return e;
  };
  // A partial reception is ranked before disposition and assurance are looked at: disposition 3
  // with assurance 4 still gives only 290, or 190 when it is not known to be partial.
  auto obs = [](std::uint32_t disposition, std::uint8_t assurance, std::uint8_t shape, bool partial, bool known) {
    Entry e = observed({.disposition = disposition, .assurance = assurance, .shape = shape});
    e.observation->partial_rx = partial;
    e.observation->partial_known = known;
    return e;
  };
  // Summaries follow the same scale as observations. Dispositions 0, 1 and 2 give 100, 200 and 300
  // even with assurance 4; at disposition 3, shape 1 gives 600 with assurance 4 and 400 below
  // that, and shape 3 with assurance 2 gives 500.
  auto summary = [](std::int32_t disposition, std::uint8_t assurance, std::uint8_t shape) {
    Entry e = plain(1, 0, 2);
    e.hasSummary = true;
    e.disposition = disposition;
    e.assuranceClass = assurance;
    e.frameShape = shape;
    return e;
  };
  Entry packetAndObs = packet(true, false);
  packetAndObs.observation = observed({}).observation;
  const std::vector<Case> cases = {
      {"admitted packet", packet(true, false), 500},
      {"rejected packet", packet(false, true), 100},
      {"other packet", packet(false, false), 0},
      {"packet before observation", packetAndObs, 500},
      {"partial known", obs(3, 4, 3, true, true), 290},
      {"partial unknown", obs(3, 4, 3, true, false), 190},
      {"rejected", obs(0, 4, 3, false, false), 100},
      {"monitor only", obs(1, 4, 3, false, false), 200},
      {"manual review", obs(2, 4, 3, false, false), 300},
      {"crc-16", obs(3, 4, 1, false, false), 600},
      {"sounding", obs(3, 3, 1, false, false), 400},
      {"admitted", obs(3, 3, 3, false, false), 500},
      {"bare received", plain(1, 0, 2), 20},
      {"bare sent", plain(1, 0, 3), 0},
      {"summary 0", summary(0, 4, 1), 100},
      {"summary 1", summary(1, 4, 1), 200},
      {"summary 2", summary(2, 4, 1), 300},
      {"summary crc-16", summary(3, 4, 1), 600},
      {"summary sounding", summary(3, 2, 1), 400},
      {"summary admitted", summary(3, 2, 3), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(channelAssuranceRank(c.entry), c.rank) << c.name;
}

TEST(ChannelHistoryGrouping, LocalIdentities) {
  // Names are trimmed, put in upper case and stripped of repeats and blanks, so three inputs leave
  // one name.
  const ChannelLocalIdentities ids(QList<QString>{QStringLiteral("  k1abc "), QStringLiteral("K1ABC"), QString()});
  EXPECT_EQ(ids.names, QStringList{QStringLiteral("K1ABC")});
  EXPECT_TRUE(ids.matches(QStringLiteral("k1abc ")));
  // Blank text must match no identity, or a row without an addressee would count as sent to this
  // station.
  EXPECT_FALSE(ids.matches(QStringLiteral("   ")));
  EXPECT_TRUE(ChannelLocalIdentities().isEmpty());
  EXPECT_EQ(ChannelLocalIdentities(QStringLiteral(" w2xyz")).names, QStringList{QStringLiteral("W2XYZ")});
}

// Random batches: every selection within its copies, no copy in two items,
// and a second batch joined later equals grouping both at once.
TEST(ChannelHistoryGrouping, RandomBatchesProperty) {
  // The fixed seed repeats the same engine values on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    std::vector<Entry> entries;
    std::int64_t at = 0;
    for (std::uint64_t id = 1; id <= 120; ++id) {
      // Gaps of 0 to 3000 ms never step back and put neighbours both inside and outside the 5000
      // ms window. A gap of 0 also allows the same divider twice at one time.
      at += std::uniform_int_distribution<int>(0, 3000)(rng);
      const int shape = std::uniform_int_distribution<int>(0, 5)(rng);
      if (shape == 0) {
        entries.push_back(plain(id, at, 4, QStringLiteral("d%1").arg(rng() % 2)));
        continue;
      }
      Obs o{.id = id, .at = at, .slot = rng() % 2, .sender = (rng() % 2) ? "k1abc" : "K1ABC",
            .body = (rng() % 3) ? "hi" : "yo", .disposition = static_cast<std::uint32_t>(rng() % 4),
            .assurance = static_cast<std::uint8_t>(rng() % 5), .upgrade = rng() % 4 == 0};
      // About half of the entries get a key. Its second field has just six values, so keys recur
      // across the batch with other content and at much later times.
      if (shape > 2) o.key = ChannelCandidateKey{1, rng() % 6, static_cast<std::uint32_t>(o.slot), 0};
      entries.push_back(observed(o));
    }
    const auto whole = groupChannelHistory(entries);
    std::set<std::uint64_t> seen;
    std::size_t copies = 0;
    for (const auto& item : whole) {
      ASSERT_LT(item.selectedIndex, item.copies.size());
      // insert reports false for an id already seen, which catches a copy placed in two items.
      for (const auto& c : item.copies) EXPECT_TRUE(seen.insert(c.id).second);
      copies += item.copies.size();
    }
    // The bound is one-sided: grouping may leave out a row, such as a repeated divider, but must
    // not add one.
    EXPECT_LE(copies, entries.size());
    ChannelHistoryGrouper grouper;
    const std::size_t cut = 60;
    // Entries are in time order, so the cut can fall inside a group. The second join then has to
    // extend items made by the first instead of starting new ones.
    grouper.join({entries.begin(), entries.begin() + cut});
    grouper.join({entries.begin() + cut, entries.end()});
    const auto joined = grouper.sorted();
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(joined.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(joined[i].id, whole[i].id);
      EXPECT_EQ(joined[i].selectedIndex, whole[i].selectedIndex);
      EXPECT_EQ(joined[i].copies.size(), whole[i].copies.size());
    }
  }
}

}  // namespace
