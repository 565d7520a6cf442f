#pragma once

// What the Channel page reads and asks of the hub: the channel log and its
// clearing, the FSQ decoder rack's figures, the other runtimes' diagnostics
// and the diagnostic bundle.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/head_plan.h"
#include "desktop/engine/radio/radio_config.h"
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

class ChannelLog;

// The running FSQ engine's slots and decoder heads, with each head's slot.
struct FsqDecoderPlan {
  std::vector<Slot> slots;
  std::vector<ReceiveHead> heads;
  std::vector<std::size_t> headSlots;
};

// One decoder head as it is now.
struct FsqHeadFigures {
  int activity = 0;  // 0 listening, 1 slot busy, 2 receiving a candidate
  std::string firstText;
  std::string secondText;
  bool snrValid = false;
  double snrDb = 0.0;
  // The head's band over its learned noise floor.
  double noiseSnrDb = 0.0;
};

// Which slots of the channel are busy and which one is sending (one slot
// but for FSQ).
struct ChannelActivity {
  std::vector<bool> busy;
  std::optional<std::uint64_t> transmitting;
};

class ChannelView : public virtual HubView {
 public:
  // Whether the primary runtime is the FSQ engine.
  virtual bool fsqPrimaryRunning() const = 0;
  virtual void setFsqMonitorSquelchDb(double db) = 0;
  // Empty without an FSQ primary.
  virtual std::optional<FsqDecoderPlan> fsqDecoderPlan() const = 0;
  virtual std::vector<FsqHeadFigures> fsqHeadFigures() const = 0;
  virtual ChannelActivity channelActivity() const = 0;
  virtual const RadioConfig& runningConfig() const = 0;

  virtual ChannelLog* channelLogStore() const = 0;
  virtual int channelRetentionHours() const = 0;
  virtual void clearChannelHistory(int slot) = 0;
  virtual void clearChannelBearerHistory(const QString& bearer, int slot) = 0;

  virtual QString ax1200DiagnosticsSummary() const = 0;
  virtual QString ax1200DiagnosticsDetail() const = 0;
  virtual QString hx48DiagnosticsSummary() const = 0;
  virtual QString hx48DiagnosticsDetail() const = 0;
  virtual void setDiagnosticRecording(bool on) = 0;
  virtual QString diagnosticBundleContents() const = 0;
  // Empty when the save has started; its result comes with diagnosticBundleSaved.
  virtual QString saveDiagnosticBundleInBackground(const QString& path) = 0;
};

}  // namespace tandrel::desktop
