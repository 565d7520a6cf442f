// The radio page's frame: tabs, the advanced switch, the waveform row and its
// switch, the status sentences of the three waveforms, and the order in
// which the constructor builds, loads and wires everything.

#include "desktop/links/bearer_selection.h"
#include "desktop/pages/radio/radio_page.h"

#include <QCoreApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/engine/views/radio_view.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/focused_wheel.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

}  // namespace

// No is handed over as the last argument, after the Yes/No pair. onTechnologyClicked() goes on
// only when the answer equals Yes, so any other result counts as a refusal.
QMessageBox::StandardButton radioPageQuestion(QWidget* parent, const QString& title, const QString& text) {
  return plainQuestion(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
}

void radioPageWarning(QWidget* parent, const QString& title, const QString& text) {
  plainWarning(parent, title, text, QMessageBox::Ok);
}

void RadioPage::setAudioScanForTest(std::function<std::vector<platform::AudioDeviceInfo>()> scan) {
  audio_scan_ = std::move(scan);
}

// An installed scan replaces the real device list entirely. Installing an empty std::function
// brings the default back, because an empty one tests false here.
std::vector<platform::AudioDeviceInfo> RadioPage::scanDevices() const {
  return audio_scan_ ? audio_scan_() : AudioDeviceScanScope::devices();
}

// The order of the tests decides. The engine's text wins even with every flag false, and a
// waveform that is both selected and answering reads "Selected", not "Listening and answering."
QString waveformStatusSentence(const QString& engineText, bool engineRunning, bool waveformRunning, bool selected,
                               bool answering) {
  // A free function has no class tr(), so the "RadioPage" context is named to look the sentences
  // up among the page's own translations.
  const auto tr = [](const char* text) { return QCoreApplication::translate("RadioPage", text); };
  if (!engineText.isEmpty()) return engineText;
  if (!engineRunning) return tr("—");
  if (!waveformRunning) return tr("Not running.");
  if (selected) return tr("Selected — what you type goes out here.");
  if (answering) return tr("Listening and answering.");
  return tr("Listening only.");
}

QString breakStatusSentence(const QString& sentence) {
  const qsizetype colon = sentence.indexOf(QStringLiteral(": "));
  // The break replaces the space after the colon, so the length stays the same. With 50 characters
  // and the colon at index 10, the first line gets 11 characters and the second 38. A sentence of
  // exactly 44 characters stays whole, as does one with nothing after its ": ".
  if (sentence.size() > 44 && colon > 0 && colon + 2 < sentence.size()) {
    return sentence.left(colon + 1) + QLatin1Char('\n') + sentence.mid(colon + 2);
  }
  return sentence;
}

RadioPage::RadioPage(RadioView* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("radioPage"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("radioTabs"));
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setAccessibleName(tr("Radio sections"));
  page->addWidget(tabs_, 1);
  // Tabs must be added in the order of the Tab enum: currentTab() casts the tab index straight to
  // Tab, and showTab() takes such an index. A tab inserted elsewhere would make both name the
  // wrong page.
  addTab(Setup, tr("Setup"), QStringLiteral("radioTabSetup"),
         tr("Waveform, station identity, what your radio is tuned to and sound card."));
  addTab(Transmit, tr("Transmit"), QStringLiteral("radioTabTransmit"), tr("Keying, transmit level, Tune and the tests."));
  addTab(Receive, tr("Receive"), QStringLiteral("radioTabReceive"),
         tr("How readily each receiver hears, receive emphasis, what the waveforms beside the selection may do, and "
            "FSQ's own receive settings."));
  addTab(Rig, tr("Rig control"), QStringLiteral("radioTabRig"), tr("Frequency and mode readout from flrig or Hamlib."));
  addTab(Live, tr("Live status"), QStringLiteral("radioTabLive"), tr("What the radio is doing now."));

  auto* corner = new QWidget(tabs_);
  auto* cornerBox = new QHBoxLayout(corner);
  cornerBox->setContentsMargins(0, 0, 18, 0);
  advancedToggle_ = makeAdvancedToggle(
      QStringLiteral("radio/show_advanced"), &advanced_,
      [this] {
        applyTechnologyVisibility();
        applyLinkVisibility();
      },
      corner);
  advancedToggle_->setObjectName(QStringLiteral("radio_show_advanced"));
  advancedToggle_->setText(tr("Show all advanced options"));
  advancedToggle_->setToolTip(
      tr("Opens every \"More options\" fold on this page. Each fold can also be opened on its own."));
  cornerBox->addWidget(advancedToggle_);
  tabs_->setCornerWidget(corner, Qt::TopRightCorner);

  buildSetupTab();
  buildTransmitTab();
  buildReceiveTab();
  buildRigTab();
  buildLiveTab();
  buildFooter();
  // The stretch goes in after the builders have run, so it lies below their content and pushes it
  // to the top of each tab.
  for (QVBoxLayout* layout : tabLayouts_) layout->addStretch(1);

  {
    // The scope object lives until the closing brace and so spans all four loads; scanDevices()
    // gets its default list through the same class.
    const AudioDeviceScanScope scope;
    loadWasapiOffer();
    refreshDevices();
    refreshPorts();
    loadChoices();
  }
  // Connections come after the stored choices are loaded. A signal raised while loading therefore
  // cannot reach a handler that connectEngine() or connectSaves() attaches.
  makeKissClients();
  connectEngine();
  connectSaves();

  healthTimer_ = new QTimer(this);
  healthTimer_->setInterval(200);
  connect(healthTimer_, &QTimer::timeout, this, &RadioPage::healthTick);
  healthTimer_->start();
  // The timer first fires after 200 ms, so one direct update fills the health display before that.
  updateHealth();

  for (QFormLayout* form : findChildren<QFormLayout*>()) form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  letCardsShowThrough(this);
  // The folds are dereferenced without a check from here on, so the tab builders must have created
  // every one of them by now.
  new FormLabelColumn(this, {radioForm_, moreAudio_->form, fsqForm_, axForm_, hxForm_, moreAx_->form});
  new FormLabelColumn(this, {moreKeying_->form});
  new FormLabelColumn(this, {moreRig_->form});
  new FormLabelColumn(this, {moreHxTransmit_->form});
  new FormLabelColumn(this, {moreEmphasis_->form});
  new FormLabelColumn(this, {moreMultiReceive_->form});
  new FormLabelColumn(this, {moreFsqReceive_->form});
  // The Start row follows the open tab's content; the room left over goes
  // below it.
  new TabsFitContent(tabs_);
  page->addStretch(0);

  // The folds start from the checkbox's state. The waveform and link rules run after these loops,
  // so where they govern the same widget, their decision is the one that stays.
  advanced_.shown = advancedToggle_->isChecked();
  for (QWidget* w : advanced_.widgets) w->setVisible(advanced_.shown);
  for (const auto& [form, field] : advanced_.formWidgetRows) form->setRowVisible(field, advanced_.shown);
  for (const auto& [form, field] : advanced_.formLayoutRows) form->setRowVisible(field, advanced_.shown);
  applyTechnologyVisibility();
  applyLinkVisibility();
}

// This body runs before QWidget's destructor deletes the page's child objects, so the engine is
// told to let go of the three KISS clients first. The check covers an engine that ended before the
// page.
RadioPage::~RadioPage() {
  if (engine_) engine_->useKissClients(nullptr, nullptr, nullptr);
}

// The scroll area is created without a parent and becomes owned through tabs_->addTab(), as the
// content does through setWidget(). The layout is stored under the enum value, whereas the tab's
// position comes from the order of the calls.
QVBoxLayout* RadioPage::addTab(Tab tab, const QString& title, const QString& name, const QString& tip) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(name);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  auto* box = new QVBoxLayout(content);
  box->setContentsMargins(18, 16, 18, 16);
  box->setSpacing(14);
  scroll->setWidget(content);
  scrollWheelPassesUnfocusedControls(scroll);
  const int at = tabs_->addTab(scroll, title);
  tabs_->setTabToolTip(at, tip);
  tabLayouts_[static_cast<std::size_t>(tab)] = box;
  return box;
}

// An index outside the existing tabs is ignored: with five tabs, 0 to 4 switch, while -1 and 5
// leave the current tab open.
void RadioPage::showTab(int tab) {
  if (tab >= 0 && tab < tabs_->count()) tabs_->setCurrentIndex(tab);
}

RadioPage::Tab RadioPage::currentTab() const { return static_cast<Tab>(tabs_->currentIndex()); }

// Button ids are the enum's values. checkedId() is -1 when nothing is checked; that case and a
// group not yet built both read as Fsq.
RadioTechnology RadioPage::selectedTechnology() const {
  if (!technologyGroup_ || technologyGroup_->checkedId() < 0) return RadioTechnology::Fsq;
  return static_cast<RadioTechnology>(technologyGroup_->checkedId());
}

// Before the combo exists the sound card modem is assumed. A combo without a current item yields
// an invalid variant, which toInt() turns into 0.
Ax25LinkKind RadioPage::selectedLinkKind() const {
  if (!linkKindCombo_) return Ax25LinkKind::SoundCardModem;
  return ax25_link_kind_from_setting(linkKindCombo_->currentData().toInt());
}

// Moves the mark only: the group's signals are blocked, so its listeners do not take this for an
// operator's choice. A technology without a button falls back to id 0, which must exist in the
// group.
void RadioPage::selectTechnology(RadioTechnology technology) {
  const QSignalBlocker blocker(technologyGroup_);
  QAbstractButton* button = technologyGroup_->button(static_cast<int>(technology));
  if (!button) button = technologyGroup_->button(0);
  button->setChecked(true);
}

// click() is used instead of setChecked() so that the request emits the clicked signal, as a press
// by the operator does. A waveform already checked is left alone.
void RadioPage::requestTechnologySwitch(RadioTechnology technology) {
  QAbstractButton* button = technologyGroup_->button(static_cast<int>(technology));
  if (button && !button->isChecked()) button->click();
}

void RadioPage::onTechnologyClicked(int id) {
  savedProviderUnselectable_ = false;
  // The clicked button is already checked at this point, so selectedTechnology() would return the
  // new choice. The old one has to come from the running configuration or, when stopped, from the
  // saved settings.
  const RadioTechnology current =
      engine_ && engine_->running() ? engine_->runningConfig().technology : savedSelectionTechnology(AppSettings());
  const auto wanted = static_cast<RadioTechnology>(id);
  if (wanted == current) {
    applyTechnologyVisibility();
    return;
  }
  // With nothing on the air to interrupt, the choice is saved and announced without a question.
  if (!engine_ || !engine_->running()) {
    selectTechnology(wanted);
    applyTechnologyVisibility();
    persistChoices();
    Q_EMIT technologyChanged();
    return;
  }
  // The identity is checked before the question and before the stop, so an unusable one leaves the
  // running radio as it was and puts the mark back.
  if (!identityUsableOrExplain(tr("Waveform not changed"), nullptr)) {
    selectTechnology(current);
    applyTechnologyVisibility();
    return;
  }
  QString text = tr("Stop %1 and restart with %2?").arg(radioTechnologyLabel(current), radioTechnologyLabel(wanted));
  const QString cost = engine_->restartCostWarning();
  if (!cost.isEmpty()) text += QStringLiteral("\n\n") + cost;
  if (radioPageQuestion(this, tr("Stop and switch waveform"), text) != QMessageBox::Yes) {
    selectTechnology(current);
    return;
  }
  // The order matters: the note is written while the old waveform still runs, then the radio
  // stops, and the new choice is marked and saved before startStop(). The restart thus meets the
  // new waveform both on the page and in the settings.
  engine_->writeChannelNote(
      tr("Waveform changed: %1 -> %2\n").arg(radioTechnologyLabel(current), radioTechnologyLabel(wanted)));
  engine_->stop();
  selectTechnology(wanted);
  applyTechnologyVisibility();
  persistChoices();
  Q_EMIT technologyChanged();
  startStop();
}

// Brings everything that depends on the marked waveform into line, without saving anything. The
// HX48 block and the drive sliders may still be missing when this runs; the FSQ and AX1200 blocks
// must exist.
void RadioPage::applyTechnologyVisibility() {
  const RadioTechnology technology = selectedTechnology();
  fsqSettings_->setVisible(technology == RadioTechnology::Fsq);
  axSettings_->setVisible(technology == RadioTechnology::Ax1200);
  if (hxSettings_) hxSettings_->setVisible(technology == RadioTechnology::Hx48);
  refreshStationIdentity();
  updateAxServicePolicy();
  if (driveSliders_[0]) updateDriveRows();
  applyFsqListening();
  applyLinkVisibility();
  updateBandNote();
}

// Does nothing until the link combo and all eight folds exist, so a call during construction that
// comes too early has no effect.
void RadioPage::updateMoreOptions() {
  if (!linkKindCombo_ || !moreAudio_ || !moreAx_ || !moreKeying_ || !moreHxTransmit_ || !moreRig_ || !moreEmphasis_ ||
      !moreMultiReceive_ || !moreFsqReceive_) {
    return;
  }
  const RadioTechnology technology = selectedTechnology();
  const Ax25LinkKind kind = selectedLinkKind();
  const bool soundCard = linkUsesSoundCard(technology, kind);
  for (RadioMoreOptions* fold : {moreAudio_, moreAx_, moreKeying_, moreHxTransmit_, moreRig_, moreEmphasis_,
                                 moreMultiReceive_, moreFsqReceive_}) {
    fold->forcedOpen = advanced_.shown;
    fold->refresh();
  }
  for (auto& entry : moreAudio_->entries) entry.visible = soundCard;
  // Only the KISS timing card is decided here; the fold's other entries keep their visibility.
  // AX1200 over a link other than the sound card modem shows the card, and any other combination
  // hides it.
  for (auto& entry : moreAx_->entries) {
    if (entry.widget == kissTimingCard_)
      entry.visible = technology == RadioTechnology::Ax1200 && kind != Ax25LinkKind::SoundCardModem;
  }
  const bool serialLine = keyingCombo_ && keyingCombo_->currentData().toInt() == 1;
  for (auto& entry : moreKeying_->entries) {
    if (entry.widget == pttLine_ || entry.widget == pttInvert_) entry.visible = serialLine;
  }
  for (auto& entry : moreHxTransmit_->entries) entry.visible = technology == RadioTechnology::Hx48;
  // These four folds had entry visibility changed after the first refresh, so they need a second
  // one to show it.
  for (RadioMoreOptions* fold : {moreAudio_, moreAx_, moreKeying_, moreHxTransmit_}) fold->refresh();
}

void RadioPage::updateWaveformStatusRows() {
  const bool running = engine_ && engine_->running();
  for (int i = 0; i < 3; ++i) {
    QLabel* row = waveformRows_[static_cast<std::size_t>(i)];
    if (!row) continue;
    const auto technology = static_cast<RadioTechnology>(i);
    // The loop index doubles as the RadioTechnology value and the row number, so the rows must be
    // stored in enum order.
    const QString text = breakStatusSentence(waveformStatusText(technology));
    if (row->text() != text) row->setText(text);
    // A waveform that does not run, or only listens, is shown greyed.
    bool grey = false;
    if (running) {
      const WaveformStatus status = engine_->waveformStatus(receiveSourceOf(technology));
      // A selected waveform stays in normal colour even when it is not answering; one that runs
      // but is neither selected nor answering turns grey. With the radio stopped no row is greyed.
      grey = !status.running || (!status.selected && !status.answering);
    }
    const QString style = grey ? QStringLiteral("color:#8a97a5") : QString();
    // Setting a style sheet makes Qt restyle the label, so it is done only on a change.
    if (row->styleSheet() != style) row->setStyleSheet(style);
  }
}

QString RadioPage::waveformStatusText(RadioTechnology technology) const {
  const bool running = engine_ && engine_->running();
  // A stopped or absent engine is not asked for a status; the all-false flags give the dash.
  if (!running) return waveformStatusSentence(QString(), false, false, false, false);
  const WaveformStatus status = engine_->waveformStatus(receiveSourceOf(technology));
  return waveformStatusSentence(status.text, true, status.running, status.selected, status.answering);
}

void RadioPage::updateForFsqMode() { applyFsqModeConstraint(); }

}  // namespace tandrel::desktop
