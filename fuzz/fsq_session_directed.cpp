// The FSQ protocol session, and the multi-slot session the engine runs on
// top of such sessions, fed the same directed text as the frame endpoint
// hands it up: fuzzed senders (relayed ones among them), destinations,
// triggers (the directed commands), the receiver's verdict and sender checks,
// and bodies (capability tokens, mailbox and file requests, relayed mail),
// with time passing, the channel busy or free, own messages queued (and
// remembered for repeat requests), cancelled and sent elsewhere, and
// transmissions ending every way; the channel laid out again, stations seen
// by callsign only, monitor lines, and the settings' switches turned. The
// automatic answers' switches come from the input too, so the refusals
// behind each switch run as well.
//
// Checked: the conversation and heard lists stay within their bounds (every
// eighth step and after the last: copying the snapshots every step was most
// of a run's time); the snapshot revision never goes back; what the session transmits is a frame
// of bounded length, and only after it prepared to; the multi-slot session
// names only slots and heads it has.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/fsq_protocol_session.h"
#include "core/fsq/multi_channel_session.h"
#include "core/services/repeat_memory.h"

namespace {

using namespace tandrel;

std::string session_pick(FuzzedDataProvider& in, std::initializer_list<const char*> pool,
                         std::size_t random_max) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, pool.size());
  if (n == pool.size()) return in.ConsumeRandomLengthString(random_max);
  return *(pool.begin() + n);
}

std::string session_body(FuzzedDataProvider& in) {
  std::string body =
      session_pick(in,
                   {"", "hello there", "snr=?", "k1abc]net at 20z", "zvkm1:aaaabbbcccd",
                    "Keldrin 1.1.0 #aibakhyaa4", "[notes]see you", "{15}repeat this", "ZVK-LIBRARY-LIST/1",
                    "w2xyz k1abc]relay me", "k9rly hello via you", "w2xyz?", "30 say it later", "#club snr?"},
                   48);
  if (in.ConsumeBool()) body += in.ConsumeRandomLengthString(64);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FsqSessionOptions options;
  options.station = "n0call";
  options.enabled = true;
  options.max_messages = 16;
  options.idle_interval_s = in.ConsumeIntegralInRange<int>(0, 120);
  options.seed = 1 + in.ConsumeIntegral<std::uint8_t>();
  WallTime wall{std::chrono::seconds(1'800'000'000)};
  FsqProtocolSession session(options, [&wall] { return wall; });
  MultiChannelSessionOptions multi_options;
  multi_options.station = options.station;
  multi_options.max_messages = options.max_messages;
  multi_options.seed = options.seed;
  multi_options.slots = {Slot{0, 1350.0, false}, Slot{1, 1500.0, true}};
  multi_options.capability_token = "#aibakhyaa4";
  const std::uint16_t switches = in.ConsumeIntegral<std::uint16_t>();
  AutoReplyOptions& answers = multi_options.auto_reply;
  answers.relay_enabled = (switches & 0x0001) == 0;
  answers.answer_relayed = (switches & 0x0002) == 0;
  answers.answer_heard_list = (switches & 0x0004) == 0;
  answers.answer_software = (switches & 0x0008) == 0;
  answers.send_relay_refusals = (switches & 0x0010) != 0;
  answers.acknowledge_alert = (switches & 0x0020) != 0;
  answers.say_heard_list_not_shared = (switches & 0x0040) != 0;
  answers.mailbox = (switches & 0x0080) == 0;
  answers.answer_group_signal_reports = (switches & 0x0100) == 0;
  answers.echo.enabled = (switches & 0x0200) == 0;
  answers.echo.station_interval_s = 30;
  answers.echo.duplicate_window_s = 120;
  answers.echo.max_text_bytes = 200;
  if ((switches & 0x0400) != 0) answers.qth = "JO62QM";
  if ((switches & 0x0800) != 0) answers.qtc = "net tonight at 20z";
  answers.answer_spacing_s = (switches & 0x1000) != 0 ? 0 : 10;
  MultiChannelSession multi(multi_options, [&wall] { return wall; });
  auto now = ProtocolSession::TimePoint{} + std::chrono::hours(1);
  std::uint64_t revision = session.snapshot_revision();
  bool prepared = false;
  std::string last_id;
  // A repeat memory of its own per input.
  const auto repeats = std::make_shared<SharedRepeatMemory>();
  for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    const bool check_snapshots = step % 8 == 7 || step == 199;
    const auto dt = std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 30000));
    now += dt;
    wall += dt;
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
      case 0:
        session.tick(now);
        multi.tick(now);
        break;
      case 1:
        session.notify_transmit_complete(now);
        if (const auto slot = multi.transmitting_slot()) multi.notify_transmit_complete(*slot, now);
        break;
      case 2:
        if (in.ConsumeBool()) {
          session.notify_transmit_refused(now);
          if (const auto slot = multi.transmitting_slot()) multi.notify_transmit_refused(*slot, now);
        } else {
          session.abort_transmission(now);
          multi.emergency_stop(now);
        }
        break;
      case 3: {
        const ChannelObservation seen{in.ConsumeBool(), in.ConsumeFloatingPointInRange<double>(-20.0, 30.0),
                                      now};
        session.observe_channel(seen);
        multi.observe_channel(in.ConsumeIntegralInRange<std::uint64_t>(0, 2), seen);
        break;
      }
      case 4: {
        SendRequest r;
        r.destination = session_pick(in, {"k1abc", "w2xyz", "allcall", "#club"}, 12);
        r.text = in.ConsumeRandomLengthString(80);
        r.command = static_cast<DirectedCommand>(in.ConsumeIntegralInRange<int>(0, 3));
        r.automatic = in.ConsumeBool();
        (void)session.enqueue(r);
        last_id = multi.enqueue(r);
        // What the station sends, a repeat request can ask for again.
        const std::lock_guard lock(repeats->mutex);
        repeats->memory.note_transmitted(r.destination.value_or(""), r.text, now, "", 0, RepeatSource::fsq);
        break;
      }
      case 5: {
        // The engine lays the channel out again: one, two or three slots, a
        // head on each, wide heads among them.
        MultiChannelSession::Reshape r;
        const int slots = in.ConsumeIntegralInRange<int>(1, 3);
        for (int i = 0; i < slots; ++i) {
          r.slots.push_back(Slot{i, 1200.0 + 300.0 * i, i == slots / 2});
          ReceiveHead head;
          head.slot = i;
          head.center_hz = 1200.0 + 300.0 * i;
          head.speed = static_cast<Speed>(in.ConsumeIntegralInRange<int>(0, 3));
          head.lanes = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
          r.heads.push_back(head);
        }
        r.whole_channel_wait = in.ConsumeBool();
        r.capability_token = in.ConsumeBool() ? "#aibakhyaa4" : "";
        r.software = "Keldrin 1.1.0";
        (void)multi.reshape(std::move(r), now);
        (void)multi.reshape_blocker(now);
        break;
      }
      case 6: {
        // Stations seen by callsign only, raw receive text, monitor lines.
        const std::string call = session_pick(in, {"k1abc", "W2XYZ", "k9rly"}, 12);
        const bool crc = in.ConsumeBool();
        session.note_overheard(call, crc, now);
        multi.note_overheard(
            in.ConsumeIntegralInRange<std::uint64_t>(0, 2), call + ":" + session_body(in), crc, now,
            in.ConsumeBool() ? std::optional<double>(in.ConsumeFloatingPointInRange<double>(-20, 30))
                             : std::nullopt,
            in.ConsumeBool());
        transport::MonitorEvent e;
        e.kind = in.ConsumeIntegralInRange<std::uint32_t>(0, 4);
        e.source = call;
        e.text = session_body(in);
        session.ingest_monitor(e, now);
        multi.ingest_monitor(in.ConsumeIntegralInRange<std::uint64_t>(0, 2), e, now);
        break;
      }
      case 7:
        // The operator takes back, or sends elsewhere, what it queued.
        if (!last_id.empty()) {
          if (in.ConsumeBool()) {
            (void)session.cancel(last_id);
            (void)multi.cancel(last_id);
          } else {
            (void)multi.retarget_reply(
                last_id, in.ConsumeBool()
                             ? std::optional<std::uint64_t>(in.ConsumeIntegralInRange<std::uint64_t>(0, 2))
                             : std::nullopt);
          }
        }
        break;
      case 8: {
        // The switches the station's settings turn.
        const std::uint8_t which = in.ConsumeIntegral<std::uint8_t>();
        const bool on = (which & 0x80) != 0;
        switch (which % 8) {
          case 0:
            multi.set_relay_enabled(on);
            break;
          case 1:
            multi.set_answer_relayed(on);
            break;
          case 2:
            multi.set_net_quiet(on);
            break;
          case 3:
            multi.set_shared_repeat_memory(on ? repeats : nullptr, [](std::string_view text) {
              return text.size() > 60 ? RepeatFit::TooLong : RepeatFit::Fits;
            });
            break;
          case 4:
            (void)multi.send_presence_now(on);
            break;
          case 5:
            if (on) {
              multi.set_mailbox_entry("notes", session_body(in));
            } else {
              multi.erase_mailbox_entry("notes");
            }
            break;
          case 6:
            multi.announce_capability_change(on ? "files" : "");
            break;
          default: {
            // A head rebuilt keeps what the old one heard.
            FsqProtocolSession rebuilt(options, [&wall] { return wall; });
            rebuilt.adopt_heard(session);
            session.adopt_heard(rebuilt);
            session.note_calibrated_snr(in.ConsumeFloatingPointInRange<double>(-20, 30), on);
            break;
          }
        }
        break;
      }
      default: {
        transport::InboundMessage m;
        m.source = session_pick(in, {"k1abc", "W2XYZ", "ea8/n0call", "k9rly"}, 16);
        m.destination = session_pick(in, {"n0call", "allcall", "#club", "cqcqcq", "k1abc"}, 12);
        const std::string body = session_body(in);
        m.payload.assign(body.begin(), body.end());
        transport::FsqMessageMetadata meta;
        static constexpr char kTriggers[] = " ?*+;!~#$@&^%|><[";
        meta.trigger = kTriggers[in.ConsumeIntegralInRange<std::size_t>(0, sizeof(kTriggers) - 2)];
        meta.header_class = in.ConsumeIntegralInRange<std::uint8_t>(1, 3);
        // The receiver's verdict and checks, so the answers behind a valid
        // sender check (relays, echoes, mailbox writes, reports) are reached.
        const std::uint8_t checks = in.ConsumeIntegral<std::uint8_t>();
        meta.verdict = (checks & 0x03) == 0 ? 2 : 3;
        meta.callsign_crc_valid = (checks & 0x04) != 0;
        meta.sender_crc_present = meta.callsign_crc_valid;
        meta.sender_crc_encoding_valid = meta.callsign_crc_valid;
        meta.crc16_state = (checks & 0x08) != 0 ? 2 : 0;
        meta.crc16_verified = meta.crc16_state == 2 && (checks & 0x10) != 0;
        m.metadata = meta;
        m.message_type = transport::fsq_legacy::message_type_for_trigger(meta.trigger);
        if (in.ConsumeBool()) {
          session.note_heard(m, now);
        }
        session.ingest(m, now);
        // Head 2 does not exist: the call must do nothing.
        multi.ingest(in.ConsumeIntegralInRange<std::uint64_t>(0, 2), m, now);
        break;
      }
    }
    std::size_t actions = 0;
    while (auto a = session.poll_action()) {
      if (++actions > 10000) __builtin_trap();  // every step publishes a bounded number
      if (a->type == ProtocolActionType::Prepare) prepared = true;
      if (a->type == ProtocolActionType::Transmit) {
        if (!prepared || a->frame.text.size() > 8192) __builtin_trap();
      }
    }
    std::size_t multi_actions = 0;
    while (auto a = multi.poll_action()) {
      if (++multi_actions > 10000 || a->slot >= multi.slot_count()) __builtin_trap();
      if (a->action.type == ProtocolActionType::Transmit && a->action.frame.text.size() > 8192)
        __builtin_trap();
    }
    const std::uint64_t revision_now = session.snapshot_revision();
    if (revision_now < revision) __builtin_trap();
    revision = revision_now;
    if (!check_snapshots && in.remaining_bytes() > 0) continue;
    const MultiChannelSnapshot multi_snap = multi.snapshot();
    if (multi_snap.slot_busy.size() != multi.slot_count()) __builtin_trap();
    if (multi_snap.transmitting_slot && *multi_snap.transmitting_slot >= multi.slot_count()) __builtin_trap();
    for (const auto& r : multi_snap.receptions) {
      if (r.head >= multi.head_count() || r.slot >= multi.slot_count()) __builtin_trap();
    }
    if (multi_snap.messages.size() >
        static_cast<std::size_t>(options.max_messages) * (multi.head_count() + 1) + 256) {
      __builtin_trap();
    }
    const SessionSnapshot snap = session.snapshot();
    if (static_cast<std::int64_t>(snap.messages.size()) > options.max_messages) __builtin_trap();
    if (snap.heard.size() > 4096) __builtin_trap();
  }
  return 0;
}
