#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/network_map.h"
#include "core/station/wall_time.h"
#include "desktop/pages/map/network_work_profile.h"

namespace tandrel::desktop {

// "--" without a reading, "40+" at or above the measurable range, else whole dB.
QString stationSnrValueText(std::optional<double> snr, bool aboveRange);
// The link label: the value text followed by " dB".
QString mapSignalLabel(std::optional<double> snr, bool aboveRange);
// The word of a reception bearer; empty for none.
QString bearerWord(std::optional<transport::LinkTransportKind> bearer);

// A small picture drawn once and copied wherever it recurs on the graph: a
// station's circle, a name, a label box with its text.
struct NetworkGraphSprite {
  QImage image;
  // Where the image's top-left lies from the point it is drawn for.
  QPointF offset;
};

// The painted who-hears-whom graph: rings by hop count around the own station.
class NetworkGraphWidget : public QWidget {
  Q_OBJECT
 public:
  // The most stations laid out and drawn; the rest are counted.
  static constexpr int kMaxDrawnStations = 512;
  // Pixels between the rims of two circles, and between a name's corners
  // and its rim.
  static constexpr double kCircleGap = 8;
  static constexpr double kNamePadding = 2;
  // Up to this many stations the view keeps every two circles apart; a
  // crowded map is fitted to the view alone.
  static constexpr std::size_t kMostSpacedStations = 48;

  struct EdgeLabel {
    QRectF rect;
    QString text;
    QColor color;
    QString tooltip;
    // What the tip tells of: a link by its index, or a station's mode label.
    int edge = -1;
    QString station;
  };
  // One link: whether it is drawn, its curve (from, control, to), where its
  // arrowhead sits and its label's centre.
  struct LinkGeometry {
    bool drawn = false;
    QPointF from;
    QPointF control;
    QPointF to;
    QPointF tip;
    double theta = 0;
    QPointF labelCenter;
    // Which of its label's stops are blocked by stations and names, a bit
    // each, for a box of `stopsBox` (none measured while it is empty).
    QSizeF stopsBox;
    std::uint16_t stopsBlocked = 0;
  };
  struct StationEvidence {
    std::optional<WallTime> firstHand;
    std::optional<WallTime> reported;
    QString reporter;
  };

  explicit NetworkGraphWidget(QWidget* parent = nullptr);
  ~NetworkGraphWidget() override;

  void setData(const QString& own, const NetworkMap& map, const QList<QString>& ownNames);
  void setHeardStations(const std::vector<HeardStation>& heard,
                        const std::map<QString, std::pair<QString, QString>>& modeOverrides);
  void layoutNodes();
  double layoutFit() const;
  double nodeRadius(bool own, double fit) const;
  // The radius of a station's circle: nodeRadius, or more when its name
  // needs it to stand whole inside.
  double stationRadius(const QString& station, double fit) const;
  void resetView();
  void zoomIn();
  void zoomOut();
  void setActiveWindowMinutes(int minutes);
  void setShowHistorical(bool show);
  bool observationRecent(WallTime at, WallTime now) const;
  void setHighlight(const QString& station);
  QString stationModeLabel(const QString& station) const;
  QString stationModeTooltip(const QString& station) const;
  std::optional<QPointF> stationCenter(const QString& station) const;

  std::optional<QString> stationAt(const QPointF& point) const;
  bool drawsStation(const QString& name) const;
  StationEvidence evidenceFor(const QString& name) const;
  int stationEvidence(const QString& name, WallTime now) const;
  QString stationEvidenceTooltip(const QString& name, WallTime now) const;
  void updateAccessibleSummary();
  QString labelTooltip(const EdgeLabel& label, WallTime now) const;
  // Whether a colour on screen has aged since the last paint: the
  // once-a-second timer repaints only then.
  bool repaintDue(WallTime now) const { return now >= nextRecencyChange_; }

  double currentZoom() const { return zoom; }
  QPointF currentPan() const { return pan; }
  const QString& highlighted() const { return highlightStation; }
  const std::vector<NetworkEdge>& graphEdges() const { return edges; }
  const std::vector<QString>& graphStations() const { return stations; }
  const std::map<QString, QPointF>& layoutPositions() const { return positions; }
  const std::vector<EdgeLabel>& paintedLabels() const { return labels; }
  // Each link's curve as last painted, in the order of graphEdges().
  const std::vector<LinkGeometry>& paintedCurves() const { return pathCache_; }
  int layoutRuns() const { return layoutRuns_; }
  // Stations the map names beyond the drawn limit.
  int omittedStations() const { return omitted_; }

  bool workProfilingEnabled = false;
  NetworkWorkProfile workProfile{};

 Q_SIGNALS:
  void stationClicked(QString station);
  void stationDoubleClicked(QString station);
  void backgroundClicked();

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointF screenCenter(const QPointF& layout, double fit) const;
  // The 8-point font every text of the graph is drawn in.
  QFont smallFont() const;
  // The ring layout into the empty `positions`.
  void layOutRings();
  void moveSelection(bool forward, QKeyEvent* event);
  // Something the picture shows changed: the cached scene is drawn again.
  void sceneChanged() {
    ++sceneRevision_;
    update();
  }
  void paintScene(QPainter& painter, WallTime now, const std::vector<std::uint8_t>& evidence);
  // The text's bounding size in the graph's small font, measured once.
  QSizeF smallTextSize(const QFontMetricsF& metrics, const QString& text);
  // A station's name laid out once as glyphs of the small font, and the
  // size of its line. Drawn straight as glyphs: names seldom repeat, and a
  // picture of each costs more than its glyphs. No run when the font alone
  // cannot show the name as it is (a missing glyph, a script that needs
  // shaping): the name is then drawn as text.
  struct NameGlyphs {
    std::optional<QGlyphRun> run;
    QSizeF size;
  };
  const NameGlyphs& nameGlyphs(const QRawFont& font, const QFontMetricsF& metrics, const QString& text);
  // The sprite under `key`, drawn by `draw` when not kept yet.
  const NetworkGraphSprite& sprite(const QString& key, const std::function<NetworkGraphSprite()>& draw);
  // stationEvidence of every laid-out station, in the order of `positions`:
  // one pass over the links instead of one per station.
  std::vector<std::uint8_t> positionsEvidence(WallTime now) const;

  int windowMinutes = 120;
  bool showHistorical = true;
  std::map<QString, WallTime> lastHeardAt;
  QString ownStation;
  QString highlightStation;
  std::vector<EdgeLabel> labels;
  std::map<QString, std::pair<QString, QString>> stationModes;
  std::vector<NetworkEdge> edges;
  std::vector<QString> stations;
  std::map<QString, QPointF> positions;
  double zoom = 1.0;
  QPointF pan{0, 0};
  // The middle of the stations' bounding box and half its size, in layout
  // pixels: the view centres the stations, not the own one, and fits them
  // by width and height apart.
  QPointF layoutMiddle_{0, 0};
  QSizeF layoutHalf_{0, 0};
  QPointF pressPos{0, 0};
  QPointF pressPan{0, 0};
  bool panning = false;
  bool panMoved = false;
  int layoutRuns_ = 0;
  WallTime nextRecencyChange_ = WallTime::min();
  // Ages the colours once a second while the map is shown.
  QTimer* repaintTimer_ = nullptr;
  // Raised when the stations' places change (a layout that puts every
  // station where it was raises nothing), when the links change, and when a
  // station's mode label changes (the signal labels keep clear of it).
  int layoutRevision_ = 0;
  QString layoutOwn_;
  int edgesRevision_ = 0;
  int modeLabelsRevision_ = 0;
  // The bent links and their labels' places, and what they were worked out for.
  std::tuple<int, int, int, double, double, double, int, int> pathCacheKey_{-1, -1, -1, 0, 0, 0, 0, 0};
  std::vector<LinkGeometry> pathCache_;
  // Each station's mode label box, in the order of `positions`, placed
  // beside the bends of `pathCache_` (empty for the own station).
  std::vector<QRectF> modeBoxCache_;
  // The least radius of a circle that holds each station's name in the
  // graph's small font (a name is drawn in 120 pixels at most, clipped
  // beyond), and the least fit at which no two circles meet; both worked
  // out with the layout.
  std::map<QString, double> nameRadii_;
  QHash<QString, double> nameRadiusCache_;
  QString nameRadiusFont_;
  double spacingFit_ = 0;

  // Each link's bend by (hearer, heard, direct, its opposite direct): while
  // the places and the view hold, a change of readings or a new link bends
  // only the links it brings.
  using BendKey = std::tuple<std::string, std::string, bool, bool>;
  struct BendKeyHash {
    std::size_t operator()(const BendKey& k) const {
      const std::size_t h = std::hash<std::string>()(std::get<0>(k)) * 31 + std::hash<std::string>()(std::get<1>(k));
      return h * 4 + (std::get<2>(k) ? 2 : 0) + (std::get<3>(k) ? 1 : 0);
    }
  };
  std::unordered_map<BendKey, LinkGeometry, BendKeyHash> bendMemo_;
  // The background with the links' lines and arrowheads, and the strokes it
  // shows (each drawn link's colour layer and curve, after the image's size).
  QImage linesImage_;
  std::vector<double> linesStrokes_;
  std::tuple<int, int, double, double, double, int, int> bendMemoKey_{-1, -1, 0, 0, 0, 0, 0};
  // The whole picture, kept while nothing it shows changes: a repaint with
  // the same data, view and colours is one copy. The shades are each link's
  // recency and each station's evidence class, the colours time can change.
  QImage sceneImage_;
  std::uint64_t sceneRevision_ = 0;
  std::uint64_t sceneImageRevision_ = ~std::uint64_t{0};
  std::tuple<int, double, double, double, int, int, qreal> sceneKey_{-1, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint8_t> sceneShades_;
  // Circles, names and label boxes by what they show, kept across layouts
  // and views: a fresh layout copies them instead of drawing them again.
  // `spriteFont_` names the font and pixel ratio they were drawn with.
  QHash<QString, NetworkGraphSprite> sprites_;
  QHash<QString, QSizeF> textSizes_;
  QHash<QString, NameGlyphs> nameGlyphs_;
  QString spriteFont_;
  int omitted_ = 0;
};

}  // namespace tandrel::desktop
