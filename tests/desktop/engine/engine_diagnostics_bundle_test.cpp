// The diagnostic bundle from the hub: recording switched on and off, the
// parts gathered, and saves on the bundle's own thread, one at a time.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/audio/output_drain.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "tests/desktop/diagnostics/outside_tools.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

// One hub that counts the recording switch's signals by direction and keeps the path and error of
// each finished save in order of arrival. The connected lambdas hold `this`, so a rig must stay at
// the address where it was built.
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
  // Runs n steps of 20 ms, so 50 make a second, or 48000 samples at the card's rate. Clock and
  // card move before the pump, so the hub finds the new time and the new audio together.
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
  // A refusal comes back as the returned text, and an empty string means the save was accepted.
  // The saves further down rely on this.
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(QStringLiteral("/tmp/none.zip")),
            QStringLiteral("Nothing recorded yet — turn on diagnostic recording first."));
  rig.hub.setDiagnosticRecording(true);
  // The repeat must change nothing: one signal, one note and one emphasis row are expected after
  // both calls.
  rig.hub.setDiagnosticRecording(true);
  EXPECT_EQ(rig.recordingOn, 1);
  int notes = 0;
  // The comparison adds 1 for a matching note and 0 for others, so notes made for other reasons do
  // not disturb the count.
  for (const auto& n : rig.hub.recorder()->notesForTest()) notes += n.text == QStringLiteral("diagnostic recording enabled");
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(rig.hub.recorder()->emphasisForTest().size(), 1U);
  rig.hub.setDiagnosticRecording(false);
  EXPECT_EQ(rig.recordingOff, 1);
  EXPECT_FALSE(rig.hub.diagnosticRecording());
  // Switching off ends the recording but leaves the recorder in place, unlike before the first
  // switch-on, when the pointer is null.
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
  // With 2 here the FSQ station also gets an AX1200 and an HX48 companion, as asserted below. That
  // gives the report two modem sections whose order can be checked.
  c.otherWaveforms = 2;
  // The report prints -1 as "system default", which the expected text below spells out.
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
  // A missing section gives -1. Once `hx` is known to be at least 0, `ax` being greater proves
  // both that the AX1200 section exists and that it comes later.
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
  // Qt runs slots in the order they were connected, so the rig's own slot has already stored the
  // finished save when this one runs. Comparing the path keeps the completion of `second` from
  // asking for yet another save.
  QObject::connect(&rig.hub, &EngineController::diagnosticBundleSaved, [&](const QString& path, const QString&) {
    if (path == first) fromSlot = rig.hub.saveDiagnosticBundleInBackground(second);
  });
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(first), QString());
  // Asked before anything spins the event loop, so the first save still counts as running. The
  // request is refused with a text and not queued; `second` is written only because the slot above
  // asks again.
  EXPECT_EQ(rig.hub.saveDiagnosticBundleInBackground(second),
            QStringLiteral("A diagnostic bundle is still being saved. Try again when it is done."));
  // Two completions are awaited, that of `first` and that of the save asked for in the slot. The
  // bound turns a save that never reports into a failure instead of a hang.
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return rig.saved.size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(fromSlot, QString());
  EXPECT_EQ(rig.saved[0], std::make_pair(first, QString()));
  EXPECT_EQ(rig.saved[1], std::make_pair(second, QString()));
  EXPECT_GT(QFileInfo(first).size(), 1000);
  EXPECT_GT(QFileInfo(second).size(), 1000);
  EXPECT_FALSE(rig.hub.savingDiagnosticBundle());
}

// A bundle saved from a running radio, as the operator's tools open it. It
// is kept in the build folder as diagnostic_bundle.zip to be looked at.
TEST(EngineDiagnosticBundle, ASavedBundleOpensInTheOperatorsTools) {
  KELDRIN_SKIP_WITHOUT_OUTSIDE_TOOLS(QStringLiteral("unzip"), QStringLiteral("python3"), QStringLiteral("sox"));
  BundleRig rig;
  RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
  c.otherWaveforms = 2;  // the HX48 receiver too, for its summary
  rig.hub.start(c);
  ASSERT_TRUE(rig.hub.running());
  rig.hub.setDiagnosticRecording(true);
  ASSERT_NE(rig.hub.recorder(), nullptr);
  // Rows with no members of their own must still be whole objects.
  rig.hub.recorder()->emphasis(QString());
  rig.hub.recorder()->hx48Attempt(QString(), 0, 0, false);
  // Transmitted audio, as the sound card's write records it (the loopback
  // card has no such write): a 1 kHz tone of 0.1 s.
  std::vector<float> sent(4800);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // At 48000 samples a second a 1 kHz cycle takes 48 samples, so the 4800 samples hold 100 whole
    // cycles, peaking at 0.3 of full scale.
    sent[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  tandrel::platform::tx_path_trace().record_tx_write(sent.data(), sent.size(), sent.size(), 0, sent.size(), 48000);
  rig.turns(50);  // a second of receive audio

  // Without KELDRIN_BINARY_DIR in the environment the bundle goes to the temporary folder.
  const QString path =
      QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("diagnostic_bundle.zip"));
  // The path is the same on every run, so an archive left by an earlier one has to go first, or
  // the tools below could pass on old contents.
  QFile::remove(path);
  ASSERT_EQ(rig.hub.saveDiagnosticBundleInBackground(path), QString());
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.saved.empty(); }, std::chrono::seconds(60)));
  // Everything below reads this file, so a save that reported an error ends the test here.
  ASSERT_EQ(rig.saved[0], std::make_pair(path, QString()));

  const keldrin::test::OutsideToolRun unzip = keldrin::test::runOutsideTool(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
  EXPECT_EQ(unzip.exitCode, 0) << unzip.out.toStdString() << unzip.err.toStdString();

  // Receives the WAV files taken out of the bundle, which sox opens at the end. It is declared at
  // test level so that the folder outlasts that loop.
  keldrin::test::TempDir wavs("keldrin-bundle-wavs");
  const QString wavFolder = QString::fromStdString(wavs.path().string());
  const keldrin::test::OutsideToolRun python = keldrin::test::pythonReadsBundle(path, wavFolder);
  ASSERT_EQ(python.exitCode, 0) << python.err.toStdString();
  const QStringList lines = QString::fromUtf8(python.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  // Every member, in the bundle's order.
  EXPECT_EQ(lines[0], QStringLiteral("members receive-audio.wav,channel-history.jsonl,session-notes.jsonl,"
                                     "rx-emphasis.jsonl,hx48-rx-attempts.jsonl,hx48-summary.json,tx-path.jsonl,"
                                     "transmit-audio.wav,session.txt"));
  // Finds the first line with the prefix and splits the rest at spaces: "wav receive-audio.wav 1
  // 16 48000 47000" gives the four values 1, 16, 48000 and 47000. No such line gives an empty
  // list, so the size checks fail before anything is indexed, and value(0) further down reads as
  // 0.
  const auto field = [&](const QString& prefix) {
    for (const QString& line : lines) {
      if (line.startsWith(prefix)) return line.mid(prefix.size()).split(QLatin1Char(' '));
    }
    return QStringList{};
  };
  const QStringList received = field(QStringLiteral("wav receive-audio.wav "));
  ASSERT_EQ(received.size(), 4);
  EXPECT_EQ(received.mid(0, 3), (QStringList{"1", "16", "48000"}));  // mono, 16-bit, the device's rate
  // Half of the 48000 samples that 50 turns supply, which leaves room for audio not yet recorded
  // at the save.
  EXPECT_GE(received[3].toLongLong(), 24000);  // about the second that ran
  const QStringList transmitted = field(QStringLiteral("wav transmit-audio.wav "));
  ASSERT_EQ(transmitted.size(), 4);
  EXPECT_EQ(transmitted.mid(0, 3), (QStringList{"1", "16", "48000"}));
  // The tone recorded above is 4800 samples long, so fewer would mean that part of it was lost.
  EXPECT_GE(transmitted[3].toLongLong(), 4800);
  // The empty member texts above, and the note and emphasis rows of the switch.
  EXPECT_GE(field(QStringLiteral("rows rx-emphasis.jsonl ")).value(0).toInt(), 2);
  EXPECT_GE(field(QStringLiteral("rows hx48-rx-attempts.jsonl ")).value(0).toInt(), 1);
  EXPECT_GE(field(QStringLiteral("rows session-notes.jsonl ")).value(0).toInt(), 1);

  for (const QString& wav : {QStringLiteral("receive-audio.wav"), QStringLiteral("transmit-audio.wav")}) {
    SCOPED_TRACE(wav.toStdString());
    const QMap<QString, QString> info = keldrin::test::soxInfo(QDir(wavFolder).filePath(wav));
    // A label that sox did not print gives an empty string here, so a missing line fails the
    // comparison like a wrong value.
    EXPECT_EQ(info.value(QStringLiteral("Channels")), QStringLiteral("1"));
    EXPECT_EQ(info.value(QStringLiteral("Sample Rate")), QStringLiteral("48000"));
    EXPECT_EQ(info.value(QStringLiteral("Precision")), QStringLiteral("16-bit"));
    EXPECT_EQ(info.value(QStringLiteral("Sample Encoding")), QStringLiteral("16-bit Signed Integer PCM"));
  }
}

TEST(EngineDiagnosticBundle, AudioDevicesAreNamedForTheReport) {
  tandrel::platform::AudioDeviceInfo usb;
  // The only device has index 3 but stands at position 0 of the list, so the cases tell a lookup
  // by the device's own index from one by position.
  usb.index = 3;
  usb.name = "USB Codec";
  usb.host_api = "ALSA";
  const std::vector<tandrel::platform::AudioDeviceInfo> devices{usb};
  const QString key = tandrel::desktop::audioDeviceKey(usb);
  // `saved` is the device key remembered from an earlier choice, empty when there is none. With
  // index 3, an empty or matching key gives the device's key; a different one gives the saved name
  // with a remark that the list has changed.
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
