/*
 * Builds the hub: fills unset seams, joins timers and application signals to their handlers, and
 * opens the stores last. The runtime accessors read one variant held in Impl, and the rx accessors
 * turn to a companion when the primary is of another kind. Two high-rate signals become pending
 * flags while an emit batch is open and go out once when the outermost batch closes. Destruction
 * runs in a fixed order: bundle thread, radio, unsaved marker, background writer.
 */
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/services/mail_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalBlocker>

#include <algorithm>
#include <stdexcept>

#include "core/fsq/fsq_mode.h"
#include "desktop/diagnostics/diagnostic_recorder.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/tcp_kiss_client.h"

namespace tandrel::desktop {

// pumpIntervalMs is left at the struct's 20 ms. construct() also calls this, to take over one by
// one the functions a caller left empty.
EngineSeams defaultEngineSeams() {
  EngineSeams seams;
  seams.stream = platform::portaudio_stream_factory();
  seams.ptt = makeConfiguredPtt;
  seams.rig = [] { return std::make_unique<RigService>(); };
  seams.clock = [] { return std::chrono::steady_clock::now(); };
  seams.wallClockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  return seams;
}

std::unique_ptr<PttController> makeConfiguredPtt(const RadioConfig& config, std::shared_ptr<RigPttChannel> cat) {
  // Only mode 2 uses the rig channel. Any value besides 1 and 2 falls to VOX, so every
  // configuration gets a controller.
  switch (config.pttMode) {
    case 1: {
      SerialPttController::Options options;
      options.port_name = config.pttPort.trimmed().toStdString();
      options.use_rts = config.pttRts;
      options.use_dtr = config.pttDtr;
      options.invert = config.pttInvert;
      // Installed even when the port did not open: keying is then refused.
      return std::make_unique<SerialPttController>(options);
    }
    case 2:
      // Without a rig channel every keying is refused by the controller.
      return std::make_unique<RigPttController>(std::move(cat));
    default:
      return std::make_unique<VoxPttController>();
  }
}

bool loadAllowRelay(const QSettings& settings) {
  return settings.value(QStringLiteral("station/allow_relay"), true).toBool();
}

transport::ax25::Ax25MailboxLimits RadioStartValues::mailboxLimits() {
  transport::ax25::Ax25MailboxLimits limits;
  limits.max_text_bytes = 4096;
  limits.max_entries = 256;
  // Sixteen owners at this limit fill all 256 entries.
  limits.max_entries_per_owner = 16;
  limits.receipt_retention_seconds = 2592000;  // 30 days
  limits.max_receipts = 4096;
  return limits;
}

// Takes the time of 72 units at baud times lanes, at least 4 s, and adds 2 s. A rate of 6 gives 72
// / 6 = 12, plus 2, so 14000 ms; rates of 18 and above give 6000 ms. The rate is held at 1 or
// more, which rules out a division by zero and caps the result at 74000 ms.
std::int64_t RadioStartValues::fsqCustodyRecordMs(FsqMode mode) {
  const auto& info = fsq_mode_info(mode);
  const double rate = std::max(1.0, info.baud * static_cast<double>(std::max<std::uint32_t>(1, info.lanes)));
  return static_cast<std::int64_t>((std::max(4.0, 72.0 / rate) + 2.0) * 1000.0);
}

// Each offer has its own bit, so mailbox, file reception and custody together give 0x0D.
// Forwarding needs both the relay bit and the HX48 forwarding setting.
std::uint8_t RadioStartValues::hx48OfferFlags(const RadioConfig& config, bool sharedFolderOffered, bool relayBit) {
  std::uint8_t flags = 0;
  if (config.mailbox) flags |= 0x01;
  if (relayBit && config.relayForwardHx48) flags |= 0x02;
  if (config.receiveFiles) flags |= 0x04;
  if (config.acceptCustody) flags |= 0x08;
  if (sharedFolderOffered) flags |= 0x10;
  return flags;
}

// The base 0x1DB leaves 0x04 and 0x20 clear for the two settings: file reception alone gives
// 0x1DF, forwarding as well gives 0x1FF. The forwarding test matches the one in hx48OfferFlags;
// change both together, or the two values can disagree.
std::uint16_t RadioStartValues::hx48CapabilityWord(const RadioConfig& config, bool relayBit) {
  std::uint16_t word = kHx48CapabilityBase;
  if (config.receiveFiles) word |= 0x04;
  if (relayBit && config.relayForwardHx48) word |= 0x20;
  return word;
}

EngineController::EngineController(QObject* parent) : EngineController(defaultEngineSeams(), parent) {}

// The mail service is handed the hub before construct() runs, when no store is open and missing
// seams are still empty.
EngineController::EngineController(EngineSeams seams, QObject* parent)
    : HubSignals(parent), seams_(std::move(seams)), impl_(std::make_unique<Impl>()), backgroundWriter(this),
      stations_(std::make_unique<StationService>()),
      mail_(std::make_unique<MailService>(*this)),
      library_(std::make_unique<LibraryService>([this] { onLibraryIndexBuilt(); })) {
  construct();
}

void EngineController::construct() {
  const EngineSeams defaults = defaultEngineSeams();
  if (!seams_.stream) seams_.stream = defaults.stream;
  if (!seams_.ptt) seams_.ptt = defaults.ptt;
  if (!seams_.rig) seams_.rig = defaults.rig;
  if (!seams_.clock) seams_.clock = defaults.clock;
  if (!seams_.wallClockMs) seams_.wallClockMs = defaults.wallClockMs;
  recovery_audio_scan_ = [] { return platform::list_audio_devices(); };
  repeatMemory = std::make_shared<SharedRepeatMemory>();
  txBudget = std::make_shared<transport::AutomaticTxBudget>();
  {
    // The values the airtime policy gives for the default airtime settings.
    std::lock_guard lock(txBudget->mutex);
    txBudget->window = std::chrono::seconds(600);
    txBudget->automatic_allowance = std::chrono::seconds(120);
    txBudget->forwarding_allowance = std::chrono::seconds(180);
    txBudget->forwarding_window = std::chrono::seconds(600);
    txBudget->announcement_allowance = std::chrono::seconds(30);
    txBudget->max_entries = 4096;
    txBudget->automatic_unlimited = false;
    txBudget->forwarding_unlimited = false;
  }

  pumpTimer.setObjectName(QStringLiteral("pumpTimer"));
  pumpTimer.setInterval(seams_.pumpIntervalMs);
  // Connected but not started here, unlike the heard-age and profile-folder timers, because
  // pumping belongs to a running radio.
  connect(&pumpTimer, &QTimer::timeout, this, &EngineController::pump);
  // While a start is being captured, each error overwrites the one before, so startErrorText ends
  // up holding the last.
  connect(this, &EngineController::errorOccurred, this, [this](const QString& text) {
    if (capturingStartError) startErrorText = text;
  });
  heardAgeTimer.setInterval(1000);
  connect(&heardAgeTimer, &QTimer::timeout, this, [this] { ageHeardStations(std::chrono::system_clock::now()); });
  heardAgeTimer.start();
  profileFolderTimer.setObjectName(QStringLiteral("profileFolderTimer"));
  profileFolderTimer.setInterval(ProfileFolderWatch::kInterval);
  connect(&profileFolderTimer, &QTimer::timeout, this, [this] {
    lookAtProfileFolder();
    placeRowsAheadOfClock();
  });
  profileFolderTimer.start();
  rxBuffer.assign(4096, 0.0f);
  txBuffer.assign(4096, 0.0f);
  // The cast gives null under a plain QCoreApplication; such a hub relies on the aboutToQuit
  // connection below.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The session may end once this signal's handlers return, so the callsigns are written inside
    // the emit. A queued call could come too late.
    connect(
        gui, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager&) {
          FsqEngine* fsq = primaryKind() == 1 ? engine() : impl_->companionFsqEngine.get();
          if (fsq && fsq->known_callsign_revision() != knownCallsignRevision) writeKnownCallsigns(*fsq, now());
        },
        Qt::DirectConnection);
  }
  if (auto* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { flushKnownCallsigns(); });
  }
  installLibraryEntryCheck();
  libraryGiveBackTimer.setSingleShot(true);
  connect(&libraryGiveBackTimer, &QTimer::timeout, this, [this] { checkLibraryListingGiveBack(); });
  // As often as the pump turns, each slice a few milliseconds.
  mirrorSliceTimer.setSingleShot(true);
  mirrorSliceTimer.setInterval(seams_.pumpIntervalMs);
  connect(&mirrorSliceTimer, &QTimer::timeout, this, [this] { continueMirror(); });
  // Last, so that the timers, connections and clock are ready for whatever the opening uses. No
  // page can have connected yet, so none hears a signal raised here.
  openStores();
}

// Joining the bundle thread is also required by the language: destroying a std::thread that is
// still joinable ends the program.
EngineController::~EngineController() {
  // A bundle still being written uses the recorder: it finishes first.
  if (bundleThread.joinable()) bundleThread.join();
  stop();
  {
    // Its last tries may make a removed folder again; the window that would
    // hear of it is going too.
    const QSignalBlocker quiet(this);
    closeUnsavedMarker();
  }
  // Jobs queued up to this point finish while the stores still exist. The two stores then drop
  // their pointer to the writer before members are destroyed.
  backgroundWriter.drain();
  if (fileHistoryStore) fileHistoryStore->setBackgroundWriter(nullptr);
  if (capabilityMemory) capabilityMemory->setBackgroundWriter(nullptr);
}

namespace {
// The primary runtime of one alternative, or null when another one runs.
template <std::size_t I>
auto* engineRuntimeOf(const EngineController::PrimaryRuntime& runtime) {
  // Works for alternatives 1 to 4; monostate at 0 has no get() and would not compile. The result
  // is a borrowed pointer that dies with the runtime in the variant.
  const auto* p = std::get_if<I>(&runtime);
  return p ? p->get() : nullptr;
}
}  // namespace

// The variant's order is the numbering: moving an alternative changes this result and breaks the
// indices used by the accessors below.
int EngineController::primaryKind() const { return static_cast<int>(impl_->primaryRuntime.index()); }
const platform::IDuplexAudioStream* EngineController::stream() const { return impl_->audioStream.get(); }
platform::IDuplexAudioStream* EngineController::streamForTest() { return impl_->audioStream.get(); }
const MultiReceiveFanout* EngineController::receiveFanout() const { return impl_->fanout.get(); }
IZvkServiceSession* EngineController::primaryServiceSession() const { return impl_->primarySession.get(); }
FsqEngine* EngineController::fsqCompanion() const { return impl_->companionFsqEngine.get(); }
Ax1200RadioRuntime* EngineController::axCompanion() const { return impl_->companionAx1200Runtime.get(); }
Hx48RadioRuntime* EngineController::hxCompanion() const { return impl_->companionHx48Runtime.get(); }
IZvkServiceSession* EngineController::fsqCompanionSession() const { return impl_->companionFsqSession.get(); }
IZvkServiceSession* EngineController::axCompanionSession() const { return impl_->companionAxSession.get(); }
hx48::Hx48ServiceSession* EngineController::hxCompanionSession() const {
  return impl_->companionHxSession.get();
}
std::unique_ptr<IZvkServiceSession> EngineController::swapPrimaryServiceSessionForTest(
    std::unique_ptr<IZvkServiceSession> session) {
  // After the swap the caller owns the previous session, which may be null.
  std::swap(session, impl_->primarySession);
  return session;
}
FsqEngine* EngineController::engine() { return engineRuntimeOf<1>(impl_->primaryRuntime); }
const FsqEngine* EngineController::engine() const { return engineRuntimeOf<1>(impl_->primaryRuntime); }
Ax1200RadioRuntime* EngineController::axRuntime() { return engineRuntimeOf<2>(impl_->primaryRuntime); }
const Ax1200RadioRuntime* EngineController::axRuntime() const { return engineRuntimeOf<2>(impl_->primaryRuntime); }
Ax25KissRuntime* EngineController::kissRuntime() { return engineRuntimeOf<3>(impl_->primaryRuntime); }
const Ax25KissRuntime* EngineController::kissRuntime() const { return engineRuntimeOf<3>(impl_->primaryRuntime); }
Hx48RadioRuntime* EngineController::hxRuntime() { return engineRuntimeOf<4>(impl_->primaryRuntime); }
const Hx48RadioRuntime* EngineController::hxRuntime() const { return engineRuntimeOf<4>(impl_->primaryRuntime); }
FsqEngine* EngineController::rxFsq() {
  if (FsqEngine* e = engine()) return e;
  return impl_->companionFsqEngine.get();
}
Ax1200RadioRuntime* EngineController::rxAx() {
  if (Ax1200RadioRuntime* r = axRuntime()) return r;
  return impl_->companionAx1200Runtime.get();
}
const Ax1200RadioRuntime* EngineController::rxAx() const {
  if (const Ax1200RadioRuntime* r = axRuntime()) return r;
  return impl_->companionAx1200Runtime.get();
}
Hx48RadioRuntime* EngineController::rxHx() {
  if (Hx48RadioRuntime* r = hxRuntime()) return r;
  return impl_->companionHx48Runtime.get();
}
const Hx48RadioRuntime* EngineController::rxHx() const {
  if (const Hx48RadioRuntime* r = hxRuntime()) return r;
  return impl_->companionHx48Runtime.get();
}
hx48::Hx48ServiceSession* EngineController::rxHxService() {
  return impl_->primaryHxSession ? impl_->primaryHxSession : impl_->companionHxSession.get();
}
// Covers primary runtimes only: with FSQ or HX48 as primary this is null even while an AX1200
// companion runs. The session belongs to its runtime, so do not keep the pointer past a stop.
Ax25ApplicationSession* EngineController::axSession() {
  if (Ax1200RadioRuntime* r = axRuntime()) return &r->session();
  if (Ax25KissRuntime* k = kissRuntime()) return &k->session();
  return nullptr;
}
const Ax25ApplicationSession* EngineController::axSession() const {
  if (const Ax1200RadioRuntime* r = axRuntime()) return &r->session();
  if (const Ax25KissRuntime* k = kissRuntime()) return &k->session();
  return nullptr;
}

// Inside a batch repeated calls collapse into one flag: three calls within two nested batches give
// one signal, sent when the depth falls from 2 through 1 to 0.
void EngineController::notifySnapshot() {
  if (emitBatchDepth <= 0) {
    Q_EMIT snapshotUpdated();
    return;
  }
  snapshotPending = true;
}

void EngineController::notifyIncoming() {
  if (emitBatchDepth <= 0) {
    Q_EMIT incomingMessage();
    return;
  }
  incomingPending = true;
}

EngineController::EmitBatch::EmitBatch(EngineController& controller) : controller_(controller) {
  ++controller_.emitBatchDepth;
}

EngineController::EmitBatch::~EmitBatch() {
  if (--controller_.emitBatchDepth > 0) return;
  // The flags are copied and cleared before emitting because a slot may open a batch of its own.
  // Were they still set, that inner batch would send the same signals again.
  const bool incoming = controller_.incomingPending;
  const bool snapshot = controller_.snapshotPending;
  controller_.incomingPending = false;
  controller_.snapshotPending = false;
  if (incoming) Q_EMIT controller_.incomingMessage();
  if (snapshot) Q_EMIT controller_.snapshotUpdated();
}

EngineController::TurnRefresh::~TurnRefresh() {
  // This scope does not count in emitBatchDepth: by itself it holds nothing back, and it sends
  // whatever is pending even if a batch is still open. That batch then emits only what was noted
  // afterwards.
  if (!controller_.incomingPending && !controller_.snapshotPending) return;
  // The pump closes this scope inside its "ui-slots" section timer, so the
  // pages' slots run below count as that section.
  const bool incoming = controller_.incomingPending;
  const bool snapshot = controller_.snapshotPending;
  controller_.incomingPending = false;
  controller_.snapshotPending = false;
  if (incoming) Q_EMIT controller_.incomingMessage();
  if (snapshot) Q_EMIT controller_.snapshotUpdated();
}

}  // namespace tandrel::desktop
