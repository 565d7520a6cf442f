// The built program under a virtual X server, started again and again on
// one data root: the Radio page loads every choice saved in the profile and
// leaves each key as it was.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/xvfb_server.h"

namespace {

using keldrin::test::ScratchRoot;

// One run of the program until its window has shown, then closed.
QString runProgramOnce(const ScratchRoot& s) {
  const QString script = s.base() + "/radio_run.sh";
  keldrin::test::writeProgramRunScript(script);
  QProcessEnvironment env =
      keldrin::test::programRunEnvironment(s.home(), s.docs(), s.base(), s.base() + "/radio_program.log");
  env.insert("KELDRIN_SHOT", s.base() + "/radio_screen.png");
  // Kept outside the lambda so the last attempt's text outlives its QProcess. Each attempt
  // overwrites it, so nothing from a refused one remains.
  QString out;
  keldrin::test::runUntilDisplayTaken([&] {
    QProcess run;
    run.setProcessEnvironment(env);
    // The X server's own words, when it failed, reach the test's log.
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.start(keldrin::test::xvfbProgram(), keldrin::test::xvfbRunArguments("1600x900x24", {"sh", script}));
    // A failed start or an overrun leaves a short phrase without an exit line, so the caller's
    // ASSERT fails and prints it. Returning false marks it as no display refusal.
    if (!run.waitForStarted(30000)) {
      out = "not started";
      return false;
    }
    if (!run.waitForFinished(240000)) {
      run.kill();
      out = "did not end";
      return false;
    }
    out = QString::fromLocal8Bit(run.readAllStandardOutput()) +
          QString::fromStdString(keldrin::test::readText(s.base() + "/radio_program.log"));
    return keldrin::test::xDisplayRefused(out);
  });
  return out;
}

// Opens the file anew and keeps the keys under the listed groups. Values are compared as text
// because an ini file gives back the number 3 as the string "3". Comparing two of these maps also
// catches a key that was added or dropped.
std::map<QString, QString> radioKeys(const QString& ini) {
  const QSettings settings(ini, QSettings::IniFormat);
  std::map<QString, QString> keys;
  for (const QString& key : settings.allKeys()) {
    for (const char* group : {"radio/", "rx/", "channel/", "multi_receive/", "ptt/", "rig/", "ax1200/", "hx48/"}) {
      if (key.startsWith(QLatin1String(group))) keys[key] = settings.value(key).toString();
    }
  }
  return keys;
}

TEST(RadioPageProgram, TwoStartsOnOneDataRootLoadEveryChoiceBack) {
  for (const char* tool : {"xvfb-run", "xdotool"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  ScratchRoot s;
  keldrin::test::seedSetUpStation(s.home());
  // This run comes before any choice is written, so whatever a first start saves in these groups
  // is already in the file when the snapshot is taken.
  const QString first = runProgramOnce(s);
  ASSERT_TRUE(first.contains("exit 0\n")) << first.toStdString();
  const QString ini = s.home() + "/.local/share/Keldrin/Keldrin/profiles/home/tandrel.ini";
  ASSERT_TRUE(QFile::exists(ini));
  {
    // The braces matter: the QSettings destructor writes pending values to disk, where the
    // program's own process will read them.
    QSettings settings(ini, QSettings::IniFormat);
    // A new key here must belong to a group that radioKeys() lists, or a change to it goes
    // unnoticed.
    const std::pair<const char*, QVariant> chosen[] = {
        {"radio/provider_id", "external.kiss.tcp"}, {"radio/technology", 1}, {"ax1200/link_kind", 3},
        {"ax1200/tcp/host", "192.0.2.7"}, {"ax1200/tcp/port", 8123}, {"radio/rate", 44100},
        {"radio/plan_mode", 2}, {"rx/profile", 3}, {"rx/emphasis_mode", "manual"}, {"rx/preemphasis_corner_hz", 400},
        {"channel/whole_clear_wait_s", 45}, {"channel/max_heads", 7}, {"multi_receive/other_waveforms", "listen"},
        {"multi_receive/radio_on_hf", true}, {"ptt/mode", 1}, {"ptt/port", "/dev/ttyUSB9"}, {"ptt/line", 2},
        {"ptt/lead_ms", 250}, {"rig/backend", 2}, {"rig/port", 4600}, {"rig/poll_ms", 750},
        {"hx48/mode", 2}, {"hx48/fec", 3}, {"hx48/transmit_turnaround_ms", 2500}, {"radio/tx_atten_db", 17},
        {"radio/tx_atten_fsq_db", 5}, {"radio/tx_atten_hx48_db", 30}, {"ax1200/digipeater_path", "WIDE1-1"},
    };
    for (const auto& [key, value] : chosen) settings.setValue(QLatin1String(key), value);
  }
  const auto seeded = radioKeys(ini);
  // Both runs are held against the same snapshot, not against each other, so a value that shifts a
  // little on every start cannot pass.
  for (int run = 0; run < 2; ++run) {
    const QString out = runProgramOnce(s);
    ASSERT_TRUE(out.contains("exit 0\n")) << out.toStdString();
    EXPECT_EQ(radioKeys(ini), seeded) << "run " << run;
  }
}

}  // namespace
