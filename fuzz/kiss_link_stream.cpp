// Feeds outside bytes, as a TNC would send them, into a KISS frame link in
// two splits. Every frame handed up must be a UI frame; both splits must give
// the same frames; and those frames, KISS-encoded again and fed to a fresh
// link, must come back unchanged.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/frame_link.h"
#include "core/ax25/kiss.h"

using namespace tandrel;
using namespace tandrel::link::ax25;

namespace {

std::vector<PacketBuffer> drain(KissFrameLink& link) {
  std::vector<PacketBuffer> frames;
  while (auto e = link.poll_received_frame()) {
    if (e->kind != FrameEvent::kFrame || !e->fcs_ok || !e->ax25_ok) std::abort();
    if (!validate_ui_frame_body({e->frame.bytes.data(), e->frame.length})) std::abort();
    frames.push_back(e->frame);
  }
  return frames;
}

bool same(const std::vector<PacketBuffer>& a, const std::vector<PacketBuffer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].length != b[i].length || std::memcmp(a[i].bytes.data(), b[i].bytes.data(), a[i].length) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the link's port and the chunk size of the second split.
  const std::uint8_t port = data[0] & 0x0F;
  const std::size_t chunk = 1 + (data[0] >> 4);
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  KissFrameLink whole(port, KissChannelAccessMode::tnc_managed);
  whole.feed_bytes(stream);
  KissFrameLink split(port, KissChannelAccessMode::tnc_managed);
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    split.feed_bytes(stream.subspan(i, std::min(chunk, stream.size() - i)));
  }
  // At most 128 frames wait; more than that drops the oldest, the same in both.
  const std::vector<PacketBuffer> a = drain(whole);
  const std::vector<PacketBuffer> b = drain(split);
  if (!same(a, b)) std::abort();

  KissFrameLink again(port, KissChannelAccessMode::tnc_managed);
  for (const PacketBuffer& f : a) {
    KissBuffer k;
    if (!encode_kiss_data({f.bytes.data(), f.length}, k, port)) std::abort();
    again.feed_bytes({k.bytes.data(), k.length});
  }
  if (!same(drain(again), a)) std::abort();
  return 0;
}
