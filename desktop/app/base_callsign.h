#pragma once

#include <QString>

namespace tandrel::desktop {

// The callsign of a station name for display and comparison: EA8/N0CALL/P and
// N0CALL-7 both give N0CALL.
QString base_callsign(const QString& name);

}  // namespace tandrel::desktop
