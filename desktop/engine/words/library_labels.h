#pragma once

// The shared-file library's words: the refusal lines that go on the air on
// FSQ (never translated: the asking station reads them back), the answer
// statuses of library outcomes, and the operator's texts for both sides.

#include <QString>

#include <optional>
#include <string>

#include "core/ax25/tdn2_packet.h"
#include "core/services/file_library.h"
#include "core/station/conversation.h"
#include "core/station/link_transport_kind.h"

namespace tandrel::desktop {

using Tdn2ActionStatus = transport::ax25::Tdn2ActionStatus;
using FileLibraryOutcome = transport::FileLibraryOutcome;

QString libraryRefusalWords(FileLibraryOutcome outcome);
QString libraryRelayRefusalWords();
QString libraryUnreadableRequestWords();
QString libraryDeclinedWords();
Tdn2ActionStatus libraryOutcomeStatus(FileLibraryOutcome outcome);
// The status an FSQ refusal line stands for; nothing for any other line.
std::optional<Tdn2ActionStatus> libraryRefusalStatus(const QString& line);
QString libraryStatusLabel(Tdn2ActionStatus status);
QString libraryServedStatusLabel(Tdn2ActionStatus status);
QString sharedFolderRowOutcome(Tdn2ActionStatus status, bool retrying);
QString libraryUndeliveredListingLabel(bool transferFailed);
QString libraryUnansweredFetchLabel();
bool isReservedLibraryName(const std::string& argument);
bool isSharedFolderRow(const ConversationMessage& row);
QString nothingToResendText(transport::LinkTransportKind bearer, std::optional<transport::LinkTransportKind> lastHeardOn);
// The words of a station-action answer's status, as the asker reads them
// and as the station that served the request reads them.
QString action_status_text(const ConversationMessage& row);
QString served_action_status_text(const ConversationMessage& row);
// The status line under a request or answer bubble.
QString answerStatusText(const ConversationMessage& row);
QString answerStatusText(const ConversationMessage& row, std::optional<transport::LinkTransportKind> lastHeardOn);

}  // namespace tandrel::desktop
