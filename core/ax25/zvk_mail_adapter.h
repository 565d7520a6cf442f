#pragma once

// Zvk mail messages on AX1200: the binary form as the payload of one TDN2
// packet of type 26, the destination in the group-name field.

#include <string_view>

#include "core/ax25/packet_buffer.h"
#include "core/ax25/tdn2_packet.h"
#include "core/services/zvk_mail_protocol.h"

namespace tandrel::transport::ax25 {

// False, with nothing written, for a message that breaks the mail rules, a
// destination of 32 bytes or more, or a packet that would not fit.
bool encode_zvk_mail_tdn2(std::string_view destination, const ZvkMailMessage& message,
                          PacketBuffer& out);

// True when the packet is of type 26 and carries a valid mail message; the
// record is assigned only then.
bool decode_zvk_mail_tdn2(const Tdn2PacketView& packet, ZvkMailMessage& out);

}  // namespace tandrel::transport::ax25
