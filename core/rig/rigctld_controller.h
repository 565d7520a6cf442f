#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rig/rig_controller.h"

namespace tandrel {

// Drives a radio through rigctld's line protocol (extended answers, "+"
// prefix). Used only on the rig worker thread.
class RigctldController final : public RigController {
 public:
  // One answer: the lines without the RPRT line and the echo header line,
  // and the RPRT code.
  struct Reply {
    std::vector<std::string> lines;
    int code = 0;
  };

  explicit RigctldController(RigConfig config);
  ~RigctldController() override;
  RigctldController(const RigctldController&) = delete;
  RigctldController& operator=(const RigctldController&) = delete;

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
  void assume_possibly_keyed() override;
  void clear_possibly_keyed(bool operator_confirmed) override;
  bool connect_for_release() override;
  bool set_frequency(double hz) override;
  bool set_mode(std::string_view mode, int passband_hz) override;
  bool set_power_fraction(double fraction) override;
  std::string describe() const override;

  // The time-out of the commands after the first probes.
  std::chrono::milliseconds command_timeout() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel
