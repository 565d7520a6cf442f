#pragma once

// The reception inspector's account of one reception: for an AX1200 or
// HX48 packet row its explanation sentence, admission checklist and evidence
// rows; for an FSQ reception its admission checklist.

#include <QString>

#include "desktop/pages/channel/channel_history_model.h"

class QTreeWidget;

namespace tandrel::desktop {

QString channelPacketExplanation(const ChannelHistoryItem& item);
// Sections with their rows, under the tree's top level, expanded.
void fillChannelPacketChecklist(QTreeWidget* tree, const Ax25PacketRecord& packet);
// A receive attempt's stage lines ("label: value"), its branches apart.
void fillChannelReceiveAttempt(QTreeWidget* tree, const Ax25PacketRecord& packet);
void fillChannelPacketEvidence(QTreeWidget* tree, const ChannelHistoryItem& item);

// The admission checklist of an FSQ reception with its metadata: framing,
// header, integrity, physical reception, routing and action.
void fillChannelFsqChecklist(QTreeWidget* tree, const MonitorCandidateObservation& observation);
// The evidence rows of an FSQ reception with its metadata.
void fillChannelFsqEvidence(QTreeWidget* tree, const ChannelHistoryItem& item);
// The per-character confidence as coloured characters (rich text): the first
// 96 bytes of the raw frame, unscored bytes grey.
QString channelConfidenceMarkup(const transport::FsqMessageMetadata* metadata);

}  // namespace tandrel::desktop
