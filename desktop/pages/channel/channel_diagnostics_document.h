#pragma once

// Everything the channel log knows about one reception as a Markdown
// document, for the clipboard and the packet export. English only.

#include <QString>

#include "desktop/pages/channel/channel_history_model.h"

namespace tandrel::desktop {

QString channelDiagnosticsMarkdown(const ChannelHistoryItem& item);

}  // namespace tandrel::desktop
