// Building the AX.25 application endpoint: identity, paths, corrected
// limits, seeded id sequences and the transfer store.

#include <gtest/gtest.h>

#include <atomic>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "tests/core/ax25/tandrel_bench.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

using test::Ax25Air;
using test::station_config;

// The expected own address is given for invalid rows too, because the endpoint still settles on
// one.
struct IdentityCase {
  const char* local;
  const char* source;
  const char* destination;
  bool valid;
  const char* own;
};

// An empty local callsign takes the source as it is; otherwise both must agree in callsign and
// SSID, so "Q9ABC" does not fit "Q9ABC-7". The own address comes from the source when that can be
// parsed and from the local callsign when it cannot. SSID 0 equals no SSID, which turns "Q9ABC-0"
// into "q9abc".
TEST(Ax25TandrelConstruction, IdentityMustMatchTheSourceIncludingSsid) {
  const IdentityCase cases[] = {
      {"", "Q9ABC-7", "APZTV1", true, "q9abc-7"},
      {"Q9ABC", "Q9ABC-7", "APZTV1", false, "q9abc-7"},
      {"q9abc-7", "Q9ABC-7", "APZTV1", true, "q9abc-7"},
      {"", "Q9ABC-7", "", false, "q9abc-7"},
      {"Q9ABC", "not a call!", "APZTV1", false, "q9abc"},
      {"", "Q9ABC-0", "APZTV1", true, "q9abc"},
  };
  Ax25Air air;
  for (const IdentityCase& c : cases) {
    Ax25EndpointConfig config = station_config(c.source);
    config.local_callsign = c.local;
    config.destination_address = c.destination;
    Ax25TandrelEndpoint endpoint(air.add("x"), config);
    // settled() shows the values after the constructor has checked and corrected them, which may
    // differ from the configuration passed in.
    const auto s = endpoint.settled();
    EXPECT_EQ(s.identity_valid, c.valid) << c.local << " / " << c.source << " / " << c.destination;
    EXPECT_EQ(s.own_address, c.own) << c.source;
  }
}

TEST(Ax25TandrelConstruction, InvalidIdentityIsNotedOnceAndRefusesChat) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9ABC-7");
  config.local_callsign = "Q9ABC";
  Ax25TandrelEndpoint endpoint(air.add("x"), config);
  // Several passes are needed to show that the notice is given once and not on each pass.
  for (int i = 0; i < 3; ++i) endpoint.service_at(air.now() + std::chrono::milliseconds(20 * i));
  std::vector<std::string> notices;
  MonitorEvent e;
  while (endpoint.poll_monitor_event(e)) notices.push_back(e.text);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Invalid AX.25 endpoint identity: local_callsign must match source_address including SSID");
  // The addressee and the text are fine, so the refusal comes from the endpoint's own identity.
  // The constructor does not throw; a wrong identity shows up here and in the notice.
  EXPECT_EQ(endpoint.submit_outbound(test::chat_message("q9xyz", "hi")), TransportTransmitResult::invalid);
}

// The local-only path is what a message marked local_only uses in place of the configured one.
struct PathCase {
  bool aprs;
  std::vector<std::string> path;
  std::vector<std::string> expected_path;
  std::vector<std::string> expected_local_only;
};

// In APRS mode RFONLY is added at the end unless the path already holds a marker such as NoGate,
// and the local-only path is then the same. Outside APRS mode the path stays as given, and NORLY
// stands in for local-only traffic when the path is empty. Entries keep their spelling.
TEST(Ax25TandrelConstruction, DigipeaterAndLocalOnlyPaths) {
  const PathCase cases[] = {
      {true, {"WIDE1-1"}, {"WIDE1-1", "RFONLY"}, {"WIDE1-1", "RFONLY"}},
      {true, {"wide1-1", "NoGate"}, {"wide1-1", "NoGate"}, {"wide1-1", "NoGate"}},
      {true, {}, {"RFONLY"}, {"RFONLY"}},
      {false, {}, {}, {"NORLY"}},
      {false, {"WIDE2-1"}, {"WIDE2-1"}, {"WIDE2-1"}},
  };
  Ax25Air air;
  for (const PathCase& c : cases) {
    Ax25EndpointConfig config = station_config("Q9ABC-7");
    config.aprs_mode = c.aprs;
    config.digipeater_path = c.path;
    Ax25TandrelEndpoint endpoint(air.add("x"), config);
    const auto s = endpoint.settled();
    EXPECT_EQ(s.config.digipeater_path, c.expected_path);
    EXPECT_EQ(s.local_only_path, c.expected_local_only);
  }
}

TEST(Ax25TandrelConstruction, OutOfRangeLimitsAreCorrected) {
  struct Case {
    std::uint8_t window, group, parity;
    std::int64_t delay_min, delay_max;
    std::uint8_t want_window, want_group, want_parity;
    std::int64_t want_min, want_max;
  };
  // Window and group are held within 1 to 32, and 20 parity blocks become 16. Negative delays
  // become 0, and a maximum below the minimum is raised to it: 150 and 100 give 150 and 150. The
  // last row is in range and must pass unchanged.
  const Case cases[] = {
      {0, 0, 20, -5, -1, 1, 1, 16, 0, 0},
      {40, 33, 16, 150, 100, 32, 32, 16, 150, 150},
      {16, 16, 4, 150, 650, 16, 16, 4, 150, 650},
  };
  Ax25Air air;
  for (const Case& c : cases) {
    Ax25EndpointConfig config = station_config("Q9ABC-7");
    config.fragment_window = c.window;
    config.parity_group = c.group;
    config.parity_blocks = c.parity;
    config.relay_delay_min_ms = c.delay_min;
    config.relay_delay_max_ms = c.delay_max;
    // These settings are equally out of range in each case. Zero limits and a negative interval
    // become 1, since zero would admit no file or chat at all.
    config.max_incoming_files = 0;
    config.max_chats_in_progress = 0;
    config.signal_report_interval_s = -3;
    config.subscribed_groups = {"#Net", "@Club"};
    Ax25TandrelEndpoint endpoint(air.add("x"), config);
    const auto s = endpoint.settled().config;
    EXPECT_EQ(s.fragment_window, c.want_window);
    EXPECT_EQ(s.parity_group, c.want_group);
    EXPECT_EQ(s.parity_blocks, c.want_parity);
    EXPECT_EQ(s.relay_delay_min_ms, c.want_min);
    EXPECT_EQ(s.relay_delay_max_ms, c.want_max);
    EXPECT_EQ(s.max_incoming_files, 1u);
    EXPECT_EQ(s.max_chats_in_progress, 1u);
    EXPECT_EQ(s.signal_report_interval_s, 1);
    EXPECT_EQ(s.subscribed_groups, (std::vector<std::string>{"#net", "@club"}));
  }
}

// With a fixed seed the ids can be predicted, which tests need. Zero is avoided as a first id;
// cancel_request(0), for example, must match nothing.
TEST(Ax25TandrelConstruction, SeededIdSequencesRepeatAndNeverStartAtZero) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9ABC-7", 1);
  Ax25TandrelEndpoint a(air.add("a"), config);
  const auto sa = a.settled();
  EXPECT_EQ(sa.next_envelope_id, 1u);
  EXPECT_NE(sa.next_request_id, 0u);
  EXPECT_NE(sa.next_message_id, 0u);
  EXPECT_NE(sa.session_id, 0u);

  // The sequences follow from the seed and the endpoint number alone.
  const auto mix = [](std::uint64_t x) {
    std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  // Each sequence combines the seed with a constant of its own, so one seed gives unrelated
  // starting points. Changing a constant or the operator changes the ids of all seeded runs.
  EXPECT_EQ(sa.next_request_id, mix(1 ^ 0x434C49454E545249ULL));
  EXPECT_EQ(sa.next_message_id, static_cast<std::uint32_t>(mix(1 + 0x54444E32ULL)));
  // The endpoint number enters here, so two endpoints with the same seed still get different
  // sessions.
  EXPECT_EQ(sa.session_id, static_cast<std::uint32_t>(mix(1 ^ sa.endpoint_id)));
  EXPECT_EQ(sa.file_transfer_seed, mix((sa.endpoint_id << 17) ^ 1));

  Ax25TandrelEndpoint b(air.add("b"), station_config("Q9ABC-7", 1));
  const auto sb = b.settled();
  // Endpoint numbers are handed out in order of construction. Building another endpoint between a
  // and b would break this check.
  EXPECT_EQ(sb.endpoint_id, sa.endpoint_id + 1);
  EXPECT_EQ(sb.next_request_id, sa.next_request_id);
  EXPECT_EQ(sb.next_message_id, sa.next_message_id);
  EXPECT_NE(sb.session_id, sa.session_id);

  // With seed 0 no exact values are expected, only properties: the envelope id is not zero and the
  // mail station hash is odd.
  Ax25TandrelEndpoint c(air.add("c"), station_config("Q9ABC-7", 0));
  EXPECT_NE(c.settled().next_envelope_id, 0u);
  EXPECT_NE(c.settled().mail_station_hash % 2, 0u);
}

TEST(Ax25TandrelConstruction, TransferStoreRootAndExpiry) {
  // Records the call and does not pass it to the base class, so no partial transfer is really
  // removed.
  struct CountingStore final : MemoryAx25TransferStore {
    CountingStore() : MemoryAx25TransferStore(1024, 4) {}
    void expire_partials(std::chrono::hours max_age) override {
      ++expiries;
      age = max_age;
    }
    int expiries = 0;
    std::chrono::hours age{0};
  };
  Ax25Air air;
  // The test keeps its own shared pointer to read the counters after the endpoint has used the
  // store.
  auto store = std::make_shared<CountingStore>();
  Ax25EndpointConfig given = station_config("Q9ABC-7");
  given.transfer_store = store;
  given.partial_expiry_hours = 5;
  Ax25TandrelEndpoint with_store(air.add("a"), given);
  EXPECT_EQ(store->expiries, 1);
  EXPECT_EQ(store->age, std::chrono::hours(5));
  // A store supplied by the caller is used as it is, so no directory is chosen and the root stays
  // empty.
  EXPECT_TRUE(with_store.settled().store_root.empty());

  keldrin::test::TempDir dir("tandrel-root");
  Ax25EndpointConfig rooted = station_config("Q9ABC-7");
  // Clears any store the builder may have set, since a supplied store would take the place of the
  // root.
  rooted.transfer_store.reset();
  rooted.store_root = dir.path() / "mine";
  Ax25TandrelEndpoint with_root(air.add("b"), rooted);
  // A root given by the caller is used exactly as given; no callsign folder is added, unlike in
  // the default below.
  EXPECT_EQ(with_root.settled().store_root, dir.path() / "mine");
  EXPECT_NE(with_root.settled().config.transfer_store, nullptr);

  Ax25EndpointConfig defaulted = station_config("Q9ABC-7");
  defaulted.transfer_store.reset();
  Ax25TandrelEndpoint with_default(air.add("c"), defaulted);
  // The default lies under the system's temporary directory in a folder named after the station's
  // own address, which keeps stations on one machine apart.
  EXPECT_EQ(with_default.settled().store_root,
            std::filesystem::temp_directory_path() / "tandrel-ax25" / "q9abc-7");
}

TEST(Ax25TandrelConstruction, TransportCapabilitiesAndStats) {
  Ax25Air air;
  Ax25EndpointConfig config = station_config("Q9ABC-7");
  config.max_chat_bytes = 1000;
  Ax25TandrelEndpoint endpoint(air.add("a"), config);
  const TransportCapabilities c = endpoint.capabilities();
  EXPECT_FALSE(c.flags[0]);
  for (std::size_t i = 1; i <= 9; ++i) EXPECT_TRUE(c.flags[i]) << i;
  EXPECT_FALSE(c.flags[10]);
  EXPECT_FALSE(c.flags[11]);
  // The payload limit reported to callers follows max_chat_bytes from the configuration and is not
  // a fixed number.
  EXPECT_EQ(c.max_payload_bytes, 1000u);
  const TransportRuntimeStats s = endpoint.runtime_stats();
  for (auto v : s.counters) EXPECT_EQ(v, 0u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
