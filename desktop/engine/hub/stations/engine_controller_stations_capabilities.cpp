// Capability records: this station's own three, handed to every running
// waveform; the gate that checks a peer's record before a request needs its
// service; and the records, counters and answers learned from others.

#include <QCoreApplication>

#include <algorithm>

#include "core/ax25/ax25_tandrel.h"
#include "core/services/capability_token.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/engine/words/capability_words.h"

namespace tandrel::desktop {

namespace {

// Every key used for the records, pending answers and spacing goes through here, so a name typed
// as " Abc " and one heard as "ABC" both become "abc". A name of blanks alone becomes empty, which
// the callers test for.
std::string capLower(const QString& text) { return text.trimmed().toLower().toStdString(); }

std::string capLower(const std::string& text) { return capLower(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))); }

CapabilityTime capNow(std::int64_t wallMs) { return CapabilityTime(std::chrono::milliseconds(wallMs)); }

// Parity carries the meaning: 0 and odd values count as settled, nonzero even values as still
// checking. A value added to CapabilityRefusal has to keep to that numbering, or both gates below
// will misjudge it.
bool checking(CapabilityRefusal refusal) {
  const auto v = static_cast<int>(refusal);
  return v != 0 && v % 2 == 0;
}

}  // namespace

// Works from its arguments alone and touches no controller state. The order of the slots is FSQ,
// HX48, AX1200, and all three are filled whatever waveform the radio is on.
std::array<std::optional<CapabilityRecord>, 3> EngineController::composeLocalCapabilityRecords(const RadioConfig& c,
                                                                                              bool sharedFolder) {
  std::uint16_t shared = 0;
  if (c.chatReceipts) shared |= kCapabilityReceipts;
  if (sharedFolder) shared |= kCapabilitySharesFiles;
  if (c.acceptCustody) shared |= kCapabilityMail;
  std::uint16_t automatic = 0;
  // The heard list and repeats hang on autoreply: with autoreply off neither is announced, even
  // when its own switch is on.
  if (c.autoreply) {
    automatic |= kCapabilityStationActions;
    if (c.answerHeardList) automatic |= kCapabilityHeardList;
    if (c.repeatsForOthers) automatic |= kCapabilityRepeats;
  }
  const std::uint16_t files = c.receiveFiles ? kCapabilityFiles : 0;
  const std::uint16_t mailbox = c.mailbox ? kCapabilityMailbox : 0;
  // The configured value is held to 1 through 8, so 0 is announced as 1 and 12 as 8. It counts
  // only where relaying is on; otherwise the record says 0 hops.
  const auto hops = static_cast<std::uint8_t>(std::clamp(c.axMaximumRelayHops, 1, 8));
  // All three records carry this same value, the waveform the radio is on now, so a record for one
  // waveform can name another. A technology outside the three cases leaves it empty.
  std::optional<CapabilityWaveform> on;
  switch (c.technology) {
    case RadioTechnology::Fsq: on = CapabilityWaveform::fsq; break;
    case RadioTechnology::Hx48: on = CapabilityWaveform::hx48; break;
    case RadioTechnology::Ax1200: on = CapabilityWaveform::ax1200; break;
  }
  std::array<std::optional<CapabilityRecord>, 3> out;
  CapabilityRecord fsq;
  // FSQ ignores the configured hop limit and announces a fixed 15 when it relays. It also leaves
  // out the verified chat bit that both other records carry.
  fsq.capabilities = shared | mailbox | automatic | files | (c.relayForwardFsq ? kCapabilityRelays : 0);
  fsq.relay_hops = c.relayForwardFsq ? 15 : 0;
  fsq.works_on = on;
  CapabilityRecord hx;
  hx.capabilities = shared | mailbox | automatic | kCapabilityVerifiedChat | files |
                    (c.relayForwardHx48 ? kCapabilityRelays : 0);
  hx.relay_hops = c.relayForwardHx48 ? hops : 0;
  hx.works_on = on;
  CapabilityRecord ax;
  // With APRS coexistence on, the AX1200 record drops mailbox, automatic services, files and
  // relaying, whatever their switches say, and relay_hops keeps its default.
  if (c.aprsCoexistence) {
    ax.capabilities = shared | kCapabilityVerifiedChat | kCapabilityGroups;
  } else {
    // A configured digipeater path turns off the relay announcement on AX1200. The path is trimmed
    // first, so one made only of spaces counts as no path.
    const bool relays = c.relayForwardAx1200 && c.digipeaterPath.trimmed().isEmpty();
    ax.capabilities = shared | mailbox | automatic | kCapabilityVerifiedChat | kCapabilityGroups | files |
                      (relays ? kCapabilityRelays : 0);
    ax.relay_hops = relays ? hops : 0;
  }
  ax.works_on = on;
  out[0] = fsq;
  out[1] = hx;
  out[2] = ax;
  return out;
}

// When autoreplySwitch is set it wins over the configured autoreply. The change is made on a copy,
// so radioConfig keeps the configured value.
RadioConfig EngineController::capabilitySwitches() const {
  RadioConfig copy = radioConfig;
  if (autoreplySwitch) copy.autoreply = *autoreplySwitch;
  return copy;
}

std::optional<CapabilityRecord> EngineController::localCapabilityRecord(CapabilityWaveform waveform) const {
  if (!capabilityMemory) return std::nullopt;
  return capabilityMemory->localRecord(waveform);
}

CapabilityWaveform EngineController::currentCapabilityWaveform() const {
  switch (radioConfig.technology) {
    case RadioTechnology::Hx48: return CapabilityWaveform::hx48;
    case RadioTechnology::Ax1200: return CapabilityWaveform::ax1200;
    default: return CapabilityWaveform::fsq;
  }
}

// Recomposes the station's records and hands them to whichever primary and companion sessions
// exist. The work is done at most once a second; a call inside that second only gives waiting
// arrivals a chance to be written. Code that has just created sessions must clear
// localRecordsThrottled first, as giveNewSessionsTheirCapabilityRecords() does.
void EngineController::refreshLocalCapabilityRecords() {
  capabilityRefreshStarted = true;
  if (!capabilityMemory) return;
  StationService& s = *stations_;
  const SteadyTime at = now();
  // After a refresh at 10.0 s, a call at 10.4 s stops here and one at 11.0 s goes through. The
  // flag is tested as well as the time, so the first call passes and a caller can lift the limit
  // without touching the timestamp.
  if (s.localRecordsThrottled && at - s.localRecordsRefreshedAt < std::chrono::seconds(1)) {
    flushCapabilityArrivals(false);
    return;
  }
  s.localRecordsRefreshedAt = at;
  s.localRecordsThrottled = true;
  capabilityMemory->adoptLocalRecords(
      composeLocalCapabilityRecords(capabilitySwitches(), sharedFolderOfferedHeldWhileWriting()));
  // The records are read back from the memory after it has adopted them, so the sessions get the
  // same record that localCapabilityRecord() reports, not the freshly composed value.
  const std::optional<CapabilityRecord> fsq = capabilityMemory->localRecord(CapabilityWaveform::fsq);
  const std::optional<CapabilityRecord> hx = capabilityMemory->localRecord(CapabilityWaveform::hx48);
  const std::optional<CapabilityRecord> ax = capabilityMemory->localRecord(CapabilityWaveform::ax1200);
  if (FsqEngine* e = engine()) e->set_capability_record(fsq);
  if (impl_->companionFsqEngine) impl_->companionFsqEngine->set_capability_record(fsq);
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_capability_record(hx);
  if (impl_->companionHxSession) impl_->companionHxSession->set_capability_record(hx);
  if (Ax25ApplicationSession* a = axSession()) a->set_capability_record(ax);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_capability_record(ax);
  // An empty value is handed over too, so switching the setting off replaces a name that a session
  // was given earlier. The FSQ engines are not given a name here.
  const std::optional<std::string> software =
      radioConfig.answerSoftwareVersion ? std::optional<std::string>(keldrin_software_name()) : std::nullopt;
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_capability_software(software);
  if (impl_->companionHxSession) impl_->companionHxSession->set_capability_software(software);
  if (Ax25ApplicationSession* a = axSession()) a->set_capability_software(software);
  if (impl_->companionAx1200Runtime) impl_->companionAx1200Runtime->session().set_capability_software(software);
  // The first refresh flushes at once, since the flag is still unset; after that at least 60
  // seconds pass between flushes made here. Arrivals have their own, shorter spacing in
  // flushCapabilityArrivals().
  if (!s.capabilityMemoryFlushed || at - s.capabilityMemoryFlushedAt >= std::chrono::seconds(60)) {
    s.capabilityMemoryFlushed = true;
    s.capabilityMemoryFlushedAt = at;
    capabilityMemory->flush();
  }
  flushCapabilityArrivals(false);
}

void EngineController::giveNewSessionsTheirCapabilityRecords() {
  // This must come before the refresh. Otherwise sessions created within a second of the last
  // refresh would be turned away by the limit and stay without a record until a later call.
  stations_->localRecordsThrottled = false;
  refreshLocalCapabilityRecords();
  // New HX48 sessions answer heard-list requests from the hub's one list.
  const auto heard = [this] { return hxHostHeardStations(); };
  // The sessions keep a function, not a list, so each request is answered from the snapshot of
  // that moment. The function holds this controller's pointer and must not be called after the
  // controller is gone.
  if (impl_->primaryHxSession) impl_->primaryHxSession->set_host_heard_stations(heard);
  if (impl_->companionHxSession) impl_->companionHxSession->set_host_heard_stations(heard);
}

// Builds the list from the last FSQ snapshot, leaving out entries without a call. A station with
// no figure is still listed, with an empty SNR and the above-range mark off.
std::vector<hx48::HostHeardStation> EngineController::hxHostHeardStations() const {
  std::vector<hx48::HostHeardStation> out;
  for (const HeardStation& h : lastFsqSnapshot.heard) {
    if (h.call.empty()) continue;
    // The figure the window shows for the station, so an answer says what
    // the list does.
    const std::optional<StationFigure> figure = stationFigure(h.call);
    out.push_back({h.call, std::chrono::time_point_cast<std::chrono::system_clock::duration>(h.last_heard),
                   figure ? figure->snr_db : std::nullopt, figure && figure->snr_above_range});
  }
  return out;
}

void EngineController::flushCapabilityArrivals(bool force) {
  StationService& s = *stations_;
  // Tested before the spacing is touched, so a call with nothing to write does not delay the next
  // real write.
  if (!capabilityMemory || !capabilityMemory->dirty()) return;
  // Records arrive for every station heard: the whole memory is written at
  // most once a second.
  if (!force && now() < s.capabilityArrivalFlushAt) return;
  s.capabilityArrivalFlushAt = now() + StationService::kCapabilityFlushSpacing;
  // Forced (the radio stops): written now, not when the memory's spacing allows.
  if (force) {
    capabilityMemory->save();
  } else {
    capabilityMemory->flush();
  }
}

// Turns what is known of a peer into a refusal without sending anything; asking is left to the
// caller through ask. With an empty name or no memory it returns none and leaves *ask unwritten,
// so callers must set their flag to false beforehand.
CapabilityRefusal EngineController::capabilityGateRefusal(const QString& station, CapabilityWaveform waveform,
                                                          std::uint16_t bits, bool* ask) const {
  const std::string key = capLower(station);
  if (key.empty() || !capabilityMemory) return CapabilityRefusal::none;
  const CapabilityRecordStore& store = capabilityMemory->store();
  std::optional<StoredCapabilityRecord> stored = store.find(key, waveform);
  // A record without a counter that did not come by relay and dates from before this memory was
  // loaded gets a heard counter of 1. The gate then sees a heard counter that differs from the
  // record's own 0. Only the local copy is changed; the store keeps what it had.
  if (stored && stored->record.counter == 0 && stored->source != CapabilityRecordSource::relayed &&
      stored->as_of < capabilityMemoryLoadedAt) {
    stored->heard_counter = 1;
  }
  bool fallback = false;
  switch (waveform) {
    case CapabilityWaveform::hx48: fallback = true; break;
    case CapabilityWaveform::fsq: fallback = store.speaks_record(key, waveform); break;
    case CapabilityWaveform::ax1200: fallback = false; break;
  }
  // A relayed HX48 record holding exactly the verified chat bit is judged as if there were no
  // record. The test is for equality, so a record with that bit and one more, such as repeats, is
  // kept.
  if (waveform == CapabilityWaveform::hx48 && stored && stored->source == CapabilityRecordSource::relayed &&
      stored->record.capabilities == kCapabilityVerifiedChat) {
    stored.reset();
  }
  const CapabilityGateResult gate = capability_service_gate(stored, bits, fallback);
  if (ask) *ask = gate.ask;
  if (gate.verdict == 0) return CapabilityRefusal::none;
  const bool doubtful = gate.verdict == 2;
  // The refusal is picked by comparing the whole mask. A mask that combines relays or heard list
  // with another bit matches neither test and gets the station actions refusal.
  if (bits == kCapabilityRelays) return doubtful ? CapabilityRefusal::checking_relay : CapabilityRefusal::no_relay;
  if (bits == kCapabilityHeardList) {
    return doubtful ? CapabilityRefusal::checking_heard_list : CapabilityRefusal::no_heard_list;
  }
  return doubtful ? CapabilityRefusal::checking_station_actions : CapabilityRefusal::no_station_actions;
}

// Judges the request and, if ask is set and the gate wants it, also sends the peer a question. The
// question is urgent when the verdict is still checking, which shortens its spacing from 300 to 30
// seconds.
CapabilityRefusal EngineController::capabilityGate(const QString& station, CapabilityWaveform waveform,
                                                   std::uint16_t bits, bool ask) {
  bool wanted = false;
  const CapabilityRefusal verdict = capabilityGateRefusal(station, waveform, bits, &wanted);
  if (ask && wanted) {
    const bool held = netMode || receiveOnly;
    // In net mode or receive-only no question goes out from here, so a checking verdict would wait
    // for an answer nobody asked for. The request is let through instead; a firm refusal still
    // stands.
    if (checking(verdict) && held) return CapabilityRefusal::none;
    if (!held) requestCapabilityRecord(capLower(station), waveform, checking(verdict), false, std::nullopt);
  }
  return verdict;
}

// The variant for a message with a route. It asks only on FSQ, sending the question along the same
// route, and it lets requests pass while station actions or the heard list are still being
// checked. A relay still being checked does hold the request back, though its question uses the
// slower spacing.
CapabilityRefusal EngineController::routedCapabilityGate(const QString& station, std::uint16_t bits,
                                                         const MessageRoute& route) {
  const CapabilityWaveform waveform = currentCapabilityWaveform();
  bool wanted = false;
  const CapabilityRefusal verdict = capabilityGateRefusal(station, waveform, bits, &wanted);
  if (waveform == CapabilityWaveform::fsq && wanted && !netMode && !receiveOnly) {
    requestCapabilityRecord(capLower(station), waveform, checking(verdict) && verdict != CapabilityRefusal::checking_relay,
                            false, route);
  }
  if (verdict == CapabilityRefusal::checking_station_actions || verdict == CapabilityRefusal::checking_heard_list) {
    return CapabilityRefusal::none;
  }
  return verdict;
}

// Returns true only when a session or engine took the question. The station is used as the spacing
// key exactly as given, so callers should pass it through capLower() first; otherwise two
// spellings are spaced separately.
bool EngineController::requestCapabilityRecord(const std::string& station, CapabilityWaveform waveform, bool urgent,
                                               bool forced, const std::optional<MessageRoute>& route) {
  if (primaryKind() == 0 || station.empty() || receiveOnly) return false;
  StationService& s = *stations_;
  const StationService::StationWaveform key{station, waveform};
  const SteadyTime at = now();
  // Spacing is kept per station and waveform, and a forced question ignores it. After a question
  // at 100 s, an urgent one is refused at 120 s and allowed at 130 s, while an ordinary one has to
  // wait until 400 s. A default time counts as never asked.
  if (SteadyTime* asked = s.capabilityQuestionAskedAt.find(key);
      !forced && asked && *asked != SteadyTime{} && at - *asked < std::chrono::seconds(urgent ? 30 : 300)) {
    return false;
  }
  // Stamped before the send is tried, so an attempt that fails below also starts the spacing and
  // is not repeated at every call.
  s.capabilityQuestionAskedAt.set(key, at);
  switch (waveform) {
    case CapabilityWaveform::hx48: {
      if (!impl_->primaryHxSession) return false;
      IZvkServiceSession* service = primaryServiceSession();
      if (!service) return false;
      ZvkCapabilityProbeCommand probe;
      probe.station = station;
      if (service->submit(ZvkServiceCommand{probe}).status != 0) return false;
      noteCapabilityQuestion(station, waveform, forced);
      return true;
    }
    case CapabilityWaveform::ax1200: {
      Ax25ApplicationSession* session = axSession();
      if (!session) return false;
      bool direct = true;
      if (!session->request_capabilities(station, &direct)) return false;
      // A question the session reports as not direct still counts as sent, but no arrival line or
      // pending answer is made for it.
      if (direct) noteCapabilityQuestion(station, waveform, forced);
      return true;
    }
    case CapabilityWaveform::fsq: {
      FsqEngine* fsq = engine();
      if (!fsq) return false;
      // On FSQ the question is the ordinary Software command. It is not passed to
      // noteCapabilityQuestion(), because FSQ answers are never filed as history rows by
      // noteCapabilityRecordWith(). Unless forced, the message is marked automatic.
      SendRequest request;
      request.destination = station;
      request.command = DirectedCommand::Software;
      if (route) request.route = *route;
      if (!forced) request.role = MessageRole::automatic;
      return !fsq->send(request).empty();
    }
  }
  return false;
}

// Passes on only a firm refusal; a verdict still checking counts as none, and the null pointer
// means no question follows. Commands that need no service, allcall and group names are let
// through, as they have no single peer record to check.
CapabilityRefusal EngineController::stationActionRecordRefusal(const QString& station, DirectedCommand command) const {
  const std::optional<std::uint16_t> bits = stationActionService(command);
  if (!bits) return CapabilityRefusal::none;
  const std::string key = capLower(station);
  if (key.empty() || key == "allcall" || is_canonical_group_name(key)) return CapabilityRefusal::none;
  const CapabilityRefusal verdict = capabilityGateRefusal(station, currentCapabilityWaveform(), *bits, nullptr);
  return verdict == CapabilityRefusal::no_station_actions || verdict == CapabilityRefusal::no_heard_list
             ? verdict
             : CapabilityRefusal::none;
}

// An empty result means not known. A record with counter 0 can prove that the peer repeats but not
// that it doesn't: with the bit set the answer is true, without it unknown. Only a record with a
// nonzero counter gives false.
std::optional<bool> EngineController::peerRepeatsForOthers(const QString& station) const {
  const std::string key = capLower(station);
  if (!capabilityMemory || key.empty()) return std::nullopt;
  const auto stored = capabilityMemory->store().find(key, currentCapabilityWaveform());
  if (!stored) return std::nullopt;
  const bool repeats = (stored->record.capabilities & kCapabilityRepeats) != 0;
  if (stored->record.counter == 0 && !repeats) return std::nullopt;
  return repeats;
}

QString EngineController::capabilityRefusalWords(CapabilityRefusal refusal, const QString& station) {
  return capabilityRefusalSentence(refusal, station);
}

// Packs reception facts into the form noteCapabilityRecordWith() takes. Without facts it passes
// null, not an empty struct, so a history row being updated keeps the values it has.
void EngineController::noteCapabilityRecord(const std::string& station, CapabilityWaveform waveform,
                                            const CapabilityRecord& record, int source,
                                            std::optional<ZvkReceptionFacts> facts) {
  CapabilityAnswerFacts answer;
  if (facts) {
    answer.snr = facts->snr_db;
    answer.snrAboveRange = facts->snr_above_range;
    answer.rxSeconds = facts->rx_seconds;
    answer.receptionFacts = facts;
  }
  noteCapabilityRecordWith(station, waveform, record, static_cast<CapabilityRecordSource>(source),
                           facts ? &answer : nullptr);
}

// The shared path for records from peers. An answer to a pending question becomes a history row;
// announcements, relayed records and other HX48 or AX1200 answers go to the arrivals list. FSQ
// answers do neither and are only learned.
void EngineController::noteCapabilityRecordWith(const std::string& station, CapabilityWaveform waveform,
                                                const CapabilityRecord& record, CapabilityRecordSource source,
                                                const CapabilityAnswerFacts* facts) {
  const std::string key = capLower(station);
  if (!capabilityMemory || key.empty()) return;
  stations_->capabilityActionAskedAt.erase({key, waveform});
  bool arrival = source == CapabilityRecordSource::announcement || source == CapabilityRecordSource::relayed;
  if (source == CapabilityRecordSource::answer && waveform != CapabilityWaveform::fsq) {
    // True from fileCapabilityAnswer() means the answer already has its row, hence the negation:
    // the same answer is not listed as an arrival too.
    arrival = !fileCapabilityAnswer(key, waveform, record, facts);
  }
  const CapabilityTime at = capNow(wallNowMs());
  if (arrival) {
    CapabilityArrivalEntry entry;
    entry.when = at;
    entry.waveform = waveform;
    entry.record = record;
    entry.source = source;
    capabilityMemory->noteArrival(key, entry);
    capabilityMemory->learn(key, waveform, record, source, at);
    flushCapabilityArrivals(false);
    // Sent even if learn() changed nothing, because the arrivals list has grown. On the path below
    // there is no new arrival, so the signal depends on the result of learn().
    Q_EMIT capabilityRecordChanged(QString::fromStdString(key), static_cast<int>(waveform));
    return;
  }
  if (capabilityMemory->learn(key, waveform, record, source, at) == 2) {
    Q_EMIT capabilityRecordChanged(QString::fromStdString(key), static_cast<int>(waveform));
  }
}

// Once the peer is known to speak records on this waveform, legacy information is ignored, so it
// can't replace a real record. Until then it is taken in as an answer.
void EngineController::noteLegacyCapabilityRecord(const std::string& station, CapabilityWaveform waveform,
                                                  const CapabilityRecord& record, const ZvkReceptionFacts& facts) {
  if (capabilityMemory && capabilityMemory->store().speaks_record(capLower(station), waveform)) return;
  noteCapabilityRecord(station, waveform, record, static_cast<int>(CapabilityRecordSource::answer), facts);
}

// A full record wins over a bare counter, and a record without a source is taken as an answer. A
// payload that can't be parsed, or has neither a record nor a nonzero counter, changes nothing.
void EngineController::noteFsqCapabilityPayload(const std::string& payload) {
  const std::optional<ObservedCapability> seen = parse_capability_observed_payload(payload);
  if (!seen) return;
  if (seen->record) {
    noteCapabilityRecordWith(seen->software, CapabilityWaveform::fsq, *seen->record,
                             seen->source.value_or(CapabilityRecordSource::answer), nullptr);
  } else if (seen->counter != 0) {
    noteCapabilityCounter(seen->software, CapabilityWaveform::fsq, seen->counter);
  }
}

// Feeds each observation the session hands over into the same paths as the other waveforms: a
// record if there is one, otherwise a nonzero heard counter.
void EngineController::absorbAxCapabilityRecords(Ax25ApplicationSession& session) {
  for (const transport::ax25::Ax25CapabilityRecordObservation& o : session.take_capability_record_observations()) {
    CapabilityAnswerFacts facts;
    facts.software = o.software;
    facts.snr = o.measurement;
    facts.snrAboveRange = o.measurement_flag != 0;
    facts.via = o.via;
    if (o.record) {
      noteCapabilityRecordWith(o.station, CapabilityWaveform::ax1200, *o.record, o.source, &facts);
    } else if (o.heard_counter != 0) {
      noteCapabilityCounter(o.station, CapabilityWaveform::ax1200, o.heard_counter);
    }
  }
}

void EngineController::noteCapabilityCounter(const std::string& station, CapabilityWaveform waveform,
                                             std::uint16_t counter) {
  const std::string key = capLower(station);
  if (!capabilityMemory || key.empty() || counter == 0) return;
  if (capabilityMemory->heardCounter(key, waveform, counter, capNow(wallNowMs())) == 2) {
    Q_EMIT capabilityRecordChanged(QString::fromStdString(key), static_cast<int>(waveform));
  }
}

// Learns services from an answer seen passing through. Such evidence only adds bits: a stored
// record with heard list, plus an answer showing repeats, becomes a relayed record with both and
// counter 0.
void EngineController::noteCapabilityFromRelayedAnswer(const std::string& station, CapabilityWaveform waveform,
                                                       std::uint16_t bits) {
  const std::string key = capLower(station);
  if (!capabilityMemory || bits == 0 || key.empty()) return;
  const auto stored = capabilityMemory->store().find(key, waveform);
  // A nonzero counter marks a record this inference must not overwrite.
  if (stored && stored->record.counter != 0) return;
  // If a record that did not come by relay already has these bits, learning them again would add
  // nothing and only file it under the weaker relayed source.
  if (stored && stored->source != CapabilityRecordSource::relayed && (stored->record.capabilities & bits) == bits) {
    return;
  }
  CapabilityRecord record = stored ? stored->record : CapabilityRecord{};
  record.capabilities |= bits;
  record.counter = 0;
  if (capabilityMemory->learn(key, waveform, record, CapabilityRecordSource::relayed, capNow(wallNowMs())) == 2) {
    Q_EMIT capabilityRecordChanged(QString::fromStdString(key), static_cast<int>(waveform));
  }
}

void EngineController::noteCapabilityQuestion(const std::string& station, CapabilityWaveform waveform, bool forced) {
  const std::string key = capLower(station);
  if (key.empty()) return;
  StationService& s = *stations_;
  const SteadyTime at = now();
  // Expired entries are dropped before the limit is tested, so old unanswered questions don't use
  // up room for a new one.
  for (auto it = s.pendingCapabilityAnswers.begin(); it != s.pendingCapabilityAnswers.end();) {
    it = at - it->second.askedAt > StationService::kAnswerWindow ? s.pendingCapabilityAnswers.erase(it) : std::next(it);
  }
  // Only a forced question gets a pending entry, and with it a history row for its answer. With
  // the limit reached the question still stands, but its answer will show up as an arrival.
  if (forced && s.pendingCapabilityAnswers.size() < StationService::kQuestionLimit) {
    // The time in the id gives each forced question its own row. Asking the same station again
    // replaces the pending entry, so later answers go to the new row and the earlier row stays as
    // it was.
    std::string id = runIdPrefix + "cap-answer-" + capability_waveform_name(waveform) + "-" + key + "-" +
                     std::to_string(wallNowMs());
    s.pendingCapabilityAnswers[{key, waveform}] = StationService::PendingAnswer{at, std::move(id)};
  }
  if (capabilityMemory) {
    CapabilityArrivalEntry entry;
    entry.when = capNow(wallNowMs());
    entry.waveform = waveform;
    entry.asked = true;
    capabilityMemory->noteArrival(key, entry);
    flushCapabilityArrivals(false);
  }
  Q_EMIT capabilityRecordChanged(QString::fromStdString(key), static_cast<int>(waveform));
}

// Writes the answer into the row reserved by noteCapabilityQuestion() and returns false if none is
// pending or the window has passed. The pending entry stays after a match, so a second answer
// within the window updates the same row.
bool EngineController::fileCapabilityAnswer(const std::string& station, CapabilityWaveform waveform,
                                            const CapabilityRecord& record, const CapabilityAnswerFacts* facts) {
  const std::string key = capLower(station);
  StationService& s = *stations_;
  const auto pending = s.pendingCapabilityAnswers.find({key, waveform});
  if (pending == s.pendingCapabilityAnswers.end()) return false;
  if (now() - pending->second.askedAt > StationService::kAnswerWindow) {
    s.pendingCapabilityAnswers.erase(pending);
    return false;
  }
  const std::string& rowId = pending->second.rowId;
  const auto cached = historyRows.find(rowId);
  const bool fresh = cached == historyRows.end();
  SlotMessage row = fresh ? SlotMessage{} : cached->second;
  ConversationMessage& m = row.message;
  const bool hx = waveform == CapabilityWaveform::hx48;
  std::optional<std::string> software = facts ? facts->software : std::nullopt;
  // A later answer may lack the software name. The name is then read back from the existing row,
  // since the body is rebuilt below and would lose it.
  if (!software && !fresh) {
    if (const auto earlier = capability_answer_row(m); earlier && !earlier->softwareText.isEmpty()) {
      software = earlier->softwareText.toStdString();
    }
  }
  m.id = rowId;
  m.source = key;
  m.dest = endpointFor(hx ? ReceiveSource::hx48 : ReceiveSource::ax1200).toStdString();
  m.body = capabilityAnswerRowBody(software, record);
  m.incoming = true;
  m.command = DirectedCommand::None;
  m.role = MessageRole::automatic;
  m.assurance = static_cast<MessageAssurance>(0);
  // Set only for a new row, so an update keeps the time of the first answer.
  if (fresh) m.timestamp = WallTime(std::chrono::milliseconds(wallNowMs()));
  m.delivery = DeliveryState::delivered;
  m.transport_kind = hx ? transport::LinkTransportKind::hx48 : transport::LinkTransportKind::ax25;
  m.application_profile = hx ? 2 : (radioConfig.aprsCoexistence ? 3 : 1);
  m.crc_valid = true;
  if (facts) {
    m.snr = facts->snr;
    // A measured SNR rules out the above-range mark; the mark is taken over only when there is no
    // figure.
    m.snr_above_range = facts->snr ? false : facts->snrAboveRange;
    m.rx_seconds = facts->rxSeconds;
    if (!facts->physicalProfile.empty()) m.physical_profile = facts->physicalProfile;
    if (!facts->via.empty()) (hx ? m.relay_via : m.ax_via) = facts->via;
    // An HX48 answer's SNR and span may still be measured.
    if (hx && facts->receptionFacts) lateMeasurements.note_row(m.id, *facts->receptionFacts);
  }
  upsertAxMessage(std::move(row), fresh);
  return true;
}

std::optional<CapabilityRecordView> EngineController::capabilityRecord(const QString& station,
                                                                      CapabilityWaveform waveform) const {
  if (!capabilityMemory) return std::nullopt;
  const auto stored = capabilityMemory->store().find(capLower(station), waveform);
  if (!stored) return std::nullopt;
  return capabilityRecordView(waveform, *stored);
}

std::vector<CapabilityRecordView> EngineController::capabilityRecords(const QString& station) const {
  std::vector<CapabilityRecordView> out;
  if (!capabilityMemory) return out;
  for (const auto& [waveform, stored] : capabilityMemory->store().station_records(capLower(station))) {
    out.push_back(capabilityRecordView(waveform, stored));
  }
  return out;
}

std::vector<EngineController::CapabilityArrival> EngineController::capabilityArrivals(const QString& station) const {
  std::vector<CapabilityArrival> out;
  if (!capabilityMemory) return out;
  for (const CapabilityArrivalEntry& e : capabilityMemory->arrivals(capLower(station))) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.when.time_since_epoch()).count();
    out.push_back(CapabilityArrival{QDateTime::fromMSecsSinceEpoch(ms), e.waveform, e.asked, e.record, e.source});
  }
  return out;
}

// Takes an arrival in the form capabilityArrivals() returns and puts it in the memory. It sends no
// change signal, and with flush off the writing is left for later, so several entries can share
// one write.
void EngineController::noteCapabilityArrival(const std::string& station, const CapabilityArrival& arrival,
                                             bool flush) {
  if (!capabilityMemory) return;
  CapabilityArrivalEntry entry;
  entry.when = CapabilityTime(std::chrono::milliseconds(arrival.arrivedAt.toMSecsSinceEpoch()));
  entry.waveform = arrival.waveform;
  entry.asked = arrival.asked;
  entry.record = arrival.record;
  entry.source = arrival.source;
  capabilityMemory->noteArrival(capLower(station), entry);
  if (flush) capabilityMemory->flush();
}

// Lists stations whose stored record came as an answer, with the time it was current. FSQ is left
// out, as are records now held from an announcement or a relay.
std::vector<std::pair<std::string, QDateTime>> EngineController::capabilityAnswersSeen() const {
  std::vector<std::pair<std::string, QDateTime>> out;
  if (!capabilityMemory) return out;
  for (const CapabilityRecordEntry& e : capabilityMemory->store().entries()) {
    if (e.waveform == CapabilityWaveform::fsq || e.stored.source != CapabilityRecordSource::answer) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.stored.as_of.time_since_epoch()).count();
    out.emplace_back(e.station, QDateTime::fromMSecsSinceEpoch(ms));
  }
  return out;
}

}  // namespace tandrel::desktop
