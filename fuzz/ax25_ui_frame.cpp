// Reads outside bytes as a UI frame; whatever decodes must write back to the
// same bytes and read back to the same view.

#include <cstdlib>
#include <cstring>

#include "core/ax25/ax25_frame.h"

using namespace tandrel;
using namespace tandrel::link::ax25;

namespace {

bool same_view(const Ax25UiFrameView& a, const Ax25UiFrameView& b) {
  if (!(a.destination == b.destination) || !(a.source == b.source)) return false;
  if (a.digipeater_count != b.digipeater_count || a.control != b.control || a.pid != b.pid) return false;
  if (a.command_response != b.command_response || a.info.size() != b.info.size()) return false;
  for (std::size_t i = 0; i < a.digipeater_count; ++i) {
    if (!(a.digipeaters[i] == b.digipeaters[i])) return false;
  }
  return a.info.empty() || std::memcmp(a.info.data(), b.info.data(), a.info.size()) == 0;
}

// Received frames may carry a repeated flag after an unrepeated one (the
// reader keeps the flags as heard); the writer never produces that.
bool repeated_flags_lead(const Ax25UiFrameView& v) {
  bool open = true;
  for (std::size_t i = 0; i < v.digipeater_count; ++i) {
    if (v.digipeaters[i].repeated && !open) return false;
    if (!v.digipeaters[i].repeated) open = false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  Ax25UiFrameView view;
  const bool ok = decode_ui_frame(input, view);
  if (ok != validate_ui_frame_body(input)) std::abort();
  (void)ax25_fcs(input);
  if (!ok) return 0;
  PacketBuffer out;
  if (!encode_ui_frame(view, out)) {
    if (repeated_flags_lead(view) || out.length != 0) std::abort();
    return 0;
  }
  if (out.length != size || std::memcmp(out.bytes.data(), data, size) != 0) std::abort();
  Ax25UiFrameView again;
  if (!decode_ui_frame({out.bytes.data(), out.length}, again) || !same_view(view, again)) std::abort();
  return 0;
}
