// The waiting-traffic list, taking items back and what a stop does to a row.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/engine/services/library_service.h"
#include "tests/desktop/engine/engine_test_support.h"

namespace {

using keldrin::test::EngineScratch;
using keldrin::test::FakePttController;
using keldrin::test::LoopbackAudioPair;
using keldrin::test::SimulatedClock;
using tandrel::DeliveryState;
using tandrel::desktop::EngineController;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;
using tandrel::desktop::WaitingCancel;
using tandrel::desktop::WaitingItem;
using tandrel::desktop::WaitingKind;

struct WaitRig : keldrin::test::SoloHub {
  void start(RadioTechnology technology) {
    SoloHub::start(technology);
    ASSERT_TRUE(hub.running());
  }
  std::string put(const std::string& tail, DeliveryState delivery, std::uint64_t request = 0,
                  tandrel::transport::LinkTransportKind kind = tandrel::transport::LinkTransportKind::hx48) {
    tandrel::SlotMessage row;
    row.message.id = hub.runPrefix() + tail;
    row.message.dest = "q9abc";
    row.message.delivery = delivery;
    row.message.client_request_id = request;
    row.message.transport_kind = kind;
    hub.upsertAxMessage(row);
    return row.message.id;
  }
};

TEST(EngineWaitingTraffic, ListsOutgoingRowsWithTheirStandingAndWhetherTheyCanBeTakenBack) {
  WaitRig rig;
  rig.start(RadioTechnology::Hx48);
  const std::string queued = rig.put("a", DeliveryState::queued, 7);
  const std::string noId = rig.put("b", DeliveryState::waiting, 0);
  const std::string repeating = rig.put("c", DeliveryState::held, 8);
  const std::string onAir = rig.put("d", DeliveryState::transmitting, 9);
  rig.put("e", DeliveryState::sent, 10);  // gone: not listed
  tandrel::SlotMessage incoming;
  incoming.message.id = rig.hub.runPrefix() + "f";
  incoming.message.incoming = true;
  rig.hub.upsertAxMessage(incoming);

  const std::vector<WaitingItem> items = rig.hub.waitingTraffic(false);
  ASSERT_EQ(items.size(), 4u);
  struct Expect {
    std::string key;
    QString status;
    bool withLink;
    bool cancellable;
  };
  const std::vector<Expect> expected = {
      {queued, QStringLiteral("Waiting to transmit"), false, true},
      {noId, QStringLiteral("Waiting for a clear channel"), false, false},  // no id to take it back by
      {repeating, QStringLiteral("No answer yet, sending again"), false, true},
      {onAir, QStringLiteral("Already sent"), true, false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].key.toStdString(), expected[i].key);
    EXPECT_EQ(items[i].status, expected[i].status);
    EXPECT_EQ(items[i].withLink, expected[i].withLink);
    EXPECT_EQ(items[i].cancellable, expected[i].cancellable);
    EXPECT_EQ(items[i].station, QStringLiteral("Q9ABC"));
    EXPECT_EQ(items[i].kind, WaitingKind::Message);
    EXPECT_EQ(items[i].runPrefix.toStdString(), rig.hub.runPrefix());
  }
  // The same turn and unchanged history: the cached list.
  EXPECT_EQ(rig.hub.waitingTraffic(false), items);
  EXPECT_EQ(rig.hub.messagesAStopWouldFail(), 4);
  // Rows that change afterwards are listed, or left out, by the next scan.
  rig.put("a", DeliveryState::sent, 7);
  rig.put("e", DeliveryState::queued, 10);
  const auto rescanned = rig.hub.scanWaitingTraffic(false);
  ASSERT_EQ(rescanned.size(), 4u);
  EXPECT_EQ(rescanned[0].key.toStdString(), noId);
  EXPECT_EQ(rescanned[3].key.toStdString(), rig.hub.runPrefix() + "e");
  rig.put("e", DeliveryState::sent, 10);
  rig.put("a", DeliveryState::queued, 7);

  // An item already with the link reports it; a stale run reports finished.
  EXPECT_EQ(rig.hub.cancelWaiting(items[3]), WaitingCancel::AlreadySent);
  WaitingItem stale = items[0];
  stale.runPrefix = QStringLiteral("1-1/");
  EXPECT_EQ(rig.hub.cancelWaiting(stale), WaitingCancel::AlreadyFinished);
  EXPECT_EQ(rig.hub.cancelNote(stale.key), QString());  // nothing remembered for a stale run
  EXPECT_EQ(rig.hub.cancelNote(items[3].key), QStringLiteral("Already sent"));
  EXPECT_FALSE(rig.hub.cancelTakenBack(items[3].key));

  // After a stop nothing is listed, and an earlier item is finished.
  rig.hub.stop();
  EXPECT_TRUE(rig.hub.waitingTraffic(false).empty());
  EXPECT_EQ(rig.hub.cancelWaiting(items[0]), WaitingCancel::AlreadyFinished);
  EXPECT_EQ(rig.hub.messagesAStopWouldFail(), 0);
}

TEST(EngineWaitingTraffic, StopOutcomesAndTheRememberedOutcomesBound) {
  struct Case {
    DeliveryState delivery;
    bool verified;
    int outcome;
  };
  for (const Case& c : {Case{DeliveryState::queued, false, 1}, Case{DeliveryState::waiting, false, 1},
                        Case{DeliveryState::transmitting, false, 2}, Case{DeliveryState::in_flight, false, 2},
                        Case{DeliveryState::sent, false, 0}, Case{DeliveryState::sent, true, 3},
                        Case{DeliveryState::partly_delivered, false, 4}, Case{DeliveryState::held, false, 2},
                        Case{DeliveryState::held, true, 3}, Case{DeliveryState::delivered, true, 0},
                        Case{DeliveryState::failed, false, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.delivery));
    tandrel::SlotMessage row;
    row.message.delivery = c.delivery;
    EXPECT_EQ(EngineController::stopOutcomeForState(row, c.verified), c.outcome);
    row.message.incoming = true;
    EXPECT_EQ(EngineController::stopOutcomeForState(row, c.verified), 0);
  }
  tandrel::SlotMessage axVerified;
  axVerified.message.delivery = DeliveryState::sent;
  axVerified.message.ax_delivery_mode = std::uint8_t{2};
  axVerified.message.ax_delivery_state = std::uint8_t{2};
  EXPECT_EQ(EngineController::stopOutcomeForState(axVerified, false), 3);

  WaitRig rig;
  rig.start(RadioTechnology::Hx48);
  tandrel::SlotMessage queued;
  queued.message.delivery = DeliveryState::queued;
  EXPECT_EQ(rig.hub.stopOutcomeFor("1-1/hx-tx-1", queued), 0);  // an earlier run's row
  EXPECT_EQ(rig.hub.stopOutcomeFor(rig.hub.runPrefix() + "hx-tx-1", queued), 1);

  // 257 remembered outcomes: the smallest key leaves, not the oldest.
  for (int i = 256; i >= 0; --i) {
    WaitingItem item;
    item.key = QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0'));
    item.runPrefix = QString::fromStdString(rig.hub.runPrefix());
    rig.hub.cancelWaiting(item);  // no such row: already finished
  }
  EXPECT_EQ(rig.hub.cancelNote(QStringLiteral("k000")), QString());
  EXPECT_EQ(rig.hub.cancelNote(QStringLiteral("k001")), QStringLiteral("Already finished"));
  EXPECT_EQ(rig.hub.cancelNote(QStringLiteral("k256")), QStringLiteral("Already finished"));
}

TEST(EngineWaitingTraffic, CancelAllTakesBackOneStationsQueuedChats) {
  WaitRig rig;
  rig.start(RadioTechnology::Hx48);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rig.hub.sendMessage(i == 2 ? QStringLiteral("Q9OTH") : QStringLiteral("Q9ABC"), QStringLiteral("n"),
                                  false, false, {}, std::nullopt),
              QString());
  }
  const auto items = rig.hub.waitingTraffic(true);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(rig.hub.cancelAllWaiting(QStringLiteral(" q9abc ")), 2);
  // The session reports the taken-back chats as delivery updates; the outcomes are remembered now.
  EXPECT_EQ(rig.hub.cancelNote(items[0].key), QStringLiteral("Cancelled before it went out"));
  EXPECT_EQ(rig.hub.cancelNote(items[1].key), QStringLiteral("Cancelled before it went out"));
  EXPECT_TRUE(rig.hub.cancelTakenBack(items[1].key));
  EXPECT_EQ(rig.hub.cancelNote(items[2].key), QString());
}

TEST(EngineWaitingTraffic, AnAx1200FileIsListedUnlessItServesTheLibraryAndIsTakenBackByItsRow) {
  // Whom the file is for, by the library's record of what it serves.
  struct Case {
    const char* name;
    const char* servingBearer;  // null: the library serves nothing
    bool listed;
  };
  const Case cases[] = {
      {"operator's file", nullptr, true},
      {"served on AX1200", "ax1200", false},
      {"served on any bearer", "", false},
      {"served under that number on FSQ", "zvk-fsq", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitRig rig;
    rig.start(RadioTechnology::Ax1200);
    const QString path = keldrin::test::engineFileToSend(QStringLiteral("notes.bin"), 400);
    ASSERT_FALSE(path.isEmpty());
    QString refusal;
    const std::uint64_t request = rig.hub.sendAxFile(QStringLiteral("q9abc-1"), path, &refusal);
    ASSERT_NE(request, 0U) << refusal.toStdString();
    const QString rowId = QString::fromStdString(rig.hub.runPrefix() + "ax-file-tx-" + std::to_string(request));
    if (c.servingBearer) {
      rig.hub.library().servings[{QString::fromLatin1(c.servingBearer), request}] =
          tandrel::desktop::LibraryService::Serving{QStringLiteral("q9abc-1"), QString(), 400, QString()};
    }
    const std::vector<WaitingItem> items = rig.hub.waitingTraffic(false);
    if (!c.listed) {
      EXPECT_TRUE(items.empty());
      continue;
    }
    // One item, the file, keyed by its row: its status line is not a message.
    ASSERT_EQ(items.size(), 1u);
    const WaitingItem& item = items[0];
    EXPECT_EQ(item.kind, WaitingKind::File);
    EXPECT_EQ(item.key, rowId);
    EXPECT_EQ(item.station, QStringLiteral("Q9ABC-1"));
    EXPECT_EQ(item.label, QStringLiteral("notes.bin"));
    EXPECT_EQ(item.status, QStringLiteral("Waiting to offer the file"));
    EXPECT_TRUE(item.cancellable);
    // Never offered, gone at once: taken back before it went out.
    EXPECT_EQ(rig.hub.cancelWaiting(item), WaitingCancel::TakenBack);
    EXPECT_EQ(rig.hub.cancelNote(rowId), QStringLiteral("Cancelled before it went out"));
    EXPECT_TRUE(rig.hub.waitingTraffic(false).empty());
    EXPECT_EQ(rig.hub.historyRow(rowId.toStdString())->message.delivery_detail, "Cancellation requested");
  }
}

}  // namespace
