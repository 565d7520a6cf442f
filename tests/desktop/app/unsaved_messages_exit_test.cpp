// Chats that arrive while the disk is full are shown but cannot be saved:
// at the program's end they are written once more, the window's close asks
// (Retry, Quit anyway) and says how many, SIGTERM tries for a few seconds,
// and what was still not kept is said at the next start, from a marker made
// before the disk filled. A small tmpfs of its own is the full disk; the
// rows are read back with the sqlite3 program.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <chrono>

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/unsaved_messages_marker.h"
#include "desktop/widgets/notice_bar.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/xvfb_server.h"
#include "tests/support/kiss_frames.h"

namespace {

using keldrin::test::ScratchRoot;
namespace desk = tandrel::desktop;

struct SmallDiskRun {
  int exitCode = -1;
  QString out;
};

// The station of full_disk_child.cpp on a 4 MB tmpfs at `root`; once it
// ends, what the tmpfs held is copied to `kept`.
SmallDiskRun runOnSmallDisk(const char* mode, const QString& root, const QString& kept) {
  QDir().mkpath(root);
  QDir().mkpath(kept);
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELDRIN_FULL_DISK_CHILD", mode);
  env.insert("KELDRIN_CHILD_ROOT", root);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("GTEST_TOTAL_SHARDS");
  env.remove("GTEST_SHARD_INDEX");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start("unshare", {"-m", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs -o size=4m none \"$1\" || exit 90; \"$2\"; code=$?; cp -a \"$1/.\" \"$3/\"; "
                          "exit $code",
                          "sh", root, keldrin::test::selfPath(), kept});
  SmallDiskRun run;
  if (!child.waitForStarted(30000) || !child.waitForFinished(180000)) {
    child.kill();
    child.waitForFinished(30000);
    run.out = QString::fromUtf8(child.readAllStandardOutput()) + "(did not end)";
    return run;
  }
  run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  run.out = QString::fromUtf8(child.readAllStandardOutput());
  return run;
}

// The chats the history file holds, oldest first, as sqlite3 reads them.
QString chatsKept(const QString& root) {
  return keldrin::test::sqlite3Says(root + "/profiles/home/history.sqlite",
                 "SELECT body FROM messages WHERE source = 'n0snd' ORDER BY ts_ms, id;");
}

// The window of the next start on the data root `root`: the notice of what
// the last run could not keep, with the words of each message in its
// tooltip. Empty when there is none.
struct NextStartNotice {
  QString text;
  QString tip;
  bool visible = false;
};
NextStartNotice nextStartNotice(const QString& root, const char* shotName) {
  desk::paths::setRootDir(root);
  NextStartNotice notice;
  if (!desk::profiles::initialize({})) return notice;
  {
    desk::MainWindow window;
    window.resize(1140, 660);
    window.show();
    desk::NoticeBar* bar = window.notices();
    const QString key = "last-run-unkept:" + desk::paths::historyDir();
    if (bar->keys().contains(key)) {
      notice.text = bar->textOf(key);
      notice.tip = bar->findChild<QLabel*>("noticeBarText")->toolTip();
      notice.visible = bar->isVisible();
    }
    window.grab().toImage().save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/" + shotName);
  }
  desk::profiles::releaseLock();
  return notice;
}

// What the last run could not keep, as the next start tells it: the bar
// shows the first few shortened, and its tooltip each message whole, so
// that chats that differ only at their end read apart.
TEST(UnsavedMessagesAtExit, TheNextStartLetsEachMessageNotKeptBeReadWhole) {
  ScratchRoot s;
  const QString root = s.base() + "/root";
  QDir().mkpath(root + "/profiles/home");
  {
    QSettings settings(root + "/profiles/home/tandrel.ini", QSettings::IniFormat);
    settings.setValue("station/mycall", "AB1CD");
    settings.setValue("station/onboarding_version", 4);
    settings.setValue("updates/question_answered", true);
  }
  const QString common(150, QLatin1Char('w'));
  const QStringList lines = {"2027-01-01 10:00, from N0SND: " + common + " ends one way",
                             "2027-01-01 10:01, from N0SND: " + common + " ends another way"};
  desk::UnsavedMessagesMarker marker;
  ASSERT_TRUE(marker.open(root + "/profiles/home/unsaved-messages.marker"));
  ASSERT_TRUE(marker.write(2, lines));
  const NextStartNotice notice = nextStartNotice(root, "notice_bar_unkept_whole.png");
  EXPECT_TRUE(notice.visible);
  EXPECT_TRUE(notice.text.contains("The last run could not keep 2 message(s)")) << notice.text.toStdString();
  EXPECT_FALSE(notice.text.contains("ends one way")) << notice.text.toStdString();
  for (const QString& line : lines) EXPECT_TRUE(notice.tip.contains(line)) << notice.tip.toStdString();
}

TEST(UnsavedMessagesAtExit, ChatsShownOnAFullDiskAreTriedAgainAskedForAndToldAtTheNextStart) {
  if (!keldrin::test::ownMountsAllowed()) GTEST_SKIP() << "no mount namespace of its own here";
  if (QProcess::execute("sqlite3", {"-version"}) != 0) GTEST_SKIP() << "sqlite3 is not installed";
  struct Case {
    const char* mode;
    int questions;  // asked at the close
    bool kept;      // the three chats reach the file
  };
  const Case cases[] = {
      {"quit", 1, false},       // closed, "Quit anyway"
      {"retry", 2, true},       // closed, "Retry" once while full, again once space is freed
      {"terminate", 0, true},   // ended as SIGTERM ends it; space freed during its tries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchRoot s;
    const QString root = s.base() + "/small-disk";
    const QString kept = s.base() + "/kept";
    const SmallDiskRun run = runOnSmallDisk(c.mode, root, kept);
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
    ASSERT_TRUE(run.out.contains("unsaved 3\n")) << run.out.toStdString();
    EXPECT_EQ(static_cast<int>(run.out.count("\nasked ")), c.questions) << run.out.toStdString();
    if (c.questions > 0) {
      EXPECT_TRUE(run.out.contains("asked 1: Messages not saved | 3 message(s) shown in this window could not be "
                                   "saved to the message history"))
          << run.out.toStdString();
      EXPECT_TRUE(run.out.contains("If Keldrin quits now, they are lost.")) << run.out.toStdString();
    }
    const QString marker = kept + "/profiles/home/unsaved-messages.marker";
    if (c.kept) {
      EXPECT_TRUE(run.out.contains("closed, 0 unsaved")) << run.out.toStdString();
      EXPECT_EQ(chatsKept(kept), "before the disk filled\nlost one\nlost two\nlost three");
      EXPECT_FALSE(QFileInfo::exists(marker));
      continue;
    }
    EXPECT_TRUE(run.out.contains("closed, 3 unsaved")) << run.out.toStdString();
    EXPECT_EQ(chatsKept(kept), "before the disk filled");
    const desk::UnsavedMessagesMarker::Said said = desk::UnsavedMessagesMarker::read(marker);
    EXPECT_EQ(said.count, 3u);
    ASSERT_EQ(said.lines.size(), 3);
    EXPECT_TRUE(said.lines[0].endsWith(", from N0SND: lost one")) << said.lines[0].toStdString();
    EXPECT_EQ(QFileInfo(marker).size(), desk::UnsavedMessagesMarker::kReservedBytes);

    // The next start, with room on the disk: the window says what was not kept.
    const NextStartNotice notice = nextStartNotice(kept, "notice_bar_last_run_unkept.png");
    EXPECT_TRUE(notice.visible);
    EXPECT_TRUE(notice.text.contains("The last run could not keep 3 message(s)")) << notice.text.toStdString();
    EXPECT_TRUE(notice.text.contains("from N0SND: lost one")) << notice.text.toStdString();
    for (const char* words : {"lost one", "lost two", "lost three"}) {
      EXPECT_TRUE(notice.tip.contains(words)) << notice.tip.toStdString();
    }
    // Told once: this start saved everything, and left no marker.
    EXPECT_FALSE(QFileInfo::exists(marker));
  }
}

// A letter the mail store keeps while the radio runs, on a disk that refuses
// its write: the window's notice names the file, the close asks and names
// the mail store with its count of letters, and the Retry once space is
// freed writes it: the file the program leaves holds the letter.
TEST(UnsavedMessagesAtExit, ALetterTheWriterCouldNotWriteIsToldAskedForAndWrittenOnRetry) {
  if (!keldrin::test::ownMountsAllowed()) GTEST_SKIP() << "no mount namespace of its own here";
  ScratchRoot s;
  const QString root = s.base() + "/small-disk";
  const QString kept = s.base() + "/kept";
  const SmallDiskRun run = runOnSmallDisk("mail-retry", root, kept);
  ASSERT_EQ(run.exitCode, 0) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("owed, 1 letter(s): ")) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("The mail store (1 letter(s))")) << run.out.toStdString();
  EXPECT_EQ(static_cast<int>(run.out.count("\nasked ")), 2) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("If Keldrin quits now, they are lost.")) << run.out.toStdString();
  EXPECT_TRUE(run.out.contains("closed, mail owed 0")) << run.out.toStdString();
  QFile file(kept + "/profiles/home/zvk_mail_store.jsonl");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("\"id\":\"kept-letter\""));
}

// The program itself, on a data root that is a small tmpfs, hears chats from
// a KISS TNC this test serves; the disk fills, six more arrive and are shown,
// and the program is ended with SIGTERM as the README says `kill` ends it.
// It tries for a few seconds, then says on its log (stderr) how many were
// not kept; the next start says which.
TEST(UnsavedMessagesAtExit, TheProgramEndedBySigtermOnAFullDiskSaysWhatWasNotKept) {
  for (const char* tool : {"Xvfb", "sqlite3", "bash", "unshare"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  if (!keldrin::test::ownMountsAllowed()) GTEST_SKIP() << "no mount namespace of its own here";
  ScratchRoot s;
  keldrin::test::seedSetUpStation(s.home(), "Q9ABC");
  QTcpServer tnc;
  ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
  const QString root = s.home() + "/.local/share/Keldrin/Keldrin";
  {
    QSettings settings(root + "/profiles/home/tandrel.ini", QSettings::IniFormat);
    settings.setValue("radio/provider_id", "external.kiss.tcp");
    settings.setValue("radio/technology", 1);
    settings.setValue("ax1200/link_kind", 3);
    settings.setValue("ax1200/tcp/host", "127.0.0.1");
    settings.setValue("ax1200/tcp/port", tnc.serverPort());
  }
  const QString kept = s.base() + "/kept";
  const QString script = s.base() + "/full_disk_run.sh";
  // The seeded root is copied onto the tmpfs mounted over it; once the
  // program ends, what the tmpfs held is copied out.
  keldrin::test::writeText(script, R"SH(seed="$KELDRIN_BASE/seed"
mkdir -p "$seed" && cp -a "$KELDRIN_ROOT/." "$seed/" || exit 91
exec unshare -m --propagation private bash -c '
mount -t tmpfs -o size=4m none "$KELDRIN_ROOT" || exit 90
cp -a "$1/." "$KELDRIN_ROOT/"
"$KELDRIN_PROGRAM" --test-chat N0SND "" > "$KELDRIN_LOG" 2>&1 &
pid=$!
echo "$pid" > "$KELDRIN_BASE/pid"
wait "$pid"
code=$?
mkdir -p "$KELDRIN_KEPT" && cp -a "$KELDRIN_ROOT/." "$KELDRIN_KEPT/"
echo "exit $code"
' bash "$seed"
)SH");
  const QString log = s.base() + "/program.log";
  QProcessEnvironment env = keldrin::test::programRunEnvironment(s.home(), s.docs(), s.base(), log);
  env.insert("KELDRIN_BASE", s.base());
  env.insert("KELDRIN_ROOT", root);
  env.insert("KELDRIN_KEPT", kept);
  std::string out;
  keldrin::test::runUntilDisplayTaken([&] {
    QFile::remove(s.base() + "/pid");
    QProcess run;
    keldrin::test::asFromATerminal(run, env);
    run.start(keldrin::test::xvfbProgram(), keldrin::test::xvfbRunArguments("1600x900x24", {"bash", script}));
    const auto ended = [&](int ms) { return run.waitForFinished(ms); };
    if (!run.waitForStarted(30000)) return false;
    // The program's radio connects to the TNC once its window runs.
    if (!keldrin::test::spinUntil([&] { return tnc.hasPendingConnections() || run.state() == QProcess::NotRunning; },
                                  std::chrono::seconds(120)) ||
        !tnc.hasPendingConnections()) {
      ended(30000);
      out = run.readAllStandardOutput().toStdString() + keldrin::test::readText(log);
      return keldrin::test::xDisplayRefused(QString::fromStdString(out));
    }
    QTcpSocket* peer = tnc.nextPendingConnection();
    const QString pid = QString::fromStdString(keldrin::test::readText(s.base() + "/pid")).trimmed();
    // The program's own view of its files, through its mount namespace:
    // plain files by its root, the history with sqlite3 run inside it
    // (sqlite3 resolves the /proc link to this test's own view).
    const QString seenRoot = "/proc/" + pid + "/root" + root;
    const QString seen = seenRoot + "/profiles/home";
    const QStringList inside = {"nsenter", "-t", pid, "-m"};
    const auto hear = [&](std::uint64_t number, const std::string& words) {
      peer->write(keldrin::test::kissTdn1Chat("N0SND", "Q9ABC", number, words));
      peer->flush();
    };
    hear(1, "before the disk filled");
    const auto sqliteInside = [&](const QString& sql) {
      QProcess q;
      q.start(inside[0], inside.mid(1) + QStringList{"sqlite3", root + "/profiles/home/history.sqlite", sql});
      q.waitForFinished(30000);
      return QString::fromUtf8(q.readAllStandardOutput()).trimmed();
    };
    EXPECT_TRUE(keldrin::test::spinUntil(
        [&] { return sqliteInside("SELECT count(*) FROM messages WHERE body = 'before the disk filled';") == "1"; },
        std::chrono::seconds(30)));
    // The log emptied, as a checkpoint within its size limit leaves it: the
    // next write must grow it, which the full disk refuses.
    EXPECT_TRUE(keldrin::test::emptyWriteAheadLog(root + "/profiles/home/history.sqlite", inside));
    {
      QFile filler(seenRoot + "/filler");
      EXPECT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) << filler.fileName().toStdString();
      const QByteArray block(16 * 1024, 'x');
      while (filler.write(block) == block.size()) {
      }
      while (filler.write("x", 1) == 1) {
      }
    }
    for (std::uint64_t n = 1; n <= 6; ++n) hear(n + 1, "lost " + std::to_string(n));
    // Each refused write is counted in the marker at once.
    EXPECT_TRUE(keldrin::test::spinUntil(
        [&] { return desk::UnsavedMessagesMarker::read(seen + "/unsaved-messages.marker").count == 6; },
        std::chrono::seconds(30)));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid.toLongLong()), SIGTERM), 0);
    EXPECT_TRUE(ended(120000));
    out = run.readAllStandardOutput().toStdString();
    return false;
  });
  const std::string said = keldrin::test::readText(log);
  ASSERT_NE(out.find("exit 0\n"), std::string::npos) << out << said;
  EXPECT_NE(said.find("Keldrin: 6 message(s) could not be saved to the message history and are not kept; the next "
                      "start says which."),
            std::string::npos)
      << said;
  EXPECT_EQ(keldrin::test::sqlite3Says(kept + "/profiles/home/history.sqlite",
                                       "SELECT group_concat(body, '|') FROM messages WHERE source = 'n0snd';"),
            "before the disk filled");
  const desk::UnsavedMessagesMarker::Said marker =
      desk::UnsavedMessagesMarker::read(kept + "/profiles/home/unsaved-messages.marker");
  EXPECT_EQ(marker.count, 6u);
  EXPECT_EQ(marker.lines.size(), 6);
  QFile::remove(kept + "/filler");
  const NextStartNotice notice = nextStartNotice(kept, "notice_bar_sigterm_unkept.png");
  EXPECT_TRUE(notice.text.contains("The last run could not keep 6 message(s)")) << notice.text.toStdString();
  EXPECT_TRUE(notice.tip.contains("from N0SND: lost 6")) << notice.tip.toStdString();
}

}  // namespace
