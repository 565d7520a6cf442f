/*
 * Turns waiting items, file phases and cancel outcomes into translated text for the operator. Most
 * of the wording rests on two helpers: waiting_item_line names a single item for the cancel
 * question and its result, and kind_count words a number of items for the summary and the bar. The
 * bar first narrows the list with waiting_items_for, while the summary and the question take the
 * list as given. Nothing is stored between calls and no item is changed, so a text describes just
 * the list passed in.
 */
#include "desktop/engine/words/waiting_traffic.h"

#include <algorithm>

#include <QObject>
#include <QSet>
#include <QStringList>

namespace tandrel::desktop {
namespace {

// Files, messages, requests, letters: the order counts by kind are listed in.
constexpr WaitingKind kKindOrder[] = {WaitingKind::File, WaitingKind::Message, WaitingKind::Request, WaitingKind::Letter};

// Any count but 1 takes the plural, 0 included. A value outside the four kinds matches no case and
// ends in the empty string below.
QString kind_count(WaitingKind kind, int count) {
  const bool one = count == 1;
  switch (kind) {
    case WaitingKind::Message: return (one ? QObject::tr("%1 message") : QObject::tr("%1 messages")).arg(count);
    case WaitingKind::Request: return (one ? QObject::tr("%1 request") : QObject::tr("%1 requests")).arg(count);
    case WaitingKind::File: return (one ? QObject::tr("%1 file") : QObject::tr("%1 files")).arg(count);
    case WaitingKind::Letter: return (one ? QObject::tr("%1 letter") : QObject::tr("%1 letters")).arg(count);
  }
  return {};
}

int count_of(const std::vector<WaitingItem>& items, WaitingKind kind) {
  return static_cast<int>(std::count_if(items.cbegin(), items.cend(), [kind](const WaitingItem& i) { return i.kind == kind; }));
}

}  // namespace

bool waiting_cancel_done(WaitingCancel outcome) {
  // The test works on the numeric values of WaitingCancel, so renumbering its outcomes or placing
  // a new one within 0 to 4 changes what counts as done. The cast is to a signed type, which is
  // why the lower bound is checked too.
  const auto v = static_cast<std::int32_t>(outcome);
  return v >= 0 && v <= 4;
}

QString waiting_cancel_result(WaitingCancel outcome, const QString& station) {
  switch (outcome) {
    case WaitingCancel::TakenBack: return QObject::tr("Cancelled before it went out");
    case WaitingCancel::Aborting:
      // An empty station gets a sentence of its own, since the other one would end in "telling"
      // with no name after it.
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
      // With no known limit the total is left out: try 2 with offerTries 0 reads "try 2", with
      // offerTries 5 it reads "try 2 of 5".
      return offerTries == 0 ? QObject::tr("Offering the file, try %1").arg(offerTry)
                             : QObject::tr("Offering the file, try %1 of %2").arg(offerTry).arg(offerTries);
    case WaitingFilePhase::Sending:
      // A total of 0 means there is no block count to show, and avoids the line "0 of 0 blocks
      // confirmed".
      return totalBlocks == 0
                 ? QObject::tr("Sending the file")
                 : QObject::tr("Sending the file, %1 of %2 blocks confirmed").arg(confirmedBlocks).arg(totalBlocks);
    case WaitingFilePhase::AwaitingConfirmation: return QObject::tr("Waiting for the file to be confirmed");
    case WaitingFilePhase::Retrying: return QObject::tr("Trying the file again");
    case WaitingFilePhase::Paused: return QObject::tr("Paused");
  }
  return {};
}

QString waiting_item_label(const WaitingItem& item) {
  switch (item.kind) {
    case WaitingKind::Message: return QObject::tr("message");
    case WaitingKind::Request: return QObject::tr("request");
    case WaitingKind::File: return item.label.isEmpty() ? QObject::tr("file") : QObject::tr("file %1").arg(item.label);
    case WaitingKind::Letter: return QObject::tr("letter");
  }
  return {};
}

QString waiting_item_line(const WaitingItem& item) {
  QString word = waiting_item_label(item);
  // Indexing an empty string is not allowed, and the label is empty for an unknown kind. Raising
  // just the first letter leaves a file name as it is: "file report.txt" becomes "File
  // report.txt".
  if (!word.isEmpty()) word[0] = word[0].toUpper();
  // Both values go into one arg call, which fills the places in a single pass. With two chained
  // calls, a file name containing "%2" would be taken for a place to fill.
  return item.station.isEmpty() ? word : QObject::tr("%1 to %2").arg(word, item.station);
}

std::vector<WaitingItem> waiting_items_for(const std::vector<WaitingItem>& items, const QString& station) {
  const QString wanted = station.trimmed();
  std::vector<WaitingItem> out;
  // Without this return a blank station would match the items that have no station of their own.
  if (wanted.isEmpty()) return out;
  for (const WaitingItem& item : items) {
    // Only the wanted name was trimmed; the item's station is compared as stored. Matches are
    // copied in list order.
    if (item.station.compare(wanted, Qt::CaseInsensitive) == 0) out.push_back(item);
  }
  return out;
}

QString waiting_summary_text(const std::vector<WaitingItem>& items) {
  if (items.empty()) return QObject::tr("Nothing");
  QStringList parts;
  for (WaitingKind kind : kKindOrder) {
    // Collects the distinct stations of this kind, to tell whether a single name can stand for the
    // whole count.
    QSet<QString> stations;
    int count = 0;
    for (const WaitingItem& item : items) {
      if (item.kind != kind) continue;
      ++count;
      stations.insert(item.station);
    }
    if (count == 0) continue;
    const QString text = kind_count(kind, count);
    // A station is named only if the items of this kind share it. One file to Q9ABC and two
    // messages to different stations give "3 (1 file to Q9ABC, 2 messages)". A shared but empty
    // station also leaves the name out.
    const QString only = stations.size() == 1 ? *stations.cbegin() : QString();
    parts << (only.isEmpty() ? text : QObject::tr("%1 to %2").arg(text, only));
  }
  return QObject::tr("%1 (%2)").arg(items.size()).arg(parts.join(QStringLiteral(", ")));
}

QString waiting_bar_text(const std::vector<WaitingItem>& items, const QString& station) {
  const std::vector<WaitingItem> mine = waiting_items_for(items, station);
  if (mine.empty()) return {};
  // Getting here means a match was found, so the trimmed name is not blank. It is shown in
  // capitals however it was typed.
  const QString shown = station.trimmed().toUpper();
  if (mine.size() == 1) {
    const WaitingItem& item = mine.front();
    // A single item is named in full, with its status if it has one; from two items on, only
    // counts by kind are shown.
    if (item.status.isEmpty()) return QObject::tr("1 item waiting for %1: %2").arg(shown, waiting_item_label(item));
    return QObject::tr("1 item waiting for %1: %2 - %3").arg(shown, waiting_item_label(item), item.status);
  }
  QStringList counts;
  for (WaitingKind kind : kKindOrder) {
    // A count of 0 is false here, which leaves kinds with nothing waiting out of the list.
    if (const int n = count_of(mine, kind)) counts << kind_count(kind, n);
  }
  return QObject::tr("%1 items waiting for %2: %3").arg(mine.size()).arg(shown, counts.join(QStringLiteral(", ")));
}

// Sorts the items into three lists: those to cancel, letters to give up, and those that stay as
// they are. The opening question counts the first two only, so a cancellable message, a
// cancellable letter and an item that cannot be cancelled ask "Cancel 2 waiting items?" and still
// list all three.
QString waiting_cancel_all_question(const std::vector<WaitingItem>& items) {
  QStringList cancel;
  QStringList giveUp;
  QStringList kept;
  bool abortNote = false;
  for (const WaitingItem& item : items) {
    // An item whose cancel is already under way appears in no list and in no count.
    if (item.cancelPending) continue;
    const QString line = QStringLiteral("  \u2022 ") + waiting_item_line(item);
    if (!item.cancellable) {
      kept << line;
    } else if (item.kind == WaitingKind::Letter) {
      giveUp << line + QStringLiteral(" - ") +
                    (item.othersMayDeliver ? QObject::tr("another station may still deliver it")
                                           : QObject::tr("it will not be delivered"));
    } else {
      cancel << line;
    }
    // The file's phase is not looked at, so one cancellable file is enough to add the note; the
    // note's own wording limits it to offers already sent.
    if (item.cancellable && item.kind == WaitingKind::File) abortNote = true;
  }
  const auto n = cancel.size() + giveUp.size();
  QString text = n == 0   ? QObject::tr("Nothing waiting can be cancelled now.")
                 : n == 1 ? QObject::tr("Cancel 1 waiting item?")
                          : QObject::tr("Cancel %1 waiting items?").arg(n);
  const QString paragraph = QStringLiteral("\n\n");
  if (!cancel.isEmpty()) text += paragraph + QObject::tr("Cancel:") + u'\n' + cancel.join(u'\n');
  if (!giveUp.isEmpty()) text += paragraph + QObject::tr("Give up holding:") + u'\n' + giveUp.join(u'\n');
  if (abortNote) {
    text += paragraph +
            QObject::tr("A file whose offer already went out is ended with a short ABORT, so the other station stops "
                        "waiting for it.");
  }
  if (!kept.isEmpty()) {
    text += paragraph + QObject::tr("Already sent or can't be taken back, so left as they are:") + u'\n' +
            kept.join(u'\n');
  }
  text += paragraph + QObject::tr("Only these are touched; anything that starts waiting after now is not.");
  // This promise must stay tied to abortNote: cancelling a file can send an ABORT, and the two
  // sentences would then contradict each other.
  if (!abortNote) text += u' ' + QObject::tr("Nothing is transmitted.");
  return text;
}

// Keeps the order of the outcomes and gives an empty string for an empty list. The item's station
// is used twice, in the item's name and in the outcome: "File report.txt to Q9ABC: Cancelling -
// telling Q9ABC".
QString waiting_cancel_all_result(const std::vector<std::pair<WaitingItem, WaitingCancel>>& outcomes) {
  QStringList lines;
  for (const auto& [item, outcome] : outcomes) {
    lines << QObject::tr("%1: %2").arg(waiting_item_line(item), waiting_cancel_result(outcome, item.station));
  }
  return lines.join(u'\n');
}

}  // namespace tandrel::desktop
