// The feed model's in-place updates: matched by row id, notified in runs.

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <random>

#include "desktop/pages/channel/channel_feed.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

// Kind, route, time and the rest keep their defaults. The default text "t" also serves as a mark:
// RunsTable takes a row that still reads "t" as one whose contents were not changed.
ChannelFeedRow row(const QString& id, const QString& text = QStringLiteral("t")) {
  ChannelFeedRow r;
  r.id = id;
  r.text = text;
  return r;
}

// Each character becomes the id of one row, so "ABC" makes three rows, "AA" makes two rows with
// the same id, and an empty string makes none.
std::vector<ChannelFeedRow> rows(const QString& ids) {
  std::vector<ChannelFeedRow> out;
  for (const QChar c : ids) out.push_back(row(QString(c)));
  return out;
}

// Every notification as "r a-b", "i a-b" or "c a".
class Recorder {
 public:
  // The connections end with the model, not with the recorder, and the lambdas write through
  // `this`. Declare the recorder after its model and neither copy it nor change the model once it
  // is gone.
  explicit Recorder(ChannelFeedModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                     [this](const QModelIndex&, int a, int b) { log << QStringLiteral("r %1-%2").arg(a).arg(b); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                     [this](const QModelIndex&, int a, int b) { log << QStringLiteral("i %1-%2").arg(a).arg(b); });
    // Only the top row of the range is logged, so one signal for rows 1 to 3 would read "c 1" too.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [this](const QModelIndex& a, const QModelIndex&) { log << QStringLiteral("c %1").arg(a.row()); });
    // A reset carries no row numbers and is logged as the bare word "reset".
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] { log << QStringLiteral("reset"); });
  }
  // In order of emission, with row numbers as they stood when each signal was sent.
  QStringList log;
};

TEST(ChannelFeedModel, UpdatesInPlaceTable) {
  feedtest::feedApp();
  struct Case {
    const char* name;
    QString before;
    std::vector<ChannelFeedRow> after;
    QStringList log;
  };
  // Kept outside the table because the height cache check after the loop uses it again.
  auto changedB = rows(QStringLiteral("ABC"));
  changedB[1].text = QStringLiteral("new");
  auto twice = rows(QStringLiteral("AA"));
  // Expected rows are numbered as each signal finds them. In the swap, taking A out at 0 leaves
  // BC, and putting it back at 1 gives BAC. In XAYBZ, X at 0 gives XAB, so Y goes in at 2 and Z at
  // 4. With an id twice, the held A matches the first new one and the second counts as an insert.
  const std::vector<Case> cases = {
      {"one text changed", QStringLiteral("ABC"), changedB, {QStringLiteral("c 1")}},
      {"middle removed", QStringLiteral("ABC"), rows(QStringLiteral("AC")), {QStringLiteral("r 1-1")}},
      {"swap", QStringLiteral("ABC"), rows(QStringLiteral("BAC")), {QStringLiteral("r 0-0"), QStringLiteral("i 1-1")}},
      {"interleaved inserts", QStringLiteral("AB"), rows(QStringLiteral("XAYBZ")),
       {QStringLiteral("i 0-0"), QStringLiteral("i 2-2"), QStringLiteral("i 4-4")}},
      {"all removed", QStringLiteral("ABC"), {}, {QStringLiteral("r 0-2")}},
      {"into empty", QString(), rows(QStringLiteral("ABC")), {QStringLiteral("i 0-2")}},
      {"an id twice", QStringLiteral("A"), twice, {QStringLiteral("i 1-1")}},
      {"nothing changed", QStringLiteral("ABC"), rows(QStringLiteral("ABC")), {}},
  };
  for (const auto& c : cases) {
    ChannelFeedModel model;
    model.setRows(rows(c.before));
    for (int i = 0; i < model.rowCount(); ++i) model.setHint(i, 300, 40 + i, 1);
    // Attached after the first fill, which would otherwise be logged as well.
    Recorder recorder(model);
    model.setRows(c.after);
    EXPECT_EQ(recorder.log, c.log) << c.name;
    // An ASSERT, because the loop below indexes both lists by the model's count.
    ASSERT_EQ(model.rowCount(), static_cast<int>(c.after.size())) << c.name;
    for (int i = 0; i < model.rowCount(); ++i) {
      EXPECT_EQ(model.row(i).id, c.after[static_cast<std::size_t>(i)].id) << c.name;
      EXPECT_EQ(model.row(i).text, c.after[static_cast<std::size_t>(i)].text) << c.name;
    }
  }
  // Unchanged rows keep their height cache.
  ChannelFeedModel model;
  model.setRows(rows(QStringLiteral("ABC")));
  model.setHint(0, 300, 55, 1);
  model.setHint(1, 300, 56, 1);
  model.setRows(changedB);
  EXPECT_EQ(model.row(0).hintHeight, 55);
  // A dropped height cache is recognised by its width of -1, which no real row width equals.
  EXPECT_EQ(model.row(1).hintWidth, -1);
}

TEST(ChannelFeedModel, RolesFlagsAndDetails) {
  feedtest::feedApp();
  ChannelFeedModel model;
  // Row 0, "D", becomes the heading. Row 1, "M", keeps the default kind, which the KindRole check
  // below reads as 2.
  std::vector<ChannelFeedRow> next = rows(QStringLiteral("DM"));
  next[0].kind = ChannelFeedRowKind::DayHeading;
  next[1].route = QStringLiteral("W2XYZ \u2192 K1ABC");
  next[1].badges = QStringLiteral("ASSURANCE UPGRADED");
  next[1].summary = QStringLiteral("3 copies");
  model.setRows(next);
  const QModelIndex heading = model.index(0, 0);
  const QModelIndex message = model.index(1, 0);
  EXPECT_FALSE(model.flags(heading).testFlag(Qt::ItemIsSelectable));
  EXPECT_TRUE(model.flags(message).testFlag(Qt::ItemIsSelectable));
  // A heading answers with a valid but empty string, which is not the same as an invalid variant.
  EXPECT_EQ(model.data(heading, Qt::ToolTipRole), QVariant(QString()));
  // Route, time and badges take a line each. The row was given no time, hence "time unknown".
  EXPECT_EQ(model.data(message, Qt::ToolTipRole).toString(),
            QStringLiteral("W2XYZ \u2192 K1ABC\ntime unknown\nASSURANCE UPGRADED"));
  EXPECT_EQ(model.data(message, ChannelFeedModel::KindRole).toInt(), 2);
  EXPECT_EQ(model.data(message, ChannelFeedModel::IdRole).toString(), QStringLiteral("M"));
  // The model has two rows, so row 5 must give an invalid variant instead of a read past the end.
  EXPECT_FALSE(model.data(model.index(5, 0), Qt::DisplayRole).isValid());
  // The summary stands in as the description until valid details arrive; after setDetails below,
  // the same role reads "Signal: 7 dB".
  EXPECT_EQ(model.data(message, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("3 copies"));
  model.setHint(1, 300, 60, 1);
  Recorder recorder(model);
  // The row already holds default details, so setting them again is no change: no signal goes out
  // and the cached height of 60 stays.
  model.setDetails(QStringLiteral("M"), ChannelFeedDetails{});
  EXPECT_TRUE(recorder.log.isEmpty());
  EXPECT_EQ(model.row(1).hintHeight, 60);
  ChannelFeedDetails details;
  details.valid = true;
  details.signal = QStringLiteral("7 dB");
  // Details add to what the row shows, so the change must both notify and drop the cached height.
  model.setDetails(QStringLiteral("M"), details);
  EXPECT_EQ(recorder.log, QStringList{QStringLiteral("c 1")});
  EXPECT_EQ(model.row(1).hintWidth, -1);
  EXPECT_EQ(model.data(message, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("Signal: 7 dB"));
  EXPECT_EQ(model.indexOfId(QStringLiteral("nope")), -1);
}

// Random runs of inserts, removals and changes under Qt's model checker;
// the model always ends holding exactly the new rows.
TEST(ChannelFeedModel, RandomRunsUnderTheModelTester) {
  feedtest::feedApp();
  ChannelFeedModel model;
  // In Fatal mode the first broken model rule ends the run. The tester follows the model's
  // signals, so it is attached before any row goes in.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // With a fixed seed and plain remainders in place of a standard distribution, each run draws the
  // same sequence, and a failing round can be repeated.
  std::mt19937 rng(77);
  std::vector<ChannelFeedRow> present;
  // Counts up and is not reset, so a removed id does not come back and all ids stay distinct.
  int nextId = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<ChannelFeedRow> next;
    for (const auto& r : present) {
      // Of ten values, 0 drops the row, 1 changes its text and 2 puts a new row after it; the
      // other seven keep it as it is.
      const int roll = static_cast<int>(rng() % 10);
      if (roll == 0) continue;  // removed
      ChannelFeedRow kept = r;
      if (roll == 1) kept.text = QStringLiteral("changed %1").arg(round);
      next.push_back(kept);
      if (roll == 2) next.push_back(row(QStringLiteral("n%1").arg(nextId++)));
    }
    // Swapping the ends makes held ids change their order, which removals and inserts alone would
    // not do.
    if (rng() % 4 == 0 && next.size() > 2) std::swap(next[0], next[next.size() - 1]);
    // Adds none to three rows at the end. Removals and inserts above balance out, so the list
    // grows by about one and a half rows a round.
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) next.push_back(row(QStringLiteral("n%1").arg(nextId++)));
    model.setRows(next);
    ASSERT_EQ(model.rowCount(), static_cast<int>(next.size()));
    for (std::size_t i = 0; i < next.size(); ++i) {
      ASSERT_EQ(model.row(static_cast<int>(i)).id, next[i].id);
      // The id check alone would pass for a row whose new text was not taken over.
      ASSERT_TRUE(model.row(static_cast<int>(i)).sameContent(next[i]));
    }
    present = next;
  }
}

// A change given as runs: "k3" keeps three rows, "r2" takes two out, "i1"
// puts in the next inserted row.
ChannelFeedChange runsOf(const std::vector<std::pair<char, int>>& runs, const QString& inserted,
                         std::vector<std::pair<int, ChannelFeedRow>> changed = {}) {
  ChannelFeedChange change;
  change.byRuns = true;
  for (const auto& [kind, count] : runs) {
    // Keep and remove counts together walk the old rows in order: k1 r1 k1 i2 k5 covers 1+1+1+5 =
    // 8 old rows. A letter other than k or r is taken as an insert.
    change.runs.push_back(ChannelFeedRun{
        kind == 'k' ? ChannelFeedRun::keep : kind == 'r' ? ChannelFeedRun::remove : ChannelFeedRun::insert, count});
  }
  // Needs one letter for each inserted row, in the order the insert runs use them up: i2 goes with
  // "XY".
  change.inserted = rows(inserted);
  change.changed = std::move(changed);
  return change;
}

// Joins the ids without a separator, which is unambiguous only for the one-letter ids of the table
// below.
QString idsOf(const ChannelFeedModel& model) {
  QString out;
  for (int i = 0; i < model.rowCount(); ++i) out += model.row(i).id;
  return out;
}

TEST(ChannelFeedModel, RunsTable) {
  feedtest::feedApp();
  struct Case {
    const char* name;
    QString before;
    ChannelFeedChange change;
    QString after;
    QStringList log;
  };
  ChannelFeedRow newB = row(QStringLiteral("B"), QStringLiteral("new"));
  std::vector<Case> cases;
  cases.push_back({"all kept", QStringLiteral("ABCDEFGH"), runsOf({{'k', 8}}, {}), QStringLiteral("ABCDEFGH"), {}});
  // B goes out at 1, leaving ACDEFGH; after C, X and Y go in at 2 and 3. Three touched rows
  // against eight held are still notified in place.
  cases.push_back({"one out, two in", QStringLiteral("ABCDEFGH"), runsOf({{'k', 1}, {'r', 1}, {'k', 1}, {'i', 2}, {'k', 5}}, QStringLiteral("XY")),
                   QStringLiteral("ACXYDEFGH"), {QStringLiteral("r 1-1"), QStringLiteral("i 2-3")}});
  cases.push_back({"a kept row reads otherwise", QStringLiteral("ABCDEFGH"), runsOf({{'k', 8}}, {}, {{1, newB}}),
                   QStringLiteral("ABCDEFGH"), {QStringLiteral("c 1")}});
  // The row listed as changed has the text C already holds, so no signal is expected.
  cases.push_back({"a changed row the same as held", QStringLiteral("ABCDEFGH"),
                   runsOf({{'k', 8}}, {}, {{2, row(QStringLiteral("C"))}}), QStringLiteral("ABCDEFGH"), {}});
  cases.push_back({"in at the end", QStringLiteral("ABCDEFGH"), runsOf({{'k', 8}, {'i', 1}}, QStringLiteral("Z")),
                   QStringLiteral("ABCDEFGHZ"), {QStringLiteral("i 8-8")}});
  // Six of eight rows go, and a single reset replaces what would otherwise be "r 0-5".
  cases.push_back({"most rows go", QStringLiteral("ABCDEFGH"), runsOf({{'r', 6}, {'k', 2}}, {}), QStringLiteral("GH"),
                   {QStringLiteral("reset")}});
  cases.push_back({"most rows come", QStringLiteral("AB"), runsOf({{'k', 2}, {'i', 3}}, QStringLiteral("XYZ")),
                   QStringLiteral("ABXYZ"), {QStringLiteral("reset")}});
  for (auto& c : cases) {
    ChannelFeedModel model;
    model.setRows(rows(c.before));
    // The height encodes the old position, which lets a row be traced after it has moved.
    for (int i = 0; i < model.rowCount(); ++i) model.setHint(i, 300, 40 + i, 1);
    Recorder recorder(model);
    model.applyChange(std::move(c.change));
    EXPECT_EQ(recorder.log, c.log) << c.name;
    EXPECT_EQ(idsOf(model), c.after) << c.name;
    // Kept rows are the very rows held before, height cache and all.
    for (int i = 0; i < model.rowCount(); ++i) {
      // In "one out, two in", D moves from 3 to 4 and must still hold 43. After the reset in "most
      // rows go", G stands at 0 and must hold 46.
      const qsizetype was = c.before.indexOf(model.row(i).id);
      // Skips inserted rows, which have no old position, and changed rows, whose height is no
      // longer valid.
      if (was < 0 || model.row(i).text != QStringLiteral("t")) continue;
      EXPECT_EQ(model.row(i).hintHeight, 40 + was) << c.name << " row " << i;
    }
  }
}

// Random changes as runs, some touching few rows and some most of them (a
// reset), under Qt's model checker: the model ends holding the rows the
// runs make, and rows kept unchanged keep their height cache.
TEST(ChannelFeedModel, RandomChangesAsRunsUnderTheModelTester) {
  feedtest::feedApp();
  ChannelFeedModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::mt19937 rng(78);
  std::vector<ChannelFeedRow> present;
  for (int i = 0; i < 40; ++i) present.push_back(row(QStringLiteral("s%1").arg(i)));
  model.setRows(present);
  int nextId = 0;
  int resets = 0;
  // Connected after the first fill, so only what applyChange does is counted.
  QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [&resets] { ++resets; });
  for (int round = 0; round < 200; ++round) {
    // Heights are set afresh each round and run from 10 to 16 by old position. The expected value
    // in the loop below uses the same formula, so the two must change together.
    for (int i = 0; i < model.rowCount(); ++i) model.setHint(i, 300, 10 + i % 7, 1);
    // One in `odds` rows is taken out, and as often a row put in.
    const unsigned odds = round % 5 == 4 ? 2 : 12;
    ChannelFeedChange change;
    change.byRuns = true;
    std::vector<ChannelFeedRow> next;
    std::vector<int> hints;  // of each new row: the height it keeps, or -1
    // Steps of the same kind in a row join into one run, so three kept rows become a keep of 3 and
    // not three runs of 1.
    const auto push = [&change](ChannelFeedRun::Kind kind) {
      if (!change.runs.empty() && change.runs.back().kind == kind) {
        ++change.runs.back().count;
      } else {
        change.runs.push_back(ChannelFeedRun{kind, 1});
      }
    };
    // The extra pass with i equal to the size gives a new row the chance to go in after the last
    // old one.
    for (std::size_t i = 0; i <= present.size(); ++i) {
      if (rng() % odds == 0) {
        ChannelFeedRow fresh = row(QStringLiteral("n%1").arg(nextId++));
        change.inserted.push_back(fresh);
        next.push_back(fresh);
        hints.push_back(-1);
        push(ChannelFeedRun::insert);
      }
      if (i == present.size()) break;
      if (rng() % odds == 0) {
        push(ChannelFeedRun::remove);
        // A removed row gets no entry in `next` or `hints`, which keeps those two lists parallel.
        continue;
      }
      push(ChannelFeedRun::keep);
      ChannelFeedRow kept = present[i];
      int hint = 10 + static_cast<int>(i) % 7;
      if (rng() % 10 == 0) {
        kept.text = QStringLiteral("changed %1").arg(round);
        // The position counts in the new list, read before the row is pushed. Old row 3 with one
        // row removed and two inserted before it is listed at 4. Its run is still a keep.
        change.changed.emplace_back(static_cast<int>(next.size()), kept);
        hint = -1;
      }
      next.push_back(kept);
      hints.push_back(hint);
    }
    model.applyChange(std::move(change));
    ASSERT_EQ(model.rowCount(), static_cast<int>(next.size()));
    for (std::size_t i = 0; i < next.size(); ++i) {
      const ChannelFeedRow& held = model.row(static_cast<int>(i));
      ASSERT_TRUE(held.sameContent(next[i])) << "round " << round << " row " << i;
      // Real heights start at 10, so -1 cannot be mistaken for one.
      if (hints[i] >= 0) {
        ASSERT_EQ(held.hintHeight, hints[i]) << "round " << round << " row " << i;
      }
      if (hints[i] < 0) {
        ASSERT_EQ(held.hintWidth, -1) << "round " << round << " row " << i;
      }
    }
    present = next;
  }
  // Both ways of applying runs were taken.
  EXPECT_GT(resets, 0);
  EXPECT_LT(resets, 200);
}

}  // namespace
