/*
 * Runs the flrig controller against a scripted XML-RPC server on loopback, then against a real
 * headless flrig where one is installed. A scripted test builds a fake with canned replies per
 * method name, connects a controller to its port and drives polls with invented time points, so no
 * poll period is waited out. Assertions look at both ends: link, readings and error text in the
 * controller, and the requests logged by the server. That log starts with the fake, so counts
 * include the calls made while connecting.
 */
#include "core/rig/flrig_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "tests/core/rig/peer_process.h"
#include "tests/core/rig/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RigConfig config_for(std::uint16_t port) {
  RigConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.poll_period = 250ms;
  return c;
}

// The length comes from the body, so a test that wants broken framing alters the finished bytes,
// as the transport cases do.
std::string http_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nServer: test\r\nContent-Type: text/xml\r\nContent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The value is pasted in as raw XML: plain text is an untyped value, which XML-RPC reads as a
// string, and integers or arrays bring their own element.
std::string value_reply(const std::string& value) {
  return http_reply("<?xml version=\"1.0\"?>\r\n<methodResponse><params><param>\r\n\t<value>" + value +
                    "</value>\r\n</param></params></methodResponse>\r\n");
}
std::string fault_reply(const std::string& text) {
  return http_reply("<?xml version=\"1.0\"?>\r\n<methodResponse><fault><value><struct><member><name>faultCode"
                    "</name><value><int>1</int></value></member><member><name>faultString</name><value>" +
                    text + "</value></member></struct></value></fault></methodResponse>\r\n");
}
// Items are pasted unescaped, so one call's result can be an item of another, as in the bandwidth
// table.
std::string array_of(std::initializer_list<std::string> items) {
  std::string v = "<array><data>";
  for (const auto& i : items) v += "<value>" + i + "</value>";
  return v + "</data></array>";
}

// 12 is the length of the opening tag. A request without both tags gives an empty name, which the
// fake answers as an unknown method.
std::string method_of(const std::string& request) {
  const auto a = request.find("<methodName>");
  const auto b = request.find("</methodName>");
  if (a == std::string::npos || b == std::string::npos) return {};
  return request.substr(a + 12, b - a - 12);
}
std::string params_of(const std::string& request) {
  const auto a = request.find("<params>");
  const auto b = request.find("</params>");
  if (a == std::string::npos || b == std::string::npos) return {};
  return request.substr(a + 8, b - a - 8);
}

// A table from method name to reply bytes. The defaults describe a working radio with a few
// awkward entries, and tests overwrite single rows between calls to change what the controller
// meets next.
class FakeFlrig {
 public:
  using Reply = test::ScriptedServer::Reply;

  FakeFlrig()
      : server_(test::ScriptedServer::http_framer, [this](const std::string& request) { return answer(request); }) {
    set("system.listMethods",
        value_reply(array_of({"rig.get_xcvr", "rig.get_modes", "rig.get_bws", "rig.get_maxpwr", "rig.get_vfoA",
                              "rig.get_modeA", "rig.get_ptt", "rig.get_DBM", "rig.get_power", "rig.get_bwA",
                              "rig.set_ptt", "rig.set_vfoA", "rig.set_modeA", "rig.set_bandwidth", "rig.set_power",
                              "rig.set_split", ""})));
    set("rig.get_xcvr", value_reply("IC-7300"));
    set("rig.get_modes", value_reply(array_of({"USB", "", "LSB", "PKT-U"})));
    set("rig.get_bws", value_reply(array_of({array_of({"Bandwidth", "50", " 2400Hz", "-5", "3000"}), "x"})));
    set("rig.get_maxpwr", value_reply("<i4>100</i4>"));
    set("rig.get_vfoA", value_reply("14070000"));
    set("rig.get_modeA", value_reply("USB"));
    set("rig.get_ptt", value_reply("<i4>0</i4>"));
    set("rig.get_DBM", value_reply("-79.4"));
    set("rig.get_power", value_reply("<i4>50</i4>"));
    set("rig.get_bwA", value_reply(array_of({"2400", ""})));
    for (const char* m : {"rig.set_ptt", "rig.set_vfoA", "rig.set_bandwidth", "rig.set_power"}) set(m, value_reply(""));
    set("rig.set_modeA", value_reply("<i4>1</i4>"));
  }
  // Affects later requests only. With close_after the server hangs up after the bytes; split_at
  // sends them in two parts, cut at that offset.
  void set(const std::string& method, std::string bytes, bool close_after = false, std::size_t split_at = 0) {
    std::lock_guard lock(mutex_);
    replies_[method] = Reply{std::move(bytes), close_after, split_at};
  }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const { return server_.requests(); }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(method_of(r));
    return out;
  }
  int count(const std::string& method) const {
    int n = 0;
    for (const auto& m : methods()) n += m == method;
    return n;
  }
  // Later matches overwrite earlier ones, so the newest call wins. A method that was never called
  // gives an empty string.
  std::string last_params(const std::string& method) const {
    std::string p;
    for (const auto& r : requests()) {
      if (method_of(r) == method) p = params_of(r);
    }
    return p;
  }
  int connections() const { return server_.connections(); }

 private:
  // Returns a copy made under the lock, so a test may replace the row while this answer is being
  // sent.
  Reply answer(const std::string& request) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(method_of(request));
    if (it == replies_.end()) return {fault_reply("unknown method"), false};
    return it->second;
  }
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  // Kept last: it is built after the table and the mutex its handler uses, and destroyed before
  // them.
  test::ScriptedServer server_;
};

TEST(FlrigScripted, RequestBytesAndConnect) {
  FakeFlrig fake;
  FlrigController rig(config_for(fake.port()));
  ASSERT_TRUE(rig.connect()) << rig.state().last_error;
  ASSERT_FALSE(fake.requests().empty());
  const std::string body =
      "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>system.listMethods</methodName>\r\n"
      "<params></params></methodCall>\r\n";
  EXPECT_EQ(fake.requests().front(), "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fake.port()) +
                                         "\r\nUser-Agent: Tandrel\r\nContent-Type: text/xml\r\n"
                                         "Connection: keep-alive\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  // Connecting asks for the method list, the radio's name and its abilities; frequency, mode and
  // PTT wait for the first poll.
  EXPECT_EQ(fake.methods(), (std::vector<std::string>{"system.listMethods", "rig.get_xcvr", "rig.get_modes",
                                                      "rig.get_bws", "rig.get_maxpwr"}));
  EXPECT_EQ(fake.connections(), 1) << "one kept-alive connection";
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(rig.state().rig_name, "IC-7300");
  const auto& caps = rig.capabilities();
  EXPECT_EQ(caps.modes, (std::vector<std::string>{"USB", "LSB", "PKT-U"}));
  // From the table's Bandwidth, 50, 2400Hz, -5 and 3000, the heading goes because it has no number
  // and -5 because it is negative; the unit after 2400 is ignored.
  EXPECT_EQ(caps.bandwidths, (std::vector<int>{50, 2400, 3000}));
  EXPECT_TRUE(caps.can_tune && caps.can_set_mode && caps.can_set_power && caps.can_read_power &&
              caps.can_read_signal && caps.can_split);
  EXPECT_FALSE(caps.can_read_swr);
  EXPECT_TRUE(rig.can_read_ptt());
  EXPECT_EQ(rig.describe(), "flrig at 127.0.0.1:" + std::to_string(fake.port()) + " — IC-7300");
}

// Signal and power are read on polls 1, 5 and 9 and the passband on poll 3, so a changed reply
// shows only when its turn comes.
TEST(FlrigScripted, PollSpreadsTheSlowReadingsOverFourPolls) {
  FakeFlrig fake;
  FlrigController rig(config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  const auto before = fake.requests().size();
  auto now = Clock::now();
  rig.poll(now);
  const auto first = fake.methods();
  EXPECT_EQ(std::vector<std::string>(first.begin() + static_cast<long>(before), first.end()),
            (std::vector<std::string>{"rig.get_xcvr", "rig.get_vfoA", "rig.get_modeA", "rig.get_ptt", "rig.get_DBM",
                                      "rig.get_power"}));
  EXPECT_EQ(rig.state().frequency_hz, 14070000.0);
  EXPECT_EQ(rig.state().mode, "USB");
  EXPECT_EQ(rig.state().ptt, false);
  // Decibels relative to -73 dBm, rounded: -79.4 + 73 = -6.4 gives -6.
  EXPECT_EQ(rig.state().signal_db, -6);
  EXPECT_EQ(rig.state().power_fraction, 0.5);
  EXPECT_FALSE(rig.state().passband_hz.has_value());
  rig.poll(now + 100ms);
  EXPECT_EQ(fake.count("rig.get_vfoA"), 1) << "not due";
  rig.poll(now += 250ms);
  rig.poll(now += 250ms);
  EXPECT_EQ(rig.state().passband_hz, 2400) << "the third poll reads the passband";
  EXPECT_EQ(fake.count("rig.get_bwA"), 1);
  EXPECT_EQ(fake.count("rig.get_DBM"), 1);

  struct Case {
    std::string dbm, power;
    int signal;
    double fraction;
  };
  // -52.5 + 73 = 20.5 rounds to 21. 120 W of a 100 W maximum is capped at 1.0, and -1 is no
  // reading, so that 1.0 remains.
  const Case cases[] = {{"-73.0", "<i4>120</i4>", 0, 1.0}, {"-52.5", "-1", 21, 1.0}};
  for (const auto& c : cases) {
    fake.set("rig.get_DBM", value_reply(c.dbm));
    fake.set("rig.get_power", value_reply(c.power));
    // Polls 4 and 5 in the first pass, 8 and 9 in the second; the two polls after the checks keep
    // this rhythm.
    rig.poll(now += 250ms);
    rig.poll(now += 250ms);  // the fifth, ninth poll: signal and power again
    EXPECT_EQ(rig.state().signal_db, c.signal) << c.dbm;
    EXPECT_EQ(rig.state().power_fraction, c.fraction) << c.power << " (-1 W leaves the reading)";
    rig.poll(now += 250ms);
    rig.poll(now += 250ms);
  }
}

// A fault is still the answer to the right call, so requests and replies remain in step and the
// link can stay. Only the failed reading keeps its old value.
TEST(FlrigScripted, FaultAnswerKeepsTheLinkAndThePoll) {
  FakeFlrig fake;
  FlrigController rig(config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  auto now = Clock::now();
  rig.poll(now);
  fake.set("rig.get_vfoA", fault_reply("busy"));
  fake.set("rig.get_modeA", value_reply("LSB"));
  rig.poll(now + 250ms);
  EXPECT_EQ(rig.state().last_error, "rig.get_vfoA failed: busy");
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(rig.state().frequency_hz, 14070000.0) << "the previous reading stays";
  EXPECT_EQ(rig.state().mode, "LSB") << "the same poll goes on";
}

// Here replies can no longer be matched to calls, so the connection is given up. Each case spoils
// the frequency reply and gets its own fake and controller, so nothing carries over.
TEST(FlrigScripted, TransportFaultsDropTheLink) {
  struct Case {
    std::string name;
    std::string reply;
    bool close_after;
    std::string error;
  };
  const std::string ok = value_reply("14070000");
  const Case cases[] = {
      {"two answers in one read", ok + ok, false,
       "flrig sent a response nobody asked for; reconnecting so that no answer is matched to the wrong call"},
      {"not HTTP", "SSH-2.0-nope\r\n\r\n", false, "flrig sent something that is not an HTTP response"},
      {"malformed body", http_reply("<html>oops</html>"), false,
       "could not read flrig's reply to rig.get_vfoA: the reply was not an XML-RPC response"},
      {"closed connection", ok.substr(0, 30), true, "flrig closed the connection"},
  };
  for (const auto& c : cases) {
    FakeFlrig fake;
    FlrigController rig(config_for(fake.port()));
    ASSERT_TRUE(rig.connect());
    fake.set("rig.get_vfoA", c.reply, c.close_after);
    rig.poll(Clock::now());
    if (c.name == "two answers in one read") {
      // The first answer completes its exchange; the second makes the next
      // one fail before anything is sent.
      EXPECT_EQ(fake.count("rig.get_modeA"), 0);
    }
    EXPECT_EQ(rig.state().last_error, c.error) << c.name;
    EXPECT_EQ(rig.link(), RigLinkState::disconnected) << c.name;
    EXPECT_FALSE(rig.state().mode.has_value()) << c.name << ": readings forgotten";
    EXPECT_EQ(rig.describe(), "flrig at 127.0.0.1:" + std::to_string(fake.port()) + " — not connected");
    EXPECT_TRUE(rig.can_read_ptt()) << "the method list survives a dropped link";
  }
}

TEST(FlrigScripted, AnswerSplitAcrossReadsAndSilentPeer) {
  FakeFlrig fake;
  FlrigController rig(config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  // The answer arrives in two parts, the cut inside the headers and then
  // inside the body.
  for (std::size_t cut : {20, 100}) {
    // This reply has 78 bytes of headers, so a cut at 20 lands in the Server line and one at 100
    // lands 22 bytes into the body.
    fake.set("rig.get_vfoA", value_reply("7074000"), false, cut);
    // Time points 20 and 100 s ahead make each poll due however long the test has really run; the
    // follow-up adds more than one period.
    rig.poll(Clock::now() + std::chrono::seconds(cut));
    EXPECT_EQ(rig.state().frequency_hz, 7074000.0) << cut;
    EXPECT_EQ(rig.link(), RigLinkState::connected) << rig.state().last_error;
    fake.set("rig.get_vfoA", value_reply("14070000"));
    rig.poll(Clock::now() + std::chrono::seconds(cut) + 300ms);
    EXPECT_EQ(rig.state().frequency_hz, 14070000.0);
  }

  fake.set("rig.set_ptt", "");
  const auto start = Clock::now();
  // The call waits out its limit, then the link is dropped, because a late answer could be taken
  // for the reply to the next call.
  EXPECT_FALSE(rig.set_ptt(true));
  EXPECT_GE(Clock::now() - start, 3000ms);
  EXPECT_EQ(rig.state().last_error, "rig.set_ptt timed out after 3000 ms");
  EXPECT_EQ(rig.link(), RigLinkState::disconnected);
  // Setting PTT does not reconnect by itself, so even a release is refused now.
  EXPECT_FALSE(rig.set_ptt(false));
  EXPECT_EQ(rig.state().last_error, "not connected to flrig");
}

TEST(FlrigScripted, SettersAndTheirRefusals) {
  FakeFlrig fake;
  FlrigController rig(config_for(fake.port()));
  ASSERT_TRUE(rig.connect());

  struct Power {
    double fraction;
    std::string watts;
  };
  // With a 100 W maximum, 1.5 is held to 1.0 and sent as 100, -0.2 becomes 0, and 0.333 gives
  // 33.3, sent as 33.
  for (const Power& p : {Power{1.5, "100"}, Power{-0.2, "0"}, Power{0.333, "33"}}) {
    EXPECT_TRUE(rig.set_power_fraction(p.fraction));
    EXPECT_EQ(fake.last_params("rig.set_power"), "<param><value><int>" + p.watts + "</int></value></param>");
  }
  const int power_calls = fake.count("rig.set_power");
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(rig.set_power_fraction(bad));
    EXPECT_EQ(rig.state().last_error, "refusing to send a nonsensical power level to the radio");
  }
  // NaN fails every ordered comparison, so a check for zero or below would not catch it.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_FALSE(rig.set_frequency(bad));
    EXPECT_EQ(rig.state().last_error, "refusing to send a nonsensical frequency to the radio");
  }
  EXPECT_EQ(fake.count("rig.set_power"), power_calls);
  EXPECT_EQ(fake.count("rig.set_vfoA"), 0);
  EXPECT_TRUE(rig.set_frequency(7074000.5));
  EXPECT_EQ(fake.last_params("rig.set_vfoA"), "<param><value><double>7074000.500000</double></value></param>");

  EXPECT_TRUE(rig.set_mode("USB", 0));
  EXPECT_EQ(fake.count("rig.set_bandwidth"), 0);
  // Mode and bandwidth are separate calls, and the second can fail after the first took effect.
  // The result is false, yet the new mode is recorded and no passband is claimed.
  fake.set("rig.set_bandwidth", fault_reply("no such width"));
  EXPECT_FALSE(rig.set_mode("LSB", 2400));
  EXPECT_EQ(rig.state().last_error, "the mode changed to \"LSB\", but the radio did not accept a 2400 Hz bandwidth");
  EXPECT_EQ(rig.state().mode, "LSB");
  EXPECT_FALSE(rig.state().passband_hz.has_value());
  // The call itself succeeds here; the number 0 in its reply is the refusal.
  fake.set("rig.set_modeA", value_reply("<i4>0</i4>"));
  EXPECT_FALSE(rig.set_mode("PSK", 0));
  EXPECT_EQ(rig.state().last_error, "the radio does not have a mode called \"PSK\"");

  EXPECT_TRUE(rig.set_ptt(true));
  EXPECT_EQ(fake.last_params("rig.set_ptt"), "<param><value><int>1</int></value></param>");
  EXPECT_EQ(rig.state().ptt, true);
  fake.set("rig.get_ptt", value_reply("<i4>1</i4>"));
  EXPECT_EQ(rig.read_ptt(), true);
  // An unreadable answer gives no reading rather than false, so a caller cannot mistake it for a
  // released transmitter.
  fake.set("rig.get_ptt", value_reply("true"));
  EXPECT_EQ(rig.read_ptt(), std::nullopt) << "no numeric reading";
}

// Degraded means the XML-RPC link works but no radio is behind it. Until one is named, every
// fourth due poll asks for the name and nothing else is read.
TEST(FlrigScripted, NoRadioDegradesUntilOneAppears) {
  FakeFlrig fake;
  fake.set("rig.get_xcvr", value_reply(""));
  RigConfig config = config_for(fake.port());
  FlrigController rig(config);
  EXPECT_TRUE(rig.connect()) << "flrig answered its method list";
  EXPECT_EQ(rig.link(), RigLinkState::degraded);
  EXPECT_EQ(rig.describe(),
            "flrig at 127.0.0.1:" + std::to_string(fake.port()) + " — flrig is running but not connected to a radio");
  auto now = Clock::now();
  for (int i = 0; i < 4; ++i) rig.poll(now += 250ms);
  // One request came from connect and one from poll 1; polls 2 to 4 sent none.
  EXPECT_EQ(fake.count("rig.get_xcvr"), 2) << "the first and the fifth due poll ask again";
  EXPECT_EQ(fake.count("rig.get_vfoA"), 0);
  fake.set("rig.get_xcvr", value_reply("FT-991A"));
  for (int i = 0; i < 4; ++i) rig.poll(now += 250ms);
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(rig.state().rig_name, "FT-991A");
  EXPECT_EQ(rig.capabilities().modes.size(), 3u) << "capabilities are read once a radio appears";

  FlrigController default_port(config_for(0));
  EXPECT_EQ(default_port.describe(), "flrig at 127.0.0.1:12345 — not connected");
}

// A set stop flag blocks connecting, directly or from a poll, before a connection is opened.
// connect_for_release goes past it so that a keyed transmitter can still be released during
// shutdown.
TEST(FlrigScripted, StopFlagStillLetsAReleaseThrough) {
  FakeFlrig fake;
  RigConfig config = config_for(fake.port());
  config.stop = std::make_shared<std::atomic<bool>>(true);
  FlrigController rig(config);
  EXPECT_FALSE(rig.connect());
  EXPECT_EQ(fake.connections(), 0);
  // An hour ahead, so the poll is not held back merely for being early.
  rig.poll(Clock::now() + 1h);
  EXPECT_EQ(fake.connections(), 0);
  EXPECT_TRUE(rig.connect_for_release());
  EXPECT_EQ(fake.count("system.listMethods"), 1);
  EXPECT_TRUE(rig.set_ptt(false));
}

TEST(FlrigScripted, ParseIntAndBackoff) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Leading whitespace and a sign are accepted and text after the digits is ignored. The largest
  // accepted value is 100000000; one more gives no value instead of a clamped one, as does text
  // without digits.
  const Case cases[] = {{"2400", 2400},   {" +50Hz", 50},     {"-3", -3},       {"100000000", 100000000},
                        {"100000001", {}}, {"abc", {}},       {"", {}},         {"   ", {}},
                        {"-", {}},         {"\t7 Hz", 7}};
  for (const auto& c : cases) EXPECT_EQ(flrig_parse_int(c.text), c.value) << c.text;
  std::chrono::milliseconds b{1000};
  std::vector<long long> waits;
  // Each wait is noted before it is advanced, so the list starts at 1000. Doubling 16000 gives
  // 32000, which is held to 30000.
  for (int i = 0; i < 7; ++i) {
    waits.push_back(b.count());
    b = next_rig_backoff(b);
  }
  EXPECT_EQ(waits, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

// ---- The real flrig, headless, without a radio ------------------------------

TEST(RealFlrig, SetsAndReadsBackThroughXmlRpc) {
  if (!test::program_exists("flrig") || !test::program_exists("xvfb-run")) {
    GTEST_SKIP() << "flrig or xvfb-run is not installed";
  }
  // Declared before the process, so flrig is stopped before its configuration directory object is
  // destroyed.
  keldrin::test::TempDir dir;
  const std::uint16_t port = test::free_port();
  const std::string header = "; FLTK preferences file format 1.0\n; vendor: w1hkj.com\n; application: flrig\n\n[.]\n\n";
  // This file selects the transceiver called NONE; the file named after it carries the XML-RPC
  // port the controller will use.
  keldrin::test::write_file(dir.path() / "flrig.prefs", header + "xcvr_name:NONE\n");
  keldrin::test::write_file(dir.path() / "NONE.prefs",
                            header + "version:1.4.7\nxmlport:" + std::to_string(port) + "\nptt_via_cat:1\n");
  // xvfb-run supplies a display and starts flrig as its child; PeerProcess stops the whole process
  // group, which reaches both.
  test::PeerProcess flrig({"xvfb-run", "-a", "flrig", "--config-dir", dir.path().string() + "/", "--test"}, port);
  ASSERT_TRUE(flrig.wait_ready(15000ms)) << "flrig did not start";

  FlrigController rig(config_for(port));
  // The readiness probe has just closed a connection, and the next one may be dropped, hence one
  // retry. The comma operator sleeps only when the first attempt failed.
  ASSERT_TRUE(rig.connect() || (std::this_thread::sleep_for(150ms), rig.connect())) << rig.state().last_error;
  EXPECT_NE(rig.link(), RigLinkState::disconnected);
  EXPECT_TRUE(rig.capabilities().can_tune);
  EXPECT_TRUE(rig.can_read_ptt());

  ASSERT_TRUE(rig.set_frequency(14070000.0)) << rig.state().last_error;
  for (const char* mode : {"LSB", "USB"}) {
    ASSERT_TRUE(rig.set_mode(mode, 0)) << rig.state().last_error;
  }
  ASSERT_TRUE(rig.set_ptt(true)) << rig.state().last_error;
  EXPECT_EQ(rig.read_ptt(), true);
  ASSERT_TRUE(rig.set_ptt(false)) << rig.state().last_error;
  EXPECT_EQ(rig.read_ptt(), false);
  // Without a radio flrig reports no maximum power, so power is not offered.
  EXPECT_FALSE(rig.set_power_fraction(0.5));
  EXPECT_EQ(rig.state().last_error, "this rig's power cannot be set over CAT");

  rig.poll(Clock::now());
  EXPECT_EQ(rig.state().frequency_hz, 14070000.0);
  // A degraded link skips the ordinary readings, so mode and signal are checked only when
  // connected.
  if (rig.link() == RigLinkState::connected) {
    EXPECT_EQ(rig.state().mode, "USB");
    EXPECT_EQ(rig.state().signal_db, 73) << "flrig's meters read 0 dBm without a radio";
  }
  EXPECT_EQ(rig.state().last_error, "");
}

}  // namespace
}  // namespace tandrel
