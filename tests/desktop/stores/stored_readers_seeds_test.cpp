// The seeds of the stored readers' fuzz target (fuzz/desktop/stored_readers
// .cpp), made by the writers of the same forms: a profile's settings file as
// the settings pages save it, a JSON-lines file, the channel log's evidence
// JSON, an update reply, echo requests, a Bluetooth UUID and serial-port
// texts. Each seed must still be what the writers make, so a format change
// that leaves the checked-in seeds stale fails here.
//
// To write them again:
//   KELDRIN_WRITE_FUZZ_SEEDS=$PWD/fuzz/seeds KELDRIN_SOURCE_DIR=$PWD
//     build/ci/tests/keldrin_tests_desktop_stores --gtest_filter='StoredReadersSeeds.*'
// (one command line).

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonObject>
#include <QSettings>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "desktop/diagnostics/update_check.h"
#include "desktop/pages/band_claim.h"
#include "desktop/pages/file_settings.h"
#include "desktop/engine/mail_ask_interval.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/stores/channel_log_evidence.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/known_callsign_settings.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

QByteArray file_bytes(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

std::map<std::string, QByteArray> stored_reader_seeds(const keldrin::test::TempDir& dir) {
  std::map<std::string, QByteArray> seeds;
  const auto add = [&](const std::string& name, char reader, const QByteArray& bytes) {
    seeds[name] = QByteArray(1, reader) + bytes;
  };
  {
    const QString path = QString::fromStdString((dir / "profile.ini").string());
    QSettings settings(path, QSettings::IniFormat);
    FileSettings files;
    files.incomingQuotaMib = 32;
    files.maxOutgoingFiles = 4;
    saveFileSettings(settings, files);
    AirtimeSettings airtime;
    airtime.automaticMinutes = 3;
    saveAirtimeSettings(settings, airtime);
    RelaySettings relay;
    relay.forwardHx48 = false;
    saveRelaySettings(settings, relay);
    saveEchoSettings(settings, EchoSettings{});
    KnownCallsignEntry known;
    known.callsign = "k1abc";
    known.source = KnownCallsignSource::learned;
    known.successful_receptions = 12;
    known.first_seen_ms = 1700000000000;
    known.last_seen_ms = 1700000300000;
    KnownCallsignEntry pinned = known;
    pinned.callsign = "w2xyz";
    pinned.source = KnownCallsignSource::operator_added;
    pinned.pinned = true;
    saveKnownCallsignEntries(settings, {known, pinned});
    saveBandClaim(settings, BandClaim::HfBand);
    saveMailAskInterval(settings, 600);
    saveUpdateCheckEnabled(settings, true);
    settings.sync();
    EXPECT_EQ(loadKnownCallsignEntries(settings).size(), 2u);
    add("settings", 0, file_bytes(path));
  }
  {
    const QString path = QString::fromStdString((dir / "heard.jsonl").string());
    QJsonObject heard;
    heard.insert(QStringLiteral("call"), QStringLiteral("k1abc"));
    heard.insert(QStringLiteral("lastHeardMs"), QStringLiteral("1700000300000"));
    heard.insert(QStringLiteral("count"), 3);
    QJsonObject file;
    file.insert(QStringLiteral("name"), QStringLiteral("log.txt"));
    file.insert(QStringLiteral("size"), 4000.5);
    EXPECT_TRUE(jsonlines::write(path, {heard, file}));
    add("json_lines", 1, file_bytes(path));
  }
  {
    Ax25PacketRecord packet;
    packet.source = QStringLiteral("k1abc");
    packet.destination = QStringLiteral("w2xyz");
    packet.body = QStringLiteral("hello");
    add("packet_evidence", 2, channel_evidence::packet_json(packet).toUtf8());
    ChannelLocalNote note;
    note.station = QStringLiteral("k1abc");
    note.request = QStringLiteral("qth");
    note.outcome = QStringLiteral("answered");
    add("note_evidence", 2, channel_evidence::local_note_json(note).toUtf8());
    add("observation_evidence", 2,
        channel_evidence::observation_json(MonitorCandidateObservation{}).toUtf8());
  }
  add("update_newer", 3, QByteArrayLiteral("{\"version\":\"1.5.0\"}"));
  add("update_same", 3, QByteArrayLiteral("{\"version\":\"1.4.2\",\"notes\":\"x\"}"));
  EchoAsk later;
  later.valid = true;
  later.delay = std::chrono::seconds(30);
  later.text = QByteArrayLiteral("see you at 18z");
  add("echo_delayed", 4 | 8, echoActionArgument(later));
  add("echo_now", 4, QByteArrayLiteral("  say again please"));
  add("ble_uuid", 5, QByteArrayLiteral("00000001-ba2a-46c9-ae49-01b0961f68bb"));
  add("serial_bluetooth", 6,
      QByteArrayLiteral(
          "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C4D&0&001122334455_C"
          "00000000"));
  add("serial_port", 6, QByteArrayLiteral("/dev/rfcomm12"));
  return seeds;
}

TEST(StoredReadersSeeds, SeedsAreWhatTheWritersMake) {
  const keldrin::test::TempDir dir("keldrin-reader-seeds");
  const std::map<std::string, QByteArray> seeds = stored_reader_seeds(dir);
  EXPECT_GE(seeds.size(), 10u);
  const char* source = std::getenv("KELDRIN_SOURCE_DIR");
  const std::filesystem::path folder =
      source != nullptr ? std::filesystem::path(source) / "fuzz" / "seeds" / "stored_readers"
                        : std::filesystem::path();
  if (source != nullptr && std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto it = seeds.find(entry.path().filename().string());
      ASSERT_NE(it, seeds.end()) << entry.path();
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string checked_in{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      EXPECT_EQ(checked_in, it->second.toStdString()) << entry.path() << " is stale: write the seeds again";
    }
  }
  const char* out = std::getenv("KELDRIN_WRITE_FUZZ_SEEDS");
  if (out == nullptr) return;
  const std::filesystem::path target = std::filesystem::path(out) / "stored_readers";
  std::filesystem::create_directories(target);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream file(target / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.constData(), bytes.size());
    ASSERT_TRUE(file.good()) << (target / name);
  }
}

}  // namespace
}  // namespace tandrel::desktop
