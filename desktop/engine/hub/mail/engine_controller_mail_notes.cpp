// Channel-log notes for mail traffic this station hears but does not answer
// (answers held), and for FSQ announces it will not fetch.

#include "core/fsq/zvk_mail_adapter.h"
#include "core/station/callsign.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/capability_words.h"

namespace tandrel::desktop {

namespace {

// Turns mail traffic that was heard but not acted on into channel-log rows; nothing here
// transmits. The two held-mail functions write only while answers are held and only for traffic
// addressed to this station's own endpoint. The unfetched-announce function writes only while
// answers are not held, so the two FSQ functions split the cases between them. Each builds a
// HeldRequest and leaves it to a note helper whether an entry comes back. AX1200 entries are
// appended at once, while FSQ entries join the caller's batch.
QString notesUpper(const std::string& text) { return QString::fromStdString(text).trimmed().toUpper(); }

}  // namespace

// Only the first occurrence of the prefix is tried, wherever it stands in the body, so text ahead
// of it does no harm. No prefix gives nullopt.
std::optional<transport::ZvkMailMessage> fsq_mail_in_body(std::string_view body) {
  const std::size_t at = body.find(transport::fsq_legacy::kZvkMailPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  // The token runs on through lower-case a to z and ends at the first other byte: with "abcd 73"
  // after the prefix, the prefix plus "abcd" is decoded and the space and digits are left out.
  std::size_t end = at + transport::fsq_legacy::kZvkMailPrefix.size();
  while (end < body.size() && body[end] >= 'a' && body[end] <= 'z') ++end;
  return transport::fsq_legacy::decode_zvk_mail_fsq(body.substr(at, end - at));
}

void EngineController::noteHeldAxMail(const transport::MonitorEvent& event) {
  // The event does not say which runtime heard it, so the session now being pumped is compared by
  // address. Without a companion runtime the event counts as the primary's.
  const bool companion = impl_->companionAx1200Runtime && pumpingAxSession == &impl_->companionAx1200Runtime->session();
  if (!answersHeld(ReceiveSource::ax1200, companion)) return;
  // endpointFor returns lower case, hence the compare that ignores case.
  if (event.source.empty() ||
      QString::fromStdString(event.destination).compare(endpointFor(ReceiveSource::ax1200), Qt::CaseInsensitive) != 0) {
    return;
  }
  HeldRequest request;
  request.station = notesUpper(event.source);
  request.destination = QString::fromStdString(event.destination);
  if (event.text.rfind("TDN2 capability request from ", 0) == 0) {
    // With autoreply off, a capability request leaves no row even though answers are held.
    if (!radioConfig.autoreply) return;
    request.request = QStringLiteral("capabilities");
    request.sentence = capabilityAskedOfUsText(request.station);
  } else {
    // Fills in the request for mail wording; false means the text is no such request, and ordinary
    // traffic ends here without a row.
    if (!heldMailRequest(held_mail_kind_in_words(event.text), request)) return;
  }
  if (std::optional<ChannelLog::Entry> entry = heldAnswerNote(ReceiveSource::ax1200, companion, request)) {
    appendChannelRows({std::move(*entry)});
  }
}

void EngineController::noteHeldFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation,
                                       std::uint64_t slot, std::vector<ChannelLog::Entry>& batch) {
  const bool companion = &fsq == impl_->companionFsqEngine.get();
  if (!answersHeld(ReceiveSource::fsq, companion) || observation.sender.empty()) return;
  if (QString::fromStdString(observation.destination).compare(endpointFor(ReceiveSource::fsq), Qt::CaseInsensitive) !=
      0) {
    return;
  }
  const std::optional<transport::ZvkMailMessage> mail = fsq_mail_in_body(observation.body);
  if (!mail) return;
  const bool announce = std::holds_alternative<transport::ZvkMailAnnounce>(*mail);
  // Announces and deliveries are the two kinds noted; other mail messages are dropped before a
  // request is built, which leaves just kinds 1 and 2 below.
  if (!announce && !std::holds_alternative<transport::ZvkMailDeliver>(*mail)) return;
  HeldRequest request;
  request.station = notesUpper(observation.sender);
  request.destination = QString::fromStdString(observation.destination);
  heldMailRequest(announce ? 1 : 2, request);
  request.slot = slot;
  if (std::optional<ChannelLog::Entry> entry = heldAnswerNote(ReceiveSource::fsq, companion, request)) {
    batch.push_back(std::move(*entry));
  }
}

void EngineController::noteUnfetchedFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation,
                                            std::uint64_t slot, std::vector<ChannelLog::Entry>& batch) {
  const bool companion = &fsq == impl_->companionFsqEngine.get();
  if (answersHeld(ReceiveSource::fsq, companion) || observation.sender.empty()) return;
  const std::optional<transport::ZvkMailMessage> mail = fsq_mail_in_body(observation.body);
  // The pointer reaches into `mail`, so that optional has to stay alive and unchanged while the
  // headlines are read.
  const auto* announce = mail ? std::get_if<transport::ZvkMailAnnounce>(&*mail) : nullptr;
  if (!announce) return;
  const QString addressee = QString::fromStdString(observation.destination).trimmed();
  const QString ours = endpointFor(ReceiveSource::fsq);
  QString reason;
  if (addressee.compare(ours, Qt::CaseInsensitive) != 0) {
    // A name that differs from ours still gets a row when both share a callsign base, since the
    // sender then meant this station under another name. Different stations, and an empty name on
    // either side, are passed over.
    if (addressee.isEmpty() || ours.isEmpty() ||
        transport::callsign_base(addressee.toStdString()) != transport::callsign_base(ours.toStdString())) {
      return;
    }
    reason = tr("it is addressed to %1, and mail on FSQ is fetched only for this station's FSQ name, %2")
                 .arg(addressee.toUpper(), ours.toUpper());
  } else {
    for (const transport::ZvkMailHeadline& headline : announce->headlines) {
      // One headline already asked of some station is enough to explain the whole announce. If
      // none has outcome 2, the reason stays empty and no row is written.
      const std::optional<transport::ZvkMailHeadlineNote> note = fsq.mail_headline_outcome(headline.message_id);
      if (note && note->outcome == 2) {
        reason = tr("it was already asked of %1; waiting for that answer").arg(notesUpper(note->asked));
        break;
      }
    }
    if (reason.isEmpty()) return;
  }
  HeldRequest request;
  request.station = notesUpper(observation.sender);
  request.destination = addressee;
  request.request = QStringLiteral("mail announce");
  request.sentence = tr("%1 announced mail for this station").arg(request.station);
  request.slot = slot;
  const QString message = tr("Not fetched on FSQ: %1 — %2.").arg(request.sentence, reason);
  const QString detail = tr("not fetched: %1").arg(reason);
  if (std::optional<ChannelLog::Entry> entry =
          rateLimitedChannelNote(ReceiveSource::fsq, request, reason, message, detail, false)) {
    batch.push_back(std::move(*entry));
  }
}

}  // namespace tandrel::desktop
