/*
 * Translates between shared-folder outcomes, the fixed lines sent for them, numeric action
 * statuses and the words shown to the operator. An outcome becomes a line or a status, and a
 * received line is turned back into a status by exact comparison. For a history row,
 * answerStatusText first decides whether this station asked or was asked, then picks shared-folder
 * wording, the nothing-to-resend sentence or the general status wording. Nothing here keeps state;
 * the functions depend on the row's command, direction, filename and status being filled in.
 */
#include "desktop/engine/words/library_labels.h"

#include <QCoreApplication>

#include <array>

namespace tandrel::desktop {

namespace {

// These two helpers differ only in translation context; moving a string from one to the other
// loses its translation.
QString labelText(const char* text) { return QCoreApplication::translate("shared_files", text); }
QString labelActionText(const char* text) { return QCoreApplication::translate("station_actions", text); }

// The FSQ lines of outcomes 1 to 9, in outcome order; the wire vocabulary.
constexpr std::array<const char*, 9> kRefusalLines = {
    "shared folder: the operator was asked - try again shortly",
    "shared folder: not offered",
    "shared folder: no such entry",
    "shared folder: the files changed - ask for the list again",
    "shared folder: too large to send",
    "shared folder: the day's sending budget is spent",
    "shared folder: busy - try again shortly",
    "shared folder: asking too often - wait a little",
    "shared folder: the transfer failed",
};

bool isRepeatRequest(const ConversationMessage& row) {
  return row.command == DirectedCommand::Repeat || row.command == DirectedCommand::DelayedRepeat;
}

// Another station's answer to one of this station's requests.
bool isAnswerRow(const ConversationMessage& row) { return row.incoming && row.ax_reference_object_id.has_value(); }

// An empty result means the bearer has no display name, and nothingToResendText relies on that to
// choose a sentence without one.
QString bearerLabel(transport::LinkTransportKind kind) {
  switch (kind) {
    case transport::LinkTransportKind::fsq: return QStringLiteral("FSQ");
    case transport::LinkTransportKind::ax25: return QStringLiteral("AX1200");
    case transport::LinkTransportKind::hx48: return QStringLiteral("HX48");
    default: return {};
  }
}

}  // namespace

// Outcome 0 has no refusal line, so outcome n sits at index n - 1: outcome 2 gives "shared folder:
// not offered". Values past the table get a general refusal, which libraryRefusalStatus does not
// recognise.
QString libraryRefusalWords(FileLibraryOutcome outcome) {
  const auto n = static_cast<unsigned>(outcome);
  if (n == 0) return {};
  if (n <= kRefusalLines.size()) return QString::fromLatin1(kRefusalLines[n - 1]);
  return QStringLiteral("shared folder: refused");
}

// This line and the next two belong to no outcome number. libraryRefusalStatus compares against
// them literally, so they stay untranslated, and rewording one stops stations with the old wording
// from being understood.
QString libraryRelayRefusalWords() { return QStringLiteral("shared folder: cannot serve through a relay - ask me direct"); }
QString libraryUnreadableRequestWords() { return QStringLiteral("shared folder: request not understood"); }
QString libraryDeclinedWords() { return QStringLiteral("shared folder: the operator declined this request"); }

Tdn2ActionStatus libraryOutcomeStatus(FileLibraryOutcome outcome) {
  // Indexed by the outcome itself, unlike the refusal lines: outcome 0 maps to 1 (accepted), 1 to
  // 14 (waiting for approval) and 4 to 13 (files changed). Outcome 9, the failed transfer, lies
  // past the end and takes the fallback 12, as does any unknown value.
  static constexpr std::array<std::uint8_t, 9> kStatus = {1, 14, 3, 2, 13, 9, 7, 10, 6};
  const auto n = static_cast<unsigned>(outcome);
  return static_cast<Tdn2ActionStatus>(n < kStatus.size() ? kStatus[n] : 12);
}

// Recognises a refusal only when the whole trimmed line equals a known one, including letter case,
// so ordinary chat that merely mentions a shared folder is left alone. No match gives nullopt.
std::optional<Tdn2ActionStatus> libraryRefusalStatus(const QString& line) {
  const QString t = line.trimmed();
  if (t.isEmpty()) return std::nullopt;
  for (unsigned n = 1; n <= kRefusalLines.size(); ++n) {
    // The position in the table gives the outcome back: the busy line is number 7, which becomes
    // status 10.
    if (t == QLatin1String(kRefusalLines[n - 1])) return libraryOutcomeStatus(static_cast<FileLibraryOutcome>(n));
  }
  if (t == libraryRelayRefusalWords() || t == libraryDeclinedWords()) return Tdn2ActionStatus::denied;
  if (t == libraryUnreadableRequestWords()) return Tdn2ActionStatus::invalid;
  return std::nullopt;
}

// Wording for the station that asked. Status 0 gives an empty text, and a number without a
// sentence is shown as the number so that a newer peer's status is not hidden.
QString libraryStatusLabel(Tdn2ActionStatus status) {
  switch (static_cast<unsigned>(status)) {
    case 0: return {};
    case 1: return labelText("accepted — it is on its way as a file");
    case 2: return labelText("refused: no such entry in their shared files");
    case 3: return labelText("refused: they are not sharing files with you");
    case 4: return labelText("refused: their software does not share files");
    case 5: return labelText("refused: their software could not read the request");
    case 6: return labelText("refused: asking for their shared files too often — wait a little");
    case 7: return labelText("refused: their daily budget for sharing files is spent");
    case 8: return labelText("failed at their end: they could not read the file");
    case 9: return labelText("refused: the file is over their size limit");
    case 10: return labelText("refused: their station is busy sharing files — try again shortly");
    case 11: return labelText("refused: the station declined your request");
    case 12: return labelText("failed at their end");
    case 13: return labelText("refused: their files changed since you listed them — ask for the list again");
    case 14: return labelText("waiting for their operator's approval — the file follows if they say yes");
    default: return labelText("status %1").arg(static_cast<unsigned>(status));
  }
}

// The same status numbers as in libraryStatusLabel, worded for the station that was asked; a
// status added to one needs its counterpart here.
QString libraryServedStatusLabel(Tdn2ActionStatus status) {
  switch (static_cast<unsigned>(status)) {
    case 0: return {};
    case 1: return labelText("accepted — sending it as a file");
    case 2: return labelText("refused: no such entry in your shared files");
    case 3: return labelText("refused: you are not sharing files with them");
    case 4: return labelText("refused: this software does not share files");
    case 5: return labelText("refused: the request could not be read");
    case 6: return labelText("refused: they asked for your shared files too often");
    case 7: return labelText("refused: your daily budget for sharing files is spent");
    case 8: return labelText("failed: the file could not be read here");
    case 9: return labelText("refused: the file is over your size limit");
    case 10: return labelText("refused: busy sharing files");
    case 11: return labelText("refused: declined by this station");
    case 12: return labelText("failed at this station");
    case 13: return labelText("refused: your files changed since they listed them");
    case 14: return labelText("waiting for your approval");
    default: return labelText("status %1").arg(static_cast<unsigned>(status));
  }
}

// Short form for a row in the shared-folder list. Statuses 0 and 1 give no text because nothing
// was refused, and statuses without their own case, such as 5 and 11, fall back to a plain
// "Refused". The retrying flag changes only status 10.
QString sharedFolderRowOutcome(Tdn2ActionStatus status, bool retrying) {
  switch (static_cast<unsigned>(status)) {
    case 0:
    case 1: return {};
    case 2: return labelText("Refused: no such entry");
    case 3: return labelText("Refused: not sharing with you");
    case 4: return labelText("Refused: not supported there");
    case 6: return labelText("Refused: asking too often");
    case 7: return labelText("Refused: sending budget spent");
    case 8:
    case 12: return labelText("Failed");
    case 9: return labelText("Refused: over size limit");
    case 10: return retrying ? labelText("Retrying…") : labelText("Refused: busy — try again");
    case 13: return labelText("Refused: their list changed");
    case 14: return labelText("Waiting for their approval");
    default: return labelText("Refused");
  }
}

QString libraryUndeliveredListingLabel(bool transferFailed) {
  return transferFailed
             ? labelText("the file list they agreed to send did not get through — press Refresh to ask again")
             : labelText("the file list they agreed to send never arrived — press Refresh to ask again");
}

QString libraryUnansweredFetchLabel() { return labelText("No answer — try Download again"); }

// Accepts the word alone or followed by a space and more text, in any letter case. "ZVK-LIB x"
// matches, while "zvk-library" does not because its eighth character is no space. The 7s are the
// length of the word and must change with it.
bool isReservedLibraryName(const std::string& argument) {
  const QString t = QString::fromUtf8(argument.data(), static_cast<qsizetype>(argument.size())).trimmed();
  const QString word = QStringLiteral("zvk-lib");
  if (t.compare(word, Qt::CaseInsensitive) == 0) return true;
  // The size test has to come first, since at(7) needs at least eight characters.
  return t.size() > 7 && t.at(7) == QLatin1Char(' ') && t.left(7).compare(word, Qt::CaseInsensitive) == 0;
}

bool isSharedFolderRow(const ConversationMessage& row) {
  // The filename is optional, so its presence is checked before it is read.
  return row.command == DirectedCommand::MailboxRead && row.filename && isReservedLibraryName(*row.filename);
}

// Picks one of three sentences: no bearer name when the bearer has no label, the other bearer when
// the last message came on a different one, and otherwise the 30-minute sentence for this bearer.
QString nothingToResendText(transport::LinkTransportKind bearer,
                            std::optional<transport::LinkTransportKind> lastHeardOn) {
  const QString label = bearerLabel(bearer);
  if (label.isEmpty()) return labelActionText("Nothing to resend: they haven't sent you a message in the last 30 minutes.");
  using K = transport::LinkTransportKind;
  // Only kinds that bearerLabel can name qualify, so the sentence never ends in a blank. With
  // AX1200 as the bearer and FSQ as the last one heard, it says that their last message came on
  // FSQ. An absent value or the same bearer falls through.
  if (lastHeardOn && *lastHeardOn != bearer &&
      (*lastHeardOn == K::fsq || *lastHeardOn == K::ax25 || (*lastHeardOn == K::hx48 && bearer != K::hx48))) {
    return labelActionText("Nothing to resend on %1: their last message to you came on %2.")
        .arg(label, bearerLabel(*lastHeardOn));
  }
  return labelActionText("Nothing to resend on %1: they haven't sent you a message on %1 in the last 30 minutes.").arg(label);
}

namespace {

// Holds both sides of the general wording in one switch: served is true when this station answered
// the request and false when it asked. A missing status and status 0 both give an empty text.
QString status_words(const ConversationMessage& row, bool served) {
  if (!row.ax_action_status || *row.ax_action_status == 0) return {};
  const int status = *row.ax_action_status;
  const auto t = [](const char* text) { return QCoreApplication::translate("StationAnswers", text); };
  const bool resend = row.command == DirectedCommand::Repeat || row.command == DirectedCommand::DelayedRepeat;
  switch (status) {
    case 1: return served ? t("accepted") : t("accepted — they will act on it");
    case 2:
      // For a repeat request, status 2 means there was no recent message to send again, so it gets
      // its own sentence. No last-heard bearer is known at this point, hence the nullopt.
      if (resend) {
        return served ? t("answered: nothing sent to them in the last 30 minutes")
                      : nothingToResendText(row.transport_kind, std::nullopt);
      }
      return served ? t("answered: nothing to send") : t("they had nothing to send");
    case 3: return served ? t("refused: that service is turned off here") : t("refused: that service is turned off at their end");
    case 4: return served ? t("refused: this software does not support it") : t("refused: their software does not support it");
    case 5: return served ? t("refused: the request could not be read") : t("refused: their software could not read the request");
    case 6:
      return served ? t("refused: they asked too often")
                    : t("refused: their station limits how often it can be asked — wait a minute, then retry");
    case 7: return served ? t("refused: the storage quota here is full") : t("refused: their storage quota is full");
    case 8: return served ? t("failed: it could not be stored here") : t("failed at their end: they could not store it");
    // The one numbered status whose words suit both sides unchanged.
    case 9: return t("refused: too large to send this way");
    case 10: return served ? t("refused: this station was busy") : t("refused: their station is busy — try again shortly");
    case 11: return served ? t("refused by this station's policy") : t("refused by their station's policy");
    case 12: return served ? t("failed at this station") : t("failed at their end");
    case 13:
      return served ? t("refused: the files here changed since they listed them")
                    : t("refused: their files changed since you listed them — ask for the list again");
    case 14: return served ? t("waiting for your approval") : t("waiting for their operator's approval");
    default: return t("status %1").arg(status);
  }
}


}  // namespace

QString action_status_text(const ConversationMessage& row) { return status_words(row, false); }

QString served_action_status_text(const ConversationMessage& row) { return status_words(row, true); }

// The order of the checks matters: direction first, then shared-folder rows, then repeat requests,
// and the general wording for whatever remains.
QString answerStatusText(const ConversationMessage& row) {
  if (!row.ax_action_status) return action_status_text(row);
  const auto status = static_cast<Tdn2ActionStatus>(*row.ax_action_status);
  // An incoming row that refers to no earlier object is the other station's request, so its status
  // is this station's own answer and needs the served wording.
  if (row.incoming && !isAnswerRow(row)) {
    return isSharedFolderRow(row) ? libraryServedStatusLabel(status) : served_action_status_text(row);
  }
  if (row.command == DirectedCommand::MailboxRead) {
    // A mailbox read without a filename cannot be a shared-folder request; one with an ordinary
    // filename passes on to the general wording below.
    if (!row.filename) return action_status_text(row);
    if (isReservedLibraryName(*row.filename)) return libraryStatusLabel(status);
  }
  if (status == Tdn2ActionStatus::not_found && isRepeatRequest(row) && (!row.incoming || isAnswerRow(row))) {
    // A stored detail that already holds the sentence is preferred, because it can name the bearer
    // of their last message, while the text rebuilt below cannot.
    if (row.delivery_detail.rfind("Nothing to resend", 0) == 0) return QString::fromStdString(row.delivery_detail);
    return nothingToResendText(row.transport_kind, std::nullopt);
  }
  return action_status_text(row);
}

// For callers that know the bearer last heard. Only a repeat request answered with status 2 uses
// it, and there the sentence is built afresh, without consulting the stored delivery detail. Other
// rows go to the overload above.
QString answerStatusText(const ConversationMessage& row, std::optional<transport::LinkTransportKind> lastHeardOn) {
  if (row.ax_action_status && *row.ax_action_status == 2 && isRepeatRequest(row) &&
      (!row.incoming || isAnswerRow(row))) {
    return nothingToResendText(row.transport_kind, lastHeardOn);
  }
  return answerStatusText(row);
}

}  // namespace tandrel::desktop
