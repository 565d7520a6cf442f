/*
 * Rules for changing the delivery side of a message row: which states still allow a cancel, and
 * how facts already stored are merged into a row about to replace it.
 */
#include "core/station/conversation.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tandrel {

bool delivery_state_can_cancel(DeliveryState state) {
  switch (state) {
    case DeliveryState::queued:
    case DeliveryState::waiting:
    case DeliveryState::held:
      return true;
    default:
      return false;
  }
}

namespace {

bool same_name(const OptionalText& a, const OptionalText& b) {
  // An absent name and an empty one compare equal.
  const std::string_view x = a ? std::string_view(*a) : std::string_view();
  const std::string_view y = b ? std::string_view(*b) : std::string_view();
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
    return std::tolower(static_cast<unsigned char>(l)) == std::tolower(static_cast<unsigned char>(r));
  });
}

}  // namespace

bool keep_route_evidence(ConversationMessage& next, const ConversationMessage& stored) {
  // Evidence belongs to one destination and route, so a row that changed either starts afresh.
  if (next.incoming || stored.incoming || !same_name(next.dest, stored.dest) ||
      !same_name(next.relay_via, stored.relay_via)) {
    return false;
  }
  bool changed = false;
  // Evidence kind and time move together with the progress they explain.
  if (stored.relay_progress == 2 && next.relay_progress != 2) {
    next.relay_progress = 2;
    next.carried_evidence = stored.carried_evidence;
    next.carried_at = stored.carried_at;
    changed = true;
  }
  if (stored.end_to_end == 1 && next.end_to_end != 1) {
    next.end_to_end = 1;
    next.delivered_evidence = stored.delivered_evidence;
    next.delivered_at = stored.delivered_at;
    changed = true;
  }
  // Must follow the block above: a receipt just restored there also restores the delivered state.
  if (next.end_to_end == 1 && stored.delivery == DeliveryState::delivered &&
      next.delivery != DeliveryState::delivered) {
    next.delivery = DeliveryState::delivered;
    changed = true;
  }
  return changed;
}

}  // namespace tandrel
