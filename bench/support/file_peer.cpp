// Not a benchmark: the far station of listening_cost.sh's "arriving" case.
// The real window and engine on a profile of its own, started as the program
// starts them; once its radio runs it sends FILE to PEER at once and then
// every SECONDS (default 20), so a file is nearly always arriving there
// while it listens.
// Each send prints "file-peer sent ID" or "file-peer refused: " and why.
//
//   keldrin_file_peer PEER FILE [SECONDS]

#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "desktop/app/main_window.h"
#include "desktop/app/scripted_chat.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"

namespace {

void say(const QString& line) {
  std::fprintf(stdout, "file-peer %s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Tandrel"));
  QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: keldrin_file_peer PEER FILE [SECONDS]\n");
    return 2;
  }
  const QString peer = args.at(1);
  const QString file = args.at(2);
  const int pauseMs = (args.size() > 3 ? args.at(3).toInt() : 20) * 1000;
  using namespace tandrel::desktop;
  paths::resolveConfigFile();
  QString reason;
  if (!profiles::initialize(QString(), &reason)) {
    say(QStringLiteral("FAILED: ") + reason);
    return 1;
  }
  paths::ensureFilesDirs();
  int result = 0;
  {
    MainWindow window;
    window.show();
    EngineController* engine = window.engineController();
    QTimer sender;
    sender.setInterval(pauseMs);
    const auto send = [engine, peer, file] {
      QString refusal;
      const std::uint64_t id = engine->sendZvkFile(peer, file, &refusal);
      say(id != 0 ? QStringLiteral("sent %1").arg(id) : QStringLiteral("refused: ") + refusal);
    };
    QObject::connect(&sender, &QTimer::timeout, &window, send);
    // The first file goes at once: a 4 KB file takes most of a minute on the
    // air, so one sent a pause later would rarely finish inside the window.
    QObject::connect(engine, &EngineController::started, &sender, [&sender, send] {
      say(QStringLiteral("started"));
      send();
      sender.start();
    });
    // Start radio through the window's own button, as the scripted chat does.
    runScriptedChat(window, peer, QString());
    result = app.exec();
  }
  profiles::releaseLock();
  return result;
}
