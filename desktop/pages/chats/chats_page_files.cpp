// Files and forms from a conversation's Actions menu: a small text file or an
// ICS-213 form staged in the compose bar (nothing goes out until Enter), and
// a form too long for one frame sent at once as a file.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/ax25/path_safety.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/inbox/forms.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {
namespace {

// FSQ moves about three characters a second: a larger file would hold the
// channel for most of an hour.
constexpr qint64 kFsqTextFileLimit = 8192;

ChatsPage::FormHook& chatsFormHook() {
  static ChatsPage::FormHook hook;
  return hook;
}

FormBearer formBearerFor(const ChatsView* engine) {
  const QString name = policy_for(engine).name;
  if (name == QLatin1String("AX1200")) return FormBearer::Ax1200;
  if (name == QLatin1String("HX48")) return FormBearer::Hx48;
  return FormBearer::Fsq;
}

// A file of its own in the staging folder for a form that travels as a
// file: the mailbox name made safe, with a number added while an earlier
// form of that name still lies there (its transfer may still read it).
// Created exclusively, so two forms never share a file. Empty on failure.
QString stageFormFile(const QString& mailboxName, const QByteArray& bytes) {
  const QString folder = paths::internalStagingDir();
  if (!QDir().mkpath(folder)) return {};
  const QFileInfo safe(QString::fromStdString(
      transport::sanitize_path_component(mailboxName.toStdString(), "ics213.txt", 80)));
  const QString stem = safe.completeBaseName();
  const QString suffix = safe.suffix().isEmpty() ? QString() : QStringLiteral(".") + safe.suffix();
  for (int n = 1; n <= 999; ++n) {
    const QString name = n == 1 ? stem + suffix : QStringLiteral("%1-%2%3").arg(stem).arg(n).arg(suffix);
    QFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      if (file.exists()) continue;
      return {};
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      file.close();
      file.remove();
      return {};
    }
    return file.fileName();
  }
  return {};
}

}  // namespace

void ChatsPage::setFormHookForTest(FormHook hook) { chatsFormHook() = std::move(hook); }

void ChatsPage::actionSendFile() {
  if (!actionsButton->isEnabled()) return;
  if (policy_for(engine).file_action_transfers) {
    // AX1200 and HX48 move files by reliable transfer: the Files page does it.
    Q_EMIT fileTransferRequested(currentPeer);
    return;
  }
  const std::optional<QString> chosen = promptOpenFile(this, tr("Send a text file"), paths::filesDir(),
                                                       tr("Text files (*.txt *.md *.csv);;All files (*)"));
  if (!chosen || chosen->isEmpty()) return;
  const QString path = *chosen;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  // The size is judged before reading, so a huge file is refused at once;
  // at most one byte past the limit is read, in case the file grew.
  qint64 size = file.size();
  QByteArray bytes;
  if (size <= kFsqTextFileLimit) {
    bytes = file.read(kFsqTextFileLimit + 1);
    size = bytes.size();
  }
  if (size > kFsqTextFileLimit) {
    plainWarning(this, tr("File too large"),
                 tr("FSQ moves about 3 characters per second — this file (%1 bytes) would transmit for roughly %2 "
                    "minutes. Keep files under 8 KB.")
                     .arg(size)
                     .arg(size / 180));
    return;
  }
  const QString text = QString::fromUtf8(bytes);
  if (refuse_overlong_fsq_transmission(this, engine, text)) return;
  const QString name = QFileInfo(path).fileName();
  const qint64 minutes = size < 360 ? 1 : size / 180;
  armAction(ArmedAction::Payload, 0,
            tr("%1 (%2 bytes, about %3 min on the air) is ready for %4 — press Enter to transmit it. Esc cancels.")
                .arg(name)
                .arg(size)
                .arg(minutes)
                .arg(callsign_display(currentPeer)));
  armedPayload = text;
  armedPayloadLabel = name;
  stagedName = name;
  stagedFilePath = path;
  loadComposeSyntax(9, name, false);
  updateComposeHint();
}

void ChatsPage::actionSendForm() {
  if (!actionsButton->isEnabled() || !engine) return;
  const QString own = engine->localEndpoint().toUpper();
  Ics213 prepared;
  prepared.from = own;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  prepared.date = now.toString(QStringLiteral("yyyy-MM-dd"));
  prepared.time = now.toString(QStringLiteral("hh:mm")) + QLatin1Char('Z');
  const FormBearer bearer = formBearerFor(engine);
  const bool group = engine->isGroupPeer(currentPeer);
  std::uint64_t budget = group ? ics213_group_byte_budget(bearer, own, currentPeer)
                               : ics213_byte_budget(bearer, own, currentPeer, prepared.mailboxName());
  if (bearer == FormBearer::Fsq) {
    const RadioConfig& config = engine->runningConfig();
    const std::chrono::milliseconds lead(std::clamp(config.pttLeadMs, 0, 5000));
    const std::chrono::milliseconds tail(std::clamp(config.pttTailMs, 0, 5000));
    budget = std::min(budget, fsq_worst_case_byte_budget(config.fsqMode, lead, tail, budget));
  }
  budget = std::max<std::uint64_t>(budget, 1);
  const QString shown = callsign_display(currentPeer);
  Ics213Dialog dialog(shown, own, budget, this, group, bearer);
  const bool accepted = chatsFormHook() ? chatsFormHook()(dialog) : dialog.exec() == QDialog::Accepted;
  if (!accepted) return;
  const Ics213 form = dialog.result();
  const QString text = form.serialize();
  const QByteArray utf8 = text.toUtf8();
  const QString mailboxName = dialog.fileAtFarEnd() ? form.mailboxName() : QString();
  const bool fits = static_cast<std::uint64_t>(utf8.size()) <= budget;

  if (group) {
    if (!fits) {
      plainWarning(this, tr("ICS-213"),
                   tr("This form is too long to send to a group in one message. Shorten it, or send it to each "
                      "station or as mail."));
      return;
    }
    armAction(ArmedAction::Payload, 0,
              tr("ICS-213 for %1 is ready — press Enter to send it to the group. It will NOT be acknowledged. Esc "
                 "cancels.")
                  .arg(shown));
    armedPayload = text;
    updateComposeHint();
    return;
  }
  if (fits) {
    armAction(ArmedAction::Payload, 0,
              mailboxName.isEmpty()
                  ? tr("ICS-213 for %1 is ready — press Enter to transmit it. It will NOT be acknowledged. Esc "
                       "cancels.")
                        .arg(shown)
                  : tr("ICS-213 for %1 is ready — press Enter to transmit it. %1 will file it as %2 and send back a "
                       "receipt. Esc cancels.")
                        .arg(shown, mailboxName));
    armedPayload = text;
    stagedName = mailboxName;
    if (!mailboxName.isEmpty()) loadComposeSyntax(9, mailboxName, false);
    updateComposeHint();
    return;
  }

  // Too long for one frame: it travels as a file now, and nothing is armed.
  const QString staged = stageFormFile(form.mailboxName(), utf8);
  if (staged.isEmpty()) {
    plainWarning(this, tr("ICS-213"), tr("Could not stage the form for sending."));
    return;
  }
  engine->noteOutgoingFilePurpose(staged, text);
  const QStringList hops = routeForSend(currentPeer).split(u';', Qt::SkipEmptyParts);
  if (hops.size() > 1) {
    QFile::remove(staged);
    plainWarning(this, tr("ICS-213"),
                 tr("This form is too long to send in one frame, so it travels as a file — and a file can only be "
                    "relayed through ONE station. The route to %1 has %2. Shorten the route, or send the form "
                    "directly.")
                     .arg(shown)
                     .arg(hops.size()));
    return;
  }
  QString reason;
  if (hops.size() == 1) {
    const QString relay = callsign_display(hops.front());
    if (engine->depositAttachment(currentPeer, hops.front(), QFileInfo(staged), utf8, &reason).isEmpty()) {
      QFile::remove(staged);
      plainWarning(this, tr("ICS-213"), reason);
      return;
    }
    noteMailActivity(currentPeer, tr("ICS-213 left with %1 to carry to %2 — it is too long for one frame, so it "
                                     "travels as a held letter and %1 delivers it when %2 appears.")
                                      .arg(relay, shown));
    return;
  }
  if (engine->sendZvkFile(currentPeer, staged, &reason) == 0) {
    QFile::remove(staged);
    plainWarning(this, tr("ICS-213"), reason);
    return;
  }
  noteMailActivity(currentPeer, tr("ICS-213 is going out as a file transfer — track it on the Files page. %1 will "
                                   "see it as the form, not a file.")
                                    .arg(shown));
}

}  // namespace tandrel::desktop
