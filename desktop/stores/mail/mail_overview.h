/*
 * Defines the row that carries a letter's custody standing from the merge to the texts, and the
 * phase numbers both sides agree on. merge_custody_overview comes first; mail_custody_phase_text
 * and mail_activity_lines read its rows. The remaining functions work on plain strings.
 */
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "core/services/zvk_mail_custody_manager.h"
#include "desktop/stores/mail/mail_store.h"

namespace tandrel::desktop {

// One letter of the custody overview, as the Holding window and Sent view show it.
struct MailCustodyRow {
  std::string id;
  QString recipient;
  QString via;
  // One of the mailphase values; a row nobody has set reads as kParked, which is 0.
  std::int32_t phase = 0;
  // Taken from the live snapshot, so it stays 0 for finished letters and for those no snapshot
  // knows.
  std::int32_t tries = 0;
  std::int32_t tryLimit = 0;
  // The letter's custody state, filled by the merge for finished letters only.
  QString state;
  QDateTime expiresAt;
  QDateTime lastAnnounceAt;
  QString body;
  // Not set by the merge: whoever knows of the file exchange fills this and the peer before asking
  // for the phase text.
  bool heldForFile = false;
  QString fileExchangePeer;
};

// Where a letter stands.
namespace mailphase {
inline constexpr std::int32_t kParked = 0;
inline constexpr std::int32_t kNoAnswer = 1;
inline constexpr std::int32_t kAnnounced = 2;
inline constexpr std::int32_t kDelivering = 3;
inline constexpr std::int32_t kStandingBy = 4;
inline constexpr std::int32_t kWaitingForCustodian = 5;
inline constexpr std::int32_t kOffering = 6;
inline constexpr std::int32_t kNotOnThisWaveform = 7;
inline constexpr std::int32_t kRadioStopped = 8;
inline constexpr std::int32_t kFinished = 9;
}  // namespace mailphase

std::vector<MailCustodyRow> merge_custody_overview(const std::vector<MailMessage>& held,
                                                   const std::vector<MailMessage>& finished,
                                                   const std::vector<transport::ZvkMailHoldingSnapshot>& holdings,
                                                   const std::vector<transport::ZvkMailDepositSnapshot>& deposits,
                                                   const bool& radioRunning, const int& tryLimit);
QString mail_custody_phase_text(const MailCustodyRow& row);
std::vector<QString> mail_activity_lines(const std::vector<MailCustodyRow>& rows);
bool mail_sent_state_is_final(const QString& state);
QString mail_sent_state_text(const QString& state, const QString& custodian, const QString& via,
                             const QString& ownCallsign, const QString& deliveredBy);
QString mail_arrival_notice(const QString& from, const QString& via);

}  // namespace tandrel::desktop
