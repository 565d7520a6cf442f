// The feed of a real channel.sqlite in both registers.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/station/callsign.h"
#include "desktop/pages/channel/channel_feed.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

using feedtest::station;

// Flattens the six compared fields of a row into one string, so a whole feed can be checked
// against a plain table and a mismatch prints as one readable line. The enums go in as their
// integer values, so renumbering the row kinds or tones means editing both tables.
QString described(const ChannelFeedRow& r) {
  // The four strings go into one arg call, so a place marker inside one of them is not filled by
  // the next. The tone goes in last and takes the lowest marker still left, so a fixture text must
  // not hold a percent sign followed by a digit. The "#$%^" of the rejected frame passes, as no
  // digit follows its percent sign.
  return QStringLiteral("%1|%2|%3|%4|%5|%6").arg(static_cast<int>(r.kind)).arg(r.route, r.time, r.result, r.text).arg(static_cast<int>(r.tone));
}


// kind|route|time|result|text|tone of every row, oldest first.
const char* const kBasicRows[] = {
    "0||||Yesterday — 18 Jan 2026|0",
    "1|Session|09:00||— radio started 18 Jan 2026 09:00 —|0",
    "2|W2XYZ → you|09:01|Received|good morning from the shack|1",
    "2|N3QRP → everyone|09:02|Received|cq cq net tonight|1",
    "2|VE3ABC → you|09:03|Received|73 see you|1",
    "2|K9ZZ → you|09:04|Damaged|Signal heard, message unreadable|4",
    "2|unknown|09:05|Received|no frame · SNR 3 dB|0",
    "2|W2XYZ-7 → K1ABC-1|09:06|Received|part 1 of the long chat|1",
    "2|W2XYZ-7 → K1ABC-1|09:06|Received|part 2 of the long chat|1",
    "2|W2XYZ-7 → K1ABC-1|09:06|Received|part 3 of the long chat|1",
    "2|W2XYZ → you|09:07|Local note|Answered a signal report request from W2XYZ|0",
    "2|you → everyone|09:08|Sent|k1abc:w2xyz thanks for the report|2",
    "3||09:09||6 file blocks, 09:09–09:09 · 1 damaged|0",
    "2|W2XYZ-7 → K1ABC-1|09:09|Received|file finished|1",
    "0||||Today — 19 Jan 2026|0",
    "1|Session|09:00||— radio started 19 Jan 2026 09:00 —|0",
    "2|N3QRP → you|09:00|Received|message 1 about the antenna|1",
    "2|W2XYZ → you|09:01|Received|message 2 about the antenna|1",
    "2|N3QRP → you|09:01|Received|message 3 about the antenna|1",
    "2|W2XYZ → you|09:02|Received|message 4 about the antenna|1",
    "2|N3QRP → you|09:03|Needs your eye|message 5 about the antenna|3",
    "2|W2XYZ → you|09:03|Received|message 6 about the antenna|1",
    "2|N3QRP → you|09:04|Received|message 7 about the antenna|1",
    "2|W2XYZ → you|09:05|Received|message 8 about the antenna|1",
    "2|N3QRP → you|09:05|Received|message 9 about the antenna|1",
    "2|W2XYZ → you|09:06|Needs your eye|message 10 about the antenna|3",
    "2|N3QRP → you|09:07|Received|message 11 about the antenna|1",
    "2|W2XYZ → you|09:07|Received|message 12 about the antenna|1",
    "2|W2XYZ → you|09:10|Received|hello over HX48|1",
    "2|N3QRP-2 → everyone|09:10|Overheard|beacon text|0",
    "2|you → everyone|09:11|Sent|k1abc:n3qrp see you at the net|2",
};

// The same history in the advanced register: 36 rows against 31, because the six file blocks stand
// alone here and share one fold row in basic wording. Times keep their seconds; the basic table
// cuts them off without rounding, so 09:01:50 here is 09:01 there. The evidence table in the first
// test points into this list by position, so inserting a row shifts those numbers too.
const char* const kAdvancedRows[] = {
    "0||||Yesterday — 18 Jan 2026|0",
    "1|Session|09:00:00|MONITOR|Radio started (FSQ 6 baud)|0",
    "2|W2XYZ → K1ABC|09:01:00|LEGACY CHECKED|good morning from the shack|1",
    "2|N3QRP → ALLCALL|09:02:01|LEGACY CHECKED|cq cq net tonight|1",
    "2|VE3ABC → K1ABC|09:03:03|CRC16 VERIFIED|73 see you|1",
    "2|K9ZZ → K1ABC|09:04:00|REJECTED|#$%^|4",
    "2|HX48 receive|09:05:00|HX48 MONITOR|no frame · SNR 3 dB|0",
    "2|W2XYZ-7 → K1ABC-1|09:06:00|AX.25 CHECKED|part 1 of the long chat|1",
    "2|W2XYZ-7 → K1ABC-1|09:06:01|AX.25 CHECKED|part 2 of the long chat|1",
    "2|W2XYZ-7 → K1ABC-1|09:06:03|AX.25 CHECKED|part 3 of the long chat|1",
    "2|W2XYZ → you|09:07:00|LOCAL NOTE|Answered a signal report request from W2XYZ|0",
    "2|K1ABC|09:08:00|TRANSMITTED|k1abc:w2xyz thanks for the report|2",
    "2|W2XYZ-7 → K1ABC-1|09:09:00|AX.25 CHECKED|file DATA block 0, 180 bytes, object 77|1",
    "2|W2XYZ-7 → K1ABC-1|09:09:02|AX.25 CHECKED|file DATA block 1, 180 bytes, object 77|1",
    "2|W2XYZ-7 → K1ABC-1|09:09:04|AX.25 CHECKED|file DATA block 2, 180 bytes, object 77|1",
    "2|W2XYZ-7 → K1ABC-1|09:09:06|AX.25 REJECTED|file DATA block 3, 180 bytes, object 77|4",
    "2|W2XYZ-7 → K1ABC-1|09:09:08|AX.25 CHECKED|file DATA block 4, 180 bytes, object 77|1",
    "2|W2XYZ-7 → K1ABC-1|09:09:10|AX.25 CHECKED|file DATA block 5, 180 bytes, object 77|1",
    "2|W2XYZ-7 → K1ABC-1|09:09:20|AX.25 CHECKED|file FINISH, object 77|1",
    "0||||Today — 19 Jan 2026|0",
    "1|Session|09:00:00|MONITOR|Radio started (FSQ 6 baud)|0",
    "2|N3QRP → K1ABC|09:00:30|LEGACY CHECKED|message 1 about the antenna|1",
    "2|W2XYZ → K1ABC|09:01:10|LEGACY CHECKED|message 2 about the antenna|1",
    "2|N3QRP → K1ABC|09:01:50|LEGACY CHECKED|message 3 about the antenna|1",
    "2|W2XYZ → K1ABC|09:02:30|LEGACY CHECKED|message 4 about the antenna|1",
    "2|N3QRP → K1ABC|09:03:10|REVIEW|message 5 about the antenna|3",
    "2|W2XYZ → K1ABC|09:03:50|LEGACY CHECKED|message 6 about the antenna|1",
    "2|N3QRP → K1ABC|09:04:30|LEGACY CHECKED|message 7 about the antenna|1",
    "2|W2XYZ → K1ABC|09:05:10|LEGACY CHECKED|message 8 about the antenna|1",
    "2|N3QRP → K1ABC|09:05:50|LEGACY CHECKED|message 9 about the antenna|1",
    "2|W2XYZ → K1ABC|09:06:30|REVIEW|message 10 about the antenna|3",
    "2|N3QRP → K1ABC|09:07:10|LEGACY CHECKED|message 11 about the antenna|1",
    "2|W2XYZ → K1ABC|09:07:50|LEGACY CHECKED|message 12 about the antenna|1",
    "2|W2XYZ → K1ABC|09:10:00|HX48 CHECKED|hello over HX48|1",
    "2|N3QRP-2 → unknown|09:10:20|AX.25 OVERHEARD|beacon text|0",
    "2|K1ABC|09:11:00|TRANSMITTED|k1abc:n3qrp see you at the net|2",
};

// Fixture that writes the sample log to disk, loads it back and groups it. GoogleTest makes a new
// object for each test, so one test can add to its log without touching another's.
class ChannelFeedStore : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may take the directory,
  // the entries and the items as ready.
  void SetUp() override {
    feedtest::feedApp();
    ASSERT_TRUE(dir.isValid());
    entries = feedtest::writeAndLoad(dir.path());
    items = groupChannelHistory(entries);
  }
  // Removes its directory when destroyed. It has to live through the whole test body, because some
  // tests go back to the files after the first load.
  QTemporaryDir dir;
  // The log rows as loaded, one per stored copy; kept beside the grouped items so that tests can
  // compare the two counts.
  std::vector<ChannelLog::Entry> entries;
  std::vector<ChannelHistoryItem> items;
};

// Checks loading, grouping and the wording of both registers against the tables above, so a change
// in any of these steps shows up here first.
TEST_F(ChannelFeedStore, LoadsGroupsAndWordsBothRegisters) {
  // 34 items plus the copies that join one of them: two more from the three heads, one from the
  // keyless pair and one from the upgrade give 38. The 34 items are also the 36 advanced rows less
  // the two day headings, which belong to the feed and not to the history.
  EXPECT_EQ(entries.size(), 38u);
  // Three heads' copies share one item, the keyless pair another, the
  // upgrade joins its original; a divider of each day; the rest alone.
  EXPECT_EQ(items.size(), 34u);
  ChannelFeedOptions options;
  // A fixed day keeps the headings independent of the clock: 19 Jan reads as Today and 18 Jan as
  // Yesterday whenever the test runs.
  options.today = QDate(2026, 1, 19);
  const auto basic = buildChannelFeed(items, options, station());
  // Fatal on purpose: the loop below uses the feed's row number as an index into the table, and a
  // longer feed would read past its end.
  ASSERT_EQ(basic.rows.size(), std::size(kBasicRows));
  // The table holds arrows, dashes and middle dots, hence the UTF-8 conversion. EXPECT lets the
  // loop go on, so one run reports every row that differs, with its index.
  for (std::size_t i = 0; i < basic.rows.size(); ++i) EXPECT_EQ(described(basic.rows[i]), QString::fromUtf8(kBasicRows[i])) << i;
  options.advanced = true;
  // Built from the same items and the same options apart from the register, so any difference
  // between the two feeds comes from the wording alone.
  const auto advanced = buildChannelFeed(items, options, station());
  ASSERT_EQ(advanced.rows.size(), std::size(kAdvancedRows));
  for (std::size_t i = 0; i < advanced.rows.size(); ++i) {
    EXPECT_EQ(described(advanced.rows[i]), QString::fromUtf8(kAdvancedRows[i])) << i;
  }
  // The three heads' item carries the other two copies.
  const ChannelFeedRow& three = advanced.rows[2];
  // The row itself stands for the selected copy, so an item of three copies lists two.
  EXPECT_EQ(three.copies.size(), 2u);
  // The id is built from the candidate key and not from a log row number: key {11, 4, 0, 1} gives
  // candidate:11:4:0:1. Other tests use this string to select the row.
  EXPECT_EQ(three.id, QStringLiteral("candidate:11:4:0:1"));
  // summary|badges|operation of the advanced rows: the summary load carries
  // no FSQ evidence, so those rows have no badges and their summary is the
  // frame; packets are badged from their records.
  const struct {
    // Index into the advanced feed, day headings and session rows included: 0 is the first
    // heading, 12 the first file block and 33 the HX48 greeting.
    std::size_t row;
    const char* evidence;
  } kEvidence[] = {
      {1, "||"},
      {2, "w2xyz:k1abc good morning from the shack||"},
      {6, "HX48 · NO FRAME · sync lost|HX48, NO FRAME|"},
      {7,
       "AX1200 · FCS VALID · TDN2 · FCS valid · packet 1/3 · Automatic · complete|AX1200, FCS VALID, TDN2, PACKET "
       "1/3|TDN2 · chat · session 41 · packet 1/3"},
      {8,
       "AX1200 · FCS VALID · TDN2 · FCS valid · via WIDE1-1 · packet 2/3 · Automatic · complete|AX1200, FCS VALID, "
       "TDN2, PATH WIDE1-1, PACKET 2/3|TDN2 · chat · session 41 · packet 2/3"},
      {9,
       "AX1200 · FCS VALID · TDN2 · FCS valid · packet 3/3 · Automatic · complete|AX1200, FCS VALID, TDN2, PACKET "
       "3/3, LIVE GAP, REPAIR|TDN2 · chat · session 41 · packet 3/3"},
      {10, "answered||"},
      {11, "k1abc:w2xyz thanks for the report||"},
      {12, "AX1200 · FCS INVALID · AX.25 · FCS invalid · Automatic · complete|AX1200, FCS INVALID|AX.25 · file"},
      {33, "HX48 · CRC-32C VALID|HX48, CRC-32C VALID|"},
  };
  for (const auto& e : kEvidence) {
    const ChannelFeedRow& r = advanced.rows[e.row];
    // Joined with bars, so the place of an empty part stays visible: "||" means all three are
    // empty, and "answered||" means a summary without badges or operation.
    EXPECT_EQ(r.summary + "|" + r.badges + "|" + r.operation, QString::fromUtf8(e.evidence)) << e.row;
  }
  // Basic wording does none of the advanced work.
  for (const ChannelFeedRow& r : basic.rows) {
    EXPECT_TRUE(r.summary.isEmpty() && r.badges.isEmpty() && r.operation.isEmpty() && r.copies.empty()) << r.id.toStdString();
  }
}

// Changes one option at a time on the same items. Each narrowing option is set back before the
// next is tried, since one left over would lower the later counts.
TEST_F(ChannelFeedStore, OptionsPickAndFold) {
  ChannelFeedOptions options;
  options.today = QDate(2026, 1, 19);
  // Holds the options by reference and builds a new feed on each call, so it counts with whatever
  // is set at that moment.
  auto count = [&](auto pred) {
    const auto feed = buildChannelFeed(items, options, station());
    return std::count_if(feed.rows.begin(), feed.rows.end(), pred);
  };
  auto messages = [](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::Message; };
  options.waveform = QStringLiteral("HX48");
  // The two are the 09:05 reception without a frame on the first day and "hello over HX48" on the
  // second.
  EXPECT_EQ(count(messages), 2);
  options.waveform.clear();
  options.filter = 2;
  EXPECT_EQ(count(messages), 2);
  options.filter = 0;
  // Head 2 heard the morning frame and four of the second day's.
  options.decoderHead = 2;
  // Limiting the count to FSQ keeps rows of other waveforms out of the figure, whatever the head
  // option does with them.
  EXPECT_EQ(count([](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::Message && r.waveform == "FSQ"; }), 5);
  options.decoderHead = -1;

  // Damaged rows: counted as hidden in advanced wording, in their fold in basic.
  options.showDamaged = false;
  options.advanced = true;
  // The two are the rejected K9ZZ frame and file block 3, which has a row of its own in this
  // register.
  EXPECT_EQ(buildChannelFeed(items, options, station()).hiddenDamaged, 2);
  options.advanced = false;
  auto feed = buildChannelFeed(items, options, station());
  // Only the K9ZZ frame counts here. The damaged block is reported by its fold instead, so it is
  // not counted twice.
  EXPECT_EQ(feed.hiddenDamaged, 1);
  const auto fold = std::find_if(feed.rows.begin(), feed.rows.end(),
                                 [](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::FileRun; });
  ASSERT_NE(fold, feed.rows.end());
  // The fold still counts all six blocks while damaged rows are hidden; the option changes which
  // rows are listed, not what the fold says about the transfer.
  EXPECT_EQ(fold->foldCount, 6);
  EXPECT_EQ(fold->foldDamaged, 1);
  EXPECT_TRUE(fold->accessibleText.endsWith(QStringLiteral("Folded; press Enter to show the blocks.")));
  // Expanded, the undamaged blocks follow as rows in the fold.
  options.expandedFolds.insert(fold->id);
  // Replacing the feed invalidates the fold iterator, which points into the old rows. Its id
  // therefore has to go into the options before this line, and the iterator must not be used after
  // it.
  feed = buildChannelFeed(items, options, station());
  // Five and not six: showDamaged is still off, so block 3 stays out even with the fold open.
  EXPECT_EQ(std::count_if(feed.rows.begin(), feed.rows.end(), [](const ChannelFeedRow& r) { return r.inFold; }), 5);

  // Only the selected message row carries its details.
  options.selectedId = QStringLiteral("candidate:11:4:0:1");
  feed = buildChannelFeed(items, options, station());
  const auto withDetails = std::count_if(feed.rows.begin(), feed.rows.end(), [](const ChannelFeedRow& r) { return r.details.valid; });
  EXPECT_EQ(withDetails, 1);
  const auto selected = std::find_if(feed.rows.begin(), feed.rows.end(), [](const ChannelFeedRow& r) { return r.details.valid; });
  // The peer comes in lower case, although the route of the same row shows W2XYZ.
  EXPECT_EQ(selected->details.chatPeer, QStringLiteral("w2xyz"));
  EXPECT_EQ(selected->details.heardBy, QStringLiteral("slot 1, head 2 (6)"));
  // The summary form carries no measurement; the detailed row read on
  // demand has the head's SNR.
  EXPECT_EQ(selected->details.signal, QStringLiteral("-- dB"));
  ChannelLog log(QDir(dir.path()).filePath(QStringLiteral("channel.sqlite")));
  // The item's serialized id is the same string the feed uses as row id, which lets a selected row
  // be traced back to its item and from there to a log row.
  const auto morning = std::find_if(items.begin(), items.end(), [](const ChannelHistoryItem& i) {
    return i.id.serialized() == QStringLiteral("candidate:11:4:0:1");
  });
  ASSERT_NE(morning, items.end());
  // Reads by the log row id of the selected copy, not by the item's candidate id, since an item
  // can cover several log rows.
  const auto detailed = log.loadDetailed(morning->selected().id);
  ASSERT_TRUE(detailed);
  EXPECT_EQ(channelRowSnrText(*detailed), QStringLiteral("8 dB"));
}

// The builder that keeps worded rows gives the rows a fresh build gives,
// over filter changes, a register change and a history that grew.
TEST_F(ChannelFeedStore, KeptRowsEqualAFreshBuild) {
  // One builder serves every step of this test, so rows kept from an earlier step are at hand in
  // the later ones; a new builder per step would have nothing to reuse.
  ChannelFeedBuilder builder;
  ChannelFeedOptions options;
  options.today = QDate(2026, 1, 19);
  // Compares the kept builder with a build from nothing. The ASSERT inside leaves only this
  // lambda, so after a size mismatch the remaining steps still run.
  auto same = [&](const std::vector<ChannelHistoryItem>& from) {
    const auto kept = builder.build(from, options, station()).rows;
    const auto fresh = buildChannelFeed(from, options, station()).rows;
    ASSERT_EQ(kept.size(), fresh.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i].sameContent(fresh[i])) << i;
  };
  // The return to 0 matters: rows that filters 1 and 2 left out have to come back equal to freshly
  // worded ones.
  for (int filter : {0, 1, 2, 0}) {
    options.filter = filter;
    same(items);
  }
  // The builder now holds rows in basic wording, and none of that wording may show through in the
  // advanced feed.
  options.advanced = true;
  same(items);
  options.selectedId = QStringLiteral("candidate:11:4:0:1");
  same(items);
  // A fourth copy of the morning frame changes that item's row.
  const auto grown = feedtest::writeAndLoad(
      dir.path(), {feedtest::fsqCopy(feedtest::kBaseMs + 60300, 3, "w2xyz", "k1abc", "good morning from the shack", 3,
                                     tandrel::transport::ChannelCandidateKey{11, 4, 0, 1}, 4)});
  // Exactly one more entry, 39 after 38, shows that the second write added the new copy without
  // doubling the rest. Its key equals the morning frame's, so it joins that item and does not open
  // another.
  ASSERT_EQ(grown.size(), entries.size() + 1);
  same(groupChannelHistory(grown));
}

// Session markers close in time share one row in basic wording, and an empty history gives no rows
// at all, not even a day heading.
TEST(ChannelFeedBuild, SessionsCloseTogetherAndEmpty) {
  feedtest::feedApp();
  EXPECT_TRUE(buildChannelFeed({}, {}, station()).rows.empty());
  // The limit is inclusive: markers 800 or 1000 ms apart give one session row, and 1001 ms gives
  // two.
  for (const auto& [gap, rowsWanted] : std::vector<std::pair<qint64, int>>{{800, 1}, {1000, 1}, {1001, 2}}) {
    std::vector<ChannelLog::Entry> markers(2);
    markers[0].id = 1;
    markers[0].kind = ChannelLog::kKindDivider;
    markers[0].atMs = feedtest::kBaseMs;
    markers[0].text = QStringLiteral("Radio started");
    // Copied before the id, time and text are changed, so the second marker starts from the same
    // kind and base time and the gap is the exact distance between them.
    markers[1] = markers[0];
    markers[1].id = 2;
    markers[1].atMs += gap;
    markers[1].text = QStringLiteral("Mode changed");
    ChannelFeedOptions options;
    const auto basic = buildChannelFeed(groupChannelHistory(markers), options, station());
    EXPECT_EQ(std::count_if(basic.rows.begin(), basic.rows.end(),
                            [](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::Session; }),
              rowsWanted)
        << gap;
    options.advanced = true;
    // Advanced wording does not merge sessions: one day heading and two session rows make three at
    // each of the gaps.
    EXPECT_EQ(buildChannelFeed(groupChannelHistory(markers), options, station()).rows.size(), 3u) << gap;
  }
}

// "Open in Chats" names the other station: never a broadcast address, and
// not the sender of a frame too damaged to trust.
TEST(ChannelFeedBuild, ChatPeerOfTheDetails) {
  feedtest::feedApp();
  using feedtest::Entry;
  // Wraps a single copy in an item by hand, so the details can be tested directly, without a log,
  // grouping or a selected row.
  const auto itemOf = [](Entry e) {
    ChannelHistoryItem item;
    item.id.row = 7;
    item.latestAtMs = feedtest::kBaseMs;
    item.copies.push_back(std::move(e));
    return item;
  };
  const auto fsq = [](const std::string& sender, const std::string& dest, std::uint32_t disposition) {
    return feedtest::fsqCopy(feedtest::kBaseMs, 0, sender, dest, "hello", disposition, std::nullopt);
  };
  // The spaces around the destination are deliberate. The expected peer "w2xyz-7" shows that the
  // address is trimmed and lower-cased, while its -7 suffix stays.
  Entry sentTo = feedtest::axPacket(feedtest::kBaseMs, 0, QStringLiteral("K1ABC-1"), QStringLiteral(" W2XYZ-7 "),
                                    QStringLiteral("hi"), true, QStringLiteral("hi"));
  // For a transmission the other station is the destination, where for a reception it is the
  // sender.
  sentTo.kind = ChannelLog::kKindTransmitted;
  // Copied after the kind was set, so this entry is a transmission too and differs from the first
  // only in its destination.
  Entry sentAll = sentTo;
  sentAll.packet->destination = QStringLiteral("CQCQCQ");
  const struct {
    const char* name;
    Entry entry;
    const char* peer;
  } cases[] = {
      {"reception", fsq("W2XYZ", "k1abc", 3), "w2xyz"},
      {"from ALLCALL", fsq("ALLCALL", "k1abc", 3), ""},
      {"from cqcqcq", fsq("cqcqcq", "k1abc", 3), ""},
      {"damaged", fsq("w2xyz", "k1abc", 0), ""},
      {"sent", sentTo, "w2xyz-7"},
      {"sent to CQCQCQ", sentAll, ""},
  };
  for (const auto& c : cases) {
    const ChannelFeedDetails details = channelFeedDetails(itemOf(c.entry), station());
    // An empty peer does not make the details invalid: the broadcast and damaged cases still have
    // details, just nobody to chat with.
    EXPECT_TRUE(details.valid) << c.name;
    EXPECT_EQ(details.chatPeer, QString::fromUtf8(c.peer)) << c.name;
  }
}

}  // namespace

namespace {

// A copy in the summary form the page loads, or read in detail.
ChannelLog::Entry keptInputCopy(std::uint64_t id, std::uint64_t head, const std::string& body, std::uint8_t assurance,
                                bool detailed) {
  // One fixed key for every entry made here, so copies with different ids, heads and words still
  // group into one item.
  const tandrel::transport::ChannelCandidateKey key{21, 9, 0, 0};
  ChannelLog::Entry e = feedtest::fsqCopy(feedtest::kBaseMs + 5000, head, "w2xyz", "k1abc", body, 3, key, assurance);
  e.id = id;
  if (detailed) return e;
  // The summary form has no observation; the same values go into the flat fields below, so the two
  // forms of an entry differ in where the words stand and not in what they say.
  e.observation.reset();
  e.hasSummary = true;
  e.sender = QStringLiteral("w2xyz");
  e.destination = QStringLiteral("k1abc");
  e.body = QString::fromStdString(body);
  e.disposition = 3;
  e.assuranceClass = assurance;
  e.candidateKey = key;
  return e;
}

}  // namespace

// What is kept of an item is worded again when what the row is worded from
// changes under the same item: its selected copy read in detail, another
// log row as the selected copy, another copy selected, a copy more; and
// the filters weigh the item as it now is.
TEST(ChannelFeedBuild, KeptRowsFollowTheirItems) {
  feedtest::feedApp();
  const std::vector<ChannelLog::Entry> before = {keptInputCopy(5, 0, "first words", 3, false),
                                                 keptInputCopy(6, 1, "first words", 4, false)};
  // Made in the detailed form because the two changes below go into the observation, which the
  // summary form does not have.
  ChannelLog::Entry rejected = keptInputCopy(6, 1, "first words", 4, true);
  rejected.observation->disposition = 0;
  rejected.observation->body = "w#rds \xc3\xa9";
  struct Case {
    const char* name;
    std::vector<ChannelLog::Entry> after;
    // False only for the added copy with the same words: the basic row reads as before, so the
    // check that something changed would fail there.
    bool showsInBasic = true;  // else only the advanced row lists the copies
  };
  const std::vector<Case> cases = {
      {"read in detail", {keptInputCopy(5, 0, "first words", 3, true), keptInputCopy(6, 1, "words in detail", 4, true)}},
      {"read in detail, turned down", {keptInputCopy(5, 0, "first words", 3, true), rejected}},
      {"another log row", {keptInputCopy(5, 0, "first words", 3, false), keptInputCopy(7, 1, "other words", 4, false)}},
      {"another copy selected",
       {keptInputCopy(5, 0, "first words", 4, false), keptInputCopy(6, 1, "other words", 3, false)}},
      {"a copy more",
       {keptInputCopy(5, 0, "first words", 3, false), keptInputCopy(6, 1, "first words", 4, false),
        keptInputCopy(8, 2, "first words", 2, false)},
       false},
  };
  // Takes its list by value, so the entries in "before" and in the cases stay intact for later
  // use.
  const auto grouped = [](std::vector<ChannelLog::Entry> entries) { return groupChannelHistory(std::move(entries)); };
  const auto was = grouped(before);
  ASSERT_EQ(was.size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = grouped(c.after);
    ASSERT_EQ(now.size(), 1u);
    // The item must keep its row id through the change. With a new id the builder could simply
    // word a new row, and the test would say nothing about kept ones.
    ASSERT_EQ(now[0].id.row, was[0].id.row);
    for (const bool advanced : {false, true}) {
      for (const int filter : {0, 1, 3}) {
        SCOPED_TRACE(advanced ? "advanced" : "basic");
        SCOPED_TRACE(filter);
        ChannelFeedOptions options;
        options.today = QDate(2026, 1, 19);
        options.advanced = advanced;
        options.filter = filter;
        // A new builder for each combination of case, register and filter, so the only rows it can
        // hold are those worded from the earlier state of the item.
        ChannelFeedBuilder builder;
        const auto first = builder.build(was, options, station()).rows;
        const auto kept = builder.build(now, options, station()).rows;
        const auto fresh = buildChannelFeed(now, options, station()).rows;
        ASSERT_EQ(kept.size(), fresh.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
          EXPECT_TRUE(kept[i].sameContent(fresh[i])) << i << ": " << kept[i].text.toStdString() << " | "
                                                     << fresh[i].text.toStdString();
        }
        // The change shows in the feed at all.
        if (filter == 0 && (advanced || c.showsInBasic)) {
          ASSERT_EQ(first.size(), fresh.size());
          // Guards against a test that passes for nothing: if old and new state were worded alike,
          // a builder that never reworded would also match the fresh build.
          bool differs = false;
          for (std::size_t i = 0; i < first.size(); ++i) differs = differs || !first[i].sameContent(fresh[i]);
          EXPECT_TRUE(differs);
        }
      }
    }
  }
  // Another station words the same item again.
  ChannelFeedBuilder builder;
  ChannelFeedOptions options;
  options.today = QDate(2026, 1, 19);
  // The result is not needed; the call only fills the builder with rows worded for the first
  // station.
  builder.build(was, options, station());
  ChannelLocalStation other = station();
  // The new identity is the sender of these frames, so the same item is now seen from its other
  // end while the history stays untouched.
  other.identities = ChannelLocalIdentities(QStringLiteral("w2xyz"));
  const auto kept = builder.build(was, options, other).rows;
  const auto fresh = buildChannelFeed(was, options, other).rows;
  ASSERT_EQ(kept.size(), fresh.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i].sameContent(fresh[i])) << i;
  // The same rows read from the log again, changed there since: worded
  // again once the builder is told to forget.
  std::vector<ChannelLog::Entry> reread = before;
  // Only the words change: log row id, key and form stay as they were.
  reread[1].body = QStringLiteral("words the log changed");
  const auto again = grouped(reread);
  // Has to come before the next build, because the builder still holds the row it worded from the
  // earlier body.
  builder.forgetRows();
  const auto forgotten = builder.build(again, options, other).rows;
  const auto wanted = buildChannelFeed(again, options, other).rows;
  ASSERT_EQ(forgotten.size(), wanted.size());
  bool shows = false;
  for (std::size_t i = 0; i < forgotten.size(); ++i) {
    EXPECT_TRUE(forgotten[i].sameContent(wanted[i])) << i;
    // Confirms that the edited copy is the one the row shows. An edit to a copy that is not
    // selected would leave both feeds alike and prove nothing about forgetting.
    shows = shows || forgotten[i].text.contains(QStringLiteral("changed"));
  }
  EXPECT_TRUE(shows);
}

// An FSQ decode of noise (no readable station, or a station whose check
// digits do not match) is no reception in basic wording: absent, and not
// counted as hidden; advanced wording lists it for whoever studies the
// channel. A readable raw decode stays in both.
TEST(ChannelFeedBuild, FsqNoiseDecodesOnlyInAdvancedWording) {
  feedtest::feedApp();
  const QString crc = QString::fromStdString(tandrel::callsign_crc8_hex("w2xyz"));
  // Different from the right digits in either case: 00 normally, and 01 if the right value happens
  // to be 00.
  const QString wrong = crc == QLatin1String("00") ? QStringLiteral("01") : QStringLiteral("00");
  const struct {
    const char* name;
    QString text;
    bool basic;
  } cases[] = {
      {"no station", QStringLiteral("e#tt ooq zz"), false},
      {"bad check digits", QStringLiteral("w2xyz:") + wrong + QStringLiteral(" k1abc hello"), false},
      {"readable", QStringLiteral("w2xyz:") + crc + QStringLiteral(" k1abc hello"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has neither an observation nor a summary, only the decoded text, so the feed must judge
    // readability from the text itself.
    ChannelLog::Entry e;
    e.id = 3;
    e.kind = ChannelLog::kKindOverheard;
    e.atMs = feedtest::kBaseMs;
    e.speed = QStringLiteral("6");
    e.text = c.text;
    const auto items = groupChannelHistory({e});
    ChannelFeedOptions options;
    options.today = QDate(2026, 1, 18);
    // The test rests on this default. With the option off, a row missing from the basic feed would
    // not show that noise is the reason.
    ASSERT_TRUE(options.showUnparsed);
    for (const bool advanced : {false, true}) {
      options.advanced = advanced;
      const auto feed = buildChannelFeed(items, options, station());
      const auto messages = std::count_if(feed.rows.begin(), feed.rows.end(),
                                          [](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::Message; });
      // The condition reads as (advanced or basic) ? 1 : 0, so one row is wanted in the advanced
      // register for all three texts and in basic only for the readable one.
      EXPECT_EQ(messages, advanced || c.basic ? 1 : 0) << advanced;
      EXPECT_EQ(feed.hiddenDamaged, 0);
      ChannelFeedBuilder builder;
      // The keeping builder has to leave out the same rows as the plain function, so the row
      // counts are compared in both registers.
      EXPECT_EQ(builder.build(items, options, station()).rows.size(), feed.rows.size());
    }
  }
}

// A fold row is tagged as its first block's message row would be: the
// HX48 profile of the block, not the bare waveform name.
TEST(ChannelFeedBuild, FoldRowsTakeTheBlockTag) {
  feedtest::feedApp();
  std::vector<ChannelLog::Entry> blocks;
  // Two blocks two seconds apart with row ids 1 and 2, both naming object 12 in their detail,
  // which makes them one run.
  for (int i = 0; i < 2; ++i) {
    auto block = feedtest::axPacket(feedtest::kBaseMs + i * 2000, 1, QStringLiteral("W2XYZ"), QStringLiteral("K1ABC"),
                                    {}, true, QStringLiteral("HX48 file block %1").arg(i));
    block.id = static_cast<std::uint64_t>(i + 1);
    // An HX48 frame's words stand in its detail.
    block.packet->detail = QStringLiteral("file DATA block %1, 180 B, object 12").arg(i);
    block.packet->fcsValid = true;
    blocks.push_back(block);
  }
  const auto items = groupChannelHistory(blocks);
  // Grouping leaves the blocks as two items; it is the feed that folds them into one row.
  ASSERT_EQ(items.size(), 2u);
  ChannelFeedOptions options;
  options.today = QDate(2026, 1, 18);
  // The id has to be known before the feed exists: object 12, then the row id of the first block,
  // gives fold:12:row:1. The check on the fold's id below catches a change in this format, which
  // would otherwise leave the fold closed.
  options.expandedFolds.insert(QStringLiteral("fold:12:row:1"));
  const auto feed = buildChannelFeed(items, options, station());
  const auto fold = std::find_if(feed.rows.begin(), feed.rows.end(),
                                 [](const ChannelFeedRow& r) { return r.kind == ChannelFeedRowKind::FileRun; });
  ASSERT_NE(fold, feed.rows.end());
  EXPECT_EQ(fold->id, QStringLiteral("fold:12:row:1"));
  EXPECT_EQ(fold->foldCount, 2);
  EXPECT_EQ(fold->waveform, QStringLiteral("HX48"));
  EXPECT_EQ(fold->waveformTag, QStringLiteral("HX48 QPSK"));
  // A block row exists only because the fold was opened above; it supplies the tag that the fold's
  // own tag is compared with.
  const auto inner = std::find_if(feed.rows.begin(), feed.rows.end(), [](const ChannelFeedRow& r) { return r.inFold; });
  ASSERT_NE(inner, feed.rows.end());
  EXPECT_EQ(fold->waveformTag, inner->waveformTag);
}
