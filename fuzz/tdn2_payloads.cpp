// Reads outside bytes as each of the small TDN2 payload records; whatever
// decodes must encode back to the same bytes and decode to the same record.

#include <cstdlib>
#include <cstring>

#include "core/ax25/tdn2_packet.h"

using namespace tandrel;
using namespace tandrel::transport::ax25;

namespace {

bool same_bytes(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
  // memcmp must not be given a null pointer even for zero bytes, and an empty span may have one,
  // so equal empty sizes settle it first.
  return a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
}

void capabilities(std::span<const std::uint8_t> in) {
  Tdn2Capabilities c;
  if (!decode_tdn2_capabilities(in, c)) return;
  PacketBuffer out;
  // Comparing with the input, not just decoding again, means the decoder may accept only the one
  // byte form the encoder writes for a record.
  if (!encode_tdn2_capabilities(c, out) || !same_bytes(out.bytes.data(), out.length, in.data(), in.size())) {
    std::abort();
  }
}

void signal_metrics(std::span<const std::uint8_t> in) {
  Tdn2SignalMetricsReport r;
  if (!decode_tdn2_signal_metrics(in, r)) return;
  std::array<std::uint8_t, kTdn2SignalMetricsBytes> out{};
  encode_tdn2_signal_metrics(r, out);
  // The records are compared here instead of the bytes, because several inputs can decode to the
  // same report.
  Tdn2SignalMetricsReport again;
  if (!decode_tdn2_signal_metrics(out, again)) std::abort();
  // Absent values and non-zero presence bytes are normalised; the rest survives.
  if (again.has_snr != r.has_snr || again.has_frequency_offset != r.has_frequency_offset ||
      again.snr_db != r.snr_db || again.frequency_offset_hz != r.frequency_offset_hz ||
      again.session_id != r.session_id || again.object_id != r.object_id) {
    std::abort();
  }
}

void station_action_extension(std::span<const std::uint8_t> in) {
  Tdn2StationActionExtension e;
  if (!decode_tdn2_station_action_extension(in, e)) return;
  std::array<std::uint8_t, kTdn2StationActionExtensionBytes> out{};
  // out has a fixed size, so an input of any other length that still decodes aborts as well.
  if (!encode_tdn2_station_action_extension(e, out) || !same_bytes(out.data(), out.size(), in.data(), in.size())) {
    std::abort();
  }
}

void mailbox(std::span<const std::uint8_t> in) {
  Tdn2MailboxPayload m;
  if (!decode_tdn2_mailbox_payload(in, m)) return;
  PacketBuffer out;
  if (!encode_tdn2_mailbox_payload(m, out) || !same_bytes(out.bytes.data(), out.length, in.data(), in.size())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // Each check returns quietly when its decoder refuses the input, so one input tries all four
  // record types.
  capabilities(in);
  signal_metrics(in);
  station_action_extension(in);
  mailbox(in);
  (void)valid_utf8(in);
  // Software text may come only from a valid tail; a valid tail with no software text passes.
  if (!tdn2_capability_record_tail_valid(in) && !tdn2_capability_record_software(in).empty()) std::abort();
  // Fixed-size records also get a window into longer inputs.
  if (size > kTdn2CapabilitiesBytes) capabilities(in.first(kTdn2CapabilitiesBytes));
  // Strictly greater, because at exactly the record size the call on the whole input has already
  // covered these bytes; it also keeps first() within the span.
  if (size > kTdn2SignalMetricsBytes) signal_metrics(in.first(kTdn2SignalMetricsBytes));
  if (size > kTdn2StationActionExtensionBytes) station_action_extension(in.first(kTdn2StationActionExtensionBytes));
  return 0;
}
