// Filling every control from the profile's settings file.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>

#include <limits>

#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/size_text.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"

namespace tandrel::desktop {

namespace {

// Fills the settings page from the stored settings and then takes the result as the baseline for
// counting unsaved changes. loadFromSettings runs the whole pass with the loading flag set and
// calls the smaller loaders in an order that matters where one control depends on another. Combos
// are selected by item data, and a stored number without an item can be given one. The readers
// share valueNotes, which is emptied at the start, collects values the page cannot use, and is
// shown at the end.
constexpr int kAnyInt = std::numeric_limits<int>::min();
// With the whole int range as bounds, no stored int is out of range for the reader; whether a
// combo offers the value is decided by the caller.
constexpr int kAnyIntTop = std::numeric_limits<int>::max();

}  // namespace

// Leaves the current selection alone when no item matches, and picks the last one if several do.
void SettingsPage::selectData(QComboBox* combo, const QVariant& value) {
  int found = -1;
  for (int i = 0; i < combo->count(); ++i) {
    if (combo->itemData(i) == value) found = i;
  }
  if (found >= 0) combo->setCurrentIndex(found);
}

// A stored value no item carries gets an item of its own, so the page shows
// it and a Save writes it back unchanged.
void SettingsPage::selectOrAddData(QComboBox* combo, int value, const QString& text) {
  // For example, a stored 48 in a list of 12, 24, 72 and 168 hours goes in at index 2, before 72.
  if (combo->findData(value) < 0) {
    // In order among the numbered items; the "Never" or "Unlimited" item (0) keeps its place.
    int at = -1;
    int lastNumbered = -1;
    for (int i = 0; i < combo->count(); ++i) {
      const int data = combo->itemData(i).toInt();
      // Zero stands for a special choice, not a small number, so it takes no part in the ordering.
      if (data == 0) continue;
      lastNumbered = i;
      if (at < 0 && data > value) at = i;
    }
    // With no larger item, the new one follows the last numbered item. In a list of 10, 30, 60 and
    // 0, a stored 90 lands at index 3, ahead of the closing 0 item.
    combo->insertItem(at < 0 ? lastNumbered + 1 : at, text, value);
  }
  selectData(combo, value);
}

void SettingsPage::showSettingsFileNote() {
  if (!settingsFileNote) return;
  if (valueNotes.empty()) {
    settingsFileNote->clear();
    // Hidden as well as cleared, so that an empty label takes no room in the layout.
    settingsFileNote->hide();
    return;
  }
  settingsFileNote->setText(tr("The settings file holds values this page cannot use; it shows the default instead, "
                               "and Save writes what is shown:") +
                            QLatin1Char('\n') + settingsValueNotesText(valueNotes));
  settingsFileNote->show();
}

// Fills the rows about this station's answers, the file limits and the default delivery. It adds
// to valueNotes without clearing it, so the caller has to do that first.
void SettingsPage::loadStationRows(const QSettings& s) {
  SettingsValueNotes* notes = &valueNotes;
  auto flag = [&s, notes](const char* key, bool fallback) {
    return readSettingBool(s, QLatin1String(key), fallback, notes);
  };
  auto number = [&s, notes](const char* key, int fallback) {
    return readSettingInt(s, QLatin1String(key), fallback, kAnyInt, kAnyIntTop, notes);
  };
  qthEdit->setText(s.value(QStringLiteral("station/qth")).toString());
  qtcEdit->setText(s.value(QStringLiteral("station/qtc")).toString());
  presenceStatus->setText(s.value(QStringLiteral("station/presence_status"), QStringLiteral("available")).toString());
  selectData(autoreplyCombo, flag("station/autoreply", true));
  selectData(groupReportCombo, flag("station/answer_group_signal_reports", true));
  int limit = number("station/group_signal_report_limit_minutes", 5);
  // Unlike the rows that go through selectOrAddData, a limit the combo does not offer is replaced
  // by 5 and noted, so the operator can see that Save will change it.
  if (groupReportLimit->findData(limit) < 0) {
    valueNotes.push_back({QStringLiteral("station/group_signal_report_limit_minutes"), QString::number(limit),
                          QStringLiteral("5")});
    limit = 5;
  }
  selectData(groupReportLimit, limit);
  selectData(heardListCombo, flag("station/answer_heard_list", true));
  selectData(softwareCombo, flag("station/answer_software_version", true));
  selectData(unaskedReports, flag("ax1200/automatic_signal_reports", false));
  // The accepted range is 5 to 3600 seconds, with 30 used when nothing is stored.
  unaskedInterval->setValue(
      readSettingInt(s, QStringLiteral("ax1200/signal_report_interval_seconds"), 30, 5, 3600, notes));
  const FileSettings files = loadFileSettings(s, notes);
  filesAccept->setChecked(files.receiveFiles);
  filesIncomingQuota->setValue(files.incomingQuotaMib);
  filesOutgoingQuota->setValue(files.outgoingQuotaMib);
  filesMaxIncoming->setValue(files.maxIncomingTransfers);
  filesMaxPerSender->setValue(files.maxIncomingPerSender);
  filesMaxOutgoing->setValue(files.maxOutgoingFiles);
  // The chat key wins whenever it exists, even when it holds false. Without it the AX1200 delivery
  // number decides: 2 selects Verified, while any other number, or the fallback 1 when that key is
  // missing too, selects Live.
  const bool verified = s.contains(QStringLiteral("chat/default_verified"))
                            ? flag("chat/default_verified", false)
                            : number("ax1200/default_delivery", 1) == 2;
  selectData(defaultDelivery, verified);
}

// Discards what is staged on the page and shows the stored state again.
void SettingsPage::loadFromSettings() {
  // Comes first because the known callsigns are read from the settings further down.
  if (syncKnownCallsigns) syncKnownCallsigns();
  // While this is set, changeKnownCallsigns does not recount; the single recount at the end covers
  // the whole pass.
  loading = true;
  styleStagedLiveRows = false;
  pendingOtherWaveforms.reset();
  pendingWholeClearWait.reset();
  // Without this, a second load would repeat the notes of the first.
  valueNotes.clear();
  const AppSettings s;
  SettingsValueNotes* notes = &valueNotes;
  auto flag = [&s, notes](const char* key, bool fallback) {
    return readSettingBool(s, QLatin1String(key), fallback, notes);
  };
  auto number = [&s, notes](const char* key, int fallback) {
    return readSettingInt(s, QLatin1String(key), fallback, kAnyInt, kAnyIntTop, notes);
  };

  const StationIdentity identity = load_station_identity(s);
  stationBase->setText(identity.base);
  stationSuffix->setText(identity.suffix);
  selectData(axSsid, identity.axSsid);
  (identity.fsqNameUsesSsid ? fsqNameSameAsAx : fsqNameWithSuffix)->setChecked(true);
  updateCallsignProblem();

  loadStationRows(s);
  // Has to follow loadStationRows: whether the interval box is enabled depends on the unasked
  // reports choice that was just selected.
  updateAxOnlyControls();
  loadRelayCard(s);
  loadHfAutomaticRule(s);

  selectData(mailboxCombo, flag("station/mailbox", true));
  selectData(custodyCombo, flag("mail/accept_custody", true));
  const int retention = number("mail/retention_hours", 168);
  selectOrAddData(mailRetention, retention, tr("%1 hours").arg(retention));
  const int announce = number("mail/announce_rate_s", 120);
  selectOrAddData(mailAnnounce, announce, tr("Every %1 seconds").arg(announce));
  loadMailAskIntervalRow(s);
  loadUpdateCheckRow(s);

  const int approval = number("library/approval_timeout_s", 120);
  selectOrAddData(libraryApproval, approval, tr("%1 seconds").arg(approval));
  refreshSharingSummary();
  selectData(librarySubfolders, flag("library/subfolders", false));
  const int maxFile = number("library/max_file_kb", 256);
  // A negative stored value would become a huge number in the unsigned conversion, so the size
  // text starts from 0 at least. For 256 the text is made from 256 * 1024 = 262144 bytes.
  selectOrAddData(libraryMaxFile, maxFile, size_text(std::uint64_t(std::max(maxFile, 0)) * 1024u));
  const int perDay = number("library/mb_per_day", 1);
  selectOrAddData(libraryBudget, perDay, size_text(std::uint64_t(std::max(perDay, 0)) * 1024u * 1024u));
  const int rate = number("library/min_interval_s", 10);
  selectOrAddData(libraryRate, rate, tr("%1 seconds").arg(rate));

  const int sounding = number("station/sounding_min", 0);
  selectOrAddData(soundingCombo, sounding, tr("Every %1 minutes").arg(sounding));
  const int active = number("station/active_min", 120);
  selectOrAddData(activeCombo, active, tr("%1 minutes").arg(active));
  const int forget = number("station/forget_min", 1440);
  selectOrAddData(forgetCombo, forget, tr("%1 minutes").arg(forget));
  selectData(allcallProjection, allcallSenderProjectionEnabled(s));

  // Setting the text fires onGroupsTextChanged. Without the flag, merely opening or reloading the
  // page would write the groups back and announce them as changed.
  groupsLoading = true;
  groupsEdit->setPlainText(loadSubscribedGroups(s).join(QLatin1Char('\n')));
  groupsLoading = false;
  updateGroupsNote();

  selectData(beepCombo, flag("station/beep", true));
  selectData(themeCombo, static_cast<int>(savedTheme()));
  selectData(textSizeCombo, static_cast<int>(savedTextSize()));
  applyTextSizeSample(static_cast<int>(savedTextSize()));

  {
    // One scan scope stays alive across the list refresh, the routing lookup and the note, and
    // ends with this block.
    AudioDeviceScanScope scan;
    refreshAlertDevices();
    // Selecting the stored device is not a choice by the operator, so the combo's signals are held
    // back. The earlier blocked state is restored afterwards instead of being switched off
    // outright.
    const bool blocked = alertDeviceCombo->blockSignals(true);
    const AlertRouting routing = alertRoutingIn(s, AudioDeviceScanScope::devices());
    selectData(alertDeviceCombo, routing.alertDevice);
    alertDeviceCombo->blockSignals(blocked);
    updateAlertDeviceNote();
  }

  filesDirEdit->setText(QDir::toNativeSeparators(paths::filesRootDir()));
  knownStaged = loadKnownCallsignEntries(s);
  // Staged and saved lists start out equal, so a fresh load shows no difference between them.
  knownSaved = knownStaged;
  const int knownDays = number("station/learned_callsign_retention_days", 60);
  selectOrAddData(knownRetention, knownDays, tr("%1 days").arg(knownDays));
  refreshKnownCallsigns();
  applyTechnologyVisibility();

  loading = false;
  showSettingsFileNote();
  // Taken once the controls are filled and before the recount, which would otherwise compare them
  // with the previous baseline.
  captureBaseline();
  recountUnsaved();
}

}  // namespace tandrel::desktop
