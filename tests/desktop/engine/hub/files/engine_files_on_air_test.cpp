// Files between stations on the shared simulated channel: a file sent with
// the Files page's entry arrives in the other station's incoming folder
// whole, both stations file the transfer, and the controls reach it by row id.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct FilesCase {
  RadioTechnology technology;
  const char* name;
  int seconds;  // simulated time the file may take
};

const FilesCase kFilesCases[] = {
    {RadioTechnology::Fsq, "fsq", 900},
    {RadioTechnology::Ax1200, "ax1200", 300},
    {RadioTechnology::Hx48, "hx48", 300},
};

RadioConfig filesConfig(RadioTechnology technology, const QString& call) {
  return keldrin::test::airConfig(technology, call);
}

QByteArray filesDigest(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// The records of a station's file history as written to disk.
std::vector<QJsonObject> filesJournal(const QString& history) {
  std::vector<QJsonObject> out;
  QFile f(QFileInfo(history).dir().filePath(QStringLiteral("zvk_file_history.jsonl")));
  if (!f.open(QIODevice::ReadOnly)) return out;
  while (!f.atEnd()) {
    const QJsonDocument doc = QJsonDocument::fromJson(f.readLine());
    if (doc.isObject()) out.push_back(doc.object());
  }
  return out;
}

bool filesJournalHolds(const QString& history, const QString& idPrefix, const QString& status) {
  for (const QJsonObject& r : filesJournal(history)) {
    if (r.value(QStringLiteral("id")).toString().startsWith(idPrefix) &&
        r.value(QStringLiteral("status")).toString() == status) {
      return true;
    }
  }
  return false;
}

std::string filesRows(const EngineController& hub) {
  std::string out;
  for (const auto& r : hub.fileTransfers()) {
    out += r.id.toStdString() + " " + std::to_string(r.state) + " " + r.detail.toStdString() + " " +
           std::to_string(r.confirmedBlocks) + "/" + std::to_string(r.totalBlocks) + "; ";
  }
  return out;
}

struct FilesOnAir : keldrin::test::StationsOnAir {
  explicit FilesOnAir(RadioTechnology technology, int stations = 2) : StationsOnAir(stations) {
    const QString calls[] = {QStringLiteral("AB1CD"), QStringLiteral("W1AW"), QStringLiteral("K1ABC")};
    for (int i = 0; i < stations; ++i) start(static_cast<std::size_t>(i), filesConfig(technology, calls[i]));
  }
  QString folder(std::size_t i, QString (*which)()) {
    tandrel::desktop::paths::setActiveProfile(profiles[i]);
    return which();
  }
  // A file of `size` bytes of a pattern in station i's files folder.
  QString makeFile(std::size_t i, const QString& name, int size) {
    const QString dir = folder(i, tandrel::desktop::paths::filesDir) + QStringLiteral("/outgoing");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QByteArray bytes;
    for (int k = 0; k < size; ++k) bytes.append(static_cast<char>((k * 37 + 11) % 251));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // The completed incoming record station i holds from `from`, if any.
  std::optional<tandrel::desktop::FileHistoryRecord> arrival(std::size_t i, const QString& from) {
    for (const auto& r : hub(i).fileHistoryRecords()) {
      if (r.incoming && r.status == QLatin1String("completed") && r.station.startsWith(from) &&
          r.id.rfind("zvkin-", 0) == 0) {
        return r;
      }
    }
    return std::nullopt;
  }
  bool runSeconds(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      pumpUntil([] { return false; }, 50);
      ++elapsed;
      if (done()) return true;
    }
    return false;
  }
  int elapsed = 0;  // simulated seconds run
};

std::string destinationFor(RadioTechnology technology) { return technology == RadioTechnology::Ax1200 ? "W1AW-7" : "w1aw"; }

TEST(EngineFilesOnAir, AFileArrivesWholeInTheIncomingFolderAndBothSidesFileIt) {
  for (const FilesCase& c : kFilesCases) {
    SCOPED_TRACE(c.name);
    FilesOnAir air(c.technology);
    const QString source = air.makeFile(0, QStringLiteral("field-notes.bin"), 300);
    QString refusal;
    tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
    const auto expected = air.hub(0).fsqFileAirtime(QString::fromStdString(destinationFor(c.technology)), source);
    EXPECT_EQ(expected.has_value(), c.technology == RadioTechnology::Fsq) << "told only where FSQ carries it";
    const std::uint64_t id =
        air.hub(0).sendZvkFile(QString::fromStdString(destinationFor(c.technology)), source, &refusal);
    ASSERT_NE(id, 0U) << refusal.toStdString();
    ASSERT_TRUE(air.runSeconds([&] { return air.arrival(1, QStringLiteral("ab1cd")).has_value(); }, c.seconds))
        << "rows at A: " << filesRows(air.hub(0)) << " rows at B: " << filesRows(air.hub(1));
    const auto got = air.arrival(1, QStringLiteral("ab1cd"));
    const QString incoming = air.folder(1, tandrel::desktop::paths::incomingDir);
    EXPECT_TRUE(tandrel::desktop::path_is_under(got->local_path, incoming)) << got->local_path.toStdString();
    EXPECT_EQ(filesDigest(got->local_path), filesDigest(source));
    if (c.technology == RadioTechnology::Fsq) {
      // The receiving end notes the speed files from the sender come at and
      // shows it; the sending end's own transfer notes nothing of the kind.
      EXPECT_EQ(got->mode, QStringLiteral("FSQ-6"));
      EXPECT_EQ(air.hub(0).fileService().fsqFileReceptionModes.count("w1aw"), 0U);
    }
    // The sender files its end once the receiver's confirmation is in.
    EXPECT_TRUE(air.runSeconds(
        [&] {
          for (const auto& r : air.hub(0).fileHistoryRecords()) {
            if (!r.incoming && r.status == QLatin1String("completed")) return true;
          }
          return false;
        },
        120));
    // On FSQ the time it took is the air time of its messages: the offer,
    // the blocks, the questions and answers between them and the close.
    if (expected) {
      EXPECT_EQ(expected->block_bytes, 60U);
      EXPECT_EQ(expected->blocks, 5U);
      EXPECT_NEAR(air.elapsed, expected->total_seconds(), 0.1 * expected->total_seconds());
    }
    // One transfer, one row on either side: on AX1200 the session's row and
    // the reliable transfer's record are the same transfer.
    for (std::size_t i : {0U, 1U}) {
      SCOPED_TRACE(i);
      // A hub opens its stores under the active profile.
      tandrel::desktop::paths::setActiveProfile(air.profiles[i]);
      const auto& rows = air.hub(i).fileTransfers();
      ASSERT_EQ(rows.size(), 1U) << filesRows(air.hub(i));
      EXPECT_EQ(rows[0].state, 8) << filesRows(air.hub(i));
    }
    air.stopAll();
    // And one line of each side's chat history, on every waveform alike.
    const auto fileLines = [&](std::size_t i) {
      return keldrin::test::engineSqlite(
          air.histories[i],
          QStringLiteral("SELECT incoming, delivery, body FROM messages WHERE filename = 'field-notes.bin'"));
    };
    EXPECT_EQ(fileLines(0), "0|8|Sent file: field-notes.bin");
    EXPECT_EQ(fileLines(1), "1|8|Received file: field-notes.bin");
    EXPECT_TRUE(filesJournalHolds(air.histories[0], QStringLiteral("zvkout-"), QStringLiteral("completed")));
    EXPECT_TRUE(filesJournalHolds(air.histories[1], QStringLiteral("zvkin-"), QStringLiteral("completed")));
  }
}

}  // namespace

namespace {

// What a name from the air may not steer: the folder it lands in, a climb
// out of it, a device name, the reading direction, or an overlong name.
bool safeArrivalName(const QString& name) {
  if (name.isEmpty() || name.size() > 255 || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name.contains(QChar(0)) || name.contains(QChar(0x202E)) || name == QLatin1String("..") ||
      name == QLatin1String(".")) {
    return false;
  }
  const QString stem = name.section(QLatin1Char('.'), 0, 0).toUpper();
  return stem != QLatin1String("CON") && stem != QLatin1String("NUL") && stem != QLatin1String("PRN");
}

TEST(EngineFilesOnAir, NamesOfferedFromTheAirLandInsideIncomingUnderSafeNames) {
  // The sending side refuses such names itself, so they are offered here as
  // a foreign station's manifest would bring them, to the store the radio
  // start opens with this station's layout.
  FilesOnAir air(RadioTechnology::Hx48);
  const std::string names[] = {"../x",  "..\\x", "/etc/passwd", std::string("a\0b.txt", 7), "CON",
                               std::string(300, 'n'), "evil\xE2\x80\xAEtxt.exe"};
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  const QString incoming = tandrel::desktop::paths::incomingDir();
  tandrel::transport::ax25::FileSystemAx25TransferStore store(
      tandrel::desktop::fs_path(tandrel::desktop::paths::internalTransfersDir()),
      air.hub(1).receiveStoreLayout(QStringLiteral("hx48")));
  std::uint32_t transfer = 1;
  for (const std::string& name : names) {
    SCOPED_TRACE(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toStdString());
    std::vector<std::uint8_t> content(100, static_cast<std::uint8_t>(transfer));
    tandrel::transport::ax25::Ax25FileManifest m;
    m.sender = "N0CALL";
    m.transfer_id = transfer++;
    m.name = name;
    m.size = content.size();
    m.block_size = 100;
    m.block_count = 1;
    m.sha256 = tandrel::transport::ax25::sha256(content);
    tandrel::transport::ax25::Ax25ResumeState state;
    ASSERT_TRUE(store.open_receive(m, state));
    ASSERT_TRUE(store.write_block(m, 0, content));
    tandrel::transport::ax25::Ax25CompletedFile done;
    ASSERT_TRUE(store.finalize(m, done));
    const QString path = QString::fromStdU16String(done.path.u16string());
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(incoming).absoluteFilePath()) << path.toStdString();
    EXPECT_TRUE(safeArrivalName(QFileInfo(path).fileName())) << path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path));
  }
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(incoming).absolutePath() + QStringLiteral("/x")));
}

}  // namespace

namespace {

std::optional<tandrel::desktop::AxTransferItem> liveRow(const EngineController& hub) {
  for (const auto& r : hub.fileTransfers()) {
    if (r.active && !r.incoming) return r;
  }
  return std::nullopt;
}

TEST(EngineFilesOnAir, PauseResumeAndCancelReachTheTransferByRowId) {
  FilesOnAir air(RadioTechnology::Hx48);
  const QString source = air.makeFile(0, QStringLiteral("large.bin"), 60000);
  QString refusal;
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  ASSERT_NE(air.hub(0).sendZvkFile(QStringLiteral("w1aw"), source, &refusal), 0U) << refusal.toStdString();
  ASSERT_TRUE(air.runSeconds([&] { return liveRow(air.hub(0)) && liveRow(air.hub(0))->confirmedBlocks > 0; }, 120));
  const auto row = liveRow(air.hub(0));
  EXPECT_TRUE(row->id.startsWith(QStringLiteral("hxf-")));
  EXPECT_EQ(row->sourcePath, QFileInfo(source).absoluteFilePath());
  EXPECT_EQ(row->peer, QStringLiteral("W1AW"));
  ASSERT_TRUE(air.hub(0).pauseZvkFile(row->id));
  EXPECT_TRUE(liveRow(air.hub(0))->paused);
  const std::uint32_t heldAt = liveRow(air.hub(0))->confirmedBlocks;
  air.runSeconds([] { return false; }, 20);
  EXPECT_EQ(liveRow(air.hub(0))->confirmedBlocks, heldAt) << "a paused transfer sends nothing";
  ASSERT_TRUE(air.hub(0).resumeZvkFile(row->id));
  EXPECT_FALSE(liveRow(air.hub(0))->paused);
  ASSERT_TRUE(air.runSeconds([&] { return liveRow(air.hub(0))->confirmedBlocks > heldAt; }, 120));
  ASSERT_TRUE(air.hub(0).cancelZvkFile(row->id));
  const auto cancelled = [&](std::size_t i, bool incoming) {
    for (const auto& r : air.hub(i).fileHistoryRecords()) {
      if (r.incoming == incoming && r.status == QLatin1String("cancelled")) return true;
    }
    return false;
  };
  EXPECT_TRUE(air.runSeconds([&] { return cancelled(0, false) && cancelled(1, true); }, 120));
  EXPECT_FALSE(air.hub(0).cancelZvkFile(row->id)) << "the transfer is gone";
  air.stopAll();
  EXPECT_TRUE(filesJournalHolds(air.histories[0], QStringLiteral("zvkout-"), QStringLiteral("cancelled")));
  EXPECT_TRUE(filesJournalHolds(air.histories[1], QStringLiteral("zvkin-"), QStringLiteral("cancelled")));
}

TEST(EngineFilesOnAir, AReceivedFileIsPublishedWhenTheOperatorPublishesFromEveryone) {
  FilesOnAir air(RadioTechnology::Hx48);
  tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
  const QString shared = QString::fromStdString(air.scratch.path().string()) + QStringLiteral("/shared");
  tandrel::desktop::SharedFilesSettings settings;
  settings.enabled = true;
  settings.folder = shared;
  settings.subfolders = true;
  settings.publishMode = 2;
  settings.save();
  const QString source = air.makeFile(0, QStringLiteral("report.txt"), 400);
  QString refusal;
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  ASSERT_NE(air.hub(0).sendZvkFile(QStringLiteral("w1aw"), source, &refusal), 0U) << refusal.toStdString();
  ASSERT_TRUE(air.runSeconds([&] { return air.arrival(1, QStringLiteral("ab1cd")).has_value(); }, 300));
  const auto got = air.arrival(1, QStringLiteral("ab1cd"));
  EXPECT_TRUE(got->published);
  EXPECT_EQ(got->local_path, shared + QStringLiteral("/Received/report.txt"));
  EXPECT_EQ(filesDigest(got->local_path), filesDigest(source));
  EXPECT_FALSE(QFileInfo::exists(air.folder(1, tandrel::desktop::paths::incomingDir) + QStringLiteral("/report.txt")));
}

TEST(EngineFilesOnAir, AnOversizedMailboxNoteSentAsAFileBecomesANoteRowAndIsPutAway) {
  FilesOnAir air(RadioTechnology::Hx48);
  tandrel::SendRequest request;
  request.destination = "w1aw";
  request.text = std::string(3000, 'q');
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  EXPECT_EQ(air.hub(0).sendHxNoteAsFile(QStringLiteral("w1aw"), request, QStringLiteral("long note/1")), QString());
  ASSERT_TRUE(air.runSeconds([&] { return air.arrival(1, QStringLiteral("ab1cd")).has_value(); }, 300));
  air.runSeconds([] { return false; }, 2);
  const auto got = air.arrival(1, QStringLiteral("ab1cd"));
  EXPECT_EQ(got->purpose, tandrel::desktop::FilePurpose::MailBody);
  EXPECT_TRUE(tandrel::desktop::path_is_under(got->local_path, air.folder(1, tandrel::desktop::paths::internalFormsDir)))
      << got->local_path.toStdString();
  air.stopAll();
  EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1],
                                        QStringLiteral("SELECT count(*), filename, length(body) FROM messages WHERE "
                                                       "delivery_detail = 'Mailbox note from AB1CD.'")),
            "1|long note/1|3000");
  // The staged copy at the sender is gone once its transfer ended.
  const QDir staging(air.folder(0, tandrel::desktop::paths::internalStagingDir));
  EXPECT_TRUE(staging.entryList(QDir::Files).isEmpty());
}

TEST(EngineFilesOnAir, TwoStationsSendingToOneAtOnceAreKeptApart) {
  FilesOnAir air(RadioTechnology::Hx48, 3);
  const QString fromA = air.makeFile(0, QStringLiteral("same.txt"), 500);
  const QString fromC = air.makeFile(2, QStringLiteral("same.txt"), 700);
  QString refusal;
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  ASSERT_NE(air.hub(0).sendZvkFile(QStringLiteral("w1aw"), fromA, &refusal), 0U) << refusal.toStdString();
  tandrel::desktop::paths::setActiveProfile(air.profiles[2]);
  ASSERT_NE(air.hub(2).sendZvkFile(QStringLiteral("w1aw"), fromC, &refusal), 0U) << refusal.toStdString();
  ASSERT_TRUE(air.runSeconds(
      [&] { return air.arrival(1, QStringLiteral("ab1cd")) && air.arrival(1, QStringLiteral("k1abc")); }, 600));
  const auto a = air.arrival(1, QStringLiteral("ab1cd"));
  const auto c = air.arrival(1, QStringLiteral("k1abc"));
  EXPECT_NE(a->local_path, c->local_path);
  EXPECT_EQ(filesDigest(a->local_path), filesDigest(fromA));
  EXPECT_EQ(filesDigest(c->local_path), filesDigest(fromC));
}

}  // namespace

namespace {

// Sends the file from A to B on HX48, calling `midway` once when half the
// blocks are confirmed; returns the frames A sent after that point (all of
// them without a midway step), or nothing when the file never arrived whole.
std::optional<std::uint64_t> framesToFinish(FilesOnAir& air, const QString& source,
                                            const std::function<void()>& midway) {
  QString refusal;
  tandrel::desktop::paths::setActiveProfile(air.profiles[0]);
  EXPECT_NE(air.hub(0).sendZvkFile(QStringLiteral("w1aw"), source, &refusal), 0U) << refusal.toStdString();
  std::uint64_t atMidway = 0;
  std::uint64_t last = 0;
  bool passed = !midway;
  const bool done = air.runSeconds(
      [&] {
        if (const auto row = liveRow(air.hub(0))) {
          last = std::max(last, row->framesSent);
          if (!passed && row->totalBlocks > 0 && row->confirmedBlocks * 2 >= row->totalBlocks) {
            passed = true;
            atMidway = last;
            midway();
          }
        }
        return air.arrival(1, QStringLiteral("ab1cd")).has_value();
      },
      900);
  if (!done) return std::nullopt;
  const auto got = air.arrival(1, QStringLiteral("ab1cd"));
  EXPECT_EQ(filesDigest(got->local_path), filesDigest(source));
  return last - atMidway;
}

// A cut of 30 s on the channel, and the receiver stopped and started again:
// either way the transfer goes on from what was confirmed. The break comes
// when A learns that half the blocks arrived, late in a file of this size
// (at about the 16th of its 18 frames): a resumed transfer then sends a few
// frames more, one started again all of them. A larger file only costs air.
TEST(EngineFilesOnAir, AnInterruptedTransferResumesInsteadOfStartingAgain) {
  constexpr int kResumedFileBytes = 6000;
  std::uint64_t fresh = 0;
  {
    FilesOnAir air(RadioTechnology::Hx48);
    const QString source = air.makeFile(0, QStringLiteral("long.bin"), kResumedFileBytes);
    const auto all = framesToFinish(air, source, nullptr);
    ASSERT_TRUE(all.has_value());
    fresh = *all;
  }
  using Break = void (*)(FilesOnAir&);
  const std::pair<const char*, Break> breaks[] = {
      {"cut",
       [](FilesOnAir& air) {
         air.air.set_hears(0, 1, false);
         air.air.set_hears(1, 0, false);
         air.runSeconds([] { return false; }, 30);
         air.air.set_hears(0, 1, true);
         air.air.set_hears(1, 0, true);
       }},
      {"receiver restarted",
       [](FilesOnAir& air) {
         tandrel::desktop::paths::setActiveProfile(air.profiles[1]);
         air.hub(1).stop();
         // B filed the transfer it could not finish before its radio went.
         bool expired = false;
         for (const auto& r : air.hub(1).fileHistoryRecords()) {
           expired = expired || (r.incoming && r.status == QLatin1String("failed"));
         }
         EXPECT_TRUE(expired);
         air.runSeconds([] { return false; }, 5);
         air.start(1, filesConfig(RadioTechnology::Hx48, QStringLiteral("W1AW")));
       }},
  };
  for (const auto& entry : breaks) {
    SCOPED_TRACE(entry.first);
    const Break step = entry.second;
    FilesOnAir air(RadioTechnology::Hx48);
    const QString source = air.makeFile(0, QStringLiteral("long.bin"), kResumedFileBytes);
    const auto rest = framesToFinish(air, source, [&air, step] { step(air); });
    ASSERT_TRUE(rest.has_value());
    EXPECT_LT(*rest, fresh);
  }
}

}  // namespace
