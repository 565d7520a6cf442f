#include "desktop/app/sound_library_messages.h"

#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include "tests/desktop/app/app_test_support.h"

namespace {

// PortAudio's probe in a second process of this executable (profile_child.cpp)
// on an ALSA of its own, with JACK's server absent: the probe that prints
// "ALSA lib ..." and "jack server is not running".
TEST(SoundLibraryMessages, TheProbesMessagesGoToTheDebugLogNotTheTerminal) {
  struct Case {
    bool routed;
    const char* rules;  // QT_LOGGING_RULES
    bool printed;       // the libraries' own lines on standard error
    bool logged;        // the same lines through the log's category
  };
  const Case cases[] = {
      {false, "", true, false},  // what the program did before
      {true, "", false, false},
      {true, "keldrin.sound.debug=true", false, true},
  };
  // The default card is missing and a device leads to a PCM that is not
  // defined: what a machine without its sound card shows the probe.
  keldrin::test::ScratchRoot s;
  const QString alsa = s.base() + "/alsa.conf";
  keldrin::test::writeText(alsa, "pcm.!default { type hw card 97 }\nctl.!default { type hw card 97 }\n"
                                 "pcm.radio { type plug slave.pcm \"no_such_device\" }\n");
  for (const Case& c : cases) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KELDRIN_PROFILE_CHILD", "sound");
    env.insert("JACK_NO_START_SERVER", "1");
    env.insert("ALSA_CONFIG_PATH", alsa);
    env.insert("QT_LOGGING_RULES", c.rules);
    env.insert("QT_MESSAGE_PATTERN", "%{category}: %{message}");
    if (c.routed) env.insert("KELDRIN_CHILD_ROUTE", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(keldrin::test::selfPath(), {});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    const std::string what = std::string(c.routed ? "routed" : "not routed") + " " + c.rules + ":\n" + err.toStdString();
    EXPECT_TRUE(out.startsWith("probed ")) << what;
    bool printed = false;
    bool logged = false;
    for (const QString& line : err.split('\n')) {
      printed = printed || line.startsWith("ALSA lib ");
      logged = logged || line.startsWith("keldrin.sound: ALSA lib ");
    }
    EXPECT_EQ(printed, c.printed) << what;
    EXPECT_EQ(logged, c.logged) << what;
    EXPECT_EQ(err.contains("jack server is not running"), c.printed || c.logged) << what;
    if (c.logged) {
      EXPECT_TRUE(err.contains("keldrin.sound: JACK: ")) << what;
    }
  }
}

}  // namespace
