/*
 * Tests the two ends of a block-wise file transfer separately, feeding each one the other's
 * messages by hand. The receiver tracks committed blocks, answers numbered polls and finish or
 * abort requests, and moves from receiving to finalized. The sender goes through an offer, rounds
 * of burst, poll and status, and a finish; for a request the caller must report it dispatched,
 * then transmitted, before its reply counts. Both describe progress by a summary of round, first
 * missing block and a bitmap in which bit k stands for block first_missing + k. Time comes from a
 * fake clock, so time-outs are exact and need no waiting.
 */
#include "core/services/zvk_file_arq.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/fake_clock.h"

namespace tandrel::transport {
namespace {

using S = ZvkFileSenderState;
using K = ZvkFileRequestKind;
using R = ZvkFileReceiverState;
using namespace std::chrono_literals;

// ---- receiver -------------------------------------------------------------

TEST(ZvkFileReceiverArq, StartRefusesWrongSizeAndSecondStart) {
  // The list given to start says which blocks are already held. It must match the block count or
  // be empty, which means none are held; three entries for four blocks are refused and leave the
  // receiver idle.
  ZvkFileReceiverArq arq(4);
  EXPECT_FALSE(arq.start(std::vector<bool>(3, false)));
  EXPECT_EQ(arq.state(), R::idle);
  const auto s = arq.start({true, true, false, true});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->round, 0u);
  EXPECT_EQ(s->first_missing, 2u);
  // Block 2 is the first gap, so bit 0 is clear, and block 3 is bit 1.
  EXPECT_EQ(s->selective_bitmap, 0b10u);
  EXPECT_EQ(arq.state(), R::receiving);
  EXPECT_FALSE(arq.start({}));

  // With no blocks there is nothing to receive. First missing equals the block count, which is how
  // a summary says that everything is held.
  ZvkFileReceiverArq empty(0);
  const auto e = empty.start({});
  ASSERT_TRUE(e);
  EXPECT_EQ(empty.state(), R::all_received);
  EXPECT_EQ(*e, (ZvkFileReceiveSummary{0, 0, 0}));
}

TEST(ZvkFileReceiverArq, RepeatedPollGetsTheSameAnswerAndRoundsMustFollow) {
  ZvkFileReceiverArq arq(4);
  ASSERT_TRUE(arq.start({}));
  // Round 0 belongs to the summary returned by start, so polls begin at 1.
  EXPECT_FALSE(arq.on_poll(0));
  const auto first = arq.on_poll(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.first_missing, 0u);
  EXPECT_TRUE(arq.on_block_committed(0));
  EXPECT_FALSE(arq.on_block_committed(4));
  // Block 0 was committed between the two polls, yet the repeat of round 1 returns the stored
  // answer. A sender that lost the first reply thus sees the same summary for the same round, and
  // the new block shows up in round 2.
  const auto again = arq.on_poll(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->second, first->second);
  // Skipping round 2 is refused and does not move the expected round.
  EXPECT_FALSE(arq.on_poll(3));
  EXPECT_EQ(arq.expected_round(), 2u);
  const auto second = arq.on_poll(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.first_missing, 1u);
}

TEST(ZvkFileReceiverArq, FinishAndAbortByState) {
  ZvkFileReceiverArq arq(2);
  EXPECT_EQ(arq.on_finish(), ZvkFileFinishResult::unknown);
  EXPECT_EQ(arq.on_abort(), ZvkFileAbortResult::unknown);
  ASSERT_TRUE(arq.start({}));
  EXPECT_EQ(arq.on_finish(), ZvkFileFinishResult::incomplete);
  EXPECT_EQ(arq.state(), R::receiving);
  arq.on_block_committed(0);
  arq.on_block_committed(1);
  EXPECT_EQ(arq.state(), R::all_received);
  EXPECT_EQ(arq.on_finish(), ZvkFileFinishResult::finalizing);
  // Repeating the finish request while finalizing gives the same answer, so a sender may ask until
  // the outcome is known.
  EXPECT_EQ(arq.on_finish(), ZvkFileFinishResult::finalizing);
  // Only a real failure result may end finalizing. Incomplete is not one, so the call is rejected
  // and the state stays.
  EXPECT_FALSE(arq.on_finalize_failed(ZvkFileFinishResult::incomplete));
  EXPECT_EQ(arq.state(), R::finalizing);
  EXPECT_TRUE(arq.on_finalized());
  EXPECT_EQ(arq.on_finish(), ZvkFileFinishResult::complete);
  EXPECT_EQ(arq.on_abort(), ZvkFileAbortResult::already_complete);
  EXPECT_EQ(arq.state(), R::finalized);
  // A finalized file can be neither aborted nor expired.
  EXPECT_FALSE(arq.expire());

  ZvkFileReceiverArq failing(1);
  ASSERT_TRUE(failing.start({true}));
  EXPECT_EQ(failing.on_finish(), ZvkFileFinishResult::finalizing);
  EXPECT_TRUE(failing.on_finalize_failed(ZvkFileFinishResult::digest_mismatch));
  EXPECT_EQ(failing.on_finish(), ZvkFileFinishResult::digest_mismatch);
  // A failed finalize is reported by its exact cause to a finish request, but a poll sees it as a
  // storage failure.
  EXPECT_EQ(failing.on_poll(1)->first, ZvkFileStatusResult::storage_failure);
  EXPECT_EQ(failing.on_abort(), ZvkFileAbortResult::aborted);
  EXPECT_EQ(failing.on_abort(), ZvkFileAbortResult::aborted);
  // An abort replaces the earlier failure: finish now answers ended instead of digest_mismatch.
  // Expiry then changes the abort answer once more and stops replies to polls.
  EXPECT_EQ(failing.on_finish(), ZvkFileFinishResult::ended);
  EXPECT_TRUE(failing.expire());
  EXPECT_EQ(failing.on_abort(), ZvkFileAbortResult::expired);
  EXPECT_FALSE(failing.on_poll(2));
}

// ---- sender ---------------------------------------------------------------

ZvkFileArqConfig config(std::uint32_t blocks, std::uint8_t burst = 16) {
  // Short limits keep the loops below small. The three timing values are quiet time-out in ms,
  // total time-out in ms and retries, so an offer waits 4000 ms of silence or 60000 ms overall and
  // may be repeated 3 times.
  ZvkFileArqConfig c;
  c.block_count = blocks;
  c.burst_blocks = burst;
  c.stall_round_limit = 3;
  c.offer_timing = {4000, 60000, 3};
  c.poll_timing = {1500, 60000, 3};
  c.finish_timing = {4000, 60000, 3};
  c.abort_timing = {2000, 30000, 2};
  return c;
}

// Drives a sender through an accepted offer with the given summary.
void accept(ZvkFileSenderArq& arq, keldrin::test::FakeClock& clock, ZvkFileReceiveSummary summary = {}) {
  // The order is fixed: a reply is accepted only after the offer was dispatched and transmitted.
  // The default summary says nothing is held yet; a test passes another one to start the sender
  // partway through.
  ASSERT_TRUE(arq.start());
  ASSERT_TRUE(arq.on_request_dispatched(K::offer));
  ASSERT_TRUE(arq.on_request_transmitted(K::offer, clock.now()));
  ASSERT_TRUE(arq.on_offer_reply(ZvkFileOfferResult::accepted, summary, true));
}

// Sends the next burst and brings the sender to awaiting its status.
void burst_and_poll(ZvkFileSenderArq& arq, keldrin::test::FakeClock& clock) {
  // The poll follows only after the burst is reported transmitted, and reporting the poll as
  // transmitted starts its response timer.
  ASSERT_TRUE(arq.build_next_burst());
  ASSERT_TRUE(arq.on_burst_transmitted());
  ASSERT_TRUE(arq.on_request_dispatched(K::poll));
  ASSERT_TRUE(arq.on_request_transmitted(K::poll, clock.now()));
}

TEST(ZvkFileSenderArq, InvalidConfigurationsFail) {
  struct Case {
    const char* what;
    void (*change)(ZvkFileArqConfig&);
  };
  const Case cases[] = {
      {"burst 0", [](ZvkFileArqConfig& c) { c.burst_blocks = 0; }},
      {"stall 0", [](ZvkFileArqConfig& c) { c.stall_round_limit = 0; }},
      {"retries 0", [](ZvkFileArqConfig& c) { c.offer_timing.retries = 0; }},
      {"quiet 0", [](ZvkFileArqConfig& c) { c.poll_timing.quiet_timeout_ms = 0; }},
      {"total < quiet", [](ZvkFileArqConfig& c) { c.abort_timing.total_timeout_ms = 1999; }},
  };
  for (const auto& c : cases) {
    auto cfg = config(4);
    c.change(cfg);
    ZvkFileSenderArq arq(cfg);
    EXPECT_EQ(arq.state(), S::failed) << c.what;
    EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::invalid_config) << c.what;
    // A sender built from a bad configuration is failed from the start and cannot be started.
    EXPECT_FALSE(arq.start()) << c.what;
  }
}

TEST(ZvkFileSenderArq, BurstStaysInsideTheWindow) {
  keldrin::test::FakeClock clock;
  {
    ZvkFileSenderArq arq(config(61, 40));  // 40 behaves as 16
    accept(arq, clock, {0, 10, 0});
    // Sixteen blocks from first missing block 10 are 10 to 25, although 61 blocks exist and 40 per
    // burst were asked for.
    const auto burst = arq.build_next_burst();
    ASSERT_TRUE(burst);
    ASSERT_EQ(burst->blocks.size(), 16u);
    EXPECT_EQ(burst->blocks.front(), 10u);
    EXPECT_EQ(burst->blocks.back(), 25u);
  }
  {
    ZvkFileSenderArq arq(config(46));
    // Blocks 11..41 held, 42..45 missing: all beyond the window 10..41.
    accept(arq, clock, {0, 10, 0xFFFFFFFEu});
    EXPECT_FALSE(arq.is_acknowledged(42));
    // The window spans 32 blocks, the reach of the 32-bit bitmap. Blocks 42 to 45 are missing as
    // well, but a status starting at block 10 could not report them, so the burst holds block 10
    // alone until the window moves.
    const auto burst = arq.build_next_burst();
    ASSERT_TRUE(burst);
    EXPECT_EQ(burst->blocks, (std::vector<std::uint32_t>{10}));
  }
  {
    ZvkFileSenderArq arq(config(4));
    // First missing equals the block count, so the receiver already has the whole file and the
    // sender skips straight to finishing.
    accept(arq, clock, {0, 4, 0});
    EXPECT_EQ(arq.state(), S::finish_pending);
  }
}

TEST(ZvkFileSenderArq, ResendCounting) {
  keldrin::test::FakeClock clock;
  ZvkFileSenderArq arq(config(2));
  accept(arq, clock);
  for (std::uint32_t round = 1; round <= 2; ++round) {
    burst_and_poll(arq, clock);
    // Both statuses report block 1 held and block 0 missing, so rounds 2 and 3 send block 0 alone.
    ASSERT_TRUE(arq.on_status(ZvkFileStatusResult::receiving, {round, 0, 0b10}));
  }
  // Building a burst already counts its blocks, without waiting for the transmitted report. Block
  // 0 goes out three times and block 1 once: 4 sent, of which 2 are repeats.
  ASSERT_TRUE(arq.build_next_burst());
  EXPECT_EQ(arq.send_count(0), 3u);
  EXPECT_EQ(arq.send_count(1), 1u);
  EXPECT_EQ(arq.blocks_resent(), 2u);
  EXPECT_EQ(arq.blocks_sent(), 4u);
}

TEST(ZvkFileSenderArq, SummaryValidation) {
  keldrin::test::FakeClock clock;
  ZvkFileSenderArq arq(config(8));
  // First missing 2 confirms blocks 0 and 1, and bit 2 confirms block 4. The cases below are
  // judged against this state: a summary may add blocks but may not take a confirmed one back, so
  // {1, 3, 0b10} is valid because bit 1 from block 3 is still block 4.
  accept(arq, clock, {0, 2, 0b100});  // 0, 1 and 4 held
  struct Case {
    ZvkFileReceiveSummary summary;
    bool valid;
  };
  const Case cases[] = {
      {{1, 2, 0b100}, true},
      {{1, 8, 0}, true},
      {{1, 8, 1}, false},     // complete with a bitmap
      {{1, 9, 0}, false},     // past the end
      {{1, 1, 0}, false},     // forgot confirmed blocks
      {{1, 2, 0b101}, false}, // bit 0 set
      {{1, 2, 0}, false},     // acknowledged block 4 reported missing
      {{1, 2, 0b100 | (1u << 6)}, false},  // block 8 does not exist
      {{1, 3, 0b10}, true},
  };
  // Validation must not apply the summary. If it did, the valid complete one in the second case
  // would make later cases fail for the wrong reason.
  for (const auto& c : cases) {
    EXPECT_EQ(arq.validate_summary(c.summary), c.valid)
        << c.summary.first_missing << "/" << c.summary.selective_bitmap;
  }
}

TEST(ZvkFileSenderArq, OfferReplyOutcomes) {
  keldrin::test::FakeClock clock;
  // ASSERT macros need a function returning void, so this helper, which returns the sender, makes
  // its calls unchecked.
  auto offered = [&](ZvkFileArqConfig cfg) {
    ZvkFileSenderArq arq(cfg);
    arq.start();
    arq.on_request_dispatched(K::offer);
    arq.on_request_transmitted(K::offer, clock.now());
    return arq;
  };
  {
    auto arq = offered(config(4));
    // The summary that answers an offer must carry round 0. Round 1 is rejected, and the sender
    // asks for a resync instead of failing.
    EXPECT_FALSE(arq.on_offer_reply(ZvkFileOfferResult::accepted, {1, 0, 0}, true));
    EXPECT_EQ(arq.state(), S::resync_needed);
    EXPECT_EQ(arq.resync_reason(), ZvkFileResyncReason::summary_rejected);
  }
  {
    auto arq = offered(config(4));
    EXPECT_TRUE(arq.on_offer_reply(ZvkFileOfferResult::too_large, {}, true));
    EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::offer_refused);
  }
  {
    auto arq = offered(config(4));  // busy counts against 3 retries
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(arq.on_offer_reply(ZvkFileOfferResult::busy_elsewhere, {}, true));
      ASSERT_EQ(arq.state(), S::offer_pending);
      arq.on_request_dispatched(K::offer);
      arq.on_request_transmitted(K::offer, clock.now());
    }
    // The first offer and its three repeats have all been answered busy, so the fourth busy reply
    // ends the transfer as if the peer were silent.
    EXPECT_TRUE(arq.on_offer_reply(ZvkFileOfferResult::busy, {}, true));
    EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::peer_silent);
  }
  {
    auto cfg = config(4);
    cfg.busy_replies_count_as_retries = false;
    auto arq = offered(cfg);
    // A pause cannot take effect while a reply is awaited. The busy reply ends the wait, the pause
    // follows, and resuming would repeat the offer.
    ASSERT_TRUE(arq.request_pause());  // deferred
    EXPECT_TRUE(arq.on_offer_reply(ZvkFileOfferResult::busy, {}, true));
    EXPECT_EQ(arq.state(), S::paused);
    EXPECT_EQ(arq.resume_state(), S::offer_pending);
    EXPECT_EQ(arq.retries_used(), 0u);
  }
}

TEST(ZvkFileSenderArq, StatusHandling) {
  keldrin::test::FakeClock clock;
  {
    ZvkFileSenderArq arq(config(40));
    accept(arq, clock);
    burst_and_poll(arq, clock);
    // A status for another round is ignored: the sender keeps waiting and its timer keeps running.
    EXPECT_FALSE(arq.on_status(ZvkFileStatusResult::receiving, {2, 16, 0}));  // other round
    EXPECT_EQ(arq.state(), S::awaiting_status);
    EXPECT_TRUE(arq.timer_armed());
    // No progress for three checked rounds fails; progress in between resets.
    ASSERT_TRUE(arq.on_status(ZvkFileStatusResult::receiving, {1, 0, 0}));
    EXPECT_EQ(arq.rounds_without_progress(), 1u);
    burst_and_poll(arq, clock);
    ASSERT_TRUE(arq.on_status(ZvkFileStatusResult::receiving, {2, 1, 0}));
    EXPECT_EQ(arq.rounds_without_progress(), 0u);
    // Round 2 confirmed block 0 and cleared the count. Rounds 3, 4 and 5 confirm nothing new and
    // reach the limit of 3. The last status is still accepted; it is the state that shows the
    // failure.
    for (std::uint32_t round = 3; round <= 5; ++round) {
      burst_and_poll(arq, clock);
      ASSERT_TRUE(arq.on_status(ZvkFileStatusResult::receiving, {round, 1, 0}));
    }
    EXPECT_EQ(arq.state(), S::failed);
    EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::no_progress);
  }
  struct Case {
    ZvkFileStatusResult result;
    S state;
    ZvkFileSenderFailureReason reason;
  };
  const Case cases[] = {
      {ZvkFileStatusResult::cancelled, S::failed, ZvkFileSenderFailureReason::receiver_cancelled},
      {ZvkFileStatusResult::storage_failure, S::failed, ZvkFileSenderFailureReason::receiver_storage_failed},
      {ZvkFileStatusResult::unknown_session, S::resync_needed, ZvkFileSenderFailureReason::none},
      {ZvkFileStatusResult::protocol_violation, S::failed, ZvkFileSenderFailureReason::protocol_violation},
      {ZvkFileStatusResult::wait, S::waiting_for_receiver, ZvkFileSenderFailureReason::none},
  };
  // The summary is the same throughout, so the result alone decides the state. An unknown session
  // leads to a resync because the receiver may be offered the file again, while wait holds the
  // sender without an error.
  for (const auto& c : cases) {
    ZvkFileSenderArq arq(config(4));
    accept(arq, clock);
    burst_and_poll(arq, clock);
    arq.on_status(c.result, {1, 0, 0});
    EXPECT_EQ(arq.state(), c.state) << static_cast<int>(c.result);
    EXPECT_EQ(arq.failure_reason(), c.reason) << static_cast<int>(c.result);
  }
}

TEST(ZvkFileSenderArq, FinishRepliesByResult) {
  keldrin::test::FakeClock clock;
  struct Case {
    ZvkFileFinishResult result;
    S state;
    ZvkFileSenderFailureReason reason;
  };
  const Case cases[] = {
      {ZvkFileFinishResult::finalizing, S::finish_pending, ZvkFileSenderFailureReason::none},
      {ZvkFileFinishResult::complete, S::completed, ZvkFileSenderFailureReason::none},
      {ZvkFileFinishResult::incomplete, S::resync_needed, ZvkFileSenderFailureReason::none},
      {ZvkFileFinishResult::digest_mismatch, S::failed, ZvkFileSenderFailureReason::receiver_digest_failed},
      {ZvkFileFinishResult::storage_failure, S::failed, ZvkFileSenderFailureReason::receiver_storage_failed},
      {ZvkFileFinishResult::unknown, S::resync_needed, ZvkFileSenderFailureReason::none},
      {ZvkFileFinishResult::ended, S::failed, ZvkFileSenderFailureReason::object_unknown},
      {ZvkFileFinishResult::invalid, S::failed, ZvkFileSenderFailureReason::protocol_violation},
  };
  for (const auto& c : cases) {
    ZvkFileSenderArq arq(config(1));
    // With its single block already held, the sender goes directly to finish_pending and no burst
    // is needed.
    accept(arq, clock, {0, 1, 0});
    ASSERT_TRUE(arq.on_request_dispatched(K::finish));
    ASSERT_TRUE(arq.on_request_transmitted(K::finish, clock.now()));
    // The reply is accepted even when it ends the transfer. Finalizing returns the sender to
    // finish_pending to ask again, and incomplete or unknown leads to a resync.
    EXPECT_TRUE(arq.on_finish_reply(c.result));
    EXPECT_EQ(arq.state(), c.state) << static_cast<int>(c.result);
    EXPECT_EQ(arq.failure_reason(), c.reason) << static_cast<int>(c.result);
  }
  ZvkFileSenderArq arq(config(1));
  accept(arq, clock, {0, 1, 0});
  arq.on_request_dispatched(K::finish);
  arq.on_request_transmitted(K::finish, clock.now());
  // A value that is none of the known results must not be taken for one: the reply is refused and
  // the sender goes on waiting.
  EXPECT_FALSE(arq.on_finish_reply(static_cast<ZvkFileFinishResult>(8)));
  EXPECT_EQ(arq.state(), S::awaiting_finish_reply);
}

TEST(ZvkFileSenderArq, PauseDeferredUntilTheStatusAndResume) {
  keldrin::test::FakeClock clock;
  ZvkFileSenderArq arq(config(40));
  accept(arq, clock);
  burst_and_poll(arq, clock);
  // The poll is already out, so the pause waits for its status. That way the round is closed and
  // blocks 0 to 15 are recorded before the sender stops.
  ASSERT_TRUE(arq.request_pause());
  EXPECT_EQ(arq.state(), S::awaiting_status);
  EXPECT_TRUE(arq.pause_deferred());
  ASSERT_TRUE(arq.on_status(ZvkFileStatusResult::receiving, {1, 16, 0}));
  EXPECT_EQ(arq.state(), S::paused);
  EXPECT_FALSE(arq.build_next_burst());
  EXPECT_FALSE(arq.pending_request());
  ASSERT_TRUE(arq.resume());
  EXPECT_EQ(arq.state(), S::sending_data);

  burst_and_poll(arq, clock);
  ASSERT_TRUE(arq.request_pause());
  // The sender was never paused here, so resuming leaves the awaited status alone.
  ASSERT_TRUE(arq.resume());  // cancels the deferred pause only
  EXPECT_EQ(arq.state(), S::awaiting_status);
  EXPECT_FALSE(arq.pause_deferred());
}

TEST(ZvkFileSenderArq, TimeoutsRetriesAndAbort) {
  keldrin::test::FakeClock clock;
  ZvkFileSenderArq arq(config(1));
  ASSERT_TRUE(arq.start());
  // Four attempts are the first offer and 3 retries. Each transmitted report starts the quiet time
  // from zero, so 3999 ms is still in time and 4000 is not. Asking for a retry after the fourth
  // time-out returns false and fails the sender.
  for (int attempt = 0; attempt <= 3; ++attempt) {
    ASSERT_TRUE(arq.on_request_dispatched(K::offer));
    ASSERT_TRUE(arq.on_request_transmitted(K::offer, clock.now()));
    arq.service(clock.advance_ms(3999), false);
    EXPECT_FALSE(arq.response_timed_out());
    arq.service(clock.advance_ms(1), false);
    EXPECT_TRUE(arq.response_timed_out());
    EXPECT_EQ(arq.retry_timed_out_request(), attempt < 3);
  }
  EXPECT_EQ(arq.state(), S::failed);
  EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::peer_silent);

  ZvkFileSenderArq aborting(config(1));
  accept(aborting, clock);
  ASSERT_TRUE(aborting.request_abort());
  // An abort allows 2 retries, so the third silence ends it. The result is aborted rather than
  // failed, with a flag telling that the peer never confirmed.
  for (int attempt = 0; attempt <= 2; ++attempt) {
    ASSERT_TRUE(aborting.on_request_dispatched(K::abort));
    ASSERT_TRUE(aborting.on_request_transmitted(K::abort, clock.now()));
    aborting.service(clock.advance_ms(2000), false);
    aborting.retry_timed_out_request();
  }
  EXPECT_EQ(aborting.state(), S::aborted);
  EXPECT_TRUE(aborting.abort_unanswered());

  ZvkFileSenderArq held(config(1));
  accept(held, clock);
  held.request_abort();
  held.on_request_dispatched(K::abort);
  held.on_request_transmitted(K::abort, clock.now());
  // The abort came too late because the receiver had finished, so the file counts as completed.
  EXPECT_TRUE(held.on_abort_reply(ZvkFileAbortResult::already_complete));
  EXPECT_EQ(held.state(), S::completed);
}

TEST(ZvkFileSenderArq, NotTransmittedCountsAsRepetition) {
  ZvkFileSenderArq arq(config(1));
  ASSERT_TRUE(arq.start());
  // A request that never went out uses up a retry, as a time-out does; otherwise a blocked channel
  // could keep the sender trying forever. A withdrawn one is free, so the fourth unsent offer is
  // the one that fails.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(arq.on_request_dispatched(K::offer));
    EXPECT_TRUE(arq.on_request_not_transmitted(K::offer));
  }
  ASSERT_TRUE(arq.on_request_dispatched(K::offer));
  EXPECT_TRUE(arq.on_request_withdrawn(K::offer));  // costs nothing
  ASSERT_TRUE(arq.on_request_dispatched(K::offer));
  EXPECT_FALSE(arq.on_request_not_transmitted(K::offer));
  EXPECT_EQ(arq.failure_reason(), ZvkFileSenderFailureReason::peer_silent);
}

TEST(ZvkFileSenderArq, TimerKeepsTheSubMillisecondRemainder) {
  keldrin::test::FakeClock clock;
  ZvkFileSenderArq arq(config(1));
  ASSERT_TRUE(arq.start());
  arq.on_request_dispatched(K::offer);
  arq.on_request_transmitted(K::offer, clock.now());
  // Calls 1.5 ms apart: 3 ms after two calls, not 2.
  arq.service(clock.advance(1500us), false);
  EXPECT_EQ(arq.total_elapsed_ms(), 1);
  arq.service(clock.advance(1500us), false);
  EXPECT_EQ(arq.total_elapsed_ms(), 3);
  // Calls every 0.25 ms still add up: a fast host cannot stall the timer.
  for (int i = 0; i < 40; ++i) arq.service(clock.advance(250us), false);
  EXPECT_EQ(arq.total_elapsed_ms(), 13);
  arq.service(clock.now(), false);  // not later: nothing
  EXPECT_EQ(arq.total_elapsed_ms(), 13);
  // Busy time counts only against the total limit.
  arq.service(clock.advance_ms(100), true);
  EXPECT_EQ(arq.total_elapsed_ms(), 113);
  EXPECT_EQ(arq.quiet_elapsed_ms(), 13);
  // Another 60000 ms of busy time passes the total limit while the quiet time stays at 13 of 4000
  // ms, so the total limit alone causes this time-out.
  for (int i = 0; i < 600; ++i) arq.service(clock.advance_ms(100), true);
  EXPECT_TRUE(arq.response_timed_out());
}

}  // namespace
}  // namespace tandrel::transport
