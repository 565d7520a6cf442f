// This test executable doubles as a station whose disk fills while chats
// arrive: started with KELDRIN_FULL_DISK_CHILD set ("quit", "retry" or
// "terminate") on a data root that is a small file system of its own, it
// opens the main window, starts the radio on a KISS TNC it serves itself,
// hears a chat, fills the disk, hears three more, and ends the window as
// the mode says: closed and "Quit anyway" answered, closed and "Retry"
// answered until space is freed, or ended as SIGTERM ends it with space
// freed during its tries. It reports each step and every question asked.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "desktop/app/main_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop_child_modes.h"
#include "tests/support/kiss_frames.h"

namespace {

namespace desk = tandrel::desktop;

void fullDiskSay(const QString& line) {
  std::printf("%s\n", QString(line).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().constData());
  std::fflush(stdout);
}

// Writes until the file system refuses: nothing more of any file fits.
bool fillDisk(const QString& filler) {
  QFile file(filler);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
  const QByteArray block(64 * 1024, 'x');
  while (file.write(block) == block.size()) {
  }
  // What a smaller write still takes.
  for (qsizetype size = block.size() / 2; size > 0; size /= 2) {
    while (file.write(block.left(size)) == size) {
    }
  }
  return true;
}

int fullDiskChildRun(const QByteArray& mode) {
  int argc = 1;
  char name[] = "full-disk";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  desk::paths::setRootDir(qEnvironmentVariable("KELDRIN_CHILD_ROOT"));
  if (!desk::profiles::initialize(QString())) return 1;
  {
    desk::AppSettings settings;
    desk::save_station_identity(settings, {"Q9ABC", "", 0, false});
  }
  const QString filler = desk::paths::rootDir() + QStringLiteral("/filler");
  int asked = 0;
  desk::setPromptHook([&](const desk::PromptRequest& request) {
    ++asked;
    fullDiskSay(QStringLiteral("asked %1: %2 | %3").arg(asked).arg(request.title, request.text));
    desk::PromptAnswer answer;
    const bool retrying = mode == "retry" || mode == "mail-retry";
    if (retrying && asked >= 2) QFile::remove(filler);
    // A close that keeps asking after space was freed is given up on.
    answer.choice = retrying && asked < 5 ? 1 : 0;
    return answer;
  });
  int code = 0;
  {
    desk::MainWindow window;
    window.show();
    desk::EngineController& hub = *window.engineController();
    QTcpServer tnc;
    if (!tnc.listen(QHostAddress::LocalHost, 0)) return 2;
    hub.start(keldrin::test::loopbackKissConfig(QStringLiteral("Q9ABC"), tnc.serverPort()));
    if (!hub.running() || !tnc.waitForNewConnection(10000)) return 3;
    QTcpSocket* peer = tnc.nextPendingConnection();
    const auto hear = [&](std::uint64_t number, const char* words) {
      peer->write(keldrin::test::kissTdn1Chat("N0SND", "Q9ABC", number, words));
      peer->flush();
    };
    hear(1, "before the disk filled");
    const bool kept = keldrin::test::spinUntil(
        [&] { return hub.messages().size() >= 1 && hub.historyDatabase()->commitWaiting(); }, std::chrono::seconds(20));
    if (!kept) return 4;
    // The log emptied, as a checkpoint within its size limit leaves it: the
    // next write must grow it, which the full disk refuses.
    if (!keldrin::test::emptyWriteAheadLog(desk::paths::historyDir() + QStringLiteral("/history.sqlite"))) return 7;
    if (!fillDisk(filler)) return 5;
    fullDiskSay(QStringLiteral("full"));
    if (mode == "mail-retry") {
      // A letter kept while the radio runs: its write is the writer's, and
      // the full disk refuses it.
      desk::MailStore* mail = hub.mailStoreForTest();
      if (mail == nullptr) return 8;
      desk::MailMessage letter;
      letter.id = "kept-letter";
      letter.final_recipient = QStringLiteral("q9abc");
      letter.custodian = QStringLiteral("q9abc");
      letter.body = QString(3000, QLatin1Char('m'));
      letter.received_at = QDateTime::currentDateTimeUtc();
      if (!mail->upsert(letter)) return 9;
      const auto pill = [&window] {
        const QLabel* label = window.findChild<QLabel*>(QStringLiteral("mailPill"));
        return label != nullptr && label->isVisible() ? label->text() : QString();
      };
      if (!keldrin::test::spinUntil([&] { return mail->writeOwed() && pill().contains("zvk_mail_store.jsonl"); },
                                    std::chrono::seconds(20))) {
        fullDiskSay(QStringLiteral("notice: %1").arg(pill()));
        return 10;
      }
      fullDiskSay(QStringLiteral("owed, %1 letter(s): %2").arg(mail->unsavedLetters()).arg(pill()));
      window.close();
      fullDiskSay(QStringLiteral("closed, mail owed %1").arg(mail->writeOwed() ? 1 : 0));
      desk::setPromptHook(nullptr);
      desk::profiles::releaseLock();
      return 0;
    }
    hear(2, "lost one");
    hear(3, "lost two");
    hear(4, "lost three");
    if (!keldrin::test::spinUntil([&] { return hub.unsavedMessages().size() == 3; }, std::chrono::seconds(20))) {
      fullDiskSay(QStringLiteral("unsaved %1").arg(hub.unsavedMessages().size()));
      return 6;
    }
    fullDiskSay(QStringLiteral("unsaved 3"));
    if (mode == "terminate") {
      // Space comes back a second into the tries, as an operator frees it.
      std::thread freeing([&filler] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        QFile::remove(filler);
      });
      window.closeForTermination();
      freeing.join();
    } else {
      window.close();
    }
    fullDiskSay(QStringLiteral("closed, %1 unsaved").arg(hub.unsavedMessages().size()));
  }
  desk::setPromptHook(nullptr);
  desk::profiles::releaseLock();
  return code;
}

std::optional<int> fullDiskChildMode() {
  const QByteArray mode = qgetenv("KELDRIN_FULL_DISK_CHILD");
  if (mode.isEmpty()) return std::nullopt;
  return fullDiskChildRun(mode);
}

[[maybe_unused]] const bool g_full_disk_child_mode = keldrin::test::addChildMode(&fullDiskChildMode);

}  // namespace
