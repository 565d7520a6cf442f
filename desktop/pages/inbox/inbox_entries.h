#pragma once

// The rows of the Mail page, built fresh from the engine's letter views.

#include <QDateTime>
#include <QString>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

class MailView;
struct MailMessage;
struct MailCustodyRow;

struct InboxEntry {
  std::string id;
  QString peer;
  QString kind;
  QString stateText;
  bool stateFinal = false;
  QString mailboxFile;
  QString body;
  QDateTime time;
  QDateTime storeTime;  // when the store took it: the order among equal times
  bool unread = false;
  QString receivedOn;
  QString via;
  MessageAssurance assurance = MessageAssurance::trusted;
  QString folder;
  bool sent = false;
};

enum class MailFolder : int { Inbox = 0, Sent = 1 };

// Rows kept newest first: a new letter goes in at the front without moving
// the others.
using InboxRows = std::deque<InboxEntry>;
InboxRows inbox_rows(std::vector<InboxEntry> entries);

std::vector<InboxEntry> collect_entries(MailView* controller);
std::vector<InboxEntry> collect_sent_entries(MailView* controller);
// The same with the custody overview already read.
std::vector<InboxEntry> collect_sent_entries(MailView* controller, const std::vector<MailCustodyRow>& custody);
// One letter's row, received or sent; `notDelivered` from sent_phase_texts.
InboxEntry received_entry(const MailMessage& letter, const MailView* controller);
InboxEntry sent_entry(const MailMessage& letter, const QString& own, const std::map<std::string, QString>& notDelivered);
// The phase texts a sent letter shows instead of its custody state.
std::map<std::string, QString> sent_phase_texts(const std::vector<MailCustodyRow>& custody);
// The lists' order: newest first, then the store's order, then by id.
bool entry_newer(const InboxEntry& a, const InboxEntry& b);
// Whether a row of `received` or the sent list shows in a view with no search.
bool entry_in_folder(const InboxEntry& entry, MailFolder folder, const QString& userFolder);
std::vector<InboxEntry> visible_entries(MailView* controller, const QString& search, MailFolder folder,
                                        const QString& userFolder);
// The same from rows already built: the received letters and the sent ones.
std::vector<InboxEntry> visible_from(const InboxRows& received, const InboxRows& sent,
                                     const QString& search, MailFolder folder, const QString& userFolder);
// The search's own rule, on rows already built.
bool entry_matches(const InboxEntry& entry, const QString& search);
QString row_name_markup(const InboxEntry& entry, bool showTo);
QString reader_title(const InboxEntry& entry);
QString reader_title(const InboxEntry& entry, const QDateTime& now);

}  // namespace tandrel::desktop
