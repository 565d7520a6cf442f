/*
 * Runs rig control on a thread of its own, so callers queue work and read copies instead of
 * waiting for the rig program. RigService creates the thread and a RigWorker, and the worker owns
 * the controller from its begin to its shutdown. A 10 ms timer drives each round: settle the start
 * PTT, carry out PTT work from the channel, poll the rig, publish. Results return through the
 * mutex-guarded snapshot box and the updated and failed signals. Both sides share the box, the PTT
 * channel and a stop flag, which has to be set before shutdown is queued.
 */
#include "desktop/rig/rig_service.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include "core/rig/flrig_controller.h"
#include "core/rig/ptt_panic.h"
#include "core/rig/rig_ptt_service.h"
#include "core/rig/rigctld_controller.h"

namespace tandrel::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The pace of PTT service and publishing; the rig's own poll period is handed to the controller
// separately.
constexpr int kTickMs = 10;
// The longest that stop() blocks its caller before it abandons the worker.
constexpr unsigned long kStopWaitMs = 4000;
const char* const kStopped = "CAT (stopped)";

// Two empty values count as equal, while an empty one and a present one differ, so a reading that
// appears or vanishes is a change.
template <typename T>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;  // a NaN never equals itself
}

// The error text and the link take part, so a new message is published even when no reading moved.
bool same_state(const RigState& a, const RigState& b) {
  return same_optional(a.frequency_hz, b.frequency_hz) && same_optional(a.mode, b.mode) &&
         same_optional(a.passband_hz, b.passband_hz) && same_optional(a.ptt, b.ptt) &&
         same_optional(a.power_fraction, b.power_fraction) && same_optional(a.signal_db, b.signal_db) &&
         same_optional(a.swr, b.swr) && a.rig_name == b.rig_name && a.link == b.link && a.last_error == b.last_error;
}

bool same_capabilities(const RigCapabilities& a, const RigCapabilities& b) {
  return a.modes == b.modes && a.bandwidths == b.bandwidths && a.can_tune == b.can_tune &&
         a.can_set_mode == b.can_set_mode && a.can_set_power == b.can_set_power &&
         a.can_read_power == b.can_read_power && a.can_read_signal == b.can_read_signal &&
         a.can_read_swr == b.can_read_swr && a.can_split == b.can_split;
}

RigSnapshot stopped_snapshot() {
  RigSnapshot s;
  s.description = QString::fromUtf8(kStopped);
  return s;
}

}  // namespace

// begin() falls back on this when the configured port is 0: flrig with port 0 is sought on 12345.
std::uint16_t defaultRigPort(RigBackend backend) {
  switch (backend) {
    case RigBackend::flrig: return 12345;
    case RigBackend::rigctld: return 4532;
    default: return 0;
  }
}

bool rigSnapshotsEqual(const RigSnapshot& a, const RigSnapshot& b) {
  return same_state(a.state, b.state) && same_capabilities(a.capabilities, b.capabilities) &&
         a.description == b.description && a.active == b.active;
}

// Copies go in and out whole under the lock, so a reader can't see half of one snapshot and half
// of the next.
void RigSnapshotBox::set(const RigSnapshot& snapshot) {
  QMutexLocker lock(&mutex_);
  snapshot_ = snapshot;
}

RigSnapshot RigSnapshotBox::get() const {
  QMutexLocker lock(&mutex_);
  return snapshot_;
}

// Compares with the last snapshot let through, not the last one offered. With a 1000 ms period an
// unchanged snapshot is held back at 990 ms and passes at 1000 ms; a forced one passes at once and
// restarts the period.
bool RigPublishGate::shouldPublish(const RigSnapshot& snapshot, Clock::time_point now, bool force) {
  if (!force && has_last && rigSnapshotsEqual(snapshot, last) && now - last_published < heartbeat_period) {
    return false;
  }
  has_last = true;
  last = snapshot;
  last_published = now;
  return true;
}

// Acts on link changes alone. Going connected, degraded, disconnected, connecting, connected gives
// one message, at degraded. The state starts as disconnected, so a first observation of
// disconnected reports nothing.
std::optional<QString> RigLinkReporter::observe(RigLinkState link, const std::string& last_error) {
  if (link == last_) return std::nullopt;
  last_ = link;
  if (link == RigLinkState::connected) {
    failure_reported_ = false;
    return std::nullopt;
  }
  // Connecting is no failure and leaves the flag as it is, so a failed attempt after it can still
  // be reported.
  if (failure_reported_ || link == RigLinkState::connecting) return std::nullopt;
  failure_reported_ = true;
  if (!last_error.empty()) return QString::fromStdString(last_error);
  switch (link) {
    case RigLinkState::disconnected: return QStringLiteral("not connected");
    case RigLinkState::degraded: return QStringLiteral("degraded");
    default: return QStringLiteral("unknown");
  }
}

RigWorker::RigWorker(std::shared_ptr<RigSnapshotBox> box, std::shared_ptr<RigPttChannel> channel,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> startPttSettled)
    : box_(std::move(box)),
      channel_(std::move(channel)),
      stop_(std::move(stop)),
      start_ptt_settled_flag_(std::move(startPttSettled)) {}

RigWorker::~RigWorker() {
  gate_.reset();
  controller_.reset();
}

// Has to run on the worker's thread, since the poll timer made here belongs to the thread that
// creates it. RigService therefore queues the call.
void RigWorker::begin(RigLinkConfig config) {
  RigConfig rig;
  const QString host = config.host.trimmed();
  rig.host = host.isEmpty() ? std::string("127.0.0.1") : host.toStdString();
  rig.port = config.port != 0 ? config.port : defaultRigPort(config.backend);
  rig.poll_period = effective_poll_period(std::chrono::milliseconds(config.poll_ms));
  rig.poll_while_transmitting = config.poll_while_tx;
  rig.stop = stop_;
  // The controller keeps this callback, so it holds the channel weakly; once the channel is gone
  // the answer is that no work waits.
  std::weak_ptr<RigPttChannel> channel = channel_;
  rig.preempt = [channel] {
    auto c = channel.lock();
    return c && c->has_work(Clock::now());
  };
  // stop() may have set the flag while this call was still queued; then no controller is made and
  // the rig is not contacted.
  if (stop_->load(std::memory_order_acquire)) return;
  // Copied out first, because rig is moved into the controller and the registration below still
  // needs these values.
  const std::string host_text = rig.host;
  const std::uint16_t port = rig.port;
  const auto period = rig.poll_period;
  if (config.backend == RigBackend::flrig) {
    controller_ = std::make_unique<FlrigController>(std::move(rig));
  } else if (config.backend == RigBackend::rigctld) {
    controller_ = std::make_unique<RigctldController>(std::move(rig));
  } else {
    return;
  }
  crash_release_token_ = ptt_panic::register_cat(
      config.backend == RigBackend::flrig ? ptt_panic::CatProtocol::flrig : ptt_panic::CatProtocol::rigctld,
      host_text, port);
  // The channel survives an ordinary stop and start, so a release left pending by the previous run
  // is still known here. The controller has to hear of it before it connects.
  if (channel_->release_pending()) controller_->assume_possibly_keyed();
  gate_.emplace();
  gate_->heartbeat_period = period;
  controller_->connect();
  settleStartPtt();
  publish(true);
  poll_timer_ = new QTimer(this);
  poll_timer_->setTimerType(Qt::CoarseTimer);
  connect(poll_timer_, &QTimer::timeout, this, &RigWorker::tick);
  poll_timer_->start(kTickMs);
}

// PTT work is served on both sides of the poll, so a request that arrives during a slow poll is
// met right after it and not a tick later. The start PTT is settled first, ahead of any keying
// from the channel.
void RigWorker::tick() {
  if (!controller_ || stop_->load(std::memory_order_acquire)) return;
  settleStartPtt();
  service_rig_ptt(*channel_, *controller_, Clock::now());
  controller_->poll(Clock::now());
  service_rig_ptt(*channel_, *controller_, Clock::now());
  publish(false);
}

// A transmitter left keyed by an earlier run (one killed while keyed, or
// another program) must not stay keyed while this run receives. At the
// run's first link, before any keying of its own reaches the rig, PTT is
// read, and released when it reads on or cannot be read. A link lost on
// the way took neither: the next link settles it.
void RigWorker::settleStartPtt() {
  if (start_ptt_settled_ || controller_->link() != RigLinkState::connected) return;
  const std::optional<bool> reading = controller_->read_ptt();
  // Only a definite "off" ends it here; an empty reading goes on to the release below, just as
  // "on" does.
  if (reading == false) {
    start_ptt_settled_ = true;
    start_ptt_settled_flag_->store(true, std::memory_order_release);
    return;
  }
  const bool released = controller_->set_ptt(false);
  // A refusal over a live link still counts as settled, otherwise every tick would command the
  // release again.
  if (!released && controller_->link() == RigLinkState::disconnected) return;
  start_ptt_settled_ = true;
  start_ptt_settled_flag_->store(true, std::memory_order_release);
  if (reading == true) {
    qWarning("Rig control found the transmitter keyed at the radio start, with nothing transmitting; PTT off %s.",
             released ? "commanded" : "refused by the rig");
  }
}

// The channel and the failure reporter are told on every call, before the gate, so a snapshot held
// back as unchanged doesn't delay them.
void RigWorker::publish(bool force) {
  if (!controller_) return;
  RigSnapshot snapshot;
  snapshot.state = controller_->state();
  snapshot.capabilities = controller_->capabilities();
  const std::string description = controller_->describe();
  snapshot.description = QString::fromUtf8(description.c_str());
  snapshot.active = true;
  channel_->note_link(snapshot.state.link == RigLinkState::connected, description, snapshot.state.last_error);
  if (auto message = reporter_.observe(snapshot.state.link, snapshot.state.last_error)) Q_EMIT failed(*message);
  if (gate_ && !gate_->shouldPublish(snapshot, Clock::now(), force)) return;
  // The box is filled before the signal goes out, so a receiver that calls snapshot() finds this
  // state or a newer one.
  box_->set(snapshot);
  Q_EMIT updated();
}

void RigWorker::setTransmitting(bool transmitting) {
  transmitting_ = transmitting;
  if (controller_) controller_->set_transmitting(transmitting);
}

// Either sign is enough: the flag last set through setTransmitting, or the state the PTT channel
// has observed.
bool RigWorker::dropWhileTransmitting() {
  if (!transmitting_ && channel_->observed() != 2) return false;
  Q_EMIT failed(QStringLiteral("a rig change was not made because the radio was transmitting"));
  return true;
}

// Publishes by force after success and refusal alike, so the caller's view is refreshed even if
// the rig's state did not change.
void RigWorker::reportRefusal(bool ok) {
  if (!ok) Q_EMIT failed(QString::fromStdString(controller_->state().last_error));
  publish(true);
}

// The order of the conditions matters: without a controller nothing is reported, and a dropped
// change sends its own message without reaching the rig. The mode and power setters work the same
// way.
void RigWorker::setFrequency(double hz) {
  if (controller_ && !dropWhileTransmitting()) reportRefusal(controller_->set_frequency(hz));
}

void RigWorker::setMode(QString mode, int passband_hz) {
  if (controller_ && !dropWhileTransmitting()) reportRefusal(controller_->set_mode(mode.toStdString(), passband_hz));
}

void RigWorker::setPowerFraction(double fraction) {
  if (controller_ && !dropWhileTransmitting()) reportRefusal(controller_->set_power_fraction(fraction));
}

// Commands PTT off whether or not a release was pending, and records the outcome in the channel
// before the controller goes. Safe to reach without a controller, as when begin() returned early.
void RigWorker::shutdown() {
  if (poll_timer_ != nullptr) {
    poll_timer_->stop();
    delete poll_timer_;
    poll_timer_ = nullptr;
  }
  if (controller_) {
    // The request's id ties the result noted below to this very release.
    const std::uint64_t id = channel_->request(false);
    // With the link down, a release still pending is worth one more connection attempt before
    // giving up.
    if (controller_->link() == RigLinkState::disconnected && channel_->release_pending()) {
      controller_->connect_for_release();
    }
    const bool accepted = controller_->set_ptt(false);
    RigPttChannel::Work work{RigPttChannel::Work::release, id};
    if (accepted) {
      channel_->note_result(work, RigPttOutcome::accepted, read_ptt_reading(*channel_, *controller_),
                            controller_->state().last_error, Clock::now());
    } else {
      // The link after the attempt tells the two failures apart: down means no answer came, up
      // means the rig refused.
      channel_->note_result(work,
                            controller_->link() == RigLinkState::disconnected ? RigPttOutcome::no_answer
                                                                              : RigPttOutcome::refused,
                            PttReading::no_reading, controller_->state().last_error, Clock::now());
    }
    controller_->disconnect();
    controller_.reset();
  }
  // Given up only after the release attempt, so the registration covers the whole time the
  // controller exists.
  ptt_panic::unregister_cat(crash_release_token_);
  crash_release_token_ = 0;
  channel_->note_link(false, kStopped, "");
  box_->set(stopped_snapshot());
  Q_EMIT updated();
  // Ends the thread's event loop, which is what lets the wait in stop() return.
  if (QThread* thread = QThread::currentThread(); thread != nullptr) thread->quit();
}

RigService::RigService(QObject* parent)
    : QObject(parent),
      box_(std::make_shared<RigSnapshotBox>()),
      channel_(std::make_shared<RigPttChannel>()),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

RigService::~RigService() { stop(); }

// Replaces any running worker, so it can block as long as stop() does. True means that a worker
// was started, not that the rig answered; backend none leaves rig control stopped and gives false.
bool RigService::start(const RigLinkConfig& config) {
  stop();
  if (config.backend == RigBackend::none) return false;
  thread_ = new QThread();
  thread_->setObjectName(QStringLiteral("tandrel-rig"));
  startPttSettled_->store(false, std::memory_order_release);
  // Made without a parent, because Qt refuses to move an object that has one to another thread.
  worker_ = new RigWorker(box_, channel_, stop_, startPttSettled_);
  worker_->moveToThread(thread_);
  connect(worker_, &RigWorker::updated, this, &RigService::updated);
  connect(worker_, &RigWorker::failed, this, &RigService::failed);
  thread_->start(QThread::InheritPriority);
  RigWorker* worker = worker_;
  QMetaObject::invokeMethod(worker, [worker, config] { worker->begin(config); }, Qt::QueuedConnection);
  return true;
}

// Blocks for up to 4 s. Afterwards the service can be started again, whether the worker ended or
// was abandoned.
void RigService::stop() {
  if (thread_ == nullptr) {
    stop_->store(false, std::memory_order_release);
    return;
  }
  // Set before shutdown is queued, so ticks that are still due return at once and don't hold it
  // up.
  stop_->store(true, std::memory_order_release);
  QMetaObject::invokeMethod(worker_, "shutdown", Qt::QueuedConnection);
  if (thread_->wait(kStopWaitMs)) {
    delete worker_;
    delete thread_;
  } else {
    RigWorker* worker = worker_;
    QThread* thread = thread_;
    // The stuck worker may still be running, so both objects are deleted only when its thread
    // finishes. The service moves to a new box and channel, and late writes land in the old ones.
    connect(thread, &QThread::finished, thread, [worker, thread] {
      delete worker;
      thread->deleteLater();
    });
    box_ = std::make_shared<RigSnapshotBox>();
    channel_ = std::make_shared<RigPttChannel>();
    Q_EMIT failed(QStringLiteral(
        "Rig control did not shut down in time and was abandoned; the link will be rebuilt from scratch."));
  }
  thread_ = nullptr;
  worker_ = nullptr;
  // A new flag instead of a cleared one: an abandoned worker still holds the old flag and must go
  // on reading true.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  pending_ = std::make_shared<std::atomic<int>>(0);  // changes never carried out are gone
  box_->set(RigSnapshot{});
  channel_->note_link(false, kStopped, "");
}

bool RigService::accepting() const { return worker_ != nullptr && !stop_->load(std::memory_order_acquire); }

// Work is dropped silently when no worker accepts it. Otherwise it runs on the worker's thread in
// the order posted.
template <typename Call>
void RigService::post(Call call) {
  if (!accepting()) return;
  RigWorker* worker = worker_;
  QMetaObject::invokeMethod(worker, [worker, call] { call(*worker); }, Qt::QueuedConnection);
}

// Counts the change before queueing it and uncounts it after the call, including when the worker
// drops it. The job holds its own reference to the counter, so a late one can't disturb the new
// counter that stop() installs.
template <typename Call>
void RigService::postChange(Call call) {
  if (!accepting()) return;
  pending_->fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<std::atomic<int>> pending = pending_;
  post([call, pending](RigWorker& w) {
    call(w);
    pending->fetch_sub(1, std::memory_order_acq_rel);
  });
}

void RigService::runOnWorkerForTest(std::function<void()> work) {
  post([work = std::move(work)](RigWorker&) { work(); });
}

// Posted without being counted: pendingChanges() covers frequency, mode and power alone.
void RigService::setTransmitting(bool transmitting) {
  post([transmitting](RigWorker& w) { w.setTransmitting(transmitting); });
}

void RigService::setFrequency(double hz) {
  postChange([hz](RigWorker& w) { w.setFrequency(hz); });
}

void RigService::setMode(const QString& mode, int passband_hz) {
  postChange([mode, passband_hz](RigWorker& w) { w.setMode(mode, passband_hz); });
}

void RigService::setPowerFraction(double fraction) {
  postChange([fraction](RigWorker& w) { w.setPowerFraction(fraction); });
}

// Gives the last published state without waiting for the worker, so it may lag behind the rig.
RigSnapshot RigService::snapshot() const { return box_->get(); }

}  // namespace tandrel::desktop
