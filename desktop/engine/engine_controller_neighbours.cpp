// What the hub asks of the topics that fill in the rest of the class:
// conversation history (25), outgoing traffic and the transmitter (26),
// stations and presence (32), mail custody (33), files and the shared
// library (35) and diagnostics (40). Bodies that are a line or two are the
// real ones; the others stay empty until their topic is built, and those
// topics replace bodies, never signatures.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QSettings>

#include <algorithm>
#include <cmath>

#include "desktop/app/app_paths.h"
#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

// --- Conversation history: hooks of the station, mail and file topics ---

void EngineController::noteEchoHeard(const ConversationMessage& row) {
  Q_UNUSED(row);
  // Stations topic.
}

void EngineController::noteRelayRefusalHeard(const ConversationMessage& row) {
  Q_UNUSED(row);
  // Stations topic.
}

void EngineController::stampReceptionLinkQuality(ConversationMessage& row, FsqEngine* fsq) {
  Q_UNUSED(row);
  Q_UNUSED(fsq);
  // Stations topic.
}

void EngineController::noteFsqRelayedAnswer(const ConversationMessage& row) {
  Q_UNUSED(row);
  // Stations topic.
}

void EngineController::noteHeldFsqRequest(FsqEngine* fsq, const ConversationMessage& row, std::uint64_t slot) {
  Q_UNUSED(fsq);
  Q_UNUSED(row);
  Q_UNUSED(slot);
  // Stations topic.
}

void EngineController::noteFsqSharedFolderRefusal(const ConversationMessage& row) {
  Q_UNUSED(row);
  // Files topic.
}

void EngineController::noteHeldFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation,
                                       std::uint64_t slot, std::vector<ChannelLog::Entry>& batch) {
  Q_UNUSED(fsq);
  Q_UNUSED(observation);
  Q_UNUSED(slot);
  Q_UNUSED(batch);
  // Mail topic.
}

void EngineController::noteUnfetchedFsqMail(FsqEngine& fsq, const MonitorCandidateObservation& observation,
                                            std::uint64_t slot, std::vector<ChannelLog::Entry>& batch) {
  Q_UNUSED(fsq);
  Q_UNUSED(observation);
  Q_UNUSED(slot);
  Q_UNUSED(batch);
  // Mail topic.
}

void EngineController::finishServedLibraryTransfer(std::uint64_t requestId, bool reached, std::uint64_t value,
                                                   const QString& bearer) {
  Q_UNUSED(requestId);
  Q_UNUSED(reached);
  Q_UNUSED(value);
  Q_UNUSED(bearer);
  // Files topic.
}

void EngineController::retireStagedFile(const QString& path) {
  Q_UNUSED(path);
  // Files topic.
}

// --- Stations, presence and capability records ---

void EngineController::ageHeardStations(std::chrono::system_clock::time_point now) {
  Q_UNUSED(now);
  // Stations topic.
}

void EngineController::writeKnownCallsigns(FsqEngine& engine, SteadyTime now) {
  Q_UNUSED(now);
  // Stations topic writes the list itself; the revision is what the hub tracks.
  knownCallsignRevision = engine.known_callsign_revision();
}

void EngineController::flushKnownCallsigns() {
  // Stations topic.
}

void EngineController::reconcileHeardStations() {
  // Stations topic.
}

void EngineController::saveHeardStations(bool background) {
  Q_UNUSED(background);
  // Stations topic.
}

void EngineController::restoreHeardStations() {
  // Stations topic.
}

void EngineController::armPresenceStart() { presenceArmed = true; }

void EngineController::disarmPresenceStart() { presenceArmed = false; }

void EngineController::shareRepeatMemory() {
  auto sameText = [](std::string_view) { return true; };
  if (FsqEngine* e = engine()) e->set_shared_repeat_memory(repeatMemory, sameText);
  if (companionFsqEngine) companionFsqEngine->set_shared_repeat_memory(repeatMemory, sameText);
  if (Ax25ApplicationSession* s = axSession()) s->set_shared_repeat_memory(repeatMemory);
  if (companionAx1200Runtime) companionAx1200Runtime->session().set_shared_repeat_memory(repeatMemory);
}

void EngineController::applyLocalOnlyByPeer() {
  // Stations topic.
}

void EngineController::refreshLocalCapabilityRecords() {
  // Stations topic.
  capabilityRefreshStarted = true;
}

void EngineController::applyHxPresenceOptions(hx48::Hx48ServiceSessionOptions& options,
                                              const RadioConfig& config) const {
  options.presence_enabled = config.presenceEnabled;
  options.presence_interval_minutes = std::clamp(config.presenceIntervalMinutes, 1, 1440);
  options.presence_text = config.presenceStatus.trimmed().toStdString();
}

// --- Mail custody ---

void EngineController::removeMailBackingFiles(const MailMessage& letter) {
  Q_UNUSED(letter);
  // Mail topic.
}

void EngineController::maintainMailService() {
  // Mail topic.
}

void EngineController::seedMailBearer() {
  // Mail topic.
}

// --- Files and the shared library ---

void EngineController::settleFileTransfersBeforeTeardown() {
  // Files topic.
}

void EngineController::resetLibraryService() {
  // Files topic.
}

void EngineController::installLibraryEntryCheck() {
  // Files topic.
}

void EngineController::reloadLibrarySettings() {
  // Files topic.
}

void EngineController::checkLibraryListingGiveBack() {
  // Files topic.
}

void EngineController::onLibraryIndexBuilt() {
  // Files topic.
}

QString EngineController::receiveStoreRoot() const {
  const QString root = QDir(paths::internalDir()).filePath(QStringLiteral("transfers"));
  QDir().mkpath(root);
  return root;
}

transport::ax25::Ax25StoreLayout EngineController::receiveStoreLayout(const QString& bearer) const {
  Q_UNUSED(bearer);
  // Files topic: received-files folder and placement.
  return {};
}

bool EngineController::sharedFolderOffered() const {
  // Files topic.
  return false;
}

void EngineController::installLibraryHost() {
  // Files topic.
}

void EngineController::installCompanionLibraryHosts() {
  // Files topic.
}

void EngineController::primeLibraryIndex() {
  // Files topic.
}

void EngineController::noteLegacyReceiveFolders() {
  // Files topic.
}

// --- Diagnostics ---

void EngineController::captureHxEpochSummary() {
  // Diagnostics topic.
}

void EngineController::publishWaveformStatus() {
  // Diagnostics topic.
}

void EngineController::configureFsqRxEmphasis(FsqEngineOptions& options, const RadioConfig& config) const {
  Q_UNUSED(options);
  Q_UNUSED(config);
  // Diagnostics topic: the stored emphasis record of the audio path.
}

void EngineController::beginHxReceiveEpoch() {
  // Diagnostics topic.
}

std::vector<QString> EngineController::selectedFsqSpeedLabels(const FsqEngine& engine) const {
  Q_UNUSED(engine);
  // Diagnostics topic; one label for now.
  return {QString::fromUtf8(fsq_mode_info(radioConfig.fsqMode).label.data(),
                            static_cast<qsizetype>(fsq_mode_info(radioConfig.fsqMode).label.size()))};
}

// --- What the pump turn calls of the topics built later ---

void EngineController::servicePresenceStart(SteadyTime now) {
  Q_UNUSED(now);
  // Stations topic: the presence start armed by the radio start.
}

void EngineController::noteProbeStall(std::int64_t gapMs, std::int64_t insideMs, const char* section,
                                      std::int64_t sectionUs) {
  Q_UNUSED(gapMs);
  Q_UNUSED(insideMs);
  Q_UNUSED(section);
  Q_UNUSED(sectionUs);
  // Diagnostics topic: the worst stall of an open probe.
}

void EngineController::applyRxPreemphasis(float* samples, std::uint64_t count) {
  Q_UNUSED(samples);
  Q_UNUSED(count);
  // Diagnostics topic: the stored receive emphasis.
}

}  // namespace tandrel::desktop

