/*
 * Reduces a station name to one upper-case callsign: the longest callsign-like part between
 * slashes is chosen, then everything from its first hyphen on is cut.
 */
#include "desktop/app/base_callsign.h"

#include <QStringList>

namespace tandrel::desktop {
namespace {

bool callsign_shaped(const QString& part) {
  if (part.size() < 3) return false;
  bool letter = false;
  bool digit = false;
  for (const QChar c : part) {
    letter = letter || c.isLetter();
    digit = digit || c.isDigit();
  }
  return letter && digit;
}

}  // namespace

QString base_callsign(const QString& name) {
  const QString text = name.trimmed().toUpper();
  const QStringList parts = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString chosen = text;
  if (parts.size() >= 2) {
    // When no part looks like a callsign, the first one stands.
    chosen = parts.front();
    qsizetype best = -1;
    for (const QString& part : parts) {
      // Only a longer part replaces the choice, so the first of equals stays: EA8 (3) gives way to
      // N0CALL (6), and P is too short to count.
      if (callsign_shaped(part) && part.size() > best) {
        chosen = part;
        best = part.size();
      }
    }
  }
  const qsizetype hyphen = chosen.indexOf(QLatin1Char('-'));
  if (hyphen >= 0) chosen.truncate(hyphen);
  return chosen.trimmed();
}

}  // namespace tandrel::desktop
