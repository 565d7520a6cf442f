/*
 * Checks, with tables of plain numbers, how directed commands map to AX1200 routes and station
 * actions, how received actions map back to commands, and when an action may be offered to the
 * user. The functions under test take all their input as arguments, so the rows are independent
 * and their order does not matter. Commands and actions are numbered differently, and the reverse
 * mapping is not one to one, so the tables must be changed together when a command is added.
 */
#include "core/runtimes/station_action_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel::engine {
namespace {

using R = Ax1200CommandRoute;
using A = Tdn2StationAction;

// Turns any number into a command, so the tables can include values such as -3 and 40 and pin what
// happens to them.
DirectedCommand cmd(int v) { return static_cast<DirectedCommand>(v); }

TEST(StationActionMapping, EveryCommand) {
  struct Case {
    int command;
    R route;
    A action;
    bool needs_actions;
    // Empty when there is nothing to explain. The speed and file transfer routes carry a reason
    // too, not just the unavailable one.
    std::string_view unavailable;
  };
  const std::string_view speed =
      "AX1200 runs at a fixed 1200 baud; Live and Verified are delivery policies rather than modem speeds.";
  const std::string_view none = "This action has no AX1200 equivalent.";
  const std::string_view file = "AX1200 sends this through its own file transfer.";
  // The mapping is compared as a whole, so rows that lead to no station action still need the
  // action field to be signal_report. needs_actions is true exactly where the route is
  // station_action.
  const Case cases[] = {
      {0, R::plain, A::signal_report, false, ""},
      {1, R::station_action, A::signal_report, true, ""},
      {2, R::station_action, A::repeat, true, ""},
      {3, R::station_action, A::delayed_repeat, true, ""},
      {4, R::station_action, A::qth, true, ""},
      {5, R::station_action, A::qtc, true, ""},
      {6, R::station_action, A::alert, true, ""},
      {7, R::unavailable, A::signal_report, false, none},
      {8, R::relay, A::signal_report, false, ""},
      {9, R::station_action, A::mailbox_write, true, ""},
      {10, R::station_action, A::mailbox_read, true, ""},
      {11, R::unavailable, A::signal_report, false, none},
      {12, R::station_action, A::software, true, ""},
      {13, R::unavailable, A::signal_report, false, none},
      {14, R::station_action, A::heard_list, true, ""},
      {15, R::speed, A::signal_report, false, speed},
      {16, R::speed, A::signal_report, false, speed},
      {17, R::station_action, A::wake, true, ""},
      {18, R::file_transfer, A::signal_report, false, file},
      {19, R::unavailable, A::signal_report, false, none},
      {-3, R::unavailable, A::signal_report, false, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ax1200_mapping_for_command(cmd(c.command)), (Ax1200CommandMapping{c.route, c.action})) << c.command;
    EXPECT_EQ(ax1200_command_needs_station_actions(cmd(c.command)), c.needs_actions) << c.command;
    EXPECT_EQ(ax1200_command_unavailable_reason(cmd(c.command)), c.unavailable) << c.command;
  }
}

TEST(StationActionMapping, ReceivedActionsAreFiled) {
  // Indexed by action number, holding the command number, with -1 for no command. Action 6 gives
  // command 14, for example. Actions 11 to 13 share command 10, and actions 2 and 14 share command
  // 2.
  const int expected[] = {-1, 1, 2, 3, 4, 5, 14, 12, 17, 6, 9, 10, 10, 10, 2, -1};
  for (int action = 0; action <= 15; ++action) {
    const auto command = ax1200_command_for_action(static_cast<A>(action));
    if (expected[action] < 0) {
      EXPECT_FALSE(command) << action;
    } else {
      ASSERT_TRUE(command) << action;
      EXPECT_EQ(static_cast<int>(*command), expected[action]) << action;
    }
  }
}

TEST(StationActionMapping, Offers) {
  struct Case {
    int command;
    bool profile, to_station;
    // No value means the station's capabilities are unknown, which does not block the offer.
    std::optional<std::uint32_t> caps;
    bool available;
    std::string_view reason;
    // Set when the refusal is due to the other station's capabilities, not to the command, the
    // profile or a missing target.
    bool peer;
  };
  // The last three rows turn on bit 12 of the capabilities: unknown and 0x1000 are offered, while
  // 0x0FFF has all the lower bits set but not that one and is refused.
  const Case cases[] = {
      {0, true, true, std::nullopt, false, "This is not a station action.", false},
      {8, true, true, std::nullopt, false, "This is not a station action.", false},
      {15, true, true, std::nullopt, false,
       "AX1200 runs at a fixed 1200 baud; Live and Verified are delivery policies rather than modem speeds.", false},
      {7, true, true, std::nullopt, false, "This action has no AX1200 equivalent.", false},
      {18, true, true, std::nullopt, false, "AX1200 sends this through its own file transfer.", false},
      {40, true, true, std::nullopt, false, "This action has no AX1200 equivalent.", false},
      {-1, true, true, std::nullopt, false, "This action has no AX1200 equivalent.", false},
      {1, false, true, std::nullopt, false,
       "Station actions are off on the APRS coexistence profile \xE2\x80\x94 a shared APRS channel must not carry "
       "them. Switch to the dedicated profile.",
       false},
      {14, true, false, 0x1000u, false, "Station actions are directed; pick a station.", false},
      {12, true, true, std::nullopt, true, "", false},
      {12, true, true, 0x1000u, true, "", false},
      {12, true, true, 0x0FFFu, false, "This station doesn't answer station actions.", true},
  };
  for (const auto& c : cases) {
    const auto offer = ax1200_action_offer(cmd(c.command), c.profile, c.to_station, c.caps);
    EXPECT_EQ(offer.available, c.available) << c.command;
    EXPECT_EQ(offer.reason, c.reason) << c.command;
    EXPECT_EQ(offer.peer_cannot_answer, c.peer) << c.command;
  }
}

}  // namespace
}  // namespace tandrel::engine
