// The system's GATT layer behind the client's table: Qt's Bluetooth Low
// Energy central (BlueZ over D-Bus on Linux). Each opened device is a
// QObject that lives on the thread that opened it (the client's connect
// thread); calls from another thread (the pump's writes, closing) are run on
// that thread and waited for, so Qt's objects are only ever touched there.
// The table's calls are synchronous: each waits, with a bound, for the
// signal that ends the operation.

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyDescriptor>
#include <QLowEnergyService>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

#include "desktop/links/ble_kiss_client.h"

namespace tandrel::desktop {

namespace {

// Each limit covers one wait, not a whole call. Reading the service list and then the details of
// one service are two waits, each with its own kBleDiscoverMs.
constexpr int kBleConnectMs = 20000;
constexpr int kBleDiscoverMs = 20000;
constexpr int kBleRequestMs = 5000;
constexpr int kBleScanMs = 5000;

// Runs the event loop of the calling thread until `done` answers true or
// `ms` have passed; answers whether it is done.
bool bleWait(const std::function<bool()>& done, int ms) {
  // The predicate is tested before the loop runs, so a condition that already holds returns at
  // once. Otherwise a nested event loop runs in slices of at most 20 ms, because Qt delivers the
  // awaited state changes through this thread's loop and nothing else would end it. With ms = 5000
  // and 4990 gone, the last slice is 10 ms. Other events queued for this thread are handled during
  // the wait too.
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    const qint64 left = ms - clock.elapsed();
    if (left <= 0) return false;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(std::min<qint64>(left, 20)), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Runs `work` on the thread `owner` lives on, waiting for it. A thread that
// has ended runs nothing any more; the work is then done here.
void bleOnOwnerThread(QObject* owner, const std::function<void()>& work) {
  QThread* thread = owner->thread();
  // A blocking queued call to one's own thread would deadlock, so that case runs directly.
  if (thread == QThread::currentThread() || thread == nullptr || !thread->isRunning()) {
    work();
    return;
  }
  // The caller sleeps until the work is done, which is why callers may capture their locals by
  // reference. The owner's thread must be running an event loop to pick the call up.
  QMetaObject::invokeMethod(owner, work, Qt::BlockingQueuedConnection);
}

// Copies the sixteen bytes in the order the text form shows them, the same order ble_parse_uuid()
// produces, so that the client can compare the two arrays directly. A UUID beginning 00000002-ba2a
// gives 00 00 00 02 ba 2a.
BleUuid bleUuidOfQt(const QBluetoothUuid& uuid) {
  BleUuid u;
  const QByteArray bytes = uuid.toRfc4122();
  for (int i = 0; i < 16 && i < bytes.size(); ++i) u.long_uuid[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
  return u;
}

// The client configuration is the type that matters to the client: bleConnect() looks for it to
// switch notifications on and skips descriptors of other types.
BleDescriptorType bleDescriptorTypeOf(const QLowEnergyDescriptor& d) {
  switch (d.type()) {
    case QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration:
      return BleDescriptorType::client_characteristic_configuration;
    case QBluetoothUuid::DescriptorType::CharacteristicExtendedProperties: return BleDescriptorType::extended_properties;
    case QBluetoothUuid::DescriptorType::CharacteristicUserDescription: return BleDescriptorType::user_description;
    default: return BleDescriptorType::other;
  }
}

// One opened device. Services are numbered from 1 in the order the radio
// listed them, characteristics and descriptors from 1 within their parent.
class BleQtDevice : public QObject {
 public:
  // Created as a child of this object, so deleting the device deletes the controller as well.
  QLowEnergyController* controller = nullptr;
  QList<QBluetoothUuid> serviceUuids;
  bool servicesDiscovered = false;
  // Runs parallel to serviceUuids, one slot for each UUID. A slot stays null until service() first
  // needs it, so only services that are really used have their details read.
  std::vector<QLowEnergyService*> services;

  // Discovery states count as connected, since the controller leaves ConnectedState while the link
  // is still up.
  bool connected() const {
    const auto s = controller->state();
    return s == QLowEnergyController::ConnectedState || s == QLowEnergyController::DiscoveredState ||
           s == QLowEnergyController::DiscoveringState;
  }

  // The service of a handle, its details read; null when it cannot be.
  QLowEnergyService* service(std::uint16_t handle) {
    // Handles are positions plus one: with four services, handle 3 uses slot 2, while 0 and 5 are
    // turned away here.
    if (handle == 0 || handle > services.size()) return nullptr;
    QLowEnergyService*& s = services[handle - 1u];
    if (s == nullptr) {
      // The object is kept in its slot, so a later call reuses it and does not read the details
      // again. Being a child of the device, it is deleted with it.
      s = controller->createServiceObject(serviceUuids[handle - 1], this);
      if (s == nullptr) return nullptr;
      s->discoverDetails();
    }
    // For a service whose details are already in, this returns immediately. An error or an
    // invalidated service ends the wait early, but only the state tested below decides the answer.
    bleWait([s] {
      return s->state() == QLowEnergyService::RemoteServiceDiscovered || s->error() != QLowEnergyService::NoError ||
             s->state() == QLowEnergyService::InvalidService;
    }, kBleDiscoverMs);
    return s->state() == QLowEnergyService::RemoteServiceDiscovered ? s : nullptr;
  }

  // Finds a characteristic by its number within the service. The service comes first because its
  // characteristic list is filled only once its details are read. On false, s may still have been
  // set, so callers must go by the return value.
  bool characteristic(std::uint16_t serviceHandle, std::uint16_t handle, QLowEnergyService*& s,
                      QLowEnergyCharacteristic& c) {
    s = service(serviceHandle);
    if (s == nullptr) return false;
    const QList<QLowEnergyCharacteristic> all = s->characteristics();
    if (handle == 0 || handle > all.size()) return false;
    c = all[handle - 1];
    return c.isValid();
  }

  // Goes down one level at a time, service, characteristic, descriptor, and stops at the first
  // number that is 0 or past the end of its list.
  bool descriptor(const BleGattDescriptor& d, QLowEnergyService*& s, QLowEnergyCharacteristic& c,
                  QLowEnergyDescriptor& out) {
    if (!characteristic(d.service_handle, d.characteristic_handle, s, c)) return false;
    const QList<QLowEnergyDescriptor> all = c.descriptors();
    if (d.attribute_handle == 0 || d.attribute_handle > all.size()) return false;
    out = all[d.attribute_handle - 1];
    return out.isValid();
  }
};

// A notification registration: its lifetime is the connection's.
class BleQtRegistration : public QObject {
 public:
  using QObject::QObject;
};

// The handle must be one that bleQtOpen() returned and bleQtClose() has not yet deleted; the cast
// itself checks nothing.
BleQtDevice* bleDevice(BleDeviceHandle handle) { return static_cast<BleQtDevice*>(handle); }

// Waits for one request on a service to end: `finished` is raised by the
// service's own signal, `failed` by its error signal.
BleResult bleAwaitRequest(QLowEnergyService* s, const std::function<void(QObject* context, bool& finished)>& watch,
                          const std::function<void()>& start) {
  // Both connections hang on this local object, so they are cut when the function returns. A reply
  // that arrives after the timeout therefore cannot write to flags that no longer exist.
  QObject context;
  bool finished = false;
  bool failed = false;
  watch(&context, finished);
  QObject::connect(s, &QLowEnergyService::errorOccurred, &context, [&failed](QLowEnergyService::ServiceError e) {
    if (e != QLowEnergyService::NoError) failed = true;
  });
  // Started only after both signals are connected, so that even an immediate answer is seen.
  start();
  if (!bleWait([&] { return finished || failed; }, kBleRequestMs)) return kBleTimedOut;
  // An error wins if both flags were raised during the same slice of the wait.
  return failed ? kBleRefused : kBleOk;
}

// Takes the address from a device path, or reads the whole text as an address when it has no
// "dev_" marker. Both "dev_A1B2C3D4E5F6" and "dev_A1_B2_C3_D4_E5_F6" give A1:B2:C3:D4:E5:F6. A
// null address means that nothing usable was found.
QBluetoothAddress bleAddressOfPath(const QString& path) {
  const qsizetype at = path.indexOf(QLatin1String("dev_"), 0, Qt::CaseInsensitive);
  if (at >= 0) {
    QString digits = path.mid(at + 4);
    digits.remove(QLatin1Char('_')).remove(QLatin1Char(':'));
    // Separators are removed before the cut, so the twelve characters kept are all digits of the
    // address and whatever follows it in the path is ignored.
    digits.truncate(12);
    bool hex = digits.size() == 12;
    for (const QChar ch : digits) hex = hex && QStringLiteral("0123456789abcdefABCDEF").contains(ch);
    // Fewer than twelve characters, or one that is not hexadecimal, gives the null address that
    // bleQtOpen() reports as kBleNoAddress.
    if (!hex) return {};
    QStringList pairs;
    for (int i = 0; i < 12; i += 2) pairs << digits.mid(i, 2);
    return QBluetoothAddress(pairs.join(QLatin1Char(':')));
  }
  return QBluetoothAddress(path.trimmed());
}

// Reports how many items there are and fills at most `count` of them,
// numbered from 1.
template <typename Item, typename Source, typename Fill>
void bleFillList(const QList<Source>& all, std::uint16_t count, Item* buffer, std::uint16_t* needed, Fill fill) {
  // The count is reported in 16 bits, so a longer list is capped at 65535 instead of wrapping
  // round.
  const auto n = static_cast<std::uint16_t>(std::min<qsizetype>(all.size(), 0xFFFF));
  if (needed) *needed = n;
  // This makes the two-step use possible: a first call without a buffer learns the size, a second
  // one fills it. For five items and count 3, needed becomes 5 and items 1 to 3 are written.
  if (buffer == nullptr) return;
  for (std::uint16_t i = 0; i < std::min(count, n); ++i) fill(buffer[i], all[i], static_cast<std::uint16_t>(i + 1));
}

// The frame of a call: nothing is done without a device or the item asked
// about; `work` runs on the device's thread and answers.
template <typename Work>
BleResult bleOnDevice(BleDeviceHandle handle, const void* item, Work work) {
  BleQtDevice* device = bleDevice(handle);
  // Checked on the calling thread, because without a device there is no owner thread to go to.
  if (device == nullptr || item == nullptr) return kBleNotFound;
  BleResult result = kBleOk;
  bleOnOwnerThread(device, [&] { result = work(device); });
  return result;
}

// The same for a descriptor, found for `work`.
template <typename Work>
BleResult bleOnDescriptor(BleDeviceHandle handle, const BleGattDescriptor* descriptor, Work work) {
  // The lookup runs on the device's thread as well, together with the work, so the Qt objects it
  // finds are not handed across threads.
  return bleOnDevice(handle, descriptor, [&](BleQtDevice* device) -> BleResult {
    QLowEnergyService* s = nullptr;
    QLowEnergyCharacteristic c;
    QLowEnergyDescriptor d;
    if (!device->descriptor(*descriptor, s, c, d)) return kBleNotFound;
    return work(device, s, d);
  });
}

// Opens a connection and makes the calling thread the owner of everything that belongs to it. It
// returns null on failure, with the reason in error if the caller gave one; on success error is
// left as it was.
BleDeviceHandle bleQtOpen(const char* path, BleResult* error) {
  const QBluetoothAddress address = bleAddressOfPath(QString::fromUtf8(path));
  BleResult failure = kBleOk;
  if (address.isNull()) {
    failure = kBleNoAddress;
  } else if (!ble_gatt_available()) {
    failure = kBleNoAdapter;
  }
  if (failure != kBleOk) {
    if (error) *error = failure;
    return nullptr;
  }
  auto* device = new BleQtDevice;
  QBluetoothDeviceInfo info(address, QString(), 0);
  // Built from a bare address, the info does not say which kind of Bluetooth the device speaks, so
  // Low Energy is stated explicitly.
  info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
  device->controller = QLowEnergyController::createCentral(info, device);
  QLowEnergyController* controller = device->controller;
  controller->connectToDevice();
  const bool answered = bleWait([controller] {
    return controller->state() == QLowEnergyController::ConnectedState ||
           controller->error() != QLowEnergyController::NoError;
  }, kBleConnectMs);
  if (controller->state() != QLowEnergyController::ConnectedState) {
    // If the wait ended without a connection, the controller reported an error and the radio
    // counts as unreachable. If the time ran out first, it is a timeout.
    if (error) *error = answered ? kBleUnreachable : kBleTimedOut;
    delete device;
    return nullptr;
  }
  return device;
}

// Deleting the device also deletes its children: the controller, the service objects and any
// registration still in place. A registration must therefore be unregistered before this call,
// since its handle is dangling afterwards.
bool bleQtClose(BleDeviceHandle handle) {
  BleQtDevice* device = bleDevice(handle);
  if (device == nullptr) return false;
  bleOnOwnerThread(device, [device] {
    device->controller->disconnectFromDevice();
    delete device;
  });
  return true;
}

BleResult bleQtServices(BleDeviceHandle handle, std::uint16_t count, BleGattService* buffer, std::uint16_t* needed,
                        std::uint32_t) {
  // Cleared first, so that a caller sizing its buffer reads 0 whenever the call fails.
  if (needed) *needed = 0;
  return bleOnDevice(handle, handle, [&](BleQtDevice* device) -> BleResult {
    // The radio is asked once per connection. The sizing call does the discovery and the filling
    // call copies the result; the flags play no part, so a forced read gets the same list.
    if (!device->servicesDiscovered) {
      QLowEnergyController* controller = device->controller;
      controller->discoverServices();
      bleWait([controller] {
        return controller->state() == QLowEnergyController::DiscoveredState ||
               controller->error() != QLowEnergyController::NoError ||
               controller->state() == QLowEnergyController::UnconnectedState;
      }, kBleDiscoverMs);
      if (controller->state() != QLowEnergyController::DiscoveredState) {
        // A link that is still up is reported as a timeout, a lost one as unreachable.
        return device->connected() ? kBleTimedOut : kBleUnreachable;
      }
      // Set only after success, so a failed discovery is tried again by the next call.
      device->servicesDiscovered = true;
      device->serviceUuids = controller->services();
      device->services.assign(static_cast<std::size_t>(device->serviceUuids.size()), nullptr);
    }
    bleFillList(device->serviceUuids, count, buffer, needed,
                [](BleGattService& out, const QBluetoothUuid& uuid, std::uint16_t number) {
                  out.uuid = bleUuidOfQt(uuid);
                  out.attribute_handle = number;
                });
    return kBleOk;
  });
}

BleResult bleQtCharacteristics(BleDeviceHandle handle, const BleGattService* service, std::uint16_t count,
                               BleGattCharacteristic* buffer, std::uint16_t* needed, std::uint32_t) {
  if (needed) *needed = 0;
  return bleOnDevice(handle, service, [&](BleQtDevice* device) -> BleResult {
    // The first request for a service may wait here for its details; later ones find them read.
    QLowEnergyService* s = device->service(service->attribute_handle);
    if (s == nullptr) return device->connected() ? kBleNotFound : kBleUnreachable;
    const std::uint16_t serviceHandle = service->attribute_handle;
    bleFillList(s->characteristics(), count, buffer, needed,
                [serviceHandle](BleGattCharacteristic& out, const QLowEnergyCharacteristic& c, std::uint16_t number) {
                  const auto p = c.properties();
                  out.service_handle = serviceHandle;
                  out.uuid = bleUuidOfQt(c.uuid());
                  out.attribute_handle = number;
                  // Qt offers no separate number for the value here, so both handles carry the
                  // position in the list.
                  out.value_handle = number;
                  out.can_write =
                      (p & (QLowEnergyCharacteristic::Write | QLowEnergyCharacteristic::WriteNoResponse)) != 0;
                  // Indications count as notifications here, since Qt reports both through
                  // characteristicChanged.
                  out.can_notify = (p & (QLowEnergyCharacteristic::Notify | QLowEnergyCharacteristic::Indicate)) != 0;
                });
    return kBleOk;
  });
}

BleResult bleQtDescriptors(BleDeviceHandle handle, const BleGattCharacteristic* characteristic, std::uint16_t count,
                           BleGattDescriptor* buffer, std::uint16_t* needed, std::uint32_t) {
  if (needed) *needed = 0;
  return bleOnDevice(handle, characteristic, [&](BleQtDevice* device) -> BleResult {
    QLowEnergyService* s = nullptr;
    QLowEnergyCharacteristic c;
    if (!device->characteristic(characteristic->service_handle, characteristic->attribute_handle, s, c)) {
      return kBleNotFound;
    }
    // Copied so that each descriptor can carry the numbers of its service and characteristic;
    // bleOnDescriptor() later needs all three to find it again.
    const BleGattCharacteristic parent = *characteristic;
    bleFillList(c.descriptors(), count, buffer, needed,
                [parent](BleGattDescriptor& out, const QLowEnergyDescriptor& d, std::uint16_t number) {
                  out.service_handle = parent.service_handle;
                  out.characteristic_handle = parent.attribute_handle;
                  out.type = bleDescriptorTypeOf(d);
                  out.uuid = bleUuidOfQt(d.uuid());
                  out.attribute_handle = number;
                });
    return kBleOk;
  });
}

BleResult bleQtGetDescriptorValue(BleDeviceHandle handle, const BleGattDescriptor* descriptor, std::uint32_t size,
                                  BleGattDescriptorValue* value, std::uint32_t* needed, std::uint32_t flags) {
  // The size is reported in every case, and a missing or short buffer gets kBleMoreData without
  // anything being read.
  if (needed) *needed = sizeof(BleGattDescriptorValue);
  if (value == nullptr || size < sizeof(BleGattDescriptorValue)) return kBleMoreData;
  return bleOnDescriptor(handle, descriptor, [&](BleQtDevice* device, QLowEnergyService* s, QLowEnergyDescriptor d) {
    // Without this flag the value Qt already holds is used. With it the radio is asked, and the
    // descriptor is then looked up again before its value is taken.
    if ((flags & kBleFlagForceReadFromDevice) != 0) {
      const BleResult read = bleAwaitRequest(
          s,
          [s](QObject* context, bool& finished) {
            QObject::connect(s, &QLowEnergyService::descriptorRead, context,
                             [&finished](const QLowEnergyDescriptor&, const QByteArray&) { finished = true; });
          },
          [s, d] { s->readDescriptor(d); });
      QLowEnergyCharacteristic c;
      if (read != kBleOk) return read;
      if (!device->descriptor(*descriptor, s, c, d)) return kBleNotFound;
    }
    const QByteArray bytes = d.value();
    value->type = bleDescriptorTypeOf(d);
    // Only the first byte counts: 01 00 means notifications, 02 00 indications, and an empty value
    // means neither.
    value->subscribe_to_notification = !bytes.isEmpty() && (bytes[0] & 0x01) != 0;
    value->subscribe_to_indication = !bytes.isEmpty() && (bytes[0] & 0x02) != 0;
    return kBleOk;
  });
}

BleResult bleQtSetDescriptorValue(BleDeviceHandle handle, const BleGattDescriptor* descriptor,
                                  const BleGattDescriptorValue* value, std::uint32_t) {
  if (value == nullptr) return kBleNotFound;
  return bleOnDescriptor(handle, descriptor, [&](BleQtDevice*, QLowEnergyService* s, const QLowEnergyDescriptor& d) {
    // The configuration's two bits, little-endian: 1 notify, 2 indicate.
    QByteArray bytes(2, '\0');
    // Notifications alone give 01 00, both together 03 00, and neither gives 00 00, which switches
    // them off.
    bytes[0] = static_cast<char>((value->subscribe_to_notification ? 0x01 : 0) |
                                 (value->subscribe_to_indication ? 0x02 : 0));
    return bleAwaitRequest(
        s,
        [s](QObject* context, bool& finished) {
          QObject::connect(s, &QLowEnergyService::descriptorWritten, context,
                           [&finished](const QLowEnergyDescriptor&, const QByteArray&) { finished = true; });
        },
        [s, d, bytes] { s->writeDescriptor(d, bytes); });
  });
}

// Connects the callback to the characteristics named. It does not make the radio send anything;
// that takes a separate write to the client configuration descriptor.
BleResult bleQtRegister(BleDeviceHandle handle, int, const BleGattCharacteristic* characteristics,
                        std::uint16_t count, BleEventCallback callback, void* context, BleEventHandle* out,
                        std::uint32_t) {
  BleQtDevice* device = bleDevice(handle);
  if (device == nullptr || characteristics == nullptr || count == 0 || callback == nullptr || out == nullptr) {
    return kBleNotFound;
  }
  BleResult result = kBleOk;
  bleOnOwnerThread(device, [&] {
    // The registration is the context of each connection made below, so deleting it cuts all of
    // them at once. It is also a child of the device and lives on the same thread, where the
    // callback will run.
    auto* registration = new BleQtRegistration(device);
    for (std::uint16_t i = 0; i < count; ++i) {
      QLowEnergyService* s = nullptr;
      QLowEnergyCharacteristic c;
      if (!device->characteristic(characteristics[i].service_handle, characteristics[i].attribute_handle, s, c)) {
        // One characteristic that cannot be found undoes the whole call: connections made for
        // earlier ones go with the registration, and out is not written.
        delete registration;
        result = kBleNotFound;
        return;
      }
      const QBluetoothUuid wanted = c.uuid();
      const std::uint16_t attribute = characteristics[i].attribute_handle;
      QObject::connect(s, &QLowEnergyService::characteristicChanged, registration,
                       [wanted, attribute, callback, context](const QLowEnergyCharacteristic& changed,
                                                              const QByteArray& bytes) {
                         // The signal covers the whole service, so changes of its other
                         // characteristics are filtered out here.
                         if (changed.uuid() != wanted) return;
                         BleCharacteristicValue v;
                         v.data_size = static_cast<std::uint32_t>(bytes.size());
                         // Points into Qt's byte array, so the data is valid only during the
                         // callback, which has to copy what it wants to keep.
                         v.data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
                         BleValueChangedEvent e;
                         e.changed_attribute_handle = attribute;
                         e.value = &v;
                         callback(kBleCharacteristicValueChanged, &e, context);
                       });
    }
    *out = registration;
  });
  return result;
}

BleResult bleQtUnregister(BleEventHandle handle, std::uint32_t) {
  auto* registration = static_cast<BleQtRegistration*>(handle);
  if (registration == nullptr) return kBleNotFound;
  // Deleted on its thread, so no notification is being handled meanwhile.
  bleOnOwnerThread(registration, [registration] { delete registration; });
  return kBleOk;
}

BleResult bleQtSetValue(BleDeviceHandle handle, const BleGattCharacteristic* characteristic,
                        const BleCharacteristicValue* value, std::uint64_t, std::uint32_t) {
  BleQtDevice* device = bleDevice(handle);
  if (device == nullptr || characteristic == nullptr || value == nullptr) return kBleNotFound;
  BleResult result = kBleOk;
  bleOnOwnerThread(device, [&] {
    // Tested before the lookup, so that a lost link is reported as unreachable and not as a
    // missing characteristic.
    if (!device->connected()) {
      result = kBleUnreachable;
      return;
    }
    QLowEnergyService* s = nullptr;
    QLowEnergyCharacteristic c;
    if (!device->characteristic(characteristic->service_handle, characteristic->attribute_handle, s, c)) {
      result = kBleNotFound;
      return;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(value->data), static_cast<qsizetype>(value->data_size));
    if ((c.properties() & QLowEnergyCharacteristic::Write) == 0) {
      // A radio that takes writes only without a response.
      s->writeCharacteristic(c, bytes, QLowEnergyService::WriteWithoutResponse);
      // No signal confirms such a write. kBleOk means only that the service showed no write error
      // right after the call, not that the radio received the bytes.
      result = s->error() == QLowEnergyService::CharacteristicWriteError ? kBleRefused : kBleOk;
      return;
    }
    // A write with a response holds the caller until the radio confirms it, reports an error, or
    // kBleRequestMs runs out.
    result = bleAwaitRequest(
        s,
        [s](QObject* context, bool& finished) {
          QObject::connect(s, &QLowEnergyService::characteristicWritten, context,
                           [&finished](const QLowEnergyCharacteristic&, const QByteArray&) { finished = true; });
        },
        [s, c, bytes] { s->writeCharacteristic(c, bytes, QLowEnergyService::WriteWithResponse); });
  });
  return result;
}

}  // namespace

// The entries are matched to the table's fields by position, so their order must follow
// BleGattApi. The client compares the address of this one static object to tell whether it is
// using the system's layer.
const BleGattApi& ble_gatt_system_api() {
  static const BleGattApi api = {bleQtOpen,        bleQtClose,    bleQtServices,           bleQtCharacteristics,
                                 bleQtDescriptors, bleQtGetDescriptorValue, bleQtSetDescriptorValue, bleQtRegister,
                                 bleQtUnregister,  bleQtSetValue};
  return api;
}

// Asks only whether an adapter is listed, not whether it is switched on.
bool ble_gatt_available() { return !QBluetoothLocalDevice::allDevices().isEmpty(); }

// Scans for radios in range and returns those that speak Low Energy. It blocks the caller while a
// nested event loop runs, usually for the scan time and for at most three seconds longer.
std::vector<BlePairedDevice> ble_system_paired_devices() {
  if (!ble_gatt_available()) return {};
  QBluetoothDeviceDiscoveryAgent agent;
  agent.setLowEnergyDiscoveryTimeout(kBleScanMs);
  bool done = false;
  // All three ways a scan can end raise the flag, so that a failure is noticed at once instead of
  // after the full wait.
  QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::finished, &agent, [&done] { done = true; });
  QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::canceled, &agent, [&done] { done = true; });
  QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, &agent,
                   [&done](QBluetoothDeviceDiscoveryAgent::Error) { done = true; });
  agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  bleWait([&done] { return done; }, kBleScanMs + 3000);
  // Reached while still active only if no end was signalled in time; what was found so far is
  // still used.
  if (agent.isActive()) agent.stop();
  const QBluetoothUuid kiss(QString::fromLatin1(kBleKissServiceUuid));
  std::vector<BlePairedDevice> found;
  for (const QBluetoothDeviceInfo& info : agent.discoveredDevices()) {
    if ((info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration) == 0) continue;
    BlePairedDevice d;
    // Written in the form bleAddressOfPath() reads back, so the path can be given to bleQtOpen()
    // unchanged: A1:B2:C3:D4:E5:F6 becomes dev_A1B2C3D4E5F6.
    d.path = QStringLiteral("dev_") + info.address().toString().remove(QLatin1Char(':'));
    d.friendlyName = info.name();
    // What the radio advertises; connecting reads its services in full.
    d.servicesKnown = true;
    // A radio that has the service but does not advertise it shows false here, and a connection
    // may still find it.
    d.hasKissService = info.serviceUuids().contains(kiss);
    found.push_back(d);
  }
  return found;
}

}  // namespace tandrel::desktop
