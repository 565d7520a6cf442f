// Writes whose values the program keeps in memory: while another program
// holds the settings file's lock, handing one over and opening the file end
// at once, and the value is on disk once the lock goes; the process's own
// writes and the writer's take turns without a write lost or taken for cut
// short.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/stamped_settings.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/desktop/profile/settings_lock_holder.h"

namespace {

using namespace tandrel::desktop;
using namespace std::chrono_literals;

[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

SettingsChange setTo(const QString& key, const QVariant& value) {
  return [key, value](QSettings& s) { s.setValue(key, value); };
}

TEST(SettingsReadBack, AWriteKeptInMemoryLeavesTheFileOpenWhileAnotherProgramHoldsItsLock) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  { AppSettings().setValue(QStringLiteral("station/mycall"), QStringLiteral("Q9ABC")); }
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());

  writeSettingsBehind(file, {setTo(QStringLiteral("presence/last_sent_utc_ms"), qint64{1234})},
                      SettingsReadBack::FromMemory);
  writeSettingsBehind(file, {setTo(QStringLiteral("presence/last_sent_utc_ms"), qint64{5678})},
                      SettingsReadBack::FromMemory);
  // Opening the file and asking for the reads' writes do not wait for these.
  settleSettingsReads(file);
  QString mycall;
  QVariant early;
  {
    const AppSettings settings;
    mycall = settings.value(QStringLiteral("station/mycall")).toString();
    early = settings.value(QStringLiteral("presence/last_sent_utc_ms"));
  }
  // Ended before the other program let go: the child lets go only when told.
  EXPECT_TRUE(other.holding());
  EXPECT_TRUE(settingsWritesPending(file));
  EXPECT_EQ(mycall, QStringLiteral("Q9ABC"));
  // Not on disk yet: the file cannot be written while the lock is held.
  EXPECT_FALSE(early.isValid());

  other.release();
  settleSettingsWrites(file);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("presence/last_sent_utc_ms")).toLongLong(), 5678);
  EXPECT_EQ(disk.value(QStringLiteral("station/mycall")).toString(), QStringLiteral("Q9ABC"));
}

// A reader asked in every turn of the window's thread keeps the value it
// holds while a write read back from the file is still going (here held up
// by another program's lock on the file) and reads the new value once the
// write lands; a reader that holds nothing yet still waits for the write, so
// it reads back what was saved. The asks run beside the test's thread, so a
// reader that waits fails the test instead of hanging it.
TEST(SettingsReadBack, AHeldValueStandsWhileAWriteReadBackFromTheFileIsHeldUp) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  const QString key = QStringLiteral("station/forget_min");
  { AppSettings().setValue(key, 30); }
  const auto minutes = [&key](const QSettings& s) { return s.value(key, 1440).toInt(); };
  StampedSettings<int> held;
  ASSERT_EQ(held.getHeldWhileWriting(minutes), 30);

  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  writeSettingsBehind(file, {setTo(key, 45)});
  EXPECT_TRUE(settingsReadsPending(file));
  auto asked = std::async(std::launch::async, [&] { return held.getHeldWhileWriting(minutes); });
  // Generous: the ask only has to look at the writer's queue.
  const bool answered = asked.wait_for(20s) == std::future_status::ready;
  StampedSettings<int> fresh;
  auto first = std::async(std::launch::async, [&] { return fresh.getHeldWhileWriting(minutes); });
  const bool firstWaited = first.wait_for(300ms) == std::future_status::timeout;
  EXPECT_TRUE(answered);
  EXPECT_TRUE(firstWaited);
  EXPECT_TRUE(other.holding());
  EXPECT_TRUE(settingsReadsPending(file));

  other.release();
  EXPECT_EQ(asked.get(), 30);
  EXPECT_EQ(first.get(), 45);
  EXPECT_FALSE(settingsReadsPending(file));
  EXPECT_EQ(held.getHeldWhileWriting(minutes), 45);
  EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(key).toInt(), 45);
}

// The mailbox folder a turn asks for at every sync of the stores: once the
// file has moved since the folder was read, opening it again would wait for
// a write read back from the file that another program holds up; the turn's
// form keeps the folder it holds and reads the new one once the write lands,
// while the plain form still waits, so it reads back what was saved.
TEST(SettingsReadBack, TheTurnsMailboxFolderStandsWhileAWriteReadBackFromTheFileIsHeldUp) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  const QString before = scratch.docs() + QStringLiteral("/before");
  const QString after = scratch.docs() + QStringLiteral("/after");
  { AppSettings().setValue(QStringLiteral("files/dir"), before); }
  const QString held = paths::mailboxDirHeldWhileWriting();
  ASSERT_TRUE(held.startsWith(before)) << qPrintable(held);
  // The file moves after the folder was read (another key's write lands).
  writeSettingsBehind(file, {setTo(QStringLiteral("chats/compose_history"), QStringList{QStringLiteral("hi")})});
  settleSettingsWrites(file);

  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  writeSettingsBehind(file, {setTo(QStringLiteral("files/dir"), after)});
  ASSERT_TRUE(settingsReadsPending(file));
  auto asked = std::async(std::launch::async, [] { return paths::mailboxDirHeldWhileWriting(); });
  // Generous: the ask only has to look at the writer's queue and the stamp.
  const bool answered = asked.wait_for(20s) == std::future_status::ready;
  auto plain = std::async(std::launch::async, [] { return paths::mailboxDir(); });
  const bool plainWaited = plain.wait_for(300ms) == std::future_status::timeout;
  EXPECT_TRUE(answered);
  EXPECT_TRUE(plainWaited);
  EXPECT_TRUE(other.holding());

  other.release();
  EXPECT_EQ(asked.get(), held);
  EXPECT_TRUE(plain.get().startsWith(after));
  EXPECT_FALSE(settingsReadsPending(file));
  EXPECT_TRUE(paths::mailboxDirHeldWhileWriting().startsWith(after));
}

// The writer's write and one of this process's meet at the gate, not at the
// file's lock file, whose retries sleep 100 ms and more: while the writer
// writes (here held inside its batch), a settings object that wrote waits at
// the gate, and goes on when the writer is done.
TEST(SettingsReadBack, AWriteHereWaitsForTheWritersAtTheGateNotAtTheFilesLock) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  std::mutex mutex;
  std::condition_variable moved;
  bool inside = false;
  bool go = false;
  writeSettingsBehind(file,
                      {[&](QSettings& s) {
                        s.setValue(QStringLiteral("behind/first"), 1);
                        std::unique_lock lock(mutex);
                        inside = true;
                        moved.notify_all();
                        moved.wait(lock, [&] { return go; });
                      }},
                      SettingsReadBack::FromMemory);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(moved.wait_for(lock, 60s, [&] { return inside; }));
  }
  const int waitsBefore = settingsGateWaits();
  std::thread here([] {
    AppSettings settings;
    settings.setValue(QStringLiteral("here/first"), 2);
  });
  // Generous: the object only has to be made and let go.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (settingsGateWaits() == waitsBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  const bool waitedAtTheGate = settingsGateWaits() > waitsBefore;
  {
    std::lock_guard lock(mutex);
    go = true;
    moved.notify_all();
  }
  here.join();
  EXPECT_TRUE(waitedAtTheGate);
  settleSettingsWrites(file);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_EQ(disk.value(QStringLiteral("behind/first")).toInt(), 1);
  EXPECT_EQ(disk.value(QStringLiteral("here/first")).toInt(), 2);
}

// Writes here and the writer's, one after the other, each adding keys: none
// is lost and none is told as failed.
TEST(SettingsReadBack, WritesHereAndBehindAllLand) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  int failures = 0;
  setSettingsWriteObserver([&failures](const QString&, bool written, const QString&) {
    if (!written) ++failures;
  });
  constexpr int kRounds = 30;
  for (int n = 0; n < kRounds; ++n) {
    writeSettingsBehind(file, {setTo(QStringLiteral("behind/k%1").arg(n), n)}, SettingsReadBack::FromMemory);
    AppSettings settings;
    settings.setValue(QStringLiteral("here/k%1").arg(n), n);
    // A write of its own before it goes, as the settings page makes.
    settings.sync();
    settings.setValue(QStringLiteral("here/last"), n);
  }
  settleSettingsWrites(file);
  setSettingsWriteObserver({});
  EXPECT_EQ(failures, 0);
  const QSettings disk(file, QSettings::IniFormat);
  int lost = 0;
  for (int n = 0; n < kRounds; ++n) {
    if (disk.value(QStringLiteral("behind/k%1").arg(n)).toInt() != n ||
        disk.value(QStringLiteral("here/k%1").arg(n)).toInt() != n) {
      ++lost;
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(disk.value(QStringLiteral("here/last")).toInt(), kRounds - 1);
}

// A write whose readers read the file is still waited for.
TEST(SettingsReadBack, AWriteReadFromTheFileIsReadBackAtOnce) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  for (int n = 1; n <= 30; ++n) {
    writeSettingsBehind(file, {setTo(QStringLiteral("memory/n"), n)}, SettingsReadBack::FromMemory);
    writeSettingsBehind(file, {setTo(QStringLiteral("file/n"), n)});
    EXPECT_EQ(AppSettings().value(QStringLiteral("file/n")).toInt(), n);
  }
  settleSettingsWrites(file);
  EXPECT_EQ(AppSettings().value(QStringLiteral("memory/n")).toInt(), 30);
}

std::int64_t modifiedMs(const QString& file) {
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0);
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// QSettings reads a file again only when its size or its time to the
// millisecond moved, and a file system's clock may stand still between two
// rewrites of one size. Each rewrite is later than the file it replaces,
// even one whose time stands ahead of the clock, so every value is read back.
TEST(SettingsReadBack, EachRewriteIsLaterThanTheFileItReplaces) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeSettingsBehind(file, {setTo(QStringLiteral("file/n"), 1)});
  settleSettingsWrites(file);
  timespec ahead[2]{};
  ahead[0].tv_nsec = UTIME_OMIT;
  ahead[1].tv_sec = ::time(nullptr) + 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), ahead, 0), 0);
  std::int64_t before = modifiedMs(file);
  EXPECT_EQ(AppSettings().value(QStringLiteral("file/n")).toInt(), 1);
  for (int n = 2; n <= 6; ++n) {
    writeSettingsBehind(file, {setTo(QStringLiteral("file/n"), n)});
    EXPECT_EQ(AppSettings().value(QStringLiteral("file/n")).toInt(), n);
    const std::int64_t now = modifiedMs(file);
    EXPECT_GT(now, before) << "rewrite " << n;
    before = now;
  }
}

// A write's landed call comes once its changes are on disk, and no longer
// pending, so a reader it wakes opens the file without waiting: not while
// another program holds the file's lock, and for each batch, in order,
// whether it went out alone or in one write with others.
TEST(SettingsReadBack, TheLandedCallComesOnceTheWriteIsOnDisk) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  struct Landed {
    int n;
    bool written;
    bool pending;
    int onDisk;
  };
  std::mutex mutex;
  std::condition_variable told;
  std::vector<Landed> landed;
  const auto tell = [&](int n) {
    return [&, n](bool written) {
      const bool pending = settingsReadsPending(file);
      const int onDisk = QSettings(file, QSettings::IniFormat).value(QStringLiteral("landed/n")).toInt();
      std::lock_guard lock(mutex);
      landed.push_back({n, written, pending, onDisk});
      told.notify_all();
    };
  };
  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  for (int n = 1; n <= 3; ++n)
    writeSettingsBehind(file, {setTo(QStringLiteral("landed/n"), n)}, SettingsReadBack::FromFile, tell(n));
  EXPECT_TRUE(other.holding());
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(landed.empty());
  }
  other.release();
  std::unique_lock lock(mutex);
  // Generous: the write only waits for the lock file to go.
  ASSERT_TRUE(told.wait_for(lock, 30s, [&] { return landed.size() == 3; }));
  for (std::size_t i = 0; i < landed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(landed[i].n, int(i) + 1);
    EXPECT_TRUE(landed[i].written);
    // Its own value, or that of the batches written with it.
    EXPECT_GE(landed[i].onDisk, landed[i].n);
  }
  // The earlier calls may find the later batches still queued; the last finds nothing.
  EXPECT_FALSE(landed.back().pending);
}

// QSettings keeps what it read of a path with the file's size and time, and
// looks at the file after reading it: a read that began on the old file and
// looked after the replace paired the older values with the new file's
// stamp, and every settings object of the process read them until the next
// write (a conversation kept a moment before was missing from the list read
// back). A read going when a write behind lands is waited for, and then the
// file takes a later time, so no such pairing stands.
TEST(SettingsReadBack, AReadGoingWhenAWriteLandsLeavesNoOlderValuesStanding) {
  keldrin::test::ScratchRoot scratch;
  const QString file = paths::configFile();
  QDir().mkpath(QFileInfo(file).absolutePath());
  writeSettingsBehind(file, {setTo(QStringLiteral("memory/n"), 1)}, SettingsReadBack::FromMemory);
  settleSettingsWrites(file);
  const auto onDisk = [&] { return QSettings(file, QSettings::IniFormat).value(QStringLiteral("memory/n")).toInt(); };
  const auto readFile = [&] {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = readFile();
  std::int64_t seen = 0;
  {
    // A read of the old file going on this thread.
    const auto reading = holdSettingsRead();
    writeSettingsBehind(file, {setTo(QStringLiteral("memory/n"), 2)}, SettingsReadBack::FromMemory);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_NE(readFile(), before) << "the write did not land";
    // What the read would pair with the older values.
    seen = modifiedMs(file);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(settingsWritesPending(file));
    EXPECT_EQ(modifiedMs(file), seen);
  }
  settleSettingsWrites(file);
  EXPECT_GT(modifiedMs(file), seen);
  EXPECT_EQ(onDisk(), 2);
  // Readers of both kinds, opened now, read the new value.
  EXPECT_EQ(AppSettings().value(QStringLiteral("memory/n")).toInt(), 2);
  EXPECT_EQ(SettingsAsItStands(file).value(QStringLiteral("memory/n")).toInt(), 2);
}

}  // namespace
