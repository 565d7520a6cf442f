/*
 * Keeps the top bar, level meter and status texts in step with the engine, and turns choices made
 * in the bar into FSQ mode or HX48 profile changes. A choice is applied at once, or parked in the
 * pending fields while the rig is keyed until landPendingChanges takes it up. The apply methods
 * save the new value first, then either hand it to the hub live or restart the radio, and save the
 * old value again if the radio does not come back. updateTopBar and fitTopBar redraw the bar from
 * that state.
 */
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hx48/hx48_modem.h"
#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/app/rig_frequency_control.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/common/spectrum_widget.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "desktop/profile/profiles.h"
#include "desktop/profile/station_identity.h"
#include "desktop/stores/channel_log/channel_log.h"
#include "desktop/widgets/pending_change_gate.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

namespace {

// The width a widget would take if given room: its size hint, kept between its minimum and
// maximum. A hint of 180 with a minimum of 60 and a maximum of 120 gives 120. The upper bound is
// raised to the minimum because std::clamp needs its bounds in order.
int topBarNaturalWidth(const QWidget* widget) {
  const int minimum = widget->minimumWidth() > 0 ? widget->minimumWidth() : widget->minimumSizeHint().width();
  return std::clamp(widget->sizeHint().width(), minimum, std::max(minimum, widget->maximumWidth()));
}

QString topBarHxLabel(int speed, int fec) {
  return QString::fromStdString(hx48::profile_label(static_cast<Hx48Mode>(speed), static_cast<Hx48Fec>(fec)));
}

}  // namespace

// A running engine answers by its primary kind, 1 for FSQ here and 4 for HX48 in hx48InUse; a
// stopped one answers by the saved selection. A selection saved during a run therefore does not
// show while that run lasts.
bool MainWindow::fsqInUse() const {
  if (engine->running()) return engine->primaryKind() == 1;
  return savedSelectionTechnology(AppSettings()) == RadioTechnology::Fsq;
}

bool MainWindow::hx48InUse() const {
  if (engine->running()) return engine->primaryKind() == 4;
  return savedSelectionTechnology(AppSettings()) == RadioTechnology::Hx48;
}

// Works the whole bar out again from the engine, the settings and the pending fields, so callers
// change those first and then call this.
void MainWindow::updateTopBar() {
  if (!topBar) return;
  const EngineController::UiRefreshTimer timed(*engine, "TopBar");
  topBarDue = false;
  channelPage->updateChannelFilterLabels();
  spectrum->refreshIdleState();

  const bool running = engine->running();
  // While the radio runs the chips show the running configuration; only a
  // stopped radio's chips come from the settings file, read whole each time.
  QString callsign;
  RadioTechnology technology = RadioTechnology::Fsq;
  if (running) {
    callsign = engine->localEndpoint().toUpper();
    technology = engine->runningConfig().technology;
  } else {
    const AppSettings settings;
    technology = savedSelectionTechnology(settings);
    callsign = load_station_identity(settings).identityFor(technology).trimmed().toUpper();
  }
  const QString chip = callsign.isEmpty() ? tr("NO CALL") : callsign;
  if (mycallChip->text() != chip) mycallChip->setText(chip);

  const BearerPolicy policy = policy_for_technology(technology);
  if (techChip->text() != policy.name) techChip->setText(policy.name);
  QString lines;
  if (running && radioPage) {
    // This newline and the one that starts each row leave an empty line between the description
    // and the list.
    lines = QStringLiteral("\n");
    for (const RadioTechnology each : {RadioTechnology::Fsq, RadioTechnology::Ax1200, RadioTechnology::Hx48}) {
      lines += QStringLiteral("\n%1: %2").arg(radioTechnologyLabel(each), radioPage->waveformStatusText(each));
    }
  }
  setChangedToolTip(techChip, tr("%1%2\n\nClick to open radio setup.").arg(policy.description, lines));

  const Profile active = profiles::active();
  profileButton->setText(active.name.isEmpty() ? tr("Profile  ▾") : tr("%1  ▾").arg(active.name));
  setChangedToolTip(profileButton, tr("Listening profile: %1.\n\nEach profile keeps its own radio setup, "
                                      "conversations, mail and files. Switching needs the radio stopped.")
                                       .arg(active.name));

  const bool fsq = fsqInUse();
  // Visibility is settled before fitTopBar runs, because that counts a selector's labels only if
  // the selector itself is shown. In a compact bar the labels, and the FEC selector with them,
  // stay hidden.
  modeTop->setVisible(fsq);
  fsqModeLabelWidget->setVisible(fsq && !topBarCompact);
  if (hx48SpeedTop) {
    const bool hx = hx48InUse();
    hx48SpeedTop->setVisible(hx);
    hx48SpeedLabel->setVisible(hx && !topBarCompact);
    hx48FecLabel->setVisible(hx && !topBarCompact);
    hx48FecTop->setVisible(hx && !topBarCompact);
  }
  fitTopBar();

  const QString power = running ? tr("Stop radio") : tr("Start radio");
  if (powerButton->text() != power) powerButton->setText(power);
  setChangedToolTip(powerButton, running ? tr("Stop the radio") : tr("Start the radio"));
  // Re-applying a style sheet is costly and this refresh runs every second
  // while the radio runs: the style is applied again only when the property
  // its rules read changes.
  restyleWidget(powerButton, "running", running);

  stopTxButton->setVisible(rigIsKeyed(*engine));

  QString fsqReason;
  QString fsqPending = pendingFsqModeLabel;
  // A choice held back here while the rig is keyed comes before one the hub is holding. The reason
  // is filled in by the hub only, so it stays empty for the first kind.
  if (fsqPending.isEmpty()) fsqPending = hubPendingFsqModeLabel(&fsqReason);
  showPendingChoice(modeTop, fsqPending, fsqReason);
  if (hx48SpeedTop) {
    QString hxReason;
    QString hxPending =
        pendingHx48Speed >= 0 ? topBarHxLabel(pendingHx48Speed, pendingHx48Fec) : hubPendingHx48Label(&hxReason);
    showPendingChoice(hx48SpeedTop, hxPending, hxReason);
    showPendingChoice(hx48FecTop, hxPending, hxReason);
  }

  // isHidden() reads the button's own flag, set above, not whether it is on screen, so the pill
  // comes out right even while the window is not shown.
  channelPill->setVisible(!running && stopTxButton->isHidden());
  rigFrequency->refresh();
  if (!running) {
    channelPill->setText(tr("● Radio off"));
    channelPill->setToolTip(QString());
    channelPill->setProperty("pillState", QStringLiteral("off"));
    repolishWidget(channelPill);
  }
  refreshPageWindows();
}

// Measures the bar as it would be in full and in compact form, and goes compact when the full form
// is wider than the window. It also sets topBarFullWidth, which showEvent uses for the first size.
void MainWindow::fitTopBar() {
  if (!topBar || !topBarLayout) return;
  const auto visibleInBar = [this](const QWidget* w) { return w && w->isVisibleTo(topBar); };
  const bool fsqSelectorShown = !modeTop || visibleInBar(modeTop);
  const bool hxSelectorShown = !hx48SpeedTop || visibleInBar(hx48SpeedTop);
  int full = 0;
  int compact = 0;
  int n = 0;
  int e = 0;
  for (int i = 0; i < topBarLayout->count(); ++i) {
    QLayoutItem* item = topBarLayout->itemAt(i);
    QWidget* w = item ? item->widget() : nullptr;
    if (!w) continue;
    // Widgets the compact form hides count toward the full width even while hidden. Otherwise the
    // full width would drop as soon as the bar went compact, the bar would seem to fit, and it
    // would switch back and forth.
    const bool alwaysOptional = w == rxMeterTop || w == wordmark;
    const bool fsqOptional = w == fsqModeLabelWidget;
    const bool hxOptional = w == hx48SpeedLabel || w == hx48FecLabel || w == hx48FecTop;
    if (alwaysOptional || (fsqOptional && fsqSelectorShown) || (hxOptional && hxSelectorShown)) {
      ++n;
      full += topBarNaturalWidth(w);
      continue;
    }
    if (fsqOptional || hxOptional) continue;
    if (!visibleInBar(w)) continue;
    ++n;
    ++e;
    if (w == hx48SpeedTop) {
      // Taken from the widget's own hint, because in compact form the layout item's minimum
      // follows the fixed width set at the end of this method.
      full += hx48SpeedTop->minimumSizeHint().width();
      compact += hx48SpeedTop->shortWidth();
    } else if (mailPill && w == mailPill->parentWidget() && mailPill->isVisibleTo(topBar)) {
      // A notice on show wants its whole text: the bar goes compact for it
      // before the notice is shortened.
      const int minimum = item->minimumSize().width();
      // Swaps the notice's minimum for its whole width inside the parent's minimum: 200 for the
      // parent, 60 for the notice's minimum and 190 for its hint give 200 - 60 + 190 = 330.
      full += std::max(minimum, minimum - mailPill->minimumSizeHint().width() + mailPill->sizeHint().width());
      compact += minimum;
    } else {
      const int minimum = item->minimumSize().width();
      full += minimum;
      compact += minimum;
    }
  }
  // Gaps and margins must match the spacing and contents margins set below: 14 and 16 + 16 in
  // full, 6 and 8 + 8 in compact. Twelve widgets totalling 1300 need 1300 + 11 * 14 + 32 = 1486.
  // Eight totalling 700 in compact form need 700 + 7 * 6 + 16 = 758, which the floor of 820 then
  // raises.
  topBarFullWidth = full + std::max(0, n - 1) * 14 + 32;
  const int compactWidth = compact + std::max(0, e - 1) * 6 + 16;
  const int barMinimum = std::max(820, compactWidth);
  if (topBar->minimumWidth() != barMinimum) topBar->setMinimumWidth(barMinimum);
  if (pagesScroll && pageStack) {
    const int pageMinimum = pageStack->minimumSizeHint().width();
    if (pagesScroll->minimumWidth() != pageMinimum) pagesScroll->setMinimumWidth(pageMinimum);
  }
  const bool nowCompact = topBarFullWidth > width();
  // Compact, the bar still keeps the level meter where the room left beside
  // the compact bar holds it: the wordmark and the selectors' labels give
  // way first.
  const bool meterFits =
      !nowCompact || compactWidth + 6 + topBarNaturalWidth(rxMeterTop) <= width();
  // Settled before the early return below, since the meter can gain or lose its place while the
  // bar stays compact. With a compact width of 758 and a meter of 160, it needs a window of 758 +
  // 6 + 160 = 924.
  if (rxMeterTop->isVisibleTo(topBar) != meterFits) rxMeterTop->setVisible(meterFits);
  if (nowCompact == topBarCompact) return;
  topBarCompact = nowCompact;
  topBarLayout->setSpacing(nowCompact ? 6 : 14);
  if (nowCompact) {
    topBarLayout->setContentsMargins(8, 7, 8, 7);
    for (QWidget* w : {static_cast<QWidget*>(wordmark),
                       static_cast<QWidget*>(fsqModeLabelWidget), static_cast<QWidget*>(hx48SpeedLabel),
                       static_cast<QWidget*>(hx48FecLabel), static_cast<QWidget*>(hx48FecTop)}) {
      if (w) w->hide();
    }
  } else {
    topBarLayout->setContentsMargins(16, 7, 16, 7);
    wordmark->show();
    if (fsqSelectorShown) fsqModeLabelWidget->show();
    if (hxSelectorShown) {
      hx48SpeedLabel->show();
      hx48FecLabel->show();
      hx48FecTop->show();
    }
  }
  if (hx48SpeedTop) {
    hx48SpeedTop->setCompact(nowCompact);
    if (nowCompact) {
      hx48SpeedTop->setFixedWidth(hx48SpeedTop->shortWidth());
    } else {
      // setFixedWidth pinned both limits, so both have to be released.
      hx48SpeedTop->setMinimumWidth(0);
      hx48SpeedTop->setMaximumWidth(QWIDGETSIZE_MAX);
    }
  }
}

// Each repaint the meter or the spectrum asks for on its own timer costs a
// paint and flush of the window, and most of a small repaint's cost is that
// fixed part. While the spectrum is shown it ticks every 80 ms, so the
// meter's 200 ms refresh waits for its next tick and is painted and flushed
// with it: five refreshes a second still, each at most one tick late. The
// meter's own timer would then only wake the window's thread to mark the
// refresh due, so while the spectrum ticks it stands still and the ticks
// count the 200 ms themselves; it runs again once the spectrum is hidden.
void MainWindow::wireTopMeter() {
  meterTimer = new QTimer(this);
  meterTimer->setObjectName(QStringLiteral("meterTimer"));
  meterTimer->setInterval(200);
  connect(meterTimer, &QTimer::timeout, this, [this] {
    // Nobody sees the meter: its timer stands still until the window is
    // seen again, which refreshes it at once (or the spectrum's first tick).
    if (!widget_seen(*this)) {
      meterTimer->stop();
      topMeterDue = true;
      return;
    }
    if (spectrum && spectrum->isVisible()) {
      topMeterDue = true;
      return;
    }
    topMeterDue = false;
    updateTopMeter();
  });
  if (spectrum) {
    connect(spectrum, &SpectrumWidget::ticked, this, [this] {
      // The first tick after the spectrum appears takes over from the timer and starts the count
      // afresh. topMeterDue is left alone, so a refresh already due is painted on this very tick.
      if (meterTimer->isActive()) {
        meterTimer->stop();
        meterTickMs = 0;
      } else {
        meterTickMs += SpectrumWidget::kTickMs;
        if (meterTickMs >= meterTimer->interval()) {
          // The remainder is carried over, not dropped. With 80 ms ticks the count goes 80, 160,
          // 240 and keeps 40, then 120, 200 and keeps 0: two refreshes in five ticks, which is 400
          // ms.
          meterTickMs -= meterTimer->interval();
          topMeterDue = true;
        }
      }
      if (!topMeterDue) return;
      topMeterDue = false;
      updateTopMeter();
    });
    spectrum->installEventFilter(this);
  }
  meterTimer->start();
  updateTopMeter();
}

// Gathers what would be shown into a TopMeterShown and returns early if it equals the last one, so
// an unchanged meter is not repainted. A default-made value stands for the stopped radio.
void MainWindow::updateTopMeter() {
  if (!rxMeterTop) return;
  const bool running = engine->running();
  if (!running) {
    const TopMeterShown stopped;
    if (topMeterShown == stopped) return;
    topMeterShown = stopped;
    rxMeterTop->setEnabled(false);
    show_rx_level(rxMeterTop, RxAudioArrival::NotRunning, -120.0);
    // No level is read with no radio: the meter says so rather than -60.
    rxMeterTop->setFormat(tr("stopped"));
    setChangedToolTip(rxMeterTop, tr("Receive audio level. The radio is stopped."));
    return;
  }
  const double level = engine->rxLevelDbfs();
  const RxAudioArrival arrival = engine->rxAudioArrival();
  // The status line is others' too: it is looked at every tick.
  showNoAudioInStatus(arrival);
  const platform::AudioStreamHealth health = engine->audioHealth();
  TopMeterShown shown;
  shown.running = true;
  shown.arrival = static_cast<int>(arrival);
  // The meter and its tip show whole dB.
  shown.level = std::isfinite(level) ? std::lround(level) : std::numeric_limits<long>::min();
  if (arrival == RxAudioArrival::NoAudio) shown.device = engine->rxInputDeviceName();
  shown.dropouts = {health.rx_dropped_samples, health.rx_overruns, health.tx_underruns, health.input_overflows,
                    health.output_underflows};
  if (topMeterShown == shown) return;
  topMeterShown = shown;
  rxMeterTop->setEnabled(true);
  show_rx_level(rxMeterTop, arrival, level);
  const QString first = arrival == RxAudioArrival::NoAudio
                            ? rx_no_audio_sentence(shown.device)
                            : tr("Receive audio level: %1 dBFS.").arg(level, 0, 'f', 0);
  const bool dropouts = health.rx_dropped_samples != 0 || health.rx_overruns != 0 || health.tx_underruns != 0 ||
                        health.input_overflows != 0 || health.output_underflows != 0;
  setChangedToolTip(
      rxMeterTop,
      dropouts ? tr("%1\nDropouts: receive %2 samples in %3 events; transmit underruns %4; device in %5 / "
                    "out %6.")
                     .arg(first)
                     .arg(health.rx_dropped_samples)
                     .arg(health.rx_overruns)
                     .arg(health.tx_underruns)
                     .arg(health.input_overflows)
                     .arg(health.output_underflows)
               : tr("%1\nDropouts: none — the audio path is keeping up.").arg(first));
}

// The status line must not say the radio runs while nothing is heard, nor
// while its KISS TNC cannot be reached.
void MainWindow::showNoAudioInStatus(RxAudioArrival arrival) {
  // Two texts may be replaced here: the plain running message, and the trouble text this method
  // wrote itself and remembers in shownRadioTrouble. Other messages on the status line are left
  // standing.
  const QString current = statusBar()->currentMessage();
  const QString running = tr("Radio running.");
  QString trouble;
  // An unreachable TNC is reported ahead of missing audio when both hold.
  if (const QString tnc = engine->kissTncUnreachable(); !tnc.isEmpty()) {
    trouble = tr("Radio started, but the KISS TNC is unreachable: %1").arg(tnc);
  } else if (arrival == RxAudioArrival::NoAudio) {
    trouble = tr("Radio started, but nothing is heard. %1").arg(rx_no_audio_sentence(engine->rxInputDeviceName()));
  }
  if (!trouble.isEmpty()) {
    if (current == running || (current == shownRadioTrouble && current != trouble)) {
      statusBar()->showMessage(trouble);
      shownRadioTrouble = trouble;
    }
  } else if (!shownRadioTrouble.isEmpty() && current == shownRadioTrouble &&
             (arrival == RxAudioArrival::Arriving || arrival == RxAudioArrival::NotRunning)) {
    // Reached only when the arrival state is Arriving or NotRunning; in any other state the old
    // trouble text stays up.
    statusBar()->showMessage(running);
    shownRadioTrouble.clear();
  }
}

void MainWindow::updateNetModeButton() {
  if (!netModeButton) return;
  const bool on = netModeButton->isChecked();
  netModeButton->setText(on ? tr("Net mode ON") : tr("Net mode"));
  netModeButton->setAccessibleName(on ? tr("Net mode, on") : tr("Net mode, off"));
  const QString reason = hubTransmitRefusal();
  // Set whenever the hub gives a reason not to transmit, whatever the button's own state. The
  // repolish at the end is needed because style rules are not evaluated again by a property change
  // alone.
  netModeButton->setProperty("held", reason.isEmpty() ? QStringLiteral("false") : QStringLiteral("true"));
  if (on) {
    setChangedToolTip(
        netModeButton,
        tr("Net mode is ON. Presence beacons and sounding are stopped, queries go unanswered until you "
           "reply yourself, and held mail waits. What you type and send is untouched. Turns itself off "
           "when the application restarts."));
  } else if (!reason.isEmpty()) {
    setChangedToolTip(
        netModeButton,
        tr("Net mode is off. This station still transmits nothing automatically: %1").arg(reason));
  } else {
    setChangedToolTip(
        netModeButton,
        tr("For directed nets: transmit nothing automatically. Presence beacons and sounding stop, "
           "queries go unanswered until you reply yourself, and held mail waits. What you type and send "
           "is untouched. Turns itself off when the application restarts."));
  }
  repolishWidget(netModeButton);
}

void MainWindow::onNetModeToggled(bool on) {
  // The hub is told first, because the button and the message below both read hubTransmitRefusal
  // and have to see it as it stands after the change.
  hubSetNetMode(on);
  updateNetModeButton();
  const QString reason = hubTransmitRefusal();
  if (on) {
    statusBar()->showMessage(
        tr("Net mode — this station transmits nothing automatically until you turn it back off."), 8000);
  } else if (!reason.isEmpty()) {
    statusBar()->showMessage(tr("Net mode off, but this station still cannot transmit: %1").arg(reason), 12000);
  } else {
    statusBar()->showMessage(tr("Net mode off — presence and automatic replies resume on their own schedules."), 8000);
  }
}

// A pending restart reads differently in the two states: with the radio running, a setting changed
// under it; with it stopped, an earlier restart failed. The texts are written on each call, which
// also wipes a refusal left by showRestartRefusal.
void MainWindow::updateRestartIndicator() {
  if (!restartIndicator || !radioPage) return;
  if (engine->running()) {
    restartIndicatorLabel->setText(tr("Running old settings"));
    restartIndicatorButton->setText(tr("Restart"));
    restartIndicatorButton->setAccessibleName(tr("Restart the radio to apply the saved settings"));
    restartIndicator->setToolTip(tr("A setting the radio only reads when it starts has changed since it started. "
                                    "Restart to apply it, or put the setting back."));
  } else {
    restartIndicatorLabel->setText(tr("Saved settings not applied"));
    restartIndicatorButton->setText(tr("Start radio"));
    restartIndicatorButton->setAccessibleName(tr("Start the radio with the saved settings"));
    restartIndicator->setToolTip(
        tr("The last restart did not succeed, so the saved settings are not on the air yet."));
  }
  restartIndicator->setVisible(radioPage->restartPending());
}

void MainWindow::restartForPendingSettings() {
  if (!radioPage || !radioPage->restartPending()) return;
  const QString question = engine->running() ? tr("Restart the radio now to apply the saved settings?")
                                             : tr("Start the radio with the saved settings?");
  if (plainQuestion(this, tr("Apply the saved settings"), withRestartCost(question),
                    QMessageBox::Yes | QMessageBox::Cancel,
                    QMessageBox::Cancel) != QMessageBox::Yes) {
    return;
  }
  showRestartRefusal(radioPage->applyPendingRestart());
}

QString MainWindow::withRestartCost(const QString& text) const {
  const QString warning = engine->restartCostWarning();
  return warning.isEmpty() ? text : text + QStringLiteral("\n\n") + warning;
}

// An empty text changes nothing. Otherwise the refusal takes the label's place until
// updateRestartIndicator writes it again.
void MainWindow::showRestartRefusal(const QString& text) {
  if (text.isEmpty()) return;
  restartIndicatorLabel->setText(text);
  restartIndicator->setToolTip(text);
}

void MainWindow::onTransmitStateChanged(bool transmitting, int slot) {
  if (transmitting) {
    // Slots count from 0 in the code and from 1 on screen, so slot 0 is shown as slot 1.
    txIndicator->setText(tr("TX · slot %1").arg(slot + 1));
    txIndicator->setStyleSheet(QStringLiteral("color:#e05c5c;font-weight:bold"));
  } else {
    txIndicator->setText(tr("RX"));
    txIndicator->setStyleSheet(QString());
  }
}

// Signals are blocked so that showing a mode is not taken for the user choosing one. A label the
// combo does not hold leaves the selection as it is.
void MainWindow::showModeInCombo(const QString& label) {
  const int index = modeTop->findData(label, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index < 0) return;
  const QSignalBlocker block(modeTop);
  modeTop->setCurrentIndex(index);
}

void MainWindow::showHxProfileInCombos() {
  if (!hx48SpeedTop || !hx48FecTop) return;
  const AppSettings settings;
  // The fallbacks 6 and 0 have to match those in onHxProfileSelected and applyHxProfileChange, or
  // a profile never saved would look like a change.
  const int speed = settings.value(QStringLiteral("hx48/mode"), 6).toInt();
  const int fec = settings.value(QStringLiteral("hx48/fec"), 0).toInt();
  const QSignalBlocker blockSpeed(hx48SpeedTop);
  const QSignalBlocker blockFec(hx48FecTop);
  const int speedIndex = hx48SpeedTop->findData(speed);
  if (speedIndex >= 0) hx48SpeedTop->setCurrentIndex(speedIndex);
  const int fecIndex = hx48FecTop->findData(fec);
  if (fecIndex >= 0) hx48FecTop->setCurrentIndex(fecIndex);
}

// While the rig is keyed, the choice is parked in pendingFsqModeLabel; otherwise it goes straight
// to applyModeChange. Picking the current mode again cancels a waiting choice, and a radio running
// another kind ignores the combo.
void MainWindow::onModeSelected() {
  if (engine->running() && engine->primaryKind() != 1) return;
  const QString chosen = modeTop->currentData().toString();
  if (chosen.isEmpty() || chosen == currentFsqModeLabel) {
    pendingFsqModeLabel.clear();
    updateTopBar();
    return;
  }
  if (rigIsKeyed(*engine)) {
    // Stored before the gate is asked to recheck, so the choice is already in place if that leads
    // straight to landPendingChanges.
    pendingFsqModeLabel = chosen;
    updateTopBar();
    statusBar()->showMessage(tr("%1 will be applied when the current transmission finishes.").arg(chosen));
    pendingChangeGate->recheck();
    return;
  }
  pendingFsqModeLabel.clear();
  updateTopBar();
  applyModeChange(currentFsqModeLabel, chosen);
}

// There are two routes: an engine already running FSQ takes the mode without a restart, while in
// any other case the mode is saved and a running radio is restarted. A label that names no mode
// puts the combo back to the old one.
void MainWindow::applyModeChange(const QString& from, const QString& to) {
  const QByteArray toText = to.toUtf8();
  const auto mode = fsq_mode_from_label(std::string_view(toText.constData(), std::size_t(toText.size())));
  if (!mode) {
    showModeInCombo(from);
    return;
  }
  const auto save = [](FsqMode m) {
    AppSettings settings;
    saveFsqMode(settings, m);
    settings.sync();
  };
  if (engine->running() && engine->primaryKind() == 1) {
    save(*mode);
    currentFsqModeLabel = to;
    radioPage->updateForFsqMode();
    // A result of 1 means the change has to wait. The call that follows is made only for its
    // reason; the label it returns is not used.
    if (hubRequestFsqMode(*mode) == 1) {
      QString reason;
      hubPendingFsqModeLabel(&reason);
      statusBar()->showMessage(tr("%1 applies when %2.").arg(to, reason));
    } else {
      statusBar()->showMessage(tr("%1 — used from your next transmission.").arg(to));
    }
    updateTopBar();
    return;
  }
  // Noted before the restart, because afterwards a stopped engine alone does not tell a failed
  // restart from a radio that was off.
  const bool wasRunning = engine->running();
  if (wasRunning) engine->writeChannelNote(QStringLiteral("---------- mode %1 → %2 ----------\n").arg(from, to));
  save(*mode);
  currentFsqModeLabel = to;
  hubRequestFsqMode(*mode);
  radioPage->restartIfRunning();
  // The radio ran before and does not now, so the restart failed: the saved mode, current label
  // and combo go back. An old label that cannot be read is saved as mode value 1.
  if (wasRunning && !engine->running()) {
    const QByteArray fromText = from.toUtf8();
    const auto old = fsq_mode_from_label(std::string_view(fromText.constData(), std::size_t(fromText.size())));
    save(old.value_or(static_cast<FsqMode>(1)));
    currentFsqModeLabel = from;
    showModeInCombo(from);
    radioPage->updateForFsqMode();
    statusBar()->showMessage(
        tr("Could not restart the radio in %1 — staying on %2. Check the Radio page.").arg(to, from));
    updateTopBar();
    return;
  }
  statusBar()->showMessage(wasRunning ? tr("Mode %1 — radio restarted.").arg(to) : tr("Mode %1.").arg(to));
  updateTopBar();
}

// The HX48 counterpart of onModeSelected, comparing both combos with the saved settings. A speed
// of -1 means nothing is waiting; landPendingChanges tests the speed alone, so both pending fields
// are set and cleared together.
void MainWindow::onHxProfileSelected() {
  if (engine->running() && engine->primaryKind() != 4) return;
  const int speed = hx48SpeedTop->currentData().toInt();
  const int fec = hx48FecTop->currentData().toInt();
  const AppSettings settings;
  if (speed == settings.value(QStringLiteral("hx48/mode"), 6).toInt() &&
      fec == settings.value(QStringLiteral("hx48/fec"), 0).toInt()) {
    pendingHx48Speed = -1;
    pendingHx48Fec = -1;
    updateTopBar();
    return;
  }
  if (rigIsKeyed(*engine)) {
    pendingHx48Speed = speed;
    pendingHx48Fec = fec;
    updateTopBar();
    statusBar()->showMessage(
        tr("%1 will be applied when the current transmission finishes.").arg(topBarHxLabel(speed, fec)));
    pendingChangeGate->recheck();
    return;
  }
  pendingHx48Speed = -1;
  pendingHx48Fec = -1;
  applyHxProfileChange(speed, fec);
}

void MainWindow::applyHxProfileChange(int speed, int fec) {
  int oldSpeed = 6;
  int oldFec = 0;
  {
    // The old pair is read before anything is written, as the channel note and the rollback need
    // it.
    const AppSettings settings;
    oldSpeed = settings.value(QStringLiteral("hx48/mode"), 6).toInt();
    oldFec = settings.value(QStringLiteral("hx48/fec"), 0).toInt();
  }
  const auto write = [](int s, int f) {
    AppSettings settings;
    settings.setValue(QStringLiteral("hx48/mode"), s);
    settings.setValue(QStringLiteral("hx48/fec"), f);
    settings.sync();
  };
  const bool wasRunning = engine->running();
  // When rxHx() holds, the hub takes the new profile without a restart; otherwise the steps below
  // restart the radio.
  if (wasRunning && engine->rxHx()) {
    write(speed, fec);
    radioPage->reloadHx48Selectors();
    const QString label = topBarHxLabel(speed, fec);
    if (hubRequestHx48Profile(speed, fec) == 1) {
      QString reason;
      hubPendingHx48Label(&reason);
      statusBar()->showMessage(tr("%1 applies when %2.").arg(label, reason));
    } else {
      statusBar()->showMessage(tr("%1 — used from your next transmission.").arg(label));
    }
    updateTopBar();
    return;
  }
  if (wasRunning) {
    engine->writeChannelNote(channelHxProfileChangeText(oldSpeed, oldFec, speed, fec));
  }
  write(speed, fec);
  hubRequestHx48Profile(speed, fec);
  radioPage->reloadHx48Selectors();
  radioPage->restartIfRunning();
  if (wasRunning && !engine->running()) {
    // The old pair has to be saved before showHxProfileInCombos runs, because that reads the
    // settings.
    write(oldSpeed, oldFec);
    showHxProfileInCombos();
    radioPage->reloadHx48Selectors();
    statusBar()->showMessage(tr("Could not restart the radio on %1 — staying on %2. Check the Radio page.")
                                 .arg(QString::fromStdString(hx48::mode_label(static_cast<Hx48Mode>(speed))),
                                      QString::fromStdString(hx48::mode_label(static_cast<Hx48Mode>(oldSpeed)))));
  }
  updateTopBar();
}

// Applies choices that waited for a transmission to end. Each is copied and cleared before use,
// since the apply methods call updateTopBar, which would still show it as pending. If the radio
// now runs another kind, the choice is dropped and the combo goes back to the value in force.
void MainWindow::landPendingChanges() {
  if (pendingHx48Speed >= 0) {
    const int speed = pendingHx48Speed;
    const int fec = pendingHx48Fec;
    pendingHx48Speed = -1;
    pendingHx48Fec = -1;
    if (engine->primaryKind() != 0 && engine->primaryKind() != 4) {
      showHxProfileInCombos();
      updateTopBar();
    } else {
      applyHxProfileChange(speed, fec);
    }
  }
  if (!pendingFsqModeLabel.isEmpty()) {
    const QString label = pendingFsqModeLabel;
    pendingFsqModeLabel.clear();
    const int kind = engine->primaryKind();
    if (kind == 2 || kind == 3 || kind == 4) {
      showModeInCombo(currentFsqModeLabel);
      updateTopBar();
    } else {
      updateTopBar();
      applyModeChange(currentFsqModeLabel, label);
    }
  }
}

// With applied false only the bar is redrawn; the channel page is rebuilt for a change that has
// taken effect.
void MainWindow::onFsqModeChanged(bool applied) {
  updateTopBar();
  if (!applied) return;
  channelPage->rebuild();
  channelPage->modeChanged();
  if (engine->primaryKind() == 1) {
    statusBar()->showMessage(tr("%1 — used from your next transmission.").arg(currentFsqModeLabel));
  }
}

void MainWindow::onHx48ProfileChanged(bool applied) {
  // The combos are reloaded first, because the message below is put together from their texts.
  showHxProfileInCombos();
  updateTopBar();
  if (!applied) return;
  channelPage->modeChanged();
  if (hx48SpeedTop) {
    statusBar()->showMessage(tr("%1 — used from your next transmission.")
                                 .arg(hx48SpeedTop->currentText() + QStringLiteral("/") + hx48FecTop->currentText()));
  }
}

}  // namespace tandrel::desktop
