// The update check as start-up runs it: once after the window shows, the
// outcome stored, and the dialog only for a newer release. Its writes go
// through the settings writer, so another program's hold on the settings
// file holds them and not the window.

#include "desktop/diagnostics/update_check_service.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/diagnostics/local_feed.h"
#include "tests/desktop/profile/settings_lock_holder.h"
#include "tests/support/qstring_print.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::checkerApp;
using keldrin::test::httpReply;
using keldrin::test::LocalFeed;

[[maybe_unused]] const bool g_lock_holder_mode = keldrin::test::addChildMode(&keldrin::test::settingsLockHolderMode);

// Runs the event loop until `sender` emits `signal`; a guard ends it when it
// never does. Whether it came.
template <typename Sender, typename Signal>
bool waitForSignal(Sender* sender, Signal signal) {
  QEventLoop loop;
  bool came = false;
  QObject::connect(sender, signal, &loop, [&] {
    came = true;
    loop.quit();
  });
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  return came;
}

class UpdateCheckServiceRun : public ::testing::Test {
 protected:
  UpdateCheckServiceRun() {
    profiles::resetForTesting();
    paths::setRootDir(root_.path());
    window.resize(400, 300);
    window.show();
  }
  ~UpdateCheckServiceRun() override { profiles::resetForTesting(); }

  UpdateServiceConfig config() {
    UpdateServiceConfig c;
    c.feedUrl = feed.url();
    c.allowLoopbackHttp = true;
    // Long enough that a loaded machine's answer still comes in time; the
    // case of a server that never answers shortens it.
    c.timeoutMs = 10000;
    c.testIsolated = false;
    c.startDelayMs = 0;
    c.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    return c;
  }
  void store(const std::map<QString, QVariant>& values) {
    AppSettings settings;
    for (const auto& [key, value] : values) settings.setValue(key, value);
  }
  QVariant stored(const char* key) { return AppSettings().value(QLatin1String(key)); }

  // Runs the service until it has decided and, for Go, until the check ended.
  std::vector<UpdateCheckDecision> runService(UpdateCheckService& service) {
    std::vector<UpdateCheckDecision> decisions;
    QEventLoop loop;
    QObject::connect(&service, &UpdateCheckService::decided, &loop, [&](UpdateCheckDecision d) {
      decisions.push_back(d);
      if (d != UpdateCheckDecision::Go) loop.quit();
    });
    QObject::connect(&service, &UpdateCheckService::checkEnded, &loop, [&] { loop.quit(); });
    QTimer guard;  // a hung check fails the test instead of hanging it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(20000);
    service.startWhenShown(&window);
    loop.exec();
    QCoreApplication::processEvents();
    return decisions;
  }
  UpdateAvailableDialog* dialog() { return window.findChild<UpdateAvailableDialog*>(); }

  struct AppFirst {
    AppFirst() { checkerApp(); }
  } app_;  // before every widget and socket below
  QTemporaryDir root_;
  LocalFeed feed;
  QWidget window;
  std::vector<QUrl> opened;
};

TEST_F(UpdateCheckServiceRun, EachReplyStoredOnceAndTheDialogOnlyForNewer) {
  struct Case {
    const char* name;
    QByteArray reply;  // empty: the server never answers
    const char* stored;
    bool dialog;
  };
  const std::vector<Case> cases = {
      {"newer", httpReply("200 OK", R"({"version":"9.9.9"})"), "update_available", true},
      {"same", httpReply("200 OK", R"({"version":"0.0.0"})"), "up_to_date", false},
      {"garbage", httpReply("200 OK", "<html>"), "could_not_check", false},
      {"silent", QByteArray(), "could_not_check", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed.requests.clear();
    opened.clear();
    store({{"updates/question_answered", true}, {"updates/check_on_start", true}});
    AppSettings().remove("updates/last_check_time");
    feed.answer = [&c, this](QTcpSocket* socket) {
      EXPECT_EQ(stored("updates/last_check_result").toString(), "");  // started, not finished
      if (!c.reply.isEmpty()) socket->write(c.reply);
    };
    UpdateServiceConfig settings = config();
    if (c.reply.isEmpty()) settings.timeoutMs = 500;
    UpdateCheckService service(settings);
    EXPECT_EQ(runService(service), std::vector<UpdateCheckDecision>{UpdateCheckDecision::Go});
    EXPECT_EQ(feed.requests.size(), 1u);
    EXPECT_EQ(stored("updates/last_check_result").toString(), c.stored);
    EXPECT_TRUE(lastUpdateCheckTime(AppSettings()).isValid());
    UpdateAvailableDialog* shown = dialog();
    EXPECT_EQ(shown != nullptr, c.dialog);
    if (!shown) continue;
    auto* text = shown->findChild<QLabel*>("updateAvailableText");
    EXPECT_TRUE(text->text().startsWith("Keldrin 9.9.9 is available. You have "));
    shown->findChild<QPushButton*>("updateOpenDownloadPage")->click();
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QString::fromLatin1(kUpdateDownloadPage))});
    EXPECT_EQ(feed.requests.size(), 1u);  // nothing fetched
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(dialog(), nullptr);
  }
}

TEST_F(UpdateCheckServiceRun, NothingAskedUnlessAnsweredOnAndDue) {
  struct Case {
    const char* name;
    std::map<QString, QVariant> stored;
    bool isolated;
    UpdateCheckDecision decision;
  };
  const QString recent = QDateTime::currentDateTimeUtc().addSecs(-60).toString(Qt::ISODate);
  const std::vector<Case> cases = {
      {"fresh profile", {}, false, UpdateCheckDecision::NotAnswered},
      {"answered no", {{"updates/question_answered", true}, {"updates/check_on_start", false}}, false,
       UpdateCheckDecision::TurnedOff},
      {"checked a minute ago", {{"updates/question_answered", true}, {"updates/last_check_time", recent}}, false,
       UpdateCheckDecision::CheckedRecently},
      {"isolated", {{"updates/question_answered", true}}, true, UpdateCheckDecision::TestIsolated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings().clear();
    store(c.stored);
    UpdateServiceConfig settings = config();
    settings.testIsolated = c.isolated;
    UpdateCheckService service(settings);
    EXPECT_EQ(runService(service), std::vector<UpdateCheckDecision>{c.decision});
    EXPECT_TRUE(feed.requests.empty());
    EXPECT_EQ(stored("updates/last_check_time").isValid(), c.stored.count("updates/last_check_time") > 0);
    EXPECT_FALSE(stored("updates/last_check_result").isValid());
  }
}

TEST_F(UpdateCheckServiceRun, TurnedOffDuringTheCheckShowsNoDialogAndTheDialogFollowsTheTick) {
  store({{"updates/question_answered", true}, {"updates/check_on_start", true}});
  feed.answer = [this](QTcpSocket* socket) {
    store({{"updates/check_on_start", false}});  // the operator unticks it meanwhile
    socket->write(httpReply("200 OK", R"({"version":"9.9.9"})"));
  };
  {
    UpdateCheckService service(config());
    runService(service);
    EXPECT_EQ(stored("updates/last_check_result").toString(), "update_available");
    EXPECT_EQ(dialog(), nullptr);
  }
  UpdateAvailableDialog shown(UpdateResult{UpdateOutcome::UpdateAvailable, "9.9.9", {}}, "1.0.0", {}, &window);
  auto* tick = shown.findChild<QCheckBox*>("updateCheckEnabled");
  auto* status = shown.findChild<QLabel*>("updateCheckStatus");
  EXPECT_FALSE(tick->isChecked());
  tick->click();
  EXPECT_EQ(stored("updates/check_on_start").toString(), "true");
  {
    AppSettings elsewhere;
    saveUpdateCheckEnabled(elsewhere, false);
  }
  EXPECT_FALSE(tick->isChecked());
  EXPECT_EQ(status->text(), "Turned off. Keldrin makes no connection to check.");
  shown.findChild<QPushButton*>("updateLater")->click();
  EXPECT_EQ(stored("updates/check_on_start").toString(), "false");  // Later writes nothing
}

// While another program holds the settings file's lock, the check's turns
// end: the request goes out and its reply is taken. The stamp and the
// outcome wait with the settings writer (nothing in the file yet), and what
// follows the outcome (checkEnded, the dialog) waits for it to be on disk;
// once the lock goes both are in the file, read by a settings object of its
// own, and the rest follows.
TEST_F(UpdateCheckServiceRun, TheChecksWritesWaitForTheSettingsFilesLockAndTheWindowDoesNot) {
  store({{"updates/question_answered", true}, {"updates/check_on_start", true}});
  const QString file = paths::configFile();
  feed.answer = [](QTcpSocket* socket) { socket->write(httpReply("200 OK", R"({"version":"9.9.9"})")); };
  UpdateCheckService service(config());
  auto* checker = service.findChild<UpdateChecker*>();
  ASSERT_NE(checker, nullptr);
  std::vector<UpdateCheckDecision> decisions;
  bool ended = false;
  QObject::connect(&service, &UpdateCheckService::decided, [&](UpdateCheckDecision d) { decisions.push_back(d); });
  QObject::connect(&service, &UpdateCheckService::checkEnded, [&] { ended = true; });
  const int writesBefore = settingsWritesDone();

  keldrin::test::SettingsLockHolder other(file);
  ASSERT_TRUE(other.locked());
  service.startWhenShown(&window);
  EXPECT_TRUE(waitForSignal(checker, &UpdateChecker::finished));
  // Ended before the other program let go: the child lets go only when told.
  EXPECT_TRUE(other.holding());
  EXPECT_EQ(decisions, std::vector<UpdateCheckDecision>{UpdateCheckDecision::Go});
  EXPECT_EQ(feed.requests.size(), 1u);
  EXPECT_TRUE(settingsReadsPending(file));
  EXPECT_EQ(settingsWritesDone(), writesBefore);
  EXPECT_FALSE(QSettings(file, QSettings::IniFormat).contains("updates/last_check_time"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(ended);
  EXPECT_EQ(dialog(), nullptr);

  other.release();
  EXPECT_TRUE(waitForSignal(&service, &UpdateCheckService::checkEnded));
  EXPECT_GT(settingsWritesDone(), writesBefore);
  const QSettings disk(file, QSettings::IniFormat);
  EXPECT_TRUE(lastUpdateCheckTime(disk).isValid());
  EXPECT_EQ(disk.value("updates/last_check_result").toString(), "update_available");
  EXPECT_EQ(stored("updates/last_check_result").toString(), "update_available");
  EXPECT_NE(dialog(), nullptr);
}

}  // namespace
