/*
 * Empties a named scratch folder, points HOME and the desktop data root into it, then writes
 * generated messages to the history database there before returning.
 */
#pragma once

// The engine benchmarks' data: one QCoreApplication and a scratch profile
// whose history file already holds `rows` rows, made by `row`.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_scratch.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/history_store.h"

inline void keldrin_bench_history_profile(const std::string& name, std::uint64_t rows,
                                          const std::function<tandrel::SlotMessage(std::uint64_t)>& row) {
  // QCoreApplication keeps references to argc and argv, so they are static and outlive this call;
  // a later call reuses the existing application.
  static int argc = 1;
  static char program[] = "keldrin-bench";
  static char* argv[] = {program, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  const std::filesystem::path root = keldrin_bench_scratch(name);
  qputenv("KELDRIN_TEST_ISOLATE", "1");
  qputenv("HOME", QByteArray::fromStdString((root / "home").string()));
  tandrel::desktop::profiles::resetForTesting();
  tandrel::desktop::paths::setRootDir(QString::fromStdString((root / "root").string()));
  const QString dir = tandrel::desktop::paths::historyDir();
  QDir().mkpath(dir);
  tandrel::desktop::HistoryStore store(QDir(dir).filePath(QStringLiteral("history.sqlite")));
  std::vector<tandrel::SlotMessage> made;
  made.reserve(rows);
  // With `rows` at 3, `row` is called with 0, 1 and 2.
  for (std::uint64_t n = 0; n < rows; ++n) made.push_back(row(n));
  // All rows go in as one batch; a failed write ends the process, so no benchmark runs on a partly
  // filled history.
  if (!store.upsert(made)) std::abort();
}
