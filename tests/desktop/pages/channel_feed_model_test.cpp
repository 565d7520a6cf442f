// The feed model's in-place updates: matched by row id, notified in runs.

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <random>

#include "desktop/pages/channel_feed.h"
#include "tests/desktop/pages/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

// The default text is the same for every row, so two rows built from one id have equal content and
// a test sees a change only where it makes one.
ChannelFeedRow row(const QString& id, const QString& text = QStringLiteral("t")) {
  ChannelFeedRow r;
  r.id = id;
  r.text = text;
  return r;
}

// Makes one row per character, with that character as the id. A repeated letter therefore gives
// two rows with the same id, which the "an id twice" case relies on.
std::vector<ChannelFeedRow> rows(const QString& ids) {
  std::vector<ChannelFeedRow> out;
  for (const QChar c : ids) out.push_back(row(QString(c)));
  return out;
}

// Every notification as "r a-b", "i a-b" or "c a".
class Recorder {
 public:
  // The connections live as long as the model and capture this recorder. Declare the recorder
  // after the model and change the model no more once the recorder is gone.
  explicit Recorder(ChannelFeedModel& model) {
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                     [this](const QModelIndex&, int a, int b) { log << QStringLiteral("r %1-%2").arg(a).arg(b); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                     [this](const QModelIndex&, int a, int b) { log << QStringLiteral("i %1-%2").arg(a).arg(b); });
    // Only the first row of the range is logged, so a change run over rows 1 to 3 would read "c
    // 1".
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [this](const QModelIndex& a, const QModelIndex&) { log << QStringLiteral("c %1").arg(a.row()); });
  }
  QStringList log;
};

TEST(ChannelFeedModel, UpdatesInPlaceTable) {
  feedtest::feedApp();
  struct Case {
    const char* name;
    QString before;
    std::vector<ChannelFeedRow> after;
    // Positions are those at the moment of each notification. For the swap, removing row 0 of ABC
    // leaves BC, and A then goes in at 1, giving BAC. For the inserts, X at 0 gives XAB, Y at 2
    // gives XAYB and Z at 4 completes it.
    QStringList log;
  };
  auto changedB = rows(QStringLiteral("ABC"));
  changedB[1].text = QStringLiteral("new");
  auto twice = rows(QStringLiteral("AA"));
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
    // Every row gets a height hint that the incoming rows lack. The "nothing changed" case thus
    // also shows that hints do not count as content.
    for (int i = 0; i < model.rowCount(); ++i) model.setHint(i, 300, 40 + i, 1);
    // Attached only after the first fill, so the log holds nothing but the notifications of the
    // update under test.
    Recorder recorder(model);
    model.setRows(c.after);
    EXPECT_EQ(recorder.log, c.log) << c.name;
    // This has to stop the test on a mismatch, because the loop below indexes c.after by the
    // model's row count.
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
  // A width of -1 marks a dropped hint. B has new text and must be measured again, while A keeps
  // its 55.
  EXPECT_EQ(model.row(1).hintWidth, -1);
}

TEST(ChannelFeedModel, RolesFlagsAndDetails) {
  feedtest::feedApp();
  ChannelFeedModel model;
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
  // The heading answers with a valid but empty string, which is not the same as an invalid
  // variant.
  EXPECT_EQ(model.data(heading, Qt::ToolTipRole), QVariant(QString()));
  // The tooltip puts route, time and badges on separate lines, and a row without a time says so
  // instead of leaving the line out.
  EXPECT_EQ(model.data(message, Qt::ToolTipRole).toString(),
            QStringLiteral("W2XYZ \u2192 K1ABC\ntime unknown\nASSURANCE UPGRADED"));
  EXPECT_EQ(model.data(message, ChannelFeedModel::KindRole).toInt(), 2);
  EXPECT_EQ(model.data(message, ChannelFeedModel::IdRole).toString(), QStringLiteral("M"));
  // Row 5 is past the end, so index() returns an invalid index and data() must answer it with an
  // invalid variant.
  EXPECT_FALSE(model.data(model.index(5, 0), Qt::DisplayRole).isValid());
  EXPECT_EQ(model.data(message, Qt::AccessibleDescriptionRole).toString(), QStringLiteral("3 copies"));
  model.setHint(1, 300, 60, 1);
  Recorder recorder(model);
  // Details that are not valid leave a row without details as it was: no notification, and the
  // hint survives.
  model.setDetails(QStringLiteral("M"), ChannelFeedDetails{});
  EXPECT_TRUE(recorder.log.isEmpty());
  EXPECT_EQ(model.row(1).hintHeight, 60);
  ChannelFeedDetails details;
  details.valid = true;
  details.signal = QStringLiteral("7 dB");
  // Valid details change what the row shows, so the model announces the row, drops its hint and
  // lets the details replace the summary in the accessible description.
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
  // The tester listens to the model's signals and ends the run at the first breach of the item
  // model rules, such as a row count that does not fit the announced range.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The fixed seed makes each run repeat the same rounds, so a failure can be reproduced.
  std::mt19937 rng(77);
  std::vector<ChannelFeedRow> present;
  // Grows across all rounds, so ids stay unique and a removed id never returns.
  int nextId = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<ChannelFeedRow> next;
    for (const auto& r : present) {
      // One roll in ten removes the row, one changes its text and one inserts a new row after it;
      // the other seven keep it as it is.
      const int roll = static_cast<int>(rng() % 10);
      if (roll == 0) continue;  // removed
      ChannelFeedRow kept = r;
      if (roll == 1) kept.text = QStringLiteral("changed %1").arg(round);
      next.push_back(kept);
      if (roll == 2) next.push_back(row(QStringLiteral("n%1").arg(nextId++)));
    }
    // About every fourth round the first and last rows trade places, which makes the update handle
    // rows that moved as well as rows that came or went.
    if (rng() % 4 == 0 && next.size() > 2) std::swap(next[0], next[next.size() - 1]);
    // Appends 0 to 3 rows. The first round starts with no rows, so this is what fills the model.
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) next.push_back(row(QStringLiteral("n%1").arg(nextId++)));
    model.setRows(next);
    ASSERT_EQ(model.rowCount(), static_cast<int>(next.size()));
    for (std::size_t i = 0; i < next.size(); ++i) {
      ASSERT_EQ(model.row(static_cast<int>(i)).id, next[i].id);
      // Equal ids are not enough: a row whose text changed must also have taken over the new
      // content.
      ASSERT_TRUE(model.row(static_cast<int>(i)).sameContent(next[i]));
    }
    present = next;
  }
}

}  // namespace
