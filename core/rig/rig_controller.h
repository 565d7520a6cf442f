#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

inline constexpr std::chrono::milliseconds kMinRigPollPeriod{250};

struct RigConfig {
  std::string host;
  std::uint16_t port = 0;  // 0: the backend's default
  std::chrono::milliseconds poll_period{1000};
  bool poll_while_transmitting = false;
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<bool()> preempt;
};

struct RigCapabilities {
  std::vector<std::string> modes;
  std::vector<int> bandwidths;
  bool can_tune = false;
  bool can_set_mode = false;
  bool can_set_power = false;
  bool can_read_power = false;
  bool can_read_signal = false;
  bool can_read_swr = false;
  bool can_split = false;
};

enum class RigLinkState : std::int32_t { disconnected = 0, connecting = 1, connected = 2, degraded = 3 };

struct RigState {
  std::optional<double> frequency_hz;
  std::optional<std::string> mode;
  std::optional<int> passband_hz;
  std::optional<bool> ptt;
  std::optional<double> power_fraction;
  std::optional<int> signal_db;  // dB relative to S9 (-73 dBm)
  std::optional<double> swr;
  std::string rig_name;
  RigLinkState link = RigLinkState::disconnected;
  std::string last_error;

  // Empties the seven readings; rig name, link and error stay.
  void forget_readings();
};

// A rig-control link (flrig or rigctld), used by one thread only.
class RigController {
 public:
  virtual ~RigController() = default;

  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual RigLinkState link() const = 0;
  virtual const RigCapabilities& capabilities() const = 0;
  virtual const RigState& state() const = 0;
  virtual void poll(std::chrono::steady_clock::time_point now) = 0;
  virtual void set_transmitting(bool transmitting) = 0;
  virtual bool set_ptt(bool keyed) = 0;
  virtual std::optional<bool> read_ptt() { return std::nullopt; }
  virtual bool can_read_ptt() const { return false; }
  virtual void assume_possibly_keyed() {}
  virtual void clear_possibly_keyed(bool operator_confirmed) { (void)operator_confirmed; }
  virtual bool connect_for_release() { return connect(); }
  virtual bool set_frequency(double hz) = 0;
  virtual bool set_mode(std::string_view mode, int passband_hz) = 0;
  virtual bool set_power_fraction(double fraction) = 0;
  virtual std::string describe() const = 0;
};

enum class RigModeFamily : std::int32_t { unclassified = 0, fm = 1, not_fm = 2 };

bool looks_like_data_mode(std::string_view mode);
RigModeFamily rig_mode_family(std::string_view mode);

// Shared by both controllers: the poll period raised to the least allowed,
// and the " — " link suffix of their one-line descriptions.
std::chrono::milliseconds effective_poll_period(std::chrono::milliseconds requested);
std::string describe_rig_link(std::string prefix, const RigState& state);
// min(2 x backoff, 30 s).
std::chrono::milliseconds next_rig_backoff(std::chrono::milliseconds backoff);

}  // namespace tandrel
