/*
 * Ties a learned equalizer slope to its receive path, keeps it in QSettings and decides whether a
 * stored one may seed an engine; separately, it computes and runs the pre-emphasis filter. A
 * path's description is hashed into a key, and the key names the settings group that load and
 * store share, so both must see the same device name, profile and rate. Loading passes no
 * judgement on a record; the seed decision does that, using the caller's clock. The filter carries
 * one sample between blocks in the caller's variable.
 */
#include "desktop/engine/radio/rx_emphasis.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "core/ax25/sha256.h"

namespace tandrel::desktop {

namespace {

constexpr std::int64_t kStaleSeconds = 2'592'000;  // 30 days
constexpr std::uint64_t kEnoughWindows = 24;

}  // namespace

// This text is also the input of key(), so a change to its wording or to the profile numbers
// leaves existing records unreachable.
QString RxEmphasisPath::describe() const {
  if (!identified()) return QStringLiteral("(unidentified)");
  return QStringLiteral("%1 | rx-profile %2 | %3 Hz")
      .arg(identity, QString::number(static_cast<int>(rxProfile)), QString::number(sampleRateHz));
}

// The hash also keeps the slash in the identity out of the settings key, where QSettings would
// read it as a group separator.
QString RxEmphasisPath::key() const {
  if (!identified()) return {};
  const QByteArray text = describe().toUtf8();
  const auto digest = transport::ax25::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.constData()),
                                    static_cast<std::size_t>(text.size())));
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), 8).toHex());
}

RxEmphasisPath rx_emphasis_path_for(int inputDevice, RxProfile profile, std::uint32_t sampleRateHz,
                                    const std::vector<platform::AudioDeviceInfo>& devices) {
  RxEmphasisPath path{QString(), profile, sampleRateHz};
  for (const platform::AudioDeviceInfo& d : devices) {
    if (d.max_input_channels < 1) continue;
    if (inputDevice < 0 ? d.is_default_input : d.index == inputDevice) {
      // Built from names rather than the index, so a renumbered device keeps its record; without a
      // match the identity stays empty and the path unidentified.
      path.identity = QString::fromStdString(d.host_api) + QLatin1Char('/') + QString::fromStdString(d.name);
      break;
    }
  }
  return path;
}

QString rx_emphasis_group(const QString& key) { return QStringLiteral("radio/rx_emphasis/") + key + QLatin1Char('/'); }

std::optional<RxEmphasisRecord> load_rx_emphasis_record(const QSettings& settings, const RxEmphasisPath& path) {
  if (!path.identified()) return std::nullopt;
  const QString group = rx_emphasis_group(path.key());
  const QVariant slope = settings.value(group + QStringLiteral("slope"));
  // Only the slope decides whether a record exists; a missing window count reads as 0, which the
  // seed decision turns down as too little evidence.
  if (!slope.isValid()) return std::nullopt;
  RxEmphasisRecord r;
  r.slope = slope.toDouble();
  r.windows = settings.value(group + QStringLiteral("windows")).toULongLong();
  r.updatedAt = settings.value(group + QStringLiteral("updated_at")).toLongLong();
  return r;
}

void store_rx_emphasis_record(QSettings& settings, const RxEmphasisPath& path, const RxEmphasisRecord& record) {
  if (!path.identified()) return;
  const QString group = rx_emphasis_group(path.key());
  settings.setValue(group + QStringLiteral("slope"), record.slope);
  settings.setValue(group + QStringLiteral("windows"), static_cast<qulonglong>(record.windows));
  settings.setValue(group + QStringLiteral("updated_at"), static_cast<qlonglong>(record.updatedAt));
  // The key cannot be turned back into its path, so the readable form is stored beside it; loading
  // ignores it.
  settings.setValue(group + QStringLiteral("path"), path.describe());
}

void forget_rx_emphasis_records(QSettings& settings) {
  settings.remove(QStringLiteral("radio/rx_emphasis"));
  // Removing a key also removes its children, but this one is a sibling of the group above and
  // needs its own call.
  settings.remove(QStringLiteral("radio/rx_emphasis_learned"));
}

RxEmphasisSeedSource rx_emphasis_seed_decision(const RxEmphasisPath& path, bool adaptive, bool present,
                                               const RxEmphasisRecord& record, std::int64_t nowSeconds) {
  using S = RxEmphasisSeedSource;
  if (!adaptive) return S::AdaptiveOff;
  if (!path.identified()) return S::NeutralUnknownPath;
  if (!present || record.slope == 0.0) return S::NeutralDefault;
  if (record.windows < kEnoughWindows) return S::NeutralInsufficientEvidence;
  // Taken unsigned, so a record dated in the future is stale too.
  if (static_cast<std::uint64_t>(nowSeconds - record.updatedAt) > static_cast<std::uint64_t>(kStaleSeconds)) {
    return S::NeutralStaleRecord;
  }
  // With a clock near the epoch an unset time passes the age test: now 1000 and updatedAt 0 differ
  // by only 1000 s.
  if (record.updatedAt <= 0) return S::NeutralStaleRecord;
  return S::PersistedExactPath;
}

QString rx_emphasis_seed_source_name(RxEmphasisSeedSource source) {
  switch (source) {
    case RxEmphasisSeedSource::AdaptiveOff: return QStringLiteral("adaptive-off");
    case RxEmphasisSeedSource::NeutralUnknownPath: return QStringLiteral("neutral-unknown-path");
    case RxEmphasisSeedSource::NeutralStaleRecord: return QStringLiteral("neutral-stale-record");
    case RxEmphasisSeedSource::NeutralInsufficientEvidence: return QStringLiteral("neutral-insufficient-evidence");
    case RxEmphasisSeedSource::PersistedExactPath: return QStringLiteral("persisted-exact-path");
    case RxEmphasisSeedSource::NeutralDefault: break;
  }
  return QStringLiteral("neutral-default");
}

RxPreemphasisCoefficients rx_preemphasis_coefficients(double cornerHz, double sampleRateHz) {
  const double fc = std::clamp(cornerHz, 50.0, 1000.0);
  RxPreemphasisCoefficients c;
  c.a = std::exp(-2.0 * std::numbers::pi * fc / sampleRateHz);
  // The squared magnitude of 1 - a/z at 1500 Hz. At 12000 Hz with a 1000 Hz corner, a is about
  // 0.592, p about 0.513 and g about 1.396.
  c.p = 1.0 + c.a * c.a - 2.0 * c.a * std::cos(2.0 * std::numbers::pi * 1500.0 / sampleRateHz);
  // A negative p (rounding) or a zero gain leaves the level alone.
  const double root = c.p > 0.0 ? std::sqrt(c.p) : 0.0;
  c.g = root > 0.0 ? 1.0 / root : 1.0;
  return c;
}

void rx_preemphasis_apply(float* samples, std::uint64_t count, double sampleRateHz, double cornerHz,
                          double& previous) {
  if (samples == nullptr || count == 0) return;
  const RxPreemphasisCoefficients c = rx_preemphasis_coefficients(cornerHz, sampleRateHz);
  double before = previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    const double x = samples[i];
    samples[i] = static_cast<float>(c.g * (x - c.a * before));
    // Keeps the unfiltered input, since the slot in samples is already overwritten; handing it on
    // through previous joins consecutive blocks without a step.
    before = x;
  }
  previous = before;
}

}  // namespace tandrel::desktop
