/*
 * Loads and saves the pause between mail questions to everyone or a group, and words the sentences
 * that explain it. Both directions clamp to the limits in MailAskLedger, so a hand-edited settings
 * file cannot go outside them. The refusal and the note are built from three duration texts that
 * round differently on purpose.
 */
#include "desktop/engine/services/mail_ask_interval.h"

#include <QCoreApplication>
#include <QSettings>

#include <algorithm>

namespace tandrel::desktop {
namespace {

QString askTr(const char* text) { return QCoreApplication::translate("MailAskInterval", text); }

QString seconds_text(std::int64_t n) {
  return (n == 1 ? askTr("%1 second") : askTr("%1 seconds")).arg(static_cast<qlonglong>(n));
}

QString minutes_text(std::int64_t n) {
  return (n == 1 ? askTr("%1 minute") : askTr("%1 minutes")).arg(static_cast<qlonglong>(n));
}

}  // namespace

int loadMailAskInterval(const QSettings& settings) {
  bool ok = false;
  const qlonglong stored = settings.value(QStringLiteral("mail/ask_interval_s")).toString().trimmed().toLongLong(&ok);
  // Missing, unreadable, zero and negative values take the default, while a small positive one is
  // raised to the minimum: 0 gives 600, 5 gives 30 and 9000 gives 3600.
  if (!ok || stored < 1) return 600;
  return static_cast<int>(std::clamp<qlonglong>(stored, MailAskLedger::kMinimumInterval,
                                                MailAskLedger::kMaximumInterval));
}

void saveMailAskInterval(QSettings& settings, int seconds) {
  settings.setValue(QStringLiteral("mail/ask_interval_s"),
                    static_cast<int>(std::clamp<std::int64_t>(seconds, MailAskLedger::kMinimumInterval,
                                                              MailAskLedger::kMaximumInterval)));
}

QString mailAskIntervalText(std::int64_t d) {
  // The interval is shown exactly: 90 becomes 1 minute 30 seconds and 600 becomes 10 minutes.
  if (d < 60) return seconds_text(d <= 0 ? 1 : d);
  const std::int64_t m = d / 60;
  const std::int64_t r = d - 60 * m;
  return r == 0 ? minutes_text(m) : minutes_text(m) + QLatin1Char(' ') + seconds_text(r);
}

QString mailAskAgeText(std::int64_t d) {
  const std::int64_t a = d <= 0 ? 1 : d;
  // Age rounds down to whole minutes, so 119 seconds reads as 1 minute.
  return a < 60 ? seconds_text(a) : minutes_text(a / 60);
}

QString mailAskWaitText(std::int64_t d) {
  const std::int64_t a = d <= 0 ? 1 : d;
  // Waits round up, so 61 seconds reads as 2 minutes and nobody who waits the stated time is still
  // too early.
  return a < 60 ? seconds_text(a) : minutes_text((a + 59) / 60);
}

QString mailAskRefusalText(std::int64_t age, std::int64_t wait, std::int64_t interval) {
  return askTr("You asked everyone or a group for mail %1 ago. Asking everyone or a group is limited to once every "
               "%2 (set under Settings › Mail; the shortest is 30 seconds), so you can ask again in %3, or ask one "
               "station now.")
      .arg(mailAskAgeText(age), mailAskIntervalText(interval), mailAskWaitText(wait));
}

QString mailAskLimitNote(std::int64_t age, std::optional<std::int64_t> wait, std::int64_t interval) {
  QString note = askTr("You asked all stations or a group %1 ago. Asking them is limited to once every %2 (set under "
                       "Settings › Mail).")
                     .arg(mailAskAgeText(age), mailAskIntervalText(interval));
  // Without a wait the closing sentence is left out instead of showing a made-up time.
  if (wait) note += QLatin1Char(' ') + askTr("You may ask them again in %1.").arg(mailAskWaitText(*wait));
  return note;
}

QString mailAskIntervalExplanation() {
  return askTr("Asking everyone or a group is limited so a shared channel is not flooded: you can ask at most once "
               "per this time (the shortest is 30 seconds). Questions to one station are not limited.\n\nEvery "
               "station on the channel hears the question, and on FSQ it appears as text to every fldigi operator, "
               "so shorter is noisier. A station running Keldrin 1.0.9 or later answers one asker at most once a "
               "minute, so asking again sooner than that does not bring a second answer from a station that just "
               "answered.");
}

}  // namespace tandrel::desktop
