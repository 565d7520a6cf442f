#pragma once

// Answers the station actions other stations ask of this one (signal report,
// repeats, QTH and QTC, heard list, software, wake and alert, mailbox, shared
// files, repeat to all) by policy, with per-station limits, delayed answers,
// memory of side-effect requests and a bounded queue of operator attentions.
// A plain object used from its session's thread; every call is handed the time.

#include "core/ax25/ax25_station_action.h"
#include "core/ax25/mailbox_store.h"
#include "core/ax25/tdn2_packet.h"
#include "core/services/echo_policy.h"
#include "core/services/repeat_memory.h"
#include "core/services/station_action_heard_table.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandrel {

using transport::ax25::Ax25StationActionEvent;
using transport::ax25::Ax25StationActionResponse;
using transport::ax25::IAx25MailboxStore;
using transport::ax25::Tdn2ActionStatus;
using transport::ax25::Tdn2StationAction;

struct StationActionPolicy {
  bool enabled = true;
  bool answer_group_signal_reports = true;  // read by the sessions' group answers
  bool answer_signal_report = true;
  bool answer_qth = true;
  bool answer_qtc = true;
  bool answer_heard_list = true;
  bool answer_software = true;
  bool answer_repeat = true;
  bool answer_wake = true;
  bool answer_alert = true;
  bool answer_relayed = true;
  bool mailbox_write = true;
  bool mailbox_read = true;
  bool mailbox_private_read = false;
  bool mailbox_owned_names = false;
  std::uint64_t mailbox_max_text_bytes = 4096;
  std::int64_t answer_interval_s = 5;
  std::int64_t refusal_interval_s = 0;  // 0 or less: refusals are never limited
  bool refusal_per_action = false;
  std::uint64_t limiter_capacity = 512;
  std::int64_t delayed_repeat_s = 15;
  std::int64_t answer_jitter_ms = 0;
  std::int64_t attention_station_interval_s = 60;
  std::int64_t attention_interval_s = 10;
  std::uint64_t attention_queue_limit = 32;
  std::uint64_t pending_limit = 16;
  std::int64_t side_effect_memory_min = 10;
  std::uint64_t side_effect_limit = 256;
  std::uint64_t heard_list_max_entries = 16;
  std::uint64_t heard_list_max_bytes = 256;
  std::int64_t heard_window_min = 60;
  std::uint64_t heard_table_capacity = 128;
  std::int64_t repeat_memory_min = 30;  // taken at construction only
  EchoOptions echo;
};

struct StationActionProfile {
  std::string qth;
  std::string qtc;
  std::string software;
  std::string software_note;
};

// The waveform-neutral action of the HX48 path.
enum class StationActionKind : std::uint8_t {
  signal_report = 0,
  repeat = 1,
  delayed_repeat = 2,
  qth = 3,
  qtc = 4,
  heard_list = 5,
  software = 6,
  time = 7,
  wake = 8,
  alert = 9,
  mailbox_write = 10,
  mailbox_read = 11,
  shared_files_list = 12,
  shared_file_fetch = 13,
  link_faster = 14,
  link_slower = 15,
  relay_request = 16,
  repeat_to_all = 17,
};

// The waveform-neutral answer status; the values of the TDN2 status.
enum class StationActionStatus : std::uint8_t {
  none = 0,
  accepted = 1,
  not_found = 2,
  disabled = 3,
  unsupported = 4,
  invalid = 5,
  rate_limited = 6,
  quota_exceeded = 7,
  storage_failure = 8,
  too_large = 9,
  busy = 10,
  denied = 11,
  internal_failure = 12,
  stale_reference = 13,
  awaiting_approval = 14,
};

struct StationActionRequest {
  std::string station;
  StationActionKind kind = StationActionKind::signal_report;
  bool relayed = false;
  std::string relay;
  std::array<std::uint32_t, 2> message_ids{};
  std::uint32_t reference = 0;
  std::uint8_t flags = 0;
  std::string mailbox_name;
  std::vector<std::uint8_t> payload;
  double snr_db = 0.0;
  bool has_snr = false;
  double offset_hz = 0.0;
  bool has_offset = false;
};

struct StationActionAnswer {
  std::string station;
  StationActionKind kind = StationActionKind::signal_report;
  StationActionStatus status = StationActionStatus::none;
  std::vector<std::uint8_t> payload;
  std::string mailbox_name;
  std::array<std::uint32_t, 2> message_ids{};
  std::uint32_t reference = 0;
  std::uint8_t flags = 0;
};

struct StationActionStats {
  std::uint64_t answered = 0;
  std::uint64_t refused = 0;
  std::uint64_t limited = 0;
  std::uint64_t not_found = 0;
  std::uint64_t ignored = 0;
  std::uint64_t heard_lists_truncated = 0;
  std::uint64_t delayed_scheduled = 0;
  std::uint64_t attentions_raised = 0;
  std::uint64_t side_effect_repeats = 0;
  std::uint64_t pending_cancelled = 0;
  std::uint64_t attentions_dropped = 0;
  std::uint64_t refusals_suppressed = 0;
  std::uint64_t echoes_scheduled = 0;
  std::uint64_t echoes_refused = 0;
  // Entries the bounded tables fed from the air had to let go of.
  std::uint64_t limiter_entries_dropped = 0;
  std::uint64_t side_effects_dropped = 0;
  std::uint64_t heard_entries_dropped = 0;
};

// One request for the operator's attention (wake or alert).
struct StationActionAttention {
  enum class Kind : std::uint8_t { wake = 0, alert = 1 };
  Kind kind = Kind::wake;
  std::string station;  // lower case
  std::string text;     // empty for a wake; the cleaned text of an alert
  StationActionTime at{};
  bool relayed = false;
};

// One repeat to all waiting for its time.
struct StationActionEcho {
  std::string station;  // lower case
  std::string text;
  bool automatic = false;  // charged to the automatic-transmission budget by the session
  std::chrono::steady_clock::time_point due{};
};

// Serves shared-file listings and fetches; sends them itself and tells the
// service only which status to answer.
class StationActionLibraryHost {
 public:
  virtual ~StationActionLibraryHost() = default;
  virtual Tdn2ActionStatus library_list(std::string_view station, bool relayed) = 0;
  virtual Tdn2ActionStatus library_fetch(std::string_view station, bool relayed, std::uint16_t index,
                                         std::uint32_t fingerprint) = 0;
};

// How full the bounded tables are; for supervision and tests.
struct StationActionTableSizes {
  std::size_t answer_limiter = 0;
  std::size_t refusal_limiter = 0;
  std::size_t attention_limiter = 0;
  std::size_t side_effects = 0;
  std::size_t attentions = 0;
  std::size_t pending_answers = 0;
  std::size_t pending_echoes = 0;
  std::size_t heard = 0;
};

std::optional<Tdn2StationAction> tdn2_action_for(StationActionKind kind);
StationActionKind station_action_kind_from_tdn2(Tdn2StationAction action);
StationActionStatus station_action_status_from_tdn2(Tdn2ActionStatus status);
Tdn2ActionStatus tdn2_status_for(StationActionStatus status);

class StationActionService {
 public:
  using Clock = std::chrono::steady_clock;
  using SteadyTime = Clock::time_point;

  struct SideEffectRecord {
    std::string station;  // lower case
    std::uint32_t session_id = 0;
    std::uint32_t message_id = 0;
    Tdn2StationAction action = Tdn2StationAction::signal_report;
    bool silent = false;  // repetitions get no answer at all
    std::uint8_t repeats = 0;
    Tdn2ActionStatus status = Tdn2ActionStatus::none;
    SteadyTime expires{};
  };

  StationActionService(StationActionPolicy policy, StationActionProfile profile);

  void set_policy(StationActionPolicy policy);
  void set_profile(StationActionProfile profile);
  const StationActionPolicy& policy() const { return policy_; }
  const StationActionProfile& profile() const { return profile_; }
  bool action_permitted(Tdn2StationAction action) const;

  std::optional<Ax25StationActionResponse> handle(const Ax25StationActionEvent& event, SteadyTime now,
                                                  StationActionTime wall);
  std::optional<Ax25StationActionResponse> handle(const Ax25StationActionEvent& event, SteadyTime now);
  std::optional<StationActionAnswer> handle_semantic(const StationActionRequest& request, SteadyTime now,
                                                     StationActionTime wall);

  // Mailbox and shared files. Neither pointer is owned; each must outlive the
  // service or be replaced first.
  void set_mailbox_store(IAx25MailboxStore* store) { mailbox_store_ = store; }
  void set_library_host(StationActionLibraryHost* host) { library_host_ = host; }
  Tdn2ActionStatus handle_mailbox(const Ax25StationActionEvent& event, StationActionTime wall, std::string& text);

  // Limiters, delayed answers, echoes and attentions.
  void prune_limiters(SteadyTime now);
  bool refusal_permitted(std::string_view key, SteadyTime now);
  std::int64_t timed_jitter(std::string_view station);
  bool poll_due_response(SteadyTime now, Ax25StationActionResponse& out);
  bool poll_due_echo(SteadyTime now, StationActionEcho& out);
  bool poll_attention(StationActionAttention& out);
  void cancel_pending();
  static bool action_has_side_effect(Tdn2StationAction action);

  // Repeat memory.
  void set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory, RepeatSource source);
  void note_transmitted(std::string_view station, std::string_view text, SteadyTime now, std::string_view path,
                        std::uint32_t id);
  std::optional<std::string> repeat_text_for(std::string_view station, SteadyTime now, std::string_view path,
                                             std::uint32_t id) const;

  // Heard table.
  void note_heard(std::string_view station, const Tdn2SignalMetricsReport& metrics, std::string_view path,
                  StationActionTime now);
  std::vector<StationActionHeardEntry> heard_stations(StationActionTime now) const;
  // The heard table's revision, and how many entries heard_stations lists at now.
  std::uint64_t heard_revision() const { return heard_.revision(); }
  std::size_t heard_listed(StationActionTime now) const;
  std::string build_heard_list(StationActionTime now, bool& truncated) const;
  std::string format_heard_list(StationActionTime now) const;
  // The figures the host holds for the stations heard, put into the listed
  // entries before an answer is worded, so the answer says the figure the
  // host shows; without it the table's own last reading is said.
  void set_heard_figures(StationActionHeardFigures figures);

  std::string software_identification() const;

  StationActionStats station_action_stats() const;
  StationActionTableSizes table_sizes() const;

 private:
  struct PendingAnswer {
    SteadyTime due{};
    Ax25StationActionResponse response;
  };
  using Limiter = std::unordered_map<std::string, SteadyTime>;

  // The answer to a request: back to the asker as it arrived, with the request's ids.
  static Ax25StationActionResponse answer(const Ax25StationActionEvent& event, Tdn2ActionStatus status,
                                          std::vector<std::uint8_t> payload);
  std::optional<Ax25StationActionResponse> answered_normally(const std::string& station, SteadyTime now,
                                                             Ax25StationActionResponse response);
  StationActionHeardLimits heard_limits() const;
  void prune_limiter(Limiter& limiter, std::int64_t interval_s, SteadyTime now);
  std::optional<Ax25StationActionResponse> refuse(const Ax25StationActionEvent& event, const std::string& station,
                                                  Tdn2ActionStatus status, SteadyTime now);
  std::optional<Ax25StationActionResponse> answer_action(const Ax25StationActionEvent& event,
                                                         const std::string& station, SteadyTime now,
                                                         StationActionTime wall);
  std::optional<Ax25StationActionResponse> answer_repeat_to_all(const Ax25StationActionEvent& event,
                                                                const std::string& station, SteadyTime now);
  std::optional<Ax25StationActionResponse> answer_attention(StationActionAttention::Kind kind,
                                                            const Ax25StationActionEvent& event,
                                                            const std::string& station, std::string text,
                                                            SteadyTime now, StationActionTime wall);
  std::optional<Ax25StationActionResponse> answer_mailbox(const Ax25StationActionEvent& event,
                                                          StationActionTime wall);
  std::optional<Ax25StationActionResponse> answer_library(const Ax25StationActionEvent& event);
  void schedule_delayed_repeat(const Ax25StationActionEvent& event, const std::string& station, std::string text,
                               SteadyTime now);
  void schedule_echo(const std::string& station, const EchoRequest& request, SteadyTime now);
  void expire_side_effects(SteadyTime now);
  SideEffectRecord* find_side_effect(const std::string& station, const Ax25StationActionEvent& event);
  void record_side_effect(const std::string& station, const Ax25StationActionEvent& event, Tdn2ActionStatus status,
                          bool silent, SteadyTime now);
  bool raise_attention(StationActionAttention::Kind kind, const Ax25StationActionEvent& event,
                       const std::string& station, std::string text, SteadyTime now, StationActionTime wall);

  std::uint32_t jitter_state_ = 0x6D2B79F5u;
  StationActionPolicy policy_;
  StationActionProfile profile_;
  StationActionStats stats_;
  StationActionHeardTable heard_;
  StationActionHeardFigures heard_figures_;
  Limiter answer_limiter_;
  Limiter refusal_limiter_;
  RepeatMemory repeat_memory_;
  std::shared_ptr<SharedRepeatMemory> shared_repeat_memory_;
  RepeatSource repeat_source_ = RepeatSource::ax1200;
  std::vector<PendingAnswer> pending_answers_;
  EchoGate echo_gate_;
  std::vector<StationActionEcho> pending_echoes_;
  std::deque<SideEffectRecord> side_effects_;
  std::deque<StationActionAttention> attentions_;
  Limiter attention_limiter_;
  SteadyTime last_attention_{};
  bool attention_raised_ = false;
  IAx25MailboxStore* mailbox_store_ = nullptr;
  StationActionLibraryHost* library_host_ = nullptr;
};

}  // namespace tandrel
