#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tandrel {

enum class UnkeyReason : std::int32_t {
  normal_end = 0,
  transmitters_stopped = 1,
  radio_stopped = 2,
  watchdog_or_fault = 3,
};

enum class PttReading : std::uint8_t { not_transmitting = 0, transmitting = 1, no_reading = 2, reading_failed = 3 };

// Every way of keying the transmitter. Used from one thread at a time.
class PttController {
 public:
  virtual ~PttController() = default;
  virtual bool key() = 0;
  virtual bool unkey(UnkeyReason reason) = 0;
  virtual bool keyed() const = 0;
  virtual bool line_state_unknown() const { return false; }
  virtual bool recover() { return unkey(UnkeyReason::watchdog_or_fault); }
  virtual bool key_failed() const { return false; }
  virtual void operator_confirm_released() {}
  virtual std::string describe() const = 0;
  virtual std::string last_error() const { return {}; }
};

// The radio keys itself on the transmit audio; nothing is switched.
class VoxPttController final : public PttController {
 public:
  bool key() override;
  bool unkey(UnkeyReason reason) override;
  bool keyed() const override { return keyed_; }
  std::string describe() const override { return "VOX (radio keys on audio)"; }

 private:
  bool keyed_ = false;
};

// Keys by the RTS and/or DTR modem-control lines of a serial port.
class SerialPttController final : public PttController {
 public:
  struct Options {
    std::string port_name;  // a device path such as /dev/ttyUSB0, or a name under /dev
    bool use_rts = false;
    bool use_dtr = false;
    bool invert = false;  // keys low, idles high
  };
  // Takes the line level (true = high); replaces the port for tests and
  // special interfaces, so no device is opened.
  using LineDriver = std::function<bool(bool)>;

  explicit SerialPttController(Options options);
  SerialPttController(Options options, LineDriver line_driver);
  ~SerialPttController() override;
  SerialPttController(const SerialPttController&) = delete;
  SerialPttController& operator=(const SerialPttController&) = delete;

  bool key() override;
  bool unkey(UnkeyReason reason) override;
  bool keyed() const override;
  bool line_state_unknown() const override;
  bool recover() override;
  void operator_confirm_released() override;
  std::string describe() const override;
  std::string last_error() const override;

  bool available() const;
  // (RTS level, DTR level) the lines take once the port is opened.
  static std::pair<bool, bool> open_line_levels(const Options& options);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// errno_value is the errno of the failed open.
std::string describe_open_failure(int errno_value, const std::string& port);

// The serial devices of this machine, in natural order.
std::vector<std::string> list_serial_ports();
// Natural order (trailing number first, then bytes), empty names and
// adjacent duplicates dropped.
std::vector<std::string> sort_serial_port_names(std::vector<std::string> names);
bool serial_port_name_less(const std::string& a, const std::string& b);

}  // namespace tandrel
