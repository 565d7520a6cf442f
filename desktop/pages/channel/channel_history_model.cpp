/*
 * Folds a stream of log entries into history items, each holding the copies judged to be the same
 * reception and pointing at the best-ranked one. A batch goes through join, which feeds entries
 * oldest first to add; that either starts an item through make or hands the entry to an existing
 * one through receive. Both end in index, which files the item under its selected copy's keys and
 * marks it touched. Once the batch is in, reorder moves just the touched items within order_.
 * Items are referred to by position in items_, so that vector only grows until the grouper is
 * cleared.
 */
#include "desktop/pages/channel/channel_history_model.h"

#include <algorithm>
#include <stdexcept>

namespace tandrel::desktop {

namespace {

// Both windows are inclusive and measured in milliseconds from the item's selected copy, not from
// its latest one.
constexpr std::int64_t kNearWindowMs = 5000;
constexpr std::int64_t kUpgradeWindowMs = 10000;
const QChar kUnitSeparator(0x1F);
const QChar kRecordSeparator(0x1E);

QString candidateText(const transport::ChannelCandidateKey& key) {
  return QStringLiteral("candidate:%1:%2:%3:%4").arg(key.stream_epoch).arg(key.burst).arg(key.slot).arg(key.ordinal);
}

// The slot is part of the key, so equal content in two slots lands in separate buckets.
QString identityKey(std::uint64_t slot, const QString& identity) {
  return QString::number(slot) + kRecordSeparator + identity;
}

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

// identity of the item's selected copy and of the copy are passed in: they
// are the costly part and each is worked out once.
bool canGroup(const ChannelHistoryItem& item, const QString& selectedIdentity, const ChannelLog::Entry& copy,
              const QString& copyIdentity) {
  const ChannelLog::Entry& s = item.selected();
  const auto ks = channelCopyCandidate(s);
  const auto kc = channelCopyCandidate(copy);
  // An equal candidate key settles the match alone: slot, time and content are not compared, which
  // is how copies with differing content can meet in one item.
  if (ks && kc && *ks == *kc) return true;
  if (selectedIdentity.isEmpty() || s.slot != copy.slot) return false;
  // With no candidate on either side, a copy at 15000 joins a selected copy at 10000, while one at
  // 15001 does not. A candidate on either side widens the reach to 10000 ms, but then the arriving
  // copy must be flagged as an upgrade.
  const std::int64_t window = (!ks && !kc) ? kNearWindowMs : kUpgradeWindowMs;
  if ((ks || kc) && !channelCopyUpgrade(copy)) return false;
  return distance(s.atMs, copy.atMs) <= window && copyIdentity == selectedIdentity;
}

// An observation takes precedence over the entry's own summary fields, so comparisons between
// copies use the fullest record each one has.
std::int64_t verdictOf(const ChannelLog::Entry& e) {
  return e.observation ? static_cast<std::int64_t>(e.observation->disposition) : e.disposition;
}

std::uint32_t reasonsOf(const ChannelLog::Entry& e) { return e.observation ? e.observation->reasons : e.reasonFlags; }

// Dispositions 0 to 2 fix the rank before class or shape is looked at: disposition 2 with class 4
// still gives 300, not 600. For other dispositions class 4 is tested before shape 1, so an entry
// with both gets 600.
int summaryRank(std::int64_t disposition, std::uint8_t assuranceClass, std::uint8_t frameShape) {
  switch (disposition) {
    case 0: return 100;
    case 1: return 200;
    case 2: return 300;
    default: break;
  }
  if (assuranceClass == 4) return 600;
  if (frameShape == 1) return 400;
  return 500;
}

}  // namespace

QString ChannelHistoryId::plainSerialized() const {
  return candidate ? candidateText(*candidate) : QStringLiteral("row:%1").arg(row);
}

// Two items with the same candidate stay distinct through the row suffix, for example
// "candidate:1:2:3:4" and "candidate:1:2:3:4#row:57".
QString ChannelHistoryId::serialized() const {
  QString text = plainSerialized();
  if (shared) text += QStringLiteral("#row:%1").arg(row);
  return text;
}

const ChannelLog::Entry& ChannelHistoryItem::selected() const {
  if (selectedIndex >= copies.size()) throw std::out_of_range("history item: selected copy out of range");
  return copies[selectedIndex];
}

// Names are stored trimmed, in upper case and without repeats, in the order first given. matches()
// normalises its argument the same way, so the two must change together; a blank name matches
// nothing.
ChannelLocalIdentities::ChannelLocalIdentities(const QList<QString>& given) {
  for (const QString& name : given) {
    const QString upper = name.trimmed().toUpper();
    if (!upper.isEmpty() && !names.contains(upper)) names.append(upper);
  }
}

ChannelLocalIdentities::ChannelLocalIdentities(const QString& name) : ChannelLocalIdentities(QList<QString>{name}) {}

bool ChannelLocalIdentities::matches(const QString& name) const {
  const QString upper = name.trimmed().toUpper();
  return !upper.isEmpty() && names.contains(upper);
}

// Once an observation is present the entry's own candidateKey is not consulted, even if the
// observation yields none. The upgrade flag below differs: an observation without fsq falls back
// to the entry's flag.
std::optional<transport::ChannelCandidateKey> channelCopyCandidate(const ChannelLog::Entry& e) {
  if (e.observation) {
    if (e.observation->channel_candidate) return e.observation->channel_candidate;
    if (e.observation->fsq) return e.observation->fsq->channel_candidate;
    return std::nullopt;
  }
  return e.candidateKey;
}

bool channelCopyUpgrade(const ChannelLog::Entry& e) {
  if (e.observation && e.observation->fsq) return e.observation->fsq->assurance_upgrade;
  return e.assuranceUpgrade;
}

// The sources share one scale so that receive can compare unlike copies. A partial reception ranks
// 290 or 190, just under the 300 and 200 of dispositions 2 and 1, and a received row with no
// summary gets 20, above other bare rows at 0.
int channelAssuranceRank(const ChannelLog::Entry& e) {
  if (e.packet) return e.packet->admitted ? 500 : (e.packet->rejected ? 100 : 0);
  if (e.observation) {
    const auto& o = *e.observation;
    if (o.partial_rx) return o.partial_known ? 290 : 190;
    const std::uint8_t assurance = o.fsq ? static_cast<std::uint8_t>(o.fsq->assurance_class) : e.assuranceClass;
    const std::uint8_t shape = o.fsq ? o.fsq->header_class : e.frameShape;
    return summaryRank(o.disposition, assurance, shape);
  }
  if (!e.hasSummary) return e.kind == ChannelLog::kKindReceived ? 20 : 0;
  return summaryRank(e.disposition, e.assuranceClass, e.frameShape);
}

// Sender and destination are compared without regard to case, the body exactly. Any observation or
// summary gives a non-empty key, since the shape number is always written; empty therefore means
// there is nothing to match on.
QString channelCopyIdentity(const ChannelLog::Entry& e) {
  if (e.observation) {
    const auto& o = *e.observation;
    const int shape = o.fsq ? o.fsq->header_class : 0;
    const QChar trigger = o.fsq ? QChar(static_cast<unsigned char>(o.fsq->trigger)) : QChar(0);
    return QString::number(shape) + kUnitSeparator + QString::fromStdString(o.sender).toLower() + kUnitSeparator +
           QString::fromStdString(o.destination).toLower() + kUnitSeparator + trigger + kUnitSeparator +
           QString::fromStdString(o.body);
  }
  if (e.hasSummary) {
    return QString::number(e.frameShape) + kUnitSeparator + e.sender.toLower() + kUnitSeparator +
           e.destination.toLower() + kUnitSeparator + e.body;
  }
  return {};
}

void ChannelHistoryGrouper::clear() { *this = ChannelHistoryGrouper(); }

// Only the stored copy changes. The cached identity, the index buckets, latestAtMs and order_ keep
// their values, so the new entry must agree with the old one on time, slot, candidate, content and
// rank.
bool ChannelHistoryGrouper::replaceCopy(const ChannelLog::Entry& entry) {
  for (ChannelHistoryItem& item : items_) {
    for (ChannelLog::Entry& copy : item.copies) {
      if (copy.id != entry.id) continue;
      copy = entry;
      return true;
    }
  }
  return false;
}

void ChannelHistoryGrouper::join(std::vector<ChannelLog::Entry> entries) {
  touched_.clear();
  const std::size_t known = items_.size();
  // Entries are large: sort their positions, and not at all when the log
  // handed them over in time order already (the usual case).
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto earlier = [&](std::size_t a, std::size_t b) { return entries[a].atMs < entries[b].atMs; };
  // The stable sort keeps entries with equal times in the order they were handed over, which
  // decides which of them starts an item.
  if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
  for (std::size_t i : order) add(std::move(entries[i]));
  // An item can be touched several times in one batch. Sorting and removing repeats is required by
  // the binary searches in reorder and makes changed() list each item once.
  std::sort(touched_.begin(), touched_.end());
  touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
  reorder(known);
}

// On equal times the lower index counts as newer, so reading order_ backwards gives ties in the
// order made. As indexes are distinct, no two items compare equal.
bool ChannelHistoryGrouper::newer(std::size_t a, std::size_t b) const {
  const std::int64_t ta = items_[a].latestAtMs;
  const std::int64_t tb = items_[b].latestAtMs;
  return ta > tb || (ta == tb && a < b);
}

// Only the touched items can have moved (their latest time grew, or they
// are new): they leave the order and go back in at their places. They are
// mostly the newest, at the order's end, so that is where the work is.
void ChannelHistoryGrouper::reorder(std::size_t known) {
  if (touched_.empty()) return;
  const auto older = [this](std::size_t a, std::size_t b) { return newer(b, a); };
  // touched_ is sorted, so those below known come first; held counts the ones already in order_.
  const auto held = static_cast<std::size_t>(
      std::lower_bound(touched_.begin(), touched_.end(), known) - touched_.begin());
  if (held > 0) {
    std::size_t from = order_.size();
    // Walks back only until every held item is found. With order_ {0, 1, 2}, touched_ {1, 3} and
    // known 3, held is 1; the walk passes 2, stops at 1 and the erase leaves {0, 2}. Removing them
    // first matters because their times may have changed, and the searches below need a sorted
    // order_.
    for (std::size_t found = 0; found < held && from > 0;) {
      --from;
      if (std::binary_search(touched_.begin(), touched_.end(), order_[from])) ++found;
    }
    order_.erase(std::remove_if(order_.begin() + static_cast<std::ptrdiff_t>(from), order_.end(),
                                [&](std::size_t index) {
                                  return std::binary_search(touched_.begin(), touched_.end(), index);
                                }),
                 order_.end());
  }
  std::vector<std::size_t> moving(touched_);
  std::sort(moving.begin(), moving.end(), older);
  // Each single insert shifts the tail of order_, so a large batch is appended and merged in one
  // pass instead.
  if (moving.size() > 64) {
    const auto middle = static_cast<std::ptrdiff_t>(order_.size());
    order_.insert(order_.end(), moving.begin(), moving.end());
    std::inplace_merge(order_.begin(), order_.begin() + middle, order_.end(), older);
    return;
  }
  for (std::size_t index : moving) order_.insert(std::upper_bound(order_.begin(), order_.end(), index, older), index);
}

std::vector<const ChannelHistoryItem*> ChannelHistoryGrouper::newestFirst() const {
  std::vector<const ChannelHistoryItem*> out;
  out.reserve(order_.size());
  for (auto at = order_.rbegin(); at != order_.rend(); ++at) out.push_back(&items_[*at]);
  return out;
}

std::vector<const ChannelHistoryItem*> ChannelHistoryGrouper::changed() const {
  std::vector<const ChannelHistoryItem*> out;
  out.reserve(touched_.size());
  for (std::size_t index : touched_) out.push_back(&items_[index]);
  return out;
}

void ChannelHistoryGrouper::add(ChannelLog::Entry entry) {
  if (entry.kind == ChannelLog::kKindDivider) {
    const QString key = QString::number(entry.atMs) + kRecordSeparator + entry.text;
    // A divider with the same time and text is dropped, also across joins, so overlapping batches
    // do not repeat it.
    if (markers_.contains(key)) return;
    markers_.insert(key);
  }
  if (!entry.observation && !entry.hasSummary) return make(std::move(entry));
  const auto key = channelCopyCandidate(entry);
  const QString identity = channelCopyIdentity(entry);
  auto passes = [&](std::size_t index) { return canGroup(items_[index], identities_[index], entry, identity); };
  if (key) {
    std::optional<std::size_t> choice;
    const auto found = byCandidate_.constFind(candidateText(*key));
    if (found != byCandidate_.cend()) {
      // Buckets are not pruned when an item's selected copy changes and may list an index twice.
      // passes() checks against the current selected copy, and the highest index, the item made
      // last, wins.
      for (std::size_t index : *found) {
        if ((!choice || index > *choice) && passes(index)) choice = index;
      }
    }
    // An upgrade may also join an item that was filed under another candidate or none, by slot and
    // content.
    if (channelCopyUpgrade(entry) && !identity.isEmpty()) {
      const auto byId = byIdentity_.constFind(identityKey(entry.slot, identity));
      if (byId != byIdentity_.cend()) {
        for (std::size_t index : *byId) {
          if ((!choice || index > *choice) && passes(index)) choice = index;
        }
      }
    }
    if (choice) return receive(*choice, std::move(entry));
    return make(std::move(entry));
  }
  for (std::size_t i = items_.size(); i-- > 0;) {
    if (items_[i].latestAtMs < entry.atMs - kNearWindowMs) break;
    if (passes(i)) return receive(i, std::move(entry));
  }
  make(std::move(entry));
}

void ChannelHistoryGrouper::make(ChannelLog::Entry entry) {
  ChannelHistoryItem item;
  item.id.candidate = channelCopyCandidate(entry);
  item.id.row = entry.id;
  item.latestAtMs = entry.atMs;
  item.slot = entry.slot;
  const QString plain = item.id.plainSerialized();
  // Must be read before the insert below, or every item would find its own id and count as shared.
  item.id.shared = plainIds_.contains(plain);
  plainIds_.insert(plain, 1);
  identities_.push_back(channelCopyIdentity(entry));
  item.copies.push_back(std::move(entry));
  items_.push_back(std::move(item));
  index(items_.size() - 1);
}

// Everything needed from the old selected copy is read before the push_back, which may reallocate
// copies and leave s dangling. The disagreement flags are only ever set here, so a later agreeing
// copy does not clear them.
void ChannelHistoryGrouper::receive(std::size_t at, ChannelLog::Entry entry) {
  ChannelHistoryItem& item = items_[at];
  const ChannelLog::Entry& s = item.selected();
  const int oldRank = channelAssuranceRank(s);
  const QString oldIdentity = identities_[at];
  const std::int64_t oldVerdict = verdictOf(s);
  const std::uint32_t oldReasons = reasonsOf(s);
  const int newRank = channelAssuranceRank(entry);
  const QString newIdentity = channelCopyIdentity(entry);
  if (!oldIdentity.isEmpty() && !newIdentity.isEmpty() && oldIdentity != newIdentity) item.contentDisagreement = true;
  if (verdictOf(entry) != oldVerdict || reasonsOf(entry) != oldReasons) item.assuranceDisagreement = true;
  item.disagreement = item.contentDisagreement || item.assuranceDisagreement;
  item.latestAtMs = std::max(item.latestAtMs, entry.atMs);
  item.copies.push_back(std::move(entry));
  // Strictly greater: on equal rank the copy selected first stays. A rise from 300 to 500 selects
  // the new copy and replaces the cached identity, which must follow the selection because
  // canGroup compares against it.
  if (newRank > oldRank) {
    item.selectedIndex = item.copies.size() - 1;
    item.assuranceUpgraded = true;
    identities_[at] = newIdentity;
  }
  index(at);
}

void ChannelHistoryGrouper::index(std::size_t at) {
  touched_.push_back(at);
  const ChannelHistoryItem& item = items_[at];
  const ChannelLog::Entry& s = item.selected();
  if (const auto key = channelCopyCandidate(s)) byCandidate_[candidateText(*key)].push_back(at);
  const QString& identity = identities_[at];
  if (!identity.isEmpty()) byIdentity_[identityKey(s.slot, identity)].push_back(at);
}

std::vector<ChannelHistoryItem> ChannelHistoryGrouper::sorted() const {
  std::vector<ChannelHistoryItem> out;
  out.reserve(order_.size());
  for (auto at = order_.rbegin(); at != order_.rend(); ++at) out.push_back(items_[*at]);
  return out;
}

// Moving leaves hollow items behind, so the indexes and order are cleared with them before the
// grouper can be used again.
std::vector<ChannelHistoryItem> ChannelHistoryGrouper::takeSorted() {
  std::vector<ChannelHistoryItem> out;
  out.reserve(order_.size());
  for (auto at = order_.rbegin(); at != order_.rend(); ++at) out.push_back(std::move(items_[*at]));
  clear();
  return out;
}

std::vector<ChannelHistoryItem> groupChannelHistory(std::vector<ChannelLog::Entry> entries) {
  ChannelHistoryGrouper grouper;
  grouper.join(std::move(entries));
  return grouper.takeSorted();
}

}  // namespace tandrel::desktop
