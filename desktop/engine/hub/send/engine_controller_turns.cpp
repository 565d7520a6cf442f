// Request turns: a directed request opens a turn for the stations on it,
// and further requests involving them are held, as placeholder rows that
// say what they wait for, until the answer comes or the window runs out.

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "core/station/group_name.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/echo_settings.h"

namespace tandrel::desktop {

namespace {

// openRequestTurn drops turns from the front until at most 63 are left before it adds one, so no
// more than 64 are open and the oldest gives way first.
constexpr std::size_t kTurnOpenLimit = 64;

std::string turnLower(const QString& text) { return text.trimmed().toLower().toUtf8().toStdString(); }

// Goes through QString so that trimming and lower-casing work on characters rather than UTF-8
// bytes. Station and relay names are compared only in this form, so a name that skipped it could
// miss its match.
std::string turnLower(const std::string& text) { return turnLower(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))); }

bool turnSharesStation(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& s : a) {
    if (std::find(b.begin(), b.end(), s) != b.end()) return true;
  }
  return false;
}

// Gives the word that standingRelaysFor compares with the middle field of a stored route line. Fsq
// leaves the switch and shares the final return, which also covers a value outside the
// enumeration.
QString turnWaveformWord(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Ax1200: return QStringLiteral("ax1200");
    case RadioTechnology::Hx48: return QStringLiteral("hx48");
    case RadioTechnology::Fsq: break;
  }
  return QStringLiteral("fsq");
}

}  // namespace

// Decides which commands expect an answer and so open a turn, and wait for one, in
// sendStationAction. The name matters only for a mailbox read: without a name, or with an ordinary
// one, the read counts as a request.
bool EngineController::turnRequest(DirectedCommand command, const std::optional<std::string>& name) {
  switch (command) {
    case DirectedCommand::SignalReport:
    case DirectedCommand::Repeat:
    case DirectedCommand::DelayedRepeat:
    case DirectedCommand::Location:
    case DirectedCommand::News:
    case DirectedCommand::Alert:
    case DirectedCommand::MailboxWrite:
    case DirectedCommand::Software:
    case DirectedCommand::HeardList:
    case DirectedCommand::Wake: return true;
    case DirectedCommand::MailboxRead:
      // A read of the reserved library word, for the list or an entry, is
      // the library's own exchange: it holds and opens its own turns.
      return !(name && isReservedLibraryName(*name));
    default: return false;
  }
}

// Gives the milliseconds to wait for an answer, before any echo delay is added. Kinds 2 to 4 use
// fixed figures; every other kind is worked out from the FSQ mode now set in the radio
// configuration, so a mode change alters later results.
std::int64_t EngineController::requestTurnWindow(bool withRelays) const {
  switch (primaryKind()) {
    case 4: return withRelays ? 90000 : 20000;
    case 2:
    case 3: return withRelays ? 60000 : 10000;
    default: break;
  }
  const FsqModeInfo& info = fsq_mode_info(radioConfig.fsqMode);
  const double rate = info.baud * static_cast<double>(info.lanes);
  // The answer's share of the time is 72 / rate seconds, never under 4, and a rate below 1 is
  // taken as 1. At a rate of 10 this gives 7.2, so x is 13.2 seconds.
  const double x = 6.0 + std::max(4.0, 72.0 / std::max(1.0, rate));
  const double seconds = withRelays ? 3.0 * x + 10.0 : x;
  // With x at 13.2 the window is 13200 ms direct and 3 * 13.2 + 10 = 49.6 s, or 49600 ms, with
  // relays. The tiny addition keeps floor from losing a millisecond when the product lands just
  // under a whole number.
  return static_cast<std::int64_t>(std::floor(seconds * 1000.0 + 1e-6));
}

// The addressed station comes first, even when its name is empty, so the result is never empty and
// callers may take front(). Relays follow in route order without blanks or repeats: station "AB1"
// with relays "cd2", "ab1", "CD2" gives ab1, cd2.
std::vector<std::string> EngineController::turnStations(const QString& station, const std::vector<std::string>& relays) {
  std::vector<std::string> stations{turnLower(station)};
  for (const std::string& relay : relays) {
    const std::string hop = turnLower(relay);
    if (hop.empty() || std::find(stations.begin(), stations.end(), hop) != stations.end()) continue;
    stations.push_back(hop);
  }
  return stations;
}

// Looks for a reason to wait in a fixed order: open turns, then requests held earlier, then file
// transfers. The name returned is the station the blocking request is addressed to, which may
// differ from the relay both requests share.
std::optional<QString> EngineController::turnWaitFor(const std::vector<std::string>& stations,
                                                      const HeldTurnRequest* notBefore) const {
  for (const RequestTurn& turn : requestTurns) {
    if (turnSharesStation(turn.stations, stations)) return QString::fromStdString(turn.station).toUpper();
  }
  for (const HeldTurnRequest& held : heldTurnRequests) {
    // The comparison is by address, so notBefore must point at an element of heldTurnRequests
    // itself, not at a copy. Stopping there keeps a held request from waiting for itself or for
    // later ones; nullptr makes the whole queue count.
    if (&held == notBefore) break;
    if (turnSharesStation(held.stations, stations) && !held.stations.empty()) {
      return QString::fromStdString(held.stations.front()).toUpper();
    }
  }
  for (const std::string& s : stations) {
    if (turnTransferStations.count(s)) return QString::fromStdString(s).toUpper();
  }
  return std::nullopt;
}

QString EngineController::turnWaitSentence(const std::vector<std::string>& stations,
                                           const HeldTurnRequest* notBefore) const {
  const std::optional<QString> station = turnWaitFor(stations, notBefore);
  if (!station) return {};
  // turnWaitFor returns only a name, so the same turns and held requests are checked again to pick
  // the wording. Both loops must keep the same limits as there, or the sentence could name the
  // wrong cause.
  bool byTurn = false;
  for (const RequestTurn& turn : requestTurns) byTurn = byTurn || turnSharesStation(turn.stations, stations);
  for (const HeldTurnRequest& held : heldTurnRequests) {
    if (&held == notBefore) break;
    byTurn = byTurn || turnSharesStation(held.stations, stations);
  }
  if (byTurn) return tr("Waiting for %1's answer.").arg(*station);
  return tr("Waiting for the file exchange with %1 to finish.").arg(*station);
}

void EngineController::openRequestTurn(const QString& rowId, const QString& station,
                                       const std::vector<std::string>& relays, DirectedCommand command,
                                       const std::string& argument) {
  std::string id = rowId.toStdString();
  // The row may be filed under the run prefix while the caller holds the bare id. The prefixed
  // form is taken only when it exists in the history and the bare one does not, because the
  // service looks the row up by this id and ends a turn whose row is missing.
  if (!id.empty() && !historyRows.count(id) && historyRows.count(runIdPrefix + id)) id = runIdPrefix + id;
  RequestTurn turn;
  turn.id = id;
  turn.stations = turnStations(station, relays);
  turn.station = turn.stations.front();
  turn.command = command;
  turn.openedAt = now();
  turn.relayCount = relays.size();
  turn.hasRelays = !relays.empty();
  turn.windowMs = requestTurnWindow(turn.hasRelays);
  // An echo that is asked to come later needs a longer wait. A delay of 30 s turns a window of
  // 20000 ms into 50000; a delayed repeat whose argument yields no delay gets 15000 ms more.
  if (command == DirectedCommand::Repeat || command == DirectedCommand::DelayedRepeat) {
    const EchoAsk ask = readEchoAsk(command, QByteArray::fromStdString(argument));
    if (ask.delay) {
      turn.windowMs += std::chrono::duration_cast<std::chrono::milliseconds>(*ask.delay).count();
    } else if (command == DirectedCommand::DelayedRepeat) {
      turn.windowMs += 15000;
    }
  }
  if (!id.empty()) {
    // A row has at most one turn, so opening it again restarts its times. Turns without an id
    // cannot be matched and are left alone.
    std::erase_if(requestTurns, [&id](const RequestTurn& t) { return t.id == id; });
  }
  while (requestTurns.size() > kTurnOpenLimit - 1) requestTurns.erase(requestTurns.begin());
  requestTurns.push_back(std::move(turn));
}

// Files a queued placeholder row and puts the request at the end of the queue. Nothing is
// transmitted here; releaseHeldTurnRequests sends it later, and the id returned is the
// placeholder's own.
QString EngineController::holdForTurn(HeldTurnRequest held, const SendRequest& request, const QString& waitStation) {
  const std::string id = runIdPrefix + "turn-" + std::to_string(turnRowCounter++);
  SlotMessage row;
  ConversationMessage& m = row.message;
  m.id = id;
  m.source = localEndpoint().toStdString();
  m.dest = held.stations.empty() ? std::string() : held.stations.front();
  m.body = request.text;
  m.command = request.command;
  if (request.filename) m.filename = request.filename;
  if (!request.route.hops.empty()) {
    m.relay_via = request.route.wire();
    // 1 marks a route that has been set but not yet carried; the turn service reads 2 as passed on
    // by the relay.
    m.relay_progress = 1;
  }
  m.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  m.delivery = DeliveryState::queued;
  const int kind = primaryKind();
  m.transport_kind = kind == 2 || kind == 3 ? transport::LinkTransportKind::ax25
                     : kind == 4            ? transport::LinkTransportKind::hx48
                                            : transport::LinkTransportKind::fsq;
  if (kind == 1) m.mode = radioConfig.fsqMode;
  // The request is not in the queue yet, so nullptr lets every request already held count as a
  // reason to wait.
  QString sentence = turnWaitSentence(held.stations, nullptr);
  if (sentence.isEmpty()) sentence = tr("Waiting for %1's answer.").arg(waitStation);
  m.delivery_detail = sentence.toStdString();
  // This id is the only link from the queue entry to its row; cancelling and releasing both find
  // the row through it.
  held.rowId = id;
  ++historyRevision;
  noteHistoryTouch(id);
  // Placeholders stay in memory; the store sees them only once they fail or are cancelled.
  historyRows[id] = std::move(row);
  heldTurnRequests.push_back(std::move(held));
  notifySnapshot();
  return QString::fromStdString(id);
}

// Marks every sent turn whose station is the message's source or the station it was relayed from.
// Each further message moves lastAnswerAt on, so an answer in several parts keeps the turn open
// until the station falls quiet.
void EngineController::noteTurnAnswerHeard(const ConversationMessage& message) {
  if (!message.incoming || requestTurns.empty()) return;
  const std::string source = message.source ? turnLower(*message.source) : std::string();
  const std::string relayed = message.relayed_from ? turnLower(*message.relayed_from) : std::string();
  const SteadyTime at = now();
  for (RequestTurn& turn : requestTurns) {
    // A message heard before the request went out cannot be its answer. The check for an empty
    // station keeps a message without a source from matching a turn without a name.
    if (turn.station.empty() || !turn.sentAt) continue;
    if (turn.station == source || turn.station == relayed) {
      turn.answered = true;
      turn.lastAnswerAt = at;
    }
  }
}

// Records that a relay was heard passing the request on, which shortens the wait for a single
// relay and rules out the repeat in serviceRequestTurns. The row id may come with or without the
// run prefix.
void EngineController::noteTurnCarried(const std::string& rowId, SteadyTime at) {
  if (rowId.empty()) return;
  for (RequestTurn& turn : requestTurns) {
    if (turn.hasRelays && (turn.id == rowId || turn.id == runIdPrefix + rowId)) turn.carriedAt = at;
  }
}

void EngineController::cancelHeldTurnRequests(const QString& reason) {
  for (const HeldTurnRequest& held : heldTurnRequests) {
    ++historyRevision;
    noteHistoryTouch(held.rowId);
    const auto it = historyRows.find(held.rowId);
    if (it == historyRows.end()) continue;
    it->second.message.delivery = DeliveryState::cancelled;
    it->second.message.delivery_detail = reason.toStdString();
    // The store first learns of a placeholder here, now that it has a final state.
    if (historyStore) historyStore->upsert({it->second});
  }
  if (!heldTurnRequests.empty()) notifySnapshot();
  heldTurnRequests.clear();
  requestTurns.clear();
  // Only the set of busy stations is emptied; the records it is built from stay until
  // forgetTurnTransfers, so a later refresh can fill it again.
  turnTransferStations.clear();
}

// The first line that fits wins, and a line without a waveform fits all of them.
// "ab1|hx48|cd2;ef3" gives cd2, ef3 for AB1 only while the radio uses hx48; a fitting line with an
// empty route ends the search with no relays.
QStringList EngineController::standingRelaysFor(const QString& station) const {
  // "address|waveform|route" or "address|route", canonical and lower case.
  const QString address = station.trimmed().toLower();
  const QString word = turnWaveformWord(radioConfig.technology);
  AppSettings settings;
  for (const QString& line : settings.value(QStringLiteral("chats/routes")).toStringList()) {
    const QStringList parts = line.split(QLatin1Char('|'));
    if (parts.size() < 2 || parts.size() > 3 || parts.front().trimmed().toLower() != address) continue;
    if (parts.size() == 3 && parts[1].trimmed().toLower() != word) continue;
    QStringList hops;
    for (const QString& hop : parts.back().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      if (!hop.trimmed().isEmpty()) hops << hop.trimmed();
    }
    return hops;
  }
  return {};
}

// Order counts, letter case and outer spaces do not. Two empty routes are the same, so a direct
// request to a station without a standing route also counts as following it.
bool EngineController::sameRelays(const std::vector<std::string>& relays, const QStringList& names) {
  if (relays.size() != static_cast<std::size_t>(names.size())) return false;
  for (std::size_t i = 0; i < relays.size(); ++i) {
    if (turnLower(relays[i]) != turnLower(names[static_cast<qsizetype>(i)])) return false;
  }
  return true;
}

// Either holds the request or sends it and opens its turn. A held request also reports sent as
// true with no error, so a caller cannot take true to mean that anything went on the air.
QString EngineController::sendStationAction(const SendRequest& request, bool& sent, QString& error) {
  sent = false;
  error.clear();
  const QString addressee = request.destination ? QString::fromStdString(*request.destination) : QString();
  const std::string lowered = turnLower(addressee);
  const bool opensTurn = turnRequest(request.command, request.filename) && !lowered.empty() && lowered != "allcall" &&
                         !is_canonical_group_name(lowered);
  const int kind = primaryKind();
  // Skipping the hold does not skip the turn: a request released from the queue goes straight out,
  // yet still opens a turn that makes the next one wait.
  const bool skipHold = !opensTurn || releasingHeldTurn || kind == 0 ||
                        (request.command == DirectedCommand::Software && kind >= 2 && kind <= 4);
  if (!skipHold) {
    const std::vector<std::string> stations = turnStations(addressee, request.route.hops);
    // Forced, because the set of busy stations may otherwise be up to a second old when the
    // decision is made.
    refreshTurnTransfers(now(), true);
    if (const std::optional<QString> wait = turnWaitFor(stations, nullptr)) {
      HeldTurnRequest held;
      held.kind = 0;
      held.stations = stations;
      held.request = request;
      // Remembers whether the route was simply the standing one. Only then may the release swap in
      // a standing route changed during the wait; a route chosen by hand stays.
      held.relaysStanding = sameRelays(request.route.hops, standingRelaysFor(addressee));
      sent = true;
      return holdForTurn(std::move(held), request, *wait);
    }
  }
  const QString rowId = sendStationActionNow(request, sent, error);
  if (sent && opensTurn) {
    openRequestTurn(rowId, QString::fromStdString(lowered), request.route.hops, request.command, request.text);
    // With exactly one relay on FSQ the request is kept for one repeat if the relay is not heard.
    // back() is the turn just opened, so nothing may be added in between.
    if (radioConfig.technology == RadioTechnology::Fsq && request.route.hops.size() == 1) {
      requestTurns.back().resendRequest = request;
      // The repeat is timed by the mode in use now, even if the radio changes mode before it is
      // due.
      requestTurns.back().fsqMode = radioConfig.fsqMode;
    }
  }
  return rowId;
}

}  // namespace tandrel::desktop
