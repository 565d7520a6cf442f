#pragma once

// A hub on AX1200 through a KISS TNC on the loopback, and the TNC's end: the
// test writes what the TNC hears into `peer`. restart() ends the hub and
// makes a new one on the same profile, as the program's next start does.

#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>

#include "tests/desktop/engine/engine_test_support.h"

namespace keldrin::test {

struct KissTncRig {
  KissTncRig() { start(); }
  ~KissTncRig() {
    if (hub_) hub_->stop();
  }
  KissTncRig(const KissTncRig&) = delete;
  KissTncRig& operator=(const KissTncRig&) = delete;

  tandrel::desktop::EngineController& hub() { return *hub_; }

  // The hub ends (radio stopped, stores closed) and a new one starts.
  void restart() {
    hub_->stop();
    hub_.reset();
    if (peer) peer->deleteLater();
    peer = nullptr;
    start();
  }

  // The channel log's rows of frames heard, and the flood row's text.
  int overheard() {
    int n = 0;
    for (const tandrel::desktop::ChannelLog::Entry& e : hub_->channelLogStore()->loadAll(24)) {
      n += e.kind != tandrel::desktop::ChannelLog::kKindOther ? 1 : 0;
    }
    return n;
  }
  QString floodRow() {
    for (const tandrel::desktop::ChannelLog::Entry& e : hub_->channelLogStore()->loadAll(24)) {
      if (e.text.startsWith(QStringLiteral("Flood from the air"))) return e.text;
    }
    return {};
  }

  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  QTcpServer tnc;
  QTcpSocket* peer = nullptr;

 private:
  void start() {
    hub_ = std::make_unique<tandrel::desktop::EngineController>(loopbackSeams(pair, 0, clock, line));
    if (!tnc.isListening() && !tnc.listen(QHostAddress::LocalHost, 0)) return;
    tandrel::desktop::RadioConfig c = fsqConfig(QStringLiteral("AB1CD"));
    c.technology = tandrel::desktop::RadioTechnology::Ax1200;
    c.axSource = QStringLiteral("AB1CD-7");
    c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
    c.tcpPort = tnc.serverPort();
    hub_->start(c);
    if (!hub_->running()) return;
    spinUntil([&] { return tnc.hasPendingConnections(); }, std::chrono::seconds(10));
    peer = tnc.nextPendingConnection();
  }

  std::unique_ptr<tandrel::desktop::EngineController> hub_;
};

}  // namespace keldrin::test
