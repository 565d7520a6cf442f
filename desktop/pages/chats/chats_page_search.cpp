// The search box above the conversation list: narrows the list to the
// conversations that mention the text and hides the thread rows without it.

#include <QLineEdit>
#include <QListWidget>
#include <QStringMatcher>

#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/chats_thread_view.h"
#include "desktop/pages/common/allcall_chat_projection.h"

namespace tandrel::desktop {
namespace {

// Rows the thread draws without a footer: their footer text is not searched.
bool hasThreadFooter(const ConversationMessage& m, const ConversationIndex& index) {
  if (m.role == MessageRole::carried || m.automatic) return false;
  if (m.incoming && m.transport_kind == transport::LinkTransportKind::ax25 && m.filename &&
      m.ax_presentation == std::uint8_t{4} && m.command != DirectedCommand::MailboxWrite)
    return false;
  if (fsq_is_own_capability_answer(m)) return false;
  if (m.incoming && m.body.empty() && m.command == DirectedCommand::None && !m.filename) return false;
  return !index.receiptIds.count(m.id);
}

}  // namespace

void ChatsPage::syncSearchCache(std::uint64_t slots, bool requirement) {
  const std::uint64_t counter = engine->currentHistoryRevision();
  if (searchCacheValid && searchCacheSlots == slots && searchCacheRequirement == requirement) {
    if (searchCacheHistory == counter) return;
    if (const auto changed = engine->historyChangesSince(searchCacheHistory)) {
      for (const std::string& id : *changed) {
        searchFooterCache.erase(id);
        if (const auto at = searchRowAt.find(id); at != searchRowAt.end() && at->second < searchRows.size())
          searchRows[at->second].valid = false;
      }
      searchCacheHistory = counter;
      return;
    }
  }
  searchFooterCache.clear();
  searchRows.clear();
  searchRowAt.clear();
  searchCacheHistory = counter;
  searchCacheSlots = slots;
  searchCacheRequirement = requirement;
  searchCacheValid = true;
}

QString ChatsPage::searchTextOf(const SlotMessage& row, const FooterContext& context) {
  const auto cached = searchFooterCache.find(row.message.id);
  if (cached != searchFooterCache.end()) return cached->second;
  // A plain chat shows its body as it is: searched once.
  QString text = message_display_text(row.message);
  const QString body = QString::fromStdString(row.message.body);
  if (body != text) text += u'\n' + body;
  if (hasThreadFooter(row.message, index)) text += u'\n' + searchable_text(bubble_footer_html(row, context));
  // Kept case-folded: a case-sensitive search of folded texts is many times
  // faster than a case-insensitive one over 10^5 rows.
  text = text.toCaseFolded();
  searchFooterCache.emplace(row.message.id, text);
  return text;
}

void ChatsPage::applySearchFilter() {
  ++searchFilterRuns;
  const QString needle = chatSearch->text().trimmed();
  std::set<QString> matching;
  if (!needle.isEmpty() && engine) {
    const OwnNames own = ownNames();
    const bool projection = projectionSetting();
    const RadioConfig& config = engine->runningConfig();
    FooterContext context;
    context.slot_count = engine->primaryKind() == 1 ? engine->fsqSlots().size() : 0;
    context.own_modem_transmits = ax25_link_requirements(config.technology, config.linkKind).on_air_confirmation;
    syncSearchCache(context.slot_count, context.own_modem_transmits);
    syncConversationIndex(projection);
    // One skip table for the whole walk: every row is searched Boyer-Moore,
    // where a plain search of a short text steps one character at a time.
    const QStringMatcher matcher(needle.toCaseFolded(), Qt::CaseSensitive);
    const MessageList& rows = engine->messages();
    if (searchRows.size() != rows.size()) searchRows.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const SlotMessage& row = rows[i];
      SearchRow& at = searchRows[i];
      if (!at.valid || at.id != row.message.id) {
        at.id = row.message.id;
        at.text = searchTextOf(row, context);
        at.valid = true;
        searchRowAt[at.id] = i;
      }
      if (matcher.indexIn(at.text) < 0) continue;
      for (const QString& key : message_threads(row.message, own, projection)) matching.insert(key);
    }
  }
  int shown = 0;
  if (needle.isEmpty() && !listRowsFiltered) {
    // Nothing is hidden, so a walk over every conversation (10^4 of them on
    // a busy station, at each send and each new line) would change nothing.
    shown = conversationList->count();
  } else {
    for (int i = 0; i < conversationList->count(); ++i) {
      QListWidgetItem* item = conversationList->item(i);
      const QString key = item->data(Qt::UserRole).toString();
      // Rows are painted by the list's delegate and hold no label widgets, so
      // the haystack of a row that no message matched is its key.
      const bool show = needle.isEmpty() || matching.count(key) || key.contains(needle, Qt::CaseInsensitive);
      if (conversationList->isRowHidden(i) == show) conversationList->setRowHidden(i, !show);
      shown += show ? 1 : 0;
    }
    listRowsFiltered = !needle.isEmpty();
  }
  const bool none = !needle.isEmpty() && shown == 0;
  sysLine->setVisible(none);
  if (none && sysLine->isVisible()) sysLine->setText(tr("No conversation mentions “%1”.").arg(needle));
  std::optional<LineFill> fill;
  for (int i = 0; i < threadModel->rowCount(); ++i) {
    // With no search a shown line stays shown: its text need not be read.
    const bool hidden = threadView->isRowHidden(i);
    if (needle.isEmpty() && !hidden) continue;
    bool show = needle.isEmpty() || threadModel->item(i).searchText.contains(needle, Qt::CaseInsensitive);
    // A line the search hid was drawn unfilled; one whose row is gone stays hidden.
    if (show && threadModel->item(i).unfilled) show = fillShownLine(i, fill);
    if (hidden == show) threadView->setRowHidden(i, !show);
  }
}

}  // namespace tandrel::desktop
