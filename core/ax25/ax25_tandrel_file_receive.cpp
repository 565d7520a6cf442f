// Receiving native files: offers admitted under this station's limits, blocks
// checked and stored durably, lost blocks rebuilt from parity, the whole file
// checked and published by the transfer store, and the completion answered.

#include <algorithm>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/reed_solomon.h"

namespace tandrel::transport::ax25 {

namespace {

using IncomingFile = Ax25TandrelEndpoint::Impl::IncomingFile;

constexpr std::size_t kIncomingFileLimit = 128;
constexpr std::chrono::seconds kIncomingFileIdle{600};
constexpr std::uint8_t kFileFlagParityBlock = 0x10;

std::uint32_t file_receive_stored(const IncomingFile& entry) {
  return static_cast<std::uint32_t>(std::count(entry.received.begin(), entry.received.end(), true));
}

bool file_receive_all_stored(const IncomingFile& entry) {
  return entry.received.size() == entry.manifest.block_count &&
         std::all_of(entry.received.begin(), entry.received.end(), [](bool b) { return b; });
}

std::uint32_t file_receive_be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         std::uint32_t{bytes[at + 3]};
}

std::string file_receive_path_text(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return {u.begin(), u.end()};
}

}  // namespace

Ax25FileEvent Ax25TandrelEndpoint::Impl::incoming_file_event(const IncomingFile& entry, Ax25FileEventKind kind) const {
  Ax25FileEvent e;
  e.kind = kind;
  e.peer = entry.manifest.sender;
  e.name = entry.manifest.name;
  e.transfer_id = entry.manifest.transfer_id;
  e.blocks_received = file_receive_stored(entry);
  e.block_count = entry.manifest.block_count;
  e.size = entry.manifest.size;
  return e;
}

// ---- offers ----

void Ax25TandrelEndpoint::Impl::process_file_offer(const Ax25Candidate& c) {
  if (!config.accept_files || c.payload.empty()) {
    send_file_reject(c, FileRejectReason::not_accepting);
    return;
  }
  Ax25FileManifest offered;
  FileRejectReason reason = FileRejectReason::malformed;
  if (!decode_file_offer_payload(c.payload, offered, reason)) {
    send_file_reject(c, reason);
    return;
  }
  offered.sender = c.source;
  offered.session_id = c.packet_ids[0];
  offered.transfer_id = c.packet_ids[1];
  if (offered.size > config.max_file_bytes) {
    send_file_reject(c, FileRejectReason::too_large);
    return;
  }

  const SteadyTime now = service_time;
  const IncomingFileKey key{lower_copy(c.source), offered.transfer_id};
  auto it = incoming_files.find(key);
  if (it != incoming_files.end() && !same_manifest(it->second.manifest, offered)) {
    refuse_admitted_packet(c, "Conflicting TDN2 file manifest reused an active transfer ID");
    send_file_reject(c, FileRejectReason::conflicting_manifest);
    return;
  }
  if (it == incoming_files.end()) {
    const auto active = [&](const IncomingFile& f) { return !f.completed && now - f.last_activity < kIncomingFileIdle; };
    std::uint64_t files = 0;
    std::uint64_t from_sender = 0;
    std::uint64_t bytes = 0;
    for (const auto& [k, f] : incoming_files) {
      if (!active(f)) continue;
      ++files;
      if (equals_ci(f.manifest.sender, c.source)) ++from_sender;
      bytes += f.manifest.size;
    }
    const std::uint64_t budget = config.max_incoming_file_bytes;
    if (files >= config.max_incoming_files || from_sender >= config.max_incoming_per_sender ||
        offered.size > budget - std::min(budget, bytes)) {
      send_file_reject(c, FileRejectReason::no_room);
      return;
    }
    if (incoming_files.size() >= kIncomingFileLimit) {
      auto victim = incoming_files.end();
      for (auto v = incoming_files.begin(); v != incoming_files.end(); ++v) {
        if (active(v->second)) continue;
        if (victim == incoming_files.end() || v->second.last_activity < victim->second.last_activity) victim = v;
      }
      if (victim == incoming_files.end()) {
        send_file_reject(c, FileRejectReason::no_room);
        return;
      }
      // An evicted partial leaves nothing behind in the store, as expiry.
      if (!victim->second.completed) config.transfer_store->abandon(victim->second.manifest);
      incoming_files.erase(victim);
    }
    it = incoming_files.emplace(key, IncomingFile{}).first;
  }
  IncomingFile& entry = it->second;
  const std::array<std::uint8_t, 8> prefix = file_digest_prefix(offered.sha256);

  if (entry.completed) {
    entry.last_activity = now;
    schedule_ack(c, true);
    send_file_completion_response(c.source, offered.session_id, offered.transfer_id, prefix);
    return;
  }
  Ax25CompletedFile known;
  if (config.transfer_store->lookup_completed(c.source, offered.transfer_id, prefix, known)) {
    entry.manifest = offered;
    entry.offer_metadata = c.metadata;
    entry.received.assign(offered.block_count, true);
    entry.completed = true;
    entry.completed_at = now;
    entry.last_activity = now;
    schedule_ack(c, true);
    send_file_completion_response(c.source, offered.session_id, offered.transfer_id, prefix);
    return;
  }
  if (entry.manifest.parity_group != offered.parity_group || entry.manifest.parity_count != offered.parity_count) {
    entry.parity_store.clear();
  }
  entry.manifest = offered;
  entry.last_activity = now;
  entry.offer_metadata = c.metadata;
  Ax25ResumeState state;
  if (!config.transfer_store->open_receive(entry.manifest, state)) {
    incoming_files.erase(it);
    send_file_reject(c, FileRejectReason::storage_failed);
    return;
  }
  entry.received = std::move(state.held);
  entry.received.resize(entry.manifest.block_count, false);
  const bool resumed = file_receive_stored(entry) != 0;
  push_file(incoming_file_event(entry, resumed ? Ax25FileEventKind::Resumed : Ax25FileEventKind::Accepted));
  schedule_ack(c, true);
  complete_incoming_file(c, it);
}

// ---- blocks ----

void Ax25TandrelEndpoint::Impl::process_file_data(const Ax25Candidate& c) {
  const auto it = incoming_files.find(IncomingFileKey{lower_copy(c.source), c.packet_ids[1]});
  if (it == incoming_files.end()) return;
  IncomingFile& entry = it->second;
  const Ax25FileManifest& m = entry.manifest;
  if (entry.completed) {
    schedule_ack(c, true);
    send_file_completion_response(c.source, m.session_id, m.transfer_id, file_digest_prefix(m.sha256));
    return;
  }
  entry.last_activity = service_time;
  const std::uint32_t id3 = c.packet_ids[2];
  const std::uint32_t id4 = c.packet_ids[3];

  if ((c.packet_flags & kFileFlagParityBlock) != 0) {
    const bool taken = c.extension.size() == 4 && file_receive_be32(c.extension, 0) == crc32c(c.payload) &&
                       id4 < m.parity_count && c.payload.size() == m.block_size && m.parity_group != 0 &&
                       id3 % m.parity_group == 0 && id3 < m.block_count && id3 / m.parity_group < file_group_count(m);
    if (!taken) {
      ++file_counters.parity_refused;
      return;
    }
    const std::uint32_t group = id3 / m.parity_group;
    auto& rows = entry.parity_store[group];
    rows.resize(m.parity_count);
    rows[id4] = c.payload;
    try_file_recovery(entry, group);
  } else {
    // A block must be exactly as long as the offer's geometry makes it, or
    // it would corrupt the stored file.
    const bool taken = c.extension.size() == 6 && id3 < m.block_count &&
                       file_receive_be32(c.extension, 0) == crc32c(c.payload) &&
                       (std::size_t{c.extension[4]} << 8 | c.extension[5]) == c.payload.size() &&
                       c.payload.size() == block_length(m, id3);
    if (!taken) return;
    if (!entry.received[id3] && config.transfer_store->write_block(m, id3, c.payload)) {
      entry.received[id3] = true;
      ++file_counters.blocks_received;
      if (m.parity_group != 0) try_file_recovery(entry, id3 / m.parity_group);
    }
  }
  push_file(incoming_file_event(entry, Ax25FileEventKind::Progress));
  schedule_ack(c, true);
  complete_incoming_file(c, it);
}

void Ax25TandrelEndpoint::Impl::try_file_recovery(IncomingFile& entry, std::uint32_t group) {
  const Ax25FileManifest& m = entry.manifest;
  const std::uint32_t b0 = file_group_first(m, group);
  const std::uint32_t b1 = file_group_end(m, group);
  if (b0 >= m.block_count) return;
  const auto parity = entry.parity_store.find(group);
  if (parity == entry.parity_store.end()) return;
  std::vector<std::optional<ReedSolomonErasure::Block>> shards(b1 - b0);
  bool missing = false;
  for (std::uint32_t b = b0; b < b1; ++b) {
    ReedSolomonErasure::Block block;
    if (entry.received[b] && config.transfer_store->read_block(m, b, block)) {
      block.resize(m.block_size, 0);
      shards[b - b0] = std::move(block);
    } else {
      missing = true;
    }
  }
  if (!missing || !ReedSolomonErasure::recover(shards, parity->second, m.block_size)) return;
  for (std::uint32_t b = b0; b < b1; ++b) {
    if (entry.received[b]) continue;
    ReedSolomonErasure::Block& block = *shards[b - b0];
    block.resize(static_cast<std::size_t>(block_length(m, b)));
    if (config.transfer_store->write_block(m, b, block)) {
      entry.received[b] = true;
      ++file_counters.blocks_rebuilt;
    }
  }
}

// ---- completion ----

bool Ax25TandrelEndpoint::Impl::complete_incoming_file(const Ax25Candidate& c,
                                                       std::map<IncomingFileKey, IncomingFile>::iterator it) {
  IncomingFile& entry = it->second;
  if (entry.completed || !file_receive_all_stored(entry)) return true;
  const Ax25FileManifest& m = entry.manifest;
  Ax25CompletedFile stored;
  if (config.transfer_store->finalize(m, stored)) {
    InboundMessage message = base_inbound(c);
    message.service = ServiceKind::file_offer;
    Ax25MessageMetadata meta = entry.offer_metadata;
    meta.file_name = m.name;
    meta.mime_type = m.media_type;
    meta.local_file_path = file_receive_path_text(stored.path);
    meta.file_size = stored.size;
    message.metadata = std::move(meta);
    message.file_name = m.name;
    message.stored_name = stored.name;
    message.stored_path = file_receive_path_text(stored.path);
    message.file_size = stored.size;
    push_inbound(std::move(message));
    entry.completed = true;
    entry.completed_at = service_time;
    Ax25FileEvent e = incoming_file_event(entry, Ax25FileEventKind::Completed);
    e.name = stored.name;
    e.path = file_receive_path_text(stored.path);
    push_file(std::move(e));
    send_file_completion_response(c.source, m.session_id, m.transfer_id, file_digest_prefix(m.sha256));
    return true;
  }
  const bool digest_failed = config.transfer_store->last_error() == Ax25TransferStoreError::hash_mismatch;
  Ax25FileEvent e = incoming_file_event(entry, Ax25FileEventKind::Failed);
  e.blocks_received = m.block_count;
  if (digest_failed) {
    e.text = "whole-file SHA-256 verification failed";
    e.reason = Ax25FailureReason::integrity_failed;
  } else {
    e.text = "file finalization or durable receipt publication failed";
    e.reason = Ax25FailureReason::storage_failed;
  }
  push_file(std::move(e));
  if (!digest_failed) return true;
  // A new offer of the file starts from nothing.
  config.transfer_store->abandon(m);
  send_file_reject(c, FileRejectReason::hash_mismatch);
  incoming_files.erase(it);
  return false;
}

void Ax25TandrelEndpoint::Impl::answer_file_completion_request(const Ax25Candidate& c) {
  if (c.extension.size() != 8) return;
  std::array<std::uint8_t, 8> prefix{};
  std::copy(c.extension.begin(), c.extension.end(), prefix.begin());
  const auto it = incoming_files.find(IncomingFileKey{lower_copy(c.source), c.packet_ids[1]});
  if (it != incoming_files.end() && it->second.completed &&
      std::equal(prefix.begin(), prefix.end(), it->second.manifest.sha256.begin())) {
    it->second.last_activity = service_time;
    send_file_completion_response(c.source, c.packet_ids[0], c.packet_ids[1], prefix);
    return;
  }
  Ax25CompletedFile known;
  if (config.transfer_store->lookup_completed(c.source, c.packet_ids[1], prefix, known)) {
    send_file_completion_response(c.source, c.packet_ids[0], c.packet_ids[1], prefix);
  }
}

// ---- answers ----

bool Ax25TandrelEndpoint::Impl::send_file_completion_response(const std::string& peer, std::uint32_t session,
                                                              std::uint32_t transfer,
                                                              const std::array<std::uint8_t, 8>& prefix) {
  FileCompletionMessage response;
  response.session_id = session;
  response.transfer_id = transfer;
  response.response = true;
  response.digest_prefix = prefix;
  PacketBuffer encoded;
  if (!encode_file_completion_packet(response, packet_destination(peer), encoded)) return false;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = peer;
  t.message_id = transfer;
  return enqueue_file_packet(encoded, kPriorityControl, std::move(t));
}

bool Ax25TandrelEndpoint::Impl::send_file_reject(const Ax25Candidate& c, FileRejectReason reason) {
  FileAnswerMessage answer;
  answer.session_id = c.packet_ids[0];
  answer.transfer_id = c.packet_ids[1];
  answer.rejection = true;
  answer.reason = reason;
  PacketBuffer encoded;
  if (!encode_file_answer_packet(answer, packet_destination(c.source), encoded)) return false;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = c.source;
  t.message_id = c.packet_ids[1];
  if (!enqueue_file_packet(encoded, kPriorityAck, std::move(t))) return false;
  ++file_counters.rejections_sent;
  return true;
}

bool Ax25TandrelEndpoint::Impl::send_file_ack(const PendingAck& ack) {
  const auto it = incoming_files.find(IncomingFileKey{lower_copy(ack.peer), ack.object_id});
  if (it == incoming_files.end()) return true;
  const IncomingFile& entry = it->second;
  const FileAnswerMessage answer =
      file_acknowledgement(ack.session_id, ack.object_id, entry.received, entry.manifest.block_count);
  PacketBuffer encoded;
  if (!encode_file_answer_packet(answer, packet_destination(ack.peer), encoded)) return true;
  TokenContext t;
  t.kind = kTokenControl;
  t.destination = ack.peer;
  t.message_id = ack.object_id;
  t.index = answer.contiguous;
  if (!enqueue_file_packet(encoded, kPriorityAck, std::move(t))) return false;
  ++file_counters.acks_sent;
  return true;
}

void Ax25TandrelEndpoint::Impl::expire_incoming_files(SteadyTime now) {
  // Bounded so that the hour count cannot overflow the clock's range.
  const auto lifetime = std::chrono::hours(std::min<std::uint64_t>(config.partial_expiry_hours, 24u * 365u * 1000u));
  for (auto it = incoming_files.begin(); it != incoming_files.end();) {
    if (now - it->second.last_activity > lifetime) {
      if (!it->second.completed) config.transfer_store->abandon(it->second.manifest);
      it = incoming_files.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tandrel::transport::ax25
