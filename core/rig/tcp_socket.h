#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The small TCP client of the rig links, and its loopback listener twin.
// Every wait is bounded; failures are results and a readable text.
namespace tandrel {

class TcpSocket {
 public:
  enum class ReadResult : std::int32_t { data = 0, nothing = 1, failure = 2 };
  struct Impl;

  TcpSocket();
  explicit TcpSocket(std::unique_ptr<Impl> impl);
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  bool valid() const;
  const std::string& last_error() const;
  void close();
  bool connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
  bool write_all(std::string_view bytes, std::chrono::milliseconds timeout);
  ReadResult read_some(std::string& buffer, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool valid() const;
  std::uint16_t port() const;
  const std::string& last_error() const;
  void close();
  // Listens on 127.0.0.1 only; port 0 lets the system choose.
  bool listen(std::uint16_t port);
  TcpSocket accept(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tandrel
