/*
 * Keeps the known callsigns as one JSON value in the settings and merges a settings page's edits
 * with entries that changed meanwhile. Reading and merging both finish by passing the list through
 * `KnownCallsignStore` with the learned cap, so callers get entries in the form that store gives
 * them. Reading is lenient: a value that is no array gives an empty list, and a bad field falls
 * back to zero or false without losing its entry. The label and time texts at the end are for
 * display only.
 */
#include "desktop/stores/memory/known_callsign_settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace tandrel::desktop {
namespace {

std::vector<KnownCallsignEntry> known_normalised(std::vector<KnownCallsignEntry> entries) {
  return KnownCallsignStore(std::move(entries), kKnownCallsignLearnedCap).entries();
}

QString known_local_time(std::int64_t ms, const char* pattern) {
  return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(), QString::fromLatin1(pattern));
}

}  // namespace

QByteArray knownCallsignValue(const std::vector<KnownCallsignEntry>& entries) {
  QJsonArray array;
  for (const KnownCallsignEntry& e : entries) {
    QJsonObject o;
    o.insert("callsign", QString::fromStdString(e.callsign));
    o.insert("source", static_cast<int>(e.source));
    o.insert("successful_receptions", QString::number(e.successful_receptions));
    o.insert("first_seen_ms", QString::number(e.first_seen_ms));
    o.insert("last_seen_ms", QString::number(e.last_seen_ms));
    o.insert("pinned", e.pinned);
    array.append(o);
  }
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::vector<KnownCallsignEntry> knownCallsignEntriesFromValue(const QByteArray& value) {
  const QJsonDocument doc = QJsonDocument::fromJson(value);
  if (!doc.isArray()) return {};
  std::vector<KnownCallsignEntry> entries;
  for (const QJsonValue& element : doc.array()) {
    if (!element.isObject()) continue;
    const QJsonObject o = element.toObject();
    KnownCallsignEntry e;
    e.callsign = o.value("callsign").toString().trimmed().toLower().toStdString();
    // An entry without a callsign has no identity to merge or look up by, so it is the one kind of
    // object that is dropped.
    if (e.callsign.empty()) continue;
    const QJsonValue source = o.value("source");
    const double n = source.isDouble() ? source.toDouble() : 0.0;
    // The range test comes before the cast because converting a double beyond the 64-bit range is
    // undefined. Fractions and huge values, such as 2.5 or 1e300, become source 0.
    const bool whole = std::isfinite(n) && std::trunc(n) == n && std::fabs(n) < 9.0e18;
    e.source = static_cast<KnownCallsignSource>(static_cast<std::uint8_t>(whole ? static_cast<std::int64_t>(n) : 0));
    bool ok = false;
    // The number must be a JSON string, as the writer makes it. A plain JSON number gives empty
    // text here, fails to parse and counts as 0, as do the times below.
    const qulonglong receptions = o.value("successful_receptions").toString().toULongLong(&ok);
    e.successful_receptions = ok ? receptions : 0;
    const qlonglong first = o.value("first_seen_ms").toString().toLongLong(&ok);
    e.first_seen_ms = ok ? first : 0;
    const qlonglong last = o.value("last_seen_ms").toString().toLongLong(&ok);
    e.last_seen_ms = ok ? last : 0;
    e.pinned = o.value("pinned").toBool(false);
    entries.push_back(std::move(e));
  }
  return known_normalised(std::move(entries));
}

void saveKnownCallsignEntries(QSettings& settings, const std::vector<KnownCallsignEntry>& entries) {
  settings.setValue(QString::fromLatin1(kKnownCallsignsKey), knownCallsignValue(entries));
  // Pushes the value to permanent storage now instead of leaving it to a later automatic sync.
  settings.sync();
}

std::vector<KnownCallsignEntry> loadKnownCallsignEntries(const QSettings& settings) {
  return knownCallsignEntriesFromValue(settings.value(QString::fromLatin1(kKnownCallsignsKey)).toByteArray());
}

// A three-way merge: `baseline` is the list the edits started from. Say the baseline has A and B,
// the page pinned A and deleted B, and `current` now has A with 7 receptions, B and a new C. The
// result has A pinned with its 7 receptions, no B, and C untouched.
std::vector<KnownCallsignEntry> reconcileKnownCallsignEntries(std::vector<KnownCallsignEntry> current,
                                                              const std::vector<KnownCallsignEntry>& baseline,
                                                              const std::vector<KnownCallsignEntry>& edited) {
  const auto has_call = [](const std::vector<KnownCallsignEntry>& list, const std::string& call) {
    return std::any_of(list.begin(), list.end(), [&](const KnownCallsignEntry& e) { return e.callsign == call; });
  };
  for (const KnownCallsignEntry& b : baseline) {
    // Only calls that were in the baseline can count as deleted; one that appeared in `current`
    // since then is kept.
    if (has_call(edited, b.callsign)) continue;
    std::erase_if(current, [&](const KnownCallsignEntry& e) { return e.callsign == b.callsign; });
  }
  for (const KnownCallsignEntry& e : edited) {
    const auto base = std::find_if(baseline.begin(), baseline.end(),
                                   [&](const KnownCallsignEntry& b) { return b.callsign == e.callsign; });
    // An entry left alone on the page must not overwrite newer values in `current`, nor bring back
    // a call that has gone from it.
    if (base != baseline.end() && *base == e) continue;
    const auto now = std::find_if(current.begin(), current.end(),
                                  [&](const KnownCallsignEntry& c) { return c.callsign == e.callsign; });
    if (now != current.end()) {
      // Only the source and the pin are taken from the page; the reception count and times in
      // `current` may be newer.
      now->source = e.source;
      now->pinned = e.pinned;
    } else {
      current.push_back(e);
    }
  }
  return known_normalised(std::move(current));
}

QString knownCallsignSourceLabel(KnownCallsignSource source) {
  // Switches on the number because a stored source may match no named value; 7, say, gets the
  // default label.
  switch (static_cast<std::uint8_t>(source)) {
    case 0:
      return QCoreApplication::translate("QObject", "Added by you");
    case 1:
      return QCoreApplication::translate("QObject", "Learned (checksum verified)");
    default:
      return QCoreApplication::translate("QObject", "Learned");
  }
}

QString knownCallsignLastValidatedText(std::int64_t ms) {
  if (ms <= 0) return QCoreApplication::translate("QObject", "Not yet");
  return known_local_time(ms, "MMM d hh:mm");
}

QString knownCallsignLastValidatedTip(std::int64_t ms) {
  if (ms <= 0) return {};
  return known_local_time(ms, "d MMM yyyy hh:mm:ss");
}

}  // namespace tandrel::desktop
