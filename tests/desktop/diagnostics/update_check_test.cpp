// The update check's decision, status sentence and stored keys.

#include "desktop/diagnostics/update_check.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/diagnostics/local_feed.h"
#include "tests/support/qstring_print.h"

namespace {

using namespace tandrel::desktop;

// Runs the update check's free functions against a real INI file in a temporary directory and
// compares what they return, store and signal. The fixture below fills such a file from a map of
// keys, and the table tests build a new one for each case, so no key leaks from one case to the
// next. The decision and the status sentence take the current time as an argument, which keeps the
// boundary cases exact. The saving test instead keeps one file throughout, because its steps build
// on each other and on a running count of change signals.
class UpdateSettingsFile {
 public:
  explicit UpdateSettingsFile(const std::map<QString, QVariant>& stored = {})
      : settings_(dir_.filePath("tandrel.ini"), QSettings::IniFormat) {
    for (const auto& [key, value] : stored) settings_.setValue(key, value);
  }
  QSettings& settings() { return settings_; }

 private:
  // Declared before settings_, which takes its path from here. Destruction runs the other way
  // round, so QSettings writes out its pending values while the directory still exists.
  QTemporaryDir dir_;
  QSettings settings_;
};

const QDateTime kNow(QDate(2026, 3, 14), QTime(12, 0, 0), Qt::UTC);

// Gives the stored form of a time, whole seconds with a Z: kNow becomes 2026-03-14T12:00:00Z.
QString isoUtc(const QDateTime& when) { return when.toUTC().toString(Qt::ISODate); }

// Several cases meet more than one condition, which is what pins the order: isolation wins over a
// stored yes, a missing answer wins over a switch that is on, and the time of the last check
// counts only after both.
TEST(UpdateCheckDecision, InTheOrderItIsTested) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> stored;
    bool isolated;
    UpdateCheckDecision expected;
  };
  // The keys are spelled out here, so a key renamed in the code under test makes cases fail rather
  // than silently dropping stored answers.
  const QString answered = QStringLiteral("updates/question_answered");
  const QString on = QStringLiteral("updates/check_on_start");
  const QString last = QStringLiteral("updates/last_check_time");
  // The interval is one day with its end included: a check at 12:00:01 the day before is 86399 s
  // old and still recent, one at 12:00:00 is 86400 s old and due again. A time in the future or
  // one that cannot be read does not hold the check back. A missing check_on_start counts as on.
  const std::vector<Case> cases = {
      {"isolated before any key", {{answered, true}, {on, true}}, true, UpdateCheckDecision::TestIsolated},
      {"fresh profile", {}, false, UpdateCheckDecision::NotAnswered},
      {"unanswered although on", {{on, true}}, false, UpdateCheckDecision::NotAnswered},
      {"answered no", {{answered, true}, {on, false}}, false, UpdateCheckDecision::TurnedOff},
      {"never checked", {{answered, true}}, false, UpdateCheckDecision::Go},
      {"86399 s ago", {{answered, true}, {last, isoUtc(kNow.addSecs(-86399))}}, false,
       UpdateCheckDecision::CheckedRecently},
      {"86400 s ago", {{answered, true}, {last, isoUtc(kNow.addSecs(-86400))}}, false, UpdateCheckDecision::Go},
      {"an hour ahead", {{answered, true}, {last, isoUtc(kNow.addSecs(3600))}}, false, UpdateCheckDecision::Go},
      {"just now", {{answered, true}, {last, isoUtc(kNow)}}, false, UpdateCheckDecision::CheckedRecently},
      {"malformed time", {{answered, true}, {last, "yesterday"}}, false, UpdateCheckDecision::Go},
  };
  for (const Case& c : cases) {
    UpdateSettingsFile file(c.stored);
    EXPECT_EQ(decideUpdateCheck(file.settings(), kNow, c.isolated), c.expected) << c.name;
  }
}

TEST(UpdateCheckDecision, IsolationOnlyForExactlyOne) {
  const QByteArray saved = qgetenv("KELDRIN_TEST_ISOLATE");
  // qgetenv returns an empty array both for an absent variable and for an empty one, so presence
  // is kept separately for the restore.
  const bool had = qEnvironmentVariableIsSet("KELDRIN_TEST_ISOLATE");
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, isolated] : cases) {
    if (value) {
      qputenv("KELDRIN_TEST_ISOLATE", value);
    } else {
      qunsetenv("KELDRIN_TEST_ISOLATE");
    }
    EXPECT_EQ(updateCheckTestIsolated(), isolated) << (value ? value : "absent");
    EXPECT_EQ(updateQuestionApplies(), !isolated) << (value ? value : "absent");
  }
  // Puts the variable back for later tests in this process. The loop uses EXPECT, not ASSERT, so a
  // failed case still gets here.
  if (had) {
    qputenv("KELDRIN_TEST_ISOLATE", saved);
  } else {
    qunsetenv("KELDRIN_TEST_ISOLATE");
  }
}

TEST(UpdateCheckStatus, SentenceByStateAndTime) {
  qputenv("TZ", "UTC");
  // Ten minutes past midnight, so that 23:50 is only 20 minutes old and must still read as
  // yesterday: the wording follows the calendar date, not the hours elapsed.
  const QDateTime now(QDate(2026, 3, 14), QTime(0, 10, 0), Qt::LocalTime);
  const QString answered = QStringLiteral("updates/question_answered");
  const QString on = QStringLiteral("updates/check_on_start");
  const QString last = QStringLiteral("updates/last_check_time");
  const QString result = QStringLiteral("updates/last_check_result");
  const QString lateYesterday = isoUtc(QDateTime(QDate(2026, 3, 13), QTime(23, 50, 0), Qt::LocalTime));
  const QString earlyToday = isoUtc(QDateTime(QDate(2026, 3, 14), QTime(0, 5, 0), Qt::LocalTime));
  const QString twoDaysAgo = isoUtc(QDateTime(QDate(2026, 3, 12), QTime(8, 30, 0), Qt::LocalTime));
  struct Case {
    std::map<QString, QVariant> stored;
    QString expected;
  };
  // Only the exact stored words count as a result. An empty, missing or differently cased one
  // reads as a failed attempt, while a missing or unreadable time reads as no check at all.
  const std::vector<Case> cases = {
      {{{on, true}}, "Not chosen yet. Keldrin makes no connection to check until you choose."},
      {{{answered, true}, {on, false}}, "Turned off. Keldrin makes no connection to check."},
      {{{answered, true}}, "Not checked yet."},
      {{{answered, true}, {last, "garbage"}}, "Not checked yet."},
      {{{answered, true}, {last, earlyToday}, {result, "up_to_date"}}, "Last checked today 00:05, up to date."},
      {{{answered, true}, {last, lateYesterday}, {result, "update_available"}},
       "Last checked yesterday 23:50, a newer version is available."},
      {{{answered, true}, {last, twoDaysAgo}, {result, "up_to_date"}}, "Last checked 2026-03-12 08:30, up to date."},
      {{{answered, true}, {last, earlyToday}, {result, ""}}, "Could not reach the update site (tried today 00:05)."},
      {{{answered, true}, {last, earlyToday}}, "Could not reach the update site (tried today 00:05)."},
      {{{answered, true}, {last, earlyToday}, {result, "Up_To_Date"}},
       "Could not reach the update site (tried today 00:05)."},
  };
  for (const Case& c : cases) {
    UpdateSettingsFile file(c.stored);
    EXPECT_EQ(updateStatusText(file.settings(), now), c.expected);
  }
}

TEST(UpdateCheckSettings, SavingAnswersAndRecordsNotify) {
  keldrin::test::checkerApp();
  UpdateSettingsFile file;
  QSettings& s = file.settings();
  int changes = 0;
  // The lambda has no context object, so the connection would last as long as the notifier. The
  // handle is kept to cut it before the counter goes out of scope.
  const QMetaObject::Connection counting =
      QObject::connect(static_cast<UpdateSettingsNotifier*>(updateSettingsNotifier()), &UpdateSettingsNotifier::changed,
                       [&changes] { ++changes; });
  // With nothing stored the switch reads as on, yet the check is inactive until the question is
  // answered.
  EXPECT_TRUE(loadUpdateCheckEnabled(s));
  EXPECT_FALSE(updateQuestionAnswered(s));
  EXPECT_FALSE(updateCheckActive(s));

  saveUpdateCheckEnabled(s, false);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(s.value("updates/check_on_start").toString(), "false");
  EXPECT_TRUE(updateQuestionAnswered(s));
  EXPECT_FALSE(updateCheckActive(s));
  saveUpdateCheckEnabled(s, true);
  EXPECT_TRUE(updateCheckActive(s));

  const QDateTime started(QDate(2026, 3, 14), QTime(13, 4, 5), Qt::OffsetFromUTC, 3600);
  // An earlier success is planted to show that starting clears it. A check that never finishes
  // then leaves an empty result, not a stale "up to date".
  s.setValue("updates/last_check_result", "up_to_date");
  recordUpdateCheckStarted(s, started);
  EXPECT_EQ(changes, 2);  // starting says nothing
  EXPECT_EQ(s.value("updates/last_check_time").toString(), "2026-03-14T12:04:05Z");
  EXPECT_EQ(s.value("updates/last_check_result").toString(), "");
  EXPECT_EQ(lastUpdateCheckTime(s), started.toUTC());

  const std::vector<std::pair<UpdateOutcome, QString>> words = {{UpdateOutcome::UpToDate, "up_to_date"},
                                                                {UpdateOutcome::UpdateAvailable, "update_available"},
                                                                {UpdateOutcome::CouldNotCheck, "could_not_check"},
                                                                {UpdateOutcome::None, "could_not_check"}};
  for (const auto& [outcome, word] : words) {
    recordUpdateCheckResult(s, UpdateResult{outcome, {}, {}});
    EXPECT_EQ(s.value("updates/last_check_result").toString(), word);
  }
  // Two saves and four recorded results make six; the start added none.
  EXPECT_EQ(changes, 6);
  QObject::disconnect(counting);
}

TEST(UpdateCheckTexts, QuestionAndAvailability) {
  // The question must open with the whole of the other text, so the two cannot come to describe
  // different things.
  EXPECT_TRUE(updateQuestionText().startsWith(updateWhatIsSentText() + " If you say no,"));
  EXPECT_TRUE(updateWhatIsSentText().startsWith("Keldrin contacts keldrin.org once when it starts"));
  EXPECT_EQ(updateAvailableText("1.2.0", "1.1.3"), "Keldrin 1.2.0 is available. You have 1.1.3.");
}

}  // namespace
