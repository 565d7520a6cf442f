#pragma once

// The two one-line summaries of a history item: how the reception went
// (protocol, checks, path, confidence, agreement of the heads) and what the
// frame carried (traffic kind, object, session, Zvk file or mail operation).

#include <QString>

#include "desktop/pages/channel_history_model.h"

namespace tandrel::desktop {

QString channelHistorySummary(const ChannelHistoryItem& item);
// Empty when there is nothing to say.
QString channelOperationSummary(const ChannelHistoryItem& item);

// "TDN2", "TDN1" or fallback by the packet's protocol version.
QString channelProtocolWord(const Ax25PacketRecord& packet, const QString& fallback);

}  // namespace tandrel::desktop
