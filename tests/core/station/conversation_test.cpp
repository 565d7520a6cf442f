/*
 * Checks which delivery states still allow a cancel, when two pieces of route evidence are equal,
 * and how proof about a relayed message survives a later write of the same row.
 * keep_route_evidence takes the row about to be written and the row already stored, carries proven
 * progress from the stored one into the new one, and returns whether it changed anything. The
 * tests build bare rows with routedRow, raise copies of them to carried and then confirmed, and
 * write bare rows over them.
 */
#include "core/station/conversation.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(Conversation, CancellableStates) {
  // Indexed by the numeric value of DeliveryState: states 0, 1 and 9 can be cancelled. Inserting
  // or reordering enumerators shifts the meaning of this table.
  const bool cancellable[] = {true, true, false, false, false, false, false, false, false, true};
  for (std::uint32_t v = 0; v < 10; ++v) {
    EXPECT_EQ(delivery_state_can_cancel(static_cast<DeliveryState>(v)), cancellable[v]) << v;
  }
  // A value past the ten states in the table must be refused too.
  EXPECT_FALSE(delivery_state_can_cancel(static_cast<DeliveryState>(12)));
}

TEST(Conversation, RouteEvidenceEquality) {
  RouteEvidence a{RouteEvidenceKind::hx48_relay_heard, 2, 0, 0, 100, std::nullopt};
  RouteEvidence b = a;
  EXPECT_EQ(a, b);
  b.delivered_at_ms = 0;  // present zero is not absent
  EXPECT_NE(a, b);
  b = a;
  b.end_to_end = 1;
  EXPECT_NE(a, b);
}

// A sent row through a relay, as the sessions write it: no evidence yet.
ConversationMessage routedRow(const char* dest, const char* via) {
  ConversationMessage m;
  m.id = "r1";
  m.dest = std::string(dest);
  m.relay_via = std::string(via);
  m.relay_progress = 1;
  m.delivery = DeliveryState::sent;
  return m;
}

TEST(Conversation, ALaterWriteKeepsWhatTheRouteEvidenceProved) {
  const WallTime carriedAt{std::chrono::seconds(1000)};
  const WallTime deliveredAt{std::chrono::seconds(1200)};
  ConversationMessage carried = routedRow("w1aw", "k1abc");
  carried.relay_progress = 2;
  carried.carried_evidence = RouteEvidenceKind::relay_overheard;
  carried.carried_at = carriedAt;
  // Built on carried, so this row holds both proofs: the carriage at 1000 s and the receipt at
  // 1200 s.
  ConversationMessage confirmed = carried;
  confirmed.end_to_end = 1;
  confirmed.delivered_evidence = RouteEvidenceKind::destination_receipt;
  confirmed.delivered_at = deliveredAt;
  confirmed.delivery = DeliveryState::delivered;
  // Marked delivered with no receipt evidence, which is what separates this row from confirmed.
  ConversationMessage arqDelivered = routedRow("w1aw", "k1abc");
  arqDelivered.delivery = DeliveryState::delivered;
  struct Case {
    const char* name;
    ConversationMessage stored;
    ConversationMessage next;
    bool changed;
    std::uint32_t progress;
    std::uint32_t endToEnd;
    DeliveryState delivery;
  };
  ConversationMessage incomingStored = carried;
  incomingStored.incoming = true;
  ConversationMessage incomingNext = routedRow("w1aw", "k1abc");
  incomingNext.incoming = true;
  // The last three columns describe the row after the merge. In the first case the stored progress
  // 2 replaces the bare row's 1 while delivery stays sent; in the third the receipt also lifts
  // sent to delivered. A different relay, destination or direction leaves the new row at 1.
  const Case cases[] = {
      {"carried stays", carried, routedRow("w1aw", "k1abc"), true, 2, 0, DeliveryState::sent},
      {"names compared without case", carried, routedRow("W1AW", "K1ABC"), true, 2, 0, DeliveryState::sent},
      {"confirmed stays, and delivered", confirmed, routedRow("w1aw", "k1abc"), true, 2, 1, DeliveryState::delivered},
      {"another route proves nothing of this one", carried, routedRow("w1aw", "n0call"), false, 1, 0,
       DeliveryState::sent},
      {"another destination", confirmed, routedRow("k2xyz", "k1abc"), false, 1, 0, DeliveryState::sent},
      {"received rows are not sent ones", incomingStored, incomingNext, false, 1, 0, DeliveryState::sent},
      {"a delivery without a receipt is the writer's to say", arqDelivered, routedRow("w1aw", "k1abc"), false, 1, 0,
       DeliveryState::sent},
      {"nothing to keep", routedRow("w1aw", "k1abc"), routedRow("w1aw", "k1abc"), false, 1, 0, DeliveryState::sent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationMessage next = c.next;
    EXPECT_EQ(keep_route_evidence(next, c.stored), c.changed);
    EXPECT_EQ(next.relay_progress, c.progress);
    EXPECT_EQ(next.end_to_end, c.endToEnd);
    EXPECT_EQ(next.delivery, c.delivery);
    if (c.progress == 2 && c.changed) {
      EXPECT_EQ(next.carried_evidence, RouteEvidenceKind::relay_overheard);
      ASSERT_TRUE(next.carried_at.has_value());
      EXPECT_EQ(*next.carried_at, carriedAt);
    }
    if (c.endToEnd == 1) {
      EXPECT_EQ(next.delivered_evidence, RouteEvidenceKind::destination_receipt);
      ASSERT_TRUE(next.delivered_at.has_value());
      EXPECT_EQ(*next.delivered_at, deliveredAt);
    }
  }
  // What the writer itself proved is its own: a newer carriage is kept.
  ConversationMessage newer = carried;
  newer.carried_evidence = RouteEvidenceKind::tdn2_relay_heard;
  newer.carried_at = WallTime{std::chrono::seconds(1100)};
  EXPECT_FALSE(keep_route_evidence(newer, carried));
  EXPECT_EQ(newer.carried_evidence, RouteEvidenceKind::tdn2_relay_heard);
}

}  // namespace
}  // namespace tandrel
