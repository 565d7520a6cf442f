#pragma once

// A loopback server that answers each complete request with a scripted
// reply, for the byte-exact tests of the rig links.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rig/tcp_socket.h"
#include "core/rig/xmlrpc_lite.h"

namespace tandrel::test {

class ScriptedServer {
 public:
  // Returns the length of the first complete request in the bytes, or 0.
  using Framer = std::function<std::size_t(const std::string&)>;
  struct Reply {
    std::string bytes;
    bool close_after = false;
    // When not 0, the first split_at bytes go out, then the rest 150 ms later.
    std::size_t split_at = 0;
  };
  using Script = std::function<Reply(const std::string& request)>;

  static std::size_t line_framer(const std::string& bytes) {
    std::size_t lf = bytes.find('\n');
    return lf == std::string::npos ? 0 : lf + 1;
  }
  static std::size_t http_framer(const std::string& bytes) {
    std::string body;
    std::uint64_t consumed = 0;
    // A request carries the same framing as an answer but for its first line.
    std::string as_answer = "HTTP/" + bytes;
    if (http_extract_body(as_answer, body, consumed) != HttpBodyResult::complete) return 0;
    return static_cast<std::size_t>(consumed) - 5;
  }

  ScriptedServer(Framer framer, Script script) : framer_(std::move(framer)), script_(std::move(script)) {
    listener_.listen(0);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!stop_) {
      TcpSocket peer = listener_.accept(50ms);
      if (!peer.valid()) continue;
      ++connections_;
      std::string buffer;
      bool open = true;
      while (open && !stop_) {
        auto r = peer.read_some(buffer, 20ms);
        if (r == TcpSocket::ReadResult::failure) break;
        for (std::size_t n = framer_(buffer); n > 0; n = framer_(buffer)) {
          std::string request = buffer.substr(0, n);
          buffer.erase(0, n);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
          }
          Reply reply = script_(request);
          if (reply.split_at > 0 && reply.split_at < reply.bytes.size()) {
            peer.write_all(std::string_view(reply.bytes).substr(0, reply.split_at), 1000ms);
            std::this_thread::sleep_for(150ms);
            peer.write_all(std::string_view(reply.bytes).substr(reply.split_at), 1000ms);
          } else if (!reply.bytes.empty()) {
            peer.write_all(reply.bytes, 1000ms);
          }
          if (reply.close_after) {
            open = false;
            break;
          }
        }
      }
    }
  }

  TcpListener listener_;
  Framer framer_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tandrel::test
