// The hub outlives the page in the program, but a test may end it first:
// the page's view of it then reads as null, and the page asks nothing more of
// it.

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <chrono>
#include <cstdint>
#include <memory>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/views/hub_view_pointer.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

// The least a view is: its signals and a stopped radio. The signals end
// apart, as the hub's QObject part ends with the hub.
class EndingHub final : public HubView {
 public:
  HubSignals& hubSignals() override { return *signals; }
  int primaryKind() const override { return 0; }
  bool running() const override { return false; }
  BearerPolicy runningPolicy() const override { return {}; }
  QString localEndpoint() const override { return {}; }
  std::chrono::steady_clock::time_point uiRefreshClock() const override { return {}; }
  void noteUiRefresh(const char*, std::int64_t) override {}

  std::unique_ptr<HubSignals> signals = std::make_unique<HubSignals>();
};

TEST(HubViewPointer, ReadsAsNullOnceTheHubIsDestroyed) {
  EndingHub hub;
  const HubViewPointer<HubView> view(&hub);
  EXPECT_EQ(view.data(), &hub);
  EXPECT_EQ(static_cast<HubView*>(view), &hub);
  EXPECT_EQ(view->primaryKind(), 0);
  hub.signals.reset();
  EXPECT_EQ(view.data(), nullptr);
  EXPECT_EQ(static_cast<HubView*>(view), nullptr);
  EXPECT_EQ(view.operator->(), nullptr);

  const HubViewPointer<HubView> none(nullptr);
  EXPECT_EQ(none.data(), nullptr);
}

using RadioPageHubEnd = RadioPageTest;

TEST_F(RadioPageHubEnd, APageWhoseHubEndedFirstAsksNothingOfIt) {
  setCallsign("Q9ABC");
  auto engine = std::make_unique<EngineController>();
  auto page = std::make_unique<RadioPage>(engine.get());
  auto* status = named<QLabel>(*page, "radioStatus");
  const QString before = status->text();
  engine.reset();

  QSignalSpy refused(page.get(), &RadioPage::startRefused);
  named<QPushButton>(*page, "startButton")->click();
  page->updateHealth();
  page->restartIfRunning();
  page->toggleTune();
  EXPECT_EQ(refused.count(), 0);
  EXPECT_EQ(status->text(), before);
  EXPECT_EQ(page->applyPendingRestart(), QString());
  // Its end hands no KISS client back to the hub that went.
  page.reset();
}

}  // namespace
