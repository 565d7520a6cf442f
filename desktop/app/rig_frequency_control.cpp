/*
 * Shows the rig's dial frequency, mode and filter width in a small readout, and lets the operator
 * change them by wheel, click, popup editor or menu. refresh() turns one snapshot of the rig into
 * texts, style properties and tooltips, and arrangeReadout() lays the same labels out again for
 * the compact form. Changes pass through the request functions to the engine, which may be null.
 * dialHz links the two directions: refresh() stores the rig's reading there, tuning starts from
 * it, and an accepted request updates it at once. Editing is refused while the rig transmits.
 */
#include "desktop/app/rig_frequency_control.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

#include "core/rig/rig_controller.h"
#include "desktop/app/freq_entry.h"
#include "desktop/app/page_window.h"
#include "desktop/engine/hub/engine_controller.h"

namespace tandrel::desktop {

namespace {

const QString kRigDialPlaceholder = QStringLiteral("—.———.———");

// The label is what the button shows, in megahertz, and hz is what is sent: "40m 7.104" goes with
// 7104000. Nothing ties the two together, so change them as a pair.
struct RigDialPreset {
  const char* label;
  double hz;
};
constexpr RigDialPreset kPresets[] = {
    {"80m 3.588", 3588000.0}, {"40m 7.104", 7104000.0}, {"30m 10.144", 10144000.0}, {"20m 14.071", 14071000.0}};

QString rigDialText(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Adding a half before the cut rounds to the nearest percent: 0.996 becomes 100.1 and then 100.
// This holds for fractions of zero and above.
int rigDialPercent(double fraction) { return int(fraction * 100.0 + 0.5); }

}  // namespace

RigFrequencyControl::RigFrequencyControl(EngineController* engine_, QWidget* parent)
    : QWidget(parent), engine(engine_) {
  setObjectName(QStringLiteral("rigFreqControl"));
  // A plain QWidget subclass paints no style-sheet background without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  setAccessibleName(tr("Rig dial frequency"));
  auto* grid = new QGridLayout(this);
  // The layout puts no size limits on the widget; minimumSizeHint() supplies the smallest width
  // instead.
  grid->setSizeConstraint(QLayout::SetNoConstraint);
  grid->setContentsMargins(12, 3, 12, 3);
  grid->setSpacing(10);
  const auto label = [this](const char* name, const QString& text) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QLatin1String(name));
    // Plain text matters because mode names come from the rig and must not be read as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  dotLabel = label("rigFreqDot", QStringLiteral("●"));
  digitsLabel = label("rigFreqDigits", kRigDialPlaceholder);
  unitLabel = label("rigFreqUnit", tr("MHz"));
  divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("rigFreqDivider"));
  divider->setFixedSize(1, 16);
  modeLabel = label("rigFreqMode", QString());
  widthLabel = label("rigFreqWidth", QString());
  grid->addWidget(dotLabel, 0, 0);
  grid->addWidget(digitsLabel, 0, 1);
  grid->addWidget(unitLabel, 0, 2);
  grid->addWidget(divider, 0, 3);
  grid->addWidget(modeLabel, 0, 4);
  grid->addWidget(widthLabel, 0, 5);
  refresh();
}

// Returns a value, so a caller that keeps it works with one consistent reading. Without an engine
// it is a default snapshot.
RigSnapshot RigFrequencyControl::snapshot() const { return engine ? engine->rigSnapshot() : RigSnapshot{}; }

// False without an engine or when the engine turns the request down. Callers move the displayed
// digits only on true.
bool RigFrequencyControl::requestFrequency(double hz) { return engine && engine->setRigFrequency(hz); }

// A passband of 0 is what the "Rig default" menu entry sends.
void RigFrequencyControl::requestMode(const QString& mode, int passbandHz) {
  if (engine) engine->setRigMode(mode, passbandHz);
}

void RigFrequencyControl::requestPower(double fraction) {
  if (engine) engine->setRigPower(fraction);
}

bool RigFrequencyControl::transmitting() const { return engine && rigIsKeyed(*engine); }

// Asks afresh on each call, so the wheel and mouse handlers go by the present state and not by the
// last refresh().
bool RigFrequencyControl::editable() const {
  const RigSnapshot s = snapshot();
  return s.active && s.state.link == RigLinkState::connected && s.capabilities.can_tune && !transmitting();
}

// Guards the width menu as well as the mode menu, because a width is sent together with a mode. A
// rig that lists no modes therefore offers neither.
bool RigFrequencyControl::modeMenuAvailable() const {
  const RigSnapshot s = snapshot();
  return s.active && s.state.link == RigLinkState::connected && s.capabilities.can_set_mode &&
         !s.capabilities.modes.empty() && !transmitting();
}

QSize RigFrequencyControl::minimumSizeHint() const {
  // Measures the widest reading, so the minimum does not shift as the frequency changes. The 22
  // equals the compact layout's two margins of 8 and its gap of 6.
  const int w = digitsLabel->fontMetrics().horizontalAdvance(QStringLiteral("999.999.999")) +
                dotLabel->sizeHint().width() + 22;
  return {w, QWidget::minimumSizeHint().height()};
}

void RigFrequencyControl::setCompact(bool value) {
  if (value == compact) return;
  compact = value;
  setProperty("compact", value);
  arrangeReadout();
}

// Uses the texts that the last refresh() stored, so changing the form needs no new reading from
// the rig. The cast relies on the constructor having installed a grid layout.
void RigFrequencyControl::arrangeReadout() {
  auto* grid = static_cast<QGridLayout*>(layout());
  for (QWidget* w : {static_cast<QWidget*>(dotLabel), static_cast<QWidget*>(digitsLabel),
                     static_cast<QWidget*>(unitLabel), static_cast<QWidget*>(divider),
                     static_cast<QWidget*>(modeLabel), static_cast<QWidget*>(widthLabel)}) {
    // Taking a widget out of the layout neither hides nor deletes it. The ones that get no cell in
    // the compact form are hidden further down, or they would stay drawn at their old place.
    grid->removeWidget(w);
  }
  grid->setContentsMargins(compact ? 8 : 12, 3, compact ? 8 : 12, 3);
  grid->setHorizontalSpacing(compact ? 6 : 10);
  grid->setVerticalSpacing(0);
  grid->addWidget(dotLabel, 0, 0);
  grid->addWidget(digitsLabel, 0, 1);
  if (compact) {
    // The short mode text sits under the digits and spans both columns.
    grid->addWidget(modeLabel, 1, 0, 1, 2, Qt::AlignCenter);
  } else {
    grid->addWidget(unitLabel, 0, 2);
    grid->addWidget(divider, 0, 3);
    grid->addWidget(modeLabel, 0, 4);
    grid->addWidget(widthLabel, 0, 5);
  }
  unitLabel->setVisible(!compact);
  divider->setVisible(!compact && !modeText.isEmpty());
  widthLabel->setVisible(!compact && !widthLabel->text().isEmpty());
  const QString shown = compact ? modeShortText : modeText;
  modeLabel->setText(shown);
  modeLabel->setVisible(!shown.isEmpty());
  // Tells the parent layout that the size hints have changed.
  updateGeometry();
}

// Shows an accepted request before the rig reports it. Storing dialHz too lets the next wheel
// notch build on the new target and not on the older reading; the next refresh() with a reading
// replaces both.
void RigFrequencyControl::showDial(double hz) {
  dialHz = hz;
  digitsLabel->setText(formatDialHz(hz));
}

void RigFrequencyControl::refresh() {
  const RigSnapshot s = snapshot();
  if (!s.active || !engine || !engine->running()) {
    hide();
    return;
  }
  show();
  const bool tx = transmitting();
  const RigLinkState link = s.state.link;
  QString dot;
  QString digits = kRigDialPlaceholder;
  bool dim = true;
  QString modeState;
  QString detail;
  modeText.clear();
  // Called only on connected paths, so other link states show the dimmed placeholder even if the
  // snapshot still holds a frequency. Without a reading dialHz keeps its last value.
  const auto readDigits = [&] {
    if (s.state.frequency_hz) {
      dialHz = *s.state.frequency_hz;
      digits = formatDialHz(dialHz);
      dim = false;
    }
  };
  // Covers both a missing and an empty mode, and lets the branches below dereference the mode.
  const bool modeKnown = s.state.mode && !s.state.mode->empty();
  // Order decides here: transmitting outranks the data-mode warning, and the plain connected case
  // takes what is left. A rig keyed in a voice mode shows the TX text, not the warning.
  if (link == RigLinkState::connected && tx) {
    dot = QStringLiteral("bad");
    readDigits();
    modeText = tr("TX · QSY after");
    modeState = QStringLiteral("tx");
    detail = tr("Transmitting — the frequency can change when this transmission finishes. A QSY mid-frame strands "
                "the frame on the old frequency.");
  } else if (link == RigLinkState::connected && modeKnown && !looks_like_data_mode(*s.state.mode)) {
    dot = QStringLiteral("good");
    readDigits();
    modeText = tr("%1 · not a data mode").arg(rigDialText(*s.state.mode));
    modeState = QStringLiteral("warn");
    detail = tr("The rig is not in a data mode — set one from the Radio page's rig card.");
  } else if (link == RigLinkState::connected) {
    dot = QStringLiteral("good");
    readDigits();
    if (modeKnown) modeText = rigDialText(*s.state.mode);
    if (s.capabilities.can_tune) {
      const QString name = s.state.rig_name.empty() ? QString() : tr(" — %1").arg(rigDialText(s.state.rig_name));
      detail = tr("Rig dial%1. Click to enter a frequency.\nScroll to tune: 100 Hz per notch — hold Ctrl for 1 kHz "
                  "steps, Shift for 10 Hz.")
                   .arg(name);
    } else {
      detail = tr("Rig dial — this backend cannot set the frequency.");
    }
  } else if (link == RigLinkState::disconnected) {
    dot = QStringLiteral("bad");
    modeText = tr("no link");
    modeState = QStringLiteral("warn");
    detail = s.state.last_error.empty() ? tr("Rig control is not connected.") : rigDialText(s.state.last_error);
  } else if (link == RigLinkState::connecting) {
    dot = QStringLiteral("warn");
    modeText = tr("connecting…");
    modeState = QStringLiteral("warn");
    detail = tr("Rig control is connecting.");
  } else if (link == RigLinkState::degraded) {
    dot = QStringLiteral("warn");
    modeText = tr("readings not trustworthy");
    modeState = QStringLiteral("warn");
    detail = s.state.last_error.empty() ? tr("The rig link is degraded — readings are not trustworthy.")
                                        : rigDialText(s.state.last_error);
  }
  // Transmitting is tested ahead of the link, so the compact form says TX whatever the link state
  // is.
  if (tx) {
    modeShortText = QStringLiteral("TX");
  } else if (link == RigLinkState::connected) {
    // Keeps the part before the separator: "USB · not a data mode" becomes "USB", and a mode
    // without a separator stays whole.
    modeShortText = modeText.section(QStringLiteral(" · "), 0, 0);
  } else if (link == RigLinkState::connecting) {
    modeShortText = tr("Connecting");
  } else if (link == RigLinkState::degraded) {
    modeShortText = tr("Check CAT");
  } else {
    modeShortText = tr("No link");
  }
  // Eleven characters and the ellipsis make twelve at most. A mode of 13 characters loses its last
  // two; one of 12 is untouched.
  if (modeShortText.size() > 12) modeShortText = modeShortText.left(11) + QStringLiteral("…");
  QString width;
  if (link == RigLinkState::connected && !tx) {
    if (s.state.passband_hz && *s.state.passband_hz > 0) {
      width = tr("%1 Hz").arg(*s.state.passband_hz);
    } else if (!s.capabilities.bandwidths.empty() && s.capabilities.can_set_mode) {
      // With no known width the dash still gives the operator something to click, since
      // mouseReleaseEvent() opens the width menu only from a visible label.
      width = QStringLiteral("—");
    }
  }
  restyleWidget(dotLabel, "dotState", dot);
  digitsLabel->setText(digits);
  restyleWidget(digitsLabel, "dim", dim);
  const QString shown = compact ? modeShortText : modeText;
  modeLabel->setText(shown);
  modeLabel->setVisible(!modeText.isEmpty());
  unitLabel->setVisible(!compact);
  divider->setVisible(!compact && !modeText.isEmpty());
  restyleWidget(modeLabel, "modeState", modeState);
  widthLabel->setText(width);
  widthLabel->setVisible(!compact && !width.isEmpty());
  // All three values go into one arg() call, so a percent sign in a mode name is not taken for a
  // placeholder.
  const QString summary = tr("%1 MHz · %2%3")
                              .arg(digits, modeText, width.isEmpty() ? QString() : tr(" · %1").arg(width));
  setToolTip(detail + QStringLiteral("\n\n") + summary);
  setAccessibleDescription(tr("%1 megahertz, %2").arg(digits, modeText));
  setCursor(editable() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (modeMenuAvailable()) {
    widthLabel->setCursor(Qt::PointingHandCursor);
    modeLabel->setCursor(Qt::PointingHandCursor);
    widthLabel->setToolTip(tr("The receive filter width. Click to change it."));
    // The menu is available only on a connected rig that is not transmitting, and there "warn" is
    // set only for a mode that is not a data mode.
    modeLabel->setToolTip(modeState == QLatin1String("warn")
                              ? tr("The rig is not in a data mode — click to choose one.")
                              : tr("The rig's mode. Click to change mode or passband width."));
  } else {
    widthLabel->setCursor(Qt::ArrowCursor);
    modeLabel->setCursor(Qt::ArrowCursor);
    widthLabel->setToolTip(QString());
    modeLabel->setToolTip(QString());
  }
}

void RigFrequencyControl::wheelEvent(QWheelEvent* event) {
  // A dialHz of zero or less means there is no frequency to step from. Ignored events go on to the
  // parent, so a surrounding scroll area can use them.
  if (!editable() || dialHz <= 0.0) {
    event->ignore();
    return;
  }
  // Qt reports 120 for one step of a standard wheel. A delta of 240 is two notches, so from
  // 14071000 the target is 14071200, or 14073000 with Ctrl held. Ctrl wins over Shift when both
  // are down.
  const int notches = event->angleDelta().y() / 120;
  if (notches == 0) {
    event->ignore();
    return;
  }
  const Qt::KeyboardModifiers mods = event->modifiers();
  const double step = (mods & Qt::ControlModifier) ? 1000.0 : (mods & Qt::ShiftModifier) ? 10.0 : 100.0;
  const double target = dialHz + notches * step;
  if (requestFrequency(target)) showDial(target);
  // Accepted even if the engine refused, so the page does not scroll under the pointer.
  event->accept();
}

void RigFrequencyControl::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  // Acting on release, and only inside the widget, lets the operator cancel a click by dragging
  // away.
  if (event->button() != Qt::LeftButton || !rect().contains(at)) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  // The visibility test is needed because a hidden label keeps its old geometry. When the mode
  // menu is unavailable, a click on either label falls through to the frequency editor.
  if (widthLabel->isVisible() && widthLabel->geometry().contains(at) && modeMenuAvailable()) {
    openWidthMenu(widthLabel);
  } else if (modeLabel->isVisible() && modeLabel->geometry().contains(at) && modeMenuAvailable()) {
    openModeMenu();
  } else if (editable()) {
    openEditor();
  } else {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  event->accept();
}

void RigFrequencyControl::openEditor() {
  // The popup is built on first use and kept; closing it only hides it. What follows this block
  // runs at each opening and brings the contents up to date.
  if (!editor) {
    editor = new QFrame(this, Qt::Popup);
    editor->setObjectName(QStringLiteral("rigFreqEditor"));
    auto* layout = new QVBoxLayout(editor);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    entry = new QLineEdit(editor);
    entry->setObjectName(QStringLiteral("rigFreqEntry"));
    entry->setPlaceholderText(tr("14.071.000 — or 7104, or 3.588"));
    entry->setAccessibleName(tr("New dial frequency"));
    connect(entry, &QLineEdit::returnPressed, this, &RigFrequencyControl::applyEntry);
    layout->addWidget(entry);
    auto* presets = new QHBoxLayout;
    presets->setSpacing(6);
    for (const RigDialPreset& preset : kPresets) {
      auto* button = new QPushButton(QString::fromLatin1(preset.label), editor);
      button->setObjectName(QStringLiteral("rigFreqPreset"));
      button->setCursor(Qt::PointingHandCursor);
      const double hz = preset.hz;
      // The frequency is captured by value. The popup closes whether or not the request was
      // accepted, unlike applyEntry(), which stays open on a refusal.
      connect(button, &QPushButton::clicked, this, [this, hz] {
        if (requestFrequency(hz)) showDial(hz);
        editor->hide();
      });
      presets->addWidget(button);
    }
    layout->addLayout(presets);
    auto* hint = new QLabel(tr("Enter moves the radio · Esc cancels"), editor);
    hint->setObjectName(QStringLiteral("rigFreqHint"));
    layout->addWidget(hint);
    powerRow = new QWidget(editor);
    auto* power = new QHBoxLayout(powerRow);
    power->setContentsMargins(0, 0, 0, 0);
    power->setSpacing(8);
    powerCaption = new QLabel(powerRow);
    powerCaption->setObjectName(QStringLiteral("rigFreqHint"));
    powerSlider = new QSlider(Qt::Horizontal, powerRow);
    powerSlider->setObjectName(QStringLiteral("rigFreqPower"));
    powerSlider->setRange(0, 100);
    powerSlider->setAccessibleName(tr("Transmit power percentage"));
    powerValueLabel = new QLabel(powerRow);
    powerValueLabel->setObjectName(QStringLiteral("rigFreqPowerValue"));
    power->addWidget(powerCaption);
    power->addWidget(powerSlider, 1);
    power->addWidget(powerValueLabel);
    layout->addWidget(powerRow);
    powerTimer = new QTimer(this);
    // Each slider movement restarts the 250 ms, so a drag sends one request after it comes to rest
    // and not one per step. Hiding the popup does not stop the timer.
    powerTimer->setSingleShot(true);
    powerTimer->setInterval(250);
    connect(powerSlider, &QSlider::valueChanged, this, [this](int value) {
      powerValueLabel->setText(tr("%1%").arg(value));
      powerTimer->start();
    });
    // The slider is read when the timer fires, so its latest position counts: 37 is sent as 0.37.
    connect(powerTimer, &QTimer::timeout, this, [this] { requestPower(powerSlider->value() / 100.0); });
    metersLabel = new QLabel(editor);
    metersLabel->setObjectName(QStringLiteral("rigFreqMeters"));
    layout->addWidget(metersLabel);
  }
  const RigSnapshot s = snapshot();
  const bool connected = s.state.link == RigLinkState::connected;
  powerRow->setVisible(connected && s.capabilities.can_set_power);
  // isVisible() would be false here until the popup itself is shown; isVisibleTo() asks whether
  // the row will show along with it.
  if (powerRow->isVisibleTo(editor)) {
    if (s.capabilities.can_read_power) {
      powerCaption->setText(tr("TX power"));
      powerRow->setToolTip(tr("The radio's transmit power, as a share of its maximum."));
    } else {
      powerCaption->setText(tr("Set TX power"));
      powerRow->setToolTip(tr("This CAT backend can set the power but cannot read it back, so this shows what "
                              "Keldrin last asked for rather than a measurement. Move the control to ask for a new "
                              "level."));
    }
    // While the operator drags, or a request still waits on the timer, the rig's reading must not
    // move the slider. The timer would otherwise send that reading in place of the chosen level.
    if (s.state.power_fraction && !powerSlider->isSliderDown() && !powerTimer->isActive()) {
      // Without the block, setValue() would start the timer and send the rig's own reading back as
      // a request. It also silences the handler that writes the label, so the label is set by
      // hand.
      const QSignalBlocker block(powerSlider);
      powerSlider->setValue(rigDialPercent(*s.state.power_fraction));
      powerValueLabel->setText(tr("%1%").arg(powerSlider->value()));
    } else if (!s.state.power_fraction && powerValueLabel->text().isEmpty()) {
      powerValueLabel->setText(QStringLiteral("—"));
    }
  }
  QStringList pieces;
  if (connected) {
    if (s.state.signal_db) {
      const int db = *s.state.signal_db;
      if (db < 0) {
        // Counts 6 dB per S unit below S9, rounding down: -20 gives floor(-3.33) = -4, hence S5.
        // Anything under -54 is held at S0.
        pieces << tr("S%1").arg(std::clamp(int(std::floor(db / 6.0)) + 9, 0, 9));
      } else if (db == 0) {
        pieces << tr("S9");
      } else {
        pieces << tr("S9 +%1 dB").arg(db);
      }
    }
    // Only a power the backend can read back is listed among the meters; a level that was merely
    // asked for stays with the slider.
    if (s.state.power_fraction && s.capabilities.can_read_power) {
      pieces << tr("%1% power").arg(rigDialPercent(*s.state.power_fraction));
    }
    if (s.state.swr && s.capabilities.can_read_swr) pieces << tr("SWR %1:1").arg(*s.state.swr, 0, 'f', 2);
  }
  metersLabel->setText(pieces.join(QStringLiteral("  ·  ")));
  metersLabel->setVisible(connected && !pieces.isEmpty());
  // An unknown frequency leaves the field empty, so the example text shows. Otherwise the value is
  // selected and typing replaces it.
  entry->setText(dialHz > 0.0 ? formatDialHz(dialHz) : QString());
  entry->selectAll();
  // Resized only now, because the power row and the meters may have come or gone since the last
  // opening. Focus is set after show() so that typing goes to the field.
  editor->adjustSize();
  editor->move(mapToGlobal(QPoint(0, height() + 6)));
  editor->show();
  entry->setFocus();
}

// The popup closes only once the engine has accepted the frequency. Unreadable text is marked and
// a refused request keeps what was typed, so either can be corrected in place.
void RigFrequencyControl::applyEntry() {
  const std::optional<double> hz = parseDialEntry(entry->text());
  if (!hz) {
    entry->setToolTip(tr("Not a frequency — try 14.071.000, 7104 or 3.588"));
    restyleWidget(entry, "invalid", true);
    return;
  }
  restyleWidget(entry, "invalid", false);
  if (!requestFrequency(*hz)) return;
  showDial(*hz);
  editor->hide();
}

void RigFrequencyControl::openModeMenu() {
  const RigSnapshot s = snapshot();
  const QString current = s.state.mode ? rigDialText(*s.state.mode) : QString();
  // The present width goes along with a new mode, so choosing a mode keeps the filter. An unknown
  // width becomes 0, the rig's default.
  const int width = s.state.passband_hz.value_or(0);
  QMenu menu(this);
  for (const std::string& name : s.capabilities.modes) {
    const QString mode = rigDialText(name);
    QAction* action = menu.addAction(mode);
    action->setCheckable(true);
    action->setChecked(mode.compare(current, Qt::CaseInsensitive) == 0);
    connect(action, &QAction::triggered, this, [this, mode, width] { requestMode(mode, width); });
  }
  // The width entries send the current mode with them, so they need a known one.
  if (!s.capabilities.bandwidths.empty() && !current.isEmpty()) {
    menu.addSeparator();
    QMenu* widths = menu.addMenu(tr("Width"));
    fillWidthMenu(*widths, current, width, s.capabilities.bandwidths);
  }
  // exec() runs until the menu closes, so the menu can live on the stack. The handlers hold copies
  // of the mode and width, not references to this snapshot.
  menu.exec(mapToGlobal(QPoint(modeLabel->x(), height() + 6)));
}

void RigFrequencyControl::openWidthMenu(QWidget* anchor) {
  const RigSnapshot s = snapshot();
  if (!s.state.mode || s.state.mode->empty() || s.capabilities.bandwidths.empty()) return;
  QMenu menu(this);
  fillWidthMenu(menu, rigDialText(*s.state.mode), s.state.passband_hz.value_or(0), s.capabilities.bandwidths);
  menu.exec(mapToGlobal(QPoint(anchor->x(), height() + 6)));
}

// Shared by the width menu and the Width submenu. Each entry sends the given mode again with its
// own width, as the two travel in one request.
void RigFrequencyControl::fillWidthMenu(QMenu& menu, const QString& mode, int current, const std::vector<int>& widths) {
  QAction* rigDefault = menu.addAction(tr("Rig default"));
  rigDefault->setCheckable(true);
  // Zero stands for an unknown width as well as for the default, so both tick this entry.
  rigDefault->setChecked(current < 1);
  connect(rigDefault, &QAction::triggered, this, [this, mode] { requestMode(mode, 0); });
  for (const int width : widths) {
    QAction* action = menu.addAction(tr("%1 Hz").arg(width));
    action->setCheckable(true);
    // Only an exact match is ticked: at 2350 Hz with 2400 and 3000 on offer, no entry is.
    action->setChecked(width == current);
    connect(action, &QAction::triggered, this, [this, mode, width] { requestMode(mode, width); });
  }
}

}  // namespace tandrel::desktop
