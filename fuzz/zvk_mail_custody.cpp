// The custody mail engine fed mail as it arrives from other stations: every
// message kind, built from fuzzed fields that pass the mail rules (names and
// ids mostly from a few that meet again), to and from fuzzed stations, with
// time passing, the channel busy or free, stations heard, own letters parked
// and the host's answers to deposits, bodies and deliveries.
//
// Checked: what the engine sends is always valid mail that survives the
// wire; what it reports names valid letters; its queues and holdings stay
// within their bounds.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/services/zvk_mail_custody_manager.h"
#include "fuzz/zvk_mail_fuzz_support.h"

namespace {

using namespace tandrel::transport;

// Runs after each step and empties both queues. The ids it appends to offered and bodies outlive
// the call, so a later step can answer them through respond_deposit or the body calls.
void custody_drain(ZvkMailCustodyManager& m, std::vector<std::string>& offered, std::vector<std::string>& bodies) {
  std::size_t actions = 0;
  while (auto a = m.poll_action()) {
    // Nothing is handed back to the engine inside this loop, so the count measures what one step
    // left queued.
    if (++actions > ZvkMailCustodyManager::kMaxQueuedActions) __builtin_trap();
    if (!zvk_mail_message_valid(a->message)) __builtin_trap();
    const auto again = decode_zvk_mail(encode_zvk_mail(a->message));
    if (!again || !(*again == a->message)) __builtin_trap();
    if (a->station.empty()) __builtin_trap();
  }
  std::size_t events = 0;
  while (auto e = m.poll_event()) {
    if (++events > ZvkMailCustodyManager::kMaxQueuedEvents) __builtin_trap();
    // An event may carry no id; one that is present has to be well formed.
    if (!e->message_id.empty() && !zvk_mail_message_id_valid(e->message_id)) __builtin_trap();
    if (e->type == ZvkMailEventType::letter_received && e->body.size() > kZvkMailMaxBody) __builtin_trap();
    if (e->type == ZvkMailEventType::deposit_offered) offered.push_back(e->message_id);
    if (e->type == ZvkMailEventType::body_offered || e->type == ZvkMailEventType::body_to_send) {
      bodies.push_back(e->message_id);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Has to be set before the first fuzz_mail_id or fuzz_mail_callsign call. Without it ids would
  // hardly ever repeat, and duplicates and matching acknowledgements would go untried.
  keldrin::fuzz::fuzz_mail_pooled() = true;
  FuzzedDataProvider in(data, size);
  ZvkMailCustodyConfig config;
  config.station = "n0call";
  // Small enough for a script of at most 300 steps to fill; the holdings check after each step
  // compares against this same value.
  config.holding_capacity = 4;
  config.acknowledged_capacity = 4;
  config.accept_body_objects = in.ConsumeBool();
  config.honor_letter_expiry = in.ConsumeBool();
  config.serial_fetch = in.ConsumeBool();
  config.announce_on_accept = in.ConsumeBool();
  config.depositor_limit = in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
  // Adding 1 keeps the seed between 1 and 256, never zero.
  config.seed = 1 + in.ConsumeIntegral<std::uint8_t>();
  ZvkMailCustodyManager m(config);
  auto now = ZvkSteadyTime{} + std::chrono::hours(3);
  auto wall = ZvkWallTime{} + std::chrono::hours(24 * 365 * 55);
  std::vector<std::string> offered, bodies;
  static constexpr const char* kStations[] = {"k1abc", "w2xyz", "ea8/n0call", "n0call"};
  auto station = [&] { return std::string(kStations[in.ConsumeIntegralInRange<std::size_t>(0, 3)]); };
  // Stops once the input is spent, because the provider then returns only the lowest value of each
  // range and further steps would add nothing new.
  for (int step = 0; step < 300 && in.remaining_bytes() > 0; ++step) {
    // About one step in four may jump up to 4,000,000 ms, roughly 67 minutes; the rest stay within
    // 5 seconds. 300 long steps make about 333 hours, enough to pass many of the 1 to 400 hour
    // expiries set below.
    const auto step_ms = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<int>(0, 4'000'000)
                                                                    : in.ConsumeIntegralInRange<int>(0, 5000);
    // Both clocks advance by the same amount, so steady deadlines and wall-clock expiries stay in
    // step.
    now += std::chrono::milliseconds(step_ms);
    wall += std::chrono::milliseconds(step_ms);
    // Values 9 to 11 have no case of their own and fall to default, which gives mail from the air
    // three chances in twelve.
    switch (in.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
        m.tick(now, wall);
        break;
      case 1:
        m.channel_busy(in.ConsumeBool(), now, in.ConsumeBool());
        break;
      case 2:
        m.station_heard(station(), now, in.ConsumeBool());
        break;
      case 3: {
        ZvkMailCustodyRecord r;
        r.message_id = keldrin::fuzz::fuzz_mail_id(in);
        r.origin = "n0call";
        r.final_recipient = keldrin::fuzz::fuzz_mail_callsign(in);
        r.body = in.ConsumeRandomLengthString(kZvkMailMaxBody);
        r.body_kind = 0;
        r.sent_at_min = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::minutes>(wall.time_since_epoch()).count());
        r.expires_at = wall + std::chrono::hours(in.ConsumeIntegralInRange<int>(1, 400));
        if (in.ConsumeBool()) {
          (void)m.park(r);
        } else {
          (void)m.deposit(r, station());
        }
        break;
      }
      case 4:
        // Newest offer first. The id is popped only after the call, since back() refers to the
        // element itself.
        if (!offered.empty()) {
          m.respond_deposit(offered.back(), in.ConsumeBool(), now, wall, in.ConsumeIntegral<std::uint32_t>());
          offered.pop_back();
        }
        break;
      case 5:
        if (!bodies.empty()) {
          // Copied before pop_back, which destroys the string that back() refers to.
          const std::string id = bodies.back();
          bodies.pop_back();
          // The list mixes bodies to receive with bodies to send, so the engine also gets outcomes
          // that don't fit the direction of the transfer.
          switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: m.body_received(id, now, wall, station()); break;
            case 1: m.mail_body_send_completed(id, now); break;
            case 2: m.mail_body_send_failed(id, now); break;
            default: m.body_transfer_failed(id); break;
          }
        }
        break;
      case 6:
        for (const auto& id : m.pending_delivery_confirmations()) m.confirm_delivery(id, in.ConsumeBool(), now, wall);
        break;
      case 7:
        m.send_query(station(), now);
        break;
      case 8:
        (void)m.nudge_result(keldrin::fuzz::fuzz_mail_id(in), now, ZvkMailNudgeBy::by_service);
        break;
      default: {
        // Mail from the air, decoded as the bearers decode it.
        const ZvkMailMessage message = keldrin::fuzz::fuzz_mail_message(in);
        const auto heard = decode_zvk_mail(encode_zvk_mail(message));
        if (!heard) __builtin_trap();
        const std::string from = station();
        // Own station directly half the time, plus one in four of the other half: about five
        // frames in eight are addressed to the engine itself.
        const std::string to = in.ConsumeBool() ? "n0call" : station();
        m.on_frame(from, to, *heard, now, wall);
        break;
      }
    }
    custody_drain(m, offered, bodies);
    if (m.third_party_holdings() > config.holding_capacity) __builtin_trap();
    for (const auto& h : m.holdings()) {
      if (!zvk_mail_message_id_valid(h.record.message_id)) __builtin_trap();
    }
    // Drops the oldest id, one per step, once more than 64 wait; answers are taken from the back,
    // so the front would wait longest.
    if (offered.size() > 64) offered.erase(offered.begin());
    if (bodies.size() > 64) bodies.erase(bodies.begin());
  }
  return 0;
}
