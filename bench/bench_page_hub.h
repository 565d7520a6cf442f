#pragma once

// The page benchmarks' hub: one that started once on FSQ as AB1CD (AB1CD-7 on
// AX.25) over the loopback card, its stores open; stopped unless `running`.

#include <memory>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/support/loopback_audio.h"

// The hub's seams with `pair` for its sound card.
inline tandrel::desktop::EngineSeams keldrin_bench_loopback_seams(keldrin::test::LoopbackAudioPair& pair) {
  tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
  seams.stream = [&pair](const tandrel::platform::PortAudioDuplexStream::Options& options) {
    return pair.open(0, options.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
  };
  return seams;
}

// The benchmarks' station, AB1CD (AB1CD-7 on AX.25), on one waveform.
inline tandrel::desktop::RadioConfig keldrin_bench_radio_config(
    tandrel::desktop::RadioTechnology technology = tandrel::desktop::RadioTechnology::Fsq) {
  tandrel::desktop::RadioConfig config;
  config.technology = technology;
  config.callsign = config.fsqIdentity = QStringLiteral("AB1CD");
  config.axSource = QStringLiteral("AB1CD-7");
  config.otherWaveforms = 0;
  return config;
}

inline std::unique_ptr<tandrel::desktop::EngineController> keldrin_bench_page_hub(
    keldrin::test::LoopbackAudioPair& pair, bool running = false) {
  auto hub = std::make_unique<tandrel::desktop::EngineController>(keldrin_bench_loopback_seams(pair));
  hub->start(keldrin_bench_radio_config());
  if (!running) hub->stop();
  return hub;
}
