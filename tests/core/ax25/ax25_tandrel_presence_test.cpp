// Presence, groups and capability records between endpoints.

#include <gtest/gtest.h>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/tandrel_bench.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::seconds;

// The default bits are 0x0100 | 0x0040 | 0x0002. Most callers vary only the counter, which is what
// decides whether a changed record is announced.
CapabilityRecord record_with(std::uint16_t counter, std::uint16_t bits = 0x0142) {
  CapabilityRecord r;
  r.capabilities = bits;
  r.counter = counter;
  return r;
}

// Two of the five announcements are accepted, and exactly those two must reach B, each with its
// own observation.
TEST(Ax25TandrelPresence, AnnouncedAndHeardWithTheRecordHint) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  a.endpoint->set_capability_record(record_with(7));
  EXPECT_TRUE(a.endpoint->announce_presence("QRV on 145.050"));
  // 128 characters is the longest text accepted; the next line goes one over and is refused.
  EXPECT_TRUE(a.endpoint->announce_presence(std::string(128, 'p')));
  EXPECT_FALSE(a.endpoint->announce_presence(std::string(129, 'p')));
  // Control characters are refused at the sender, a line break and a tab alike.
  EXPECT_FALSE(a.endpoint->announce_presence("line\nbreak"));
  EXPECT_FALSE(a.endpoint->announce_presence("tab\there"));
  bench.run(seconds(5));
  ASSERT_EQ(b.inbound.size(), 2u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "QRV on 145.050");
  EXPECT_EQ(b.inbound[0].message_type, 11);
  EXPECT_EQ(b.inbound[0].destination, "allcall");
  // Taking the observations empties the list, so the second call at the end of the test finds
  // nothing.
  const auto observations = b.endpoint->take_capability_record_observations();
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[0].station, "q9aaa");
  EXPECT_EQ(observations[0].source, CapabilityRecordSource::presence);
  EXPECT_EQ(observations[0].heard_counter, 7);
  // Presence carries only the counter, 7 here, as a hint. The record itself is not in the packet,
  // so the observation has none.
  EXPECT_FALSE(observations[0].record.has_value());
  EXPECT_TRUE(b.endpoint->take_capability_record_observations().empty());
}

TEST(Ax25TandrelPresence, RefusedWhenDisabledBlockedOrMalformed) {
  TandrelBench bench;
  Ax25EndpointConfig quiet = station_config("Q9AAA", 1);
  quiet.presence_enabled = false;
  Station& a = bench.add("Q9AAA", quiet);
  EXPECT_FALSE(a.endpoint->announce_presence("hello"));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  b.endpoint->set_automatic_transmissions_blocked(true);
  EXPECT_FALSE(b.endpoint->announce_presence("hello"));
  // Only the refusal caused by the block is counted here, once.
  EXPECT_EQ(b.endpoint->extended_runtime_stats().automatic_charges_refused, 1u);
  // A held endpoint still announces: presence is asked for by the operator.
  b.endpoint->set_automatic_transmissions_blocked(false);
  b.endpoint->set_automatic_traffic_held(true);
  // An empty text is valid for presence.
  EXPECT_TRUE(b.endpoint->announce_presence(""));

  // The escape ends before the "t", which is no hex digit, so the string is eight bytes with one
  // control character in the middle. It is static so that the span in the packet stays valid.
  static const std::string bad = "bad\x01text";
  Tdn2PacketView p;
  p.type = Tdn2PacketType::presence;
  p.flags = kTdn2FlagGroup;
  p.session_id = 1;
  p.object_id = 2;
  p.group = "allcall";
  p.payload = span_of(bad);
  // A has presence switched off, yet still checks what it hears: the setting stops its own
  // announcements, not the decoding of others.
  a.link->hear(ui_frame_bytes("Q9XYZ", "APZTV1", tdn2_bytes(p)));
  bench.run(seconds(1));
  EXPECT_EQ(a.monitor_count("TDN2 presence carried invalid text"), 1u);
  EXPECT_EQ(a.endpoint->extended_runtime_stats().malformed_packets_refused, 1u);
  // Checks the source instead of an empty inbox, because B's valid presence may have arrived in
  // the same second.
  for (const auto& m : a.inbound) EXPECT_NE(m.source, "q9xyz");
}

TEST(Ax25TandrelPresence, SubscribedGroupsAreLowerCased) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  // Subscribed in mixed case and addressed in lower case, so delivery depends on the names being
  // folded.
  b.endpoint->set_subscribed_groups({"#MixedNet"});
  OutboundMessage g = chat_message("#mixednet", "to the group");
  g.delivery = ServiceKind::group_message;
  ASSERT_EQ(a.endpoint->submit_outbound(g), TransportTransmitResult::accepted);
  bench.run(seconds(2));
  ASSERT_EQ(b.inbound.size(), 1u);
  // The new set replaces the old one, so an empty set ends the subscription. The second message is
  // still heard and logged, but the inbox stays at one.
  b.endpoint->set_subscribed_groups({});
  ASSERT_EQ(a.endpoint->submit_outbound(g), TransportTransmitResult::accepted);
  bench.run(seconds(2));
  EXPECT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(b.monitor_count("valid group message - not subscribed"), 1u);
}

TEST(Ax25TandrelRecords, AnswerCarriesTheRecordAndSoftware) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  Station& b = bench.add("Q9BBB", station_config("Q9BBB", 2));
  a.endpoint->set_capability_record(record_with(5));
  // These bits differ from the default 0x0142, so finding 0x0143 at A proves that it stored B's
  // record and not its own.
  b.endpoint->set_capability_record(record_with(9, 0x0143));
  b.endpoint->set_capability_software(std::string("Keldrin 1.0"));
  ASSERT_EQ(a.endpoint->submit_outbound(chat_message("Q9BBB", "after the records", Ax25DeliveryMode::verified)),
            TransportTransmitResult::accepted);
  bench.run(seconds(15));
  ASSERT_EQ(b.inbound.size(), 1u);
  EXPECT_EQ(text_of(b.inbound[0].payload), "after the records");
  const auto at_a = a.endpoint->take_capability_record_observations();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].station, "q9bbb");
  ASSERT_TRUE(at_a[0].record.has_value());
  EXPECT_EQ(at_a[0].record->counter, 9);
  EXPECT_EQ(at_a[0].source, CapabilityRecordSource::answer);
  EXPECT_EQ(at_a[0].software, std::optional<std::string>("Keldrin 1.0"));
  // The lookup accepts the callsign in upper case although the observation above names the station
  // in lower case.
  const auto caps = a.endpoint->peer_capabilities("Q9BBB");
  ASSERT_TRUE(caps.has_value());
  ASSERT_TRUE(caps->record.has_value());
  EXPECT_EQ(caps->record->capabilities, 0x0143);
  // The question carried A's record too, without software, as an announcement.
  const auto at_b = b.endpoint->take_capability_record_observations();
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].record->counter, 5);
  EXPECT_EQ(at_b[0].source, CapabilityRecordSource::announcement);
  EXPECT_FALSE(at_b[0].software.has_value());
}

TEST(Ax25TandrelRecords, ChangingTheRecordAnnouncesOnlyANewCounter) {
  TandrelBench bench;
  Station& a = bench.add("Q9AAA", station_config("Q9AAA", 1));
  a.endpoint->set_capability_record(record_with(5));
  bench.run(seconds(1));
  EXPECT_TRUE(a.link->sent.empty()) << "the first record announces nothing";
  // The bits change but the counter stays at 5, and nothing is sent: peers hear of a change only
  // when the counter moves too.
  a.endpoint->set_capability_record(record_with(5, 0x0001));
  bench.run(seconds(1));
  EXPECT_TRUE(a.link->sent.empty()) << "same counter";
  a.endpoint->set_capability_record(record_with(6));
  bench.run(seconds(3));
  EXPECT_EQ(a.link->sent.size(), 2u) << "capabilities and record to allcall";
  // A name of 33 characters is not taken, nor is one that starts with a space; both leave the
  // software unset.
  a.endpoint->set_capability_software(std::string(33, 's'));
  EXPECT_FALSE(a.endpoint->capability_software().has_value());
  a.endpoint->set_capability_software(std::string(" lead"));
  EXPECT_FALSE(a.endpoint->capability_software().has_value());
  a.endpoint->set_capability_software(std::string("ok"));
  EXPECT_EQ(a.endpoint->capability_software(), std::optional<std::string>("ok"));
}

// The conversion maps bits to new places instead of copying them: 0x0100 appears in both results
// though bit 8 is clear in both inputs. Bit 18 is the only input bit set in the first case and
// missing from the second, and 0x0008 is the only result bit that behaves the same way. No flags
// give no capabilities.
TEST(Ax25TandrelRecords, RecordBitsFromServiceFlags) {
  EXPECT_EQ(capability_record_from_tdn2(0xCEC7 | (1u << 18)).capabilities, 0x0002 | 0x0008 | 0x0010 | 0x0100);
  EXPECT_EQ(capability_record_from_tdn2(0).capabilities, 0);
  EXPECT_EQ(capability_record_from_tdn2(0x0003DEFF).capabilities, 0x0001 | 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100);
}

}  // namespace
}  // namespace tandrel::transport::ax25
