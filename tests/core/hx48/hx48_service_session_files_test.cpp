#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/hx48/zvk_file_adapter.h"
#include "tests/core/hx48/hx48_session_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_child.h"
#include "tests/support/zvk_memory_store.h"

namespace tandrel::hx48::test {
namespace {

using keldrin::test::MemoryFileSource;
using keldrin::test::TempDir;
using EventType = transport::ZvkFileTransferEventType;
namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
  return bytes;
}

Hx48ServiceSessionOptions file_options(std::string call, const fs::path& root) {
  Hx48ServiceSessionOptions options = station_options(call);
  options.receive_store_root = root / call;
  options.file_session_entropy = 42;
  return options;
}

Hx48ServiceSessionOptions file_options(std::string call, const TempDir& dir) {
  return file_options(std::move(call), dir.path());
}

std::vector<transport::ZvkFileTransferEvent> file_events(const std::vector<ZvkServiceEvent>& events,
                                                         EventType type) {
  std::vector<transport::ZvkFileTransferEvent> out;
  for (const auto& e : events_of<ZvkFileServiceEvent>(events)) {
    if (e.event.type == type) out.push_back(e.event);
  }
  return out;
}

// The file messages of one kind a station handed its channel, from
// submission `from` on.
template <typename T>
std::vector<T> file_messages_sent(const testing::Hx48FakeFrameChannel& channel, std::size_t from = 0) {
  std::vector<T> out;
  const auto& all = channel.submissions();
  for (std::size_t i = from; i < all.size(); ++i) {
    for (const auto& frame : all[i].frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) != thx::Hx48DecodeResult::ok ||
          packet.type != thx::Hx48PacketType::file) {
        continue;
      }
      const auto message = thx::decode_hx48_file_message(packet.payload);
      if (message && std::holds_alternative<T>(*message)) out.push_back(std::get<T>(*message));
    }
  }
  return out;
}

std::optional<transport::ZvkFileManifest> offered_manifest(const testing::Hx48FakeFrameChannel& channel) {
  const auto offers = file_messages_sent<transport::ZvkFileOffer>(channel);
  if (offers.empty()) return std::nullopt;
  return offers.front().manifest;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A receiver whose disk takes `delay` for every flush of a file or folder.
Hx48ServiceSessionOptions slow_disk_receiver(const fs::path& root, bool writer, std::chrono::milliseconds delay,
                                             std::shared_ptr<std::atomic<int>> flushes) {
  Hx48ServiceSessionOptions options = file_options("bb2bbb", root);
  options.file_store_writer = writer;
  options.receive_store_observer = [delay, flushes](const transport::ax25::Ax25FsStep& step) {
    if (step.operation == transport::ax25::Ax25FsOperation::sync_file ||
        step.operation == transport::ax25::Ax25FsOperation::sync_directory) {
      ++*flushes;
      std::this_thread::sleep_for(delay);
    }
    return true;
  };
  return options;
}

Hx48ServiceSessionOptions slow_disk_receiver(const TempDir& dir, bool writer, std::chrono::milliseconds delay,
                                             std::shared_ptr<std::atomic<int>> flushes) {
  return slow_disk_receiver(dir.path(), writer, delay, std::move(flushes));
}

// The blocks a status tells the sender are held.
std::vector<std::uint32_t> confirmed(const transport::ZvkFileReceiveSummary& s) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < s.first_missing; ++i) out.push_back(i);
  for (std::uint32_t j = 0; j < 32; ++j) {
    if ((s.selective_bitmap >> j) & 1u) out.push_back(s.first_missing + j);
  }
  return out;
}

std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The held blocks of the one resume state in `folder`, read from the disk
// as a restarted station would; empty when there is none.
std::vector<bool> held_on_disk(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".tdnstate") continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::vector<std::uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (b.size() < 70 || std::string(b.begin(), b.begin() + 4) != "TDS2") return {};
    const std::uint32_t count = be(b, 22, 4);
    const std::size_t bitmap = 66 + be(b, 58, 2) + be(b, 60, 2);
    std::vector<bool> held(count);
    for (std::uint32_t i = 0; i < count; ++i) held[i] = (b.at(bitmap + i / 8) >> (i % 8)) & 1u;
    return held;
  }
  return {};
}

// Every block a status confirms is held in the resume state on disk.
void expect_confirmed_on_disk(const std::vector<transport::ZvkFileStatus>& statuses, const fs::path& folder) {
  for (const auto& status : statuses) {
    if (status.result != 0) continue;
    const std::vector<bool> held = held_on_disk(folder);
    for (const std::uint32_t block : confirmed(status.summary)) {
      EXPECT_TRUE(block < held.size() && held[block])
          << "round " << status.summary.round << " confirms block " << block << " before it is on disk";
    }
  }
}

struct Transfer {
  std::chrono::nanoseconds longest_turn{0};
  std::size_t statuses = 0;
};

// Sends `bytes` from aa1aaa to bb2bbb, timing the receiver's turns and
// checking each status it sends against the disk.
// With `pause` the disk works at its own pace beside the turns; without, the
// receiver's disk catches up between turns, as for a host on a simulated
// clock.
Transfer run_transfer(Net& net, const std::vector<std::uint8_t>& bytes, const fs::path& receiver_folder,
                      int turns, std::chrono::milliseconds step = 500ms,
                      std::optional<std::chrono::milliseconds> pause = std::nullopt) {
  std::string refusal;
  const std::uint64_t id = net[0].session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(bytes),
                                                     "survey.bin", "", &refusal);
  EXPECT_NE(id, 0U) << refusal;
  Transfer out;
  std::size_t seen = 0;
  for (int turn = 0; turn < turns; ++turn) {
    net.now += step;
    for (std::size_t i = 0; i < net.stations.size(); ++i) {
      Station& s = *net.stations[i];
      const auto started = std::chrono::steady_clock::now();
      s.session->tick(net.now);
      if (i == 1) {
        out.longest_turn = std::max(out.longest_turn, std::chrono::steady_clock::now() - started);
        const auto sent = file_messages_sent<transport::ZvkFileStatus>(s.channel, seen);
        seen = s.channel.submissions().size();
        out.statuses += sent.size();
        expect_confirmed_on_disk(sent, receiver_folder);
      }
      s.channel.send_all(net.now);
      s.collect();
    }
    if (pause) {
      std::this_thread::sleep_for(*pause);
    } else {
      net[1].session->settle_files();
      net[1].collect();
    }
    if (!file_events(net[0].events, EventType::outgoing_completed).empty()) break;
  }
  return out;
}

TEST(Hx48ServiceSessionFiles, AFileTravelsBetweenTwoStations) {
  TempDir dir("hx48-files");
  Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), file_options("bb2bbb", dir)});
  const auto bytes = file_bytes(3000);
  std::string refusal;
  const std::uint64_t id = net[0].session->send_file(
      "BB2BBB", std::make_shared<MemoryFileSource>(bytes), "log.txt", "text/plain", &refusal);
  ASSERT_NE(id, 0U) << refusal;
  const auto manifest = offered_manifest(net[0].channel);
  net.run(1, 100ms);
  ASSERT_TRUE(offered_manifest(net[0].channel).has_value());
  const std::size_t room = thx::hx48_payload_capacity(thx::Hx48PacketType::file, "aa1aaa", "bb2bbb");
  EXPECT_EQ(offered_manifest(net[0].channel)->block_size, std::min<std::size_t>(room - 17, 1024));
  EXPECT_EQ(offered_manifest(net[0].channel)->file_name, "log.txt");
  net.run(120, 500ms);
  const auto done = file_events(net[1].events, EventType::incoming_completed);
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(done[0].station, "aa1aaa");
  EXPECT_EQ(read_all(done[0].completed.path), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(file_events(net[0].events, EventType::outgoing_completed).size(), 1U);
  EXPECT_EQ(net[0].session->stats().transmit_failures, 0U);
  ASSERT_EQ(net[0].session->file_transfers().size(), 1U);
  EXPECT_FALSE(net[0].session->file_pipeline_diagnostics().burst_in_flight);
}

TEST(Hx48ServiceSessionFiles, RefusalsAndTheDefaultName) {
  Station none("aa1aaa");
  std::string refusal;
  EXPECT_FALSE(none.session->files_available());
  EXPECT_EQ(none.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(10)), "x", "", &refusal),
            0U);
  EXPECT_EQ(refusal, "the reliable file service is not available");
  EXPECT_EQ(none.session->stop_outgoing_work("stop", transport::ZvkFileSenderFailureReason{}), 0U);
  EXPECT_FALSE(none.session->pause_file(1));

  TempDir dir("hx48-files");
  Station a("aa1aaa", file_options("aa1aaa", dir));
  EXPECT_TRUE(a.session->files_available());
  EXPECT_EQ(a.session->send_file("bb2bbb", nullptr, "x", "", &refusal), 0U);
  EXPECT_EQ(refusal, "no file source");
  EXPECT_EQ(a.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(std::vector<std::uint8_t>{}), "x", "",
                                 &refusal),
            0U);
  EXPECT_EQ(refusal, "the file is empty");
  auto failing = std::make_shared<MemoryFileSource>(file_bytes(200000));
  failing->fail_reads_from(100000);
  EXPECT_EQ(a.session->send_file("bb2bbb", failing, "x", "", &refusal), 0U);
  EXPECT_EQ(refusal, "the local file could not be read");
  EXPECT_TRUE(a.session->file_transfers().empty());

  ASSERT_NE(a.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(100)), "", "", &refusal), 0U);
  a.session->tick(Clock::time_point{} + 10s);
  const auto manifest = offered_manifest(a.channel);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->file_name, "tandrel-file.bin");
  // Long names leave less room for each block.
  Station b("a234567890123456789012345678901", file_options("a234567890123456789012345678901", dir));
  ASSERT_NE(b.session->send_file("b234567890123456789012345678901", std::make_shared<MemoryFileSource>(file_bytes(100)),
                                 "", "", &refusal),
            0U);
  b.session->tick(Clock::time_point{} + 10s);
  const std::size_t room = thx::hx48_payload_capacity(thx::Hx48PacketType::file, "a234567890123456789012345678901",
                                                      "b234567890123456789012345678901");
  ASSERT_TRUE(offered_manifest(b.channel).has_value());
  EXPECT_EQ(offered_manifest(b.channel)->block_size, room - 17);
}

// Runs a transfer until the sender has a data burst on the channel.
bool hx48_files_until_data_burst(Net& net, int turns) {
  for (int i = 0; i < turns; ++i) {
    net.now += 200ms;
    net[1].session->tick(net.now);
    net[1].channel.send_all(net.now);
    net[0].session->tick(net.now);
    const auto d = net[0].session->file_pipeline_diagnostics();
    if (d.burst_in_flight && !d.manager.in_flight.empty() &&
        d.manager.in_flight.front().action_class == transport::kZvkActionData) {
      return true;
    }
    net[0].channel.send_all(net.now);
  }
  return false;
}

TEST(Hx48ServiceSessionFiles, PauseAndHoldWithdrawAnInFlightDataBurst) {
  for (const bool by_hold : {false, true}) {
    TempDir dir("hx48-files");
    Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), file_options("bb2bbb", dir)});
    const std::uint64_t id =
        net[0].session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(20000)), "f", "", nullptr);
    ASSERT_NE(id, 0U);
    ASSERT_TRUE(hx48_files_until_data_burst(net, 80)) << by_hold;
    const std::uint64_t ticket = net[0].session->file_pipeline_diagnostics().burst_ticket;
    const std::size_t cancels = net[0].channel.cancels();
    if (by_hold) {
      net[0].session->set_automatic_traffic_held(true);
    } else {
      ASSERT_TRUE(net[0].session->pause_file(id));
    }
    EXPECT_EQ(net[0].channel.cancels(), cancels + 1) << by_hold;
    bool withdrawn = false;
    for (const auto& submission : net[0].channel.submissions()) {
      if (submission.ticket == ticket) withdrawn = submission.withdrawn;
    }
    EXPECT_TRUE(withdrawn) << by_hold;
    net.now += 200ms;
    net[0].session->tick(net.now);
    EXPECT_FALSE(net[0].session->file_pipeline_diagnostics().burst_in_flight) << "the ledger settled it";
  }
}

TEST(Hx48ServiceSessionFiles, AWaitingTransferReservesTheChannelForPresence) {
  TempDir dir("hx48-files");
  auto options = file_options("aa1aaa", dir);
  options.presence_enabled = true;
  options.presence_interval_minutes = 1;
  Station a("aa1aaa", options);
  auto t = Clock::time_point{} + 100s;
  ASSERT_NE(a.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(500)), "f", "", nullptr), 0U);
  a.session->tick(t);  // the offer goes out and the manager waits for the reply
  a.channel.send_all(t);
  const std::size_t before = a.channel.submissions().size();
  ASSERT_TRUE(a.session->request_scheduled_presence());
  for (int i = 1; i <= 3; ++i) a.session->tick(t + std::chrono::seconds(i));
  EXPECT_GE(a.session->stats().deferred_for_file_exchange, 3U);
  for (std::size_t i = 0; i < a.channel.submissions().size(); ++i) {
    thx::Hx48Packet packet;
    ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions()[i].frames[0], packet), thx::Hx48DecodeResult::ok);
    if (i >= before) {
      EXPECT_NE(packet.type, thx::Hx48PacketType::presence);
    }
  }
  // Once the transfer is cancelled and the quiet time has passed, the presence goes.
  const auto transfers = a.session->file_transfers();
  ASSERT_EQ(transfers.size(), 1U);
  a.session->cancel_file(transfers[0].transfer_id);
  bool presence = false;
  for (int i = 4; i < 400 && !presence; ++i) {
    a.session->tick(t + std::chrono::seconds(i));
    a.channel.send_all(t + std::chrono::seconds(i));
    for (const auto& submission : a.channel.submissions()) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(submission.frames[0], packet) == thx::Hx48DecodeResult::ok &&
          packet.type == thx::Hx48PacketType::presence) {
        presence = true;
      }
    }
  }
  EXPECT_TRUE(presence);
}

TEST(Hx48ServiceSessionFiles, StopOutgoingWorkEndsTransfersAndVerifiedChats) {
  TempDir dir("hx48-files");
  Station a("aa1aaa", file_options("aa1aaa", dir));
  a.session->tick(Clock::time_point{} + 10s);
  ASSERT_NE(a.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(500)), "f", "", nullptr), 0U);
  ZvkChatCommand chat;
  chat.destination = "cc3ccc";
  chat.text = "verified";
  chat.verified = true;
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  a.session->tick(Clock::time_point{} + 11s);
  EXPECT_EQ(a.session->stop_outgoing_work("emergency stop", transport::ZvkFileSenderFailureReason{}), 2U);
  a.collect();
  const auto updates = events_of<ZvkChatDeliveryUpdate>(a.events);
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].outcome, 2);
  EXPECT_EQ(updates[0].detail, "emergency stop");
  EXPECT_EQ(a.session->verified_chat_count(), 0U);
}

// A station that has listened for a long while with no file under way: its
// file manager has had nothing to do turn after turn, and still acts on what
// it is given and on what falls due by the clock.
TEST(Hx48ServiceSessionFiles, AManagerLongIdleActsOnWorkGivenAndOnWhatFallsDue) {
  {
    // A file submitted: offered at the next turn, and offered again while
    // nobody answers.
    TempDir dir("hx48-files");
    Station a("aa1aaa", file_options("aa1aaa", dir));
    auto t = Clock::time_point{} + 10s;
    for (int i = 0; i < 600; ++i) a.session->tick(t += 1s);
    ASSERT_NE(
        a.session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(800)), "f", "", nullptr),
        0U);
    a.session->tick(t += 100ms);
    EXPECT_EQ(file_messages_sent<transport::ZvkFileOffer>(a.channel).size(), 1U)
        << "submitted after a quiet stretch";
    for (int i = 0; i < 60; ++i) {
      a.channel.send_all(t);
      a.session->tick(t += 1s);
    }
    EXPECT_GE(file_messages_sent<transport::ZvkFileOffer>(a.channel).size(), 3U)
        << "the offer's retries fall due";
  }
  {
    // An offer heard: the receiver, idle till then, answers it and takes the
    // file whole.
    TempDir dir("hx48-files");
    Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), file_options("bb2bbb", dir)});
    net.run(600, 1s);
    const auto bytes = file_bytes(3000);
    ASSERT_NE(net[0].session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(bytes), "log.txt", "",
                                        nullptr),
              0U);
    net.run(120, 500ms);
    const auto done = file_events(net[1].events, EventType::incoming_completed);
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(read_all(done[0].completed.path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(file_events(net[0].events, EventType::outgoing_completed).size(), 1U);
  }
  {
    // The expiry of stale partials, an hour after the first turn's, with
    // nothing else ever to do.
    TempDir dir("hx48-files");
    Station a("aa1aaa", file_options("aa1aaa", dir));
    auto t = Clock::time_point{} + 10s;
    a.session->tick(t);
    const fs::path stale = keldrin::test::write_stale_partial(dir.path() / "aa1aaa", "stale", 120min);
    for (int minute = 1; minute < 60; ++minute) a.session->tick(t + std::chrono::minutes(minute));
    EXPECT_TRUE(fs::exists(stale)) << "not yet an hour since the last expiry";
    a.session->tick(t + 60min);
    EXPECT_FALSE(fs::exists(stale)) << "the hour's expiry";
    const fs::path next = keldrin::test::write_stale_partial(dir.path() / "aa1aaa", "next", 120min);
    for (int minute = 61; minute < 120; ++minute) a.session->tick(t + std::chrono::minutes(minute));
    EXPECT_TRUE(fs::exists(next));
    a.session->tick(t + 120min);
    EXPECT_FALSE(fs::exists(next)) << "the next hour's";
  }
}

TEST(Hx48ServiceSessionFiles, UndecodableFilePayloadsAndFilesForOthers) {
  TempDir dir("hx48-files");
  Station b("bb2bbb", file_options("bb2bbb", dir));
  const auto t = Clock::time_point{} + 10s;
  b.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::file, "aa1aaa", "bb2bbb", {}, std::string("\xEE\x01", 2))), t);
  EXPECT_EQ(b.session->stats().frames_undecodable, 1U);
  b.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::file, "aa1aaa", "cc3ccc", {}, std::string("\xEE\x01", 2))), t);
  EXPECT_EQ(b.session->stats().frames_for_others, 1U);
}

// The same file over a disk that takes 100 ms a flush: with the writer the
// receiver's turns stay far below one flush while the disk works beside
// them; without it they hold the flushes, which shows the slow disk is real.
// Both confirm only what is on disk, and the file arrives whole.
TEST(Hx48FileStoreWriter, TurnsDoNotWaitForTheDiskAndConfirmOnlyWhatIsOnIt) {
  constexpr auto kFlush = 100ms;
  for (const bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer thread" : "writes in the turn");
    TempDir dir("hx48-slow-disk");
    auto flushes = std::make_shared<std::atomic<int>>(0);
    Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), slow_disk_receiver(dir, writer, kFlush, flushes)});
    const auto bytes = file_bytes(5000);
    // A turn is 100 ms of the session's clock and 20 ms of the disk's: a
    // status sent before its blocks' flushes ended would find them missing.
    const Transfer t = run_transfer(net, bytes, dir.path() / "bb2bbb", 2000, 100ms, 20ms);
    const auto done = file_events(net[1].events, EventType::incoming_completed);
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(read_all(done[0].completed.path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(file_events(net[0].events, EventType::outgoing_completed).size(), 1U);
    EXPECT_GE(t.statuses, 2U);
    EXPECT_GE(flushes->load(), 6);
    if (writer) {
      EXPECT_LT(t.longest_turn, 50ms);
    } else {
      EXPECT_GE(t.longest_turn, kFlush);
    }
  }
}

// The killed receiver's test runs its two stations in a program of its own,
// started afresh from this one: a fork() that went on working would carry
// whatever locks the threads of earlier tests held at that moment.
constexpr const char* kKilledReceiverFolder = "KELDRIN_HX48_KILLED_RECEIVER_FOLDER";
constexpr const char* kKilledReceiverReport = "KELDRIN_HX48_KILLED_RECEIVER_REPORT";
constexpr std::size_t kKilledReceiverFileSize = 14000;

// The child of the test below: sends the file from aa1aaa to bb2bbb, whose
// writer works on its own thread, and writes to the report descriptor the
// number of leading blocks each status confirms, once it is handed to the
// radio, until it is killed.
TEST(Hx48FileStoreWriter, KilledReceiverChild) {
  const char* folder = std::getenv(kKilledReceiverFolder);
  const char* report_fd = std::getenv(kKilledReceiverReport);
  if (folder == nullptr || report_fd == nullptr) GTEST_SKIP() << "runs only as the killed-receiver test's child";
  const int report = std::atoi(report_fd);
  const fs::path root(folder);
  auto flushes = std::make_shared<std::atomic<int>>(0);
  Net net(Net::WithOptions{}, {file_options("aa1aaa", root), slow_disk_receiver(root, true, 2ms, flushes)});
  std::string refusal;
  ASSERT_NE(net[0].session->send_file("bb2bbb", std::make_shared<MemoryFileSource>(file_bytes(kKilledReceiverFileSize)),
                                      "survey.bin", "", &refusal),
            0U)
      << refusal;
  std::size_t seen = 0;
  std::size_t polls_seen = 0;
  std::optional<std::uint32_t> last_poll;
  std::optional<std::uint32_t> last_status;
  // A parent gone for good leaves no child behind.
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < give_up) {
    // The session's clock moves only once the writer has caught up: a
    // writer starved on a busy machine cannot run out the sender's
    // timeouts (of the offer above all, answered once the partial file is
    // open on disk) in simulated time. While the receiver owes a status the
    // clock stands and the turns go on beside the writer putting the
    // polled blocks on disk.
    const bool owed = last_poll && last_poll != last_status;
    if (!owed) {
      net[1].session->settle_files();
      net.now += 500ms;
    }
    for (auto& s : net.stations) {
      s->session->tick(net.now);
      s->channel.send_all(net.now);
      s->collect();
    }
    for (const auto& poll : file_messages_sent<transport::ZvkFilePoll>(net[0].channel, polls_seen)) {
      last_poll = poll.round;
    }
    polls_seen = net[0].channel.submissions().size();
    std::uint32_t most = 0;
    for (const auto& status : file_messages_sent<transport::ZvkFileStatus>(net[1].channel, seen)) {
      last_status = status.summary.round;
      for (const std::uint32_t block : confirmed(status.summary)) most = std::max(most, block + 1);
    }
    seen = net[1].channel.submissions().size();
    // Reported once handed to the radio; the writer goes on meanwhile.
    if (most > 0 && ::write(report, &most, sizeof most) != static_cast<ssize_t>(sizeof most)) ::_exit(2);
    std::this_thread::sleep_for(1ms);
  }
  ::_exit(3);
}

// The receiver is killed with SIGKILL while blocks arrive, its writer
// mid-work. Started again on the same folder, it holds at least every block
// it had confirmed, and the file completes whole.
TEST(Hx48FileStoreWriter, AKilledReceiverHoldsEveryBlockItConfirmed) {
  TempDir dir("hx48-kill");
  const auto bytes = file_bytes(kKilledReceiverFileSize);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = keldrin::test::spawnTestChild(
      "Hx48FileStoreWriter.KilledReceiverChild",
      {{kKilledReceiverFolder, dir.path().string()}, {kKilledReceiverReport, std::to_string(report[1])}}, report[1]);
  ::close(report[1]);
  ASSERT_GT(child, 0);
  std::uint32_t confirmed_blocks = 0;
  std::uint32_t most = 0;
  // A child that stops confirming is a failure, not a wait without end.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (confirmed_blocks < 12 && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{report[0], POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    if (::read(report[0], &most, sizeof most) != static_cast<ssize_t>(sizeof most)) break;
    confirmed_blocks = std::max(confirmed_blocks, most);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ::close(report[0]);
  ASSERT_GE(confirmed_blocks, 12U);

  auto flushes = std::make_shared<std::atomic<int>>(0);
  Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), slow_disk_receiver(dir, true, 0ms, flushes)});
  run_transfer(net, bytes, dir.path() / "bb2bbb", 400);
  const auto started = file_events(net[1].events, EventType::incoming_started);
  ASSERT_FALSE(started.empty());
  ASSERT_GT(started[0].block_count, confirmed_blocks) << "killed before the end";
  EXPECT_GE(started[0].blocks_done, confirmed_blocks) << "a confirmed block was lost";
  const auto done = file_events(net[1].events, EventType::incoming_completed);
  ASSERT_EQ(done.size(), 1U);
  EXPECT_EQ(read_all(done[0].completed.path), std::string(bytes.begin(), bytes.end()));
}

// A disk that fills part-way: the write fails on the writer's thread, the
// receiver reports the store's reason, and the sender is never told the
// file arrived.
TEST(Hx48FileStoreWriter, AFullDiskStillRefusesAndTells) {
  TempDir dir("hx48-full");
  const int failed_check = keldrin::test::inFileSizeLimitedChild(2048, [&] {
    auto flushes = std::make_shared<std::atomic<int>>(0);
    Net net(Net::WithOptions{}, {file_options("aa1aaa", dir), slow_disk_receiver(dir, true, 0ms, flushes)});
    run_transfer(net, file_bytes(6000), dir.path() / "bb2bbb", 200);
    net.run(40);
    net[1].session->settle_files();
    net[1].collect();
    const auto failed = file_events(net[1].events, EventType::incoming_failed);
    if (failed.size() != 1) return 1;
    if (failed[0].store_error != static_cast<std::uint8_t>(transport::ZvkStoreError::io_error)) return 2;
    if (!file_events(net[1].events, EventType::incoming_completed).empty()) return 3;
    if (!file_events(net[0].events, EventType::outgoing_completed).empty()) return 4;
    if (file_events(net[0].events, EventType::outgoing_failed).size() != 1) return 5;
    return ::testing::Test::HasFailure() ? 6 : 0;
  });
  EXPECT_EQ(failed_check, 0);
}

}  // namespace
}  // namespace tandrel::hx48::test
