#pragma once

// What the radio page tests share: a scratch profile, a fake sound-card list,
// finding widgets by name, reading the profile's ini and answering the
// page's questions.

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QEventLoop>
#include <QKeyEvent>
#include <QSettings>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/app/app_test_support.h"

namespace keldrin::test {

inline tandrel::platform::AudioDeviceInfo audioDevice(int index, const char* name, const char* api, int in, int out) {
  tandrel::platform::AudioDeviceInfo d;
  d.index = index;
  d.name = name;
  d.host_api = api;
  d.max_input_channels = in;
  d.max_output_channels = out;
  return d;
}

// The sound cards the page sees in a test; set before the page is made.
inline std::vector<tandrel::platform::AudioDeviceInfo>& fakeAudioDevices() {
  static std::vector<tandrel::platform::AudioDeviceInfo> devices;
  return devices;
}
inline std::vector<tandrel::platform::AudioDeviceInfo> listFakeAudioDevices() { return fakeAudioDevices(); }

// A profile of its own, a fake sound-card list and no questions asked
// unless a test answers them.
class RadioPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("TZ", "UTC");
    ASSERT_TRUE(tandrel::desktop::profiles::initialize({}));
    fakeAudioDevices() = {audioDevice(0, "USB Codec", "ALSA", 1, 2), audioDevice(1, "Speakers", "ALSA", 0, 2)};
    tandrel::desktop::AudioDeviceScanScope::setListerForTest(&listFakeAudioDevices);
    tandrel::desktop::setPromptHook([this](const tandrel::desktop::PromptRequest& r) {
      questions_.push_back(r.title + QStringLiteral(" | ") + r.text);
      tandrel::desktop::PromptAnswer a;
      a.button = answer_;
      return a;
    });
  }
  void TearDown() override {
    tandrel::desktop::setPromptHook(nullptr);
    tandrel::desktop::AudioDeviceScanScope::setListerForTest(nullptr);
  }
  void setCallsign(const char* call) {
    tandrel::desktop::AppSettings settings;
    tandrel::desktop::save_station_identity(settings, {QString::fromLatin1(call), QString(), 0, false});
  }
  QVariant ini(const char* key) const { return tandrel::desktop::AppSettings().value(QLatin1String(key)); }
  void setIni(const char* key, const QVariant& value) { tandrel::desktop::AppSettings().setValue(QLatin1String(key), value); }
  template <typename T>
  static T* named(const QWidget& page, const char* name) {
    T* found = page.findChild<T*>(QLatin1String(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Types the text key by key into the widget that has it.
  static void typeInto(QWidget* widget, const QString& text) {
    for (const QChar ch : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QCoreApplication::sendEvent(widget, &press);
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
      QCoreApplication::sendEvent(widget, &release);
    }
  }
  // Picks the item carrying `data` the way a user does.
  static void choose(QComboBox* combo, const QVariant& data) {
    const int at = combo->findData(data);
    ASSERT_GE(at, 0) << combo->objectName().toStdString();
    combo->setCurrentIndex(at);
  }

  ScratchRoot scratch_;
  std::vector<QString> questions_;
  QMessageBox::StandardButton answer_ = QMessageBox::No;
};

// The sound layer as the machine lists it: the tests' own ALSA with two
// silent cards, keldrin_rig_in and keldrin_rig_out.
class RadioPageOnAir : public RadioPageTest {
 protected:
  void SetUp() override {
    RadioPageTest::SetUp();
    tandrel::desktop::AudioDeviceScanScope::setListerForTest(nullptr);
  }
  // Picks the listed card whose text names `device`.
  static void pickCard(QComboBox* combo, const char* device) {
    for (int i = 0; i < combo->count(); ++i) {
      if (combo->itemText(i).contains(QLatin1String(device))) {
        combo->setCurrentIndex(i);
        return;
      }
    }
    FAIL() << "no card " << device << " in " << combo->objectName().toStdString();
  }
  // The two cards, then Start.
  static void pickCardsAndStart(tandrel::desktop::RadioPage& page) {
    pickCard(named<QComboBox>(page, "audioInputCombo"), "keldrin_rig_in");
    pickCard(named<QComboBox>(page, "audioOutputCombo"), "keldrin_rig_out");
    named<QAbstractButton>(page, "startButton")->click();
  }
  // Runs the event loop until `done`; the bound only stops a hung peer.
  static bool spinUntil(const std::function<bool()>& done, int boundMs = 20000) {
    const QDeadlineTimer bound(boundMs);
    while (!done() && !bound.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(5);
    }
    return done();
  }
};

// The same with a real rigctld (Hamlib's dummy rig on a free port) that
// inherits the scratch HOME; skipped where rigctld is not installed.
class RadioPageRigctld : public RadioPageOnAir {
 protected:
  void SetUp() override {
    if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    RadioPageOnAir::SetUp();
    port_ = tandrel::test::free_port();
    peer_ = tandrel::test::start_dummy_rigctld(port_);
    ASSERT_TRUE(peer_->wait_ready(std::chrono::seconds(3)));
  }
  void TearDown() override {
    peer_.reset();
    RadioPageOnAir::TearDown();
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<tandrel::test::PeerProcess> peer_;
};

}  // namespace keldrin::test
