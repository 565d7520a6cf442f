// The first-run wizard's listening check on real sound: the wizard and the
// radio it sets up capture a private PulseAudio null sink's monitor through
// PortAudio's ALSA "pulse" plugin, while the test plays an FSQ chat into
// that sink with pacat.

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <QStatusBar>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/app/startup.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/onboarding_plan.h"
#include "desktop/stores/history/history_store.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"
#include "tests/desktop/pulse_rig.h"
#include "tests/support/fsq_air.h"

namespace {

using namespace tandrel::desktop;
using keldrin::test::PulseRig;

// An FSQ chat from K1ABC to `to`, as a station on the profile's FSQ mode
// sends it, at about -15 dBFS, with a second of silence either side.
std::vector<float> fsqChatAudio(const std::string& to, const std::string& text) {
  const AppSettings settings;
  const tandrel::FsqMode mode = savedFsqMode(settings);
  keldrin::test::TempDir dir("keldrin-wizard-pulse");
  tandrel::FsqEngineOptions options = keldrin::test::fsq_station("k1abc", dir, mode);
  options.payload_crc = payloadCrcForMode(mode, savedPayloadCrc(settings));
  tandrel::FsqEngine sender(options);
  keldrin::test::FsqAir air(60.0);
  keldrin::test::FsqAir::Station& station = air.add(sender);
  station.record = true;
  air.run_for(std::chrono::seconds(1));
  if (sender.send(keldrin::test::fsq_chat(to, text)).empty()) return {};
  air.run_until([&] { return sender.transmitting(); }, std::chrono::seconds(10));
  air.run_until([&] { return !sender.transmitting(); }, std::chrono::seconds(300));
  std::vector<float> audio(PulseRig::kRate, 0.0f);
  for (const float s : station.sent) audio.push_back(s * 0.25f);
  audio.insert(audio.end(), PulseRig::kRate, 0.0f);
  return audio;
}

// The incoming rows of the open profile's history, read with the sqlite3 CLI.
QString incomingRows() {
  // What waits for the background writer is in the file first.
  tandrel::desktop::HistoryStore::commitEveryStoreForTest();
  QProcess sqlite;
  sqlite.start("sqlite3", {paths::historyDir() + "/history.sqlite",
                           "SELECT lower(source) || '>' || lower(dest) || ': ' || body FROM messages "
                           "WHERE incoming = 1 ORDER BY ts_ms;"});
  if (!sqlite.waitForFinished(30000)) return QString();
  return QString::fromUtf8(sqlite.readAllStandardOutput());
}

class FirstRunWizardOnPulse : public keldrin::test::RadioPageOnAir {
 protected:
  void SetUp() override {
    if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
    RadioPageOnAir::SetUp();
    rig_ = std::make_unique<PulseRig>();
    ASSERT_TRUE(rig_->ready()) << rig_->error().toStdString();
    // This process is the station: it plays into sink A and hears sink B,
    // where the test's other station plays.
    savedAlsa_ = qgetenv("ALSA_CONFIG_PATH");
    const QString alsa = rig_->writeAlsaConfig("station", PulseRig::sinkA(), PulseRig::sinkB());
    ASSERT_FALSE(alsa.isEmpty());
    qputenv("ALSA_CONFIG_PATH", alsa.toLocal8Bit());
  }
  void TearDown() override {
    if (rig_) qputenv("ALSA_CONFIG_PATH", savedAlsa_);
    rig_.reset();
    RadioPageOnAir::TearDown();
  }
  // Plays `audio` into sink B while the event loop runs, `watch` called at
  // every turn of it.
  void playWhileRunning(const std::vector<float>& audio, const std::function<void()>& watch = [] {}) {
    std::atomic<bool> done{false};
    bool played = false;
    QString why;
    std::thread player([&] {
      played = rig_->play(audio, PulseRig::sinkB(), &why);
      done = true;
    });
    spinUntil(
        [&] {
          watch();
          return done.load();
        },
        600000);
    player.join();
    EXPECT_TRUE(played) << why.toStdString();
  }
  static void next(QWizard& w) { w.button(QWizard::NextButton)->click(); }

  std::unique_ptr<PulseRig> rig_;
  QByteArray savedAlsa_;
};

TEST_F(FirstRunWizardOnPulse, TheListeningCheckHearsAnFsqChatAndTheRadioItSetUpDecodesIt) {
  MainWindow window;
  window.show();
  std::unique_ptr<FirstRunWizard> wizard = firstRunWizardFor(window, planOnboardingAtStart());
  ASSERT_NE(wizard, nullptr);
  FirstRunWizard& w = *wizard;
  w.show();
  typeInto(named<QLineEdit>(w, "wizardCallsign"), "n0call");
  next(w);
  ASSERT_EQ(w.currentId(), 1);
  choose(named<QComboBox>(w, "wizardConnection"), 0);
  pickCard(named<QComboBox>(w, "wizardAudioInput"), "keldrin_rig_in");
  pickCard(named<QComboBox>(w, "wizardAudioOutput"), "keldrin_rig_out");
  choose(named<QComboBox>(w, "wizardPttMode"), 0);
  named<QRadioButton>(w, "wizardBandFm")->click();
  next(w);
  named<QRadioButton>(w, "wizardStationStyle_community")->click();
  next(w);
  named<QRadioButton>(w, "wizardUpdateNo")->click();
  next(w);
  ASSERT_EQ(w.currentId(), 4);

  const std::vector<float> first = fsqChatAudio("n0call", "heard in the wizard");
  ASSERT_GT(first.size(), 3u * PulseRig::kRate) << "the sender made no audio";
  EngineController* engine = window.engineController();
  named<QPushButton>(w, "wizardListenButton")->click();
  auto* status = named<QLabel>(w, "wizardListenStatus");
  ASSERT_TRUE(spinUntil([&] { return engine->running(); })) << status->text().toStdString();
  EXPECT_EQ(status->text(), "Listening. Nothing is transmitted.");
  // The level the page shows while the chat plays: the first "Usable" seen.
  QString seen;
  playWhileRunning(first, [&] {
    if (seen.isEmpty() && status->text().contains("Usable")) seen = status->text();
  });
  EXPECT_TRUE(seen.startsWith("Audio is reaching Keldrin: ")) << status->text().toStdString();
  w.button(QWizard::FinishButton)->click();
  ASSERT_EQ(w.result(), QDialog::Accepted);
  EXPECT_FALSE(engine->running());
  EXPECT_TRUE(AppSettings().value("radio/input_name").toString().contains("keldrin_rig_in"));
  afterFirstRunWizard(window, w);

  // The radio as the Radio page fills it from what the wizard saved. The
  // chat is made first: making it holds the event loop, seconds on a busy
  // machine, while the station runs.
  const std::vector<float> second = fsqChatAudio("n0call", "decoded from the sink");
  ASSERT_GT(second.size(), 3u * PulseRig::kRate) << "the sender made no audio";
  bool sending = false;
  QObject::connect(engine, &EngineController::transmitStateChanged, &window, [&](bool on, int) { sending = on; });
  named<QToolButton>(window, "powerButton")->click();
  ASSERT_TRUE(spinUntil([&] { return engine->running(); })) << window.statusBar()->currentMessage().toStdString();
  // The station announces itself once the channel has been clear a while,
  // and a station sending hears nothing. The other station waits for a
  // clear channel and, where the announcement went out over its chat and
  // the chat was lost, sends it again, as its operator would.
  bool decoded = false;
  for (int attempt = 0; attempt < 3 && !decoded; ++attempt) {
    ASSERT_TRUE(spinUntil([&] { return !sending; }, 120000)) << "the station kept transmitting";
    bool collided = false;
    playWhileRunning(second, [&] { collided = collided || sending; });
    decoded = spinUntil([] { return incomingRows().contains("decoded from the sink"); }, 30000);
    // A chat lost on a clear channel is the receiver's fault: no second try.
    if (!collided) break;
    if (!decoded) std::printf("the station transmitted while the chat played; playing it again\n");
  }
  const std::uint64_t fellBehind = engine->rxCatchUpGiveUpCount();
  named<QToolButton>(window, "powerButton")->click();
  EXPECT_TRUE(spinUntil([&] { return !engine->running(); }));
  EXPECT_TRUE(incomingRows().contains("k1abc>n0call: decoded from the sink"))
      << incomingRows().toStdString() << "; receive catch-ups given up: " << fellBehind;
}

}  // namespace
