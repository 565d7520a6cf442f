#pragma once

// Frames a TNC link read and could not hand on that no flood budget counts:
// longer than the largest packet, or for another of the TNC's ports. They
// are counted from the link's running totals and told once a minute, so
// that the channel log says what never reached it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tandrel::desktop {

class LinkLeftOut {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{60};

  struct Counts {
    std::uint64_t tooLong = 0;
    std::uint64_t otherPort = 0;
  };

  // The running totals of `link` at `now`; another link than the last one
  // counts from zero.
  void note(const void* link, const Counts& totals, Clock::time_point now);
  // Once a minute has passed since the first frame not yet told: what was
  // left out since, and the count starts again. Nothing before that, nor
  // when nothing was left out.
  std::optional<Counts> take(Clock::time_point now);

 private:
  const void* link_ = nullptr;
  Counts seen_;
  Counts pending_;
  std::optional<Clock::time_point> since_;
};

}  // namespace tandrel::desktop
