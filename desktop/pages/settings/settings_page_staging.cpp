// Staged rows: what differs from the values last loaded or saved, the bar
// that counts them, and Save, which writes every staged key.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTreeWidget>

#include "core/runtimes/bearer_ids.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/ui_text_size.h"

namespace tandrel::desktop {

namespace {

// Turns typed folder text into one comparable spelling. Blank or all-space text gives an empty
// string, which typedFilesFolder() reads as "use the default folder". On Windows " C:\Files\in\..
// " becomes "C:/Files", so a trailing slash or a stray space does not count as a change.
QString cleanedFolder(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? QString() : QDir::cleanPath(QDir::fromNativeSeparators(trimmed));
}

// The numbers follow the order of kWords in save(): 0 off, 1 listen, 2 answer. A missing key or an
// unknown word also gives 2, so the comparison with a pending choice must go through this function
// and not through the raw text.
int otherWaveformsStored(const QSettings& settings) {
  const QString text = settings.value(QStringLiteral("multi_receive/other_waveforms")).toString();
  return text == QLatin1String("off") ? 0 : text == QLatin1String("listen") ? 1 : 2;
}

// The bounds span the whole int range, so no stored integer falls outside them and a pending wait
// is compared with the number really in the file. 30 is the value passed for a missing key.
int wholeClearWaitStored(const QSettings& settings) {
  return readSettingInt(settings, QStringLiteral("channel/whole_clear_wait_s"), 30, std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max());
}

void setUnsavedProperty(QWidget* widget, bool on) {
  // A widget that never had the property reads as false, so clearing it costs nothing. The early
  // return matters because this runs for each highlighted row on every recount, and restyling is
  // the slow part.
  if (widget->property("unsavedChange").toBool() == on) return;
  widget->setProperty("unsavedChange", on);
  // Qt does not re-evaluate stylesheet selectors on a dynamic property when the property changes;
  // unpolish and polish make the new look appear.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

}  // namespace

// Builds the single list that the count, the baseline and the highlights all read. A new staged
// row needs an entry here, a write in save() and a signal that ends in recountUnsaved(). Ids must
// be unique, since stagedValues() keeps one value per id and a second would replace the first.
std::vector<SettingsPage::StagedEntry> SettingsPage::stagedEntries() const {
  const StationIdentity identity = typedIdentity();
  // The callsign list is flattened to text so that it can sit in a QVariant and be compared in one
  // step. A pinned entry with source 1 becomes "N0CALL|1|1"; a change of source, pin or order
  // therefore makes the whole list differ, yet counts as one change.
  QStringList known;
  for (const KnownCallsignEntry& entry : knownStaged) {
    known << QStringLiteral("%1|%2|%3")
                 .arg(QString::fromStdString(entry.callsign))
                 .arg(static_cast<int>(entry.source))
                 .arg(entry.pinned ? 1 : 0);
  }
  // Compares the item's data and not its visible text, so translated labels play no part. A combo
  // box with nothing selected gives an invalid QVariant.
  auto data = [](const QComboBox* combo) { return combo->currentData(); };
  // The fields are id, control to highlight, value now, and whether the row is a live one. Text is
  // trimmed here as it is in save(), otherwise a trailing space would show as a change that saving
  // cannot remove. The three relay.forward ids share one control: ticking all three counts as
  // three changes but marks one row.
  return {
      {QStringLiteral("identity.base"), stationBase, identity.base, false},
      {QStringLiteral("identity.suffix"), stationSuffix, identity.suffix, false},
      {QStringLiteral("identity.ssid"), axSsid, identity.axSsid, false},
      {QStringLiteral("identity.fsqUsesSsid"), fsqNameSameAsAx, identity.fsqNameUsesSsid, false},
      {QStringLiteral("qth"), qthEdit, qthEdit->text().trimmed(), false},
      {QStringLiteral("qtc"), qtcEdit, qtcEdit->text().trimmed(), false},
      {QStringLiteral("presence_status"), presenceStatus, presenceStatus->text().trimmed(), false},
      {QStringLiteral("autoreply"), autoreplyCombo, data(autoreplyCombo), false},
      {QStringLiteral("group_signal_report"), groupReportCombo, data(groupReportCombo), false},
      {QStringLiteral("group_signal_report_limit"), groupReportLimit, data(groupReportLimit), false},
      {QStringLiteral("heard_list"), heardListCombo, data(heardListCombo), false},
      {QStringLiteral("software_version"), softwareCombo, data(softwareCombo), false},
      {QStringLiteral("unasked_reports"), unaskedReports, data(unaskedReports), false},
      {QStringLiteral("unasked_interval"), unaskedInterval, unaskedInterval->value(), false},
      {QStringLiteral("files_receive"), filesAccept, filesAccept->isChecked(), false},
      {QStringLiteral("files_incoming_quota"), filesIncomingQuota, filesIncomingQuota->value(), false},
      {QStringLiteral("files_outgoing_quota"), filesOutgoingQuota, filesOutgoingQuota->value(), false},
      {QStringLiteral("files_max_incoming"), filesMaxIncoming, filesMaxIncoming->value(), false},
      {QStringLiteral("files_max_per_sender"), filesMaxPerSender, filesMaxPerSender->value(), false},
      {QStringLiteral("files_max_outgoing"), filesMaxOutgoing, filesMaxOutgoing->value(), false},
      {QStringLiteral("default_delivery"), defaultDelivery, data(defaultDelivery), false},
      {QStringLiteral("mailbox"), mailboxCombo, data(mailboxCombo), false},
      {QStringLiteral("accept_custody"), custodyCombo, data(custodyCombo), false},
      {QStringLiteral("mail_retention"), mailRetention, data(mailRetention), false},
      {QStringLiteral("mail_announce"), mailAnnounce, data(mailAnnounce), false},
      {QStringLiteral("library_subfolders"), librarySubfolders, data(librarySubfolders), false},
      {QStringLiteral("library_max"), libraryMaxFile, data(libraryMaxFile), false},
      {QStringLiteral("library_budget"), libraryBudget, data(libraryBudget), false},
      {QStringLiteral("library_rate"), libraryRate, data(libraryRate), false},
      {QStringLiteral("library_approval"), libraryApproval, data(libraryApproval), false},
      {QStringLiteral("sounding"), soundingCombo, data(soundingCombo), false},
      {QStringLiteral("active"), activeCombo, data(activeCombo), false},
      {QStringLiteral("forget"), forgetCombo, data(forgetCombo), false},
      {QStringLiteral("allcall_projection"), allcallProjection, data(allcallProjection), false},
      {QStringLiteral("beep"), beepCombo, data(beepCombo), false},
      {QStringLiteral("alert_device"), alertDeviceCombo, data(alertDeviceCombo), false},
      {QStringLiteral("known_retention"), knownRetention, data(knownRetention), false},
      {QStringLiteral("files_dir"), filesDirEdit, cleanedFolder(filesDirEdit->text()), false},
      {QStringLiteral("known_callsigns"), knownTree, known, false},
      {QStringLiteral("relay.forward_fsq"), relayCarry, relayTicks[0]->isChecked(), true},
      {QStringLiteral("relay.forward_ax1200"), relayCarry, relayTicks[1]->isChecked(), true},
      {QStringLiteral("relay.forward_hx48"), relayCarry, relayTicks[2]->isChecked(), true},
      {QStringLiteral("relay.hops"), relayHops, relayHops->value(), true},
      {QStringLiteral("relay.answer_relayed"), relayAnswerRelayed, data(relayAnswerRelayed), true},
      {QStringLiteral("relay.allow_relay"), allowRelay, data(allowRelay), true},
      {QStringLiteral("echo.for"), echoFor, data(echoFor), true},
      {QStringLiteral("echo.stations"), echoStations, echoStations->text().trimmed(), true},
      {QStringLiteral("echo.interval"), echoInterval, echoInterval->value(), true},
      {QStringLiteral("echo.duplicate"), echoDuplicate, echoDuplicate->value(), true},
      {QStringLiteral("echo.length"), echoLength, data(echoLength), true},
      {QStringLiteral("echo.budget"), echoBudget, data(echoBudget), true},
      {QStringLiteral("airtime.automatic_minutes"), automaticMinutes, automaticMinutes->value(), true},
      {QStringLiteral("airtime.automatic_window"), automaticWindow, automaticWindow->value(), true},
      {QStringLiteral("airtime.automatic_unlimited"), automaticUnlimited, automaticUnlimited->isChecked(), true},
      {QStringLiteral("airtime.forwarding_minutes"), forwardMinutes, forwardMinutes->value(), true},
      {QStringLiteral("airtime.forwarding_window"), forwardWindow, forwardWindow->value(), true},
      {QStringLiteral("airtime.forwarding_unlimited"), forwardUnlimited, forwardUnlimited->isChecked(), true},
      {QStringLiteral("hf_rule"), hfRule, data(hfRule), true},
  };
}

QMap<QString, QVariant> SettingsPage::stagedValues() const {
  QMap<QString, QVariant> values;
  for (const StagedEntry& entry : stagedEntries()) values.insert(entry.id, entry.value);
  return values;
}

// Call this only once the widgets show what is stored, and follow it with recountUnsaved(), since
// it does not touch the bar or the highlights itself.
void SettingsPage::captureBaseline() { baseline = stagedValues(); }

// Slot for the staged controls. While loading is set, widgets are being filled one by one and
// would be compared with an outdated baseline, so the recount is left out.
void SettingsPage::markDirty() {
  if (!loading) recountUnsaved();
}

// The radio is said to keep running only while one runs.
void SettingsPage::showLiveNote() {
  if (!liveNote) return;
  // Staged style rows take precedence over a running radio: as long as they wait for Save, saying
  // that changes apply at once would be untrue.
  const QString text = styleStagedLiveRows ? tr("A Station style's changes here wait for Save, like every other "
                                                "change on this page.")
                       : liveNoteRadioRunning ? tr("Changes apply at once; the radio keeps running.")
                                              : tr("Changes apply at once.");
  if (liveNote->text() != text) liveNote->setText(text);
}

// Counts from scratch each time instead of keeping a running total, so typing an old value back
// lowers the count by itself. It then brings the note, the bar, the highlights and the style
// selector in line with the result.
void SettingsPage::recountUnsaved() {
  const std::vector<StagedEntry> entries = stagedEntries();
  int changed = 0;
  bool liveChanged = false;
  for (const StagedEntry& entry : entries) {
    // An id the baseline lacks yields an invalid QVariant, so a row with a real value counts as
    // changed until captureBaseline() has run.
    if (entry.value == baseline.value(entry.id)) continue;
    ++changed;
    liveChanged = liveChanged || entry.live;
  }
  bool flagChanged = false;
  // The flag lasts only while at least one live row differs from the baseline. It drops when the
  // user puts the last one back, and also after a save, when the new baseline equals the widgets.
  // This must precede showLiveNote(), which picks its sentence by the flag.
  if (styleStagedLiveRows && !liveChanged) {
    styleStagedLiveRows = false;
    flagChanged = true;
  }
  showLiveNote();
  // Runs only on the recount in which the flag drops, not on every keystroke.
  if (flagChanged) refreshRelayStatus();

  // These two choices have no StagedEntry because they are shown on the Radio page. They are
  // measured against the settings file instead of the baseline, so a pending choice equal to the
  // stored value adds nothing.
  QStringList radioRows;
  const AppSettings settings;
  if (pendingOtherWaveforms && *pendingOtherWaveforms != otherWaveformsStored(settings))
    radioRows << tr("Other waveforms");
  if (pendingWholeClearWait && *pendingWholeClearWait != wholeClearWaitStored(settings))
    radioRows << tr("In wide modes, wait for a clear channel");
  // Two changed entries plus a pending "Other waveforms" make 3: the sentence says "3 unsaved
  // changes" and then names that row, since the user cannot see it on this page.
  unsavedCount = changed + static_cast<int>(radioRows.size());
  hasUnsavedChanges = unsavedCount > 0;
  QString sentence = unsavedCount == 1
                         ? tr("1 unsaved change — saving restarts the radio so it takes effect immediately.")
                         : tr("%1 unsaved changes — saving restarts the radio so they take effect immediately.")
                               .arg(unsavedCount);
  if (!radioRows.isEmpty())
    sentence += QLatin1Char(' ') + tr("On the Radio page: %1.").arg(radioRows.join(QStringLiteral(" · ")));
  dirtyLabel->setText(sentence);
  dirtyBarHost->setVisible(hasUnsavedChanges);
  dirtyBar->setVisible(hasUnsavedChanges);
  updateUnsavedHighlights(entries);
  updateStyleSelector();
}

// Finds the widget that stands for each changed row, usually its label, and moves the unsaved mark
// to that set. The list of entries comes from the caller so that count and highlights rest on the
// same values.
void SettingsPage::updateUnsavedHighlights(const std::vector<StagedEntry>& entries) {
  QList<QPointer<QWidget>> rows;
  for (const StagedEntry& entry : entries) {
    // An entry without a control still counts in the bar but has nothing to mark.
    if (!entry.control || entry.value == baseline.value(entry.id)) continue;
    QWidget* rowWidget = entry.control;
    // A control may sit inside a container that is itself the form's field, so the search climbs
    // from the control until some ancestor is found in a form. It stops at the page or at a widget
    // without a parent; the control itself is then marked.
    for (QWidget* inHand = entry.control; inHand != this && inHand->parentWidget(); inHand = inHand->parentWidget()) {
      // The form layouts of the parent's own layout tree.
      QFormLayout* holder = nullptr;
      QLayout* top = inHand->parentWidget()->layout();
      // findChildren() does not return the object it is called on, so a top layout that is itself
      // a form is added first. Nested layouts are children of the outer layout, which is how forms
      // inside a box layout are found.
      QList<QFormLayout*> forms;
      if (auto* form = qobject_cast<QFormLayout*>(top)) forms << form;
      if (top) forms += top->findChildren<QFormLayout*>();
      for (QFormLayout* candidate : forms) {
        int row = -1;
        QFormLayout::ItemRole role;
        candidate->getWidgetPosition(inHand, &row, &role);
        // getWidgetPosition() sets row to -1 for a widget it does not hold, and role means
        // something only when a row was found, so row has to be tested first. A match in the label
        // column is passed over.
        if (row >= 0 && (role == QFormLayout::FieldRole || role == QFormLayout::SpanningRole)) {
          holder = candidate;
          break;
        }
      }
      // Not in any form at this level: go one parent up.
      if (!holder) continue;
      // A spanning row has no label and some rows have one with empty text; marking those would
      // show nothing, so the control keeps the mark. A label that is not a QLabel is accepted as
      // it is.
      QWidget* label = holder->labelForField(inHand);
      auto* asLabel = qobject_cast<QLabel*>(label);
      if (label && (!asLabel || !asLabel->text().isEmpty())) rowWidget = label;
      break;
    }
    // Several entries can lead to one row, as the three relay.forward ids do.
    if (!rows.contains(rowWidget)) rows << rowWidget;
  }
  // Only rows that left the set are cleared, so rows that stay changed are not restyled. The
  // QPointer turns null when a widget has been destroyed since the last pass, hence the check.
  for (const QPointer<QWidget>& old : highlighted) {
    if (old && !rows.contains(old)) setUnsavedProperty(old, false);
  }
  for (const QPointer<QWidget>& now : rows) setUnsavedProperty(now, true);
  highlighted = rows;
}

// Gives the label's text where a label carries the mark, otherwise the control's object name.
// Widgets destroyed since the last recount are left out.
QStringList SettingsPage::highlightedRows() const {
  QStringList names;
  for (const QPointer<QWidget>& widget : highlighted) {
    if (!widget) continue;
    const auto* label = qobject_cast<const QLabel*>(widget.data());
    names << (label ? label->text() : widget->objectName());
  }
  return names;
}

// A blank field means the default folder, in step with save(), which removes the files/dir key in
// that case.
QString SettingsPage::typedFilesFolder() const {
  const QString typed = cleanedFolder(filesDirEdit->text());
  return typed.isEmpty() ? QDir::cleanPath(paths::defaultFilesDir()) : typed;
}

// Both sides go through cleanPath(), so "D:/Radio/" and "D:/Radio" are the same folder and raise
// no question.
bool SettingsPage::filesFolderChanged() const {
  return typedFilesFolder().compare(QDir::cleanPath(paths::filesRootDir()), Qt::CaseInsensitive) != 0;
}

QString SettingsPage::filesFolderNotice(const QString& oldFolder, const QString& newFolder) {
  // The new folder fills %1 and the old one %2, the reverse of the parameter order. Both go into
  // one arg() call, which substitutes in a single pass, so a path that itself contains "%2" is not
  // filled in again.
  return tr("Keldrin will use %1 from now on.\n\nIt does NOT copy or move your existing files. Your files, mailbox "
            "notes and Deleted bin stay in %2 and will not appear in Keldrin until you move them into the new folder "
            "or switch back.")
      .arg(QDir::toNativeSeparators(newFolder), QDir::toNativeSeparators(oldFolder));
}

// Returns true only for the first button. Answers are positions in the buttons list, so changing
// the order of the buttons changes what 0 and 1 mean here.
bool SettingsPage::confirmFilesFolderChange() {
  const QString oldFolder = QDir::cleanPath(paths::filesRootDir());
  Prompt prompt;
  prompt.kind = Prompt::Question;
  prompt.title = tr("Use a different folder for files?");
  prompt.text = filesFolderNotice(oldFolder, typedFilesFolder());
  prompt.buttons = {tr("Use the new folder"), tr("Open the old folder"), tr("Cancel")};
  // Opening the old folder does not answer the question, so the prompt comes back until the user
  // accepts or cancels. If the old folder does not exist nothing is opened, and the question is
  // simply asked again.
  for (;;) {
    const int answer = ask(prompt).toInt();
    if (answer != 1) return answer == 0;
    if (QDir(oldFolder).exists()) showFolder(oldFolder);
  }
}

// restartWarning is an optional callback. When it is unset or returns empty text there is nothing
// to warn about and save() runs at once; save() can still stop for a refused callsign or a
// cancelled folder change.
void SettingsPage::saveAfterAskingAboutTheRestart() {
  const QString warning = restartWarning ? restartWarning() : QString();
  if (!warning.isEmpty()) {
    Prompt prompt;
    prompt.kind = Prompt::Question;
    prompt.title = tr("Save and restart the radio?");
    prompt.text = tr("Saving restarts the radio.\n\n%1\n\nSave and restart now?").arg(warning);
    prompt.buttons = {tr("Yes"), tr("Cancel")};
    if (ask(prompt).toInt() != 0) return;
  }
  save();
}

bool SettingsPage::saveChecked(QSettings& settings) {
  // setValue() only changes the copy in memory. A write failure shows up in status() after sync(),
  // so testing the status without syncing first could report success too early.
  settings.sync();
  if (settings.status() == QSettings::NoError) return true;
  Prompt warning;
  warning.kind = Prompt::Warning;
  warning.title = tr("Settings not saved");
  warning.text = tr("The settings file %1 could not be written, so nothing was saved and the radio keeps its "
                    "settings. Check that the folder is writable and that the file is not damaged, then save again.")
                     .arg(QDir::toNativeSeparators(settings.fileName()));
  ask(warning);
  return false;
}

// The checks that can stop a save come before the first setValue(): callsign, folder question,
// readable file. Returning from one of them leaves the stored keys as they were and the rows still
// staged.
void SettingsPage::save() {
  if (callsignRefused()) {
    updateCallsignProblem();
    // The section has to be showing before the scroll area can bring the field into view.
    showSectionOf(stationBase);
    scrollArea->ensureWidgetVisible(stationBase, 50, 50);
    // Picks the field that caused the refusal: both suffix problems lead to the suffix, an SSID
    // out of range to the SSID box, and everything else to the base callsign.
    const auto problem = validate_station_identity(typedIdentity());
    QWidget* focus = problem == StationIdentityProblem::SuffixHasHyphen || problem == StationIdentityProblem::SuffixInvalid
                         ? static_cast<QWidget*>(stationSuffix)
                     : problem == StationIdentityProblem::SsidOutOfRange ? static_cast<QWidget*>(axSsid)
                                                                          : static_cast<QWidget*>(stationBase);
    focus->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (filesFolderChanged() && !confirmFilesFolderChange()) return;
  // An optional callback, run before knownStaged is merged and written further down.
  if (syncKnownCallsigns) syncKnownCallsigns();
  AppSettings settings;
  // A file Qt could not read whole is not written over: the keys it lost would go.
  if (settings.status() != QSettings::NoError && !saveChecked(settings)) return;
  // Must be read before the key is overwritten below, or old and new would always match. With no
  // key stored the old value counts as "available", so saving that word for the first time is not
  // a change.
  const bool presenceChanged =
      settings.value(QStringLiteral("station/presence_status"), QStringLiteral("available")).toString().trimmed() !=
      presenceStatus->text().trimmed();
  save_station_identity(settings, typedIdentity());
  settings.setValue(QStringLiteral("station/qth"), qthEdit->text().trimmed());
  settings.setValue(QStringLiteral("station/qtc"), qtcEdit->text().trimmed());
  settings.setValue(QStringLiteral("station/presence_status"), presenceStatus->text().trimmed());
  settings.setValue(QStringLiteral("station/autoreply"), autoreplyCombo->currentData());
  settings.setValue(QStringLiteral("station/answer_group_signal_reports"), groupReportCombo->currentData().toBool());
  const int limit = groupReportLimit->currentData().toInt();
  static constexpr int kLimits[] = {0, 1, 2, 5, 10, 15, 30};
  // A value outside the list is replaced by 5: 7 becomes 5, while 15 stays 15. A combo box without
  // a selection reads as 0, which is in the list and is kept.
  settings.setValue(QStringLiteral("station/group_signal_report_limit_minutes"),
                    std::find(std::begin(kLimits), std::end(kLimits), limit) != std::end(kLimits) ? limit : 5);
  settings.setValue(QStringLiteral("station/answer_heard_list"), heardListCombo->currentData().toBool());
  settings.setValue(QStringLiteral("station/answer_software_version"), softwareCombo->currentData().toBool());
  settings.setValue(QStringLiteral("ax1200/automatic_signal_reports"), unaskedReports->currentData().toBool());
  settings.setValue(QStringLiteral("ax1200/signal_report_interval_seconds"), unaskedInterval->value());
  // Filled by position, so the order must match the fields of FileSettings. Five of the six are
  // plain numbers, and swapping two of them would still compile.
  saveFileSettings(settings, FileSettings{filesAccept->isChecked(), filesIncomingQuota->value(),
                                          filesOutgoingQuota->value(), filesMaxIncoming->value(),
                                          filesMaxPerSender->value(), filesMaxOutgoing->value()});
  // One choice feeds two keys, true with 2 or false with 1. They are written together so that they
  // cannot disagree after a save.
  const bool verified = defaultDelivery->currentData().toBool();
  settings.setValue(QStringLiteral("chat/default_verified"), verified);
  settings.setValue(QStringLiteral("ax1200/default_delivery"), verified ? 2 : 1);
  settings.setValue(QStringLiteral("station/mailbox"), mailboxCombo->currentData());
  settings.setValue(QStringLiteral("mail/accept_custody"), custodyCombo->currentData());
  settings.setValue(QStringLiteral("mail/retention_hours"), mailRetention->currentData());
  settings.setValue(QStringLiteral("mail/announce_rate_s"), mailAnnounce->currentData());
  // The sharing keys this page shows; the others (on/off, folder, audience...)
  // belong to the Files page and are left as stored.
  settings.setValue(QStringLiteral("library/subfolders"), librarySubfolders->currentData().toBool());
  settings.setValue(QStringLiteral("library/max_file_kb"), libraryMaxFile->currentData().toInt());
  const int perDay = libraryBudget->currentData().toInt();
  settings.setValue(QStringLiteral("library/mb_per_day"), perDay);
  const int filesPerDay = readSettingInt(settings, QStringLiteral("library/files_per_day"), 20, 0,
                                         std::numeric_limits<int>::max());
  // The file count follows the daily size. Size 0 stores 0 files; a size above 0 keeps the stored
  // count, but lifts a stored 0 to 20, which would otherwise still allow no files. With 35 stored,
  // 10 MB keeps 35; saving size 0 and later 10 MB gives 20.
  settings.setValue(QStringLiteral("library/files_per_day"), perDay == 0 ? 0 : filesPerDay == 0 ? 20 : filesPerDay);
  settings.setValue(QStringLiteral("library/min_interval_s"), libraryRate->currentData().toInt());
  settings.setValue(QStringLiteral("library/approval_timeout_s"), libraryApproval->currentData().toInt());
  settings.setValue(QStringLiteral("station/sounding_min"), soundingCombo->currentData());
  settings.setValue(QStringLiteral("station/active_min"), activeCombo->currentData());
  settings.setValue(QStringLiteral("station/forget_min"), forgetCombo->currentData());
  saveAllcallSenderProjection(settings, allcallProjection->currentData().toBool());
  settings.setValue(QStringLiteral("station/beep"), beepCombo->currentData());
  settings.setValue(QStringLiteral("station/alert_device"), alertDeviceCombo->currentData());
  QString alertName;
  // A negative choice skips the scan and stores an empty name. The name is also empty when no
  // device with output channels has the chosen index, so a name left from an earlier choice is
  // always replaced.
  if (const int alert = alertDeviceCombo->currentData().toInt(); alert >= 0) {
    AudioDeviceScanScope scan;
    for (const auto& device : AudioDeviceScanScope::devices()) {
      if (device.max_output_channels > 0 && device.index == alert) {
        alertName = audioDeviceKey(device);
        break;
      }
    }
  }
  settings.setValue(QStringLiteral("station/alert_device_name"), alertName);
  // The list is loaded again here and merged with both copies the page holds, because the stored
  // list may have changed since knownSaved was taken. Writing knownStaged alone would ignore such
  // entries.
  std::vector<KnownCallsignEntry> merged =
      reconcileKnownCallsignEntries(loadKnownCallsignEntries(settings), knownSaved, knownStaged);
  // Both copies become the merged list, so the next save starts without differences. The tree is
  // refreshed afterwards, as it still shows the list from before the merge.
  knownStaged = merged;
  knownSaved = merged;
  saveKnownCallsignEntries(settings, merged);
  refreshKnownCallsigns();
  settings.setValue(QStringLiteral("station/learned_callsign_retention_days"), knownRetention->currentData());
  const QString folder = filesDirEdit->text().trimmed();
  // Blank removes the key instead of storing empty text, so the setting goes back to being absent.
  if (folder.isEmpty()) {
    settings.remove(QStringLiteral("files/dir"));
  } else {
    settings.setValue(QStringLiteral("files/dir"), QDir::fromNativeSeparators(folder));
  }
  // Set only when a pending value really differs from the file, so that radioStyleRowsSaved is not
  // sent for a choice that changes nothing.
  bool radioRowWritten = false;
  if (pendingOtherWaveforms && *pendingOtherWaveforms != otherWaveformsStored(settings)) {
    static const char* const kWords[] = {"off", "listen", "answer"};
    settings.setValue(QStringLiteral("multi_receive/other_waveforms"),
                      QLatin1String(kWords[std::clamp(*pendingOtherWaveforms, 0, 2)]));
    radioRowWritten = true;
  }
  if (pendingWholeClearWait && *pendingWholeClearWait != wholeClearWaitStored(settings)) {
    settings.setValue(QStringLiteral("channel/whole_clear_wait_s"), *pendingWholeClearWait);
    radioRowWritten = true;
  }
  pendingOtherWaveforms.reset();
  pendingWholeClearWait.reset();
  // A read-only profile or a full disk: say so, keep the bar, tell nobody.
  if (!saveChecked(settings)) return;
  // Reached only once the other keys are known to be on disk. The flag is not cleared here;
  // recountUnsaved() drops it when the new baseline matches.
  if (styleStagedLiveRows) writeLiveRows();
  paths::ensureFilesDirs();
  // Shows the folder now in use, also when the field was left blank. It has to happen before
  // captureBaseline(), or the path filled in would at once count as an unsaved change.
  filesDirEdit->setText(QDir::toNativeSeparators(paths::filesRootDir()));
  valueNotes.clear();
  showSettingsFileNote();
  captureBaseline();
  recountUnsaved();
  updateCallsignProblem();
  // Signals go out last, so whoever handles them finds the file written and the page without
  // unsaved rows. applyRequested follows every successful save, even one that changed nothing; the
  // other two depend on what was written.
  if (radioRowWritten) Q_EMIT radioStyleRowsSaved();
  Q_EMIT applyRequested();
  if (presenceChanged) Q_EMIT presenceStatusSaved();
}

void SettingsPage::discard() { loadFromSettings(); }

// For a row that has been written elsewhere: its pending value is dropped, so a later save()
// cannot put the older choice over it. Other row names only cause a recount.
void SettingsPage::radioStyleRowWritten(const QString& row) {
  if (row == QLatin1String("multi_receive/other_waveforms")) pendingOtherWaveforms.reset();
  if (row == QLatin1String("channel/whole_clear_wait_s")) pendingWholeClearWait.reset();
  recountUnsaved();
}

void SettingsPage::applyTechnologyVisibility() {
  // The note is optional; without it the text size sample below is not updated either.
  if (!knownBearerNote) return;
  const AppSettings settings;
  // Goes by the technology in the settings file, so a choice not yet saved does not change the
  // note. The text is set even while FSQ keeps the note hidden.
  const RadioTechnology technology = savedSelectionTechnology(settings);
  knownBearerNote->setVisible(technology != RadioTechnology::Fsq);
  knownBearerNote->setText(tr("Only FSQ learns callsigns today, so this list does not change while %1 is selected. It "
                              "is kept, and FSQ uses it again when you switch back.")
                               .arg(radioTechnologyLabel(technology)));
  applyTextSizeSample(static_cast<int>(savedTextSize()));
}

// Wires the controls whose changes wait for Save. The rows marked live in stagedEntries() and the
// callsign tree are not connected here. Qt lets markDirty() ignore the value each signal carries.
void SettingsPage::connectStagedControls() {
  for (QComboBox* combo : {autoreplyCombo, groupReportCombo, groupReportLimit, heardListCombo, softwareCombo,
                           mailboxCombo, custodyCombo, mailRetention, mailAnnounce, librarySubfolders, libraryMaxFile,
                           libraryBudget, libraryRate, libraryApproval, soundingCombo, activeCombo, forgetCombo,
                           allcallProjection, beepCombo, alertDeviceCombo, knownRetention, unaskedReports,
                           defaultDelivery, axSsid})
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::markDirty);
  for (QSpinBox* spin : {unaskedInterval, filesIncomingQuota, filesOutgoingQuota, filesMaxIncoming, filesMaxPerSender,
                         filesMaxOutgoing})
    connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsPage::markDirty);
  connect(filesAccept, &QCheckBox::toggled, this, &SettingsPage::markDirty);
  // toggled fires on checking and on unchecking, so watching this one button catches the choice in
  // both directions.
  connect(fsqNameSameAsAx, &QRadioButton::toggled, this, &SettingsPage::markDirty);
  // textEdited fires for the user's typing but not for setText(), so save() can rewrite the folder
  // field without a recount. Code that sets one of these fields has to call recountUnsaved()
  // itself.
  for (QLineEdit* edit : {stationBase, stationSuffix, qthEdit, qtcEdit, presenceStatus, filesDirEdit})
    connect(edit, &QLineEdit::textEdited, this, &SettingsPage::markDirty);
}

}  // namespace tandrel::desktop
