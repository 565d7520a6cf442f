/*
 * Keeps the page's conversation list in step with the history, the heard stations and the
 * settings, and paints its rows. A rebuild first compares a signature of its inputs and the
 * station figures with the last ones and returns early when nothing moved. Otherwise it refreshes
 * listData, whole or just for the touched keys, words the affected rows into rowCache and hands
 * pointers to them to applyConversationRows. That method writes a row into its list item when the
 * row's key differs, and the delegate paints from the copy held there. Ages such as "Heard ..."
 * are worded at paint time, and timeWordsDueAt tells when the cached rows need wording again.
 */
#include <QApplication>
#include <QHelpEvent>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core/station/group_name.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/pages/inbox/mail_flags.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {
namespace {

// Each item holds two values: Qt::UserRole carries the peer key, and this role carries the whole
// row, so the delegate can paint and give tips without reaching into the page's caches.
constexpr int kRowRole = Qt::UserRole + 1;

// Paints one conversation row: name, unread dot, badges, time and second line.
class ConversationRowDelegate : public QStyledItemDelegate {
 public:
  using Tips = std::function<QStringList(const ChatsPage::ConversationRow&)>;
  ConversationRowDelegate(QObject* parent, Tips tips) : QStyledItemDelegate(parent), tips_(std::move(tips)) {}
  // Every row is laid out to one width: a change of it is a new layout, not new rows.
  void setRowWidth(int width) { rowWidth_ = width; }

  // Two text lines with 8 above and below and 2 between: a font height of 16 gives 8 + 16 + 2 + 16
  // + 8 = 50. The margins and the second line's offset in paint() must change together with this
  // sum.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& /*index*/) const override {
    const QFontMetrics fm(option.font);
    return {rowWidth_, 8 + fm.height() + 2 + fm.height() + 8};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto row = index.data(kRowRole).value<ChatsPage::ConversationRow>();
    const int w = rowWidth_;
    painter->save();
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // The style draws just the item's background and selection here. With the text cleared it adds
    // none of its own under the lines painted below.
    base.text.clear();
    QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);
    const QRect r = option.rect.adjusted(14, 8, -12, -8);
    QFont nameFont = option.font;
    if (row.unread) nameFont.setWeight(QFont::Bold);
    const QFontMetrics fm(option.font);
    // The name is measured in the font it is painted in, since a bold name is usually wider and
    // the badges start where it ends.
    const QFontMetrics nm(nameFont);
    const QColor text = option.palette.color(QPalette::Text);
    const QColor accent = ink("accent");
    const QColor dim = ink("dim");
    const int lineHeight = fm.height();
    const ConversationRowLine line = layOutConversationRowLine(row, r, w, fm, nm, shownNow());
    if (!line.time.isEmpty()) {
      painter->setPen(dim);
      painter->drawText(line.timeBox, Qt::AlignRight | Qt::AlignVCenter, line.time);
    }
    painter->setFont(nameFont);
    painter->setPen(text);
    painter->drawText(line.nameBox, Qt::AlignVCenter, line.name);
    painter->setFont(option.font);
    for (const ConversationRowLine::Badge& badge : line.badges) {
      QColor colour = badge.kind == ConversationRowLine::Unread || badge.kind == ConversationRowLine::Mailbox ? accent
                                                                                                           : dim;
      if (badge.kind == ConversationRowLine::Link) {
        // The badge arrives as HTML, so its fill colour is cut out of the style text: from
        // "background-color:#123456;..." the first section leaves "#123456;..." and the second
        // "#123456".
        painter->fillRect(badge.box, QColor(row.linkBadge.section(QStringLiteral("background-color:"), 1)
                                                 .section(u';', 0, 0)));
        colour = Qt::white;
      }
      painter->setPen(colour);
      painter->drawText(badge.box, Qt::AlignCenter, badge.text);
    }
    const int top = r.top();
    painter->setPen(row.live ? accent : dim);
    painter->drawText(QRect(r.left(), top + lineHeight + 2, w, lineHeight), Qt::AlignVCenter,
                      conversationSecondLine(row, fm, w, shownNow()));
    painter->restore();
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    // Only tool tips are worded here; other help events go to the base class. The tips are made
    // from the item's copy of the row at the moment of hovering.
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    const auto row = index.data(kRowRole).value<ChatsPage::ConversationRow>();
    QToolTip::showText(event->globalPos(), plainToolTip(tips_(row).join(u'\n')), view);
    return true;
  }

 private:
  Tips tips_;
  int rowWidth_ = 140;
};

}  // namespace

// Places the first line in three steps: the time at the right end, the name at the left, then
// badges between them while they fit. "plain" measures the time and the badges, and "name" must be
// the metrics of the font the name is drawn in. The painter gets boxes and texts and decides
// nothing about the fit itself.
ConversationRowLine layOutConversationRowLine(const ChatsPage::ConversationRow& row, const QRect& area, int rowWidth,
                                              const QFontMetrics& plain, const QFontMetrics& name,
                                              const QDateTime& now) {
  ConversationRowLine line;
  const int top = area.top();
  const int lineHeight = plain.height();
  // The time keeps the right end; the name and the badges share what is
  // left of it, and a badge that would run into the time is left out (the
  // row's tool tip still tells it), with the ones after it.
  int right = area.right();
  if (row.hasTime) {
    line.time = calendarStamp(row.timeAt, now);
    // The box is at least as wide as "00:00", so shorter stamps take the same room. With a stamp
    // of 30 and "00:00" at 34, tw is 36 and the name and badges must end 8 before the box.
    const int tw = std::max(plain.horizontalAdvance(line.time), plain.horizontalAdvance(QStringLiteral("00:00"))) + 2;
    line.timeBox = QRect(area.right() - tw, top, tw, lineHeight);
    right = line.timeBox.left() - 8;
  }
  int x = area.left();
  // The name gets at most three fifths of the row or the room before the time, whichever is less,
  // but at least 60. A row of 200 with 150 free gives min(120, 150) = 120.
  line.name = name.elidedText(callsign_display(row.peer), Qt::ElideRight,
                              std::max(60, std::min(3 * rowWidth / 5, right - x)));
  line.nameBox = QRect(x, top, name.horizontalAdvance(line.name) + 1, lineHeight);
  x += name.horizontalAdvance(line.name) + 6;
  struct Wanted {
    ConversationRowLine::Kind kind;
    QString text;
    bool filled;
  };
  // The order of the pushes is the order of importance, because the loop below stops at the first
  // badge that does not fit: unread and mailbox marks survive in a narrow row longer than the link
  // badge.
  std::vector<Wanted> wanted;
  if (row.unread) wanted.push_back({ConversationRowLine::Unread, QStringLiteral("●"), false});
  if (row.mailboxUnread > 0)
    wanted.push_back({ConversationRowLine::Mailbox,
                      row.mailboxUnread == 1 ? QStringLiteral("✉") : QStringLiteral("✉%1").arg(row.mailboxUnread),
                      false});
  if (!row.slotText.isEmpty()) wanted.push_back({ConversationRowLine::Slot, row.slotText, false});
  if (!row.signalText.isEmpty()) wanted.push_back({ConversationRowLine::Signal, row.signalText, false});
  // The visible words of the HTML badge are the part between its first and second "&nbsp;". A
  // filled badge gets 6 more in width, so its colour shows on both sides of the text.
  if (!row.linkBadge.isEmpty())
    wanted.push_back({ConversationRowLine::Link, row.linkBadge.section(QStringLiteral("&nbsp;"), 1, 1), true});
  for (const Wanted& w : wanted) {
    const int width = plain.horizontalAdvance(w.text) + (w.filled ? 6 : 0);
    // With x at 100, right at 150 and widths 20 and 30, the first badge ends at 120 and x moves to
    // 126; the second would end at 156, so the loop stops there.
    if (x + width > right) break;
    line.badges.push_back({w.kind, w.text, QRect(x, top, width, lineHeight)});
    x += width + 6;
  }
  return line;
}

// Gives the text under the name, cut to the width. A message preview is simply elided, but a
// presence sentence that is too long falls back to its first clause if that fits: "Not heard yet —
// you can still call them" becomes "Not heard yet". For a row with hasHeard the words are made
// from heardAt and the given time, so the age is current at each paint.
QString conversationSecondLine(const ChatsPage::ConversationRow& row, const QFontMetrics& metrics, int width,
                               const QDateTime& now) {
  const QString second = row.hasHeard ? presenceRowText(row.heardAt, now) : row.preview;
  const QString shown = metrics.elidedText(second, Qt::ElideRight, width);
  if (!row.presence || shown == second) return shown;
  const QString clause = second.section(QStringLiteral(" — "), 0, 0);
  // The clause equals the whole text when there is no dash in it, and then the elided form is
  // used.
  return clause != second && metrics.horizontalAdvance(clause) <= width ? clause : shown;
}

// An invalid time gives plain "Heard" without an age. buildRow relies on this for a station with
// no known heard time.
QString presenceRowText(const QDateTime& heard, const QDateTime& now) {
  if (!heard.isValid()) return ChatsPage::tr("Heard");
  return ChatsPage::tr("Heard %1").arg(elapsedPhrase(heard, now));
}

// The list is the delegate's parent and so destroys it. applyConversationRows casts the list's
// delegate to this class without a check, so this must run before the first rows are applied, and
// no other delegate may take its place.
void ChatsPage::installListDelegate() {
  conversationList->setItemDelegate(
      new ConversationRowDelegate(conversationList, [this](const ConversationRow& row) { return conversationRowTips(row); }));
}

// A row's tips, worded when they are shown.
QStringList ChatsPage::conversationRowTips(const ConversationRow& row) const {
  QStringList tips{callsign_display(row.peer)};
  if (row.unread) tips << tr("New messages since you last looked at this conversation.");
  if (row.mailboxUnread > 0) {
    tips << tr("%1 left %n unread message(s) in your mailbox — read them on the Inbox page.", nullptr,
               row.mailboxUnread)
                .arg(callsign_display(row.peer));
  }
  if (!row.slotTip.isEmpty()) tips << row.slotTip;
  if (row.signalAt.isValid()) {
    // The figure is looked up in the current listData, which may have moved on since the row was
    // stored in its item. If the station is gone from there, the number is taken from the row's
    // own text: "-12 dB" gives "-12".
    const auto signal = listData.signals.find(row.peer);
    if (signal != listData.signals.end() && signal->second.relayed) {
      tips << relayedArrivalTip(signal->second.via, row.signalAt);
    } else {
      const QString v = signal != listData.signals.end()
                            ? station_snr_value_text(signal->second.snrDb, signal->second.snrAboveRange)
                            : row.signalText.section(u' ', 0, 0);
      tips << tr("Last signal report we took of %1: %2 dB, %3.")
                  .arg(callsign_display(row.peer), v, row.signalAt.toString(QStringLiteral("d MMM yyyy hh:mm")));
    }
  }
  if (!row.linkBadge.isEmpty()) {
    const WallTime now{std::chrono::system_clock::now().time_since_epoch()};
    if (const auto d = shownLinkFigure(engine, listData.links, row.peer.toStdString(), callsign_display(row.peer), now,
                                       storedSettings().activeMinutes))
      tips << d->toolTip;
  }
  if (row.hasTime) tips << tr("Last message: %1").arg(fullTimestamp(row.timeAt));
  if (row.hasHeard) tips << tr("Last heard here: %1").arg(fullTimestamp(row.heardAt));
  // A preview of more than 24 characters may be elided in the row, so the tip repeats it in full.
  if (row.preview.size() > 24) tips << row.preview;
  return tips;
}

// Sorts by rank first: allcall, then canonical group names, then the rest, each rank by name
// without regard to case. Groups are compared without their first character. With no group names
// among them, b, ALLCALL, A come out as ALLCALL, A, b.
QList<QString> ChatsPage::conversationOrder(const QList<QString>& keys) {
  auto rank = [](const QString& key) {
    if (key.trimmed().compare(QStringLiteral("allcall"), Qt::CaseInsensitive) == 0) return 0;
    return is_canonical_group_name(key.trimmed().toLower().toStdString()) ? 1 : 2;
  };
  auto sortName = [&](const QString& key) {
    const QString trimmed = key.trimmed();
    return rank(key) == 1 ? trimmed.mid(1) : trimmed;
  };
  QList<QString> out = keys;
  std::stable_sort(out.begin(), out.end(), [&](const QString& a, const QString& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    const int byName = sortName(a).compare(sortName(b), Qt::CaseInsensitive);
    if (byName != 0) return byName < 0;
    // Keys that differ just in case or outer spaces compare equal above. The exact comparison
    // gives them a fixed order that does not depend on the order they came in.
    return a < b;
  });
  return out;
}

// Works in two depths. If only the history, the figures or the layout moved, the cached data and
// rows are patched for the touched keys; otherwise everything is collected and worded again. Both
// ways end by applying the rows, setting timeWordsDueAt and emitting the unread count, and they
// leave listRows, listUnread and listDue ready for the next patch.
void ChatsPage::rebuildConversationList() {
  const bool projectAllcall = projectionSetting();
  const QDateTime clock = QDateTime::currentDateTime();
  // Some row's time words have run out. The higher generation changes both the signature and the
  // reuse inputs, which forces one full rebuild; clearing the due time keeps the next call from
  // counting it again.
  if (timeWordsDueAt.isValid() && !(clock < timeWordsDueAt)) {
    timeWordsDueAt = QDateTime();
    ++timeWordsGeneration;
  }
  const RadioConfig* config = engine ? &engine->runningConfig() : nullptr;
  const bool onAx = engine && (engine->primaryKind() == 2 || engine->primaryKind() == 3);
  const QString groupsText = config ? (onAx ? config->axGroups : config->fsqGroups) : QString();
  const int viewportWidth = conversationList ? conversationList->viewport()->width() : 0;
  // Count, newest time and number of recent stations stand in for the heard list in the signature,
  // so a new station, a later reception or one that stops being recent leads to a rebuild.
  qint64 heardCount = 0;
  qint64 newestHeardMs = 0;
  qint64 recentCount = 0;
  if (engine) {
    for (const HeardStation& h : engine->heardStations()) {
      ++heardCount;
      newestHeardMs = std::max<qint64>(
          newestHeardMs, std::chrono::duration_cast<std::chrono::milliseconds>(h.last_heard.time_since_epoch()).count());
      if (h.recent) ++recentCount;
    }
  }
  // Text being received changes no counter of the history: a change of it
  // alone must still redraw the rows it shows in.
  QString liveNow;
  if (engine) {
    for (const SlotReception& r : engine->liveReceptions()) liveNow += QString::fromStdString(r.from + '\x1f' + r.text + '\x1e');
  }
  if (liveNow != listLiveText) {
    listLiveText = liveNow;
    // An empty signature cannot match a built one, which holds separators, so the early return is
    // passed. Emptying the reuse inputs as well makes listData, with its live texts, be collected
    // again instead of patched.
    listSignature.clear();
    rowCacheInputs.clear();
  }
  // The slot badges read the running FSQ mode and its plan: a mode change
  // with nothing heard words them anew.
  QString fsqPlan = QStringLiteral("-");
  if (engine && engine->primaryKind() == 1) {
    const std::optional<FsqMode> mode = engine->fsqPrimaryMode();
    fsqPlan = QStringLiteral("%1/%2").arg(mode ? static_cast<int>(*mode) : -1).arg(engine->fsqSlots().size());
  }
  // The fields are separated by "|" and some are later removed by position, so a field added or
  // moved here needs the list of positions below to be checked too.
  const QString signature =
      QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10|%11|%12|%13|%14|%15|%16|%17|%18")
          .arg(engine ? engine->currentHistoryRevision() : 0)
          .arg(heardCount)
          .arg(newestHeardMs)
          .arg(recentCount)
          .arg(engine ? engine->readMarkCount() : 0)
          .arg(manualPeers.size())
          .arg(dismissedRevision)
          .arg(groupsText, currentPeer)
          .arg(isVisible() ? 1 : 0)
          .arg(viewportWidth)
          .arg(timeWordsGeneration)
          .arg(QString::number(font().pointSizeF(), 'f', 2))
          .arg(static_cast<int>(savedTheme()))
          .arg(static_cast<int>(savedTextSize()))
          .arg(projectAllcall ? 1 : 0)
          .arg(storedSettings().activeMinutes)
          .arg(fsqPlan);
  // A figure can change with no new time (a late measurement, a heard
  // list's own reading): the stations whose figure moved are reworded.
  std::map<std::string, StationFigure> figures;
  if (engine) figures = engine->stationFigures();
  std::set<QString> figureMoved;
  {
    const auto same = [](const StationFigure& a, const StationFigure& b) {
      return a.at == b.at && a.snr_db == b.snr_db && a.snr_above_range == b.snr_above_range;
    };
    // Walks the old and new figures side by side, which works because both maps are sorted by
    // call. With old A, C and new B, C, A is reported as gone, B as new, and C only if its figure
    // differs.
    auto was = listFigures.cbegin();
    for (const auto& [call, figure] : figures) {
      while (was != listFigures.cend() && was->first < call) figureMoved.insert(QString::fromStdString((was++)->first));
      if (was != listFigures.cend() && was->first == call) {
        if (!same(was->second, figure)) figureMoved.insert(QString::fromStdString(call));
        ++was;
      } else {
        figureMoved.insert(QString::fromStdString(call));
      }
    }
    for (; was != listFigures.cend(); ++was) figureMoved.insert(QString::fromStdString(was->first));
  }
  if (signature == listSignature && figureMoved.empty()) return;
  listSignature = signature;
  listFigures = figures;
  ++listBuildCount;

  // Everything but the history counter: when only the history moved, only the
  // conversations it touched are worked out again.
  syncConversationIndex(projectAllcall);
  // Width, font, theme and text size change how rows are laid out and
  // painted, not what they hold.
  QStringList parts = signature.split(u'|');
  // Positions count from 0: text size, theme, font size, viewport width and the history revision.
  // They go from the highest down, because each removal shifts the fields after it.
  for (int field : {14, 13, 12, 10, 0}) parts.removeAt(field);
  const QString inputs = parts.join(u'|');
  // touchedAll and touchedKeys are read after the index has been synced, so they cover the history
  // up to this moment. They are taken over and reset here, and the next rebuild sees just what was
  // touched since.
  const bool reuse = inputs == rowCacheInputs && !index.touchedAll;
  rowCacheInputs = inputs;
  std::set<QString> touched = std::move(index.touchedKeys);
  index.touchedKeys.clear();
  touched.insert(figureMoved.begin(), figureMoved.end());
  index.touchedAll = false;
  const OwnNames own = ownNames();
  const QString local = engine ? engine->localEndpoint() : QString();
  if (reuse) {
    patchConversationData(listData, touched);
    applyStationFigures(listData, figures, &touched);
  } else {
    // Clearing rowCache also ends the rows that listRows points to. Without reuse the patch branch
    // below is not entered, and listRows is filled again before it is next read.
    listData = collectConversationData(projectAllcall);
    rowCache.clear();
    rowDueCache.clear();
  }
  ConversationData& data = listData;

  bool returned = false;
  // A dismissed conversation returns when its newest traffic is strictly later than the dismissal;
  // traffic at the very same time leaves it dismissed.
  for (auto it = dismissedPeers.begin(); it != dismissedPeers.end();) {
    const auto traffic = data.newestTraffic.find(it.key());
    if (traffic != data.newestTraffic.end() && traffic->second.isValid() && traffic->second > it.value()) {
      it = dismissedPeers.erase(it);
      returned = true;
    } else {
      ++it;
    }
  }
  if (returned) {
    // The signature kept above still holds the old revision, so the next call finds a difference
    // and rebuilds once more from the new set of dismissals.
    ++dismissedRevision;
    saveDismissedPeers();
  }

  // Every rebuild leaves orderedKeys equal to listedCache: reused, the list
  // is the same when no touched conversation joined or left it.
  bool listedChanged = !reuse;
  if (!reuse) {
    listedCache = data.peers;
    for (const QString& name : data.dismissable) {
      if (OwnNames::sameName(own.fsq_name, name) && OwnNames::sameName(own.ax25_address, name)) continue;
      const auto dismissed = dismissedPeers.constFind(name);
      if (dismissed != dismissedPeers.cend()) {
        const auto heard = data.heardWhen.find(name);
        if (heard == data.heardWhen.end() || !heard->second.isValid() || !(heard->second > dismissed.value())) continue;
      }
      listedCache.insert(name);
    }
    // The open conversation stays in the list even with no traffic yet, unless it is this
    // station's own endpoint.
    if (!currentPeer.isEmpty() && (local.isEmpty() || currentPeer.compare(local, Qt::CaseInsensitive) != 0))
      listedCache.insert(currentPeer);
  } else {
    for (const QString& key : touched) {
      if (data.peers.count(key)) {
        // The insert stands before the "||" on purpose: the other way round, a listedChanged that
        // is already true would skip it and leave the key out of the list. The erase below is
        // placed first for the same reason.
        listedChanged = listedCache.insert(key).second || listedChanged;
      } else if (key != currentPeer && !data.dismissable.count(key)) {
        listedChanged = listedCache.erase(key) > 0 || listedChanged;
      }
    }
  }
  const std::set<QString>& listed = listedCache;

  // The index keeps the received mailbox messages apart, so the count reads
  // those few rows, not the whole history.
  std::map<QString, int> mailbox;
  if (engine) {
    std::vector<SlotMessage> letters;
    letters.reserve(index.mailboxLetterIds.size());
    for (const std::string& id : index.mailboxLetterIds) {
      if (const SlotMessage* row = engine->historyRow(id)) letters.push_back(*row);
    }
    mailbox = mailflags::compute(letters, own, [this](const std::string& id) { return engine->isRead(id); });
  }

  // While the page is visible, the open conversation counts as seen up to its newest incoming
  // message. The mark only moves forward, and it keeps those messages from turning unread once
  // another conversation is opened.
  if (isVisible() && !currentPeer.isEmpty()) {
    const QDateTime t = data.newestIncoming.value(currentPeer);
    QDateTime& seen = seenIncoming[currentPeer];
    if (t.isValid() && (!seen.isValid() || seen < t)) seen = t;
  }
  const QDateTime now = shownNow();
  const WallTime wallNow{std::chrono::system_clock::now().time_since_epoch()};
  QDateTime due;
  auto offer = [&due](const QDateTime& at) {
    if (!due.isValid() || due > at) due = at;
  };
  // The running FSQ engine's mode and plan, read once for every row's slot.
  const bool fsq = engine && engine->primaryKind() == 1;
  const std::optional<FsqMode> fsqMode = fsq ? engine->fsqPrimaryMode() : std::nullopt;
  const std::vector<Slot> fsqSlots = fsq ? engine->fsqSlots() : std::vector<Slot>();

  const int window = storedSettings().activeMinutes;
  const QDateTime dayTurn = calendarStampChangesAt(now).toTimeZone(shownZone());
  // After a full rebuild listedChanged is true, so the comparison of the two sets decides; the
  // sort and the position table are redone only when the members really differ.
  const bool sameOrder = !listedChanged || listed == orderedKeys;
  if (!sameOrder) {
    orderCache = conversationOrder(QList<QString>(listed.begin(), listed.end()));
    orderedKeys = listed;
    orderPosition.clear();
    for (int i = 0; i < orderCache.size(); ++i) orderPosition.insert(orderCache[i], i);
  }

  // One conversation's row worked out again and kept; gives it and the
  // earliest time it words anew.
  const auto buildRow = [&](const QString& key, QDateTime& rowDue) -> const ConversationRow* {
    ConversationRow row;
    row.peer = key;
    rowDue = QDateTime();
    auto offerRow = [&](const QDateTime& at) {
      if (!rowDue.isValid() || rowDue > at) rowDue = at;
    };
    // A message is unread when it is strictly later than the seen mark. A conversation without a
    // mark uses the time the page started, so older history does not show as unread.
    if (!(isVisible() && key == currentPeer)) {
      const QDateTime n = data.newestIncoming.value(key);
      const auto seen = seenIncoming.constFind(key);
      const QDateTime s = seen != seenIncoming.cend() ? seen.value() : pageStartedAt;
      row.unread = n.isValid() && n > s;
    }
    if (const auto letters = mailbox.find(key); letters != mailbox.end()) row.mailboxUnread = letters->second;
    const auto preview = data.previews.find(key);
    const bool hasPreview = preview != data.previews.end();
    if (hasPreview && preview->second.slot && fsq) {
      // The slot the station was heard on, in the plan of the mode it was
      // heard in: after a mode change the running plan's slots are others.
      const auto slot = *preview->second.slot;
      const std::optional<FsqMode> heardIn = preview->second.mode;
      const bool runningPlan = !heardIn || heardIn == fsqMode;
      // Slots count from 0 and are shown from 1, so slot 0 reads "Slot 1". A slot beyond the end
      // of the running plan gets no badge.
      if (runningPlan && slot < fsqSlots.size()) {
        row.slotText = tr("Slot %1").arg(slot + 1);
        row.slotTip = tr("Last heard on slot %1, centred on %2 Hz.")
                          .arg(slot + 1)
                          .arg(QString::number(fsqSlots[slot].center_hz, 'f', 0));
      } else if (!runningPlan) {
        // runningPlan is true whenever heardIn is empty, so in this branch heardIn holds a mode
        // and can be read.
        row.slotText = tr("Slot %1").arg(slot + 1);
        row.slotTip = tr("Last heard on slot %1 in %2, before the mode changed.")
                          .arg(slot + 1)
                          .arg(QString::fromLatin1(fsq_mode_info(*heardIn).label));
      }
    }
    const auto signal = data.signals.find(key);
    if (signal != data.signals.end() && signal->second.at.isValid() && signal->second.relayed) {
      // Heard only through a relay: the relay is named, and the figure,
      // which was the relay's signal, is the relay's row's.
      row.signalText = viaRelayWords(signal->second.via);
      row.signalAt = signal->second.at;
    } else if (signal != data.signals.end() && signal->second.at.isValid() &&
               (signal->second.snrDb || signal->second.snrAboveRange)) {
      const QString v = station_snr_value_text(signal->second.snrDb, signal->second.snrAboveRange);
      row.signalText = tr("%1 dB").arg(v);
      row.signalAt = signal->second.at;
    }
    QString linkAt;
    if (const auto d = shownLinkFigure(engine, data.links, key.toStdString(), QString(), wallNow, window, false)) {
      if (!d->stale && d->activeWindowMinutes > 0) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->lastAt.time_since_epoch()).count();
        // The link badge needs new words once its last time leaves the active window. One second
        // is added to land past the edge: last at 12:00:00 with a window of 10 minutes gives
        // 12:10:01. A stale figure offers no time.
        offerRow(QDateTime::fromMSecsSinceEpoch(ms + d->activeWindowMinutes * 60000LL + 1000, shownZone()));
      }
      row.linkBadge = linkQualityBadgeHtml(*d);
      linkAt = QString::number(d->lastAt.time_since_epoch().count());
    }
    if (hasPreview) {
      row.hasTime = true;
      row.timeAt = preview->second.at;
      offerRow(dayTurn);
    }
    const auto live = data.live.find(key);
    row.live = live != data.live.end();
    QString presence;
    QDateTime heard;
    bool stationBranch = false;
    if (key == QStringLiteral("allcall")) {
      presence = tr("Everyone on channel");
    } else if (data.listedGroups.count(key)) {
      presence = tr("Group you joined — nothing heard on it yet");
    } else if (manualPeers.count(key) && !data.signals.count(key)) {
      presence = tr("Not heard yet — you can still call them");
    } else {
      stationBranch = true;
      // The heard list's time is preferred, and the newest reception in the history fills in when
      // the station is not on it. If neither is there, heard stays invalid.
      const auto h = data.heardWhen.find(key);
      if (h != data.heardWhen.end()) {
        heard = h->second;
      } else if (const auto r = data.newestReception.find(key); r != data.newestReception.end()) {
        heard = r->second;
      }
      presence = presenceRowText(heard, now);
    }
    if (!row.live) {
      row.preview = hasPreview ? preview->second.text : presence;
      row.presence = !hasPreview;
      // With hasHeard set, the painter words the age from heardAt, so the stored preview may grow
      // old without showing.
      if (stationBranch && !hasPreview && heard.isValid()) {
        row.hasHeard = true;
        row.heardAt = heard;
      }
    } else {
      row.preview = QStringLiteral("▸ ") + live->second;
    }
    const QChar sep(0x1F);
    // Two rows with equal keys count as the same, and the list item is then not written again.
    // Whatever is shown from the row therefore has to be part of this key. A heard row puts in its
    // time and not its words, so passing minutes alone do not refill the item, and linkAt marks a
    // newer measurement even when the badge looks the same.
    row.key = QStringList{row.peer,
                          row.unread ? QStringLiteral("u") : QString(),
                          QString::number(row.mailboxUnread),
                          row.slotText,
                          row.slotTip,
                          row.signalText,
                          row.signalAt.isValid() ? QString::number(row.signalAt.toMSecsSinceEpoch()) : QString(),
                          row.linkBadge,
                          linkAt,
                          row.hasTime ? QString::number(row.timeAt.toMSecsSinceEpoch()) : QStringLiteral("-"),
                          QString(),
                          row.hasHeard ? QString::number(row.heardAt.toMSecsSinceEpoch()) : row.preview,
                          QString(),
                          row.live ? QStringLiteral("live") : QString()}
                  .join(sep);
    rowDueCache.insert(key, rowDue);
    auto& kept = rowCache[key];
    // listRows and the rows being applied point at this cache entry, so its address must stay
    // valid while others are added.
    kept = std::move(row);
    return &kept;
  };

  // A viewport of 300 gives rows of 268; a narrow or missing one gives 140.
  const int width = std::max(140, viewportWidth - 32);
  if (reuse && sameOrder && listRows.size() == static_cast<std::size_t>(orderCache.size())) {
    // The same list: only the touched conversations and the open one are
    // worked out again; the counts follow their rows.
    std::set<QString> again(touched.begin(), touched.end());
    if (!currentPeer.isEmpty()) again.insert(currentPeer);
    std::vector<int> changed;
    bool dueLeft = false;
    for (const QString& key : again) {
      const auto at = orderPosition.constFind(key);
      if (at == orderPosition.cend()) continue;
      const auto held = rowCache.find(key);
      // The old unread state and due time must be read before buildRow, which overwrites both
      // caches. The difference then corrects the running count: a row going from read to unread
      // adds 1, one staying unread adds 0.
      const bool wasUnread = held != rowCache.end() && held->second.unread;
      const QDateTime wasDue = rowDueCache.value(key);
      QDateTime rowDue;
      const ConversationRow* row = buildRow(key, rowDue);
      listRows[static_cast<std::size_t>(*at)] = row;
      changed.push_back(*at);
      listUnread += (row->unread ? 1 : 0) - (wasUnread ? 1 : 0);
      // If the row that held the earliest due time has moved, the minimum has to be searched for
      // again. With dues of 12:00 and 12:05 and the first now at 12:20, the scan below finds
      // 12:05.
      if (wasDue.isValid() && wasDue == listDue && rowDue != wasDue) dueLeft = true;
      if (rowDue.isValid() && (!listDue.isValid() || rowDue < listDue)) listDue = rowDue;
    }
    if (dueLeft) {
      listDue = QDateTime();
      for (auto it = rowDueCache.cbegin(); it != rowDueCache.cend(); ++it) {
        // The due cache can still hold conversations that have left the list, so only keys with a
        // position count.
        if (it.value().isValid() && orderPosition.contains(it.key()) && (!listDue.isValid() || it.value() < listDue))
          listDue = it.value();
      }
    }
    applyConversationRows(listRows, width, true, &changed);
    timeWordsDueAt = listDue;
    Q_EMIT unreadChatCountChanged(listUnread);
    return;
  }

  std::vector<const ConversationRow*> rows;
  rows.reserve(static_cast<std::size_t>(orderCache.size()));
  int unread = 0;
  for (const QString& key : orderCache) {
    // When just the membership changed, the untouched rows come from the cache, but their unread
    // state and due time are still added to the new totals.
    if (reuse && key != currentPeer && !touched.count(key)) {
      const auto cached = rowCache.find(key);
      if (cached != rowCache.end()) {
        if (cached->second.unread) ++unread;
        const QDateTime rowDue = rowDueCache.value(key);
        if (rowDue.isValid()) offer(rowDue);
        rows.push_back(&cached->second);
        continue;
      }
    }
    QDateTime rowDue;
    rows.push_back(buildRow(key, rowDue));
    if (rowDue.isValid()) offer(rowDue);
    if (rows.back()->unread) ++unread;
  }
  applyConversationRows(rows, width, sameOrder);
  if (!reuse) conversationList->viewport()->update();  // time words are worded as rows are painted
  listRows = rows;
  listUnread = unread;
  listDue = due;
  timeWordsDueAt = due;
  Q_EMIT unreadChatCountChanged(unread);
}

// Copies the index's present state for the given keys into data. For each key every value is
// either set or removed, so a conversation whose history has gone leaves no old preview or time
// behind. Live texts and heard times are not patched here; a change in live text, or one in the
// heard list that moves the signature, leads to a full collection instead.
void ChatsPage::patchConversationData(ConversationData& data, const std::set<QString>& keys) const {
  for (const QString& key : keys) {
    const auto summary = index.threadSummaries.find(key);
    if (summary != index.threadSummaries.end()) {
      const ConversationThreadSummary& t = summary->second;
      data.peers.insert(key);
      data.newestTraffic[key] = t.lastAt;
      if (t.lastFromPeerAt.isValid()) {
        data.newestReception[key] = t.lastFromPeerAt;
      } else {
        data.newestReception.erase(key);
      }
      if (t.lastIncomingChatAt.isValid()) {
        data.newestIncoming.insert(key, t.lastIncomingChatAt);
      } else {
        data.newestIncoming.remove(key);
      }
      if (t.hasChat) {
        data.previews[key] = {t.lastChatAt, t.preview, t.lastIncomingChatSlot, t.lastIncomingChatMode};
      } else {
        data.previews.erase(key);
      }
    } else {
      data.newestTraffic.erase(key);
      data.newestReception.erase(key);
      data.newestIncoming.remove(key);
      data.previews.erase(key);
      // allcall and the peers added by hand stay listed without any history.
      if (key != QStringLiteral("allcall") && !manualPeers.count(key)) data.peers.erase(key);
    }
    const auto signal = index.stationSignals.find(key);
    if (signal != index.stationSignals.end()) {
      data.signals[key] = {signal->second.at, signal->second.snrDb, signal->second.snrAboveRange,
                           signal->second.relayed, signal->second.via};
    } else {
      data.signals.erase(key);
    }
    const std::string station = key.toStdString();
    const auto link = index.linkFigures.find(station);
    if (link != index.linkFigures.end()) {
      data.links[station] = link->second;
    } else {
      data.links.erase(station);
    }
  }
}

// Brings the list widget to the given rows with as few writes as it can. If the number or order of
// items differs, it fills the list anew; otherwise it rewrites the items whose row key changed.
// "changed" limits that check to the given positions, and sameOrder is the caller's word that the
// peers still stand in their places, so they are not compared.
void ChatsPage::applyConversationRows(const std::vector<const ConversationRow*>& rows, int width, bool sameOrder,
                                      const std::vector<int>* changed) {
  const QString layoutKey = QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(width)
                                .arg(QString::number(font().pointSizeF(), 'f', 2))
                                .arg(static_cast<int>(savedTheme()))
                                .arg(static_cast<int>(savedTextSize()))
                                .arg(ink("accent").name());
  const int count = static_cast<int>(rows.size());
  bool anew = conversationList->count() != count || listRowKeys.size() != count;
  for (int i = 0; !anew && !sameOrder && i < count; ++i) {
    anew = conversationList->item(i)->data(Qt::UserRole).toString() != rows[static_cast<std::size_t>(i)]->peer;
  }
  // Clearing the list and setting the current item would otherwise send selection signals, as if
  // the user had picked another conversation.
  const QSignalBlocker block(conversationList);
  auto fill = [](QListWidgetItem* item, const ConversationRow& row) { item->setData(kRowRole, QVariant::fromValue(row)); };
  auto* delegate = static_cast<ConversationRowDelegate*>(conversationList->itemDelegate());
  // The width must be set before items are added or laid out, since sizeHint answers with it.
  delegate->setRowWidth(width);
  const bool newLayout = layoutKey != listLayoutKey;
  listLayoutKey = layoutKey;
  if (anew) {
    conversationList->setUpdatesEnabled(false);
    conversationList->clear();
    listRowKeys.clear();
    for (const ConversationRow* rowPointer : rows) {
      const ConversationRow& row = *rowPointer;
      auto* item = new QListWidgetItem;
      item->setData(Qt::UserRole, row.peer);
      fill(item, row);
      conversationList->addItem(item);
      listRowKeys.append(row.key);
    }
    conversationList->setUpdatesEnabled(true);
  } else {
    const auto refill = [&](int i) {
      const ConversationRow& row = *rows[static_cast<std::size_t>(i)];
      if (listRowKeys[i] == row.key) return;
      fill(conversationList->item(i), row);
      listRowKeys[i] = row.key;
    };
    if (changed) {
      for (const int i : *changed) refill(i);
    } else {
      for (int i = 0; i < count; ++i) refill(i);
    }
  }
  // The view keeps the sizes it has already asked for, so a new width or font needs a layout of
  // its own. A list that was just filled anew is laid out with the new width anyway.
  if (newLayout && !anew) {
    conversationList->doItemsLayout();
    conversationList->viewport()->update();
  }
  QListWidgetItem* selected = nullptr;
  if (changed && !anew) {
    const auto at = orderPosition.constFind(currentPeer);
    if (at != orderPosition.cend() && *at < count) selected = conversationList->item(*at);
  } else {
    for (int i = 0; i < count; ++i) {
      if (rows[static_cast<std::size_t>(i)]->peer == currentPeer) {
        selected = conversationList->item(i);
        break;
      }
    }
  }
  // If the open conversation is not in the list, selected is null and the current item is cleared.
  if (selected != conversationList->currentItem()) conversationList->setCurrentItem(selected);
}

// Counts unread conversations straight from the index, without wording any rows. It follows the
// same rule as buildRow, with the page's start time for conversations that have no seen mark. The
// touched keys are left in place, so the next rebuild still works those rows out.
void ChatsPage::updateUnreadWhileHidden() {
  syncConversationIndex(projectionSetting());
  int count = 0;
  for (const auto& [key, summary] : index.threadSummaries) {
    if (!summary.lastIncomingChatAt.isValid()) continue;
    const auto seen = seenIncoming.constFind(key);
    const QDateTime s = seen != seenIncoming.cend() ? seen.value() : pageStartedAt;
    if (summary.lastIncomingChatAt > s) ++count;
  }
  Q_EMIT unreadChatCountChanged(count);
}

// Counts the rebuilds that got past the early return, so a test can tell whether a call did any
// work.
std::uint64_t ChatsPage::testConversationBuilds() const { return listBuildCount; }

}  // namespace tandrel::desktop
