#pragma once

// The heard stations every station box of the mail pages offers.

#include <QList>
#include <QString>

class QComboBox;

namespace tandrel::desktop {

class MailView;

QList<QString> heard_station_choices(const MailView& controller, const QString& own);
void populate_stations(QComboBox* box, const MailView& controller, const QString& own);

}  // namespace tandrel::desktop
