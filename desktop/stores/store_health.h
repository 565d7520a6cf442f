#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class QSqlError;

// What the stores could not do with their files, for the window to say: a
// write that failed (kept until a write of that file succeeds), a file that
// cannot be used at all, and lines set aside because they could not be read.
// Any thread may note; the listener is called on the noting thread.
namespace tandrel::desktop::storehealth {

struct Problem {
  enum class Kind { writeFailed, unusable, linesKept };
  Kind kind = Kind::writeFailed;
  QString path;
  // The operating system's or the database's words for why.
  QString cause;
  // linesKept: the file the lines went to and how many were set aside.
  QString keptIn;
  int lines = 0;
  // unusable: the file itself is damaged (not a newer program's, nor locked),
  // so setting it aside and starting anew is the mend to offer.
  bool damaged = false;
};

void noteWriteFailed(const QString& path, const QString& cause);
// Ends a write failure of the file; nothing else.
void noteWriteSucceeded(const QString& path);
void noteUnusable(const QString& path, const QString& cause, bool damaged);
// Whether SQLite's error code (QSqlError::nativeErrorCode) says the file
// is damaged or no database at all, rather than busy or refused.
bool sqliteSaysDamaged(const QString& nativeErrorCode);
// SQLite's words for an error, the database's and the driver's parted by
// "; " (Qt runs them together with a bare space).
QString sqliteErrorText(const QSqlError& error);
void noteUsable(const QString& path);
// The store of the file is closed (a profile switched away from, the window
// gone): what stood about its being unusable ends with it, as nothing uses
// the file any more.
void noteClosed(const QString& path);
void noteLinesKept(const QString& path, const QString& keptIn, int lines);

// Every problem held, write failures and unusable files first (by path),
// then the kept lines in the order they were noted.
std::vector<Problem> problems();
// Takes the kept-lines problems: the window says them once.
std::vector<Problem> takeLinesKept();
// Grows with every change.
std::uint64_t revision();

// Called after every change; empty to stop. One listener for the process.
void setListener(std::function<void()> listener);

// Forgets everything (tests).
void resetForTest();

// Moves a damaged file out of the way under a name of its own beside it
// ("<name>.damaged-<yyyyMMdd-hhmmss>", "-2" and on when taken), with the
// SQLite journal files beside it; nothing is deleted. The new name, or empty
// when the file could not be moved (then nothing was).
QString setAside(const QString& path, const QDateTime& when);

// The operator's name for a store by its file ("The mail store"); the
// file's name for a file of no store.
QString storeName(const QString& path);
// The operator's words for one problem.
QString describe(const Problem& problem);
// The standing notice for the write failures and unusable files held, and
// its shorter form; empty when there is none.
QString standingNotice(const std::vector<Problem>& problems);
QString standingNoticeShort(const std::vector<Problem>& problems);

}  // namespace tandrel::desktop::storehealth
