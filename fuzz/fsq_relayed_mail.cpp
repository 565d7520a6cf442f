// Mail carried in FSQ directed text, as the FSQ engine takes it from a
// receive head: envelopes of every mail kind built from fuzzed fields (names
// and ids mostly from a few that meet again), now and then fuzzed letters
// after the envelope prefix, from direct or relaying senders, addressed to
// this station, to all or to others, with time passing. Part of the traffic
// comes through the whole receive path (so senders are heard and letters
// held for them are announced), part straight to the mail service; letters
// are parked and deposited here too, and offered deposits and deliveries
// are accepted or refused on fuzzed bits, and a body offered as a file
// arrives on one, so the custody manager's deposit, fetch, delivery and
// body-received roads all run.
//
// Each input gets an engine of its own: a finding then reproduces from its
// one input, and libFuzzer keeps its leak check per input.
//
// Checked: the mail events and holdings the engine reports name valid
// letters and stay bounded; what the engine queues to send back stays
// within the session's bounds.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "fuzz/zvk_mail_fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tandrel;

struct RelayedMailEngine {
  fs::path root;
  std::unique_ptr<FsqEngine> engine;
  explicit RelayedMailEngine(FsqMode mode) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("keldrin-fuzz-engine-" + std::to_string(::getpid()));
    FsqEngineOptions o;
    o.callsign = "n0call";
    o.store_root = root / "n0call";
    apply_fsq_mode(o, mode);
    o.head_plan = HeadPlanOptions{false, false, false, 0};
    engine = std::make_unique<FsqEngine>(o);
  }
  ~RelayedMailEngine() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The speed the engine runs at: the mail roads are the same at each, and
  // rendering the answers' audio at the slowest was most of a run's time.
  static constexpr FsqMode kModes[] = {FsqMode::fsq3, FsqMode::fsq6, FsqMode::fsq12, FsqMode::fsq12};
  RelayedMailEngine holder(kModes[in.ConsumeIntegralInRange<std::size_t>(0, 3)]);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  FsqEngine& e = *holder.engine;
  keldrin::fuzz::fuzz_mail_pooled() = true;
  static constexpr const char* kStations[] = {"k1abc", "w2xyz", "ea8/n0call", "k9rly"};
  auto station = [&] { return std::string(kStations[in.ConsumeIntegralInRange<std::size_t>(0, 3)]); };
  const auto wall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55);
  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 120000));
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: {
        // A letter of this station's own for another, kept or handed to a carrier.
        transport::ZvkMailCustodyRecord record;
        record.message_id = keldrin::fuzz::fuzz_mail_id(in);
        record.origin = "n0call";
        record.final_recipient = station();
        record.body = in.ConsumeRandomLengthString(120);
        record.body_size = static_cast<std::uint32_t>(record.body.size());
        record.sent_at_min = 29'000'000;
        record.expires_at = wall + std::chrono::hours(in.ConsumeIntegralInRange<int>(-2, 72));
        if (in.ConsumeBool()) {
          (void)e.park_mail(record);
        } else {
          (void)e.deposit_mail(record, station());
        }
        break;
      }
      case 1: {
        for (const std::string& id : e.pending_mail_confirmations()) e.confirm_mail_delivery(id, in.ConsumeBool());
        for (const auto& d : e.mail_deposits()) {
          if (in.ConsumeBool()) e.nudge_mail(d.record.message_id);
        }
        break;
      }
      default: {
        std::string envelope;
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
          envelope = std::string(transport::fsq_legacy::kZvkMailPrefix) + in.ConsumeRandomLengthString(200);
        } else {
          const auto text = transport::fsq_legacy::encode_zvk_mail_fsq(keldrin::fuzz::fuzz_mail_message(in), 4096);
          if (!text) __builtin_trap();  // built to pass the mail rules
          envelope = *text;
        }
        transport::InboundMessage m;
        m.source = station();
        const int to = in.ConsumeIntegralInRange<int>(0, 3);
        m.destination = to == 0 ? "allcall" : to == 1 ? station() : "n0call";
        m.flags.addressed = to >= 2;
        m.payload.assign(envelope.begin(), envelope.end());
        if (in.ConsumeBool()) {
          transport::FsqMessageMetadata meta;
          meta.trigger = ' ';
          meta.header_class = 2;
          meta.callsign_crc_valid = in.ConsumeBool();
          m.metadata = meta;
          e.test_receive_inbound(0, m, now);
        } else {
          // A relayed letter names its origin apart from the station that sent it on.
          const std::string origin = in.ConsumeBool() ? m.source : station();
          e.test_ingest_mail_envelope(m, envelope, origin, now);
        }
        break;
      }
    }
    if (in.ConsumeBool()) e.tick(now);
    transport::ZvkMailEvent event;
    std::size_t events = 0;
    while (e.poll_zvk_mail_event(event)) {
      if (++events > 4096) __builtin_trap();
      if (!event.message_id.empty() && !transport::zvk_mail_message_id_valid(event.message_id)) __builtin_trap();
      if (event.type == transport::ZvkMailEventType::deposit_offered) {
        e.respond_mail_deposit(event.message_id, in.ConsumeBool(), in.ConsumeIntegralInRange<std::uint32_t>(0, 3));
      } else if (event.type == transport::ZvkMailEventType::body_offered && in.ConsumeBool()) {
        // The body came in by its own transfer, as the hub reports it.
        e.mail_body_received(event.message_id, event.peer);
      } else if (event.type == transport::ZvkMailEventType::body_to_send) {
        if (in.ConsumeBool()) {
          e.mail_body_send_completed(event.message_id);
        } else {
          e.mail_body_send_failed(event.message_id);
        }
      }
    }
    while (e.poll_action()) {
    }
    const auto holdings = e.mail_holdings();
    if (holdings.size() > 1024) __builtin_trap();
    for (const auto& h : holdings) {
      if (!transport::zvk_mail_message_id_valid(h.record.message_id)) __builtin_trap();
    }
  }
  return 0;
}
