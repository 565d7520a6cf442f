/*
 * Checks the command and event variants of a service session, the late completion of reception
 * facts, and the session interface itself. Commands go in through submit, which answers at once
 * with a status and a request id; outcomes come back later as events from poll_event, tied to the
 * command by that id. QueueSession is a small in-memory session that shows this contract without a
 * radio.
 */
#include "core/station/service_session.h"

#include <gtest/gtest.h>

#include <deque>

namespace tandrel {
namespace {

TEST(ServiceSession, VariantOrder) {
  // An index is the alternative's position in the variant, so inserting or moving a type shifts
  // the ones behind it and fails here.
  EXPECT_EQ(ZvkServiceCommand(ZvkHeardRequestCommand{}).index(), 3u);
  EXPECT_EQ(ZvkServiceEvent(ZvkFileServiceEvent{}).index(), 8u);
  EXPECT_EQ(ZvkServiceEvent(ZvkMailServiceEvent{}).index(), 9u);
  EXPECT_EQ(ZvkServiceEvent(ZvkRelayCarried{}).index(), 14u);
  EXPECT_EQ(ZvkServiceEvent(ZvkChannelFrame{}).index(), 19u);
  EXPECT_EQ(ZvkServiceEvent(ZvkActionAnswerSent{}).index(), 21u);
  EXPECT_EQ(std::variant_size_v<ZvkServiceEvent>, 22u);
}

TEST(ServiceSession, AnEventCopiedOverAnotherTakesItsKindAndValue) {
  ZvkChatReceived chat;
  chat.from = "N0CALL";
  chat.text = "a text longer than a short string buffer holds";
  const ZvkServiceEvent source(chat);
  ZvkChatReceived older;
  older.from = "K1ABC";
  older.text = "old";
  // The targets hold a default event, the same kind with other text, and another kind, so both
  // assigning within an alternative and switching to a new one are covered. The loop variable is a
  // copy because list elements are const.
  for (ZvkServiceEvent target :
       {ZvkServiceEvent{}, ZvkServiceEvent(older), ZvkServiceEvent(ZvkPresenceTransmitted{"here"})}) {
    target = source;
    ASSERT_TRUE(std::holds_alternative<ZvkChatReceived>(target));
    EXPECT_EQ(std::get<ZvkChatReceived>(target).from, "N0CALL");
    EXPECT_EQ(std::get<ZvkChatReceived>(target).text, chat.text);
    EXPECT_EQ(std::get<ZvkChatReceived>(source).text, chat.text);
  }
  ZvkServiceEvent self(chat);
  const ZvkServiceEvent& alias = self;
  self = alias;
  EXPECT_EQ(std::get<ZvkChatReceived>(self).text, chat.text);
}

TEST(ServiceSession, LateMeasurementCompletesMatchingFacts) {
  ZvkReceptionFacts facts;
  facts.measurement_token = 7;
  facts.span_start_sample = 48000;
  facts.span_end_sample = 96000;
  facts.span_sample_rate_hz = 48000;

  // Token 8 does not match 7, so neither the SNR nor the wider span may reach these facts.
  ZvkReceptionMeasured other{8, 12.0, false, 0, 200000, 48000};
  apply_reception_measurement(facts, other);
  EXPECT_FALSE(facts.snr_db);
  EXPECT_FALSE(facts.measured);

  // Matching token and rate merge the spans to their outer bounds: start min(48000, 24000), end
  // max(96000, 72000). That leaves 72000 samples at 48000 Hz, or 1.5 s.
  ZvkReceptionMeasured late{7, 12.0, true, 24000, 72000, 48000};
  apply_reception_measurement(facts, late);
  EXPECT_EQ(facts.snr_db, 12.0);
  EXPECT_TRUE(facts.snr_above_range);
  EXPECT_EQ(facts.span_start_sample, 24000u);
  EXPECT_EQ(facts.span_end_sample, 96000u);
  EXPECT_DOUBLE_EQ(*facts.rx_seconds, 1.5);
  EXPECT_TRUE(facts.measured);

  // An SNR already known is kept; a span at another rate is not merged.
  ZvkReceptionMeasured second{7, -3.0, false, 0, 500000, 8000};
  apply_reception_measurement(facts, second);
  EXPECT_EQ(facts.snr_db, 12.0);
  EXPECT_EQ(facts.span_start_sample, 24000u);

  ZvkReceptionFacts unmatched;  // token 0 never matches
  apply_reception_measurement(unmatched, ZvkReceptionMeasured{0, 1.0, false, 0, 0, 0});
  EXPECT_FALSE(unmatched.snr_db);
}

// A session built on the interface alone: what the hub relies on.
class QueueSession : public IZvkServiceSession {
 public:
  // Only chat is carried: it gets an id, counted from 1, and queues one event with the same id.
  // Any other command is refused with status 2 and queues nothing, so a caller must not wait for
  // an event after a refusal.
  ZvkSubmitResult submit(const ZvkServiceCommand& command) override {
    ZvkSubmitResult result;
    if (const auto* chat = std::get_if<ZvkChatCommand>(&command)) {
      result.request_id = ++next_;
      events_.push_back(ZvkChatTransmitted{result.request_id, !chat->text.empty()});
    } else {
      result.status = 2;
      result.detail = "not carried";
    }
    return result;
  }
  // Events leave in the order they were queued. On an empty queue the caller's event is left as it
  // was, so only the return value tells whether it is new.
  bool poll_event(ZvkServiceEvent& event) override {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
  }
  void tick(std::chrono::steady_clock::time_point) override {}
  const BearerCapabilities& bearer_capabilities() const override { return caps_; }

 private:
  std::uint64_t next_ = 0;
  std::deque<ZvkServiceEvent> events_;
  BearerCapabilities caps_{255, {true, false, true}, {1, 2, 3}, true, false, true};
};

TEST(ServiceSession, InterfaceCarriesCommandsAndEvents) {
  QueueSession session;
  IZvkServiceSession& hub_view = session;
  const auto accepted = hub_view.submit(ZvkChatCommand{"k1abc", "hello", false, std::nullopt, "", std::nullopt});
  EXPECT_EQ(accepted.status, 0u);
  EXPECT_EQ(accepted.request_id, 1u);
  EXPECT_EQ(hub_view.submit(ZvkPresenceCommand{"here"}).status, 2u);
  ZvkServiceEvent event;
  ASSERT_TRUE(hub_view.poll_event(event));
  const auto* sent = std::get_if<ZvkChatTransmitted>(&event);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->request_id, 1u);
  EXPECT_TRUE(sent->on_air);
  EXPECT_FALSE(hub_view.poll_event(event));
  // Compares addresses: the interface hands out the session's own object, not a copy, so the
  // reference is good only while the session lives.
  EXPECT_EQ(&hub_view.bearer_capabilities(), &session.bearer_capabilities());
  EXPECT_EQ(hub_view.bearer_capabilities().max_frame_bytes, 255u);
}

}  // namespace
}  // namespace tandrel
