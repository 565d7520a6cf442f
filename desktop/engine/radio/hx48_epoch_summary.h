#pragma once

#include <QJsonObject>

#include <cstdint>

#include "core/hx48/hx48_radio_runtime.h"
#include "core/hx48/hx48_receive_records.h"
#include "core/hx48/hx48_service_session.h"

namespace tandrel::desktop {

// One finished HX48 reception epoch: from a radio start with an HX48
// receiver to the stop after it.
struct Hx48EpochSummary {
  std::uint64_t epoch = 0;
  double run_seconds = 0.0;
  hx48::Hx48ReceiveCounters counters;
  Hx48RadioRuntimeStats stats;
};

QJsonObject hx48EpochJson(const Hx48EpochSummary& summary);
// How reception measurements were accounted for; session may be null.
QJsonObject hx48MeasurementAccountJson(const Hx48RadioRuntimeStats& stats, const hx48::Hx48ServiceSessionStats* session);

}  // namespace tandrel::desktop
