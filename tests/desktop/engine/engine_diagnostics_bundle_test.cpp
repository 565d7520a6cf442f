// The diagnostic bundle from the hub: recording switched on and off, the
// parts gathered, and saves on the bundle's own thread, one at a time.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "desktop/diagnostics/diagnostic_recorder.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

struct BundleRig : keldrin::test::SoloHub {
  int recordingOn = 0;
  int recordingOff = 0;
  std::vector<std::pair<QString, QString>> saved;
  BundleRig() {
    QObject::connect(&hub, &EngineController::diagnosticRecordingChanged,
                     [this](bool on) { ++(on ? recordingOn : recordingOff); });
    QObject::connect(&hub, &EngineController::diagnosticBundleSaved,
                     [this](const QString& path, const QString& error) { saved.emplace_back(path, error); });
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(std::chrono::milliseconds(20));
      pair.advance(std::chrono::milliseconds(20));
      hub.pump();
    }
  }
};

TEST(EngineDiagnosticBundle, RecordingSwitchesOnceAndKeepsItsRecorder) {
  BundleRig rig;
  rig.hub.setDiagnosticRecording(false);  // no recorder: nothing happens
  EXPECT_EQ(rig.recordingOff, 0);
  EXPECT_EQ(rig.hub.recorder(), nullptr);
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(QStringLiteral("/tmp/none.zip")),
            QStringLiteral("Nothing recorded yet — turn on diagnostic recording first."));
  rig.hub.setDiagnosticRecording(true);
  rig.hub.setDiagnosticRecording(true);
  EXPECT_EQ(rig.recordingOn, 1);
  int notes = 0;
  for (const auto& n : rig.hub.recorder()->notesForTest()) notes += n.text == QStringLiteral("diagnostic recording enabled");
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(rig.hub.recorder()->emphasisForTest().size(), 1U);
  rig.hub.setDiagnosticRecording(false);
  EXPECT_EQ(rig.recordingOff, 1);
  EXPECT_FALSE(rig.hub.diagnosticRecording());
  ASSERT_NE(rig.hub.recorder(), nullptr);

  // Stopped: the report says so and carries no modem configuration.
  const EngineController::DiagnosticBundleParts parts = rig.hub.diagnosticBundleParts();
  EXPECT_TRUE(parts.sessionText.startsWith(QStringLiteral("Keldrin diagnostic bundle\nversion:         ")));
  EXPECT_TRUE(parts.sessionText.contains(QStringLiteral("\nradio running:   no\n")));
  EXPECT_FALSE(parts.sessionText.contains(QStringLiteral("modem configuration")));
}

TEST(EngineDiagnosticBundle, AMultiReceiveStationSavesInTheBackgroundOneAtATime) {
  BundleRig rig;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.otherWaveforms = 2;
  c.inputDevice = -1;
  rig.hub.start(c);
  ASSERT_TRUE(rig.hub.running());
  ASSERT_NE(rig.hub.axCompanion(), nullptr);
  ASSERT_NE(rig.hub.hxCompanion(), nullptr);
  rig.hub.setDiagnosticRecording(true);
  rig.turns(50);  // a second of receive audio in the window

  const EngineController::DiagnosticBundleParts parts = rig.hub.diagnosticBundleParts();
  const QString& text = parts.sessionText;
  EXPECT_TRUE(text.contains(QStringLiteral("\ncallsign:        AB1CD\ntechnology:      FSQ\ndevice rate:     48000 Hz\n"
                                           "audio input:     system default\n")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\nbusy margin:     3 dB\nrx emphasis:     adaptive\nnet mode:        off\n"
                                           "radio running:   yes\n")));
  const qsizetype hx = text.indexOf(QStringLiteral("--- HX48 modem configuration (as applied) ---"));
  const qsizetype ax = text.indexOf(QStringLiteral("--- AX1200 modem configuration (as applied) ---"));
  ASSERT_GE(hx, 0);
  EXPECT_GT(ax, hx) << "HX48 first";
  EXPECT_FALSE(parts.hx48Summary.isEmpty());

  QDir dir(QString::fromStdString(rig.scratch.path().string()));
  const QString first = dir.filePath(QStringLiteral("first.zip"));
  const QString second = dir.filePath(QStringLiteral("second.zip"));
  // A save asked from the slot of the first's completion is taken.
  QString fromSlot = QStringLiteral("not asked");
  QObject::connect(&rig.hub, &EngineController::diagnosticBundleSaved, [&](const QString& path, const QString&) {
    if (path == first) fromSlot = rig.hub.saveDiagnosticBundleInBackground(second);
  });
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(first), QString());
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(second),
            QStringLiteral("A diagnostic bundle is still being saved. Try again when it is done."));
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.saved.size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(fromSlot, QString());
  EXPECT_EQ(rig.saved[0], std::make_pair(first, QString()));
  EXPECT_EQ(rig.saved[1], std::make_pair(second, QString()));
  EXPECT_GT(QFileInfo(first).size(), 1000);
  EXPECT_GT(QFileInfo(second).size(), 1000);
  EXPECT_FALSE(rig.hub.savingDiagnosticBundle());
}

TEST(EngineDiagnosticBundle, AudioDevicesAreNamedForTheReport) {
  tandrel::platform::AudioDeviceInfo usb;
  usb.index = 3;
  usb.name = "USB Codec";
  usb.host_api = "ALSA";
  const std::vector<tandrel::platform::AudioDeviceInfo> devices{usb};
  const QString key = tandrel::desktop::audioDeviceKey(usb);
  struct Case {
    int index;
    QString saved;
    QString expected;
  };
  const std::vector<Case> cases = {
      {-1, {}, QStringLiteral("system default")},
      {-2, {}, QStringLiteral("none (receive only)")},
      {3, {}, key},
      {4, {}, QStringLiteral("device 4 (not found)")},
      {3, key, key},
      {3, QStringLiteral("Speakers (ALSA)"),
       QStringLiteral("Speakers (ALSA) (device 3 at Start; the device list has changed since)")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tandrel::desktop::audioDeviceForBundle(c.index, c.saved, devices), c.expected) << c.index;
  }
}

}  // namespace
