// Files: sending a file on the running waveform, and where received objects
// go (the receive stores, placement by kind, receipts that follow a file).

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QRegularExpression>

#include <algorithm>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/file_store.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/fsq/fsq_file_airtime.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/ax1200_wording.h"
#include "desktop/engine/words/ics213_form.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// Sends files and oversized mailbox notes on the waveform that is running, and decides where
// received files are kept. Outgoing work passes through sendZvkFile for FSQ and HX48 and through
// sendAxFile for AX1200; both return a transfer id, with 0 meaning refused and the reason in
// refusal. What they note in fileTransfers_ (source path, purpose, row id) is read again when the
// transfer's events arrive, so the labels, ids and absolute paths used as keys must match on both
// sides. Received files are found in the store by lower-case sender, transfer id and digest, and
// placeReceivedObject names the folder for awaited mail bodies and folder listings.
QString filesText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Lowers byte by byte. The lambda takes an unsigned char because tolower is undefined for negative
// values, which a plain char above 127 can be.
std::string filesLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The media type a transfer names for a file.
std::string fileMediaType(const QFileInfo& file) {
  // MatchDefault lets Qt look at the content as well as the name. The airtime estimate and the
  // real offer both call this, so they count the same type string.
  return QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchDefault).name().toStdString();
}

}  // namespace

// --- Sending ---

bool EngineController::zvkFileSendAvailable(QString* refusal) const {
  // The reason is written only when the caller passed a pointer; returning false lets each refusal
  // be a single return statement.
  const auto refuse = [refusal](const QString& text) {
    if (refusal) *refusal = text;
    return false;
  };
  // Kind 0 is no modem running, 1 is FSQ and 4 is HX48; the others fall to the default, where
  // sendZvkFile hands over to sendAxFile. The APRS refusal sits in the default branch, so it does
  // not hold back FSQ or HX48.
  switch (primaryKind()) {
    case 0:
      return refuse(tr("Start a modem to send files. Received and completed transfer history remains available while "
                       "stopped."));
    case 1: return true;
    case 4:
      if (impl_->primaryHxSession && impl_->primaryHxSession->files_available()) return true;
      return refuse(tr("The HX48 file service is not available."));
    default:
      if (radioConfig.aprsCoexistence) {
        return refuse(tr("APRS coexistence is active. Bulk file traffic is disabled to protect the shared APRS "
                         "channel."));
      }
      return true;
  }
}

std::uint64_t EngineController::sendReliableFile(const QString& destination, const QString& path, QString* refusal) {
  return primaryKind() == 4 ? sendZvkFile(destination, path, refusal) : sendAxFile(destination, path, refusal);
}

// Checks the transmitter and the service before it looks at the path, so a stopped radio is
// reported ahead of a missing file. An empty file is not refused here, while sendAxFile does
// refuse one.
std::uint64_t EngineController::sendZvkFile(const QString& destination, const QString& path, QString* refusal) {
  const auto refuse = [refusal](const QString& text) -> std::uint64_t {
    if (refusal) *refusal = text;
    return 0;
  };
  QString why;
  if (!transmitAllowed(&why)) return refuse(why);
  if (!zvkFileSendAvailable(&why)) return refuse(why);
  // The gate only asks for the peer's record when it is not known; it does not stop a file.
  if (radioConfig.technology == RadioTechnology::Fsq) capabilityGate(destination, CapabilityWaveform::fsq, 4, true);
  const int kind = primaryKind();
  if (kind == 4) {
    if (!impl_->primaryHxSession) return refuse(tr("HX48 is not running. Start the radio on HX48 and try again."));
    rearmRuntimeTransmit();
  } else if (kind == 1) {
    if (!engine()) return refuse(tr("The FSQ engine is not running."));
  } else {
    return sendAxFile(destination, path, refusal);
  }
  const QFileInfo file(path);
  if (!file.exists() || !file.isFile()) return refuse(tr("The file does not exist."));
  const QString absolute = file.absoluteFilePath();
  // The source is held by shared ownership, so whoever keeps it after this call can go on using it
  // when the local pointer is gone.
  auto source = std::make_shared<transport::ax25::ZvkAx25FileSourceAdapter>(
      std::make_shared<transport::ax25::FileSystemAx25FileSource>(fs_path(absolute)));
  const std::string mime = fileMediaType(file);
  const std::string name = file.fileName().toUtf8().toStdString();
  // The destination is lower-case here and in fsqFileAirtime, so the estimate is made for the same
  // name as the offer. sendAxFile uses upper case for its address instead.
  const std::string to = destination.trimmed().toLower().toStdString();
  std::string error;
  const std::uint64_t id = kind == 1 ? engine()->send_zvk_file(to, source, name, mime, &error)
                                     : impl_->primaryHxSession->send_file(to, source, name, mime, &error);
  if (id == 0) return refuse(filesText(error));
  // recordZvkFileEvent looks this path up by the same label and id when the transfer ends, then
  // erases it. With a different label there, the history record would lose its source path and a
  // staged note would stay on disk.
  fileTransfers_.noteOutgoingSource(kind == 1 ? QStringLiteral("zvk-fsq") : QStringLiteral("zvk-hx48"), id, absolute);
  fileTransfers_.rowsCache.reset();
  return id;
}

// Empty when FSQ is not the primary waveform, when its engine is missing, or when the engine
// itself reports no mode.
std::optional<FsqMode> EngineController::fsqPrimaryMode() const {
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  return fsq ? fsq->mode() : std::nullopt;
}

// Gives no estimate unless FSQ is running in a known mode and the path is a file with at least one
// byte.
std::optional<FsqFileAirtime> EngineController::fsqFileAirtime(const QString& destination, const QString& path) const {
  const std::optional<FsqMode> mode = fsqPrimaryMode();
  const QFileInfo file(path);
  if (!mode || !file.isFile() || file.size() <= 0) return std::nullopt;
  // Named as sendZvkFile names it in the offer.
  return fsq_file_airtime(*mode, static_cast<std::uint64_t>(file.size()), file.fileName().toUtf8().toStdString(),
                          fileMediaType(file), endpointFor(ReceiveSource::fsq).toLower().toStdString(),
                          destination.trimmed().toLower().toStdString());
}

// Refuses in a fixed order: session, APRS coexistence, address, file, quota. The file is handed to
// the session after all of these have passed, and a history row is written after the session has
// accepted it.
std::uint64_t EngineController::sendAxFile(const QString& destination, const QString& path, QString* refusal) {
  const auto refuse = [refusal](const QString& text) -> std::uint64_t {
    if (refusal) *refusal = text;
    return 0;
  };
  Ax25ApplicationSession* session = axSession();
  if (!session) return refuse(tr("Start AX1200 before sending a file."));
  if (radioConfig.aprsCoexistence) return refuse(tr("File transfer is disabled on the APRS coexistence profile."));
  rearmRuntimeTransmit();
  const QString to = destination.trimmed().toUpper();
  // The wording check comes before the parse so that an address it recognises gets its specific
  // warning instead of the general one about an invalid address.
  if (const QString warning = axTransmitAddressWarning(to); !warning.isEmpty()) return refuse(warning);
  link::ax25::Ax25Address address;
  if (!link::ax25::Ax25Address::parse(to.toStdString(), address)) {
    return refuse(tr("Enter a valid AX.25 destination address."));
  }
  const QFileInfo file(path);
  if (!file.exists() || !file.isFile() || file.size() <= 0) return refuse(tr("Choose a non-empty readable file."));
  // The setting is held between 1 and 4096 MiB. A setting of 0 counts as 1 MiB, so a file of
  // 1048576 bytes passes and one of 1048577 is refused; a setting of 10000 counts as 4096.
  const std::int64_t quotaMib = std::clamp<std::int64_t>(radioConfig.outgoingQuotaMib, 1, 4096);
  if (file.size() > quotaMib * 1048576) return refuse(tr("The file exceeds the configured outgoing quota."));
  // The counter must stay above 0: handleAxFileEvent takes request id 0 for an incoming file, and
  // callers here take 0 for a refusal. A submission the session turns down still uses up its
  // number, so gaps are normal.
  const std::uint64_t requestId = fileTransfers_.axRequestCounter++;
  transport::Ax25OutboundMetadata meta;
  meta.delivery = transport::Ax25DeliveryMode::verified;
  meta.message_id = requestId;
  meta.name = file.fileName().toUtf8().toStdString();
  meta.content_type = fileMediaType(file);
  auto source = std::make_shared<transport::ax25::FileSystemAx25FileSource>(fs_path(file.absoluteFilePath()));
  const transport::TransportTransmitResult result =
      session->submit_file_source(to.toStdString(), std::move(source), std::move(meta));
  if (result != transport::TransportTransmitResult::accepted) return refuse(fileTransmitError(result));
  // Written after acceptance, so a refused file leaves no queued row behind.
  recordAxFileRow(requestId, to, file, QString());
  return requestId;
}

QString EngineController::fileTransmitError(transport::TransportTransmitResult result) {
  using R = transport::TransportTransmitResult;
  // There is no default branch: a result not listed here gets the general text after the switch.
  switch (result) {
    case R::accepted: return {};
    case R::too_much_waiting:
      return tr("Keldrin could not queue this — too much is waiting to transmit. Try again in a minute.");
    case R::not_carried: return tr("That station can't take a file this way.");
    case R::invalid: return tr("This file or address can't be sent.");
    case R::too_large:
      return tr("The file is larger than this station or the other station allows, or its name is too long to send.");
    case R::link_not_ready: return tr("AX1200 is not ready to send. Check that the radio is running on AX1200.");
    case R::too_many_of_kind:
      return tr("Too many files are already waiting to go out on AX1200. Try again when some have been sent.");
  }
  return tr("AX1200 could not take the file.");
}

void EngineController::recordAxFileRow(std::uint64_t requestId, const QString& destination, const QFileInfo& file,
                                       const QString& sender) {
  SlotMessage row;
  row.slot = 0;
  ConversationMessage& m = row.message;
  // handleAxFileEvent builds this same string from the event's request id to find the row, so both
  // must change together. Request 7 gives the run prefix followed by "ax-file-tx-7".
  m.id = runIdPrefix + "ax-file-tx-" + std::to_string(requestId);
  m.source = (sender.isEmpty() ? localEndpoint() : sender).toStdString();
  m.dest = destination.toLower().toStdString();
  m.body = "Sending file: " + file.fileName().toUtf8().toStdString();
  m.timestamp = WallTime(std::chrono::milliseconds(seams_.wallClockMs()));
  m.delivery = DeliveryState::queued;
  // Mode 2 and presentation 4 are the values handleAxFileEvent sets again on each event it files;
  // the delivery state starts at 0 and moves to 3, 4 or 6 there.
  m.ax_delivery_mode = 2;
  m.ax_delivery_state = 0;
  m.ax_presentation = 4;
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.application_profile = 1;
  m.client_request_id = requestId;
  m.filename = file.fileName().toUtf8().toStdString();
  m.mime_type = fileMediaType(file);
  m.local_file_path = file.absoluteFilePath().toUtf8().toStdString();
  m.ax_file_size = static_cast<std::uint64_t>(std::max<qint64>(0, file.size()));
  m.delivery_detail = "Waiting for capability negotiation and channel access";
  // Copied before the row is moved into upsertAxMessage, because the moved-from message can no
  // longer be relied on for its id.
  const std::string id = m.id;
  upsertAxMessage(std::move(row), false);
  fileTransfers_.noteAxFileRow(requestId, id);
  // The session's delivery events find the row through the request id, as
  // they do a chat's: without it the row stays queued however far the
  // transfer gets, and never meets its stored record.
  noteAxRequestRow(requestId, id);
}

// The purpose is kept under the absolute path, the form stagedOutgoingPurpose asks with. Text that
// does not look like a form is filed as a mail body.
void EngineController::noteOutgoingFilePurpose(const QString& path, const QString& text) {
  fileTransfers_.notePurpose(QFileInfo(path).absoluteFilePath(),
                             Ics213::looksLikeForm(text) ? FilePurpose::Form : FilePurpose::MailBody);
}

FilePurpose EngineController::stagedOutgoingPurpose(const QString& path) const {
  return path.isEmpty() ? FilePurpose::NoPurpose : fileTransfers_.purposeOf(QFileInfo(path).absoluteFilePath());
}

namespace {

// Turns a note's title into a file name by replacing each character outside letters, digits, dot,
// underscore and hyphen. "Net log 7/3" becomes "Net_log_7_3", so the slash adds no folder level.
// An empty title becomes "note".
QString stagedNoteName(const QString& noteName) {
  static const QRegularExpression refused(QStringLiteral("[^A-Za-z0-9._-]"));
  QString base = noteName;
  base.replace(refused, QStringLiteral("_"));
  return base.isEmpty() ? QStringLiteral("note") : base;
}

}  // namespace

namespace {

// Stages a note as a file; empty when it could not be written.
QString stageNoteFile(FileTransferService& service, const QString& noteName, const QString& text, std::int64_t nowMs) {
  const QString folder = paths::internalStagingDir();
  QDir().mkpath(folder);
  const QString path = service.stagedNotePath(folder, stagedNoteName(noteName), nowMs);
  // The note goes out in its mailbox wrapping, which carries the title; a receiving station gets
  // title and text back with unwrapAxMailboxNote.
  const QByteArray content = wrapAxMailboxNote(noteName, text).toUtf8();
  QFile file(path);
  // A short write counts as a failure too. The file is closed before it is removed because Windows
  // does not delete a file this process still holds open.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
    file.close();
    QFile::remove(path);
    return {};
  }
  return path;
}

}  // namespace

QString EngineController::sendHxNoteAsFile(const QString& destination, const SendRequest& request,
                                           const QString& noteName) {
  return sendNoteAsFile(false, destination, request, noteName);
}

QString EngineController::sendAxNoteAsFile(const QString& destination, const SendRequest& request,
                                           const QString& noteName) {
  return sendNoteAsFile(true, destination, request, noteName);
}

// Stages the note, notes its purpose and sends it. An AX1200 success returns the id of the row
// sendAxFile wrote; an HX48 success returns an empty string, as no row is written here. A failure
// at any step ends in a failed action row for the original request, so the text is not lost from
// the history.
QString EngineController::sendNoteAsFile(bool ax, const QString& destination, const SendRequest& request,
                                         const QString& noteName) {
  const QString text = QString::fromStdString(request.text);
  const QString staged = stageNoteFile(fileTransfers_, noteName, text, seams_.wallClockMs());
  QString refusal;
  if (staged.isEmpty()) {
    refusal = tr("Could not stage the note for file transfer.");
  } else {
    // Noted before the send, so the purpose is already there when the transfer's events ask for
    // it. It is judged from the plain text, not from the wrapped content.
    noteOutgoingFilePurpose(staged, text);
    const std::uint64_t id = ax ? sendAxFile(destination, staged, &refusal) : sendZvkFile(destination, staged, &refusal);
    if (id != 0 && !ax) return {};
    if (id != 0) {
      const auto it = fileTransfers_.axFileRowIds.find(id);
      if (it == fileTransfers_.axFileRowIds.end()) return {};
      const std::string rowId = it->second;
      if (const SlotMessage* cached = historyRow(rowId)) {
        // The history row is read through a pointer to const, so the changes are made on a copy
        // that goes back under the same id. The note's own title replaces the staged file's name.
        SlotMessage row = *cached;
        row.message.filename = noteName.toUtf8().toStdString();
        row.message.delivery_detail =
            tr("Mailbox note \"%1\" (%2 bytes) — too large for a single action, so it is being sent by file "
               "transfer. It arrives in the other station's Inbox.")
                .arg(noteName)
                .arg(request.text.size())
                .toStdString();
        upsertAxMessage(std::move(row), false);
      }
      return filesText(rowId);
    }
    // Nothing was sent, so no transfer event will come to clean up: the purpose and the staged
    // file are dropped here.
    fileTransfers_.outgoingPurposes.erase(QFileInfo(staged).absoluteFilePath());
    retireStagedFile(staged);
  }
  const QString failure = refusal.isEmpty() ? tr("The file transfer could not be started.") : refusal;
  return ax ? recordAxActionRow(destination, request, 0, DeliveryState::failed, failure)
            : recordHxActionRow(destination, request, 0, DeliveryState::failed, failure);
}

// --- Placement ---

QString EngineController::receiveStoreRoot() const {
  const QString root = paths::internalTransfersDir();
  QDir().mkpath(root);
  QDir().mkpath(paths::incomingDir());
  return root;
}

transport::ax25::Ax25StoreLayout EngineController::receiveStoreLayout(const QString& bearer) const {
  transport::ax25::Ax25StoreLayout layout;
  layout.received_directory = fs_path(paths::incomingDir());
  layout.legacy_directory = layout.received_directory;
  layout.max_partials_per_sender = 8;
  // The callback can outlive the controller. The guarded pointer then reads as null and the
  // callback returns an empty path, the same answer placeReceivedObject gives for an ordinary
  // file.
  QPointer<const EngineController> self(this);
  const std::string tag = mail_body_bearer(bearer.toStdString());
  layout.directory_for = [self, tag](const transport::ax25::Ax25FileManifest& manifest) -> std::filesystem::path {
    return self ? self->placeReceivedObject(tag, manifest) : std::filesystem::path();
  };
  return layout;
}

// An awaited mail body is tested first, so it goes to the mail folder whatever its name. A listing
// needs both a listing's file name and a request by this station; an unrequested file with such a
// name is treated as an ordinary one.
std::filesystem::path EngineController::placeReceivedObject(const std::string& bearer,
                                                            const transport::ax25::Ax25FileManifest& manifest) const {
  const std::string sender = filesLower(manifest.sender);
  if (mailBodyAwaited(bearer, sender, manifest.transfer_id)) {
    QDir().mkpath(paths::internalMailDir());
    return fs_path(paths::internalMailDir());
  }
  if (shared_folder_listing_filename(manifest.name) &&
      libraryListingObjectExpected(sender, bearer, manifest.transfer_id, now())) {
    QDir().mkpath(paths::internalListingsDir());
    return fs_path(paths::internalListingsDir());
  }
  return {};
}

// Hex keeps different letter ids apart and free of characters a file name cannot hold: "a/b" gives
// "mail-612f62.bin".
QString EngineController::receivedAttachmentPath(const std::string& letterId) {
  return paths::incomingDir() + QStringLiteral("/mail-") +
         QString::fromLatin1(QByteArray(letterId.data(), static_cast<qsizetype>(letterId.size())).toHex()) +
         QStringLiteral(".bin");
}

// The older naming replaces other characters with an underscore, so different ids can share a
// name: "a/b" and "a_b" both give "mail-a_b.bin".
QString EngineController::legacyReceivedAttachmentPath(const std::string& letterId) {
  QString name;
  for (const char c : letterId) {
    const auto u = static_cast<unsigned char>(c);
    const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                      u == '_';
    name += kept ? QChar::fromLatin1(c) : QLatin1Char('_');
  }
  return paths::incomingDir() + QStringLiteral("/mail-") + name + QStringLiteral(".bin");
}

// Shows its notice at most once per settings store. The flag is set even when nothing was found,
// so files put into the old folders later are not announced.
void EngineController::noteLegacyReceiveFolders() {
  AppSettings settings;
  const QString key = QStringLiteral("files/legacy_folder_notice");
  if (settings.value(key, false).toBool()) return;
  QStringList found;
  for (const char* sub : {"fsq", "ax1200"}) {
    const QDir dir(paths::filesDir() + QLatin1Char('/') + QLatin1String(sub));
    // Hidden and system files count as content; a folder holding nothing but subfolders does not.
    if (dir.exists() && !dir.entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty()) {
      found << QDir::toNativeSeparators(dir.path());
    }
  }
  settings.setValue(key, true);
  settings.sync();
  if (found.isEmpty()) return;
  Q_EMIT mailActivity(QString(),
                      tr("Files received by earlier builds remain in %1. New files arrive in %2.")
                          .arg(found.join(QStringLiteral(", ")), QDir::toNativeSeparators(paths::incomingDir())),
                      ServiceNoticeBrief{});
}

// End-of-transfer code calls this with any source path, including a file the user picked. The
// folder test is what keeps that file from being deleted.
void EngineController::retireStagedFile(const QString& path) {
  if (path_is_under(path, paths::internalStagingDir())) QFile::remove(path);
}

// Removes a received file that has served its purpose, if possible through the store, so that its
// receipt remains. True means the file is gone from this path.
bool EngineController::consumeReceivedFile(const QString& path, const std::string& sender, std::uint32_t transferId) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return false;
  if (const auto prefix = fileTransfers_.digestOf(path)) {
    transport::ax25::FileSystemAx25TransferStore store(fs_path(receiveStoreRoot()), receiveStoreLayout({}));
    // The store's word is not enough: if the file is still there afterwards, the direct removal
    // below is tried.
    if (store.mark_consumed(filesLower(sender), transferId, *prefix) && !QFileInfo::exists(path)) {
      qInfo("internal files: consumed %s", qUtf8Printable(QDir::toNativeSeparators(path)));
      return true;
    }
  }
  // Without a receipt, only files under the internal folder are deleted; one in the user's
  // incoming folder stays and the result is false.
  if (path_is_under(path, paths::internalDir()) && QFile::remove(path)) {
    qInfo("internal files: consumed %s (no receipt)", qUtf8Printable(QDir::toNativeSeparators(path)));
    return true;
  }
  return false;
}

// True when the store has a completed entry for this sender, transfer id and digest. With no
// digest for the path the answer is false.
bool EngineController::receiptNames(const QString& path, const std::string& sender, std::uint32_t transferId) const {
  const auto prefix = fileTransfers_.digestOf(path);
  if (!prefix) return false;
  const transport::ax25::FileSystemAx25TransferStore store(fs_path(receiveStoreRoot()), receiveStoreLayout({}));
  transport::ax25::Ax25CompletedFile completed;
  return store.lookup_completed(filesLower(sender), transferId, *prefix, completed);
}

// Returns where the file now lies, or an empty string when it is missing or could not be moved.
// Callers must go on with the returned path, since the old one no longer holds the file after a
// move.
QString EngineController::relocateReceivedFile(const QString& path, const std::string& sender,
                                               std::uint32_t transferId, const QString& folder) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return {};
  // Both sides are made absolute and cleaned, so "in/" and "in" compare equal. A file already in
  // the folder keeps its path and the store is not touched.
  if (QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) == QDir::cleanPath(QFileInfo(path).absolutePath())) {
    return path;
  }
  const auto prefix = fileTransfers_.digestOf(path);
  if (!prefix) return {};
  transport::ax25::FileSystemAx25TransferStore store(fs_path(receiveStoreRoot()), receiveStoreLayout({}));
  transport::ax25::Ax25CompletedFile completed;
  if (!store.relocate_completed(filesLower(sender), transferId, *prefix, fs_path(folder), completed)) return {};
  // The store fills completed with the new location. UTF-16 carries names outside the local 8-bit
  // encoding unchanged.
  const QString moved = QString::fromStdU16String(completed.path.u16string());
  fileTransfers_.noteMoved(path, moved);
  return moved;
}

}  // namespace tandrel::desktop
