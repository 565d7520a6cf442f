#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

#include "core/services/known_callsign_store.h"

class QSettings;

namespace tandrel::desktop {

inline constexpr const char* kKnownCallsignsKey = "station/known_callsigns";
inline constexpr std::size_t kKnownCallsignLearnedCap = 128;

// The value's form: a compact JSON array, one object per entry, the 64-bit
// numbers as decimal strings so that they keep every digit.
QByteArray knownCallsignValue(const std::vector<KnownCallsignEntry>& entries);
std::vector<KnownCallsignEntry> knownCallsignEntriesFromValue(const QByteArray& value);

// Through the profile's settings object (anything with value, setValue and
// sync, as QSettings has them).
void saveKnownCallsignEntries(QSettings& settings, const std::vector<KnownCallsignEntry>& entries);
std::vector<KnownCallsignEntry> loadKnownCallsignEntries(const QSettings& settings);

// Merges the settings page's edits into what the engine wrote meanwhile.
std::vector<KnownCallsignEntry> reconcileKnownCallsignEntries(std::vector<KnownCallsignEntry> current,
                                                              const std::vector<KnownCallsignEntry>& baseline,
                                                              const std::vector<KnownCallsignEntry>& edited);

QString knownCallsignSourceLabel(KnownCallsignSource source);
QString knownCallsignLastValidatedText(std::int64_t ms);
QString knownCallsignLastValidatedTip(std::int64_t ms);

}  // namespace tandrel::desktop
