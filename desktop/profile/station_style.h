#pragma once

#include <QSettings>
#include <QString>

#include <optional>
#include <vector>

#include "desktop/profile/echo_settings.h"
#include "desktop/profile/relay_settings.h"

namespace tandrel::desktop {

// A named preset of how the station behaves on its own.
enum class StationStyle : int { Careful = 0, Community = 1, Performance = 2 };

// One airtime allowance: minutes of transmitting in a window of minutes.
struct StationStyleAllowance {
  int minutes = 0;
  int windowMinutes = 10;
  bool unlimited = false;
  friend bool operator==(const StationStyleAllowance&, const StationStyleAllowance&) = default;
};

// The settings a style can fix; an unset row is not part of the set.
struct StationStyleKeys {
  std::optional<bool> autoreply;
  std::optional<bool> answerGroupReports;
  std::optional<int> groupReportLimit;  // minutes
  std::optional<bool> answerHeardList;
  std::optional<bool> answerSoftwareVersion;
  std::optional<int> carry;  // 0 Off, 1 All waveforms, 2 Some waveforms
  std::optional<int> relayHops;
  std::optional<bool> answerRelayed;
  std::optional<bool> allowRelay;
  std::optional<EchoFor> echoFor;
  std::optional<int> echoInterval;   // seconds
  std::optional<int> echoDuplicate;  // minutes
  std::optional<bool> echoLength;    // true: one transmission at most
  std::optional<bool> echoBudget;
  std::optional<StationStyleAllowance> automaticAirtime;
  std::optional<StationStyleAllowance> forwardingAirtime;
  std::optional<int> hfRule;  // 0 follow US 97.221, 1 no restriction
  std::optional<bool> mailbox;
  std::optional<bool> acceptCustody;
  std::optional<int> mailAnnounce;   // seconds
  std::optional<int> mailRetention;  // hours
  std::optional<int> libraryRate;    // seconds
  std::optional<int> libraryBudget;  // MB per day
  std::optional<int> libraryMax;     // kB
  std::optional<int> sounding;       // minutes, 0 never
  std::optional<int> wholeClearWait; // seconds
  std::optional<int> otherWaveforms; // 0 Off, 1 Listen only, 2 Listen and answer

  friend bool operator==(const StationStyleKeys&, const StationStyleKeys&) = default;
};

struct StationStyleRow {
  const char* id = "";
  const char* label = "";
  friend bool operator==(const StationStyleRow& a, const StationStyleRow& b) { return QByteArray(a.id) == b.id; }
};

struct StationStyleMatch {
  StationStyle style = StationStyle::Community;
  bool exact = false;
  std::vector<StationStyleRow> differences;
};

QString stationStyleName(StationStyle style);
QString stationStyleSummary(StationStyle style);
int relayCarryOf(const RelaySettings& relay, bool hx48Counts);
StationStyleKeys stationStyleKeys(StationStyle style);
std::vector<StationStyleRow> stationStyleDifferences(const StationStyleKeys& a, const StationStyleKeys& b);
StationStyleKeys stationStyleChanges(const StationStyleKeys& a, const StationStyleKeys& b);
QString stationStyleRowLabel(const char* label);
StationStyleMatch matchStationStyle(const StationStyleKeys& present);
QString stationStyleSelectorText(const StationStyleMatch& match);
StationStyleKeys loadStationStyleKeys(const QSettings& settings, bool hx48Counts);
void writeStationStyleKeys(QSettings& settings, const StationStyleKeys& keys, bool hx48Counts);
void writeStationStyle(QSettings& settings, StationStyle style, bool hx48Counts);

}  // namespace tandrel::desktop
