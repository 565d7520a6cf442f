#pragma once

// A KISS TNC on a serial port: a hardware TNC, or a radio's built-in TNC
// reached as a USB or Bluetooth serial port. All port I/O runs in a worker
// on a thread of its own, reached only through queued calls and signals
// tagged with the number of the open attempt, so a hanging port never blocks
// the GUI thread.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <cstdint>
#include <memory>

#include "desktop/links/kiss_link_state.h"
#include "desktop/links/serial_port_backend.h"

namespace tandrel {
class Ax25KissRuntime;
}

namespace tandrel::desktop {

class SerialPortWorker : public QObject {
  Q_OBJECT

 public:
  explicit SerialPortWorker(std::shared_ptr<SerialPortBackend> backend);
  ~SerialPortWorker() override;

 public Q_SLOTS:
  void open(const QString& port, int baud, quint64 generation);
  void close();
  void closeGeneration(quint64 generation);
  void writeFrame(quint64 token, const QByteArray& frame);
  void poll();

 Q_SIGNALS:
  void opened(quint64 generation);
  void openFailed(quint64 generation, const QString& detail);
  void received(quint64 generation, const QByteArray& bytes);
  void frameWritten(quint64 token, qint64 bytes);
  void frameFailed(quint64 token, const QString& detail);
  void lost(quint64 generation, const QString& detail);

 private:
  void closeHandle();

  std::shared_ptr<SerialPortBackend> backend_;
  int handle_ = -1;
  quint64 generation_ = 0;
  QTimer* pollTimer_ = nullptr;
};

class SerialKissClient : public QObject {
  Q_OBJECT

 public:
  // How long destruction waits for the worker's thread before leaving it to
  // finish on its own (an open the system has not returned from).
  static constexpr int kWorkerJoinMs = 2000;

  explicit SerialKissClient(QObject* parent = nullptr);
  // With another port layer (tests).
  explicit SerialKissClient(std::shared_ptr<SerialPortBackend> backend, QObject* parent = nullptr);
  ~SerialKissClient() override;

  void connectToPort(const QString& port, int baud);
  // Why a link with no port cannot be tried; the radio start says the same.
  static QString noPortChosenText();
  void disconnectFromPort();
  void setRuntime(Ax25KissRuntime* runtime);
  void setAutoReconnect(bool on);
  QString statusText() const;
  void sendTncInitialization();
  KissLinkPhase phase() const { return phase_; }

  std::int64_t bytesSent() const { return bytesSent_; }
  std::int64_t bytesReceived() const { return bytesReceived_; }
  std::int64_t framesOut() const { return framesOut_; }
  QString lastError() const { return lastError_; }
  QString portName() const { return portName_; }
  int baudRate() const { return baudRate_; }
  bool reconnectPending() const { return reconnectTimer_.isActive(); }
  int reconnectInterval() const { return reconnectTimer_.interval(); }

 Q_SIGNALS:
  void phaseChanged(tandrel::desktop::KissLinkPhase phase);
  void linkError(const QString& detail);
  void trafficChanged();

 private:
  void setPhase(KissLinkPhase next, bool userRequested);
  void failInFlightFrame();
  void dispatchNextFrame();
  void onOpened(quint64 generation);
  void onOpenFailed(quint64 generation, const QString& detail);
  void onReceived(quint64 generation, const QByteArray& bytes);
  void onFrameWritten(quint64 token, qint64 bytes);
  void onFrameFailed(quint64 token, const QString& detail);
  void onLost(quint64 generation, const QString& detail);

  Ax25KissRuntime* runtime_ = nullptr;
  // Held by pointer: when destruction gives up waiting for it, the thread
  // deletes itself once it finishes.
  QThread* workerThread_ = nullptr;
  SerialPortWorker* worker_ = nullptr;
  QTimer dispatchTimer_;
  QTimer reconnectTimer_;
  KissReconnectPolicy reconnectPolicy_;
  KissLinkPhase phase_ = KissLinkPhase::Disconnected;
  QString portName_;
  int baudRate_ = 9600;
  QString lastError_;
  std::uint64_t inFlightToken_ = 0;
  std::int64_t bytesSent_ = 0;
  std::int64_t bytesReceived_ = 0;
  std::int64_t framesOut_ = 0;
  bool inFlight_ = false;
  bool autoReconnect_ = true;
  quint64 generation_ = 0;
};

}  // namespace tandrel::desktop
