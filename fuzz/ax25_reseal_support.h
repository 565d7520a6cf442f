#pragma once

// Shared by the AX.25 endpoint targets: a mutated TDN2 packet or TDN1
// envelope fails its own check long before the code behind it runs, so the
// harnesses put the check right again, bare or inside the APRS wrapper.

#include <cstdint>
#include <cstring>
#include <span>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/packet_buffer.h"
#include "core/ax25/tdn1_envelope.h"

namespace keldrin::fuzz {

inline void endpoint_put_be32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline bool endpoint_is_wrapped(std::span<const std::uint8_t> info) {
  return info.size() >= 3 && std::memcmp(info.data(), "{{Z", 3) == 0;
}

// The frame as the parser reads it: whole when the event says its check
// sequence and layout are good, else first without two check bytes. A view
// read the other way would put the packet's check over its last bytes.
inline bool endpoint_frame_view(std::span<const std::uint8_t> bytes, bool whole,
                                tandrel::link::ax25::Ax25UiFrameView& view) {
  if (whole) return tandrel::link::ax25::decode_ui_frame(bytes, view);
  if (bytes.size() > 2 && tandrel::link::ax25::decode_ui_frame(bytes.first(bytes.size() - 2), view))
    return true;
  return tandrel::link::ax25::decode_ui_frame(bytes, view);
}

// Reseals, in place, a bare TDN2 packet or TDN1 envelope of `n` bytes.
inline void endpoint_reseal_bare(std::uint8_t* info, std::size_t n) {
  if (n >= 30 && std::memcmp(info, "TDN2", 4) == 0) {
    endpoint_put_be32(info + n - 4, tandrel::transport::ax25::crc32c({info, n - 4}));
  } else if (n > 22 && std::memcmp(info, "TDN1", 4) == 0) {
    const std::size_t need = 23u + info[15] + info[16] + ((std::size_t{info[17]} << 8) | info[18]);
    if (need <= n) endpoint_put_be32(info + need - 4, tandrel::transport::crc32_ieee({info, need - 4}));
  }
}

// Reseals the packet inside a wrapped information field: unwrapped, resealed
// and wrapped again in the same number of characters.
inline void endpoint_reseal_wrapped(std::uint8_t* info, std::size_t n) {
  tandrel::PacketBuffer inner;
  if (!tandrel::link::ax25::decode_aprs_user_defined({info, n}, inner)) return;
  endpoint_reseal_bare(inner.bytes.data(), inner.length);
  tandrel::PacketBuffer again;
  if (tandrel::link::ax25::encode_aprs_user_defined({inner.bytes.data(), inner.length}, again) &&
      again.length == n) {
    std::memcpy(info, again.bytes.data(), n);
  }
}

inline void endpoint_reseal(tandrel::PacketBuffer& frame, bool whole) {
  tandrel::link::ax25::Ax25UiFrameView view;
  if (!endpoint_frame_view({frame.bytes.data(), frame.length}, whole, view)) return;
  std::uint8_t* info = frame.bytes.data() + (view.info.data() - frame.bytes.data());
  if (endpoint_is_wrapped(view.info)) {
    endpoint_reseal_wrapped(info, view.info.size());
  } else {
    endpoint_reseal_bare(info, view.info.size());
  }
}

// Writes the frame again with its bare information field in the wrapper.
inline void endpoint_wrap(tandrel::PacketBuffer& frame) {
  tandrel::link::ax25::Ax25UiFrameView view;
  if (!tandrel::link::ax25::decode_ui_frame({frame.bytes.data(), frame.length}, view) ||
      endpoint_is_wrapped(view.info))
    return;
  tandrel::PacketBuffer wrapped;
  if (!tandrel::link::ax25::encode_aprs_user_defined(view.info, wrapped)) return;
  view.info = {wrapped.bytes.data(), wrapped.length};
  tandrel::PacketBuffer rewritten;
  if (tandrel::link::ax25::encode_ui_frame(view, rewritten)) frame = rewritten;
}

}  // namespace keldrin::fuzz
