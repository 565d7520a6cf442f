/*
 * Carries the station's identity between the settings file, the operator's fields and the core
 * rules. The core normalizes, validates and composes the names; the code here converts to its
 * types, puts its problem numbers into sentences, and reads and writes the keys. Saving stores
 * both the separate parts and the names composed from them, while loading prefers the parts and
 * takes the names apart only when station/base is absent. refuseUnreadableCallsign has to run
 * before a load if a damaged callsign is not to reach the identity.
 */
#include "desktop/profile/station_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>

#include "core/ax25/ax25_frame.h"
#include "core/station/station_identity.h"

namespace tandrel::desktop {

namespace {

Q_LOGGING_CATEGORY(lcStationIdentity, "keldrin.station_identity")

namespace core = tandrel::station_identity;

std::string identityUtf8(const QString& text) { return text.toUtf8().toStdString(); }
QString identityText(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

QString normalized(const QString& text) { return identityText(core::normalized(identityUtf8(text))); }
QString normalized_suffix(const QString& text) { return identityText(core::normalized_suffix(identityUtf8(text))); }

// The core works on UTF-8 std::string, so the identity is converted afresh on each call. No
// composed name is cached, and a changed field shows in the next fsqIdentity or axSource.
core::StationIdentity toCore(const StationIdentity& identity) {
  core::StationIdentity c;
  c.base = identityUtf8(identity.base);
  c.suffix = identityUtf8(identity.suffix);
  // A negative SSID turns into a large one, which validation reports.
  c.ssid = static_cast<std::uint32_t>(identity.axSsid);
  c.fsq_name_uses_ssid = identity.fsqNameUsesSsid;
  return c;
}

}  // namespace

QString StationIdentity::fsqIdentity() const { return identityText(toCore(*this).fsq_identity()); }

QString StationIdentity::axSource() const { return identityText(toCore(*this).ax_source()); }

QString StationIdentity::identityFor(RadioTechnology technology) const {
  // Ax1200 alone uses the AX.25 source; any other technology gets the FSQ name.
  return technology == RadioTechnology::Ax1200 ? axSource() : fsqIdentity();
}

bool StationIdentity::isEmpty() const { return toCore(*this).empty(); }

StationIdentityProblem validate_station_identity(const StationIdentity& identity) {
  const int value = static_cast<int>(core::validate_station_identity(toCore(identity)));
  // The core's result crosses over by number, so both enums must keep the same order. A number
  // outside 0 to 8 becomes BaseEmpty, so a problem not known here still counts as a problem and
  // never as None.
  if (value < 0 || value > 8) return StationIdentityProblem::BaseEmpty;
  return static_cast<StationIdentityProblem>(value);
}

QString describe_station_identity_problem(StationIdentityProblem problem) {
  // Indexed by the problem's number: a sentence moved or inserted here must move with its
  // enumerator, and the upper bound checked below must follow the table's length.
  static const char* const kSentences[] = {
      "",
      "Your callsign identifies every transmission — Keldrin cannot put a station on the air without one.",
      "That is not a callsign Keldrin can put on the air. Letters and digits, with at least one digit — N0CALL, Q9ABC.",
      "AX1200 carries at most six letters or digits in a callsign, and nothing else. FSQ and HX48 would accept this "
      "one; packet cannot.",
      "The callsign box holds the callsign alone. A tag such as /CRB goes in the suffix box below it, and a packet SSID "
      "such as -7 is picked from the AX1200 SSID list.",
      "A packet SSID such as -7 is not an FSQ suffix. Pick it from the AX1200 SSID list, and choose \"Same as AX1200\" "
      "to use it on FSQ and HX48 too.",
      "An FSQ suffix is unaccented letters A–Z and digits — P, CRB, or CRB/P for more than one. Packet and HX48 carry "
      "nothing else.",
      "Your callsign and suffix together must fit 15 characters — that is all another station can name as an FSQ relay "
      "hop. Shorten the suffix.",
      "An AX.25 SSID runs from 1 to 15, or none at all.",
  };
  const int value = static_cast<int>(problem);
  if (value <= 0 || value > 8) return {};
  return QCoreApplication::translate("StationIdentity", kSentences[value]);
}

void save_station_identity(QSettings& settings, const StationIdentity& identity) {
  StationIdentity copy = identity;
  // Normalized before anything is written, so the composed names stored under station/mycall and
  // ax1200/source come from the same text as the stored parts.
  copy.base = normalized(identity.base);
  copy.suffix = normalized_suffix(identity.suffix);
  settings.setValue(QStringLiteral("station/base"), copy.base);
  settings.setValue(QStringLiteral("station/suffix"), copy.suffix);
  settings.setValue(QStringLiteral("ax1200/ssid"), copy.axSsid);
  settings.setValue(QStringLiteral("station/fsq_name_uses_ssid"), copy.fsqNameUsesSsid);
  settings.setValue(QStringLiteral("station/mycall"), copy.fsqIdentity());
  settings.setValue(QStringLiteral("ax1200/source"), copy.axSource());
}

StationIdentity load_station_identity(const QSettings& settings) {
  StationIdentity identity;
  QString named = settings.value(QStringLiteral("station/base")).toString().trimmed();
  // This fallback serves only the default of the flag below. With no callsign under either key the
  // default is true; with one stored but no flag it is false, so an existing station's FSQ name
  // does not gain an SSID by itself.
  if (named.isEmpty()) named = settings.value(QStringLiteral("station/mycall")).toString().trimmed();
  identity.fsqNameUsesSsid = settings.value(QStringLiteral("station/fsq_name_uses_ssid"), named.isEmpty()).toBool();

  // Presence decides, not content: a station/base that is there but empty still selects this form,
  // and the older keys are not consulted.
  if (settings.contains(QStringLiteral("station/base"))) {
    identity.base = normalized(settings.value(QStringLiteral("station/base")).toString());
    identity.suffix = normalized_suffix(settings.value(QStringLiteral("station/suffix")).toString());
    identity.axSsid = settings.value(QStringLiteral("ax1200/ssid"), 0).toInt();
    return identity;
  }

  // The older form: one callsign text and one AX.25 source text.
  const QString mycall = normalized(settings.value(QStringLiteral("station/mycall")).toString());
  const qsizetype slash = mycall.indexOf(QLatin1Char('/'));
  link::ax25::Ax25Address address;
  // Split only when the text before the first slash parses as an AX.25 address; the parsed address
  // itself is not used. N0CALL/CRB/P gives the base N0CALL and the suffix text CRB/P. Otherwise
  // the whole text stays in the base, where validation can judge it.
  if (slash > 0 && link::ax25::Ax25Address::parse(identityUtf8(mycall.left(slash)), address)) {
    identity.base = mycall.left(slash);
    identity.suffix = normalized_suffix(mycall.mid(slash + 1));
  } else {
    identity.base = mycall;
  }

  const QString source = normalized(settings.value(QStringLiteral("ax1200/source")).toString());
  const qsizetype dash = source.lastIndexOf(QLatin1Char('-'));
  if (dash > 0) {
    const QString rest = source.mid(dash + 1);
    bool ok = false;
    const int ssid = rest.toInt(&ok, 10);
    // toInt also takes a sign, so +7 would pass as 7; requiring plain digits refuses it. The
    // condition below also refuses a leading zero such as 07 and anything outside 1 to 15.
    const bool digits = !rest.isEmpty() && std::all_of(rest.cbegin(), rest.cend(), [](QChar c) {
      return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (ok && digits && !rest.startsWith(QLatin1Char('0')) && ssid >= 1 && ssid <= 15) {
      // The SSID counts only for the callsign just loaded: with the base N0CALL, a source N0CALL-7
      // sets 7, while Q9ABC-7 leaves 0 and is logged.
      if (source.left(dash).compare(identity.base, Qt::CaseInsensitive) == 0) {
        identity.axSsid = ssid;
      } else {
        qCInfo(lcStationIdentity).noquote()
            << "station identity: ignoring the SSID in the stored" << "ax1200/source" << "=" << ('"' + source + '"')
            << "- it belongs to another callsign, and this station is" << ('"' + identity.base + '"');
      }
    }
  }
  return identity;
}

bool refuseUnreadableCallsign(QSettings& settings, QString* warning) {
  static const char* const kCallsignKeys[] = {"station/base", "station/mycall", "ax1200/source"};
  bool unreadable = false;
  for (const char* key : kCallsignKeys) {
    // Decoding puts U+FFFD where bytes were not valid UTF-8, so one such character in one of the
    // three texts is enough to refuse them all.
    unreadable = unreadable || settings.value(QLatin1String(key)).toString().contains(QChar::ReplacementCharacter);
  }
  if (!unreadable) return false;
  const QString file = settings.fileName();
  const QString kept = file + QStringLiteral(".invalid-callsign");
  // An earlier copy is the older, so the first is never replaced.
  const bool copied = QFileInfo::exists(kept) || QFile::copy(file, kept);
  // Must come after the copy, since the sync below writes the file without these keys. They go
  // even when no copy could be made; the warning then does not mention one.
  for (const char* key : kCallsignKeys) settings.remove(QLatin1String(key));
  settings.sync();
  if (warning) {
    const QString sentence = describe_station_identity_problem(StationIdentityProblem::BaseNotCallsign);
    *warning = copied ? QCoreApplication::translate("StationIdentity",
                                                    "The callsign saved in %1 is not readable text and was ignored. "
                                                    "%2 The file as it was is kept as %3.")
                            .arg(QDir::toNativeSeparators(file), sentence, QDir::toNativeSeparators(kept))
                      : QCoreApplication::translate("StationIdentity",
                                                    "The callsign saved in %1 is not readable text and was ignored. "
                                                    "%2")
                            .arg(QDir::toNativeSeparators(file), sentence);
  }
  return true;
}

}  // namespace tandrel::desktop
