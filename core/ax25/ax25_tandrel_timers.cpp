// The timer hub: every time-driven piece of work of the endpoint, once per
// service pass, in a fixed order.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

void Ax25TandrelEndpoint::Impl::service_timers(SteadyTime now) {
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
