#include "desktop/profile/callsign_list.h"

#include <QRegularExpression>
#include <QStringList>

namespace tandrel::desktop {

namespace {

// N0CALL-7 gives N0CALL; a leading '-' or a suffix that is not one or two
// digits is kept, so such a text is compared whole.
QString sharedFilesWithoutSsid(const QString& callsign) {
  const qsizetype dash = callsign.lastIndexOf(QLatin1Char('-'));
  if (dash < 1) return callsign;
  const QString rest = callsign.mid(dash + 1);
  if (rest.isEmpty() || rest.size() > 2) return callsign;
  for (const QChar c : rest) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return callsign;
  }
  return callsign.left(dash);
}

}  // namespace

bool callsignListMatches(const QString& list, const QString& station) {
  const QString who = station.trimmed().toLower();
  if (who.isEmpty()) return false;
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  const QString whoBase = sharedFilesWithoutSsid(who);
  const QStringList entries = list.toLower().split(separators, Qt::SkipEmptyParts);
  for (const QString& entry : entries) {
    if (entry == sharedFilesWithoutSsid(entry)) {
      if (entry == whoBase) return true;
    } else if (entry == who) {
      return true;
    }
  }
  return false;
}

}  // namespace tandrel::desktop
