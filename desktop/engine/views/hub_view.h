#pragma once

// What every page reads of the hub, whatever it shows: its signals, which
// runtime runs, the bearer's policy, and the timing of a page's refresh. A
// page's own view (channel_view.h and its neighbours) adds what that page
// reads and asks; the hub implements them all, and a test may stand in a
// small fake.

#include <QString>

#include <chrono>
#include <cstdint>

#include "desktop/engine/views/hub_signals.h"
#include "desktop/links/bearer_policy.h"

namespace tandrel::desktop {

class HubView {
 public:
  virtual ~HubView() = default;

  virtual HubSignals& hubSignals() = 0;
  // The primary runtime: 0 none, 1 FSQ, 2 AX1200, 3 KISS, 4 HX48.
  virtual int primaryKind() const = 0;
  virtual bool running() const = 0;
  // The policy of the waveform that runs (FSQ's when none does).
  virtual BearerPolicy runningPolicy() const = 0;
  // This station's own address on the waveform that runs: trimmed, lower
  // case, empty when unknown.
  virtual QString localEndpoint() const = 0;

  // The clock a page's refresh is timed by, and the refresh's time in
  // microseconds once it ends (the slowest is kept for the diagnostics).
  virtual std::chrono::steady_clock::time_point uiRefreshClock() const = 0;
  virtual void noteUiRefresh(const char* name, std::int64_t us) = 0;
};

// The running waveform's policy; FSQ's without a hub.
BearerPolicy policy_for(const HubView* view);

// Times one page refresh from construction to destruction; a refresh with
// the radio stopped is not counted.
class UiRefreshTimer {
 public:
  UiRefreshTimer(HubView& view, const char* name);
  ~UiRefreshTimer();
  UiRefreshTimer(const UiRefreshTimer&) = delete;
  UiRefreshTimer& operator=(const UiRefreshTimer&) = delete;

 private:
  HubView& view_;
  const char* name_;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace tandrel::desktop
