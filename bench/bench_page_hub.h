#pragma once

// The page benchmarks' hub: one that started once on FSQ as AB1CD (AB1CD-7 on
// AX.25) over the loopback card, its stores open; stopped unless `running`.

#include <memory>

#include "desktop/engine/engine_controller.h"
#include "tests/support/loopback_audio.h"

inline std::unique_ptr<tandrel::desktop::EngineController> keldrin_bench_page_hub(
    keldrin::test::LoopbackAudioPair& pair, bool running = false) {
  tandrel::desktop::EngineSeams seams = tandrel::desktop::defaultEngineSeams();
  seams.stream = [&pair](const tandrel::platform::PortAudioDuplexStream::Options& options) {
    return pair.open(0, options.output_device != tandrel::platform::PortAudioDuplexStream::kNoOutput);
  };
  auto hub = std::make_unique<tandrel::desktop::EngineController>(seams);
  tandrel::desktop::RadioConfig config;
  config.technology = tandrel::desktop::RadioTechnology::Fsq;
  config.callsign = config.fsqIdentity = QStringLiteral("AB1CD");
  config.axSource = QStringLiteral("AB1CD-7");
  config.otherWaveforms = 0;
  hub->start(config);
  if (!running) hub->stop();
  return hub;
}
