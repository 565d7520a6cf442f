// The waiting-traffic list, taking items back and what a stop does to a row.

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

// Checks how the hub lists outgoing traffic that has not finished, what cancelling an item
// reports, and which outcome a stop gives a row. WaitRig starts a hub, and put() writes rows
// straight into its history so that a delivery state can be staged without sending. Items from
// waitingTraffic() are handed back to cancelWaiting(), whose result is then looked up by key
// through cancelNote() and cancelTakenBack(). Keys and items carry the hub's run prefix, which
// ties them to one run.
struct WaitRig {
  EngineScratch scratch;
  LoopbackAudioPair pair;
  SimulatedClock clock;
  EngineController hub{
      keldrin::test::loopbackSeams(pair, 0, clock, std::make_shared<FakePttController::State>())};
  void start(RadioTechnology technology) {
    RadioConfig c = keldrin::test::fsqConfig(QStringLiteral("AB1CD"));
    c.technology = technology;
    hub.start(c);
    ASSERT_TRUE(hub.running());
  }
  ~WaitRig() { hub.stop(); }
  // Returns the full key, run prefix included, which is what the listed item carries. A request of
  // 0 means the row has no id to cancel by.
  std::string put(const std::string& tail, DeliveryState delivery, std::uint64_t request = 0,
                  tandrel::transport::LinkTransportKind kind = tandrel::transport::LinkTransportKind::hx48) {
    tandrel::SlotMessage row;
    row.message.id = hub.runPrefix() + tail;
    // Lower case here, yet the list is expected to show the station as Q9ABC.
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
  // An incoming row of the same run, to show that the list leaves it out: six rows go in and four
  // come back.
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
  // Same order as the put() calls; later checks rely on it, taking items[0] as the queued row and
  // items[3] as the one on the air.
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
  // Rows a to d count, whether or not they can be cancelled. They are the ones that the outcome
  // table in the next test gives 1 or 2; the sent and incoming rows give 0.
  EXPECT_EQ(rig.hub.messagesAStopWouldFail(), 4);

  // An item already with the link reports it; a stale run reports finished.
  EXPECT_EQ(rig.hub.cancelWaiting(items[3]), WaitingCancel::AlreadySent);
  // Copies a row that is still queued and changes only the prefix, so the prefix alone decides the
  // answer.
  WaitingItem stale = items[0];
  stale.runPrefix = QStringLiteral("1-1/");
  EXPECT_EQ(rig.hub.cancelWaiting(stale), WaitingCancel::AlreadyFinished);
  EXPECT_EQ(rig.hub.cancelNote(stale.key), QString());  // nothing remembered for a stale run
  EXPECT_EQ(rig.hub.cancelNote(items[3].key), QStringLiteral("Already sent"));
  // A remembered outcome is not the same as a taken-back one: this key has a note, but the message
  // had already gone.
  EXPECT_FALSE(rig.hub.cancelTakenBack(items[3].key));

  // After a stop nothing is listed, and an earlier item is finished.
  rig.hub.stop();
  EXPECT_TRUE(rig.hub.waitingTraffic(false).empty());
  // This item was listed as cancellable before the stop, so holding on to an old list cannot
  // revive it.
  EXPECT_EQ(rig.hub.cancelWaiting(items[0]), WaitingCancel::AlreadyFinished);
  EXPECT_EQ(rig.hub.messagesAStopWouldFail(), 0);
}

TEST(EngineWaitingTraffic, StopOutcomesAndTheRememberedOutcomesBound) {
  struct Case {
    DeliveryState delivery;
    bool verified;
    int outcome;
  };
  // The verified flag changes the result only for some states: sent goes from 0 to 3 and held from
  // 2 to 3, while delivered stays 0 even when verified.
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
    // Incoming overrides everything else, so each case is run again and must give 0.
    row.message.incoming = true;
    EXPECT_EQ(EngineController::stopOutcomeForState(row, c.verified), 0);
  }
  tandrel::SlotMessage axVerified;
  axVerified.message.delivery = DeliveryState::sent;
  // With the flag passed as false, these two fields on the row are enough to give a sent row the
  // verified outcome, 3.
  axVerified.message.ax_delivery_mode = std::uint8_t{2};
  axVerified.message.ax_delivery_state = std::uint8_t{2};
  EXPECT_EQ(EngineController::stopOutcomeForState(axVerified, false), 3);

  WaitRig rig;
  rig.start(RadioTechnology::Hx48);
  tandrel::SlotMessage queued;
  queued.message.delivery = DeliveryState::queued;
  // The same row gives 0 or 1 depending only on whether its key starts with the current run
  // prefix.
  EXPECT_EQ(rig.hub.stopOutcomeFor("1-1/hx-tx-1", queued), 0);  // an earlier run's row
  EXPECT_EQ(rig.hub.stopOutcomeFor(rig.hub.runPrefix() + "hx-tx-1", queued), 1);

  // 257 remembered outcomes: the smallest key leaves, not the oldest.
  for (int i = 256; i >= 0; --i) {
    WaitingItem item;
    // Zero padding makes text order match number order. Counting down stores k256 first and k000
    // last, so k000 is both the newest and the smallest key; its loss while k256 survives shows
    // that eviction goes by key.
    item.key = QStringLiteral("k%1").arg(i, 3, 10, QLatin1Char('0'));
    // The current prefix is required, since a cancel for a stale run remembers nothing and the
    // bound would never be reached.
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
  // The station is matched without regard to case or surrounding spaces, so this takes back the
  // two Q9ABC chats and leaves the one for Q9OTH.
  EXPECT_EQ(rig.hub.cancelAllWaiting(QStringLiteral(" q9abc ")), 2);
  // The session reports the taken-back chats as delivery updates; the outcomes are remembered now.
  EXPECT_EQ(rig.hub.cancelNote(items[0].key), QStringLiteral("Cancelled before it went out"));
  EXPECT_EQ(rig.hub.cancelNote(items[1].key), QStringLiteral("Cancelled before it went out"));
  EXPECT_TRUE(rig.hub.cancelTakenBack(items[1].key));
  // No note exists for the other station's chat, which shows that it was not touched rather than
  // tried and refused.
  EXPECT_EQ(rig.hub.cancelNote(items[2].key), QString());
}

}  // namespace
