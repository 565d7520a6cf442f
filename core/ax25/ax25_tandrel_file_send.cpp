// Sending native files: submission, the offer, windowed data blocks with
// parity per group, retries, one fall-back to a fresh offer when the receiver
// goes quiet, and the completion handshake. File bytes are read from the
// source each time a packet is built and never kept.

#include <algorithm>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/reed_solomon.h"

namespace tandrel::transport::ax25 {

namespace {

using OutgoingFile = Ax25TandrelEndpoint::Impl::OutgoingFile;

// Each accepted file becomes an entry of outgoing_files, which service_outgoing_files moves
// through three phases: the offer until it is accepted, data blocks in a window from the first
// unconfirmed one, then the completion request. Queued frames carry a token, and when the link
// reports one on the air its send time is noted, from which the timeouts run. Acknowledgements
// confirm blocks, but only a matching completion response ends a file as delivered. A file that
// ends is just marked finished; the service pass erases it, so references held elsewhere stay
// valid until then.
constexpr std::uint32_t kFilePeerTakesFiles = 0x01;
constexpr std::uint32_t kFilePeerTakesFilesToo = 0x08;
// A known peer without this bit gets no parity, whatever the request asks for.
constexpr std::uint32_t kFilePeerTakesParity = 0x20;
// Must be set for both ends before a file is handed to the Zvk carriage.
constexpr std::uint32_t kFilePeerZvkFiles = 0x4000;

std::uint32_t file_send_confirmed(const OutgoingFile& f) {
  return static_cast<std::uint32_t>(std::count(f.acked.begin(), f.acked.end(), true));
}

// Gives the block count itself when every block is confirmed, which is how the service pass knows
// that the data phase is over.
std::uint32_t file_send_first_unconfirmed(const OutgoingFile& f) {
  const auto it = std::find(f.acked.begin(), f.acked.end(), false);
  return static_cast<std::uint32_t>(it - f.acked.begin());
}

// A default time means that the frame has not been on the air, and such a frame does not time out
// however long it waits in the queue.
bool file_send_timed_out(SteadyTime now, SteadyTime sent, std::uint64_t timeout_ms) {
  return sent != SteadyTime{} && now - sent >= std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

}  // namespace

// ---- submission ----

TransportTransmitResult Ax25TandrelEndpoint::submit_file_source(const std::string& destination,
                                                                std::shared_ptr<const IAx25FileSource> source,
                                                                Ax25OutboundMetadata metadata) {
  std::lock_guard lock(mutex_);
  // Sequence 0 asks for a new place in the order of reliable items.
  return impl_->submit_file_source_internal(destination, std::move(source), metadata, 0);
}

TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_file_source_internal(const OutboundMessage& message,
                                                                               std::uint64_t order) {
  // A file handed in as a message carries its bytes with it.
  std::shared_ptr<const IAx25FileSource> source;
  // Without a payload the source stays null, and the submission is refused as invalid.
  if (message.payload) source = std::make_shared<MemoryAx25FileSource>(message.payload);
  Ax25OutboundMetadata meta;
  if (const auto* m = std::get_if<Ax25OutboundMetadata>(&message.metadata)) meta = *m;
  return submit_file_source_internal(message.destination, std::move(source), meta, order);
}

// Hands back the order number the file was held with, so the wait for the peer's capabilities does
// not cost it its place.
TransportTransmitResult Ax25TandrelEndpoint::Impl::resubmit_held_file(PendingOutbound& held) {
  Ax25OutboundMetadata meta;
  if (const auto* m = std::get_if<Ax25OutboundMetadata>(&held.message.metadata)) meta = *m;
  return submit_file_source_internal(held.message.destination, held.file, meta, held.reliable_order);
}

TransportTransmitResult Ax25TandrelEndpoint::Impl::submit_file_source_internal(
    std::string destination, std::shared_ptr<const IAx25FileSource> source, Ax25OutboundMetadata& meta,
    std::uint64_t sequence) {
  // 1. Readiness, source and destination.
  if (!identity_valid || !source || source->size() == 0) return TransportTransmitResult::invalid;
  const auto canonical = canonical_ax25_address(destination);
  if (!canonical) return TransportTransmitResult::invalid;
  // One spelling from here on: the peer lookup, the transfer id and the entry all use it.
  destination = *canonical;
  const std::uint64_t size = source->size();

  // 2. Request id.
  if (meta.message_id == 0) meta.message_id = take_request_id();

  // 3, 4. How many files and bytes already wait.
  std::uint64_t files = outgoing_files.size();
  // Files held until their peer is known count as well; otherwise they could exceed the limit once
  // they are released together.
  for (const PendingOutbound& p : held_work) files += p.message.message_type == 5 ? 1 : 0;
  if (files >= config.max_outgoing_files) return TransportTransmitResult::too_many_of_kind;
  const std::uint64_t budget = config.max_outgoing_file_bytes;
  // The queued bytes are capped at the budget first, so the subtraction cannot wrap: with a budget
  // of 1000, 900 queued leaves 100, and 1200 queued leaves 0.
  if (size > budget - std::min(budget, queued_file_bytes())) return TransportTransmitResult::too_many_of_kind;

  // 5. Size limits.
  if (size > config.max_file_bytes || size > kMaxNativeFileBytes) return TransportTransmitResult::too_large;

  // 6. The peer.
  const auto peer = current_peer_capabilities(destination);
  // For an unknown peer the file is held before anything is hashed, unless the full format was
  // asked for or the chat format is fixed. With format 1 it is refused; otherwise it goes on under
  // this station's own limits alone.
  if (!peer) {
    if (!meta.full_format && config.chat_format == 0) {
      OutboundMessage held;
      held.destination = destination;
      held.message_type = 5;
      held.delivery = ServiceKind::file_offer;
      held.metadata = meta;
      return queue_pending_capability(std::move(held), source);
    }
    if (config.chat_format == 1) return TransportTransmitResult::not_carried;
  } else {
    // Both feature bits are needed; a peer with just one of them is refused.
    if (config.chat_format == 1 || (peer->features & kFilePeerTakesFiles) == 0 ||
        (peer->features & kFilePeerTakesFilesToo) == 0) {
      return TransportTransmitResult::not_carried;
    }
    if (size > peer->size_limit) return TransportTransmitResult::too_large;
    if ((peer->features & kFilePeerZvkFiles) != 0 && (own_capabilities(destination).features & kFilePeerZvkFiles) != 0 &&
        zvk_files) {
      // An empty result means that the Zvk carriage did not take the file, and the native path
      // below goes on with it.
      if (const auto zvk = submit_zvk_file_source(destination, source, meta, sequence)) return *zvk;
    }
  }

  // 7. Block size.
  std::uint64_t block_size = config.aprs_mode ? 111 - std::min<std::uint64_t>(111, destination.size()) : 179;
  // The peer's limit can only shrink a block, and zero counts as no limit. In APRS mode a
  // destination of nine characters leaves 111 - 9 = 102 bytes, which a peer limit of 90 brings
  // down to 90.
  if (peer && peer->payload_limit != 0) block_size = std::min<std::uint64_t>(block_size, peer->payload_limit);
  if (block_size < kMinNativeFileBlockBytes || block_size > 65535) return TransportTransmitResult::too_large;

  // 8. Parity and window.
  const bool parity_wanted = meta.parity_wanted && (!peer || (peer->features & kFilePeerTakesParity) != 0);
  std::uint8_t window = config.fragment_window;
  // At least one, even if the peer states zero: an empty window would let no block go.
  if (peer) window = std::max<std::uint8_t>(1, std::min(window, peer->limit_a));

  // 9. The manifest.
  OutgoingFile f;
  f.destination = destination;
  f.source = source;
  f.window = window;
  // This number is what reliable_transfer_active compares. A number drawn here and lost to a later
  // refusal leaves a gap, which does no harm since only the order counts.
  f.sequence = sequence != 0 ? sequence : reliable_order++;
  f.request_id = meta.message_id;
  Ax25FileManifest& m = f.manifest;
  m.sender = own_address;
  m.session_id = session_id;
  // Reads the whole source once before anything is sent, because the transfer id and the offer
  // both need the digest.
  if (!hash_file_source(*source, m.sha256)) return TransportTransmitResult::invalid;
  m.name = std::string(offered_file_name(meta.name));
  m.media_type = meta.content_type;
  // Made from the contents, size, destination and name, so two requests for the same file can
  // share an id. That is why entries and tokens are matched by request id as well.
  m.transfer_id = tdn2_transfer_identity(m.sha256, size, destination, m.name);
  m.size = size;
  m.block_size = static_cast<std::uint16_t>(block_size);

  // 10. Name and content type.
  if (!valid_filename_text(m.name) || !valid_file_content_type(m.media_type)) return TransportTransmitResult::invalid;

  // 11. Block count.
  const std::uint64_t count = (size + block_size - 1) / block_size;
  // The count is rounded up: 1000 bytes in blocks of 179 make (1000 + 178) / 179 = 6 blocks, the
  // last one 105 bytes long.
  if (count > kMaxNativeFileBlocks) return TransportTransmitResult::too_large;
  m.block_count = static_cast<std::uint32_t>(count);

  // 12. Parity geometry.
  if (parity_wanted) {
    m.parity_group = config.parity_group;
    m.parity_count = config.parity_blocks;
    if (peer) {
      // The peer's limits can only lower the geometry. A count brought down to zero turns parity
      // off, while the group stays at one or more because it is used as a divisor.
      m.parity_group = std::max<std::uint8_t>(1, std::min(m.parity_group, peer->limit_b));
      m.parity_count = std::min(m.parity_count, peer->count);
    }
  } else {
    // Without parity the group size is still one, so that dividing a block index by it stays
    // defined.
    m.parity_group = 1;
    m.parity_count = 0;
  }
  f.fec_enabled = m.parity_count != 0;

  // 13. Geometry.
  if (!valid_file_geometry(m)) return TransportTransmitResult::invalid;

  // 14. The offer fits one frame.
  const std::uint64_t offer_bytes = kFileOfferFixedBytes + m.name.size() + m.media_type.size();
  const std::uint64_t offer_limit = config.aprs_mode ? 117 - std::min<std::uint64_t>(117, destination.size()) : 185;
  // The name and the media type are what vary in an offer. With an APRS destination of nine
  // characters, they and the fixed part must fit into 117 - 9 = 108 bytes.
  if (offer_bytes > offer_limit || (peer && peer->payload_limit != 0 && offer_bytes > peer->payload_limit)) {
    return TransportTransmitResult::too_large;
  }

  // 15. Per-block state.
  f.acked.assign(m.block_count, false);
  // Read together with block_sent_at: not outstanding means still to be queued, outstanding
  // without a time means waiting for the air, and outstanding with a time means sent and waiting
  // for an acknowledgement.
  f.outstanding.assign(m.block_count, false);
  f.block_sent_at.assign(m.block_count, SteadyTime{});
  f.block_retries.assign(m.block_count, 0);
  f.parity_sent.assign(file_group_count(m), std::vector<bool>(m.parity_count, false));
  // Added after the last check, so a refused submission leaves no entry behind.
  outgoing_files.push_back(std::move(f));

  // 16. Queued.
  report_outgoing_file(outgoing_files.back(), Ax25DeliveryState::queued, {});
  emit_aprs_warning();
  return TransportTransmitResult::accepted;
}

// ---- service pass ----

void Ax25TandrelEndpoint::Impl::service_outgoing_files(SteadyTime now) {
  // Makes one pass over the files and queues what each may send now. A frame that cannot be queued
  // changes little or nothing in the file's state, so the next pass simply tries it again.
  const auto handover = link.capabilities().handover_allowance;
  const std::uint64_t base =
      config.digipeater_path.empty() ? config.ack_timeout_direct_ms : config.ack_timeout_path_ms;
  const std::uint64_t allowance = handover.count() > 0 ? static_cast<std::uint64_t>(handover.count()) : 0;
  const std::uint64_t limit = config.retry_limit;

  for (OutgoingFile& f : outgoing_files) {
    if (f.finished || f.paused) continue;
    // Waits for earlier reliable items to the same station, chats included. A paused file is
    // skipped above but still holds back the ones behind it.
    if (!reliable_transfer_active(f.destination, f.sequence)) continue;
    // With no handover allowance both timeouts are the plain base. Otherwise the one for data also
    // grows with the block size: 179 bytes add (179 + 32) * 8000 / 1200 = 1406 to the allowance.
    const std::uint64_t control_timeout = base + (allowance != 0 ? allowance + 213 : 0);
    const std::uint64_t data_timeout =
        base + (allowance != 0 ? allowance + (std::uint64_t{f.manifest.block_size} + 32) * 8000 / 1200 : 0);
    const std::uint32_t count = f.manifest.block_count;

    // Offer phase.
    if (!f.accepted) {
      // The offer's timer starts when the link reports it on the air, so until then there is
      // nothing to judge.
      if (f.offer_queued) continue;
      if (f.offer_sent_at == SteadyTime{}) {
        queue_file_offer(f);
        continue;
      }
      if (!file_send_timed_out(now, f.offer_sent_at, control_timeout)) continue;
      // The first offer is not counted: a limit of 3 allows one offer and three repeats. An offer
      // that could not be queued uses up no try.
      if (f.offer_tries < limit) {
        if (queue_file_offer(f)) {
          ++f.offer_tries;
          report_outgoing_file(f, Ax25DeliveryState::restarted, "retrying file offer", f.offer_tries);
        }
      } else {
        finish_outgoing_file(f, Ax25DeliveryState::failed, "file offer retry limit exceeded");
      }
      continue;
    }

    const std::uint32_t i = file_send_first_unconfirmed(f);
    if (i < count) {
      // Data phase.
      const std::uint32_t e = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::uint64_t{i} + f.window));
      bool waiting_for_air = false;
      SteadyTime newest{};
      for (std::uint32_t j = i; j < e; ++j) {
        if (f.acked[j]) continue;
        if (f.outstanding[j] && f.block_sent_at[j] == SteadyTime{}) waiting_for_air = true;
        // The timeout runs from the latest block of the window to go out, since the receiver may
        // answer only after the whole burst.
        newest = std::max(newest, f.block_sent_at[j]);
      }
      bool ended_pass = false;
      // While a block of the window is still in the queue no timeout is judged; blocks not yet
      // queued may join it.
      if (waiting_for_air) {
        for (std::uint32_t j = i; j < e; ++j) {
          if (f.acked[j] || f.outstanding[j]) continue;
          if (!queue_file_data(f, j, false)) break;
        }
      } else {
        const bool timed_out = file_send_timed_out(now, newest, data_timeout);
        for (std::uint32_t j = i; j < e && !f.finished; ++j) {
          if (f.acked[j]) continue;
          // Blocks not yet on the air, and every block before the timeout, are at most queued for
          // the first time; one already outstanding is left alone.
          if (f.block_sent_at[j] == SteadyTime{} || !timed_out) {
            if (!f.outstanding[j] && !queue_file_data(f, j, false)) break;
            continue;
          }
          if (f.block_retries[j] < limit) {
            // Put back to the unsent state first. If queueing then fails, the block goes out in a
            // later pass as a first sending and no retry is counted.
            f.outstanding[j] = false;
            f.block_sent_at[j] = SteadyTime{};
            if (!queue_file_data(f, j, true)) break;
            ++f.block_retries[j];
            continue;
          }
          if (!f.reoffered) {
            // The receiver has gone quiet: offer the file once more. What it
            // confirmed is learnt again from its answer to the new offer: a
            // receiver that restarted may hold fewer blocks than it had
            // acknowledged, and a block taken as confirmed would never go
            // again, leaving the file stuck.
            f.reoffered = true;
            std::fill(f.acked.begin(), f.acked.end(), false);
            f.offer_queued = false;
            f.accepted = false;
            f.offer_tries = 0;
            f.offer_sent_at = SteadyTime{};
            std::fill(f.outstanding.begin(), f.outstanding.end(), false);
            std::fill(f.block_sent_at.begin(), f.block_sent_at.end(), SteadyTime{});
            std::fill(f.block_retries.begin(), f.block_retries.end(), std::uint8_t{0});
            const std::uint32_t transfer = f.manifest.transfer_id;
            const std::uint64_t request = f.request_id;
            // Blocks still queued from before would otherwise go out around the new offer and be
            // noted as sent, although their state has just been cleared.
            cancel_tokens_if([&](const TokenContext& c) {
              return c.kind == kTokenFileBlock && c.message_id == transfer && c.request_id == request;
            });
            report_outgoing_file(f, Ax25DeliveryState::restarted,
                                 "receiver stopped acknowledging; offering the file again");
          } else {
            finish_outgoing_file(f, Ax25DeliveryState::failed, "file retry limit exceeded", Ax25FailureReason::none,
                                 f.block_retries[j]);
          }
          // The window worked out above no longer applies after a new offer or a failure, so no
          // parity is queued from it.
          ended_pass = true;
          break;
        }
      }
      if (ended_pass || f.finished || !f.fec_enabled || !f.accepted) continue;
      const std::uint32_t group_size = f.manifest.parity_group;
      bool stop = false;
      // Covers each group the window touches: with groups of eight, blocks 6 to 9 touch groups 0
      // and 1. The window is never empty here, so e - 1 cannot wrap.
      for (std::uint32_t g = i / group_size; g <= (e - 1) / group_size && !stop && f.fec_enabled; ++g) {
        const std::uint32_t b0 = file_group_first(f.manifest, g);
        const std::uint32_t b1 = file_group_end(f.manifest, g);
        bool all_out = true;
        bool all_confirmed = true;
        for (std::uint32_t b = b0; b < b1; ++b) {
          // Parity waits until every data block of its group has been queued. An acknowledgement
          // leaves outstanding set, so blocks already confirmed still count as out.
          all_out = all_out && f.outstanding[b];
          all_confirmed = all_confirmed && f.acked[b];
        }
        // A fully confirmed group has nothing left to rebuild, and its parity would waste air
        // time.
        if (!all_out || all_confirmed) continue;
        for (std::uint32_t k = 0; k < f.manifest.parity_count; ++k) {
          if (f.parity_sent[g][k]) continue;
          if (!queue_file_parity(f, g, k)) {
            // The queue is full or parity was turned off; rows already queued are marked, so a
            // later pass goes on with the rest.
            stop = true;
            break;
          }
        }
      }
      continue;
    }

    // Completion phase.
    if (f.completion_queued) continue;
    // As with the offer, the first request is not counted as a try: a limit of 3 allows four
    // requests in all.
    const bool sent_before = f.completion_sent_at != SteadyTime{};
    if (sent_before && !file_send_timed_out(now, f.completion_sent_at, control_timeout)) continue;
    if (sent_before && f.completion_tries >= limit) {
      finish_outgoing_file(f, Ax25DeliveryState::failed, "file completion handshake retry limit exceeded");
      continue;
    }
    // Confirmed blocks show only that each one was stored. The receiver's answer to this request
    // shows that the whole file passed its check, so the transfer does not end before it.
    FileCompletionMessage request;
    request.session_id = f.manifest.session_id;
    request.transfer_id = f.manifest.transfer_id;
    request.digest_prefix = file_digest_prefix(f.manifest.sha256);
    PacketBuffer encoded;
    if (!encode_file_completion_packet(request, packet_destination(f.destination), encoded)) continue;
    TokenContext t;
    t.kind = kTokenFileCompletion;
    t.destination = f.destination;
    t.message_id = f.manifest.transfer_id;
    t.request_id = f.request_id;
    // If the frame cannot be queued, neither the flag nor the count changes, and the next pass
    // asks again.
    if (!enqueue_file_packet(encoded, kPriorityAck, std::move(t))) continue;
    f.completion_queued = true;
    if (sent_before) {
      ++f.completion_tries;
      report_outgoing_file(f, Ax25DeliveryState::restarted, "retrying file completion handshake", f.completion_tries);
    }
  }

  // Finished files leave the list here and not where they end, because those places may be looping
  // over the list or holding a reference into it.
  for (auto it = outgoing_files.begin(); it != outgoing_files.end();) {
    if (it->finished) {
      // Needed for a file ended by note_file_frame_discarded, which leaves its other frames
      // queued.
      cancel_request_tokens(it->request_id);
      it = outgoing_files.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- building the packets ----

bool Ax25TandrelEndpoint::Impl::enqueue_file_packet(const PacketBuffer& encoded, link::ax25::FramePriority priority,
                                                    TokenContext context) {
  Tdn2PacketView view;
  // The encoder gives bytes, but the queue takes a decoded view; a packet that does not decode is
  // not queued.
  if (!decode_tdn2_packet({encoded.bytes.data(), encoded.length}, view)) return false;
  return enqueue_tdn2(view, priority, std::move(context));
}

// Marks the offer as queued and leaves the send time to note_file_frame_on_air. On failure the
// file is unchanged.
bool Ax25TandrelEndpoint::Impl::queue_file_offer(OutgoingFile& f) {
  PacketBuffer encoded;
  if (!encode_file_offer_packet(f.manifest, packet_destination(f.destination), encoded)) return false;
  TokenContext t;
  t.kind = kTokenFileOffer;
  t.destination = f.destination;
  t.message_id = f.manifest.transfer_id;
  t.request_id = f.request_id;
  if (!enqueue_file_packet(encoded, kPriorityControl, std::move(t))) return false;
  f.offer_queued = true;
  return true;
}

bool Ax25TandrelEndpoint::Impl::queue_file_data(OutgoingFile& f, std::uint32_t index, bool retransmission) {
  const Ax25FileManifest& m = f.manifest;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(block_length(m, index)));
  // Widened to 64 bits before multiplying, since the offset in a large file can pass the 32-bit
  // range. A failed read ends the file here, so callers must look at finished before they go on
  // with it.
  if (bytes.empty() || !f.source || !f.source->read(std::uint64_t{index} * m.block_size, bytes)) {
    finish_outgoing_file(f, Ax25DeliveryState::failed, "outbound file source is no longer readable",
                         Ax25FailureReason::source_gone);
    return false;
  }
  FileBlockMessage block;
  block.session_id = m.session_id;
  block.transfer_id = m.transfer_id;
  block.index = index;
  // Rounded down to the start of the group: block 13 with groups of eight gives 8. A group size of
  // zero makes the block its own group.
  block.group_first = m.parity_group == 0 ? index : index / m.parity_group * m.parity_group;
  block.bytes = bytes;
  PacketBuffer encoded;
  if (!encode_file_block_packet(block, packet_destination(f.destination), encoded)) return false;
  TokenContext t;
  t.kind = kTokenFileBlock;
  t.destination = f.destination;
  t.message_id = m.transfer_id;
  t.index = index;
  t.request_id = f.request_id;
  if (!enqueue_file_packet(encoded, kPriorityBulk, std::move(t))) return false;
  // Set only once the frame is queued. The send time stays empty until the link reports the block
  // on the air.
  f.outstanding[index] = true;
  if (retransmission) ++file_counters.blocks_retransmitted;
  return true;
}

// Reads the whole group again and computes all its rows for each call, then sends one of them.
// This costs reads but keeps no file data between calls.
bool Ax25TandrelEndpoint::Impl::queue_file_parity(OutgoingFile& f, std::uint32_t group, std::uint32_t parity_index) {
  const Ax25FileManifest& m = f.manifest;
  const std::uint32_t b0 = file_group_first(m, group);
  const std::uint32_t b1 = file_group_end(m, group);
  std::vector<ReedSolomonErasure::Block> data;
  data.reserve(b1 - b0);
  for (std::uint32_t b = b0; b < b1; ++b) {
    ReedSolomonErasure::Block block(static_cast<std::size_t>(block_length(m, b)));
    if (!f.source || !f.source->read(std::uint64_t{b} * m.block_size, block)) {
      // The data path reports the unreadable source; parity just stops.
      f.fec_enabled = false;
      return false;
    }
    data.push_back(std::move(block));
  }
  std::vector<ReedSolomonErasure::Block> parity;
  if (!ReedSolomonErasure::encode(data, m.parity_count, m.block_size, parity) || parity_index >= parity.size()) {
    // A group that cannot be encoded turns parity off for the rest of this file; the data blocks
    // go on without it.
    f.fec_enabled = false;
    return false;
  }
  FileBlockMessage block;
  block.session_id = m.session_id;
  block.transfer_id = m.transfer_id;
  block.parity = true;
  // The receiver refuses a parity row whose index is not the first block of a group.
  block.index = b0;
  block.parity_index = parity_index;
  block.bytes = parity[parity_index];
  PacketBuffer encoded;
  if (!encode_file_block_packet(block, packet_destination(f.destination), encoded)) return false;
  TokenContext t;
  t.kind = kTokenFileParity;
  t.destination = f.destination;
  t.message_id = m.transfer_id;
  // Packs both numbers into one: group 3 and row 2 give 770, which note_file_frame_failed and
  // pause_file split again by dividing by 256. Rows must therefore stay below 256.
  t.index = group * 256 + parity_index;
  t.request_id = f.request_id;
  if (!enqueue_file_packet(encoded, kPriorityBulk, std::move(t))) return false;
  f.parity_sent[group][parity_index] = true;
  return true;
}

// ---- reports ----

void Ax25TandrelEndpoint::Impl::report_outgoing_file(const OutgoingFile& f, Ax25DeliveryState state, std::string text,
                                                     std::uint8_t attempts) {
  // The confirmed count is taken from the acked marks at this moment, so it falls back to zero in
  // the report of a second offer.
  Ax25DeliveryEvent e = delivery_event(f.destination, f.manifest.session_id, f.manifest.transfer_id, state,
                                       file_send_confirmed(f), f.manifest.block_count, f.request_id);
  e.retries = attempts;
  e.text = std::move(text);
  push_delivery(std::move(e));
}

// Gives a file one final event: a second call does nothing. It also withdraws the frames still
// queued for the request, so it must not be used while the token table is being walked.
void Ax25TandrelEndpoint::Impl::finish_outgoing_file(OutgoingFile& f, Ax25DeliveryState state, std::string text,
                                                     Ax25FailureReason reason, std::uint8_t attempts) {
  if (f.finished) return;
  f.finished = true;
  cancel_request_tokens(f.request_id);
  Ax25DeliveryEvent e = delivery_event(f.destination, f.manifest.session_id, f.manifest.transfer_id, state,
                                       file_send_confirmed(f), f.manifest.block_count, f.request_id);
  e.retries = attempts;
  e.text = std::move(text);
  e.reason = reason;
  push_delivery(std::move(e));
}

// ---- frames reported back ----

Ax25TandrelEndpoint::Impl::OutgoingFile* Ax25TandrelEndpoint::Impl::outgoing_file_for(const TokenContext& c) {
  // Finished files are passed over, so a late report about one of their frames changes nothing.
  for (OutgoingFile& f : outgoing_files) {
    if (!f.finished && f.manifest.transfer_id == c.message_id && f.request_id == c.request_id) return &f;
  }
  return nullptr;
}

// Starts the timeouts from the moment of sending, however long the frame sat in the queue. Parity
// has no timer and needs no note.
void Ax25TandrelEndpoint::Impl::note_file_frame_on_air(const TokenContext& c, SteadyTime now) {
  OutgoingFile* f = outgoing_file_for(c);
  if (f == nullptr) return;
  switch (c.kind) {
    case kTokenFileOffer:
      f->offer_queued = false;
      f->offer_sent_at = now;
      break;
    case kTokenFileBlock:
      if (c.index < f->block_sent_at.size()) f->block_sent_at[c.index] = now;
      break;
    case kTokenFileCompletion:
      f->completion_queued = false;
      f->completion_sent_at = now;
      break;
    default: break;
  }
}

bool Ax25TandrelEndpoint::Impl::note_file_frame_failed(const TokenContext& c, const std::string& text,
                                                       Ax25FailureReason reason) {
  OutgoingFile* f = outgoing_file_for(c);
  if (f == nullptr) return false;
  // Losing a parity row does not end the file: the row is freed to be queued again. A failed
  // offer, data or completion frame ends it.
  if (c.kind == kTokenFileParity) {
    const std::uint32_t group = c.index / 256;
    const std::uint32_t row = c.index % 256;
    if (group < f->parity_sent.size() && row < f->parity_sent[group].size()) f->parity_sent[group][row] = false;
    return true;
  }
  finish_outgoing_file(*f, Ax25DeliveryState::failed, text.empty() ? "AX.25 frame link rejected the file frame" : text,
                       reason);
  return true;
}

bool Ax25TandrelEndpoint::Impl::note_file_frame_discarded(const TokenContext& c) {
  // A file whose frame Stop TX discarded would wait for that frame for ever;
  // it ends here as stopped, as a chat does.
  // Called while the token table is walked: its other frames are left to
  // the end of the next service pass.
  OutgoingFile* f = outgoing_file_for(c);
  if (f == nullptr) return false;
  // Set directly and not through finish_outgoing_file, which would cancel tokens in the table the
  // caller is walking.
  f->finished = true;
  Ax25DeliveryEvent e = delivery_event(f->destination, f->manifest.session_id, f->manifest.transfer_id,
                                       Ax25DeliveryState::failed, file_send_confirmed(*f), f->manifest.block_count,
                                       f->request_id);
  e.text = "discarded by Stop TX before it went on the air";
  e.reason = Ax25FailureReason::transmit_stopped;
  push_delivery(std::move(e));
  return true;
}

// Gives the first match, finished or not, and zero if there is none.
std::uint64_t Ax25TandrelEndpoint::Impl::request_id_of_file(std::uint32_t transfer_id) const {
  for (const OutgoingFile& f : outgoing_files) {
    if (f.manifest.transfer_id == transfer_id) return f.request_id;
  }
  return 0;
}

// False means that no unfinished native file has this id. A cancelled file stays in the list until
// the next service pass.
bool Ax25TandrelEndpoint::Impl::cancel_outgoing_files(std::uint64_t request_id) {
  bool cancelled = false;
  for (OutgoingFile& f : outgoing_files) {
    if (f.request_id != request_id || f.finished) continue;
    finish_outgoing_file(f, Ax25DeliveryState::cancelled, "cancelled by operator",
                         Ax25FailureReason::cancelled_by_operator);
    cancelled = true;
  }
  return cancelled;
}

// ---- answers from the receiver ----

void Ax25TandrelEndpoint::Impl::dispatch_native_file(const Ax25Candidate& c) {
  switch (c.packet_type) {
    case 6: process_file_offer(c); break;
    case 7: process_file_data(c); break;
    case 8: process_file_ack(c); break;
    // Serves both directions: a flag in the packet tells a sender's request from a receiver's
    // response.
    case 9: process_file_complete(c); break;
    default: break;
  }
}

void Ax25TandrelEndpoint::Impl::process_file_ack(const Ax25Candidate& c) {
  // The session must match too, so an answer meant for another session of the same transfer is
  // ignored.
  const auto file = std::find_if(outgoing_files.begin(), outgoing_files.end(), [&](const OutgoingFile& f) {
    return !f.finished && f.manifest.session_id == c.packet_ids[0] && f.manifest.transfer_id == c.packet_ids[1] &&
           equals_ci(f.destination, c.source);
  });
  if (file == outgoing_files.end()) return;
  OutgoingFile& f = *file;
  ++file_counters.acks_received;
  // With this bit the packet is a rejection and its fourth id is the reason; without it, that id
  // is the bitmap of blocks read below. A rejection ends the file at any phase.
  if ((c.packet_flags & 0x80) != 0) {
    const std::uint32_t reason = c.packet_ids[3];
    std::string text;
    // Other reasons are read from the text by the delivery queue; this text
    // names none, so its reason is given here.
    Ax25FailureReason failure = Ax25FailureReason::none;
    if (reason == static_cast<std::uint32_t>(FileRejectReason::hash_mismatch)) {
      text = "the receiver's copy failed its whole-file SHA-256 check and was discarded; send it again (reason ";
      failure = Ax25FailureReason::integrity_failed;
    } else {
      text = "receiver rejected file offer (reason ";
    }
    text += std::to_string(reason);
    text += ")";
    finish_outgoing_file(f, Ax25DeliveryState::failed, std::move(text), failure);
    return;
  }
  // Any acknowledgement proves that the offer was taken, even if the direct answer to it was lost.
  f.accepted = true;
  const std::uint32_t count = f.manifest.block_count;
  const std::uint32_t contiguous = std::min(c.packet_ids[2], count);
  // Marks are set here and not cleared, so an old acknowledgement arriving late takes nothing
  // back.
  for (std::uint32_t b = 0; b < contiguous; ++b) f.acked[b] = true;
  for (std::uint32_t j = 0; j < 32; ++j) {
    // Bit 0 stands for the block at the contiguous count: with a count of 5, bits 1 and 2 confirm
    // blocks 6 and 7. The 64-bit sum keeps a large count from wrapping round to low blocks.
    const std::uint64_t b = std::uint64_t{c.packet_ids[2]} + j;
    if ((c.packet_ids[3] >> j & 1u) != 0 && b < count) f.acked[static_cast<std::size_t>(b)] = true;
  }
  const std::uint32_t transfer = f.manifest.transfer_id;
  const std::uint64_t request = f.request_id;
  // Copies of confirmed blocks still in the queue are withdrawn to save air time. The index is
  // checked against the count before it is used on the marks.
  cancel_tokens_if([&](const TokenContext& t) {
    return t.kind == kTokenFileBlock && t.message_id == transfer && t.request_id == request && t.index < count &&
           f.acked[t.index];
  });
  report_outgoing_file(f, Ax25DeliveryState::in_progress, {});
}

void Ax25TandrelEndpoint::Impl::process_file_complete(const Ax25Candidate& c) {
  if ((c.packet_flags & 0x40) == 0) {
    answer_file_completion_request(c);
    return;
  }
  if (c.extension.size() != 8) return;
  // Only a transfer still waiting takes a response: a late copy must not turn
  // a file that already ended into a second outcome.
  for (OutgoingFile& f : outgoing_files) {
    if (f.finished || f.manifest.session_id != c.packet_ids[0] || f.manifest.transfer_id != c.packet_ids[1] ||
        !equals_ci(f.destination, c.source) ||
        !std::equal(c.extension.begin(), c.extension.end(), f.manifest.sha256.begin())) {
      continue;
    }
    // The response covers the whole file, even where the last acknowledgements were lost or blocks
    // never had to be sent. Filled first, so that the final event reports the full count.
    std::fill(f.acked.begin(), f.acked.end(), true);
    finish_outgoing_file(f, Ax25DeliveryState::delivered, "file transfer complete");
    return;
  }
}

// ---- pause and resume ----

bool Ax25TandrelEndpoint::Impl::pause_file(std::uint64_t request_id) {
  // Zvk transfers are paused by the Zvk file carriage before this is asked.
  for (OutgoingFile& f : outgoing_files) {
    if (f.request_id != request_id || f.finished) continue;
    // Stops the service pass from queueing more; the loop below takes back data and parity already
    // queued. Offer and completion frames are left to go.
    f.paused = true;
    const std::uint32_t transfer = f.manifest.transfer_id;
    for (auto it = tokens.begin(); it != tokens.end();) {
      const TokenContext& t = it->second;
      const bool data = t.kind == kTokenFileBlock && t.index < f.outstanding.size();
      const bool parity = t.kind == kTokenFileParity && t.index / 256 < f.parity_sent.size() &&
                          t.index % 256 < f.parity_sent[t.index / 256].size();
      if (t.request_id != request_id || t.message_id != transfer || (!data && !parity)) {
        ++it;
        continue;
      }
      if (data) {
        // Back to the unsent state, or after resuming the block would wait for a frame that no
        // longer exists. Its retry count is kept.
        f.outstanding[t.index] = false;
        f.block_sent_at[t.index] = SteadyTime{};
      } else {
        f.parity_sent[t.index / 256][t.index % 256] = false;
      }
      // Done before the erase, because the context refers into the entry being removed.
      withdraw_token(it->first, t);
      it = tokens.erase(it);
    }
    return true;
  }
  return false;
}

bool Ax25TandrelEndpoint::Impl::resume_file(std::uint64_t request_id) {
  for (OutgoingFile& f : outgoing_files) {
    if (f.request_id != request_id || f.finished) continue;
    // Nothing is queued here: the next service pass sees the blocks and rows that the pause freed
    // and queues them again.
    f.paused = false;
    return true;
  }
  return false;
}

bool Ax25TandrelEndpoint::pause_file(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  // The Zvk carriage is asked first, and a request it knows is not looked for among the native
  // files.
  if (impl_->zvk_transfer_of(request_id)) return impl_->pause_zvk_file(request_id);  // Zvk file carriage
  return impl_->pause_file(request_id);
}

bool Ax25TandrelEndpoint::resume_file(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  if (impl_->zvk_transfer_of(request_id)) return impl_->resume_zvk_file(request_id);  // Zvk file carriage
  return impl_->resume_file(request_id);
}

}  // namespace tandrel::transport::ax25
