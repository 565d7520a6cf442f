#pragma once

// Settings writes the operator should not wait for. A page hands over its
// changes and goes on; a writer thread applies them to the ini and puts the
// file in place atomically, several queued batches in one write. Every
// AppSettings waits for the writes handed over for its file before it reads,
// so the process never sees an older file than it wrote; the application's
// end waits for the last write.

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

class QSettings;

namespace tandrel::desktop {

using SettingsChange = std::function<void(QSettings&)>;

// Who reads back what a write behind sets. FromFile: the program reads the
// values from the file, so a settings object opened later waits for the
// write. FromMemory: the writer of the values keeps the latest in memory and
// reads them there, so opening the file does not wait for this write (a
// station's periodic writes: the turn that opens the file goes on).
enum class SettingsReadBack { FromFile, FromMemory };

// Told on the writer thread once the write holding the changes is over:
// whether they are on disk (a failed write leaves the last good file). A
// reader it wakes finds the write no longer pending, so its AppSettings
// opens the file without waiting.
using SettingsLanded = std::function<void(bool written)>;

// Queues the changes, in order, for the settings file at `file`.
void writeSettingsBehind(const QString& file, std::vector<SettingsChange> changes,
                         SettingsReadBack readBack = SettingsReadBack::FromFile, SettingsLanded landed = {});

// Waits until every change handed over for `file` (for every file when
// empty) is on disk. Returns at once on the writer thread itself.
void settleSettingsWrites(const QString& file = QString());

// Lands every write handed over and ends the writer thread; the next write
// starts it again. Tests that fork: the child has no writer thread.
void stopSettingsWriterForTesting();

// Waits until the changes handed over for `file` that are read back from the
// file are on disk; the FromMemory ones may still be queued or going.
// Returns at once on the writer thread itself.
void settleSettingsReads(const QString& file);

// Held by a writer of this process while it replaces a settings file: the
// writer thread and a settings object that wrote take turns here, so they
// never wait for each other on the file's lock file (whose retries sleep
// 100 ms and more), and a write's check of the file is not crossed by the
// writer's next write. Taken before the file's lock; one for the process.
std::unique_lock<std::recursive_mutex> holdSettingsFileGate();
// Held by a reader of this process while QSettings reads a settings file.
// QSettings keeps what it read of a path beside the file's size and time,
// looked at after the read: a read begun on the old file and looked at after
// a replace would pair the old values with the new file's stamp, and every
// settings object of the process would read them until the next write.
// Held for the read alone; never while waiting for a write to settle.
std::shared_lock<std::shared_mutex> holdSettingsRead();
// After a replace of `file` (replaceFileWhole), with no lock of the file
// held: waits for the reads that were going and gives the file a later
// time, so none of them keeps the older values. A read waits at most for
// that time to be set, never for a write.
void settleReadsAcrossReplace(const QString& file);

// How often a writer found the gate held and waited there (tests: the two
// took turns at the gate, not at the file's lock).
int settingsGateWaits();

// Whether changes handed over for `file` are not on disk yet.
bool settingsWritesPending(const QString& file);
// Whether changes handed over for `file` that are read back from the file
// (those an AppSettings opened now would wait for) are not on disk yet.
bool settingsReadsPending(const QString& file);

// Batches the writer finished so far (tests: queued batches share a write).
int settingsWritesDone();

// Counts every settings write this process queued or finished, on any file:
// a reader that runs often reads the file again only when this (or the file
// on disk) moved.
std::uint64_t settingsWritesNoted();

// Told of each settings write's outcome, on the thread that wrote: the file,
// whether it is on disk, and when not why. A failed write leaves the last
// good file in place. One observer for the process; empty to stop.
using SettingsWriteObserver = std::function<void(const QString& file, bool written, const QString& cause)>;
void setSettingsWriteObserver(SettingsWriteObserver observer);
void noteSettingsWrite(const QString& file, bool written, const QString& cause);
// Whether ini text as QSettings writes it holds `keys` keys and ends whole:
// a file the write cut short (a full disk) holds fewer or ends mid-line.
bool iniTextWhole(const QByteArray& text, qsizetype keys);
// Replaces `file` with `bytes` through a temporary file that is synced and
// renamed over it; every write is checked (a full disk fails it), and on
// failure the old file stays. Empty on success, else the cause.
QString replaceFileWhole(const QString& file, const QByteArray& bytes);
// The last good text of a settings file kept in memory while the program
// runs on it: a file that was there and went (its folder removed under the
// program) is written again whole from it, and a write after that adds its
// changes to it, never to nothing. Kept from the file as it is now; each
// whole write of this process keeps what it wrote.
void keepSettingsFileInMemory(const QString& file);
void forgetSettingsFileInMemory(const QString& file);
void noteSettingsTextWritten(const QString& file, const QByteArray& text);
// When `file` is kept in memory and gone: its folder made and the last good
// text put in place. Empty when there was nothing to do or it was put back,
// else why not.
QString putBackSettingsFile(const QString& file);
// Why a write of `file` failed, in the operator's words: a full disk or a
// folder that takes no writes by name, else `detail` (or a plain failure).
QString settingsWriteFailureCause(const QString& file, const QString& detail);

}  // namespace tandrel::desktop
