// F1 on a desktop with no browser to open the guide, on a real X server
// (the offscreen platform opens nothing and says nothing): the window's
// sentence names the copy to open by hand, and Qt's own line about the
// missing launcher stays off the terminal.

#include <QByteArrayList>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "desktop/widgets/help_link.h"
#include "tests/desktop/pages/common/xvfb_rerun.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/support/logged_warnings.h"

namespace {

constexpr const char* kHelpChild = "KELDRIN_HELP_XVFB_CHILD";

void noBrowserSaysNothingOnTheTerminal() {
  keldrin::test::ScratchRoot scratch;
  // Nothing a launcher could be found by.
  qputenv("PATH", "/nonexistent");
  for (const char* name : {"BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID"}) {
    qunsetenv(name);
  }
  const keldrin::test::LoggedWarnings warnings;
  const QString sentence = tandrel::desktop::openOperatorGuide(QStringLiteral("settings-mail"));
  EXPECT_TRUE(sentence.startsWith(QStringLiteral("No browser would open the operator guide"))) << sentence.toStdString();
  EXPECT_TRUE(warnings.taken().filter(QStringLiteral("launcher")).isEmpty())
      << warnings.taken().join('\n').toStdString();
}

TEST(HelpGuideXvfb, NoBrowserIsSaidInTheWindowOnly) {
  if (qEnvironmentVariableIsSet(kHelpChild)) {
    noBrowserSaysNothingOnTheTerminal();
    return;
  }
  keldrin::test::qtApp();
  keldrin::test::rerunUnderXvfb(kHelpChild, "HelpGuideXvfb.NoBrowserIsSaidInTheWindowOnly");
}

}  // namespace
