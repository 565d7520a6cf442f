/*
 * Decides from the saved settings whether the setup wizard runs at this start and what a follow-up
 * asks, and supplies the connection presets and the wording that go with it. plan_onboarding reads
 * the stored version and the callsign, gets the version-bound questions from follow_up_questions,
 * then adds the update question, which rests on its own saved answer. The code keeps no state and
 * writes no settings: recordCurrentVersion only tells the caller that the version may be brought
 * up to date. The connection functions are fixed mappings between provider ids, choices and
 * presets, and the traffic functions turn service switches into translated sentences.
 */
#include "desktop/profile/onboarding_plan.h"

#include <QCoreApplication>

#include "desktop/links/bearer_selection.h"
#include "desktop/profile/update_choice.h"

namespace tandrel::desktop {

namespace {

QString wizardTr(const char* text) { return QCoreApplication::translate("wizard", text); }
QString servicesTr(const char* text) { return QCoreApplication::translate("services", text); }

}  // namespace

QString onboarding_version_key() { return QStringLiteral("station/onboarding_version"); }

int stored_onboarding_version(const QSettings& settings) {
  bool ok = false;
  const int version = settings.value(onboarding_version_key(), 0).toInt(&ok);
  return ok ? version : 0;
}

// Goes by the version alone, so version 3 with a callsign gives FollowUp here, while
// plan_onboarding gives None when no question is left to ask.
OnboardingNeed onboarding_need(int storedVersion, bool hasCallsign) {
  if (!hasCallsign) return OnboardingNeed::FullWizard;
  return storedVersion < kOnboardingVersion ? OnboardingNeed::FollowUp : OnboardingNeed::None;
}

bool update_question_owed(const QSettings& settings) { return !updateQuestionAnswered(settings); }

QString chosen_provider_id(const QSettings& settings) {
  const ProviderSelection selection = savedProviderSelection(settings);
  return selection.saved_unavailable ? selection.saved_id : selection.provider_id;
}

bool band_question_applies(const QSettings& settings) {
  // Goes by the chosen provider, so a stored one that cannot be selected at present still decides
  // whether the band matters.
  if (chosen_provider_id(settings) != QLatin1String(kProviderNativeFsq)) return false;
  if (settings.value(QStringLiteral("multi_receive/radio_on_hf"), false).toBool() ||
      settings.value(QStringLiteral("multi_receive/fsq_radio_on_fm"), false).toBool()) {
    return false;
  }
  // A missing or non-numeric value also reads as 0, so settings that never named a rig backend
  // pass this test.
  return settings.value(QStringLiteral("rig/backend"), 0).toInt() == 0;
}

// Version 3 owes at most the band question; lower versions owe the behaviour question as well.
// Where the band applies, version 1 gives 2 | 1 = 3 and version 3 gives 2.
unsigned follow_up_questions(int storedVersion, const QSettings& settings) {
  if (storedVersion > 3) return 0;
  unsigned questions = 0;
  if (band_question_applies(settings)) questions |= BandQuestion;
  if (storedVersion != 3) questions |= BehaviourQuestion;
  return questions;
}

OnboardingPlan plan_onboarding(const QSettings& settings, bool updateQuestionApplies) {
  const int version = stored_onboarding_version(settings);
  const QString callsign = settings.value(QStringLiteral("station/mycall")).toString().trimmed();
  // A callsign of spaces alone counts as missing, and then the stored version no longer matters.
  if (callsign.isEmpty()) return {OnboardingNeed::FullWizard, 0, false};
  const unsigned owed = version < kOnboardingVersion ? follow_up_questions(version, settings) : 0;
  // Independent of the version: a station already at 4 has owed == 0 and is asked this one
  // question, flags 4.
  if (updateQuestionApplies && update_question_owed(settings)) {
    return {OnboardingNeed::FollowUp, owed | UpdateQuestion, false};
  }
  if (owed != 0) return {OnboardingNeed::FollowUp, owed, false};
  // Nothing to ask, yet an old version may remain, such as 3 with no band question; the flag is
  // then true, and at version 4 it is false.
  return {OnboardingNeed::None, 0, version < kOnboardingVersion};
}

// The braces fill WizardConnection by position: after technology and link come audio, keying, band
// and advanced. Reordering the struct's fields would change these rows without a compile error.
WizardConnection connection_for(ConnectionChoice choice) {
  using T = RadioTechnology;
  using L = Ax25LinkKind;
  switch (choice) {
    case ConnectionChoice::FsqAudio: return {T::Fsq, L::SoundCardModem, true, true, true, false};
    case ConnectionChoice::Ax1200Audio: return {T::Ax1200, L::SoundCardModem, true, true, false, false};
    case ConnectionChoice::Ax1200Kiss: return {T::Ax1200, L::SerialKiss, false, false, false, false};
    case ConnectionChoice::Hx48Audio: return {T::Hx48, L::SoundCardModem, true, true, false, false};
    case ConnectionChoice::Advanced: return {T::Fsq, L::SoundCardModem, false, false, false, true};
    case ConnectionChoice::Keep: return {T::Ax1200, L::SoundCardModem, false, false, false, false};
  }
  // Reached only by a value outside the enumerators; it matches the FSQ row except that no band is
  // asked for.
  return {T::Fsq, L::SoundCardModem, true, true, false, false};
}

QString connection_unfinished_business(ConnectionChoice choice) {
  switch (choice) {
    case ConnectionChoice::FsqAudio:
    case ConnectionChoice::Ax1200Audio:
    case ConnectionChoice::Hx48Audio:
      return wizardTr(
          "Transmit level is still at its quiet default and has not been tested. Set it on the Radio page while "
          "watching the meter.");
    case ConnectionChoice::Ax1200Kiss:
      return wizardTr(
          "Nothing here could test the link to your TNC: start the radio to reach it. The KISS port number and the "
          "link's timing are on the Radio page, under the AX1200 link.");
    case ConnectionChoice::Advanced:
      return wizardTr(
          "Nothing about the radio has been set. The Radio page opens next: choose the link, the keying and, if you "
          "use one, flrig or rigctld.");
    case ConnectionChoice::Keep:
      return wizardTr(
          "Your connection is as the Radio page set it; nothing here could test it. Check it on the Radio page "
          "before you transmit.");
  }
  return {};
}

ConnectionChoice connection_choice_for_provider(const QString& providerId, bool hx48Available) {
  if (providerId == QLatin1String(kProviderNativeFsq)) return ConnectionChoice::FsqAudio;
  if (providerId == QLatin1String(kProviderNativeAx1200)) return ConnectionChoice::Ax1200Audio;
  if (providerId == QLatin1String(kProviderKissSerial)) return ConnectionChoice::Ax1200Kiss;
  if (providerId == QLatin1String(kProviderNativeHx48)) {
    // An unavailable HX48 maps to Keep, like an unknown id, so the station is not moved to another
    // link.
    return hx48Available ? ConnectionChoice::Hx48Audio : ConnectionChoice::Keep;
  }
  return ConnectionChoice::Keep;
}

QStringList automatic_traffic_lines(const AutomaticServices& services) {
  QStringList lines;
  if (services.answerQuestions) {
    lines << servicesTr(
        "Answer other stations' questions about you — your location, status and what you have heard — without "
        "asking first.");
  }
  if (services.relay) lines << servicesTr("Retransmit messages for stations that cannot reach each other directly.");
  if (services.repeatOnRequest) {
    lines << servicesTr("Repeat a message another station asks you to repeat, to everyone, unchanged.");
  }
  if (services.acceptMailbox) lines << servicesTr("Accept files and notes left for you, and acknowledge them.");
  if (services.holdMail) {
    lines << servicesTr("Hold mail addressed to a third station and deliver it when that station is heard.");
  }
  if (services.relayReceipts) {
    lines << servicesTr("Tell a station that a message it sent you through a relay arrived.");
  }
  return lines;
}

// The sentences are joined by a single space, so each line must bring its own full stop. With
// every service off the list is empty and the other sentence is used.
QString automatic_traffic_summary(const AutomaticServices& services) {
  const QStringList lines = automatic_traffic_lines(services);
  if (lines.isEmpty()) return servicesTr("This station transmits only when you send something yourself.");
  return servicesTr("This station will transmit on its own to: %1").arg(lines.join(QLatin1Char(' ')));
}

}  // namespace tandrel::desktop
