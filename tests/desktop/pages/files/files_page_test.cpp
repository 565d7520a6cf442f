// The Files page offscreen, as the operator sees it: the transfer table's
// wording and row keeping, the carried group, the badge, the actions, the
// send box, the sharing section, the browse card and the activity log.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "core/services/file_library.h"
#include "core/services/zvk_file_transfer_manager.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/pages/files/transfer_progress.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/files/files_test_support.h"
#include "tests/desktop/pages/map/map_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

using keldrin::test::filesRow;
using keldrin::test::FilesHub;
using tandrel::desktop::AxTransferItem;
using tandrel::desktop::EngineController;
using tandrel::desktop::AxTransfersPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;

// A widget that is not found is recorded as a failure with its object name, and null still comes
// back, because gtest's ASSERT macros cannot be used in a function that returns a value. Callers
// use the result straight away, so the name and the type T must both match a widget on the page.
template <typename T>
T* child(const QWidget& page, const char* name) {
  T* w = page.findChild<T*>(QLatin1String(name));
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// The prompts the page asked, answered with `answer`.
struct Prompts {
  // The hook holds `this`, so the object has to stay where it was built for as long as the page
  // can ask something. With no `answer` given, each prompt is recorded and answered with Ok; an
  // empty std::function tests false, which is what selects that default.
  explicit Prompts(std::function<PromptAnswer(const PromptRequest&)> answer = {}) {
    tandrel::desktop::setPromptHook([this, answer](const PromptRequest& r) {
      asked.push_back(r);
      if (answer) return answer(r);
      PromptAnswer a;
      a.button = QMessageBox::Ok;
      return a;
    });
  }
  // The hook is one global setting, and this clears it rather than putting an earlier one back.
  // Two Prompts alive at the same time would therefore not nest: the second takes over the hook,
  // and whichever goes first leaves none in place.
  ~Prompts() { tandrel::desktop::setPromptHook(nullptr); }
  std::vector<PromptRequest> asked;
};

// Finds a row by the full key kept on its column 0 item, such as "transfer:zvkin-1", not by the
// bare id, which the tests read from Qt::UserRole. Rows without a column 0 item are passed over,
// and -1 means the key is not in the table, so callers check for a row of at least 0 before using
// it.
int rowOf(QTableWidget* t, const QString& key) {
  for (int r = 0; r < t->rowCount(); ++r) {
    if (t->item(r, 0) && t->item(r, 0)->data(tandrel::desktop::kRowKeyRole).toString() == key) return r;
  }
  return -1;
}

// Clicks as the operator would, through the view's own mouse handling. visualRect answers in
// viewport coordinates, so the event has to go to the viewport and not to the table, whose origin
// also takes in the headers.
void clickCell(QTableWidget* t, int row, int column) {
  const QRect rect = t->visualRect(t->model()->index(row, column));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, rect.center());
}

TEST(FilesPageWords, StateProgressRateRetriesAndLocation) {
  struct Case {
    const char* name;
    bool incoming;
    int state;
    bool paused;
    std::uint32_t confirmed, total, sent;
    std::uint8_t attempt, attempts;
    const char* stateText;
    const char* progress;
  };
  // The long progress form appears when an outgoing transfer has sent more than is confirmed: 6
  // sent and 4 confirmed of 10 gives "6 / 10 sent · 4 confirmed", while 4 and 4 gives "4 / 10".
  // Sent is capped at the total, so 12 of 10 reads 10. A total of 0 gives a dash. For state 0 the
  // attempt number decides: 2 of 5 is an offer being tried, 0 of 5 is still queued.
  const Case cases[] = {
      {"long form", false, 7, false, 4, 10, 6, 0, 0, "Sending", "6 / 10 sent · 4 confirmed"},
      {"short form", false, 7, false, 4, 10, 4, 0, 0, "Sending", "4 / 10"},
      {"incoming", true, 7, false, 4, 10, 0, 0, 0, "Receiving", "4 / 10"},
      {"sent past total", false, 7, false, 7, 10, 12, 0, 0, "Sending", "10 / 10 sent · 7 confirmed"},
      {"confirming", false, 3, false, 10, 10, 10, 0, 0, "Confirming", "10 / 10"},
      {"offering", false, 0, false, 0, 0, 0, 2, 5, "Offering… try 2 of 5", "-"},
      {"queued", false, 0, false, 0, 0, 0, 0, 5, "Queued", "-"},
      {"waiting", false, 1, false, 0, 10, 0, 0, 0, "Waiting", "0 / 10"},
      {"under way 2", true, 2, false, 1, 10, 0, 0, 0, "Receiving", "1 / 10"},
      {"under way 4", false, 4, false, 1, 10, 1, 0, 0, "Sending", "1 / 10"},
      {"paused", false, 7, true, 4, 10, 4, 0, 0, "Paused", "4 / 10"},
      {"failed", false, 5, false, 4, 10, 4, 0, 0, "Failed", "4 / 10"},
      {"cancelled", true, 6, false, 4, 10, 0, 0, 0, "Cancelled", "4 / 10"},
      {"verified", true, 8, false, 10, 10, 0, 0, 0, "Verified", "10 / 10"},
      {"retrying", false, 9, false, 4, 10, 4, 0, 0, "Retrying", "4 / 10"},
      {"unknown", false, 12, false, 4, 10, 4, 0, 0, "Unknown", "4 / 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AxTransferItem r = filesRow(QStringLiteral("x"), c.incoming, c.state);
    r.paused = c.paused;
    r.confirmedBlocks = c.confirmed;
    r.totalBlocks = c.total;
    r.sentBlocks = c.sent;
    r.attempt = c.attempt;
    r.attemptLimit = c.attempts;
    // The std::string on the left makes this a comparison of text. The expected words are UTF-8
    // char pointers, and two such pointers would be compared by address.
    EXPECT_EQ(AxTransfersPage::stateText(r).toStdString(), c.stateText);
    EXPECT_EQ(tandrel::desktop::transfer_progress_text(c.confirmed, c.total, c.sent, c.incoming).toStdString(),
              c.progress);
  }
  // The station is passed in lower case with blanks around it and must come out as W1AW in each
  // place. The arguments 4, 10, 6 and 2 are confirmed, total, sent and repeated frames; the last
  // of them adds the closing line of the tip.
  EXPECT_EQ(tandrel::desktop::transfer_progress_tip(4, 10, 6, 2, false, QStringLiteral(" w1aw ")),
            QStringLiteral("4 of 10 blocks acknowledged by W1AW; 6 transmitted by this station.\nW1AW acknowledges "
                           "the blocks it holds after each burst, so this count can trail the count on W1AW's own "
                           "screen.\n2 frame(s) sent more than once."));
  // An incoming transfer with no repeated frames has nothing to explain, so the tip is empty.
  EXPECT_TRUE(tandrel::desktop::transfer_progress_tip(4, 10, 4, 0, true, QStringLiteral("w1aw")).isEmpty());
  // A rate under a byte a second reads as it is, never rounded up to 1 B/s.
  const std::pair<double, const char*> rates[] = {{12.6, "13 B/s"}, {1.0, "1 B/s"},        {0.96, "1 B/s"},
                                                  {0.49, "0.5 B/s"}, {0.04, "0.04 B/s"},   {0.0042, "0.004 B/s"},
                                                  {0.0, "0 B/s"},    {1e-5, "under 0.001 B/s"}};
  // Below one byte a second the expected texts keep one significant digit: 0.49 reads 0.5, 0.0042
  // reads 0.004, and 0.96 comes out at 1. Zero is a real rate and reads "0 B/s", unlike the dash
  // for a rate that is not known.
  for (const auto& [rate, text] : rates) {
    EXPECT_EQ(tandrel::desktop::transfer_rate_text(rate), QString::fromUtf8(text)) << rate;
  }
  // A missing, negative, infinite or NaN rate all give the same dash. NaN needs its own case
  // because it compares false with every number, so a test such as `rate < 0` does not catch it.
  for (const std::optional<double> bad : {std::optional<double>(), std::optional<double>(-1.0),
                                          std::optional<double>(std::numeric_limits<double>::infinity()),
                                          std::optional<double>(std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_EQ(tandrel::desktop::transfer_rate_text(bad), QStringLiteral("-"));
  }
  EXPECT_TRUE(tandrel::desktop::transfer_rate_tip(true, QString()).contains("The sending station times"));
  AxTransferItem out = filesRow(QStringLiteral("o"), false, 7);
  // An outgoing transfer with no repeats shows a dash, and an incoming one shows an empty cell, so
  // the two cases stay apart in the Retries column.
  EXPECT_EQ(AxTransfersPage::retriesText(out), QStringLiteral("-"));
  out.retries = 3;
  EXPECT_EQ(AxTransfersPage::retriesText(out), QStringLiteral("3"));
  EXPECT_TRUE(AxTransfersPage::retriesText(filesRow(QStringLiteral("i"), true, 7)).isEmpty());
}

TEST(FilesPageWords, ALetterBodyReadIntoTheInboxSaysWhereItWent) {
  FilesHub h;
  AxTransferItem letter = filesRow(QStringLiteral("zvkin-1"), true, 8);
  // Purpose 1 marks the transfer as one carried for Mail, as the direction text at the end of this
  // test shows. The words about the Inbox depend on both this and the file at localPath being
  // gone, which is why the path points first at a file that was never made.
  letter.purpose = 1;
  letter.localPath = h.scratch.path().c_str() + QStringLiteral("/gone.txt");
  EXPECT_EQ(AxTransfersPage::consumedText(letter), QStringLiteral("Stored in Inbox"));
  EXPECT_TRUE(AxTransfersPage::folderTarget(letter).folder.isEmpty());
  // An empty file is enough here, since what counts is whether something exists at the path. Once
  // it does, the row goes back to showing its location and says nothing of the Inbox.
  QFile kept(h.scratch.path().c_str() + QStringLiteral("/kept.txt"));
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
  kept.close();
  letter.localPath = kept.fileName();
  EXPECT_TRUE(AxTransfersPage::consumedText(letter).isEmpty());
  EXPECT_EQ(AxTransfersPage::locationText(letter), QDir::toNativeSeparators(kept.fileName()));
  // An arrival still under way is placed in the incoming folder.
  EXPECT_EQ(AxTransfersPage::locationText(filesRow(QStringLiteral("i"), true, 7)),
            QDir::toNativeSeparators(tandrel::desktop::paths::incomingDir()));
  // An arrival in state 5, failed, that has no path of its own gets no location at all, while one
  // still under way is given the incoming folder.
  EXPECT_TRUE(AxTransfersPage::locationText(filesRow(QStringLiteral("f"), true, 5)).isEmpty());
  // On the page: the letter's row lies in the carried group, with its tooltip.
  letter.localPath = h.scratch.path().c_str() + QStringLiteral("/gone.txt");
  h.rows = {letter};
  AxTransfersPage& page = h.makePage();
  tandrel::desktop::AppSettings().setValue("files/carriedRowsExpanded", true);
  // The setting was written after the page was made, so the page has to read its settings again to
  // open the carried group. With the group folded the letter has no row of its own, and the search
  // below would give -1.
  page.reloadForProfile();
  QTableWidget* t = h.table();
  const int row = rowOf(t, QStringLiteral("transfer:zvkin-1"));
  ASSERT_GE(row, 0);
  EXPECT_EQ(t->item(row, 10)->text(), QStringLiteral("Stored in Inbox"));
  EXPECT_EQ(t->item(row, 10)->toolTip(),
            QStringLiteral("The letter this carried is in the Inbox. The file it arrived as has been removed."));
  EXPECT_EQ(t->item(row, 1)->text(), QStringLiteral("Incoming · Mail"));
}

TEST(FilesPageTable, TheSameListTwiceChangesNoItemTickOrCellWidget) {
  FilesHub h;
  h.rows = {filesRow("a", false, 7), filesRow("b", true, 7), filesRow("c", false, 0)};
  h.rows[0].active = true;
  h.rows[2].active = true;
  AxTransfersPage& page = h.makePage();
  QTableWidget* t = h.table();
  ASSERT_EQ(t->rowCount(), 3);
  // The tick goes on the middle row, "b", and is made before the spy on the model is attached,
  // because ticking emits dataChanged as well and would be counted as a change made by refresh.
  t->item(1, 0)->setCheckState(Qt::Checked);
  // Items are stored row by row with 11 to a row, so the item for row r and column c sits at r *
  // 11 + c. That makes items[6] the progress cell of the first row, which is compared again
  // further down. Comparing pointers shows that the items were kept and not replaced by new ones
  // with the same text.
  std::vector<QTableWidgetItem*> items;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 11; ++c) items.push_back(t->item(r, c));
  }
  QWidget* cancel = t->cellWidget(0, 9);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->objectName(), QStringLiteral("axFileRowCancelCell"));
  EXPECT_EQ(t->cellWidget(1, 9), nullptr);  // incoming: no Cancel
  // Taken after the page has been built and filled, so the counts below cover only the refreshes
  // made from here on.
  const std::uint64_t passes = page.tablePasses();
  QSignalSpy changed(t->model(), &QAbstractItemModel::dataChanged);
  page.refresh();
  page.refresh();
  EXPECT_EQ(page.tablePasses(), passes) << "an unchanged list costs no table pass";
  EXPECT_EQ(changed.count(), 0);
  std::size_t at = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 11; ++c) EXPECT_EQ(t->item(r, c), items[at++]) << r << "," << c;
  }
  EXPECT_EQ(t->cellWidget(0, 9), cancel);
  EXPECT_EQ(t->item(1, 0)->checkState(), Qt::Checked);
  // One row's progress moves: the pass runs, only that row is rewritten,
  // the items and the widget stay.
  h.rows[0].confirmedBlocks = 5;
  h.rows[0].sentBlocks = 5;
  page.refresh();
  EXPECT_EQ(page.tablePasses(), passes + 1);
  ASSERT_GT(changed.count(), 0);
  // The first two arguments of dataChanged are the top left and the bottom right index of the
  // changed area. Both must be in row 0, or a change reported over several rows would pass on its
  // first index alone.
  for (const QList<QVariant>& change : changed) {
    EXPECT_EQ(change.at(0).toModelIndex().row(), 0);
    EXPECT_EQ(change.at(1).toModelIndex().row(), 0);
  }
  EXPECT_EQ(t->item(0, 6)->text(), QStringLiteral("5 / 10"));
  EXPECT_EQ(t->item(0, 6), items[6]);
  EXPECT_EQ(t->cellWidget(0, 9), cancel);
  // A row leaves: the others keep their ticks.
  h.rows.erase(h.rows.begin());
  // With "a" gone, "b" moves from row 1 to row 0 and "c" from row 2 to row 1. The tick must move
  // with "b", so it has to be kept by transfer and not by row number.
  page.refresh();
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->item(0, 0)->data(Qt::UserRole).toString(), QStringLiteral("b"));
  EXPECT_EQ(t->item(0, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(t->item(1, 0)->checkState(), Qt::Unchecked);
  // An empty list: no rows and no horizontal scroll bar.
  h.rows.clear();
  page.refresh();
  EXPECT_EQ(t->rowCount(), 0);
  EXPECT_EQ(t->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

// A transfer row's folder is asked in every refresh while a file comes in:
// a settings write of this program held behind another program's lock does
// not stop the refresh (it held the window's turn for the writer's rewrite
// and syncs), and the folder the file gave before stands until it lands.
TEST(FilesPageTable, ARefreshDoesNotWaitForASettingsWriteBehindAnotherProgramsLock) {
  FilesHub h;
  h.rows = {filesRow("in", true, 7)};
  AxTransfersPage& page = h.makePage();
  QTableWidget* t = h.table();
  ASSERT_EQ(t->rowCount(), 1);
  // Asked once before the lock is taken, so that a folder read from free settings is there to
  // compare with. The same text must come back while the write is held and again after it has
  // landed.
  const QString folder = AxTransfersPage::locationText(h.rows[0]);
  ASSERT_FALSE(folder.isEmpty());
  const QString file = tandrel::desktop::paths::configFile();
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  // The write is queued while the other holder has the lock on the same file, so it cannot finish
  // and reads of that file stay pending. The setting itself has nothing to do with the folder; it
  // is only there to keep a write waiting.
  tandrel::desktop::writeSettingsBehind(
      file, {[](QSettings& s) { s.setValue(QStringLiteral("station/active_min"), 30); }});
  ASSERT_TRUE(tandrel::desktop::settingsReadsPending(file));
  const std::uint64_t passes = page.tablePasses();
  // A changed block count makes the refresh do a table pass. An unchanged list would skip the pass
  // and never ask for the row's folder, and the test would prove nothing.
  h.rows[0].confirmedBlocks = 5;
  page.refresh();
  // Read directly after the refresh, before any other check. If the lock is still held at this
  // point, the refresh came back without waiting for it to be let go.
  const bool refreshedWhileHeld = other.holding();
  EXPECT_TRUE(refreshedWhileHeld);
  EXPECT_EQ(page.tablePasses(), passes + 1);
  EXPECT_EQ(AxTransfersPage::locationText(h.rows[0]), folder);
  EXPECT_TRUE(tandrel::desktop::settingsReadsPending(file));
  // The lock is released before the writes are settled, so the queued write can get through. After
  // that no read of the file is pending, and the folder is asked for a last time from the settled
  // settings.
  other.release();
  tandrel::desktop::settleSettingsWrites(file);
  EXPECT_FALSE(tandrel::desktop::settingsReadsPending(file));
  EXPECT_EQ(AxTransfersPage::locationText(h.rows[0]), folder);
}

TEST(FilesPageTable, AnAx1200TransferAndItsStoredRecordShowAsOneRowInItsState) {
  using S = tandrel::transport::ax25::Ax25DeliveryState;
  FilesHub h;
  EngineController& hub = *h.hub;
  // The history of one file sent on AX1200 the way the session reported it,
  // and the record its reliable transfer filed at the end.
  const QString source = keldrin::test::engineFileToSend(QStringLiteral("survey.bin"), 500);
  ASSERT_FALSE(source.isEmpty());
  // The first argument, 41, is the request number. The row's id is built from it below, and each
  // delivery report carries it as request_id, which ties the reports to this row.
  hub.recordAxFileRow(41, QStringLiteral("W1AW-7"), QFileInfo(source), QString());
  // The page is built on the hub directly, since the rows here come from the hub's own records and
  // h.rows stays empty.
  AxTransfersPage page(&hub);
  page.resize(1200, 900);
  QTableWidget* t = page.findChild<QTableWidget*>(QStringLiteral("axTransferTable"));
  const QString rowId = QString::fromStdString(hub.runPrefix()) + QStringLiteral("ax-file-tx-41");
  // Hands one delivery report to the hub and refreshes the page at once, so each check that
  // follows sees the table as it stands after that report. The peer, object id and request number
  // stay the same throughout; only the state and the confirmed count change.
  const auto report = [&](S state, std::uint32_t confirmed) {
    tandrel::transport::ax25::Ax25DeliveryEvent e;
    e.peer = "W1AW-7";
    e.object_id = 0x0707;
    e.state = state;
    e.acknowledged_units = confirmed;
    e.total_units = 5;
    e.request_id = 41;
    hub.applyAxDelivery(e);
    page.refresh();
  };
  report(S::queued, 0);
  ASSERT_EQ(t->rowCount(), 1);
  EXPECT_EQ(t->item(0, 9)->text(), QStringLiteral("Queued"));
  report(S::in_progress, 2);
  EXPECT_EQ(t->item(0, 9)->text(), QStringLiteral("Sending")) << "the row follows the transfer";
  EXPECT_EQ(t->item(0, 6)->text(), QStringLiteral("2 / 5"));
  report(S::delivered, 5);
  tandrel::transport::ZvkFileTransferEvent done;
  done.type = tandrel::transport::ZvkFileTransferEventType::outgoing_completed;
  // The station is in lower case here and was "W1AW-7" in the reports. The stored record must
  // still be matched with the row, so case cannot count; the object id, the file name and the
  // number of blocks agree on both sides.
  done.station = "w1aw-7";
  done.file_name = "survey.bin";
  done.object_id = 0x0707;
  done.block_count = 5;
  done.blocks_done = 5;
  hub.recordZvkFileEvent(done, "ax1200", EngineController::FileEventSource{});
  // The hub's history does hold a stored record now, so the single row checked next comes from
  // joining it with the live row, not from the record being absent.
  ASSERT_EQ(hub.fileHistoryRecords().size(), 1U);
  page.refresh();
  ASSERT_EQ(t->rowCount(), 1) << "one transfer, one row";
  // The joined row keeps the key of the live row. A change of key would make it a different row to
  // the table, and a tick set during the transfer would be lost when it ended.
  EXPECT_EQ(t->item(0, 0)->data(tandrel::desktop::kRowKeyRole).toString(), QStringLiteral("transfer:") + rowId);
  EXPECT_EQ(t->item(0, 9)->text(), QStringLiteral("Verified"));
}

TEST(FilesPageTable, TheCarriedGroupFoldsAndItsChoiceSurvivesARestart) {
  FilesHub h;
  h.rows = {filesRow("plain", true, 7)};
  for (int i = 0; i < 3; ++i) {
    AxTransferItem r = filesRow(QStringLiteral("carried%1").arg(i), true, 7);
    // Purposes 1, 2 and 3 put the three rows in the carried group. The last of them is checked
    // below as "Incoming · Library".
    r.purpose = static_cast<std::uint8_t>(1 + i);
    h.rows.push_back(r);
  }
  h.makePage();
  QTableWidget* t = h.table();
  // One plain row and the group's heading. The three carried rows are folded by default, so the
  // heading alone stands for them and gives their number.
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->item(1, 0)->text(), QStringLiteral("▸  Carried for Mail, Forms and Library (3)"));
  // The heading is one cell across all 11 columns and has no tick box, so it cannot be picked for
  // an action as if it were a transfer.
  EXPECT_EQ(t->columnSpan(1, 0), 11);
  EXPECT_FALSE(t->item(1, 0)->flags() & Qt::ItemIsUserCheckable);
  clickCell(t, 1, 0);
  ASSERT_EQ(t->rowCount(), 5);
  EXPECT_EQ(t->item(1, 0)->text(), QStringLiteral("▾  Carried for Mail, Forms and Library (3)"));
  EXPECT_EQ(t->item(2, 0)->data(Qt::UserRole).toString(), QStringLiteral("carried0"));
  EXPECT_EQ(t->item(4, 1)->text(), QStringLiteral("Incoming · Library"));
  EXPECT_TRUE(tandrel::desktop::AppSettings().value("files/carriedRowsExpanded").toBool());
  // A new page (a restart) opens with the group as it was left.
  h.makePage();
  // The table is fetched again through the hub helper because `t` was taken from the page before.
  // The count of 5 is one plain row, the heading and three carried rows, open without a click.
  EXPECT_EQ(h.table()->rowCount(), 5);
  clickCell(h.table(), 1, 0);
  EXPECT_EQ(h.table()->rowCount(), 2);
  h.makePage();
  EXPECT_EQ(h.table()->rowCount(), 2);
  // No carried transfer: no group row.
  h.rows.resize(1);
  // Only the plain row is left, and a group with nothing in it must not leave its heading behind.
  h.page->refresh();
  EXPECT_EQ(h.table()->rowCount(), 1);
}

TEST(FilesPageTable, BadNamesShowAsTextAndParityIsTold) {
  FilesHub h;
  AxTransferItem r = filesRow("evil", true, 7);
  // U+202E turns the direction of the text after it, and U+200B has no width, so either could make
  // a name look like another. The tags and the entity in the file name are there for the opposite
  // reason: they must be shown as typed and not be read as rich text.
  r.peer = QStringLiteral("w1aw\u202e");
  r.fileName = QStringLiteral("<b>bold</b>\u200b&amp;.txt");
  r.parityRecovered = true;
  h.rows = {r};
  h.makePage();
  QTableWidget* t = h.table();
  EXPECT_EQ(t->item(0, 2)->text(), tandrel::desktop::visibleName(QStringLiteral("W1AW\u202e")));
  EXPECT_FALSE(t->item(0, 2)->text().contains(QChar(0x202e)));
  EXPECT_FALSE(t->item(0, 4)->text().contains(QChar(0x200b)));
  EXPECT_TRUE(t->item(0, 4)->text().startsWith(QStringLiteral("<b>bold</b>")));
  // Starts at 1 because column 0 holds the tick box. The note about parity has to be on every
  // other cell, so it is found wherever the pointer rests on the row.
  for (int c = 1; c < 11; ++c) {
    EXPECT_TRUE(t->item(0, c)->toolTip().contains("Reed-Solomon parity recovered at least one block.")) << c;
  }
}

TEST(FilesPageBadge, TheTallyCountsUnseenArrivalsAndMarksNewRows) {
  using tandrel::desktop::FilesBadgeTally;
  // One moment is used for every call, which makes the order of finish times exact. The state is
  // seeded at this time, and an arrival counts as old or new by which side of it its finish time
  // falls.
  const auto now = std::chrono::system_clock::now();
  const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  FilesBadgeTally tally;
  tally.arrivals = {{"old1", nowMs - 5000}, {"old2", nowMs - 4000}};
  auto result = tally.finish(false, now);  // the first tally seeds: everything so far is seen
  EXPECT_EQ(result.unread, 0);
  EXPECT_TRUE(result.newIds.isEmpty());
  EXPECT_TRUE(tally.seenState.seeded);
  EXPECT_EQ(tally.seenState.seen.size(), 2);
  tally.changed = false;
  // "fresh" ends 10 ms after the seeding and is the only one counted. "before" ended a minute
  // ahead of it and goes straight to the seen ids, although this is the first tally to list it.
  tally.arrivals = {{"old1", nowMs - 5000}, {"fresh", nowMs + 10}, {"before", nowMs - 60000}};
  result = tally.finish(false, now);
  EXPECT_EQ(result.unread, 1);
  EXPECT_EQ(result.newIds, QSet<QString>({"fresh"}));
  EXPECT_TRUE(tally.seenState.seen.contains("before"));  // finished before the seeding: never counted
  // The arrivals are set again before each finish, as a new tally would gather them from the rows.
  // Passing true stands for a page being looked at: the unread count falls to 0, yet the id stays
  // marked as new for this visit.
  tally.arrivals = {{"fresh", nowMs + 10}};
  result = tally.finish(true, now);  // looked at: seen, and new for the rest of the visit
  EXPECT_EQ(result.unread, 0);
  EXPECT_EQ(result.newIds, QSet<QString>({"fresh"}));
  tally.arrivals = {{"fresh", nowMs + 10}};
  EXPECT_EQ(tally.finish(false, now).newIds, QSet<QString>({"fresh"}));
  // Emptying this set is what ends a visit. "fresh" is already among the seen ids, so with the
  // visit over nothing keeps it marked as new.
  tally.seenThisVisit.clear();
  tally.arrivals = {{"fresh", nowMs + 10}};
  EXPECT_TRUE(tally.finish(false, now).newIds.isEmpty());
}

TEST(FilesPageBadge, AHiddenPageCountsOnlyPlainFinishedArrivals) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  ASSERT_FALSE(page.isVisible());
  // Five seconds ahead, so these rows finish after the seeding done when the page was made. Rows
  // that ended earlier would be taken as seen, and the count would be 0 whatever their kind.
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(5);
  AxTransferItem letter = filesRow("letter", true, 8, later);
  letter.purpose = 1;
  // Only "file" may be counted. Each of the others fails on one point: "out" is outgoing, "failed"
  // did not complete, and the letter was carried for Mail.
  h.rows = {filesRow("file", true, 8, later), filesRow("out", false, 8, later), filesRow("failed", true, 5, later),
            letter};
  QSignalSpy counts(&page, &AxTransfersPage::unreadFileCountChanged);
  const std::uint64_t passes = page.tablePasses();
  page.noteSnapshot();
  ASSERT_EQ(counts.count(), 1);
  EXPECT_EQ(counts.back().at(0).toInt(), 1);
  EXPECT_EQ(page.tablePasses(), passes) << "a hidden page's snapshot is the badge only";
  // The four rows are in the list, but the table is still empty, because a hidden page leaves the
  // table alone and works out only the count.
  EXPECT_EQ(h.table()->rowCount(), 0);
  page.noteSnapshot();
  EXPECT_EQ(counts.count(), 2);  // every refresh announces, changed or not
  // The seen file holds its seeding line on disk.
  QFile seen(tandrel::desktop::paths::historyDir() + "/files_seen.jsonl");
  ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
  EXPECT_TRUE(seen.readLine().startsWith("{\"seeded_at\":"));
}

TEST(FilesPageBadge, AnArrivalSeenOnThePageStaysNewUntilTheOperatorLeavesIt) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  page.show();
  page.activateWindow();
  QApplication::setActiveWindow(&page);
  // The rest of the test means something only when the page takes itself as looked at, and being
  // shown is not enough offscreen, so it is also made the active window. ASSERT stops here if that
  // did not work.
  ASSERT_TRUE(page.lookedAt());
  QSignalSpy counts(&page, &AxTransfersPage::unreadFileCountChanged);
  h.rows = {filesRow("fresh", true, 8, std::chrono::system_clock::now() + std::chrono::seconds(5))};
  page.noteSnapshot();
  EXPECT_EQ(counts.back().at(0).toInt(), 0) << "looked at: never counted";
  QTableWidget* t = h.table();
  EXPECT_EQ(t->item(0, 1)->font().weight(), QFont::Bold);
  EXPECT_FALSE(t->item(0, 1)->icon().isNull());
  page.noteSnapshot();
  EXPECT_EQ(t->item(0, 1)->font().weight(), QFont::Bold) << "new for the rest of the visit";
  // Hiding the page ends the visit, and showing it again starts another. The same row must then be
  // back to normal weight with no icon, although its data has not changed.
  page.hide();  // the operator goes to another page
  page.show();
  EXPECT_EQ(t->item(0, 1)->font().weight(), QFont::Normal);
  EXPECT_TRUE(t->item(0, 1)->icon().isNull());
  EXPECT_FALSE(t->item(0, 1)->toolTip().startsWith("New since"));
}

// qInstallMessageHandler takes a plain function pointer, so the handler cannot capture the test's
// list and reaches it through this global. It is set only while that handler is installed.
QStringList* gFilesWarnings = nullptr;

TEST(FilesPageBadge, ASeenStateThatCannotBeSavedWarnsOnceAndTheBadgeStillCounts) {
  FilesHub h;
  // A folder where the file should be: every save fails.
  ASSERT_TRUE(QDir().mkpath(tandrel::desktop::paths::historyDir() + "/files_seen.jsonl"));
  QStringList warnings;
  gFilesWarnings = &warnings;
  // Only the warning about saving is kept, so an unrelated Qt warning cannot upset the count. The
  // handler that was there before is returned and has to be put back at the end of the test.
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
    if (type == QtWarningMsg && m.startsWith("Files: could not save")) gFilesWarnings->push_back(m);
  });
  AxTransfersPage& page = h.makePage();
  QSignalSpy counts(&page, &AxTransfersPage::unreadFileCountChanged);
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(5);
  h.rows = {filesRow("one", true, 8, later)};
  page.noteSnapshot();
  h.rows.push_back(filesRow("two", true, 8, later));
  page.noteSnapshot();
  // The old handler goes back before the pointer is cleared. In the other order, a warning
  // arriving between the two lines would be pushed through a null pointer. Both come before the
  // checks, because an ASSERT that fails leaves the test at once.
  qInstallMessageHandler(previous);
  gFilesWarnings = nullptr;
  EXPECT_EQ(counts.back().at(0).toInt(), 2);
  // Both snapshots bring something to save and every save fails, yet the operator is warned once.
  // The badge does not depend on the file: it counts both arrivals from memory.
  ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
  EXPECT_TRUE(warnings[0].endsWith(QDir::toNativeSeparators(tandrel::desktop::paths::historyDir() + "/files_seen.jsonl")));
}

TEST(FilesPageBadge, ASeenStateWhoseSaveFailedIsSavedWholeByTheRetryFiveSecondsLater) {
  using namespace std::chrono_literals;
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  const QString path = tandrel::desktop::paths::historyDir() + QStringLiteral("/files_seen.jsonl");
  ASSERT_TRUE(QFileInfo::exists(path)) << "the first refresh seeds the state and saves it";
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> waits;
  // In place of a real timer, the wait and its callback are put in a list. The test can then read
  // the length of the wait and run the retry when it likes, without waiting five seconds.
  page.startRetryTimer = [&waits](std::chrono::milliseconds wait, std::function<void()> then) {
    waits.emplace_back(wait, std::move(then));
  };
  const auto fire = [&waits] {
    // The callback is moved out and its entry erased before it runs, because a retry that fails
    // adds a new wait to the same vector. Running it in place would let that growth move or
    // destroy the function being executed.
    auto retry = std::move(waits.front().second);
    waits.erase(waits.begin());
    retry();
  };
  // A folder where the file goes: every save fails until it is gone.
  ASSERT_TRUE(QFile::remove(path));
  // A folder with the file's own name makes each save fail whatever the user's rights are. The
  // seeded file had to be removed first, or the folder could not be made.
  ASSERT_TRUE(QDir().mkpath(path));
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  // Arrivals finished before the state was seeded turn seen at once: a change to save.
  const auto earlier = std::chrono::system_clock::now() - 1h;
  h.rows = {filesRow("old-one", true, 8, earlier)};
  page.noteSnapshot();
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].first, 5000ms);
  // A second change while a retry is waiting fails to save as well. It must not start a second
  // wait; its id is held in memory and goes out with the retry already waiting.
  h.rows.push_back(filesRow("old-two", true, 8, earlier));
  page.noteSnapshot();
  EXPECT_EQ(waits.size(), 1U) << "one retry waits at a time";
  fire();
  ASSERT_EQ(waits.size(), 1U) << "a retry that fails waits again";
  EXPECT_EQ(waits[0].first, 5000ms);
  ASSERT_TRUE(QDir(path).removeRecursively());
  // With the folder gone this retry succeeds, so it adds no new wait and the list stays empty.
  fire();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(waits.empty()) << "the first success ends the retries";
  // The file holds the whole state, line by line.
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // Each line is a JSON object of its own, holding either the time of seeding or one seen id. The
  // file that held the seeding line was deleted above, so finding that line again shows that the
  // retry wrote the whole state and not just the changes that had failed.
  bool seeded = false;
  QStringList seen;
  while (!saved.atEnd()) {
    const QByteArray line = saved.readLine().trimmed();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    if (doc.object().value(QStringLiteral("seeded_at")).isDouble()) seeded = true;
    if (doc.object().contains(QStringLiteral("seen"))) seen.push_back(doc.object().value(QStringLiteral("seen")).toString());
  }
  EXPECT_TRUE(seeded);
  EXPECT_EQ(seen, QStringList({QStringLiteral("old-one"), QStringLiteral("old-two")}));
  // Later changes save at once.
  h.rows.push_back(filesRow("old-three", true, 8, earlier));
  page.noteSnapshot();
  EXPECT_TRUE(waits.empty());
  // Read back through a new store object, so the id is known to be on disk and not only in the
  // page's memory.
  EXPECT_TRUE(tandrel::desktop::FilesSeenStore(path).load().seen.contains(QStringLiteral("old-three")));
}

TEST(FilesPageActions, ButtonsFollowTheTickedRows) {
  FilesHub h;
  AxTransferItem running = filesRow("running", false, 7);
  running.active = true;
  AxTransferItem paused = filesRow("paused", false, 7);
  paused.active = true;
  paused.paused = true;
  AxTransferItem in = filesRow("in", true, 8);
  in.localPath = h.scratch.path().c_str() + QStringLiteral("/in.txt");
  // A file still coming in, as the hub words a live transfer: the engine
  // holds it, yet nothing here pauses, resumes or cancels it.
  tandrel::transport::ZvkFileTransferSnapshot live;
  // Built by the same conversion the desktop uses for live transfers, so the row carries the flags
  // such a transfer really gets. The ASSERT below makes sure that it is incoming and active, the
  // combination this case is about.
  live.active = true;
  live.station = "w1aw";
  live.file_name = "coming.txt";
  live.local_path = (h.scratch.path() / "coming.txt").string();
  live.block_count = 10;
  live.blocks_done = 3;
  AxTransferItem coming = tandrel::desktop::zvk_live_transfer_item(live, std::chrono::system_clock::now());
  coming.id = QStringLiteral("coming");
  ASSERT_TRUE(coming.incoming && coming.active && !coming.paused);
  h.rows = {running, paused, in, coming};
  AxTransfersPage& page = h.makePage();
  QTableWidget* t = h.table();
  auto* pause = child<QToolButton>(page, "axFilePauseButton");
  auto* resume = child<QToolButton>(page, "axFileResumeButton");
  auto* cancel = child<QToolButton>(page, "axFileCancelButton");
  auto* remove = child<QToolButton>(page, "axFileDeleteButton");
  auto* open = child<QToolButton>(page, "axFileOpenFolderButton");
  struct Case {
    std::vector<int> ticked;
    bool pause, resume, cancel, remove, open;
  };
  // The numbers are rows: 0 running, 1 paused, 2 finished and incoming, 3 coming in. A button is
  // enabled when at least one ticked row can use it, so {0, 1} allows Pause for row 0 and Resume
  // for row 1. {1, 3} gets Open folder from row 3 alone and Cancel from row 1 alone, since an
  // incoming row has no Cancel.
  const Case cases[] = {
      {{}, false, false, false, false, false},
      {{2}, false, false, false, true, true},
      {{3}, false, false, false, true, true},
      {{2, 3}, false, false, false, true, true},
      {{0}, true, false, true, true, false},
      {{0, 1}, true, true, true, true, false},
      {{1, 3}, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    for (int r = 0; r < 4; ++r) {
      // Every row is set in each case, to ticked or unticked, so no tick is carried over from the
      // case before.
      const bool tick = std::find(c.ticked.begin(), c.ticked.end(), r) != c.ticked.end();
      t->item(r, 0)->setCheckState(tick ? Qt::Checked : Qt::Unchecked);
    }
    EXPECT_EQ(pause->isEnabled(), c.pause);
    EXPECT_EQ(resume->isEnabled(), c.resume);
    EXPECT_EQ(cancel->isEnabled(), c.cancel);
    EXPECT_EQ(remove->isEnabled(), c.remove);
    EXPECT_EQ(open->isEnabled(), c.open);
  }
}

// The note under the table names what its row's Cancel was for, in the
// words the waiting traffic uses, then the outcome; a row gone from the
// engine's list before the click leaves the file unnamed, not blanks.
TEST(FilesPageActions, ARowsCancelNoteNamesTheFileAndTheStation) {
  FilesHub h;
  struct Case {
    const char* id;
    bool rowStays;
    const char* note;
  };
  const Case cases[] = {
      {"queued", true, "File queued.txt to W1AW: Already finished"},
      {"dropped", false, "File: Already finished"},
  };
  for (const Case& c : cases) {
    AxTransferItem queued = filesRow(QLatin1String(c.id), false, 0);
    queued.active = true;
    h.rows = {queued};
    AxTransfersPage& page = h.makePage();
    QTableWidget* t = h.table();
    ASSERT_EQ(t->rowCount(), 1);
    QWidget* cell = t->cellWidget(0, 9);
    ASSERT_NE(cell, nullptr);
    auto* rowCancel = cell->findChild<QToolButton*>(QStringLiteral("axFileRowCancel"));
    ASSERT_NE(rowCancel, nullptr);
    // The list is emptied after the button has been found and without a refresh, so the row is
    // still on screen while the transfer is gone from the list. The click then has no row to take
    // a name from, and the note says just "File".
    if (!c.rowStays) h.rows.clear();
    rowCancel->click();
    auto* note = child<QLabel>(page, "axFileCancelNote");
    EXPECT_FALSE(note->isHidden()) << c.note;
    EXPECT_EQ(note->text(), QLatin1String(c.note));
    // The pictures are made only for the case with a named file. They are saved in the folder
    // named by KELDRIN_BINARY_DIR, or in the temporary folder when that is not set.
    if (!c.rowStays) continue;
    page.show();
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
    for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
      page.resize(size);
      QApplication::processEvents();
      EXPECT_TRUE(page.grab().save(dir + QStringLiteral("/files_cancel_note_%1x%2.png").arg(size.width()).arg(size.height())));
    }
  }
}

TEST(FilesPageActions, OpenFolderOpensEachFolderOnceAndWarnsOfMissingFiles) {
  FilesHub h;
  const QString dir = h.scratch.path().c_str() + QStringLiteral("/got");
  QDir().mkpath(dir);
  // Only these two files are made. "moved" then has a folder but no file, and "gone" has neither,
  // which gives the two different warnings further down.
  for (const char* name : {"one.txt", "two.txt"}) {
    QFile f(dir + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  AxTransferItem one = filesRow("one", true, 8);
  one.localPath = dir + "/one.txt";
  AxTransferItem two = filesRow("two", true, 8);
  two.localPath = dir + "/two.txt";
  AxTransferItem moved = filesRow("moved", true, 8);
  moved.localPath = dir + "/moved.txt";
  AxTransferItem gone = filesRow("gone", true, 8);
  gone.localPath = h.scratch.path().c_str() + QStringLiteral("/nowhere/gone.txt");
  h.rows = {one, two, moved, gone};
  AxTransfersPage& page = h.makePage();
  QStringList opened;
  // Replaces the call that would open a folder on the desktop, so the test only notes which
  // folders were asked for.
  page.openFolder = [&](const QString& f) { opened.push_back(f); };
  Prompts prompts;
  page.openFoldersFor({"one", "two"});
  EXPECT_EQ(opened, QStringList({QFileInfo(dir).absoluteFilePath()}));
  EXPECT_TRUE(prompts.asked.empty());
  opened.clear();
  // The folder still exists, so it is opened even though the file is not in it, and one prompt
  // tells the operator that the file is gone.
  page.openFoldersFor({"moved"});
  EXPECT_EQ(opened.size(), 1);
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_TRUE(prompts.asked[0].text.startsWith("This file is no longer there:"));
  opened.clear();
  page.openFoldersFor({"gone"});
  EXPECT_TRUE(opened.isEmpty());
  ASSERT_EQ(prompts.asked.size(), 2U);
  EXPECT_TRUE(prompts.asked[1].text.endsWith(" The folder is gone as well, so there is nothing to open."));
}

TEST(FilesPageActions, DeleteAsksOnceAndRefusesARunningTransfer) {
  FilesHub h;
  h.rows = {filesRow("a", true, 8), filesRow("b", true, 8), filesRow("c", false, 7)};
  AxTransfersPage& page = h.makePage();
  QTableWidget* t = h.table();
  for (int r = 0; r < 3; ++r) t->item(r, 0)->setCheckState(Qt::Checked);
  // Only the question is answered with Yes, which lets the removal go ahead. The refusals that
  // follow are plain messages, and Ok closes them.
  Prompts prompts([](const PromptRequest& r) {
    PromptAnswer a;
    a.button = r.kind == PromptRequest::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
    return a;
  });
  child<QToolButton>(page, "axFileDeleteButton")->click();
  ASSERT_GE(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].kind, PromptRequest::Kind::Question);
  EXPECT_EQ(prompts.asked[0].text,
            QStringLiteral("Remove these 3 entries from the list?\n\na.txt\nb.txt\nc.txt\n\nThe files themselves stay "
                           "on disk."));
  // None of the made-up rows is stored: each is refused on its own.
  ASSERT_EQ(prompts.asked.size(), 4U);
  // One question and three refusals make four prompts, so index 3 belongs to "c", the last row. It
  // is in state 7, still under way, and gets the words about cancelling first.
  EXPECT_EQ(prompts.asked[3].text,
            QStringLiteral("That transfer is still running. Cancel it first, then delete the entry it leaves "
                           "behind."));
}

TEST(FilesPageSend, TheDestinationsAreHeardStationsOnceEachWithoutTheOwnStation) {
  FilesHub h;
  tandrel::MultiChannelSnapshot snapshot;
  const auto now = tandrel::WallTime(std::chrono::system_clock::now().time_since_epoch());
  // Five calls give three names: "w1aw" and "W1AW" are one station, and AB1CD is the station's own
  // call. What is left is listed in upper case and sorted, with the digit ahead of the letters.
  for (const char* call : {"w1aw", "W1AW", "k1abc", "AB1CD", "2e0xyz"}) {
    snapshot.heard.push_back(keldrin::test::heardStation(call, now));
  }
  h.hub->setFsqSnapshotForTest(snapshot);
  AxTransfersPage& page = h.makePage();
  auto* box = child<QComboBox>(page, "axFileDestination");
  QStringList names;
  for (int i = 0; i < box->count(); ++i) names.push_back(box->itemText(i));
  EXPECT_EQ(names, QStringList({"2E0XYZ", "K1ABC", "W1AW"}));
  box->setCurrentText("n0call");
  // Attached after a name has been typed into the box. A refresh that filled the list again would
  // insert rows here and could also wipe out what the operator was typing.
  QSignalSpy inserted(box->model(), &QAbstractItemModel::rowsInserted);
  page.refresh();
  EXPECT_EQ(inserted.count(), 0) << "the same names are not put in again";
  EXPECT_EQ(box->currentText(), QStringLiteral("n0call"));
  // "allcall" is not one station a file can be sent to, so the typed name stays. A real call then
  // replaces it, in the upper case form of the list.
  page.prepareFor("allcall");
  EXPECT_EQ(box->currentText(), QStringLiteral("n0call"));
  page.prepareFor("k1abc");
  EXPECT_EQ(box->currentText(), QStringLiteral("K1ABC"));
}

TEST(FilesPageSend, ARefusalIsShownInTheEnginesWordsAndTheFileStays) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  QString reason;
  ASSERT_FALSE(h.hub->zvkFileSendAvailable(&reason));
  EXPECT_EQ(child<QLabel>(page, "axFilePolicyLabel")->text(), reason);
  const QString file = h.scratch.path().c_str() + QStringLiteral("/note.txt");
  // Only the file dialog gets a value. The file is never created, because the page needs no more
  // than a path for this, and the refusal comes from the engine having no radio.
  Prompts prompts([&](const PromptRequest& r) {
    PromptAnswer a;
    a.button = QMessageBox::Ok;
    if (r.kind == PromptRequest::Kind::OpenFile) a.value = file;
    return a;
  });
  child<QToolButton>(page, "axFileBrowseButton")->click();
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Choose a file to send"));
  EXPECT_EQ(prompts.asked[0].initial, tandrel::desktop::paths::filesDir());
  EXPECT_EQ(child<QLineEdit>(page, "axFilePath")->text(), QDir::toNativeSeparators(file));
  child<QComboBox>(page, "axFileDestination")->setCurrentText("W1AW");
  EXPECT_FALSE(child<QPushButton>(page, "axFileSendButton")->isEnabled());  // no radio
  // click() does nothing on a disabled button, so the signal is raised directly. This runs the
  // send handler and reaches the refusal that a disabled button would otherwise keep out of sight.
  QMetaObject::invokeMethod(child<QPushButton>(page, "axFileSendButton"), "clicked");
  ASSERT_EQ(prompts.asked.size(), 2U);
  EXPECT_EQ(prompts.asked[1].title, QStringLiteral("Send file"));
  QString refusal;
  // The same send is made on the hub itself to get the engine's own reason. Comparing with that,
  // and not with fixed words, checks that the page passes the text on unchanged.
  h.hub->sendZvkFile("W1AW", file, &refusal);
  EXPECT_EQ(prompts.asked[1].text, refusal);
  EXPECT_EQ(child<QLineEdit>(page, "axFilePath")->text(), QDir::toNativeSeparators(file));
}

TEST(FilesPageSend, AFullQueueOffersToReviewWhatIsWaiting) {
  FilesHub h;
  h.hub->stop();
  tandrel::desktop::RadioConfig config = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  config.technology = tandrel::desktop::RadioTechnology::Ax1200;
  config.presenceEnabled = false;
  // With room for one file, the first is queued and the second refused, so two files are enough to
  // reach the limit.
  config.maxOutgoingFiles = 1;
  h.hub->start(config);
  ASSERT_TRUE(h.hub->running());
  // Two messages are queued ahead of the files, so the refusal has something other than a file to
  // name first. An empty string from sendMessage means that the message was accepted.
  for (const char* to : {"Q1AAA", "Q2BBB"}) {
    ASSERT_EQ(h.hub->sendMessage(to, "hello", false, std::nullopt, QString(), std::nullopt), QString());
  }
  AxTransfersPage& page = h.makePage();
  const QString folder = h.scratch.path().c_str() + QStringLiteral("/outgoing");
  QDir().mkpath(folder);
  // The prompt handler holds this by reference, so changing it before each press of Browse picks
  // the next file without setting a new hook.
  QString chosen;
  for (const char* name : {"one.txt", "two.txt"}) {
    QFile f(folder + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a file to send\n");
  }
  Prompts prompts([&](const PromptRequest& r) {
    PromptAnswer a;
    // The refusal box's own action stands as Yes.
    a.button = r.kind == PromptRequest::Kind::Warning ? QMessageBox::Yes : QMessageBox::Ok;
    if (r.kind == PromptRequest::Kind::OpenFile) a.value = chosen;
    return a;
  });
  auto* path = child<QLineEdit>(page, "axFilePath");
  auto* send = child<QPushButton>(page, "axFileSendButton");
  child<QComboBox>(page, "axFileDestination")->setCurrentText("Q9ABC");
  chosen = folder + QStringLiteral("/one.txt");
  child<QToolButton>(page, "axFileBrowseButton")->click();
  ASSERT_TRUE(send->isEnabled());
  send->click();
  EXPECT_EQ(path->text(), QString()) << "the first file is queued";
  chosen = folder + QStringLiteral("/two.txt");
  child<QToolButton>(page, "axFileBrowseButton")->click();
  const std::size_t before = prompts.asked.size();
  send->click();
  ASSERT_EQ(prompts.asked.size(), before + 1);
  // A reference into the list of prompts. It stays valid only while no further prompt is recorded,
  // as a new entry may move the vector's storage.
  const PromptRequest& box = prompts.asked.back();
  EXPECT_EQ(box.title, QStringLiteral("Send file"));
  EXPECT_TRUE(box.text.startsWith(QStringLiteral("Too many files are already waiting to go out on AX1200. Try again "
                                                 "when some have been sent.\n\nWaiting now:\n  \u2022 Message to ")))
      << box.text.toStdString();
  EXPECT_EQ(box.items, QStringList{QStringLiteral("Review waiting\u2026")});
  EXPECT_EQ(path->text(), QDir::toNativeSeparators(chosen)) << "a refused file stays in the box";
  // Taking the offer opens everything waiting.
  const auto dialogs = page.window()->findChildren<tandrel::desktop::WaitingTrafficDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  EXPECT_EQ(dialogs.front()->windowTitle(), QStringLiteral("Waiting to send"));
  // The two messages, and the file queued before: it can be taken back too.
  auto* waiting = dialogs.front()->findChild<QTableWidget*>("waitingTable");
  // Two messages and "one.txt" make three rows. The refused file is not among them, since it was
  // never queued.
  ASSERT_EQ(waiting->rowCount(), 3);
  EXPECT_EQ(waiting->item(2, 0)->text(), QStringLiteral("File one.txt"));
  EXPECT_EQ(waiting->item(2, 1)->text(), QStringLiteral("Q9ABC"));
}

TEST(FilesPageSharing, ControlsLoadWithoutWritingAndSaveWhatIsChanged) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  page.show();
  EXPECT_TRUE(child<QFrame>(page, "sharingEmptyState")->isVisible());
  EXPECT_FALSE(child<QFrame>(page, "sharedFilesSection")->isVisible());
  EXPECT_EQ(page.findChildren<QLabel*>("cardNote").size() >= 3, true);
  EXPECT_EQ(child<QPushButton>(page, "filesShareAction")->text(), QStringLiteral("Share files: Off"));
  page.refreshSharing();
  // Setting the controls from the stored settings can emit their change signals. If those were
  // saved, the defaults would be written as if the operator had chosen them, so after loading none
  // of these keys may exist.
  for (const char* key : {"library/enabled", "library/audience", "library/auto", "library/publish_mode"}) {
    EXPECT_FALSE(tandrel::desktop::AppSettings().contains(key)) << key << " written by loading";
  }
  const QString folder = h.scratch.path().c_str() + QStringLiteral("/share");
  QDir().mkpath(folder);
  Prompts prompts([&](const PromptRequest& r) {
    PromptAnswer a;
    if (r.kind == PromptRequest::Kind::Folder) a.value = folder;
    return a;
  });
  child<QPushButton>(page, "sharingChooseFolder")->click();
  ASSERT_EQ(prompts.asked.size(), 1U);
  EXPECT_EQ(prompts.asked[0].title, QStringLiteral("Folder to share"));
  // Loaded afresh from the settings, so the checks are about what was stored and not about what
  // the controls show. Choosing a folder also turns sharing on, with no second step.
  tandrel::desktop::SharedFilesSettings s = tandrel::desktop::SharedFilesSettings::load();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.folder, folder);
  EXPECT_TRUE(child<QFrame>(page, "sharedFilesSection")->isVisible());
  EXPECT_EQ(child<QLabel>(page, "sharingCount")->text(), QStringLiteral("Counting the files in this folder…"));
  EXPECT_EQ(child<QPushButton>(page, "filesShareAction")->text(), QStringLiteral("Share files: On"));
  auto* allow = child<QLineEdit>(page, "libraryAllowList");
  EXPECT_FALSE(allow->isVisible());
  auto* audience = child<QComboBox>(page, "libraryAudience");
  // The entry is found by its stored value, 2, and not by its place in the list. This is the
  // audience that needs a list of calls, so the field for them appears only now.
  audience->setCurrentIndex(audience->findData(2));
  EXPECT_TRUE(allow->isVisible());
  EXPECT_EQ(tandrel::desktop::SharedFilesSettings::load().audience, 2);
  auto* publishFrom = child<QLineEdit>(page, "libraryPublishFrom");
  EXPECT_FALSE(publishFrom->isEnabled());
  auto* mode = child<QComboBox>(page, "libraryPublishMode");
  mode->setCurrentIndex(mode->findData(1));
  EXPECT_TRUE(publishFrom->isEnabled());
  // Turning sharing off clears the switch alone. The folder and the publish mode stay stored, as
  // checked below, so turning it on again needs no new choices.
  child<QCheckBox>(page, "sharingSwitch")->setChecked(false);
  s = tandrel::desktop::SharedFilesSettings::load();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.folder, folder);
  EXPECT_EQ(s.publishMode, 1);
  EXPECT_EQ(child<QLabel>(page, "sharingCount")->text(), QStringLiteral("Sharing is off — nothing is offered."));
  EXPECT_EQ(child<QPushButton>(page, "filesShareAction")->text(), QStringLiteral("Share files: Off"));
}

TEST(FilesPageActivity, TheLogHolds256RowsAndCountsTodayAcrossMidnight) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  auto* header = child<QLabel>(page, "activityHeader");
  auto* table = child<QTableWidget>(page, "activityTable");
  EXPECT_EQ(header->text(), QStringLiteral("Nobody has asked for your shared files this run."));
  EXPECT_EQ(table->rowCount(), 0);
  tandrel::transport::FileLibraryService service;
  // The return type has to be written out. Left to deduction, the lambda would return a copy of
  // the deque, and the page would be given a reference to a temporary that is already gone.
  page.activitySource = [&]() -> const std::deque<tandrel::transport::FileLibraryEvent>& { return service.events; };
  const QDateTime midnight(QDate(2026, 12, 19), QTime(0, 0), Qt::UTC);
  // The page's clock stands 30 seconds past midnight. The event at -10 seconds, 23:59:50, belongs
  // to the day before, and the two at +10 seconds belong to today, so the header counts 2 while
  // the table has 3 rows.
  page.clock = [&] { return midnight.addSecs(30); };
  const auto at = [&](int seconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(midnight.addSecs(seconds).toMSecsSinceEpoch()));
  };
  tandrel::transport::FileLibraryEvent e;
  // The three bytes at the end are U+202E in UTF-8. A station's name comes from outside, so it is
  // cleaned for display like a file name.
  e.station = "w1aw\xE2\x80\xAE";
  e.is_listing = true;
  e.at = at(-10);  // yesterday
  service.log(e);
  e.is_listing = false;
  e.name = "<b>log</b>.txt";
  e.bytes = 300;
  e.at = at(10);
  service.log(e);
  e.outcome = tandrel::transport::FileLibraryOutcome::approval_needed;
  service.log(e);
  page.refreshActivity();
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->item(0, 0)->text(), QStringLiteral("23:59:50"));
  EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("(file list)"));
  EXPECT_FALSE(table->item(0, 1)->text().contains(QChar(0x202e)));
  EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("<b>log</b>.txt"));
  EXPECT_EQ(table->item(1, 3)->text(), QStringLiteral("served — 300 B"));
  EXPECT_EQ(table->item(2, 3)->text(), QStringLiteral("waiting for you"));
  EXPECT_TRUE(header->text().startsWith("2 requests today · ")) << header->text().toStdString();
  QTableWidgetItem* first = table->item(0, 0);
  page.refreshActivity();
  EXPECT_EQ(table->item(0, 0), first) << "an unchanged log is not redrawn";
  // With the 3 already there, 303 events are logged in all, well past the 256 rows the table may
  // hold.
  for (int i = 0; i < 300; ++i) service.log(e);
  page.refreshActivity();
  EXPECT_EQ(table->rowCount(), 256);
}

tandrel::transport::FileLibraryListedEntry listed(std::uint16_t index, std::uint32_t fingerprint, std::string name,
                                                  std::uint64_t size = 100) {
  tandrel::transport::FileLibraryListedEntry e;
  e.index = index;
  e.fingerprint = fingerprint;
  e.size = size;
  e.name = std::move(name);
  return e;
}

// Uses the library's real encoder, so the page has to parse the same format that another station
// would send.
QString listingText(const std::vector<tandrel::transport::FileLibraryListedEntry>& entries) {
  return QString::fromStdString(tandrel::transport::encode_library_listing(entries));
}

TEST(FilesPageBrowse, ListsAreKeptForAtMost32StationsTheOldestDroppedFirst) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  QDateTime now(QDate(2026, 12, 19), QTime(9, 0), Qt::UTC);
  page.clock = [&] { return now; };
  const QString text = listingText({listed(1, 0xff, "a.txt")});
  // 33 stations arrive one second apart, so each has an age of its own. The 33rd passes the limit
  // of 32, and "st0", the oldest, is the one dropped.
  for (int i = 0; i < 33; ++i) {
    now = now.addSecs(1);
    page.showListing(QStringLiteral("st%1").arg(i), text);
  }
  EXPECT_EQ(page.listings().size(), 32U);
  EXPECT_EQ(page.listings().count("st0"), 0U);
  EXPECT_EQ(page.listings().count("st32"), 1U);
  // A list arriving again renews its station: another station goes next.
  now = now.addSecs(1);
  page.showListing("st1", text);
  now = now.addSecs(1);
  // The new station takes the list past its limit again. "st1" was renewed a second earlier, so
  // "st2" is now the oldest and is dropped in its place.
  page.showListing("st99", text);
  EXPECT_EQ(page.listings().count("st1"), 1U);
  EXPECT_EQ(page.listings().count("st2"), 0U);
  // A text longer than a list may be is not taken.
  page.showListing("big", text + QString(524288, QLatin1Char('x')));
  EXPECT_EQ(page.listings().count("big"), 0U);
  EXPECT_EQ(child<QLabel>(page, "browseStatus")->text(), QStringLiteral("BIG sent a listing this build could not read."));
}

TEST(FilesPageBrowse, BadNamesAndRepeatedEntriesGiveDistinctRows) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  // The station comes with blanks around it and is shown trimmed. The last two entries are the
  // same in every field, which is the case where index and fingerprint alone would give two rows
  // one key.
  page.showListing(" W1AW ", listingText({listed(1, 0xff, "evil\xE2\x80\xAEtxt.exe"), listed(2, 2, "zero\xE2\x80\x8Bwidth"),
                                          listed(3, 3, "<b>&amp;</b>"), listed(4, 4, std::string(300, 'n')),
                                          listed(5, 5, "same"), listed(5, 5, "same")}));
  auto* table = child<QTableWidget>(page, "browseTable");
  ASSERT_EQ(table->rowCount(), 6);
  EXPECT_EQ(child<QComboBox>(page, "browseStation")->currentText(), QStringLiteral("W1AW"));
  EXPECT_FALSE(table->item(0, 0)->text().contains(QChar(0x202e)));
  EXPECT_FALSE(table->item(1, 0)->text().contains(QChar(0x200b)));
  EXPECT_EQ(table->item(2, 0)->text(), QStringLiteral("<b>&amp;</b>"));
  EXPECT_EQ(table->item(3, 0)->text().size(), 300);
  QSet<QString> keys;
  for (int r = 0; r < 6; ++r) keys.insert(table->item(r, 0)->data(tandrel::desktop::kRowKeyRole).toString());
  EXPECT_EQ(keys.size(), 6);
  // A key is the station in lower case, the index, the fingerprint in hex and a repeat count:
  // fingerprint 0xff gives "w1aw|1|ff|0". The second of the two equal entries gets 1 at the end,
  // and that keeps all six keys distinct.
  EXPECT_TRUE(keys.contains("w1aw|1|ff|0"));
  EXPECT_TRUE(keys.contains("w1aw|5|5|1"));
  // A request for one of the repeated lines shows on both.
  page.noteDownloadRequested("w1aw", 5, 5, "same");
  EXPECT_EQ(table->item(4, 2)->text(), table->item(5, 2)->text());
  EXPECT_TRUE(table->item(4, 2)->text().startsWith("Requested "));
}

TEST(FilesPageBrowse, RequestOutcomesFollowTheAnswersOnAnInjectedClock) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  QDateTime now(QDate(2026, 12, 19), QTime(9, 0), Qt::UTC);
  page.clock = [&] { return now; };
  page.showListing("w1aw", listingText({listed(1, 1, "fsq.txt"), listed(2, 2, "hx.txt"), listed(3, 3, "early.txt"),
                                        listed(4, 4, "late.txt"), listed(5, 5, "quiet.txt")}));
  auto* table = child<QTableWidget>(page, "browseTable");
  // The index and the fingerprint are equal in each entry, so one counter supplies both. All five
  // requests are made at 09:00, and the waits below are measured from there.
  for (std::uint16_t i = 1; i <= 5; ++i) page.noteDownloadRequested("w1aw", i, i, "x");
  EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("Requested 09:00"));
  page.handleLibraryAnswer("W1AW", true, 10, false, 0, 1, 1);  // busy on FSQ
  page.handleLibraryAnswer("w1aw", true, 10, false, 2, 2, 2);  // busy on HX48: one retry
  EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("Refused: busy — try again"));
  EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("Retrying…"));
  // Arrivals: one finished 3 s before its request, one 1 s before.
  const auto at = [&](int seconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(now.addSecs(seconds).toMSecsSinceEpoch()));
  };
  // These times are worked out while the clock still reads 09:00, since `at` reads the current
  // value of `now`. Three seconds before the request is too early to be its answer; one second
  // before is accepted, and so that row shows 08:59.
  AxTransferItem early = filesRow("early", true, 8, at(-3));
  early.fileName = "early.txt";
  AxTransferItem late = filesRow("late", true, 8, at(-1));
  late.fileName = "late.txt";
  h.rows = {early, late};
  now = now.addSecs(61);
  page.refresh();
  EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("Refused: busy — try again")) << "the retry gives up after 60 s";
  EXPECT_EQ(table->item(2, 2)->text(), QStringLiteral("Requested 09:00"));
  EXPECT_EQ(table->item(3, 2)->text(), QStringLiteral("Downloaded 08:59"));
  // 61 and 119 seconds make 180 since the requests. "quiet.txt" has had neither an answer nor an
  // arrival by then, so its request is given up.
  now = now.addSecs(119);  // 180 s without an answer
  page.refresh();
  EXPECT_EQ(table->item(4, 2)->text(), QStringLiteral("No answer — try Download again"));
  // A second busy answer on HX48 is not retried; an answer that makes the
  // list stale drops it.
  page.noteDownloadRequested("w1aw", 2, 2, "x");
  // A new request for the same line starts over, so its first busy answer is met with a retry
  // again.
  page.handleLibraryAnswer("w1aw", true, 10, false, 2, 2, 2);
  EXPECT_EQ(table->item(1, 2)->text(), QStringLiteral("Retrying…"));
  // This answer says that the held list no longer fits the station's files. All rows go, not only
  // the one asked for, since the other entries may be out of date too.
  page.handleLibraryAnswer("w1aw", true, 13, true, 2, 2, 2);
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_EQ(child<QLabel>(page, "browseStatus")->text(),
            QStringLiteral("refused: their files changed since you listed them — ask for the list again"));
}

TEST(FilesPageBrowse, AListIsOldWhenItsStationWasLastHeardSixHoursAgo) {
  // The limit is tested on both sides: 359 minutes is one short of six hours and gives no warning,
  // and 360 is exactly six hours and does. The hub is made inside the loop, so each round starts
  // with its own heard list.
  for (const auto& [minutes, old] : {std::pair{359, false}, std::pair{360, true}}) {
    FilesHub h;
    const QDateTime now(QDate(2026, 12, 19), QTime(12, 0), Qt::UTC);
    tandrel::MultiChannelSnapshot snapshot;
    snapshot.heard.push_back(keldrin::test::heardStation(
        "w1aw", tandrel::WallTime(std::chrono::milliseconds(now.addSecs(-60 * minutes).toMSecsSinceEpoch()))));
    h.hub->setFsqSnapshotForTest(snapshot);
    AxTransfersPage& page = h.makePage();
    page.clock = [&] { return now; };
    page.showListing("w1aw", listingText({listed(1, 1, "a.txt")}));
    const QString status = child<QLabel>(page, "browseStatus")->text();
    EXPECT_TRUE(status.startsWith("Last listing 1 file · 12:00")) << status.toStdString();
    EXPECT_EQ(status.contains("list may be old — W1AW has not been heard for 6 h"), old) << status.toStdString();
  }
}

TEST(FilesPageBrowse, BrowsingAHeldListAsksNothingAndBrowseForSkipsAllcall) {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  page.showListing("w1aw", listingText({listed(1, 1, "a.txt")}));
  // Neither a call to everyone nor a blank name is a station to browse, so the box must still show
  // W1AW, whose list is held.
  page.browseFor("allcall");
  page.browseFor("  ");
  EXPECT_EQ(child<QComboBox>(page, "browseStation")->currentText(), QStringLiteral("W1AW"));
  page.browseFor("w1aw");
  EXPECT_TRUE(child<QLabel>(page, "browseStatus")
                  ->text()
                  .endsWith("showing the list already held — nothing was asked of W1AW; press Refresh to ask again"));
  child<QComboBox>(page, "browseStation")->setCurrentText("k1abc");
  child<QPushButton>(page, "browseButton")->click();
  EXPECT_TRUE(child<QLabel>(page, "browseStatus")->text().contains(" — "));
  // With no station chosen, Refresh must say so and not send a request to an empty name.
  child<QComboBox>(page, "browseStation")->setCurrentText("");
  child<QPushButton>(page, "browseRefreshButton")->click();
  EXPECT_EQ(child<QLabel>(page, "browseStatus")->text(), QStringLiteral("Choose a station first."));
}

TEST(FilesPageGrab, ThePageWithRowsInSeveralStatesAndTheCarriedGroupOpen) {
  FilesHub h;
  // Written before the page is made, so the page opens with the carried group unfolded and its row
  // takes part in the checks of the widths.
  tandrel::desktop::AppSettings().setValue("files/carriedRowsExpanded", true);
  const int states[] = {0, 7, 7, 8, 5, 6, 9};
  for (int i = 0; i < 7; ++i) {
    AxTransferItem r = filesRow(QStringLiteral("field-report-%1").arg(i), i % 2 == 1, states[i]);
    // Rows with an odd number are incoming. Active are the queued row and the outgoing one under
    // way, rows 0 and 2, so both kinds of State cell, with and without a Cancel button, are in the
    // picture.
    r.active = states[i] == 0 || (states[i] == 7 && i % 2 == 0);
    r.rateBps = 40.0 + i;
    r.sentBlocks = 6;
    h.rows.push_back(r);
  }
  AxTransferItem carried = filesRow("letter", true, 8);
  carried.purpose = 1;
  h.rows.push_back(carried);
  AxTransfersPage& page = h.makePage();
  page.showListing("w1aw", listingText({listed(1, 1, "antenna-notes.txt", 4096), listed(2, 2, "net-roster.csv")}));
  page.resize(1400, 1900);  // tall enough for the whole table
  page.show();
  // The columns are fitted by a call queued at the header's resize and show.
  QApplication::processEvents();
  QApplication::processEvents();
  // Every column ends inside the view, Location too; a direction is never
  // elided, and a location keeps its last folder in sight.
  auto* table = child<QTableWidget>(page, "axTransferTable");
  const QHeaderView* header = table->horizontalHeader();
  // The right edge of the last column is its position plus its width, and it must not lie beyond
  // the visible part of the table.
  EXPECT_LE(header->sectionViewportPosition(10) + header->sectionSize(10), table->viewport()->width());
  const QFontMetrics metrics(table->font());
  int locations = 0;
  for (int row = 0; row < table->rowCount(); ++row) {
    if (table->columnSpan(row, 0) != 1) continue;  // the carried group's heading
    const QString direction = table->item(row, 1)->text();
    // The text, the cell's margins and the new-row mark.
    EXPECT_LE(metrics.horizontalAdvance(direction) + 24, table->columnWidth(1)) << direction.toStdString();
    const QString location = table->item(row, 10)->text();
    if (location.isEmpty()) continue;
    // Counted because rows without a location are passed over. The check after the loop asks for
    // at least two, so the loop cannot pass by having tested nothing.
    ++locations;
    // Paths elide on the left, so the last folder shows when it fits.
    const QString shown = metrics.elidedText(location, Qt::ElideLeft, table->columnWidth(10) - 8);
    EXPECT_TRUE(shown.endsWith(QFileInfo(location).fileName())) << shown.toStdString();
  }
  EXPECT_GE(locations, 2);
  const QImage image = page.grab().toImage();
  QSet<QRgb> colours;
  // Every seventh pixel in both directions is enough to tell a drawn page from an empty one, which
  // would give a single colour, and it is far quicker than reading them all.
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 8);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(image.save(dir + "/files_page.png"));
  // At the width the page has in the window's first size the columns that
  // elide best give way: every column and every heading still whole in view.
  page.resize(1064, 1900);
  QApplication::processEvents();
  QApplication::processEvents();
  // The header's length is the sum of its columns, so this covers them all at once. The loop below
  // then checks that the fit was not reached by cutting a heading short.
  EXPECT_LE(header->length(), header->width()) << "a column past the edge";
  for (int c = 0; c < header->count(); ++c) {
    const QString heading = table->horizontalHeaderItem(c) ? table->horizontalHeaderItem(c)->text() : QString();
    EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(heading) + 8) << heading.toStdString();
  }
  EXPECT_TRUE(page.grab().save(dir + "/files_page_1064.png"));
}

}  // namespace

namespace {

// The rows of a slow HX48 send and a finished FSQ one, as seen on the air.
std::vector<AxTransferItem> filesRoomRows(const QString& folder) {
  // State 3 with only part of the blocks sent must read "Sending", as checked below, whereas it
  // reads "Confirming" once all of them are out. With 4 sent and 2 confirmed of 17, the row also
  // needs the long progress text, the wider one to fit.
  AxTransferItem out = filesRow(QStringLiteral("hx4096"), false, 3);
  out.fileName = QStringLiteral("hx4096.bin");
  out.mode = QStringLiteral("HX48-FM 2400/F0");
  out.peer = QStringLiteral("PA3DXL");
  out.active = true;
  out.totalBlocks = 17;
  out.sentBlocks = 4;
  out.confirmedBlocks = 2;
  out.sizeBytes = 4096;
  out.rateBps = 31.0;
  out.localPath = folder + QStringLiteral("/hx4096.bin");
  AxTransferItem slow = filesRow(QStringLiteral("fsq1k"), true, 8);
  slow.fileName = QStringLiteral("fsq1k_3000.bin");
  slow.mode = QStringLiteral("FSQ 3");
  slow.peer = QStringLiteral("JH1OVR");
  slow.totalBlocks = 32;
  slow.confirmedBlocks = 32;
  slow.sizeBytes = 1024;
  // About 0.49 bytes a second, 1024 bytes in 2075 seconds, which has to be shown as "0.5 B/s".
  slow.rateBps = 1024.0 / 2075.0;
  slow.localPath = folder + QStringLiteral("/Incoming/fsq1k_3000.bin");
  return {out, slow};
}

// At the window's first size and at a large one, an active send's State cell
// says its state beside its Cancel button, and a rate under a byte a second
// reads as it is.
TEST(FilesPageRoom, AnActiveRowSaysItsStateAndTheSlowRateReadsAsItIs) {
  FilesHub h;
  h.rows = filesRoomRows(QString::fromStdString(h.scratch.path().string()));
  AxTransfersPage& page = h.makePage();
  page.show();
  QTableWidget* t = h.table();
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  // 1064 px is the page's room in the window at its first size, beside the
  // navigation rail.
  for (const QSize size : {QSize(1064, 660), QSize(1140, 660), QSize(1400, 900)}) {
    SCOPED_TRACE(size.width());
    page.resize(size);
    page.refresh();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();  // the columns fit once the header has its width
    // The rows are looked up again for each size, after the refresh, so the checks do not rest on
    // the order of the table.
    const int out = rowOf(t, QStringLiteral("transfer:hx4096"));
    const int slow = rowOf(t, QStringLiteral("transfer:fsq1k"));
    ASSERT_GE(out, 0);
    ASSERT_GE(slow, 0);
    QWidget* cell = t->cellWidget(out, 9);
    ASSERT_NE(cell, nullptr);
    auto* state = cell->findChild<QLabel*>(QStringLiteral("axFileRowState"));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->text(), QStringLiteral("Sending"));
    EXPECT_TRUE(state->isVisibleTo(t));
    // A label narrower than its size hint would cut its text. The cell holds the state and the
    // Cancel button side by side, so the column has to be wide enough for both.
    EXPECT_GE(state->width(), state->sizeHint().width()) << "the state reads whole beside Cancel";
    EXPECT_EQ(t->item(slow, 7)->text(), QStringLiteral("0.5 B/s"));
    // Mode, file, progress and rate read whole: the columns with room to
    // spare give it first.
    // At the large size the location reads whole too.
    std::vector<int> whole{3, 4, 6, 7};
    // At the two smaller sizes the location may be elided, so column 10 is checked only from 1400
    // pixels up.
    if (size.width() >= 1400) whole.push_back(10);
    for (const int row : {out, slow}) {
      for (const int c : whole) {
        const QTableWidgetItem* cell = t->item(row, c);
        // Measured with the item's own font, since a row marked as new is bold and needs more room
        // than the table's font suggests. The 12 pixels allow for the space around the text.
        EXPECT_GE(t->columnWidth(c), QFontMetrics(cell->font()).horizontalAdvance(cell->text()) + 12)
            << cell->text().toStdString();
      }
    }
    EXPECT_LE(t->horizontalHeader()->length(), t->viewport()->width()) << "no column runs past the edge";
    EXPECT_TRUE(page.grab().save(
        QDir(dir).filePath(QStringLiteral("files_room_%1x%2.png").arg(size.width()).arg(size.height()))));
  }
}

}  // namespace
