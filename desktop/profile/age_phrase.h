#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

namespace tandrel::desktop {

// Time texts shared by every page, so one moment reads the same everywhere.
// The caller passes "now", so a whole screen renders against one instant.
// A time that is invalid or at 0 ms since the epoch is unknown.

// "d MMM hh:mm (5 minutes ago)", for the network map; a time ahead of now
// reads "d MMM hh:mm (clock was ahead)".
QString agePhrase(const QDateTime& when, const QDateTime& now);
// "3 h 5 min ago", for presence, heard and route texts; a time ahead of now
// reads "(clock was ahead)", as agePhrase's does.
QString elapsedPhrase(const QDateTime& when, const QDateTime& now);
// Short local stamp for list rows: "14:05", "Yesterday 14:05", "3 Mar 14:05".
QString calendarStamp(const QDateTime& when, const QDateTime& now);
// Stamp for a reader or dialog header: "Today 14:05", "Tue 3 Mar 14:05".
QString headerStamp(const QDateTime& when, const QDateTime& now);
// Heading of a day group in threads and feeds.
QString dayHeading(const QDate& day, const QDate& today);
// Complete local timestamp for tool tips.
QString fullTimestamp(const QDateTime& when);
// The local midnight after when: the next moment calendarStamp's text changes.
QDateTime calendarStampChangesAt(const QDateTime& when);

// The unit phrases behind the relative texts, for positive seconds:
// span counts one unit in words ("2 hours"), compactSpan at least a minute
// in short units ("1 h 30 min").
QString span(qint64 seconds);
QString compactSpan(qint64 seconds);

}  // namespace tandrel::desktop
