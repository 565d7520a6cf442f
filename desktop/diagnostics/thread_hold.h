#pragma once

// What held the window's thread. The application object opens a
// DeliveryWatch around every event it delivers on the GUI thread. While a
// HoldSampler runs, a thread of its own takes stack samples of the GUI
// thread whenever it has gone 40 ms without going back to wait for events,
// and a delivery that held the thread 100 ms or more is logged with the
// event (its type, its receiver's class, name and owner) and the functions
// the samples found it in. The pump asks what held the thread between two
// of its turns when a turn comes late.

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class QObject;

namespace tandrel::desktop::watchdog {

// A delivery that held the thread this long is logged.
inline constexpr std::int64_t kHeldReportMs = 100;

// "KeyPress @ QLineEdit "composeInput" in tandrel::desktop::ChatsPage": the
// event type, the receiver's class, its object name when it has one and its
// parent's class when it has a parent.
QString deliveryName(int eventType, const char* receiverClass, const QString& objectName,
                     const char* ownerClass);

// One event delivery on the GUI thread, from construction to close.
class DeliveryWatch {
 public:
  DeliveryWatch(int eventType, const char* receiverClass, const QObject* receiver);
  ~DeliveryWatch();
  DeliveryWatch(const DeliveryWatch&) = delete;
  DeliveryWatch& operator=(const DeliveryWatch&) = delete;
  // Ends the delivery and gives its length; logs it when it held the
  // thread 100 ms or more. Later calls give the same length.
  std::chrono::nanoseconds close();

 private:
  std::int64_t startNs_;
  std::int64_t waitedAtStartNs_;
  const char* receiverClass_;
  const char* ownerClass_;
  QString objectName_;
  int eventType_;
  int depth_ = 0;  // open deliveries around this one
  bool open_ = true;
  std::chrono::nanoseconds length_{0};
};

// Samples the thread that makes it (the GUI thread) until destroyed: at
// most one in the process.
class HoldSampler {
 public:
  HoldSampler();
  ~HoldSampler();
  HoldSampler(const HoldSampler&) = delete;
  HoldSampler& operator=(const HoldSampler&) = delete;
  // False when the signal or the thread could not be had: deliveries are
  // still named, without stacks.
  bool sampling() const;
  // How many times the sampler woke to look at the thread.
  std::uint64_t looks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// The pump's mark at the end of each turn: what holds the thread after it
// is between turns.
void markTurnEnd();
// What held the thread since the mark, for the line of a late turn: how
// long it was busy and waiting, the longest event with its stack. Empty
// when no delivery was ever watched or no turn has ended.
QString betweenTurns();

// A stack sample: when it was taken (steady clock) and the frames from the
// interrupted one outwards.
struct StackSample {
  std::int64_t atNs = 0;
  std::vector<std::uintptr_t> frames;
};
// The samples as text: each distinct chain of the program's own functions
// (after the library frames it was in, at most three), most frequent first,
// at most three: "stack ×5: a < b < c; ×2: d < e", or "no stack sample".
QString stackSummary(const std::vector<StackSample>& samples);

}  // namespace tandrel::desktop::watchdog
