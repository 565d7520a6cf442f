#pragma once

// Whether the first-run wizard runs at this start and in which mode, the
// wizard's vocabulary of radio connections, and the sentences that say what
// the station transmits on its own. Recomputed from the settings at every
// start; nothing of the plan is stored but the version.

#include <QSettings>
#include <QString>
#include <QStringList>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

// "station/onboarding_version": written by the first-run wizard when the
// operator finishes it; missing reads as 0.
QString onboarding_version_key();

// Every question up to this version has been answered; higher counts as current.
inline constexpr int kOnboardingVersion = 4;

enum class OnboardingNeed : int { None = 0, FullWizard = 1, FollowUp = 2 };

enum FollowUpQuestion : unsigned {
  BehaviourQuestion = 1,
  BandQuestion = 2,
  UpdateQuestion = 4,
};

struct OnboardingPlan {
  OnboardingNeed need = OnboardingNeed::None;
  unsigned questions = 0;  // FollowUpQuestion flags; 0 unless need is FollowUp
  bool recordCurrentVersion = false;
  friend bool operator==(const OnboardingPlan&, const OnboardingPlan&) = default;
};

enum class ConnectionChoice : int {
  FsqAudio = 0,
  Ax1200Audio = 1,
  Ax1200Kiss = 2,
  Hx48Audio = 3,
  Advanced = 4,
  Keep = 5,
};

struct WizardConnection {
  RadioTechnology technology = RadioTechnology::Fsq;
  Ax25LinkKind linkKind = Ax25LinkKind::SoundCardModem;
  bool needsAudio = true;
  bool needsKeying = true;
  bool needsBand = false;
  bool advanced = false;
  friend bool operator==(const WizardConnection&, const WizardConnection&) = default;
};

struct AutomaticServices {
  bool answerQuestions = false;
  bool relay = false;
  bool repeatOnRequest = false;
  bool acceptMailbox = false;
  bool holdMail = false;
  bool relayReceipts = false;
};

// The stored version as a number: absent or not a number reads 0.
int stored_onboarding_version(const QSettings& settings);
OnboardingNeed onboarding_need(int storedVersion, bool hasCallsign);
bool update_question_owed(const QSettings& settings);
bool band_question_applies(const QSettings& settings);
unsigned follow_up_questions(int storedVersion, const QSettings& settings);
// updateQuestionApplies is false only under test isolation.
OnboardingPlan plan_onboarding(const QSettings& settings, bool updateQuestionApplies);

WizardConnection connection_for(ConnectionChoice choice);
QString connection_unfinished_business(ConnectionChoice choice);
ConnectionChoice connection_choice_for_provider(const QString& providerId, bool hx48Available);
// The provider the operator chose: a well-formed stored id this build cannot
// select still counts, else the effective one.
QString chosen_provider_id(const QSettings& settings);

QStringList automatic_traffic_lines(const AutomaticServices& services);
QString automatic_traffic_summary(const AutomaticServices& services);

}  // namespace tandrel::desktop
