/*
 * Turns the heard stations into a sorted list of distinct names in capitals and adds it to a combo
 * box, leaving out the user's own station.
 */
#include "desktop/pages/inbox/heard_station_picker.h"

#include <QComboBox>

#include <set>

#include "desktop/engine/views/mail_view.h"

namespace tandrel::desktop {

QList<QString> heard_station_choices(const MailView& controller, const QString& own) {
  const QString ownKey = own.trimmed().toLower();
  std::set<QString> names;  // QString orders by UTF-16 code unit
  for (const HeardStation& station : controller.heardStations()) {
    const QString name = QString::fromStdString(station.display).trimmed().toUpper();
    // Compared in lower case on both sides, so the case of own does not matter; a blank own
    // excludes nobody.
    if (name.isEmpty() || (!ownKey.isEmpty() && name.toLower() == ownKey)) continue;
    names.insert(name);
  }
  return QList<QString>(names.begin(), names.end());
}

void populate_stations(QComboBox* box, const MailView& controller, const QString& own) {
  if (box) box->addItems(heard_station_choices(controller, own));
}

}  // namespace tandrel::desktop
