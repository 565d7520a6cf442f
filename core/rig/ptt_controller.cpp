/*
 * Keys a transmitter either by merely noting the request (VOX) or by driving the RTS and DTR lines
 * of a serial port. The serial constructor opens and locks the port, puts the lines at their
 * released level and registers them for release in a crash; key() needs that to have succeeded.
 * Each key and unkey is recorded in the transmit-path trace before and after. A refused release
 * raises line_state_unknown, which stays up until a later release is accepted, recover() succeeds
 * or the operator confirms. The last functions find port names and put them in order.
 */
#include "core/rig/ptt_controller.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/audio/output_drain.h"
#include "core/rig/ptt_panic.h"

namespace tandrel {

// Nothing can fail here: the flag only remembers the request for keyed().
bool VoxPttController::key() {
  keyed_ = true;
  return true;
}

bool VoxPttController::unkey(UnkeyReason) {
  keyed_ = false;
  return true;
}

namespace {

// "ttyUSB0" becomes "/dev/ttyUSB0"; a name that starts with a slash is used as given.
std::string device_path(const std::string& port_name) {
  return port_name.starts_with('/') ? port_name : "/dev/" + port_name;
}

// A sleep that a signal cuts short is resumed for the time left.
void sleep_ms(long ms) {
  // 1500 ms splits into 1 s and 500000000 ns, since tv_nsec must stay below one second.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Opens without becoming the controlling terminal; another holder of the
// port (an advisory lock, as every serial program here takes) makes it busy.
int open_port(const std::string& port_name, int& error) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal. O_CLOEXEC keeps a program started
  // later from inheriting the descriptor and, with it, the lock.
  int fd = ::open(device_path(port_name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is reported as EBUSY, the code open() itself gives for a port in
    // exclusive use, so callers test for one value. The code is saved before close(), which may
    // change errno.
    error = (errno == EWOULDBLOCK) ? EBUSY : errno;
    ::close(fd);
    return -1;
  }
  (void)::ioctl(fd, TIOCEXCL);
  error = 0;
  return fd;
}

bool is_busy(int error) { return error == EBUSY; }

// The two requests change only the line named in the mask and leave the other modem-control lines
// alone.
bool drive_line(int fd, int line, bool high) {
  int bits = line;
  return ::ioctl(fd, high ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

}  // namespace

// The handle is -1 whenever no port is open, and stays so when a line driver stands in for the
// port.
struct SerialPttController::Impl {
  Options options;
  // The last accepted request, not a reading of the line; a refused release leaves it as it was.
  bool keyed = false;
  bool available = false;
  bool line_state_unknown = false;
  std::string last_error;
  LineDriver line_driver;
  // 0 means not registered; real slots count from 1.
  int crash_slot = 0;
  int handle = -1;

  bool set_lines(bool keyed_level) {
    // Inversion is applied here: keyed with invert gives true != true, so low, and released gives
    // high. Callers pass only keyed or released.
    const bool level = keyed_level != options.invert;
    if (line_driver) {
      if (!line_driver(level)) {
        last_error = "the PTT line driver refused to drive " + options.port_name + (level ? " high" : " low");
        return false;
      }
      return true;
    }
    if (handle < 0) return false;
    if (options.use_rts && !drive_line(handle, TIOCM_RTS, level)) {
      last_error = "the modem-control line write failed on " + options.port_name;
      return false;
    }
    // RTS has already moved when this write fails, so a false return tells nothing certain about
    // the levels. That is why a refused release counts as an unknown line.
    if (options.use_dtr && !drive_line(handle, TIOCM_DTR, level)) {
      last_error = "the modem-control line write failed on " + options.port_name;
      return false;
    }
    return true;
  }

  // Keeps the lines where they are on close (no hang-up drop, which would
  // key an inverted interface), no flow control that drives RTS, and puts
  // every line at its released level straight after the open.
  void configure() {
    termios tio{};
    if (::tcgetattr(handle, &tio) == 0) {
      tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL | CRTSCTS);
      // CLOCAL makes the port ignore the carrier line, which a keying interface need not drive.
      tio.c_cflag |= CLOCAL | CREAD;
      tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
      (void)::tcsetattr(handle, TCSANOW, &tio);
    }
    // Both lines are written, also one that is not selected, because opening a port can raise
    // them; set_lines() later touches only the selected ones.
    auto [rts, dtr] = open_line_levels(options);
    (void)drive_line(handle, TIOCM_RTS, rts);
    (void)drive_line(handle, TIOCM_DTR, dtr);
  }

  void register_crash_release() {
    // The slot check keeps one port from taking a second slot. When all slots are taken crash_slot
    // stays 0, and a later call may try again.
    if (handle >= 0 && crash_slot == 0) {
      crash_slot = ptt_panic::register_serial_line(handle, options.use_rts, options.use_dtr, options.invert);
    }
  }

  void close_port() {
    // Unregistering comes before the close: the system may give the same descriptor number to
    // another file, and a crash handler must not drive that. Slot 0 is ignored, so calling this
    // without a registration does nothing.
    ptt_panic::unregister_serial_line(crash_slot);
    crash_slot = 0;
    if (handle >= 0) {
      ::close(handle);
      handle = -1;
    }
  }
};

SerialPttController::SerialPttController(Options options) : SerialPttController(std::move(options), LineDriver{}) {}

// A port that cannot be opened is not thrown as an exception; available() stays false and
// last_error() tells why.
SerialPttController::SerialPttController(Options options, LineDriver line_driver) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  s.line_driver = std::move(line_driver);
  if (s.options.port_name.empty()) {
    s.last_error = "no serial port configured";
    return;
  }
  if (!s.options.use_rts && !s.options.use_dtr) {
    s.last_error = "neither RTS nor DTR selected — nothing would key";
    return;
  }
  if (!s.line_driver) {
    int error = 0;
    long waited = 0;
    s.handle = open_port(s.options.port_name, error);
    // Only a busy port is retried, up to five times with growing pauses: 100 + 200 + 300 + 400 +
    // 500 = 1500 ms at most. This blocks the constructing thread.
    for (int retry = 1; s.handle < 0 && is_busy(error) && retry <= 5; ++retry) {
      sleep_ms(retry * 100L);
      waited += retry * 100L;
      s.handle = open_port(s.options.port_name, error);
    }
    if (s.handle < 0) {
      s.last_error = describe_open_failure(error, s.options.port_name);
      if (is_busy(error)) {
        s.last_error += " — still busy after " + std::to_string(waited) + " ms of waiting for it to be released";
      }
      return;
    }
    s.configure();
    s.register_crash_release();
  }
  // key() works only after the released level has been accepted once.
  if (s.set_lines(false)) {
    s.keyed = false;
    s.available = true;
  } else {
    if (s.last_error.empty()) s.last_error = "the initial drive-low on " + s.options.port_name + " was refused";
    s.last_error += " — the line may still be keying a transmitter";
  }
}

SerialPttController::~SerialPttController() {
  // The release must come before the close, since configure() turned off the drop on hang-up and a
  // keyed line could otherwise stay keyed.
  if (impl_->line_driver || impl_->handle >= 0) (void)impl_->set_lines(false);
  impl_->close_port();
}

bool SerialPttController::key() {
  Impl& s = *impl_;
  auto& trace = platform::tx_path_trace();
  trace.record_ptt_key_request(s.keyed);
  bool ok = false;
  // A repeated request succeeds without writing the lines again.
  if (s.keyed) {
    ok = true;
  } else if (s.available && s.set_lines(true)) {
    s.keyed = true;
    s.last_error.clear();
    ok = true;
  }
  trace.record_ptt_key_complete(ok, s.keyed);
  return ok;
}

bool SerialPttController::unkey(UnkeyReason reason) {
  Impl& s = *impl_;
  auto& trace = platform::tx_path_trace();
  const auto reason_number = static_cast<std::int32_t>(reason);
  trace.record_ptt_unkey_request(reason_number, s.keyed);
  bool ok = false;
  // The lines are driven even when keyed is false, so a release can be repeated to clear a doubt.
  // With no port and nothing keyed the result is false, but no doubt is raised.
  if ((s.line_driver || s.handle >= 0) && s.set_lines(false)) {
    s.keyed = false;
    s.line_state_unknown = false;
    s.last_error.clear();
    ok = true;
  } else if (!s.line_driver && s.handle < 0 && !s.keyed) {
    // Nothing was ever keyed through this port: nothing to release.
  } else {
    s.line_state_unknown = true;
    if (s.last_error.empty()) {
      s.last_error =
          "the PTT release on " + s.options.port_name + " was not accepted; the line may still be asserted";
    }
  }
  // keyed_after is false by definition: a doubtful line is tracked apart.
  trace.record_ptt_unkey_complete(reason_number, ok, false);
  return ok;
}

bool SerialPttController::keyed() const { return impl_->keyed; }
bool SerialPttController::line_state_unknown() const { return impl_->line_state_unknown; }

// Tries the release on the open port first and reopens the port only if that fails, as after an
// adapter was unplugged. A line driver has no port to reopen, so its refusal is final for this
// call.
bool SerialPttController::recover() {
  Impl& s = *impl_;
  if (s.line_driver || s.handle >= 0) {
    if (s.set_lines(false)) {
      s.line_state_unknown = false;
      s.keyed = false;
      s.available = true;
      s.last_error.clear();
      return true;
    }
    if (s.line_driver) return false;
  }
  if (s.options.port_name.empty()) return false;
  // The old descriptor must go first: its own lock would make the new open report busy.
  s.close_port();
  int error = 0;
  // One attempt, with no waiting for a busy port as in the constructor; the caller decides when to
  // call again.
  s.handle = open_port(s.options.port_name, error);
  if (s.handle < 0) {
    s.last_error = describe_open_failure(error, s.options.port_name) +
                   " - the PTT line's state is unknown until it can be reopened";
    return false;
  }
  s.configure();
  s.register_crash_release();
  if (!s.set_lines(false)) {
    s.last_error += " - the line may still be keying a transmitter";
    return false;
  }
  s.keyed = false;
  s.available = true;
  s.line_state_unknown = false;
  s.last_error.clear();
  return true;
}

void SerialPttController::operator_confirm_released() {
  Impl& s = *impl_;
  // The outcome is ignored because the operator's word settles it: both flags are cleared even if
  // this write fails.
  if (s.line_driver || s.handle >= 0) (void)s.set_lines(false);
  s.keyed = false;
  s.line_state_unknown = false;
}

std::string SerialPttController::describe() const {
  const Impl& s = *impl_;
  if (!s.available) return "Serial PTT (unavailable)";
  std::string lines = s.options.use_rts ? (s.options.use_dtr ? "RTS+DTR" : "RTS") : "DTR";
  return "Serial " + lines + " on " + s.options.port_name + (s.options.invert ? " (inverted)" : "");
}

std::string SerialPttController::last_error() const { return impl_->last_error; }
bool SerialPttController::available() const { return impl_->available; }

std::pair<bool, bool> SerialPttController::open_line_levels(const Options& options) {
  // With RTS selected and inverted the result is {true, false}: RTS idles high, and the unselected
  // DTR stays low.
  return {options.use_rts && options.invert, options.use_dtr && options.invert};
}

std::string describe_open_failure(int errno_value, const std::string& port) {
  switch (errno_value) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
      return port + " does not exist — the adapter may be unplugged, or on a different port number than it was last time";
    // Covers a lock held elsewhere too, which open_port() turns into this code.
    case EBUSY:
      return port + " is already open in another program (or a previous run of this one that has not finished closing)";
    case EIO:
      return port + " is present but the driver refused it, which usually means the adapter was unplugged while open";
    default:
      return "cannot open " + port + " (system error " + std::to_string(errno_value) + ": " +
             std::strerror(errno_value) + ")";
  }
}

namespace {

// The value of the run of digits at the end of a name, -1 when there is none.
// A run too long for 64 bits saturates, which keeps the order consistent.
long long trailing_number(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size()) return -1;
  long long value = 0;
  for (std::size_t i = start; i < name.size(); ++i) {
    // Tested before the multiplication so that it cannot overflow: the largest value let through,
    // 922337203685477579, gives at most 9223372036854775799.
    if (value > (9223372036854775807LL - 9) / 10) return 9223372036854775807LL;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

}  // namespace

// Numbers decide before names: "/dev/ttyUSB2" sorts before "/dev/ttyS10", and a name without a
// number, valued -1, comes first. Two names tie only when they are identical.
bool serial_port_name_less(const std::string& a, const std::string& b) {
  long long na = trailing_number(a), nb = trailing_number(b);
  if (na != nb) return na < nb;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::vector<std::string> sort_serial_port_names(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& n) { return n.empty(); });
  std::sort(names.begin(), names.end(), serial_port_name_less);
  // Identical names are neighbours after the sort, so this drops every duplicate.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> list_serial_ports() {
  std::vector<std::string> names;
  for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*", "/dev/ttyAMA*", "/dev/rfcomm*"}) {
    glob_t g{};
    // A pattern without a match returns non-zero and is skipped. A listed name is only a device
    // node that exists; nothing is opened to see whether it works.
    if (::glob(pattern, 0, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) names.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return sort_serial_port_names(std::move(names));
}

}  // namespace tandrel
