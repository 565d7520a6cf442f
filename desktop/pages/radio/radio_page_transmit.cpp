// The Transmit tab: keying (PTT) with its serial port and test, the
// per-waveform drive, the peak meter, Tune and the deviation test, and the
// note shown instead when a KISS TNC keys the radio.

#include <QCoreApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

#include "core/hx48/receive_source.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/links/radio_technology.h"
#include "desktop/links/serial_ports.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/direct_ptt_test.h"
#include "desktop/rig/ptt_left_keyed.h"

namespace tandrel::desktop {

// A free function has no tr() of its own, so the local one names the RadioPage context to find the
// strings among the page's translations. FSQ leaves the switch and takes the Tune text at the end.
QString txLevelHint(RadioTechnology technology) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("tandrel::desktop::RadioPage", text); };
  switch (technology) {
    case RadioTechnology::Ax1200:
      return tr("Press Deviation test and set the AX1200 drive for normal deviation on a meter or a second receiver, "
                "not for loudness.");
    case RadioTechnology::Hx48:
      return tr("Press Deviation test and set the HX48 drive for normal deviation on a meter or a second receiver, not "
                "for loudness.");
    case RadioTechnology::Fsq:
      break;
  }
  return tr("Press Tune for a steady tone and set the drive: on SSB, little or no ALC; on FM, normal deviation. Not "
            "for maximum power.");
}

// Builds three cards: keying, level, and the note for a KISS TNC. "form" is pointed at a new
// layout by each makeSettingsCard() call, so rows must be added before the next card is made. The
// signals of most controls are connected later, in connectEngine() and connectSaves().
void RadioPage::buildTransmitTab() {
  QFormLayout* form = nullptr;
  pttCard_ = makeSettingsCard(tr("Transmit control (PTT)"), form, QStringLiteral("radio-ptt"));
  keyingCombo_ = new QComboBox;
  keyingCombo_->setObjectName(QStringLiteral("pttKeyingCombo"));
  // The item data, not the position, is what the rest of the page reads: 0 is VOX, 1 a serial line
  // and 2 CAT. onKeyingChanged() and startDirectPttTest() test for these numbers.
  keyingCombo_->addItem(tr("VOX — the radio keys on audio"), 0);
  keyingCombo_->addItem(tr("Serial line — RTS/DTR (DigiRig, most interfaces)"), 1);
  keyingCombo_->addItem(tr("CAT — the rig control link keys the radio"), 2);
  keyingCombo_->setToolTip(
      tr("VOX keys on transmitted audio, a serial line keys on RTS or DTR, and CAT keys over the same link that reads "
         "the radio.\n\nCAT keying is slower than a control line — the key-up lead is raised to suit — and it is the "
         "right choice when your interface has only one serial device and the rig control software already owns it."));
  form->addRow(tr("Keying"), keyingCombo_);
  rigAdvice_ = makeCardNote(QStringLiteral("hintLabel"));
  rigAdvice_->hide();
  form->addRow(rigAdvice_);
  pttSerialBlock_ = new QWidget;
  QFormLayout* serialForm = blockForm(pttSerialBlock_);
  auto* portBox = new QHBoxLayout;
  pttSerialPort_ = new QComboBox;
  pttSerialPort_->setObjectName(QStringLiteral("pttSerialPort"));
  // Editable so that a port which is not in the list can be typed; currentPttPort() tells the two
  // cases apart.
  pttSerialPort_->setEditable(true);
  pttSerialPort_->setMinimumWidth(220);
  portBox->addWidget(pttSerialPort_, 1);
  auto* rescan = new QPushButton(tr("Rescan"));
  connect(rescan, &QPushButton::clicked, this, &RadioPage::refreshPorts);
  portBox->addWidget(rescan);
  serialForm->addRow(tr("Serial port"), portBox);
  // A new combo box stands on its first item, here VOX, which needs no port. onKeyingChanged()
  // shows the block when the serial line is chosen.
  pttSerialBlock_->hide();
  form->addRow(pttSerialBlock_);
  auto* testBox = new QHBoxLayout;
  pttTestButton_ = new QPushButton(tr("Test PTT"));
  pttTestButton_->setObjectName(QStringLiteral("pttTestButton"));
  // The three test buttons start disabled and wait for the page to enable them.
  pttTestButton_->setEnabled(false);
  pttTestButton_->setToolTip(tr("Keys the radio for %1 s with no audio and says what happened. On VOX it sends a short "
                                "tone instead. Use a dummy load or a clear frequency.")
                                 .arg(1.5, 0, 'f', 1));
  // The health refresh adds why the button is held, to this.
  pttTestButton_->setProperty("plainToolTip", pttTestButton_->toolTip());
  testBox->addWidget(pttTestButton_);
  testBox->addStretch(1);
  form->addRow(testBox);
  pttTestResult_ = makeCardNote(QStringLiteral("pttTestResult"));
  form->addRow(pttTestResult_);
  moreKeying_ = new RadioMoreOptions(QStringLiteral("moreOptionsKeying"), tr("Keying"));
  pttLine_ = new QComboBox;
  // startDirectPttTest() turns this number into the two line flags: 0 gives RTS, 1 gives DTR and 2
  // gives both.
  pttLine_->addItem(tr("RTS (DigiRig and most interfaces)"), 0);
  pttLine_->addItem(tr("DTR"), 1);
  pttLine_->addItem(tr("Both RTS and DTR"), 2);
  moreKeying_->addRow(tr("Control line"), pttLine_, tr("control line"));
  pttInvert_ = new QComboBox;
  pttInvert_->addItem(tr("Inverted (keys on a low line)"), true);
  pttInvert_->addItem(tr("Normal (keys on a high line)"), false);
  // The inverted entry is listed first, so the normal polarity has to be selected explicitly.
  pttInvert_->setCurrentIndex(1);
  moreKeying_->addRow(tr("Polarity"), pttInvert_, tr("polarity"));
  pttLead_ = new QSpinBox;
  pttLead_->setRange(0, 2000);
  pttLead_->setSuffix(tr(" ms"));
  // This default is too short for CAT, and onKeyingChanged() raises it to 300 ms when CAT is
  // chosen.
  pttLead_->setValue(100);
  pttLead_->setToolTip(tr("How long the radio is keyed before audio starts. Enough for the rig's relay to settle — 100 "
                          "ms suits most, more for an amplifier."));
  moreKeying_->addRow(tr("Key-up lead"), pttLead_, tr("key-up lead"));
  pttTail_ = new QSpinBox;
  pttTail_->setRange(0, 2000);
  pttTail_->setSuffix(tr(" ms"));
  pttTail_->setValue(100);
  pttTail_->setToolTip(
      tr("How long the radio stays keyed after the last audio, so the tail of a transmission is not clipped."));
  moreKeying_->addRow(tr("Key-down tail"), pttTail_, tr("key-down tail"));
  form->addRow(moreKeying_);
  tabLayouts_[Transmit]->addWidget(pttCard_);

  levelCard_ = makeSettingsCard(tr("Transmit level"), form, QStringLiteral("radio-ptt"));
  // QT_TR_NOOP only marks the texts for translation; tr() looks them up in the loop. The three
  // arrays run in step and in the order of RadioTechnology, because the index is later cast to
  // that enum.
  const char* rowTexts[] = {QT_TR_NOOP("FSQ drive"), QT_TR_NOOP("AX1200 drive"), QT_TR_NOOP("HX48 drive")};
  const char* names[] = {"txDriveFsq", "txDriveAx1200", "txDriveHx48"};
  const QString tips[] = {
      tr("How far the FSQ audio sent to the radio is turned down from full scale. FSQ usually runs on an SSB radio: set "
         "it with Tune while watching the rig's ALC — back off until ALC barely moves, then leave it there."),
      tr("How far the AX1200 audio sent to the radio is turned down from full scale. AX1200 usually runs on an FM "
         "radio, where the audio level sets the deviation: too much splatters and distorts, too little is not decoded. "
         "Set it with Deviation test, against a deviation meter or a second receiver."),
      tr("How far the HX48 audio sent to the radio is turned down from full scale. HX48 usually runs on an FM radio, "
         "where the audio level sets the deviation. This applies on top of the HX48 transmit level on the HX48 card, "
         "which sets the modem's own output amplitude before any drive is taken off.")};
  const QString answersTip = tr("\n\nAnswers a waveform sends while another one is selected go out at that waveform's "
                                "own level, never the selected one's.");
  for (std::size_t i = 0; i < 3; ++i) {
    auto* label = new QLabel(tr(rowTexts[i]));
    label->setToolTip(tips[i] + answersTip);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName(QStringLiteral("%1Slider").arg(QLatin1String(names[i])));
    // The value is attenuation in dB, so 0 is full scale and 45 the quietest. The inverted
    // appearance puts 0 at the right-hand end, and dragging right still makes the signal louder.
    slider->setRange(0, 45);
    slider->setInvertedAppearance(true);
    slider->setMinimumWidth(220);
    slider->setAccessibleName(tr(rowTexts[i]));
    slider->setToolTip(tips[i] + answersTip);
    auto* value = new QLabel;
    value->setObjectName(QStringLiteral("%1Value").arg(QLatin1String(names[i])));
    // Room is kept for the words "full scale", so the slider does not change width when the text
    // switches between them and a dB figure.
    value->setMinimumWidth(value->fontMetrics().horizontalAdvance(tr("full scale")) + 4);
    auto* box = new QHBoxLayout;
    box->addWidget(slider, 1);
    box->addWidget(value, 0);
    form->addRow(label, box);
    // Kept by index for applyDrive(), updateDriveRows() and the connections made in
    // connectEngine().
    driveSliders_[i] = slider;
    driveValues_[i] = value;
    driveLabels_[i] = label;
  }
  driveNote_ = makeCardNote(QStringLiteral("txDriveNote"));
  driveNote_->setStyleSheet(QStringLiteral("color:#8a97a5"));
  form->addRow(driveNote_);
  txPeakMeter_ = new QProgressBar;
  txPeakMeter_->setObjectName(QStringLiteral("txPeakMeter"));
  // Whole dB below full scale; the bar starts empty at -60.
  txPeakMeter_->setRange(-60, 0);
  txPeakMeter_->setValue(-60);
  txPeakMeter_->setFormat(tr("%v dBFS peak"));
  txPeakMeter_->setTextVisible(true);
  txPeakMeter_->setMinimumWidth(260);
  form->addRow(tr("Peak"), txPeakMeter_);
  auto* tuneBox = new QHBoxLayout;
  tuneButton_ = new QPushButton(tr("Tune"));
  tuneButton_->setObjectName(QStringLiteral("dangerButton"));
  tuneButton_->setEnabled(false);
  tuneButton_->setToolTip(tr("Key the radio on a steady tone so you can set drive against a real meter. This puts a "
                             "carrier on the air — make sure you are on a dummy load or a clear frequency. Stops by "
                             "itself after %1 seconds.")
                              .arg(60));
  deviationButton_ = new QPushButton(tr("Deviation test"));
  deviationButton_->setObjectName(QStringLiteral("deviationTestButton"));
  deviationButton_->setEnabled(false);
  deviationButton_->setToolTip(tr("Sends the selected waveform's own tones for %1 s at its drive level, so you can set "
                                  "the deviation on a meter or a second receiver. Use a dummy load or a clear frequency.")
                                   .arg(10));
  tuneBox->addWidget(tuneButton_);
  tuneBox->addWidget(deviationButton_);
  tuneBox->addStretch(1);
  form->addRow(tuneBox);
  tuneHint_ = makeCardNote(QString());
  form->addRow(tuneHint_);
  deviationResult_ = makeCardNote(QStringLiteral("deviationTestResult"));
  form->addRow(deviationResult_);
  moreHxTransmit_ = new RadioMoreOptions(QStringLiteral("moreOptionsHx48Transmit"), tr("HX48 transmit"));
  // The HX48 controls are made elsewhere and may not exist. The first one stands for all three, so
  // they have to be created together, and before this tab is built.
  if (hxTurnaround_) {
    moreHxTransmit_->addRow(tr("Transmit turnaround"), hxTurnaround_, tr("transmit turnaround"));
    moreHxTransmit_->addRow(tr("HX48 transmit level"), hxLevel_, tr("HX48 transmit level"));
    moreHxTransmit_->addRow(tr("VOX audio lead"), hxVoxLead_, tr("VOX audio lead"));
  }
  form->addRow(moreHxTransmit_);
  tabLayouts_[Transmit]->addWidget(levelCard_);

  kissTransmitNote_ = makeSettingsCard(tr("Transmit"), form, QStringLiteral("radio-ptt"));
  kissTransmitNote_->setObjectName(QStringLiteral("kissTransmitNote"));
  QLabel* kissNote = makeCardNote(QStringLiteral("cardNote"),
                                  tr("The TNC keys the radio and sets its level; nothing to set here. The link, port "
                                     "and timing are on the Setup tab."));
  form->addRow(kissNote);
  auto* goBox = new QHBoxLayout;
  auto* goSetup = new QPushButton(tr("Go to Setup"));
  connect(goSetup, &QPushButton::clicked, this, [this] { showTab(Setup); });
  goBox->addWidget(goSetup);
  goBox->addStretch(1);
  form->addRow(goBox);
  tabLayouts_[Transmit]->addWidget(kissTransmitNote_);
}

// An editable combo box can keep its index while the user types over the text, so the index is
// trusted only if the text still equals that item's. Picking "COM3 — USB Serial" returns the
// stored "COM3"; typing " COM7 " returns "COM7".
QString RadioPage::currentPttPort() const {
  const int at = pttSerialPort_->currentIndex();
  if (at >= 0 && pttSerialPort_->currentText() == pttSerialPort_->itemText(at)) {
    const QString data = pttSerialPort_->itemData(at).toString();
    if (!data.isEmpty()) return data;
  }
  return pttSerialPort_->currentText().trimmed();
}

// Lists the ports afresh without losing the user's choice, even if that port is unplugged at the
// moment.
void RadioPage::refreshPorts() {
  const QString remembered = currentPttPort();
  // Clearing and refilling the box changes its text several times. Unblocked, each change would
  // reach persistChoices() and could save an empty or wrong port over the chosen one.
  const QSignalBlocker blocker(pttSerialPort_);
  pttSerialPort_->clear();
  for (const SerialPortChoice& choice : list_serial_port_choices()) {
    pttSerialPort_->addItem(
        choice.description.isEmpty() ? choice.name : QStringLiteral("%1 — %2").arg(choice.name, choice.description),
        choice.name);
  }
  if (!remembered.isEmpty()) {
    // The port name is tried first, then the shown text. A name found in neither goes back into
    // the edit field, so a device that returns later is still the one chosen.
    int at = pttSerialPort_->findData(remembered);
    if (at < 0) at = pttSerialPort_->findText(remembered);
    if (at >= 0) {
      pttSerialPort_->setCurrentIndex(at);
    } else {
      pttSerialPort_->setEditText(remembered);
    }
  } else if (pttSerialPort_->count() > 0) {
    // With nothing remembered the first port found is shown. Signals are still blocked, so this
    // alone does not save it.
    pttSerialPort_->setCurrentIndex(0);
  }
}

// Brings the dependent controls into line with the keying before saving, so that the save holds
// the adjusted lead as well.
void RadioPage::onKeyingChanged() {
  const int keying = keyingCombo_->currentData().toInt();
  pttSerialBlock_->setVisible(keying == 1);
  // Raises a short lead but leaves a longer one: 100 becomes 300, 500 stays. Going back to another
  // keying does not lower it again.
  if (keying == 2 && pttLead_->value() < 300) pttLead_->setValue(300);
  // The extra audio lead applies to VOX keying alone, and the control may not exist.
  if (hxVoxLead_) hxVoxLead_->setEnabled(keying == 0);
  updateRigAdvice();
  updateMoreOptions();
  persistChoices();
}

// Takes attenuation as a positive number and shows it with a minus sign: 12 reads "−12 dB" and 0
// reads "full scale". The label is updated even without an engine.
void RadioPage::applyDrive(RadioTechnology waveform, int dB) {
  // The cast goes through int, so RadioTechnology and ReceiveSource must give the same waveform
  // the same number, or the drive would land on another one.
  if (engine_) engine_->setTxAttenuationDb(static_cast<ReceiveSource>(static_cast<int>(waveform)), dB);
  QLabel* value = driveValues_[static_cast<std::size_t>(waveform)];
  value->setText(dB == 0 ? tr("full scale") : QStringLiteral("\u2212%1 dB").arg(dB));
}

// Marks the selected waveform's row in bold and words the note to match, naming Tune for FSQ and
// Deviation test for the other two.
void RadioPage::updateDriveRows() {
  const RadioTechnology selected = selectedTechnology();
  for (std::size_t i = 0; i < 3; ++i) {
    const QString style = static_cast<int>(i) == static_cast<int>(selected) ? QStringLiteral("font-weight:600") : QString();
    // Setting a style sheet makes Qt restyle the widget even if the text is the same, so it is set
    // only on a change.
    if (driveLabels_[i]->styleSheet() != style) driveLabels_[i]->setStyleSheet(style);
  }
  const QString label = radioTechnologyLabel(selected);
  driveNote_->setText(selected == RadioTechnology::Fsq
                          ? tr("%1 is selected: what you type, and Tune, go out at %1 drive. The other two are the "
                               "levels their receivers answer at (Receive › Multi-receive).")
                                .arg(label)
                          : tr("%1 is selected: what you type, and Deviation test, go out at %1 drive. The other two "
                               "are the levels their receivers answer at (Receive › Multi-receive).")
                                .arg(label));
}

// The button's wording is not touched here. It follows the tuningChanged signal, so it also turns
// back when the tone ends without a click.
void RadioPage::toggleTune() {
  if (!engine_) return;
  if (engine_->tuning()) {
    engine_->stopTune();
  } else {
    engine_->startTune();
  }
}

// A second press stops what the first one started. The PTT test has two routes, the page's own
// DirectPttTest for a stopped radio and the engine for a running one; the deviation test goes
// through the engine in either case.
void RadioPage::toggleTransmitTest(int kind) {
  if (!engine_) return;
  // A stopped radio holds no line: the page keys the chosen one itself.
  if (kind == 0 && directPttTest_ && (directPttTest_->running() || !engine_->running())) {
    if (directPttTest_->running()) {
      directPttTest_->stop();
    } else {
      startDirectPttTest();
    }
    // Starting or stopping here sends no transmitTestChanged signal, so the refresh is asked for
    // directly.
    updateHealth();
    return;
  }
  // The kind of the active test is not compared, so either button stops whichever test is running.
  if (engine_->transmitTestActive()) {
    engine_->stopTransmitTest();
  } else {
    engine_->startTransmitTest(static_cast<TransmitTestKind>(kind));
  }
}

// Checks what could make keying fail or be unwise, gathers a plan from the page's present choices,
// saved or not, and hands it to DirectPttTest. Each refusal is shown in the test's result label.
// The caller has already made sure that engine_ and directPttTest_ exist.
void RadioPage::startDirectPttTest() {
  const QString identity = identityRefusal(nullptr);
  if (!identity.isEmpty()) {
    showTestResult(pttTestResult_, static_cast<int>(TransmitTestOutcome::refused), identity);
    return;
  }
  // While the alarm stands the transmitter's state is unknown, so no new keying is tried until the
  // user has cleared it.
  if (engine_->pttAlarmActive()) {
    showTestResult(pttTestResult_, static_cast<int>(TransmitTestOutcome::no_ptt),
                   tr("PTT state unknown: check the radio, then clear the PTT alarm."));
    return;
  }
  DirectPttTestPlan plan;
  plan.mode = keyingCombo_->currentData().toInt();
  plan.serial.port_name = currentPttPort().toStdString();
  const int line = pttLine_->currentData().toInt();
  plan.serial.use_rts = line == 0 || line == 2;
  plan.serial.use_dtr = line == 1 || line == 2;
  plan.serial.invert = pttInvert_->currentData().toBool();
  const int backend = rigBackendCombo_->currentData().toInt();
  plan.catBackend = backend == 1 ? RigBackend::flrig : backend == 2 ? RigBackend::rigctld : RigBackend::none;
  // An empty host field leaves the plan's own default in place.
  if (!rigHost_->text().trimmed().isEmpty()) plan.catHost = rigHost_->text().trimmed();
  plan.catPort = static_cast<std::uint16_t>(rigPort_->value());
  if (plan.mode == 0) {
    // VOX keys by sound, so it needs a real output. The two special values get separate texts,
    // because one was chosen by the user and the other is a device to plug in.
    const int output = outputCombo_->currentData().toInt();
    if (output == kAudioNoOutput || output == kAudioNotConnected) {
      showTestResult(pttTestResult_, static_cast<int>(TransmitTestOutcome::refused),
                     output == kAudioNoOutput
                         ? tr("Receive only is chosen as the audio output, so nothing is transmitted. Choose an "
                              "output on the Setup tab to test VOX.")
                         : tr("The audio output chosen on the Setup tab is not connected: plug it in, or choose "
                              "another."));
      return;
    }
    plan.outputDevice = output;
    plan.outputName = outputCombo_->currentText();
    // The selected waveform's drive, as the tone of a running radio's test.
    const auto waveform = static_cast<std::size_t>(selectedTechnology());
    // Turns the slider's attenuation in dB into an amplitude factor: 0 gives 1.0, 6 gives about
    // 0.5, 20 gives 0.1 and the lowest setting, 45, about 0.006.
    plan.toneLevel = static_cast<float>(std::pow(10.0, -driveSliders_[waveform]->value() / 20.0));
  } else if (plan.mode == 1 && plan.serial.port_name.empty()) {
    showTestResult(pttTestResult_, static_cast<int>(TransmitTestOutcome::no_ptt),
                   tr("No working PTT: choose a serial port."));
    return;
  }
  plan.markerPath = pttKeyedMarkerPath(paths::profileDir());
  // When start() declines, the label is left alone, so "running" is not shown for a test that
  // never began. Once it runs, the finished handler in connectEngine() replaces this text with the
  // outcome.
  if (!directPttTest_->start(plan)) return;
  const TransmitTestKeying keying = plan.mode == 0 ? TransmitTestKeying::vox : TransmitTestKeying::serial;
  showTestResult(pttTestResult_, static_cast<int>(TransmitTestOutcome::running),
                 transmit_test_result_text(TransmitTestKind::ptt, keying, TransmitTestOutcome::running, QString()));
}

// The colour goes by the number of the TransmitTestOutcome: 1, running, is amber, 2 to 5 green, 6
// to 8 red, and the rest grey. Adding or moving a value in that enum means checking these ranges.
void RadioPage::showTestResult(QLabel* target, int outcome, const QString& text) {
  const char* colour = "#8a97a5";
  if (outcome == 1) {
    colour = "#e0a23c";
  } else if (outcome >= 2 && outcome <= 5) {
    colour = "#3fb96f";
  } else if (outcome >= 6 && outcome <= 8) {
    colour = "#e05c5c";
  }
  target->setText(text);
  target->setStyleSheet(QStringLiteral("color:%1").arg(QLatin1String(colour)));
}

// Called on each transmitTestChanged for tests run by the engine; a direct PTT test reports
// through its own finished handler instead.
void RadioPage::showTransmitTestResult() {
  if (!engine_) return;
  const int kind = static_cast<int>(engine_->transmitTestKind());
  const int outcome = static_cast<int>(engine_->transmitTestOutcome());
  QLabel* target = kind == 1 ? deviationResult_ : pttTestResult_;
  QLabel* other = kind == 1 ? pttTestResult_ : deviationResult_;
  // The other test's label is emptied, so an old result does not stand beside the new one.
  other->clear();
  // A deviation test that is still running shows no text here, while a running PTT test does. Once
  // it ends, both show the engine's text.
  showTestResult(target, outcome, outcome == 1 && kind == 1 ? QString() : engine_->transmitTestText());
}

}  // namespace tandrel::desktop
