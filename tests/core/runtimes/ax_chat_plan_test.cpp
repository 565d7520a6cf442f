// Planning an AX.25 chat from a service-session chat command: addressing
// form, delivery choice and which options travel.

#include "core/runtimes/ax_chat_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tandrel {
namespace {

using transport::Ax25DeliveryMode;
using transport::Ax25OutboundMetadata;
using transport::ServiceKind;

// Everything but destination and text keeps its default. An unset verified is not the same as
// false: unset follows the default delivery, false asks for live.
ZvkChatCommand chat(std::string to, std::string text = "hi") {
  ZvkChatCommand c;
  c.destination = std::move(to);
  c.text = std::move(text);
  return c;
}

// The command and default_delivery are the input and the other fields are what the plan must hold.
// delivery and group are read from the message's metadata, while plan_group and plan_verified are
// the flags on the plan itself.
struct PlanCase {
  const char* name;
  ZvkChatCommand command;
  Ax25DeliveryMode default_delivery;
  std::string destination;
  ServiceKind service;
  Ax25DeliveryMode delivery;
  std::string group;
  std::string route;
  bool plan_group;
  bool plan_verified;
};

// The rows fix an order of precedence: broadcast first, then a valid group name, then a directed
// chat. Only a directed chat keeps its route and lets the verified choice or the default decide
// the delivery.
TEST(AxChatPlan, AddressingAndDeliveryTable) {
  ZvkChatCommand broadcast = chat("n0call");
  // Station, route and verified are all filled in to show that broadcast overrides them: the plan
  // goes to allcall, live and without a route.
  broadcast.broadcast = true;
  broadcast.route = "RELAY1";
  broadcast.verified = true;
  // Route and verified are set so that the row proves both are dropped for a group.
  ZvkChatCommand group = chat("#Net-1");
  group.route = "relay1";
  group.verified = true;
  ZvkChatCommand routed = chat("n0call");
  // Case goes opposite ways here: the station is raised to N0CALL while the whole route is lowered
  // to relay1;relay2, with its separator kept.
  routed.route = "RELAY1;Relay2";
  ZvkChatCommand live_choice = chat("n0call");
  live_choice.verified = false;
  ZvkChatCommand verified_choice = chat("n0call");
  verified_choice.verified = true;
  ZvkChatCommand hash_only = chat("#");
  // '#' and 31 letters make 32 bytes, which is too long for a group. The name is then treated as a
  // station, so it is raised to upper case instead of lowered.
  ZvkChatCommand long_group = chat(std::string("#") + std::string(31, 'a'));
  ZvkChatCommand spaced = chat("# net");
  ZvkChatCommand at_group = chat("@Ops");
  // The escapes are the UTF-8 bytes of an accented letter. They must come through unchanged while
  // the ASCII letters around them change case, upwards in the destination and downwards in the
  // route.
  ZvkChatCommand foreign = chat("n0\xc3\xa9x");
  foreign.route = "R\xc3\x89LAY";

  const std::vector<PlanCase> cases = {
      {"broadcast outranks station, route and verified", broadcast, Ax25DeliveryMode::verified, "allcall",
       ServiceKind::broadcast_chat, Ax25DeliveryMode::live, "", "", false, false},
      {"group is lowered, live, without route", group, Ax25DeliveryMode::verified, "#net-1",
       ServiceKind::group_message, Ax25DeliveryMode::live, "#net-1", "", true, false},
      {"'@' group", at_group, Ax25DeliveryMode::automatic, "@ops", ServiceKind::group_message,
       Ax25DeliveryMode::live, "@ops", "", true, false},
      {"directed with a route", routed, Ax25DeliveryMode::automatic, "N0CALL", ServiceKind::directed_chat,
       Ax25DeliveryMode::automatic, "", "relay1;relay2", false, false},
      {"default automatic", chat("n0call"), Ax25DeliveryMode::automatic, "N0CALL", ServiceKind::directed_chat,
       Ax25DeliveryMode::automatic, "", "", false, false},
      {"default verified", chat("n0call"), Ax25DeliveryMode::verified, "N0CALL", ServiceKind::directed_chat,
       Ax25DeliveryMode::verified, "", "", false, true},
      {"explicit live outranks the default", live_choice, Ax25DeliveryMode::verified, "N0CALL",
       ServiceKind::directed_chat, Ax25DeliveryMode::live, "", "", false, false},
      {"explicit verified", verified_choice, Ax25DeliveryMode::live, "N0CALL", ServiceKind::directed_chat,
       Ax25DeliveryMode::verified, "", "", false, true},
      {"a lone '#' is no group", hash_only, Ax25DeliveryMode::live, "#", ServiceKind::directed_chat,
       Ax25DeliveryMode::live, "", "", false, false},
      {"32 bytes is no group", long_group, Ax25DeliveryMode::live, std::string("#") + std::string(31, 'A'),
       ServiceKind::directed_chat, Ax25DeliveryMode::live, "", "", false, false},
      {"a space is no group", spaced, Ax25DeliveryMode::live, "# NET", ServiceKind::directed_chat,
       Ax25DeliveryMode::live, "", "", false, false},
      {"only ASCII letters change case", foreign, Ax25DeliveryMode::live, "N0\xc3\xa9X", ServiceKind::directed_chat,
       Ax25DeliveryMode::live, "", "r\xc3\x89lay", false, false},
  };
  for (const PlanCase& c : cases) {
    const AxChatPlan plan = plan_ax_chat(c.command, c.default_delivery, 42);
    const transport::OutboundMessage& m = plan.message;
    EXPECT_EQ(m.destination, c.destination) << c.name;
    EXPECT_EQ(m.delivery, c.service) << c.name;
    // Compared with the command rather than a table column: the flag is set for a broadcast and
    // stays clear for a group.
    EXPECT_EQ(m.flag, c.command.broadcast) << c.name;
    EXPECT_EQ(m.message_type, 1) << c.name;
    EXPECT_EQ(plan.group, c.plan_group) << c.name;
    EXPECT_EQ(plan.verified, c.plan_verified) << c.name;
    const auto* meta = std::get_if<Ax25OutboundMetadata>(&m.metadata);
    // The lines below dereference meta, so a wrong metadata type has to end the test here.
    ASSERT_NE(meta, nullptr) << c.name;
    EXPECT_EQ(meta->delivery, c.delivery) << c.name;
    EXPECT_EQ(meta->group, c.group) << c.name;
    EXPECT_EQ(meta->route, c.route) << c.name;
    EXPECT_EQ(meta->message_id, 42u) << c.name;
    EXPECT_TRUE(meta->name.empty()) << c.name;
    EXPECT_EQ(meta->content_type, "application/octet-stream") << c.name;
    ASSERT_NE(m.payload, nullptr) << c.name;
    EXPECT_EQ(std::string(m.payload->begin(), m.payload->end()), c.command.text) << c.name;
  }
}

// local_only has three states, unset, false and true, and each must arrive as given. An id of 0 is
// also handed on unchanged, not replaced.
TEST(AxChatPlan, PayloadLocalOnlyAndIdPassThrough) {
  ZvkChatCommand c = chat("n0call", "");
  AxChatPlan plan = plan_ax_chat(c, Ax25DeliveryMode::live, 0);
  ASSERT_NE(plan.message.payload, nullptr) << "an empty text still has a buffer";
  EXPECT_TRUE(plan.message.payload->empty());
  const auto& meta = std::get<Ax25OutboundMetadata>(plan.message.metadata);
  EXPECT_EQ(meta.message_id, 0u);
  EXPECT_FALSE(meta.local_only.has_value());

  c.local_only = false;
  // Mixes a two-byte letter, a control byte and capitals, so that trimming, filtering or case
  // changes in the payload would show.
  c.text = std::string("caf\xc3\xa9 \x01 ABC", 10);
  plan = plan_ax_chat(c, Ax25DeliveryMode::live, 7);
  // A new reference is taken because plan was assigned anew, and meta was bound to the metadata of
  // the earlier plan.
  const auto& meta2 = std::get<Ax25OutboundMetadata>(plan.message.metadata);
  ASSERT_TRUE(meta2.local_only.has_value());
  EXPECT_FALSE(*meta2.local_only);
  EXPECT_EQ(std::string(plan.message.payload->begin(), plan.message.payload->end()), c.text)
      << "the payload is never altered";
  c.local_only = true;
  // Broadcast drops the route and the verified choice, as the table above shows, but local_only
  // must survive it.
  c.broadcast = true;
  EXPECT_EQ(std::get<Ax25OutboundMetadata>(plan_ax_chat(c, Ax25DeliveryMode::live, 7).message.metadata).local_only,
            std::optional<bool>(true));
}

}  // namespace
}  // namespace tandrel
