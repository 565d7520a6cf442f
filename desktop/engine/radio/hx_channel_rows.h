#pragma once

// The channel-log rows of HX48 frames heard and sent, and the late signal
// readings patched into rows not yet written.

#include <QString>

#include <vector>

#include "core/station/service_session.h"
#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop {

ChannelLog::Entry hxChannelFrameEntry(const ZvkChannelFrame& frame, const QString& speedLabel,
                                      const QString& profileLabel, bool rescued, qint64 atMs);
qint64 hxChannelRowTime(const ZvkChannelFrame& frame, qint64 fallbackMs);
// True when at least one pending row of the reading's frame took it.
bool applyHxLateReading(std::vector<ChannelLog::Entry>& entries, const ZvkReceptionMeasured& reading);

}  // namespace tandrel::desktop
