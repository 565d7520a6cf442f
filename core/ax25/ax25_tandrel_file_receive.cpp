// Receiving native files: offers admitted under this station's limits, blocks
// checked and stored durably, lost blocks rebuilt from parity, the whole file
// checked and published by the transfer store, and the completion answered.
// Every store call runs in turn on the file manager's store writer (its own
// thread in the desktop), so the disk never holds the endpoint's thread; a
// block counts, and is acknowledged, only once it and its resume state are on
// disk.

#include <algorithm>
#include <optional>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/reed_solomon.h"
#include "core/services/zvk_store_writer.h"

namespace tandrel::transport::ax25 {

namespace {

using IncomingFile = Ax25TandrelEndpoint::Impl::IncomingFile;
using IncomingFileKey = Ax25TandrelEndpoint::Impl::IncomingFileKey;
using StoreResult = Ax25TandrelEndpoint::Impl::StoreResult;
using StoreStep = Ax25TandrelEndpoint::Impl::StoreStep;

// Turns offers, data and parity blocks into entries of incoming_files and drives each to one
// published file. A packet handler checks its input, marks the entry and hands the disk work to
// run_file_store_step; take_file_store_results later passes the result to the matching finish
// handler, which finds the entry again by key and serial because it may have gone meanwhile. An
// entry takes data blocks once its open step has returned, and the writing, rebuilding and
// finalizing marks keep the same work from being asked twice while it is in flight.
constexpr std::size_t kIncomingFileLimit = 128;
// A partial silent this long stops counting against the admission limits and may be evicted from a
// full table. It is not dropped for that alone: expire_incoming_files works from the configured
// lifetime.
constexpr std::chrono::seconds kIncomingFileIdle{600};
// With this bit in packet_flags the payload is a parity row: the third id names the first block of
// the group and the fourth the row.
constexpr std::uint8_t kFileFlagParityBlock = 0x10;

// Counted afresh from the bitmap on each call, so the cost grows with the block count. Gives 0
// while the store has not opened the file, since the bitmap is still empty.
std::uint32_t file_receive_stored(const IncomingFile& entry) {
  return static_cast<std::uint32_t>(std::count(entry.received.begin(), entry.received.end(), true));
}

// The size test comes first because all_of is true for an empty range: without it, an entry still
// waiting for its open step would look complete.
bool file_receive_all_stored(const IncomingFile& entry) {
  return entry.received.size() == entry.manifest.block_count &&
         std::all_of(entry.received.begin(), entry.received.end(), [](bool b) { return b; });
}

// Big-endian, so the bytes 0, 0, 1, 2 give 258. The caller must have checked that four bytes exist
// from at onwards.
std::uint32_t file_receive_be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

// A store step for the entry, answering to the packet that asked for it.
StoreResult file_store_step(StoreStep step, const IncomingFileKey& key, const IncomingFile& entry,
                            const Ax25Candidate& asking) {
  StoreResult r;
  r.step = step;
  r.key = key;
  // Lets the finish handler tell this entry from a later one admitted under the same key.
  r.serial = entry.serial;
  r.candidate = asking;
  // An answer needs the packet's addresses and ids, not its bytes; a block write carries the bytes
  // in its own closure.
  r.candidate.payload.clear();
  // A copy, so that work on the writer thread does not read the entry, which belongs to the
  // endpoint's thread.
  r.manifest = entry.manifest;
  return r;
}

// u8string gives UTF-8 whatever the platform's native path encoding is. Its char8_t string does
// not convert to std::string by itself, hence the copy through iterators.
std::string file_receive_path_text(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return {u.begin(), u.end()};
}

}  // namespace

// Takes the name from the offer and leaves the path unset; finish_finalize puts in the stored name
// and path for a completed file.
Ax25FileEvent Ax25TandrelEndpoint::Impl::incoming_file_event(const IncomingFile& entry,
                                                             Ax25FileEventKind kind) const {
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
  // Each refusal is answered from the packet's own ids, so an offer whose payload cannot be
  // decoded still gets its reject.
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
  // The payload decoder sees no packet header, so the sender and both ids are filled in here,
  // before the manifest is compared or stored.
  offered.sender = c.source;
  offered.session_id = c.packet_ids[0];
  offered.transfer_id = c.packet_ids[1];
  if (offered.size > config.max_file_bytes) {
    send_file_reject(c, FileRejectReason::too_large);
    return;
  }

  const SteadyTime now = service_time;
  // Lower-cased, so a station that writes its address in another case still reaches the same
  // transfer.
  const IncomingFileKey key{lower_copy(c.source), offered.transfer_id};
  auto it = incoming_files.find(key);
  // A repeated offer with the same manifest is an ordinary retry and goes on. A different one is
  // refused and leaves the running transfer as it was.
  if (it != incoming_files.end() && !same_manifest(it->second.manifest, offered)) {
    refuse_admitted_packet(c, "Conflicting TDN2 file manifest reused an active transfer ID");
    send_file_reject(c, FileRejectReason::conflicting_manifest);
    return;
  }
  if (it == incoming_files.end()) {
    // Completed entries, and partials silent for 600 seconds or more, take no share of the limits
    // but stay in the table to answer repeats.
    const auto active = [&](const IncomingFile& f) {
      return !f.completed && now - f.last_activity < kIncomingFileIdle;
    };
    std::uint64_t files = 0;
    std::uint64_t from_sender = 0;
    std::uint64_t bytes = 0;
    for (const auto& [k, f] : incoming_files) {
      if (!active(f)) continue;
      ++files;
      if (equals_ci(f.manifest.sender, c.source)) ++from_sender;
      bytes += f.manifest.size;
    }
    // The bytes in use are capped at the budget before subtracting, so the unsigned result cannot
    // wrap. With a budget of 1000 and 700 in use, an offer of 301 is refused. An idle partial that
    // wakes up can push the use past the budget, which then leaves 0.
    const std::uint64_t budget = config.max_incoming_file_bytes;
    if (files >= config.max_incoming_files || from_sender >= config.max_incoming_per_sender ||
        offered.size > budget - std::min(budget, bytes)) {
      send_file_reject(c, FileRejectReason::no_room);
      return;
    }
    // This cap counts completed and idle entries too. The one quiet for longest makes room; an
    // active transfer is not evicted, so a table full of active ones refuses the offer.
    if (incoming_files.size() >= kIncomingFileLimit) {
      auto victim = incoming_files.end();
      for (auto v = incoming_files.begin(); v != incoming_files.end(); ++v) {
        if (active(v->second)) continue;
        if (victim == incoming_files.end() || v->second.last_activity < victim->second.last_activity)
          victim = v;
      }
      if (victim == incoming_files.end()) {
        send_file_reject(c, FileRejectReason::no_room);
        return;
      }
      // An evicted partial leaves nothing behind in the store, as expiry.
      if (!victim->second.completed) abandon_in_store(victim->second.manifest);
      incoming_files.erase(victim);
    }
    it = incoming_files.emplace(key, IncomingFile{}).first;
    // Results still in flight for an earlier entry under this key carry another serial, and the
    // finish handlers drop them.
    it->second.serial = next_incoming_serial++;
  }
  IncomingFile& entry = it->second;
  const std::array<std::uint8_t, 8> prefix = file_digest_prefix(offered.sha256);

  // The sender offers again because it missed the answer. It is told so from memory, without
  // asking the store.
  if (entry.completed) {
    entry.last_activity = now;
    schedule_ack(c, true);
    send_file_completion_response(c.source, offered.session_id, offered.transfer_id, prefix);
    return;
  }
  // Rows are kept by group number, and a new geometry moves the groups: group 1 starts at block 8
  // with groups of eight, but at block 4 with groups of four. Old rows would then rebuild wrong
  // bytes.
  if (entry.manifest.parity_group != offered.parity_group ||
      entry.manifest.parity_count != offered.parity_count) {
    entry.parity_store.clear();
  }
  // The latest offer wins, so later completion answers carry its session id.
  entry.manifest = offered;
  entry.last_activity = now;
  entry.offer_metadata = c.metadata;
  // Asking the store whether it finished this file before and opening the
  // receive are one step on the writer; until it is back, blocks are dropped
  // unanswered (the sender repeats them).
  StoreResult r = file_store_step(StoreStep::open, key, entry, c);
  r.prefix = prefix;
  // Without a writer thread, finish_file_open has already run when this returns and may have
  // erased the entry. The iterator is therefore used again only when the step was refused and
  // nothing ran.
  if (!run_file_store_step(std::move(r), [](IAx25TransferStore& store, StoreResult& out) {
        Ax25CompletedFile known;
        // Asked before opening, so that a file already finished is answered as complete instead of
        // being received a second time.
        if (store.lookup_completed(out.manifest.sender, out.manifest.transfer_id, out.prefix, known)) {
          out.known_completed = true;
          out.ok = true;
          return;
        }
        out.ok = store.open_receive(out.manifest, out.resume);
      })) {
    // The writer is full: answer nothing, the sender offers again.
    if (entry.received.empty()) incoming_files.erase(it);
  }
}

// Ends the open step in one of three ways: already complete, refused by the store, or open for
// blocks. The bitmap set here is what lets process_file_data take data.
void Ax25TandrelEndpoint::Impl::finish_file_open(StoreResult& r) {
  const auto it = incoming_files.find(r.key);
  if (it == incoming_files.end() || it->second.serial != r.serial || it->second.completed) return;
  IncomingFile& entry = it->second;
  const Ax25Candidate& c = r.candidate;
  const SteadyTime now = service_time;
  const Ax25FileManifest& offered = r.manifest;
  if (r.known_completed) {
    entry.received.assign(offered.block_count, true);
    entry.completed = true;
    entry.completed_at = now;
    entry.last_activity = now;
    schedule_ack(c, true);
    send_file_completion_response(c.source, offered.session_id, offered.transfer_id, r.prefix);
    return;
  }
  if (!r.ok) {
    // The candidate belongs to the result, not to the entry, so the reject can still be sent after
    // the erase. The next offer then starts with a new entry.
    incoming_files.erase(it);
    send_file_reject(c, FileRejectReason::storage_failed);
    return;
  }
  entry.received = std::move(r.resume.held);
  // The store may return a shorter bitmap than the file needs. Exactly block_count bits is what
  // marks the file as open elsewhere.
  entry.received.resize(entry.manifest.block_count, false);
  // Left alone when the size already fits: a repeated offer must not forget blocks that are on
  // their way to the store.
  if (entry.writing.size() != entry.manifest.block_count)
    entry.writing.assign(entry.manifest.block_count, false);
  const bool resumed = file_receive_stored(entry) != 0;
  push_file(incoming_file_event(entry, resumed ? Ax25FileEventKind::Resumed : Ax25FileEventKind::Accepted));
  schedule_ack(c, true);
  // A resumed partial may already hold every block, and then no further block need arrive to start
  // the finalization.
  complete_incoming_file(c, it);
}

// ---- blocks ----

void Ax25TandrelEndpoint::Impl::process_file_data(const Ax25Candidate& c) {
  const auto it = incoming_files.find(IncomingFileKey{lower_copy(c.source), c.packet_ids[1]});
  // Blocks without an admitted offer get no answer; the sender times out and offers the file
  // again.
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

  // The group size is tested for zero before it divides. The third id must be the first block of a
  // group: with groups of eight, 16 means group 2 and 17 is refused. A parity row has full block
  // size even where the file's last block is shorter.
  if ((c.packet_flags & kFileFlagParityBlock) != 0) {
    const bool taken = c.extension.size() == 4 && file_receive_be32(c.extension, 0) == crc32c(c.payload) &&
                       id4 < m.parity_count && c.payload.size() == m.block_size && m.parity_group != 0 &&
                       id3 % m.parity_group == 0 && id3 < m.block_count &&
                       id3 / m.parity_group < file_group_count(m);
    if (!taken) {
      ++file_counters.parity_refused;
      return;
    }
    const std::uint32_t group = id3 / m.parity_group;
    // Rows not yet received stay empty, and a repeated row replaces its earlier copy. Rows that
    // arrive before the open step returns are kept for later.
    auto& rows = entry.parity_store[group];
    rows.resize(m.parity_count);
    rows[id4] = c.payload;
    // Done inline, this may already mark rebuilt blocks. finish_rebuild stops before finalizing in
    // that case, so the entry and its iterator remain valid for the steps below.
    try_file_recovery(entry, group, c);
  } else {
    // A block must be exactly as long as the offer's geometry makes it, or
    // it would corrupt the stored file.
    const bool taken = c.extension.size() == 6 && id3 < m.block_count &&
                       file_receive_be32(c.extension, 0) == crc32c(c.payload) &&
                       (std::size_t{c.extension[4]} << 8 | c.extension[5]) == c.payload.size() &&
                       c.payload.size() == block_length(m, id3);
    if (!taken) return;
    // Not opened in the store yet: nothing can be written or acknowledged.
    if (entry.received.size() != m.block_count) return;
    // A copy of a block already held skips the store and goes on to the end of the handler. It is
    // acknowledged again, as the first acknowledgement may have been lost, and gives a refused or
    // failed finalization another try.
    if (!entry.received[id3]) {
      // Already on its way to the store: its write answers for this copy.
      if (entry.writing[id3]) return;
      StoreResult r = file_store_step(StoreStep::write, it->first, entry, c);
      r.index = id3;
      // Marked before asking: done inline, finish_block_write clears the mark before the call
      // returns, and setting it afterwards would block this index for good.
      entry.writing[id3] = true;
      if (!run_file_store_step(std::move(r), [bytes = c.payload](IAx25TransferStore& store,
                                                                 StoreResult& out) {
            // Durable before it counts: an acknowledged block survives a crash.
            out.ok = store.write_block(out.manifest, out.index, bytes) && store.make_durable(out.manifest);
          })) {
        // The writer is full: dropped unanswered, the sender repeats it.
        entry.writing[id3] = false;
      }
      // finish_block_write reports, acknowledges and finalizes. Done inline, it may already have
      // erased the entry, so nothing of it is touched here.
      return;
    }
  }
  push_file(incoming_file_event(entry, Ax25FileEventKind::Progress));
  schedule_ack(c, true);
  complete_incoming_file(c, it);
}

// Runs for failed writes too: the block stays unmarked, the acknowledgement shows the gap, and the
// cleared writing mark lets the sender's next copy through.
void Ax25TandrelEndpoint::Impl::finish_block_write(StoreResult& r) {
  const auto it = incoming_files.find(r.key);
  if (it == incoming_files.end() || it->second.serial != r.serial) return;
  IncomingFile& entry = it->second;
  if (r.index < entry.writing.size()) entry.writing[r.index] = false;
  if (entry.completed || r.index >= entry.received.size()) return;
  const Ax25FileManifest& m = entry.manifest;
  // The block may have been rebuilt from parity while its write was waiting; it is then not
  // counted twice.
  if (r.ok && !entry.received[r.index]) {
    entry.received[r.index] = true;
    ++file_counters.blocks_received;
    // One more block may be what the parity rows already held need to rebuild the rest of the
    // group.
    if (m.parity_group != 0) try_file_recovery(entry, r.index / m.parity_group, r.candidate);
  }
  push_file(incoming_file_event(entry, Ax25FileEventKind::Progress));
  schedule_ack(r.candidate, true);
  complete_incoming_file(r.candidate, it);
}

// Called whenever a block or a parity row arrives; the recovery itself decides whether there is
// enough. With a group of eight and two parity rows, any six data blocks and both rows give back
// the other two.
void Ax25TandrelEndpoint::Impl::try_file_recovery(IncomingFile& entry, std::uint32_t group,
                                                  const Ax25Candidate& asking) {
  const Ax25FileManifest& m = entry.manifest;
  const std::uint32_t b0 = file_group_first(m, group);
  const std::uint32_t b1 = file_group_end(m, group);
  if (b0 >= m.block_count || entry.received.size() != m.block_count) return;
  const auto parity = entry.parity_store.find(group);
  if (parity == entry.parity_store.end()) return;
  if (std::all_of(entry.received.begin() + b0, entry.received.begin() + b1, [](bool b) { return b; })) {
    // A whole group needs its parity no more; kept, parity of a large file
    // with small groups could hold many times the file's size in memory.
    entry.parity_store.erase(parity);
    return;
  }
  if (entry.rebuilding.count(group) != 0) {
    // The running rebuild works on a copy of the blocks and rows held when it was asked, so what
    // has come since needs another run. finish_rebuild starts it.
    entry.rebuild_again.insert(group);
    return;
  }
  // The members read back and the rebuilt ones written are one step on the
  // writer, which runs after every write asked before it.
  StoreResult r = file_store_step(StoreStep::rebuild, IncomingFileKey{lower_copy(m.sender), m.transfer_id},
                                  entry, asking);
  r.index = group;
  // Bit 0 stands for block b0. This copy and that of the rows let the writer work without touching
  // the entry.
  std::vector<bool> held(entry.received.begin() + b0, entry.received.begin() + b1);
  entry.rebuilding.insert(group);
  const bool asked = run_file_store_step(std::move(r), [held = std::move(held), rows = parity->second, b0,
                                                        b1](IAx25TransferStore& store, StoreResult& out) {
    const Ax25FileManifest& fm = out.manifest;
    std::vector<std::optional<ReedSolomonErasure::Block>> shards(b1 - b0);
    bool missing = false;
    for (std::uint32_t b = b0; b < b1; ++b) {
      ReedSolomonErasure::Block block;
      // A block marked as held that cannot be read back is treated as missing.
      if (held[b - b0] && store.read_block(fm, b, block)) {
        // Recovery needs equal lengths. With blocks of 179 bytes, a last block of 40 is filled up
        // with 139 zeros here, and a rebuilt one is cut back to 40 before it is written.
        block.resize(fm.block_size, 0);
        shards[b - b0] = std::move(block);
      } else {
        missing = true;
      }
    }
    // If recovery is not possible yet, group_whole stays false and the parity is kept for a later
    // try.
    if (!missing || !ReedSolomonErasure::recover(shards, rows, fm.block_size)) {
      out.group_whole = !missing;
      return;
    }
    // From here on the flag means that a rebuilt block could not be written.
    missing = false;
    for (std::uint32_t b = b0; b < b1; ++b) {
      if (held[b - b0]) continue;
      ReedSolomonErasure::Block& block = *shards[b - b0];
      block.resize(static_cast<std::size_t>(block_length(fm, b)));
      if (store.write_block(fm, b, block)) {
        out.rebuilt.push_back(b);
      } else {
        missing = true;
      }
    }
    // Without durability none of the rebuilt blocks may be marked or acknowledged, so the list is
    // emptied.
    out.ok = !out.rebuilt.empty() && store.make_durable(fm);
    if (!out.ok) out.rebuilt.clear();
    out.group_whole = !missing && out.ok;
  });
  // The writer refused the step; with the mark cleared, the next block or row of the group asks
  // again.
  if (!asked) entry.rebuilding.erase(group);
}

void Ax25TandrelEndpoint::Impl::finish_rebuild(StoreResult& r) {
  const auto it = incoming_files.find(r.key);
  if (it == incoming_files.end() || it->second.serial != r.serial) return;
  IncomingFile& entry = it->second;
  const std::uint32_t group = r.index;
  entry.rebuilding.erase(group);
  const bool again = entry.rebuild_again.erase(group) != 0;
  if (entry.completed) return;
  std::uint32_t added = 0;
  for (const std::uint32_t b : r.rebuilt) {
    // The block may have arrived by itself while the rebuild was running.
    if (b >= entry.received.size() || entry.received[b]) continue;
    entry.received[b] = true;
    ++file_counters.blocks_rebuilt;
    ++added;
  }
  if (r.group_whole) entry.parity_store.erase(group);
  // The new run takes a fresh copy of the blocks and rows, including those just marked above.
  if (again && !r.group_whole) try_file_recovery(entry, group, r.candidate);
  // Asked inside a block's handling, that handling reports and answers next.
  if (added == 0 || r.asked_inline) return;
  push_file(incoming_file_event(entry, Ax25FileEventKind::Progress));
  schedule_ack(r.candidate, true);
  complete_incoming_file(r.candidate, it);
}

// ---- completion ----

bool Ax25TandrelEndpoint::Impl::complete_incoming_file(const Ax25Candidate& c,
                                                       std::map<IncomingFileKey, IncomingFile>::iterator it) {
  IncomingFile& entry = it->second;
  // Asked after each block that is handled, so it must do nothing for an incomplete file or one
  // already being finalized. True tells the caller that the entry is still there.
  if (entry.completed || entry.finalizing || !file_receive_all_stored(entry)) return true;
  StoreResult r = file_store_step(StoreStep::finalize, it->first, entry, c);
  entry.finalizing = true;
  // Copied out, because an inline finalization can erase the entry and leave both the reference
  // and the iterator dangling.
  const std::uint64_t serial = entry.serial;
  const IncomingFileKey key = it->first;
  const bool asked = run_file_store_step(std::move(r), [](IAx25TransferStore& store, StoreResult& out) {
    out.ok = store.finalize(out.manifest, out.completed);
    // Read in the same step as the failure, before another store call can replace it.
    if (!out.ok) out.error = store.last_error();
  });
  // Tried again with the next block of the file.
  if (!asked) entry.finalizing = false;
  // Done at once without a writer thread, the finalization may have removed the entry.
  const auto still = incoming_files.find(key);
  return still != incoming_files.end() && still->second.serial == serial;
}

// Success passes the file on, reports it and answers the sender. A digest mismatch throws the
// partial away and rejects it, while a storage failure keeps the entry with its blocks.
void Ax25TandrelEndpoint::Impl::finish_finalize(StoreResult& r) {
  const auto it = incoming_files.find(r.key);
  if (it == incoming_files.end() || it->second.serial != r.serial) return;
  IncomingFile& entry = it->second;
  entry.finalizing = false;
  if (entry.completed) return;
  const Ax25Candidate& c = r.candidate;
  const Ax25FileManifest& m = entry.manifest;
  if (r.ok) {
    const Ax25CompletedFile& stored = r.completed;
    InboundMessage message = base_inbound(c);
    message.service = ServiceKind::file_offer;
    // The packet that completed the file was a block or a parity row, so the message takes the
    // metadata kept from the offer.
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
    // The store may have saved the file under another name than the one offered; the event shows
    // the stored one.
    e.name = stored.name;
    e.path = file_receive_path_text(stored.path);
    push_file(std::move(e));
    send_file_completion_response(c.source, m.session_id, m.transfer_id, file_digest_prefix(m.sha256));
    return;
  }
  const bool digest_failed = r.error == Ax25TransferStoreError::hash_mismatch;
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
  // After a storage failure the file can still be finished: a repeated offer or another copy of a
  // block asks for the finalization again.
  if (!digest_failed) return;
  // A new offer of the file starts from nothing.
  abandon_in_store(m);
  send_file_reject(c, FileRejectReason::hash_mismatch);
  // Erased last, because the manifest used just above lives in the entry.
  incoming_files.erase(it);
}

// Answers a sender that asks whether its file is complete. The table is tried first, then the
// store, which may know a file that has left the table. If neither does, the request gets no
// answer.
void Ax25TandrelEndpoint::Impl::answer_file_completion_request(const Ax25Candidate& c) {
  if (c.extension.size() != 8) return;
  std::array<std::uint8_t, 8> prefix{};
  std::copy(c.extension.begin(), c.extension.end(), prefix.begin());
  const auto it = incoming_files.find(IncomingFileKey{lower_copy(c.source), c.packet_ids[1]});
  // The digest is compared as well, so the same transfer id with other contents is not confirmed.
  if (it != incoming_files.end() && it->second.completed &&
      std::equal(prefix.begin(), prefix.end(), it->second.manifest.sha256.begin())) {
    it->second.last_activity = service_time;
    send_file_completion_response(c.source, c.packet_ids[0], c.packet_ids[1], prefix);
    return;
  }
  StoreResult r;
  r.step = StoreStep::lookup;
  r.candidate = c;
  r.candidate.payload.clear();
  r.prefix = prefix;
  run_file_store_step(std::move(r), [](IAx25TransferStore& store, StoreResult& out) {
    Ax25CompletedFile known;
    const Ax25Candidate& asked = out.candidate;
    out.ok = store.lookup_completed(asked.source, asked.packet_ids[1], out.prefix, known);
  });
}

// ---- the store's work, in turn on the writer ----

bool Ax25TandrelEndpoint::Impl::run_file_store_step(
    StoreResult result, std::function<void(IAx25TransferStore&, StoreResult&)> work, bool must_keep) {
  // The closure holds its own references to the store and the result queue, so both outlive the
  // endpoint if the writer runs the step late.
  std::shared_ptr<IAx25TransferStore> store = config.transfer_store;
  std::shared_ptr<StoreResults> results = file_store_results;
  const bool threaded = zvk_files && zvk_files->store_writer().threaded();
  result.asked_inline = !threaded;
  // Shared, so that copies of the closure all fill the same result.
  auto step = std::make_shared<StoreResult>(std::move(result));
  auto run = [store, results, step, work = std::move(work)] {
    work(*store, *step);
    std::lock_guard lock(results->mutex);
    results->done.push_back(std::move(*step));
  };
  // Raised before any result can be taken, because take_file_store_results looks no further, not
  // even at the mutex, while this is zero. A refused step takes it back.
  ++file_store_results_owed;
  if (!zvk_files) {
    run();
  } else if (!zvk_files_at_work().store_writer().submit_task(std::move(run), must_keep)) {
    --file_store_results_owed;
    return false;
  }
  // Without a writer thread the handler has run by the time this returns, and callers must expect
  // the entry to have changed or gone.
  if (!threaded) take_file_store_results();
  return true;
}

// Passes must_keep as true, since the callers forget the transfer and would not ask again.
void Ax25TandrelEndpoint::Impl::abandon_in_store(const Ax25FileManifest& manifest) {
  StoreResult r;
  r.step = StoreStep::lookup;  // answers nobody: no candidate source
  r.manifest = manifest;
  run_file_store_step(
      std::move(r), [](IAx25TransferStore& store, StoreResult& out) { store.abandon(out.manifest); }, true);
}

// Runs the handlers on the calling thread with the mutex released, because a handler may start
// another step, and that step takes the same mutex to deliver its result.
void Ax25TandrelEndpoint::Impl::take_file_store_results() {
  // One at a time: a handler may ask the store again, and without a writer
  // thread that result arrives while this loop runs.
  // A result is large; every service turn asks, mostly with none waiting.
  while (file_store_results_owed > 0) {
    std::optional<StoreResult> taken;
    {
      std::lock_guard lock(file_store_results->mutex);
      // Results are owed but the writer is not done with them; the next call looks again.
      if (file_store_results->done.empty()) return;
      taken.emplace(std::move(file_store_results->done.front()));
      file_store_results->done.pop_front();
    }
    --file_store_results_owed;
    StoreResult& r = *taken;
    switch (r.step) {
      case StoreStep::open:
        finish_file_open(r);
        break;
      case StoreStep::write:
        finish_block_write(r);
        break;
      case StoreStep::rebuild:
        finish_rebuild(r);
        break;
      case StoreStep::finalize:
        finish_finalize(r);
        break;
      case StoreStep::lookup:
        // Completion requests and abandonments share this step. An abandonment has no source and
        // leaves ok unset, so it sends nothing.
        if (r.ok && !r.candidate.source.empty()) {
          send_file_completion_response(r.candidate.source, r.candidate.packet_ids[0],
                                        r.candidate.packet_ids[1], r.prefix);
        }
        break;
    }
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
  // Nothing here waits for this frame: if it is lost, the sender repeats its completion request
  // and is answered again.
  t.kind = kTokenControl;
  t.destination = peer;
  t.message_id = transfer;
  return enqueue_file_packet(encoded, kPriorityControl, std::move(t));
}

// Needs no entry, since both ids come from the packet being refused. The counter rises only once
// the frame is queued.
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

// The bitmap is read when the packet is built, so one acknowledgement covers every block stored
// since it was scheduled. False means that the frame could not be queued; a transfer that has
// gone, or an answer that cannot be encoded, gives true because trying again would not help.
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
  const auto lifetime =
      std::chrono::hours(std::min<std::uint64_t>(config.partial_expiry_hours, 24u * 365u * 1000u));
  for (auto it = incoming_files.begin(); it != incoming_files.end();) {
    if (now - it->second.last_activity > lifetime) {
      // A partial is removed from the store too, while a completed entry just leaves the table and
      // its file stays.
      if (!it->second.completed) abandon_in_store(it->second.manifest);
      it = incoming_files.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tandrel::transport::ax25
