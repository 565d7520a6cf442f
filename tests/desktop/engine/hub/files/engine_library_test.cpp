// The shared folder served from one hub: the settings as the service sees
// them, listings built from a fresh scan, fetches held for the operator and
// answered, the end of each serving, the reset, and the bounds on what
// requests from the air can grow.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ax25/tdn2_packet.h"
#include "desktop/engine/services/library_service.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::LibraryService;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::SharedFilesSettings;
using tandrel::transport::FileLibraryAudience;
using tandrel::transport::FileLibraryOutcome;
using tandrel::transport::FileLibraryListedEntry;
using Type = tandrel::transport::ZvkFileTransferEventType;
using namespace std::chrono_literals;

void putFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

int stagedListings() {
  return static_cast<int>(QDir(tandrel::desktop::paths::internalStagingDir())
                              .entryList({QStringLiteral("zvk-library-*.lst")}, QDir::Files)
                              .size());
}

// What the hub told the operator and asked of them.
struct LibrarySignals {
  struct Asked {
    QString station;
    QString file;
    quint64 size;
    quint64 id;
  };
  std::vector<Asked> asked;
  std::vector<quint64> expired;
  std::vector<QString> notices;
  explicit LibrarySignals(EngineController& hub) {
    QObject::connect(&hub, &EngineController::libraryApprovalRequested, &context,
                     [this](const QString& station, const QString& file, quint64 size, quint64 id) {
                       asked.push_back({station, file, size, id});
                     });
    QObject::connect(&hub, &EngineController::libraryApprovalExpired, &context,
                     [this](quint64 id) { expired.push_back(id); });
    QObject::connect(&hub, &EngineController::mailActivity, &context,
                     [this](const QString&, const QString& text) { notices.push_back(text); });
  }
  QObject context;
};

struct LibraryHub {
  keldrin::test::EngineScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
  QTemporaryDir shared;
  // What the listing sender was handed: the listing text and the station.
  std::vector<std::pair<QString, std::string>> sent;
  std::uint64_t nextTransfer = 7;

  // `otherWaveforms` 2 starts the AX1200 and HX48 companions, answering.
  explicit LibraryHub(bool autoServe = true, int otherWaveforms = 0) {
    putFile(shared.path() + "/alpha.txt", "alpha");
    putFile(shared.path() + "/beta.bin", "beta!");
    putFile(shared.path() + "/gamma.txt", "gamma gamma");
    putFile(shared.path() + "/sub/deep.txt", "deep");
    putFile(shared.path() + "/.dot", "hidden");
    putFile(shared.path() + "/empty.txt", "");
    SharedFilesSettings s;
    s.enabled = true;
    s.folder = shared.path();
    s.audience = 0;
    s.autoServe = autoServe;
    s.minIntervalS = 0;
    s.concurrent = 0;
    s.save();
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = RadioTechnology::Fsq;
    c.presenceEnabled = false;
    c.otherWaveforms = otherWaveforms;
    hub.start(c);
    hub.library().fileSender = [this](const QString& station, const QString& path, QString*) {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      sent.emplace_back(station, f.readAll().toStdString());
      return nextTransfer++;
    };
  }
  ~LibraryHub() { hub.stop(); }
  EngineController::SessionRef fsq() { return EngineController::SessionRef(hub.engine()); }
  bool built() {
    return keldrin::test::spinUntil([this] { return hub.library().index.built && hub.library().index.deliveredRefresh >= hub.library().index.requestedRefresh; }, 20s);
  }
  std::vector<FileLibraryListedEntry> listing() {
    hub.reloadLibrarySettings();
    EXPECT_TRUE(built());
    hub.applyLibraryIndex();
    return hub.library().files.listing();
  }
  void ended(std::uint64_t transfer, Type type) {
    tandrel::transport::ZvkFileTransferEvent e;
    e.type = type;
    e.transfer_id = transfer;
    e.station = "w1aw";
    e.file_name = "x";
    e.object_id = static_cast<std::uint32_t>(transfer);
    hub.recordZvkFileEvent(e, "zvk-fsq", EngineController::FileEventSource{});
  }
};

TEST(EngineLibrary, TheSettingsAsTheServiceSeesThem) {
  struct Case {
    bool enabled;
    const char* folder;
    int audience;
    const char* allow;
    bool configEnabled;
    FileLibraryAudience expect;
    bool advertised;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {true, "/srv/share", 0, "", true, FileLibraryAudience::everyone, true, {}},
      {true, "/srv/share", 1, "", true, FileLibraryAudience::heard, true, {}},
      {true, "/srv/share", 7, "", true, FileLibraryAudience::heard, true, {}},
      {true, "/srv/share", 2, "W1AW, K1abc;;N0CALL-7  ", true, FileLibraryAudience::listed, true,
       {"w1aw", "k1abc", "n0call-7"}},
      {true, "/srv/share", 2, " ,; ", true, FileLibraryAudience::listed, false, {}},
      {true, "  ", 0, "", false, FileLibraryAudience::everyone, false, {}},
      {false, "/srv/share", 0, "", false, FileLibraryAudience::everyone, false, {}},
  };
  for (const Case& c : cases) {
    SharedFilesSettings s;
    s.enabled = c.enabled;
    s.folder = QString::fromUtf8(c.folder);
    s.audience = c.audience;
    s.allowlist = QString::fromUtf8(c.allow);
    const auto config = tandrel::desktop::libraryConfigFrom(s);
    EXPECT_EQ(config.enabled, c.configEnabled) << c.folder << " " << c.audience;
    EXPECT_EQ(config.audience, c.expect) << c.audience;
    EXPECT_EQ(config.allow_list, c.list) << c.allow;
    EXPECT_EQ(tandrel::desktop::libraryAdvertised(s), c.advertised) << c.allow;
  }
}

TEST(EngineLibrary, AListingIsBuiltFromAScanAfterTheGrantAndItsFileGoesWhenTheTransferEnds) {
  LibraryHub h;
  ASSERT_TRUE(h.built());
  EXPECT_EQ(h.hub.libraryOfferedCount(), std::optional<int>(3));
  // A file added after the last scan is in the list: the grant waits for a
  // scan of its own.
  putFile(h.shared.path() + "/delta.txt", "delta");
  LibrarySignals seen(h.hub);
  EXPECT_EQ(h.hub.answerLibraryListing(QStringLiteral("W1AW"), h.fsq(), false), FileLibraryOutcome::served);
  EXPECT_EQ(h.hub.answerLibraryListing(QStringLiteral("K1ABC"), h.fsq(), false), FileLibraryOutcome::served);
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(stagedListings(), 2);
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return h.sent.size() == 2u; }, 20s));
  for (const auto& [station, text] : h.sent) {
    const auto rows = tandrel::transport::decode_library_listing(text);
    ASSERT_TRUE(rows) << text;
    EXPECT_EQ(rows->size(), 4u) << text;
  }
  EXPECT_EQ(h.sent[0].first, QStringLiteral("W1AW"));
  ASSERT_EQ(h.hub.library().servings.size(), 2u);
  EXPECT_EQ(h.hub.library().servings.begin()->first.first, QStringLiteral("zvk-fsq"));
  // A listing that reached its station says nothing; one that did not says
  // the station still waits. Both files go.
  seen.notices.clear();
  h.ended(7, Type::outgoing_completed);
  h.ended(8, Type::outgoing_failed);
  EXPECT_TRUE(h.hub.library().servings.empty());
  EXPECT_EQ(stagedListings(), 0);
  ASSERT_EQ(seen.notices.size(), 1u);
  EXPECT_TRUE(seen.notices[0].contains(QStringLiteral("did not reach K1ABC"))) << seen.notices[0].toStdString();
}

TEST(EngineLibrary, AResetBetweenGrantAndScanSendsNothingAndLeavesNoFile) {
  LibraryHub h;
  ASSERT_TRUE(h.built());
  ASSERT_EQ(h.hub.answerLibraryListing(QStringLiteral("W1AW"), h.fsq(), false), FileLibraryOutcome::served);
  h.hub.resetLibraryService();
  EXPECT_EQ(stagedListings(), 0);
  ASSERT_TRUE(h.built());
  QCoreApplication::processEvents();
  EXPECT_TRUE(h.sent.empty());
  // The index and its result survive.
  EXPECT_EQ(h.hub.libraryOfferedCount(), std::optional<int>(3));
}

TEST(EngineLibrary, AHeldFetchAsksTheOperatorWithTheSizeAndOnlyTheFirstAnswerCounts) {
  LibraryHub h(false);
  const auto rows = h.listing();
  ASSERT_EQ(rows.size(), 3u);
  const FileLibraryListedEntry& second = rows[1];
  LibrarySignals seen(h.hub);
  auto& asked = seen.asked;
  EXPECT_EQ(h.hub.answerLibraryFetch(QStringLiteral("w1aw"), second.index, second.fingerprint, false, nullptr, h.fsq()),
            FileLibraryOutcome::approval_needed);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].station, QStringLiteral("W1AW"));
  EXPECT_EQ(asked[0].file.toStdString(), second.name);
  EXPECT_EQ(asked[0].size, second.size);
  const quint64 id = asked[0].id;
  EXPECT_EQ(h.hub.library().approvals.size(), 1u);
  // The time-out takes it; a yes afterwards starts nothing.
  h.hub.expireLibraryApproval(id);
  h.hub.libraryApprove(id);
  EXPECT_TRUE(h.hub.library().servings.empty());
  // Asked again and answered yes: the file is sent on the running waveform.
  ASSERT_EQ(h.hub.answerLibraryFetch(QStringLiteral("w1aw"), second.index, second.fingerprint, false, nullptr, h.fsq()),
            FileLibraryOutcome::approval_needed);
  const quint64 again = asked[1].id;
  h.hub.libraryApprove(again);
  h.hub.libraryDeny(again);
  ASSERT_EQ(h.hub.library().servings.size(), 1u);
  EXPECT_EQ(h.hub.library().servings.begin()->second.name.toStdString(), second.name);
  // A reset closes the operator's open questions, lowest id first.
  for (const char* call : {"k1abc", "n0call"}) {
    h.hub.answerLibraryFetch(QString::fromLatin1(call), second.index, second.fingerprint, true, nullptr, h.fsq());
  }
  ASSERT_EQ(asked.size(), 4u);
  seen.expired.clear();
  h.hub.resetLibraryService();
  ASSERT_EQ(seen.expired.size(), 2u);
  EXPECT_EQ(seen.expired[0], asked[2].id);
  EXPECT_EQ(seen.expired[1], asked[3].id);
  EXPECT_TRUE(h.hub.library().approvals.empty());
}

TEST(EngineLibrary, AFileChangedSinceTheScanIsNotServedAndStartsARescan) {
  LibraryHub h;
  const auto rows = h.listing();
  ASSERT_EQ(rows.size(), 3u);
  const std::uint64_t requested = h.hub.library().index.requestedRefresh;
  putFile(h.shared.path() + "/" + QString::fromStdString(rows[0].name), "changed contents");
  EXPECT_EQ(h.hub.answerLibraryFetch(QStringLiteral("w1aw"), rows[0].index, rows[0].fingerprint, false, nullptr, h.fsq()),
            FileLibraryOutcome::files_changed);
  EXPECT_GT(h.hub.library().index.requestedRefresh, requested);
}

TEST(EngineLibrary, ForgedRequestsFromManyStationsStayWithinTheBounds) {
  LibraryHub h(false);
  const auto rows = h.listing();
  ASSERT_EQ(rows.size(), 3u);
  LibrarySignals seen(h.hub);
  int busy = 0;
  for (int i = 0; i < 10000; ++i) {
    const QString call = QStringLiteral("q%1x").arg(i);
    const auto outcome = i % 2 ? h.hub.answerLibraryListing(call, h.fsq(), true)
                               : h.hub.answerLibraryFetch(call, rows[0].index, rows[0].fingerprint, true, nullptr, h.fsq());
    if (outcome == FileLibraryOutcome::busy) ++busy;
    h.hub.sendLibraryRefusal(call, QString(), QStringLiteral("shared folder: busy - try again later"), h.fsq());
  }
  const LibraryService& lib = h.hub.library();
  EXPECT_LE(lib.approvals.size(), LibraryService::kMaxApprovals);
  EXPECT_LE(seen.asked.size(), LibraryService::kMaxApprovals);
  EXPECT_LE(lib.listingsAwaitingIndex.size() + lib.pendingListingSends.size(), LibraryService::kMaxWaitingListings);
  EXPECT_LE(stagedListings(), static_cast<int>(LibraryService::kMaxWaitingListings));
  EXPECT_LE(lib.refusalTimes.size(), LibraryService::kMaxRefusalStations);
  EXPECT_LE(lib.files.last_requests.size(), tandrel::transport::FileLibraryService::kMaxStations);
  EXPECT_LE(lib.files.holds.size(), tandrel::transport::FileLibraryService::kMaxHolds);
  EXPECT_GT(busy, 9000);
}

TEST(EngineLibrary, FsqRequestsThatAreUnreadableOrRelayedAreRefusedWithoutADecision) {
  LibraryHub h;
  ASSERT_TRUE(h.built());
  struct Case {
    const char* relay;
    const char* argument;
    bool decided;
  };
  const Case cases[] = {{"", "0 00000000", false}, {"", "70000 1", false},  {"", "1 xyz", false},
                        {"", "1 0a0b0c0d", true},   {"k1abc", "", false},  {"", "", true}};
  int n = 0;
  for (const Case& c : cases) {
    const QString station = QStringLiteral("S%1").arg(++n);
    const std::size_t before = h.hub.library().files.events.size();
    h.hub.handleFsqLibraryRequest(station, QString::fromLatin1(c.relay), QString::fromLatin1(c.argument), nullptr);
    EXPECT_EQ(h.hub.library().files.events.size() > before, c.decided) << c.argument;
    // Every refusal is paced per station; an accepted listing sends none.
    EXPECT_EQ(h.hub.library().refusalTimes.count(station.toLower()), std::string(c.argument).empty() && c.decided ? 0u : 1u)
        << c.relay << " " << c.argument;
  }
}

TEST(EngineLibrary, RequestedDownloadsRoundTripAndAnEntryNumberPast16BitsIsUnreadable) {
  LibraryHub h;
  const QString now = QString::number(QDateTime::currentMSecsSinceEpoch());
  {
    tandrel::desktop::AppSettings settings;
    settings.setValue(QStringLiteral("files/requested_downloads"),
                      QStringList{QStringLiteral("w1aw\t2\t3735928559\t") + now + QStringLiteral("\treport\twith tab.txt"),
                                  QStringLiteral("k1abc\t70000\t5\t") + now + QStringLiteral("\tbig.txt"),
                                  QStringLiteral("k1abc\t65535\t99999999999\t") + now + QStringLiteral("\tedge.txt"),
                                  QStringLiteral("\t1\t1\t1\tnobody.txt"), QStringLiteral("short\t1")});
    settings.setValue(QStringLiteral("files/solicited_arrivals"), QStringList{QStringLiteral("n0call\t17"), QStringLiteral("\t3")});
  }
  LibraryService& lib = h.hub.library();
  h.hub.loadRequestedDownloads();
  ASSERT_EQ(lib.requestedDownloads.size(), 3u);
  EXPECT_EQ(lib.requestedDownloads[0].name, QStringLiteral("report\twith tab.txt"));
  EXPECT_EQ(lib.requestedDownloads[0].fingerprint, 3735928559U);
  EXPECT_EQ(lib.requestedDownloads[0].index, 2);
  EXPECT_EQ(lib.requestedDownloads[1].index, 0);  // 70000 does not fit an entry number
  EXPECT_EQ(lib.requestedDownloads[2].index, 65535);
  EXPECT_EQ(lib.requestedDownloads[2].fingerprint, 0U);  // past 32 bits
  EXPECT_EQ(lib.solicitedArrivals.size(), 1u);
  // An arrival of the asked name matches once, and again for the same object.
  EXPECT_TRUE(h.hub.arrivalWasRequested("W1AW", 9, QStringLiteral("sub\\report\twith tab.txt")));
  EXPECT_TRUE(h.hub.arrivalWasRequested("w1aw", 9, QStringLiteral("anything")));
  EXPECT_FALSE(h.hub.arrivalWasRequested("w1aw", 10, QStringLiteral("report\twith tab.txt")));
  EXPECT_TRUE(h.hub.arrivalWasRequested("n0call", 17, QString()));
  // What is saved reads back the same.
  const auto kept = lib.requestedDownloads;
  const auto arrivals = lib.solicitedArrivals;
  lib.requestedDownloads.clear();
  lib.solicitedArrivals.clear();
  lib.requestedDownloadsLoaded = false;
  h.hub.loadRequestedDownloads();
  ASSERT_EQ(lib.requestedDownloads.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(lib.requestedDownloads[i].station, kept[i].station);
    EXPECT_EQ(lib.requestedDownloads[i].name, kept[i].name);
    EXPECT_EQ(lib.requestedDownloads[i].index, kept[i].index);
    EXPECT_EQ(lib.requestedDownloads[i].fingerprint, kept[i].fingerprint);
  }
  EXPECT_EQ(lib.solicitedArrivals, arrivals);
}

TEST(EngineLibrary, ABusyDownloadIsRetriedOnceAndOnlyForTheFetchItAnswers) {
  keldrin::test::SoloHub solo;
  solo.start(RadioTechnology::Ax1200);
  EngineController& hub = solo.hub;
  LibrarySignals seen(hub);
  QString refusal;
  ASSERT_TRUE(hub.requestLibraryFetch(QStringLiteral("W1AW-7"), 2, 0xabcU, &refusal, QStringLiteral("dir/x.txt")))
      << refusal.toStdString();
  const auto& attempts = hub.library().fetchAttempts;
  ASSERT_EQ(attempts.count("w1aw-7"), 1u);
  const std::uint64_t ref = attempts.at("w1aw-7").requestRef;
  EXPECT_EQ(hub.library().requestedDownloads.back().name, QStringLiteral("x.txt"));
  const tandrel::desktop::SharedFolderAnswerSource ax{1, true};
  // A busy answer to another request, and a short HX48 status without a
  // fresh list, are not retried.
  EXPECT_FALSE(hub.maybeRetryLibraryFetch("w1aw-7", ref + 1, ax));
  EXPECT_FALSE(hub.maybeRetryLibraryFetch("w1aw-7", ref, tandrel::desktop::SharedFolderAnswerSource{2, false}));
  EXPECT_TRUE(hub.maybeRetryLibraryFetch("w1aw-7", ref, ax));
  EXPECT_FALSE(hub.maybeRetryLibraryFetch("w1aw-7", ref, ax));
  EXPECT_TRUE(std::find(seen.notices.begin(), seen.notices.end(),
                        QStringLiteral("W1AW-7 is busy — retrying the download shortly.")) != seen.notices.end());
  // A reset forgets the attempt.
  hub.resetLibraryService();
  EXPECT_TRUE(hub.library().fetchAttempts.empty());
}

TEST(EngineLibrary, AListingAStalledOrSlowFolderKeepsWaitingIsGivenBack) {
  LibraryHub h;
  ASSERT_TRUE(h.built());
  LibraryService& lib = h.hub.library();
  auto at = LibraryService::Clock::time_point(std::chrono::hours(1000));
  lib.clock = [&at] { return at; };
  struct Case {
    std::chrono::seconds waited;
    bool progress;  // the scan moved just now
    const char* reason;
  };
  const Case cases[] = {
      {119s, false, nullptr},
      {120s, false, "stopped responding for more than 2 minutes"},
      {719s, true, nullptr},
      {720s, true, "took more than 12 minutes to read"},
      {720s, false, "stopped responding for more than 2 minutes"},
  };
  for (const Case& c : cases) {
    LibrarySignals seen(h.hub);
    const auto queued = at;
    lib.noteScanProgress();
    lib.lastScanProgressAt = queued;
    const QString path = *h.hub.createLibraryListingFile(QStringLiteral("w1aw"));
    lib.listingsAwaitingIndex.push_back({~0ULL, QStringLiteral("w1aw"), h.fsq(), lib.epoch, path, queued, true});
    at = queued + c.waited;
    if (c.progress) {
      ++lib.index.scanProgress;
    }
    h.hub.checkLibraryListingGiveBack();
    EXPECT_EQ(lib.listingsAwaitingIndex.empty(), c.reason != nullptr) << c.waited.count();
    EXPECT_EQ(QFileInfo::exists(path), c.reason == nullptr) << c.waited.count();
    if (c.reason) {
      ASSERT_EQ(seen.notices.size(), 1u) << c.waited.count();
      EXPECT_TRUE(seen.notices[0].contains(QString::fromLatin1(c.reason))) << seen.notices[0].toStdString();
    } else {
      EXPECT_TRUE(seen.notices.empty());
      lib.listingsAwaitingIndex.clear();
      QFile::remove(path);
    }
    at += 1h;
  }
}

// A station asks this one, heard on FSQ with both companions answering: the
// file or list goes on the session the ask came on, and its serving is keyed
// by that session's bearer, which is what its end event names.
TEST(EngineLibrary, AFileOrListAskedOnACompanionGoesOnThatCompanion) {
  LibraryHub h(true, 2);
  LibrarySignals seen(h.hub);
  LibraryService& lib = h.hub.library();
  lib.fileSender = nullptr;  // the real senders of each session
  ASSERT_NE(h.hub.hxCompanionSession(), nullptr);
  ASSERT_NE(h.hub.axCompanion(), nullptr);
  ASSERT_TRUE(lib.companionHxHost && lib.companionAxHost && lib.primaryHost);
  const auto rows = h.listing();
  ASSERT_EQ(rows.size(), 3u);
  struct Host {
    const char* name;
    tandrel::desktop::LibraryActionHost* host;
    const char* bearer;
    const char* station;  // one each: a station's file already on its way is not started twice
  };
  const Host hosts[] = {{"hx48 companion", lib.companionHxHost.get(), "zvk-hx48", "w1aw"},
                        {"ax1200 companion", lib.companionAxHost.get(), "ax1200", "k1abc"},
                        {"fsq primary", lib.primaryHost.get(), "zvk-fsq", "n0call"}};
  // Where the reliable transfers of each waveform went.
  const auto& sources = h.hub.fileService().zvkOutgoingSources;
  const auto sentOn = [&sources](const char* bearer) {
    return std::count_if(sources.begin(), sources.end(),
                         [bearer](const auto& source) { return source.first.first == QLatin1String(bearer); });
  };
  const auto& axFiles = h.hub.fileService().axFileRowIds;
  for (const Host& c : hosts) {
    SCOPED_TRACE(c.name);
    lib.servings.clear();
    const auto fsqBefore = sentOn("zvk-fsq");
    const auto hxBefore = sentOn("zvk-hx48");
    const std::size_t axBefore = axFiles.size();
    EXPECT_EQ(c.host->library_fetch(c.station, false, rows[0].index, rows[0].fingerprint),
              tandrel::transport::ax25::Tdn2ActionStatus::accepted);
    // The file starts once the answer has gone back.
    ASSERT_TRUE(keldrin::test::spinUntil([&] { return !lib.servings.empty(); }, 5s))
        << (seen.notices.empty() ? std::string() : seen.notices.back().toStdString());
    ASSERT_EQ(lib.servings.size(), 1u);
    const std::string bearer = c.bearer;
    EXPECT_EQ(lib.servings.begin()->first.first.toStdString(), bearer);
    EXPECT_EQ(lib.servings.begin()->second.name.toStdString(), rows[0].name);
    EXPECT_EQ(sentOn("zvk-fsq") - fsqBefore, bearer == "zvk-fsq" ? 1 : 0);
    EXPECT_EQ(sentOn("zvk-hx48") - hxBefore, bearer == "zvk-hx48" ? 1 : 0);
    EXPECT_EQ(axFiles.size() - axBefore, bearer == "ax1200" ? 1u : 0u);
    if (bearer == "ax1200") {
      EXPECT_EQ(axFiles.count(lib.servings.begin()->first.second), 1u);
    }
  }
  // A list asked on the AX1200 companion goes there once its fresh scan is in.
  lib.servings.clear();
  EXPECT_EQ(lib.companionAxHost->library_list("kb1xyz", false), tandrel::transport::ax25::Tdn2ActionStatus::accepted);
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !lib.servings.empty(); }, 20s));
  EXPECT_EQ(lib.servings.begin()->first.first.toStdString(), "ax1200");
  EXPECT_TRUE(lib.servings.begin()->second.name.isEmpty());
}

TEST(EngineLibrary, RefusalsArePacedPerStationAndBounded) {
  LibraryService lib({});
  const auto t0 = LibraryService::Clock::now();
  EXPECT_TRUE(lib.mayRefuse(QStringLiteral("w1aw"), t0));
  EXPECT_FALSE(lib.mayRefuse(QStringLiteral("w1aw"), t0 + 59s));
  EXPECT_TRUE(lib.mayRefuse(QStringLiteral("w1aw"), t0 + 60s));
  EXPECT_FALSE(lib.mayRefuse(QString(), t0 + 60s));
  for (int i = 1; i < 256; ++i) EXPECT_TRUE(lib.mayRefuse(QStringLiteral("s%1").arg(i), t0 + 61s));
  EXPECT_FALSE(lib.mayRefuse(QStringLiteral("one-too-many"), t0 + 61s));
}

TEST(EngineLibrary, AListingKeepsWithinWhatTheAskerReads) {
  std::vector<FileLibraryListedEntry> rows;
  for (int i = 1; i <= 65535; ++i) {
    rows.push_back({static_cast<std::uint16_t>(i), 0xdeadbeefU, 123456, "some-longer-file-name-" + std::to_string(i) + ".txt"});
  }
  std::size_t left = 0;
  const std::string text = tandrel::desktop::libraryListingText(rows, LibraryService::kListingLimit, &left);
  EXPECT_LE(text.size(), LibraryService::kListingLimit);
  EXPECT_GT(left, 0u);
  const auto decoded = tandrel::transport::decode_library_listing(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size() + left, rows.size());
  EXPECT_EQ(decoded->back().index, rows[decoded->size() - 1].index);
  // A list that fits is written whole.
  rows.resize(3);
  EXPECT_EQ(tandrel::desktop::libraryListingText(rows, LibraryService::kListingLimit, &left),
            tandrel::transport::encode_library_listing(rows));
  EXPECT_EQ(left, 0u);
}

}  // namespace
