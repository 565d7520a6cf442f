// Writes that fail for want of room (a file-size limit in a child process,
// as a full disk refuses them): the last good file stays, and the window's
// notice names the file and the cause until a write of it succeeds.

#include <QCoreApplication>
#include <QDateTime>
#include <QObject>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "desktop/stores/history/history_store.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/receipt_store.h"
#include "desktop/stores/store_health.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;


bool noticeNames(const QString& path) { return storehealth::standingNotice(storehealth::problems()).contains(path); }

TEST(FullDisk, AJsonLinesStoreKeepsItsLastGoodFileAndSaysSoUntilAWriteSucceeds) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-full");
  const auto file = dir / "heard_stations.jsonl";
  const QString path = QString::fromStdString(file.string());
  const std::string good = "{\"call\":\"k1abc\",\"last_heard_ms\":1000}\n";
  write_file(file, good);
  const int failed = keldrin::test::inFileSizeLimitedChild(4096, [&] {
    storehealth::resetForTest();
    std::vector<QByteArray> lines(200, QByteArray("{\"call\":\"w2xyz\",\"last_heard_ms\":2000}"));
    if (jsonlines::writeLines(path, lines)) return 1;
    if (read_file(file) != good) return 2;
    if (!noticeNames(path)) return 3;
    if (!storehealth::standingNotice(storehealth::problems()).contains("File too large")) return 4;
    keldrin::test::liftFileSizeLimit();
    if (!jsonlines::writeLines(path, lines)) return 5;
    if (noticeNames(path)) return 6;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

TEST(FullDisk, TheHistorySaysItsFailedCommitsUntilOneSucceeds) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-full");
  const auto file = dir / "history.sqlite";
  const QString path = QString::fromStdString(file.string());
  {
    HistoryStore store(path);
    ASSERT_TRUE(store.available());
  }
  const int failed = keldrin::test::inFileSizeLimitedChild(256 * 1024, [&] {
    storehealth::resetForTest();
    HistoryStore store(path);
    if (!store.available()) return 1;
    std::vector<SlotMessage> rows;
    for (int i = 0; i < 40; ++i) {
      SlotMessage r;
      r.message.id = "big" + std::to_string(i);
      r.message.body = std::string(20000, 'x');
      r.message.timestamp = WallTime(std::chrono::milliseconds(1000 + i));
      rows.push_back(r);
    }
    if (store.upsert(rows)) return 2;
    if (!noticeNames(path)) return 3;
    keldrin::test::liftFileSizeLimit();
    if (!store.upsert(rows)) return 4;
    if (noticeNames(path)) return 5;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  // The file the limited child left is whole, with every row of the write
  // that succeeded.
  EXPECT_EQ(keldrin::test::sqlite3_cli(file, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(keldrin::test::sqlite3_cli(file, "SELECT COUNT(*) FROM messages;"), "40");
}

// A letter appended to a file that may not grow: not held, undone, the file
// as it was (no part of the line left), and the window told why.
TEST(FullDisk, AMailLetterTheDiskRefusesIsNotHeldAndTheFileStaysWhole) {
  keldrin::test::ensure_qt_app();
  TempDir dir("keldrin-full");
  const auto file = dir / "zvk_mail_store.jsonl";
  const QString path = QString::fromStdString(file.string());
  const auto letter = [](const std::string& id, int size) {
    MailMessage m;
    m.id = id;
    m.final_recipient = "w2xyz";
    m.custodian = "k1abc";
    m.body = QString(size, QChar('x'));
    m.received_at = QDateTime::fromMSecsSinceEpoch(1000);
    return m;
  };
  {
    MailStore store(path);
    ASSERT_TRUE(store.upsert(letter("first", 10)));
  }
  const std::string good = read_file(file);
  const int failed = keldrin::test::inFileSizeLimitedChild(4096, [&] {
    storehealth::resetForTest();
    MailStore store(path);
    int told = -1;
    store.upsertDurably(letter("big", 8000), [&told](bool held) { told = held ? 1 : 0; });
    if (told != 0) return 1;
    if (store.contains("big")) return 2;
    if (read_file(file) != good) return 3;
    if (!storehealth::standingNotice(storehealth::problems()).contains("File too large")) return 4;
    keldrin::test::liftFileSizeLimit();
    store.upsertDurably(letter("big", 8000), [&told](bool held) { told = held ? 1 : 0; });
    if (told != 1 || noticeNames(path)) return 5;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(MailStore(path).contains("big"));
}


// One store written through the background writer, as while the radio runs:
// a change, whether its write is owed, the retry the hub makes, and a text
// the file holds once the change is in.
struct OwedStore {
  std::function<void()> change;
  std::function<bool()> owed;
  std::function<void()> retry;
  std::shared_ptr<void> keep;
};

struct OwedCase {
  const char* file;
  std::string mark;
  std::function<OwedStore(const QString& path, BackgroundWriter& writer)> open;
};

std::vector<OwedCase> owedCases() {
  const QString big(6000, QChar('q'));
  return {
      {"zvk_mail_store.jsonl", "held-letter",
       [big](const QString& path, BackgroundWriter& writer) {
         auto store = std::make_shared<MailStore>(path);
         store->setBackgroundWriter(&writer);
         return OwedStore{[store, big] {
                            MailMessage m;
                            m.id = "held-letter";
                            m.final_recipient = "w2xyz";
                            m.custodian = "k1abc";
                            m.body = big;
                            m.received_at = QDateTime::fromMSecsSinceEpoch(1000);
                            store->upsert(m);
                          },
                          [store] { return store->writeOwed() && store->unsavedLetters() == 1; },
                          [store] { store->retryWrite(); }, store};
       }},
      {"capability_records.jsonl", "n119mark",
       [](const QString& path, BackgroundWriter& writer) {
         auto memory = std::make_shared<CapabilityRecordMemory>(path);
         memory->load();
         memory->setBackgroundWriter(&writer);
         return OwedStore{[memory] {
                            for (int i = 0; i < 120; ++i) {
                              CapabilityArrivalEntry entry;
                              entry.when = CapabilityTime(std::chrono::milliseconds(1000 + i));
                              entry.asked = true;
                              memory->noteArrival("n" + std::to_string(i) + "mark", entry);
                            }
                            memory->save();
                          },
                          [memory] { return memory->writeOwed(); },
                          [memory] { memory->save(); }, memory};
       }},
      {"zvk_mail_receipts.jsonl", std::string(80, 'r') + "79",
       [](const QString& path, BackgroundWriter& writer) {
         auto receipts = std::make_shared<ReceiptStore>(path);
         receipts->setBackgroundWriter(&writer);
         return OwedStore{[receipts] {
                            for (int i = 0; i < 80; ++i) {
                              receipts->record("receipt-" + std::string(80, 'r') + std::to_string(i),
                                               QDateTime::fromMSecsSinceEpoch(1000 + i));
                            }
                          },
                          [receipts] { return receipts->writeOwed(); },
                          [receipts] { receipts->save(); }, receipts};
       }},
      {"zvk_file_history.jsonl", "sent-file",
       [big](const QString& path, BackgroundWriter& writer) {
         auto history = std::make_shared<FileHistoryStore>(path);
         history->setBackgroundWriter(&writer);
         return OwedStore{[history, big] {
                            FileHistoryRecord r;
                            r.id = "sent-file";
                            r.filename = "notes.txt";
                            r.local_path = big;
                            r.status = "completed";
                            r.completed_at = QDateTime::fromMSecsSinceEpoch(1000);
                            history->upsert(r);
                          },
                          [history] { return history->writeOwed(); },
                          [history] { history->saveSoon(); }, history};
       }},
  };
}

// A write the writer cannot make for want of room is told in the window's
// notice, stays owed (the mail store counts the letter), and the retry the
// hub makes once there is room writes it: the file then holds the change.
TEST(FullDisk, AFailedBackgroundWriteIsToldStaysOwedAndTheRetryWritesIt) {
  keldrin::test::ensure_qt_app();
  for (const OwedCase& c : owedCases()) {
    SCOPED_TRACE(c.file);
    TempDir dir("keldrin-owed");
    const auto file = dir / c.file;
    const QString path = QString::fromStdString(file.string());
    const int failed = keldrin::test::inFileSizeLimitedChild(4096, [&] {
      storehealth::resetForTest();
      QObject context;
      BackgroundWriter writer(&context);
      const auto settle = [&writer] {
        writer.drain();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      };
      OwedStore store = c.open(path, writer);
      store.change();
      settle();
      if (!noticeNames(path)) return 1;
      if (!store.owed()) return 2;
      if (std::filesystem::exists(file) && read_file(file).find(c.mark) != std::string::npos) return 3;
      // Still no room: the retry fails as well and the write stays owed.
      store.retry();
      settle();
      if (!store.owed() || !noticeNames(path)) return 4;
      keldrin::test::liftFileSizeLimit();
      store.retry();
      settle();
      if (store.owed()) return 5;
      if (noticeNames(path)) return 6;
      if (read_file(file).find(c.mark) == std::string::npos) return 7;
      return 0;
    });
    EXPECT_EQ(failed, 0);
    // The file the child left holds the change its retry wrote.
    EXPECT_TRUE(std::filesystem::exists(file) && read_file(file).find(c.mark) != std::string::npos);
  }
}

// A file that is no database: the cause the notice gives keeps SQLite's own
// message apart from the driver's.
TEST(StoreHealthWords, SqlitesMessageAndTheDriversArePartedInTheCause) {
  keldrin::test::ensure_qt_app();
  storehealth::resetForTest();
  TempDir dir("keldrin-words");
  const auto file = dir / "history.sqlite";
  write_file(file, std::string(8192, 'g'));
  const QString path = QString::fromStdString(file.string());
  HistoryStore store(path);
  ASSERT_FALSE(store.available());
  const QString notice = storehealth::standingNotice(storehealth::problems());
  EXPECT_TRUE(notice.contains("file is not a database; ")) << notice.toStdString();
  EXPECT_FALSE(notice.contains("database Unable")) << notice.toStdString();
  storehealth::resetForTest();
}

}  // namespace
}  // namespace tandrel::desktop
