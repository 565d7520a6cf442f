/*
 * Carries KISS frames between an Ax25KissRuntime and a TNC over one TCP socket. Socket signals and
 * three timers drive a phase, and setPhase is where a change of phase reaches the runtime, the
 * reconnect timer and the listeners. Outgoing frames go one at a time: dispatchNextFrame takes a
 * frame and its token, continueSocketWrite offers the bytes, and onBytesWritten confirms the token
 * before the next frame is taken. Received bytes go straight to the runtime, which does the
 * framing.
 */
#include "desktop/links/tcp_kiss_client.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <chrono>

#include "core/runtimes/ax25_kiss_runtime.h"
#include "desktop/links/kiss_trace.h"

namespace tandrel::desktop {

namespace {
constexpr int kTcpKissConnectTimeoutMs = 8000;
// The write timer looks for a new frame at this interval, so a frame queued while the link is idle
// waits about 20 ms at most.
constexpr int kTcpKissWritePumpMs = 20;
}  // namespace

TcpKissClient::TcpKissClient(QObject* parent) : QObject(parent), socket_(new QTcpSocket(this)) {
  // Keeps an application-wide or system proxy from being used for the TNC connection.
  socket_->setProxy(QNetworkProxy::NoProxy);
  reconnectTimer_.setSingleShot(true);
  connectTimer_.setSingleShot(true);
  writeTimer_.setInterval(kTcpKissWritePumpMs);
  connect(socket_, &QTcpSocket::connected, this, &TcpKissClient::onConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &TcpKissClient::onReadyRead);
  connect(socket_, &QTcpSocket::bytesWritten, this, &TcpKissClient::onBytesWritten);
  connect(socket_, &QTcpSocket::errorOccurred, this, &TcpKissClient::onErrorOccurred);
  connect(socket_, &QTcpSocket::disconnected, this, &TcpKissClient::onDisconnected);
  connect(&connectTimer_, &QTimer::timeout, this, &TcpKissClient::onConnectTimeout);
  connect(&reconnectTimer_, &QTimer::timeout, this, &TcpKissClient::onReconnectTimeout);
  connect(&writeTimer_, &QTimer::timeout, this, &TcpKissClient::onWriteTimer);
}

TcpKissClient::~TcpKissClient() {
  // The socket's last signals must not reach a half-destroyed client.
  socket_->disconnect(this);
  // The members are still alive here; the child socket itself is deleted later, by the QObject
  // base destructor.
  socket_->abort();
}

QString TcpKissClient::noAddressText() {
  return tr("No TNC address has been set.");
}

QString TcpKissClient::invalidPortText(const QString& port) {
  return tr("The TNC port %1 is not valid: a TCP port is a number from 1 to 65535.").arg(port);
}

void TcpKissClient::connectToHost(const QString& host, quint16 port) {
  reconnectTimer_.stop();
  host_ = host.trimmed();
  port_ = port;
  // A missing host or port 0 ends the attempt before the socket is touched. Both count as user
  // requested, and lastError_ is set before the signal so that slots reading lastError() see the
  // new text.
  if (host_.isEmpty()) {
    lastError_ = noAddressText();
    Q_EMIT linkError(lastError_);
    setPhase(KissLinkPhase::Failed, true);
    return;
  }
  if (port == 0) {
    lastError_ = invalidPortText(QStringLiteral("0"));
    Q_EMIT linkError(lastError_);
    setPhase(KissLinkPhase::Failed, true);
    return;
  }
  // A new connection is a new byte stream: nothing of the old one's write
  // or frame in flight carries over. The old socket's own disconnect must
  // not schedule a reconnect either, or it would tear down this attempt.
  dropWorkInProgress();
  {
    const QSignalBlocker quiet(socket_);
    socket_->abort();
  }
  reconnectTimer_.stop();
  setPhase(KissLinkPhase::Connecting, false);
  qCDebug(kissLog).noquote() << "KISS TCP connecting:" << host_ << port_;
  socket_->connectToHost(host_, port_, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
  connectTimer_.start(kTcpKissConnectTimeoutMs);
}

void TcpKissClient::disconnectFromHost() {
  reconnectTimer_.stop();
  connectTimer_.stop();
  writeTimer_.stop();
  // The phase changes before the abort: the socket's disconnected signal then finds Disconnected
  // in onDisconnected, which returns and starts no reconnect.
  setPhase(KissLinkPhase::Disconnected, true);
  socket_->abort();
}

// Does the same cleanup as setPhase, but without a phase change. connectToHost needs it because
// setPhase returns at once when the phase is already Connecting, which would leave the old frame
// in flight.
void TcpKissClient::dropWorkInProgress() {
  const KissLinkDecision d = kiss_operator_reconnect_decision();
  if (d.fail_in_flight && inFlight_) {
    inFlight_ = false;
    if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
  }
  if (d.abandon_write) writer_.abandon();
}

void TcpKissClient::setPhase(KissLinkPhase next, bool userRequested) {
  // Repeating the current phase does nothing: no second failure report, reconnect delay or signal.
  if (next == phase_) return;
  const KissLinkDecision d = kiss_link_decision(phase_, next, userRequested);
  phase_ = next;
  if (d.fail_in_flight && inFlight_) {
    // Cleared before the call, so if the runtime calls back into this client the same token is not
    // failed twice.
    inFlight_ = false;
    if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
  }
  if (d.abandon_write) writer_.abandon();
  if (runtime_) runtime_->set_connection_state(kiss_connection_state_of(phase_), std::chrono::steady_clock::now());
  if (d.reconnect && autoReconnect_) {
    const std::int64_t delay = reconnectPolicy_.next_delay(reconnectPolicy_.seed());
    qCDebug(kissLog).noquote() << "KISS TCP reconnect in" << delay << "ms";
    reconnectTimer_.start(static_cast<int>(delay));
  }
  // Emitted last, so a slot already sees the new phase and, through reconnectPending() and
  // reconnectInterval(), the timer that was just started.
  Q_EMIT phaseChanged(phase_);
  Q_EMIT trafficChanged();
}

void TcpKissClient::setRuntime(Ax25KissRuntime* runtime) {
  runtime_ = runtime;
  // A runtime attached in mid-session missed the earlier phase changes, so it is told the current
  // one before a frame is requested from it.
  if (runtime_) runtime_->set_connection_state(kiss_connection_state_of(phase_), std::chrono::steady_clock::now());
  dispatchNextFrame();
}

void TcpKissClient::setAutoReconnect(bool on) {
  autoReconnect_ = on;
  if (on) return;
  reconnectTimer_.stop();
  // The pending retry has just been cancelled, so the phase must not go on announcing one.
  if (phase_ == KissLinkPhase::Reconnecting) setPhase(KissLinkPhase::Failed, true);
}

void TcpKissClient::dispatchNextFrame() {
  // At most one frame is in flight, since inFlightToken_ holds a single token and the bytesWritten
  // counts do not say which frame they belong to.
  if (!runtime_ || phase_ != KissLinkPhase::Connected || inFlight_) return;
  link::ax25::KissBuffer frame{};
  std::uint64_t token = 0;
  if (!runtime_->begin_kiss_output(frame, token)) return;
  inFlightToken_ = token;
  inFlight_ = true;
  // Limits the length the runtime reports to the size of the buffer, so the span cannot run past
  // its end.
  const std::size_t length = std::min<std::size_t>(frame.length, frame.bytes.size());
  writer_.begin(std::span<const std::uint8_t>(frame.bytes.data(), length));
  traceKissBytes("KISS TCP TX:", QByteArray(reinterpret_cast<const char*>(frame.bytes.data()),
                                            static_cast<qsizetype>(length)));
  continueSocketWrite();
}

void TcpKissClient::continueSocketWrite() {
  if (!writer_.active) return;
  const auto offer = writer_.bytes_to_offer();
  if (offer.empty()) return;
  const qint64 result =
      socket_->write(reinterpret_cast<const char*>(offer.data()), static_cast<qint64>(offer.size()));
  // A result of 0 changes nothing: the same bytes are offered again on the next write timer tick.
  // Only a negative result brings the link down.
  if (result < 0) {
    failWrite();
  } else if (result > 0) {
    writer_.accepted(static_cast<std::uint64_t>(result));
  }
}

void TcpKissClient::failWrite() {
  lastError_ = socket_->errorString();
  Q_EMIT linkError(lastError_);
  setPhase(autoReconnect_ ? KissLinkPhase::Reconnecting : KissLinkPhase::Failed, !autoReconnect_);
}

void TcpKissClient::onConnected() {
  connectTimer_.stop();
  // Starts the count again after a success, so a later loss is not charged for the attempts before
  // it.
  reconnectPolicy_.attempts = 0;
  lastError_.clear();
  // Turns off Nagle's algorithm, so short frames are not held back to be merged with later ones.
  socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // The phase must be Connected before dispatchNextFrame runs, which otherwise returns without
  // taking a frame.
  setPhase(KissLinkPhase::Connected, false);
  writeTimer_.start();
  dispatchNextFrame();
  Q_EMIT trafficChanged();
}

void TcpKissClient::onReadyRead() {
  const QByteArray bytes = socket_->readAll();
  if (bytes.isEmpty()) return;
  bytesReceived_ += bytes.size();
  traceKissBytes("KISS TCP RX:", bytes);
  if (runtime_) {
    runtime_->feed_kiss_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                            static_cast<std::size_t>(bytes.size())));
  }
  Q_EMIT trafficChanged();
}

void TcpKissClient::onBytesWritten(qint64 n) {
  if (n <= 0) return;
  bytesSent_ += n;
  // A frame may leave in several pieces. If 100 bytes are reported as 60 and then 40, the first
  // report only continues the write, and the second confirms the token and counts one frame.
  if (!writer_.drained(static_cast<std::uint64_t>(n))) {
    continueSocketWrite();
    Q_EMIT trafficChanged();
    return;
  }
  if (inFlight_) {
    if (runtime_) runtime_->confirm_kiss_output(inFlightToken_);
    ++framesOut_;
  }
  // Must be cleared before dispatchNextFrame, which takes nothing while a frame is in flight.
  inFlight_ = false;
  Q_EMIT trafficChanged();
  dispatchNextFrame();
}

void TcpKissClient::onErrorOccurred() {
  lastError_ = socket_->errorString();
  Q_EMIT linkError(lastError_);
  // A connect that fails never reaches the connected state, so no disconnected signal follows and
  // the phase has to change here. On an established link onDisconnected does that.
  if (phase_ == KissLinkPhase::Connecting) {
    connectTimer_.stop();
    setPhase(KissLinkPhase::Failed, !autoReconnect_);
  }
}

void TcpKissClient::onDisconnected() {
  if (phase_ == KissLinkPhase::Disconnected || phase_ == KissLinkPhase::Failed) return;
  setPhase(autoReconnect_ ? KissLinkPhase::Reconnecting : KissLinkPhase::Failed, !autoReconnect_);
}

void TcpKissClient::onConnectTimeout() {
  // Ignores a timeout that arrives after the attempt has already ended in another way.
  if (phase_ != KissLinkPhase::Connecting) return;
  socket_->abort();
  lastError_ = tr("The connection timed out.");
  Q_EMIT linkError(lastError_);
  setPhase(KissLinkPhase::Failed, !autoReconnect_);
}

void TcpKissClient::onReconnectTimeout() {
  // Only a link that is down reconnects: a timer left over from before an
  // operator's connect must not abort a connection that works.
  if (host_.isEmpty()) return;
  if (phase_ != KissLinkPhase::Reconnecting && phase_ != KissLinkPhase::Failed) return;
  connectToHost(host_, port_);
}

void TcpKissClient::onWriteTimer() {
  // Offers what the socket has not yet accepted, then tries for a new frame; the guards in
  // dispatchNextFrame make the second step do nothing while one is in flight.
  if (writer_.active) continueSocketWrite();
  dispatchNextFrame();
}

QString TcpKissClient::endpointName() const {
  if (host_.isEmpty()) return {};
  return QStringLiteral("%1:%2").arg(host_).arg(port_);
}

QString TcpKissClient::statusText() const {
  const QString endpoint = endpointName();
  switch (phase_) {
    case KissLinkPhase::Connecting:
      return endpoint.isEmpty() ? tr("Connecting…") : tr("Connecting to %1…").arg(endpoint);
    case KissLinkPhase::Connected:
      return endpoint.isEmpty() ? tr("Connected.") : tr("Connected to %1.").arg(endpoint);
    case KissLinkPhase::Reconnecting:
      return lastError_.isEmpty() ? tr("Reconnecting…") : tr("Reconnecting — %1").arg(lastError_);
    case KissLinkPhase::Failed:
      // lastError_ stays until the next successful connect, so the reason for a failure remains
      // visible; after a disconnect by the operator it is not shown.
      return lastError_.isEmpty() ? tr("Not connected.") : lastError_;
    default:
      return tr("Not connected.");
  }
}

}  // namespace tandrel::desktop
