/*
 * Decides, for each waveform, whether this station carries messages for others, and words the
 * answer for the operator. Settings come from the relay keys once relay/schema is above 0, and
 * before that are worked out from the two legacy keys. A save writes both sets plus a mirror
 * record of the legacy pair; migrateRelaySettings compares the legacy keys with that record to
 * find a change made through them alone. On the status side, relay_effective_status picks one
 * reason from a RelayStatusInput, and the line and summary builders turn it into text without
 * touching the stored settings.
 */
#include "desktop/profile/relay_settings.h"

#include <QCoreApplication>

#include <algorithm>

#include "desktop/links/radio_technology.h"
#include "desktop/profile/onboarding_plan.h"

namespace tandrel::desktop {

namespace {

QString relayTr(const char* text) { return QCoreApplication::translate("relay", text); }

int clampHops(int hops) { return std::clamp(hops, 1, 8); }

bool migrated(const QSettings& settings) {
  return settings.value(QStringLiteral("relay/schema"), 0).toInt() > 0;
}

// Absent forward keys read as off here, unlike the true defaults of RelaySettings, so a migrated
// profile that lost one stops forwarding instead of starting to.
RelaySettings readCurrent(const QSettings& settings) {
  RelaySettings r;
  r.forwardFsq = settings.value(QStringLiteral("relay/forward_fsq"), false).toBool();
  r.forwardHx48 = settings.value(QStringLiteral("relay/forward_hx48"), false).toBool();
  r.forwardAx1200 = settings.value(QStringLiteral("relay/forward_ax1200"), false).toBool();
  r.answerRelayed = settings.value(QStringLiteral("relay/answer_relayed"), true).toBool();
  r.maximumRelayHops = clampHops(settings.value(QStringLiteral("ax1200/maximum_relay_hops"), 2).toInt());
  return r;
}

// A profile already in use follows its legacy keys: an absent station/relay counts as on, an
// absent ax1200/application_relay as off. The one station key sets FSQ, HX48 and relayed answers
// together. Any other profile starts with everything on.
RelaySettings fromLegacy(const QSettings& settings) {
  RelaySettings r;
  r.maximumRelayHops = clampHops(settings.value(QStringLiteral("ax1200/maximum_relay_hops"), 2).toInt());
  if (isExistingRelayProfile(settings)) {
    const bool station = settings.value(QStringLiteral("station/relay"), true).toBool();
    r.forwardFsq = r.forwardHx48 = r.answerRelayed = station;
    r.forwardAx1200 = settings.value(QStringLiteral("ax1200/application_relay"), false).toBool();
  } else {
    r.forwardFsq = r.forwardHx48 = r.forwardAx1200 = r.answerRelayed = true;
  }
  return r;
}

// migrateRelaySettings compares this text whole, so key order and the 0/1 form are part of the
// format: both on gives station_relay=1;ax1200_application_relay=1.
QString mirrorText(const LegacyRelayMirror& mirror) {
  return QStringLiteral("station_relay=%1;ax1200_application_relay=%2")
      .arg(mirror.stationRelay ? 1 : 0)
      .arg(mirror.ax1200ApplicationRelay ? 1 : 0);
}

QString relayWaveformLabel(ReceiveSource waveform) {
  const int value = static_cast<int>(waveform);
  if (value < 0 || value > 2) return {};
  // ReceiveSource orders AX1200 before HX48, as RadioTechnology does.
  return radioTechnologyLabel(static_cast<RadioTechnology>(value));
}

// Needs the same input the status was made from: On, HfHold and AllowanceUsed are worded from
// further fields of it. On, for one, is also the reason while the radio is stopped, and only
// radioRunning tells the two apart here.
QString reasonText(const RelayWaveformStatus& status, const RelayStatusInput& input) {
  const QString answerSetting = QStringLiteral("Answer questions automatically");
  switch (status.reason) {
    case RelayReason::On:
      return input.radioRunning ? relayTr("carrying") : relayTr("on, once the radio is started");
    case RelayReason::Off:
      return relayTr("off");
    case RelayReason::NotRunning:
      return relayTr("on, but not running (Other waveforms is Off)");
    case RelayReason::ReceiveOnly:
      return relayTr("paused: receive only (no output device)");
    case RelayReason::NetMode:
      return relayTr("paused: Net mode");
    case RelayReason::ListenOnly:
      return relayTr("paused: Other waveforms is Listen only");
    case RelayReason::AprsProfile:
      return relayTr("not on the APRS profile");
    case RelayReason::DigipeaterPath:
      return relayTr("not while a digipeater path is set");
    case RelayReason::HfHold:
      if (!input.hfRuleText.isEmpty()) return relayTr("paused: the radio is taken to be on HF (%1)").arg(input.hfRuleText);
      return relayTr("paused: the radio is taken to be on HF");
    case RelayReason::NeedsAutomaticAnswers:
      return relayTr("paused: needs \"%1\" set to %2").arg(answerSetting, QStringLiteral("Automatically"));
    // A station that asks hears "relay busy" only through an automatic answer, so the wording
    // depends on whether those are enabled and still have airtime.
    case RelayReason::AllowanceUsed:
      if (input.automaticAnswers && input.automaticAirtimeUsed) {
        return relayTr(
            "paused: relay forwarding allowance used up for now, and the automatic airtime too, so stations asking "
            "are not told \"relay busy\" until it refills");
      }
      if (input.automaticAnswers) {
        return relayTr("paused: relay forwarding allowance used up for now (others are told \"relay busy\")");
      }
      return relayTr("paused: relay forwarding allowance used up for now (with \"%1\" set to %2, stations asking are not told)")
          .arg(answerSetting, QStringLiteral("Never"));
  }
  return {};
}

std::array<ReceiveSource, 3> statusOrder() {
  return {ReceiveSource::fsq, ReceiveSource::hx48, ReceiveSource::ax1200};
}

}  // namespace

bool RelaySettings::forwards(ReceiveSource waveform) const {
  switch (waveform) {
    case ReceiveSource::fsq:
      return forwardFsq;
    case ReceiveSource::ax1200:
      return forwardAx1200;
    case ReceiveSource::hx48:
      return forwardHx48;
  }
  return false;
}

// One legacy flag stands for three settings and is on only when all three are. FSQ on, HX48 off
// and answers on gives stationRelay false, so the separate choices cannot be rebuilt from the
// mirror.
LegacyRelayMirror legacyRelayMirror(const RelaySettings& relay) {
  return {relay.forwardFsq && relay.forwardHx48 && relay.answerRelayed, relay.forwardAx1200};
}

bool isExistingRelayProfile(const QSettings& settings) {
  if (!settings.value(QStringLiteral("station/mycall")).toString().trimmed().isEmpty()) return true;
  return settings.value(onboarding_version_key(), 0).toInt() > 0;
}

// Reads without writing. In a migrated profile a changed legacy key has no effect here until
// migrateRelaySettings has taken it over.
RelaySettings loadRelaySettings(const QSettings& settings) {
  return migrated(settings) ? readCurrent(settings) : fromLegacy(settings);
}

void saveRelaySettings(QSettings& settings, const RelaySettings& relay) {
  settings.setValue(QStringLiteral("relay/forward_fsq"), relay.forwardFsq);
  settings.setValue(QStringLiteral("relay/forward_hx48"), relay.forwardHx48);
  settings.setValue(QStringLiteral("relay/forward_ax1200"), relay.forwardAx1200);
  settings.setValue(QStringLiteral("relay/answer_relayed"), relay.answerRelayed);
  // Clamped on writing as well as on reading: 0 is stored as 1, and 12 as 8.
  settings.setValue(QStringLiteral("ax1200/maximum_relay_hops"), clampHops(relay.maximumRelayHops));
  settings.setValue(QStringLiteral("relay/schema"), 1);
  const LegacyRelayMirror mirror = legacyRelayMirror(relay);
  settings.setValue(QStringLiteral("station/relay"), mirror.stationRelay);
  settings.setValue(QStringLiteral("ax1200/application_relay"), mirror.ax1200ApplicationRelay);
  // Must match the two legacy keys just written. If they were saved without this record, the next
  // migration would take the difference for an outside change and overwrite the separate settings.
  settings.setValue(QStringLiteral("relay/legacy_mirror"), mirrorText(mirror));
}

// Run again on a migrated profile, this takes over legacy keys that were changed since the last
// save. Nothing is written when the keys and the record agree.
void migrateRelaySettings(QSettings& settings) {
  if (!migrated(settings)) {
    saveRelaySettings(settings, fromLegacy(settings));
    return;
  }
  RelaySettings current = readCurrent(settings);
  const QString stored = settings.value(QStringLiteral("relay/legacy_mirror")).toString();
  bool valid = true;
  bool haveStation = false;
  bool haveAx = false;
  LegacyRelayMirror mirror;
  for (const QString& part : stored.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    const QString key = (eq < 0 ? part : part.left(eq)).trimmed();
    const QString value = eq < 0 ? QString() : part.mid(eq + 1).trimmed();
    // A part with no equals sign has an empty value and so fails here too. Unknown keys holding 0
    // or 1 are passed over.
    if (value != QLatin1String("0") && value != QLatin1String("1")) {
      valid = false;
      break;
    }
    if (key == QLatin1String("station_relay")) {
      mirror.stationRelay = value == QLatin1String("1");
      haveStation = true;
    } else if (key == QLatin1String("ax1200_application_relay")) {
      mirror.ax1200ApplicationRelay = value == QLatin1String("1");
      haveAx = true;
    }
  }
  // Without a complete record there is nothing to compare the legacy keys with, so the relay keys
  // win and the legacy pair is rewritten from them.
  if (!valid || !haveStation || !haveAx) {
    saveRelaySettings(settings, current);
    return;
  }
  bool takenOver = false;
  const QString stationKey = QStringLiteral("station/relay");
  if (settings.contains(stationKey)) {
    const bool station = settings.value(stationKey).toBool();
    // Compared with the record, not with the current settings. With FSQ on and HX48 off the record
    // holds 0, and a station/relay still at 0 leaves that mix alone; if it has become 1, all three
    // settings turn on.
    if (station != mirror.stationRelay) {
      current.forwardFsq = current.forwardHx48 = current.answerRelayed = station;
      takenOver = true;
    }
  }
  const QString axKey = QStringLiteral("ax1200/application_relay");
  if (settings.contains(axKey)) {
    const bool ax = settings.value(axKey).toBool();
    if (ax != mirror.ax1200ApplicationRelay) {
      current.forwardAx1200 = ax;
      takenOver = true;
    }
  }
  // The second test catches relay keys edited without their record, and a record in another order
  // or spacing.
  if (takenOver || mirrorText(legacyRelayMirror(current)) != stored) saveRelaySettings(settings, current);
}

// The first check that matches names the reason, so their order decides what the operator reads: a
// secondary waveform on Listen only with no output device reports ReceiveOnly. The primary
// waveform is exempt from the two otherWaveforms checks. hx48Available and radioRunning are not
// considered; callers handle them.
RelayWaveformStatus relay_effective_status(const RelayStatusInput& input, ReceiveSource waveform) {
  const auto status = [waveform](RelayReason reason) { return RelayWaveformStatus{waveform, reason}; };
  const bool primary = waveform == input.primary;
  const auto index = static_cast<std::size_t>(waveform);
  const bool hfHold = index < input.hfHold.size() && input.hfHold[index];
  if (!input.relay.forwards(waveform)) return status(RelayReason::Off);
  if (!primary && input.otherWaveforms == 0) return status(RelayReason::NotRunning);
  if (input.receiveOnly) return status(RelayReason::ReceiveOnly);
  if (input.netMode) return status(RelayReason::NetMode);
  if (!primary && input.otherWaveforms == 1) return status(RelayReason::ListenOnly);
  if (waveform == ReceiveSource::ax1200) {
    if (input.aprsProfile) return status(RelayReason::AprsProfile);
    if (input.digipeaterPath) return status(RelayReason::DigipeaterPath);
    if (hfHold) return status(RelayReason::HfHold);
  } else {
    if (hfHold) return status(RelayReason::HfHold);
    // Only FSQ relaying depends on automatic answers; HX48 goes on to the allowance check.
    if (waveform == ReceiveSource::fsq && !input.automaticAnswers) return status(RelayReason::NeedsAutomaticAnswers);
  }
  if (input.relayAllowanceUsed) return status(RelayReason::AllowanceUsed);
  return status(RelayReason::On);
}

QString relayStatusText(const RelayWaveformStatus& status, const RelayStatusInput& input) {
  return relayTr("%1: %2").arg(relayWaveformLabel(status.waveform), reasonText(status, input));
}

QStringList relayStatusLines(const RelayStatusInput& input) {
  QStringList lines;
  for (const ReceiveSource waveform : statusOrder()) {
    if (waveform == ReceiveSource::hx48 && !input.hx48Available) continue;
    lines << relayStatusText(relay_effective_status(input, waveform), input);
  }
  return lines;
}

// Names only the waveforms whose reason is On; paused ones are left out, though relayStatusLines
// still lists them.
QString relayStatusSummary(const RelayStatusInput& input) {
  QStringList on;
  for (const ReceiveSource waveform : statusOrder()) {
    if (waveform == ReceiveSource::hx48 && !input.hx48Available) continue;
    if (relay_effective_status(input, waveform).reason == RelayReason::On) on << relayWaveformLabel(waveform);
  }
  if (on.isEmpty()) return relayTr("Not carrying messages for other stations.");
  QString list = on.last();
  if (on.size() > 1) {
    // Taken off before the join so it isn't listed twice: three labels A, B and C give "A, B and
    // C", while a single one skips this block.
    const QString last = on.takeLast();
    list = relayTr("%1 and %2").arg(on.join(QStringLiteral(", ")), last);
  }
  return input.radioRunning ? relayTr("Carrying messages for other stations on %1.").arg(list)
                            : relayTr("Will carry messages for other stations on %1.").arg(list);
}

}  // namespace tandrel::desktop
