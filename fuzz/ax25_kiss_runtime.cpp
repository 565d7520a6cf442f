// A TNC's byte stream, in any split, into the KISS runtime of one station
// whose TNC also carries a real peer station's frames: what the peer sends
// and answers reaches the station's session (its automatic answers, echoes,
// group answers, mail and files) through the same feed_kiss_bytes the TCP,
// serial and Bluetooth clients call. The link going away and coming back,
// a write that fails, an emergency stop and an inhibited transmitter come
// between the bytes as the input says.
//
// Each input gets both runtimes, their stores and a time of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/kiss.h"
#include "core/ax25/memory_file_store.h"
#include "core/ax25/memory_mailbox_store.h"
#include "core/runtimes/ax25_kiss_runtime.h"
#include "core/services/repeat_memory.h"
#include "core/services/zvk_receipt_protocol.h"
#include "fuzz/ax25_traffic_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::transport;
using namespace tandrel::transport::ax25;
using link::ax25::KissBuffer;
using link::ax25::KissConnectionState;

constexpr const char* kKissRuntimeLocal = "Q9ABC-7";
constexpr const char* kKissRuntimePeer = "K1ABC";

Ax25KissRuntimeOptions kiss_runtime_options(const std::string& call, std::uint64_t seed) {
  Ax25KissRuntimeOptions o;
  o.max_queued_events = 64;
  o.endpoint.source_address = call;
  o.endpoint.random_seed = seed;
  o.endpoint.channel_access = false;
  o.endpoint.transfer_store = std::make_shared<MemoryAx25TransferStore>(1u << 18, 8);
  o.endpoint.subscribed_groups = {"#club"};
  o.endpoint.application_relay = true;
  o.endpoint.max_file_bytes = 1u << 16;
  o.station_action_profile.qth = "JO62QM";
  o.station_action_profile.qtc = "net tonight";
  o.station_action_profile.software = "fuzz 1";
  o.station_actions.answer_interval_s = 0;
  o.station_actions.delayed_repeat_s = 2;
  return o;
}

struct KissRuntimeStation {
  Ax25KissRuntime runtime;
  MemoryAx25MailboxStore mailbox{Ax25MailboxLimits{}};
  std::optional<std::uint64_t> in_flight;
  bool fail_next = false;
  std::uint64_t last_request = 0;
  std::uint16_t letters = 0;

  KissRuntimeStation(const std::string& call, std::uint64_t seed,
                     const std::shared_ptr<SharedRepeatMemory>& repeats)
      : runtime(kiss_runtime_options(call, seed)) {
    runtime.session().set_mailbox_store(&mailbox);
    runtime.session().set_shared_repeat_memory(repeats);
  }

  void drain(std::chrono::steady_clock::time_point now) {
    Ax25ApplicationSession& s = runtime.session();
    s.drain_events(now);
    for (int n = 0; n < 256; ++n) {
      bool any = false;
      if (auto e = s.poll_event()) any = true;
      any |= keldrin::fuzz::ax25_traffic_poll(s, last_request);
      Ax25StationActionEvent action;
      any |= s.poll_station_action_event(action);
      Ax25AutomaticAnswer answer;
      any |= s.poll_automatic_answer(answer);
      std::string echo;
      any |= s.poll_echo_sent(echo);
      StationActionAttention attention;
      any |= s.poll_station_action_attention(attention);
      if (!any) break;
    }
    (void)s.take_capability_record_observations();
    (void)s.take_route_refusal(last_request);
  }

  // The TNC takes the next frame, or reports it lost; its bytes, when
  // written, go to `out`.
  void write(std::vector<std::uint8_t>& out) {
    KissBuffer frame;
    std::uint64_t token = 0;
    if (!runtime.begin_kiss_output(frame, token)) return;
    if (fail_next) {
      fail_next = false;
      runtime.fail_kiss_output(token, link::ax25::KissLinkFailure::unspecified);
      return;
    }
    runtime.confirm_kiss_output(token);
    out.insert(out.end(), frame.bytes.begin(), frame.bytes.begin() + frame.length);
  }

  // What the owner does besides sending: its letters' lives, its files,
  // and the settings that hold or bound the automatic traffic.
  void owner(std::uint8_t how, std::chrono::steady_clock::time_point now) {
    Ax25ApplicationSession& s = runtime.session();
    const std::string letter =
        make_zvk_mail_message_id("q9abc-7", keldrin::fuzz::kAx25TrafficMinute, letters);
    const bool on = (how & 0x10) != 0;
    switch (how & 0x0F) {
      case 0:
        (void)s.park_mail(
            keldrin::fuzz::ax25_traffic_letter(kKissRuntimeLocal, kKissRuntimePeer, how, ++letters));
        break;
      case 1:
        (void)s.nudge_mail(letter);
        (void)s.nudge_mail_result(letter, static_cast<ZvkMailNudgeBy>(how >> 5 & 0x03));
        break;
      case 2:
        (void)(on ? s.cancel_mail(letter) : s.stop_mail(letter));
        break;
      case 3:
        s.mail_body_transfer_started(letter);
        if (on)
          s.mail_body_send_completed(letter);
        else
          s.mail_body_send_failed(letter);
        break;
      case 4:
        s.mail_body_received(letter, "k1abc");
        s.mail_body_transfer_failed(letter);
        break;
      case 5:
        s.seed_mail_announce("k1abc", std::chrono::system_clock::time_point{} + std::chrono::hours(480000));
        s.seed_mail_receipt(letter, std::chrono::system_clock::time_point{} + std::chrono::hours(480000));
        break;
      case 6:
        (void)s.mail_holdings();
        (void)s.mail_deposits();
        (void)s.mail_held_by_file_exchange();
        (void)s.pending_mail_confirmations();
        break;
      case 7:
        (void)(on ? s.pause_file(last_request) : s.resume_file(last_request));
        break;
      case 8:
        if (on)
          s.abandon_zvk_files();
        else
          s.stop_outgoing_zvk_files(now, ZvkFileSenderFailureReason::offer_refused);
        break;
      case 9:
        s.set_automatic_traffic_held(on);
        break;
      case 10:
        s.set_automatic_transmissions_blocked(on);
        break;
      case 11:
        s.set_automatic_traffic_bounds(on);
        s.set_automatic_frame_overhead(std::chrono::milliseconds(how));
        break;
      case 12:
        s.set_shared_files_available(on ? std::function<bool(std::string_view)>(
                                              [](std::string_view name) { return name.size() % 2 == 0; })
                                        : std::function<bool(std::string_view)>());
        break;
      case 13: {
        StationActionPolicy policy = kiss_runtime_options("", 0).station_actions;
        policy.enabled = on;
        policy.answer_repeat = (how & 0x20) != 0;
        s.set_station_action_policy(policy);
        break;
      }
      case 14:
        s.discard_queued_transmissions();
        s.abandon_keyed_frame(Ax25FailureReason::none, "given up");
        break;
      default: {
        ZvkReceipt receipt{1, "k1abc", "k1abc-29000000-1", 0x12345678, keldrin::fuzz::kAx25TrafficMinute};
        (void)s.submit_zvk_receipt("K1ABC", receipt);
        break;
      }
    }
  }

  void send(const std::string& to, std::uint8_t kind, std::uint8_t how) {
    Ax25ApplicationSession& s = runtime.session();
    switch (kind % 5) {
      case 0:
        (void)s.submit_outbound(keldrin::fuzz::ax25_traffic_chat(to, how));
        break;
      case 1:
        (void)s.submit_station_action(keldrin::fuzz::ax25_traffic_action(to, how));
        break;
      case 2:
        if ((how & 1) != 0) {
          (void)s.announce_presence("on the air");
        } else {
          bool direct = false;
          (void)s.request_capabilities(to, &direct);
        }
        break;
      case 3:
        (void)s.submit_file_source(to, keldrin::fuzz::ax25_traffic_file(how),
                                   keldrin::fuzz::ax25_traffic_file_meta(how));
        break;
      default: {
        const std::string own = lower_copy(to) == "k1abc" ? kKissRuntimeLocal : kKissRuntimePeer;
        const ZvkMailCustodyRecord r = keldrin::fuzz::ax25_traffic_letter(own, to, how, ++letters);
        if ((how & 1) != 0) {
          (void)s.deposit_mail(r, lower_copy(to));
        } else {
          (void)s.send_mail_query(lower_copy(to));
        }
        break;
      }
    }
  }
};

class KissRuntimePair {
 public:
  std::shared_ptr<SharedRepeatMemory> repeats = std::make_shared<SharedRepeatMemory>();
  KissRuntimeStation local{kKissRuntimeLocal, 7, repeats};
  KissRuntimeStation peer{kKissRuntimePeer, 11, repeats};
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  bool peer_heard = true;

  KissRuntimePair() {
    local.runtime.set_connection_state(KissConnectionState::connected, now);
    peer.runtime.set_connection_state(KissConnectionState::connected, now);
  }

  void run(std::chrono::milliseconds span, std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto end = now + span;
    do {
      local.runtime.tick(now);
      peer.runtime.tick(now);
      std::vector<std::uint8_t> to_peer, to_local;
      local.write(to_peer);
      peer.write(to_local);
      if (!to_peer.empty()) peer.runtime.feed_kiss_bytes(to_peer);
      if (!to_local.empty() && peer_heard) local.runtime.feed_kiss_bytes(to_local);
      local.drain(now);
      peer.drain(now);
      now += step;
    } while (now < end);
  }
};

}  // namespace

// Input: steps, each led by one byte.
//   0x00..0x7F  that many bytes from the TNC, fed as they come;
//   0x80..0xBF  ((lead & 0x3F) << 8 | next byte) bytes from the TNC;
//   0xC0..0xC4  the station sends (chat, action, question, file, mail),
//               the next byte choosing how; 0xC5..0xC9 the peer does;
//   0xCA        the link's state becomes the next byte's (mod 3);
//   0xCB        the transmitter is inhibited, or no longer;
//   0xCC        an emergency stop;
//   0xCD        the TNC reports the station's next write lost;
//   0xCE        the station stops (or starts again) hearing the peer;
//   0xCF        the station cancels its latest request;
//   0xD0        the owner acts on its letters, files or settings (next byte);
//   0xFD..0xFF  time runs on by 5 minutes, 30 s or 700 ms.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KissRuntimePair pair;
  pair.run(std::chrono::milliseconds(50));
  keldrin::fuzz::FuzzSteps steps(data, size);
  while (steps.more()) {
    const std::uint8_t lead = steps.next();
    if (lead < 0xC0) {
      pair.local.runtime.feed_kiss_bytes(steps.chunk(lead));
    } else if (lead <= 0xC9) {
      const bool by_local = lead <= 0xC4;
      KissRuntimeStation& s = by_local ? pair.local : pair.peer;
      s.send(by_local ? kKissRuntimePeer : kKissRuntimeLocal, static_cast<std::uint8_t>((lead - 0xC0) % 5),
             steps.next());
    } else if (lead == 0xCA) {
      pair.local.runtime.set_connection_state(static_cast<KissConnectionState>(steps.next() % 3), pair.now);
    } else if (lead == 0xCB) {
      pair.local.runtime.set_transmit_inhibited(!pair.local.runtime.transmit_inhibited());
    } else if (lead == 0xCC) {
      pair.local.runtime.emergency_stop(pair.now);
    } else if (lead == 0xCD) {
      pair.local.fail_next = true;
    } else if (lead == 0xCE) {
      pair.peer_heard = !pair.peer_heard;
    } else if (lead == 0xCF) {
      (void)pair.local.runtime.session().cancel_request(pair.local.last_request);
    } else if (lead == 0xD0) {
      pair.local.owner(steps.next(), pair.now);
    } else if (lead >= 0xFD) {
      pair.now += keldrin::fuzz::fuzz_steps_tick(lead);
    }
    pair.run(std::chrono::milliseconds(200));
  }
  keldrin::fuzz::ax25_traffic_run_out(pair);
  return 0;
}
