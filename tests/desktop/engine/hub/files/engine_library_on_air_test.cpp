// The shared folder between stations on the shared simulated channel: B
// shares a folder; A asks for its list and gets the list of B's fresh scan,
// then fetches one entry, which B's operator approves, and the file lands
// whole in A's incoming folder.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCoreApplication>

#include <optional>
#include <string>
#include <vector>

#include "core/ax25/ax25_station_action.h"
#include "core/hx48/hx48_service_session.h"
#include "core/services/capability_record.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::SharedFilesSettings;
using tandrel::transport::FileLibraryListedEntry;

struct LibraryAirCase {
  RadioTechnology technology;
  const char* name;
  int seconds;  // simulated time each exchange may take
};

const LibraryAirCase kLibraryAirCases[] = {
    {RadioTechnology::Hx48, "hx48", 300},
    {RadioTechnology::Fsq, "fsq", 900},
    {RadioTechnology::Ax1200, "ax1200", 300},
};

QByteArray libraryDigest(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

void libraryPut(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

QByteArray libraryPattern(int size, int seed) {
  QByteArray bytes;
  for (int k = 0; k < size; ++k) bytes.append(static_cast<char>((k * 37 + seed) % 251));
  return bytes;
}

// The active profile shares the folder with everyone, at any pace; with
// `autoServe` off each fetch waits for the operator.
void libraryShare(const QString& folder, bool autoServe) {
  SharedFilesSettings s;
  s.enabled = true;
  s.folder = folder;
  s.audience = 0;
  s.autoServe = autoServe;
  s.minIntervalS = 0;
  s.save();
}

struct LibraryOnAir : keldrin::test::StationsOnAir {
  RadioTechnology technology;
  QString shared;
  std::vector<quint64> approvalsAtB;
  std::vector<QString> noticesAtB;
  QObject context;

  explicit LibraryOnAir(RadioTechnology t) : StationsOnAir(2), technology(t) {
    // B's folder: three files, a subfolder (not shared), a dot-file and an
    // empty file. Two files are there before the radio starts, one comes
    // after B's first scan.
    tandrel::desktop::paths::setActiveProfile(profiles[1]);
    shared = tandrel::desktop::paths::filesDir() + QStringLiteral("/shared");
    libraryPut(shared + "/alpha.txt", libraryPattern(120, 3));
    libraryPut(shared + "/beta.bin", libraryPattern(200, 5));
    libraryPut(shared + "/sub/deep.txt", libraryPattern(50, 7));
    libraryPut(shared + "/.profile", "hidden");
    libraryPut(shared + "/empty.txt", "");
    libraryShare(shared, false);
    // A publishes what it receives from everyone into a folder of its own.
    tandrel::desktop::paths::setActiveProfile(profiles[0]);
    SharedFilesSettings a;
    a.enabled = true;
    a.folder = tandrel::desktop::paths::filesDir() + QStringLiteral("/shared");
    a.publishMode = 2;
    a.save();
    const QString calls[] = {QStringLiteral("AB1CD"), QStringLiteral("W1AW")};
    for (std::size_t i = 0; i < 2; ++i) start(i, config(calls[i]));
    QObject::connect(&hub(1), &EngineController::libraryApprovalRequested, &context,
                     [this](const QString&, const QString&, quint64, quint64 id) { approvalsAtB.push_back(id); });
    QObject::connect(&hub(1), &EngineController::mailActivity, &context,
                     [this](const QString&, const QString& text) { noticesAtB.push_back(text); });
    // After B's first scan: the list must come from a scan made for the ask.
    pumpUntil(
        [this] {
          QCoreApplication::processEvents();
          return hub(1).library().index.built;
        },
        500);
    libraryPut(shared + "/gamma.txt", libraryPattern(160, 9));
  }
  RadioConfig config(const QString& call) const {
    RadioConfig c = keldrin::test::fsqConfig(call);
    c.technology = technology;
    c.fsqMode = tandrel::FsqMode::fsq6;
    c.planMode = 0;
    c.maxHeads = 1;
    c.presenceEnabled = false;
    return c;
  }
  bool runSeconds(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      // The index's results reach the hub through the event loop.
      pumpUntil(
          [] {
            QCoreApplication::processEvents();
            return false;
          },
          50);
      if (done()) return true;
    }
    return false;
  }
  std::string destination() const { return technology == RadioTechnology::Ax1200 ? "W1AW-7" : "W1AW"; }
  // A asks B on the running waveform: the list (empty argument) or one entry.
  void ask(const std::string& argument) {
    tandrel::desktop::paths::setActiveProfile(profiles[0]);
    const bool fetch = !argument.empty();
    switch (technology) {
      case RadioTechnology::Fsq: {
        tandrel::SendRequest r;
        r.destination = "w1aw";
        r.command = tandrel::DirectedCommand::MailboxRead;
        r.filename = fetch ? "zvk-lib " + argument : "zvk-lib";
        ASSERT_FALSE(hub(0).sendRequest(r).isEmpty());
        break;
      }
      case RadioTechnology::Hx48: {
        std::string refusal;
        ASSERT_NE(hub(0).rxHxService()->send_station_action(
                      "w1aw",
                      fetch ? tandrel::StationActionKind::shared_file_fetch : tandrel::StationActionKind::shared_files_list,
                      argument, &refusal),
                  0u)
            << refusal;
        break;
      }
      default: {
        tandrel::transport::ax25::Ax25StationActionRequest r;
        r.destination = "W1AW-7";
        r.action = fetch ? tandrel::transport::ax25::Tdn2StationAction::shared_file_fetch
                         : tandrel::transport::ax25::Tdn2StationAction::shared_files_list;
        r.payload.assign(argument.begin(), argument.end());
        r.reference = 42;
        ASSERT_EQ(hub(0).axSession()->submit_station_action(r), tandrel::transport::TransportTransmitResult::accepted);
        break;
      }
    }
  }
  // The completed arrival at A whose file name matches.
  std::optional<tandrel::desktop::FileHistoryRecord> arrivalAtA(const std::function<bool(const QString&)>& named) {
    for (const auto& r : hub(0).fileHistoryRecords()) {
      if (r.incoming && r.status == QLatin1String("completed") && named(QFileInfo(r.local_path).fileName())) return r;
    }
    return std::nullopt;
  }
  std::string stateAtB() {
    const auto& lib = hub(1).library();
    std::string out = "B events:";
    for (const auto& e : lib.files.events) {
      out += " " + e.station + (e.is_listing ? " list " : " fetch ") + std::to_string(static_cast<int>(e.outcome));
    }
    out += " waiting " + std::to_string(lib.listingsAwaitingIndex.size()) + " servings " +
           std::to_string(lib.servings.size()) + " notices:";
    for (const QString& n : noticesAtB) out += " [" + n.toStdString() + "]";
    out += " B heard:";
    for (const auto& m : hub(1).messages()) out += " {" + m.message.body + "|" + std::to_string(static_cast<int>(m.message.command)) + "}";
    out += " A sent:";
    for (const auto& m : hub(0).messages()) out += " {" + m.message.body + "|" + std::to_string(static_cast<int>(m.message.delivery)) + "}";
    out += " A rows:";
    for (const auto& r : hub(0).fileHistoryRecords()) out += " " + r.id + " " + r.status.toStdString() + " " + r.local_path.toStdString();
    return out;
  }
  int stagedAtB() {
    tandrel::desktop::paths::setActiveProfile(profiles[1]);
    return static_cast<int>(
        QDir(tandrel::desktop::paths::internalStagingDir()).entryList(QDir::Files | QDir::NoDotAndDotDot).size());
  }
};

TEST(EngineLibraryOnAir, AListFromAFreshScanThenAnApprovedFetchLandsWhole) {
  for (const LibraryAirCase& c : kLibraryAirCases) {
    SCOPED_TRACE(c.name);
    LibraryOnAir air(c.technology);
    ASSERT_TRUE(air.hub(1).library().index.built);
    EXPECT_EQ(air.hub(1).libraryOfferedCount(), std::optional<int>(2));
    std::vector<std::pair<QString, QString>> lists;
    QObject::connect(&air.hub(0), &EngineController::libraryListingReceived, &air.context,
                     [&](const QString& station, const QString& text) { lists.emplace_back(station, text); });
    QString refusal;
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    ASSERT_TRUE(air.hub(0).requestLibraryListing(QString::fromStdString(air.destination()), {}, &refusal))
        << refusal.toStdString();
    // The list's reliable transfer is bound to the ask while it arrives.
    bool bound = false;
    ASSERT_TRUE(air.runSeconds(
        [&] {
          for (const auto& [station, wait] : air.hub(0).library().listingWaits) bound = bound || wait.transfer;
          return !lists.empty();
        },
        c.seconds))
        << air.stateAtB();
    if (c.technology != RadioTechnology::Ax1200) {
      EXPECT_TRUE(bound);
    }
    EXPECT_EQ(lists[0].first.toStdString(), QString::fromStdString(air.destination()).toLower().toStdString());
    const auto rows = tandrel::transport::decode_library_listing(lists[0].second.toStdString());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE(air.hub(0).library().listingWaits.empty());
    const FileLibraryListedEntry& second = (*rows)[1];

    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    ASSERT_TRUE(air.hub(0).requestLibraryFetch(QString::fromStdString(air.destination()), second.index,
                                               second.fingerprint, &refusal, QString::fromStdString(second.name)))
        << refusal.toStdString();
    // Asked at once, or held until the list's turn with B is over.
    ASSERT_TRUE(air.runSeconds([&] { return air.hub(0).heldRequests().empty(); }, 60));
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    {
      const QStringList saved =
          tandrel::desktop::AppSettings().value(QStringLiteral("files/requested_downloads")).toStringList();
      ASSERT_EQ(saved.size(), 1);
      EXPECT_TRUE(saved[0].endsWith(QStringLiteral("\t") + QString::fromStdString(second.name))) << saved[0].toStdString();
    }
    ASSERT_TRUE(air.runSeconds([&] { return !air.approvalsAtB.empty(); }, c.seconds));
    tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
    air.hub(1).libraryApprove(air.approvalsAtB.front());
    const QString wanted = QString::fromStdString(second.name);
    ASSERT_TRUE(air.runSeconds([&] { return air.arrivalAtA([&](const QString& n) { return n == wanted; }).has_value(); },
                               c.seconds))
        << air.stateAtB();
    const auto got = air.arrivalAtA([&](const QString& n) { return n == wanted; });
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    EXPECT_TRUE(tandrel::desktop::path_is_under(got->local_path, tandrel::desktop::paths::incomingDir()))
        << got->local_path.toStdString();
    EXPECT_EQ(libraryDigest(got->local_path), libraryDigest(air.shared + "/" + wanted));
    // Matched to the download: not published, though A publishes from everyone.
    EXPECT_FALSE(got->published);
    EXPECT_FALSE(QFileInfo::exists(tandrel::desktop::SharedFilesSettings::load().publishFolder() + "/" + wanted));
    EXPECT_EQ(tandrel::desktop::AppSettings().value(QStringLiteral("files/solicited_arrivals")).toStringList().size(), 1);
    // B's listing file goes once its transfer has ended.
    EXPECT_TRUE(air.runSeconds([&] { return air.stagedAtB() == 0 && air.hub(1).library().servings.empty(); }, 120))
        << air.stagedAtB();
  }
}

}  // namespace

namespace {

// What A has heard from B, as text.
bool heardAtA(LibraryOnAir& air, const std::string& text) {
  for (const auto& m : air.hub(0).messages()) {
    if (m.message.incoming && m.message.body.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(EngineLibraryOnAir, OnFsqAnUnreadableRequestAndADeclinedOneAreAnsweredInText) {
  LibraryOnAir air(RadioTechnology::Fsq);
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  air.hub(1).refreshLibraryIndex(std::chrono::seconds(0));
  ASSERT_TRUE(air.runSeconds([&] { return air.hub(1).library().index.deliveredRefresh >= air.hub(1).library().index.requestedRefresh; }, 30));
  air.hub(1).applyLibraryIndex();
  const auto rows = air.hub(1).library().files.listing();
  ASSERT_EQ(rows.size(), 3u);
  air.ask("0 00000000");
  ASSERT_TRUE(air.runSeconds([&] { return heardAtA(air, "shared folder: request not understood"); }, 300))
      << air.stateAtB();
  air.ask(tandrel::transport::encode_library_fetch(rows[0].index, rows[0].fingerprint));
  ASSERT_TRUE(air.runSeconds([&] { return !air.approvalsAtB.empty(); }, 300)) << air.stateAtB();
  // The operator says no inside a minute of the first refusal: control
  // texts are not paced.
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  air.hub(1).libraryDeny(air.approvalsAtB.front());
  ASSERT_TRUE(air.runSeconds([&] { return heardAtA(air, "shared folder: the operator declined this request"); }, 300))
      << air.stateAtB();
}

}  // namespace

namespace {

// B shares a folder; A asks B's AX1200 capabilities. B's answer says it
// shares files only when its audience takes A, and A then knows B shares
// files for as long as that answer lasts.
TEST(EngineLibraryOnAir, OnAx1200TheCapabilityAnswerSaysFilesAreSharedWithTheAsker) {
  struct Case {
    const char* name;
    int audience;
    const char* allowlist;
    std::uint8_t state;
  };
  const Case cases[] = {{"everyone", 0, "", 1}, {"only another station", 2, "K1ABC", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keldrin::test::StationsOnAir air(2);
    tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
    SharedFilesSettings s;
    s.enabled = true;
    s.folder = tandrel::desktop::paths::filesDir() + QStringLiteral("/shared");
    QDir().mkpath(s.folder);
    s.audience = c.audience;
    s.allowlist = QString::fromLatin1(c.allowlist);
    s.save();
    air.start(0, keldrin::test::airConfig(RadioTechnology::Ax1200, QStringLiteral("AB1CD")));
    air.start(1, keldrin::test::airConfig(RadioTechnology::Ax1200, QStringLiteral("W1AW")));
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    ASSERT_TRUE(air.hub(0).axSession()->request_capabilities("W1AW-7", nullptr));
    // The answer and the record that follows it, then a pump turn to file them.
    ASSERT_TRUE(air.pumpUntil(
        [&] {
          const auto caps = air.hub(0).axSession()->peer_capabilities("w1aw-7");
          return caps && caps->record;
        },
        1500));
    air.turn();
    const auto caps = air.hub(0).axSession()->peer_capabilities("w1aw-7");
    EXPECT_EQ(tandrel::desktop::ax1200_advertises_shared_files(caps->capabilities.features), c.state == 1);
    EXPECT_EQ((caps->record->capabilities & tandrel::kCapabilitySharesFiles) != 0, c.state == 1);
    const tandrel::desktop::SharedFilesRecord seen = air.hub(0).sharedFilesEvidence(QStringLiteral("W1AW-7"));
    EXPECT_EQ(seen.state, c.state);
    if (c.state == 1) {
      ASSERT_TRUE(seen.expiresAt.has_value());
      EXPECT_GT(*seen.expiresAt, std::chrono::system_clock::now() + std::chrono::minutes(1));
    }
    air.stopAll();
  }
}

}  // namespace

namespace {

// Three stations on FSQ: A and B out of each other's range, C relaying. A's
// own asks refuse a relay, so A's FSQ engine sends the request through C
// itself; B serves nothing through a relay and says so, back through C.
TEST(EngineLibraryOnAir, OnFsqARequestRelayedThroughAThirdStationIsRefusedWithItsReason) {
  keldrin::test::StationsOnAir air(3);
  air.air.set_hears(0, 2, false);
  air.air.set_hears(2, 0, false);
  // B shares a folder with everyone and serves without asking its operator:
  // only the relay stops the list.
  tandrel::desktop::paths::setActiveProfile(air.profiles[2]);
  const QString shared = tandrel::desktop::paths::filesDir() + QStringLiteral("/shared");
  libraryPut(shared + "/alpha.txt", libraryPattern(120, 3));
  libraryShare(shared, true);
  RadioConfig relay = keldrin::test::airConfig(RadioTechnology::Fsq, QStringLiteral("K1ABC"));
  relay.relayForwardFsq = true;
  air.start(0, keldrin::test::airConfig(RadioTechnology::Fsq, QStringLiteral("AB1CD")));
  air.start(1, relay);
  air.start(2, keldrin::test::airConfig(RadioTechnology::Fsq, QStringLiteral("W1AW")));

  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  QString refusal;
  EXPECT_FALSE(air.hub(0).requestLibraryListing(QStringLiteral("W1AW"), {QStringLiteral("K1ABC")}, &refusal));
  EXPECT_EQ(refusal, air.hub(0).libraryRouteRefusal(QStringLiteral("W1AW"), {QStringLiteral("K1ABC")}));
  tandrel::SendRequest r;
  r.destination = "w1aw";
  r.command = tandrel::DirectedCommand::MailboxRead;
  r.filename = "zvk-lib";
  r.route.hops = {"k1abc"};
  ASSERT_FALSE(air.hub(0).sendRequest(r).isEmpty());

  const std::string words = "shared folder: cannot serve through a relay - ask me direct";
  const auto heardBy = [&](std::size_t i, const std::string& text) {
    for (const auto& m : air.hub(i).messages()) {
      if (m.message.incoming && m.message.body.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const auto pumpSeconds = [&](const std::function<bool()>& done, int seconds) {
    for (int second = 0; second < seconds; ++second) {
      air.pumpUntil(
          [] {
            QCoreApplication::processEvents();
            return false;
          },
          50);
      if (done()) return true;
    }
    return false;
  };
  ASSERT_TRUE(pumpSeconds([&] { return heardBy(0, words); }, 600));
  // A and B do not hear each other: B's words came back through C.
  for (const auto& m : air.hub(0).messages()) {
    if (!m.message.incoming || m.message.body.find(words) == std::string::npos) continue;
    EXPECT_EQ(m.message.relayed_from.value_or(std::string()), "w1aw") << m.message.body;
    EXPECT_EQ(m.message.source.value_or(std::string()), "k1abc") << m.message.body;
  }
  const auto& lib = air.hub(2).library();
  EXPECT_TRUE(lib.listingsAwaitingIndex.empty());
  EXPECT_TRUE(lib.pendingListingSends.empty());
  EXPECT_TRUE(lib.servings.empty());
  for (const auto& e : lib.files.events) {
    EXPECT_NE(e.outcome, tandrel::transport::FileLibraryOutcome::served) << e.station;
  }
  // Some more time on the air: no list follows, and no file reaches A.
  pumpSeconds([] { return false; }, 120);
  EXPECT_TRUE(air.hub(2).library().servings.empty());
  for (const auto& record : air.hub(0).fileHistoryRecords()) EXPECT_FALSE(record.incoming) << record.id;
  tandrel::desktop::paths::setActiveProfile(air.profiles[2]);
  EXPECT_TRUE(QDir(tandrel::desktop::paths::internalStagingDir()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
  air.stopAll();
}

}  // namespace
