#pragma once

// The engine hub headless: one QCoreApplication, a scratch data root per
// test, a fake PTT beside VOX, the loopback sound card and a signal log.

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_loading_parts.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/stores/history/history_store.h"
#include "tests/support/loopback_audio.h"
#include "tests/support/qstring_print.h"
#include "tests/support/temp_dir.h"

namespace keldrin::test {

// Collects the log lines that start with one of `prefixes` while it lives.
class LogLines {
 public:
  explicit LogLines(std::vector<std::string> prefixes) {
    kept().clear();
    wanted() = std::move(prefixes);
    previous_ = qInstallMessageHandler(&LogLines::handle);
  }
  ~LogLines() { qInstallMessageHandler(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(kept());
    return out;
  }

 private:
  static std::vector<std::string>& kept() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::vector<std::string>& wanted() {
    static std::vector<std::string> prefixes;
    return prefixes;
  }
  static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
    const std::string line = text.toStdString();
    for (const std::string& prefix : wanted()) {
      if (line.rfind(prefix, 0) == 0) {
        kept().push_back(line);
        return;
      }
    }
  }
  QtMessageHandler previous_ = nullptr;
};

inline QCoreApplication& engineApp() {
  static int argc = 1;
  static char name[] = "keldrin_tests_desktop_engine";
  static char* argv[] = {name, nullptr};
  // A widget test makes its QApplication first; the hub then shares it.
  static QCoreApplication* app =
      QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *app;
}

inline QString engineQpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// A data root of its own, with no profile open.
class EngineScratch {
 public:
  EngineScratch() : dir_("keldrin-engine") {
    engineApp();
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    const QString home = engineQpath(dir_.path()) + QStringLiteral("/home");
    QDir().mkpath(home);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("KELDRIN_TEST_DOCUMENTS", (engineQpath(dir_.path()) + QStringLiteral("/docs")).toUtf8());
    tandrel::desktop::profiles::resetForTesting();
    tandrel::desktop::paths::setRootDir(engineQpath(dir_.path()) + QStringLiteral("/root"));
  }
  ~EngineScratch() { tandrel::desktop::profiles::resetForTesting(); }
  EngineScratch(const EngineScratch&) = delete;
  EngineScratch& operator=(const EngineScratch&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A keying line whose state the test sets: keyed or not, and whether the
// line's state is known.
class FakePttController final : public tandrel::PttController {
 public:
  struct State {
    bool keyed = false;
    bool unknown = false;
    int keys = 0;
    int unkeys = 0;
    tandrel::UnkeyReason lastReason = tandrel::UnkeyReason::normal_end;
  };
  explicit FakePttController(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool key() override {
    ++state_->keys;
    state_->keyed = true;
    return true;
  }
  bool unkey(tandrel::UnkeyReason reason) override {
    ++state_->unkeys;
    state_->lastReason = reason;
    state_->keyed = false;
    return true;
  }
  bool keyed() const override { return state_->keyed; }
  bool line_state_unknown() const override { return state_->unknown; }
  std::string describe() const override { return "fake line"; }

 private:
  std::shared_ptr<State> state_;
};

// Seams for one hub: side `side` of the loopback pair, a fake PTT and the
// simulated clock.
inline tandrel::desktop::EngineSeams loopbackSeams(LoopbackAudioPair& pair, int side, SimulatedClock& clock,
                                                   std::shared_ptr<FakePttController::State> ptt) {
  tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
  seams.stream = [&pair, side](const tandrel::platform::PortAudioDuplexStream::Options& options) {
    return pair.open(side, options.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
  };
  seams.ptt = [ptt](const tandrel::desktop::RadioConfig& config, std::shared_ptr<tandrel::RigPttChannel> cat)
      -> std::unique_ptr<tandrel::PttController> {
    if (config.pttMode == 2) return tandrel::desktop::makeConfiguredPtt(config, std::move(cat));
    return std::make_unique<FakePttController>(ptt);
  };
  seams.clock = [&clock] { return clock.now(); };
  return seams;
}

// A usable FSQ configuration on VOX.
// Opens the hub's stores again with the history read in slices from
// `slicesFrom` rows on and filed in parts from `partsFrom` rows on; the
// usual thresholds come back after.
inline bool reopenStoresOnRoad(tandrel::desktop::EngineController& hub, std::size_t slicesFrom, std::size_t partsFrom) {
  tandrel::desktop::HistoryStore::testLoadSlicesFrom(slicesFrom);
  tandrel::desktop::engineTestLoadPartsFrom(partsFrom);
  const bool reopened = hub.reopenStores();
  tandrel::desktop::HistoryStore::testLoadSlicesFrom(50'000);
  tandrel::desktop::engineTestLoadPartsFrom(20'000);
  return reopened;
}

inline tandrel::desktop::RadioConfig fsqConfig(const QString& call = QStringLiteral("AB1CD")) {
  tandrel::desktop::RadioConfig c;
  c.technology = tandrel::desktop::RadioTechnology::Fsq;
  c.callsign = call;
  c.fsqIdentity = call;
  c.axSource = call + QStringLiteral("-7");
  c.otherWaveforms = 0;
  return c;
}

// AX1200 through a KISS TNC on the loopback at `port`.
inline tandrel::desktop::RadioConfig loopbackKissConfig(const QString& call, quint16 port) {
  tandrel::desktop::RadioConfig c = fsqConfig(call);
  c.technology = tandrel::desktop::RadioTechnology::Ax1200;
  c.axSource = call;
  c.linkKind = tandrel::desktop::Ax25LinkKind::NetworkKiss;
  c.tcpHost = QStringLiteral("127.0.0.1");
  c.tcpPort = port;
  return c;
}

// Records the hub's lifecycle signals in order.
class SignalLog {
 public:
  explicit SignalLog(tandrel::desktop::EngineController& hub) {
    using H = tandrel::desktop::EngineController;
    QObject::connect(&hub, &H::started, &context_, [this] { names.push_back("started"); });
    QObject::connect(&hub, &H::stopped, &context_, [this] { names.push_back("stopped"); });
    QObject::connect(&hub, &H::runtimeAboutToBeDestroyed, &context_, [this] { names.push_back("aboutToBeDestroyed"); });
    QObject::connect(&hub, &H::startFailed, &context_, [this](const QString& r) {
      names.push_back("startFailed");
      failures.push_back(r);
    });
    QObject::connect(&hub, &H::errorOccurred, &context_, [this](const QString& t) {
      names.push_back("error");
      errors.push_back(t);
    });
    QObject::connect(&hub, &H::noticeOccurred, &context_, [this](const QString& t) {
      names.push_back("notice");
      notices.push_back(t);
    });
    QObject::connect(&hub, &H::queuedMessagesNotSent, &context_, [this](int n) {
      names.push_back("queuedNotSent");
      notSent.push_back(n);
    });
    QObject::connect(&hub, &H::transmitDisabled, &context_, [this](const QString& title, const QString&) {
      names.push_back("transmitDisabled");
      disabled.push_back(title);
    });
    QObject::connect(&hub, &H::snapshotUpdated, &context_, [this] { names.push_back("snapshot"); });
    QObject::connect(&hub, &H::incomingMessage, &context_, [this] { names.push_back("incoming"); });
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& s : names) n += s == name ? 1 : 0;
    return n;
  }
  int index(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<std::string> names;
  std::vector<QString> failures;
  std::vector<QString> errors;
  std::vector<QString> notices;
  std::vector<QString> disabled;
  std::vector<int> notSent;

 private:
  QObject context_;  // destroyed first: no slot outlives the log
};

// Runs the event loop until `done` or the bound (wall time, for real peers only).
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace keldrin::test

// --- sending, request turns, waveform pumps and filing ---
#include <QProcess>

namespace keldrin::test {

// One hub on side 0 of the loopback pair with a fake line and the simulated
// clock, started on one waveform; stopped when it goes.
struct SoloHub {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  tandrel::desktop::EngineController hub{loopbackSeams(pair, 0, clock, line)};
  void start(tandrel::desktop::RadioTechnology technology, bool receiveOnly = false) {
    tandrel::desktop::RadioConfig c = fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    if (receiveOnly) c.outputDevice = -2;
    hub.start(c);
  }
  ~SoloHub() { hub.stop(); }
};

// A primary service session whose submit answers with a scripted result.
class ScriptedServiceSession final : public tandrel::IZvkServiceSession {
 public:
  tandrel::ZvkSubmitResult next;
  std::vector<tandrel::ZvkChatCommand> chats;
  std::vector<tandrel::ZvkCapabilityProbeCommand> probes;
  tandrel::ZvkSubmitResult submit(const tandrel::ZvkServiceCommand& command) override {
    if (const auto* chat = std::get_if<tandrel::ZvkChatCommand>(&command)) chats.push_back(*chat);
    if (const auto* probe = std::get_if<tandrel::ZvkCapabilityProbeCommand>(&command)) probes.push_back(*probe);
    tandrel::ZvkSubmitResult result = next;
    ++next.request_id;
    return result;
  }
  bool poll_event(tandrel::ZvkServiceEvent&) override { return false; }
  void tick(std::chrono::steady_clock::time_point) override {}
  const tandrel::BearerCapabilities& bearer_capabilities() const override { return capabilities_; }

 private:
  tandrel::BearerCapabilities capabilities_{};
};

// The sqlite3 program's answer to one statement ("|"-separated columns, one
// line per row), so a test reads a store as any outside tool would.
inline std::string engineSqlite(const QString& database, const QString& sql) {
  // What waits for the background writer is in the file first.
  tandrel::desktop::HistoryStore::commitEveryStoreForTest();
  QProcess process;
  process.start(QStringLiteral("sqlite3"), {database, sql});
  if (!process.waitForFinished(60000)) return "<sqlite3 did not finish>";
  return process.readAllStandardOutput().trimmed().toStdString();
}

// The hub's history database, as the profile keeps it.
inline QString engineHistoryFile() {
  return QDir(tandrel::desktop::paths::historyDir()).filePath(QStringLiteral("history.sqlite"));
}

// A file of `size` bytes named `name` in the active profile's files folder,
// for a hub to send.
inline QString engineFileToSend(const QString& name, int size) {
  QDir().mkpath(tandrel::desktop::paths::filesDir());
  const QString path = tandrel::desktop::paths::filesDir() + QLatin1Char('/') + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(size, 'f')) != size) return {};
  return path;
}

}  // namespace keldrin::test
