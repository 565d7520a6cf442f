// A line a JSON-lines store cannot read survives the store's next rewrite,
// byte for byte, in the file beside it; the window hears of it once.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/stores/json_lines.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "desktop/stores/store_health.h"
#include "tests/desktop/stores/store_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

using keldrin::test::read_file;
using keldrin::test::TempDir;
using keldrin::test::write_file;

struct Case {
  const char* name;
  std::string good;  // a line the loader reads
  std::vector<std::string> damaged;  // lines it cannot
  // Loads the store at the path and makes it rewrite its file.
  std::function<void(const QString&)> loadAndRewrite;
};

std::vector<Case> cases() {
  return {
      {"mail store",
       R"({"id":"m1","origin":"k1abc","body":"kept"})",
       {R"({"id":"m2","origin":"k1abc","body":"a letter cut in ha)", R"({"origin":"no id at all"})", "\x01\xff garbage\r"},
       [](const QString& path) {
         static int serial = 0;
         MailStore store(path);
         MailMessage letter;
         letter.id = "new" + std::to_string(++serial);
         letter.origin = QStringLiteral("k1abc");
         letter.final_recipient = QStringLiteral("w2xyz");
         letter.custodian = QStringLiteral("k1abc");
         letter.source_transport = QStringLiteral("fsq");
         letter.origin_kind = QStringLiteral("inbox");
         letter.body = QStringLiteral("new");
         letter.received_at = QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC);
         ASSERT_TRUE(store.upsert(letter));
       }},
      {"heard stations",
       R"({"call":"k1abc","last_heard_ms":1000})",
       {R"({"call":"w2xyz","last_heard_ms":20)"},
       [](const QString& path) {
         HeardStationStore store(path);
         ASSERT_TRUE(store.save(store.load()));
       }},
      {"file history",
       R"({"id":"f1","transport":"fsq","filename":"a.txt","status":"complete"})",
       {R"({"id":"f2","transport":"fsq","filena)"},
       [](const QString& path) {
         FileHistoryStore store(path);
         static int serial = 0;
         FileHistoryRecord record;
         record.id = "new" + std::to_string(++serial);
         record.filename = QStringLiteral("b.txt");
         ASSERT_TRUE(store.upsert(record));
       }},
      {"capability memory",
       R"({"local":true,"counter":0})",
       {R"([1,2,3])", R"({"call":"k1abc","waveform":"fs)"},
       [](const QString& path) {
         CapabilityRecordMemory memory(path);
         memory.load();
         ASSERT_TRUE(memory.save());
       }},
  };
}

TEST(JsonLinesUnreadable, EveryStoreKeepsWhatItCannotReadThroughItsRewrites) {
  keldrin::test::ensure_qt_app();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    storehealth::resetForTest();
    TempDir dir("keldrin-unreadable");
    const auto file = dir / "store.jsonl";
    const QString path = QString::fromStdString(file.string());
    std::string content = c.good + "\n";
    std::string expectedKept;
    for (const std::string& line : c.damaged) {
      content += line + "\n";
      expectedKept += line + "\n";
    }
    write_file(file, content);

    c.loadAndRewrite(path);
    const std::string rewritten = read_file(file);
    EXPECT_NE(rewritten, content) << "the store rewrote its file";
    for (const std::string& line : c.damaged) EXPECT_EQ(rewritten.find(line), std::string::npos);
    const auto kept = dir / "store.jsonl.unreadable";
    EXPECT_EQ(read_file(kept), expectedKept);

    // The lines are gone from the store now; a second load and rewrite
    // neither loses nor repeats them, and one told about them comes once.
    const std::vector<storehealth::Problem> told = storehealth::takeLinesKept();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].lines, static_cast<int>(c.damaged.size()));
    EXPECT_EQ(told[0].keptIn, QString::fromStdString(kept.string()));
    write_file(file, rewritten + c.damaged.front() + "\n");
    c.loadAndRewrite(path);
    EXPECT_EQ(read_file(kept), expectedKept);
    EXPECT_TRUE(storehealth::takeLinesKept().empty());
    EXPECT_TRUE(storehealth::standingNotice(storehealth::problems()).isEmpty());
  }
}

// When the lines cannot be set aside (the place for them is taken by a
// folder), the store is not rewritten without them, and the window says so.
TEST(JsonLinesUnreadable, AStoreWhoseLinesCannotBeKeptIsNotRewritten) {
  keldrin::test::ensure_qt_app();
  storehealth::resetForTest();
  TempDir dir("keldrin-unreadable");
  const auto file = dir / "store.jsonl";
  const QString path = QString::fromStdString(file.string());
  const std::string content = "{\"call\":\"k1abc\",\"last_heard_ms\":1000}\n{\"call\":\"w2x\n";
  write_file(file, content);
  std::filesystem::create_directories(dir / "store.jsonl.unreadable");
  HeardStationStore store(path);
  EXPECT_FALSE(store.save(store.load()));
  EXPECT_EQ(read_file(file), content);
  EXPECT_TRUE(storehealth::standingNotice(storehealth::problems()).contains(path));
  std::filesystem::remove(dir / "store.jsonl.unreadable");
  EXPECT_TRUE(store.save(store.load()));
  EXPECT_EQ(read_file(dir / "store.jsonl.unreadable"), "{\"call\":\"w2x\n");
  EXPECT_TRUE(storehealth::standingNotice(storehealth::problems()).isEmpty());
}

}  // namespace
}  // namespace tandrel::desktop
