// The sound card gone while the station transmits, keyed over CAT: the
// built program on the test's private PulseAudio, its transmitter a real
// rigctld's dummy rig. The sound server is killed in the middle of a long
// chat, as a USB interface goes when its cable is pulled. The transmitter
// must be released at once, the chat must say it did not go out whole and
// ask for it again, the program must say why it restarted the radio, and it
// must close as it should.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <string>

#include <gtest/gtest.h>

#include "tests/core/rig/peer_process.h"
#include "tests/desktop/app/program_station.h"
#include "tests/desktop/pulse_rig.h"

namespace {

using namespace std::chrono_literals;
using keldrin::test::ProgramStation;
using keldrin::test::PulseRig;

TEST(SoundServerLost, MidTransmissionTheTransmitterIsReleasedAndTheChatSaysItStopped) {
  if (!PulseRig::installed()) GTEST_SKIP() << PulseRig::missingText();
  for (const char* tool : {"xvfb-run", "xdotool", "import", "sqlite3", "rigctld"}) {
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) GTEST_SKIP() << tool << " is not installed";
  }
  PulseRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error().toStdString();
  const std::uint16_t port = tandrel::test::free_port();
  const auto rigctld = tandrel::test::start_dummy_rigctld(port);
  ASSERT_TRUE(rigctld->wait_ready(3000ms)) << "rigctld did not start";
  tandrel::test::DummyRigPttWatch ptt(port);

  // FSQ keyed over CAT; a chat long enough to be on the air for most of a
  // minute at FSQ-3.
  ProgramStation a(rig, "a", "K1ABC", PulseRig::sinkA(), PulseRig::sinkB(),
                   {{"ptt/mode", 2}, {"rig/backend", 2}, {"rig/host", "127.0.0.1"}, {"rig/port", port}});
  const QString text = "the cable comes out of the sound card in the middle of this long message, "
                       "and the transmitter must not stay keyed";
  a.start("w2xyz", text);
  // The bound only stops a run that never keys.
  const QDeadlineTimer keying(180000);
  while (!keying.hasExpired() && !ptt.keyed_now() && !a.log().contains("FAILED")) QThread::msleep(20);
  ASSERT_TRUE(ptt.keyed_now()) << a.log().toStdString();
  QThread::msleep(1000);
  ASSERT_TRUE(ptt.keyed_now()) << "the chat was over before the card went: " << a.log().toStdString();

  rig.killServer();
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < 10000 && ptt.keyed_now()) QThread::msleep(5);
  const qint64 releasedAfter = since.elapsed();
  RecordProperty("released_after_ms", static_cast<int>(releasedAfter));
  EXPECT_FALSE(ptt.keyed_now()) << "still keyed 10 s after the sound card went: " << a.log().toStdString();
  // The pump sees the broken stream in its next turn; a busy machine may
  // hold the turn back a while.
  EXPECT_LT(releasedAfter, 3000) << a.log().toStdString();

  // The chat's row says it did not go out whole and asks for it again.
  const QString stopped = "0|0|5|w2xyz|The radio stopped before this transmission completed. Send it again.";
  const auto row = [&] {
    return keldrin::test::sqliteOutput(a.history(), "SELECT incoming, transport_kind, delivery, lower(dest), "
                                                    "delivery_detail FROM messages WHERE command = 0;")
        .trimmed();
  };
  const QDeadlineTimer settled(30000);
  while (!settled.hasExpired() && row() != stopped) QThread::msleep(200);
  EXPECT_EQ(row().toStdString(), stopped.toStdString());

  bool ended = false;
  const QString out = a.finish(&ended);
  const std::string story = out.toStdString() + a.log().toStdString();
  ASSERT_TRUE(ended) << story;
  EXPECT_TRUE(out.contains("exit 0\n")) << story;
  EXPECT_TRUE(a.log().contains("Restarting the radio automatically.")) << story;
  EXPECT_FALSE(ptt.keyed_now());
}

}  // namespace
