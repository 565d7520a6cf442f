/*
 * Keeps two separate flags in the caller's settings: whether the check runs, on by default, and
 * whether the question was answered, which either answer sets, so a "no" is not mistaken for
 * silence.
 */
#include "desktop/profile/update_choice.h"

#include <QSettings>
#include <QString>

namespace tandrel::desktop {

namespace {

const QString kCheckOnStart = QStringLiteral("updates/check_on_start");
const QString kQuestionAnswered = QStringLiteral("updates/question_answered");

}  // namespace

bool loadUpdateCheckEnabled(const QSettings& settings) { return settings.value(kCheckOnStart, true).toBool(); }

bool updateQuestionAnswered(const QSettings& settings) { return settings.value(kQuestionAnswered, false).toBool(); }

void storeUpdateChoice(QSettings& settings, bool on) {
  settings.setValue(kCheckOnStart, on);
  settings.setValue(kQuestionAnswered, true);
}

}  // namespace tandrel::desktop
