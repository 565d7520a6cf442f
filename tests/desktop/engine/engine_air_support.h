#pragma once

// Several stations in one process: one hub each, with its own data folder,
// on one shared simulated channel (the loopback sound card with a side per
// station and white noise), all pumped on the simulated clock.

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_service_session.h"
#include "tests/desktop/engine/engine_settle_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace keldrin::test {

// Signal peaks near 0.3 full scale; noise of 0.003 rms sits about 37 dB below
// the signal's power.
constexpr double kAirNoiseRms = 0.003;

// A station on `technology` at FSQ's slowest speed with one head and no
// presence announcements, as the on-air suites run them.
inline tandrel::desktop::RadioConfig airConfig(tandrel::desktop::RadioTechnology technology, const QString& call) {
  tandrel::desktop::RadioConfig c = fsqConfig(call);
  c.technology = technology;
  c.fsqMode = tandrel::FsqMode::fsq6;
  c.planMode = 0;
  c.maxHeads = 1;
  c.presenceEnabled = false;
  return c;
}

struct StationsOnAir {
  EngineScratch scratch;
  LoopbackAudioPair air;
  SimulatedClock clock;
  std::vector<std::shared_ptr<FakePttController::State>> lines;
  std::vector<QString> profiles;
  std::vector<QString> histories;  // each station's history database
  std::vector<std::unique_ptr<tandrel::desktop::EngineController>> hubs;

  explicit StationsOnAir(int stations, std::uint32_t seed = 11) : air(48000, kAirNoiseRms, seed, stations) {
    // Each station keeps its own data folder: the stores are opened as the
    // hub is made.
    for (int i = 0; i < stations; ++i) {
      lines.push_back(std::make_shared<FakePttController::State>());
      profiles.push_back(QStringLiteral("station-%1").arg(i));
      tandrel::desktop::paths::setActiveProfile(profiles.back());
      // The harness pumps every hub under its own profile: their own timers
      // must not pump them from the event loop under another's.
      auto seams = loopbackSeams(air, i, clock, lines.back());
      seams.pumpIntervalMs = 3600 * 1000;
      hubs.push_back(std::make_unique<tandrel::desktop::EngineController>(std::move(seams)));
      histories.push_back(engineHistoryFile());
    }
  }
  ~StationsOnAir() {
    for (auto& hub : hubs) hub->stop();
  }
  StationsOnAir(const StationsOnAir&) = delete;
  StationsOnAir& operator=(const StationsOnAir&) = delete;

  tandrel::desktop::EngineController& hub(std::size_t i) { return *hubs[i]; }

  // Starts station i under its own profile.
  void start(std::size_t i, const tandrel::desktop::RadioConfig& config) {
    tandrel::desktop::paths::setActiveProfile(profiles[i]);
    hubs[i]->start(config);
  }

  // One 20 ms turn of every hub. The HX48 runtimes, the FSQ engines'
  // receivers and the AX1200 receiver decode on threads of their own: the
  // clock moves on only once they have taken the audio they were fed, so a
  // loaded machine slows the test instead of losing frames. A `stalled`
  // hub misses the turn, as a window thread held elsewhere does: its sound
  // card plays and captures on.
  void turn(std::optional<std::size_t> stalled = std::nullopt) {
    using namespace std::chrono_literals;
    clock.advance(20ms);
    air.advance(20ms);
    // A hub reads its folders through the active profile: each station
    // is pumped under its own.
    for (std::size_t i = 0; i < hubs.size(); ++i) {
      if (stalled == i) continue;
      tandrel::desktop::paths::setActiveProfile(profiles[i]);
      hubs[i]->pump();
    }
    for (auto& hub : hubs) {
      settleHx48(hub->hxRuntime());
      settleHx48(hub->hxCompanion());
      if (tandrel::FsqEngine* fsq = hub->engine()) fsq->settle_receive();
      if (tandrel::FsqEngine* fsq = hub->fsqCompanion()) fsq->settle_receive();
      settleAx1200(hub->rxAx());
      // So do the HX48 sessions' and FSQ engines' receive stores: a reply
      // waiting for the disk goes out on the next turn.
      if (tandrel::FsqEngine* fsq = hub->engine()) fsq->settle_zvk_files();
      if (tandrel::FsqEngine* fsq = hub->fsqCompanion()) fsq->settle_zvk_files();
      if (tandrel::hx48::Hx48ServiceSession* hx = hub->rxHxService()) hx->settle_files();
      if (tandrel::hx48::Hx48ServiceSession* hx = hub->hxCompanionSession()) hx->settle_files();
    }
  }
  // Stops every hub under its own profile: a stopped hub has written its
  // stores and channel log through.
  void stopAll() {
    for (std::size_t i = 0; i < hubs.size(); ++i) {
      tandrel::desktop::paths::setActiveProfile(profiles[i]);
      hubs[i]->stop();
    }
  }
  bool pumpUntil(const std::function<bool()>& done, int maxTurns) {
    for (int i = 0; i < maxTurns; ++i) {
      turn();
      if (done()) return true;
    }
    return false;
  }
  // Whole seconds of air until `done`; the writer thread's completions come
  // through the event loop, each hub's under its own profile.
  bool runSeconds(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      pumpUntil([] { return false; }, 50);
      for (std::size_t i = 0; i < hubs.size(); ++i) {
        tandrel::desktop::paths::setActiveProfile(profiles[i]);
        QCoreApplication::sendPostedEvents(hubs[i].get());
      }
      if (done()) return true;
    }
    return false;
  }
};

}  // namespace keldrin::test
