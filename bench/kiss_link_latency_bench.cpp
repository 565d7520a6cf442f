// Per-link KISS frame latency on this machine: from the moment the KISS
// runtime has a chat frame queued until the client has confirmed it written
// (TCP: every byte left the socket to a loopback TNC; serial: the port
// worker wrote it to a pseudo-terminal whose other side is drained; Bluetooth
// LE: the last 20-byte chunk went to a GATT table that accepts at once).
// The GUI thread's event loop runs the clients as it does in the program.
// The figures are dominated by the clients' polling periods (TCP write pump
// 20 ms, serial dispatch 25 ms, Bluetooth LE pump 5 ms a 20-byte chunk).

#include <QCoreApplication>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/runtimes/ax25_kiss_runtime.h"
#include "desktop/links/ble_kiss_client.h"
#include "desktop/links/serial_kiss_client.h"
#include "desktop/links/tcp_kiss_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using tandrel::Ax25KissRuntime;
using tandrel::desktop::KissLinkPhase;

void kiss_bench_app() {
  static int argc = 1;
  static char name[] = "keldrin-bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  (void)app;
  // The byte traces would measure the terminal.
  QLoggingCategory::setFilterRules(QStringLiteral("keldrin.kiss.debug=false"));
}

template <typename Done>
bool kiss_bench_spin(Done done, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (done()) return true;
  }
  return done();
}

std::unique_ptr<Ax25KissRuntime> kiss_bench_runtime() {
  tandrel::Ax25KissRuntimeOptions o;
  o.endpoint.source_address = "Q9AAA";
  return std::make_unique<Ax25KissRuntime>(std::move(o));
}

// Queues one chat frame in the runtime's link; false when the session
// offered none within a few seconds of ticks.
bool kiss_bench_queue_frame(Ax25KissRuntime& r, Clock::time_point& now, int n) {
  tandrel::transport::OutboundMessage m;
  m.destination = "Q9BBB";
  m.message_type = 1;
  m.delivery = tandrel::transport::ServiceKind::directed_chat;
  const std::string text = "latency probe " + std::to_string(n);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  tandrel::transport::Ax25OutboundMetadata meta;
  meta.delivery = tandrel::transport::Ax25DeliveryMode::live;
  m.metadata = meta;
  if (r.session().submit_outbound(std::move(m)) != tandrel::transport::TransportTransmitResult::accepted) return false;
  const auto before = r.runtime_stats().link_stats.queued;
  for (int i = 0; i < 500; ++i) {
    now += std::chrono::milliseconds(20);
    r.tick(now);
    if (r.runtime_stats().link_stats.queued > before) return true;
  }
  return false;
}

template <typename Client>
void kiss_bench_measure(benchmark::State& state, Ax25KissRuntime& r, Client& client) {
  Clock::time_point now = Clock::now();
  int n = 0;
  // The pump queues frames at times of its own, out of step with the
  // clients' timers: each frame starts at a random point of their period.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> offset_us(0, 25000);
  for (auto _ : state) {
    const auto offset = std::chrono::microseconds(offset_us(random));
    kiss_bench_spin([] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(offset));
    const auto handed = r.runtime_stats().link_stats.handed_over;
    if (!kiss_bench_queue_frame(r, now, n++)) {
      state.SkipWithError("the session offered no frame");
      return;
    }
    const auto start = Clock::now();
    if (!kiss_bench_spin([&] { return r.runtime_stats().link_stats.handed_over > handed; },
                         std::chrono::seconds(5))) {
      state.SkipWithError("the frame was not confirmed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  (void)client;
}

void BM_TcpKissFrameLatency(benchmark::State& state) {
  kiss_bench_app();
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = server.nextPendingConnection()) QObject::connect(s, &QTcpSocket::readyRead, [s] { s->readAll(); });
  });
  auto r = kiss_bench_runtime();
  tandrel::desktop::TcpKissClient client;
  client.setRuntime(r.get());
  client.connectToHost("127.0.0.1", server.serverPort());
  if (!kiss_bench_spin([&] { return client.phase() == KissLinkPhase::Connected; }, std::chrono::seconds(5))) {
    state.SkipWithError("no connection");
    return;
  }
  kiss_bench_measure(state, *r, client);
  client.setRuntime(nullptr);
}
BENCHMARK(BM_TcpKissFrameLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_SerialKissFrameLatency(benchmark::State& state) {
  kiss_bench_app();
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[1024];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) (void)!::read(master, buf, sizeof buf);
    }
  });
  {
    auto r = kiss_bench_runtime();
    tandrel::desktop::SerialKissClient client;
    client.setRuntime(r.get());
    client.connectToPort(QString::fromLocal8Bit(name), 115200);
    if (kiss_bench_spin([&] { return client.phase() == KissLinkPhase::Connected; }, std::chrono::seconds(5))) {
      kiss_bench_measure(state, *r, client);
    } else {
      state.SkipWithError("the port did not open");
    }
    client.setRuntime(nullptr);
  }
  stop = true;
  drain.join();
  ::close(master);
}
BENCHMARK(BM_SerialKissFrameLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// A GATT layer that accepts every call at once.
namespace kiss_bench_gatt {
using namespace tandrel::desktop;
BleUuid uuid(const char* t) {
  BleUuid u;
  ble_parse_uuid(t, u);
  return u;
}
BleDeviceHandle open(const char*, BleResult*) { return reinterpret_cast<BleDeviceHandle>(1); }
bool close(BleDeviceHandle) { return true; }
BleResult services(BleDeviceHandle, std::uint16_t count, BleGattService* out, std::uint16_t* needed, std::uint32_t) {
  *needed = 1;
  if (out && count) out[0] = {uuid("00000001-ba2a-46c9-ae49-01b0961f68bb"), 10};
  return out ? kBleOk : kBleMoreData;
}
BleResult characteristics(BleDeviceHandle, const BleGattService*, std::uint16_t count, BleGattCharacteristic* out,
                          std::uint16_t* needed, std::uint32_t) {
  *needed = 2;
  if (out && count >= 2) {
    out[0] = {10, uuid("00000002-ba2a-46c9-ae49-01b0961f68bb"), 11, 12, true, false};
    out[1] = {10, uuid("00000003-ba2a-46c9-ae49-01b0961f68bb"), 13, 14, false, true};
  }
  return out ? kBleOk : kBleMoreData;
}
BleResult descriptors(BleDeviceHandle, const BleGattCharacteristic*, std::uint16_t, BleGattDescriptor*,
                      std::uint16_t* needed, std::uint32_t) {
  *needed = 0;
  return kBleNotFound;
}
BleResult get_value(BleDeviceHandle, const BleGattDescriptor*, std::uint32_t, BleGattDescriptorValue*, std::uint32_t*,
                    std::uint32_t) {
  return kBleOk;
}
BleResult set_value(BleDeviceHandle, const BleGattDescriptor*, const BleGattDescriptorValue*, std::uint32_t) {
  return kBleOk;
}
BleResult reg(BleDeviceHandle, int, const BleGattCharacteristic*, std::uint16_t, BleEventCallback, void*,
              BleEventHandle* out, std::uint32_t) {
  *out = reinterpret_cast<BleEventHandle>(2);
  return kBleOk;
}
BleResult unreg(BleEventHandle, std::uint32_t) { return kBleOk; }
BleResult write(BleDeviceHandle, const BleGattCharacteristic*, const BleCharacteristicValue*, std::uint64_t,
                std::uint32_t) {
  return kBleOk;
}
const BleGattApi kTable = {open, close, services, characteristics, descriptors, get_value, set_value, reg, unreg, write};
std::vector<BlePairedDevice> none() { return {}; }
}  // namespace kiss_bench_gatt

void BM_BleKissFrameLatency(benchmark::State& state) {
  kiss_bench_app();
  auto r = kiss_bench_runtime();
  tandrel::desktop::BleKissClient client(kiss_bench_gatt::kTable, kiss_bench_gatt::none);
  client.setRuntime(r.get());
  client.connectToDevice("/bench/radio");
  if (!kiss_bench_spin([&] { return client.phase() == KissLinkPhase::Connected; }, std::chrono::seconds(5))) {
    state.SkipWithError("no connection");
    return;
  }
  kiss_bench_measure(state, *r, client);
  client.setRuntime(nullptr);
}
BENCHMARK(BM_BleKissFrameLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100);

}  // namespace
