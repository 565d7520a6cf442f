// The Files badge on a real X server: the test runs itself again under
// xvfb-run with the xcb platform. A minimised window keeps counting
// arrivals while the Files page shows, and restoring it makes them seen.

#include <QApplication>
#include <QCoreApplication>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "tests/desktop/pages/common/xvfb_rerun.h"

#include "tests/desktop/pages/files/files_test_support.h"

namespace {

using keldrin::test::filesRow;
using keldrin::test::FilesHub;
using tandrel::desktop::AxTransfersPage;

constexpr const char* kFilesChild = "KELDRIN_FILES_XVFB_CHILD";

void minimisedWindowKeepsCounting() {
  FilesHub h;
  AxTransfersPage& page = h.makePage();
  // The page sits in a window of its own, as in the main window.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(&page);
  window.resize(1200, 800);
  std::vector<int> badge;
  QObject::connect(&page, &AxTransfersPage::unreadFileCountChanged, &page, [&](int n) { badge.push_back(n); });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(page.lookedAt());
  window.showMinimized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }));
  ASSERT_FALSE(page.lookedAt());
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(5);
  h.rows = {filesRow("one", true, 8, later), filesRow("two", true, 8, later)};
  page.noteSnapshot();
  ASSERT_FALSE(badge.empty());
  EXPECT_EQ(badge.back(), 2) << "arrivals while minimised are counted";
  window.showNormal();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Restoring the window refreshes the page by itself: the arrivals turn seen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return badge.back() == 0; }));
  QTableWidget* t = h.table();
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_TRUE(t->item(0, 1)->toolTip().startsWith("New since you last looked at Files."));
  EXPECT_EQ(t->item(0, 1)->font().weight(), QFont::Bold);
  page.setParent(nullptr);  // the hub owns the page
}

TEST(FilesPageXvfb, AMinimisedWindowKeepsCountingAndRestoringMakesThemSeen) {
  if (qEnvironmentVariableIsSet(kFilesChild)) {
    minimisedWindowKeepsCounting();
    return;
  }
  keldrin::test::qtApp();
  keldrin::test::rerunUnderXvfb(kFilesChild, "FilesPageXvfb.AMinimisedWindowKeepsCountingAndRestoringMakesThemSeen");
}

}  // namespace
