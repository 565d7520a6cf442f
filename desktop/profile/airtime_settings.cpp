/*
 * Reads, limits and writes the two airtime allowances, each a number of minutes within a window
 * plus an unlimited flag. Loading passes what it read through the same clamp that other writers
 * can call. Saving does not clamp, so values from elsewhere go through clampAirtimeSettings first.
 */
#include "desktop/profile/airtime_settings.h"

#include <QSettings>

#include <algorithm>

namespace tandrel::desktop {

namespace {

void airtimeClampPair(int& minutes, int& window) {
  // The window goes first because it is the upper bound for the minutes, and at 1 or more it keeps
  // that range valid for std::clamp. 80 minutes in a window of 90 become 60 in 60.
  window = std::clamp(window, 1, 60);
  minutes = std::clamp(minutes, 1, window);
}

}  // namespace

void clampAirtimeSettings(AirtimeSettings& airtime) {
  airtimeClampPair(airtime.automaticMinutes, airtime.automaticWindowMinutes);
  airtimeClampPair(airtime.forwardMinutes, airtime.forwardWindowMinutes);
}

AirtimeSettings loadAirtimeSettings(const QSettings& settings) {
  AirtimeSettings a;
  // toInt gives 0 for a text that is not a number; the clamp then lifts it.
  a.automaticMinutes = settings.value(QStringLiteral("relay/automatic_airtime_min"), 2).toInt();
  // The default stands in for a missing key only; a stored "abc" gives 0, which the clamp makes a
  // window of 1, and the minutes then drop to 1 too.
  a.automaticWindowMinutes = settings.value(QStringLiteral("relay/automatic_airtime_window_min"), 10).toInt();
  a.automaticUnlimited = settings.value(QStringLiteral("relay/automatic_airtime_unlimited"), false).toBool();
  a.forwardMinutes = settings.value(QStringLiteral("relay/forward_airtime_min"), 3).toInt();
  a.forwardWindowMinutes = settings.value(QStringLiteral("relay/forward_airtime_window_min"), 10).toInt();
  a.forwardUnlimited = settings.value(QStringLiteral("relay/forward_airtime_unlimited"), false).toBool();
  clampAirtimeSettings(a);
  return a;
}

void saveAirtimeSettings(QSettings& settings, const AirtimeSettings& airtime) {
  settings.setValue(QStringLiteral("relay/automatic_airtime_min"), airtime.automaticMinutes);
  settings.setValue(QStringLiteral("relay/automatic_airtime_window_min"), airtime.automaticWindowMinutes);
  settings.setValue(QStringLiteral("relay/automatic_airtime_unlimited"), airtime.automaticUnlimited);
  settings.setValue(QStringLiteral("relay/forward_airtime_min"), airtime.forwardMinutes);
  settings.setValue(QStringLiteral("relay/forward_airtime_window_min"), airtime.forwardWindowMinutes);
  settings.setValue(QStringLiteral("relay/forward_airtime_unlimited"), airtime.forwardUnlimited);
}

}  // namespace tandrel::desktop
