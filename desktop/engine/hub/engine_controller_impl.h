#pragma once

// The hub's runtimes behind its `Impl`: the primary runtime and its service
// session, the KISS links it opened itself, the multi-receive companions,
// the fan-out and the sound card's stream. Only the hub's own files (and
// tests that look at its internals) include this header, so a change to a
// runtime's header compiles them again and leaves the pages alone.

#include <memory>
#include <vector>

#include "core/audio/duplex_audio_stream.h"
#include "core/fsq/fsq_engine.h"
#include "core/fsq/monitor_stream.h"
#include "core/fsq/multi_channel_session.h"
#include "core/hx48/hx48_radio_runtime.h"
#include "core/hx48/hx48_service_session.h"
#include "core/hx48/multi_receive_fanout.h"
#include "core/runtimes/ax1200_radio_runtime.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "core/runtimes/zvk_session_adapters.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/radio/hx48_epoch_summary.h"

namespace tandrel::desktop {

struct EngineController::Impl {
  PrimaryRuntime primaryRuntime;
  std::unique_ptr<IZvkServiceSession> primarySession;  // the primary's service session
  hx48::Hx48ServiceSession* primaryHxSession = nullptr;
  // The KISS clients the hub opened for a link kind the page handed none
  // for; they go before the runtime they feed.
  std::unique_ptr<TcpKissClient> tcpKissClient;
  std::unique_ptr<SerialKissClient> serialKissClient;
  std::unique_ptr<BleKissClient> bleKissClient;
  std::unique_ptr<FsqEngine> companionFsqEngine;
  std::unique_ptr<Ax1200RadioRuntime> companionAx1200Runtime;
  std::unique_ptr<Hx48RadioRuntime> companionHx48Runtime;
  std::unique_ptr<FsqServiceSessionAdapter> companionFsqSession;
  std::unique_ptr<AxServiceSessionAdapter> companionAxSession;
  std::unique_ptr<hx48::Hx48ServiceSession> companionHxSession;
  std::unique_ptr<MultiReceiveFanout> fanout;
  std::unique_ptr<platform::IDuplexAudioStream> audioStream;
  // The 8 latest finished HX48 reception epochs, oldest first.
  std::vector<Hx48EpochSummary> finishedHxEpochs;
};

}  // namespace tandrel::desktop
