/*
 * Decides whether a station action requested over the air is answered, and with what. handle first
 * diverts mailbox and library requests, then looks for an earlier copy of the request, and checks
 * relaying, policy and the station's answer rate before answer_action builds the reply.
 * handle_semantic turns a request from another waveform into the same event and sends it down the
 * same path. Refusals have a limiter of their own, while delayed repeats, echoes and operator
 * notices wait in queues to be polled. The checks share limiter stamps and side-effect records, so
 * their order matters.
 */
#include "core/services/station_action_service.h"

#include "core/station/callsign.h"
#include "core/station/group_name.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace tandrel {
namespace {

using Action = Tdn2StationAction;
using Status = Tdn2ActionStatus;

// Counted in bytes; applied to remembered texts, whether repeated at once or later.
constexpr std::size_t kMaxAnswerText = 256;

std::vector<std::uint8_t> text_payload(std::string_view text) { return {text.begin(), text.end()}; }

std::string payload_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// An empty text counts as blank too, since the search finds nothing in it.
bool is_blank(std::string_view text) {
  return text.find_first_not_of("\t\n\r ") == std::string_view::npos;
}

// Control bytes would reach the operator's attention notice; tabs and line feeds are layout.
std::string cleaned_alert_text(const std::vector<std::uint8_t>& payload) {
  std::string text;
  text.reserve(payload.size());
  for (std::uint8_t b : payload) {
    // Bytes from 0x80 up pass, so UTF-8 text survives. A carriage return is dropped while its line
    // feed stays.
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) continue;
    text.push_back(static_cast<char>(b));
  }
  return text;
}

// Several verdicts share a status; the refusal text sent along tells them apart. The admit verdict
// does not get here, because the caller handles it first.
Status status_for_echo_verdict(EchoVerdict verdict) {
  switch (verdict) {
    case EchoVerdict::relayed: return Status::denied;
    case EchoVerdict::busy: return Status::busy;
    case EchoVerdict::too_long: return Status::too_large;
    case EchoVerdict::duplicate: return Status::rate_limited;
    case EchoVerdict::command: return Status::denied;
    case EchoVerdict::too_soon: return Status::rate_limited;
    default: return Status::disabled;
  }
}

// Says which measurements exist rather than printing a zero for a missing one. The sign is always
// written: 7.3 dB and -12 Hz give "snr +7.3 dB, offset -12.0 Hz".
std::string signal_report_text(const StationActionRequest& request) {
  char buffer[96];
  if (request.has_snr && request.has_offset) {
    std::snprintf(buffer, sizeof buffer, "snr %+.1f dB, offset %+.1f Hz", request.snr_db, request.offset_hz);
  } else if (request.has_snr) {
    std::snprintf(buffer, sizeof buffer, "snr %+.1f dB", request.snr_db);
  } else if (request.has_offset) {
    std::snprintf(buffer, sizeof buffer, "no calibrated snr, offset %+.1f Hz", request.offset_hz);
  } else {
    return "heard, no calibrated measurement";
  }
  return buffer;
}

}  // namespace

std::optional<Tdn2StationAction> tdn2_action_for(StationActionKind kind) {
  switch (kind) {
    case StationActionKind::signal_report: return Action::signal_report;
    case StationActionKind::repeat: return Action::repeat;
    case StationActionKind::delayed_repeat: return Action::delayed_repeat;
    case StationActionKind::qth: return Action::qth;
    case StationActionKind::qtc: return Action::qtc;
    case StationActionKind::heard_list: return Action::heard_list;
    case StationActionKind::software: return Action::software;
    case StationActionKind::wake: return Action::wake;
    case StationActionKind::alert: return Action::alert;
    case StationActionKind::mailbox_write: return Action::mailbox_write;
    case StationActionKind::mailbox_read: return Action::mailbox_read;
    case StationActionKind::shared_files_list: return Action::shared_files_list;
    case StationActionKind::shared_file_fetch: return Action::shared_file_fetch;
    case StationActionKind::repeat_to_all: return Action::repeat_to_all;
    default: return std::nullopt;
  }
}

// The reverse of the table above; a new action needs a case in both.
StationActionKind station_action_kind_from_tdn2(Tdn2StationAction action) {
  switch (action) {
    case Action::signal_report: return StationActionKind::signal_report;
    case Action::repeat: return StationActionKind::repeat;
    case Action::delayed_repeat: return StationActionKind::delayed_repeat;
    case Action::qth: return StationActionKind::qth;
    case Action::qtc: return StationActionKind::qtc;
    case Action::heard_list: return StationActionKind::heard_list;
    case Action::software: return StationActionKind::software;
    case Action::wake: return StationActionKind::wake;
    case Action::alert: return StationActionKind::alert;
    case Action::mailbox_write: return StationActionKind::mailbox_write;
    case Action::mailbox_read: return StationActionKind::mailbox_read;
    case Action::shared_files_list: return StationActionKind::shared_files_list;
    case Action::shared_file_fetch: return StationActionKind::shared_file_fetch;
    case Action::repeat_to_all: return StationActionKind::repeat_to_all;
    default: return StationActionKind::signal_report;
  }
}

// The cast keeps the number, so both enumerations must agree on the values 0 to 14. A 15 from the
// air becomes internal_failure instead of a value the enumeration does not name.
StationActionStatus station_action_status_from_tdn2(Tdn2ActionStatus status) {
  const auto value = static_cast<std::uint8_t>(status);
  return value <= 14 ? static_cast<StationActionStatus>(value) : StationActionStatus::internal_failure;
}

Tdn2ActionStatus tdn2_status_for(StationActionStatus status) {
  const auto value = static_cast<std::uint8_t>(status);
  return value <= 14 ? static_cast<Tdn2ActionStatus>(value) : Status::internal_failure;
}

// The later initialisers read the member policy_, because the parameter has been moved from by
// then; policy_ must therefore be declared before the repeat memory and the echo gate. The memory
// takes seconds: 30 minutes become 1800.
StationActionService::StationActionService(StationActionPolicy policy, StationActionProfile profile)
    : policy_(std::move(policy)),
      profile_(std::move(profile)),
      repeat_memory_(policy_.repeat_memory_min * 60, RepeatMemory::kDefaultCapacity),
      echo_gate_(policy_.echo) {}

// Answers and echoes already queued stay queued, unlike after a change of profile.
void StationActionService::set_policy(StationActionPolicy policy) {
  policy_ = std::move(policy);
  echo_gate_.set_options(policy_.echo);
}

// Queued answers and remembered texts belong to the former profile, so they go before the new one
// takes over. A shared repeat memory is left alone, as it also holds what other waveforms sent.
// Heard stations and limiter stamps stay as well.
void StationActionService::set_profile(StationActionProfile profile) {
  cancel_pending();
  repeat_memory_.clear();
  profile_ = std::move(profile);
}

bool StationActionService::action_permitted(Tdn2StationAction action) const {
  switch (action) {
    case Action::signal_report: return policy_.answer_signal_report;
    case Action::repeat:
    case Action::delayed_repeat: return policy_.answer_repeat;
    case Action::qth: return policy_.answer_qth;
    case Action::qtc: return policy_.answer_qtc;
    case Action::heard_list: return policy_.answer_heard_list;
    case Action::software: return policy_.answer_software;
    case Action::wake: return policy_.answer_wake;
    case Action::alert: return policy_.answer_alert;
    // Passed here because the echo gate judges these requests later and can give a more exact
    // reason for a refusal.
    case Action::repeat_to_all: return true;
    default: return false;
  }
}

// Copies the station, ids and reference from the request, so the asker can match the reply to it.
// It touches no limiter and no counter; those are left to the caller.
Ax25StationActionResponse StationActionService::answer(const Ax25StationActionEvent& event, Tdn2ActionStatus status,
                                                       std::vector<std::uint8_t> payload) {
  Ax25StationActionResponse response;
  response.station = event.station;
  response.action = event.action;
  response.status = status;
  response.payload = std::move(payload);
  response.session_id = event.session_id;
  response.message_id = event.message_id;
  response.reference = event.reference;
  response.flags = 0;
  return response;
}

// Two clocks are in use: the steady one for waits and due times, the wall clock for heard times,
// stored notes and operator notices.
std::optional<Ax25StationActionResponse> StationActionService::handle(const Ax25StationActionEvent& event,
                                                                      SteadyTime now) {
  return handle(event, now, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::optional<Ax25StationActionResponse> StationActionService::handle(const Ax25StationActionEvent& event,
                                                                      SteadyTime now, StationActionTime wall) {
  // A response must not be answered in turn, or two stations could keep replying to each other.
  if (event.type != Ax25StationActionEvent::Type::request_received || event.response) return std::nullopt;
  const Action action = event.action;
  // Mailbox and library requests leave here, before the limiters and the side-effect memory, so
  // neither applies to them. answer_mailbox makes its own check that the service is enabled.
  if (action == Action::mailbox_write || action == Action::mailbox_read) return answer_mailbox(event, wall);
  if (action == Action::shared_files_list || action == Action::shared_file_fetch) {
    if (!policy_.enabled) {
      ++stats_.ignored;
      return std::nullopt;
    }
    return answer_library(event);
  }
  const auto value = static_cast<std::uint8_t>(action);
  // A disabled service and an unknown action are met with silence, not with a refusal, so nothing
  // is transmitted.
  if (!policy_.enabled || value == 0 || value > 14) {
    ++stats_.ignored;
    return std::nullopt;
  }

  const std::string station = lowered(event.station);
  // Must come before the look-ups below: it removes stamps later than now and frees a place for
  // the stamp this request may add.
  prune_limiters(now);
  // Comes before the permission and rate checks, so a copy of a request already dealt with gets
  // the first outcome again and is not carried out twice, even if the policy has changed since.
  if (action_has_side_effect(action)) {
    expire_side_effects(now);
    if (SideEffectRecord* earlier = find_side_effect(station, event)) {
      ++stats_.side_effect_repeats;
      // The answer to this one comes from the delayed queue, so a copy must not draw another.
      if (earlier->silent) return std::nullopt;
      if (policy_.refusal_interval_s > 0) {
        // Copies are answered until the count reaches 2; later ones get silence. With a refusal
        // interval of 0 nothing is counted and every such copy is answered.
        if (earlier->repeats >= 2) {
          ++stats_.refusals_suppressed;
          return std::nullopt;
        }
        ++earlier->repeats;
      }
      return answer(event, earlier->status, {});
    }
  }
  if (event.relayed && !policy_.answer_relayed) {
    ++stats_.refused;
    return refuse(event, station, Status::denied, now);
  }
  if (!action_permitted(action)) {
    ++stats_.refused;
    return refuse(event, station, Status::disabled, now);
  }
  const auto last = answer_limiter_.find(station);
  // With an interval of 30 s, a request 29 s after the last answer is refused; at 30 s pruning has
  // already removed the stamp.
  if (last != answer_limiter_.end() && now - last->second < std::chrono::seconds{policy_.answer_interval_s}) {
    ++stats_.limited;
    return refuse(event, station, Status::rate_limited, now);
  }
  return answer_action(event, station, now, wall);
}

// Records a side-effect request before asking the refusal limiter, so the outcome is remembered
// even when the refusal itself is suppressed. An empty result therefore means refused in silence,
// not unhandled.
std::optional<Ax25StationActionResponse> StationActionService::refuse(const Ax25StationActionEvent& event,
                                                                      const std::string& station,
                                                                      Tdn2ActionStatus status, SteadyTime now) {
  if (action_has_side_effect(event.action)) record_side_effect(station, event, status, false, now);
  std::string key = station;
  // Disabled and denied refusals are limited per action, so being told that one action is off does
  // not hide the same news about another. Busy and rate_limited share one allowance per station
  // unless the policy separates them.
  if (policy_.refusal_per_action || status == Status::disabled || status == Status::denied) {
    key += '|';
    key += std::to_string(static_cast<unsigned>(event.action));
  }
  if (!refusal_permitted(key, now)) return std::nullopt;
  return answer(event, status, {});
}

// Starts the station's wait until the next answer. The not_found and invalid replies skip this
// method, so such a request does not cost the station its next answer.
std::optional<Ax25StationActionResponse> StationActionService::answered_normally(const std::string& station,
                                                                                 SteadyTime now,
                                                                                 Ax25StationActionResponse response) {
  answer_limiter_[station] = now;
  ++stats_.answered;
  return response;
}

std::optional<Ax25StationActionResponse> StationActionService::answer_action(const Ax25StationActionEvent& event,
                                                                             const std::string& station,
                                                                             SteadyTime now, StationActionTime wall) {
  switch (event.action) {
    case Action::signal_report: {
      std::array<std::uint8_t, transport::ax25::kTdn2SignalMetricsBytes> bytes{};
      transport::ax25::encode_tdn2_signal_metrics(event.metrics, bytes);
      return answered_normally(station, now, answer(event, Status::none, {bytes.begin(), bytes.end()}));
    }
    case Action::repeat:
    case Action::delayed_repeat: {
      // The relay serves as the path: a text is repeated only to a request that came the way the
      // text went out. A reference of 0 accepts whichever text is remembered.
      std::optional<std::string> text = repeat_text_for(station, now, event.relay, event.reference);
      if (!text) {
        // Only the delayed form is recorded; a resent copy then gets not_found again, even if a
        // text has been noted in the meantime.
        if (event.action == Action::delayed_repeat) record_side_effect(station, event, Status::not_found, false, now);
        ++stats_.not_found;
        return answer(event, Status::not_found, {});
      }
      truncate_utf8(*text, kMaxAnswerText);
      if (event.action == Action::repeat) {
        return answered_normally(station, now, answer(event, Status::none, text_payload(*text)));
      }
      // Checked before queueing, so a full queue refuses the newcomer and keeps the answers
      // already promised. Echoes are counted against the same limit separately.
      if (pending_answers_.size() >= policy_.pending_limit) {
        ++stats_.limited;
        return refuse(event, station, Status::busy, now);
      }
      schedule_delayed_repeat(event, station, std::move(*text), now);
      // Nothing goes out now; poll_due_response delivers the answer once it is due.
      return std::nullopt;
    }
    case Action::qth:
    case Action::qtc: {
      const std::string& text = event.action == Action::qth ? profile_.qth : profile_.qtc;
      if (text.empty()) {
        ++stats_.not_found;
        return answer(event, Status::not_found, {});
      }
      return answered_normally(station, now, answer(event, Status::none, text_payload(text)));
    }
    case Action::heard_list: {
      bool truncated = false;
      // Heard times are wall-clock times, so the steady clock would not do for the window here.
      const std::string text = build_heard_list(wall, truncated);
      if (truncated) ++stats_.heard_lists_truncated;
      return answered_normally(station, now, answer(event, Status::none, text_payload(text)));
    }
    case Action::software:
      return answered_normally(station, now, answer(event, Status::none, text_payload(software_identification())));
    case Action::wake:
      return answer_attention(StationActionAttention::Kind::wake, event, station, {}, now, wall);
    case Action::alert:
      return answer_attention(StationActionAttention::Kind::alert, event, station, cleaned_alert_text(event.payload),
                              now, wall);
    case Action::repeat_to_all: return answer_repeat_to_all(event, station, now);
    default: return std::nullopt;
  }
}

std::optional<Ax25StationActionResponse> StationActionService::answer_attention(
    StationActionAttention::Kind kind, const Ax25StationActionEvent& event, const std::string& station,
    std::string text, SteadyTime now, StationActionTime wall) {
  // A refused attention left no stamp behind, so asking too early does not push back the next
  // chance.
  if (!raise_attention(kind, event, station, std::move(text), now, wall)) {
    ++stats_.limited;
    return refuse(event, station, Status::rate_limited, now);
  }
  // Accepted means that the notice is queued for the operator, not that anyone has read it. A
  // resent copy finds this record and gets the same status without a second notice.
  record_side_effect(station, event, Status::accepted, false, now);
  return answered_normally(station, now, answer(event, Status::accepted, {}));
}

std::optional<Ax25StationActionResponse> StationActionService::answer_repeat_to_all(
    const Ax25StationActionEvent& event, const std::string& station, SteadyTime now) {
  const std::optional<EchoRequest> request = decode_echo_request(payload_text(event.payload));
  // An undecodable or blank request is answered without asking the refusal limiter, but it is
  // recorded, so resent copies fall under the repeat count in handle.
  if (!request || is_blank(request->text)) {
    record_side_effect(station, event, Status::invalid, false, now);
    ++stats_.refused;
    return answer(event, Status::invalid, {});
  }
  // This only asks; the gate is told of the echo in schedule_echo, once the queue limit has been
  // passed too. An echo refused as busy is thus not recorded there.
  const EchoVerdict verdict = echo_gate_.check(station, request->text, event.relayed, now);
  if (verdict != EchoVerdict::admit) {
    ++stats_.echoes_refused;
    const Status status = status_for_echo_verdict(verdict);
    record_side_effect(station, event, status, false, now);
    // Does not go through refuse, because the reply carries the reason as text. The plain station
    // key means it shares the allowance of the busy and rate_limited refusals.
    if (!refusal_permitted(station, now)) return std::nullopt;
    return answer(event, status, text_payload(echo_refusal_text(verdict)));
  }
  if (pending_echoes_.size() >= policy_.pending_limit) {
    ++stats_.limited;
    return refuse(event, station, Status::busy, now);
  }
  schedule_echo(station, *request, now);
  record_side_effect(station, event, Status::accepted, false, now);
  // Two transmissions follow from one request: this acceptance now, and the echo itself through
  // poll_due_echo.
  return answered_normally(station, now, answer(event, Status::accepted, {}));
}

// Carries a waveform-neutral request through handle and translates the result back, so both kinds
// of caller meet the same limits and records. An empty result can mean ignored, suppressed or
// delayed.
std::optional<StationActionAnswer> StationActionService::handle_semantic(const StationActionRequest& request,
                                                                         SteadyTime now, StationActionTime wall) {
  const std::optional<Action> action = tdn2_action_for(request.kind);
  if (!action) {
    // An action without a counterpart never reaches handle, so the enabled check and the refusal
    // limit are applied here. The "|unsupported" suffix keeps this reply from using up the
    // station's other refusals.
    if (!policy_.enabled) {
      ++stats_.ignored;
      return std::nullopt;
    }
    if (!refusal_permitted(lowered(request.station) + "|unsupported", now)) return std::nullopt;
    ++stats_.answered;
    StationActionAnswer out;
    out.station = request.station;
    out.kind = request.kind;
    out.status = StationActionStatus::unsupported;
    out.message_ids = request.message_ids;
    return out;
  }

  Ax25StationActionEvent event;
  event.type = Ax25StationActionEvent::Type::request_received;
  event.station = request.station;
  event.action = *action;
  event.relayed = request.relayed;
  event.via = request.relay;
  // Set only for a relayed request, because answer_action passes relay on as the path when it
  // looks for a remembered text.
  if (request.relayed) event.relay = request.relay;
  // The first id stands for the session and the second for the message. The answer puts them back
  // in the same order, and the side-effect records compare both.
  event.session_id = request.message_ids[0];
  event.message_id = request.message_ids[1];
  event.reference = request.reference;
  event.flags = request.flags;
  event.mailbox = request.mailbox_name;
  event.payload = request.payload;
  event.metrics.snr_db = request.snr_db;
  event.metrics.has_snr = request.has_snr;
  event.metrics.frequency_offset_hz = request.offset_hz;
  event.metrics.has_frequency_offset = request.has_offset;
  event.metrics.session_id = request.message_ids[0];
  event.metrics.object_id = request.message_ids[1];

  std::optional<Ax25StationActionResponse> response = handle(event, now, wall);
  if (!response) return std::nullopt;
  StationActionAnswer out;
  out.station = std::move(response->station);
  // Taken from the request, so no second conversion is needed.
  out.kind = request.kind;
  out.status = station_action_status_from_tdn2(response->status);
  out.payload = std::move(response->payload);
  out.mailbox_name = std::move(response->mailbox);
  out.message_ids = {response->session_id, response->message_id};
  out.reference = response->reference;
  out.flags = response->flags;
  // The encoded metrics are replaced by readable text, but only on success; a refused report keeps
  // its empty payload.
  if (request.kind == StationActionKind::signal_report && out.status == StationActionStatus::none) {
    out.payload = text_payload(signal_report_text(request));
  }
  return out;
}

// While a shared memory is set, notes and look-ups go there and the service's own memory is left
// unused; passing null returns to the own one. The source marks which notes are ours.
void StationActionService::set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory,
                                                     RepeatSource source) {
  shared_repeat_memory_ = std::move(memory);
  repeat_source_ = source;
}

void StationActionService::note_transmitted(std::string_view station, std::string_view text, SteadyTime now,
                                            std::string_view path, std::uint32_t id) {
  if (shared_repeat_memory_) {
    // One lock covers the note and its prune, so another waveform does not get in between.
    const std::lock_guard<std::mutex> lock(shared_repeat_memory_->mutex);
    shared_repeat_memory_->memory.note_transmitted(station, text, now, path, id, repeat_source_);
    shared_repeat_memory_->memory.prune_expired(now);
    return;
  }
  // The service's own memory uses none as the source for both notes and look-ups. The sources
  // therefore agree, and ids are compared as usual.
  repeat_memory_.note_transmitted(station, text, now, path, id, RepeatSource::none);
  repeat_memory_.prune_expired(now);
}

std::optional<std::string> StationActionService::repeat_text_for(std::string_view station, SteadyTime now,
                                                                 std::string_view path, std::uint32_t id) const {
  std::optional<RepeatMatch> match;
  if (shared_repeat_memory_) {
    const std::lock_guard<std::mutex> lock(shared_repeat_memory_->mutex);
    // The match holds its own copy of the text, so it can be used after the lock is released.
    match = shared_repeat_memory_->memory.find(station, now, path, id, repeat_source_);
  } else {
    match = repeat_memory_.find(station, now, path, id, RepeatSource::none);
  }
  if (!match) return std::nullopt;
  return std::move(match->text);
}

// Built afresh from the policy for each call, so the table follows a changed policy without being
// told.
StationActionHeardLimits StationActionService::heard_limits() const {
  StationActionHeardLimits limits;
  limits.heard_table_capacity = policy_.heard_table_capacity;
  limits.heard_window_min = policy_.heard_window_min;
  limits.heard_list_max_entries = policy_.heard_list_max_entries;
  limits.heard_list_max_bytes = policy_.heard_list_max_bytes;
  return limits;
}

void StationActionService::note_heard(std::string_view station, const Tdn2SignalMetricsReport& metrics,
                                      std::string_view path, StationActionTime now) {
  heard_.note_heard(station, metrics, path, now, heard_limits());
}

std::vector<StationActionHeardEntry> StationActionService::heard_stations(StationActionTime now) const {
  return heard_.heard_stations(now, heard_limits());
}

std::size_t StationActionService::heard_listed(StationActionTime now) const {
  return heard_.listed(now, heard_limits());
}

std::string StationActionService::build_heard_list(StationActionTime now, bool& truncated) const {
  return heard_.build_heard_list(now, heard_limits(), truncated, heard_figures_);
}

std::string StationActionService::format_heard_list(StationActionTime now) const {
  return heard_.format_heard_list(now, heard_limits(), heard_figures_);
}

void StationActionService::set_heard_figures(StationActionHeardFigures figures) { heard_figures_ = std::move(figures); }

// A software text in the profile replaces the whole identification, including the note. Otherwise
// the name, the optional note and a fixed ending are joined.
std::string StationActionService::software_identification() const {
  if (!profile_.software.empty()) return profile_.software;
  std::string text = keldrin_software_name();
  if (!profile_.software_note.empty()) {
    text += ' ';
    text += profile_.software_note;
  }
  text += " by Q9ABC";
  return text;
}

StationActionStats StationActionService::station_action_stats() const {
  StationActionStats stats = stats_;
  // The heard table keeps this count itself, so it is filled into the copy at the moment of
  // asking.
  stats.heard_entries_dropped = heard_.dropped();
  return stats;
}

// Counts what is held, not what is still in force: limiter stamps and side-effect records are
// expired only while requests are handled, and heard includes stations outside the window.
StationActionTableSizes StationActionService::table_sizes() const {
  StationActionTableSizes sizes;
  sizes.answer_limiter = answer_limiter_.size();
  sizes.refusal_limiter = refusal_limiter_.size();
  sizes.attention_limiter = attention_limiter_.size();
  sizes.side_effects = side_effects_.size();
  sizes.attentions = attentions_.size();
  sizes.pending_answers = pending_answers_.size();
  sizes.pending_echoes = pending_echoes_.size();
  sizes.heard = heard_.size();
  return sizes;
}

}  // namespace tandrel
