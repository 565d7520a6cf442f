/*
 * Turns message, file and letter records into proofs that a station received this one, and writes
 * them into a NetworkMap. The heard_us_proof overloads judge one record each, while receipts need
 * the whole row list because pairing finds them. Every proof is built by proveHeard, which refuses
 * names that can't stand on the map. The batch folds take the caller's sets of folded ids and add
 * to them, so repeated calls over the same records add nothing twice. The own name must come in
 * lower case, since it is compared exactly with lower-cased names; an empty one yields no proofs.
 */
#include "desktop/pages/map/heard_us_proofs.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/station/group_name.h"
#include "core/station/message_route.h"
#include "desktop/engine/words/service_traffic_label.h"
#include "desktop/pages/common/ack_pairing.h"

namespace tandrel::desktop {

namespace {

std::string mapTrimmedLower(const QString& text) { return lowerAscii(text.trimmed().toStdString()); }

std::optional<WallTime> mapWallTimeOf(const QDateTime& at) {
  // A proof needs a real instant, so an invalid date yields nothing here and the callers drop the
  // record.
  if (!at.isValid()) return std::nullopt;
  return WallTime(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
}

std::optional<HeardUsProof> proveHeard(std::string station, WallTime at, HeardUsEvidence evidence,
                                  const std::string& own, std::string sourceId = {}) {
  if (!isMapStation(station, own)) return std::nullopt;
  return HeardUsProof{std::move(station), at, evidence, std::move(sourceId)};
}

std::optional<HeardUsProof> outgoingProof(const ConversationMessage& m, const std::string& own) {
  if (m.id.find("act-ans-") != std::string::npos) return std::nullopt;
  // A relayed message proves only its first hop: with hops R1 then R2 the proof names r1, not the
  // destination. It is dated by carried_at, or by the message time when that is absent, and the
  // delivery state isn't consulted on this path.
  if (hasText(m.relay_via)) {
    if (m.relay_progress != 2) return std::nullopt;
    const MessageRoute route = MessageRoute::from_wire(*m.relay_via);
    if (route.hops.empty()) return std::nullopt;
    return proveHeard(lowerAscii(route.hops.front()), m.carried_at.value_or(m.timestamp), HeardUsEvidence::RelayedOnward,
                 own);
  }
  if (!m.dest) return std::nullopt;
  // One acknowledged unit is enough: a partly delivered message with ax_acknowledged_units at 1
  // counts, with 0 it doesn't.
  const bool answered = m.delivery == DeliveryState::delivered ||
                        (m.delivery == DeliveryState::partly_delivered && m.ax_acknowledged_units > 0);
  if (!answered) return std::nullopt;
  HeardUsEvidence evidence = HeardUsEvidence::MessageAcknowledged;
  if (m.ax_action_status) {
    evidence = HeardUsEvidence::RequestAnswered;
  } else if (m.ax_presentation && *m.ax_presentation == 4) {
    evidence = HeardUsEvidence::FileTransferReplied;
  }
  return proveHeard(lowerAscii(*m.dest), m.timestamp, evidence, own);
}

std::optional<HeardUsEvidence> incomingEvidence(const ConversationMessage& m) {
  using transport::LinkTransportKind;
  // Action answers are settled first, whatever the transport; the transport tests below see only
  // what is left, and a message that fits none of them is no evidence.
  if (is_station_action_answer(m)) {
    if (m.command == DirectedCommand::SignalReport) return HeardUsEvidence::SignalReportAnswered;
    if (m.command == DirectedCommand::HeardList) return HeardUsEvidence::HeardListAnswered;
    return HeardUsEvidence::RequestAnswered;
  }
  if (m.transport_kind == LinkTransportKind::hx48) {
    if (m.command == DirectedCommand::HeardList && m.role == MessageRole::automatic)
      return HeardUsEvidence::HeardListAnswered;
    return std::nullopt;
  }
  if (m.transport_kind == LinkTransportKind::fsq && m.command == DirectedCommand::None) {
    if (signal_report_answer(m)) return HeardUsEvidence::SignalReportAnswered;
    // "Heard:" is six characters, so a shorter body can't hold it; the length and text tests spare
    // the parser bodies that can't match.
    if (m.body.size() > 5 && m.body.find("Heard:") != std::string::npos && parse_heard_list_reply(m.body))
      return HeardUsEvidence::HeardListAnswered;
    if (m.role == MessageRole::automatic && !m.automatic) return HeardUsEvidence::CapabilitiesAnswered;
  }
  return std::nullopt;
}

}  // namespace

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

QDateTime mapDateTime(WallTime at) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// Free functions have no tr() of their own, so the MapPage context is named here to find that
// page's translations.
QString mapTr(const char* text) { return QCoreApplication::translate("tandrel::desktop::MapPage", text); }

std::string lowerAscii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would give where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool isMapStation(const std::string& name, const std::string& own) {
  // These comparisons are exact, so the name must already be in lower case: "ALLCALL" would not be
  // caught as "allcall".
  return !name.empty() && name != own && name != "allcall" && !is_canonical_group_name(name);
}

bool addressedTo(const ConversationMessage& m, const std::string& own) {
  return m.dest && lowerAscii(*m.dest) == own;
}

std::string heard_us_wording(HeardUsEvidence evidence) {
  // The enum value is the index, so the phrases must keep the order of HeardUsEvidence:
  // RelayedOnward is 7 and picks the eighth. The macro only marks the text for extraction; the
  // translation happens at the lookup below, in the language then installed.
  static const char* const kPhrases[] = {
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its acknowledgement of your message"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its replies to your file transfer"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its answer to your request"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its answer to your signal report"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its answer to your heard-list request"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its answer to your question about what it supports"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its receipt for your mailbox message"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "relaying your message onward"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its own heard list"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its acceptance of your letter"),
      QT_TRANSLATE_NOOP("tandrel::desktop::MapPage", "its acknowledgement of your letter"),
  };
  const auto index = static_cast<int>(evidence);
  // A value past the table, such as a new enumerator without a phrase, gives an empty wording
  // instead of a read out of bounds.
  if (index < 0 || index >= static_cast<int>(std::size(kPhrases))) return {};
  return QCoreApplication::translate("tandrel::desktop::MapPage", kPhrases[index]).toStdString();
}

std::optional<HeardUsProof> heard_us_proof(const ConversationMessage& m, const std::string& own) {
  if (own.empty()) return std::nullopt;
  if (!m.incoming) return outgoingProof(m, own);
  // A message that came by way of another station doesn't show that its source heard this one
  // directly, so it is dropped.
  if (!m.source || hasText(m.relayed_from) || hasText(m.ax_via) || !addressedTo(m, own)) return std::nullopt;
  const auto evidence = incomingEvidence(m);
  if (!evidence) return std::nullopt;
  return proveHeard(lowerAscii(*m.source), m.timestamp, *evidence, own);
}

std::optional<HeardUsProof> heard_us_proof(const FileHistoryRecord& r, const std::string& own) {
  if (own.empty() || r.incoming) return std::nullopt;
  if (r.transport != QLatin1String("zvk-fsq") && r.transport != QLatin1String("zvk-hx48") &&
      r.transport != QLatin1String("ax1200"))
    return std::nullopt;
  // An unfinished transfer still counts once a block got through: with 3 completed blocks it is
  // proof, with 0 only the status "completed" makes it one.
  if (r.status != QLatin1String("completed") && r.completed_blocks == 0) return std::nullopt;
  const auto at = mapWallTimeOf(r.completed_at);
  if (!at) return std::nullopt;
  return proveHeard(mapTrimmedLower(r.station), *at, HeardUsEvidence::FileTransferReplied, own);
}

std::optional<HeardUsProof> heard_us_proof(const MailMessage& l, const std::string& own) {
  if (own.empty() || mapTrimmedLower(l.origin) != own) return std::nullopt;
  const bool delivered = l.custody_state == QLatin1String("delivered");
  if (!delivered && l.custody_state != QLatin1String("transferred")) return std::nullopt;
  // A letter left with a carrier proves that the carrier heard us, even after delivery to someone
  // else. Without a carrier the recipient is credited, and then only for a delivered letter that
  // has delivered_by filled in.
  std::string station = mapTrimmedLower(l.via);
  HeardUsEvidence evidence = HeardUsEvidence::LetterAccepted;
  if (station.empty()) {
    if (!delivered || l.delivered_by.isEmpty()) return std::nullopt;
    station = mapTrimmedLower(l.final_recipient);
    evidence = HeardUsEvidence::LetterAcknowledged;
  }
  QDateTime at = l.custody_changed_at;
  // Without a custody time the later of received_at and last_announce_at is used: received 10:00
  // and announced 10:20 gives 10:20. If neither is valid, the letter yields no proof.
  if (!at.isValid()) {
    at = l.received_at;
    if (l.last_announce_at.isValid() && (!at.isValid() || l.last_announce_at > at)) at = l.last_announce_at;
  }
  const auto when = mapWallTimeOf(at);
  if (!when) return std::nullopt;
  return proveHeard(std::move(station), *when, evidence, own, l.id);
}

std::vector<HeardUsProof> heard_us_receipts(const SlotMessageRows& rows, const std::string& own) {
  std::vector<HeardUsProof> out;
  if (own.empty()) return out;
  // Pairing runs over all rows, since a receipt is recognised by the message it answers and not
  // from its own row alone.
  const std::set<std::string> ids = acks::pair_acks(rows).ackIds;
  if (ids.empty()) return out;
  for (const SlotMessage& row : rows) {
    const ConversationMessage& m = row.message;
    if (!m.incoming || !ids.contains(m.id) || !m.source || hasText(m.relayed_from) || hasText(m.ax_via) ||
        !addressedTo(m, own))
      continue;
    if (auto p = proveHeard(lowerAscii(*m.source), m.timestamp, HeardUsEvidence::MailboxReceipt, own, m.id))
      out.push_back(std::move(*p));
  }
  return out;
}

std::vector<HeardUsProof> heard_us_capability_answers(const std::vector<CapabilityAnswerSeen>& answers,
                                                      const std::string& own) {
  std::vector<HeardUsProof> out;
  if (own.empty()) return out;
  // The station name is used as given, so it must arrive in lower case to compare properly with
  // the own name.
  for (const CapabilityAnswerSeen& a : answers)
    if (auto p = proveHeard(a.station, a.answeredAt, HeardUsEvidence::CapabilitiesAnswered, own)) out.push_back(*p);
  return out;
}

void fold_heard_us(const HeardUsProof& proof, const std::string& own, NetworkMap& map) {
  map.add_heard_us(proof.station, own, proof.at, heard_us_wording(proof.evidence), std::nullopt);
}

// Returns the proofs added by this call: two new receipts and one new file give 3, and the same
// call again gives 0.
int fold_receipts_and_files(const SlotMessageRows& rows, const std::vector<FileHistoryRecord>& files,
                            const std::string& own, NetworkMap& map, std::set<std::string>& foldedRows,
                            std::set<std::string>& foldedFiles) {
  if (own.empty()) return 0;
  int added = 0;
  for (const HeardUsProof& p : heard_us_receipts(rows, own)) {
    if (foldedRows.contains(p.sourceId)) continue;
    fold_heard_us(p, own, map);
    foldedRows.insert(p.sourceId);
    ++added;
  }
  for (const FileHistoryRecord& r : files) {
    if (foldedFiles.contains(r.id)) continue;
    // The id is remembered only when there was a proof, so a transfer that proves nothing yet is
    // judged again on the next call.
    if (const auto p = heard_us_proof(r, own)) {
      fold_heard_us(*p, own, map);
      foldedFiles.insert(r.id);
      ++added;
    }
  }
  return added;
}

int fold_mail_custody(const std::vector<MailMessage>& letters, const std::string& own, NetworkMap& map,
                      std::set<std::string>& foldedLetters) {
  int added = 0;
  for (const MailMessage& l : letters) {
    // A folded letter is not looked at again, so one folded as "transferred" adds nothing more
    // when it becomes "delivered".
    if (foldedLetters.contains(l.id)) continue;
    if (const auto p = heard_us_proof(l, own)) {
      fold_heard_us(*p, own, map);
      foldedLetters.insert(l.id);
      ++added;
    }
  }
  return added;
}

}  // namespace tandrel::desktop
