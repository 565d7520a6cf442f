// Zvk file transfers over AX.25: a file for a station that offers the Zvk
// file service becomes a transfer of the shared Zvk manager; its messages
// travel in TDN2 packets of types 17 to 25, their fate on the air goes back
// to the manager, and its events become the endpoint's delivery and file
// events.

#include <algorithm>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/zvk_file_adapter.h"
#include "core/ax25/zvk_file_store_adapter.h"

namespace tandrel::transport::ax25 {

namespace {

// Bounds zvk_file_events when nobody polls it. At 128 entries pump_zvk_events makes room by
// dropping the oldest event that is not final.
constexpr std::size_t kZvkFileEventLimit = 128;
// In APRS mode the block is 117 minus the destination's length, so a 53-character destination
// still leaves 64 bytes and a 54-character one is refused.
constexpr std::uint64_t kZvkMinBlockBytes = 64;

struct ZvkSenderFailureText {
  const char* text;
  Ax25FailureReason reason;
};

// Codes without a case, such as 1 and 10, get the general text. The texts are string literals, so
// the returned pointer stays valid after the call.
ZvkSenderFailureText zvk_sender_failure_text(std::uint8_t failure) {
  using R = Ax25FailureReason;
  switch (failure) {
    case 2: return {"the receiver refused the file offer", R::unsupported_by_peer};
    case 3: return {"the peer stopped answering", R::no_acknowledgement};
    case 4: return {"DATA rounds stopped making progress", R::link_rejected};
    case 5: return {"the receiver cancelled the transfer", R::link_rejected};
    case 6: return {"the receiver reported a storage failure", R::storage_failed};
    case 7: return {"the receiver reported a protocol violation", R::integrity_failed};
    case 8: return {"whole-file SHA-256 verification failed at the receiver", R::integrity_failed};
    case 9: return {"the receiver no longer knows the file object", R::link_rejected};
    case 11: return {"the local file could not be read", R::source_gone};
    case 12: return {"the local transmitter kept refusing the frame", R::link_rejected};
    case 13: return {"the radio stopped before the transfer finished", R::link_rejected};
    case 14: return {"this station's transmitter kept failing (PTT or sound card)", R::transmitter_off};
    case 15: return {"the receiver never answered the file offer", R::no_acknowledgement};
    case 16: return {"the file offer could not be sent: the channel never let it out", R::link_rejected};
    default: return {"the ZVK file transfer failed", R::link_rejected};
  }
}

}  // namespace

// ---- sending ----

std::optional<TransportTransmitResult> Ax25TandrelEndpoint::Impl::submit_zvk_file_source(
    const std::string& destination, const std::shared_ptr<const IAx25FileSource>& source,
    Ax25OutboundMetadata& meta, std::uint64_t /*sequence*/) {
  // An empty result means this path did not take the file; a result value is a verdict on the
  // request itself.
  if (!zvk_files || !source) return std::nullopt;
  const auto peer = current_peer_capabilities(destination);
  if (!peer) return std::nullopt;

  std::uint64_t block = 185;
  // Sizes are unsigned, so the test against 116 keeps the subtraction from wrapping to a huge
  // block. A 9-character destination gives 108; a peer limit of 100 then lowers it to 100, while a
  // limit of 0 leaves it alone.
  if (config.aprs_mode) block = destination.size() > 116 ? 0 : 117 - destination.size();
  if (peer->payload_limit != 0 && peer->payload_limit < block) block = peer->payload_limit;
  if (block < kZvkMinBlockBytes) return TransportTransmitResult::too_large;

  // The digest has to exist before the manifest is filled in, because both the offer and the
  // object id are built from it.
  Sha256Digest digest{};
  if (!hash_file_source(*source, digest)) return TransportTransmitResult::invalid;
  ZvkFileManifest m;
  m.file_name = meta.name.empty() ? std::string("tandrel-file.bin") : meta.name;
  m.media_type = meta.content_type;
  m.file_size = source->size();
  // The block is at most 185 here, so narrowing it to 16 bits loses nothing.
  m.block_size = static_cast<std::uint16_t>(block);
  const auto count = zvk_file_block_count_for(m.file_size, m.block_size);
  if (!count) return TransportTransmitResult::too_large;
  m.block_count = *count;
  std::copy(digest.begin(), digest.end(), m.sha256.begin());
  // The media type is not an input of the identity, so clearing it below to shorten the offer does
  // not change the object id.
  m.object_id = tdn2_transfer_identity(digest, m.file_size, destination, m.file_name);

  // The offer must fit one frame over the longest path the station uses.
  const auto offer_fits = [&] {
    // Builds a trial offer and link frame only to learn whether they fit, then throws both away.
    // The lambda holds m by reference, so a second call measures the changed manifest.
    PacketBuffer offer{};
    if (!encode_zvk_file_message_tdn2(destination, ZvkFileOffer{1, m}, offer)) return false;
    PacketBuffer frame{};
    return encode_link_frame({offer.bytes.data(), std::min<std::size_t>(offer.length, kMaxPacketBytes)}, destination,
                             frame, true);
  };
  if (!offer_fits()) {
    // The media type is the one field given up for space. If the offer is still too long, the file
    // is refused before the manager hears of it.
    m.media_type.clear();
    if (!offer_fits()) return TransportTransmitResult::too_large;
  }

  const std::uint64_t transfer =
      zvk_files_at_work().send_file(destination, std::make_shared<ZvkAx25FileSourceAdapter>(source), m, nullptr);
  if (transfer == 0) return TransportTransmitResult::invalid;
  // The two maps mirror each other: pause, resume and cancel look up the transfer by request,
  // events look up the request by transfer. Entries must be added and removed in pairs;
  // pump_zvk_events removes them at the final event.
  zvk_transfer_of_request[meta.message_id] = transfer;
  zvk_request_of_transfer[transfer] = meta.message_id;

  Ax25DeliveryEvent e;
  e.peer = destination;
  e.object_id = m.object_id;
  e.state = Ax25DeliveryState::queued;
  e.total_units = m.block_count;
  e.request_id = meta.message_id;
  push_delivery(std::move(e));
  emit_aprs_warning();
  return TransportTransmitResult::accepted;
}

// ---- receiving ----

Tdn2PacketView Ax25TandrelEndpoint::Impl::packet_view_of(const Ax25Candidate& c) {
  Tdn2PacketView p;
  p.type = static_cast<Tdn2PacketType>(c.packet_type);
  p.flags = c.packet_flags;
  // The order of packet_ids is fixed as session, object, fragment index, fragment count, and
  // whatever fills the candidate has to keep to it.
  p.session_id = c.packet_ids[0];
  p.object_id = c.packet_ids[1];
  p.fragment_index = c.packet_ids[2];
  p.fragment_count = c.packet_ids[3];
  if ((c.packet_flags & kTdn2FlagGroup) != 0) p.group = c.destination;
  p.extension = c.extension;
  p.payload = c.payload;
  return p;
}

void Ax25TandrelEndpoint::Impl::process_zvk_file(const Ax25Candidate& c) {
  if (!zvk_files || c.source.empty()) return;
  const Tdn2PacketView p = packet_view_of(c);
  ZvkFileMessage message;
  if (!decode_zvk_file_message_tdn2(p, message)) return;
  std::optional<SteadyTime> on_air;
  const Ax25MessageMetadata& md = c.metadata;
  // Only a known sample rate and a non-empty sample range can give a time on the air. Otherwise
  // on_air stays empty and the manager has service_time alone to go by.
  if (md.sample_rate != 0 && md.start_sample < md.end_sample) {
    on_air = link.receive_sample_on_air(md.start_sample, md.sample_rate);
  }
  // Custody mail waits while file data keeps arriving.
  if (std::holds_alternative<ZvkFileData>(message)) zvk_file_data_heard_at = service_time;
  zvk_files_at_work().on_inbound(c.source, message, service_time, on_air);
  // Running the pass now lets an answer to this message be queued, and its events be seen, without
  // waiting for the next regular pass.
  pump_zvk_files(service_time);
}

// ---- the manager pass ----

ZvkFileTransferManager& Ax25TandrelEndpoint::Impl::zvk_files_at_work() {
  // Calls that give the manager new work go through here, since a sleeping manager's pass is
  // skipped by pump_zvk_files. Plain reads such as snapshots go to zvk_files directly. The caller
  // must have checked that zvk_files is set.
  return zvk_files_idle.wake(*zvk_files);
}

// One pass runs the manager's timers, takes back recalled frames, queues new ones and then hands
// out events. The order matters: frames leave the queue before others join it, and events caused
// by a failed enqueue still go out in this pass.
void Ax25TandrelEndpoint::Impl::pump_zvk_files(SteadyTime now) {
  if (!zvk_files) return;
  // Most passes of a listening station find the manager with nothing to do:
  // such a pass would only note its time (see idle_until), so it is left
  // out until something is given to the manager. The hold of automatic
  // traffic is read by its pass alone, and told it first.
  if (!zvk_files_idle.runs(now, *zvk_files)) return;
  zvk_files->automatic_traffic_held = automatic_traffic_held;
  // The channel's state counts only for an outgoing transfer's timers: with
  // none held, the pass does not read the channel for it.
  zvk_files->service(now, automatic_traffic_held || (zvk_files->has_outgoing() && link.medium_busy()));
  recall_zvk_intents(now);
  // While automatic traffic is held the actions are not polled, so they stay with the manager
  // instead of being taken and lost.
  if (!automatic_traffic_held) {
    while (auto a = zvk_files->poll_tx_action()) {
      PacketBuffer encoded{};
      Tdn2PacketView view;
      // The message is encoded and parsed back because enqueue_tdn2 takes a packet view. The view
      // is used only when both steps succeed.
      bool queued = encode_zvk_file_message_tdn2(a->peer, a->message, encoded) &&
                    decode_tdn2_packet({encoded.bytes.data(), std::min<std::size_t>(encoded.length, kMaxPacketBytes)},
                                       view);
      if (queued) {
        TokenContext context;
        context.kind = kTokenZvkFile;
        context.destination = lower_copy(a->peer);
        context.message_id = view.object_id;
        // For tokens of this kind request_id carries the manager's intent id, not the caller's
        // request id. recall_zvk_intents finds the frame by it.
        context.request_id = a->intent_id;
        queued = enqueue_tdn2(view, a->action_class == kZvkActionData ? kPriorityBulk : kPriorityControl,
                              std::move(context));
      }
      // An action that could not be encoded or queued has no token that could report its fate
      // later, so the failure is reported here.
      if (!queued) zvk_files->on_tx_outcome(a->intent_id, ZvkFileTxOutcome::failed, now, std::nullopt);
    }
  }
  pump_zvk_events();
  // This comes after the last call to the manager, so that the idle state is judged on what the
  // whole pass left behind.
  zvk_files_idle.passed(*zvk_files);
}

// Takes frames the manager no longer wants out of the scheduler, matching them by token kind and
// intent id. It also runs outside the pass, after pause, cancel and stop.
void Ax25TandrelEndpoint::Impl::recall_zvk_intents(SteadyTime now) {
  if (!zvk_files) return;
  while (auto intent = zvk_files->poll_recalled_intent()) {
    const auto it = std::find_if(tokens.begin(), tokens.end(), [&](const auto& t) {
      return t.second.kind == kTokenZvkFile && t.second.request_id == *intent;
    });
    // Without a token there is no queued frame left to withdraw, so the intent is skipped without
    // an outcome.
    if (it == tokens.end()) continue;
    // A frame on the air finishes; the manager hears of it when it ends.
    if (scheduler->token_on_air(it->first)) continue;
    // The check above must come first: cancel_token also accepts a frame already being sent, and
    // the manager would then be told that a frame was withdrawn although it went out.
    if (scheduler->cancel_token(it->first)) {
      tokens.erase(it);
      zvk_files_at_work().on_tx_outcome(*intent, ZvkFileTxOutcome::withdrawn, now, std::nullopt);
    }
  }
}

// ---- events ----

void Ax25TandrelEndpoint::Impl::pump_zvk_events() {
  if (!zvk_files) return;
  ZvkFileTransferEvent e;
  while (zvk_files->poll_event(e)) {
    // If every queued event is final, the oldest of them goes. The loss touches only
    // poll_zvk_file_event, as the delivery or file event made from the dropped one was pushed when
    // it arrived.
    if (zvk_file_events.size() >= kZvkFileEventLimit) {
      const auto progress = std::find_if(zvk_file_events.begin(), zvk_file_events.end(),
                                         [](const ZvkFileTransferEvent& q) { return !zvk_file_event_is_final(q.type); });
      zvk_file_events.erase(progress != zvk_file_events.end() ? progress : zvk_file_events.begin());
      ++file_counters.events_dropped;
    }
    zvk_file_events.push_back(e);
    // Zero stands for no known request, as with incoming transfers; zvk_transfer_of rejects it as
    // a request id.
    std::uint64_t request = 0;
    if (const auto r = zvk_request_of_transfer.find(e.transfer_id); r != zvk_request_of_transfer.end()) {
      request = r->second;
      using T = ZvkFileTransferEventType;
      // After a final event the request can no longer be paused, resumed or cancelled. The id was
      // copied to request first, because the translation below still needs it once the entry is
      // erased.
      if (e.type == T::outgoing_completed || e.type == T::outgoing_failed || e.type == T::outgoing_cancelled) {
        zvk_transfer_of_request.erase(request);
        zvk_request_of_transfer.erase(r);
      }
    }
    translate_zvk_file_event(e, request);
  }
}

void Ax25TandrelEndpoint::Impl::translate_zvk_file_event(const ZvkFileTransferEvent& e, std::uint64_t request) {
  using T = ZvkFileTransferEventType;
  const auto delivery = [&](Ax25DeliveryState state) {
    Ax25DeliveryEvent d;
    d.peer = e.station;
    d.session_id = e.session_id;
    d.object_id = e.object_id;
    d.state = state;
    d.acknowledged_units = e.blocks_done;
    d.total_units = e.block_count;
    // This field has only 8 bits and stops at 255: with 300 repeats it shows 255, while
    // retry_count below carries the full 300.
    d.retries = static_cast<std::uint8_t>(std::min<std::uint64_t>(e.repeats_transmitted, 255));
    d.request_id = request;
    d.transfer_value = e.blocks_on_air;
    d.retry_count = e.repeats_transmitted;
    d.file_rate_bps = e.rate;
    return d;
  };
  const auto file = [&](Ax25FileEventKind kind) {
    Ax25FileEvent f;
    f.kind = kind;
    f.peer = e.station;
    f.name = e.file_name;
    // The file event's transfer_id is the object id, not the manager's own transfer id.
    f.transfer_id = e.object_id;
    f.blocks_received = e.blocks_done;
    f.block_count = e.block_count;
    f.size = e.file_size;
    f.rate = e.rate;
    return f;
  };
  switch (e.type) {
    case T::outgoing_accepted: push_delivery(delivery(Ax25DeliveryState::sent)); break;
    case T::outgoing_progress: push_delivery(delivery(Ax25DeliveryState::in_progress)); break;
    case T::outgoing_restarted: push_delivery(delivery(Ax25DeliveryState::restarted)); break;
    case T::outgoing_completed: {
      Ax25DeliveryEvent d = delivery(Ax25DeliveryState::delivered);
      // Completion counts as every block acknowledged, whatever blocks_done said last, so that the
      // final event shows the full count.
      d.acknowledged_units = e.block_count;
      push_delivery(std::move(d));
      break;
    }
    case T::outgoing_failed: {
      Ax25DeliveryEvent d = delivery(Ax25DeliveryState::failed);
      const ZvkSenderFailureText why = zvk_sender_failure_text(e.failure_reason);
      d.text = why.text;
      d.reason = why.reason;
      push_delivery(std::move(d));
      break;
    }
    case T::outgoing_cancelled: {
      Ax25DeliveryEvent d = delivery(Ax25DeliveryState::cancelled);
      d.reason = Ax25FailureReason::cancelled_by_operator;
      push_delivery(std::move(d));
      break;
    }
    case T::incoming_started: push_file(file(Ax25FileEventKind::Accepted)); break;
    case T::incoming_progress: push_file(file(Ax25FileEventKind::Progress)); break;
    case T::incoming_completed: {
      Ax25FileEvent f = file(Ax25FileEventKind::Completed);
      f.blocks_received = e.block_count;
      // u8string gives UTF-8 on every platform. Its characters may be char8_t, which does not
      // convert to std::string, so they are copied one by one.
      const std::u8string path = e.completed.path.u8string();
      f.path.assign(path.begin(), path.end());
      f.size = e.completed.size;
      f.zvk_completed = 1;
      push_file(std::move(f));
      break;
    }
    case T::incoming_failed:
    case T::incoming_cancelled:
    case T::incoming_expired: {
      // A transfer superseded by a new offer of the same file needs no report.
      if (e.superseded) break;
      Ax25FileEvent f = file(Ax25FileEventKind::Failed);
      // Only the store error decides the reason; cancellation, expiry and a stopped radio are told
      // apart by the text.
      f.reason = e.store_error == static_cast<std::uint8_t>(ZvkStoreError::digest_mismatch)
                     ? Ax25FailureReason::integrity_failed
                     : Ax25FailureReason::storage_failed;
      // A stopped radio is tested before the event type, so its text wins whichever of the three
      // types ended the transfer.
      if (e.radio_stopped) {
        f.text = "the radio stopped before the transfer finished; the received blocks are kept for resume";
      } else if (e.type == T::incoming_cancelled) {
        f.text = "the sender cancelled the transfer";
      } else if (e.type == T::incoming_expired) {
        f.text = "the transfer went quiet and its live session expired; the received blocks are kept for resume";
      } else {
        f.text = "receive-side storage or verification failed";
      }
      push_file(std::move(f));
      break;
    }
  }
}

// ---- requests that went the Zvk way ----

std::optional<std::uint64_t> Ax25TandrelEndpoint::Impl::zvk_transfer_of(std::uint64_t request_id) const {
  const auto it = zvk_transfer_of_request.find(request_id);
  if (request_id == 0 || it == zvk_transfer_of_request.end()) return std::nullopt;
  return it->second;
}

// Pausing the transfer does not empty the scheduler by itself, so frames still waiting there are
// recalled at once. Those already on the air finish.
bool Ax25TandrelEndpoint::Impl::pause_zvk_file(std::uint64_t request_id) {
  const auto transfer = zvk_transfer_of(request_id);
  if (!transfer || !zvk_files || !zvk_files_at_work().pause_transfer(*transfer)) return false;
  recall_zvk_intents(service_time);
  return true;
}

bool Ax25TandrelEndpoint::Impl::resume_zvk_file(std::uint64_t request_id) {
  const auto transfer = zvk_transfer_of(request_id);
  return transfer && zvk_files && zvk_files_at_work().resume_transfer(*transfer);
}

// Events are pumped before returning, so a cancellation event the manager has ready is passed on,
// and its map entries removed, within this call. A request that already ended returns false.
bool Ax25TandrelEndpoint::Impl::cancel_zvk_file(std::uint64_t request_id) {
  const auto transfer = zvk_transfer_of(request_id);
  if (!transfer || !zvk_files || !zvk_files_at_work().cancel_transfer(*transfer)) return false;
  recall_zvk_intents(service_time);
  pump_zvk_events();
  return true;
}

void Ax25TandrelEndpoint::Impl::list_zvk_operations(std::vector<Ax25ActiveOperation>& out) const {
  if (!zvk_files) return;
  for (const ZvkFileTransferSnapshot& s : zvk_files->snapshots()) {
    if (!s.outgoing || !s.active) continue;
    Ax25ActiveOperation op;
    const auto r = zvk_request_of_transfer.find(s.transfer_id);
    // An active transfer without a map entry is still listed, with request id 0.
    op.request_id = r != zvk_request_of_transfer.end() ? r->second : 0;
    op.peer = s.station;
    op.file = true;
    op.paused = s.paused;
    op.first_id = s.session_id;
    op.second_id = s.object_id;
    op.units_done = s.blocks_done;
    op.units_total = s.block_count;
    op.zvk_transfer = true;
    op.transfer_id = s.transfer_id;
    out.push_back(std::move(op));
  }
}

// ---- public members ----

bool Ax25TandrelEndpoint::poll_zvk_file_event(ZvkFileTransferEvent& event) {
  // The public members take mutex_ and the Impl methods above do not, so those must be called with
  // the lock already held.
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (i.zvk_file_events.empty()) return false;
  event = std::move(i.zvk_file_events.front());
  i.zvk_file_events.pop_front();
  return true;
}

void Ax25TandrelEndpoint::abandon_zvk_files() {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_files) return;
  i.zvk_files_at_work().abandon_all();
  i.pump_zvk_events();
}

void Ax25TandrelEndpoint::settle_files() {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (i.zvk_files) i.zvk_files_at_work().settle_store();
  // Store results are collected even when there is no Zvk manager.
  i.take_file_store_results();
}

void Ax25TandrelEndpoint::stop_outgoing_zvk_files(ZvkFileSenderFailureReason reason) {
  std::lock_guard lock(mutex_);
  Impl& i = *impl_;
  if (!i.zvk_files) return;
  for (const ZvkFileTransferSnapshot& s : i.zvk_files->snapshots()) {
    // Incoming and inactive transfers are left alone.
    if (s.outgoing && s.active) i.zvk_files_at_work().stop_outgoing_transfer(s.transfer_id, reason);
  }
  // Frames are recalled once, after the loop, so one sweep covers all the stopped transfers; then
  // their events are handed out.
  i.recall_zvk_intents(i.service_time);
  i.pump_zvk_events();
}

}  // namespace tandrel::transport::ax25
