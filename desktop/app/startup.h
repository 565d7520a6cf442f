#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <memory>

#include "desktop/profile/onboarding_plan.h"

namespace tandrel::desktop {

class WatchedApplication;
class MainWindow;
class FirstRunWizard;

struct StartupOptions {
  bool smokeTest = false;  // "--smoke-test" anywhere, even as another option's value
  bool help = false;     // "--help" or "-h"
  bool version = false;  // "--version"
  QString instance;   // after "--instance"; empty when absent
  QString callsign;   // after "--callsign"; empty when absent
  // "--test-chat PEER TEXT": the scripted chat of the two-program test.
  bool testChat = false;
  QString testChatPeer;
  QString testChatText;
  QString unknown;    // the first argument the program does not know; empty when none
};

// The arguments with the program path first, as QCoreApplication gives them
// (Qt's own options, such as -platform and -style, already taken out).
StartupOptions parseStartupOptions(const QStringList& arguments);

// The "--help" text: a line for each option.
QString startupUsage();
// The "--version" text: the program and its version on the first line, as
// GNU programs print it, then the build.
QString startupVersionText();

// Before the application object exists: on a machine without a display (no
// DISPLAY, no WAYLAND_DISPLAY, no platform chosen) the self-test, "--help",
// "--version" and the refusal of an unknown option run on the offscreen platform instead
// of failing to connect; a window start there ends with a sentence saying so.
void chooseHeadlessPlatform(int argc, char** argv);

// Applies a "--callsign" value to the open profile's identity. False, with
// the operator's sentence in warning, when the callsign cannot go on the air.
bool applyCommandLineCallsign(const QString& text, QString* warning);

// The box that tells the operator of a start-up problem, not shown yet: plain
// text, since it may quote what was typed on the command line.
QMessageBox* startupMessageBox(QMessageBox::Icon icon, const QString& text);

// The self-test: "smoke-test ok" and 0, or "smoke-test FAILED: ..." and 1.
int runSmokeTest();

// The onboarding plan of the open profile, recording the current version at
// once when the plan says so.
OnboardingPlan planOnboardingAtStart();
// The first-run wizard the plan asks for over the shown main window (null
// when none), and what start-up does once it has closed.
std::unique_ptr<FirstRunWizard> firstRunWizardFor(MainWindow& window, const OnboardingPlan& plan);
void afterFirstRunWizard(MainWindow& window, const FirstRunWizard& wizard);

// The style sheet of the profile start-up is asked to open ("--instance"
// NAME, or the registry's own choice), read from its settings file without
// opening the profile: a refusal to open it looks like the program.
QString styleSheetOfRequestedProfile(const QString& instance);

// Start-up after the application object exists; returns the exit code.
int runStartup(WatchedApplication& app);

}  // namespace tandrel::desktop
