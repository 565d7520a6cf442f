/*
 * Checks which setup questions a station still owes, judged from its stored settings, and the
 * tables and texts around that decision. In the main table each case writes its keys to a scratch
 * INI file, plan_onboarding reads them, and the resulting need, question bits and version flag are
 * compared. The other tests call the helpers directly: need from version and callsign, connection
 * from choice, choice from provider, and the closing texts.
 */
#include "desktop/profile/onboarding_plan.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

using Keys = std::map<QString, QVariant>;

// Member order matters: s supplies the folder for the file that settings opens, and it is
// destroyed after settings, so the last write still has a folder to go to.
struct PlanFile {
  ScratchRoot s;
  QSettings settings{s.base() + "/plan.ini", QSettings::IniFormat};
  explicit PlanFile(const Keys& keys) {
    for (const auto& [k, v] : keys) settings.setValue(k, v);
  }
};

const QVariant kAnswered = true;

// The questions in plan are bits joined with |. The name is printed on a failure, because all
// cases run through the same test body.
struct PlanCase {
  const char* name;
  Keys keys;
  bool updateApplies;
  OnboardingPlan plan;
};

class OnboardingPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(OnboardingPlanTable, PlansFromTheStoredAnswers) {
  const PlanCase& c = GetParam();
  PlanFile f(c.keys);
  const OnboardingPlan plan = plan_onboarding(f.settings, c.updateApplies);
  // The casts make a mismatch print as two plain numbers.
  EXPECT_EQ(static_cast<int>(plan.need), static_cast<int>(c.plan.need)) << c.name;
  EXPECT_EQ(plan.questions, c.plan.questions) << c.name;
  EXPECT_EQ(plan.recordCurrentVersion, c.plan.recordCurrentVersion) << c.name;
}

using N = OnboardingNeed;
// A radio on HF settles the band question, so adding this leaves the other questions to be tested
// alone.
const Keys kHf = {{"multi_receive/radio_on_hf", true}};
// base is a copy, so the shared constants stay unchanged. A key found in both takes its value from
// more.
Keys with(Keys base, const Keys& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}
// Has a callsign and an answered update question, so the cases built on it vary only in version
// and band.
const Keys kStation = {{"station/mycall", "N0CALL"}, {"updates/question_answered", true}};

// Without a callsign, or with a blank one, the result is the full wizard at whatever version. With
// one, versions 0 to 2 owe the behaviour question, and versions 0 to 3 owe the band question
// unless HF, FM, rig control or the AX1200 provider settles it. Version 3 with nothing owed asks
// only for the current version to be recorded. The update question does not depend on the version:
// it is owed at version 4 too, but not when updates do not apply.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnboardingPlanTable,
    ::testing::Values(
        PlanCase{"no callsign", {{"station/onboarding_version", 4}}, true, {N::FullWizard, 0, false}},
        PlanCase{"blank callsign", {{"station/mycall", "   "}, {"station/onboarding_version", 2}}, true,
                 {N::FullWizard, 0, false}},
        PlanCase{"version 0, band does not apply", with(kStation, kHf), true, {N::FollowUp, BehaviourQuestion, false}},
        PlanCase{"version 0, band applies", kStation, true,
                 {N::FollowUp, BehaviourQuestion | BandQuestion, false}},
        PlanCase{"version 1", with(kStation, with(kHf, {{"station/onboarding_version", 1}})), true,
                 {N::FollowUp, BehaviourQuestion, false}},
        PlanCase{"version 2, FM claimed",
                 with(kStation, {{"station/onboarding_version", 2}, {"multi_receive/fsq_radio_on_fm", true}}), true,
                 {N::FollowUp, BehaviourQuestion, false}},
        PlanCase{"version 3, band via rig control",
                 with(kStation, {{"station/onboarding_version", 3}, {"rig/backend", 1}}), true, {N::None, 0, true}},
        PlanCase{"version 3, band applies", with(kStation, {{"station/onboarding_version", 3}}), true,
                 {N::FollowUp, BandQuestion, false}},
        PlanCase{"version 3, AX1200 chosen",
                 with(kStation, {{"station/onboarding_version", 3}, {"radio/provider_id", "native.ax1200"}}), true,
                 {N::None, 0, true}},
        PlanCase{"version 4", with(kStation, {{"station/onboarding_version", 4}}), true, {N::None, 0, false}},
        PlanCase{"version 5", with(kStation, {{"station/onboarding_version", 5}}), true, {N::None, 0, false}},
        PlanCase{"version 99 counts as current", with(kStation, {{"station/onboarding_version", 99}}), true,
                 {N::None, 0, false}},
        PlanCase{"version abc reads 0", with(kStation, with(kHf, {{"station/onboarding_version", "abc"}})), true,
                 {N::FollowUp, BehaviourQuestion, false}},
        PlanCase{"update unanswered", {{"station/mycall", "N0CALL"}, {"station/onboarding_version", 4}}, true,
                 {N::FollowUp, UpdateQuestion, false}},
        PlanCase{"update unanswered under isolation", {{"station/mycall", "N0CALL"}, {"station/onboarding_version", 4}},
                 false, {N::None, 0, false}},
        PlanCase{"update and behaviour owed", {{"station/mycall", "N0CALL"}, {"multi_receive/radio_on_hf", true}},
                 true, {N::FollowUp, BehaviourQuestion | UpdateQuestion, false}}));

TEST(OnboardingPlan, NeedFollowsCallsignAndVersion) {
  // The missing callsign outweighs the version: 4 would otherwise need nothing.
  EXPECT_EQ(onboarding_need(4, false), OnboardingNeed::FullWizard);
  EXPECT_EQ(onboarding_need(3, true), OnboardingNeed::FollowUp);
  EXPECT_EQ(onboarding_need(4, true), OnboardingNeed::None);
  // Versions above the current one count as complete, so settings from a higher version do not
  // bring the questions back.
  EXPECT_EQ(onboarding_need(9, true), OnboardingNeed::None);
}

TEST(OnboardingPlan, ConnectionsByTable) {
  using T = RadioTechnology;
  using L = Ax25LinkKind;
  // Choices are written as numbers and cast back, so the table also pins the numeric values of the
  // enum. Rows 1 and 5 differ only in their first two flags.
  const struct {
    int choice;
    WizardConnection c;
  } rows[] = {
      {0, {T::Fsq, L::SoundCardModem, true, true, true, false}},
      {1, {T::Ax1200, L::SoundCardModem, true, true, false, false}},
      {2, {T::Ax1200, L::SerialKiss, false, false, false, false}},
      {3, {T::Hx48, L::SoundCardModem, true, true, false, false}},
      {4, {T::Fsq, L::SoundCardModem, false, false, false, true}},
      {5, {T::Ax1200, L::SoundCardModem, false, false, false, false}},
      {6, {T::Fsq, L::SoundCardModem, true, true, false, false}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(connection_for(static_cast<ConnectionChoice>(row.choice)), row.c) << row.choice;
  }
}

TEST(OnboardingPlan, ProvidersMapToChoicesExactly) {
  // Ids are matched exactly, so "Native.fsq" with a capital gives Keep, as do the providers that
  // have no choice of their own. The hx48 flag matters for native.hx48: the same id gives
  // Hx48Audio with it and Keep without it.
  const struct {
    const char* id;
    bool hx48;
    ConnectionChoice choice;
  } rows[] = {
      {"native.fsq", true, ConnectionChoice::FsqAudio},
      {"native.ax1200", true, ConnectionChoice::Ax1200Audio},
      {"external.kiss.serial", true, ConnectionChoice::Ax1200Kiss},
      {"native.hx48", true, ConnectionChoice::Hx48Audio},
      {"native.hx48", false, ConnectionChoice::Keep},
      {"external.kiss.tcp", true, ConnectionChoice::Keep},
      {"external.kiss.ble", true, ConnectionChoice::Keep},
      {"managed.direwolf", true, ConnectionChoice::Keep},
      {"Native.fsq", true, ConnectionChoice::Keep},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(connection_choice_for_provider(QLatin1String(row.id), row.hx48), row.choice) << row.id;
  }
}

TEST(OnboardingPlan, UnfinishedBusinessPerChoice) {
  EXPECT_TRUE(connection_unfinished_business(ConnectionChoice::FsqAudio).startsWith("Transmit level is still"));
  EXPECT_EQ(connection_unfinished_business(ConnectionChoice::Hx48Audio),
            connection_unfinished_business(ConnectionChoice::Ax1200Audio));
  EXPECT_TRUE(
      connection_unfinished_business(ConnectionChoice::Ax1200Kiss).startsWith("Nothing here could test the link"));
  EXPECT_TRUE(connection_unfinished_business(ConnectionChoice::Advanced).startsWith("Nothing about the radio"));
  EXPECT_TRUE(connection_unfinished_business(ConnectionChoice::Keep).startsWith("Your connection is as"));
  // The number is used because this choice has no text: its result is empty, not a fallback
  // sentence.
  EXPECT_TRUE(connection_unfinished_business(static_cast<ConnectionChoice>(6)).isEmpty());
}

TEST(OnboardingPlan, AutomaticTrafficSummary) {
  // Default-constructed services are all off, which has a sentence of its own instead of an empty
  // list.
  EXPECT_EQ(automatic_traffic_summary({}), "This station transmits only when you send something yourself.");
  AutomaticServices receipts;
  receipts.relayReceipts = true;
  EXPECT_EQ(automatic_traffic_summary(receipts),
            "This station will transmit on its own to: Tell a station that a message it sent you through a relay "
            "arrived.");
  // Six services switched on must give six lines, and the line about answering questions comes
  // first.
  const AutomaticServices all{true, true, true, true, true, true};
  EXPECT_EQ(automatic_traffic_lines(all).size(), 6);
  EXPECT_TRUE(automatic_traffic_lines(all).front().startsWith("Answer other stations' questions"));
}

}  // namespace
