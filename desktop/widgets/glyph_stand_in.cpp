/*
 * Finds out whether a font can draw certain symbols and, where it can't, replaces them with a
 * plain character or a painted icon. textDrawsWhole makes that decision for both ways. For a
 * button, a GlyphKeeper decides once at the start and again when the font, style or palette
 * changes or the button is shown, switching between text and icon. The button's text is left as it
 * is, so each decision can start from it.
 */
#include "desktop/widgets/glyph_stand_in.h"

#include <QEvent>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QTextLayout>
#include <QToolButton>

#include <cmath>
#include <tuple>

namespace tandrel::desktop {

bool textDrawsWhole(const QString& text, const QFont& font) {
  // Glyph runs exist only after a line has been laid out, so one is made although nothing is
  // painted. Empty text has no runs and counts as whole.
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  // A character no font has comes out as glyph 0, the missing-glyph box.
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (const quint32 glyph : run.glyphIndexes()) {
      if (glyph == 0) return false;
    }
  }
  return true;
}

QString textWithPlainStandIns(const QString& text, const QFont& font) {
  const QChar plus(0xFF0B);
  // The plus is tested by itself, so some other missing character in the text does not cause it to
  // be replaced.
  if (!text.contains(plus) || textDrawsWhole(QString(plus), font)) return text;
  QString out = text;
  out.replace(plus, QLatin1Char('+'));
  return out;
}

bool hasGlyphStandIn(char32_t glyph) {
  // Keep this list the same as the cases in drawGlyphStandIn: a code listed here without a case
  // there would yield a fully transparent icon.
  return glyph == 0x24D8 || glyph == 0x1F5D1 || glyph == 0x1F4CE || glyph == 0xFF0B;
}

namespace {

// The pictures are drawn on a 16-unit square.
void drawGlyphStandIn(QPainter& p, char32_t glyph, const QColor& colour) {
  // The pen's width is in the square's units and grows with the painter's scale: at size 32 the
  // scale is 2 and the stroke 2.8 wide.
  QPen pen(colour, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case 0x24D8: {  // ⓘ circled small i
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      // The dot and the stem are filled shapes, so the outline pen is turned off for them.
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QRectF(7.1, 4.0, 1.8, 1.8));
      p.drawRoundedRect(QRectF(7.2, 6.8, 1.6, 5.4), 0.6, 0.6);
      break;
    }
    case 0x1F5D1: {  // 🗑 wastebasket
      p.drawLine(QPointF(2.5, 4.0), QPointF(13.5, 4.0));
      p.drawPolyline(QPolygonF({QPointF(6.0, 4.0), QPointF(6.5, 2.0), QPointF(9.5, 2.0), QPointF(10.0, 4.0)}));
      p.drawPolygon(QPolygonF({QPointF(4.0, 5.5), QPointF(12.0, 5.5), QPointF(11.2, 14.5), QPointF(4.8, 14.5)}));
      p.drawLine(QPointF(6.6, 7.5), QPointF(6.9, 12.5));
      p.drawLine(QPointF(9.4, 7.5), QPointF(9.1, 12.5));
      break;
    }
    case 0x1F4CE: {  // 📎 paperclip, drawn upright
      QPainterPath clip(QPointF(10.5, 5.0));
      clip.lineTo(10.5, 11.5);
      // Each arc starts where the line before it ends, here at (10.5, 11.5), so no extra segment
      // appears. The negative sweep runs clockwise: from the right side through the bottom to the
      // left.
      clip.arcTo(QRectF(5.5, 9.0, 5.0, 5.0), 0, -180);
      clip.lineTo(5.5, 3.5);
      clip.arcTo(QRectF(5.5, 1.5, 4.0, 4.0), 180, -180);
      clip.lineTo(9.5, 10.5);
      clip.arcTo(QRectF(7.5, 9.5, 2.0, 2.0), 0, -180);
      clip.lineTo(7.5, 5.0);
      p.drawPath(clip);
      break;
    }
    case 0xFF0B: {  // ＋ full-width plus
      pen.setWidthF(1.6);
      // The painter holds its own copy of the pen, so the new width counts only once it is set
      // again.
      p.setPen(pen);
      p.drawLine(QPointF(8, 2.5), QPointF(8, 13.5));
      p.drawLine(QPointF(2.5, 8), QPointF(13.5, 8));
      break;
    }
    default:
      break;
  }
}

char32_t firstCodePoint(const QString& text) {
  const QList<uint> points = text.toUcs4();
  return points.isEmpty() ? 0 : points.first();
}

// Follows the button's font and colours; see keepGlyphReadable.
class GlyphKeeper : public QObject {
 public:
  // Being the button's child, the keeper is deleted with it, so button_ stays valid for as long as
  // events arrive.
  explicit GlyphKeeper(QToolButton* button) : QObject(button), button_(button) { button->installEventFilter(this); }

  void apply() {
    const QString text = button_->text();
    const char32_t glyph = firstCodePoint(text);
    // The whole text is tested, not just its first symbol, because the icon takes the place of all
    // of it.
    const bool standIn = hasGlyphStandIn(glyph) && !textDrawsWhole(text, button_->font());
    if (!standIn) {
      if (button_->toolButtonStyle() != Qt::ToolButtonTextOnly) button_->setToolButtonStyle(Qt::ToolButtonTextOnly);
      if (!button_->icon().isNull()) button_->setIcon(QIcon());
      return;
    }
    const int size = QFontMetrics(button_->font()).height();
    // Both states' colours, named by group: the palette's own colour follows
    // the state the button is in now, and an enabling or disabling sends no
    // event this keeper hears, so a picture drawn from it would keep that
    // state's look.
    const QPalette& palette = button_->palette();
    const QColor colour = palette.color(QPalette::Active, QPalette::ButtonText);
    const QColor disabled = palette.color(QPalette::Disabled, QPalette::ButtonText);
    const qreal ratio = button_->devicePixelRatioF();
    // Everything the picture depends on. An event that changes none of it, such as a repeated
    // Show, costs no repainting.
    const auto key = std::tuple(glyph, size, colour.rgba(), disabled.rgba(), ratio);
    if (key != drawn_) {
      drawn_ = key;
      QIcon icon = glyphStandInIcon(glyph, colour, size, ratio);
      // With a pixmap of its own for the disabled state, the icon does not fall back on a greyed
      // version made by the style.
      icon.addPixmap(glyphStandInIcon(glyph, disabled, size, ratio).pixmap(QSize(size, size), ratio), QIcon::Disabled);
      button_->setIconSize(QSize(size, size));
      button_->setIcon(icon);
    }
    if (button_->toolButtonStyle() != Qt::ToolButtonIconOnly) button_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == button_ && !applying_) {
      const auto type = event->type();
      if (type == QEvent::Polish || type == QEvent::FontChange || type == QEvent::StyleChange ||
          type == QEvent::PaletteChange || type == QEvent::Show) {
        // Events that the button's setters send at once come back through this filter; the flag
        // keeps them from starting apply again.
        applying_ = true;
        apply();
        applying_ = false;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QToolButton* button_;
  bool applying_ = false;
  std::tuple<char32_t, int, QRgb, QRgb, qreal> drawn_{0, 0, 0, 0, 0};
};

}  // namespace

QIcon glyphStandInIcon(char32_t glyph, const QColor& colour, int size, qreal ratio) {
  if (!hasGlyphStandIn(glyph) || size <= 0) return {};
  // Rounded up so that a fractional ratio cuts nothing off: size 17 at ratio 1.25 needs 21.25
  // pixels and gets 22.
  const int pixels = static_cast<int>(std::ceil(size * ratio));
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  // Set before the painter is opened, so drawing is in logical units and the scale below needs
  // only size, not ratio.
  pixmap.setDevicePixelRatio(ratio);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 16.0, size / 16.0);
  drawGlyphStandIn(painter, glyph, colour);
  painter.end();
  return QIcon(pixmap);
}

void keepGlyphReadable(QToolButton* button) {
  if (!button) return;
  auto* keeper = new GlyphKeeper(button);
  // The filter reacts only to later events, so the present state is handled here.
  keeper->apply();
}

}  // namespace tandrel::desktop
