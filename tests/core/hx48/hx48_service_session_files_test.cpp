#include <gtest/gtest.h>

#include <fstream>

#include "core/hx48/zvk_file_adapter.h"
#include "tests/core/hx48/hx48_session_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zvk_memory_store.h"

namespace tandrel::hx48::test {
namespace {

using keldrin::test::MemoryFileSource;
using keldrin::test::TempDir;
using EventType = transport::ZvkFileTransferEventType;

std::vector<std::uint8_t> file_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xFF);
  return bytes;
}

Hx48ServiceSessionOptions file_options(std::string call, const TempDir& dir) {
  Hx48ServiceSessionOptions options = station_options(call);
  options.receive_store_root = dir.path() / call;
  options.file_session_entropy = 42;
  return options;
}

std::vector<transport::ZvkFileTransferEvent> file_events(const std::vector<ZvkServiceEvent>& events,
                                                         EventType type) {
  std::vector<transport::ZvkFileTransferEvent> out;
  for (const auto& e : events_of<ZvkFileServiceEvent>(events)) {
    if (e.event.type == type) out.push_back(e.event);
  }
  return out;
}

std::optional<transport::ZvkFileManifest> offered_manifest(const testing::Hx48FakeFrameChannel& channel) {
  for (const auto& submission : channel.submissions()) {
    for (const auto& frame : submission.frames) {
      thx::Hx48Packet packet;
      if (thx::decode_hx48_packet(frame, packet) != thx::Hx48DecodeResult::ok ||
          packet.type != thx::Hx48PacketType::file) {
        continue;
      }
      const auto message = thx::decode_hx48_file_message(packet.payload);
      if (message && std::holds_alternative<transport::ZvkFileOffer>(*message)) {
        return std::get<transport::ZvkFileOffer>(*message).manifest;
      }
    }
  }
  return std::nullopt;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

}  // namespace
}  // namespace tandrel::hx48::test
