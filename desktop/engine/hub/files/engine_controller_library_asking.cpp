// The shared library, asking side: this station asks another for its list
// on the running waveform, waits for the list to arrive as a file transfer,
// reads it and hands its text to the pages.

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Fifteen minutes for a list's transfer to start. Once a transfer is bound to the wait,
// kListingArriving replaces this limit; both are counted from the moment of asking, not from the
// first byte.
constexpr auto kListingDeadline = std::chrono::seconds(900);
constexpr auto kListingArriving = std::chrono::seconds(86400);

// Trimmed, lower-case form of a station name, used as the key in all the library maps here. A
// lookup with an unnormalised name would miss its entry, so names taken from transfer events go
// through this as well.
std::string askingKey(const QString& station) { return station.trimmed().toLower().toUtf8().toStdString(); }

QString askingText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The waveform a list is asked on, in the words incoming transfers name
// their bearer with.
std::string askingBearer(int primaryKind) { return primaryKind == 1 ? "fsq" : primaryKind == 4 ? "hx48" : "ax1200"; }

// The history record of a library ask: the '+' command with the reserved word.
SendRequest libraryAskRequest(const std::string& key, const std::string& text) {
  // The whole text between the brackets, such as "zvk-lib" or "zvk-lib " plus an encoded entry,
  // travels in the filename field. sendLibraryStationAction takes it apart again from there.
  SendRequest request;
  request.destination = key;
  request.command = DirectedCommand::MailboxRead;
  request.filename = text;
  return request;
}

// Six hours, measured on the wall clock because these records are saved and must still be datable
// after a restart. The fifteen minutes below run on the steady clock and live in memory only.
constexpr auto kDownloadKept = std::chrono::seconds(21600);
constexpr auto kUnansweredKept = std::chrono::seconds(900);

// The last path component, backslashes read as slashes.
QString downloadName(const QString& name) {
  // "C:\docs\a.txt" gives "a.txt". Without any slash lastIndexOf returns -1, so the cut starts at
  // 0 and the whole name is kept; a name ending in a slash gives an empty string.
  QString plain = name;
  plain.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return plain.mid(plain.lastIndexOf(QLatin1Char('/')) + 1);
}

// An unsigned decimal that fits `limit`; 0 for anything else.
std::uint64_t downloadNumber(const QString& text, std::uint64_t limit) {
  // With a limit of 65535, "70000" gives 0 rather than the wrapped 4464 a plain cast would
  // produce. Callers can't tell a stored 0 from an unreadable number.
  bool ok = false;
  const qulonglong value = text.toULongLong(&ok);
  return ok && value <= limit ? value : 0;
}

}  // namespace

QString EngineController::libraryRouteRefusal(const QString& station, const QList<QString>& hops) const {
  return tr("Browsing shared files goes direct only — %1 can't carry it yet. To reach %2 through the relay, send the "
            "file as mail and let a custodian carry it.")
      .arg(hops.isEmpty() ? QString() : hops.front().trimmed().toUpper(), station.trimmed().toUpper());
}

// Three outcomes: nullopt lets the ask go ahead, a sentence refuses it with a reason, and an empty
// string refuses it silently because no station was named. Callers must therefore test the
// optional first and copy the text only when it is not empty.
std::optional<QString> EngineController::libraryAskRefusal(const QString& station, const QList<QString>& hops) const {
  if (askingKey(station).empty()) return QString();
  if (const QString warning = axTransmitAddressWarning(station.trimmed().toUpper()); !warning.isEmpty()) {
    return warning;
  }
  // Shared folders are browsed direct only: a route given, or one standing for the station, is refused.
  if (!hops.isEmpty()) return libraryRouteRefusal(station, hops);
  if (const QStringList relays = standingRelaysFor(station); !relays.isEmpty()) {
    return libraryRouteRefusal(station, relays);
  }
  if (primaryKind() == 0) return tr("The radio is not running.");
  return std::nullopt;
}

// True means the request was parked and the caller must not send it; false means send it now. A
// request being released from the queue passes straight through, since otherwise it could be
// parked again instead of being sent.
bool EngineController::holdLibraryAsk(HeldTurnRequest held, const SendRequest& request) {
  if (releasingHeldTurn) return false;
  held.stations = turnStations(held.station, {});
  // The transfers are refreshed before turnWaitFor is asked, so that the decision rests on their
  // present state.
  refreshTurnTransfers(now(), true);
  const std::optional<QString> wait = turnWaitFor(held.stations, nullptr);
  if (!wait) return false;
  holdForTurn(std::move(held), request, *wait);
  return true;
}

// Sends over whichever radio is primary and returns the id of the history record. The reference
// must point to a variable, as it is written without a check, while refusal may be null. The
// reference stays 0 on the first kind of radio and on every failure.
std::optional<QString> EngineController::sendLibraryAsk(const QString& station, const SendRequest& request, bool fetch,
                                                        const std::string& argument, std::uint64_t* reference,
                                                        QString* refusal) {
  const auto refuse = [refusal](const QString& text) -> std::optional<QString> {
    if (refusal) *refusal = text;
    return std::nullopt;
  };
  *reference = 0;
  const int kind = primaryKind();
  if (kind == 1) {
    const QString id = sendRequest(request);
    if (id.isEmpty()) return refuse(tr("The radio would not take the request."));
    return id;
  }
  if (kind == 4) {
    if (!impl_->primaryHxSession) return refuse(tr("The HX48 radio is not running."));
    rearmRuntimeTransmit();
    std::string error;
    const std::uint32_t id = impl_->primaryHxSession->send_station_action(
        askingKey(station), fetch ? StationActionKind::shared_file_fetch : StationActionKind::shared_files_list,
        argument, &error);
    // The record is written before the failure check, so a request the radio refused still shows
    // in the history, marked failed with its error. An id of 0 is the sign of refusal.
    const QString row = recordHxActionRow(station.trimmed(), request, id,
                                          id ? DeliveryState::queued : DeliveryState::failed,
                                          id ? QString() : askingText(error));
    if (id == 0) return refuse(askingText(error));
    *reference = id;
    return row;
  }
  Ax25ApplicationSession* session = axSession();
  if (!session) return refuse(tr("The AX1200 radio is not running."));
  rearmRuntimeTransmit();
  // The counter moves on even when the session then refuses the action, so no number is used
  // twice. The action carries it twice, in full as request_id and cut to 32 bits as reference.
  const std::uint64_t number = fileTransfers_.axRequestCounter++;
  transport::ax25::Ax25StationActionRequest action;
  action.destination = station.trimmed().toUpper().toStdString();
  action.action = fetch ? transport::ax25::Tdn2StationAction::shared_file_fetch
                        : transport::ax25::Tdn2StationAction::shared_files_list;
  action.payload.assign(argument.begin(), argument.end());
  action.reference = static_cast<std::uint32_t>(number);
  action.request_id = number;
  const transport::TransportTransmitResult result = session->submit_station_action(action);
  const bool accepted = result == transport::TransportTransmitResult::accepted;
  const QString row = recordAxActionRow(station.trimmed(), request, number,
                                        accepted ? DeliveryState::queued : DeliveryState::failed,
                                        accepted ? QString() : axActionRefusal(result));
  if (!accepted) return refuse(axActionRefusal(result));
  *reference = number;
  return row;
}

// True covers three cases: the ask was sent, it was parked for its turn, or the list is already
// arriving. Only the first opens a new wait, so a parked ask has no deadline running yet.
bool EngineController::requestLibraryListing(const QString& station, const QList<QString>& hops, QString* refusal) {
  if (const std::optional<QString> refused = libraryAskRefusal(station, hops)) {
    if (refusal && !refused->isEmpty()) *refusal = *refused;
    return false;
  }
  const std::string key = askingKey(station);
  // The list is already on its way on this waveform: asking again would
  // only have it sent over.
  if (const auto it = library_->listingWaits.find(key);
      it != library_->listingWaits.end() && it->second.transfer && !library_->listingTransfersOverflowed &&
      it->second.bearer == askingBearer(primaryKind()) && now() - it->second.askedAt < kListingArriving) {
    // This shortcut needs a bound transfer on the same bearer. A wait whose transfer has not
    // started, or one on another waveform, is asked again, and the new ask then replaces it.
    return true;
  }
  const SendRequest request = libraryAskRequest(key, "zvk-lib");
  HeldTurnRequest held;
  // Kind 1 is a list ask and kind 2 a download; libraryFetchWaitingFor looks for kind 2 alone.
  held.kind = 1;
  held.station = station.trimmed();
  if (holdLibraryAsk(std::move(held), request)) return true;
  std::uint64_t reference = 0;
  const std::optional<QString> row = sendLibraryAsk(station, request, false, {}, &reference, refusal);
  if (!row) return false;
  // The wait is noted only after the radio took the request, so a refused ask neither starts a
  // deadline nor disturbs an earlier wait.
  noteLibraryListingAsked(key);
  // Later requests to the station wait for its answer.
  openRequestTurn(*row, station.trimmed(), {}, DirectedCommand::MailboxRead, {});
  return true;
}

// Opens the wait for a list, replacing any earlier one for the station. The sequence number is
// what tells them apart: single-shot timers are not cancelled, so when the timer of ask 5 fires
// after ask 6 was made, it finds sequence 6 and does nothing.
void EngineController::noteLibraryListingAsked(const std::string& station) {
  LibraryService& lib = *library_;
  const SteadyTime at = now();
  const std::uint64_t sequence = lib.nextListingSequence++;
  const std::string bearer = askingBearer(primaryKind());
  // A list already arriving is not the answer to this ask: its later
  // events are swallowed.
  if (const auto it = lib.listingWaits.find(station); it != lib.listingWaits.end()) {
    lib.retireListingTransfer(it->second);
  }
  LibraryService::ListingWait wait;
  wait.askedAt = at;
  wait.deadline = at + kListingDeadline;
  wait.sequence = sequence;
  wait.bearer = bearer;
  lib.listingWaits[station] = std::move(wait);
  // At the limit the whole record is dropped rather than its oldest entry, unless the station is
  // already in it and will merely be overwritten. The cost is that late lists from the dropped
  // stations are no longer recognised by libraryListingAskedOf.
  if (lib.askedListings.size() >= LibraryService::kMaxAskedListings && !lib.askedListings.count(station)) {
    lib.askedListings.clear();
  }
  lib.askedListings[station] = {at, bearer};
  Q_EMIT libraryListingWaitChanged(askingText(station), true);
  // While this flag is set no transfer can be bound to a wait, so waiting would be pointless. The
  // wait ends at once and no timer is armed; pages see it begin and then end as undelivered.
  if (lib.listingTransfersOverflowed) {
    noteLibraryListingUndelivered(station, false);
    return;
  }
  armLibraryListingDeadline(station, sequence,
                            static_cast<std::uint64_t>(std::chrono::milliseconds(kListingDeadline).count()));
}

// The controller is the timer's context object, so the callback does not run once the controller
// is destroyed. Station and sequence are captured by value because the caller's string may be gone
// by then.
void EngineController::armLibraryListingDeadline(const std::string& station, std::uint64_t sequence,
                                                 std::uint64_t delayMs) {
  QTimer::singleShot(std::chrono::milliseconds(delayMs), Qt::PreciseTimer, this,
                     [this, station, sequence] { handleLibraryListingDeadline(station, sequence, now()); });
}

// Returns a state and the milliseconds left: 0 when the wait is gone or was replaced, 1 when it
// still has time, 2 when it is overdue. It changes nothing itself; handleLibraryListingDeadline
// acts on the result.
std::pair<int, std::uint64_t> EngineController::checkLibraryListingDeadline(const std::string& station,
                                                                            std::uint64_t sequence,
                                                                            SteadyTime at) const {
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end() || it->second.sequence != sequence) return {0, 0};
  // A list that has begun to arrive is given a day.
  const SteadyTime due = it->second.transfer ? it->second.askedAt + kListingArriving : it->second.deadline;
  if (at < due) {
    // Rounded up so the timer does not wake before the due time: 0.4 ms left becomes 1, not 0.
    // When the first timer fires at exactly 900 seconds and a transfer is bound, 85500 seconds
    // remain and 85500000 is returned.
    return {1, static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(due - at).count())};
  }
  return {2, 0};
}

void EngineController::handleLibraryListingDeadline(const std::string& station, std::uint64_t sequence,
                                                    SteadyTime at) {
  const auto [state, remaining] = checkLibraryListingDeadline(station, sequence, at);
  if (state == 1) armLibraryListingDeadline(station, sequence, remaining);
  if (state == 2) noteLibraryListingUndelivered(station, false);
}

// A transfer still bound here is retired, so that its remaining events are swallowed by
// noteLibraryListingTransferEvent. Callers that know the transfer has already ended reset it
// first, as no closing event would come to remove it from the retired list.
void EngineController::endLibraryListingWait(const std::string& station) {
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end()) return;
  library_->retireListingTransfer(it->second);
  library_->listingWaits.erase(it);
  Q_EMIT libraryListingWaitChanged(askingText(station), false);
}

// Does nothing without an open wait, so a failure seen by both the timer and the transfer events
// is reported once. Pages hear that the wait is over before they hear that the list did not come.
void EngineController::noteLibraryListingUndelivered(const std::string& station, bool transferFailed) {
  if (!library_->listingWaits.count(station)) return;
  endLibraryListingWait(station);
  Q_EMIT libraryListingUndelivered(askingText(station), transferFailed);
}

// Looks at the record of asks, which outlives the wait. A list that turns up an hour after asking,
// when the fifteen minutes have long ended the wait, is still recognised as asked for, provided it
// comes on the same bearer and within a day.
bool EngineController::libraryListingAskedOf(const std::string& station, const std::string& bearer) const {
  const auto it = library_->askedListings.find(station);
  return it != library_->askedListings.end() && it->second.bearer == mail_body_bearer(bearer) &&
         now() - it->second.askedAt < kListingArriving;
}

// Retired transfers are checked first, so an object left over from an earlier ask can't answer the
// present one. Until a transfer is bound, any other object number from the station on that bearer
// fits before the deadline; afterwards only the bound number does, within the day.
bool EngineController::libraryListingObjectExpected(const std::string& station, const std::string& bearer,
                                                    std::uint32_t objectId, SteadyTime at) const {
  const LibraryService& lib = *library_;
  if (lib.listingTransfersOverflowed) return false;
  const std::string word = mail_body_bearer(bearer);
  for (const LibraryService::ListingTransfer& retired : lib.retiredListingTransfers) {
    if (retired.station == station && retired.bearer == word && retired.objectId == objectId) return false;
  }
  const auto it = lib.listingWaits.find(station);
  if (it == lib.listingWaits.end() || it->second.bearer != word) return false;
  const LibraryService::ListingWait& wait = it->second;
  if (!wait.transfer) return at < wait.deadline;
  // A suspended transfer has lost its session and waits for a new start, so no object is expected
  // until then.
  if (wait.transfer->suspended) return false;
  return wait.transfer->objectId == objectId && at < wait.askedAt + kListingArriving;
}

bool EngineController::libraryListingTransferExpected(const transport::ZvkFileTransferEvent& event,
                                                      const std::string& bearer, SteadyTime at) const {
  const std::string station = askingKey(askingText(event.station));
  const std::string word = mail_body_bearer(bearer);
  // An object number awaited as a mail body belongs to the mail, even while a list is awaited from
  // the same station.
  if (mailBodyAwaited(word, station, event.object_id)) return false;
  if (!libraryListingObjectExpected(station, word, event.object_id, at)) return false;
  // The lookup can't fail: libraryListingObjectExpected has just returned true, which needs an
  // open wait for this station.
  const LibraryService::ListingWait& wait = library_->listingWaits.at(station);
  if (!wait.transfer) return true;
  return event.session_id == wait.transfer->sessionId && shared_folder_listing_filename(event.file_name);
}

// Follows the transfer that carries a list, from start through replacement to its end. True means
// the event belongs to a retired transfer and should go no further; events of the current transfer
// return false as well, so that other handling of them continues.
bool EngineController::noteLibraryListingTransferEvent(const transport::ZvkFileTransferEvent& event,
                                                       const std::string& bearer, SteadyTime at) {
  using Type = transport::ZvkFileTransferEventType;
  if (event.transfer_id != 0) return false;
  LibraryService& lib = *library_;
  const std::string station = askingKey(askingText(event.station));
  const std::string word = mail_body_bearer(bearer);
  const bool mailObject = mailBodyAwaited(word, station, event.object_id);
  // A cancellation marked superseded is not an end. The same object is expected to start again
  // under a new session, so the transfer is suspended, and the next start with a different session
  // number revives it.
  const bool replaced = event.type == Type::incoming_cancelled && event.superseded;
  const bool ended = !replaced && (event.type == Type::incoming_completed || event.type == Type::incoming_failed ||
                                   event.type == Type::incoming_cancelled || event.type == Type::incoming_expired);
  const bool listingName = shared_folder_listing_filename(event.file_name);
  // A transfer no longer waited for: its events end here.
  for (auto it = lib.retiredListingTransfers.begin(); it != lib.retiredListingTransfers.end(); ++it) {
    if (it->station != station || it->bearer != word || it->objectId != event.object_id) continue;
    // Example: object 7 in session 3 is superseded and suspended; a start for object 7 in session
    // 4 moves the record to session 4. Later events of session 3 no longer change it, yet they are
    // still swallowed by the return below.
    if (event.type == Type::incoming_started) {
      if (it->suspended && event.session_id != 0 && event.session_id != it->sessionId && listingName) {
        it->sessionId = event.session_id;
        it->suspended = false;
      }
    } else if (event.session_id == it->sessionId) {
      if (replaced) it->suspended = true;
      // Erasing makes the iterator invalid, which is harmless only because the function returns
      // straight after, without another loop step.
      if (ended) lib.retiredListingTransfers.erase(it);
    }
    return true;
  }
  const auto found = lib.listingWaits.find(station);
  if (found == lib.listingWaits.end() || found->second.bearer != word || lib.listingTransfersOverflowed) return false;
  LibraryService::ListingWait& wait = found->second;
  std::optional<LibraryService::ListingTransfer>& bound = wait.transfer;
  // Dereferences the bound transfer, so each use must first check that there is one.
  const auto same = [&] { return bound->objectId == event.object_id && bound->sessionId == event.session_id; };
  if (replaced) {
    if (bound && same()) bound->suspended = true;
  } else if (event.type == Type::incoming_started) {
    // A start without object or session number can't be matched with later events, and a file not
    // named like a list is some other transfer; neither is bound.
    if (event.object_id == 0 || event.session_id == 0 || !listingName) return false;
    if (bound) {
      if (bound->suspended && bound->objectId == event.object_id && bound->sessionId != event.session_id) {
        bound->sessionId = event.session_id;
        bound->suspended = false;
      }
    } else if (at < wait.askedAt + kListingArriving && !mailObject && at < wait.deadline) {
      // From here on the wait has a day instead of fifteen minutes, and just this object in this
      // session counts for it. A second start does not displace a bound transfer.
      bound = LibraryService::ListingTransfer{station, word, event.object_id, event.session_id, false};
    }
  } else if (ended && bound && !bound->suspended && same()) {
    // Inside the day the file-event path reads or reports it.
    if (at - wait.askedAt >= kListingArriving || mailObject) {
      // Reset before reporting: this transfer has just ended, and retiring it would leave a record
      // that no further event clears.
      bound.reset();
      noteLibraryListingUndelivered(station, false);
    }
  }
  return false;
}

// Returns an empty string for a file that can't be opened, is too large or lacks the header line.
// The size is checked before anything is read into memory, and peek leaves the position at the
// start, so the returned text includes the header.
QString EngineController::readLibraryListingFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > static_cast<qint64>(LibraryService::kListingLimit)) return {};
  const QByteArray head = file.peek(32);
  if (!head.startsWith("ZVK-LIBRARY-LIST/1\n") && !head.startsWith("ZVK-LIBRARY-LIST/1\r\n")) return {};
  return QString::fromUtf8(file.readAll());
}

// True means the list was handed to the pages and its file is gone. On false the file is left
// where it is, whether there was no wait or the text could not be read.
bool EngineController::takeLibraryListingFile(const std::string& station, const QString& path,
                                              std::uint32_t objectId, bool reportUnreadable) {
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end()) return false;
  const QString text = readLibraryListingFile(path);
  if (text.isEmpty()) {
    // An unreadable file ends the wait only when the caller wants it reported or a transfer was
    // bound. Otherwise it may have been an unrelated file, and the wait stays open for the real
    // list.
    if (reportUnreadable || it->second.transfer) {
      it->second.transfer.reset();
      noteLibraryListingUndelivered(station, true);
    }
    return false;
  }
  // The list is handed over as text; its file is not kept.
  it->second.transfer.reset();
  // The wait is closed before libraryListingReceived goes out, so a page that asks again from that
  // signal starts afresh. The iterator is invalid after this call.
  endLibraryListingWait(station);
  // The file is removed directly only when consumeReceivedFile reports that it did not deal with
  // it.
  if (!consumeReceivedFile(path, station, objectId)) QFile::remove(path);
  library_->evidence.note_listing(station, std::chrono::system_clock::now());
  Q_EMIT libraryListingReceived(askingText(station), text);
  return true;
}

// For a transfer known to have failed. The binding is dropped first so that the finished transfer
// is not put among the retired ones.
void EngineController::noteLibraryListingTransferFailed(const std::string& station) {
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end()) return;
  it->second.transfer.reset();
  noteLibraryListingUndelivered(station, true);
}

// Handles the typed form of the command. Nothing after the reserved word asks for the list, a
// decodable entry asks for that file, and anything else gets the usage sentence.
bool EngineController::sendLibraryStationAction(const SendRequest& request, QString* sentence) {
  const QString station = request.destination ? askingText(*request.destination).trimmed() : QString();
  QList<QString> hops;
  for (const std::string& hop : request.route.hops) hops << askingText(hop).trimmed();
  // Drops the seven characters of "zvk-lib" without checking them, so the caller must already have
  // recognised the word. "zvk-lib" alone leaves an empty rest.
  const QString rest = askingText(request.filename.value_or(std::string())).trimmed().mid(7).trimmed();
  QString refusal;
  bool asked = false;
  if (rest.isEmpty()) {
    asked = requestLibraryListing(station, hops, &refusal);
  } else if (!hops.isEmpty()) {
    refusal = libraryRouteRefusal(station, hops);
  } else if (const auto fetch = transport::decode_library_fetch(rest.toUtf8().toStdString())) {
    // The typed command knows no file name, so the download is recorded without one.
    // arrivalWasRequested then accepts it for a file of any name from this station, if no named
    // request fits better.
    asked = requestLibraryFetch(station, fetch->first, fetch->second, &refusal, QString());
  } else {
    refusal = tr("Shared files are asked by number: \"+[zvk-lib]\" lists it, and \"+[zvk-lib <index> "
                 "<fingerprint>]\" fetches an entry from that list.");
  }
  if (asked) refusal.clear();
  if (!asked && !refusal.isEmpty()) {
    // A refusal without text, as for an empty station, raises no notice. For a routed request the
    // station argument is left empty.
    Q_EMIT mailActivity(hops.isEmpty() ? station.toLower() : QString(), refusal, ServiceNoticeBrief{});
  }
  if (sentence) *sentence = refusal;
  return asked;
}

// --- Downloads of listed files ---

bool EngineController::requestLibraryFetch(const QString& station, std::uint16_t index, std::uint32_t fingerprint,
                                           QString* refusal, const QString& name) {
  // A download has no route of its own: it always goes direct.
  if (const std::optional<QString> refused = libraryAskRefusal(station, {})) {
    if (refusal && !refused->isEmpty()) *refusal = *refused;
    return false;
  }
  const std::string key = askingKey(station);
  const std::string fetch = transport::encode_library_fetch(index, fingerprint);
  const SendRequest request = libraryAskRequest(key, "zvk-lib " + fetch);
  // The entry and its name are kept in the parked request, since nothing is written to the
  // download records until it is really sent.
  HeldTurnRequest held;
  held.kind = 2;
  held.station = station.trimmed();
  held.entryIndex = index;
  held.fingerprint = fingerprint;
  held.fileName = name;
  if (holdLibraryAsk(std::move(held), request)) return true;
  std::uint64_t reference = 0;
  const std::optional<QString> row = sendLibraryAsk(station, request, true, fetch, &reference, refusal);
  if (!row) return false;
  noteLibraryFetchAsked(key, index, fingerprint, reference, name);
  openRequestTurn(*row, station.trimmed(), {}, DirectedCommand::MailboxRead, {});
  return true;
}

// Keeps three records with different uses: saved requests that arriving files are matched with,
// the latest attempt for each station, and a queue of unanswered asks from which the oldest is
// taken.
void EngineController::noteLibraryFetchAsked(const std::string& station, std::uint16_t index,
                                             std::uint32_t fingerprint, std::uint64_t reference, const QString& name) {
  LibraryService& lib = *library_;
  loadRequestedDownloads();
  const auto wall = std::chrono::system_clock::now();
  auto& downloads = lib.requestedDownloads;
  std::erase_if(downloads, [&](const LibraryService::RequestedDownload& d) { return wall - d.askedAt > kDownloadKept; });
  QString plain = downloadName(name);
  for (auto it = downloads.begin(); it != downloads.end(); ++it) {
    if (it->station == station && it->index == index && it->fingerprint == fingerprint) {
      // Asking for the same entry again without a name keeps the name known from before. The old
      // record is erased and a new one appended, which keeps the list ordered by age.
      if (plain.isEmpty()) plain = it->name;
      downloads.erase(it);
      break;
    }
  }
  // Makes room for one more. The front is the oldest request, because new ones are always
  // appended.
  if (downloads.size() > LibraryService::kMaxRequestedDownloads - 1) downloads.erase(downloads.begin());
  downloads.push_back({station, plain, index, fingerprint, wall});
  saveRequestedDownloads();
  const SteadyTime at = std::chrono::steady_clock::now();
  // A busy retry that waited for its turn keeps its mark: a second busy
  // answer is not retried again.
  const auto previous = lib.fetchAttempts.find(station);
  // Must be worked out before the attempt is overwritten just below. A fresh ask outside a release
  // clears the mark, even for the same entry.
  const bool retried = releasingHeldTurn && previous != lib.fetchAttempts.end() && previous->second.retried &&
                       previous->second.index == index && previous->second.fingerprint == fingerprint;
  lib.fetchAttempts[station] = {index, fingerprint, at, retried, reference};
  auto& unanswered = lib.unansweredFetches[station];
  for (auto it = unanswered.begin(); it != unanswered.end(); ++it) {
    if (it->index == index && it->fingerprint == fingerprint) {
      if (plain.isEmpty()) plain = it->name;
      unanswered.erase(it);
      break;
    }
  }
  if (unanswered.size() >= LibraryService::kMaxUnansweredPerStation) unanswered.pop_front();
  unanswered.push_back({index, fingerprint, plain, at});
}

// Decides whether an arriving file was asked for, and uses up the matching request. The object is
// remembered, so asking again about the same object gives true without using up a second request.
bool EngineController::arrivalWasRequested(const std::string& station, std::uint32_t objectId, const QString& name) {
  LibraryService& lib = *library_;
  loadRequestedDownloads();
  const std::string key = askingKey(askingText(station));
  if (lib.solicitedArrivals.count({key, objectId})) return true;
  const auto wall = std::chrono::system_clock::now();
  auto& downloads = lib.requestedDownloads;
  std::erase_if(downloads, [&](const LibraryService::RequestedDownload& d) { return wall - d.askedAt > kDownloadKept; });
  const QString plain = downloadName(name);
  const auto sameName = [&](const LibraryService::RequestedDownload& d) {
    return d.station == key && d.name.compare(plain, Qt::CaseInsensitive) == 0;
  };
  auto found = std::find_if(downloads.begin(), downloads.end(), sameName);
  std::function<bool(const LibraryService::RequestedDownload&)> matches = sameName;
  if (found == downloads.end()) {
    // With no request of that name, one recorded without a name is accepted, as its file name
    // could not be known when it was sent.
    matches = [&](const LibraryService::RequestedDownload& d) { return d.station == key && d.name.isEmpty(); };
    found = std::find_if(downloads.begin(), downloads.end(), matches);
  }
  if (found == downloads.end()) return false;
  // Counted while the found request is still in the list. The request is then copied before
  // erasing, since its fields are needed below.
  const auto count = std::count_if(downloads.begin(), downloads.end(), matches);
  const LibraryService::RequestedDownload taken = *found;
  downloads.erase(found);
  // With two open requests that fit, such as two entries both called "a.txt", it is unclear which
  // one was answered, so the unanswered queue is left alone.
  if (count == 1) {
    if (const auto it = lib.unansweredFetches.find(key); it != lib.unansweredFetches.end()) {
      std::erase_if(it->second, [&](const LibraryService::UnansweredFetch& u) {
        // The exact entry goes first. A fingerprint of 0 is not used for this, as loading also
        // yields 0 for an unreadable number. Another ask of the same name goes too, unless a
        // request for its entry is still open.
        if (taken.fingerprint != 0 && u.index == taken.index && u.fingerprint == taken.fingerprint) return true;
        if (u.name.compare(plain, Qt::CaseInsensitive) != 0) return false;
        return std::none_of(downloads.begin(), downloads.end(), [&](const LibraryService::RequestedDownload& d) {
          return d.station == key && d.index == u.index && d.fingerprint == u.fingerprint;
        });
      });
    }
  }
  // At the limit the whole set is emptied. An object forgotten this way needs a fresh matching
  // request to count as asked for again.
  if (lib.solicitedArrivals.size() > LibraryService::kMaxSolicitedArrivals - 1) lib.solicitedArrivals.clear();
  lib.solicitedArrivals.insert({key, objectId});
  saveRequestedDownloads();
  return true;
}

// Nullopt means this download is not parked. Otherwise the text names the station it waits for; if
// nothing blocks it at the moment but it has not been released, the first of its own stations is
// named, or nothing when it has none.
std::optional<QString> EngineController::libraryFetchWaitingFor(const QString& station, std::uint16_t index,
                                                                std::uint32_t fingerprint) const {
  const QString key = station.trimmed().toLower();
  for (const HeldTurnRequest& held : heldTurnRequests) {
    if (held.kind != 2 || held.station.trimmed().toLower() != key || held.entryIndex != index ||
        held.fingerprint != fingerprint) {
      continue;
    }
    if (const auto wait = turnWaitFor(held.stations, &held)) return wait;
    if (!held.stations.empty()) return askingText(held.stations.front()).toUpper();
    return QString();
  }
  return std::nullopt;
}

// Entries are appended in order of time, so dropping expired ones from the front is enough. One
// asked exactly 900 seconds ago still counts.
std::optional<LibraryService::UnansweredFetch> EngineController::takeOldestUnansweredFetch(const std::string& station) {
  const auto it = library_->unansweredFetches.find(station);
  if (it == library_->unansweredFetches.end()) return std::nullopt;
  const SteadyTime at = std::chrono::steady_clock::now();
  auto& queue = it->second;
  while (!queue.empty() && at - queue.front().askedAt > kUnansweredKept) queue.pop_front();
  if (queue.empty()) return std::nullopt;
  LibraryService::UnansweredFetch first = queue.front();
  queue.pop_front();
  return first;
}

// Writes one tab-separated line per request, with the time in milliseconds since the epoch. The
// name comes last because it may itself contain a tab.
void EngineController::saveRequestedDownloads() const {
  QStringList downloads;
  for (const LibraryService::RequestedDownload& d : library_->requestedDownloads) {
    downloads << QStringLiteral("%1\t%2\t%3\t%4\t%5")
                     .arg(askingText(d.station))
                     .arg(d.index)
                     .arg(d.fingerprint)
                     .arg(std::chrono::duration_cast<std::chrono::milliseconds>(d.askedAt.time_since_epoch()).count())
                     .arg(d.name);
  }
  QStringList arrivals;
  for (const auto& [station, object] : library_->solicitedArrivals) {
    arrivals << askingText(station) + QLatin1Char('\t') + QString::number(object);
  }
  AppSettings settings;
  settings.setValue(QStringLiteral("files/requested_downloads"), downloads);
  settings.setValue(QStringLiteral("files/solicited_arrivals"), arrivals);
}

// Reads the settings once, at first need. It has to run before any change to the lists, because
// saveRequestedDownloads writes them whole and would otherwise wipe out what an earlier run
// stored.
void EngineController::loadRequestedDownloads() {
  LibraryService& lib = *library_;
  if (lib.requestedDownloadsLoaded) return;
  lib.requestedDownloadsLoaded = true;
  const AppSettings settings;
  for (const QString& item : settings.value(QStringLiteral("files/requested_downloads")).toStringList()) {
    const QStringList parts = item.split(QLatin1Char('\t'));
    // A request without a name still has five parts, since split keeps the empty last one. Shorter
    // lines and lines without a station are skipped.
    if (parts.size() < 5 || parts[0].isEmpty()) continue;
    LibraryService::RequestedDownload d;
    d.station = parts[0].toUtf8().toStdString();
    // An entry number never exceeds 16 bits: a larger one is unreadable,
    // not another entry.
    d.index = static_cast<std::uint16_t>(downloadNumber(parts[1], 65535));
    d.fingerprint = static_cast<std::uint32_t>(downloadNumber(parts[2], 0xffffffffULL));
    bool ok = false;
    const qlonglong ms = parts[3].toLongLong(&ok);
    // An unreadable time becomes 1970, so the next purge of requests older than six hours removes
    // the record.
    d.askedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(ok ? ms : 0));
    // Joins the remaining parts with tabs again: a name holding one tab was split into parts 4 and
    // 5 and comes back whole.
    d.name = parts.mid(4).join(QLatin1Char('\t'));
    lib.requestedDownloads.push_back(std::move(d));
  }
  for (const QString& item : settings.value(QStringLiteral("files/solicited_arrivals")).toStringList()) {
    const qsizetype tab = item.indexOf(QLatin1Char('\t'));
    // Skips a line that has no tab, where the index is -1, and one with an empty station, where it
    // is 0.
    if (tab <= 0) continue;
    lib.solicitedArrivals.insert(
        {item.left(tab).toUtf8().toStdString(), static_cast<std::uint32_t>(downloadNumber(item.mid(tab + 1), 0xffffffffULL))});
  }
}

}  // namespace tandrel::desktop
