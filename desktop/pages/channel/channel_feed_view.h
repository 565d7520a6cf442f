#pragma once

// The channel feed on screen: a list view over the feed model, a delegate
// that measures and paints every row, and the action strip under the
// selected row in basic mode.

#include <QListView>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <vector>

#include "desktop/pages/channel/channel_feed.h"

class QLabel;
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

class ChannelFeedView;

class ChannelFeedDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit ChannelFeedDelegate(ChannelFeedView* view = nullptr);
  // Fonts, colours and sizes again from the theme, text size and view font.
  void refreshStyle();
  void setAdvanced(bool advanced);
  bool advanced() const { return advanced_; }
  int styleKey() const { return currentStyleKey_; }
  int messagePixelSize() const { return messageFont_.pixelSize(); }
  int tinyPixelSize() const { return tinyFont_.pixelSize(); }
  QColor toneColor(ChannelTone tone) const;
  // The narrowest row that shows a long route whole.
  int routeMinimum() const { return routeMinimum_; }
  int actionsHeight() const { return actionsHeight_; }
  const QFont& messageFont() const { return messageFont_; }
  const QFont& metaFont() const { return metaFont_; }
  const QFont& metaBoldFont() const { return metaBoldFont_; }
  const QFont& tinyFont() const { return tinyFont_; }
  const QFont& tinyBoldFont() const { return tinyBoldFont_; }
  const QFont& monoFont() const { return monoFont_; }

  static int messageWidthFor(int width);
  static int routeArrowWidth(int lineHeight);
  static int routeArrowThickness(int lineHeight);

  struct CopyLine {
    QRect rect;
    QString text;
    bool rejected = false;
  };
  // The geometry of one row at one width, in row coordinates.
  struct Layout {
    int height = 0;
    QRect titleRect;
    QRect timeRect;
    QRect tagRect;
    QRect badgeRect;
    QRect operationRect;
    QString titleText;
    QString operationText;
    QRect routeFromRect;
    QRect arrowRect;
    QRect routeToRect;
    QString routeFromText;
    QString routeToText;
    bool hasRoute = false;
    QRect headingRect;
    QString headingText;
    QRect foldMarkRect;
    QRect bodyRect;
    std::unique_ptr<QTextLayout> bodyLayout;
    QRect controlIconRect;
    QRect controlLabelRect;
    QString controlLabel;
    QRect summaryRect;
    std::unique_ptr<QTextLayout> summaryLayout;
    QString bodyNote;
    QString summaryNote;
    std::vector<CopyLine> copyLines;
    QRect factsRect;
    std::unique_ptr<QTextLayout> factsLayout;
    QRect actionsRect;
  };
  // One line of text laid out once and drawn where
  // QPainter::drawText(rect, flags, text) puts it, so a row painted again
  // shapes nothing again.
  struct TextLine {
    QRect rect;
    int flags = 0;
    QString text;
    std::unique_ptr<QTextLayout> layout;  // null: drawn by drawText
    QPointF at;
    bool clip = false;
    Qt::LayoutDirection direction = Qt::LeftToRight;
  };
  static TextLine textLine(const QFont& font, const QRect& rect, int flags, const QString& text,
                           Qt::LayoutDirection direction);
  // In the painter's font and pen, which must be the line's font.
  static void drawTextLine(QPainter* painter, const TextLine& line);

  std::unique_ptr<Layout> layoutFor(const ChannelFeedRow& row, int width, bool advanced) const;
  std::unique_ptr<Layout> layoutFor(const ChannelFeedRow& row, int width) const;
  QRect routeArrowRect(const ChannelFeedRow& row, int width) const;
  // What a layout shows, for checks of it.
  struct Probe {
    QString title;
    QString operationText;
    QString bodyNote;
    int height = 0;
    // One below the lowest line anything is painted on; 0 for none.
    int lowestPainted = 0;
  };
  Probe probe(const ChannelFeedRow& row, int width) const;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

  static void paintRouteArrow(QPainter* painter, const QRectF& rect, const QColor& colour);
  static void paintControlIcon(QPainter* painter, ChannelControlKind kind, const QRectF& rect, const QColor& colour);

 private:
  void measureRouteMinimum();
  // The row's layout and lines at a width, from the row's paint cache while
  // the row, the width and the style are those it was made for.
  std::shared_ptr<const ChannelFeedPainted> paintedFor(const ChannelFeedRow& row, int width) const;
  void layoutHeader(const ChannelFeedRow& row, int width, bool advanced, Layout& out) const;

  ChannelFeedView* view_ = nullptr;
  bool advanced_ = false;
  QFont messageFont_;
  QFont metaFont_;
  QFont metaBoldFont_;
  QFont tinyFont_;
  QFont tinyBoldFont_;
  QFont monoFont_;
  QColor text_;
  QColor dim_;
  QColor line_;
  QColor accent_;
  QColor good_;
  QColor warn_;
  QColor bad_;
  QColor accent2_;
  int messageBase_ = 13;
  int metaSize_ = 11;
  int tinyBase_ = 10;
  int currentStyleKey_ = 0;
  int actionsHeight_ = 30;
  int routeMinimum_ = 0;
  // Bumped when fonts, colours or the register change under the same key.
  int paintGeneration_ = 0;
  // The painted layouts kept, the oldest let go first; rows hold them weakly.
  static constexpr std::size_t kPaintedKept = 256;
  mutable std::vector<std::shared_ptr<const ChannelFeedPainted>> paintedKept_;
  mutable std::size_t paintedNext_ = 0;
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
  // The sentence an empty feed shows in place of rows.
  QLabel* emptyNote_ = nullptr;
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
