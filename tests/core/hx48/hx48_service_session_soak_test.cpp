/*
 * Floods a session with thousands of made-up callsigns, or with chats whose bursts never settle,
 * and checks that its memories stay within their caps. The first two tests inject 4000 frames each
 * through the fake channel, tick the session after every 16 and compare a snapshot from
 * memory_sizes with the caps; the third submits chats and leaves them unsettled. Closing checks
 * that memories are full, or that work was done or dropped, keep the upper bounds from passing on
 * an idle session.
 */
#include <gtest/gtest.h>

#include "core/services/capability_record.h"
#include "core/services/zvk_mail_protocol.h"
#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

// Checks upper bounds alone, so an empty session passes too; the tests must prove elsewhere that
// there was pressure. A memory added to Hx48SessionMemorySizes is not covered until it gets a line
// here. The event limit is passed in because it is an option of the session.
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
  EXPECT_LE(m.heard_list_answered_at, kHx48PeerMapCap);
  EXPECT_LE(m.undirected_mail_askers, kHx48PeerMapCap);
  EXPECT_LE(m.mail_bursts, 32U);
  EXPECT_LE(m.pending_action_answers, kHx48PendingAnswerBound);
  EXPECT_LE(m.answered_requests, kHx48AnsweredRequestBound);
  EXPECT_LE(m.relayed_request_relays, 64U);
  EXPECT_LE(m.group_answers_due, 16U);
  EXPECT_LE(m.signal_report_holds, 8U);
  EXPECT_LE(m.echo_texts_sent, 32U);
}

// Thousands of made-up senders, each starting work it never finishes.
TEST(Hx48ServiceSessionSoak, ForgedCallsignsLeaveEveryMemoryWithinItsBound) {
  Hx48ServiceSessionOptions options = station_options("bb2bbb");
  // A short queue makes events overflow between two drains: 256 frames come in for each drain, and
  // the queue holds 64.
  options.event_queue_limit = 64;
  Station b("", options);
  const CapabilityRecord record{kCapabilityVerifiedChat, 0, CapabilityWaveform::hx48, 5};
  const auto record_bytes = encode_capability_record(record);
  auto t = Clock::time_point{} + 1000s;
  for (int i = 0; i < 4000; ++i) {
    std::string call = "f";
    call += std::to_string(i);
    const auto id = static_cast<std::uint32_t>(i);
    // Each callsign is used once, and each of the five kinds gets 800 of the 4000 frames. Kinds 0
    // and 1 send the first fragment of 3 or 4 and never the rest, so these reassemblies cannot
    // complete.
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
      // 250 ticks of 100 ms make 25 s in all, which leaves entries little time to age out, so the
      // caps have to do the work.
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
  // Equality here shows that these memories were truly full, which the upper bounds alone would
  // not.
  EXPECT_EQ(b.session->memory_sizes().reassemblies, kHx48LiveReassemblyCap);
  EXPECT_EQ(b.session->memory_sizes().verified_receivers, kHx48VerifiedReassemblyCap);
  EXPECT_EQ(b.session->memory_sizes().latest_counters, kHx48PeerMapCap);
}

// Forged callsigns asking for everything a station answers: relays,
// capability answers, heard lists, station actions, group reports, mail.
TEST(Hx48ServiceSessionSoak, ForgedAskersLeaveEveryMemoryWithinItsBound) {
  Hx48ServiceSessionOptions options = station_options("bb2bbb");
  options.event_queue_limit = 64;
  options.application_relay_enabled = true;
  options.subscribed_groups = {"#club"};
  options.station_action_profile.qth = "JO62QM";
  Station b("", options);
  b.channel.queue_room = 4;  // a slow channel: answers must wait and give way
  auto t = Clock::time_point{} + 1000s;
  const auto query = transport::encode_zvk_mail(transport::ZvkMailQuery{});
  for (int i = 0; i < 4000; ++i) {
    std::string call = "f";
    call += std::to_string(i);
    const auto id = static_cast<std::uint32_t>(i + 1);
    thx::Hx48Packet packet;
    switch (i % 7) {
      case 0:
        packet = relay_of(call, "bb2bbb",
                          packet_of(thx::Hx48PacketType::chat, call, numbered("dd", i % 97, "x"),
                                    thx::Hx48ChatLiveFields{id, 0, 1}, "relay me"));
        break;
      case 1:
        // The parity of i alternates within this kind, as in 1, 8, 15, so about half the requests
        // name this station and the rest have an empty destination.
        packet = packet_of(thx::Hx48PacketType::capability_request, call, i % 2 ? "bb2bbb" : "");
        break;
      case 2:
        packet = packet_of(thx::Hx48PacketType::heard_list_request, call, "bb2bbb", thx::Hx48HeardRequestFields{0});
        break;
      case 3:
        packet = packet_of(thx::Hx48PacketType::action_request, call, "bb2bbb",
                           thx::Hx48ActionRequestFields{thx::Hx48ActionKind::qth, id});
        break;
      case 4:
        packet = packet_of(thx::Hx48PacketType::action_request, call, "#club",
                           thx::Hx48ActionRequestFields{thx::Hx48ActionKind::signal_report, id});
        break;
      case 5:
        // The outer source stays rr1rrr while the inner asker changes, so one relay brings
        // requests from hundreds of askers.
        packet = relay_of("rr1rrr", "bb2bbb",
                          packet_of(thx::Hx48PacketType::action_request, call, "bb2bbb",
                                    thx::Hx48ActionRequestFields{thx::Hx48ActionKind::delayed_repeat, id}),
                          1, 2, call);
        break;
      default:
        packet = packet_of(thx::Hx48PacketType::mail, call, "", {}, std::string(query.begin(), query.end()));
        break;
    }
    // 3 and 7 share no factor, so each kind of packet is injected both with 0 and with a nonzero
    // last argument.
    b.channel.inject_frame(envelope(packet), 3.0, i % 3 == 0 ? 0 : 7000 + static_cast<std::uint64_t>(i));
    if (i % 16 == 15) {
      t += 100ms;
      b.session->tick(t);
      // Bursts settle at every fourth tick only, so the small room on the channel can stay taken
      // in between and answers pile up in the session.
      if (i % 64 == 63) b.channel.send_all(t);
      // Events are taken out at each check, unlike in the test above, so the pressure here falls
      // on the answers. Clearing keeps the test's own list from growing.
      b.collect();
      b.events.clear();
      expect_within_bounds(b.session->memory_sizes(), options.event_queue_limit);
    }
  }
  // Another 50 s with no new frames lets waiting answers come due and go out; the bounds must hold
  // then as well.
  for (int i = 0; i < 100; ++i) {
    t += 500ms;
    b.session->tick(t);
    b.channel.send_all(t);
  }
  expect_within_bounds(b.session->memory_sizes(), options.event_queue_limit);
  EXPECT_GT(b.session->stats().relays_declined, 0U);
  EXPECT_GT(b.session->stats().action_answers_sent, 0U);
}

// A channel that takes bursts but never settles them cannot grow the ledger.
TEST(Hx48ServiceSessionSoak, UnsettledLiveChatsKeepTheLedgerBounded) {
  Station a("aa1aaa");
  a.channel.queue_room = 1000000;
  ZvkChatCommand chat;
  chat.destination = "bb2bbb";
  chat.text = "x";
  // Each submit must succeed even with the ledger full: a chat over the cap costs an entry and is
  // not refused. The loop has to reach the cap, so a cap above 300 would need a longer one.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a.session->submit(chat).status, 0U);
  EXPECT_EQ(a.session->memory_sizes().outgoing_chats, kHx48OutgoingChatCap);
  EXPECT_EQ(a.session->stats().outgoing_chats_dropped, 300U - kHx48OutgoingChatCap);
}

}  // namespace
}  // namespace tandrel::hx48::test
