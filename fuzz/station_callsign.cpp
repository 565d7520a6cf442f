/*
 * Reads the whole input as one text through the name and group readers, then cuts the same bytes
 * into a source and a payload for the FSQ adapter, whose result is discarded.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "core/station/inbound_message_adapt.h"

// Station names, group addresses and FSQ message texts as they come off the air.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tandrel::classify_callsign(text, "");
  (void)tandrel::is_fsq_wire_safe_destination(text);
  (void)tandrel::transport::callsign_base(text);
  if (tandrel::fsq_leading_destination_length(text) > text.size()) __builtin_trap();
  // A text taken as a group must already be in the exact form the group writes back.
  if (const auto group = tandrel::canonical_group_from_fsq(text)) {
    if (tandrel::fsq_group_destination(*group) != std::string(text)) __builtin_trap();
  }

  tandrel::transport::InboundMessage message;
  // The modulus is size + 1, so the cut can fall at either end and leave source or payload empty:
  // with 10 bytes and data[0] = 25, 25 % 11 gives a 3-byte source and a 7-byte payload.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  message.source = std::string(text.substr(0, split));
  message.destination = "k1abc";
  message.payload.assign(data + split, data + size);
  tandrel::transport::FsqMessageMetadata meta;
  meta.trigger = size > 1 ? static_cast<char>(data[1]) : ' ';
  meta.header_class = size > 2 ? static_cast<std::uint8_t>(data[2] % 4) : 2;
  message.metadata = meta;
  (void)tandrel::parsed_message_from_inbound(message);
  return 0;
}
