#pragma once

// The Chats page on a real hub: a QApplication made before the hub's, a
// scratch profile whose stores opened once under AB1CD (FSQ) and AB1CD-7
// (AX.25), and rows written into the hub's history as the engine writes them.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/pages/chats_page.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace keldrin::test {

inline QApplication& chatsApp() { return qtApp(); }

inline tandrel::WallTime chatsAt(std::int64_t ms) { return tandrel::WallTime(std::chrono::milliseconds(ms)); }

// A chat row: from `from` to `to`, received unless `from` is this station.
inline tandrel::SlotMessage chatRow(const std::string& id, std::int64_t ms, const std::string& from,
                                    const std::string& to, const std::string& body) {
  tandrel::SlotMessage row;
  row.message.id = id;
  row.message.timestamp = chatsAt(ms);
  row.message.source = from;
  row.message.dest = to;
  row.message.body = body;
  row.message.incoming = from != "ab1cd";
  row.message.delivery = row.message.incoming ? tandrel::DeliveryState::delivered : tandrel::DeliveryState::sent;
  row.message.mode = tandrel::FsqMode::fsq3;
  return row;
}

// A chat from `origin` that `relay` carried here over HX48, `backMs` ago.
inline tandrel::SlotMessage relayedHx48Row(const std::string& id, std::int64_t backMs, const std::string& relay,
                                           const std::string& origin, const std::string& body) {
  tandrel::SlotMessage row = chatRow(id, QDateTime::currentMSecsSinceEpoch() - backMs, relay, "ab1cd", body);
  row.message.relayed_from = origin;
  row.message.relay_via = relay;
  row.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  return row;
}

// The item of a menu with that text, once the menu was about to show (as it
// is when it opens); a failure and a stand-in when there is none.
inline QAction* chatsMenuItem(QMenu* menu, const QString& text) {
  Q_EMIT menu->aboutToShow();
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  ADD_FAILURE() << "no menu item " << text.toStdString();
  static QAction none;
  return &none;
}

// Clicks the Actions button; the menu that opens is answered with the row
// of that text. False when the menu did not open or had no such row.
inline bool chatsClickActionsRow(tandrel::desktop::ChatsPage& page, const QString& text) {
  bool found = false;
  tandrel::desktop::ChatsPage::setMenuHookForTest([&](QMenu& menu) -> QAction* {
    for (QAction* a : menu.actions()) {
      if (a->text() == text) {
        found = true;
        return a;
      }
    }
    return nullptr;
  });
  QTest::mouseClick(page.findChild<QToolButton*>(QStringLiteral("actionsButton")), Qt::LeftButton);
  tandrel::desktop::ChatsPage::setMenuHookForTest(nullptr);
  return found;
}

// The dismiss button of the waveform-mismatch bar.
inline QToolButton* waveformDismissOf(QWidget& page) {
  for (auto* b : page.findChildren<QToolButton*>(QStringLiteral("bubbleAction")))
    if (b->property("waveformDismiss").toBool()) return b;
  return nullptr;
}

// Made before the members that would make a QCoreApplication of their own.
struct ChatsAppFirst {
  ChatsAppFirst() { chatsApp(); }
};

struct ChatsHub {
  // `groups`: the joined groups of the FSQ configuration; `pumpIntervalMs`:
  // how often the hub's own timer turns its loop when events are processed.
  explicit ChatsHub(const QString& groups = {}, int pumpIntervalMs = 20) {
    qputenv("TZ", "UTC");
    tzset();
    auto seams = loopbackSeams(pair, 0, clock, line);
    seams.pumpIntervalMs = pumpIntervalMs;
    hub = std::make_unique<tandrel::desktop::EngineController>(std::move(seams));
    tandrel::desktop::RadioConfig config = fsqConfig(QStringLiteral("AB1CD"));
    config.fsqGroups = groups;
    hub->start(config);
    hub->stop();
  }
  ~ChatsHub() {
    page.reset();
    hub.reset();
  }
  ChatsHub(const ChatsHub&) = delete;
  ChatsHub& operator=(const ChatsHub&) = delete;

  tandrel::desktop::ChatsPage& makePage() {
    page = std::make_unique<tandrel::desktop::ChatsPage>(hub.get());
    page->resize(900, 600);
    return *page;
  }
  void add(const tandrel::SlotMessage& row) { hub->upsertAxMessage(row, row.message.incoming); }
  // The hub left running on one waveform, alone and without presence.
  void runOn(tandrel::desktop::RadioTechnology technology,
             const std::function<void(tandrel::desktop::RadioConfig&)>& adjust = {}) {
    hub->stop();
    tandrel::desktop::RadioConfig config = fsqConfig(QStringLiteral("AB1CD"));
    config.technology = technology;
    config.otherWaveforms = 0;
    config.presenceEnabled = false;
    if (adjust) adjust(config);
    hub->start(config);
  }

  ChatsAppFirst app;
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  std::shared_ptr<FakePttController::State> line = std::make_shared<FakePttController::State>();
  std::unique_ptr<tandrel::desktop::EngineController> hub;
  std::unique_ptr<tandrel::desktop::ChatsPage> page;
};

// The hub's FSQ heard list replaced by these stations, each heard just now.
inline void chatsHear(ChatsHub& h, const std::vector<std::string>& calls) {
  tandrel::MultiChannelSnapshot snapshot = h.hub->channelSnapshot();
  snapshot.heard.clear();
  for (const std::string& call : calls) {
    tandrel::HeardStation station;
    station.call = call;
    station.display = call;
    station.first_heard = station.last_heard = tandrel::WallTime{std::chrono::system_clock::now().time_since_epoch()};
    snapshot.heard.push_back(station);
  }
  h.hub->setFsqSnapshotForTest(snapshot);
}

// One profile setting, written as the page's settings are.
inline void chatsStore(const char* key, const QVariant& value) {
  tandrel::desktop::AppSettings settings;
  settings.setValue(QString::fromLatin1(key), value);
}

template <typename T>
T* chatsChild(QWidget& page, const char* name) {
  return page.findChild<T*>(QString::fromLatin1(name));
}

inline QStringList chatsListKeys(QWidget& page) {
  QStringList keys;
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  for (int i = 0; i < list->count(); ++i) keys << list->item(i)->data(Qt::UserRole).toString();
  return keys;
}

// How many distinct colours a picture holds, up to `enough`.
inline int chatsColours(const QImage& image, int enough = 8) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) {
      seen.insert(image.pixel(x, y));
      if (static_cast<int>(seen.size()) >= enough) return enough;
    }
  }
  return static_cast<int>(seen.size());
}

}  // namespace keldrin::test
