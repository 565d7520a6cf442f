// Envelope bytes from any sender, in any order, into one HX48 service
// session that sends traffic of its own and hears it answered; after every
// step each of its memories must be within its bound.
//
// Each input gets a session and a receive folder of its own (so file offers
// and blocks reach the file service, and a finding reproduces from its one
// input); letters offered for custody are taken or refused by the last
// character of their id, which the input chose.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/ax25/file_store.h"
#include "core/ax25/zvk_file_store_adapter.h"
#include "core/hx48/hx48_envelope.h"
#include "core/hx48/hx48_service_session.h"
#include "core/services/capability_record.h"
#include "core/services/zvk_mail_protocol.h"
#include "fuzz/fuzz_steps.h"
#include "fuzz/hx48_channel_support.h"
#include "fuzz/input_folder.h"

namespace {

using namespace tandrel;

// Takes everything and settles it at once (every third submission fails),
// so the session's own answers flow through the ledger as well.
class IntakeChannel final : public keldrin::fuzz::Hx48TakingChannel {
 public:
  // The latest frames the session sent, newest last.
  std::deque<std::vector<std::uint8_t>> sent;

 private:
  void take(PacketView frame) override {
    sent.emplace_back(frame.data, frame.data + frame.size);
    if (sent.size() > 16) sent.pop_front();
  }
  bool went_out(std::uint64_t ticket) const override { return (ticket % 3) != 0; }
};

void hx48_intake_check(bool ok) {
  if (!ok) std::abort();
}

void hx48_intake_bounds(const tandrel::hx48::Hx48ServiceSession& session, std::uint64_t event_limit) {
  const tandrel::hx48::Hx48SessionMemorySizes m = session.memory_sizes();
  hx48_intake_check(m.events <= event_limit);
  hx48_intake_check(m.heard <= tandrel::hx48::kHx48HeardCap);
  hx48_intake_check(m.recent_frames <= tandrel::hx48::kHx48DuplicateCap);
  hx48_intake_check(m.handled_frames <= tandrel::hx48::kHx48HandledFramesCap);
  hx48_intake_check(m.reassemblies <= tandrel::hx48::kHx48LiveReassemblyCap);
  hx48_intake_check(m.verified_receivers <= tandrel::hx48::kHx48VerifiedReassemblyCap);
  hx48_intake_check(m.completed_verified_chats <= tandrel::hx48::kHx48VerifiedReassemblyCap);
  hx48_intake_check(m.outgoing_chats <= tandrel::hx48::kHx48OutgoingChatCap);
  hx48_intake_check(m.submitted_frames <= tandrel::hx48::kHx48SubmittedFramesCap);
  hx48_intake_check(m.turn_tickets <= tandrel::hx48::kHx48TicketListCap);
  hx48_intake_check(m.answer_counters <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.latest_counters <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.outstanding_actions <= tandrel::hx48::kHx48OutstandingActionCap);
  hx48_intake_check(m.relay_pending <= tandrel::hx48::kHx48RelayPendingCap);
  hx48_intake_check(m.relay_digests <= tandrel::hx48::kHx48RelayDigestCap);
  hx48_intake_check(m.relay_refusals <= tandrel::hx48::kHx48RelayRefusalCap);
  hx48_intake_check(m.recently_carried <= tandrel::hx48::kHx48RelayCarriedCap);
  hx48_intake_check(m.probed_stations <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.probe_memory <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.answered_stations <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.first_contact_probes <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.capability_answers <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.recent_capability_answers <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.capability_answer_accepted_at <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.probe_sent_at <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.heard_list_answered_at <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.undirected_mail_askers <= tandrel::hx48::kHx48PeerMapCap);
  hx48_intake_check(m.mail_bursts <= 32);
  hx48_intake_check(m.pending_action_answers <= tandrel::hx48::kHx48PendingAnswerBound);
  hx48_intake_check(m.answered_requests <= tandrel::hx48::kHx48AnsweredRequestBound);
  hx48_intake_check(m.relayed_request_relays <= 64);
  hx48_intake_check(m.group_answers_due <= 16);
  hx48_intake_check(m.signal_report_holds <= 8);
  hx48_intake_check(m.echo_texts_sent <= 32);
}

// Drains the session's events as the station would, answering offered
// custody letters.
void hx48_intake_drain(tandrel::hx48::Hx48ServiceSession& session) {
  ZvkServiceEvent event;
  for (int n = 0; n < 4096 && session.poll_event(event); ++n) {
    const auto* mail = std::get_if<ZvkMailServiceEvent>(&event);
    if (mail == nullptr || mail->event.type != transport::ZvkMailEventType::deposit_offered) continue;
    const std::string& id = mail->event.message_id;
    const bool accept = !id.empty() && (static_cast<unsigned char>(id.back()) & 1u) != 0;
    session.respond_mail_deposit(id, accept, 0);
  }
}

// The peer's answer to the session's latest frame that asks for one: its
// chat acknowledged, its action answered (`how` picks the status), its
// heard-list question and capability probe answered. Empty when none asks.
std::vector<std::uint8_t> hx48_intake_answer(std::deque<std::vector<std::uint8_t>>& sent, std::uint8_t how) {
  using namespace tandrel::transport::hx48;
  while (!sent.empty()) {
    Hx48Packet asked;
    const bool read = decode_hx48_packet(sent.back(), asked) == Hx48DecodeResult::ok;
    sent.pop_back();
    if (!read) continue;
    Hx48Packet a;
    a.source = asked.destination.empty() || asked.destination[0] == '#' ? "aa1aaa" : asked.destination;
    a.destination = asked.source;
    if (const auto* chat = std::get_if<Hx48ChatLiveFields>(&asked.fields)) {
      a.type = Hx48PacketType::chat_ack;
      a.fields =
          Hx48ChatAckFields{chat->message_id, static_cast<Hx48AckStatus>(how % 4), chat->fragment_count};
    } else if (const auto* verified = std::get_if<Hx48ChatVerifiedFields>(&asked.fields)) {
      a.type = Hx48PacketType::chat_ack;
      a.fields = Hx48ChatAckFields{verified->message_id, static_cast<Hx48AckStatus>(how % 4),
                                   verified->fragment_count};
    } else if (const auto* action = std::get_if<Hx48ActionRequestFields>(&asked.fields)) {
      a.type = Hx48PacketType::action_answer;
      a.fields =
          Hx48ActionResponseFields{action->request_id, static_cast<Hx48ActionStatus>(how % 6), std::nullopt};
      const std::string text = "JO62QM";
      a.payload.assign(text.begin(), text.end());
    } else if (asked.type == Hx48PacketType::heard_list_request) {
      a.type = Hx48PacketType::heard_list;
      (void)encode_hx48_heard_entries({{"cc3ccc", 3, 12, false}, {"dd4ddd", 40, -3, (how & 1) != 0}},
                                      a.payload);
    } else if (asked.type == Hx48PacketType::capability_request) {
      a.type = Hx48PacketType::capabilities;
      a.fields = Hx48CapabilityResponseFields{static_cast<std::uint16_t>(0x0FFF >> (how % 8)), 2};
    } else {
      continue;
    }
    std::vector<std::uint8_t> out;
    if (encode_hx48_packet(a, out)) return out;
  }
  return {};
}

// What the station's owner sends, `how` choosing its kind and options.
void hx48_intake_send(tandrel::hx48::Hx48ServiceSession& session, std::uint8_t kind, std::uint8_t how) {
  using namespace tandrel;
  const std::string to = (how & 0x40) != 0 ? "#club" : "aa1aaa";
  switch (kind) {
    case 0: {
      ZvkChatCommand chat;
      chat.destination = (how & 0x20) != 0 ? "" : to;
      chat.broadcast = chat.destination.empty();
      chat.text = (how & 0x10) != 0 ? std::string(200, 'h') : "hello from bb2bbb";
      chat.verified = (how & 1) != 0;
      if ((how & 0x80) != 0) chat.route = "cc3ccc";
      (void)session.submit(chat);
      break;
    }
    case 1: {
      std::string refusal;
      const auto action = static_cast<StationActionKind>((how & 0x1F) % 18);
      if ((how & 0x80) != 0) {
        (void)session.send_station_action_via("dd4ddd", "aa1aaa", action, "say again", &refusal);
      } else {
        (void)session.send_station_action(to, action, (how & 0x20) != 0 ? "30 later" : "", &refusal);
      }
      break;
    }
    case 2:
      if ((how & 1) != 0) {
        (void)session.submit(ZvkHeardRequestCommand{"aa1aaa", static_cast<std::uint8_t>(how >> 1)});
      } else {
        (void)session.submit(ZvkCapabilityProbeCommand{"aa1aaa"});
      }
      break;
    case 3:
      (void)session.send_mail_query("aa1aaa");
      break;
    case 4:
      if ((how & 1) != 0) {
        (void)session.request_scheduled_presence();
      } else {
        (void)session.submit(ZvkPresenceCommand{"on the air"});
      }
      break;
    case 5: {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(40u + 90u * (how & 0x0F));
      for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 13u + how);
      std::string refusal;
      (void)session.send_file("aa1aaa",
                              std::make_shared<transport::ax25::ZvkAx25FileSourceAdapter>(
                                  std::make_shared<transport::ax25::MemoryAx25FileSource>(std::move(bytes))),
                              "log.txt", "text/plain", &refusal);
      break;
    }
    case 7: {
      // The owner's settings: station actions on or off, answers in the
      // asker's profile, capability records and shared files.
      const bool on = (how & 0x10) != 0;
      switch (how & 0x07) {
        case 0: {
          StationActionPolicy policy = session.station_action_policy();
          policy.enabled = on;
          policy.answer_relayed = (how & 0x20) != 0;
          session.set_station_action_policy(policy);
          break;
        }
        case 1:
          session.set_answers_in_askers_profile(on);
          break;
        case 2:
          session.cancel_pending_station_actions();
          break;
        case 3: {
          CapabilityRecord record;
          record.capabilities = static_cast<std::uint16_t>(0x0FFF >> (how >> 5));
          record.relay_hops = 2;
          const std::optional<CapabilityRecord> before = session.capability_record();
          session.set_capability_record(record);
          if (before) session.announce_capability_change_since(*before);
          break;
        }
        case 4:
          session.set_capability_software(on ? std::optional<std::string>("Keldrin 1.1.0") : std::nullopt);
          break;
        case 5:
          session.set_shared_files_advertised(on);
          break;
        default:
          (void)session.station_action_stats();
          (void)session.pending_action_answer_count();
          (void)session.presence_pending();
          (void)session.capability_traffic_scheduled();
          break;
      }
      break;
    }
    case 6: {
      transport::ZvkMailCustodyRecord r;
      r.origin = "bb2bbb";
      r.message_id = transport::make_zvk_mail_message_id(r.origin, 29000000, how);
      r.final_recipient = (how & 1) != 0 ? "dd4ddd" : "aa1aaa";
      r.body = "Meet on 7.105 at 18z";
      r.sent_at_min = 29000000;
      r.expires_at = transport::ZvkWallTime{} + std::chrono::hours(24 * 365 * 60);
      (void)((how & 2) != 0 ? session.deposit_mail(r, "aa1aaa") : session.park_mail(r));
      break;
    }
  }
}

}  // namespace

// Input: steps, each led by one byte.
//   0x00..0x7F  an envelope of that many bytes, heard from the air;
//   0x80..0xBF  one of ((lead & 0x3F) << 8 | next byte) bytes;
//   0xC0..0xC3  the station sends a chat, a station action, a heard-list
//               question or capability probe, or a mail query (the next
//               byte choosing how);
//   0xC4        the peer answers the station's latest question (next byte:
//               how);
//   0xC5..0xC7  the station announces itself, sends a file, or parks or
//               deposits a letter (the next byte choosing how);
//   0xC8        the owner changes a setting (the next byte choosing which);
//   0xFE, 0xFF  time runs on by half a minute or 700 ms.
// Envelopes longer than any the session takes are refused by it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kEventLimit = 32;
  IntakeChannel channel;
  keldrin::fuzz::InputFolder folder("keldrin-fuzz-hx48-");
  tandrel::hx48::Hx48ServiceSessionOptions options;
  options.callsign = "bb2bbb";
  options.subscribed_groups = {"#club"};
  options.event_queue_limit = kEventLimit;
  options.presence_at_start = false;
  options.application_relay_enabled = true;
  options.station_action_profile.qth = "JO62QM";
  options.receive_store_root = folder.root / "partial";
  options.receive_store_layout.received_directory = folder.root / "received";
  options.file_session_entropy = 1;
  options.mail.accept_body_objects = true;
  tandrel::hx48::Hx48ServiceSession session(channel, options, BearerCapabilities{});
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  session.tick(now);
  keldrin::fuzz::FuzzSteps steps(data, size);
  while (steps.more()) {
    const std::uint8_t lead = steps.next();
    if (lead < 0xC0) {
      session.test_receive_envelope(steps.chunk(lead), now);
    } else if (lead <= 0xC3 || (lead >= 0xC5 && lead <= 0xC8)) {
      hx48_intake_send(session, static_cast<std::uint8_t>(lead <= 0xC3 ? lead - 0xC0 : lead - 0xC1),
                       steps.next());
    } else if (lead == 0xC4) {
      const std::vector<std::uint8_t> answer = hx48_intake_answer(channel.sent, steps.next());
      if (!answer.empty()) session.test_receive_envelope(answer, now);
    } else if (lead == 0xFE || lead == 0xFF) {
      now += keldrin::fuzz::fuzz_steps_tick(lead);
      session.tick(now);
    } else {
      continue;
    }
    hx48_intake_bounds(session, kEventLimit);
    hx48_intake_drain(session);
  }
  // Time runs on past every answer's wait and every transfer's deadline.
  for (const int seconds : {5, 30, 120, 300}) {
    session.tick(now + std::chrono::seconds(seconds));
    hx48_intake_bounds(session, kEventLimit);
    hx48_intake_drain(session);
  }
  return 0;
}
