/*
 * Opens, accepts, reads and writes IPv4 TCP connections through POSIX sockets, with poll doing the
 * waiting. Handles are made non-blocking before they are used for traffic, so send and recv return
 * at once and the wait in front of them sets how long a call takes. A TcpSocket gets its handle
 * from connect or from TcpListener::accept; until then reads and writes report failure. Errors
 * come back as result values, and last_error keeps the latest text until a later call replaces or
 * clears it.
 */
#include "core/rig/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tandrel {

// Owns the handle: dropping an Impl closes it, and -1 marks it as closed. TcpSocket::close sets -1
// after closing so that the destructor does not close the same number again, which could by then
// belong to another socket.
struct TcpSocket::Impl {
  int handle = -1;
  std::string error_text;
  ~Impl() {
    if (handle >= 0) ::close(handle);
  }
};

// Unlike TcpSocket::Impl this has no closing destructor, so TcpListener's own destructor has to
// call close().
struct TcpListener::State {
  int handle = -1;
  std::uint16_t bound_port = 0;
  std::string error_text;
};

namespace {

// last_error returns a reference, so a moved-from socket, which has no Impl, needs a string that
// outlives the call.
const std::string kNone;

std::string describe_error(int number) { return "socket error " + std::to_string(number); }

// poll takes a negative time-out as "wait forever", so an overdue wait of -5 ms must become 0. The
// upper end caps one wait at a minute: 90 s becomes 60000.
int clamp_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<long long>(timeout.count(), 0, 60000));
}

bool set_non_blocking(int fd) {
  // The present flags are read first so that setting O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Turns off Nagle's algorithm, which could hold back a short command while earlier data is
// unacknowledged. The result is ignored because the link also works without the option.
void set_no_delay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One bounded wait: 1 ready, 0 timed out, -1 failed or flagged.
int wait_ready(int fd, bool for_write, int timeout_ms) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  if (r < 0) return -1;
  // poll can also return for a hang-up alone; without POLLOUT there is nothing to write to, so
  // that counts as failed.
  if (for_write && (p.revents & POLLOUT) == 0) return -1;
  if (p.revents & (POLLERR | POLLNVAL)) return -1;
  // A peer that hung up still leaves its last bytes (and then end of file)
  // to read, so hang-up counts as ready for reading.
  return 1;
}

// EINPROGRESS is what a non-blocking connect reports while the attempt is still under way; the
// other two mean that send or recv has to wait.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

}  // namespace

TcpSocket::TcpSocket() : impl_(std::make_unique<Impl>()) {}
TcpSocket::TcpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpSocket::~TcpSocket() = default;
TcpSocket::TcpSocket(TcpSocket&& other) noexcept = default;
// The Impl that is replaced closes its handle as it is destroyed. The source is left with a null
// impl_, which is why the other methods test the pointer before using it.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

bool TcpSocket::valid() const { return impl_ && impl_->handle >= 0; }

const std::string& TcpSocket::last_error() const { return impl_ ? impl_->error_text : kNone; }

void TcpSocket::close() {
  if (impl_ && impl_->handle >= 0) {
    ::close(impl_->handle);
    impl_->handle = -1;
  }
}

// Tries the resolved addresses in order and keeps the first that connects; the time-out applies to
// each address separately. An earlier connection is closed first, even if the new attempt then
// fails. After several failures the text of the last one recorded remains.
bool TcpSocket::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  close();
  impl_->error_text.clear();
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    impl_->error_text = "cannot resolve " + host;
    return false;
  }
  // Stays false when no address got as far as a connection attempt, because socket() or the
  // non-blocking switch failed; the general text at the end then stands in.
  bool any_text = false;
  const std::string peer = "connection to " + host + ":" + service;
  const auto fail = [&](int fd, std::string text) {
    impl_->error_text = std::move(text);
    any_text = true;
    ::close(fd);
  };
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (!set_non_blocking(fd)) {
      ::close(fd);
      continue;
    }
    bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected) {
      int err = errno;
      if (!would_block(err)) {
        // A refusal is told as one wherever it shows: the loopback refuses
        // at once, a remote host after the wait.
        fail(fd, err == ECONNREFUSED ? peer + " refused" : describe_error(err));
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        // A pending connect shows its end, good or bad, by making the socket writable or flagging
        // it.
        r = ::poll(&p, 1, clamp_ms(timeout));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) {
        fail(fd, peer + " timed out");
        continue;
      }
      int pending = 0;
      socklen_t len = sizeof pending;
      // poll tells only that the attempt ended; SO_ERROR holds its outcome, with 0 for success.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
      // poll flags a failed attempt where a select would put it in the
      // exception set: such an attempt reads as one that timed out, but for
      // a refusal, which the operator can act on (is the server running?).
      const bool flagged = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      // Must come before the test of the flags, since a refused attempt is normally flagged as
      // well and would read as a time-out.
      if (pending == ECONNREFUSED) {
        fail(fd, peer + " refused");
        continue;
      }
      if (flagged) {
        fail(fd, peer + " timed out");
        continue;
      }
      if (pending != 0) {
        fail(fd, describe_error(pending));
        continue;
      }
    }
    set_no_delay(fd);
    impl_->handle = fd;
    // An address tried earlier in the loop may have left its failure text.
    impl_->error_text.clear();
    ::freeaddrinfo(list);
    return true;
  }
  ::freeaddrinfo(list);
  if (!any_text) impl_->error_text = "cannot connect to " + host + ":" + service;
  return false;
}

// The time-out covers the whole text, not each send: with 500 ms given and 200 ms spent, the next
// wait gets 300 ms. On false, part of the bytes may already have gone out, so sending the same
// text again on this connection can repeat that part. Empty input succeeds without a send.
bool TcpSocket::write_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (!valid()) {
    if (impl_) impl_->error_text = "socket is not open";
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (;;) {
    if (sent == bytes.size()) return true;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        start + timeout - std::chrono::steady_clock::now());
    if (remaining.count() < 1) {
      impl_->error_text = "write timed out";
      return false;
    }
    int w = wait_ready(impl_->handle, true, clamp_ms(remaining));
    if (w == 0) {
      impl_->error_text = "write timed out";
      return false;
    }
    if (w < 0) {
      impl_->error_text = "socket error while writing";
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(impl_->handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A short send only moves the offset. A full buffer or an interrupting signal sends the loop
    // round again, under the same deadline.
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && !would_block(errno) && errno != EINTR) {
      impl_->error_text = describe_error(errno);
      return false;
    }
  }
}

// Makes one wait and one recv, and appends at most 4096 bytes to what the buffer already holds, so
// a caller can repeat it until a message is complete. "nothing" means no data yet and leaves the
// connection usable. A failure does not close the handle: valid() stays true until close() or the
// next connect().
TcpSocket::ReadResult TcpSocket::read_some(std::string& buffer, std::chrono::milliseconds timeout) {
  if (!valid()) {
    if (impl_) impl_->error_text = "socket is not open";
    return ReadResult::failure;
  }
  int w = wait_ready(impl_->handle, false, clamp_ms(timeout));
  if (w == 0) return ReadResult::nothing;
  if (w < 0) {
    impl_->error_text = "socket error while reading";
    return ReadResult::failure;
  }
  char chunk[4096];
  ssize_t n = ::recv(impl_->handle, chunk, sizeof chunk, 0);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return ReadResult::data;
  }
  // Zero bytes from recv is the peer's orderly end of the stream, not an empty message.
  if (n == 0) {
    impl_->error_text = "the server closed the connection";
    return ReadResult::failure;
  }
  if (would_block(errno) || errno == EINTR) return ReadResult::nothing;
  impl_->error_text = describe_error(errno);
  return ReadResult::failure;
}

TcpListener::TcpListener() : state_(std::make_unique<State>()) {}
TcpListener::~TcpListener() { close(); }

bool TcpListener::valid() const { return state_->handle >= 0; }
std::uint16_t TcpListener::port() const { return state_->bound_port; }
const std::string& TcpListener::last_error() const { return state_->error_text; }

void TcpListener::close() {
  if (state_->handle >= 0) {
    ::close(state_->handle);
    state_->handle = -1;
  }
}

bool TcpListener::listen(std::uint16_t port) {
  close();
  state_->error_text.clear();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    state_->error_text = describe_error(errno);
    return false;
  }
  auto fail = [&](std::string text) {
    state_->error_text = std::move(text);
    ::close(fd);
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(describe_error(errno));
  if (::listen(fd, 4) != 0) return fail(describe_error(errno));
  socklen_t len = sizeof addr;
  // With port 0 the system picks the number during bind, so the real one has to be read back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(describe_error(errno));
  state_->bound_port = ntohs(addr.sin_port);
  if (!set_non_blocking(fd)) return fail("cannot make the listening socket non-blocking");
  // Stored only after each step has succeeded: until then fail() closes the local fd, and valid()
  // stays false.
  state_->handle = fd;
  return true;
}

// A time-out and a failed accept look alike: both give a socket whose valid() is false and whose
// error text is empty.
TcpSocket TcpListener::accept(std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<TcpSocket::Impl>();
  if (state_->handle >= 0 && wait_ready(state_->handle, false, clamp_ms(timeout)) == 1) {
    int fd = ::accept4(state_->handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it is set
      // again here.
      if (set_non_blocking(fd)) {
        set_no_delay(fd);
        impl->handle = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return TcpSocket(std::move(impl));
}

}  // namespace tandrel
