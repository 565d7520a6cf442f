// A list asked of another station arrives as a reliable file transfer: the
// transfer is bound to the ask when it starts, keeps the wait alive past the
// asking deadline, and its file reaches the pages as the list's text. A
// second ask while the list is arriving sends nothing. Library station
// actions go through the library's own asks.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/engine/services/library_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/memory/file_history_store.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::DirectedCommand;
using tandrel::desktop::EngineController;
using tandrel::desktop::LibraryService;
using tandrel::desktop::RadioTechnology;
using Type = tandrel::transport::ZvkFileTransferEventType;
using namespace std::chrono_literals;

const char kListName[] = "zvk-library-a1b2c3.lst";
const char kListText[] = "ZVK-LIBRARY-LIST/1\nEntries: 1\n1 0000abcd 12 notes.txt\n";

// One hub on FSQ that has asked W1AW for its list, with what it told the pages.
struct ListingAsker {
  keldrin::test::SoloHub solo;
  QObject context;
  std::vector<std::pair<QString, QString>> received;
  std::vector<std::pair<QString, bool>> undelivered;
  std::vector<std::pair<QString, bool>> waits;

  ListingAsker() {
    solo.start(RadioTechnology::Fsq);
    QObject::connect(&solo.hub, &EngineController::libraryListingReceived, &context,
                     [this](const QString& s, const QString& t) { received.emplace_back(s, t); });
    QObject::connect(&solo.hub, &EngineController::libraryListingUndelivered, &context,
                     [this](const QString& s, bool failed) { undelivered.emplace_back(s, failed); });
    QObject::connect(&solo.hub, &EngineController::libraryListingWaitChanged, &context,
                     [this](const QString& s, bool waiting) { waits.emplace_back(s, waiting); });
  }
  EngineController& hub() { return solo.hub; }
  LibraryService& lib() { return solo.hub.library(); }
  bool ask(const QString& station = QStringLiteral("W1AW")) {
    QString refusal;
    const bool asked = hub().requestLibraryListing(station, {}, &refusal);
    EXPECT_TRUE(asked) << refusal.toStdString();
    return asked;
  }
  const LibraryService::ListingWait* wait(const std::string& station = "w1aw") {
    const auto it = lib().listingWaits.find(station);
    return it == lib().listingWaits.end() ? nullptr : &it->second;
  }
  // A received file in the folder placement gives an expected list.
  QString put(const QByteArray& bytes, const char* name = kListName) {
    QDir().mkpath(tandrel::desktop::paths::internalListingsDir());
    const QString path = tandrel::desktop::paths::internalListingsDir() + QLatin1Char('/') + QString::fromLatin1(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  void event(Type type, std::uint32_t object, std::uint32_t session, const std::string& name = kListName,
             const QString& path = {}, bool replaced = false, const std::string& station = "w1aw") {
    tandrel::transport::ZvkFileTransferEvent e;
    e.type = type;
    e.station = station;
    e.file_name = name;
    e.object_id = object;
    e.session_id = session;
    e.superseded = replaced;
    if (!path.isEmpty()) {
      e.completed.name = name;
      e.completed.path = std::filesystem::path(path.toStdU16String());
      e.completed.size = static_cast<std::uint64_t>(QFileInfo(path).size());
    }
    hub().recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
  }
  // The deadline timer as it fires at the simulated now.
  void deadline() {
    const LibraryService::ListingWait* w = wait();
    if (w) hub().handleLibraryListingDeadline("w1aw", w->sequence, solo.clock.now());
  }
  std::optional<tandrel::desktop::FileHistoryRecord> recordOf(std::uint32_t object) {
    for (const auto& r : hub().fileHistoryRecords()) {
      if (r.incoming && r.object_id == object) return r;
    }
    return std::nullopt;
  }
};

TEST(EngineLibraryListing, TheTransferCarryingTheListIsBoundAndItsFileReachesThePageAsText) {
  ListingAsker a;
  ASSERT_TRUE(a.ask());
  ASSERT_NE(a.wait(), nullptr);
  EXPECT_FALSE(a.wait()->transfer);
  // The list starts to arrive, and an ordinary file from the same station beside it.
  a.event(Type::incoming_started, 7, 3);
  a.event(Type::incoming_started, 8, 5, "photo.jpg");
  ASSERT_TRUE(a.wait()->transfer);
  EXPECT_EQ(a.wait()->transfer->objectId, 7u);
  EXPECT_EQ(a.wait()->transfer->sessionId, 3u);
  EXPECT_EQ(a.wait()->transfer->bearer, "fsq");
  // A slow list outlasts the 900 s an ask waits for its transfer to start.
  a.solo.clock.advance(1000s);
  a.deadline();
  ASSERT_NE(a.wait(), nullptr);
  EXPECT_TRUE(a.undelivered.empty());
  // The ordinary file completes first: it is no list, and has its record.
  const QString photo = a.put("not a list", "photo.jpg");
  a.event(Type::incoming_completed, 8, 5, "photo.jpg", photo);
  EXPECT_TRUE(a.received.empty());
  ASSERT_NE(a.wait(), nullptr);
  ASSERT_TRUE(a.recordOf(8));
  EXPECT_EQ(a.recordOf(8)->purpose, tandrel::desktop::FilePurpose::NoPurpose);
  const QString path = a.put(kListText);
  a.event(Type::incoming_completed, 7, 3, kListName, path);
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].first, QStringLiteral("w1aw"));
  EXPECT_EQ(a.received[0].second, QString::fromLatin1(kListText));
  EXPECT_EQ(a.wait(), nullptr);
  ASSERT_FALSE(a.waits.empty());
  EXPECT_EQ(a.waits.back(), std::make_pair(QStringLiteral("w1aw"), false));
  EXPECT_TRUE(a.undelivered.empty());
  // Handed over as text: the file is gone and no file record is written.
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(a.recordOf(7).has_value());
  EXPECT_EQ(a.hub().sharedFilesEvidence(QStringLiteral("W1AW")).state, 2);
}

TEST(EngineLibraryListing, ASecondAskWhileTheListIsArrivingSendsNothing) {
  ListingAsker a;
  ASSERT_TRUE(a.ask());
  a.event(Type::incoming_started, 7, 3);
  const std::uint64_t sequence = a.wait()->sequence;
  const std::size_t held = a.hub().heldRequests().size();
  ASSERT_TRUE(a.ask());
  // Neither asked again nor held behind the first ask's turn.
  EXPECT_EQ(a.wait()->sequence, sequence);
  EXPECT_EQ(a.lib().nextListingSequence, sequence + 1);
  EXPECT_EQ(a.hub().heldRequests().size(), held);
  ASSERT_TRUE(a.wait()->transfer);
  EXPECT_EQ(a.wait()->transfer->objectId, 7u);

  // A station whose list has not begun to arrive is asked again: the ask
  // waits for the first one's turn.
  ASSERT_TRUE(a.ask(QStringLiteral("K1ABC")));
  const std::size_t before = a.hub().heldRequests().size();
  ASSERT_TRUE(a.ask(QStringLiteral("K1ABC")));
  EXPECT_EQ(a.hub().heldRequests().size(), before + 1);

  // A day after the ask the arriving list no longer stands for an answer.
  a.solo.clock.advance(86400s);
  const std::size_t dayHeld = a.hub().heldRequests().size();
  ASSERT_TRUE(a.ask());
  EXPECT_TRUE(a.hub().heldRequests().size() > dayHeld || a.lib().nextListingSequence > sequence + 2);
}

TEST(EngineLibraryListing, AReplacedOfferKeepsTheWaitAndANewAskRetiresTheOldTransfer) {
  {
    SCOPED_TRACE("replaced");
    ListingAsker a;
    ASSERT_TRUE(a.ask());
    a.event(Type::incoming_started, 7, 3);
    a.event(Type::incoming_cancelled, 7, 3, kListName, {}, true);
    ASSERT_NE(a.wait(), nullptr);
    ASSERT_TRUE(a.wait()->transfer);
    EXPECT_TRUE(a.wait()->transfer->suspended);
    EXPECT_FALSE(a.hub().libraryListingObjectExpected("w1aw", "fsq", 7, a.solo.clock.now()));
    // The same object offered again under a new session goes on.
    a.event(Type::incoming_started, 7, 4);
    EXPECT_FALSE(a.wait()->transfer->suspended);
    EXPECT_EQ(a.wait()->transfer->sessionId, 4u);
    a.event(Type::incoming_completed, 7, 4, kListName, a.put(kListText));
    EXPECT_EQ(a.received.size(), 1u);
    EXPECT_TRUE(a.undelivered.empty());
  }
  {
    SCOPED_TRACE("asked again");
    ListingAsker a;
    ASSERT_TRUE(a.ask());
    a.event(Type::incoming_started, 7, 3);
    a.hub().noteLibraryListingAsked("w1aw");
    ASSERT_EQ(a.lib().retiredListingTransfers.size(), 1u);
    ASSERT_NE(a.wait(), nullptr);
    EXPECT_FALSE(a.wait()->transfer);
    // The old list is swallowed: it never becomes the new one.
    a.event(Type::incoming_completed, 7, 3, kListName, a.put(kListText));
    EXPECT_TRUE(a.received.empty());
    EXPECT_NE(a.wait(), nullptr);
    EXPECT_TRUE(a.lib().retiredListingTransfers.empty());
    // A library reset ends the wait.
    a.hub().resetLibraryService();
    EXPECT_EQ(a.wait(), nullptr);
  }
}

TEST(EngineLibraryListing, AListThatCannotBeReadOrNeverComesIsReportedUndelivered) {
  struct Case {
    const char* name;
    QByteArray bytes;  // the received file; empty: the transfer fails
    bool start;        // the transfer starts and is bound
    std::chrono::seconds later;
    bool failed;
  };
  QByteArray big = QByteArray("ZVK-LIBRARY-LIST/1\nEntries: 0\n");
  big.append(QByteArray(524289 - big.size(), 'x'));
  const Case cases[] = {
      {"first line not the header", "ZVK-LIBRARY-LIST/2\nEntries: 0\n", true, 0s, true},
      {"header with more on its line", "ZVK-LIBRARY-LIST/1 x\nEntries: 0\n", true, 0s, true},
      {"one byte over the limit", big, true, 0s, true},
      {"the transfer fails", {}, true, 0s, true},
      {"nothing starts in 900 s", {}, false, 900s, false},
      {"arriving for a day", {}, true, 86400s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingAsker a;
    ASSERT_TRUE(a.ask());
    if (c.start) a.event(Type::incoming_started, 7, 3);
    if (c.later.count() > 0) {
      a.solo.clock.advance(c.later);
      a.deadline();
    } else if (c.bytes.isEmpty()) {
      a.event(Type::incoming_failed, 7, 3);
    } else {
      a.event(Type::incoming_completed, 7, 3, kListName, a.put(c.bytes));
    }
    EXPECT_TRUE(a.received.empty());
    ASSERT_EQ(a.undelivered.size(), 1u);
    EXPECT_EQ(a.undelivered[0], std::make_pair(QStringLiteral("w1aw"), c.failed));
    EXPECT_EQ(a.wait(), nullptr);
    // A file that came is kept with its record, marked as the list it was meant to be.
    if (!c.bytes.isEmpty()) {
      ASSERT_TRUE(a.recordOf(7));
      EXPECT_EQ(a.recordOf(7)->purpose, tandrel::desktop::FilePurpose::LibraryListing);
    }
  }
}

TEST(EngineLibraryListing, AFileNamedLikeAListFromAStationNeverAskedIsAnOrdinaryFile) {
  ListingAsker a;
  ASSERT_TRUE(a.ask());
  a.event(Type::incoming_started, 9, 2, kListName, {}, false, "k1abc");
  EXPECT_FALSE(a.wait()->transfer);
  const QString path = a.put(kListText);
  a.event(Type::incoming_completed, 9, 2, kListName, path, false, "k1abc");
  EXPECT_TRUE(a.received.empty());
  EXPECT_TRUE(a.undelivered.empty());
  ASSERT_NE(a.wait(), nullptr);
  const auto record = a.recordOf(9);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->purpose, tandrel::desktop::FilePurpose::NoPurpose);
  EXPECT_EQ(record->status, QStringLiteral("completed"));
}

TEST(EngineLibraryListing, LibraryStationActionsAskForTheListOrTheEntry) {
  const QString usage = QStringLiteral(
      "Shared files are asked by number: \"+[zvk-lib]\" lists it, and \"+[zvk-lib <index> <fingerprint>]\" "
      "fetches an entry from that list.");
  struct Case {
    const char* argument;
    std::vector<std::string> hops;
    bool sent;
    bool listing;    // a listing wait opened
    bool fetch;      // a fetch attempt for entry 2
    bool noticeHasStation;
  };
  const Case cases[] = {
      {"zvk-lib", {}, true, true, false, false},
      {" ZVK-LIB 2 00000abc ", {}, true, false, true, false},
      {"zvk-lib xyz", {}, false, false, false, true},
      {"zvk-lib", {"k1abc"}, false, false, false, false},
      {"zvk-lib 2 00000abc", {"k1abc"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument + std::string(c.hops.empty() ? "" : " via relay"));
    ListingAsker a;
    std::vector<std::pair<QString, QString>> notices;
    QObject::connect(&a.hub(), &EngineController::mailActivity, &a.context,
                     [&](const QString& s, const QString& t) { notices.emplace_back(s, t); });
    tandrel::SendRequest r;
    r.destination = "W1AW";
    r.command = DirectedCommand::MailboxRead;
    r.filename = c.argument;
    r.route.hops = c.hops;
    bool sent = false;
    QString error;
    EXPECT_TRUE(a.hub().sendStationAction(r, sent, error).isEmpty());
    EXPECT_EQ(sent, c.sent) << error.toStdString();
    EXPECT_EQ(a.wait() != nullptr, c.listing);
    const auto attempt = a.lib().fetchAttempts.find("w1aw");
    EXPECT_EQ(attempt != a.lib().fetchAttempts.end(), c.fetch);
    if (c.fetch && attempt != a.lib().fetchAttempts.end()) {
      EXPECT_EQ(attempt->second.index, 2);
      EXPECT_EQ(attempt->second.fingerprint, 0xabcU);
    }
    if (c.sent) {
      EXPECT_TRUE(error.isEmpty());
      EXPECT_TRUE(notices.empty());
      continue;
    }
    const QString expected = c.hops.empty()
                                 ? usage
                                 : a.hub().libraryRouteRefusal(QStringLiteral("W1AW"), {QStringLiteral("k1abc")});
    EXPECT_EQ(error, expected);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, c.noticeHasStation ? QStringLiteral("w1aw") : QString());
    EXPECT_EQ(notices[0].second, expected);
  }
}

}  // namespace
