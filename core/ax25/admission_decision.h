#pragma once

#include <cstdint>

namespace tandrel::transport {

// The result of an admission policy, shared by the FSQ and AX.25 policies.
struct AdmissionDecision {
  std::uint32_t verdict = 0;  // 0 reject, 1 monitor_only, 2 manual_review, 3 admit
  std::uint32_t reasons = 0;
  std::uint16_t policy_major = 0;
  std::uint16_t policy_minor = 0;
};

}  // namespace tandrel::transport
