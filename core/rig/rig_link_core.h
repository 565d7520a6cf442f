#pragma once

#include <chrono>
#include <string>

#include "core/rig/rig_controller.h"
#include "core/rig/tcp_socket.h"

namespace tandrel {

// What the flrig and rigctld controllers share: the configuration, the one
// TCP link with its receive buffer, the readings and the reconnect back-off.
struct RigLinkCore {
  using Clock = std::chrono::steady_clock;

  RigConfig config;
  TcpSocket socket;
  std::string rx_buffer;
  RigCapabilities capabilities;
  RigState state;
  bool transmitting = false;
  bool releasing = false;
  Clock::time_point next_poll{};
  Clock::time_point retry_at{};
  std::chrono::milliseconds backoff{1000};

  RigLinkCore(RigConfig c, std::uint16_t default_port) : config(std::move(c)), default_port_(default_port) {
    config.poll_period = effective_poll_period(config.poll_period);
  }

  std::uint16_t port() const { return config.port == 0 ? default_port_ : config.port; }
  bool cancelled() const { return !releasing && config.stop && config.stop->load(std::memory_order_acquire); }
  bool preempted() const { return config.preempt && config.preempt(); }
  // Polls are skipped (and so are reconnects) while transmitting, if asked.
  bool paused_for_transmit() const { return transmitting && !config.poll_while_transmitting; }

  void schedule_retry() {
    retry_at = Clock::now() + backoff;
    backoff = next_rig_backoff(backoff);
  }

  void drop_link() {
    socket.close();
    rx_buffer.clear();
    state.link = RigLinkState::disconnected;
  }

  void note_transport_failure(std::string text) {
    state.last_error = std::move(text);
    drop_link();
    state.forget_readings();
    schedule_retry();
  }

  // True when bytes wait that no request asked for (also after a poll that
  // costs nothing when nothing waits).
  bool stale_bytes() {
    if (!rx_buffer.empty()) return true;
    (void)socket.read_some(rx_buffer, std::chrono::milliseconds(0));
    return !rx_buffer.empty();
  }

  // The start of both connects, after the state was reset to connecting:
  // gives up while stopping, opens the TCP link and tells why it could not.
  bool open_link(const std::string& backend) {
    if (cancelled()) {
      state.link = RigLinkState::disconnected;
      return false;
    }
    if (!socket.connect(config.host, port(), std::chrono::milliseconds(2000))) {
      state.link = RigLinkState::disconnected;
      state.last_error = "cannot reach " + backend + " at " + config.host + ":" + std::to_string(port()) + " — " +
                         socket.last_error();
      schedule_retry();
      return false;
    }
    if (cancelled()) {
      drop_link();
      return false;
    }
    return true;
  }

  std::string describe(const std::string& backend) const {
    return describe_rig_link(backend + " at " + config.host + ":" + std::to_string(port()), state);
  }

 private:
  std::uint16_t default_port_;
};

}  // namespace tandrel
