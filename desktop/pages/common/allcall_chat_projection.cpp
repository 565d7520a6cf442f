/*
 * Works out which conversation threads a stored message is shown in. Incoming messages get their
 * primary thread and, when the projection setting is on, an allcall chat also gets its sender's
 * thread; outgoing messages get one thread at most. belongs_to_thread asks message_threads for the
 * list, so membership and listing cannot disagree.
 */
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/settings_readers.h"

namespace tandrel::desktop {

QString allcallSenderProjectionKey() { return QStringLiteral("chats/show_allcall_in_sender_conversations"); }

bool allcallSenderProjectionEnabled(const QSettings& settings) {
  return readSettingBool(settings, allcallSenderProjectionKey(), false);
}

void saveAllcallSenderProjection(QSettings& settings, bool on) { settings.setValue(allcallSenderProjectionKey(), on); }

QStringList incomingConversationThreads(const ConversationMessage& m, const OwnNames& own, bool projection) {
  QStringList keys;
  if (!m.incoming) return keys;
  const QString primary = incoming_conversation(m, own);
  if (!primary.isEmpty()) keys << primary;
  // Commands, automatic messages, messages with a role or filename, and empty ones stay in the
  // primary thread only.
  const bool ordinaryChat = m.role == MessageRole::none && !m.automatic && m.command == DirectedCommand::None &&
                            !m.filename && !m.body.empty();
  if (projection && primary == QStringLiteral("allcall") && ordinaryChat) {
    const QString sender = reception_source(m).trimmed().toLower();
    // No second thread for an unknown sender, for one of our own names, or for names that stand
    // for a broadcast, a call to all or a group rather than one station.
    const bool skip = sender.isEmpty() || own.isOwn(m.transport_kind, sender) || sender == QStringLiteral("allcall") ||
                      sender == QStringLiteral("cqcqcq") || sender.startsWith(u'@') || sender.startsWith(u'#') ||
                      keys.contains(sender);
    if (!skip) keys << sender;
  }
  return keys;
}

// The single name fills both fields of OwnNames.
QStringList incomingConversationThreads(const ConversationMessage& m, const QString& own, bool projection) {
  return incomingConversationThreads(m, OwnNames{own, own}, projection);
}

// A non-empty group thread wins over the destination; with neither, the key is empty and the
// message belongs to no thread.
QString outgoing_thread(const ConversationMessage& m) {
  if (m.group_thread && !m.group_thread->empty()) return QString::fromStdString(*m.group_thread).toLower();
  if (m.dest) return QString::fromStdString(*m.dest).toLower();
  return {};
}

QStringList message_threads(const ConversationMessage& m, const OwnNames& own, bool projection) {
  if (m.incoming) return incomingConversationThreads(m, own, projection);
  const QString key = outgoing_thread(m);
  return key.isEmpty() ? QStringList() : QStringList{key};
}

// Keys are compared exactly, so callers pass them in lower case: an outgoing message to "Base1" is
// found under "base1" only.
bool belongs_to_thread(const ConversationMessage& m, const QString& key, const OwnNames& own, bool projection) {
  return !key.isEmpty() && message_threads(m, own, projection).contains(key);
}

}  // namespace tandrel::desktop
