/*
 * Checks how mode names are classified, using tables of spellings, and what RigController itself
 * supplies when a subclass leaves the PTT read-back and release-connect methods alone.
 */
#include <gtest/gtest.h>

#include "core/rig/rig_controller.h"

namespace tandrel {
namespace {

// Case and separators (space, hyphen, underscore, dot) are ignored, then the whole name must
// match. "PKTUSBX" contains "PKTUSB" and is still rejected, so a substring search would not do.
TEST(RigModeNames, DataModesMatchTheWholeKey) {
  for (const char* mode : {"USB", "usb-d", "DATA-U", "pkt usb", "USB-DATA", "DIG U", "Data.U", "PKT", "Usb_D"}) {
    EXPECT_TRUE(looks_like_data_mode(mode)) << mode;
  }
  for (const char* mode : {"LSB", "LSB-D", "PKTL", "FM", "PKT-FM", "", "PKTUSBX", "DIGL", "PKTLSB", "usbx"}) {
    EXPECT_FALSE(looks_like_data_mode(mode)) << mode;
  }
}

TEST(RigModeNames, Families) {
  struct Case {
    const char* mode;
    RigModeFamily family;
  };
  // An unknown or empty name is unclassified, which is not the same as not_fm. The ending FM does
  // not settle it: "WFM" and "PKTFM" are fm, "C4FM" is not.
  const Case cases[] = {
      {"", RigModeFamily::unclassified},    {"C4FM", RigModeFamily::unclassified},
      {"FM-N", RigModeFamily::fm},          {"am fm", RigModeFamily::fm},
      {"PKTFM", RigModeFamily::fm},         {"WFM", RigModeFamily::fm},
      {"USB", RigModeFamily::not_fm},       {"CW-R", RigModeFamily::not_fm},
      {"rtty", RigModeFamily::not_fm},      {"Data-L", RigModeFamily::not_fm},
      {"DMR", RigModeFamily::unclassified}, {"D-STAR", RigModeFamily::unclassified},
      {"X", RigModeFamily::unclassified},   {"SPEC", RigModeFamily::unclassified},
  };
  for (const auto& c : cases) EXPECT_EQ(rig_mode_family(c.mode), c.family) << c.mode;
}

// The base defaults that controllers without PTT read-back rely on.
class MinimalRig final : public RigController {
 public:
  int connects = 0;
  // Succeeds on the first call only, so the test can see that connect_for_release passes on both
  // the call and its result.
  bool connect() override { return ++connects == 1; }
  void disconnect() override {}
  RigLinkState link() const override { return state_.link; }
  const RigCapabilities& capabilities() const override { return caps_; }
  const RigState& state() const override { return state_; }
  void poll(std::chrono::steady_clock::time_point) override {}
  void set_transmitting(bool) override {}
  bool set_ptt(bool) override { return true; }
  bool set_frequency(double) override { return true; }
  bool set_mode(std::string_view, int) override { return true; }
  bool set_power_fraction(double) override { return true; }
  std::string describe() const override { return "minimal"; }

 private:
  RigState state_;
  RigCapabilities caps_;
};

TEST(RigController, BaseDefaults) {
  MinimalRig rig;
  EXPECT_FALSE(rig.read_ptt().has_value());
  EXPECT_FALSE(rig.can_read_ptt());
  EXPECT_TRUE(rig.connect_for_release()) << "behaves exactly like connect";
  EXPECT_FALSE(rig.connect_for_release());
  EXPECT_EQ(rig.connects, 2);
  // Periods below 250 ms are raised to it: 100 becomes 250, while 250 and 900 pass unchanged.
  EXPECT_EQ(effective_poll_period(std::chrono::milliseconds(100)), std::chrono::milliseconds(250));
  EXPECT_EQ(effective_poll_period(std::chrono::milliseconds(250)), std::chrono::milliseconds(250));
  EXPECT_EQ(effective_poll_period(std::chrono::milliseconds(900)), std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace tandrel
