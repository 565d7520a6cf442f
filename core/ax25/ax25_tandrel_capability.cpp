// Capability exchange: what this station advertises, questions and answers,
// the peer table, and the work held until a station's answer is in.

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

// Learns what each peer supports before work that depends on it is sent. Work for a station whose
// abilities are unknown waits in held_work while an entry in questions tracks the request;
// process_capability stores the reply in peers and release_answered_work submits the work again.
// service_capability_questions resends requests and, when attempts run out, fails the work with a
// delivery event. Peers' own questions are answered from the same packet builder, within pacing
// and airtime limits. The public methods lock mutex_ and then use the Impl state, except
// peer_revision(), which reads an atomic.
constexpr auto kCapabilityAnswerWindow = std::chrono::seconds(60);

}  // namespace

// Builds the advertisement afresh from the current config for each packet, so a config change
// shows in the next one sent. The destination matters only for feature bit 18, which differs from
// station to station.
Tdn2Capabilities Ax25TandrelEndpoint::Impl::own_capabilities(std::string_view destination) const {
  Tdn2Capabilities c;
  c.min_version = 2;
  c.max_version = 2;
  c.limit_a = config.fragment_window;
  c.payload_limit = config.aprs_mode ? 86 : 185;
  // Clamps rather than truncates the 64-bit limit. A 5 GiB setting is advertised as 4294967295; a
  // plain cast would wrap it to 1 GiB.
  c.size_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(config.max_file_bytes, 0xFFFFFFFFu));
  c.limit_b = config.parity_group;
  // With file reception off the count goes out as zero and bits 3 to 5 stay clear, so the parity
  // setting alone advertises nothing.
  c.count = config.accept_files ? config.parity_blocks : 0;
  std::uint32_t f = 0x00000EC7;
  if (config.accept_files) {
    f |= 0x18;
    if (config.parity_blocks != 0) f |= 0x20;
  }
  if (relaying_advertised()) f |= 1u << 8;
  if (config.station_actions_enabled && !config.aprs_mode) f |= (1u << 12) | (1u << 16);
  // Every endpoint has a frame link: Zvk files and custody mail go with it.
  f |= (1u << 14) | (1u << 15);
  if (config.advertise_receipts) f |= 1u << 17;
  if (shared_files_available && shared_files_available(std::string(destination))) f |= 1u << 18;
  c.features = f;
  return c;
}

// Queues one capability question or answer, plus this station's record as a second packet when
// there is one. The result speaks for the capability packet alone: a record that could not be
// queued still gives true, with record_id left at 0. The ids handed back are what
// cancel_capability_question_frames later uses to find these packets.
bool Ax25TandrelEndpoint::Impl::queue_capability_packet(std::string_view destination, bool question,
                                                        std::uint32_t* question_id, std::string_view route,
                                                        std::uint32_t* record_id) {
  if (record_id != nullptr) *record_id = 0;
  PacketBuffer payload;
  if (!encode_tdn2_capabilities(own_capabilities(destination), payload)) return false;
  // Answers go back the way the station's traffic came.
  const std::string via = !route.empty() || question ? std::string(route) : relay_return_route(destination);
  // A direct packet carries the form packet_destination gives, which may be empty and then leaves
  // the group flag clear. A relayed packet carries the full destination.
  const std::string_view name = via.empty() ? packet_destination(destination) : destination;
  Tdn2PacketView p;
  p.type = question ? Tdn2PacketType::capability_request : Tdn2PacketType::capability;
  p.flags = static_cast<std::uint8_t>((question ? 0x20 : 0x40) | (name.empty() ? 0 : kTdn2FlagGroup));
  p.session_id = session_id;
  p.object_id = take_message_id();
  p.group = name;
  // The packet views only point at payload, record_payload and name, so these locals must stay
  // alive and unchanged until the last send below.
  p.payload = {payload.bytes.data(), payload.length};
  if (question_id != nullptr) *question_id = p.object_id;
  const auto token = [&](std::uint32_t message) {
    TokenContext t;
    t.kind = kTokenControl;
    t.destination = std::string(destination);
    t.message_id = message;
    return t;
  };

  // This station's own record follows (or, before a direct question,
  // precedes) its capabilities.
  const auto record = advertised_record(destination);
  std::vector<std::uint8_t> record_payload;
  Tdn2PacketView r;
  if (record) {
    const auto bytes = encode_capability_record(*record);
    record_payload.assign(bytes.begin(), bytes.end());
    // The software text goes out as tag, one length byte and the characters, in direct answers
    // only; questions and broadcasts leave it out. It has to be appended before r.payload is set,
    // because growing the vector can move its storage.
    if (!question && !equals_ci(destination, "allcall") && own_software) {
      record_payload.push_back(kTdn2CapabilityTagSoftware);
      record_payload.push_back(static_cast<std::uint8_t>(own_software->size()));
      record_payload.insert(record_payload.end(), own_software->begin(), own_software->end());
    }
    r.type = Tdn2PacketType::capability;
    r.flags = static_cast<std::uint8_t>((question ? 0x04 : 0x44) | (p.flags & kTdn2FlagGroup));
    r.session_id = session_id;
    r.object_id = take_message_id();
    r.group = name;
    r.payload = record_payload;
  }
  const auto send = [&](const Tdn2PacketView& packet) {
    return via.empty() ? enqueue_tdn2(packet, kPriorityControl, token(packet.object_id))
                       : enqueue_tdn2_via_relay(packet, via, kPriorityControl, token(packet.object_id));
  };
  std::uint32_t record_sent = 0;
  // Only a direct question puts the record first. In the other cases the record is sent after the
  // capability packet, and only if that packet was queued.
  const bool record_first = record && question && via.empty();
  if (record_first && send(r)) record_sent = r.object_id;
  const bool queued = send(p);
  // The record is already queued when the question is refused, so it is taken back by its message
  // id. Otherwise it would go out alone while the caller is told that nothing was sent.
  if (record_first && !queued && record_sent != 0) {
    cancel_tokens_if([&](const TokenContext& t) { return t.kind == kTokenControl && t.message_id == record_sent; });
    record_sent = 0;
  }
  if (record && !record_first && queued && send(r)) {
    record_sent = r.object_id;
  }
  if (record_id != nullptr) *record_id = record_sent;
  return queued;
}

// Asks a station and records the question under its lower-case name. An explicit request marks the
// entry for good: later calls for held work keep the mark, so drop_unwaited_capability_question
// leaves the question alone.
bool Ax25TandrelEndpoint::Impl::request_capability_packet(std::string_view station, std::string_view route,
                                                          bool for_held_work) {
  const std::string key = lower_copy(station);
  const auto existing = questions.find(key);
  const bool explicit_mark = !for_held_work || (existing != questions.end() && existing->second.asked_explicitly);
  // A question already under way through a relay is not replaced by a direct one. The call
  // succeeds without sending, and the answer to the relayed question serves both.
  if (existing != questions.end() && route.empty() && !existing->second.route.empty()) {
    existing->second.asked_explicitly = explicit_mark;
    return true;
  }
  CapabilityRequest r;
  // The new entry is built aside and stored only after the packet is queued, so a refusal leaves
  // an earlier question as it was. On success the old entry is replaced, and only its explicit
  // mark and mail_waits carry over.
  if (!queue_capability_packet(key, true, &r.question_packet, route, &r.record_packet)) return false;
  r.asked_at = service_time;
  r.route = lower_copy(route);
  r.asked_explicitly = explicit_mark;
  r.mail_waits = existing != questions.end() && existing->second.mail_waits;
  questions[key] = std::move(r);
  return true;
}

// Expired entries may still sit in the table, so the expiry is checked on each read. An entry
// whose expiry equals service_time already counts as expired.
std::optional<Tdn2Capabilities> Ax25TandrelEndpoint::Impl::current_peer_capabilities(std::string_view station) const {
  const auto it = peers.find(lower_copy(station));
  if (it == peers.end() || it->second.expires_at <= service_time) return std::nullopt;
  return it->second.capabilities;
}

// Estimates in milliseconds the airtime of a capability packet and, if there is one, the record.
// Each digipeater adds 7 bytes, the size of an AX.25 address. With no digipeaters and no overhead,
// 76 * 48 / 5 gives 729, plus 32 is 761, and 761000 / 1200 + 1 is 635 ms; a record adds 491 ms.
// The divisions truncate, and the added 1 makes up for the last of them.
std::uint64_t Ax25TandrelEndpoint::Impl::capability_exchange_airtime(std::string_view) const {
  const std::uint64_t n = config.digipeater_path.size();
  std::uint64_t ms = ((76 + 7 * n) * 48 / 5 + 32) * 1000 / 1200 +
                    static_cast<std::uint64_t>(std::max<std::int64_t>(automatic_frame_overhead.count(), 0)) + 1;
  if (own_record) ms += ((58 + 7 * n) * 48 / 5 + 32) * 1000 / 1200 + 1;
  return ms;
}

void Ax25TandrelEndpoint::Impl::process_capability(const Ax25Candidate& c, bool question) {
  Tdn2Capabilities caps;
  if (!decode_tdn2_capabilities(c.payload, caps)) return;
  const std::string key = lower_copy(c.source);
  // Has to be worked out before the question is erased further down. Only an answer to a pending
  // question counts as solicited; a station's own question also carries its capabilities but never
  // does.
  const bool solicited = !question && questions.count(key) != 0;
  const auto stored = peers.find(key);
  if (c.to_allcall) {
    // A broadcast cannot say that files are shared with this station.
    caps.features &= ~(1u << 18);
    // Bit 18 is kept from the stored entry, so a broadcast neither grants nor withdraws it.
    if (stored != peers.end()) caps.features |= stored->second.capabilities.features & (1u << 18);
  }
  bool adopt = true;
  // While automatic traffic is bounded, an unsolicited packet may not replace a solicited entry
  // that is still live. A broadcast then updates just bit 8 and the payload limit. A differing
  // direct packet instead makes this station ask again, and the answer to that question is adopted
  // as solicited.
  if (automatic_traffic_bounds && !solicited && stored != peers.end() && stored->second.solicited &&
      stored->second.expires_at > service_time) {
    adopt = false;
    if (c.to_allcall) {
      Tdn2Capabilities& s = stored->second.capabilities;
      s.features = (s.features & ~(1u << 8)) | (caps.features & (1u << 8));
      s.payload_limit = caps.payload_limit;
    } else {
      ++counters.capabilities_not_adopted;
      const Tdn2Capabilities& s = stored->second.capabilities;
      const auto service = service_records.find(key);
      const bool knows_record =
          service != service_records.end() && (service->second.record || service->second.newer_counter != 0);
      // The pacing check comes last on purpose: the 60-second slot for this station is used up
      // only when the other conditions already hold.
      if (!knows_record && (caps.features != s.features || caps.payload_limit != s.payload_limit) &&
          !automatic_traffic_held &&
          !automatic_transmissions_blocked && questions.count(key) == 0 &&
          pace(capability_question_pacing, key, std::chrono::seconds(60), service_time)) {
        const std::uint64_t airtime = capability_exchange_airtime(key);
        if (charge_airtime(airtime, AutomaticTxClass::answer)) {
          if (request_capability_packet(key, relay_return_route(key), false)) {
            ++counters.capability_questions_repeated;
          } else {
            // The charge is made before queueing, so it is given back if no question went out.
            refund_airtime(airtime, AutomaticTxClass::answer);
          }
        }
      }
    }
  }
  if (adopt) {
    move_peer_revision();
    // Room is made in steps, and only for a station not yet in the table: expired entries go
    // first, then the unsolicited entry closest to expiry. A solicited entry is pushed out only by
    // another solicited one, so a table full of live solicited entries turns an unsolicited
    // newcomer away.
    if (stored == peers.end() && peers.size() >= kPeerTableLimit) {
      std::erase_if(peers, [&](const auto& p) { return p.second.expires_at <= service_time; });
    }
    bool store = true;
    if (stored == peers.end() && peers.size() >= kPeerTableLimit) {
      auto victim = peers.end();
      for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (it->second.solicited) continue;
        if (victim == peers.end() || it->second.expires_at < victim->second.expires_at) victim = it;
      }
      if (victim == peers.end() && solicited) {
        for (auto it = peers.begin(); it != peers.end(); ++it) {
          if (victim == peers.end() || it->second.expires_at < victim->second.expires_at) victim = it;
        }
      }
      if (victim != peers.end()) {
        peers.erase(victim);
      } else {
        store = false;
      }
    }
    if (store) {
      peers[key] = PeerRecord{caps, service_time + std::chrono::minutes(config.capability_ttl_minutes), solicited,
                              service_time};
    }
    // Bounded by clearing the whole map at the limit, not by picking a victim. The entry is
    // written even when the peer table had no room for the station.
    if (adopted_capabilities.size() >= kPeerTableLimit) adopted_capabilities.clear();
    adopted_capabilities[key] = AdoptedCapability{service_time, solicited};
  }
  if (zvk_mail && config.presence_enabled && (caps.features & (1u << 15)) != 0) {
    zvk_mail->station_heard(key, service_time, false);
  }
  MonitorEvent e;
  e.kind = kMonitorNotice;
  e.source = c.source;
  e.destination = c.destination;
  e.text = question ? "TDN2 capability request from " : "TDN2 capabilities from ";
  e.text += c.source;
  push_monitor(std::move(e));
  // A packet that was not adopted leaves the question open, including one queued just above, so
  // that its answer still counts as solicited.
  if (adopt) questions.erase(key);
  revive_late_capability_work(key, service_time);
  if (question) {
    if (!automatic_traffic_bounds) {
      queue_capability_packet(c.source, false, nullptr, {}, nullptr);
    } else if (automatic_traffic_held) {
      ++counters.capability_questions_unanswered;
    } else {
      // Pruning comes before the checks because they rely on it: stations without recent answers
      // are removed, so back() below never meets an empty queue. Times later than service_time are
      // dropped too, so they cannot block answers.
      for (auto it = capability_answers_sent.begin(); it != capability_answers_sent.end();) {
        auto& times = it->second;
        while (!times.empty() && (service_time - times.front() >= kCapabilityAnswerWindow || times.front() > service_time)) {
          times.pop_front();
        }
        it = times.empty() ? capability_answers_sent.erase(it) : std::next(it);
      }
      const auto known = capability_answers_sent.find(key);
      // A station gets at most three answers in the window, at least 2 seconds apart. After
      // answers at 0, 10 and 20 s, a question at 30 s is refused, while one at 60 s is answered
      // because the first has aged out. A station not in the map is refused while the map is full.
      const bool refused =
          (known != capability_answers_sent.end() &&
           (known->second.size() >= 3 || service_time - known->second.back() < std::chrono::seconds(2))) ||
          (known == capability_answers_sent.end() && capability_answers_sent.size() >= kAnswerPacingLimit);
      if (refused) {
        ++counters.capability_questions_unanswered;
      } else {
        const auto airtime = std::chrono::milliseconds(static_cast<std::int64_t>(capability_exchange_airtime(key)));
        std::optional<AutomaticTxClass> charged;
        if (!automatic_tx_budget) {
          charged = AutomaticTxClass::answer;
        } else if (automatic_tx_budget->try_charge(AutomaticTxClass::answer, airtime, service_time)) {
          charged = AutomaticTxClass::answer;
        } else if (automatic_tx_budget->try_charge(AutomaticTxClass::announcement, airtime, service_time)) {
          charged = AutomaticTxClass::announcement;
        } else {
          ++counters.automatic_charges_refused;
          ++counters.capability_questions_unanswered;
        }
        if (charged) {
          if (queue_capability_packet(c.source, false, nullptr, {}, nullptr)) {
            // Recorded only after queueing succeeds, so a failed attempt does not count towards
            // the three.
            capability_answers_sent[key].push_back(service_time);
          } else if (automatic_tx_budget) {
            automatic_tx_budget->refund(*charged, airtime, service_time);
          }
        }
      }
    }
  }
  const bool actions = (caps.features & (1u << 12)) != 0;
  const auto service = service_records.find(key);
  // Waiting is worthwhile only when records are in use here or the peer is known to have one;
  // otherwise the held work is released at once.
  const bool record_may_follow =
      own_record || (service != service_records.end() && (service->second.record || service->second.newer_counter != 0));
  if (adopt && solicited && !c.to_allcall && record_may_follow) {
    // Wait briefly for the record packet that follows the answer.
    const auto wait = c.metadata.relay_unwrapped ? std::chrono::seconds(7) : std::chrono::seconds(3);
    answered_releases[key] = AnsweredRelease{c.source, actions, adopt, service_time + wait};
  } else {
    release_answered_work(key, c.source, actions, adopt);
  }
}

// Cancels by message id and destination together, so other control packets to the same station
// stay queued. The destination may be the station or the relay. A record_packet of 0 means no
// record was sent and must not match a token.
void Ax25TandrelEndpoint::Impl::cancel_capability_question_frames(const std::string& station,
                                                                  const CapabilityRequest& r) {
  cancel_tokens_if([&](const TokenContext& t) {
    if (t.kind != kTokenControl) return false;
    const bool to = equals_ci(t.destination, station) || (!r.route.empty() && equals_ci(t.destination, r.route));
    const bool packet = t.message_id == r.question_packet || (r.record_packet != 0 && t.message_id == r.record_packet);
    return to && packet;
  });
}

void Ax25TandrelEndpoint::Impl::drop_unwaited_capability_question(const std::string& station) {
  const auto it = questions.find(station);
  if (it == questions.end() || it->second.asked_explicitly) return;
  // Routed work waits on its relay, so the relay's name is compared when there is one. A question
  // is dropped only if no held message, station action or receipt still needs it.
  const bool waited = std::any_of(held_work.begin(), held_work.end(), [&](const PendingOutbound& p) {
    return equals_ci(p.relay.empty() ? p.message.destination : p.relay, station);
  });
  if (waited || station_actions_wait_on(station)) return;
  // Zvk receipts held for capabilities
  if (receipts_wait_for(station)) return;
  // The frames are cancelled before the erase because the entry holds the ids needed to find them.
  cancel_capability_question_frames(station, it->second);
  questions.erase(it);
}

// Ends a question without an answer: each direct message held for the station gets a failed
// delivery event, while routed work is left to fail_relay_rechecks. The caller has already erased
// the question, so station and r must be copies, not references into that entry.
void Ax25TandrelEndpoint::Impl::fail_capability_question(const std::string& station, const CapabilityRequest& r,
                                                         Ax25FailureReason reason, const std::string& text) {
  fail_relay_rechecks(station, r.attempts);
  std::deque<PendingOutbound> kept;
  for (PendingOutbound& p : held_work) {
    if (!p.relay.empty() || !equals_ci(p.message.destination, station)) {
      kept.push_back(std::move(p));
      continue;
    }
    const auto* meta = std::get_if<Ax25OutboundMetadata>(&p.message.metadata);
    Ax25DeliveryEvent e;
    e.peer = station;
    e.session_id = session_id;
    e.state = Ax25DeliveryState::failed;
    e.retries = r.attempts;
    e.text = text;
    e.request_id = meta != nullptr ? meta->message_id : 0;
    e.reason = reason;
    push_delivery(std::move(e));
    ++counters.held_work_failed;
  }
  held_work = std::move(kept);
  // A late answer may still start the station actions for a short while.
  if (transmit_permitted && retain_late_capability_work(station, service_time)) {
    release_pending_station_actions(station, false, reason,
                                    "peer capability discovery timed out; still listening for a late answer", false);
  } else {
    release_pending_station_actions(station, false, reason, text, true);
  }
  // Zvk receipts held for capabilities
  drop_pending_receipts(station);
  MonitorEvent m;
  m.kind = kMonitorNotice;
  m.text = "TDN2 capability discovery failed for ";
  m.text += station;
  if (!transmit_permitted) m.text += " (the transmitter is off)";
  push_monitor(std::move(m));
  if (!transmit_permitted) cancel_capability_question_frames(station, r);
}

// Runs over the open questions and resends, defers or fails each. Attempts are spent only while
// transmitting is permitted and only when a packet was queued; a refused resend is tried again on
// the next pass. The last attempt also gets its full wait before the question fails.
void Ax25TandrelEndpoint::Impl::service_capability_questions(SteadyTime now) {
  // The link is asked for its handover allowance only when a question waits
  // on it; most passes have none.
  if (questions.empty()) return;
  const bool off_long = transmit_off_noted && now - transmit_off_since >= std::chrono::seconds(120);
  const auto handover = link.capabilities().handover_allowance;
  for (auto it = questions.begin(); it != questions.end();) {
    const std::string station = it->first;
    CapabilityRequest& r = it->second;
    if (transmit_permitted) {
      if (config.extend_capability_wait_during_transfer && transfer_under_way_with(station)) {
        // A transfer with the station keeps moving asked_at forward, so the wait begins after it.
        // This lasts at most 120 seconds; deferring stays set beyond that, so the same transfer
        // cannot start a second deferral.
        if (!r.deferring) {
          r.deferral_started_at = now;
          r.deferring = true;
          r.asked_at = now;
          ++it;
          continue;
        }
        if (now - r.deferral_started_at < std::chrono::seconds(120)) {
          r.asked_at = now;
          ++it;
          continue;
        }
      } else {
        r.deferring = false;
      }
      // A routed question waits twice as long as a direct one. With capability_retry_ms at 5000
      // and a handover allowance of 200 ms, a routed question waits 10000 + 200 + 320 = 10520 ms.
      std::int64_t wait_ms = (r.route.empty() ? 1 : 2) * static_cast<std::int64_t>(config.capability_retry_ms);
      if (handover.count() > 0) wait_ms += handover.count() + 320;
      if (now - r.asked_at < std::chrono::milliseconds(wait_ms)) {
        ++it;
        continue;
      }
      if (r.attempts < config.capability_attempts) {
        std::uint32_t question = 0;
        std::uint32_t record = 0;
        if (queue_capability_packet(station, true, &question, r.route, &record)) {
          ++r.attempts;
          r.asked_at = now;
          r.question_packet = question;
          r.record_packet = record;
        }
        ++it;
        continue;
      }
      // Copied before the erase, which destroys the entry r refers to. The erase also moves the
      // iterator on before the failure handling runs.
      const CapabilityRequest copy = r;
      it = questions.erase(it);
      fail_capability_question(station, copy, Ax25FailureReason::capabilities_unconfirmed,
                               "peer capability discovery timed out");
      continue;
    }
    // With the transmitter off, questions are kept until it has been off for 120 seconds. Those
    // that mail waits on are kept however long it lasts.
    if (!off_long || r.mail_waits) {
      ++it;
      continue;
    }
    r.deferring = false;
    const CapabilityRequest copy = r;
    it = questions.erase(it);
    fail_capability_question(station, copy, Ax25FailureReason::transmitter_off, "not sent: the transmitter is off");
  }
}

// Broadcasts the changed capabilities, or notes that the broadcast is owed if traffic is held,
// blocked or the queue refuses it. settle_owed_announcement sends it later and keeps the debt
// until queueing succeeds.
bool Ax25TandrelEndpoint::Impl::announce_capability_change() {
  if (!identity_valid) return false;
  if (automatic_traffic_held || automatic_transmissions_blocked) {
    capability_announcement_owed = true;
    return false;
  }
  const bool queued = queue_capability_packet("allcall", false, nullptr, {}, nullptr);
  capability_announcement_owed = !queued;
  return queued;
}

void Ax25TandrelEndpoint::Impl::settle_owed_announcement() {
  if (capability_announcement_owed && !automatic_traffic_held && !automatic_transmissions_blocked && identity_valid) {
    capability_announcement_owed = !queue_capability_packet("allcall", false, nullptr, {}, nullptr);
  }
}

// ---- held work ----

TransportTransmitResult Ax25TandrelEndpoint::Impl::queue_pending_capability(OutboundMessage message,
                                                                            std::shared_ptr<const IAx25FileSource> file) {
  if (held_work.size() >= kHeldWorkLimit) return TransportTransmitResult::too_many_of_kind;
  const std::string key = lower_copy(message.destination);
  std::uint64_t order = 0;
  const auto* meta = std::get_if<Ax25OutboundMetadata>(&message.metadata);
  if (message.message_type == 5 || (message.message_type == 1 && meta != nullptr &&
                                    meta->delivery == Ax25DeliveryMode::verified)) {
    // The order number is taken when the message is held and handed back to submit on release, so
    // waiting does not cost the message its place among reliable ones.
    order = reliable_order++;
  }
  held_work.push_back(PendingOutbound{std::move(message), std::move(file), order, {}});
  if (questions.count(key) != 0) return TransportTransmitResult::accepted;
  if (request_capability_packet(key, {}, true)) return TransportTransmitResult::accepted;
  held_work.pop_back();
  return TransportTransmitResult::too_much_waiting;
}

// Restarts what waited on this station. The parked release is erased first so it cannot run a
// second time; key is used afterwards, so it must not refer into that entry.
void Ax25TandrelEndpoint::Impl::release_answered_work(const std::string& key, const std::string& station,
                                                      bool station_actions, bool adopted) {
  answered_releases.erase(key);
  std::deque<PendingOutbound> work;
  // The queue is swapped out because submit may hold a message again, which would otherwise change
  // held_work during the loop.
  work.swap(held_work);
  std::deque<PendingOutbound> kept;
  std::vector<PendingOutbound> routed;
  for (PendingOutbound& p : work) {
    // Routed chats wait for their relay's answer, not their addressee's.
    if (!p.relay.empty()) {
      // Routed work moves only when the relay's answer was adopted. Until then it stays held, even
      // though direct messages to the same station are tried again.
      if (adopted && equals_ci(p.relay, key)) {
        routed.push_back(std::move(p));
      } else {
        kept.push_back(std::move(p));
      }
      continue;
    }
    if (!equals_ci(p.message.destination, station)) {
      kept.push_back(std::move(p));
      continue;
    }
    // The request id and destination are read here because submit takes the message by move, and
    // the failure event still needs both.
    const auto* meta = std::get_if<Ax25OutboundMetadata>(&p.message.metadata);
    const std::uint64_t request = meta != nullptr ? meta->message_id : 0;
    const std::string destination = p.message.destination;
    // Whatever this start holds again lands in held_work, after the kept.
    // A held file comes back with its own source (native file transfer).
    const TransportTransmitResult result =
        p.file ? resubmit_held_file(p) : submit(std::move(p.message), p.reliable_order);
    if (result == TransportTransmitResult::accepted) continue;
    Ax25DeliveryEvent e;
    e.peer = destination;
    e.session_id = session_id;
    e.state = Ax25DeliveryState::failed;
    e.request_id = request;
    e.text = "queued TDN2 message could not start after capability response";
    if (result == TransportTransmitResult::not_carried) {
      e.reason = Ax25FailureReason::unsupported_by_peer;
    } else if (result == TransportTransmitResult::too_large) {
      e.reason = Ax25FailureReason::file_too_large;
      e.text.clear();
    } else {
      e.reason = Ax25FailureReason::packet_not_built;
    }
    push_delivery(std::move(e));
  }
  for (PendingOutbound& p : held_work) kept.push_back(std::move(p));
  held_work = std::move(kept);
  std::vector<PendingStationAction> routed_actions;
  if (adopted) {
    std::deque<PendingStationAction> waiting;
    for (PendingStationAction& p : pending_actions) {
      if (!p.relay_check.empty() && equals_ci(p.relay_check, key)) {
        routed_actions.push_back(std::move(p));
      } else {
        waiting.push_back(std::move(p));
      }
    }
    pending_actions = std::move(waiting);
  }
  release_pending_station_actions(station, station_actions, Ax25FailureReason::unsupported_by_peer,
                                  "peer does not advertise station-action support", true);
  // Zvk receipts held for capabilities
  release_pending_receipts(key);
  if (!routed.empty() || !routed_actions.empty()) {
    release_relay_rechecks(key, std::move(routed), std::move(routed_actions));
  }
}

// ---- public ----

bool Ax25TandrelEndpoint::announce_capabilities(const std::string& station) {
  std::lock_guard lock(mutex_);
  if (equals_ci(station, "allcall")) return impl_->queue_capability_packet("allcall", false, nullptr, {}, nullptr);
  const auto canonical = canonical_ax25_address(station);
  if (!canonical) return false;
  return impl_->queue_capability_packet(*canonical, false, nullptr, {}, nullptr);
}

// Sets direct to false when a relayed question is already open, because the request then leaves
// that one running and sends no direct packet.
bool Ax25TandrelEndpoint::request_capabilities(const std::string& station, bool* direct) {
  std::lock_guard lock(mutex_);
  const auto canonical = canonical_ax25_address(station);
  if (!canonical) return false;
  if (direct != nullptr) {
    const auto it = impl_->questions.find(*canonical);
    *direct = it == impl_->questions.end() || it->second.route.empty();
  }
  return impl_->request_capability_packet(*canonical, {}, false);
}

bool Ax25TandrelEndpoint::announce_capability_change() {
  std::lock_guard lock(mutex_);
  return impl_->announce_capability_change();
}

// Asked every pump turn: the revision is read without the mutex it moves under.
std::uint64_t Ax25TandrelEndpoint::peer_revision() const {
  return impl_->peer_revision.load(std::memory_order_acquire);
}

// Returns a copy made under the lock, or nothing for an unknown or expired station. A record is
// flagged outdated when a different counter has been noted for it: holding counter 4 with 5 noted
// gives true, while a noted 0 means none.
std::optional<Ax25PeerCapabilities> Ax25TandrelEndpoint::peer_capabilities(std::string_view station) const {
  std::lock_guard lock(mutex_);
  const std::string key = lower_copy(station);
  const auto it = impl_->peers.find(key);
  if (it == impl_->peers.end() || it->second.expires_at <= impl_->service_time) return std::nullopt;
  Ax25PeerCapabilities p;
  p.station = key;
  p.capabilities = it->second.capabilities;
  p.expires_at = it->second.expires_at;
  const auto service = impl_->service_records.find(key);
  if (service != impl_->service_records.end() && service->second.record) {
    p.record = service->second.record;
    p.record_outdated = service->second.newer_counter != 0 && service->second.newer_counter != p.record->counter;
  }
  return p;
}

// Cancels the queued frames and forgets the questions, sparing those that mail waits on if asked.
// Parked releases and late work are cleared in either case, while held_work is left untouched.
void Ax25TandrelEndpoint::withdraw_capability_questions(bool keep_mail_questions) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  for (auto it = i.questions.begin(); it != i.questions.end();) {
    if (keep_mail_questions && it->second.mail_waits) {
      ++it;
      continue;
    }
    i.cancel_capability_question_frames(it->first, it->second);
    it = i.questions.erase(it);
  }
  i.answered_releases.clear();
  i.late_capability_work.clear();
}

// An empty predicate is allowed and leaves bit 18 clear. It is called while capability packets are
// built, for instance with mutex_ held in announce_capabilities, so a slow one delays other
// callers.
void Ax25TandrelEndpoint::set_shared_files_available(std::function<bool(const std::string&)> predicate) {
  std::lock_guard lock(mutex_);
  impl_->shared_files_available = std::move(predicate);
}

}  // namespace tandrel::transport::ax25
