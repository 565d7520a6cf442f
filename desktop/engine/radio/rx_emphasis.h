#pragma once

// Receive emphasis: what the adaptive equalizer learned, kept per receive
// audio path so the next FSQ engine on that path starts from it, and the
// fixed first-order pre-emphasis that corrects a radio's tilt for every
// waveform when the operator chooses a manual corner.

#include <QSettings>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/ax25/ax25_rx_profile.h"

namespace tandrel::desktop {

struct RxEmphasisPath {
  QString identity;  // "<host API>/<device name>"; empty when not found
  RxProfile rxProfile = RxProfile::Balanced;
  std::uint32_t sampleRateHz = 0;

  bool identified() const { return !identity.isEmpty() && sampleRateHz != 0; }
  QString describe() const;
  // 16 lower-case hex digits of the SHA-256 of describe(); empty when unidentified.
  QString key() const;
};

struct RxEmphasisRecord {
  double slope = 0.0;  // dB per octave
  std::uint64_t windows = 0;
  std::int64_t updatedAt = 0;  // seconds since the epoch
};

enum class RxEmphasisSeedSource : std::uint8_t {
  AdaptiveOff = 0,
  NeutralDefault = 1,
  NeutralUnknownPath = 2,
  NeutralStaleRecord = 3,
  NeutralInsufficientEvidence = 4,
  PersistedExactPath = 5,
};

// A negative index is the default input.
RxEmphasisPath rx_emphasis_path_for(int inputDevice, RxProfile profile, std::uint32_t sampleRateHz,
                                    const std::vector<platform::AudioDeviceInfo>& devices);
QString rx_emphasis_group(const QString& key);
std::optional<RxEmphasisRecord> load_rx_emphasis_record(const QSettings& settings, const RxEmphasisPath& path);
void store_rx_emphasis_record(QSettings& settings, const RxEmphasisPath& path, const RxEmphasisRecord& record);
// Every path's record.
void forget_rx_emphasis_records(QSettings& settings);
RxEmphasisSeedSource rx_emphasis_seed_decision(const RxEmphasisPath& path, bool adaptive, bool present,
                                               const RxEmphasisRecord& record, std::int64_t nowSeconds);
QString rx_emphasis_seed_source_name(RxEmphasisSeedSource source);

// The pre-emphasis: a zero at z = a, scaled to unity gain at 1500 Hz.
struct RxPreemphasisCoefficients {
  double a = 0.0;
  double p = 0.0;  // the squared gain at 1500 Hz before scaling
  double g = 1.0;
};
// The corner is clamped to 50..1000 Hz.
RxPreemphasisCoefficients rx_preemphasis_coefficients(double cornerHz, double sampleRateHz);
// Filters the block in place; `previous` is the sample before it, and on
// return the block's last input sample.
void rx_preemphasis_apply(float* samples, std::uint64_t count, double sampleRateHz, double cornerHz, double& previous);

// What the hub knows of the receive emphasis of the radio it runs.
struct RxEmphasisState {
  RxEmphasisPath path;
  RxEmphasisSeedSource seedSource = RxEmphasisSeedSource::NeutralDefault;
  double seededSlope = 0.0;  // the slope the engine was seeded with, or last stored
  double preemphasisPrevious = 0.0;
  // The tilt the HX48 receiver last read from a frame's own training
  // sequence in this run (dB per octave, positive: the highs weaker); empty
  // before the first.
  std::optional<double> hx48FrameTilt;
};

}  // namespace tandrel::desktop
