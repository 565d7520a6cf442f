/*
 * Keeps one process-wide, mutex-guarded record of storage problems and turns it into text for the
 * operator. The note functions change the record through health_apply, which raises the revision
 * and calls the listener only on a real change. Write failures and unusable files stand under
 * their kind and path until the matching success, usable or closed call erases them, while
 * kept-line reports pile up until taken. The text functions work on the problems passed to them
 * and never touch the record. setAside works on the files alone and notes nothing.
 */
#include "desktop/stores/store_health.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QStringList>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace tandrel::desktop::storehealth {

namespace {

struct HealthRegistry {
  std::mutex mutex;
  // (kind, path) of the problems that stand until their cause ends.
  std::map<std::pair<int, QString>, Problem> standing;
  // Reports of unreadable lines, in order of arrival; the same file may appear more than once.
  std::vector<Problem> kept;
  std::uint64_t revision = 0;
  std::function<void()> listener;
};

HealthRegistry& health_registry() {
  // Built on first use, which the language makes thread-safe, so any thread may be the first to
  // note a problem.
  static HealthRegistry r;
  return r;
}

// Applies `change` under the lock; the listener hears of it outside the
// lock, only when something changed.
template <typename Change>
void health_apply(Change&& change) {
  HealthRegistry& r = health_registry();
  std::function<void()> listener;
  {
    std::lock_guard lock(r.mutex);
    if (!change(r)) return;
    ++r.revision;
    // Copied under the lock and called after it is released: the mutex is not recursive, so a
    // listener that calls problems() or revision() from inside the lock would deadlock.
    listener = r.listener;
  }
  if (listener) listener();
}

void health_note_standing(Problem::Kind kind, const QString& path, const QString& cause, bool damaged = false) {
  health_apply([&](HealthRegistry& r) {
    // Looking up a missing key inserts a default Problem, whose empty path then differs from the
    // path being noted. Noting the same failure again matches in full and returns false, so a save
    // that keeps failing for one cause does not call the listener each time.
    Problem& p = r.standing[{static_cast<int>(kind), path}];
    if (p.path == path && p.cause == cause && p.kind == kind && p.damaged == damaged) return false;
    p = Problem{kind, path, cause, {}, 0, damaged};
    return true;
  });
}

void health_end_standing(Problem::Kind kind, const QString& path) {
  // erase returns 0 when nothing stood, so reporting success after every ordinary write neither
  // raises the revision nor calls the listener.
  health_apply([&](HealthRegistry& r) { return r.standing.erase({static_cast<int>(kind), path}) != 0; });
}

QString health_tr(const char* text) { return QCoreApplication::translate("StoreHealth", text); }

// What the operator knows the file as.
QString health_file_title(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  if (name == QLatin1String("history.sqlite") || name == QLatin1String("channel.sqlite")) {
    return health_tr("%1 (%2)").arg(storeName(path), path);
  }
  return path;
}

}  // namespace

void noteWriteFailed(const QString& path, const QString& cause) { health_note_standing(Problem::Kind::writeFailed, path, cause); }
void noteWriteSucceeded(const QString& path) { health_end_standing(Problem::Kind::writeFailed, path); }
void noteUnusable(const QString& path, const QString& cause, bool damaged) {
  health_note_standing(Problem::Kind::unusable, path, cause, damaged);
}

bool sqliteSaysDamaged(const QString& nativeErrorCode) {
  bool ok = false;
  // The primary code is the low byte: CORRUPT 11, CANTOPEN 14 (a directory
  // in the file's place among others), NOTADB 26.
  const int code = nativeErrorCode.toInt(&ok) & 0xff;
  // The mask drops SQLite's extended part: 267 is 256 + 11 and counts as 11, corrupt. Busy, 5, is
  // not damage, and text that is no number leaves ok false.
  return ok && (code == 11 || code == 14 || code == 26);
}
QString sqliteErrorText(const QSqlError& error) {
  QStringList parts;
  for (const QString& part : {error.databaseText().trimmed(), error.driverText().trimmed()}) {
    // When driver and database give the same words, they appear once.
    if (!part.isEmpty() && !parts.contains(part)) parts << part;
  }
  return parts.join(QStringLiteral("; "));
}
void noteUsable(const QString& path) { health_end_standing(Problem::Kind::unusable, path); }
// Ends only the unusable entry; a write failure of the same file still stands.
void noteClosed(const QString& path) { health_end_standing(Problem::Kind::unusable, path); }

void noteLinesKept(const QString& path, const QString& keptIn, int lines) {
  if (lines <= 0) return;
  health_apply([&](HealthRegistry& r) {
    r.kept.push_back(Problem{Problem::Kind::linesKept, path, {}, keptIn, lines, false});
    return true;
  });
}

std::vector<Problem> problems() {
  HealthRegistry& r = health_registry();
  std::lock_guard lock(r.mutex);
  std::vector<Problem> all;
  // The map sorts by kind number and then path, which puts write failures before unusable files.
  for (const auto& [key, p] : r.standing) all.push_back(p);
  all.insert(all.end(), r.kept.begin(), r.kept.end());
  return all;
}

std::vector<Problem> takeLinesKept() {
  HealthRegistry& r = health_registry();
  std::lock_guard lock(r.mutex);
  // Reading and emptying under one lock means a report noted meanwhile is neither lost nor
  // returned twice. The revision stays as it was.
  return std::exchange(r.kept, {});
}

std::uint64_t revision() {
  HealthRegistry& r = health_registry();
  std::lock_guard lock(r.mutex);
  return r.revision;
}

void setListener(std::function<void()> listener) {
  HealthRegistry& r = health_registry();
  std::lock_guard lock(r.mutex);
  // The new listener is not called for problems that already stand; those are read with
  // problems().
  r.listener = std::move(listener);
}

void resetForTest() {
  HealthRegistry& r = health_registry();
  std::lock_guard lock(r.mutex);
  r.standing.clear();
  r.kept.clear();
  // Raised rather than zeroed, so a caller comparing revisions still sees a change.
  ++r.revision;
}

QString setAside(const QString& path, const QDateTime& when) {
  const QString base = path + QStringLiteral(".damaged-") + when.toString(QStringLiteral("yyyyMMdd-hhmmss"));
  QString target = base;
  static const char* const kBeside[] = {"-wal", "-shm", "-journal"};
  const auto taken = [](const QString& name) {
    // exists() follows links and is false for a dangling one, hence the separate link check.
    if (QFileInfo::exists(name) || QFileInfo(name).isSymLink()) return true;
    for (const char* suffix : kBeside) {
      // A leftover journal file also makes a name taken, since the moved database would otherwise
      // end up beside a log that is not its own.
      if (QFileInfo::exists(name + QLatin1String(suffix))) return true;
    }
    return false;
  };
  // The stamp counts whole seconds, so two moves within one second collide. Each try builds on
  // base, giving base-2 and then base-3.
  for (int n = 2; taken(target); ++n) target = base + QLatin1Char('-') + QString::number(n);
  // A directory in the file's place is moved the same way.
  if (!QDir().rename(path, target)) return {};
  // SQLite finds these files by the database's name plus the suffix. They follow the database
  // under its new name, and a new database at the old path does not meet the old log.
  for (const char* suffix : kBeside) {
    const QString beside = path + QLatin1String(suffix);
    if (QFileInfo::exists(beside)) QDir().rename(beside, target + QLatin1String(suffix));
  }
  return target;
}

QString storeName(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  // The table holds source texts only; translation happens at each call, so the language in force
  // then applies.
  static const std::pair<const char*, const char*> kStores[] = {
      {"history.sqlite", QT_TRANSLATE_NOOP("StoreHealth", "The message history")},
      {"channel.sqlite", QT_TRANSLATE_NOOP("StoreHealth", "The channel log")},
      {"zvk_mail_store.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The mail store")},
      {"heard_stations.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The list of heard stations")},
      {"capability_records.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The stations' capability records")},
      {"zvk_file_history.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The file transfer history")},
      {"zvk_mail_receipts.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The mail receipts")},
      {"files_seen.jsonl", QT_TRANSLATE_NOOP("StoreHealth", "The files-seen marks")},
  };
  for (const auto& [file, title] : kStores) {
    if (name == QLatin1String(file)) return health_tr(title);
  }
  return name;
}

QString describe(const Problem& p) {
  switch (p.kind) {
    case Problem::Kind::writeFailed:
      // Both values go into one arg() call: chained calls would also replace a "%2" that happened
      // to stand in the path.
      return health_tr("%1 could not be written (%2); the last good copy is kept and changes since are not saved.")
          .arg(p.path, p.cause);
    case Problem::Kind::unusable:
      // A damaged history or channel log holds the radio off until it is set
      // aside (nothing else is started while it is there to lose arrivals).
      if (p.damaged) {
        return health_tr("%1 is not being kept: %2. The radio will not start until it is set aside and a new one "
                         "started.")
            .arg(health_file_title(p.path), p.cause);
      }
      return health_tr("%1 is not being kept: %2.").arg(health_file_title(p.path), p.cause);
    case Problem::Kind::linesKept:
      // Called directly because health_tr takes no count, which is what fills %n and picks the
      // plural form.
      return QCoreApplication::translate("StoreHealth",
                                         "%1 had %n line(s) it could not read. Kept unchanged in %2, beside it; the "
                                         "rest was read as usual.",
                                         nullptr, p.lines)
          .arg(storeName(p.path), QFileInfo(p.keptIn).fileName());
  }
  return {};
}

QString standingNotice(const std::vector<Problem>& problems) {
  QStringList parts;
  for (const Problem& p : problems) {
    // Kept lines are left out, as they are told once and do not stand.
    if (p.kind != Problem::Kind::linesKept) parts << describe(p);
  }
  return parts.isEmpty() ? QString() : QStringLiteral("⚠ ") + parts.join(QStringLiteral("  ·  "));
}

QString standingNoticeShort(const std::vector<Problem>& problems) {
  QStringList unsaved;
  QStringList unkept;
  for (const Problem& p : problems) {
    if (p.kind == Problem::Kind::writeFailed) unsaved << QFileInfo(p.path).fileName();
    if (p.kind == Problem::Kind::unusable) unkept << QFileInfo(p.path).fileName();
  }
  // Names are compared without their folders, so two profiles' history.sqlite files show as one. A
  // file with both kinds of problem still appears in both lists.
  unsaved.removeDuplicates();
  unkept.removeDuplicates();
  QStringList parts;
  if (!unkept.isEmpty()) parts << health_tr("Not kept: %1").arg(unkept.join(QStringLiteral(", ")));
  if (!unsaved.isEmpty()) parts << health_tr("Not saved: %1").arg(unsaved.join(QStringLiteral(", ")));
  return parts.isEmpty() ? QString() : QStringLiteral("⚠ ") + parts.join(QStringLiteral(" · "));
}

}  // namespace tandrel::desktop::storehealth
