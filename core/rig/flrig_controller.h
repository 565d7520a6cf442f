#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rig/rig_controller.h"

namespace tandrel {

// Drives a radio through flrig's XML-RPC methods over one kept-alive HTTP
// connection, one exchange at a time. Used only on the rig worker thread.
class FlrigController final : public RigController {
 public:
  explicit FlrigController(RigConfig config);
  ~FlrigController() override;
  FlrigController(const FlrigController&) = delete;
  FlrigController& operator=(const FlrigController&) = delete;

  bool connect() override;
  void disconnect() override;
  RigLinkState link() const override;
  const RigCapabilities& capabilities() const override;
  const RigState& state() const override;
  void poll(std::chrono::steady_clock::time_point now) override;
  void set_transmitting(bool transmitting) override;
  bool set_ptt(bool keyed) override;
  std::optional<bool> read_ptt() override;
  bool can_read_ptt() const override;
  bool connect_for_release() override;
  bool set_frequency(double hz) override;
  bool set_mode(std::string_view mode, int passband_hz) override;
  bool set_power_fraction(double fraction) override;
  std::string describe() const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bandwidth reader: leading blanks, an optional sign, digits up to the
// first non-digit; empty above 100000000 or without a digit.
std::optional<int> flrig_parse_int(std::string_view text);

}  // namespace tandrel
