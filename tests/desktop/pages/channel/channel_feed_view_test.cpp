// The feed as the operator uses it: keys, clicks, following the newest
// row, the action strip, and pictures of both registers.

#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <set>

#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"

namespace {

using namespace tandrel::desktop;

using feedtest::station;

class ChannelFeedViewing : public ::testing::Test {
 protected:
  void SetUp() override {
    feedtest::feedApp();
    ASSERT_TRUE(dir.isValid());
    items = groupChannelHistory(feedtest::writeAndLoad(dir.path()));
    options.today = QDate(2026, 1, 19);
    // The theme's style sheet, as the program sets it: the rows' colours
    // come from the same theme.
    view.setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
    view.resize(520, 420);
    view.show();
    view.setFeed(build());
    view.settleLayout();
  }
  std::vector<ChannelFeedRow> build() { return buildChannelFeed(items, options, station()).rows; }
  int position(const QString& id) const { return view.feedModel()->indexOfId(id); }
  QPoint centre(int row) { return view.visualRect(view.feedModel()->index(row, 0)).center(); }
  void key(Qt::Key k) { QTest::keyClick(&view, k); }
  int current() const { return view.currentIndex().isValid() ? view.currentIndex().row() : -1; }
  int firstOfKind(ChannelFeedRowKind kind) const {
    for (int i = 0; i < view.feedModel()->rowCount(); ++i) {
      if (view.feedModel()->row(i).kind == kind) return i;
    }
    return -1;
  }
  // A picture of the view with more than one colour in it.
  void keepPicture(const QString& name) {
    const QImage image = view.grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 4u) << name.toStdString();
    const QString path = QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(name);
    EXPECT_TRUE(image.save(path)) << path.toStdString();
  }

  QApplication& app = feedtest::feedApp();  // before the view
  QTemporaryDir dir;
  std::vector<ChannelHistoryItem> items;
  ChannelFeedOptions options;
  ChannelFeedView view;
};

TEST_F(ChannelFeedViewing, ChannelFeedFollowsTheNewestAndKeepsAnAnchor) {
  QScrollBar* bar = view.verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(view.pinned());
  EXPECT_FALSE(view.newestButton()->isVisible());

  // Scrolled up: a refresh that adds rows above keeps the row in place.
  bar->setValue(bar->maximum() / 3);
  EXPECT_FALSE(view.pinned());
  EXPECT_TRUE(view.newestButton()->isVisible());
  // The button stands under the rows, not over the one at the bottom.
  EXPECT_FALSE(view.newestButton()->geometry().intersects(view.viewport()->geometry()));
  EXPECT_TRUE(view.contentsRect().contains(view.newestButton()->geometry()));
  const QModelIndex top = view.indexAt(QPoint(view.viewport()->width() / 2, 0));
  ASSERT_TRUE(top.isValid());
  const QString anchor = top.data(ChannelFeedModel::IdRole).toString();
  const int before = view.visualRect(top).top();
  std::vector<ChannelFeedRow> grown = build();
  for (int i = 0; i < 5; ++i) {
    ChannelFeedRow extra = grown[2];
    extra.id = QStringLiteral("row:%1").arg(9000 + i);
    extra.text = QStringLiteral("an older message %1").arg(i);
    grown.insert(grown.begin() + 1, extra);
  }
  view.setFeed(grown);
  EXPECT_EQ(view.visualRect(view.feedModel()->index(position(anchor), 0)).top(), before);
  EXPECT_FALSE(view.pinned());
  EXPECT_TRUE(view.newestButton()->isVisible());

  // The Newest button goes back to the end and pins the view again.
  QSignalSpy pinned(&view, &ChannelFeedView::pinnedChanged);
  QTest::mouseClick(view.newestButton(), Qt::LeftButton);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(view.pinned());
  ASSERT_EQ(pinned.size(), 1);
  EXPECT_TRUE(pinned.at(0).at(0).toBool());
  EXPECT_FALSE(view.newestButton()->isVisible());
  EXPECT_EQ(view.viewport()->geometry().bottom(), view.contentsRect().bottom())
      << "pinned, the rows reach the foot of the view again";

  // While pinned, growth keeps the end in view.
  grown.push_back(grown.back());
  grown.back().id = QStringLiteral("row:9999");
  view.setFeed(grown);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ChannelFeedViewing, ChannelFeedKeysSkipHeadingsAndToggle) {
  view.setFocus();
  const int last = view.feedModel()->rowCount() - 1;
  key(Qt::Key_Up);  // no current row: the last stop
  EXPECT_EQ(current(), last);
  key(Qt::Key_Home);
  EXPECT_EQ(current(), 1);  // row 0 is a day heading
  EXPECT_EQ(view.feedModel()->row(0).kind, ChannelFeedRowKind::DayHeading);
  key(Qt::Key_End);
  EXPECT_EQ(current(), last);
  // The second day's heading is skipped going up past it.
  const int secondHeading = [&] {
    for (int i = 1; i < view.feedModel()->rowCount(); ++i) {
      if (view.feedModel()->row(i).kind == ChannelFeedRowKind::DayHeading) return i;
    }
    return -1;
  }();
  ASSERT_GT(secondHeading, 1);
  view.selectionModel()->setCurrentIndex(view.feedModel()->index(secondHeading + 1, 0), QItemSelectionModel::NoUpdate);
  key(Qt::Key_Up);
  EXPECT_EQ(current(), secondHeading - 1);
  // Basic mode: moving does not select; Space selects, Space again deselects.
  EXPECT_TRUE(view.selectedId().isEmpty());
  QSignalSpy selected(&view, &ChannelFeedView::selectedIdChanged);
  key(Qt::Key_Space);
  EXPECT_EQ(view.selectedId(), view.feedModel()->row(secondHeading - 1).id);
  key(Qt::Key_Space);
  EXPECT_TRUE(view.selectedId().isEmpty());
  EXPECT_EQ(selected.size(), 2);
  // Page Down walks a viewport's worth of stops and ends on the last one.
  key(Qt::Key_Home);
  key(Qt::Key_PageDown);
  EXPECT_GT(current(), 2);
  for (int i = 0; i < 20; ++i) key(Qt::Key_PageDown);
  EXPECT_EQ(current(), last);
}

TEST_F(ChannelFeedViewing, ChannelFeedClicksHeadingsFoldsAndRows) {
  QSignalSpy folds(&view, &ChannelFeedView::foldActivated);
  QSignalSpy selected(&view, &ChannelFeedView::selectedIdChanged);
  const int fold = firstOfKind(ChannelFeedRowKind::FileRun);
  ASSERT_GE(fold, 0);
  view.scrollTo(view.feedModel()->index(fold, 0));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(fold));
  ASSERT_EQ(folds.size(), 1);
  EXPECT_EQ(folds.at(0).at(0).toString(), view.feedModel()->row(fold).id);
  EXPECT_TRUE(view.selectedId().isEmpty());
  // The page expands the fold: its blocks follow it as rows.
  options.expandedFolds.insert(view.feedModel()->row(fold).id);
  view.setFeed(build());
  EXPECT_TRUE(view.feedModel()->row(fold + 1).inFold);

  view.scrollTo(view.feedModel()->index(0, 0));
  const int currentBefore = current();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(0));
  EXPECT_TRUE(view.selectedId().isEmpty());
  EXPECT_EQ(current(), currentBefore);
  EXPECT_TRUE(selected.isEmpty());

  // A row: selected, reported; clicked again in basic mode, deselected.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(2));
  const QString id = view.feedModel()->row(2).id;
  EXPECT_EQ(view.selectedId(), id);
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.at(0).at(0).toString(), id);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(2));
  EXPECT_TRUE(view.selectedId().isEmpty());
  // selectId is quiet.
  selected.clear();
  view.selectId(id);
  view.selectId(QString());
  EXPECT_TRUE(selected.isEmpty());
}

TEST_F(ChannelFeedViewing, ChannelFeedActionStripOpensTheChat) {
  QSignalSpy chats(&view, &ChannelFeedView::openChatRequested);
  const QString id = QStringLiteral("candidate:11:4:0:1");
  QObject::connect(&view, &ChannelFeedView::selectedIdChanged, &view, [&](const QString& chosen) {
    // What the page does on a selection: details into the feed, then the strip.
    options.selectedId = chosen;
    view.setFeed(build());
    view.selectId(chosen);
    view.syncActions();
  });
  const int at = position(id);
  ASSERT_GE(at, 0);
  view.scrollTo(view.feedModel()->index(at, 0));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(at));
  view.settleLayout();
  ASSERT_NE(view.actions(), nullptr);
  QPushButton* open = view.actions()->openChatButton();
  EXPECT_EQ(open->text(), QStringLiteral("Open chat with W2XYZ ›"));
  EXPECT_TRUE(open->isEnabled());
  ChannelFeedActions* strip = view.actions();
  view.syncActions();
  EXPECT_EQ(view.actions(), strip);  // the same row keeps its strip
  view.scrollTo(view.feedModel()->index(position(id), 0));
  QApplication::processEvents();
  ASSERT_TRUE(view.newestButton()->isVisible());
  EXPECT_FALSE(view.newestButton()->geometry().intersects(view.viewport()->geometry()));
  keepPicture(QStringLiteral("channel_feed.png"));
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(chats.size(), 1);
  EXPECT_EQ(chats.at(0).at(0).toString(), QStringLiteral("w2xyz"));
  view.setAdvanced(true);
  EXPECT_EQ(view.actions(), nullptr);
}

TEST_F(ChannelFeedViewing, ChannelFeedAdvancedPicture) {
  options.advanced = true;
  view.setAdvanced(true);
  view.setFeed(build());
  view.settleLayout();
  const int at = position(QStringLiteral("candidate:11:4:0:1"));
  view.scrollTo(view.feedModel()->index(at, 0), QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  keepPicture(QStringLiteral("channel_feed_advanced.png"));
  // Advanced rows are taller than basic ones by their summary line.
  EXPECT_GT(view.visualRect(view.feedModel()->index(at, 0)).height(), 2 * view.fontMetrics().height());
}

// Advanced rows as the reader sees them: the summary line in the
// fixed-pitch font under the text, what the frame carried on the header
// line, and the other heads' copies under that.
TEST_F(ChannelFeedViewing, ChannelFeedAdvancedRowsPaintTheirSummaries) {
  options.advanced = true;
  view.setAdvanced(true);
  view.setFeed(build());
  view.settleLayout();
  int third = -1;
  int heads = -1;
  for (int i = 0; i < view.feedModel()->rowCount(); ++i) {
    if (view.feedModel()->row(i).text == QStringLiteral("part 3 of the long chat")) third = i;
    if (view.feedModel()->row(i).id == QStringLiteral("candidate:11:4:0:1")) heads = i;
  }
  ASSERT_GE(third, 0);
  ASSERT_GE(heads, 0);
  const ChannelFeedRow& fragment = view.feedModel()->row(third);
  EXPECT_EQ(fragment.summary, QStringLiteral("AX1200 \u00b7 FCS VALID \u00b7 TDN2 \u00b7 FCS valid \u00b7 packet 3/3 "
                                             "\u00b7 Automatic \u00b7 complete"));
  EXPECT_EQ(fragment.operation, QStringLiteral("TDN2 \u00b7 chat \u00b7 session 41 \u00b7 packet 3/3"));
  EXPECT_TRUE(view.feedModel()->index(third, 0).data(Qt::ToolTipRole).toString().contains(
      QStringLiteral("AX1200, FCS VALID, TDN2, PACKET 3/3, LIVE GAP, REPAIR")));

  const int width = view.viewport()->width();
  EXPECT_EQ(view.feedDelegate()->probe(fragment, 1200).operationText, fragment.operation);
  const auto shown = view.feedDelegate()->layoutFor(fragment, width);
  ASSERT_TRUE(shown->summaryLayout);
  EXPECT_EQ(shown->summaryLayout->text(), fragment.summary);
  EXPECT_TRUE(shown->summaryNote.isEmpty());
  EXPECT_TRUE(shown->summaryRect.isValid());
  EXPECT_GT(shown->summaryRect.top(), shown->bodyRect.bottom());
  EXPECT_EQ(view.feedDelegate()->probe(fragment, width).lowestPainted, shown->summaryRect.bottom() + 1);
  // The row the view lays out is the height the delegate works out for it.
  view.scrollTo(view.feedModel()->index(third, 0), QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  const QRect rowRect = view.visualRect(view.feedModel()->index(third, 0));
  EXPECT_EQ(rowRect.height(), view.feedDelegate()->probe(fragment, rowRect.width()).height);
  // Something is painted where the summary goes: more than the row's ground.
  const QImage picture = view.viewport()->grab().toImage();
  const QRect summaryArea = shown->summaryRect.translated(rowRect.topLeft()).intersected(picture.rect());
  ASSERT_FALSE(summaryArea.isEmpty());
  const QRgb ground = picture.pixel(summaryArea.right(), summaryArea.bottom());
  int inked = 0;
  for (int y = summaryArea.top(); y <= summaryArea.bottom(); ++y) {
    for (int x = summaryArea.left(); x <= summaryArea.right(); ++x) inked += picture.pixel(x, y) != ground ? 1 : 0;
  }
  EXPECT_GT(inked, 40);

  // The three heads' item: its summary, then one line per other copy.
  const ChannelFeedRow& three = view.feedModel()->row(heads);
  const auto copies = view.feedDelegate()->layoutFor(three, width);
  ASSERT_EQ(copies->copyLines.size(), 2u);
  ASSERT_EQ(three.copies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(copies->copyLines[i].text, three.copies[i].head + QStringLiteral(" \u00b7 Shadow \u00b7 good morning from the shack"));
    EXPECT_FALSE(copies->copyLines[i].rejected);
    EXPECT_GT(copies->copyLines[i].rect.top(), copies->summaryRect.bottom());
  }
  EXPECT_EQ(view.feedDelegate()->probe(three, width).lowestPainted, copies->copyLines.back().rect.bottom() + 1);
  // Basic rows carry none of it.
  view.setAdvanced(false);
  EXPECT_FALSE(view.feedDelegate()->layoutFor(three, width)->summaryRect.isValid());
  EXPECT_TRUE(view.feedDelegate()->layoutFor(three, width)->copyLines.empty());
}

// A summary longer than three lines is cut there and counts what it left out.
TEST_F(ChannelFeedViewing, ChannelFeedLongSummaryIsCapped) {
  view.setAdvanced(true);
  ChannelFeedRow row;
  row.kind = ChannelFeedRowKind::Message;
  row.id = QStringLiteral("row:1");
  row.route = QStringLiteral("W2XYZ \u2192 K1ABC");
  row.time = QStringLiteral("09:00:00");
  row.text = QStringLiteral("short");
  QString summary;
  for (int i = 0; i < 80; ++i) summary += QStringLiteral("word%1 ").arg(i, 2, 10, QLatin1Char('0'));
  row.summary = summary.trimmed();
  view.setFeed({row});
  view.settleLayout();
  const int width = view.viewport()->width();
  const auto capped = view.feedDelegate()->layoutFor(view.feedModel()->row(0), width);
  const ChannelFeedDelegate::Layout& layout = *capped;
  ASSERT_FALSE(layout.summaryNote.isEmpty());
  ASSERT_TRUE(layout.summaryLayout);
  const QString summaryText = layout.summaryLayout->text();
  const QRegularExpression note(QStringLiteral("^\u2026 (\\d+) more bytes$"));
  const auto match = note.match(layout.summaryNote);
  ASSERT_TRUE(match.hasMatch()) << layout.summaryNote.toStdString();
  const qsizetype separator = summaryText.indexOf(QChar(0x2028));
  ASSERT_GT(separator, 0);
  EXPECT_EQ(summaryText.mid(separator + 1), layout.summaryNote);
  // What shows and what the note counts make up the whole summary.
  const QString kept = summaryText.left(separator);
  EXPECT_TRUE(row.summary.startsWith(kept));
  // The blank the cut line ended in is neither shown nor counted.
  const QString rest = row.summary.mid(kept.size());
  EXPECT_EQ(match.captured(1).toInt(), rest.toUtf8().size() - (rest.startsWith(QLatin1Char(' ')) ? 1 : 0));
  EXPECT_LT(layout.summaryRect.height(), 5 * QFontMetrics(view.feedDelegate()->monoFont()).height());
  const QRect rowRect = view.visualRect(view.feedModel()->index(0, 0));
  EXPECT_EQ(rowRect.height(), view.feedDelegate()->probe(view.feedModel()->row(0), rowRect.width()).height);
}

}  // namespace

namespace {

// Every row stands right under the one before, as tall as the delegate
// measures it at the view's width, and is the row found at its own centre.
void expectRowsLaidOut(ChannelFeedView& view, const char* step) {
  SCOPED_TRACE(step);
  view.settleLayout();
  ChannelFeedModel* model = view.feedModel();
  const int width = view.viewport()->width();
  int expectedTop = -view.verticalScrollBar()->value();
  for (int i = 0; i < model->rowCount(); ++i) {
    const QRect rect = view.visualRect(model->index(i, 0));
    ASSERT_EQ(rect.top(), expectedTop) << "row " << i;
    ASSERT_EQ(rect.height(), view.feedDelegate()->probe(model->row(i), width).height) << "row " << i;
    ASSERT_EQ(rect.width(), width);
    if (rect.height() > 0 && view.viewport()->rect().contains(rect.center())) {
      ASSERT_EQ(view.indexAt(rect.center()).row(), i) << "row " << i;
    }
    expectedTop = rect.bottom() + 1;
  }
  const int total = expectedTop + view.verticalScrollBar()->value();
  EXPECT_EQ(view.verticalScrollBar()->maximum(), std::max(0, total - view.viewport()->height()));
}

}  // namespace

TEST_F(ChannelFeedViewing, ChannelFeedRowsStayInPlaceAcrossAppendsFiltersAndScrolling) {
  expectRowsLaidOut(view, "first feed");
  QScrollBar* bar = view.verticalScrollBar();

  // A new, taller row at the end: laid out under the last one, in view.
  std::vector<ChannelFeedRow> grown = build();
  const int message = firstOfKind(ChannelFeedRowKind::Message);
  ASSERT_GE(message, 0);
  ChannelFeedRow extra = grown[static_cast<std::size_t>(message)];
  extra.id = QStringLiteral("row:7777");
  extra.text = QStringLiteral("a new message that runs on and on ").repeated(6);
  grown.push_back(extra);
  view.setFeed(grown);
  expectRowsLaidOut(view, "one new row");
  const int last = view.feedModel()->rowCount() - 1;
  EXPECT_EQ(view.feedModel()->row(last).id, extra.id);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(view.visualRect(view.feedModel()->index(last, 0)).bottom(), view.viewport()->height() - 1);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(last));
  EXPECT_EQ(view.selectedId(), extra.id);

  // A row that grows in the middle moves every row after it.
  grown[static_cast<std::size_t>(message)].text += QStringLiteral(" and more words about the aerial").repeated(8);
  view.setFeed(grown);
  expectRowsLaidOut(view, "a row grew");

  // A filter change and back.
  for (int filter : {1, 0}) {
    options.filter = filter;
    view.setFeed(build());
    expectRowsLaidOut(view, filter == 1 ? "filter 1" : "filter 0");
  }

  // Scrolled up: rows in the middle are found and clicked where they show.
  bar->setValue(bar->maximum() / 2);
  expectRowsLaidOut(view, "scrolled");
  const QModelIndex middle = view.indexAt(QPoint(view.viewport()->width() / 2, view.viewport()->height() / 2));
  ASSERT_TRUE(middle.isValid());
  int target = middle.row();
  while (target < view.feedModel()->rowCount() && !view.rowIsStop(target)) ++target;
  ASSERT_LT(target, view.feedModel()->rowCount());
  view.scrollTo(view.feedModel()->index(target, 0));
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre(target));
  EXPECT_EQ(view.selectedId(), view.feedModel()->row(target).id);
  EXPECT_TRUE(view.viewport()->rect().contains(centre(target)));

  // Details on a row change its height; the rows after it follow.
  ChannelFeedDetails details;
  details.valid = true;
  details.signal = QStringLiteral("SNR +3 dB");
  details.chatPeer = QStringLiteral("w2xyz");
  view.feedModel()->setDetails(view.feedModel()->row(target).id, details);
  expectRowsLaidOut(view, "details");
}

namespace {

// What a view shows of rows it is given at once, at the same size, register
// and scroll position as another.
QImage freshPicture(const ChannelFeedView& like, const std::vector<ChannelFeedRow>& rows) {
  ChannelFeedView fresh;
  fresh.setStyleSheet(like.styleSheet());
  fresh.resize(like.size());
  fresh.setAdvanced(like.feedDelegate()->advanced());
  fresh.show();
  fresh.setFeed(rows);
  fresh.settleLayout();
  fresh.verticalScrollBar()->setValue(like.verticalScrollBar()->value());
  return fresh.viewport()->grab().toImage();
}

std::vector<ChannelFeedRow> shownRows(const ChannelFeedModel& model) {
  std::vector<ChannelFeedRow> rows;
  for (int i = 0; i < model.rowCount(); ++i) rows.push_back(model.row(i));
  return rows;
}

}  // namespace

// The delegate keeps each painted row's layout; a row that changes under
// the same id, a copy of a painted row that is edited, details put on a row
// and a change of register are painted as they now are.
TEST_F(ChannelFeedViewing, ChannelFeedKeptLayoutsFollowTheRows) {
  QScrollBar* bar = view.verticalScrollBar();
  bar->setValue(bar->maximum());
  const QImage first = view.viewport()->grab().toImage();
  ASSERT_TRUE(first == freshPicture(view, shownRows(*view.feedModel())));

  // The last message, copied out of the painted model and edited.
  int last = view.feedModel()->rowCount() - 1;
  while (last >= 0 && (view.feedModel()->row(last).kind != ChannelFeedRowKind::Message ||
                       view.feedModel()->row(last).text.isEmpty())) {
    --last;
  }
  ASSERT_GE(last, 0);
  ASSERT_TRUE(view.visualRect(view.feedModel()->index(last, 0)).intersects(view.viewport()->rect()));
  std::vector<ChannelFeedRow> rows = shownRows(*view.feedModel());
  ChannelFeedRow& edited = rows[static_cast<std::size_t>(last)];
  edited.text = QStringLiteral("quite another text");
  edited.route = QStringLiteral("N0CALL \u2192 K1ABC");
  edited.result = QStringLiteral("Rejected");
  edited.hintWidth = -1;
  view.setFeed(rows);
  bar->setValue(bar->maximum());
  const QImage changed = view.viewport()->grab().toImage();
  EXPECT_FALSE(changed == first);
  EXPECT_TRUE(changed == freshPicture(view, rows));

  // Details on a painted row.
  ChannelFeedDetails details;
  details.valid = true;
  details.signal = QStringLiteral("SNR +3 dB");
  details.chatPeer = QStringLiteral("w2xyz");
  view.feedModel()->setDetails(edited.id, details);
  view.settleLayout();
  bar->setValue(bar->maximum());
  rows[static_cast<std::size_t>(last)].details = details;
  EXPECT_TRUE(view.viewport()->grab().toImage() == freshPicture(view, rows));

  // The other register and back.
  for (const bool advanced : {true, false}) {
    view.setAdvanced(advanced);
    view.settleLayout();
    bar->setValue(bar->maximum());
    EXPECT_TRUE(view.viewport()->grab().toImage() == freshPicture(view, rows)) << advanced;
  }
}
