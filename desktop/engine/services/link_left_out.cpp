/*
 * Turns a link's running totals into amounts not yet told, with note() adding each rise and take()
 * handing over the sum.
 */
#include "desktop/engine/services/link_left_out.h"

namespace tandrel::desktop {

namespace {

// What a running total rose by; a total that went down was started again.
std::uint64_t linkLeftOutRise(std::uint64_t total, std::uint64_t seen) { return total >= seen ? total - seen : total; }

}  // namespace

void LinkLeftOut::note(const void* link, const Counts& totals, Clock::time_point now) {
  if (link != link_) {
    link_ = link;
    seen_ = {};
  }
  const std::uint64_t tooLong = linkLeftOutRise(totals.tooLong, seen_.tooLong);
  const std::uint64_t otherPort = linkLeftOutRise(totals.otherPort, seen_.otherPort);
  // Stored before the early return, so the next rise is measured from here. Totals of 5, then 7,
  // then 3 after a restart add 5, 2 and 3.
  seen_ = totals;
  if (tooLong == 0 && otherPort == 0) return;
  pending_.tooLong += tooLong;
  pending_.otherPort += otherPort;
  if (!since_) since_ = now;
}

std::optional<LinkLeftOut::Counts> LinkLeftOut::take(Clock::time_point now) {
  if (!since_ || now - *since_ < kWindow) return std::nullopt;
  const Counts taken = pending_;
  pending_ = {};
  since_.reset();
  return taken;
}

}  // namespace tandrel::desktop
