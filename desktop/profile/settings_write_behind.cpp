#include "desktop/profile/settings_write_behind.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSettings>
#include <QStorageInfo>
#include <QtGlobal>
#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace tandrel::desktop {

namespace {

struct SettingsBatch {
  QString file;
  std::vector<SettingsChange> changes;
  // A reader of the file waits for it (SettingsReadBack::FromFile).
  bool readersWait = true;
  SettingsLanded landed;
};

std::recursive_mutex& settingsFileGate() {
  static std::recursive_mutex gate;
  return gate;
}
std::atomic<int> settings_gate_waits{0};

std::shared_mutex& settingsReadGate() {
  static std::shared_mutex gate;
  return gate;
}

// Applies the changes to a copy of the file and replaces the file with it in
// one rename, under the lock file every QSettings writer of it takes, so a
// synchronous writer elsewhere (this process or another) neither loses these
// keys nor has its own lost.
bool settingsWriteBatch(const QString& file, const std::vector<SettingsChange>& changes, QString& failure) {
  const auto gate = holdSettingsFileGate();
  // A file gone with its folder takes the changes on its last good text.
  if (failure = putBackSettingsFile(file); !failure.isEmpty()) return false;
  QLockFile lock(file + QStringLiteral(".lock"));
  lock.lock();
  // A name of its own each time: QSettings keeps what it read of a path, and
  // a reused name could be taken for the file it read before.
  static unsigned serial = 0;
  const QFileInfo info(file);
  // Under the lock no writer is between copy and replace: what a killed
  // process left of its copies goes.
  for (const QString& left : info.dir().entryList({info.fileName() + QStringLiteral(".writing-*")}, QDir::Files))
    QFile::remove(info.dir().filePath(left));
  const QString scratch = QStringLiteral("%1.writing-%2-%3").arg(file).arg(QCoreApplication::applicationPid()).arg(++serial);
  if (QFile source(file); source.exists() && !source.copy(scratch)) {
    failure = source.errorString();
    QFile::remove(scratch);
    return false;
  }
  bool ok = false;
  {
    QSettings settings(scratch, QSettings::IniFormat);
    for (const SettingsChange& change : changes) change(settings);
    settings.sync();
    ok = settings.status() == QSettings::NoError;
  }
  QFile written(scratch);
  if (ok && written.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = written.readAll();
    written.close();
    // The copy's own write may have been cut short without a word.
    if (!iniTextWhole(bytes, QSettings(scratch, QSettings::IniFormat).allKeys().size())) {
      ok = false;
    } else {
      failure = replaceFileWhole(file, bytes);
      ok = failure.isEmpty();
      if (ok) noteSettingsTextWritten(file, bytes);
    }
  } else {
    ok = false;
  }
  QFile::remove(scratch);
  return ok;
}

class SettingsWriter {
 public:
  ~SettingsWriter() { stop(); }

  void submit(SettingsBatch batch) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
      if (!postRoutineAdded_ && QCoreApplication::instance()) {
        // The application's end waits for the last write.
        qAddPostRoutine([] { SettingsWriter::settingsWriter().stop(); });
        postRoutineAdded_ = true;
      }
    }
    queue_.push_back(std::move(batch));
    wake_.notify_all();
  }

  // Waits for the writes of `file` (any file when empty); only for those a
  // reader waits for when `readersOnly`.
  void settle(const QString& file, bool readersOnly) {
    std::unique_lock lock(mutex_);
    if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id()) return;
    done_.wait(lock, [&] { return !pendingLocked(file, readersOnly); });
  }

  bool pending(const QString& file, bool readersOnly) const {
    std::unique_lock lock(mutex_);
    return pendingLocked(file, readersOnly);
  }

  void stop() {
    std::unique_lock lock(mutex_);
    // The application's post routines run once; a later application adds it again.
    postRoutineAdded_ = false;
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    std::thread t = std::move(thread_);
    lock.unlock();
    t.join();
  }

  int batchesDone() const {
    std::unique_lock lock(mutex_);
    return batchesDone_;
  }

  // Under mutex_: a write for `file` (any file when empty) queued or going;
  // only one a reader waits for when `readersOnly`.
  bool pendingLocked(const QString& file, bool readersOnly) const {
    const auto counts = [&](const QString& f, bool readersWait) {
      return (file.isEmpty() || f == file) && (readersWait || !readersOnly);
    };
    if (!writing_.isEmpty() && counts(writing_, writingReadersWait_)) return true;
    for (const SettingsBatch& b : queue_)
      if (counts(b.file, b.readersWait)) return true;
    return false;
  }

  static SettingsWriter& settingsWriter() {
    static SettingsWriter writer;
    return writer;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Everything queued for the first file goes out in one write, in order.
      const QString file = queue_.front().file;
      std::vector<SettingsChange> changes;
      std::vector<SettingsLanded> landed;
      bool readersWait = false;
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->file != file) break;
        for (SettingsChange& c : it->changes) changes.push_back(std::move(c));
        if (it->landed) landed.push_back(std::move(it->landed));
        readersWait = readersWait || it->readersWait;
        it = queue_.erase(it);
      }
      writing_ = file;
      writingReadersWait_ = readersWait;
      lock.unlock();
      QString failure;
      const bool written = settingsWriteBatch(file, changes, failure);
      if (written) {
        // Still pending: a reader that waited for this write reads after it.
        settleReadsAcrossReplace(file);
        noteSettingsWrite(file, true, QString());
      } else {
        qWarning("Settings could not be saved to %s", qPrintable(file));
        noteSettingsWrite(file, false, settingsWriteFailureCause(file, failure));
      }
      changes.clear();
      lock.lock();
      writing_.clear();
      writingReadersWait_ = false;
      ++batchesDone_;
      done_.notify_all();
      if (landed.empty()) continue;
      // Told once the write no longer counts as pending.
      lock.unlock();
      for (const SettingsLanded& tell : landed) tell(written);
      landed.clear();
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<SettingsBatch> queue_;
  QString writing_;
  bool writingReadersWait_ = false;
  std::thread thread_;
  bool stopping_ = false;
  bool postRoutineAdded_ = false;
  int batchesDone_ = 0;
};

}  // namespace

namespace {

std::mutex settings_observer_mutex;
std::atomic<std::uint64_t> settings_writes_noted{0};
SettingsWriteObserver& settings_observer() {
  static SettingsWriteObserver observer;
  return observer;
}

}  // namespace

void setSettingsWriteObserver(SettingsWriteObserver observer) {
  std::lock_guard lock(settings_observer_mutex);
  settings_observer() = std::move(observer);
}

void noteSettingsWrite(const QString& file, bool written, const QString& cause) {
  settings_writes_noted.fetch_add(1, std::memory_order_relaxed);
  SettingsWriteObserver observer;
  {
    std::lock_guard lock(settings_observer_mutex);
    observer = settings_observer();
  }
  if (observer) observer(file, written, cause);
}

bool iniTextWhole(const QByteArray& text, qsizetype keys) {
  if (keys == 0) return true;
  if (!text.endsWith('\n')) return false;
  qsizetype lines = 0;
  for (const QByteArray& line : text.split('\n')) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('[') || trimmed.startsWith(';')) continue;
    if (trimmed.contains('=')) ++lines;
  }
  return lines == keys;
}

namespace {

std::optional<std::int64_t> modifiedMs(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

std::optional<std::int64_t> modifiedMs(const QByteArray& path) {
  struct stat info {};
  if (::stat(path.constData(), &info) != 0) return std::nullopt;
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

void setModifiedMs(const QByteArray& path, std::int64_t ms) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  ::utimensat(AT_FDCWD, path.constData(), times, 0);
}

void setModifiedMs(int fd, std::int64_t ms) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  ::futimens(fd, times);
}

// Gives the file (a path or an open descriptor) a modification time later
// than `than` unless it has one: a millisecond later, or two seconds on a
// clock in steps of seconds, which rounds a millisecond away.
template <typename File>
void makeLaterThan(const File& file, std::int64_t than) {
  for (const std::int64_t later : {than + 1, than + 2000}) {
    const std::optional<std::int64_t> now = modifiedMs(file);
    if (!now || *now > than) return;
    setModifiedMs(file, later);
  }
}

}  // namespace

QString replaceFileWhole(const QString& file, const QByteArray& bytes) {
  // QSettings takes a file whose size and time, to the millisecond, are what
  // it read before for unchanged, and a file system's clock may move in steps
  // of several milliseconds (of seconds on FAT): a rewrite of the same size
  // could land with the time of the file it replaces and be read back as the
  // old values. The new file is made later than the one it replaces before it
  // is put in place, so no reader sees it with the old time. The caller
  // settles the reads that crossed the replace once it holds no lock of the
  // file (settleReadsAcrossReplace).
  const QByteArray path = QFile::encodeName(file);
  const std::optional<std::int64_t> replaced = modifiedMs(path);
  QSaveFile out(file);
  // Unbuffered: a buffered write's failure would only come at the commit,
  // which does not look at it and puts the short file in place.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return out.errorString();
  errno = 0;
  if (out.write(bytes) != bytes.size()) {
    const int error = errno;
    const QString why = error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : out.errorString();
    out.cancelWriting();
    return why;
  }
  if (replaced) makeLaterThan(out.handle(), *replaced);
  if (!out.commit()) return out.errorString();
  return {};
}

void settleReadsAcrossReplace(const QString& file) {
  // Every read going when the file was replaced has ended once this is held;
  // one of them may have paired the older values with the new file's stamp,
  // and a new time makes every such pairing stale.
  const std::unique_lock reads(settingsReadGate());
  const QByteArray path = QFile::encodeName(file);
  if (const std::optional<std::int64_t> put = modifiedMs(path)) makeLaterThan(path, *put);
}

QString settingsWriteFailureCause(const QString& file, const QString& detail) {
  const QString folder = QFileInfo(file).absolutePath();
  const QStorageInfo volume(folder);
  // Less than a settings file's worth left counts as full.
  if (volume.isValid() && volume.bytesAvailable() < 64 * 1024) {
    return QCoreApplication::translate("Settings", "the disk is full");
  }
  if (!QFileInfo(folder).isWritable()) {
    return QCoreApplication::translate("Settings", "the folder %1 cannot be written").arg(folder);
  }
  if (!detail.trimmed().isEmpty()) return detail.trimmed();
  return QCoreApplication::translate("Settings", "the file could not be written");
}

void writeSettingsBehind(const QString& file, std::vector<SettingsChange> changes, SettingsReadBack readBack,
                         SettingsLanded landed) {
  if (file.isEmpty() || changes.empty()) return;
  settings_writes_noted.fetch_add(1, std::memory_order_relaxed);
  SettingsWriter::settingsWriter().submit(
      {file, std::move(changes), readBack == SettingsReadBack::FromFile, std::move(landed)});
}

void settleSettingsWrites(const QString& file) { SettingsWriter::settingsWriter().settle(file, false); }

void stopSettingsWriterForTesting() {
  settleSettingsWrites();
  SettingsWriter::settingsWriter().stop();
}

void settleSettingsReads(const QString& file) { SettingsWriter::settingsWriter().settle(file, true); }

std::unique_lock<std::recursive_mutex> holdSettingsFileGate() {
  std::unique_lock gate(settingsFileGate(), std::try_to_lock);
  if (!gate.owns_lock()) {
    settings_gate_waits.fetch_add(1, std::memory_order_relaxed);
    gate.lock();
  }
  return gate;
}

std::shared_lock<std::shared_mutex> holdSettingsRead() { return std::shared_lock(settingsReadGate()); }

int settingsGateWaits() { return settings_gate_waits.load(std::memory_order_relaxed); }

bool settingsWritesPending(const QString& file) {
  return !file.isEmpty() && SettingsWriter::settingsWriter().pending(file, false);
}

bool settingsReadsPending(const QString& file) {
  return !file.isEmpty() && SettingsWriter::settingsWriter().pending(file, true);
}

namespace {

std::mutex& kept_settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Under kept_settings_mutex: the last good text of each watched file.
std::map<QString, QByteArray>& kept_settings() {
  static std::map<QString, QByteArray> kept;
  return kept;
}

}  // namespace

void keepSettingsFileInMemory(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return;
  const QByteArray text = in.readAll();
  in.close();
  std::lock_guard lock(kept_settings_mutex());
  kept_settings()[file] = text;
}

void forgetSettingsFileInMemory(const QString& file) {
  std::lock_guard lock(kept_settings_mutex());
  kept_settings().erase(file);
}

void noteSettingsTextWritten(const QString& file, const QByteArray& text) {
  std::lock_guard lock(kept_settings_mutex());
  if (const auto it = kept_settings().find(file); it != kept_settings().end()) it->second = text;
}

QString putBackSettingsFile(const QString& file) {
  QByteArray text;
  {
    std::lock_guard lock(kept_settings_mutex());
    const auto it = kept_settings().find(file);
    if (it == kept_settings().end() || it->second.isEmpty()) return {};
    text = it->second;
  }
  if (QFileInfo::exists(file)) return {};
  if (!QDir().mkpath(QFileInfo(file).absolutePath())) {
    return QCoreApplication::translate("Settings", "its folder could not be made again");
  }
  const QString failure = replaceFileWhole(file, text);
  if (failure.isEmpty()) qWarning("Settings file %s was gone; written again from its last good copy", qPrintable(file));
  return failure;
}

std::uint64_t settingsWritesNoted() { return settings_writes_noted.load(std::memory_order_relaxed); }

int settingsWritesDone() { return SettingsWriter::settingsWriter().batchesDone(); }

}  // namespace tandrel::desktop
