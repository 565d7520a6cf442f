#include "desktop/app/startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSettings>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <memory>

#include "core/station/callsign.h"
#include "desktop/app/main_window.h"
#include "desktop/app/scripted_chat.h"
#include "desktop/app/termination_signals.h"
#include "desktop/app/watched_application.h"
#include "desktop/diagnostics/event_loop_watchdog.h"
#include "desktop/diagnostics/thread_hold.h"
#include "desktop/diagnostics/update_check.h"
#include "desktop/diagnostics/update_check_service.h"
#include "desktop/engine/services/recycle_bin.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/rig/ptt_left_keyed.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {

namespace {

QString mainTr(const char* text) { return QCoreApplication::translate("main", text); }

// Headless runs (tests, CI) must end on their own: no box waits for a click.
bool headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void tellOperator(QMessageBox::Icon icon, const QString& text) {
  std::fprintf(stderr, "Keldrin: %s\n", text.toLocal8Bit().constData());
  std::fflush(stderr);
  if (headless()) return;
  const std::unique_ptr<QMessageBox> box(startupMessageBox(icon, text));
  box->exec();
}

int smokeFailed(const QString& reason) {
  std::fprintf(stderr, "smoke-test FAILED: %s\n", reason.toLocal8Bit().constData());
  std::fflush(stderr);
  return 1;
}

// Set when chooseHeadlessPlatform chose the offscreen platform; the window
// itself is never started on it.
bool offscreenWithoutDisplay = false;

// On X11 Qt leads the program's windows with a hidden window of its own, made
// with the first window and named after the application's display name, which
// is the application name ("Tandrel", kept for the data folders) unless one is
// set. A display name stays out of every window title only while it is empty,
// so it is the program's just while that window is made.
void nameTheWindowGroup() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  QGuiApplication::setApplicationDisplayName(mainTr("Keldrin"));
  {
    QWindow first;
    first.create();
  }
  QGuiApplication::setApplicationDisplayName(QString());
}

}  // namespace

QMessageBox* startupMessageBox(QMessageBox::Icon icon, const QString& text) {
  return plainMessageBox(icon, mainTr("Keldrin"), text, QMessageBox::Ok, nullptr);
}

StartupOptions parseStartupOptions(const QStringList& arguments) {
  StartupOptions options;
  // Looked for before the walk: no option's value can take it, and it wins
  // over every other option.
  options.smokeTest = arguments.contains(QLatin1String("--smoke-test"));
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    const bool instance = argument == QLatin1String("--instance");
    if (instance || argument == QLatin1String("--callsign")) {
      // Either one as the last argument has no value and is passed over.
      if (i + 1 < arguments.size()) (instance ? options.instance : options.callsign) = arguments.at(++i);
    } else if (argument == QLatin1String("--test-chat")) {
      // Without both values it is passed over, as the two above are.
      if (i + 2 < arguments.size()) {
        options.testChat = true;
        options.testChatPeer = arguments.at(++i);
        options.testChatText = arguments.at(++i);
      } else {
        i = arguments.size();
      }
    } else if (argument == QLatin1String("--smoke-test")) {
      // Found above.
    } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
      options.help = true;
    } else if (argument == QLatin1String("--version")) {
      options.version = true;
    } else if (options.unknown.isEmpty()) {
      options.unknown = argument;
    }
  }
  return options;
}

QString startupUsage() {
  return QStringLiteral(
      "Usage: keldrin [--instance NAME] [--callsign CALL] [--smoke-test] [--test-chat PEER TEXT]\n"
      "  --instance NAME  open the station profile NAME, creating it when there is none\n"
      "  --callsign CALL  set the open profile's station callsign to CALL\n"
      "  --smoke-test     run the self-test in a scratch data root, print \"smoke-test ok\" and exit\n"
      "  --test-chat PEER TEXT  start the radio, open PEER's chat and send TEXT (none when empty), as a test does\n"
      "  --version        print the program's version and exit\n"
      "Qt's own options (-platform NAME, -style NAME and the like) are taken too.\n");
}

QString startupVersionText() {
  const auto text = [](std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
  };
  return QStringLiteral("Keldrin %1\nBuild %2\n").arg(text(version_string()), text(git_commit()));
}

void chooseHeadlessPlatform(int argc, char** argv) {
  if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
      !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    return;
  QStringList arguments;
  for (int i = 0; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    if (i > 0 && (argument == QLatin1String("-platform") || argument == QLatin1String("--platform"))) return;
    arguments.append(argument);
  }
  const StartupOptions options = parseStartupOptions(arguments);
  // An argument the program does not know may still be one of Qt's, which
  // only the application object takes out: offscreen lets it be refused
  // (or found to be Qt's) before the window would need the display.
  if (!options.smokeTest && !options.help && !options.version && options.unknown.isEmpty()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  offscreenWithoutDisplay = true;
}

bool applyCommandLineCallsign(const QString& text, QString* warning) {
  StationIdentity given;
  given.base = text.trimmed().toUpper();
  const StationIdentityProblem verdict = validate_station_identity(given);
  if (verdict != StationIdentityProblem::None) {
    if (warning) {
      *warning = mainTr("--callsign %1 was ignored: %2")
                     .arg(text.trimmed(), describe_station_identity_problem(verdict));
    }
    return false;
  }
  AppSettings settings;
  StationIdentity saved = load_station_identity(settings);
  saved.base = given.base;
  save_station_identity(settings, saved);
  return true;
}

int runSmokeTest() {
  qputenv("KELDRIN_TEST_ISOLATE", "1");
  QStandardPaths::setTestModeEnabled(true);
  QTemporaryDir temporary;
  if (!temporary.isValid()) return smokeFailed(QStringLiteral("no temporary folder"));
  paths::setRootDir(temporary.path());
  // Isolation: the files base must be a scratch folder, never the operator's.
  const QString documents = paths::defaultFilesDir();
  if (!qEnvironmentVariableIsSet("KELDRIN_TEST_DOCUMENTS") ||
      !documents.startsWith(QDir::cleanPath(qEnvironmentVariable("KELDRIN_TEST_DOCUMENTS")))) {
    return smokeFailed(QStringLiteral("test isolation did not take the files folder"));
  }
  QString reason;
  if (!profiles::initialize(QString(), &reason)) return smokeFailed(QStringLiteral("profile: %1").arg(reason));
  const QString lockFile = paths::profileDir() + QStringLiteral("/tandrel.lock");
  if (!QFileInfo::exists(lockFile)) return smokeFailed(QStringLiteral("the profile lock was not taken"));
  {
    AppSettings settings;
    settings.setValue(QStringLiteral("files/dir"), temporary.path() + QStringLiteral("/files"));
    settings.sync();
  }
  paths::ensureFilesDirs();
  for (const QString& folder : {paths::mailboxDir(), paths::deletedFilesDir(), paths::internalTransfersDir()}) {
    if (!folder.startsWith(QDir::cleanPath(temporary.path())) || !QFileInfo(folder).isDir()) {
      return smokeFailed(QStringLiteral("the files folder %1 was not made").arg(folder));
    }
  }
  if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
    return smokeFailed(QStringLiteral("the SQLite driver (sqldrivers/qsqlite) did not load"));
  }
  {
    auto window = std::make_unique<MainWindow>();
    QCoreApplication::processEvents();
  }
  if (!QFileInfo::exists(paths::historyDir() + QStringLiteral("/history.sqlite"))) {
    return smokeFailed(QStringLiteral("the history database was not created"));
  }
  profiles::releaseLock();
  if (QFileInfo::exists(lockFile)) return smokeFailed(QStringLiteral("the profile lock was not released"));
  std::fprintf(stdout, "smoke-test ok\n");
  std::fflush(stdout);
  return 0;
}

OnboardingPlan planOnboardingAtStart() {
  AppSettings settings;
  const OnboardingPlan plan = plan_onboarding(settings, updateQuestionApplies());
  if (plan.recordCurrentVersion) settings.setValue(onboarding_version_key(), kOnboardingVersion);
  return plan;
}

std::unique_ptr<FirstRunWizard> firstRunWizardFor(MainWindow& window, const OnboardingPlan& plan) {
  if (plan.need == OnboardingNeed::None) return nullptr;
  auto wizard = std::make_unique<FirstRunWizard>(window.wizardView(), &window);
  if (plan.need == OnboardingNeed::FollowUp) {
    const QString callsign = AppSettings().value(QStringLiteral("station/mycall")).toString().trimmed().toUpper();
    wizard->setFollowUp(callsign, plan.questions);
  }
  return wizard;
}

void afterFirstRunWizard(MainWindow& window, const FirstRunWizard& wizard) {
  window.reloadAfterSetUp();
  window.raise();
  window.activateWindow();
  if (wizard.advancedSetupChosen()) window.showRadioSetup();
}

QString styleSheetOfRequestedProfile(const QString& instance) {
  QString id = profiles::activeId();
  for (const Profile& profile : profiles::all()) {
    if (!instance.isEmpty() && (profile.name.compare(instance, Qt::CaseInsensitive) == 0 ||
                                profile.id.compare(instance, Qt::CaseInsensitive) == 0)) {
      id = profile.id;
      break;
    }
  }
  const SettingsAsItStands settings(QDir::cleanPath(paths::profileDirFor(id) + QStringLiteral("/tandrel.ini")));
  return styleSheetFor(themeIn(settings), savedTextSize());
}

int runStartup(WatchedApplication& app) {
  const StartupOptions options = parseStartupOptions(QCoreApplication::arguments());
  // The self-test and nothing else, whatever else the command line holds.
  if (options.smokeTest) return runSmokeTest();
  if (options.help) {
    std::fputs(startupUsage().toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (options.version) {
    std::fputs(startupVersionText().toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (!options.unknown.isEmpty()) {
    // A mistyped option must not open the default profile instead.
    std::fprintf(stderr, "Keldrin: unknown option %s (keldrin --help lists the options)\n",
                 options.unknown.toLocal8Bit().constData());
    std::fflush(stderr);
    return 2;
  }
  if (offscreenWithoutDisplay) {
    tellOperator(QMessageBox::Critical,
                 mainTr("there is no display (DISPLAY is not set): start the window under xvfb-run, "
                        "or with bash scripts/run.sh, which does"));
    return 1;
  }
  nameTheWindowGroup();
  // Slow GUI events go to the watchdog, whose table the diagnostic bundle reads.
  WatchedApplication::setSlowEventHook(&watchdog::record);
  // A delivery that holds the window's thread is logged with the stack it
  // was found in.
  const watchdog::HoldSampler holdSampler;

  paths::resolveConfigFile();
  QString reason;
  if (!profiles::initialize(options.instance, &reason)) {
    app.setStyleSheet(styleSheetOfRequestedProfile(options.instance));
    tellOperator(QMessageBox::Critical, reason);
    return 1;
  }
  {
    // Before anything else the profile does: a run killed while keyed left
    // the transmitter on.
    const AppSettings settings;
    releasePttLeftKeyed(paths::profileDir(), settings);
  }
  paths::ensureFilesDirs();
  // Entries of the deleted-items bin older than 30 days go for good.
  recycle::purgeExpiredFiles(30);
  app.setWindowIcon(QIcon(QStringLiteral(":/tandrel/icon.png")));
  {
    AppSettings settings;
    QString unreadable;
    if (refuseUnreadableCallsign(settings, &unreadable)) tellOperator(QMessageBox::Warning, unreadable);
    upgradeProfileSettings(settings);
  }
  if (!options.callsign.isEmpty()) {
    QString warning;
    if (!applyCommandLineCallsign(options.callsign, &warning)) tellOperator(QMessageBox::Warning, warning);
  }
  applyTheme(savedTheme(), savedTextSize());
  const OnboardingPlan plan = planOnboardingAtStart();

  int result = 0;
  {
    MainWindow window;
    // Ctrl+C and SIGTERM close the window as its close button would.
    TerminationSignals termination;
    bool terminated = false;
    QObject::connect(&termination, &TerminationSignals::terminationRequested, &window, [&window, &terminated] {
      terminated = true;
      window.closeForTermination();
      // Every loop ends, a dialog's too: quit() would leave one whose window
      // does not close (the first-run wizard) running.
      QCoreApplication::exit(0);
    });
    if (!options.instance.isEmpty()) {
      window.setWindowTitle(window.windowTitle() + QStringLiteral(" — %1").arg(options.instance));
    }
    window.show();
    if (std::unique_ptr<FirstRunWizard> wizard = firstRunWizardFor(window, plan)) {
      wizard->exec();
      if (!terminated) afterFirstRunWizard(window, *wizard);
    }
    // A signal that ended the wizard's loop has also asked the program to end;
    // a main loop started after it would run on until a second signal.
    if (!terminated) {
      if (options.testChat) runScriptedChat(window, options.testChatPeer, options.testChatText);
      UpdateCheckService updates{UpdateServiceConfig{}};
      updates.startWhenShown(&window);
      result = app.exec();
    }
  }
  // Released last, after the window (and later its engine and stores) is
  // gone, so no second process opens databases this one still has open.
  profiles::releaseLock();
  return result;
}

}  // namespace tandrel::desktop
