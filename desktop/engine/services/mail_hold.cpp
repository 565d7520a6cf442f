/*
 * Words why mail is held or not sent, writes files so that a crash leaves the old or the new
 * content, and classifies letters and names. The durable write goes through a temporary that is
 * read back before it replaces the target. Its read-back and rename steps share one retry loop for
 * short-lived locks, which sleeps only while the caller's mayWait allows it. System error codes
 * travel through syserr, so each step clears the last code before it starts.
 */
#include "desktop/engine/services/mail_hold.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/path_safety.h"
#include "desktop/profile/system_error.h"
#include "desktop/stores/mail/mail_store.h"

namespace tandrel::desktop {

namespace {

QString mailTr(const char* text) { return QCoreApplication::translate("mail", text); }

std::filesystem::path holdPath(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

std::span<const std::uint8_t> holdBytes(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

bool holdTransient(int error) { return error == 5 || error == syserr::kSharingViolation; }

// Runs one step, retrying a transient lock while waiting is allowed.
bool holdRetried(const QString& target, const char* stepName, const std::function<bool()>& step,
                 const std::function<bool()>& mayWait, int* lastError) {
  const QByteArray name = target.toUtf8();
  // The step runs once more than there are waits in the table: three waits would mean four tries.
  // Errors that are not transient end the loop at once.
  for (std::size_t used = 0;; ++used) {
    // Without this, a code left by an earlier call could pass for this step's error and cause a
    // needless retry.
    syserr::set(0);
    if (step()) return true;
    const int error = syserr::last();
    *lastError = error;
    if (!holdTransient(error) || used >= syserr::kTransientLockWaitsMs.size()) return false;
    // Asked again before each sleep, since the transmitter may have become busy meanwhile. An
    // empty function counts as no, and the sleep blocks the calling thread.
    if (!mayWait || !mayWait()) {
      qWarning("durable write of %s: %s was refused (system error %u) while the transmitter is busy; not waiting",
               name.constData(), stepName, static_cast<unsigned>(error));
      return false;
    }
    const unsigned long wait = syserr::kTransientLockWaitsMs[used];
    qInfo("durable write of %s: %s was refused (system error %u); trying again in %lu ms", name.constData(), stepName,
          static_cast<unsigned>(error), wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

void holdFailed(const QString& target, const char* at, int error) {
  qWarning("durable write of %s failed at %s (system error %u)", target.toUtf8().constData(), at,
           static_cast<unsigned>(error));
}

}  // namespace

QString mail_send_now_refusal(MailSendNow value, const QString& waveformLabel) {
  QString label = waveformLabel.trimmed();
  if (label.isEmpty()) label = mailTr("its waveform");
  const char* text = nullptr;
  switch (value) {
    case MailSendNow::notRunning:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent: nothing is running on %1, the waveform this letter goes out on. Start the "
                               "radio (or let %1 run beside the selection) and press Send now again.");
      break;
    case MailSendNow::receiveOnly:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent: this radio is set to receive only (Audio output: No output). Choose an output "
                               "device on the Radio page to transmit.");
      break;
    case MailSendNow::netMode:
      text = QT_TRANSLATE_NOOP("mail", "Not sent: Net mode is on, so mail is held. Turn Net mode off to send it.");
      break;
    case MailSendNow::mayNotTransmit:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent: %1 only listens here beside the selected waveform (Other waveforms, or the "
                               "band the radio is on). Select %1, or let other waveforms answer, to send it.");
      break;
    case MailSendNow::noMailService:
      text = QT_TRANSLATE_NOOP("mail", "Not sent: %1 is running without the mail service.");
      break;
    case MailSendNow::notHeld:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent: this letter is no longer held here - it was delivered or given up.");
      break;
    case MailSendNow::otherDelivering:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent: another station holding this letter is delivering it right now. It is tried "
                               "again if that delivery fails.");
      break;
    case MailSendNow::attachmentPreparing:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent yet: its attachment is still being prepared for the route it now takes. Try "
                               "again in a moment.");
      break;
    case MailSendNow::goingOut:
      text = QT_TRANSLATE_NOOP("mail",
                               "Not sent again: the letter itself is going out right now. Press Cancel send beside "
                               "the mail activity line first to start it over.");
      break;
    // A value without a sentence gives an empty string.
    default: return {};
  }
  // QT_TRANSLATE_NOOP only marks the texts for translation, so the lookup happens here. One arg()
  // call fills every %1 in the sentence; texts without the marker skip it, because Qt warns about
  // an argument with no place to go.
  QString sentence = mailTr(text);
  return sentence.contains(QLatin1String("%1")) ? sentence.arg(label) : sentence;
}

MailHoldNote mail_hold_for(bool netModeOn, const QString& notTransmittingReason, const QString& callsign) {
  const QString name = callsign.trimmed().toUpper();
  const QString reason = notTransmittingReason.trimmed();
  // A reason for not transmitting outranks Net mode, so with both present the note names the
  // reason. Only the last case, with neither, sets the flag to true.
  if (!reason.isEmpty()) return {2, false, mailTr("Held for %1. Not transmitting: %2").arg(name, reason)};
  if (netModeOn) return {1, false, mailTr("Held for %1. Net mode is on, so nothing goes out automatically.").arg(name)};
  return {0, true, mailTr("Held for %1 — announcing now, then waiting until %1 is heard.").arg(name)};
}

int held_mail_kind_in_words(std::string_view text) {
  if (text.find("mail ANNOUNCE") != std::string_view::npos) return 1;
  const std::size_t at = text.find("mail DELIVER");
  if (at == std::string_view::npos) return 0;
  // The shorter marker is also the start of "mail DELIVERED", so the longer word must be ruled out
  // before 2 is returned. Only the first match is looked at.
  return text.substr(at).starts_with("mail DELIVERED") ? 0 : 2;
}

// The order matters: folder, temporary, read-back, rename, folder sync. Until the rename the
// target keeps its old content, and failures up to that point remove the temporary.
bool write_file_durably(const QString& target, const QByteArray& bytes, const transport::ax25::Ax25DurableFs& fs,
                        const std::function<bool()>& mayWait) {
  const std::filesystem::path path = holdPath(target);
  syserr::set(0);
  if (!fs.create_directories(transport::ax25::directory_of(path))) {
    holdFailed(target, "creating its folder", syserr::last());
    return false;
  }
  {
    QFile existing(target);
    // Equal content is not rewritten but still synced, because an earlier write may not have
    // reached the disk. When bytes is empty and the file is missing, the sizes agree at 0, but
    // open() fails and the write goes ahead.
    if (existing.size() == bytes.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
      existing.close();
      return fs.sync_file(path);
    }
  }
  // Sits in the target's own folder, so the rename stays within one file system.
  const QString temporaryName = target + QStringLiteral(".new");
  const std::filesystem::path temporary = holdPath(temporaryName);
  syserr::set(0);
  if (!fs.write_file(temporary, holdBytes(bytes))) {
    holdFailed(target, "writing the temporary", syserr::last());
    fs.remove(temporary);
    return false;
  }
  int error = 0;
  bool differs = false;
  const bool readBack = holdRetried(
      target, "reading the temporary back",
      [&] {
        QFile back(temporaryName);
        if (!back.open(QIODevice::ReadOnly)) {
          // Gives a failed open a nonzero code, since 0 in the log stands for content that
          // differs.
          if (syserr::last() == 0) syserr::set(2);
          return false;
        }
        if (back.readAll() == bytes) return true;
        differs = true;
        // Differing content is not a lock; a zero code makes the retry loop stop instead of
        // reading the same bytes again.
        syserr::set(0);
        return false;
      },
      mayWait, &error);
  if (!readBack) {
    holdFailed(target, "reading the temporary back", differs ? 0 : error);
    fs.remove(temporary);
    return false;
  }
  if (!holdRetried(target, "the rename", [&] { return fs.rename_replacing(temporary, path); }, mayWait, &error)) {
    holdFailed(target, "replacing the file", error);
    fs.remove(temporary);
    return false;
  }
  syserr::set(0);
  // The rename is an entry in the folder and can be lost in a crash until the folder is synced.
  // False here means not yet durable: the target already has the new content.
  if (!fs.sync_directory(transport::ax25::directory_of(path))) {
    holdFailed(target, "committing its folder", syserr::last());
    return false;
  }
  return true;
}

QString mailAttachmentObjectName(const QString& fileName) {
  QString name = fileName;
  // Backslashes become slashes first, so paths of either style lose their folders:
  // C:\docs\note.txt and /home/docs/note.txt both leave note.txt.
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
  if (slash >= 0) name = name.mid(slash + 1);
  const std::string safe = transport::sanitize_path_component(name.toStdString(), "file", 64);
  return QLatin1String(kMailAttachmentObjectPrefix) + QString::fromStdString(safe);
}

QString mailAttachmentDisplayName(const QString& objectName) {
  const QLatin1String prefix(kMailAttachmentObjectPrefix);
  // A name that is only the prefix has nothing to show and gives an empty string, like a name
  // without the prefix. Case is ignored in the match, and the remainder keeps its spelling.
  if (!objectName.startsWith(prefix, Qt::CaseInsensitive) || objectName.size() <= prefix.size()) return {};
  return objectName.mid(prefix.size());
}

bool is_fsq_mailbox_letter(const MailMessage& letter) {
  // An empty source transport counts as FSQ.
  return !letter.mailbox_file.trimmed().isEmpty() && !letter.body_is_file &&
         (letter.source_transport.isEmpty() || letter.source_transport == QLatin1String("fsq"));
}

bool ax25_addressable(const QString& name) {
  link::ax25::Ax25Address address;
  // Upper-cased before parsing, so ab1c-5 is judged as AB1C-5; the parsed address is dropped and
  // only the verdict is used.
  return link::ax25::Ax25Address::parse(name.trimmed().toUpper().toStdString(), address);
}

}  // namespace tandrel::desktop
