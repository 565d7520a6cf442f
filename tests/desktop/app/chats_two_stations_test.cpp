// Two stations end to end: two runs of the built program, each under a
// virtual X server of its own with its own data root and callsign, their
// sound joined by the test's private PulseAudio. A plays into one null sink
// and hears the other's monitor, B the reverse. A sends a chat through its
// Chats page; it must cross the air on the stations' waveform (FSQ, or
// AX1200 through the program's own sound-card modem) and land in B's
// history.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/app/program_station.h"
#include "tests/desktop/pulse_rig.h"

namespace {

using keldrin::test::ProgramStation;
using keldrin::test::PulseRig;

// One waveform the two stations chat on: the profile keys that make it the
// radio's own, the transport number the history writes for it, the
// delivery states A's row may end in, and what its sound looks like on the
// air (the band its strongest bins fall in, how many blocks and bins).
struct TwoStationsWaveform {
  const char* name;
  std::vector<std::pair<const char*, QVariant>> profile;
  int transport;
  const char* deliveries;
  double lowHz;
  double highHz;
  int minToneBlocks;
  int minDistinctTones;
  int minTonePercent;  // of the blocks with sound in them
  const char* keptSuffix;
};

const TwoStationsWaveform kFsqStations{"Fsq", {}, 0, "[48]", 1300.0, 1700.0, 10, 5, 90, ""};
// AX1200 on the sound card, chats sent verified: Bell 202 tones at 1200 and
// 2200 Hz. A short frame fills only a few blocks, and those at its ends are
// part silence (7 of 10 blocks had their strongest bin in the band in one
// run: half is asked); a chat that B acknowledged is Delivered.
const TwoStationsWaveform kAx1200Stations{
    "Ax1200",
    {{"radio/provider_id", "native.ax1200"},
     {"radio/technology", 1},
     {"ax1200/link_kind", 0},
     {"chat/default_verified", true}},
    1,
    "8",
    1100.0,
    2300.0,
    2,
    2,
    50,
    "_ax1200"};

// gtest names the case by its waveform, not by the struct's bytes.
void PrintTo(const TwoStationsWaveform& waveform, std::ostream* out) { *out << waveform.name; }

class ChatsTwoStations : public testing::TestWithParam<TwoStationsWaveform> {};

TEST_P(ChatsTwoStations, AChatCrossesTheAirBetweenTwoPrograms) {
  const TwoStationsWaveform& waveform = GetParam();
  if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
  for (const char* tool : {"xvfb-run", "xdotool", "import", "sqlite3", "parec"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  PulseRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error().toStdString();
  // A's voice is sink A: the test listens there too.
  PulseRig::Recorder airOfA(rig, PulseRig::monitorOf(PulseRig::sinkA()), rig.folder() + "/a_air.raw");
  ASSERT_TRUE(airOfA.started());

  const QString text = "meet on the hour";
  ProgramStation b(rig, "b", "W2XYZ", PulseRig::sinkB(), PulseRig::sinkA(), waveform.profile);
  ProgramStation a(rig, "a", "K1ABC", PulseRig::sinkA(), PulseRig::sinkB(), waveform.profile);
  const QString shot = rig.folder() + "/b_chats.png";
  b.start("k1abc", "", shot);
  // B's radio listens before A starts: a chat sent while B is still
  // starting would be on the air before anyone hears it. (The bound only
  // stops a run where B never starts.)
  const QDeadlineTimer listening(180000);
  while (!listening.hasExpired() && !b.log().contains("test-chat started\n") && !b.log().contains("FAILED")) {
    QThread::msleep(200);
  }
  ASSERT_TRUE(b.log().contains("test-chat started\n")) << b.log().toStdString();
  a.start("w2xyz", text);

  // B's row: incoming, on the waveform's transport, from A to B. A's own
  // row: outgoing, on that transport, in one of the waveform's end states
  // (Sent 4, Delivered 8).
  const QString transport = QString::number(waveform.transport);
  const QRegularExpression incoming("^1\\|" + transport + "\\|\\d+\\|k1abc\\|w2xyz\\|" + text + "$",
                                    QRegularExpression::MultilineOption);
  const QRegularExpression outgoing("^0\\|" + transport + "\\|" + waveform.deliveries +
                                        "\\|k1abc\\|w2xyz\\|" + text + "$",
                                    QRegularExpression::MultilineOption);
  // Failed (5) ends A's row too: a verified chat B never acknowledged.
  const QRegularExpression ended("^0\\|" + transport + "\\|(" + waveform.deliveries +
                                     "|5)\\|k1abc\\|w2xyz\\|" + text + "$",
                                 QRegularExpression::MultilineOption);
  // The bound only stops a run where nothing arrives.
  const QDeadlineTimer bound(300000);
  bool received = false;
  bool sent = false;
  bool over = false;  // A's row in an end state, Failed included
  // A receiver that has given audio up (below) will not decode what it
  // threw away: the wait ends half a minute after A's chat is out (time
  // for B's decoder to catch up) once B has said so.
  QDeadlineTimer afterSent;
  while (!bound.hasExpired() && !(received && over)) {
    QThread::msleep(500);
    received = received || b.rows().contains(incoming);
    const QString rowsNow = a.rows();
    sent = sent || rowsNow.contains(outgoing);
    if (!over && rowsNow.contains(ended)) {
      over = true;
      afterSent.setRemainingTime(30000);
    }
    if (over && !(received && sent) && afterSent.hasExpired() &&
        (a.log().contains("receive catch-up given up") || b.log().contains("receive catch-up given up"))) {
      break;
    }
  }
  const QString rowsOfB = b.rows();
  const QString rowsOfA = a.rows();
  bool endedA = false;
  bool endedB = false;
  const QString outA = a.finish(&endedA);
  const QString outB = b.finish(&endedB);
  const std::vector<float> air = airOfA.samples();
  const std::string story = "A: " + outA.toStdString() + a.log().toStdString() + "\nA rows: " +
                            rowsOfA.toStdString() + "\nB: " + outB.toStdString() + b.log().toStdString() +
                            "\nB rows: " + rowsOfB.toStdString();

  ASSERT_TRUE(endedA && endedB) << story;
  EXPECT_TRUE(outA.contains("exit 0\n")) << story;
  EXPECT_TRUE(outB.contains("exit 0\n")) << story;
  EXPECT_TRUE(a.log().contains("test-chat sent\n")) << story;
  // The sent line is in A's compose history once A has quit.
  EXPECT_EQ(QSettings(a.settingsFile(), QSettings::IniFormat).value("chats/compose_history").toStringList(),
            QStringList{text})
      << story;
  EXPECT_TRUE(b.log().contains("test-chat started\n")) << story;

  // What A played went through the server: the waveform's tones, at a
  // level well above the silence floor.
  const keldrin::test::ToneSurvey survey = keldrin::test::surveyTones(air, waveform.lowHz, waveform.highHz);
  EXPECT_GE(survey.toneBlocks, waveform.minToneBlocks)
      << "sound blocks " << survey.soundBlocks << ", rms " << survey.rms;
  EXPECT_GE(survey.toneBlocks * 100, survey.soundBlocks * waveform.minTonePercent)
      << "sound blocks " << survey.soundBlocks;
  EXPECT_GE(survey.distinctTones, waveform.minDistinctTones);

  // Kept in the build folder after both programs have ended.
  const QString kept = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const ProgramStation* s : {&a, &b}) {
    const QString folder = kept + "/two_stations" + waveform.keptSuffix + "/" + s->name();
    QDir().mkpath(folder);
    QFile::remove(folder + "/history.sqlite");
    EXPECT_TRUE(QFile::copy(s->history(), folder + "/history.sqlite")) << s->history().toStdString();
  }
  const QImage image(shot);
  ASSERT_FALSE(image.isNull()) << story;
  bool several = false;
  for (int y = 0; y < image.height() && !several; y += 4) {
    for (int x = 0; x < image.width() && !several; x += 4) several = image.pixel(x, y) != image.pixel(0, 0);
  }
  EXPECT_TRUE(several) << "B's screenshot is one flat colour";
  const QString keptShot = kept + "/chats_two_stations" + waveform.keptSuffix + ".png";
  QFile::remove(keptShot);
  EXPECT_TRUE(QFile::copy(shot, keptShot));
  EXPECT_TRUE(sent) << story;
  EXPECT_TRUE(received) << story;
}

INSTANTIATE_TEST_SUITE_P(Waveforms, ChatsTwoStations, testing::Values(kFsqStations, kAx1200Stations),
                         [](const testing::TestParamInfo<TwoStationsWaveform>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
