#pragma once

// The AX1200 runtime's and endpoint's counters in the diagnostics' words: the
// one line the Channel page shows and the detail the bundle carries. Kept
// apart from the transport's words, as these need the runtime's and the
// endpoint's headers.

#include <QString>

#include "core/ax25/ax25_tandrel.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "core/runtimes/radio_runtime.h"

namespace tandrel::desktop {

QString formatAx1200DiagnosticsSummary(const Ax1200RadioRuntimeStats& runtime,
                                       const transport::ax25::Ax25ExtendedRuntimeStats& endpoint, bool busy,
                                       bool packetSignal, RadioTransmitPhase phase);
QString formatAx1200DiagnosticsDetail(const Ax1200RadioRuntimeStats& runtime,
                                      const transport::ax25::Ax25ExtendedRuntimeStats& endpoint, bool busy,
                                      bool packetSignal, RadioTransmitPhase phase);

}  // namespace tandrel::desktop
