#pragma once

// A radio or TNC offering KISS over Bluetooth Low Energy: a GATT service
// with one characteristic the host writes KISS bytes to and one the radio
// notifies KISS bytes on. The GATT layer is reached through a replaceable
// table of functions (BleGattApi); the system's table is Qt's Bluetooth Low
// Energy central (BlueZ on Linux, ble_gatt_system.cpp).
//
// Threads: connecting (service discovery, subscription) runs on a thread of
// the client's own so the GUI never waits for the radio; notifications come
// on the GATT layer's thread and are appended to a bounded buffer that a
// 5 ms pump on the GUI thread drains; writes and everything else run on the
// GUI thread.

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/links/kiss_link_state.h"

namespace tandrel {
class Ax25KissRuntime;
}

namespace tandrel::desktop {

// ---- the GATT layer's shapes ----

using BleResult = std::uint32_t;  // 0 success, else an error code
inline constexpr BleResult kBleOk = 0;
inline constexpr BleResult kBleMoreData = 0x800700EA;
inline constexpr BleResult kBleNotFound = 0x80070490;
// The system layer's own failures.
inline constexpr BleResult kBleNoAdapter = 0xB1E00001;
inline constexpr BleResult kBleUnreachable = 0xB1E00002;
inline constexpr BleResult kBleTimedOut = 0xB1E00003;
inline constexpr BleResult kBleNoAddress = 0xB1E00004;
inline constexpr BleResult kBleRefused = 0xB1E00005;

inline constexpr const char* kBleKissServiceUuid = "00000001-ba2a-46c9-ae49-01b0961f68bb";

inline constexpr std::uint32_t kBleFlagsNone = 0;
inline constexpr std::uint32_t kBleFlagForceReadFromDevice = 0x4;

struct BleUuid {
  bool is_short = false;
  std::uint16_t short_uuid = 0;
  std::array<std::uint8_t, 16> long_uuid{};  // big-endian byte order of the text form

  friend bool operator==(const BleUuid&, const BleUuid&) = default;
};

// "00000001-ba2a-46c9-ae49-01b0961f68bb" and the like; nothing on bad text.
bool ble_parse_uuid(const std::string& text, BleUuid& out);

struct BleGattService {
  BleUuid uuid;
  std::uint16_t attribute_handle = 0;
};

struct BleGattCharacteristic {
  std::uint16_t service_handle = 0;
  BleUuid uuid;
  std::uint16_t attribute_handle = 0;
  std::uint16_t value_handle = 0;
  bool can_write = false;
  bool can_notify = false;
};

enum class BleDescriptorType : std::uint8_t {
  extended_properties = 0,
  user_description = 1,
  client_characteristic_configuration = 2,
  other = 3,
};

struct BleGattDescriptor {
  std::uint16_t service_handle = 0;
  std::uint16_t characteristic_handle = 0;
  BleDescriptorType type = BleDescriptorType::other;
  BleUuid uuid;
  std::uint16_t attribute_handle = 0;
};

struct BleGattDescriptorValue {
  BleDescriptorType type = BleDescriptorType::other;
  bool subscribe_to_notification = false;
  bool subscribe_to_indication = false;
};

struct BleCharacteristicValue {
  std::uint32_t data_size = 0;
  const std::uint8_t* data = nullptr;
};

// What a value-changed notification carries.
struct BleValueChangedEvent {
  std::uint16_t changed_attribute_handle = 0;
  const BleCharacteristicValue* value = nullptr;
};

inline constexpr int kBleCharacteristicValueChanged = 0;

using BleDeviceHandle = void*;
using BleEventHandle = void*;
using BleEventCallback = void (*)(int event_type, void* event_parameter, void* context);

// Counts in and out: with a null buffer (or a zero count) a call only
// reports the count needed; `needed` is written either way.
struct BleGattApi {
  BleDeviceHandle (*open_device)(const char* path, BleResult* error);
  bool (*close_handle)(BleDeviceHandle handle);
  BleResult (*get_services)(BleDeviceHandle, std::uint16_t count, BleGattService* buffer, std::uint16_t* needed,
                            std::uint32_t flags);
  BleResult (*get_characteristics)(BleDeviceHandle, const BleGattService* service, std::uint16_t count,
                                   BleGattCharacteristic* buffer, std::uint16_t* needed, std::uint32_t flags);
  BleResult (*get_descriptors)(BleDeviceHandle, const BleGattCharacteristic* characteristic, std::uint16_t count,
                               BleGattDescriptor* buffer, std::uint16_t* needed, std::uint32_t flags);
  BleResult (*get_descriptor_value)(BleDeviceHandle, const BleGattDescriptor* descriptor, std::uint32_t size,
                                    BleGattDescriptorValue* value, std::uint32_t* needed, std::uint32_t flags);
  BleResult (*set_descriptor_value)(BleDeviceHandle, const BleGattDescriptor* descriptor,
                                    const BleGattDescriptorValue* value, std::uint32_t flags);
  BleResult (*register_event)(BleDeviceHandle, int event_type, const BleGattCharacteristic* characteristics,
                              std::uint16_t count, BleEventCallback callback, void* context, BleEventHandle* out,
                              std::uint32_t flags);
  BleResult (*unregister_event)(BleEventHandle handle, std::uint32_t flags);
  BleResult (*set_characteristic_value)(BleDeviceHandle, const BleGattCharacteristic* characteristic,
                                        const BleCharacteristicValue* value, std::uint64_t reliable_write_context,
                                        std::uint32_t flags);
};

// The table of this system's GATT layer. A device is opened by a path
// holding "dev_" and its address's twelve hexadecimal digits (or by the
// address itself); opening it connects to it.
const BleGattApi& ble_gatt_system_api();
// Whether the system has a Bluetooth adapter it can reach (none without
// one, or while the Bluetooth service is not running).
bool ble_gatt_available();

// A device as the system lists it, before naming.
struct BlePairedDevice {
  QString path;
  QString friendlyName;
  QString description;
  // The lister knew whether it offers the KISS service (from what it
  // advertised); otherwise the scan opens it to read its services.
  bool servicesKnown = false;
  bool hasKissService = false;
};
using BlePairedDeviceLister = std::vector<BlePairedDevice> (*)();
// The Bluetooth Low Energy devices the system's adapter finds in a short
// scan (nothing without an adapter).
std::vector<BlePairedDevice> ble_system_paired_devices();

// "Name  AA:BB:CC:DD:EE:FF" from a path holding "dev_<12 hex digits>".
QString ble_device_display_name(const QString& path, const QString& friendlyName, const QString& description);
// The system layer's failures in words; any other code as "error 0x0000abcd".
QString ble_error_text(BleResult code);

struct BleConnectChannel;

struct BleKissDevice {
  QString name;
  QString path;
  bool hasKissService = false;
};

class BleKissClient : public QObject {
  Q_OBJECT

 public:
  // Received bytes kept while the pump has not taken them.
  static constexpr std::size_t kReceiveLimit = 64 * 1024;
  static constexpr int kWorkerJoinMs = 2000;

  explicit BleKissClient(QObject* parent = nullptr);
  BleKissClient(const BleGattApi& api, BlePairedDeviceLister lister, QObject* parent = nullptr);
  ~BleKissClient() override;

  void startScan();
  void stopScan() {}
  void connectToDevice(const QString& path);
  // Why a start with no device chosen cannot be tried.
  static QString noDeviceChosenText();
  void disconnectFromDevice();
  void setRuntime(Ax25KissRuntime* runtime);
  void setAutoReconnect(bool on);
  QString statusText() const;
  KissLinkPhase phase() const { return phase_; }

  QString lastError() const { return lastError_; }
  bool reconnectPending() const { return reconnectTimer_.isActive(); }
  int reconnectInterval() const { return reconnectTimer_.interval(); }
  std::uint64_t receiveBytesDropped() const;

  struct Device;
  struct ConnectResult;

 public Q_SLOTS:
  void pumpLink();

 Q_SIGNALS:
  void deviceDiscovered(const tandrel::desktop::BleKissDevice& device);
  void scanFinished();
  void phaseChanged(tandrel::desktop::KissLinkPhase phase);
  void linkError(const QString& detail);

 private:
  void setPhase(KissLinkPhase next, bool userRequested);
  void closeDevice();
  bool writeNextChunk();
  void takeConnectMessages();
  static QString noAdapterText();

  const BleGattApi* api_;
  BlePairedDeviceLister lister_;
  Ax25KissRuntime* runtime_ = nullptr;
  std::unique_ptr<Device> device_;
  QTimer pumpTimer_;
  QTimer reconnectTimer_;
  KissReconnectPolicy reconnectPolicy_;
  BleFrameWriter writer_;
  KissLinkPhase phase_ = KissLinkPhase::Disconnected;
  QString devicePath_;
  QString connectedDevice_;
  QString lastError_;
  std::uint64_t inFlightToken_ = 0;
  bool inFlight_ = false;
  bool autoReconnect_ = true;
  std::size_t chunkBytes_ = 20;
  quint64 generation_ = 0;
  std::shared_ptr<BleConnectChannel> channel_;
  QTimer connectPollTimer_;  // takes the connect thread's messages
  int attemptsOutstanding_ = 0;
  // Held by pointer: when destruction gives up waiting for an attempt, the
  // thread deletes itself once it finishes.
  QThread* connectThread_ = nullptr;
  QObject* connectContext_ = nullptr;  // lives on connectThread_
};

}  // namespace tandrel::desktop

Q_DECLARE_METATYPE(tandrel::desktop::BleKissDevice)
