/*
 * Gives a test of the Files page a real EngineController and a page built over it, with the
 * transfer list taken from a vector the test owns. Building FilesHub brings up the application,
 * scratch storage, loopback audio and a simulated clock, then starts and stops the hub once.
 * makePage points the page's row source at that vector, so a test assigns new rows and then has
 * the page read them again. The page works through a raw hub pointer and a closure over the
 * fixture, which fixes the teardown order and rules out copying.
 */
#pragma once

// The Files page on a real hub whose stores opened once under AB1CD, with
// the transfer rows a test makes up in place of the engine's list.

#include <QApplication>
#include <QTableWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace keldrin::test {

struct FilesAppFirst {
  FilesAppFirst() { qtApp(); }
};

// One made-up transfer row.
inline tandrel::desktop::AxTransferItem filesRow(const QString& id, bool incoming, int state,
                                                 std::chrono::system_clock::time_point at =
                                                     std::chrono::system_clock::now()) {
  tandrel::desktop::AxTransferItem r;
  r.id = id;
  r.peer = QStringLiteral("W1AW");
  r.fileName = id + QStringLiteral(".txt");
  r.incoming = incoming;
  r.state = state;
  r.at = at;
  r.mode = QStringLiteral("FSQ 6");
  r.sizeBytes = 300;
  r.totalBlocks = 10;
  // State 8 gets all 10 blocks confirmed; another state gets 4 of 10 and so reads as partly done.
  r.confirmedBlocks = state == 8 ? 10 : 4;
  r.sentBlocks = r.confirmedBlocks;
  return r;
}

struct FilesHub {
  FilesHub() {
    // Set before the hub and the page exist, so that local times do not depend on the machine's
    // zone; tzset makes the C library read TZ again.
    qputenv("TZ", "UTC");
    tzset();
    hub = std::make_unique<tandrel::desktop::EngineController>(loopbackSeams(pair, 0, clock, line));
    hub->start(fsqConfig(QStringLiteral("AB1CD")));
    hub->stop();
  }
  ~FilesHub() {
    // The page was handed hub.get(), so it has to go while the hub still lives.
    page.reset();
    hub.reset();
  }
  FilesHub(const FilesHub&) = delete;
  FilesHub& operator=(const FilesHub&) = delete;

  tandrel::desktop::AxTransfersPage& makePage() {
    page = std::make_unique<tandrel::desktop::AxTransfersPage>(hub.get());
    // The return type is spelled out because a deduced one would copy the vector instead of
    // referring to rows.
    page->transferRows = [this]() -> const std::vector<tandrel::desktop::AxTransferItem>& { return rows; };
    page->resize(1200, 900);
    page->refresh();
    return *page;
  }
  QTableWidget* table() const { return page->findChild<QTableWidget*>(QStringLiteral("axTransferTable")); }

  // Declaration order is construction order: the application comes first, and pair, clock and line
  // come before the hub that is built from them.
  FilesAppFirst app;
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  std::unique_ptr<tandrel::desktop::EngineController> hub;
  std::vector<tandrel::desktop::AxTransferItem> rows;
  std::unique_ptr<tandrel::desktop::AxTransfersPage> page;
};

}  // namespace keldrin::test
