#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <filesystem>

#include "core/station/protocol_triggers.h"
#include "desktop/engine/hub/engine_loading_parts.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using tandrel::SlotMessage;
using tandrel::desktop::EngineController;

SlotMessage mailboxLetter(const std::string& id, const std::string& source, std::optional<std::string> file) {
  SlotMessage row;
  row.message.id = id;
  row.message.incoming = true;
  row.message.command = tandrel::DirectedCommand::MailboxWrite;
  row.message.source = source;
  row.message.dest = "ab1cd";
  row.message.body = "meet at noon";
  row.message.filename = std::move(file);
  row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  return row;
}

// Every file under `root`, so a test sees that nothing new appeared.
std::set<std::string> filesUnder(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().string());
  }
  return out;
}

struct StoreHub {
  EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  std::unique_ptr<EngineController> hub;
  StoreHub() {
    hub = std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
    hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
    hub->stop();
  }
};

TEST(EngineStores, MirrorsALetterAndAFileOnceWithTheirFields) {
  StoreHub h;
  const QString mailbox = tandrel::desktop::paths::mailboxDir();
  QDir().mkpath(mailbox);
  ASSERT_TRUE(tandrel::desktop::mailbox::writeEntry(mailbox, "notes.txt", "a letter\n"));
  h.hub->upsertAxMessage(mailboxLetter("r1", "W1AW", std::nullopt), true);
  h.hub->upsertAxMessage(mailboxLetter("r2", "W1AW", std::string("notes.txt")), true);
  SlotMessage form = mailboxLetter("r3", "K1ABC", std::nullopt);
  form.message.dest = "someone-else";
  h.hub->upsertAxMessage(form, true);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirroredLetters(), (std::set<std::string>{"r1", "r2"}));
  const auto letter = h.hub->mailStoreForTest()->find("r1");
  ASSERT_TRUE(letter.has_value());
  EXPECT_EQ(letter->origin, QStringLiteral("w1aw"));
  EXPECT_EQ(letter->final_recipient, QStringLiteral("ab1cd"));
  EXPECT_EQ(letter->origin_kind, QStringLiteral("chat"));
  EXPECT_EQ(letter->source_transport, QStringLiteral("fsq"));
  EXPECT_EQ(letter->mailbox_file, QStringLiteral("W1AW.txt"));
  const auto record = h.hub->fileHistoryForTest()->find("legacy-r2");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->transport, QStringLiteral("legacy-fsq"));
  EXPECT_EQ(record->status, QStringLiteral("completed"));
  EXPECT_EQ(record->local_path, QDir(mailbox).filePath(QStringLiteral("notes.txt")));
  EXPECT_TRUE(record->incoming);
  EXPECT_EQ(record->file_size, 12u);
  // Written to the store file: a second hub on the same profile reads them back.
  h.hub.reset();
  tandrel::desktop::FileHistoryStore reread(
      QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("zvk_file_history.jsonl")));
  EXPECT_TRUE(reread.contains("legacy-r2"));
}

TEST(EngineStores, NamesFromAnotherStationAreJoinedOnlyWhenTheyStayInsideTheMailbox) {
  struct Case {
    const char* name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"parent", "../x"},         {"backslash parent", "..\\x"}, {"absolute", "/etc/passwd"},
      {"NUL inside", std::string("a\0b", 3)}, {"device name", "CON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHub h;
    const QString mailbox = tandrel::desktop::paths::mailboxDir();
    QDir().mkpath(mailbox);
    // A file the sanitised form of each name would reach, so a join would find it.
    for (const char* decoy : {"x.txt", "x", "passwd", "etc_passwd.txt", "CON.txt", "a_b.txt", "ab.txt"}) {
      tandrel::desktop::mailbox::writeEntry(mailbox, decoy, "decoy\n");
    }
    const auto before = filesUnder(h.scratch.path());
    // As a letter's sending station (no file name) and as a file name.
    h.hub->upsertAxMessage(mailboxLetter("s1", c.value, std::nullopt), true);
    h.hub->upsertAxMessage(mailboxLetter("s2", "W1AW", c.value), true);
    h.hub->syncServiceStores();
    const auto letter = h.hub->mailStoreForTest()->find("s1");
    ASSERT_TRUE(letter.has_value());
    EXPECT_TRUE(letter->mailbox_file.isEmpty()) << letter->mailbox_file.toStdString();
    const auto record = h.hub->fileHistoryForTest()->find("legacy-s2");
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->local_path.isEmpty()) << record->local_path.toStdString();
    // Nothing was made anywhere but the stores' own files, and nothing removed.
    const auto after = filesUnder(h.scratch.path());
    for (const auto& file : after) {
      if (before.count(file)) continue;
      const bool storeFile = file.find(".jsonl") != std::string::npos || file.find(".sqlite") != std::string::npos;
      EXPECT_TRUE(storeFile) << file;
    }
    for (const auto& file : before) EXPECT_TRUE(after.count(file)) << file;
  }
  EXPECT_TRUE(tandrel::desktop::engineMailboxNameSafe(QStringLiteral("/tmp"), "notes.txt"));
}

TEST(EngineStores, ReopenRefusedWhileRunningAndClearsTheRunIdentityAfter) {
  StoreHub h;
  h.hub->start(keldrin::test::fsqConfig());
  ASSERT_TRUE(h.hub->running());
  EXPECT_FALSE(h.hub->reopenStores());
  EXPECT_NE(h.hub->historyDatabase(), nullptr);
  h.hub->stop();
  EXPECT_FALSE(h.hub->runPrefix().empty());
  ASSERT_TRUE(h.hub->reopenStores());
  EXPECT_TRUE(h.hub->runPrefix().empty());
  EXPECT_FALSE(h.hub->configLoaded());
}

// A sync writes the letters whose rows or letters changed and those whose
// mirror hangs on a file, not every letter: a quiet one writes none.
TEST(EngineStores, ASyncWritesOnlyTheLettersThatChanged) {
  StoreHub h;
  for (int i = 0; i < 20; ++i) {
    h.hub->upsertAxMessage(mailboxLetter("q" + std::to_string(i), "W1AW", std::nullopt), true);
  }
  h.hub->syncServiceStores();
  ASSERT_EQ(h.hub->mirroredLetters().size(), 20u);
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 20u);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 0u);
  SlotMessage changed = mailboxLetter("q3", "W1AW", std::nullopt);
  changed.message.body = "meet at one";
  h.hub->upsertAxMessage(changed, true);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 1u);
  EXPECT_EQ(h.hub->mailStoreForTest()->find("q3")->body, QStringLiteral("meet at one"));
  // A letter the mail store lost is written again, as a sync of every letter would.
  ASSERT_TRUE(h.hub->mailStoreForTest()->erase("q5"));
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 1u);
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("q5"));
  // So is a file's record the file history let go of without a tombstone.
  h.hub->upsertAxMessage(mailboxLetter("f1", "W1AW", std::string("notes.txt")), true);
  h.hub->syncServiceStores();
  ASSERT_TRUE(h.hub->fileHistoryForTest()->contains("legacy-f1"));
  h.hub->syncServiceStores();  // the row's own later touches, if any, are taken
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 1u);  // the file's letter alone
  ASSERT_TRUE(h.hub->fileHistoryForTest()->prune("legacy-f1"));
  ASSERT_FALSE(h.hub->fileHistoryForTest()->contains("legacy-f1"));
  h.hub->syncServiceStores();
  EXPECT_TRUE(h.hub->fileHistoryForTest()->contains("legacy-f1"));
}

// An entry under its older name that appears after the letter was mirrored
// names the letter's entry at the next sync, with no change of its row.
TEST(EngineStores, AnOlderEntryFileFoundLaterNamesTheLetter) {
  StoreHub h;
  const QString mailbox = tandrel::desktop::paths::mailboxDir();
  QDir().mkpath(mailbox);
  h.hub->upsertAxMessage(mailboxLetter("e1", "W1AW.TXT", std::nullopt), true);
  h.hub->upsertAxMessage(mailboxLetter("e2", "W1AW", std::nullopt), true);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mailStoreForTest()->find("e1")->mailbox_file, QStringLiteral("W1AW.TXT"));
  ASSERT_TRUE(tandrel::desktop::mailbox::writeEntry(mailbox, "W1AW.TXT.txt", "an older entry\n"));
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mailStoreForTest()->find("e1")->mailbox_file, QStringLiteral("W1AW.TXT.txt"));
  EXPECT_EQ(h.hub->mailStoreForTest()->find("e2")->mailbox_file, QStringLiteral("W1AW.txt"));
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 1u);  // only e1 hangs on a file
}

// Rows followed under another address, which is changed back before the
// sync: the sync still finds the letters among them.
TEST(EngineStores, LettersFollowedUnderAnotherAddressAreFoundWhenItComesBack) {
  StoreHub h;  // ran as AB1CD
  h.hub->syncServiceStores();
  h.hub->start(keldrin::test::fsqConfig(QStringLiteral("K9ZZ")));
  h.hub->upsertAxMessage(mailboxLetter("b1", "W1AW", std::nullopt), true);
  h.hub->followMirroredLetters();
  h.hub->stop();
  h.hub->start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  h.hub->stop();
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirroredLetters(), std::set<std::string>{"b1"});
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("b1"));
}

}  // namespace

namespace {

TEST(EngineStores, OperatorApprovalIsReadBackFromTheAssuranceFlags) {
  keldrin::test::EngineScratch scratch;
  QDir().mkpath(tandrel::desktop::paths::historyDir());
  {
    tandrel::desktop::HistoryStore store(
        QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite")));
    std::vector<tandrel::SlotMessage> rows;
    for (auto [id, flags] : {std::pair{"f0", 0u}, std::pair{"f1", 1u}, std::pair{"f2", 2u}, std::pair{"f3", 3u},
                             std::pair{"f18", 0x40001u}}) {
      tandrel::SlotMessage row = mailboxLetter(id, "W1AW", std::nullopt);
      row.message.assurance_flags = flags;
      rows.push_back(row);
    }
    ASSERT_TRUE(store.upsert(rows));
  }
  EngineController hub;
  EXPECT_EQ(hub.approvedIds(), (std::set<std::string>{"f1", "f3"}));
  EXPECT_EQ(hub.history().size(), 5u);
}

TEST(EngineStores, LettersFollowedEachTurnComeOutAsTheSyncAloneLeavesThem) {
  StoreHub h;
  h.hub->syncServiceStores();
  h.hub->upsertAxMessage(mailboxLetter("t1", "W1AW", std::nullopt), true);
  h.hub->followMirroredLetters();
  EXPECT_EQ(h.hub->mirroredLetters(), std::set<std::string>{"t1"});
  // Followed as a letter, then readdressed before the sync: the sync finds
  // it gone, as if nothing had been followed.
  SlotMessage readdressed = mailboxLetter("t1", "W1AW", std::nullopt);
  readdressed.message.dest = "someone-else";
  h.hub->upsertAxMessage(readdressed, true);
  h.hub->upsertAxMessage(mailboxLetter("t2", "W1AW", std::nullopt), true);
  h.hub->followMirroredLetters();
  h.hub->upsertAxMessage(mailboxLetter("t3", "K1ABC", std::nullopt), true);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirroredLetters(), (std::set<std::string>{"t2", "t3"}));
  EXPECT_FALSE(h.hub->mailStoreForTest()->contains("t1"));
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("t2"));
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("t3"));
}

// The stores opened again, the rows read in slices and filed in parts or
// whole: the mirror holds the letters addressed here and no other row.
TEST(EngineStores, TheMirrorAfterAReopenHoldsTheLettersAddressedHere) {
  for (const std::size_t partsFrom : {std::size_t{1}, std::size_t{20'000}}) {
    SCOPED_TRACE(partsFrom);
    StoreHub h;  // ran as AB1CD
    SlotMessage elsewhere = mailboxLetter("o2", "W1AW", std::nullopt);
    elsewhere.message.dest = "someone-else";
    SlotMessage chat = mailboxLetter("o3", "W1AW", std::nullopt);
    chat.message.command = tandrel::DirectedCommand::None;
    SlotMessage sent = mailboxLetter("o4", "W1AW", std::nullopt);
    sent.message.incoming = false;
    SlotMessage unsigned_ = mailboxLetter("o5", "W1AW", std::nullopt);
    unsigned_.message.source.reset();
    ASSERT_TRUE(h.hub->historyDatabase()->upsert(
        {mailboxLetter("o1", "W1AW", std::nullopt), elsewhere, chat, sent, unsigned_,
         mailboxLetter("o6", "K1ABC", std::string("notes.txt"))}));
    const bool reopened = keldrin::test::reopenStoresOnRoad(*h.hub, 1, partsFrom);
    ASSERT_TRUE(reopened);
    ASSERT_EQ(h.hub->history().size(), 6u);
    EXPECT_EQ(h.hub->mirroredLetters(), (std::set<std::string>{"o1", "o6"}));
    EXPECT_TRUE(h.hub->mailStoreForTest()->contains("o1"));
    EXPECT_TRUE(h.hub->fileHistoryForTest()->contains("legacy-o6"));
  }
}

TEST(EngineStores, AnAddressChangeRebuildsTheMirror) {
  StoreHub h;  // ran as AB1CD
  h.hub->upsertAxMessage(mailboxLetter("m1", "W1AW", std::nullopt), true);
  h.hub->syncServiceStores();
  ASSERT_EQ(h.hub->mirroredLetters(), std::set<std::string>{"m1"});
  h.hub->start(keldrin::test::fsqConfig(QStringLiteral("K9ZZ")));
  h.hub->stop();
  h.hub->syncServiceStores();
  EXPECT_TRUE(h.hub->mirroredLetters().empty());
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("m1"));  // its letter stays
}

}  // namespace

namespace {

// The letters one sync writes, lowered for a test and put back after it.
struct MirrorSlice {
  explicit MirrorSlice(std::size_t letters) : before(tandrel::desktop::engineTestMirrorSlice(letters)) {}
  ~MirrorSlice() { tandrel::desktop::engineTestMirrorSlice(before); }
  MirrorSlice(const MirrorSlice&) = delete;
  MirrorSlice& operator=(const MirrorSlice&) = delete;
  std::size_t before;
};

// Ten letters to K9ZZ filed while the station was AB1CD, then the radio
// started and stopped as K9ZZ: every letter is due at the next sync.
void fileLettersForANewAddress(EngineController& hub) {
  for (int i = 0; i < 10; ++i) {
    SlotMessage row = mailboxLetter("n" + std::to_string(i), "W1AW", std::nullopt);
    row.message.dest = "k9zz";
    row.message.body = "letter " + std::to_string(i);
    hub.upsertAxMessage(row, true);
  }
  hub.syncServiceStores();
  hub.start(keldrin::test::fsqConfig(QStringLiteral("K9ZZ")));
  hub.stop();
}

std::map<std::string, tandrel::desktop::MailMessage> lettersOf(const EngineController& hub) {
  std::map<std::string, tandrel::desktop::MailMessage> out;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "n" + std::to_string(i);
    if (auto letter = hub.mailStoreForTest()->find(id)) out.emplace(id, *letter);
  }
  return out;
}

// A new own address makes every letter due at once. A sync after opening
// writes a slice of them and leaves the rest to the syncs after it, which a
// timer of the hub's own runs with the radio stopped too; the mail store
// ends up as one sync of every letter leaves it.
TEST(EngineStores, ANewAddressWritesItsLettersASliceASync) {
  std::map<std::string, tandrel::desktop::MailMessage> whole;
  {
    StoreHub h;
    fileLettersForANewAddress(*h.hub);
    h.hub->syncServiceStores();
    ASSERT_EQ(h.hub->mirrorLettersWrittenLastSync(), 10u);
    whole = lettersOf(*h.hub);
    ASSERT_EQ(whole.size(), 10u);
  }
  const MirrorSlice slice(3);
  StoreHub h;
  fileLettersForANewAddress(*h.hub);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirroredLetters().size(), 3u);
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 3u);
  EXPECT_TRUE(h.hub->mirrorWorkLeft());
  EXPECT_EQ(lettersOf(*h.hub).size(), 3u);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 3u);
  EXPECT_EQ(lettersOf(*h.hub).size(), 6u);
  QElapsedTimer waited;
  waited.start();
  while (h.hub->mirrorWorkLeft() && waited.elapsed() < 10'000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_FALSE(h.hub->mirrorWorkLeft());
  EXPECT_EQ(h.hub->mirroredLetters().size(), 10u);
  EXPECT_EQ(lettersOf(*h.hub), whole);
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 0u);
}

// Stopped with letters still due, the program loses none: the next
// opening writes the mirror whole.
TEST(EngineStores, LettersLeftDueAtAStopAreWrittenByTheNextOpening) {
  const MirrorSlice slice(3);
  StoreHub h;
  fileLettersForANewAddress(*h.hub);
  h.hub->syncServiceStores();
  ASSERT_EQ(lettersOf(*h.hub).size(), 3u);
  h.hub.reset();
  EngineController reopened(keldrin::test::loopbackSeams(h.pair, 0, h.clock, h.line));
  EXPECT_FALSE(reopened.mirrorWorkLeft());
  EXPECT_EQ(lettersOf(reopened).size(), 10u);
}

// A burst of changes in the mail store, more than a few hundred, costs the
// next sync what it changed: only the mirrored letter among them is written.
TEST(EngineStores, ABurstOfMailChangesWritesOnlyTheMirroredLettersItTouched) {
  StoreHub h;
  for (int i = 0; i < 20; ++i) {
    h.hub->upsertAxMessage(mailboxLetter("b" + std::to_string(i), "W1AW", std::nullopt), true);
  }
  h.hub->syncServiceStores();
  ASSERT_EQ(h.hub->mirrorLettersWrittenLastSync(), 20u);
  for (int i = 0; i < 600; ++i) {
    tandrel::desktop::MailMessage other;
    other.id = "other-" + std::to_string(i);
    other.origin = QStringLiteral("k2xyz");
    other.final_recipient = other.custodian = QStringLiteral("k3xyz");
    other.body = QStringLiteral("not a mirrored letter");
    other.received_at = QDateTime::fromMSecsSinceEpoch(1000 + i, Qt::UTC);
    ASSERT_TRUE(h.hub->mailStoreForTest()->upsertDeferred(other));
  }
  ASSERT_TRUE(h.hub->mailStoreForTest()->erase("b7"));
  h.hub->syncServiceStores();
  EXPECT_EQ(h.hub->mirrorLettersWrittenLastSync(), 1u);
  EXPECT_TRUE(h.hub->mailStoreForTest()->contains("b7"));
}

}  // namespace
