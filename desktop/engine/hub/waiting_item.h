#pragma once

// One line of the waiting-traffic list: what the station still has to send,
// and the outcomes of taking it back.

#include <QString>

#include <cstdint>

namespace tandrel::desktop {

// What a waiting item is.
enum class WaitingKind : std::int32_t { Message = 0, Request = 1, File = 2, Letter = 3 };

// The outcome of taking one item back; 0 to 4 count as taken back.
enum class WaitingCancel : std::int32_t {
  TakenBack = 0,
  Aborting = 1,
  Cancelled = 2,
  GivenUp = 3,
  GivenUpHere = 4,
  AlreadySent = 5,
  AlreadyFinished = 6,
  LinkHasIt = 7,
};

// Where a waiting file transfer stands.
enum class WaitingFilePhase : std::int32_t {
  WaitingToOffer = 0,
  Offering = 1,
  Sending = 2,
  AwaitingConfirmation = 3,
  Retrying = 4,
  Paused = 5,
};

struct WaitingItem {
  WaitingKind kind = WaitingKind::Message;
  QString key;      // row id (messages, requests), transfer row id (files), letter id
  QString station;  // trimmed, upper-cased; empty when the row has no destination
  QString label;    // file name (files)
  QString status;   // where it stands, in the operator's words
  bool withLink = false;
  bool cancellable = false;
  bool cancelPending = false;
  QString runPrefix;
  bool othersMayDeliver = false;  // letters: another station holds a copy

  friend bool operator==(const WaitingItem&, const WaitingItem&) = default;
};

}  // namespace tandrel::desktop
