/*
 * Checks how the program starts, in two ways. The option parser, the callsign, the theme and the
 * warning box are called directly in the test process, while the complete start is run as a child
 * process and judged by its exit code, its output and the folders it leaves. Tests that touch
 * profiles or run a child make their ScratchRoot first, and a child's environment is copied only
 * after that, because the files it writes are looked for below the scratch home. Two tests run
 * this test binary again as the child, with KELDRIN_PROFILE_CHILD choosing what it does.
 */
#include "desktop/app/startup.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include "core/station/callsign.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/app/watched_application.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;

// A start refused because the profile is open elsewhere tells so in that
// profile's own look: the theme is read from its settings file, not opened.
TEST(Startup, ARefusalWearsTheThemeOfTheProfileAskedFor) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  const QString field = profiles::create(QStringLiteral("Field"));
  ASSERT_FALSE(field.isEmpty());
  // The temporary QSettings ends with this statement, and its destructor writes the file out, so
  // the theme is on disk before any style sheet is asked for.
  QSettings(paths::profileDirFor(field) + QStringLiteral("/tandrel.ini"), QSettings::IniFormat)
      .setValue(QStringLiteral("ui/theme"), 1);
  const QString light = styleSheetFor(Theme::Light, savedTextSize());
  const QString dark = styleSheetFor(Theme::Dark, savedTextSize());
  // Were the two sheets equal, the checks below would pass whichever theme was picked.
  ASSERT_NE(light, dark);
  EXPECT_EQ(styleSheetOfRequestedProfile(QStringLiteral("Field")), light);
  // The profile is found by its name in any case, and on the next line by the id that create
  // returned.
  EXPECT_EQ(styleSheetOfRequestedProfile(QStringLiteral("FIELD")), light);
  EXPECT_EQ(styleSheetOfRequestedProfile(field), light);
  EXPECT_EQ(styleSheetOfRequestedProfile(QString()), dark);  // the registry's own, home
  EXPECT_EQ(styleSheetOfRequestedProfile(QStringLiteral("Truck")), dark);  // one start would make
}

// Options are matched by exact spelling and case, and the last of a repeated option wins. The
// parser hands a callsign over with its blanks; trimming is left to applyCommandLineCallsign.
TEST(Startup, Options) {
  struct Case {
    QStringList args;
    // True when the exact word stands anywhere after the program path, even where another option
    // has taken it as its value.
    bool smoke;
    const char* instance;
    const char* callsign;
    bool help;
    bool version;
    // The first word that is neither a known option nor the value of one: of "--instnce Work -x"
    // only "--instnce" is reported. An option that lacks its value at the end of the line is not
    // reported here.
    const char* unknown;
  };
  // Traced for "--instance --callsign x": --instance takes the next word whatever it looks like,
  // so the instance is "--callsign", no callsign is set, and x is left over as the unknown word.
  const std::vector<Case> cases = {
      {{"keldrin"}, false, "", "", false, false, ""},
      {{"keldrin", "--instance", "Field", "--callsign", "N0CALL"}, false, "Field", "N0CALL", false, false, ""},
      {{"keldrin", "--instance", "Field", "--instance", "Truck"}, false, "Truck", "", false, false, ""},
      {{"keldrin", "--instance"}, false, "", "", false, false, ""},
      {{"keldrin", "--Instance", "Field"}, false, "", "", false, false, "--Instance"},
      {{"keldrin", "--instance", "--callsign", "x"}, false, "--callsign", "", false, false, "x"},  // a value is a value
      {{"keldrin", "--callsign", " n0call ", "--smoke-test"}, true, "", " n0call ", false, false, ""},
      {{"keldrin", "--instance", "x", "--SMOKE-TEST"}, false, "x", "", false, false, "--SMOKE-TEST"},
      {{"--instance"}, false, "", "", false, false, ""},  // the program path is never an option
      {{"keldrin", "--help"}, false, "", "", true, false, ""},
      {{"keldrin", "-h", "--smoke-test"}, true, "", "", true, false, ""},
      // No option's value takes the self-test away.
      {{"keldrin", "--instance", "--smoke-test"}, true, "--smoke-test", "", false, false, ""},
      {{"keldrin", "--callsign", "--smoke-test", "--version"}, true, "", "--smoke-test", false, true, ""},
      {{"keldrin", "--instance", "--help"}, false, "--help", "", false, false, ""},
      {{"keldrin", "--instnce", "Work", "-x"}, false, "", "", false, false, "--instnce"},
      {{"keldrin", "Work"}, false, "", "", false, false, "Work"},
      {{"keldrin", "--version"}, false, "", "", false, true, ""},
      {{"keldrin", "--instance", "--version"}, false, "--version", "", false, false, ""},
      {{"keldrin", "-version"}, false, "", "", false, false, "-version"},
  };
  for (const Case& c : cases) {
    const StartupOptions o = parseStartupOptions(c.args);
    EXPECT_EQ(o.smokeTest, c.smoke) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.instance.toStdString(), c.instance) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.callsign.toStdString(), c.callsign) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.help, c.help) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.version, c.version) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.unknown.toStdString(), c.unknown) << c.args.join(' ').toStdString();
  }
}

// "--test-chat" takes two values, the second possibly empty; short of two
// it is passed over with what follows it.
TEST(Startup, TestChatOption) {
  struct Case {
    QStringList args;
    bool on;
    const char* peer;
    const char* text;
    const char* unknown;
    // Defaulted so that only the row expecting the self-test has to say so.
    bool smoke = false;
  };
  // In the row with four words after the option, the peer takes "--smoke-test", the text takes
  // "-x", and "-y" is the first word left over, hence unknown. With a single word after the
  // option, that word is dropped without being reported.
  const std::vector<Case> cases = {
      {{"keldrin", "--test-chat", "w2xyz", "hello there"}, true, "w2xyz", "hello there", ""},
      {{"keldrin", "--test-chat", "w2xyz", ""}, true, "w2xyz", "", ""},
      // Taken as the peer, and still the self-test.
      {{"keldrin", "--test-chat", "--smoke-test", "-x", "-y"}, true, "--smoke-test", "-x", "-y", true},
      {{"keldrin", "--test-chat", "w2xyz"}, false, "", "", ""},
      {{"keldrin", "--test-chat"}, false, "", "", ""},
      {{"keldrin", "--Test-Chat", "a", "b"}, false, "", "", "--Test-Chat"},
  };
  for (const Case& c : cases) {
    const StartupOptions o = parseStartupOptions(c.args);
    EXPECT_EQ(o.testChat, c.on) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.testChatPeer.toStdString(), c.peer) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.testChatText.toStdString(), c.text) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.smokeTest, c.smoke) << c.args.join(' ').toStdString();
    EXPECT_EQ(o.unknown.toStdString(), c.unknown) << c.args.join(' ').toStdString();
  }
}

TEST(Startup, CommandLineCallsign) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  {
    AppSettings settings;
    save_station_identity(settings, {"Q9ABC", "CRB", 7, false});
  }
  QString warning;
  ASSERT_TRUE(applyCommandLineCallsign("  n0call ", &warning));
  // Only the base callsign is replaced, trimmed and put in upper case; the other stored fields
  // keep their values.
  EXPECT_EQ(load_station_identity(AppSettings()), (StationIdentity{"N0CALL", "CRB", 7, false}));
  // The combined setting is rewritten along with the base, so the two cannot disagree after a
  // command line change.
  EXPECT_EQ(AppSettings().value("station/mycall").toString(), "N0CALL/CRB");

  struct Refused {
    const char* given;
    QString warning;
  };
  // The warning quotes the callsign after trimming. Three blanks trim to nothing, which leaves two
  // spaces in a row between "--callsign" and "was".
  const Refused refused[] = {
      {" N0CALL/P ", "--callsign N0CALL/P was ignored: " +
                         describe_station_identity_problem(StationIdentityProblem::BaseHasSeparator)},
      {"   ", "--callsign  was ignored: " + describe_station_identity_problem(StationIdentityProblem::BaseEmpty)},
  };
  for (const Refused& r : refused) {
    EXPECT_FALSE(applyCommandLineCallsign(r.given, &warning)) << r.given;
    // Compared whole, with one string reused for each call, so a warning must replace the earlier
    // text and not be added to it.
    EXPECT_EQ(warning, r.warning);
    // A refusal writes nothing: the identity is still the one accepted above, so that call has to
    // come before this loop.
    EXPECT_EQ(load_station_identity(AppSettings()), (StationIdentity{"N0CALL", "CRB", 7, false})) << r.given;
  }
}

// The typed text goes into the message unchanged, so a label left to detect the format itself
// could take the tags for markup and hide them.
TEST(Startup, TheCallsignWarningShowsWhatWasTypedAsText) {
  ScratchRoot s;
  ASSERT_TRUE(profiles::initialize({}));
  QString warning;
  ASSERT_FALSE(applyCommandLineCallsign("<b>X</b>", &warning));
  ASSERT_TRUE(warning.startsWith("--callsign <b>X</b> was ignored: ")) << warning.toStdString();
  const std::unique_ptr<QMessageBox> box(startupMessageBox(QMessageBox::Warning, warning));
  // show returns at once where exec would wait for a click; the events are then run so that the
  // box is laid out before it is grabbed.
  box->show();
  QCoreApplication::processEvents();
  // The object name Qt itself gives to the text label inside a QMessageBox.
  const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(label->text(), warning);
  const QImage image = box->grab().toImage();
  ASSERT_FALSE(image.isNull());
  const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/startup_callsign_warning.png";
  EXPECT_TRUE(image.save(shot)) << shot.toStdString();
}

TEST(Startup, SlowDeliveriesStartAtOneHundredMilliseconds) {
  using namespace std::chrono;
  // 99.9 ms is still quick and exactly 100 ms is slow. Rounding to whole milliseconds before the
  // comparison would fail the first check.
  EXPECT_FALSE(WatchedApplication::isSlowDelivery(WatchedApplication::deliveryMilliseconds(nanoseconds(99'900'000))));
  EXPECT_TRUE(WatchedApplication::isSlowDelivery(WatchedApplication::deliveryMilliseconds(nanoseconds(100'000'000))));
  EXPECT_DOUBLE_EQ(WatchedApplication::deliveryMilliseconds(nanoseconds(123'456'789)), 123.456789);
}

struct ChildRun {
  // Stays -1 when the child does not start, does not end in time or crashes, so a test that
  // expects a real exit code fails.
  int code = -1;
  QString out;
  QString err;
};

// Runs a program to its end and collects what it wrote. It waits up to 30 seconds for the start
// and 120 for the end, and reports a failure in err instead of stopping the test itself.
ChildRun runWith(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  ChildRun r;
  if (!p.waitForStarted(30000) || !p.waitForFinished(120000)) {
    p.kill();
    // Waits for the killed child to be gone, since a QProcess should not be destroyed while its
    // process runs.
    p.waitForFinished(30000);
    r.err = "did not start or end: " + program;
    return r;
  }
  // exitCode means nothing after a crash, so the exit status is looked at first.
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

TEST(Startup, TheSlowEventReachesTheHook) {
  ScratchRoot s;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELDRIN_PROFILE_CHILD", "watch");
  const ChildRun r = runWith(keldrin::test::selfPath(), {}, env);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  // QEvent::User is 1000, so the line expected from the child begins "slow: 1005 QTimer".
  EXPECT_EQ(r.out, QStringLiteral("slow: %1 QTimer >=150\ndone\n").arg(int(QEvent::User) + 5));
}

TEST(Startup, SmokeTestPassesAndTouchesNoRealFolder) {
  ScratchRoot s;
  const ChildRun r = runWith(keldrin::test::programPath(), {"--instance", "Field", "--smoke-test"},
                        QProcessEnvironment::systemEnvironment());
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  EXPECT_EQ(r.out, "smoke-test ok\n");
  // Although a profile is named on the command line, the self-test must leave neither the data
  // folder nor a documents folder in the scratch home.
  EXPECT_FALSE(QFileInfo::exists(s.home() + "/.local/share/Keldrin"));
  EXPECT_FALSE(QFileInfo::exists(s.home() + "/Documents"));
}

// The program itself: "--help", a mistyped option and Qt's own options, and
// the self-test on a machine without any display.
TEST(Startup, TheProgramAnswersItsCommandLine) {
  struct Case {
    QStringList args;
    bool display;  // false: no DISPLAY, no WAYLAND_DISPLAY, no platform chosen
    int code;
    QString out;
    const char* err;  // a line standard error must hold
  };
  // Exit code 0 is an answer or a passed self-test, 2 an unknown option, 1 a start without a
  // display. A mistyped option gives 2 with or without a display, so the command line is judged
  // first; Qt's own "-style" is not refused and gets as far as the missing display.
  const Case cases[] = {
      {{"--help"}, true, 0, startupUsage(), ""},
      {{"-h"}, false, 0, startupUsage(), ""},
      {{"--version"}, true, 0, startupVersionText(), ""},
      {{"--version"}, false, 0, startupVersionText(), ""},
      {{"--instnce", "Work"}, true, 2, "", "Keldrin: unknown option --instnce (keldrin --help lists the options)\n"},
      {{"--instnce", "Work"}, false, 2, "", "Keldrin: unknown option --instnce (keldrin --help lists the options)\n"},
      // The self-test wins over every other option, and no option's value takes it.
      {{"--smoke-test", "-x"}, true, 0, "smoke-test ok\n", ""},
      {{"-h", "--smoke-test"}, false, 0, "smoke-test ok\n", ""},
      {{"--version", "--smoke-test"}, true, 0, "smoke-test ok\n", ""},
      {{"--instance", "--smoke-test"}, true, 0, "smoke-test ok\n", ""},
      {{"--test-chat", "--smoke-test", "x"}, false, 0, "smoke-test ok\n", ""},
      {{"-style", "fusion"}, false, 1, "", "Keldrin: there is no display"},
      {{"--smoke-test"}, false, 0, "smoke-test ok\n", ""},
      {{"-platform", "offscreen", "--smoke-test"}, false, 0, "smoke-test ok\n", ""},
      {{"-style", "fusion", "--smoke-test"}, true, 0, "smoke-test ok\n", ""},
  };
  for (const Case& c : cases) {
    // A new root for each case, so that a folder made by one run cannot be taken for the work of
    // the next.
    ScratchRoot s;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!c.display) {
      // QT_QPA_PLATFORM goes too, as a platform such as offscreen would let Qt start without any
      // display server.
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    }
    const ChildRun r = runWith(keldrin::test::programPath(), c.args, env);
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err.toStdString();
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_TRUE(r.err.contains(QLatin1String(c.err))) << what << ": " << r.err.toStdString();
    // Refused or answered at once: no profile was opened or made.
    if (c.code == 2 || !c.out.startsWith("smoke")) {
      // The run that ends for want of a display is held to this as well, since its expected output
      // is not that of the self-test.
      EXPECT_FALSE(QFileInfo::exists(s.home() + "/.local/share/Keldrin")) << what;
    }
  }
  EXPECT_EQ(startupUsage().count('\n'), 7);  // a usage line, the five options, Qt's
  EXPECT_TRUE(startupUsage().contains("  --version        print the program's version and exit\n"));
  // As GNU programs print it: the name and the version on the first line, the
  // version after its last space.
  const auto text = [](std::string_view view) { return QString::fromUtf8(view.data(), qsizetype(view.size())); };
  EXPECT_EQ(startupVersionText(), QStringLiteral("Keldrin %1\nBuild %2\n")
                                      .arg(text(tandrel::version_string()), text(tandrel::git_commit())));
}

TEST(Startup, TheProgramSequenceOpensShowsAndReleasesLast) {
  ScratchRoot s;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELDRIN_PROFILE_CHILD", "program");
  // One argument to a line, so blanks within an argument survive. --instance is given twice and
  // the later one, Truck, must be opened.
  env.insert("KELDRIN_CHILD_ARGS", "--instance\nField\n--callsign\nN0CALL/P\n--instance\nTruck");
  const ChildRun r = runWith(keldrin::test::selfPath(), {}, env);
  EXPECT_EQ(r.code, 0) << r.err.toStdString();
  const QString title = QStringLiteral("Keldrin %1 by Q9ABC (%2)")
                            .arg(QString::fromUtf8(tandrel::version_string().data(), qsizetype(tandrel::version_string().size())),
                                 QString::fromUtf8(tandrel::git_commit().data(), qsizetype(tandrel::git_commit().size())));
  // The order of the lines is part of the check: the profile's lock is held while the window is
  // open and is free once the program sequence has returned.
  EXPECT_EQ(r.out, "window: " + title + " — Truck\nlock while open: yes\nexit 0, lock after: no\n");
  // The refused callsign is told on standard error; no box holds a headless run.
  EXPECT_TRUE(r.err.contains("--callsign N0CALL/P was ignored: The callsign box holds the callsign alone."))
      << r.err.toStdString();
  const QString root = s.home() + "/.local/share/Keldrin/Keldrin";
  // The folder carries the lower-case id, not the name "Truck" that the window title shows.
  QSettings truck(root + "/profiles/truck/tandrel.ini", QSettings::IniFormat);
  EXPECT_FALSE(truck.contains("station/base"));
  // The settings upgrade ran on the opened profile, and its folders exist.
  EXPECT_EQ(truck.value("relay/schema").toInt(), 1);
  EXPECT_EQ(truck.value("files/nested").toString(), "true");
  EXPECT_TRUE(QFileInfo(s.docs() + "/Keldrin/truck/mailbox").isDir());

  // A good callsign is saved; a plain start keeps the remembered profile.
  env.insert("KELDRIN_CHILD_ARGS", "--callsign\n q9abc ");
  // Runs in the same scratch root as the first child, so it would see a profile that child had
  // remembered.
  const ChildRun plain = runWith(keldrin::test::selfPath(), {}, env);
  EXPECT_EQ(plain.code, 0) << plain.err.toStdString();
  // The title ends without a profile name here, so the Truck of the first run was for that run
  // only.
  EXPECT_TRUE(plain.out.startsWith("window: " + title + "\n")) << plain.out.toStdString();
  // The blanks around the argument reached the program and were trimmed there, and the callsign
  // was saved in upper case in the home profile.
  EXPECT_EQ(QSettings(root + "/profiles/home/tandrel.ini", QSettings::IniFormat).value("station/mycall").toString(),
            "Q9ABC");
}

}  // namespace
