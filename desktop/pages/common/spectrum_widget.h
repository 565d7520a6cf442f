#pragma once

// The live receive spectrum above the pages: 300 to 2900 Hz of the display
// audio, with the FSQ slot plan or the packet channel and their channel
// states laid over it; while the radio is off, a click starts it (or opens
// Settings when no callsign is set).

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/fsq/fsq_mode.h"
#include "desktop/pages/channel/channel_state.h"
#include "desktop/profile/stamped_settings.h"

class QSlider;
class QTimer;

namespace tandrel::desktop {

class SpectrumView;
struct ChannelActivity;

struct SpectrumChannelReading {
  ChannelState state = ChannelState::Unknown;
  QString chip;
  QString tooltip;
  QColor band;
};

// Levels 0..1 of `bins` frequencies evenly from lowHz to highHz over the
// newest 2048 samples (Hann window, Goertzel recurrences several bins to a
// pass); empty with fewer samples.
std::vector<float> spectrumLevels(const std::vector<float>& audio, double rateHz, double lowHz, double highHz,
                                  std::size_t bins, double floorDb);
// The area under the plot's curve (bins spread over the plot's width, drawn
// from the foot up to H - 16 pixels), column by column, each column's top
// pixel covered by the part of it under the curve: the same look as a
// smoothed fill of the path at a small part of its cost.
QImage spectrumFillImage(const std::vector<float>& bins, int plotWidth, int height, const QColor& fill);
// The same fill written into `image` (the plot's width at most, the image's
// height) for every row from `fromRow` down, each of those rows' pixels set;
// the rows above are left as they are. A paint keeps one image and writes
// only the rows the curve can reach.
void spectrumPaintFill(QImage& image, const std::vector<float>& bins, int plotWidth, int fromRow, const QColor& fill);
// The curve's outline through `points` written into `image`: a line a pixel
// wide without smoothing, as an unsmoothed pen of one pixel draws it, each
// point on the pixel it falls in and no gap at any slope; pixels outside the
// image are left out, and so are points that are not numbers. Drawn into the
// fill's own image, one blend puts both on screen. Rows above `fromRow` are
// left as they are.
void spectrumPaintOutline(QImage& image, const std::vector<QPointF>& points, QRgb colour, int fromRow = 0);
// The plot's rows from `fromRow` down as they look on screen, written opaque
// into `image` (RGB32, the plot's width + 1 wide at most): the fill and the
// outline through `outline` over a layer whose rows are all alike
// (`underRow`, one of them), each pixel the painter's blend of the fill's
// image with its outline over that row, where blending them for each paint
// cost as much as the rest of it. Columns from the plot's width on show the
// layer (and the outline, where it reaches them).
void spectrumPaintCurveOver(QImage& image, const QImage& underRow, const std::vector<float>& bins,
                            const std::vector<QPointF>& outline, int plotWidth, int fromRow, const QColor& fill,
                            QRgb outlineColour);
// The first row of that image with any fill in it, or a row above it; the
// height when there are no bins. The paint blends only the rows from there.
int spectrumFillTop(const std::vector<float>& bins, int height);
// Rectangles that together hold every pixel of a premultiplied layer that is
// not clear (all of it in another format), each run of rows with drawn
// pixels split where its columns are clear; for drawing the layer in parts.
std::vector<QRect> spectrumDrawnParts(const QImage& layer);
double spectrumSlotWidthHz(FsqMode mode);
bool spectrumShowsFldigiTag(FsqMode mode);
QFont spectrumChipFont(const QFont& base);
QFont spectrumIdleFont(const QFont& base);
QRectF spectrumLabelPlate(double cx, double textWidth, double textHeight, double base, double least,
                          double greatest);
QColor spectrumLabelPlateColour();
QString spectrumRunningDescription(const QString& name, bool hasSlotPlan, bool hasAudio, bool measuresChannel);

// What one paint draws, but for the size and the fonts (whose changes
// repaint through Qt's own events): a tick whose scene equals the one last
// painted in full leaves the pixels as they are.
struct SpectrumScene {
  struct Slot {
    double centreHz = 0;
    bool anchor = false;
    ChannelState state = ChannelState::Unknown;
    bool operator==(const Slot&) const = default;
  };
  bool idle = true;
  bool hasCallsign = false;
  bool showingTransmit = false;
  std::vector<float> bins;
  // The FSQ slot plan, empty without one.
  std::vector<Slot> slots;
  FsqMode mode{};
  std::optional<double> rigHz;  // the rig frequency, when it counts
  bool lowerSideband = false;
  // The packet channel's state without a slot plan, and whether it is
  // HX48's (else AX1200's): its chip and band follow from the two.
  std::optional<ChannelState> packetState;
  bool packetHx = false;
  bool operator==(const SpectrumScene&) const = default;
};

class SpectrumWidget : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWindow = 2048;
  // The tick's interval, in ms.
  static constexpr int kTickMs = 80;

  explicit SpectrumWidget(SpectrumView* engine, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {600, 64}; }
  QSize minimumSizeHint() const override { return {200, 48}; }

  std::optional<std::size_t> slotAt(double x) const;
  std::optional<SpectrumChannelReading> packetChannelReading() const;
  const std::vector<float>& bins() const { return bins_; }
  bool showingTransmit() const { return showingTransmit_; }
  double floorDb() const { return floorDb_; }
  // One tick's work: the levels from the newest display audio.
  void recompute();
  // Whether anybody can see the strip: shown, and its window neither
  // minimised nor unexposed (unmapped, or covered where the window system
  // says so). While not, it ticks no more: no levels, no images, no
  // repaints.
  bool seen() const;
  // How many ticks did the levels' work, for telling a strip nobody sees.
  std::uint64_t ticksWorked() const { return ticksWorked_; }

 public Q_SLOTS:
  void refreshIdleState();

 Q_SIGNALS:
  void startListeningRequested();
  void callsignSetupRequested();
  // Each tick while shown, after the tick asked for its repaint (if it needs
  // one): a widget refreshed on a slower timer of its own may refresh here,
  // so that Qt paints and flushes both in one go.
  void ticked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // One tick: `atTurn` when a pump turn's end takes it.
  void tick(bool atTurn);
  // The timer runs while the strip is seen and stands still otherwise; a
  // strip seen again ticks at once. Called as its sight may have changed.
  void followSight();
  // The packet channel's state and whether it is HX48's, without its words.
  std::optional<std::pair<ChannelState, bool>> packetChannel() const;
  void rebuildFonts();
  double xOf(double hz) const;
  int plotWidth() const { return width() - 18; }
  bool measuresChannel() const;
  ChannelState slotState(std::size_t slot, const ChannelActivity& activity) const;
  SpectrumScene scene() const;
  // Whether two scenes differ in their curve only, and where a curve that
  // moves from `before` to `now` can change pixels: left of the floor slider,
  // from the higher curve's top row down; a curve-only repaint leaves the
  // rest be.
  static bool sameButCurve(const SpectrumScene& before, const SpectrumScene& now);
  QRect curveRect(const std::vector<float>& before, const std::vector<float>& now) const;
  void buildLayers(const SpectrumScene& scene, qreal dpr);

  QFont chipFont_;
  QFont idleFont_;
  bool idle_ = true;
  bool hasCallsign_ = false;
  // Whether a callsign is set, read from the settings again only when the
  // file may have changed: the top bar refreshes this state every second.
  StampedSettings<bool> callsignSet_;
  SpectrumView* engine_;
  QTimer* timer_ = nullptr;
  std::uint64_t ticksWorked_ = 0;
  // The timer was stopped because nobody saw the strip: seen again, it runs.
  bool stoppedUnseen_ = false;
  // Since the last tick, by the timer or at a turn.
  QElapsedTimer sinceTick_;
  std::vector<float> bins_;
  // The newest window of audio, taken again each tick into the same storage.
  std::vector<float> audio_;
  bool showingTransmit_ = false;
  QRectF modePlate_;
  double lowHz_ = 300.0;
  double highHz_ = 2900.0;
  QSlider* floorSlider_ = nullptr;
  double floorDb_ = -70.0;
  // The scene of the window's last paint that covered the whole widget.
  std::optional<SpectrumScene> painted_;
  // What is drawn under the curve (background, bands) and over it (plates,
  // chips, idle text, baseline), for a scene without its levels.
  struct Layers {
    SpectrumScene scene;
    QSize size;
    qreal dpr = 1;
    QFont font;
    QFont chipFont;
    QFont idleFont;
    // Opaque: copied, not blended.
    QImage under;
    // One row of `under` when all its rows are alike, at one pixel a pixel:
    // the curve is then drawn over it before the paint (opaque, copied).
    QImage underRow;
    QImage over;
    // The rectangles holding every pixel of `over` that is not clear, when
    // drawn at one pixel a pixel.
    std::optional<std::vector<QRect>> overParts;
    QRectF modePlate;
  };
  std::unique_ptr<Layers> layers_;
  // The fill under the curve and the outline's points, kept between paints;
  // over a layer of like rows, the plot's rows as they look on screen.
  QImage fill_;
  QImage curve_;
  std::vector<QPointF> outline_;
};

}  // namespace tandrel::desktop
