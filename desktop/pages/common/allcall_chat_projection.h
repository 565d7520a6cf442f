#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include "core/station/conversation.h"
#include "desktop/engine/radio/reception_evidence.h"

namespace tandrel::desktop {

// Whether an allcall chat from a station is shown in that station's
// conversation as well; it changes only where a stored message is shown.
QString allcallSenderProjectionKey();
bool allcallSenderProjectionEnabled(const QSettings& settings);
void saveAllcallSenderProjection(QSettings& settings, bool on);

// The conversations an incoming message belongs to, primary first.
QStringList incomingConversationThreads(const ConversationMessage& m, const OwnNames& own, bool projection);
QStringList incomingConversationThreads(const ConversationMessage& m, const QString& own, bool projection);

// The one membership rule: the conversations a stored message is shown in.
QString outgoing_thread(const ConversationMessage& m);
QStringList message_threads(const ConversationMessage& m, const OwnNames& own, bool projection);
bool belongs_to_thread(const ConversationMessage& m, const QString& key, const OwnNames& own, bool projection);

}  // namespace tandrel::desktop
