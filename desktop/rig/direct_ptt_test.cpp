/*
 * Keys the transmitter for a set hold time over one of three paths, a tone for VOX, a serial line
 * or CAT, and reports how the release went. start() copies the plan and the factories into a
 * Worker that runs on its own thread; the result returns as a queued call on the object's thread,
 * which joins the worker and emits finished. The worker and stop() share one block per run: a flag
 * with a condition variable that ends the hold early, and an atomic handed to the rig controller.
 * For serial and CAT, scope guards unkey on the way out.
 */
#include "desktop/rig/direct_ptt_test.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/rig/flrig_controller.h"
#include "core/rig/rigctld_controller.h"
#include "desktop/rig/ptt_left_keyed.h"

namespace tandrel::desktop {

namespace {

QString directTr(const char* text) {
  return QCoreApplication::translate("DirectPttTest", text);
}

struct Result {
  TransmitTestOutcome outcome = TransmitTestOutcome::none;
  QString detail;
};

// Owns a keyed path: releases it when it goes, on every way out of the test
// (an early return, a throw, a stop), unless it was released already.
class KeyedPath {
 public:
  explicit KeyedPath(std::function<bool()> release) : release_(std::move(release)) {}
  ~KeyedPath() { release(); }
  KeyedPath(const KeyedPath&) = delete;
  KeyedPath& operator=(const KeyedPath&) = delete;
  // True when the path reads released.
  bool release() {
    if (!release_) return released_;
    // The function is emptied before it is called, so the destructor or a second release() returns
    // the stored answer instead of unkeying again.
    released_ = std::exchange(release_, {})();
    return released_;
  }

 private:
  std::function<bool()> release_;
  // Starts true, so a guard built with an empty function reads as released.
  bool released_ = true;
};

// The left-keyed marker stands while a serial or CAT line may be keyed, so
// a run killed during the test has the line released at the next start.
class KeyedMarker {
 public:
  explicit KeyedMarker(QString path) : path_(std::move(path)) {
    if (!path_.isEmpty()) writePttKeyedMarker(path_);
  }
  ~KeyedMarker() {
    if (!path_.isEmpty()) removePttKeyedMarker(path_);
  }
  KeyedMarker(const KeyedMarker&) = delete;
  KeyedMarker& operator=(const KeyedMarker&) = delete;

 private:
  QString path_;
};

// Both lines in use give "RTS+DTR"; neither gives an empty string.
QString serialLines(const SerialPttController::Options& options) {
  QStringList lines;
  if (options.use_rts) lines << QStringLiteral("RTS");
  if (options.use_dtr) lines << QStringLiteral("DTR");
  return lines.join(QStringLiteral("+"));
}

QString backendName(RigBackend backend) {
  return backend == RigBackend::flrig ? QStringLiteral("flrig") : QStringLiteral("rigctld");
}

// Runs on the test's thread and touches no member of DirectPttTest; stop requests and the
// interruptible wait reach it only through the functions and the atomic passed in.
class Worker {
 public:
  Worker(DirectPttTestPlan plan, DirectSerialFactory serial, DirectRigFactory rig,
         std::function<bool()> stopAsked, std::function<bool(std::chrono::milliseconds)> waitHold,
         std::shared_ptr<std::atomic<bool>> rigStop)
      : plan_(std::move(plan)),
        serial_(std::move(serial)),
        rig_(std::move(rig)),
        stopAsked_(std::move(stopAsked)),
        waitHold_(std::move(waitHold)),
        rigStop_(std::move(rigStop)) {}

  Result run() {
    switch (plan_.mode) {
      case 0:
        return vox();
      case 1:
        return serialLine();
      case 2:
        return cat();
      default:
        return {TransmitTestOutcome::no_ptt, directTr("No PTT configured.")};
    }
  }

 private:
  Result serialLine() {
    if (plan_.serial.port_name.empty()) {
      return {TransmitTestOutcome::no_ptt, directTr("No working PTT: choose a serial port.")};
    }
    std::unique_ptr<PttController> line = serial_(plan_.serial);
    const auto* serial = dynamic_cast<const SerialPttController*>(line.get());
    // The cast yields null for a null line and for another kind of controller from a replaced
    // factory. Such a controller skips the availability check and is judged by key() alone.
    if (!line || (serial && !serial->available())) {
      const QString reason = line ? QString::fromStdString(line->last_error()) : QString();
      return {TransmitTestOutcome::no_ptt,
              directTr(
                  "PTT unavailable: %1. Check the port under Serial port, and that your user may open it (on "
                  "Linux, membership of the dialout group).")
                  .arg(reason.isEmpty() ? directTr("the port did not open") : reason)};
    }
    // Declared before the guard below, so it is destroyed after it: the marker goes only once the
    // unkey has been attempted. It is written after the port opened, so a port that fails to open
    // leaves none.
    const KeyedMarker marker(plan_.markerPath);
    bool stopped = false;
    // Captures stopped by reference, so the wait's result must be stored before release() for the
    // right reason to be passed. A line whose state is unknown does not count as released.
    KeyedPath held([&] {
      line->unkey(stopped ? UnkeyReason::transmitters_stopped : UnkeyReason::normal_end);
      return !line->keyed() && !line->line_state_unknown();
    });
    if (!line->key()) {
      // The error text is copied into the result before the guard unkeys the line during the
      // return, so the unkey cannot replace it.
      return {TransmitTestOutcome::key_refused, QString::fromStdString(line->last_error())};
    }
    stopped = waitHold_(plan_.hold);
    const bool released = held.release();
    if (!released) {
      line->recover();
      return {TransmitTestOutcome::release_unconfirmed, QString()};
    }
    // Nothing on this path reads the radio itself, so even a good release is reported as
    // unconfirmed.
    return {stopped ? TransmitTestOutcome::stopped : TransmitTestOutcome::released_unconfirmed, QString()};
  }

  Result cat() {
    if (plan_.catBackend == RigBackend::none) {
      return {
          TransmitTestOutcome::no_ptt,
          directTr(
              "No working PTT: CAT keying needs rig control. Choose flrig or rigctld under Rig control.")};
    }
    RigConfig config;
    config.host = plan_.catHost.toStdString();
    config.port = plan_.catPort;
    // Shares the atomic that stop() sets, so a stop can reach the controller while it is still
    // connecting.
    config.stop = rigStop_;
    std::unique_ptr<RigController> rig = rig_(plan_.catBackend, std::move(config));
    const QString where = QStringLiteral("%1:%2").arg(plan_.catHost).arg(plan_.catPort);
    if (!rig || !rig->connect()) {
      // Stopped while it was still reaching the rig: nothing was keyed.
      if (stopAsked_()) return {TransmitTestOutcome::stopped, QString()};
      const QString reason = rig ? QString::fromStdString(rig->state().last_error) : QString();
      return {
          TransmitTestOutcome::no_ptt,
          directTr(
              "PTT unavailable: %1 did not answer at %2%3. Start %1, or check the host and port under Rig "
              "control.")
              .arg(backendName(plan_.catBackend), where,
                   reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason))};
    }
    const KeyedMarker marker(plan_.markerPath);
    // Filled by the release function below and read after it has run; it must be declared before
    // the guard, whose destructor may still write it.
    std::optional<bool> releasedReading;
    KeyedPath held([&] {
      // A stop must not cut the release short.
      rigStop_->store(false, std::memory_order_release);
      const bool accepted = rig->set_ptt(false);
      // The reading needs the open connection, so it comes before disconnect().
      releasedReading = rig->read_ptt();
      rig->disconnect();
      // Only a reading that says "still keyed" contradicts an accepted command; a rig that gives
      // no reading passes here and is graded below.
      return accepted && releasedReading != true;
    });
    if (!rig->set_ptt(true)) {
      return {TransmitTestOutcome::key_refused, QString::fromStdString(rig->state().last_error)};
    }
    // Taken during the hold so that the later "off" means something: a rig that reads off even
    // while keyed proves nothing about the release.
    const std::optional<bool> keyedReading = rig->read_ptt();
    const bool stopped = waitHold_(plan_.hold);
    // The release comes before the stop check, so a stopped test whose line did not release
    // reports that rather than a plain stop.
    if (!held.release()) return {TransmitTestOutcome::release_unconfirmed, QString()};
    if (stopped) return {TransmitTestOutcome::stopped, QString()};
    // Confirmed needs on, then off. On followed by no reading, or off both times, gives
    // released_unconfirmed.
    return {keyedReading == true && releasedReading == false ? TransmitTestOutcome::released_confirmed
                                                             : TransmitTestOutcome::released_unconfirmed,
            QString()};
  }

  Result vox() {
    const auto failed = [this](const QString& why) {
      return Result{
          TransmitTestOutcome::no_ptt,
          directTr("The tone could not be played on %1: %2. Choose another output under Sound card.")
              .arg(plan_.outputName, why)};
    };
    platform::PortAudioGuard guard;
    if (!guard.initialized()) return failed(directTr("the sound system did not start"));
    const platform::PortAudioApi& pa = platform::portaudio_api();
    // A negative index in the plan means the system default, which can itself be negative when
    // there is no output; the range check below then leaves info null.
    const PaDeviceIndex device =
        plan_.outputDevice >= 0 ? plan_.outputDevice : pa.get_default_output_device();
    const PaDeviceInfo* info =
        device >= 0 && device < pa.get_device_count() ? pa.get_device_info(device) : nullptr;
    if (!info || info->maxOutputChannels <= 0)
      return failed(directTr("it is not an output that is connected"));
    const double rate = info->defaultSampleRate >= 8000.0 ? info->defaultSampleRate : 48000.0;
    PaStream* stream = nullptr;
    int channels = 1;
    PaError error = paNoError;
    // Mono is tried first, then stereo for devices that refuse one channel. If both fail, error
    // holds the code from the last attempt.
    for (const int tried : {1, 2}) {
      if (tried > info->maxOutputChannels) break;
      PaStreamParameters output{};
      output.device = device;
      output.channelCount = tried;
      output.sampleFormat = paFloat32;
      output.suggestedLatency = info->defaultLowOutputLatency;
      error = pa.open_stream(&stream, nullptr, &output, rate, 0, paClipOff, nullptr, nullptr);
      if (error == paNoError) {
        channels = tried;
        break;
      }
      stream = nullptr;
    }
    if (!stream) return failed(QString::fromUtf8(pa.get_error_text(error)));
    // Closed on every way out, with the lock held as PortAudio wants.
    const std::unique_ptr<PaStream, std::function<void(PaStream*)>> owned(stream, [&](PaStream* s) {
      // The lock is held if starting the stream failed and free after the write loop, so it is
      // taken only when missing. The stream is declared after the PortAudio guard and so closes
      // before it.
      if (!guard.locked()) guard.lock();
      pa.stop_stream(s);
      pa.close_stream(s);
    });
    error = pa.start_stream(stream);
    if (error != paNoError) return failed(QString::fromUtf8(pa.get_error_text(error)));
    TransmitTestTone tone;
    tone.start({1500.0}, plan_.hold, plan_.hold, static_cast<unsigned>(rate));
    // One chunk is a fiftieth of a second, 960 samples at 48000 Hz, which bounds how much tone is
    // produced between two stop checks.
    const std::size_t chunk = static_cast<std::size_t>(rate / 50);
    std::vector<float> mono(chunk);
    std::vector<float> frames(chunk * static_cast<std::size_t>(channels));
    // The blocking writes below run without the lock, so other PortAudio users are not held up for
    // the whole tone.
    guard.unlock();
    bool stopped = false;
    while (tone.position() < tone.total_samples()) {
      if (stopAsked_()) {
        stopped = true;
        break;
      }
      const std::size_t n = tone.render(mono.data(), chunk, plan_.toneLevel);
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        // Copies the mono sample to each channel of its frame: with two channels, sample 3 lands
        // at positions 6 and 7.
        for (int c = 0; c < channels; ++c)
          frames[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = mono[i];
      }
      const PaError written = pa.write_stream(stream, frames.data(), static_cast<unsigned long>(n));
      // An underflow means a gap was heard earlier, but this chunk was still accepted, so the tone
      // goes on.
      if (written != paNoError && written != paOutputUnderflowed) {
        return failed(QString::fromUtf8(pa.get_error_text(written)));
      }
    }
    return {stopped ? TransmitTestOutcome::stopped : TransmitTestOutcome::vox_tone_sent, QString()};
  }

  DirectPttTestPlan plan_;
  DirectSerialFactory serial_;
  DirectRigFactory rig_;
  std::function<bool()> stopAsked_;
  std::function<bool(std::chrono::milliseconds)> waitHold_;
  std::shared_ptr<std::atomic<bool>> rigStop_;
};

}  // namespace

QString directPttTestPathText(const DirectPttTestPlan& plan) {
  switch (plan.mode) {
    case 0:
      return directTr("the output %1").arg(plan.outputName);
    case 1:
      return directTr("serial port %1 (%2)")
          .arg(QString::fromStdString(plan.serial.port_name), serialLines(plan.serial));
    case 2:
      return directTr("CAT through %1 at %2:%3")
          .arg(backendName(plan.catBackend), plan.catHost)
          .arg(plan.catPort);
    default:
      return {};
  }
}

// The default factories build the real controllers. start() copies both, so replacing one takes
// effect from the next run.
DirectPttTest::DirectPttTest(QObject* parent)
    : QObject(parent),
      serialFactory([](const SerialPttController::Options& options) -> std::unique_ptr<PttController> {
        return std::make_unique<SerialPttController>(options);
      }),
      rigFactory([](RigBackend backend, RigConfig config) -> std::unique_ptr<RigController> {
        if (backend == RigBackend::flrig) return std::make_unique<FlrigController>(std::move(config));
        return std::make_unique<RigctldController>(std::move(config));
      }) {}

// Stopping first cuts the hold short, so the join waits for the release rather than for the full
// hold. A thread that was still joinable at destruction would end the program.
DirectPttTest::~DirectPttTest() {
  stop();
  join();
}

void DirectPttTest::join() {
  if (worker_.joinable()) worker_.join();
}

bool DirectPttTest::start(const DirectPttTestPlan& plan) {
  if (running_) return false;
  // Assigning over a joinable std::thread terminates the program, so an earlier worker is joined
  // first.
  join();
  // A fresh block for each run keeps a stop meant for an earlier test from ending this one.
  shared_ = std::make_shared<Shared>();
  running_ = true;
  const std::shared_ptr<Shared> shared = shared_;
  Worker work(
      plan, serialFactory, rigFactory,
      [shared] {
        const std::lock_guard lock(shared->mutex);
        return shared->stop;
      },
      [shared](std::chrono::milliseconds hold) {
        std::unique_lock lock(shared->mutex);
        // Returns true when stopped and false when the hold ran out. The flag is checked before
        // sleeping, so a stop that came earlier ends the wait at once.
        return shared->wake.wait_for(lock, hold, [&] { return shared->stop; });
      },
      shared->rigStop);
  worker_ = std::thread([this, plan, work = std::move(work)]() mutable {
    Result result;
    try {
      result = work.run();
    } catch (const std::exception& error) {
      // By now unwinding has run the guards, but their answer is lost, so the outcome is the
      // cautious one.
      result = {TransmitTestOutcome::release_unconfirmed,
                directTr("The test failed (%1). Check that the radio is receiving.")
                    .arg(QString::fromUtf8(error.what()))};
    }
    const TransmitTestKeying keying = plan.mode == 0   ? TransmitTestKeying::vox
                                      : plan.mode == 2 ? TransmitTestKeying::cat
                                                       : TransmitTestKeying::serial;
    QString text = transmit_test_result_text(TransmitTestKind::ptt, keying, result.outcome, result.detail);
    // A stopped test is left out, as its hold was cut short and the planned time would be wrong. A
    // hold of 1500 ms reads as "1.5".
    const bool keyed = result.outcome == TransmitTestOutcome::released_unconfirmed ||
                       result.outcome == TransmitTestOutcome::released_confirmed;
    if (keyed) {
      text += QLatin1Char(' ') + directTr("Keyed for %1 s on %2.")
                                     .arg(static_cast<double>(plan.hold.count()) / 1000.0, 0, 'f', 1)
                                     .arg(directPttTestPathText(plan));
    } else if (result.outcome == TransmitTestOutcome::vox_tone_sent) {
      text += QLatin1Char(' ') + directTr("Played for %1 s on %2.")
                                     .arg(static_cast<double>(plan.hold.count()) / 1000.0, 0, 'f', 1)
                                     .arg(directPttTestPathText(plan));
    }
    const int outcome = static_cast<int>(result.outcome);
    // Dropped with the object when it goes first: its destructor joins.
    QMetaObject::invokeMethod(
        this,
        [this, outcome, text] {
          // Cleared and joined before the signal, so a slot connected to finished can call start()
          // again directly. The join is brief, since posting this call is the worker's last step.
          running_ = false;
          join();
          Q_EMIT finished(outcome, text);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void DirectPttTest::stop() {
  if (!shared_) return;
  {
    // Setting the flag under the mutex keeps the notification from falling between the worker's
    // check and its sleep, where it would be missed.
    const std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->rigStop->store(true, std::memory_order_release);
  shared_->wake.notify_all();
}

}  // namespace tandrel::desktop
