/*
 * Releases the transmitter when the process is dying. Ordinary code fills the serial slots and
 * prepares the rig-control message ahead of time, including the host lookup and the allocations,
 * which a signal handler may not do. A crash signal or std::terminate then runs release_all(),
 * which drives the serial lines first and sends the message over a new socket afterwards. Handler
 * and ordinary code share static storage without locks: the handle of a slot and the active flag
 * of the endpoint are stored last, publishing the fields written before them.
 */
#include "core/rig/ptt_panic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>

#include "core/rig/xmlrpc_lite.h"

namespace tandrel::ptt_panic {
namespace {

// Ownership and visibility are separate: claimed reserves the slot for one registrant, and a
// non-zero handle makes it usable by the handler.
struct SerialSlot {
  std::atomic<std::uint8_t> claimed{0};
  // 0 while the slot is being filled or emptied; written last on
  // registration (release) and read first by the handler (acquire).
  std::atomic<std::int64_t> handle{0};
  std::atomic<bool> use_rts{false};
  std::atomic<bool> use_dtr{false};
  std::atomic<bool> invert{false};
};

// The plain fields and the message buffer may be read only while active is 1. They have no lock,
// so two register_cat() calls must not overlap.
struct CatEndpoint {
  std::atomic<std::uint8_t> active{0};
  std::uint8_t protocol = 0;
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 0;     // network byte order
};

SerialSlot g_serial[kSerialSlots];
CatEndpoint g_cat;
char g_cat_message[kCatMessageCapacity];
std::size_t g_cat_message_size = 0;
std::atomic<std::uint64_t> g_cat_tokens{0};
// Token of the registration in force, 0 for none.
std::atomic<std::uint64_t> g_cat_owner{0};
// Set by the first release; it also stops a second crash signal from repeating the work.
std::atomic<bool> g_released{false};
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<ModemLineCall> g_modem_line_call{nullptr};

// Failures are ignored, since a dying process can do nothing more about them.
void set_modem_line(int fd, unsigned long request, int bits) {
  if (ModemLineCall call = g_modem_line_call.load(std::memory_order_acquire)) {
    (void)call(fd, request, bits);
    return;
  }
  (void)::ioctl(fd, request, &bits);
}

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
// The handler must run even when the crash is a stack overflow.
alignas(16) char g_alt_stack[64 * 1024];

// An atomic built on a lock could hang the handler if the crashed thread held that lock.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

// The monotonic clock keeps deadlines unaffected when the system time is changed.
long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll() on one descriptor, bounded by the time left until the deadline.
bool wait_for(int fd, short events, long long deadline_ms) {
  for (;;) {
    // Recomputed on each pass, so interruptions do not extend the wait: with 500 ms allowed and
    // 200 ms gone, poll() gets 300.
    long long left = deadline_ms - monotonic_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A refused connection can report POLLOUT together with POLLERR; that counts as failure.
    return (p.revents & events) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
  }
}

// Connecting, sending and waiting for the answer share one deadline, so the whole call is bounded
// by about timeout_ms.
void send_cat_message(long long timeout_ms) {
  if (g_cat.active.load(std::memory_order_acquire) == 0) return;
  std::size_t size = g_cat_message_size;
  if (size < 1 || size > kCatMessageCapacity) return;
  const long long deadline = monotonic_ms() + timeout_ms;
  int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return;
  // Without non-blocking mode, connect() to a silent host could hold the dying process far beyond
  // the deadline.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = g_cat.address;
  addr.sin_port = g_cat.port;
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Writability marks the end of the connection attempt.
  if (!wait_for(fd, POLLOUT, deadline)) {
    ::close(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < size && monotonic_ms() < deadline) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, g_cat_message + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (!wait_for(fd, POLLOUT, deadline)) break;
  }
  // The answer is not examined; waiting for it keeps the connection open until the server has
  // reacted or time runs out.
  if (sent == size && wait_for(fd, POLLIN, deadline)) {
    char answer[256];
    (void)::recv(fd, answer, sizeof answer, 0);
  }
  ::close(fd);
}

// Releases first, then restores the default action and raises the signal again, so the process
// still ends by the signal that struck it.
void signal_handler(int sig) {
  release_all(std::chrono::milliseconds(500));
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while this handler runs, so it is delivered with
  // the default action as soon as the handler returns.
  ::raise(sig);
}

void terminate_handler() {
  release_all(std::chrono::milliseconds(500));
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // abort() raises SIGABRT, whose handler calls release_all() again; the latch makes that call
  // return at once.
  std::abort();
}

}  // namespace

void install_crash_handlers() {
  // A second installation would save terminate_handler as its own predecessor, and it would then
  // call itself.
  if (g_installed.exchange(true, std::memory_order_acq_rel)) return;
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);
  g_previous_terminate = std::set_terminate(terminate_handler);
  for (int sig : kSignals) {
    struct sigaction sa{};
    sa.sa_handler = signal_handler;
    // The empty mask lets a different crash signal arrive during the handler; the latch skips the
    // release and that signal's default action ends the process.
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
}

int register_serial_line(std::int64_t handle, bool use_rts, bool use_dtr, bool invert) {
  for (int i = 0; i < kSerialSlots; ++i) {
    std::uint8_t expected = 0;
    // The exchange lets only one thread take a free slot, so registrations may run at the same
    // time.
    if (!g_serial[i].claimed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    g_serial[i].handle.store(0, std::memory_order_release);
    g_serial[i].use_rts.store(use_rts, std::memory_order_relaxed);
    g_serial[i].use_dtr.store(use_dtr, std::memory_order_relaxed);
    g_serial[i].invert.store(invert, std::memory_order_relaxed);
    g_serial[i].handle.store(handle, std::memory_order_release);
    // Counted from 1, so that 0 can mean no slot. The descriptor must stay open until the slot is
    // unregistered.
    return i + 1;
  }
  return 0;
}

void unregister_serial_line(int slot) {
  if (slot < 1 || slot > kSerialSlots) return;
  // The handle is cleared before the claim is given up; in the other order this store could wipe
  // the handle of a new registrant.
  g_serial[slot - 1].handle.store(0, std::memory_order_release);
  g_serial[slot - 1].claimed.store(0, std::memory_order_release);
}

std::uint64_t register_cat(CatProtocol protocol, const std::string& host, std::uint16_t port) {
  // Taken out of force before anything changes, so a crash in the middle cannot send a
  // half-replaced message. Failure below leaves no registration.
  g_cat.active.store(0, std::memory_order_release);
  g_cat_owner.store(0, std::memory_order_release);

  addrinfo hints{};
  // The handler connects with an IPv4 socket, so only such addresses are asked for, and the first
  // is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    return 0;
  }
  std::uint32_t address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);

  std::string message;
  if (protocol == CatProtocol::flrig) {
    message = http_build_post_with_connection(host, port, xmlrpc_build_call("rig.set_ptt", {xmlrpc_int(0)}),
                                              "close");
  } else {
    message = "+T 0\n";
  }
  // A message that does not fit is refused whole, never cut.
  if (message.size() > kCatMessageCapacity) return 0;

  std::memcpy(g_cat_message, message.data(), message.size());
  g_cat_message_size = message.size();
  g_cat.protocol = static_cast<std::uint8_t>(protocol);
  g_cat.address = address;
  g_cat.port = htons(port);
  std::uint64_t token = g_cat_tokens.fetch_add(1, std::memory_order_acq_rel) + 1;
  g_cat_owner.store(token, std::memory_order_release);
  g_cat.active.store(1, std::memory_order_release);
  return token;
}

void unregister_cat(std::uint64_t token) {
  if (token == 0) return;
  std::uint64_t expected = token;
  // A stale token does nothing: if token 1 was replaced by token 2, unregister_cat(1) leaves the
  // newer registration in force.
  if (g_cat_owner.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
    g_cat.active.store(0, std::memory_order_release);
  }
}

void release_all(std::chrono::milliseconds timeout) {
  if (g_released.exchange(true, std::memory_order_acq_rel)) return;
  // Serial lines come first because they need only an ioctl each, while the network message may
  // use up the timeout.
  for (auto& slot : g_serial) {
    if (slot.claimed.load(std::memory_order_acquire) == 0) continue;
    std::int64_t handle = slot.handle.load(std::memory_order_acquire);
    // Claimed but still being filled or emptied, so its other fields may not be used.
    if (handle <= 0) continue;
    const int fd = static_cast<int>(handle);
    const bool invert = slot.invert.load(std::memory_order_relaxed);
    // The released level is low, or high for an inverted interface.
    const unsigned long request = invert ? TIOCMBIS : TIOCMBIC;
    if (slot.use_rts.load(std::memory_order_relaxed)) set_modem_line(fd, request, TIOCM_RTS);
    if (slot.use_dtr.load(std::memory_order_relaxed)) set_modem_line(fd, request, TIOCM_DTR);
  }
  send_cat_message(timeout.count());
}

void set_modem_line_call_for_test(ModemLineCall call) { g_modem_line_call.store(call, std::memory_order_release); }

void reset_release_latch_for_test() { g_released.store(false, std::memory_order_release); }

std::string prepared_cat_message_for_test() {
  if (g_cat.active.load(std::memory_order_acquire) == 0) return {};
  return std::string(g_cat_message, g_cat_message_size);
}

}  // namespace tandrel::ptt_panic
