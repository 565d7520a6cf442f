// The Channel page's copy of the channel log: loading, paging older records,
// following the log while a radio runs, and erasing stored history.

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <iterator>
#include <limits>

#include "desktop/engine/views/channel_view.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

namespace {

constexpr std::int64_t kTrimEveryMs = 60000;
// Copies of one reception arrive within seconds of each other; items this
// close to an older page are grouped again with it.
constexpr std::int64_t kBoundaryMs = 120000;

ChannelLog* usableLog(ChannelView* engine) {
  ChannelLog* log = engine ? engine->channelLogStore() : nullptr;
  return log && log->available() ? log : nullptr;
}

}  // namespace

void ChannelPage::setLoaded(std::vector<ChannelLog::Entry> entries) {
  grouper_.clear();
  grouper_.join(entries);
  loadedEntries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  historyItems_ = grouper_.sorted();
  grouperWhole_ = true;
}

// The list sorted afresh from the grouping; when older pages were grouped
// on their own, everything loaded is grouped again.
void ChannelPage::regroupAll() {
  if (grouperWhole_) {
    historyItems_ = grouper_.sorted();
  } else {
    setLoaded(std::vector<ChannelLog::Entry>(loadedEntries_.begin(), loadedEntries_.end()));
  }
}

namespace {

// Where an item stands among items of the same latest time: in the order
// a grouping of everything made them, which is the order of their first
// copies (by time, then by row).
std::pair<std::int64_t, std::uint64_t> channelItemMadeKey(const ChannelHistoryItem& item) {
  std::pair<std::int64_t, std::uint64_t> key{std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::uint64_t>::max()};
  for (const ChannelLog::Entry& copy : item.copies) key = std::min(key, std::make_pair(copy.atMs, copy.id));
  return key;
}

// Newest first, as a grouping of everything sorts its items.
bool channelItemListedBefore(const ChannelHistoryItem& a, const ChannelHistoryItem& b) {
  if (a.latestAtMs != b.latestAtMs) return a.latestAtMs > b.latestAtMs;
  return channelItemMadeKey(a) < channelItemMadeKey(b);
}

}  // namespace

// Rows after the newest loaded one join the held grouping; nothing loaded
// is grouped again. The items they made or changed leave the newest-first
// list and go back in at their places (a full sort only when one is not
// found). Gives how many of the newest items the rows touched, 0 after a
// full sort.
std::size_t ChannelPage::appendLoaded(std::vector<ChannelLog::Entry> entries) {
  if (entries.empty()) return 0;
  loadedEntries_.insert(loadedEntries_.end(), entries.begin(), entries.end());
  const std::size_t known = grouper_.made().size();
  grouper_.join(std::move(entries));
  const auto& made = grouper_.made();
  std::vector<ChannelHistoryItem> moving;
  std::vector<std::size_t> heldAt;
  std::vector<ChannelHistoryId> touched;
  for (std::size_t index : grouper_.touched()) {
    touched.push_back(made[index].id);
    if (index >= known) {
      moving.push_back(made[index]);
      continue;
    }
    // A copy joining a held item.
    const auto held = std::find_if(historyItems_.begin(), historyItems_.end(),
                                   [&](const ChannelHistoryItem& item) { return item.id == made[index].id; });
    // The grouping may lack copies an older page brought to this item.
    if (held == historyItems_.end() || (!grouperWhole_ && held->copies.size() >= made[index].copies.size())) {
      regroupAll();
      return 0;
    }
    *held = made[index];
    heldAt.push_back(static_cast<std::size_t>(held - historyItems_.begin()));
  }
  // A changed item keeps its place while it still sorts between its
  // neighbours; else it leaves and goes back in where it sorts.
  std::vector<std::size_t> leaving;
  for (const std::size_t p : heldAt) {
    const bool fits = (p == 0 || channelItemListedBefore(historyItems_[p - 1], historyItems_[p])) &&
                      (p + 1 == historyItems_.size() || channelItemListedBefore(historyItems_[p], historyItems_[p + 1]));
    if (!fits) leaving.push_back(p);
  }
  std::sort(leaving.begin(), leaving.end());
  for (auto at = leaving.rbegin(); at != leaving.rend(); ++at) {
    moving.push_back(std::move(historyItems_[*at]));
    historyItems_.erase(historyItems_.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  std::sort(moving.begin(), moving.end(), channelItemListedBefore);
  for (ChannelHistoryItem& item : moving) {
    const auto at = std::lower_bound(historyItems_.begin(), historyItems_.end(), item, channelItemListedBefore);
    historyItems_.insert(at, std::move(item));
  }
  // The span reaches the last touched item; everything up to it must sort
  // as a grouping of everything would, or everything is sorted again.
  std::size_t span = 0;
  for (std::size_t found = 0; span < historyItems_.size() && found < touched.size(); ++span) {
    if (std::find(touched.begin(), touched.end(), historyItems_[span].id) != touched.end()) ++found;
  }
  for (std::size_t p = 0; p + 1 < historyItems_.size() && p <= span; ++p) {
    if (!channelItemListedBefore(historyItems_[p], historyItems_[p + 1])) {
      regroupAll();
      return 0;
    }
  }
  return span;
}

// The newest `span` items, new or changed, and the items of `reread`,
// handed to the builder, which builds their rows and lays the feed out
// again only from the first row that moved; the view takes just those rows.
bool ChannelPage::rebuildFeedTail(std::size_t span, const std::vector<ChannelHistoryId>& reread) {
  if (!feed_ || !isVisible() || (span == 0 && reread.empty())) return false;
  std::vector<const ChannelHistoryItem*> changed;
  changed.reserve(span + reread.size());
  for (std::size_t i = 0; i < span && i < historyItems_.size(); ++i) changed.push_back(&historyItems_[i]);
  for (std::size_t i = span; i < historyItems_.size() && changed.size() < span + reread.size(); ++i) {
    if (std::find(reread.begin(), reread.end(), historyItems_[i].id) != reread.end()) changed.push_back(&historyItems_[i]);
  }
  ChannelFeedChange change = builder_.update(channelHistoryPointers(historyItems_), changed, feedOptions(),
                                             channel_local_station(engine_));
  hiddenDamagedCount_ = change.hiddenDamaged;
  updateShowDamagedText();
  feed_->applyFeedChange(std::move(change));
  feed_->selectId(selectedHistoryId_ ? selectedHistoryId_->serialized() : QString());
  feed_->syncActions();
  return true;
}

// Loaded rows the log rewrote in place (a late reading) are read again and
// put in place in the loaded copy, its grouping and its items; their rows
// are worded again at the next build. Gives the ids of the items they
// belong to.
std::vector<ChannelHistoryId> ChannelPage::rereadRewritten(const ChannelLog& log, const std::vector<std::uint64_t>& ids) {
  std::vector<ChannelHistoryId> items;
  std::vector<std::uint64_t> itemRows;
  for (const std::uint64_t id : ids) {
    const auto at = std::lower_bound(loadedEntries_.begin(), loadedEntries_.end(), id,
                                     [](const ChannelLog::Entry& e, std::uint64_t wanted) { return e.id < wanted; });
    if (at == loadedEntries_.end() || at->id != id) continue;
    std::vector<ChannelLog::Entry> row = log.loadSummaries(keptHours_, 0, 1, id + 1);
    if (row.size() != 1 || row.front().id != id) continue;
    *at = row.front();
    grouper_.replaceCopy(row.front());
    for (ChannelHistoryItem& item : historyItems_) {
      const auto copy = std::find_if(item.copies.begin(), item.copies.end(),
                                     [id](const ChannelLog::Entry& c) { return c.id == id; });
      if (copy == item.copies.end()) continue;
      *copy = std::move(row.front());
      if (std::find(items.begin(), items.end(), item.id) == items.end()) {
        items.push_back(item.id);
        itemRows.push_back(item.id.row);
      }
      break;
    }
  }
  builder_.forgetRowsOf(itemRows);
  if (detailCache_ && std::find(items.begin(), items.end(), detailCache_->id) != items.end()) detailCache_.reset();
  return items;
}

// Expired rows leave the copy at most once a minute (or at once when forced):
// they cost a regrouping, and a minute more of an expired row harms nothing.
// True when rows left.
bool ChannelPage::trimExpired(std::int64_t nowMs, bool force) {
  if (keptHours_ <= 0 || loadedEntries_.empty()) return false;
  if (!force && nowMs - lastTrimMs_ < kTrimEveryMs) return false;
  lastTrimMs_ = nowMs;
  const std::int64_t cutoff = nowMs - static_cast<std::int64_t>(keptHours_) * 3600000;
  const auto expired = [cutoff](const ChannelLog::Entry& e) { return e.atMs < cutoff; };
  if (std::none_of(loadedEntries_.begin(), loadedEntries_.end(), expired)) return false;
  std::vector<ChannelLog::Entry> kept;
  kept.reserve(loadedEntries_.size());
  for (auto& e : loadedEntries_)
    if (!expired(e)) kept.push_back(std::move(e));
  setLoaded(std::move(kept));
  return true;
}

void ChannelPage::reloadHistory() {
  ChannelLog* log = usableLog(engine_);
  if (!feed_ || !log || !isVisible()) return;
  const auto revision = static_cast<std::int64_t>(log->revision());
  if (loadedRevision_ == revision) return;
  const auto destructive = static_cast<std::int64_t>(log->destructiveRevision());
  bool startOver = loadedDestructiveRevision_ != destructive || loadedEntries_.empty();
  keptHours_ = engine_->channelRetentionHours();
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  if (!startOver) {
    // One more than a page tells that more than a page arrived: then what
    // is held no longer meets the newest page, and the page starts over.
    std::vector<ChannelLog::Entry> newer =
        log->loadSummaries(keptHours_, loadedEntries_.back().id, kPageSize + 1, 0);
    // Rows rewritten in place since the last load are read again one by
    // one; when the log lost count of them, everything is.
    const std::optional<std::vector<std::uint64_t>> rewritten = log->rewrittenSince(rewritesReadThrough_);
    if (static_cast<int>(newer.size()) > kPageSize || !rewritten || static_cast<std::uint64_t>(revision) < rewritesReadThrough_) {
      startOver = true;
    } else {
      const std::vector<ChannelHistoryId> reread = rereadRewritten(*log, *rewritten);
      const bool appended = !newer.empty();
      const std::size_t span = appendLoaded(std::move(newer));
      const bool trimmed = trimExpired(now, false);
      loadedRevision_ = revision;
      loadedDestructiveRevision_ = destructive;
      rewritesReadThrough_ = static_cast<std::uint64_t>(revision);
      if (!trimmed && !appended && reread.empty()) return;
      // Nothing new after a full sort of the items asks for a full build.
      if (!trimmed && (!appended || span > 0) && rebuildFeedTail(span, reread)) return;
      applyHistoryFilter();
      return;
    }
  }
  if (startOver) {
    std::vector<ChannelLog::Entry> page = log->loadSummaries(keptHours_, 0, kPageSize, 0);
    olderHistoryAvailable_ = static_cast<int>(page.size()) == kPageSize;
    setLoaded(std::move(page));
    // Rows read again may hold what the log changed since (a late reading
    // under the same row): none of them is worded from what was kept.
    builder_.forgetRows();
    lastTrimMs_ = now;
  }
  loadedRevision_ = revision;
  loadedDestructiveRevision_ = destructive;
  rewritesReadThrough_ = static_cast<std::uint64_t>(revision);
  loadOlderButton_->setEnabled(olderHistoryAvailable_);
  loadOlderButton_->setVisible(olderHistoryAvailable_);
  applyHistoryFilter();
}

// An older page is grouped on its own (grouping all that is loaded again
// costs seconds at a hundred thousand rows), together with the held items
// near the boundary, whose copies may lie on both sides of it.
void ChannelPage::loadOlderHistory() {
  ChannelLog* log = usableLog(engine_);
  if (!log || loadedEntries_.empty() || !olderHistoryAvailable_) return;
  std::vector<ChannelLog::Entry> older =
      log->loadBefore(loadedEntries_.front().id, engine_->channelRetentionHours(), kPageSize);
  olderHistoryAvailable_ = static_cast<int>(older.size()) == kPageSize;
  loadOlderButton_->setEnabled(olderHistoryAvailable_);
  loadOlderButton_->setVisible(olderHistoryAvailable_);
  if (older.empty()) return;
  std::int64_t boundary = std::numeric_limits<std::int64_t>::min();
  for (const ChannelLog::Entry& e : older) boundary = std::max(boundary, e.atMs);
  boundary += kBoundaryMs;
  std::vector<ChannelLog::Entry> regroup = older;
  std::size_t keep = historyItems_.size();
  while (keep > 0) {
    const ChannelHistoryItem& item = historyItems_[keep - 1];
    bool near = item.latestAtMs <= boundary;
    for (const ChannelLog::Entry& copy : item.copies) near = near || copy.atMs <= boundary;
    if (!near) break;
    --keep;
  }
  for (std::size_t i = keep; i < historyItems_.size(); ++i)
    for (ChannelLog::Entry& copy : historyItems_[i].copies) regroup.push_back(std::move(copy));
  historyItems_.resize(keep);
  std::vector<ChannelHistoryItem> grouped = groupChannelHistory(std::move(regroup));
  if (!historyItems_.empty() && !grouped.empty() && grouped.front().latestAtMs > historyItems_.back().latestAtMs) {
    // A boundary item reached into the held ones: group everything.
    older.insert(older.end(), std::make_move_iterator(loadedEntries_.begin()),
                 std::make_move_iterator(loadedEntries_.end()));
    setLoaded(std::move(older));
  } else {
    historyItems_.insert(historyItems_.end(), std::make_move_iterator(grouped.begin()),
                         std::make_move_iterator(grouped.end()));
    loadedEntries_.insert(loadedEntries_.begin(), std::make_move_iterator(older.begin()),
                          std::make_move_iterator(older.end()));
    grouperWhole_ = false;
  }
  applyHistoryFilter();
}

void ChannelPage::refresh() {
  if (!engine_ || !engine_->running()) return;
  // Unseen, the page only redraws once it is seen again.
  if (!widget_seen(*this)) {
    refreshDue_ = true;
    return;
  }
  const UiRefreshTimer timing(*engine_, "ChannelPage");
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  if (now - lastRefreshMs_ < 100) return;
  lastRefreshMs_ = now;
  refreshDue_ = false;
  reloadHistory();
  if (engine_->fsqPrimaryRunning()) {
    refreshDecoderRack();
  } else {
    fillRuntimeDiagnostics();
  }
}

// The hub words each runtime's figures: HX48's when it is the primary, else
// the AX1200 sound card's or the KISS link's.
void ChannelPage::fillRuntimeDiagnostics() {
  QString summary;
  QString detail;
  if (engine_) {
    const bool hx = engine_->primaryKind() == 4;
    summary = hx ? engine_->hx48DiagnosticsSummary() : engine_->ax1200DiagnosticsSummary();
    detail = hx ? engine_->hx48DiagnosticsDetail() : engine_->ax1200DiagnosticsDetail();
  }
  if (runtimeDiagnosticsLabel_->text() != summary) runtimeDiagnosticsLabel_->setText(summary);
  const QString tip = detail.isEmpty() ? QString() : plainToolTip(detail);
  if (runtimeDiagnosticsLabel_->toolTip() != tip) runtimeDiagnosticsLabel_->setToolTip(tip);
}

void ChannelPage::rebuild() {
  decoderSlot_ = std::max(0, AppSettings().value(QStringLiteral("ui/channel_decoder_slot"), 0).toInt());
  if (advancedToggle_) {
    const bool stored = advancedToggleValue(QStringLiteral("ui/channel_advanced"));
    if (stored != advancedToggle_->isChecked()) {
      const QSignalBlocker blocker(advancedToggle_);
      advancedToggle_->setChecked(stored);
    }
    applyChannelMode();
  }
  updateScopedClearButton();
  applyDecoderRackVisibility();
  const int kind = engine_ ? engine_->primaryKind() : 0;
  runtimeDiagnosticsLabel_->setVisible(advancedMode() && kind >= 2);
  if (kind <= 1) {
    rebuildDecoderRack();
  } else {
    fillRuntimeDiagnostics();
  }
  loadedRevision_ = -1;
  reloadHistory();
}

void ChannelPage::keepHistoryEdited() {
  const int hours = keepHistory_->value();
  if (hours == keptHours_) return;
  if (hours < keptHours_) {
    const QString question =
        hours == 0 ? tr("Keep no Channel history? This erases everything the Channel has stored.")
                   : tr("Keep only the last %n hour(s) of Channel history? Older stored traffic is erased now.",
                        nullptr, hours);
    if (plainQuestion(this, tr("Keep history"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes) {
      const QSignalBlocker blocker(keepHistory_);
      keepHistory_->setValue(keptHours_);
      return;
    }
  }
  keptHours_ = hours;
  AppSettings().setValue(QStringLiteral("ui/channel_hours"), hours);
  if (ChannelLog* log = usableLog(engine_)) log->purgeExpired(hours);
}

void ChannelPage::updateScopedClearButton() {
  if (!scopedClearButton_ || !waveformFilter_) return;
  const int index = waveformFilter_->currentIndex();
  scopedClearButton_->setEnabled(index > 0);
  QString text;
  QString tip;
  if (index <= 0) {
    text = tr("Choose waveform to clear");
    tip = tr("Choose FSQ, HX48 or AX1200 above to clear its history.");
  } else if (index == 1 && engine_ && engine_->fsqPrimaryRunning()) {
    text = tr("Clear FSQ slot %1").arg(decoderSlot_ + 1);
    tip = tr("Erase only FSQ traffic for this monitor slot.");
  } else if (index == 1) {
    text = tr("Clear FSQ traffic");
    tip = tr("Erase FSQ traffic for every monitor slot.");
  } else {
    text = tr("Clear %1 traffic").arg(waveformFilter_->currentText());
    tip = tr("Erase only this waveform's stored traffic.");
  }
  scopedClearButton_->setText(text);
  scopedClearButton_->setToolTip(tip);
}

void ChannelPage::clearHistory(int slot, const QString& waveform) {
  const QString fsq = QStringLiteral("FSQ");
  if (!waveform.isEmpty() && waveform != fsq && waveform != QStringLiteral("HX48") &&
      waveform != QStringLiteral("AX1200"))
    return;
  QString question;
  if (waveform.isEmpty()) {
    question = tr("Erase the stored Channel history for every waveform and slot?");
  } else if (waveform == fsq) {
    question = slot < 0 ? tr("Erase the stored FSQ traffic for every slot?")
                        : tr("Erase the stored FSQ traffic for slot %1?").arg(slot + 1);
  } else {
    question = tr("Erase the stored %1 traffic?").arg(waveform);
  }
  const QString text =
      question + QStringLiteral("\n\n") + tr("This cannot be undone. Traffic that arrives from now on is kept as usual.");
  if (plainQuestion(this, tr("Clear history"), text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  if (engine_) {
    if (waveform.isEmpty()) {
      engine_->clearChannelHistory(-1);
    } else {
      engine_->clearChannelBearerHistory(waveform, slot);
    }
  }
  selectedHistoryId_.reset();
  loadedRevision_ = -1;
  setLoaded({});
  olderHistoryAvailable_ = false;
  reloadHistory();
  loadOlderButton_->setEnabled(olderHistoryAvailable_);
  loadOlderButton_->setVisible(olderHistoryAvailable_);
}

void ChannelPage::catchUpWhenSeen() {
  if (!refreshDue_ || !widget_seen(*this)) return;
  // The refresh it missed, however recent the last one.
  lastRefreshMs_ = 0;
  refresh();
}

}  // namespace tandrel::desktop
