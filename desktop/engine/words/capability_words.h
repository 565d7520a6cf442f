#pragma once

// The words the station shows about capability records: the labels of a
// record's services, the chat lines and headers about a peer, the channel-log
// texts of capability traffic and the capability gate's sentences; and the
// readers that find capability answers in history rows. No state.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/services/capability_record.h"
#include "core/station/conversation.h"
#include "desktop/stores/memory/capability_record_memory.h"

namespace tandrel::desktop {

enum class CapabilityRowKind : int { Answer = 0, Announcement = 1, Request = 2 };

QString capabilityWaveformLabel(CapabilityWaveform waveform);
QString capabilitySourceText(CapabilityRecordSource source);
QStringList capabilityLabels(const CapabilityRecord& record, CapabilityWaveform waveform, bool withHops);
QString capabilityPhrase(const CapabilityRecord& record, CapabilityWaveform waveform, bool withHops);
QString capabilityAsOfText(const QDateTime& learned, const QDateTime& now);
QString capabilityNotKnownLine();
QString routedCall(const QString& call, const QString& via);

QString capabilitySystemLine(const QString& station, const CapabilityRecord& record, CapabilityWaveform waveform);
QString capabilityAnswerLine(const QString& station, const QString& software,
                             const std::optional<CapabilityRecord>& record, CapabilityWaveform waveform);
QStringList capabilityAnswerBubbleLines(const QString& software, const std::optional<CapabilityRecord>& record,
                                        CapabilityWaveform waveform);
// A record's header words: its labels and how old it is.
struct CapabilityHeaderParts {
  QStringList labels;
  QString note;
};
CapabilityHeaderParts capabilityHeaderParts(const CapabilityRecordView& view, const QDateTime& now);
QString capabilityHeaderText(const std::optional<CapabilityRecordView>& view, const QDateTime& now);
QString capabilityDetailText(const std::vector<CapabilityRecordView>& views, const QDateTime& now);

QString capabilityRowText(CapabilityRowKind kind, bool outgoing, const QString& station,
                          const std::optional<CapabilityRecord>& record, CapabilityWaveform waveform,
                          const QString& via);
QString capabilityLinkRowText(bool outgoing, const QString& station, const QString& via);
QString capabilityRequestFailedText(const QString& station);
QString capabilityAskedOfUsText(const QString& station);
QString capabilityAskedLine(const QString& station);
QString capabilityToldLine(const QString& station);

QString capabilityRefusalSentence(CapabilityRefusal refusal, const QString& station);
QString capabilityRelayUnconfirmedText(const QString& station);
QString capabilityRelayCheckingText(const QString& station);
QString capabilityRepeatRefusalLine(const QString& station);

// A capability answer found in a history row.
struct FsqCapabilityAnswer {
  QString softwareText;
  std::optional<CapabilityRecord> record;
  bool plainAnswer = false;
  bool answersQuestion = false;
};

std::optional<FsqCapabilityAnswer> capability_answer_row(const ConversationMessage& row);
std::optional<FsqCapabilityAnswer> fsq_keldrin_capability_answer(const ConversationMessage& row);
std::map<std::string, FsqCapabilityAnswer> fsq_capability_answers(const std::vector<const ConversationMessage*>& rows);
bool fsq_is_own_capability_answer(const ConversationMessage& row);
QString fsq_row_author(const ConversationMessage& row);
std::optional<CapabilityRecord> capabilityRecordFromRowBytes(const QByteArray& bytes);

// The body of a filed capability answer row: the software text and the
// record's tag (a counter of 0 is written as 1).
std::string capabilityAnswerRowBody(const std::optional<std::string>& software, const CapabilityRecord& record);

}  // namespace tandrel::desktop
