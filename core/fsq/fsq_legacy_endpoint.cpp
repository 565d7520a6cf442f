/*
 * Turns what one FSQ modem hears into judged messages, and outbound messages into frames for it.
 * Physical events go through the parser, which yields candidates; judge() runs each through the
 * admission policy, routing and the duplicate list, then queues a monitor event and, when routing
 * allows delivery, an inbound message. The host calls service() to move data along and polls the
 * two queues. Sending bypasses the queues: submit() checks the message, builds the frame and
 * starts the modem at once, or returns the reason it did not. Nothing here locks, so calls on one
 * endpoint must not overlap.
 */
#include "core/fsq/fsq_legacy_endpoint.h"

#include <atomic>
#include <deque>
#include <utility>

#include "core/fsq/fsq_admission.h"

namespace tandrel::transport::fsq_legacy {
namespace {

// Atomic, so endpoints built on different threads still get different ids.
std::atomic<std::uint64_t> next_endpoint_id{1};

std::uint64_t fnv_byte(std::uint64_t h, std::uint8_t b) { return (h ^ b) * 0x100000001B3ULL; }

// Hashes the content that makes two readings the same message. Names are folded, so their case
// does not matter; trigger and payload count byte for byte.
std::uint64_t content_key(const FsqCandidate& c) {
  std::uint64_t h = 0x14650FB0739D0383ULL;
  for (char ch : ascii_lower(c.source)) h = fnv_byte(h, static_cast<std::uint8_t>(ch));
  h = fnv_byte(h, c.frame_shape);
  // The shape and this mark stand between the names, so "ab" to "c" and "a" to "bc" feed different
  // bytes to the hash.
  h = fnv_byte(h, 0xFF);
  for (char ch : ascii_lower(c.destination)) h = fnv_byte(h, static_cast<std::uint8_t>(ch));
  h = fnv_byte(h, static_cast<std::uint8_t>(c.trigger));
  for (std::uint8_t b : c.payload) h = fnv_byte(h, b);
  return h;
}

// A suppressed reading is not delivered again; an upgraded one repeats a known message with better
// assurance and is.
enum class DuplicateOutcome { fresh, suppressed, upgraded };

TransportTransmitResult map_status(tandrel::native::FsqTransmitStatus status) {
  using S = tandrel::native::FsqTransmitStatus;
  switch (status) {
    case S::started:
      return TransportTransmitResult::accepted;
    case S::busy:
      return TransportTransmitResult::too_much_waiting;
    case S::empty:
    case S::not_exact:
      return TransportTransmitResult::invalid;
    case S::too_long:
      return TransportTransmitResult::too_large;
    // A status not listed above is reported as a link that is not ready.
    default:
      return TransportTransmitResult::link_not_ready;
  }
}

}  // namespace

struct FsqLegacyEndpoint::Impl {
  struct DuplicateEntry {
    // A 64-bit hash, not the content itself, so it is compared together with the reception key.
    std::uint64_t key = 0;
    PhysicalReceptionKey reception{};
    std::uint64_t time = 0;
    // The best assurance seen so far for this content.
    std::uint32_t assurance = 0;
  };

  Impl(tandrel::native::FsqModem& m, FsqEndpointConfig c)
      : modem(m),
        config(std::move(c)),
        parser(ascii_lower(config.station_callsign), config.logical_crc_requirement, config.payload_crc,
               config.known_callsign_lookup),
        policy(fsq_admission_thresholds(config.rx_profile)),
        endpoint_id(next_endpoint_id.fetch_add(1)) {}

  // Held by reference: the modem must outlive the endpoint.
  tandrel::native::FsqModem& modem;
  // Must stay declared before parser and policy: members are built in this order, and both read
  // the moved-in config.
  FsqEndpointConfig config;
  FsqLegacyParser parser;
  FsqAdmissionPolicyV1 policy;
  std::deque<MonitorEvent> monitor;
  std::deque<InboundMessage> inbound;
  std::deque<DuplicateEntry> duplicates;
  std::uint64_t monitor_dropped = 0;
  std::uint64_t inbound_dropped = 0;
  std::uint64_t duplicates_suppressed = 0;
  bool monitor_overflow = false;
  bool inbound_overflow = false;
  std::uint64_t endpoint_id = 0;
  std::uint64_t next_sequence = 1;

  // A full monitor queue loses its oldest event, so the newest stay visible. The inbound queue
  // does the opposite and refuses the newcomer.
  void push_monitor(MonitorEvent e) {
    if (monitor.size() >= kMaxMonitorEvents) {
      monitor.pop_front();
      ++monitor_dropped;
      monitor_overflow = true;
    }
    monitor.push_back(std::move(e));
  }

  // Finds whether this content was already seen in the same reception, and records it if not. The
  // list stays within kMaxDuplicateEntries by giving up its oldest entry.
  DuplicateOutcome check_duplicate(const FsqCandidate& c, std::uint32_t assurance) {
    const std::uint64_t now = c.completed_monotonic_ns;
    // An entry dated after now is kept; without the first comparison the unsigned subtraction
    // would wrap and make it look long expired.
    while (!duplicates.empty() && duplicates.front().time <= now && now - duplicates.front().time > kDuplicateWindowNs)
      duplicates.pop_front();
    const std::uint64_t key = content_key(c);
    for (auto& e : duplicates) {
      // Both must match, so the same text heard under another reception key counts as fresh.
      if (e.key == key && e.reception == c.key) {
        // Relies on the numeric order of FsqAssuranceClass: a higher value must mean better
        // assurance.
        if (e.assurance < assurance) {
          e.assurance = assurance;
          e.time = now;
          return DuplicateOutcome::upgraded;
        }
        ++duplicates_suppressed;
        return DuplicateOutcome::suppressed;
      }
    }
    if (duplicates.size() > kMaxDuplicateEntries - 1) duplicates.pop_front();
    duplicates.push_back(DuplicateEntry{key, c.key, now, assurance});
    return DuplicateOutcome::fresh;
  }

  void judge(FsqCandidate& c) {
    const AdmissionDecision decision = policy.evaluate(c);
    const FsqRoutingDecision routing =
        classify_routing(c, decision, config.station_callsign, config.subscribed_group_destinations);
    // The parser sets kind 2 for the four-letter CRC-16 suffix and kind 1 for the two-letter
    // CRC-8.
    const bool crc16_ok = c.logical_crc_kind == 2 && c.logical_crc_valid;
    const bool crc8_ok = c.logical_crc_kind == 1 && c.logical_crc_valid;
    FsqAssuranceClass assurance = FsqAssuranceClass::no_verified_crc;
    if (decision.verdict == 1) {
      assurance = FsqAssuranceClass::monitor_only;
    } else if (decision.verdict == 2) {
      assurance = FsqAssuranceClass::manual_review;
    } else if (crc16_ok) {
      assurance = FsqAssuranceClass::logical_crc16_verified;
    } else if (crc8_ok) {
      assurance = FsqAssuranceClass::payload_crc8_verified;
    }

    // Stays empty when none of the cases below settles the matter, for example a verdict of 3 with
    // a non-space trigger and a scope not listed.
    std::optional<AutomaticActionVerdict> action;
    if (decision.verdict != 3) {
      action = AutomaticActionVerdict{2, decision.reasons};
    } else if (routing.scope == 6) {
      action = AutomaticActionVerdict{4, 0};
    } else {
      const char trig = effective_trigger(c);
      // A local-only payload starts with the real trigger. When it is empty or starts with another
      // character, it is plain text and asks for no action.
      const bool local_plain =
          c.local_only && (c.payload.empty() || !is_trigger(static_cast<char>(c.payload[0])));
      if (routing.scope == 1 || routing.scope == 4 || routing.scope == 5 || trig == ' ' || trig == 0 || local_plain)
        action = AutomaticActionVerdict{0, 0};
    }

    DuplicateOutcome outcome = DuplicateOutcome::fresh;
    // A verdict of 0 neither reads nor enters the duplicate list, so it cannot suppress a later,
    // better reading.
    if (decision.verdict != 0) outcome = check_duplicate(c, static_cast<std::uint32_t>(assurance));

    FsqMessageMetadata md = fsq_message_metadata(c, decision, assurance, routing);
    md.assurance_upgrade = outcome == DuplicateOutcome::upgraded;
    md.duplicate_suppressed = outcome == DuplicateOutcome::suppressed;
    md.automatic_action = action;

    MonitorEvent e;
    e.kind = 7;
    e.text = verdict_name(decision.verdict);
    e.source = c.source;
    e.destination = c.destination;
    e.body.assign(c.payload.begin(), c.payload.end());
    e.reception = c.key;
    e.verdict = decision.verdict;
    e.reasons = decision.reasons;
    e.fsq = md;
    e.automatic_action = action;
    // Queued before the delivery decision, so the monitor also shows candidates that are not
    // delivered.
    push_monitor(std::move(e));

    const bool deliver = routing.disposition == 2 || routing.disposition == 3 ||
                         (routing.disposition == 1 && routing.sounding_admitted);
    // Leaving before the duplicate test means the suppression note appears just for messages that
    // would have been delivered.
    if (!deliver) return;
    if (outcome == DuplicateOutcome::suppressed) {
      MonitorEvent d;
      d.kind = 6;
      d.text = "Suppressed duplicate legacy FSQ message";
      d.reception = c.key;
      push_monitor(std::move(d));
      return;
    }

    InboundMessage m;
    m.transport_kind = LinkTransportKind::fsq;
    m.endpoint_id = endpoint_id;
    // The number is taken before the queue check below, so a message lost to a full queue leaves a
    // gap in the sequence.
    m.sequence = next_sequence++;
    m.reception_timing = c.key;
    m.reception_marks.frame_complete =
        (c.full_bot || c.linefeed_first) && c.exact_eot && !c.recovered_start && !c.recovered_end;
    m.reception_marks.sender_ok = c.sender_syntax_valid && c.grammar_valid;
    // Sounding and undirected frames have no destination to get wrong, so they count as correct
    // here.
    m.reception_marks.destination_ok = c.destination_applicable ? c.destination_valid : true;
    m.reception_marks.continuity_complete = c.continuity_complete;
    m.reception_marks.delivery_complete = c.delivery_complete;
    // A recovered end counts as complete just when the carrier was released cleanly and a logical
    // CRC proves the text whole.
    m.reception_marks.end_complete = c.exact_eot || (c.recovered_end && c.clean_release && c.logical_crc_valid);
    m.routing_codes.integrity = crc16_ok ? 3 : (crc8_ok ? 2 : 1);
    // A checksum result only: it says the callsign arrived intact, not who sent it.
    m.routing_codes.sender_verified = (c.sender_crc_valid || c.logical_crc_valid) ? 1 : 0;
    m.routing_codes.packet_format = 1;
    m.source = c.source;
    m.destination = c.destination;
    m.message_type = c.message_type;
    m.payload = c.payload;
    m.flags.addressed = routing.addressed;
    m.flags.broadcast = routing.broadcast;
    m.flags.local_only = c.local_only;
    m.metadata = std::move(md);
    if (inbound.size() >= kMaxInboundMessages) {
      ++inbound_dropped;
      inbound_overflow = true;
      MonitorEvent n;
      n.kind = 5;
      n.text = "FSQ admitted-message queue full; new message was not delivered";
      n.reception = c.key;
      push_monitor(std::move(n));
      return;
    }
    inbound.push_back(std::move(m));
  }

  void drain_parser() {
    // Monitor events go first, so the parser's own notes on a candidate stand ahead of its
    // verdict.
    MonitorEvent e;
    while (parser.poll_monitor_event(e)) push_monitor(std::move(e));
    FsqCandidate c;
    while (parser.poll_candidate(c)) judge(c);
  }

  // Checks run from the message itself to the modem, and the frame is built last; nothing is
  // queued, so a busy modem makes the caller try again.
  TransportTransmitResult submit(const OutboundMessage& message) {
    if (message.options.reserved_a || message.options.reserved_b) return TransportTransmitResult::not_carried;
    const auto* fsq = std::get_if<FsqOutboundMetadata>(&message.metadata);
    const std::string& source = config.source_callsign;
    // No trigger and no destination, stated in FSQ metadata, asks for a sounding frame. It takes
    // type 0 or the sounding type, and no payload bytes.
    if (fsq && fsq->trigger == 0 && message.destination.empty()) {
      if ((message.message_type != 0 && message.message_type != kSoundingMessageType) ||
          (message.payload && !message.payload->empty()))
        return TransportTransmitResult::invalid;
      if (!modem.transmit_complete()) return TransportTransmitResult::too_much_waiting;
      const std::string frame = serialize_sounding(source);
      if (frame.empty()) return TransportTransmitResult::invalid;
      return map_status(modem.try_begin_transmit(frame, true));
    }
    if (!message.payload) return TransportTransmitResult::invalid;
    // Without FSQ metadata the message is plain text with a space trigger, so its type must be 1.
    const char trigger = fsq ? fsq->trigger : ' ';
    // '=' cannot be asked for directly; the local_only flag selects it.
    if (!is_trigger(trigger) || trigger == '=') return TransportTransmitResult::invalid;
    if (message.message_type != message_type_for_trigger(trigger)) return TransportTransmitResult::invalid;

    // Folded for the comparisons alone; the frame carries the destination in the case given.
    const std::string dest = ascii_lower(message.destination);
    const bool undirected = dest.empty() && trigger == ' ';
    if (undirected || dest == "allcall" || dest == "cqcqcq") {
      if (message.addressing == 1) return TransportTransmitResult::not_carried;
    } else if (message.addressing == 2 || (message.addressing == 1 && message.flag)) {
      return TransportTransmitResult::not_carried;
    }
    bool wish = config.logical_crc_transmit != LogicalCrcTransmitMode::none;
    // The setting of one message overrides the endpoint's in both directions.
    if (fsq && fsq->logical_crc_set) wish = fsq->logical_crc;
    if (message.options.integrity_required && !wish) return TransportTransmitResult::not_carried;
    std::size_t extra = wish ? 5 : 0;
    const bool local_only = fsq && fsq->local_only && !undirected;
    if (local_only) extra += 1;
    // Suffix and moved trigger count too: with both, at most 4096 - 6 = 4090 bytes of payload fit.
    if (message.payload->size() + extra > kMaxPayloadBytes) return TransportTransmitResult::too_large;
    if (!modem.transmit_complete()) return TransportTransmitResult::too_much_waiting;
    const auto mode = wish ? LogicalCrcTransmitMode::crc16 : LogicalCrcTransmitMode::none;
    const std::string frame =
        local_only ? serialize_directed_local_only(source, message.destination, trigger, *message.payload, mode)
                   : serialize_directed(source, message.destination, trigger, *message.payload, mode);
    // The writer refused a name or a payload byte that the checks above do not look at.
    if (frame.empty()) return TransportTransmitResult::invalid;
    return map_status(modem.try_begin_transmit(frame, true));
  }
};

FsqLegacyEndpoint::FsqLegacyEndpoint(tandrel::native::FsqModem& modem, FsqEndpointConfig config)
    : impl_(std::make_unique<Impl>(modem, std::move(config))) {}

FsqLegacyEndpoint::~FsqLegacyEndpoint() = default;

// Feeds the parser and no more; candidates wait there until service() judges them.
void FsqLegacyEndpoint::process_physical_event(const tandrel::native::FsqPhysicalEvent& event) {
  impl_->parser.process(event);
}

// Modem input is taken in full before the parser is drained, so frames completed in this call are
// judged in it too.
void FsqLegacyEndpoint::service() {
  while (auto ev = impl_->modem.poll_physical_event()) impl_->parser.process(*ev);
  while (auto ev = impl_->modem.poll_event()) {
    // Other event types are taken from the modem and dropped without a trace in the monitor.
    if (ev->type == ModemEventType::receive_discontinuity || ev->type == ModemEventType::transmit_aborted ||
        ev->type == ModemEventType::diagnostic) {
      MonitorEvent e;
      e.kind = 3;
      e.text = ev->text;
      impl_->push_monitor(std::move(e));
    }
  }
  impl_->drain_parser();
}

bool FsqLegacyEndpoint::poll_monitor_event(MonitorEvent& event) {
  if (impl_->monitor.empty()) return false;
  event = std::move(impl_->monitor.front());
  impl_->monitor.pop_front();
  return true;
}

bool FsqLegacyEndpoint::poll_inbound_message(InboundMessage& message) {
  if (impl_->inbound.empty()) return false;
  message = std::move(impl_->inbound.front());
  impl_->inbound.pop_front();
  return true;
}

TransportCapabilities FsqLegacyEndpoint::capabilities() const {
  TransportCapabilities caps;
  caps.flags[0] = caps.flags[1] = caps.flags[2] = true;
  caps.max_payload_bytes = kMaxPayloadBytes;
  return caps;
}

// Monitor losses of parser and endpoint are added together; the inbound and duplicate figures are
// the endpoint's own and replace the parser's.
TransportRuntimeStats FsqLegacyEndpoint::runtime_stats() const {
  TransportRuntimeStats s = impl_->parser.runtime_stats();
  s.counters[0] += impl_->monitor_dropped;
  s.counters[2] = impl_->inbound_dropped;
  s.counters[3] = impl_->duplicates_suppressed;
  s.flags[0] = impl_->monitor_overflow || s.flags[0];
  s.flags[2] = impl_->inbound_overflow;
  return s;
}

TransportTransmitResult FsqLegacyEndpoint::submit_outbound(OutboundMessage message) { return impl_->submit(message); }

// Applies from the next candidate judged; messages already queued keep their routing.
void FsqLegacyEndpoint::set_subscribed_group_destinations(std::vector<std::string> groups) {
  impl_->config.subscribed_group_destinations = std::move(groups);
}

}  // namespace tandrel::transport::fsq_legacy
