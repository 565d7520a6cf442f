// Files on one hub: where received objects go, the transfer events of the
// reliable file service and of the AX.25 endpoint as records and rows, the
// controls by row id, and the bounds on what the air can grow.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ax25/ax25_tandrel.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::desktop::EngineController;
using tandrel::desktop::FileTransferService;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::transport::ZvkFileTransferEvent;
using Type = tandrel::transport::ZvkFileTransferEventType;
using AxKind = tandrel::transport::ax25::Ax25FileEventKind;

// A running hub with everything it leans on. `hub` is built by a call to seams(), which uses
// `pair`, `clock` and `line`, so those members have to stay declared above it. Members are
// destroyed in reverse order, so the hub also goes before the parts it was given.
struct FilesHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  // Wall time is taken once and then stands still unless a test changes it. It is separate from
  // `clock`, so advancing one does not move the other.
  std::int64_t wallMs = QDateTime::currentMSecsSinceEpoch();
  EngineController hub{seams()};

  tandrel::desktop::EngineSeams seams() {
    tandrel::desktop::EngineSeams s = keldrin::test::loopbackSeams(pair, 0, clock, line);
    // The lambda reads `wallMs` through `this` on each call, so a changed value is seen at once.
    // It also ties the hub to this object's address: a copied or moved fixture would leave it
    // reading the old one.
    s.wallClockMs = [this] { return wallMs; };
    return s;
  }
  // The hub has been started by the time the constructor returns, so a test can feed it events
  // straight away. The FSQ configuration is the base for the other technologies too; only
  // `technology` is replaced.
  explicit FilesHub(RadioTechnology technology = RadioTechnology::Fsq) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    c.presenceEnabled = false;
    hub.start(c);
  }
  // Runs before any member is destroyed, so the hub stops while the audio pair and the clock still
  // exist. A test may already have stopped the hub itself, so stop() has to bear a second call.
  ~FilesHub() { hub.stop(); }
  std::vector<tandrel::desktop::FileHistoryRecord> records() const { return hub.fileHistoryRecords(); }
  // Feeds one reliable-transfer event straight into the hub, with no radio traffic behind it. The
  // file name is fixed, so station and object number are what set one transfer apart from another.
  void file(Type type, const std::string& station, std::uint32_t object, std::uint8_t reason = 0,
            bool superseded = false, const char* bearer = "zvk-fsq") {
    ZvkFileTransferEvent e;
    e.type = type;
    // Types whose numeric value is below 6 carry the object number as their transfer id as well,
    // and the others carry 0. This rests on the order of the enumeration: a value inserted near
    // its start would shift the split.
    e.transfer_id = static_cast<int>(type) < 6 ? object : 0;
    e.station = station;
    e.file_name = "report.txt";
    e.object_id = object;
    e.failure_reason = reason;
    e.superseded = superseded;
    hub.recordZvkFileEvent(e, bearer, EngineController::FileEventSource{});
  }
  // The AX.25 counterpart of file(): the same fixed name, and a transfer of four blocks whose
  // received count stays at its default. The peer is passed on exactly as given, so a test can
  // vary its case and spacing.
  void ax(AxKind kind, const std::string& peer, std::uint32_t transfer) {
    tandrel::transport::ax25::Ax25FileEvent e;
    e.kind = kind;
    e.peer = peer;
    e.name = "report.txt";
    e.transfer_id = transfer;
    e.block_count = 4;
    hub.handleAxFileEvent(e);
  }
};

// The first opening of a profile runs the clean-up of carried files once;
// one that found nothing to remove says nothing on the terminal.
std::mutex infoLinesMutex;
// Lives at namespace scope because a Qt message handler is a plain function pointer and cannot
// capture a local list. It is touched only while `infoLinesMutex` is held.
QStringList infoLines;
// Keeps informational lines and drops every other type, passing nothing on to the handler before
// it, so no Qt message is printed while it is installed. Qt may call it from any thread that logs,
// hence the lock.
void keepInfoLine(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtInfoMsg) return;
  std::lock_guard lock(infoLinesMutex);
  infoLines << text;
}

// The silence would prove little if the clean-up had not run, so the stored flag is checked as
// well. The hub lives in an inner block, which means lines logged while it stops are caught before
// the old handler returns.
TEST(EngineFiles, ACleanUpThatRemovesNothingSaysNothing) {
  {
    // The braces give the lock back before the hub starts. The handler takes the same mutex, which
    // is not recursive, so an informational line logged on this thread with the lock held would
    // hang the test.
    std::lock_guard lock(infoLinesMutex);
    infoLines.clear();
  }
  const QtMessageHandler before = qInstallMessageHandler(keepInfoLine);
  {
    FilesHub h;
    EXPECT_TRUE(tandrel::desktop::AppSettings().value("internal/carried_cleanup_done").toBool()) << "it ran";
  }
  // Put back before the lock is taken below, so that nothing logged from here on can wait on a
  // mutex this thread holds.
  qInstallMessageHandler(before);
  std::lock_guard lock(infoLinesMutex);
  EXPECT_TRUE(infoLines.filter("one-time clean-up").isEmpty()) << infoLines.join('\n').toStdString();
}

// The comparison works on whole path components after `..` is resolved: "/a/staging/../other/x" is
// "/a/other/x" and so lies outside "/a/staging". A slash at the end of the folder makes no
// difference, and an empty path or folder gives false.
TEST(EngineFiles, PathIsUnderTellsLetterCaseApartOnThisFileSystem) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/a/staging/x.txt", "/a/staging", true},
      {"/a/staging/sub/x.txt", "/a/staging/", true},
      {"/a/staging", "/a/staging", false},          // a folder is not under itself
      {"/a/staging2/x.txt", "/a/staging", false},   // a longer name is not inside
      {"/a/staging/../other/x", "/a/staging", false},
      // Linux tells names apart by case: the operator's own folder whose
      // name differs only in case is somewhere else.
      {"/a/Staging/x.txt", "/a/staging", false},
      {"/A/STAGING/x.txt", "/a/staging", false},
      {"", "/a/staging", false},
      {"/a/staging/x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tandrel::desktop::path_is_under(QString::fromUtf8(c.path), QString::fromUtf8(c.folder)), c.under)
        << c.path << " in " << c.folder;
  }
}

TEST(EngineFiles, StagedNotesOfOneNameInOneMillisecondGetTwoFiles) {
  EngineScratch scratch;
  FileTransferService service;
  const QString dir = QString::fromStdString(scratch.path().string());
  // Nothing has that name yet, so this call shows the plain case; the second one repeats its
  // arguments exactly.
  const QString first = service.stagedNotePath(dir, QStringLiteral("note"), 1700000000000);
  // Creates an empty file under the first name, closed again when the temporary goes at the end of
  // the statement. A path that was only handed out and never written would not test a name already
  // taken on disk.
  QFile(first).open(QIODevice::WriteOnly);
  const QString second = service.stagedNotePath(dir, QStringLiteral("note"), 1700000000000);
  EXPECT_NE(first, second);
  EXPECT_TRUE(QFileInfo(second).fileName().startsWith(QStringLiteral("note-1700000000000-")));
}

// The current path writes the message id as the hex of its bytes: "A1/b" is 41 31 2f 62, giving
// "mail-41312f62.bin". The legacy path turns the slash into an underscore instead, so both forms
// have to stay computable for files stored under the older name.
TEST(EngineFiles, AttachmentPathsAndPlacementByKind) {
  FilesHub h;
  const QString incoming = tandrel::desktop::paths::incomingDir();
  EXPECT_EQ(EngineController::receivedAttachmentPath("A1/b"), incoming + QStringLiteral("/mail-41312f62.bin"));
  EXPECT_EQ(EngineController::legacyReceivedAttachmentPath("A1/b"), incoming + QStringLiteral("/mail-A1_b.bin"));
  // Nothing awaited: a listing-named file, a form and any file go to incoming.
  for (const char* name : {"zvk-library-abcdef.lst", "ZVK-LIBRARY-ABCDEF.LST", "ics213-1.txt", "report.txt"}) {
    tandrel::transport::ax25::Ax25FileManifest m;
    m.sender = "N0CALL";
    m.transfer_id = 7;
    m.name = name;
    // An empty answer means no special place was chosen, and the file goes to the incoming folder.
    // Neither a listing-like name in either letter case nor a form-like name is enough to change
    // that.
    EXPECT_TRUE(h.hub.placeReceivedObject("ax1200", m).empty()) << name;
  }
  const auto layout = h.hub.receiveStoreLayout(QStringLiteral("hx48"));
  EXPECT_EQ(QString::fromStdU16String(layout.received_directory.u16string()), incoming);
  EXPECT_EQ(layout.legacy_directory, layout.received_directory);
  EXPECT_EQ(layout.max_partials_per_sender, 8U);
  // The rest of the layout is plain values, but this is a callable, and an empty one would throw
  // when the store invoked it.
  ASSERT_TRUE(layout.directory_for);
}

// A record's id joins direction, object number and station, as in "zvkout-5-n0call". Start and
// progress events leave no record, an expired arrival is filed as "failed", and a superseded
// cancellation leaves nothing. Of the two failure reasons tried, 3 is recorded quietly while 4
// also raises a notice.
TEST(EngineFiles, ReliableTransferEventsBecomeRecordsByKind) {
  struct Case {
    Type type;
    std::uint8_t reason;
    bool superseded;
    const char* id;      // empty: no record
    const char* status;
    bool notice;
  };
  const Case cases[] = {
      {Type::outgoing_accepted, 0, false, "", "", false},
      {Type::outgoing_progress, 0, false, "", "", false},
      {Type::outgoing_restarted, 0, false, "", "", false},
      {Type::incoming_started, 0, false, "", "", false},
      {Type::incoming_progress, 0, false, "", "", false},
      {Type::outgoing_completed, 0, false, "zvkout-5-n0call", "completed", false},
      {Type::outgoing_failed, 3, false, "zvkout-5-n0call", "failed", false},
      {Type::outgoing_failed, 4, false, "zvkout-5-n0call", "failed", true},
      {Type::outgoing_cancelled, 0, false, "zvkout-5-n0call", "cancelled", false},
      {Type::incoming_failed, 0, false, "zvkin-5-n0call", "failed", false},
      {Type::incoming_cancelled, 0, false, "zvkin-5-n0call", "cancelled", false},
      {Type::incoming_cancelled, 0, true, "", "", false},  // a newer offer replaced it
      {Type::incoming_expired, 0, false, "zvkin-5-n0call", "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    // Each case gets a hub of its own, because the checks count records and notices from zero.
    FilesHub h;
    std::vector<QString> notices;
    QObject::connect(&h.hub, &EngineController::mailActivity, &h.hub,
                     [&notices](const QString&, const QString& text, tandrel::desktop::ServiceNoticeBrief) {
                       notices.push_back(text);
                     });
    h.file(c.type, "n0call", 5, c.reason, c.superseded);
    const auto records = h.records();
    if (std::string(c.id).empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1U);
      EXPECT_EQ(records[0].id, c.id);
      EXPECT_EQ(records[0].status.toStdString(), c.status);
      EXPECT_EQ(records[0].transport, QStringLiteral("zvk-fsq"));
      EXPECT_EQ(records[0].station, QStringLiteral("n0call"));
    }
    EXPECT_EQ(notices.size(), c.notice ? 1U : 0U);
    if (c.notice && !notices.empty()) {
      // The notice shows the station in capitals, although the record above keeps it as the event
      // spelled it.
      EXPECT_TRUE(notices[0].startsWith(QStringLiteral("File transfer to N0CALL stopped")));
    }
  }
}

// Four records go in and one is binned through its message id, which leaves three rows. The row
// states are numbers the view depends on: 8 for completed, 6 for cancelled and 5 for failed. An
// expired arrival would show as failed too, so its absence here comes from the bin alone.
TEST(EngineFiles, StoredRecordsAreRowsWithTheirStateAndBinnedOnesAreHidden) {
  FilesHub h;
  h.file(Type::outgoing_completed, "n0call", 1);
  h.file(Type::outgoing_cancelled, "n0call", 2);
  h.file(Type::incoming_failed, "k1abc", 3);
  h.file(Type::incoming_expired, "k1abc", 4);
  h.hub.deleteMessage("zvkin-4-k1abc");
  std::map<std::string, int> states;
  for (const auto& row : h.hub.fileTransfers()) {
    states[row.id.toStdString()] = row.state;
    EXPECT_FALSE(row.active);
    // The events named their stations in lower case, so this holds only if the row raises the peer
    // to capitals. The row id keeps the lower-case spelling.
    EXPECT_EQ(row.peer, row.peer.toUpper());
  }
  const std::map<std::string, int> expected{{"zvkout-1-n0call", 8}, {"zvkout-2-n0call", 6}, {"zvkin-3-k1abc", 5}};
  EXPECT_EQ(states, expected);
  // Forgetting answers true only when a row was there to remove, so the second call with the same
  // id is false, as is an empty id. Three rows become two.
  EXPECT_TRUE(h.hub.forgetFileTransfer(QStringLiteral("zvkout-2-n0call")));
  EXPECT_FALSE(h.hub.forgetFileTransfer(QStringLiteral("zvkout-2-n0call")));
  EXPECT_FALSE(h.hub.forgetFileTransfer(QString()));
  EXPECT_EQ(h.hub.fileTransfers().size(), 2U);
}

// With the "legacy-" prefix, the prefix and a numbered ending are both set aside: "legacy-abc#12"
// comes down to "abc", which is binned. Without the prefix the whole id has to match, so "abc#12"
// does not count, while "abc#" does because it was binned in just that form.
TEST(EngineFiles, BinnedRecordIdsMatchTheirMessage) {
  FilesHub h;
  for (const char* id : {"abc", "abc#", "zvkin-1-x"}) h.hub.deleteMessage(id);
  struct Case {
    const char* id;
    bool binned;
  };
  // Only an id as binned, or a legacy one, counts: a numbered attempt of
  // another id does not.
  const Case cases[] = {{"abc", true},         {"abc#12", false},          {"legacy-abc#12", true},
                        {"legacy-abc", true},  {"abc#", true},             {"abd#", false},
                        {"zvkin-1-x", true},   {"legacy-zvkin-1-x#3", true}, {"#12", false},
                        {"other", false},      {"legacy-", false}};
  for (const Case& c : cases) EXPECT_EQ(h.hub.fileRecordIsBinned(c.id), c.binned) << c.id;
}

// The row id is built from the peer and the transfer number. The first event spells the peer
// "N0CALL " with a trailing space and the next one "n0call"; both must reach the same row, or
// progress would start a second one.
TEST(EngineFiles, AnIncomingAx25TransferKeepsItsRowUntilItEnds) {
  FilesHub h(RadioTechnology::Ax1200);
  h.ax(AxKind::Accepted, "N0CALL ", 7);
  h.ax(AxKind::Progress, "n0call", 7);
  const auto* row = h.hub.historyRow("ax-file-rx-n0call-7");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->message.delivery, DeliveryState::in_flight);
  EXPECT_EQ(row->message.body, "Receiving file: report.txt");
  h.ax(AxKind::Failed, "n0call", 7);
  EXPECT_EQ(h.hub.historyRow("ax-file-rx-n0call-7")->message.delivery, DeliveryState::failed);
  // A new offer of the same transfer after the first ended gets a row of its own.
  h.ax(AxKind::Accepted, "n0call", 7);
  ASSERT_NE(h.hub.historyRow("ax-file-rx-n0call-7-2"), nullptr);
  // A binned base id is never reused.
  h.hub.deleteMessage("ax-file-rx-n0call-8");
  h.ax(AxKind::Accepted, "n0call", 8);
  EXPECT_EQ(h.hub.historyRow("ax-file-rx-n0call-8"), nullptr);
  EXPECT_NE(h.hub.historyRow("ax-file-rx-n0call-8-2"), nullptr);
  const auto rows = h.hub.axTransfers();
  // The three are "-7", which failed, "-7-2", the repeated offer, and "-8-2", which avoided the
  // binned id. The ended row stays beside its successor.
  EXPECT_EQ(rows.size(), 3U);
}

// The prefix of a row id picks the service, and the rest has to name a transfer that service
// knows. An unknown number, a tail that is not a number, a service that is not running and an
// empty id all give a plain false.
TEST(EngineFiles, ControlsRouteByRowIdAndAnswerFalseWithoutTheService) {
  FilesHub h(RadioTechnology::Fsq);
  struct Case {
    const char* id;
  };
  // FSQ runs, but none of these transfers exist; HX48 and AX.25 do not run.
  const Case cases[] = {{"zvk-12"}, {"zvk-abc"}, {"hxf-3"}, {"ax-file-tx-9"}, {""}};
  // Taken after the hub has started, so that only the controls below are counted. Each call moves
  // the generation on by one even when it answers false, which makes three for each id and 15 over
  // the five.
  std::uint64_t generation = h.hub.fileService().waitingTrafficGeneration;
  for (const Case& c : cases) {
    const QString id = QString::fromUtf8(c.id);
    EXPECT_FALSE(h.hub.pauseZvkFile(id)) << c.id;
    EXPECT_FALSE(h.hub.resumeZvkFile(id)) << c.id;
    EXPECT_FALSE(h.hub.cancelZvkFile(id)) << c.id;
    generation += 3;
    EXPECT_EQ(h.hub.fileService().waitingTrafficGeneration, generation);
  }
}

// Anyone on the air can invent call signs, so whatever is remembered per station needs a ceiling.
// Each of the 1000 stations leaves one failed arrival and one noted reception mode.
TEST(EngineFiles, ForgedOffersFromManyStationsStayWithinTheBounds) {
  FilesHub h;
  for (int i = 0; i < 1000; ++i) {
    const std::string station = "n" + std::to_string(i) + "call";
    h.hub.noteFsqFileReception(station, tandrel::FsqMode::fsq6);
    h.file(Type::incoming_expired, station, static_cast<std::uint32_t>(i + 1));
  }
  const auto& service = h.hub.fileService();
  // Exact equality, because 1000 failures overfill the list and trimming has to stop right at the
  // limit. If the limit is ever raised to 1000 or more, the loop has to grow with it, since
  // nothing would be dropped any more.
  EXPECT_EQ(h.records().size(), FileTransferService::kFailedIncomingLimit);
  EXPECT_LE(service.fsqFileReceptionModes.size(), FileTransferService::kStationMemoryLimit);
  EXPECT_GT(service.dropped, 0U);
  // The newest are the ones kept.
  bool newestKept = false;
  // The last pass has i = 999, so its station is "n999call" and its object number 1000.
  for (const auto& r : h.records()) newestKept = newestKept || r.id == "zvkin-1000-n999call";
  EXPECT_TRUE(newestKept);
}

// A completed arrival of `text` named `name`, as the FSQ file service reports it.
void fsqArrival(FilesHub& h, const QString& name, const QByteArray& text, std::uint32_t object) {
  const QString path = tandrel::desktop::paths::incomingDir() + QLatin1Char('/') + name;
  QDir().mkpath(tandrel::desktop::paths::incomingDir());
  QFile f(path);
  // A failed assertion in a helper returns from the helper only. The calling test goes on and then
  // fails on its own count of records.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
  // Closing flushes the text to disk, which has to happen before the event below leads the hub to
  // open the file by its path.
  f.close();
  ZvkFileTransferEvent e;
  e.type = Type::incoming_completed;
  e.station = "n0call";
  e.file_name = name.toStdString();
  e.object_id = object;
  e.completed.path = tandrel::desktop::fs_path(path);
  e.completed.size = static_cast<std::uint64_t>(text.size());
  h.hub.recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
}

// Content is looked into up to 65536 bytes. The first two cases pad the same wrapped note to
// exactly that size and to one byte more, and the longer one stays an ordinary file. The form
// header is found in lower case and after leading spaces, but "ICS 213" without the full title is
// not enough.
TEST(EngineFiles, CarriedContentIsReadOnlyWhenSmallAndOnlyFromItsOwnKind) {
  const QByteArray wrapped =
      tandrel::desktop::wrapAxMailboxNote(QStringLiteral("n"), QStringLiteral("x")).toUtf8();
  struct Case {
    const char* name;
    QByteArray text;
    tandrel::desktop::FilePurpose purpose;
  };
  const Case cases[] = {
      {"note.txt", wrapped + QByteArray(65536 - wrapped.size(), 'y'), tandrel::desktop::FilePurpose::MailBody},
      {"note.txt", wrapped + QByteArray(65537 - wrapped.size(), 'y'), tandrel::desktop::FilePurpose::NoPurpose},
      {"form.txt", "  ics-213 general message\nTO: x\n", tandrel::desktop::FilePurpose::Form},
      {"plain.txt", "ICS 213 is not a form header", tandrel::desktop::FilePurpose::NoPurpose},
      // A listing nobody here asked for is an ordinary file.
      {"zvk-library-abc123.lst", "1\tx\t5\n", tandrel::desktop::FilePurpose::NoPurpose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    FilesHub h;
    fsqArrival(h, QString::fromUtf8(c.name), c.text, 3);
    const auto records = h.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].purpose, c.purpose);
    if (c.purpose == tandrel::desktop::FilePurpose::NoPurpose) {
      // A file that was given no purpose must not be moved or consumed: its record still has to
      // lead to a file inside the incoming folder.
      EXPECT_TRUE(QFileInfo::exists(records[0].local_path));
      EXPECT_TRUE(tandrel::desktop::path_is_under(records[0].local_path, tandrel::desktop::paths::incomingDir()));
    }
  }
}

// On AX.25 one arrival is reported twice, by either side first; within 600 s
// the second report takes the first one's note and reuses its record, later
// it leaves a note of its own.
TEST(EngineFiles, TheTwoReportsOfAnAx25ArrivalShareOneRecordWithinTheWindow) {
  // The edge belongs to the window: 600 seconds still pairs the two reports and 601 does not.
  // `reliableFirst` swaps the order, since neither side can count on being first.
  struct Case {
    bool reliableFirst;
    int secondsBetween;
    bool paired;
  };
  const Case cases[] = {{true, 10, true}, {true, 600, true}, {true, 601, false}, {false, 10, true},
                        {false, 601, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reliableFirst) + " " + std::to_string(c.secondsBetween));
    FilesHub h(RadioTechnology::Ax1200);
    const QString path = tandrel::desktop::paths::incomingDir() + QStringLiteral("/note.txt");
    QDir().mkpath(tandrel::desktop::paths::incomingDir());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(tandrel::desktop::wrapAxMailboxNote(QStringLiteral("n"), QStringLiteral("hello")).toUtf8());
    f.close();
    // Both reports describe object 21 in the same file, but this one spells the station "n0call-7"
    // and the native one "N0CALL-7". Pairing therefore cannot depend on letter case.
    const auto reliable = [&] {
      ZvkFileTransferEvent e;
      e.type = Type::incoming_completed;
      e.station = "n0call-7";
      e.file_name = "note.txt";
      e.object_id = 21;
      e.completed.path = tandrel::desktop::fs_path(path);
      h.hub.recordZvkFileEvent(e, "ax1200", EngineController::FileEventSource{});
    };
    const auto native = [&] {
      tandrel::transport::ax25::Ax25FileEvent e;
      e.kind = AxKind::Completed;
      e.peer = "N0CALL-7";
      e.name = "note.txt";
      e.transfer_id = 21;
      e.path = path.toStdString();
      e.zvk_completed = 1;
      h.hub.handleAxFileEvent(e);
    };
    if (c.reliableFirst) reliable(); else native();
    // Moves the simulated clock only and leaves `wallMs` alone, so the window is measured on the
    // former. A change to wall time would not end it.
    h.clock.advance(std::chrono::seconds(c.secondsBetween));
    if (c.reliableFirst) native(); else reliable();
    // Only ids starting with "zvkin-" are counted, whatever else the hub has recorded. The count
    // is one even outside the window, so it is the leftover note checked below that tells the two
    // outcomes apart.
    std::size_t zvkin = 0;
    for (const auto& r : h.records()) {
      if (r.id.rfind("zvkin-", 0) == 0) {
        ++zvkin;
        EXPECT_EQ(r.purpose, tandrel::desktop::FilePurpose::MailBody);
      }
    }
    EXPECT_EQ(zvkin, 1U);
    const auto& notes = h.hub.fileService().carriedArrivals;
    if (c.paired) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_EQ(notes.size(), 1U);
      // With the reliable report first, the native one is second, and the note left over is marked
      // as coming from it; the other order gives false. That there is exactly one note shows the
      // outdated first one was cleared away.
      EXPECT_EQ(notes.begin()->second.fromAxFileEvent, c.reliableFirst);  // the second side's
    }
  }
}

// The wrapper is taken off on arrival: the row's body is the bare text, and the title given to
// wrapAxMailboxNote() ends up in `filename`. The file's own record remains as well, marked as a
// mail body.
TEST(EngineFiles, AnFsqNoteArrivingAsAFileBecomesAMailboxNoteRow) {
  FilesHub h;
  const QString path = tandrel::desktop::paths::incomingDir() + QStringLiteral("/note.txt");
  QDir().mkpath(tandrel::desktop::paths::incomingDir());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(tandrel::desktop::wrapAxMailboxNote(QStringLiteral("grid"), QStringLiteral("meet at noon")).toUtf8());
  f.close();
  ZvkFileTransferEvent e;
  e.type = Type::incoming_completed;
  e.station = "n0call";
  e.file_name = "note.txt";
  e.object_id = 9;
  e.completed.path = tandrel::desktop::fs_path(path);
  e.completed.size = static_cast<std::uint64_t>(QFileInfo(path).size());
  h.hub.recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
  const tandrel::ConversationMessage* note = nullptr;
  // The row is found by its body, because the test does not know the id the hub gave it. The
  // pointer leads into the hub's own history, so nothing may change that history before the checks
  // below are done.
  for (const auto& [id, row] : h.hub.history()) {
    if (row.message.incoming && row.message.body == "meet at noon") note = &row.message;
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->delivery_detail, "Mailbox note from N0CALL.");
  EXPECT_EQ(note->filename, std::optional<std::string>("grid"));
  const auto records = h.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].purpose, tandrel::desktop::FilePurpose::MailBody);
}

}  // namespace

namespace {

// The record is written directly into the store with its adoption still pending, as a run that
// ended too early would leave it. Reopening the stores reads the file again: the form becomes a
// mailbox row and the plain text does not. The flag is cleared either way, so an unfit file is not
// tried again at each start.
TEST(EngineFiles, PendingAdoptionsAreReadAgainWhenTheStoresOpen) {
  struct Case {
    const char* text;
    bool row;  // a history row of the form is filed
  };
  const Case cases[] = {{"ICS-213 GENERAL MESSAGE\nTO: ops\n", true}, {"just some text", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FilesHub h;
    const QString path = tandrel::desktop::paths::incomingDir() + QStringLiteral("/form.txt");
    QDir().mkpath(tandrel::desktop::paths::incomingDir());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.text);
    f.close();
    tandrel::desktop::FileHistoryRecord r;
    r.id = "zvkin-4-n0call";
    r.transport = QStringLiteral("zvk-hx48");
    r.incoming = true;
    r.station = QStringLiteral("n0call");
    r.filename = QStringLiteral("form.txt");
    r.local_path = path;
    // Uses the hub's own idea of the time, so that by its clock the record is brand new and no
    // rule about age comes into play.
    r.completed_at = QDateTime::fromMSecsSinceEpoch(h.wallMs, Qt::UTC);
    r.status = QStringLiteral("completed");
    r.object_id = 4;
    r.adoption_pending = true;
    // The stores have to be open before a record can be put into them through
    // fileHistoryForTest().
    h.hub.ensureServiceStores();
    ASSERT_TRUE(h.hub.fileHistoryForTest()->upsert(r));
    h.hub.stop();  // the stores open again only while no radio runs
    ASSERT_TRUE(h.hub.reopenStores());
    bool filed = false;
    for (const auto& [id, row] : h.hub.history()) {
      filed = filed || (row.message.incoming && row.message.command == tandrel::DirectedCommand::MailboxWrite &&
                        row.message.body == c.text);
    }
    EXPECT_EQ(filed, c.row);
    const auto kept = h.hub.fileHistoryForTest()->find("zvkin-4-n0call");
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->adoption_pending);
    // Without a receipt the file cannot be put away: it stays where it was.
    EXPECT_TRUE(QFileInfo::exists(path));
  }
}

// Follows one outgoing file from request to record. The request number ties delivery events to the
// row, and the object number ties the reliable transfer's record to it; if either link broke, the
// same file would show up twice or stop moving.
TEST(EngineFiles, AnAx1200FileRowFollowsItsTransferAndMeetsItsRecordInOneRow) {
  using S = tandrel::transport::ax25::Ax25DeliveryState;
  FilesHub h(RadioTechnology::Ax1200);
  QString refusal;
  const std::uint64_t request =
      h.hub.sendAxFile(QStringLiteral("W1AW-7"), keldrin::test::engineFileToSend(QStringLiteral("notes.bin"), 300), &refusal);
  ASSERT_NE(request, 0U) << refusal.toStdString();
  // Request numbers are only meaningful within one run, so the row id starts with the run's
  // prefix. The ids of incoming rows in the tests above have no such prefix.
  const QString rowId = QString::fromStdString(h.hub.runPrefix() + "ax-file-tx-" + std::to_string(request));
  // Returns a copy, which stays usable after later events change the list, and is empty when the
  // row is gone.
  const auto rowOf = [&]() -> std::optional<tandrel::desktop::AxTransferItem> {
    for (const auto& r : h.hub.fileTransfers()) {
      if (r.id == rowId) return r;
    }
    return std::nullopt;
  };
  // A file still waiting for the peer's capabilities cannot be paused by the
  // session yet; the set holds the request as a pause the session took leaves it.
  const_cast<FileTransferService&>(h.hub.fileService()).pausedAxRequests.insert(request);
  ASSERT_TRUE(rowOf().has_value());
  // What the session reports of the transfer, and the row's state after each.
  struct Step {
    // `confirmed` goes in as the event's acknowledged units and must come out as the row's
    // confirmed blocks. A restart keeps the count already reached, here 2 of 4, and the wording
    // changes from "Sending" to "Sent" only on delivery.
    S state;
    std::uint32_t confirmed;
    int rowState;
    const char* body;
  };
  const Step steps[] = {
      {S::queued, 0, 0, "Sending file: notes.bin"},   {S::sent, 0, 4, "Sending file: notes.bin"},
      {S::in_progress, 2, 7, "Sending file: notes.bin"}, {S::restarted, 2, 9, "Sending file: notes.bin"},
      {S::in_progress, 4, 7, "Sending file: notes.bin"}, {S::delivered, 4, 8, "Sent file: notes.bin"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.state));
    tandrel::transport::ax25::Ax25DeliveryEvent e;
    e.peer = "W1AW-7";
    e.object_id = 0x5150;
    e.state = step.state;
    e.acknowledged_units = step.confirmed;
    e.total_units = 4;
    // The event finds its row through this number. The object number set above is new to the row,
    // which has to take it over from the event.
    e.request_id = request;
    h.hub.applyAxDelivery(e);
    const auto row = rowOf();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, step.rowState);
    EXPECT_EQ(row->confirmedBlocks, step.confirmed);
    EXPECT_EQ(row->objectId, 0x5150U);
    EXPECT_EQ(h.hub.historyRow(rowId.toStdString())->message.body, step.body);
  }
  // The final report ends the pause the operator left on it: the row says
  // "Verified", not "Paused".
  EXPECT_FALSE(rowOf()->paused);
  EXPECT_EQ(h.hub.fileService().pausedAxRequests.count(request), 0U);
  // The reliable transfer's own record of the same object describes the row
  // rather than adding one.
  h.file(Type::outgoing_completed, "w1aw-7", 0x5150, 0, false, "ax1200");
  // The record really was stored, so the single row below is the result of joining and not of a
  // lost event. The record says "w1aw-7" and the transfer "W1AW-7", so the join cannot depend on
  // letter case.
  ASSERT_EQ(h.records().size(), 1U);
  const auto& rows = h.hub.fileTransfers();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].id, rowId);
  EXPECT_EQ(rows[0].state, 8);
}

}  // namespace

namespace {

// A letter's body that comes as a native AX.25 file transfer, with no
// reliable-transfer event after it: the file event settles the letter's
// claim, the letter is filed with its body, and the file is not published
// as a received file.
TEST(EngineFiles, AnAx25FileCarryingALettersBodySettlesTheLetter) {
  // The offer comes first and leaves a claim under bearer, peer and object number. The finished
  // file is then matched against that claim, and its content becomes the letter's body.
  FilesHub h(RadioTechnology::Ax1200);
  tandrel::transport::ZvkMailEvent offer;
  offer.type = tandrel::transport::ZvkMailEventType::body_offered;
  offer.message_id = "w1aw-7-letter-1";
  offer.peer = "W1AW-7";
  offer.origin = "w1aw-7";
  offer.final_recipient = "ab1cd-7";
  offer.object_id = 41;
  offer.body_kind = 1;
  // The offer counts in whole minutes, hence the division: 1700000000000 ms becomes 28333333.
  offer.sent_at_min = static_cast<std::uint32_t>(h.wallMs / 60000);
  h.hub.mailService().handleMailEvent(offer, "ax1200", tandrel::desktop::MailEventSource{});
  // The claim has to stand before the file arrives; without it the file event below would have no
  // letter to settle. The key holds the peer in lower case although the offer spelled it in
  // capitals.
  ASSERT_TRUE(h.hub.mailBodyAwaited("ax1200", "w1aw-7", 41));

  // The file starts outside the incoming folder, so anything found there at the end would have
  // been put there by the hub.
  const QString partial = QString::fromStdString(h.scratch.path().string()) + QStringLiteral("/mail-body.txt");
  const QByteArray text("A letter too long to go inline, carried by the file transfer.");
  {
    QFile f(partial);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  tandrel::transport::ax25::Ax25FileEvent done;
  done.kind = AxKind::Completed;
  done.peer = "W1AW-7";
  done.name = "mail-body.txt";
  // The same number as the offer's `object_id`; together with the peer it is what finds the claim.
  done.transfer_id = 41;
  done.block_count = done.blocks_received = 1;
  done.size = static_cast<std::uint64_t>(text.size());
  done.path = partial.toStdString();
  h.hub.handleAxFileEvent(done);

  std::optional<tandrel::desktop::MailMessage> letter;
  // The letter may be filed by work queued on the event loop, so the loop is turned until it
  // appears. Each of the 200 passes handles events for up to 10 ms, which bounds the wait at about
  // two seconds if the letter never comes.
  for (int i = 0; i < 200 && !letter; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    letter = h.hub.inboxLetter(offer.message_id);
  }
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->body.toUtf8(), text);
  // A claim left behind would keep waiting for a body that has already been delivered.
  EXPECT_EQ(h.hub.mailService().pendingMailBodies().count({"ax1200", "w1aw-7", 41}), 0u);
  // No record is required here, but any incoming one must be marked as a mail body and stay
  // unpublished, or the letter's text would also be offered as a received file.
  for (const auto& r : h.records()) {
    if (!r.incoming) continue;
    EXPECT_EQ(r.purpose, tandrel::desktop::FilePurpose::MailBody) << r.id;
    EXPECT_FALSE(r.published) << r.id;
  }
  EXPECT_TRUE(QDir(tandrel::desktop::paths::incomingDir()).entryList(QDir::Files).isEmpty());
}

}  // namespace
