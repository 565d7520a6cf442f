// Folding the station's observations and traffic into the map, once per row.

#include <gtest/gtest.h>

#include "desktop/pages/common/map_carriage.h"
#include "tests/desktop/pages/map/map_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using keldrin::test::heardStation;
using keldrin::test::mapAt;
using keldrin::test::mapRow;
using keldrin::test::slotted;

// Kept in lower case because findEdge compares calls exactly and the map gives them in lower case,
// although the answer bodies below spell it K1OWN.
const std::string kCarriageOwn = "k1own";

// An outgoing row whose command is set to HeardList. The id holds only the destination, so two
// requests to one station in the same test would share an id.
ConversationMessage heardListRequest(std::string to, std::int64_t at) {
  ConversationMessage m = mapRow("q-" + to, false, kCarriageOwn, to, "$", at);
  m.command = DirectedCommand::HeardList;
  return m;
}

// The time is part of the id, so a later answer from the same station is a new row to the folded
// set: a-w1aw110 and a-w1aw200 are two rows.
ConversationMessage heardListAnswer(std::string from, std::int64_t at, std::string body) {
  return mapRow("a-" + from + std::to_string(at), true, from, kCarriageOwn, std::move(body), at);
}

// The edges are copied into the caller's keep so that the returned pointer outlives this call.
// Calling again with the same vector replaces its contents, so finish with one result before
// looking up the next.
const NetworkEdge* findEdge(const NetworkMap& map, const std::string& hearer, const std::string& heard,
                            std::vector<NetworkEdge>& keep) {
  keep = map.edges();
  for (const NetworkEdge& e : keep)
    if (e.hearer == hearer && e.heard == heard) return &e;
  return nullptr;
}

TEST(MapCarriage, HeardListAskedWithinTheWindow) {
  // A request permits the answer from 1800 s before it to 2 s after it, both ends included: asked
  // at 8200 or 10002 the list counts, at 8199 or 10003 it does not. When asked is false, askedAt
  // goes unused.
  struct Case {
    const char* name;
    std::int64_t askedAt;
    bool asked;
    bool reported;
  };
  // The answer comes at 10000 s.
  const std::vector<Case> cases = {
      {"asked a minute before", 10000 - 60, true, true},
      {"asked 1800 s before", 10000 - 1800, true, true},
      {"asked 1801 s before", 10000 - 1801, true, false},
      {"request 2 s after the answer", 10002, true, true},
      {"request 3 s after the answer", 10003, true, false},
      {"never asked", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SlotMessage> rows;
    // The request goes in first even when its time is later than the answer's, so the timestamps
    // decide the outcome and not the row order.
    if (c.asked) rows.push_back(slotted(heardListRequest("w1aw", c.askedAt)));
    rows.push_back(slotted(heardListAnswer("w1aw", 10000, "Heard:\nN2RLY,10:30,12\nK1OWN,5 m ago,7")));
    NetworkMap map;
    // Both map and set are new for each case: the answer has the same id every time, and a shared
    // set would keep it out after the first case.
    std::set<std::string> folded;
    fold_traffic_into_map(rows, kCarriageOwn, map, folded);
    std::vector<NetworkEdge> keep;
    EXPECT_EQ(findEdge(map, "w1aw", "n2rly", keep) != nullptr, c.reported);
    // Its report of this station counts whether asked or not.
    const NetworkEdge* us = findEdge(map, "w1aw", kCarriageOwn, keep);
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->snr_db, 7.0);
  }
}

TEST(MapCarriage, FoldingTwiceEqualsOnce) {
  std::vector<SlotMessage> rows = {
      slotted(heardListRequest("w1aw", 100)),
      slotted(heardListAnswer("w1aw", 110, "Heard:\nN2RLY,10:30,12\nK1OWN,5 m ago,no snr")),
      slotted(mapRow("chat", true, "w1aw", kCarriageOwn, "just chatting", 120)),
  };
  NetworkMap once;
  std::set<std::string> foldedOnce;
  // The count is of rows that added something, not of edges: the single answer reports both N2RLY
  // and this station, yet gives 1.
  EXPECT_EQ(fold_traffic_into_map(rows, kCarriageOwn, once, foldedOnce), 1);
  NetworkMap twice = once;
  std::set<std::string> foldedTwice = foldedOnce;
  EXPECT_EQ(fold_traffic_into_map(rows, kCarriageOwn, twice, foldedTwice), 0);
  EXPECT_EQ(twice.edges().size(), once.edges().size());
  EXPECT_EQ(foldedTwice, foldedOnce);
  EXPECT_FALSE(foldedOnce.contains("chat"));  // contributed nothing: looked at again
  std::vector<NetworkEdge> keep;
  const NetworkEdge* us = findEdge(once, "w1aw", kCarriageOwn, keep);
  ASSERT_NE(us, nullptr);
  // An entry reading "no snr" still makes a confirmed link, only without a figure.
  EXPECT_FALSE(us->snr_db);
  EXPECT_TRUE(us->confirmed);
}

TEST(MapCarriage, ResetMapKeepsFoldedRowsOut) {
  std::vector<SlotMessage> rows = {slotted(heardListRequest("w1aw", 100)),
                                   slotted(heardListAnswer("w1aw", 110, "Heard:\nN2RLY,10:30,12"))};
  NetworkMap map;
  std::set<std::string> folded;
  fold_traffic_into_map(rows, kCarriageOwn, map, folded);
  // Only the map is cleared. The set still holds the answer's id, so the next fold leaves the map
  // empty.
  map = NetworkMap();
  fold_traffic_into_map(rows, kCarriageOwn, map, folded);
  EXPECT_TRUE(map.edges().empty());
  // The request at 100 was in the earlier folds too, yet it still permits this answer 100 s later.
  rows.push_back(slotted(heardListAnswer("w1aw", 200, "Heard:\nN3NEW,10:40,4")));
  fold_traffic_into_map(rows, kCarriageOwn, map, folded);
  std::vector<NetworkEdge> keep;
  EXPECT_NE(findEdge(map, "w1aw", "n3new", keep), nullptr);
}

TEST(MapCarriage, RelayedCarriageAndRelayedReports) {
  // Here source is the relay and relayed_from the origin. Neither end is this station, but the row
  // shows that n2rly heard w1aw.
  ConversationMessage relayed = mapRow("r1", true, "n2rly", "w9far", "hello there", 50);
  relayed.relayed_from = "w1aw";
  ConversationMessage report = mapRow("r2", true, "n2rly", kCarriageOwn, "snr=-7.6", 60);
  report.relayed_from = "w1aw";
  NetworkMap map;
  std::set<std::string> folded;
  EXPECT_EQ(fold_traffic_into_map(std::vector<SlotMessage>{slotted(relayed), slotted(report)}, kCarriageOwn, map, folded), 2);
  std::vector<NetworkEdge> keep;
  const NetworkEdge* carried = findEdge(map, "n2rly", "w1aw", keep);
  ASSERT_NE(carried, nullptr);
  EXPECT_FALSE(carried->first_hand);
  // The relayed reading is the origin hearing the relay, not a report of us.
  const NetworkEdge* reading = findEdge(map, "w1aw", "n2rly", keep);
  ASSERT_NE(reading, nullptr);
  EXPECT_NEAR(*reading->snr_db, -7.6, 1e-9);
  EXPECT_EQ(findEdge(map, "w1aw", kCarriageOwn, keep), nullptr);
  // With the relay's own call as the second argument, the same row gives no edge.
  EXPECT_EQ(relayed_carriage_edge(relayed, "n2rly"), std::nullopt);
}

TEST(MapCarriage, SignalReportForAnotherStationAddsNoReportOfUs) {
  NetworkMap map;
  std::set<std::string> folded;
  fold_traffic_into_map(std::vector<SlotMessage>{slotted(mapRow("s1", true, "w1aw", "someone", "snr=9", 10))}, kCarriageOwn, map, folded);
  EXPECT_TRUE(map.edges().empty());
}

TEST(MapCarriage, OwnObservations) {
  NetworkMap map;
  // The second station has no figure and still gets its edge, which is why two are expected.
  fold_own_observations(kCarriageOwn, {heardStation("w1aw", mapAt(5), 12.0), heardStation("n2rly", mapAt(6))}, map);
  const auto edges = map.edges();
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].hearer, kCarriageOwn);
  EXPECT_EQ(edges[0].heard, "w1aw");
  EXPECT_TRUE(edges[0].first_hand);
  EXPECT_EQ(edges[0].snr_db, 12.0);
}

TEST(MapCarriage, CrawlAnswerAccepted) {
  const QDateTime asked = QDateTime::fromSecsSinceEpoch(1'800'000'100);
  const QStringList names = {"K1OWN", "K1OWN-1"};
  // The base row lies 2 s before the question, the earliest time accepted. Its list is empty,
  // which still counts as an answer.
  ConversationMessage m = mapRow("a", true, "W1AW", kCarriageOwn, "Heard:\n", 98);
  struct Case {
    const char* name;
    std::function<void(ConversationMessage&)> change;
    bool accepted;
  };
  // On ax25 the Heard: body is not enough: the row is accepted with the HeardList command and
  // status 0, while status 3 fails despite the command. A relayed answer is matched on
  // relayed_from, and its dest must be one of our names, in either case.
  const std::vector<Case> cases = {
      {"direct answer 2 s early", [](ConversationMessage&) {}, true},
      {"3 s early", [](ConversationMessage& x) { x.timestamp = mapAt(97); }, false},
      {"someone else", [](ConversationMessage& x) { x.source = "n2rly"; }, false},
      {"outgoing", [](ConversationMessage& x) { x.incoming = false; }, false},
      {"relayed to us", [](ConversationMessage& x) { x.source = "n2rly"; x.relayed_from = "w1aw"; x.dest = "k1own-1"; }, true},
      {"relayed elsewhere", [](ConversationMessage& x) { x.source = "n2rly"; x.relayed_from = "w1aw"; x.dest = "w9x"; }, false},
      {"ax25 without command", [](ConversationMessage& x) { x.transport_kind = transport::LinkTransportKind::ax25; }, false},
      {"ax25 answered", [](ConversationMessage& x) { x.transport_kind = transport::LinkTransportKind::ax25; x.command = DirectedCommand::HeardList; x.ax_action_status = 0; }, true},
      {"ax25 refused", [](ConversationMessage& x) { x.transport_kind = transport::LinkTransportKind::ax25; x.command = DirectedCommand::HeardList; x.ax_action_status = 3; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no change carries over into the next one.
    ConversationMessage x = m;
    c.change(x);
    // The padded lower-case call must still match the row's W1AW, so spaces and case are ignored.
    EXPECT_EQ(heard_reply_satisfies(x, " w1aw ", asked, names), c.accepted);
  }
}

}  // namespace
