// Small behaviours of the compose bar: the sent-line history behind Up and
// Down, and the chip buttons that shorten their text when squeezed.

#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QSettings>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTextDocument>
#include <QToolTip>

#include <optional>
#include <vector>

#include "desktop/pages/chats/chats_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/widgets/glyph_stand_in.h"

namespace tandrel::desktop {

namespace {

// A chip's text whose leading symbol its font cannot draw: the symbol, to be
// drawn as a picture, and the words after it.
struct ChipStandIn {
  char32_t glyph = 0;
  QString rest;
};

std::optional<ChipStandIn> chipStandIn(const QString& text, const QFont& font) {
  const QList<uint> points = text.toUcs4();
  if (points.isEmpty()) return std::nullopt;
  const char32_t glyph = points.first();
  if (!hasGlyphStandIn(glyph)) return std::nullopt;
  const QString symbol = QString::fromUcs4(&glyph, 1);
  if (textDrawsWhole(symbol, font)) return std::nullopt;
  return ChipStandIn{glyph, text.mid(symbol.size()).trimmed()};
}

}  // namespace

CompactTextButton::CompactTextButton(QWidget* parent) : QToolButton(parent) {}

QSize CompactTextButton::sizeHint() const {
  QSize hint = QToolButton::sizeHint();
  if (const auto standIn = chipStandIn(text(), font())) {
    // Drawn as picture and words: the picture is a line high, 4 px from the
    // words. Words beside a picture are drawn from the left, so of the two
    // spaces' slack a text-only button keeps one.
    const QFontMetrics metrics(font());
    hint.rwidth() += metrics.height() + 4 - (metrics.horizontalAdvance(text()) - metrics.horizontalAdvance(standIn->rest)) -
                     metrics.horizontalAdvance(u' ');
  }
  return hint;
}

QString CompactTextButton::drawnText() const {
  const QString shown = compacted() ? property("compactText").toString() : text();
  const auto standIn = chipStandIn(shown, font());
  return standIn ? standIn->rest : shown;
}

bool CompactTextButton::drawsStandIn() const {
  return chipStandIn(compacted() ? property("compactText").toString() : text(), font()).has_value();
}

void CompactTextButton::setCompactText(QToolButton* button, const QString& text) {
  if (!button || button->property("compactText").toString() == text) return;
  button->setProperty("compactText", text);
  button->updateGeometry();
  button->update();
}

QSize CompactTextButton::minimumSizeHint() const {
  QSize hint = sizeHint();
  const QString compact = property("compactText").toString();
  if (compact.isEmpty()) return hint;
  const QFontMetrics metrics(font());
  hint.setWidth(hint.width() - std::max(0, metrics.horizontalAdvance(text()) - metrics.horizontalAdvance(compact)));
  return hint;
}

bool CompactTextButton::compacted() const {
  return !property("compactText").toString().isEmpty() && width() < sizeHint().width();
}

void CompactTextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  QStyleOptionToolButton option;
  initStyleOption(&option);
  if (compacted()) option.text = property("compactText").toString();
  if (const auto standIn = chipStandIn(option.text, font())) {
    const int size = QFontMetrics(font()).height();
    option.text = standIn->rest;
    option.icon = glyphStandInIcon(standIn->glyph, option.palette.color(QPalette::ButtonText), size, devicePixelRatioF());
    option.iconSize = QSize(size, size);
    option.toolButtonStyle = Qt::ToolButtonTextBesideIcon;
  }
  style()->drawComplexControl(QStyle::CC_ToolButton, &option, &painter, this);
}

bool CompactTextButton::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip || !compacted()) return QToolButton::event(event);
  const QString tip = toolTip();
  const QString rest = Qt::mightBeRichText(tip) ? tip : tip.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>"));
  QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
                     QStringLiteral("<p><b>%1</b></p>%2").arg(text().toHtmlEscaped(), rest), this);
  return true;
}

void ChatsPage::rememberComposed(const QString& line) {
  if (!composeHistory.remember(line)) return;
  // A burst of sends shares one write; the file is the profile's the line
  // was sent in, even if the profile changes before the write.
  if (!composeHistoryUnsaved) composeHistoryFile = paths::configFile();
  composeHistoryUnsaved = true;
  if (!composeHistorySaveTimer.isActive()) composeHistorySaveTimer.start();
}

void ChatsPage::saveComposeHistory() {
  composeHistorySaveTimer.stop();
  if (!composeHistoryUnsaved) return;
  composeHistoryUnsaved = false;
  const QStringList lines = composeHistory.storedLines();
  std::vector<SettingsChange> changes;
  changes.emplace_back([lines](QSettings& settings) { settings.setValue(QStringLiteral("chats/compose_history"), lines); });
  // Held in memory by the page, its only reader: a settings object opened
  // on the window's thread while the write is on its way does not wait for it.
  writeSettingsBehind(composeHistoryFile, std::move(changes), SettingsReadBack::FromMemory);
}

void ChatsPage::recallHistory(int step) {
  const std::optional<QString> line = composeHistory.recall(step, composeInput->text());
  if (!line) return;
  composeInput->setText(*line);
  composeInput->setCursorPosition(static_cast<int>(line->size()));
}

void ChatsPage::testAssumeRadioRunning(bool running) {
  assumeRadioRunning = running;
  updateWaveformMismatch();
}

}  // namespace tandrel::desktop
