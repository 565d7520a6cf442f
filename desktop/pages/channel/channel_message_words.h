#pragma once

// The plain words of a basic channel row: service words made readable, the
// one-word result, the waveform tag, the control kind, the message and the
// kind of traffic. Pure functions of one item through its selected copy.

#include <QString>

#include <cstdint>

#include "desktop/pages/channel/channel_history_model.h"
#include "desktop/pages/channel/channel_plain_parts.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace tandrel::desktop {

struct ChannelFileFacts {
  std::uint8_t verb = 0;  // 0 no file row; 1 offer .. 9 abort reply
  QString object;         // decimal object number, empty when unknown
};

// The parts' described text without its "TDN1 "/"TDN2 " prefix; empty for
// the sender's own words.
QString service_words_of(const ChannelHistoryItem& item);
QString plain_service_words(const QString& words);
ChannelFileFacts channelFileFacts(const ChannelHistoryItem& item);
// What a signal-report answer addressed to this station (or sent by it)
// says, as the chat view words it; empty for any other row.
QString signal_report_sentence(const ChannelLog::Entry& entry, const BasicParts& parts,
                               const ChannelLocalIdentities& identities);

QString channelBasicRowResult(const ChannelHistoryItem& item);
ChannelControlKind channelControlKind(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities);
QString channelWaveformTag(const ChannelHistoryItem& item);
QString channelBasicMessage(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities);
QString channelBasicKindWords(const ChannelHistoryItem& item, const ChannelLocalIdentities& identities);

}  // namespace tandrel::desktop
