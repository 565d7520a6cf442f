#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The file form shared by the JSON-lines stores: one compact object per line,
// the whole file replaced atomically on every save.
namespace tandrel::desktop::jsonlines {

// Every line that, trimmed, is a JSON object, in file order; empty lines are
// skipped and lines that are not objects are kept aside (keepUnreadable).
// Nothing when the file cannot be opened (a missing file included).
std::optional<std::vector<QJsonObject>> read(const QString& path);
// The same objects, each visited with its trimmed line; a visit that returns
// false could not read its line, which is kept aside like one that is no
// object. False when the file cannot be opened.
bool forEachObject(const QString& path, const std::function<bool(const QJsonObject&, const QByteArray&)>& visit);

// Lines of the store at `path` that its loader could not read are appended,
// byte for byte, to unreadablePath(path), each once, so that the next
// rewrite of the store does not lose them; the window is told. When they
// cannot be kept, every write of the store fails until a load keeps them.
bool keepUnreadable(const QString& path, const std::vector<QByteArray>& lines);
QString unreadablePath(const QString& path);

// Creates the folder, writes every object on a line of its own through an
// atomic save file and commits; false leaves the old file as it was. The
// outcome is noted for the window (a failure stands until a write succeeds).
// `failCommit` is the stores' test seam: the write is abandoned before commit.
bool write(const QString& path, const std::vector<QJsonObject>& objects, bool failCommit = false);
// The same for lines already in compact form (no line ends inside).
bool writeLines(const QString& path, const std::vector<QByteArray>& lines, bool failCommit = false);
// Tests: called at each step of a store's write that a kill may cut
// ("whole:opened", "whole:written", "whole:committed" here; the mail
// store's appends add their own), with the store's path. Empty: none.
void setWriteStepHookForTest(std::function<void(const QString& path, const char* step)> hook);
bool writeStepHookSetForTest();
void writeStepForTest(const QString& path, const char* step);

// The compact form of one object, without a line end.
QByteArray compact(const QJsonObject& object);

// A JSON number truncated toward zero; the fallback for anything else,
// including numbers outside the signed 64-bit range.
std::int64_t truncated(const QJsonValue& value, std::int64_t fallback = 0);
// A JSON number that is whole and fits a signed 32-bit integer.
std::optional<std::int32_t> wholeInt32(const QJsonValue& value);
// A JSON string, or the empty text.
QString text(const QJsonValue& value);
// Milliseconds since the epoch as written by the stores; 0 for "not set".
std::int64_t msOrZero(const class QDateTime& time);

}  // namespace tandrel::desktop::jsonlines
