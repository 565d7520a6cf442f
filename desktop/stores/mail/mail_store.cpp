#include "desktop/stores/mail/mail_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ax25/durable_fs.h"
#include "desktop/stores/json_lines.h"
#include "desktop/stores/memory/background_writer.h"
#include "desktop/stores/store_health.h"

namespace tandrel::desktop {
namespace {

std::atomic<std::uint64_t> g_write_generation{0};
std::atomic<std::uint64_t> g_mail_store_serial{0};
std::atomic<bool> mail_test_fail_commits{false};
std::atomic<bool> mail_test_fail_folder_sync{false};

QString mail_tr(const char* text) { return QCoreApplication::translate("QObject", text); }

// Compared in place: the custody views ask it of every letter they walk.
bool mail_same_station(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool mail_same_folder(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) == 0; }

bool mail_reserved_folder(const QString& trimmed) {
  return mail_same_folder(trimmed, QStringLiteral("Inbox")) || mail_same_folder(trimmed, QStringLiteral("Sent"));
}

bool mail_in_bin(const MailMessage& m) { return m.deleted_at.isValid(); }

bool mail_list_has_folder(const QStringList& list, const QString& name) {
  return std::any_of(list.begin(), list.end(), [&](const QString& n) { return mail_same_folder(n, name); });
}

QDateTime mail_time_or_unset(const QJsonValue& value) {
  const std::int64_t ms = jsonlines::truncated(value, 0);
  return ms == 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms);
}

QJsonObject mail_to_json(const MailMessage& m) {
  QJsonObject o;
  o.insert("id", QString::fromUtf8(m.id.data(), static_cast<qsizetype>(m.id.size())));
  o.insert("origin", m.origin);
  o.insert("final_recipient", m.final_recipient);
  o.insert("custodian", m.custodian);
  o.insert("via", m.via);
  o.insert("body", m.body);
  o.insert("received_at", qint64{m.received_at.isValid() ? m.received_at.toMSecsSinceEpoch() : 0});
  o.insert("sent_at_min", m.sent_at_min);
  o.insert("source_transport", m.source_transport);
  o.insert("origin_kind", m.origin_kind);
  o.insert("assurance", m.assurance);
  o.insert("mailbox_file", m.mailbox_file);
  o.insert("custody_state", m.custody_state);
  o.insert("expires_at", qint64{jsonlines::msOrZero(m.expires_at)});
  o.insert("object_id", static_cast<qint64>(m.object_id));
  o.insert("body_size", static_cast<qint64>(m.body_size));
  o.insert("body_digest", m.body_digest);
  o.insert("body_is_file", m.body_is_file);
  o.insert("attachment_path", m.attachment_path);
  o.insert("last_announce_at", qint64{jsonlines::msOrZero(m.last_announce_at)});
  o.insert("folder", m.folder);
  o.insert("delivered_by", m.delivered_by);
  o.insert("transmitted_by", m.transmitted_by);
  o.insert("received_on", m.received_on);
  o.insert("custody_changed_at", qint64{jsonlines::msOrZero(m.custody_changed_at)});
  o.insert("deleted_at", qint64{jsonlines::msOrZero(m.deleted_at)});
  return o;
}

MailMessage mail_from_json(const QJsonObject& o) {
  MailMessage m;
  m.id = jsonlines::text(o.value("id")).toUtf8().toStdString();
  m.origin = jsonlines::text(o.value("origin"));
  m.final_recipient = jsonlines::text(o.value("final_recipient"));
  m.custodian = jsonlines::text(o.value("custodian"));
  m.via = jsonlines::text(o.value("via"));
  m.body = jsonlines::text(o.value("body"));
  m.received_at = QDateTime::fromMSecsSinceEpoch(jsonlines::truncated(o.value("received_at"), 0));
  m.sent_at_min = jsonlines::wholeInt32(o.value("sent_at_min")).value_or(0);
  m.source_transport = jsonlines::text(o.value("source_transport"));
  m.origin_kind = jsonlines::text(o.value("origin_kind"));
  m.assurance = jsonlines::wholeInt32(o.value("assurance")).value_or(0);
  m.mailbox_file = jsonlines::text(o.value("mailbox_file"));
  m.custody_state = jsonlines::text(o.value("custody_state"));
  m.expires_at = mail_time_or_unset(o.value("expires_at"));
  m.object_id = static_cast<std::uint32_t>(jsonlines::truncated(o.value("object_id"), 0));
  m.body_size = static_cast<std::uint32_t>(jsonlines::truncated(o.value("body_size"), 0));
  m.body_digest = jsonlines::text(o.value("body_digest"));
  m.body_is_file = o.value("body_is_file") == QJsonValue(true);
  m.attachment_path = jsonlines::text(o.value("attachment_path"));
  m.last_announce_at = mail_time_or_unset(o.value("last_announce_at"));
  m.folder = jsonlines::text(o.value("folder"));
  m.delivered_by = jsonlines::text(o.value("delivered_by"));
  m.transmitted_by = jsonlines::text(o.value("transmitted_by"));
  m.received_on = jsonlines::text(o.value("received_on"));
  m.custody_changed_at = mail_time_or_unset(o.value("custody_changed_at"));
  m.deleted_at = mail_time_or_unset(o.value("deleted_at"));
  return m;
}

// A view's time: not set sorts after every instant.
std::int64_t mail_view_ms(const QDateTime& t) {
  return t.isValid() ? t.toMSecsSinceEpoch() : std::numeric_limits<std::int64_t>::min();
}

void mail_sort_newest_first(std::vector<MailMessage>& letters) {
  std::stable_sort(letters.begin(), letters.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.received_at > b.received_at; });
}

QString mail_clean_absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

QString mail_folder_name_problem(const QString& name, const QStringList& existing) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return mail_tr("A folder needs a name.");
  if (mail_reserved_folder(trimmed)) return mail_tr("Inbox and Sent are already there \u2014 choose another name.");
  for (const QString& folder : existing) {
    if (mail_same_folder(folder, trimmed)) {
      return mail_tr("There is already a folder called \u201c%1\u201d.").arg(folder);
    }
  }
  return {};
}

// One letter's line. A line read at opening that already holds what a save
// writes stays as it is; one of an older layout is kept as read until it is
// rewritten in this build's form: turning every letter back into a line at
// opening would be most of the opening's time.
struct MailStoreFileLine {
  QByteArray text;
  bool asRead = false;
  // The object read from the line, while it is kept as read: its rewriting
  // need not read the line again.
  QJsonObject object;
};

namespace {

// Whether an object read holds every key this build writes, of the type it
// writes, with a value that reads back as itself: its line then already
// says what a save would write, and is kept. A line of an older layout (a
// key missing, one this build does not know, a number the reader would cut)
// is written anew.
bool mail_object_as_written(const QJsonObject& o) {
  static constexpr std::array<const char*, 16> kTexts{
      "id",           "origin",        "final_recipient",  "custodian",
      "via",          "body",          "source_transport", "origin_kind",
      "mailbox_file", "custody_state", "body_digest",      "attachment_path",
      "folder",       "delivered_by",  "transmitted_by",   "received_on"};
  static constexpr std::array<const char*, 5> kTimes{"received_at", "expires_at", "last_announce_at",
                                                     "custody_changed_at", "deleted_at"};
  static constexpr std::array<const char*, 2> kInt32s{"sent_at_min", "assurance"};
  static constexpr std::array<const char*, 2> kUnsigned32s{"object_id", "body_size"};
  if (o.size() != 26 || !o.value(QLatin1String("body_is_file")).isBool()) return false;
  for (const char* key : kTexts) {
    if (!o.value(QLatin1String(key)).isString()) return false;
  }
  const auto whole = [&o](const char* key, double low, double high) {
    const QJsonValue value = o.value(QLatin1String(key));
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::trunc(number) == number && number >= low && number <= high;
  };
  // Times within years 0 to 9999, where an instant read and written is the same number.
  constexpr double kTimeBound = 253402300799999.0;
  for (const char* key : kTimes) {
    if (!whole(key, -62167219200000.0, kTimeBound)) return false;
  }
  for (const char* key : kInt32s) {
    if (!whole(key, -2147483648.0, 2147483647.0)) return false;
  }
  for (const char* key : kUnsigned32s) {
    if (!whole(key, 0.0, 4294967295.0)) return false;
  }
  return true;
}

// This build's line of a letter read as `object` from `line`; any thread.
QByteArray mail_line_rewritten(const QByteArray& line, const QJsonObject& object) {
  if (mail_object_as_written(object)) return line;
  return jsonlines::compact(mail_to_json(mail_from_json(object)));
}

}  // namespace

// Each letter's line as the file holds it, with what the writer's jobs last
// made of it. Shared with the jobs and the rewriter, hence the lock.
struct MailStore::FileImage {
  std::mutex mutex;
  std::map<std::string, MailStoreFileLine> lines;
  std::uint64_t version = 0;
  std::uint64_t writtenVersion = 0;
  std::uint64_t writes = 0;
  SaveOutcome writtenOutcome = SaveOutcome::ok;
  // Lines the file holds beyond one a letter: appended since it was last
  // written whole, or read so at opening.
  std::size_t appended = 0;
  // The ids whose lines were kept as read at opening, the next one to
  // rewrite, and the runs of rewriting still under way.
  std::vector<std::string> asReadIds;
  std::size_t asReadNext = 0;
  int asReadRuns = 0;
  std::condition_variable asReadSettled;
};

// The GUI thread's side of the saves: what was asked, what is known written,
// and who waits for it.
// One appended change on its way through the writer: the records before
// and after it, and who waits to hear it is on disk.
struct MailStore::Change {
  Undo undo;
  std::vector<std::pair<std::string, MailMessage>> after;
  std::vector<std::string> ids;
  std::atomic<int> outcome{static_cast<int>(SaveOutcome::notCommitted)};
  // A durable change is undone when its write fails; any other stays, to be
  // written by a later save or at closing.
  bool durable = false;
  std::vector<std::function<void(bool)>> held;
};

struct MailStore::SaveState {
  bool lastOk = true;
  // A write failed and no whole write succeeded after it.
  bool owed = false;
  std::uint64_t queued = 0;
  std::uint64_t settled = 0;
  std::uint64_t writesSeen = 0;
  bool closed = false;
  // Set while the store closes: a waiter may be gone by then, so none is
  // called; an unconfirmed letter is written with the whole file at closing
  // and its peer, never told it is held, offers it again.
  bool closing = false;
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> waiters;
  // The store while it is open, for the writer's completions.
  MailStore* owner = nullptr;
  std::uint64_t changeSequence = 0;
  std::map<std::uint64_t, std::shared_ptr<Change>> changes;
};

namespace {
// Lines one run of the rewriting takes at a time.
constexpr std::size_t kMailRewriteRun = 64;
}  // namespace

// Rewrites the lines still as read at opening in this build's form, a run
// of lines at a time outside the lock; any thread, several at once. With
// `stop`, returns when it is set or nothing is left to take; without, only
// once every line is rewritten, the runs of other threads included.
void MailStore::rewriteLinesAsRead(FileImage& image, const std::atomic<bool>* stop) {
  for (;;) {
    struct Read {
      std::string id;
      QByteArray text;
      QJsonObject object;
    };
    std::vector<Read> read;
    {
      std::unique_lock lock(image.mutex);
      if (image.asReadNext >= image.asReadIds.size()) {
        if (stop == nullptr) image.asReadSettled.wait(lock, [&image] { return image.asReadRuns == 0; });
        return;
      }
      const std::size_t end = std::min(image.asReadIds.size(), image.asReadNext + kMailRewriteRun);
      for (std::size_t i = image.asReadNext; i < end; ++i) {
        const auto it = image.lines.find(image.asReadIds[i]);
        if (it != image.lines.end() && it->second.asRead)
          read.push_back({it->first, it->second.text, it->second.object});
      }
      image.asReadNext = end;
      ++image.asReadRuns;
    }
    std::vector<QByteArray> rewritten;
    rewritten.reserve(read.size());
    for (const Read& line : read) rewritten.push_back(mail_line_rewritten(line.text, line.object));
    {
      // A letter changed meanwhile has its new line already.
      std::lock_guard lock(image.mutex);
      for (std::size_t i = 0; i < read.size(); ++i) {
        const auto it = image.lines.find(read[i].id);
        if (it != image.lines.end() && it->second.asRead && it->second.text == read[i].text) {
          it->second = MailStoreFileLine{std::move(rewritten[i]), false, {}};
        }
      }
      --image.asReadRuns;
    }
    image.asReadSettled.notify_all();
    if (stop != nullptr && stop->load()) return;
  }
}

// Writes the image whole and notes in it what was written; any thread.
MailStore::SaveOutcome MailStore::writeImage(const QString& path, FileImage& image) {
  // Whatever the rewriter has not done yet is done here, beside it.
  rewriteLinesAsRead(image, nullptr);
  std::vector<QByteArray> lines;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(image.mutex);
    lines.reserve(image.lines.size());
    for (const auto& [id, line] : image.lines) lines.push_back(line.text);
    version = image.version;
  }
  SaveOutcome outcome = SaveOutcome::notCommitted;
  if (jsonlines::writeLines(path, lines, mail_test_fail_commits.load())) {
    const std::filesystem::path folder = QFileInfo(path).absolutePath().toStdString();
    const bool synced = !mail_test_fail_folder_sync.load() && transport::ax25::Ax25DurableFs().sync_directory(folder);
    outcome = synced ? SaveOutcome::ok : SaveOutcome::committedUnsynced;
  }
  std::lock_guard lock(image.mutex);
  image.writtenVersion = version;
  image.writtenOutcome = outcome;
  if (outcome != SaveOutcome::notCommitted) image.appended = 0;
  ++image.writes;
  return outcome;
}

namespace {

// Where an unended last line starts, in a file of `size` bytes; -1 when it
// is to be ended rather than cut: it reads as a whole object (its end alone
// missing), or it could not be read back; nothing when the file is empty or
// ends a line.
std::optional<off_t> mail_unended_tail(int fd, off_t size) {
  char last = '\n';
  if (size <= 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') return std::nullopt;
  off_t start = size;
  char chunk[4096];
  while (start > 0) {
    const off_t from = std::max<off_t>(0, start - static_cast<off_t>(sizeof chunk));
    const ssize_t n = ::pread(fd, chunk, static_cast<std::size_t>(start - from), from);
    if (n != start - from) return -1;
    const char* end = static_cast<const char*>(::memrchr(chunk, '\n', static_cast<std::size_t>(n)));
    if (end != nullptr) {
      start = from + (end - chunk) + 1;
      break;
    }
    start = from;
  }
  QByteArray tail(static_cast<qsizetype>(size - start), Qt::Uninitialized);
  if (::pread(fd, tail.data(), static_cast<std::size_t>(tail.size()), start) != tail.size()) return -1;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(tail.trimmed(), &error);
  if (error.error == QJsonParseError::NoError && doc.isObject()) return -1;
  return start;
}

}  // namespace

MailStore::SaveOutcome MailStore::appendLines(const QString& path, FileImage& image,
                                              const std::vector<std::string>& ids) {
  QByteArray text;
  std::size_t lines = 0;
  {
    std::lock_guard lock(image.mutex);
    // The newest line of each: a letter changed again since has it already.
    for (const std::string& id : ids) {
      const auto it = image.lines.find(id);
      if (it == image.lines.end()) continue;
      text.append(it->second.text).append('\n');
      ++lines;
    }
  }
  if (mail_test_fail_commits.load()) return SaveOutcome::notCommitted;
  // Every letter of it went since: a whole write queued for that says the rest.
  if (lines == 0) return SaveOutcome::ok;
  const QString folder = QFileInfo(path).absolutePath();
  QDir().mkpath(folder);
  const QByteArray name = QFile::encodeName(path);
  struct stat before {};
  const bool existed = ::stat(name.constData(), &before) == 0;
  const auto fail = [&path](int error) {
    storehealth::noteWriteFailed(path, QString::fromLocal8Bit(std::strerror(error)));
    return SaveOutcome::notCommitted;
  };
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  off_t size = info.st_size;
  jsonlines::writeStepForTest(path, "append:opened");
  // The file ends unended when a kill cut an append short (the system stops
  // a write of several pages at a page when the process is killed). The cut
  // line was never reported saved and opening set it aside as unreadable: it
  // goes, so that it does not stay among the letters as a line of its own.
  // One that reads whole, only its end missing, is ended instead.
  if (const std::optional<off_t> cut = mail_unended_tail(fd, size)) {
    if (*cut >= 0 && ::ftruncate(fd, *cut) == 0) {
      size = *cut;
    } else {
      text.prepend('\n');
    }
    jsonlines::writeStepForTest(path, "append:tail-mended");
  }
  const char* at = text.constData();
  qsizetype left = text.size();
  int error = 0;
  // A test that stops the append part way has it written in two halves.
  qsizetype half = jsonlines::writeStepHookSetForTest() ? left / 2 : 0;
  while (left > 0) {
    const qsizetype ask = half > 0 ? half : left;
    const ssize_t n = ::write(fd, at, static_cast<std::size_t>(ask));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    at += n;
    left -= n;
    if (half > 0) {
      half = 0;
      jsonlines::writeStepForTest(path, "append:half-written");
    }
  }
  if (error == 0) jsonlines::writeStepForTest(path, "append:written");
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  if (error == 0) jsonlines::writeStepForTest(path, "append:synced");
  if (error != 0) {
    // Nothing of the change stays behind: the file ends where it ended.
    [[maybe_unused]] const int cut = ::ftruncate(fd, size);
    ::close(fd);
    return fail(error);
  }
  ::close(fd);
  // A file new here has its name on disk only once its folder is flushed; an
  // append to one there already changed no name.
  const bool synced = !mail_test_fail_folder_sync.load() &&
                      (existed || transport::ax25::Ax25DurableFs().sync_directory(folder.toStdString()));
  storehealth::noteWriteSucceeded(path);
  std::lock_guard lock(image.mutex);
  image.appended += lines;
  return synced ? SaveOutcome::ok : SaveOutcome::committedUnsynced;
}

// Takes in what the last write gave and answers those who waited for it;
// the GUI thread.
void MailStore::settle(FileImage& image, SaveState& state) {
  std::uint64_t version = 0;
  bool ok = true;
  {
    std::lock_guard lock(image.mutex);
    if (image.writes == state.writesSeen) return;
    state.writesSeen = image.writes;
    version = image.writtenVersion;
    ok = image.writtenOutcome == SaveOutcome::ok;
  }
  state.lastOk = ok;
  // A whole write holds every change made before it; a failed one leaves them owed.
  state.owed = !ok;
  state.settled = std::max(state.settled, version);
  if (state.closed) return;
  std::vector<std::function<void(bool)>> due;
  auto& waiters = state.waiters;
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (it->first <= version) {
      due.push_back(std::move(it->second));
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& done : due) done(ok);
}

MailStore::MailStore(QString path)
    : path_(std::move(path)),
      serial_(g_mail_store_serial.fetch_add(1) + 1),
      image_(std::make_shared<FileImage>()),
      saveState_(std::make_shared<SaveState>()) {
  saveState_->owner = this;
  load();
  // The lines kept as read are rewritten on a thread of the store's own from
  // now on, so that the first save, on whichever thread it runs, finds them
  // done or nearly. Only the image changes, not the file.
  bool asRead = false;
  {
    std::lock_guard lock(image_->mutex);
    asRead = !image_->asReadIds.empty();
  }
  if (asRead) {
    rewriter_ = std::thread([image = image_, stop = &rewriterStop_] { rewriteLinesAsRead(*image, stop); });
  }
}

MailStore::~MailStore() {
  rewriterStop_.store(true);
  if (rewriter_.joinable()) rewriter_.join();
  saveState_->owner = nullptr;
  saveState_->closing = true;
  if (writer_ != nullptr) {
    writer_->drain();
    settle(*image_, *saveState_);
  }
  bool appended = false;
  {
    std::lock_guard lock(image_->mutex);
    appended = image_->appended > 0;
  }
  // A change whose append failed, its answer not taken in yet, is in memory only.
  const bool unwritten = std::any_of(saveState_->changes.begin(), saveState_->changes.end(), [](const auto& entry) {
    return entry.second->outcome.load() != static_cast<int>(SaveOutcome::ok);
  });
  // A save that failed is tried once more, so closing loses nothing, and
  // appended lines are folded back into one line a letter.
  if (saveState_->owed || unwritten || appended) {
    writeImage(path_, *image_);
    settle(*image_, *saveState_);
  }
  saveState_->changes.clear();
  for (auto& [version, done] : saveState_->waiters) done(saveState_->lastOk);
  saveState_->waiters.clear();
  saveState_->closed = true;
}

std::uint64_t MailStore::writeGeneration() { return g_write_generation.load(); }

void MailStore::noteChange(const std::string& id) {
  ++changeCount_;
  const auto [latest, first] = latestChange_.try_emplace(id, changeCount_);
  if (!first) {
    changesInOrder_.erase(latest->second);
    latest->second = changeCount_;
  }
  changesInOrder_.emplace(changeCount_, &latest->first);
  // Bounded by the letters the store ever held, so that memory stays in
  // proportion to the store and a purge of many letters is still followed.
  mostLetters_ = std::max(mostLetters_, records_.size());
  const std::size_t kept = std::max(kChangesKept, mostLetters_);
  while (changesInOrder_.size() > kept) {
    const auto oldest = changesInOrder_.begin();
    forgottenChange_ = oldest->first;
    const std::string* forgotten = oldest->second;
    changesInOrder_.erase(oldest);
    latestChange_.erase(latestChange_.find(*forgotten));
  }
}

std::optional<std::vector<std::string>> MailStore::changedSince(const ChangeMark& mark) const {
  if (mark.store != serial_ || mark.changes > changeCount_ || mark.changes < forgottenChange_) return std::nullopt;
  std::vector<std::string> ids;
  for (auto it = changesInOrder_.upper_bound(mark.changes); it != changesInOrder_.end(); ++it) ids.push_back(*it->second);
  return ids;
}

void MailStore::testFailCommits(bool fail) { mail_test_fail_commits.store(fail); }
void MailStore::testFailFolderSync(bool fail) { mail_test_fail_folder_sync.store(fail); }

void MailStore::load() {
  g_write_generation.fetch_add(1);
  records_.clear();
  live_.clear();
  for (auto& views : byStation_) views.clear();
  {
    std::lock_guard lock(image_->mutex);
    image_->lines.clear();
    image_->asReadIds.clear();
    image_->asReadNext = 0;
  }
  std::size_t read = 0;
  const bool opened = jsonlines::forEachObject(path_, [this, &read](const QJsonObject& object, const QByteArray& line) {
    MailMessage letter = mail_from_json(object);
    if (letter.id.empty()) return false;
    ++read;
    const std::string id = letter.id;
    placeRecord(id, std::move(letter));
    // A line already as a save writes it is done with here, its parsed object
    // dropped on this thread while the next line reuses its memory. Only an
    // older line keeps its object for the rewriter: a thread that frees every
    // line's object leaves this thread's allocator with thousands of chunks
    // to sort on its next allocation, milliseconds at a station's size.
    const bool current = mail_object_as_written(object);
    std::lock_guard lock(image_->mutex);
    const auto found = image_->lines.find(id);
    const bool listed = found != image_->lines.end() && found->second.asRead;
    image_->lines.insert_or_assign(id, current ? MailStoreFileLine{line, false, {}} : MailStoreFileLine{line, true, object});
    if (!current && !listed) image_->asReadIds.push_back(id);
    ++image_->version;
    return true;
  });
  {
    std::lock_guard lock(image_->mutex);
    image_->appended = read - std::min(read, records_.size());
  }
  if (!opened) return;
  adoptFiledFolders();
}

void MailStore::unindex(const std::string& id, const MailMessage& letter) {
  const ViewKey key{mail_view_ms(letter.received_at), &id, &letter};
  if (!mail_in_bin(letter)) live_.erase(key);
  const std::array<const QString*, 3> stations{&letter.final_recipient, &letter.origin, &letter.custodian};
  for (std::size_t field = 0; field < stations.size(); ++field) {
    auto& views = byStation_[field];
    const auto it = views.find(stations[field]->toLower());
    if (it == views.end()) continue;
    it->second.erase(key);
    if (it->second.empty()) views.erase(it);
  }
}

void MailStore::index(const std::string& id, const MailMessage& letter) {
  const ViewKey key{mail_view_ms(letter.received_at), &id, &letter};
  if (!mail_in_bin(letter)) live_.insert(key);
  const std::array<const QString*, 3> stations{&letter.final_recipient, &letter.origin, &letter.custodian};
  for (std::size_t field = 0; field < stations.size(); ++field) byStation_[field][stations[field]->toLower()].insert(key);
}

const MailMessage& MailStore::placeRecord(const std::string& id, MailMessage letter) {
  auto it = records_.find(id);
  if (it != records_.end()) {
    unindex(it->first, it->second);
    it->second = std::move(letter);
  } else {
    it = records_.emplace(id, std::move(letter)).first;
  }
  index(it->first, it->second);
  noteChange(id);
  return it->second;
}

void MailStore::putRecord(const std::string& id, MailMessage letter) {
  QByteArray line = jsonlines::compact(mail_to_json(placeRecord(id, std::move(letter))));
  std::lock_guard lock(image_->mutex);
  image_->lines[id] = MailStoreFileLine{std::move(line), false, {}};
  ++image_->version;
}

void MailStore::dropRecord(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return;
  const std::string key = it->first;
  unindex(it->first, it->second);
  records_.erase(it);
  noteChange(key);
  std::lock_guard lock(image_->mutex);
  image_->lines.erase(key);
  ++image_->version;
}

MailStore::SaveOutcome MailStore::writeNow() const {
  const SaveOutcome outcome = writeImage(path_, *image_);
  settle(*image_, *saveState_);
  return outcome;
}

MailStore::SaveOutcome MailStore::saveReporting() const {
  deferredDirty_ = false;
  g_write_generation.fetch_add(1);
  // No older snapshot still queued may land after this one.
  if (writer_ != nullptr) writer_->drain();
  return writeNow();
}

void MailStore::queueSave() const {
  deferredDirty_ = false;
  g_write_generation.fetch_add(1);
  {
    std::lock_guard lock(image_->mutex);
    saveState_->queued = image_->version;
  }
  const std::shared_ptr<FileImage> image = image_;
  const std::shared_ptr<SaveState> state = saveState_;
  const bool accepted = writer_->submit(
      path_.toStdString(), [path = path_, image] { return writeImage(path, *image) == SaveOutcome::ok; },
      [image, state](bool) { settle(*image, *state); });
  // The queue is full or stopping: never leave a change unsaved.
  if (!accepted) {
    writer_->drain();
    writeNow();
  }
}

void MailStore::save() const {
  if (writer_ != nullptr) {
    queueSave();
  } else {
    saveReporting();
  }
}

bool MailStore::lastSaveOk() const { return saveState_->lastOk; }

bool MailStore::writeOwed() const { return saveState_->owed; }

void MailStore::retryWrite() {
  if (!saveState_->owed || !saveState_->changes.empty()) return;
  // One whole write on its way at a time: its answer says whether to go on.
  if (writer_ != nullptr && saveState_->settled < saveState_->queued) return;
  save();
}

std::size_t MailStore::unsavedLetters() const {
  if (!saveState_->owed) return 0;
  // Both sides in this build's form, so that a line of an older layout
  // holding the same letter counts as kept.
  std::map<std::string, QByteArray> filed;
  QFile file(path_);
  if (file.open(QIODevice::ReadOnly)) {
    while (!file.atEnd()) {
      const QByteArray line = file.readLine().trimmed();
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
      if (line.isEmpty() || error.error != QJsonParseError::NoError || !doc.isObject()) continue;
      MailMessage letter = mail_from_json(doc.object());
      if (letter.id.empty()) continue;
      filed.insert_or_assign(letter.id, jsonlines::compact(mail_to_json(letter)));
    }
  }
  std::size_t unsaved = 0;
  for (const auto& [id, letter] : records_) {
    const auto it = filed.find(id);
    if (it == filed.end() || it->second != jsonlines::compact(mail_to_json(mail_from_json(mail_to_json(letter))))) {
      ++unsaved;
    }
  }
  for (const auto& [id, line] : filed) unsaved += records_.count(id) == 0 ? 1 : 0;
  return unsaved;
}

void MailStore::setBackgroundWriter(BackgroundWriter* writer) {
  if (writer != writer_ && writer_ != nullptr) {
    writer_->drain();
    settle(*image_, *saveState_);
    // Their completions would come through the event loop, after the switch.
    while (!saveState_->changes.empty()) finishChange(saveState_->changes.begin()->first);
  }
  writer_ = writer;
}

void MailStore::whenSaved(std::function<void(bool)> done) {
  if (!done) return;
  // The writer runs its jobs in order: once the last change asked is in, so
  // is every one before it; what was queued after is looked at then.
  if (!saveState_->changes.empty()) {
    saveState_->changes.rbegin()->second->held.push_back([this, done = std::move(done)](bool ok) mutable {
      whenSaved([ok, done = std::move(done)](bool later) { done(ok && later); });
    });
    return;
  }
  if (writer_ == nullptr || saveState_->settled >= saveState_->queued) {
    done(saveState_->lastOk);
    return;
  }
  saveState_->waiters.emplace_back(saveState_->queued, std::move(done));
}

bool MailStore::saveOrRollBack(const Undo& undo) {
  if (writer_ != nullptr) {
    queueChange(undo, {});
    return true;
  }
  return commitOrRollBack(undo) && lastSaveOk();
}

bool MailStore::commitOrRollBack(const Undo& undo) {
  if (writer_ != nullptr) {
    queueChange(undo, {});
    return true;
  }
  if (writeChangeHere(undo) != SaveOutcome::notCommitted) return true;
  rollBack(undo);
  return false;
}

void MailStore::rollBack(const Undo& undo) {
  // Newest first, so that an id changed twice ends as it first was.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (it->second) {
      putRecord(it->first, *it->second);
    } else {
      dropRecord(it->first);
    }
  }
}

namespace {
// The most letters one change appends, and the extra lines the file may
// hold (at least; one a letter held otherwise) before it is written whole.
constexpr std::size_t kMailAppendMost = 64;
constexpr std::size_t kMailAppendedBound = 256;

// The ids of a change, each once.
std::vector<std::string> mail_change_ids(const std::vector<std::pair<std::string, std::optional<MailMessage>>>& undo) {
  std::vector<std::string> ids;
  for (const auto& entry : undo) {
    if (std::find(ids.begin(), ids.end(), entry.first) == ids.end()) ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace

bool MailStore::appendable(const Undo& undo) const {
  if (undo.empty() || undo.size() > kMailAppendMost) return false;
  for (const auto& [id, before] : undo) {
    if (records_.count(id) == 0) return false;
  }
  std::lock_guard lock(image_->mutex);
  return image_->appended + undo.size() <= std::max(kMailAppendedBound, records_.size());
}

MailStore::SaveOutcome MailStore::writeChangeHere(const Undo& undo) {
  if (!appendable(undo)) return saveReporting();
  g_write_generation.fetch_add(1);
  // A whole write still queued replaces the file: it goes first, not beside this.
  if (writer_ != nullptr) {
    writer_->drain();
    settle(*image_, *saveState_);
  }
  const SaveOutcome outcome = appendLines(path_, *image_, mail_change_ids(undo));
  saveState_->lastOk = outcome == SaveOutcome::ok;
  if (outcome != SaveOutcome::ok) saveState_->owed = true;
  return outcome;
}

void MailStore::queueChange(const Undo& undo, std::function<void(bool)> held) {
  if (!appendable(undo)) {
    queueSave();
    if (held) {
      whenSaved([state = saveState_, held = std::move(held)](bool ok) {
        if (!state->closing) held(ok);
      });
    }
    return;
  }
  g_write_generation.fetch_add(1);
  auto change = std::make_shared<Change>();
  change->undo = undo;
  change->ids = mail_change_ids(undo);
  for (const std::string& id : change->ids) change->after.emplace_back(id, records_.at(id));
  change->durable = static_cast<bool>(held);
  if (held) change->held.push_back(std::move(held));
  const std::uint64_t sequence = ++saveState_->changeSequence;
  saveState_->changes.emplace(sequence, change);
  const bool accepted = writer_->submit(
      path_.toStdString() + "#append-" + std::to_string(sequence),
      [path = path_, image = image_, change] {
        const SaveOutcome outcome = appendLines(path, *image, change->ids);
        change->outcome.store(static_cast<int>(outcome));
        return outcome == SaveOutcome::ok;
      },
      [state = saveState_, sequence](bool) {
        if (state->owner != nullptr) state->owner->finishChange(sequence);
      });
  // The queue is full or stopping: the change is written here and now.
  if (!accepted) {
    writer_->drain();
    settle(*image_, *saveState_);
    change->outcome.store(static_cast<int>(appendLines(path_, *image_, change->ids)));
    finishChange(sequence);
  }
}

void MailStore::finishChange(std::uint64_t sequence) {
  const auto it = saveState_->changes.find(sequence);
  if (it == saveState_->changes.end()) return;
  const std::shared_ptr<Change> change = it->second;
  saveState_->changes.erase(it);
  settle(*image_, *saveState_);
  const auto outcome = static_cast<SaveOutcome>(change->outcome.load());
  saveState_->lastOk = outcome == SaveOutcome::ok;
  if (outcome != SaveOutcome::ok) saveState_->owed = true;
  // Memory follows the file, unless a later change of the letters decides.
  if (outcome == SaveOutcome::notCommitted && change->durable &&
      std::all_of(change->after.begin(), change->after.end(), [this](const auto& after) {
        const auto record = records_.find(after.first);
        return record != records_.end() && record->second == after.second;
      })) {
    rollBack(change->undo);
  }
  for (auto& held : change->held) held(outcome == SaveOutcome::ok);
}

void MailStore::whenHeld(const std::string& id, std::function<void(bool)> held) {
  auto& changes = saveState_->changes;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const std::vector<std::string>& ids = it->second->ids;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      it->second->held.push_back(std::move(held));
      return;
    }
  }
  if (writer_ != nullptr && saveState_->settled < saveState_->queued) {
    whenSaved([state = saveState_, held = std::move(held)](bool ok) {
      if (!state->closing) held(ok);
    });
    return;
  }
  held(saveState_->lastOk);
}

bool MailStore::applyUpsert(const MailMessage& letter) {
  if (letter.id.empty()) return false;
  MailMessage copy = letter;
  const auto it = records_.find(letter.id);
  // A new letter replaces a default record, which differs from any letter with an id.
  copy.deleted_at = it == records_.end() ? QDateTime() : it->second.deleted_at;
  if (it != records_.end()) {
    if (!copy.custody_changed_at.isValid()) copy.custody_changed_at = it->second.custody_changed_at;
    if (copy == it->second) return false;
  }
  putRecord(letter.id, std::move(copy));
  return true;
}

bool MailStore::upsert(const MailMessage& letter) {
  const auto it = records_.find(letter.id);
  const std::optional<MailMessage> before = it == records_.end() ? std::nullopt : std::optional(it->second);
  if (!applyUpsert(letter)) return false;
  return saveOrRollBack({{letter.id, before}});
}

bool MailStore::upsertDurably(const MailMessage& letter) {
  const auto it = records_.find(letter.id);
  const std::optional<MailMessage> before = it == records_.end() ? std::nullopt : std::optional(it->second);
  if (!applyUpsert(letter)) return false;
  const Undo undo{{letter.id, before}};
  const SaveOutcome outcome = writeChangeHere(undo);
  if (outcome == SaveOutcome::ok) return true;
  if (outcome == SaveOutcome::notCommitted) rollBack(undo);
  return false;
}

bool MailStore::upsertDurably(const MailMessage& letter, std::function<void(bool)> held) {
  if (!held) held = [](bool) {};
  const auto it = records_.find(letter.id);
  const std::optional<MailMessage> before = it == records_.end() ? std::nullopt : std::optional(it->second);
  if (!applyUpsert(letter)) {
    if (letter.id.empty()) {
      held(false);
    } else {
      whenHeld(letter.id, std::move(held));
    }
    return false;
  }
  const Undo undo{{letter.id, before}};
  if (writer_ == nullptr) {
    const SaveOutcome outcome = writeChangeHere(undo);
    if (outcome == SaveOutcome::notCommitted) rollBack(undo);
    held(outcome == SaveOutcome::ok);
    return true;
  }
  queueChange(undo, std::move(held));
  return true;
}

bool MailStore::upsertDeferred(const MailMessage& letter) {
  const bool changed = applyUpsert(letter);
  if (changed) deferredDirty_ = true;
  return changed;
}

void MailStore::saveDeferred() {
  if (deferredDirty_) save();
}

QString MailStore::createdFoldersPath() const {
  const QFileInfo info(path_);
  return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_folders.txt");
}

const QStringList& MailStore::createdFolders() const {
  if (createdFoldersLoaded_) return createdFoldersCache_;
  createdFoldersLoaded_ = true;
  QFile file(createdFoldersPath());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return createdFoldersCache_;
  while (!file.atEnd()) {
    const QString name = QString::fromUtf8(file.readLine()).trimmed();
    if (name.isEmpty() || mail_list_has_folder(createdFoldersCache_, name)) continue;
    createdFoldersCache_.append(name);
  }
  return createdFoldersCache_;
}

bool MailStore::writeCreatedFolders(const QStringList& names) {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(createdFoldersPath());
  // Unbuffered, in one write: a buffered write's failure would only come at
  // the commit, which does not look at it and puts a file cut short in place.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  QByteArray text;
  for (const QString& name : names) text.append(name.toUtf8()).append('\n');
  if (file.write(text) != text.size()) {
    file.cancelWriting();
    return false;
  }
  if (mail_test_fail_commits.load()) file.cancelWriting();
  if (!file.commit()) return false;
  createdFoldersCache_ = names;
  createdFoldersLoaded_ = true;
  return true;
}

void MailStore::adoptFiledFolders() {
  QStringList list = createdFolders();
  bool appended = false;
  for (const ViewKey& key : live_) {
    const QString folder = key.letter->folder.trimmed();
    if (folder.isEmpty() || mail_list_has_folder(list, folder)) continue;
    list.append(folder);
    appended = true;
  }
  if (appended) writeCreatedFolders(list);
}

bool MailStore::contains(const std::string& id) const { return records_.count(id) > 0; }

std::optional<MailMessage> MailStore::find(const std::string& id) const {
  const auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

const MailStore::View* MailStore::stationView(StationField field, const QString& name) const {
  const auto& views = byStation_[static_cast<std::size_t>(field)];
  const auto it = views.find(name.toLower());
  return it == views.end() ? nullptr : &it->second;
}

std::vector<MailMessage> MailStore::fromView(const View* view, bool (*keep)(const MailMessage&, const QString&),
                                             const QString& name) const {
  std::vector<MailMessage> out;
  if (view == nullptr) return out;
  out.reserve(view->size());
  visitView(view, keep, name, [&out](const MailMessage& letter) { out.push_back(letter); });
  return out;
}

void MailStore::visitView(const View* view, bool (*keep)(const MailMessage&, const QString&), const QString& name,
                          const std::function<void(const MailMessage&)>& visit) {
  if (view == nullptr) return;
  for (const ViewKey& key : *view) {
    if (keep(*key.letter, name)) visit(*key.letter);
  }
}

std::pair<const MailStore::View*, bool (*)(const MailMessage&, const QString&)> MailStore::inboxView(
    const QString& name) const {
  if (name.isEmpty()) return {&live_, [](const MailMessage&, const QString&) { return true; }};
  return {stationView(byRecipient, name), [](const MailMessage& m, const QString&) { return !mail_in_bin(m); }};
}

std::vector<MailMessage> MailStore::inboxFor(const QString& name) const {
  const auto [view, keep] = inboxView(name);
  return fromView(view, keep, name);
}

void MailStore::forEachInInbox(const QString& name, const std::function<void(const MailMessage&)>& visit) const {
  const auto [view, keep] = inboxView(name);
  visitView(view, keep, name, visit);
}

void MailStore::forEachInInboxFrom(const QString& name, const QString& origin,
                                   const std::function<void(const MailMessage&)>& visit) const {
  // Both views hold a letter at the same key, so the origin's view in its
  // order, less the letters outside the inbox, is the inbox's in its order.
  const View* view = stationView(byOrigin, origin);
  if (view == nullptr) return;
  const QString recipient = name.toLower();
  for (const ViewKey& key : *view) {
    const MailMessage& letter = *key.letter;
    if (mail_in_bin(letter)) continue;
    if (!recipient.isEmpty() && letter.final_recipient.toLower() != recipient) continue;
    visit(letter);
  }
}

std::vector<MailMessage> MailStore::sentBy(const QString& name) const {
  if (name.isEmpty()) return {};
  return fromView(stationView(byOrigin, name), [](const MailMessage& m, const QString&) { return !mail_in_bin(m); },
                  name);
}

bool MailStore::heldInCustodyFor(const MailMessage& m, const QString& name) {
  return !mail_in_bin(m) && !mail_same_station(m.final_recipient, name) && m.custody_state.isEmpty();
}

std::vector<MailMessage> MailStore::custodyFor(const QString& name) const {
  return fromView(stationView(byCustodian, name), &MailStore::heldInCustodyFor, name);
}

bool MailStore::inCustodyFor(const std::string& id, const QString& name) const {
  const auto it = records_.find(id);
  return it != records_.end() && mail_same_station(it->second.custodian, name) &&
         heldInCustodyFor(it->second, name);
}

std::vector<MailMessage> MailStore::custodyHistoryFor(const QString& name) const {
  return fromView(
      stationView(byCustodian, name),
      [](const MailMessage& m, const QString& n) {
        return !mail_in_bin(m) && !mail_same_station(m.final_recipient, n) && !m.custody_state.isEmpty();
      },
      name);
}

std::vector<MailMessage> MailStore::deleted() const {
  std::vector<MailMessage> out;
  for (const auto& [id, letter] : records_) {
    if (mail_in_bin(letter)) out.push_back(letter);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MailMessage& a, const MailMessage& b) { return a.deleted_at > b.deleted_at; });
  return out;
}

std::vector<MailMessage> MailStore::recordsOwningObjects() const {
  return recordsOwningObjectsAt(QDateTime::currentDateTimeUtc());
}

std::vector<MailMessage> MailStore::recordsOwningObjectsAt(const QDateTime& now) const {
  std::vector<MailMessage> out;
  for (const auto& [id, letter] : records_) {
    if (letter.object_id == 0) continue;
    const QString state = letter.custody_state.trimmed().toLower();
    bool keep = true;
    if (state == QLatin1String("delivered")) {
      // A delivered letter keeps its object for a day, less a second.
      keep = letter.custody_changed_at.isValid() && letter.custody_changed_at.secsTo(now) <= 86399;
    } else if (state == QLatin1String("transferred")) {
      keep = !letter.expires_at.isValid() || letter.expires_at > now;
    } else if (state == QLatin1String("expired") || state == QLatin1String("cancelled")) {
      keep = false;
    }
    if (keep) out.push_back(letter);
  }
  mail_sort_newest_first(out);
  return out;
}

bool MailStore::attachmentNamedByOther(const QString& path, const std::string& id) const {
  if (path.trimmed().isEmpty()) return false;
  const QString target = mail_clean_absolute(path);
  for (const auto& [other, letter] : records_) {
    if (other == id || !letter.body_is_file) continue;
    const QString attachment = letter.attachment_path.trimmed();
    if (attachment.isEmpty()) continue;
    if (QString::compare(mail_clean_absolute(attachment), target, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

QStringList MailStore::folders() const {
  QStringList list;
  for (const QString& name : createdFolders()) {
    if (!mail_list_has_folder(list, name)) list.append(name);
  }
  for (const ViewKey& key : live_) {
    const QString folder = key.letter->folder.trimmed();
    if (!folder.isEmpty() && !mail_list_has_folder(list, folder)) list.append(folder);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; });
  return list;
}

bool MailStore::setFolder(const std::string& id, const QString& folder) {
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  const QString trimmed = folder.trimmed();
  if (trimmed != it->second.folder) {
    MailMessage changed = it->second;
    changed.folder = trimmed;
    if (!upsert(changed)) return false;
  }
  if (!trimmed.isEmpty() && !mail_list_has_folder(createdFolders(), trimmed)) {
    QStringList list = createdFolders();
    list.append(trimmed);
    writeCreatedFolders(list);
  }
  return true;
}

bool MailStore::createFolder(const QString& name, QString* error) {
  const QString problem = mail_folder_name_problem(name, folders());
  if (!problem.isEmpty()) {
    if (error != nullptr) *error = problem;
    return false;
  }
  QStringList list = createdFolders();
  list.append(name.trimmed());
  if (!writeCreatedFolders(list)) {
    if (error != nullptr) *error = mail_tr("The folder could not be saved to disk.");
    return false;
  }
  return true;
}

bool MailStore::deleteFolder(const QString& name, QString* error) {
  const QString trimmed = name.trimmed();
  const auto refuse = [&](const QString& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (mail_reserved_folder(trimmed)) {
    return refuse(mail_tr("Inbox and Sent are not folders of your own and cannot be deleted."));
  }
  if (trimmed.isEmpty() || !mail_list_has_folder(folders(), trimmed)) {
    return refuse(mail_tr("There is no folder called \u201c%1\u201d.").arg(trimmed));
  }
  std::vector<std::string> filed;
  for (const auto& [id, letter] : records_) {
    if (mail_same_folder(letter.folder.trimmed(), trimmed)) filed.push_back(id);
  }
  for (const std::string& id : filed) {
    if (!setFolder(id, QString()) || !lastSaveOk()) {
      return refuse(mail_tr("A letter could not be moved back to the Inbox, so the folder was kept."));
    }
  }
  QStringList list = createdFolders();
  const qsizetype removed =
      list.removeIf([&](const QString& folder) { return mail_same_folder(folder, trimmed); });
  if (removed > 0 && !writeCreatedFolders(list)) {
    return refuse(mail_tr("The folder could not be removed from disk."));
  }
  return true;
}

bool MailStore::erase(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end()) return false;
  Undo undo{{id, it->second}};
  dropRecord(id);
  return saveOrRollBack(undo);
}

bool MailStore::bin(const std::string& id, const QDateTime& when) {
  const auto it = records_.find(id);
  if (it == records_.end() || mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  MailMessage binned = it->second;
  binned.deleted_at = when;
  putRecord(id, std::move(binned));
  return saveOrRollBack(undo);
}

bool MailStore::restore(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || !mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  MailMessage restored = it->second;
  restored.deleted_at = QDateTime();
  putRecord(id, std::move(restored));
  return saveOrRollBack(undo);
}

bool MailStore::purge(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || !mail_in_bin(it->second)) return false;
  Undo undo{{id, it->second}};
  dropRecord(id);
  return saveOrRollBack(undo);
}

std::vector<MailMessage> MailStore::purgeBinnedWhere(const std::function<bool(const MailMessage&)>& due) {
  std::vector<MailMessage> removed;
  Undo undo;
  for (const auto& [id, letter] : records_) {
    if (mail_in_bin(letter) && due(letter)) {
      removed.push_back(letter);
      undo.emplace_back(id, letter);
    }
  }
  if (removed.empty()) return removed;
  for (const MailMessage& letter : removed) dropRecord(letter.id);
  // A purge whose save did not commit keeps the letters, and so must their files.
  if (!commitOrRollBack(undo)) return {};
  return removed;
}

std::vector<MailMessage> MailStore::purgeExpiredDeleted(int days, const QDateTime& now) {
  const QDate today = now.toLocalTime().date();
  return purgeBinnedWhere(
      [&](const MailMessage& letter) { return letter.deleted_at.toLocalTime().date().daysTo(today) >= days; });
}

std::vector<MailMessage> MailStore::purgeAllDeleted() {
  return purgeBinnedWhere([](const MailMessage&) { return true; });
}

bool MailStore::setCustodyState(const std::string& id, const QString& state) {
  const auto it = records_.find(id);
  if (it == records_.end() || state.isEmpty() || !it->second.custody_state.isEmpty() ||
      mail_same_station(it->second.final_recipient, it->second.custodian)) {
    return false;
  }
  Undo undo{{id, it->second}};
  MailMessage changed = it->second;
  changed.custody_state = state;
  changed.custody_changed_at = QDateTime::currentDateTimeUtc();
  putRecord(id, std::move(changed));
  return saveOrRollBack(undo);
}

bool MailStore::confirmTransferred(const std::string& id) {
  const auto it = records_.find(id);
  if (it == records_.end() || it->second.custody_state != QLatin1String("transferred")) return false;
  Undo undo{{id, it->second}};
  MailMessage changed = it->second;
  changed.custody_state = QStringLiteral("delivered");
  changed.custody_changed_at = QDateTime::currentDateTimeUtc();
  putRecord(id, std::move(changed));
  return saveOrRollBack(undo);
}

bool MailStore::confirmTransferredBy(const std::string& id, const QString& station) {
  const QString who = station.trimmed().toLower();
  const auto it = records_.find(id);
  if (it == records_.end() || who.isEmpty()) return false;
  if (it->second.via.trimmed().toLower() != who) return false;
  return confirmTransferred(id);
}

std::vector<std::string> MailStore::expireCustody(const QDateTime& now) {
  std::vector<std::string> expired;
  Undo undo;
  for (const auto& [id, letter] : records_) {
    if (mail_in_bin(letter) || !letter.custody_state.isEmpty() || !letter.expires_at.isValid() ||
        letter.expires_at > now || mail_same_station(letter.final_recipient, letter.custodian)) {
      continue;
    }
    undo.emplace_back(id, letter);
    expired.push_back(id);
  }
  if (expired.empty()) return expired;
  for (const auto& [id, letter] : undo) {
    MailMessage changed = *letter;
    changed.custody_state = QStringLiteral("expired");
    changed.custody_changed_at = now;
    putRecord(id, std::move(changed));
  }
  if (!commitOrRollBack(undo)) return {};
  return expired;
}

}  // namespace tandrel::desktop
