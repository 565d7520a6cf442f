// Frames from the air, in any order, into one AX.25 endpoint beside a real
// peer endpoint it trades with; after every step each of its tables must be
// within its bound.
//
// The peer is what makes answers reach the code behind the parser: when the
// endpoint under test sends a chat, a file, a letter or a station action,
// the peer answers it with the right session and ids, and the input may
// corrupt or withhold what the peer sends back. The input's own frames go
// to the endpoint as heard, with the check of the TDN2 packet or TDN1
// envelope they carry put right (so mutated fields reach the readers).
//
// Each input gets both endpoints and their memory stores of its own, and a
// time of its own, so a finding reproduces from its one input.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/memory_file_store.h"
#include "core/services/zvk_receipt_protocol.h"
#include "fuzz/ax25_reseal_support.h"
#include "fuzz/ax25_traffic_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;

// A link that puts each accepted frame on the air at the next service and
// keeps it for the harness to hand to the other endpoint.
class Ax25IntakeLink final : public link::ax25::IAx25FrameLink {
 public:
  std::optional<FrameEvent> poll_received_frame() override {
    if (heard_.empty()) return std::nullopt;
    FrameEvent e = heard_.front();
    heard_.pop_front();
    return e;
  }
  std::optional<ModemEvent> poll_status_event() override { return std::nullopt; }
  link::ax25::FrameTransmitResult try_transmit_frame(PacketView frame) override {
    if (keyed_) return link::ax25::FrameTransmitResult::busy;
    keyed_.emplace(frame.data, frame.data + frame.size);
    return link::ax25::FrameTransmitResult::accepted;
  }
  void service() override {
    if (!keyed_) return;
    sent.push_back(std::move(*keyed_));
    keyed_.reset();
  }
  bool channel_busy() const override { return false; }
  bool transmit_complete() const override { return !keyed_.has_value(); }
  link::ax25::FrameLinkCapabilities capabilities() const override {
    link::ax25::FrameLinkCapabilities c;
    c.reports_transmit_complete = true;
    c.link_channel_access = true;
    return c;
  }
  link::ax25::FrameLinkRuntimeStats runtime_stats() const override { return {}; }

  void hear(const std::uint8_t* bytes, std::size_t n, bool good) {
    FrameEvent e;
    e.kind = FrameEvent::kFrame;
    e.fcs_ok = good;
    e.ax25_ok = good;
    e.frame.length = static_cast<std::uint16_t>(std::min(n, e.frame.bytes.size()));
    std::copy_n(bytes, e.frame.length, e.frame.bytes.begin());
    e.raw_length = e.frame.length;
    e.sequence = ++sequence_;
    if (heard_.size() < 64) heard_.push_back(e);
  }

  std::deque<std::vector<std::uint8_t>> sent;

 private:
  std::optional<std::vector<std::uint8_t>> keyed_;
  std::deque<FrameEvent> heard_;
  std::uint64_t sequence_ = 0;
};

void ax25_intake_check(bool ok) {
  if (!ok) std::abort();
}

void ax25_intake_bounds(const Ax25TandrelEndpoint& endpoint) {
  const Ax25AirTableSizes s = endpoint.air_table_sizes();
  ax25_intake_check(s.monitor_events <= 256);
  ax25_intake_check(s.inbound_messages <= 128);
  ax25_intake_check(s.reassemblies <= 128);
  ax25_intake_check(s.pending_acks <= 256);
  ax25_intake_check(s.duplicate_memory <= 512);
  ax25_intake_check(s.heard_observations <= 128);
  ax25_intake_check(s.delivery_events <= 256);
  ax25_intake_check(s.return_routes <= 512);
}

constexpr const char* kAx25IntakeLocal = "Q9ABC-7";
constexpr const char* kAx25IntakePeer = "K1ABC";

Ax25EndpointConfig ax25_intake_config(const std::string& call, std::uint64_t seed) {
  Ax25EndpointConfig c;
  c.source_address = call;
  c.random_seed = seed;
  c.channel_access = false;
  c.transfer_store = std::make_shared<MemoryAx25TransferStore>(1u << 18, 8);
  c.subscribed_groups = {"#club"};
  c.application_relay = true;
  c.relay_refusals = true;
  c.automatic_signal_reports = true;
  c.max_file_bytes = 1u << 16;
  return c;
}

// A station: its endpoint and the owner's side of it, which answers what
// the endpoint hands up as the engine would.
struct Ax25IntakeStation {
  Ax25IntakeLink link;
  std::unique_ptr<Ax25TandrelEndpoint> endpoint;
  std::uint64_t last_request = 0;
  std::uint16_t letters = 0;

  Ax25IntakeStation(const std::string& call, std::uint64_t seed)
      : endpoint(std::make_unique<Ax25TandrelEndpoint>(link, ax25_intake_config(call, seed))) {}

  void drain() {
    Ax25TandrelEndpoint& e = *endpoint;
    for (int n = 0; n < 512; ++n) {
      bool any = false;
      MonitorEvent monitor;
      any |= e.poll_monitor_event(monitor);
      InboundMessage inbound;
      any |= e.poll_inbound_message(inbound);
      any |= keldrin::fuzz::ax25_traffic_poll(e, last_request);
      Ax25ChatOnAir on_air;
      any |= e.poll_chat_on_air(on_air);
      Ax25HeardObservation heard;
      any |= e.poll_heard_observation(heard);
      Ax25StationActionEvent action;
      if (e.poll_station_action_event(action)) {
        any = true;
        if (action.type == Ax25StationActionEvent::Type::request_received) answer_action(action);
      }
      if (!any) break;
    }
    (void)e.take_capability_record_observations();
    (void)e.take_route_refusal(last_request);
  }

  void answer_action(const Ax25StationActionEvent& asked) {
    Ax25StationActionResponse r;
    r.station = asked.station;
    r.action = asked.action;
    r.status = (asked.message_id & 3u) == 0 ? Tdn2ActionStatus::denied : Tdn2ActionStatus::accepted;
    r.session_id = asked.session_id;
    r.message_id = asked.message_id;
    r.reference = asked.reference;
    const std::string text = "JO62QM";
    r.payload.assign(text.begin(), text.end());
    if (asked.action == Tdn2StationAction::mailbox_read || asked.action == Tdn2StationAction::mailbox_write) {
      r.mailbox = asked.mailbox.empty() ? "notes" : asked.mailbox;
    }
    (void)endpoint->submit_station_action_response(std::move(r));
  }

  // The owner's own traffic to `to`, its kind and options picked by `how`.
  void chat(const std::string& to, std::uint8_t how) {
    (void)endpoint->submit_outbound(keldrin::fuzz::ax25_traffic_chat(to, how));
  }
  void file(const std::string& to, std::uint8_t how) {
    (void)endpoint->submit_file_source(to, keldrin::fuzz::ax25_traffic_file(how),
                                       keldrin::fuzz::ax25_traffic_file_meta(how));
  }
  void mail(const std::string& own, const std::string& to, std::uint8_t how) {
    const ZvkMailCustodyRecord r = keldrin::fuzz::ax25_traffic_letter(own, to, how, ++letters);
    switch (how & 0x03) {
      case 0:
        (void)endpoint->park_mail(r);
        break;
      case 1:
        (void)endpoint->deposit_mail(r, lower_copy(to));
        break;
      case 2:
        (void)endpoint->send_mail_query(lower_copy(to));
        break;
      default:
        (void)endpoint->nudge_mail(r.message_id);
        break;
    }
  }
  void action(const std::string& to, std::uint8_t how) {
    (void)endpoint->submit_station_action(keldrin::fuzz::ax25_traffic_action(to, how));
  }
  void ask(const std::string& to, std::uint8_t how) {
    switch (how & 0x03) {
      case 0:
        (void)endpoint->request_capabilities(to);
        break;
      case 1:
        (void)endpoint->announce_capabilities(to);
        break;
      case 2:
        (void)endpoint->announce_presence("on the air");
        break;
      default: {
        ZvkReceipt receipt{1, lower_copy(to), "k1abc-29000000-1", 0x12345678,
                           keldrin::fuzz::kAx25TrafficMinute};
        (void)endpoint->submit_zvk_receipt(to, receipt);
        break;
      }
    }
  }
};

// The two stations and the channel between them.
class Ax25IntakeChannel {
 public:
  Ax25IntakeStation local{kAx25IntakeLocal, 7};
  Ax25IntakeStation peer{kAx25IntakePeer, 11};
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  bool peer_heard = true;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> corrupt_next;

  // Serves both for `span` of channel time, moving frames between them.
  void run(std::chrono::milliseconds span, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto end = now + span;
    do {
      local.endpoint->service_at(now);
      peer.endpoint->service_at(now);
      carry(local.link, peer.link, true);
      carry(peer.link, local.link, peer_heard);
      local.drain();
      peer.drain();
      ax25_intake_bounds(*local.endpoint);
      now += step;
    } while (now < end);
  }

 private:
  void carry(Ax25IntakeLink& from, Ax25IntakeLink& to, bool heard) {
    while (!from.sent.empty()) {
      std::vector<std::uint8_t> frame = std::move(from.sent.front());
      from.sent.pop_front();
      if (!heard) continue;
      if (&to == &local.link && corrupt_next && !frame.empty()) {
        frame[corrupt_next->first % frame.size()] ^= corrupt_next->second;
        corrupt_next.reset();
      }
      to.hear(frame.data(), frame.size(), true);
    }
  }
};

}  // namespace

// Input: a series of steps, each led by one byte.
//   0x00..0x7F  a frame of that many bytes, heard by the endpoint;
//   0x80..0xBF  a frame of ((lead & 0x3F) << 8 | next byte) bytes;
//   0xC0        the next frame arrives with a failed check, as captured;
//   0xC1..0xC5  the endpoint sends (chat, file, mail, question, action),
//               the next byte choosing how;
//   0xC6..0xCA  the peer sends the same to the endpoint;
//   0xCB        the endpoint stops (or starts again) hearing the peer;
//   0xCC        the next frame from the peer has byte a ^= b (two bytes);
//   0xCD        the endpoint cancels its latest request;
//   0xFD..0xFF  time runs on by 5 minutes, 30 s or 700 ms.
// Other lead bytes are skipped. Between steps the channel runs 200 ms.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Ax25IntakeChannel channel;
  channel.run(std::chrono::milliseconds(50));
  bool failed_check = false;
  keldrin::fuzz::FuzzSteps steps(data, size);
  while (steps.more()) {
    const std::uint8_t lead = steps.next();
    if (lead < 0xC0) {
      const std::span<const std::uint8_t> bytes = steps.chunk(lead);
      PacketBuffer frame;
      frame.length = static_cast<std::uint16_t>(std::min(bytes.size(), frame.bytes.size()));
      std::copy_n(bytes.data(), frame.length, frame.bytes.begin());
      if (!failed_check) keldrin::fuzz::endpoint_reseal(frame, true);
      channel.local.link.hear(frame.bytes.data(), frame.length, !failed_check);
      failed_check = false;
    } else if (lead == 0xC0) {
      failed_check = true;
      continue;
    } else if (lead <= 0xCA) {
      const bool by_local = lead <= 0xC5;
      Ax25IntakeStation& s = by_local ? channel.local : channel.peer;
      const std::string own = by_local ? kAx25IntakeLocal : kAx25IntakePeer;
      const std::string to = by_local ? kAx25IntakePeer : kAx25IntakeLocal;
      const std::uint8_t how = steps.next();
      switch ((lead - 0xC1) % 5) {
        case 0:
          s.chat(to, how);
          break;
        case 1:
          s.file(to, how);
          break;
        case 2:
          s.mail(own, to, how);
          break;
        case 3:
          s.ask(to, how);
          break;
        default:
          s.action(to, how);
          break;
      }
    } else if (lead == 0xCB) {
      channel.peer_heard = !channel.peer_heard;
    } else if (lead == 0xCC) {
      const std::uint8_t offset = steps.next();
      channel.corrupt_next = std::make_pair(offset, steps.next());
    } else if (lead == 0xCD) {
      (void)channel.local.endpoint->cancel_request(channel.local.last_request);
    } else if (lead >= 0xFD) {
      channel.now += keldrin::fuzz::fuzz_steps_tick(lead);
    }
    channel.run(std::chrono::milliseconds(200));
  }
  keldrin::fuzz::ax25_traffic_run_out(channel);
  return 0;
}
