// The shared library, serving side: hosting the folder on every waveform's
// session, answering listing and fetch requests, the operator's approvals,
// the end of each serving and the give-back of listings a slow folder keeps
// waiting. The state is the library service's; these are its operations.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

using transport::FileLibraryEntry;
using transport::FileLibraryOutcome;

namespace {

// Serves the operator's shared folder to other stations. A request reloads the settings and is
// then decided by lib.files: a granted listing waits with a reserved file until the index refresh
// it asked for is delivered, while a granted fetch starts from the event loop or after the
// operator's approval. Each started transfer is entered in servings under its bearer and transfer
// number, and its end is matched by that pair. A grant that comes to nothing is still closed with
// transfer_started and transfer_finished. Queued work carries the epoch it was made in and is
// dropped once that no longer matches.
QString libraryText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string libraryUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// Stands in for a file name when a listing is reported to lib.files. In servings a listing is
// marked by an empty name instead.
const QString kFileListName = QStringLiteral("(file list)");

}  // namespace

// --- The sessions' host ---

Tdn2ActionStatus LibraryActionHost::library_list(std::string_view station, bool) {
  // The host passes its own session along, so the answer leaves on the session that asked. The
  // request does not count as an FSQ one, because the refusal goes back as a status and not as
  // text.
  return libraryOutcomeStatus(owner->answerLibraryListing(libraryText(station), session, false));
}

Tdn2ActionStatus LibraryActionHost::library_fetch(std::string_view station, bool, std::uint16_t index,
                                                  std::uint32_t fingerprint) {
  return libraryOutcomeStatus(owner->answerLibraryFetch(libraryText(station), index, fingerprint, false, nullptr, session));
}

// --- Hosting ---

void EngineController::installLibraryHost() {
  LibraryService& lib = *library_;
  // The host is made once and bound to the first session found, in the order FSQ, AX.25, HX48.
  // With none of them running it holds an empty reference, and sends then follow the primary
  // waveform.
  if (!lib.primaryHost) {
    SessionRef session;
    if (FsqEngine* fsq = engine()) {
      session = fsq;
    } else if (Ax25ApplicationSession* ax = axSession()) {
      session = ax;
    } else if (impl_->primaryHxSession) {
      session = impl_->primaryHxSession;
    }
    lib.primaryHost = std::make_unique<LibraryActionHost>(this, session);
  }
  // The sessions ask whether files are shared with a station in every
  // capability answer, long before a request makes the service read the
  // settings: it holds the saved sharing choices from the start.
  lib.files.set_config(libraryConfigFrom(SharedFilesSettings::load()));
  // The sessions keep this callback and run it for each question, so a later change of the sharing
  // choices counts without installing it again. It captures the controller, which must therefore
  // outlive those calls.
  const auto available = [this](std::string_view station) { return sharedFilesAvailableFor(libraryText(station)); };
  if (Ax25ApplicationSession* ax = axSession()) {
    ax->set_library_host(lib.primaryHost.get());
    ax->set_shared_files_available(available);
  }
  if (impl_->primaryHxSession) {
    impl_->primaryHxSession->set_station_action_library_host(lib.primaryHost.get());
    impl_->primaryHxSession->set_shared_files_available([available](const std::string& s) { return available(s); });
    impl_->primaryHxSession->set_host_heard_stations([this] { return hxHostHeardStations(); });
  }
}

// Each companion gets a host of its own, because a host carries the session its answers go to.
// Sharing the primary's host would send a companion's listing out on the wrong radio session.
void EngineController::installCompanionLibraryHosts() {
  LibraryService& lib = *library_;
  const auto available = [this](std::string_view station) { return sharedFilesAvailableFor(libraryText(station)); };
  if (impl_->companionAx1200Runtime) {
    Ax25ApplicationSession& session = impl_->companionAx1200Runtime->session();
    if (!lib.companionAxHost) lib.companionAxHost = std::make_unique<LibraryActionHost>(this, SessionRef(&session));
    session.set_library_host(lib.companionAxHost.get());
    session.set_shared_files_available(available);
  }
  if (impl_->companionHxSession) {
    if (!lib.companionHxHost) {
      lib.companionHxHost = std::make_unique<LibraryActionHost>(this, SessionRef(impl_->companionHxSession.get()));
    }
    impl_->companionHxSession->set_station_action_library_host(lib.companionHxHost.get());
    impl_->companionHxSession->set_shared_files_available([available](const std::string& s) { return available(s); });
    impl_->companionHxSession->set_host_heard_stations([this] { return hxHostHeardStations(); });
  }
}

namespace {

bool folderOfferedIn(const QSettings& settings) { return SharedFilesSettings::read(settings).advertisable(); }

}  // namespace

bool EngineController::sharedFolderOffered() const { return library_->folderOffered.get(folderOfferedIn); }

bool EngineController::sharedFolderOfferedHeldWhileWriting() const {
  return library_->folderOffered.getHeldWhileWriting(folderOfferedIn);
}

void EngineController::installLibraryEntryCheck() {
  // lib.files calls back through this hook to ask whether an indexed file still matches the one on
  // disk.
  library_->files.entry_check = [this](const FileLibraryEntry& entry) { return libraryEntryUnchanged(entry); };
}

// A file that has changed is refused at once, and a refresh is requested so that later requests
// see the new state.
bool EngineController::libraryEntryUnchanged(const FileLibraryEntry& entry) {
  if (libraryFileUnchanged(entry)) return true;
  library_->index.refresh();
  return false;
}

// Gives the index its source early, so the folder can be read before the first request. Nothing
// happens while the folder is not served, and the service's own folder and config are left for
// applyLibrarySettings().
void EngineController::primeLibraryIndex() {
  const SharedFilesSettings settings = SharedFilesSettings::load();
  if (!settings.served()) return;
  if (library_->index.set_source(settings.folder.trimmed(), settings.subfolders)) Q_EMIT libraryIndexChanged();
}

void EngineController::reloadLibrarySettings() {
  applyLibrarySettings(library_->sharedSettings.get(&SharedFilesSettings::read));
}

// The listing, fetch and refresh paths read the settings through here, while libraryApprove() uses
// reloadLibrarySettings(). The two differ only in how the cached settings are fetched.
void EngineController::reloadLibrarySettingsInTurn() {
  applyLibrarySettings(library_->sharedSettings.getHeldWhileWriting(&SharedFilesSettings::read));
}

// Brings the service in line with one set of settings: source, index, config, then the advertised
// flag of every FSQ and HX48 session present. The folder is trimmed before it is stored, so stray
// spaces do not look like a new source.
void EngineController::applyLibrarySettings(const SharedFilesSettings& settings) {
  LibraryService& lib = *library_;
  lib.folder = settings.folder.trimmed();
  lib.subfolders = settings.subfolders;
  if (lib.index.set_source(lib.folder, lib.subfolders)) Q_EMIT libraryIndexChanged();
  applyLibraryIndex();
  lib.files.set_config(libraryConfigFrom(settings));
  const bool advertised = libraryAdvertised(settings);
  if (FsqEngine* fsq = engine()) fsq->set_shared_files_advertised(advertised);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_shared_files_advertised(advertised);
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_shared_files_advertised(advertised);
  if (impl_->companionHxSession) impl_->companionHxSession->set_shared_files_advertised(advertised);
}

void EngineController::applyLibraryIndex() { library_->applyIndex(); }

// Repeats the index part of applyLibrarySettings() with the folder already held, without reading
// the settings.
void EngineController::syncLibraryIndex() {
  if (library_->index.set_source(library_->folder, library_->subfolders)) Q_EMIT libraryIndexChanged();
  applyLibraryIndex();
}

void EngineController::refreshLibraryIndex(std::chrono::seconds maxAge) {
  reloadLibrarySettingsInTurn();
  LibraryIndex& index = library_->index;
  // Without a folder there is nothing to read, and while an earlier refresh is still undelivered
  // another is not piled on top of it.
  if (index.source.isEmpty() || index.deliveredRefresh < index.requestedRefresh) return;
  // An index that has not been built is refreshed whatever maxAge says, and a maxAge of 0
  // refreshes any built one.
  if (!index.built || index.age() >= maxAge) index.refresh();
}

void EngineController::onLibraryIndexBuilt() {
  LibraryService& lib = *library_;
  // Applied before the waiting listings are written, because fillLibraryListingFile() takes its
  // text from lib.files. The other way round, stations would get the list as it was before the
  // refresh.
  applyLibraryIndex();
  for (LibraryService::AwaitingIndex& waiting : lib.takeCoveredListings()) {
    // This listing was queued before a reset, so its reserved file is removed and nothing is sent
    // or reported.
    if (waiting.epoch != lib.epoch) {
      QFile::remove(waiting.path);
      continue;
    }
    if (const auto id = fillLibraryListingFile(waiting.station, waiting.path, waiting.session)) {
      startLibraryListingSend(*id);
    }
  }
  // The queue has just become shorter, so the timer is set again for what is left, or stopped if
  // that is nothing.
  armLibraryListingGiveBack();
  Q_EMIT libraryIndexChanged();
}

void EngineController::noteLibraryScanProgress() { library_->noteScanProgress(); }

std::optional<int> EngineController::libraryOfferedCount() const { return library_->offeredCount(); }

void EngineController::resetLibraryService() {
  LibraryService& lib = *library_;
  libraryGiveBackTimer.stop();
  // The expired ids are announced so that open approval questions on the operator's screen can be
  // closed.
  const std::vector<std::uint64_t> expired = lib.reset();
  for (const std::uint64_t id : expired) Q_EMIT libraryApprovalExpired(id);
  // The stations are copied first, so that ending a wait may change listingWaits without upsetting
  // the loop.
  std::vector<std::string> waiting;
  for (const auto& [station, wait] : lib.listingWaits) waiting.push_back(station);
  for (const std::string& station : waiting) endLibraryListingWait(station);
  lib.retiredListingTransfers.clear();
  lib.listingTransfersOverflowed = false;
  lib.fetchAttempts.clear();
  lib.files.reset_transient_state();
}

// --- Listing requests ---

FileLibraryOutcome EngineController::answerLibraryListing(const QString& station, SessionRef session,
                                                          bool fsqRequest) {
  LibraryService& lib = *library_;
  reloadLibrarySettingsInTurn();
  // Granting would make one more listing file; past the bound the station
  // hears busy and asks again later.
  if (lib.files.config.enabled && lib.waitingListingsFull()) return FileLibraryOutcome::busy;
  const FileLibraryOutcome outcome =
      lib.files.request_listing(libraryUtf8(station), stationIsKnown(station), std::chrono::system_clock::now());
  // From here on the station holds a grant, and each later failure has to close it through
  // abandonLibraryListingGrant().
  if (outcome != FileLibraryOutcome::served) return outcome;
  const std::optional<QString> path = createLibraryListingFile(station);
  if (!path) return FileLibraryOutcome::transfer_failed;
  noteLibraryScanProgress();
  // The number of this refresh is stored with the listing, so it goes out only with an index at
  // least as new as the request. The flag kept beside it tells the give-back whether the station
  // needs a text reply.
  const std::uint64_t refresh = lib.index.refresh();
  lib.listingsAwaitingIndex.push_back({refresh, station, session, lib.epoch, *path, lib.clock(), fsqRequest});
  armLibraryListingGiveBack();
  return FileLibraryOutcome::served;
}

// Reserves an empty file now and fills it once the index is ready, so an unusable staging folder
// shows up while the request is being answered. On failure the grant is already closed when this
// returns nothing.
std::optional<QString> EngineController::createLibraryListingFile(const QString& station) {
  const QString folder = paths::internalStagingDir();
  if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
    abandonLibraryListingGrant(station, tr("the outgoing folder could not be created"));
    return std::nullopt;
  }
  QTemporaryFile file(folder + QStringLiteral("/zvk-library-XXXXXX.lst"));
  // The path has to outlive this object, so automatic removal is turned off. Whoever ends the
  // listing must then delete the file: the fill, the send, the give-back or
  // finishServedLibraryTransfer().
  file.setAutoRemove(false);
  if (!file.open()) {
    abandonLibraryListingGrant(station, tr("a temporary file could not be created (%1)").arg(file.errorString()));
    return std::nullopt;
  }
  const QString path = file.fileName();
  file.close();
  return path;
}

// Writes the current listing and queues it under a new id for startLibraryListingSend(). If the
// write fails, the file is removed and the grant closed before it returns nothing, so the caller
// has nothing to clean up.
std::optional<std::uint64_t> EngineController::fillLibraryListingFile(const QString& station, const QString& path,
                                                                      SessionRef session) {
  LibraryService& lib = *library_;
  std::size_t left = 0;
  const std::string text = libraryListingText(lib.files.listing(), LibraryService::kListingLimit, &left);
  lib.lastListingLeftOut = left;
  QFile file(path);
  bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  if (written) {
    written = file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
    // Buffered data may fail only when it is flushed, so a full disk can show up here after a
    // write that looked complete.
    written = file.flush() && written && file.error() == QFileDevice::NoError;
  }
  // Read before close(), which resets the error string.
  const QString error = file.errorString();
  file.close();
  if (!written) {
    QFile::remove(path);
    abandonLibraryListingGrant(station, tr("the temporary file could not be written (%1)").arg(error));
    return std::nullopt;
  }
  if (left > 0) {
    Q_EMIT mailActivity(station.trimmed().toLower(),
                        tr("Your shared-file list for %1 leaves out %n file(s): the whole list would be too long to "
                           "send.",
                           nullptr, static_cast<int>(std::min<std::size_t>(left, 65535)))
                            .arg(station.trimmed().toUpper()),
                        ServiceNoticeBrief{});
  }
  // text.size() is kept with the send, so the log can show a size when the end event brings no
  // byte count.
  const std::uint64_t id = lib.nextListingSendId++;
  lib.pendingListingSends.emplace(id, LibraryService::PendingSend{station.trimmed(), path, text.size(), session});
  return id;
}

namespace {

// The serving is keyed by the bearer that carries it, as its end event
// names it: the session's, or for no session the running waveform's, which
// is where the file then goes.
QString libraryServingKey(const LibrarySessionRef& session, int primary) {
  if (const QString key = libraryBearerKey(session); !key.isEmpty()) return key;
  switch (primary) {
    case 1: return QStringLiteral("zvk-fsq");
    case 2:
    case 3: return QStringLiteral("ax1200");
    case 4: return QStringLiteral("zvk-hx48");
    default: return {};
  }
}

}  // namespace

// A session that names no bearer leaves the choice to sendZvkFile(). In both branches a result of
// 0 means the transfer did not start.
std::uint64_t EngineController::sendLibraryFileOn(const QString& station, const QString& path, SessionRef session,
                                                  QString* error) {
  // The answer goes on the session the request came on, a companion's too.
  if (!libraryBearerKey(session).isEmpty()) return mail_->sendMailBodyOnSource(station, path, session, error);
  return sendZvkFile(station, path, error);
}

void EngineController::startLibraryListingSend(std::uint64_t id) {
  LibraryService& lib = *library_;
  const auto it = lib.pendingListingSends.find(id);
  if (it == lib.pendingListingSends.end()) return;
  const LibraryService::PendingSend send = it->second;
  // Taken out before sending, so a second call with the same id finds nothing and the list goes
  // out once. The copy above is needed because erasing ends the entry.
  lib.pendingListingSends.erase(it);
  const std::string key = libraryUtf8(send.station);
  // Reported before the send is tried, so a refusal can be closed below with transfer_finished
  // like any other end.
  lib.files.transfer_started(key);
  QString error;
  // A fileSender, when set, takes the place of the normal route and is not given the session.
  const std::uint64_t transfer = lib.fileSender ? lib.fileSender(send.station, send.path, &error)
                                                : sendLibraryFileOn(send.station, send.path, send.session, &error);
  const QString call = send.station.toUpper();
  if (transfer == 0) {
    QFile::remove(send.path);
    lib.files.transfer_finished(key, libraryUtf8(kFileListName), false, 0, std::chrono::system_clock::now());
    Q_EMIT mailActivity(send.station.toLower(),
                        tr("Could not send the shared-file list to %1: %2")
                            .arg(call, error.isEmpty() ? tr("the transfer was refused") : error),
                        ServiceNoticeBrief{});
    return;
  }
  // The empty name marks this serving as a listing, and the path is kept so the temporary file can
  // be deleted when the transfer ends. It has to stay on disk until then.
  lib.servings[{libraryServingKey(send.session, primaryKind()), transfer}] = LibraryService::Serving{send.station.toLower(), QString(), send.bytes, send.path};
  Q_EMIT mailActivity(send.station.toLower(), tr("Transmitting: sending our shared-file list to %1.").arg(call),
                      ServiceNoticeBrief{4, call});
}

// Starts and at once finishes a transfer that did not happen, which is how lib.files learns that
// the grant is used up. The operator is told why; the station hears nothing from here.
void EngineController::abandonLibraryListingGrant(const QString& station, const QString& reason) {
  LibraryService& lib = *library_;
  const std::string key = libraryUtf8(station);
  lib.files.transfer_started(key);
  lib.files.transfer_finished(key, libraryUtf8(kFileListName), false, 0, std::chrono::system_clock::now());
  Q_EMIT mailActivity(station.trimmed().toLower(),
                      tr("Could not prepare the shared-file list for %1: %2").arg(station.trimmed().toUpper(), reason),
                      ServiceNoticeBrief{});
}

void EngineController::handleFsqLibraryRequest(const std::string& station, const std::string& route,
                                               const std::string& argument, FsqEngine* fsq) {
  handleFsqLibraryRequest(libraryText(station), libraryText(route), libraryText(argument).trimmed(), fsq);
}

void EngineController::handleFsqLibraryRequest(const QString& station, const QString& relay, const QString& argument,
                                               FsqEngine* fsq) {
  // Nothing is answered, not even with a refusal, in net mode or while transmitting is not
  // allowed.
  if (netMode || !transmitAllowed()) return;
  if (station.trimmed().isEmpty()) return;
  if (!fsq) fsq = engine();
  const SessionRef session(fsq);
  // A request that came through a relay is refused before it is decoded, so it cannot use up a
  // grant or raise an approval question.
  if (!relay.trimmed().isEmpty()) {
    sendLibraryRefusal(station, relay, libraryRelayRefusalWords(), session);
    return;
  }
  FileLibraryOutcome outcome;
  // An empty argument asks for the listing. Anything else must decode to an index and a
  // fingerprint, and text that does not is answered as unreadable.
  if (!argument.isEmpty()) {
    const auto fetch = transport::decode_library_fetch(libraryUtf8(argument));
    if (!fetch) {
      sendLibraryRefusal(station, relay, libraryUnreadableRequestWords(), session);
      return;
    }
    outcome = answerLibraryFetch(station, fetch->first, fetch->second, true, nullptr, session);
  } else {
    outcome = answerLibraryListing(station, session, true);
  }
  // A granted request gets no text, since the file itself is the answer. An outcome that has no
  // words of its own also stays silent.
  if (outcome == FileLibraryOutcome::served) return;
  if (const QString words = libraryRefusalWords(outcome); !words.isEmpty()) {
    sendLibraryRefusal(station, relay, words, session);
  }
}

namespace {

SendRequest libraryRequest(const QString& station, const QString& relay, const QString& text) {
  SendRequest request;
  request.destination = station.trimmed().toLower().toStdString();
  request.text = text.toUtf8().toStdString();
  request.role = MessageRole::automatic;
  // Blank relay text leaves the route without hops, so the message goes direct.
  if (!relay.trimmed().isEmpty()) request.route.hops = {relay.trimmed().toLower().toStdString()};
  return request;
}

}  // namespace

void EngineController::sendLibraryRefusal(const QString& station, const QString& relay, const QString& text,
                                          SessionRef session) {
  LibraryService& lib = *library_;
  const QString key = station.trimmed().toLower();
  if (key.isEmpty() || text.isEmpty()) return;
  // mayRefuse() is asked once per refusal and after the empty checks, so a blank refusal does not
  // count against the station.
  if (!lib.mayRefuse(key, std::chrono::steady_clock::now())) return;
  // Index 1 of the session reference is the FSQ engine. Another kind, or a null pointer, falls
  // back to the primary engine.
  FsqEngine* fsq = session.index() == 1 ? std::get<1>(session) : nullptr;
  if (!fsq) fsq = engine();
  if (!fsq) return;
  fsq->session().enqueue_automatic(libraryRequest(station, relay, text), false);
}

// Unlike sendLibraryRefusal() this does not ask mayRefuse() and sends as an ordinary request, on
// the FSQ engine that asked or else by the normal route.
void EngineController::sendLibraryControlText(const QString& station, const QString& relay, const QString& text,
                                              SessionRef session) {
  if (station.trimmed().isEmpty() || text.isEmpty()) return;
  const SendRequest request = libraryRequest(station, relay, text);
  if (session.index() == 1 && std::get<1>(session)) {
    std::get<1>(session)->send(request);
  } else {
    sendRequest(request);
  }
}

// --- Fetch requests and approvals ---

FileLibraryOutcome EngineController::answerLibraryFetch(const QString& station, std::uint16_t index,
                                                        std::uint32_t fingerprint, bool fsqRequest,
                                                        FileLibraryEntry* entryOut, SessionRef session) {
  LibraryService& lib = *library_;
  reloadLibrarySettingsInTurn();
  transport::FileLibraryFetchDecision decision = lib.files.request_fetch(
      libraryUtf8(station), stationIsKnown(station), index, fingerprint, std::chrono::system_clock::now());
  // The caller gets the entry even when the outcome is a refusal, as long as one was found. With
  // no entry its variable is left untouched.
  if (entryOut) {
    if (!decision.entry) return decision.outcome;
    *entryOut = *decision.entry;
  }
  if (!decision.entry) return decision.outcome;
  const FileLibraryEntry entry = *decision.entry;
  if (decision.outcome == FileLibraryOutcome::served) {
    const std::uint64_t epoch = lib.epoch;
    // The send starts from the event loop, after this function has returned "served" to the
    // session that asked. A reset in between changes the epoch, and the send is then dropped.
    QTimer::singleShot(0, this, [this, station, entry, session, epoch] {
      if (library_->epoch == epoch) startLibraryFileSend(station, entry, session);
    });
    return FileLibraryOutcome::served;
  }
  if (decision.outcome == FileLibraryOutcome::approval_needed) {
    // Each approval is a question on the operator's screen: a bounded few.
    if (lib.approvals.size() >= LibraryService::kMaxApprovals) {
      // The question is not asked, so the request is closed as denied in lib.files, while the
      // station hears busy and may try again.
      lib.files.approval_denied(libraryUtf8(station), entry.name, std::chrono::system_clock::now());
      return FileLibraryOutcome::busy;
    }
    const std::uint64_t id = lib.nextApprovalId++;
    lib.approvals.emplace(id, LibraryService::Approval{station, entry, fsqRequest, session});
    Q_EMIT libraryApprovalRequested(station.toUpper(), libraryText(entry.name), entry.size, id);
    const int timeout = SharedFilesSettings::load().approvalTimeoutS;
    // The wait is at least 5 seconds: a saved 2 becomes 5, and 60 stays 60. The timer is not
    // cancelled by an answer; it checks the id instead, and ids come from a rising counter, so it
    // cannot hit a later question.
    QTimer::singleShot(std::chrono::seconds(std::max(5, timeout)), this, [this, id] {
      if (!library_->approvals.count(id)) return;
      expireLibraryApproval(id);
      Q_EMIT libraryApprovalExpired(id);
    });
    return FileLibraryOutcome::approval_needed;
  }
  return decision.outcome;
}

// An id that was answered or has expired is ignored. The settings are read again and
// approve_fetch() decides afresh, because the sharing choices or the file may have changed while
// the question was open.
void EngineController::libraryApprove(quint64 id) {
  LibraryService& lib = *library_;
  const auto it = lib.approvals.find(id);
  if (it == lib.approvals.end()) return;
  const LibraryService::Approval approval = it->second;
  lib.approvals.erase(it);
  reloadLibrarySettings();
  const transport::FileLibraryFetchDecision decision =
      lib.files.approve_fetch(libraryUtf8(approval.station), approval.entry, std::chrono::system_clock::now());
  if (decision.outcome == FileLibraryOutcome::served && decision.entry) {
    startLibraryFileSend(approval.station, *decision.entry, approval.session);
  }
}

void EngineController::libraryDeny(quint64 id) {
  LibraryService& lib = *library_;
  const auto it = lib.approvals.find(id);
  if (it == lib.approvals.end()) return;
  const LibraryService::Approval approval = it->second;
  lib.approvals.erase(it);
  lib.files.approval_denied(libraryUtf8(approval.station), approval.entry.name, std::chrono::system_clock::now());
  // Only a request that came as FSQ text gets its refusal as text.
  if (approval.fsqRequest) sendLibraryControlText(approval.station, QString(), libraryDeclinedWords(), approval.session);
}

// Closes the question as a denial in the log without telling the station. The timer in
// answerLibraryFetch() announces the expiry afterwards.
void EngineController::expireLibraryApproval(quint64 id) {
  LibraryService& lib = *library_;
  const auto it = lib.approvals.find(id);
  if (it == lib.approvals.end()) return;
  lib.files.approval_denied(libraryUtf8(it->second.station), it->second.entry.name, std::chrono::system_clock::now());
  lib.approvals.erase(it);
}

void EngineController::startLibraryFileSend(const QString& station, const FileLibraryEntry& entry, SessionRef session) {
  LibraryService& lib = *library_;
  const std::string key = libraryUtf8(station);
  lib.files.transfer_started(key);
  QString error;
  const QString name = libraryText(entry.name);
  const QString call = station.trimmed().toUpper();
  const std::uint64_t transfer = sendLibraryFileOn(station, libraryText(entry.path), session, &error);
  if (transfer == 0) {
    lib.files.transfer_finished(key, entry.name, false, 0, std::chrono::system_clock::now());
    Q_EMIT mailActivity(station.trimmed().toLower(),
                        tr("Could not send \"%1\" from your shared files to %2: %3")
                            .arg(name, call, error.isEmpty() ? tr("the transfer was refused") : error),
                        ServiceNoticeBrief{});
    return;
  }
  // No temporary path is stored, because this is the operator's own file and
  // finishServedLibraryTransfer() deletes whatever path it finds there.
  lib.servings[{libraryServingKey(session, primaryKind()), transfer}] =
      LibraryService::Serving{station.trimmed().toLower(), name, entry.size, QString()};
  Q_EMIT mailActivity(station.trimmed().toLower(),
                      tr("Transmitting: sending \"%1\" from your shared files to %2.").arg(name, call),
                      ServiceNoticeBrief{4, call});
}

void EngineController::finishServedLibraryTransfer(std::uint64_t transferId, bool reached, std::uint64_t bytes,
                                                   const QString& bearer) {
  LibraryService& lib = *library_;
  const auto it = lib.findServing(bearer, transferId);
  // Ends of transfers that the library did not start arrive here too and are passed over.
  if (it == lib.servings.end()) return;
  const LibraryService::Serving serving = it->second;
  lib.servings.erase(it);
  const bool listing = serving.name.isEmpty();
  // An end event may say "reached" with no byte count, and the size noted at the start is used
  // then: a 5000-byte file is logged as 5000. A failed transfer with 0 bytes stays at 0.
  lib.files.transfer_finished(libraryUtf8(serving.station), libraryUtf8(listing ? kFileListName : serving.name),
                              reached, reached && bytes == 0 ? serving.bytes : bytes,
                              std::chrono::system_clock::now());
  if (!serving.tempFile.isEmpty()) QFile::remove(serving.tempFile);
  const QString call = serving.station.toUpper();
  QString text;
  // A listing that arrived is not announced; a failed listing and both ends of a file are.
  if (listing && !reached) {
    text = tr("Your shared-file list did not reach %1 — they are still waiting for it.").arg(call);
  } else if (!listing) {
    text = reached ? tr("Shared file \"%1\" reached %2.").arg(serving.name, call)
                   : tr("\"%1\" from your shared files did not reach %2.").arg(serving.name, call);
  }
  if (!text.isEmpty()) Q_EMIT mailActivity(serving.station, text, ServiceNoticeBrief{});
}

// --- Give-back of listings a slow folder keeps waiting, and the audience ---

namespace {

// A listing is given up 12 minutes after it was queued, or after 2 minutes without scan progress.
// The notices in checkLibraryListingGiveBack() spell out 12 and 2, so they must be changed along
// with these.
constexpr auto kListingOverdue = std::chrono::seconds(720);
constexpr auto kListingStalled = std::chrono::seconds(120);

}  // namespace

void EngineController::armLibraryListingGiveBack() {
  LibraryService& lib = *library_;
  if (lib.listingsAwaitingIndex.empty()) {
    libraryGiveBackTimer.stop();
    return;
  }
  const auto now = lib.clock();
  // The check runs at least every 10 seconds even if nothing is due, because it also samples the
  // scan's progress.
  auto due = now + std::chrono::seconds(10);
  for (const LibraryService::AwaitingIndex& waiting : lib.listingsAwaitingIndex) {
    const auto q = waiting.queuedAt;
    // Queued at 0 s with progress last seen at 100 s, a listing is due at 220 s; at 215 s the
    // timer is set to 5 s. With progress at 650 s the 720 s limit comes first. Progress older than
    // the request does not shorten its wait.
    due = std::min(due, std::min(q + kListingOverdue, std::max(q, lib.lastScanProgressAt) + kListingStalled));
  }
  // Rounded up, so the timer does not fire a fraction early and find nothing due. A time already
  // past becomes 0.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  libraryGiveBackTimer.start(static_cast<int>(std::clamp<std::int64_t>(wait, 0, 10000)));
}

void EngineController::checkLibraryListingGiveBack() {
  LibraryService& lib = *library_;
  // Progress is noted before the limits are tested, so a scan that has moved since the last check
  // is not taken for stalled.
  lib.noteScanProgress();
  const auto now = lib.clock();
  std::vector<std::pair<LibraryService::AwaitingIndex, bool>> taken;
  std::vector<LibraryService::AwaitingIndex> kept;
  for (LibraryService::AwaitingIndex& waiting : lib.listingsAwaitingIndex) {
    const bool overdue = now - waiting.queuedAt >= kListingOverdue;
    const bool stalled = now - std::max(waiting.queuedAt, lib.lastScanProgressAt) >= kListingStalled;
    if (overdue || stalled) {
      // True means the folder was still making progress but took too long; when both limits have
      // passed it counts as stalled.
      taken.emplace_back(std::move(waiting), overdue && !stalled);
    } else {
      kept.push_back(std::move(waiting));
    }
  }
  // The queue is put back in order before any grant is closed, so the notices sent below meet a
  // consistent list.
  lib.listingsAwaitingIndex = std::move(kept);
  for (const auto& [waiting, slow] : taken) {
    QFile::remove(waiting.path);
    // After a reset the file still has to go, but the grant is no longer this epoch's to close.
    if (waiting.epoch != lib.epoch) continue;
    abandonLibraryListingGrant(
        waiting.station,
        slow ? tr("the shared folder took more than %1 minutes to read").arg(12)
             : tr("the shared folder stopped responding for more than %1 minutes — is it on a network drive that is "
                  "not answering?")
                   .arg(2));
    // Only a stalled FSQ request gets a text reply, and the transmit conditions are tested again
    // because they may have changed while it waited.
    if (waiting.fsqRequest && !slow && !netMode && transmitAllowed()) {
      sendLibraryRefusal(waiting.station, QString(), libraryRefusalWords(FileLibraryOutcome::transfer_failed),
                         waiting.session);
    }
  }
  armLibraryListingGiveBack();
}

bool EngineController::sharedFilesAvailableFor(const QString& station) const {
  // Uses the config held by the service and not the saved settings, so the answer is only as fresh
  // as the last set_config().
  const transport::FileLibraryConfig& config = library_->files.config;
  if (!config.enabled) return false;
  const QString key = station.trimmed().toLower();
  if (key.isEmpty()) return false;
  switch (config.audience) {
    case transport::FileLibraryAudience::everyone: return true;
    case transport::FileLibraryAudience::heard: return stationIsKnown(key);
    case transport::FileLibraryAudience::listed: {
      const std::string name = libraryUtf8(key);
      // The station is trimmed and lower-cased but the list entries are compared as they are, so
      // they must already be in that form to match.
      return std::find(config.allow_list.begin(), config.allow_list.end(), name) != config.allow_list.end();
    }
  }
  return false;
}

}  // namespace tandrel::desktop
