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

#include "core/ax25/ax25_tandrel.h"
#include "fuzz/ax25_reseal_support.h"

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;
using namespace keldrin::fuzz;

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
  if (candidate.source != lower_copy(candidate.source) ||
      candidate.destination != lower_copy(candidate.destination)) {
    std::abort();
  }
  const AdmissionDecision d = policy.evaluate(candidate, service_for_packet(candidate));
  if (d.verdict == 3 && d.reasons != 0) std::abort();
  if (d.verdict == 2 || d.verdict > 3) std::abort();
  if (candidate.recovered && d.verdict == 3) std::abort();
  (void)admission_reasons_text(d.reasons);
  return 0;
}
