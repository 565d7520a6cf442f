/*
 * Drives a station action service with mailbox and shared-file requests and checks the status that
 * comes back, what reached the store or host, and which counters moved. Requests are built as
 * received events and pass through the fixture's ask and status_of; an empty result means the
 * service stayed silent, which is different from a refusal. The mailbox tests share one in-memory
 * store per test, the shared-file tests a host that logs its calls. Both are attached by pointer
 * and can be detached with null, which turns the feature off without silencing the service.
 */
#include "tests/core/services/station_action_fixture.h"

#include "core/ax25/memory_mailbox_store.h"

#include <string>
#include <vector>

namespace tandrel::test_actions {
namespace {

using transport::ax25::Ax25MailboxEntry;
using transport::ax25::Ax25MailboxLimits;
using transport::ax25::Ax25MailboxStatus;
using transport::ax25::Ax25MailboxTransaction;
using transport::ax25::MemoryAx25MailboxStore;

// Limits well above what the tests write, so a too_large here comes from the service's policy and
// not from the store: the 301-byte note is refused although the store is set to 8192.
Ax25MailboxLimits roomy() {
  Ax25MailboxLimits limits;
  limits.max_text_bytes = 8192;
  limits.max_entries = 100;
  return limits;
}

// The id matters as much as the text: a write from the same station with an id already used counts
// as a repetition and is not applied. Tests that send a second, different write from one station
// therefore pass a new id.
Ax25StationActionEvent write(std::string station, std::string name, std::string_view note, std::uint32_t id = 1) {
  auto event = request(std::move(station), Action::mailbox_write, id, note);
  event.mailbox = std::move(name);
  return event;
}

Ax25StationActionEvent read(std::string station, std::string name, std::uint32_t id = 1) {
  auto event = request(std::move(station), Action::mailbox_read, id);
  event.mailbox = std::move(name);
  return event;
}

class Mailbox : public StationActionTest {
 protected:
  // The store is a member, so it exists before the constructor body hands its address to the
  // service. The service gets a plain pointer and the fixture keeps ownership.
  Mailbox() : store(roomy()) { service.set_mailbox_store(&store); }

  // Reads the store directly, past the service's policy and its read limit. Any status but ok
  // gives "(none)", so a missing entry can be told from an empty note.
  std::string note_of(std::string_view name) {
    Ax25MailboxEntry entry;
    if (store.load(name, entry) != Ax25MailboxStatus::ok) return "(none)";
    return entry.text;
  }

  MemoryAx25MailboxStore store;
};

TEST_F(Mailbox, WriteAndReadBackUnderTheName) {
  const auto written = ask(write("Q1ABC-7", "news", "hello there"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, Status::accepted);
  EXPECT_EQ(written->mailbox, "news");
  // An accepted write names the mailbox in its answer but does not send the note back.
  EXPECT_TRUE(written->payload.empty());
  Ax25MailboxEntry entry;
  ASSERT_EQ(store.load("news", entry), Ax25MailboxStatus::ok);
  // The owner is stored in lower case with its suffix kept: "Q1ABC-7" becomes "q1abc-7". The
  // entry's time is the wall time passed in with the request.
  EXPECT_EQ(entry.owner, "q1abc-7");
  EXPECT_EQ(entry.stored_at, kWall);
  // Mailbox actions pass no answer limiter.
  const auto got = ask(read("q2xyz", "news"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::none);
  EXPECT_EQ(got->mailbox, "news");
  EXPECT_EQ(text_of(got->payload), "hello there");
  // The write and the read are both counted although they came without any clock advance between
  // them.
  EXPECT_EQ(service.station_action_stats().answered, 2u);
  EXPECT_EQ(service.table_sizes().answer_limiter, 0u);
}

// Station actions switched off (automatic traffic held): nothing from the air reaches the
// mailbox, however many writes arrive.
TEST_F(Mailbox, NothingIsStoredWhileStationActionsAreOff) {
  set_policy([](StationActionPolicy& p) { p.enabled = false; });
  // Station, name and id all change with i, so none of the writes can be taken for a repetition of
  // an earlier one.
  for (std::uint32_t i = 0; i < 50; ++i) {
    EXPECT_FALSE(ask(write("q1x" + std::to_string(i), "n" + std::to_string(i), "note", i)));
  }
  EXPECT_FALSE(ask(read("q1abc", "n1")));
  EXPECT_EQ(store.size(), 0u);
  // 50 writes and the one read make 51.
  EXPECT_EQ(service.station_action_stats().ignored, 51u);
}

TEST_F(Mailbox, RefusalsAndFailuresAreStatuses) {
  struct Case {
    const char* name;
    std::function<void(StationActionPolicy&)> policy;
    Ax25StationActionEvent event;
    Status expected;
  };
  auto relayed = read("q1abc", "news");
  relayed.relayed = true;
  const Case cases[] = {
      {"write switched off", [](StationActionPolicy& p) { p.mailbox_write = false; }, write("q1abc", "news", "x"),
       Status::disabled},
      {"read switched off", [](StationActionPolicy& p) { p.mailbox_read = false; }, read("q1abc", "news"),
       Status::disabled},
      {"relayed", [](StationActionPolicy& p) { p.answer_relayed = false; }, relayed, Status::denied},
      {"no name", [](StationActionPolicy&) {}, write("q1abc", "", "x"), Status::invalid},
      {"name with a control byte", [](StationActionPolicy&) {}, write("q1abc", "a\tb", "x"), Status::invalid},
      {"missing entry", [](StationActionPolicy&) {}, read("q1abc", "absent"), Status::not_found},
  };
  for (const auto& c : cases) {
    StationActionPolicy policy;
    // The case changes a default policy before the service is built, so one setting at a time
    // differs from the defaults.
    c.policy(policy);
    StationActionService fresh(policy, {});
    MemoryAx25MailboxStore fresh_store(roomy());
    // With "news" present, the refused reads of it cannot fail merely because the entry is
    // missing. The size must stay 1 afterwards; a write let through under a new name would make it
    // 2.
    fresh_store.store({"news", "q9own", "kept", kWall}, {"q9own", 1, 1});
    fresh.set_mailbox_store(&fresh_store);
    const auto response = fresh.handle(c.event, clock.now(), kWall);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.expected) << c.name;
    EXPECT_TRUE(response->mailbox.empty()) << c.name;
    EXPECT_TRUE(response->payload.empty()) << c.name;
    const auto stats = fresh.station_action_stats();
    // The fresh service starts its counters at zero. In this table disabled is expected under
    // refused, while the denied, invalid and not_found cases are all expected under not_found.
    EXPECT_EQ(c.expected == Status::disabled ? stats.refused : stats.not_found, 1u) << c.name;
    EXPECT_EQ(fresh_store.size(), 1u) << c.name;
  }
}

TEST_F(Mailbox, WithoutAStoreTheMailboxIsDisabled) {
  // A missing store still gets the sender an answer, unlike a disabled service, which says
  // nothing.
  service.set_mailbox_store(nullptr);
  EXPECT_EQ(status_of(write("q1abc", "news", "x")), Status::disabled);
  EXPECT_EQ(service.station_action_stats().refused, 1u);
}

TEST_F(Mailbox, NoteSizeLimits) {
  set_policy([](StationActionPolicy& p) { p.mailbox_max_text_bytes = 300; });
  // The policy limit is inclusive: 300 bytes pass and 301 do not. The refused note leaves no entry
  // behind.
  EXPECT_EQ(status_of(write("q1abc", "full", std::string(300, 'n'))), Status::accepted);
  EXPECT_EQ(status_of(write("q1abc", "over", std::string(301, 'n'), 2)), Status::too_large);
  EXPECT_EQ(note_of("over"), "(none)");
  // A read answers at most 256 bytes of note.
  EXPECT_EQ(status_of(read("q1abc", "full")), Status::too_large);
  // The stored 300-byte note was refused whole on reading, not cut as a repeated text would be. A
  // note of exactly 256 bytes is the longest that can be read back.
  EXPECT_EQ(status_of(write("q1abc", "fits", std::string(256, 'n'), 3)), Status::accepted);
  const auto got = ask(read("q1abc", "fits"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload.size(), 256u);
}

TEST_F(Mailbox, ARepeatedWriteIsAcceptedWithoutBeingAppliedTwice) {
  const auto first = write("q1abc", "news", "one", 9);
  EXPECT_EQ(status_of(first), Status::accepted);
  // The other write in between makes the check meaningful: if the repetition of id 9 were applied
  // again, the note would go back to "one".
  EXPECT_EQ(status_of(write("q1abc", "news", "two", 10)), Status::accepted);
  EXPECT_EQ(status_of(first), Status::accepted);
  EXPECT_EQ(note_of("news"), "two");
}

TEST_F(Mailbox, OwnedNamesBelongToTheirWritersBaseCallsign) {
  set_policy([](StationActionPolicy& p) { p.mailbox_owned_names = true; });
  // Ownership ignores case, a prefix before the slash and a suffix after the hyphen, so "Q1ABC-1"
  // and "EA8/q1abc-7" are both q1abc and may replace each other's note.
  EXPECT_EQ(status_of(write("Q1ABC-1", "news", "one")), Status::accepted);
  EXPECT_EQ(status_of(write("EA8/q1abc-7", "news", "two", 2)), Status::accepted);
  EXPECT_EQ(status_of(write("q2xyz", "news", "hijack", 3)), Status::denied);
  EXPECT_EQ(note_of("news"), "two");
  // Names without a base callsign own nothing, not even each other's entries.
  EXPECT_EQ(status_of(write("-1", "dash", "first", 4)), Status::accepted);
  // "-1" and "-2" both have an empty base callsign. Comparing the empty bases as equal would let
  // the second overwrite the first.
  EXPECT_EQ(status_of(write("-2", "dash", "second", 5)), Status::denied);
}

TEST_F(Mailbox, PrivateReadsGoToTheAuthorOrTheNamedStation) {
  set_policy([](StationActionPolicy& p) { p.mailbox_private_read = true; });
  EXPECT_EQ(status_of(write("q2xyz", "Q1ABC", "for q1abc")), Status::accepted);
  struct Case {
    const char* asker;
    Status expected;
  };
  // q1abc-3 matches the entry's name and Q2XYZ/P its author, both by base callsign. q3ghi is
  // neither, and an empty station name matches nobody.
  const Case cases[] = {{"q1abc-3", Status::none}, {"Q2XYZ/P", Status::none}, {"q3ghi", Status::denied},
                        {"", Status::denied}};
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(read(c.asker, "Q1ABC", id++)), c.expected) << c.asker;
  }
  // Author, entry name and asker all lack a base callsign here, so a plain comparison of bases
  // would find a match and let "-z" read the note.
  EXPECT_EQ(status_of(write("-x", "-y", "dashes", 9)), Status::accepted);
  EXPECT_EQ(status_of(read("-z", "-y", id)), Status::denied);
}

// A store whose every call answers one result, counting the calls.
class ScriptedStore : public transport::ax25::IAx25MailboxStore {
 public:
  Ax25MailboxStatus result = Ax25MailboxStatus::ok;
  int stores = 0;
  Ax25MailboxStatus store(const Ax25MailboxEntry&, const Ax25MailboxTransaction&) override {
    ++stores;
    return result;
  }
  Ax25MailboxStatus load(std::string_view, Ax25MailboxEntry& entry) const override {
    // The entry is filled even when the result is a failure, which lets the test prove that the
    // service passes on no text unless the load returned ok.
    entry = {"n", "q1abc", "text", {}};
    return result;
  }
  Ax25MailboxStatus remove(std::string_view) override { return result; }
  std::size_t size() const override { return 0; }
  std::vector<Ax25MailboxEntry> list_all() const override { return {}; }
};

TEST(StationActionMailboxStore, StoreResultsBecomeStatuses) {
  struct Case {
    Ax25MailboxStatus result;
    Status on_write;
    Status on_read;
  };
  // A read passes on ok and not_found and turns the other results into internal_failure. A write
  // keeps the size, quota, name and storage failures apart, and reports not_found as
  // storage_failure.
  const Case cases[] = {
      {Ax25MailboxStatus::ok, Status::accepted, Status::none},
      {Ax25MailboxStatus::not_found, Status::storage_failure, Status::not_found},
      {Ax25MailboxStatus::too_large, Status::too_large, Status::internal_failure},
      {Ax25MailboxStatus::quota_exceeded, Status::quota_exceeded, Status::internal_failure},
      {Ax25MailboxStatus::invalid_name, Status::invalid, Status::internal_failure},
      {Ax25MailboxStatus::storage_failure, Status::storage_failure, Status::internal_failure},
  };
  for (const auto& c : cases) {
    StationActionService service({}, {});
    ScriptedStore store;
    store.result = c.result;
    service.set_mailbox_store(&store);
    std::string text;
    EXPECT_EQ(service.handle_mailbox(write("q1abc", "n", "x"), kWall, text), c.on_write);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(service.handle_mailbox(read("q1abc", "n"), kWall, text), c.on_read);
    EXPECT_EQ(text, c.on_read == Status::none ? "text" : "");
  }
}

// Answers every call with the status in answer and logs one line per call, so tests can compare
// arguments and order at once. A fetch does not log its relayed flag.
class RecordingHost : public StationActionLibraryHost {
 public:
  Status answer = Status::accepted;
  std::vector<std::string> calls;
  Status library_list(std::string_view station, bool relayed) override {
    calls.push_back("list " + std::string(station) + (relayed ? " relayed" : ""));
    return answer;
  }
  Status library_fetch(std::string_view station, bool, std::uint16_t index, std::uint32_t fingerprint) override {
    calls.push_back("fetch " + std::string(station) + " " + std::to_string(index) + " " + std::to_string(fingerprint));
    return answer;
  }
};

class SharedFiles : public StationActionTest {
 protected:
  SharedFiles() { service.set_library_host(&host); }
  RecordingHost host;
};

TEST_F(SharedFiles, HostIsAskedWithTheRequestAsItArrived) {
  auto list = request("Q1ABC", Action::shared_files_list);
  list.relayed = true;
  EXPECT_EQ(status_of(list), Status::accepted);
  EXPECT_EQ(status_of(request("q1abc", Action::shared_file_fetch, 2, "12 0000ABcd")), Status::accepted);
  // The station name reaches the host in its original case, unlike a mailbox owner. The
  // fingerprint is read as hexadecimal in either case and logged in decimal: 0000ABcd is 43981.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"list Q1ABC relayed", "fetch q1abc 12 43981"}));
  EXPECT_EQ(service.station_action_stats().answered, 2u);
  EXPECT_EQ(service.table_sizes().answer_limiter, 0u);
}

TEST_F(SharedFiles, MalformedFetchesNeverReachTheHost) {
  // In order: a fingerprint of seven digits instead of eight, index 0, an index one above what 16
  // bits hold, two spaces, no text, and an index that is not a number.
  for (std::string_view text : {"12 0000abc", "0 0000abcd", "65536 0000abcd", "1  0000abcd", "", "x 0000abcd"}) {
    EXPECT_EQ(status_of(request("q1abc", Action::shared_file_fetch, 1, text)), Status::invalid) << text;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(service.station_action_stats().refused, 6u);
}

TEST_F(SharedFiles, RefusalsWithoutTheHostAndHostStatusesPassedOn) {
  set_policy([](StationActionPolicy& p) { p.answer_relayed = false; });
  auto relayed = request("q1abc", Action::shared_files_list);
  relayed.relayed = true;
  EXPECT_EQ(status_of(relayed), Status::denied);
  host.answer = Status::awaiting_approval;
  EXPECT_EQ(status_of(request("q1abc", Action::shared_files_list)), Status::awaiting_approval);
  service.set_library_host(nullptr);
  EXPECT_EQ(status_of(request("q1abc", Action::shared_files_list)), Status::disabled);
  set_policy([](StationActionPolicy& p) { p.enabled = false; });
  // The host is back in place, so the silence that follows comes from the switched-off policy and
  // not from a missing host.
  service.set_library_host(&host);
  EXPECT_FALSE(ask(request("q1abc", Action::shared_files_list)));
  EXPECT_EQ(host.calls.size(), 1u);
  const auto stats = service.station_action_stats();
  // The three are the relayed request, the host's awaiting_approval and the request without a
  // host. The host saw just the second of them.
  EXPECT_EQ(stats.refused, 3u);
  EXPECT_EQ(stats.ignored, 1u);
}

}  // namespace
}  // namespace tandrel::test_actions
