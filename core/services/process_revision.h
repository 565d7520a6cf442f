#pragma once

#include <atomic>
#include <cstdint>

namespace tandrel {

// A revision no caller in the process was given before. Tables that tell a
// reader "nothing changed" by an unchanged revision draw from this one count,
// so a table made anew (at the address of one gone, or for a new session)
// never repeats another's revision. Any thread may draw.
inline std::uint64_t next_process_revision() {
  static std::atomic<std::uint64_t> revisions{0};
  return revisions.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace tandrel
