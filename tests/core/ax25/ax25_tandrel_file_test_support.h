/*
 * Drives endpoints on a simulated channel and checks what they send. A rig owns the channel and
 * its nodes; each step services the nodes at one channel time, moves their queued events into
 * per-node logs, then advances the clock, so tests wait in channel time rather than real time. The
 * frame builders play a peer without an endpoint: a manifest made from the file's bytes feeds the
 * offer, data and parity frames, which a test hands to a node's link. In the other direction, the
 * frames a link has sent are decoded back into packets that can be filtered and counted. A
 * separate helper runs a receiver in a forked child and kills it once it reports enough blocks.
 */
#pragma once

// Two or more endpoints trading native files on the in-memory channel, and
// builders of the file packets a hand-made peer sends.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/ax25/ax25_file_messages.h"
#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/sha256.h"
#include "tests/core/ax25/tandrel_bench.h"
#include "tests/support/temp_dir.h"

namespace tandrel::transport::ax25::test {

// The logs only grow: nothing here clears them, so counts cover the node's whole life, and the
// back of a log is the latest event drained.
struct FileNode {
  Ax25AirLink* link = nullptr;
  std::unique_ptr<Ax25TandrelEndpoint> endpoint;
  std::vector<Ax25DeliveryEvent> deliveries;
  std::vector<Ax25FileEvent> files;
  std::vector<InboundMessage> inbound;
  std::vector<MonitorEvent> monitor;
  // When false, file events stay queued in the endpoint while the other three kinds are still
  // drained.
  bool drain_files = true;

  void drain() {
    Ax25DeliveryEvent d;
    while (endpoint->poll_delivery_event(d)) deliveries.push_back(d);
    Ax25FileEvent f;
    while (drain_files && endpoint->poll_file_event(f)) files.push_back(f);
    InboundMessage m;
    while (endpoint->poll_inbound_message(m)) inbound.push_back(m);
    MonitorEvent e;
    while (endpoint->poll_monitor_event(e)) monitor.push_back(e);
  }
  // Returns the first final event in the order drained, or null. The pointer is into the log, so a
  // later drain that appends can invalidate it.
  const Ax25DeliveryEvent* final_delivery() const {
    for (const auto& d : deliveries) {
      if (is_final(d.state)) return &d;
    }
    return nullptr;
  }
  std::size_t finals() const {
    std::size_t n = 0;
    for (const auto& d : deliveries) n += is_final(d.state) ? 1 : 0;
    return n;
  }
  std::size_t deliveries_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& d : deliveries) n += d.text == text ? 1 : 0;
    return n;
  }
  std::size_t file_events(Ax25FileEventKind kind) const {
    std::size_t n = 0;
    for (const auto& f : files) n += f.kind == kind ? 1 : 0;
    return n;
  }
  // Matches a substring, unlike deliveries_with, which needs the whole text to be equal. An entry
  // counts once however often the text occurs in it.
  std::size_t monitor_count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& e : monitor) n += e.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Nodes are held by pointer so that the references add() returns stay valid when further nodes
// make the vector grow.
class FileRig {
 public:
  FileNode& add(const std::string& call, Ax25EndpointConfig config) {
    nodes_.push_back(std::make_unique<FileNode>());
    FileNode& n = *nodes_.back();
    n.link = &air.add(call);
    n.endpoint = std::make_unique<Ax25TandrelEndpoint>(*n.link, std::move(config));
    // One service pass before the first step, so events raised at start-up are already in the logs
    // when the caller gets the node.
    n.endpoint->service_at(air.now());
    n.drain();
    return n;
  }
  // A restart: the endpoint goes away with its state and a new one takes the link.
  void restart(FileNode& n, Ax25EndpointConfig config) {
    // Destroy the old endpoint first. Assigning alone would build the new one while the old still
    // existed, putting two endpoints on one link. Events the old one had not handed over are lost;
    // those already in the logs remain.
    n.endpoint.reset();
    n.endpoint = std::make_unique<Ax25TandrelEndpoint>(*n.link, std::move(config));
    n.endpoint->service_at(air.now());
    n.drain();
  }
  // The clock moves only after the last node is serviced, so all nodes see the same time within a
  // step.
  void step(std::chrono::milliseconds d = std::chrono::milliseconds(20)) {
    for (auto& n : nodes_) {
      n->endpoint->service_at(air.now());
      n->drain();
    }
    air.advance(d);
  }
  void run(std::chrono::milliseconds duration) {
    // Rounds up to whole 20 ms steps: 50 ms runs at t = 0, 20 and 40, which moves the channel on
    // by 60 ms. Zero runs no step.
    for (auto t = std::chrono::milliseconds(0); t < duration; t += std::chrono::milliseconds(20)) step();
  }
  // Runs until `done` holds or `limit` of channel time has passed; true when done.
  template <typename Done>
  bool run_until(Done done, std::chrono::seconds limit) {
    // The condition is tested only after a step, so a zero limit returns false even if it already
    // holds.
    const auto end = air.now() + limit;
    while (air.now() < end) {
      step();
      if (done()) return true;
    }
    return false;
  }

  Ax25Air air;

 private:
  std::vector<std::unique_ptr<FileNode>> nodes_;
};

// The same length and seed give the same bytes on each call, so a parent, a child and a restarted
// receiver can agree on the file.
inline std::shared_ptr<const std::vector<std::uint8_t>> file_bytes(std::size_t n, std::uint32_t seed = 1) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : *v) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of a generator modulo a power of two repeat after
    // very short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// A received file's bytes as they are on disk.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string s = keldrin::test::read_file(path);
  return {s.begin(), s.end()};
}

// A receiver in a child process killed with SIGKILL at a known point,
// whatever the machine's speed: the child calls `start`, which sets the
// receive up and gives one step of it (returning the blocks then held),
// reports after every step and waits for a go-ahead; once a report reaches
// `kill_at` the child is killed. Returns the last report.
using KilledReceiveStep = std::function<std::uint32_t()>;
// The two processes move in lockstep: with kill_at 5, a report of 4 earns a go-ahead, while a
// report of 5 earns none, so the stepping thread goes no further before the kill. Other threads in
// the child may still be working.
inline std::uint32_t receive_until_killed(std::uint32_t kill_at, const std::function<KilledReceiveStep()>& start) {
  int report[2];
  int go[2];
  if (::pipe(report) != 0 || ::pipe(go) != 0) {
    ADD_FAILURE() << "no pipe";
    return 0;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(go[1]);
    // Must run after the fork: a fork carries over only the calling thread, so a store writer
    // thread started in the parent would not exist in the child.
    const KilledReceiveStep step = start();
    for (;;) {
      const std::uint32_t held = step();
      char ok = 0;
      // A closed go pipe makes the read return 0 and ends the child. _exit skips the exit handlers
      // and stream flushing inherited from the test process.
      if (::write(report[1], &held, sizeof held) != static_cast<ssize_t>(sizeof held) || ::read(go[0], &ok, 1) != 1) {
        ::_exit(2);
      }
    }
  }
  ::close(report[1]);
  ::close(go[0]);
  std::uint32_t held = 0;
  // A receive that stops short of `kill_at` fails instead of stepping (and
  // growing its logs) for ever.
  constexpr std::size_t kMostSteps = 100000;
  std::size_t steps = 0;
  // The parent has closed its own write end, so a child that dies early yields end of file here
  // instead of blocking the read for ever.
  while (child > 0 && ::read(report[0], &held, sizeof held) == static_cast<ssize_t>(sizeof held) && held < kill_at) {
    if (++steps > kMostSteps) {
      ADD_FAILURE() << "the receive held " << held << " blocks after " << kMostSteps << " steps";
      break;
    }
    const char ok = 1;
    if (::write(go[1], &ok, 1) != 1) break;
  }
  EXPECT_GT(child, 0) << "no child";
  // A failed fork leaves -1 here, and kill with -1 would signal every process the user may signal.
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // A child that exited or crashed by itself before the kill fails here, so its last report is
    // not taken for that of a killed receiver.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  ::close(report[0]);
  ::close(go[1]);
  return held;
}

inline std::shared_ptr<const IAx25FileSource> memory_source(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  return std::make_shared<MemoryAx25FileSource>(std::move(bytes));
}

inline Ax25OutboundMetadata file_meta(bool parity, bool skip_wait = true, std::string name = "field-day.log") {
  Ax25OutboundMetadata m;
  m.full_format = skip_wait;
  m.parity_wanted = parity;
  m.name = std::move(name);
  m.content_type = "text/plain";
  return m;
}

// Frames loss by a fixed hash of the sender, the frame number and a seed:
// about `permille` of every thousand frames are lost.
inline Ax25Air::LossRule hashed_loss(std::uint32_t permille, std::uint64_t seed) {
  // The second string plays no part. Equal inputs lose the same frames on every run, though
  // std::hash may differ between standard libraries. A permille of 0 loses nothing, and 1000 or
  // more loses everything.
  return [permille, seed](const std::string& from, const std::string&, std::size_t n) {
    std::uint64_t z = seed ^ (std::hash<std::string>{}(from) * 0x9E3779B97F4A7C15ULL) ^ (n * 0xBF58476D1CE4E5B9ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return z % 1000 < permille;
  };
}

// Holds copies of the payload and extension, so it stays usable after the views it was decoded
// from are gone.
struct SentPacket {
  Tdn2PacketType type{};
  std::uint8_t flags = 0;
  // In order: session, object, fragment index, fragment count. For a file_ack, the third is read
  // by the tests as the number of blocks held from block 0 on.
  std::array<std::uint32_t, 4> ids{};
  std::size_t payload_size = 0;
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> extension;
  std::string to;  // the frame's AX.25 destination
};

// `from` counts frames in link.sent, not decoded packets. Take link.sent.size() beforehand and
// pass it to see only what was sent later.
inline std::vector<SentPacket> sent_packets(const Ax25AirLink& link, std::size_t from = 0) {
  std::vector<SentPacket> out;
  for (std::size_t i = from; i < link.sent.size(); ++i) {
    link::ax25::Ax25UiFrameView v;
    Tdn2PacketView p;
    // The packet decode reads v.info, so it may run only once the frame decode has succeeded.
    // Frames that fail either are skipped, so positions in the result need not match those in
    // link.sent.
    if (!link::ax25::decode_ui_frame(link.sent[i], v) || !decode_tdn2_packet(v.info, p)) continue;
    out.push_back({p.type, p.flags, {p.session_id, p.object_id, p.fragment_index, p.fragment_count}, p.payload.size(),
                   {p.payload.begin(), p.payload.end()}, {p.extension.begin(), p.extension.end()},
                   lower_copy(address_text(v.destination))});
  }
  return out;
}

// A negative parity counts both kinds, 1 counts only packets with flag 0x10 set, and 0 only those
// without it.
inline std::size_t count_sent(const std::vector<SentPacket>& packets, Tdn2PacketType type, int parity = -1) {
  std::size_t n = 0;
  for (const auto& p : packets) {
    if (p.type != type) continue;
    if (parity >= 0 && ((p.flags & 0x10) != 0) != (parity == 1)) continue;
    ++n;
  }
  return n;
}

// The offer a sender put on the air, read back.
inline Ax25FileManifest offered_manifest(const SentPacket& offer) {
  Ax25FileManifest m;
  FileRejectReason reason{};
  // A payload that does not decode records a failure but does not stop the test, and the caller
  // still gets a manifest.
  EXPECT_TRUE(decode_file_offer_payload(offer.payload, m, reason));
  // The identifiers come from the packet's ids and are set after the decode, so nothing the decode
  // leaves in them survives.
  m.session_id = offer.ids[0];
  m.transfer_id = offer.ids[1];
  return m;
}

// Uses the same parity filter as count_sent, so change both together. Sending order is kept.
inline std::vector<SentPacket> of_type(const std::vector<SentPacket>& packets, Tdn2PacketType type, int parity = -1) {
  std::vector<SentPacket> out;
  for (const auto& p : packets) {
    if (p.type != type) continue;
    if (parity >= 0 && ((p.flags & 0x10) != 0) != (parity == 1)) continue;
    out.push_back(p);
  }
  return out;
}

// A file source of any size whose bytes follow from their offset, and that
// can be made to stop reading.
class PatternSource final : public IAx25FileSource {
 public:
  explicit PatternSource(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // All or nothing: a range passing the end is refused rather than shortened, and the buffer is
    // left untouched.
    if (fail || offset + out.size() > size_) return false;
    // Multiplies before shifting: offset 10 gives 1310 >> 3 = 163. A byte depends only on its
    // offset, so any split into reads agrees, but the pattern repeats every 2048 bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 131 >> 3);
    return true;
  }
  // Mutable so that a test can flip it through a pointer to a const source, even halfway through a
  // transfer.
  mutable bool fail = false;

 private:
  std::uint64_t size_;
};

// ---- packets of a hand-made peer ----

inline Ax25FileManifest peer_manifest(const std::vector<std::uint8_t>& bytes, std::uint16_t block_size,
                                      std::uint8_t group, std::uint8_t parity, std::uint32_t session = 0x51,
                                      std::uint32_t transfer = 0x7001, std::string name = "notes.txt") {
  Ax25FileManifest m;
  m.session_id = session;
  m.transfer_id = transfer;
  m.name = std::move(name);
  m.media_type = "text/plain";
  m.size = bytes.size();
  m.block_size = block_size;
  // Rounds up so a short last block counts: 7149 bytes in blocks of 179 make 40 blocks, the last
  // of 168 bytes. An empty file has none, and block_size must not be zero.
  m.block_count = static_cast<std::uint32_t>((bytes.size() + block_size - 1) / block_size);
  Sha256 h;
  h.update(bytes);
  m.sha256 = h.finish();
  m.parity_group = group;
  m.parity_count = parity;
  return m;
}

inline std::vector<std::uint8_t> offer_frame(std::string_view from, std::string_view to, const Ax25FileManifest& m) {
  PacketBuffer out;
  EXPECT_TRUE(encode_file_offer_packet(m, {}, out));
  return ui_frame_bytes(from, to, {out.bytes.data(), out.length});
}

inline std::vector<std::uint8_t> block_of(const std::vector<std::uint8_t>& bytes, const Ax25FileManifest& m,
                                          std::uint32_t index) {
  // Widened before multiplying so the product is not cut to 32 bits. The index must be below
  // block_count; further on, start would pass the end and the range would be invalid.
  const std::size_t start = std::size_t{index} * m.block_size;
  const std::size_t end = std::min(bytes.size(), start + m.block_size);
  return {bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

inline std::vector<std::uint8_t> data_frame(std::string_view from, std::string_view to, const Ax25FileManifest& m,
                                            std::uint32_t index, const std::vector<std::uint8_t>& block) {
  FileBlockMessage b;
  b.session_id = m.session_id;
  b.transfer_id = m.transfer_id;
  b.index = index;
  // Rounds down to the group's first block: with groups of 8, index 13 gives 8. Without groups
  // each block stands alone, which also avoids dividing by zero.
  b.group_first = m.parity_group == 0 ? index : index / m.parity_group * m.parity_group;
  b.bytes = block;
  PacketBuffer out;
  EXPECT_TRUE(encode_file_block_packet(b, {}, out));
  return ui_frame_bytes(from, to, {out.bytes.data(), out.length});
}

inline std::vector<std::uint8_t> parity_frame(std::string_view from, std::string_view to, const Ax25FileManifest& m,
                                              std::uint32_t first, std::uint32_t row,
                                              const std::vector<std::uint8_t>& block) {
  FileBlockMessage b;
  b.session_id = m.session_id;
  b.transfer_id = m.transfer_id;
  b.parity = true;
  // For parity, the index names the group's first data block and the row goes in parity_index; the
  // third group of 8 is sent with 16.
  b.index = first;
  b.parity_index = row;
  b.bytes = block;
  PacketBuffer out;
  EXPECT_TRUE(encode_file_block_packet(b, {}, out));
  return ui_frame_bytes(from, to, {out.bytes.data(), out.length});
}

inline std::vector<std::uint8_t> answer_frame(std::string_view from, std::string_view to, std::uint32_t session,
                                              std::uint32_t transfer, std::uint32_t contiguous, std::uint32_t bitmap,
                                              std::optional<FileRejectReason> reject = std::nullopt) {
  FileAnswerMessage a;
  a.session_id = session;
  a.transfer_id = transfer;
  a.contiguous = contiguous;
  a.bitmap = bitmap;
  // The contiguous count and bitmap are filled in for a rejection too; a reason only adds to them.
  if (reject) {
    a.rejection = true;
    a.reason = *reject;
  }
  PacketBuffer out;
  EXPECT_TRUE(encode_file_answer_packet(a, {}, out));
  return ui_frame_bytes(from, to, {out.bytes.data(), out.length});
}

inline std::vector<std::uint8_t> completion_frame(std::string_view from, std::string_view to, std::uint32_t session,
                                                  std::uint32_t transfer, const std::array<std::uint8_t, 8>& prefix,
                                                  bool response) {
  FileCompletionMessage c;
  c.session_id = session;
  c.transfer_id = transfer;
  c.response = response;
  // Sent as given and compared with no manifest, so a test can also claim a digest that does not
  // match.
  c.digest_prefix = prefix;
  PacketBuffer out;
  EXPECT_TRUE(encode_file_completion_packet(c, {}, out));
  return ui_frame_bytes(from, to, {out.bytes.data(), out.length});
}

}  // namespace tandrel::transport::ax25::test
