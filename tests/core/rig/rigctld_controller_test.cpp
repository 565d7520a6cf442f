/*
 * Tests RigctldController against a scripted peer and against a real rigctld driving Hamlib's
 * dummy rig. The scripted part maps each command line to a fixed reply, or to silence or a closed
 * connection, and checks both the controller's state and the exact lines it sent. Its recurring
 * theme is pairing: a reply that cannot be matched to its command ends the connection, while a
 * clean refusal keeps it. poll() takes the time as an argument, so back-offs are crossed without
 * sleeping. The real part covers keying, a restarted rigctld and a crash while keyed.
 */
#include "core/rig/rigctld_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/rig/ptt_panic.h"
#include "tests/core/rig/peer_process.h"
#include "tests/core/rig/scripted_server.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default period is also the lowest effective one, and it matches the `set_cache 250` line in
// the scripted answers.
RigConfig rigctld_config_for(std::uint16_t port, std::chrono::milliseconds poll = 250ms) {
  RigConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.poll_period = poll;
  return c;
}

// ---- Scripted peer: answers each command line from a table -----------------

class FakeRigctld {
 public:
  // These answers make a healthy rig: connect succeeds, the levels are readable and PTT reads as
  // off. A test overrides single lines, before connecting if the line is used by connect's probes.
  FakeRigctld()
      : server_(test::ScriptedServer::line_framer, [this](const std::string& line) { return answer(line); }) {
    set("+\\chk_vfo\n", "ChkVFO: 0\n");
    set("+\\dump_state\n", "dump_state:\n0\ntimeout=0\ndone\nRPRT 0\n");
    set("+\\get_info\n", "get_info:\nInfo: Fake rig\nRPRT 0\n");
    set("+\\set_cache 250\n", "set_cache: 250\nRPRT 0\n");
    set("+l STRENGTH\n", "get_level: STRENGTH\n-6.4\nRPRT 0\n");
    set("+l SWR\n", "get_level: SWR\n1.5\nRPRT 0\n");
    set("+l RFPOWER\n", "get_level: RFPOWER\n0.250000\nRPRT 0\n");
    set("+t\n", "get_ptt:\nPTT: 0\nRPRT 0\n");
    set("+\\get_vfo_info VFOA\n", "get_vfo_info: VFOA\nFreq: 7074000\nMode: PKTUSB\nWidth: 3000\nRPRT 0\n");
  }
  // May be called while a controller is connected, and holds from the next arrival of the line. An
  // empty reply means silence with the connection left open.
  void set(const std::string& line, std::string reply) {
    std::lock_guard lock(mutex_);
    answers_[line] = std::move(reply);
  }
  // The next `times` arrivals of the line close the connection unanswered.
  void close_on(const std::string& line, int times) {
    std::lock_guard lock(mutex_);
    closes_[line] = times;
  }
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const { return server_.requests(); }
  int count(const std::string& line) const {
    int n = 0;
    // Adds 1 for each request equal to the line, terminator included.
    for (const auto& r : requests()) n += r == line;
    return n;
  }
  int connections() const { return server_.connections(); }

 private:
  test::ScriptedServer::Reply answer(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Checked before the answers and counted down. At zero the line falls through to its normal
    // reply, so a connection can fail once and then work.
    if (auto closing = closes_.find(line); closing != closes_.end() && closing->second > 0) {
      --closing->second;
      return {"", true};
    }
    auto it = answers_.find(line);
    if (it != answers_.end()) return {it->second, false};
    // Unlisted commands succeed, with the command's name as the echo. "+M USB 0" and its newline
    // have the space at index 2, so one character is kept and the reply is "M:" and then "RPRT 0";
    // a leading backslash is dropped from long names.
    std::string head = line.substr(1, line.find_first_of(" \n") - 1);
    if (!head.empty() && head[0] == '\\') head.erase(0, 1);
    return {head + ":\nRPRT 0\n", false};
  }

  // Guards both tables, which the server's handler reads while the test may be changing them.
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> closes_;
  // Declared last so that the mutex and tables exist before the first request and are still there
  // until the server has been destroyed.
  test::ScriptedServer server_;
};

TEST(RigctldScripted, ConnectProbesAndFirstPoll) {
  FakeRigctld fake;
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect()) << rig.state().last_error;
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(rig.state().rig_name, "Fake rig");
  // The capabilities follow from connect alone, before any poll, as the probes of the levels were
  // all answered.
  const auto& caps = rig.capabilities();
  EXPECT_TRUE(caps.can_tune && caps.can_set_mode && caps.can_split);
  EXPECT_TRUE(caps.can_read_signal && caps.can_read_swr && caps.can_read_power && caps.can_set_power);
  EXPECT_TRUE(caps.modes.empty());
  EXPECT_TRUE(rig.can_read_ptt());
  EXPECT_EQ(rig.describe(), "rigctld at 127.0.0.1:" + std::to_string(fake.port()) + " — Fake rig");

  rig.poll(Clock::now());
  const RigState& s = rig.state();
  EXPECT_EQ(s.frequency_hz, 7074000.0);
  EXPECT_EQ(s.mode, "PKTUSB");
  EXPECT_EQ(s.passband_hz, 3000);
  EXPECT_EQ(s.ptt, false);
  // The scripted -6.4 is kept as a whole number.
  EXPECT_EQ(s.signal_db, -6) << "the level value is the line after the echo";
  EXPECT_EQ(s.swr, 1.5);
  EXPECT_EQ(s.power_fraction, 0.25);
}

// A width or level no int holds is no reading: it is left out, not wrapped.
TEST(RigctldScripted, ReadingsBeyondAnyIntAreNotKept) {
  // 3000000000 is past the largest int, 2147483647, and 1e300 is past every integer type. The
  // frequency from the same reply must survive, so one bad field does not discard the others.
  for (const char* value : {"3000000000", "1e300"}) {
    FakeRigctld fake;
    fake.set("+\\get_vfo_info VFOA\n",
             std::string("get_vfo_info: VFOA\nFreq: 7074000\nMode: PKTUSB\nWidth: ") + value + "\nRPRT 0\n");
    fake.set("+l STRENGTH\n", std::string("get_level: STRENGTH\n") + value + "\nRPRT 0\n");
    RigctldController rig(rigctld_config_for(fake.port()));
    ASSERT_TRUE(rig.connect());
    rig.poll(Clock::now());
    EXPECT_EQ(rig.state().frequency_hz, 7074000.0) << value;
    EXPECT_EQ(rig.state().passband_hz, std::nullopt) << value;
    EXPECT_EQ(rig.state().signal_db, std::nullopt) << value;
  }
}

TEST(RigctldScripted, DumpStateTimeoutSetsTheCommandTimeout) {
  struct Case {
    std::string lines;
    long long expected_ms;
  };
  // The command timeout is three times the dumped value, but at least 2000 ms: 1000 gives 3000,
  // while 500 would give 1500 and is raised to 2000. With two lines, 1200 decides and gives 3600.
  // Text and absurdly large values leave the 2000.
  const Case cases[] = {
      {"timeout=1000\n", 3000}, {"timeout=500\n", 2000}, {"timeout=0\n", 2000},
      {"timeout=900\ntimeout=1200\n", 3600}, {"timeout=x\n", 2000}, {"timeout=4e18\n", 2000},
  };
  for (const auto& c : cases) {
    FakeRigctld fake;
    fake.set("+\\dump_state\n", "dump_state:\n" + c.lines + "RPRT 0\n");
    RigctldController rig(rigctld_config_for(fake.port()));
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.command_timeout().count(), c.expected_ms) << c.lines;
  }
}

TEST(RigctldScripted, CommandCycleFaults) {
  struct Case {
    std::string name;
    std::string answer;  // to "+F 14070000"
    bool result;
    std::string error;
    RigLinkState link;
  };
  // The dividing line is whether the reply still fits the command. A readable error code completes
  // the cycle and the link stays up; a foreign echo or unreadable code means later replies could
  // not be trusted to match, so the link is dropped. The codes around the int limits show that
  // -2147483648 is still accepted and one lower is not.
  const Case cases[] = {
      {"refused code completes the cycle", "set_freq: 14070000\nRPRT -9\n", false,
       "the radio refused that frequency (Hamlib error -9)", RigLinkState::connected},
      {"echo of another command", "set_mode: 14070000\nRPRT 0\n", false,
       "rigctld answered \"set_mode\" to F 14070000; reconnecting", RigLinkState::disconnected},
      {"unreadable code", "set_freq: 14070000\nRPRT zero\n", false, "rigctld sent an unreadable reply to F 14070000",
       RigLinkState::disconnected},
      // A code that is no int would be undefined to convert and means nothing as a Hamlib error.
      {"code beyond int", "set_freq: 14070000\nRPRT 1e20\n", false,
       "rigctld sent an unreadable reply to F 14070000", RigLinkState::disconnected},
      {"code just past int", "set_freq: 14070000\nRPRT 2147483648\n", false,
       "rigctld sent an unreadable reply to F 14070000", RigLinkState::disconnected},
      {"code below int", "set_freq: 14070000\nRPRT -2147483649\n", false,
       "rigctld sent an unreadable reply to F 14070000", RigLinkState::disconnected},
      {"fractional code", "set_freq: 14070000\nRPRT 0.5\n", false,
       "rigctld sent an unreadable reply to F 14070000", RigLinkState::disconnected},
      {"nan code", "set_freq: 14070000\nRPRT nan\n", false, "rigctld sent an unreadable reply to F 14070000",
       RigLinkState::disconnected},
      {"lowest int is a code", "set_freq: 14070000\nRPRT -2147483648\n", false,
       "the radio refused that frequency (Hamlib error -2147483648)", RigLinkState::connected},
      {"code beyond any integer", "set_freq: 14070000\nRPRT 1e300\n", false,
       "rigctld sent an unreadable reply to F 14070000", RigLinkState::disconnected},
      {"CR LF line ends", "set_freq: 14070000\r\nRPRT 0 \r\n", true, "", RigLinkState::connected},
      {"field line echo is let through", "Frequency: 14070000\nRPRT 0\n", true, "", RigLinkState::connected},
  };
  for (const auto& c : cases) {
    FakeRigctld fake;
    fake.set("+F 14070000\n", c.answer);
    RigctldController rig(rigctld_config_for(fake.port()));
    ASSERT_TRUE(rig.connect());
    // The command carries whole hertz, "F 14070000", while the state keeps the .4 the caller asked
    // for.
    EXPECT_EQ(rig.set_frequency(14070000.4), c.result) << c.name;
    EXPECT_EQ(rig.state().last_error, c.error) << c.name;
    EXPECT_EQ(rig.link(), c.link) << c.name;
    if (c.result) {
      EXPECT_EQ(rig.state().frequency_hz, 14070000.4) << "stored with its fraction";
    }
  }
}

TEST(RigctldScripted, LateSecondAnswerIsNeverPairedWithTheNextCommand) {
  FakeRigctld fake;
  // Two complete answers to one command. The first satisfies it and the second stays unread in the
  // socket.
  fake.set("+F 7000000\n", "set_freq: 7000000\nRPRT 0\nset_freq: 7000000\nRPRT 0\n");
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  EXPECT_TRUE(rig.set_frequency(7000000));
  // Gives the surplus answer time to arrive, as it must be there before the next command looks for
  // stray input.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(rig.set_mode("USB", 0));
  EXPECT_EQ(rig.state().last_error,
            "rigctld sent a reply nobody asked for; reconnecting so that no answer is matched to the wrong command");
  EXPECT_EQ(rig.link(), RigLinkState::disconnected);
  EXPECT_FALSE(rig.state().frequency_hz.has_value()) << "readings are forgotten";
  EXPECT_EQ(fake.count("+M USB 0\n"), 0);
  // A setter does not reconnect by itself: the second call fails at once, with the plain "not
  // connected" text.
  EXPECT_FALSE(rig.set_mode("USB", 0));
  EXPECT_EQ(rig.state().last_error, "not connected to rigctld");
}

TEST(RigctldScripted, SilentPeerTimesOutAndEndlessPeerIsCapped) {
  FakeRigctld fake;
  // Silence on the one line and 2 MiB without a line end on the other, so that neither the timeout
  // nor the size cap can stand in for the other.
  fake.set("+T 1\n", "");
  fake.set("+M USB 0\n", std::string(2 * 1024 * 1024, 'x') + "\n");
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  const auto start = Clock::now();
  EXPECT_FALSE(rig.set_ptt(true));
  // The scripted dump_state says timeout=0, so the floor of 2000 ms applies.
  EXPECT_GE(Clock::now() - start, 2000ms);
  EXPECT_EQ(rig.state().last_error, "T 1 timed out after 2000 ms");
  EXPECT_EQ(rig.link(), RigLinkState::disconnected);

  // An explicit connect is not held up by the back-off, which governs the reconnects made by poll.
  ASSERT_TRUE(rig.connect());
  EXPECT_FALSE(rig.set_mode("USB", -1));
  EXPECT_EQ(rig.state().last_error, "rigctld's answer to M USB 0 grew past 1 MiB; reconnecting");
}

TEST(RigctldScripted, SettersSendWhatTheyShould) {
  FakeRigctld fake;
  fake.set("+T 1\n", "set_ptt: 1\nRPRT -1\n");
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  // A negative width is sent as 0, and the state then holds no passband, since none was named.
  EXPECT_TRUE(rig.set_mode("USB", -1));
  EXPECT_EQ(rig.state().mode, "USB");
  EXPECT_FALSE(rig.state().passband_hz.has_value());
  EXPECT_TRUE(rig.set_mode("PKTUSB", 2400));
  EXPECT_EQ(rig.state().passband_hz, 2400);
  EXPECT_FALSE(rig.set_mode("", 2400));
  EXPECT_EQ(rig.state().last_error, "no mode given");
  // Finite values are clamped, 1.7 to 1.000 and -0.2 to 0.000. NaN and infinity are refused
  // instead, so infinity does not turn into full power.
  EXPECT_TRUE(rig.set_power_fraction(1.7));
  EXPECT_EQ(rig.state().power_fraction, 1.0);
  EXPECT_TRUE(rig.set_power_fraction(-0.2));
  for (double bad : {std::nan(""), kInf}) {
    EXPECT_FALSE(rig.set_power_fraction(bad));
    EXPECT_EQ(rig.state().last_error, "refusing to send a nonsensical power level to the radio");
  }
  for (double bad : {0.0, -5.0, std::nan(""), kInf}) {
    EXPECT_FALSE(rig.set_frequency(bad));
    EXPECT_EQ(rig.state().last_error, "refusing to send a nonsensical frequency to the radio");
  }
  EXPECT_FALSE(rig.set_ptt(true));
  EXPECT_EQ(rig.state().last_error, "the radio refused the PTT command (Hamlib error -1)");
  const auto all = fake.requests();
  // Connect's probes come earlier in the list. The last five entries must be exactly the accepted
  // commands, so anything sent for a refused value would shift this window.
  const std::vector<std::string> sent(all.end() - 5, all.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"+M USB 0\n", "+M PKTUSB 2400\n", "+L RFPOWER 1.000\n",
                                            "+L RFPOWER 0.000\n", "+T 1\n"}))
      << "nothing is sent for refused values";
}

TEST(RigctldScripted, MetersEveryFourthPollAndPreemption) {
  FakeRigctld fake;
  bool preempt_after_vfo = false;
  RigConfig config = rigctld_config_for(fake.port());
  // Holds references to the flag and the fake, both declared before the controller and so
  // outliving it.
  config.preempt = [&] { return preempt_after_vfo && fake.count("+\\get_vfo_info VFOA\n") > 0; };
  RigctldController rig(std::move(config));
  ASSERT_TRUE(rig.connect());
  auto now = Clock::now();
  // The calls are exactly one period apart, so each is due; the loop leaves `now` one period past
  // the fifth poll.
  for (int poll = 1; poll <= 5; ++poll) {
    rig.poll(now);
    now += 250ms;
  }
  EXPECT_EQ(fake.count("+l STRENGTH\n"), 1 + 2) << "the probe at connect, then polls 1 and 5";
  EXPECT_EQ(fake.count("+\\get_vfo_info VFOA\n"), 5);
  // This is 150 ms after the fifth poll, short of the 250 ms period.
  rig.poll(now - 100ms);
  EXPECT_EQ(fake.count("+\\get_vfo_info VFOA\n"), 5) << "not due yet";

  const int reads_before = fake.count("+t\n");
  // Five VFO reads are already counted, so preempt answers true from here on. The sixth VFO read
  // still goes out, which shows that pre-emption skips the rest of a poll and not its start.
  preempt_after_vfo = true;
  rig.poll(now + 300ms);
  EXPECT_EQ(fake.count("+\\get_vfo_info VFOA\n"), 6);
  EXPECT_EQ(fake.count("+t\n"), reads_before) << "pre-empted after the VFO read";
}

TEST(RigctldScripted, RefusedVfoReadDegradesUntilAGoodOne) {
  FakeRigctld fake;
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  auto now = Clock::now();
  rig.poll(now);
  ASSERT_TRUE(rig.state().frequency_hz.has_value());
  // A well-formed refusal: the connection is still in step, so the link is degraded, not
  // disconnected, but the old readings are dropped.
  fake.set("+\\get_vfo_info VFOA\n", "get_vfo_info: VFOA\nRPRT -5\n");
  rig.poll(now += 250ms);
  EXPECT_EQ(rig.link(), RigLinkState::degraded);
  EXPECT_EQ(rig.state().last_error, "the radio is not answering (Hamlib error -5)");
  EXPECT_FALSE(rig.state().frequency_hz.has_value());
  EXPECT_EQ(rig.describe(), "rigctld at 127.0.0.1:" + std::to_string(fake.port()) +
                                " — the radio is not answering (Hamlib error -5)");
  // This reply counts as good although its frequency is unusable. It restores the link and clears
  // the error, and the mode is kept.
  fake.set("+\\get_vfo_info VFOA\n", "get_vfo_info: VFOA\nFreq: 0\nMode: USB\nRPRT 0\n");
  rig.poll(now += 250ms);
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(rig.state().last_error, "");
  EXPECT_FALSE(rig.state().frequency_hz.has_value()) << "a Freq of 0 is not a reading";
  EXPECT_EQ(rig.state().mode, "USB");
}

TEST(RigctldScripted, UnreadablePttIsLearnedUnlessPossiblyKeyed) {
  for (bool keyed : {false, true}) {
    FakeRigctld fake;
    fake.set("+t\n", "get_ptt:\nRPRT -11\n");
    RigctldController rig(rigctld_config_for(fake.port()));
    // Has to come before connect, which is when the PTT probe is made.
    if (keyed) rig.assume_possibly_keyed();
    const auto start = Clock::now();
    ASSERT_TRUE(rig.connect());
    EXPECT_EQ(rig.can_read_ptt(), keyed) << keyed;
    // Three refused reads, spread over at least 500 ms, are needed before read-back is given up. A
    // rig that may be keyed is not probed at all and keeps its read-back, so a refusal cannot take
    // away the means to check a release.
    EXPECT_EQ(fake.count("+t\n"), keyed ? 0 : 3);
    if (!keyed) {
      EXPECT_GE(Clock::now() - start, 500ms);
    }
  }
}

TEST(RigctldScripted, StopFlagAndVfoMode) {
  FakeRigctld fake;
  RigConfig config = rigctld_config_for(fake.port());
  // The flag is already set before connect, which must then fail without opening a socket.
  config.stop = std::make_shared<std::atomic<bool>>(true);
  RigctldController stopped(config);
  EXPECT_FALSE(stopped.connect());
  EXPECT_EQ(stopped.link(), RigLinkState::disconnected);
  EXPECT_EQ(fake.connections(), 0);
  EXPECT_TRUE(stopped.connect_for_release()) << "a release still gets through";
  EXPECT_EQ(stopped.link(), RigLinkState::connected);

  FakeRigctld vfo;
  // Differs from the usual "ChkVFO: 0" in case and in having no colon, and must be recognised all
  // the same.
  vfo.set("+\\chk_vfo\n", "CHKVFO 1\n");
  RigctldController rig(rigctld_config_for(vfo.port()));
  // Connect reports success, as rigctld is there and answers; the degraded link is what keeps
  // commands from going out.
  EXPECT_TRUE(rig.connect());
  EXPECT_EQ(rig.link(), RigLinkState::degraded);
  EXPECT_EQ(rig.state().last_error,
            "rigctld is running in -o/--vfo mode, which Tandrel does not drive. Restart rigctld without -o.");
  const auto sent = vfo.requests().size();
  rig.poll(Clock::now());
  EXPECT_FALSE(rig.set_ptt(true));
  EXPECT_FALSE(rig.set_frequency(7e6));
  EXPECT_FALSE(rig.can_read_ptt());
  EXPECT_EQ(vfo.requests().size(), sent) << "nothing is driven in VFO mode";

  // Port 0 in the configuration stands for rigctld's usual port 4532.
  RigctldController default_port(rigctld_config_for(0));
  EXPECT_EQ(default_port.describe(), "rigctld at 127.0.0.1:4532 — not connected");
  RigctldController slow(rigctld_config_for(0, 100ms));
  (void)slow;
}

TEST(RigctldScripted, ReconnectWaitsForTheBackoffAndNotWhileTransmitting) {
  // Nothing listens on this port, so connecting is refused at once instead of timing out.
  const std::uint16_t closed = test::free_port();
  RigctldController absent(rigctld_config_for(closed));
  EXPECT_FALSE(absent.connect());
  // What the operator reads: where, and that nothing listens there.
  const std::string at = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(absent.state().last_error, "cannot reach rigctld at " + at + " — connection to " + at + " refused");
  EXPECT_EQ(absent.describe(), "rigctld at 127.0.0.1:" + std::to_string(closed) + " — not connected");

  FakeRigctld fake;
  // An echo of the wrong command is a handy way to make the controller drop a working connection.
  fake.set("+F 1\n", "set_mode: 1\nRPRT 0\n");
  RigctldController rig(rigctld_config_for(fake.port()));
  ASSERT_TRUE(rig.connect());
  // Taken before the failure, so failed_at + 900 ms is sure to fall short of the 1 s wait, while
  // 1100 ms leaves the failing call 100 ms.
  const auto failed_at = Clock::now();
  EXPECT_FALSE(rig.set_frequency(1));  // a transport failure: the first retry waits 1 s
  EXPECT_EQ(rig.link(), RigLinkState::disconnected);
  rig.poll(failed_at + 900ms);
  EXPECT_EQ(fake.connections(), 1);
  rig.set_transmitting(true);
  // The retry is long overdue here, so only the transmitting flag can be holding it back.
  rig.poll(failed_at + 60s);
  EXPECT_EQ(fake.connections(), 1) << "no reconnect while transmitting";
  rig.set_transmitting(false);
  rig.poll(failed_at + 1100ms);
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_EQ(fake.connections(), 2);
}

// A connection rigctld closes during the connect (it does so now and then
// to one it has just accepted) is opened once more at once, and the
// back-off stands as if only the second had been made; one it leaves
// unanswered is not.
TEST(RigctldScripted, ALinkClosedWhileConnectingIsOpenedOnceMoreAtOnce) {
  struct Case {
    const char* name;
    const char* closed_at;
    int closes;
    bool connected;
    int connections;
  };
  // Each case ends with two connections, the first and its immediate repeat. 100 closes are more
  // than the test can use up, so the last case fails both times.
  const Case cases[] = {
      {"closed before the first answer", "+\\chk_vfo\n", 1, true, 2},
      {"closed after the first answer", "+\\dump_state\n", 1, true, 2},
      {"closed at the PTT probe", "+t\n", 1, true, 2},
      {"closed every time", "+\\chk_vfo\n", 100, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRigctld fake;
    fake.close_on(c.closed_at, c.closes);
    RigctldController rig(rigctld_config_for(fake.port()));
    EXPECT_EQ(rig.connect(), c.connected) << rig.state().last_error;
    EXPECT_EQ(fake.connections(), c.connections);
    if (c.connected) {
      EXPECT_EQ(rig.link(), RigLinkState::connected);
      EXPECT_EQ(rig.state().last_error, "");
      // The repeated connect must have gone through the PTT probe as well, even when that was
      // where the first one broke.
      EXPECT_EQ(rig.read_ptt(), false);
      fake.set("+F 1\n", "set_mode: 1\nRPRT 0\n");
      EXPECT_FALSE(rig.set_frequency(1));  // a transport failure
    }
    // The next attempt waits the first back-off, 1 s.
    const auto failed_at = Clock::now();
    // Compared with a fresh count, since the cases reach this point over different paths. The wait
    // must be the first step of 1 s, not a doubled one, although two connections were opened.
    const int before = fake.connections();
    rig.poll(failed_at + 900ms);
    EXPECT_EQ(fake.connections(), before);
    rig.poll(failed_at + 1100ms);
    // More than, not one more: where the peer still closes every connection, a single poll can
    // open two.
    EXPECT_GT(fake.connections(), before);
  }
  FakeRigctld silent;
  silent.set("+\\chk_vfo\n", "");
  RigctldController rig(rigctld_config_for(silent.port()));
  EXPECT_FALSE(rig.connect());
  EXPECT_EQ(rig.state().last_error, "rigctld did not answer chk_vfo");
  EXPECT_EQ(silent.connections(), 1) << "a silent rigctld waits for the back-off";
}

// ---- Real rigctld ----------------------------------------------------------

class RealRigctld : public ::testing::Test {
 protected:
  // Runs Hamlib's dummy rig, model 1, on a free local port. with_ptt adds "-P RIG"; without it the
  // dummy gives no PTT reading, which one test relies on.
  void start(bool with_ptt, std::vector<std::string> extra = {}) {
    if (!test::program_exists("rigctld")) GTEST_SKIP() << "rigctld (Hamlib) is not installed";
    port_ = test::free_port();
    std::vector<std::string> argv = {"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", std::to_string(port_)};
    if (with_ptt) argv.insert(argv.end(), {"-P", "RIG"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    peer_ = std::make_unique<test::PeerProcess>(argv, port_);
    ASSERT_TRUE(peer_->wait_ready(3000ms)) << "rigctld did not start";
  }
  // rigctld sometimes drops a connection opened right after another closed.
  static bool connect_once_more(RigController& rig) {
    if (rig.connect()) return true;
    std::this_thread::sleep_for(150ms);
    return rig.connect();
  }
  // Kept apart from the process so that a second rigctld can take over the same port.
  std::uint16_t port_ = 0;
  // Resetting this ends the process, and the fixture does so after each test.
  std::unique_ptr<test::PeerProcess> peer_;
};

TEST_F(RealRigctld, ReadsSetsAndKeysTheDummyRig) {
  start(true);
  RigctldController rig(rigctld_config_for(port_));
  ASSERT_TRUE(connect_once_more(rig)) << rig.state().last_error;
  EXPECT_EQ(rig.link(), RigLinkState::connected);
  EXPECT_FALSE(rig.state().rig_name.empty());
  EXPECT_TRUE(rig.can_read_ptt());
  EXPECT_TRUE(rig.capabilities().can_read_signal);
  EXPECT_TRUE(rig.capabilities().can_set_power);

  auto now = Clock::now();
  rig.poll(now);
  // Has to be an assertion: the next line dereferences the optional.
  ASSERT_TRUE(rig.state().frequency_hz.has_value()) << rig.state().last_error;
  EXPECT_GT(*rig.state().frequency_hz, 0.0);
  EXPECT_TRUE(rig.state().mode.has_value());
  EXPECT_TRUE(rig.state().passband_hz.has_value());
  EXPECT_EQ(rig.state().ptt, false);
  EXPECT_TRUE(rig.state().signal_db.has_value()) << "STRENGTH answers with its value on its own line";
  EXPECT_TRUE(rig.state().power_fraction.has_value());

  ASSERT_TRUE(rig.set_frequency(14070000.0)) << rig.state().last_error;
  ASSERT_TRUE(rig.set_mode("PKTUSB", 2400)) << rig.state().last_error;
  ASSERT_TRUE(rig.set_power_fraction(0.5)) << rig.state().last_error;

  ASSERT_TRUE(rig.set_ptt(true)) << rig.state().last_error;
  EXPECT_EQ(rig.read_ptt(), true);
  ASSERT_TRUE(rig.set_ptt(false)) << rig.state().last_error;
  EXPECT_EQ(rig.read_ptt(), false);

  // The answer cache lasts one poll period; read back after it.
  std::this_thread::sleep_for(300ms);
  // Steps of 300 ms exceed the 250 ms period, so each of these polls is due although no real time
  // passes between them.
  for (int i = 0; i < 4; ++i) rig.poll(now += 300ms);
  rig.poll(Clock::now() + 10s);  // the fifth poll reads the meters again
  EXPECT_EQ(rig.state().frequency_hz, 14070000.0);
  EXPECT_EQ(rig.state().mode, "PKTUSB");
  EXPECT_EQ(rig.state().passband_hz, 2400);
  ASSERT_TRUE(rig.state().power_fraction.has_value());
  // Power travels as decimal text and through the rig's own number format, so it is compared with
  // a tolerance.
  EXPECT_NEAR(*rig.state().power_fraction, 0.5, 0.01);
  EXPECT_EQ(rig.link(), RigLinkState::connected) << rig.state().last_error;
}

TEST_F(RealRigctld, WithoutPttTypeTheReadingIsUnavailable) {
  start(false);
  RigctldController rig(rigctld_config_for(port_));
  ASSERT_TRUE(connect_once_more(rig)) << rig.state().last_error;
  // Connect itself learns that the reading is missing, so no poll is needed first.
  EXPECT_FALSE(rig.can_read_ptt());
  EXPECT_FALSE(rig.read_ptt().has_value());
}

TEST_F(RealRigctld, VfoModeIsRecognisedAndNotDriven) {
  start(true, {"-o"});
  RigctldController rig(rigctld_config_for(port_));
  ASSERT_TRUE(connect_once_more(rig)) << rig.state().last_error;
  EXPECT_EQ(rig.link(), RigLinkState::degraded);
  EXPECT_FALSE(rig.set_ptt(true));
}

// rigctld killed and started again on its port, as an operator does after
// a USB cable came loose: the poll that finds it gone says so, and a poll
// after the back-off is connected again and reads the rig.
TEST_F(RealRigctld, ARigctldStartedAgainIsReadAgainAfterTheBackoff) {
  start(true);
  RigctldController rig(rigctld_config_for(port_));
  ASSERT_TRUE(connect_once_more(rig)) << rig.state().last_error;
  // Marks the first process: the value is lost with it, so a different frequency later can only
  // come from the new one.
  ASSERT_TRUE(rig.set_frequency(7074000.0)) << rig.state().last_error;
  peer_.reset();
  auto now = Clock::now();
  // Simulated time moves up to 6 s, but the loop stops at the first poll that notices the loss,
  // before a reconnect is tried.
  for (int i = 0; i < 20 && rig.link() != RigLinkState::disconnected; ++i) rig.poll(now += 300ms);
  ASSERT_EQ(rig.link(), RigLinkState::disconnected);
  EXPECT_FALSE(rig.state().last_error.empty());
  EXPECT_FALSE(rig.state().frequency_hz.has_value()) << "no reading of a rig that is gone";
  peer_ = test::start_dummy_rigctld(port_);
  ASSERT_TRUE(peer_->wait_ready(3000ms)) << "rigctld did not start again";
  // The dummy rig starts again at its own frequency: a reading of it is new.
  for (int i = 0; i < 40 && !(rig.link() == RigLinkState::connected && rig.state().frequency_hz &&
                              *rig.state().frequency_hz != 7074000.0);
       ++i) {
    // Two clocks are at work: 50 ms of real time lets the new process settle, and the 1 s step
    // given to poll carries it over the back-offs. Forty rounds bound the wait.
    std::this_thread::sleep_for(50ms);
    rig.poll(now += 1s);
  }
  EXPECT_EQ(rig.link(), RigLinkState::connected) << rig.state().last_error;
  ASSERT_TRUE(rig.state().frequency_hz.has_value()) << rig.state().last_error;
  EXPECT_NE(*rig.state().frequency_hz, 7074000.0);
  EXPECT_EQ(rig.state().last_error, "");
  ASSERT_TRUE(rig.set_frequency(14070000.0)) << rig.state().last_error;
}

// A process that crashes with the transmitter keyed over CAT releases it:
// the crash handler sends the prepared PTT-off to rigctld before dying.
TEST_F(RealRigctld, CrashingProcessReleasesCatPtt) {
  start(true);
  // keyed_pipe carries the child's report that it has keyed; go_pipe holds the child until the
  // parent is watching.
  int keyed_pipe[2], go_pipe[2];
  ASSERT_EQ(::pipe(keyed_pipe), 0);
  ASSERT_EQ(::pipe(go_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed before the rig is keyed, so no crash from then on goes without the handler.
    ptt_panic::install_crash_handlers();
    RigctldController rig(rigctld_config_for(port_));
    char status = 'x';
    // The comma expression retries the connect once after a pause. The CAT release is registered
    // before set_ptt, so there is no moment in which the rig is keyed and the handler has nothing
    // to send.
    if ((rig.connect() || (std::this_thread::sleep_for(150ms), rig.connect())) &&
        ptt_panic::register_cat(ptt_panic::CatProtocol::rigctld, "127.0.0.1", port_) != 0 && rig.set_ptt(true)) {
      status = 'k';
    }
    (void)!::write(keyed_pipe[1], &status, 1);
    // Blocks until the parent has taken its reading of the keyed rig; crashing sooner would leave
    // nothing to compare with.
    char go = 0;
    (void)!::read(go_pipe[0], &go, 1);
    ::raise(SIGSEGV);
    ::_exit(3);
  }
  char status = 0;
  // Returns even if keying failed, as the child then writes 'x'.
  ASSERT_EQ(::read(keyed_pipe[0], &status, 1), 1);
  // A second client of the same rigctld: it sees the rig's state from outside the dying process.
  RigctldController watcher(rigctld_config_for(port_));
  const bool watching = connect_once_more(watcher);
  const std::optional<bool> before = watching ? watcher.read_ptt() : std::nullopt;

  // Taken before the go-ahead is written, so the measured time also covers waking the child and
  // can only overstate the delay.
  const auto crash_at = Clock::now();
  (void)!::write(go_pipe[1], "g", 1);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  std::optional<bool> after;
  while (watching && Clock::now() - crash_at < 2000ms) {
    after = watcher.read_ptt();
    // An empty reading is not equal to false, so a failed read keeps the loop going and is not
    // mistaken for a release.
    if (after == false) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto released_after = Clock::now() - crash_at;
  // The checks wait until the child is reaped and the pipes are closed, as a failed assertion
  // returns from the test at once.
  for (int fd : {keyed_pipe[0], keyed_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);

  ASSERT_EQ(status, 'k') << "the child could not key through rigctld";
  ASSERT_TRUE(watching) << watcher.state().last_error;
  EXPECT_EQ(before, true) << "keyed before the crash";
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGSEGV) << "the process still dies of its signal";
  EXPECT_EQ(after, false);
  EXPECT_LT(released_after, 500ms);
  RecordProperty("released_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(released_after).count()));
}

}  // namespace
}  // namespace tandrel
