#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/rig/rig_controller.h"
#include "core/rig/rig_ptt_controller.h"
#include "desktop/rig/rig_link.h"

class QThread;
class QTimer;

namespace tandrel::desktop {

// The one picture of the rig that both threads touch, under its own mutex.
class RigSnapshotBox {
 public:
  void set(const RigSnapshot& snapshot);
  RigSnapshot get() const;

 private:
  mutable QMutex mutex_;
  RigSnapshot snapshot_;
};

// Publishes a changed snapshot at once and an unchanged one once per
// heartbeat period.
struct RigPublishGate {
  std::chrono::milliseconds heartbeat_period{1000};
  bool has_last = false;
  RigSnapshot last;
  std::chrono::steady_clock::time_point last_published{};

  bool shouldPublish(const RigSnapshot& snapshot, std::chrono::steady_clock::time_point now, bool force);
};

// One failure message per loss of the link, until it is connected again.
class RigLinkReporter {
 public:
  // The message to report for this link state, if any.
  std::optional<QString> observe(RigLinkState link, const std::string& last_error);

 private:
  RigLinkState last_ = RigLinkState::disconnected;
  bool failure_reported_ = false;
};

class RigWorker : public QObject {
  Q_OBJECT
 public:
  RigWorker(std::shared_ptr<RigSnapshotBox> box, std::shared_ptr<RigPttChannel> channel,
            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> startPttSettled);
  ~RigWorker() override;

  void publish(bool force);

 public Q_SLOTS:
  void begin(tandrel::desktop::RigLinkConfig config);
  void setTransmitting(bool transmitting);
  void setFrequency(double hz);
  void setMode(QString mode, int passband_hz);
  void setPowerFraction(double fraction);
  void shutdown();
  void tick();

 Q_SIGNALS:
  void updated();
  void failed(QString message);

 private:
  void reportRefusal(bool ok);
  // A frequency, mode or power change met while the radio transmits is
  // dropped: the rig is never retuned under a keyed transmitter.
  bool dropWhileTransmitting();
  void settleStartPtt();

  bool transmitting_ = false;
  bool start_ptt_settled_ = false;
  std::shared_ptr<RigSnapshotBox> box_;
  std::shared_ptr<RigPttChannel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> start_ptt_settled_flag_;
  std::unique_ptr<RigController> controller_;
  QTimer* poll_timer_ = nullptr;
  RigLinkReporter reporter_;
  std::uint64_t crash_release_token_ = 0;
  std::optional<RigPublishGate> gate_;
};

// Runs rig control on its own thread ("tandrel-rig") so that a slow or dead
// rig-control program never stalls the GUI thread.
class RigService : public QObject {
  Q_OBJECT
 public:
  explicit RigService(QObject* parent = nullptr);
  ~RigService() override;

  bool start(const RigLinkConfig& config);
  void stop();
  bool accepting() const;

  void setTransmitting(bool transmitting);
  void setFrequency(double hz);
  void setMode(const QString& mode, int passband_hz);
  void setPowerFraction(double fraction);

  RigSnapshot snapshot() const;
  std::shared_ptr<RigPttChannel> pttChannel() const { return channel_; }
  // True once this start's PTT has been read (and released when keyed) over
  // the rig link: until then the radio's receive waits.
  bool startPttSettled() const { return startPttSettled_->load(std::memory_order_acquire); }
  // Frequency, mode and power changes queued and not yet carried out (or dropped).
  int pendingChanges() const { return pending_->load(std::memory_order_acquire); }

  // Test seam: runs `work` on the rig worker thread between its own jobs
  // (nothing while no worker accepts work), e.g. a job that blocks.
  void runOnWorkerForTest(std::function<void()> work);

 Q_SIGNALS:
  void updated();
  void failed(QString message);

 private:
  template <typename Call>
  void post(Call call);
  template <typename Call>
  void postChange(Call call);

  std::shared_ptr<RigSnapshotBox> box_;
  std::shared_ptr<RigPttChannel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<int>> pending_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> startPttSettled_ = std::make_shared<std::atomic<bool>>(false);
  QThread* thread_ = nullptr;
  RigWorker* worker_ = nullptr;
};

}  // namespace tandrel::desktop
