// HX48 form of the Zvk file messages: any bytes either fail to read or read
// into a message that writes back to the same bytes; read messages are then
// handed to a receiving manager, which must take any of them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/hx48/zvk_file_adapter.h"
#include "core/services/zvk_file_transfer_manager.h"

namespace {

using namespace tandrel::transport;

// Keeps nothing; enough for the manager to accept offers and blocks.
class NullStore final : public IZvkTransferStore {
 public:
  bool open_receive(const ZvkStoredManifest& s, ZvkResumeState& r) override {
    r.held_blocks.assign(s.manifest.block_count, false);
    return true;
  }
  bool write_block(const ZvkStoredManifest&, std::uint32_t, std::span<const std::uint8_t>) override { return true; }
  bool read_block(const ZvkStoredManifest&, std::uint32_t, std::vector<std::uint8_t>&) override { return false; }
  bool finalize(const ZvkStoredManifest&, ZvkCompletedFile&) override { return false; }
  bool lookup_completed(std::string_view, std::uint32_t, std::span<const std::uint8_t>,
                        ZvkCompletedFile&) const override {
    return false;
  }
  void abandon(const ZvkStoredManifest&) override {}
  void expire_partials(std::chrono::hours) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZvkFileTransferManager manager({}, std::make_shared<NullStore>());
  static auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::span<const std::uint8_t> bytes(data, size);
  const auto message = hx48::decode_hx48_file_message(bytes);
  if (!message) return 0;
  std::vector<std::uint8_t> again;
  if (!hx48::encode_hx48_file_message(*message, again)) std::abort();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  (void)zvk_file_message_words(*message);
  now += std::chrono::milliseconds(50);
  manager.on_inbound("FUZZ", *message, now);
  manager.service(now, false);
  while (auto a = manager.poll_tx_action()) manager.on_tx_outcome(a->intent_id, ZvkFileTxOutcome::transmitted, now);
  ZvkFileTransferEvent e;
  while (manager.poll_event(e)) {
  }
  return 0;
}
