// What a start finds of the last run, said in the window until dismissed: a
// transmitter it may have left keyed, released on a real rigctld (dummy
// rig, free port) before the window opens, as the program's start does.

#include <QDir>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include "desktop/app/main_window.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/rig/ptt_left_keyed.h"
#include "desktop/widgets/notice_bar.h"
#include "tests/core/rig/peer_process.h"
#include "tests/desktop/app/app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace desk = tandrel::desktop;

TEST(StartNotices, ATransmitterTheLastRunLeftKeyedIsReleasedAndSaidInTheWindow) {
  if (!tandrel::test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
  keldrin::test::ScratchRoot scratch;
  ASSERT_TRUE(desk::profiles::initialize({}));
  const std::uint16_t port = tandrel::test::free_port();
  const auto rig = tandrel::test::start_dummy_rigctld(port);
  ASSERT_TRUE(rig->wait_ready(3s));
  {
    desk::AppSettings settings;
    desk::save_station_identity(settings, {"Q9ABC", "", 0, false});
    settings.setValue("ptt/mode", 2);
    settings.setValue("rig/backend", static_cast<int>(desk::RigBackend::rigctld));
    settings.setValue("rig/host", "127.0.0.1");
    settings.setValue("rig/port", port);
  }
  // As a run killed while it transmitted leaves them: the rig keyed, the
  // marker standing.
  ASSERT_TRUE(tandrel::test::key_dummy_rig(port));
  ASSERT_EQ(tandrel::test::dummy_rig_ptt(port), std::optional<bool>(true));
  ASSERT_TRUE(desk::writePttKeyedMarker(desk::pttKeyedMarkerPath(desk::paths::profileDir())));

  {
    const desk::AppSettings settings;
    ASSERT_TRUE(desk::releasePttLeftKeyed(desk::paths::profileDir(), settings));
  }
  EXPECT_EQ(tandrel::test::dummy_rig_ptt(port), std::optional<bool>(false));
  const QString said = QString("The last run may have ended with the transmitter keyed: PTT off commanded on CAT "
                               "(rigctld at 127.0.0.1:%1).")
                           .arg(port);
  {
    desk::MainWindow window;
    window.resize(1140, 660);
    window.show();
    desk::NoticeBar* bar = window.notices();
    ASSERT_TRUE(bar->keys().contains("ptt-left-keyed")) << bar->keys().join(", ").toStdString();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->textOf("ptt-left-keyed"), "⚠ " + said);
    EXPECT_TRUE(bar->findChild<QLabel*>("noticeBarText")->toolTip().contains("may have been keyed"));
    const QString shot = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()) + "/notice_bar_ptt_released.png";
    EXPECT_TRUE(window.grab().toImage().save(shot)) << shot.toStdString();
    bar->findChild<QToolButton*>("noticeBarDismiss")->click();
    EXPECT_TRUE(bar->keys().isEmpty());
  }
  // Said for the start that released it: a later window has nothing to say.
  desk::MainWindow later;
  EXPECT_FALSE(later.notices()->keys().contains("ptt-left-keyed"));
  desk::profiles::releaseLock();
}

}  // namespace
