#pragma once

#include <QSettings>
#include <QString>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

// The station's identity as the operator answered it: the callsign alone, an
// optional FSQ suffix, an optional AX.25 SSID, and whether FSQ and HX48 send
// the AX.25 name instead of callsign/suffix ("Same as AX1200").
struct StationIdentity {
  QString base;
  QString suffix;
  int axSsid = 0;
  bool fsqNameUsesSsid = false;

  QString fsqIdentity() const;
  QString axSource() const;
  QString identityFor(RadioTechnology technology) const;
  bool isEmpty() const;

  friend bool operator==(const StationIdentity&, const StationIdentity&) = default;
};

// The same numbering as the core identity problems.
enum class StationIdentityProblem : int {
  None = 0,
  BaseEmpty = 1,
  BaseNotCallsign = 2,
  BaseNotAx = 3,
  BaseHasSeparator = 4,
  SuffixHasHyphen = 5,
  SuffixInvalid = 6,
  IdentityTooLong = 7,
  SsidOutOfRange = 8,
};

StationIdentityProblem validate_station_identity(const StationIdentity& identity);
QString describe_station_identity_problem(StationIdentityProblem problem);
void save_station_identity(QSettings& settings, const StationIdentity& identity);
StationIdentity load_station_identity(const QSettings& settings);

// A callsign in the settings file that is not valid UTF-8 reads back with
// U+FFFD in it, and would be shown so and written back so. Such a callsign
// is refused as the callsign rules refuse one that is no callsign: the file
// as it was is kept beside it ("tandrel.ini.invalid-callsign"), the callsign
// keys are taken out, and the sentence for the operator is answered. False
// when the stored callsign reads cleanly.
bool refuseUnreadableCallsign(QSettings& settings, QString* warning);

}  // namespace tandrel::desktop
