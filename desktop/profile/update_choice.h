#pragma once

// The operator's answer to whether a newer release is looked for: kept in
// the profile's settings, read by the onboarding plan and written by the
// update check (which also tells open views).

class QSettings;

namespace tandrel::desktop {

// Whether the check runs when the program starts (on until answered).
bool loadUpdateCheckEnabled(const QSettings& settings);
bool updateQuestionAnswered(const QSettings& settings);
// Stores the answer; the question counts as answered from then on.
void storeUpdateChoice(QSettings& settings, bool on);

}  // namespace tandrel::desktop
