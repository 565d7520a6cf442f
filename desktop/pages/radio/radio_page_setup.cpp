// The Setup tab: the "Radio & audio" card with the waveform row, the station
// identity, the band claim, the sound cards, the FSQ channel mode and the
// HX48 block; the identity check and the band note.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "desktop/engine/views/radio_view.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"

namespace tandrel::desktop {

namespace {

}  // namespace

// Creates the tab's widgets with neutral defaults and reads nothing from the profile; loadChoices
// fills them afterwards and uses most of them without a null check, so it must not run first. The
// data beside each combo entry is what gets stored and looked up again, so labels and order may
// change but those values may not.
void RadioPage::buildSetupTab() {
  QFormLayout* form = nullptr;
  QWidget* card = makeSettingsCard(tr("Radio & audio"), form, QStringLiteral("radio-audio"));
  radioForm_ = form;
  tabLayouts_[Setup]->addWidget(card);

  auto* waveformRow = new QWidget;
  auto* waveformBox = new QHBoxLayout(waveformRow);
  waveformBox->setContentsMargins(0, 0, 0, 0);
  waveformBox->setSpacing(0);
  technologyGroup_ = new QButtonGroup(this);
  technologyGroup_->setExclusive(true);
  const auto addButton = [&](const QString& text, const char* name, RadioTechnology id) {
    auto* button = new QPushButton(text, waveformRow);
    button->setObjectName(QLatin1String(name));
    button->setCheckable(true);
    button->setMinimumHeight(32);
    waveformBox->addWidget(button);
    // The button's id is the enum's own number, so checkedId() can be compared with, or turned
    // back into, a RadioTechnology.
    technologyGroup_->addButton(button, static_cast<int>(id));
  };
  addButton(tr("FSQ"), "fsqTechnologyButton", RadioTechnology::Fsq);
  addButton(tr("AX1200"), "ax1200TechnologyButton", RadioTechnology::Ax1200);
  // Without HX48 the group has no button for that id, and buildHxBlock leaves its widgets
  // uncreated on the same condition.
  if (hx48_selectable()) {
    addButton(tr("HX48"), "hx48TechnologyButton", RadioTechnology::Hx48);
  }
  // Id 0 is the FSQ button, so this needs that button to have been added already. It gives the
  // exclusive group a checked button from the start, before a profile is loaded.
  technologyGroup_->button(0)->setChecked(true);
  form->addRow(tr("Waveform"), waveformRow);

  // Station identity.
  auto* identityBox = new QHBoxLayout;
  identityBox->setContentsMargins(0, 0, 0, 0);
  identityBox->setSpacing(8);
  identityLabel_ = new QLabel;
  identityLabel_->setObjectName(QStringLiteral("stationIdentityLabel"));
  identityLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // One line: wrapped inside a row that keeps its size hint, the form clipped
  // the warning to its first two lines.
  identityBox->addWidget(identityLabel_, 1);
  auto* editIdentity = new QPushButton(tr("Edit station identity…"));
  editIdentity->setObjectName(QStringLiteral("editStationIdentity"));
  editIdentity->setToolTip(
      tr("Opens the Settings page, where the callsign, the FSQ/HX48 suffix and the AX1200 SSID are set."));
  // One signal is passed on as another: the page only asks for the identity editor, and whoever
  // listens opens it.
  connect(editIdentity, &QPushButton::clicked, this, &RadioPage::editStationIdentityRequested);
  identityBox->addWidget(editIdentity);
  form->addRow(tr("Station identity"), identityBox);

  // Band claim.
  bandClaimCombo_ = new QComboBox;
  bandClaimCombo_->setObjectName(QStringLiteral("radioBandClaimCombo"));
  // These numbers are cast to BandClaim when saving, and onBandClaimChanged tests for 1 as FM and
  // 2 as HF, so they have to agree with both.
  bandClaimCombo_->addItem(tr("Not stated yet"), 0);
  bandClaimCombo_->addItem(tr("An FM channel"), 1);
  bandClaimCombo_->addItem(tr("An HF band"), 2);
  bandClaimCombo_->setAccessibleName(tr("My radio is tuned to"));
  bandClaimCombo_->setToolTip(
      tr("Where your radio is when rig control (CAT) is not connected, so Keldrin cannot tell.\n\nNot stated yet: with "
         "FSQ selected Keldrin assumes HF for the other waveforms, so AX1200 and HX48 only listen, and it leaves FSQ's "
         "own automatic answers as they have always been.\n\nAn FM channel: your FSQ radio is on FM, so AX1200 and "
         "HX48 may answer too.\n\nAn HF band: without a frequency no automatic-control sub-band can be confirmed, so "
         "automatic answers go only at the narrow FSQ speeds, nobody else's traffic is relayed, and AX1200 and HX48 "
         "send nothing automatically, unless Automatic traffic on HF is No restriction; what you send yourself is not "
         "affected. This is a safeguard for unattended answers, not a statement that anything is or is not permitted "
         "where your radio is.\n\nWhen rig control reports the radio's mode or frequency, that decides instead: an FM "
         "mode is FM, anything else, or a frequency below 30 MHz, is not."));
  form->addRow(tr("My radio is tuned to"), bandClaimCombo_);
  // Created without text, because updateBandNote chooses the wording from the current claim.
  bandClaimHelper_ = makeCardNote(QStringLiteral("radioBandClaimHelper"));
  form->addRow(QString(), bandClaimHelper_);
  bandNote_ = new QFrame;
  bandNote_->setObjectName(QStringLiteral("radioBandNote"));
  auto* noteBox = new QHBoxLayout(bandNote_);
  noteBox->setContentsMargins(10, 6, 6, 6);
  noteBox->addWidget(makeCardNote(QStringLiteral("radioBandNoteText"),
                          tr("AX1200 and HX48 are only listening, because Keldrin does not know what your radio is "
                             "tuned to. Say so above: on an FM channel they will answer too.")),
                     1);
  auto* dismiss = new QToolButton;
  dismiss->setObjectName(QStringLiteral("radioBandNoteDismiss"));
  dismiss->setText(QStringLiteral("\u00D7"));
  dismiss->setAccessibleName(tr("Dismiss this note"));
  dismiss->setToolTip(tr("Dismiss this note. It does not come back for this profile."));
  dismiss->setCursor(Qt::PointingHandCursor);
  noteBox->addWidget(dismiss, 0, Qt::AlignTop);
  connect(dismiss, &QToolButton::clicked, this, [this] {
    // The flag is set before updateBandNote runs, since that reads it to decide whether to hide
    // the note. The key is written right here because persistChoices does not include it.
    bandNoteDismissed_ = true;
    AppSettings().setValue(QStringLiteral("radio/band_note_dismissed"), true);
    updateBandNote();
  });
  // Stays hidden until updateBandNote has worked out whether it applies.
  bandNote_->hide();
  form->addRow(bandNote_);

  // Sound cards.
  inputCombo_ = new DeviceComboBox;
  inputCombo_->setObjectName(QStringLiteral("audioInputCombo"));
  outputCombo_ = new DeviceComboBox;
  outputCombo_->setObjectName(QStringLiteral("audioOutputCombo"));
  // Each picker is given a pointer to the other, so both have to be created before either call.
  inputCombo_->setPartner(outputCombo_);
  outputCombo_->setPartner(inputCombo_);
  auto* refresh = new QPushButton(tr("Refresh"));
  refresh->setObjectName(QStringLiteral("audioRefreshButton"));
  connect(refresh, &QPushButton::clicked, this, &RadioPage::refreshDevices);
  auto* inputBox = new QHBoxLayout;
  inputBox->addWidget(inputCombo_, 1);
  inputBox->addWidget(refresh);
  auto* outputBox = new QHBoxLayout;
  outputBox->addWidget(outputCombo_, 1);
  outputBox->addWidget(new RoomFor(refresh));
  auto* inputLabel = new QLabel(tr("Audio input (from radio)"));
  inputLabel->setBuddy(inputCombo_);
  auto* outputLabel = new QLabel(tr("Audio output (to radio)"));
  outputLabel->setBuddy(outputCombo_);
  form->addRow(inputLabel, inputBox);
  form->addRow(outputLabel, outputBox);

  moreAudio_ = new RadioMoreOptions(QStringLiteral("moreOptionsAudio"), tr("Radio & audio"));
  rateCombo_ = new QComboBox;
  // The rates are stored as unsigned values, the same type loadChoices looks up with toUInt(); a
  // new rate should keep the suffix.
  rateCombo_->addItem(QStringLiteral("%1 Hz").arg(48000), 48000u);
  rateCombo_->addItem(QStringLiteral("%1 Hz").arg(44100), 44100u);
  rateCombo_->addItem(tr("%1 Hz (no conversion)").arg(16000), 16000u);
  rateCombo_->addItem(QStringLiteral("%1 Hz").arg(12000), 12000u);
  moreAudio_->addRow(tr("Sample rate"), rateCombo_, tr("sample rate"));
  offerWasapi_ = new QCheckBox(tr("Also offer WASAPI devices"));
  offerWasapi_->setObjectName(QStringLiteral("audioOfferWasapi"));
  offerWasapi_->setToolTip(
      tr("Lists each sound card's WASAPI entry beside its DirectSound one. WASAPI is clocked by Windows' audio engine "
         "and may avoid the dropouts DirectSound can have on a busy PC. Pick the input and the output from the same "
         "system (both DirectSound or both WASAPI), then start the radio again."));
  moreAudio_->addRow(QString(), offerWasapi_, tr("also offer WASAPI devices"));
  form->addRow(moreAudio_);

  // FSQ block.
  fsqSettings_ = new QWidget;
  fsqSettings_->setObjectName(QStringLiteral("fsqRadioSettings"));
  fsqForm_ = blockForm(fsqSettings_);
  channelModeCombo_ = new QComboBox;
  channelModeCombo_->setObjectName(QStringLiteral("channelModeCombo"));
  // The stored number is not the position in the list: the single slot is the third entry but is
  // saved as 0, and the default of 1 selects the first.
  channelModeCombo_->addItem(tr("Multi — compatible (1500 Hz slot other FSQ programs use)"), 1);
  channelModeCombo_->addItem(tr("Multi — dense (maximum slots, Keldrin only)"), 2);
  channelModeCombo_->addItem(tr("Single slot (classic FSQ at 1500 Hz)"), 0);
  fsqForm_->addRow(tr("Channel mode"), channelModeCombo_);
  channelNote_ = makeCardNote(QStringLiteral("fieldNote"));
  channelNote_->hide();
  fsqForm_->addRow(QString(), channelNote_);
  form->addRow(fsqSettings_);

  buildAxBlock(form);
  buildHxBlock(form);
}

// When HX48 cannot be selected nothing is created here, which is why the code that loads, saves or
// applies these settings tests hxMode_ first.
void RadioPage::buildHxBlock(QFormLayout* radioForm) {
  if (!hx48_selectable()) return;
  hxSettings_ = new QWidget;
  hxSettings_->setObjectName(QStringLiteral("hx48RadioSettings"));
  hxForm_ = blockForm(hxSettings_);
  auto* intro = makeCardNote(QStringLiteral("cardNote"),
                     tr("<b>HX48 is experimental.</b> Keldrin's own fast packet mode; every message is checked. The "
                        "other station follows the mode and error correction you send with."));
  hxForm_->addRow(intro);
  hxMode_ = new QComboBox;
  hxMode_->setObjectName(QStringLiteral("hx48ModeCombo"));
  // The item's data is the mode number, and the label's speed follows from it: mode 0 gives 1200,
  // mode 3 gives 1800 and mode 6, the default in loadChoices, gives 2400.
  for (int mode = 0; mode <= 6; ++mode) hxMode_->addItem(QStringLiteral("HX48-FM %1").arg(1200 + 200 * mode), mode);
  hxMode_->setToolTip(
      tr("<b>Mode.</b> How fast this station TRANSMITS, in bits per second. Receive follows the sender automatically — "
         "each transmission says which mode it uses — so this only sets what you send.<br><br>Faster modes pack more "
         "into the same bandwidth and are less tolerant of noise, drift and multipath: on a weak or fluttery path a "
         "slower mode gets through where a faster one will not decode at all. HX48-FM 2400 is the fastest and the "
         "least tolerant."));
  hxForm_->addRow(tr("Mode"), hxMode_);
  hxFec_ = new QComboBox;
  hxFec_->setObjectName(QStringLiteral("hx48FecCombo"));
  // The number is cast to Hx48Fec when the engine is told of a change, so it must match that enum
  // as well as the profile.
  hxFec_->addItem(tr("F0 — no FEC (fastest)"), 0);
  hxFec_->addItem(tr("F1 — rate 3/4"), 1);
  hxFec_->addItem(tr("F2 — rate 2/3"), 2);
  hxFec_->addItem(tr("F3 — rate 1/2 (most robust)"), 3);
  hxForm_->addRow(tr("Error correction"), hxFec_);
  hxAcquisition_ = new QComboBox;
  hxAcquisition_->setObjectName(QStringLiteral("hx48AcquisitionCombo"));
  hxAcquisition_->addItem(tr("Normal"), 0);
  hxAcquisition_->addItem(tr("Robust — longer preamble for marginal paths"), 1);
  hxForm_->addRow(tr("Acquisition"), hxAcquisition_);
  hxAdaptive_ = new QCheckBox(tr("Adaptive receive equalization (corrects FM audio tilt)"));
  hxAdaptive_->setObjectName(QStringLiteral("hx48AdaptiveCheck"));
  hxAdaptive_->setChecked(true);
  hxForm_->addRow(QString(), hxAdaptive_);
  radioForm->addRow(hxSettings_);

  // The carrier-detect offset stands on the Receive tab; the transmit
  // settings in the Transmit tab's "HX48 transmit" fold.
  hxDcdMargin_ = new AutoDoubleSpinBox(0.0);
  hxDcdMargin_->setObjectName(QStringLiteral("hx48DcdMarginSpin"));
  hxDcdMargin_->setRange(-6.0, 12.0);
  hxDcdMargin_->setSingleStep(0.5);
  hxDcdMargin_->setDecimals(1);
  hxDcdMargin_->setSuffix(tr(" dB"));
  hxTurnaround_ = new QDoubleSpinBox;
  hxTurnaround_->setObjectName(QStringLiteral("hx48TurnaroundSpin"));
  hxTurnaround_->setRange(0.0, 30.0);
  hxTurnaround_->setSingleStep(0.1);
  // Two decimals make steps of 10 ms the finest the box can hold: a stored 1234 ms is shown as
  // 1.23 s, and the next save writes 1230.
  hxTurnaround_->setDecimals(2);
  hxTurnaround_->setSuffix(tr(" s"));
  hxLevel_ = new QDoubleSpinBox;
  hxLevel_->setObjectName(QStringLiteral("hx48TransmitLevelSpin"));
  // The spin box limits what it is given, so a stored amplitude of 1.0 loads as 0.95 and is saved
  // as that from then on.
  hxLevel_->setRange(0.05, 0.95);
  hxLevel_->setSingleStep(0.05);
  hxLevel_->setDecimals(2);
  hxVoxLead_ = new QSpinBox;
  hxVoxLead_->setObjectName(QStringLiteral("hx48VoxLeadSpin"));
  hxVoxLead_->setRange(0, 2000);
  hxVoxLead_->setSingleStep(50);
  hxVoxLead_->setSuffix(tr(" ms"));
}

// Saves first, then tells the engine only if it is running and receiving HX48; otherwise the
// choice just waits in the profile. Mode and error correction are both read from their combos and
// sent as a pair, whichever of them changed.
void RadioPage::onHx48ProfileChanged() {
  persistChoices();
  if (engine_ && engine_->running() && engine_->hx48Receiving() && hxMode_ && hxFec_) {
    engine_->requestHx48TransmitProfile(static_cast<Hx48Mode>(hxMode_->currentData().toInt()),
                                        static_cast<Hx48Fec>(hxFec_->currentData().toInt()));
  }
  updateReceiversBeside();
}

// Goes the other way from onHx48ProfileChanged: the profile is read into the two combos. Their
// signals are blocked so the new values are not announced as a user's change. The defaults, 6 and
// 0, must stay the same as in loadChoices.
void RadioPage::reloadHx48Selectors() {
  if (!hxMode_ || !hxFec_) return;
  const AppSettings settings;
  const QSignalBlocker blockMode(hxMode_);
  const QSignalBlocker blockFec(hxFec_);
  selectByData(hxMode_, settings.value(QStringLiteral("hx48/mode"), 6).toInt());
  selectByData(hxFec_, settings.value(QStringLiteral("hx48/fec"), 0).toInt());
  updateReceiversBeside();
}

// --- Station identity and band claim ---

void RadioPage::refreshStationIdentity() {
  // Lets the function be called before the tab has been built.
  if (!identityLabel_) return;
  const AppSettings settings;
  const StationIdentity identity = load_station_identity(settings);
  const RadioTechnology technology = selectedTechnology();
  const StationIdentityProblem problem = validate_station_identity(identity);
  const QString text = identity.identityFor(technology);
  // The identity counts as usable only when it validates and also yields a name for the selected
  // waveform. The label below tests the same two conditions, so the status and the label agree.
  showStoppedStatusForIdentity(problem == StationIdentityProblem::None && !text.isEmpty());
  if (problem == StationIdentityProblem::None && !text.isEmpty()) {
    identityLabel_->setText(tr("%1 on %2").arg(text, radioTechnologyLabel(technology)));
    // Clears the warning colour an earlier failure may have left on the label.
    identityLabel_->setStyleSheet(QString());
  } else if (problem == StationIdentityProblem::BaseEmpty) {
    identityLabel_->setText(tr("No callsign set — this station cannot transmit."));
    identityLabel_->setStyleSheet(QStringLiteral("color:#e0a23c"));
  } else {
    identityLabel_->setText(tr("Not a station %1 can transmit: %2")
                                .arg(radioTechnologyLabel(technology), describe_station_identity_problem(problem)));
    identityLabel_->setStyleSheet(QStringLiteral("color:#e0a23c"));
  }
  if (axIdentityNote_) {
    QString source = identity.axSource();
    if (source.isEmpty()) source = tr("(no callsign)");
    // The longer note is needed only if there is a suffix and the FSQ name does not use the SSID;
    // in the other cases there is no dropped suffix to explain.
    if (identity.suffix.isEmpty() || identity.fsqNameUsesSsid) {
      axIdentityNote_->setText(tr("AX1200 transmits as %1. The callsign and its SSID are set on the Settings page.")
                                   .arg(source));
    } else {
      axIdentityNote_->setText(tr("AX1200 transmits as %1. Your FSQ/HX48 suffix /%2 is not something AX.25 can carry, "
                                  "so packet leaves it off.")
                                   .arg(source, identity.suffix));
    }
  }
}

// Returns an empty string when the station may transmit, otherwise the reason. The identity is
// read from the profile on each call. It is copied to out only on success, and out may be null, so
// a caller must not use it after a refusal.
QString RadioPage::identityRefusal(StationIdentity* out) const {
  const StationIdentity identity = load_station_identity(AppSettings());
  const StationIdentityProblem problem = validate_station_identity(identity);
  if (problem == StationIdentityProblem::None) {
    if (out) *out = identity;
    return {};
  }
  // The text starts in lower case and names the remedy because identityUsableOrExplain puts it
  // after the name of the action and a colon.
  if (problem == StationIdentityProblem::BaseEmpty) return tr("set your callsign in Settings first.");
  return describe_station_identity_problem(problem);
}

// True means the caller may go on and that out, if given, has been filled. On a refusal the reason
// goes to the status line and the identity label is refreshed, so it reflects the profile that was
// just read.
bool RadioPage::identityUsableOrExplain(const QString& what, StationIdentity* out) {
  const QString refusal = identityRefusal(out);
  if (refusal.isEmpty()) return true;
  setStatus(tr("%1: %2").arg(what, refusal));
  refreshStationIdentity();
  return false;
}

void RadioPage::onBandClaimChanged() {
  persistChoices();
  const int claim = bandClaimCombo_->currentData().toInt();
  // The claim is passed as two flags, FM and HF: 1 gives true and false, 2 gives false and true,
  // and 0 gives false for both, meaning not stated.
  if (engine_) engine_->setRadioBandClaim(claim == 1, claim == 2);
  updateBandNote();
  Q_EMIT plannedRadioChanged();
}

void RadioPage::updateBandNote() {
  // Handled apart from the note, so the helper text is kept current even when the check below
  // returns early.
  if (bandClaimHelper_ && bandClaimCombo_) {
    // What holds until the band is said goes once it is.
    bandClaimHelper_->setText(bandClaimCombo_->currentData().toInt() == 0
                                  ? tr("Needed when Keldrin cannot read your radio (no rig control). Until you say, "
                                       "AX1200 and HX48 only listen while FSQ is selected.")
                                  : tr("Needed when Keldrin cannot read your radio (no rig control)."));
  }
  // The note depends on controls that may not exist yet while the page is being built; until they
  // do, its visibility is left as it is.
  if (!bandNote_ || !bandClaimCombo_ || !otherWaveforms_ || !rigBackendCombo_) return;
  const bool running = engine_ && engine_->running();
  // While running, the rig decides only if its evidence is current. With the engine stopped there
  // is no evidence to ask for, so having any backend selected counts instead.
  const bool rigDecides =
      running ? engine_->rigEvidenceIsCurrent() : rigBackendCombo_->currentData().toInt() != 0;
  const bool answering = otherWaveforms_->currentData().toString() == QLatin1String("answer");
  // No checked button gives -1 and FSQ gives 0, so both count as FSQ, as does a group that has not
  // been created.
  const bool fsqSelected = !technologyGroup_ || technologyGroup_->checkedId() <= 0;
  const bool show = band_note_applies(fsqSelected, static_cast<BandClaim>(bandClaimCombo_->currentData().toInt()),
                                      rigDecides, answering, bandNoteDismissed_);
  // The first flag makes the first pass always set the visibility, even when the result equals the
  // initial value of bandNoteShown_. After that, an unchanged result leaves the widget untouched.
  if (bandNoteApplied_ && bandNoteShown_ == show) return;
  bandNoteApplied_ = true;
  bandNoteShown_ = show;
  bandNote_->setVisible(show);
}

// --- Sound cards ---

void RadioPage::refreshDevices() { fillAudioDevicePickers(inputCombo_, outputCombo_, scanDevices()); }

}  // namespace tandrel::desktop
