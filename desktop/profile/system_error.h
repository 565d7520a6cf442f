#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace tandrel::desktop::syserr {

// The code a caller can take for "another program holds the file for now".
inline constexpr int kSharingViolation = 32;

// Waits between the attempts of an operation refused by a transient lock.
inline constexpr std::array<std::uint32_t, 6> kTransientLockWaitsMs{50, 100, 200, 400, 800, 1600};

// The calling thread's last system error (errno here).
int last();
void set(int code);

// 0 when the file could be deleted now, else the reason as an errno value;
// a busy file or mount point (EBUSY, ETXTBSY) is reported as kSharingViolation.
int renameBlockedCode(const std::filesystem::path& path);

}  // namespace tandrel::desktop::syserr
