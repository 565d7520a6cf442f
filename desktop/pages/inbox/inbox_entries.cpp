/*
 * Turns stored letters into the rows the mail page lists, and picks which rows a folder or a
 * search shows. Received and sent letters are converted by separate functions into the same
 * InboxEntry, then sorted by entry_newer, so lists of both kinds can be merged. A view can be
 * built straight from the controller with visible_entries or from rows already at hand with
 * visible_from. The filters keep the order of their input, so only a search, which joins two
 * lists, has to sort again.
 */
#include "desktop/pages/inbox/inbox_entries.h"

#include <QCoreApplication>

#include <algorithm>
#include <map>

#include "desktop/engine/views/mail_view.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// Free functions have no tr of their own, so the texts are looked up under the InboxPage context.
QString entriesTr(const char* text) { return QCoreApplication::translate("InboxPage", text); }

void newest_first(std::vector<InboxEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), entry_newer); }

}  // namespace

// Strict ordering for sorting and for binary search: later time first, then later store time, then
// the smaller id. Letters "a" and "b" with equal times therefore always come out as a, b. Changing
// it changes where InboxListModel::placeEntry looks for a row.
bool entry_newer(const InboxEntry& a, const InboxEntry& b) {
  if (a.time != b.time) return a.time > b.time;
  if (a.storeTime != b.storeTime) return a.storeTime > b.storeTime;
  return a.id < b.id;
}

// Reads the unread mark through c, so c must not be null.
InboxEntry received_entry(const MailMessage& m, const MailView* c) {
  InboxEntry e;
  e.id = m.id;
  e.peer = m.origin.isEmpty() ? QStringLiteral("?") : m.origin.toUpper();
  // A kind given by the letter wins; failing that, a mailbox file makes it "chat" and its absence
  // "inbox".
  e.kind = !m.origin_kind.isEmpty() ? m.origin_kind
           : !m.mailbox_file.isEmpty() ? QStringLiteral("chat")
                                       : QStringLiteral("inbox");
  e.mailboxFile = m.mailbox_file;
  e.body = m.body;
  // Kept as stored: local time is a matter of display, and comparing local
  // times converts on every comparison.
  e.time = m.received_at;
  // Same as time for a received letter, so two received at the same moment are ordered by id.
  e.storeTime = m.received_at;
  e.unread = !c->isRead(m.id);
  e.receivedOn = !m.received_on.isEmpty()                     ? m.received_on
                 : m.source_transport == QStringLiteral("ax1200") ? QStringLiteral("AX1200")
                                                                  : QString();
  e.via = m.via.toUpper();
  e.assurance = static_cast<MessageAssurance>(m.assurance);
  e.folder = m.folder;
  return e;
}

std::vector<InboxEntry> collect_entries(MailView* controller) {
  std::vector<InboxEntry> out;
  if (!controller) return out;
  // Each letter read where the store holds it: a copy of every letter first
  // costs more than the entries themselves.
  controller->forEachInboxLetter([&](const MailMessage& m) { out.push_back(received_entry(m, controller)); });
  // The store's order is not relied on; the model's binary search needs the rows sorted.
  newest_first(out);
  return out;
}

// Keeps only letters in the no-answer phase, keyed by id; any other letter keeps the text made
// from its custody state.
std::map<std::string, QString> sent_phase_texts(const std::vector<MailCustodyRow>& custody) {
  std::map<std::string, QString> notDelivered;
  for (const MailCustodyRow& row : custody) {
    if (row.phase == mailphase::kNoAnswer) notDelivered[row.id] = mail_custody_phase_text(row);
  }
  return notDelivered;
}

InboxEntry sent_entry(const MailMessage& m, const QString& own, const std::map<std::string, QString>& notDelivered) {
  InboxEntry e;
  e.id = m.id;
  e.peer = m.final_recipient.isEmpty() ? QStringLiteral("?") : m.final_recipient.toUpper();
  e.stateText = mail_sent_state_text(m.custody_state, m.custodian, m.via, own, m.delivered_by);
  const auto phase = notDelivered.find(m.id);
  // The no-answer text is used only while the letter has no custody state. Once there is one, the
  // state text set above stands.
  if (phase != notDelivered.end() && m.custody_state.trimmed().isEmpty()) e.stateText = phase->second;
  e.stateFinal = mail_sent_state_is_final(m.custody_state);
  e.body = m.body;
  // sent_at_min counts minutes since the epoch: 29000000 becomes 1740000000 seconds. The cast
  // comes before the multiplication so the product is worked out in 64 bits. Zero or less counts
  // as unset, and the store's time is used.
  e.time = m.sent_at_min > 0 ? QDateTime::fromSecsSinceEpoch(static_cast<qint64>(m.sent_at_min) * 60, Qt::UTC)
                             : m.received_at;
  e.storeTime = m.received_at;
  e.via = m.via.toUpper();
  e.sent = true;
  return e;
}

std::vector<InboxEntry> collect_sent_entries(MailView* controller, const std::vector<MailCustodyRow>& custody) {
  std::vector<InboxEntry> out;
  if (!controller) return out;
  const QString own = controller->savedIdentity();
  // Built once for the whole list, so each letter costs one map lookup instead of a walk through
  // the custody rows.
  const std::map<std::string, QString> notDelivered = sent_phase_texts(custody);
  for (const MailMessage& m : controller->sentMail()) out.push_back(sent_entry(m, own, notDelivered));
  newest_first(out);
  return out;
}

std::vector<InboxEntry> collect_sent_entries(MailView* controller) {
  if (!controller) return {};
  // Asks for the overview without finished letters, as only the no-answer rows are used.
  return collect_sent_entries(controller, controller->custodyOverview(false));
}

// A sent row shows in the Sent view and nowhere else. For received rows a user folder, matched
// without regard to case, takes the place of the inbox, and the inbox shows just those with no
// folder.
bool entry_in_folder(const InboxEntry& e, MailFolder folder, const QString& userFolder) {
  if (folder == MailFolder::Sent && userFolder.isEmpty()) return e.sent;
  if (e.sent) return false;
  return userFolder.isEmpty() ? e.folder.isEmpty() : e.folder.compare(userFolder, Qt::CaseInsensitive) == 0;
}

bool entry_matches(const InboxEntry& e, const QString& search) {
  return e.peer.contains(search, Qt::CaseInsensitive) || e.body.contains(search, Qt::CaseInsensitive) ||
         e.via.contains(search, Qt::CaseInsensitive) || e.folder.contains(search, Qt::CaseInsensitive);
}

// Takes the vector by value and moves the entries out, so a caller that passes a temporary or
// moves its own copies no letter.
InboxRows inbox_rows(std::vector<InboxEntry> entries) {
  return InboxRows(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

std::vector<InboxEntry> visible_from(const InboxRows& received, const InboxRows& sent,
                                     const QString& search, MailFolder folder, const QString& userFolder) {
  std::vector<InboxEntry> out;
  // A search looks through received and sent letters alike and ignores the chosen folder. The two
  // sorted lists are simply joined, hence the sort afterwards.
  if (!search.isEmpty()) {
    for (const InboxRows* list : {&received, &sent}) {
      std::copy_if(list->begin(), list->end(), std::back_inserter(out),
                   [&search](const InboxEntry& e) { return entry_matches(e, search); });
    }
    newest_first(out);
    return out;
  }
  if (folder == MailFolder::Sent) return std::vector<InboxEntry>(sent.begin(), sent.end());
  std::copy_if(received.begin(), received.end(), std::back_inserter(out),
               [&](const InboxEntry& e) { return entry_in_folder(e, folder, userFolder); });
  return out;
}

std::vector<InboxEntry> visible_entries(MailView* controller, const QString& search, MailFolder folder,
                                        const QString& userFolder) {
  // The Sent view without a search never reads the received letters; other views without a search
  // skip the sent ones.
  if (search.isEmpty() && folder == MailFolder::Sent) return collect_sent_entries(controller);
  const InboxRows sent = search.isEmpty() ? InboxRows{} : inbox_rows(collect_sent_entries(controller));
  return visible_from(inbox_rows(collect_entries(controller)), sent, search, folder, userFolder);
}

QString row_name_markup(const InboxEntry& e, bool showTo) {
  QString out;
  if (e.unread) out += QStringLiteral("<span style='color:#4da3ff'>\u25CF</span> ");
  if (showTo && e.sent) out += entriesTr("To ");
  // The result is rich text, so a name holding < or & has to be escaped before the tags go round
  // it.
  const QString name = visibleName(e.peer).toHtmlEscaped();
  out += e.unread ? QStringLiteral("<b>%1</b>").arg(name) : name;
  return out;
}

// The caller supplies now, so the same entry and moment give the same title. A sent letter adds
// its state, a received one what it came in on.
QString reader_title(const InboxEntry& e, const QDateTime& now) {
  const QString stamp = headerStamp(e.time, now);
  const QString name = visibleName(e.peer);
  QString out;
  if (e.sent) {
    // Both values go into one arg call: a name that contains %2 is then left alone, where chained
    // calls would fill it with the stamp.
    out = entriesTr("To %1 · %2").arg(name, stamp);
    if (!e.stateText.isEmpty()) out += QStringLiteral(" · ") + e.stateText;
  } else {
    out = entriesTr("From %1 · %2").arg(name, stamp) + entriesTr(" · Message");
    if (!e.receivedOn.isEmpty()) out += QStringLiteral(" · ") + e.receivedOn;
  }
  if (!e.via.isEmpty()) out += entriesTr(" · via %1").arg(visibleName(e.via));
  return out;
}

QString reader_title(const InboxEntry& e) { return reader_title(e, QDateTime::currentDateTime()); }

}  // namespace tandrel::desktop
