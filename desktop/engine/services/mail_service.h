#pragma once

// Custody mail on the hub's side: parking and depositing letters, their body
// objects on disk, the custody events of every waveform's sessions, the
// bodies claimed and sent by file transfer, seeding held letters into the
// sessions at every radio start, Send now and stopping, the mail lists and
// the custody overview. The hub holds one and forwards the members the pages
// call; everything runs on the GUI thread, and every map the air can grow is
// bounded.

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/ax25/durable_fs.h"
#include "core/fsq/fsq_mode.h"
#include "core/hx48/hx48_service_session.h"
#include "core/runtimes/radio_technology.h"
#include "core/services/zvk_mail_custody_manager.h"
#include "core/services/zvk_mail_events.h"
#include "desktop/engine/services/mail_hold.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/stores/mail/mail_store.h"

namespace tandrel {
class FsqEngine;
class Ax25ApplicationSession;
}  // namespace tandrel

namespace tandrel::desktop {

class EngineController;

// The session a mail event came from or a letter travels on: none, an FSQ
// engine, an AX.25 application session or an HX48 service session.
using MailEventSource = std::variant<std::monostate, FsqEngine*, Ax25ApplicationSession*, hx48::Hx48ServiceSession*>;

class MailService {
 public:
  static constexpr std::uint32_t kBodyCap = 262144;
  static constexpr std::size_t kPendingBodyLimit = 256;
  static constexpr std::size_t kFiledBodyLimit = 256;
  static constexpr std::chrono::hours kPendingBodyAge{24};

  // (waveform key, peer, object id) of a body that travels by file transfer.
  using MailBodyKey = std::tuple<std::string, std::string, std::uint32_t>;
  struct PendingMailBody {
    std::string letterId;
    QString origin;
    std::uint32_t sentMinute = 0;
    std::uint32_t bodySize = 0;
    transport::ZvkMailBodyDigest fingerprint{};
    bool bodyIsFile = false;
    bool deposited = false;
    QString finalRecipient;
    std::uint32_t expiryMinute = 0;
    bool unsolicited = false;
    std::chrono::steady_clock::time_point notedAt{};
  };
  struct SendingMailBody {
    std::string letterId;
    QString rowId;
  };
  struct MailObject {
    std::uint32_t objectId = 0;
    std::uint32_t size = 0;
    transport::ZvkMailBodyDigest fingerprint{};
  };
  struct MailTiming {
    std::uint32_t announceIntervalMs = 120000;
    std::uint32_t retentionHours = 168;
  };

  explicit MailService(EngineController& hub);

  // Sources and the mail waveform.
  MailEventSource sourceForLabel(const std::string& label) const;
  MailEventSource sourceForMessage(const std::string& id) const;
  RadioTechnology mailWaveform() const;
  static QString mailWaveformKey(RadioTechnology technology);
  void reportMailBodySend(const std::string& id, bool ok, const MailEventSource& source) const;
  bool recordMailTransmission(const std::string& id, const std::string& bearer);
  MailTiming configuredMailTiming() const;

  // Durable writes.
  bool writeFileDurably(const QString& target, const QByteArray& bytes) const;
  bool durableWriteMayWait() const;
  transport::ax25::Ax25DurableFs& durableFs() { return durableFs_; }

  // Letters and their objects.
  QString parkMail(const QString& recipient, const QString& text, QString* error);
  QString depositMail(const QString& recipient, const QString& custodian, const QString& text, QString* error);
  QString depositAttachment(const QString& recipient, const QString& relay, const QFileInfo& file,
                            const QByteArray& bytes, QString* error);
  QString mailObjectPath(const std::string& id, const QString& name) const;
  MailObject writeMailObjectBytes(const std::string& id, const QString& owner, const QByteArray& bytes,
                                  const QString& name);
  static MailObject mailObjectBinding(const QString& owner, const QByteArray& bytes, const QString& name);
  void removeMailObject(const std::string& id);
  void bindLetterObject(MailMessage& letter, const MailObject& object);
  QString mailAttachmentPath(const std::string& id) const;
  bool saveMailAttachmentCopy(const std::string& id, const QString& target, QString* error) const;
  transport::ZvkMailCustodyRecord boundCustodyRecord(const MailMessage& letter) const;
  const QString& lastMailNotice() const { return lastMailNotice_; }
  const std::map<std::string, MailObject>& mailObjects() const { return mailObjects_; }

  // Mail events.
  bool handleMailEvent(const transport::ZvkMailEvent& event, const std::string& bearer,
                       const MailEventSource& source);
  bool mailBodyAwaited(const std::string& bearer, const std::string& station, std::uint32_t transferId) const;
  bool settleMailBodyClaim(const MailBodyKey& key, const QString& path, const std::string& label, bool completed,
                           const MailEventSource& source);
  const std::map<MailBodyKey, PendingMailBody>& pendingMailBodies() const { return pending_; }
  // Whether the body of that transfer was filed as a letter's, or is being saved as one.
  bool mailBodyFiled(const MailBodyKey& key) const { return filed_.count(key) != 0; }
  bool mailBodySaving(const MailBodyKey& key) const { return saving_.count(key) != 0; }
  const std::map<MailBodyKey, SendingMailBody>& sendingMailBodies() const { return sending_; }
  std::uint64_t sendingBodyFor(const std::string& bearer, const std::string& station, std::uint32_t transferId,
                               std::string* letterId) const;
  std::uint64_t sendMailBodyOnSource(const QString& recipient, const QString& path, const MailEventSource& source,
                                     QString* refusal);
  void stopLetterTextTransfer(const std::string& id);
  // Files the bodies whose saves the writer still holds, at once.
  void settleBodySavesInFlight();
  std::size_t bodySavesInFlight() const { return savesInFlight_.size(); }

  // Send now, holds, stopping and giving up.
  MailSendNow nudgeMail(const std::string& id, QString* refusal);
  void nudgeHeldMail();
  bool cancelCustody(const std::string& id);
  bool stopMailDelivery(const std::string& id);
  bool queryMailFor(const QString& station, QString* refusal);
  QStringList mailAskGroups() const;
  std::optional<int> mailAskAvailableIn() const;
  // When everyone or a group was last asked on the mail waveform, and how
  // long such asks must lie apart (seconds).
  std::optional<QDateTime> lastMailAsk() const;
  int mailAskInterval() const;

  // Seeding at radio start and upkeep at store opening.
  void seedMailBearer();
  bool seedRecordFor(const MailMessage& letter, bool finished, transport::ZvkMailCustodyRecord& record);
  bool bindForSeed(const MailMessage& letter, transport::ZvkMailCustodyRecord& record, const QString& owner);
  void maintainMailService();
  void removeMailBackingFiles(const MailMessage& letter);

  // Lists.
  std::vector<MailMessage> custodyMail() const;
  std::vector<MailMessage> sentMail() const;
  std::optional<MailMessage> sentLetter(const std::string& id) const;
  std::vector<MailMessage> deletedMail() const;
  std::vector<MailCustodyRow> custodyOverview(bool finished) const;
  int unreadInboxCount() const;
  bool letterDeliveredHere(const std::string& id) const;
  static bool keptAfterAcknowledgement(const MailMessage& letter, const QDateTime& now);
  std::uint64_t unsettledBodiesDropped() const { return pendingDropped_; }
  std::uint64_t mailBodyJobs() const { return mailBodyJobSequence_; }

 private:
  MailStore& store() const;
  QString waveformLabelKey(const QString& sourceTransport) const;
  QString defaultBearerKey() const;
  MailEventSource primarySource() const;
  bool stillRunning(const MailEventSource& source) const;
  struct LetterWaveform {
    RadioTechnology technology;
    int inlineLimit;
    QString name;
  };
  LetterWaveform letterWaveform() const;
  bool inlineDeliveryFits(const MailMessage& letter, const QByteArray& utf8) const;
  bool fsqInlineFits(const MailMessage& letter, const QByteArray& utf8, FsqMode mode) const;
  bool recutForFsq(MailMessage& letter, FsqMode mode);
  std::optional<MailMessage> composeLetter(const QString& recipient, const QString& text, const QString& via,
                                           const QString& owner, int* refusalKind, QString* error);
  bool handOver(const MailMessage& letter, const QString& carrier, QString* notice, std::optional<bool>* nudged,
                QString* error);
  QString announceHeld(const MailMessage& letter, const QString& notice);
  void removeMailboxEntry(const MailMessage& letter);
  void notePending(const MailBodyKey& key, PendingMailBody body);
  bool mailBodyMatchesBinding(const PendingMailBody& body, const QByteArray& bytes) const;
  // `preWritten` is the writer thread's result when it saved the body.
  bool fileDeliveredBody(const PendingMailBody& body, const QString& path, const std::string& label,
                         const std::string& peer, const MailEventSource& source, std::optional<bool> preWritten);
  bool fileDepositedBody(const PendingMailBody& body, const QString& path, const std::string& label,
                         const MailEventSource& source, std::optional<bool> preWritten);
  bool settleOffThread(const MailBodyKey& key, const PendingMailBody& body, const QString& path,
                       const std::string& label, const MailEventSource& source);
  bool finishClaim(const MailBodyKey& key, const PendingMailBody& body, const QString& path,
                   const MailEventSource& source, bool filed);
  static QString depositObjectName(const PendingMailBody& body, const QString& path);
  // One body save handed to the writer, and what filing it needs.
  struct BodySave {
    std::uint64_t sequence = 0;
    MailBodyKey key;
    PendingMailBody body;
    QString path;
    std::string label;
    MailEventSource source;
    QString folder;
    std::uint64_t run = 0;
    std::atomic<int> written{-1};  // set on the writer thread
    bool settled = false;
  };
  void finishBodySave(BodySave& save, bool written);
  // The session an event came from, while it still runs in the radio run
  // `run`; none once it stopped or another took its place.
  MailEventSource sessionStill(const MailEventSource& source, const std::string& label, std::uint64_t run) const;
  // The file of an offered body that already came in whole, unpublished,
  // from the same station on the same waveform: its history record's id and
  // where it lies.
  struct ReceivedBodyFile {
    std::string recordId;
    QString path;
  };
  std::optional<ReceivedBodyFile> receivedBodyFile(const std::string& waveformKey,
                                                   const transport::ZvkMailEvent& event) const;
  void fileReceivedBodyFile(const ReceivedBodyFile& file, const MailBodyKey& key);
  void noteFiledMailBody(const MailBodyKey& key);
  bool mailLetterSaving(const std::string& id) const;
  void tellBodyRefused(const PendingMailBody& body, const MailEventSource& source) const;

  EngineController& hub_;
  transport::ax25::Ax25DurableFs durableFs_;
  std::map<std::string, MailObject> mailObjects_;
  std::map<MailBodyKey, PendingMailBody> pending_;
  std::map<MailBodyKey, std::string> saving_;
  std::set<MailBodyKey> filed_;
  std::map<MailBodyKey, SendingMailBody> sending_;
  std::map<std::uint64_t, std::shared_ptr<BodySave>> savesInFlight_;
  std::map<QString, QDateTime> lastMailAskAt_;
  QString lastMailNotice_;
  std::uint64_t pendingDropped_ = 0;
  std::uint64_t mailBodyJobSequence_ = 0;
  // The unread count, kept for the store's write generation, the read marks
  // and the binned ids it was counted for.
  mutable std::optional<std::tuple<std::uint64_t, std::size_t, std::size_t, QString, int>> unreadCache_;
};

}  // namespace tandrel::desktop
