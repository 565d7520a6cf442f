// The desktop's readers of the files another run left in a profile: the
// JSON-lines stores (letters in custody, heard stations, file history,
// capability memory, receipts, files seen), the deleted-items bin's index, the
// FSQ mailbox folder, a library listing received as a file, and the mail
// service's readers of a body or attachment file and of a small received
// text. The first byte picks the file, the rest is what it holds (for the
// mailbox folder: entries as name, NUL, text, NUL; for the mail readers: a
// size limit, a growth and the bytes).
//
// Each input gets a folder of its own. Nothing may crash or hang, and what a
// store takes from its file it must find again once it wrote the file back.

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/services/file_library.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/services/mail_file_readers.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/services/recycle_bin.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/ics213_form.h"
#include "desktop/profile/app_paths.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/stores/memory/capability_record_memory.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/files_seen_store.h"
#include "desktop/stores/memory/heard_station_store.h"
#include "desktop/stores/memory/receipt_store.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

void files_same(bool same) {
  if (!same) __builtin_trap();
}

QString files_write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
  return path;
}

void files_json_lines(const QString& path) {
  const auto objects = jsonlines::read(path);
  if (!objects) return;
  for (const QJsonObject& object : *objects) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      (void)jsonlines::truncated(it.value());
      (void)jsonlines::wholeInt32(it.value());
      (void)jsonlines::text(it.value());
    }
  }
  files_same(jsonlines::write(path, *objects));
  const auto again = jsonlines::read(path);
  files_same(again && again->size() == objects->size());
}

void files_mail(const QString& path) {
  std::vector<std::string> ids;
  {
    MailStore store(path);
    for (const QString& name : {QStringLiteral("k1abc"), QStringLiteral("w2xyz")}) {
      for (const MailMessage& letter : store.inboxFor(name)) ids.push_back(letter.id);
      for (const MailMessage& letter : store.sentBy(name)) ids.push_back(letter.id);
      (void)store.custodyFor(name);
      (void)store.custodyHistoryFor(name);
    }
    for (const MailMessage& letter : store.deleted()) ids.push_back(letter.id);
    (void)store.recordsOwningObjectsAt(QDateTime::fromMSecsSinceEpoch(1767000000000));
    (void)store.folders();
    for (const std::string& id : ids) files_same(store.find(id).has_value());
    store.save();
    if (!store.lastSaveOk()) return;
  }
  MailStore again(path);
  for (const std::string& id : ids) files_same(again.contains(id));
  // What the mail pages and the custody rounds do with letters read back.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(1767000000000, Qt::UTC);
  QString error;
  (void)again.createFolder(QStringLiteral("Nets"), &error);
  for (const std::string& id : ids) {
    (void)again.inCustodyFor(id, QStringLiteral("k1abc"));
    (void)again.setFolder(id, QStringLiteral("Nets"));
    (void)again.setCustodyState(id, QStringLiteral("carried"));
    (void)again.confirmTransferredBy(id, QStringLiteral("w2xyz"));
    if (again.bin(id, now)) (void)again.restore(id);
  }
  (void)again.expireCustody(now.addDays(30));
  (void)again.purgeExpiredDeleted(7, now.addDays(30));
  (void)again.deleteFolder(QStringLiteral("Nets"), &error);
}

void files_heard(const QString& path) {
  const HeardStationStore store(path);
  const std::vector<HeardStation> stations = store.load();
  for (const HeardStation& station : stations) {
    const auto back = heardStationFromJson(heardStationToJson(station));
    files_same(back.has_value());
  }
  if (!store.save(stations)) return;
  files_same(store.load().size() == stations.size());
  // The hub folds what it read into its memory of stations.
  std::vector<HeardStation> list = stations;
  HeardMemory memory;
  const WallTime now = WallTime(std::chrono::milliseconds(1767000000000));
  (void)reconcileHeardList(list, memory, now, std::chrono::hours(24 * 30), 64);
  (void)reconcileHeardList(list, memory, now + std::chrono::hours(24 * 60), std::chrono::hours(24 * 30), 2);
}

void files_history(const QString& path) {
  std::vector<FileHistoryRecord> records;
  {
    FileHistoryStore store(path);
    records = store.list();
    for (const FileHistoryRecord& record : records) files_same(store.find(record.id).has_value());
    if (!store.save()) return;
  }
  FileHistoryStore again(path);
  files_same(again.list().size() == records.size());
  if (records.empty()) return;
  // What the files page does with a record read back.
  const std::string& id = records.front().id;
  (void)again.updatePurpose(id, FilePurpose::Form);
  (void)again.setAdoptionPending(id, true);
  FileHistoryRecord attempt = records.front();
  attempt.status = QStringLiteral("complete");
  (void)again.upsertAttempt(attempt);
  (void)again.remove(id);
  if (records.size() > 1) (void)again.prune(records.back().id);
  (void)again.save();
  (void)FileHistoryStore(path).list();
}

void files_capabilities(const QString& path) {
  CapabilityRecordMemory memory(path);
  memory.load();
  const std::size_t stations = memory.arrivalStations();
  for (const CapabilityWaveform waveform : kCapabilityWaveforms) (void)memory.localRecord(waveform);
  if (!memory.save()) return;
  CapabilityRecordMemory again(path);
  again.load();
  files_same(again.arrivalStations() == stations);
}

void files_receipts(const QString& path) {
  std::size_t count = 0;
  {
    ReceiptStore store(path);
    const auto all = store.all();
    count = all.size();
    for (const auto& [id, when] : all) files_same(store.contains(id));
    if (!store.save()) return;
  }
  const ReceiptStore again(path);
  files_same(again.all().size() == count);
}

void files_seen(const QString& path) {
  const FilesSeenStore store(path);
  FilesSeenState state = store.load();
  // The page saves the state only once it is seeded.
  state.seeded = true;
  if (!store.save(state)) return;
  const FilesSeenState again = store.load();
  files_same(again.seen == state.seen && again.seeded);
}

// The bin's index is read and written back; no entry is restored or purged,
// as those move and delete files where the index says.
void files_bin_index(const QByteArray& bytes) {
  const QString bin = paths::deletedFilesDir();
  files_write(bin + QStringLiteral("/index.json"), bytes);
  // The files the index names are in the bin, as after a run that binned
  // them; only plain names, so nothing lands outside it.
  const QJsonDocument named = QJsonDocument::fromJson(bytes);
  for (const QJsonValue& value : named.array()) {
    const QString stored = value.toObject().value(QStringLiteral("stored_name")).toString();
    if (!stored.isEmpty() && QFileInfo(stored).fileName() == stored && stored != QStringLiteral("..") &&
        stored != QStringLiteral(".")) {
      files_write(bin + QLatin1Char('/') + stored, QByteArrayLiteral("73\n"));
    }
  }
  const QJsonArray index = recycle::readIndex();
  const std::vector<recycle::BinnedFile> files = recycle::listFiles();
  for (const recycle::BinnedFile& file : files) {
    (void)recycle::isMailboxEntry(file);
    (void)recycle::indexWithout(index, file.stored);
  }
  if (!recycle::writeIndex(index)) return;
  files_same(recycle::readIndex().size() == index.size());
}

// A library listing another station sent, as the file transfer left it.
void files_library_listing(const QString& path) {
  const QString text = EngineController::readLibraryListingFile(path);
  if (text.isEmpty()) return;
  files_same(text.startsWith(QStringLiteral("ZVK-LIBRARY-LIST/1")));
  if (const auto rows = transport::decode_library_listing(text.toStdString())) {
    files_same(transport::decode_library_listing(transport::encode_library_listing(*rows)).has_value());
  }
}

// A file the mail service reads whole (a body or attachment, under the body
// limit or a smaller one) and as a received text. The first byte picks the
// limit (0: none; its top bit: the body limit), the second grows the file by
// that many KiB of its own bytes, so both limits are met and passed.
void files_mail_readers(const QTemporaryDir& dir, const QByteArray& bytes) {
  if (bytes.size() < 2) return;
  const auto limit = static_cast<unsigned char>(bytes[0]);
  const qint64 cap = (limit & 0x80) != 0 ? qint64{MailService::kBodyCap} : qint64{limit} * 32;
  QByteArray held = bytes.mid(2);
  const qsizetype grow = qsizetype{static_cast<unsigned char>(bytes[1])} * 1040;
  const QByteArray fill = held.isEmpty() ? QByteArrayLiteral("x") : held;
  while (grow > 0 && held.size() < bytes.size() - 2 + grow) held += fill;
  held.truncate(bytes.size() - 2 + grow);
  const QString path = files_write(dir.path() + QStringLiteral("/body.bin"), held);
  const auto size = static_cast<qint64>(held.size());
  const std::optional<QByteArray> whole = readWhole(path, cap);
  files_same(whole.has_value() == (cap == 0 || size <= cap));
  if (whole) files_same(*whole == held);
  const std::optional<QString> text = readCarriedText(path);
  files_same(text.has_value() == (size <= kCarriedReadLimit));
  if (text) {
    // Read as text, a file loses its carriage returns.
    files_same(*text == QString::fromUtf8(QByteArray(held).replace('\r', QByteArray())));
    // What the hub does with a received text.
    (void)unwrapAxMailboxNote(*text);
    (void)Ics213::looksLikeForm(*text);
  }
  // No file, a folder, no path: nothing.
  files_same(!readWhole(dir.path() + QStringLiteral("/gone.bin"), 0) && !readCarriedText(dir.path()));
  files_same(!readWhole(QString(), 0) && !readCarriedText(QString()));
}

// Entries as name, NUL, text, NUL; the letters are looked for in each other.
void files_mailbox(const QTemporaryDir& dir, const QByteArray& bytes) {
  const QString folder = dir.path() + QStringLiteral("/mailbox");
  QDir().mkpath(folder);
  const QList<QByteArray> parts = bytes.split('\0');
  std::vector<std::string> texts;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString path = mailbox::entryPath(folder, QString::fromUtf8(parts[i]));
    if (!path.isEmpty()) files_write(path, parts[i + 1]);
    texts.push_back(parts[i + 1].toStdString());
  }
  const auto entries = mailbox::loadEntries(folder);
  for (const auto& [name, text] : entries) {
    const QString path = mailbox::existingEntryPath(folder, QString::fromStdString(name));
    if (path.isEmpty()) continue;
    const auto read = mailbox::readEntry(path);
    files_same(read.has_value() && *read == text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& file = texts[i];
    const std::string& letter = texts[(i + 1) % texts.size()];
    const std::vector<std::string> others(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(i));
    const auto at = mailbox::findLetter(file, letter, 0, others);
    if (at) {
      const mailbox::LetterPlace place = mailbox::placeOf(file, *at, letter.size());
      (void)mailbox::letterInPlace(file, place, letter);
      (void)mailbox::placeIn(file, place);
    }
    (void)mailbox::mergedEntry(file, letter);
    (void)mailbox::letterText(letter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int argc = 1;
  static char name[] = "fuzz_stored_files";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  if (size == 0) return 0;
  const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/keldrin-fuzz-files-XXXXXX"));
  if (!dir.isValid()) return 0;
  // Every folder the stores look in (the documents, the data root) is the
  // input's own.
  qputenv("KELDRIN_TEST_DOCUMENTS", dir.path().toUtf8());
  paths::setRootDir(dir.path() + QStringLiteral("/root"));
  const auto file = [&](const char* name) { return files_write(dir.path() + QLatin1Char('/') + QLatin1String(name), bytes); };
  switch (data[0] & 0x07) {
    case 0:
      files_mail(file("zvk_mail_store.jsonl"));
      break;
    case 1:
      files_heard(file("heard_stations.jsonl"));
      break;
    case 2:
      files_history(file("file_history.jsonl"));
      break;
    case 3:
      files_capabilities(file("capability_records.jsonl"));
      break;
    case 4:
      files_receipts(file("receipts.jsonl"));
      break;
    case 5:
      if ((data[0] & 0x20) != 0) {
        files_mail_readers(dir, bytes);
      } else if ((data[0] & 0x10) != 0) {
        files_library_listing(file("listing.txt"));
      } else if ((data[0] & 0x08) != 0) {
        files_json_lines(file("store.jsonl"));
      } else {
        files_seen(file("files_seen.jsonl"));
      }
      break;
    case 6:
      files_bin_index(bytes);
      break;
    default:
      files_mailbox(dir, bytes);
      break;
  }
  return 0;
}
