#pragma once

// The service-session face of the FSQ engine and of the AX.25 application
// session. They carry operator chat and nothing else: every other command is
// answered "not carried" (2), and the hub takes events from the engine and the
// session directly, never through an adapter.

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/send_request.h"
#include "core/runtimes/ax25_application_session.h"
#include "core/runtimes/bearer_capabilities.h"
#include "core/station/service_session.h"

namespace tandrel {

// The FSQ request for a chat command: lower-cased destination (none for a
// broadcast), lower-cased route split at ';', text and local-only choice as given.
SendRequest fsq_chat_send_request(const ZvkChatCommand& command);

class FsqServiceSessionAdapter final : public IZvkServiceSession {
 public:
  // The engine must outlive the adapter.
  FsqServiceSessionAdapter(FsqEngine& engine, BearerCapabilities capabilities);

  ZvkSubmitResult submit(const ZvkServiceCommand& command) override;
  bool poll_event(ZvkServiceEvent& event) override;
  void tick(std::chrono::steady_clock::time_point now) override;
  const BearerCapabilities& bearer_capabilities() const override { return capabilities_; }

 private:
  FsqEngine& engine_;
  BearerCapabilities capabilities_;
};

class AxServiceSessionAdapter final : public IZvkServiceSession {
 public:
  using IdSource = std::function<std::uint64_t()>;

  // The session must outlive the adapter. `next_id` gives one request id per
  // chat; the hub numbers its AX.25 file sends from the same counter. Throws
  // std::invalid_argument without it.
  AxServiceSessionAdapter(Ax25ApplicationSession& session, BearerCapabilities capabilities,
                          transport::Ax25DeliveryMode default_delivery, IdSource next_id);

  ZvkSubmitResult submit(const ZvkServiceCommand& command) override;
  bool poll_event(ZvkServiceEvent& event) override;
  void tick(std::chrono::steady_clock::time_point now) override;
  const BearerCapabilities& bearer_capabilities() const override { return capabilities_; }

 private:
  Ax25ApplicationSession& session_;
  BearerCapabilities capabilities_;
  transport::Ax25DeliveryMode default_delivery_;
  IdSource next_id_;
};

}  // namespace tandrel
