// Presence: the announcement a few seconds after the program's first radio
// start, the operator's "announce now", and when presence last went out.

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/presence_start_rule.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"

namespace tandrel::desktop {

namespace {

// Arming stores a pending start announcement due five seconds later, and servicePresenceStart
// waits for that moment, asks presence_start_action what to do, and then announces capability
// changes, sends presence, or drops the entry. That pending entry in stations_ is shared: a
// presence sent in the meantime marks it through sentSinceArm, which the start decision counts as
// sent just now. Which session sends depends on primaryKind. notePresenceSent keeps the time in
// memory and queues it for the settings file, and lastPresenceSent reads it back from either
// place.
constexpr const char* kPresenceLastSentKey = "presence/last_sent_utc_ms";

}  // namespace

// Gathers the local capability records as they stand now, to serve as the baseline for a later
// change announcement. Without capability memory all three stay empty, and
// announceCapabilityChangesSince then has nothing to announce.
void EngineController::armPresenceStart() {
  std::array<std::optional<CapabilityRecord>, 3> records;
  if (capabilityMemory) {
    for (CapabilityWaveform w : kCapabilityWaveforms) records[static_cast<std::size_t>(w)] = capabilityMemory->localRecord(w);
  }
  armPresenceStart(records);
}

void EngineController::armPresenceStart(const std::array<std::optional<CapabilityRecord>, 3>& records) {
  StationService& s = *stations_;
  StationService::PendingPresenceStart pending;
  pending.due = now() + std::chrono::seconds(5);
  // Read before the flag is set below; the other way round, no start would ever count as the
  // first.
  pending.firstStart = !s.presenceArmedBefore;
  pending.records = records;
  s.presenceArmedBefore = true;
  // Replaces an entry left over from an earlier start, along with its attempts and its
  // sentSinceArm mark.
  s.pendingPresenceStart = pending;
  s.operatorAxPresenceAt.reset();
  // The next service pass compares the FSQ session's count with zero, so a session that has
  // already sent presence is noted as sent at that point.
  s.seenFsqPresenceTransmissions = 0;
  presenceArmed = true;
}

void EngineController::disarmPresenceStart() {
  // A stop leaves the start presence to the next start, which replaces it.
  presenceArmed = false;
}

bool EngineController::presenceStartPending() const { return stations_->pendingPresenceStart.has_value(); }

void EngineController::servicePresenceStart(SteadyTime at) {
  StationService& s = *stations_;
  if (FsqEngine* fsq = primaryKind() == 1 ? engine() : nullptr) {
    const std::uint64_t sent = fsq->session().presence_transmissions();
    // FSQ presence is noted from the session's own transmission count, not when it is requested.
    // Several transmissions between two passes give one note. The check comes before the due test,
    // so it also works with no start pending, and a presence found here already counts in the
    // decision below.
    if (sent != s.seenFsqPresenceTransmissions) {
      s.seenFsqPresenceTransmissions = sent;
      notePresenceSent();
    }
  }
  if (!s.pendingPresenceStart || at < s.pendingPresenceStart->due) return;
  StationService::PendingPresenceStart& pending = *s.pendingPresenceStart;
  const auto wallNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(wallNowMs()));
  PresenceStartFacts facts;
  facts.firstStart = pending.firstStart;
  // An interval of 0 tells the rule that periodic presence is switched off.
  facts.intervalMinutes = radioConfig.presenceEnabled ? radioConfig.presenceIntervalMinutes : 0;
  // A presence sent since arming stands in as sent at this very moment, whatever time is stored.
  facts.lastSent = pending.sentSinceArm ? std::optional(wallNow) : lastPresenceSent();
  facts.now = wallNow;
  switch (presence_start_action(facts)) {
    case AnnounceCapabilityChanges:
      announceCapabilityChangesSince(pending.records);
      // The records passed above live inside the pending entry, so it may be cleared only after
      // the call has read them.
      s.pendingPresenceStart.reset();
      return;
    case AnnouncePresence:
      // In net mode or receive-only the entry is dropped without an attempt to send, because the
      // first true condition stops the evaluation. Otherwise it is dropped once the session
      // accepts the presence.
      if (netMode || receiveOnly || sendAutomaticPresence(at)) {
        s.pendingPresenceStart.reset();
        return;
      }
      // Counting from zero, refusals 1 to 29 each move the due time one second on, and the
      // thirtieth gives up. A radio that keeps refusing is therefore tried for about half a
      // minute.
      if (++pending.attempts <= 29) {
        pending.due = at + std::chrono::seconds(1);
      } else {
        s.pendingPresenceStart.reset();
      }
      return;
    default: s.pendingPresenceStart.reset(); return;
  }
}

// The array positions are fixed: 0 is FSQ, 1 is HX and 2 is AX, matching the CapabilityWaveform
// values used as indexes when arming. A waveform without a baseline record is skipped.
void EngineController::announceCapabilityChangesSince(const std::array<std::optional<CapabilityRecord>, 3>& records) {
  if (const auto& fsq = records[0]) {
    if (FsqEngine* e = engine()) e->announce_capability_change_since(*fsq);
    if (impl_->companionFsqEngine) impl_->companionFsqEngine->announce_capability_change_since(*fsq);
  }
  if (const auto& hx = records[1]) {
    if (impl_->primaryHxSession) impl_->primaryHxSession->announce_capability_change_since(*hx);
    if (impl_->companionHxSession) impl_->companionHxSession->announce_capability_change_since(*hx);
  }
  if (const auto& ax = records[2]) {
    if (Ax25ApplicationSession* a = axSession()) a->announce_capability_change_since(*ax);
    if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().announce_capability_change_since(*ax);
  }
}

// False means the session is absent or refused, which the caller answers with a retry. Only the AX
// kinds note the sending here; for FSQ that waits until servicePresenceStart sees the transmission
// count move.
bool EngineController::sendAutomaticPresence(SteadyTime at) {
  switch (primaryKind()) {
    case 1: return engine() && engine()->session().send_presence_now(false);
    case 4: return impl_->primaryHxSession && impl_->primaryHxSession->request_scheduled_presence();
    case 2:
    case 3: {
      Ax25ApplicationSession* session = axSession();
      if (!session || !session->announce_presence(radioConfig.presenceStatus.trimmed().toStdString())) return false;
      lastPresenceAt = at;
      notePresenceSent();
      return true;
    }
    default: return false;
  }
}

bool EngineController::presenceStillWaiting() const {
  switch (primaryKind()) {
    case 1: return engine() && engine()->session().presence_queued();
    case 4: return impl_->primaryHxSession && impl_->primaryHxSession->presence_pending();
    case 2:
    case 3: {
      const std::optional<SteadyTime>& asked = stations_->operatorAxPresenceAt;
      const Ax25ApplicationSession* session = axSession();
      // For AX the answer is inferred: the operator asked within the last 60 seconds and frames of
      // whatever sort are still queued. Asked 45 seconds ago with a frame queued gives true; after
      // 61 seconds it is false even if the queue is not empty.
      return asked && now() - *asked <= std::chrono::seconds(60) && session && session->queued_transmit_frames() > 0;
    }
    default: return false;
  }
}

// The first check that fails decides the sentence shown to the operator. whyNot may be null when
// only the yes or no matters.
bool EngineController::presenceAnnounceAvailable(QString* whyNot) const {
  const auto refuse = [&](const QString& sentence) {
    if (whyNot) *whyNot = sentence;
    return false;
  };
  if (primaryKind() == 0) return refuse(tr("Start the radio to announce your presence."));
  if (!transmitAllowed(whyNot)) return false;
  if (primaryKind() == 4 && !primaryServiceSession()) return refuse(tr("This radio can't announce presence right now."));
  if (presenceStillWaiting()) return refuse(tr("Your last announcement is still waiting to go out."));
  return true;
}

bool EngineController::announcePresenceNow(QString* whyNot) {
  if (!presenceAnnounceAvailable(whyNot)) return false;
  const std::string text = radioConfig.presenceStatus.trimmed().toStdString();
  rearmRuntimeTransmit();
  bool accepted = false;
  if (primaryKind() == 1 && engine()) {
    accepted = engine()->session().send_presence_now(true);
  } else if (primaryKind() == 4 && primaryServiceSession()) {
    accepted = primaryServiceSession()->submit(ZvkServiceCommand{ZvkPresenceCommand{text}}).status == 0;
  } else if (Ax25ApplicationSession* session = axSession()) {
    accepted = session->announce_presence(text);
    if (accepted) {
      lastPresenceAt = now();
      // Set only for the operator's own request, so an automatic AX presence never makes
      // presenceStillWaiting refuse the next one.
      stations_->operatorAxPresenceAt = now();
      notePresenceSent();
    }
  }
  if (!accepted) {
    if (whyNot) *whyNot = tr("The radio didn't take the announcement. Try again in a moment.");
    return false;
  }
  // Acceptance is enough here: an FSQ or HX announcement may still be queued, yet the pending
  // start must already treat presence as sent. For AX, notePresenceSent has set the mark before.
  if (stations_->pendingPresenceStart) stations_->pendingPresenceStart->sentSinceArm = true;
  return true;
}

// Answers false while a first start is still pending. The status text must also match the
// configured one apart from outer spaces, since an announcement carries the text from radioConfig,
// not an edit that hasn't been applied.
bool EngineController::presenceOfferWanted(const QString& status) const {
  const auto& pending = stations_->pendingPresenceStart;
  if (pending && pending->firstStart) return false;
  if (primaryKind() == 0 || !transmitAllowed(nullptr)) return false;
  if (primaryKind() == 4 && !primaryServiceSession()) return false;
  if (presenceStillWaiting()) return false;
  return status.trimmed() == radioConfig.presenceStatus.trimmed();
}

void EngineController::notePresenceSent() {
  if (stations_->pendingPresenceStart) stations_->pendingPresenceStart->sentSinceArm = true;
  const qint64 ms = wallNowMs();
  const QString file = paths::configFile();
  // The file name is kept with the time so that the value is used only while the same
  // configuration file is in force. The memory copy also lets readers see the new time before the
  // queued write is done.
  stations_->presenceSent = StationService::PresenceSent{file, ms};
  // A station sends presence every few minutes while it runs: the file's
  // lock, rewrite and sync to disk happen on the settings writer's thread.
  writeSettingsBehind(
      file, {[ms](QSettings& s) { s.setValue(QString::fromLatin1(kPresenceLastSentKey), static_cast<qint64>(ms)); }},
      SettingsReadBack::FromMemory);
}

std::optional<std::chrono::system_clock::time_point> EngineController::lastPresenceSent() const {
  qint64 ms = 0;
  // After a switch to another configuration file the remembered time no longer applies, and the
  // value is read from the settings instead. A missing or unreadable number, or one of zero or
  // less, means no known sending.
  if (const auto& sent = stations_->presenceSent; sent && sent->file == paths::configFile()) {
    ms = sent->utcMs;
  } else {
    bool ok = false;
    ms = AppSettings().value(QString::fromLatin1(kPresenceLastSentKey)).toLongLong(&ok);
    if (!ok) return std::nullopt;
  }
  if (ms <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace tandrel::desktop
