/*
 * Tests the VOX and serial push-to-talk controllers and the serial-port helpers beside them.
 * Serial cases either pass a driver callback, which gets the wanted line level and returns whether
 * it was taken, or pass none and let the controller open a pseudo-terminal or a missing path. The
 * rule behind them is that a release counts only when the line write succeeded; a keyed controller
 * otherwise stays keyed and in doubt until recovery works or the operator confirms.
 */
#include "core/rig/ptt_controller.h"

#include "core/audio/output_drain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using Options = SerialPttController::Options;

// VOX has no line to write, so a release succeeds for all four reasons, and also when nothing was
// keyed.
TEST(VoxPttController, KeysAndReleasesForEveryReasonWithoutDoubt) {
  for (auto reason : {UnkeyReason::normal_end, UnkeyReason::transmitters_stopped, UnkeyReason::radio_stopped,
                      UnkeyReason::watchdog_or_fault}) {
    VoxPttController vox;
    EXPECT_TRUE(vox.unkey(reason)) << "never keyed";
    EXPECT_TRUE(vox.key());
    EXPECT_TRUE(vox.keyed());
    EXPECT_TRUE(vox.unkey(reason));
    EXPECT_FALSE(vox.keyed());
  }
  VoxPttController vox;
  vox.key();
  EXPECT_TRUE(vox.recover());
  EXPECT_FALSE(vox.keyed());
  EXPECT_FALSE(vox.line_state_unknown());
  EXPECT_FALSE(vox.key_failed());
  EXPECT_EQ(vox.last_error(), "");
  EXPECT_EQ(vox.describe(), "VOX (radio keys on audio)");
}

TEST(SerialPttController, RefusesConfigurationsThatCannotKey) {
  struct Case {
    Options options;
    std::string error;
  };
  // The options are port, RTS, DTR and invert, in that order. The second case lacks both a port
  // and a line, and the port is reported.
  const std::vector<Case> cases = {
      {Options{"", true, false, false}, "no serial port configured"},
      {Options{"", false, false, false}, "no serial port configured"},
      {Options{"ttyUSB9", false, false, true}, "neither RTS nor DTR selected — nothing would key"},
  };
  for (const auto& c : cases) {
    int driver_calls = 0;
    SerialPttController ptt(c.options, [&](bool) {
      ++driver_calls;
      return true;
    });
    EXPECT_FALSE(ptt.available());
    EXPECT_EQ(ptt.last_error(), c.error);
    EXPECT_EQ(ptt.describe(), "Serial PTT (unavailable)");
    EXPECT_FALSE(ptt.key());
    EXPECT_FALSE(ptt.keyed());
  }
}

TEST(SerialPttController, DrivesKeyedAndReleasedLevelsThroughTheDriver) {
  struct Case {
    bool invert;
    bool keyed_level;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    // Must outlive the controller in the block below, whose destructor records one more level
    // here.
    std::vector<bool> levels;
    {
      SerialPttController ptt({"COM3", true, false, c.invert}, [&](bool level) {
        levels.push_back(level);
        return true;
      });
      ASSERT_TRUE(ptt.available());
      ASSERT_EQ(levels, std::vector<bool>{!c.keyed_level}) << "opening releases the line";
      EXPECT_TRUE(ptt.key());
      EXPECT_TRUE(ptt.key()) << "a second key does not touch the line";
      EXPECT_TRUE(ptt.keyed());
      EXPECT_TRUE(ptt.unkey(UnkeyReason::normal_end));
      EXPECT_FALSE(ptt.keyed());
      EXPECT_EQ(ptt.describe(), c.invert ? "Serial RTS on COM3 (inverted)" : "Serial RTS on COM3");
    }
    // open, key, release, and the release at destruction
    EXPECT_EQ(levels, (std::vector<bool>{!c.keyed_level, c.keyed_level, !c.keyed_level, !c.keyed_level}));
  }
}

TEST(SerialPttController, KeyingIsRecordedInTheTransmitPathTrace) {
  auto& trace = platform::tx_path_trace();
  trace.set_enabled(true);
  {
    SerialPttController ptt({"COM4", false, true, false}, [](bool) { return true; });
    ptt.key();
    // A repeated key leaves the line alone but still records a request and a completion.
    ptt.key();
    ptt.unkey(UnkeyReason::radio_stopped);
  }
  // Taken after the block, so the destructor's release has already happened; the single unkey
  // request counted below shows that it is not traced as one.
  const std::string lines = trace.snapshot().json_lines;
  trace.set_enabled(false);
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto p = lines.find(needle); p != std::string::npos; p = lines.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\"ptt_key_request\""), 2);
  EXPECT_EQ(count("\"ptt_key_complete\""), 2);
  EXPECT_EQ(count("\"ptt_unkey_request\""), 1);
  EXPECT_EQ(count("\"ptt_unkey_complete\""), 1);
  EXPECT_NE(lines.find("\"already_keyed\":true"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"line_write_ok\":true"), std::string::npos) << lines;
}

// Levels are RTS, then DTR, in the released state. Inversion raises only selected lines: with RTS
// alone, RTS is high and DTR stays low.
TEST(SerialPttController, OpenLineLevelsAndDescriptions) {
  struct Case {
    Options options;
    std::pair<bool, bool> levels;
    std::string description;
  };
  const std::vector<Case> cases = {
      {Options{"COM3", true, false, true}, {true, false}, "Serial RTS on COM3 (inverted)"},
      {Options{"COM3", false, true, false}, {false, false}, "Serial DTR on COM3"},
      {Options{"COM3", true, true, true}, {true, true}, "Serial RTS+DTR on COM3 (inverted)"},
      {Options{"COM3", true, true, false}, {false, false}, "Serial RTS+DTR on COM3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SerialPttController::open_line_levels(c.options), c.levels) << c.description;
    SerialPttController ptt(c.options, [](bool) { return true; });
    EXPECT_EQ(ptt.describe(), c.description);
  }
}

TEST(SerialPttController, RefusedReleaseLeavesTheLineInDoubtUntilRecovered) {
  // Both drivers read this flag by reference, so flipping it makes the line accept or refuse
  // writes mid-test.
  bool accept = false;
  SerialPttController refused_at_open({"COM7", true, false, false}, [&](bool) { return accept; });
  EXPECT_FALSE(refused_at_open.available());
  EXPECT_EQ(refused_at_open.last_error(),
            "the PTT line driver refused to drive COM7 low — the line may still be keying a transmitter");

  accept = true;
  SerialPttController ptt({"COM7", true, false, false}, [&](bool) { return accept; });
  ASSERT_TRUE(ptt.key());
  accept = false;
  // After a failed write the real level is unknown. Reporting a release could hide a transmitter
  // still on the air, so keyed stays true and the doubt flag is raised.
  EXPECT_FALSE(ptt.unkey(UnkeyReason::watchdog_or_fault));
  EXPECT_TRUE(ptt.line_state_unknown());
  EXPECT_TRUE(ptt.keyed()) << "a release that failed keeps the keyed flag";
  EXPECT_EQ(ptt.last_error(), "the PTT line driver refused to drive COM7 low");
  // Recovery tries the release again and may be repeated; it clears the flags once the write
  // succeeds.
  EXPECT_FALSE(ptt.recover()) << "a driver that still refuses";
  accept = true;
  EXPECT_TRUE(ptt.recover());
  EXPECT_FALSE(ptt.line_state_unknown());
  EXPECT_FALSE(ptt.keyed());
  EXPECT_EQ(ptt.last_error(), "");

  ASSERT_TRUE(ptt.key());
  accept = false;
  EXPECT_FALSE(ptt.unkey(UnkeyReason::normal_end));
  // The driver still refuses here, so the operator's word stands in for a successful write.
  ptt.operator_confirm_released();
  EXPECT_FALSE(ptt.line_state_unknown());
  EXPECT_FALSE(ptt.keyed());
}

// A pseudo-terminal is a real tty device without modem-control lines.
struct Pty {
  // Both ends stay open for the object's life; closing the master would hang up the terminal the
  // controller opens by name.
  int master = -1;
  int slave = -1;
  std::string name;
  // If openpty fails, the name stays empty, which the tests check before going on.
  Pty() {
    char buffer[128] = {};
    if (::openpty(&master, &slave, buffer, nullptr, nullptr) == 0) name = buffer;
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

TEST(SerialPttController, DeviceWithoutModemLinesIsUnavailableWithTheReason) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  // With no driver passed, the controller works on the device itself. The pseudo-terminal opens
  // but cannot set RTS or DTR, so the reason names the write, not the open.
  SerialPttController ptt({pty.name, true, true, false});
  EXPECT_FALSE(ptt.available());
  EXPECT_EQ(ptt.last_error(),
            "the modem-control line write failed on " + pty.name + " — the line may still be keying a transmitter");
  EXPECT_FALSE(ptt.key());
  // The port is open, so a release is attempted and its failure is doubt.
  EXPECT_FALSE(ptt.unkey(UnkeyReason::radio_stopped));
  EXPECT_TRUE(ptt.line_state_unknown());
}

// The port never opened, so no line was driven and a failed release does not suggest a keyed
// transmitter. The doubt flag therefore stays down.
TEST(SerialPttController, MissingPortIsToldAndNeverKeyedReleaseIsNotDoubt) {
  SerialPttController ptt({"/dev/ttyKELDRIN-NONE", true, false, false});
  EXPECT_FALSE(ptt.available());
  EXPECT_EQ(ptt.last_error(),
            "/dev/ttyKELDRIN-NONE does not exist — the adapter may be unplugged, or on a different port number than "
            "it was last time");
  EXPECT_FALSE(ptt.unkey(UnkeyReason::normal_end));
  EXPECT_FALSE(ptt.line_state_unknown());
  EXPECT_FALSE(ptt.recover());
  EXPECT_NE(ptt.last_error().find(" - the PTT line's state is unknown until it can be reopened"), std::string::npos);
}

TEST(SerialPttController, BusyPortIsRetriedForOneAndAHalfSeconds) {
  Pty pty;
  ASSERT_FALSE(pty.name.empty());
  int holder = ::open(pty.name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // An flock belongs to the open file description, so it also shuts out the controller's separate
  // open in this same process.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto start = std::chrono::steady_clock::now();
  // The constructor does the retrying, so timing it measures the wait; the holder is closed only
  // afterwards.
  SerialPttController ptt({pty.name, true, false, false});
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(holder);
  EXPECT_FALSE(ptt.available());
  EXPECT_EQ(ptt.last_error(), pty.name +
                                  " is already open in another program (or a previous run of this one that has not "
                                  "finished closing) — still busy after 1500 ms of waiting for it to be released");
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(SerialPortNames, NaturalOrderWithoutEmptiesOrDuplicates) {
  // Numbers compare by value; plain string order would put COM10 before COM2.
  EXPECT_EQ(sort_serial_port_names({"COM10", "COM2", "", "COM1", "COM2"}),
            (std::vector<std::string>{"COM1", "COM2", "COM10"}));
  // The trailing number decides before the name: PORT has none and comes first, COM01, COM1 and
  // ZZ1 share 1 and follow name order, and AA2 comes last. COM01 and COM1 are not duplicates.
  EXPECT_EQ(sort_serial_port_names({"AA2", "ZZ1", "COM1", "COM01", "PORT"}),
            (std::vector<std::string>{"PORT", "COM01", "COM1", "ZZ1", "AA2"}));
  EXPECT_EQ(sort_serial_port_names({"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB0"}),
            (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
  for (const auto& name : list_serial_ports()) EXPECT_TRUE(name.starts_with("/dev/")) << name;
}

TEST(DescribeOpenFailure, NamesThePortAndWhatToDo) {
  EXPECT_EQ(describe_open_failure(EIO, "/dev/ttyUSB0"),
            "/dev/ttyUSB0 is present but the driver refused it, which usually means the adapter was unplugged while "
            "open");
  // EACCES is 13 on Linux. rfind at position 0 tests for a prefix, leaving the wording after the
  // number unchecked.
  EXPECT_EQ(describe_open_failure(EACCES, "/dev/ttyS1").rfind("cannot open /dev/ttyS1 (system error 13", 0), 0u);
}

}  // namespace
}  // namespace tandrel
