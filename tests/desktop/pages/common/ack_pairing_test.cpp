/*
 * Feeds short hand-written histories to pair_acks and compares the two id sets it returns, the
 * answered requests and the rows that answered them, with the expected ones. The row builders make
 * one message each, the case table strings them together oldest first, and the first test wraps
 * them for pairing. Order within a history is part of the input, since an ack placed ahead of its
 * request pairs with nothing. The second test asks pairing_key directly for its station, its
 * ordering and the rows that get no key.
 */
#include "desktop/pages/common/ack_pairing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace tandrel;
using desktop::acks::pair_acks;
using desktop::acks::pairing_key;

// An empty source leaves m.source unset instead of storing an empty string. The case without a
// source depends on this: such a request accepts an ack addressed to me-2, which a request from
// "me" refuses.
ConversationMessage request(std::string id, std::string dest, DirectedCommand c = DirectedCommand::Alert,
                            DeliveryState d = DeliveryState::sent, std::string source = "me") {
  ConversationMessage m;
  m.id = std::move(id);
  m.dest = std::move(dest);
  if (!source.empty()) m.source = std::move(source);
  m.command = c;
  m.delivery = d;
  return m;
}

// dest stays unset, so a default ack names no own address and still pairs with a request from
// "me".
ConversationMessage ack(std::string id, std::string source, std::string body = "ack") {
  ConversationMessage m;
  m.id = std::move(id);
  m.incoming = true;
  m.source = std::move(source);
  m.body = std::move(body);
  return m;
}

// acknowledged holds ids of requests and acks holds ids of the answering rows; both empty means
// nothing may pair.
struct PairCase {
  const char* name;
  std::vector<ConversationMessage> rows;
  std::set<std::string> acknowledged;
  std::set<std::string> acks;
};

std::vector<PairCase> pairCases() {
  // A relayed ack is matched by relayed_from, ignoring case, and not by its source: this one comes
  // from relay1 and pairs with the request to q2bbb, while the next has the fitting source but the
  // wrong origin and does not.
  auto relayed = ack("a1", "relay1");
  relayed.relayed_from = "Q2BBB";
  auto relayedWrong = ack("a1", "q2bbb");
  relayedWrong.relayed_from = "other";
  auto toOther = ack("a1", "q2bbb");
  toOther.dest = "me-2";
  // Addresses are compared trimmed and without case, so " ME " equals "me", while me-2 above
  // counts as a different address.
  auto toMe = ack("a1", "q2bbb");
  toMe.dest = " ME ";
  auto onAx = ack("a1", "q2bbb");
  onAx.transport_kind = transport::LinkTransportKind::ax25;
  auto withCommand = ack("a1", "q2bbb");
  withCommand.command = DirectedCommand::Alert;
  auto plain = request("r1", "q2bbb", DirectedCommand::None);
  std::vector<PairCase> cases = {
      {"request then ACK", {request("r1", "Q2BBB"), ack("a1", "q2bbb", " ACK ")}, {"r1"}, {"a1"}},
      {"mailbox write and wake wait too",
       {request("r1", "q2bbb", DirectedCommand::MailboxWrite), ack("a1", "q2bbb"),
        request("r2", "q3ccc", DirectedCommand::Wake), ack("a2", "q3ccc")},
       {"r1", "r2"},
       {"a1", "a2"}},
      {"two requests, one ack: the newer", {request("r1", "q2bbb"), request("r2", "q2bbb"), ack("a1", "q2bbb")},
       {"r2"}, {"a1"}},
      {"one request, two acks: the first", {request("r1", "q2bbb"), ack("a1", "q2bbb"), ack("a2", "q2bbb")},
       {"r1"}, {"a1"}},
      {"ack before the request", {ack("a1", "q2bbb"), request("r1", "q2bbb")}, {}, {}},
      {"relayed ack pairs by its origin", {request("r1", "q2bbb"), relayed}, {"r1"}, {"a1"}},
      {"relayed ack from another origin", {request("r1", "q2bbb"), relayedWrong}, {}, {}},
      {"ack to another own address", {request("r1", "q2bbb"), toOther}, {}, {}},
      {"ack to the request's own address", {request("r1", "q2bbb"), toMe}, {"r1"}, {"a1"}},
      {"ack on another waveform", {request("r1", "q2bbb"), onAx}, {}, {}},
      {"a received command is no ack", {request("r1", "q2bbb"), withCommand}, {}, {}},
      {"acked word must stand alone", {request("r1", "q2bbb"), ack("a1", "q2bbb", "acked")}, {}, {}},
      {"plain chat never waits", {plain, ack("a1", "q2bbb")}, {}, {}},
      {"request without a source pairs any ack", {request("r1", "q2bbb", DirectedCommand::Alert,
                                                          DeliveryState::sent, ""), toOther},
       {"r1"}, {"a1"}},
  };
  // In these states the request is not open to an ack, so a row that would otherwise fit stays
  // unpaired too.
  for (auto d : {DeliveryState::queued, DeliveryState::waiting, DeliveryState::transmitting,
                 DeliveryState::in_flight, DeliveryState::failed, DeliveryState::cancelled}) {
    cases.push_back({"undelivered request never waits",
                     {request("r1", "q2bbb", DirectedCommand::Alert, d), ack("a1", "q2bbb")}, {}, {}});
  }
  for (auto d : {DeliveryState::partly_delivered, DeliveryState::delivered, DeliveryState::held}) {
    cases.push_back({"delivered states wait", {request("r1", "q2bbb", DirectedCommand::Alert, d), ack("a1", "q2bbb")},
                     {"r1"}, {"a1"}});
  }
  return cases;
}

TEST(AckPairing, PairsRequestsWithTheirAcks) {
  for (const auto& c : pairCases()) {
    SCOPED_TRACE(c.name);
    std::vector<SlotMessage> rows;
    // The result holds sets of ids, so the order in which pairs are found does not show, only
    // which rows were used.
    for (const auto& m : c.rows) rows.push_back({0, m});
    const auto p = pair_acks(rows);
    EXPECT_EQ(p.acknowledgedIds, c.acknowledged);
    EXPECT_EQ(p.ackIds, c.acks);
  }
}

TEST(AckPairing, KeysOrderByWaveformThenStation) {
  const auto fsq = pairing_key(request("r1", " Q2BBB "));
  ASSERT_TRUE(fsq.has_value());
  EXPECT_EQ(fsq->station, "q2bbb");
  // Station "a" sorts before "q2bbb" as text, so the FSQ key can come first only if the waveform
  // is compared before the station.
  auto axRow = request("r2", "a");
  axRow.transport_kind = transport::LinkTransportKind::ax25;
  const auto ax = pairing_key(axRow);
  ASSERT_TRUE(ax.has_value());
  EXPECT_TRUE(*fsq < *ax);
  EXPECT_FALSE(pairing_key(ack("a", "x", "hello")).has_value());
  auto noSource = ack("a", "x");
  noSource.source.reset();
  EXPECT_FALSE(pairing_key(noSource).has_value());
}

}  // namespace
