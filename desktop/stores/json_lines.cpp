/*
 * Reads and rewrites files holding one JSON object per line, without letting a rewrite destroy
 * lines that could not be understood. forEachObject collects such lines and has keepUnreadable
 * append them to a sibling file; if that fails, the path goes into a mutex-guarded set, and
 * writeLines refuses it until a later load clears it. write serialises its objects and goes
 * through writeLines, which replaces the file as a whole and reports the outcome to storehealth.
 * The small converters at the end turn JSON values and times into plain ones, with a substitute
 * for what does not fit.
 */
#include "desktop/stores/json_lines.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "desktop/stores/store_health.h"

namespace tandrel::desktop::jsonlines {

namespace {

// Stores whose unreadable lines could not be set aside: a rewrite of one
// would drop them, so it is refused until they are.
std::mutex unkept_mutex;
std::set<QString> unkept_paths;

void note_unkept(const QString& path, bool unkept) {
  std::lock_guard lock(unkept_mutex);
  if (unkept) {
    unkept_paths.insert(path);
  } else {
    unkept_paths.erase(path);
  }
}

bool is_unkept(const QString& path) {
  std::lock_guard lock(unkept_mutex);
  return unkept_paths.count(path) != 0;
}

}  // namespace

QString unreadablePath(const QString& path) { return path + QStringLiteral(".unreadable"); }

bool keepUnreadable(const QString& path, const std::vector<QByteArray>& lines) {
  if (lines.empty()) return true;
  const QString keptPath = unreadablePath(path);
  QByteArray kept;
  {
    QFile old(keptPath);
    // Going on with an empty `kept` would replace the lines saved earlier with only the new ones.
    if (old.exists() && !old.open(QIODevice::ReadOnly)) return false;
    if (old.isOpen()) kept = old.readAll();
  }
  // A line kept by an earlier load (the store not rewritten since) is not
  // kept twice.
  std::set<QByteArray> present;
  for (const QByteArray& line : kept.split('\n')) present.insert(line);
  int added = 0;
  QByteArray grown = kept;
  if (!grown.isEmpty() && !grown.endsWith('\n')) grown.append('\n');
  for (const QByteArray& line : lines) {
    // Inserting while looping also drops a line that occurs twice in this same load.
    if (!present.insert(line).second) continue;
    grown.append(line).append('\n');
    ++added;
  }
  if (added == 0) return true;
  QSaveFile out(keptPath);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write(grown) != grown.size() || !out.commit()) {
    return false;
  }
  storehealth::noteLinesKept(path, keptPath, added);
  return true;
}

std::optional<std::vector<QJsonObject>> read(const QString& path) {
  std::vector<QJsonObject> objects;
  // Accepts every object, so only lines that do not parse as one are set aside; an empty file
  // gives an empty vector, not nullopt.
  if (!forEachObject(path, [&objects](const QJsonObject& object, const QByteArray&) {
        objects.push_back(object);
        return true;
      })) {
    return std::nullopt;
  }
  return objects;
}

// False means only that the file could not be opened. A line counts as unreadable when it is no
// JSON object or when `visit` turns it down, and either way reading goes on. `visit` gets the
// trimmed line, while the copy set aside is `raw` with its own spaces.
bool forEachObject(const QString& path, const std::function<bool(const QJsonObject&, const QByteArray&)>& visit) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  std::vector<QByteArray> unreadable;
  while (!file.atEnd()) {
    QByteArray raw = file.readLine();
    if (raw.endsWith('\n')) raw.chop(1);
    const QByteArray line = raw.trimmed();
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !visit(doc.object(), line)) {
      unreadable.push_back(raw);
    }
  }
  // A load with nothing unreadable, or with all of it set aside, also lifts an earlier refusal to
  // write.
  note_unkept(path, !keepUnreadable(path, unreadable));
  return true;
}

bool write(const QString& path, const std::vector<QJsonObject>& objects, bool failCommit) {
  std::vector<QByteArray> lines;
  lines.reserve(objects.size());
  for (const QJsonObject& object : objects) lines.push_back(compact(object));
  return writeLines(path, lines, failCommit);
}

namespace {
std::function<void(const QString&, const char*)>& write_step_hook() {
  static std::function<void(const QString&, const char*)> hook;
  return hook;
}
std::atomic<bool> write_step_hook_set{false};
}  // namespace

void setWriteStepHookForTest(std::function<void(const QString& path, const char* step)> hook) {
  write_step_hook_set.store(static_cast<bool>(hook));
  write_step_hook() = std::move(hook);
}

bool writeStepHookSetForTest() { return write_step_hook_set.load(); }

void writeStepForTest(const QString& path, const char* step) {
  if (write_step_hook_set.load()) write_step_hook()(path, step);
}

bool writeLines(const QString& path, const std::vector<QByteArray>& lines, bool failCommit) {
  if (is_unkept(path)) {
    storehealth::noteWriteFailed(
        path, QCoreApplication::translate("JsonLines", "lines that could not be read could not be set aside in %1")
                  .arg(unreadablePath(path)));
    return false;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  qsizetype size = 0;
  for (const QByteArray& line : lines) size += line.size() + 1;
  QByteArray text;
  text.reserve(size);
  for (const QByteArray& line : lines) text.append(line).append('\n');
  QSaveFile file(path);
  // Unbuffered, in one write: a buffered write's failure would only come at
  // the commit, which does not look at it and puts a file cut short in place.
  errno = 0;
  bool ok = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  if (ok) writeStepForTest(path, "whole:opened");
  ok = ok && file.write(text) == text.size();
  if (ok) writeStepForTest(path, "whole:written");
  // The system's words (a full disk, a file too large) before anything
  // else sets errno; Qt's own string does not always carry them.
  const int error = errno;
  const QString cause = ok ? QString() : error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : file.errorString();
  // Once cancelled, QSaveFile's commit returns false and leaves the file at `path` as it was,
  // which is also how failCommit imitates a failed commit.
  if (!ok || failCommit) file.cancelWriting();
  // commit stands first so that it runs even when `ok` is already false.
  ok = file.commit() && ok;
  if (ok) {
    writeStepForTest(path, "whole:committed");
    storehealth::noteWriteSucceeded(path);
  } else if (!failCommit) {
    // `cause` is empty when the write went through and commit itself failed, so the error is
    // fetched afresh.
    storehealth::noteWriteFailed(path, cause.isEmpty() ? file.errorString() : cause);
  }
  return ok;
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. The lower bound -2^63 itself still fits, so
// that test is strict while the upper one is not.
std::int64_t truncated(const QJsonValue& value, std::int64_t fallback) {
  if (!value.isDouble()) return fallback;
  const double number = std::trunc(value.toDouble());
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
    return fallback;
  }
  return static_cast<std::int64_t>(number);
}

// Unlike truncated, refuses a fraction: 3.0 gives 3, 3.5 gives nullopt, and so does 2147483648,
// one past the largest value.
std::optional<std::int32_t> wholeInt32(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number || number < -2147483648.0 || number > 2147483647.0) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

QString text(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

std::int64_t msOrZero(const QDateTime& time) { return time.isValid() ? time.toMSecsSinceEpoch() : 0; }

}  // namespace tandrel::desktop::jsonlines
