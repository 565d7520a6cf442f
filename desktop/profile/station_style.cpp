/*
 * Describes a station's behaviour as a set of optional rows and moves it between the built-in
 * styles and the settings file. stationStyleKeys gives a style's rows, loadStationStyleKeys reads
 * the present ones, and matchStationStyle compares the two to name the nearest style. Writing goes
 * the other way, and a row without a value leaves its setting alone. The row table,
 * forEachStyleRow, the loader and the writer must agree on the same rows, so a new row has to be
 * added to each of them.
 */
#include "desktop/profile/station_style.h"

#include <QCoreApplication>

#include <array>

#include "desktop/profile/airtime_settings.h"

namespace tandrel::desktop {

namespace {

QString styleTr(const char* text) { return QCoreApplication::translate("StationStyle", text); }

using K = StationStyleKeys;

// The labels are source texts, translated only when stationStyleRowLabel is called. A row's
// position is the index forEachStyleRow passes for its member, so the two lists must stay in the
// same order.
constexpr std::array<StationStyleRow, 27> kStyleRows{{
    {"autoreply", "Answer questions automatically"},
    {"answer_group_reports", "Answer group signal report requests"},
    {"group_report_limit", "Group report request limit"},
    {"answer_heard_list", "Answer \"who have you heard\""},
    {"answer_software_version", "Answer \"what software\""},
    {"carry", "Carry messages for others"},
    {"relay_hops", "Relay hop limit"},
    {"answer_relayed", "Answer questions that reach you through a relay"},
    {"allow_relay", "Let other stations relay my traffic"},
    {"echo_for", "Repeat messages for"},
    {"echo_interval", "Echo spacing per station"},
    {"echo_duplicate", "Echo duplicate window"},
    {"echo_length", "Longest message to repeat"},
    {"echo_budget", "Count echoes against automatic airtime"},
    {"automatic_airtime", "Automatic airtime"},
    {"forwarding_airtime", "Relay forwarding allowance"},
    {"hf_rule", "Automatic traffic on HF"},
    {"mailbox", "Accept messages left for you"},
    {"accept_custody", "Hold letters for other stations"},
    {"mail_announce", "Tell a station it has mail at most"},
    {"mail_retention", "Give up on undelivered letters"},
    {"library_rate", "Shared folder: each station may ask every"},
    {"library_budget", "Shared folder: serve at most per day"},
    {"library_max", "Shared folder: largest file to serve"},
    {"sounding", "Announce my presence"},
    {"whole_clear_wait", "In wide modes, wait for a clear channel"},
    {"other_waveforms", "Other waveforms"},
}};

// Visits every row in table order with its member.
template <class F>
void forEachStyleRow(F&& f) {
  // The members are optionals of different types, so the callback takes the member pointer as
  // auto. A member missing here would never be compared or copied, and a wrong index would show
  // another row's label.
  f(0, &K::autoreply);
  f(1, &K::answerGroupReports);
  f(2, &K::groupReportLimit);
  f(3, &K::answerHeardList);
  f(4, &K::answerSoftwareVersion);
  f(5, &K::carry);
  f(6, &K::relayHops);
  f(7, &K::answerRelayed);
  f(8, &K::allowRelay);
  f(9, &K::echoFor);
  f(10, &K::echoInterval);
  f(11, &K::echoDuplicate);
  f(12, &K::echoLength);
  f(13, &K::echoBudget);
  f(14, &K::automaticAirtime);
  f(15, &K::forwardingAirtime);
  f(16, &K::hfRule);
  f(17, &K::mailbox);
  f(18, &K::acceptCustody);
  f(19, &K::mailAnnounce);
  f(20, &K::mailRetention);
  f(21, &K::libraryRate);
  f(22, &K::libraryBudget);
  f(23, &K::libraryMax);
  f(24, &K::sounding);
  f(25, &K::wholeClearWait);
  f(26, &K::otherWaveforms);
}

bool usableGroupReportLimit(qlonglong minutes) {
  // The only limits accepted, with 0 among them: 7 is refused rather than moved to the nearest
  // one.
  for (const int allowed : {0, 1, 2, 5, 10, 15, 30}) {
    if (minutes == allowed) return true;
  }
  return false;
}

int readGroupReportLimit(const QSettings& settings) {
  bool ok = false;
  // Read in 64 bits and checked before the cast, so a stored 4294967298 yields the default 5 and
  // not the 2 that a bare cast would leave. Text that is no number yields 5 as well.
  const qlonglong stored =
      settings.value(QStringLiteral("station/group_signal_report_limit_minutes"), 5).toLongLong(&ok);
  return ok && usableGroupReportLimit(stored) ? int(stored) : 5;
}

int readOtherWaveforms(const QSettings& settings) {
  // An absent key or an unknown word reads as 2, the value the writer stores as "answer".
  const QString text = settings.value(QStringLiteral("multi_receive/other_waveforms")).toString();
  if (text == QLatin1String("off")) return 0;
  if (text == QLatin1String("listen")) return 1;
  return 2;
}

// The rows on which the styles agree. stationStyleKeys starts from them, so a style that is to
// differ in one must set it again in its own case.
StationStyleKeys commonStyleRows() {
  K k;
  k.autoreply = k.answerHeardList = k.answerSoftwareVersion = k.allowRelay = k.mailbox = true;
  k.hfRule = 0;
  return k;
}

}  // namespace

QString stationStyleName(StationStyle style) {
  switch (style) {
    case StationStyle::Careful:
      return styleTr("Careful");
    case StationStyle::Performance:
      return styleTr("Performance");
    // Community and any value without a case of its own share this branch.
    default:
      return styleTr("Community");
  }
}

QString stationStyleSummary(StationStyle style) {
  switch (style) {
    case StationStyle::Careful:
      return styleTr(
          "Answers questions, but carries, repeats and holds nothing for others, on a small airtime budget with "
          "longer waits.");
    case StationStyle::Performance:
      return styleTr(
          "Like Community with larger allowances and fewer waits: more airtime, longer messages repeated, bigger "
          "shared files, and a presence announcement every 30 minutes.");
    default:
      return styleTr(
          "Answers questions, carries and repeats for others, and holds mail for stations off the air, within an "
          "airtime budget. These are the defaults.");
  }
}

// Sums up the forwarding switches: 0 when none is on, 1 when all that count are on, 2 for a
// mixture. With FSQ and AX1200 on and HX48 off, the answer is 1 when HX48 does not count (2 of 2)
// and 2 when it does (2 of 3).
int relayCarryOf(const RelaySettings& relay, bool hx48Counts) {
  int counted = 2;
  int on = int(relay.forwardFsq) + int(relay.forwardAx1200);
  if (hx48Counts) {
    ++counted;
    on += int(relay.forwardHx48);
  }
  if (on == 0) return 0;
  return on == counted ? 1 : 2;
}

StationStyleKeys stationStyleKeys(StationStyle style) {
  K k = commonStyleRows();
  switch (style) {
    case StationStyle::Careful:
      // Careful leaves seven rows without a value: the relay hops, the four echo details, the
      // forwarding allowance and the mail retention. It carries, repeats and holds nothing, so
      // they are neither compared nor written, and the operator's own values outlast a change to
      // this style.
      k.answerGroupReports = false;
      k.groupReportLimit = 15;
      k.carry = 0;
      k.answerRelayed = false;
      k.echoFor = EchoFor::Nobody;
      // Minutes, window in minutes, unlimited: one minute of automatic airtime in every ten.
      k.automaticAirtime = StationStyleAllowance{1, 10, false};
      k.acceptCustody = false;
      k.mailAnnounce = 300;
      k.libraryRate = 60;
      k.libraryBudget = 1;
      k.libraryMax = 64;
      k.sounding = 0;
      k.wholeClearWait = 120;
      k.otherWaveforms = 1;
      return k;
    case StationStyle::Community:
      // Where loadStationStyleKeys names a fallback itself, it is the value set here, such as 120
      // for the mail announcement and 168 for the retention. A file without those keys therefore
      // matches Community on them; change both places together.
      k.answerGroupReports = true;
      k.groupReportLimit = 5;
      k.carry = 1;
      k.relayHops = 2;
      k.answerRelayed = true;
      k.echoFor = EchoFor::Everyone;
      k.echoInterval = 30;
      k.echoDuplicate = 5;
      k.echoLength = true;
      k.echoBudget = true;
      k.automaticAirtime = StationStyleAllowance{2, 10, false};
      k.forwardingAirtime = StationStyleAllowance{3, 10, false};
      k.acceptCustody = true;
      k.mailAnnounce = 120;
      k.mailRetention = 168;
      k.libraryRate = 10;
      k.libraryBudget = 1;
      k.libraryMax = 256;
      k.sounding = 0;
      k.wholeClearWait = 30;
      k.otherWaveforms = 2;
      return k;
    case StationStyle::Performance:
      k.answerGroupReports = true;
      k.groupReportLimit = 2;
      k.carry = 1;
      k.relayHops = 3;
      k.answerRelayed = true;
      k.echoFor = EchoFor::Everyone;
      k.echoInterval = 30;
      k.echoDuplicate = 5;
      k.echoLength = false;
      k.echoBudget = true;
      k.automaticAirtime = StationStyleAllowance{4, 10, false};
      k.forwardingAirtime = StationStyleAllowance{6, 10, false};
      k.acceptCustody = true;
      k.mailAnnounce = 60;
      k.mailRetention = 336;
      k.libraryRate = 10;
      k.libraryBudget = 5;
      k.libraryMax = 1024;
      k.sounding = 30;
      k.wholeClearWait = 30;
      k.otherWaveforms = 2;
      return k;
  }
  // Reached by a value that none of the cases names; only the common rows are set then.
  return k;
}

// Not symmetric: a row without a value in a is skipped, while one that a sets and b lacks counts
// as a difference. Pass the style as a and the present settings as b, so rows the style leaves
// open are not held against it.
std::vector<StationStyleRow> stationStyleDifferences(const StationStyleKeys& a, const StationStyleKeys& b) {
  std::vector<StationStyleRow> rows;
  forEachStyleRow([&](int index, auto member) {
    const auto& left = a.*member;
    const auto& right = b.*member;
    if (left && (!right || *left != *right)) rows.push_back(kStyleRows[std::size_t(index)]);
  });
  return rows;
}

StationStyleKeys stationStyleChanges(const StationStyleKeys& a, const StationStyleKeys& b) {
  // Starts with every row unset and takes a's value where b differs. Handed to
  // writeStationStyleKeys, the result touches only what must change to bring b to a.
  K changes;
  forEachStyleRow([&](int, auto member) {
    const auto& left = a.*member;
    const auto& right = b.*member;
    if (left && (!right || *left != *right)) changes.*member = left;
  });
  return changes;
}

QString stationStyleRowLabel(const char* label) { return styleTr(label); }

StationStyleMatch matchStationStyle(const StationStyleKeys& present) {
  StationStyleMatch best;
  bool first = true;
  // The order settles ties, as a later style wins only with strictly fewer differences: three rows
  // away from both Community and Performance is reported as Community.
  for (const StationStyle style : {StationStyle::Community, StationStyle::Careful, StationStyle::Performance}) {
    std::vector<StationStyleRow> rows = stationStyleDifferences(stationStyleKeys(style), present);
    // The best match starts with an empty list of differences, which no style could undercut; the
    // flag lets the first style in regardless.
    if (first || rows.size() < best.differences.size()) {
      best.style = style;
      best.differences = std::move(rows);
      first = false;
    }
  }
  best.exact = best.differences.empty();
  return best;
}

QString stationStyleSelectorText(const StationStyleMatch& match) {
  if (match.exact) return stationStyleName(match.style);
  return styleTr("Custom (based on %1)").arg(stationStyleName(match.style));
}

// Gives every row a value, using a fallback where the file has no key, so a comparison against a
// style never meets an unset row on this side.
StationStyleKeys loadStationStyleKeys(const QSettings& settings, bool hx48Counts) {
  K k;
  const auto b = [&settings](const char* key, bool fallback) {
    return settings.value(QLatin1String(key), fallback).toBool();
  };
  const auto i = [&settings](const char* key, int fallback) {
    return settings.value(QLatin1String(key), fallback).toInt();
  };
  k.autoreply = b("station/autoreply", true);
  k.answerGroupReports = b("station/answer_group_signal_reports", true);
  k.groupReportLimit = readGroupReportLimit(settings);
  k.answerHeardList = b("station/answer_heard_list", true);
  k.answerSoftwareVersion = b("station/answer_software_version", true);
  const RelaySettings relay = loadRelaySettings(settings);
  // May be 2 for a mixture. No style asks for that, so a mixed choice always shows as a
  // difference.
  k.carry = relayCarryOf(relay, hx48Counts);
  k.relayHops = relay.maximumRelayHops;
  k.answerRelayed = relay.answerRelayed;
  k.allowRelay = b("station/allow_relay", true);
  const EchoSettings echo = loadEchoSettings(settings);
  k.echoFor = echo.echoFor;
  k.echoInterval = echo.stationIntervalSeconds;
  k.echoDuplicate = echo.duplicateMinutes;
  k.echoLength = echo.oneTransmission;
  k.echoBudget = echo.countBudget;
  const AirtimeSettings airtime = loadAirtimeSettings(settings);
  k.automaticAirtime =
      StationStyleAllowance{airtime.automaticMinutes, airtime.automaticWindowMinutes, airtime.automaticUnlimited};
  k.forwardingAirtime =
      StationStyleAllowance{airtime.forwardMinutes, airtime.forwardWindowMinutes, airtime.forwardUnlimited};
  // Only the exact word lifts the restriction; an absent or unknown value reads as 0.
  k.hfRule = settings.value(QStringLiteral("relaying/hf_automatic_traffic")).toString() ==
                     QLatin1String("no_restriction")
                 ? 1
                 : 0;
  k.mailbox = b("station/mailbox", true);
  k.acceptCustody = b("mail/accept_custody", true);
  k.mailAnnounce = i("mail/announce_rate_s", 120);
  k.mailRetention = i("mail/retention_hours", 168);
  k.libraryRate = i("library/min_interval_s", 10);
  k.libraryBudget = i("library/mb_per_day", 1);
  k.libraryMax = i("library/max_file_kb", 256);
  k.sounding = i("station/sounding_min", 0);
  k.wholeClearWait = i("channel/whole_clear_wait_s", 30);
  k.otherWaveforms = readOtherWaveforms(settings);
  return k;
}

void writeStationStyleKeys(QSettings& settings, const StationStyleKeys& keys, bool hx48Counts) {
  // Tests whether the row has a value, not whether the value is true: a row set to false is
  // written, an unset one leaves the key as it is.
  const auto put = [&settings](const char* key, const auto& value) {
    if (value) settings.setValue(QLatin1String(key), *value);
  };
  put("station/autoreply", keys.autoreply);
  // The answer and its limit are stored as a pair. When only one is given, the other is read from
  // the settings and written back, and a limit outside the accepted set becomes 5.
  if (keys.answerGroupReports || keys.groupReportLimit) {
    const bool answer = keys.answerGroupReports.value_or(
        settings.value(QStringLiteral("station/answer_group_signal_reports"), true).toBool());
    const int limit = keys.groupReportLimit.value_or(readGroupReportLimit(settings));
    settings.setValue(QStringLiteral("station/answer_group_signal_reports"), answer);
    settings.setValue(QStringLiteral("station/group_signal_report_limit_minutes"),
                      usableGroupReportLimit(limit) ? limit : 5);
  }
  put("station/answer_heard_list", keys.answerHeardList);
  put("station/answer_software_version", keys.answerSoftwareVersion);

  // Unset and 2 both leave these two false, so the stored forwarding switches stay as they are. A
  // mixture cannot be written from this row, since it does not say which switches were on.
  const bool carryAll = keys.carry == 1;
  const bool carryOff = keys.carry == 0;
  if (carryAll || carryOff || keys.relayHops || keys.answerRelayed) {
    // Asked before saveRelaySettings runs: afterwards, a key written by the save could not be told
    // from one that was already there.
    const bool hadHx48Key = settings.contains(QStringLiteral("relay/forward_hx48"));
    // Loaded whole, changed in the given rows and saved whole, so relay settings without a row
    // here keep their values. The echo and airtime blocks below work the same way.
    RelaySettings relay = loadRelaySettings(settings);
    if (carryAll || carryOff) {
      relay.forwardFsq = relay.forwardAx1200 = carryAll;
      // When HX48 does not count, a switch already in the file keeps its stored value.
      if (hx48Counts) relay.forwardHx48 = carryAll;
    }
    if (keys.relayHops) relay.maximumRelayHops = *keys.relayHops;
    if (keys.answerRelayed) relay.answerRelayed = *keys.answerRelayed;
    // An installation without HX48 keeps its file free of the HX48 key.
    const bool keepHx48Absent = !hx48Counts && !hadHx48Key;
    if (keepHx48Absent) relay.forwardHx48 = false;
    saveRelaySettings(settings, relay);
    if (keepHx48Absent) settings.remove(QStringLiteral("relay/forward_hx48"));
  }
  put("station/allow_relay", keys.allowRelay);

  if (keys.echoFor || keys.echoInterval || keys.echoDuplicate || keys.echoLength || keys.echoBudget) {
    EchoSettings echo = loadEchoSettings(settings);
    echo.echoFor = keys.echoFor.value_or(echo.echoFor);
    echo.stationIntervalSeconds = keys.echoInterval.value_or(echo.stationIntervalSeconds);
    echo.duplicateMinutes = keys.echoDuplicate.value_or(echo.duplicateMinutes);
    echo.oneTransmission = keys.echoLength.value_or(echo.oneTransmission);
    echo.countBudget = keys.echoBudget.value_or(echo.countBudget);
    saveEchoSettings(settings, echo);
  }

  if (keys.automaticAirtime || keys.forwardingAirtime) {
    AirtimeSettings airtime = loadAirtimeSettings(settings);
    if (const auto& a = keys.automaticAirtime) {
      airtime.automaticMinutes = a->minutes;
      airtime.automaticWindowMinutes = a->windowMinutes;
      airtime.automaticUnlimited = a->unlimited;
    }
    if (const auto& f = keys.forwardingAirtime) {
      airtime.forwardMinutes = f->minutes;
      airtime.forwardWindowMinutes = f->windowMinutes;
      airtime.forwardUnlimited = f->unlimited;
    }
    // Clamped once both allowances are in place, so the check sees the combination that is saved.
    clampAirtimeSettings(airtime);
    saveAirtimeSettings(settings, airtime);
  }

  if (keys.hfRule) {
    // Anything but 1 is stored as the restricting rule, which the loader reads back as 0.
    settings.setValue(QStringLiteral("relaying/hf_automatic_traffic"),
                      *keys.hfRule == 1 ? QStringLiteral("no_restriction") : QStringLiteral("follow_us_97_221"));
  }
  put("station/mailbox", keys.mailbox);
  put("mail/accept_custody", keys.acceptCustody);
  put("mail/announce_rate_s", keys.mailAnnounce);
  put("mail/retention_hours", keys.mailRetention);
  put("library/min_interval_s", keys.libraryRate);
  if (keys.libraryBudget) {
    settings.setValue(QStringLiteral("library/mb_per_day"), *keys.libraryBudget);
    // A budget without a file count would serve nothing, and the reverse
    // would count files nobody may fetch.
    const int files = settings.value(QStringLiteral("library/files_per_day"), 20).toInt();
    // With a budget of 1 and a stored count of 0 the count becomes 20; with a budget of 0 a count
    // of 20 becomes 0. A count that already fits, such as 5 beside a budget of 1, stays.
    if (*keys.libraryBudget > 0 && files < 1) settings.setValue(QStringLiteral("library/files_per_day"), 20);
    if (*keys.libraryBudget == 0 && files > 0) settings.setValue(QStringLiteral("library/files_per_day"), 0);
  }
  put("library/max_file_kb", keys.libraryMax);
  put("station/sounding_min", keys.sounding);
  // Written only when it differs from what a reader would get: with the key absent, 30 adds
  // nothing to the file, while 120 is stored.
  if (keys.wholeClearWait &&
      *keys.wholeClearWait != settings.value(QStringLiteral("channel/whole_clear_wait_s"), 30).toInt()) {
    settings.setValue(QStringLiteral("channel/whole_clear_wait_s"), *keys.wholeClearWait);
  }
  // Compared through the same reader as the load, so an absent key already counts as 2 and
  // choosing 2 leaves it absent.
  if (keys.otherWaveforms && *keys.otherWaveforms != readOtherWaveforms(settings)) {
    const int v = *keys.otherWaveforms;
    settings.setValue(QStringLiteral("multi_receive/other_waveforms"),
                      v == 0 ? QStringLiteral("off") : (v == 1 ? QStringLiteral("listen") : QStringLiteral("answer")));
  }
}

void writeStationStyle(QSettings& settings, StationStyle style, bool hx48Counts) {
  // Rows the style leaves open keep their stored values: after Careful, a relay hop limit of 3 is
  // still 3.
  writeStationStyleKeys(settings, stationStyleKeys(style), hx48Counts);
}

}  // namespace tandrel::desktop
