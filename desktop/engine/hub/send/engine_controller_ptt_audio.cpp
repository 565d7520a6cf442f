// The audio the spectrum shows (received audio, and transmitted audio only
// once the sound card has played it), the transmit peak level, and each
// waveform's transmit drive.

#include <algorithm>
#include <cmath>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/tx_pacing.h"

namespace tandrel::desktop {

namespace {

// Holds each transmitted block in a queue until the sound stream reports it as played, then passes
// that same block to the display ring and the peak meter, so the spectrum and the level move
// together. The head index and the two running totals all describe that one queue, so they are
// reset together. Drive follows a separate path: a whole-dB attenuation is stored per waveform,
// turned into a linear factor and handed to the engine or runtime that carries the waveform.
constexpr double kSilentDbfs = -120.0;
constexpr float kClippingPeak = 0.999f;

// The cast goes by number, so both enums must keep matching values; reordering one would send
// drive changes to the wrong waveform.
ReceiveSource txaudioConfiguredWaveform(const RadioConfig& config) {
  return static_cast<ReceiveSource>(static_cast<std::uint8_t>(config.technology));
}

}  // namespace

void EngineController::feedDisplayAudio(const float* samples, std::uint64_t count) {
  displayAudioRing.feed(samples, count);
}

void EngineController::resetTransmitDisplay() {
  txDisplayQueue.clear();
  txDisplayHead = 0;
  txDisplayQueuedTotal = 0;
  txDisplayRevealedTotal = 0;
}

void EngineController::queueTransmitDisplay(const float* samples, std::size_t n) {
  if (!samples || n == 0) return;
  txDisplayQueue.insert(txDisplayQueue.end(), samples, samples + n);
  txDisplayQueuedTotal += n;
}

void EngineController::revealPlayedTransmitAudio() {
  // The queue is empty whenever all of it has been revealed (see below).
  if (!impl_->audioStream || txDisplayQueue.empty()) return;
  // Samples before txDisplayHead are already revealed but not yet erased, so they are left out of
  // the count.
  const std::size_t waiting = txDisplayQueue.size() - txDisplayHead;
  const std::uint64_t revealable = tx_revealable_samples(
      {txDisplayQueuedTotal, impl_->audioStream->unplayed_output_samples(), txDisplayRevealedTotal, waiting});
  if (revealable == 0) return;
  // The second cap keeps the read inside the queue whatever count comes back.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(revealable, waiting));
  const float* front = txDisplayQueue.data() + txDisplayHead;
  feedDisplayAudio(front, n);
  measureTxLevel(front, n);
  txDisplayHead += n;
  if (txDisplayHead == txDisplayQueue.size()) {
    txDisplayQueue.clear();
    txDisplayHead = 0;
  } else if (txDisplayHead >= txDisplayQueue.size() / 2) {
    // Compacting only once half the queue is spent avoids shifting it on each reveal: with 4800
    // samples queued, a head at 2399 just advances, while at 2400 the remaining 2400 move down.
    txDisplayQueue.erase(txDisplayQueue.begin(), txDisplayQueue.begin() + static_cast<std::ptrdiff_t>(txDisplayHead));
    txDisplayHead = 0;
  }
  txDisplayRevealedTotal += n;
}

double EngineController::measureTxLevel(const float* samples, std::size_t n) {
  float peak = 0.0f;
  for (std::size_t i = 0; samples && i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  // The clipping flag is only raised here; startTransmitTest and startTune lower it again.
  if (peak >= kClippingPeak) txClipping = true;
  // A peak of 0.5 reads about -6 dBFS. Silence or a null buffer leaves the peak at zero and takes
  // the floor instead of a logarithm of zero.
  transmitLevelDbfs = peak > 0.0f ? std::max(kSilentDbfs, 20.0 * std::log10(static_cast<double>(peak))) : kSilentDbfs;
  return transmitLevelDbfs;
}

void EngineController::displayAudio(std::size_t newest, std::vector<float>& into, bool& transmitting) const {
  transmitting = runtimeTransmitting();
  displayAudioRing.newest(newest, into);
}

double EngineController::txLevelDbfs() const {
  return runtimeTransmitting() || tuneRequested || tuneCarrierOn ? transmitLevelDbfs : kSilentDbfs;
}

float EngineController::txGainFor(ReceiveSource source) const {
  const int db = std::clamp(radioConfig.txAttenuationByWaveformDb[static_cast<std::size_t>(source)], 0, 45);
  // 0 dB gives 1.0, 20 dB gives 0.1, and the limit of 45 dB gives about 0.0056.
  return std::pow(10.0f, -static_cast<float>(db) / 20.0f);
}

void EngineController::applyTxGain(ReceiveSource source) {
  const float gain = txGainFor(source);
  const bool primary = source == txaudioConfiguredWaveform(radioConfig);
  switch (source) {
    case ReceiveSource::fsq:
      if (FsqEngine* e = primary ? engine() : impl_->companionFsqEngine.get()) e->set_tx_gain(gain);
      break;
    case ReceiveSource::ax1200:
      if (Ax1200RadioRuntime* r = primary ? axRuntime() : impl_->companionAx1200Runtime.get()) r->set_tx_gain(gain);
      break;
    case ReceiveSource::hx48:
      if (Hx48RadioRuntime* r = primary ? hxRuntime() : impl_->companionHx48Runtime.get()) r->set_tx_gain(gain);
      break;
  }
}

void EngineController::setTxAttenuationDb(ReceiveSource source, int db) {
  const int clamped = std::clamp(db, 0, 45);
  radioConfig.txAttenuationByWaveformDb[static_cast<std::size_t>(source)] = clamped;
  // txAttenuationDb mirrors the entry of the configured waveform, so both must change together.
  if (source == txaudioConfiguredWaveform(radioConfig)) radioConfig.txAttenuationDb = clamped;
  applyTxGain(source);
}

void EngineController::setTxAttenuationDb(int db) { setTxAttenuationDb(txaudioConfiguredWaveform(radioConfig), db); }

int EngineController::hx48VoxAudioLead(const RadioConfig& config) {
  return config.pttMode == 0 ? std::clamp(config.hx48VoxAudioLeadMs, 0, 2000) : 0;
}

void EngineController::applyHx48TransmitOptions(const RadioConfig& config, Hx48RadioRuntimeOptions& options) const {
  // The modem's own output level; the drive attenuation (tx_gain) is applied on top of it at start.
  options.modem.hx48_tx_amplitude = std::clamp(config.hx48TransmitAmplitude, 0.05f, 0.95f);
  // At most one of the two leads is nonzero: a keyed line waits before the audio, while VOX needs
  // the lead inside the audio itself.
  if (config.pttMode == 1 || config.pttMode == 2) {
    options.ptt_lead = std::chrono::milliseconds(std::clamp(config.pttLeadMs, 0, 5000));
    options.audio_lead_ms = 0;
  } else {
    options.ptt_lead = std::chrono::milliseconds(0);
    options.audio_lead_ms = static_cast<std::uint32_t>(hx48VoxAudioLead(config));
  }
}

}  // namespace tandrel::desktop
