#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "core/fsq/modem.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/hx48/hx48_receive_records.h"

namespace tandrel::desktop {

// What the HX48 summary and detail read of a running receiver and the hub.
struct Hx48DiagnosticsInputs {
  Hx48RadioRuntimeStats stats;
  hx48::Hx48Diagnostics latest;
  hx48::Hx48ReceiveCounters counters;
  ModemRuntimeStats modem;
  bool modemAdaptiveEqualization = false;
  bool adaptiveRxEmphasis = false;
  std::uint32_t deviceRateHz = 0;
  std::optional<double> outputLatencyMs;  // with a duplex stream
  std::int64_t pttTailMs = 0;             // the tail actually held
};

// "HX48 · decoded N · decode p95 N ms · ring high N ms · drops N", then the
// recovery segment.
QString hx48_diagnostics_summary_text(const Hx48RadioRuntimeStats& stats, std::uint32_t deviceRateHz);
QString hx48_diagnostics_detail_text(const Hx48DiagnosticsInputs& in);

}  // namespace tandrel::desktop
