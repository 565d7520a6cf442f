// The Bluetooth LE KISS client over a fake GATT table: every branch of
// connecting, chunked writes, notifications from a thread of the fake's
// own, and the system's layer on a machine without the Bluetooth service.

#include "desktop/links/ble_kiss_client.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/desktop/links/kiss_client_test_support.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using link::ax25::KissConnectionState;
using test::spin_until;
using transport::Ax25DeliveryMode;
using transport::ax25::test::chat_message;

// A text that does not parse is reported with its wording but does not stop the test, so the
// caller still gets a value back and goes on with it.
BleUuid bleTestUuid(const char* text) {
  BleUuid u;
  EXPECT_TRUE(ble_parse_uuid(text, u)) << text;
  return u;
}

// One radio behind the fake table; the table's functions reach it through
// a pointer, as function pointers carry no state.
struct FakeRadio {
  // Held by the table functions, which the client calls from a thread other than the test's, and
  // by helpers that look at the same state.
  std::mutex mutex;
  std::condition_variable changed;
  bool open_fails = false;
  bool services_block = false;  // get_services waits until released
  std::vector<BleGattService> services;
  std::vector<BleGattCharacteristic> characteristics;
  std::vector<BleGattDescriptor> descriptors;
  BleResult register_result = kBleOk;
  BleResult descriptor_write_result = kBleOk;
  bool readback_shows_on = false;
  // Used up by one for each accepted chunk; at 0 every further write is refused until a test sets
  // it again. With 1, the first chunk is stored and the second returns 0x8007001F.
  int writes_before_failure = -1;  // -1: never fails
  // One entry per accepted write, kept apart so that tests can check the size of each chunk as
  // well as the joined bytes.
  std::vector<std::vector<std::uint8_t>> chunks;
  BleEventCallback callback = nullptr;
  void* context = nullptr;
  // Tests compare these in pairs to find a handle or registration that was not given back. Refused
  // opens and registrations are not counted, so a failed attempt balances at zero.
  int opens = 0, closes = 0, registrations = 0, unregistrations = 0;

  // The radio constructed last is the one the table reaches, and destroying any radio sets this to
  // null rather than back to the one before. A test that declares its own FakeRadio therefore
  // cannot return to the fixture's radio_ afterwards.
  static FakeRadio* current;

  FakeRadio() {
    current = this;
    // The KISS service stands last, so one pop_back() leaves a radio that still reports a service
    // but not this one, which has to give a different error from an empty list.
    services = {{bleTestUuid("0000180a-0000-1000-8000-00805f9b34fb"), 1},
                {bleTestUuid("00000001-ba2a-46c9-ae49-01b0961f68bb"), 10}};
    // The attribute handles 11 and 13 are repeated in the checks of set_characteristic_value and
    // register_event, so they have to change together.
    BleGattCharacteristic write{10, bleTestUuid("00000002-ba2a-46c9-ae49-01b0961f68bb"), 11, 12, true, false};
    BleGattCharacteristic notify{10, bleTestUuid("00000003-ba2a-46c9-ae49-01b0961f68bb"), 13, 14, false, true};
    // The notify characteristic stands last because a failure case removes it with pop_back() and
    // expects the write characteristic to remain.
    characteristics = {write, notify};
    BleGattDescriptor cccd;
    cccd.type = BleDescriptorType::client_characteristic_configuration;
    cccd.attribute_handle = 15;
    descriptors = {cccd};
  }
  ~FakeRadio() { current = nullptr; }

  // The flag changes under the mutex, so get_services cannot test it, miss the wake-up and then
  // wait for good.
  void release_services() {
    std::lock_guard lock(mutex);
    services_block = false;
    changed.notify_all();
  }
  // Delivers bytes as the GATT layer does, from its own thread.
  void notify_from_thread(const std::vector<std::uint8_t>& bytes) {
    // The join means that the callback has returned before this does, so a test can check its
    // effects on the next line.
    std::thread([this, bytes] { notify(bytes); }).join();
  }
  // The callback is copied under the lock and called after the lock is released. A call can
  // therefore still arrive after unregister_event has returned, and the client has to withstand
  // that; the test that races notifications against disconnects depends on this window.
  void notify(const std::vector<std::uint8_t>& bytes) {
    BleEventCallback cb = nullptr;
    void* ctx = nullptr;
    {
      std::lock_guard lock(mutex);
      cb = callback;
      ctx = context;
    }
    if (!cb) return;
    // The event points into the caller's bytes, which are good for the length of the call, so the
    // receiver has to copy what it wants to keep.
    BleCharacteristicValue value{static_cast<std::uint32_t>(bytes.size()), bytes.data()};
    BleValueChangedEvent event{14, &value};
    cb(kBleCharacteristicValueChanged, &event, ctx);
  }
  std::vector<std::uint8_t> written() {
    std::lock_guard lock(mutex);
    std::vector<std::uint8_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

  // Follows the ask-twice convention: a call without a buffer reports the size, and a second call
  // fills it. For two services the first call sets needed to 2 and returns kBleMoreData, and the
  // second, with count 2, copies both. An empty list answers the size question with kBleNotFound.
  // The functions that call this hold the mutex, as it reads the radio's vectors.
  template <typename T>
  static BleResult list(const std::vector<T>& items, std::uint16_t count, T* buffer, std::uint16_t* needed) {
    *needed = static_cast<std::uint16_t>(items.size());
    if (buffer == nullptr || count == 0) return items.empty() ? kBleNotFound : kBleMoreData;
    std::copy_n(items.begin(), std::min<std::size_t>(count, items.size()), buffer);
    return kBleOk;
  }

  static BleDeviceHandle open_device(const char*, BleResult* error) {
    std::lock_guard lock(current->mutex);
    if (current->open_fails) {
      *error = 0x80070002;
      return nullptr;
    }
    ++current->opens;
    // A made-up number, 0x1001 for the first open, that the fake never dereferences; it has to be
    // non-null because null stands for a failed open.
    return reinterpret_cast<BleDeviceHandle>(0x1000 + current->opens);
  }
  static bool close_handle(BleDeviceHandle) {
    std::lock_guard lock(current->mutex);
    ++current->closes;
    return true;
  }
  static BleResult get_services(BleDeviceHandle, std::uint16_t count, BleGattService* buffer, std::uint16_t* needed,
                                std::uint32_t) {
    // A unique_lock is needed here because the wait gives up the mutex while it blocks; otherwise
    // release_services could not get in to clear the flag.
    std::unique_lock lock(current->mutex);
    current->changed.wait(lock, [] { return !current->services_block; });
    return list(current->services, count, buffer, needed);
  }
  static BleResult get_characteristics(BleDeviceHandle, const BleGattService*, std::uint16_t count,
                                       BleGattCharacteristic* buffer, std::uint16_t* needed, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    return list(current->characteristics, count, buffer, needed);
  }
  static BleResult get_descriptors(BleDeviceHandle, const BleGattCharacteristic*, std::uint16_t count,
                                   BleGattDescriptor* buffer, std::uint16_t* needed, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    const BleResult r = list(current->descriptors, count, buffer, needed);
    return r == kBleNotFound ? kBleNotFound : r;
  }
  static BleResult get_descriptor_value(BleDeviceHandle, const BleGattDescriptor*, std::uint32_t,
                                        BleGattDescriptorValue* value, std::uint32_t*, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    // The answer comes from its own switch and not from what set_descriptor_value was given, so a
    // test can make the write fail while the value still reads back as on.
    value->subscribe_to_notification = current->readback_shows_on;
    return kBleOk;
  }
  static BleResult set_descriptor_value(BleDeviceHandle, const BleGattDescriptor*, const BleGattDescriptorValue* v,
                                        std::uint32_t) {
    std::lock_guard lock(current->mutex);
    // Checked on every connect: the client has to ask for notifications and leave indications off.
    EXPECT_TRUE(v->subscribe_to_notification);
    EXPECT_FALSE(v->subscribe_to_indication);
    return current->descriptor_write_result;
  }
  static BleResult register_event(BleDeviceHandle, int, const BleGattCharacteristic* c, std::uint16_t count,
                                  BleEventCallback cb, void* ctx, BleEventHandle* out, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(c->attribute_handle, 13) << "the notify characteristic alone";
    // The refusal comes before the count and before the callback is stored, so a refused client
    // gets no events and owes no unregistration.
    if (current->register_result != kBleOk) return current->register_result;
    ++current->registrations;
    current->callback = cb;
    current->context = ctx;
    *out = reinterpret_cast<BleEventHandle>(0x2000);
    return kBleOk;
  }
  static BleResult unregister_event(BleEventHandle, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    ++current->unregistrations;
    // Clearing the callback is enough to stop later deliveries, as notify tests that pointer and
    // not the context.
    current->callback = nullptr;
    return kBleOk;
  }
  static BleResult set_characteristic_value(BleDeviceHandle, const BleGattCharacteristic* c,
                                            const BleCharacteristicValue* v, std::uint64_t, std::uint32_t) {
    std::lock_guard lock(current->mutex);
    EXPECT_EQ(c->attribute_handle, 11);
    // Refused before anything is stored, so chunks holds just what the radio took.
    if (current->writes_before_failure == 0) return 0x8007001F;
    if (current->writes_before_failure > 0) --current->writes_before_failure;
    // The bytes are copied because the value belongs to the caller and may be gone once the call
    // returns.
    current->chunks.emplace_back(v->data, v->data + v->data_size);
    return kBleOk;
  }

  static const BleGattApi& table() {
    // The entries are matched to the fields of BleGattApi by position, so the order here has to
    // follow that struct. Being static, the table outlives every client that holds a reference to
    // it.
    static const BleGattApi api = {open_device,       close_handle,         get_services,   get_characteristics,
                                   get_descriptors,   get_descriptor_value, set_descriptor_value, register_event,
                                   unregister_event,  set_characteristic_value};
    return api;
  }
};
FakeRadio* FakeRadio::current = nullptr;

// The scan test depends on this mix: two devices that have to be opened to learn what they offer,
// and a third whose flags already give the answer.
std::vector<BlePairedDevice> bleTestTwoDevices() {
  return {{"\\\\?\\BTHLEDevice#dev_0011223344aa#x", "Bluetooth LE Device 0011223344aa", ""},
          {"/org/bluez/hci0/radio", "Radio", ""},
          // What it advertised is taken as it stands: it is not opened.
          {"dev_00aabbccddee", "Advertiser", "", true, false}};
}
std::vector<BlePairedDevice> bleTestNoDevices() { return {}; }

class BleKiss : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this helper and not the test that called it, so the test runs on and
  // may report further failures that follow from the first.
  void connect_ok() {
    client_.connectToDevice("/radio");
    ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s))
        << client_.statusText().toStdString();
  }
  test::WithApp app_;
  // Members are destroyed in reverse order, so client_ goes first and any table call it makes
  // while shutting down still finds a radio behind current.
  FakeRadio radio_;
  BleKissClient client_{FakeRadio::table(), bleTestTwoDevices};
};

TEST(BleKissNames, DisplayNamesFromThePathAddress) {
  // A generic system name is replaced by the address, which is found whatever the case of "dev_"
  // and ends at the next "#". A name of the device's own is kept, with the address added after it.
  EXPECT_EQ(ble_device_display_name("x#DEV_0011223344aa#y", "Bluetooth LE Device 1", ""), "00:11:22:33:44:AA");
  EXPECT_EQ(ble_device_display_name("x#dev_0011223344aa", "Radio", ""), "Radio  00:11:22:33:44:AA");
  // Four hex digits are too few for an address, so the name stands alone.
  EXPECT_EQ(ble_device_display_name("x#dev_0011", "Radio", ""), "Radio");
  EXPECT_EQ(ble_device_display_name("plain", "", "Described"), "Described");
  EXPECT_EQ(ble_error_text(0x1234), "error 0x00001234");
}

TEST_F(BleKiss, ScanListsEachDeviceAndWhetherItOffersKiss) {
  std::vector<BleKissDevice> found;
  int finished = 0;
  QObject::connect(&client_, &BleKissClient::deviceDiscovered, [&](const BleKissDevice& d) { found.push_back(d); });
  QObject::connect(&client_, &BleKissClient::scanFinished, [&] { ++finished; });
  client_.startScan();
  // No event loop runs between startScan and these checks, so the scan has to emit its signals
  // before it returns.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, "00:11:22:33:44:AA");
  EXPECT_TRUE(found[0].hasKissService);
  EXPECT_EQ(found[1].name, "Radio");
  EXPECT_EQ(found[2].name, "Advertiser  00:AA:BB:CC:DD:EE");
  EXPECT_FALSE(found[2].hasKissService);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Disconnected);
  // Three devices are listed but two opened, and each open is matched by a close, so a scan leaves
  // no handle behind.
  EXPECT_EQ(radio_.opens, 2);
  EXPECT_EQ(radio_.opens, radio_.closes);

  BleKissClient empty(FakeRadio::table(), bleTestNoDevices);
  QStringList errors;
  QObject::connect(&empty, &BleKissClient::linkError, [&](const QString& e) { errors << e; });
  empty.startScan();
  EXPECT_EQ(empty.phase(), KissLinkPhase::Failed);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("No paired Bluetooth Low Energy devices were found."));
  // An empty scan ends in Failed like a broken link does, but there is nothing to reconnect to, so
  // no retry may be waiting.
  EXPECT_FALSE(empty.reconnectPending());
}

TEST_F(BleKiss, ConnectingRunsOffTheGuiThreadThroughEveryPhase) {
  // Holds discovery inside get_services. If that ran on this thread, connectToDevice would never
  // return, because the release further down comes from this same thread.
  radio_.services_block = true;
  std::vector<KissLinkPhase> phases;
  QObject::connect(&client_, &BleKissClient::phaseChanged, [&](KissLinkPhase p) { phases.push_back(p); });
  auto r = test::kiss_station("Q9AAA", 1);
  client_.setRuntime(r.get());
  client_.connectToDevice("/radio");
  EXPECT_EQ(client_.phase(), KissLinkPhase::Connecting);
  bool timerRan = false;
  QTimer::singleShot(10, [&] { timerRan = true; });
  ASSERT_TRUE(spin_until([&] { return timerRan; }, 2s)) << "the GUI thread keeps running while the radio is slow";
  EXPECT_NE(client_.phase(), KissLinkPhase::Connected);
  radio_.release_services();
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  // The whole sequence is compared, so a phase that is skipped, repeated or out of order fails the
  // test.
  EXPECT_EQ(phases, (std::vector<KissLinkPhase>{KissLinkPhase::Connecting, KissLinkPhase::FindingService,
                                                KissLinkPhase::ReadingService, KissLinkPhase::Subscribing,
                                                KissLinkPhase::Connected}));
  EXPECT_EQ(r->connection_state(), KissConnectionState::connected);
  EXPECT_EQ(client_.statusText(), "Status: Connected to /radio");
  client_.disconnectFromDevice();
  // Read straight after disconnectFromDevice with no event loop between, so the registration and
  // the handle have to be given back before that call returns.
  EXPECT_EQ(radio_.unregistrations, radio_.registrations);
  EXPECT_EQ(radio_.opens, radio_.closes);
  // The client is handed a bare pointer, and r dies at the end of this test while client_ lives on
  // in the fixture, so it has to be detached first. The other tests end the same way.
  client_.setRuntime(nullptr);
}

TEST_F(BleKiss, EachConnectFailureHasItsTextAndOnlyCurableOnesRetry) {
  struct Case {
    const char* name;
    std::function<void(FakeRadio&)> arrange;
    const char* text;  // start of lastError
    bool retries;
  };
  // A missing service or characteristic is a lasting property of the radio, so no retry is
  // expected. A refused open, an empty characteristic list and a refused subscription may pass, so
  // those are tried again.
  const Case cases[] = {
      {"open fails", [](FakeRadio& f) { f.open_fails = true; }, "Could not open the radio: error 0x80070002", true},
      {"no services", [](FakeRadio& f) { f.services.clear(); },
       "This device reported no Bluetooth Low Energy services", false},
      {"no KISS service", [](FakeRadio& f) { f.services.pop_back(); }, "This radio does not offer the KISS service.",
       false},
      {"no characteristics", [](FakeRadio& f) { f.characteristics.clear(); },
       "The KISS service exposed no characteristics.", true},
      {"no notify characteristic", [](FakeRadio& f) { f.characteristics.pop_back(); },
       "The KISS service is missing one of its characteristics.", false},
      {"subscription refused", [](FakeRadio& f) { f.register_result = 0x80070005; },
       "Could not subscribe to the radio's KISS output.", true},
      {"notifications not switched on", [](FakeRadio& f) { f.descriptor_write_result = 0x80070057; },
       "Could not switch on the radio's KISS receive notifications: error 0x80070057", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new radio for each case starts with fresh switches and counters and takes over current. It
    // is declared before the client so that it is destroyed after it.
    FakeRadio radio;
    c.arrange(radio);
    BleKissClient client(FakeRadio::table(), bleTestNoDevices);
    QStringList errors;
    QObject::connect(&client, &BleKissClient::linkError, [&](const QString& e) { errors << e; });
    client.connectToDevice("/radio");
    ASSERT_TRUE(spin_until([&] { return client.phase() == KissLinkPhase::Failed; }, 5s));
    EXPECT_TRUE(client.lastError().startsWith(c.text)) << client.lastError().toStdString();
    EXPECT_EQ(errors.size(), 1);
    EXPECT_EQ(client.statusText(), "Status: Connection failed — " + client.lastError());
    EXPECT_EQ(client.reconnectPending(), c.retries);
    EXPECT_EQ(radio.opens, radio.closes) << "no handle outlives a failed attempt";
    EXPECT_EQ(radio.registrations, radio.unregistrations);
    // Turning automatic reconnection off also has to cancel a retry that is already waiting, not
    // just prevent the next one.
    client.setAutoReconnect(false);
    EXPECT_FALSE(client.reconnectPending());
  }
  // A notification switch that fails but reads back as on is accepted.
  FakeRadio radio;
  radio.descriptor_write_result = 0x80070057;
  radio.readback_shows_on = true;
  BleKissClient client(FakeRadio::table(), bleTestNoDevices);
  client.connectToDevice("/radio");
  ASSERT_TRUE(spin_until([&] { return client.phase() == KissLinkPhase::Connected; }, 5s));
}

TEST_F(BleKiss, FramesGoOutIn20ByteChunksAndNotifiedBytesReachTheSession) {
  auto a = test::kiss_station("Q9AAA", 1);
  auto b = test::kiss_station("Q9BBB", 2);
  client_.setRuntime(a.get());
  connect_ok();
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "over the air by bluetooth", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  // Moves the runtime's clock forward in 20 ms steps without real waiting, until the session has
  // offered a frame to the link.
  ASSERT_TRUE(test::tick_until_queued(*a));
  ASSERT_TRUE(spin_until([&] { return a->runtime_stats().link_stats.handed_over == 1; }, 5s));
  const std::vector<std::uint8_t> sent = radio_.written();
  {
    std::lock_guard lock(radio_.mutex);
    // The last chunk is left out because it may be shorter. Writing i + 1 < size() also copes with
    // an empty vector, where size() - 1 would wrap round.
    for (std::size_t i = 0; i + 1 < radio_.chunks.size(); ++i) EXPECT_EQ(radio_.chunks[i].size(), 20u);
    // Division rounded up: 45 bytes would need (45 + 19) / 20 = 3 chunks.
    EXPECT_EQ(radio_.chunks.size(), (sent.size() + 19) / 20);
  }
  // The payload comes back empty unless the bytes are exactly one data frame for port 0, so a
  // lost, repeated or reordered chunk shows up here.
  ASSERT_FALSE(test::kiss_payload(QByteArray(reinterpret_cast<const char*>(sent.data()),
                                             static_cast<qsizetype>(sent.size())))
                   .empty());

  // The radio notifies the frame back in pieces, from its own thread.
  client_.setRuntime(b.get());
  // The first seven bytes do not hold the whole frame, so the receiving side has to keep them
  // until the second notification brings the rest.
  radio_.notify_from_thread({sent.begin(), sent.begin() + 7});
  radio_.notify_from_thread({sent.begin() + 7, sent.end()});
  std::vector<transport::InboundMessage> inbound;
  ASSERT_TRUE(spin_until([&] {
    b->tick(test::kiss_test_now());
    // Reading the messages empties the session's queue, so each round's messages are added to a
    // list that outlives the round.
    for (auto& m : test::inbound_messages(*b)) inbound.push_back(m);
    return !inbound.empty();
  }, 5s));
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), "over the air by bluetooth");
  client_.setRuntime(nullptr);
}

TEST_F(BleKiss, AFailedChunkFailsTheFrameOnceAndReconnects) {
  auto a = test::kiss_station("Q9AAA", 1);
  client_.setRuntime(a.get());
  connect_ok();
  // Set once connected, so the first chunk goes out and the second fails. The message text alone
  // is 29 bytes, more than one 20-byte chunk, so a second write is certain.
  radio_.writes_before_failure = 1;
  QStringList errors;
  QObject::connect(&client_, &BleKissClient::linkError, [&](const QString& e) { errors << e; });
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "a frame longer than one chunk", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  // A link that was up and broke goes to Reconnecting, whereas a first attempt that does not
  // succeed shows Failed.
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Reconnecting; }, 5s));
  EXPECT_EQ(errors, QStringList{"A Bluetooth write to the radio failed."});
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  EXPECT_TRUE(client_.reconnectPending());
  EXPECT_EQ(client_.reconnectInterval(), 1000);
  radio_.writes_before_failure = -1;
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  // Still 1: coming back must not report the lost frame a second time.
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  client_.setRuntime(nullptr);
}

TEST_F(BleKiss, AnOperatorReconnectMidFrameStartsAFreshStream) {
  auto a = test::kiss_station("Q9AAA", 1);
  client_.setRuntime(a.get());
  connect_ok();
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "interrupted by the operator", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  // Stops as soon as the first chunk is out, so that the reconnect below meets a frame with bytes
  // still to send.
  ASSERT_TRUE(spin_until([&] { return !radio_.written().empty(); }, 5s));
  ASSERT_EQ(a->runtime_stats().link_stats.handed_over, 0u) << "still part-way through";
  client_.connectToDevice("/radio");
  // Checked before the event loop runs again, so connectToDevice itself has to fail the
  // interrupted frame.
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  {
    std::lock_guard lock(radio_.mutex);
    // Drops the old frame's first chunks, which were sent before the reconnect. Any of its bytes
    // that turned up later would precede the new frame and make kiss_payload return nothing.
    radio_.chunks.clear();
  }
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "next", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(spin_until([&] {
    a->tick(test::kiss_test_now());
    // The interrupted frame was counted as failed, so a count of 1 here is the new frame alone.
    return a->runtime_stats().link_stats.handed_over == 1;
  }, 5s));
  const auto sent = radio_.written();
  EXPECT_FALSE(
      test::kiss_payload(QByteArray(reinterpret_cast<const char*>(sent.data()), static_cast<qsizetype>(sent.size())))
          .empty())
      << "the new frame starts at its own FEND, nothing of the old one before it";
  client_.setRuntime(nullptr);
}

TEST_F(BleKiss, BytesOfADetachedLinkAreBoundedAndNotKept) {
  connect_ok();
  radio_.notify_from_thread(std::vector<std::uint8_t>(100 * 1024, 0x55));
  // With no runtime attached, a single notification of 102400 bytes is kept up to the limit and
  // the excess is counted as dropped.
  EXPECT_EQ(client_.receiveBytesDropped(), 100u * 1024 - BleKissClient::kReceiveLimit);
  // Gives the event loop time to discard the buffered bytes while no runtime is attached, so the
  // station that comes later must see none of them, neither as frames nor as malformed input.
  test::spin_for(50ms);
  auto a = test::kiss_station("Q9AAA", 1);
  client_.setRuntime(a.get());
  test::spin_for(50ms);
  EXPECT_EQ(a->runtime_stats().link_stats.received + a->runtime_stats().link_stats.malformed, 0u);
  client_.setRuntime(nullptr);
}

TEST_F(BleKiss, NotificationsRacingADisconnectNeverTouchAFreedDevice) {
  std::atomic<bool> stop{false};
  std::thread radioThread([&] {
    const std::vector<std::uint8_t> bytes(64, 0xC0);
    while (!stop) radio_.notify(bytes);
  });
  for (int i = 0; i < 20; ++i) {
    // Each round registers and unregisters anew while the other thread keeps notifying, so
    // callbacks fall on either side of every disconnect.
    connect_ok();
    test::spin_for(5ms);
    client_.disconnectFromDevice();
  }
  stop = true;
  // The thread uses stop and radio_ by reference, so it has to finish before either goes away;
  // destroying a thread that is still joinable would also end the program.
  radioThread.join();
  EXPECT_EQ(radio_.registrations, radio_.unregistrations);
}

// The system's layer on a machine whose Bluetooth service cannot be reached:
// the system bus is a private address where nothing listens.
TEST(BleKissSystemLayer, WithoutTheBluetoothServiceTheLinkSaysSoAndDoesNotRetry) {
  const QByteArray bus = "unix:path=" + QDir::tempPath().toUtf8() + "/keldrin-no-system-bus";
  // Set before the application and the first Bluetooth call, so that the system layer looks for
  // the bus at this address from the start.
  ASSERT_TRUE(qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus));
  test::app();
  EXPECT_FALSE(ble_gatt_available());
  const QString sentence = "No Bluetooth adapter is available: this machine has none, or the Bluetooth service "
                           "(bluetoothd) is not running.";
  // Built without a table, so it works on the system's own layer and not on the fake.
  BleKissClient client;
  std::vector<QString> errors;
  QObject::connect(&client, &BleKissClient::linkError, [&](const QString& e) { errors.push_back(e); });
  client.startScan();
  EXPECT_EQ(client.phase(), KissLinkPhase::Failed);
  EXPECT_TRUE(client.lastError().startsWith(sentence)) << client.lastError().toStdString();
  client.connectToDevice("dev_001122334455");
  EXPECT_EQ(client.phase(), KissLinkPhase::Failed);
  EXPECT_FALSE(client.reconnectPending());
  EXPECT_TRUE(client.statusText().startsWith("Status: Connection failed — " + sentence))
      << client.statusText().toStdString();
  // One error from the scan and one from the connect, each reported by the time its call returns,
  // as no event loop runs in this test.
  EXPECT_EQ(errors.size(), 2u);
  // The table itself refuses to open a device without an adapter.
  BleResult error = kBleOk;
  EXPECT_EQ(ble_gatt_system_api().open_device("dev_001122334455", &error), nullptr);
  EXPECT_EQ(error, kBleNoAdapter);
  EXPECT_EQ(ble_error_text(error), "no Bluetooth adapter is available");
  EXPECT_TRUE(ble_system_paired_devices().empty());
}

}  // namespace
}  // namespace tandrel::desktop
