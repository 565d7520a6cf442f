/*
 * Turns moments and lengths of time into translated text. The relative phrases take the seconds
 * from the moment to the caller's now and pass them to span or compactSpan, while the stamps and
 * headings compare calendar dates. Functions that word a single moment first turn an unknown one
 * into a fixed text or a dash. Nothing here reads the clock, and the calls need no order.
 */
#include "desktop/profile/age_phrase.h"

#include <QCoreApplication>
#include <QTime>

namespace tandrel::desktop {

namespace {

QString ageTr(const char* text) { return QCoreApplication::translate("agePhrase", text); }

bool ageUnknown(const QDateTime& when) { return !when.isValid() || when.toMSecsSinceEpoch() == 0; }

QString counted(qint64 n, const char* singular, const char* plural) {
  // Only exactly 1 takes the singular, so 0 reads "0 seconds".
  return ageTr("%1 %2").arg(n).arg(ageTr(n == 1 ? singular : plural));
}

// A time ahead of the clock says so, and only that: a count of days "in the
// future" grows as the clock is put right and tells nothing of when.
QString clockWasAhead() { return ageTr("clock was ahead"); }

const QString& ageNoStamp() {
  static const QString dash(QChar(0x2014));
  return dash;
}

}  // namespace

// Each unit runs on past its first whole step, and the division drops the rest: 89 gives "89
// seconds", 90 gives "1 minute", 5400 gives "1 hour", and days start at 172800 with "2 days".
QString span(qint64 s) {
  if (s < 90) return counted(s, "second", "seconds");
  if (s < 5400) return counted(s / 60, "minute", "minutes");
  if (s < 172800) return counted(s / 3600, "hour", "hours");
  return counted(s / 86400, "day", "days");
}

QString compactSpan(qint64 s) {
  const qint64 m = s / 60;
  const qint64 h = s / 3600;
  const qint64 d = s / 86400;
  // Under a minute this gives "0 min"; elapsedPhrase answers "just now" before it gets that far.
  if (s < 3600) return ageTr("%1 min").arg(m);
  if (s < 86400) {
    // 7200 s is 120 minutes and reads "2 h"; 5400 s is 90 minutes and reads "1 h 30 min".
    if (m % 60 == 0) return ageTr("%1 h").arg(h);
    return ageTr("%1 h %2 min").arg(h).arg(m % 60);
  }
  // Hours are named only within the first week: 100000 s is 27 hours and reads "1 d 3 h", while
  // from 604800 s on only days are given.
  if (s < 604800 && h % 24 != 0) return ageTr("%1 d %2 h").arg(d).arg(h % 24);
  return ageTr("%1 d").arg(d);
}

QString agePhrase(const QDateTime& when, const QDateTime& now) {
  if (ageUnknown(when)) return ageTr("time unknown");
  const qint64 age = when.secsTo(now);
  QString relative;
  // secsTo is negative when the time lies ahead of now; four seconds either way still count as
  // now.
  if (age >= -4 && age <= 4) {
    relative = ageTr("just now");
  } else if (age < 0) {
    relative = clockWasAhead();
  } else {
    relative = ageTr("%1 ago").arg(span(age));
  }
  // The stamp stays in the time's own zone: the map shows what was heard.
  return ageTr("%1 (%2)").arg(when.toString(QStringLiteral("d MMM hh:mm")), relative);
}

QString elapsedPhrase(const QDateTime& when, const QDateTime& now) {
  if (ageUnknown(when)) return ageTr("time unknown");
  const qint64 age = when.secsTo(now);
  // This has to come before the next test, which would take any negative age for "just now".
  if (age < -5) return ageTr("(%1)").arg(clockWasAhead());
  if (age < 60) return ageTr("just now");
  return ageTr("%1 ago").arg(compactSpan(age));
}

QString calendarStamp(const QDateTime& when, const QDateTime& now) {
  if (ageUnknown(when)) return ageNoStamp();
  const QDateTime local = when.toLocalTime();
  const QDate today = now.toLocalTime().date();
  const QString t = local.toString(QStringLiteral("HH:mm"));
  if (local.date() == today) return t;
  // The date decides, not the hours passed: 23:59 seen at 00:01 is already yesterday. Testing this
  // before the year also keeps 31 December as "Yesterday" on 1 January.
  if (local.date() == today.addDays(-1)) return ageTr("Yesterday %1").arg(t);
  if (local.date().year() == today.year()) {
    return ageTr("%1 %2").arg(local.toString(QStringLiteral("d MMM")), t);
  }
  return ageTr("%1 %2").arg(local.toString(QStringLiteral("d MMM yyyy")), t);
}

QString headerStamp(const QDateTime& when, const QDateTime& now) {
  if (ageUnknown(when)) return ageNoStamp();
  const QDateTime local = when.toLocalTime();
  const QDate today = now.toLocalTime().date();
  const QString t = local.toString(QStringLiteral("HH:mm"));
  // Unlike calendarStamp, yesterday has no word of its own here and shows its weekday and date.
  if (local.date() == today) return ageTr("Today %1").arg(t);
  if (local.date().year() == today.year()) {
    return ageTr("%1 %2").arg(local.toString(QStringLiteral("ddd d MMM")), t);
  }
  return ageTr("%1 %2").arg(local.toString(QStringLiteral("d MMM yyyy")), t);
}

QString dayHeading(const QDate& day, const QDate& today) {
  const QString d = day.toString(QStringLiteral("d MMM yyyy"));
  if (day == today) return ageTr("Today — %1").arg(d);
  if (day == today.addDays(-1)) return ageTr("Yesterday — %1").arg(d);
  return day.toString(QStringLiteral("ddd d MMM yyyy"));
}

QString fullTimestamp(const QDateTime& when) {
  if (ageUnknown(when)) return ageTr("time unknown");
  return when.toLocalTime().toString(QStringLiteral("ddd d MMM yyyy HH:mm:ss t"));
}

QDateTime calendarStampChangesAt(const QDateTime& when) {
  // Goes by the calendar rather than adding 24 hours, as a day on which the clocks change is
  // shorter or longer.
  return when.toLocalTime().date().addDays(1).startOfDay(Qt::LocalTime);
}

}  // namespace tandrel::desktop
