#pragma once

// The channel feed: grouped history made into rows (day headings, session
// dividers, receptions and folded file-block runs) and the list model that
// holds them and updates in place by row id.

#include <QAbstractListModel>
#include <QDate>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/pages/channel/channel_history_model.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace tandrel::desktop {

enum class ChannelFeedRowKind : std::uint8_t { DayHeading = 0, Session = 1, Message = 2, FileRun = 3 };

enum class ChannelTone : int { dim = 0, good = 1, accent = 2, warn = 3, bad = 4, accent2 = 5 };

struct ChannelFeedCopy {
  QString head;
  QString outcome;
  QString text;
  bool rejected = false;
  friend bool operator==(const ChannelFeedCopy&, const ChannelFeedCopy&) = default;
};

struct ChannelFeedDetails {
  bool valid = false;
  QString time;
  QString signal;
  QString waveform;
  QString heardBy;
  QString kind;
  QString length;
  QString chatPeer;
  friend bool operator==(const ChannelFeedDetails&, const ChannelFeedDetails&) = default;
};

// What the delegate laid out to paint a row, opaque here.
struct ChannelFeedPainted;

// The delegate's hold on a row's painted layout. A copy of a row starts
// without it, so a copy that is then edited is never painted from the
// original's layout; a moved row keeps it.
class ChannelFeedPaintSlot {
 public:
  ChannelFeedPaintSlot() = default;
  ChannelFeedPaintSlot(const ChannelFeedPaintSlot&) {}
  ChannelFeedPaintSlot& operator=(const ChannelFeedPaintSlot&) {
    held_.reset();
    return *this;
  }
  ChannelFeedPaintSlot(ChannelFeedPaintSlot&&) noexcept = default;
  ChannelFeedPaintSlot& operator=(ChannelFeedPaintSlot&&) noexcept = default;
  ~ChannelFeedPaintSlot() = default;

  std::shared_ptr<const ChannelFeedPainted> get() const { return held_.lock(); }
  void set(const std::shared_ptr<const ChannelFeedPainted>& painted) { held_ = painted; }
  void reset() { held_.reset(); }

 private:
  // The delegate owns the layouts and lets the oldest go.
  std::weak_ptr<const ChannelFeedPainted> held_;
};

struct ChannelFeedRow {
  ChannelFeedRowKind kind = ChannelFeedRowKind::Message;
  QString id;
  qint64 atMs = 0;
  QString route;
  QString time;
  QString waveform;
  QString waveformTag;
  QString result;
  ChannelTone tone = ChannelTone::dim;
  QString text;
  QString summary;
  QString badges;
  QString operation;
  std::vector<ChannelFeedCopy> copies;
  bool transmitted = false;
  bool damaged = false;
  ChannelControlKind control = ChannelControlKind::none;
  bool inFold = false;
  int foldCount = 0;
  int foldDamaged = 0;
  bool foldExpanded = false;
  ChannelFeedDetails details;
  QString accessibleText;
  // The delegate's height cache; never compared.
  int hintWidth = -1;
  int hintHeight = 0;
  int hintStyle = 0;
  // The delegate's paint cache; never compared.
  mutable ChannelFeedPaintSlot painted;

  // Every member but the height and paint caches.
  bool sameContent(const ChannelFeedRow& other) const;
};

struct ChannelFeedOptions {
  bool advanced = false;
  int filter = 0;  // 0 all, 1 received, 2 sent, 4 review, 5 monitor
  QString waveform;
  int decoderHead = -1;
  bool showUnparsed = true;
  bool showDamaged = true;
  QSet<QString> expandedFolds;
  QString selectedId;
  QDate today;
};

struct ChannelFeedResult {
  std::vector<ChannelFeedRow> rows;
  int hiddenDamaged = 0;
};

ChannelFeedResult buildChannelFeed(const std::vector<ChannelHistoryItem>& items, const ChannelFeedOptions& options,
                                   const ChannelLocalStation& station);
// What the builder keeps of one item between builds, in one register, so
// that a filter change or one new row words only what changed: the item's
// row, and the facts the filters weigh, each read the first time it is
// asked for. Both hold while the item keeps its selected copy (its place,
// log row and detail), its number of copies and its time.
struct ChannelFeedHeld {
  std::size_t selectedIndex = 0;
  std::size_t copies = 0;
  std::int64_t latestAtMs = 0;
  std::uint64_t selectedRow = 0;
  bool selectedDetailed = false;
  bool worded = false;
  // Names this wording of the row among all the builder made; 0 before.
  std::uint64_t wording = 0;
  ChannelFeedRow row;
  // Filter facts.
  std::uint8_t matchesAsked = 0;  // bit f: combinedChannelMatches(item, f) is in matches
  std::uint8_t matches = 0;
  bool damagedRead = false;
  bool damaged = false;
  bool fileFactsRead = false;
  std::uint8_t verb = 0;
  QString object;
};

struct ChannelFeedRowCache {
  // By the item's id.row; the elements stay where they are while others
  // come, so placements point at them.
  std::unordered_map<std::uint64_t, ChannelFeedHeld> basic;
  std::unordered_map<std::uint64_t, ChannelFeedHeld> advanced;
};

// One run of a change against the rows the builder handed out last: that
// many of them kept as they are, taken out, or put in from the change's
// `inserted` rows, in order.
struct ChannelFeedRun {
  enum Kind : std::uint8_t { keep = 0, remove = 1, insert = 2 };
  Kind kind = keep;
  int count = 0;
  friend bool operator==(const ChannelFeedRun&, const ChannelFeedRun&) = default;
};

// What one update changed in the rows the builder handed out last. Either
// the rows from `from` on give way to `tail` (matched by id, as setRows
// does), and each row of `changed`, all before `from`, replaces the row at
// its position; or, with `byRuns`, the rows from `from` on are what `runs`
// make of those handed out last, and each row of `changed` replaces the
// row at its position among the rows the runs leave (a kept row that may
// read otherwise now).
struct ChannelFeedChange {
  int from = 0;
  std::vector<ChannelFeedRow> tail;
  std::vector<std::pair<int, ChannelFeedRow>> changed;
  int hiddenDamaged = 0;
  bool byRuns = false;
  std::vector<ChannelFeedRun> runs;
  std::vector<ChannelFeedRow> inserted;
};

// What the builder holds of one item between updates, in feed order
// (oldest first): how the options treated it and where its rows went.
struct ChannelFeedPlacement {
  enum Status : std::uint8_t { filtered = 0, hiddenDamaged = 1, kept = 2, foldOnly = 3 };
  std::uint64_t row = 0;  // the item's id.row
  std::size_t selectedIndex = 0;
  std::size_t copies = 0;
  std::int64_t latestAtMs = 0;
  Status status = filtered;
  bool divider = false;
  bool damaged = false;
  std::uint8_t verb = 0;  // basic mode's file facts
  QString object;
  qint64 day = 0;  // Julian day, of kept items
  // Laid out:
  bool collapsed = false;  // a session marker folded into the next one
  bool inFold = false;
  int rowStart = 0;  // rows before this item's first (its day heading's)
  int rowAt = -1;    // its own row, -1 without one
  int openBefore = 0;  // file-block runs still open before it
  // What the builder keeps of the item in the placement's register; null
  // when it keeps nothing.
  ChannelFeedHeld* held = nullptr;

  bool candidate() const { return status == kept || status == foldOnly; }
  bool shown() const { return candidate() && !collapsed; }
  // The same status, rows and folding as another placement.
  bool samePlace(const ChannelFeedPlacement& other) const;
};

class ChannelFeedBuilder {
 public:
  ChannelFeedResult build(const std::vector<ChannelHistoryItem>& items, const ChannelFeedOptions& options,
                          const ChannelLocalStation& station);
  // The same for items held elsewhere, newest first.
  ChannelFeedResult build(const std::vector<const ChannelHistoryItem*>& items, const ChannelFeedOptions& options,
                          const ChannelLocalStation& station);
  // The rows that differ from the last build or update after the items in
  // `changed` were made or changed; `items` is the whole history newest
  // first, every item not in `changed` as the last call saw it. Only the
  // changed items' rows are built, and the rows after the first that moved;
  // with other options or another day everything is built again and handed
  // out as rebuild() does; with another station everything is built (from
  // 0).
  ChannelFeedChange update(const std::vector<const ChannelHistoryItem*>& items,
                           const std::vector<const ChannelHistoryItem*>& changed, const ChannelFeedOptions& options,
                           const ChannelLocalStation& station);
  // Everything built again, as build() does, but handed out as what changed
  // against the rows of the last build or update: runs that keep the rows
  // that stay as they were, so that they are neither copied nor let go.
  // When the items are not those the last call laid out, in their order, or
  // the register or the station changed, the rows are handed out whole
  // (`from` 0, every row in `tail`).
  ChannelFeedChange rebuild(const std::vector<const ChannelHistoryItem*>& items, const ChannelFeedOptions& options,
                            const ChannelLocalStation& station);
  // Forgets what it keeps of the items, for items read from the log again
  // that may hold what the log changed since under the same rows.
  void forgetRows();
  // The same for the items of these first-copy row numbers alone.
  void forgetRowsOf(const std::vector<std::uint64_t>& itemRows);

 private:
  // Forgets what is kept of the items when the station that words them
  // changed or when too many are kept; true when it forgot them.
  bool keepWordingInputs(const ChannelLocalStation& station, std::size_t items);
  // The kept facts and row of an item in the options' register, made
  // anew when the item changed; null when the builder keeps none.
  ChannelFeedHeld* heldFor(const ChannelHistoryItem& item, bool basic);
  // A row handed out: what it is (its kind and item or day) and where it
  // came from, for the next rebuild to tell what it may keep.
  struct Shown {
    std::uint64_t key = 0;
    // The wording of the held row it is a plain copy of; 0 when it is none.
    std::uint64_t wording = 0;
    std::uint32_t position = 0;  // the feed position of the item it stands at
    std::uint8_t part = 0;       // 0 day heading, 1 file-block run, 2 the item's own row
  };
  // Rows laid out but not yet handed out: each either a held row, copied
  // only when handed out, or one of `owned`.
  struct Laid {
    struct Row {
      Shown shown;
      const ChannelFeedRow* held = nullptr;
      std::size_t owned = 0;
    };
    std::vector<Row> rows;
    std::vector<ChannelFeedRow> owned;
    ChannelFeedRow take(std::size_t at);
  };
  ChannelFeedChange whole(const std::vector<const ChannelHistoryItem*>& items, const ChannelFeedOptions& options,
                          const ChannelLocalStation& station, bool byRuns = false);
  // Lays the rows out again from feed position `from` on, the first of
  // them at row `base`, and notes them as handed out.
  void layFrom(std::size_t from, int base, const std::vector<const ChannelHistoryItem*>& items, Laid& out);
  std::vector<ChannelFeedRow> takeAll(Laid& laid);
  // The rows laid out as runs against those handed out before.
  ChannelFeedChange runsAgainst(const std::vector<Shown>& before, Laid& laid);
  std::size_t restartBefore(std::size_t position) const;
  // The row of the item at a feed position, with the details when selected.
  void placeRow(const ChannelHistoryItem& item, std::size_t position, Laid& out);

  friend ChannelFeedResult buildChannelFeed(const std::vector<ChannelHistoryItem>& items,
                                            const ChannelFeedOptions& options, const ChannelLocalStation& station);

  bool keepsRows_ = true;
  ChannelFeedRowCache cache_;
  ChannelLocalStation station_;
  bool laid_ = false;
  ChannelFeedOptions options_;
  QDate today_;
  std::vector<ChannelFeedPlacement> placed_;
  std::uint64_t maxRow_ = 0;
  int rowCount_ = 0;
  int openAtEnd_ = 0;
  int hiddenDamaged_ = 0;
  int selectedAt_ = -1;  // feed position of the item whose row holds the details
  std::vector<Shown> shown_;  // the rows handed out, in order
  std::uint64_t nextWording_ = 1;
};

// Pointers to the items of a list, in its order (the builder takes them
// newest first).
std::vector<const ChannelHistoryItem*> channelHistoryPointers(const std::vector<ChannelHistoryItem>& items);

// One labelled fact of a row's details ("Signal:" and its value).
struct ChannelFeedFact {
  QString label;
  QString value;
};

// A route split at its arrow; split is false when the text is no route.
struct ChannelRouteSplit {
  QString from;
  QString to;
  bool split = false;
};

ChannelFeedDetails channelFeedDetails(const ChannelHistoryItem& item, const ChannelLocalStation& station);
std::vector<ChannelFeedFact> channelFeedFacts(const ChannelFeedDetails& details);
QString channelFeedSpokenDetails(const ChannelFeedDetails& details);
QString channelFeedFullTime(const ChannelFeedRow& row);
ChannelRouteSplit channelFeedSplitRoute(const QString& route);
bool channelFeedIdIsDayHeading(const QString& id);

class ChannelFeedModel : public QAbstractListModel {
  Q_OBJECT
 public:
  static constexpr int IdRole = Qt::UserRole + 1;
  static constexpr int KindRole = Qt::UserRole + 2;

  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  const ChannelFeedRow& row(int position) const { return at(static_cast<std::size_t>(position)); }
  // The delegate's height cache of one row.
  void setHint(int position, int width, int height, int style) const;
  int indexOfId(const QString& id) const;
  // Replaces the rows, notifying removals, insertions and changes in runs.
  // Returns the first position whose row was inserted or changed (the row
  // count when none was).
  int setRows(std::vector<ChannelFeedRow> rows);
  // The same for the rows from a position on; those before it stay as held.
  int setRowsFrom(int from, std::vector<ChannelFeedRow> rows);
  // A builder's update: its changed rows replaced where they differ, then
  // its tail as setRowsFrom puts it; or its runs applied, the model reset
  // instead when they would change most rows or notify too many runs.
  // Returns the first position inserted or changed (the row count when none
  // was).
  int applyChange(ChannelFeedChange change);
  void setDetails(const QString& id, const ChannelFeedDetails& details);

 private:
  // While runs are applied the rows are in three parts: those before split_
  // that no run changes, those the runs have made (next_), then what is
  // left of the old ones from past_ on.
  ChannelFeedRow& at(std::size_t position) const {
    if (!applying_ || position < split_) return rows_[position];
    const std::size_t made = position - split_;
    return made < next_.size() ? next_[made] : rows_[past_ + made - next_.size()];
  }
  int applyRuns(ChannelFeedChange& change);
  // Replaces the rows of `changed` that differ; the first position replaced.
  int replaceChanged(std::vector<std::pair<int, ChannelFeedRow>>& changed, int below, bool notify);

  mutable std::vector<ChannelFeedRow> rows_;
  mutable std::vector<ChannelFeedRow> next_;
  std::size_t split_ = 0;
  std::size_t past_ = 0;
  bool applying_ = false;
};

}  // namespace tandrel::desktop
