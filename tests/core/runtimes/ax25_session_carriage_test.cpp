// What the session carries for the host between two stations on the
// simulated link: station actions answered by the session's own answering,
// native and Zvk files whose events reach the session's file queue, custody
// mail and receipts, and failing active operations with Zvk transfers kept
// or stopped.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/core/runtimes/session_bench.h"
#include "tests/support/temp_dir.h"

namespace tandrel::session_test {
namespace {

using keldrin::test::TempDir;
using std::chrono::seconds;
using transport::TransportTransmitResult;
using transport::ax25::Ax25FailureReason;
using transport::ax25::Ax25FileEventKind;
using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Ax25StationActionRequest;
using transport::ax25::Tdn2StationAction;
using ActionType = transport::ax25::Ax25StationActionEvent::Type;

// Each call gets its own subdirectory of dir and no preset transfer store, so two stations that
// share one TempDir keep their files apart. The tests declare the TempDir before the bench, so the
// directory outlives the sessions that use it.
Ax25ApplicationSessionOptions disk_session(const std::string& call, const TempDir& dir, std::uint64_t seed) {
  Ax25ApplicationSessionOptions o = session_options(call, seed);
  o.endpoint.transfer_store = nullptr;
  o.endpoint.store_root = dir.path() / call;
  return o;
}

// Returns the first match in arrival order, or null when there is none. The pointer reaches into
// the caller's vector, so it must be fetched again after a run, collect or clear that may change
// that vector.
const Ax25StationActionEvent* find_action(const std::vector<Ax25StationActionEvent>& events, ActionType type) {
  for (const auto& e : events) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The `nth` file completed at `s`: its name, its carriage and its bytes on disk.
void expect_completed_file(const SessionStation& s, std::size_t nth, const std::string& name, bool zvk,
                           const std::vector<std::uint8_t>& bytes) {
  // Only Completed events count towards nth, which starts at zero: with Accepted, Progress,
  // Completed in the list, nth 0 is the third event. The pointers stay valid because the station's
  // list is not touched before the helper returns.
  std::vector<const transport::ax25::Ax25FileEvent*> done;
  for (const auto& f : s.files) {
    if (f.kind == Ax25FileEventKind::Completed) done.push_back(&f);
  }
  // Guards the indexing below: nth 1 needs two completions. A failure here leaves only this
  // helper, and the calling test carries on.
  ASSERT_GT(done.size(), nth);
  EXPECT_EQ(done[nth]->name, name);
  EXPECT_EQ(done[nth]->zvk_completed, zvk ? 1 : 0);
  const std::string on_disk = keldrin::test::read_file(done[nth]->path);
  EXPECT_EQ(std::vector<std::uint8_t>(on_disk.begin(), on_disk.end()), bytes) << "byte-identical on disk";
}

// Runs the same software query twice, on a fresh bench each time so that the event and answer
// counts start from nothing. Exactly one of the two texts must appear in the answer: the waveform
// label after the setter was called, the options' note otherwise.
TEST(Ax25SessionCarriage, StationActionIsAnsweredByTheSessionAndCarriesTheWaveformLabel) {
  struct Case {
    const char* name;
    bool set_profile;  // the label is given by the setter, never by the options
    bool labelled;
  };
  for (const Case c : {Case{"profile set", true, true}, Case{"options only", false, false}}) {
    SCOPED_TRACE(c.name);
    SessionBench bench;
    SessionStation& a = bench.add("Q9AAA", 1);
    Ax25ApplicationSessionOptions bo = session_options("Q9BBB", 2);
    bo.station_action_profile.software_note = "from the options";
    SessionStation& b = bench.add("Q9BBB", bo);
    // The setter replaces the whole profile, even with a default one. The note from the options
    // therefore vanishes from the answer and the label appears, although the profile passed in
    // names no label.
    if (c.set_profile) b.session->set_station_action_profile(StationActionProfile{});

    Ax25StationActionRequest request;
    request.destination = "Q9BBB";
    request.action = Tdn2StationAction::software;
    ASSERT_EQ(a.session->submit_station_action(request), TransportTransmitResult::accepted);
    // The lookup is repeated at each check because the list grows while the bench runs. A pointer
    // kept from an earlier check could dangle.
    ASSERT_TRUE(bench.run_until([&] { return find_action(a.actions, ActionType::answer_received) != nullptr; },
                                seconds(60)));

    // The asker's events came out of its session's queue, in order.
    ASSERT_FALSE(a.actions.empty());
    EXPECT_EQ(a.actions.front().type, ActionType::queued);
    const Ax25StationActionEvent& answer = *find_action(a.actions, ActionType::answer_received);
    // Stations are reported in lower case although the request was addressed to upper-case Q9BBB,
    // so comparisons with event fields must use the lower-case form.
    EXPECT_EQ(answer.station, "q9bbb");
    // The request was submitted without an id of its own, so the id in the queued event is what
    // ties the answer to it.
    EXPECT_EQ(answer.request_id, a.actions.front().request_id);
    EXPECT_TRUE(answer.response);
    const std::string software = text_of(answer.payload);
    EXPECT_EQ(software.find("AX1200 TDN2/2") != std::string::npos, c.labelled) << software;
    EXPECT_EQ(software.find("from the options") != std::string::npos, !c.labelled) << software;

    // The answerer saw the request once and recorded the answer it gave.
    ASSERT_EQ(std::count_if(b.actions.begin(), b.actions.end(),
                            [](const auto& e) { return e.type == ActionType::request_received; }),
              1);
    // Must be fatal, since the checks below index the first answer.
    ASSERT_EQ(b.answers.size(), 1u);
    EXPECT_EQ(b.answers[0].request.station, "q9aaa");
    // Compares what the answerer recorded with what the asker received, so a payload altered on
    // the way would show up here.
    EXPECT_EQ(text_of(b.answers[0].response.payload), software);
    EXPECT_EQ(b.session->stats().responses_refused, 0u);
  }
}

// Sends two files over the same pair of sessions, with the capability exchange between them as the
// only switch from native to Zvk carriage. The receiver's Completed count runs across both files,
// so it goes from 1 to 2 and the second file is looked up as nth 1.
TEST(Ax25SessionCarriage, NativeThenZvkFileReachTheReceiverThroughTheFileQueue) {
  TempDir dir("keldrin-sessfile");
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", disk_session("Q9AAA", dir, 1));
  SessionStation& b = bench.add("Q9BBB", disk_session("Q9BBB", dir, 2));
  using transport::ax25::test::file_bytes;
  using transport::ax25::test::file_meta;
  using transport::ax25::test::memory_source;

  // Nothing is known of the peer yet: the file goes the native way.
  const auto native = file_bytes(3000, 5);
  ASSERT_EQ(a.session->submit_file_source("Q9BBB", memory_source(native), file_meta(false, true, "native.txt")),
            TransportTransmitResult::accepted);
  ASSERT_TRUE(bench.run_until([&] { return b.file_events(Ax25FileEventKind::Completed) == 1; }, seconds(900)));
  expect_completed_file(b, 0, "native.txt", false, *native);
  EXPECT_EQ(b.file_events(Ax25FileEventKind::Accepted), 1u);
  // Gives the sender time to finish with the native file after the receiver has it. The check for
  // a single active operation further down relies on that file being gone from the sender's list.
  bench.run(seconds(5));

  // Once the peer's capabilities are known, the next file goes the Zvk way,
  // and can be paused and resumed through the session.
  bool direct = false;
  // The result left in direct is not looked at. What matters is the wait that follows, because a
  // file submitted before the peer's capabilities arrive would go the native way again.
  a.session->request_capabilities("Q9BBB", &direct);
  ASSERT_TRUE(bench.run_until([&] { return a.session->peer_capabilities("Q9BBB").has_value(); }, seconds(60)));
  const auto zvk = file_bytes(6000, 6);
  transport::Ax25OutboundMetadata meta = file_meta(false, false, "zvk.txt");
  // A fixed id lets the test pause, resume and recognise this transfer: the same 777 comes back as
  // the request_id of the final delivery event.
  meta.message_id = 777;
  ASSERT_EQ(a.session->submit_file_source("Q9BBB", memory_source(zvk), meta), TransportTransmitResult::accepted);
  // Read before the bench runs again, so the operation must be listed as soon as the submission is
  // accepted, with its carriage already chosen.
  const auto ops = a.session->active_operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].zvk_transfer);
  // Paused before any simulated time has passed since submission. The completion still counted
  // after thirty seconds is the native file's.
  EXPECT_TRUE(a.session->pause_file(777));
  bench.run(seconds(30));
  EXPECT_EQ(b.file_events(Ax25FileEventKind::Completed), 1u) << "nothing more while paused";
  EXPECT_TRUE(a.session->resume_file(777));
  ASSERT_TRUE(bench.run_until([&] { return b.file_events(Ax25FileEventKind::Completed) == 2; }, seconds(900)));
  expect_completed_file(b, 1, "zvk.txt", true, *zvk);
  // The sender learns of the outcome separately from the receiver's completion, hence a second
  // wait. The null check must come first, and the id check keeps the native file's final event
  // from ending the wait early.
  ASSERT_TRUE(bench.run_until([&] { return a.last_final() != nullptr && a.last_final()->request_id == 777; },
                              seconds(120)));
  EXPECT_EQ(a.last_final()->state, Ax25DeliveryState::delivered);
  // The Zvk manager's own events pass through the session too.
  transport::ZvkFileTransferEvent e;
  bool completed = false;
  // Empties the queue and remembers whether a completion was among the events, so other event
  // types and their order do not matter.
  while (a.session->poll_zvk_file_event(e)) {
    completed = completed || e.type == transport::ZvkFileTransferEventType::outgoing_completed;
  }
  EXPECT_TRUE(completed);
  // With nothing dropped, the event counts checked above cover all file events the receiver
  // queued.
  EXPECT_EQ(b.session->stats().file_events_dropped, 0u);
}

TEST(Ax25SessionCarriage, FileEventQueueIsBoundedAndCountsWhatItDrops) {
  TempDir dir("keldrin-sessfileq");
  SessionBench bench;
  // The events have to stay in the sessions here. If the bench collected them as it ran, the
  // receiver's queue would be emptied and might never overflow.
  bench.collecting = false;
  SessionStation& a = bench.add("Q9AAA", disk_session("Q9AAA", dir, 1));
  Ax25ApplicationSessionOptions bo = disk_session("Q9BBB", dir, 2);
  // With room for one event, a second one arriving before a poll already forces a drop.
  bo.max_queued_events = 1;
  SessionStation& b = bench.add("Q9BBB", bo);
  using transport::ax25::test::file_bytes;
  ASSERT_EQ(a.session->submit_file_source("Q9BBB", transport::ax25::test::memory_source(file_bytes(3000, 5)),
                                          transport::ax25::test::file_meta(false)),
            TransportTransmitResult::accepted);
  // The first drop can come well before the file is complete, so the extra two minutes let the
  // transfer finish and its completion become the newest event.
  ASSERT_TRUE(bench.run_until([&] { return b.session->stats().file_events_dropped > 0; }, seconds(900)));
  bench.run(seconds(120));
  // Only the newest event is kept: the completion.
  transport::ax25::Ax25FileEvent f;
  ASSERT_TRUE(b.session->poll_file_event(f));
  EXPECT_EQ(f.kind, Ax25FileEventKind::Completed);
  EXPECT_FALSE(b.session->poll_file_event(f));
}

// A letter is parked at the carrier and goes out once its addressee is heard. Delivery closes only
// after the addressee's host confirms it, a part the test plays itself. The receipt afterwards
// travels the same way, from addressee to carrier.
TEST(Ax25SessionCarriage, CustodyMailAndReceiptTravelBetweenSessions) {
  SessionBench bench;
  SessionStation& carrier = bench.add("Q9CCC", 3);
  SessionStation& addressee = bench.add("Q9BBB", 2);

  // Mail times use the wall clock, not the bench's simulated time. The cast drops the incomplete
  // minute: 150 seconds after the epoch gives 2.
  const auto wall = std::chrono::system_clock::now();
  const auto minute =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(wall.time_since_epoch()).count());
  transport::ZvkMailCustodyRecord letter;
  // The id is built from the same origin and minute as the record's own fields, so the two must be
  // changed together.
  letter.message_id = transport::make_zvk_mail_message_id("q9aaa", minute, 1);
  letter.origin = "q9aaa";
  letter.final_recipient = "q9bbb";
  letter.body = "Net moves to 145.550 tonight.";
  letter.sent_at_min = minute;
  // A day ahead leaves the letter valid throughout the wait of at most 900 simulated seconds.
  letter.expires_at = wall + std::chrono::hours(24);
  ASSERT_TRUE(carrier.session->park_mail(letter));
  ASSERT_EQ(carrier.session->mail_holdings().size(), 1u);

  std::vector<transport::ZvkMailEvent> carrier_mail;
  std::string received;
  // Plays the host on both sides: it stores the body and confirms delivery for the addressee, and
  // gathers the carrier's events. It has to be called repeatedly while the bench runs, because the
  // confirmation depends on it.
  const auto handle_mail = [&] {
    transport::ZvkMailEvent e;
    while (addressee.session->poll_zvk_mail_event(e)) {
      if (e.type == transport::ZvkMailEventType::letter_received) {
        received = e.body;
        addressee.session->confirm_mail_delivery(e.message_id, true);
      }
    }
    while (carrier.session->poll_zvk_mail_event(e)) carrier_mail.push_back(e);
  };
  // The test never sends the letter itself. This announcement is the only prompt it gives for the
  // carrier to hand the letter over.
  ASSERT_TRUE(addressee.session->announce_presence("on the air"));
  ASSERT_TRUE(bench.run_until(
      [&] {
        // The condition does work as well as testing: mail is handled first, then the gathered
        // events are searched. They accumulate, so a delivered event from an earlier check still
        // counts.
        handle_mail();
        return std::any_of(carrier_mail.begin(), carrier_mail.end(), [&](const transport::ZvkMailEvent& e) {
          return e.type == transport::ZvkMailEventType::delivered && e.message_id == letter.message_id;
        });
      },
      seconds(900)));
  EXPECT_EQ(received, letter.body);
  // Custody ends with delivery, so the one holding counted after parking must be gone.
  EXPECT_TRUE(carrier.session->mail_holdings().empty());

  // The addressee's receipt for the letter reaches the carrier's session.
  transport::ZvkReceipt receipt;
  receipt.addressee = "q9bbb";
  receipt.message_id = letter.message_id;
  receipt.digest = 0x5151;
  receipt.receipted_at_min = minute;
  ASSERT_EQ(addressee.session->submit_zvk_receipt("Q9CCC", receipt), transport::ax25::Ax25ReceiptResult::queued);
  transport::ax25::Ax25ReceiptObservation seen;
  // The poll consumes the observation and fills seen, so the check that ends the wait is also the
  // one that fetches the data compared below.
  ASSERT_TRUE(bench.run_until([&] { return carrier.session->poll_receipt_observation(seen); }, seconds(60)));
  EXPECT_EQ(seen.sender, "q9bbb");
  EXPECT_EQ(seen.message_id, letter.message_id);
  EXPECT_EQ(seen.digest, 0x5151u);
}

// Puts a Zvk transfer, a native file and a station action under way together, then fails them in
// two steps. The first call spares the Zvk transfer and the second stops it, and each operation
// may be reported as failed only once.
TEST(Ax25SessionCarriage, FailingActiveOperationsKeepsOrStopsZvkTransfers) {
  TempDir dir("keldrin-sessfail");
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", disk_session("Q9AAA", dir, 1));
  SessionStation& b = bench.add("Q9BBB", disk_session("Q9BBB", dir, 2));
  bool direct = false;
  a.session->request_capabilities("Q9BBB", &direct);
  ASSERT_TRUE(bench.run_until([&] { return a.session->peer_capabilities("Q9BBB").has_value(); }, seconds(60)));
  transport::Ax25OutboundMetadata meta = transport::ax25::test::file_meta(false, false, "long.bin");
  meta.message_id = 4242;
  ASSERT_EQ(a.session->submit_file_source("Q9BBB",
                                          transport::ax25::test::memory_source(transport::ax25::test::file_bytes(20000)),
                                          meta),
            TransportTransmitResult::accepted);
  // Progress at the receiver proves the transfer is really running before the failure is applied.
  // Its 20000 bytes keep it unfinished through the steps that follow.
  ASSERT_TRUE(bench.run_until([&] { return b.file_events(Ax25FileEventKind::Progress) > 0; }, seconds(300)));
  // A native file and a station action to a station never heard stay under
  // way, waiting for it.
  transport::Ax25OutboundMetadata other = transport::ax25::test::file_meta(false, false, "other.bin");
  other.message_id = 5151;
  ASSERT_EQ(a.session->submit_file_source("Q9ZZZ",
                                          transport::ax25::test::memory_source(transport::ax25::test::file_bytes(2000)),
                                          other),
            TransportTransmitResult::accepted);
  Ax25StationActionRequest ask;
  ask.destination = "Q9ZZZ";
  ask.action = Tdn2StationAction::qth;
  ask.request_id = 6161;
  ASSERT_EQ(a.session->submit_station_action(ask), TransportTransmitResult::accepted);
  bench.run(seconds(1));
  ASSERT_EQ(a.session->active_operations().size(), 3u);
  // Cleared so that the indexes and counts below refer only to events caused by the failures.
  a.deliveries.clear();
  a.actions.clear();

  // With true, Zvk transfers are kept: of the three operations 5151 and 6161 fail and 4242 goes
  // on, which leaves one active.
  a.session->fail_active_operations("TNC link lost", true);
  // The drain must come between the failure and the collect, or the station action's event would
  // not yet be there to collect.
  a.session->drain_events(bench.air.now());
  a.collect();
  ASSERT_EQ(a.session->active_operations().size(), 1u);
  EXPECT_TRUE(a.session->active_operations()[0].zvk_transfer);
  ASSERT_EQ(a.deliveries.size(), 1u);
  EXPECT_EQ(a.deliveries[0].request_id, 5151u);
  EXPECT_EQ(a.deliveries[0].state, Ax25DeliveryState::failed);
  EXPECT_EQ(a.deliveries[0].reason, Ax25FailureReason::link_rejected);
  EXPECT_EQ(a.deliveries[0].text, "TNC link lost");
  // The station action's failure came out of the drain as a station-action event.
  const Ax25StationActionEvent* failed = find_action(a.actions, ActionType::failed);
  // Fatal because the pointer is dereferenced next.
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->request_id, 6161u);
  EXPECT_EQ(failed->detail, "TNC link lost");

  // With false the kept Zvk transfer fails too. The list was not cleared, so its event is the
  // second one, and it is there to collect without another drain.
  a.session->fail_active_operations("emergency stop", false);
  a.collect();
  ASSERT_EQ(a.deliveries.size(), 2u);
  EXPECT_EQ(a.deliveries[1].request_id, 4242u);
  EXPECT_EQ(a.deliveries[1].state, Ax25DeliveryState::failed) << "never shown as cancelled";
  EXPECT_EQ(a.deliveries[1].text, "emergency stop");
  // Failing again finds nothing more to fail while the stopped transfer settles.
  a.session->fail_active_operations("emergency stop", false);
  a.collect();
  EXPECT_EQ(a.deliveries.size(), 2u);
  // The stopped transfer may remain listed for a while after its failure was reported. Waiting
  // until it is gone before the last check means a late cancelled event would be caught as well.
  ASSERT_TRUE(bench.run_until([&] { return a.session->active_operations().empty(); }, seconds(300)));
  EXPECT_TRUE(std::none_of(a.deliveries.begin(), a.deliveries.end(),
                           [](const auto& d) { return d.state == Ax25DeliveryState::cancelled; }));
}

}  // namespace
}  // namespace tandrel::session_test

namespace tandrel::session_test {
namespace {

// The argument is the record held before, which the session compares with its current one by
// counter. Counter 5 against 5 queues nothing, 5 against 4 queues an announcement.
TEST(Ax25SessionCarriage, CapabilityChangeIsAnnouncedOnlyWhenTheRecordChanged) {
  SessionBench bench;
  SessionStation& a = bench.add("Q9AAA", 1);
  CapabilityRecord record;
  record.counter = 5;
  a.session->set_capability_record(record);
  // Lets anything that setting the record may have queued go out first, so frames counted later
  // belong to the announcement alone.
  bench.run(std::chrono::seconds(5));
  ASSERT_EQ(a.session->queued_transmit_frames(), 0u);

  a.session->announce_capability_change_since(record);
  EXPECT_EQ(a.session->queued_transmit_frames(), 0u) << "same counter: nothing to announce";
  CapabilityRecord earlier = record;
  earlier.counter = 4;
  a.session->announce_capability_change_since(earlier);
  // Taken before the bench runs, since sending empties the queue. The link must then have sent
  // exactly that many more frames, with nothing left over and nothing extra.
  const std::uint64_t queued = a.session->queued_transmit_frames();
  EXPECT_GT(queued, 0u) << "another counter: announced";
  const std::size_t sent = a.link->sent.size();
  bench.run(std::chrono::seconds(5));
  EXPECT_EQ(a.link->sent.size(), sent + queued);
}

}  // namespace
}  // namespace tandrel::session_test
