/*
 * Follows a PTT request from RigPttController through the shared RigPttChannel to service_rig_ptt,
 * which takes one piece of due work, calls the rig and notes the result in the channel. The
 * controller and the tests post requests and link changes; the channel decides what is due, when
 * to retry and when a fault latches. A scripted rig and a settable clock make each turn
 * repeatable. Methods that take no time use the real clock, so the test clock has to catch up with
 * them before the next turn.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "core/rig/rig_ptt_controller.h"
#include "core/rig/rig_ptt_service.h"
#include "tests/support/fake_clock.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Work = RigPttChannel::Work;

// A rig whose answers the test sets; it records what CAT PTT asked of it.
class ScriptedRig final : public RigController {
 public:
  // The rig's own view of its link. The channel holds a separate one, set by note_link, and the
  // two can disagree, as some tests arrange.
  RigLinkState link_state = RigLinkState::connected;
  bool accept_ptt = true;
  // When false, read_ptt gives no value whatever `reading` holds; a readable rig with an empty
  // `reading` stands for a read that failed.
  bool readable = true;
  std::optional<bool> reading;  // what read_ptt answers
  std::vector<bool> ptt_sent;
  int reads = 0;
  int assumed = 0;
  std::vector<bool> cleared;  // the operator-confirmed flags passed
  int release_connects = 0;

  bool connect() override { return true; }
  void disconnect() override {}
  RigLinkState link() const override { return link_state; }
  const RigCapabilities& capabilities() const override { return caps_; }
  const RigState& state() const override { return state_; }
  void poll(std::chrono::steady_clock::time_point) override {}
  void set_transmitting(bool) override {}
  bool set_ptt(bool keyed) override {
    ptt_sent.push_back(keyed);
    // Set or cleared on every call, since the service copies this text into the channel's error
    // when a command is refused.
    state_.last_error = accept_ptt ? "" : "rig said no";
    return accept_ptt;
  }
  std::optional<bool> read_ptt() override {
    ++reads;
    return readable ? reading : std::nullopt;
  }
  bool can_read_ptt() const override { return readable; }
  void assume_possibly_keyed() override { ++assumed; }
  void clear_possibly_keyed(bool confirmed) override { cleared.push_back(confirmed); }
  // Counts the attempt but fails and leaves link_state alone, so a test can see what a release
  // does when reconnecting did not help.
  bool connect_for_release() override {
    ++release_connects;
    return false;
  }
  bool set_frequency(double) override { return true; }
  bool set_mode(std::string_view, int) override { return true; }
  bool set_power_fraction(double) override { return true; }
  std::string describe() const override { return "scripted"; }

 private:
  RigCapabilities caps_;
  RigState state_;
};

// One channel and one rig served by hand: nothing happens to a request until a test calls turn().
struct Rig {
  // The controller posts with the present time, so the test clock starts there.
  keldrin::test::FakeClock clock{std::chrono::steady_clock::now()};
  std::shared_ptr<RigPttChannel> channel = std::make_shared<RigPttChannel>();
  ScriptedRig rig;
  // Without a usable link the channel fails a key instead of handing it to the rig, so most tests
  // need this first.
  Rig() { channel->note_link(true, "CAT via test rig", ""); }
  // True means that work was taken, not that it succeeded: a key refused because the rig's link is
  // degraded also gives true.
  bool turn() { return service_rig_ptt(*channel, rig, clock.now()); }
  // After a call that stamps the present time itself.
  void catch_up() { clock.set(std::max(clock.now(), std::chrono::steady_clock::now())); }
  // Keys through the channel as the engine would, and serves it once.
  void key_and_serve() {
    channel->request(true, clock.now());
    rig.reading = true;
    ASSERT_TRUE(turn());
    // observed() is 2 for transmitting and 1 for not transmitting throughout these tests.
    ASSERT_EQ(channel->observed(), 2);
  }
};

TEST(RigPttController, KeyPostsOnlyWhenTheLinkIsUsable) {
  auto channel = std::make_shared<RigPttChannel>();
  RigPttController ptt(channel);
  EXPECT_EQ(ptt.describe(), "CAT (rig control)");
  // A refused key must leave no work behind, or it could go out once the link came up, with nobody
  // expecting a transmission.
  EXPECT_FALSE(ptt.key()) << "link not usable: nothing is posted";
  EXPECT_FALSE(channel->has_work(std::chrono::steady_clock::now()));
  EXPECT_FALSE(ptt.available());

  channel->note_link(true, "rigctld at 127.0.0.1:4532 — dummy", "");
  EXPECT_TRUE(ptt.available());
  EXPECT_EQ(ptt.describe(), "rigctld at 127.0.0.1:4532 — dummy");
  EXPECT_TRUE(ptt.key());
  EXPECT_TRUE(ptt.keyed());
  channel->note_link(false, "", "connection lost");
  EXPECT_TRUE(ptt.key_failed());
  EXPECT_EQ(ptt.last_error(), "the CAT link dropped while transmitting");
  Work work;
  // The key was still queued when the link dropped. Asking for work discards it, and the error
  // changes to that of a key that never left.
  EXPECT_FALSE(channel->next_work(std::chrono::steady_clock::now(), work));
  EXPECT_TRUE(ptt.key_failed());
  // keyed() stays true beside key_failed(), so it cannot be read as proof that the rig transmits.
  EXPECT_TRUE(ptt.keyed());
  EXPECT_EQ(ptt.last_error(), "the CAT link was not usable when the key reached the rig thread");

  // With no channel, key and unkey report failure while recover succeeds, as there is nothing to
  // recover.
  RigPttController none(nullptr);
  EXPECT_FALSE(none.key());
  EXPECT_FALSE(none.unkey(UnkeyReason::normal_end));
  EXPECT_TRUE(none.recover());
  EXPECT_EQ(none.describe(), "CAT (no rig link)");
  EXPECT_EQ(none.last_error(), "no rig link is configured");
}

TEST(RigPttChannel, KeyRequestsThatCannotGoOutOnTimeAreFailed) {
  struct Case {
    std::string name;
    long long wait_ms;
    bool drop_link;
    std::string error;
  };
  const Case cases[] = {
      {"too old", 2001, false, "the key waited too long for the CAT link and was not sent"},
      {"link unusable", 0, true, "the CAT link was not usable when the key reached the rig thread"},
  };
  for (const auto& c : cases) {
    Rig r;
    RigPttController ptt(r.channel);
    const std::uint64_t id = r.channel->request(true, r.clock.now());
    r.clock.advance_ms(c.wait_ms);
    // The drop comes after the request, so the key is already queued and has to be caught when it
    // is taken out.
    if (c.drop_link) r.channel->note_link(false, "", "");
    EXPECT_FALSE(r.turn()) << c.name;
    EXPECT_TRUE(r.rig.ptt_sent.empty()) << c.name << ": never sent late";
    EXPECT_TRUE(r.channel->key_failed(id));
    EXPECT_EQ(r.channel->last_error(), c.error) << c.name;
  }
  Rig r;
  r.channel->request(true, r.clock.now());
  // Here the channel still believes in the link and hands the key out, hence the true result; the
  // rig's own state stops it before set_ptt.
  r.rig.link_state = RigLinkState::degraded;
  EXPECT_TRUE(r.turn());
  EXPECT_EQ(r.channel->last_error(), "the CAT link is not connected; the key was not sent");
  EXPECT_TRUE(r.rig.ptt_sent.empty());
}

TEST(RigPttChannel, KeyAndConfirmedRelease) {
  Rig r;
  RigPttController ptt(r.channel);
  ASSERT_TRUE(ptt.key());
  r.rig.reading = true;
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.rig.ptt_sent, std::vector<bool>{true});
  EXPECT_EQ(r.channel->observed(), 2);
  EXPECT_FALSE(ptt.key_failed());

  EXPECT_TRUE(ptt.unkey(UnkeyReason::normal_end));
  // unkey stamped the release with the real time, which may be ahead of the test clock; without
  // this the release might not be due yet.
  r.catch_up();
  r.rig.reading = false;
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.rig.ptt_sent, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.channel->observed(), 1);
  EXPECT_FALSE(ptt.line_state_unknown());
  EXPECT_FALSE(r.turn()) << "the confirmation read waits a second";
  r.clock.advance_ms(1000);
  // The release already took a reading of its own, so the count is taken afresh to single out the
  // confirmation read.
  const int reads = r.rig.reads;
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.rig.reads, reads + 1);
  EXPECT_EQ(r.rig.ptt_sent.size(), 2u) << "a read, not another release";
  r.clock.advance_ms(10000);
  EXPECT_FALSE(r.turn()) << "done";
  EXPECT_EQ(ptt.last_error(), "");
}

TEST(RigPttChannel, RigWithoutReadbackReleasesOnceMoreAtTheConfirmation) {
  Rig r;
  r.rig.readable = false;
  r.channel->request(true, r.clock.now());
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.channel->observed(), 2) << "accepted without a reading counts as transmitting";
  r.channel->request(false, r.clock.now());
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.channel->observed(), 1) << "released at once";
  // There is no reading to confirm with, so the step due after a second is a further release. It
  // closes the matter: later turns find no work and the line counts as known.
  r.clock.advance_ms(1000);
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.rig.ptt_sent, (std::vector<bool>{true, false, false}));
  r.clock.advance_ms(5000);
  EXPECT_FALSE(r.turn());
  EXPECT_FALSE(r.channel->line_state_unknown(r.clock.now()));
}

// Releases go out at 0, 250 and 750 ms, the wait doubling from 250 to 500. The third contradiction
// latches the fault and turns to reading every 2000 ms, so the rig has seen one key and three
// releases.
TEST(RigPttChannel, ContradictedReleasesBackOffThenWatchSlowly) {
  Rig r;
  r.key_and_serve();
  r.channel->request(false, r.clock.now());
  r.rig.reading = true;  // the radio keeps transmitting
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.channel->last_error(), "the radio still reports it is transmitting after Keldrin released it");
  EXPECT_FALSE(r.channel->fault());
  EXPECT_FALSE(r.turn());
  r.clock.advance_ms(250);
  ASSERT_TRUE(r.turn()) << "second release after 250 ms";
  r.clock.advance_ms(499);
  EXPECT_FALSE(r.turn());
  r.clock.advance_ms(1);
  ASSERT_TRUE(r.turn()) << "third release after 500 ms";
  EXPECT_TRUE(r.channel->fault());
  EXPECT_TRUE(r.channel->watching());
  EXPECT_EQ(r.rig.ptt_sent, (std::vector<bool>{true, false, false, false}));
  EXPECT_TRUE(r.channel->line_state_unknown(r.clock.now()));
  // The link is still usable; the latched fault alone makes PTT unavailable.
  EXPECT_FALSE(RigPttController(r.channel).available());

  r.clock.advance_ms(2000);
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.rig.ptt_sent.size(), 4u) << "the slow watch only reads";
  // One reading of not transmitting is enough to clear both the fault and the watch, without
  // operator help.
  r.rig.reading = false;
  r.clock.advance_ms(2000);
  ASSERT_TRUE(r.turn());
  EXPECT_FALSE(r.channel->fault());
  EXPECT_FALSE(r.channel->watching());
  EXPECT_EQ(r.channel->observed(), 1);
  EXPECT_FALSE(r.channel->line_state_unknown(r.clock.now()));
}

TEST(RigPttChannel, TransmittingAgainAfterAConfirmedReleaseIsAFault) {
  Rig r;
  r.key_and_serve();
  r.channel->request(false, r.clock.now());
  r.rig.reading = false;
  ASSERT_TRUE(r.turn());
  r.rig.reading = true;
  r.clock.advance_ms(1000);
  ASSERT_TRUE(r.turn());
  // The fault comes at the first contradiction, not the third, because this release had already
  // been confirmed.
  EXPECT_TRUE(r.channel->fault());
  EXPECT_EQ(r.channel->last_error(),
            "the radio reports it is transmitting again after Keldrin's release was confirmed - if that is your "
            "microphone, this clears when you let go of it");
  const auto sent = r.rig.ptt_sent.size();
  // The clock has not moved since the last turn, so the new release is due without any back-off.
  ASSERT_TRUE(r.turn()) << "the release is sent again at once";
  EXPECT_EQ(r.rig.ptt_sent.size(), sent + 1);
  EXPECT_FALSE(r.rig.ptt_sent.back());
}

TEST(RigPttChannel, UnreadableReleaseAwaitsThenFaults) {
  Rig r;
  r.key_and_serve();
  r.rig.reading = std::nullopt;  // readable rig whose reads now come back empty
  r.channel->request(false, r.clock.now());
  ASSERT_TRUE(r.turn());
  EXPECT_EQ(r.channel->last_error(),
            "waiting for the radio to confirm the last release (its PTT reading did not come back)");
  // An unconfirmed release blocks the next key even though no fault is latched yet.
  EXPECT_FALSE(r.channel->ready_to_key());
  // A failed reading is followed up after 250 ms, not after the second that a confirmed release
  // waits.
  r.clock.advance_ms(250);
  ASSERT_TRUE(r.turn());  // confirmation read fails: counted, release again at once
  EXPECT_EQ(r.channel->last_error(), "the radio has not confirmed the release - its PTT reading keeps failing");
  EXPECT_FALSE(r.channel->fault());
  // Only the end state is pinned down, not the number of retries: the loop stops once the slow
  // watch begins and gives up after six rounds.
  for (int i = 0; i < 6 && !r.channel->watching(); ++i) {
    r.clock.advance_ms(1000);
    r.turn();
  }
  EXPECT_TRUE(r.channel->fault());
  EXPECT_TRUE(r.channel->line_state_unknown(r.clock.now()));
}

TEST(RigPttChannel, UnansweredCommandsLatchFaults) {
  Rig r;
  r.rig.accept_ptt = false;
  r.rig.link_state = RigLinkState::connected;
  r.channel->request(true, r.clock.now());
  ASSERT_TRUE(r.turn());
  // The link is up, so the rig did answer: a refused key leaves nothing keyed and is no fault.
  EXPECT_EQ(r.channel->last_error(), "rig said no") << "a refusal with the rig's text";
  EXPECT_FALSE(r.channel->fault());

  Rig lost;
  lost.key_and_serve();
  lost.rig.accept_ptt = false;
  lost.rig.link_state = RigLinkState::disconnected;
  // The rig was keyed and is now out of reach. The reconnect fails, yet set_ptt is still tried, as
  // its "rig said no" in the error shows.
  lost.channel->request(false, lost.clock.now());
  ASSERT_TRUE(lost.turn());
  EXPECT_EQ(lost.rig.release_connects, 1) << "a release reconnects first";
  EXPECT_GE(lost.rig.assumed, 1);
  EXPECT_TRUE(lost.channel->fault());
  EXPECT_EQ(lost.channel->last_error(), "rig said no; the transmitter may still be keyed");
  EXPECT_FALSE(lost.turn()) << "retried after the back-off";
  // Only down followed by up is a return of the link, and it cancels the back-off that held the
  // retry just above.
  lost.channel->note_link(false, "", "gone");
  lost.channel->note_link(true, "", "");
  lost.catch_up();
  EXPECT_TRUE(lost.channel->has_work(lost.clock.now())) << "a link coming back makes the release due at once";
}

TEST(RigPttChannel, LinkDropWhileKeyedLatchesAFault) {
  Rig r;
  RigPttController ptt(r.channel);
  ASSERT_TRUE(ptt.key());
  r.rig.reading = true;
  ASSERT_TRUE(r.turn());
  r.channel->note_link(false, "", "lost");
  EXPECT_TRUE(r.channel->fault());
  // The key had been served before the drop, so the text adds that the transmitter may still be
  // keyed; for a key still in the queue it does not.
  EXPECT_EQ(ptt.last_error(), "the CAT link dropped while transmitting; the transmitter may still be keyed");
  EXPECT_TRUE(ptt.key_failed());
  EXPECT_FALSE(ptt.unkey(UnkeyReason::watchdog_or_fault)) << "link unusable: release unsure";
  EXPECT_TRUE(ptt.line_state_unknown());
}

// The rig may be keyed as soon as the key leaves for it: a release asked
// for before its answer comes back (the radio stopped meanwhile) is pending
// and owed, and a link lost meanwhile leaves the line unsure.
TEST(RigPttChannel, AKeyOnItsWayToTheRigIsReleasedAsIfKeyed) {
  for (const bool dropLink : {false, true}) {
    SCOPED_TRACE(dropLink ? "link lost" : "released");
    Rig r;
    RigPttController ptt(r.channel);
    ASSERT_TRUE(ptt.key());
    Work work;
    // Taking the work and never noting a result holds the key in flight, between leaving for the
    // rig and its answer.
    ASSERT_TRUE(r.channel->next_work(r.clock.now(), work));
    ASSERT_EQ(work.kind, Work::key);
    if (dropLink) {
      r.channel->note_link(false, "", "lost");
      EXPECT_TRUE(r.channel->fault());
      EXPECT_EQ(ptt.last_error(), "the CAT link dropped while transmitting; the transmitter may still be keyed");
    }
    ptt.unkey(UnkeyReason::radio_stopped);
    r.catch_up();
    EXPECT_TRUE(r.channel->release_pending());
    // A release that is still pending makes the line state unknown once more than 3000 ms have
    // passed.
    r.clock.advance_ms(3001);
    EXPECT_TRUE(r.channel->line_state_unknown(r.clock.now()));
  }
}

TEST(RigPttChannel, OwedReleaseAndOperatorConfirmation) {
  Rig r;
  r.rig.readable = false;
  r.rig.accept_ptt = false;
  r.channel->seed_owed_release(r.clock.now());
  EXPECT_EQ(r.channel->last_error(), "a release owed by the previous radio session has not been confirmed yet");
  EXPECT_TRUE(r.channel->release_pending());
  // The limit itself is still within the grace period: 3000 ms is known, 3001 ms is not.
  r.clock.advance_ms(3000);
  EXPECT_FALSE(r.channel->line_state_unknown(r.clock.now()));
  r.clock.advance_ms(1);
  EXPECT_TRUE(r.channel->line_state_unknown(r.clock.now()));

  RigPttController ptt(r.channel);
  // Clears the channel at once, without any answer from the rig, which would refuse the release
  // here.
  ptt.operator_confirm_released();
  EXPECT_FALSE(r.channel->fault());
  EXPECT_FALSE(r.channel->release_pending());
  EXPECT_FALSE(ptt.line_state_unknown());
  EXPECT_EQ(r.channel->last_error(), "");
  r.turn();
  EXPECT_EQ(r.rig.cleared, std::vector<bool>{true}) << "the worker tells the rig on its next turn";
}

TEST(RigPttService, ReadingMapping) {
  struct Case {
    bool readable;
    std::optional<bool> value;
    bool seen_before;
    PttReading expected;
  };
  const Case cases[] = {
      {true, true, false, PttReading::transmitting},   {true, false, false, PttReading::not_transmitting},
      {true, std::nullopt, false, PttReading::reading_failed}, {false, std::nullopt, false, PttReading::no_reading},
      {false, std::nullopt, true, PttReading::reading_failed},
  };
  for (const auto& c : cases) {
    Rig r;
    // A rig seen to give a reading before is held to it: the same missing value then counts as
    // reading_failed, not no_reading. Noting a past confirmation read is how the channel gets that
    // memory.
    if (c.seen_before) {
      r.channel->note_result(Work{Work::confirmation_read, 0}, RigPttOutcome::accepted, PttReading::not_transmitting,
                             "", r.clock.now());
    }
    r.rig.readable = c.readable;
    r.rig.reading = c.value;
    EXPECT_EQ(read_ptt_reading(*r.channel, r.rig), c.expected);
  }
}

}  // namespace
}  // namespace tandrel
