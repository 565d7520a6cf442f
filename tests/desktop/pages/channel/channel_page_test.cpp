// The Channel page as its user sees it: a channel log of all three
// waveforms, the filters and modes, paging older history, clearing and the
// keep-history hours (questions answered through the prompt hook), the
// inspector's copy row and export, and a grab of the page.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "core/fsq/zvk_mail_adapter.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/ax25_frame_dump.h"
#include "desktop/pages/channel/channel_diagnostics_document.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/channel/channel_page_packet.h"
#include "desktop/pages/channel/channel_state.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/prompt_hook.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/pages/channel/channel_feed_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace tandrel::desktop;
using feedtest::Entry;

// The fixture's two days squeezed into the last hour, so retention keeps it.
std::vector<Entry> recentFixture() {
  std::vector<Entry> rows = feedtest::fixtureEntries();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Two days divided by 50 is 57.6 minutes, which fits in the hour. An entry 24 hours after the
  // base lands 86400000 / 50 = 1728000 ms after the hour's start, so 31.2 minutes before now. The
  // order is kept, but the integer division can give entries less than 50 ms apart the same time.
  for (Entry& e : rows) e.atMs = now - 3600000 + (e.atMs - feedtest::kBaseMs) / 50;
  return rows;
}

// Rows carry no candidate key and each has its own number in the text. Their ids are left unset
// here; the log gives them out on append, and the tests below read them back from the page. A
// count of 0 gives an empty list.
std::vector<Entry> plainRows(int count, qint64 firstAt, qint64 step) {
  std::vector<Entry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Entry e;
    e.kind = ChannelLog::kKindReceived;
    e.atMs = firstAt + i * step;
    e.speed = QStringLiteral("6");
    e.text = QStringLiteral("n3qrp:k1abc row %1").arg(i);
    rows.push_back(e);
  }
  return rows;
}

// Asks the sqlite3 command line tool, so the answer is what is on disk and not what the page or
// hub holds in memory. An empty condition counts the whole table. If the tool cannot run the
// result is empty, which fails a comparison with "0" but turns into 0 through toInt, so callers
// that use the number first assert that it is large enough.
QString sqliteCount(const QString& where = {}) {
  QProcess p;
  p.start(QStringLiteral("sqlite3"),
          {QDir(paths::historyDir()).filePath(QStringLiteral("channel.sqlite")),
           QStringLiteral("SELECT count(*) FROM channel") + (where.isEmpty() ? QString() : " WHERE " + where)});
  p.waitForFinished();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Gives each test its own settings, hub and log, with the page made later by open(), so a test can
// put rows in the log before the page first reads it. Tests then act through real clicks and keys
// where they can, and compare the page with the database or with a fresh grouping of the same
// rows.
class ChannelPageTest : public ::testing::Test {
 protected:
  // SetUp runs after the members are built, so the hub already exists when the callsign is stored;
  // the page does not, and is made afterwards. Rows addressed to k1abc are traffic for this
  // station.
  void SetUp() override { scratch.store({{QStringLiteral("station/base"), QStringLiteral("K1ABC")}}); }
  // The hooks set by the tests capture the fixture or locals of the test body, so none may stay
  // installed once the test is over.
  void TearDown() override { setPromptHook(nullptr); }

  ChannelLog& log() { return *hub.channelLogStore(); }
  ChannelPage& open() {
    page = std::make_unique<ChannelPage>(&hub);
    // The theme's style sheet, as the program sets it: the feed paints in
    // the same theme's colours.
    page->setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
    page->resize(1200, 800);
    page->show();
    return *page;
  }
  // Counts the model's rows as drawn, headings included, so it can be larger than the number of
  // messages.
  int feedRows() const { return page->feedView()->feedModel()->rowCount(); }
  template <typename T>
  T* child(const QString& name) const {
    // Null when no child of type T has that object name. Most callers use the result at once, so
    // renaming a widget in the page shows up here as a crash and not as a tidy failure.
    return page->findChild<T*>(name);
  }
  void advanced(bool on) {
    auto* toggle = child<QCheckBox>(QStringLiteral("ui_channel_advanced"));
    // A checkbox takes clicks on its box and label, not across its full width, so the click goes 8
    // pixels in at half height; the centre of a wide checkbox could miss. Nothing is clicked if
    // the mode is already right.
    if (toggle->isChecked() != on) QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    ASSERT_EQ(toggle->isChecked(), on);
  }
  // Answers every question with `answer` and counts them.
  void answer(QMessageBox::StandardButton button) {
    // Replaces the hook but keeps the list of questions, so counts run on across calls: one
    // question answered No and one answered Yes leave two entries in asked.
    setPromptHook([this, button](const PromptRequest& request) {
      asked << request.text;
      PromptAnswer a;
      a.button = button;
      return a;
    });
  }
  // Returns the first match in the page's order, which runs from newest to oldest, or an empty
  // string when nothing matches. The serialized id stays usable after a reload, where an index or
  // pointer into the items might not.
  QString rowIdOf(const std::function<bool(const ChannelHistoryItem&)>& pick) const {
    for (const ChannelHistoryItem& item : page->historyItems())
      if (pick(item)) return item.id.serialized();
    return {};
  }
  void select(const QString& id) {
    const int row = page->feedView()->feedModel()->indexOfId(id);
    ASSERT_GE(row, 0);
    // Scrolled into view first, because visualRect of a row outside the viewport gives a point
    // that a click on the viewport would not reach.
    page->feedView()->scrollTo(page->feedView()->feedModel()->index(row, 0));
    const QRect rect = page->feedView()->visualRect(page->feedView()->feedModel()->index(row, 0));
    QTest::mouseClick(page->feedView()->viewport(), Qt::LeftButton, {}, rect.center());
  }

  std::vector<Entry> loaded() const { return {page->loadedEntries().begin(), page->loadedEntries().end()}; }
  // The items and the feed are what a reload of everything loaded shows.
  void expectAsAFullReload() {
    // The page joins arriving rows to what it already shows, so the yardstick is a grouping of the
    // loaded entries from scratch. Items are compared by id, number of copies and latest time,
    // then the feed is built with the page's own options and compared by row id and text. The
    // ASSERTs leave this method alone, so a caller that loops has to check for a fatal failure
    // itself.
    const std::vector<ChannelHistoryItem> full = groupChannelHistory(loaded());
    ASSERT_EQ(full.size(), page->historyItems().size());
    for (std::size_t i = 0; i < full.size(); ++i) {
      ASSERT_EQ(full[i].id.serialized(), page->historyItems()[i].id.serialized()) << i;
      ASSERT_EQ(full[i].copies.size(), page->historyItems()[i].copies.size()) << i;
      ASSERT_EQ(full[i].latestAtMs, page->historyItems()[i].latestAtMs) << i;
    }
    const ChannelFeedResult built = buildChannelFeed(full, page->feedOptions(), channel_local_station(&hub));
    const ChannelFeedModel* model = page->feedView()->feedModel();
    ASSERT_EQ(model->rowCount(), static_cast<int>(built.rows.size()));
    for (int i = 0; i < model->rowCount(); ++i) {
      ASSERT_EQ(model->row(i).id, built.rows[static_cast<std::size_t>(i)].id) << i;
      ASSERT_EQ(model->row(i).text, built.rows[static_cast<std::size_t>(i)].text) << i;
    }
    // Hidden rows are absent from the model, so a slip in counting them would not show in the row
    // comparison above.
    EXPECT_EQ(page->hiddenDamagedCount(), built.hiddenDamaged);
  }

  // The order of these members matters: the scratch settings are made before the hub that may read
  // them, and the page is destroyed before the hub it points to.
  keldrin::test::SettingsScratch scratch;
  EngineController hub;
  std::unique_ptr<ChannelPage> page;
  QStringList asked;
};

TEST_F(ChannelPageTest, LoadOlderHistoryPagesNineThousandRows) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  log().append(plainRows(9000, now - 9000 * 200, 200));
  open();
  auto* older = child<QPushButton>(QStringLiteral("channelLoadOlderButton"));
  // A page is 4000 rows, so 9000 rows arrive as 4000, 8000 and 9000. The third read brings the
  // last 1000, nothing older is left, and the button goes away.
  EXPECT_EQ(page->loadedEntries().size(), 4000u);
  EXPECT_TRUE(older->isVisible() && older->isEnabled());
  QTest::mouseClick(older, Qt::LeftButton);
  EXPECT_EQ(page->loadedEntries().size(), 8000u);
  EXPECT_TRUE(older->isVisible());
  QTest::mouseClick(older, Qt::LeftButton);
  EXPECT_EQ(page->loadedEntries().size(), 9000u);
  EXPECT_FALSE(older->isVisible());
  // The pages grouped on their own read as one grouping of everything.
  const auto sameAsFull = [this] {
    const std::vector<ChannelHistoryItem> full = groupChannelHistory(loaded());
    ASSERT_EQ(full.size(), page->historyItems().size());
    for (std::size_t i = 0; i < full.size(); ++i)
      ASSERT_EQ(full[i].id.serialized(), page->historyItems()[i].id.serialized()) << i;
  };
  sameAsFull();

  // New rows join what is loaded; the paged-in rows stay, each id once.
  log().append(plainRows(3, now, 10));
  page->rebuild();
  // Three new rows raise 9000 to 9003 without dropping the pages read earlier. The set of ids then
  // shows that no row was taken in twice where the newest page overlaps the held rows.
  ASSERT_EQ(page->loadedEntries().size(), 9003u);
  std::set<std::uint64_t> ids;
  for (const Entry& e : page->loadedEntries()) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 9003u);
  // Rows are held in ascending id order, which lets the newest page be matched against the end of
  // what is held.
  EXPECT_TRUE(std::is_sorted(page->loadedEntries().begin(), page->loadedEntries().end(),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));
  sameAsFull();

  // More than a page arrived: the held rows no longer meet the newest page.
  log().append(plainRows(4001, now + 100, 1));
  page->rebuild();
  // The newest 4000 of 13004 ids start at 9005 while the held rows end at 9003. Row 9004 is in
  // neither, so keeping the old rows would leave a hole in the history, and the page starts again
  // from the newest page alone.
  EXPECT_EQ(page->loadedEntries().size(), 4000u);
  // Ids run from 1 without gaps in this fresh log, so the last is 9003 + 4001 = 13004.
  EXPECT_EQ(page->loadedEntries().back().id, ids.size() + 4001);
  EXPECT_TRUE(older->isVisible());
}

// A large clear goes from the page at once; when its slices end later, the
// older page read since stays, and the refresh reads only what changed.
TEST_F(ChannelPageTest, TheEndOfALargeClearKeepsTheOlderPagesReadSince) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  log().append(plainRows(9000, now - 9000 * 200, 200));
  std::vector<Entry> hx = plainRows(100, now - 100 * 50, 50);
  for (Entry& e : hx) e.speed = QStringLiteral("HX48 1400/F1");
  log().append(hx);
  open();
  // The hold is set before the click, so the clear is caught between being accepted and being
  // carried out. It is a static switch and has to be released again below.
  ChannelLog::holdClearSlicesForTest(true);
  auto* scoped = child<QPushButton>(QStringLiteral("channelScopedClear"));
  advanced(true);
  // Index 2 is HX48, which gives the scoped button something to clear; with index 0, the whole
  // range of waveforms, it is disabled.
  child<QComboBox>(QStringLiteral("channelWaveformFilter"))->setCurrentIndex(2);
  answer(QMessageBox::Yes);
  QTest::mouseClick(scoped, Qt::LeftButton);
  ASSERT_EQ(log().pendingClearsForTest(), 1U) << "the clear runs in slices";
  child<QComboBox>(QStringLiteral("channelWaveformFilter"))->setCurrentIndex(0);
  page->reloadHistory();
  // The deletion is still held back, so the page must leave the cleared rows out by itself and
  // fill up with 4000 others.
  ASSERT_EQ(page->loadedEntries().size(), 4000u);
  for (const Entry& e : page->loadedEntries()) ASSERT_FALSE(e.speed.startsWith(QStringLiteral("HX48")));
  QTest::mouseClick(child<QPushButton>(QStringLiteral("channelLoadOlderButton")), Qt::LeftButton);
  ASSERT_EQ(page->loadedEntries().size(), 8000u);
  ChannelLog::holdClearSlicesForTest(false);
  // The slices run from the event loop, so each turn waits for an event and handles it. The turn
  // limit stops a clear that keeps producing events without ever finishing.
  for (int turn = 0; turn < 100'000 && log().pendingClearsForTest() != 0; ++turn)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  ASSERT_EQ(log().pendingClearsForTest(), 0U);
  EXPECT_EQ(sqliteCount(QStringLiteral("speed LIKE 'HX48%'")), QStringLiteral("0"));
  page->reloadHistory();
  // A reload that treated the end of the clear as a new history would fall back to 4000 rows. The
  // button stays because 1000 of the 9000 plain rows are still unread.
  EXPECT_EQ(page->loadedEntries().size(), 8000u);
  EXPECT_TRUE(child<QPushButton>(QStringLiteral("channelLoadOlderButton"))->isVisible());
  const std::vector<ChannelHistoryItem> full = groupChannelHistory(loaded());
  ASSERT_EQ(page->historyItems().size(), full.size());
}

// A reception whose copies lie on both sides of a page boundary is one item
// once the older page is in.
TEST_F(ChannelPageTest, OlderPageJoinsCopiesAcrossTheBoundary) {
  using tandrel::transport::ChannelCandidateKey;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const ChannelCandidateKey key{41, 2, 0, 1};
  // Two copies with one key plus 3999 plain rows make 4001, one more than a page. The first read
  // therefore ends between the two copies: the second is loaded and the first waits on the older
  // page.
  log().append({feedtest::fsqCopy(now - 600000, 0, "ve3abc", "k1abc", "straddling", 2, key),
                feedtest::fsqCopy(now - 599900, 1, "ve3abc", "k1abc", "straddling", 3, key)});
  log().append(plainRows(3999, now - 599000, 100));
  open();
  ASSERT_TRUE(page->olderHistoryAvailable());
  QTest::mouseClick(child<QPushButton>(QStringLiteral("channelLoadOlderButton")), Qt::LeftButton);
  const std::vector<ChannelHistoryItem> full = groupChannelHistory(loaded());
  ASSERT_EQ(page->historyItems().size(), full.size());
  // The last item is the oldest, and it must hold both copies. Grouping the older page on its own
  // without joining it to the held items would leave two items of one copy each.
  EXPECT_EQ(page->historyItems().back().copies.size(), 2u);
  EXPECT_EQ(page->historyItems().back().id.serialized(), full.back().id.serialized());
}

// Rows that arrive are joined to what is shown (new receptions, and copies
// joining the newest): the feed reads as a full build of the whole history.
TEST_F(ChannelPageTest, ArrivingRowsReadAsAFullBuild) {
  using tandrel::transport::ChannelCandidateKey;
  log().append(recentFixture());
  open();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const auto sameAsFull = [this] { expectAsAFullReload(); };
  const ChannelCandidateKey key{40, 1, 0, 1};
  // The first copy arrives alone and becomes an item of its own; the two later batches add copies
  // with the same key, which must join it and not open new items.
  log().append({feedtest::fsqCopy(now - 1000, 0, "ve3abc", "k1abc", "first of three", 2, key)});
  page->reloadHistory();
  sameAsFull();
  // One batch mixes a copy for the existing item with a new row of unreadable text that has no
  // key, so joining and adding have to work in the same reload.
  log().append({feedtest::fsqCopy(now - 900, 1, "ve3abc", "k1abc", "first of three", 3, key),
                feedtest::fsqCopy(now - 800, 0, "k9zz", "k1abc", "#$%^", 0, std::nullopt)});
  page->reloadHistory();
  sameAsFull();
  advanced(true);
  // The third copy now joins an item that is no longer the newest. Advanced mode is on, where
  // damaged rows are shown, so the feed is compared under other options too.
  log().append({feedtest::fsqCopy(now - 700, 2, "ve3abc", "k1abc", "first of three", 3, key),
                feedtest::fsqCopy(now - 600, 0, "n3qrp", "allcall", "cq net", 3, std::nullopt)});
  page->reloadHistory();
  sameAsFull();
}

// Rows arriving a few at a time, many in the same millisecond as the
// newest item and some of them copies joining an older item, with older
// pages paged in (grouped on their own): after each reload the items and the
// feed are those a reload of everything shows.
TEST_F(ChannelPageTest, RowsArrivingInOneMillisecondReadAsAFullReload) {
  using tandrel::transport::ChannelCandidateKey;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // The newest of these rows is still a minute old, so the receptions added below, from 30 seconds
  // ago on, are later than the whole backlog. 4500 rows make one full page and one of 500.
  log().append(plainRows(4500, now - 4500 * 100 - 60000, 100));
  open();
  QTest::mouseClick(child<QPushButton>(QStringLiteral("channelLoadOlderButton")), Qt::LeftButton);
  ASSERT_EQ(page->loadedEntries().size(), 4500u);
  const auto sameAsFull = [this](int step) {
    SCOPED_TRACE(step);
    expectAsAFullReload();
  };
  // Three stations' receptions, each heard by up to three heads: a copy
  // of an older reception arrives after newer ones.
  const qint64 at = now - 30000;
  std::uint32_t serial = 0;
  for (int step = 0; step < 24; ++step) {
    std::vector<Entry> rows;
    const qint64 when = at + (step / 3) * 10;  // three steps share each millisecond
    // The serial goes up once a step, so steps 0 to 2 are three heads' copies of reception 0,
    // steps 3 to 5 of reception 1, and so on to reception 7.
    const std::uint32_t reception = serial / 3;
    const ChannelCandidateKey key{50, reception, 0, 1};
    rows.push_back(feedtest::fsqCopy(when, serial % 3, "ve3abc", "k1abc", "reception " + std::to_string(reception), 3,
                                     key));
    ++serial;
    // Steps 1, 5, 9, 13, 17 and 21 add an unkeyed row at the very time of the keyed one, so time
    // alone cannot settle the order of the two.
    if (step % 4 == 1) rows.push_back(feedtest::fsqCopy(when, 0, "n3qrp", "allcall", "cq " + std::to_string(step), 3,
                                                        std::nullopt));
    // Steps 7, 12, 17 and 22 send a further copy of the reception two back; at step 12 that is
    // reception 2 while reception 4 is coming in. The test for more than 1 passes over step 2,
    // where the unsigned subtraction would wrap round.
    if (step % 5 == 2 && reception > 1) {
      const ChannelCandidateKey older{50, reception - 2, 0, 1};
      rows.push_back(feedtest::fsqCopy(when, 2, "ve3abc", "k1abc", "reception " + std::to_string(reception - 2), 2,
                                       older));
    }
    log().append(rows);
    page->reloadHistory();
    sameAsFull(step);
    // An ASSERT inside the helper returns from the helper and not from this test, so the loop has
    // to stop itself or it would report the same break at each later step.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // 24 keyed copies, 6 unkeyed rows and 4 late copies on top of the 4500: 4534 rows, with none
  // lost or loaded twice.
  EXPECT_EQ(page->loadedEntries().size(), 4500u + 24u + 6u + 4u);
}

// A reading measured after its row was loaded reaches the row the page
// holds: the selected HX48 row's details read it at the next reload, and
// the advanced row too.
TEST_F(ChannelPageTest, ALateReadingReachesALoadedRow) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  Entry hx = feedtest::axPacket(now - 5000, 1, QStringLiteral("W2XYZ"), QStringLiteral("K1ABC"),
                                QStringLiteral("hello over HX48"), true, QStringLiteral("HX48 chat"));
  hx.packet->fcsValid = true;
  // Without a reading the details say "-- dB". The measured frame number 91 is what the late
  // reading names below to find this row.
  hx.packet->snrDb.reset();
  hx.packet->measuredFrame = 91;
  log().append({hx, feedtest::fsqCopy(now - 1000, 0, "n3qrp", "k1abc", "a newer row", 3, std::nullopt)});
  open();
  const ChannelFeedModel* model = page->feedView()->feedModel();
  const QString id = rowIdOf([](const ChannelHistoryItem& i) { return i.selected().packet.has_value(); });
  ASSERT_FALSE(id.isEmpty());
  select(id);
  // Looks the row up by id each time, because a reload can move it and an index kept from before
  // could point at another row.
  const auto details = [&] { return model->row(model->indexOfId(id)).details; };
  ASSERT_TRUE(details().valid);
  EXPECT_EQ(details().signal, QStringLiteral("-- dB"));
  const std::size_t loaded = page->loadedEntries().size();

  // True says that a stored row took the reading. The page's own copy of that row was loaded
  // earlier, so the reload has to renew it although no new row has arrived.
  ASSERT_TRUE(log().applyLateReading(91, 7.0, false, now - 600000));
  page->reloadHistory();
  EXPECT_EQ(page->loadedEntries().size(), loaded);
  ASSERT_TRUE(details().valid);
  EXPECT_EQ(details().signal, QStringLiteral("7 dB"));
  EXPECT_TRUE(page->grab().toImage().save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                                              .filePath(QStringLiteral("channel_page_late_reading.png"))));
  // Let go and selected again, the row is read in detail again, not taken
  // from what was read of it before the reading.
  QTest::mouseClick(page->feedView()->viewport(), Qt::LeftButton, {},
                    QPoint(page->feedView()->viewport()->width() / 2, page->feedView()->viewport()->height() - 4));
  // With the selection gone the row carries no details, so the next select has to read them
  // afresh.
  ASSERT_FALSE(details().valid);
  select(id);
  ASSERT_TRUE(details().valid);
  EXPECT_EQ(details().signal, QStringLiteral("7 dB"));
}

TEST_F(ChannelPageTest, FiltersWaveformsDamagedAndAdvancedSwitch) {
  log().append(recentFixture());
  open();
  const int all = feedRows();
  ASSERT_GT(all, 10);
  auto* review = child<QPushButton>(QStringLiteral("channelFilter4"));
  EXPECT_FALSE(review->isVisible());

  // Sent keeps only the station's own transmissions (with their headings).
  QTest::mouseClick(child<QPushButton>(QStringLiteral("channelFilter2")), Qt::LeftButton);
  int sent = 0;
  // Counted by the transmitted flag and not by feedRows(), since headings stay in the filtered
  // feed and would swell the number.
  for (int i = 0; i < feedRows(); ++i) sent += page->feedView()->feedModel()->row(i).transmitted ? 1 : 0;
  EXPECT_EQ(sent, 2);
  EXPECT_LT(feedRows(), all);
  QTest::mouseClick(child<QPushButton>(QStringLiteral("channelFilter0")), Qt::LeftButton);
  EXPECT_EQ(feedRows(), all);

  auto* waveform = child<QComboBox>(QStringLiteral("channelWaveformFilter"));
  waveform->setCurrentIndex(2);  // HX48
  for (int i = 0; i < feedRows(); ++i) {
    const ChannelFeedRow& row = page->feedView()->feedModel()->row(i);
    // Headings are rows as well but belong to no waveform, so just the message rows are held to
    // it.
    if (row.kind == ChannelFeedRowKind::Message) {
      EXPECT_EQ(row.waveform, QStringLiteral("HX48")) << row.text.toStdString();
    }
  }
  waveform->setCurrentIndex(0);

  // "Show damaged" keeps one state per mode: hidden in basic, shown in advanced.
  auto* damaged = child<QCheckBox>(QStringLiteral("channelShowDamaged"));
  EXPECT_FALSE(damaged->isChecked());
  EXPECT_GT(page->hiddenDamagedCount(), 0);
  // The label carries the number of hidden rows while the box is off and drops it once they are
  // shown, so it has to be worded again on each change of mode or filter.
  EXPECT_EQ(damaged->text(), QStringLiteral("Show damaged (%1 hidden)").arg(page->hiddenDamagedCount()));
  advanced(true);
  EXPECT_TRUE(damaged->isChecked());
  EXPECT_EQ(damaged->text(), QStringLiteral("Show damaged"));
  EXPECT_TRUE(review->isVisible());
  EXPECT_TRUE(page->inspectorPane()->isVisible());
  // The menu is filled when it is about to open. Emitting the signal by hand fills it without
  // opening a popup, and the count depends on the mode: six entries in advanced, four in basic.
  Q_EMIT page->colourKeyMenu()->aboutToShow();
  EXPECT_EQ(page->colourKeyMenu()->actions().size(), 6);
  QTest::mouseClick(damaged, Qt::LeftButton, {}, QPoint(8, damaged->height() / 2));
  EXPECT_FALSE(damaged->isChecked());
  // The click was made in advanced mode, so just that mode's key is written; the basic key is
  // still absent, and basic mode shows its hidden default when the test returns to it.
  EXPECT_FALSE(AppSettings().value(QStringLiteral("ui/channel_show_damaged_advanced")).toBool());
  EXPECT_FALSE(AppSettings().contains(QStringLiteral("ui/channel_show_damaged_basic")));

  // Leaving advanced mode with Review checked falls back to All.
  QTest::mouseClick(review, Qt::LeftButton);
  EXPECT_TRUE(review->isChecked());
  advanced(false);
  // The Review button is hidden in basic mode. If its filter stayed in force, the feed would be
  // narrowed by a button that the user can no longer see.
  EXPECT_TRUE(child<QPushButton>(QStringLiteral("channelFilter0"))->isChecked());
  EXPECT_FALSE(page->inspectorPane()->isVisible());
  Q_EMIT page->colourKeyMenu()->aboutToShow();
  EXPECT_EQ(page->colourKeyMenu()->actions().size(), 4);
  EXPECT_FALSE(damaged->isChecked());
}

TEST_F(ChannelPageTest, ClearAllAndScopedClearAskFirst) {
  log().append(recentFixture());
  open();
  const QString total = sqliteCount();
  ASSERT_GT(total.toInt(), 20);
  const int hx = sqliteCount(QStringLiteral("speed LIKE 'HX48%'")).toInt();
  // The fixture holds exactly two HX48 rows. The count fixes what the scoped clear has to take
  // away from the total further down.
  ASSERT_EQ(hx, 2);

  answer(QMessageBox::No);
  page->clearAllAction()->trigger();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked[0].startsWith(QStringLiteral("Erase the stored Channel history for every waveform and slot?")));
  // Answering No has to leave both the database and the feed as they were, so the question must
  // come before anything is erased.
  EXPECT_EQ(sqliteCount(), total);
  EXPECT_GT(feedRows(), 0);

  // With HX48 chosen the scoped button erases only HX48 rows.
  auto* scoped = child<QPushButton>(QStringLiteral("channelScopedClear"));
  advanced(true);
  // With no single waveform chosen there is no scope to clear. Choosing one enables the button and
  // puts that waveform's name in its text.
  EXPECT_FALSE(scoped->isEnabled());
  child<QComboBox>(QStringLiteral("channelWaveformFilter"))->setCurrentIndex(2);
  EXPECT_EQ(scoped->text(), QStringLiteral("Clear HX48 traffic"));
  answer(QMessageBox::Yes);
  QTest::mouseClick(scoped, Qt::LeftButton);
  ASSERT_EQ(asked.size(), 2);
  EXPECT_TRUE(asked[1].startsWith(QStringLiteral("Erase the stored HX48 traffic?")));
  EXPECT_EQ(sqliteCount(QStringLiteral("speed LIKE 'HX48%'")), QStringLiteral("0"));
  // The total falls by exactly the HX48 rows, so no FSQ or AX1200 row went with them.
  EXPECT_EQ(sqliteCount().toInt(), total.toInt() - hx);

  page->clearAllAction()->trigger();
  EXPECT_EQ(sqliteCount(), QStringLiteral("0"));
  EXPECT_TRUE(page->loadedEntries().empty());
  EXPECT_FALSE(child<QPushButton>(QStringLiteral("channelLoadOlderButton"))->isVisible());
}

// Typing "48" passes 4 on the way: nothing may be erased until editing ends,
// and a shorter time is asked first (default No).
TEST_F(ChannelPageTest, KeepHistoryAppliesWhenEditingEndsAndAsksBeforeShorter) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  log().append(plainRows(10, now - 9 * 3600000 - 1800000, 3600000));  // one an hour, 9.5 h to 0.5 h old
  open();
  answer(QMessageBox::No);
  auto* keep = child<QSpinBox>(QStringLiteral("channelKeepHistory"));
  // Selecting the old number first makes the typed digits replace it; otherwise they would be
  // added to what is already there.
  keep->selectAll();
  QTest::keyClicks(keep, QStringLiteral("48"));
  // No Return yet: the box has been through 4 on its way to 48, and a limit of 4 hours applied at
  // that moment would have erased the six rows older than that.
  EXPECT_EQ(sqliteCount(), QStringLiteral("10"));
  QTest::keyClick(keep, Qt::Key_Return);
  // A longer time erases nothing more, so it is stored without a question.
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_EQ(AppSettings().value(QStringLiteral("ui/channel_hours")).toInt(), 48);
  EXPECT_EQ(sqliteCount(), QStringLiteral("10"));

  keep->selectAll();
  QTest::keyClicks(keep, QStringLiteral("4"));
  QTest::keyClick(keep, Qt::Key_Return);
  ASSERT_EQ(asked.size(), 1);
  // Refusing puts the box back to 48, so it goes on showing the limit in force and not the one
  // turned down.
  EXPECT_EQ(keep->value(), 48);
  EXPECT_EQ(sqliteCount(), QStringLiteral("10"));

  answer(QMessageBox::Yes);
  keep->selectAll();
  QTest::keyClicks(keep, QStringLiteral("4"));
  QTest::keyClick(keep, Qt::Key_Return);
  EXPECT_EQ(AppSettings().value(QStringLiteral("ui/channel_hours")).toInt(), 4);
  // The rows are 0.5, 1.5, 2.5 and so on up to 9.5 hours old. A limit of 4 hours keeps the four
  // from 0.5 to 3.5 and drops six.
  EXPECT_EQ(sqliteCount(), QStringLiteral("4"));
}

TEST_F(ChannelPageTest, InspectorCopyRowExportAndGrabs) {
  log().append(recentFixture());
  open();
  const QString binary = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  // Takes every seventh pixel in both directions and compares it with the corner. A page that
  // painted nothing is one colour throughout and gives true.
  const auto flat = [](const QImage& image) {
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7)
      for (int x = 0; x < image.width(); x += 7)
        if (image.pixel(x, y) != first) return false;
    return true;
  };
  const QImage basic = page->grab().toImage();
  EXPECT_FALSE(flat(basic));
  EXPECT_TRUE(basic.save(QDir(binary).filePath(QStringLiteral("channel_page_basic.png"))));

  advanced(true);
  // An FSQ reception three heads copied: one decoder row each, one selected.
  const QString threeHeads = rowIdOf([](const ChannelHistoryItem& item) { return item.copies.size() == 3; });
  ASSERT_FALSE(threeHeads.isEmpty());
  select(threeHeads);
  auto* decoders = child<QTreeWidget>(QStringLiteral("inspectorDecoders"));
  EXPECT_TRUE(decoders->isVisible());
  ASSERT_EQ(decoders->topLevelItemCount(), 3);
  int selectedRows = 0;
  // Column 4 marks the copy that the page took for the item; the three heads heard the same
  // reception, so exactly one row may carry the mark.
  for (int i = 0; i < 3; ++i) selectedRows += decoders->topLevelItem(i)->text(4) == QStringLiteral("Selected") ? 1 : 0;
  EXPECT_EQ(selectedRows, 1);
  auto* checks = child<QTreeWidget>(QStringLiteral("inspectorChecklist"));
  ASSERT_GT(checks->topLevelItemCount(), 4);
  EXPECT_EQ(checks->topLevelItem(0)->text(0), QStringLiteral("Framing"));
  EXPECT_EQ(checks->topLevelItem(4)->text(0), QStringLiteral("Routing and action"));
  auto* evidence = child<QTreeWidget>(QStringLiteral("inspectorDetails"));
  QStringList evidenceRows;
  for (int i = 0; i < evidence->topLevelItemCount(); ++i)
    evidenceRows << evidence->topLevelItem(i)->text(0) + "=" + evidence->topLevelItem(i)->text(1);
  // The rows are joined as "name=value" so that one string checks both columns, and a failure
  // prints the whole list.
  EXPECT_TRUE(evidenceRows.contains(QStringLiteral("Shared candidate key=epoch 11 \u00b7 burst 4 \u00b7 slot 0 \u00b7 frame 1")))
      << evidenceRows.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(evidenceRows.contains(QStringLiteral("Frame shape=Directed")));
  EXPECT_TRUE(child<QPlainTextEdit>(QStringLiteral("inspectorRaw"))->toPlainText().contains(QStringLiteral("good morning")));

  const QString packetId = rowIdOf([](const ChannelHistoryItem& item) {
    const auto& p = item.selected().packet;
    return p && p->bearer == 0 && p->body == QStringLiteral("beacon text");
  });
  ASSERT_FALSE(packetId.isEmpty());
  select(packetId);
  ASSERT_TRUE(page->selectedHistoryId());
  // Fetched after the selection, since the pointer leads into the page's own list. It is used
  // below to build the expected frame text and document straight from the item.
  const ChannelHistoryItem* item = nullptr;
  for (const auto& i : page->historyItems())
    if (i.id.serialized() == packetId) item = &i;
  ASSERT_NE(item, nullptr);
  auto* raw = child<QPlainTextEdit>(QStringLiteral("inspectorRaw"));
  EXPECT_EQ(raw->toPlainText(), formatAx25Frame(*item->selected().packet));
  EXPECT_TRUE(child<QPushButton>(QStringLiteral("exportPacketDetailButton"))->isEnabled());
  // The decoder list compares the copies of an FSQ reception by head; a packet row has no such
  // list, so the widget is hidden again.
  EXPECT_FALSE(decoders->isVisible());
  EXPECT_GT(child<QTreeWidget>(QStringLiteral("inspectorChecklist"))->topLevelItemCount(), 0);

  QTest::mouseClick(child<QPushButton>(QStringLiteral("copyRawFrameButton")), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), raw->toPlainText());
  QTest::mouseClick(child<QPushButton>(QStringLiteral("copyParsedMessageButton")), Qt::LeftButton);
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith(QStringLiteral("Time: ")));
  // The packet has no destination, and the line is still written with nothing after the colon, so
  // the copied text keeps the same lines for each packet.
  EXPECT_TRUE(QApplication::clipboard()->text().endsWith(
      QStringLiteral("Sender: n3qrp-2\nDestination: \nBody: beacon text")));

  QTest::mouseClick(child<QPushButton>(QStringLiteral("copyDiagnosticsButton")), Qt::LeftButton);
  const QString document = channelDiagnosticsMarkdown(*item);
  // The button and this test call the same function, so the equality shows which item was copied;
  // the checks that follow pin down the wording itself.
  EXPECT_EQ(QApplication::clipboard()->text(), document);
  EXPECT_TRUE(document.startsWith(QStringLiteral("## Keldrin decode diagnostics\n\n- Stable history id: `%1`\n")
                                      .arg(packetId)));
  EXPECT_TRUE(document.contains(QStringLiteral("\n- Transport: AX1200 / AX.25\n")));
  EXPECT_TRUE(document.contains(QStringLiteral("\n- Sender: `n3qrp-2`\n- Destination: ``\n- Body: `beacon text`\n")));

  const QString exported = QDir(binary).filePath(QStringLiteral("channel_page_export.md"));
  QString proposed;
  setPromptHook([&](const PromptRequest& request) {
    proposed = request.initial;
    PromptAnswer a;
    // The hook hands back a full path and leaves the button at its default: for a file question
    // the value is the answer. The proposed name is noted to check what the user would be offered.
    a.value = exported;
    return a;
  });
  QTest::mouseClick(child<QPushButton>(QStringLiteral("exportPacketDetailButton")), Qt::LeftButton);
  EXPECT_EQ(proposed, QStringLiteral("tandrel-ax25-packet.md"));
  QFile file(exported);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), document);

  page->resize(1280, 960);
  QCoreApplication::processEvents();  // the inspector's layout settles before the grab
  const QImage advancedGrab = page->grab().toImage();
  EXPECT_FALSE(flat(advancedGrab));
  EXPECT_TRUE(advancedGrab.save(QDir(binary).filePath(QStringLiteral("channel_page.png"))));
}

// The evidence badges of a logged AX1200 chat as the Advanced Channel shows
// them: the first two leading the summary line under each packet, every
// badge in the row's tooltip; Basic rows carry none.
TEST_F(ChannelPageTest, AdvancedFeedShowsEvidenceBadges) {
  log().append(recentFixture());
  open();
  ChannelFeedView* feed = page->feedView();
  // Compares the whole text, so "part 1" does not match "part 2"; gives -1 when no row has it. It
  // is called again after the mode switch because rows may have moved.
  const auto rowOfText = [&](const QString& text) {
    for (int i = 0; i < feed->feedModel()->rowCount(); ++i)
      if (feed->feedModel()->row(i).text == text) return i;
    return -1;
  };
  const QString second = QStringLiteral("part 2 of the long chat");
  ASSERT_GE(rowOfText(second), 0);
  EXPECT_TRUE(feed->feedModel()->row(rowOfText(second)).badges.isEmpty());
  EXPECT_TRUE(feed->feedModel()->row(rowOfText(second)).summary.isEmpty());

  advanced(true);
  const struct {
    const char* text;
    // The badge text is one string joined by commas. Parts 2 and 3 show the optional ones: a path
    // where the packet went through WIDE1-1, and the gap and repair marks on the last part.
    const char* badges;
  } expected[] = {
      {"part 1 of the long chat", "AX1200, FCS VALID, TDN2, PACKET 1/3"},
      {"part 2 of the long chat", "AX1200, FCS VALID, TDN2, PATH WIDE1-1, PACKET 2/3"},
      {"part 3 of the long chat", "AX1200, FCS VALID, TDN2, PACKET 3/3, LIVE GAP, REPAIR"},
      {"no frame \u00b7 SNR 3 dB", "HX48, NO FRAME"},
      {"hello over HX48", "HX48, CRC-32C VALID"},
  };
  for (const auto& e : expected) {
    const int at = rowOfText(QString::fromUtf8(e.text));
    ASSERT_GE(at, 0) << e.text;
    const ChannelFeedRow& row = feed->feedModel()->row(at);
    EXPECT_EQ(row.badges, QString::fromUtf8(e.badges)) << e.text;
    const QStringList badges = row.badges.split(QStringLiteral(", "));
    EXPECT_TRUE(row.summary.startsWith(badges.mid(0, 2).join(QStringLiteral(" \u00b7 ")))) << row.summary.toStdString();
    EXPECT_TRUE(feed->feedModel()->index(at, 0).data(Qt::ToolTipRole).toString().contains(row.badges)) << e.text;
  }
  const int at = rowOfText(second);
  EXPECT_EQ(feed->feedModel()->row(at).summary,
            QStringLiteral("AX1200 \u00b7 FCS VALID \u00b7 TDN2 \u00b7 FCS valid \u00b7 via WIDE1-1 \u00b7 packet 2/3 "
                           "\u00b7 Automatic \u00b7 complete"));
  // The summary line stands whole under the packet at the page's width.
  feed->scrollTo(feed->feedModel()->index(at, 0), QAbstractItemView::PositionAtCenter);
  QCoreApplication::processEvents();
  // Asks the delegate for the layout at the viewport's real width, so the check sees the text as
  // it would be painted. A summary cut short to fit would differ from the model's text.
  const auto layout = feed->feedDelegate()->layoutFor(feed->feedModel()->row(at), feed->viewport()->width());
  ASSERT_TRUE(layout->summaryLayout);
  EXPECT_EQ(layout->summaryLayout->text(), feed->feedModel()->row(at).summary);
  // The layout's rectangles count from the row's own corner, so the row's position is added before
  // comparing with the viewport.
  EXPECT_TRUE(feed->viewport()->rect().contains(
      layout->summaryRect.translated(feed->visualRect(feed->feedModel()->index(at, 0)).topLeft())));
  const QImage grab = page->grab().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < grab.height(); y += 5)
    for (int x = 0; x < grab.width(); x += 5) colours.insert(grab.pixel(x, y));
  EXPECT_GT(colours.size(), 4u);
  EXPECT_TRUE(grab.save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                            .filePath(QStringLiteral("channel_page_badges.png"))));
}

// What the inspector says of an FSQ reception its admission turned down,
// and the diagnostics document of the selection: copied to the clipboard,
// and written by "Export packet detail" for an HX48 packet.
TEST_F(ChannelPageTest, DiagnosticsDocumentCopiedAndExported) {
  std::vector<Entry> rows = recentFixture();
  Entry fsq = feedtest::fsqCopy(QDateTime::currentMSecsSinceEpoch() - 1000, 1, "w2xyz", "k1abc", "mail ack", 0,
                                tandrel::transport::ChannelCandidateKey{40, 1, 0, 1});
  const auto ack =
      tandrel::transport::fsq_legacy::encode_zvk_mail_fsq(tandrel::transport::ZvkMailAck{"w2xyz-29000000-1"}, 4000);
  ASSERT_TRUE(ack);
  // The encoded acknowledgement follows the address prefix, as it would in a received line. That
  // gives the row a zvkm1 operation for the inspector to name beside the reasons for turning it
  // down.
  fsq.text = QStringLiteral("w2xyz:k1abc ") + QString::fromStdString(*ack);
  // Two bits are set, 0x4000 and 0x0008, and the inspector must name two reasons. The same value
  // goes into the FSQ record below, so the row and its decoder evidence agree.
  fsq.observation->reasons = 0x4008;
  auto& m = *fsq.observation->fsq;
  m.reasons = 0x4008;
  // Kind 2 with 5 discarded bytes is what the evidence list words as recovered after a 5-byte
  // prefix, and terminator kind 1 as an exact EOT.
  m.start_kind = 2;
  m.discarded_prefix = 5;
  m.terminator_kind = 1;
  // The confidence range 10 to 11 starts at the frame's first position and covers two values, one
  // for each character of "w2": 0.2 for the w and 0.9 for the 2.
  m.first = 10;
  m.confidence_first = 10;
  m.confidence_last = 11;
  m.raw_frame = "w2";
  m.evidence = {0.2f, 0.9f};
  rows.push_back(fsq);
  log().append(rows);
  open();
  advanced(true);

  const QString fsqId = rowIdOf([](const ChannelHistoryItem& item) {
    return item.selected().text.contains(QLatin1String("zvkm1:"));
  });
  ASSERT_FALSE(fsqId.isEmpty());
  select(fsqId);
  EXPECT_EQ(child<QLabel>(QStringLiteral("inspectorExplanation"))->text(),
            QStringLiteral("Decision factors: Sender CRC-8 failed; Message CRC failed.\n\nOperation: zvkm1 \u00b7 mail ACK"));
  auto* decoders = child<QTreeWidget>(QStringLiteral("inspectorDecoders"));
  ASSERT_EQ(decoders->topLevelItemCount(), 1);
  EXPECT_EQ(decoders->topLevelItem(0)->text(1), QStringLiteral("Sender CRC-8 failed, Message CRC failed"));
  auto* evidence = child<QTreeWidget>(QStringLiteral("inspectorDetails"));
  QStringList evidenceRows;
  for (int i = 0; i < evidence->topLevelItemCount(); ++i)
    evidenceRows << evidence->topLevelItem(i)->text(0) + "=" + evidence->topLevelItem(i)->text(1);
  EXPECT_TRUE(evidenceRows.contains(QStringLiteral("Start evidence=Recovered after 5-byte acquisition prefix")))
      << evidenceRows.join(QLatin1Char('|')).toStdString();
  EXPECT_TRUE(evidenceRows.contains(QStringLiteral("End evidence=Exact EOT")));
  auto* confidence = child<QLabel>(QStringLiteral("inspectorConfidence"));
  EXPECT_TRUE(confidence->isVisible());
  // The first character's 0.2 falls in the low band, so it is wrapped in the red span, and its
  // tooltip gives the position within the raw frame, counted from 0.
  EXPECT_TRUE(confidence->text().contains(QStringLiteral("<span title='raw 0: 0.20' style='color:#b42318'>w</span>")));
  // The selection is an FSQ row without a packet, so there is no packet detail to export; copying
  // the diagnostics still works.
  EXPECT_FALSE(child<QPushButton>(QStringLiteral("exportPacketDetailButton"))->isEnabled());
  // The low-confidence character is drawn in the red band's colour.
  QCoreApplication::processEvents();
  const QImage shade = confidence->grab().toImage();
  bool red = false;
  for (int y = 0; y < shade.height() && !red; ++y)
    for (int x = 0; x < shade.width() && !red; ++x) {
      const QColor c = shade.pixelColor(x, y);
      // The band's colour #b42318 is red 180, green 35, blue 24. The limits leave room for the
      // smoothed edges of the letter, and one such pixel is enough.
      red = c.red() > 140 && c.green() < 90 && c.blue() < 90;
    }
  EXPECT_TRUE(red);
  EXPECT_TRUE(page->grab().toImage().save(
      QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("channel_page_fsq.png"))));

  // Emptied first, so text left by an earlier copy cannot stand in for what this click puts there.
  QApplication::clipboard()->clear();
  QTest::mouseClick(child<QPushButton>(QStringLiteral("copyDiagnosticsButton")), Qt::LeftButton);
  const ChannelHistoryItem* shown = nullptr;
  for (const auto& i : page->historyItems())
    if (i.id.serialized() == fsqId) shown = &i;
  ASSERT_NE(shown, nullptr);
  const QString fsqDocument = QApplication::clipboard()->text();
  EXPECT_EQ(fsqDocument, channelDiagnosticsMarkdown(*shown));
  EXPECT_TRUE(fsqDocument.contains(
      QStringLiteral("\n- Reason flags: `0x00004008` (Sender CRC-8 failed, Message CRC failed)\n")));
  EXPECT_TRUE(fsqDocument.contains(QStringLiteral("\n- Start: Recovered after 5-byte acquisition prefix\n- End: Exact EOT\n")));
  EXPECT_TRUE(fsqDocument.endsWith(QStringLiteral("\n- Content disagreement: no; assurance disagreement: no\n")));

  const QString hxId = rowIdOf([](const ChannelHistoryItem& item) {
    const auto& p = item.selected().packet;
    return p && p->bearer == 1 && p->body == QStringLiteral("hello over HX48");
  });
  ASSERT_FALSE(hxId.isEmpty());
  select(hxId);
  ASSERT_TRUE(child<QPushButton>(QStringLiteral("exportPacketDetailButton"))->isEnabled());
  QTest::mouseClick(child<QPushButton>(QStringLiteral("copyDiagnosticsButton")), Qt::LeftButton);
  const QString hxDocument = QApplication::clipboard()->text();
  EXPECT_TRUE(hxDocument.contains(QStringLiteral("\n- Disposition: HX48 CHECKED\n- Transport: HX48\n")));
  EXPECT_TRUE(hxDocument.contains(QStringLiteral("\n- Body: `hello over HX48`\n")));

  const QString binary = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  const QString exported = QDir(binary).filePath(QStringLiteral("channel_page_hx48_export.md"));
  // A file left by an earlier run would let the read below succeed even if this export wrote
  // nothing.
  QFile::remove(exported);
  QList<PromptRequest> prompts;
  QString answerPath = exported;
  // The path is captured by reference, so changing answerPath later redirects the next export
  // without a new hook. Just the save prompt gets a value; a message box is answered with Ok.
  setPromptHook([&](const PromptRequest& request) {
    prompts << request;
    PromptAnswer a;
    a.button = QMessageBox::Ok;
    if (request.kind == PromptRequest::Kind::SaveFile) a.value = answerPath;
    return a;
  });
  QTest::mouseClick(child<QPushButton>(QStringLiteral("exportPacketDetailButton")), Qt::LeftButton);
  // A good export asks for the file and says no more, so a second prompt here would be an error
  // message.
  ASSERT_EQ(prompts.size(), 1);
  EXPECT_EQ(prompts[0].title, QStringLiteral("Export HX48 packet detail"));
  EXPECT_EQ(prompts[0].initial, QStringLiteral("keldrin-hx48-packet.md"));
  QFile file(exported);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), hxDocument);

  // A folder that does not exist: the write fails and says so.
  prompts.clear();
  answerPath = QDir(binary).filePath(QStringLiteral("no-such-folder/x/packet.md"));
  QTest::mouseClick(child<QPushButton>(QStringLiteral("exportPacketDetailButton")), Qt::LeftButton);
  // The save prompt comes first and the warning second, so the failure is told after the path was
  // chosen and not passed over in silence.
  ASSERT_EQ(prompts.size(), 2);
  EXPECT_EQ(prompts[1].kind, PromptRequest::Kind::Warning);
  EXPECT_EQ(prompts[1].title, QStringLiteral("Export packet detail"));
  EXPECT_FALSE(prompts[1].text.isEmpty());
  EXPECT_FALSE(QFile::exists(answerPath));
}

// The packet rows' checklist and evidence as the inspector fills them.
TEST(ChannelPageInspector, PacketChecklistAndEvidence) {
  // Stands before the first tree, because a widget cannot be built without a QApplication and this
  // test has no fixture to make one.
  keldrin::test::settingsApp();
  // Flattens a tree of two levels into lines: a row with children becomes "[name]" followed by its
  // children, and a row without becomes "name=value". The order is kept, so one list comparison
  // checks grouping, order and text.
  const auto rows = [](const QTreeWidget& tree) {
    QStringList out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
      const QTreeWidgetItem* top = tree.topLevelItem(i);
      out << (top->childCount() ? QStringLiteral("[%1]").arg(top->text(0)) : top->text(0) + "=" + top->text(1));
      for (int c = 0; c < top->childCount(); ++c) out << top->child(c)->text(0) + "=" + top->child(c)->text(1);
    }
    return out;
  };
  Ax25PacketRecord attempt;
  attempt.bearer = 1;
  attempt.eventType = 3;
  // Each line is cut at its first colon, so "Outcome:     no frame: sync lost" keeps its second
  // colon in the value. The blank line is dropped, a line without a colon gets an empty value, and
  // the branch line moves to a group of its own.
  attempt.detail = QStringLiteral("Outcome:     no frame: sync lost\n\nBranch 2 (3 dB/oct): acq 0.71, rejected\nplain line");
  QTreeWidget tree;
  fillChannelReceiveAttempt(&tree, attempt);
  EXPECT_EQ(rows(tree), (QStringList{"[Receive attempt]", "Outcome=no frame: sync lost", "plain line=", "[Branches]",
                                     "Branch 2 (3 dB/oct)=acq 0.71, rejected"}));

  ChannelHistoryItem item;
  Entry copy;
  copy.kind = ChannelLog::kKindReceived;
  Ax25PacketRecord ax;
  ax.source = QStringLiteral("w2xyz-7");
  ax.destination = QStringLiteral("k1abc-1");
  ax.control = 0x03;
  ax.pid = 0xF0;
  // The index counts from 0 and the checklist from 1, so index 0 of 3 reads "1 of 3".
  ax.fragmentIndex = 0;
  ax.fragmentCount = 3;
  ax.admitted = true;
  ax.fcsValid = true;
  copy.packet = ax;
  item.copies = {copy};
  QTreeWidget checks;
  fillChannelPacketChecklist(&checks, ax);
  EXPECT_TRUE(rows(checks).contains(QStringLiteral("Fragment=1 of 3")));
  EXPECT_TRUE(rows(checks).contains(QStringLiteral("Digipeater path=Direct")));
  EXPECT_TRUE(rows(checks).contains(QStringLiteral("Frame check sequence=Pass")));
  QTreeWidget evidence;
  fillChannelPacketEvidence(&evidence, item);
  // The two bytes are shown as two hex digits each and the whole is put in capitals, the x
  // included.
  EXPECT_TRUE(rows(evidence).contains(QStringLiteral("Control / PID=0X03 / 0XF0")));
  EXPECT_TRUE(rows(evidence).contains(QStringLiteral("Message ID=0")));
  EXPECT_EQ(channelPacketExplanation(item), QStringLiteral("The AX.25 frame passed link and Keldrin validation and was admitted."));

  Ax25PacketRecord hx;
  hx.bearer = 1;
  // The item is used again with a bare HX48 packet in place of the AX.25 one, so the two evidence
  // lists differ by the packet alone: no message id, and an empty detail written as None.
  item.copies[0].packet = hx;
  QTreeWidget hxEvidence;
  fillChannelPacketEvidence(&hxEvidence, item);
  EXPECT_FALSE(rows(hxEvidence).join(QLatin1Char('|')).contains(QStringLiteral("Message ID")));
  EXPECT_TRUE(rows(hxEvidence).contains(QStringLiteral("Packet detail=None")));
  EXPECT_EQ(channelPacketExplanation(item), QStringLiteral("This is HX48 link or runtime evidence, not an admitted chat message."));

  // Both bearers open with the same link section: check, rescue, addresses.
  Ax25PacketRecord rescuedAx = ax;
  // The frame check stays failed while the envelope's own CRC vouches for the content. The
  // checklist has to show both, the failure and the rescue, since one without the other would
  // mislead.
  rescuedAx.fcsValid = false;
  rescuedAx.recoveredOuterFcs = true;
  rescuedAx.destination.clear();
  Ax25PacketRecord rescuedHx;
  rescuedHx.bearer = 1;
  rescuedHx.fcsValid = true;
  // Here the frame CRC passed and the row still says it was rescued, because the frame came from a
  // fallback branch. For HX48 the rescue line therefore does not hang on a failed check.
  rescuedHx.adaptiveFallbackUsed = true;
  rescuedHx.source = QStringLiteral("q2bbb");
  rescuedHx.destination = QStringLiteral("k1abc");
  struct LinkCase {
    const char* name;
    Ax25PacketRecord packet;
    QStringList opening;
  };
  const std::vector<LinkCase> linkCases = {
      {"AX.25 passed", ax,
       {"[AX.25 link]", "Frame check sequence=Pass", "Source address=W2XYZ-7", "Destination address=K1ABC-1",
        "Digipeater path=Direct"}},
      {"AX.25 rescued", rescuedAx,
       {"[AX.25 link]", "Frame check sequence=Failed",
        "Rescued=Delivered on the Keldrin envelope's own CRC-32. The frame check failed, which means the end of the "
        "transmission was damaged \u2014 an early unkey, a squelch tail, or a discriminator transient.",
        "Source address=W2XYZ-7", "Destination address=Unavailable", "Digipeater path=Direct"}},
      {"HX48 plain", hx,
       {"[HX48 frame]", "Frame CRC-32C=Failed", "Source address=Unavailable", "Destination address=Unavailable",
        "[HX48 service]", "Service=Chat"}},
      {"HX48 rescued", rescuedHx,
       {"[HX48 frame]", "Frame CRC-32C=Pass",
        "Rescued=Decoded on a fallback equalization branch. The best-scoring branch could not produce this frame, "
        "which means the receive emphasis is off from what this path wants.",
        "Source address=Q2BBB", "Destination address=K1ABC", "[HX48 service]", "Service=Chat"}},
  };
  for (const LinkCase& c : linkCases) {
    QTreeWidget tree;
    fillChannelPacketChecklist(&tree, c.packet);
    // Just as many rows as the case lists are compared, so the sections after the link part may
    // grow without touching this table. Addresses come out in capitals whatever case the packet
    // holds.
    EXPECT_EQ(rows(tree).mid(0, c.opening.size()), c.opening) << c.name;
  }
}

TEST(ChannelState, WordsColoursChipsAndCards) {
  keldrin::test::settingsApp();
  struct Case {
    ChannelState state;
    const char* word;
    const char* colour;
    const char* chip;
    const char* tip;
  } const cases[] = {
      {ChannelState::Clear, "clear", "#3fb96f", "FSQ \u25cf", "FSQ packet channel clear"},
      {ChannelState::Busy, "busy", "#e0a23c", "FSQ \u25cf busy", "FSQ packet channel busy"},
      {ChannelState::Transmitting, "transmitting", "#e05c5c", "FSQ \u25b2 TX", "FSQ packet transmitter active"},
      {ChannelState::Unknown, "unknown", "#6b7480", "FSQ \u25cf unknown", nullptr},
      {static_cast<ChannelState>(4), "unknown", "#6b7480", "FSQ \u25cf unknown", nullptr},
  };
  // The value 4 lies outside the named states and has to fall back to the unknown wording. A null
  // tip stands for the text built from the source note, which has no fixed words in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(channel_state_word(c.state), QString::fromUtf8(c.word));
    EXPECT_EQ(channel_state_colour(c.state).name(), QString::fromUtf8(c.colour));
    EXPECT_EQ(channel_state_chip_text(QStringLiteral("FSQ"), c.state), QString::fromUtf8(c.chip));
    const QString tip = c.tip ? QString::fromUtf8(c.tip)
                              : QStringLiteral("FSQ packet channel: ") + channel_state_source_note(false);
    EXPECT_EQ(packet_channel_tooltip(QStringLiteral("FSQ"), c.state), tip);
  }
  // The first argument says whether the channel's state is known. A busy flag without that counts
  // for nothing, but the station's own transmission is certain and wins even then.
  EXPECT_EQ(channel_state(false, true, false), ChannelState::Unknown);
  EXPECT_EQ(channel_state(false, false, true), ChannelState::Transmitting);
  // An SNR above the scale's top is written "40+", and the peak is rounded: 12.6 gives 13.
  EXPECT_EQ(decoder_card_metrics_text(41.0, false, true, 12.6), QStringLiteral("SNR 40+ dB \u00b7 peak 13 dB over noise"));
  // The third argument says whether there is an SNR to show; without it, even 41.0 reads "--". A
  // peak of -0.4 must come out as 0, with no minus sign, and the NaN in the next case as 0 too.
  EXPECT_EQ(decoder_card_metrics_text(41.0, false, false, -0.4), QStringLiteral("SNR -- dB \u00b7 peak 0 dB over noise"));
  EXPECT_EQ(decoder_card_metrics_text(std::nullopt, false, true, std::nan("")),
            QStringLiteral("SNR -- dB \u00b7 peak 0 dB over noise"));
}

TEST(Ax25FrameDump, FieldsAndEscapes) {
  Ax25PacketRecord ui;
  ui.source = QStringLiteral("w2xyz-7");
  ui.destination = QStringLiteral("cq");
  ui.path = QStringLiteral("wide1-1");
  // 0x13 is the UI control byte 0x03 with the poll/final bit 0x10 set, so it must still be named
  // UI; comparing with 0x03 alone would miss it.
  ui.control = 0x13;
  ui.pid = 0xF0;
  ui.fcsValid = true;
  // Eight characters: the carriage return and the 0x7f come out as \x0d and \x7f, while the tab
  // and the newline pass through. The length counts the body before escaping, so it says 8.
  ui.body = QStringLiteral("a\rb\x7f\tc\nd");
  EXPECT_EQ(formatAx25Frame(ui),
            QStringLiteral("W2XYZ-7>CQ,WIDE1-1:\n  Source:      W2XYZ-7\n  Destination: CQ\n  Path:        WIDE1-1\n"
                           "  Control:     0x13 (UI)\n  PID:         0xF0 (no layer 3)\n  FCS:         valid\n"
                           "  Info:        8 bytes\n\na\\x0db\\x7f\tc\nd\n\n[Decoded from the parsed frame fields. "
                           "Keldrin does not retain the received octets, so this is not a byte capture.]"));
  Ax25PacketRecord bare;
  bare.control = 0x00;
  bare.pid = 0xCF;
  // A record with nothing filled in still gives a full header: question marks for the addresses,
  // "(direct)" for the empty path, and a failed frame check, which is the default.
  const QStringList lines = formatAx25Frame(bare).split(QLatin1Char('\n'));
  EXPECT_EQ(lines[0], QStringLiteral("?>?:"));
  EXPECT_EQ(lines[3], QStringLiteral("  Path:        (direct)"));
  EXPECT_EQ(lines[4], QStringLiteral("  Control:     0x00 (non-UI)"));
  EXPECT_EQ(lines[5], QStringLiteral("  PID:         0xCF (layer 3 protocol)"));
  EXPECT_EQ(lines[6], QStringLiteral("  FCS:         INVALID - the body below may be corrupt"));

  Ax25PacketRecord hx;
  hx.bearer = 1;
  hx.eventType = 4;
  hx.source = QStringLiteral("w2xyz");
  hx.destination = QStringLiteral("k1abc");
  // An HX48 frame has no digipeater path, so this text must not turn up: the first line ends after
  // the destination, and the fourth is the CRC and not a path.
  hx.path = QStringLiteral("never");
  hx.payloadBytes = 40;
  hx.frameBytes = 64;
  const QStringList hxLines = formatAx25Frame(hx).split(QLatin1Char('\n'));
  EXPECT_EQ(hxLines[0], QStringLiteral("W2XYZ>K1ABC:"));
  EXPECT_EQ(hxLines[3], QStringLiteral("  CRC-32C:     INVALID - the body below may be corrupt"));
  EXPECT_EQ(hxLines[4], QStringLiteral("  Frame:       64 bytes"));
  EXPECT_EQ(hxLines[5], QStringLiteral("  Payload:     40 bytes"));
  EXPECT_EQ(hxLines[6], QString());
  // Without a payload size the dump gives the length of the text instead, here 0 because the body
  // is empty.
  hx.payloadBytes = 0;
  EXPECT_TRUE(formatAx25Frame(hx).contains(QStringLiteral("  Text:        0 bytes")));
  // Event type 3 is a receive attempt without a frame. The header is left out entirely, although
  // this record still has addresses, and the body stands alone above the note.
  hx.eventType = 3;
  hx.body = QStringLiteral("no frame");
  EXPECT_EQ(formatAx25Frame(hx), QStringLiteral("no frame\n\n[A HX48 receive attempt that decoded no frame, so there "
                                                "are no frame fields to show.]"));
}

}  // namespace

namespace {

// Before a bundle file is chosen the operator is told what it will hold:
// Cancel there asks for no file; Save goes on to the file's name.
TEST_F(ChannelPageTest, SavingABundleSaysWhatItHoldsFirst) {
  open();
  std::vector<PromptRequest> requests;
  QMessageBox::StandardButton button = QMessageBox::Cancel;
  // The button is read through a reference, so the same hook answers Cancel at the first try and
  // Save at the second.
  setPromptHook([&](const PromptRequest& r) {
    requests.push_back(r);
    PromptAnswer a;
    a.button = button;
    return a;  // a file prompt gets no name: cancelled
  });
  auto* record = page->findChild<QCheckBox*>();
  for (QCheckBox* box : page->findChildren<QCheckBox*>()) {
    if (box->text() == QStringLiteral("Record diagnostics")) record = box;
  }
  ASSERT_NE(record, nullptr);
  record->setChecked(true);
  auto* save = child<QPushButton>(QStringLiteral("saveBundleButton"));
  ASSERT_TRUE(save->isEnabled());
  save->click();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].kind, PromptRequest::Kind::Question);
  EXPECT_TRUE(requests[0].text.startsWith(QStringLiteral("The bundle will hold:"))) << requests[0].text.toStdString();
  EXPECT_TRUE(requests[0].text.contains(QStringLiteral("every Channel row of the last 2 hours")));
  button = QMessageBox::Save;
  save->click();
  // One question from the cancelled try, then a question and a file prompt from the second: three
  // in all, with the file prompt last.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[2].kind, PromptRequest::Kind::SaveFile);
  hub.setDiagnosticRecording(false);
}

// A bundle saved from the page into a place it cannot be written (its
// folder is a regular file, which no user, root included, can write into):
// the engine's sentence is shown as a warning, nothing is said to be saved,
// no file appears, and the button is there for the next try.
TEST_F(ChannelPageTest, ABundleThatCannotBeWrittenIsAWarningAndLeavesNoFile) {
  open();
  QCheckBox* record = nullptr;
  for (QCheckBox* box : page->findChildren<QCheckBox*>()) {
    if (box->text() == QStringLiteral("Record diagnostics")) record = box;
  }
  ASSERT_NE(record, nullptr);
  record->setChecked(true);
  // The page's checkbox has to have started a recording by now, since the audio below is pushed
  // straight into the recorder.
  ASSERT_NE(hub.recorder(), nullptr);
  // A second of receive audio, as the pump hands it over.
  const std::vector<float> second(48000, 0.25f);
  hub.recorder()->pushAudio(second.data(), second.size(), 48000, 0);

  const QString folder = QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                             .filePath(QStringLiteral("channel_page_bundle_blocker"));
  // Clears the name for a regular file, in case a run that broke off left something there; the
  // inner block then closes the new file before the save is tried.
  QFile::remove(folder);
  {
    QFile f(folder);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a file where the folder would be");
  }
  // The path runs through a regular file as if it were a folder, so creating the bundle has to
  // fail.
  const QString target = folder + QStringLiteral("/keldrin-diagnostic.zip");
  QList<PromptRequest> prompts;
  setPromptHook([&](const PromptRequest& request) {
    prompts << request;
    PromptAnswer a;
    a.button = request.kind == PromptRequest::Kind::Question ? QMessageBox::Save : QMessageBox::Ok;
    if (request.kind == PromptRequest::Kind::SaveFile) a.value = target;
    return a;
  });
  auto* save = child<QPushButton>(QStringLiteral("saveBundleButton"));
  ASSERT_TRUE(save->isEnabled());
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_EQ(prompts.size(), 2);
  EXPECT_EQ(prompts[1].kind, PromptRequest::Kind::SaveFile);
  // Read before any events are handled, so the end of the background save cannot have reached the
  // page yet and the button must still be off.
  EXPECT_FALSE(save->isEnabled()) << "saving";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The outcome comes back through the event loop, so the test has to keep it turning. The 60
  // second limit turns a save that does not report back into a failed ASSERT and not a hang.
  while (prompts.size() < 3 && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_EQ(prompts.size(), 3);
  EXPECT_EQ(prompts[2].kind, PromptRequest::Kind::Warning);
  EXPECT_EQ(prompts[2].title, QStringLiteral("Diagnostic bundle"));
  const QString opening = QStringLiteral("Could not save %1: ").arg(QDir::toNativeSeparators(target));
  // The text must be longer than its opening: a reason has to follow the colon, not just the name
  // of the file.
  EXPECT_TRUE(prompts[2].text.startsWith(opening) && prompts[2].text.size() > opening.size())
      << prompts[2].text.toStdString();
  EXPECT_FALSE(prompts[2].text.startsWith(QStringLiteral("Saved")));
  EXPECT_FALSE(QFileInfo::exists(target));
  EXPECT_TRUE(QFileInfo(folder).isFile());
  EXPECT_TRUE(save->isEnabled());
  // An empty reason means that nothing stands in the way of another save, which agrees with the
  // button being enabled again.
  EXPECT_EQ(page->saveBundleBlockedReason(), QString());
  hub.setDiagnosticRecording(false);
  QFile::remove(folder);
}

// In basic mode: an answer to this station's signal-report request reads as
// a sentence on an answer row; a frame whose file envelope would not decode
// is hidden with the damaged rows and shown, when asked, as unreadable; a
// selected row shows its facts above its action strip.
TEST_F(ChannelPageTest, AnswersUnreadableRowsAndFactsOnThePage) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  log().append({feedtest::fsqCopy(now - 3000, 0, "w2xyz", "k1abc", "snr=+6 dB", 3, std::nullopt),
                feedtest::fsqCopy(now - 2000, 0, "ve3abc", "k1abc", "zvkf1:notanenvelope", 3, std::nullopt)});
  open();
  ChannelFeedView* feed = page->feedView();
  const ChannelFeedModel* model = feed->feedModel();
  const auto rowWith = [model](const QString& text) {
    for (int i = 0; i < model->rowCount(); ++i)
      if (model->row(i).text == text) return i;
    return -1;
  };
  // The stored text is "snr=+6 dB"; the row turns it into a sentence with the sender in capitals
  // and the plus sign dropped.
  const int answerRow = rowWith(QStringLiteral("W2XYZ heard you at 6 dB"));
  ASSERT_GE(answerRow, 0);
  EXPECT_EQ(model->row(answerRow).control, ChannelControlKind::answer);
  EXPECT_EQ(feed->feedDelegate()->layoutFor(model->row(answerRow), feed->viewport()->width())->controlLabel,
            QStringLiteral("W2XYZ heard you at 6 dB"));
  EXPECT_EQ(page->hiddenDamagedCount(), 1);
  // The count of one hidden row and the absent text belong together: the broken envelope is known
  // to the page but not drawn until the box is ticked.
  EXPECT_LT(rowWith(QStringLiteral("file (unreadable)")), 0);
  auto* damaged = child<QCheckBox>(QStringLiteral("channelShowDamaged"));
  QTest::mouseClick(damaged, Qt::LeftButton, {}, QPoint(8, damaged->height() / 2));
  ASSERT_TRUE(damaged->isChecked());
  int unreadable = -1;
  // Searched by result and not by text, so the row is found however its text is worded.
  for (int i = 0; i < model->rowCount(); ++i)
    if (model->row(i).result == QStringLiteral("Unreadable")) unreadable = i;
  ASSERT_GE(unreadable, 0);
  EXPECT_TRUE(model->row(unreadable).damaged);
  EXPECT_EQ(model->row(unreadable).route, QStringLiteral("VE3ABC \u2192 you"));

  select(model->row(rowWith(QStringLiteral("W2XYZ heard you at 6 dB"))).id);
  // The row is looked up again, because showing the damaged rows changed the feed and the index
  // found at the start may now belong to another row.
  const int selected = rowWith(QStringLiteral("W2XYZ heard you at 6 dB"));
  ASSERT_TRUE(model->row(selected).details.valid);
  EXPECT_EQ(model->row(selected).details.kind, QStringLiteral("Answer"));
  const auto layout = feed->feedDelegate()->layoutFor(model->row(selected), feed->viewport()->width());
  ASSERT_TRUE(layout->factsLayout);
  EXPECT_TRUE(layout->factsLayout->text().contains(QStringLiteral("Kind: Answer"))) << layout->factsLayout->text().toStdString();
  ASSERT_NE(feed->actions(), nullptr);
  // The action strip is a real widget placed over the painted row, so the view has to finish its
  // layout and handle its events before the strip's geometry means anything.
  feed->settleLayout();
  QCoreApplication::processEvents();
  const QRect row = feed->visualRect(model->index(selected, 0));
  // The strip's place is given relative to the row, so the row's corner is added. The next check
  // puts its top edge below the bottom of the facts, so the two do not overlap.
  EXPECT_EQ(feed->actions()->geometry(), layout->actionsRect.translated(row.topLeft()));
  EXPECT_GT(feed->actions()->geometry().top(), layout->factsRect.translated(row.topLeft()).bottom());
  EXPECT_TRUE(page->grab().toImage().save(QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                                              .filePath(QStringLiteral("channel_page_answers.png"))));
}

}  // namespace
