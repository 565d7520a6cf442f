// The Receive tab: receive effort, busy margin and carrier detect; receive
// emphasis; what the waveforms beside the selection may do; FSQ's own
// receive settings; and the FSQ mode constraints on the Setup tab.

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <utility>

#include "core/fsq/fsq_mode.h"
#include "desktop/engine/views/radio_view.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/radio/radio_page_widgets.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/fsq_mode_ui.h"

namespace tandrel::desktop {

namespace {

// Builds the Receive tab's cards and then keeps them in step with the saved FSQ mode, the selected
// waveform and the Other waveforms choice. One method creates the widgets, so it has to run before
// those that use them without a null check. The rest read a combo or a saved setting and adjust
// what is enabled, visible or written in a note. Stored values are loaded with signals blocked,
// after which the dependent updates are called by hand. A forced setting changes only the text on
// show, so the operator's own choice survives underneath.
constexpr int kSavedTextRole = Qt::UserRole + 101;

// Puts back the texts a constraint replaced; then, with a locked text and a
// current item, replaces the current item's text.
void lockCurrentItemText(QComboBox* combo, const QString& locked) {
  // The restore pass has to come first. If a text is already locked when this runs again, its
  // original goes back before being saved a second time; otherwise the locked wording would be
  // saved as the original and the real label lost. It covers every item because the current one
  // may have changed since the last lock.
  for (int i = 0; i < combo->count(); ++i) {
    const QVariant saved = combo->itemData(i, kSavedTextRole);
    if (saved.isValid()) {
      combo->setItemText(i, saved.toString());
      // Storing an invalid QVariant clears the marker, so the next call does not restore this item
      // again.
      combo->setItemData(i, QVariant(), kSavedTextRole);
    }
  }
  const int at = combo->currentIndex();
  // An empty locked text means unlock only. The index is -1 when nothing is selected, and then
  // there is no item to relabel.
  if (!locked.isEmpty() && at >= 0) {
    // Only the display text and this private role change. The item's ordinary data stays, so
    // currentData() still returns the operator's own choice while the combo shows the locked
    // wording.
    combo->setItemData(at, combo->itemText(at), kSavedTextRole);
    combo->setItemText(at, locked);
  }
}

}  // namespace

// Creates the tab's widgets from top to bottom and adds each card to tabLayouts_[Receive], which
// must already exist. makeSettingsCard points form at the new card's layout on each call, so a
// form->addRow belongs to the card made most recently before it; moving a row past the next
// makeSettingsCard call moves it to another card.
void RadioPage::buildReceiveTab() {
  QFormLayout* form = nullptr;
  QWidget* receivers = makeSettingsCard(tr("Receivers"), form, QStringLiteral("radio-receivers"));
  receivers->setObjectName(QStringLiteral("receiversCard"));
  form->addRow(makeCardNote(QStringLiteral("cardNote"), tr("How readily each receiver hears a signal and calls the "
                                                          "channel busy, wherever that waveform listens. Auto is the "
                                                          "calibrated setting.")));
  rxProfileCombo_ = new QComboBox;
  rxProfileCombo_->setObjectName(QStringLiteral("rxProfileCombo"));
  // Item data and index run together from 0 to 4. The numbers are what updateRxProfileNote
  // compares and what setAllReceiversAuto looks up, so 2 must stay the calibrated entry.
  rxProfileCombo_->addItem(tr("Maximum Reach"), 0);
  rxProfileCombo_->addItem(tr("Reach"), 1);
  rxProfileCombo_->addItem(tr("Balanced"), 2);
  rxProfileCombo_->addItem(tr("Clean"), 3);
  rxProfileCombo_->addItem(tr("Strict"), 4);
  rxProfileCombo_->setCurrentIndex(2);
  rxProfileCombo_->setToolTip(
      tr("How hard this station tries to recover weak signals. Toward Maximum Reach it misses fewer weak signals and "
         "shows more marginal ones, marked unverified; toward Strict it shows fewer questionable receptions and misses "
         "more weak signals. Balanced is the calibrated default.\n\nOn FSQ the extra marginal text is always marked "
         "unverified and never used for automatic actions. AX1200 works harder or less hard to hear a faint packet; "
         "its checksum still decides what counts. HX48 does not use this setting: its Carrier-detect offset sets how "
         "readily it hears a packet."));
  form->addRow(tr("Receive effort (FSQ, AX1200)"), rxProfileCombo_);
  rxProfileNote_ = makeCardNote(QStringLiteral("cardNote"));
  form->addRow(QString(), rxProfileNote_);
  busyMargin_ = new AutoDoubleSpinBox(3.0);
  busyMargin_->setObjectName(QStringLiteral("fsqBusyMargin"));
  // Zero has to stay in range because it is the value that turns busy detection off.
  busyMargin_->setRange(0.0, 100.0);
  busyMargin_->setDecimals(1);
  busyMargin_->setSingleStep(1.0);
  busyMargin_->setSuffix(tr(" dB"));
  busyMargin_->setValue(3.0);
  busyMargin_->setAccessibleName(tr("Busy margin in decibels"));
  busyMargin_->setToolTip(
      tr("FSQ: how many dB above the channel's own noise floor a slot must rise before it counts as busy and holds this "
         "station's transmissions. Default 3 dB; 0 turns busy detection off. Does not affect receive decoding. "
         "Changing this while the radio is running restarts it."));
  form->addRow(tr("FSQ busy margin"), busyMargin_);
  // This spin box is not created here. The row appears only if the widget already exists when the
  // tab is built, and setAllReceiversAuto makes the same check.
  if (hxDcdMargin_) form->addRow(tr("HX48 carrier-detect offset"), hxDcdMargin_);
  auto* axCarrier = new QLabel(tr("Follows Receive effort"));
  axCarrier->setObjectName(QStringLiteral("axCarrierDetectNote"));
  form->addRow(tr("AX1200 carrier detect"), axCarrier);
  auto* autoButton = new QPushButton(tr("Set all to Auto"));
  autoButton->setObjectName(QStringLiteral("receiversAutoButton"));
  connect(autoButton, &QPushButton::clicked, this, &RadioPage::setAllReceiversAuto);
  form->addRow(QString(), autoButton);
  receiversBeside_ = makeCardNote(QStringLiteral("receiversBeside"));
  // updateReceiversBeside joins its lines with newline characters. Plain text keeps those breaks
  // and shows combo texts literally, where rich text would run the lines together.
  receiversBeside_->setTextFormat(Qt::PlainText);
  form->addRow(tr("Beside the selection"), receiversBeside_);
  tabLayouts_[Receive]->addWidget(receivers);

  QWidget* emphasis = makeSettingsCard(tr("Receive emphasis"), form, QStringLiteral("radio-receivers"));
  emphasis->setObjectName(QStringLiteral("receiveEmphasisCard"));
  rxEmphasisCombo_ = new QComboBox;
  rxEmphasisCombo_->setObjectName(QStringLiteral("rxEmphasisCombo"));
  rxEmphasisCombo_->setAccessibleName(tr("Receive emphasis"));
  // The strings are the keys that applyRxEmphasisMode and updateRxEmphasisNote compare. Visible
  // labels are translated, so code must test the data and not the text.
  rxEmphasisCombo_->addItem(tr("Adaptive (recommended)"), QStringLiteral("adaptive"));
  rxEmphasisCombo_->addItem(tr("Manual de-emphasis correction"), QStringLiteral("manual"));
  rxEmphasisCombo_->addItem(tr("Off"), QStringLiteral("off"));
  form->addRow(tr("Receive emphasis"), rxEmphasisCombo_);
  moreEmphasis_ = new RadioMoreOptions(QStringLiteral("moreOptionsEmphasis"), tr("Receive emphasis"));
  emphasisCorner_ = new QSpinBox;
  emphasisCorner_->setRange(50, 1000);
  emphasisCorner_->setSuffix(tr(" Hz"));
  emphasisCorner_->setValue(210);
  // This row is shown only in manual mode: applyRxEmphasisMode finds its entry by comparing widget
  // pointers with emphasisCorner_.
  moreEmphasis_->addRow(tr("De-emphasis corner"), emphasisCorner_, tr("de-emphasis corner"));
  form->addRow(moreEmphasis_);
  emphasisNote_ = makeCardNote(QStringLiteral("cardNote"));
  form->addRow(emphasisNote_);
  auto* forget = new QPushButton(tr("Forget learned receive emphasis"));
  forget->setObjectName(QStringLiteral("forgetRxEmphasisButton"));
  // Every audio path's learned slope goes; a running engine keeps its own
  // until the radio starts again.
  connect(forget, &QPushButton::clicked, this, [this, forget] {
    if (engine_) engine_->resetLearnedRxEmphasis();
    forget->setText(tr("Forgotten \u2014 restart the radio"));
    forget->setEnabled(false);
  });
  form->addRow(QString(), forget);
  tabLayouts_[Receive]->addWidget(emphasis);

  QWidget* multi = makeSettingsCard(tr("Multi-receive"), form, QStringLiteral("multirx-setup"));
  multi->setObjectName(QStringLiteral("multiReceiveCard"));
  otherWaveforms_ = new QComboBox;
  otherWaveforms_->setObjectName(QStringLiteral("otherWaveformsCombo"));
  // The keys match the stored multi_receive/other_waveforms values. "off" and "answer" are also
  // tested elsewhere in the class, so a changed key has to change in those places too.
  otherWaveforms_->addItem(tr("Listen and answer"), QStringLiteral("answer"));
  otherWaveforms_->addItem(tr("Listen only"), QStringLiteral("listen"));
  otherWaveforms_->addItem(tr("Off"), QStringLiteral("off"));
  form->addRow(tr("Other waveforms"), otherWaveforms_);
  moreMultiReceive_ = new RadioMoreOptions(QStringLiteral("moreOptionsMultiReceive"), tr("Multi-receive"));
  fsqListenerFast_ = new QComboBox;
  fsqListenerFast_->setObjectName(QStringLiteral("fsqListenerOnFmCombo"));
  fsqListenerFast_->addItem(tr("Normal and Fast speeds"), true);
  fsqListenerFast_->addItem(tr("Normal speeds only"), false);
  moreMultiReceive_->addRow(tr("FSQ listener on FM"), fsqListenerFast_, tr("FSQ listener on FM"));
  fsqListenerMode_ = new QComboBox;
  fsqListenerMode_->setObjectName(QStringLiteral("fsqListenerModeCombo"));
  // The first entry carries an empty string as data, which sets it apart from the entries below,
  // whose data is a mode label.
  fsqListenerMode_->addItem(tr("Same as the FSQ Mode"), QString());
  for (const FsqModeInfo& info : fsq_modes()) {
    // The length is passed explicitly, so the conversion does not depend on the label being
    // null-terminated.
    const QString label = QString::fromLatin1(info.label.data(), static_cast<qsizetype>(info.label.size()));
    // A mode keeps its bare label only when it is single-lane and is not fsq6w; the others gain
    // the "Keldrin only" suffix. The item data is the bare label in both cases, so the translated
    // suffix never gets into the value.
    fsqListenerMode_->addItem(info.single_lane && info.mode != FsqMode::fsq6w ? label : tr("%1 (Keldrin only)").arg(label),
                              label);
  }
  moreMultiReceive_->addRow(tr("FSQ listener's speed"), fsqListenerMode_, tr("FSQ listener's speed"));
  form->addRow(moreMultiReceive_);
  tabLayouts_[Receive]->addWidget(multi);

  fsqOnlyNote_ = makeCardNote(QStringLiteral("fsqOnlySettingsNote"),
                             tr("FSQ's own receive settings are hidden: FSQ does not listen while another waveform is "
                                "selected and Other waveforms is Off."));
  tabLayouts_[Receive]->addWidget(fsqOnlyNote_);
  fsqReceiveCard_ = makeSettingsCard(tr("FSQ receive"), form, QStringLiteral("radio-fsq-receive"));
  fsqReceiveCard_->setObjectName(QStringLiteral("fsqReceiveCard"));
  form->addRow(makeCardNote(QStringLiteral("cardNote"), tr("Settings only FSQ uses, wherever it listens: selected, or "
                                                          "beside AX1200 or HX48 under Multi-receive.")));
  moreFsqReceive_ = new RadioMoreOptions(QStringLiteral("moreOptionsFsqReceive"), tr("FSQ receive"));
  payloadCrcCombo_ = new QComboBox;
  payloadCrcCombo_->setObjectName(QStringLiteral("payloadCrcCombo"));
  payloadCrcCombo_->setAccessibleName(tr("Check every message for corruption"));
  payloadCrcCombo_->addItem(tr("Yes"), true);
  payloadCrcCombo_->addItem(tr("No"), false);
  // Index 1 is "No". applyPayloadCrcConstraint may later show this item with a "Yes (always on…)"
  // text while its data remains false.
  payloadCrcCombo_->setCurrentIndex(1);
  moreFsqReceive_->addRow(tr("Check every message for corruption"), payloadCrcCombo_,
                          tr("check every message for corruption"));
  payloadCrcNote_ = makeCardNote(QStringLiteral("fieldNote"));
  moreFsqReceive_->form->addRow(QString(), payloadCrcNote_);
  wholeWaitCombo_ = new QComboBox;
  wholeWaitCombo_->setObjectName(QStringLiteral("wholeChannelWaitCombo"));
  // The data is a number of seconds, with two special values: 0 for no wait and -1 for no limit.
  // Index 2 is 30 seconds, the same default reloadStyleRows uses when nothing is stored.
  wholeWaitCombo_->addItem(tr("Don't wait"), 0);
  wholeWaitCombo_->addItem(tr("%1 seconds").arg(10), 10);
  wholeWaitCombo_->addItem(tr("%1 seconds").arg(30), 30);
  wholeWaitCombo_->addItem(tr("1 minute"), 60);
  wholeWaitCombo_->addItem(tr("2 minutes"), 120);
  wholeWaitCombo_->addItem(tr("Wait indefinitely"), -1);
  wholeWaitCombo_->setCurrentIndex(2);
  moreFsqReceive_->addRow(tr("In wide modes, wait for a clear channel"), wholeWaitCombo_,
                          tr("in wide modes, wait for a clear channel"));
  maxHeadsCombo_ = new QComboBox;
  maxHeadsCombo_->setObjectName(QStringLiteral("maxHeadsCombo"));
  // Zero means no limit here, not zero decoders.
  maxHeadsCombo_->addItem(tr("Everything the mode can hear"), 0);
  for (int heads : {9, 7, 5}) maxHeadsCombo_->addItem(tr("At most %1 decoders").arg(heads), heads);
  moreFsqReceive_->addRow(tr("Decoders"), maxHeadsCombo_, tr("decoders"));
  form->addRow(moreFsqReceive_);
  tabLayouts_[Receive]->addWidget(fsqReceiveCard_);
}

// Resets through the widgets with signals left on, so whatever listens to them reacts as it would
// to a manual edit. The profile is found by its data value 2, which keeps working if the items are
// reordered.
void RadioPage::setAllReceiversAuto() {
  rxProfileCombo_->setCurrentIndex(rxProfileCombo_->findData(2));
  busyMargin_->setValue(busyMargin_->autoValue());
  if (hxDcdMargin_) hxDcdMargin_->setValue(hxDcdMargin_->autoValue());
}

// Picks the note from the profile number: 2 is the default, 3 and 4 are the stricter side, 0 and 1
// the more sensitive side. With no current item, toInt() gives 0 and the sensitive text is shown.
void RadioPage::updateRxProfileNote() {
  if (!rxProfileNote_ || !rxProfileCombo_) return;
  const int profile = rxProfileCombo_->currentData().toInt();
  if (profile == 2) {
    rxProfileNote_->setText(tr("The calibrated default. HX48 does not use this setting."));
  } else if (profile >= 3) {
    rxProfileNote_->setText(
        tr("Shows fewer questionable receptions and misses more weak ones. HX48 does not use this setting."));
  } else {
    rxProfileNote_->setText(tr("Hears more weak signals: FSQ marks the extra ones unverified, and AX1200 still checks "
                               "every packet. HX48 does not use this setting."));
  }
}

// Works from the saved FSQ mode, not from a mode widget, so a mode change must be saved before
// this is called. On a mode that is not single-lane the combo is disabled and its current item
// reworded; for example, a chosen "No" reads "Yes (always on for …)" although currentData() is
// still false. Code that needs the effective setting must therefore consider the mode as well as
// this combo.
void RadioPage::applyPayloadCrcConstraint() {
  if (!payloadCrcCombo_ || !payloadCrcNote_) return;
  const FsqMode mode = savedFsqMode(AppSettings());
  const bool single = fsq_mode_info(mode).single_lane;
  const QString label = fsqModeLabel(mode);
  payloadCrcCombo_->setEnabled(single);
  // The empty text passed for a single-lane mode is what brings back the original label after a
  // spell on a locked mode.
  lockCurrentItemText(payloadCrcCombo_, single ? QString() : tr("Yes (always on for %1)").arg(label));
  if (single) {
    payloadCrcNote_->setText(tr("Adds five characters to each message so a corrupted one is caught. fldigi and FSQCall "
                                "show them as line noise, so it is off unless you turn it on."));
    payloadCrcCombo_->setToolTip(
        tr("Adds five characters to each message so a corrupted one is caught instead of read as written. Other "
           "programs on this mode — fldigi, FSQCall — do not know about them and will show them as line noise, which "
           "is why this is off unless you turn it on."));
  } else {
    payloadCrcNote_->setText(tr("Always on for %1: only Keldrin decodes this mode. Your own answer is kept and comes "
                                "back on FSQ-6 or slower.")
                                 .arg(label));
    payloadCrcCombo_->setToolTip(
        tr("Always on for %1: nothing but Keldrin decodes this mode, so nobody sees the extra characters, and a faster "
           "mode is where a message is most likely to arrive one character wrong. Your own answer is kept and comes "
           "back on FSQ-6 or slower.")
            .arg(label));
  }
}

// Applies everything that follows from the saved FSQ mode: first the corruption check, then the
// slot layout on the Setup tab. The two use separate properties, single_lane and whole-channel, so
// one may be locked without the other. The Setup widgets are used without a null check and must be
// built first.
void RadioPage::applyFsqModeConstraint() {
  applyPayloadCrcConstraint();
  const FsqMode mode = savedFsqMode(AppSettings());
  const bool whole = fsq_mode_is_whole_channel(mode);
  const QString label = fsqModeLabel(mode);
  channelModeCombo_->setEnabled(!whole);
  lockCurrentItemText(channelModeCombo_, whole ? tr("Single slot — %1 fills the channel").arg(label) : QString());
  channelNote_->setVisible(whole);
  // The note is hidden in the other case, so its text needs setting only here.
  if (whole) {
    channelNote_->setText(tr("%1 fills the channel, so the radio runs a single slot at 1500 Hz. Pick FSQ-6W or slower "
                             "in the top bar's Mode box to share the channel again; your Channel mode choice comes "
                             "back then.")
                              .arg(label));
  }
}

// Tells whether FSQ is receiving at all. Button id 0 is FSQ, and checkedId() is -1 when nothing is
// checked, so both count as FSQ selected. With id 1 or 2 the answer depends on the Other waveforms
// combo: "listen" and "answer" give true, "off" gives false.
bool RadioPage::fsqListens() const {
  if (!technologyGroup_ || technologyGroup_->checkedId() <= 0) return true;
  if (!otherWaveforms_) return false;
  return otherWaveforms_->currentData().toString() != QLatin1String("off");
}

// Both widgets follow the same test with opposite results, so either the FSQ card or the note
// explaining its absence is shown, not both.
void RadioPage::applyFsqListening() {
  if (!fsqReceiveCard_ || !fsqOnlyNote_) return;
  fsqReceiveCard_->setVisible(fsqListens());
  fsqOnlyNote_->setVisible(!fsqListens());
}

// "answer" enables both FSQ listener rows, "listen" only the Normal/Fast row, and "off" neither.
// Disabled rows keep their selection, so switching back brings the earlier choice into view again.
void RadioPage::applyOtherWaveformsChoice() {
  const QString value = otherWaveforms_->currentData().toString();
  fsqListenerFast_->setEnabled(value != QLatin1String("off"));
  fsqListenerMode_->setEnabled(value == QLatin1String("answer"));
}

void RadioPage::applyRxEmphasisMode() {
  const bool manual = rxEmphasisCombo_->currentData().toString() == QLatin1String("manual");
  // The corner only matters for the manual correction. Its value stays in the spin box while the
  // row is hidden.
  for (auto& entry : moreEmphasis_->entries) {
    if (entry.widget == emphasisCorner_) entry.visible = manual;
  }
  moreEmphasis_->refresh();
  updateRxEmphasisNote();
}

void RadioPage::updateRxEmphasisNote() {
  if (!emphasisNote_ || !rxEmphasisCombo_) return;
  const QString mode = rxEmphasisCombo_->currentData().toString();
  QString text;
  if (mode == QLatin1String("off")) {
    text = tr("Off — receive audio reaches the modem exactly as the sound card delivers it.");
  } else if (mode == QLatin1String("manual")) {
    text = tr("Manual — a fixed correction at the corner above, on every waveform. For radios that supply only "
              "de-emphasised audio.");
  } else {
    // This branch also takes a value that is neither "off" nor "manual", including no selection,
    // so adaptive acts as the fallback.
    text = tr("Adaptive — learns the radio's receive tilt while a wide FSQ mode (FSQ-12 and up) runs. Choose Manual to "
              "correct AX1200 too.");
  }
  if (emphasisNote_->text() != text) emphasisNote_->setText(text);
}

// Collects the settings that updateReceiversBeside needs into one struct, with the lambda doing
// the reading when tickSettings_ asks for it. A missing other_waveforms value becomes "answer", in
// agreement with reloadStyleRows.
const RadioPage::TickSettings& RadioPage::tickSettings() {
  return tickSettings_.get([](const QSettings& settings) {
    TickSettings read;
    read.relay = loadRelaySettings(settings);
    read.otherWaveforms =
        settings.value(QStringLiteral("multi_receive/other_waveforms"), QStringLiteral("answer")).toString();
    read.receiveFiles = loadFileSettings(settings).receiveFiles;
    return read;
  });
}

// Describes the waveforms heard beside the selected one, leaving the selected one out. The Other
// waveforms value comes from tickSettings(), not from the combo, while the AX1200 and HX48 details
// come from the live widgets. With id 1 selected and "listen" stored, the lines are FSQ and HX48.
void RadioPage::updateReceiversBeside() {
  if (!receiversBeside_) return;
  const TickSettings& settings = tickSettings();
  const QString& other = settings.otherWaveforms;
  // A missing group or an id of -1 becomes 0, which is FSQ, the same reading fsqListens() uses.
  const int tech = technologyGroup_ ? std::max(0, technologyGroup_->checkedId()) : 0;
  QStringList lines;
  if (other == QLatin1String("off")) {
    lines << tr("Nothing: Other waveforms is Off (Multi-receive, below).");
  } else {
    if (tech != 0) lines << tr("FSQ: Multi-receive, below, sets its listening speed.");
    if (tech != 1 && networkProfile_) {
      lines << tr("AX1200: %1, %2.")
                   .arg(networkProfile_->currentText(), settings.receiveFiles
                                                            ? tr("accepts files")
                                                            : tr("does not accept files"));
    }
    // A waveform whose widgets do not exist gets no line, since its text is taken from them.
    if (tech != 2 && hxMode_ && hxFec_) lines << tr("HX48: %1, %2.").arg(hxMode_->currentText(), hxFec_->currentText());
  }
  const QString text = lines.join(QLatin1Char('\n'));
  if (receiversBeside_->text() != text) receiversBeside_->setText(text);
}

void RadioPage::reloadStyleRows() {
  const AppSettings settings;
  {
    // The blockers last until the end of this inner block, so loading stored values does not look
    // like an edit by the operator.
    const QSignalBlocker blockOthers(otherWaveforms_);
    const QSignalBlocker blockWait(wholeWaitCombo_);
    QString value = settings.value(QStringLiteral("multi_receive/other_waveforms")).toString();
    // An absent or unknown stored value is treated as "answer", so the combo is given one of its
    // three known keys.
    if (value != QLatin1String("off") && value != QLatin1String("listen")) value = QStringLiteral("answer");
    selectByData(otherWaveforms_, value);
    const int seconds = settings.value(QStringLiteral("channel/whole_clear_wait_s"), 30).toInt();
    // A stored number need not be one of the listed waits, so a label goes along with it; a stored
    // 45 would be passed with "45 seconds".
    selectStoredInt(wholeWaitCombo_, seconds, tr("%1 seconds").arg(seconds));
  }
  // With signals blocked no handler has run, so the dependent states are refreshed explicitly.
  // This has to follow the selection above, because the first two calls read the combo.
  applyOtherWaveformsChoice();
  applyFsqListening();
  updateReceiversBeside();
  updateRestartPending();
}

}  // namespace tandrel::desktop
