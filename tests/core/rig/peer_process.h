#pragma once

// Starts an outside rig-control program for one test and always stops it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/rig/rigctld_controller.h"
#include "core/rig/tcp_socket.h"

namespace tandrel::test {

inline bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  TcpListener probe;
  if (!probe.listen(0)) return 0;
  return probe.port();
}

class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, std::uint16_t port) : port_(port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits (bounded) until the program accepts connections on its port.
  bool wait_ready(std::chrono::milliseconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      TcpSocket probe;
      if (probe.connect("127.0.0.1", port_, std::chrono::milliseconds(200))) {
        probe.close();
        // The daemon sometimes drops a connection opened right after
        // another closed; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

// rigctld with Hamlib's dummy rig on a loopback port; with `rig_ptt`, "-P RIG"
// makes PTT the rig's own, so "t" reads back what was keyed.
inline std::unique_ptr<PeerProcess> start_dummy_rigctld(std::uint16_t port, bool rig_ptt = true) {
  std::vector<std::string> argv{"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port)};
  if (rig_ptt) {
    argv.emplace_back("-P");
    argv.emplace_back("RIG");
  }
  return std::make_unique<PeerProcess>(std::move(argv), port);
}

// The dummy rig's state, asked on a connection of its own.
// A busy machine can make one read time out while rigctld serves the
// station's own poll; a missing reading says nothing of the rig, so it is
// asked again for a while before none is reported.
template <typename Read>
auto ask_dummy_rig(std::uint16_t port, Read read) -> decltype(read(std::declval<RigctldController&>())) {
  RigConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    RigctldController probe(c);
    if (probe.connect()) {
      if (auto value = read(probe)) return value;
    }
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::optional<double> dummy_rig_frequency(std::uint16_t port) {
  return ask_dummy_rig(port, [](RigctldController& probe) {
    probe.poll(std::chrono::steady_clock::now());
    return probe.state().frequency_hz;
  });
}

inline std::optional<bool> dummy_rig_ptt(std::uint16_t port) {
  return ask_dummy_rig(port, [](RigctldController& probe) { return probe.read_ptt(); });
}

// The dummy rig's PTT watched from a thread and a connection of its own, from
// construction on. A key held for a second and a half is seen by it: a probe
// asked from the test's thread, a connection each time, can wait seconds on a
// busy machine and find the key already released.
class DummyRigPttWatch {
 public:
  explicit DummyRigPttWatch(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~DummyRigPttWatch() {
    stop_ = true;
    thread_.join();
  }
  DummyRigPttWatch(const DummyRigPttWatch&) = delete;
  DummyRigPttWatch& operator=(const DummyRigPttWatch&) = delete;

  // Whether a reading since construction found the rig keyed.
  bool keyed_seen() const { return keyed_seen_.load(); }
  // The last reading: keyed or not.
  bool keyed_now() const { return keyed_now_.load(); }

 private:
  void run(std::uint16_t port) {
    RigConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    while (!stop_) {
      RigctldController probe(c);
      if (probe.connect()) {
        while (!stop_) {
          const std::optional<bool> ptt = probe.read_ptt();
          if (!ptt) break;
          keyed_now_ = *ptt;
          if (*ptt) keyed_seen_ = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> keyed_seen_{false};
  std::atomic<bool> keyed_now_{false};
  // Last: started once the flags are made.
  std::thread thread_;
};

// Keys the dummy rig on a connection of its own, as another program would
// (or a run killed while it transmitted leaves it); false when it did not.
inline bool key_dummy_rig(std::uint16_t port) {
  RigConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  RigctldController other(c);
  if (!other.connect()) return false;
  const bool keyed = other.set_ptt(true);
  other.disconnect();
  return keyed;
}

}  // namespace tandrel::test
