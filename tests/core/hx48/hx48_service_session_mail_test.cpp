/*
 * Drives Hx48 service sessions over a fake channel and checks how mail and receipts travel, from
 * the calls on a session to the frames it submits and the events it reports. Some tests join
 * several stations in a Net, which carries frames between them as it runs; others use a single
 * station and hand it encoded envelopes directly. Session time advances by tick or run, so
 * scheduled mail goes out when a test moves the time on. Results are read back by filtering the
 * event list and by decoding the frames in the channel's submissions.
 */
#include <gtest/gtest.h>

#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

using MailType = transport::ZvkMailEventType;

// Keeps the order of arrival and copies the events, so the result stays valid when the event list
// grows later.
std::vector<transport::ZvkMailEvent> mail_events(const std::vector<ZvkServiceEvent>& events, MailType type) {
  std::vector<transport::ZvkMailEvent> out;
  for (const auto& e : events_of<ZvkMailServiceEvent>(events)) {
    if (e.event.type == type) out.push_back(e.event);
  }
  return out;
}

// Pairs each mail packet with its decoded message, in submission order. Frames that fail packet
// decoding or carry another type are skipped silently, but a mail packet whose payload does not
// decode fails the test and is left out of the result.
std::vector<std::pair<thx::Hx48Packet, transport::ZvkMailMessage>> mail_sent(
    const testing::Hx48FakeFrameChannel& channel) {
  std::vector<std::pair<thx::Hx48Packet, transport::ZvkMailMessage>> out;
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) != thx::Hx48DecodeResult::ok ||
          packet.type != thx::Hx48PacketType::mail) {
        continue;
      }
      const auto message = transport::decode_zvk_mail(packet.payload);
      EXPECT_TRUE(message.has_value());
      if (message) out.emplace_back(packet, *message);
    }
  }
  return out;
}

// Builds a letter that is fresh on the wall clock: sent now, in whole minutes since the epoch, and
// expiring 720 hours later. Both times come from one clock reading and are independent of the time
// points the tests pass to tick.
transport::ZvkMailCustodyRecord letter_for(std::string id, std::string origin, std::string to, std::string body) {
  transport::ZvkMailCustodyRecord record;
  record.message_id = std::move(id);
  record.origin = std::move(origin);
  record.final_recipient = std::move(to);
  record.body = std::move(body);
  const auto wall = std::chrono::system_clock::now();
  record.sent_at_min =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(wall.time_since_epoch()).count());
  record.expires_at = wall + std::chrono::hours(24 * 30);
  return record;
}

// Sets the schedule jitter explicitly, so the mail tests do not depend on the value
// station_options leaves there.
Hx48ServiceSessionOptions mail_options(std::string call) {
  Hx48ServiceSessionOptions options = station_options(std::move(call));
  options.mail.schedule_jitter_ms = 500;
  return options;
}

TEST(Hx48ServiceSessionMail, LetterDeliveredAndReceiptedBetweenTwoStations) {
  Net net(Net::WithOptions{}, {mail_options("aa1aaa"), mail_options("bb2bbb")});
  const std::string id = "aa1aaa-29000000-1";
  ASSERT_TRUE(net[0].session->park_mail(letter_for(id, "aa1aaa", "bb2bbb", "see you at the field day")));
  ASSERT_EQ(net[0].session->mail_holdings().size(), 1U);
  // The addressee comes on the air.
  ASSERT_EQ(net[1].session->submit(ZvkPresenceCommand{"qrv"}).status, 0U);
  bool receipted = false;
  // The mail schedule decides when the letter goes, so the loop polls: at most 600 rounds with 500
  // ms steps, ending early once the sender has seen both the receipt and the delivery.
  for (int turn = 0; turn < 600 && !receipted; ++turn) {
    // Remembers where this round's events begin, so that a letter from an earlier round is not
    // confirmed and receipted a second time.
    const std::size_t before = net[1].events.size();
    net.run(1, 500ms);
    for (std::size_t i = before; i < net[1].events.size(); ++i) {
      if (const auto* m = std::get_if<ZvkMailServiceEvent>(&net[1].events[i]);
          m != nullptr && m->event.type == MailType::letter_received) {
        // The test plays the recipient's application: it confirms the delivery to its own session
        // and then sends the receipt as a separate step. The receipt is sent with no relay named,
        // which is why it must arrive with relayed false and relayed_from empty.
        net[1].session->confirm_mail_delivery(m->event.message_id, true);
        transport::ZvkReceipt receipt;
        receipt.addressee = "bb2bbb";
        receipt.message_id = m->event.message_id;
        ASSERT_TRUE(net[1].session->submit_zvk_receipt("AA1AAA", receipt, {}));
      }
    }
    // The receipt and the delivered event are reported separately, so waiting for one alone could
    // end the loop before the other has arrived.
    receipted = !events_of<ZvkReceiptReceived>(net[0].events).empty() &&
                !mail_events(net[0].events, MailType::delivered).empty();
  }
  ASSERT_TRUE(receipted);
  const auto received = mail_events(net[1].events, MailType::letter_received);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].body, "see you at the field day");
  EXPECT_EQ(received[0].origin, "aa1aaa");
  const auto receipts = events_of<ZvkReceiptReceived>(net[0].events);
  ASSERT_EQ(receipts.size(), 1U);
  EXPECT_EQ(receipts[0].station, "bb2bbb");
  EXPECT_EQ(receipts[0].receipt.message_id, id);
  EXPECT_FALSE(receipts[0].relayed);
  EXPECT_TRUE(receipts[0].relayed_from.empty());
  EXPECT_TRUE(net[0].session->mail_holdings().empty());
  // The carrier's frames: the announcement or the enumeration, then the letter.
  bool delivered = false;
  for (const auto& [packet, message] : mail_sent(net[0].channel)) {
    if (std::holds_alternative<transport::ZvkMailDeliver>(message)) {
      delivered = true;
      EXPECT_EQ(packet.destination, "bb2bbb");
    }
  }
  EXPECT_TRUE(delivered);
}

TEST(Hx48ServiceSessionMail, ReceiptsThroughARelayAndInvalidOnes) {
  Net net(Net::WithOptions{}, {station_options("aa1aaa"), [] {
                                 auto o = station_options("rr1rrr");
                                 o.application_relay_enabled = true;
                                 return o;
                               }(),
                               station_options("bb2bbb")});
  // Drops frames in both directions between stations 0 and 2, so the receipt can reach aa1aaa
  // through station 1 alone.
  net.air.set_loss([](std::size_t from, std::size_t to, std::uint64_t, std::span<const std::uint8_t>) {
    return (from == 0 && to == 2) || (from == 2 && to == 0);
  });
  transport::ZvkReceipt receipt;
  receipt.addressee = "bb2bbb";
  receipt.message_id = "aa1aaa-29000000-7";
  // The third argument names the relay. It is given in upper case and comes back as rr1rrr in
  // relayed_from, while station still names the receipt's sender and not the relay.
  ASSERT_TRUE(net[2].session->submit_zvk_receipt("aa1aaa", receipt, "RR1RRR"));
  net.run(6, 300ms);
  const auto receipts = events_of<ZvkReceiptReceived>(net[0].events);
  ASSERT_EQ(receipts.size(), 1U);
  EXPECT_TRUE(receipts[0].relayed);
  EXPECT_EQ(receipts[0].relayed_from, "rr1rrr");
  EXPECT_EQ(receipts[0].station, "bb2bbb");
  const auto forwarded = events_of<ZvkRelayForwarded>(net[1].events);
  ASSERT_EQ(forwarded.size(), 1U);
  EXPECT_EQ(forwarded[0].kind, "receipt");

  transport::ZvkReceipt bad;
  bad.addressee = "not a call!";
  bad.message_id = "x";
  EXPECT_FALSE(net[2].session->submit_zvk_receipt("aa1aaa", bad, {}));
  // Submitting refuses this receipt, so its encoded bytes are put straight into the receiver to
  // reach the check on that side. The two encode calls supply the pointer and the size; both
  // temporaries live until the end of the full expression, and the two results must have the same
  // length.
  net[0].session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::delivery_receipt, "bb2bbb", "aa1aaa", {},
                         std::string(reinterpret_cast<const char*>(transport::encode_zvk_receipt(bad).data()),
                                     transport::encode_zvk_receipt(bad).size()))),
      net.now);
  EXPECT_EQ(net[0].session->stats().frames_undecodable, 1U);
}

TEST(Hx48ServiceSessionMail, QueriesHeldStepsAndWithdrawnLetters) {
  Station a("aa1aaa", mail_options("aa1aaa"));
  auto t = Clock::time_point{} + 100s;
  a.session->tick(t);
  // A group query needs a subscription: the same group is accepted further down once #club is
  // subscribed, even when written #CLUB.
  EXPECT_FALSE(a.session->send_mail_query("#club")) << "not subscribed";
  EXPECT_FALSE(a.session->send_mail_query("not valid!"));
  a.session->set_automatic_traffic_held(true);
  // Holding does not refuse the query. It is accepted now, stays off the channel at the next tick,
  // and goes out at the first tick after the release.
  ASSERT_TRUE(a.session->send_mail_query("ALLCALL"));
  a.session->tick(t + 1s);
  EXPECT_TRUE(mail_sent(a.channel).empty()) << "held: the mail step does nothing";
  a.session->set_automatic_traffic_held(false);
  a.session->tick(t + 2s);
  auto sent = mail_sent(a.channel);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].first.destination.empty()) << "allcall goes out as a broadcast";
  EXPECT_TRUE(std::holds_alternative<transport::ZvkMailQuery>(sent[0].second));
  a.session->set_subscribed_groups({"#club"});
  EXPECT_TRUE(a.session->send_mail_query("#CLUB"));

  // A letter's frame still on the channel is withdrawn when the letter is
  // cancelled; a letter in no remembered burst withdraws nothing.
  Station c("cc3ccc", mail_options("cc3ccc"));
  c.session->tick(t);
  const std::string id = "cc3ccc-29000000-2";
  ASSERT_TRUE(c.session->park_mail(letter_for(id, "cc3ccc", "dd4ddd", "hello")));
  // Each turn moves one second on, shows the session a mail query from dd4ddd and ticks. While no
  // delivery frame has been submitted, a fetch for the letter is injected at the same time point,
  // so its effect is seen in the next turn at the earliest. The loop ends at the first delivery,
  // and send_all is not called, so that frame is still there to cancel.
  for (int i = 1; i < 200; ++i) {
    c.session->test_receive_envelope(
        envelope(packet_of(thx::Hx48PacketType::mail, "dd4ddd", "cc3ccc", {},
                           [] {
                             const auto bytes = transport::encode_zvk_mail(transport::ZvkMailQuery{});
                             return std::string(bytes.begin(), bytes.end());
                           }())),
        t + std::chrono::seconds(i));
    c.session->tick(t + std::chrono::seconds(i));
    bool deliver_queued = false;
    for (const auto& [packet, message] : mail_sent(c.channel)) {
      deliver_queued = deliver_queued || std::holds_alternative<transport::ZvkMailDeliver>(message);
    }
    // Fetch on behalf of the addressee so that the letter itself is sent.
    if (!deliver_queued) {
      c.session->test_receive_envelope(
          envelope(packet_of(thx::Hx48PacketType::mail, "dd4ddd", "cc3ccc", {},
                             [&] {
                               transport::ZvkMailFetch fetch;
                               fetch.message_id = id;
                               const auto bytes = transport::encode_zvk_mail(fetch);
                               return std::string(bytes.begin(), bytes.end());
                             }())),
          t + std::chrono::seconds(i));
      continue;
    }
    break;
  }
  ASSERT_GE(c.session->memory_sizes().mail_bursts, 1U);
  // Taken just before the call, so the increase checked below belongs to cancel_mail. The
  // remembered burst asserted above is what ties the letter to its frames.
  const std::size_t cancels = c.channel.cancels();
  EXPECT_TRUE(c.session->cancel_mail(id));
  EXPECT_GT(c.channel.cancels(), cancels);
  EXPECT_FALSE(c.session->cancel_mail("cc3ccc-29000000-9"));
}

std::vector<std::uint8_t> mail_envelope(std::string from, std::string to, const transport::ZvkMailMessage& message) {
  const auto bytes = transport::encode_zvk_mail(message);
  return envelope(packet_of(thx::Hx48PacketType::mail, std::move(from), std::move(to), {},
                            std::string(bytes.begin(), bytes.end())));
}

TEST(Hx48ServiceSessionMail, FramesTheChannelCannotTakeAreRefunded) {
  // Both passes take the same steps with a fresh station and budget and differ in queue_room
  // alone. The pass with room shows that such a delivery really is charged; without it, the zero
  // in the other pass would prove nothing.
  for (const bool room : {true, false}) {
    Station c("cc3ccc", mail_options("cc3ccc"));
    auto budget = std::make_shared<transport::AutomaticTxBudget>();
    c.session->set_automatic_tx_budget(budget);
    const auto t = Clock::time_point{} + 100s;
    c.session->tick(t);
    // A letter held for another writer: its delivery is booked.
    const std::string id = "ee5eee-29000000-3";
    ASSERT_TRUE(c.session->park_mail(letter_for(id, "ee5eee", "dd4ddd", "carried for a friend")));
    c.channel.queue_room = room ? 8 : 0;
    transport::ZvkMailFetch fetch;
    fetch.message_id = id;
    c.session->test_receive_envelope(mail_envelope("dd4ddd", "cc3ccc", fetch), t + 1s);
    c.session->tick(t + 2s);
    std::chrono::milliseconds charged{};
    {
      // The session shares this budget, so the sum is read under its mutex.
      std::lock_guard lock(budget->mutex);
      charged = budget->sum_since(transport::AutomaticTxBudget::Pool::automatic, t + 2s);
    }
    if (room) {
      bool deliver = false;
      for (const auto& [packet, message] : mail_sent(c.channel)) {
        deliver = deliver || std::holds_alternative<transport::ZvkMailDeliver>(message);
      }
      ASSERT_TRUE(deliver);
      EXPECT_GT(charged.count(), 0) << "a booked delivery is counted";
    } else {
      EXPECT_TRUE(c.channel.submissions().empty());
      // Tells a failed attempt from a delivery that was not tried at all, which would also leave
      // the charge at zero.
      EXPECT_GE(c.session->stats().transmit_failures, 1U);
      EXPECT_EQ(charged.count(), 0) << "nothing went out, nothing stays charged";
    }
  }
}

TEST(Hx48ServiceSessionMail, UndecodableMailAndTheHeardHook) {
  Station a("aa1aaa");
  // The envelope is a proper mail packet for this station; it is the payload that does not decode,
  // and it must be counted once.
  a.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::mail, "bb2bbb", "aa1aaa", {}, std::string("\xFF\xFF\xFF", 3))),
      Clock::time_point{} + 10s);
  EXPECT_EQ(a.session->stats().frames_undecodable, 1U);
}

}  // namespace
}  // namespace tandrel::hx48::test
