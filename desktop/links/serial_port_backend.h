#pragma once

// The serial port as the KISS port worker sees it: open with the line
// settings a TNC needs, read what is waiting, write with a time-out, close.
// The POSIX implementation sits on termios; tests give the worker others.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace tandrel::desktop {

class SerialPortBackend {
 public:
  virtual ~SerialPortBackend() = default;
  // A handle (>= 0), or -1 with the operator's text in `detail`.
  virtual int open(const QString& port, int baud, QString& detail) = 0;
  // Bytes read (0 when nothing is waiting), or -1 when the port is gone.
  virtual std::int64_t read(int handle, char* buffer, std::int64_t size) = 0;
  // Bytes written, 0 when the port took nothing within the write time-out,
  // -1 on failure.
  virtual std::int64_t write(int handle, const char* data, std::int64_t size) = 0;
  virtual void close(int handle) = 0;
};

// The modem-control ioctl (TIOCMBIS, TIOCMBIC, TIOCMSET) the POSIX port uses;
// replaceable so that tests can see which lines it touches.
using SerialModemLineControl = std::function<int(int fd, unsigned long request, int bits)>;

// termios: 8 data bits, no parity, one stop bit, raw, no flow control. The
// open never raises DTR or RTS: a port wired for PTT would key the
// transmitter with nothing to unkey it. Writes give up after 500 ms.
std::shared_ptr<SerialPortBackend> posix_serial_port_backend(SerialModemLineControl lines = {});

}  // namespace tandrel::desktop
