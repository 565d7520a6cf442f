// Envelope bytes from any sender, in any order, into one HX48 service
// session; after every frame each of its memories must be within its bound.
//
// Each input gets a session and a receive folder of its own (so file offers
// and blocks reach the file service, and a finding reproduces from its one
// input); letters offered for custody are taken or refused by the last
// character of their id, which the input chose.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/hx48/hx48_service_session.h"

namespace {

using namespace tandrel;

// Takes everything and settles it at once, so the session's own answers
// flow through the ledger as well.
class IntakeChannel final : public IHx48FrameChannel {
 public:
  std::uint64_t submit_frame(PacketView) override { return settle(); }
  std::uint64_t submit_frames(std::span<const PacketView>) override { return settle(); }
  std::optional<Hx48FrameOutcome> poll_frame_outcome() override {
    if (outcomes_.empty()) return std::nullopt;
    Hx48FrameOutcome o = outcomes_.front();
    outcomes_.pop_front();
    return o;
  }
  bool cancel_ticket(std::uint64_t) override { return false; }
  std::uint64_t transmit_queue_room() const override { return 8; }
  std::optional<FrameEvent> poll_frame_event() override { return std::nullopt; }
  std::optional<Hx48LateMeasurement> poll_late_measurement() override { return std::nullopt; }
  bool transmitting() const override { return false; }
  bool channel_busy() const override { return false; }
  std::optional<TimePoint> rx_sample_on_air(std::uint64_t) const override { return std::nullopt; }
  Hx48SubmissionDiagnostics submission_diagnostics(std::uint64_t) const override { return {}; }
  Hx48ChannelProfile channel_profile() const override { return {}; }
  std::chrono::milliseconds transmit_turnaround() const override { return {}; }
  std::chrono::milliseconds ptt_lead() const override { return {}; }
  std::chrono::milliseconds audio_lead() const override { return {}; }

 private:
  std::uint64_t settle() {
    outcomes_.push_back(Hx48FrameOutcome{++ticket_, (ticket_ % 3) != 0, {}, {}});
    if (outcomes_.size() > 64) outcomes_.pop_front();
    return ticket_;
  }
  std::uint64_t ticket_ = 0;
  std::deque<Hx48FrameOutcome> outcomes_;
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

// A receive folder for one input, gone with it.
struct Hx48IntakeFolder {
  std::filesystem::path root;
  Hx48IntakeFolder() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    root = base / ("keldrin-fuzz-hx48-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  ~Hx48IntakeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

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

}  // namespace

// Input: frames, each a length byte (0..192, doubled to reach 384) and
// that many bytes; a byte of 0xFF between frames advances time by a tick,
// 0xFE by half a minute (answers that wait, deadlines). Other length bytes
// above 192 name frames longer than any envelope, which the session refuses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kEventLimit = 32;
  IntakeChannel channel;
  Hx48IntakeFolder folder;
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
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t head = data[at++];
    if (head == 0xFF || head == 0xFE) {
      now += head == 0xFF ? std::chrono::milliseconds(700) : std::chrono::milliseconds(30000);
      session.tick(now);
      hx48_intake_bounds(session, kEventLimit);
      hx48_intake_drain(session);
      continue;
    }
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(head) * 2, size - at);
    session.test_receive_envelope(std::span<const std::uint8_t>(data + at, length), now);
    at += length;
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
