// Reads outside bytes as a received frame through the AX.25 endpoint's
// parser and admission policy. The first byte picks the event's flags; the
// rest is the frame. Whatever the bytes, the parser must not crash, and its
// answer must agree with itself.
//
// With bit 4 of the first byte the harness first puts right the check of
// the TDN2 packet or TDN1 envelope the frame carries, bare or in the APRS
// wrapper, so mutations of a packet's fields reach the admission policy
// instead of failing its CRC. With bit 5 it first puts a bare packet in the
// wrapper, so every bare seed also reaches the wrapped road.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/tdn1_envelope.h"

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;

namespace {

void endpoint_put_be32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

bool endpoint_is_wrapped(std::span<const std::uint8_t> info) {
  return info.size() >= 3 && std::memcmp(info.data(), "{{Z", 3) == 0;
}

// The frame as the parser reads it: whole when the event says its check
// sequence and layout are good, else first without two check bytes. A view
// read the other way would put the packet's check over its last bytes.
bool endpoint_frame_view(std::span<const std::uint8_t> bytes, bool whole, link::ax25::Ax25UiFrameView& view) {
  if (whole) return link::ax25::decode_ui_frame(bytes, view);
  if (bytes.size() > 2 && link::ax25::decode_ui_frame(bytes.first(bytes.size() - 2), view)) return true;
  return link::ax25::decode_ui_frame(bytes, view);
}

// Reseals, in place, a bare TDN2 packet or TDN1 envelope of `n` bytes.
void endpoint_reseal_bare(std::uint8_t* info, std::size_t n) {
  if (n >= 30 && std::memcmp(info, "TDN2", 4) == 0) {
    endpoint_put_be32(info + n - 4, crc32c({info, n - 4}));
  } else if (n > 22 && std::memcmp(info, "TDN1", 4) == 0) {
    const std::size_t need = 23u + info[15] + info[16] + ((std::size_t{info[17]} << 8) | info[18]);
    if (need <= n) endpoint_put_be32(info + need - 4, crc32_ieee({info, need - 4}));
  }
}

// Reseals the packet inside a wrapped information field: unwrapped, resealed
// and wrapped again in the same number of characters.
void endpoint_reseal_wrapped(std::uint8_t* info, std::size_t n) {
  PacketBuffer inner;
  if (!link::ax25::decode_aprs_user_defined({info, n}, inner)) return;
  endpoint_reseal_bare(inner.bytes.data(), inner.length);
  PacketBuffer again;
  if (link::ax25::encode_aprs_user_defined({inner.bytes.data(), inner.length}, again) && again.length == n) {
    std::memcpy(info, again.bytes.data(), n);
  }
}

void endpoint_reseal(PacketBuffer& frame, bool whole) {
  link::ax25::Ax25UiFrameView view;
  if (!endpoint_frame_view({frame.bytes.data(), frame.length}, whole, view)) return;
  std::uint8_t* info = frame.bytes.data() + (view.info.data() - frame.bytes.data());
  if (endpoint_is_wrapped(view.info)) {
    endpoint_reseal_wrapped(info, view.info.size());
  } else {
    endpoint_reseal_bare(info, view.info.size());
  }
}

// Writes the frame again with its bare information field in the wrapper.
void endpoint_wrap(PacketBuffer& frame) {
  link::ax25::Ax25UiFrameView view;
  if (!link::ax25::decode_ui_frame({frame.bytes.data(), frame.length}, view) || endpoint_is_wrapped(view.info)) return;
  PacketBuffer wrapped;
  if (!link::ax25::encode_aprs_user_defined(view.info, wrapped)) return;
  view.info = {wrapped.bytes.data(), wrapped.length};
  PacketBuffer rewritten;
  if (link::ax25::encode_ui_frame(view, rewritten)) frame = rewritten;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FrameEvent event;
  event.kind = (data[0] & 0x01) != 0 ? FrameEvent::kRejectedCapture : FrameEvent::kFrame;
  event.fcs_ok = (data[0] & 0x02) != 0;
  event.ax25_ok = (data[0] & 0x04) != 0;
  event.no_closing_flag = (data[0] & 0x08) != 0;
  const std::size_t n = std::min<std::size_t>(size - 1, event.frame.bytes.size());
  std::copy_n(data + 1, n, event.frame.bytes.begin());
  event.frame.length = static_cast<std::uint16_t>(n);
  const bool whole = event.kind == FrameEvent::kFrame && event.fcs_ok && event.ax25_ok;
  if ((data[0] & 0x20) != 0 && whole) endpoint_wrap(event.frame);
  if ((data[0] & 0x10) != 0) endpoint_reseal(event.frame, whole);

  static const Ax25ApplicationParser parser;
  static const Ax25AdmissionPolicyV2 policy;
  Ax25Candidate candidate;
  MonitorEvent monitor;
  const bool parsed = parser.parse(event, "q9abc-7", candidate, &monitor);
  Ax25Candidate again;
  if (parser.parse(event, "q9abc-7", again, nullptr) != parsed) std::abort();
  if (!parsed) {
    if (monitor.text.empty() || (monitor.kind != 2 && monitor.kind != 4)) std::abort();
    return 0;
  }
  if (candidate.envelope != 1 && candidate.envelope != 2) std::abort();
  if (candidate.recovered == candidate.fcs_valid) std::abort();
  if (candidate.recovered && candidate.envelope != 1) std::abort();
  if (candidate.source != lower_copy(candidate.source) || candidate.destination != lower_copy(candidate.destination)) {
    std::abort();
  }
  const AdmissionDecision d = policy.evaluate(candidate, service_for_packet(candidate));
  if (d.verdict == 3 && d.reasons != 0) std::abort();
  if (d.verdict == 2 || d.verdict > 3) std::abort();
  if (candidate.recovered && d.verdict == 3) std::abort();
  (void)admission_reasons_text(d.reasons);
  return 0;
}
