/*
 * Shows a page in a window of its own, under a strip with callsign, waveform, channel state and a
 * stop button. The free functions turn the engine's readings into one StripState and its wording.
 * StationStrip polls them through refresh(), driven by its one-second timer and by
 * PageWindow::refresh(), which then builds the window title from the callsign the strip has just
 * read. The page moves in through adoptPage() and out through releasePage(), while dockRequested
 * signals that it should go back. StopTxKeyFilter offers the same emergency stop from the
 * keyboard.
 */
#include "desktop/app/page_window.h"

#include <QCoreApplication>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/runtimes/radio_technology.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/channel/channel_state.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop {

namespace {

// The fixed context lets the free functions and StationStrip share PageWindow's translations.
QString pageWindowTr(const char* text) { return QCoreApplication::translate("tandrel::desktop::PageWindow", text); }

const char* stripStateProperty(StripState state) {
  switch (state) {
    case StripState::Listening:
      return "clear";
    case StripState::Busy:
      return "busy";
    case StripState::Transmitting:
      return "tx";
    default:
      return "off";
  }
}

}  // namespace

// A style sheet rule that selects on a dynamic property is not evaluated again when the property
// changes, so the style is removed and applied afresh.
void repolishWidget(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

void restyleWidget(QWidget* widget, const char* name, const QVariant& value) {
  // Callers run this on every refresh; returning on an equal value spares them a needless
  // repolish.
  if (widget->property(name) == value) return;
  widget->setProperty(name, value);
  repolishWidget(widget);
}

EngineChannelReading engineChannelReading(const EngineController& engine) {
  EngineChannelReading reading;
  reading.transmitting = engine.primaryTransmitting();
  reading.slotBusy = engine.primaryChannelBusy();
  return reading;
}

// Either sign of keying is enough, but a stopped engine never counts as keyed.
bool rigIsKeyed(const EngineController& engine) {
  if (!engine.running()) return false;
  return engine.pttKeyed() || engine.primaryTransmitting();
}

// The checks run in order of priority: a stopped engine is Off whatever else it reports, and
// transmitting outranks a busy channel. One slot judged Busy is enough to mark the whole strip
// Busy.
StripState stripStateFor(const EngineController& engine) {
  if (!engine.running()) return StripState::Off;
  if (engine.pttKeyed()) return StripState::Transmitting;
  const EngineChannelReading reading = engineChannelReading(engine);
  if (reading.transmitting) return StripState::Transmitting;
  const RadioConfig& config = engine.runningConfig();
  const bool measured = ax25_link_requirements(config.technology, config.linkKind).channel_state;
  for (const bool busy : reading.slotBusy) {
    if (channel_state(measured, busy, false) == ChannelState::Busy) return StripState::Busy;
  }
  return StripState::Listening;
}

QString stripStateWord(StripState state) {
  switch (state) {
    case StripState::Off:
      return pageWindowTr("Radio off");
    case StripState::Listening:
      return pageWindowTr("Listening");
    case StripState::Busy:
      return pageWindowTr("Receiving, channel busy");
    case StripState::Transmitting:
      return pageWindowTr("Transmitting");
  }
  // Reached only by a value outside the enum. Without a default case, the compiler can warn when a
  // new state has no word.
  return {};
}

QString stopTxTooltip() {
  return pageWindowTr(
      "Drop the PTT line now, discard queued audio and stop what is still waiting to go out. What has already gone "
      "out can't be recalled. Ctrl+Space does the same from any Keldrin window.");
}

// A running engine's own endpoint wins over the saved identity, which may already differ from what
// is in use. The result can be empty, and callers handle that.
QString stationCallsignText(const EngineController* engine) {
  if (engine && engine->running()) return engine->localEndpoint().toUpper();
  const AppSettings settings;
  return load_station_identity(settings).identityFor(savedSelectionTechnology(settings)).trimmed().toUpper();
}

// Negative spans clamp to zero. 65 s gives "1:05" and 3725 s gives "1:02:05"; minutes are padded
// only when hours are shown.
QString elapsedText(std::chrono::seconds elapsed) {
  const long long total = std::max<long long>(0, elapsed.count());
  const long long hours = total / 3600;
  const long long minutes = (total / 60) % 60;
  const long long seconds = total % 60;
  const auto two = [](long long v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  if (hours == 0) return QStringLiteral("%1:%2").arg(minutes).arg(two(seconds));
  return QStringLiteral("%1:%2:%3").arg(hours).arg(two(minutes), two(seconds));
}

// The default clock is monotonic, so changing the system time doesn't disturb the elapsed display.
// Both the engine and the waveform callback may be empty.
StationStrip::StationStrip(EngineController* engine, std::function<QString()> waveformText, QWidget* parent)
    : QFrame(parent), engine_(engine), waveform_text_(std::move(waveformText)), now_(&std::chrono::steady_clock::now) {
  setObjectName(QStringLiteral("stationStrip"));
  setAccessibleName(pageWindowTr("Station status"));
  setProperty("txState", QStringLiteral("off"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 4, 10, 4);
  layout->setSpacing(10);
  const auto label = [this](const char* name, const QString& accessible) {
    auto* l = new QLabel(this);
    l->setObjectName(QLatin1String(name));
    // Keeps text that happens to look like markup from being rendered as such.
    l->setTextFormat(Qt::PlainText);
    l->setAccessibleName(accessible);
    return l;
  };
  callsign_label_ = label("stripCallsign", pageWindowTr("Station callsign"));
  waveform_label_ = label("stripWaveform", pageWindowTr("Waveform and speed"));
  state_label_ = label("stripState", pageWindowTr("Channel state"));
  layout->addWidget(callsign_label_);
  layout->addWidget(waveform_label_);
  layout->addWidget(state_label_);
  layout->addStretch(1);
  stop_tx_button_ = new QToolButton(this);
  stop_tx_button_->setObjectName(QStringLiteral("stopTxStrip"));
  stop_tx_button_->setText(pageWindowTr("■  Stop TX"));
  stop_tx_button_->setToolTip(stopTxTooltip());
  stop_tx_button_->setAccessibleName(pageWindowTr("Stop transmitting"));
  stop_tx_button_->hide();
  layout->addWidget(stop_tx_button_);
  back_button_ = new QToolButton(this);
  back_button_->setObjectName(QStringLiteral("backToMainButton"));
  back_button_->setText(pageWindowTr("Back to main window"));
  back_button_->setToolTip(pageWindowTr("Move this page back into the main window."));
  back_button_->setAccessibleName(pageWindowTr("Back to main window"));
  layout->addWidget(back_button_);
  connect(back_button_, &QToolButton::clicked, this, &StationStrip::backRequested);
  // Without an engine the state stays Off, so the unconnected button is never shown.
  if (engine_) connect(stop_tx_button_, &QToolButton::clicked, engine_, &EngineController::emergencyStop);
  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(1000);
  connect(refresh_timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) refresh();
  });
  refresh_timer_->start();
  // Must be set before refresh(), which may subtract it from the current time.
  state_since_ = now_();
  refresh();
}

void StationStrip::setClockForTest(Clock clock) {
  now_ = std::move(clock);
  // Times from two different clocks can't be compared, so the current state starts counting again
  // on the new one.
  state_since_ = now_();
}

void StationStrip::refresh() {
  const StripState state = engine_ ? stripStateFor(*engine_) : StripState::Off;
  // Only a change of state restarts the count. It starts when a refresh notices the change, so the
  // elapsed time can lag slightly behind the radio.
  if (state != state_) {
    state_ = state;
    state_since_ = now_();
  }
  callsign_ = stationCallsignText(engine_);
  // The placeholder goes to the label only; callsign_ stays empty.
  const QString callsign = callsign_.isEmpty() ? pageWindowTr("NO CALL") : callsign_;
  if (callsign_label_->text() != callsign) callsign_label_->setText(callsign);
  const QString waveform = waveform_text_ ? waveform_text_() : QString();
  if (waveform_label_->text() != waveform) waveform_label_->setText(waveform);
  waveform_label_->setVisible(!waveform.isEmpty());
  QString text = stripStateWord(state);
  if (state == StripState::Busy || state == StripState::Transmitting) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_() - state_since_);
    text += QStringLiteral(" · ") + elapsedText(elapsed);
  }
  if (state_label_->text() != text) state_label_->setText(text);
  stop_tx_button_->setVisible(state == StripState::Transmitting);
  restyleWidget(this, "txState", QString::fromLatin1(stripStateProperty(state)));
}

PageWindow::PageWindow(EngineController* engine, const QString& key, const QString& title,
                       std::function<QString()> waveformText)
    : QWidget(nullptr), engine_(engine), key_(key), title_(title) {
  setObjectName(QStringLiteral("pageWindow_%1").arg(key));
  // Lets the application quit when its other windows close, even if this one is still open.
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowIcon(QIcon(QStringLiteral(":/tandrel/icon.png")));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  strip_ = new StationStrip(engine, std::move(waveformText), this);
  layout->addWidget(strip_);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("pageWindowScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll_, 1);
  connect(strip_, &StationStrip::backRequested, this, [this] { Q_EMIT dockRequested(this); });
  strip_->backButton()->setAccessibleName(pageWindowTr("Back to main window"));
  strip_->backButton()->setToolTip(pageWindowTr("Move %1 back into the main window.").arg(title_));
  // Needs the strip in place, because the title reads its callsign.
  refresh();
}

// The scroll area takes ownership and deletes any widget it still holds, so release an earlier
// page first. A page added to a visible scroll area stays hidden until show() is called.
void PageWindow::adoptPage(QWidget* page) {
  page_ = page;
  scroll_->setWidget(page);
  page->show();
}

// Ownership passes to the caller. A second call returns null.
QWidget* PageWindow::releasePage() {
  if (!page_) return nullptr;
  QWidget* page = scroll_->takeWidget();
  page_ = nullptr;
  return page;
}

void PageWindow::raiseAndActivate() {
  // Clears just the minimized flag, so a maximized window comes back maximized.
  if (windowState() & Qt::WindowMinimized) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

QString PageWindow::titleText() const {
  const QString callsign = strip_->callsignText();
  if (callsign.isEmpty()) return pageWindowTr("%1 — Keldrin").arg(title_);
  // Passing both values in one arg() call keeps a "%2" inside the title from being replaced.
  return pageWindowTr("%1 — Keldrin · %2").arg(title_, callsign);
}

void PageWindow::refresh() {
  strip_->refresh();
  const QString title = titleText();
  if (windowTitle() != title) {
    setWindowTitle(title);
    setAccessibleName(title);
  }
}

void PageWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  Q_EMIT geometryChanged();
}

void PageWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Q_EMIT geometryChanged();
}

// Closing asks for the same docking as the back button. The page stays in the scroll area until
// releasePage() takes it out.
void PageWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  Q_EMIT dockRequested(this);
}

void PageWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) Q_EMIT geometryChanged();
}

StopTxKeyFilter::StopTxKeyFilter(EngineController* engine, QObject* parent) : QObject(parent), engine_(engine) {}

bool StopTxKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  // The keypad flag is ignored, but other modifiers must match exactly: Ctrl+Shift+Space passes
  // through.
  const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
  if (key->key() != Qt::Key_Space || modifiers != Qt::ControlModifier) return QObject::eventFilter(watched, event);
  // While nothing is keyed, the shortcut goes on to the focused widget as usual.
  if (!engine_ || !rigIsKeyed(*engine_)) return QObject::eventFilter(watched, event);
  // Consumed while keyed; a held key's repeats stop nothing more.
  if (!key->isAutoRepeat()) engine_->emergencyStop();
  return true;
}

}  // namespace tandrel::desktop
