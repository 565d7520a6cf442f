#pragma once

#include <QSettings>
#include <QString>

#include "core/fsq/fsq_mode.h"

namespace tandrel::desktop {

QString fsqModeKey();
QString payloadCrcKey();
QString fsqModeLabel(FsqMode mode);
// The saved mode by its label, else by the older speed key, else FSQ-3.
FsqMode savedFsqMode(const QSettings& settings);
void saveFsqMode(QSettings& settings, FsqMode mode);
bool savedPayloadCrc(const QSettings& settings);
void savePayloadCrc(QSettings& settings, bool on);
bool payloadCrcForMode(FsqMode mode, bool saved);
QString fsqModeSummary(FsqMode mode);

}  // namespace tandrel::desktop
