// The window left listening on a quiet channel, on each waveform and each
// page: the pump's turns and the snapshots they bring refresh the pages, and
// a refresh that finds nothing new sets no control off and on again and
// changes none of the properties, palettes and fonts the style follows. Each
// such change repaints part of the window, and a station listens all day.

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QListWidget>
#include <QSignalBlocker>
#include <QWindow>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <memory>
#include <vector>

#include "desktop/app/main_window.h"
#include "desktop/pages/channel/channel_feed.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/inbox/deleted_page.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "tests/desktop/app/app_test_support.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using namespace tandrel::desktop;

// Every change of a widget's enabled state, style, style property, palette
// or font anywhere in the application, named by its class and object name.
class ControlChanges : public QObject {
 public:
  ControlChanges() { qApp->installEventFilter(this); }
  ~ControlChanges() override { qApp->removeEventFilter(this); }
  QStringList seen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    const char* kind = type == QEvent::EnabledChange           ? "enabled"
                       : type == QEvent::StyleChange           ? "style"
                       : type == QEvent::DynamicPropertyChange ? "property"
                       : type == QEvent::PaletteChange         ? "palette"
                       : type == QEvent::FontChange            ? "font"
                                                               : nullptr;
    if (kind && watched->isWidgetType()) {
      const QString name = QStringLiteral("%1 %2 \"%3\"")
                               .arg(QLatin1String(kind), QString::fromLatin1(watched->metaObject()->className()),
                                    watched->objectName());
      if (!seen.contains(name)) seen << name;
    }
    return QObject::eventFilter(watched, event);
  }
};

class MainWindowIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keldrin::test::openQuietStation());
  }
  // Turns of the pump 20 ms apart on 20 ms more of silent loopback audio,
  // with the window's events between them.
  void turns(EngineController& engine, int n) {
    for (int i = 0; i < n; ++i) {
      pair_.advance(std::chrono::milliseconds(20));
      clock_.advance(std::chrono::milliseconds(20));
      engine.pump();
      QApplication::processEvents();
    }
  }
  keldrin::test::ScratchRoot scratch_;
  keldrin::test::LoopbackAudioPair pair_{48000, 0.0};
  keldrin::test::SimulatedClock clock_;
  std::shared_ptr<keldrin::test::FakePttController::State> line_ =
      std::make_shared<keldrin::test::FakePttController::State>();
};

TEST_F(MainWindowIdle, RefreshesWithNothingNewChangeNoControl) {
  struct Case {
    RadioTechnology technology;
    int otherWaveforms;  // -1: the configuration's own choice
  };
  const std::vector<Case> cases = {
      {RadioTechnology::Fsq, -1}, {RadioTechnology::Fsq, 0}, {RadioTechnology::Ax1200, 0}, {RadioTechnology::Hx48, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("technology ") + std::to_string(static_cast<int>(c.technology)) + " others " +
                 std::to_string(c.otherWaveforms));
    auto window = std::make_unique<MainWindow>(keldrin::test::loopbackSeams(pair_, 0, clock_, line_));
    window->resize(1400, 900);
    window->show();
    EngineController& engine = *window->engineController();
    RadioConfig config = keldrin::test::fsqConfig("Q9ABC");
    config.technology = c.technology;
    if (c.otherWaveforms >= 0) config.otherWaveforms = c.otherWaveforms;
    config.presenceEnabled = false;  // nothing of its own goes out meanwhile
    config.inputDeviceName = "USB Audio CODEC";
    engine.start(config);
    ASSERT_TRUE(engine.running());
    // A conversation open, as a station listens with one.
    auto* chats = window->findChild<ChatsPage*>();
    ASSERT_NE(chats, nullptr);
    chats->openChat(QStringLiteral("n0peer"));
    // The Radio page last: this radio did not start from the saved settings,
    // so leaving that page would ask whether to restart it.
    std::vector<MainWindow::PageInfo> pages = window->pages();
    std::stable_partition(pages.begin(), pages.end(),
                          [](const MainWindow::PageInfo& info) { return info.key != QLatin1String("radio"); });
    for (const MainWindow::PageInfo& info : pages) {
      if (!info.navButton) continue;
      SCOPED_TRACE(info.key.toStdString());
      info.navButton->click();
      // The page settles on what it shows, and the window's own timers (the
      // top meter's 200 ms among them) see the running radio.
      turns(engine, 60);
      keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(450));
      ControlChanges changes;
      turns(engine, 60);
      // Snapshots besides the turns' own: each refreshes every page again.
      for (int i = 0; i < 3; ++i) Q_EMIT engine.snapshotUpdated();
      QApplication::processEvents();
      EXPECT_TRUE(changes.seen.isEmpty()) << changes.seen.join(QStringLiteral("; ")).toStdString();
    }
    engine.stop();
  }
}

// Nobody sees a minimised or hidden window: the snapshots the turns bring
// refresh no page of it, and the one refresh that comes once it is seen again
// (restored from the task bar, or shown) shows what changed meanwhile: a chat
// filed, a message deleted, a frame heard.
TEST_F(MainWindowIdle, APageRefreshesNotWhileItsWindowIsUnseenAndCatchesUpOnceSeen) {
  auto window = std::make_unique<MainWindow>(keldrin::test::loopbackSeams(pair_, 0, clock_, line_));
  window->resize(1400, 900);
  window->show();
  const auto exposed = [&] { return window->windowHandle() && window->windowHandle()->isExposed(); };
  ASSERT_TRUE(keldrin::test::spinUntil(exposed, std::chrono::seconds(5)));
  EngineController& engine = *window->engineController();
  RadioConfig config = keldrin::test::fsqConfig("Q9ABC");
  config.otherWaveforms = 0;
  config.presenceEnabled = false;
  config.inputDeviceName = "USB Audio CODEC";
  engine.start(config);
  ASSERT_TRUE(engine.running());
  auto* chats = window->findChild<ChatsPage*>();
  auto* deleted = window->findChild<DeletedPage*>();
  auto* channel = window->findChild<ChannelPage*>();
  ASSERT_TRUE(chats && deleted && channel);
  auto* list = chats->findChild<QListWidget*>(QStringLiteral("conversationList"));
  ASSERT_NE(list, nullptr);
  ChannelLog* log = engine.channelLogStore();
  ASSERT_NE(log, nullptr);
  const auto file = [&](const std::string& peer) {
    tandrel::SlotMessage row;
    row.message.id = engine.runPrefix() + peer;
    row.message.body = "filed while nobody looked";
    row.message.source = peer;
    row.message.dest = "q9abc";
    row.message.incoming = true;
    row.message.timestamp = std::chrono::system_clock::now();
    engine.upsertAxMessage(row, true);
    return row.message.id;
  };
  const auto listed = [&](const std::string& peer) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->item(i)->data(Qt::UserRole).toString().compare(QString::fromStdString(peer), Qt::CaseInsensitive) == 0)
        return true;
    }
    return false;
  };
  const auto binned = [&](const std::string& id) {
    return std::any_of(deleted->items().begin(), deleted->items().end(),
                       [&](const DeletedPage::Entry& e) { return e.id == id; });
  };
  const auto feedRows = [&] { return channel->feedView()->feedModel()->rowCount(); };
  // Filed while seen, deleted while not.
  const std::string toDelete[] = {file("k1dlm"), file("k1dlh")};
  turns(engine, 10);

  struct Page {
    const char* key;
    QWidget* page;
    // Changes what the page shows, while nobody sees it; true once shown.
    std::function<std::function<bool()>(int)> change;
  };
  int rows = 0;
  const Page pages[] = {
      {"chats", chats,
       [&](int i) {
         const std::string peer = i == 0 ? "k1min" : "k1hid";
         file(peer);
         return std::function<bool()>([&, peer] { return listed(peer); });
       }},
      {"deleted", deleted,
       [&](int i) {
         const std::string id = toDelete[i];
         EXPECT_TRUE(engine.deleteMessage(id));
         return std::function<bool()>([&, id] { return binned(id); });
       }},
      {"channel", channel,
       [&](int i) {
         ChannelLog::Entry e;
         e.kind = ChannelLog::kKindReceived;
         e.atMs = QDateTime::currentMSecsSinceEpoch();
         e.speed = QStringLiteral("6");
         e.text = QStringLiteral("n3qrp:q9abc heard while nobody looked %1").arg(i);
         rows = feedRows();
         log->append({e});
         return std::function<bool()>([&] { return feedRows() > rows; });
       }},
  };
  struct Sight {
    const char* name;
    std::function<void()> unsee;
    std::function<void()> see;
  };
  const Sight sights[] = {
      {"window minimised", [&] { window->showMinimized(); }, [&] { window->showNormal(); }},
      {"window hidden", [&] { window->hide(); }, [&] { window->show(); }},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.key);
    for (const MainWindow::PageInfo& info : window->pages()) {
      if (info.key == QLatin1String(page.key) && info.navButton) info.navButton->click();
    }
    ASSERT_TRUE(page.page->isVisible());
    turns(engine, 10);
    for (int i = 0; i < 2; ++i) {
      const Sight& sight = sights[i];
      SCOPED_TRACE(sight.name);
      sight.unsee();
      // The window's state and exposure land.
      keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(50));
      const std::uint64_t refreshes = chats->testRefreshes();
      const std::function<bool()> shown = page.change(i);
      turns(engine, 60);
      for (int j = 0; j < 3; ++j) Q_EMIT engine.snapshotUpdated();
      QApplication::processEvents();
      EXPECT_EQ(chats->testRefreshes(), refreshes) << "no refresh while nobody sees the window";
      EXPECT_FALSE(shown()) << "nothing redrawn while nobody sees the page";

      // The showing's own events bring the refresh: no snapshot comes
      // meanwhile (the hub's pump still turns).
      const QSignalBlocker noSnapshots(engine);
      sight.see();
      ASSERT_TRUE(keldrin::test::spinUntil(exposed, std::chrono::seconds(5)));
      for (int j = 0; j < 50; ++j) QApplication::processEvents();
      if (page.page == chats) {
        EXPECT_EQ(chats->testRefreshes(), refreshes + 1) << "one refresh as it is seen again";
      }
      EXPECT_TRUE(shown()) << "what changed meanwhile is shown";
    }
  }
  engine.stop();
}

}  // namespace
