#pragma once

// The channel feed on screen: a list view over the feed model, a delegate
// that measures and paints every row, and the action strip under the
// selected row in basic mode.

#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <vector>

#include "desktop/pages/channel_feed.h"

class QPushButton;

namespace tandrel::desktop {

class ChannelFeedActions : public QWidget {
  Q_OBJECT
 public:
  explicit ChannelFeedActions(const ChannelFeedDetails& details, QWidget* parent = nullptr);
  void setDetails(const ChannelFeedDetails& details);
  QPushButton* openChatButton() const { return openChatButton_; }
  QPushButton* diagnosticsButton() const { return diagnosticsButton_; }

 Q_SIGNALS:
  void openChatRequested(const QString& peer);
  void diagnosticsRequested();

 private:
  QPushButton* openChatButton_ = nullptr;
  QPushButton* diagnosticsButton_ = nullptr;
  QString peer_;
};

class ChannelFeedDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit ChannelFeedDelegate(QObject* parent = nullptr);
  void setAdvanced(bool advanced);
  bool advanced() const { return advanced_; }
  void refreshStyle();
  // The width that shows the widest route in the current font.
  int routeMinimum() const;
  int styleKey() const { return styleKey_; }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

  // The strip's rectangle within a row of the given rectangle.
  static QRect actionsRect(const QRect& row);

  // Where the lines of an advanced message row go, as paint draws them.
  struct CopyLine {
    QRect rect;
    QString text;
    bool rejected = false;
  };
  struct Layout {
    int height = 0;
    QString headText;      // time, tag and route as shown
    QRect operationRect;   // invalid when the operation summary does not show
    QString operationText;
    QRect bodyRect;
    QRect summaryRect;     // invalid without a summary
    QString summaryText;   // as shown, cut to three lines with its note
    QString summaryNote;   // empty when the summary shows whole
    std::vector<CopyLine> copyLines;
    // One below the lowest line anything is painted on.
    int lowestPainted = 0;
  };
  Layout layoutFor(const ChannelFeedRow& row, int width, const QFont& font) const;
  // The same in the font of the view the delegate serves.
  Layout probe(const ChannelFeedRow& row, int width) const;
  // The fixed-pitch font of the summary and the small font of the
  // operation summary and copy lines, for a row font.
  static QFont summaryFont(const QFont& font);
  static QFont smallFont(const QFont& font);

 private:
  int measure(const ChannelFeedRow& row, int width, const QFont& font) const;

  bool advanced_ = false;
  int styleKey_ = 1;
};

class ChannelFeedView : public QListView {
  Q_OBJECT
 public:
  explicit ChannelFeedView(QWidget* parent = nullptr);

  ChannelFeedModel* feedModel() const { return model_; }
  ChannelFeedDelegate* feedDelegate() const { return delegate_; }
  QPushButton* newestButton() const { return newestButton_; }
  ChannelFeedActions* actions() const { return actions_; }
  bool pinned() const { return pinned_; }

  void setFeed(std::vector<ChannelFeedRow> rows);
  // The rows from a position on; those before it stay as shown.
  void setFeedFrom(int from, std::vector<ChannelFeedRow> rows);
  // A builder's update (ChannelFeedBuilder::update), kept in view as
  // setFeed keeps the rows.
  void applyFeedChange(ChannelFeedChange change);
  void setAdvanced(bool advanced);
  void selectId(const QString& id);
  QString selectedId() const;
  QString currentId() const;
  void clearSelectionQuietly();
  void syncActions();
  void showNewest();
  void scrollToNewest();
  void settleLayout();
  bool atBottom() const;
  int routeMinimumWidth() const;
  bool rowIsStop(int position) const;
  void moveCurrent(int key);
  void activateCurrent();

  // The rows are laid out here rather than by QListView, which measures
  // every row again after any insert: the view keeps each row's top and
  // brings them up to date from the first row that changed.
  QRect visualRect(const QModelIndex& index) const override;
  QModelIndex indexAt(const QPoint& point) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  void doItemsLayout() override;
  void reset() override;

 Q_SIGNALS:
  void selectedIdChanged(const QString& id);
  void foldActivated(const QString& id);
  void openChatRequested(const QString& peer);
  void diagnosticsRequested();
  void pinnedChanged(bool pinned);
  void routeMinimumWidthChanged(int width);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void updateGeometries() override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;

 private:
  // Tops from the first stale row on; heights come from the rows' caches.
  void ensureTops() const;
  void staleFrom(int row);
  // The row whose band holds a content y, or -1 past the ends.
  int rowAtContentY(int y) const;
  int contentHeight() const;

  void updateNewestButton();
  void placeNewestButton();
  // Room under the viewport for the Newest button while it shows.
  void reserveNewestStrip(bool reserve);
  int newestStripHeight() const;
  static constexpr int kNewestStripPad = 6;
  void dropActions();
  int lastStop() const;
  // The nearest stop from a position in a direction, or -1.
  int nearestStop(int from, int step) const;

  ChannelFeedModel* model_ = nullptr;
  ChannelFeedDelegate* delegate_ = nullptr;
  QPushButton* newestButton_ = nullptr;
  bool advanced_ = false;
  int lastRouteMinimum_ = 0;
  bool pinned_ = true;
  bool quiet_ = false;
  bool programmaticScroll_ = false;
  // tops_[i] is row i's top in content pixels, tops_.back() the height of
  // all rows; valid up to and including tops_[validTops_].
  mutable std::vector<int> tops_{0};
  mutable int validTops_ = 0;
  mutable int topsWidth_ = -1;
  mutable int topsStyle_ = 0;
  QPersistentModelIndex actionsIndex_;
  QPointer<ChannelFeedActions> actions_;
};

}  // namespace tandrel::desktop
