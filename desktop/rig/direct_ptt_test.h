#pragma once

// The PTT test for a station whose radio is not running: it opens the
// chosen keying itself (a serial port's RTS/DTR, CAT through rigctld or
// flrig, or a short tone on the chosen output for VOX), keys it for the
// test's hold, releases it and closes it again, on a thread of its own so
// the window never waits out the hold.

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/rig/ptt_controller.h"
#include "core/rig/rig_controller.h"
#include "desktop/rig/rig_service.h"
#include "desktop/rig/transmit_test.h"

namespace tandrel::desktop {

struct DirectPttTestPlan {
  int mode = 0;  // the "ptt/mode" values: 0 VOX, 1 serial line, 2 CAT
  SerialPttController::Options serial;
  RigBackend catBackend = RigBackend::none;
  QString catHost = QStringLiteral("127.0.0.1");
  std::uint16_t catPort = 0;
  int outputDevice = -1;  // a PortAudio index, -1 the system default
  QString outputName;     // how the output is named to the operator
  float toneLevel = 0.25f;
  std::chrono::milliseconds hold = kPttTestHold;
  QString markerPath;  // the left-keyed marker, made while keyed; empty for none
};

// Makes the keying the test opens; seams for tests.
using DirectSerialFactory =
    std::function<std::unique_ptr<PttController>(const SerialPttController::Options&)>;
using DirectRigFactory = std::function<std::unique_ptr<RigController>(RigBackend, RigConfig)>;

class DirectPttTest : public QObject {
  Q_OBJECT
 public:
  explicit DirectPttTest(QObject* parent = nullptr);
  // Stops a running test and waits for its release: the line is never left
  // keyed by a test whose owner has gone.
  ~DirectPttTest() override;
  DirectPttTest(const DirectPttTest&) = delete;
  DirectPttTest& operator=(const DirectPttTest&) = delete;

  // False while a test runs.
  bool start(const DirectPttTestPlan& plan);
  // Releases at once; finished() follows with outcome 9.
  void stop();
  bool running() const { return running_; }

  DirectSerialFactory serialFactory;
  DirectRigFactory rigFactory;

 Q_SIGNALS:
  // The outcome (TransmitTestOutcome) and the sentence for the operator.
  void finished(int outcome, const QString& text);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::shared_ptr<std::atomic<bool>> rigStop = std::make_shared<std::atomic<bool>>(false);
  };
  void join();

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  bool running_ = false;
};

// What the test says for an outcome, naming the path it keyed.
QString directPttTestPathText(const DirectPttTestPlan& plan);

}  // namespace tandrel::desktop
