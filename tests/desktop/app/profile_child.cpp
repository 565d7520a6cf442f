// This test executable doubles as the second process of the lock tests:
// started with KELDRIN_PROFILE_CHILD set, it does that one job and exits
// before any test runs.

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QLockFile>
#include <QTimer>
#include <QWizard>
#include <QWidget>
#include <QString>
#include <QThread>
#include <QFileInfo>
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/app/sound_library_messages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/app/startup.h"
#include "desktop/app/watched_application.h"
#include "core/audio/portaudio_device.h"
#include "tests/desktop_child_modes.h"

namespace {

[[noreturn]] void profileChildWaitForKill() {
  for (;;) QThread::sleep(1);
}

namespace desk = tandrel::desktop;

// Slows down one kind of event so the application's timing sees it.
class ProfileChildSlowFilter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Type(QEvent::User + 5)) QThread::msleep(150);
    return false;
  }
};

// The start-up sequence as the program runs it, with the arguments from
// KELDRIN_CHILD_ARGS; every window is closed once the loop runs.
int profileChildProgram() {
  QByteArrayList args = qgetenv("KELDRIN_CHILD_ARGS").split('\n');
  args.prepend("keldrin");
  std::vector<char*> argv;
  for (QByteArray& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = int(args.size());
  desk::WatchedApplication app(argc, argv.data());
  QCoreApplication::setOrganizationName(QStringLiteral("Tandrel"));
  QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
  // A first-run wizard is cancelled first; the main window is closed on a
  // later turn, once the application's own loop runs.
  QTimer closer;
  closer.setInterval(200);
  QObject::connect(&closer, &QTimer::timeout, [&closer] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* wizard = qobject_cast<QWizard*>(w)) {
        wizard->reject();
        return;
      }
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      std::printf("window: %s\n", w->windowTitle().toUtf8().constData());
      const QString lock = desk::paths::profileDir() + QStringLiteral("/tandrel.lock");
      std::printf("lock while open: %s\n", QFileInfo::exists(lock) ? "yes" : "no");
      std::fflush(stdout);
      w->close();
      closer.stop();
    }
  });
  closer.start();
  const int code = desk::runStartup(app);
  std::printf("exit %d, lock after: %s\n", code,
              QFileInfo::exists(desk::paths::profileDir() + QStringLiteral("/tandrel.lock")) ? "yes" : "no");
  return code;
}

int profileChildWatch() {
  int argc = 1;
  char name[] = "watch";
  char* argv[] = {name, nullptr};
  desk::WatchedApplication app(argc, argv);
  desk::WatchedApplication::setSlowEventHook([](int type, const char* className, double ms) {
    std::printf("slow: %d %s %s\n", type, className ? className : "(null)", ms >= 150.0 ? ">=150" : "<150");
  });
  QTimer receiver;
  ProfileChildSlowFilter filter;
  receiver.installEventFilter(&filter);
  QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 5)));
  QCoreApplication::processEvents();
  std::printf("done\n");
  return 0;
}

// PortAudio's probe of the machine's sound cards, with the sound libraries'
// messages routed to the log when KELDRIN_CHILD_ROUTE is set.
int profileChildSound() {
  if (qEnvironmentVariableIsSet("KELDRIN_CHILD_ROUTE")) desk::routeSoundLibraryMessages();
  const std::size_t devices = tandrel::platform::list_audio_devices().size();
  std::printf("probed %s\n", devices > 0 ? "some" : "none");
  return 0;
}

int profileChildRun(const QByteArray& mode) {
  if (mode == "program") return profileChildProgram();
  if (mode == "watch") return profileChildWatch();
  if (mode == "sound") return profileChildSound();
  const QString root = qEnvironmentVariable("KELDRIN_CHILD_ROOT");
  if (mode == "lockfile") {
    QLockFile lock(qEnvironmentVariable("KELDRIN_CHILD_LOCK"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
      std::printf("refused\n");
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    profileChildWaitForKill();
  }
  desk::paths::setRootDir(root);
  QString error;
  const bool ok = desk::profiles::initialize(qEnvironmentVariable("KELDRIN_CHILD_PROFILE"), &error);
  if (!ok) {
    std::printf("refused: %s\n", error.toUtf8().constData());
    return 1;
  }
  std::printf("held %s\n", desk::profiles::activeId().toUtf8().constData());
  std::fflush(stdout);
  if (mode == "hold") profileChildWaitForKill();
  desk::profiles::releaseLock();
  return 0;
}

std::optional<int> profileChildMode() {
  const QByteArray mode = qgetenv("KELDRIN_PROFILE_CHILD");
  if (mode.isEmpty()) return std::nullopt;
  return profileChildRun(mode);
}

[[maybe_unused]] const bool g_profile_child_mode = keldrin::test::addChildMode(&profileChildMode);

}  // namespace
