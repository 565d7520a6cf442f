// Stopping the radio, the start and rebuild wrappers, and the automatic
// restart on the same sound cards.

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/tcp_kiss_client.h"

namespace tandrel::desktop {

namespace {

// Stored in the history as they stand: rows outlive the language.
const char* engineStopDetail(int outcome) {
  // Codes 1 to 4 come from stopOutcomeFor by way of settleRunRows, which skips 0 before asking for
  // a text, so the empty default is not reached for a row left as it is.
  switch (outcome) {
    case 1: return "Not sent: the radio stopped or restarted before this went out. Send it again.";
    case 2: return "The radio stopped before this transmission completed. Send it again.";
    case 3: return "Sent, but the radio stopped before the acknowledgment arrived. Send it again if it matters.";
    case 4: return "Partly delivered: the radio stopped before the rest was confirmed. Send it again.";
    default: return "";
  }
}

}  // namespace

// Works in stages whose order matters: silence and unkey the transmitter, note a PTT release still
// owed, keep what the sessions know, destroy them, then settle the run's rows and tell the
// listeners. Inside a pump turn the whole call is put off to the turn's end.
void EngineController::stop() {
  if (deferUntilTurnEnd([this] { stop(); })) return;
  pumpTimer.stop();
  if (turnHistogram.turns() != 0) {
    qInfo("pump turns since the radio started: %s", turnHistogram.summary().c_str());
    turnHistogram.clear();
  }
  ++mailClaimGeneration;
  // routeStoreWrites hands the stores the background writer only while pumpTimer is active. Called
  // after the timer's stop, it makes them write directly from here on.
  routeStoreWrites();
  mail_->settleBodySavesInFlight();
  if (presenceArmed) disarmPresenceStart();
  cancelHeldTurnRequests(tr("Not sent: the radio was stopped."));
  forgetTurnTransfers();
  // Audio still queued is dropped before the PTT is released, so nothing is left to play into an
  // unkeyed radio.
  if (impl_->audioStream) {
    impl_->audioStream->abort();
    impl_->audioStream->discard_tx();
    impl_->audioStream->set_transmitting(false);
  }
  unkeyPtt(UnkeyReason::radio_stopped);
  resetTransmitArbitration();
  drainChannelLog();
  {
    // The callsigns are written only if their revision moved since the last write, and now,
    // because the engine holding them is destroyed further down.
    FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
    if (fsq && fsq->known_callsign_revision() != knownCallsignRevision) writeKnownCallsigns(*fsq, now());
  }
  // Must be read before ptt is reset on the next lines: afterwards only the latch could still tell
  // that the line's state is unknown.
  const bool lineUnknown = pttFaultLatch.latched() || (ptt && ptt->line_state_unknown());
  pttSafety = nullptr;
  ptt.reset();
  // This share keeps the channel alive, so it can still be asked about a pending release or a
  // fault once rigService is gone.
  const std::shared_ptr<RigPttChannel> catChannel = rigPttChannel;
  rigService.reset();

  // A release already owed keeps the line it was noted for. The current configuration may name
  // another line by now, and is used only when no earlier line is held.
  const QString line = owedReleaseKind != 0 && !owedReleaseLine.isEmpty() ? owedReleaseLine
                                                                          : pttLineIdentity(radioConfig);
  bool recorded = false;
  if (radioConfig.pttMode == 2 && catChannel && (catChannel->release_pending() || catChannel->fault())) {
    owedReleaseKind = 2;
    owedReleaseLine = line;
    recorded = true;
  } else if (radioConfig.pttMode == 1 && lineUnknown) {
    owedReleaseKind = 1;
    owedReleaseLine = line;
    recorded = true;
  }
  if (!recorded) {
    // With nothing new recorded, an earlier debt stays while the line's state is unknown.
    // Otherwise kind and line are cleared together, so kind 0 goes with an empty line.
    if (owedReleaseKind != 0 && lineUnknown) {
      owedReleaseLine = line;
    } else {
      owedReleaseKind = 0;
      owedReleaseLine.clear();
    }
  }
  publishPttState();
  rigPttChannel.reset();

  if (impl_->audioStream) impl_->audioStream->stop();
  impl_->audioStream.reset();
  impl_->fanout.reset();

  // Kept in a local because the primary runtime is gone by the time stopped() is due. Both signals
  // hang on this one value, so a stop with no radio running sends neither.
  const int kind = primaryKind();
  if (Ax1200RadioRuntime* ax = axRuntime()) ax->set_transmit_enabled(false, now());
  if (Hx48RadioRuntime* hx = hxRuntime()) hx->set_transmit_enabled(false, now());
  if (kind != 0) Q_EMIT runtimeAboutToBeDestroyed();
  captureHxEpochSummary();
  settleFileTransfersBeforeTeardown();

  // The link quality is merged into linkQualityKept here because the sessions that measured it are
  // destroyed just below.
  if (FsqEngine* fsq = rxFsq()) linkQualityKept.merge_latest(fsq->link_quality_state());
  if (axRuntime()) {
    linkQualityKept.merge_latest(axRuntime()->session().link_quality_state());
  } else if (impl_->companionAx1200Runtime) {
    linkQualityKept.merge_latest(impl_->companionAx1200Runtime->session().link_quality_state());
  } else if (const Ax25ApplicationSession* s = axSession()) {
    linkQualityKept.merge_latest(s->link_quality_state());
  }
  if (hx48::Hx48ServiceSession* hs = rxHxService()) linkQualityKept.merge_latest(hs->link_quality_state());

  impl_->primaryHxSession = nullptr;
  impl_->primarySession.reset();
  impl_->companionHxSession.reset();
  impl_->companionAxSession.reset();
  impl_->companionFsqSession.reset();
  impl_->companionHx48Runtime.reset();
  impl_->companionAx1200Runtime.reset();
  impl_->companionFsqEngine.reset();
  impl_->tcpKissClient.reset();
  impl_->serialKissClient.reset();
  impl_->bleKissClient.reset();
  impl_->primaryRuntime = std::monostate{};
  library().dropHosts();

  // A radio stopped in the middle of a transmission ends it: the transmit
  // indicator, the pending-change gate and the Radio page's waveform
  // buttons hear of that end as of any other, or they would go on saying
  // that the station transmits.
  if (reportedTransmitting) noteTransmitState(false, -1);
  transmittersStopped = false;
  lastFsqSnapshot = MultiChannelSnapshot{};

  // The rows are settled while the run's acknowledgment and request ids are still held;
  // clearRunBookkeeping empties those further down.
  settleRunRows();
  reconcileHeardStations();
  saveHeardStations(false);
  flushCapabilityArrivals(true);
  // What the writer could not write is written here now that it is off.
  retryOwedStoreWrites(now());
  clearRunBookkeeping();
  resetLibraryService();
  fsqChannelCursors.clear();
  fsqMonitorCursors.clear();
  if (transmitTestRunning) finishTransmitTest(9, QString());
  if (tuneCarrierOn) {
    tuneRequested = false;
    tuneCarrierOn = false;
    Q_EMIT tuningChanged(false);
  }
  transmitLevelDbfs = -120.0;
  rxLevelWindow.clear();
  disarmRxArrival();
  if (kind != 0) Q_EMIT stopped();
  publishWaveformStatus();
  if (queuedCountedAtStop > 0) {
    // Copied and zeroed before the signal, so a slot that calls back into the controller does not
    // find the same count again.
    const int counted = queuedCountedAtStop;
    queuedCountedAtStop = 0;
    Q_EMIT queuedMessagesNotSent(counted);
  }
}

void EngineController::settleRunRows() {
  queuedCountedAtStop = 0;
  // An empty prefix would match every id: the walk would begin at the first row and take in the
  // whole history, earlier runs included.
  if (runIdPrefix.empty()) return;
  std::vector<SlotMessage> settled;
  // Only this run's rows can be settled, and the ids of a run sort together
  // under its prefix: the walk skips the rows of earlier runs.
  for (auto it = historyRows.lower_bound(runIdPrefix);
       it != historyRows.end() && it->first.compare(0, runIdPrefix.size(), runIdPrefix) == 0; ++it) {
    const auto& [id, row] = *it;
    const int outcome = stopOutcomeFor(id, row);
    if (outcome == 0) continue;
    // Changed copies are gathered first and filed after the walk, because upsertAxMessage may
    // alter the map being walked.
    SlotMessage copy = row;
    copy.message.delivery = DeliveryState::failed;
    if (copy.message.ax_delivery_state) copy.message.ax_delivery_state = std::uint8_t{6};
    copy.message.delivery_detail = engineStopDetail(outcome);
    // Only rows that never went out are counted. Two queued rows and one partly delivered settle
    // three rows, but stop() reports 2.
    if (outcome == 1) ++queuedCountedAtStop;
    settled.push_back(std::move(copy));
  }
  // Both batches last until the function returns and end in reverse order, the history batch
  // first.
  EmitBatch batch(*this);
  HistoryWriteBatch historyWrites(*this);  // the settled rows in one store write
  for (SlotMessage& row : settled) upsertAxMessage(std::move(row));
}

void EngineController::clearRunBookkeeping() {
  awaitingAckIds.clear();
  hxChatRows.clear();
  lateMeasurements.clear();
  hxVerifiedRows.clear();
  axRequestRows.clear();  // sending: the AX.25 request ids of the run
  // Waveform filing: ids and capability words of this run only.
  hxActionRows.clear();
  hxCapabilityBits.clear();
}

// The outermost call collects the error text and reports failure once; a start made while it runs
// goes straight to startRadio. The deferred call holds its own copy of config, since the caller's
// may be gone by then.
void EngineController::start(const RadioConfig& config) {
  if (deferUntilTurnEnd([this, config] { start(config); })) return;
  // A new run may hear through another radio or audio path.
  rxEmphasis.hx48FrameTilt.reset();
  if (capturingStartError) {
    startRadio(config);
    return;
  }
  capturingStartError = true;
  startErrorText.clear();
  startRadio(config);
  capturingStartError = false;
  // Failure is judged by there being no primary runtime afterwards, with a general text when no
  // reason was collected.
  if (primaryKind() == 0) {
    Q_EMIT startFailed(startErrorText.isEmpty() ? tr("the radio did not start.") : startErrorText);
  }
}

void EngineController::rebuild(const RadioConfig& config) {
  if (deferUntilTurnEnd([this, config] { rebuild(config); })) return;
  // The earlier value is remembered so that a nested rebuild does not lower the flag while the
  // outer one still needs it.
  const bool wasRebuilding = rebuilding;
  rebuilding = true;
  start(config);
  if (!wasRebuilding) rebuilding = false;
}

// Stops the radio, finds the configured cards again in a fresh scan and starts on them. Returns
// true only if a radio runs afterwards; a missing or ambiguous card leaves it stopped, with an
// error sent.
bool EngineController::restartOnSameAudioDevices(const QString& reason) {
  RadioConfig copy = radioConfig;
  restartingOnSameDevices = true;
  stop();
  const std::vector<platform::AudioDeviceInfo> devices = recovery_audio_scan_();
  const auto keyOf = [](const platform::AudioDeviceInfo& d) { return audioDeviceKey(d); };
  QString deviceText;
  const auto count = [&](const QString& key, bool input) {
    int n = 0;
    for (const auto& d : devices) {
      if ((input ? d.max_input_channels : d.max_output_channels) > 0 && keyOf(d) == key) ++n;
    }
    return n;
  };
  // A setting names a particular card if it is an index or -3, the mark set below for a card not
  // found. Other negative values pass through unchanged.
  const auto chosen = [](int index) { return index >= 0 || index == -3; };
  // Two cards with the same key cannot be told apart, so a count of 2 ends the restart instead of
  // guessing. A count of 0 goes on to resolve, which reports the card as not connected.
  if (chosen(copy.inputDevice) && !copy.inputDeviceKey.isEmpty() && count(copy.inputDeviceKey, true) > 1) {
    copy.inputDevice = -3;
    deviceText = audioDeviceAmbiguousText(true, copy.inputDeviceKey);
  } else if (chosen(copy.outputDevice) && !copy.outputDeviceKey.isEmpty() && count(copy.outputDeviceKey, false) > 1) {
    copy.outputDevice = -3;
    deviceText = audioDeviceAmbiguousText(false, copy.outputDeviceKey);
  } else {
    // The key wins over the index, which may have moved. Stored index 4 whose key is now listed at
    // 6 becomes 6; a key not listed gives -3. Without a key, 4 stays if still listed with channels
    // in that direction, else becomes -1.
    const auto resolve = [&](std::int32_t& index, const QString& key, bool input) {
      if (!chosen(index)) return;
      const auto has = [input](const platform::AudioDeviceInfo& d) {
        return (input ? d.max_input_channels : d.max_output_channels) > 0;
      };
      if (!key.isEmpty()) {
        index = -3;
        for (const auto& d : devices) {
          if (has(d) && keyOf(d) == key) {
            index = d.index;
            break;
          }
        }
        return;
      }
      const bool listed = std::any_of(devices.begin(), devices.end(),
                                      [&](const platform::AudioDeviceInfo& d) { return has(d) && d.index == index; });
      if (!listed) index = -1;
    };
    resolve(copy.inputDevice, copy.inputDeviceKey, true);
    resolve(copy.outputDevice, copy.outputDeviceKey, false);
    if (copy.inputDevice == -3) {
      deviceText = audioDeviceNotConnectedText(true, copy.inputDeviceKey);
    } else if (copy.outputDevice == -3) {
      deviceText = audioDeviceNotConnectedText(false, copy.outputDeviceKey);
    } else {
      // The name is taken anew from the scan and stays empty if no listed input has the index, as
      // with -1.
      copy.inputDeviceName.clear();
      for (const auto& d : devices) {
        if (d.index == copy.inputDevice && d.max_input_channels > 0) {
          copy.inputDeviceName = QString::fromStdString(d.name);
          break;
        }
      }
    }
  }
  if (!deviceText.isEmpty()) {
    // restartingOnSameDevices has to be lowered on this early way out as well as after the start
    // below.
    restartingOnSameDevices = false;
    Q_EMIT errorOccurred(tr("%1 The radio has stopped; it was not restarted on another card.").arg(deviceText));
    return false;
  }
  const bool wasRebuilding = rebuilding;
  rebuilding = true;
  start(copy);
  if (!wasRebuilding) rebuilding = false;
  restartingOnSameDevices = false;
  if (primaryKind() != 0) {
    Q_EMIT noticeOccurred(tr("%1 The radio was restarted automatically.").arg(reason));
    return true;
  }
  // startErrorText still holds the reason, as it is cleared only when a start begins. Giving both
  // texts to one arg() call keeps a % sign in the reason from being taken for a placeholder.
  Q_EMIT errorOccurred(tr("%1 The radio could not be restarted: %2")
                           .arg(reason, startErrorText.isEmpty() ? tr("it did not start.") : startErrorText));
  return false;
}

}  // namespace tandrel::desktop
