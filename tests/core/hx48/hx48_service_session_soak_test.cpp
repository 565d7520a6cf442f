#include <gtest/gtest.h>

#include "core/services/capability_record.h"
#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

void expect_within_bounds(const Hx48SessionMemorySizes& m, std::uint64_t event_limit) {
  EXPECT_LE(m.events, event_limit);
  EXPECT_LE(m.heard, kHx48HeardCap);
  EXPECT_LE(m.asker_profiles, kHx48PeerMapCap);
  EXPECT_LE(m.recent_frames, kHx48DuplicateCap);
  EXPECT_LE(m.handled_frames, kHx48HandledFramesCap);
  EXPECT_LE(m.reassemblies, kHx48LiveReassemblyCap);
  EXPECT_LE(m.verified_receivers, kHx48VerifiedReassemblyCap);
  EXPECT_LE(m.completed_verified_chats, kHx48VerifiedReassemblyCap);
  EXPECT_LE(m.outgoing_chats, kHx48OutgoingChatCap);
  EXPECT_LE(m.submitted_frames, kHx48SubmittedFramesCap);
  EXPECT_LE(m.turn_tickets, kHx48TicketListCap);
  EXPECT_LE(m.answer_counters, kHx48PeerMapCap);
  EXPECT_LE(m.latest_counters, kHx48PeerMapCap);
  EXPECT_LE(m.relay_pending, kHx48RelayPendingCap);
  EXPECT_LE(m.relay_digests, kHx48RelayDigestCap);
  EXPECT_LE(m.relay_refusals, kHx48RelayRefusalCap);
  EXPECT_LE(m.recently_carried, kHx48RelayCarriedCap);
  EXPECT_LE(m.probed_stations, kHx48PeerMapCap);
  EXPECT_LE(m.probe_memory, kHx48PeerMapCap);
  EXPECT_LE(m.answered_stations, kHx48PeerMapCap);
  EXPECT_LE(m.first_contact_probes, kHx48PeerMapCap);
  EXPECT_LE(m.capability_answers, kHx48PeerMapCap);
  EXPECT_LE(m.recent_capability_answers, kHx48PeerMapCap);
  EXPECT_LE(m.capability_answer_accepted_at, kHx48PeerMapCap);
  EXPECT_LE(m.probe_sent_at, kHx48PeerMapCap);
}

// Thousands of made-up senders, each starting work it never finishes.
TEST(Hx48ServiceSessionSoak, ForgedCallsignsLeaveEveryMemoryWithinItsBound) {
  Hx48ServiceSessionOptions options = station_options("bb2bbb");
  options.event_queue_limit = 64;
  Station b("", options);
  const CapabilityRecord record{kCapabilityVerifiedChat, 0, CapabilityWaveform::hx48, 5};
  const auto record_bytes = encode_capability_record(record);
  auto t = Clock::time_point{} + 1000s;
  for (int i = 0; i < 4000; ++i) {
    std::string call = "f";
    call += std::to_string(i);
    const auto id = static_cast<std::uint32_t>(i);
    switch (i % 5) {
      case 0:
        b.channel.inject_frame(envelope(packet_of(thx::Hx48PacketType::chat, call, "bb2bbb",
                                                  thx::Hx48ChatLiveFields{id, 0, 3}, "part")),
                               3.0, 1000 + static_cast<std::uint64_t>(i));
        break;
      case 1:
        b.channel.inject_frame(envelope(packet_of(thx::Hx48PacketType::verified_chat, call, "bb2bbb",
                                                  thx::Hx48ChatVerifiedFields{id, 0, 4, 100, 1}, "part")));
        break;
      case 2: {
        thx::Hx48Packet presence = packet_of(thx::Hx48PacketType::presence, call, "", thx::Hx48PresenceFields{1});
        presence.extensions.push_back({thx::kHx48TagCapabilityCounter, {0x00, 0x07}});
        b.channel.inject_frame(envelope(presence));
        break;
      }
      case 3: {
        thx::Hx48Packet answer = packet_of(thx::Hx48PacketType::capabilities, call, "bb2bbb",
                                           thx::Hx48CapabilityResponseFields{2, 0});
        answer.extensions.push_back({thx::kHx48TagCapabilityRecord, {record_bytes.begin(), record_bytes.end()}});
        b.channel.inject_frame(envelope(answer));
        break;
      }
      default:
        b.channel.inject_frame(envelope(packet_of(thx::Hx48PacketType::chat, call, "bb2bbb",
                                                  thx::Hx48ChatLiveFields{id, 0, 1}, "single")));
        break;
    }
    if (i % 16 == 15) {
      t += 100ms;
      b.session->tick(t);
      b.channel.send_all(t);
      // The hub drains now and then; a slow hub only loses the oldest events.
      if (i % 256 == 255) drain(*b.session);
      expect_within_bounds(b.session->memory_sizes(), options.event_queue_limit);
    }
  }
  const Hx48ServiceSessionStats stats = b.session->stats();
  EXPECT_EQ(stats.frames_received, 4000U);
  EXPECT_GT(stats.reassemblies_dropped, 0U);
  EXPECT_GT(stats.events_dropped, 0U);
  EXPECT_EQ(b.session->memory_sizes().reassemblies, kHx48LiveReassemblyCap);
  EXPECT_EQ(b.session->memory_sizes().verified_receivers, kHx48VerifiedReassemblyCap);
  EXPECT_EQ(b.session->memory_sizes().latest_counters, kHx48PeerMapCap);
}

// A channel that takes bursts but never settles them cannot grow the ledger.
TEST(Hx48ServiceSessionSoak, UnsettledLiveChatsKeepTheLedgerBounded) {
  Station a("aa1aaa");
  a.channel.queue_room = 1000000;
  ZvkChatCommand chat;
  chat.destination = "bb2bbb";
  chat.text = "x";
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a.session->submit(chat).status, 0U);
  EXPECT_EQ(a.session->memory_sizes().outgoing_chats, kHx48OutgoingChatCap);
  EXPECT_EQ(a.session->stats().outgoing_chats_dropped, 300U - kHx48OutgoingChatCap);
}

}  // namespace
}  // namespace tandrel::hx48::test
