/*
 * Couples a KISS frame link to an AX.25 application session and gates what may leave for the TNC.
 * Received bytes go into the link, tick services the session's endpoint and drains its events, and
 * frames leave through begin_kiss_output under a token that is later confirmed or failed. The
 * inhibit flag kept here is mirrored to the session as its transmit permission, so the two must
 * change together.
 */
#include "core/runtimes/ax25_kiss_runtime.h"

#include <utility>

namespace tandrel {

namespace {

Ax25ApplicationSessionOptions kiss_runtime_session_options(const Ax25KissRuntimeOptions& o) {
  Ax25ApplicationSessionOptions s;
  s.max_queued_events = o.max_queued_events;
  s.endpoint = o.endpoint;
  s.station_actions = o.station_actions;
  s.station_action_profile = o.station_action_profile;
  return s;
}

// The allowance reaches the link before the session is built, so the
// endpoint's file-transfer timers, read at its construction, get it too.
link::ax25::IAx25FrameLink& kiss_runtime_link_with_allowance(link::ax25::KissFrameLink& link,
                                                            std::chrono::milliseconds allowance) {
  link.set_transmit_handover_allowance(allowance);
  return link;
}

}  // namespace

// Member order matters: the link is built from options and the session borrows the link, so they
// are built in this order and destroyed in reverse. The initialisers read the member options
// because o has already been moved from.
struct Ax25KissRuntime::Impl {
  explicit Impl(Ax25KissRuntimeOptions o)
      : options(std::move(o)),
        link(options.kiss_port, options.channel_access_mode),
        session(kiss_runtime_link_with_allowance(link, options.transmit_handover_allowance),
                kiss_runtime_session_options(options)) {}

  Ax25KissRuntimeOptions options;
  link::ax25::KissFrameLink link;
  Ax25ApplicationSession session;
  bool transmit_inhibited = false;
};

Ax25KissRuntime::Ax25KissRuntime(Ax25KissRuntimeOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Ax25KissRuntime::~Ax25KissRuntime() = default;

void Ax25KissRuntime::feed_kiss_bytes(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) impl_->link.feed_bytes(bytes);
}

bool Ax25KissRuntime::begin_kiss_output(link::ax25::KissBuffer& out, std::uint64_t& token) {
  if (impl_->transmit_inhibited) {
    // Each poll while inhibited also empties the queue, so frames do not pile up until
    // transmitting is allowed again.
    impl_->link.discard_queued_output();
    return false;
  }
  return impl_->link.begin_output(out, token);
}

void Ax25KissRuntime::confirm_kiss_output(std::uint64_t token) { impl_->link.complete_output(token); }

void Ax25KissRuntime::fail_kiss_output(std::uint64_t token, link::ax25::KissLinkFailure failure) {
  impl_->link.fail_output(token, failure);
}

void Ax25KissRuntime::set_connection_state(link::ax25::KissConnectionState state, SteadyTime now) {
  using link::ax25::KissConnectionState;
  // Read before the new state overwrites it, because the cleanup below runs only on a change away
  // from connected. Going from disconnected to disconnected returns early.
  const KissConnectionState previous = impl_->link.connection_state();
  impl_->link.set_connection_state(state);
  if (previous != KissConnectionState::connected || state == KissConnectionState::connected) return;
  impl_->session.fail_active_operations("KISS TNC disconnected", false);
  impl_->session.cancel_pending_station_actions();
  impl_->session.drain_events(now);
}

link::ax25::KissConnectionState Ax25KissRuntime::connection_state() const { return impl_->link.connection_state(); }

void Ax25KissRuntime::set_transmit_inhibited(bool inhibited) {
  // Only a real change from inhibited to permitted discards, and it does so before permission
  // returns, so nothing queued meanwhile goes out late. Repeating false leaves the queue alone.
  if (impl_->transmit_inhibited && !inhibited) impl_->link.discard_queued_output();
  impl_->transmit_inhibited = inhibited;
  impl_->session.set_transmit_permitted(!inhibited);
}

bool Ax25KissRuntime::transmit_inhibited() const { return impl_->transmit_inhibited; }

void Ax25KissRuntime::emergency_stop(SteadyTime now) {
  // The gate closes before the queue is emptied, and it stays closed until
  // set_transmit_inhibited(false).
  impl_->transmit_inhibited = true;
  impl_->session.set_transmit_permitted(false);
  impl_->link.discard_queued_output();
  impl_->session.fail_active_operations("emergency stop", false);
  impl_->session.cancel_pending_station_actions();
  impl_->session.withdraw_capability_questions(true);
  impl_->session.drain_events(now);
}

void Ax25KissRuntime::tick(SteadyTime now) {
  // Servicing comes first so that events it raises are drained in the same tick.
  impl_->session.service_endpoint(now);
  impl_->session.drain_events(now);
}

Ax25ApplicationSession& Ax25KissRuntime::session() { return impl_->session; }
const Ax25ApplicationSession& Ax25KissRuntime::session() const { return impl_->session; }

link::ax25::FrameLinkCapabilities Ax25KissRuntime::link_capabilities() const { return impl_->link.capabilities(); }

Ax25KissRuntimeStats Ax25KissRuntime::runtime_stats() const {
  Ax25KissRuntimeStats s;
  s.connection_state = impl_->link.connection_state();
  s.link_stats = impl_->link.runtime_stats();
  s.session_stats = impl_->session.stats();
  return s;
}

}  // namespace tandrel
