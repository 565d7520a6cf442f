/*
 * Tallies mailbox messages by sender in one pass: each test drops a row, and a row that passes
 * them all adds one under the sender's lower-cased name, so "Ab1" and "AB1" share one count.
 */
#include "desktop/pages/inbox/mail_flags.h"

namespace tandrel::desktop::mailflags {

std::map<QString, int> compute(const std::vector<SlotMessage>& messages, const OwnNames& names,
                               const std::function<bool(const std::string& id)>& handled) {
  std::map<QString, int> counts;
  for (const SlotMessage& slot : messages) {
    const ConversationMessage& m = slot.message;
    if (!m.incoming || m.command != DirectedCommand::MailboxWrite || !m.source) continue;
    if (m.filename && !m.filename->empty()) continue;
    const QString& own = names.forBearer(m.transport_kind);
    // With no own name for the bearer the address test is skipped, so even a message without a
    // destination counts.
    if (!own.isEmpty()) {
      if (!m.dest) continue;
      if (QString::fromStdString(*m.dest).trimmed().compare(own, Qt::CaseInsensitive) != 0) continue;
    }
    if (handled && handled(m.id)) continue;
    ++counts[QString::fromStdString(*m.source).toLower()];
  }
  return counts;
}

std::map<QString, int> compute(const std::vector<SlotMessage>& messages, const QString& own,
                               const std::function<bool(const std::string& id)>& handled) {
  return compute(messages, OwnNames{own, own}, handled);
}

}  // namespace tandrel::desktop::mailflags
