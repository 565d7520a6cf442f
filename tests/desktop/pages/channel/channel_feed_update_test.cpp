// The feed built by parts as rows arrive: after every arrival the rows the
// builder's update leaves in the model and the view are exactly the rows a
// whole build of the same history gives.

#include <QAbstractItemModelTester>
#include <QSet>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_message_words.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

using feedtest::Entry;
using feedtest::kBaseMs;
using feedtest::kDayMs;
using tandrel::transport::ChannelCandidateKey;

// The fixture's last row was sent at this time.
constexpr qint64 kLastMs = kBaseMs + kDayMs + 660000;

// Numbers the fixture's rows 1, 2, 3 and so on, as rows that came before any arrival.
// IncrementalFeed gives arrivals ids from 1000 up, so the fixture must stay below 1000 rows or two
// rows would share an id.
std::vector<Entry> incrementalBase() {
  std::vector<Entry> rows = feedtest::fixtureEntries();
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].id = i + 1;
  return rows;
}

// All frames run from w2xyz to k1abc, so a case varies just the time, head, body and key. Passing
// nullopt as the key makes a keyless copy, which can join others only by what it says and when it
// was sent.
Entry incrementalFrame(qint64 at, std::uint64_t head, const std::string& body, std::optional<ChannelCandidateKey> key,
                       std::uint32_t disposition = 3, std::uint8_t assurance = 3) {
  return feedtest::fsqCopy(at, head, "w2xyz", "k1abc", body, disposition, key, assurance);
}

// Every divider carries the same text, so two of them differ in nothing but time and id, and
// whether they fold together hangs on the gap between them.
Entry incrementalDivider(qint64 at) {
  Entry e;
  e.kind = ChannelLog::kKindDivider;
  e.atMs = at;
  e.text = QStringLiteral("Radio started (FSQ 3 baud)");
  return e;
}

Entry incrementalSent(qint64 at, const QString& text) {
  Entry e;
  e.kind = ChannelLog::kKindTransmitted;
  e.atMs = at;
  e.text = text;
  e.speed = QStringLiteral("6");
  e.localIdentity = QStringLiteral("k1abc");
  return e;
}

// The object number appears in the packet's words, and it is the number a fold's id carries:
// blocks of object 88 land under an id starting "fold:88:". Damage is stated twice, as the negated
// flag given to axPacket and as the packet's own rejected mark, and the two must agree.
Entry incrementalBlock(qint64 at, int object, int block, bool damaged) {
  Entry e = feedtest::axPacket(at, 0, QStringLiteral("w2xyz-7"), QStringLiteral("k1abc-1"),
                               QStringLiteral("file DATA block %1, 180 bytes, object %2").arg(block).arg(object),
                               !damaged, QStringLiteral("AX1200 file block %1").arg(block));
  e.packet->rejected = damaged;
  e.packet->traffic = 4;
  return e;
}

// Has the same traffic value and object wording as a block, so it can join the run of the blocks
// it ends.
Entry incrementalFinish(qint64 at, int object) {
  Entry e = feedtest::axPacket(at, 0, QStringLiteral("w2xyz-7"), QStringLiteral("k1abc-1"),
                               QStringLiteral("file FINISH, object %1").arg(object), true,
                               QStringLiteral("AX1200 file finish"));
  e.packet->traffic = 4;
  return e;
}

// The view that took the updates lays its rows out where a view given the
// whole rows at once does.
void expectLaidOutAsFresh(ChannelFeedView& view, const std::vector<ChannelFeedRow>& rows, const std::string& step) {
  // The ASSERTs below leave just this helper, not the test that called it, so callers that loop
  // look at HasFailure themselves.
  SCOPED_TRACE(step);
  ChannelFeedView fresh;
  fresh.resize(view.size());
  // The register is set before the rows are given, so the fresh view measures them once, in the
  // register the updated view is in.
  fresh.setAdvanced(view.feedDelegate()->advanced());
  fresh.show();
  fresh.setFeed(rows);
  fresh.settleLayout();
  view.settleLayout();
  // The scroll range and position are compared first because visualRect answers in viewport
  // coordinates: with the two views scrolled differently, every row below would seem misplaced.
  ASSERT_EQ(view.verticalScrollBar()->maximum(), fresh.verticalScrollBar()->maximum());
  ASSERT_EQ(view.verticalScrollBar()->value(), fresh.verticalScrollBar()->value());
  for (int i = 0; i < fresh.feedModel()->rowCount(); ++i) {
    ASSERT_EQ(view.visualRect(view.feedModel()->index(i, 0)), fresh.visualRect(fresh.feedModel()->index(i, 0)))
        << "row " << i;
  }
  // The rows the view painted before and kept the layouts of, moved or not,
  // paint what a view painting them for the first time paints.
  EXPECT_TRUE(view.viewport()->grab().toImage() == fresh.viewport()->grab().toImage());
}

// Holds one history as the page does: a grouping that rows join, a builder
// that updates, a view that shows; and checks it against a whole build.
class IncrementalFeed {
 public:
  // The tester watches the model from before the first rows go in, and in Fatal mode a broken
  // model signal stops the run at the change that caused it. The builder must do one whole build
  // here, since update works from the rows it built last.
  explicit IncrementalFeed(const ChannelFeedOptions& options)
      : options_(options), tester_(view_.feedModel(), QAbstractItemModelTester::FailureReportingMode::Fatal) {
    view_.resize(520, 420);
    view_.setAdvanced(options_.advanced);
    view_.show();
    grouper_.join(incrementalBase());
    const ChannelFeedResult first = builder_.build(grouper_.newestFirst(), options_, feedtest::station());
    hidden_ = first.hiddenDamaged;
    view_.setFeed(first.rows);
  }

  // Ids are handed out in the order of the vector, so the first row of a case's first arrival is
  // row 1000; the expanded-run case relies on that for its fold id. The grouper must take the rows
  // before the builder is asked, as update reads both the new order and the list of changed items
  // from it.
  ChannelFeedChange arrive(std::vector<Entry> rows) {
    for (Entry& e : rows) e.id = nextId_++;
    grouper_.join(std::move(rows));
    ChannelFeedChange change = builder_.update(grouper_.newestFirst(), grouper_.changed(), options_, feedtest::station());
    hidden_ = change.hiddenDamaged;
    // The view consumes the change it is given, so it gets a copy and the caller can still count
    // the tail and the rows changed in place.
    ChannelFeedChange shown = change;
    view_.applyFeedChange(std::move(shown));
    return change;
  }

  // The model keeps the rows of the old options until the next arrive, whose update is then asked
  // under the new ones. Calling expectWhole in between would compare old rows with a build under
  // new options.
  void setOptions(const ChannelFeedOptions& options) {
    options_ = options;
    view_.setAdvanced(options_.advanced);
  }

  // The model's rows, the hidden count and the layout equal a whole build's.
  void expectWhole(const std::string& step) {
    SCOPED_TRACE(step);
    const auto sorted = grouper_.sorted();
    const auto pointers = grouper_.newestFirst();
    ASSERT_EQ(pointers.size(), sorted.size());
    // The two orders the grouper offers are matched first. The update ran on the pointers and the
    // whole build runs on the sorted copy, so a difference here would otherwise look like a
    // builder error.
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(pointers[i]->id, sorted[i].id) << "item " << i;
    const ChannelFeedResult whole = buildChannelFeed(sorted, options_, feedtest::station());
    EXPECT_EQ(hidden_, whole.hiddenDamaged);
    const ChannelFeedModel* model = view_.feedModel();
    // An ASSERT, because the loop below asks the model for a row at each index of the whole build.
    ASSERT_EQ(model->rowCount(), static_cast<int>(whole.rows.size()));
    for (std::size_t i = 0; i < whole.rows.size(); ++i) {
      const ChannelFeedRow& row = model->row(static_cast<int>(i));
      EXPECT_TRUE(row.sameContent(whole.rows[i]))
          << "row " << i << ": " << row.id.toStdString() << " " << row.text.toStdString() << " | wanted "
          << whole.rows[i].id.toStdString() << " " << whole.rows[i].text.toStdString();
    }
    expectLaidOutAsFresh(view_, whole.rows, step);
  }

  const ChannelHistoryGrouper& grouper() const { return grouper_; }

 private:
  // Members are built in the order declared: the application must exist before the view, which is
  // a widget, and the view before the tester, which takes its model. They go away in the reverse
  // order, so the tester is gone before the model it watches.
  QApplication& app_ = feedtest::feedApp();
  ChannelFeedOptions options_;
  ChannelHistoryGrouper grouper_;
  ChannelFeedBuilder builder_;
  ChannelFeedView view_;
  QAbstractItemModelTester tester_;
  std::uint64_t nextId_ = 1000;  // above the fixture's row numbers
  // The count from the latest build or update; the model does not hold it, so it is kept here to
  // be compared with the whole build's.
  int hidden_ = 0;
};

// Today is a set date, so what the builder derives from it does not change with the day the tests
// run.
ChannelFeedOptions incrementalOptions() {
  ChannelFeedOptions options;
  options.today = QDate(2026, 1, 19);
  return options;
}

// One arrival of a case: its rows, and how much of the feed it may build
// again (the tail's rows; -1 for any) and replace in place.
struct IncrementalArrival {
  std::vector<Entry> rows;
  int tailAtMost = -1;
  // Also unchecked at -1. Otherwise this is an exact count, while tailAtMost is an upper bound.
  int changedInPlace = -1;
};

// The arrivals of one case go one after another into the same feed, so each builds on those before
// it. Another case starts again from the fixture, which lets the cases reuse the same keys and
// times.
struct IncrementalCase {
  const char* name;
  ChannelFeedOptions options;
  std::vector<IncrementalArrival> arrivals;
};

std::vector<IncrementalCase> incrementalCases() {
  const ChannelCandidateKey fresh{13, 1, 0, 0};
  const ChannelCandidateKey morning{11, 4, 0, 1};     // three copies, the first day
  const ChannelCandidateKey message12{12, 11, 0, 0};  // the second day, three items before the newest
  ChannelFeedOptions basic = incrementalOptions();
  ChannelFeedOptions advanced = basic;
  advanced.advanced = true;
  ChannelFeedOptions sentOnly = basic;
  sentOnly.filter = 2;
  ChannelFeedOptions noDamaged = basic;
  noDamaged.showDamaged = false;
  ChannelFeedOptions selected = basic;
  // An item's id is its key's four numbers joined by colons: message12 is {12, 11, 0, 0}, hence
  // this id.
  selected.selectedId = QStringLiteral("candidate:12:11:0:0");
  ChannelFeedOptions expanded = basic;
  // The run of object 88 starts with the first arriving row.
  expanded.expandedFolds = {QStringLiteral("fold:88:row:1000")};
  // A minute after the fixture's last row, so whatever is sent at t or later goes to the end of
  // the feed.
  const qint64 t = kLastMs + 60000;
  // The two numbers after an arrival's rows are its tail limit and its count in place. A copy of
  // message 12 sent at t moves that item to the end: the three items that stood after it and the
  // item itself make a tail of 4. A copy sent at kBaseMs + 60050 belongs to the first day and
  // moves nothing, so the tail is 0 and one row changes in place. The first frame of a new day may
  // bring 2 rows, a heading and itself.
  return {
      {"new group", basic, {{{incrementalFrame(t, 0, "a new frame", fresh)}, 1, 0}}},
      {"copies join the newest group",
       basic,
       {{{incrementalFrame(t, 0, "a new frame", fresh)}, 1, 0},
        {{incrementalFrame(t + 100, 1, "a new frame", fresh)}, 1, 0},
        {{incrementalFrame(t + 200, 2, "a new frame", fresh, 3, 4)}, 1, 0}}},
      {"keyless copies join", advanced,
       {{{incrementalFrame(t, 0, "no key here", std::nullopt)}, 1, 0},
        {{incrementalFrame(t + 900, 1, "no key here", std::nullopt)}, 1, 0}}},
      {"a copy joins an older group and moves to the end",
       advanced,
       {{{incrementalFrame(t, 2, "message 12 about the antenna", message12)}, 4, 0}}},
      {"a late patch of a row in the middle",
       advanced,
       {{{incrementalFrame(kBaseMs + 60050, 3, "good morning from the shack", morning, 3, 4)}, 0, 1}}},
      {"a late patch in the basic register",
       basic,
       {{{incrementalFrame(kBaseMs + 60050, 3, "good morning from the shack", morning, 3, 4)}, 0, 1}}},
      {"a new day", basic, {{{incrementalFrame(kBaseMs + 2 * kDayMs + 1000, 0, "next morning", fresh)}, 2, 0}}},
      {"session markers a second apart fold together",
       basic,
       {{{incrementalDivider(t)}, 1, 0}, {{incrementalDivider(t + 500)}, 1, 0}, {{incrementalDivider(t + 5000)}, 2, 0}}},
      {"session markers apart in the advanced register",
       advanced,
       {{{incrementalDivider(t)}, 1, 0}, {{incrementalDivider(t + 500)}, 1, 0}}},
      {"file blocks join an open run",
       basic,
       {{{incrementalBlock(t, 88, 0, false), incrementalBlock(t + 2000, 88, 1, false)}, 1, 0},
        {{incrementalBlock(t + 4000, 88, 2, true)}, -1, 0},
        {{incrementalFinish(t + 6000, 88)}, -1, 0},
        {{incrementalFrame(t + 8000, 0, "after the file", fresh)}, 1, 0}}},
      {"file blocks join an expanded run",
       expanded,
       {{{incrementalBlock(t, 88, 0, false), incrementalBlock(t + 2000, 88, 1, false)}, 3, 0},
        {{incrementalBlock(t + 4000, 88, 2, true)}, -1, 0},
        {{incrementalFinish(t + 6000, 88)}, -1, 0}}},
      {"a filter on: only what was sent",
       sentOnly,
       {{{incrementalFrame(t, 0, "not sent here", fresh)}, 0, 0},
        {{incrementalSent(t + 1000, QStringLiteral("k1abc:w2xyz sent later"))}, 1, 0},
        {{incrementalFrame(kBaseMs + 60050, 3, "good morning from the shack", morning, 3, 4)}, 0, 0}}},
      {"damaged rows hidden",
       noDamaged,
       {{{incrementalFrame(t, 0, "#$%^&", std::nullopt, 0)}, 0, 0},
        {{incrementalBlock(t + 1000, 88, 0, true), incrementalBlock(t + 3000, 88, 1, false)}, 1, 0},
        {{incrementalBlock(t + 5000, 88, 2, true)}, -1, 0}}},
      {"the selected row gets a copy",
       selected,
       {{{incrementalFrame(t, 2, "message 12 about the antenna", message12)}, 4, 0},
        {{incrementalFrame(kBaseMs + 60050, 3, "good morning from the shack", morning, 3, 4)}, 0, -1}}},
      {"several at once",
       advanced,
       {{{incrementalFrame(kBaseMs + 60050, 3, "good morning from the shack", morning, 3, 4),
          incrementalFrame(t, 2, "message 12 about the antenna", message12),
          incrementalFrame(t + 100, 0, "a new frame", fresh)},
         -1,
         1}}},
  };
}

TEST(ChannelFeedUpdate, ArrivalsGiveTheWholeBuildsRows) {
  feedtest::feedApp();
  for (const IncrementalCase& c : incrementalCases()) {
    SCOPED_TRACE(c.name);
    IncrementalFeed feed(c.options);
    // Shows that the first build and the view agree before any update, so a later mismatch comes
    // from an arrival.
    feed.expectWhole("before");
    int step = 0;
    for (const IncrementalArrival& arrival : c.arrivals) {
      const std::string name = "arrival " + std::to_string(++step);
      const ChannelFeedChange change = feed.arrive(arrival.rows);
      // The update built only what changed, not the whole feed again.
      EXPECT_GT(change.from, 0) << name;
      if (arrival.tailAtMost >= 0) {
        EXPECT_LE(static_cast<int>(change.tail.size()), arrival.tailAtMost) << name;
      }
      if (arrival.changedInPlace >= 0) {
        EXPECT_EQ(static_cast<int>(change.changed.size()), arrival.changedInPlace) << name;
      }
      feed.expectWhole(name);
    }
  }
}

// Random arrivals of every kind, now and then under other options: after
// each one the feed is a whole build's.
TEST(ChannelFeedUpdate, RandomArrivalsProperty) {
  feedtest::feedApp();
  // The seed is constant, so a failing round comes up again on the next run and can be found by
  // its number.
  std::mt19937 rng(20260119);
  // Gives 0 to n - 1; n must be above zero, as it is the divisor.
  const auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  ChannelFeedOptions options = incrementalOptions();
  IncrementalFeed feed(options);
  qint64 t = kLastMs + 1000;
  // Starts with two messages the fixture already holds, so a copy can be drawn before any new
  // frame was made, and it then joins an item from the first build.
  std::vector<std::pair<ChannelCandidateKey, std::string>> frames = {
      {ChannelCandidateKey{11, 4, 0, 1}, "good morning from the shack"},
      {ChannelCandidateKey{12, 11, 0, 0}, "message 12 about the antenna"}};
  std::uint64_t burst = 100;
  for (int round = 0; round < 160; ++round) {
    std::vector<Entry> rows;
    for (int k = 1 + roll(3); k > 0; --k) {
      // Each row comes 200 to 3199 ms after the one before, so time moves forward except where a
      // case below sets it back.
      t += 200 + roll(3000);
      switch (roll(9)) {
        case 0:
        case 1: {
          // The number goes up with each frame, so each key is new and starts a group of its own.
          // The body is made after the increment: key 100 goes with "frame 101".
          const ChannelCandidateKey key{14, burst++, 0, 0};
          const std::string body = "frame " + std::to_string(burst);
          frames.emplace_back(key, body);
          rows.push_back(incrementalFrame(t, 0, body, key, roll(4) == 0 ? 2 : 3));
          break;
        }
        case 2: {
          // A copy of a recent or an old frame, now or late.
          const auto& [key, body] = frames[frames.size() - 1 - static_cast<std::size_t>(roll(
                                                                  static_cast<int>(std::min<std::size_t>(frames.size(), 6))))];
          // One copy in three is dated 60000 to 60199 ms after the base, on the first day,
          // whichever frame was drawn. The others are sent now and may pull an old group to the
          // end.
          const qint64 at = roll(3) == 0 ? kBaseMs + 60000 + roll(200) : t;
          // Heads run from 1 to 3, since 0 is the head new frames are given; the same head may
          // come twice for one frame.
          rows.push_back(incrementalFrame(at, static_cast<std::uint64_t>(1 + roll(3)), body, key, 3,
                                          static_cast<std::uint8_t>(3 + roll(2))));
          break;
        }
        // Just three texts are in use, so keyless frames often repeat one and may or may not be
        // close enough to join.
        case 3: rows.push_back(incrementalFrame(t, 0, "keyless " + std::to_string(roll(3)), std::nullopt)); break;
        // Half the markers are set back by 150 ms. Time has just moved by at least 200, so even
        // these come after the previous step's time.
        case 4: rows.push_back(incrementalDivider(t - roll(2) * 150)); break;
        case 5: rows.push_back(incrementalSent(t, QStringLiteral("k1abc:w2xyz reply %1").arg(round))); break;
        // Two objects take turns at random, so their runs are cut into and resumed; block numbers
        // may repeat or come out of order, and about one in three is damaged.
        case 6: rows.push_back(incrementalBlock(t, 90 + roll(2), roll(20), roll(3) == 0)); break;
        case 7: rows.push_back(incrementalFinish(t, 90 + roll(2))); break;
        default: rows.push_back(incrementalFrame(t, 0, "#$%^", std::nullopt, 0)); break;
      }
    }
    // True in rounds 39, 79, 119 and 159. The options change before that round's rows arrive, so
    // update has to cope with options its last build did not have.
    if (round % 40 == 39) {
      options.advanced = roll(2) == 0;
      options.filter = roll(2) == 0 ? 0 : 1;
      options.showDamaged = roll(2) == 0;
      options.expandedFolds.clear();
      // A run's fold is named after its object and the item it starts with. Which items start a
      // run is not known here, so about a quarter of all items are named for each object; ids that
      // match no run are simply extra.
      for (const ChannelHistoryItem& item : feed.grouper().made()) {
        if (roll(4) == 0) options.expandedFolds.insert(QStringLiteral("fold:90:") + item.id.serialized());
        if (roll(4) == 0) options.expandedFolds.insert(QStringLiteral("fold:91:") + item.id.serialized());
      }
      feed.setOptions(options);
    }
    feed.arrive(std::move(rows));
    feed.expectWhole("round " + std::to_string(round));
    // Stops at the first bad round, as the feed carries its error into every later one.
    if (::testing::Test::HasFailure()) return;
  }
}

// Filter changes handed out as runs against the rows shown: after each the
// model holds a fresh build's rows and the view paints its picture, rows
// kept are neither copied nor let go (their painted layouts stay), and
// asking again with the same options changes nothing.
TEST(ChannelFeedRerun, FilterChangesGiveAFreshBuildsRowsAndPicture) {
  feedtest::feedApp();
  ChannelHistoryGrouper grouper;
  grouper.join(incrementalBase());
  // The history stays the same through the whole test: one set of items and pointers serves each
  // build, so whatever changes between steps comes from the options.
  const auto items = grouper.sorted();
  const auto pointers = channelHistoryPointers(items);
  for (const bool advanced : {false, true}) {
    SCOPED_TRACE(advanced ? "advanced" : "basic");
    ChannelFeedOptions all = incrementalOptions();
    all.advanced = advanced;
    const auto first = buildChannelFeed(items, all, feedtest::station()).rows;
    QString fold;
    QString message;
    for (const ChannelFeedRow& row : first) {
      if (row.kind == ChannelFeedRowKind::FileRun && fold.isEmpty()) fold = row.id;
      if (row.kind == ChannelFeedRowKind::Message && row.text.contains(QStringLiteral("message 5"))) message = row.id;
    }
    ASSERT_FALSE(message.isEmpty());
    // File runs are folded in the basic register alone, so a fold id must be found there and must
    // be missing in the advanced one.
    ASSERT_EQ(fold.isEmpty(), advanced);
    std::vector<std::pair<const char*, ChannelFeedOptions>> steps;
    // Each step edits a copy of the plain options, not of the step before. Going from one step to
    // the next therefore both drops the old setting and brings in the new one.
    const auto step = [&](const char* name, auto edit) {
      ChannelFeedOptions options = all;
      edit(options);
      steps.emplace_back(name, options);
    };
    step("received", [](ChannelFeedOptions& o) { o.filter = 1; });
    // The one step with the same options as its predecessor; it reaches the branch below that
    // expects nothing to be inserted.
    step("received again", [](ChannelFeedOptions& o) { o.filter = 1; });
    step("sent", [](ChannelFeedOptions& o) { o.filter = 2; });
    step("damaged", [](ChannelFeedOptions& o) { o.filter = 3; });
    step("review", [](ChannelFeedOptions& o) { o.filter = 4; });
    step("monitor", [](ChannelFeedOptions& o) { o.filter = 5; });
    step("all", [](ChannelFeedOptions&) {});
    step("FSQ only", [](ChannelFeedOptions& o) { o.waveform = QStringLiteral("FSQ"); });
    step("AX1200 only", [](ChannelFeedOptions& o) { o.waveform = QStringLiteral("AX1200"); });
    step("head 2", [](ChannelFeedOptions& o) { o.decoderHead = 2; });
    step("no damaged", [](ChannelFeedOptions& o) { o.showDamaged = false; });
    step("no unparsed", [](ChannelFeedOptions& o) { o.showUnparsed = false; });
    step("a fold open", [&](ChannelFeedOptions& o) { o.expandedFolds = {fold}; });
    step("selected", [&](ChannelFeedOptions& o) { o.selectedId = advanced ? QString() : message; });
    step("selected, received", [&](ChannelFeedOptions& o) {
      o.selectedId = advanced ? QString() : message;
      o.filter = 1;
    });
    step("another day", [](ChannelFeedOptions& o) { o.today = o.today.addDays(1); });
    step("all again", [](ChannelFeedOptions&) {});

    ChannelFeedView view;
    QAbstractItemModelTester tester(view.feedModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Tall enough to paint many rows at once, which gives the check on kept layouts more rows to
    // work on.
    view.resize(520, 1400);
    view.setAdvanced(advanced);
    view.show();
    ChannelFeedBuilder builder;
    view.setFeed(builder.build(pointers, all, feedtest::station()).rows);
    ChannelFeedOptions last = all;
    for (const auto& [name, options] : steps) {
      SCOPED_TRACE(name);
      // Rows get their painted layouts by being painted, so the view is settled and grabbed before
      // the model is asked which rows have one.
      view.settleLayout();
      (void)view.viewport()->grab();
      // Rows the builder makes afresh each time: headings, runs, a fold's
      // rows and the row with the details.
      const auto ownMade = [](const ChannelFeedRow& row) {
        return row.kind == ChannelFeedRowKind::DayHeading || row.kind == ChannelFeedRowKind::FileRun || row.inFold ||
               row.details.valid;
      };
      QSet<QString> painted;
      QSet<QString> before;
      int copiesAllowed = 0;
      const ChannelFeedModel* model = view.feedModel();
      for (int i = 0; i < model->rowCount(); ++i) {
        if (model->row(i).painted.get()) painted.insert(model->row(i).id);
        before.insert(model->row(i).id);
        // Rows made afresh in the old feed count as well. When a selection ends, the message's row
        // was shown before and has no details now, yet it has to be handed out again without them.
        copiesAllowed += ownMade(model->row(i)) ? 1 : 0;
      }
      // With nothing painted, the check that layouts are kept would pass without testing anything.
      ASSERT_FALSE(painted.isEmpty());
      ChannelFeedChange change = builder.rebuild(pointers, options, feedtest::station());
      ASSERT_TRUE(change.byRuns);
      EXPECT_EQ(change.from, 0);
      EXPECT_TRUE(change.tail.empty());
      // Ids of the rows the change hands out. These may lose their painted layouts; a row that is
      // not among them must still have its own.
      QSet<QString> fresh;
      for (const ChannelFeedRow& row : change.inserted) fresh.insert(row.id);
      for (const auto& [position, row] : change.changed) fresh.insert(row.id);
      const ChannelFeedResult whole = buildChannelFeed(items, options, feedtest::station());
      if (options.filter == last.filter && options.waveform == last.waveform && options.today == last.today &&
          options.selectedId == last.selectedId && options.expandedFolds == last.expandedFolds &&
          options.decoderHead == last.decoderHead && options.showDamaged == last.showDamaged &&
          options.showUnparsed == last.showUnparsed) {
        // Headings and runs are made each time and left to the model to
        // weigh; no item's row is.
        EXPECT_TRUE(change.inserted.empty());
        for (const auto& [position, row] : change.changed) EXPECT_TRUE(ownMade(row)) << row.id.toStdString();
      }
      // Only what the new options show and the old ones did not is copied
      // out, with the rows made afresh.
      for (const ChannelFeedRow& row : whole.rows) copiesAllowed += !before.contains(row.id) || ownMade(row) ? 1 : 0;
      // For example, 2 headings and 1 run in the old feed, then 2 headings and 4 messages not
      // shown before in the new one, allow 3 + 2 + 4 = 9 rows.
      EXPECT_LE(static_cast<int>(change.inserted.size() + change.changed.size()), copiesAllowed);
      EXPECT_EQ(change.hiddenDamaged, whole.hiddenDamaged);
      // The change is given away here, so its ids and counts had to be taken above.
      view.applyFeedChange(std::move(change));
      ASSERT_EQ(model->rowCount(), static_cast<int>(whole.rows.size()));
      for (std::size_t i = 0; i < whole.rows.size(); ++i) {
        const ChannelFeedRow& row = model->row(static_cast<int>(i));
        EXPECT_TRUE(row.sameContent(whole.rows[i]))
            << "row " << i << ": " << row.id.toStdString() << " | wanted " << whole.rows[i].id.toStdString();
        // Concerns rows that were painted before the step and stayed: losing the layout would mean
        // the row was replaced or copied on the way.
        if (painted.contains(row.id) && !fresh.contains(row.id)) {
          EXPECT_TRUE(row.painted.get() != nullptr) << "row " << i << " " << row.id.toStdString();
        }
      }
      expectLaidOutAsFresh(view, whole.rows, name);
      last = options;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A batch that names items the builder never saw, or leaves one out, is
// built whole rather than wrongly.
TEST(ChannelFeedUpdate, AnUnknownChangeBuildsEverything) {
  feedtest::feedApp();
  ChannelHistoryGrouper grouper;
  grouper.join(incrementalBase());
  ChannelFeedBuilder builder;
  const ChannelFeedOptions options = incrementalOptions();
  const auto first = builder.build(grouper.newestFirst(), options, feedtest::station()).rows;
  // A new item the caller does not name as changed.
  std::vector<Entry> more{incrementalFrame(kLastMs + 1000, 0, "unnamed", std::nullopt)};
  more[0].id = 500;
  grouper.join(std::move(more));
  // The pointers hold one item more than the builder has seen while the list of changes is empty.
  // The answer must start at row 0 with the whole feed as its tail.
  const ChannelFeedChange change = builder.update(grouper.newestFirst(), {}, options, feedtest::station());
  EXPECT_EQ(change.from, 0);
  const auto whole = buildChannelFeed(grouper.sorted(), options, feedtest::station()).rows;
  ASSERT_EQ(change.tail.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(change.tail[i].sameContent(whole[i])) << i;
  // The frame is sent one second after the last row, so it adds its own row and no day heading.
  EXPECT_EQ(change.tail.size(), first.size() + 1);
}

// Each basic row works its capability reading out once and shares it
// between its control kind and its message: a row never takes another's.
TEST(ChannelFeedUpdate, EachRowReadsItsOwnCapabilities) {
  feedtest::feedApp();
  std::vector<Entry> rows;
  // Capability texts stand between ordinary ones, so a reading carried over from a neighbouring
  // row would give the wrong kind or text.
  const char* bodies[] = {"capability request", "hello there", "capability request to N0ABC", "73 and good night",
                          "hello again"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    rows.push_back(feedtest::axPacket(kBaseMs + static_cast<qint64>(i) * 60000, 0, QStringLiteral("K2XYZ"),
                                      QStringLiteral("N0ABC"), QString::fromLatin1(bodies[i]), true,
                                      QString::fromLatin1(bodies[i])));
    rows.back().id = i + 1;
  }
  const auto items = groupChannelHistory(rows);
  ChannelFeedOptions options = incrementalOptions();
  const auto feed = buildChannelFeed(items, options, feedtest::station()).rows;
  int capabilities = 0;
  for (const ChannelHistoryItem& item : items) {
    const auto row = std::find_if(feed.begin(), feed.end(), [&](const ChannelFeedRow& r) { return r.id == item.id.serialized(); });
    // Guards the reads through the iterator below; it also demands that each item has a row under
    // its own id.
    ASSERT_NE(row, feed.end());
    // Worked out from the item alone, apart from the feed's build, to have something independent
    // to hold the row against.
    const ChannelControlKind kind = channelControlKind(item, feedtest::station().identities);
    EXPECT_EQ(row->control, kind) << row->id.toStdString();
    EXPECT_EQ(row->text, channelBasicMessage(item, feedtest::station().identities)) << row->id.toStdString();
    capabilities += kind == ChannelControlKind::capability ? 1 : 0;
  }
  // The first and third bodies are the two. Without this count the loop would also pass if no row
  // were read as a capability.
  EXPECT_EQ(capabilities, 2);
}

}  // namespace
