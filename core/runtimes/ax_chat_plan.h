#pragma once

// Turns one chat command of the service-session interface into the message
// the AX.25 application session accepts. Pure: it refuses nothing; the
// session and its endpoint judge the message when it is submitted.

#include <cstdint>

#include "core/station/service_session.h"
#include "core/station/transport_messages.h"

namespace tandrel {

struct AxChatPlan {
  transport::OutboundMessage message;
  bool group = false;     // the destination was taken as a group name
  bool verified = false;  // planned with verified delivery
};

// `default_delivery` applies only when the command leaves `verified` open;
// `request_id` becomes the metadata's message id unchanged (0: numbered later).
AxChatPlan plan_ax_chat(const ZvkChatCommand& command, transport::Ax25DeliveryMode default_delivery,
                        std::uint64_t request_id);

}  // namespace tandrel
