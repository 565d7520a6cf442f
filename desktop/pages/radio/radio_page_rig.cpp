// The Rig control tab: the CAT backend, its address and polling, what the
// rig service reads, setting the radio's mode, and the keying advice that
// depends on the backend.

#include <QCoreApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <cmath>

#include "core/rig/rig_controller.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"

namespace tandrel::desktop {

namespace {

// Builds the Rig control tab and shows on it what the engine's rig snapshot reports. Choosing a
// backend adjusts the port, the keying advice and the visible options, then saves; a refresh
// copies link state, frequency, mode and meters into labels and refills the mode and width lists
// when the radio's capabilities change. Setting a mode goes the other way, from those lists to the
// engine. The two small label helpers write only when something differs, so repeated refreshes
// leave unchanged labels and style sheets alone. The tab must be built before the backend handler
// runs.
void setStyled(QLabel* label, const QString& text, const QString& colour) {
  if (label->text() != text) label->setText(text);
  const QString style = QStringLiteral("color:%1").arg(colour);
  if (label->styleSheet() != style) label->setStyleSheet(style);
}

void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

}  // namespace

// Turns the readings that are present into one line, leaving out the absent ones, and gives a dash
// if there are none. It is a free function, so the local tr names the RadioPage context itself to
// find the same translations.
QString rigMetersText(const RigState& state, const RigCapabilities& capabilities) {
  const auto tr = [](const char* text) { return QCoreApplication::translate("tandrel::desktop::RadioPage", text); };
  QStringList meters;
  if (state.signal_db) {
    const int db = *state.signal_db;
    if (db < 0) {
      // The reading is in decibels relative to S9, at 6 dB per S-unit. -12 gives floor(-2) + 9, so
      // S7. -1 gives floor(-0.17) + 9, so S8, where plain truncation would give S9. -60 gives -1,
      // which the clamp raises to S0.
      meters << QStringLiteral("S%1").arg(std::clamp(static_cast<int>(std::floor(db / 6.0)) + 9, 0, 9));
    } else if (db > 0) {
      meters << tr("S9 +%1 dB").arg(db);
    } else {
      meters << QStringLiteral("S9");
    }
  }
  // A value alone is not enough: the backend must also say it can read SWR.
  if (state.swr && capabilities.can_read_swr) meters << tr("SWR %1:1").arg(*state.swr, 0, 'f', 2);
  // Adding 0.5 before the cast rounds to the nearest whole percent: 0.456 becomes 46.1 and shows
  // as 46%.
  if (state.power_fraction) meters << tr("%1% power").arg(static_cast<int>(*state.power_fraction * 100.0 + 0.5));
  return meters.isEmpty() ? tr("—") : meters.join(QStringLiteral(" · "));
}

// Puts the backend choice and two notes on the card directly, and gathers the rest in rigDetails_,
// a block that is shown or hidden as a whole. The live labels and the mode lists start as
// placeholders until updateRigHealth fills them.
void RadioPage::buildRigTab() {
  QFormLayout* form = nullptr;
  QWidget* card = makeSettingsCard(tr("Rig control (CAT)"), form, QStringLiteral("radio-cat"));
  rigBackendCombo_ = new QComboBox;
  rigBackendCombo_->setObjectName(QStringLiteral("rigBackendCombo"));
  // The data values are cast to RigBackend in onRigBackendChanged, so they must match that enum's
  // numbers. Zero is tested throughout as no backend.
  rigBackendCombo_->addItem(tr("None — Keldrin does not talk to the radio"), 0);
  rigBackendCombo_->addItem(tr("flrig — already knows your radio, on localhost:12345"), 1);
  rigBackendCombo_->addItem(tr("Hamlib rigctld — more radios, better units, on :4532"), 2);
  form->addRow(tr("Backend"), rigBackendCombo_);
  QLabel* pointer = makeCardNote(QStringLiteral("radioBandClaimPointer"),
                                 tr("Where your radio is when Keldrin cannot read it is set on the Setup tab, under "
                                    "My radio is tuned to."));
  form->addRow(pointer);
  QLabel* hfNote = makeCardNote(QStringLiteral("cardNote"),
                                tr("What your station may send on its own on HF is set under Settings → Automatic "
                                   "traffic → Relaying → Automatic traffic on HF."));
  form->addRow(hfNote);

  rigDetails_ = new QWidget;
  QFormLayout* details = blockForm(rigDetails_);
  auto* address = new QHBoxLayout;
  address->setSpacing(8);
  rigHost_ = new QLineEdit(QStringLiteral("127.0.0.1"));
  rigHost_->setMinimumWidth(180);
  rigHost_->setToolTip(tr("Almost always this machine. A different address works if flrig or rigctld runs on another "
                          "computer on your network."));
  address->addWidget(rigHost_, 1);
  address->addWidget(new QLabel(tr("port")));
  rigPort_ = new QSpinBox;
  rigPort_->setRange(1, 65535);
  // This is one of the two port values that onRigBackendChanged regards as a default and may
  // replace.
  rigPort_->setValue(12345);
  rigPort_->setToolTip(tr("flrig's port is a preference, not a command line flag — if you moved it in flrig's setup, "
                          "change it here too."));
  address->addWidget(rigPort_);
  details->addRow(tr("Address"), address);
  rigPoll_ = new QSpinBox;
  rigPoll_->setRange(250, 10000);
  rigPoll_->setSingleStep(250);
  rigPoll_->setSuffix(tr(" ms"));
  rigPoll_->setValue(1000);
  rigPoll_->setToolTip(
      tr("How often the radio is read. Both programs serialise every client behind one lock, so faster is not free."));
  details->addRow(tr("Read every"), rigPoll_);
  rigPollWhileTx_ = new QComboBox;
  rigPollWhileTx_->addItem(tr("Keep reading (only if you know you need it)"), true);
  rigPollWhileTx_->addItem(tr("Stop reading while transmitting"), false);
  // Index 1 is the entry that stops polling during a transmission.
  rigPollWhileTx_->setCurrentIndex(1);
  rigPollWhileTx_->setToolTip(tr("FSQ's turnaround has no room to wait behind a routine S-meter read, so Keldrin goes "
                                 "quiet on the CAT link for the length of a transmission."));
  details->addRow(tr("While transmitting"), rigPollWhileTx_);
  rigLink_ = new QLabel(tr("Not running"));
  rigLink_->setObjectName(QStringLiteral("rigLinkLabel"));
  details->addRow(tr("Link"), rigLink_);
  rigFrequency_ = new QLabel(tr("—"));
  rigFrequency_->setObjectName(QStringLiteral("rigFrequencyLabel"));
  details->addRow(tr("Frequency"), rigFrequency_);
  rigMode_ = new QLabel(tr("—"));
  rigMode_->setObjectName(QStringLiteral("rigModeLabel"));
  details->addRow(tr("Mode"), rigMode_);
  rigMeters_ = new QLabel(tr("—"));
  rigMeters_->setObjectName(QStringLiteral("rigMetersLabel"));
  details->addRow(tr("Meters"), rigMeters_);
  auto* setMode = new QHBoxLayout;
  setMode->setSpacing(8);
  rigModeChoice_ = new QComboBox;
  rigModeChoice_->setMinimumWidth(140);
  rigModeChoice_->setPlaceholderText(tr("waiting for radio"));
  setMode->addWidget(rigModeChoice_, 1);
  rigWidthChoice_ = new QComboBox;
  rigWidthChoice_->setMinimumWidth(110);
  rigWidthChoice_->setPlaceholderText(tr("width"));
  setMode->addWidget(rigWidthChoice_);
  auto* send = new QPushButton(tr("Set on radio"));
  // updateRigHealth finds the button by this name and uses the result without a null check, so the
  // two strings must stay identical.
  send->setObjectName(QStringLiteral("rigSetModeButton"));
  connect(send, &QPushButton::clicked, this, &RadioPage::sendModeToRig);
  setMode->addWidget(send);
  details->addRow(tr("Set mode"), setMode);

  moreRig_ = new RadioMoreOptions(QStringLiteral("moreOptionsRig"), tr("Rig control"));
  moreRig_->form->addRow(rigDetails_);
  // The whole block is registered as one entry. onRigBackendChanged reaches it through
  // entries.front(), so it must remain the first.
  moreRig_->entries.push_back(
      {rigDetails_, nullptr, {tr("address"), tr("read every"), tr("while transmitting"), tr("live readout"), tr("set mode")}, true});
  moreRig_->refresh();
  form->addRow(moreRig_);
  tabLayouts_[Rig]->addWidget(card);
}

// Runs the consequences of a new backend in order: visibility, port, advice, then saving.
// persistChoices() comes after the port change so that the new backend is not saved with the old
// port.
void RadioPage::onRigBackendChanged() {
  const int backend = rigBackendCombo_->currentData().toInt();
  moreRig_->entries.front().visible = backend != 0;
  moreRig_->refresh();
  const int port = defaultRigPort(static_cast<RigBackend>(backend));
  // The port follows the backend only while it holds one of the two stock values. A custom port
  // such as 7000 is kept, and a backend whose default port is 0 leaves the field as it is.
  if (port != 0 && (rigPort_->value() == 12345 || rigPort_->value() == 4532)) rigPort_->setValue(port);
  updateRigAdvice();
  updateMoreOptions();
  persistChoices();
  updateBandNote();
}

// Checks the keying method against the backend. Keying 2 is CAT, which cannot work without a
// backend and gets the red text; keying 1 is serial, which may compete with a backend for the same
// port and gets the amber one. Other pairs leave the text empty, which hides the label.
void RadioPage::updateRigAdvice() {
  const int keying = keyingCombo_->currentData().toInt();
  const int backend = rigBackendCombo_->currentData().toInt();
  QString text;
  QString colour = QStringLiteral("#e0a23c");
  if (keying == 2 && backend == 0) {
    text = tr("CAT keying needs a rig control backend. Pick flrig or rigctld on the Rig control tab, or the radio will "
              "never be keyed.");
    colour = QStringLiteral("#e05c5c");
  } else if (keying == 1 && backend != 0) {
    text = tr("Rig control and serial keying both want a serial port. If your interface has only one (a DigiRig Lite, "
              "for example), the rig control software already has it and RTS keying will fail — choose CAT keying "
              "instead.");
  }
  rigAdvice_->setText(text);
  rigAdvice_->setStyleSheet(QStringLiteral("color:%1").arg(colour));
  rigAdvice_->setVisible(!text.isEmpty());
}

// Refreshes the readouts from the engine. It goes by the running configuration, not the backend
// combo, so a backend just picked on the page does not count until the engine runs with it. It
// returns early if the tab has not been built.
void RadioPage::updateRigHealth() {
  if (!rigLink_) return;
  auto* send = findChild<QPushButton*>(QStringLiteral("rigSetModeButton"));
  // The null test must come first, as the second half uses engine_. This branch clears the
  // readings but leaves the mode and width lists as they were.
  if (!engine_ || engine_->runningConfig().rigBackend == RigBackend::none) {
    setStyled(rigLink_, tr("Not configured"), QStringLiteral("#8a97a5"));
    setText(rigFrequency_, tr("—"));
    setText(rigMode_, tr("—"));
    setText(rigMeters_, tr("—"));
    send->setEnabled(false);
    return;
  }
  const RigSnapshot snapshot = engine_->rigSnapshot();
  const RigState& state = snapshot.state;
  const QString error = QString::fromStdString(state.last_error);
  // Only the connected state counts. A degraded link keeps its own message, but its frequency,
  // mode and meters show dashes even if the snapshot holds values.
  const bool connected = state.link == RigLinkState::connected;
  switch (state.link) {
    case RigLinkState::disconnected:
      setStyled(rigLink_, error.isEmpty() ? tr("Not connected") : error, QStringLiteral("#e05c5c"));
      break;
    case RigLinkState::connecting:
      setStyled(rigLink_, tr("Connecting…"), QStringLiteral("#e0a23c"));
      break;
    case RigLinkState::connected:
      setStyled(rigLink_,
                state.rig_name.empty() ? tr("Connected")
                                       : tr("Connected — %1").arg(QString::fromStdString(state.rig_name)),
                QStringLiteral("#3fb96f"));
      break;
    case RigLinkState::degraded:
      setStyled(rigLink_, error.isEmpty() ? tr("Degraded — readings are not trustworthy") : error,
                QStringLiteral("#e0a23c"));
      break;
  }
  // Six decimals show the frequency to the hertz: 14074000 becomes 14.074000 MHz.
  setText(rigFrequency_, connected && state.frequency_hz
                             ? tr("%1 MHz").arg(*state.frequency_hz / 1'000'000.0, 0, 'f', 6)
                             : tr("—"));
  if (!connected) {
    setText(rigMode_, tr("—"));
    setText(rigMeters_, tr("—"));
  } else {
    QString mode = tr("—");
    if (state.mode) {
      mode = QString::fromStdString(*state.mode);
      // A missing or zero passband is left out instead of being shown as a width of 0 Hz.
      if (state.passband_hz && *state.passband_hz > 0) mode += QStringLiteral(" · %1 Hz").arg(*state.passband_hz);
      if (!looks_like_data_mode(*state.mode)) mode += tr("  (not a data mode)");
    }
    setText(rigMode_, mode);
    setText(rigMeters_, rigMetersText(state, snapshot.capabilities));
  }
  // The vocabulary follows the capabilities, connected or not.
  QStringList modes;
  for (const std::string& m : snapshot.capabilities.modes) modes << QString::fromStdString(m);
  const std::vector<int>& widths = snapshot.capabilities.bandwidths;
  // The lists are rebuilt only when the reported modes or widths differ from those last shown.
  // Refilling on every refresh would disturb a combo the operator is using.
  if (modes != rigModesShown_ || widths != rigWidthsShown_) {
    rigModesShown_ = modes;
    rigWidthsShown_ = widths;
    const QSignalBlocker blockMode(rigModeChoice_);
    const QSignalBlocker blockWidth(rigWidthChoice_);
    // Both selections are read before clear(), which would lose them. The mode is remembered by
    // name and the width by its number, since positions may differ in the new lists.
    const QString oldMode = rigModeChoice_->currentText();
    const QVariant oldWidth = rigWidthChoice_->currentData();
    rigModeChoice_->clear();
    rigWidthChoice_->clear();
    rigModeChoice_->addItems(modes);
    // Zero stands for leaving the width to the radio. sendModeToRig also gets 0 when no width is
    // selected, because an invalid QVariant converts to 0.
    rigWidthChoice_->addItem(tr("Radio default"), 0);
    for (int w : widths) rigWidthChoice_->addItem(tr("%1 Hz").arg(w), w);
    if (!oldMode.isEmpty()) {
      for (int i = 0; i < rigModeChoice_->count(); ++i) {
        // Ignoring case keeps the selection when the new list spells the same mode with different
        // capitals.
        if (rigModeChoice_->itemText(i).compare(oldMode, Qt::CaseInsensitive) == 0) rigModeChoice_->setCurrentIndex(i);
      }
    }
    if (oldWidth.isValid()) selectByData(rigWidthChoice_, oldWidth);
    rigModeChoice_->setEnabled(!modes.isEmpty());
    rigModeChoice_->setToolTip(modes.isEmpty()
                                   ? tr("This backend did not report a mode list, so there is nothing to choose from. "
                                        "Set the mode on the radio or in your rig control software.")
                                   : QString());
  }
  // Worked out on every refresh that gets this far, not just after a refill, because the link can
  // drop while the lists stay the same.
  send->setEnabled(connected && snapshot.capabilities.can_set_mode && rigModeChoice_->count() > 0);
}

// Passes the chosen mode and width to the engine. A true result is reported only as having asked
// the radio; the mode the radio is actually in appears in the Mode label when a snapshot reports
// it.
void RadioPage::sendModeToRig() {
  if (!engine_) return;
  const QString mode = rigModeChoice_->currentText();
  if (engine_->setRigMode(mode, rigWidthChoice_->currentData().toInt())) {
    setStatus(tr("Asked the radio for %1.").arg(mode));
  } else {
    setStatus(tr("The radio would not take that mode — check the link on the Rig control tab."));
  }
}

}  // namespace tandrel::desktop
