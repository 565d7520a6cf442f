// Rig-control answers from outside processes. A loopback rigctld stand-in
// answers each command line the controller sends with the next fuzzed
// reply (replies are separated by NUL bytes in the input); when the
// controller waits for more, it gets the next reply too, and when the
// replies run out the connection closes, so no wait lasts. The controller
// connects, polls, tunes, keys and reads back. The same input also goes to
// flrig's number reader.
//
// Checked: whatever rigctld answers, the readings the controller keeps are
// in range (a frequency above zero, a passband not below zero, finite levels); flrig's
// reader gives only values up to its limit that read back the same.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/rig/flrig_controller.h"
#include "core/rig/rigctld_controller.h"
#include "core/rig/tcp_socket.h"

namespace {

using namespace std::chrono_literals;

class RigScriptServer {
 public:
  RigScriptServer() {
    listener_.listen(0);
    thread_ = std::thread([this] { run(); });
  }
  ~RigScriptServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void set_script(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    next_ = 0;
  }

 private:
  bool send_next(tandrel::TcpSocket& peer) {
    std::string reply;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= replies_.size()) return false;
      reply = replies_[next_++];
    }
    return peer.write_all(reply, 200ms);
  }

  void run() {
    while (!stop_) {
      tandrel::TcpSocket peer = listener_.accept(20ms);
      if (!peer.valid()) continue;
      std::string buffer;
      bool answered = false;
      while (!stop_) {
        const auto r = peer.read_some(buffer, 3ms);
        if (r == tandrel::TcpSocket::ReadResult::failure) break;
        const std::size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
          buffer.erase(0, lf + 1);
          answered = true;
          if (!send_next(peer)) break;
        } else if (answered && r == tandrel::TcpSocket::ReadResult::nothing) {
          // The controller is still waiting for the rest of an answer.
          if (!send_next(peer)) break;
        }
      }
      peer.close();
    }
  }

  tandrel::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  std::thread thread_;
};

void rig_check_state(const tandrel::RigState& s) {
  if (s.frequency_hz && !(std::isfinite(*s.frequency_hz) && *s.frequency_hz > 0.0)) __builtin_trap();
  if (s.passband_hz && *s.passband_hz < 0) __builtin_trap();
  if (s.power_fraction && !std::isfinite(*s.power_fraction)) __builtin_trap();
  if (s.swr && !std::isfinite(*s.swr)) __builtin_trap();
}

void rig_check_flrig_number(std::string_view text) {
  const auto v = tandrel::flrig_parse_int(text);
  if (!v) return;
  if (*v > 100000000 || *v < -100000000) __builtin_trap();
  if (tandrel::flrig_parse_int(std::to_string(*v)) != v) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rig_check_flrig_number(input);
  std::vector<std::string> replies;
  for (std::size_t at = 0; at <= input.size() && replies.size() < 64;) {
    const std::size_t nul = input.find('\0', at);
    const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
    replies.emplace_back(input.substr(at, end - at));
    rig_check_flrig_number(replies.back());
    at = end + 1;
  }
  static RigScriptServer server;
  server.set_script(std::move(replies));

  tandrel::RigConfig config;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.poll_period = 250ms;
  // While connecting, a PTT that reads as unavailable is probed again after
  // quarter-second pauses; the host's preemption skips those, keeping runs quick.
  auto connecting = std::make_shared<bool>(true);
  config.preempt = [connecting] { return *connecting; };
  tandrel::RigctldController rig(config);
  const bool connected = rig.connect();
  *connecting = false;
  if (!connected) {
    rig_check_state(rig.state());
    return 0;
  }
  rig_check_state(rig.state());
  const std::uint8_t plan = size > 0 ? static_cast<std::uint8_t>(data[0]) : 0;
  rig.poll(std::chrono::steady_clock::now());
  rig_check_state(rig.state());
  if (plan & 1) (void)rig.set_frequency(7074000.0);
  if (plan & 2) (void)rig.set_mode("PKTUSB", 3000);
  if (plan & 4) {
    (void)rig.set_ptt(true);
    (void)rig.read_ptt();
    (void)rig.set_ptt(false);
  }
  if (plan & 8) (void)rig.set_power_fraction(0.5);
  rig.poll(std::chrono::steady_clock::now());
  rig_check_state(rig.state());
  (void)rig.describe();
  return 0;
}
