#pragma once

// Helpers shared by the store tests: byte conversions and an observer that
// records every durable step and can refuse chosen ones.

#include "core/ax25/durable_fs.h"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::transport::ax25::testing {

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> to_vector(std::string_view text) {
  auto bytes = as_bytes(text);
  return {bytes.begin(), bytes.end()};
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Prefix for the TempDirs of the store tests, which sync often (the crash-point
// tests repeat a run once per step): memory-backed /dev/shm when it is there,
// so the many syncs stay cheap; what the observer sees is the same anywhere.
inline std::string fast_temp_prefix() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
    return "/dev/shm/keldrin-store";
  }
  return "keldrin-store";
}

// Counts the steps offered to it. With `refuse_from` set, step number
// `refuse_from` (counted from 1) is refused; `crash` refuses every later step
// too, as if the process had died there and nothing more reached the disk.
struct StepScript {
  std::vector<Ax25FsStep> seen;
  std::size_t refuse_from = 0;
  bool crash = false;
  std::size_t refused = 0;

  bool answer(const Ax25FsStep& step) {
    seen.push_back(step);
    const std::size_t n = seen.size();
    const bool refuse = refuse_from != 0 && (n == refuse_from || (crash && n > refuse_from));
    if (refuse) ++refused;
    return !refuse;
  }
};

inline Ax25FsObserver observe(const std::shared_ptr<StepScript>& script) {
  return [script](const Ax25FsStep& step) { return script->answer(step); };
}

}  // namespace tandrel::transport::ax25::testing
