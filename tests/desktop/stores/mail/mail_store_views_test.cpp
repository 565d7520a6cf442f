// The mail store's views kept on change, and its saves through the
// background writer.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <random>

#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;

QDateTime views_at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

std::vector<std::string> views_ids(const std::vector<MailMessage>& letters) {
  std::vector<std::string> out;
  for (const MailMessage& m : letters) out.push_back(m.id);
  return out;
}

// The views as a plain scan of every letter computes them: id order, then
// newest first with equal times kept in id order.
std::vector<std::string> views_expected(const std::vector<MailMessage>& all,
                                        const std::function<bool(const MailMessage&)>& keep) {
  std::vector<MailMessage> out;
  for (const MailMessage& m : all) {
    if (!m.deleted_at.isValid() && keep(m)) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.received_at > b.received_at; });
  return views_ids(out);
}

class MailStoreViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { keldrin::test::ensure_qt_app(); }
  void TearDown() override {
    MailStore::testFailCommits(false);
    MailStore::testFailFolderSync(false);
  }
  QString qpath(const std::string& name = "zvk_mail_store.jsonl") const {
    return QString::fromStdString((dir_ / name).string());
  }
  TempDir dir_{"keldrin-mail-views"};
};

// Random changes of every kind, some of them refused by the file: after each
// one every view equals what a scan of all letters gives.
TEST_F(MailStoreViewsTest, ViewsFollowEveryChangeAsAScanWouldFindThem) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::vector<QString> stations = {"k1abc", "W2XYZ", "n0new", ""};
  const std::vector<QString> states = {"", "", "delivered", "transferred"};
  std::vector<std::string> pool;
  for (int i = 0; i < 24; ++i) pool.push_back("id-" + std::to_string(i));

  MailStore store(qpath());
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string& id = pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
    MailStore::testFailCommits(pick(8) == 0);
    switch (pick(7)) {
      case 0:
      case 1:
      case 2: {
        MailMessage m;
        m.id = id;
        m.final_recipient = stations[static_cast<std::size_t>(pick(4))];
        m.origin = stations[static_cast<std::size_t>(pick(4))];
        m.custodian = stations[static_cast<std::size_t>(pick(4))];
        m.custody_state = states[static_cast<std::size_t>(pick(4))];
        // Few distinct times, so that equal times are common; now and then none.
        if (pick(10) != 0) m.received_at = views_at(1000 * pick(5));
        m.body = QString::number(step);
        store.upsert(m);
        break;
      }
      case 3: store.bin(id, views_at(50 + step)); break;
      case 4: store.restore(id); break;
      case 5:
        if (pick(2) == 0) {
          store.purge(id);
        } else {
          store.erase(id);
        }
        break;
      default: store.setCustodyState(id, "cancelled"); break;
    }
    MailStore::testFailCommits(false);
    std::vector<MailMessage> all;
    for (const std::string& each : pool) {
      if (const auto m = store.find(each)) all.push_back(*m);
    }
    std::sort(all.begin(), all.end(), [](const MailMessage& a, const MailMessage& b) { return a.id < b.id; });
    const auto same = [](const QString& a, const QString& b) { return a.toLower() == b.toLower(); };
    for (const QString& name : {QString("K1ABC"), QString("w2xyz"), QString("n0new"), QString()}) {
      SCOPED_TRACE(name.toStdString());
      EXPECT_EQ(views_ids(store.inboxFor(name)),
                views_expected(all, [&](const MailMessage& m) { return name.isEmpty() || same(m.final_recipient, name); }));
      // The visit sees the same letters in the same order, as they are held.
      std::vector<MailMessage> visited;
      store.forEachInInbox(name, [&](const MailMessage& m) {
        EXPECT_EQ(std::optional<MailMessage>(m), store.find(m.id));
        visited.push_back(m);
      });
      EXPECT_EQ(views_ids(visited), views_ids(store.inboxFor(name)));
      if (!name.isEmpty()) {
        EXPECT_EQ(views_ids(store.sentBy(name)),
                  views_expected(all, [&](const MailMessage& m) { return same(m.origin, name); }));
      }
      EXPECT_EQ(views_ids(store.custodyFor(name)), views_expected(all, [&](const MailMessage& m) {
                  return same(m.custodian, name) && !same(m.final_recipient, name) && m.custody_state.isEmpty();
                }));
      EXPECT_EQ(views_ids(store.custodyHistoryFor(name)), views_expected(all, [&](const MailMessage& m) {
                  return same(m.custodian, name) && !same(m.final_recipient, name) && !m.custody_state.isEmpty();
                }));
    }
    if (HasFailure()) break;
  }
  // What the views were built from is what the file holds (a letter without
  // a time is written with 0 and reads back at the epoch).
  MailStore reopened(qpath());
  for (const std::string& id : pool) {
    std::optional<MailMessage> expected = store.find(id);
    if (expected && !expected->received_at.isValid()) expected->received_at = views_at(0);
    EXPECT_EQ(reopened.find(id), expected) << id;
  }
}

// With a writer the calling thread only queues the save; the file that lands
// is byte for byte the one a save at once writes.
TEST_F(MailStoreViewsTest, SavesThroughTheWriterLandWholeInTheSameForm) {
  QObject context;
  BackgroundWriter writer(&context);
  const auto changes = [](MailStore& store) {
    for (int i = 0; i < 40; ++i) {
      MailMessage m;
      m.id = "letter-" + std::to_string(i % 30);
      m.final_recipient = "w2xyz";
      m.origin = "k1abc";
      m.custodian = "k1abc";
      m.body = QString("body %1").arg(i);
      m.received_at = views_at(1000 + i);
      ASSERT_TRUE(store.upsert(m));
    }
    ASSERT_TRUE(store.bin("letter-3", views_at(7)));
    ASSERT_TRUE(store.purge("letter-3"));
    ASSERT_TRUE(store.setCustodyState("letter-4", "delivered"));
  };
  // Closed first: a store open still may hold changes appended to its file.
  { MailStore direct(qpath("direct.jsonl")); changes(direct); }
  const MailStore direct(qpath("direct.jsonl"));

  std::vector<bool> reported;
  {
    MailStore queued(qpath("queued.jsonl"));
    queued.setBackgroundWriter(&writer);
    changes(queued);
    queued.whenSaved([&](bool ok) { reported.push_back(ok); });
    writer.drain();
    EXPECT_TRUE(reported.empty());  // the answer comes through the event loop
    QCoreApplication::processEvents();
    EXPECT_EQ(reported, std::vector<bool>{true});
    EXPECT_TRUE(queued.lastSaveOk());
    // Nothing waits now: answered at once.
    queued.whenSaved([&](bool ok) { reported.push_back(ok); });
    EXPECT_EQ(reported, (std::vector<bool>{true, true}));
  }
  const std::string direct_text = read_file(dir_ / "direct.jsonl");
  // custody_changed_at is the current time; the rest is the same, line by line.
  const auto without_times = [](std::string text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t key = text.find("\"custody_changed_at\":", at);
      if (key == std::string::npos) break;
      const std::size_t end = text.find(',', key);
      out += text.substr(at, key - at);
      at = end;
    }
    return out + text.substr(at);
  };
  EXPECT_EQ(without_times(read_file(dir_ / "queued.jsonl")), without_times(direct_text));
  EXPECT_EQ(std::count(direct_text.begin(), direct_text.end(), '\n'), 29);
  EXPECT_EQ(views_ids(MailStore(qpath("queued.jsonl")).inboxFor("W2XYZ")), views_ids(direct.inboxFor("w2xyz")));
}

// A durable upsert is in the file when it returns, whatever is queued; a
// queued save that fails keeps the change, says so, and closing tries again.
TEST_F(MailStoreViewsTest, DurableUpsertsAndFailedQueuedSaves) {
  QObject context;
  BackgroundWriter writer(&context);
  std::vector<bool> reported;
  {
    MailStore store(qpath());
    store.setBackgroundWriter(&writer);
    MailMessage held;
    held.id = "held";
    held.final_recipient = "w2xyz";
    held.received_at = views_at(5);
    ASSERT_TRUE(store.upsert(held));
    MailMessage told = held;
    told.id = "told";
    ASSERT_TRUE(store.upsertDurably(told));
    EXPECT_TRUE(store.lastSaveOk());
    const std::string now_in_file = read_file(dir_ / "zvk_mail_store.jsonl");
    EXPECT_NE(now_in_file.find("\"id\":\"told\""), std::string::npos);
    EXPECT_NE(now_in_file.find("\"id\":\"held\""), std::string::npos);

    MailStore::testFailCommits(true);
    MailMessage late = held;
    late.id = "late";
    EXPECT_TRUE(store.upsert(late));  // queued: the outcome comes later
    store.whenSaved([&](bool ok) { reported.push_back(ok); });
    writer.drain();
    QCoreApplication::processEvents();
    EXPECT_EQ(reported, std::vector<bool>{false});
    EXPECT_FALSE(store.lastSaveOk());
    EXPECT_TRUE(store.contains("late"));
    EXPECT_EQ(read_file(dir_ / "zvk_mail_store.jsonl"), now_in_file);

    // A durable upsert the file refuses is undone, as without a writer.
    MailMessage refused = held;
    refused.id = "refused";
    EXPECT_FALSE(store.upsertDurably(refused));
    EXPECT_FALSE(store.contains("refused"));
    MailStore::testFailCommits(false);
  }
  MailStore reopened(qpath());
  EXPECT_TRUE(reopened.contains("late"));
  EXPECT_TRUE(reopened.contains("told"));
  EXPECT_FALSE(reopened.contains("refused"));
}

// A letter a peer is to be told is held: with a writer the call returns at
// once and `held` comes only once the line is on disk, after the writer's
// thread was let go; a write the file refuses is not held, says so, and is
// undone; without a writer it is told before the call returns.
TEST_F(MailStoreViewsTest, ADurableUpsertIsHeldOnlyOnceItsWriteIsOnDisk) {
  QObject context;
  BackgroundWriter writer(&context);
  const auto letter = [](const std::string& id) {
    MailMessage m;
    m.id = id;
    m.final_recipient = "w2xyz";
    m.custodian = "k1abc";
    m.body = QStringLiteral("held for %1").arg(QString::fromStdString(id));
    m.received_at = views_at(5);
    return m;
  };
  const auto file_ids = [this] {
    std::vector<std::string> ids;
    std::istringstream lines(read_file(dir_ / "zvk_mail_store.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      ids.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line))
                        .object()
                        .value(QStringLiteral("id"))
                        .toString()
                        .toStdString());
    }
    return ids;
  };
  MailStore store(qpath());
  ASSERT_TRUE(store.upsert(letter("first")));
  store.setBackgroundWriter(&writer);

  // The writer's thread held by a job of another file until let go.
  std::promise<void> letGo;
  std::shared_future<void> gate = letGo.get_future().share();
  ASSERT_TRUE(writer.submit("gate", [gate] { gate.wait(); return true; }, {}));
  std::vector<bool> told;
  EXPECT_TRUE(store.upsertDurably(letter("told"), [&told](bool held) { told.push_back(held); }));
  // Asked again unchanged, it is held with the write already on its way.
  EXPECT_FALSE(store.upsertDurably(letter("told"), [&told](bool held) { told.push_back(held); }));
  EXPECT_TRUE(store.contains("told"));
  QCoreApplication::processEvents();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  QCoreApplication::processEvents();
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(file_ids(), std::vector<std::string>{"first"});
  letGo.set_value();
  writer.drain();
  EXPECT_TRUE(told.empty());  // the answer comes through the event loop
  QCoreApplication::processEvents();
  EXPECT_EQ(told, (std::vector<bool>{true, true}));
  // Only the letter's line was added.
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"first", "told"}));
  EXPECT_TRUE(store.lastSaveOk());

  told.clear();
  MailStore::testFailCommits(true);
  EXPECT_TRUE(store.upsertDurably(letter("refused"), [&told](bool held) { told.push_back(held); }));
  writer.drain();
  QCoreApplication::processEvents();
  MailStore::testFailCommits(false);
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_FALSE(store.contains("refused"));
  EXPECT_FALSE(store.lastSaveOk());
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"first", "told"}));

  // Without a writer: told before the call returns, the same either way.
  store.setBackgroundWriter(nullptr);
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    told.clear();
    MailStore::testFailCommits(fail);
    EXPECT_TRUE(store.upsertDurably(letter("direct"), [&told](bool held) { told.push_back(held); }));
    MailStore::testFailCommits(false);
    EXPECT_EQ(told, std::vector<bool>{!fail});
    EXPECT_EQ(store.contains("direct"), !fail);
  }
  EXPECT_EQ(file_ids(), (std::vector<std::string>{"first", "told", "direct"}));
}

}  // namespace
}  // namespace tandrel::desktop
