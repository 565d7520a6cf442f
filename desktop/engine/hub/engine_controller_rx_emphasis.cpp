// Receive emphasis of the running radio: the learned slope per audio path
// and the manual pre-emphasis of every captured block.

#include <QLocale>

#include <cmath>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

namespace {

// The shortest text that reads back exactly; a value that is not finite is
// null, so the rx-emphasis row stays JSON.
QString exactNumber(double v) {
  if (!std::isfinite(v)) return QStringLiteral("null");
  // QString::number ignores the locale, so the decimal separator is a point everywhere, as JSON
  // needs.
  return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

std::optional<RxEmphasisRecord> EngineController::loadRxEmphasisRecord(const RxEmphasisPath& path) const {
  const AppSettings settings;
  return load_rx_emphasis_record(settings, path);
}

void EngineController::storeRxEmphasisRecord(const RxEmphasisPath& path, const RxEmphasisRecord& record) {
  AppSettings settings;
  store_rx_emphasis_record(settings, path, record);
}

// Although const, this sets the path, seed source and seeded slope in rxEmphasis that
// receiveTiltDbPerOctave() and rxEmphasisStateJson() read later.
void EngineController::configureFsqRxEmphasis(FsqEngineOptions& options, const RadioConfig& config) const {
  rxEmphasis.path =
      rx_emphasis_path_for(config.inputDevice, config.rxProfile, config.sampleRate, platform::list_audio_devices());
  const std::optional<RxEmphasisRecord> record = loadRxEmphasisRecord(rxEmphasis.path);
  const std::int64_t now = wallNowMs() / 1000;
  // A default record stands in when none was loaded, so presence is passed separately and the
  // decision can tell the two apart.
  rxEmphasis.seedSource =
      rx_emphasis_seed_decision(rxEmphasis.path, config.adaptiveRxEmphasis, record.has_value(),
                                record.value_or(RxEmphasisRecord{}), now);
  // The record is dereferenced on the strength of the decision alone: PersistedExactPath must
  // imply that one was loaded. Every other source starts from a flat 0 dB per octave.
  const double seed = rxEmphasis.seedSource == RxEmphasisSeedSource::PersistedExactPath ? record->slope : 0.0;
  options.rx_emphasis_seed_db_per_octave = seed;
  rxEmphasis.seededSlope = seed;
}

double EngineController::receiveTiltDbPerOctave() const {
  // Presence decides, not size: a frame tilt of 0.0 still wins over a seeded slope of 3.0.
  return rxEmphasis.hx48FrameTilt.value_or(rxEmphasis.seededSlope);
}

void EngineController::resetLearnedRxEmphasis() {
  AppSettings settings;
  forget_rx_emphasis_records(settings);
  // Clears the copy in memory too, or receiveTiltDbPerOctave() could go on returning the forgotten
  // slope. The path, the seed source and any frame tilt stay as they are.
  rxEmphasis.seededSlope = 0.0;
}

QString EngineController::rxEmphasisStateJson() const {
  const RxEmphasisPath& path = rxEmphasis.path;
  const FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr;
  const std::optional<std::size_t> head = fsq ? fsq->authoritative_rx_emphasis_head() : std::nullopt;
  // A head exists only if fsq was non-null, so this one test also guards the pointer.
  const double active = head ? fsq->rx_emphasis_db_per_octave(*head) : 0.0;
  // Members only, without the enclosing braces: the caller supplies those. The single arg() call
  // fills all places in one pass, so a percent sign in the path key is not taken for a
  // placeholder.
  QString json = QStringLiteral("\"kind\":\"initial\",\"source\":\"%1\",\"path\":\"%2\",\"identified\":%3,"
                                "\"seeded\":%4,\"active\":%5")
                     .arg(rx_emphasis_seed_source_name(rxEmphasis.seedSource), path.key(),
                          path.identified() ? QStringLiteral("true") : QStringLiteral("false"),
                          exactNumber(rxEmphasis.seededSlope), exactNumber(active));
  if (head) json += QStringLiteral(",\"authoritativeHead\":%1").arg(*head);
  // Read from the settings again, so recordSlope can differ from the slope seeded earlier. Without
  // a record the three keys are left out.
  if (const auto record = loadRxEmphasisRecord(path)) {
    json += QStringLiteral(",\"recordSlope\":%1,\"recordWindows\":%2,\"recordAgeSeconds\":%3")
                .arg(exactNumber(record->slope), QString::number(record->windows),
                     QString::number(wallNowMs() / 1000 - record->updatedAt));
  }
  return json;
}

void EngineController::applyRxPreemphasis(float* samples, std::uint64_t count) {
  // Returning here leaves both the samples and preemphasisPrevious untouched.
  if (!radioConfig.rxPreemphasis || samples == nullptr || count == 0) return;
  const double rate = impl_->audioStream ? static_cast<double>(impl_->audioStream->sample_rate_hz()) : 48000.0;
  rx_preemphasis_apply(samples, count, rate, radioConfig.rxPreemphasisCornerHz, rxEmphasis.preemphasisPrevious);
}

}  // namespace tandrel::desktop
