// The Station style card: which style the page's values match, and choosing
// one, which stages every row it covers.

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>

#include "core/runtimes/bearer_ids.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_style.h"

namespace tandrel::desktop {

namespace {

// The position in this array is the item data in the style box. updateStyleSelector() writes it
// and connectStyleCard() turns it back into a style, both with a count of 3, so adding a style
// means changing them as well.
constexpr StationStyle kStationStyles[] = {StationStyle::Careful, StationStyle::Community, StationStyle::Performance};

// Reads an airtime allowance into the range used for comparison: the window is held to 1–60
// minutes, and the minutes to at least 1 and at most the window. With 20 minutes in a window of 10
// the result is 10 in 10; 0 minutes becomes 1.
StationStyleAllowance styleAllowance(const QSpinBox* minutes, const QSpinBox* window, const QCheckBox* unlimited) {
  StationStyleAllowance allowance;
  allowance.windowMinutes = std::clamp(window->value(), 1, 60);
  allowance.minutes = std::min(std::max(minutes->value(), 1), allowance.windowMinutes);
  allowance.unlimited = unlimited->isChecked();
  return allowance;
}

// Writes a style's allowance into its three widgets. Unlimited is always switched off, whatever
// the allowance says, and both number boxes are enabled so the new values can be edited.
void putAllowance(const StationStyleAllowance& allowance, QSpinBox* minutes, QSpinBox* window, QCheckBox* unlimited) {
  window->setValue(allowance.windowMinutes);
  minutes->setValue(allowance.minutes);
  unlimited->setChecked(false);
  minutes->setEnabled(true);
  window->setEnabled(true);
}

}  // namespace

// Takes a snapshot of the values a style covers as they stand on the page, saved or not. Choices
// are read from item data, so the result does not depend on the language. All the cards read here
// must have been built.
StationStyleKeys SettingsPage::stagedStyleKeys() const {
  const bool hx48 = hx48_selectable();
  StationStyleKeys keys;
  keys.autoreply = autoreplyCombo->currentData().toBool();
  keys.answerGroupReports = groupReportCombo->currentData().toBool();
  keys.groupReportLimit = groupReportLimit->currentData().toInt();
  keys.answerHeardList = heardListCombo->currentData().toBool();
  keys.answerSoftwareVersion = softwareCombo->currentData().toBool();
  const RelaySettings relay = relayCardSettings();
  keys.carry = relayCarryOf(relay, hx48);
  keys.relayHops = relay.maximumRelayHops;
  keys.answerRelayed = relay.answerRelayed;
  keys.allowRelay = allowRelay->currentData().toBool();
  const EchoSettings echo = echoCardSettings();
  keys.echoFor = echo.echoFor;
  keys.echoInterval = echo.stationIntervalSeconds;
  keys.echoDuplicate = echo.duplicateMinutes;
  keys.echoLength = echo.oneTransmission;
  keys.echoBudget = echo.countBudget;
  keys.automaticAirtime = styleAllowance(automaticMinutes, automaticWindow, automaticUnlimited);
  keys.forwardingAirtime = styleAllowance(forwardMinutes, forwardWindow, forwardUnlimited);
  keys.hfRule = hfRule->currentData().toString() == QLatin1String("no_restriction") ? 1 : 0;
  keys.mailbox = mailboxCombo->currentData().toBool();
  keys.acceptCustody = custodyCombo->currentData().toBool();
  keys.mailAnnounce = mailAnnounce->currentData().toInt();
  keys.mailRetention = mailRetention->currentData().toInt();
  keys.libraryRate = libraryRate->currentData().toInt();
  keys.libraryBudget = libraryBudget->currentData().toInt();
  keys.libraryMax = libraryMaxFile->currentData().toInt();
  keys.sounding = soundingCombo->currentData().toInt();
  // The last two values are not read from widgets. A pending value set by choosing a style wins;
  // otherwise the stored setting is used, so the match reflects what saving would leave in place.
  const AppSettings settings;
  keys.wholeClearWait = pendingWholeClearWait ? *pendingWholeClearWait
                                              : readSettingInt(settings, QStringLiteral("channel/whole_clear_wait_s"),
                                                               30, std::numeric_limits<int>::min(),
                                                               std::numeric_limits<int>::max());
  if (pendingOtherWaveforms) {
    keys.otherWaveforms = *pendingOtherWaveforms;
  } else {
    const QString others = settings.value(QStringLiteral("multi_receive/other_waveforms")).toString();
    // "off" gives 0 and "listen" gives 1; any other text, including a setting that was never
    // stored, gives 2.
    keys.otherWaveforms = others == QLatin1String("off") ? 0 : others == QLatin1String("listen") ? 1 : 2;
  }
  return keys;
}

// Nothing is cached: each call reads the page again, so the answer follows the latest edit.
StationStyleMatch SettingsPage::stationStyleMatch() const { return matchStationStyle(stagedStyleKeys()); }

QString SettingsPage::stationStyleText() const { return stationStyle ? stationStyle->currentText() : QString(); }

void SettingsPage::updateStyleSelector() {
  if (!stationStyle) return;
  const StationStyleMatch match = stationStyleMatch();
  // Clearing and refilling the box would otherwise send index changes as if a choice had been
  // made. The earlier blocking state is put back afterwards, not simply switched off.
  const bool blocked = stationStyle->blockSignals(true);
  stationStyle->clear();
  // When the values match no style exactly, an extra entry with data -1 comes first and is
  // selected through the default index 0. On an exact match it is absent, so the indexes equal the
  // style positions.
  if (!match.exact) stationStyle->addItem(stationStyleSelectorText(match), -1);
  int current = 0;
  for (int i = 0; i < 3; ++i) {
    stationStyle->addItem(stationStyleName(kStationStyles[i]), i);
    if (match.exact && kStationStyles[i] == match.style) current = i;
  }
  stationStyle->setCurrentIndex(current);
  stationStyle->blockSignals(blocked);
  if (auto* summary = findChild<QLabel*>(QStringLiteral("stationStyleSummary")))
    summary->setText(stationStyleSummary(match.style));
  stationStyleReset->setText(tr("Reset to %1").arg(stationStyleName(match.style)));
  stationStyleReset->setVisible(!match.exact);
  if (!styleNote) return;
  if (match.exact) {
    styleNote->setText(tr("A style never changes your identity or hardware, and never chooses \"Unlimited\" airtime "
                          "or HF \"No restriction\"."));
    return;
  }
  QStringList labels;
  for (const StationStyleRow& row : match.differences) labels << stationStyleRowLabel(row.label);
  const int count = static_cast<int>(match.differences.size());
  // One difference has its own sentence; three would read "3 settings differ from", the style
  // name, then the three labels separated by dots.
  const QString header = count == 1 ? tr("1 setting differs from %1:").arg(stationStyleName(match.style))
                                    : tr("%1 settings differ from %2:").arg(count).arg(stationStyleName(match.style));
  styleNote->setText(header + QLatin1Char(' ') + labels.join(QStringLiteral(" · ")) + QLatin1Char('.'));
}

// Stages a style by setting the widgets it covers; nothing is saved here. The three loading flags
// are raised around the changes and lowered before the unsaved count, so the count sees the
// finished page.
void SettingsPage::chooseStationStyle(StationStyle style) {
  const StationStyleKeys keys = stationStyleKeys(style);
  const bool hx48 = hx48_selectable();
  loading = true;
  liveCardsLoading = true;
  hfRuleLoading = true;
  auto put = [this](QComboBox* combo, const auto& value) {
    // This tests whether the style defines the value, not whether it is true: a defined false or 0
    // is still written, and an undefined one leaves the box alone.
    if (value) selectData(combo, QVariant::fromValue(*value));
  };
  put(autoreplyCombo, keys.autoreply);
  put(groupReportCombo, keys.answerGroupReports);
  put(groupReportLimit, keys.groupReportLimit);
  put(heardListCombo, keys.answerHeardList);
  put(softwareCombo, keys.answerSoftwareVersion);
  // 1 ticks every relay box and 0 clears them. The value 2 is skipped, as it gives no single state
  // for the ticks. The third tick is left alone while HX48 cannot be selected.
  if (keys.carry && *keys.carry != 2) {
    const bool on = *keys.carry == 1;
    relayTicks[0]->setChecked(on);
    relayTicks[1]->setChecked(on);
    if (hx48) relayTicks[2]->setChecked(on);
    selectData(relayCarry, *keys.carry);
    relayForm->setRowVisible(relaySomeRow, false);
  }
  if (keys.relayHops) relayHops->setValue(*keys.relayHops);
  put(relayAnswerRelayed, keys.answerRelayed);
  put(allowRelay, keys.allowRelay);
  if (keys.echoFor) {
    selectData(echoFor, static_cast<int>(*keys.echoFor));
    // The station list is enabled and shown for the Listed choice alone, and is set here together
    // with the choice.
    const bool listed = *keys.echoFor == EchoFor::Listed;
    echoStations->setEnabled(listed);
    relayForm->setRowVisible(echoStations, listed);
  }
  if (keys.echoInterval) echoInterval->setValue(*keys.echoInterval);
  if (keys.echoDuplicate) echoDuplicate->setValue(*keys.echoDuplicate);
  put(echoLength, keys.echoLength);
  put(echoBudget, keys.echoBudget);
  if (keys.automaticAirtime) putAllowance(*keys.automaticAirtime, automaticMinutes, automaticWindow, automaticUnlimited);
  if (keys.forwardingAirtime) putAllowance(*keys.forwardingAirtime, forwardMinutes, forwardWindow, forwardUnlimited);
  if (keys.hfRule)
    selectData(hfRule, *keys.hfRule == 1 ? QStringLiteral("no_restriction") : QStringLiteral("follow_us_97_221"));
  put(mailboxCombo, keys.mailbox);
  put(custodyCombo, keys.acceptCustody);
  put(mailAnnounce, keys.mailAnnounce);
  put(mailRetention, keys.mailRetention);
  put(libraryRate, keys.libraryRate);
  put(libraryBudget, keys.libraryBudget);
  put(libraryMaxFile, keys.libraryMax);
  put(soundingCombo, keys.sounding);
  // These two have no widget to set here, so they wait as pending values, which stagedStyleKeys()
  // prefers over the stored ones.
  if (keys.wholeClearWait) pendingWholeClearWait = *keys.wholeClearWait;
  if (keys.otherWaveforms) pendingOtherWaveforms = *keys.otherWaveforms;
  loading = false;
  liveCardsLoading = false;
  hfRuleLoading = false;
  // Notes whether any live entry now differs from its baseline. The flag is only raised here, so a
  // style that changes no live entry leaves its earlier state.
  for (const StagedEntry& entry : stagedEntries()) {
    if (entry.live && entry.value != baseline.value(entry.id)) styleStagedLiveRows = true;
  }
  recountUnsaved();
  refreshRelayStatus();
}

void SettingsPage::connectStyleCard() {
  // activated fires when the user picks an entry, not when code sets the index, so refilling the
  // box cannot stage a style. Picking the -1 entry changes no setting and just redraws the
  // selector.
  connect(stationStyle, qOverload<int>(&QComboBox::activated), this, [this](int index) {
    const int style = stationStyle->itemData(index).toInt();
    if (style >= 0 && style < 3) {
      chooseStationStyle(kStationStyles[style]);
    } else {
      updateStyleSelector();
    }
  });
  // The style is worked out at the click, so the reset goes to the closest match for the values
  // then on the page.
  connect(stationStyleReset, &QPushButton::clicked, this, [this] { chooseStationStyle(stationStyleMatch().style); });
}

}  // namespace tandrel::desktop
