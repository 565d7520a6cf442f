// The operator's say over the conversation list: conversations started or
// kept by hand, taken off the list, and deleted with what belongs to them.

#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QRegularExpression>

#include <algorithm>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/compose_syntax.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {
namespace {

// The text carries no zone and no fraction of a second. It is local time, and the loader's
// Qt::ISODate parse also takes a time without a zone as local, so the two agree; the milliseconds
// of a dismissal are lost once it has been stored and read back.
const QString kDismissedTimeFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss");

// Lower-casing comes last, so stored text ends up in the same lower-case form the page uses for
// its keys. The loaders treat an empty result as an unusable entry.
QString normalizedKey(const QString& text) {
  return QString::fromStdString(normalize_callsign(text.toStdString())).toLower();
}

// The key of an address typed into New conversation, or the refusal text.
struct TypedAddress {
  // Filled only on acceptance; a refused address leaves it empty.
  QString key;
  // Set whether or not the address is accepted.
  bool group = false;
  // An empty refusal is what marks acceptance, so newConversation tests this field before it uses
  // the key.
  QString refusal;
};

// Accepted: the key is the lower-case address; otherwise the refusal.
TypedAddress judgedAddress(const QString& key, bool group, bool accepted, const QString& refusal) {
  TypedAddress out;
  out.group = group;
  if (accepted) {
    out.key = key;
  } else {
    out.refusal = refusal;
  }
  return out;
}

// Each grammar judges the address by its own rules, first as a group and then as a station. Under
// AX.25, “Q9ABC-7” is no group name, passes the upper-case parse as a station and yields the key
// “q9abc-7” with group false.
TypedAddress typedAddress(AddressGrammar grammar, const QString& typed) {
  const QString lower = typed.toLower();
  const std::string lowerText = lower.toStdString();
  switch (grammar) {
    case AddressGrammar::Ax25: {
      const bool group = transport::ax25::valid_tdn2_group_name(lowerText);
      link::ax25::Ax25Address address;
      // The parse is wanted only for its yes or no, so the filled address is thrown away. A valid
      // group name short-circuits it.
      return judgedAddress(lower, group, group || link::ax25::Ax25Address::parse(typed.toUpper().toStdString(), address),
                           QObject::tr("“%1” is not an address AX1200 can use. AX.25 allows up to six characters and "
                                       "an optional -SSID from 0 to 15, for example Q9ABC-7. A group starts with @ or "
                                       "#, for example @ARES.")
                               .arg(typed));
    }
    case AddressGrammar::Hx48: {
      const bool group = transport::hx48::valid_hx48_group_name(lowerText);
      return judgedAddress(lower, group, group || transport::hx48::valid_hx48_callsign(lowerText),
                           QObject::tr("“%1” is not an address HX48 can use. A callsign is up to 31 characters — "
                                       "letters, digits, and / for a suffix, for example Q9ABC/P, or a callsign with "
                                       "-1 to -15 such as Q9ABC-7. A group starts with @ or #, for example @ARES.")
                               .arg(typed));
    }
    case AddressGrammar::Fsq: break;
  }
  // Here the first character alone decides that a group is meant, so a bad group name is refused
  // with the group text and isn't tried as a callsign.
  if (typed.startsWith(u'@') || typed.startsWith(u'#')) {
    // Two conditions must hold: the name is canonical, and FSQ has a destination for it. A
    // well-formed name can therefore still be refused.
    return judgedAddress(lower, true, is_canonical_group_name(lowerText) && fsq_group_destination(lowerText).has_value(),
                         QObject::tr("“%1” is not a group FSQ can carry. A group starts with @ or #, then letters, "
                                     "digits, hyphen, underscore or dot — and must stay short enough for FSQ's address "
                                     "field, for example @ARES.")
                             .arg(typed));
  }
  // The FSQ key is built from the normalized callsign, not from the raw text as in the other
  // grammars. An empty result counts as a refusal and is tested before the wire check.
  const std::string station = normalize_callsign(typed.toStdString());
  return judgedAddress(QString::fromStdString(station).toLower(), false,
                       !station.empty() && is_fsq_wire_safe_destination(station),
                       QObject::tr("“%1” is not a callsign FSQ can address. Callsigns are 3 to 15 characters — "
                                   "letters, digits, and / for portable suffixes, or a callsign with -1 to -15 such as "
                                   "Q9ABC-7. A group starts with @ or #, for example @ARES.")
                           .arg(typed));
}

// The two stored lists of the page: read line by line, written sorted.
QStringList storedPeerList(const QString& key) { return AppSettings().value(key).toStringList(); }

// Behind the page: a send that keeps a new conversation waited here for the
// ini's lock, rewrite and syncs (most of a second on a busy disk). The page
// keeps the lists in memory and is their only reader, so no settings object
// opened meanwhile waits for this write either; the page reads them again
// only after the writes have landed (loadSavedLists).
void storePeerList(const QString& key, QStringList lines) {
  // Sorting makes the stored list depend only on its contents, not on the iteration order of the
  // container it came from.
  lines.sort(Qt::CaseSensitive);
  // The lambda owns its key and lines because the write can run after this function has returned;
  // capturing references would leave them dangling.
  writeSettingsBehind(paths::configFile(), {[key, lines = std::move(lines)](QSettings& settings) {
                        settings.setValue(key, lines);
                      }},
                      SettingsReadBack::FromMemory);
}

const QString kManualPeersKey = QStringLiteral("chats/manual_peers");
const QString kDismissedPeersKey = QStringLiteral("chats/dismissed_peers");

}  // namespace

void ChatsPage::loadManualPeers() {
  manualPeers.clear();
  for (const QString& stored : storedPeerList(kManualPeersKey)) {
    const QString key = normalizedKey(stored);
    // Allcall is kept out of the set on loading just as keepConversation keeps it out at run time.
    // Entries that normalize to the same key collapse into one.
    if (!key.isEmpty() && key != QLatin1String("allcall")) manualPeers.insert(key);
  }
}

void ChatsPage::saveManualPeers() {
  storePeerList(kManualPeersKey, QStringList(manualPeers.cbegin(), manualPeers.cend()));
}

void ChatsPage::loadDismissedPeers() {
  dismissedPeers.clear();
  for (const QString& stored : storedPeerList(kDismissedPeersKey)) {
    const qsizetype bar = stored.indexOf(u'|');
    // This covers both a missing bar (-1) and a bar with no key before it (0). In a line starting
    // “q9abc-7|” the bar is at 7, so the key is the first seven characters and the time starts at
    // index 8.
    if (bar <= 0) continue;
    const QString key = normalizedKey(stored.left(bar));
    const QDateTime at = QDateTime::fromString(stored.mid(bar + 1), Qt::ISODate);
    if (key.isEmpty() || !at.isValid()) continue;
    dismissedPeers.insert(key, at);
  }
  // The counter goes up with each change made to dismissedPeers in this code, so code that changes
  // the map must raise it too.
  ++dismissedRevision;
}

void ChatsPage::saveDismissedPeers() {
  QStringList lines;
  for (auto it = dismissedPeers.cbegin(); it != dismissedPeers.cend(); ++it)
    lines << it.key() + u'|' + it.value().toLocalTime().toString(kDismissedTimeFormat);
  storePeerList(kDismissedPeersKey, lines);
}

// Undoes a dismissal and adds the peer to the manual set, writing each list only if it changed.
// Calling it again for a peer already kept does nothing.
void ChatsPage::keepConversation(const QString& peer) {
  const QString key = peer.toLower();
  if (key.isEmpty() || key == QLatin1String("allcall")) return;
  // The dismissal is lifted before the manual check, since a peer can be in both tables and the
  // early return below would otherwise leave it dismissed.
  const bool undismissed = dismissedPeers.remove(key) > 0;
  if (undismissed) {
    ++dismissedRevision;
    saveDismissedPeers();
  }
  if (manualPeers.count(key)) {
    if (undismissed) {
      listSignature.clear();
      threadRenderKey.clear();
    }
    return;
  }
  manualPeers.insert(key);
  saveManualPeers();
  listSignature.clear();
  threadRenderKey.clear();
}

// A repeated dismissal replaces the earlier time with the present one. Removing the peer from
// manualPeers and clearing listSignature and threadRenderKey are left to the callers.
void ChatsPage::dismissPeer(const QString& peer) {
  const QString key = peer.toLower();
  if (key.isEmpty() || key == QLatin1String("allcall")) return;
  dismissedPeers.insert(key, QDateTime::currentDateTime());
  ++dismissedRevision;
  saveDismissedPeers();
}

// Expects the lower-case key as the list holds it: unlike keepConversation it doesn't fold case,
// so “Q9ABC” would not match “q9abc” and the call would do nothing. Messages are not touched here.
void ChatsPage::forgetManualPeer(const QString& peer) {
  if (!manualPeers.count(peer)) return;
  manualPeers.erase(peer);
  saveManualPeers();
  dismissPeer(peer);
  forgetPeerCaches(peer);
  listSignature.clear();
  // When the open conversation is the one removed, the selection is emptied before refresh() runs,
  // so the refresh no longer finds it as the current peer.
  if (peer == currentPeer) {
    currentPeer.clear();
    peerHeader->setText(tr("No conversation selected"));
    updateHeaderMeta();
  }
  threadRenderKey.clear();
  refresh();
}

// Drops what the page remembers about one peer, in memory and in the saved route and local-only
// tables. The latter two are saved only if an entry was really removed.
void ChatsPage::forgetPeerCaches(const QString& peer) {
  deliveryByPeer.remove(peer);
  seenIncoming.remove(peer);
  scrollPositions.remove(peer);
  followNewest.remove(peer);
  threadNotes.remove(peer);
  bool routesGone = false;
  // The address is only part of a route's key, so one peer can have several entries and the whole
  // table is walked. erase() returns the next entry, which is why the iterator advances only in
  // the other branch.
  for (auto it = routeTable.begin(); it != routeTable.end();) {
    if (it.key().address == peer) {
      it = routeTable.erase(it);
      routesGone = true;
    } else {
      ++it;
    }
  }
  if (routesGone) saveChatRoutes();
  // This table is keyed by the canonical compose address, so the peer key has to be converted
  // before the lookup.
  if (localOnlyTable.remove(canonical_compose_address(peer)) > 0) saveChatLocalOnly();
  waveformWarningDismissals.remove(peer);
}

// Asks for an address, judges it by the current bearer's grammar, then keeps and opens the
// conversation. Nothing is stored until the refusal and own-callsign checks have passed.
void ChatsPage::newConversation() {
  const BearerPolicy policy = policy_for(engine);
  const std::optional<QString> answer = promptText(this, tr("New conversation"), policy.compose_help);
  // A cancelled prompt and an answer of blanks both become an empty string and end the call
  // quietly.
  const QString typed = answer ? answer->trimmed() : QString();
  if (typed.isEmpty()) return;
  const TypedAddress address = typedAddress(policy.address_grammar, typed);
  if (!address.refusal.isEmpty()) {
    plainWarning(this, tr("New conversation"), address.refusal);
    return;
  }
  // The note only informs; the conversation goes ahead after it is shown.
  if (engine && policy.address_grammar == AddressGrammar::Hx48 && !address.group) {
    const QString note = engine->hx48AddressNote(address.key);
    if (!note.isEmpty()) plainInformation(this, tr("New conversation"), note);
  }
  // The key is lower case while the endpoint may not be, hence the case-insensitive comparison.
  if (engine && address.key.compare(engine->localEndpoint(), Qt::CaseInsensitive) == 0) {
    plainWarning(this, tr("New conversation"), tr("That is this station's own callsign."));
    return;
  }
  keepConversation(address.key);
  if (address.group) {
    // HX48 and FSQ share one group setting and AX.25 has its own. Without an engine the list is
    // empty, so the group counts as not joined and the request below is emitted.
    const QString groups = !engine                                          ? QString()
                           : policy.address_grammar == AddressGrammar::Ax25 ? engine->runningConfig().axGroups
                                                                            : engine->runningConfig().fsqGroups;
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    const QStringList joined = groups.split(separators, Qt::SkipEmptyParts);
    // With “@ARES, #ops” the split gives two names, and the key “@ares” matches the first once it
    // is lower-cased.
    const bool already = std::any_of(joined.cbegin(), joined.cend(),
                                     [&address](const QString& g) { return g.trimmed().toLower() == address.key; });
    if (!already) Q_EMIT groupSubscriptionRequested(address.key);
  }
  openChat(address.key);
  composeInput->setFocus(Qt::OtherFocusReason);
}

void ChatsPage::showConversationMenu(const QPoint& pos) {
  QListWidgetItem* item = conversationList->itemAt(pos);
  // A click on empty space leaves the key empty, and the menu then offers only New conversation.
  const QString key = item ? item->data(Qt::UserRole).toString() : QString();
  QMenu menu(this);
  QAction* open = nullptr;
  if (item) {
    open = menu.addAction(tr("Open"));
    menu.addSeparator();
  }
  QAction* start = menu.addAction(tr("New conversation…"));
  QAction* remove = nullptr;
  QAction* erase = nullptr;
  // Allcall can be neither removed nor deleted, and Remove is offered only for peers in the manual
  // set, the only ones forgetManualPeer acts on.
  if (item && key != QLatin1String("allcall")) {
    menu.addSeparator();
    if (manualPeers.count(key)) remove = menu.addAction(tr("Remove from list"));
    erase = menu.addAction(tr("Delete conversation…"));
  }
  QAction* chosen = menu.exec(conversationList->viewport()->mapToGlobal(pos));
  // This test must come first: actions that were not offered are null too, so a menu closed
  // without a choice would otherwise match one of them.
  if (!chosen) return;
  if (chosen == open) {
    conversationList->setCurrentItem(item);
  } else if (chosen == start) {
    newConversation();
  } else if (chosen == remove) {
    forgetManualPeer(key);
  } else if (chosen == erase) {
    deleteConversation(key);
  }
}

// Gathers what can go, asks once with the counts, then deletes by the ids gathered. The peer is
// compared as a lower-case key throughout.
void ChatsPage::deleteConversation(const QString& peer) {
  if (peer.isEmpty()) return;
  if (peer == QLatin1String("allcall")) {
    plainInformation(this, tr("Allcall stays"),
                     tr("Allcall is the whole channel rather than one station, so the conversation itself can't be "
                        "deleted. You can still delete any single message in it — hover a message and use its own "
                        "delete button."));
    return;
  }
  if (!engine) return;
  const bool projectionOn = projectionSetting();
  const OwnNames own = ownNames();
  const QString local = engine->localEndpoint().toLower();
  // What would go is read once: rows that arrive while a question is open
  // are not among them and stay.
  std::vector<std::string> rows;
  std::set<std::string> rowIds;
  bool projected = false;
  for (const SlotMessage& row : engine->messages()) {
    // Rows that belong without the projection are the conversation's own and can be deleted. Those
    // that belong only with it are merely noted, because they are Allcall messages displayed here.
    if (belongs_to_thread(row.message, peer, own, false)) {
      rows.push_back(row.message.id);
      rowIds.insert(row.message.id);
    } else if (projectionOn && belongs_to_thread(row.message, peer, own, true)) {
      projected = true;
    }
  }
  // The peer's letters, read where the store holds them.
  bool peerWrote = false;
  std::vector<std::string> letters;
  engine->forEachInboxLetterFrom(peer, [&](const MailMessage& letter) {
    peerWrote = true;
    // A letter already counted as a row is skipped, so it is neither counted nor deleted twice.
    // Letters from the station's own address are not gathered, though they still set peerWrote.
    if (peer != local && !rowIds.count(letter.id)) letters.push_back(letter.id);
  });
  if (manualPeers.count(peer)) {
    const bool own_content =
        !rows.empty() || peerWrote ||
        std::any_of(engine->fileTransfers().cbegin(), engine->fileTransfers().cend(),
                    [&peer](const AxTransferItem& t) { return t.peer.toLower() == peer; });
    // A manual entry with nothing of its own and nothing projected has no contents to delete, so
    // the question is only about taking it off the list. Either answer ends the call.
    if (!own_content && !projected) {
      if (ask(tr("Remove conversation?"),
              tr("Nothing has been sent to or heard from %1 yet. Take the conversation off the list?")
                  .arg(callsign_display(peer))))
        forgetManualPeer(peer);
      return;
    }
  }
  QStringList transfers;
  for (const AxTransferItem& t : engine->fileTransfers()) {
    // Active transfers are left alone, as are those without an id, which forgetFileTransfer could
    // not be told apart by.
    if (t.peer.toLower() == peer && !t.id.isEmpty() && !t.active) transfers << t.id;
  }
  if (rows.empty() && letters.empty() && transfers.isEmpty()) {
    if (projected) {
      plainInformation(this, tr("Allcall messages stay"),
                       tr("This conversation contains only incoming Allcall messages shown here for convenience. They "
                          "belong to the Allcall channel and are not deleted with a station conversation. You can "
                          "delete an individual message from its bubble, or turn off the Allcall display option in "
                          "Settings."));
    }
    return;
  }
  QStringList summary;
  if (!rows.empty()) summary << tr("%n message(s)", nullptr, static_cast<int>(rows.size()));
  if (!letters.empty()) summary << tr("%n letter(s)", nullptr, static_cast<int>(letters.size()));
  if (!transfers.isEmpty()) summary << tr("%n file transfer(s)", nullptr, static_cast<int>(transfers.size()));
  // The two-argument arg() fills %1 and %2 in one pass, so a percent sign in the name or summary
  // is not taken for a placeholder; the next arg() fills %3. The 30 only completes the sentence
  // and sets no retention period here.
  QString question = tr("Delete the whole conversation with %1 — %2?\n\nMessages and letters move to the Deleted page, "
                        "where you can put them back for the next %3 days.")
                         .arg(callsign_display(peer), summary.join(QStringLiteral(", ")))
                         .arg(30);
  if (projected)
    question += tr("\n\nIncoming Allcall messages shown here stay in Allcall and remain visible in this conversation.");
  if (!ask(tr("Delete conversation?"), question)) return;
  for (const std::string& id : rows) engine->deleteMessage(id);
  for (const std::string& id : letters) engine->deleteMessage(id);
  for (const QString& id : transfers) engine->forgetFileTransfer(id);
  // A peer that was not kept by hand gives 0 here, which spares a needless write; it is dismissed
  // all the same.
  if (manualPeers.erase(peer) > 0) saveManualPeers();
  dismissPeer(peer);
  forgetPeerCaches(peer);
  threadRenderKey.clear();
  listSignature.clear();
  if (peer != currentPeer) {
    refresh();
    return;
  }
  // Emptied before the refresh so that the deleted peer is no longer current. The first row with
  // another key is then opened, which may be Allcall.
  currentPeer.clear();
  refresh();
  for (int i = 0; i < conversationList->count(); ++i) {
    const QString key = conversationList->item(i)->data(Qt::UserRole).toString();
    // The peer's own row can still be in the list, so it is passed over rather than reopened.
    if (key != peer) {
      openChat(key);
      return;
    }
  }
  // Reached only when the list holds no other conversation to open.
  peerHeader->setText(tr("No conversation selected"));
  updateHeaderMeta();
}

}  // namespace tandrel::desktop
