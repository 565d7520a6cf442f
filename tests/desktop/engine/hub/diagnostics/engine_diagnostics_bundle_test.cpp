// The diagnostic bundle from the hub: recording switched on and off, the
// parts gathered, and saves on the bundle's own thread, one at a time.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <csignal>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "core/audio/output_drain.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "tests/desktop/diagnostics/outside_tools.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"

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
    sent[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  tandrel::platform::tx_path_trace().record_tx_write(sent.data(), sent.size(), sent.size(), 0, sent.size(), 48000);
  rig.turns(50);  // a second of receive audio

  const QString path =
      QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath())).filePath(QStringLiteral("diagnostic_bundle.zip"));
  QFile::remove(path);
  ASSERT_EQ(rig.hub.saveDiagnosticBundleInBackground(path), QString());
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.saved.empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(rig.saved[0], std::make_pair(path, QString()));

  const keldrin::test::OutsideToolRun unzip = keldrin::test::runOutsideTool(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
  EXPECT_EQ(unzip.exitCode, 0) << unzip.out.toStdString() << unzip.err.toStdString();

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
  const auto field = [&](const QString& prefix) {
    for (const QString& line : lines) {
      if (line.startsWith(prefix)) return line.mid(prefix.size()).split(QLatin1Char(' '));
    }
    return QStringList{};
  };
  const QStringList received = field(QStringLiteral("wav receive-audio.wav "));
  ASSERT_EQ(received.size(), 4);
  EXPECT_EQ(received.mid(0, 3), (QStringList{"1", "16", "48000"}));  // mono, 16-bit, the device's rate
  EXPECT_GE(received[3].toLongLong(), 24000);  // about the second that ran
  const QStringList transmitted = field(QStringLiteral("wav transmit-audio.wav "));
  ASSERT_EQ(transmitted.size(), 4);
  EXPECT_EQ(transmitted.mid(0, 3), (QStringList{"1", "16", "48000"}));
  EXPECT_GE(transmitted[3].toLongLong(), 4800);
  // The empty member texts above, and the note and emphasis rows of the switch.
  EXPECT_GE(field(QStringLiteral("rows rx-emphasis.jsonl ")).value(0).toInt(), 2);
  EXPECT_GE(field(QStringLiteral("rows hx48-rx-attempts.jsonl ")).value(0).toInt(), 1);
  EXPECT_GE(field(QStringLiteral("rows session-notes.jsonl ")).value(0).toInt(), 1);

  for (const QString& wav : {QStringLiteral("receive-audio.wav"), QStringLiteral("transmit-audio.wav")}) {
    SCOPED_TRACE(wav.toStdString());
    const QMap<QString, QString> info = keldrin::test::soxInfo(QDir(wavFolder).filePath(wav));
    EXPECT_EQ(info.value(QStringLiteral("Channels")), QStringLiteral("1"));
    EXPECT_EQ(info.value(QStringLiteral("Sample Rate")), QStringLiteral("48000"));
    EXPECT_EQ(info.value(QStringLiteral("Precision")), QStringLiteral("16-bit"));
    EXPECT_EQ(info.value(QStringLiteral("Sample Encoding")), QStringLiteral("16-bit Signed Integer PCM"));
  }
}

// The channel history of a bundle: the rows of the last two hours from one
// minute before the recorded audio on, in time order, each a JSON line with
// its offset into the audio; a background save writes the very same lines.
TEST(EngineDiagnosticBundle, TheChannelHistoryHoldsTheWindowsRowsWhicheverWaySaved) {
  BundleRig rig;
  rig.hub.start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  ASSERT_TRUE(rig.hub.running());
  rig.hub.setDiagnosticRecording(true);
  rig.turns(50);
  const QDateTime start = rig.hub.recorder()->windowStart();
  ASSERT_TRUE(start.isValid());
  const qint64 startMs = start.toMSecsSinceEpoch();
  std::vector<tandrel::desktop::ChannelLog::Entry> rows;
  for (const auto& [text, at] : std::vector<std::pair<QString, qint64>>{{QStringLiteral("two minutes early"), startMs - 120000},
                                                                        {QStringLiteral("a minute early"), startMs - 60000},
                                                                        {QStringLiteral("thirty seconds early"), startMs - 30000},
                                                                        {QStringLiteral("inside the audio"), startMs + 500}}) {
    tandrel::desktop::ChannelLog::Entry e;
    e.kind = tandrel::desktop::ChannelLog::kKindReceived;
    e.atMs = at;
    e.text = text;
    rows.push_back(e);
  }
  rig.hub.channelLogStore()->append(rows);
  // Read by the saver on a connection of its own.
  ASSERT_FALSE(rig.hub.channelLogStore()->ownReader().path.isEmpty());

  const EngineController::DiagnosticBundleParts parts = rig.hub.diagnosticBundleParts();
  QStringList texts;
  for (const QByteArray& line : parts.channelHistory.split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError error;
    const QJsonObject row = QJsonDocument::fromJson(line, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
    const QString text = row.value(QStringLiteral("text")).toString();
    if (text == QStringLiteral("thirty seconds early")) {
      EXPECT_EQ(row.value(QStringLiteral("t_wav_seconds")).toDouble(), -30.0);
    }
    if (text == QStringLiteral("inside the audio")) {
      EXPECT_EQ(row.value(QStringLiteral("t_wav_seconds")).toDouble(), 0.5);
    }
    texts << text;
  }
  EXPECT_FALSE(texts.contains(QStringLiteral("two minutes early")));
  const qsizetype inside = texts.indexOf(QStringLiteral("inside the audio"));
  const qsizetype thirty = texts.indexOf(QStringLiteral("thirty seconds early"));
  const qsizetype minute = texts.indexOf(QStringLiteral("a minute early"));
  ASSERT_GE(minute, 0) << "a row at the cutoff itself is kept";
  EXPECT_GT(thirty, minute) << "in time order";
  EXPECT_GT(inside, thirty);

  const QString path = QDir(QString::fromStdString(rig.scratch.path().string())).filePath(QStringLiteral("rows.zip"));
  ASSERT_EQ(rig.hub.saveDiagnosticBundleInBackground(path), QString());
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.saved.empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(rig.saved[0], std::make_pair(path, QString()));
  QFile zip(path);
  ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
  // Members are stored, so the lines appear in the archive as they are.
  const QByteArray archive = zip.readAll();
  const QByteArray name("channel-history.jsonl");
  const qsizetype at = archive.indexOf(name);
  ASSERT_GE(at, 0);
  EXPECT_EQ(archive.mid(at + name.size(), parts.channelHistory.size()), parts.channelHistory);
}

// The file system refuses to let any file of this process grow past `bytes`
// (the write fails with EFBIG, as on a full disk), for root too; undone at
// the end of the scope.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    rlimit capped = before_;
    capped.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &capped) == 0;
    signalBefore_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, signalBefore_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  void (*signalBefore_)(int) = SIG_DFL;
  bool ok_ = false;
};

// A bundle saved where it cannot be written: under a name whose folder is a
// regular file (no folder can be made there, root or not), and onto a file
// system that stops the archive part-way. Each save says why in the
// sentence of the file writer, reports nothing as saved, and leaves neither
// a new file nor a part-written one; a bundle already there stays whole.
TEST(EngineDiagnosticBundle, ASaveWhereTheFileCannotBeWrittenSaysWhyAndLeavesNothing) {
  BundleRig rig;
  rig.hub.start(keldrin::test::fsqConfig(QStringLiteral("AB1CD")));
  ASSERT_TRUE(rig.hub.running());
  rig.hub.setDiagnosticRecording(true);
  rig.turns(250);  // 5 s of receive audio: a WAV of 480 kB
  const QDir dir(QString::fromStdString(rig.scratch.path().string()));
  const auto sentenceFor = [](const QString& path, const QString& error) {
    const QString opening = QStringLiteral("Could not save %1: ").arg(QDir::toNativeSeparators(path));
    return error.startsWith(opening) && error.size() > opening.size();
  };

  // In the background, as the Channel page saves.
  const QString blocker = dir.filePath(QStringLiteral("bundles"));
  {
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a file, not a folder");
  }
  const QString underFile = blocker + QStringLiteral("/bundle.zip");
  ASSERT_EQ(rig.hub.saveDiagnosticBundleInBackground(underFile), QString());
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !rig.saved.empty(); }, std::chrono::seconds(60)));
  ASSERT_EQ(rig.saved.size(), 1U);
  EXPECT_EQ(rig.saved[0].first, underFile);
  EXPECT_TRUE(sentenceFor(underFile, rig.saved[0].second)) << rig.saved[0].second.toStdString();
  EXPECT_FALSE(rig.hub.savingDiagnosticBundle());
  EXPECT_FALSE(QFileInfo::exists(underFile));
  EXPECT_TRUE(QFileInfo(blocker).isFile());

  // On the calling thread, onto a file system that takes 256 kB and no more.
  const QString kept = dir.filePath(QStringLiteral("kept/bundle.zip"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(kept).path()));
  {
    QFile f(kept);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("the bundle saved last week");
  }
  QString error;
  {
    FileSizeCap cap(256 * 1024);
    ASSERT_TRUE(cap.ok());
    error = rig.hub.saveDiagnosticBundle(kept);
  }
  EXPECT_TRUE(sentenceFor(kept, error)) << error.toStdString();
  QFile f(kept);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("the bundle saved last week"));
  EXPECT_EQ(QDir(QFileInfo(kept).path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList{QStringLiteral("bundle.zip")})
      << "no part-written archive beside it";
  EXPECT_EQ(rig.saved.size(), 1U) << "a save on the calling thread signals nothing";
  // With room again the same save goes through.
  EXPECT_EQ(rig.hub.saveDiagnosticBundle(kept), QString());
  EXPECT_GT(QFileInfo(kept).size(), 480000);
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
