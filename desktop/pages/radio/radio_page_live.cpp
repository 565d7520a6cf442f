// The Live status tab and the page's footer: audio path, PTT and its alarm,
// the three receivers, receive level, dropouts, waiting traffic, and the
// 200 ms refresh that also sets the Transmit tab's buttons.

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/engine/radio/hx48_recovery_status.h"
#include "desktop/engine/radio/rx_audio_level.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/rig/direct_ptt_test.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/wrapped_note.h"

namespace tandrel::desktop {

namespace {

// Writes only when the text differs. updateHealth comes by on every tick, and setting a label's
// text anew drops a selection the operator is making in it, such as in the selectable dropouts_
// label.
void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// Setting a style sheet makes Qt work out the widget's style again, so an unchanged colour is left
// alone on each refresh.
void setStyleIfChanged(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

// Sets a button's state and caption together, so a branch in updateHealth can't leave the caption
// of an earlier state on it.
void setButton(QPushButton* button, bool enabled, const QString& text) {
  button->setEnabled(enabled);
  if (button->text() != text) button->setText(text);
}

// Inserts the text into markup without escaping it, so the result belongs in a rich-text label.
// The callers in updateFooterStrip pass fixed translated phrases.
QString red(const QString& text) { return QStringLiteral("<span style=\"color:#e05c5c\">%1</span>").arg(text); }

}  // namespace

// Builds the tab's widgets in their idle state; updateHealth fills them later. That refresh checks
// only engine_ before it writes to these members, so this has to run before the first refresh with
// an engine.
void RadioPage::buildLiveTab() {
  // An out parameter: makeSettingsCard has to point it at the card's form, since it is used
  // straight after the call.
  QFormLayout* form = nullptr;
  QWidget* card = makeSettingsCard(tr("Live status"), form, QStringLiteral("radio-live"));
  audioPath_ = new QLabel(tr("Stopped."));
  audioPath_->setObjectName(QStringLiteral("liveAudioPath"));
  form->addRow(tr("Audio path"), audioPath_);
  pttState_ = new QLabel(tr("—"));
  pttState_->setObjectName(QStringLiteral("livePttState"));
  form->addRow(tr("PTT"), pttState_);
  clearAlarmButton_ = new QPushButton(tr("The radio is receiving - clear the PTT alarm"));
  clearAlarmButton_->setObjectName(QStringLiteral("clearPttAlarmButton"));
  clearAlarmButton_->hide();
  connect(clearAlarmButton_, &QPushButton::clicked, this, &RadioPage::clearPttAlarm);
  form->addRow(clearAlarmButton_);
  // rows, names and waveformRows_ share one index, so a receiver has to keep the same place in all
  // three. QT_TR_NOOP only marks the words for translation; tr() in the loop does the lookup.
  const char* rows[] = {QT_TR_NOOP("FSQ"), QT_TR_NOOP("AX1200"), QT_TR_NOOP("HX48")};
  const char* names[] = {"waveformStatusFsq", "waveformStatusAx1200", "waveformStatusHx48"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto* note = new WrappedNote(tr("—"));
    note->setObjectName(QLatin1String(names[i]));
    note->setTextFormat(Qt::PlainText);
    note->setToolTip(tr("What the %1 receiver is doing now. Only the selected waveform carries what you type. The "
                        "others listen beside it, and answer automatic traffic on their own waveform when Receive › "
                        "Multi-receive › Other waveforms is Listen and answer and the band allows it.")
                         .arg(tr(rows[i])));
    form->addRow(tr(rows[i]), note);
    waveformRows_[i] = note;
  }
  rxLevelMeter_ = new QProgressBar;
  rxLevelMeter_->setObjectName(QStringLiteral("rxLevelMeter"));
  rxLevelMeter_->setRange(-60, 0);
  rxLevelMeter_->setFormat(tr("%v dBFS"));
  rxLevelMeter_->setTextVisible(true);
  rxLevelMeter_->setMinimumWidth(260);
  // Needed because QProgressBar starts at -1, which lies inside -60 to 0 and would read as almost
  // full scale before the first refresh.
  rxLevelMeter_->setValue(-60);
  form->addRow(tr("Receive level"), rxLevelMeter_);
  recovery_ = new QLabel(tr("—"));
  recovery_->setObjectName(QStringLiteral("liveRecovery"));
  recovery_->setToolTip(hx48_recovery_tooltip());
  form->addRow(tr("Recovery"), recovery_);
  // Kept so that updateHealth can hide the whole Recovery row, caption included, and not just the
  // value label.
  liveForm_ = form;
  // The row's state has to agree with recoveryRowShown_, because updateHealth calls setRowVisible
  // only when the wanted state differs from that flag.
  form->setRowVisible(recovery_, false);
  dropouts_ = new QLabel(tr("—"));
  dropouts_->setObjectName(QStringLiteral("liveDropouts"));
  dropouts_->setMinimumWidth(260);
  dropouts_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  dropouts_->setToolTip(tr("Audio the machine could not keep up with. All zeros is what a healthy station looks like; "
                           "steady growth means something is starving the sound card."));
  form->addRow(tr("Dropouts"), dropouts_);
  auto* waiting = new QVBoxLayout;
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->setSpacing(4);
  // Station names and file names come from outside: never read as markup.
  waitingToSend_ = new WrappedNote(tr("—"));
  waitingToSend_->setObjectName(QStringLiteral("waitingToSend"));
  waitingToSend_->setTextFormat(Qt::PlainText);
  waitingToSend_->setToolTip(tr("Your messages, requests and files not yet sent, and the letters you wrote that are "
                                "still waiting for their station."));
  waiting->addWidget(waitingToSend_);
  auto* waitingButtons = new QHBoxLayout;
  waitingReviewButton_ = new QPushButton(tr("Review…"));
  waitingReviewButton_->setObjectName(QStringLiteral("waitingReviewButton"));
  waitingReviewButton_->setToolTip(tr("Everything waiting, each with its own Cancel."));
  waitingReviewButton_->setEnabled(false);
  connect(waitingReviewButton_, &QPushButton::clicked, this, &RadioPage::reviewWaiting);
  cancelAllWaitingButton_ = new QPushButton(tr("Cancel all waiting"));
  cancelAllWaitingButton_->setObjectName(QStringLiteral("cancelAllWaitingButton"));
  cancelAllWaitingButton_->setToolTip(
      tr("Take back everything waiting now that can still be taken back: each one by its own Cancel, letters given "
         "up. Asks first. A file whose offer already went out is ended with a short ABORT; what is already sent is "
         "left as it is."));
  cancelAllWaitingButton_->setEnabled(false);
  connect(cancelAllWaitingButton_, &QPushButton::clicked, this, &RadioPage::cancelAllWaiting);
  waitingButtons->addWidget(waitingReviewButton_);
  waitingButtons->addWidget(cancelAllWaitingButton_);
  waitingButtons->addStretch(1);
  waiting->addLayout(waitingButtons);
  waitingResult_ = new WrappedNote(QString());
  waitingResult_->setObjectName(QStringLiteral("waitingResult"));
  waitingResult_->setTextFormat(Qt::PlainText);
  // Stays hidden until cancelAllWaiting has an outcome to show, and is hidden again by that
  // method's timer.
  waitingResult_->hide();
  waiting->addWidget(waitingResult_);
  form->addRow(tr("Waiting to send"), waiting);
  auto* presence = new QHBoxLayout;
  presence->setSpacing(12);
  axPresenceButton_ = new QPushButton(tr("Announce now"));
  axPresenceButton_->setObjectName(QStringLiteral("axPresenceButton"));
  axPresenceButton_->setToolTip(tr("Sends this station's presence announcement now, on the waveform that is running, "
                                   "whatever the schedule. On FSQ it is your status line, or the bare sounding when "
                                   "the status is empty."));
  axPresenceButton_->setEnabled(false);
  // The button's enabled state is only as fresh as the last refresh, so the engine can still
  // refuse here. Its reason then goes into the warning.
  connect(axPresenceButton_, &QPushButton::clicked, this, [this] {
    if (!engine_) return;
    QString whyNot;
    if (!engine_->announcePresenceNow(&whyNot)) radioPageWarning(this, tr("Announce presence"), whyNot);
  });
  presence->addWidget(axPresenceButton_);
  auto* presenceNote = new WrappedNote(
      tr("Schedule and status text: Settings \u203a Station \u203a Presence \u2014 one setting for all waveforms."));
  presenceNote->setObjectName(QStringLiteral("fieldNote"));
  presence->addWidget(presenceNote, 1);
  form->addRow(tr("Presence"), presence);
  auto* buttons = new QHBoxLayout;
  stopTxButton_ = new QPushButton(tr("Stop transmitting"));
  stopTxButton_->setObjectName(QStringLiteral("dangerButton"));
  stopTxButton_->setToolTip(tr("Drop the PTT line at once, throw away audio already queued at the sound card, and stop "
                               "what is still waiting to go out. What has already gone out can't be recalled."));
  stopTxButton_->setEnabled(false);
  auto* reset = new QPushButton(tr("Reset counters"));
  reset->setObjectName(QStringLiteral("resetCountersButton"));
  connect(stopTxButton_, &QPushButton::clicked, this, [this] {
    if (engine_) engine_->emergencyStop();
  });
  // Refreshes directly after the reset, so the new counts show at once and not at the next tick.
  connect(reset, &QPushButton::clicked, this, [this] {
    if (engine_) engine_->resetAudioHealth();
    updateHealth();
  });
  buttons->addWidget(stopTxButton_);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  form->addRow(buttons);
  tabLayouts_[Live]->addWidget(card);
}

// Builds two rows: the start button with its status line, then the alarm button, the status strip
// and the waiting strip. The strips start empty and are filled by updateFooterStrip and
// updateWaiting.
void RadioPage::buildFooter() {
  auto* footer = new QWidget(this);
  footer->setObjectName(QStringLiteral("radioFooter"));
  auto* box = new QVBoxLayout(footer);
  box->setContentsMargins(18, 10, 18, 12);
  box->setSpacing(6);
  auto* first = new QHBoxLayout;
  first->setSpacing(14);
  startButton_ = new QPushButton(tr("Start radio"));
  startButton_->setObjectName(QStringLiteral("startButton"));
  startButton_->setProperty("running", false);
  startButton_->setMinimumWidth(170);
  radioStatus_ = new QLabel(noCallsignStatus());
  radioStatus_->setObjectName(QStringLiteral("radioStatus"));
  radioStatus_->setWordWrap(true);
  first->addWidget(startButton_);
  first->addWidget(radioStatus_, 1);
  box->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(14);
  footerAlarmButton_ = new QPushButton(tr("Live status"));
  footerAlarmButton_->setObjectName(QStringLiteral("radioPttAlarmButton"));
  footerAlarmButton_->setFlat(true);
  footerAlarmButton_->setCursor(Qt::PointingHandCursor);
  footerAlarmButton_->setAccessibleName(tr("PTT release not confirmed: open Live status"));
  footerAlarmButton_->setToolTip(tr("Opens Live status, where the PTT alarm is cleared."));
  footerAlarmButton_->hide();
  connect(footerAlarmButton_, &QPushButton::clicked, this, [this] {
    showTab(Live);
    // The alarm may have ended between the last refresh and the click, so focus moves only if the
    // clear button is still offered. isHidden reads the button's own flag, whichever tab is in
    // front.
    if (!clearAlarmButton_->isHidden()) clearAlarmButton_->setFocus(Qt::OtherFocusReason);
  });
  statusStrip_ = new QLabel;
  statusStrip_->setObjectName(QStringLiteral("radioStatusStrip"));
  statusStrip_->setTextFormat(Qt::RichText);
  // With the width ignored, a long status line can't force the page wider; the label takes the
  // room left in the row. Text that doesn't fit can still be read in the tooltip set by
  // updateFooterStrip.
  statusStrip_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  waitingStrip_ = new QLabel;
  waitingStrip_->setObjectName(QStringLiteral("radioWaitingStrip"));
  waitingStrip_->setTextFormat(Qt::RichText);
  waitingStrip_->setWordWrap(true);
  waitingStrip_->hide();
  // The signal carries the link's target, but reviewWaiting takes no argument and Qt drops it, so
  // the href text itself doesn't matter.
  connect(waitingStrip_, &QLabel::linkActivated, this, &RadioPage::reviewWaiting);
  second->addWidget(footerAlarmButton_);
  second->addWidget(statusStrip_, 1);
  second->addWidget(waitingStrip_);
  box->addLayout(second);
  // Needs the page's own layout to exist already and to be a QVBoxLayout, as the cast is not
  // checked. The footer lands below whatever was added before this call.
  static_cast<QVBoxLayout*>(layout())->addWidget(footer);
}

void RadioPage::setStatus(const QString& text) { radioStatus_->setText(text); }

// Kept in one place because the text is also a marker: showStoppedStatusForIdentity compares the
// label with it to tell whether the idle line is showing.
QString RadioPage::noCallsignStatus() { return tr("Stopped. Set your callsign in Settings, pick devices, and start."); }

void RadioPage::showStoppedStatusForIdentity(bool usable) {
  // Only the stopped line follows the identity: a refusal or another report
  // stays until something replaces it.
  if (!radioStatus_ || (engine_ && engine_->running())) return;
  // The label's text is the only record of what it shows. With a usable callsign, the "Set your
  // callsign" line becomes "Stopped."; any text other than these two is left as it is. The
  // comparison uses translated strings, so a changed wording must change here too.
  const QString current = radioStatus_->text();
  if (current != noCallsignStatus() && current != tr("Stopped.")) return;
  radioStatus_->setText(usable ? tr("Stopped.") : noCallsignStatus());
}

void RadioPage::clearPttAlarm() {
  const QMessageBox::StandardButton answer = radioPageQuestion(
      this, tr("Clear the PTT alarm"),
      tr("Keldrin could not confirm that the radio stopped transmitting.\n\nLook at the radio now. Only continue if it "
         "shows that it is receiving, not transmitting. If it is still transmitting, switch it to receive by hand "
         "first.\n\nIs the radio receiving?"));
  // Only an explicit Yes reaches the engine; closing or declining the question leaves the alarm
  // standing. engine_ is tested after the answer, at the moment it is used.
  if (answer == QMessageBox::Yes && engine_) engine_->confirmPttReleasedByOperator();
  // Runs for either answer. The two alarm buttons go away only if the engine no longer reports the
  // alarm, not because the question was answered.
  updateHealth();
}

// Everything the refresh writes is on this page, so a hidden page (another
// page in front, or its window closed) skips it: five refreshes a second cost
// the window thread a share of its time while nobody looks. The page is
// brought up to date as it is shown; the top bar reads the engine, not these
// labels.
// Every line the tick refreshes is on the page: a hidden page's tick would
// only wake the window's thread, five times a second, to do nothing. The
// timer stands still until the page is shown again, which refreshes it at once.
void RadioPage::healthTick() {
  if (isVisible()) {
    updateHealth();
  } else {
    healthTimer_->stop();
  }
}

void RadioPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Refreshes before the timer starts, so the page doesn't show old values for the first interval.
  updateHealth();
  // The null test lets a show event arrive before the timer exists. A timer already running is
  // left alone, since start() would begin its interval again.
  if (healthTimer_ && !healthTimer_->isActive()) healthTimer_->start();
}

// Works in two stages. Buttons, alarm, waiting traffic, footer and the recovery row are updated
// whether or not the radio runs; then a stopped radio gets idle values and an early return, and a
// running one has its audio, PTT, test and level state read. It doesn't check visibility itself;
// healthTick does that.
void RadioPage::updateHealth() {
  if (!engine_) return;
  const bool running = engine_->running();
  stopTxButton_->setEnabled(running);
  axPresenceButton_->setEnabled(engine_->presenceAnnounceAvailable(nullptr));
  const bool alarm = engine_->pttAlarmActive();
  // Equal values mean the button is in the wrong state: hidden with an alarm (true and true) shows
  // it, shown without one (false and false) hides it. Otherwise nothing is touched.
  if (clearAlarmButton_->isHidden() == alarm) clearAlarmButton_->setVisible(alarm);
  if (footerAlarmButton_->isHidden() == alarm) footerAlarmButton_->setVisible(alarm);
  // Unforced, so updateWaiting limits itself to about one engine query a second, however often
  // this refresh runs.
  updateWaiting(false);
  updateFooterStrip();
  updateAxServicePolicy();
  updateRxEmphasisNote();
  updateRigHealth();
  // Frames waiting for the slower second HX48 decode, while HX48 listens.
  const std::optional<std::uint64_t> pending = engine_->hx48RecoveryJobsPending();
  // has_value() asks whether there is a count, not whether it is above zero: a count of 0 still
  // shows the row. The row also stays for a count that remains after the configuration has moved
  // away from HX48.
  const bool recoveryShown = pending.has_value() || engine_->runningConfig().technology == RadioTechnology::Hx48;
  if (recoveryShown != recoveryRowShown_) {
    recoveryRowShown_ = recoveryShown;
    liveForm_->setRowVisible(recovery_, recoveryShown);
  }
  const Hx48RecoveryStatusLabel recovery = hx48_recovery_status(pending);
  setTextIfChanged(recovery_, recovery.text);
  setStyleIfChanged(recovery_, recovery.color.isEmpty() ? QString() : QStringLiteral("color:%1").arg(recovery.color));
  // Each live widget gets an idle value here because the return below skips the code that would
  // otherwise overwrite the last running state.
  if (!running) {
    setTextIfChanged(audioPath_, lastStartRefusal_.isEmpty() ? tr("Stopped.") : tr("Stopped.\n%1").arg(lastStartRefusal_));
    setStyleIfChanged(audioPath_, QString());
    setTextIfChanged(pttState_, tr("—"));
    setStyleIfChanged(pttState_, QString());
    setTextIfChanged(dropouts_, tr("—"));
    setStyleIfChanged(dropouts_, QString());
    show_rx_level(rxLevelMeter_, RxAudioArrival::NotRunning, -120.0);
    txPeakMeter_->setValue(txPeakMeter_->minimum());
    setButton(tuneButton_, false, engine_->tuning() ? tr("Stop tuning") : tr("Tune"));
    // The page keys the chosen line itself, or plays the tone on VOX.
    setButton(pttTestButton_, true,
              directPttTest_ && directPttTest_->running() ? tr("Stop test") : tr("Test PTT"));
    setChangedToolTip(pttTestButton_, pttTestButton_->property("plainToolTip").toString());
    setButton(deviationButton_, false, tr("Deviation test"));
    setTextIfChanged(tuneHint_, tr("Start the radio to set your transmit level."));
    setStyleIfChanged(tuneHint_, QStringLiteral("color:#8a97a5"));
    return;
  }
  // Read once and used again for the dropouts at the end, so both rows describe the same moment.
  const platform::AudioStreamHealth health = engine_->audioHealth();
  const RxAudioArrival arrival = engine_->rxAudioArrival();
  // A stopped stream is tested first. Otherwise missing input could be blamed on the input device
  // when no stream is running at all.
  if (!health.running) {
    setTextIfChanged(audioPath_, tr("Stream is not running."));
    setStyleIfChanged(audioPath_, QString());
  } else if (arrival == RxAudioArrival::NoAudio) {
    setTextIfChanged(audioPath_, rx_no_audio_status_lines(engine_->rxInputDeviceName()));
    setStyleIfChanged(audioPath_, QStringLiteral("color:#e05c5c"));
  } else {
    setTextIfChanged(audioPath_, tr("Running at %1 Hz\n%2")
                                     .arg(health.sample_rate_hz)
                                     .arg(health.has_output ? tr("transmit and receive") : tr("receive only")));
    setStyleIfChanged(audioPath_, QString());
  }
  QString ptt = engine_->pttDescription();
  QString pttStyle = QStringLiteral("color:#8a97a5");
  const bool ready = engine_->pttReady();
  // The alarm outranks the rest: while the release is unconfirmed, a line saying "idle" would
  // claim something the program doesn't know. Held transmitters come before keyed for the wording,
  // while the amber colour below still follows pttKeyed.
  if (alarm) {
    ptt += tr("\nSTATE UNKNOWN - check the radio");
  } else if (ready) {
    if (engine_->transmittersHeld()) {
      ptt += tr("\ntransmit stopped by the operator");
    } else if (engine_->pttKeyed()) {
      ptt += tr("\nKEYED");
    } else {
      ptt += tr("\nidle");
    }
  } else {
    const QString error = engine_->pttError();
    ptt += tr("\nUNAVAILABLE: %1").arg(error.isEmpty() ? tr("cannot key") : error);
  }
  if (!ready) {
    pttStyle = QStringLiteral("color:#e05c5c");
  } else if (engine_->pttKeyed()) {
    pttStyle = QStringLiteral("color:#e0a23c");
  }
  setTextIfChanged(pttState_, ptt);
  setStyleIfChanged(pttState_, pttStyle);
  show_rx_level(rxLevelMeter_, arrival, engine_->rxLevelDbfs());

  setChangedToolTip(pttTestButton_, pttTestButton_->property("plainToolTip").toString());
  const bool tuning = engine_->tuning();
  const bool testing = engine_->transmitTestActive();
  const bool pttTest = testing && engine_->transmitTestKind() == TransmitTestKind::ptt;
  const int kind = engine_->primaryKind();
  // Each branch sets all three buttons, so nothing is left over from the previous state. A running
  // test is matched first and keeps only its own button enabled, as the stop button. With no test
  // and no tuning, kind 2 gives Tune off, Test PTT on and Deviation test on; kind 3 leaves only
  // Test PTT on.
  if (testing && pttTest) {
    setButton(tuneButton_, false, tr("Tune"));
    setButton(pttTestButton_, true, tr("Stop test"));
    setButton(deviationButton_, false, tr("Deviation test"));
  } else if (testing) {
    setButton(tuneButton_, false, tr("Tune"));
    setButton(pttTestButton_, false, tr("Test PTT"));
    setButton(deviationButton_, true, tr("Stop test"));
  } else if (kind != 1) {
    setButton(tuneButton_, false, tr("Tune"));
    setButton(pttTestButton_, !tuning, tr("Test PTT"));
    setButton(deviationButton_, (kind == 2 || kind == 4) && !tuning, tr("Deviation test"));
  } else if (tuning) {
    setButton(tuneButton_, true, tr("Stop tuning"));
    setButton(pttTestButton_, false, tr("Test PTT"));
    setButton(deviationButton_, false, tr("Deviation test"));
  } else {
    // This blocks Tune alone. Test PTT stays enabled even when PTT isn't ready.
    const bool blocked = !ready || engine_->pttKeyed() || engine_->transmittersHeld();
    setButton(tuneButton_, !blocked, tr("Tune"));
    setButton(pttTestButton_, true, tr("Test PTT"));
    setButton(deviationButton_, false, tr("Deviation test"));
  }
  // Rounds to whole dB and then pins the value to the meter's range: -12.4 becomes -12, and a
  // reading under the minimum shows as the minimum.
  txPeakMeter_->setValue(std::clamp(static_cast<int>(std::lround(engine_->txLevelDbfs())), txPeakMeter_->minimum(),
                                    txPeakMeter_->maximum()));
  // The first match wins, so clipping hides the test and tuning hints until it clears. A PTT test
  // has no hint of its own here and falls through to the later branches.
  if (engine_->txClippingSeen()) {
    setTextIfChanged(tuneHint_, tr("Clipping — the transmit audio is hitting full scale. Pull the drive back until this "
                                   "clears, then set the rest of the level with your radio's own gain."));
    setStyleIfChanged(tuneHint_, QStringLiteral("color:#e05c5c"));
  } else if (testing && !pttTest) {
    setTextIfChanged(tuneHint_, engine_->transmitTestText());
    setStyleIfChanged(tuneHint_, QStringLiteral("color:#e0a23c"));
  } else if (tuning) {
    setTextIfChanged(tuneHint_, tr("Tuning. On SSB, raise the drive until there is little or no ALC; on FM, until the "
                                   "deviation is normal. The tone stops by itself after %1 seconds.")
                                    .arg(60));
    setStyleIfChanged(tuneHint_, QStringLiteral("color:#e0a23c"));
  } else {
    const RadioTechnology technology = engine_->runningConfig().technology;
    // Only FSQ without a ready PTT gets the keying message; the other waveforms get their level
    // hint whatever the PTT state.
    setTextIfChanged(tuneHint_, technology != RadioTechnology::Fsq || ready
                                    ? txLevelHint(technology)
                                    : tr("Tune needs a working PTT — fix the keying on this tab first."));
    setStyleIfChanged(tuneHint_, QStringLiteral("color:#8a97a5"));
  }

  // The order matches %1 to %5 in the text below, so a counter moved here moves in the message
  // too. With rx_overruns at 2 and the rest at 0, the row reads "receive: 0 samples, 2 events" in
  // amber.
  const std::uint64_t counts[] = {health.rx_dropped_samples, health.rx_overruns, health.tx_underruns,
                                  health.input_overflows, health.output_underflows};
  const bool any = std::any_of(std::begin(counts), std::end(counts), [](std::uint64_t c) { return c != 0; });
  if (any) {
    setTextIfChanged(dropouts_, tr("receive: %1 samples, %2 events\ntransmit underruns: %3\ndevice: in %4 / out %5")
                                    .arg(counts[0])
                                    .arg(counts[1])
                                    .arg(counts[2])
                                    .arg(counts[3])
                                    .arg(counts[4]));
    setStyleIfChanged(dropouts_, QStringLiteral("color:#e0a23c"));
  } else {
    setTextIfChanged(dropouts_, tr("receive: 0 samples, 0 events\ntransmit underruns: 0\ndevice: in 0 / out 0\nthe "
                                   "audio path is keeping up"));
    setStyleIfChanged(dropouts_, QStringLiteral("color:#3fb96f"));
  }
}

// Copes with a null engine_, unlike most of the refresh. A running radio is described by its
// running configuration, so a changed but not yet applied selection doesn't show; a stopped one is
// described by the selection.
void RadioPage::updateFooterStrip() {
  const bool running = engine_ && engine_->running();
  const RadioTechnology technology = running ? engine_->runningConfig().technology : selectedTechnology();
  const Ax25LinkKind kind = running ? engine_->runningConfig().linkKind : selectedLinkKind();
  const Ax25LinkRequirements needs = ax25_link_requirements(technology, kind);
  const bool alarm = engine_ && engine_->pttAlarmActive();
  QStringList parts;
  if (alarm) {
    parts << QStringLiteral("<span style=\"color:#e05c5c\"><b>%1</b></span>").arg(tr("⚠ PTT release not confirmed"));
  }
  // A link that needs neither sound devices nor keying has no audio or PTT readings to show, so
  // this case comes before the running one.
  if (!needs.audio_devices && !needs.ptt_keying) {
    parts << (running ? tr("Running") : tr("Stopped")) << tr("KISS TNC · TNC keys");
  } else if (running) {
    const platform::AudioStreamHealth health = engine_->audioHealth();
    const RxAudioArrival arrival = engine_->rxAudioArrival();
    if (!health.running) {
      parts << red(tr("audio stream not running"));
    } else if (arrival == RxAudioArrival::NoAudio) {
      parts << red(tr("no input audio"));
    } else {
      parts << tr("Audio %1 Hz").arg(health.sample_rate_hz);
    }
    // The alarm already leads the strip as its first part, so a second PTT entry that might say
    // "idle" is left out.
    if (!alarm) {
      if (engine_->pttReady()) {
        parts << (engine_->pttKeyed() ? tr("PTT keyed") : tr("PTT idle"));
      } else {
        parts << red(tr("PTT unavailable"));
      }
    }
    parts << (arrival == RxAudioArrival::NoAudio ? tr("RX no audio")
                                                 : tr("RX %1 dBFS").arg(std::lround(engine_->rxLevelDbfs())));
    // Adds up events only. rx_dropped_samples is left out because it counts samples: 480 samples
    // lost in 2 overruns plus 1 underrun reads "dropouts 3", not 483.
    parts << tr("dropouts %1").arg(health.rx_overruns + health.tx_underruns + health.input_overflows +
                                   health.output_underflows);
  } else {
    // Takes the part before the first dash separator, so an entry "A — B" gives "A"; an entry
    // without one is used whole.
    const QString method = keyingCombo_->currentText().section(QStringLiteral(" — "), 0, 0);
    parts << tr("Stopped") << tr("PTT %1").arg(method) << tr("RX —") << tr("dropouts —");
  }
  // Reserves the alarm button's height even while it is hidden, so the row doesn't jump when the
  // alarm appears. The hint is read each time, so it follows a change of font.
  const int height = footerAlarmButton_->sizeHint().height();
  if (statusStrip_->minimumHeight() != height) statusStrip_->setMinimumHeight(height);
  const QString text = parts.join(QStringLiteral(" · "));
  if (statusStrip_->text() != text) {
    statusStrip_->setText(text);
    // Static, so the pattern is compiled once and not for each new text.
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    // The tooltip gets the words without markup: a red "no input audio" span becomes just "no
    // input audio". remove() edits in place, hence the copy of the const text.
    statusStrip_->setToolTip(QString(text).remove(tags));
  }
}

void RadioPage::updateWaiting(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // force passes both the visibility test and the one-second limit. With ticks 200 ms apart, a
  // refresh at 0 ms makes those at 200 to 800 ms return here. The steady clock keeps a change of
  // system time from stretching or skipping the wait.
  if (!force && (!isVisible() || now - lastWaitingRefresh_ < std::chrono::seconds(1))) return;
  lastWaitingRefresh_ = now;
  const bool running = engine_ && engine_->running();
  // A stopped or null engine gives an empty list, which by itself disables both buttons and hides
  // the strip below.
  const std::vector<WaitingItem> items = running ? engine_->waitingTraffic(true) : std::vector<WaitingItem>();
  setTextIfChanged(waitingToSend_, running ? waiting_summary_text(items) : tr("—"));
  waitingReviewButton_->setEnabled(!items.empty());
  // Stricter than Review, which needs just one waiting item: with three items that can't be taken
  // back, Review is enabled and this button is not.
  cancelAllWaitingButton_->setEnabled(std::any_of(items.cbegin(), items.cend(), waiting_can_take_back));
  // Only the count goes into this rich-text label; station and file names stay in the plain-text
  // row above.
  const QString strip = items.empty() ? QString()
                                      : tr("Waiting to send: %1 · <a href=\"review\">Review…</a>").arg(items.size());
  setTextIfChanged(waitingStrip_, strip);
  if (waitingStrip_->isHidden() == !items.empty()) waitingStrip_->setVisible(!items.empty());
}

void RadioPage::reviewWaiting() { showWaitingTraffic(this, engine_.data(), QString()); }

void RadioPage::cancelAllWaiting() {
  const QString outcome = confirmCancelAllWaiting(this, engine_.data(), QString(), true);
  // An empty outcome leaves an earlier result on screen, with its own timer still due to hide it.
  if (!outcome.isEmpty()) {
    waitingResult_->setText(outcome);
    waitingResult_->show();
    // Each result takes a new number. If result 2 arrives while the timer of result 1 is running,
    // that timer finds 1 against 2 and does nothing, so result 2 keeps its full time.
    const std::uint64_t generation = ++waitingResultGeneration_;
    // Bound to the page; a newer result outlives this one's timer.
    QTimer::singleShot(waitingResultHideAfter_, Qt::CoarseTimer, this, [this, generation] {
      if (generation == waitingResultGeneration_) waitingResult_->hide();
    });
  }
  // Forced, so the count and buttons follow the cancel at once and not after the one-second limit.
  // It also runs when there was no outcome.
  updateWaiting(true);
}

}  // namespace tandrel::desktop
