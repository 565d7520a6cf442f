/*
 * Carries custody mail between the mail store, object files on disk and the radio sessions. A
 * letter written here is stored first, with a long body saved as an object file, and then given to
 * the primary session, or by seedMailBearer when no radio ran at the time. Reports from a session
 * enter through handleMailEvent: inline bodies are filed at once, while a body that comes as a
 * file transfer waits in pending_ until settleMailBodyClaim matches it by waveform, station and
 * transfer id. Saves made while the pump runs may go through the background writer and end in
 * finishBodySave. A peer hears that a letter was taken once the store reports it on disk, and
 * sessionStill first checks that the session is still the one that asked.
 */
#include "desktop/engine/services/mail_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QTime>

#include <algorithm>

#include "core/ax25/file_store.h"
#include "core/ax25/sha256.h"
#include "core/ax25/tdn2_packet.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/hx48/hx48_envelope.h"
#include "core/runtimes/ax25_application_session.h"
#include "core/services/zvk_mail_protocol.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/file_transfer_service.h"
#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/engine/services/mail_file_readers.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/size_text.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/stores/mail/mail_compose.h"
#include "desktop/stores/mail/mailbox_folder.h"
#include "desktop/stores/memory/file_history_store.h"
#include "desktop/stores/memory/receipt_store.h"

namespace tandrel::desktop {

namespace {

// Looks the text up in the "mail" translation context. Literals passed through a variable, as in
// saveMailAttachmentCopy, must be marked with QT_TRANSLATE_NOOP in that same context, or the
// translation tools do not find them.
QString mtr(const char* text) { return QCoreApplication::translate("mail", text); }
// The explicit length keeps text after an embedded NUL, which a conversion from a bare char
// pointer would cut off.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string us(const QString& text) { return text.toUtf8().toStdString(); }
QString lowerTrim(const QString& text) { return text.trimmed().toLower(); }
QString lowerTrim(const std::string& text) { return qs(text).trimmed().toLower(); }
bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

QDateTime nowUtc() { return QDateTime::currentDateTimeUtc(); }

// Gives 16 lower-case hex digits for the 8 bytes. This is the form stored in a letter's
// body_digest, and digestOf turns it back.
QString hexOf(const transport::ZvkMailBodyDigest& digest) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), 8).toHex());
}

// QByteArray::fromHex skips characters that are not hex digits, so the decoded size alone proves
// little: 16 digits and a trailing space still decode to 8 bytes. The text length is therefore
// tested too, and those 17 characters are refused.
std::optional<transport::ZvkMailBodyDigest> digestOf(const QString& hex) {
  const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
  if (bytes.size() != 8 || hex.size() != 16) return std::nullopt;
  transport::ZvkMailBodyDigest out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Keeps the first 8 of the 32 SHA-256 bytes. mailObjectBinding makes the same cut, so a
// fingerprint announced with a letter can be compared directly with one taken from received bytes;
// both must change together.
transport::ZvkMailBodyDigest fingerprintOf(const QByteArray& bytes) {
  transport::ax25::Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
  const transport::ax25::Sha256Digest full = sha.finish();
  transport::ZvkMailBodyDigest out{};
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

transport::ZvkWallTime mailWallOf(const QDateTime& t) {
  return transport::ZvkWallTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// Calls `f` on the session inside a source, when there is one.
template <typename F>
void onSource(const MailEventSource& source, F&& f) {
  // The inner visit turns the empty alternative into a null monostate pointer, so that the outer
  // one deals with pointers throughout. `f` is compiled for each of the three session types and so
  // may use just what they have in common. With an empty source or a null pointer `f` does not run
  // and nothing reports it: callers that need a result set its default beforehand, as with `taken
  // = false`.
  std::visit(
      [&](auto* session) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(session)>, std::monostate*>) {
          if (session) f(*session);
        }
      },
      std::visit([](const auto& alt) -> std::variant<std::monostate*, FsqEngine*, Ax25ApplicationSession*,
                                                     hx48::Hx48ServiceSession*> {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return static_cast<std::monostate*>(nullptr);
        } else {
          return alt;
        }
      },
                 source));
}

// The variant's index is not enough to tell: sourceForLabel can return the FSQ alternative holding
// a null engine pointer. Running a probe through onSource counts just a pointer that is set.
bool hasSession(const MailEventSource& source) {
  bool any = false;
  onSource(source, [&](auto&) { any = true; });
  return any;
}

// What an offered body's letter announced of it: the claim its transfer settles.
MailService::PendingMailBody offeredMailBody(const transport::ZvkMailEvent& event) {
  // The origin and the recipient are lower-cased here because later checks compare them directly
  // with stored letters. A body kind of 2 means a file, the same number boundCustodyRecord writes
  // for outgoing letters; text has 1.
  MailService::PendingMailBody body;
  body.letterId = event.message_id;
  body.origin = lowerTrim(event.origin);
  body.finalRecipient = lowerTrim(event.final_recipient);
  body.sentMinute = event.sent_at_min;
  body.bodySize = event.body_size;
  body.fingerprint = event.body_digest;
  body.bodyIsFile = event.body_kind == 2;
  return body;
}

// What FSQ carries inside a custody message at most, at its fastest speed.
constexpr int kMailFsqInlineLimit = 768;

// The station a held letter's body object is bound to: the one it goes to
// next, so the carrier for a letter left with one.
QString seedBodyOwner(const MailMessage& letter, bool finished) {
  // The owner is part of the object id that mailObjectBinding computes, so the choice matters even
  // though the bytes stay the same. A letter for B with via C is bound to C; with no via, with via
  // equal to B, or once finished, it is bound to B.
  const QString owner = letter.final_recipient.toLower();
  if (!finished && !letter.via.isEmpty() && letter.via.toLower() != owner) return letter.via.toLower();
  return owner;
}

// The numbers follow the order of the alternatives in MailEventSource. Reordering that variant
// would change these labels and also the index tests in seedMailBearer. A null session pointer
// still gets its label, since the index tells the type and not whether something runs.
const char* sourceLabel(const MailEventSource& source) {
  switch (source.index()) {
    case 1: return "FSQ";
    case 2: return "AX1200";
    case 3: return "HX48";
    default: return "";
  }
}

}  // namespace

MailService::MailService(EngineController& hub) : hub_(hub) {}

// Opening the stores first is what allows the dereference on the next line, and lets the other
// methods call store() without preparing anything. The reference points at the hub's own store
// object.
MailStore& MailService::store() const {
  hub_.ensureServiceStores();
  return *hub_.mailStore;
}

// --- Sources and the mail waveform ---

MailEventSource MailService::sourceForLabel(const std::string& label) const {
  // Finds the session that serves a waveform: the primary radio's when it runs that waveform, else
  // the companion's. The result may hold a null pointer when that waveform is not running, so
  // callers go through onSource or hasSession. A label that mail_body_bearer maps to none of the
  // three keys gives the empty source.
  const std::string key = mail_body_bearer(label);
  if (key == "fsq") {
    if (hub_.primaryKind() == 1) return const_cast<EngineController&>(hub_).engine();
    return hub_.impl_->companionFsqEngine.get();
  }
  if (key == "ax1200") {
    // Kind 2 takes the primary session directly. For other kinds the companion runtime comes
    // first, and axSession() is the fallback when there is no companion, for instance under kind
    // 3, which mailWaveform also counts as AX1200.
    if (hub_.primaryKind() == 2) return const_cast<EngineController&>(hub_).axSession();
    if (hub_.impl_->companionAx1200Runtime) return &hub_.impl_->companionAx1200Runtime->session();
    return const_cast<EngineController&>(hub_).axSession();
  }
  if (key == "hx48") {
    return hub_.impl_->primaryHxSession ? hub_.impl_->primaryHxSession : hub_.impl_->companionHxSession.get();
  }
  return std::monostate{};
}

// The source that new letters and mail questions go to. A primary FSQ engine wins, then an AX1200
// session, then the primary HX48 session; companions are not considered for FSQ and HX48. With
// none of them the result is empty, and a hand-over through it counts as refused.
MailEventSource MailService::primarySource() const {
  auto& hub = const_cast<EngineController&>(hub_);
  if (hub.primaryKind() == 1 && hub.engine()) return hub.engine();
  if (hub.axSession()) return hub.axSession();
  if (hub.impl_->primaryHxSession) return hub.impl_->primaryHxSession;
  return std::monostate{};
}

// A letter stays with the waveform recorded in it. If that waveform is not running the source
// comes back without a session rather than falling back to the primary radio; the primary serves
// letters that record no waveform.
MailEventSource MailService::sourceForMessage(const std::string& id) const {
  const std::optional<MailMessage> letter = store().find(id);
  if (!letter) return std::monostate{};
  const QString transport = lowerTrim(letter->source_transport);
  if (!transport.isEmpty()) return sourceForLabel(us(transport));
  return primarySource();
}

bool MailService::stillRunning(const MailEventSource& source) const { return hasSession(source); }

// With a radio running its kind decides; otherwise the configured technology does. A letter
// written while the radio is off therefore gets the size limit of the waveform it is expected to
// leave on.
RadioTechnology MailService::mailWaveform() const {
  switch (hub_.primaryKind()) {
    case 1: return RadioTechnology::Fsq;
    case 2:
    case 3: return RadioTechnology::Ax1200;
    case 4: return RadioTechnology::Hx48;
    default: return hub_.radioConfig.technology;
  }
}

// These keys are stored in source_transport and also index lastMailAskAt_, so changing one would
// detach stored letters and the ask times from their waveform.
QString MailService::mailWaveformKey(RadioTechnology technology) {
  if (technology == RadioTechnology::Fsq) return QStringLiteral("fsq");
  if (technology == RadioTechnology::Hx48) return QStringLiteral("hx48");
  return QStringLiteral("ax1200");
}

void MailService::reportMailBodySend(const std::string& id, bool ok, const MailEventSource& source) const {
  onSource(source, [&](auto& session) {
    if (ok) {
      session.mail_body_send_completed(id);
    } else {
      session.mail_body_send_failed(id);
    }
  });
}

// Notes which waveform carried a letter that is still under way; settled letters and letters whose
// recipient is the custodian are left alone. A repeat on the same waveform returns false without a
// write, so retransmissions do not rewrite the store. The delivered event later copies this value
// into delivered_by.
bool MailService::recordMailTransmission(const std::string& id, const std::string& bearer) {
  std::optional<MailMessage> letter = store().find(id);
  if (!letter || !letter->custody_state.isEmpty()) return false;
  if (letter->final_recipient.toLower() == letter->custodian.toLower()) return false;
  // The waveform that carried it; the diagnostics name the speed profile.
  const std::string key = mail_body_bearer(bearer);
  const QString profile = key == "fsq" ? QStringLiteral("FSQ") : key == "hx48" ? QStringLiteral("HX48")
                                                                               : QStringLiteral("AX1200");
  if (profile == letter->transmitted_by) return false;
  letter->transmitted_by = profile;
  return store().upsert(*letter);
}

// Out-of-range settings are pulled to the nearest bound: 10 seconds becomes 30, and text that is
// no number reads as 0 and becomes 30 as well. The largest interval, 3600 s, is 3,600,000 ms and
// fits the 32-bit field. Retention is held between 1 hour and 8760 hours, which is 365 days.
MailService::MailTiming MailService::configuredMailTiming() const {
  AppSettings settings;
  MailTiming t;
  t.announceIntervalMs =
      static_cast<std::uint32_t>(std::clamp(settings.value("mail/announce_rate_s", 120).toInt(), 30, 3600)) * 1000u;
  t.retentionHours = static_cast<std::uint32_t>(std::clamp(settings.value("mail/retention_hours", 168).toInt(), 1, 8760));
  return t;
}

// --- Durable writes ---

bool MailService::durableWriteMayWait() const {
  // A sleep on the GUI thread holds up the 20 ms pump: while any radio runs
  // (receiving as much as transmitting) a refused step fails at once.
  if (hub_.pumpTimer.isActive()) return false;
  // A line whose state is unknown is treated like a keyed one: a sleep on this thread could hold
  // up the release of a transmitter that may be on the air.
  if (const PttController* ptt = hub_.pttController()) {
    if (ptt->keyed() || ptt->line_state_unknown()) return false;
  }
  if (hub_.owedReleaseKind != 0) return false;
  return !hub_.txArbiter.holder().has_value();
}

// The check is handed over as a function and not as a value, so that a radio started during the
// write is taken into account at the next wait. settleOffThread passes a function that always
// agrees, because the writer thread may sleep.
bool MailService::writeFileDurably(const QString& target, const QByteArray& bytes) const {
  return write_file_durably(target, bytes, durableFs_, [this] { return durableWriteMayWait(); });
}

// --- Letters and their objects ---

QString MailService::mailObjectPath(const std::string& id, const QString& name) const {
  // The folder name is the id in hex, so characters of a received id cannot act as path
  // separators: "A/1" becomes "412f31". An empty id, one over 64 bytes, or a missing store folder
  // gives an empty path, which callers must test. With `name` the path is simply built; without it
  // the object already in the folder is looked up.
  hub_.ensureServiceStores();
  if (id.empty() || id.size() > 64 || hub_.serviceStoreDir.isEmpty()) return {};
  const QString folder = hub_.serviceStoreDir + QStringLiteral("/mail_objects/") +
                         QString::fromLatin1(QByteArray(id.data(), static_cast<qsizetype>(id.size())).toHex());
  if (!name.isEmpty()) return folder + QLatin1Char('/') + name;
  // Letters do not record their object's file name, so the folder is asked for it. The listing is
  // unsorted and the first hit wins, which relies on one object per folder; writeMailObjectBytes
  // removes the former object for that reason. Names ending in ".new" are temporaries of a write.
  // An empty folder yields the default body name, a path that need not exist.
  const QDir dir(folder);
  for (const QString& file : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted)) {
    if (!file.endsWith(QLatin1String(".new"), Qt::CaseInsensitive)) return folder + QLatin1Char('/') + file;
  }
  return folder + QLatin1Char('/') + QLatin1String(kMailBodyObjectName);
}

MailService::MailObject MailService::mailObjectBinding(const QString& owner, const QByteArray& bytes,
                                                       const QString& name) {
  // Digest, size, owner and object name all enter the id. The same bytes for another station or
  // under another file name therefore count as another object, and a letter must be bound again
  // when its next station changes. The owner is trimmed and lower-cased first, so its spelling
  // does not matter.
  transport::ax25::Sha256 sha;
  sha.update({reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())});
  const transport::ax25::Sha256Digest digest = sha.finish();
  const QString objectName = name.isEmpty() ? QString::fromLatin1(kMailBodyObjectName) : name;
  MailObject object;
  object.objectId = transport::ax25::tdn2_transfer_identity(digest, static_cast<std::uint64_t>(bytes.size()),
                                                            us(lowerTrim(owner)), us(objectName));
  // Zero is reserved: an object_id of 0 marks a letter with an inline body, and a returned
  // MailObject with 0 means the write failed. A computed id of 0 is therefore moved to 1.
  if (object.objectId == 0) object.objectId = 1;
  object.size = static_cast<std::uint32_t>(bytes.size());
  std::copy_n(digest.begin(), 8, object.fingerprint.begin());
  return object;
}

MailService::MailObject MailService::writeMailObjectBytes(const std::string& id, const QString& owner,
                                                          const QByteArray& bytes, const QString& name) {
  // Returns the binding of the written object, or one with objectId 0 when the path or the write
  // failed. On a failed write the previous object is not removed, so a letter that refers to it
  // keeps its body.
  const QString objectName = name.isEmpty() ? QString::fromLatin1(kMailBodyObjectName) : name;
  const QString target = mailObjectPath(id, objectName);
  if (target.isEmpty()) return {};
  // The old object must be looked up before the write. Afterwards the folder may hold two files,
  // and the unsorted listing could return the new one, leaving the old one behind.
  const QString before = mailObjectPath(id, QString());
  if (!writeFileDurably(target, bytes)) return {};
  if (QFileInfo(before).fileName() != objectName) QFile::remove(before);
  return mailObjectBinding(owner, bytes, objectName);
}

// The letter refers to its object from now on, and this run knows the binding.
void MailService::bindLetterObject(MailMessage& letter, const MailObject& object) {
  // Changes the letter in memory and the map of this run, not the store. The caller has to save
  // the letter afterwards, or the binding is gone after a restart.
  letter.object_id = object.objectId;
  letter.body_size = object.size;
  letter.body_digest = hexOf(object.fingerprint);
  mailObjects_[letter.id] = object;
}

// The object's path serves just to find the letter's folder. The whole folder goes, with
// temporaries and whatever name the object had; a folder that does not exist is no error.
void MailService::removeMailObject(const std::string& id) {
  const QString path = mailObjectPath(id, QString());
  if (path.isEmpty()) return;
  QDir folder = QFileInfo(path).dir();
  if (folder.exists()) folder.removeRecursively();
}

QString MailService::mailAttachmentPath(const std::string& id) const {
  const std::optional<MailMessage> letter = store().find(id);
  return letter && letter->body_is_file ? letter->attachment_path : QString();
}

// Copies through QSaveFile, which writes beside the target and replaces it on commit. A failure at
// any step before that leaves an existing file at the target as it was. `error` may be null.
bool MailService::saveMailAttachmentCopy(const std::string& id, const QString& target, QString* error) const {
  const auto refuse = [error](const char* text) {
    if (error) *error = mtr(text);
    return false;
  };
  const std::optional<MailMessage> letter = store().find(id);
  if (!letter || !letter->body_is_file) return refuse(QT_TRANSLATE_NOOP("mail", "That letter has no attachment."));
  QFile in(letter->attachment_path);
  if (!in.open(QIODevice::ReadOnly)) return refuse(QT_TRANSLATE_NOOP("mail", "The attachment could not be read."));
  const QByteArray bytes = in.readAll();
  // readAll returns whatever it got when reading breaks off, without a separate error. Comparing
  // with the file size catches such a short read before a cut-off copy is saved.
  if (bytes.size() != in.size()) return refuse(QT_TRANSLATE_NOOP("mail", "The attachment could not be read in full."));
  QSaveFile out(target);
  // Unbuffered: a buffered write's failure would only come at the commit.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || out.write(bytes) != bytes.size() || !out.commit()) {
    return refuse(QT_TRANSLATE_NOOP("mail", "The attachment could not be saved there."));
  }
  return true;
}

transport::ZvkMailCustodyRecord MailService::boundCustodyRecord(const MailMessage& letter) const {
  // Builds what a session is told about a letter. The text goes along just for an inline letter;
  // with an object the session gets id, size and fingerprint, and asks for the bytes when it needs
  // them. Addresses are lower-cased, while the stored letter keeps its own spelling.
  transport::ZvkMailCustodyRecord r;
  r.message_id = letter.id;
  r.origin = us(letter.origin.toLower());
  r.final_recipient = us(letter.final_recipient.toLower());
  if (letter.object_id == 0) r.body = us(letter.body);
  r.object_id = letter.object_id;
  r.body_kind = letter.body_is_file ? 2 : 1;
  // A binding made in this run wins over the values stored in the letter. The stored pair is used
  // when the size is not zero and the digest decodes; failing that, size and digest stay at the
  // record's defaults.
  if (const auto it = mailObjects_.find(letter.id); it != mailObjects_.end()) {
    r.body_size = it->second.size;
    r.body_digest = it->second.fingerprint;
  } else if (const auto digest = digestOf(letter.body_digest); letter.body_size != 0 && digest) {
    r.body_size = letter.body_size;
    r.body_digest = *digest;
  }
  // Letters without a sent minute use the time they were received, in whole minutes since 1970:
  // 1,700,000,040 seconds give 28,333,334.
  r.sent_at_min = letter.sent_at_min > 0 ? static_cast<std::uint32_t>(letter.sent_at_min)
                                         : static_cast<std::uint32_t>(letter.received_at.toSecsSinceEpoch() / 60);
  if (letter.expires_at.isValid()) r.expires_at = mailWallOf(letter.expires_at);
  return r;
}

// The inline limits in bytes: 128 on AX1200, 256 on HX48, 768 on FSQ. seedMailBearer tests the
// same 128 and 256 when it hands letters over, so a change here must be made there as well.
MailService::LetterWaveform MailService::letterWaveform() const {
  const RadioTechnology t = mailWaveform();
  if (t == RadioTechnology::Ax1200) return {t, 128, QStringLiteral("AX1200")};
  if (t == RadioTechnology::Hx48) return {t, 256, QStringLiteral("HX48")};
  return {RadioTechnology::Fsq, kMailFsqInlineLimit, QStringLiteral("FSQ")};
}

// On FSQ an inline body goes out in one transmission, which the transmit
// ceiling cuts off past about two minutes: at the slower speeds a letter
// well under the inline limit would be announced and fetched but never
// delivered. Such a body travels as an object, by file transfer in parts.
bool MailService::inlineDeliveryFits(const MailMessage& letter, const QByteArray& utf8) const {
  // On AX1200 and HX48 the byte limit alone decides; the time on the air is judged for FSQ, at the
  // configured speed.
  if (letterWaveform().technology != RadioTechnology::Fsq) return true;
  return fsqInlineFits(letter, utf8, hub_.radioConfig.fsqMode);
}

bool MailService::fsqInlineFits(const MailMessage& letter, const QByteArray& utf8, FsqMode mode) const {
  // Builds the delivery as it would go on the air and asks whether it fits one transmission at
  // `mode`, including the transmitter's lead and tail times. The speed is a parameter because
  // composeLetter judges by the configured one and recutForFsq by the one the engine runs.
  transport::ZvkMailDeliver deliver;
  deliver.message_id = letter.id;
  deliver.origin = us(letter.origin.toLower());
  deliver.final_recipient = us(letter.final_recipient.toLower());
  // A negative sent minute would turn into a huge unsigned number and lengthen the envelope; it is
  // counted as 0.
  deliver.sent_at_min = static_cast<std::uint32_t>(std::max(letter.sent_at_min, 0));
  deliver.body = utf8.toStdString();
  // When the encoder returns nothing, a filler of estimated length takes the envelope's place: a
  // body of 768 bytes counts as 768 * 7 / 4 + 80 = 1424 characters. Just the length of that filler
  // matters.
  const std::optional<std::string> envelope =
      transport::fsq_legacy::encode_zvk_mail_fsq(transport::ZvkMailMessage{deliver}, 4096);
  // The frame's own addressing and check characters ride along; a letter
  // the encoder would not take is counted at base-26's expansion.
  const std::string body = envelope ? *envelope : std::string(static_cast<std::size_t>(utf8.size()) * 7 / 4 + 80, 'a');
  const std::string frame = deliver.origin + ":00" + deliver.final_recipient + "# " + body + " ";
  const RadioConfig& config = hub_.radioConfig;
  const std::chrono::milliseconds lead(std::clamp(config.pttLeadMs, 0, 5000));
  const std::chrono::milliseconds tail(std::clamp(config.pttTailMs, 0, 5000));
  return fsq_fits_one_transmission(mode, frame, lead, tail);
}

// Builds, writes and stores a new letter held here (`via` empty) or left
// with a carrier; the hand-over to the session is the caller's.
std::optional<MailMessage> MailService::composeLetter(const QString& recipient, const QString& text,
                                                      const QString& via, const QString& owner, int* refusalKind,
                                                      QString* error) {
  // The order of the steps protects the store: size, addresses and carrier are checked first, then
  // the body object is written, and the letter's record comes last. A stored letter thus does not
  // refer to a body that was not yet saved. If saving the record fails, the object folder has no
  // owner and maintainMailService collects it later.
  const auto refuse = [error](const QString& sentence) -> std::optional<MailMessage> {
    if (error) *error = sentence;
    return std::nullopt;
  };
  const LetterWaveform w = letterWaveform();
  const QByteArray utf8 = text.trimmed().toUtf8();
  const auto n = static_cast<std::uint64_t>(utf8.size());
  if (n > kBodyCap) {
    return refuse(mtr("That letter is %1. Mail tops out at %2 — send it as a file instead, which is what the "
                      "recipient would receive anyway.")
                      .arg(size_text(n), size_text(kBodyCap)));
  }
  const QDateTime now = nowUtc();
  MailStore& mail = store();
  // The limit passed is the larger of the waveform's inline limit and the actual size, so a long
  // letter is not turned away for exceeding the inline limit: on FSQ 2000 bytes pass with 2000,
  // and 100 bytes pass with 768. The lambda lets a new id be checked against the ids already
  // stored.
  std::optional<MailMessage> letter = mailcompose::make_parked_mail(
      hub_.savedIdentity(), recipient, text, now, [&mail](const std::string& id) { return mail.contains(id); },
      error, std::max<std::uint64_t>(static_cast<std::uint64_t>(w.inlineLimit), n), w.name);
  if (!letter) return std::nullopt;
  if (!via.isEmpty()) {
    // `via` arrives trimmed and lower-cased from depositMail, so plain comparison with lower-cased
    // names is enough here.
    if (via == letter->final_recipient.toLower()) {
      return refuse(mtr("The recipient and the custodian are the same station — just send it to them."));
    }
    if (via == hub_.savedIdentity().toLower()) {
      return refuse(mtr("That is this station's own callsign — use New mail to hold it here."));
    }
  }
  letter->source_transport = mailWaveformKey(w.technology);
  letter->origin_kind = QStringLiteral("inbox");
  letter->sent_at_min = static_cast<std::int32_t>(now.toSecsSinceEpoch() / 60);
  letter->via = via;
  // Either reason makes the body an object: more bytes than the inline limit, or an FSQ
  // transmission that would last too long. A 700-byte letter is under the limit of 768 but still
  // becomes an object if the configured speed cannot send it in one go. The object is bound to the
  // carrier if there is one.
  if (static_cast<int>(n) > w.inlineLimit || !inlineDeliveryFits(*letter, utf8)) {
    const QString bodyOwner = via.isEmpty() ? letter->final_recipient : owner;
    const MailObject object = writeMailObjectBytes(letter->id, bodyOwner, utf8, QString());
    if (object.objectId == 0) return refuse(mtr("The letter's body could not be saved to disk — nothing was held."));
    bindLetterObject(*letter, object);
  }
  // Both the call's own answer and the state of the last save must be good before the letter may
  // reach a radio. Otherwise a letter could be announced that a restart would lose.
  if (!mail.upsertDurably(*letter) || !mail.lastSaveOk()) {
    if (refusalKind) *refusalKind = 1;
    return refuse(mtr("The letter could not be saved to disk — nothing was held."));
  }
  return letter;
}

QString MailService::parkMail(const QString& recipient, const QString& text, QString* error) {
  // Returns the id of the held letter, or an empty string with `error` filled. On AX1200 the
  // address is tested before anything is composed, so a refusal there leaves nothing on disk.
  hub_.ensureServiceStores();
  hub_.rearmRuntimeTransmit();
  if (letterWaveform().technology == RadioTechnology::Ax1200 && !ax25_addressable(recipient)) {
    const QString warning = hub_.axTransmitAddressWarning(recipient);
    if (error) *error = warning.isEmpty() ? mtr("Mail requires one AX1200 station address.") : warning;
    return {};
  }
  std::optional<MailMessage> letter = composeLetter(recipient, text, QString(), QString(), nullptr, error);
  if (!letter) return {};
  const QString name = letter->final_recipient.toUpper();
  // This wording stands when no radio is running. Otherwise handOver replaces it with the sentence
  // that mail_hold_for picks.
  QString notice = mtr("Held for %1. It goes out when the radio is started.").arg(name);
  std::optional<bool> nudged;
  if (!handOver(*letter, QString(), &notice, &nudged, error)) return {};
  // `nudged` has three states. Empty means that no announcement was attempted, and an empty
  // optional does not compare equal to false, so the notice from handOver stays. Just an attempted
  // and refused nudge changes the wording here.
  if (nudged == false) notice = mtr("Held for %1. It goes out when the mail service next runs.").arg(name);
  return announceHeld(*letter, notice);
}

// Gives a stored letter to the running session (none: it waits for the
// radio) and words how it is held; a refusal erases it again.
bool MailService::handOver(const MailMessage& letter, const QString& carrier, QString* notice,
                           std::optional<bool>* nudged, QString* error) {
  // Without a radio the letter simply stays in the store, and seedMailBearer hands it over when it
  // runs for a started radio. That counts as success.
  if (!hub_.running()) return true;
  const MailEventSource session = primarySource();
  // Starts as false, so a hub that runs without a primary mail session is treated like a session
  // that refused the letter.
  bool taken = false;
  onSource(session, [&](auto& s) {
    taken = carrier.isEmpty() ? s.park_mail(boundCustodyRecord(letter))
                              : s.deposit_mail(boundCustodyRecord(letter), us(carrier));
  });
  if (!taken) {
    store().erase(letter.id);
    if (error) *error = mtr("The radio refused the letter — nothing was held.");
    return false;
  }
  QString reason;
  // The yes or no is ignored on purpose of the flow: the letter is held in either case. The reason
  // text decides the wording and whether the letter is announced now.
  hub_.transmitAllowed(&reason);
  const MailHoldNote hold = mail_hold_for(hub_.netMode, reason, letter.final_recipient);
  *notice = hold.sentence;
  if (hold.announceNow) {
    // `nudged` is set just on this path, which is how the callers tell a refused announcement from
    // one that was not due.
    bool pushed = false;
    onSource(session, [&](auto& s) { pushed = s.nudge_mail(letter.id); });
    *nudged = pushed;
  }
  return true;
}

QString MailService::announceHeld(const MailMessage& letter, const QString& notice) {
  // The notice is stored before the snapshot and the signal go out, so whoever reads it in
  // response already finds the new text.
  lastMailNotice_ = notice;
  hub_.notifySnapshot();
  Q_EMIT hub_.mailActivity(letter.final_recipient, notice, ServiceNoticeBrief{});
  return qs(letter.id);
}

QString MailService::depositMail(const QString& recipient, const QString& custodian, const QString& text,
                                 QString* error) {
  // Works like parkMail, but names a second station that is asked to carry the letter. The carrier
  // is normalised once here, since it serves as `via`, as the owner of the body object and as the
  // address of the deposit.
  hub_.ensureServiceStores();
  hub_.rearmRuntimeTransmit();
  const QString carrier = lowerTrim(custodian);
  if (!transport::zvk_mail_callsign_valid(us(carrier))) {
    if (error) *error = mtr("“%1” is not a station that can hold mail.").arg(custodian.trimmed());
    return {};
  }
  if (letterWaveform().technology == RadioTechnology::Ax1200 &&
      (!ax25_addressable(recipient) || !ax25_addressable(carrier))) {
    // One warning is shown for two addresses. If the recipient can be addressed the trouble lies
    // with the carrier, so the carrier is the one described; otherwise it is the recipient.
    const QString warning = hub_.axTransmitAddressWarning(ax25_addressable(recipient) ? carrier : recipient);
    if (error) *error = warning.isEmpty() ? mtr("Mail requires AX1200 station addresses.") : warning;
    return {};
  }
  std::optional<MailMessage> letter = composeLetter(recipient, text, carrier, carrier, nullptr, error);
  if (!letter) return {};
  const QString name = letter->final_recipient.toUpper();
  const QString via = carrier.toUpper();
  QString notice = mtr("Held for %1. %2 is asked to carry it when the radio is started.").arg(name, via);
  std::optional<bool> nudged;
  if (!handOver(*letter, carrier, &notice, &nudged, error)) return {};
  // With `nudged` empty the hold sentence from handOver remains, for example when net mode keeps
  // the letter back. The two texts here cover the cases where an announcement was tried.
  if (nudged) {
    notice = *nudged ? mtr("Mail for %1 left with %2 to carry — asking them now.").arg(name, via)
                     : mtr("Held for %1. %2 is asked when the mail service next runs.").arg(name, via);
  }
  return announceHeld(*letter, notice);
}

QString MailService::depositAttachment(const QString& recipient, const QString& relay, const QFileInfo& file,
                                       const QByteArray& bytes, QString* error) {
  // Leaves a file with a carrier. The bytes go out as an object at any size, so the inline limit
  // does not matter; the letter's text is just a short description with name and size. Checks come
  // before the write, and the record is saved after the object, as in composeLetter.
  hub_.ensureServiceStores();
  const auto refuse = [error](const QString& sentence) {
    if (error) *error = sentence;
    return QString();
  };
  const QString carrier = lowerTrim(relay);
  const QString to = lowerTrim(recipient);
  if (!transport::zvk_mail_callsign_valid(us(carrier))) {
    return refuse(mtr("“%1” is not a station that can hold mail.").arg(relay.trimmed()));
  }
  if (carrier == to) return refuse(mtr("The recipient and the relay are the same station — just send it to them."));
  if (carrier == hub_.savedIdentity().toLower()) return refuse(mtr("That is this station's own callsign."));
  // Kilobytes are rounded up so that a small file does not show as 0: 1 byte gives 1 KB, 1024 give
  // 1 KB and 1025 give 2 KB.
  const QString text = QStringLiteral("%1 (%2 KB)").arg(file.fileName()).arg((bytes.size() + 1023) / 1024);
  const QDateTime now = nowUtc();
  MailStore& mail = store();
  // The limit of 768 applies to the description composed above, not to the file.
  std::optional<MailMessage> letter = mailcompose::make_parked_mail(
      hub_.savedIdentity(), recipient, text, now, [&mail](const std::string& id) { return mail.contains(id); },
      error, 768, QString());
  if (!letter) return {};
  letter->source_transport = mailWaveformKey(letterWaveform().technology);
  letter->origin_kind = QStringLiteral("inbox");
  letter->sent_at_min = static_cast<std::int32_t>(now.toSecsSinceEpoch() / 60);
  letter->via = carrier;
  letter->body_is_file = true;
  // This path names the user's own file. removeMailBackingFiles deletes an attachment just when
  // its path is one this program gives to received files, so purging the letter leaves the
  // original in place.
  letter->attachment_path = file.absoluteFilePath();
  // The object is a copy of the bytes under the letter's own folder. Later sends read that copy,
  // so changing or deleting the original file does not alter what the carrier receives.
  const MailObject object = writeMailObjectBytes(letter->id, carrier, bytes, mailAttachmentObjectName(file.fileName()));
  if (object.objectId == 0) return refuse(mtr("The file could not be staged for sending — nothing was held."));
  bindLetterObject(*letter, object);
  if (!mail.upsertDurably(*letter) || !mail.lastSaveOk()) {
    return refuse(mtr("The file could not be saved to disk — nothing was held."));
  }
  if (hub_.running()) {
    const MailEventSource session = primarySource();
    bool taken = false;
    onSource(session, [&](auto& s) { taken = s.deposit_mail(boundCustodyRecord(*letter), us(carrier)); });
    if (!taken) {
      mail.erase(letter->id);
      return refuse(mtr("The radio refused the file — nothing was held."));
    }
    onSource(session, [&](auto& s) { s.nudge_mail(letter->id); });
  }
  hub_.notifySnapshot();
  Q_EMIT hub_.mailActivity(letter->final_recipient,
                           mtr("“%1” left with %2 to carry to %3.")
                               .arg(file.fileName(), carrier.toUpper(), letter->final_recipient.toUpper()),
                           ServiceNoticeBrief{});
  return qs(letter->id);
}

// --- Mail events ---

bool MailService::mailLetterSaving(const std::string& id) const {
  // saving_ is keyed by transfer, not by letter, hence the search through the values. It lets a
  // second offer for the same letter be left to the save already under way.
  return std::any_of(saving_.begin(), saving_.end(), [&id](const auto& e) { return e.second == id; });
}

void MailService::noteFiledMailBody(const MailBodyKey& key) {
  // At the limit the whole set is dropped instead of its oldest entry, as it keeps no times. The
  // cost is that transfers filed before that are no longer recognised by mailBodyAwaited.
  if (filed_.size() >= kFiledBodyLimit) filed_.clear();
  filed_.insert(key);
}

bool MailService::mailBodyAwaited(const std::string& bearer, const std::string& station,
                                  std::uint32_t transferId) const {
  // A transfer belongs to mail in three stages: claimed by an offer, being written to disk, or
  // already filed. The last one keeps a repeated transfer recognisable after its claim is gone.
  // Waveform and station are normalised here just as they were when the key was stored.
  const MailBodyKey key{mail_body_bearer(bearer), us(lowerTrim(station)), transferId};
  return pending_.count(key) != 0 || saving_.count(key) != 0 || filed_.count(key) != 0;
}

void MailService::tellBodyRefused(const PendingMailBody& body, const MailEventSource& source) const {
  // Deposits and deliveries have different negative answers. A declined deposit carries object id
  // 0, since nothing was taken into custody; a failed delivery just names the letter.
  onSource(source, [&](auto& s) {
    if (body.deposited) {
      s.respond_mail_deposit(body.letterId, false, 0);
    } else {
      s.mail_body_transfer_failed(body.letterId);
    }
  });
}

// The air decides the keys: entries whose transfer never started within a
// day go, and past the bound the oldest claim is refused.
void MailService::notePending(const MailBodyKey& key, PendingMailBody body) {
  // Claims past their age are removed before the limit is tested, so that dead entries do not push
  // out a live one. No session is told about those; they are merely counted.
  const auto now = hub_.now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.notedAt >= kPendingBodyAge) {
      ++pendingDropped_;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // A repeated offer under a known key replaces its entry and does not add one, so it must not
  // cost another claim its place.
  if (pending_.count(key) == 0 && pending_.size() >= kPendingBodyLimit) {
    // The map is ordered by waveform, station and transfer id, not by age, so the oldest entry has
    // to be searched for.
    auto oldest = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.notedAt < oldest->second.notedAt) oldest = it;
    }
    qWarning("mail custody: too many bodies awaited; refusing the oldest claim on %s", oldest->second.letterId.c_str());
    // The refused claim may have come over another waveform than the new one. Its session is
    // therefore found from its own key.
    tellBodyRefused(oldest->second, sourceForLabel(std::get<0>(oldest->first)));
    pending_.erase(oldest);
    ++pendingDropped_;
  }
  body.notedAt = now;
  pending_[key] = std::move(body);
}

bool MailService::mailBodyMatchesBinding(const PendingMailBody& body, const QByteArray& bytes) const {
  // With no size announced there is nothing to compare. Otherwise both size and fingerprint must
  // agree; the size goes first because it needs no hashing and gives a clearer log line.
  if (body.bodySize == 0) return true;
  if (static_cast<std::uint64_t>(bytes.size()) != body.bodySize) {
    qWarning("mail custody: body for %s is %lld bytes, the letter said %u — refusing", body.letterId.c_str(),
             static_cast<long long>(bytes.size()), body.bodySize);
    return false;
  }
  if (fingerprintOf(bytes) != body.fingerprint) {
    qWarning("mail custody: body for %s is not the object the letter referred to — refusing rather than "
             "acknowledging somebody else's bytes",
             body.letterId.c_str());
    return false;
  }
  return true;
}

bool MailService::fileDeliveredBody(const PendingMailBody& body, const QString& path, const std::string& label,
                                    const std::string& peer, const MailEventSource& source,
                                    std::optional<bool> preWritten) {
  // Files a body meant for this station. `preWritten` is empty when this method has to write an
  // attachment itself, and carries the writer thread's result when that has already been done.
  // False tells the caller to refuse the body; true leaves the confirmation to the callback that
  // runs when the store knows whether the letter is on disk.
  MailStore& mail = store();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  if (file.size() > kBodyCap) {
    qWarning("mail custody: body object for %s is %lld bytes (cap %lld) — refusing, not acking", body.letterId.c_str(),
             static_cast<long long>(file.size()), static_cast<long long>(kBodyCap));
    return false;
  }
  const QByteArray bytes = file.readAll();
  if (bytes.size() != file.size() || !mailBodyMatchesBinding(body, bytes)) return false;
  const std::string lowerPeer = us(lowerTrim(peer));
  const std::uint64_t run = hub_.mailClaimGeneration;
  // The id is already stored. If that letter was delivered here, the peer evidently needs its
  // confirmation again and gets it without a second copy. If it is something else, such as a
  // letter held for another station, the body is refused and the stored letter stays.
  if (mail.contains(body.letterId)) {
    if (!letterDeliveredHere(body.letterId)) return false;
    // Confirmed once its line is on disk, also while that write is on its way.
    mail.whenHeld(body.letterId, [this, id = body.letterId, lowerPeer, source, label, run](bool held) {
      const MailEventSource now = sessionStill(source, label, run);
      onSource(now, [&](auto& s) {
        if (held) {
          s.mail_body_received(id, lowerPeer);
        } else {
          s.mail_body_transfer_failed(id);
        }
      });
    });
    return true;
  }
  MailMessage letter;
  letter.id = body.letterId;
  letter.origin = body.origin;
  letter.final_recipient =
      body.finalRecipient.isEmpty() ? hub_.receiveEndpointForBearer(qs(label)) : body.finalRecipient;
  // Custodian equal to recipient is the mark of a letter that has arrived. letterDeliveredHere
  // tests for it, and recordMailTransmission uses it to leave such letters alone.
  letter.custodian = letter.final_recipient;
  letter.sent_at_min = static_cast<std::int32_t>(body.sentMinute);
  // `via` is set when the station that sent the body is not the author, so it names the carrier. A
  // direct delivery leaves it empty.
  if (!lowerPeer.empty() && qs(lowerPeer) != body.origin) letter.via = qs(lowerPeer);
  if (body.bodyIsFile) {
    const QString target = EngineController::receivedAttachmentPath(body.letterId);
    // The parentheses choose between the writer thread's result and a write made now. Either way a
    // failed write ends here, before a record could point at a missing attachment.
    if (!(preWritten ? *preWritten : writeFileDurably(target, bytes))) return false;
    letter.body_is_file = true;
    letter.attachment_path = target;
    QString shown = mailAttachmentDisplayName(QFileInfo(path).fileName());
    if (shown.isEmpty()) shown = QFileInfo(target).fileName();
    letter.body = mtr("Attachment: %1 (%2 KB)").arg(shown).arg((bytes.size() + 1023) / 1024);
  } else {
    letter.body = QString::fromUtf8(bytes);
  }
  letter.received_at = nowUtc();
  letter.source_transport = qs(mail_body_bearer(label));
  letter.origin_kind = QStringLiteral("inbox");
  if (body.unsolicited) letter.assurance = 1;
  // The peer hears the body was received only once the letter is on disk;
  // a write that fails is refused to it (the window says why).
  return mail.upsertDurably(letter, [this, letter, lowerPeer, source, label, run](bool held) {
    const MailEventSource now = sessionStill(source, label, run);
    if (!held) {
      qWarning("mail custody: the letter %s could not be saved to disk — its body is refused", letter.id.c_str());
      onSource(now, [&](auto& s) { s.mail_body_transfer_failed(letter.id); });
      return;
    }
    // The receipt is noted before the peer is told. If the confirmation gets lost and the letter
    // is offered again, letterDeliveredHere finds the receipt, even if the letter itself has been
    // deleted meanwhile.
    hub_.receiptStore->record(letter.id, letter.received_at);
    onSource(now, [&](auto& s) { s.mail_body_received(letter.id, lowerPeer); });
    Q_EMIT hub_.mailActivity(letter.origin, mail_arrival_notice(letter.origin, letter.via),
                             ServiceNoticeBrief{3, letter.origin.toUpper()});
  });
}

bool MailService::fileDepositedBody(const PendingMailBody& body, const QString& path, const std::string& label,
                                    const MailEventSource& source, std::optional<bool> preWritten) {
  // Takes custody of a body for another station. The checks on bytes, expiry and duplicates run
  // again here although settleOffThread made some of them, because time has passed and the store
  // may have changed while the writer thread worked.
  MailStore& mail = store();
  const std::optional<QByteArray> bytes = readWhole(path, kBodyCap);
  if (!bytes || !mailBodyMatchesBinding(body, *bytes)) return false;
  const QDateTime now = nowUtc();
  // Expiry is compared in whole minutes, and the expiry minute itself already counts as too late.
  // Zero means that the sender set no limit.
  if (body.expiryMinute != 0 && body.expiryMinute <= static_cast<std::uint64_t>(now.toSecsSinceEpoch() / 60)) {
    qWarning("mail custody: the deposit of %s expired before its body arrived — declining", body.letterId.c_str());
    return false;
  }
  if (mail.contains(body.letterId)) {
    qWarning("mail custody: refusing to take custody of %s over a letter already stored under that id",
             body.letterId.c_str());
    return false;
  }
  // Asked before this method writes, so that a later failure does not delete a folder that already
  // held an object for this id.
  const bool existed = QFileInfo::exists(mailObjectPath(body.letterId, QString()));
  const QString shown = mailAttachmentDisplayName(QFileInfo(path).fileName());
  const QString objectName = depositObjectName(body, path);
  MailMessage letter;
  letter.id = body.letterId;
  letter.origin = body.origin;
  letter.final_recipient = body.finalRecipient;
  // Here custodian and recipient differ, which makes this a letter held for someone else and not
  // one that has arrived.
  letter.custodian = hub_.receiveEndpointForBearer(qs(label));
  letter.received_at = now;
  letter.sent_at_min = static_cast<std::int32_t>(body.sentMinute);
  letter.source_transport = qs(mail_body_bearer(label));
  letter.origin_kind = QStringLiteral("inbox");
  MailObject object;
  if (!preWritten) {
    // Bound to the final recipient, the station this one sends it to next. The sender had bound
    // the same bytes to the carrier, so the two object ids differ; the answer to the deposit
    // carries the id computed here.
    object = writeMailObjectBytes(letter.id, letter.final_recipient, *bytes, objectName);
  } else if (*preWritten) {
    // The writer thread put the object in place; a stale one of another name goes.
    const QString before = mailObjectPath(letter.id, QString());
    if (QFileInfo(before).fileName() != objectName) QFile::remove(before);
    object = mailObjectBinding(letter.final_recipient, *bytes, objectName);
  }
  // Covers three failures at once: a write that failed here, a writer thread that reported false,
  // in which case `object` was not filled, and an object path that could not be built.
  if (object.objectId == 0) {
    if (!existed) removeMailObject(letter.id);
    return false;
  }
  bindLetterObject(letter, object);
  letter.body_is_file = body.bodyIsFile;
  letter.body = body.bodyIsFile ? mtr("Attachment: %1 (%2 KB)").arg(shown).arg((bytes->size() + 1023) / 1024)
                                : QString::fromUtf8(*bytes);
  // The earlier of two dates counts. With the default retention of 168 hours and a sender's limit
  // two days away, the letter lapses after two days; a sender's limit of a month is cut to the 168
  // hours.
  letter.expires_at = now.addSecs(static_cast<qint64>(configuredMailTiming().retentionHours) * 3600);
  if (body.expiryMinute != 0) {
    const QDateTime lapse = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(body.expiryMinute) * 60, Qt::UTC);
    if (lapse < letter.expires_at) letter.expires_at = lapse;
  }
  // Custody is taken only once the letter is on disk.
  const std::uint64_t run = hub_.mailClaimGeneration;
  return mail.upsertDurably(letter, [this, letter, objectId = object.objectId, existed, source, label, run](bool held) {
    const MailEventSource now = sessionStill(source, label, run);
    if (!held) {
      qWarning("mail custody: the deposit of %s could not be saved to disk — declining", letter.id.c_str());
      if (!existed) removeMailObject(letter.id);
      onSource(now, [&](auto& s) { s.respond_mail_deposit(letter.id, false, 0); });
      return;
    }
    onSource(now, [&](auto& s) { s.respond_mail_deposit(letter.id, true, objectId); });
    Q_EMIT hub_.mailActivity(letter.origin,
                             mtr("Holding mail from %1 for %2.").arg(letter.origin.toUpper(), letter.final_recipient.toUpper()),
                             ServiceNoticeBrief{});
    hub_.notifySnapshot();
  });
}

std::optional<MailService::ReceivedBodyFile> MailService::receivedBodyFile(const std::string& waveformKey,
                                                                         const transport::ZvkMailEvent& event) const {
  // Looks for a transfer that finished before its offer was heard. Without a history store, or
  // with object id 0 for an inline body, there is nothing to look for.
  FileHistoryStore* history = hub_.fileHistoryStore.get();
  if (!history || event.object_id == 0) return std::nullopt;
  // The file side files the record under the station as the transfer named it.
  std::vector<std::string> stations{us(lowerTrim(event.peer))};
  // The name as given is tried after the lower-cased one, and just when they differ. For object 77
  // from "N0CALL" the ids are "zvkin-77-n0call" and then "zvkin-77-N0CALL".
  const std::string given = us(qs(event.peer).trimmed());
  if (given != stations.front()) stations.push_back(given);
  for (const std::string& station : stations) {
    const std::string id = "zvkin-" + std::to_string(event.object_id) + "-" + station;
    const std::optional<FileHistoryRecord> record = history->find(id);
    // The id alone does not prove enough: transfer numbers can repeat on another waveform, and a
    // record may outlive its file. So direction, status, waveform and the file itself are tested,
    // and a record that fails leads on to the next spelling.
    if (!record || !record->incoming || record->status != QLatin1String("completed") || record->published ||
        mail_body_bearer(us(record->transport)) != waveformKey || record->local_path.isEmpty() ||
        !QFileInfo(record->local_path).isFile()) {
      continue;
    }
    return ReceivedBodyFile{id, record->local_path};
  }
  return std::nullopt;
}

void MailService::fileReceivedBodyFile(const ReceivedBodyFile& file, const MailBodyKey& key) {
  // Runs after a body was filed from a transfer that had no claim. It marks the history record as
  // a mail body and notes the key as filed, so the transfer is recognised as mail from then on, as
  // if the claim had come first.
  hub_.fileHistoryStore->updatePurpose(file.recordId, FilePurpose::MailBody);
  hub_.fileRecordWritten();
  noteFiledMailBody(key);
  hub_.consumeReceivedFile(file.path, std::get<1>(key), std::get<2>(key));
}

bool MailService::settleMailBodyClaim(const MailBodyKey& key, const QString& path, const std::string& label,
                                      bool completed, const MailEventSource& source) {
  // Called when a transfer ends. The result is true just when the body was filed within this call;
  // it is false for a transfer nobody claimed, for a refused one, and also for one handed to the
  // writer thread, whose outcome follows in finishBodySave.
  const auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  // A copy, because the next line erases the entry it comes from. Removing the claim first also
  // means that a repeated end of the same transfer finds nothing to settle.
  const PendingMailBody body = it->second;
  pending_.erase(it);
  if (mailLetterSaving(body.letterId)) {
    qInfo("mail custody: a second claim on %s while its body is being saved - left to that save", body.letterId.c_str());
    return false;
  }
  // While the radio runs the 20 ms pump must not wait for syncs and retries:
  // a body that is written to disk is saved on the writer thread.
  if (completed && hub_.pumpTimer.isActive() && (body.deposited || body.bodyIsFile) &&
      settleOffThread(key, body, path, label, source)) {
    return false;
  }
  // Reached with the radio stopped, for a plain text delivery, whose body goes into the record and
  // needs no file, or when settleOffThread declined. In the last case the same checks run again
  // here and lead to a proper refusal.
  const bool filed = completed && (body.deposited ? fileDepositedBody(body, path, label, source, std::nullopt)
                                                  : fileDeliveredBody(body, path, label, std::get<1>(key), source,
                                                                      std::nullopt));
  return finishClaim(key, body, path, source, filed);
}

bool MailService::finishClaim(const MailBodyKey& key, const PendingMailBody& body, const QString& path,
                              const MailEventSource& source, bool filed) {
  // The common end of direct and background saves. A refused body gets its answer to the peer and
  // the received file is not consumed; a filed one is remembered, so that a repeat of the transfer
  // is still known as mail.
  if (!filed) {
    tellBodyRefused(body, source);
    return false;
  }
  noteFiledMailBody(key);
  hub_.consumeReceivedFile(path, std::get<1>(key), std::get<2>(key));
  hub_.notifySnapshot();
  return true;
}

QString MailService::depositObjectName(const PendingMailBody& body, const QString& path) {
  // settleOffThread chooses the file to write with this name and fileDepositedBody binds the
  // object under it. Since the name is part of the object id, both must get it from here. Text, or
  // a file whose name yields no display name, uses the default body name.
  const QString shown = mailAttachmentDisplayName(QFileInfo(path).fileName());
  return body.bodyIsFile && !shown.isEmpty() ? mailAttachmentObjectName(shown)
                                             : QString::fromLatin1(kMailBodyObjectName);
}

bool MailService::settleOffThread(const MailBodyKey& key, const PendingMailBody& body, const QString& path,
                                  const std::string& label, const MailEventSource& source) {
  // Moves the disk write of a body off the GUI thread. Returning false has not changed anything
  // and sends the caller down the direct path, so a body that fails a check here is refused there
  // and not dropped silently.
  const std::optional<QByteArray> bytes = readWhole(path, kBodyCap);
  if (!bytes || !mailBodyMatchesBinding(body, *bytes)) return false;
  // A deposit for an id already stored must not overwrite that letter's object. The direct path
  // refuses it with a log line.
  if (body.deposited && store().contains(body.letterId)) return false;
  const QString target = body.deposited ? mailObjectPath(body.letterId, depositObjectName(body, path))
                                        : EngineController::receivedAttachmentPath(body.letterId);
  if (target.isEmpty()) return false;
  const std::uint64_t sequence = ++mailBodyJobSequence_;
  // The running number keeps the job keys of two saves apart even when they write the same target.
  const std::string jobKey = "mail-body:" + us(target) + "#" + std::to_string(sequence);
  // The job works on copies of the file functions, the path and the bytes, so the writer thread
  // does not reach into this service while the GUI thread uses it.
  const transport::ax25::Ax25DurableFs fs = durableFs_;
  auto save = std::make_shared<BodySave>();
  save->key = key;
  save->body = body;
  save->path = path;
  save->label = label;
  save->source = source;
  save->folder = hub_.serviceStoreDir;
  save->run = hub_.mailClaimGeneration;
  const QByteArray data = *bytes;
  const bool taken = hub_.backgroundWriter.submit(
      jobKey,
      [target, data, fs, save] {
        const bool written = write_file_durably(target, data, fs, [] { return true; });
        // Kept beside the returned value because settleBodySavesInFlight may need the result
        // before the completion has come through the event loop. It is atomic since one thread
        // stores it and the other reads it.
        save->written.store(written ? 1 : 0);
        return written;
      },
      [this, save](bool written) { finishBodySave(*save, written); });
  if (!taken) return false;
  // Registering after the submit is early enough: the completion comes through the event loop of
  // this thread and cannot run before this method returns. A job that was not accepted leaves no
  // entry behind.
  saving_[key] = body.letterId;
  savesInFlight_[sequence] = save;
  save->sequence = sequence;
  return true;
}

void MailService::finishBodySave(BodySave& save, bool written) {
  // A save can be finished twice, once by settleBodySavesInFlight and again by its completion
  // arriving later. The flag makes the second call do nothing.
  if (save.settled) return;
  save.settled = true;
  // The caller holds the save: erasing it here does not end it.
  savesInFlight_.erase(save.sequence);
  // Taken out before the letter is filed, so that mailLetterSaving no longer reports the letter as
  // being saved once its fate is decided.
  saving_.erase(save.key);
  const PendingMailBody& body = save.body;
  // The stores now open are another profile's: the letter is not theirs.
  if (!save.folder.isEmpty() && save.folder != hub_.serviceStoreDir) {
    qWarning("mail custody: the profile changed while the body of %s was saved; not filing it here",
             body.letterId.c_str());
    return;
  }
  // A session of a radio run that has ended is not told anything.
  const MailEventSource now = sessionStill(save.source, save.label, save.run);
  // The result goes in as `preWritten`, so the file is not written again. The received file is
  // still read and checked once more, as the record's text and binding are made from its bytes.
  const bool filed = body.deposited
                         ? fileDepositedBody(body, save.path, save.label, now, written)
                         : fileDeliveredBody(body, save.path, save.label, std::get<1>(save.key), now, written);
  finishClaim(save.key, body, save.path, now, filed);
}

MailEventSource MailService::sessionStill(const MailEventSource& source, const std::string& label,
                                          std::uint64_t run) const {
  // Protects callbacks that run after a disk write. The run number is needed besides the pointer
  // comparison, because a session of a new run could be created at the address of the old one. An
  // empty result makes the following onSource call do nothing, so the letter is still filed but no
  // session is told.
  if (run != hub_.mailClaimGeneration || !hasSession(sourceForLabel(label)) || sourceForLabel(label) != source) {
    return std::monostate{};
  }
  return source;
}

// A stop files the saves still in flight: their completions come through
// the event loop, which a hub closing with the radio never reaches again.
void MailService::settleBodySavesInFlight() {
  if (savesInFlight_.empty()) return;
  // Waits for the writer thread, so that `written` holds the final result for the jobs below.
  hub_.backgroundWriter.drain();
  while (!savesInFlight_.empty()) {
    // A copy of the shared pointer, because finishBodySave erases the map entry while it still
    // uses the save. That erasure is also what brings the loop to its end.
    const std::shared_ptr<BodySave> save = savesInFlight_.begin()->second;
    finishBodySave(*save, save->written.load() == 1);
  }
}

std::uint64_t MailService::sendMailBodyOnSource(const QString& recipient, const QString& path,
                                                const MailEventSource& source, QString* refusal) {
  // Sends a body file on the waveform its letter belongs to and returns the transfer's number,
  // with 0 for a refusal explained in `refusal`. The primary session goes through the hub's
  // ordinary file sending; a companion session is served directly below, where the checks have to
  // be made by hand.
  const auto refuse = [refusal](const QString& text) -> std::uint64_t {
    if (refusal) *refusal = text;
    return 0;
  };
  // True when `source` is the primary session itself: the alternative must have the same type and
  // the pointer must be the same. A companion FSQ engine beside an AX1200 primary fails the type
  // test and goes on below.
  if (hasSession(source) && std::visit([&](auto* s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, std::monostate*>) {
          return false;
        } else {
          auto primary = primarySource();
          return std::holds_alternative<T>(primary) && std::get<T>(primary) == s;
        }
      },
                                       std::visit([](const auto& alt) -> std::variant<std::monostate*, FsqEngine*,
                                                                                       Ax25ApplicationSession*,
                                                                                       hx48::Hx48ServiceSession*> {
                                         using T = std::decay_t<decltype(alt)>;
                                         if constexpr (std::is_same_v<T, std::monostate>) {
                                           return static_cast<std::monostate*>(nullptr);
                                         } else {
                                           return alt;
                                         }
                                       },
                                                  source))) {
    return hub_.sendZvkFile(recipient, path, refusal);
  }
  QString why;
  if (!hub_.transmitAllowed(&why)) return refuse(why);
  const QFileInfo file(path);
  if (!file.exists() || !file.isFile() || file.size() <= 0) return refuse(mtr("The mail body file is missing or empty."));
  const std::string to = us(lowerTrim(recipient));
  const QString absolute = file.absoluteFilePath();
  auto reader = std::make_shared<transport::ax25::ZvkAx25FileSourceAdapter>(
      std::make_shared<transport::ax25::FileSystemAx25FileSource>(fs_path(absolute)));
  const std::string mime = QMimeDatabase().mimeTypeForFile(file, QMimeDatabase::MatchDefault).name().toStdString();
  const std::string name = us(file.fileName());
  std::string error;
  // get_if gives a pointer to the stored session pointer, so both are tested. A source of the
  // right type with a null session falls through to the last refusal.
  if (auto* const* fsq = std::get_if<FsqEngine*>(&source); fsq && *fsq) {
    const std::uint64_t id = (*fsq)->send_zvk_file(to, reader, name, mime, &error);
    if (id == 0) return refuse(qs(error));
    // The path is noted under the number the session gave out, so the outgoing transfer can be
    // traced back to its file.
    hub_.fileTransfers_.noteOutgoingSource(QStringLiteral("zvk-fsq"), id, absolute);
    return id;
  }
  if (auto* const* hx = std::get_if<hx48::Hx48ServiceSession*>(&source); hx && *hx) {
    if (!(*hx)->files_available()) return refuse(mtr("The HX48 file service is not available."));
    const std::uint64_t id = (*hx)->send_file(to, reader, name, mime, &error);
    if (id == 0) return refuse(qs(error));
    hub_.fileTransfers_.noteOutgoingSource(QStringLiteral("zvk-hx48"), id, absolute);
    return id;
  }
  if (auto* const* ax = std::get_if<Ax25ApplicationSession*>(&source); ax && *ax) {
    const RadioConfig& config = hub_.radioConfig;
    if (config.aprsCoexistence) return refuse(mtr("File transfer is disabled on the APRS coexistence profile."));
    const QString upper = recipient.trimmed().toUpper();
    if (!ax25_addressable(upper)) return refuse(mtr("The mail recipient has an invalid AX.25 address."));
    // The quota is set in MiB and kept between 1 and 4096: a setting of 0 allows 1,048,576 bytes.
    // The 64-bit type is needed, since 4096 MiB exceed 32 bits.
    const std::int64_t quota = std::clamp<std::int64_t>(config.outgoingQuotaMib, 1, 4096) * 1048576;
    if (file.size() > quota) return refuse(mtr("The mail body exceeds the configured outgoing quota."));
    // AX1200 transfers get their number here and not from the session. It is used up even if the
    // submit below is refused, so a number is not given to two requests.
    const std::uint64_t requestId = hub_.fileTransfers_.axRequestCounter++;
    transport::Ax25OutboundMetadata meta;
    meta.delivery = transport::Ax25DeliveryMode::verified;
    meta.message_id = requestId;
    meta.name = name;
    meta.content_type = mime;
    const transport::TransportTransmitResult result = (*ax)->submit_file_source(
        us(upper), std::make_shared<transport::ax25::FileSystemAx25FileSource>(fs_path(absolute)), std::move(meta));
    if (result != transport::TransportTransmitResult::accepted) {
      return refuse(EngineController::fileTransmitError(result));
    }
    hub_.recordAxFileRow(requestId, upper, file, lowerTrim(config.axSource));
    return requestId;
  }
  return refuse(mtr("The waveform that letter arrived on is not running."));
}

void MailService::stopLetterTextTransfer(const std::string& id) {
  // sending_ is keyed by transfer, so the letter is searched for by its id. The row id stored with
  // it is the handle for cancelling, and the first match ends the search.
  for (const auto& [key, sending] : sending_) {
    if (sending.letterId != id) continue;
    if (!sending.rowId.isEmpty()) hub_.cancelZvkFile(sending.rowId);
    return;
  }
}

std::uint64_t MailService::sendingBodyFor(const std::string& bearer, const std::string& station,
                                          std::uint32_t transferId, std::string* letterId) const {
  // The map's key holds the object id from the letter, while `transferId` is the number the send
  // was given. The match is therefore made on the row id, rebuilt here in the form the body-send
  // event stored: transfer 12 is "hxf-12" on HX48 and "zvk-12" on FSQ. The result is the transfer
  // number, or 0 when no letter's body is being sent under it.
  const std::string key = mail_body_bearer(bearer);
  const QString row = (key == "hx48" ? QStringLiteral("hxf-") : QStringLiteral("zvk-")) + QString::number(transferId);
  for (const auto& [k, sending] : sending_) {
    if (std::get<0>(k) == key && std::get<1>(k) == us(lowerTrim(station)) && sending.rowId == row) {
      if (letterId) *letterId = sending.letterId;
      return transferId;
    }
  }
  return 0;
}

bool MailService::handleMailEvent(const transport::ZvkMailEvent& event, const std::string& bearer,
                                  const MailEventSource& source) {
  // Applies one session event to the store, the object files and the claims. Events that depend on
  // a save answer the session from the store's callback and not from here, so the return value
  // says nothing about what the peer has been told.
  MailStore& mail = store();
  const QDateTime now = nowUtc();
  const QString label = qs(bearer);
  const std::string key = mail_body_bearer(bearer);
  const QString peer = lowerTrim(event.peer);
  // Keyed by the station the event came from, not by the letter's author, because the body's
  // transfer arrives from that station.
  const MailBodyKey bodyKey{key, us(peer), event.object_id};
  const std::string& id = event.message_id;
  const auto tell = [&source](auto&& f) { onSource(source, f); };
  const auto custody = [&](const char* state) { return mail.setCustodyState(id, QString::fromLatin1(state)); };
  const auto nameFor = [&]() {
    const std::optional<MailMessage> letter = mail.find(id);
    return letter && !letter->final_recipient.isEmpty() ? letter->final_recipient.toUpper() : peer.toUpper();
  };
  // The same letter may be known on two waveforms. A letter that names another waveform is not
  // touched by this event; one that names none is accepted from whichever reports it.
  const auto sameWaveform = [&](const MailMessage& letter) {
    return letter.source_transport.isEmpty() || mail_body_bearer(us(letter.source_transport)) == key;
  };
  const auto ownRecipient = [](const MailMessage& letter) {
    return letter.final_recipient.toLower() == letter.custodian.toLower();
  };
  switch (static_cast<int>(event.type)) {
    case 0: {
      // A letter delivered with its body inline. It is filed with this station as custodian; a
      // missing recipient is taken to be this station's address on that waveform.
      MailMessage letter;
      letter.id = id;
      letter.origin = lowerTrim(event.origin);
      letter.final_recipient = lowerTrim(event.final_recipient);
      if (letter.final_recipient.isEmpty()) letter.final_recipient = hub_.receiveEndpointForBearer(label);
      letter.custodian = hub_.receiveEndpointForBearer(label);
      if (!peer.isEmpty() && peer != letter.origin) letter.via = peer;
      letter.body = qs(event.body);
      letter.received_at = now;
      letter.sent_at_min = static_cast<std::int32_t>(event.sent_at_min);
      letter.source_transport = label;
      letter.received_on = label.toUpper();
      letter.origin_kind = QStringLiteral("inbox");
      const std::uint64_t run = hub_.mailClaimGeneration;
      if (mail.contains(id)) {
        // A replayed delivery files nothing new and is confirmed again, once
        // the letter is on disk.
        const bool here = letterDeliveredHere(id);
        mail.whenHeld(id, [this, id, here, source, bearer, run](bool held) {
          onSource(sessionStill(source, bearer, run), [&](auto& s) { s.confirm_mail_delivery(id, here && held); });
        });
        return false;
      }
      if (event.unsolicited) letter.assurance = 1;
      // Delivery is confirmed only once the letter is on disk.
      return mail.upsertDurably(letter, [this, letter, source, bearer, run](bool held) {
        const MailEventSource now = sessionStill(source, bearer, run);
        if (!held) {
          qWarning("mail custody: the letter %s could not be saved to disk — not confirmed", letter.id.c_str());
          onSource(now, [&](auto& s) { s.confirm_mail_delivery(letter.id, false); });
          return;
        }
        // As for file bodies, the receipt is recorded before the confirmation, so a repeat after a
        // lost confirmation is recognised.
        hub_.receiptStore->record(letter.id, letter.received_at);
        onSource(now, [&](auto& s) { s.confirm_mail_delivery(letter.id, true); });
        Q_EMIT hub_.mailActivity(letter.origin, mail_arrival_notice(letter.origin, letter.via),
                                 ServiceNoticeBrief{3, letter.origin.toUpper()});
      });
    }
    case 1: {
      // A letter offered with its body as a separate transfer. While an earlier copy is being
      // saved the offer is ignored, because that save will answer the peer itself.
      if (mailLetterSaving(id)) return false;
      if (event.body_size > kBodyCap) {
        qWarning("mail custody: %s offers a %u-byte body, past the %zu-byte cap — refusing before the transfer starts",
                 id.c_str(), event.body_size, static_cast<std::size_t>(kBodyCap));
        tell([&](auto& s) { s.mail_body_transfer_failed(id); });
        return false;
      }
      PendingMailBody body = offeredMailBody(event);
      body.unsolicited = event.unsolicited;
      // The letter is already here, so the body need not be filed again. The key is noted as
      // filed, so a transfer that comes anyway is still known as mail, and the peer is told at
      // once.
      if (letterDeliveredHere(id)) {
        noteFiledMailBody(bodyKey);
        tell([&](auto& s) { s.mail_body_received(id, us(peer)); });
        return false;
      }
      // The body's transfer may have ended before its offer was heard: then
      // it is filed from that file rather than fetched again.
      if (const std::optional<ReceivedBodyFile> got = receivedBodyFile(key, event)) {
        if (fileDeliveredBody(body, got->path, bearer, us(peer), source, std::nullopt)) {
          fileReceivedBodyFile(*got, bodyKey);
          return true;
        }
        tell([&](auto& s) { s.mail_body_transfer_failed(id); });
        return false;
      }
      // Nothing is stored yet. The claim waits until settleMailBodyClaim is called for the
      // transfer with the same key.
      notePending(bodyKey, std::move(body));
      return false;
    }
    case 4: hub_.receiptStore->record(id, now); return false;
    // The session asks for a letter's body to be sent. `n` stays 0 both when the object is missing
    // and when the send is refused; either way the session is told of the failure, so it does not
    // wait for a transfer that was not started.
    case 5: {
      const QString path = mailObjectPath(id, QString());
      QString error;
      std::uint64_t n = 0;
      if (!path.isEmpty() && QFileInfo::exists(path)) n = sendMailBodyOnSource(peer, path, source, &error);
      if (n == 0) {
        const QByteArray why = (path.isEmpty() || error.isEmpty() ? QStringLiteral("the body object is missing") : error).toUtf8();
        qWarning("mail custody: could not send file body for %s: %s", id.c_str(), why.constData());
        reportMailBodySend(id, false, source);
        return false;
      }
      // The row id must match the one the transfer list uses, because stopLetterTextTransfer
      // cancels by it and sendingBodyFor looks it up. AX1200 rows carry the prefix of this run, as
      // their request numbers come from a counter here.
      const QString row = key == "fsq"    ? QStringLiteral("zvk-%1").arg(n)
                          : key == "hx48" ? QStringLiteral("hxf-%1").arg(n)
                                          : qs(hub_.runIdPrefix) + QStringLiteral("ax-file-tx-%1").arg(n);
      sending_[bodyKey] = SendingMailBody{id, row};
      Q_EMIT hub_.mailActivity(peer, mtr("Sending the letter's body as a file transfer."),
                               ServiceNoticeBrief{1, peer.toUpper()});
      Q_EMIT hub_.mailDeliveryActivity(qs(id));
      return false;
    }
    case 6: {
      // Rebinds a letter that now goes to its final recipient. The owner is part of the object id,
      // so a body bound to a carrier needs a new id although its bytes are unchanged.
      const QString path = mailObjectPath(id, QString());
      QFile file(path);
      if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        qWarning("mail custody: %s needs rebinding but its body is gone — it stays held and unannounced rather than "
                 "referring to nothing",
                 id.c_str());
        return false;
      }
      const QByteArray bytes = file.readAll();
      const qint64 size = file.size();
      file.close();
      const MailObject binding = mailObjectBinding(lowerTrim(event.final_recipient), bytes, QFileInfo(path).fileName());
      const QString digest = hexOf(binding.fingerprint);
      std::optional<MailMessage> letter = mail.find(id);
      // Guards against sending altered bytes: a short read, or a size or digest that differs from
      // the stored letter, stops the rebinding. A letter with a recorded size of 0 has no earlier
      // values to compare with.
      if (bytes.size() != size || (letter && letter->body_size != 0 &&
                                   (letter->body_size != binding.size || !sameName(letter->body_digest, digest)))) {
        qWarning("mail custody: the body of %s no longer matches the letter — it stays held and unannounced rather "
                 "than delivering other bytes",
                 id.c_str());
        return false;
      }
      if (letter) {
        letter->object_id = binding.objectId;
        letter->body_size = binding.size;
        letter->body_digest = digest;
        // The new binding is for the recipient, so the carrier must go as well. Otherwise
        // seedBodyOwner would bind the body to the carrier again at the next start.
        letter->via.clear();
        // The session hears of the new binding once the letter holding it is on disk.
        const std::uint64_t run = hub_.mailClaimGeneration;
        mail.upsertDurably(*letter, [this, id, binding, source, bearer, run](bool held) {
          if (!held) {
            qWarning("mail custody: could not record the rebinding of %s — it stays held and unannounced until the "
                     "next start",
                     id.c_str());
            return;
          }
          // The map follows after the save too, so that boundCustodyRecord does not hand out a
          // binding that the stored letter lacks.
          mailObjects_[id] = binding;
          onSource(sessionStill(source, bearer, run),
                   [&](auto& s) { s.rebind_mail_body(id, binding.objectId, binding.size, binding.fingerprint); });
        });
        return true;
      }
      // No stored letter has this id, so there is no record to save first; the binding is kept for
      // this run and passed on directly.
      mailObjects_[id] = binding;
      tell([&](auto& s) { s.rebind_mail_body(id, binding.objectId, binding.size, binding.fingerprint); });
      return true;
    }
    case 7: {
      // The recipient has confirmed, so a body transfer still running for this letter is cancelled
      // before the notice goes out.
      stopLetterTextTransfer(id);
      QString text = mtr("Mail delivered — the recipient confirmed it.");
      ServiceNoticeBrief brief;
      if (std::optional<MailMessage> letter = mail.find(id)) {
        text = mtr("Delivered mail to %1 from %2 — %3.")
                   .arg(letter->final_recipient.toUpper(), letter->origin.toUpper(),
                        QTime::currentTime().toString(QStringLiteral("hh:mm")));
        brief = ServiceNoticeBrief{2, letter->final_recipient.toUpper()};
        // Must happen before custody("delivered") below: this step, like recordMailTransmission,
        // applies to letters whose custody state is still empty.
        if (letter->custody_state.isEmpty() && !ownRecipient(*letter) && !letter->transmitted_by.isEmpty()) {
          letter->delivered_by = letter->transmitted_by;
          mail.upsert(*letter);
        }
      }
      Q_EMIT hub_.mailActivity(peer, text, brief);
      // Unlike the expired and cancelled cases, the body object is kept. For a day seedMailBearer
      // still hands a directly delivered letter to a session, and bindForSeed needs its bytes for
      // that.
      return custody("delivered");
    }
    case 8: {
      // The letter's record stays with its new state while its body object goes, as an expired
      // letter is not sent again.
      removeMailObject(id);
      Q_EMIT hub_.mailActivity(peer, mtr("Mail for %1 expired undelivered.").arg(nameFor()), ServiceNoticeBrief{});
      return custody("expired");
    }
    case 9: removeMailObject(id); return custody("cancelled");
    case 10: {
      Q_EMIT hub_.mailActivity(peer,
                               QCoreApplication::translate("mail",
                                                           "Mail for %1 not delivered — no answer after %n tries. It "
                                                           "tries again when %1 is heard, or use Send now in Holding.",
                                                           nullptr, 3)
                                   .arg(nameFor()),
                               ServiceNoticeBrief{});
      return true;
    }
    case 11: {
      std::optional<MailMessage> letter = mail.find(id);
      if (!letter || !letter->custody_state.isEmpty() || !sameWaveform(*letter) || ownRecipient(*letter)) return false;
      // Saved with the letter so that seedMailBearer can give it back to a session after a
      // restart, which then knows when this recipient was last called.
      letter->last_announce_at = now;
      const QString name = letter->final_recipient.toUpper();
      Q_EMIT hub_.mailActivity(letter->final_recipient, mtr("Transmitting: announcing held mail for %1.").arg(name),
                               ServiceNoticeBrief{1, name});
      Q_EMIT hub_.mailDeliveryActivity(qs(id));
      return mail.upsert(*letter);
    }
    case 12: {
      // A carrier reports that it delivered a letter. The report counts just for a letter in state
      // "transferred", from the very station it was handed to and on the same waveform, so another
      // station's notice cannot settle it.
      const std::optional<MailMessage> letter = mail.find(id);
      if (letter && letter->custody_state == QLatin1String("transferred") && !peer.isEmpty() &&
          lowerTrim(letter->via) == peer && sameWaveform(*letter)) {
        const bool ok = mail.confirmTransferredBy(id, peer);
        if (ok) {
          Q_EMIT hub_.mailActivity(letter->final_recipient,
                                   mtr("Mail reached %1 — %2 delivered it.")
                                       .arg(letter->final_recipient.toUpper(), peer.toUpper()),
                                   ServiceNoticeBrief{2, letter->final_recipient.toUpper()});
        }
        return ok;
      }
      qInfo("mail custody: a delivered notice for %s from %s matches no letter handed to that station — ignored",
            id.c_str(), us(peer).c_str());
      return false;
    }
    // The letter has left for its carrier but is not yet known to have arrived. The delivered
    // notice above acts on this state alone.
    case 13: return custody("transferred");
    case 14: {
      std::optional<MailMessage> letter = mail.find(id);
      if (!letter || !letter->custody_state.isEmpty() || letter->via.isEmpty() || !sameWaveform(*letter)) return false;
      // Without `via` the letter counts as one for direct delivery: at the next start it is parked
      // and no longer offered to a carrier.
      letter->via.clear();
      mail.upsert(*letter);
      return true;
    }
    case 15: {
      // Another station asks this one to carry a letter. A save under way for the same letter will
      // answer by itself, so the repeat is left to it.
      if (mailLetterSaving(id)) return false;
      // Base callsigns are compared and not full names, against the profile's identities and the
      // configured callsign. A match means the letter names this station as its author, and such a
      // deposit is declined. An empty base skips the test.
      const std::string base = transport::callsign_base(event.origin);
      bool own = false;
      if (!base.empty()) {
        std::vector<QString> names = hub_.mailProfileIdentities();
        names.push_back(hub_.radioConfig.callsign);
        for (const QString& name : names) {
          if (!name.trimmed().isEmpty() && transport::callsign_base(us(name)) == base) own = true;
        }
      }
      if (own) {
        qWarning("mail custody: a deposit of %s claims this station as its origin - declining", id.c_str());
        tell([&](auto& s) { s.respond_mail_deposit(id, false, 0); });
        return false;
      }
      const QString custodian = hub_.receiveEndpointForBearer(label);
      // Object id 0 means that the whole body came inline with the request, so the letter can be
      // stored right away without a claim.
      if (event.object_id == 0) {
        MailMessage letter;
        letter.id = id;
        letter.origin = lowerTrim(event.origin);
        letter.final_recipient = lowerTrim(event.final_recipient);
        letter.custodian = custodian;
        letter.body = qs(event.body);
        letter.received_at = now;
        letter.sent_at_min = static_cast<std::int32_t>(event.sent_at_min);
        letter.source_transport = label;
        letter.origin_kind = QStringLiteral("inbox");
        // Seven days at most for an inline deposit; a nearer limit set by the sender replaces it.
        letter.expires_at = now.addDays(7);
        if (event.expires_at_min != 0) {
          const QDateTime lapse =
              QDateTime::fromSecsSinceEpoch(static_cast<qint64>(event.expires_at_min) * 60, Qt::UTC);
          if (lapse < letter.expires_at) letter.expires_at = lapse;
        }
        // The sender may repeat a deposit when our answer was lost. The same letter, still held,
        // is accepted again without a write; another letter under the same id is declined, and the
        // stored one is not replaced.
        if (const std::optional<MailMessage> held = mail.find(id)) {
          const bool same = held->custody_state.isEmpty() && held->custodian == letter.custodian &&
                            held->origin == letter.origin && held->final_recipient == letter.final_recipient &&
                            held->body == letter.body;
          tell([&](auto& s) { s.respond_mail_deposit(id, same, 0); });
          return false;
        }
        // Custody is taken only once the letter is on disk.
        const std::uint64_t run = hub_.mailClaimGeneration;
        const QString recipient = letter.final_recipient;
        return mail.upsertDurably(letter, [this, id, peer, recipient, source, bearer, run](bool held) {
          if (!held) qWarning("mail custody: the deposit of %s could not be saved to disk — declining", id.c_str());
          onSource(sessionStill(source, bearer, run), [&](auto& s) { s.respond_mail_deposit(id, held, 0); });
          if (held) {
            Q_EMIT hub_.mailActivity(peer, mtr("Holding mail from %1 for %2.").arg(peer.toUpper(), recipient.toUpper()),
                                     ServiceNoticeBrief{});
          }
        });
      }
      if (event.body_size > kBodyCap) {
        qWarning("mail custody: deposit of %s offers a %u-byte body, past the cap — declining", id.c_str(),
                 event.body_size);
        tell([&](auto& s) { s.respond_mail_deposit(id, false, 0); });
        return false;
      }
      PendingMailBody body = offeredMailBody(event);
      // This mark steers the claim from here on: settling files it as a held letter and not as an
      // arrival, and a refusal is sent as a declined deposit.
      body.deposited = true;
      body.expiryMinute = event.expires_at_min;
      if (const std::optional<MailMessage> held = mail.find(id)) {
        // A repeat is accepted just while the object file still exists, since accepting means this
        // station can send the body on. The answer carries the object id stored here; a declined
        // one carries 0.
        const bool repeat = held->custody_state.isEmpty() && held->object_id != 0 && sameName(held->custodian, custodian) &&
                            held->origin == body.origin && held->final_recipient == body.finalRecipient &&
                            QFileInfo::exists(mailObjectPath(id, QString()));
        if (!repeat) {
          qWarning("mail custody: a file-backed deposit of %s names a letter this station already has - declining "
                   "rather than replacing it",
                   id.c_str());
        }
        tell([&](auto& s) { s.respond_mail_deposit(id, repeat, repeat ? held->object_id : 0); });
        return false;
      }
      // If the transfer came before the request it is used at once. Should filing it fail, the
      // deposit is not declined here but noted as a claim, so a new transfer can still complete
      // it.
      if (const std::optional<ReceivedBodyFile> got = receivedBodyFile(key, event)) {
        if (fileDepositedBody(body, got->path, bearer, source, std::nullopt)) {
          fileReceivedBodyFile(*got, bodyKey);
          return true;
        }
      }
      notePending(bodyKey, std::move(body));
      return false;
    }
    default: return false;
  }
}

// --- Send now, holds, stopping and giving up ---

MailSendNow MailService::nudgeMail(const std::string& id, QString* refusal) {
  // Returns what became of Send now, with a sentence for a refusal. The order of the checks
  // decides which reason the operator sees when several apply: receive-only comes before a stopped
  // radio, then net mode, then the waveform's transmit permission.
  const auto answer = [refusal](MailSendNow value, const QString& label) {
    if (refusal) *refusal = value == MailSendNow::pushed ? QString() : mail_send_now_refusal(value, label);
    return value;
  };
  const std::optional<MailMessage> letter = store().find(id);
  if (!letter) return answer(MailSendNow::notHeld, QStringLiteral("FSQ"));
  const MailEventSource source = sourceForMessage(id);
  const bool runs = hasSession(source);
  QString label = QString::fromLatin1(sourceLabel(source));
  // Without a session the label comes from the waveform stored in the letter, so that the refusal
  // names the one to start. FSQ is the last resort.
  if (!runs) {
    const std::string key = mail_body_bearer(us(lowerTrim(letter->source_transport)));
    label = key == "ax1200" ? QStringLiteral("AX1200") : key == "hx48" ? QStringLiteral("HX48")
                                                                        : (label.isEmpty() ? QStringLiteral("FSQ") : label);
  }
  // The position in companionPolicy.mayTransmit: 0 for FSQ, 1 for AX1200, 2 for HX48. It is one
  // less than the variant's index, so the two must not be mixed up.
  const int index = label == QLatin1String("AX1200") ? 1 : label == QLatin1String("HX48") ? 2 : 0;
  if (hub_.receiveOnly) return answer(MailSendNow::receiveOnly, label);
  if (!runs) return answer(MailSendNow::notRunning, label);
  if (hub_.netMode) return answer(MailSendNow::netMode, label);
  if (!hub_.companionPolicy.mayTransmit[static_cast<std::size_t>(index)]) {
    return answer(MailSendNow::mayNotTransmit, label);
  }
  hub_.rearmRuntimeTransmit();
  // Preset to 2, which the table below turns into notHeld, in case no session fills it in.
  std::uint8_t result = 2;
  onSource(source, [&](auto& s) { result = s.nudge_mail_result(id, transport::ZvkMailNudgeBy::by_operator); });
  // Indexed by the session's result and not by MailSendNow's own numbers: result 1 means
  // noMailService, whose enum value is 6. The order must follow the results of nudge_mail_result;
  // values of 6 and above count as notHeld.
  static constexpr MailSendNow kMap[] = {MailSendNow::pushed,          MailSendNow::noMailService,
                                         MailSendNow::notHeld,         MailSendNow::otherDelivering,
                                         MailSendNow::attachmentPreparing, MailSendNow::goingOut};
  const MailSendNow value = result < 6 ? kMap[result] : MailSendNow::notHeld;
  if (value == MailSendNow::pushed) hub_.notifySnapshot();
  return answer(value, label);
}

void MailService::nudgeHeldMail() {
  // Asks the sessions to announce the letters held under this station's FSQ and AX1200 addresses.
  // It marks the calls as a sweep, so a session can tell them from an operator's Send now.
  if (!hub_.running()) return;
  std::vector<MailMessage> letters = store().custodyFor(hub_.endpointFor(ReceiveSource::fsq));
  const QString ax = hub_.endpointFor(ReceiveSource::ax1200);
  if (ax != hub_.endpointFor(ReceiveSource::fsq)) {
    for (MailMessage& m : store().custodyFor(ax)) letters.push_back(std::move(m));
  }
  std::set<std::string> seen;
  for (const MailMessage& letter : letters) {
    // One letter may be listed under both addresses; the set keeps it from being nudged twice.
    if (!seen.insert(letter.id).second) continue;
    const QString transport = lowerTrim(letter.source_transport);
    const MailEventSource source = transport.isEmpty() ? primarySource() : sourceForLabel(us(transport));
    onSource(source, [&](auto& s) { s.nudge_mail_result(letter.id, transport::ZvkMailNudgeBy::by_sweep); });
  }
}

bool MailService::cancelCustody(const std::string& id) {
  // The running transfer is cancelled and the session told before the state changes to
  // "cancelled". The store is updated even when no session runs, so a letter can be cancelled with
  // the radio off.
  hub_.ensureServiceStores();
  stopLetterTextTransfer(id);
  onSource(sourceForMessage(id), [&](auto& s) { s.cancel_mail(id); });
  const bool ok = store().setCustodyState(id, QStringLiteral("cancelled"));
  if (ok) hub_.notifySnapshot();
  return ok;
}

bool MailService::stopMailDelivery(const std::string& id) {
  // Stops the sending but leaves the stored letter as it is, so it can still go out later. False
  // means that no session runs for it or that the session had nothing to stop; the notice is sent
  // just after a real stop.
  stopLetterTextTransfer(id);
  const MailEventSource source = sourceForMessage(id);
  if (!hasSession(source)) return false;
  bool stopped = false;
  onSource(source, [&](auto& s) { stopped = s.stop_mail(id); });
  if (!stopped) return false;
  const std::optional<MailMessage> letter = store().find(id);
  const QString station = letter ? letter->final_recipient : QString();
  const QString text = letter && !letter->final_recipient.isEmpty()
                           ? mtr("Delivery to %1 stopped — the letter is parked in Holding.").arg(station.toUpper())
                           : mtr("Delivery stopped — the letter is parked in Holding.");
  Q_EMIT hub_.mailActivity(station, text, ServiceNoticeBrief{});
  hub_.notifySnapshot();
  return true;
}

QStringList MailService::mailAskGroups() const {
  const int kind = hub_.primaryKind();
  // HX48 shares the list of AX1200 groups, and the tests in the loop then drop names the waveform
  // cannot address. With no radio running the configured technology picks the list.
  const bool fsqList = kind == 1 || (kind == 0 && hub_.radioConfig.technology == RadioTechnology::Fsq);
  const RadioTechnology w = mailWaveform();
  QStringList out;
  for (const std::string& name : parseAxGroups(fsqList ? hub_.radioConfig.fsqGroups : hub_.radioConfig.axGroups)) {
    if (!is_canonical_group_name(name)) continue;
    if (w == RadioTechnology::Fsq && !fsq_group_destination(name)) continue;
    if (w == RadioTechnology::Hx48 && !transport::hx48::valid_hx48_group_name(name)) continue;
    const QString q = qs(name);
    if (!out.contains(q)) out << q;
  }
  return out;
}

namespace {
int mailAskIntervalSeconds() { return loadMailAskInterval(AppSettings()); }
}  // namespace

std::optional<QDateTime> MailService::lastMailAsk() const {
  const auto it = lastMailAskAt_.find(mailWaveformKey(mailWaveform()));
  if (it == lastMailAskAt_.end()) return std::nullopt;
  return it->second;
}

int MailService::mailAskInterval() const { return mailAskIntervalSeconds(); }

std::optional<int> MailService::mailAskAvailableIn() const {
  // Seconds until a group or all stations may be asked again, or empty when that is possible now.
  // The time is kept per waveform, so a question on FSQ does not delay one on HX48.
  const auto it = lastMailAskAt_.find(mailWaveformKey(mailWaveform()));
  if (it == lastMailAskAt_.end()) return std::nullopt;
  const qint64 elapsed = it->second.msecsTo(nowUtc());
  const qint64 interval = static_cast<qint64>(mailAskIntervalSeconds()) * 1000;
  // A negative value means the clock was set back since the last question. That counts as free,
  // since otherwise the wait could last far longer than the interval.
  if (elapsed < 0 || elapsed >= interval) return std::nullopt;
  // Rounded up, so the answer is at least 1 while a wait remains: with 500 ms left, (500 + 999) /
  // 1000 gives 1.
  return static_cast<int>((interval - elapsed + 999) / 1000);
}

bool MailService::queryMailFor(const QString& station, QString* refusal) {
  const auto refuse = [refusal](const QString& text) {
    if (refusal) *refusal = text;
    return false;
  };
  // Asks a station, a joined group or all stations for waiting mail. Just the last two are limited
  // by the interval, because many stations may answer them; a single station may be asked again at
  // once.
  hub_.rearmRuntimeTransmit();
  const QString target = lowerTrim(station);
  const bool everyone = target == QLatin1String("allcall");
  bool limited = everyone;
  if (!everyone && hub_.isGroupPeer(target)) {
    if (!mailAskGroups().contains(target)) {
      return refuse(mtr("Join %1 first (Settings › Chats & groups) to ask it for mail.").arg(station.trimmed()));
    }
    limited = true;
  } else if (!everyone) {
    if (!transport::zvk_mail_callsign_valid(us(target))) {
      return refuse(mtr("“%1” is not a station mail can be asked of.").arg(station.trimmed()));
    }
    if (const QString warning = hub_.transmitAddressWarning(station); !warning.isEmpty()) return refuse(warning);
  }
  const QString key = mailWaveformKey(mailWaveform());
  const QDateTime now = nowUtc();
  if (limited) {
    if (const std::optional<int> wait = mailAskAvailableIn()) {
      // The entry is sure to exist: mailAskAvailableIn returned a wait from the same key, so the
      // bracket access does not add one.
      const qint64 since = lastMailAskAt_[key].secsTo(now);
      return refuse(mailAskRefusalText(since, *wait, mailAskIntervalSeconds()));
    }
  }
  const MailEventSource session = primarySource();
  if (!hasSession(session)) return refuse(mtr("Start a modem to check for mail."));
  bool sent = false;
  onSource(session, [&](auto& s) { sent = s.send_mail_query(us(target)); });
  if (!sent) {
    return refuse(mtr("Not asked: this waveform could not send a mail question to %1.")
                      .arg(everyone ? mtr("all stations") : station.trimmed().toUpper()));
  }
  // Noted after the question really went out. A refused or failed attempt does not start the
  // waiting time.
  if (limited) lastMailAskAt_[key] = now;
  return true;
}

// --- Seeding ---

bool MailService::keptAfterAcknowledgement(const MailMessage& letter, const QDateTime& now) {
  // Picks delivered letters that a session should still know for a day, so that it can deal with a
  // late repeat. Letters that went by a carrier, letters that ended here and deleted ones are left
  // out. The bound of 86399 seconds leaves at least a second before the 86400 that seedRecordFor
  // sets as the end.
  if (letter.custody_state != QLatin1String("delivered") || !letter.via.trimmed().isEmpty()) return false;
  if (sameName(letter.custodian, letter.final_recipient) || letter.deleted_at.isValid()) return false;
  return letter.custody_changed_at.isValid() && letter.custody_changed_at.secsTo(now) <= 86399;
}

bool MailService::bindForSeed(const MailMessage& letter, transport::ZvkMailCustodyRecord& record,
                              const QString& owner) {
  // Computes the binding anew from the bytes on disk and does not trust the stored id. False means
  // the body cannot be read or is no longer the letter's, and the letter must not be announced
  // with it.
  const QString path = mailObjectPath(letter.id, QString());
  const std::optional<QByteArray> bytes = readWhole(path, 0);
  if (!bytes) return false;
  const MailObject binding = mailObjectBinding(owner, *bytes, QFileInfo(path).fileName());
  const QString digest = hexOf(binding.fingerprint);
  if (letter.body_size != 0 && (letter.body_size != binding.size || !sameName(letter.body_digest, digest))) return false;
  record.object_id = binding.objectId;
  record.body_size = binding.size;
  record.body_digest = binding.fingerprint;
  mailObjects_[letter.id] = binding;
  // The id differs when the owner has changed, for instance after a carrier was dropped. The store
  // is written just then, so an ordinary start does not rewrite its letters.
  if (binding.objectId != letter.object_id || binding.size != letter.body_size) {
    MailMessage rebound = letter;
    rebound.object_id = binding.objectId;
    rebound.body_size = binding.size;
    rebound.body_digest = digest;
    store().upsert(rebound);
  }
  return true;
}

bool MailService::seedRecordFor(const MailMessage& letter, bool finished, transport::ZvkMailCustodyRecord& record) {
  // An inline letter is ready at once. One with an object also needs its body checked, and a
  // failure there keeps it from being seeded. For finished letters the record also says until when
  // the acknowledgement is remembered.
  record = boundCustodyRecord(letter);
  if (finished) record.acknowledged_until = mailWallOf(letter.custody_changed_at.addSecs(86400));
  if (letter.object_id == 0) return true;
  return bindForSeed(letter, record, seedBodyOwner(letter, finished));
}

// A letter kept inline (left here by another station to carry, or parked at
// a faster speed) whose delivery would not go out in one transmission at the
// speed the engine now runs becomes an object, as a letter parked at that
// speed would; it then goes by file transfer in parts.
bool MailService::recutForFsq(MailMessage& letter, FsqMode mode) {
  if (letter.object_id != 0 || letter.body_is_file) return false;
  const QByteArray utf8 = letter.body.toUtf8();
  if (utf8.size() <= kMailFsqInlineLimit && fsqInlineFits(letter, utf8, mode)) return false;
  // The work is done on a copy. If the object or the record cannot be saved, `letter` is still
  // inline and the caller seeds it that way; the new binding and file are taken back in the second
  // case.
  MailMessage cut = letter;
  const MailObject object = writeMailObjectBytes(cut.id, seedBodyOwner(cut, false), utf8, QString());
  if (object.objectId == 0) {
    qWarning("mail custody: %s is too long for one transmission at this speed but its body could not be saved as an "
             "object — seeded inline",
             cut.id.c_str());
    return false;
  }
  bindLetterObject(cut, object);
  MailStore& mail = store();
  if (!mail.upsertDurably(cut) || !mail.lastSaveOk()) {
    qWarning("mail custody: could not record %s as file-backed — seeded inline", cut.id.c_str());
    mailObjects_.erase(cut.id);
    removeMailObject(cut.id);
    return false;
  }
  qInfo("mail custody: %s is too long for one transmission at this speed — it goes by file transfer",
        cut.id.c_str());
  letter = std::move(cut);
  return true;
}

void MailService::seedMailBearer() {
  // Hands stored mail to the running sessions after a start, in three rounds: the letters, the
  // last announce times, and the receipts. The session for each waveform is found once here, by
  // the same preferences as sourceForLabel.
  FsqEngine* fsq = hub_.primaryKind() == 1 ? hub_.engine() : hub_.impl_->companionFsqEngine.get();
  Ax25ApplicationSession* ax = hub_.primaryKind() == 2               ? hub_.axSession()
                               : hub_.impl_->companionAx1200Runtime ? &hub_.impl_->companionAx1200Runtime->session()
                                                             : hub_.axSession();
  hx48::Hx48ServiceSession* hx =
      hub_.impl_->primaryHxSession ? hub_.impl_->primaryHxSession : hub_.impl_->companionHxSession.get();
  // Without a session there is nobody to take the letters, and reading the store would be wasted.
  if (!fsq && !ax && !hx) return;
  const auto sessionFor = [&](const std::string& key) -> MailEventSource {
    if (key == "fsq") return fsq;
    if (key == "ax1200") return ax;
    if (key == "hx48") return hx;
    return primarySource();
  };
  const QDateTime now = nowUtc();
  std::vector<QString> identities{hub_.endpointFor(ReceiveSource::fsq)};
  if (hub_.endpointFor(ReceiveSource::ax1200) != identities.front()) {
    identities.push_back(hub_.endpointFor(ReceiveSource::ax1200));
  }
  MailStore& mail = store();
  std::set<std::string> seen;
  int unbound = 0;
  for (const QString& identity : identities) {
    std::vector<std::pair<MailMessage, bool>> letters;
    for (MailMessage& m : mail.custodyFor(identity)) letters.emplace_back(std::move(m), false);
    // Finished letters are mixed in with a true flag when they were confirmed within the last day.
    // They are parked again with their deadline, not offered to a carrier.
    for (MailMessage& m : mail.custodyHistoryFor(identity)) {
      if (keptAfterAcknowledgement(m, now)) letters.emplace_back(std::move(m), true);
    }
    for (auto& entry : letters) {
      MailMessage& letter = entry.first;
      const bool finished = entry.second;
      // The two addresses may list the same letter, and a session should get it once.
      if (!seen.insert(letter.id).second) continue;
      const std::string key = mail_body_bearer(us(letter.source_transport));
      const MailEventSource session = sessionFor(key);
      if (!hasSession(session)) continue;
      if (auto* const* engine = std::get_if<FsqEngine*>(&session); engine && *engine && !finished) {
        // The engine's actual speed counts, and the configured one just when the engine does not
        // name any. The letter may turn from inline to object here, before its record is built.
        recutForFsq(letter, (*engine)->mode().value_or(hub_.radioConfig.fsqMode));
      }
      transport::ZvkMailCustodyRecord record;
      if (!seedRecordFor(letter, finished, record)) {
        qWarning("mail custody: %s is file-backed but its body object is gone or no longer the letter's — not seeded",
                 letter.id.c_str());
        ++unbound;
        continue;
      }
      const bool viaSet = !letter.via.isEmpty() && letter.via.toLower() != letter.final_recipient.toLower();
      // The size test sees inline text alone: a letter with an object has an empty record body and
      // passes, while 200 bytes inline are over the limit of 128. The addresses must also parse as
      // AX.25, including the carrier's.
      if (session.index() == 2 && (record.body.size() > 128 || !ax25_addressable(letter.final_recipient) ||
                                   (!letter.via.isEmpty() && !ax25_addressable(letter.via)))) {
        qInfo("mail custody: %s cannot ride AX1200 (size or addressing) — kept in the store, not seeded",
              letter.id.c_str());
        continue;
      }
      if (session.index() == 3 && record.body.size() > 256) {
        qInfo("mail custody: %s cannot ride HX48 (inline body too large) — kept in the store, not seeded",
              letter.id.c_str());
        continue;
      }
      // An unfinished letter with a carrier other than its recipient is offered to that carrier;
      // the rest are parked for direct delivery.
      onSource(session, [&](auto& s) {
        if (!finished && viaSet) {
          s.deposit_mail(record, us(letter.via.toLower()));
        } else {
          s.park_mail(record);
        }
      });
    }
  }
  // Last announce times, per waveform and recipient.
  std::map<std::pair<std::string, std::string>, QDateTime> announced;
  std::set<std::string> announceSeen;
  // Letters that name no waveform are counted under the primary radio's, as sessionFor sends them
  // there too.
  const std::string fallback = hub_.primaryKind() == 1 ? "fsq" : hub_.primaryKind() == 4 ? "hx48" : "ax1200";
  for (const QString& identity : identities) {
    for (const MailMessage& letter : mail.custodyFor(identity)) {
      if (!announceSeen.insert(letter.id).second || !letter.last_announce_at.isValid()) continue;
      std::string key = mail_body_bearer(us(letter.source_transport));
      if (key.empty()) key = fallback;
      // The bracket access creates an invalid time for a new pair, which the next line replaces.
      // After the loops the map holds the latest announcement per waveform and recipient, so a
      // recipient with three letters has one time and not three.
      QDateTime& at = announced[{key, us(letter.final_recipient.toLower())}];
      if (!at.isValid() || letter.last_announce_at > at) at = letter.last_announce_at;
    }
  }
  for (const auto& entry : announced) {
    const auto& k = entry.first;
    const QDateTime& at = entry.second;
    const MailEventSource session = k.first == "fsq" || k.first == "ax1200" || k.first == "hx48"
                                        ? sessionFor(k.first)
                                        : MailEventSource{};
    onSource(session, [&](auto& s) { s.seed_mail_announce(k.second, mailWallOf(at)); });
  }
  // Receipts go to every running session regardless of the waveform they came from. A letter
  // received over one waveform is so recognised when it is repeated over another.
  for (const auto& [id, at] : hub_.receiptStore->all()) {
    if (fsq) fsq->seed_mail_receipt(id, mailWallOf(at));
    if (ax) ax->seed_mail_receipt(id, mailWallOf(at));
    if (hx) hx->seed_mail_receipt(id, mailWallOf(at));
  }
  if (unbound > 0) {
    // Holding still shows these as waiting: say so once per start.
    Q_EMIT hub_.mailActivity(QString(),
                             QCoreApplication::translate("mail",
                                                         "%n held letter(s) not handed to the radio: the body saved "
                                                         "for it is gone or no longer matches the letter.",
                                                         nullptr, unbound),
                             ServiceNoticeBrief{});
  }
}

// --- Upkeep ---

void MailService::maintainMailService() {
  // The periodic clean-up. Custody is expired first, and the list of letters that own objects is
  // read after that, so it reflects the new states.
  MailStore& mail = store();
  const QDateTime now = nowUtc();
  for (const std::string& id : mail.expireCustody(now)) qInfo("mail custody expired undelivered: %s", id.c_str());
  // Orphaned body objects: folders no stored letter owns, untouched for an hour.
  if (!hub_.serviceStoreDir.isEmpty()) {
    const QDir objects(hub_.serviceStoreDir + QStringLiteral("/mail_objects"));
    std::set<QString> owned;
    for (const MailMessage& m : mail.recordsOwningObjects()) {
      // Must give the same hex name as mailObjectPath. A difference would make the folders of
      // stored letters look orphaned.
      owned.insert(QString::fromLatin1(QByteArray(m.id.data(), static_cast<qsizetype>(m.id.size())).toHex()));
    }
    if (objects.exists()) {
      for (const QFileInfo& folder : objects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The hour's grace is needed because objects are written before their letter's record: a
        // folder may rightly have no owner for a moment.
        if (owned.count(folder.fileName()) == 0 && folder.lastModified().toUTC() <= now.addSecs(-3600)) {
          qInfo("mail custody: collecting orphaned body object for %s", us(folder.fileName()).c_str());
          if (!QDir(folder.absoluteFilePath()).removeRecursively()) {
            qWarning("mail custody: could not remove orphaned body object %s", us(folder.absoluteFilePath()).c_str());
          }
        }
      }
      // Temporaries an interrupted write left.
      for (const QFileInfo& folder : objects.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        for (const QFileInfo& f : QDir(folder.absoluteFilePath()).entryInfoList({QStringLiteral("*.new")},
                                                                                 QDir::Files | QDir::Hidden)) {
          if (QFile::remove(f.absoluteFilePath())) {
            qInfo("mail: removed an interrupted write's temporary %s", us(f.fileName()).c_str());
          }
        }
      }
    }
  }
  for (const QFileInfo& f :
       QDir(paths::incomingDir()).entryInfoList({QStringLiteral("mail-*.bin.new")}, QDir::Files | QDir::Hidden)) {
    if (QFile::remove(f.absoluteFilePath())) qInfo("mail: removed an interrupted write's temporary %s", us(f.fileName()).c_str());
  }
  // Internal files a day old or more are leftovers of ended exchanges.
  paths::ensureInternalDirs();
  // The internal folders are swept by age alone, as no record tells who still needs a file in
  // them.
  const QDateTime dayAgo = now.addSecs(-86400);
  for (const QString& dir : {paths::internalMailDir(), paths::internalListingsDir(), paths::internalFormsDir(),
                             paths::internalStagingDir()}) {
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files)) {
      if (f.lastModified().toUTC() <= dayAgo && QFile::remove(f.absoluteFilePath())) {
        qInfo("internal files: swept %s", us(QDir::toNativeSeparators(f.absoluteFilePath())).c_str());
      }
    }
  }
  const std::uint32_t retention = configuredMailTiming().retentionHours;
  // Receipts are kept for 30 days, or as long as the configured retention if that is longer: 720
  // hours are exactly the 2,592,000 seconds used here, while 1000 hours give 3,600,000. Dropping
  // them sooner would let a late repeat be filed as a new letter.
  const QDateTime cutoff = retention <= 720 ? now.addSecs(-2592000) : now.addSecs(-static_cast<qint64>(retention) * 3600);
  hub_.receiptStore->purgeOlderThan(cutoff);
}

void MailService::removeMailBackingFiles(const MailMessage& letter) {
  removeMailboxEntry(letter);
  if (!letter.body_is_file || letter.attachment_path.trimmed().isEmpty()) return;
  const QString path = QDir::cleanPath(QFileInfo(letter.attachment_path.trimmed()).absoluteFilePath());
  const QString ours = QDir::cleanPath(QFileInfo(EngineController::receivedAttachmentPath(letter.id)).absoluteFilePath());
  const QString legacy =
      QDir::cleanPath(QFileInfo(EngineController::legacyReceivedAttachmentPath(letter.id)).absoluteFilePath());
  // Deletes just a file at the place this program gives to received attachments of this very
  // letter. An attachment sent from here keeps the user's own path, so it fails both comparisons
  // and stays.
  if (!sameName(path, ours) && !sameName(path, legacy)) return;
  // Another letter may refer to the same file, and it would lose its attachment.
  if (store().attachmentNamedByOther(letter.attachment_path, letter.id)) return;
  QFile::remove(path);
}

// The mailbox file a purged FSQ letter was kept in goes with it, unless
// another letter still kept there shares it: that file is left whole.
void MailService::removeMailboxEntry(const MailMessage& letter) {
  if (!letter.source_transport.isEmpty() && letter.source_transport != QLatin1String("fsq")) return;
  const QString name = letter.mailbox_file.trimmed();
  if (name.isEmpty()) return;
  // The stored name is resolved within the mailbox folder; with no such entry there is nothing to
  // remove.
  const QString path = mailbox::existingEntryPath(paths::mailboxDir(), name);
  if (path.isEmpty()) return;
  if (is_fsq_mailbox_letter(letter)) {
    bool shared = false;
    store().forEachInInbox(QString(), [&](const MailMessage& other) {
      shared = shared || (other.id != letter.id && is_fsq_mailbox_letter(other) && other.mailbox_file.trimmed() == name);
    });
    if (shared) return;
  }
  // The hub forgets the entry just after the file is really gone, so a file that could not be
  // deleted stays known.
  if (QFile::remove(path)) hub_.forgetFsqMailboxEntry(QFileInfo(path).fileName());
}

// --- Lists ---

std::vector<MailMessage> MailService::custodyMail() const {
  // Collects held letters under the profile's names. The set removes letters listed under more
  // than one of them, and the stable sort puts the newest first while letters of the same time
  // keep their order.
  std::vector<MailMessage> out;
  std::set<std::string> taken;
  for (const QString& name : hub_.mailProfileIdentities()) {
    for (MailMessage& m : store().custodyFor(name)) {
      if (taken.insert(m.id).second) out.push_back(std::move(m));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MailMessage& a, const MailMessage& b) { return a.received_at > b.received_at; });
  return out;
}

std::vector<MailMessage> MailService::sentMail() const {
  std::vector<MailMessage> out;
  for (MailMessage& m : store().sentBy(hub_.savedIdentity())) {
    if (hub_.binnedMessageIds.count(m.id) == 0) out.push_back(std::move(m));
  }
  return out;
}

std::optional<MailMessage> MailService::sentLetter(const std::string& id) const {
  const QString own = hub_.savedIdentity().toLower();
  std::optional<MailMessage> letter = store().find(id);
  // As sentBy lists them: written by this station, not in the bin.
  if (own.isEmpty() || !letter || letter->deleted_at.isValid() || letter->origin.toLower() != own ||
      hub_.binnedMessageIds.count(id) != 0) {
    return std::nullopt;
  }
  return letter;
}

std::vector<MailMessage> MailService::deletedMail() const {
  // Looks at the hub's store directly instead of calling store(), so asking for the bin does not
  // open the stores; before they are open the list is empty.
  return hub_.mailStore ? hub_.mailStore->deleted() : std::vector<MailMessage>{};
}

QString MailService::defaultBearerKey() const {
  return hub_.primaryKind() == 1 ? QStringLiteral("fsq") : hub_.primaryKind() == 4 ? QStringLiteral("hx48")
                                                                                   : QStringLiteral("ax1200");
}

QString MailService::waveformLabelKey(const QString& sourceTransport) const {
  const QString t = lowerTrim(sourceTransport);
  return t.isEmpty() ? defaultBearerKey() : qs(mail_body_bearer(us(t)));
}

std::vector<MailCustodyRow> MailService::custodyOverview(bool finished) const {
  // Joins stored letters with what the running sessions report about them. The finished ones are
  // read just on request. Duplicates are removed separately for current and finished letters,
  // since a profile may have several names.
  MailStore& mail = store();
  const std::vector<QString> names = hub_.mailProfileIdentities();
  std::vector<MailMessage> current;
  std::vector<MailMessage> done;
  std::set<std::string> seenCurrent;
  std::set<std::string> seenDone;
  for (const QString& name : names) {
    for (MailMessage& m : mail.custodyFor(name)) {
      if (seenCurrent.insert(m.id).second) current.push_back(std::move(m));
    }
  }
  if (finished) {
    for (const QString& name : names) {
      for (MailMessage& m : mail.custodyHistoryFor(name)) {
        if (seenDone.insert(m.id).second) done.push_back(std::move(m));
      }
    }
  }
  std::map<std::string, QString> bearers;
  for (const MailMessage& m : current) bearers[m.id] = waveformLabelKey(m.source_transport);
  std::vector<transport::ZvkMailHoldingSnapshot> holdings;
  std::vector<transport::ZvkMailDepositSnapshot> deposits;
  // A session's report counts when it comes from the letter's own waveform, so a letter known to
  // two sessions is not shown twice. Finished letters are not in `bearers`, and reports about them
  // are left out.
  const auto counts = [&bearers](const std::string& id, const char* label) {
    const auto it = bearers.find(id);
    return it != bearers.end() && it->second == QLatin1String(label);
  };
  const auto gather = [&](auto* session, const char* label) {
    if (!session) return false;
    for (auto& h : session->mail_holdings()) {
      if (counts(h.record.message_id, label)) holdings.push_back(std::move(h));
    }
    for (auto& d : session->mail_deposits()) {
      if (counts(d.record.message_id, label)) deposits.push_back(std::move(d));
    }
    return true;
  };
  auto& hub = const_cast<EngineController&>(hub_);
  bool running = gather(hub.primaryKind() == 1 ? hub.engine() : hub.impl_->companionFsqEngine.get(), "fsq");
  Ax25ApplicationSession* ax = hub.axSession() ? hub.axSession()
                               : hub.impl_->companionAx1200Runtime ? &hub.impl_->companionAx1200Runtime->session()
                                                            : nullptr;
  // gather must stand before `||`. The other way round, a running FSQ session would short-circuit
  // the expression and the AX1200 letters would not be collected.
  running = gather(ax, "ax1200") || running;
  running =
      gather(hub.impl_->primaryHxSession ? hub.impl_->primaryHxSession : hub.impl_->companionHxSession.get(),
             "hx48") ||
      running;
  std::vector<MailCustodyRow> rows = merge_custody_overview(current, done, holdings, deposits, running, 3);
  // While a file exchange occupies the AX1200 session, its letters are marked with the station
  // involved, so the row can say why nothing moves. Rows from the phase kNotOnThisWaveform upwards
  // are left as they are.
  if (ax) {
    if (const std::optional<std::string> station = ax->mail_held_by_file_exchange()) {
      for (MailCustodyRow& row : rows) {
        if (counts(row.id, "ax1200") && row.phase < mailphase::kNotOnThisWaveform) {
          row.heldForFile = true;
          row.fileExchangePeer = qs(*station).toUpper();
        }
      }
    }
  }
  return rows;
}

int MailService::unreadInboxCount() const {
  hub_.ensureServiceStores();
  const HistoryStore* history = hub_.historyStore.get();
  QString names;
  for (const QString& n : hub_.mailProfileIdentities()) names += n + QLatin1Char('\n');
  // The key changes with a store write, another store object, a read mark, the number of binned
  // letters or the profile's names. The last field is not part of the comparison: it holds the
  // count itself.
  const auto key = std::make_tuple(MailStore::writeGeneration() ^ reinterpret_cast<std::uintptr_t>(hub_.mailStore.get()),
                                   history ? history->readIds().size() + hub_.readMarkRevision * 1000003u : 0u,
                                   hub_.binnedMessageIds.size(), names, 0);
  if (unreadCache_ && std::get<0>(*unreadCache_) == std::get<0>(key) && std::get<1>(*unreadCache_) == std::get<1>(key) &&
      std::get<2>(*unreadCache_) == std::get<2>(key) && std::get<3>(*unreadCache_) == std::get<3>(key)) {
    return std::get<4>(*unreadCache_);
  }
  // Counted where the store holds the letters: a copy of each would cost
  // milliseconds at ten thousand letters on every change.
  int count = 0;
  const std::set<std::string>* read = history ? &history->readIds() : nullptr;
  hub_.forEachInboxLetter([&](const MailMessage& m) {
    // Without a history store nothing is known to be read, so the inbox letters all count as
    // unread.
    if (read == nullptr || read->count(m.id) == 0) ++count;
  });
  unreadCache_ = key;
  std::get<4>(*unreadCache_) = count;
  return count;
}

bool MailService::letterDeliveredHere(const std::string& id) const {
  hub_.ensureServiceStores();
  // The receipt is asked first because it survives the deletion of its letter; without it a
  // deleted letter would be accepted again when repeated. Failing that, a stored letter counts if
  // it has no custody state and its custodian is its recipient.
  if (hub_.receiptStore && hub_.receiptStore->contains(id)) return true;
  const std::optional<MailMessage> letter = store().find(id);
  return letter && letter->custody_state.isEmpty() && !letter->final_recipient.isEmpty() &&
         sameName(letter->custodian, letter->final_recipient);
}

}  // namespace tandrel::desktop
