#pragma once

// One channel-log row as the diagnostic bundle's "channel-history.jsonl"
// writes it, so a reader can line every decode up against the recorded
// receive audio.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/stores/channel_log/channel_log.h"

namespace tandrel::desktop {

// audioStartMs: when the recorded receive audio begins (ms since the epoch);
// without it "t_wav_seconds" is null.
QJsonObject channel_history_row_json(const ChannelLog::Entry& entry, std::optional<long long> audioStartMs);
// The rows as "channel-history.jsonl" holds them, in the order given: each
// one's compact JSON followed by a line feed. Any thread.
QByteArray channel_history_json_lines(const std::vector<ChannelLog::Entry>& rows, std::optional<long long> audioStartMs);
// The AX1200 receiver's branch that decoded a frame: "raw" .. "tracking", else "unknown".
QString channelReceiveBranchName(std::uint8_t branch);

}  // namespace tandrel::desktop
