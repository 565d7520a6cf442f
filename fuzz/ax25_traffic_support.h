#pragma once

// Shared by the AX.25 targets that run whole stations: the owner's own
// traffic, its kind and options picked by one byte of the input (`how`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ax25/ax25_station_action.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/file_store.h"
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_mail_protocol.h"
#include "core/station/transport_messages.h"
#include "fuzz/fuzz_steps.h"

namespace keldrin::fuzz {

inline constexpr std::uint32_t kAx25TrafficMinute = 29000000;

// Bit 0..1 the delivery mode, 2 full format, 3 to the group, 4 routed
// through a station, 5 to everyone, 6 long enough for fragments.
inline tandrel::transport::OutboundMessage ax25_traffic_chat(const std::string& to, std::uint8_t how) {
  using namespace tandrel::transport;
  const std::string text = (how & 0x40) != 0 ? std::string(300, 'x') : "hello from the fuzz station";
  OutboundMessage m;
  m.destination = (how & 0x20) != 0 ? "" : to;
  m.flag = m.destination.empty();
  m.message_type = 1;
  m.delivery = m.flag ? ServiceKind::broadcast_chat : ServiceKind::directed_chat;
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  Ax25OutboundMetadata meta;
  meta.delivery = static_cast<Ax25DeliveryMode>(how & 0x03);
  meta.full_format = (how & 0x04) != 0;
  if ((how & 0x08) != 0) meta.group = "#club";
  if ((how & 0x10) != 0) meta.route = "W2XYZ";
  m.metadata = meta;
  return m;
}

// Bit 0..3 the size, 4 parity wanted.
inline std::shared_ptr<const tandrel::transport::ax25::IAx25FileSource> ax25_traffic_file(std::uint8_t how) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(64u + 97u * (how & 0x0F));
  for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 31u + how);
  return std::make_shared<tandrel::transport::ax25::MemoryAx25FileSource>(std::move(bytes));
}
inline tandrel::transport::Ax25OutboundMetadata ax25_traffic_file_meta(std::uint8_t how) {
  tandrel::transport::Ax25OutboundMetadata meta;
  meta.name = "log.txt";
  meta.content_type = "text/plain";
  meta.parity_wanted = (how & 0x10) != 0;
  meta.full_format = true;
  return meta;
}

// Bit 2: for a station further on rather than for `to`.
inline tandrel::transport::ZvkMailCustodyRecord ax25_traffic_letter(const std::string& own,
                                                                    const std::string& to, std::uint8_t how,
                                                                    std::uint16_t sequence) {
  using namespace tandrel::transport;
  using tandrel::transport::ax25::lower_copy;
  ZvkMailCustodyRecord r;
  r.origin = lower_copy(own);
  r.message_id = make_zvk_mail_message_id(r.origin, kAx25TrafficMinute, sequence);
  r.final_recipient = (how & 0x04) != 0 ? "w2xyz" : lower_copy(to);
  r.body = "Meet on 7.105 at 18z";
  r.sent_at_min = kAx25TrafficMinute;
  r.expires_at = ZvkWallTime{} + std::chrono::hours(24 * 365 * 60);
  return r;
}

// Bit 0..3 the action, 5 a text for any action, 6 through a relay, 7 to
// the group.
inline tandrel::transport::ax25::Ax25StationActionRequest ax25_traffic_action(const std::string& to,
                                                                              std::uint8_t how) {
  using namespace tandrel::transport::ax25;
  Ax25StationActionRequest r;
  r.destination = (how & 0x80) != 0 ? "#club" : to;
  r.action = static_cast<Tdn2StationAction>(1 + (how & 0x0F) % 14);
  if (r.action == Tdn2StationAction::mailbox_read || r.action == Tdn2StationAction::mailbox_write)
    r.mailbox = "notes";
  // Only the actions that carry a text get one, unless bit 5 asks for it.
  const bool texted = r.action == Tdn2StationAction::mailbox_write ||
                      r.action == Tdn2StationAction::repeat_to_all || r.action == Tdn2StationAction::alert ||
                      (how & 0x20) != 0;
  if (texted) {
    const std::string text = "say again";
    r.payload.assign(text.begin(), text.end());
  }
  if ((how & 0x40) != 0) r.relay = "W2XYZ";
  return r;
}

// After the last step time runs on past every answer's wait and every
// transfer's deadline: in jumps, served briefly after each (a finer clock
// here would cost every input most of its time).
template <typename Channel>
void ax25_traffic_run_out(Channel& channel) {
  channel.run(std::chrono::seconds(2));
  for (const int seconds : {10, 30, 120, 600}) {
    channel.now += std::chrono::seconds(seconds);
    channel.run(std::chrono::seconds(1), std::chrono::milliseconds(100));
  }
}

// The polls an endpoint and the session over it share, answering what the
// owner answers: letters confirmed and deposits taken by the last character
// of their id, and the latest request id kept (for cancels). True when any
// poll gave something.
template <typename Station>
bool ax25_traffic_poll(Station& s, std::uint64_t& last_request) {
  using namespace tandrel::transport;
  using namespace tandrel::transport::ax25;
  bool any = false;
  Ax25DeliveryEvent delivery;
  if (s.poll_delivery_event(delivery)) {
    any = true;
    if (delivery.request_id != 0) last_request = delivery.request_id;
  }
  Ax25FileEvent file;
  any |= s.poll_file_event(file);
  Ax25RelayForwardObservation forward;
  any |= s.poll_relay_forward_observation(forward);
  Ax25RelayCarryObservation carry;
  any |= s.poll_relay_carry_observation(carry);
  Ax25ReceiptObservation receipt;
  any |= s.poll_receipt_observation(receipt);
  ZvkFileTransferEvent zvk_file;
  any |= s.poll_zvk_file_event(zvk_file);
  ZvkMailEvent mail;
  if (s.poll_zvk_mail_event(mail)) {
    any = true;
    const bool yes =
        !mail.message_id.empty() && (static_cast<unsigned char>(mail.message_id.back()) & 1u) != 0;
    if (mail.type == ZvkMailEventType::letter_received) s.confirm_mail_delivery(mail.message_id, yes);
    if (mail.type == ZvkMailEventType::deposit_offered) s.respond_mail_deposit(mail.message_id, yes, 0);
  }
  return any;
}

}  // namespace keldrin::fuzz
