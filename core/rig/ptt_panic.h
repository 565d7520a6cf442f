#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Crash-time PTT release: a lock-free registry of the open serial PTT lines
// and the one rig-control endpoint, and crash handlers that release them all.
// Everything a handler touches is prepared in advance in static storage.
namespace tandrel::ptt_panic {

enum class CatProtocol : std::uint8_t { rigctld = 0, flrig = 1 };

inline constexpr int kSerialSlots = 8;
inline constexpr std::size_t kCatMessageCapacity = 512;

// Installs the SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS handlers (on an
// alternate signal stack) and the terminate handler, once per process.
void install_crash_handlers();

// handle is the open file descriptor of the serial port. Returns the slot
// 1..8, or 0 when all slots are taken.
int register_serial_line(std::int64_t handle, bool use_rts, bool use_dtr, bool invert);
void unregister_serial_line(int slot);

// Returns the registration token, 0 on failure (the previous registration is
// dropped either way).
std::uint64_t register_cat(CatProtocol protocol, const std::string& host, std::uint16_t port);
void unregister_cat(std::uint64_t token);

// Releases every registered line and sends the prepared PTT-off message; only
// async-signal-safe calls. A process releases once until the latch is reset.
void release_all(std::chrono::milliseconds timeout);
void reset_release_latch_for_test();

// Test seam: the call that sets or clears a modem-control line (fd, TIOCMBIS
// or TIOCMBIC, the line's bit); null restores ioctl. It must be
// async-signal-safe, since a crash handler calls it.
using ModemLineCall = int (*)(int fd, unsigned long request, int bits);
void set_modem_line_call_for_test(ModemLineCall call);

// The prepared CAT message of the registration in force (empty when none);
// for tests and diagnostics, never called by a handler.
std::string prepared_cat_message_for_test();

}  // namespace tandrel::ptt_panic
