/*
 * Keeps a history of file transfers, keyed by id, in memory and in one JSON-lines file. The
 * constructor loads the file into records and tombstones, and also builds an image holding the
 * finished text line of each. A change goes to the maps first, then through noteChanged into the
 * image, and then to a save that rewrites the whole file from that image. Some changes save at
 * once or through the background writer, while others only mark the store dirty for a later save.
 * The image is shared with the writer's jobs and guarded by a mutex; the maps themselves are not
 * locked. Tombstones keep a deleted record from returning unless it comes back with a later
 * completion time.
 */
#include "desktop/stores/memory/file_history_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/background_writer.h"

namespace tandrel::desktop {
namespace {

// Shared by every store in the process and read at the start of each write; zero means no delay.
std::atomic<std::int64_t> file_history_save_delay_ms{0};
std::atomic<int> file_history_writes_started{0};

// Used for a tombstone line that has no "at": no completion time is greater, so that id stays
// deleted for good.
constexpr std::int64_t kFileHistoryForever = std::numeric_limits<std::int64_t>::max();

// A null result makes file_history_to_json leave the key out.
const char* file_history_purpose_text(FilePurpose purpose) {
  switch (purpose) {
    case FilePurpose::MailBody:
      return "mail_body";
    case FilePurpose::Form:
      return "form";
    case FilePurpose::LibraryListing:
      return "library_listing";
    default:
      return nullptr;
  }
}

// Searches with the writing function itself, so the two directions cannot disagree. A new purpose
// must be added to this list as well as to the switch, or it is saved but reads back as NoPurpose.
FilePurpose file_history_purpose_from(const QJsonValue& value) {
  const QString text = jsonlines::text(value);
  for (FilePurpose p : {FilePurpose::MailBody, FilePurpose::Form, FilePurpose::LibraryListing}) {
    if (text == QLatin1String(file_history_purpose_text(p))) return p;
  }
  return FilePurpose::NoPurpose;
}

// A missing time counts as 0. Such a record sorts behind those completed after 1970, and a
// tombstone at 0 still covers it because the comparison is "not later than".
std::int64_t file_history_ms(const QDateTime& t) { return t.isValid() ? t.toMSecsSinceEpoch() : 0; }

QJsonObject file_history_to_json(const FileHistoryRecord& r) {
  QJsonObject o;
  o.insert("id", QString::fromUtf8(r.id.data(), static_cast<qsizetype>(r.id.size())));
  o.insert("transport", r.transport);
  o.insert("incoming", r.incoming);
  o.insert("station", r.station);
  o.insert("filename", r.filename);
  // Stored only when it differs from the name in use, to keep the line short.
  if (!r.advertised_filename.isEmpty() && r.advertised_filename != r.filename) {
    o.insert("advertised_filename", r.advertised_filename);
  }
  o.insert("local_path", r.local_path);
  if (!r.source_path.isEmpty()) o.insert("source_path", r.source_path);
  // JSON numbers are doubles, so sizes are exact up to 2^53 bytes.
  o.insert("file_size", static_cast<double>(r.file_size));
  if (r.file_size_known) o.insert("file_size_known", true);
  o.insert("completed_at", qint64{file_history_ms(r.completed_at)});
  o.insert("status", r.status);
  if (r.total_blocks != 0) {
    o.insert("completed_blocks", static_cast<double>(r.completed_blocks));
    o.insert("total_blocks", static_cast<double>(r.total_blocks));
  }
  if (r.object_id != 0) {
    o.insert("session_id", static_cast<double>(r.session_id));
    o.insert("object_id", static_cast<double>(r.object_id));
  }
  if (r.rate_bps) o.insert("rate_bps", *r.rate_bps);
  if (!r.mode.isEmpty()) o.insert("mode", r.mode);
  if (r.retries) o.insert("retries", static_cast<double>(*r.retries));
  if (const char* purpose = file_history_purpose_text(r.purpose)) o.insert("purpose", QString::fromLatin1(purpose));
  if (r.adoption_pending) o.insert("adoption_pending", true);
  if (r.published) o.insert("published", true);
  return o;
}

// Unsigned 64-bit from a JSON number with the fraction dropped; 0 otherwise.
std::uint64_t file_history_u64(const QJsonValue& value) {
  if (!value.isDouble()) return 0;
  const double n = std::trunc(value.toDouble());
  if (!std::isfinite(n) || n <= 0) return 0;
  // This bound is 2^64. Converting a double that large to the integer type is undefined, so it is
  // capped before the cast; 12.9 gives 12 and -3 was already turned into 0 above.
  if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

FileHistoryRecord file_history_from_json(const QJsonObject& o) {
  FileHistoryRecord r;
  r.id = jsonlines::text(o.value("id")).toUtf8().toStdString();
  r.transport = jsonlines::text(o.value("transport"));
  r.incoming = o.value("incoming").toBool(false);
  r.station = jsonlines::text(o.value("station"));
  r.filename = jsonlines::text(o.value("filename"));
  r.advertised_filename = jsonlines::text(o.value("advertised_filename"));
  r.local_path = jsonlines::text(o.value("local_path"));
  r.source_path = jsonlines::text(o.value("source_path"));
  r.file_size = file_history_u64(o.value("file_size"));
  r.file_size_known = o.value("file_size_known").toBool(false);
  // A time saved as 0 comes back as the valid moment 1970-01-01 UTC, for which file_history_ms
  // again gives 0.
  r.completed_at = QDateTime::fromMSecsSinceEpoch(jsonlines::truncated(o.value("completed_at"), 0), Qt::UTC);
  r.status = jsonlines::text(o.value("status"));
  r.completed_blocks = static_cast<std::uint32_t>(jsonlines::truncated(o.value("completed_blocks"), 0));
  r.total_blocks = static_cast<std::uint32_t>(jsonlines::truncated(o.value("total_blocks"), 0));
  if (o.value("rate_bps").isDouble()) r.rate_bps = o.value("rate_bps").toDouble();
  r.mode = jsonlines::text(o.value("mode"));
  const QJsonValue retries = o.value("retries");
  if (retries.isDouble()) {
    const double n = std::trunc(retries.toDouble());
    // Clamped before the narrowing cast, so 300 becomes 255 and -1 becomes 0. NaN is handled first
    // because clamp would pass it through.
    r.retries = static_cast<std::uint8_t>(std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 255.0));
  }
  r.session_id = static_cast<std::uint32_t>(jsonlines::truncated(o.value("session_id"), 0));
  r.object_id = static_cast<std::uint32_t>(jsonlines::truncated(o.value("object_id"), 0));
  r.purpose = file_history_purpose_from(o.value("purpose"));
  r.adoption_pending = o.value("adoption_pending").toBool(false);
  r.published = o.value("published").toBool(false);
  return r;
}

// The "deleted" key is what load uses to tell a tombstone line from a record line.
QByteArray file_history_tomb_line(const std::string& id, std::int64_t at) {
  QJsonObject tombstone;
  tombstone.insert("deleted", QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())));
  tombstone.insert("at", qint64{at});
  return jsonlines::compact(tombstone);
}

// Decides whether an upsert changes anything: applyUpsert neither stores nor saves a record that
// matches here. A new field has to be compared here if a change to it alone is to be kept.
bool file_history_same(const FileHistoryRecord& a, const FileHistoryRecord& b) {
  return a.id == b.id && a.status == b.status && a.local_path == b.local_path && a.source_path == b.source_path &&
         a.file_size == b.file_size && a.file_size_known == b.file_size_known && a.completed_at == b.completed_at &&
         a.filename == b.filename && a.retries == b.retries && a.purpose == b.purpose &&
         a.adoption_pending == b.adoption_pending && a.published == b.published;
}

}  // namespace

// The file as the next save writes it, a line per record and per tombstone
// in id order, kept on every change: a save on the worker copies these
// shared lines under the lock instead of the GUI thread copying every record.
struct FileHistoryStore::Image {
  // Guards both maps, which the GUI thread changes while a job on the worker may be copying them.
  std::mutex mutex;
  std::map<std::string, QByteArray> records;
  std::map<std::string, QByteArray> tombs;
};

// Runs on the worker thread as well as on the GUI thread.
bool FileHistoryStore::writeImage(const QString& path, Image& image) {
  file_history_writes_started.fetch_add(1);
  if (const auto delay = file_history_save_delay_ms.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Only the copying happens under the lock, and it shares the byte arrays rather than duplicating
  // their text. The slow disk write comes after the lock is released, so noteChanged never waits
  // for the disk.
  std::vector<QByteArray> lines;
  {
    std::lock_guard lock(image.mutex);
    lines.reserve(image.records.size() + image.tombs.size());
    for (const auto& [id, line] : image.records) lines.push_back(line);
    for (const auto& [id, line] : image.tombs) lines.push_back(line);
  }
  return jsonlines::writeLines(path, lines);
}

// Rebuilds the lines of one id from the maps, so it must be called after records_ or deleted_ has
// changed. A null line stands for "no entry" and erases the old one. The JSON is built before the
// lock is taken, to hold it briefly.
void FileHistoryStore::noteChanged(const std::string& id) {
  const auto record = records_.find(id);
  const auto tomb = deleted_.find(id);
  QByteArray recordLine = record == records_.end() ? QByteArray() : jsonlines::compact(file_history_to_json(record->second));
  QByteArray tombLine = tomb == deleted_.end() ? QByteArray() : file_history_tomb_line(id, tomb->second);
  std::lock_guard lock(image_->mutex);
  if (recordLine.isNull()) {
    image_->records.erase(id);
  } else {
    image_->records[id] = std::move(recordLine);
  }
  if (tombLine.isNull()) {
    image_->tombs.erase(id);
  } else {
    image_->tombs[id] = std::move(tombLine);
  }
}

QString file_purpose_label(FilePurpose purpose) {
  switch (purpose) {
    case FilePurpose::MailBody:
      return QCoreApplication::translate("FilePurpose", "Mail");
    case FilePurpose::Form:
      return QCoreApplication::translate("FilePurpose", "Form");
    case FilePurpose::LibraryListing:
      return QCoreApplication::translate("FilePurpose", "Library");
    default:
      return QString();
  }
}

// The image must be filled after load, since noteChanged later touches only the ids that change;
// without this step the next save would drop every loaded line.
FileHistoryStore::FileHistoryStore(QString path) : path_(std::move(path)), image_(std::make_shared<Image>()) {
  load();
  std::lock_guard lock(image_->mutex);
  for (const auto& [id, record] : records_) image_->records.emplace(id, jsonlines::compact(file_history_to_json(record)));
  for (const auto& [id, at] : deleted_) image_->tombs.emplace(id, file_history_tomb_line(id, at));
}

// Reads all lines first and applies tombstones afterwards, so the order of lines in the file does
// not matter. Of several records with one id the last wins. Nothing is written here: records
// dropped by a tombstone leave the file at the next save.
void FileHistoryStore::load() {
  const auto objects = jsonlines::read(path_);
  if (!objects) return;
  for (const QJsonObject& o : *objects) {
    if (o.contains("deleted")) {
      const std::string id = jsonlines::text(o.value("deleted")).toUtf8().toStdString();
      if (id.empty()) continue;
      const std::int64_t at = o.contains("at") ? jsonlines::truncated(o.value("at"), 0) : kFileHistoryForever;
      std::int64_t& stored = deleted_[id];
      // Repeated tombstones keep the latest time: 500 and 900 give 900.
      stored = std::max(stored, at);
      continue;
    }
    FileHistoryRecord record = file_history_from_json(o);
    if (record.id.empty()) continue;
    records_[record.id] = std::move(record);
  }
  for (auto it = records_.begin(); it != records_.end();) {
    const auto tomb = deleted_.find(it->first);
    // With a tombstone at 900, a record completed at 900 is dropped and one completed at 901
    // stays, alongside the tombstone.
    if (tomb != deleted_.end() && file_history_ms(it->second.completed_at) <= tomb->second) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

// Also true for a deleted id, for which find returns nothing unless a later record was stored.
bool FileHistoryStore::contains(const std::string& id) const {
  return records_.count(id) > 0 || deleted_.count(id) > 0;
}

std::optional<FileHistoryRecord> FileHistoryStore::find(const std::string& id) const {
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<FileHistoryRecord> FileHistoryStore::list() const {
  std::vector<FileHistoryRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, record] : records_) out.push_back(record);
  // Newest first; the stable sort leaves records with equal times in id order, as the map gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const FileHistoryRecord& a, const FileHistoryRecord& b) {
    return file_history_ms(a.completed_at) > file_history_ms(b.completed_at);
  });
  return out;
}

// Changes the memory and the image but does not save. On true the caller must start a save or set
// dirty_, or the change reaches the file only with some other save.
bool FileHistoryStore::applyUpsert(const FileHistoryRecord& record) {
  if (record.id.empty()) return false;
  const auto tomb = deleted_.find(record.id);
  if (tomb != deleted_.end() && file_history_ms(record.completed_at) <= tomb->second) return false;
  const auto it = records_.find(record.id);
  if (it != records_.end() && file_history_same(it->second, record)) return false;
  records_[record.id] = record;
  noteChanged(record.id);
  return true;
}

bool FileHistoryStore::upsert(const FileHistoryRecord& record) {
  if (!applyUpsert(record)) return false;
  saveSoon();
  return true;
}

// The change waits for saveDeferred, or goes out with any earlier save, since each one writes the
// whole image.
bool FileHistoryStore::upsertDeferred(const FileHistoryRecord& record) {
  if (!applyUpsert(record)) return false;
  dirty_ = true;
  return true;
}

// Keeps a finished transfer from being overwritten by another attempt with the same id. If "a" is
// completed with a different path or session, the new record is filed as "a#2", then "a#3" and so
// on. An unfinished record, or the same attempt again, is updated in place. The search stops at
// "#1000", which is used whatever it holds.
std::string FileHistoryStore::upsertAttempt(const FileHistoryRecord& record) {
  if (record.id.empty()) return {};
  std::string candidate = record.id;
  for (int n = 1;;) {
    const auto it = records_.find(candidate);
    const bool other_finished = it != records_.end() && it->second.status == QLatin1String("completed") &&
                                (it->second.local_path != record.local_path || it->second.session_id != record.session_id);
    if (!other_finished || n >= 1000) break;
    ++n;
    candidate = record.id + "#" + std::to_string(n);
  }
  FileHistoryRecord filed = record;
  filed.id = candidate;
  if (applyUpsert(filed)) saveSoon();
  // Returns the id under which a record is now held, even if nothing changed; empty when a
  // tombstone kept the record out.
  return records_.count(candidate) > 0 ? candidate : std::string();
}

bool FileHistoryStore::remove(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  // Taken before the erase, which invalidates the iterator. The tombstone gets the record's own
  // completion time, so the same record offered again is refused while a later one is accepted.
  const std::int64_t at = file_history_ms(it->second.completed_at);
  records_.erase(it);
  std::int64_t& tomb = deleted_[id];
  tomb = std::max(tomb, at);
  noteChanged(id);
  saveNow();
  // Tells that the record existed, not that the write succeeded.
  return true;
}

// Leaves no tombstone, unlike remove, so the same record may be added again later.
bool FileHistoryStore::prune(const std::string& id) {
  if (records_.erase(id) == 0) return false;
  noteChanged(id);
  dirty_ = true;
  return true;
}

bool FileHistoryStore::updatePurpose(const std::string& id, FilePurpose purpose) {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.purpose == purpose) return false;
  it->second.purpose = purpose;
  noteChanged(id);
  saveSoon();
  return true;
}

bool FileHistoryStore::setAdoptionPending(const std::string& id, bool pending) {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.adoption_pending == pending) return false;
  it->second.adoption_pending = pending;
  noteChanged(id);
  saveSoon();
  return true;
}

// Writes on the calling thread and waits for the disk. Its generation is taken after the drain and
// is higher than that of any job submitted before, so a late report from one of those cannot
// replace this outcome.
bool FileHistoryStore::saveNow() {
  dirty_ = false;
  ++savesRequested_;
  // No older snapshot still waiting may land after this one.
  if (writer_ != nullptr) writer_->drain();
  const bool ok = latest_.note(writeImage(path_, *image_));
  *saveStatus_ = SaveStatus{++lastGeneration_, ok};
  return ok;
}

bool FileHistoryStore::save() { return saveNow(); }

bool FileHistoryStore::saveDeferred() {
  // With nothing put off, this answers with the last recorded outcome, which does not yet cover a
  // write still queued.
  if (!dirty_) return saveStatus_->ok;
  return saveNow();
}

void FileHistoryStore::saveSoon() {
  if (writer_ == nullptr) {
    saveNow();
    return;
  }
  const std::int64_t generation = ++lastGeneration_;
  std::shared_ptr<SaveStatus> status = saveStatus_;
  const bool accepted = writer_->submit(
      path_.toStdString(),
      latest_.noting([path = path_, image = image_] { return writeImage(path, *image); }),
      [status, generation](bool ok) {
        // An outcome counts only if it is newer than the recorded one: after generation 5 is
        // noted, a report for 4 is ignored.
        if (status->generation < generation) *status = SaveStatus{generation, ok};
      });
  if (accepted) {
    ++savesRequested_;
    dirty_ = false;
    return;
  }
  // The queue is full or stopping: never leave a change unsaved.
  saveNow();
}

void FileHistoryStore::setBackgroundWriter(BackgroundWriter* writer) {
  // Waits for the old writer's jobs, so none of them can land after a write made through the new
  // one.
  if (writer != writer_ && writer_ != nullptr) writer_->drain();
  writer_ = writer;
}

void FileHistoryStore::setSaveDelayForTest(std::chrono::milliseconds delay) {
  file_history_save_delay_ms.exchange(delay.count());
}

// Counts writes begun by all stores in the process, including those that fail.
int FileHistoryStore::writesStartedForTest() { return file_history_writes_started.load(); }

}  // namespace tandrel::desktop
