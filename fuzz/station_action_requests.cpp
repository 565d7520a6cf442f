// Station-action requests from other stations into the service that answers
// them, with fuzzed actions, stations, relays, ids, mailbox names and
// payloads (mailbox notes, shared-file fetches, repeat texts, alerts), over a
// memory mailbox, a library host that records what it is asked and, as the
// input says, a repeat memory of what this station sent; a quarter of the
// requests come in through the waveform-neutral entry the HX48 path uses.
//
// Checked: an answer goes back to the asker with the action asked and no
// flags; a new mailbox write answered as accepted is stored as sent; a fetch
// reaches the library only as the payload reads; every table fed from the
// air stays within its limit.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/ax25/memory_mailbox_store.h"
#include "core/services/file_library.h"
#include "core/services/repeat_memory.h"
#include "core/services/station_action_service.h"

namespace {

using namespace tandrel;
using transport::ax25::Tdn2ActionStatus;
using transport::ax25::Tdn2StationAction;

class SaLibraryHost final : public StationActionLibraryHost {
 public:
  Tdn2ActionStatus library_list(std::string_view, bool) override {
    ++lists;
    return Tdn2ActionStatus::accepted;
  }
  Tdn2ActionStatus library_fetch(std::string_view, bool, std::uint16_t index,
                                 std::uint32_t fingerprint) override {
    fetched = std::make_pair(index, fingerprint);
    return index == 0 ? Tdn2ActionStatus::not_found : Tdn2ActionStatus::accepted;
  }
  int lists = 0;
  std::optional<std::pair<std::uint16_t, std::uint32_t>> fetched;
};

std::string sa_station(FuzzedDataProvider& in) {
  static constexpr const char* kStations[] = {"k1abc", "W2XYZ", "n0call-7", "ea8/n0call", "q9zz"};
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeRandomLengthString(24);
  return kStations[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStations) - 1)];
}

std::string sa_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  StationActionPolicy policy;
  policy.answer_interval_s = in.ConsumeIntegralInRange<int>(0, 10);
  policy.refusal_interval_s = in.ConsumeIntegralInRange<int>(0, 5);
  policy.mailbox_private_read = in.ConsumeBool();
  policy.mailbox_owned_names = in.ConsumeBool();
  policy.mailbox_max_text_bytes = in.ConsumeIntegralInRange<std::uint64_t>(1, 300);
  policy.limiter_capacity = 8;
  policy.attention_queue_limit = 4;
  policy.pending_limit = 4;
  policy.side_effect_limit = 8;
  policy.heard_table_capacity = 8;
  policy.echo.enabled = in.ConsumeBool();
  policy.echo.duplicate_window_s = 60;
  StationActionProfile profile{"FN42", "nothing new", "Keldrin 1.1.0", ""};
  StationActionService service(policy, profile);
  transport::ax25::Ax25MailboxLimits limits;
  limits.max_text_bytes = 300;
  limits.max_entries = 6;
  limits.max_entries_per_owner = 3;
  transport::ax25::MemoryAx25MailboxStore mailbox(limits);
  SaLibraryHost library;
  service.set_mailbox_store(&mailbox);
  service.set_library_host(&library);
  // A repeat memory of its own per input, shared as the waveforms share it.
  const auto repeats = std::make_shared<SharedRepeatMemory>();
  if (in.ConsumeBool()) service.set_shared_repeat_memory(repeats, RepeatSource::ax1200);

  auto now = StationActionService::SteadyTime{} + std::chrono::hours(2);
  auto wall = StationActionTime{} + std::chrono::hours(24 * 365 * 50);
  std::uint32_t next_id = 1;
  std::set<std::tuple<std::string, std::uint32_t, std::uint32_t>> writes_seen;
  while (in.remaining_bytes() > 0) {
    transport::ax25::Ax25StationActionEvent e;
    e.type = transport::ax25::Ax25StationActionEvent::Type::request_received;
    e.station = sa_station(in);
    e.action = static_cast<Tdn2StationAction>(in.ConsumeIntegralInRange<std::uint8_t>(0, 15));
    e.relayed = in.ConsumeProbability<float>() < 0.15f;
    if (e.relayed) e.relay = "k9rly";
    // Repeats of an earlier request keep its ids.
    e.session_id = in.ConsumeBool() ? 7 : next_id++;
    e.message_id = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
    e.reference = in.ConsumeIntegral<std::uint32_t>();
    const int shape = in.ConsumeIntegralInRange<int>(0, 3);
    if (shape == 0) {
      e.mailbox = in.ConsumeRandomLengthString(70);
    } else {
      static constexpr const char* kNames[] = {"notes", "Net Control", "k1abc"};
      e.mailbox = kNames[shape - 1];
    }
    const std::string payload = e.action == Tdn2StationAction::shared_file_fetch && in.ConsumeBool()
                                    ? transport::encode_library_fetch(in.ConsumeIntegral<std::uint16_t>(),
                                                                      in.ConsumeIntegral<std::uint32_t>())
                                    : in.ConsumeRandomLengthString(320);
    e.payload.assign(payload.begin(), payload.end());
    e.metrics.has_snr = in.ConsumeBool();
    e.metrics.snr_db = in.ConsumeFloatingPointInRange<double>(-30.0, 40.0);
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 20000));
    wall += std::chrono::seconds(1);
    if (in.ConsumeBool()) service.note_heard(e.station, e.metrics, e.relay, wall);

    // What this station sent the asker, for a repeat request to find.
    if (in.ConsumeBool()) {
      const std::string sent =
          in.ConsumeBool() ? std::string("hello from here") : in.ConsumeRandomLengthString(80);
      service.note_transmitted(e.station, sent, now, e.relayed ? e.relay : std::string(), e.reference);
    }

    library.fetched.reset();
    std::optional<transport::ax25::Ax25StationActionResponse> answer;
    if (in.ConsumeProbability<float>() < 0.25f) {
      // The waveform-neutral entry the HX48 path calls.
      StationActionRequest r;
      r.station = e.station;
      r.kind = station_action_kind_from_tdn2(e.action);
      r.relayed = e.relayed;
      r.relay = e.relay;
      r.message_ids = {e.session_id, e.message_id};
      r.reference = e.reference;
      r.mailbox_name = e.mailbox;
      r.payload = e.payload;
      r.has_snr = e.metrics.has_snr;
      r.snr_db = e.metrics.snr_db;
      if (const auto semantic = service.handle_semantic(r, now, wall)) {
        if (semantic->flags != 0 || sa_lower(semantic->station) != sa_lower(e.station)) __builtin_trap();
        if (semantic->payload.size() > 4096) __builtin_trap();
      }
    } else {
      answer = service.handle(e, now, wall);
    }
    if (answer) {
      if (answer->action != e.action || answer->flags != 0 ||
          sa_lower(answer->station) != sa_lower(e.station)) {
        __builtin_trap();
      }
      if (answer->payload.size() > 4096) __builtin_trap();
    }
    if (e.action == Tdn2StationAction::shared_file_fetch && library.fetched) {
      // Only a payload that reads as a fetch reaches the library, as it reads.
      if (transport::decode_library_fetch(payload) != library.fetched) __builtin_trap();
    }
    // A write heard again (same asker and ids) is answered as done but not applied twice.
    const bool first_time =
        e.action == Tdn2StationAction::mailbox_write &&
        writes_seen.insert(std::make_tuple(sa_lower(e.station), e.session_id, e.message_id)).second;
    if (first_time && answer && answer->status == Tdn2ActionStatus::accepted) {
      transport::ax25::Ax25MailboxEntry stored;
      if (mailbox.load(e.mailbox, stored) != transport::ax25::Ax25MailboxStatus::ok ||
          stored.text != payload) {
        __builtin_trap();
      }
    }
    if (mailbox.size() > limits.max_entries) __builtin_trap();

    const auto sizes = service.table_sizes();
    if (sizes.attentions > policy.attention_queue_limit || sizes.pending_answers > policy.pending_limit ||
        sizes.side_effects > policy.side_effect_limit || sizes.heard > policy.heard_table_capacity ||
        sizes.answer_limiter > policy.limiter_capacity || sizes.refusal_limiter > policy.limiter_capacity ||
        sizes.attention_limiter > policy.limiter_capacity) {
      __builtin_trap();
    }
    if (in.ConsumeBool()) {
      transport::ax25::Ax25StationActionResponse due;
      while (service.poll_due_response(now, due)) {
        if (due.flags != 0) __builtin_trap();
      }
      StationActionEcho echo;
      while (service.poll_due_echo(now, echo)) {
        if (echo.due > now) __builtin_trap();
      }
      StationActionAttention attention;
      while (service.poll_attention(attention)) {
        if (attention.station != sa_lower(attention.station)) __builtin_trap();
      }
    }
  }
  bool truncated = false;
  const std::string heard = service.build_heard_list(wall, truncated);
  if (heard.size() > policy.heard_list_max_bytes) __builtin_trap();
  return 0;
}
