/*
 * Feeds symbols into FsqReceptionEvents one at a time and reads back what it queues, so the
 * pairing of symbols into characters, the damage bookkeeping and the behaviour of full queues are
 * tested without any audio. Decoded text, breaks and loss reports leave through the physical
 * queue, while notes and status events leave through a separate modem queue. Tests that expect
 * text open a reception first. Pairing state, byte offsets and sequence numbers live in the stage
 * and carry over from one feed to the next, so the order of the steps within a test matters.
 */
#include "core/fsq/fsq_reception_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tandrel::ModemEventType;
using tandrel::SignalMetrics;
using namespace tandrel::native;
using tandrel::native::detail::FsqReceptionEvents;

// The sample index is derived from the sequence, so an expected range can be read off directly:
// symbols 1 and 2 lie at samples 1000 and 2000.
SymbolDecisionEvidence evidence(std::uint64_t sequence, double confidence = 0.9, std::uint32_t flags = 0) {
  SymbolDecisionEvidence e;
  e.sequence = sequence;
  e.stream_epoch = 1;
  e.sample_index = 1000 * sequence;
  e.confidence = confidence;
  e.flags = flags;
  return e;
}

struct Stage : ::testing::Test {
  FsqReceptionEvents stage{tandrel::native::detail::next_modem_instance_id()};
  std::uint64_t next = 0;

  // The ASSERT leaves only this helper when it fails; the calling test runs on.
  void open() {
    stage.open_reception(stage.stream_epoch, 0);
    ASSERT_TRUE(stage.queue_reception_started());
  }
  // The sequence is raised before use and is not reset between calls, so the first symbol is
  // number 1 and a second feed continues the count.
  void feed(std::initializer_list<int> symbols) {
    for (int s : symbols) stage.process_decoded_symbol(static_cast<std::uint8_t>(s), evidence(++next));
  }
  // Empties the physical queue only. Modem events stay where they are until poll_event takes them.
  std::vector<FsqPhysicalEvent> drain() {
    std::vector<FsqPhysicalEvent> out;
    while (auto e = stage.poll_physical_event()) out.push_back(*e);
    return out;
  }
  static std::string text_of(const std::vector<FsqPhysicalEvent>& events) {
    std::string text;
    for (const auto& e : events) {
      if (e.kind == FsqPhysicalEventKind::decoded_chunk) {
        text.append(reinterpret_cast<const char*>(e.chunk.bytes), e.chunk.length);
      }
    }
    return text;
  }
};

// A character is an initial symbol, optionally followed by a continuation such as 29, 30 or 31. An
// initial alone is complete only once the next initial arrives, which is why text can lag one
// symbol behind the input.
TEST_F(Stage, PairsSymbolsIntoCharacters) {
  open();
  feed({1, 29});  // "A"
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FsqPhysicalEventKind::reception_started);
  const auto& c = events[1].chunk;
  EXPECT_EQ(events[1].kind, FsqPhysicalEventKind::decoded_chunk);
  EXPECT_EQ(text_of(events), "A");
  EXPECT_EQ(c.first_symbol_sequence, 1u);
  EXPECT_EQ(c.last_symbol_sequence, 2u);
  EXPECT_EQ(c.first_sample_index, 1000u);
  EXPECT_EQ(c.last_sample_index, 2000u);
  EXPECT_EQ(c.chunk_sequence, 1u);
  EXPECT_EQ(c.min_confidence_q16, 58982);  // 0.9 * 65535, rounded
  EXPECT_EQ(events[1].key.reception, 1u);
  EXPECT_EQ(events[1].event_sequence, events[0].event_sequence + 1);

  feed({1, 2});  // "a" goes out when the 2 arrives; the 2 waits
  events = drain();
  EXPECT_EQ(text_of(events), "a");
  EXPECT_EQ(stage.pending_initial, 2);
  ASSERT_EQ(events.size(), 1u);
  // "A" took byte 0, so "a" starts at 1. Its range names a single symbol, although the arrival of
  // the following one released it.
  EXPECT_EQ(events[0].chunk.byte_offset, 1u);
  EXPECT_EQ(events[0].chunk.first_symbol_sequence, events[0].chunk.last_symbol_sequence);

  feed({10, 31});  // "b", then "±" of two bytes
  events = drain();
  EXPECT_EQ(text_of(events), "b\xC2\xB1");
  EXPECT_EQ(events.back().chunk.length, 2);
  EXPECT_EQ(stage.decoded_text, "Aab\xC2\xB1");

  // The flags must be cleared even by a pair that yields no text. That pair counts as two symbols
  // but not as a character: eight symbols give A, a, b and ±.
  stage.symbol_flags = 0x40;
  feed({28, 30});  // silent
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(stage.symbol_flags, 0u);
  EXPECT_EQ(stage.characters_decoded, 4u);
  EXPECT_EQ(stage.symbols_processed, 8u);
}

// A continuation that opens a reception has lost its initial before the start. It breaks
// continuity and raises the loss epoch from 0 to 1, but is not counted as an invalid codeword.
TEST_F(Stage, LeadingContinuationBreaksWithoutText) {
  open();
  feed({30});
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, FsqPhysicalEventKind::continuity_break);
  EXPECT_EQ(events[1].continuity.reason, ContinuityBreakReason::leading_continuation);
  EXPECT_EQ(events[1].continuity.previous_loss_epoch, 0u);
  EXPECT_EQ(events[1].continuity.loss_epoch, 1u);
  // The mask covers two bits and the comparison demands both; other bits may be set as well.
  EXPECT_EQ(stage.reception_flags & 0x5u, 0x5u);
  EXPECT_TRUE(stage.decoded_text.empty());
  EXPECT_EQ(stage.invalid_codewords, 0u);
}

TEST_F(Stage, UnassignedCodewordsDamageTheReception) {
  stage.diagnostics_enabled = true;
  open();
  feed({1, 20, 31});  // "a", then an unassigned codeword
  auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].continuity.reason, ContinuityBreakReason::invalid_codeword);
  EXPECT_EQ(stage.reception_flags & 0x10u, 0x10u);
  // Three symbols came in with confidence 0.9, yet the count is 1 and the minimum 0.0: the
  // statistics hold only the zero entered for the bad codeword.
  EXPECT_EQ(stage.confidence_count, 1u);
  EXPECT_EQ(stage.last_confidence, 0.0);
  EXPECT_EQ(stage.confidence_min, 0.0);
  EXPECT_STREQ(stage.damage_reason, FsqReceptionEvents::kUnassignedCodeword);
  auto note = stage.poll_event();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->text, FsqReceptionEvents::kUnassignedCodeword);
  EXPECT_EQ(stage.pending_initial, -1);

  FsqReceptionEvents fresh{tandrel::native::detail::next_modem_instance_id()};
  fresh.open_reception(1, 0);
  // Three bad codewords in a row also set the collapse bit, 0x8.
  for (int i = 0; i < 3; ++i) {
    fresh.process_decoded_symbol(20, evidence(2 * i + 1));
    fresh.process_decoded_symbol(31, evidence(2 * i + 2));
  }
  EXPECT_EQ(fresh.reception_flags & 0x8u, 0x8u);
  EXPECT_EQ(fresh.invalid_codewords, 3u);
  // The first problem named the reason; the collapse came later.
  EXPECT_STREQ(fresh.damage_reason, FsqReceptionEvents::kUnassignedCodeword);

  FsqReceptionEvents orphan{tandrel::native::detail::next_modem_instance_id()};
  orphan.open_reception(1, 0);
  orphan.process_decoded_symbol(1, evidence(1));
  orphan.process_decoded_symbol(2, evidence(2));
  orphan.process_decoded_symbol(29, evidence(3));  // "B"
  // Unlike a continuation at the very start, this one follows decoded text and does count as
  // invalid.
  orphan.process_decoded_symbol(29, evidence(4));  // no initial before it
  EXPECT_EQ(orphan.decoded_text, "aB");
  EXPECT_EQ(orphan.invalid_codewords, 1u);
  EXPECT_STREQ(orphan.damage_reason, FsqReceptionEvents::kOrphanContinuation);
}

TEST_F(Stage, CollapsedConfidenceNamesTheReasonWhenFirst) {
  open();
  for (int i = 0; i < 3; ++i) stage.record_decision_confidence(0.1);
  EXPECT_EQ(stage.low_confidence_run, 3u);
  EXPECT_EQ(stage.reception_flags & 0x8u, 0x8u);
  EXPECT_STREQ(stage.damage_reason, FsqReceptionEvents::kConfidenceCollapsed);
  // One good decision ends the run, while the count and the minimum keep covering the whole
  // reception.
  stage.record_decision_confidence(0.5);
  EXPECT_EQ(stage.low_confidence_run, 0u);
  EXPECT_EQ(stage.confidence_count, 4u);
  EXPECT_DOUBLE_EQ(stage.confidence_min, 0.1);
}

TEST_F(Stage, NoChunksOutsideAReception) {
  // Inside a reception these symbols would release "a" and "b".
  feed({1, 2, 3});
  stage.emit_continuity_break(ContinuityBreakReason::symbol_gap);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Stage, FullQueueDropsChunksAndReportsTheLoss) {
  open();
  drain();
  // Fill the queue to 496 with breaks (critical events).
  while (stage.physical_events_waiting() < FsqReceptionEvents::kChunkSlots) {
    // Breaks may use slots beyond kChunkSlots, chunks may not, so from here the next chunk is
    // refused while critical events still fit.
    stage.emit_continuity_break(ContinuityBreakReason::symbol_gap);
  }
  const std::uint64_t sequence_before = stage.physical_stats().last_event_sequence;
  feed({1, 2});  // "a" is dropped
  EXPECT_EQ(stage.chunks_dropped, 1u);
  // The dropped chunk uses up an event number, leaving a gap a reader can notice. The loss report
  // is not queued yet, otherwise the difference would be 2.
  EXPECT_EQ(stage.physical_stats().last_event_sequence, sequence_before + 1);
  EXPECT_EQ(stage.reception_flags & 0x200u, 0x200u);
  stage.emit_continuity_break(ContinuityBreakReason::symbol_gap);  // still finds room
  EXPECT_EQ(stage.physical_events_waiting(), FsqReceptionEvents::kChunkSlots + 2);  // loss report + break
  drain();
  // The 2 from the earlier feed is still pending, so this 3 releases it as "b".
  feed({3});  // "b" finds room
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text_of(events), "b");
  EXPECT_EQ(events[0].chunk.byte_offset, 1u);  // the lost "a" still counts
  EXPECT_EQ(events[0].chunk.chunk_sequence, 2u);
  EXPECT_FALSE(stage.physical_stats().critical_event_lost);
  EXPECT_EQ(stage.physical_stats().chunks_dropped, 1u);
}

TEST_F(Stage, LossReportPrecedesTheNextChunk) {
  open();
  drain();
  while (stage.physical_events_waiting() < FsqReceptionEvents::kChunkSlots) {
    stage.emit_continuity_break(ContinuityBreakReason::symbol_gap);
  }
  // Read after the filling, so that the differences below count only the loss reports.
  const std::uint32_t epoch_before = stage.loss_epoch;
  feed({1, 2});  // "a" dropped
  const std::uint64_t dropped_event = stage.physical_stats().last_event_sequence;
  feed({3});  // the loss report of "a" finds a critical slot; "b" is dropped
  auto events = drain();
  ASSERT_EQ(events.back().kind, FsqPhysicalEventKind::chunks_lost);
  EXPECT_EQ(events.back().lost.first_lost_chunk, 1u);
  EXPECT_EQ(events.back().lost.last_lost_chunk, 1u);
  EXPECT_EQ(events.back().lost.first_lost_event, dropped_event);
  EXPECT_EQ(events.back().lost.last_lost_event, dropped_event);
  EXPECT_EQ(events.back().lost.first_lost_offset, 0u);
  EXPECT_EQ(events.back().lost.lost_bytes, 1u);
  EXPECT_EQ(events.back().lost.loss_epoch, epoch_before + 1);
  // The 3 was left pending, so the 4 releases "c". With "a" and "b" lost, "c" is still chunk 3 at
  // offset 2.
  feed({4});  // "c" goes out, after the report of "b"
  events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FsqPhysicalEventKind::chunks_lost);
  EXPECT_EQ(events[0].lost.first_lost_chunk, 2u);
  EXPECT_EQ(events[0].lost.first_lost_offset, 1u);
  EXPECT_EQ(events[0].lost.loss_epoch, epoch_before + 2);
  EXPECT_EQ(text_of(events), "c");
  EXPECT_EQ(events[1].chunk.chunk_sequence, 3u);
  EXPECT_EQ(events[1].chunk.byte_offset, 2u);
  EXPECT_EQ(events[1].chunk.loss_epoch, epoch_before + 2);
  EXPECT_EQ(events[1].event_sequence, events[0].event_sequence + 1);
  EXPECT_EQ(stage.chunks_dropped, 2u);
  EXPECT_EQ(stage.chunk_bytes_dropped, 2u);
}

// No reception is opened, as modem events do not need one. Notes stop at 104, and the status event
// still finds a place as the 105th. The 106th text polled is the overflow report, made when the
// queue runs empty; it counts one drop, since the unforced note is not an overflow.
TEST_F(Stage, NotesGiveWayToStatusEventsAndOverflowIsReported) {
  for (int i = 0; i < 104; ++i) stage.queue_event_raw(ModemEventType::diagnostic, "note", {}, true);
  stage.queue_event_raw(ModemEventType::diagnostic, "one too many", {}, true);
  stage.queue_event_raw(ModemEventType::channel_busy, "busy", {}, false);
  stage.queue_event_raw(ModemEventType::diagnostic, "unforced", {}, false);  // silently discarded
  EXPECT_EQ(stage.modem_events_waiting(), 105u);
  std::vector<std::string> texts;
  while (auto e = stage.poll_event()) texts.push_back(e->text);
  ASSERT_EQ(texts.size(), 106u);
  EXPECT_EQ(texts[104], "busy");
  EXPECT_EQ(texts[105], "FSQ modem event queue overflowed; 1 event(s) were dropped");
  EXPECT_FALSE(stage.poll_event().has_value());
}

// Only eight long texts can wait at once, far fewer than the short notes above. Of ten posted, the
// ninth and tenth are dropped, giving the 2 in the report.
TEST_F(Stage, LongTextsUseTheirOwnBuffers) {
  const std::string long_text(300, 'x');
  for (int i = 0; i < 9; ++i) stage.queue_event_raw(ModemEventType::diagnostic, long_text, {}, true);
  stage.queue_event_raw(ModemEventType::diagnostic, std::string(9000, 'y'), {}, true);
  EXPECT_EQ(stage.modem_events_waiting(), 8u);
  for (int i = 0; i < 8; ++i) {
    const auto e = stage.poll_event();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, long_text);
  }
  // Polling has freed the buffers, so the same text now gets in, cut to 8192 characters. The cut
  // is not counted as a drop.
  stage.queue_event_raw(ModemEventType::diagnostic, std::string(9000, 'y'), {}, true);
  auto cut = stage.poll_event();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->text, std::string(8192, 'y'));
  // The overflow report comes once the queue has drained.
  auto overflow = stage.poll_event();
  ASSERT_TRUE(overflow.has_value());
  EXPECT_EQ(overflow->text, "FSQ modem event queue overflowed; 2 event(s) were dropped");
}

TEST(ModemInstanceId, NeverZeroAndNeverShared) {
  const auto a = tandrel::native::detail::next_modem_instance_id();
  const auto b = tandrel::native::detail::next_modem_instance_id();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
}

}  // namespace
