/*
 * Translates operator chat into the FSQ engine's send request or the AX.25 session's outbound
 * message, and reports the outcome in one common result. Other commands are turned away before the
 * engine, the session or the id source is touched.
 */
#include "core/runtimes/zvk_session_adapters.h"

#include <stdexcept>
#include <utility>

#include "core/runtimes/ax_chat_plan.h"
#include "core/station/group_name.h"
#include "core/station/message_route.h"

namespace tandrel {

namespace {

constexpr std::uint32_t kAdapterNotCarried = static_cast<std::uint32_t>(transport::TransportTransmitResult::not_carried);
constexpr std::uint32_t kAdapterRefused = static_cast<std::uint32_t>(transport::TransportTransmitResult::invalid);

ZvkSubmitResult adapter_not_carried() {
  ZvkSubmitResult r;
  r.status = kAdapterNotCarried;
  return r;
}

}  // namespace

SendRequest fsq_chat_send_request(const ZvkChatCommand& command) {
  SendRequest r;
  // A broadcast leaves the destination empty even if the command carries one; allcall marks it
  // instead.
  if (!command.broadcast) r.destination = lowered(command.destination);
  r.text = command.text;
  r.allcall = command.broadcast;
  if (!command.route.empty()) r.route = MessageRoute::from_wire(lowered(command.route));
  r.local_only = command.local_only;
  return r;
}

FsqServiceSessionAdapter::FsqServiceSessionAdapter(FsqEngine& engine, BearerCapabilities capabilities)
    : engine_(engine), capabilities_(std::move(capabilities)) {}

ZvkSubmitResult FsqServiceSessionAdapter::submit(const ZvkServiceCommand& command) {
  const auto* chat = std::get_if<ZvkChatCommand>(&command);
  if (chat == nullptr) return adapter_not_carried();
  ZvkSubmitResult r;
  r.message_id = engine_.send(fsq_chat_send_request(*chat));
  // The engine signals refusal with an empty message id, so the status is derived from it; 0 means
  // accepted.
  r.status = r.message_id.empty() ? kAdapterRefused : 0;
  return r;
}

// The event argument is left untouched, so a caller must look at it only after a true result.
bool FsqServiceSessionAdapter::poll_event(ZvkServiceEvent&) { return false; }

void FsqServiceSessionAdapter::tick(std::chrono::steady_clock::time_point) {}

AxServiceSessionAdapter::AxServiceSessionAdapter(Ax25ApplicationSession& session, BearerCapabilities capabilities,
                                                 transport::Ax25DeliveryMode default_delivery, IdSource next_id)
    : session_(session),
      capabilities_(std::move(capabilities)),
      default_delivery_(default_delivery),
      next_id_(std::move(next_id)) {
  // The member is tested, not the parameter, which has already been moved from. Failing here
  // spares submit a check before each call.
  if (!next_id_) throw std::invalid_argument("AxServiceSessionAdapter: a request-id source is required");
}

ZvkSubmitResult AxServiceSessionAdapter::submit(const ZvkServiceCommand& command) {
  const auto* chat = std::get_if<ZvkChatCommand>(&command);
  if (chat == nullptr) return adapter_not_carried();
  ZvkSubmitResult r;
  // The id is drawn only once the command is known to be chat, so other commands use up no number.
  // A chat the session then refuses has still spent its id.
  r.request_id = next_id_();
  AxChatPlan plan = plan_ax_chat(*chat, default_delivery_, r.request_id);
  // Group and verified describe the plan's choice and are filled in whatever the session answers;
  // the status below is the session's own result code as a number.
  r.group = plan.group;
  r.verified = plan.verified;
  r.status = static_cast<std::uint32_t>(session_.submit_outbound(std::move(plan.message)));
  return r;
}

bool AxServiceSessionAdapter::poll_event(ZvkServiceEvent&) { return false; }

void AxServiceSessionAdapter::tick(std::chrono::steady_clock::time_point) {}

}  // namespace tandrel
