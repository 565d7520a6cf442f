#pragma once

// The two one-line summaries of a history item: how the reception went
// (protocol, checks, path, confidence, agreement of the heads) and what the
// frame carried (traffic kind, object, session, Zvk file or mail operation).

#include <QString>

#include <string>

#include "desktop/pages/channel/channel_history_model.h"

namespace tandrel::desktop {

QString channelHistorySummary(const ChannelHistoryItem& item);
// Empty when there is nothing to say.
QString channelOperationSummary(const ChannelHistoryItem& item);

// The Zvk envelope starting at a "zvkf1:" or "zvkm1:" found at `at`: the
// six prefix characters and the run of lower-case letters after them, as
// 8-bit text.
std::string channelEnvelopeText(const QString& text, qsizetype at);

// "TDN2", "TDN1" or fallback by the packet's protocol version.
QString channelProtocolWord(const Ax25PacketRecord& packet, const QString& fallback);

}  // namespace tandrel::desktop
