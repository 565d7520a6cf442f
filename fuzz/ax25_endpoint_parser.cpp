// Reads outside bytes as a received frame through the AX.25 endpoint's
// parser and admission policy. The first byte picks the event's flags; the
// rest is the frame. Whatever the bytes, the parser must not crash, and its
// answer must agree with itself.
//
// With bit 4 of the first byte the harness first puts right the check of
// the TDN2 packet or TDN1 envelope the frame carries, so mutations of a
// packet's fields reach the admission policy instead of failing its CRC.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/tdn1_envelope.h"

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;

namespace {

void put_be32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Reseals, in place, the packet in the information field of the UI frame in
// `bytes` (read with or without its two check-sequence bytes).
void reseal_packet(std::uint8_t* bytes, std::size_t size) {
  link::ax25::Ax25UiFrameView view;
  if (!(size > 2 && link::ax25::decode_ui_frame({bytes, size - 2}, view)) &&
      !link::ax25::decode_ui_frame({bytes, size}, view)) {
    return;
  }
  const std::size_t at = static_cast<std::size_t>(view.info.data() - bytes);
  std::uint8_t* info = bytes + at;
  const std::size_t n = view.info.size();
  if (n >= 30 && std::memcmp(info, "TDN2", 4) == 0) {
    put_be32(info + n - 4, crc32c({info, n - 4}));
  } else if (n > 22 && std::memcmp(info, "TDN1", 4) == 0) {
    const std::size_t need = 23u + info[15] + info[16] + ((std::size_t{info[17]} << 8) | info[18]);
    if (need <= n) put_be32(info + need - 4, crc32_ieee({info, need - 4}));
  }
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
  if ((data[0] & 0x10) != 0) reseal_packet(event.frame.bytes.data(), n);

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
