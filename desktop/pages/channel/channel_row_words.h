#pragma once

// The small decisions and short texts every channel row is worded from:
// its presentation class, direction, waveform, receiver and SNR.

#include <QString>

#include <optional>

#include "desktop/pages/channel/channel_history_model.h"

namespace tandrel::desktop {

enum class ChannelPresentationClass : int {
  checked = 0,
  needsEye = 1,
  neutral = 2,
  notForUs = 3,
  damaged = 4,
};

enum class ChannelControlKind : int {
  none = 0,
  sounding = 1,
  presence = 2,
  request = 3,
  answer = 4,
  capability = 5,
  file = 6,
  mail = 7,
  receipt = 8,
  localNote = 9,
};

ChannelPresentationClass channelPresentationClass(const ChannelHistoryItem& item);
bool channelRowIsOutgoing(const ChannelHistoryItem& item);
bool channelRowIsLocalNote(const ChannelHistoryItem& item);
bool channelRowIsOverheard(const ChannelHistoryItem& item);
QString channelBasicResult(ChannelPresentationClass presentation, bool incoming);
QString channelBasicUnreadableText();
QString channelLocalNoteName();
QString channelWaveformLabel(const ChannelLog::Entry& entry);
QString channelBearerProfileText(const ChannelLog::Entry& entry);
QString channelHeardByText(const ChannelLog::Entry& entry);
std::optional<QString> channelRowSnrText(const ChannelLog::Entry& entry);
QString channelRowLocalIdentity(const ChannelLog::Entry& entry, const ChannelLocalStation& station);
// Line feeds and backspaces spelled out, other control characters dropped,
// bidirectional controls shown as marks.
QString sanitizedFrameText(const QString& text);
// "0X3A": the value in hexadecimal, padded to width digits, upper case.
QString channelHexValue(quint16 value, int width);
// The page's filters; each reads the item's selected copy.
bool channelHistoryMatches(const ChannelHistoryItem& item, int filter);  // 0 all .. 4 rejected
bool axChannelMatches(const ChannelHistoryItem& item, int filter);       // 0 all, 1-4 traffic, 5 rejected
bool basicChannelMatches(const ChannelHistoryItem& item, int filter);    // 0 all, 1 received, 2 sent, 3 damaged
bool combinedChannelMatches(const ChannelHistoryItem& item, int filter);  // the buttons: 0-3, 4 review, 5 monitor
bool channelRowIsDamaged(const ChannelHistoryItem& item);
bool channelIsServiceOnlyRejection(const MonitorCandidateObservation& observation);

// The upper-case assurance label of the selected copy.
QString channelAssuranceLabel(const ChannelHistoryItem& item);
// The joint of a row's facts.
inline const QString kChannelFactSeparator = QStringLiteral(" \u00b7 ");

}  // namespace tandrel::desktop
