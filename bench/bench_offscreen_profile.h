#pragma once

// A desktop benchmark's world: a scratch data root with a fresh profile, a
// silent sound card of its own whatever the machine has, and an offscreen
// application object. Made once per process.

#include <QApplication>
#include <QFile>
#include <QString>

#include <cstdlib>

#include "bench/bench_scratch.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"

inline QString keldrin_bench_offscreen_profile(const std::string& name) {
  const std::filesystem::path dir = keldrin_bench_scratch(name);
  const QString root = QString::fromStdString(dir.string());
  const QString alsa = root + QStringLiteral("/alsa.conf");
  QFile conf(alsa);
  if (!conf.open(QIODevice::WriteOnly)) std::abort();
  conf.write("pcm.!default { type null }\n");
  conf.close();
  qputenv("ALSA_CONFIG_PATH", alsa.toUtf8());
  qputenv("JACK_NO_START_SERVER", "1");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("KELDRIN_TEST_ISOLATE", "1");
  qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
  static int argc = 1;
  static char program[] = "keldrin-bench";
  static char* argv[] = {program, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  tandrel::desktop::profiles::resetForTesting();
  tandrel::desktop::paths::setRootDir(root + QStringLiteral("/root"));
  if (!tandrel::desktop::profiles::initialize({})) std::abort();
  return root;
}
