// Sending the operator's chat and directed FSQ requests: the address rules
// of each waveform, the transmit permission, the first relay's capability,
// the submit to the primary service session and the outgoing history row.

#include <QStringList>

#include <algorithm>
#include <chrono>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/tdn2_packet.h"
#include "core/fsq/fsq_engine.h"
#include "core/hx48/hx48_modem.h"
#include "core/station/callsign.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/ax1200_wording.h"

namespace tandrel::desktop {

namespace {

// Turns an operator's message into a command for the active waveform's session and a history row
// that shows what became of it. Address, permission and relay checks run first and return their
// wording without leaving a row. After the submit, FSQ takes its row from the engine snapshot,
// while HX48 and AX1200 rows are built here from the session's result, including refused ones. An
// empty returned text means the message was taken. The request id links a row to later news about
// it, so it goes into both the row and the lookup tables.
constexpr std::size_t kSendHxChatRowLimit = 1024;

std::string sendUtf8(const QString& text) { return text.toUtf8().toStdString(); }

QStringList sendRouteHops(const QString& route) { return route.split(QLatin1Char(';'), Qt::SkipEmptyParts); }

bool sendIsAllcall(const QString& name) { return name.trimmed().compare(QStringLiteral("allcall"), Qt::CaseInsensitive) == 0; }

bool sendAxParses(const QString& upper) {
  // The parsed address is thrown away; only whether it parses matters. Callers pass upper case.
  link::ax25::Ax25Address address;
  return link::ax25::Ax25Address::parse(sendUtf8(upper), address);
}

// One hop of a compose route: trimmed, lower case, a CALL-SSID written with
// its SSID as a plain number and SSID 0 dropped.
QString sendCanonicalHop(const QString& hop) {
  const QString trimmed = hop.trimmed();
  link::ax25::Ax25Address address;
  if (trimmed.contains(QLatin1Char('-')) && link::ax25::Ax25Address::parse(sendUtf8(trimmed.toUpper()), address)) {
    // The trim removes any padding left in the parsed callsign field, so the SSID joins directly
    // onto the call.
    QString call = QString::fromLatin1(address.callsign.data(), static_cast<qsizetype>(address.callsign.size()))
                       .trimmed()
                       .toLower();
    if (address.ssid != 0) call += QStringLiteral("-%1").arg(address.ssid);
    return call;
  }
  return trimmed.toLower();
}

// A route typed as " Q9ABC-7 ; ;Q9XYZ" becomes "q9abc-7;q9xyz". The blank hop survives the split
// because it holds a space, so it has to be dropped after trimming.
QString sendCanonicalRoute(const QString& route) {
  QStringList hops;
  for (const QString& hop : sendRouteHops(route)) {
    const QString canonical = sendCanonicalHop(hop);
    if (!canonical.isEmpty()) hops << canonical;
  }
  return hops.join(QLatin1Char(';'));
}

QString sendRouteRefusalText(const transport::ax25::Ax25RouteRefusal& refusal) {
  return ax1200RouteRefusalText(refusal, QDateTime());
}

}  // namespace

// The reason is written only on refusal and may be null, so a caller that needs just the answer
// can leave it out.
bool EngineController::transmitAllowed(QString* reason) const {
  if (!receiveOnly) return true;
  if (reason) {
    *reason = tr("This radio is set to receive only (Audio output: No output), so nothing is transmitted. Choose an "
                 "output device on the Radio page to transmit.");
  }
  return false;
}

// An empty result means no objection. The configured technology selects the rule, and FSQ falls
// through to the checks below the switch.
QString EngineController::transmitAddressWarning(const QString& destination) const {
  switch (radioConfig.technology) {
    case RadioTechnology::Hx48: return hx48HyphenProblem(destination);
    case RadioTechnology::Ax1200: return axTransmitAddressWarning(destination);
    case RadioTechnology::Fsq: break;
  }
  const QString a = destination.trimmed().toUpper();
  if (is_fsq_wire_safe_destination(sendUtf8(a))) return {};
  // The hyphen wording is kept for plain names; a group starting with @ or # gets the general text
  // below, since the advice about callsign suffixes would not fit it.
  if (a.contains(QLatin1Char('-')) && !a.startsWith(QLatin1Char('@')) && !a.startsWith(QLatin1Char('#'))) {
    return tr("%1 cannot be addressed over FSQ. FSQ keeps a hyphen only in a callsign followed by -1 to -15, such as "
              "Q9ABC-7; anything else after a hyphen is read as a command. Use the station's FSQ name, or select "
              "AX1200 for this address. The address will not be converted automatically.")
        .arg(a);
  }
  return tr("%1 is not an address FSQ can carry. Use the station's FSQ callsign with letters, digits and /, or a "
            "supported group name.")
      .arg(a);
}

QString EngineController::axTransmitAddressWarning(const QString& destination) const {
  // The AX1200 rule applies only to these two primary kinds; under another kind an empty answer
  // says nothing about the address.
  if (primaryKind() != 2 && primaryKind() != 3) return {};
  const QString a = destination.trimmed().toUpper();
  // Three forms pass: allcall, a group name and a callsign with an optional SSID. The group test
  // is given lower case and the address parser upper case, so the two conversions are not
  // interchangeable.
  if (sendIsAllcall(a) || transport::ax25::valid_tdn2_group_name(sendUtf8(a.toLower())) || sendAxParses(a)) return {};
  if (a.contains(QLatin1Char('/'))) {
    return tr("%1 is an FSQ/HX48 /suffix identity. AX1200 cannot address /suffix stations; it uses a callsign of at "
              "most six characters and an optional -SSID (0–15). Select the station's actual AX1200 address before "
              "transmitting. The /suffix cannot be converted to an SSID automatically.")
        .arg(a);
  }
  return tr("%1 is not an AX1200 address. Use a callsign of at most six characters and an optional -SSID (0–15), or "
            "switch to FSQ/HX48 for this station.")
      .arg(a);
}

// Judges hyphens only: a name without one passes here whatever else it contains, as do groups and
// allcall.
QString EngineController::hx48HyphenProblem(const QString& destination) const {
  const QString a = destination.trimmed().toUpper();
  if (!a.contains(QLatin1Char('-')) || a.startsWith(QLatin1Char('@')) || a.startsWith(QLatin1Char('#')) ||
      sendIsAllcall(a) || is_fsq_ssid_station(sendUtf8(a.toLower()))) {
    return {};
  }
  return tr("%1 is not a name a HX48 station can use. A hyphen belongs only in a callsign followed by -1 to -15, such "
            "as Q9ABC-7. Use the station's HX48 callsign, or select AX1200 for this address.")
      .arg(a);
}

// Returns a real hyphen problem first, and otherwise a milder note when the station has not been
// heard on FSQ or HX48. sendMessage does not consult this note, so an unheard station can still be
// addressed.
QString EngineController::hx48AddressNote(const QString& destination) const {
  const QString a = destination.trimmed().toUpper();
  if (!a.contains(QLatin1Char('-')) || a.startsWith(QLatin1Char('@')) || a.startsWith(QLatin1Char('#')) ||
      sendIsAllcall(a)) {
    return {};
  }
  const QString problem = hx48HyphenProblem(destination);
  if (!problem.isEmpty()) return problem;
  const std::string call = sendUtf8(a.toLower());
  const auto heardOnFsqOrHx = [&call](const HeardStation& station) {
    if (station.call != call) return false;
    // Either the latest bearer or a recorded time is proof enough. A station last heard on AX.25
    // still counts if it was heard on FSQ before, and a default WallTime means not heard on that
    // waveform.
    const bool lastFsqOrHx = station.last_bearer && (*station.last_bearer == transport::LinkTransportKind::fsq ||
                                                     *station.last_bearer == transport::LinkTransportKind::hx48);
    // traffic_heard is ordered FSQ, HX48, AX.25.
    return lastFsqOrHx || station.traffic_heard[0] != WallTime{} || station.traffic_heard[1] != WallTime{};
  };
  // The live snapshot is searched first and the remembered stations second, so a station that is
  // no longer in the snapshot can still silence the note.
  if (std::any_of(lastFsqSnapshot.heard.begin(), lastFsqSnapshot.heard.end(), heardOnFsqOrHx)) return {};
  if (const auto it = heardMemory.stations.find(call); it != heardMemory.stations.end() && heardOnFsqOrHx(it->second)) {
    return {};
  }
  return tr("%1 has not been heard on FSQ or HX48 yet. A HX48 station answers to an -SSID name only when it uses its "
            "AX1200 name on every waveform; if this one does not, use its HX48 callsign or select AX1200.")
      .arg(a);
}

std::optional<std::size_t> EngineController::ax1200ChatFragmentCapacity() const {
  const Ax1200RadioRuntime* runtime = axRuntime();
  // No runtime gives no value rather than zero, so a caller can tell an unknown capacity from a
  // full one.
  if (!runtime) return std::nullopt;
  return runtime->chat_fragment_capacity_bytes();
}

std::optional<std::size_t> EngineController::axRoutedChatCapacity(const QString& route) const {
  const Ax25ApplicationSession* session = axSession();
  if (!session) return std::nullopt;
  return session->routed_chat_capacity_bytes(sendUtf8(route.trimmed()));
}

bool EngineController::axRoutesNeedFullFormat() const {
  // Chat format 1 is the one older stations read, which cannot carry a route.
  return axSession() != nullptr && radioConfig.axProtocolPreference == 1;
}

// Recognises a refusal by its exact translated wording, so a text changed in sendMessage must
// change here too or it stops counting as a full queue. The list is built on each call, which
// keeps it in step with the current language.
bool EngineController::isQueueFullRefusal(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return false;
  const QString full[] = {
      tr("Too many files are already waiting to go out on AX1200. Try again when some have been sent."),
      tr("Too many actions are already waiting. Try again in a minute."),
      tr("Keldrin could not queue this — too much is waiting to transmit. Try again in a minute."),
      tr("Too many messages are already waiting to transmit."),
      tr("The HX48 transmit queue is full; this message was not queued. Send it again later."),
      tr("HX48 is busy and did not queue this message. Send it again after the current transmit."),
  };
  return std::find(std::begin(full), std::end(full), t) != std::end(full);
}

std::string EngineController::coordinatorKey(const QString& callsign) {
  const QString key = callsign.trimmed().toLower();
  // Broadcast names map to the empty key, so allcall and cqcqcq share one slot choice instead of
  // each having its own.
  if (key == QStringLiteral("allcall") || key == QStringLiteral("cqcqcq")) return {};
  return sendUtf8(key);
}

FsqSlotChoice EngineController::fsqSlotChoice(const QString& peer) const {
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  // Without a running FSQ engine the choice comes back default-constructed, the same type a known
  // peer gets.
  if (!fsq) return {};
  const SlotCoordinator& coordinator = fsq->session().coordinator();
  const std::string key = coordinatorKey(peer);
  return {coordinator.pinned_slot(key), coordinator.sticky_slot(key)};
}

void EngineController::pinSlot(const QString& callsign, int slot) {
  FsqEngine* fsq = engine();
  if (!fsq || primaryKind() != 1) return;
  // A negative slot means unpin; 0 is a valid slot, so it must not be taken for "none".
  if (slot >= 0) {
    fsq->session().pin_slot(coordinatorKey(callsign), static_cast<std::size_t>(slot));
  } else {
    fsq->session().unpin_slot(coordinatorKey(callsign));
  }
}

void EngineController::announceSnapshotAfterFsqSend() {
  // The FSQ engine's snapshot carries the new row into the history.
  if (FsqEngine* fsq = engine()) {
    // The snapshot is adopted and absorbed into the history before the notification, so listeners
    // find the new row already there.
    adoptFsqSnapshot(*fsq);
    absorbSnapshotIntoHistory(fsq);
  }
  notifySnapshot();
}

// Returns empty when the message was taken and the operator's wording otherwise. A refusal before
// the submit leaves no trace; a later one on HX48 or AX1200 also leaves a failed row.
QString EngineController::sendMessage(const QString& destination, const QString& body, bool allcall,
                                      std::optional<bool> verified, const QString& relay_via,
                                      std::optional<bool> local_only) {
  if (primaryKind() == 0) return tr("Start the radio before sending a message.");
  const RadioTechnology technology = radioConfig.technology;
  const bool fsqOrHx = technology != RadioTechnology::Ax1200;
  // FSQ and HX48 names are checked before anything is submitted. AX1200 addresses are left to the
  // session, and their wording is worked out only if it answers with status 3.
  if (fsqOrHx) {
    if (!allcall) {
      const QString warning = transmitAddressWarning(destination);
      if (!warning.isEmpty()) return warning;
    }
    for (const QString& hop : sendRouteHops(relay_via)) {
      const QString warning = transmitAddressWarning(hop);
      if (!warning.isEmpty()) return warning;
    }
  }
  QString reason;
  if (!transmitAllowed(&reason)) return reason.isEmpty() ? tr("Transmitting is unavailable.") : reason;
  if (!allcall && !relay_via.trimmed().isEmpty() && fsqOrHx) {
    const QStringList hops = sendRouteHops(relay_via);
    const QString firstHop = hops.isEmpty() ? QString() : hops.front().trimmed();
    const CapabilityWaveform waveform =
        technology == RadioTechnology::Hx48 ? CapabilityWaveform::hx48 : CapabilityWaveform::fsq;
    // Only the first hop is put to the capability gate; later hops in the route are not checked
    // here.
    const CapabilityRefusal refusal = capabilityGate(firstHop, waveform, kCapabilityRelays, true);
    if (refusal != CapabilityRefusal::none) return capabilityRefusalWords(refusal, firstHop);
  }
  IZvkServiceSession* session = primaryServiceSession();
  if (!session) return tr("The selected radio service is unavailable.");
  // A transmitter stopped by an earlier fault or Stop TX takes the operator's
  // own chat again.
  rearmRuntimeTransmit();

  ZvkChatCommand command;
  command.destination = sendUtf8(destination.trimmed());
  command.text = sendUtf8(body);
  command.broadcast = allcall;
  command.verified = verified;
  // The session gets the route as it was typed; the tidied form further down is only for the
  // history row.
  command.route = sendUtf8(relay_via);
  command.local_only = local_only;
  const ZvkSubmitResult result = session->submit(command);

  // The snapshot is announced before the status is looked at, so the history is refreshed on a
  // refusal as well. FSQ returns here and builds no row of its own.
  if (primaryKind() == 1) {
    announceSnapshotAfterFsqSend();
    if (result.status != 0) {
      return tr("FSQ did not queue this message. Check that the address and route are valid, then try again.");
    }
    return {};
  }

  const bool hx = primaryKind() == 4;
  Ax25ApplicationSession* ax = hx ? nullptr : axSession();
  if (!hx && !ax) return tr("The AX1200 radio service is unavailable.");

  SlotMessage row;
  ConversationMessage& m = row.message;
  // The tag keeps the two waveforms apart when their request numbers coincide: request 12 ends in
  // "hx-tx-12" on one and "ax-tx-12" on the other.
  m.id = runIdPrefix + (hx ? "hx-tx-" : "ax-tx-") + std::to_string(result.request_id);
  m.source = sendUtf8(localEndpoint());
  m.dest = allcall ? std::string("allcall") : sendUtf8(destination.trimmed().toLower());
  m.body = sendUtf8(body);
  m.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  m.delivery = result.status == 0 ? DeliveryState::queued : DeliveryState::failed;
  m.transport_kind = hx ? transport::LinkTransportKind::hx48 : transport::LinkTransportKind::ax25;
  m.client_request_id = result.request_id;
  // This has to wait for the result, because it is the session that reports whether the
  // destination was a group. A broadcast or group row shows no relay even if a route was typed.
  const bool routed = !relay_via.isEmpty() && !allcall && !result.group;
  if (hx) {
    m.application_profile = 2;
    m.physical_profile = hx48::profile_label(radioConfig.hx48Profile.mode, radioConfig.hx48Profile.fec);
    if (routed) {
      const QString route = relay_via.trimmed().toLower();
      if (!route.isEmpty()) m.relay_via = sendUtf8(route);
    }
  } else {
    m.application_profile = radioConfig.aprsCoexistence ? 3 : 1;
    // The mode comes from what the session decided, not from the argument, which may be unset.
    m.ax_delivery_mode = static_cast<std::uint8_t>(result.verified ? 2 : 1);
    if (routed) {
      const QString route = sendCanonicalRoute(relay_via);
      if (!route.isEmpty()) m.relay_via = sendUtf8(route);
    }
  }
  // Progress starts only on rows that carry a relay, so a direct message has none to show.
  if (m.relay_via) m.relay_progress = 1;

  QString refusal;
  if (result.status != 0) {
    if (hx) {
      // The status numbers are read per waveform: 2 is a route with too many hops on HX48 but a
      // link or relay refusal on AX1200, so the two switches cannot be merged.
      switch (result.status) {
        case 1: refusal = tr("HX48 is busy and did not queue this message. Send it again after the current transmit."); break;
        case 2: refusal = tr("HX48 carries one named relay; clear the extra hops or send it direct."); break;
        case 3: refusal = tr("A broadcast or group message cannot be relayed."); break;
        case 4:
          refusal = tr("The message is too long for a live HX48 send; verified delivery and files carry longer content.");
          break;
        case 5: refusal = tr("The HX48 radio is unavailable; this message was not queued."); break;
        case 6: refusal = tr("The HX48 transmit queue is full; this message was not queued. Send it again later."); break;
        default: refusal = tr("HX48 could not take the message."); break;
      }
    } else {
      switch (result.status) {
        case 1: refusal = tr("Keldrin could not queue this — too much is waiting to transmit. Try again in a minute."); break;
        case 2:
          if (routed) {
            // The session holds the detailed reason under the request id. The general relay
            // wording is used when it has none, and the row then carries no failure code.
            if (auto refused = ax->take_route_refusal(result.request_id)) {
              refusal = sendRouteRefusalText(*refused);
              m.ax_failure_reason = static_cast<std::uint8_t>(refused->reason);
            } else {
              refusal = tr("Cannot relay via %1: that station last advertised that application relay is disabled.")
                            .arg(relay_via.trimmed().toUpper());
            }
          } else {
            refusal = tr("This link cannot carry the message.");
          }
          break;
        case 3:
          // Looks for the first part that can be blamed, destination before hops. With a good
          // destination and the route "Q9ABC-7;Q9XYZ/P", the text names Q9XYZ/P; if no part is at
          // fault, a general sentence is used.
          refusal = axTransmitAddressWarning(destination);
          for (const QString& hop : sendRouteHops(relay_via)) {
            if (!refusal.isEmpty()) break;
            refusal = axTransmitAddressWarning(hop);
          }
          if (refusal.isEmpty()) refusal = tr("The message was not valid to send.");
          break;
        case 4: refusal = tr("The message is too large for one AX1200 exchange."); break;
        case 5: refusal = tr("The radio link is not available."); break;
        case 6: refusal = tr("Too many messages are already waiting to transmit."); break;
        default: break;
      }
      // Covers a status the switch does not know, so a failed submit does not return the empty
      // text that means success.
      if (refusal.isEmpty()) refusal = tr("AX1200 could not take the message.");
    }
    m.delivery_detail = sendUtf8(refusal);
  }

  // Copied now because the row is moved into the history at the end, while the tables still need
  // its id.
  const std::string rowId = m.id;
  if (hx) {
    if (result.status == 0) {
      // Only queued HX48 messages are tracked; a refused one has no later progress to match to its
      // row.
      hxChatRows[result.request_id] = rowId;
      if (result.verified) hxVerifiedRows.insert(rowId);
      // Bounded: the oldest chat id leaves both maps together.
      while (hxChatRows.size() > kSendHxChatRowLimit) {
        // The verified entry goes first because its row id is read from the chat map entry that
        // the next line erases.
        hxVerifiedRows.erase(hxChatRows.begin()->second);
        hxChatRows.erase(hxChatRows.begin());
      }
    }
  } else {
    // AX1200 requests are noted whatever their status, unlike the HX48 tables above.
    noteAxRequestRow(result.request_id, rowId);
  }
  // Refused messages are stored too, so the operator sees a failed row with its reason and not
  // just a passing text.
  upsertAxMessage(std::move(row));
  return refusal;
}

QString EngineController::sendRequest(const SendRequest& request) {
  FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  // An empty id is the only sign that nothing was sent, whether the primary is not FSQ or the
  // station is set to receive only; no wording is returned.
  if (!fsq || receiveOnly) return {};
  const std::string id = fsq->send(request);
  announceSnapshotAfterFsqSend();
  return QString::fromStdString(id);
}

}  // namespace tandrel::desktop
