#include "core/station/conversation.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(Conversation, CancellableStates) {
  const bool cancellable[] = {true, true, false, false, false, false, false, false, false, true};
  for (std::uint32_t v = 0; v < 10; ++v) {
    EXPECT_EQ(delivery_state_can_cancel(static_cast<DeliveryState>(v)), cancellable[v]) << v;
  }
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

}  // namespace
}  // namespace tandrel
