// Custody mail and delivery receipts carried over HX48.

#include <algorithm>

#include "core/hx48/hx48_service_session_impl.h"
#include "core/services/zvk_receipt_protocol.h"

namespace tandrel::hx48 {

namespace {

namespace thx = transport::hx48;

}  // namespace

bool Hx48ServiceSession::Impl::submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                                                  const std::string& relay) {
  if (!transport::zvk_receipt_valid(receipt)) return false;
  Packet packet;
  packet.type = PacketType::delivery_receipt;
  packet.source = options.callsign;
  packet.destination = ascii_lower(station);
  packet.payload = transport::encode_zvk_receipt(receipt);
  std::uint64_t ticket = 0;
  if (relay.empty()) {
    ticket = transmit_frame_ticketed(packet, std::nullopt, transport::AutomaticTxClass::answer, std::nullopt);
  } else {
    std::vector<std::uint8_t> inner;
    if (!thx::encode_hx48_packet(packet, inner)) return false;
    Packet outer;
    outer.type = PacketType::relay;
    outer.source = options.callsign;
    outer.destination = ascii_lower(relay);
    outer.fields = thx::Hx48RelayFields{0, options.maximum_relay_hops, {}};
    outer.payload = std::move(inner);
    ticket = transmit_frame_ticketed(outer, std::nullopt, transport::AutomaticTxClass::answer, std::nullopt);
  }
  if (ticket == 0) {
    ++stats.transmit_failures;
    return false;
  }
  return true;
}

void Hx48ServiceSession::Impl::deliver_receipt(const std::string& source, const std::vector<std::uint8_t>& payload,
                                               const std::string& relay) {
  const std::optional<transport::ZvkReceipt> receipt = transport::decode_zvk_receipt(payload);
  if (!receipt || !transport::zvk_receipt_valid(*receipt)) {
    ++stats.frames_undecodable;
    return;
  }
  ZvkReceiptReceived received;
  received.station = source;
  received.receipt = *receipt;
  received.relayed = !relay.empty();
  received.relayed_from = relay;
  push_event(std::move(received));
}

bool Hx48ServiceSession::submit_zvk_receipt(const std::string& station, const transport::ZvkReceipt& receipt,
                                            const std::string& relay) {
  return impl_->submit_zvk_receipt(station, receipt, relay);
}

}  // namespace tandrel::hx48
