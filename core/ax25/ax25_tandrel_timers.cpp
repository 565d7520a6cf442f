// The timer hub: every time-driven piece of work of the endpoint, once per
// service pass, in a fixed order.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

// Nothing in the hub can act at any time: the steps that walk a table act
// only on its entries (and the chat and file steps ask the link for its
// handover allowance only to time entries), the acknowledgement step
// otherwise only moves acks_held to the held control, and the clock step
// only notes a change of the transmit-permitted control. Both controls
// change between passes, so they are read here, not remembered.
bool Ax25TandrelEndpoint::Impl::timer_hub_idle() const {
  return acks_held == automatic_traffic_held && transmit_off_noted != transmit_permitted && peers.empty() &&
         incoming_chats.empty() && incoming_files.empty() && pending_acks.empty() && questions.empty() &&
         late_capability_work.empty() && action_turns.empty() && answered_releases.empty() &&
         action_cache.empty() && pending_relays.empty() && pending_receipts.empty() && outgoing_chats.empty() &&
         outgoing_files.empty();
}

void Ax25TandrelEndpoint::Impl::service_timers(SteadyTime now) {
  // Most passes of a listening station find every table empty.
  if (timer_hub_idle()) return;
  std::erase_if(peers, [&](const auto& p) { return p.second.expires_at <= now; });

  for (auto it = incoming_chats.begin(); it != incoming_chats.end();) {
    if (now - it->second.last_activity > std::chrono::seconds(600)) {
      emit_incomplete_reassembly(it->second);
      it = incoming_chats.erase(it);
    } else {
      ++it;
    }
  }

  expire_incoming_files(now);  // native file transfer

  if (automatic_traffic_held) {
    acks_held = true;
  } else {
    if (acks_held) {
      acks_held = false;
      release_held_acks(now);
    }
    for (auto it = pending_acks.begin(); it != pending_acks.end();) {
      if (automatic_traffic_held) break;
      if (it->due > now) {
        ++it;
        continue;
      }
      if (it->file_ack ? send_file_ack(*it) : send_chat_ack(*it)) {
        it = pending_acks.erase(it);
      } else {
        it->due = now + std::chrono::milliseconds(20);
        ++it;
      }
    }
  }

  if (!transmit_permitted) {
    if (!transmit_off_noted) {
      transmit_off_since = now;
      transmit_off_noted = true;
    }
  } else {
    transmit_off_noted = false;
  }

  service_capability_questions(now);

  service_action_turns(now);

  for (auto it = answered_releases.begin(); it != answered_releases.end();) {
    if (it->second.release_at > now) {
      ++it;
      continue;
    }
    const std::string key = it->first;
    const AnsweredRelease r = it->second;
    it = answered_releases.erase(it);
    release_answered_work(key, r.station, r.station_actions, r.adopted);
    it = answered_releases.lower_bound(key);
  }

  expire_action_cache(now);

  service_pending_relays(now);

  // Zvk receipts held for capabilities
  service_pending_receipts(now);

  service_outgoing_chats(now);

  service_outgoing_files(now);  // native file transfer
}

}  // namespace tandrel::transport::ax25
