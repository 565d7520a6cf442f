/*
 * Turns the outcome of taking an item back, and the phase of a waiting file, into translated text.
 * The functions keep no state, and the two that build text return an empty string for a value
 * outside their cases.
 */
#include "desktop/pages/waiting_traffic.h"

#include <QObject>

namespace tandrel::desktop {

// Rests on the numeric values of WaitingCancel: renumbering its outcomes changes the answer here.
// Values outside 0 to 4, negative ones included, give false.
bool waiting_cancel_done(WaitingCancel outcome) {
  const auto v = static_cast<std::int32_t>(outcome);
  return v >= 0 && v <= 4;
}

QString waiting_cancel_result(WaitingCancel outcome, const QString& station) {
  switch (outcome) {
    case WaitingCancel::TakenBack: return QObject::tr("Cancelled before it went out");
    // The station may be unknown here; the general wording then avoids a sentence with a gap in
    // it.
    case WaitingCancel::Aborting:
      return station.isEmpty() ? QObject::tr("Cancelling - telling the other station")
                               : QObject::tr("Cancelling - telling %1").arg(station);
    case WaitingCancel::Cancelled: return QObject::tr("Cancelled");
    case WaitingCancel::GivenUp: return QObject::tr("Given up: it will not be delivered");
    case WaitingCancel::GivenUpHere: return QObject::tr("Given up here: another station may still deliver it");
    case WaitingCancel::AlreadySent: return QObject::tr("Already sent");
    case WaitingCancel::AlreadyFinished: return QObject::tr("Already finished");
    case WaitingCancel::LinkHasIt: return QObject::tr("Can't be taken back: the link already has it");
  }
  return {};
}

QString waiting_file_reason(WaitingFilePhase phase, std::uint32_t offerTry, std::uint32_t offerTries,
                            std::uint32_t confirmedBlocks, std::uint32_t totalBlocks) {
  switch (phase) {
    case WaitingFilePhase::WaitingToOffer: return QObject::tr("Waiting to offer the file");
    case WaitingFilePhase::Offering:
      // Zero tries means there is no total to show: the second try reads "try 2", not "try 2 of
      // 0".
      return offerTries == 0 ? QObject::tr("Offering the file, try %1").arg(offerTry)
                             : QObject::tr("Offering the file, try %1 of %2").arg(offerTry).arg(offerTries);
    case WaitingFilePhase::Sending:
      // Likewise, the block count is left out while the total is 0, whatever confirmedBlocks says.
      return totalBlocks == 0
                 ? QObject::tr("Sending the file")
                 : QObject::tr("Sending the file, %1 of %2 blocks confirmed").arg(confirmedBlocks).arg(totalBlocks);
    case WaitingFilePhase::AwaitingConfirmation: return QObject::tr("Waiting for the file to be confirmed");
    case WaitingFilePhase::Retrying: return QObject::tr("Trying the file again");
    case WaitingFilePhase::Paused: return QObject::tr("Paused");
  }
  return {};
}

}  // namespace tandrel::desktop
