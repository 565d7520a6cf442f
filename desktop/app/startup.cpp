#include "desktop/app/startup.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include "desktop/app/app_paths.h"
#include "desktop/app/main_window.h"
#include "desktop/app/profiles.h"
#include "desktop/app/station_identity.h"
#include "desktop/app/theme.h"
#include "desktop/app/watched_application.h"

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
  QMessageBox box(icon, mainTr("Keldrin"), text, QMessageBox::Ok);
  box.exec();
}

int smokeFailed(const QString& reason) {
  std::fprintf(stderr, "smoke-test FAILED: %s\n", reason.toLocal8Bit().constData());
  std::fflush(stderr);
  return 1;
}

}  // namespace

StartupOptions parseStartupOptions(const QStringList& arguments) {
  StartupOptions options;
  options.smokeTest = arguments.contains(QStringLiteral("--smoke-test"));
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    const bool instance = argument == QLatin1String("--instance");
    if ((!instance && argument != QLatin1String("--callsign")) || i + 1 >= arguments.size()) continue;
    (instance ? options.instance : options.callsign) = arguments.at(++i);
  }
  return options;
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

int runStartup(WatchedApplication& app) {
  const StartupOptions options = parseStartupOptions(QCoreApplication::arguments());
  if (options.smokeTest) return runSmokeTest();

  paths::resolveConfigFile();
  QString reason;
  if (!profiles::initialize(options.instance, &reason)) {
    tellOperator(QMessageBox::Critical, reason);
    return 1;
  }
  paths::ensureFilesDirs();
  // Here the deleted-items bin drops entries older than 30 days.
  app.setWindowIcon(QIcon(QStringLiteral(":/tandrel/icon.png")));
  {
    AppSettings settings;
    upgradeProfileSettings(settings);
  }
  if (!options.callsign.isEmpty()) {
    QString warning;
    if (!applyCommandLineCallsign(options.callsign, &warning)) tellOperator(QMessageBox::Warning, warning);
  }
  app.setStyleSheet(styleSheetFor(savedTheme(), savedTextSize()));
  // Here the onboarding plan is asked for (recording the current version
  // when due).

  int result = 0;
  {
    MainWindow window;
    if (!options.instance.isEmpty()) {
      window.setWindowTitle(window.windowTitle() + QStringLiteral(" — %1").arg(options.instance));
    }
    window.show();
    // Here the first-run wizard runs when the plan asks for it, and the
    // update check is armed to start once the window is shown.
    result = app.exec();
  }
  // Released last, after the window (and later its engine and stores) is
  // gone, so no second process opens databases this one still has open.
  profiles::releaseLock();
  return result;
}

}  // namespace tandrel::desktop
