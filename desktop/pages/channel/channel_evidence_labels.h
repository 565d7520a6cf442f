#pragma once

// The short evidence texts of one FSQ reception: where its frame started and
// ended, whether its per-character confidences line up with the raw frame,
// the names of the reason flags its admission set, and the evidence badges
// of a history item.

#include <QString>
#include <QStringList>

#include <cstdint>

#include "core/station/transport_messages.h"
#include "desktop/pages/channel/channel_history_model.h"

namespace tandrel::desktop {

struct ChannelConfidenceMapping {
  bool available = false;
  // Where the first scored character sits in the raw frame; kept even when
  // a later check fails.
  std::uint64_t rawOffset = 0;
  QString error;  // empty when available
};

QString channelStartEvidence(const transport::FsqMessageMetadata& metadata);
QString channelEndEvidence(const transport::FsqMessageMetadata& metadata);
ChannelConfidenceMapping channelConfidenceMapping(const transport::FsqMessageMetadata& metadata);
// The name of every set flag, in the table's order; unknown high bits are ignored.
QStringList channelReasonLabels(std::uint32_t reasons);
// The short upper-case evidence words of an item's selected copy, in the
// order the feed shows them: from its packet record, else from its FSQ
// metadata; none for a row that carries neither.
QStringList channelEvidenceBadges(const ChannelHistoryItem& item);

}  // namespace tandrel::desktop
