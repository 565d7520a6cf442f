#pragma once

// Proofs that another station decoded this station, taken from the station's
// own records, and their folding into a who-hears-whom map.

#include <QDateTime>
#include <QString>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/network_map.h"
#include "core/station/wall_time.h"
#include "desktop/pages/map/map_engine_reads.h"
#include "desktop/stores/mail/mail_store.h"
#include "desktop/stores/memory/file_history_store.h"

namespace tandrel::desktop {

enum class HeardUsEvidence {
  MessageAcknowledged = 0,
  FileTransferReplied = 1,
  RequestAnswered = 2,
  SignalReportAnswered = 3,
  HeardListAnswered = 4,
  CapabilitiesAnswered = 5,
  MailboxReceipt = 6,
  RelayedOnward = 7,
  OwnHeardList = 8,
  LetterAccepted = 9,
  LetterAcknowledged = 10,
};

struct HeardUsProof {
  std::string station;
  WallTime at{};
  HeardUsEvidence evidence = HeardUsEvidence::MessageAcknowledged;
  std::string sourceId;
};

// Helpers the Network page's units share.
bool hasText(const std::optional<std::string>& text);
QDateTime mapDateTime(WallTime at);
QString mapTr(const char* text);

// Lower-cases ASCII letters only, byte by byte.
std::string lowerAscii(std::string text);
// Not empty, not the own name, not "allcall", not a group.
bool isMapStation(const std::string& name, const std::string& own);
bool addressedTo(const ConversationMessage& m, const std::string& own);

std::string heard_us_wording(HeardUsEvidence evidence);

std::optional<HeardUsProof> heard_us_proof(const ConversationMessage& m, const std::string& own);
std::optional<HeardUsProof> heard_us_proof(const FileHistoryRecord& r, const std::string& own);
std::optional<HeardUsProof> heard_us_proof(const MailMessage& l, const std::string& own);
std::vector<HeardUsProof> heard_us_receipts(const SlotMessageRows& rows, const std::string& own);
std::vector<HeardUsProof> heard_us_capability_answers(const std::vector<CapabilityAnswerSeen>& answers,
                                                      const std::string& own);

void fold_heard_us(const HeardUsProof& proof, const std::string& own, NetworkMap& map);
// Each returns how many proofs it added.
int fold_receipts_and_files(const SlotMessageRows& rows, const std::vector<FileHistoryRecord>& files,
                            const std::string& own, NetworkMap& map, std::set<std::string>& foldedRows,
                            std::set<std::string>& foldedFiles);
int fold_mail_custody(const std::vector<MailMessage>& letters, const std::string& own, NetworkMap& map,
                      std::set<std::string>& foldedLetters);

}  // namespace tandrel::desktop
