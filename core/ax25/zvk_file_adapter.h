#pragma once

// The Zvk file messages as TDN2 packets of types 17 to 25, one message per
// packet. Writers fill a PacketBuffer through the TDN2 encoder; readers take
// a view the TDN2 decoder has already checked. None of them throws.

#include <string_view>

#include "core/ax25/packet_buffer.h"
#include "core/ax25/tdn2_packet.h"
#include "core/services/zvk_file_protocol.h"

namespace tandrel::transport::ax25 {

bool is_zvk_file_packet_type(Tdn2PacketType type);

// `addressee` is the station the message is for; empty leaves it out.
bool encode_zvk_file_offer_tdn2(std::string_view addressee, const ZvkFileOffer& m, PacketBuffer& out);
bool encode_zvk_file_offer_reply_tdn2(std::string_view addressee, const ZvkFileOfferReply& m, PacketBuffer& out);
bool encode_zvk_file_data_tdn2(std::string_view addressee, const ZvkFileData& m, PacketBuffer& out);
bool encode_zvk_file_poll_tdn2(std::string_view addressee, const ZvkFilePoll& m, PacketBuffer& out);
bool encode_zvk_file_status_tdn2(std::string_view addressee, const ZvkFileStatus& m, PacketBuffer& out);
bool encode_zvk_file_finish_tdn2(std::string_view addressee, const ZvkFileFinish& m, PacketBuffer& out);
bool encode_zvk_file_finish_reply_tdn2(std::string_view addressee, const ZvkFileFinishReply& m, PacketBuffer& out);
bool encode_zvk_file_abort_tdn2(std::string_view addressee, const ZvkFileAbort& m, PacketBuffer& out);
bool encode_zvk_file_abort_reply_tdn2(std::string_view addressee, const ZvkFileAbortReply& m, PacketBuffer& out);
bool encode_zvk_file_message_tdn2(std::string_view addressee, const ZvkFileMessage& m, PacketBuffer& out);

bool decode_zvk_file_offer_tdn2(const Tdn2PacketView& packet, ZvkFileOffer& out);
bool decode_zvk_file_offer_reply_tdn2(const Tdn2PacketView& packet, ZvkFileOfferReply& out);
bool decode_zvk_file_data_tdn2(const Tdn2PacketView& packet, ZvkFileData& out);
bool decode_zvk_file_poll_tdn2(const Tdn2PacketView& packet, ZvkFilePoll& out);
bool decode_zvk_file_status_tdn2(const Tdn2PacketView& packet, ZvkFileStatus& out);
bool decode_zvk_file_finish_tdn2(const Tdn2PacketView& packet, ZvkFileFinish& out);
bool decode_zvk_file_finish_reply_tdn2(const Tdn2PacketView& packet, ZvkFileFinishReply& out);
bool decode_zvk_file_abort_tdn2(const Tdn2PacketView& packet, ZvkFileAbort& out);
bool decode_zvk_file_abort_reply_tdn2(const Tdn2PacketView& packet, ZvkFileAbortReply& out);
// On false the variant keeps what it held.
bool decode_zvk_file_message_tdn2(const Tdn2PacketView& packet, ZvkFileMessage& out);

}  // namespace tandrel::transport::ax25
