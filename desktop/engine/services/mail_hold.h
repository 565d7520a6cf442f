#pragma once

// The small shared wording and file rules of custody mail: the Send-now
// outcomes with their sentences, how a newly held letter is held, what a
// held frame's monitor text was, the crash-safe write of a letter body or
// mail object, and the names attachment objects take on disk.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/ax25/durable_fs.h"

namespace tandrel::desktop {

struct MailMessage;

// What Send now did with a held letter.
enum class MailSendNow : std::uint8_t {
  pushed = 0,
  notRunning = 1,
  receiveOnly = 2,
  netMode = 4,
  mayNotTransmit = 5,
  noMailService = 6,
  notHeld = 7,
  otherDelivering = 8,
  attachmentPreparing = 9,
  goingOut = 10,
};

// The sentence for a refused Send now; empty for `pushed` and unknown values.
QString mail_send_now_refusal(MailSendNow value, const QString& waveformLabel);

// How a letter just handed to a session is held.
struct MailHoldNote {
  int kind = 0;  // 0 announcing now, 1 held by net mode, 2 not transmitting
  bool announceNow = true;
  QString sentence;
};
MailHoldNote mail_hold_for(bool netModeOn, const QString& notTransmittingReason, const QString& callsign);

// 0 none, 1 a mail announcement, 2 a mail delivery.
int held_mail_kind_in_words(std::string_view text);

// Writes `bytes` to `target` through a ".new" temporary that is synced, read
// back and renamed into place, then syncs the folder. A step refused by a
// transient lock (system error 5 or 32) is retried after the waits of
// `syserr::kTransientLockWaitsMs` only while `mayWait` allows it.
bool write_file_durably(const QString& target, const QByteArray& bytes, const transport::ax25::Ax25DurableFs& fs,
                        const std::function<bool()>& mayWait);

inline constexpr const char* kMailBodyObjectName = "mail-body.txt";
inline constexpr const char* kMailAttachmentObjectPrefix = "mail-att-";
// The object name of an attachment: "mail-att-" and a safe last component.
QString mailAttachmentObjectName(const QString& fileName);
// The file name an attachment object shows as; empty for other names.
QString mailAttachmentDisplayName(const QString& objectName);

// A letter kept as a file of the FSQ mailbox folder.
bool is_fsq_mailbox_letter(const MailMessage& letter);

// Whether a station name parses as an AX.25 address (upper-cased).
bool ax25_addressable(const QString& name);

}  // namespace tandrel::desktop
