#include "core/fsq/fsq_protocol_session.h"

#include <deque>
#include <utility>

namespace tandrel {

struct FsqProtocolSession::Impl {
  explicit Impl(FsqSessionOptions o) : options(std::move(o)) {}

  FsqSessionOptions options;
  TxPhase phase = TxPhase::Idle;
  std::deque<ProtocolAction> actions;
};

FsqProtocolSession::FsqProtocolSession(FsqSessionOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FsqProtocolSession::~FsqProtocolSession() = default;
FsqProtocolSession::FsqProtocolSession(FsqProtocolSession&&) noexcept = default;
FsqProtocolSession& FsqProtocolSession::operator=(FsqProtocolSession&&) noexcept = default;

void FsqProtocolSession::ingest(const transport::InboundMessage&, TimePoint) {}
void FsqProtocolSession::ingest_monitor(const transport::MonitorEvent&, TimePoint) {}
void FsqProtocolSession::observe_channel(const ChannelObservation&) {}
std::string FsqProtocolSession::enqueue(const SendRequest&) { return {}; }
bool FsqProtocolSession::cancel(std::string_view) { return false; }
void FsqProtocolSession::tick(TimePoint) {}
SessionSnapshot FsqProtocolSession::snapshot() const { return {}; }

std::optional<ProtocolAction> FsqProtocolSession::poll_action() {
  if (impl_->actions.empty()) return std::nullopt;
  ProtocolAction action = std::move(impl_->actions.front());
  impl_->actions.pop_front();
  return action;
}

void FsqProtocolSession::set_ptt_tail(std::chrono::milliseconds) {}
void FsqProtocolSession::notify_transmit_complete(TimePoint) {}
void FsqProtocolSession::notify_transmit_refused(TimePoint) {}
void FsqProtocolSession::abort_transmission(TimePoint) {}
TxPhase FsqProtocolSession::tx_phase() const { return impl_->phase; }

void FsqProtocolSession::note_calibrated_snr(std::optional<double>, bool) {}
void FsqProtocolSession::note_heard(const transport::InboundMessage&, TimePoint) {}
void FsqProtocolSession::note_overheard(std::string_view, bool, TimePoint) {}
std::optional<HeardStation> FsqProtocolSession::heard(std::string_view) const { return std::nullopt; }
void FsqProtocolSession::adopt_heard(const FsqProtocolSession&) {}
bool FsqProtocolSession::receive_active(TimePoint) const { return false; }
bool FsqProtocolSession::busy(TimePoint) const { return false; }

std::uint64_t FsqProtocolSession::heard_dropped() const { return 0; }
std::uint64_t FsqProtocolSession::messages_dropped() const { return 0; }
std::uint64_t FsqProtocolSession::snapshot_revision() const { return 0; }

}  // namespace tandrel
