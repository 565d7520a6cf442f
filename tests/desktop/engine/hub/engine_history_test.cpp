#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <span>
#include <utility>

#include "core/services/zvk_receipt_protocol.h"
#include "desktop/stores/history/history_store.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::DeliveryState;
using tandrel::SlotMessage;
using tandrel::WallTime;
using tandrel::desktop::EngineController;

std::string historyNumbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

WallTime historyAt(std::int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }

SlotMessage historyMessage(const std::string& id, std::int64_t stampNs, const std::string& body = "hello") {
  SlotMessage row;
  row.message.id = id;
  row.message.timestamp = historyAt(stampNs);
  row.message.body = body;
  row.message.source = "ab1cd";
  row.message.dest = "w1aw";
  return row;
}

// The order the cache must equal: a stable sort by stamp of the rows in id order.
std::vector<std::string> historyExpectedOrder(const EngineController& hub) {
  std::vector<const SlotMessage*> rows;
  for (const auto& [id, row] : hub.history()) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const SlotMessage* a, const SlotMessage* b) {
    return a->message.timestamp < b->message.timestamp;
  });
  std::vector<std::string> ids;
  for (const SlotMessage* r : rows) ids.push_back(r->message.id);
  return ids;
}

std::vector<std::string> historyCachedOrder(const EngineController& hub) {
  std::vector<std::string> ids;
  for (const SlotMessage& m : hub.messages()) ids.push_back(m.message.id);
  return ids;
}

std::string historySqlite(const std::string& sql) {
  // What waits for the background writer is in the file first.
  tandrel::desktop::HistoryStore::commitEveryStoreForTest();
  QProcess process;
  const QString db = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite"));
  process.start(QStringLiteral("sqlite3"), {db, QString::fromStdString(sql)});
  if (!process.waitForFinished(60000)) return "<sqlite3 did not finish>";
  return process.readAllStandardOutput().trimmed().toStdString();
}

// A second process holding the history file's write lock until released.
class HistoryLockHolder {
 public:
  HistoryLockHolder() {
    const QString db = QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite"));
    process_.start(QStringLiteral("sqlite3"), {db});
    process_.waitForStarted();
    process_.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
    while (!process_.readAllStandardOutput().contains("locked")) process_.waitForReadyRead(1000);
  }
  ~HistoryLockHolder() { release(); }
  void release() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.write("COMMIT;\n.quit\n");
    process_.closeWriteChannel();
    process_.waitForFinished(30000);
  }

 private:
  QProcess process_;
};

// A hub whose stores are open and whose configuration names it AB1CD.
struct HistoryHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  // Without a usable history file the hub keeps rows in memory only.
  explicit HistoryHub(bool stores = true) {
    if (!stores) {
      QDir().mkpath(QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite")));
    }
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    if (stores) {
      hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
      hub->stop();
    }
  }
};

struct NoticeLog {
  explicit NoticeLog(EngineController& hub) {
    QObject::connect(&hub, &EngineController::mailActivity, &context,
                     [this](const QString& station, const QString& text, const tandrel::desktop::ServiceNoticeBrief&) {
                       stations.push_back(station);
                       texts.push_back(text);
                     });
    QObject::connect(&hub, &EngineController::errorOccurred, &context,
                     [this](const QString& text) { errors.push_back(text); });
  }
  std::vector<QString> stations;
  std::vector<QString> texts;
  std::vector<QString> errors;
  QObject context;
};

TEST(EngineHistoryCache, RandomEditsAlwaysGiveTheFullStableSort) {
  HistoryHub h(false);
  std::mt19937 random(31);
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(historyNumbered("r", i));
  std::uint64_t lastLook = h.hub->currentHistoryRevision();
  for (int round = 0; round < 200; ++round) {
    const int edits = static_cast<int>(random() % 120);
    for (int e = 0; e < edits; ++e) {
      // Another reader asking from the cache's revision between the edits
      // (as the mirrored letters do): its answer must not stand in for the
      // cache's once a row has changed or gone since.
      if (random() % 16 == 0) {
        ASSERT_TRUE(h.hub->historyChangesSinceSorted(lastLook).has_value());
      }
      const std::string& id = ids[random() % ids.size()];
      // Few distinct stamps, so equal stamps (ordered by id) are common.
      const std::int64_t stamp = static_cast<std::int64_t>(random() % 40) - 20;
      switch (random() % 4) {
        case 0: h.hub->purgeMessage(id); break;
        case 1: h.hub->upsertAxMessage(historyMessage(id, stamp, "moved")); break;
        default: {
          const SlotMessage* live = h.hub->historyRow(id);
          h.hub->upsertAxMessage(historyMessage(id, live ? live->message.timestamp.time_since_epoch().count() : stamp,
                                                historyNumbered("edit", round)));
        }
      }
    }
    if (round % 2 == 0) {
      ASSERT_TRUE(h.hub->historyChangesSinceSorted(lastLook).has_value());
    }
    ASSERT_EQ(historyCachedOrder(*h.hub), historyExpectedOrder(*h.hub)) << "round " << round;
    for (const SlotMessage& m : h.hub->messages()) {
      ASSERT_EQ(m.message.body, h.hub->history().at(m.message.id).message.body);
    }
    lastLook = h.hub->currentHistoryRevision();
  }
}

TEST(EngineHistoryCache, ARebuildPastTheJournalsReachGivesTheFullStableSort) {
  // More touches between two looks than the journal keeps: with more rows
  // than touches the rebuild works from the touched ids, with fewer it
  // copies every row; either way the list is the full sort.
  struct Case {
    int rows;
    int touches;
  };
  for (const Case c : {Case{6000, 5000}, Case{1000, 5000}}) {
    SCOPED_TRACE(c.rows);
    HistoryHub h(false);
    std::mt19937 random(static_cast<std::uint32_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) h.hub->upsertAxMessage(historyMessage(historyNumbered("m", i), i * 10));
    ASSERT_EQ(h.hub->messages().size(), static_cast<std::size_t>(c.rows));
    const std::uint64_t before = h.hub->messagesCacheRebuildCount();
    for (int t = 0; t < c.touches; ++t) {
      const std::string id = historyNumbered("m", static_cast<long long>(random() % (c.rows + 500)));
      const SlotMessage* live = h.hub->historyRow(id);
      switch (random() % 4) {
        case 0: h.hub->purgeMessage(id); break;
        case 1:  // moved anywhere, equal stamps included
          h.hub->upsertAxMessage(historyMessage(id, static_cast<std::int64_t>(random() % 2000) * 30, "moved"));
          break;
        default:  // changed in place, or new when the id is not live
          h.hub->upsertAxMessage(historyMessage(
              id, live ? live->message.timestamp.time_since_epoch().count() : static_cast<std::int64_t>(t),
              historyNumbered("edit", t)));
      }
    }
    ASSERT_EQ(historyCachedOrder(*h.hub), historyExpectedOrder(*h.hub));
    EXPECT_EQ(h.hub->messagesCacheRebuildCount() - before, 1u);
    for (const SlotMessage& m : h.hub->messages()) {
      ASSERT_EQ(m.message.body, h.hub->history().at(m.message.id).message.body) << m.message.id;
    }
  }
}

TEST(EngineHistoryCache, PatchesUpToAnEighthPlus64AndRebuildsBeyond) {
  struct Case {
    int changed;
    std::uint64_t rebuilds;
  };
  for (const Case c : {Case{189, 0}, Case{190, 1}}) {
    SCOPED_TRACE(c.changed);
    HistoryHub h(false);
    for (int i = 0; i < 1000; ++i) h.hub->upsertAxMessage(historyMessage(historyNumbered("m", 1000 + i), i));
    ASSERT_EQ(h.hub->messages().size(), 1000u);
    const std::uint64_t before = h.hub->messagesCacheRebuildCount();
    // Move each changed row before all others, in reverse, so a patch must
    // reorder them.
    for (int i = 0; i < c.changed; ++i) {
      h.hub->upsertAxMessage(historyMessage(historyNumbered("m", 1000 + i), -1 - i, "changed"));
    }
    EXPECT_EQ(historyCachedOrder(*h.hub), historyExpectedOrder(*h.hub));
    EXPECT_EQ(h.hub->messagesCacheRebuildCount() - before, c.rebuilds);
    const std::uint64_t after = h.hub->messagesCacheRebuildCount();
    EXPECT_EQ(&h.hub->messages(), &h.hub->messages());
    EXPECT_EQ(h.hub->messagesCacheRebuildCount(), after);
  }
}

TEST(EngineHistoryCache, OutgrowingItsOrderTheListKeepsEveryCopyWhereItWas) {
  // Looked at every few rows (as every turn does) or with all rows added
  // between two looks, the list outgrows its order's block; no copy moves
  // when it does, and the list is the full sort.
  struct Case {
    int rowsPerLook;
    int growths;
    std::uint64_t rebuilds;  // more changed than a patch takes: one rebuild
  };
  for (const Case c : {Case{16, 3, 0}, Case{7000, 1, 1}}) {
    SCOPED_TRACE(c.rowsPerLook);
    HistoryHub h(false);
    // Each row says its own text, so a copy showing another row's body is
    // caught (and a move looks up one row's keys, not every row's).
    const auto row = [](int n, std::int64_t stamp) {
      return historyMessage(historyNumbered("m", 100000 + n), stamp, historyNumbered("text ", n));
    };
    for (int i = 0; i < 5000; ++i) h.hub->upsertAxMessage(row(i, i * 10));
    ASSERT_EQ(h.hub->messages().size(), 5000u);
    // The first row is never touched again: its copy stays at one address.
    const SlotMessage* first = &h.hub->messages()[0];
    const std::size_t firstCapacity = h.hub->messages().capacity();
    const std::uint64_t rebuildsBefore = h.hub->messagesCacheRebuildCount();
    int growths = 0;
    int next = 5000;
    bool handedOver = false;
    while (growths < c.growths && next < 60000) {
      const std::size_t capacity = h.hub->messages().capacity();
      for (int k = 0; k < c.rowsPerLook; ++k, ++next) {
        h.hub->upsertAxMessage(row(next, next * 10));
      }
      // One older row moved to the middle, so not every change is an append.
      const std::string moved = historyNumbered("m", 100001 + next % 4999);
      h.hub->upsertAxMessage(historyMessage(moved, next * 5, historyNumbered("moved", next)));
      handedOver = handedOver || h.hub->messagesCacheStampsHandingOver();
      if (h.hub->messages().capacity() == capacity) continue;
      ++growths;
      ASSERT_EQ(historyCachedOrder(*h.hub), historyExpectedOrder(*h.hub)) << next;
      for (const SlotMessage& m : h.hub->messages()) {
        ASSERT_EQ(m.message.body, h.hub->history().at(m.message.id).message.body) << m.message.id;
      }
      EXPECT_EQ(&h.hub->messages()[0], first);
    }
    EXPECT_GT(h.hub->messages().capacity(), firstCapacity);
    EXPECT_EQ(growths, c.growths);
    // The stamps' table outgrew its buckets too, and moved a slice a look.
    if (c.rowsPerLook == 16) {
      EXPECT_TRUE(handedOver);
    }
    EXPECT_EQ(h.hub->messagesCacheRebuildCount() - rebuildsBefore, c.rebuilds);
  }
}

// The list holds no copy of its own: each row it shows is the hub's row.
// A row taken out stays readable through the list's last look and one more,
// as a reader walking the list while a row goes may still hold it.
TEST(EngineHistoryCache, TheListShowsTheHubsOwnRowsAndARowTakenOutOutlivesTwoLooks) {
  HistoryHub h(false);
  for (const char* id : {"a", "b", "c"}) {
    h.hub->upsertAxMessage(historyMessage(id, 10, historyNumbered("text of ", id[0])));
  }
  for (const SlotMessage& m : h.hub->messages()) EXPECT_EQ(&m, h.hub->historyRow(m.message.id)) << m.message.id;
  const SlotMessage& held = h.hub->messages()[1];
  ASSERT_EQ(held.message.id, "b");
  ASSERT_TRUE(h.hub->purgeMessage("b"));
  EXPECT_EQ(h.hub->historyRow("b"), nullptr);
  EXPECT_EQ(held.message.body, historyNumbered("text of ", 'b'));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(held.message.body, historyNumbered("text of ", 'b'));
  // A row changed in place is shown changed at the next look, where it was.
  h.hub->upsertAxMessage(historyMessage("c", 10, "changed"));
  EXPECT_EQ(h.hub->messages()[1].message.body, "changed");
  EXPECT_EQ(&h.hub->messages()[1], h.hub->historyRow("c"));
}

// A listed row is found again from the stamp it was last listed at: a
// stamp nudged without a move must be what the next look searches by, or a
// row filed between the old and the new stamp hides it and it is listed twice.
TEST(EngineHistoryCache, ARowNudgedInPlaceIsFoundAgainAfterARowCameBetween) {
  HistoryHub h(false);
  for (const auto& [id, stamp] : {std::pair<const char*, int>{"a", 100}, {"b", 200}, {"c", 300}}) {
    h.hub->upsertAxMessage(historyMessage(id, stamp));
  }
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"a", "b", "c"}));
  h.hub->upsertAxMessage(historyMessage("b", 250, "nudged"));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"a", "b", "c"}));
  h.hub->upsertAxMessage(historyMessage("d", 220));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"a", "d", "b", "c"}));
  h.hub->upsertAxMessage(historyMessage("b", 260, "nudged again"));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"a", "d", "b", "c"}));
  EXPECT_EQ(h.hub->messages()[2].message.body, "nudged again");
  h.hub->upsertAxMessage(historyMessage("b", 50, "moved"));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"b", "a", "d", "c"}));
}

TEST(EngineHistoryCache, EqualStampsOrderByIdBytes) {
  HistoryHub h(false);
  for (const char* id : {"b", "ab", "a"}) h.hub->upsertAxMessage(historyMessage(id, 5));
  h.hub->upsertAxMessage(historyMessage("z", 4));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"z", "a", "ab", "b"}));
  EXPECT_EQ(h.hub->historyRow("unknown"), nullptr);
  EXPECT_FALSE(h.hub->historyAvailable());
  EXPECT_TRUE(h.hub->deletedMessages().empty());
}

TEST(EngineHistoryJournal, AnswersFromItsBaseAndFirstTouches) {
  HistoryHub h(false);
  const std::uint64_t start = h.hub->currentHistoryRevision();
  // One row touched at three revisions, another once in between.
  h.hub->upsertAxMessage(historyMessage("x", 1));
  h.hub->upsertAxMessage(historyMessage("y", 1));
  h.hub->upsertAxMessage(historyMessage("x", 2));
  h.hub->upsertAxMessage(historyMessage("x", 3));
  EXPECT_EQ(h.hub->historyChangesSince(start), (std::optional<std::vector<std::string>>{{"x", "y"}}));
  const std::uint64_t now = h.hub->currentHistoryRevision();
  EXPECT_EQ(h.hub->historyChangesSince(now), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(h.hub->historyChangesSince(now + 1), std::nullopt);
  for (int i = 0; i < 4097; ++i) h.hub->upsertAxMessage(historyMessage(historyNumbered("j", i), i));
  const std::uint64_t first = now + 1;  // revision of the oldest of the 4097 touches
  EXPECT_EQ(h.hub->historyChangesSince(first - 1), std::nullopt);
  const auto answer = h.hub->historyChangesSince(first);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 4096u);
  EXPECT_EQ(answer->front(), "j1");
}

TEST(EngineHistoryJournal, SortedAnswerHoldsTheSameIdsInKeyOrder) {
  HistoryHub h(false);
  const std::uint64_t start = h.hub->currentHistoryRevision();
  for (const auto& [id, n] : std::vector<std::pair<std::string, int>>{{"m", 1}, {"b", 1}, {"m", 2}, {"z", 1}, {"b", 2}}) {
    h.hub->upsertAxMessage(historyMessage(id, n));
  }
  using Ids = std::optional<std::vector<std::string>>;
  EXPECT_EQ(h.hub->historyChangesSince(start), (Ids{{"m", "b", "z"}}));
  EXPECT_EQ(h.hub->historyChangesSinceSorted(start), (Ids{{"b", "m", "z"}}));
  const std::uint64_t now = h.hub->currentHistoryRevision();
  EXPECT_EQ(h.hub->historyChangesSinceSorted(now), Ids(std::vector<std::string>{}));
  EXPECT_EQ(h.hub->historyChangesSinceSorted(now + 1), std::nullopt);
  for (int i = 0; i < 4097; ++i) h.hub->upsertAxMessage(historyMessage(historyNumbered("j", 4096 - i), i));
  const std::uint64_t first = now + 1;
  EXPECT_EQ(h.hub->historyChangesSinceSorted(first - 1), std::nullopt);
  const auto inOrder = h.hub->historyChangesSince(first);
  const auto sorted = h.hub->historyChangesSinceSorted(first);
  ASSERT_TRUE(inOrder.has_value());
  ASSERT_TRUE(sorted.has_value());
  std::vector<std::string> expected = *inOrder;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*sorted, expected);
  EXPECT_EQ(sorted->size(), 4096u);
}

TEST(EngineHistoryJournal, ReopenedStoresAnswerOnlyTheNewRevision) {
  HistoryHub h;
  h.hub->upsertAxMessage(historyMessage("kept", 1));
  const std::uint64_t mark = h.hub->currentHistoryRevision();
  ASSERT_TRUE(h.hub->reopenStores());
  const std::uint64_t now = h.hub->currentHistoryRevision();
  EXPECT_EQ(h.hub->historyChangesSince(mark), std::nullopt);
  const auto at = h.hub->historyChangesSince(now);
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->empty());
  EXPECT_EQ(historyCachedOrder(*h.hub), std::vector<std::string>{"kept"});
}

// The list made while the rows are filed at opening, read in one slice or
// several: equal stamps in id order though the table holds them otherwise,
// a row stamped before the rows written ahead of it, and the receipt keys
// filed with each copy.
TEST(EngineHistoryCache, TheListBuiltAtOpeningIsTheFullStableSortWithItsKeysFiled) {
  // The read in one slice or several, and the opening's own work whole or in
  // parts on threads.
  const std::pair<std::size_t, std::size_t> roads[] = {{50'000, 20'000}, {1, 20'000}, {50'000, 1}, {1, 1}};
  for (const auto& [slicesFrom, partsFrom] : roads) {
    SCOPED_TRACE(testing::Message() << slicesFrom << " " << partsFrom);
    HistoryHub h;
    // The file keeps milliseconds.
    constexpr std::int64_t ms = 1'000'000;
    for (const char* id : {"c", "a", "b"}) h.hub->upsertAxMessage(historyMessage(id, 5 * ms));
    for (int i = 0; i < 40; ++i) h.hub->upsertAxMessage(historyMessage(historyNumbered("n", i), (10 + i) * ms));
    h.hub->upsertAxMessage(historyMessage("early", 2 * ms));
    // Sent a moment ago, so a receipt for it is fresh.
    SlotMessage sent = historyMessage("sent", 0, "the text receipted");
    sent.message.delivery = DeliveryState::sent;
    sent.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    h.hub->upsertAxMessage(sent);
    // Approved by the operator: filed as such at opening.
    SlotMessage approved = historyMessage("approved", 3 * ms);
    approved.message.incoming = true;
    approved.message.assurance = tandrel::MessageAssurance::review;
    approved.message.assurance_flags = 1;
    h.hub->upsertAxMessage(approved);
    h.hub->approveMessage("approved");
    // Left queued by an ended run: settled as failed while the rows are filed.
    SlotMessage unfinished = historyMessage("7-1/queued", 100 * ms);
    unfinished.message.delivery = DeliveryState::queued;
    h.hub->upsertAxMessage(unfinished);
    const std::uint64_t rebuildsBefore = h.hub->messagesCacheRebuildCount();
    const bool reopened = keldrin::test::reopenStoresOnRoad(*h.hub, slicesFrom, partsFrom);
    ASSERT_TRUE(reopened);
    const std::vector<std::string> order = historyCachedOrder(*h.hub);
    EXPECT_EQ(h.hub->messagesCacheRebuildCount() - rebuildsBefore, 1u);
    ASSERT_EQ(order.size(), 47u);
    ASSERT_EQ(h.hub->history().size(), 47u);
    EXPECT_EQ(h.hub->history().at("7-1/queued").message.delivery, DeliveryState::failed);
    const auto& listed = h.hub->messages();
    const auto copy = std::find_if(listed.begin(), listed.end(),
                                   [](const SlotMessage& m) { return m.message.id == "7-1/queued"; });
    ASSERT_NE(copy, listed.end());
    EXPECT_EQ(copy->message.delivery, DeliveryState::failed);
    EXPECT_EQ(h.hub->approvedIds(), std::set<std::string>{"approved"});
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"early", "approved", "a", "b", "c"}));
    EXPECT_EQ(order, historyExpectedOrder(*h.hub));
    for (const SlotMessage& m : h.hub->messages()) {
      ASSERT_EQ(m.message.body, h.hub->history().at(m.message.id).message.body);
    }
    tandrel::transport::ZvkReceipt receipt;
    receipt.addressee = "ab1cd";
    const std::string body = "the text receipted";
    receipt.digest = tandrel::transport::zvk_receipt_digest(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    h.hub->applyReceipt("w1aw", receipt, tandrel::transport::LinkTransportKind::fsq);
    EXPECT_EQ(h.hub->history().at("sent").message.end_to_end, 1u);
  }
}

// The old rows are freed on the writer's thread while the new ones are
// read: reopens back to back, with a row purged from the file behind the
// hub's back, leave the file's rows alone in the map and in the list.
// The key table an opening makes has room for the keys its rows are filed
// under, not one or two a row: a received row is filed under none.
TEST(EngineHistoryCache, AnOpeningMakesRoomForTheKeysItsRowsTake) {
  for (const int sent : {0, 60}) {
    for (const auto& road : {std::pair<std::size_t, std::size_t>{50'000, 20'000}, {1, 1}}) {
      SCOPED_TRACE(testing::Message() << sent << " sent, road " << road.first << " " << road.second);
      HistoryHub h;
      for (int i = 0; i < 600; ++i) {
        SlotMessage heard = historyMessage(historyNumbered("heard-", i), (10 + i) * 1'000'000LL);
        heard.message.incoming = true;
        h.hub->upsertAxMessage(heard);
      }
      for (int i = 0; i < sent; ++i) {
        h.hub->upsertAxMessage(historyMessage(historyNumbered("sent-", i), (700 + i) * 1'000'000LL,
                                              historyNumbered("text ", i)));
      }
      ASSERT_TRUE(keldrin::test::reopenStoresOnRoad(*h.hub, road.first, road.second));
      ASSERT_EQ(h.hub->messages().size(), static_cast<std::size_t>(600 + sent));
      const std::size_t entries = h.hub->messagesKeyIndexSize();
      EXPECT_EQ(entries == 0, sent == 0);
      EXPECT_GE(h.hub->messagesKeyIndexBuckets(), entries);
      EXPECT_LE(h.hub->messagesKeyIndexBuckets(), 2 * entries + 256);
    }
  }
}

// Each row is keyed by its own id: the key and the row share one text, on
// either road of an opening and for a row filed afterwards, new or changed.
TEST(EngineHistoryCache, ARowAndItsKeyShareOneIdText) {
  for (const auto& road : {std::pair<std::size_t, std::size_t>{50'000, 20'000}, {1, 1}}) {
    SCOPED_TRACE(testing::Message() << "road " << road.first << " " << road.second);
    HistoryHub h;
    for (int i = 0; i < 300; ++i) {
      h.hub->upsertAxMessage(historyMessage(historyNumbered("a-row-id-past-the-small-string-room-", i),
                                            (10 + i) * 1'000'000LL));
    }
    ASSERT_TRUE(keldrin::test::reopenStoresOnRoad(*h.hub, road.first, road.second));
    ASSERT_EQ(h.hub->history().size(), 300u);
    for (const auto& [id, row] : h.hub->history()) {
      ASSERT_EQ(row.message.id, id);
      EXPECT_TRUE(id.shares_text_with(row.message.id)) << id;
    }
    SlotMessage changed = historyMessage(historyNumbered("a-row-id-past-the-small-string-room-", 5), 9'000'000'000LL);
    SlotMessage fresh = historyMessage("a-new-row-id-past-the-small-string-room", 9'100'000'000LL);
    h.hub->upsertAxMessage(changed);
    h.hub->upsertAxMessage(fresh);
    for (const std::string& id : {changed.message.id.str(), fresh.message.id.str()}) {
      const auto it = h.hub->history().find(id);
      ASSERT_NE(it, h.hub->history().end()) << id;
      EXPECT_TRUE(it->first.shares_text_with(it->second.message.id)) << id;
    }
  }
}

TEST(EngineHistoryCache, ReopensBackToBackHoldOnlyTheFilesRows) {
  HistoryHub h;
  std::vector<std::string> kept;
  for (int i = 0; i < 30; ++i) {
    const std::string id = historyNumbered("r", (i * 7) % 30);
    h.hub->upsertAxMessage(historyMessage(id, (i + 1) * 1'000'000));
    if (id != historyNumbered("r", 7)) kept.push_back(id);
  }
  ASSERT_TRUE(keldrin::test::reopenStoresOnRoad(*h.hub, 1, 1));
  ASSERT_TRUE(h.hub->historyDatabase()->purge(historyNumbered("r", 7)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(keldrin::test::reopenStoresOnRoad(*h.hub, 1, 1));
    EXPECT_EQ(h.hub->history().size(), kept.size());
    EXPECT_EQ(h.hub->historyRow(historyNumbered("r", 7)), nullptr);
    EXPECT_EQ(historyCachedOrder(*h.hub), kept);
    EXPECT_EQ(historyExpectedOrder(*h.hub), kept);
  }
}

// More rows than the journal keeps, filed at opening on either road: the
// journal answers for exactly the last rows it can hold, in filing order,
// and refuses a counter from before them, as touches noted one by one
// would leave it.
TEST(EngineHistoryJournal, AnOpeningPastTheJournalsBoundKeepsItsLastRows) {
  constexpr std::size_t limit = EngineController::kHistoryJournalLimit;
  const std::size_t rows = limit + 900;
  for (const std::size_t partsFrom : {std::size_t{1}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(partsFrom);
    HistoryHub h;
    std::vector<SlotMessage> filed;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows; ++i) {
      // Ids out of stamp order, so that the map's order is not the filing order.
      ids.push_back(historyNumbered("j", static_cast<long long>((i * 7919) % rows)));
      filed.push_back(historyMessage(ids.back(), static_cast<std::int64_t>(i + 1) * 1'000'000));
    }
    ASSERT_TRUE(h.hub->historyDatabase()->upsert(filed));
    const bool reopened = keldrin::test::reopenStoresOnRoad(*h.hub, 1, partsFrom);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(h.hub->history().size(), rows);
    for (const auto& [id, row] : h.hub->history()) ASSERT_EQ(row.message.id, id);
    const std::uint64_t now = h.hub->currentHistoryRevision();
    const auto kept = h.hub->historyChangesSince(now - limit);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, std::vector<std::string>(ids.end() - static_cast<std::ptrdiff_t>(limit), ids.end()));
    const auto last = h.hub->historyChangesSince(now - 2);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, std::vector<std::string>(ids.end() - 2, ids.end()));
    EXPECT_EQ(h.hub->historyChangesSince(now - limit - 1), std::nullopt);
    EXPECT_EQ(historyCachedOrder(*h.hub), ids);
  }
}

TEST(EngineHistoryRows, ARefusedStoreWriteIsKeptToldOnceAndWrittenNextTurn) {
  HistoryHub h;
  NoticeLog log(*h.hub);
  {
    HistoryLockHolder lock;
    EXPECT_FALSE(h.hub->upsertAxMessage(historyMessage("locked-1", 1)));
    EXPECT_FALSE(h.hub->retryUnsavedHistoryRows());
    ASSERT_NE(h.hub->historyRow("locked-1"), nullptr);
    EXPECT_EQ(h.hub->unsavedHistoryIds(), std::set<std::string>{"locked-1"});
    EXPECT_EQ(log.errors.size(), 1u);
  }
  EXPECT_EQ(historySqlite("SELECT count(*) FROM messages WHERE id = 'locked-1';"), "0");
  EXPECT_TRUE(h.hub->retryUnsavedHistoryRows());
  EXPECT_TRUE(h.hub->unsavedHistoryIds().empty());
  EXPECT_EQ(historySqlite("SELECT body FROM messages WHERE id = 'locked-1';"), "hello");
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST(EngineHistoryRows, BinnedIdsAreRefusedAndStableIdsStepPastThem) {
  HistoryHub h;
  EXPECT_TRUE(h.hub->upsertAxMessage(historyMessage("base", 1)));
  EXPECT_EQ(h.hub->freshStableMessageId("base"), "base-2");  // a live row holds its id
  EXPECT_TRUE(h.hub->deleteMessage("base"));
  EXPECT_FALSE(h.hub->upsertAxMessage(historyMessage("base", 2)));
  EXPECT_EQ(h.hub->historyRow("base"), nullptr);
  EXPECT_EQ(h.hub->freshStableMessageId("base"), "base-2");
  ASSERT_TRUE(h.hub->upsertAxMessage(historyMessage("base-2", 3)));
  ASSERT_TRUE(h.hub->deleteMessage("base-2"));
  ASSERT_TRUE(h.hub->reopenStores());  // only the store remembers both now
  EXPECT_EQ(h.hub->freshStableMessageId("base"), "base-3");
  EXPECT_TRUE(h.hub->messageIdBinned("base-2"));
  EXPECT_EQ(historySqlite("SELECT count(*) FROM messages WHERE deleted_at > 0;"), "2");
}

TEST(EngineHistoryBin, DeletionWithoutAStoreHidesTheRowButSaysItWasNotSaved) {
  HistoryHub h(false);
  NoticeLog log(*h.hub);
  h.hub->upsertAxMessage(historyMessage("memory-only", 1));
  EXPECT_FALSE(h.hub->deleteMessage("memory-only"));
  EXPECT_EQ(h.hub->historyRow("memory-only"), nullptr);
  EXPECT_TRUE(h.hub->messages().empty());
  EXPECT_TRUE(h.hub->messageIdBinned("memory-only"));
  ASSERT_EQ(log.texts.size(), 1u);
  EXPECT_EQ(log.texts[0], QStringLiteral("Could not save the deletion; the entry may return after restart."));
  // Nothing to save for an id without a row.
  EXPECT_TRUE(h.hub->deleteMessage("never-there"));
  EXPECT_EQ(log.texts.size(), 1u);
}

TEST(EngineHistoryBin, DeleteRestorePurgeRoundTripThroughTheStore) {
  HistoryHub h;
  // The store keeps milliseconds.
  h.hub->upsertAxMessage(historyMessage("a", 2'000'000));
  h.hub->upsertAxMessage(historyMessage("b", 1'000'000));
  ASSERT_TRUE(h.hub->deleteMessage("a"));
  EXPECT_EQ(historyCachedOrder(*h.hub), std::vector<std::string>{"b"});
  EXPECT_NE(historySqlite("SELECT deleted_at FROM messages WHERE id = 'a';"), "0");
  ASSERT_EQ(h.hub->deletedMessages().size(), 1u);
  ASSERT_TRUE(h.hub->restoreMessage("a"));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(h.hub->messageIdBinned("a"));
  EXPECT_EQ(historySqlite("SELECT deleted_at FROM messages WHERE id = 'a';"), "0");
  ASSERT_TRUE(h.hub->deleteMessage("a"));
  ASSERT_TRUE(h.hub->purgeMessage("a"));
  EXPECT_TRUE(h.hub->deletedMessages().empty());
  EXPECT_TRUE(h.hub->messageIdBinned("a"));  // cannot come back this run
  EXPECT_FALSE(h.hub->upsertAxMessage(historyMessage("a", 3)));
  EXPECT_EQ(historySqlite("SELECT count(*) FROM messages WHERE id = 'a';"), "0");
}

// A restore brings back its own row only: a row kept in memory after a
// failed write keeps what it holds, and is the one written at the retry.
TEST(EngineHistoryBin, ARestoreLeavesARowWaitingForItsRetryAsItIs) {
  HistoryHub h;
  h.hub->upsertAxMessage(historyMessage("a", 2'000'000));
  h.hub->upsertAxMessage(historyMessage("b", 1'000'000, "first"));
  ASSERT_TRUE(h.hub->deleteMessage("a"));
  tandrel::desktop::HistoryStore::testFailWrites(true);
  h.hub->upsertAxMessage(historyMessage("b", 1'000'000, "second"));
  tandrel::desktop::HistoryStore::testFailWrites(false);
  ASSERT_EQ(h.hub->unsavedHistoryIds().size(), 1u);
  ASSERT_TRUE(h.hub->restoreMessage("a"));
  EXPECT_EQ(historyCachedOrder(*h.hub), (std::vector<std::string>{"b", "a"}));
  ASSERT_NE(h.hub->historyRow("b"), nullptr);
  EXPECT_EQ(h.hub->historyRow("b")->message.body, "second");
  ASSERT_NE(h.hub->historyRow("a"), nullptr);
  EXPECT_EQ(h.hub->historyRow("a")->message.body, "hello");
  EXPECT_TRUE(h.hub->retryUnsavedHistoryRows());
  EXPECT_EQ(historySqlite("SELECT id, body, deleted_at FROM messages ORDER BY id;"), "a|hello|0\nb|second|0");
}

TEST(EngineHistoryBin, EmptyingTheBinRefusedLeavesRowsAndLettersInIt) {
  HistoryHub h;
  NoticeLog log(*h.hub);
  h.hub->upsertAxMessage(historyMessage("row", 1));
  ASSERT_TRUE(h.hub->deleteMessage("row"));
  h.hub->ensureServiceStores();
  tandrel::desktop::MailMessage letter;
  letter.id = "letter";
  ASSERT_TRUE(h.hub->mailStoreForTest()->upsert(letter));
  ASSERT_TRUE(h.hub->mailStoreForTest()->bin("letter", QDateTime::currentDateTime()));
  {
    HistoryLockHolder lock;
    EXPECT_FALSE(h.hub->purgeAllDeletedMessages());
  }
  EXPECT_EQ(log.texts.size(), 1u);
  EXPECT_EQ(h.hub->mailStoreForTest()->deleted().size(), 1u);
  EXPECT_EQ(historySqlite("SELECT count(*) FROM messages WHERE deleted_at > 0;"), "1");
  EXPECT_TRUE(h.hub->purgeAllDeletedMessages());
  EXPECT_TRUE(h.hub->mailStoreForTest()->deleted().empty());
  EXPECT_EQ(historySqlite("SELECT count(*) FROM messages;"), "0");
}

TEST(EngineHistoryBin, ApprovingARelayedReviewRowTrustsAndStoresIt) {
  HistoryHub h;
  keldrin::test::SignalLog signals(*h.hub);
  SlotMessage relayed = historyMessage("relayed", 1);
  relayed.message.incoming = true;
  relayed.message.relayed_from = "k1abc";
  relayed.message.assurance = tandrel::MessageAssurance::review;
  h.hub->upsertAxMessage(relayed, true);
  EXPECT_EQ(historySqlite("SELECT assurance FROM messages WHERE id = 'relayed';"), "1");
  EXPECT_FALSE(h.hub->operatorApproved("relayed"));
  const int before = signals.count("snapshot");
  h.hub->approveMessage("relayed");
  EXPECT_TRUE(h.hub->operatorApproved("relayed"));
  EXPECT_EQ(h.hub->historyRow("relayed")->message.assurance, tandrel::MessageAssurance::trusted);
  EXPECT_EQ(historySqlite("SELECT assurance FROM messages WHERE id = 'relayed';"), "0");
  EXPECT_EQ(signals.count("snapshot"), before + 1);
  // Already trusted: nothing stored, nothing announced.
  h.hub->approveMessage("relayed");
  EXPECT_EQ(signals.count("snapshot"), before + 1);
}

}  // namespace

namespace {

SlotMessage absorbRow(const std::string& id, DeliveryState delivery, bool incoming = false) {
  SlotMessage row = historyMessage(id, 1'000'000);
  row.message.delivery = delivery;
  row.message.incoming = incoming;
  return row;
}

TEST(EngineHistoryAbsorb, WritesOnlyComparedChangesAndKeepsWhatTheSnapshotLacks) {
  HistoryHub h;
  tandrel::MultiChannelSnapshot snapshot;
  snapshot.messages = {absorbRow("out", DeliveryState::transmitting), absorbRow("in", DeliveryState::queued, true)};
  snapshot.messages[1].message.assurance = tandrel::MessageAssurance::review;
  snapshot.messages[1].message.link_quality = 0.75;  // stamped at first reception
  h.hub->setFsqSnapshotForTest(snapshot);
  h.hub->absorbSnapshotIntoHistory(nullptr);
  ASSERT_EQ(h.hub->history().size(), 2u);
  const std::string run = h.hub->runPrefix();  // rows are filed under the run's prefix
  const std::string in = run + "in";
  const std::string out = run + "out";
  EXPECT_EQ(historySqlite("SELECT group_concat(id) FROM (SELECT id FROM messages ORDER BY id);"), in + "," + out);

  // Fields the snapshot never overwrites.
  {
    SlotMessage kept = h.hub->history().at(in);
    kept.message.group_thread = std::string("@club");
    h.hub->upsertAxMessage(kept);
    SlotMessage sent = h.hub->history().at(out);
    sent.message.delivery_detail = "No answer from W1AW.";
    h.hub->upsertAxMessage(sent);
  }
  h.hub->approveMessage(in);

  // A relay-only change is not written; delivery and the snapshot's review
  // assurance of an approved row are handled as compared fields.
  const std::uint64_t revision = h.hub->currentHistoryRevision();
  snapshot.messages[0].message.relay_via = "k1abc";
  h.hub->setFsqSnapshotForTest(snapshot);
  h.hub->absorbSnapshotIntoHistory(nullptr);
  EXPECT_EQ(h.hub->currentHistoryRevision(), revision);
  EXPECT_FALSE(h.hub->history().at(out).message.relay_via.has_value());

  snapshot.messages[0].message.delivery = DeliveryState::sent;
  snapshot.messages[1].message.body = "hello again";
  snapshot.messages[1].message.link_quality = 0.1;
  h.hub->setFsqSnapshotForTest(snapshot);
  h.hub->absorbSnapshotIntoHistory(nullptr);
  const auto& outRow = h.hub->history().at(out).message;
  EXPECT_EQ(outRow.delivery, DeliveryState::sent);
  EXPECT_EQ(outRow.delivery_detail, "No answer from W1AW.");  // kept while not delivered
  const auto& inRow = h.hub->history().at(in).message;
  EXPECT_EQ(inRow.link_quality, std::optional<double>(0.75));
  EXPECT_EQ(inRow.group_thread, std::optional<std::string>("@club"));
  EXPECT_EQ(inRow.assurance, tandrel::MessageAssurance::trusted);
  EXPECT_EQ(historySqlite("SELECT delivery FROM messages WHERE id = '" + out + "';"), "4");

  snapshot.messages[0].message.delivery = DeliveryState::delivered;
  h.hub->setFsqSnapshotForTest(snapshot);
  h.hub->absorbSnapshotIntoHistory(nullptr);
  EXPECT_TRUE(h.hub->history().at(out).message.delivery_detail.empty());  // dropped once delivered
}

TEST(EngineHistoryRows, SettlesOpenOutgoingRowsOfEarlierRunsAtOpening) {
  HistoryHub h;
  SlotMessage earlier = historyMessage("5-1/ax-tx-1", 1);
  earlier.message.delivery = DeliveryState::queued;
  SlotMessage acked = historyMessage("5-1/ax-tx-2", 2);
  acked.message.delivery = DeliveryState::sent;
  SlotMessage file = historyMessage("ax-file-rx-1", 3);
  file.message.delivery = DeliveryState::queued;
  for (const SlotMessage& row : {earlier, acked, file}) h.hub->upsertAxMessage(row);
  // Only ids with a run's "digits-digits/" prefix are a run's rows.
  struct Shape {
    const char* id;
    bool settled;
  };
  const Shape shapes[] = {{"12-345/x", true}, {"1-2/", true},  {"1-/x", false}, {"-1/x", false},
                          {"12/x", false},    {"a1-2/x", false}, {"1-2x/", false}, {"1-2-3/x", false}};
  for (const Shape& shape : shapes) {
    SlotMessage row = historyMessage(shape.id, 4);
    row.message.delivery = DeliveryState::queued;
    h.hub->upsertAxMessage(row);
  }
  ASSERT_TRUE(h.hub->reopenStores());
  for (const Shape& shape : shapes) {
    EXPECT_EQ(h.hub->history().at(shape.id).message.delivery,
              shape.settled ? DeliveryState::failed : DeliveryState::queued)
        << shape.id;
  }
  EXPECT_EQ(h.hub->history().at("5-1/ax-tx-1").message.delivery, DeliveryState::failed);
  EXPECT_EQ(historySqlite("SELECT delivery_detail FROM messages WHERE id = '5-1/ax-tx-1';"),
            "Not sent: Keldrin closed before this went out. Send it again.");
  EXPECT_EQ(h.hub->history().at("5-1/ax-tx-2").message.delivery, DeliveryState::sent);
  EXPECT_EQ(h.hub->history().at("ax-file-rx-1").message.delivery, DeliveryState::queued);
}

}  // namespace

namespace {

TEST(EngineHistoryRows, WritesInsideABatchAnnounceOnceWhenItEnds) {
  HistoryHub h(false);
  keldrin::test::SignalLog signals(*h.hub);
  {
    EngineController::EmitBatch batch(*h.hub);
    SlotMessage heard = historyMessage("heard", 1);
    heard.message.incoming = true;
    h.hub->upsertAxMessage(heard, true);
    h.hub->upsertAxMessage(historyMessage("mine", 2));
    h.hub->approveMessage("heard");
    EXPECT_TRUE(signals.names.empty());
  }
  EXPECT_EQ(signals.names, (std::vector<std::string>{"incoming", "snapshot"}));
}

}  // namespace
