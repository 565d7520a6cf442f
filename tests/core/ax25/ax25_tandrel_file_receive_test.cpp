// The receiving side of native files against a hand-made sender: admission
// under the station's limits, block checks, parity rebuilds, the whole-file
// check, completion answers, the bounded entry table and the file events.

#include <gtest/gtest.h>

#include <set>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/reed_solomon.h"
#include "core/ax25/path_safety.h"
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25 {
namespace {

using namespace test;  // NOLINT: the test builders
using std::chrono::milliseconds;
using std::chrono::seconds;

// The memory store, counting what the endpoint asks of it.
class CountingStore final : public IAx25TransferStore {
 public:
  explicit CountingStore(std::uint64_t entries = 512) : inner(std::uint64_t{1} << 26, entries) {}
  // Counts the call before forwarding it, so a refused open counts too. Tests read the counter to
  // tell an offer turned away before it reached the store (0) from a repeated offer that opens the
  // same receive again (2).
  bool open_receive(const Ax25FileManifest& m, Ax25ResumeState& s) override {
    ++opens;
    return inner.open_receive(m, s);
  }
  bool write_block(const Ax25FileManifest& m, std::uint32_t i, std::span<const std::uint8_t> b) override {
    return inner.write_block(m, i, b);
  }
  bool read_block(const Ax25FileManifest& m, std::uint32_t i, std::vector<std::uint8_t>& out) override {
    return inner.read_block(m, i, out);
  }
  bool finalize(const Ax25FileManifest& m, Ax25CompletedFile& c) override { return inner.finalize(m, c); }
  bool lookup_completed(std::string_view s, std::uint32_t t, std::span<const std::uint8_t> d,
                        Ax25CompletedFile& c) const override {
    return inner.lookup_completed(s, t, d, c);
  }
  // Keeps the ids in call order, so the eviction test can check which partial was given up first.
  void abandon(const Ax25FileManifest& m) override {
    abandoned.push_back(m.transfer_id);
    inner.abandon(m);
  }
  void expire_partials(std::chrono::hours h) override { inner.expire_partials(h); }
  Ax25TransferStoreError last_error() const override { return inner.last_error(); }

  MemoryAx25TransferStore inner;
  std::size_t opens = 0;
  std::vector<std::uint32_t> abandoned;
};

// One station under test, with the sending station played by frames the test builds itself. The
// store is held by shared pointer so that it can outlive this object: handing the same store to a
// second Receiving stands for a restart in which only the stored data survives.
struct Receiving {
  FileRig rig;
  FileNode* b = nullptr;
  std::shared_ptr<CountingStore> store;

  // The store has to be in the config before the config is moved into the node. It replaces any
  // store the caller had set there, so a test that wants files on disk must build its own FileRig
  // instead.
  explicit Receiving(Ax25EndpointConfig config = station_config("Q9BBB", 71),
                     std::shared_ptr<CountingStore> s = std::make_shared<CountingStore>())
      : store(std::move(s)) {
    config.transfer_store = store;
    b = &rig.add("Q9BBB", std::move(config));
  }
  void hear(const std::vector<std::uint8_t>& frame, milliseconds settle = milliseconds(600)) {
    b->link->hear(frame);
    rig.run(settle);
  }
  // Long enough for the answers to have been on the air.
  void offer(const Ax25FileManifest& m, const char* from = "Q9AAA") {
    hear(offer_frame(from, "Q9BBB", m), milliseconds(1500));
  }
  // The 40 ms settle lets the station take the block, but its acknowledgement may still be waiting
  // to be sent. Tests that count answers therefore run the rig for another second first.
  void block(const std::vector<std::uint8_t>& bytes, const Ax25FileManifest& m, std::uint32_t i,
             const char* from = "Q9AAA") {
    hear(data_frame(from, "Q9BBB", m, i, block_of(bytes, m, i)), milliseconds(40));
  }
  std::vector<SentPacket> answers(Tdn2PacketType type) const { return of_type(sent_packets(*b->link), type); }
  // Rejections and acknowledgements travel as the same packet type and differ by flag bit 0x80. A
  // rejection with flags 0xC4 has that bit set and lands here, with its reason in ids[3]; acks()
  // takes the rest.
  std::vector<SentPacket> rejections() const {
    std::vector<SentPacket> out;
    for (const auto& p : answers(Tdn2PacketType::file_ack)) {
      if ((p.flags & 0x80) != 0) out.push_back(p);
    }
    return out;
  }
  std::vector<SentPacket> acks() const {
    std::vector<SentPacket> out;
    for (const auto& p : answers(Tdn2PacketType::file_ack)) {
      if ((p.flags & 0x80) == 0) out.push_back(p);
    }
    return out;
  }
};

// A raw offer packet with any payload.
std::vector<std::uint8_t> raw_offer(const std::vector<std::uint8_t>& payload, std::uint32_t session = 0x51,
                                    std::uint32_t transfer = 0x7001) {
  // The default session and transfer ids equal those of peer_manifest, so a hand-built offer and
  // one from offer_frame can be checked against the same answer ids. Both ids sit in the packet
  // header, outside the payload, which is why even an unreadable payload can be rejected by name.
  Tdn2PacketView p;
  p.type = Tdn2PacketType::file_offer;
  p.flags = 0x05;
  p.session_id = session;
  p.object_id = transfer;
  p.fragment_count = 1;
  p.payload = payload;
  return ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(p));
}

// EXPECT is used because ASSERT cannot return from a function that yields a value. If encoding
// fails, the test is marked failed but carries on with whatever is in the buffer.
std::vector<std::uint8_t> offer_payload(const Ax25FileManifest& m) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(encode_file_offer_payload(m, out));
  return out;
}

// Each row spoils one thing in an otherwise valid offer and is played to a fresh station, so the
// rejection counter starts at zero and one row cannot influence the next.
TEST(Ax25TandrelFileReceive, BadOffersAreRejectedWithTheirReason) {
  const auto bytes = file_bytes(1000);
  const Ax25FileManifest good = peer_manifest(*bytes, 179, 16, 4);
  const std::vector<std::uint8_t> payload = offer_payload(good);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool accept_files;
    std::uint64_t max_file_bytes;
    FileRejectReason reason;
  };
  // Works on a copy of the valid payload, so changes do not pile up from row to row.
  const auto with = [&](auto change) {
    std::vector<std::uint8_t> p = payload;
    change(p);
    return raw_offer(p);
  };
  // The offer payload is a 54-byte header followed by the name and then the content type, with
  // their lengths in bytes 18 and 19. named(8, 97) gives 54 + 8 + 97 = 159 bytes whose lengths
  // agree, so only the 97 itself can be the reason for refusal.
  const auto named = [&](std::size_t n, std::size_t m) {
    // Lengths set in the header, the tail sized to match them.
    std::vector<std::uint8_t> p(payload.begin(), payload.begin() + 54);
    p[18] = static_cast<std::uint8_t>(n);
    p[19] = static_cast<std::uint8_t>(m);
    p.resize(54 + n, 'a');
    // This resize fills only the bytes added after the name, so the name stays all 'a' and the
    // content type is all 't'. With m = 0 it adds nothing.
    p.resize(54 + n + m, 't');
    return raw_offer(p);
  };
  // The rows sit just past each limit: 53 bytes is one short of the header, 129 and 97 are one
  // over the longest name and content type, and a 999-byte limit is one under the 1000-byte file.
  // For the block count, 5 blocks of 179 bytes hold 895 and a sixth holds the other 105, so 7 is
  // one too many.
  const std::vector<Case> cases = {
      {"files not accepted", offer_frame("Q9AAA", "Q9BBB", good), false, 10485760, FileRejectReason::not_accepting},
      {"53 bytes", with([](auto& p) { p.resize(53); }), true, 10485760, FileRejectReason::malformed},
      {"version 2", with([](auto& p) { p[1] = 2; }), true, 10485760, FileRejectReason::malformed},
      {"one byte too long", with([](auto& p) { p.push_back('x'); }), true, 10485760, FileRejectReason::malformed},
      {"an empty name", named(0, 10), true, 10485760, FileRejectReason::malformed},
      {"a 129-byte name", named(129, 10), true, 10485760, FileRejectReason::malformed},
      {"a 97-byte content type", named(8, 97), true, 10485760, FileRejectReason::malformed},
      {"no content type", named(8, 0), true, 10485760, FileRejectReason::malformed},
      {"a block count that does not cover the size", with([](auto& p) { p[7] = 7; }), true, 10485760,
       FileRejectReason::malformed},
      {"parity groups of 33", with([](auto& p) { p[16] = 33; }), true, 10485760, FileRejectReason::malformed},
      {"larger than this station takes", offer_frame("Q9AAA", "Q9BBB", good), true, 999,
       FileRejectReason::too_large},
  };
  for (const Case& c : cases) {
    Ax25EndpointConfig config = station_config("Q9BBB", 72);
    config.accept_files = c.accept_files;
    config.max_file_bytes = c.max_file_bytes;
    Receiving r(config);
    r.hear(c.frame);
    const auto rejected = r.rejections();
    ASSERT_EQ(rejected.size(), 1u) << c.name;
    EXPECT_EQ(rejected[0].flags, 0xC4) << c.name;
    // The rejection repeats the offer's session and transfer ids, which the sender needs to match
    // it to its file.
    EXPECT_EQ(rejected[0].ids[0], 0x51u) << c.name;
    EXPECT_EQ(rejected[0].ids[1], 0x7001u) << c.name;
    EXPECT_EQ(rejected[0].ids[3], static_cast<std::uint32_t>(c.reason)) << c.name;
    EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_rejections_sent, 1u) << c.name;
    EXPECT_TRUE(r.b->files.empty()) << c.name;
    // No entry was made: a block of the file is not acknowledged.
    r.block(*bytes, good, 0);
    // Gives an acknowledgement time to go out; without this wait the empty list below would prove
    // nothing.
    r.rig.run(seconds(1));
    EXPECT_TRUE(r.acks().empty()) << c.name;
    // Admission is decided before the store is asked, so a rejected offer leaves nothing behind
    // there.
    EXPECT_EQ(r.store->opens, 0u) << c.name;
  }
}

// With limits of 3 in all and 2 per sender, the third offer from Q9AAA is refused while only two
// files are open. Q9CCC then takes the third place, and Q9DDD, with no file of its own, is stopped
// by the overall limit.
TEST(Ax25TandrelFileReceive, ConcurrencyAndPerSenderLimits) {
  Ax25EndpointConfig config = station_config("Q9BBB", 73);
  config.max_incoming_files = 3;
  config.max_incoming_per_sender = 2;
  Receiving r(config);
  const auto bytes = file_bytes(1000);
  std::uint32_t next = 0x100;
  // Each call takes a new transfer id. The content is the same every time, so with a repeated id
  // the offer would be handled as a repetition and would not use up a place.
  const auto manifest = [&] { return peer_manifest(*bytes, 179, 16, 4, 0x51, next++); };
  r.offer(manifest(), "Q9AAA");
  r.offer(manifest(), "q9aaa");
  r.offer(manifest(), "Q9AAA");  // a third from the same station, any case
  ASSERT_EQ(r.rejections().size(), 1u);
  EXPECT_EQ(r.rejections()[0].ids[3], static_cast<std::uint32_t>(FileRejectReason::no_room));
  r.offer(manifest(), "Q9CCC");  // another station still gets in
  EXPECT_EQ(r.rejections().size(), 1u);
  r.offer(manifest(), "Q9DDD");  // three under way
  ASSERT_EQ(r.rejections().size(), 2u);
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Accepted), 3u);
  // Ten idle minutes and they no longer count.
  r.rig.run(seconds(601));
  r.offer(manifest(), "Q9DDD");
  EXPECT_EQ(r.rejections().size(), 2u);
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Accepted), 4u);

  Ax25EndpointConfig budget = station_config("Q9BBB", 74);
  budget.max_incoming_file_bytes = 1500;
  Receiving small(budget);
  small.offer(peer_manifest(*bytes, 179, 16, 4, 0x51, 1));
  // Another station and another transfer id keep the per-sender limit and the repeat path out of
  // it. The first file takes 1000 of the 1500 bytes, and the second would bring the total to 2000.
  small.offer(peer_manifest(*bytes, 179, 16, 4, 0x52, 2), "Q9CCC");
  ASSERT_EQ(small.rejections().size(), 1u) << "500 bytes of room left for a 1000-byte file";
  EXPECT_EQ(small.rejections()[0].ids[3], static_cast<std::uint32_t>(FileRejectReason::no_room));
}

// An offer for a known transfer id is judged by its manifest: an identical one resumes the file, a
// different one is rejected and leaves the running transfer as it was.
TEST(Ax25TandrelFileReceive, RepeatedAndConflictingOffers) {
  Receiving r;
  const auto bytes = file_bytes(1000);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 4);
  r.offer(m);
  r.block(*bytes, m, 0);
  r.offer(m);
  r.rig.run(seconds(1));
  EXPECT_EQ(r.store->opens, 2u) << "the repetition opens the receive again";
  // The accepted offer, the one block and the repeated offer make one event each, so the
  // resumption is at index 2 and reports the single block already held.
  ASSERT_EQ(r.b->files.size(), 3u);
  EXPECT_EQ(r.b->files[0].kind, Ax25FileEventKind::Accepted);
  EXPECT_EQ(r.b->files[2].kind, Ax25FileEventKind::Resumed);
  EXPECT_EQ(r.b->files[2].blocks_received, 1u);
  // Callsigns are reported in lower case, although the frame was built with capitals.
  EXPECT_EQ(r.b->files[2].peer, "q9aaa");
  EXPECT_EQ(r.b->files[2].name, "notes.txt");
  EXPECT_EQ(r.b->files[2].size, 1000u);
  EXPECT_TRUE(r.rejections().empty());

  Ax25FileManifest other = peer_manifest(*file_bytes(1200), 179, 16, 4);  // same transfer id
  r.offer(other);
  ASSERT_EQ(r.rejections().size(), 1u);
  EXPECT_EQ(r.rejections()[0].ids[3], static_cast<std::uint32_t>(FileRejectReason::conflicting_manifest));
  EXPECT_EQ(r.b->monitor_count("Conflicting TDN2 file manifest reused an active transfer ID"), 1u);
  // The first file goes on unharmed.
  for (std::uint32_t i = 1; i < m.block_count; ++i) r.block(*bytes, m, i);
  // Block 0 arrived before the conflict and is not sent again, so completion here also shows that
  // the conflicting offer did not disturb what was stored.
  r.rig.run(seconds(1));
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 1u);
  EXPECT_EQ(r.store->inner.completed_bytes(), *bytes);
}

TEST(Ax25TandrelFileReceive, FileTheStoreCompletedBeforeIsOnlyConfirmed) {
  auto store = std::make_shared<CountingStore>();
  const auto bytes = file_bytes(500);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 4);
  {
    Receiving first(station_config("Q9BBB", 75), store);
    first.offer(m);
    for (std::uint32_t i = 0; i < m.block_count; ++i) first.block(*bytes, m, i);
    first.rig.run(seconds(1));
    ASSERT_EQ(first.b->file_events(Ax25FileEventKind::Completed), 1u);
    // Nobody has asked for a completion yet: the receiver sends this one by itself once the last
    // block is in and the digest matches.
    ASSERT_EQ(first.answers(Tdn2PacketType::file_completion).size(), 1u);
    ASSERT_EQ(first.b->inbound.size(), 1u);
    EXPECT_EQ(first.b->inbound[0].service, ServiceKind::file_offer);
    EXPECT_EQ(first.b->inbound[0].stored_name, "notes.txt");
  }
  // A restarted station hears the same offer again.
  Receiving again(station_config("Q9BBB", 76), store);
  // The store still carries the first station's count, so only the difference from this point on
  // says anything about the second station.
  const std::size_t opens = store->opens;
  again.offer(m);
  EXPECT_EQ(store->opens, opens) << "no new receive";
  EXPECT_TRUE(again.b->files.empty()) << "and no event";
  const auto responses = again.answers(Tdn2PacketType::file_completion);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].flags, 0x46);
  const auto prefix = file_digest_prefix(m.sha256);
  EXPECT_EQ(responses[0].extension, std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
  ASSERT_EQ(again.acks().size(), 1u);
  // ids[2] counts the blocks held without a gap from the start. Reporting the full block count
  // tells the sender that no block needs to be sent.
  EXPECT_EQ(again.acks()[0].ids[2], m.block_count) << "everything is here";

  // Completion requests: the right prefix is answered, a wrong one is not.
  auto wrong = prefix;
  wrong[0] ^= 0x80;
  // A request with the wrong digest prefix gets silence, so the count stays at 1. An answer would
  // confirm a file whose content differs from the one the sender means.
  again.hear(completion_frame("Q9AAA", "Q9BBB", m.session_id, m.transfer_id, wrong, false));
  EXPECT_EQ(again.answers(Tdn2PacketType::file_completion).size(), 1u);
  again.hear(completion_frame("Q9AAA", "Q9BBB", m.session_id, m.transfer_id, prefix, false));
  EXPECT_EQ(again.answers(Tdn2PacketType::file_completion).size(), 2u);
  // And a block of the completed file is answered with the completion.
  again.block(*bytes, m, 1);
  again.rig.run(seconds(1));
  EXPECT_EQ(again.answers(Tdn2PacketType::file_completion).size(), 3u);
}

// The refused frames are all well formed on the outside and wrong in one inner detail. Damaged
// data blocks go unanswered and leave the received counter alone, while refused parity has a
// counter of its own.
TEST(Ax25TandrelFileReceive, DamagedBlocksAreDroppedAndBadParityCounted) {
  Receiving r;
  const auto bytes = file_bytes(1000);  // 6 blocks, the last 105 bytes
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 4, 2);
  r.offer(m);
  // The offer may already have been acknowledged, so later checks compare with this count and not
  // with zero.
  const std::size_t acks = r.acks().size();
  std::vector<std::uint8_t> block = block_of(*bytes, m, 1);
  // A wrong check value.
  std::vector<std::uint8_t> bad = data_frame("Q9AAA", "Q9BBB", m, 1, block);
  // Flips one bit in the first extension byte and then encodes the packet and the frame again. The
  // outer layers stay valid, so it is the block check that has to catch the change.
  auto corrupt_crc = [&](std::vector<std::uint8_t> frame) {
    Tdn2PacketView p;
    link::ax25::Ax25UiFrameView v;
    EXPECT_TRUE(link::ax25::decode_ui_frame(frame, v));
    EXPECT_TRUE(decode_tdn2_packet(v.info, p));
    std::vector<std::uint8_t> ext(p.extension.begin(), p.extension.end());
    ext[0] ^= 1;
    p.extension = ext;
    return ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(p));
  };
  r.hear(corrupt_crc(bad));
  // A length field that does not match the payload.
  {
    Tdn2PacketView p;
    link::ax25::Ax25UiFrameView v;
    ASSERT_TRUE(link::ax25::decode_ui_frame(bad, v));
    ASSERT_TRUE(decode_tdn2_packet(v.info, p));
    std::vector<std::uint8_t> ext(p.extension.begin(), p.extension.end());
    ext[5] ^= 1;
    p.extension = ext;
    r.hear(ui_frame_bytes("Q9AAA", "Q9BBB", tdn2_bytes(p)));
  }
  // A block shorter than the offer's block size, honest about its length:
  // it would corrupt the stored file.
  r.hear(data_frame("Q9AAA", "Q9BBB", m, 1, {block.begin(), block.begin() + 100}));
  // The short last block is longer than the file allows.
  std::vector<std::uint8_t> long_last = block_of(*bytes, m, 5);
  long_last.push_back(0);
  r.hear(data_frame("Q9AAA", "Q9BBB", m, 5, long_last));
  EXPECT_EQ(r.acks().size(), acks) << "damaged blocks get no answer";
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Progress), 0u);
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_blocks_received, 0u);

  // Parity for a group beyond the last, of the wrong length, or a row too many.
  const std::vector<std::uint8_t> row(179, 0x5A);
  // With 6 blocks in groups of 4, the groups start at blocks 0 and 4, and two parity rows are
  // numbered 0 and 1. So 8 lies past the last group, 3 starts no group, and row 2 does not exist.
  // Together with the short row and the spoiled check value that makes five refusals.
  r.hear(parity_frame("Q9AAA", "Q9BBB", m, 8, 0, row));
  r.hear(parity_frame("Q9AAA", "Q9BBB", m, 4, 0, std::vector<std::uint8_t>(178, 1)));
  r.hear(parity_frame("Q9AAA", "Q9BBB", m, 4, 2, row));
  r.hear(parity_frame("Q9AAA", "Q9BBB", m, 3, 0, row));  // not the first block of a group
  r.hear(corrupt_crc(parity_frame("Q9AAA", "Q9BBB", m, 4, 0, row)));
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().parity_blocks_refused, 5u);
  EXPECT_EQ(r.acks().size(), acks);

  // The good copies complete the file.
  for (std::uint32_t i = 0; i < m.block_count; ++i) r.block(*bytes, m, i);
  r.rig.run(seconds(1));
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 1u);
  // Equal bytes show that none of the damaged copies of blocks 1 and 5 reached the store or kept
  // the good copy from being taken.
  EXPECT_EQ(r.store->inner.completed_bytes(), *bytes);
}

TEST(Ax25TandrelFileReceive, ParityRebuildsLostBlocksWithoutRetransmission) {
  const auto bytes = file_bytes(19 * 179 + 40);  // 20 blocks; the last is 40 bytes
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 4);
  // Computes the parity rows a sender would send. The second group holds only blocks 16 to 19, the
  // last of them 40 bytes long, while the row length passed to encode is 179 for both groups.
  const auto parity_of = [&](std::uint32_t group) {
    std::vector<ReedSolomonErasure::Block> data;
    for (std::uint32_t b = file_group_first(m, group); b < file_group_end(m, group); ++b) {
      data.push_back(block_of(*bytes, m, b));
    }
    std::vector<ReedSolomonErasure::Block> parity;
    EXPECT_TRUE(ReedSolomonErasure::encode(data, 4, 179, parity));
    return parity;
  };
  const auto p0 = parity_of(0);
  const auto p1 = parity_of(1);
  // No set loses more than four blocks from either group, which is what four parity rows can
  // restore. The third loses 2, 5, 9 and 15 from the first group and the whole of the second, so
  // that group is rebuilt from parity alone.
  const std::vector<std::set<std::uint32_t>> losses = {
      {0, 1, 2, 3, 17, 19}, {12, 13, 14, 15, 19}, {2, 5, 9, 15, 16, 17, 18, 19}, {7}, {19}};
  for (const auto& lost : losses) {
    Receiving r;
    r.offer(m);
    for (std::uint32_t i = 0; i < m.block_count; ++i) {
      if (lost.count(i) == 0) r.block(*bytes, m, i);
    }
    EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 0u);
    // A parity frame names its group by the group's first block, hence 0 here and 16 on the next
    // line, and its row by k.
    for (std::uint32_t k = 0; k < 4; ++k) r.hear(parity_frame("Q9AAA", "Q9BBB", m, 0, k, p0[k]), milliseconds(40));
    for (std::uint32_t k = 0; k < 4; ++k) r.hear(parity_frame("Q9AAA", "Q9BBB", m, 16, k, p1[k]), milliseconds(40));
    r.rig.run(seconds(1));
    EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 1u) << lost.size() << " lost";
    EXPECT_EQ(r.store->inner.completed_bytes(), *bytes) << "the rebuilt last block keeps its true length";
    EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_blocks_rebuilt, lost.size());
    // (Parity arriving after the file is complete is answered with the completion again.)
    EXPECT_GE(r.answers(Tdn2PacketType::file_completion).size(), 1u);
    EXPECT_TRUE(r.rejections().empty());
  }
  // Five lost in one group are more than four parity rows can rebuild.
  Receiving r;
  r.offer(m);
  for (std::uint32_t i = 5; i < m.block_count; ++i) r.block(*bytes, m, i);
  for (std::uint32_t k = 0; k < 4; ++k) r.hear(parity_frame("Q9AAA", "Q9BBB", m, 0, k, p0[k]), milliseconds(40));
  r.rig.run(seconds(1));
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 0u);
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_blocks_rebuilt, 0u);
  // No parity is repeated after this block, so the four rows heard earlier must have been kept
  // even though they could not help at the time.
  r.block(*bytes, m, 0);  // one more arrives: the other four are rebuilt
  r.rig.run(seconds(1));
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Completed), 1u);
  EXPECT_EQ(r.store->inner.completed_bytes(), *bytes);
}

TEST(Ax25TandrelFileReceive, WholeFileCheckFailureDiscardsAndStartsAfresh) {
  Receiving r;
  const auto bytes = file_bytes(600);
  Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 4);
  // Each block still passes its own check, so the mismatch can only show once the whole file is
  // put together and hashed.
  m.sha256[3] ^= 1;  // the sender's digest does not match its bytes
  r.offer(m);
  for (std::uint32_t i = 0; i < m.block_count; ++i) r.block(*bytes, m, i);
  r.rig.run(seconds(1));
  ASSERT_EQ(r.b->file_events(Ax25FileEventKind::Failed), 1u);
  // The reference is read only before the next offer, because that offer appends another event to
  // the same list.
  const Ax25FileEvent& failed = r.b->files.back();
  EXPECT_EQ(failed.kind, Ax25FileEventKind::Failed);
  EXPECT_EQ(failed.text, "whole-file SHA-256 verification failed");
  EXPECT_EQ(failed.reason, Ax25FailureReason::integrity_failed);
  EXPECT_EQ(failed.blocks_received, m.block_count);
  ASSERT_EQ(r.rejections().size(), 1u);
  EXPECT_EQ(r.rejections()[0].ids[3], static_cast<std::uint32_t>(FileRejectReason::hash_mismatch));
  EXPECT_EQ(r.store->abandoned.size(), 1u);
  EXPECT_TRUE(r.b->inbound.empty());
  EXPECT_TRUE(r.answers(Tdn2PacketType::file_completion).empty());
  // Offered again, the file starts from nothing.
  r.offer(m);
  ASSERT_EQ(r.b->files.back().kind, Ax25FileEventKind::Accepted);
  EXPECT_EQ(r.b->files.back().blocks_received, 0u);
}

// Both configured limits are raised to 1000, and the store's default of 512 entries is well above
// 128, so the endpoint's own table of 128 entries is what runs full.
TEST(Ax25TandrelFileReceive, FullTableEvictsAnIdleEntryAndAbandonsItsPartial) {
  Ax25EndpointConfig config = station_config("Q9BBB", 77);
  config.max_incoming_files = 1000;
  config.max_incoming_per_sender = 1000;
  Receiving r(config);
  const auto bytes = file_bytes(300);
  for (std::uint32_t t = 1; t <= 128; ++t) {
    // Feeds the offers one step apart. Going through offer() would take 1.5 seconds each, 192
    // seconds in all, with the early entries growing idle meanwhile.
    r.b->link->hear(offer_frame("Q9AAA", "Q9BBB", peer_manifest(*bytes, 179, 16, 4, 0x51, t)));
    r.rig.step();
  }
  r.rig.run(seconds(2));
  EXPECT_EQ(r.b->file_events(Ax25FileEventKind::Accepted), 128u);
  EXPECT_TRUE(r.rejections().empty());
  // While every entry is active there is no room. (The rejection waits
  // behind 128 acknowledgements, so the counter tells.)
  r.offer(peer_manifest(*bytes, 179, 16, 4, 0x51, 500));
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_rejections_sent, 1u);
  EXPECT_TRUE(r.store->abandoned.empty());
  // Once they are idle, the oldest goes, and its partial with it.
  r.rig.run(seconds(600));
  ASSERT_EQ(r.rejections().size(), 1u);
  EXPECT_EQ(r.rejections()[0].ids[3], static_cast<std::uint32_t>(FileRejectReason::no_room));
  r.offer(peer_manifest(*bytes, 179, 16, 4, 0x51, 501));
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_rejections_sent, 1u);
  ASSERT_EQ(r.store->abandoned.size(), 1u);
  // Transfer ids were handed out from 1 upwards, so id 1 is the entry that had been idle longest.
  EXPECT_EQ(r.store->abandoned[0], 1u);
  EXPECT_EQ(r.b->files.back().kind, Ax25FileEventKind::Accepted);
  EXPECT_EQ(r.b->files.back().transfer_id, 501u);
}

TEST(Ax25TandrelFileReceive, IdlePartialsExpireFromTheStore) {
  Ax25EndpointConfig config = station_config("Q9BBB", 78);
  config.partial_expiry_hours = 1;
  Receiving r(config);
  const auto bytes = file_bytes(600);
  const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 4);
  r.offer(m);
  r.block(*bytes, m, 0);
  // One hour is 3600 seconds: 3590 idle seconds fall just short of it and the next 20 pass it. The
  // file has long been idle for the admission limits by then, but its partial is kept until the
  // full hour is over.
  r.rig.run(seconds(3590));
  EXPECT_TRUE(r.store->abandoned.empty());
  r.rig.run(seconds(20));
  ASSERT_EQ(r.store->abandoned.size(), 1u);
  EXPECT_EQ(r.store->abandoned[0], m.transfer_id);
  // The entry is gone: its blocks are no longer taken.
  const std::size_t acks = r.acks().size();
  r.block(*bytes, m, 1);
  r.rig.run(seconds(1));
  EXPECT_EQ(r.acks().size(), acks);
}

// Runs against a real folder instead of the memory store, so the names are judged by the paths
// that actually appear on disk.
TEST(Ax25TandrelFileReceive, NamesFromTheAirStayInsideTheReceiveFolder) {
  keldrin::test::TempDir dir("keldrin-nfile-names");
  Ax25EndpointConfig config = station_config("Q9BBB", 81);
  // With no store handed in, the endpoint has to keep its files under store_root.
  config.transfer_store = nullptr;
  config.store_root = dir.path();
  FileRig rig;
  FileNode& b = rig.add("Q9BBB", config);
  const auto bytes = file_bytes(300);
  std::uint32_t transfer = 0x900;
  // A parent reference, two device names (one with an extension), leading dots, characters that
  // Windows does not allow in file names, and a name in UTF-8.
  for (const std::string name : {"..", "CON", "nul.txt", "...hidden", "a:b*c?.txt", "caf\xC3\xA9.txt"}) {
    const Ax25FileManifest m = peer_manifest(*bytes, 179, 16, 0, 0x51, transfer++, name);
    b.link->hear(offer_frame("Q9AAA", "Q9BBB", m));
    rig.run(milliseconds(100));
    for (std::uint32_t i = 0; i < m.block_count; ++i) {
      b.link->hear(data_frame("Q9AAA", "Q9BBB", m, i, block_of(*bytes, m, i)));
      rig.run(milliseconds(40));
    }
    ASSERT_FALSE(b.files.empty()) << name;
    const Ax25FileEvent& done = b.files.back();
    ASSERT_EQ(done.kind, Ax25FileEventKind::Completed) << name;
    const std::filesystem::path stored(done.path);
    EXPECT_TRUE(is_contained_component_path(stored.parent_path(), stored, 255)) << name << " -> " << done.path;
    EXPECT_FALSE(is_reserved_device_name(stored.filename().string())) << name << " -> " << done.path;
    // The event gives the name the file was stored under, which may differ from the name in the
    // offer.
    EXPECT_EQ(stored.filename().string(), done.name) << name;
    // A second check that does not rely on the helper above: a relative path starting with ".."
    // would lie outside the folder. The empty test comes first because the first component of an
    // empty path must not be read.
    const auto relative = std::filesystem::relative(stored, dir.path());
    EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << name << " -> " << done.path;
    EXPECT_EQ(keldrin::test::read_file(stored), std::string(bytes->begin(), bytes->end())) << name;
  }
}

TEST(Ax25TandrelFileEvents, EmptyQueueLeavesTheRecordAlone) {
  Receiving r;
  Ax25FileEvent e;
  e.name = "untouched";
  e.transfer_id = 9;
  EXPECT_FALSE(r.b->endpoint->poll_file_event(e));
  EXPECT_EQ(e.name, "untouched");
  EXPECT_EQ(e.transfer_id, 9u);
}

TEST(Ax25TandrelFileEvents, OutcomesOutliveAFloodOfProgress) {
  Ax25EndpointConfig config = station_config("Q9BBB", 79);
  Receiving r(config);
  // The node normally empties the event queue as it runs. Turning that off lets the queue fill up
  // to its limit of 128.
  r.b->drain_files = false;
  const auto bytes = file_bytes(130 * 64);
  const Ax25FileManifest m = peer_manifest(*bytes, 64, 16, 0);
  r.offer(m);
  for (std::uint32_t i = 0; i + 1 < m.block_count; ++i) r.block(*bytes, m, i);
  // Accepted and 129 progress events: the two oldest are gone.
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_events_dropped, 2u);
  // The last block adds a progress event and the completion, 132 events in all, so four are
  // dropped from the old end: the acceptance and progress 1 to 3. The queue then starts at
  // progress 4 and ends with the outcome.
  r.block(*bytes, m, m.block_count - 1);
  EXPECT_EQ(r.b->endpoint->extended_runtime_stats().file_events_dropped, 4u);
  std::vector<Ax25FileEvent> events;
  Ax25FileEvent e;
  while (r.b->endpoint->poll_file_event(e)) events.push_back(e);
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(events.back().kind, Ax25FileEventKind::Completed);
  EXPECT_EQ(events.back().blocks_received, 130u);
  EXPECT_EQ(events.front().kind, Ax25FileEventKind::Progress);
  EXPECT_EQ(events.front().blocks_received, 4u);
}

}  // namespace
}  // namespace tandrel::transport::ax25
