// The shared library, asking side: this station asks another for its list
// on the running waveform, waits for the list to arrive as a file transfer,
// reads it and hands its text to the pages.

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "desktop/engine/engine_controller.h"
#include "desktop/engine/library_labels.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Asks another station for its shared-file list or for one listed file, and follows each request
// until something arrives or its time runs out. A request is first checked for refusal, then
// either held for its turn or sent on the running waveform, and only a sent one is entered in the
// books of library_. A list wait ends by arrival or by a timer; downloads are remembered in the
// settings, so an arrival can still be matched after a restart. Maps are keyed by the trimmed,
// lower-case call that askingKey makes.
constexpr auto kListingDeadline = std::chrono::seconds(900);
// 24 hours, counted from the asking. noteLibraryListingArrival tests this age, while the timer and
// libraryListingObjectExpected go by the deadline.
constexpr auto kListingArriving = std::chrono::seconds(86400);

// One spelling per station for every map here: " K1ABC " becomes "k1abc". A blank call becomes an
// empty key, which libraryAskRefusal turns away.
std::string askingKey(const QString& station) { return station.trimmed().toLower().toUtf8().toStdString(); }

QString askingText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The history record of a library ask: the '+' command with the reserved word.
SendRequest libraryAskRequest(const std::string& key, const std::string& text) {
  SendRequest request;
  request.destination = key;
  request.command = DirectedCommand::MailboxRead;
  request.filename = text;
  return request;
}

// Six hours, measured on the system clock because these records are saved and must keep their age
// across a restart.
constexpr auto kDownloadKept = std::chrono::seconds(21600);
// Fifteen minutes, measured on the steady clock, since unanswered fetches are not written to the
// settings.
constexpr auto kUnansweredKept = std::chrono::seconds(900);

// The last path component, backslashes read as slashes.
QString downloadName(const QString& name) {
  QString plain = name;
  plain.replace(QLatin1Char('\\'), QLatin1Char('/'));
  // "pub\maps\a.txt" gives "a.txt". Without a slash lastIndexOf gives -1, so mid(0) keeps the
  // whole name; a name ending in a slash gives an empty one.
  return plain.mid(plain.lastIndexOf(QLatin1Char('/')) + 1);
}

// An unsigned decimal that fits `limit`; 0 for anything else.
std::uint64_t downloadNumber(const QString& text, std::uint64_t limit) {
  bool ok = false;
  const qulonglong value = text.toULongLong(&ok);
  // "70000" with a limit of 65535 gives 0 instead of being cut to another number. The caller
  // cannot tell this 0 from a real zero.
  return ok && value <= limit ? value : 0;
}

}  // namespace

QString EngineController::libraryRouteRefusal(const QString& station, const QList<QString>& hops) const {
  return tr("Browsing shared files goes direct only — %1 can't carry it yet. To reach %2 through the relay, send the "
            "file as mail and let a custodian carry it.")
      .arg(hops.isEmpty() ? QString() : hops.front().trimmed().toUpper(), station.trimmed().toUpper());
}

// Three outcomes: nullopt lets the ask go on, a text is the reason to show, and an empty text
// refuses without a reason, so callers must not copy it over their refusal.
std::optional<QString> EngineController::libraryAskRefusal(const QString& station, const QList<QString>& hops) const {
  if (askingKey(station).empty()) return QString();
  if (const QString warning = axTransmitAddressWarning(station.trimmed().toUpper()); !warning.isEmpty()) {
    return warning;
  }
  // Shared folders are browsed direct only: a route given, or one standing for the station, is refused.
  if (!hops.isEmpty()) return libraryRouteRefusal(station, hops);
  // Catches a station that has relays set for it even though the caller gave no route; the first
  // relay is the one named in the message.
  if (const QStringList relays = standingRelaysFor(station); !relays.isEmpty()) {
    return libraryRouteRefusal(station, relays);
  }
  if (primaryKind() == 0) return tr("The radio is not running.");
  return std::nullopt;
}

// True means the request now waits for its turn and the caller must not send it; false means send
// it now.
bool EngineController::holdLibraryAsk(HeldTurnRequest held, const SendRequest& request) {
  // A request being released from the queue has had its wait, and holding it again here would put
  // it back instead of sending it.
  if (releasingHeldTurn) return false;
  // Filled in before the wait is looked up, because the lookup goes by these stations; the
  // transfers are refreshed first so it does not judge by old state.
  held.stations = turnStations(held.station, {});
  refreshTurnTransfers(now(), true);
  const std::optional<QString> wait = turnWaitFor(held.stations, nullptr);
  if (!wait) return false;
  holdForTurn(std::move(held), request, *wait);
  return true;
}

// Sends on the running waveform and gives the history row's id, or nullopt with the reason in
// refusal. On HX48 and AX1200 a rejected request still leaves a row marked failed, so the operator
// sees the attempt.
std::optional<QString> EngineController::sendLibraryAsk(const QString& station, const SendRequest& request, bool fetch,
                                                        const std::string& argument, std::uint64_t* reference,
                                                        QString* refusal) {
  const auto refuse = [refusal](const QString& text) -> std::optional<QString> {
    if (refusal) *refusal = text;
    return std::nullopt;
  };
  *reference = 0;
  const int kind = primaryKind();
  // This path takes its text from the request itself, so argument and fetch are not used and
  // reference stays 0.
  if (kind == 1) {
    const QString id = sendRequest(request);
    if (id.isEmpty()) return refuse(tr("The radio would not take the request."));
    return id;
  }
  if (kind == 4) {
    if (!primaryHxSession) return refuse(tr("The HX48 radio is not running."));
    rearmRuntimeTransmit();
    std::string error;
    const std::uint32_t id = primaryHxSession->send_station_action(
        askingKey(station), fetch ? StationActionKind::shared_file_fetch : StationActionKind::shared_files_list,
        argument, &error);
    // Recorded before the check for failure: an id of 0 means the session refused, and the row
    // then carries the error text.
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
  // The counter moves on even when the session rejects the action, so a number is not used twice.
  const std::uint64_t number = fileTransfers_.axRequestCounter++;
  transport::ax25::Ax25StationActionRequest action;
  action.destination = station.trimmed().toUpper().toStdString();
  action.action = fetch ? transport::ax25::Tdn2StationAction::shared_file_fetch
                        : transport::ax25::Tdn2StationAction::shared_files_list;
  action.payload.assign(argument.begin(), argument.end());
  // Keeps the low 32 bits, while request_id and the caller's reference hold the full number:
  // 4294967297 would travel as 1.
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

// True means the ask was sent or is held for its turn, false that it was refused.
bool EngineController::requestLibraryListing(const QString& station, const QList<QString>& hops, QString* refusal) {
  if (const std::optional<QString> refused = libraryAskRefusal(station, hops)) {
    if (refusal && !refused->isEmpty()) *refusal = *refused;
    return false;
  }
  const std::string key = askingKey(station);
  const SendRequest request = libraryAskRequest(key, "zvk-lib");
  HeldTurnRequest held;
  held.kind = 1;
  held.station = station.trimmed();
  // No list wait is opened for a held ask; the deadline must not start to run before the request
  // is really sent.
  if (holdLibraryAsk(std::move(held), request)) return true;
  std::uint64_t reference = 0;
  const std::optional<QString> row = sendLibraryAsk(station, request, false, {}, &reference, refusal);
  if (!row) return false;
  // Placed after the send, so a refused request leaves no wait behind.
  noteLibraryListingAsked(key);
  // Later requests to the station wait for its answer.
  openRequestTurn(*row, station.trimmed(), {}, DirectedCommand::MailboxRead, {});
  return true;
}

void EngineController::noteLibraryListingAsked(const std::string& station) {
  LibraryService& lib = *library_;
  const SteadyTime at = now();
  const int kind = primaryKind();
  // A second ask to the same station overwrites the first wait. Its new sequence number makes the
  // timer of the earlier ask find a mismatch and do nothing.
  LibraryService::ListingWait& wait = lib.listingWaits[station];
  wait.askedAt = at;
  wait.deadline = at + kListingDeadline;
  wait.sequence = lib.nextListingSequence++;
  // Kept so that a list arriving later over another bearer is not taken as the answer to this ask.
  wait.bearer = kind == 1 ? "fsq" : kind == 4 ? "hx48" : "ax1200";
  Q_EMIT libraryListingWaitChanged(askingText(station), true);
  armLibraryListingDeadline(station, wait.sequence,
                            static_cast<std::uint64_t>(std::chrono::milliseconds(kListingDeadline).count()));
}

// The timer has the controller as its context object and is dropped with it. Station and sequence
// are captured by value because the callback outlives this call.
void EngineController::armLibraryListingDeadline(const std::string& station, std::uint64_t sequence,
                                                 std::uint64_t delayMs) {
  QTimer::singleShot(std::chrono::milliseconds(delayMs), Qt::PreciseTimer, this,
                     [this, station, sequence] { handleLibraryListingDeadline(station, sequence, now()); });
}

// Gives 0 when the wait is gone or belongs to a newer ask, 1 with the milliseconds left when it is
// too early, and 2 when it is due.
std::pair<int, std::uint64_t> EngineController::checkLibraryListingDeadline(const std::string& station,
                                                                            std::uint64_t sequence,
                                                                            SteadyTime at) const {
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end() || it->second.sequence != sequence) return {0, 0};
  const SteadyTime due = it->second.deadline;
  if (at < due) {
    // Rounded up, so 0.4 ms left becomes 1 ms; rounding down would give a timer of 0 that fires
    // before the deadline again.
    return {1, static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(due - at).count())};
  }
  return {2, 0};
}

// Works from the deadline now stored, not the one the timer was set for: if it lies later, the
// timer is armed again for the rest.
void EngineController::handleLibraryListingDeadline(const std::string& station, std::uint64_t sequence,
                                                    SteadyTime at) {
  const auto [state, remaining] = checkLibraryListingDeadline(station, sequence, at);
  if (state == 1) armLibraryListingDeadline(station, sequence, remaining);
  if (state == 2) noteLibraryListingUndelivered(station, false);
}

// The signal goes out only if a wait was really removed, so pages do not see a wait end twice.
void EngineController::endLibraryListingWait(const std::string& station) {
  if (library_->listingWaits.erase(station) == 0) return;
  Q_EMIT libraryListingWaitChanged(askingText(station), false);
}

// Pages first see the wait end, then learn that the list did not come. transferFailed is false
// when the deadline passed and true when a transfer came but gave no usable list.
void EngineController::noteLibraryListingUndelivered(const std::string& station, bool transferFailed) {
  if (!library_->listingWaits.count(station)) return;
  endLibraryListingWait(station);
  Q_EMIT libraryListingUndelivered(askingText(station), transferFailed);
}

bool EngineController::libraryListingObjectExpected(const std::string& station, const std::string& bearer,
                                                    std::uint32_t transferId, SteadyTime at) const {
  Q_UNUSED(transferId);
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end() || it->second.bearer != mail_body_bearer(bearer)) return false;
  return at < it->second.deadline;
}

// An empty string stands for any failure: a file that cannot be opened, is over the size limit or
// lacks the header line.
QString EngineController::readLibraryListingFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > static_cast<qint64>(LibraryService::kListingLimit)) return {};
  // peek leaves the read position alone, so readAll below still includes the header. The longer
  // header form is 20 bytes, so 32 are enough.
  const QByteArray head = file.peek(32);
  if (!head.startsWith("ZVK-LIBRARY-LIST/1\n") && !head.startsWith("ZVK-LIBRARY-LIST/1\r\n")) return {};
  return QString::fromUtf8(file.readAll());
}

// True means the file was the awaited list and is dealt with, even if it failed; false leaves the
// file to the caller. The station must already be in key form, as it is looked up unchanged.
bool EngineController::noteLibraryListingArrival(const std::string& station, const std::string& bearer,
                                                 const std::string& name, const QString& path, bool completed) {
  if (!shared_folder_listing_filename(name)) return false;
  const auto it = library_->listingWaits.find(station);
  if (it == library_->listingWaits.end() || it->second.bearer != mail_body_bearer(bearer)) return false;
  if (it->second.askedAt + kListingArriving <= now()) return false;
  const QString text = completed ? readLibraryListingFile(path) : QString();
  // Covers an unfinished transfer and an unreadable file alike. The wait ends here, and the file
  // is left in place.
  if (text.isEmpty()) {
    noteLibraryListingUndelivered(station, true);
    return true;
  }
  // The list is handed over as text; its file is not kept.
  QFile::remove(path);
  library_->evidence.note_listing(station, std::chrono::system_clock::now());
  endLibraryListingWait(station);
  Q_EMIT libraryListingReceived(askingText(station), text);
  return true;
}

// --- Downloads of listed files ---

bool EngineController::requestLibraryFetch(const QString& station, std::uint16_t index, std::uint32_t fingerprint,
                                           QString* refusal, const QString& name) {
  // A download has no route of its own: it always goes direct.
  if (const std::optional<QString> refused = libraryAskRefusal(station, {})) {
    // An empty refusal is not copied, so the caller's text stays as it was.
    if (refusal && !refused->isEmpty()) *refusal = *refused;
    return false;
  }
  const std::string key = askingKey(station);
  const std::string fetch = transport::encode_library_fetch(index, fingerprint);
  // The bare word asks for the list; the word followed by the encoded index and fingerprint asks
  // for one file.
  const SendRequest request = libraryAskRequest(key, "zvk-lib " + fetch);
  HeldTurnRequest held;
  held.kind = 2;
  held.station = station.trimmed();
  // libraryFetchWaitingFor finds the held request by these fields, and the name has to be kept for
  // the bookkeeping after the release.
  held.entryIndex = index;
  held.fingerprint = fingerprint;
  held.fileName = name;
  if (holdLibraryAsk(std::move(held), request)) return true;
  std::uint64_t reference = 0;
  const std::optional<QString> row = sendLibraryAsk(station, request, true, fetch, &reference, refusal);
  if (!row) return false;
  // Reached only once the request was sent; a held one is booked when its release sends it.
  noteLibraryFetchAsked(key, index, fingerprint, reference, name);
  openRequestTurn(*row, station.trimmed(), {}, DirectedCommand::MailboxRead, {});
  return true;
}

void EngineController::noteLibraryFetchAsked(const std::string& station, std::uint16_t index,
                                             std::uint32_t fingerprint, std::uint64_t reference, const QString& name) {
  LibraryService& lib = *library_;
  // Loaded before the list is changed, because the save below writes the whole list and would
  // otherwise replace the stored entries with this one alone.
  loadRequestedDownloads();
  const auto wall = std::chrono::system_clock::now();
  auto& downloads = lib.requestedDownloads;
  std::erase_if(downloads, [&](const LibraryService::RequestedDownload& d) { return wall - d.askedAt > kDownloadKept; });
  QString plain = downloadName(name);
  for (auto it = downloads.begin(); it != downloads.end(); ++it) {
    if (it->station == station && it->index == index && it->fingerprint == fingerprint) {
      // A repeated request without a name takes over the name known from the earlier one; an
      // arrival is matched by name first.
      if (plain.isEmpty()) plain = it->name;
      downloads.erase(it);
      break;
    }
  }
  // New entries go to the back, so the front is the oldest. One is dropped when the list is full,
  // leaving room for the entry added next.
  if (downloads.size() > LibraryService::kMaxRequestedDownloads - 1) downloads.erase(downloads.begin());
  downloads.push_back({station, plain, index, fingerprint, wall});
  saveRequestedDownloads();
  const SteadyTime at = std::chrono::steady_clock::now();
  // A busy retry that waited for its turn keeps its mark: a second busy
  // answer is not retried again.
  const auto previous = lib.fetchAttempts.find(station);
  // The mark passes on only when a held request is being released and index and fingerprint are
  // the same; a fresh request by the operator starts unmarked.
  const bool retried = releasingHeldTurn && previous != lib.fetchAttempts.end() && previous->second.retried &&
                       previous->second.index == index && previous->second.fingerprint == fingerprint;
  lib.fetchAttempts[station] = {index, fingerprint, at, retried, reference};
  // A second book per station, oldest first, from which takeOldestUnansweredFetch draws. A
  // repeated request moves to the back instead of standing twice.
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

// Tells whether a file from this station was asked for, and uses up the matching request. The
// answer is kept per station and object, so asking again about the same object gives the same
// result.
bool EngineController::arrivalWasRequested(const std::string& station, std::uint32_t objectId, const QString& name) {
  LibraryService& lib = *library_;
  loadRequestedDownloads();
  const std::string key = askingKey(askingText(station));
  // Tested before any request is taken, or a second call for one object would use up a request
  // meant for another file.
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
  // No request has this name, so one whose name was not known is accepted from the same station;
  // the test is replaced as well, so the count below looks at nameless requests.
  if (found == downloads.end()) {
    matches = [&](const LibraryService::RequestedDownload& d) { return d.station == key && d.name.isEmpty(); };
    found = std::find_if(downloads.begin(), downloads.end(), matches);
  }
  if (found == downloads.end()) return false;
  // Counted before the erase. With exactly one candidate it is clear which request was met; with
  // two or more, the unanswered fetches are left alone.
  const auto count = std::count_if(downloads.begin(), downloads.end(), matches);
  // Copied, because erase invalidates the iterator and the index and fingerprint are still needed.
  const LibraryService::RequestedDownload taken = *found;
  downloads.erase(found);
  if (count == 1) {
    if (const auto it = lib.unansweredFetches.find(key); it != lib.unansweredFetches.end()) {
      std::erase_if(it->second, [&](const LibraryService::UnansweredFetch& u) {
        // A fingerprint of 0 is not used as proof, since an unreadable stored number also loads as
        // 0.
        if (taken.fingerprint != 0 && u.index == taken.index && u.fingerprint == taken.fingerprint) return true;
        if (u.name.compare(plain, Qt::CaseInsensitive) != 0) return false;
        // An entry that matches by name only is removed unless a request with its index and
        // fingerprint is still open.
        return std::none_of(downloads.begin(), downloads.end(), [&](const LibraryService::RequestedDownload& d) {
          return d.station == key && d.index == u.index && d.fingerprint == u.fingerprint;
        });
      });
    }
  }
  if (lib.solicitedArrivals.size() > LibraryService::kMaxSolicitedArrivals - 1) lib.solicitedArrivals.clear();
  lib.solicitedArrivals.insert({key, objectId});
  saveRequestedDownloads();
  return true;
}

// nullopt means no such download is held. Otherwise the text names whom it waits for, with the
// first of its stations as the fallback, and it is empty if there is none.
std::optional<QString> EngineController::libraryFetchWaitingFor(const QString& station, std::uint16_t index,
                                                                std::uint32_t fingerprint) const {
  const QString key = station.trimmed().toLower();
  for (const HeldTurnRequest& held : heldTurnRequests) {
    if (held.kind != 2 || held.station.trimmed().toLower() != key || held.entryIndex != index ||
        held.fingerprint != fingerprint) {
      continue;
    }
    // Passes the held entry itself, unlike holdLibraryAsk, which passes null because its request
    // is not in the queue yet.
    if (const auto wait = turnWaitFor(held.stations, &held)) return wait;
    if (!held.stations.empty()) return askingText(held.stations.front()).toUpper();
    return QString();
  }
  return std::nullopt;
}

// Removes and gives the fetch asked longest ago, after dropping those older than 15 minutes. The
// entries stand in the order they were asked, so checking the front is enough.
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

void EngineController::saveRequestedDownloads() const {
  QStringList downloads;
  for (const LibraryService::RequestedDownload& d : library_->requestedDownloads) {
    // Five fields joined by tabs, with the name last because it may itself contain tabs: the
    // loader joins everything from the fifth field on back into the name.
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

void EngineController::loadRequestedDownloads() {
  LibraryService& lib = *library_;
  if (lib.requestedDownloadsLoaded) return;
  // Set before reading, so the settings are read once and later calls do not append the same
  // entries again.
  lib.requestedDownloadsLoaded = true;
  const AppSettings settings;
  for (const QString& item : settings.value(QStringLiteral("files/requested_downloads")).toStringList()) {
    const QStringList parts = item.split(QLatin1Char('\t'));
    if (parts.size() < 5 || parts[0].isEmpty()) continue;
    LibraryService::RequestedDownload d;
    d.station = parts[0].toUtf8().toStdString();
    // An entry number never exceeds 16 bits: a larger one is unreadable,
    // not another entry.
    d.index = static_cast<std::uint16_t>(downloadNumber(parts[1], 65535));
    d.fingerprint = static_cast<std::uint32_t>(downloadNumber(parts[2], 0xffffffffULL));
    bool ok = false;
    const qlonglong ms = parts[3].toLongLong(&ok);
    // An unreadable time becomes the epoch, so the entry counts as expired and goes at the next
    // sweep.
    d.askedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(ok ? ms : 0));
    d.name = parts.mid(4).join(QLatin1Char('\t'));
    lib.requestedDownloads.push_back(std::move(d));
  }
  for (const QString& item : settings.value(QStringLiteral("files/solicited_arrivals")).toStringList()) {
    const qsizetype tab = item.indexOf(QLatin1Char('\t'));
    // Skips an entry without a tab (-1) and one with an empty station (0).
    if (tab <= 0) continue;
    lib.solicitedArrivals.insert(
        {item.left(tab).toUtf8().toStdString(), static_cast<std::uint32_t>(downloadNumber(item.mid(tab + 1), 0xffffffffULL))});
  }
}

}  // namespace tandrel::desktop
