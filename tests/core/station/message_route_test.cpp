/*
 * Checks the text form of a relay route and the mapping between directed commands and their
 * one-character triggers. wire joins hops with ';' and from_wire splits them, dropping empty
 * pieces. A command without a trigger gives a blank, and a blank reads back as Unknown.
 */
#include "core/station/message_route.h"
#include "core/station/protocol_triggers.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(MessageRoute, Wire) {
  struct Case {
    std::vector<std::string> hops;
    std::string wire;
  };
  // A leading empty hop vanishes but a middle one stays as ";;", which from_wire drops, so empty
  // hops do not survive a round trip.
  const Case cases[] = {
      {{}, ""}, {{"A", "B"}, "A;B"}, {{"", "A"}, "A"}, {{"A", "", "B"}, "A;;B"}, {{" a "}, " a "},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageRoute{c.hops}.wire(), c.wire);
}

TEST(MessageRoute, FromWire) {
  struct Case {
    std::string text;
    std::vector<std::string> hops;
  };
  const Case cases[] = {
      {"A;;B;", {"A", "B"}}, {";A;B", {"A", "B"}}, {"A;B", {"A", "B"}}, {"", {}},
      {";;;", {}},           {"a b;c", {"a b", "c"}}, {"solo", {"solo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageRoute::from_wire(c.text).hops, c.hops) << c.text;
}

TEST(DirectedCommand, Triggers) {
  for (int v : {0, 7, 11, 13, 19, -1}) {
    EXPECT_EQ(command_to_trigger(static_cast<DirectedCommand>(v)), ' ') << v;
  }
  EXPECT_EQ(command_to_trigger(DirectedCommand::Relay), ';');
  EXPECT_EQ(command_to_trigger(DirectedCommand::FileTransfer), '%');
  EXPECT_EQ(command_to_trigger(DirectedCommand::HeardList), '$');

  // 0xC3 is negative where char is signed, so a lookup must not index with it unconverted.
  for (char c : {' ', '=', '[', '-', 'A', '\0', '\x7f', static_cast<char>(0xC3)}) {
    EXPECT_EQ(trigger_to_command(c), DirectedCommand::Unknown) << static_cast<int>(c);
  }
  EXPECT_EQ(trigger_to_command('?'), DirectedCommand::SignalReport);
  for (int v = 1; v <= 18; ++v) {
    if (v == 7 || v == 11 || v == 13) continue;
    const auto command = static_cast<DirectedCommand>(v);
    EXPECT_EQ(trigger_to_command(command_to_trigger(command)), command) << v;
  }
}

}  // namespace
}  // namespace tandrel
