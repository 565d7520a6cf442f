#pragma once

// A KISS TNC that listens on a TCP port: a software TNC on this computer or
// a network TNC. Everything runs on the GUI thread; a frame counts as
// written only when every byte of it has left the socket.

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>

#include "desktop/links/kiss_link_state.h"
#include "desktop/links/kiss_trace.h"

class QTcpSocket;

namespace tandrel {
class Ax25KissRuntime;
}

namespace tandrel::desktop {

class TcpKissClient : public QObject {
  Q_OBJECT

 public:
  explicit TcpKissClient(QObject* parent = nullptr);
  ~TcpKissClient() override;

  void connectToHost(const QString& host, quint16 port);
  // Why a link with no address cannot be tried; the radio start says the same.
  static QString noAddressText();
  // Why a port no socket can reach cannot be tried, naming it as written.
  static QString invalidPortText(const QString& port);
  void disconnectFromHost();
  // Not owned; null detaches. Must be detached before the runtime goes.
  void setRuntime(Ax25KissRuntime* runtime);
  void setAutoReconnect(bool on);
  QString statusText() const;
  QString endpointName() const;
  KissLinkPhase phase() const { return phase_; }

  std::int64_t bytesSent() const { return bytesSent_; }
  std::int64_t bytesReceived() const { return bytesReceived_; }
  std::int64_t framesOut() const { return framesOut_; }
  QString lastError() const { return lastError_; }
  bool reconnectPending() const { return reconnectTimer_.isActive(); }
  int reconnectInterval() const { return reconnectTimer_.interval(); }

 Q_SIGNALS:
  void phaseChanged(tandrel::desktop::KissLinkPhase phase);
  void linkError(const QString& detail);
  void trafficChanged();

 private:
  void setPhase(KissLinkPhase next, bool userRequested);
  void dropWorkInProgress();
  void dispatchNextFrame();
  void continueSocketWrite();
  void failWrite();
  void onConnected();
  void onReadyRead();
  void onBytesWritten(qint64 n);
  void onErrorOccurred();
  void onDisconnected();
  void onConnectTimeout();
  void onReconnectTimeout();
  void onWriteTimer();

  QTcpSocket* socket_ = nullptr;
  QTimer reconnectTimer_;
  QTimer writeTimer_;
  QTimer connectTimer_;
  KissReconnectPolicy reconnectPolicy_;
  Ax25KissRuntime* runtime_ = nullptr;
  KissLinkPhase phase_ = KissLinkPhase::Disconnected;
  QString host_;
  quint16 port_ = 0;
  QString lastError_;
  TcpFrameWriter writer_;
  std::uint64_t inFlightToken_ = 0;
  bool inFlight_ = false;
  std::int64_t bytesSent_ = 0;
  std::int64_t bytesReceived_ = 0;
  std::int64_t framesOut_ = 0;
  bool autoReconnect_ = true;
};

}  // namespace tandrel::desktop
