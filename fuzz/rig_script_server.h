#pragma once

// Shared by the rig-control targets: a loopback stand-in for the program
// the controller talks to. It answers each whole request the controller
// sends with the next scripted reply, and when the replies run out the
// connection closes, so no wait lasts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/rig/rig_controller.h"
#include "core/rig/tcp_socket.h"

namespace keldrin::fuzz {

using namespace std::chrono_literals;

class RigScriptServer {
 public:
  // `framer` gives the length of the first whole request in what the
  // controller wrote so far, or 0 while it is still incomplete. Without
  // `push_while_waiting` only requests are answered, and a reply marked to
  // close ends the connection after it (a controller waiting on a reply
  // cut short then sees the close instead of its timeout).
  RigScriptServer(std::function<std::size_t(const std::string&)> framer, bool push_while_waiting)
      : framer_(std::move(framer)), push_while_waiting_(push_while_waiting) {
    listener_.listen(0);
    thread_ = std::thread([this] { run(); });
  }
  ~RigScriptServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  void set_script(std::vector<std::string> replies, std::vector<bool> close_after = {}) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    close_after_ = std::move(close_after);
    next_ = 0;
  }

 private:
  // False when the connection is to end.
  bool send_next(tandrel::TcpSocket& peer) {
    std::string reply;
    bool close = false;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= replies_.size()) return false;
      close = next_ < close_after_.size() && close_after_[next_];
      reply = replies_[next_++];
    }
    return peer.write_all(reply, 200ms) && !close;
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
        const std::size_t whole = framer_(buffer);
        if (whole != 0) {
          buffer.erase(0, whole);
          answered = true;
          if (!send_next(peer)) break;
        } else if (push_while_waiting_ && answered && r == tandrel::TcpSocket::ReadResult::nothing) {
          // The controller is still waiting for the rest of an answer.
          if (!send_next(peer)) break;
        }
      }
      peer.close();
    }
  }

  std::function<std::size_t(const std::string&)> framer_;
  bool push_while_waiting_;
  tandrel::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::vector<bool> close_after_;
  std::size_t next_ = 0;
  std::thread thread_;
};

// A request of one line (rigctld's commands).
inline std::size_t rig_script_line(const std::string& buffer) {
  const std::size_t lf = buffer.find('\n');
  return lf == std::string::npos ? 0 : lf + 1;
}

// An HTTP request: its head and as many body bytes as its Content-Length says.
inline std::size_t rig_script_http(const std::string& buffer) {
  const std::size_t head = buffer.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t length = 0;
  for (std::size_t at = 0; at < head;) {
    const std::size_t eol = std::min(buffer.find("\r\n", at), head);
    std::string line = buffer.substr(at, eol - at);
    for (char& c : line) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (line.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    at = eol + 2;
  }
  const std::size_t whole = head + 4 + length;
  return buffer.size() >= whole ? whole : 0;
}

// The replies of a script: NUL bytes between them, at most 64.
inline std::vector<std::string> rig_script_replies(std::string_view input) {
  std::vector<std::string> replies;
  for (std::size_t at = 0; at <= input.size() && replies.size() < 64;) {
    const std::size_t nul = input.find('\0', at);
    const std::size_t end = nul == std::string_view::npos ? input.size() : nul;
    replies.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  return replies;
}

// What the controller does between polls as the plan's bits say: tune, set
// the mode, key and read the key back, set the power.
inline void rig_script_plan(tandrel::RigController& rig, std::uint8_t plan, std::string_view mode) {
  if (plan & 1) (void)rig.set_frequency(7074000.0);
  if (plan & 2) (void)rig.set_mode(mode, 3000);
  if (plan & 4) {
    (void)rig.set_ptt(true);
    (void)rig.read_ptt();
    (void)rig.set_ptt(false);
  }
  if (plan & 8) (void)rig.set_power_fraction(0.5);
}

// Whatever the program answered, the readings a controller keeps are in
// range: a frequency above zero, a passband not below zero, finite levels.
inline void rig_check_state(const tandrel::RigState& s) {
  if (s.frequency_hz && !(std::isfinite(*s.frequency_hz) && *s.frequency_hz > 0.0)) __builtin_trap();
  if (s.passband_hz && *s.passband_hz < 0) __builtin_trap();
  if (s.power_fraction && !std::isfinite(*s.power_fraction)) __builtin_trap();
  if (s.swr && !std::isfinite(*s.swr)) __builtin_trap();
}

}  // namespace keldrin::fuzz
