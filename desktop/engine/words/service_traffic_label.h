#pragma once

// Service traffic as the chat view words it: the label of automatic and
// carried rows, and the answers other stations send to our requests (signal
// reports, heard lists, station-action statuses), read back from the short
// machine-written bodies of their rows.

#include <QString>
#include <QStringList>
#include "desktop/engine/words/library_labels.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/station/conversation.h"

namespace tandrel::desktop {

QString service_traffic_label(MessageRole role, bool automatic, bool incoming);

// A signal-report answer; either figure may be missing (heard, not measured).
struct ServiceReply {
  std::optional<double> snr_db;     // clamped to -40..60
  std::optional<double> offset_hz;  // finite
};

std::optional<ServiceReply> signal_report_answer(const ConversationMessage& row);
QString signal_report_answer_text(const ConversationMessage& row);
QString signal_report_offset_tip(const ConversationMessage& row);
bool carries_signal_report_answer(const ConversationMessage& row);
// Request id to the number of distinct stations that answered it.
std::map<std::string, int> signal_report_answer_counts(const std::vector<const ConversationMessage*>& rows);
QString signal_report_answered_note(const ConversationMessage& row, int count);

// The stations of a heard-list answer ("none" gives an empty list).
std::optional<QStringList> heard_list_answer_stations(const ConversationMessage& row);
QString heard_list_answer_text(const ConversationMessage& row);
QStringList heard_list_answer_lines(const ConversationMessage& row);

bool is_station_action_answer(const ConversationMessage& row);

}  // namespace tandrel::desktop
