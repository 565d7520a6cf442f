/*
 * Links an Ax25KissRuntime to a radio's KISS service over Bluetooth Low Energy, reaching the radio
 * through a table of GATT functions. An attempt runs on a separate connect thread, which posts its
 * phases and its result to a shared channel that a timer on the client's thread empties. Once
 * connected, a second timer hands received bytes to the runtime and writes outgoing frames chunk
 * by chunk. Received bytes cross threads through a numbered sink, so closing can wait for a
 * callback in progress. Phase changes go through setPhase(), which informs the runtime, fails an
 * interrupted frame and schedules reconnects.
 */
#include "desktop/links/ble_kiss_client.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cctype>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "core/runtimes/ax25_kiss_runtime.h"
#include "desktop/links/link_thread.h"

namespace tandrel::desktop {

namespace {

const char* const kBleKissServiceText = kBleKissServiceUuid;
// Frames are written to the first of these characteristics, and received bytes arrive as
// notifications from the second. A connection needs both.
const char* const kBleKissHostToTncText = "00000002-ba2a-46c9-ae49-01b0961f68bb";
const char* const kBleKissTncToHostText = "00000003-ba2a-46c9-ae49-01b0961f68bb";
// Used for two timers: the one that moves data and the one that collects messages from the connect
// thread.
constexpr int kBlePumpMs = 5;

// The parse result is dropped because the callers pass only the constants above; malformed text
// would leave the UUID at its defaults.
BleUuid bleUuidOf(const char* text) {
  BleUuid u;
  ble_parse_uuid(text, u);
  return u;
}

// A UUID marked as short never matches, whatever its long bytes hold.
bool bleIsLong(const BleUuid& u, const BleUuid& want) { return !u.is_short && u.long_uuid == want.long_uuid; }

QString bleText(const char* text) { return QCoreApplication::translate("BleKissClient", text); }

// Notified bytes wait here until the pump takes them. The GATT layer's
// callback reaches a sink only through this registry, by number, so that a
// sink being closed is never touched after its close returns: removal waits
// for a callback that is still appending.
struct BleReceiveSink {
  // Guards both fields below, which the GATT callback fills while the pump empties them from
  // another thread.
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  // Counts bytes refused because the sink was full; take() does not reset it.
  std::uint64_t dropped = 0;
};

class BleSinkRegistry {
 public:
  static BleSinkRegistry& instance() {
    static BleSinkRegistry registry;
    return registry;
  }

  // Numbers start at 1 and are not reused, so 0 can stand for no sink and a late callback cannot
  // reach a newer connection's sink.
  std::uint64_t add(std::shared_ptr<BleReceiveSink> sink) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    sinks_[id] = std::move(sink);
    return id;
  }

  // Works in three steps: find the sink and count this delivery as active, append under the sink's
  // own lock, then count it off. The registry is not locked during the append, so other sinks are
  // not held up by it.
  void deliver(std::uint64_t id, const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<BleReceiveSink> sink;
    {
      std::lock_guard lock(mutex_);
      const auto it = sinks_.find(id);
      if (it == sinks_.end()) return;
      sink = it->second;
      // Counted under the same lock as the lookup. Otherwise remove() could slip in between, see
      // no active delivery and return while bytes were still to be appended.
      ++active_[id];
    }
    {
      std::lock_guard lock(sink->mutex);
      // The inner minimum keeps this unsigned subtraction from going below zero. With room for 10
      // more bytes, a delivery of 25 keeps the first 10 and adds 15 to dropped.
      const std::size_t room = BleKissClient::kReceiveLimit - std::min(sink->bytes.size(), BleKissClient::kReceiveLimit);
      const std::size_t taken = std::min(room, size);
      sink->bytes.insert(sink->bytes.end(), data, data + taken);
      sink->dropped += size - taken;
    }
    std::lock_guard lock(mutex_);
    if (--active_[id] == 0) idle_.notify_all();
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // Erased before waiting, so no new delivery can start and the number of active ones can only
    // fall. Calling this from inside a delivery for the same id would wait for itself forever.
    sinks_.erase(id);
    idle_.wait(lock, [&] {
      const auto it = active_.find(id);
      return it == active_.end() || it->second == 0;
    });
    active_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::uint64_t, std::shared_ptr<BleReceiveSink>> sinks_;
  std::unordered_map<std::uint64_t, int> active_;
  std::uint64_t next_ = 1;
};

// The context is a sink number carried in a pointer and is never dereferenced. If that sink has
// already been removed, deliver() finds nothing and the event is ignored.
void bleOnCharacteristicChanged(int /*event_type*/, void* event_parameter, void* context) {
  if (event_parameter == nullptr || context == nullptr) return;
  const auto* event = static_cast<const BleValueChangedEvent*>(event_parameter);
  if (event->value == nullptr || event->value->data == nullptr) return;
  BleSinkRegistry::instance().deliver(reinterpret_cast<std::uintptr_t>(context), event->value->data,
                                      event->value->data_size);
}

// Asks with no flags first and then with a forced read, each time once for the size and once for
// the content. An empty result means that neither round gave a service.
std::vector<BleGattService> bleReadServices(const BleGattApi& api, BleDeviceHandle handle) {
  for (std::uint32_t flags : {kBleFlagsNone, kBleFlagForceReadFromDevice}) {
    std::uint16_t needed = 0;
    (void)api.get_services(handle, 0, nullptr, &needed, flags);
    if (needed == 0) continue;
    std::vector<BleGattService> services(needed);
    std::uint16_t got = 0;
    if (api.get_services(handle, needed, services.data(), &got, flags) == kBleOk && got > 0) {
      // The list may change between the two calls: a shorter one is cut to what was written, and a
      // longer one cannot go past the buffer.
      services.resize(std::min(got, needed));
      return services;
    }
  }
  return {};
}

BleResult bleReadDescriptors(const BleGattApi& api, BleDeviceHandle handle, const BleGattCharacteristic& c,
                             std::uint32_t flags, std::vector<BleGattDescriptor>& list) {
  list.clear();
  std::uint16_t needed = 0;
  const BleResult asked = api.get_descriptors(handle, &c, 0, nullptr, &needed, flags);
  // The sizing call passes no buffer, so kBleMoreData is a normal answer, and kBleNotFound is
  // taken as having no descriptors. Any other code is a real failure and goes back to the caller.
  if (asked != kBleOk && asked != kBleMoreData && asked != kBleNotFound) return asked;
  // A characteristic without descriptors is a success with an empty list.
  if (needed == 0) return kBleOk;
  list.resize(needed);
  std::uint16_t got = 0;
  const BleResult r = api.get_descriptors(handle, &c, needed, list.data(), &got, flags);
  if (r == kBleOk) {
    list.resize(std::min(got, needed));
  } else {
    list.clear();
  }
  return r;
}

}  // namespace

// Dashes are skipped wherever they stand, and exactly 32 hexadecimal digits must remain. out is
// written only on success, so a failed parse leaves the caller's value alone.
bool ble_parse_uuid(const std::string& text, BleUuid& out) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return false;
  BleUuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string pair = hex.substr(i * 2, 2);
    // Checked before std::stoul, which would throw on a pair without digits and quietly accept one
    // such as "+1".
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    u.long_uuid[i] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
  }
  out = u;
  return true;
}

// Builds the name shown for a device from its friendly name, or its description if that is empty,
// followed by the address in its path. The digits must stand together after the marker:
// dev_a1b2c3d4e5f6 is shown as A1:B2:C3:D4:E5:F6. A path without a full address gives the name
// alone.
QString ble_device_display_name(const QString& path, const QString& friendlyName, const QString& description) {
  QString name = friendlyName.isEmpty() ? description : friendlyName;
  const qsizetype at = path.indexOf("dev_", 0, Qt::CaseInsensitive);
  if (at < 0) return name;
  const QString digits = path.mid(at + 4, 12);
  if (digits.size() != 12) return name;
  QStringList pairs;
  for (int i = 0; i < 12; i += 2) pairs << digits.mid(i, 2).toUpper();
  const QString address = pairs.join(':');
  // A name starting with this generic text tells devices apart no better than none, so the address
  // alone is shown.
  if (!name.isEmpty() && !name.startsWith("Bluetooth LE Device")) return name + "  " + address;
  return address;
}

QString ble_error_text(BleResult code) {
  switch (code) {
    case kBleNoAdapter: return bleText("no Bluetooth adapter is available");
    case kBleUnreachable:
      return bleText("the radio could not be reached (is it switched on, in range and not connected to another "
                     "device?)");
    case kBleTimedOut: return bleText("the radio did not answer in time");
    case kBleNoAddress: return bleText("the device path names no Bluetooth address");
    case kBleRefused: return bleText("the radio refused the request");
    // Codes without a text of their own appear as eight hexadecimal digits: 31 becomes "error
    // 0x0000001f".
    default: return QStringLiteral("error 0x%1").arg(static_cast<quint32>(code), 8, 16, QChar('0'));
  }
}

// ---- the connected device ----

struct BleKissClient::Device {
  // The sink is registered at once, because its number has to be known when the callback is
  // registered, before any byte can arrive.
  explicit Device(const BleGattApi& table) : api(&table), sink(std::make_shared<BleReceiveSink>()) {
    sinkId = BleSinkRegistry::instance().add(sink);
  }
  // Dropping a Device in any way, such as a failed attempt or an outdated result, therefore
  // releases the sink and the GATT handles too.
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The registration goes first, then every callback still appending is
  // waited for, then the handle.
  void close() {
    // Each field is cleared once it is released, so a second close() does nothing. closeDevice()
    // relies on this, as it closes first and the destructor then closes again.
    if (eventHandle != nullptr) api->unregister_event(eventHandle, kBleFlagsNone);
    eventHandle = nullptr;
    if (sinkId != 0) BleSinkRegistry::instance().remove(sinkId);
    sinkId = 0;
    if (handle != nullptr) api->close_handle(handle);
    handle = nullptr;
  }

  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out;
    std::lock_guard lock(sink->mutex);
    // Swapping keeps the lock short, so a callback waiting to append is hardly delayed.
    out.swap(sink->bytes);
    return out;
  }

  const BleGattApi* api;
  BleDeviceHandle handle = nullptr;
  BleEventHandle eventHandle = nullptr;
  // Meaningful only while hasWriteCharacteristic is true.
  BleGattCharacteristic writeCharacteristic;
  bool hasWriteCharacteristic = false;
  std::shared_ptr<BleReceiveSink> sink;
  std::uint64_t sinkId = 0;
};

// Holds either a connected device or an error text. If a result is dropped unread, its device is
// closed with it.
struct BleKissClient::ConnectResult {
  std::unique_ptr<Device> device;  // on success
  QString error;
  bool userRequested = false;
};

namespace {

// Runs one connection attempt on the connect thread; `progress` reports the
// discovery phases as they are reached.
std::shared_ptr<BleKissClient::ConnectResult> bleConnect(const BleGattApi& api, const QString& path,
                                                        const std::function<void(KissLinkPhase)>& progress) {
  auto result = std::make_shared<BleKissClient::ConnectResult>();
  auto device = std::make_unique<BleKissClient::Device>(api);
  // Every failure below ends here. Resetting the device closes whatever had been opened by then,
  // still on the connect thread.
  auto fail = [&](QString text, bool userRequested) {
    device.reset();
    result->error = std::move(text);
    result->userRequested = userRequested;
    return result;
  };
  BleResult openError = kBleOk;
  device->handle = api.open_device(path.toUtf8().constData(), &openError);
  if (device->handle == nullptr) return fail(bleText("Could not open the radio: %1").arg(ble_error_text(openError)), false);

  progress(KissLinkPhase::FindingService);
  const std::vector<BleGattService> services = bleReadServices(api, device->handle);
  if (services.empty()) {
    return fail(bleText("This device reported no Bluetooth Low Energy services — neither from the system's cache nor "
                        "from the device itself.\n\nA radio paired as a headset or audio device is paired over "
                        "Bluetooth Classic and carries no GATT service at all; its KISS TNC, if it has one, is "
                        "reached as a Bluetooth serial port with the serial KISS link.\n\nDevice: %1")
                    .arg(path),
                true);
  }
  const BleUuid serviceUuid = bleUuidOf(kBleKissServiceText);
  const BleGattService* kiss = nullptr;
  for (const BleGattService& s : services) {
    if (bleIsLong(s.uuid, serviceUuid)) kiss = &s;
  }
  if (kiss == nullptr) {
    return fail(bleText("This radio does not offer the KISS service. Enable KISS mode on the radio, and make sure no "
                        "other application — the programming app in particular — is connected to it."),
                true);
  }

  progress(KissLinkPhase::ReadingService);
  std::uint16_t count = 0;
  (void)api.get_characteristics(device->handle, kiss, 0, nullptr, &count, kBleFlagsNone);
  std::vector<BleGattCharacteristic> characteristics(count);
  std::uint16_t got = 0;
  if (count == 0 ||
      api.get_characteristics(device->handle, kiss, count, characteristics.data(), &got, kBleFlagsNone) != kBleOk) {
    return fail(bleText("The KISS service exposed no characteristics."), false);
  }
  characteristics.resize(std::min(got, count));
  const BleUuid hostToTnc = bleUuidOf(kBleKissHostToTncText);
  const BleUuid tncToHost = bleUuidOf(kBleKissTncToHostText);
  // Points into the characteristics vector, which must not be resized from here on. The write
  // characteristic is copied instead, because it is needed after this function has returned.
  const BleGattCharacteristic* notify = nullptr;
  for (const BleGattCharacteristic& c : characteristics) {
    if (bleIsLong(c.uuid, hostToTnc)) {
      device->writeCharacteristic = c;
      device->hasWriteCharacteristic = true;
    }
    if (bleIsLong(c.uuid, tncToHost)) notify = &c;
  }
  if (!device->hasWriteCharacteristic || notify == nullptr) {
    return fail(bleText("The KISS service is missing one of its characteristics."), true);
  }

  progress(KissLinkPhase::Subscribing);
  // Registered before notifications are switched on below, so that the first bytes the radio sends
  // already find a receiver. The sink's number travels as the context in place of a pointer.
  if (api.register_event(device->handle, kBleCharacteristicValueChanged, notify, 1, bleOnCharacteristicChanged,
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(device->sinkId)), &device->eventHandle,
                         kBleFlagsNone) != kBleOk) {
    // Keeps close() from unregistering something that was never registered.
    device->eventHandle = nullptr;
    return fail(bleText("Could not subscribe to the radio's KISS output."), false);
  }
  std::vector<BleGattDescriptor> descriptors;
  BleResult failure = bleReadDescriptors(api, device->handle, *notify, kBleFlagsNone, descriptors);
  // If the first reading fails, the descriptors are asked for once more with a forced read before
  // the attempt is given up.
  if (failure != kBleOk) failure = bleReadDescriptors(api, device->handle, *notify, kBleFlagForceReadFromDevice, descriptors);
  if (failure == kBleOk) {
    for (const BleGattDescriptor& d : descriptors) {
      if (d.type != BleDescriptorType::client_characteristic_configuration) continue;
      BleGattDescriptorValue on;
      on.type = BleDescriptorType::client_characteristic_configuration;
      on.subscribe_to_notification = true;
      const BleResult written = api.set_descriptor_value(device->handle, &d, &on, kBleFlagsNone);
      if (written == kBleOk) continue;
      BleGattDescriptorValue back;
      std::uint32_t needed = 0;
      // A failed write is not final: if the value read back from the radio shows notifications on,
      // the goal is reached and the loop goes on. Otherwise the code of the write, not that of the
      // reading, is reported.
      if (api.get_descriptor_value(device->handle, &d, sizeof back, &back, &needed, kBleFlagForceReadFromDevice) ==
              kBleOk &&
          back.subscribe_to_notification) {
        continue;
      }
      failure = written;
      break;
    }
  }
  if (failure != kBleOk) {
    return fail(bleText("Could not switch on the radio's KISS receive notifications: %1").arg(ble_error_text(failure)),
                false);
  }
  result->device = std::move(device);
  return result;
}

}  // namespace

// What the connect thread tells the GUI thread: discovery phases as they
// are reached, then the result. Shared, so that neither side outlives it.
struct BleConnectChannel {
  struct Message {
    // Tells which attempt a message belongs to, so that those of an abandoned attempt can be
    // recognised and skipped.
    quint64 generation = 0;
    KissLinkPhase phase = KissLinkPhase::Connecting;
    std::shared_ptr<BleKissClient::ConnectResult> result;  // set on the last message of an attempt
  };
  std::mutex mutex;
  std::vector<Message> messages;

  void post(Message m) {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(m));
  }
  std::vector<Message> take() {
    std::lock_guard lock(mutex);
    std::vector<Message> out;
    out.swap(messages);
    return out;
  }
};

// ---- the client ----

BleKissClient::BleKissClient(QObject* parent) : BleKissClient(ble_gatt_system_api(), ble_system_paired_devices, parent) {}

// Takes the GATT table and the device lister as arguments, so another table can stand in for the
// system's. The table is kept by address and must outlive the client and any attempt still
// running.
BleKissClient::BleKissClient(const BleGattApi& api, BlePairedDeviceLister lister, QObject* parent)
    : QObject(parent),
      api_(&api),
      lister_(lister),
      channel_(std::make_shared<BleConnectChannel>()),
      connectThread_(new QThread),
      connectContext_(new QObject) {
  qRegisterMetaType<tandrel::desktop::KissLinkPhase>();
  qRegisterMetaType<tandrel::desktop::BleKissDevice>();
  // Work queued to this object runs on the connect thread, which keeps slow GATT calls off the
  // client's thread. It has no parent, because an object with one cannot be moved.
  connectContext_->moveToThread(connectThread_);
  // The object belongs to the connect thread, so it is deleted there as the thread ends.
  connect(connectThread_, &QThread::finished, connectContext_, &QObject::deleteLater);
  connectThread_->start();
  reconnectTimer_.setSingleShot(true);
  connect(&reconnectTimer_, &QTimer::timeout, this, [this] {
    // Only a link that is down reconnects.
    if (devicePath_.isEmpty()) return;
    // The phase may have changed since the timer was started, so it is tested again when the timer
    // fires.
    if (phase_ != KissLinkPhase::Reconnecting && phase_ != KissLinkPhase::Failed) return;
    connectToDevice(devicePath_);
  });
  pumpTimer_.setInterval(kBlePumpMs);
  connect(&pumpTimer_, &QTimer::timeout, this, &BleKissClient::pumpLink);
  connectPollTimer_.setInterval(kBlePumpMs);
  connect(&connectPollTimer_, &QTimer::timeout, this, &BleKissClient::takeConnectMessages);
}

BleKissClient::~BleKissClient() {
  reconnectTimer_.stop();
  pumpTimer_.stop();
  connectPollTimer_.stop();
  // Must come before the thread is ended: the system's layer closes a device on the thread that
  // opened it, and that thread has to be running to do so in the normal way.
  closeDevice();
  // An attempt still running leaves its result to die with the channel.
  finishLinkThread(connectThread_, kWorkerJoinMs);
}

QString BleKissClient::noDeviceChosenText() {
  return tr("No Bluetooth device chosen.");
}

QString BleKissClient::noAdapterText() {
  return tr("No Bluetooth adapter is available: this machine has none, or the Bluetooth service (bluetoothd) is not "
            "running. Connect or switch on an adapter and start the Bluetooth service, then try again.");
}

// Belongs to the current connection: it is 0 without a device and starts again with the next one.
std::uint64_t BleKissClient::receiveBytesDropped() const {
  if (!device_) return 0;
  std::lock_guard lock(device_->sink->mutex);
  return device_->sink->dropped;
}

// Runs to its end before returning, including the lister's own scan, and reports each device by
// signal. scanFinished is emitted whether or not anything was found.
void BleKissClient::startScan() {
  setPhase(KissLinkPhase::Scanning, true);
  const std::vector<BlePairedDevice> found = lister_ ? lister_() : std::vector<BlePairedDevice>{};
  if (found.empty()) {
    // The adapter is asked about only when the system's table is in use; with another table the
    // state of this machine's adapter says nothing.
    lastError_ = api_ != &ble_gatt_system_api() || ble_gatt_available()
                     ? tr("No paired Bluetooth Low Energy devices were found. This link reaches only radios the system "
                          "has already paired — pair the radio in the system's Bluetooth settings first, with KISS "
                          "mode enabled on it, then scan again.")
                     : noAdapterText();
    Q_EMIT linkError(lastError_);
    setPhase(KissLinkPhase::Failed, true);
    Q_EMIT scanFinished();
    return;
  }
  const BleUuid serviceUuid = bleUuidOf(kBleKissServiceText);
  for (const BlePairedDevice& d : found) {
    BleKissDevice out;
    out.path = d.path;
    out.name = ble_device_display_name(d.path, d.friendlyName, d.description);
    BleResult error = kBleOk;
    // If the lister already knows the services, its answer is used. Otherwise the device is opened
    // briefly to look for the KISS service, and one that cannot be opened is still listed.
    if (d.servicesKnown) {
      out.hasKissService = d.hasKissService;
    } else if (BleDeviceHandle h = api_->open_device(d.path.toUtf8().constData(), &error)) {
      for (const BleGattService& s : bleReadServices(*api_, h)) out.hasKissService |= bleIsLong(s.uuid, serviceUuid);
      api_->close_handle(h);
    }
    Q_EMIT deviceDiscovered(out);
  }
  setPhase(KissLinkPhase::Disconnected, true);
  Q_EMIT scanFinished();
}

void BleKissClient::connectToDevice(const QString& path) {
  reconnectTimer_.stop();
  devicePath_ = path;
  pumpTimer_.stop();
  // A new attempt starts a fresh stream: nothing half written or in flight
  // on the old one carries over, nor its unread bytes.
  const KissLinkDecision fresh = kiss_operator_reconnect_decision();
  // The writer is cleared and the pending frame failed before the device closes, so the runtime
  // gets an answer for its token and is not left waiting for a confirmation.
  if (fresh.abandon_write) writer_.abandon();
  if (fresh.fail_in_flight && inFlight_) {
    inFlight_ = false;
    if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
  }
  closeDevice();
  // Makes every earlier attempt outdated. Messages from those still running are then ignored by
  // takeConnectMessages().
  ++generation_;
  setPhase(KissLinkPhase::Connecting, true);
  if (api_ == &ble_gatt_system_api() && !ble_gatt_available()) {
    lastError_ = noAdapterText();
    Q_EMIT linkError(lastError_);
    setPhase(KissLinkPhase::Failed, true);
    return;
  }
  // The work runs on another thread and may outlast the client, so it captures copies and the
  // shared channel but never this.
  const quint64 generation = generation_;
  const BleGattApi* api = api_;
  std::shared_ptr<BleConnectChannel> channel = channel_;
  QMetaObject::invokeMethod(
      connectContext_,
      [api, path, generation, channel] {
        auto result = bleConnect(*api, path, [&](KissLinkPhase phase) { channel->post({generation, phase, nullptr}); });
        channel->post({generation, KissLinkPhase::Connecting, std::move(result)});
      },
      Qt::QueuedConnection);
  // Counts attempts, not devices: attempts queue up on the single connect thread, and an outdated
  // one still has to run to its end and deliver its result.
  ++attemptsOutstanding_;
  connectPollTimer_.start();
}

void BleKissClient::takeConnectMessages() {
  for (BleConnectChannel::Message& m : channel_->take()) {
    // Counted before the check for outdated messages. With two attempts under way, the first
    // result brings the count to 1 and polling goes on; the second brings it to 0 and stops the
    // timer.
    if (m.result && --attemptsOutstanding_ == 0) connectPollTimer_.stop();
    if (m.generation != generation_) continue;  // a stale attempt's device closes with its result
    if (!m.result) {
      setPhase(m.phase, true);
      continue;
    }
    ConnectResult& r = *m.result;
    if (!r.device) {
      lastError_ = r.error;
      Q_EMIT linkError(lastError_);
      setPhase(KissLinkPhase::Failed, r.userRequested);
      continue;
    }
    chunkBytes_ = ble_write_chunk_bytes(-1);
    connectedDevice_ = devicePath_;
    // Stored before the phase changes, because setPhase() starts the pump, which needs the device
    // and the chunk size.
    device_ = std::move(r.device);
    setPhase(KissLinkPhase::Connected, false);
  }
}

void BleKissClient::disconnectFromDevice() {
  reconnectTimer_.stop();
  // Without a new number, an attempt still running could finish later and connect the link again
  // against the operator's wish.
  ++generation_;
  setPhase(KissLinkPhase::Disconnected, true);
  pumpTimer_.stop();
  closeDevice();
}

void BleKissClient::closeDevice() {
  if (device_) device_->close();
  device_.reset();
}

// The one place where phase_ changes. Setting the current phase again does nothing: no signal, no
// new reconnect timer. kiss_link_decision() says from the old and new phase what has to follow.
void BleKissClient::setPhase(KissLinkPhase next, bool userRequested) {
  if (next == phase_) return;
  // Needs the old phase, so it is asked before phase_ is overwritten.
  const KissLinkDecision d = kiss_link_decision(phase_, next, userRequested);
  phase_ = next;
  if (runtime_) runtime_->set_connection_state(ble_kiss_connection_state_of(phase_), std::chrono::steady_clock::now());
  if (d.fail_in_flight) {
    writer_.abandon();
    if (inFlight_) {
      // Cleared before the runtime and the listeners are told, so that the same token is not
      // reported a second time if they call back in here.
      inFlight_ = false;
      if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
      Q_EMIT linkError(tr("the Bluetooth link dropped mid-frame"));
    }
  }
  // Both must agree: the decision for this change of phase and the operator's setting.
  if (d.reconnect && autoReconnect_) {
    reconnectTimer_.start(static_cast<int>(reconnectPolicy_.next_delay(reconnectPolicy_.seed())));
  }
  if (phase_ == KissLinkPhase::Connected) {
    // A working connection resets the count, so the next loss does not inherit the attempts of an
    // earlier one.
    reconnectPolicy_.attempts = 0;
    pumpTimer_.start();
  } else {
    pumpTimer_.stop();
  }
  // Emitted last, so listeners see the new phase with the runtime and the timers already brought
  // into line.
  Q_EMIT phaseChanged(phase_);
}

// One tick of the link: received bytes go to the runtime first, then at most one chunk is written
// or one new frame is fetched. If a frame is cut into pieces of 20, 20 and 5 bytes, one tick
// fetches it and the next three write it.
void BleKissClient::pumpLink() {
  if (phase_ != KissLinkPhase::Connected || !device_) return;
  // Taken even without a runtime: bytes of a detached link are not kept.
  const std::vector<std::uint8_t> bytes = device_->take();
  if (!runtime_) return;
  if (!bytes.empty()) runtime_->feed_kiss_bytes(bytes);
  if (writer_.active) {
    // The frame is confirmed to the runtime only after its last chunk has been accepted. A failed
    // write skips this, as writeNextChunk() has already reported the frame as failed.
    if (writeNextChunk() && writer_.confirm_chunk()) {
      if (inFlight_ && runtime_) runtime_->confirm_kiss_output(inFlightToken_);
      inFlight_ = false;
    }
    return;
  }
  // The runtime is asked for another frame only when the previous one has been settled, so one
  // token at most is open.
  if (inFlight_) return;
  link::ax25::KissBuffer frame{};
  std::uint64_t token = 0;
  if (!runtime_->begin_kiss_output(frame, token)) return;
  inFlight_ = true;
  inFlightToken_ = token;
  // The reported length is limited to the buffer's real size, so the span cannot reach past its
  // end.
  writer_.begin(std::span<const std::uint8_t>(frame.bytes.data(), std::min<std::size_t>(frame.length, frame.bytes.size())),
                chunkBytes_);
}

// Writes one chunk and answers true only if the GATT layer accepted it. A refused write ends the
// frame, fails its token and moves the link to Reconnecting.
bool BleKissClient::writeNextChunk() {
  if (!device_ || !device_->hasWriteCharacteristic || !writer_.active) return false;
  const auto chunk = writer_.next_chunk();
  if (chunk.empty()) return false;
  BleCharacteristicValue value;
  value.data_size = static_cast<std::uint32_t>(chunk.size());
  value.data = chunk.data();
  if (api_->set_characteristic_value(device_->handle, &device_->writeCharacteristic, &value, 0, kBleFlagsNone) ==
      kBleOk) {
    return true;
  }
  writer_.abandon();
  if (inFlight_) {
    // Settled before setPhase() below, which would otherwise find the frame still in flight and
    // report it a second time as dropped.
    inFlight_ = false;
    if (runtime_) runtime_->fail_kiss_output(inFlightToken_, link::ax25::KissLinkFailure::unspecified);
    Q_EMIT linkError(tr("A Bluetooth write to the radio failed."));
  }
  setPhase(KissLinkPhase::Reconnecting, false);
  return false;
}

// The runtime is borrowed, not owned: it must stay alive until it is replaced or detached with
// null.
void BleKissClient::setRuntime(Ax25KissRuntime* runtime) {
  runtime_ = runtime;
  if (!runtime_) return;
  // setPhase() reports only changes, so a runtime attached in the middle of a connection has to be
  // told the current state here.
  runtime_->set_connection_state(phase_ == KissLinkPhase::Connected ? link::ax25::KissConnectionState::connected
                                                                    : link::ax25::KissConnectionState::disconnected,
                                 std::chrono::steady_clock::now());
}

void BleKissClient::setAutoReconnect(bool on) {
  autoReconnect_ = on;
  // Switching off also cancels a reconnect already scheduled. Switching on starts none by itself;
  // it takes effect at the next change of phase.
  if (!on) reconnectTimer_.stop();
}

// Plain text: the device path and the failure texts come from outside.
QString BleKissClient::statusText() const {
  const QString phase = QString::fromStdString(kiss_link_phase_text(phase_));
  // Both texts go into one arg() call, so a % sequence inside the error is not mistaken for a
  // place marker. An older error stays stored but is shown only in the Failed phase.
  if (phase_ == KissLinkPhase::Failed && !lastError_.isEmpty()) return tr("Status: %1 — %2").arg(phase, lastError_);
  if (phase_ == KissLinkPhase::Connected && !connectedDevice_.isEmpty()) {
    return tr("Status: %1 to %2").arg(phase, connectedDevice_);
  }
  return tr("Status: %1").arg(phase);
}

}  // namespace tandrel::desktop
