// The file-transfer manager driven by a fuzzed script of the other station's
// messages, built from fuzzed fields so that they pass the readers' checks:
// offers with a true manifest of a fuzzed file, data blocks with the right
// check value and length (now and then a wrong one), polls, finishes with
// the right or a wrong digest, aborts and replies, with time passing and
// transmissions succeeding or failing. A second manager sends the same file
// and gets fuzzed answers to what it sends.
//
// Checked: a received file is only ever completed with the offered bytes;
// every block the sender puts on the air carries the right bytes and check
// value; progress never passes the block count; the bounded tables stay bounded.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/sha256.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/services/zvk_file_transfer_manager.h"

namespace {

using namespace tandrel::transport;
using Clock = std::chrono::steady_clock;

struct FileUnderTest {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  ZvkFileManifest manifest;
  // The geometry each of the sender's sessions offered: a stalled transfer
  // falls back to smaller blocks in a session of its own.
  std::map<std::uint32_t, ZvkFileManifest> offered;
};

FileUnderTest ftm_make_file(FuzzedDataProvider& in) {
  FileUnderTest f;
  static constexpr std::uint16_t kBlockSizes[] = {32, 48, 64, 100, 128, 256};
  const std::uint16_t block = kBlockSizes[in.ConsumeIntegralInRange<std::size_t>(0, 5)];
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(1, 24 * block);
  f.bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  const std::uint8_t seed = in.ConsumeIntegral<std::uint8_t>();
  for (std::size_t i = 0; i < size; ++i) (*f.bytes)[i] = static_cast<std::uint8_t>(seed + i * 31);
  f.manifest.object_id = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
  f.manifest.file_name = in.ConsumeBool() ? "log.txt" : "band plan.pdf";
  f.manifest.media_type = "application/octet-stream";
  f.manifest.file_size = size;
  f.manifest.block_size = block;
  f.manifest.block_count = zvk_file_block_count_for(size, block).value_or(0);
  const auto digest = tandrel::transport::ax25::sha256(*f.bytes);
  std::copy(digest.begin(), digest.end(), f.manifest.sha256.begin());
  f.manifest.burst_blocks = in.ConsumeIntegralInRange<std::uint8_t>(1, 16);
  return f;
}

ZvkFileData ftm_block(const FileUnderTest& f, std::uint32_t session, std::uint32_t index) {
  ZvkFileData d;
  d.session_id = session;
  d.object_id = f.manifest.object_id;
  d.block_index = index;
  const auto& m = f.manifest;
  if (index < m.block_count) {
    const std::size_t at = static_cast<std::size_t>(index) * m.block_size;
    const std::size_t length = zvk_file_expected_block_length(m.file_size, m.block_size, m.block_count, index);
    d.bytes.assign(f.bytes->begin() + static_cast<std::ptrdiff_t>(at),
                   f.bytes->begin() + static_cast<std::ptrdiff_t>(at + length));
  } else {
    d.bytes.assign(8, 0x55);
  }
  d.check = zvk_file_data_crc(session, d.object_id, index, d.bytes);
  return d;
}

void ftm_check_progress(const ZvkFileTransferManager& manager) {
  for (const auto& s : manager.snapshots()) {
    if (s.blocks_done > s.block_count) __builtin_trap();
  }
  const auto d = manager.diagnostics();
  if (d.in_flight.size() > kZvkFileQueueBound || d.pending.size() > kZvkFileQueueBound ||
      d.recalled.size() > kZvkFileQueueBound) {
    __builtin_trap();
  }
}

void ftm_drain_events(ZvkFileTransferManager& manager, const FileUnderTest& f, std::size_t& events) {
  ZvkFileTransferEvent e;
  while (manager.poll_event(e)) {
    ++events;
    if (e.blocks_done > e.block_count && e.block_count != 0) __builtin_trap();
    if (e.type == ZvkFileTransferEventType::incoming_completed) {
      // The only file ever offered: nothing else may be completed.
      if (e.completed.size != f.bytes->size()) __builtin_trap();
      if (e.completed.content) {
        const auto& c = *e.completed.content;
        if (c.size() != f.bytes->size() ||
            !std::equal(c.begin(), c.end(), f.bytes->begin(),
                        [](std::byte a, std::uint8_t b) { return std::to_integer<std::uint8_t>(a) == b; })) {
          __builtin_trap();
        }
      }
    }
  }
  if (events > 1'000'000) __builtin_trap();
}

// Takes the actions the manager wants sent and reports a fuzzed outcome; the
// data blocks among them must be the file's own.
std::vector<ZvkFileMessage> ftm_take_actions(ZvkFileTransferManager& manager, FuzzedDataProvider& in,
                                             FileUnderTest& f, Clock::time_point now, bool sender) {
  std::vector<ZvkFileMessage> sent;
  std::size_t guard = 0;
  while (auto a = manager.poll_tx_action()) {
    if (++guard > 4 * kZvkFileQueueBound) __builtin_trap();  // the queue is bounded
    if (sender) {
      if (const auto* o = std::get_if<ZvkFileOffer>(&a->message)) {
        // Same file, same object; only the blocks may be smaller.
        if (o->manifest.object_id != f.manifest.object_id || o->manifest.file_size != f.manifest.file_size ||
            o->manifest.block_size > f.manifest.block_size) {
          __builtin_trap();
        }
        f.offered[o->session_id] = o->manifest;
      }
      if (const auto* d = std::get_if<ZvkFileData>(&a->message)) {
        FileUnderTest geometry{f.bytes, f.manifest, {}};
        if (const auto it = f.offered.find(d->session_id); it != f.offered.end()) geometry.manifest = it->second;
        if (d->block_index >= geometry.manifest.block_count) __builtin_trap();
        const ZvkFileData want = ftm_block(geometry, d->session_id, d->block_index);
        if (d->bytes != want.bytes || d->check != want.check || d->object_id != f.manifest.object_id) __builtin_trap();
      }
    }
    const auto outcome = static_cast<ZvkFileTxOutcome>(in.ConsumeIntegralInRange<int>(0, 7) / 3 % 3);
    manager.on_tx_outcome(a->intent_id, outcome, now);
    sent.push_back(std::move(a->message));
  }
  return sent;
}

// One fuzzed message from the other station, mostly valid for the transfer.
ZvkFileMessage ftm_inbound(FuzzedDataProvider& in, const FileUnderTest& f, std::uint32_t session,
                           const std::vector<bool>& sent_blocks) {
  const std::uint32_t object = in.ConsumeProbability<float>() < 0.9f ? f.manifest.object_id : 9;
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: {
      ZvkFileOffer o{session, f.manifest};
      if (in.ConsumeProbability<float>() < 0.15f) o.manifest.block_size = static_cast<std::uint16_t>(o.manifest.block_size / 2);
      if (in.ConsumeProbability<float>() < 0.1f) o.manifest.sha256[0] ^= 1;
      return o;
    }
    case 1:
    case 2:
    case 3: {
      // The next block not yet sent, or any block.
      std::uint32_t index = in.ConsumeIntegralInRange<std::uint32_t>(0, f.manifest.block_count);
      if (in.ConsumeBool()) {
        const auto it = std::find(sent_blocks.begin(), sent_blocks.end(), false);
        if (it != sent_blocks.end()) index = static_cast<std::uint32_t>(it - sent_blocks.begin());
      }
      ZvkFileData d = ftm_block(f, session, index);
      d.object_id = object;
      const int damage = in.ConsumeIntegralInRange<int>(0, 15);
      if (damage == 1) d.check ^= 1;
      if (damage == 2 && !d.bytes.empty()) d.bytes.pop_back();
      if (damage == 3 && !d.bytes.empty()) d.bytes[0] ^= 0x80;
      return d;
    }
    case 4:
      return ZvkFilePoll{session, object, in.ConsumeIntegralInRange<std::uint32_t>(0, 40)};
    case 5: {
      ZvkFileFinish fin{session, object, {}};
      std::copy_n(f.manifest.sha256.begin(), fin.digest_prefix.size(), fin.digest_prefix.begin());
      if (in.ConsumeProbability<float>() < 0.2f) fin.digest_prefix[7] ^= 1;
      return fin;
    }
    case 6:
      return ZvkFileAbort{session, object, in.ConsumeIntegral<std::uint16_t>()};
    case 7:
      return ZvkFileStatus{session, object, in.ConsumeIntegralInRange<std::uint8_t>(0, 6),
                           {in.ConsumeIntegralInRange<std::uint32_t>(0, 40),
                            in.ConsumeIntegralInRange<std::uint32_t>(0, f.manifest.block_count + 1),
                            in.ConsumeIntegral<std::uint32_t>()},
                           in.ConsumeIntegralInRange<std::uint32_t>(0, 5000)};
    case 8:
      return ZvkFileFinishReply{session, object, in.ConsumeIntegralInRange<std::uint8_t>(0, 8),
                                in.ConsumeIntegralInRange<std::uint32_t>(0, 5000)};
    default:
      return ZvkFileOfferReply{session,
                               object,
                               in.ConsumeIntegralInRange<std::uint8_t>(0, 12),
                               0,
                               in.ConsumeIntegralInRange<std::uint8_t>(0, 20),
                               {0, in.ConsumeIntegralInRange<std::uint32_t>(0, f.manifest.block_count + 1),
                                in.ConsumeIntegral<std::uint32_t>()},
                               in.ConsumeIntegralInRange<std::uint32_t>(0, 5000)};
  }
}

ZvkFileTransferManagerConfig ftm_config(FuzzedDataProvider& in, const char* own) {
  ZvkFileTransferManagerConfig c;
  c.own_station = own;
  c.max_incoming = in.ConsumeIntegralInRange<std::uint64_t>(1, 3);
  c.max_incoming_per_station = in.ConsumeIntegralInRange<std::uint64_t>(1, 2);
  c.geometry_fallback = in.ConsumeBool();
  c.rng_seed = 1 + in.ConsumeIntegral<std::uint8_t>();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FileUnderTest file = ftm_make_file(in);
  if (file.manifest.block_count == 0) __builtin_trap();  // a non-empty file always has blocks
  auto store = std::make_shared<tandrel::transport::ax25::ZvkAx25TransferStoreAdapter>(
      std::make_shared<tandrel::transport::ax25::MemoryAx25TransferStore>(1 << 20, 4));
  ZvkFileTransferManager receiver(ftm_config(in, "N0CALL"), store);
  ZvkFileTransferManager sender(ftm_config(in, "W1AW"), std::make_shared<tandrel::transport::ax25::ZvkAx25TransferStoreAdapter>(
                                                            std::make_shared<tandrel::transport::ax25::MemoryAx25TransferStore>(1 << 20, 4)));
  const bool sending = in.ConsumeBool();
  if (sending) {
    auto source = std::make_shared<tandrel::transport::ax25::ZvkAx25FileSourceAdapter>(
        std::make_shared<tandrel::transport::ax25::MemoryAx25FileSource>(file.bytes));
    std::string error;
    if (sender.send_file("K1ABC", source, file.manifest, &error) == 0) __builtin_trap();  // a sound manifest
  }
  auto now = Clock::time_point{} + std::chrono::hours(1);
  std::vector<bool> sent_blocks(file.manifest.block_count, false);
  std::uint32_t peer_session = in.ConsumeIntegralInRange<std::uint32_t>(1, 2);
  std::uint32_t sender_session = 0;
  std::size_t receiver_events = 0, sender_events = 0;
  for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeProbability<float>() < 0.05f) peer_session = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<int>(0, 90000)
                                                                                   : in.ConsumeIntegralInRange<int>(0, 400));
    const ZvkFileMessage m = ftm_inbound(in, file, sending ? sender_session : peer_session, sent_blocks);
    if (const auto* d = std::get_if<ZvkFileData>(&m); d && d->block_index < sent_blocks.size()) {
      sent_blocks[d->block_index] = true;
    }
    if (sending) {
      sender.on_inbound("K1ABC", m, now);
      sender.service(now, in.ConsumeProbability<float>() < 0.1f);
      for (const auto& a : ftm_take_actions(sender, in, file, now, true)) {
        std::visit([&](const auto& x) { sender_session = x.session_id; }, a);
      }
      ftm_drain_events(sender, file, sender_events);
      ftm_check_progress(sender);
    } else {
      receiver.on_inbound("K1ABC", m, now);
      receiver.service(now, in.ConsumeProbability<float>() < 0.1f);
      (void)ftm_take_actions(receiver, in, file, now, false);
      ftm_drain_events(receiver, file, receiver_events);
      ftm_check_progress(receiver);
    }
  }
  return 0;
}
