/*
 * Pins how stored settings, link kinds and AX.25 delivery states translate into the values the
 * rest of the program uses. The tables hold plain integers that are cast to the enums, so they
 * also reach values without a name and show what each function falls back to.
 */
#include "core/runtimes/radio_technology.h"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

using transport::ax25::Ax25DeliveryState;

// Casts without checking, so the tables can pass in values such as 7 or 9 that
// ax25_link_kind_from_setting would have turned into SoundCardModem.
Ax25LinkKind kind(int value) { return static_cast<Ax25LinkKind>(value); }

// A setting of 4 reads as the sound-card modem, which is available, yet the raw kind 4 is not. The
// fallback belongs to reading the setting, not to the availability check.
TEST(Ax25LinkKind, SettingsAndClientsOfEveryValue) {
  struct Case {
    int setting;
    Ax25LinkKind from_setting;
    KissClientKind client;
    bool available;
  };
  const Case cases[] = {
      {-1, Ax25LinkKind::SoundCardModem, KissClientKind::None, true},
      {0, Ax25LinkKind::SoundCardModem, KissClientKind::None, true},
      {1, Ax25LinkKind::BluetoothKiss, KissClientKind::BluetoothLe, true},
      {2, Ax25LinkKind::SerialKiss, KissClientKind::Serial, true},
      {3, Ax25LinkKind::NetworkKiss, KissClientKind::Tcp, true},
      {4, Ax25LinkKind::SoundCardModem, KissClientKind::None, false},
      {9, Ax25LinkKind::SoundCardModem, KissClientKind::None, false},
      {300, Ax25LinkKind::SoundCardModem, KissClientKind::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(ax25_link_kind_from_setting(c.setting), c.from_setting);
    // -1 and 300 are tested as settings only, and their last two columns are not read.
    if (c.setting >= 0 && c.setting <= 255) {
      EXPECT_EQ(kiss_client_for_link(kind(c.setting)), c.client);
      EXPECT_EQ(ax25_link_kind_available(kind(c.setting)), c.available);
    }
  }
  // Stops at 3 because other settings do not round-trip: 9 becomes SoundCardModem, which is
  // written back as 0.
  for (int v = 0; v <= 3; ++v) EXPECT_EQ(ax25_link_kind_to_setting(ax25_link_kind_from_setting(v)), v);
}

TEST(Ax25LinkKind, OnlyAx1200OverAKissTncNeedsNothingOfTheStation) {
  // Compares all six flags with v, so a mixed set of requirements fails whichever answer the row
  // expects.
  const auto all = [](const Ax25LinkRequirements& r, bool v) {
    return r.audio_devices == v && r.ptt_keying == v && r.transmit_level == v && r.channel_state == v &&
           r.signal_reports == v && r.on_air_confirmation == v;
  };
  struct Case {
    RadioTechnology technology;
    int link;
    bool needs;
  };
  const Case cases[] = {
      {RadioTechnology::Ax1200, 0, true},  {RadioTechnology::Ax1200, 1, false}, {RadioTechnology::Ax1200, 2, false},
      {RadioTechnology::Ax1200, 3, false}, {RadioTechnology::Ax1200, 7, true},  {RadioTechnology::Fsq, 2, true},
      {RadioTechnology::Hx48, 3, true},    {static_cast<RadioTechnology>(9), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.technology) << "/" << c.link);
    EXPECT_TRUE(all(ax25_link_requirements(c.technology, kind(c.link)), c.needs));
  }
}

// Values 6, 8 and 200 all end as failed, so a state with no counterpart is never shown as pending
// or delivered.
TEST(GenericDeliveryState, MapsEveryAx25State) {
  const std::pair<int, DeliveryState> cases[] = {
      {0, DeliveryState::queued},   {1, DeliveryState::waiting},          {2, DeliveryState::sent},
      {3, DeliveryState::partly_delivered}, {4, DeliveryState::delivered}, {5, DeliveryState::held},
      {6, DeliveryState::failed},   {7, DeliveryState::cancelled},        {8, DeliveryState::failed},
      {200, DeliveryState::failed},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(genericDeliveryState(static_cast<Ax25DeliveryState>(value)), expected) << value;
  }
}

}  // namespace
}  // namespace tandrel::desktop
