/*
 * Turns the message history into what a conversation list needs: who is in it, the newest traffic,
 * previews, signal and link figures, and live text. collectConversationData first gathers groups,
 * manual peers and heard stations, then brings the shared index up to date, copies its summaries
 * out, and ends with measured figures and current receptions. The index learns about rows only
 * through rowFacts and previewText, which it is handed as callbacks. collectConversationDataByWalk
 * derives the same result straight from the messages, so a rule changed on one path has to change
 * on the other. The test methods compare the two paths and expose the index's change numbers and
 * read counters.
 */
#include <QRegularExpression>
#include <QSettings>

#include <cmath>

#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"
#include "core/station/group_name.h"
#include "core/station/transport_messages.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {
namespace {

// Decides whether a row may become a thread's preview and count as chat. Automatic rows do not,
// and other outgoing rows do. An incoming row needs a body, a command or a file name. An incoming
// AX.25 row with a file name and presentation 4 is left out unless its command is MailboxWrite.
bool previewWorthy(const ConversationMessage& m) {
  if (m.automatic) return false;
  if (!m.incoming) return true;
  if (m.body.empty() && m.command == DirectedCommand::None && !m.filename) return false;
  return !(m.transport_kind == transport::LinkTransportKind::ax25 && m.filename && m.ax_presentation == 4 &&
           m.command != DirectedCommand::MailboxWrite);
}

// Used in mismatch texts only. A missing time prints as a dash, so it cannot be mistaken for time
// zero.
QString msText(const QDateTime& t) { return t.isValid() ? QString::number(t.toMSecsSinceEpoch()) : QStringLiteral("-"); }

}  // namespace

// Both names are empty without an engine. The callers fetch this once and use it for a whole pass,
// so every row in that pass is judged against the same names.
OwnNames ChatsPage::ownNames() const {
  if (!engine) return {};
  return OwnNames{engine->endpointFor(ReceiveSource::fsq), engine->endpointFor(ReceiveSource::ax1200)};
}

// The sources are asked in a fixed order and empty names are skipped. One name used on several
// bearers appears once, at its first place, but the comparison is case sensitive, so two spellings
// would both be listed.
QStringList ChatsPage::ownEndpoints() const {
  QStringList out;
  if (!engine) return out;
  for (auto source : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    const QString name = engine->endpointFor(source);
    if (!name.isEmpty() && !out.contains(name)) out << name;
  }
  return out;
}

// Holds the inputs, besides the row itself, that rowFacts depends on: the two own names and the
// projection choice. Names "Abc" and "Abc-1" with projection on give "abc|abc-1|1". Lowering the
// names keeps a mere change of case from giving a new key. Anything further that rowFacts comes to
// depend on belongs in here too.
QString ChatsPage::conversationIndexKey(const OwnNames& own, bool projectAllcall) {
  return own.fsq_name.toLower() + u'|' + own.ax25_address.toLower() + u'|' + (projectAllcall ? u'1' : u'0');
}

// Reduces one row to what the index files. Fields are filled in stages, and a row that drops out
// early keeps the defaults for the rest, so the order of the steps decides what a carried row or a
// row without threads contributes.
ConversationRowFacts ChatsPage::rowFacts(const SlotMessage& row, const OwnNames& own, bool projection) const {
  const ConversationMessage& m = row.message;
  ConversationRowFacts f;
  f.at = m.timestamp;
  const QString source = reception_source(m);
  if (m.incoming) f.station = source.trimmed().toLower();
  f.pairingKey = acks::pairing_key(m);
  f.mailboxLetter = m.incoming && m.command == DirectedCommand::MailboxWrite && m.source;
  // A carried row still counts for its station, for acknowledgement pairing and as a mailbox
  // letter, which is why those fields are set above this return. It joins no thread and gives no
  // signal, link or chat facts.
  if (m.role == MessageRole::carried) return f;
  const QStringList keys = message_threads(m, own, projection);
  for (const QString& k : keys) {
    // message_threads may name a thread twice or give an empty key, and a row must be filed once
    // per thread. Members keeps own names as well, while threads, which feeds the conversation
    // list, leaves them out.
    if (k.isEmpty() || f.members.contains(k)) continue;
    f.members << k;
    if (!own.isOwn(m.transport_kind, k)) f.threads << k;
  }
  const QString lowered = source.toLower();
  // The figures belong to the station on the air, a relay for what it
  // carried; the origin of a relayed row is marked as heard through it.
  const QString heard = heard_station(m);
  // A row that belongs to no thread says nothing about a sender, a signal or chat.
  if (!keys.isEmpty()) {
    if (m.incoming) {
      f.sender = lowered;
      // An SNR above the measurable range arrives as a flag and may have no number, so either one
      // is enough. Own names are refused here so that this station does not get a signal entry for
      // itself.
      if ((m.snr || m.snr_above_range) && !heard.isEmpty() && !own.isOwn(m.transport_kind, heard)) {
        f.signalStation = heard;
        f.snrDb = m.snr;
        f.snrAboveRange = m.snr_above_range;
      }
      // True only when the row came through a relay and its origin is neither the station heard on
      // the air nor this one. With A relayed by B, B gets the SNR as signalStation and A is marked
      // as a relayed arrival without a figure.
      f.relayedArrival = relayed_arrival(m).has_value() && !f.station.isEmpty() && f.station != heard &&
                         !own.isOwn(m.transport_kind, f.station);
      f.chat = previewWorthy(m);
    } else {
      f.chat = !m.automatic;
    }
    f.incoming = m.incoming;
    f.slot = row.slot;
  }
  // The link figure is filed under the station heard, not under the conversation, so a relayed row
  // rates the relay. The conversation is still checked, and a row whose conversation is empty or
  // an own name gives no figure. A NaN or infinite quality is dropped here, before it can reach a
  // comparison.
  if (m.incoming && m.link_quality && std::isfinite(*m.link_quality)) {
    const QString conversation = incoming_conversation(m, own);
    if (!conversation.isEmpty() && !own.isOwn(m.transport_kind, conversation) && !heard.isEmpty() &&
        !own.isOwn(m.transport_kind, heard)) {
      f.linkStation = heard.toStdString();
      f.linkFigure = *m.link_quality;
    }
  }
  return f;
}

// Builds the one-line text under a conversation's name. The same row can read differently per
// thread, because only the allcall thread needs the sender named. Both the index and the walk call
// this, so their previews can be compared as text.
QString ChatsPage::previewText(const SlotMessage& row, const QString& key) const {
  const ConversationMessage& m = row.message;
  QString prefix;
  // Tested before the ordinary incoming case: the row carries this station's own name as its
  // sender, and without the special wording it would look like something sent from here.
  if (m.incoming && (m.assurance_flags & transport::kReasonSenderIsOwnAddress)) {
    prefix = tr("Another station as %1: ").arg(reception_source(m).toUpper());
  } else if (m.incoming) {
    // In a thread with one station the sender is already the thread's name, so the prefix stays
    // empty.
    if (key == QStringLiteral("allcall")) prefix = reception_source(m).toUpper() + QStringLiteral(": ");
  } else if (!carries_signal_report_answer(m) && !fsq_is_own_capability_answer(m)) {
    // Signal report and capability answers go without "You: ", though they are outgoing.
    prefix = tr("You: ");
  }
  // simplified() folds line breaks and runs of spaces into single spaces, so a message of several
  // lines fits one row.
  return prefix + message_display_text(m).simplified();
}

// Must run before anything reads the index, since the index does not follow the history by itself
// here. Without an engine it returns at once and leaves the index as it was.
void ChatsPage::syncConversationIndex(bool projection) {
  if (!engine) return;
  const OwnNames own = ownNames();
  const QString key = conversationIndexKey(own, projection);
  // The index keeps running totals. Taking them before and after the update adds only this call's
  // share to the page's counters: 3 rebuilds before and 4 after add 1.
  const std::uint64_t rebuilds = index.fullRebuilds;
  const std::uint64_t filed = index.rowsFiled;
  index.update(
      *engine, key, [&](const SlotMessage& row) { return rowFacts(row, own, projection); },
      [this](const SlotMessage& row, const QString& thread) { return previewText(row, thread); });
  indexFullReads += index.fullRebuilds - rebuilds;
  indexRowsRead += index.rowsFiled - filed;
}

// The part both collections share: allcall, the joined groups valid on the
// running bearer, the manual peers and the heard stations.
static void conversationPrelude(ChatsPage::ConversationData& data, const std::set<QString>& manual,
                                const ChatsView* engine, const OwnNames& own) {
  // Present even without an engine, so the list is not empty when the radio is off.
  data.peers.insert(QStringLiteral("allcall"));
  if (engine) {
    const int kind = engine->primaryKind();
    // Kinds 2 and 3 read the AX group list, and the others read the FSQ list. Kind 4 shares the
    // FSQ list but checks the names by the HX48 rule.
    const bool onAx = kind == 2 || kind == 3;
    const RadioConfig& config = engine->runningConfig();
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    // Commas, semicolons and white space all separate, in any mix: "Net1, ops;;net2" gives net1,
    // ops and net2. A name that does not fit the running bearer's rule is skipped without notice.
    for (const QString& part : (onAx ? config.axGroups : config.fsqGroups).split(separators, Qt::SkipEmptyParts)) {
      const QString name = part.trimmed().toLower();
      const std::string text = name.toStdString();
      const bool valid = onAx        ? transport::ax25::valid_tdn2_group_name(text)
                         : kind == 4 ? transport::hx48::valid_hx48_group_name(text)
                                     : is_canonical_group_name(text) && fsq_group_destination(text).has_value();
      if (!valid) continue;
      // A joined group is recorded as listed and dismissable but is not added to peers here. It
      // becomes a peer when it has traffic or was added by hand.
      data.dismissable.insert(name);
      data.listedGroups.insert(name);
    }
  }
  const QString local = engine ? engine->localEndpoint() : QString();
  for (const QString& peer : manual) {
    // A manual entry can equal the station's own name, for instance after that name was changed.
    // Such a peer is hidden from this result and stays in the manual set.
    if (!local.isEmpty() && peer.compare(local, Qt::CaseInsensitive) == 0) continue;
    data.peers.insert(peer);
  }
  if (!engine) return;
  for (const HeardStation& h : engine->heardStations()) {
    const QString call = QString::fromStdString(h.call);
    // A station is judged against the own name of the bearer it was last heard on. Only when no
    // bearer is recorded does the engine's current local name decide.
    const bool self = h.last_bearer ? OwnNames::sameName(own.forBearer(*h.last_bearer), call)
                                    : !local.isEmpty() && call.compare(local, Qt::CaseInsensitive) == 0;
    if (self) continue;
    const QDateTime t = rowTime(h.last_heard);
    data.dismissable.insert(call);
    auto& when = data.heardWhen[call];
    // Calls are used as keys as they stand, so several entries for one call fold together and the
    // newest time is kept.
    if (!when.isValid() || when < t) when = t;
    const auto signal = data.signals.find(call);
    // Written as "not newer than" so that at equal times the later entry replaces the earlier. The
    // index merge and the walk use the same form, and the two paths would differ on ties if one of
    // them used a plain comparison.
    if (signal == data.signals.end() || !(signal->second.at > t))
      data.signals[call] = {t, h.last_snr_db, h.last_snr_above_range, false, QString()};
  }
}

// What is being received right now, per station: the last step of both
// collections.
static void conversationLive(ChatsPage::ConversationData& data, const ChatsView* engine) {
  // Runs last because it adds peers too: a station whose first message is still coming in appears
  // before any row of it is stored.
  if (!engine) return;
  const QString local = engine->localEndpoint();
  for (const SlotReception& r : engine->liveReceptions()) {
    const QString key = QString::fromStdString(r.from).toLower();
    if (key.isEmpty() || (!local.isEmpty() && key.compare(local, Qt::CaseInsensitive) == 0)) continue;
    data.peers.insert(key);
    QString text = QString::fromStdString(r.text).simplified();
    // Keeps the end of the text, where new characters arrive. A text of 50 characters becomes the
    // ellipsis and its last 42, and one of exactly 42 stays whole.
    if (text.size() > 42) text = QStringLiteral("…") + text.right(42);
    data.live[key] = text;
  }
}

// Not const, because it updates the index on the way. Heard stations come first, then the index's
// signals, then the measured figures, and each later step may replace what an earlier one wrote.
ChatsPage::ConversationData ChatsPage::collectConversationData(bool projectAllcall) {
  ConversationData data;
  conversationPrelude(data, manualPeers, engine, ownNames());
  syncConversationIndex(projectAllcall);
  for (const auto& [key, summary] : index.threadSummaries) {
    data.peers.insert(key);
    data.newestTraffic[key] = summary.lastAt;
    // Invalid times are left out instead of stored, so a key that is present has a real reception
    // behind it. The walk adds keys under the same condition, and the comparison relies on that.
    if (summary.lastFromPeerAt.isValid()) data.newestReception[key] = summary.lastFromPeerAt;
    if (summary.lastIncomingChatAt.isValid()) data.newestIncoming.insert(key, summary.lastIncomingChatAt);
    // Time and text come from the newest chat row in either direction, but slot and mode come from
    // the newest incoming one. A reply sent from here moves the preview without erasing the slot
    // the peer was heard on.
    if (summary.hasChat) data.previews[key] = {summary.lastChatAt, summary.preview, summary.lastIncomingChatSlot,
                                             summary.lastIncomingChatMode};
  }
  for (const auto& [station, signal] : index.stationSignals) {
    const auto it = data.signals.find(station);
    if (it == data.signals.end() || !(it->second.at > signal.at))
      data.signals[station] = {signal.at, signal.snrDb, signal.snrAboveRange, signal.relayed, signal.via};
  }
  data.links = index.linkFigures;
  if (engine) applyStationFigures(data, engine->stationFigures(), nullptr);
  conversationLive(data, engine);
  return data;
}

// Puts the measured figure per station over what the rows suggested. With keys given, only those
// stations are touched, and a null pointer means all of them.
void ChatsPage::applyStationFigures(ConversationData& data, const std::map<std::string, StationFigure>& figures,
                                    const std::set<QString>* keys) {
  const auto apply = [&](const QString& key) {
    const auto figure = figures.find(key.toStdString());
    const auto seen = data.signals.find(key);
    if (figure == figures.end()) {
      // No direct reception measured: nothing read elsewhere stands in.
      if (seen != data.signals.end() && !seen->second.relayed) {
        // The entry and its time remain, so the station still counts as heard, only without a
        // number. A relayed entry has no figure of its own and is left alone.
        seen->second.snrDb.reset();
        seen->second.snrAboveRange = false;
      }
      return;
    }
    const QDateTime at = rowTime(figure->second.at);
    // A direct reception at the relayed arrival's time or later is the newer fact.
    if (seen != data.signals.end() && seen->second.relayed && seen->second.at > at) return;
    data.signals[key] = {at, figure->second.snr_db, figure->second.snr_above_range, false, QString()};
  };
  if (keys) {
    for (const QString& key : *keys) apply(key);
    return;
  }
  // The names are collected first because apply adds entries to data.signals. Both sides are
  // needed: a station with a signal but no figure must have its number cleared, and one with a
  // figure but no signal must gain an entry.
  std::set<QString> all;
  for (const auto& [key, seen] : data.signals) all.insert(key);
  for (const auto& [call, figure] : figures) all.insert(QString::fromStdString(call));
  for (const QString& key : all) apply(key);
}

// Reads every stored message on each call and does not touch the index, which makes it the
// yardstick for testConversationDataMatches. The steps run in the same order as in
// collectConversationData.
ChatsPage::ConversationData ChatsPage::collectConversationDataByWalk(bool projectAllcall) const {
  ConversationData data;
  const OwnNames own = ownNames();
  conversationPrelude(data, manualPeers, engine, own);
  if (!engine) return data;
  // Points into the engine's messages, so it holds only while the history stays unchanged, which
  // is within this call.
  std::map<QString, const SlotMessage*> previewRows;
  const auto& messages = engine->messages();
  for (const SlotMessage& row : messages) {
    const ConversationMessage& m = row.message;
    if (m.role == MessageRole::carried) continue;
    const QStringList threads = message_threads(m, own, projectAllcall);
    if (threads.isEmpty()) continue;
    const QDateTime t = rowTime(m.timestamp);
    const QString origin = reception_source(m).toLower();
    for (const QString& k : threads) {
      if (k.isEmpty() || own.isOwn(m.transport_kind, k)) continue;
      data.peers.insert(k);
      auto& traffic = data.newestTraffic[k];
      if (!traffic.isValid() || traffic < t) traffic = t;
      // Counts only when the thread is the sender's own. A message from abc to allcall moves the
      // traffic time of allcall but not its reception time.
      if (m.incoming && origin == k) {
        auto& reception = data.newestReception[k];
        if (!reception.isValid() || reception < t) reception = t;
      }
    }
    const QString heard = heard_station(m);
    if (m.incoming && (m.snr || m.snr_above_range) && !heard.isEmpty() && !own.isOwn(m.transport_kind, heard)) {
      const auto it = data.signals.find(heard);
      if (it == data.signals.end() || !(it->second.at > t))
        data.signals[heard] = {t, m.snr, m.snr_above_range, false, QString()};
    }
    const QString station = origin.trimmed();
    // The origin of a relayed row gets a time and the relay's name but no SNR, since the strength
    // measured was the relay's. The relay itself was entered just above.
    if (m.incoming && !station.isEmpty() && station != heard && !own.isOwn(m.transport_kind, station)) {
      if (const auto arrival = relayed_arrival(m)) {
        const auto it = data.signals.find(station);
        if (it == data.signals.end() || !(it->second.at > t))
          data.signals[station] = {t, std::nullopt, false, true, arrival->relay};
      }
    }
    // Comes after traffic and signals on purpose: an automatic row still shows that a station is
    // active, but must not become a preview or count as new chat.
    if (!previewWorthy(m)) continue;
    for (const QString& k : threads) {
      if (k.isEmpty() || own.isOwn(m.transport_kind, k)) continue;
      if (m.incoming) {
        const QDateTime was = data.newestIncoming.value(k);
        if (!was.isValid() || was < t) data.newestIncoming.insert(k, t);
      }
      auto& preview = data.previews[k];
      // Equal times pass, so the later of two rows with the same stamp becomes the preview.
      if (preview.at.isValid() && preview.at > t) continue;
      preview.at = t;
      previewRows[k] = &row;
      // An outgoing row leaves slot and mode alone, so they still describe the newest incoming
      // chat.
      if (m.incoming) {
        // As the index has it: only an FSQ reception names a slot.
        preview.slot = bearer_has_channel_slots(m) ? std::optional<std::uint64_t>(row.slot) : std::nullopt;
        preview.mode = bearer_has_channel_slots(m) ? m.mode : std::nullopt;
      }
    }
  }
  // The text is built once per thread, after the newest row is known. The lookup cannot miss,
  // because previews and previewRows gain their keys in the same pass through the loop.
  for (auto& [k, preview] : data.previews) preview.text = previewText(*previewRows.at(k), k);
  data.links = newest_stored_link_figures(messages, own);
  applyStationFigures(data, engine->stationFigures(), nullptr);
  conversationLive(data, engine);
  return data;
}

// Runs both collections with one projection setting and stops at the first difference, which goes
// into why if that is given. On a match why is cleared, so an old text does not linger.
bool ChatsPage::testConversationDataMatches(QString* why) {
  const bool projection = projectionSetting();
  const ConversationData a = collectConversationData(projection);
  const ConversationData b = collectConversationDataByWalk(projection);
  auto fail = [why](const QString& text) {
    if (why) *why = text;
    return false;
  };
  auto joined = [](const std::set<QString>& set) { return QStringList(set.begin(), set.end()).join(u','); };
  if (a.peers != b.peers) return fail(QStringLiteral("peers: %1 vs %2").arg(joined(a.peers), joined(b.peers)));
  if (a.listedGroups != b.listedGroups) return fail(QStringLiteral("listed groups"));
  if (a.dismissable != b.dismissable) return fail(QStringLiteral("dismissable"));
  if (a.heardWhen != b.heardWhen) return fail(QStringLiteral("heard_when"));
  for (const auto& [k, t] : a.newestTraffic) {
    const auto it = b.newestTraffic.find(k);
    if (it == b.newestTraffic.end() || it->second != t)
      return fail(QStringLiteral("newest_traffic %1: %2").arg(k, msText(t)));
  }
  // The loop above looks only from the index's side. Equal sizes then rule out a thread that the
  // walk alone has.
  if (a.newestTraffic.size() != b.newestTraffic.size()) return fail(QStringLiteral("newest_traffic (size)"));
  if (a.newestReception != b.newestReception) return fail(QStringLiteral("newest_reception"));
  if (a.newestIncoming != b.newestIncoming) return fail(QStringLiteral("newest_incoming"));
  if (a.live != b.live) return fail(QStringLiteral("live"));
  if (a.previews.size() != b.previews.size())
    return fail(QStringLiteral("previews: %1 vs %2").arg(a.previews.size()).arg(b.previews.size()));
  for (const auto& [k, p] : a.previews) {
    const auto it = b.previews.find(k);
    if (it == b.previews.end()) return fail(QStringLiteral("preview missing for %1").arg(k));
    const auto& q = it->second;
    if (p.at != q.at || p.text != q.text || p.slot != q.slot || p.mode != q.mode) {
      return fail(QStringLiteral("preview %1: '%2' %3 slot %4/%5 vs '%6' %7 slot %8/%9")
                      .arg(k, p.text, msText(p.at))
                      .arg(p.slot ? 1 : 0)
                      .arg(p.slot.value_or(0))
                      .arg(q.text, msText(q.at))
                      .arg(q.slot ? 1 : 0)
                      .arg(q.slot.value_or(0)));
    }
  }
  if (a.signals.size() != b.signals.size())
    return fail(QStringLiteral("signals: %1 vs %2").arg(a.signals.size()).arg(b.signals.size()));
  for (const auto& [k, s] : a.signals) {
    const auto it = b.signals.find(k);
    // Presence is compared before the values, so neither optional is read while empty.
    if (it == b.signals.end() || it->second.at != s.at || it->second.snrDb.has_value() != s.snrDb.has_value() ||
        (s.snrDb && !(*s.snrDb == *it->second.snrDb)) || it->second.snrAboveRange != s.snrAboveRange ||
        it->second.relayed != s.relayed || it->second.via != s.via)
      return fail(QStringLiteral("signal %1").arg(k));
  }
  if (a.links.size() != b.links.size())
    return fail(QStringLiteral("links: %1 vs %2").arg(a.links.size()).arg(b.links.size()));
  for (const auto& [k, l] : a.links) {
    const auto it = b.links.find(k);
    if (it == b.links.end() || it->second.percent != l.percent || it->second.heard_at != l.heard_at)
      return fail(QStringLiteral("link %1").arg(QString::fromStdString(k)));
  }
  if (why) why->clear();
  return true;
}

// Checks the index one level lower, by row ids: the rows per thread, the rows per station, and the
// pairing of messages with their acknowledgements.
bool ChatsPage::testThreadIndexMatches(QString* why) {
  const bool projection = projectionSetting();
  syncConversationIndex(projection);
  auto fail = [why](const QString& text) {
    if (why) *why = text;
    return false;
  };
  if (!engine) return fail(QStringLiteral("no engine"));
  const OwnNames own = ownNames();
  const auto& messages = engine->messages();
  std::map<QString, std::vector<std::string>> expected;
  std::map<QString, std::vector<std::string>> stations;
  for (const SlotMessage& row : messages) {
    const ConversationMessage& m = row.message;
    // Taken before carried rows are skipped, as in rowFacts, where a carried row still belongs to
    // its station.
    if (m.incoming) stations[reception_source(m).trimmed().toLower()].push_back(m.id);
    if (m.role == MessageRole::carried) continue;
    QStringList seen;
    // Own names are not filtered out here, because the comparison is with the index's members and
    // not with its visible threads.
    for (const QString& k : message_threads(m, own, projection)) {
      if (k.isEmpty() || seen.contains(k)) continue;
      seen << k;
      expected[k].push_back(m.id);
    }
  }
  // The walk is in time order; the index's is by place, which differs for
  // rows stamped ahead of the clock.
  const auto byPlace = [this](std::vector<std::string>& ids) {
    // Rows at the same place are ordered by id, so the result does not depend on the order of the
    // walk. The row lookups are dereferenced directly, since the ids were just read from the same
    // history.
    std::stable_sort(ids.begin(), ids.end(), [this](const std::string& a, const std::string& b) {
      const WallTime pa = engine->rowPlace(*engine->historyRow(a));
      const WallTime pb = engine->rowPlace(*engine->historyRow(b));
      return pa != pb ? pa < pb : a < b;
    });
  };
  for (auto& [k, ids] : expected) byPlace(ids);
  for (auto& [k, ids] : stations) byPlace(ids);
  for (const auto& [k, ids] : expected) {
    if (index.memberRowIds(k) != ids) return fail(QStringLiteral("thread rows of %1").arg(k));
    // Zero is what a thread without a recorded change gives, so a thread with rows must have
    // another number.
    if (!ids.empty() && index.memberChangedAt(k) == 0)
      return fail(QStringLiteral("thread %1 has rows but no change number").arg(k));
  }
  for (const auto& [station, ids] : stations) {
    // Incoming rows without a source gather under the empty name, and rowFacts leaves the station
    // empty for them.
    if (station.isEmpty()) continue;
    if (index.stationRowIds(station) != ids) return fail(QStringLiteral("station rows of %1").arg(station));
  }
  const acks::Pairing walk = acks::pair_acks(messages);
  if (walk.acknowledgedIds != index.acknowledgedIds || walk.ackIds != index.receiptIds) {
    // The index's count comes first in each pair. Equal counts can appear here too, since the sets
    // are compared by their ids and not by size.
    return fail(QStringLiteral("pairing: %1/%2 acknowledged, %3/%4 receipts")
                    .arg(index.acknowledgedIds.size())
                    .arg(walk.acknowledgedIds.size())
                    .arg(index.receiptIds.size())
                    .arg(walk.ackIds.size()));
  }
  if (why) why->clear();
  return true;
}

// Pairs a text of each thread's rows with the index's change number, so a caller can take two
// snapshots and see whether a thread whose text changed also got a new number. The text comes from
// the messages, not from the index.
std::map<QString, std::pair<QString, std::uint64_t>> ChatsPage::testThreadDigests() {
  const bool projection = projectionSetting();
  syncConversationIndex(projection);
  std::map<QString, std::pair<QString, std::uint64_t>> out;
  if (!engine) return out;
  const OwnNames own = ownNames();
  const auto& messages = engine->messages();
  const acks::Pairing walk = acks::pair_acks(messages);
  std::map<QString, QString> digests;
  for (const SlotMessage& row : messages) {
    const ConversationMessage& m = row.message;
    if (m.role == MessageRole::carried) continue;
    // A row with id m7, time 1000, body hi, delivery 2 and an acknowledgement gives
    // "m7|1000|hi|2|A;". A late receipt therefore alters the text of the message it acknowledges,
    // though nothing else in that row changed.
    const QString entry =
        QStringLiteral("%1|%2|%3|%4|%5%6;")
            .arg(QString::fromStdString(m.id))
            .arg(rowTime(m.timestamp).toMSecsSinceEpoch())
            .arg(QString::fromStdString(m.body))
            .arg(static_cast<std::uint32_t>(m.delivery))
            .arg(walk.acknowledgedIds.count(m.id) ? QStringLiteral("A") : QString(),
                 walk.ackIds.count(m.id) ? QStringLiteral("R") : QString());
    QStringList seen;
    for (const QString& k : message_threads(m, own, projection)) {
      if (k.isEmpty() || seen.contains(k)) continue;
      seen << k;
      digests[k] += entry;
    }
  }
  for (const auto& [k, digest] : digests) out[k] = {digest, index.memberChangedAt(k)};
  return out;
}

// Syncs first, so the number takes in rows that arrived since the list was last collected.
std::uint64_t ChatsPage::testMemberChangedAt(const QString& thread) {
  syncConversationIndex(projectionSetting());
  return index.memberChangedAt(thread);
}

// Adds both sides of the pairing, so a message with one receipt counts as two.
std::size_t ChatsPage::testPairedCount() {
  syncConversationIndex(projectionSetting());
  return index.acknowledgedIds.size() + index.receiptIds.size();
}

// Neither counter syncs the index, so reading them before and after an action shows the work of
// that action alone.
std::uint64_t ChatsPage::testIndexFullReads() const { return indexFullReads; }
std::uint64_t ChatsPage::testIndexRowsRead() const { return indexRowsRead; }

}  // namespace tandrel::desktop
