// The sending side of native files against a hand-made receiver: what a
// submission is refused for, the peer's limits, retries, acknowledgements,
// the completion handshake, pausing and the ways a file ends early.

#include <gtest/gtest.h>

#include <set>

#include "core/ax25/ax25_tandrel.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// The cases in PeerLimitsShapeTheOffer show what two of the bits do. Without 0x20 the file is
// still accepted but offered without parity; 0x07, which lacks 0x08 as well, gets not_carried.
constexpr std::uint32_t kNativePeer = 0x01 | 0x08 | 0x20;

// Hashes the test's own bytes, so that the digest the endpoint sends is compared with one worked
// out apart from it.
Sha256Digest digest_of(const std::vector<std::uint8_t>& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

// A sender and the transfer it has just queued.
struct Sending {
  FileRig rig;
  FileNode* a = nullptr;
  // Answers must carry the sender's session id to be matched, so it is read from the endpoint once
  // at construction.
  std::uint32_t session = 0;
  std::uint32_t transfer = 0;
  std::uint64_t request = 0;

  explicit Sending(Ax25EndpointConfig config = station_config("Q9AAA", 51)) {
    a = &rig.add("Q9AAA", std::move(config));
    session = a->endpoint->settled().session_id;
  }
  // The ids come from the newest delivery event, which after an accepted submission belongs to the
  // file just queued. After a refusal they keep their old values, and a second accepted submission
  // overwrites them, so ack() always speaks for the latest file.
  TransportTransmitResult submit(std::shared_ptr<const IAx25FileSource> source, Ax25OutboundMetadata meta,
                                 const std::string& to = "Q9BBB") {
    const auto r = a->endpoint->submit_file_source(to, std::move(source), meta);
    a->drain();
    if (r == TransportTransmitResult::accepted && !a->deliveries.empty()) {
      transfer = a->deliveries.back().object_id;
      request = a->deliveries.back().request_id;
    }
    return r;
  }
  std::vector<SentPacket> sent() const { return sent_packets(*a->link); }
  bool offered() const { return count_sent(sent(), Tdn2PacketType::file_offer) != 0; }
  // Runs a single step, so a test can look at the effect of one frame before any retry timer comes
  // due.
  void hear(const std::vector<std::uint8_t>& frame) {
    a->link->hear(frame);
    rig.step();
  }
  // contiguous counts the blocks held from the start, and bit n of bitmap stands for block
  // contiguous + n. For example, ack(5, 0x5) confirms blocks 0 to 4, then 5 from bit 0 and 7 from
  // bit 2.
  void ack(std::uint32_t contiguous, std::uint32_t bitmap, const char* from = "Q9BBB") {
    hear(answer_frame(from, "Q9AAA", session, transfer, contiguous, bitmap));
  }
};

TEST(Ax25TandrelFileSend, SubmissionsRefusedWithTheirResult) {
  struct Case {
    const char* name;
    // A factory rather than a finished source, so each row makes its own when it runs, and the row
    // without a source can return null.
    std::function<std::shared_ptr<const IAx25FileSource>()> source;
    std::string to;
    Ax25OutboundMetadata meta;
    std::uint8_t chat_format;
    TransportTransmitResult result;
  };
  const auto small = [] { return memory_source(file_bytes(500)); };
  Ax25OutboundMetadata tab = file_meta(true);
  tab.name = "field\tday.log";
  Ax25OutboundMetadata slash = file_meta(true);
  slash.name = "logs/day.log";
  Ax25OutboundMetadata rtl = file_meta(true);
  // The bytes E2 80 AE are U+202E in UTF-8. The literal is split in two because 'e' is a
  // hexadecimal digit and would otherwise be read as part of the \xAE escape.
  rtl.name = "txt.\xE2\x80\xAE" "exe";
  Ax25OutboundMetadata spaced = file_meta(true);
  spaced.content_type = "text plain";
  // Both lengths are allowed on their own, but with the 54-byte offer header they come to 54 + 128
  // + 96 = 278 bytes. That is why the answer is too_large and not invalid.
  Ax25OutboundMetadata long_offer = file_meta(true);
  long_offer.name = std::string(128, 'n');
  long_offer.content_type = std::string(96, 't');
  const std::vector<Case> cases = {
      {"a 0-byte file", [] { return memory_source(file_bytes(0)); }, "Q9BBB", file_meta(true), 0,
       TransportTransmitResult::invalid},
      {"no source", [] { return std::shared_ptr<const IAx25FileSource>(); }, "Q9BBB", file_meta(true), 0,
       TransportTransmitResult::invalid},
      {"an unparsable destination", small, "not a call", file_meta(true), 0, TransportTransmitResult::invalid},
      {"one byte beyond 10 MiB", [] { return std::make_shared<PatternSource>(10485761); }, "Q9BBB", file_meta(true),
       0, TransportTransmitResult::too_large},
      {"a tab in the name", small, "Q9BBB", tab, 0, TransportTransmitResult::invalid},
      {"a slash in the name", small, "Q9BBB", slash, 0, TransportTransmitResult::invalid},
      {"a right-to-left override in the name", small, "Q9BBB", rtl, 0, TransportTransmitResult::invalid},
      {"a space in the content type", small, "Q9BBB", spaced, 0, TransportTransmitResult::invalid},
      {"an offer longer than a frame", small, "Q9BBB", long_offer, 0, TransportTransmitResult::too_large},
      {"compatible chat only, peer unknown", small, "Q9BBB", file_meta(true, false), 1,
       TransportTransmitResult::not_carried},
      {"a plain file", small, "Q9BBB", file_meta(true), 0, TransportTransmitResult::accepted},
  };
  for (const Case& c : cases) {
    Ax25EndpointConfig config = station_config("Q9AAA", 52);
    // The station's own limits are set well above 10 MiB, so the row with 10485761 bytes meets the
    // upper bound that applies whatever the station is configured for.
    config.max_file_bytes = 20u << 20;
    config.max_outgoing_file_bytes = 64u << 20;
    config.chat_format = c.chat_format;
    Sending s(config);
    EXPECT_EQ(s.submit(c.source(), c.meta, c.to), c.result) << c.name;
    // A refused submission produces no delivery event at all; its return value is the only report
    // the caller gets.
    const bool queued = !s.a->deliveries.empty();
    EXPECT_EQ(queued, c.result == TransportTransmitResult::accepted) << c.name << ": nothing is made for a refusal";
  }
}

TEST(Ax25TandrelFileSend, FileCountAndByteBudgetIncludeFilesWaitingForCapabilities) {
  Ax25EndpointConfig config = station_config("Q9AAA", 53);
  Sending s(config);
  // Eight wait for their stations' capabilities, eight are queued outright.
  for (int i = 0; i < 16; ++i) {
    // Makes sixteen different stations, Q9BA to Q9BP, so the limit reached below is on the files
    // in total and not on those for one station.
    const std::string to = "Q9B" + std::string(1, static_cast<char>('A' + i));
    // The second argument of file_meta says whether the file may go without knowing the peer's
    // capabilities. Even numbers pass true and are queued at once; odd ones are held until the
    // station answers.
    EXPECT_EQ(s.submit(memory_source(file_bytes(300, static_cast<std::uint32_t>(i))), file_meta(false, i % 2 == 0), to),
              TransportTransmitResult::accepted);
  }
  EXPECT_EQ(s.submit(memory_source(file_bytes(300)), file_meta(false), "Q9ZZZ"),
            TransportTransmitResult::too_many_of_kind);
  EXPECT_EQ(s.a->endpoint->extended_runtime_stats().files_queued, 16u);

  Ax25EndpointConfig budgeted = station_config("Q9AAA", 54);
  budgeted.max_outgoing_file_bytes = 1000000;
  Sending b(budgeted);
  // The held file counts against the budget before it is ever offered.
  ASSERT_EQ(b.submit(std::make_shared<PatternSource>(900000), file_meta(false, false)),
            TransportTransmitResult::accepted);
  EXPECT_EQ(b.a->endpoint->extended_runtime_stats().file_bytes_queued, 900000u);
  // 900000 + 100001 is one byte over the budget, while the next submission fills it exactly. That
  // one is accepted only because the refused file did not use up any of the budget.
  EXPECT_EQ(b.submit(std::make_shared<PatternSource>(100001), file_meta(false), "Q9CCC"),
            TransportTransmitResult::too_many_of_kind);
  EXPECT_EQ(b.submit(std::make_shared<PatternSource>(100000), file_meta(false), "Q9CCC"),
            TransportTransmitResult::accepted);
}

// A held file first causes a capability request and shows up as an active operation, but its offer
// is put together only once the peer's limits are known.
TEST(Ax25TandrelFileSend, HeldFileIsOfferedWhenThePeerAnswers) {
  Sending s;
  ASSERT_EQ(s.submit(memory_source(file_bytes(700)), file_meta(true, false)), TransportTransmitResult::accepted);
  s.rig.run(seconds(3));
  EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::capability_request), 1u);
  EXPECT_FALSE(s.offered());
  ASSERT_EQ(s.a->endpoint->active_operations().size(), 1u);
  EXPECT_TRUE(s.a->endpoint->active_operations()[0].file);
  s.hear(capability_frame("Q9BBB", "Q9AAA", kNativePeer, 120, 16, 8, 2));
  s.rig.run(seconds(5));
  const auto offers = of_type(s.sent(), Tdn2PacketType::file_offer);
  // Nobody answers the offer during these five seconds, so it may already have been repeated; the
  // first copy is the one examined.
  ASSERT_GE(offers.size(), 1u);
  const Ax25FileManifest m = offered_manifest(offers[0]);
  EXPECT_EQ(m.block_size, 120u) << "the peer's largest block";
  EXPECT_EQ(m.parity_group, 8u);
  EXPECT_EQ(m.parity_count, 2u);
  EXPECT_EQ(m.size, 700u);
  EXPECT_EQ(m.name, "field-day.log");
}

// The capability record is heard before the file is submitted, so nothing has to be held and a
// refusal comes straight back from submit.
TEST(Ax25TandrelFileSend, PeerLimitsShapeTheOffer) {
  struct Case {
    const char* name;
    std::uint32_t features;
    std::uint16_t block_limit;
    std::string file_name;
    std::string content_type;
    bool parity_wanted;
    TransportTransmitResult result;
    // The three expected values are compared only for accepted rows, so refused rows fill them
    // with zeros.
    std::uint16_t block_size;
    std::uint8_t group;
    std::uint8_t parity;
  };
  // The offer has to fit the peer's block limit too. With a 30-byte name and a 24-byte type it
  // takes 54 + 30 + 24 = 108 bytes, over 100; even "a.bin" with "text/plain" takes 69, over 50. A
  // peer that allows 185 still gets blocks of 179, and a file without parity is offered as groups
  // of 1 with 0 parity rows.
  const std::vector<Case> cases = {
      {"largest block 100", kNativePeer, 100, "a.bin", "text/plain", true, TransportTransmitResult::accepted, 100, 16, 4},
      {"largest block 50", kNativePeer, 50, "a.bin", "text/plain", true, TransportTransmitResult::too_large, 0, 0, 0},
      {"a 108-byte offer to a 100-byte peer", kNativePeer, 100, std::string(30, 'f'), std::string(24, 'c'), true,
       TransportTransmitResult::too_large, 0, 0, 0},
      {"a peer without parity", kNativePeer & ~0x20u, 185, "a.bin", "text/plain", true,
       TransportTransmitResult::accepted, 179, 1, 0},
      {"parity not wanted", kNativePeer, 185, "a.bin", "text/plain", false, TransportTransmitResult::accepted, 179, 1, 0},
      {"a peer that takes no files", 0x07, 185, "a.bin", "text/plain", true, TransportTransmitResult::not_carried, 0, 0,
       0},
  };
  for (const Case& c : cases) {
    Sending s;
    s.hear(capability_frame("Q9BBB", "Q9AAA", c.features, c.block_limit));
    Ax25OutboundMetadata meta = file_meta(c.parity_wanted, false, c.file_name);
    meta.content_type = c.content_type;
    ASSERT_EQ(s.submit(memory_source(file_bytes(1000)), meta), c.result) << c.name;
    if (c.result != TransportTransmitResult::accepted) continue;
    s.rig.run(seconds(2));
    const auto offers = of_type(s.sent(), Tdn2PacketType::file_offer);
    // Two seconds are too short for a repetition, so exactly one offer is expected.
    ASSERT_EQ(offers.size(), 1u) << c.name;
    const Ax25FileManifest m = offered_manifest(offers[0]);
    EXPECT_EQ(m.block_size, c.block_size) << c.name;
    EXPECT_EQ(m.parity_group, c.group) << c.name;
    EXPECT_EQ(m.parity_count, c.parity) << c.name;
    EXPECT_EQ(offers[0].to, "q9bbb") << c.name;
  }
  // A peer's largest file is part of its record too.
  Sending small;
  // The last argument is the largest file the peer takes: 1001 bytes are refused at submission,
  // and exactly 1000 are accepted.
  small.hear(capability_frame("Q9BBB", "Q9AAA", kNativePeer, 185, 16, 16, 4, 1000));
  EXPECT_EQ(small.submit(memory_source(file_bytes(1001)), file_meta(true, false)), TransportTransmitResult::too_large);
  EXPECT_EQ(small.submit(memory_source(file_bytes(1000)), file_meta(true, false)), TransportTransmitResult::accepted);
}

TEST(Ax25TandrelFileSend, UnansweredOfferIsRepeatedThenFails) {
  Ax25EndpointConfig config = station_config("Q9AAA", 55);
  // The limit counts repetitions and not attempts, so 3 means 1 + 3 = 4 offers on the air and
  // three retry notices before the failure.
  config.retry_limit = 3;
  Sending s(config);
  ASSERT_EQ(s.submit(memory_source(file_bytes(1000)), file_meta(true)), TransportTransmitResult::accepted);
  s.rig.run(seconds(60));
  EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::file_offer), 4u);
  EXPECT_EQ(s.a->deliveries_with("retrying file offer"), 3u);
  ASSERT_NE(s.a->final_delivery(), nullptr);
  EXPECT_EQ(s.a->final_delivery()->text, "file offer retry limit exceeded");
  EXPECT_EQ(s.a->final_delivery()->reason, Ax25FailureReason::no_acknowledgement);
  EXPECT_EQ(s.a->finals(), 1u);
  EXPECT_TRUE(s.a->endpoint->active_operations().empty());
}

// Silence after acceptance does not end the file at once. The blocks use up their retries, the
// file is offered again with a full set of retries for that offer, and only when this also goes
// unanswered does it fail.
TEST(Ax25TandrelFileSend, ReceiverFallingSilentGetsOneFreshOffer) {
  Ax25EndpointConfig config = station_config("Q9AAA", 56);
  config.retry_limit = 2;
  config.fragment_window = 4;
  Sending s(config);
  ASSERT_EQ(s.submit(memory_source(file_bytes(1000)), file_meta(false)), TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
  s.ack(0, 0);  // accepted, nothing here yet
  s.rig.run(seconds(300));
  const auto sent = s.sent();
  // Each block of the window went 1 + 2 times, then the file was offered
  // again 1 + 2 times.
  const auto blocks = of_type(sent, Tdn2PacketType::file_block);
  // The file has 6 blocks, but the window of 4 cannot move while nothing is acknowledged. So only
  // blocks 0 to 3 go out, three times each: 12 frames, 8 of them repetitions.
  EXPECT_EQ(blocks.size(), 12u);
  for (const auto& b : blocks) EXPECT_LT(b.ids[2], 4u);
  // One offer at the start, then the fresh one with its two repetitions.
  EXPECT_EQ(count_sent(sent, Tdn2PacketType::file_offer), 4u);
  EXPECT_EQ(s.a->deliveries_with("receiver stopped acknowledging; offering the file again"), 1u);
  EXPECT_EQ(s.a->deliveries_with("file retry limit exceeded"), 0u);
  ASSERT_NE(s.a->final_delivery(), nullptr);
  EXPECT_EQ(s.a->final_delivery()->text, "file offer retry limit exceeded");
  EXPECT_EQ(s.a->endpoint->extended_runtime_stats().file_blocks_retransmitted, 8u);
}

TEST(Ax25TandrelFileSend, AcknowledgementConfirmsBlocksAndWithdrawsTheirFrames) {
  Sending s;
  ASSERT_EQ(s.submit(memory_source(file_bytes(2000)), file_meta(false)), TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
  s.ack(0, 0);
  // Waits until blocks are going out, so that the acknowledgement below meets frames already
  // queued. Block 0 and perhaps block 1 may be on the air by then, which is why neither is in the
  // list that must never be sent.
  ASSERT_TRUE(s.rig.run_until([&] { return count_sent(s.sent(), Tdn2PacketType::file_block) >= 1; }, seconds(5)));
  s.ack(5, 0x5);  // blocks 0 to 4, 5 and 7
  EXPECT_EQ(s.a->deliveries.back().state, Ax25DeliveryState::in_progress);
  // 5 blocks from the count and 2 from the bitmap make 7 of 12; 2000 bytes are 11 blocks of 179
  // and one of 31.
  EXPECT_EQ(s.a->deliveries.back().acknowledged_units, 7u);
  EXPECT_EQ(s.a->deliveries.back().total_units, 12u);
  s.rig.run(seconds(20));
  std::set<std::uint32_t> sent;
  for (const auto& b : of_type(s.sent(), Tdn2PacketType::file_block)) sent.insert(b.ids[2]);
  for (std::uint32_t confirmed : {2u, 3u, 4u, 5u, 7u}) EXPECT_EQ(sent.count(confirmed), 0u) << confirmed;
  for (std::uint32_t open : {6u, 8u, 9u, 10u, 11u}) EXPECT_EQ(sent.count(open), 1u) << open;
  EXPECT_EQ(s.a->endpoint->extended_runtime_stats().acks_received, 2u);
  // An acknowledgement from another station, or for another transfer, is not ours.
  const std::size_t events = s.a->deliveries.size();
  // Either of these would confirm all 12 blocks if it were taken for ours, so an unchanged number
  // of events shows that both the station and the transfer id are compared.
  s.ack(12, 0, "Q9CCC");
  s.hear(answer_frame("Q9BBB", "Q9AAA", s.session, s.transfer + 1, 12, 0));
  EXPECT_EQ(s.a->deliveries.size(), events);
}

// Having every block acknowledged is not yet delivery. The sender asks for a completion and ends
// the file only when the answer agrees in station, session, transfer and digest prefix.
TEST(Ax25TandrelFileSend, CompletionHandshakeAcceptsOnlyTheRightAnswer) {
  Ax25EndpointConfig config = station_config("Q9AAA", 57);
  config.retry_limit = 2;
  Sending s(config);
  const auto bytes = file_bytes(400);
  const auto prefix = file_digest_prefix(digest_of(*bytes));
  auto wrong = prefix;
  wrong[7] ^= 1;
  ASSERT_EQ(s.submit(memory_source(bytes), file_meta(false)), TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
  // 400 bytes make 3 blocks, so a count of 3 moves the file straight on to the completion request.
  s.ack(3, 0);  // everything arrived
  ASSERT_TRUE(s.rig.run_until([&] { return count_sent(s.sent(), Tdn2PacketType::file_completion) == 1; },
                              seconds(5)));
  const auto request = of_type(s.sent(), Tdn2PacketType::file_completion)[0];
  EXPECT_EQ(request.flags, 0x24);
  EXPECT_EQ(std::vector<std::uint8_t>(prefix.begin(), prefix.end()), request.extension);

  // Each of the three answers is wrong in one respect only: one bit of the digest prefix, the
  // station, or the session.
  s.hear(completion_frame("Q9BBB", "Q9AAA", s.session, s.transfer, wrong, true));
  s.hear(completion_frame("Q9CCC", "Q9AAA", s.session, s.transfer, prefix, true));
  s.hear(completion_frame("Q9BBB", "Q9AAA", s.session + 1, s.transfer, prefix, true));
  EXPECT_EQ(s.a->final_delivery(), nullptr) << "only the addressee's right answer ends the file";
  // None of those answers may stop the retry timer, so the request goes out a second time.
  ASSERT_TRUE(s.rig.run_until([&] { return count_sent(s.sent(), Tdn2PacketType::file_completion) == 2; },
                              seconds(10)));
  EXPECT_EQ(s.a->deliveries_with("retrying file completion handshake"), 1u);

  s.hear(completion_frame("Q9BBB", "Q9AAA", s.session, s.transfer, prefix, true));
  ASSERT_NE(s.a->final_delivery(), nullptr);
  EXPECT_EQ(s.a->final_delivery()->state, Ax25DeliveryState::delivered);
  EXPECT_EQ(s.a->final_delivery()->text, "file transfer complete");
  EXPECT_EQ(s.a->final_delivery()->acknowledged_units, 3u);
  // A late copy of the answer makes no second outcome.
  s.hear(completion_frame("Q9BBB", "Q9AAA", s.session, s.transfer, prefix, true));
  s.rig.run(seconds(10));
  EXPECT_EQ(s.a->finals(), 1u);
  // Still two: once the file has ended, the late copy does not make the sender ask again.
  EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::file_completion), 2u);
}

TEST(Ax25TandrelFileSend, AnswerAfterCancellingMakesNoSecondOutcome) {
  Sending s;
  const auto bytes = file_bytes(400);
  ASSERT_EQ(s.submit(memory_source(bytes), file_meta(false)), TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
  // Takes the file to the stage where a matching answer would deliver it, so the answer after the
  // cancellation is one that could really change the outcome.
  s.ack(3, 0);
  ASSERT_TRUE(s.a->endpoint->cancel_request(s.request));
  // The cancelled file is still listed until the next pass; its answer comes first.
  s.hear(completion_frame("Q9BBB", "Q9AAA", s.session, s.transfer, file_digest_prefix(digest_of(*bytes)), true));
  s.rig.run(seconds(2));
  EXPECT_EQ(s.a->finals(), 1u);
  EXPECT_EQ(s.a->final_delivery()->state, Ax25DeliveryState::cancelled);
}

TEST(Ax25TandrelFileSend, UnansweredCompletionFails) {
  Ax25EndpointConfig config = station_config("Q9AAA", 58);
  config.retry_limit = 2;
  Sending s(config);
  ASSERT_EQ(s.submit(memory_source(file_bytes(400)), file_meta(false)), TransportTransmitResult::accepted);
  ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
  s.ack(3, 0);
  s.rig.run(seconds(30));
  // The handshake keeps to the same retry limit as offers do: one request and two repetitions.
  EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::file_completion), 3u);
  ASSERT_NE(s.a->final_delivery(), nullptr);
  EXPECT_EQ(s.a->final_delivery()->text, "file completion handshake retry limit exceeded");
}

TEST(Ax25TandrelFileSend, RejectionEndsTheFileWithItsReason) {
  struct Case {
    FileRejectReason reason;
    std::string text;
    Ax25FailureReason failure;
  };
  // The number in the text is the reason code the receiver sent. A hash mismatch has its own
  // wording and failure reason, because the file was taken and then found wrong; the other two
  // mean that the peer will not take it.
  const std::vector<Case> cases = {
      {FileRejectReason::not_accepting, "receiver rejected file offer (reason 1)",
       Ax25FailureReason::unsupported_by_peer},
      {FileRejectReason::too_large, "receiver rejected file offer (reason 3)", Ax25FailureReason::unsupported_by_peer},
      {FileRejectReason::hash_mismatch,
       "the receiver's copy failed its whole-file SHA-256 check and was discarded; send it again (reason 7)",
       Ax25FailureReason::integrity_failed},
  };
  for (const Case& c : cases) {
    Sending s;
    ASSERT_EQ(s.submit(memory_source(file_bytes(1000)), file_meta(true)), TransportTransmitResult::accepted);
    ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
    s.hear(answer_frame("Q9BBB", "Q9AAA", s.session, s.transfer, 0, 0, c.reason));
    ASSERT_NE(s.a->final_delivery(), nullptr) << c.text;
    EXPECT_EQ(s.a->final_delivery()->state, Ax25DeliveryState::failed);
    EXPECT_EQ(s.a->final_delivery()->text, c.text);
    EXPECT_EQ(s.a->final_delivery()->reason, c.failure);
    // Long enough to show that a rejection also stops the retries: the offer is not repeated and
    // no block follows.
    s.rig.run(seconds(10));
    EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::file_offer), 1u);
    EXPECT_EQ(count_sent(s.sent(), Tdn2PacketType::file_block), 0u);
  }
}

TEST(Ax25TandrelFileSend, FileEndsEarlyWhenCancelledStoppedRefusedOrUnreadable) {
  struct Case {
    const char* name;
    // Gets both the sender and the source, since a row may act on the endpoint, on its link or on
    // the file being read.
    std::function<void(Sending&, PatternSource&)> act;
    Ax25DeliveryState state;
    Ax25FailureReason reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Sending& s, PatternSource&) { EXPECT_TRUE(s.a->endpoint->cancel_request(s.request)); },
       Ax25DeliveryState::cancelled, Ax25FailureReason::cancelled_by_operator, "cancelled by operator"},
      {"Stop TX", [](Sending& s, PatternSource&) { s.a->endpoint->discard_queued_transmissions(); },
       Ax25DeliveryState::failed, Ax25FailureReason::transmit_stopped,
       "discarded by Stop TX before it went on the air"},
      {"the link refuses a block", [](Sending& s, PatternSource&) { s.a->link->reject_next = 1; },
       Ax25DeliveryState::failed, Ax25FailureReason::link_rejected, "AX.25 frame link rejected the file frame"},
      {"the source stops reading", [](Sending&, PatternSource& p) { p.fail = true; }, Ax25DeliveryState::failed,
       Ax25FailureReason::source_gone, "outbound file source is no longer readable"},
  };
  for (const Case& c : cases) {
    Sending s;
    // The test keeps its own pointer to the source so that it can make reads fail while the
    // endpoint is still using it. 3000 bytes are 17 blocks, so there is plenty left to send after
    // the second one.
    auto source = std::make_shared<PatternSource>(3000);
    ASSERT_EQ(s.submit(source, file_meta(true)), TransportTransmitResult::accepted);
    ASSERT_TRUE(s.rig.run_until([&] { return s.offered(); }, seconds(5)));
    s.ack(0, 0);
    ASSERT_TRUE(s.rig.run_until([&] { return count_sent(s.sent(), Tdn2PacketType::file_block) >= 2; }, seconds(10)));
    c.act(s, *source);
    // Cancelling acts at once, but a refused frame or a failed read is noticed only when the
    // sender gets to its next block, so the rig has to go on running.
    s.rig.run(seconds(30));
    ASSERT_NE(s.a->final_delivery(), nullptr) << c.name;
    EXPECT_EQ(s.a->final_delivery()->state, c.state) << c.name;
    EXPECT_EQ(s.a->final_delivery()->reason, c.reason) << c.name;
    EXPECT_EQ(s.a->final_delivery()->text, c.text) << c.name;
    EXPECT_EQ(s.a->finals(), 1u) << c.name;
    EXPECT_TRUE(s.a->endpoint->active_operations().empty()) << c.name;
    // Whatever ended the file, none of its frames may stay queued, or they would still go out
    // after the outcome was reported.
    EXPECT_EQ(s.a->endpoint->queued_transmit_frames(), 0u) << c.name;
  }
}

// Both ends are real endpoints here, because the files have to run through to completion after the
// pause.
TEST(Ax25TandrelFileSend, PausedFileStopsAndHoldsItsPlace) {
  FileRig rig;
  FileNode& a = rig.add("Q9AAA", station_config("Q9AAA", 61));
  // The reference to the first node is used long after this call, so adding a node must not move
  // the ones already there.
  FileNode& b = rig.add("Q9BBB", station_config("Q9BBB", 62));
  Ax25OutboundMetadata first = file_meta(true, true, "first.bin");
  Ax25OutboundMetadata second = file_meta(true, true, "second.bin");
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(6000, 1)), first),
            TransportTransmitResult::accepted);
  ASSERT_EQ(a.endpoint->submit_file_source("Q9BBB", memory_source(file_bytes(800, 2)), second),
            TransportTransmitResult::accepted);
  a.drain();
  // The first event belongs to the file submitted first, which is the one to be paused.
  const std::uint64_t request = a.deliveries.front().request_id;
  ASSERT_TRUE(rig.run_until([&] { return count_sent(sent_packets(*a.link), Tdn2PacketType::file_block) >= 3; },
                            seconds(30)));
  EXPECT_FALSE(a.endpoint->pause_file(request + 12345));
  ASSERT_TRUE(a.endpoint->pause_file(request));
  EXPECT_LE(a.endpoint->queued_transmit_frames(), 1u) << "queued blocks were withdrawn";
  const auto ops = a.endpoint->active_operations();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].paused);
  // Lets anything already handed to the link go out, so that the count taken next no longer
  // changes by itself.
  rig.run(seconds(2));
  const std::size_t blocks_when_paused = count_sent(sent_packets(*a.link), Tdn2PacketType::file_block);
  rig.run(seconds(60));
  const auto during = sent_packets(*a.link);
  EXPECT_EQ(count_sent(during, Tdn2PacketType::file_block), blocks_when_paused) << "nothing is sent while paused";
  // The only offer so far is the first file's own. Pausing keeps its place at the head, and 60
  // seconds of it neither let the second file past nor run into a retry limit.
  EXPECT_EQ(count_sent(during, Tdn2PacketType::file_offer), 1u) << "the second file waits behind the paused one";
  EXPECT_EQ(a.final_delivery(), nullptr);

  ASSERT_TRUE(a.endpoint->resume_file(request));
  ASSERT_TRUE(rig.run_until([&] { return a.finals() == 2; }, seconds(600)));
  for (const auto& d : a.deliveries) {
    if (is_final(d.state)) EXPECT_EQ(d.state, Ax25DeliveryState::delivered) << d.text;
  }
  EXPECT_FALSE(a.endpoint->resume_file(request)) << "a finished file cannot be resumed";
  rig.run(seconds(2));
  EXPECT_EQ(b.file_events(Ax25FileEventKind::Completed), 2u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
