/*
 * Builds an outbound message by sorting a chat command into broadcast, group or directed. The
 * broadcast flag wins over whatever destination is given, a destination that forms a valid group
 * name comes next, and the rest is directed. That choice then settles the service kind, the route
 * and the delivery mode.
 */
#include "core/runtimes/ax_chat_plan.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ax25/tdn2_packet.h"
#include "core/station/group_name.h"

namespace tandrel {
namespace {

// Raises ASCII letters only, whatever the locale, so "ab-7" becomes "AB-7".
std::string ax_plan_raised(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

AxChatPlan plan_ax_chat(const ZvkChatCommand& command, transport::Ax25DeliveryMode default_delivery,
                        std::uint64_t request_id) {
  using transport::Ax25DeliveryMode;
  using transport::ServiceKind;
  AxChatPlan plan;
  transport::OutboundMessage& m = plan.message;
  m.message_type = 1;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(command.text.begin(), command.text.end());

  std::string lowered_destination;
  if (command.broadcast) {
    m.destination = "allcall";
  } else {
    lowered_destination = lowered(command.destination);
    // Tested in lower case, so a group name is recognised however it was typed.
    if (transport::ax25::valid_tdn2_group_name(lowered_destination)) {
      plan.group = true;
      m.destination = lowered_destination;
    } else {
      m.destination = ax_plan_raised(command.destination);
    }
  }
  m.flag = command.broadcast;
  m.delivery = command.broadcast ? ServiceKind::broadcast_chat
               : plan.group      ? ServiceKind::group_message
                                 : ServiceKind::directed_chat;

  transport::Ax25OutboundMetadata meta;
  meta.message_id = request_id;
  meta.local_only = command.local_only;
  if (plan.group) meta.group = lowered_destination;
  // A route is kept for directed chats only; for the other kinds it is silently left out.
  if (!command.broadcast && !plan.group && !command.route.empty()) meta.route = lowered(command.route);

  // These kinds go live even if the command asks for verified delivery, and plan.verified then
  // stays false.
  if (command.broadcast || plan.group) {
    meta.delivery = Ax25DeliveryMode::live;
  } else if (command.verified.has_value()) {
    meta.delivery = *command.verified ? Ax25DeliveryMode::verified : Ax25DeliveryMode::live;
    plan.verified = *command.verified;
  } else {
    meta.delivery = default_delivery;
    plan.verified = default_delivery == Ax25DeliveryMode::verified;
  }
  m.metadata = std::move(meta);
  return plan;
}

}  // namespace tandrel
