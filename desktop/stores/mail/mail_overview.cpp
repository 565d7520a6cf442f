/*
 * Joins the stored letters with the live snapshots of the mail service and puts the result into
 * words for the operator. The merge gives each letter a row with a phase; the phase and activity
 * texts are then built from those rows alone. The Sent texts and the arrival notice take plain
 * strings instead and need no row. No state is kept between calls, so a row is only as fresh as
 * the snapshots it was merged from.
 */
#include "desktop/stores/mail/mail_overview.h"

#include <QCoreApplication>

#include <map>

namespace tandrel::desktop {
namespace {

// An `n` of zero or more selects the plural form and fills %n; the default of -1 leaves both
// alone.
QString overview_tr(const char* text, int n = -1) { return QCoreApplication::translate("QObject", text, nullptr, n); }

// Copies what the letter itself knows. Phase, tries and state are left for the merge, and the two
// file-exchange fields keep their defaults.
MailCustodyRow overview_row(const MailMessage& letter, int tryLimit) {
  MailCustodyRow row;
  row.id = letter.id;
  row.recipient = letter.final_recipient.toUpper();
  row.via = letter.via.toUpper();
  row.tryLimit = tryLimit;
  row.expiresAt = letter.expires_at;
  row.lastAnnounceAt = letter.last_announce_at;
  row.body = letter.body;
  return row;
}

// The text starts with a space because it is appended directly to a phase sentence; a row that is
// not held adds nothing.
QString held_for_file(const MailCustodyRow& row) {
  if (!row.heldForFile) return {};
  if (!row.fileExchangePeer.isEmpty()) {
    return overview_tr(" (held until the file exchange with %1 is done)").arg(row.fileExchangePeer);
  }
  return overview_tr(" (held while a file is being received)");
}

}  // namespace

// Rows come out in input order, held letters before finished ones. For a held letter a deposit
// outranks a holding, and `radioRunning` matters only when neither snapshot knows the letter.
std::vector<MailCustodyRow> merge_custody_overview(const std::vector<MailMessage>& held,
                                                   const std::vector<MailMessage>& finished,
                                                   const std::vector<transport::ZvkMailHoldingSnapshot>& holdings,
                                                   const std::vector<transport::ZvkMailDepositSnapshot>& deposits,
                                                   const bool& radioRunning, const int& tryLimit) {
  // The maps point into the caller's vectors, so they hold only while those stay unchanged. Should
  // an id occur twice, the later snapshot wins.
  std::map<std::string, const transport::ZvkMailHoldingSnapshot*> holding_by_id;
  for (const auto& h : holdings) holding_by_id[h.record.message_id] = &h;
  std::map<std::string, const transport::ZvkMailDepositSnapshot*> deposit_by_id;
  for (const auto& d : deposits) deposit_by_id[d.record.message_id] = &d;

  std::vector<MailCustodyRow> rows;
  rows.reserve(held.size() + finished.size());
  for (const MailMessage& letter : held) {
    MailCustodyRow row = overview_row(letter, tryLimit);
    row.phase = mailphase::kRadioStopped;
    if (const auto d = deposit_by_id.find(letter.id); d != deposit_by_id.end()) {
      // The station in the deposit snapshot replaces the letter's own `via`, so the text names the
      // one the offer is going to.
      row.via = QString::fromUtf8(d->second->custodian.data(), static_cast<qsizetype>(d->second->custodian.size()))
                    .toUpper();
      row.phase = d->second->idle ? mailphase::kWaitingForCustodian : mailphase::kOffering;
      row.tries = d->second->attempts;
    } else if (const auto h = holding_by_id.find(letter.id); h != holding_by_id.end()) {
      row.tries = h->second->attempts;
      // Checked before this station's own state: while another station delivers, the row says so
      // even if the holding is announced.
      if (h->second->other_delivering) {
        row.phase = mailphase::kStandingBy;
      } else if (h->second->state == transport::kZvkMailHoldingAnnounced) {
        row.phase = mailphase::kAnnounced;
      } else if (h->second->state == transport::kZvkMailHoldingDelivering) {
        row.phase = mailphase::kDelivering;
      } else if (tryLimit > 0 && row.tries >= tryLimit) {
        // Reached only when no attempt is under way. With a limit of 3, three tries give this
        // phase and two leave the letter parked; a limit of 0 or less never gives it.
        row.phase = mailphase::kNoAnswer;
      } else {
        row.phase = mailphase::kParked;
      }
      // A letter with a holding is shown without a relay, even if the stored one names a `via`.
      row.via.clear();
    } else {
      // With the radio running but no snapshot for the letter, the waveform is given as the
      // reason.
      row.phase = radioRunning ? mailphase::kNotOnThisWaveform : mailphase::kRadioStopped;
    }
    rows.push_back(std::move(row));
  }
  for (const MailMessage& letter : finished) {
    MailCustodyRow row = overview_row(letter, tryLimit);
    row.phase = mailphase::kFinished;
    row.state = letter.custody_state;
    rows.push_back(std::move(row));
  }
  return rows;
}

QString mail_custody_phase_text(const MailCustodyRow& row) {
  switch (row.phase) {
    case mailphase::kParked:
      return overview_tr("Parked \u2014 waiting for %1").arg(row.recipient) + held_for_file(row);
    case mailphase::kNoAnswer:
      // The tries both choose the plural form and replace %n before the recipient is put in for
      // %1.
      return overview_tr("Not delivered \u2014 no answer from %1 after %n tries", row.tries).arg(row.recipient) +
             held_for_file(row);
    case mailphase::kAnnounced:
      return overview_tr("Announced \u2014 waiting for reply") + held_for_file(row);
    case mailphase::kDelivering:
      return overview_tr("Delivering \u2014 waiting for confirmation") + held_for_file(row);
    case mailphase::kStandingBy:
      return overview_tr("Standing by \u2014 another station is delivering it");
    case mailphase::kWaitingForCustodian:
      return overview_tr("Waiting for %1").arg(row.via) + held_for_file(row);
    case mailphase::kOffering:
      return overview_tr("Offering to %1").arg(row.via) + held_for_file(row);
    case mailphase::kNotOnThisWaveform:
      return overview_tr("Not sent on this waveform (too large or unreachable)");
    case mailphase::kRadioStopped:
      return overview_tr("Radio stopped \u2014 resumes on start");
    case mailphase::kFinished:
      // States are compared exactly here, while mail_sent_state_text trims and lower-cases first.
      if (row.state == QLatin1String("transferred")) {
        return row.via.isEmpty() ? overview_tr("Left with a mailbox station") : overview_tr("Left with %1").arg(row.via);
      }
      if (row.state == QLatin1String("delivered")) return overview_tr("Delivered");
      if (row.state == QLatin1String("cancelled")) return overview_tr("Given up");
      if (row.state == QLatin1String("expired")) return overview_tr("Expired undelivered");
      // A state not known here is shown as it is written, and an empty one gives an empty text.
      return row.state;
    default:
      return {};
  }
}

// Only phases where a station is sending or being waited on give a line. Lines are not merged: two
// letters being delivered to the same recipient give the same line twice.
std::vector<QString> mail_activity_lines(const std::vector<MailCustodyRow>& rows) {
  std::vector<QString> lines;
  for (const MailCustodyRow& row : rows) {
    switch (row.phase) {
      case mailphase::kAnnounced:
      case mailphase::kDelivering:
        lines.push_back(overview_tr("Sending mail to %1").arg(row.recipient));
        break;
      case mailphase::kStandingBy:
        lines.push_back(overview_tr("Another station is delivering mail to %1").arg(row.recipient));
        break;
      case mailphase::kWaitingForCustodian:
        lines.push_back(overview_tr("Waiting for %1 to take mail for %2").arg(row.via, row.recipient));
        break;
      case mailphase::kOffering:
        lines.push_back(overview_tr("Sending mail to %1 via %2").arg(row.recipient, row.via));
        break;
      default:
        break;
    }
  }
  return lines;
}

// "transferred" is not final, since MailStore::confirmTransferred can still turn it into
// "delivered".
bool mail_sent_state_is_final(const QString& state) {
  const QString s = state.trimmed().toLower();
  return s == QLatin1String("delivered") || s == QLatin1String("cancelled") || s == QLatin1String("expired");
}

// A recognised state decides first; anything else, an empty state included, falls through to who
// has the letter.
QString mail_sent_state_text(const QString& state, const QString& custodian, const QString& via,
                             const QString& ownCallsign, const QString& deliveredBy) {
  const QString s = state.trimmed().toLower();
  if (s == QLatin1String("delivered")) {
    const QString by = deliveredBy.trimmed();
    return by.isEmpty() ? overview_tr("Delivered") : overview_tr("Delivered by %1").arg(by);
  }
  if (s == QLatin1String("cancelled")) return overview_tr("Given up");
  if (s == QLatin1String("expired")) return overview_tr("Expired undelivered");
  if (s == QLatin1String("transferred")) {
    return via.isEmpty() ? overview_tr("Left with a carrier") : overview_tr("Left with %1").arg(via.toUpper());
  }
  const QString c = custodian.trimmed().toLower();
  const QString own = ownCallsign.trimmed();
  // Both names must be known and differ apart from case: custodian "relay" with own callsign
  // "HOME" gives "With RELAY", while "home" counts as holding it here.
  if (!c.isEmpty() && !own.isEmpty() && own.toLower() != c) return overview_tr("With %1").arg(c.toUpper());
  return overview_tr("Holding \u2014 waiting to deliver");
}

QString mail_arrival_notice(const QString& from, const QString& via) {
  // An empty `via` selects the sentence that names no relay.
  if (!via.isEmpty()) {
    return overview_tr("Mail from %1 arrived via %2 \u2014 see Inbox.").arg(from.toUpper(), via.toUpper());
  }
  return overview_tr("Mail from %1 arrived \u2014 see Inbox.").arg(from.toUpper());
}

}  // namespace tandrel::desktop
