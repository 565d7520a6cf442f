/*
 * Carries KISS frames between an Ax25KissRuntime and a serial port with two objects on two
 * threads. The client takes one frame at a time from the runtime, queues it to the worker and
 * matches the answer by token before taking another. The worker holds the port handle, polls it
 * and sends the bytes back for the client to feed to the runtime. The client's generation_ rises
 * with every connect and disconnect, and open, receive and loss reports with another number are
 * not acted on as current. Phase changes go through setPhase, which keeps runtime, timers and
 * listeners in step.
 */
#include "desktop/links/serial_kiss_client.h"

#include <QMetaObject>

#include <chrono>

#include "core/runtimes/ax25_kiss_runtime.h"
#include "desktop/links/link_thread.h"
#include "desktop/links/kiss_trace.h"

namespace tandrel::desktop {

namespace {
constexpr int kSerialDispatchMs = 25;
constexpr int kSerialPollMs = 5;
constexpr int kSerialReadChunk = 1024;
// Checked before each read, so one pass can exceed it by almost a chunk: at 16383 bytes another
// 1024 may still be added, making 17407.
constexpr int kSerialReadLimit = 16384;
}  // namespace

// ---- worker (its own thread) ----

SerialPortWorker::SerialPortWorker(std::shared_ptr<SerialPortBackend> backend) : backend_(std::move(backend)) {}

// Runs on the worker's thread through deleteLater once that thread finishes, so a port still open
// is closed there.
SerialPortWorker::~SerialPortWorker() { closeHandle(); }

// May be called repeatedly: without a handle it closes nothing. generation_ is kept, because lost
// is emitted after this call and must still carry the number of the attempt that broke.
void SerialPortWorker::closeHandle() {
  if (pollTimer_) pollTimer_->stop();
  if (handle_ >= 0) backend_->close(handle_);
  handle_ = -1;
}

void SerialPortWorker::open(const QString& port, int baud, quint64 generation) {
  // The old port is released first, so reopening the same port does not collide with the worker's
  // own handle. If the new open fails, the worker is left with no port.
  closeHandle();
  QString detail;
  const int handle = backend_->open(port, baud, detail);
  if (handle < 0) {
    Q_EMIT openFailed(generation, detail);
    return;
  }
  handle_ = handle;
  generation_ = generation;
  // Made on the first open, which runs on the worker's thread, and reused by later opens.
  if (!pollTimer_) {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(kSerialPollMs);
    connect(pollTimer_, &QTimer::timeout, this, &SerialPortWorker::poll);
  }
  pollTimer_->start();
  Q_EMIT opened(generation);
}

void SerialPortWorker::close() { closeHandle(); }

void SerialPortWorker::closeGeneration(quint64 generation) {
  // The number must match because a newer open may have replaced the port by the time this queued
  // call runs. A late close for attempt 1 then leaves the port of attempt 2 alone.
  if (handle_ >= 0 && generation == generation_) closeHandle();
}

void SerialPortWorker::writeFrame(quint64 token, const QByteArray& frame) {
  if (handle_ < 0) {
    Q_EMIT frameFailed(token, tr("The serial port is not open."));
    return;
  }
  // The port may take a frame in parts. If 300 bytes go out as 200 and then 100, the client still
  // gets a single frameWritten of 300.
  qint64 written = 0;
  while (written < frame.size()) {
    const std::int64_t n = backend_->write(handle_, frame.constData() + written, frame.size() - written);
    if (n < 0) {
      closeHandle();
      // Sent before lost on purpose: the client settles the token first, so the phase change that
      // follows finds no frame in flight and the runtime is not told of the failure twice.
      Q_EMIT frameFailed(token, tr("A write to the serial port failed."));
      Q_EMIT lost(generation_, tr("The radio stopped accepting data. It has probably gone out of range."));
      return;
    }
    // Nothing taken within the backend's time-out is treated as a dead link. The port is closed
    // because part of the frame may already be out, and another frame sent after it would run into
    // the fragment.
    if (n == 0) {
      closeHandle();
      Q_EMIT frameFailed(token, tr("The TNC stopped accepting data."));
      Q_EMIT lost(generation_, tr("The radio stopped accepting data."));
      return;
    }
    written += n;
  }
  Q_EMIT frameWritten(token, frame.size());
}

void SerialPortWorker::poll() {
  if (handle_ < 0) return;
  QByteArray bytes;
  char buffer[kSerialReadChunk];
  while (bytes.size() < kSerialReadLimit) {
    const std::int64_t n = backend_->read(handle_, buffer, sizeof buffer);
    if (n < 0) {
      closeHandle();
      Q_EMIT lost(generation_, tr("The serial port stopped responding. If the radio is paired over Bluetooth, it has "
                                  "probably gone out of range or been switched off."));
      return;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<qsizetype>(n));
  }
  // The whole pass goes out as one signal, and an idle poll sends none.
  if (!bytes.isEmpty()) Q_EMIT received(generation_, bytes);
}

// ---- client (GUI thread) ----

SerialKissClient::SerialKissClient(QObject* parent) : SerialKissClient(posix_serial_port_backend(), parent) {}

SerialKissClient::SerialKissClient(std::shared_ptr<SerialPortBackend> backend, QObject* parent)
    : QObject(parent), workerThread_(new QThread), worker_(new SerialPortWorker(std::move(backend))) {
  // The worker has no parent, which moveToThread requires. From here on, its signals reach the
  // client as queued calls on the GUI thread.
  worker_->moveToThread(workerThread_);
  connect(workerThread_, &QThread::finished, worker_, &QObject::deleteLater);
  connect(worker_, &SerialPortWorker::opened, this, &SerialKissClient::onOpened);
  connect(worker_, &SerialPortWorker::openFailed, this, &SerialKissClient::onOpenFailed);
  connect(worker_, &SerialPortWorker::received, this, &SerialKissClient::onReceived);
  connect(worker_, &SerialPortWorker::frameWritten, this, &SerialKissClient::onFrameWritten);
  connect(worker_, &SerialPortWorker::frameFailed, this, &SerialKissClient::onFrameFailed);
  connect(worker_, &SerialPortWorker::lost, this, &SerialKissClient::onLost);
  workerThread_->start(QThread::InheritPriority);
  reconnectTimer_.setSingleShot(true);
  connect(&reconnectTimer_, &QTimer::timeout, this, [this] {
    // A retry is a full new attempt with its own generation. An empty name means there is nothing
    // to retry.
    if (!portName_.isEmpty()) connectToPort(portName_, baudRate_);
  });
  dispatchTimer_.setInterval(kSerialDispatchMs);
  connect(&dispatchTimer_, &QTimer::timeout, this, &SerialKissClient::dispatchNextFrame);
}

SerialKissClient::~SerialKissClient() {
  // With both timers stopped and the worker's signals cut, nothing can start another open or frame
  // while the destructor waits for the thread.
  reconnectTimer_.stop();
  dispatchTimer_.stop();
  worker_->disconnect(this);
  // Not a blocking call: an open the system has not returned from would
  // hold the GUI thread with it. The worker closes its port when deleted.
  QMetaObject::invokeMethod(worker_, "close", Qt::QueuedConnection);
  finishLinkThread(workerThread_, kWorkerJoinMs);
}

void SerialKissClient::connectToPort(const QString& port, int baud) {
  reconnectTimer_.stop();
  // Answers to earlier attempts that are still queued become stale at this point, before the new
  // open is posted.
  ++generation_;
  portName_ = port;
  baudRate_ = baud < 1 ? 9600 : baud;
  // A new attempt is a new byte stream: a frame still in flight on the old
  // one can no longer be finished.
  if (kiss_operator_reconnect_decision().fail_in_flight && inFlight_) {
    // Cleared before setPhase runs, so failInFlightFrame does not report the frame again or raise
    // a link error for it.
    inFlight_ = false;
    if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
  }
  if (portName_.isEmpty()) {
    lastError_ = noPortChosenText();
    setPhase(KissLinkPhase::Failed, true);
    return;
  }
  // Has no effect if the phase is already Connecting, but the open below is queued all the same
  // and only its generation will be accepted.
  setPhase(KissLinkPhase::Connecting, true);
  QMetaObject::invokeMethod(worker_, "open", Qt::QueuedConnection, Q_ARG(QString, portName_), Q_ARG(int, baudRate_),
                            Q_ARG(quint64, generation_));
}

QString SerialKissClient::noPortChosenText() {
  return tr("No serial port chosen.");
}

void SerialKissClient::disconnectFromPort() {
  reconnectTimer_.stop();
  // An open still running cannot bring the link back: its answer carries the old number and
  // onOpened refuses it. The close queued below runs after that open, since the worker handles its
  // calls in order.
  ++generation_;
  dispatchTimer_.stop();
  if (phase_ != KissLinkPhase::Disconnected) setPhase(KissLinkPhase::Disconnected, true);
  QMetaObject::invokeMethod(worker_, "close", Qt::QueuedConnection);
}

void SerialKissClient::setPhase(KissLinkPhase next, bool userRequested) {
  // A repeated phase does nothing, so a second report of the same loss neither restarts the
  // reconnect timer nor signals again.
  if (next == phase_) return;
  const KissLinkDecision d = kiss_link_decision(phase_, next, userRequested);
  // Stored before the steps below, which may call back into this object and must see the new
  // phase. phaseChanged comes last, when the frame and the timers are settled.
  phase_ = next;
  if (runtime_) runtime_->set_connection_state(kiss_connection_state_of(phase_), std::chrono::steady_clock::now());
  if (d.fail_in_flight) failInFlightFrame();
  if (d.reconnect && autoReconnect_) {
    reconnectTimer_.start(static_cast<int>(reconnectPolicy_.next_delay(reconnectPolicy_.seed())));
  }
  if (phase_ != KissLinkPhase::Connected) dispatchTimer_.stop();
  Q_EMIT phaseChanged(phase_);
}

void SerialKissClient::failInFlightFrame() {
  // Returns quietly if onFrameFailed or connectToPort has already dealt with the frame.
  if (!inFlight_) return;
  inFlight_ = false;
  if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
  Q_EMIT linkError(tr("The serial link dropped part-way through a frame."));
}

void SerialKissClient::dispatchNextFrame() {
  // inFlight_ allows one frame at a time. Besides the 25 ms timer, onFrameWritten and setRuntime
  // call this directly, so waiting frames follow one another without a pause for the next tick.
  if (!runtime_ || phase_ != KissLinkPhase::Connected || inFlight_) return;
  link::ax25::KissBuffer frame{};
  std::uint64_t token = 0;
  if (!runtime_->begin_kiss_output(frame, token)) return;
  inFlight_ = true;
  inFlightToken_ = token;
  const auto length = static_cast<qsizetype>(std::min<std::size_t>(frame.length, frame.bytes.size()));
  // This constructor copies the bytes. The queued call runs after the local frame is gone, so a
  // view of its buffer would dangle.
  const QByteArray bytes(reinterpret_cast<const char*>(frame.bytes.data()), length);
  traceKissBytes("KISS TX data:", bytes);
  QMetaObject::invokeMethod(worker_, "writeFrame", Qt::QueuedConnection, Q_ARG(quint64, token),
                            Q_ARG(QByteArray, bytes));
}

// Does not set inFlight_, so the answer adds to bytesSent_ but not to framesOut_ and confirms
// nothing to the runtime. With no port open, the worker answers with frameFailed, which appears as
// a link error.
void SerialKissClient::sendTncInitialization() {
  const std::vector<std::uint8_t> init = kiss_tnc_initialization_bytes();
  if (init.empty()) return;
  const QByteArray bytes(reinterpret_cast<const char*>(init.data()), static_cast<qsizetype>(init.size()));
  traceKissBytes("KISS TX init:", bytes);
  // Token 0 never names a frame of the runtime's.
  QMetaObject::invokeMethod(worker_, "writeFrame", Qt::QueuedConnection, Q_ARG(quint64, 0),
                            Q_ARG(QByteArray, bytes));
}

void SerialKissClient::onOpened(quint64 generation) {
  if (generation != generation_) {
    // The late open did succeed, so its port has to be given back. It is closed by number because
    // the worker may have moved on to a newer one.
    QMetaObject::invokeMethod(worker_, "closeGeneration", Qt::QueuedConnection, Q_ARG(quint64, generation));
    return;
  }
  // Failures before this success no longer count towards the delay after the next loss.
  reconnectPolicy_.attempts = 0;
  setPhase(KissLinkPhase::Connected, false);
  dispatchTimer_.start();
  Q_EMIT trafficChanged();
}

void SerialKissClient::onOpenFailed(quint64 generation, const QString& detail) {
  if (generation != generation_) return;
  // Set before the phase changes, so a phaseChanged listener that reads statusText() gets the text
  // of this failure.
  lastError_ = detail;
  Q_EMIT linkError(detail);
  setPhase(KissLinkPhase::Failed, !autoReconnect_);
}

void SerialKissClient::onReceived(quint64 generation, const QByteArray& bytes) {
  if (generation != generation_ || !runtime_ || bytes.isEmpty()) return;
  bytesReceived_ += bytes.size();
  runtime_->feed_kiss_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                          static_cast<std::size_t>(bytes.size())));
  Q_EMIT trafficChanged();
}

void SerialKissClient::onFrameWritten(quint64 token, qint64 bytes) {
  bytesSent_ += bytes;
  // A late answer for a frame that connectToPort gave up, or for the initialization, does not
  // match and cannot confirm a different frame.
  if (inFlight_ && token == inFlightToken_) {
    if (runtime_) runtime_->confirm_kiss_output(token);
    ++framesOut_;
    inFlight_ = false;
  }
  Q_EMIT trafficChanged();
  dispatchNextFrame();
}

void SerialKissClient::onFrameFailed(quint64 token, const QString& detail) {
  lastError_ = detail;
  if (inFlight_ && token == inFlightToken_) {
    if (runtime_) runtime_->fail_kiss_output(token, link::ax25::KissLinkFailure::unspecified);
    inFlight_ = false;
  }
  // The phase is left alone here. When the port broke during the write, the worker's lost signal
  // follows and changes it.
  Q_EMIT linkError(detail);
}

void SerialKissClient::onLost(quint64 generation, const QString& detail) {
  if (generation != generation_) return;
  lastError_ = detail;
  Q_EMIT linkError(detail);
  setPhase(KissLinkPhase::Reconnecting, false);
}

void SerialKissClient::setRuntime(Ax25KissRuntime* runtime) {
  // The pointer is not owned, so it must be replaced or cleared before the runtime is destroyed.
  // With null, received bytes are dropped and no frames are taken.
  runtime_ = runtime;
  // Tells a newly attached runtime the current phase, which it would otherwise not learn until the
  // next change.
  if (runtime_) runtime_->set_connection_state(kiss_connection_state_of(phase_), std::chrono::steady_clock::now());
  dispatchNextFrame();
}

void SerialKissClient::setAutoReconnect(bool on) {
  autoReconnect_ = on;
  // Switching off cancels a retry already waiting. Switching on starts none until the next phase
  // change that calls for one.
  if (!on) reconnectTimer_.stop();
}

// Plain text: the port name and the failure texts come from outside.
QString SerialKissClient::statusText() const {
  const QString phase = QString::fromStdString(kiss_link_phase_text(phase_));
  // Both values go into one arg call, so a %1 or %2 inside the error text is not taken for a
  // placeholder.
  if (phase_ == KissLinkPhase::Failed && !lastError_.isEmpty()) return tr("Status: %1 — %2").arg(phase, lastError_);
  if (phase_ == KissLinkPhase::Connected) {
    return tr("Status: %1 on %2 — %3 frames out, %4 bytes sent, %5 received")
        .arg(phase, portName_)
        .arg(framesOut_)
        .arg(bytesSent_)
        .arg(bytesReceived_);
  }
  if (!portName_.isEmpty()) return tr("Status: %1 (%2)").arg(phase, portName_);
  return tr("Status: %1").arg(phase);
}

}  // namespace tandrel::desktop
