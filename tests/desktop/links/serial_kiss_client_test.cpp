// The serial KISS client over a pseudo-terminal pair: the client opens the
// terminal side as its port, the test plays the TNC on the other side.

#include "desktop/links/serial_kiss_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/desktop/links/kiss_client_test_support.h"

namespace tandrel::desktop {
namespace {

using namespace std::chrono_literals;
using link::ax25::KissConnectionState;
using test::spin_until;
using transport::Ax25DeliveryMode;
using transport::ax25::test::chat_message;

// A pseudo-terminal: the test holds the controlling side, the client opens
// the terminal by its path.
class SerialTestPty {
 public:
  // A constructor cannot use the ASSERT macros, so a failed step just returns and leaves master_
  // negative or path_ empty. ok() reports both, and the fixture's SetUp() stops the test on it.
  SerialTestPty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
  }
  ~SerialTestPty() { close(); }
  // May be called early to play an unplugged device; setting master_ to -1 keeps the destructor
  // from closing the descriptor a second time.
  void close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  QString path() const { return QString::fromStdString(path_); }
  bool ok() const { return master_ >= 0 && !path_.empty(); }

  void write(const QByteArray& bytes) { ASSERT_EQ(::write(master_, bytes.constData(), bytes.size()), bytes.size()); }
  // Everything the client wrote, waiting up to `wait` for at least `at_least` bytes.
  QByteArray read(qsizetype at_least, std::chrono::milliseconds wait) {
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < at_least && std::chrono::steady_clock::now() < end) {
      // The client lives in this thread, so its events have to be processed while the test waits,
      // or nothing more would be handed to the port.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
        char buf[1024];
        // Takes whatever is there up to the buffer size, so the result can be longer than
        // `at_least`; after a timeout it can be shorter, even empty.
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, n);
      }
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string path_;
};

class SerialKiss : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  // Waits until the client reports Connected, because connectToPort() returns while the open is
  // still under way.
  void connect_client(int baud = 9600) {
    client_.connectToPort(pty_.path(), baud);
    ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s))
        << client_.statusText().toStdString();
  }
  test::WithApp app_;
  SerialTestPty pty_;
  // Declared last and therefore destroyed first, while the pseudo-terminal and the application
  // object still exist.
  SerialKissClient client_;
};

TEST_F(SerialKiss, ParameterFramesAndDataFramesGoOutByteForByteAndFramesComeBackInAnySplit) {
  auto a = test::kiss_station("Q9AAA", 1);
  auto b = test::kiss_station("Q9BBB", 2);
  // Attached before connecting: the client itself moves the runtime to connected once the port is
  // open, which the check after connect_client() relies on.
  client_.setRuntime(a.get());
  connect_client(19200);
  EXPECT_EQ(a->connection_state(), KissConnectionState::connected);

  // The terminal side is set as a TNC needs it.
  const int fd = ::open(pty_.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(::tcgetattr(fd, &tio), 0);
  ::close(fd);
  // Eight data bits, no parity, one stop bit and no hardware flow control. The later checks matter
  // because KISS is binary: ICRNL would turn a 0x0D byte into 0x0A, IXON would swallow 0x11 and
  // 0x13, and OPOST could rewrite outgoing bytes.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));

  client_.sendTncInitialization();
  const QByteArray init = pty_.read(20, 5s);
  // Five parameter frames of four bytes each, a FEND, the command, one value and a closing FEND,
  // which makes the 20 bytes waited for above.
  EXPECT_EQ(init.toHex(' ').toUpper(), "C0 01 28 C0 C0 04 05 C0 C0 02 3F C0 C0 03 0A C0 C0 05 00 C0");
  EXPECT_EQ(client_.framesOut(), 0) << "the parameter frames are not a frame of the runtime's";

  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "over the wire", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  QByteArray sent;
  // Reading inside the condition both drains the terminal and runs the client's events until it
  // reports the frame as written.
  ASSERT_TRUE(spin_until([&] {
    sent += pty_.read(1, 10ms);
    return client_.framesOut() == 1;
  }, 5s));
  // The count can reach 1 while the last bytes still sit in the terminal, so one more short read
  // picks them up.
  sent += pty_.read(1, 50ms);
  const std::vector<std::uint8_t> frame = test::kiss_payload(sent);
  ASSERT_FALSE(frame.empty()) << sent.toHex().toStdString();
  EXPECT_EQ(a->runtime_stats().link_stats.handed_over, 1u);
  // The byte counter includes the 20 parameter bytes, unlike framesOut(), which counts just the
  // runtime's frame.
  EXPECT_EQ(client_.bytesSent(), 20 + sent.size());

  // The runtime is swapped on the open port, so station B receives over the same connection that
  // station A sent on.
  client_.setRuntime(b.get());
  pty_.write(sent.left(4));
  // Waiting for exactly 4 bytes before writing the rest ensures that the client sees the frame in
  // at least two reads and has to keep the unfinished start.
  ASSERT_TRUE(spin_until([&] { return client_.bytesReceived() == 4; }, 5s));
  pty_.write(sent.mid(4));
  ASSERT_TRUE(spin_until([&] { return client_.bytesReceived() == sent.size(); }, 5s));
  b->tick(test::kiss_test_now());
  const auto inbound = test::inbound_messages(*b);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(std::string(inbound[0].payload.begin(), inbound[0].payload.end()), "over the wire");
  EXPECT_EQ(client_.statusText(), QString("Status: Connected on %1 — 1 frames out, %2 bytes sent, %3 received")
                                      .arg(pty_.path())
                                      .arg(client_.bytesSent())
                                      .arg(sent.size()));
  // The stations are locals and die before the fixture's client, so the client must let go of the
  // runtime first.
  client_.setRuntime(nullptr);
}

// The backend takes its modem-line call as a function, so the test can record each request and
// report success without touching real lines. DTR or RTS can key a transmitter on common radio
// interfaces, hence the demand that opening and closing at most lower them.
TEST_F(SerialKiss, OpeningThePortNeverRaisesDtrOrRts) {
  struct Call {
    unsigned long request;
    int bits;
  };
  std::vector<Call> calls;
  auto backend = posix_serial_port_backend([&](int, unsigned long request, int bits) {
    calls.push_back({request, bits});
    return 0;
  });
  QString detail;
  const int handle = backend->open(pty_.path(), 9600, detail);
  ASSERT_GE(handle, 0) << detail.toStdString();
  backend->close(handle);
  // Without this check the loop below would pass even if the lines were not touched at all.
  ASSERT_FALSE(calls.empty());
  for (const Call& c : calls) {
    // TIOCMBIC clears the given bits; TIOCMBIS or TIOCMSET would fail here even if the lines were
    // lowered again later.
    EXPECT_EQ(c.request, static_cast<unsigned long>(TIOCMBIC)) << "only ever lowered";
    EXPECT_EQ(c.bits, TIOCM_DTR | TIOCM_RTS);
  }
}

TEST_F(SerialKiss, EmptyPortMissingPortAndBackOff) {
  QStringList errors;
  QObject::connect(&client_, &SerialKissClient::linkError, [&](const QString& e) { errors << e; });
  // An empty name is refused inside the call: the phase is Failed at once, no linkError is emitted
  // and no retry is planned, since retrying could not help. The baud rate of 0 is replaced by
  // 9600.
  client_.connectToPort("", 0);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Failed);
  EXPECT_EQ(client_.lastError(), "No serial port chosen.");
  EXPECT_EQ(client_.statusText(), "Status: Connection failed — No serial port chosen.");
  EXPECT_EQ(client_.baudRate(), 9600);
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_FALSE(client_.reconnectPending());

  client_.connectToPort("/dev/keldrin-no-such-port", -5);
  // The open runs on a worker, so directly after the call the client is still Connecting and the
  // failure arrives later through the event loop.
  EXPECT_EQ(client_.statusText(), "Status: Connecting (/dev/keldrin-no-such-port)");
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Failed; }, 5s));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("/dev/keldrin-no-such-port does not exist.")) << errors[0].toStdString();
  // Unlike an empty name, a missing device may appear later, so a retry is scheduled, the first
  // one after 1000 ms.
  EXPECT_TRUE(client_.reconnectPending());
  EXPECT_EQ(client_.reconnectInterval(), 1000);
  // Switching auto-reconnect off also cancels the retry that is already waiting.
  client_.setAutoReconnect(false);
  EXPECT_FALSE(client_.reconnectPending());
  client_.connectToPort("/dev/keldrin-no-such-port", 9600);
  // The second attempt reports its own error, but with auto-reconnect off it leaves no timer
  // behind.
  ASSERT_TRUE(spin_until([&] { return errors.size() == 2; }, 5s));
  EXPECT_EQ(client_.phase(), KissLinkPhase::Failed);
  EXPECT_FALSE(client_.reconnectPending());
}

TEST_F(SerialKiss, ALostPortReconnects) {
  QStringList errors;
  QObject::connect(&client_, &SerialKissClient::linkError, [&](const QString& e) { errors << e; });
  // Connects first, because a loss of an open port leads to Reconnecting, whereas a failed first
  // open leads to Failed.
  connect_client();
  pty_.close();  // the device goes away
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Reconnecting; }, 5s));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("The serial port stopped responding.")) << errors[0].toStdString();
  EXPECT_TRUE(client_.reconnectPending());
}

TEST_F(SerialKiss, AStaleOpenIsClosedAndChangesNothing) {
  std::vector<KissLinkPhase> phases;
  QObject::connect(&client_, &SerialKissClient::phaseChanged, [&](KissLinkPhase p) { phases.push_back(p); });
  client_.connectToPort(pty_.path(), 9600);
  // No events are processed between the two calls, so the worker's result cannot have been
  // delivered yet and is stale by the time it is.
  client_.disconnectFromPort();  // before the worker's answer arrives
  // A fixed wait gives the late answer time to arrive; there is no state change to wait for, since
  // the point is that none happens.
  test::spin_for(300ms);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Disconnected);
  EXPECT_EQ(phases, (std::vector<KissLinkPhase>{KissLinkPhase::Connecting, KissLinkPhase::Disconnected}));
  // The port is free again: the worker closed what the stale attempt opened.
  const int fd = ::open(pty_.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The client holds an exclusive flock on its open port, so getting the lock here without
  // blocking shows that its descriptor is gone.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  // Two attempts in a row: the first one's late answer closes nothing of the
  // second's, which ends connected with the port held.
  phases.clear();
  client_.connectToPort(pty_.path(), 9600);
  // The second call replaces the first without a disconnect in between. The phase is already
  // Connecting, so it is not announced twice.
  client_.connectToPort(pty_.path(), 4800);
  ASSERT_TRUE(spin_until([&] { return client_.phase() == KissLinkPhase::Connected; }, 5s));
  test::spin_for(200ms);
  EXPECT_EQ(client_.phase(), KissLinkPhase::Connected);
  EXPECT_EQ(phases, (std::vector<KissLinkPhase>{KissLinkPhase::Connecting, KissLinkPhase::Connected}));
  const int again = ::open(pty_.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  // flock is advisory: the second open above succeeds, but the lock is refused while the client
  // keeps its own.
  EXPECT_NE(::flock(again, LOCK_EX | LOCK_NB), 0) << "the current attempt's port stays open";
  termios tio{};
  ASSERT_EQ(::tcgetattr(again, &tio), 0);
  // 4800 was asked for by the second attempt, 9600 by the first, so the speed tells which one is
  // in effect.
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B4800));
  ::close(again);
}

TEST_F(SerialKiss, DisconnectWithAFrameInFlightFailsItOnceAndDoesNotReconnect) {
  auto a = test::kiss_station("Q9AAA", 1);
  connect_client();
  // The client has no runtime yet and cannot pass its state on, so the station is marked connected
  // by hand to get a frame queued.
  a->set_connection_state(KissConnectionState::connected, test::kiss_test_now());
  ASSERT_EQ(a->session().submit_outbound(chat_message("Q9BBB", "cut off", Ax25DeliveryMode::live)),
            transport::TransportTransmitResult::accepted);
  ASSERT_TRUE(test::tick_until_queued(*a));
  std::vector<std::string> order;
  QObject::connect(&client_, &SerialKissClient::linkError, [&](const QString& e) { order.push_back(e.toStdString()); });
  QObject::connect(&client_, &SerialKissClient::phaseChanged,
                   [&](KissLinkPhase p) { order.push_back(kiss_link_phase_text(p)); });
  client_.setRuntime(a.get());  // takes the frame at once; the worker has not written it yet
  client_.disconnectFromPort();
  // The order is part of the contract: the error comes before the phase change, and it comes once.
  // The station counts the frame as failed, so it is not left waiting for a result.
  EXPECT_EQ(order, (std::vector<std::string>{"The serial link dropped part-way through a frame.", "Disconnected"}));
  EXPECT_EQ(a->runtime_stats().link_stats.failed, 1u);
  // Time for the worker's late write result, which must neither count the frame as sent nor start
  // a reconnect.
  test::spin_for(200ms);
  EXPECT_FALSE(client_.reconnectPending());
  EXPECT_EQ(client_.framesOut(), 0);
  client_.setRuntime(nullptr);
}

// Differs from the TCP client, which does count bytes that arrive with no runtime attached.
TEST_F(SerialKiss, BytesWithoutARuntimeAreNeitherCountedNorKept) {
  connect_client();
  pty_.write(QByteArray::fromHex("C000AABBC0"));
  // The counter is expected to stay at 0, so there is nothing to wait on but time.
  test::spin_for(200ms);
  EXPECT_EQ(client_.bytesReceived(), 0);
}

// A port layer whose open does not return until the test lets it.
class SerialBlockingBackend final : public SerialPortBackend {
 public:
  // Tells the test that the worker is inside open, then blocks it there. Once released it returns
  // -1, a failed open, so no handle is left to close.
  int open(const QString&, int, QString&) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return -1;
  }
  std::int64_t read(int, char*, std::int64_t) override { return 0; }
  std::int64_t write(int, const char*, std::int64_t size) override { return size; }
  void close(int) override {}

  // Returns false after 5 s. The flag keeps this correct even if the worker entered open before
  // the test began to wait.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(SerialKissWorker, DestructionReturnsWithinItsBoundWhileAnOpenHangs) {
  test::app();
  auto backend = std::make_shared<SerialBlockingBackend>();
  // Holds no ownership, so it expires when the last shared pointer goes, which is how the test
  // sees that the worker has let go.
  std::weak_ptr<SerialBlockingBackend> watch = backend;
  auto client = std::make_unique<SerialKissClient>(backend);
  client->connectToPort("/dev/hanging", 9600);
  // Without this wait the client could be destroyed before the worker reached open, and the
  // hanging case would not be tested.
  ASSERT_TRUE(backend->wait_entered());
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The destructor may wait kWorkerJoinMs for the worker and then has to return without it; the 3
  // s are slack for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(SerialKissClient::kWorkerJoinMs) + 3s);
  EXPECT_EQ(client, nullptr);
  // When the open comes back the worker and its thread go by themselves.
  backend->release();
  // The test's own reference has to go too, or `watch` could not expire.
  backend.reset();
  ASSERT_TRUE(spin_until([&] { return watch.expired(); }, 10s));
  test::spin_for(100ms);  // the thread object's own deferred deletion
}

}  // namespace
}  // namespace tandrel::desktop
