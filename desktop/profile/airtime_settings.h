#pragma once

#include <QMetaType>

class QSettings;

namespace tandrel::desktop {

// The two airtime allowances: what the station sends by itself because another
// station asked, and what it forwards for others as a relay.
struct AirtimeSettings {
  int automaticMinutes = 2;
  int automaticWindowMinutes = 10;
  bool automaticUnlimited = false;
  int forwardMinutes = 3;
  int forwardWindowMinutes = 10;
  bool forwardUnlimited = false;

  friend bool operator==(const AirtimeSettings&, const AirtimeSettings&) = default;
};

// Reads the six "relay/..._airtime_..." keys; windows are clamped to 1..60
// minutes and each allowance to 1 minute up to its window. Never fails.
AirtimeSettings loadAirtimeSettings(const QSettings& settings);

// The same clamps, for writers that take values from elsewhere.
void clampAirtimeSettings(AirtimeSettings& airtime);
// The six keys, as given.
void saveAirtimeSettings(QSettings& settings, const AirtimeSettings& airtime);

}  // namespace tandrel::desktop

Q_DECLARE_METATYPE(tandrel::desktop::AirtimeSettings)
