#pragma once

// The Chats page on a real hub: a QApplication made before the hub's, a
// scratch profile whose stores opened once under AB1CD (FSQ) and AB1CD-7
// (AX.25), and rows written into the hub's history as the engine writes them.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/chats_thread_view.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/run_wrapping_label.h"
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

// The thread's view and model.
inline tandrel::desktop::ChatsThreadView* chatsThreadView(QWidget& page) {
  return page.findChild<tandrel::desktop::ChatsThreadView*>(QStringLiteral("threadScroll"));
}
inline const tandrel::desktop::ChatsThreadModel& chatsThreadModel(QWidget& page) {
  return *chatsThreadView(page)->threadModel();
}

// What one drawn row shows, part by part, named as the thread names the
// parts ("dayRuleLabel", "sysLine", "bubbleVerdict", "bubbleBody",
// "bubbleMeta", "bubbleCancelState", "bubbleMetaAck"), each with its text and
// tool tip: "name=text~tip".
inline QStringList chatsThreadRowParts(QWidget& page, int row) {
  using tandrel::desktop::ThreadItemKind;
  const tandrel::desktop::ThreadItem& item = chatsThreadModel(page).item(row);
  auto part = [](const char* name, const QString& text, const QString& tip = {}) {
    return QString::fromLatin1(name) + u'=' + text + u'~' + tip;
  };
  if (item.kind == ThreadItemKind::dayHeading) return {part("dayRuleLabel", item.html.toUpper())};
  if (item.kind == ThreadItemKind::systemLine) return {part("sysLine", item.html)};
  QStringList parts;
  if (!item.verdict.isEmpty()) parts << part("bubbleVerdict", item.verdict, item.verdictTip);
  parts << part("bubbleBody", tandrel::desktop::breakLongRuns(item.html));
  parts << part("bubbleMeta", item.footer, item.tip);
  if (tandrel::desktop::takeBackOf(item) == tandrel::desktop::TakeBack::onAir)
    parts << part("bubbleCancelState", tandrel::desktop::onAirText(), tandrel::desktop::onAirTip());
  if (!item.receipt.isEmpty()) parts << part("bubbleMetaAck", item.receipt);
  return parts;
}

// The texts of the parts named `name` over the thread's rows (only those a
// search leaves shown when `shownOnly`).
inline QStringList chatsThreadTexts(QWidget& page, const QString& name, bool shownOnly = false) {
  QStringList texts;
  auto* view = chatsThreadView(page);
  const QString prefix = name + u'=';
  for (int row = 0; row < view->threadModel()->rowCount(); ++row) {
    if (shownOnly && view->isRowHidden(row)) continue;
    for (const QString& part : chatsThreadRowParts(page, row)) {
      if (!part.startsWith(prefix)) continue;
      const QString rest = part.mid(prefix.size());
      texts << rest.left(rest.lastIndexOf(u'~'));
    }
  }
  return texts;
}

// Every text the page shows in its labels and its thread's rows (only those
// on screen when `visibleOnly`).
inline QStringList chatsPageTexts(QWidget& page, bool visibleOnly) {
  QStringList texts;
  for (QLabel* label : page.findChildren<QLabel*>())
    if (!visibleOnly || label->isVisible()) texts << label->text();
  auto* view = chatsThreadView(page);
  if (visibleOnly && !view->isVisible()) return texts;
  for (int row = 0; row < view->threadModel()->rowCount(); ++row) {
    if (visibleOnly && view->isRowHidden(row)) continue;
    for (const QString& part : chatsThreadRowParts(page, row)) texts << part.mid(part.indexOf(u'=') + 1);
  }
  return texts;
}

// A bubble's button as the view paints it: "bubbleAction" (the glyph
// buttons) or "bubbleCancel".
struct ChatsBubbleButton {
  int row = -1;
  tandrel::desktop::BubbleAction action{};
  QString objectName;
  QString text;
  QString tip;
  bool approve = false;
  bool danger = false;
};

inline std::vector<ChatsBubbleButton> chatsBubbleButtons(QWidget& page, const QString& objectName = {}) {
  using tandrel::desktop::BubbleAction;
  std::vector<ChatsBubbleButton> out;
  const auto& model = chatsThreadModel(page);
  for (int row = 0; row < model.rowCount(); ++row) {
    const auto& item = model.item(row);
    auto add = [&](BubbleAction action, const char* name) {
      if (!objectName.isEmpty() && objectName != QLatin1String(name)) return;
      out.push_back({row, action, QString::fromLatin1(name), tandrel::desktop::bubbleActionText(action),
                     tandrel::desktop::bubbleActionTip(action, item), action == BubbleAction::approve,
                     action == BubbleAction::remove});
    };
    for (const BubbleAction action : tandrel::desktop::bubbleActions(item)) add(action, "bubbleAction");
    if (tandrel::desktop::takeBackOf(item) == tandrel::desktop::TakeBack::cancel)
      add(BubbleAction::cancel, "bubbleCancel");
  }
  return out;
}

// Clicks the button where the view paints it, scrolled into sight first.
inline void chatsClickBubbleButton(QWidget& page, const ChatsBubbleButton& button) {
  auto* view = chatsThreadView(page);
  const QModelIndex index = view->threadModel()->index(button.row);
  view->scrollTo(index);
  QApplication::processEvents();
  const auto& places = view->threadDelegate()->places(index);
  QRect rect = places.takeBack;
  for (const auto& [action, at] : places.buttons)
    if (action == button.action) rect = at;
  ASSERT_FALSE(rect.isEmpty());
  const QPoint point = view->partRect(button.row, rect).center();
  ASSERT_TRUE(view->viewport()->rect().contains(point));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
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

// The list's row of that conversation, or an empty one when it is not listed.
inline tandrel::desktop::ChatsPage::ConversationRow chatsListRow(tandrel::desktop::ChatsPage& page, const QString& key) {
  auto* list = chatsChild<QListWidget>(page, "conversationList");
  const auto at = chatsListKeys(page).indexOf(key);
  if (at < 0) return {};
  return list->item(static_cast<int>(at))->data(Qt::UserRole + 1).value<tandrel::desktop::ChatsPage::ConversationRow>();
}

// The header line beside the open conversation's name.
inline QString headerLine(QWidget& page) { return chatsChild<QLabel>(page, "peerMeta")->text(); }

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

// Counts the enabled-state changes of the widgets it watches: a refresh that
// finds nothing new must not set a control off and on again (each change
// repaints it).
class ChatsEnabledChanges : public QObject {
 public:
  explicit ChatsEnabledChanges(std::initializer_list<QWidget*> widgets) {
    for (QWidget* w : widgets) w->installEventFilter(this);
  }
  int count = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::EnabledChange) ++count;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace keldrin::test
