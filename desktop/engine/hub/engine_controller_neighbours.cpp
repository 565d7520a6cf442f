// The hub's small hooks between its topics: the link quality stamped on a
// received row, the shared repeat memory handed to every session, the HX48
// presence options and the FSQ speed labels of the diagnostics.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "core/station/network_map.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/words/monitor_render.h"
#include "desktop/profile/app_paths.h"
#include "desktop/rig/ptt_safety.h"

namespace tandrel::desktop {

// --- Conversation history: hooks of the station, mail and file topics ---

std::optional<LinkQualityTracker::State> EngineController::linkQuality(const std::string& station) const {
  if (const FsqEngine* fsq = engine()) return fsq->link_quality(station);
  if (const Ax25ApplicationSession* session = axSession()) return session->link_quality(station);
  if (impl_->primaryHxSession) return impl_->primaryHxSession->link_quality(station);
  return linkQualityKept.snapshot(station);
}

std::optional<LinkQualityTracker::State> EngineController::linkQualityAtReception(const std::string& station,
                                                                                  const FsqEngine* fsq) const {
  // A row filed while an AX.25 session's events are drained was heard by
  // that session, whichever runtime is primary.
  if (pumpingAxSession) return pumpingAxSession->link_quality(station);
  if (!fsq) fsq = engine();
  if (fsq) return fsq->link_quality_at_reception(station);
  return linkQuality(station);
}

void EngineController::stampReceptionLinkQuality(ConversationMessage& row, const ConversationMessage* previous,
                                                 const FsqEngine* fsq) const {
  if (!row.incoming) return;
  if (previous) {
    // The figure stamped at the first reception survives every later
    // update of the row.
    row.link_quality = previous->link_quality;
    return;
  }
  if (row.link_quality) return;
  // The link to the station heard: a relayed row's relay, never its origin.
  const std::string heard = heard_station(row).toStdString();
  if (heard.empty()) return;
  if (const auto state = linkQualityAtReception(heard, fsq)) row.link_quality = state->score;
}

// --- Stations, presence and capability records ---

void EngineController::shareRepeatMemory() {
  // A text sent on another waveform is repeated on FSQ only when it fits one
  // transmission at the speed the engine runs when asked: a speed changed
  // since the memory was handed over counts.
  const auto fitsOneTransmissionOn = [this](const FsqEngine* fsq) {
    return [this, fsq](std::string_view text) {
      const std::chrono::milliseconds lead(std::clamp(radioConfig.pttLeadMs, 0, 5000));
      const std::chrono::milliseconds tail(std::clamp(radioConfig.pttTailMs, 0, 5000));
      return fsq_fits_one_transmission(fsq->mode().value_or(radioConfig.fsqMode), text, lead, tail);
    };
  };
  // A heard-list answer says the figure this station's window shows.
  const auto figures = [this](std::vector<HeardStation>& heard) {
    for (HeardStation& h : heard) {
      const std::optional<StationFigure> figure = stationFigure(h.call);
      h.last_snr_db = figure ? figure->snr_db : std::nullopt;
      h.last_snr_above_range = figure && figure->snr_above_range;
    }
  };
  if (FsqEngine* e = engine()) e->set_heard_figures(figures);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_heard_figures(figures);
  // The same on AX1200, where the figure goes into the answer bounded as
  // every answer says it ("40+" as 41).
  const auto axFigures = [this](std::vector<StationActionHeardEntry>& heard) {
    for (StationActionHeardEntry& h : heard) {
      const std::optional<StationFigure> figure = stationFigure(h.station);
      h.last_snr = figure ? answered_snr_db(figure->snr_db, figure->snr_above_range) : std::nullopt;
    }
  };
  if (Ax25ApplicationSession* s = axSession()) s->set_heard_figures(axFigures);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_heard_figures(axFigures);
  if (FsqEngine* e = engine()) e->set_shared_repeat_memory(repeatMemory, fitsOneTransmissionOn(e));
  if (impl_->companionFsqEngine) {
    impl_->companionFsqEngine->set_shared_repeat_memory(
        repeatMemory, fitsOneTransmissionOn(impl_->companionFsqEngine.get()));
  }
  if (Ax25ApplicationSession* s = axSession()) s->set_shared_repeat_memory(repeatMemory);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_shared_repeat_memory(repeatMemory);
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_shared_repeat_memory(repeatMemory);
  if (impl_->companionHxSession) impl_->companionHxSession->set_shared_repeat_memory(repeatMemory);
}

void EngineController::applyHxPresenceOptions(hx48::Hx48ServiceSessionOptions& options,
                                              const RadioConfig& config) const {
  options.presence_enabled = config.presenceEnabled;
  options.presence_interval_minutes = std::clamp(config.presenceIntervalMinutes, 1, 1440);
  options.presence_text = config.presenceStatus.trimmed().toStdString();
  // The hub decides the start presence; the session's schedule counts from
  // its first tick.
  options.presence_at_start = false;
  options.presence_clock_at_start = true;
}

// --- Diagnostics ---

std::vector<QString> EngineController::selectedFsqSpeedLabels(const FsqEngine& engine) const {
  const std::vector<ReceiveHead>& heads = engine.heads();
  std::vector<std::uint64_t> headSlots(heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) headSlots[i] = engine.head_slot(i);
  std::vector<std::uint64_t> mainHeads(engine.plan().size());
  for (std::size_t s = 0; s < mainHeads.size(); ++s) mainHeads[s] = engine.slot_transmit_head(s);
  return monitorHeadSpeedLabels(heads, headSlots, mainHeads);
}

}  // namespace tandrel::desktop

