// The profile's folder removed while the program runs (a clean-up tool, an
// unmounted stick, a synced folder gone): the program finds it within a
// second, says so in the window and makes the folder again from what it
// holds, so chats that arrive after are kept and the settings keep the
// station; where the folder cannot be made again, what arrives is kept in
// memory and the program's end counts what was not kept. The real program
// hears the chats from a KISS TNC this test serves; rows are read back with
// the sqlite3 program.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/widgets/notice_bar.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/xvfb_server.h"
#include "tests/support/kiss_frames.h"

namespace {

using keldrin::test::ScratchRoot;
namespace desk = tandrel::desktop;

std::string chatsFrom(const QString& history, const char* station) {
  return keldrin::test::sqlite3Says(
      history, QStringLiteral("SELECT group_concat(body, '|') FROM (SELECT body FROM messages WHERE source = '%1' "
                              "ORDER BY ts_ms, id);")
                   .arg(QLatin1String(station)))
      .toStdString();
}

TEST(ProfileFolderRemoved, ChatsAfterTheFolderWentAreKeptOrCountedAtTheEnd) {
  for (const char* tool : {"Xvfb", "sqlite3", "bash"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  struct Case {
    const char* name;
    bool blocked;  // a file put where the folder was: it cannot be made again
  };
  for (const Case& c : {Case{"made again", false}, Case{"cannot be made again", true}}) {
    SCOPED_TRACE(c.name);
    ScratchRoot s;
    keldrin::test::seedSetUpStation(s.home(), "Q9ABC");
    QTcpServer tnc;
    ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
    const QString profile = s.home() + "/.local/share/Keldrin/Keldrin/profiles/home";
    const QString ini = profile + "/tandrel.ini";
    const QString history = profile + "/history.sqlite";
    {
      QSettings settings(ini, QSettings::IniFormat);
      settings.setValue("radio/provider_id", "external.kiss.tcp");
      settings.setValue("radio/technology", 1);
      settings.setValue("ax1200/link_kind", 3);
      settings.setValue("ax1200/tcp/host", "127.0.0.1");
      settings.setValue("ax1200/tcp/port", tnc.serverPort());
    }
    const QString script = s.base() + "/run.sh";
    keldrin::test::writeText(script, R"SH("$KELDRIN_PROGRAM" --test-chat N0SND "" > "$KELDRIN_LOG" 2>&1 &
pid=$!
echo "$pid" > "$KELDRIN_BASE/pid"
wait "$pid"
echo "exit $?"
)SH");
    const QString log = s.base() + "/program.log";
    QProcessEnvironment env = keldrin::test::programRunEnvironment(s.home(), s.docs(), s.base(), log);
    env.insert("KELDRIN_BASE", s.base());
    std::string out;
    bool madeAgainWhileRunning = false;
    std::string settingsWhileRunning;
    std::string secondStart;
    keldrin::test::runUntilDisplayTaken([&] {
      QFile::remove(s.base() + "/pid");
      QProcess run;
      keldrin::test::asFromATerminal(run, env);
      run.start(keldrin::test::xvfbProgram(), keldrin::test::xvfbRunArguments("1600x900x24", {"bash", script}));
      if (!run.waitForStarted(30000)) return false;
      if (!keldrin::test::spinUntil([&] { return tnc.hasPendingConnections() || run.state() == QProcess::NotRunning; },
                                    std::chrono::seconds(120)) ||
          !tnc.hasPendingConnections()) {
        run.waitForFinished(30000);
        out = run.readAllStandardOutput().toStdString() + keldrin::test::readText(log);
        return keldrin::test::xDisplayRefused(QString::fromStdString(out));
      }
      QTcpSocket* peer = tnc.nextPendingConnection();
      const auto hear = [&](std::uint64_t number, const std::string& words) {
        peer->write(keldrin::test::kissTdn1Chat("N0SND", "Q9ABC", number, words));
        peer->flush();
      };
      hear(1, "before the folder went");
      EXPECT_TRUE(keldrin::test::spinUntil([&] { return chatsFrom(history, "n0snd") == "before the folder went"; },
                                           std::chrono::seconds(30)));
      // A look of the program's has seen the folder whole since.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_TRUE(QDir(profile).removeRecursively());
      if (c.blocked) {
        keldrin::test::writeText(profile, "not a folder");
        // The chats come once the program has said so: what it files after
        // it knows must all be held and counted.
        EXPECT_TRUE(keldrin::test::spinUntil(
            [&] { return keldrin::test::readText(log).find("is gone and could not be made again") != std::string::npos; },
            std::chrono::seconds(30)));
      }
      for (std::uint64_t n = 1; n <= 5; ++n) hear(n + 1, "after " + std::to_string(n));
      if (!c.blocked) {
        madeAgainWhileRunning = keldrin::test::spinUntil(
            [&] {
              return chatsFrom(history, "n0snd") == "before the folder went|after 1|after 2|after 3|after 4|after 5";
            },
            std::chrono::seconds(30));
        settingsWhileRunning = QSettings(ini, QSettings::IniFormat).value("station/mycall").toString().toStdString();
        // The lock went with the folder and was taken again: a second start
        // on the profile refuses.
        keldrin::test::ProfileChild second("try", s.home() + "/.local/share/Keldrin/Keldrin", "home");
        secondStart = second.firstLine().toStdString();
      } else {
        // Two more once the program has found the folder gone: all seven
        // shown and held, and the end must count them.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        hear(7, "after 6");
        hear(8, "after 7");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      const QString pid = QString::fromStdString(keldrin::test::readText(s.base() + "/pid")).trimmed();
      EXPECT_EQ(::kill(static_cast<pid_t>(pid.toLongLong()), SIGTERM), 0);
      EXPECT_TRUE(run.waitForFinished(120000));
      out = run.readAllStandardOutput().toStdString();
      return false;
    });
    const std::string said = keldrin::test::readText(log);
    ASSERT_NE(out.find("exit 0\n"), std::string::npos) << out << said;
    if (c.blocked) {
      EXPECT_NE(said.find("is gone and could not be made again"), std::string::npos) << said;
      EXPECT_NE(said.find("Keldrin: 7 message(s) could not be saved to the message history and are not kept"),
                std::string::npos)
          << said;
      // Nothing was written over what stands in the folder's place.
      EXPECT_EQ(keldrin::test::readText(profile), "not a folder");
      continue;
    }
    EXPECT_TRUE(madeAgainWhileRunning) << said;
    EXPECT_EQ(settingsWhileRunning, "Q9ABC");
    EXPECT_EQ(secondStart.rfind("refused: ", 0), 0u) << secondStart;
    EXPECT_NE(said.find("was removed while Keldrin ran; it was made again"), std::string::npos) << said;
    EXPECT_EQ(said.find("could not be saved to the message history"), std::string::npos) << said;
    EXPECT_EQ(chatsFrom(history, "n0snd"), "before the folder went|after 1|after 2|after 3|after 4|after 5");
    EXPECT_FALSE(QFileInfo::exists(profile + "/unsaved-messages.marker"));
    // The settings as they were, with what the run wrote at its end: the
    // next start opens the station, not the first-run wizard.
    QSettings settings(ini, QSettings::IniFormat);
    EXPECT_EQ(settings.value("station/mycall").toString().toStdString(), "Q9ABC");
    EXPECT_EQ(settings.value("station/onboarding_version").toInt(), 4);
    EXPECT_EQ(settings.value("radio/provider_id").toString().toStdString(), "external.kiss.tcp");
    EXPECT_EQ(settings.value("ax1200/tcp/port").toInt(), tnc.serverPort());
  }
}

// The window's own notice bar says at once what became of the folder.
TEST(ProfileFolderRemoved, TheWindowSaysTheFolderWasMadeAgain) {
  ScratchRoot s;
  ASSERT_TRUE(keldrin::test::openQuietStation());
  {
    desk::MainWindow window;
    window.resize(1140, 660);
    window.show();
    const QString profile = desk::paths::historyDir();
    ASSERT_TRUE(QFileInfo::exists(profile + "/history.sqlite"));
    ASSERT_TRUE(QDir(profile).removeRecursively());
    desk::NoticeBar* bar = window.notices();
    EXPECT_TRUE(keldrin::test::spinUntil([&] { return bar->keys().contains("profile-folder"); },
                                         std::chrono::seconds(10)));
    EXPECT_TRUE(bar->textOf("profile-folder").contains("Keldrin made it again")) << bar->textOf("profile-folder").toStdString();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(keldrin::test::sqlite3Says(profile + "/history.sqlite", "SELECT count(*) FROM messages;").toStdString(),
              "0");
    EXPECT_EQ(
        QSettings(desk::paths::configFile(), QSettings::IniFormat).value("station/mycall").toString().toStdString(),
        "Q9ABC");
    window.resize(1140, 660);
    window.grab().toImage().save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) +
                                 "/notice_bar_profile_folder_made_again.png");
    window.resize(1400, 900);
    window.grab().toImage().save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) +
                                 "/notice_bar_profile_folder_made_again_1400.png");
  }
  desk::profiles::releaseLock();
}

}  // namespace
