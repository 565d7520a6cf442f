/*
 * Matches incoming "ack" messages to the outgoing requests they confirm. Both sides are reduced to
 * the same key, transport plus normalised station, and one pass over the rows keeps at most one
 * waiting request per key. The result depends on row order, since an ack can only find a request
 * that came before it.
 */
#include "desktop/pages/common/ack_pairing.h"

#include <map>

namespace tandrel::desktop::acks {
namespace {

QString key_of(const std::string& address) { return QString::fromStdString(address).trimmed().toLower(); }

// The whole body must be the word: " ACK " counts, "ack thanks" does not.
bool is_ack_body(const std::string& body) {
  return QString::fromStdString(body).trimmed().compare(QStringLiteral("ack"), Qt::CaseInsensitive) == 0;
}

bool waiting_delivery(DeliveryState d) {
  return d == DeliveryState::sent || d == DeliveryState::partly_delivered || d == DeliveryState::delivered ||
         d == DeliveryState::held;
}

bool is_waiting_request(const ConversationMessage& m) {
  return !m.incoming && wants_ack(m) && m.dest.has_value() && waiting_delivery(m.delivery);
}

bool is_ack(const ConversationMessage& m) {
  return m.incoming && m.command == DirectedCommand::None && is_ack_body(m.body);
}

// The station an ack answers from: the relayed-from station before the relay.
std::optional<std::string> ack_station(const ConversationMessage& m) {
  if (m.relayed_from && !m.relayed_from->empty()) return m.relayed_from;
  if (m.source) return m.source;
  return std::nullopt;
}

// ownKey is the address the request was sent from; when empty, the ack's destination is not
// checked.
struct Awaiting {
  std::string id;
  QString ownKey;
};

}  // namespace

bool wants_ack(const ConversationMessage& m) {
  return m.command == DirectedCommand::Alert || m.command == DirectedCommand::MailboxWrite ||
         m.command == DirectedCommand::Wake;
}

std::optional<PairingKey> pairing_key(const ConversationMessage& m) {
  const int transport = static_cast<int>(m.transport_kind);
  // Reading dest is sound here because is_waiting_request has checked that it is set.
  if (is_waiting_request(m)) return PairingKey{transport, key_of(*m.dest)};
  if (is_ack(m)) {
    if (const auto station = ack_station(m)) return PairingKey{transport, key_of(*station)};
  }
  return std::nullopt;
}

Pairing pair_acks(const std::vector<const ConversationMessage*>& rows) {
  Pairing out;
  std::map<PairingKey, Awaiting> waiting;
  for (const ConversationMessage* m : rows) {
    const auto key = pairing_key(*m);
    if (!key) continue;
    if (!m->incoming) {
      // A newer request to the same station replaces the older one: after A, B and one ack, B is
      // acknowledged and A stays unpaired.
      waiting[*key] = Awaiting{m->id, m->source ? key_of(*m->source) : QString()};
      continue;
    }
    const auto it = waiting.find(*key);
    if (it == waiting.end()) continue;
    // An ack addressed to another name than the request's sender is passed over, and the request
    // keeps waiting. An ack without a destination is accepted.
    if (!it->second.ownKey.isEmpty() && m->dest && key_of(*m->dest) != it->second.ownKey) continue;
    out.acknowledgedIds.insert(it->second.id);
    out.ackIds.insert(m->id);
    // Each request is used up by one ack, so a repeated ack finds nothing and stays out of ackIds.
    waiting.erase(it);
  }
  return out;
}

Pairing pair_acks(const SlotMessageRows& rows) {
  // The pointers refer into rows and are used only during this call.
  std::vector<const ConversationMessage*> pointers;
  pointers.reserve(rows.size());
  for (const SlotMessage& row : rows) pointers.push_back(&row.message);
  return pair_acks(pointers);
}

}  // namespace tandrel::desktop::acks
