#pragma once

#include <QString>

namespace tandrel::desktop {

// Whether a callsign list (commas, semicolons or white space between entries)
// names a station. An entry without an SSID matches the callsign with any SSID;
// one with an SSID only that exact station. Case is ignored.
bool callsignListMatches(const QString& list, const QString& station);

}  // namespace tandrel::desktop
