/*
 * Pins down the wording of ages and time stamps, from a bare count of seconds up to headings for
 * whole days. Relative texts take the present moment as an argument, so the tests pass a fixed
 * noon and no result hangs on the real clock. Most tests walk a table whose rows sit on either
 * side of a change of unit or wording. Where a row table streams its input after the check, a
 * failure names the row.
 */
#include "desktop/profile/age_phrase.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace tandrel::desktop;

// Local noon on a mid-year day: far from any midnight or year end.
QDateTime ageNoon() { return QDateTime(QDate(2026, 6, 17), QTime(12, 0), Qt::LocalTime); }

// One unit is kept and the rest cut off: 150 s gives 2 minutes. Seconds run to 89 and minutes to
// 89 (5399 s), so the larger unit starts at one and a half of itself, while hours run to 47 and
// days start at 2.
TEST(AgePhrase, SpanCountsOneUnitInWords) {
  const std::vector<std::pair<qint64, QString>> cases = {
      {1, "1 second"},   {5, "5 seconds"},    {89, "89 seconds"},  {90, "1 minute"},
      {150, "2 minutes"}, {5399, "89 minutes"}, {5400, "1 hour"},   {172799, "47 hours"},
      {172800, "2 days"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(span(s), text) << s;
}

// Here a second unit is added unless it is zero: 5400 s is 1 h 30 min, but 3600 s is just 1 h.
// From seven days the hours go too, so 694800 s, which is 8 days and 1 hour, reads 8 d.
TEST(AgePhrase, CompactSpanUsesShortUnits) {
  const std::vector<std::pair<qint64, QString>> cases = {
      {60, "1 min"},      {3599, "59 min"},     {3600, "1 h"},        {5400, "1 h 30 min"},
      {86399, "23 h 59 min"}, {86400, "1 d"},   {90000, "1 d 1 h"},  {172800, "2 d"},
      {604799, "6 d 23 h"}, {604800, "7 d"},    {694800, "8 d"},
  };
  for (const auto& [s, text] : cases) EXPECT_EQ(compactSpan(s), text) << s;
}

// The two phrases have different thresholds. The stamped one counts from 5 s, the elapsed one says
// "just now" up to 59 s and also forgives a time up to 5 s ahead.
TEST(AgePhrase, RelativeTextsAroundNow) {
  const QDateTime now = ageNoon();
  const QString stamp = now.toString("d MMM hh:mm");
  struct Case {
    qint64 age;  // seconds before now; negative is ahead
    QString agePhraseText;
    QString elapsed;
  };
  const std::vector<Case> cases = {
      {0, "just now", "just now"},
      {4, "just now", "just now"},
      {-4, "just now", "just now"},
      {5, "5 seconds ago", "just now"},
      {-3, "just now", "just now"},
      // Ahead of the clock: said once, with no count that shrinks or
      // grows as the clock is put right.
      {-5, "clock was ahead", "just now"},
      {-6, "clock was ahead", "(clock was ahead)"},
      {-30, "clock was ahead", "(clock was ahead)"},
      {-59, "clock was ahead", "(clock was ahead)"},
      {-150, "clock was ahead", "(clock was ahead)"},
      {-364 * 86400, "clock was ahead", "(clock was ahead)"},
      {59, "59 seconds ago", "just now"},
      {60, "60 seconds ago", "1 min ago"},
      {5400, "1 hour ago", "1 h 30 min ago"},
      {200000, "2 days ago", "2 d 7 h ago"},
  };
  for (const Case& c : cases) {
    // The sign is turned round, so an age of -30 gives a time 30 s after now.
    const QDateTime when = now.addSecs(-c.age);
    EXPECT_EQ(agePhrase(when, now), when.toString("d MMM hh:mm") + " (" + c.agePhraseText + ")")
        << c.age;
    EXPECT_EQ(elapsedPhrase(when, now), c.elapsed) << c.age;
  }
  EXPECT_TRUE(agePhrase(now, now).startsWith(stamp));
}

// 09:30 at one hour east is 08:30 UTC, three and a half hours before now: the age compares
// instants, while the stamp keeps the clock reading it was given.
TEST(AgePhrase, AgePhraseStampKeepsTheTimesOwnZone) {
  const QDateTime now = QDateTime(QDate(2026, 6, 17), QTime(12, 0), Qt::UTC);
  const QDateTime when = QDateTime(QDate(2026, 6, 17), QTime(9, 30), Qt::OffsetFromUTC, 3600);
  EXPECT_EQ(agePhrase(when, now), "17 Jun 09:30 (3 hours ago)");
}

TEST(AgePhrase, UnknownTimesSayNothingOfAge) {
  const QDateTime now = ageNoon();
  // The epoch counts as unknown just like a null time, so a zero timestamp never shows as a date
  // in 1970.
  for (const QDateTime& when : {QDateTime(), QDateTime::fromMSecsSinceEpoch(0)}) {
    EXPECT_EQ(agePhrase(when, now), "time unknown");
    EXPECT_EQ(elapsedPhrase(when, now), "time unknown");
    EXPECT_EQ(fullTimestamp(when), "time unknown");
    EXPECT_EQ(calendarStamp(when, now), QString(QChar(0x2014)));
    EXPECT_EQ(headerStamp(when, now), QString(QChar(0x2014)));
  }
}

TEST(AgePhrase, StampsByLocalDay) {
  const QDateTime now = ageNoon();
  struct Case {
    QDateTime when;
    QString calendar;
    QString header;
  };
  // Days are compared by calendar date, not by 24 hours: 23:58 the evening before is only about
  // twelve hours old and is already "Yesterday". In another year the header gives the year in
  // place of the weekday.
  const std::vector<Case> cases = {
      {now.addSecs(-3600), "11:00", "Today 11:00"},
      {QDateTime(QDate(2026, 6, 16), QTime(23, 58), Qt::LocalTime), "Yesterday 23:58", "Tue 16 Jun 23:58"},
      {QDateTime(QDate(2026, 3, 3), QTime(7, 5), Qt::LocalTime), "3 Mar 07:05", "Tue 3 Mar 07:05"},
      {QDateTime(QDate(2025, 12, 31), QTime(22, 0), Qt::LocalTime), "31 Dec 2025 22:00", "31 Dec 2025 22:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calendarStamp(c.when, now), c.calendar);
    EXPECT_EQ(headerStamp(c.when, now), c.header);
  }
  // Yesterday across a new year: the header has no "yesterday" form.
  const QDateTime newYear(QDate(2026, 1, 1), QTime(9, 0), Qt::LocalTime);
  const QDateTime eve(QDate(2025, 12, 31), QTime(21, 15), Qt::LocalTime);
  EXPECT_EQ(calendarStamp(eve, newYear), "Yesterday 21:15");
  EXPECT_EQ(headerStamp(eve, newYear), "31 Dec 2025 21:15");
}

// A day ahead of today gets the plain weekday form, as does one two days back.
TEST(AgePhrase, DayHeadingsNameTodayAndYesterday) {
  const QDate today(2026, 6, 17);
  EXPECT_EQ(dayHeading(today, today), QString::fromUtf8("Today — 17 Jun 2026"));
  EXPECT_EQ(dayHeading(today.addDays(-1), today), QString::fromUtf8("Yesterday — 16 Jun 2026"));
  EXPECT_EQ(dayHeading(today.addDays(-2), today), "Mon 15 Jun 2026");
  EXPECT_EQ(dayHeading(today.addDays(1), today), "Thu 18 Jun 2026");
}

TEST(AgePhrase, FullTimestampIsLocal) {
  const QDateTime when(QDate(2026, 6, 17), QTime(8, 9, 10), Qt::LocalTime);
  // The time goes in as UTC and must come out in local time, with the zone at the end.
  EXPECT_EQ(fullTimestamp(when.toUTC()), when.toString("ddd d MMM yyyy HH:mm:ss t"));
  EXPECT_TRUE(fullTimestamp(when).startsWith("Wed 17 Jun 2026 08:09:10 "));
}

TEST(AgePhrase, StampChangesAtTheNextLocalMidnight) {
  const QDateTime late(QDate(2026, 6, 17), QTime(23, 59), Qt::LocalTime);
  const QDateTime midnight = calendarStampChangesAt(late);
  EXPECT_EQ(midnight, QDateTime(QDate(2026, 6, 18), QTime(0, 0), Qt::LocalTime));
  // One minute before midnight leaves 60 s, and noon of the same day leads to the same midnight.
  EXPECT_EQ(late.secsTo(midnight), 60);
  EXPECT_EQ(calendarStampChangesAt(ageNoon()), midnight);
}

}  // namespace
