// A damaged history or channel log, and a store whose writes fail, as the
// window shows them: a standing notice that names the file and why, and for
// a damaged file the offer to set it aside (renamed, kept) and start anew.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStatusBar>
#include <QTcpServer>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <utility>

#include <sys/resource.h>

#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/stores/store_health.h"
#include "desktop/widgets/notice_bar.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

QString sqlite3(const QString& file, const QString& sql) { return keldrin::test::sqlite3Says(file, sql); }

QByteArray bytesOf(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The notice line's text after the window's first turns.
QString noticeLine(const MainWindow& window) {
  auto* pill = window.findChild<QLabel*>(QStringLiteral("mailPill"));
  if (pill == nullptr || pill->isHidden()) return {};
  return pill->text();
}

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

struct Damage {
  const char* name;
  // Spoils the file at the path (a real store file of the program's own).
  std::function<void(const QString&)> spoil;
};

class StoreHealthWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storehealth::resetForTest();
    ASSERT_TRUE(profiles::initialize({}));
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "", 0, false});
  }
  void TearDown() override {
    setPromptHook(nullptr);
    storehealth::resetForTest();
  }
  ScratchRoot scratch_;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kinds = {
      {"truncated",
       [](const QString& file) {
         sqlite3(file, "CREATE TABLE IF NOT EXISTS pad(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM "
                       "c WHERE i<2000) INSERT INTO pad SELECT hex(randomblob(50)) FROM c;");
         QFile::resize(file, 3000);
       }},
      {"garbage",
       [](const QString& file) {
         QFile f(file);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         QByteArray junk;
         for (int i = 0; i < 8192; ++i) junk.append(char((i * 7919 + 13) & 0xff));
         f.write(junk);
       }},
      {"a directory",
       [](const QString& file) {
         QFile::remove(file);
         ASSERT_TRUE(QDir().mkpath(file + "/inside"));
       }},
  };
  return kinds;
}

TEST_F(StoreHealthWindowTest, ADamagedHistoryOrChannelLogIsNamedAndSetAsideOnlyWhenAsked) {
  for (const char* store : {"history.sqlite", "channel.sqlite"}) {
    for (const Damage& damage : damages()) {
      for (const bool setAside : {false, true}) {
        SCOPED_TRACE(std::string(store) + ", " + damage.name + (setAside ? ", set aside" : ", kept"));
        storehealth::resetForTest();
        const QString file = paths::historyDir() + "/" + store;
        // The last case's files go; the profile's own stay.
        QDir dir(paths::historyDir());
        for (const QString& left : dir.entryList({QString(store) + "*"}, QDir::Files | QDir::Dirs)) {
          if (QFileInfo(dir.filePath(left)).isDir()) {
            QDir(dir.filePath(left)).removeRecursively();
          } else {
            QFile::remove(dir.filePath(left));
          }
        }
        QDir().mkpath(paths::historyDir());
        // A file the program itself made, spoiled as a disk or a crash would.
        { MainWindow first; }
        ASSERT_TRUE(QFileInfo::exists(file));
        damage.spoil(file);
        const QByteArray spoiled = bytesOf(file);
        const bool wasDir = QFileInfo(file).isDir();

        QStringList asked;
        // "Not now" at the first ask is answered "set it aside" when the
        // radio's start asks again.
        setPromptHook([&](const PromptRequest& r) {
          asked << r.text;
          PromptAnswer a;
          a.choice = setAside || asked.size() > 1 ? 0 : 1;
          return a;
        });
        MainWindow window;
        window.resize(1600, 900);
        settle();
        ASSERT_EQ(asked.size(), 1) << asked.join("|").toStdString();
        EXPECT_TRUE(asked[0].contains(file)) << asked[0].toStdString();
        const QStringList aside =
            QDir(paths::historyDir()).entryList({QString(store) + ".damaged-*"}, QDir::Files | QDir::Dirs);
        if (!setAside) {
          const QString line = noticeLine(window);
          EXPECT_TRUE(line.contains("is not being kept")) << line.toStdString();
          EXPECT_TRUE(line.contains(file)) << line.toStdString();
          EXPECT_TRUE(aside.isEmpty());
          EXPECT_EQ(bytesOf(file), spoiled);
          EXPECT_TRUE(line.contains("The radio will not start until it is set aside")) << line.toStdString();
          if (std::string(store) == "history.sqlite" && std::string(damage.name) == "garbage") {
            const QImage shot = window.grab().toImage();
            shot.save(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/store_health_notice.png");
          }
          // What the radio would hear could not be kept: it is not started,
          // the file stays as it was, and the choice is asked again.
          EngineController& hub = *window.engineController();
          QTcpServer tnc;
          ASSERT_TRUE(tnc.listen(QHostAddress::LocalHost, 0));
          const RadioConfig c = keldrin::test::loopbackKissConfig("Q9ABC", tnc.serverPort());
          hub.start(c);
          EXPECT_FALSE(hub.running());
          EXPECT_TRUE(window.statusBar()->currentMessage().contains("nothing heard would be kept"))
              << window.statusBar()->currentMessage().toStdString();
          EXPECT_EQ(bytesOf(file), spoiled);
          settle();
          ASSERT_EQ(asked.size(), 2) << asked.join("|").toStdString();
          // Set aside at the second ask: the radio starts on the new file.
          EXPECT_EQ(QDir(paths::historyDir()).entryList({QString(store) + ".damaged-*"}, QDir::Files | QDir::Dirs).size(),
                    1);
          hub.start(c);
          EXPECT_TRUE(hub.running());
          hub.stop();
          continue;
        }
        // Moved beside, byte for byte (or the folder whole), never deleted;
        // a new, sound file in its place, and the notice gone.
        ASSERT_EQ(aside.size(), 1) << aside.join("|").toStdString();
        const QString kept = paths::historyDir() + "/" + aside[0];
        EXPECT_EQ(QFileInfo(kept).isDir(), wasDir);
        if (wasDir) {
          EXPECT_TRUE(QFileInfo::exists(kept + "/inside"));
        } else {
          EXPECT_EQ(bytesOf(kept), spoiled);
        }
        EXPECT_EQ(sqlite3(file, "PRAGMA integrity_check;"), "ok");
        EXPECT_FALSE(noticeLine(window).contains("is not being kept")) << noticeLine(window).toStdString();
        EXPECT_TRUE(window.statusBar()->currentMessage().contains(kept)) << window.statusBar()->currentMessage().toStdString();
      }
    }
  }
}

// What is said of a profile's unusable history and channel log stands while
// their profile is in use: switching to another profile ends it, switching
// back says it again, and nothing of it outlives the window.
TEST_F(StoreHealthWindowTest, AnUnusableStoreIsNamedOnlyWhileItsProfileIsInUse) {
  const QString history = paths::historyDir() + "/history.sqlite";
  const QString channel = paths::historyDir() + "/channel.sqlite";
  QDir().mkpath(paths::historyDir());
  // A history a newer build wrote, and a spoiled channel log kept at the ask.
  ASSERT_EQ(sqlite3(history, "PRAGMA user_version = 99; CREATE TABLE t(x);"), "");
  damages()[1].spoil(channel);
  setPromptHook([](const PromptRequest&) {
    PromptAnswer a;
    a.choice = 1;
    return a;
  });
  QString error;
  const QString field = profiles::create("Field", &error);
  ASSERT_FALSE(field.isEmpty()) << error.toStdString();
  const auto named = [&](const MainWindow& window) {
    const QString line = noticeLine(window);
    return std::make_pair(line.contains(history), line.contains(channel));
  };
  {
    MainWindow window;
    window.resize(1600, 900);
    settle();
    EXPECT_EQ(named(window), std::make_pair(true, true)) << noticeLine(window).toStdString();
    window.switchProfile(field);
    settle();
    ASSERT_EQ(profiles::activeId(), field);
    EXPECT_FALSE(noticeLine(window).contains("is not being kept")) << noticeLine(window).toStdString();
    EXPECT_TRUE(storehealth::problems().empty());
    window.switchProfile("home");
    settle();
    EXPECT_EQ(named(window), std::make_pair(true, true)) << noticeLine(window).toStdString();
  }
  EXPECT_TRUE(storehealth::problems().empty());
}

// A letter cut in half in the mail store: the window names the store and
// the file its line was kept in, with a tooltip that says more, and the
// notice stays until it is dismissed; a restart that finds the line kept
// already says nothing.
TEST_F(StoreHealthWindowTest, ALineTheMailStoreCannotReadIsSaidUntilDismissedAndKept) {
  const QString store = paths::historyDir() + "/zvk_mail_store.jsonl";
  QDir().mkpath(paths::historyDir());
  const QByteArray cut = R"({"id":"m2","origin":"k1abc","body":"a letter cut in ha)";
  {
    QFile f(store);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"id":"m1","origin":"k1abc","final_recipient":"q9abc","custodian":"k1abc","body":"kept"})" "\n" + cut +
            "\n");
  }
  const QString key = "lines-kept:" + store + ".unreadable";
  {
    MainWindow window;
    window.resize(1140, 660);
    window.show();
    settle();
    NoticeBar* bar = window.notices();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->keys().contains(key)) << bar->keys().join(", ").toStdString();
    EXPECT_TRUE(bar->isVisible());
    const QString text = bar->textOf(key);
    EXPECT_TRUE(text.contains("The mail store")) << text.toStdString();
    EXPECT_TRUE(text.contains("zvk_mail_store.jsonl.unreadable")) << text.toStdString();
    auto* label = bar->findChild<QLabel*>("noticeBarText");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->toolTip().contains(store + ".unreadable")) << label->toolTip().toStdString();
    EXPECT_TRUE(label->toolTip().contains("Nothing was deleted")) << label->toolTip().toStdString();
    // Every timer of the window runs out: the notice is not one of theirs.
    for (QTimer* timer : window.findChildren<QTimer*>()) {
      if (timer->isActive()) timer->start(0);
    }
    settle();
    EXPECT_TRUE(bar->keys().contains(key));
    EXPECT_TRUE(bar->isVisible());
    const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/notice_bar_lines_kept.png";
    EXPECT_TRUE(window.grab().toImage().save(shot)) << shot.toStdString();
    // Dismissed by its button: gone, and the bar with it.
    auto* dismiss = bar->findChild<QToolButton*>("noticeBarDismiss");
    ASSERT_NE(dismiss, nullptr);
    dismiss->click();
    settle();
    EXPECT_FALSE(bar->keys().contains(key));
    EXPECT_FALSE(bar->isVisible());
  }
  EXPECT_EQ(bytesOf(store + ".unreadable"), cut + "\n");
  MainWindow again;
  settle();
  EXPECT_FALSE(again.notices()->keys().contains(key)) << again.notices()->keys().join(", ").toStdString();
  EXPECT_EQ(bytesOf(store + ".unreadable"), cut + "\n");
}

// A history write refused by a full disk (no file may grow) shows its error
// in the status bar; once the kept rows are written, that text goes, unless
// another has replaced it meanwhile.
TEST_F(StoreHealthWindowTest, TheHistorysWriteErrorLeavesTheStatusBarOnceItIsWritten) {
  const QString file = paths::historyDir() + "/history.sqlite";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "still shown");
    MainWindow window;
    settle();
    EngineController& hub = *window.engineController();
    const std::string id = replaced ? "full-disk-2" : "full-disk-1";
    tandrel::SlotMessage row;
    row.message.id = id;
    row.message.body = "kept through a full disk";
    row.message.source = "k1abc";
    row.message.dest = "q9abc";
    row.message.incoming = true;
    row.message.timestamp = tandrel::WallTime(std::chrono::milliseconds(1'700'000'000'000));
    // The process may write no byte to any file, as on a full disk.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    hub.upsertAxMessage(row, true);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldSignal);
    const QString error = "Error: " + EngineController::historyNotSavedText();
    EXPECT_EQ(window.statusBar()->currentMessage(), error);
    ASSERT_EQ(hub.unsavedHistoryIds().count(id), 1u);
    EXPECT_EQ(sqlite3(file, QString("SELECT count(*) FROM messages WHERE id = '%1';").arg(id.c_str())), "0");
    if (replaced) window.statusBar()->showMessage("Something else");
    // The next turn's retry writes the kept row.
    ASSERT_TRUE(hub.retryUnsavedHistoryRows());
    settle();
    EXPECT_EQ(sqlite3(file, QString("SELECT body FROM messages WHERE id = '%1';").arg(id.c_str())),
              "kept through a full disk");
    EXPECT_EQ(window.statusBar()->currentMessage(), replaced ? QString("Something else") : QString());
  }
}

}  // namespace
