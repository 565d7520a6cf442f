/*
 * Implements the serial port interface on POSIX calls, with the file descriptor itself as the
 * handle. An open takes the lock, lowers DTR and RTS, applies raw 8N1 settings and discards old
 * bytes, closing the descriptor again if a required step fails. Reads return at once and writes
 * wait for a bounded time, both using poll first. Temporary conditions are reported as 0 and a
 * vanished port as -1, which is what the worker bases its loss handling on.
 */
#include "desktop/links/serial_port_backend.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tandrel::desktop {

namespace {

constexpr int kSerialWriteTimeoutMs = 500;

QString serialBackendText(const char* text) { return QCoreApplication::translate("SerialPortWorker", text); }

// Accepts exact table entries and does not round: 9600 gives B9600, while 14400 returns false and
// makes the open fail with the "rejected" text.
bool serialBackendSpeed(int baud, speed_t& speed) {
  struct Rate {
    int baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},
      {38400, B38400},   {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000}, {921600, B921600}, {1000000, B1000000},
  };
  for (const Rate& r : kRates) {
    if (r.baud == baud) {
      speed = r.speed;
      return true;
    }
  }
  return false;
}

class PosixSerialPortBackend final : public SerialPortBackend {
 public:
  explicit PosixSerialPortBackend(SerialModemLineControl lines) : lines_(std::move(lines)) {
    // An empty function means the real ioctl. These requests take a pointer to the bits, hence the
    // address of the lambda's own copy.
    if (!lines_) {
      lines_ = [](int fd, unsigned long request, int bits) { return ::ioctl(fd, request, &bits); };
    }
  }

  int open(const QString& port, int baud, QString& detail) override {
    // A bare name is looked up under /dev, so ttyUSB0 becomes /dev/ttyUSB0, while a name starting
    // with a slash is used as it is.
    const QByteArray path = (port.startsWith('/') ? port : QStringLiteral("/dev/") + port).toLocal8Bit();
    // Non-blocking, so that a port waiting for carrier cannot hang the
    // worker; no controlling terminal.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      detail = openFailure(errno, port);
      return -1;
    }
    // The lock is advisory and stops only programs that also use flock. It goes away when the
    // descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // EWOULDBLOCK means another holder has the lock, so it is mapped to EBUSY to get the
      // "already open" text. errno is read before close, which could overwrite it.
      detail = openFailure(errno == EWOULDBLOCK ? EBUSY : errno, port);
      ::close(fd);
      return -1;
    }
    // Whatever the driver did at open, the lines go low at once (a port that
    // another program holds is left alone above).
    (void)lines_(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
      detail = serialBackendText("%1 opened but is not a serial port.").arg(port);
      ::close(fd);
      return -1;
    }
    speed_t speed = B9600;
    ::cfmakeraw(&tio);
    // CSIZE is a mask of several bits and must be cleared before CS8 is set. Clearing CSTOPB gives
    // one stop bit.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    // CLOCAL ignores the carrier line, which many TNC cables leave unconnected, and CREAD enables
    // the receiver.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // An unknown rate ends the chain at its first test, before tcsetattr changes anything on the
    // port.
    if (!serialBackendSpeed(baud, speed) || ::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0) {
      detail = serialBackendText("%1 rejected %2 baud, 8 data bits, no parity.").arg(port).arg(baud);
      ::close(fd);
      return -1;
    }
    (void)lines_(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
    (void)::tcflush(fd, TCIOFLUSH);
    return fd;
  }

  std::int64_t read(int handle, char* buffer, std::int64_t size) override {
    pollfd p{handle, POLLIN, 0};
    // A zero time-out only asks what is waiting, so the worker's thread is not held here between
    // polls.
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) return -1;
    // After a hang-up, bytes still buffered are read first, since POLLIN is then set as well. Only
    // a hang-up with nothing left counts as a lost port.
    if ((p.revents & POLLIN) == 0) return (p.revents & POLLHUP) != 0 ? -1 : 0;
    const ssize_t n = ::read(handle, buffer, static_cast<std::size_t>(size));
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;  // end of file: the device went away
  }

  std::int64_t write(int handle, const char* data, std::int64_t size) override {
    pollfd p{handle, POLLOUT, 0};
    // Waits for room for some bytes, not for the whole frame. The result may be less than size,
    // and the caller's next call for the rest gets a fresh 500 ms.
    const int ready = ::poll(&p, 1, kSerialWriteTimeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    // Unlike in read, a hang-up fails at once, as there is no one left to take the data.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
    const ssize_t n = ::write(handle, data, static_cast<std::size_t>(size));
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }

  void close(int handle) override {
    if (handle >= 0) ::close(handle);
  }

 private:
  static QString openFailure(int error, const QString& port) {
    switch (error) {
      case EBUSY:
        return serialBackendText(
                   "%1 is already open in another program. Close the radio's programming software — it holds the "
                   "data port while it runs.")
            .arg(port);
      case ENOENT:
      case ENODEV:
      case ENXIO:
        return serialBackendText(
                   "%1 does not exist. If the radio is paired over Bluetooth, check it is still paired and bound "
                   "to this port.")
            .arg(port);
      default:
        return serialBackendText("%1 could not be opened (system error %2).").arg(port).arg(error);
    }
  }

  SerialModemLineControl lines_;
};

}  // namespace

std::shared_ptr<SerialPortBackend> posix_serial_port_backend(SerialModemLineControl lines) {
  return std::make_shared<PosixSerialPortBackend>(std::move(lines));
}

}  // namespace tandrel::desktop
