#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <array>

#include "core/hx48/receive_source.h"

namespace tandrel::desktop {

// Whether this station carries other stations' messages, per waveform.
struct RelaySettings {
  bool forwardFsq = true;
  bool forwardAx1200 = true;
  bool forwardHx48 = true;
  bool answerRelayed = true;
  int maximumRelayHops = 2;

  bool forwards(ReceiveSource waveform) const;
  friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

// What the two keys of older versions hold for a given RelaySettings.
struct LegacyRelayMirror {
  bool stationRelay = true;
  bool ax1200ApplicationRelay = true;
};

enum class RelayReason {
  On,
  Off,
  NotRunning,
  ReceiveOnly,
  NetMode,
  ListenOnly,
  AprsProfile,
  DigipeaterPath,
  HfHold,
  NeedsAutomaticAnswers,
  AllowanceUsed,
};

// The relay settings in force and what can hold relaying back right now.
struct RelayStatusInput {
  RelaySettings relay;
  ReceiveSource primary = ReceiveSource::fsq;
  bool radioRunning = false;
  bool hx48Available = true;
  int otherWaveforms = 2;  // 0 Off, 1 Listen only, 2 Listen and answer
  bool receiveOnly = false;
  bool netMode = false;
  bool aprsProfile = false;
  bool digipeaterPath = false;
  std::array<bool, 3> hfHold{false, false, false};
  QString hfRuleText;
  bool automaticAnswers = true;
  bool relayAllowanceUsed = false;
  bool automaticAirtimeUsed = false;
};

struct RelayWaveformStatus {
  ReceiveSource waveform = ReceiveSource::fsq;
  RelayReason reason = RelayReason::Off;
};

RelaySettings loadRelaySettings(const QSettings& settings);
void saveRelaySettings(QSettings& settings, const RelaySettings& relay);
void migrateRelaySettings(QSettings& settings);
LegacyRelayMirror legacyRelayMirror(const RelaySettings& relay);
bool isExistingRelayProfile(const QSettings& settings);

RelayWaveformStatus relay_effective_status(const RelayStatusInput& input, ReceiveSource waveform);
QString relayStatusText(const RelayWaveformStatus& status, const RelayStatusInput& input);
QStringList relayStatusLines(const RelayStatusInput& input);
QString relayStatusSummary(const RelayStatusInput& input);

}  // namespace tandrel::desktop
