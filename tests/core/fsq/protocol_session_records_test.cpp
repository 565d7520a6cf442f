/*
 * Pins down the plain records around the protocol session: the number behind each action type is
 * checked while compiling, and the values that a default-built request, action and options record
 * hold are checked at run time. No session is created or driven here.
 */
#include "core/fsq/protocol_session.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace tandrel {
namespace {

// The engine, the pages and the stores act on these numbers.
static_assert(static_cast<int>(ProtocolActionType::Prepare) == 0);
static_assert(static_cast<int>(ProtocolActionType::Transmit) == 1);
static_assert(static_cast<int>(ProtocolActionType::Finished) == 2);
static_assert(static_cast<int>(ProtocolActionType::Received) == 3);
static_assert(static_cast<int>(ProtocolActionType::Heard) == 4);
static_assert(static_cast<int>(ProtocolActionType::IdleInterval) == 5);
static_assert(static_cast<int>(ProtocolActionType::Alert) == 6);
static_assert(static_cast<int>(ProtocolActionType::SlotHop) == 7);
static_assert(static_cast<int>(ProtocolActionType::MailboxEntry) == 8);
static_assert(static_cast<int>(ProtocolActionType::LibraryRequest) == 9);
static_assert(static_cast<int>(ProtocolActionType::AutoReplyNote) == 10);
static_assert(static_cast<int>(ProtocolActionType::CapabilityPayload) == 11);
static_assert(static_cast<int>(ProtocolActionType::Postponed) == 12);
// An enumerator added ahead of this one without a value of its own shifts the later numbers and
// stops the build.
static_assert(static_cast<int>(ProtocolActionType::Wake) == 13);
// Without a virtual destructor, deleting a concrete session through a ProtocolSession pointer
// would be undefined behaviour.
static_assert(std::has_virtual_destructor_v<ProtocolSession>);
static_assert(std::is_abstract_v<ProtocolSession>);

// A request with nothing set is the bare sounding, and an action's frame
// defaults to "no destination, no command, no text".
TEST(ProtocolSessionRecords, DefaultsDescribeTheBareSounding) {
  const SendRequest sounding;
  EXPECT_FALSE(sounding.destination.has_value());
  EXPECT_TRUE(sounding.text.empty());
  EXPECT_EQ(sounding.command, DirectedCommand::None);
  // The OR is false only when all three flags are false, so one line covers them.
  EXPECT_FALSE(sounding.allcall || sounding.undirected || sounding.automatic);
  EXPECT_TRUE(sounding.route.hops.empty());
  EXPECT_FALSE(sounding.head.has_value());
  EXPECT_FALSE(sounding.local_only.has_value());

  const ProtocolAction action;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(action.frame, (OutboundFrame{"", ' ', "", std::nullopt}));
  // Only the '?' differs from the frame above, so this fails if equality stops comparing that
  // member.
  EXPECT_NE(action.frame, (OutboundFrame{"", '?', "", std::nullopt}));
}

// Unset options are the values the FSQ engine starts from.
TEST(ProtocolSessionRecords, SessionOptionDefaultsAreTheEngineStartingValues) {
  const FsqSessionOptions options;
  EXPECT_EQ(options.recent_window_s, 600);
  EXPECT_EQ(options.forget_after_s, 0);
  EXPECT_EQ(options.backoff_min_ms, 50);
  EXPECT_EQ(options.backoff_max_ms, 500);
  EXPECT_EQ(options.prepare_ms, 100);
  EXPECT_EQ(options.ptt_tail_ms, 100);
  EXPECT_EQ(options.idle_interval_s, 0);
  EXPECT_EQ(options.seed, 1u);
  EXPECT_EQ(options.max_messages, 256);
  EXPECT_EQ(options.receive_hold_ms, 4000);
}

}  // namespace
}  // namespace tandrel
