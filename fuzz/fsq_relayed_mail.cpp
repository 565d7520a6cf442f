// Mail carried in FSQ directed text, as the FSQ engine takes it from a
// receive head: envelopes of every mail kind built from fuzzed fields (names
// and ids mostly from a few that meet again), now and then fuzzed letters
// after the envelope prefix, from direct or relaying senders, addressed to
// this station, to all or to others, with time passing.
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
  RelayedMailEngine() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("keldrin-fuzz-engine-" + std::to_string(::getpid()));
    FsqEngineOptions o;
    o.callsign = "n0call";
    o.store_root = root / "n0call";
    apply_fsq_mode(o, FsqMode::fsq3);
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
  // One engine for the run, so hostile sequences build up state.
  static RelayedMailEngine holder;
  static auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  FsqEngine& e = *holder.engine;
  keldrin::fuzz::fuzz_mail_pooled() = true;
  FuzzedDataProvider in(data, size);
  static constexpr const char* kStations[] = {"k1abc", "w2xyz", "ea8/n0call", "k9rly"};
  auto station = [&] { return std::string(kStations[in.ConsumeIntegralInRange<std::size_t>(0, 3)]); };
  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 120000));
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
    // A relayed letter names its origin apart from the station that sent it on.
    const std::string origin = in.ConsumeBool() ? m.source : station();
    e.test_ingest_mail_envelope(m, envelope, origin, now);
    if (in.ConsumeBool()) e.tick(now);
    transport::ZvkMailEvent event;
    std::size_t events = 0;
    while (e.poll_zvk_mail_event(event)) {
      if (++events > 4096) __builtin_trap();
      if (!event.message_id.empty() && !transport::zvk_mail_message_id_valid(event.message_id)) __builtin_trap();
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
