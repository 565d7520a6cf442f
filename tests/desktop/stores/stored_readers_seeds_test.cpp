// The seeds of the stored readers' fuzz targets (fuzz/desktop/stored_*.cpp),
// made by the writers of the same forms: a profile's settings file as the
// settings pages save it, the profiles' registry, the JSON-lines stores, the
// deleted-items bin's index, mailbox entries, the history's and the channel
// log's rows as the stores write them, the channel log's evidence JSON, an
// update reply, echo requests, a Bluetooth UUID and serial-port texts. Each
// seed must still be what the writers make, so a format change that leaves
// the checked-in seeds stale fails here.
//
// To write them again:
//   KELDRIN_WRITE_FUZZ_SEEDS=$PWD/fuzz/seeds KELDRIN_SOURCE_DIR=$PWD
//     build/ci/tests/keldrin_tests_desktop_stores --gtest_filter='StoredReadersSeeds.*'
// (one command line).

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/services/file_library.h"
#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/radio/rx_emphasis.h"
#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/engine/services/recycle_bin.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/ics213_form.h"
#include "desktop/pages/chats/route_store.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/profile/airtime_settings.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/relay_settings.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/station_style.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/stores/channel_log/channel_log_evidence.h"
#include "desktop/stores/history/history_store.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/files_seen_store.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "desktop/stores/memory/known_callsign_settings.h"
#include "desktop/stores/memory/receipt_store.h"
#include "fuzz/desktop/stored_rows_columns.h"
#include "tests/support/temp_dir.h"

namespace tandrel::desktop {
namespace {

// Reads without text mode, so line ends and zero bytes come back as they are on disk. A file that
// cannot be opened fails the test but does not stop it: the result is then empty.
QByteArray file_bytes(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

// An observation the monitor keeps with every part it can hold: the FSQ
// frame's facts, the candidate it belongs to and the verdict on acting on it.
MonitorCandidateObservation full_observation() {
  MonitorCandidateObservation observation;
  observation.sender = "w2xyz";
  observation.destination = "k1abc";
  observation.body = "qth?";
  observation.disposition = 3;
  observation.reasons = 5;
  // Default-built values are enough for these three parts, because having them set is what makes
  // them present. The plain observation seed, built from MonitorCandidateObservation{}, leaves
  // them unset.
  observation.fsq = transport::FsqMessageMetadata{};
  observation.channel_candidate = transport::ChannelCandidateKey{};
  observation.automatic_action = transport::AutomaticActionVerdict{};
  observation.partial_known = true;
  observation.snr_db = -9.5;
  observation.fsq_mode = "4.5";
  return observation;
}

std::map<std::string, QByteArray> stored_reader_seeds(const keldrin::test::TempDir& dir) {
  std::map<std::string, QByteArray> seeds;
  // The first byte of a seed is the number of the reader that gets the rest; "note_evidence", for
  // example, is one byte of value 2 followed by the JSON text.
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
    // A copy of the learned entry, so the two share their count and times and differ in callsign,
    // source and pin.
    KnownCallsignEntry pinned = known;
    pinned.callsign = "w2xyz";
    pinned.source = KnownCallsignSource::operator_added;
    pinned.pinned = true;
    saveKnownCallsignEntries(settings, {known, pinned});
    saveBandClaim(settings, BandClaim::HfBand);
    saveMailAskInterval(settings, 600);
    saveUpdateCheckEnabled(settings, true);
    // The settings object is still alive when the file is read below, and QSettings holds changes
    // back; without the sync the bytes could be missing or old.
    settings.sync();
    // Reads the list back as a check that the seed starts from entries the reader accepts.
    EXPECT_EQ(loadKnownCallsignEntries(settings).size(), 2u);
    add("settings", 0, file_bytes(path));
  }
  {
    const QString path = QString::fromStdString((dir / "heard.jsonl").string());
    QJsonObject heard;
    heard.insert(QStringLiteral("call"), QStringLiteral("k1abc"));
    // The time is a decimal string, the count a whole number and the size below a fraction, so the
    // reader meets three ways of holding a number.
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
    add("observation_full_evidence", 2, channel_evidence::observation_json(full_observation()).toUtf8());
  }
  add("update_newer", 3, QByteArrayLiteral("{\"version\":\"1.5.0\"}"));
  add("update_same", 3, QByteArrayLiteral("{\"version\":\"1.4.2\",\"notes\":\"x\"}"));
  EchoAsk later;
  later.valid = true;
  later.delay = std::chrono::seconds(30);
  later.text = QByteArrayLiteral("see you at 18z");
  // 4 | 8 is 12: reader number 4 with one more bit set, which the "echo_now" seed leaves clear.
  add("echo_delayed", 4 | 8, echoActionArgument(later));
  add("echo_now", 4, QByteArrayLiteral("  say again please"));
  add("ble_uuid", 5, QByteArrayLiteral("00000001-ba2a-46c9-ae49-01b0961f68bb"));
  add("serial_bluetooth", 6,
      QByteArrayLiteral(
          "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\\7&1A2B3C4D&0&001122334455_C"
          "00000000"));
  add("serial_port", 6, QByteArrayLiteral("/dev/rfcomm12"));
  // The kernel's files the listing reads, as a USB serial adapter and a
  // bound RFCOMM port show them.
  add("serial_listing_usb", 7,
      QByteArrayLiteral("ttyUSB0\0CP2102N USB to UART Bridge Controller\0Silicon Labs\0\0/dev/ttyUSB0"));
  // The literal is split because a "\0" directly followed by the digits 00 would be read as one
  // octal escape and swallow them. Zero bytes separate five fields here: the name, two empty ones,
  // the address and the device path. The USB seed leaves the fourth field empty instead.
  add("serial_listing_rfcomm", 7, QByteArrayLiteral("rfcomm0\0\0\0" "00:11:22:33:44:55\0/dev/rfcomm0"));
  return seeds;
}

using Seeds = std::map<std::string, QByteArray>;

// The QByteArray constructor takes the count first and the character second: this makes one byte
// holding the reader number.
QByteArray with_reader(char reader, const QByteArray& bytes) { return QByteArray(1, reader) + bytes; }

// Builds two seeds, a profile's settings and the registry of profiles, with reader numbers 0 and
// 1. The settings go through the same save functions the program has for them wherever one is
// called here, so a changed key or format changes the seed's bytes.
Seeds stored_settings_seeds(const keldrin::test::TempDir& dir) {
  Seeds seeds;
  {
    const QString path = QString::fromStdString((dir / "tandrel.ini").string());
    QSettings settings(path, QSettings::IniFormat);
    FileSettings files;
    files.incomingQuotaMib = 64;
    saveFileSettings(settings, files);
    saveAirtimeSettings(settings, AirtimeSettings{});
    saveRelaySettings(settings, RelaySettings{});
    saveEchoSettings(settings, EchoSettings{});
    writeStationStyle(settings, StationStyle::Community, true);
    KnownCallsignEntry known;
    known.callsign = "k1abc";
    known.source = KnownCallsignSource::learned;
    known.successful_receptions = 3;
    known.first_seen_ms = 1700000000000;
    known.last_seen_ms = 1700000300000;
    saveKnownCallsignEntries(settings, {known});
    saveBandClaim(settings, BandClaim::HfBand);
    saveMailAskInterval(settings, 900);
    StationIdentity identity;
    identity.base = QStringLiteral("K1ABC");
    identity.suffix = QStringLiteral("home");
    identity.axSsid = 7;
    save_station_identity(settings, identity);
    // The receive path the fuzz target reads the record of.
    RxEmphasisPath rx;
    rx.identity = QStringLiteral("ALSA/USB Audio CODEC");
    rx.rxProfile = RxProfile::Balanced;
    rx.sampleRateHz = 48000;
    store_rx_emphasis_record(settings, rx, RxEmphasisRecord{1.5, 40, 1767000000});
    // A route is keyed by station and technology together, so the table gets one entry of each
    // technology used here.
    ChatRouteTable routes;
    routes.insert({QStringLiteral("w2xyz"), RadioTechnology::Fsq}, QStringLiteral("n3def"));
    routes.insert({QStringLiteral("w2xyz-1"), RadioTechnology::Ax1200}, QStringLiteral("n3def-2"));
    // From here the keys are spelled out instead of coming from a save function. Whoever renames
    // one of them must change it here too, or the seed goes on holding the old key.
    settings.setValue(QStringLiteral("chats/routes"), encode_chat_routes(routes));
    LocalOnlyTable localOnly;
    localOnly.insert(QStringLiteral("w2xyz"), LocalOnlyChoice::Local);
    localOnly.insert(QStringLiteral("n3def"), LocalOnlyChoice::Relay);
    settings.setValue(QStringLiteral("chats/local_only"), encode_chat_local_only(localOnly));
    // The two group lists use different separators, a comma with a blank here and a semicolon
    // below, so the seed carries both spellings.
    settings.setValue(QStringLiteral("ax1200/groups"), QStringLiteral("ares, skywarn"));
    settings.setValue(QStringLiteral("fsq/groups"), QStringLiteral("allcall;ares"));
    settings.sync();
    seeds["profile"] = with_reader(0, file_bytes(path));
  }
  {
    const QString root = QString::fromStdString((dir / "root").string());
    paths::setRootDir(root);
    // The profiles are process-wide state. They are reset before use, so nothing from an earlier
    // test enters the registry, and again after it, so nothing from here reaches a later one.
    profiles::resetForTesting();
    EXPECT_TRUE(profiles::initialize({}));
    EXPECT_FALSE(profiles::create(QStringLiteral("Portable")).isEmpty());
    profiles::resetForTesting();
    seeds["registry"] = with_reader(1, file_bytes(root + QStringLiteral("/profiles.ini")));
  }
  return seeds;
}

// Each store writes its file in a block of its own, and the file is read after that block where a
// store object was kept, so the store is gone by then. The reader numbers run from 0 to 7, with
// higher bits added for the seeds at the end.
Seeds stored_files_seeds(const keldrin::test::TempDir& dir) {
  Seeds seeds;
  const auto path_of = [&](const char* name) { return QString::fromStdString((dir / name).string()); };
  // The time is fixed because a seed has to be the same bytes on every run; the current time would
  // make each comparison with the checked-in file fail.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1767000000000, Qt::UTC);
  {
    MailStore store(path_of("zvk_mail_store.jsonl"));
    MailMessage letter;
    letter.id = "zvk-0001";
    letter.origin = QStringLiteral("w2xyz");
    letter.final_recipient = QStringLiteral("k1abc");
    letter.custodian = QStringLiteral("k1abc");
    letter.body = QStringLiteral("meet at 18z");
    letter.received_at = when;
    letter.source_transport = QStringLiteral("fsq");
    letter.custody_state = QStringLiteral("held");
    letter.expires_at = when.addDays(7);
    // The second letter goes the other way and is marked deleted one day after it was received. It
    // keeps the body and the expiry of the first, seven days after receipt.
    MailMessage sent = letter;
    sent.id = "zvk-0002";
    sent.origin = QStringLiteral("k1abc");
    sent.final_recipient = QStringLiteral("w2xyz");
    sent.deleted_at = when.addDays(1);
    EXPECT_TRUE(store.upsert(letter));
    EXPECT_TRUE(store.upsert(sent));
  }
  seeds["mail"] = with_reader(0, file_bytes(path_of("zvk_mail_store.jsonl")));
  {
    HeardStation station;
    station.call = "k1abc";
    station.display = "K1ABC";
    station.first_heard = WallTime(std::chrono::milliseconds(1767000000000));
    station.last_heard = WallTime(std::chrono::milliseconds(1767000300000));
    station.last_snr_db = -7.5;
    station.best_snr_db = 2.0;
    station.last_bearer = transport::LinkTransportKind::fsq;
    EXPECT_TRUE(HeardStationStore(path_of("heard_stations.jsonl")).save({station}));
  }
  seeds["heard"] = with_reader(1, file_bytes(path_of("heard_stations.jsonl")));
  {
    FileHistoryStore store(path_of("zvk_file_history.jsonl"));
    FileHistoryRecord record;
    record.id = "hx48-7-12";
    record.transport = QStringLiteral("hx48");
    record.incoming = true;
    record.station = QStringLiteral("w2xyz");
    record.filename = QStringLiteral("log.txt");
    record.file_size = 4000;
    record.file_size_known = true;
    record.completed_at = when;
    record.status = QStringLiteral("complete");
    record.completed_blocks = 8;
    record.total_blocks = 8;
    record.rate_bps = 310.5;
    record.retries = 2;
    record.purpose = FilePurpose::MailBody;
    EXPECT_TRUE(store.upsert(record));
    // The second record is added and taken out again, so the seed shows the file as a removal
    // leaves it and not just as an insertion does.
    FileHistoryRecord gone = record;
    gone.id = "hx48-7-13";
    EXPECT_TRUE(store.upsert(gone));
    EXPECT_TRUE(store.remove(gone.id));
    EXPECT_TRUE(store.save());
  }
  seeds["file_history"] = with_reader(2, file_bytes(path_of("zvk_file_history.jsonl")));
  {
    CapabilityRecordMemory memory(path_of("capability_records.jsonl"));
    CapabilityRecord record;
    record.capabilities = 0x1F;
    record.relay_hops = 3;
    record.works_on = CapabilityWaveform::hx48;
    record.counter = 12;
    (void)memory.learn("w2xyz", CapabilityWaveform::fsq, record, CapabilityRecordSource::answer,
                       CapabilityTime(std::chrono::milliseconds(1767000000000)));
    // The same record is stored a second time as an arrival, so the file holds both kinds of line:
    // what was learned about the station and when a record came in.
    CapabilityArrivalEntry arrival;
    arrival.when = CapabilityTime(std::chrono::milliseconds(1767000000000));
    arrival.record = record;
    memory.noteArrival("w2xyz", arrival);
    EXPECT_TRUE(memory.save());
  }
  seeds["capabilities"] = with_reader(3, file_bytes(path_of("capability_records.jsonl")));
  {
    ReceiptStore store(path_of("receipts.jsonl"));
    EXPECT_TRUE(store.record("zvk-0001", when));
    EXPECT_TRUE(store.save());
  }
  seeds["receipts"] = with_reader(4, file_bytes(path_of("receipts.jsonl")));
  {
    FilesSeenState state;
    state.seeded = true;
    state.seededAtMs = 1767000000000;
    state.seen.insert(QStringLiteral("incoming/log.txt"));
    EXPECT_TRUE(FilesSeenStore(path_of("files_seen.jsonl")).save(state));
  }
  seeds["files_seen"] = with_reader(5, file_bytes(path_of("files_seen.jsonl")));
  {
    // A file and a mailbox letter in the bin, with the deletion times fixed.
    const QString documents = path_of("documents");
    // Moves the documents folder into the temporary directory, so the bin works on test files and
    // not on the operator's own. It must be set before the first path is asked for.
    qputenv("KELDRIN_TEST_DOCUMENTS", documents.toUtf8());
    paths::setRootDir(path_of("bin-root"));
    const QString incoming = paths::incomingDir();
    // Opening a file for writing does not create its folder, so the folder has to come first.
    QDir().mkpath(incoming);
    QFile file(incoming + QStringLiteral("/log.txt"));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("73\n");
    // Closing puts the buffered bytes on disk before the bin takes the file; some platforms also
    // refuse to move a file that is open.
    file.close();
    EXPECT_TRUE(recycle::binFile(file.fileName()));
    const std::string first = mailbox::letterText("first letter");
    const std::string second = mailbox::letterText("second letter");
    EXPECT_TRUE(mailbox::writeEntry(paths::mailboxDir(), "w2xyz.txt", first + second));
    const QString entry = mailbox::entryPath(paths::mailboxDir(), QStringLiteral("w2xyz.txt"));
    // The entry holds two letters one after the other. The first starts at 0 and is first.size()
    // bytes long, and only that one goes to the bin.
    const mailbox::LetterPlace place = mailbox::placeOf(first + second, 0, first.size());
    EXPECT_TRUE(recycle::binMailboxLetter(entry, first, place).has_value());
    QJsonArray index = recycle::readIndex();
    // Binning stamps the current time, so the times are replaced by fixed ones: 1767000000000 for
    // the first entry and 1767000000001 for the second. toObject returns a copy, which is why the
    // changed object is put back into the array.
    for (qsizetype i = 0; i < index.size(); ++i) {
      QJsonObject object = index[i].toObject();
      object.insert(QStringLiteral("deleted_at"), 1767000000000 + i);
      index[i] = object;
    }
    EXPECT_EQ(index.size(), 2);
    EXPECT_TRUE(recycle::writeIndex(index));
    // The folder's own name is the test's; the seed names a fixed one.
    QByteArray text = file_bytes(paths::deletedFilesDir() + QStringLiteral("/index.json"));
    text.replace(documents.toUtf8(), QByteArrayLiteral("/home/op/Documents"));
    seeds["bin_index"] = with_reader(6, text);
    // The environment belongs to the whole process, so the variable is taken out again for the
    // tests that follow.
    qunsetenv("KELDRIN_TEST_DOCUMENTS");
  }
  {
    const QString folder = path_of("mailbox");
    const std::string first = mailbox::letterText("see you at 18z");
    const std::string second = mailbox::letterText("qsl via bureau");
    EXPECT_TRUE(mailbox::writeEntry(folder, "k1abc.txt", first + second));
    EXPECT_TRUE(mailbox::writeEntry(folder, "w2xyz.txt", second));
    // Each entry is its name, a zero byte, its text and another zero byte, the last one included.
    // The zero is appended as a character; as a string, "\0" would add nothing.
    const QByteArray entries = QByteArrayLiteral("k1abc.txt") + '\0' + file_bytes(folder + "/k1abc.txt") + '\0' +
                               QByteArrayLiteral("w2xyz.txt") + '\0' + file_bytes(folder + "/w2xyz.txt") + '\0';
    seeds["mailbox"] = with_reader(7, entries);
  }
  {
    QJsonObject object;
    object.insert(QStringLiteral("id"), QStringLiteral("a"));
    object.insert(QStringLiteral("size"), 12);
    EXPECT_TRUE(jsonlines::write(path_of("store.jsonl"), {object, object}));
    // 5 | 8 is 13, so the low three bits are those of "files_seen" and a higher bit tells the
    // seeds apart. The listing below uses 5 | 16, which is 21, and the carried texts 5 | 32, which
    // is 37.
    seeds["json_lines"] = with_reader(5 | 8, file_bytes(path_of("store.jsonl")));
  }
  {
    transport::FileLibraryListedEntry entry;
    entry.index = 1;
    entry.fingerprint = 0x1A2B3C4D;
    entry.size = 4000;
    entry.name = "net-schedule.txt";
    // Shares fingerprint and size with the first entry; only the index and the name differ.
    transport::FileLibraryListedEntry second = entry;
    second.index = 2;
    second.name = "repeaters.csv";
    const std::string listing = transport::encode_library_listing({entry, second});
    seeds["library_listing"] = with_reader(5 | 16, QByteArray::fromStdString(listing));
  }
  {
    // A mailbox note and a form as a transfer leaves them, read under the
    // body limit and as a received text; the form grown past the text's limit.
    const QByteArray note = wrapAxMailboxNote(QStringLiteral("w2xyz"), QStringLiteral("meet at 18z\r\n73")).toUtf8();
    // Two bytes go ahead of the text. Their length is given explicitly because the second is zero
    // and would otherwise end the string early.
    seeds["carried_note"] = with_reader(5 | 32, QByteArray("\x80\x00", 2) + note);
    Ics213 form;
    form.to = QStringLiteral("K1ABC");
    form.from = QStringLiteral("W2XYZ");
    form.subject = QStringLiteral("Shelter count");
    form.message = QStringLiteral("40 cots, water for two days");
    seeds["carried_form"] = with_reader(5 | 32, QByteArray("\x10\x40", 2) + form.serialize().toUtf8());
  }
  return seeds;
}

// A row's columns as the fuzz target reads them: column number, type
// (1 integer, 2 real, 3 text, 4 blob), length (two bytes, low first), value.
QByteArray row_columns(const QString& path, const QString& table, const std::vector<std::string_view>& columns,
                       const QString& where) {
  QByteArray out;
  const QString connection = QStringLiteral("stored-rows-seed");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    EXPECT_TRUE(db.open());
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT * FROM %1 WHERE %2").arg(table, where)));
    EXPECT_TRUE(q.next());
    // The number written is the position in the given list, not in the table. A column that is
    // left out therefore leaves a gap in the numbers and does not shift those after it.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A string_view need not end in a zero byte, so its length is passed along. Looking values
      // up by name makes the table's own column order irrelevant.
      const QVariant value = q.value(QString::fromLatin1(columns[i].data(), static_cast<qsizetype>(columns[i].size())));
      // NULL has no type number, so such a column is simply absent from the seed, as are the two
      // time columns.
      if (value.isNull() || columns[i] == "at_ms" || columns[i] == "ts_ms") continue;
      QByteArray bytes;
      // Text is the starting type and also the last branch: whatever is not an integer, a real or
      // a blob is written as its text.
      char type = 3;
      if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) {
        type = 1;
        const qint64 n = value.toLongLong();
        // Copies the eight bytes in the machine's own order, unlike the length further down, which
        // is put low byte first on every machine.
        bytes = QByteArray(reinterpret_cast<const char*>(&n), sizeof n);
      } else if (value.typeId() == QMetaType::Double) {
        type = 2;
        const double d = value.toDouble();
        bytes = QByteArray(reinterpret_cast<const char*>(&d), sizeof d);
      } else if (value.typeId() == QMetaType::QByteArray) {
        type = 4;
        bytes = value.toByteArray();
      } else {
        bytes = value.toString().toUtf8();
      }
      // An integer 17 in column 2 becomes, on a little-endian machine, 2, 1, 8, 0 and then 17
      // followed by seven zero bytes. One byte for the column allows positions up to 255.
      out += static_cast<char>(i);
      out += type;
      // A text of 300 bytes, 0x012C, gets the length bytes 0x2C and 0x01. Two bytes hold at most
      // 65535, so a seed's values have to stay within that.
      out += static_cast<char>(bytes.size() & 0xFF);
      out += static_cast<char>((bytes.size() >> 8) & 0xFF);
      out += bytes;
    }
  }
  QSqlDatabase::removeDatabase(connection);
  return out;
}

// Writes one history row and three channel log rows through the real stores, then reads them back
// with plain SQL in row_columns, so a seed holds what the store put in the table and not what the
// test passed in.
Seeds stored_rows_seeds(const keldrin::test::TempDir& dir) {
  Seeds seeds;
  const QString history = QString::fromStdString((dir / "history.sqlite").string());
  {
    HistoryStore store(history);
    SlotMessage row;
    row.slot = 4;
    row.message.id = "ax-17";
    row.message.source = "k1abc-7";
    row.message.dest = "w2xyz";
    row.message.body = "long message";
    row.message.incoming = true;
    row.message.snr = -3.5;
    row.message.transport_kind = transport::LinkTransportKind::ax25;
    row.message.ax_session_id = 17;
    row.message.ax_object_id = 3;
    row.message.ax_fragment_count = 3;
    // Fragments 0 and 2 of 3 are here and 1 is missing, which agrees with the partial flag set
    // below.
    row.message.ax_fragments = {{0, "long "}, {2, "age"}};
    row.message.partial = true;
    row.message.group_thread = "ares";
    EXPECT_TRUE(store.upsert({row}));
  }
  // The positions in this list become the column numbers in the seed, so a change of its order
  // changes the seed's bytes.
  const std::vector<std::string_view> historyColumns(kHistoryColumnsOlderBuildsWrite.begin(),
                                                     kHistoryColumnsOlderBuildsWrite.end());
  seeds["history_row"] =
      with_reader(0, row_columns(history, QStringLiteral("messages"), historyColumns, QStringLiteral("id = 'ax-17'")));
  const QString channel = QString::fromStdString((dir / "channel.sqlite").string());
  {
    ChannelLog log(channel);
    ChannelLog::Entry packet;
    packet.slot = 1;
    packet.kind = ChannelLog::kKindReceived;
    packet.atMs = 1767000000000;
    packet.text = QStringLiteral("k1abc>w2xyz: hello");
    packet.speed = QStringLiteral("AX1200");
    Ax25PacketRecord record;
    record.source = QStringLiteral("k1abc");
    record.destination = QStringLiteral("w2xyz");
    record.body = QStringLiteral("hello");
    record.fcsValid = true;
    record.direction = 2;
    record.snrDb = 4.5;
    packet.packet = record;
    ChannelLog::Entry observed;
    observed.slot = 0;
    observed.kind = ChannelLog::kKindOverheard;
    observed.atMs = 1767000000000;
    observed.text = QStringLiteral("w2xyz: k1abc hi");
    observed.centerHz = 1500;
    observed.observation = full_observation();
    ChannelLog::Entry note;
    note.kind = ChannelLog::kKindOther;
    note.atMs = 1767000000000;
    note.text = QStringLiteral("Answered w2xyz's QTH request");
    ChannelLocalNote local;
    local.station = QStringLiteral("w2xyz");
    local.request = QStringLiteral("qth");
    local.outcome = QStringLiteral("answered");
    note.localNote = local;
    // The three entries go in with one call and get the ids 1, 2 and 3 in this order, which the
    // loop below relies on.
    log.append({packet, observed, note});
  }
  // This list comes from the fuzz target's own header, so the numbers written here and those the
  // target reads agree.
  const std::vector<std::string_view> channelColumns(keldrin::fuzz::kStoredRowsChannelColumns.begin(),
                                                     keldrin::fuzz::kStoredRowsChannelColumns.end());
  // In the order of the entries appended above: id 1 takes names[0], "channel_packet", and id 3
  // takes "channel_note".
  const char* names[] = {"channel_packet", "channel_observation", "channel_note"};
  for (int id = 1; id <= 3; ++id) {
    seeds[names[id - 1]] = with_reader(
        1, row_columns(channel, QStringLiteral("channel"), channelColumns, QStringLiteral("id = %1").arg(id)));
  }
  return seeds;
}

// Each target's checked-in seeds are the writers' (none missing, none
// stale); KELDRIN_WRITE_FUZZ_SEEDS writes them again.
void check_seeds(const std::string& target, const Seeds& seeds) {
  // KELDRIN_SOURCE_DIR names the top of the source tree, and "fuzz/seeds" is added to it here.
  // Without the variable nothing is compared and the test only shows that the seeds can be made.
  const char* source = std::getenv("KELDRIN_SOURCE_DIR");
  const std::filesystem::path folder =
      source != nullptr ? std::filesystem::path(source) / "fuzz" / "seeds" / target : std::filesystem::path();
  // A target whose folder does not exist yet is passed over, so its seeds can be written for the
  // first time.
  if (source != nullptr && std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const auto it = seeds.find(entry.path().filename().string());
      // Must come before the bytes are used, since there is no seed to look at when the name is
      // unknown. A failure leaves this function at once, before the writing below, so a leftover
      // file has to be deleted before the seeds can be written again.
      ASSERT_NE(it, seeds.end()) << entry.path();
      // Binary mode keeps zero bytes and line ends untranslated on both the reading and the
      // writing side.
      std::ifstream file(entry.path(), std::ios::binary);
      const std::string checked_in{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      EXPECT_EQ(checked_in, it->second.toStdString()) << entry.path() << " is stale: write the seeds again";
    }
  }
  // Unlike the source variable, this one names the seeds folder itself, and just the target is
  // added to it. The comparison has already run by now, so a run that refreshes stale seeds still
  // reports them as stale; the next one passes.
  const char* out = std::getenv("KELDRIN_WRITE_FUZZ_SEEDS");
  if (out == nullptr) return;
  const std::filesystem::path written = std::filesystem::path(out) / target;
  std::filesystem::create_directories(written);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream file(written / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.constData(), bytes.size());
    ASSERT_TRUE(file.good()) << (written / name);
  }
}

TEST(StoredReadersSeeds, SeedsAreWhatTheWritersMake) {
  const keldrin::test::TempDir dir("keldrin-reader-seeds");
  const Seeds seeds = stored_reader_seeds(dir);
  // A lower bound, so a seed can be added without touching this line; the other tests state their
  // exact number.
  EXPECT_GE(seeds.size(), 10u);
  check_seeds("stored_readers", seeds);
}

TEST(StoredReadersSeeds, SettingsSeedsAreWhatTheWritersMake) {
  const keldrin::test::TempDir dir("keldrin-settings-seeds");
  const Seeds seeds = stored_settings_seeds(dir);
  // The seeds sit in a map, where a name used twice would keep the later bytes alone. The exact
  // count notices that.
  EXPECT_EQ(seeds.size(), 2u);
  check_seeds("stored_settings", seeds);
}

TEST(StoredReadersSeeds, FileSeedsAreWhatTheWritersMake) {
  const keldrin::test::TempDir dir("keldrin-file-seeds");
  const Seeds seeds = stored_files_seeds(dir);
  EXPECT_EQ(seeds.size(), 12u);
  check_seeds("stored_files", seeds);
}

TEST(StoredReadersSeeds, RowSeedsAreWhatTheWritersMake) {
  const keldrin::test::TempDir dir("keldrin-row-seeds");
  const Seeds seeds = stored_rows_seeds(dir);
  EXPECT_EQ(seeds.size(), 4u);
  // If no row were found, each value would be null and be skipped, leaving a seed of one byte, the
  // reader number. The lower limit catches a nearly empty row as well.
  for (const auto& [name, bytes] : seeds) EXPECT_GT(bytes.size(), 40) << name;
  check_seeds("stored_rows", seeds);
}

}  // namespace
}  // namespace tandrel::desktop
