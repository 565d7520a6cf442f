#pragma once

// A page test that needs a real X server runs this executable again under
// xvfb-run with the xcb platform, naming its one test; the child, seeing
// `childVariable` set, does the work.

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include "tests/desktop/xvfb_server.h"

namespace keldrin::test {

inline void rerunUnderXvfb(const char* childVariable, const char* test) {
  if (QStandardPaths::findExecutable("xvfb-run").isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(childVariable, "1");
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("TZ", "UTC");
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  QString output;
  int exitCode = -1;
  bool finished = true;
  keldrin::test::runUntilDisplayTaken([&] {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(keldrin::test::xvfbProgram(),
                keldrin::test::xvfbRunArguments("1280x800x24", {QCoreApplication::applicationFilePath(),
                                                                QStringLiteral("--gtest_filter=") + QLatin1String(test)}));
    finished = child.waitForFinished(240000);
    output = QString::fromUtf8(child.readAll());
    exitCode = child.exitCode();
    return finished && keldrin::test::xDisplayRefused(output);
  });
  ASSERT_TRUE(finished) << output.toStdString();
  EXPECT_EQ(exitCode, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

}  // namespace keldrin::test
