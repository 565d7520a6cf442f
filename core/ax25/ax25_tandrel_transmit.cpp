// The transmit path: packets into UI frames on the channel scheduler, the
// tokens that follow them, delivery events, cancelling and Stop TX.

#include <algorithm>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

namespace {

using link::ax25::Ax25Address;

// Carries packets to the channel scheduler and follows each frame to its end. A packet is encoded,
// wrapped in a UI frame and queued under a new token, whose TokenContext stays in tokens until the
// scheduler reports the frame sent or failed, or until it is withdrawn. The outcome handlers take
// the context out of the map and turn it into delivery events, station-action reports, file
// bookkeeping and monitor lines. Cancelling and Stop TX walk the same map, so map and scheduler
// must change together. The Impl methods take no lock; the public ones at the end hold mutex_.
std::string_view tandrel_token_word(const Ax25TandrelEndpoint::Impl::TokenContext& c) {
  switch (c.kind) {
    case kTokenChat: return "chat";
    case kTokenFileOffer: return "file offer";
    case kTokenFileBlock: return "file block";
    case kTokenFileParity: return "file parity";
    case kTokenFileCompletion: return "file completion";
    case kTokenTdn1: return "TDN1 chat";
    case kTokenControl: return c.traffic_class == 2 ? "station action" : "control";
    case kTokenZvkFile: return "zvk file frame";
    default: return "frame";
  }
}

// An explicit traffic class wins over the one derived from the kind: a control token with class 2
// stays 2, while one with class 0 becomes 3.
std::uint8_t tandrel_token_class(const Ax25TandrelEndpoint::Impl::TokenContext& c) {
  if (c.traffic_class != 0) return c.traffic_class;
  switch (c.kind) {
    case kTokenChat: case kTokenTdn1: return 1;
    case kTokenControl: return 3;
    case kTokenFileOffer: case kTokenFileBlock: case kTokenFileParity: case kTokenFileCompletion: case kTokenZvkFile:
      return 4;
    default: return 0;
  }
}

std::uint32_t tandrel_count_bits(const std::vector<bool>& bits) {
  return static_cast<std::uint32_t>(std::count(bits.begin(), bits.end(), true));
}

}  // namespace

// Encoding comes first, so a packet that cannot be encoded uses no token and leaves nothing
// queued. The context is taken by value, and the marks added here travel with the token.
bool Ax25TandrelEndpoint::Impl::enqueue_tdn2(const Tdn2PacketView& packet, link::ax25::FramePriority priority,
                                             TokenContext context) {
  PacketBuffer encoded{};
  if (!encode_tdn2_packet(packet, encoded)) return false;
  describe_frame(packet, context);
  mark_turn_frame(packet, context);
  // A group named in the packet overrides the context's destination, and enqueue_application then
  // writes it back into the context.
  const std::string destination = packet.group.empty() ? context.destination : std::string(packet.group);
  const auto type = static_cast<std::uint8_t>(packet.type);
  // These two types are sent as relayed, which overrides every local-only setting and uses the
  // configured digipeater path.
  const bool relayed = type == 12 || type == 27;
  return enqueue_application({encoded.bytes.data(), std::min<std::size_t>(encoded.length, kMaxPacketBytes)},
                             destination, priority, std::move(context), relayed);
}

void Ax25TandrelEndpoint::Impl::mark_turn_frame(const Tdn2PacketView& packet, TokenContext& context) {
  // Answers within the turn: acks, receipts, station-action answers and
  // directed capability answers.
  if (context.operator_frame) return;
  const auto type = static_cast<std::uint8_t>(packet.type);
  if (type == 2 || type == 27) context.turn_frame = true;
  if (type == 14 && (packet.flags & 0x40) != 0) context.turn_frame = true;
  // Both names are checked because a non-empty group replaces the destination when the frame is
  // queued. With flag 0x40 set, an answer to one station is marked, while the same answer to
  // allcall is not.
  if (type == 4 && (packet.flags & 0x40) != 0 && !equals_ci(context.destination, "allcall") &&
      !equals_ci(packet.group, "allcall")) {
    context.turn_frame = true;
  }
}

// Last step before the scheduler for an encoded packet. It returns true only when the scheduler
// accepted the frame and its context is stored; on false there is no token to follow.
bool Ax25TandrelEndpoint::Impl::enqueue_application(std::span<const std::uint8_t> bytes, std::string_view destination,
                                                    link::ax25::FramePriority priority, TokenContext context,
                                                    bool relayed) {
  // Stored in lower case because the context's destination is later used as a map key, here for
  // the per-peer setting and in the outcome handler for questions.
  context.destination = lower_copy(destination);
  // Precedence, strongest first: relayed, the context's own choice, the setting for the peer, the
  // configured default. With the default true and false stored for the peer, an ordinary frame to
  // that peer takes the digipeater path.
  bool local_only = config.local_only_by_default;
  if (relayed) {
    local_only = false;
  } else if (context.local_only.has_value()) {
    local_only = *context.local_only;
  } else if (!local_only_by_peer.empty() && !context.destination.empty()) {
    const auto it = local_only_by_peer.find(context.destination);
    if (it != local_only_by_peer.end()) local_only = it->second;
  }
  link::ax25::ScheduledFrame frame;
  if (!encode_link_frame(bytes, context.destination, frame.frame, local_only)) return false;
  // The number is taken before the scheduler decides, so a refused frame leaves a gap in the
  // sequence. Gaps are harmless, since tokens are only looked up by value.
  const std::uint64_t token = next_token++;
  frame.priority = priority;
  // Limited before narrowing: a count of 256 would otherwise wrap to 0 in eight bits.
  frame.digipeater_count = static_cast<std::uint8_t>(std::min<std::size_t>(config.digipeater_path.size(), 255));
  frame.token = token;
  if (!scheduler->enqueue(std::move(frame))) return false;
  // Stored only after the scheduler has accepted the frame; a refused one would leave an entry
  // that no outcome ever removes.
  tokens.emplace(token, std::move(context));
  return true;
}

// Builds the complete UI frame, or returns false if an address, the payload or the path does not
// fit. The out buffer is meaningful only when it returns true.
bool Ax25TandrelEndpoint::Impl::encode_link_frame(std::span<const std::uint8_t> bytes, std::string_view destination,
                                                  PacketBuffer& out, bool local_only) const {
  link::ax25::Ax25UiFrameView view;
  if (!Ax25Address::parse(config.source_address, view.source)) return false;
  // Only a frame for a single station outside APRS mode carries that station in the AX.25
  // destination field. The others go to the configured channel address, and packet_destination
  // then supplies the real destination for the packet itself.
  const bool to_channel =
      destination.empty() || equals_ci(destination, "allcall") || valid_tdn2_group_name(destination) || config.aprs_mode;
  if (!Ax25Address::parse(to_channel ? std::string_view(config.destination_address) : destination, view.destination)) {
    return false;
  }
  // Declared outside the branch because view.info only points into it; the buffer must live until
  // encode_ui_frame has read it.
  PacketBuffer wrapped{};
  if (config.aprs_mode) {
    if (!link::ax25::encode_aprs_user_defined(bytes, wrapped)) return false;
    view.info = {wrapped.bytes.data(), wrapped.length};
  } else {
    if (bytes.size() > kMaxPacketBytes) return false;
    view.info = bytes;
  }
  const std::vector<std::string>& path = local_only ? local_only_path : config.digipeater_path;
  // Checked before the loop, which uses the running count as an index into view.digipeaters.
  if (path.size() > link::ax25::kAx25MaxDigipeaters) return false;
  for (const std::string& entry : path) {
    // One unreadable entry refuses the whole frame; skipping it would send the frame along a
    // different path from the one configured.
    if (!Ax25Address::parse(entry, view.digipeaters[view.digipeater_count])) return false;
    ++view.digipeater_count;
  }
  return link::ax25::encode_ui_frame(view, out);
}

// Returns the name the packet must carry because the frame address does not show it. A frame
// addressed directly to a station gets an empty name here.
std::string_view Ax25TandrelEndpoint::Impl::packet_destination(std::string_view destination) const {
  if (config.aprs_mode) return destination;
  if (equals_ci(destination, "allcall") || valid_tdn2_group_name(destination)) return destination;
  return {};
}

// Estimates the channel time from the payload size and the full configured path, at 7 bytes per
// digipeater. All divisions round down. For 100 bytes and two digipeaters: 166 * 48 / 5 = 1593,
// plus 32 is 1625, times 1000 / 1200 is 1354, plus 1 gives 1355 ms before the frame overhead. A
// negative overhead counts as 0, since its unsigned cast would be enormous.
std::uint64_t Ax25TandrelEndpoint::Impl::automatic_airtime_ms(std::uint64_t bytes) const {
  const std::uint64_t n = config.digipeater_path.size();
  return ((n * 7 + bytes + 52) * 48 / 5 + 32) * 1000 / 1200 +
         static_cast<std::uint64_t>(std::max<std::int64_t>(automatic_frame_overhead.count(), 0)) + 1;
}

bool Ax25TandrelEndpoint::Impl::charge_automatic(std::uint64_t bytes, AutomaticTxClass cls) {
  return charge_airtime(automatic_airtime_ms(bytes), cls);
}

// Recomputes the amount rather than remembering it, so it matches the charge only while the path
// and the frame overhead are unchanged.
void Ax25TandrelEndpoint::Impl::refund_automatic(std::uint64_t bytes, AutomaticTxClass cls) {
  refund_airtime(automatic_airtime_ms(bytes), cls);
}

// Asks whether automatic traffic may spend this time. A block refuses before the budget is
// touched, so nothing needs refunding; without a budget everything else passes. Both kinds of
// refusal are counted.
bool Ax25TandrelEndpoint::Impl::charge_airtime(std::uint64_t ms, AutomaticTxClass cls) {
  if (automatic_transmissions_blocked) {
    ++counters.automatic_charges_refused;
    return false;
  }
  if (!automatic_tx_budget) return true;
  const bool ok =
      automatic_tx_budget->try_charge(cls, std::chrono::milliseconds(static_cast<std::int64_t>(ms)), service_time);
  if (!ok) ++counters.automatic_charges_refused;
  return ok;
}

void Ax25TandrelEndpoint::Impl::refund_airtime(std::uint64_t ms, AutomaticTxClass cls) {
  if (!automatic_tx_budget) return;
  // Raises a zero refund to 1 ms. Amounts from automatic_airtime_ms are already at least 1, so
  // this matters only to callers that pass their own time.
  ms = std::max<std::uint64_t>(ms, 1);
  automatic_tx_budget->refund(cls, std::chrono::milliseconds(static_cast<std::int64_t>(ms)), service_time);
}

// Withdraws a frame but leaves the entry in tokens for the caller to erase. If the frame is on the
// air, a copy of its context is kept first, so that handle_transmitted_tokens can still publish
// what was cut short. The result tells whether the scheduler cancelled it.
bool Ax25TandrelEndpoint::Impl::withdraw_token(std::uint64_t token, const TokenContext& context) {
  if (scheduler->token_on_air(token) && withdrawn_on_air.find(token) == withdrawn_on_air.end()) {
    withdrawn_on_air.emplace(token, context);
  }
  return scheduler->cancel_token(token);
}

void Ax25TandrelEndpoint::Impl::cancel_request_tokens(std::uint64_t request_id) {
  cancel_tokens_if([&](const TokenContext& c) { return c.kind != kTokenZvkFile && c.request_id == request_id; });
}

void Ax25TandrelEndpoint::Impl::handle_transmitted_tokens(SteadyTime now) {
  // A station-action request going out now is reported on the air.
  if (const auto in_flight = scheduler->in_flight_token(); in_flight && !scheduler->in_flight_withdrawn()) {
    // The in-flight frame may have lost its entry already, so the lookup can come back empty.
    const auto it = tokens.find(*in_flight);
    if (it != tokens.end()) report_station_action_progress(it->second, Ax25StationActionEvent::Type::on_air);
  }
  while (auto token = scheduler->poll_transmitted_token()) {
    const auto it = tokens.find(*token);
    // A frame withdrawn earlier has no entry any more and gets no sent event.
    if (it == tokens.end()) continue;
    // The context is moved out and the entry erased before anything is reported, so the steps
    // below already find the token gone.
    TokenContext context = std::move(it->second);
    tokens.erase(it);
    note_relay_pair_finished(*token, now);
    publish_transmitted_frame(context, {});
    switch (context.kind) {
      case kTokenChat: {
        // A routed chat is a single frame kept in its own list, so one transmission settles it as
        // 1 of 1. The event is built before the erase because it reads the entry.
        const auto routed = std::find_if(routed_chats.begin(), routed_chats.end(),
                                         [&](const RoutedChat& r) { return r.message_id == context.message_id; });
        if (routed != routed_chats.end()) {
          push_chat_on_air(routed->request_id, routed->message_id, now);
          Ax25DeliveryEvent e = delivery_event(routed->target, routed->session_id, routed->message_id,
                                               Ax25DeliveryState::sent, 1, 1, routed->request_id);
          routed_chats.erase(routed);
          push_delivery(std::move(e));
        }
        for (OutgoingChat& chat : outgoing_chats) {
          if (chat.message_id != context.message_id) continue;
          // The index guards both per-fragment lists against a token that does not fit this chat.
          if (context.index < chat.fragments.size()) {
            chat.last_on_air[context.index] = now;
            chat.on_air[context.index] = true;
          }
          const bool all = std::all_of(chat.on_air.begin(), chat.on_air.end(), [](bool b) { return b; });
          // Reported once, when the last missing fragment goes out. With three fragments nothing
          // is reported after the first two, and later repeats find on_air_reported set.
          if (!chat.finished && !chat.on_air_reported && all) {
            chat.on_air_reported = true;
            push_chat_on_air(chat.request_id, chat.message_id, now);
          }
          // Delivery mode 1 reports sent as soon as every fragment has been on the air, without
          // looking at acknowledgements. The entry is kept, with its removal time set 600 seconds
          // ahead.
          if (chat.delivery == 1 && !chat.all_on_air && all) {
            chat.all_on_air = true;
            chat.remove_at = now + std::chrono::seconds(600);
            const auto units = static_cast<std::uint32_t>(chat.fragments.size());
            push_delivery(delivery_event(chat.target, chat.session_id, chat.message_id, Ax25DeliveryState::sent,
                                         units, units, chat.request_id));
          }
          break;
        }
        break;
      }
      case kTokenTdn1: {
        // A TDN1 chat is reported from the token's context alone; no table entry is consulted.
        push_delivery(delivery_event(context.destination, context.packet_ids[0], context.message_id,
                                     Ax25DeliveryState::sent, 1, 1, context.request_id));
        push_chat_on_air(context.request_id, 0, now);
        break;
      }
      case kTokenZvkFile:
        if (zvk_files) {
          zvk_files_at_work().on_tx_outcome(context.request_id, ZvkFileTxOutcome::transmitted, now,
                                            link.last_transmit_audio_ended());
        }
        break;
      case kTokenControl: {
        report_station_action_progress(context, Ax25StationActionEvent::Type::sent);
        // A question's wait starts when it has actually gone out.
        const auto q = questions.find(context.destination);
        // The packet id must match as well, or any other control frame to the same station would
        // restart the wait.
        if (q != questions.end() && q->second.question_packet == context.message_id) {
          q->second.asked_at = now;
        } else {
          // A question sent through another station has that route as its destination, so the
          // lookup by station misses it and the routes are compared instead.
          for (auto& [station, r] : questions) {
            if (equals_ci(r.route, context.destination) && r.question_packet == context.message_id) {
              r.asked_at = now;
              break;
            }
          }
        }
        // A station's turn waits for the answer from the moment its request went out.
        for (auto& [station, turn] : action_turns) {
          // Only the first transmission starts the wait; a repeat with the same message id does
          // not push the deadline back.
          if (!turn.sent && turn.message_id == context.message_id) {
            turn.sent = true;
            turn.deadline = now + std::chrono::milliseconds(turn.answer_wait_ms);
          }
        }
        break;
      }
      // native file transfer
      case kTokenFileOffer: case kTokenFileBlock: case kTokenFileCompletion:
        // Parity frames are missing from this case on purpose of no further note: they are
        // published to the monitor above and then fall to the default.
        note_file_frame_on_air(context, now);
        break;
      default: break;
    }
  }
  while (auto token = scheduler->poll_cancelled_on_air_token()) {
    // The entry in tokens may be gone by now, so the monitor line is made from the copy kept by
    // withdraw_token.
    const auto it = withdrawn_on_air.find(*token);
    if (it == withdrawn_on_air.end()) continue;
    publish_transmitted_frame(it->second, "cancelled while on the air");
    withdrawn_on_air.erase(it);
  }
  // Clears copies whose frame has left the air without a cancelled report. This must follow the
  // loop above, or contexts would be erased before they were published.
  for (auto it = withdrawn_on_air.begin(); it != withdrawn_on_air.end();) {
    if (!scheduler->token_on_air(it->first)) {
      it = withdrawn_on_air.erase(it);
    } else {
      ++it;
    }
  }
}

// Reports frames that the scheduler gave up, whether the link refused them or abandon_keyed_frame
// ended them. An abandoned frame brings its own reason and text; the others count as rejected by
// the link.
void Ax25TandrelEndpoint::Impl::handle_failed_tokens() {
  while (auto token = scheduler->poll_failed_token()) {
    std::optional<AbandonedFrame> abandoned;
    // Collected before the token is looked up, so the stored reason is removed even if the frame
    // was withdrawn in the meantime.
    if (const auto a = abandoned_frames.find(*token); a != abandoned_frames.end()) {
      abandoned = std::move(a->second);
      abandoned_frames.erase(a);
    }
    const auto it = tokens.find(*token);
    if (it == tokens.end()) continue;
    TokenContext context = std::move(it->second);
    tokens.erase(it);
    note_relay_pair_finished(*token, service_time);
    const auto text_or = [&](const char* fallback) { return abandoned ? abandoned->text : std::string(fallback); };
    const Ax25FailureReason reason = abandoned ? abandoned->reason : Ax25FailureReason::link_rejected;
    // Becomes true when the failure has been reported to whoever owns the frame. What remains
    // unowned is shown as a monitor notice below.
    bool owned = false;
    switch (context.kind) {
      case kTokenChat: {
        const auto routed = std::find_if(routed_chats.begin(), routed_chats.end(),
                                         [&](const RoutedChat& r) { return r.message_id == context.message_id; });
        if (routed != routed_chats.end()) {
          owned = true;
          Ax25DeliveryEvent e = delivery_event(routed->target, routed->session_id, routed->message_id,
                                               Ax25DeliveryState::failed, 0, 1, routed->request_id);
          e.text = text_or("AX.25 frame link rejected the routed chat frame");
          e.reason = reason;
          routed_chats.erase(routed);
          push_delivery(std::move(e));
        }
        for (OutgoingChat& chat : outgoing_chats) {
          if (chat.message_id != context.message_id) continue;
          owned = true;
          // One failed fragment ends the whole chat. The event still tells how far it came: two of
          // five fragments acknowledged gives 2 of 5.
          chat.finished = true;
          Ax25DeliveryEvent e =
              delivery_event(chat.target, chat.session_id, chat.message_id, Ax25DeliveryState::failed,
                             tandrel_count_bits(chat.acknowledged), static_cast<std::uint32_t>(chat.fragments.size()),
                             chat.request_id);
          e.text = text_or("AX.25 frame link rejected the chat frame");
          e.reason = reason;
          push_delivery(std::move(e));
          break;
        }
        break;
      }
      case kTokenTdn1: {
        owned = true;
        Ax25DeliveryEvent e = delivery_event(context.destination, context.packet_ids[0], context.message_id,
                                             Ax25DeliveryState::failed, 0, 1, context.request_id);
        e.text = text_or("AX.25 frame link rejected the TDN1 chat frame");
        e.reason = reason;
        push_delivery(std::move(e));
        break;
      }
      case kTokenZvkFile:
        owned = true;
        if (zvk_files)
          zvk_files_at_work().on_tx_outcome(context.request_id, ZvkFileTxOutcome::failed, service_time,
                                            std::nullopt);
        break;
      // native file transfer
      case kTokenFileOffer: case kTokenFileBlock: case kTokenFileParity: case kTokenFileCompletion:
        // The file code receives an empty text, not a fallback, when the frame was not abandoned.
        owned = note_file_frame_failed(context, abandoned ? abandoned->text : std::string(), reason);
        break;
      case kTokenControl:
        owned = report_station_action_not_sent(context, reason, text_or("not sent: the radio link dropped it"));
        break;
      default: break;
    }
    // An abandoned frame stays quiet here even if nobody owned it; the notice speaks only of
    // frames the link rejected.
    if (!owned && !abandoned) {
      MonitorEvent e;
      e.kind = kMonitorNotice;
      e.text = "AX.25 frame link rejected a queued control frame";
      push_monitor(std::move(e));
    }
  }
}

// Builds a monitor event for our own frame from its context, since it was not received. The FCS is
// therefore marked good, and the control and PID values are those of a UI frame without a layer 3
// protocol.
void Ax25TandrelEndpoint::Impl::publish_transmitted_frame(const TokenContext& context, std::string_view note) {
  MonitorEvent e;
  e.kind = kMonitorPacket;
  e.own_transmission = true;
  e.source = own_address;
  e.destination = context.destination;
  e.body = context.label;
  e.traffic_class = tandrel_token_class(context);
  e.operator_traffic = context.operator_frame;
  Ax25MessageMetadata m;
  m.source_address = own_address;
  m.destination_address = context.destination;
  m.control = 0x03;
  m.pid = 0xF0;
  m.fcs_ok = true;
  m.protocol_version = context.kind == kTokenTdn1 ? 1 : 2;
  m.session_id = context.packet_ids[0];
  m.object_id = context.packet_ids[1];
  m.fragment_index = context.packet_ids[2];
  m.fragment_count = context.packet_ids[3];
  // The session id fills the upper 32 bits and the object id the lower: session 2 and object 5
  // give 8589934597. It is widened before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  m.message_key = (std::uint64_t{context.packet_ids[0]} << 32) | context.packet_ids[1];
  m.own_payload = context.payload;
  e.ax25 = std::move(m);
  e.text = "AX1200 transmitted ";
  e.text += tandrel_token_word(context);
  e.text += " to ";
  e.text += context.destination.empty() ? std::string("the channel") : context.destination;
  if (!note.empty()) {
    e.text += " (";
    e.text += note;
    e.text += ")";
  }
  push_monitor(std::move(e));
}

void Ax25TandrelEndpoint::Impl::emit_aprs_warning() {
  if (!config.aprs_mode || aprs_warning_sent) return;
  // Set before the notice is queued, so later calls return at once and the monitor is not filled
  // with the same warning.
  aprs_warning_sent = true;
  MonitorEvent e;
  e.kind = kMonitorNotice;
  e.text = "APRS coexistence profile: sustained verified chat or file traffic can congest a shared APRS channel";
  push_monitor(std::move(e));
}

// Allows one action per station and interval, and records the time when it returns true. With a 60
// second interval, a stamp 45 seconds old refuses and one 60 seconds old is erased and allows. The
// sweep applies this interval to the whole map, so each map should be used with a single interval.
bool Ax25TandrelEndpoint::Impl::pace(std::unordered_map<std::string, SteadyTime>& stamps, const std::string& station,
                                     std::chrono::seconds interval, SteadyTime now) {
  for (auto it = stamps.begin(); it != stamps.end();) {
    // A stamp later than now is dropped too; its negative age would otherwise keep the station
    // refused until the clock caught up.
    if (now - it->second >= interval || it->second > now) {
      it = stamps.erase(it);
    } else {
      ++it;
    }
  }
  if (stamps.count(station) != 0) return false;
  // A full map refuses new stations instead of evicting one, because an evicted station could act
  // again too early.
  if (stamps.size() >= kPacingLimit) return false;
  stamps[station] = now;
  return true;
}

// ---- delivery events and cancelling ----

Ax25DeliveryEvent Ax25TandrelEndpoint::Impl::delivery_event(std::string peer, std::uint32_t session,
                                                            std::uint32_t object, Ax25DeliveryState state,
                                                            std::uint32_t acknowledged, std::uint32_t total,
                                                            std::uint64_t request_id) {
  Ax25DeliveryEvent e;
  e.peer = std::move(peer);
  e.session_id = session;
  e.object_id = object;
  e.state = state;
  e.acknowledged_units = acknowledged;
  e.total_units = total;
  e.request_id = request_id;
  return e;
}

// Completes an event and queues it. A missing request id is looked up by object id, and a missing
// failure reason is inferred from the text.
void Ax25TandrelEndpoint::Impl::push_delivery(Ax25DeliveryEvent event) {
  if (event.request_id == 0) {
    for (const OutgoingChat& c : outgoing_chats) {
      if (c.message_id == event.object_id) {
        event.request_id = c.request_id;
        break;
      }
    }
    // Later matches replace earlier ones: a routed chat wins over an outgoing chat, and a file
    // wins over both.
    for (const RoutedChat& r : routed_chats) {
      if (r.message_id == event.object_id) {
        event.request_id = r.request_id;
        break;
      }
    }
    if (const std::uint64_t file = request_id_of_file(event.object_id)) event.request_id = file;  // native file transfer
  }
  if (event.state == Ax25DeliveryState::failed && event.reason == Ax25FailureReason::none) {
    static constexpr std::pair<const char*, Ax25FailureReason> kInferred[] = {
        {"retry limit", Ax25FailureReason::no_acknowledgement},
        {"link rejected", Ax25FailureReason::link_rejected},
        {"storage", Ax25FailureReason::storage_failed},
        {"unsupported", Ax25FailureReason::unsupported_by_peer},
        {"receiver rejected", Ax25FailureReason::unsupported_by_peer},
    };
    // The first phrase found decides, so the wording of failure texts matters. "AX.25 frame link
    // rejected the chat frame" contains "link rejected" and becomes link_rejected; rewording it
    // would leave the reason at none.
    for (const auto& [needle, reason] : kInferred) {
      if (event.text.find(needle) != std::string::npos) {
        event.reason = reason;
        break;
      }
    }
  }
  // A full queue gives up one event. A final event displaces the oldest one that is not final, so
  // progress is lost before results; if there is none, or the new event is not final itself, the
  // front goes.
  if (delivery_events.size() >= kDeliveryQueueLimit) {
    auto victim = delivery_events.begin();
    if (is_final(event.state)) {
      const auto open = std::find_if(delivery_events.begin(), delivery_events.end(),
                                     [](const Ax25DeliveryEvent& e) { return !is_final(e.state); });
      if (open != delivery_events.end()) victim = open;
    }
    delivery_events.erase(victim);
    ++counters.delivery_dropped;
  }
  delivery_events.push_back(std::move(event));
}

// Withdraws what belongs to a request from every stage it may have reached: Zvk transfer, station
// action, held work, routed or outgoing chat, file and queued frames. Returns true when something
// was cancelled, and false for id 0 or when a chat is already too far out to stop.
bool Ax25TandrelEndpoint::Impl::cancel_request(std::uint64_t request_id, Ax25FailureReason reason,
                                               const std::string& text) {
  if (request_id == 0) return false;
  // Zvk file carriage: the manager winds the transfer down and reports it.
  if (cancel_zvk_file(request_id)) return true;
  // The given reason and text belong to the station actions.
  std::vector<std::string> waited_on;
  bool cancelled = cancel_pending_station_actions(request_id, reason, text, waited_on);
  for (auto it = held_work.begin(); it != held_work.end();) {
    const auto* meta = std::get_if<Ax25OutboundMetadata>(&it->message.metadata);
    if (meta == nullptr || meta->message_id != request_id) {
      ++it;
      continue;
    }
    Ax25DeliveryEvent e;
    e.peer = it->message.destination;
    e.session_id = session_id;
    e.state = Ax25DeliveryState::cancelled;
    e.text = "cancelled before capability negotiation completed";
    e.request_id = request_id;
    e.reason = Ax25FailureReason::cancelled_by_operator;
    push_delivery(std::move(e));
    // The capability question went to the relay if there is one, otherwise to the destination, so
    // that is the station no longer waited on.
    waited_on.push_back(lower_copy(it->relay.empty() ? it->message.destination : it->relay));
    it = held_work.erase(it);
    cancelled = true;
  }
  // Runs after the held entries are erased, so that the cancelled work no longer counts as waiting
  // for the station's answer.
  for (const std::string& station : waited_on) drop_unwaited_capability_question(station);
  const auto cancelled_event = [&](std::string peer, std::uint32_t object, std::uint32_t acked, std::uint32_t total) {
    Ax25DeliveryEvent e;
    e.peer = std::move(peer);
    e.session_id = session_id;
    e.object_id = object;
    e.state = Ax25DeliveryState::cancelled;
    e.acknowledged_units = acked;
    e.total_units = total;
    e.text = "cancelled by operator";
    e.request_id = request_id;
    e.reason = Ax25FailureReason::cancelled_by_operator;
    return e;
  };
  const auto request_on_air = [&] {
    return std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) {
      return t.second.kind != kTokenZvkFile && t.second.request_id == request_id && scheduler->token_on_air(t.first);
    });
  };

  const auto routed = std::find_if(routed_chats.begin(), routed_chats.end(),
                                   [&](const RoutedChat& r) { return r.request_id == request_id; });
  if (routed != routed_chats.end()) {
    // A routed chat has just one frame; once that is on the air there is nothing left to hold
    // back.
    if (request_on_air()) return false;
    Ax25DeliveryEvent e = cancelled_event(routed->target, routed->message_id, 0, 1);
    e.session_id = routed->session_id;
    routed_chats.erase(routed);
    push_delivery(std::move(e));
    cancelled = true;
  }

  for (OutgoingChat& chat : outgoing_chats) {
    if (chat.request_id != request_id || chat.finished) continue;
    // In this mode cancelling makes sense only while some fragment has neither been sent nor is
    // being sent. With three fragments, two sent and the third on the air, it is refused; with the
    // second on the air, the third still waits and the chat is cancelled.
    if (chat.delivery == 1) {
      bool waiting = false;
      for (std::size_t i = 0; i < chat.fragments.size() && !waiting; ++i) {
        if (chat.on_air[i]) continue;
        const bool carried_on_air = std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) {
          return t.second.kind == kTokenChat && t.second.message_id == chat.message_id && t.second.index == i &&
                 scheduler->token_on_air(t.first);
        });
        waiting = !carried_on_air;
      }
      if (!waiting) return false;
    }
    // Only marked here, not erased; active_operations and the later cancel paths skip finished
    // chats.
    chat.finished = true;
    push_delivery(cancelled_event(chat.target, chat.message_id, tandrel_count_bits(chat.acknowledged),
                                  static_cast<std::uint32_t>(chat.fragments.size())));
    cancelled = true;
  }

  if (cancel_outgoing_files(request_id)) cancelled = true;  // native file transfer

  for (auto it = tokens.begin(); it != tokens.end();) {
    const TokenContext& c = it->second;
    if (c.kind == kTokenZvkFile || c.request_id != request_id) {
      ++it;
      continue;
    }
    if (c.kind == kTokenTdn1) {
      if (scheduler->token_on_air(it->first)) {
        ++it;
        continue;
      }
      // The token is what this code knows of a TDN1 chat, so the cancelled event is made here, and
      // only if the scheduler really gave the frame up.
      const bool had = withdraw_token(it->first, c);
      if (had) {
        Ax25DeliveryEvent e = cancelled_event(c.destination, c.message_id, 0, 1);
        push_delivery(std::move(e));
        cancelled = true;
      }
      it = tokens.erase(it);
      continue;
    }
    if (c.kind == kTokenControl && c.operator_frame) {
      // A station-action request already on the air goes on.
      if (scheduler->token_on_air(it->first)) {
        ++it;
        continue;
      }
      // Copied because c refers into the map and the entry is erased before the report is made.
      const TokenContext context = c;
      const bool had = withdraw_token(it->first, context);
      it = tokens.erase(it);
      if (had && report_station_action_not_sent(context, reason, text)) cancelled = true;
      continue;
    }
    // Other frames are withdrawn even while on the air; withdraw_token then keeps their context
    // for the monitor line. No event is pushed, as chats were already reported above.
    withdraw_token(it->first, c);
    it = tokens.erase(it);
  }
  return cancelled;
}

// Empties the transmit queue for Stop TX. Frames on the air, and those the scheduler does not
// cancel, keep their tokens so that their outcome is still handled.
void Ax25TandrelEndpoint::Impl::discard_queued_transmissions() {
  for (auto it = tokens.begin(); it != tokens.end();) {
    if (scheduler->token_on_air(it->first) || !scheduler->cancel_token(it->first)) {
      ++it;
      continue;
    }
    const TokenContext& c = it->second;
    if (c.kind == kTokenZvkFile && zvk_files) {
      zvk_files_at_work().on_tx_outcome(c.request_id, ZvkFileTxOutcome::withdrawn, service_time,
                                        std::nullopt);
    }
    // A chat whose frame is discarded would wait for it for ever: it ends
    // here as stopped, and so does a live TDN1 chat.
    if (c.kind == kTokenChat || c.kind == kTokenTdn1) {
      Ax25DeliveryEvent e = delivery_event(c.destination, c.packet_ids[0], c.message_id, Ax25DeliveryState::failed, 0,
                                           1, c.request_id);
      e.reason = Ax25FailureReason::transmit_stopped;
      e.text = "discarded by Stop TX before it went on the air";
      // One event per chat, not per frame. Of three queued fragments, the first token finishes the
      // chat and reports it; the other two find it finished and stay silent. A TDN1 chat is
      // reported from its token.
      bool report = c.kind == kTokenTdn1;
      for (OutgoingChat& chat : outgoing_chats) {
        if (chat.message_id != c.message_id || chat.finished) continue;
        chat.finished = true;
        report = true;
        e.peer = chat.target;
        e.acknowledged_units = tandrel_count_bits(chat.acknowledged);
        e.total_units = static_cast<std::uint32_t>(chat.fragments.size());
      }
      if (report) push_delivery(std::move(e));
    }
    // native file transfer
    if (c.kind == kTokenFileOffer || c.kind == kTokenFileBlock || c.kind == kTokenFileParity ||
        c.kind == kTokenFileCompletion) {
      // The copy outlives the erase, and the file code is told only once the token has left the
      // map.
      const TokenContext discarded = c;
      it = tokens.erase(it);
      note_file_frame_discarded(discarded);
      continue;
    }
    if (c.kind == kTokenControl) {
      report_station_action_not_sent(c, Ax25FailureReason::transmit_stopped,
                                     "discarded by Stop TX before it went on the air");
    }
    it = tokens.erase(it);
  }
  // Counted before the list is cleared. Waiting acknowledgements are dropped as well, without a
  // count here.
  counters.relays_dropped += pending_relays.size();
  pending_relays.clear();
  pending_acks.clear();
}

// Ends the frame in flight and stores the reason under its token. No event is made here:
// handle_failed_tokens picks the reason up when the scheduler reports that token as failed. With
// nothing in flight the call changes nothing.
void Ax25TandrelEndpoint::Impl::abandon_keyed_frame(Ax25FailureReason reason, std::string text) {
  if (const auto token = scheduler->abandon_in_flight()) {
    AbandonedFrame& a = abandoned_frames[*token];
    a.reason = reason;
    a.text = std::move(text);
  }
}

bool Ax25TandrelEndpoint::cancel_request(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  return impl_->cancel_request(request_id, Ax25FailureReason::cancelled_by_operator, "cancelled by operator");
}

bool Ax25TandrelEndpoint::cancel_request(std::uint64_t request_id, Ax25FailureReason reason, std::string text) {
  std::lock_guard lock(mutex_);
  return impl_->cancel_request(request_id, reason, text);
}

void Ax25TandrelEndpoint::discard_queued_transmissions() {
  std::lock_guard lock(mutex_);
  impl_->discard_queued_transmissions();
}

void Ax25TandrelEndpoint::abandon_keyed_frame(Ax25FailureReason reason, std::string text) {
  std::lock_guard lock(mutex_);
  impl_->abandon_keyed_frame(reason, std::move(text));
}

// Removes and hands over the oldest event still queued; on false, out is left as it was.
bool Ax25TandrelEndpoint::poll_delivery_event(Ax25DeliveryEvent& out) {
  std::lock_guard lock(mutex_);
  if (impl_->delivery_events.empty()) return false;
  out = std::move(impl_->delivery_events.front());
  impl_->delivery_events.pop_front();
  return true;
}

}  // namespace tandrel::transport::ax25
