#pragma once

// Shared by the fuzz targets of the file-message forms: a receiving manager
// over a store that keeps nothing, fed every message a form reads.

#include <chrono>
#include <memory>
#include <vector>

#include "core/services/zvk_file_transfer_manager.h"

namespace keldrin::fuzz {

class NullStore final : public tandrel::transport::IZvkTransferStore {
 public:
  bool open_receive(const tandrel::transport::ZvkStoredManifest& s, tandrel::transport::ZvkResumeState& r) override {
    r.held_blocks.assign(s.manifest.block_count, false);
    return true;
  }
  bool write_block(const tandrel::transport::ZvkStoredManifest&, std::uint32_t,
                   std::span<const std::uint8_t>) override {
    return true;
  }
  bool read_block(const tandrel::transport::ZvkStoredManifest&, std::uint32_t, std::vector<std::uint8_t>&) override {
    return false;
  }
  bool finalize(const tandrel::transport::ZvkStoredManifest&, tandrel::transport::ZvkCompletedFile&) override {
    return false;
  }
  bool lookup_completed(std::string_view, std::uint32_t, std::span<const std::uint8_t>,
                        tandrel::transport::ZvkCompletedFile&) const override {
    return false;
  }
  void abandon(const tandrel::transport::ZvkStoredManifest&) override {}
  void expire_partials(std::chrono::hours) override {}
};

// One manager for the whole run, so hostile sequences build up state.
inline void feed_receiving_manager(const tandrel::transport::ZvkFileMessage& message) {
  using namespace tandrel::transport;
  static ZvkFileTransferManager manager({}, std::make_shared<NullStore>());
  static auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  (void)zvk_file_message_words(message);
  now += std::chrono::milliseconds(50);
  manager.on_inbound("FUZZ", message, now);
  manager.service(now, false);
  while (auto a = manager.poll_tx_action()) manager.on_tx_outcome(a->intent_id, ZvkFileTxOutcome::transmitted, now);
  ZvkFileTransferEvent e;
  while (manager.poll_event(e)) {
  }
}

}  // namespace keldrin::fuzz
