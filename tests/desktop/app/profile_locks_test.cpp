// Profile and registry locks against real second processes.

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ProfileChild;
using keldrin::test::readText;
using keldrin::test::ScratchRoot;
namespace paths = tandrel::desktop::paths;
namespace profiles = tandrel::desktop::profiles;

const QString kHomeOpenElsewhere =
    "The profile \"Home\" is already open in another Keldrin window.\n\nTwo copies of the program sharing one "
    "profile's databases would corrupt them, so only one at a time is allowed. Close the other window, or start "
    "this one on a different profile.";

struct ProgramRun {
  int exitCode = -1;
  QString out;
  QString err;
};

ProgramRun runCommand(const QString& program, const QStringList& arguments, int timeoutMs = 120000) {
  QProcess p;
  p.start(program, arguments);
  ProgramRun run;
  if (!p.waitForStarted(30000)) {
    run.err = "the program did not start: " + program;
    return run;
  }
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(30000);
    run.err = "the program did not end";
    return run;
  }
  run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = QString::fromLocal8Bit(p.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(p.readAllStandardError());
  return run;
}

ProgramRun runProgram(const QStringList& arguments, int timeoutMs = 120000) {
  return runCommand(keldrin::test::programPath(), arguments, timeoutMs);
}

// The root the program picks for this user: no marker beside it, so the
// per-user folder under the data location.
QString programRoot(const ScratchRoot& s) { return s.home() + "/.local/share/Keldrin/Keldrin"; }

// A read-only folder is one mounted so, since root writes past a folder's
// permission bits.
using keldrin::test::ownMountsAllowed;

// The program with <folder> mounted read-only over itself, in a mount
// namespace that goes with it: the test's own view stays writable.
ProgramRun runProgramWithReadOnly(const QString& folder) {
  return runCommand("unshare", {"-m", "--propagation", "private", "sh", "-c",
                                "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"", "sh",
                                folder, keldrin::test::programPath()});
}

// The refusal names the folder; where a write there fails, with the
// system's words for why in brackets.
bool saysCannotWrite(const QString& err, const QString& folder) {
  return err.contains("The folder \"" + folder + "\" cannot be written") &&
         err.contains("so Keldrin cannot keep its profiles and settings there. Check that it is a folder");
}

TEST(ProfileLocks, AFolderThatCannotBeWrittenIsNamedAsTheCause) {
  if (!ownMountsAllowed()) GTEST_SKIP() << "no mount namespace of its own here";
  ScratchRoot s;
  const QString root = programRoot(s);
  {
    ProfileChild first("try", root);  // the root and the Home profile, as a first start leaves them
    ASSERT_EQ(first.firstLine(), "held home");
    ASSERT_EQ(first.waitExit(), 0);
  }
  struct Case {
    const char* what;
    QString readOnly;
    QString named;
  };
  const Case cases[] = {
      {"a read-only profile folder", root + "/profiles/home", root + "/profiles/home"},
      {"a read-only data root", root, root},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runProgramWithReadOnly(c.readOnly);
    EXPECT_EQ(run.exitCode, 1) << c.what << ": " << run.err.toStdString();
    EXPECT_TRUE(saysCannotWrite(run.err, c.named)) << c.what << ": " << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("(Read-only file system)")) << c.what << ": " << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("another Keldrin window")) << c.what;
    EXPECT_FALSE(run.err.contains("Another Keldrin window")) << c.what;
  }
  // A data root that is a file.
  QDir(root).removeRecursively();
  keldrin::test::writeText(root, "not a folder");
  const ProgramRun file = runProgram({});
  EXPECT_EQ(file.exitCode, 1) << file.err.toStdString();
  EXPECT_TRUE(saysCannotWrite(file.err, root)) << file.err.toStdString();
  EXPECT_FALSE(file.err.contains("Another Keldrin window")) << file.err.toStdString();
}

// A start on a full disk (files may not grow at all, as a full disk refuses
// every write) names the folder and the system's cause, not another window.
TEST(ProfileLocks, AStartOnAFullDiskSaysSoNamingTheFolder) {
  ScratchRoot s;
  const QString root = programRoot(s);
  {
    ProfileChild first("try", root);
    ASSERT_EQ(first.firstLine(), "held home");
    ASSERT_EQ(first.waitExit(), 0);
  }
  // Ignored in the shell, the signal stays ignored in the program: its
  // writes then fail with EFBIG instead of ending it.
  const ProgramRun run = runCommand(
      "sh", {"-c", "trap '' XFSZ; ulimit -f 0 && exec \"$1\"", "sh", keldrin::test::programPath()});
  EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
  // The data root or the profile's folder, whichever is written first.
  EXPECT_TRUE(saysCannotWrite(run.err, root) || saysCannotWrite(run.err, root + "/profiles/home"))
      << run.err.toStdString();
  EXPECT_TRUE(run.err.contains("cannot be written (File too large)")) << run.err.toStdString();
  EXPECT_TRUE(run.err.contains("its disk has room")) << run.err.toStdString();
  EXPECT_FALSE(run.err.contains("nother Keldrin window")) << run.err.toStdString();
}

TEST(ProfileLocks, ASecondStartIsRefusedUntilTheHolderIsKilled) {
  ScratchRoot s;
  const QString root = programRoot(s);
  auto holder = std::make_unique<ProfileChild>("hold", root);
  ASSERT_EQ(holder->firstLine(), "held home");

  const ProgramRun second = runProgram({});
  EXPECT_EQ(second.exitCode, 1) << second.err.toStdString();
  EXPECT_TRUE(second.err.contains(kHomeOpenElsewhere)) << second.err.toStdString();

  // kill -9: the lock file stays behind, but its owner is gone.
  holder->kill();
  EXPECT_TRUE(QFileInfo::exists(root + "/profiles/home/tandrel.lock"));
  ProfileChild next("try", root);
  EXPECT_EQ(next.firstLine(), "held home");
  EXPECT_EQ(next.waitExit(), 0);
}

TEST(ProfileLocks, TwoFirstStartsAtOnceLeaveOneRegistry) {
  ScratchRoot s;
  const QString root = s.base() + "/empty-root";
  ProfileChild a("try", root);
  ProfileChild b("try", root);
  const QString lineA = a.firstLine();
  const QString lineB = b.firstLine();
  a.waitExit();
  b.waitExit();
  EXPECT_TRUE(lineA == "held home" || lineB == "held home") << lineA.toStdString() << " / " << lineB.toStdString();
  const std::string registry = readText(root + "/profiles.ini");
  EXPECT_EQ(registry, "[General]\nactive=home\n\n[profiles]\n1\\id=home\n1\\name=Home\nsize=1\n");
  EXPECT_EQ(QDir(root + "/profiles").entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"home"});
}

TEST(ProfileLocks, RemoveRefusesAProfileOpenElsewhere) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  ASSERT_EQ(profiles::create("Field"), "field");
  profiles::create("Spare");
  auto holder = std::make_unique<ProfileChild>("hold", s.root(), "Field");
  ASSERT_EQ(holder->firstLine(), "held field");
  QString error;
  EXPECT_FALSE(profiles::remove("field", &error));
  EXPECT_EQ(error, "\"Field\" is open in another Keldrin window.");
  EXPECT_TRUE(QFileInfo(s.root() + "/profiles/field/tandrel.ini").isFile());
  EXPECT_TRUE(profiles::exists("field"));
  // Once its holder is gone (here by kill -9) it can be removed.
  holder->kill();
  EXPECT_TRUE(profiles::remove("field", &error)) << error.toStdString();
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles/field"));
}

TEST(ProfileLocks, ARefusedSwitchStaysOnTheOldProfileLocked) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  ASSERT_EQ(profiles::create("Field"), "field");
  ProfileChild holder("hold", s.root(), "field");
  ASSERT_EQ(holder.firstLine(), "held field");
  QString error;
  EXPECT_FALSE(profiles::activate("field", &error));
  EXPECT_TRUE(error.startsWith("The profile \"Field\" is already open in another Keldrin window.")) << error.toStdString();
  EXPECT_EQ(profiles::activeId(), "home");
  EXPECT_EQ(paths::activeProfile(), "home");
  // Still ours: another process cannot have it.
  ProfileChild other("try", s.root(), "home");
  EXPECT_TRUE(other.firstLine().startsWith("refused: " + kHomeOpenElsewhere.left(40)));
  EXPECT_NE(readText(s.root() + "/profiles.ini").find("active=home\n"), std::string::npos);
}

std::unique_ptr<ProfileChild> g_thief;
QString g_thief_root;

void stealHome() {
  // Straight at the lock file: the registry lock is held by the switch.
  g_thief = std::make_unique<ProfileChild>("lockfile", g_thief_root, QString(),
                                           g_thief_root + "/profiles/home/tandrel.lock");
  g_thief->firstLine();
}

TEST(ProfileLocks, ASwitchThatCannotTakeItsProfileBackLeavesNone) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  ASSERT_EQ(profiles::create("Field"), "field");
  ProfileChild holder("hold", s.root(), "field");
  ASSERT_EQ(holder.firstLine(), "held field");
  g_thief_root = s.root();
  profiles::setBeforeRetakeHookForTesting(&stealHome);
  QString error;
  EXPECT_FALSE(profiles::activate("field", &error));
  EXPECT_TRUE(error.contains("must close")) << error.toStdString();
  EXPECT_FALSE(profiles::ready());
  EXPECT_TRUE(profiles::activeId().isEmpty());
  EXPECT_TRUE(paths::activeProfile().isEmpty());
  g_thief.reset();
}

TEST(ProfileLocks, NoRegistryLockMeansNoStartAndNoWrites) {
  ScratchRoot s;
  QDir().mkpath(s.root());
  ProfileChild registry("lockfile", s.root(), {}, s.root() + "/profiles.registry.lock");
  ASSERT_EQ(registry.firstLine(), "held");
  profiles::setRegistryLockWaitForTesting(300);
  QString error;
  EXPECT_FALSE(profiles::initialize({}, &error));
  EXPECT_EQ(error, "Another Keldrin window is changing the profile list. Try again in a moment.");
  EXPECT_FALSE(profiles::ready());
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles.ini"));
  EXPECT_FALSE(QFileInfo::exists(s.root() + "/profiles"));
  EXPECT_TRUE(profiles::create("Field", &error).isEmpty());
  EXPECT_EQ(error, "Another Keldrin window is changing the profile list. Try again in a moment.");
  // Once the other process is gone, start-up goes on.
  registry.kill();
  EXPECT_TRUE(profiles::initialize({}, &error)) << error.toStdString();
}

}  // namespace
