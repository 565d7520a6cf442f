#pragma once

// What the KISS client tests share: the Qt application, an event loop run
// until a condition holds, KISS runtimes as stations, and a fake TNC on a
// loopback TCP port that keeps every byte it is sent.

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ax25/ax25_frame.h"
#include "core/ax25/kiss.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::desktop::test {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "keldrin-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance =
      QCoreApplication::instance() != nullptr ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
  return *instance;
}

// A fixture's first member, so that the application exists before any
// socket or timer of the fixture does.
struct WithApp {
  WithApp() { app(); }
};

// Runs the GUI thread's event loop until the condition holds (bounded).
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}
inline void spin_for(std::chrono::milliseconds d) {
  spin_until([] { return false; }, d);
}

inline std::unique_ptr<Ax25KissRuntime> kiss_station(const std::string& call, std::uint64_t seed,
                                                     bool aprs_mode = false) {
  Ax25KissRuntimeOptions o;
  o.endpoint = transport::ax25::test::station_config(call, seed);
  o.endpoint.aprs_mode = aprs_mode;
  return std::make_unique<Ax25KissRuntime>(std::move(o));
}

inline std::chrono::steady_clock::time_point kiss_test_now() { return std::chrono::steady_clock::now(); }

// Ticks the runtime until the session has offered a frame to the link (the
// client then takes it); false when none came.
inline bool tick_until_queued(Ax25KissRuntime& r, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto now = kiss_test_now();
  for (auto t = std::chrono::milliseconds(0); t < limit; t += std::chrono::milliseconds(20)) {
    r.tick(now + t);
    const auto s = r.runtime_stats().link_stats;
    if (s.queued > s.handed_over + s.failed || s.handed_over + s.failed > 0) return true;
  }
  return false;
}

inline std::vector<transport::InboundMessage> inbound_messages(Ax25KissRuntime& r) {
  std::vector<transport::InboundMessage> out;
  while (auto e = r.session().poll_event()) {
    if (auto* m = std::get_if<transport::InboundMessage>(&e->value)) out.push_back(*m);
  }
  return out;
}

// A KISS data frame split at its FENDs: the AX.25 frame inside, "" when the
// bytes are not exactly one data frame for port 0.
inline std::vector<std::uint8_t> kiss_payload(const QByteArray& bytes) {
  PacketBuffer out;
  std::uint8_t port = 0xFF;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  if (link::ax25::decode_kiss_frame({p, static_cast<std::size_t>(bytes.size())}, out, port) !=
          link::ax25::KissDecodeStatus::data ||
      port != 0) {
    return {};
  }
  return {out.bytes.begin(), out.bytes.begin() + out.length};
}

inline std::string kiss_test_address(const link::ax25::Ax25Address& a) {
  std::string s(a.callsign.begin(), a.callsign.end());
  s.erase(s.find_last_not_of(' ') + 1);
  if (a.ssid != 0) s += "-" + std::to_string(a.ssid);
  if (a.repeated) s += '*';
  return s;
}

// The monitor-format text of a UI frame ("SRC>DST,PATH:info").
inline std::string monitor_text(const std::vector<std::uint8_t>& frame) {
  link::ax25::Ax25UiFrameView v;
  if (!link::ax25::decode_ui_frame({frame.data(), frame.size()}, v)) return {};
  std::string s = kiss_test_address(v.source);
  s += '>';
  s += kiss_test_address(v.destination);
  for (std::size_t i = 0; i < v.digipeater_count; ++i) {
    s += ',';
    s += kiss_test_address(v.digipeaters[i]);
  }
  s += ':';
  s.append(v.info.begin(), v.info.end());
  return s;
}

// A TNC on a loopback port: takes connections, keeps what each sends.
class FakeTnc : public QObject {
 public:
  FakeTnc() {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        ++connections;
        current = s;
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { received += s->readAll(); });
      }
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }
  quint16 port() const { return server_.serverPort(); }
  void send(const QByteArray& bytes) {
    if (current) {
      current->write(bytes);
      current->flush();
    }
  }
  void drop_client() {
    if (current) current->abort();
  }
  void close() { server_.close(); }

  int connections = 0;
  QByteArray received;
  QTcpSocket* current = nullptr;

 private:
  QTcpServer server_;
};

}  // namespace tandrel::desktop::test
