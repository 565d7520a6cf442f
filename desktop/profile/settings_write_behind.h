#pragma once

// Settings writes the operator should not wait for. A page hands over its
// changes and goes on; a writer thread applies them to the ini and puts the
// file in place atomically, several queued batches in one write. Every
// AppSettings waits for the writes handed over for its file before it reads,
// so the process never sees an older file than it wrote; the application's
// end waits for the last write.

#include <QString>

#include <functional>
#include <vector>

class QSettings;

namespace tandrel::desktop {

using SettingsChange = std::function<void(QSettings&)>;

// Queues the changes, in order, for the settings file at `file`.
void writeSettingsBehind(const QString& file, std::vector<SettingsChange> changes);

// Waits until every change handed over for `file` (for every file when
// empty) is on disk. Returns at once on the writer thread itself.
void settleSettingsWrites(const QString& file = QString());

// Whether changes handed over for `file` are not on disk yet.
bool settingsWritesPending(const QString& file);

// Batches the writer finished so far (tests: queued batches share a write).
int settingsWritesDone();

}  // namespace tandrel::desktop
