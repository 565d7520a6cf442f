// Automatic replies, echo, relay, group signal reports, mailbox, presence and net quiet.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/ax25/path_safety.h"
#include "core/fsq/heard_list_answer.h"
#include "core/fsq/multi_channel_session_impl.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"
#include "core/station/network_map.h"

namespace tandrel {

namespace {

bool all_digits(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string snr_text(const ConversationMessage& m) {
  const auto snr = answered_snr_db(m.snr, m.snr_above_range);
  if (!snr) return "snr=? db";
  char buf[32];
  std::snprintf(buf, sizeof buf, "snr=%.0f db", *snr);
  return buf;
}

// The trailing space matters: "zvk-lib maps" belongs to the library, while "zvk-library" is an
// ordinary mailbox name.
bool library_name(std::string_view name) { return name == "zvk-lib" || name.starts_with("zvk-lib "); }

constexpr std::size_t kMaxDeferred = 16;
constexpr std::size_t kMaxGroupAnswers = 16;
constexpr std::size_t kMaxRelayMemory = 512;
constexpr std::size_t kMailboxEntryBytes = 16384;
constexpr std::size_t kMailboxTotalBytes = 4194304;

}  // namespace

// Xorshift steps: a state other than zero never turns into zero, which is why the constructor
// keeps zero out.
std::uint32_t MultiChannelSession::Impl::next_jitter() {
  std::uint32_t x = jitter_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  jitter_state = x;
  return x;
}

std::string MultiChannelSession::Impl::carry_key_of(const Pending& e) {
  if (e.relay_next_hop.empty() || !nonempty(e.request.relayed_from)) return {};
  return lowered(*e.request.relayed_from) + "|" + lowered(e.relay_next_hop);
}

// A question that came through a relay goes back the same way: the requester is the destination,
// and the station that was heard, m.source, is the one hop on the route.
void MultiChannelSession::Impl::reply_destination(SendRequest& request, const ConversationMessage& m) const {
  if (m.relayed_from) {
    request.destination = *m.relayed_from;
    request.route.hops = {m.source.value_or("")};
  } else {
    request.destination = m.source;
  }
}

SendRequest MultiChannelSession::Impl::answer_request(const ConversationMessage& m, std::uint64_t head,
                                                      std::string text, MessageRole role) {
  SendRequest r;
  reply_destination(r, m);
  r.text = std::move(text);
  r.role = role;
  answer_through(r, head);
  return r;
}

// An empty id means nothing was queued, so pending.back() would be some other entry or none at
// all; the check must stay ahead of it. A request without a head gets no extra wait.
void MultiChannelSession::Impl::enqueue_reply(SendRequest request, TimePoint now) {
  const auto head = request.head;
  const std::string id = enqueue_internal(request, current_answer_key, Origin::automatic);
  if (id.empty() || !head || *head >= sessions.size()) return;
  // Heads sharing a slot may still be decoding copies of the request.
  if (layout.slot_heads[layout.head_slot[*head]].size() > 1) pending.back().not_before = now + std::chrono::seconds(1);
}

// One requester holds one deferred reply per command. A repeated question replaces the text but
// keeps the earlier due time: with one due at 40 s and a new one at 55 s, it stays at 40 s, so
// asking again can't push the answer back. Echoes are passed over, as each carries its own text.
// False means the list is full.
bool MultiChannelSession::Impl::defer_reply(std::string_view requester, std::string_view source,
                                            DirectedCommand command, SendRequest request, TimePoint due) {
  const std::string key = lowered(requester);
  for (DeferredReply& d : deferred_replies) {
    if (d.is_echo || d.requester_key != key || d.command != command) continue;
    d.request = std::move(request);
    d.due = std::min(d.due, due);
    d.source_key = lowered(source);
    d.answer_key = current_answer_key;
    return true;
  }
  if (deferred_replies.size() >= kMaxDeferred) return false;
  deferred_replies.push_back({due, key, lowered(source), command, std::move(request), current_answer_key, false, true});
  return true;
}

// The text has four fields split by "|": requester, command number, note, destination. It goes out
// on the slot of head, so head must be a valid index into head_slot.
void MultiChannelSession::Impl::note_auto_reply(std::uint64_t head, const ConversationMessage& m,
                                                std::string_view note) {
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : m.source.value_or("");
  ProtocolAction a;
  a.type = ProtocolActionType::AutoReplyNote;
  a.text = lowered(requester) + "|" + std::to_string(static_cast<std::int32_t>(m.command)) + "|" +
           std::string(note) + "|" + lowered(m.dest.value_or(""));
  publish(layout.head_slot[head], std::move(a));
}

// Rate limiting goes by the station heard, not by who asked, so questions from several requesters
// through one relay share a limit. With a spacing of 30 s and an answer at 100 s, a question at
// 110 s is deferred to 130 s.
void MultiChannelSession::Impl::answer_common(const ConversationMessage& m, std::uint64_t head, TimePoint now,
                                              std::string text, MessageRole role) {
  SendRequest r = answer_request(m, head, std::move(text), role);
  const std::string source = lowered(m.source.value_or(""));
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : source;
  const auto spacing = std::chrono::seconds(options.auto_reply.answer_spacing_s);
  const TimePoint* last = answer_times.find(source);
  if (!last || now - *last >= spacing) {
    answer_times.put(source, now);
    enqueue_reply(std::move(r), now);
    return;
  }
  if (defer_reply(requester, source, m.command, std::move(r), *last + spacing)) {
    note_auto_reply(head, m, "deferred: rate limit");
  } else {
    note_auto_reply(head, m, "dropped: deferred replies full");
  }
}

// A relayed question is looked up with the relaying station as its route, a direct one with an
// empty route. The shared memory, when present, replaces the local one altogether; a miss there
// doesn't fall back to local_repeats.
std::optional<std::string> MultiChannelSession::Impl::repeat_lookup(const ConversationMessage& m, TimePoint now) {
  const bool relayed = nonempty(m.relayed_from);
  const std::string requester = relayed ? *m.relayed_from : m.source.value_or("");
  const std::string route = relayed ? lowered(m.source.value_or("")) : std::string();
  if (shared_repeats) {
    std::optional<RepeatMatch> found;
    {
      // The lock covers the search alone, so repeat_fit, a callback from outside, runs without
      // this lock held.
      std::lock_guard lock(shared_repeats->mutex);
      found = shared_repeats->memory.find(requester, now, route, 0, RepeatSource::none);
    }
    if (!found) return std::nullopt;
    if (found->source == RepeatSource::fsq) return found->text;
    // A match whose source is fsq has already returned; text from elsewhere has to pass the fit
    // check. Without a callback, 2048 bytes still fit and 2049 are too long.
    RepeatFit fit = RepeatFit::Fits;
    if (repeat_fit) {
      fit = repeat_fit(found->text);
    } else if (found->text.size() > 2048) {
      fit = RepeatFit::TooLong;
    }
    switch (fit) {
      case RepeatFit::Fits:
        return found->text;
      case RepeatFit::TooLong:
        return std::string("last message too long to repeat here");
      case RepeatFit::NotEncodable:
        return std::string("last message can't be sent on FSQ");
    }
    return std::string("last message too long to repeat here");
  }
  if (auto found = local_repeats.find(requester, now, route, 0, RepeatSource::none)) return found->text;
  return std::nullopt;
}

// The lists stay separate per head, and heard_figures may alter each one in place before
// formatting. The formatter needs its namespace spelled out, because the member function of the
// same name hides it here.
std::string MultiChannelSession::Impl::format_heard_list() const {
  std::vector<std::vector<HeardStation>> heads;
  heads.reserve(sessions.size());
  for (const auto& s : sessions) {
    heads.push_back(s->snapshot().heard);
    if (heard_figures) heard_figures(heads.back());
  }
  return tandrel::format_heard_list(heads, options.auto_reply.heard_window_s, wall_now());
}

// The order of the checks matters. latest_now and note_wake are served even by messages that get
// no answer; next come the conditions common to the replies below; only then do destination and
// command decide.
void MultiChannelSession::Impl::maybe_auto_reply(const ConversationMessage& m, std::uint64_t head, TimePoint now) {
  latest_now = std::max(latest_now, now);
  note_wake(m, head);
  const AutoReplyOptions& o = options.auto_reply;
  if (net_quiet || !o.enabled || !m.incoming || !(m.crc_valid || m.crc16_verified) ||
      m.assurance != MessageAssurance::trusted || !nonempty(m.source)) {
    return;
  }
  // The station has just been heard itself, so a path through a relay is no longer needed for it.
  // This runs before the destination check, so a message to somebody else counts too.
  reverse_hops.erase(lowered(*m.source));
  if (!m.dest || *m.dest != options.station) {
    maybe_answer_group_signal_report(m, head, now);
    return;
  }
  if (m.command == DirectedCommand::Relay) {
    relay_request(m, head, now);
    return;
  }
  if (nonempty(m.relayed_from) && !o.answer_relayed) {
    if (m.command != DirectedCommand::None && m.command != DirectedCommand::Alert) {
      note_auto_reply(head, m, "not answered: questions through a relay are off");
    }
    return;
  }
  switch (m.command) {
    case DirectedCommand::None:
      return;
    case DirectedCommand::MailboxWrite:
      mailbox_write(m, head, now);
      return;
    case DirectedCommand::SignalReport:
      answer_common(m, head, now, snr_text(m));
      return;
    case DirectedCommand::Repeat:
    case DirectedCommand::DelayedRepeat: {
      // True means the request was used up as an echo, sent or refused; false means it carries no
      // text to echo, and the stored message is repeated instead.
      if (maybe_echo(m, head, now)) return;
      std::string text = repeat_lookup(m, now).value_or("nothing to repeat");
      if (m.command == DirectedCommand::Repeat) {
        answer_common(m, head, now, std::move(text));
        return;
      }
      const std::string t = trimmed(m.body);
      std::int64_t delay = 15;
      // Two digits at most reach std::stoi. "5" gives 5 s and "60" gives 60 s, while "75", "300"
      // and an empty body leave the default of 15 s.
      if (all_digits(t, 1, 2) && std::stoi(t) <= 60) delay = std::stoi(t);
      const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : *m.source;
      // The text was looked up above, so the delayed answer repeats what was known when the
      // question came, even if newer messages arrive in the meantime. If the list is full, the
      // asker is told "busy" instead.
      if (defer_reply(requester, *m.source, m.command, answer_request(m, head, text, MessageRole::automatic),
                      now + std::chrono::seconds(delay))) {
        note_auto_reply(head, m, "deferred");
      } else {
        answer_common(m, head, now, "busy");
      }
      return;
    }
    case DirectedCommand::Location:
      answer_common(m, head, now, o.qth.empty() ? std::string("no qth on file") : o.qth);
      return;
    case DirectedCommand::News:
      answer_common(m, head, now, o.qtc.empty() ? std::string("no qtc") : o.qtc);
      return;
    case DirectedCommand::Alert:
      if (o.acknowledge_alert) answer_common(m, head, now, "ack");
      return;
    case DirectedCommand::MailboxRead:
      if (auto text = mailbox_read(m, head)) answer_common(m, head, now, std::move(*text));
      return;
    case DirectedCommand::Software:
      if (!o.answer_software) {
        note_auto_reply(head, m, "software answers are off");
        return;
      }
      answer_common(m, head, now, o.software);
      return;
    case DirectedCommand::HeardList:
      if (!o.answer_heard_list) {
        note_auto_reply(head, m, "heard-list answers are off");
        if (o.say_heard_list_not_shared) answer_common(m, head, now, "heard list not shared");
        return;
      }
      answer_common(m, head, now, std::string(kHeardAnswerPrefix) + format_heard_list());
      return;
    case DirectedCommand::Wake:
      answer_common(m, head, now, "ack");
      return;
    default:
      note_auto_reply(head, m, "not implemented");
      return;
  }
}

void MultiChannelSession::Impl::apply_release_holdoff(const std::string& id) {
  const AutoReplyOptions& o = options.auto_reply;
  if (id.empty() || o.release_holdoff_ms <= 0) return;
  std::int64_t holdoff = o.release_holdoff_ms;
  if (o.release_jitter_ms > 0) {
    // The + 1 makes the upper end reachable: with a holdoff of 500 ms and a jitter of 200 ms the
    // result runs from 500 to 700.
    holdoff += static_cast<std::int64_t>(next_jitter() % (static_cast<std::uint64_t>(o.release_jitter_ms) + 1));
  }
  pending.back().holdoff_ms = holdoff;
}

// While the net is quiet or replies are off the list is thrown away, not kept for later.
void MultiChannelSession::Impl::release_deferred(TimePoint now) {
  if (net_quiet || !options.auto_reply.enabled) {
    deferred_replies.clear();
    return;
  }
  const auto spacing = std::chrono::seconds(options.auto_reply.answer_spacing_s);
  for (auto it = deferred_replies.begin(); it != deferred_replies.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    // The limit is checked again at release, because another answer may have gone to the same
    // station since. Of two replies due together for one station, the first stamps the time and
    // the second moves on by one spacing.
    if (const TimePoint* last = answer_times.find(it->source_key); last && now - *last < spacing) {
      it->due = *last + spacing;
      ++it;
      continue;
    }
    answer_times.put(it->source_key, now);
    const Origin origin = it->is_echo && !it->echo_counted ? Origin::uncharged : Origin::automatic;
    DeferredReply d = std::move(*it);
    // The entry is moved out and erased before the enqueue, and the iterator is rebuilt from an
    // offset afterwards, so the loop doesn't depend on iterators surviving that call.
    it = deferred_replies.erase(it);
    const auto offset = it - deferred_replies.begin();
    apply_release_holdoff(enqueue_internal(d.request, d.answer_key, origin));
    it = deferred_replies.begin() + offset;
  }
}

// Same steps as release_deferred, with answer_times shared between the two, so a group answer and
// a deferred direct answer to one station are spaced apart as well. Switching group reports off
// also empties this list.
void MultiChannelSession::Impl::release_group_answers(TimePoint now) {
  if (net_quiet || !options.auto_reply.enabled || !options.auto_reply.answer_group_signal_reports) {
    group_answers.clear();
    return;
  }
  const auto spacing = std::chrono::seconds(options.auto_reply.answer_spacing_s);
  for (auto it = group_answers.begin(); it != group_answers.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    if (const TimePoint* last = answer_times.find(it->requester_key); last && now - *last < spacing) {
      it->due = *last + spacing;
      ++it;
      continue;
    }
    answer_times.put(it->requester_key, now);
    GroupAnswer g = std::move(*it);
    it = group_answers.erase(it);
    const auto offset = it - group_answers.begin();
    apply_release_holdoff(enqueue_internal(g.request, g.answer_key, Origin::automatic));
    it = group_answers.begin() + offset;
  }
}

// ---- Echo -----------------------------------------------------------------------

bool MultiChannelSession::Impl::maybe_echo(const ConversationMessage& m, std::uint64_t head, TimePoint now) {
  std::string_view body = m.body;
  while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
  std::string text(body);
  std::chrono::seconds delay(15);
  if (m.command == DirectedCommand::DelayedRepeat) {
    // A delay form supplies both text and wait. Without one, a body of one to three digits is a
    // plain delay for the stored repeat, so it isn't echoed; other text is echoed after 15 s.
    if (auto form = parse_echo_delay_form(text)) {
      if (trimmed(form->text).empty()) return false;
      text = form->text;
      delay = form->delay;
    } else if (all_digits(trimmed(text), 1, 3)) {
      return false;
    }
  }
  if (trimmed(text).empty()) return false;
  if (m.recovered_framing) {
    note_auto_reply(head, m, "echo refused: recovered framing");
    return true;
  }
  const bool relayed = nonempty(m.relayed_from);
  const std::string requester = relayed ? *m.relayed_from : *m.source;
  const EchoVerdict verdict = echo_gate.check(requester, text, relayed, now);
  if (verdict != EchoVerdict::admit) {
    echo_refusal(m, head, now, verdict);
    return true;
  }
  SendRequest echo;
  echo.text = text;
  echo.role = MessageRole::automatic;
  echo.undirected = true;
  echo.automatic = true;
  answer_through(echo, head);
  const bool counted = options.auto_reply.echo.count_against_budget;
  if (m.command == DirectedCommand::Repeat) {
    if (enqueue_internal(echo, current_answer_key, counted ? Origin::automatic : Origin::uncharged).empty()) {
      echo_refusal(m, head, now, EchoVerdict::busy);
      return true;
    }
    // Recorded only once the echo is queued, so an attempt that ends as busy isn't remembered as
    // an echo.
    echo_gate.record(requester, text, now);
    note_auto_reply(head, m, "echoed");
    return true;
  }
  if (deferred_replies.size() >= kMaxDeferred) {
    echo_refusal(m, head, now, EchoVerdict::busy);
    return true;
  }
  echo_gate.record(requester, text, now);
  deferred_replies.push_back({now + delay, lowered(requester), lowered(*m.source), m.command, std::move(echo),
                              current_answer_key, true, counted});
  note_auto_reply(head, m, "echo deferred");
  return true;
}

// While automatic traffic is bounded, a station hears one refusal within the time kept by
// refusal_permitted, and later ones leave just a note. The refusal doesn't go through
// answer_common, so it isn't held to the answer spacing.
void MultiChannelSession::Impl::echo_refusal(const ConversationMessage& m, std::uint64_t head, TimePoint now,
                                             EchoVerdict verdict) {
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : m.source.value_or("");
  if (!refusal_permitted(requester, now)) {
    note_auto_reply(head, m, "echo refused, already said");
    return;
  }
  const std::string text(echo_refusal_text(verdict));
  SendRequest r = answer_request(m, head, text, MessageRole::automatic);
  note_auto_reply(head, m, "echo refused: " + text);
  enqueue_reply(std::move(r), now);
}

// With bounds on, a true result also books the refusal, so ask only when about to send one. A
// station refused at 100 s is turned down at 130 s and allowed again at 160 s. With 256 stations
// on record new ones are turned down, not swapped in. Echo and mailbox refusals share this record.
bool MultiChannelSession::Impl::refusal_permitted(const std::string& station, TimePoint now) {
  if (!automatic_traffic_bounds) return true;
  for (auto it = refusal_memory.begin(); it != refusal_memory.end();) {
    const bool stale = now - it->second >= std::chrono::seconds(60) || it->second > now;
    it = stale ? refusal_memory.erase(it) : std::next(it);
  }
  const std::string key = normalize_callsign(station);
  if (refusal_memory.count(key) || refusal_memory.size() >= 256) return false;
  refusal_memory[key] = now;
  return true;
}

// ---- Relay ----------------------------------------------------------------------

void MultiChannelSession::Impl::relay_request(const ConversationMessage& m, std::uint64_t head, TimePoint now) {
  if (!options.auto_reply.relay_enabled) {
    refuse_not_relaying(m, head, now);
    return;
  }
  if (!automatic_traffic_limits.relay_for_others) {
    ++relay_off_refusals;
    note_auto_reply(head, m, "relaying for others is off on this band");
    refuse_not_relaying(m, head, now);
    return;
  }
  if (m.recovered_framing) {
    ++recovered_framing_not_relayed;
    note_auto_reply(head, m, "not relayed: recovered framing");
    return;
  }
  const std::string own = lowered(options.station);
  const std::string source = *m.source;
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : source;
  if (lowered(requester) == own) return;
  const std::size_t len = fsq_leading_destination_length(m.body);
  if (len == 0) return;
  const std::string next = normalize_callsign(std::string_view(m.body).substr(0, len));
  if (classify_callsign(next, "") == CallsignClass::invalid) return;
  // Sending back to this station, the last hop or the requester would make a loop, so such
  // requests end here without an answer.
  if (next == own || next == lowered(source) || next == lowered(requester)) return;

  for (auto it = relay_memory.begin(); it != relay_memory.end();) {
    it = now - it->second > std::chrono::seconds(120) ? relay_memory.erase(it) : std::next(it);
  }
  const std::string key = requester + "|" + next + "|" + m.body;
  // A request with the same requester, next hop and body passes once in the 120 s window, so
  // copies aren't forwarded again. A direct one may pass again after 20 s: asked at 0 s, a copy at
  // 10 s is dropped and one at 25 s is forwarded and restamped. Dropped copies don't renew the
  // stamp.
  if (auto it = relay_memory.find(key); it == relay_memory.end()) {
    if (relay_memory.size() >= kMaxRelayMemory) {
      // A flood of distinct requests within the window: forget the oldest.
      auto oldest = std::min_element(relay_memory.begin(), relay_memory.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      relay_memory.erase(oldest);
      ++table_drops;
    }
    relay_memory[key] = now;
  } else if (lowered(requester) == lowered(source) && now - it->second >= std::chrono::seconds(20)) {
    it->second = now;
  } else {
    return;
  }

  const std::string carried = m.body.substr(len);
  SendRequest forward;
  forward.destination = next;
  forward.text = carried;
  forward.role = MessageRole::carried;
  forward.relayed_from = requester;
  // If the next hop was lately heard through another relay, the message goes to that relay with a
  // further hop in front. To reach B by way of C, the destination becomes C and the text ";B"
  // followed by the carried text.
  if (const std::string via = reverse_hop_for(next, source, requester, now); !via.empty()) {
    forward.destination = via;
    forward.text = ";" + next + carried;
  }
  // An empty id alone doesn't tell why the message was turned down; comparing the counter singles
  // out a full queue, the one case here that earns a "relay busy" answer.
  const std::uint64_t full_before = queue_full_refusals;
  const std::string id = enqueue_internal(forward, {}, Origin::automatic);
  if (id.empty()) {
    if (queue_full_refusals != full_before) refuse_relay(requester, source, next, RelayRefusalReason::Busy, head, now);
  } else {
    Pending& e = pending.back();
    e.relay_source = source;
    e.relay_next_hop = next;
    e.relay_head = head;
    // Looks past further hops to the command meant for the last station. For carried text of ";B"
    // plus a trigger, the loop removes ";" and B and leaves the trigger. A ";" with no call after
    // it clears the scan, so no answer is expected.
    std::string_view scan = carried;
    bool expects = false;
    while (!scan.empty() && scan.front() == ';') {
      scan.remove_prefix(1);
      const std::size_t dl = fsq_leading_destination_length(scan);
      if (dl == 0) {
        scan = {};
        break;
      }
      scan.remove_prefix(dl);
    }
    if (!scan.empty()) {
      switch (trigger_to_command(scan.front())) {
        case DirectedCommand::SignalReport:
        case DirectedCommand::Repeat:
        case DirectedCommand::DelayedRepeat:
        case DirectedCommand::Location:
        case DirectedCommand::News:
        case DirectedCommand::Alert:
        case DirectedCommand::MailboxWrite:
        case DirectedCommand::MailboxRead:
        case DirectedCommand::Software:
        case DirectedCommand::HeardList:
        case DirectedCommand::Wake:
          expects = true;
          break;
        default:
          break;
      }
    }
    e.relay_expects_answer = expects;
  }
  // Noted after reverse_hop_for has been asked, and even when the forward wasn't queued, since the
  // path back to the requester was heard either way.
  note_reverse_hop(requester, source, now);
}

void MultiChannelSession::Impl::refuse_not_relaying(const ConversationMessage& m, std::uint64_t head, TimePoint now) {
  if (m.recovered_framing) return;
  const std::size_t len = fsq_leading_destination_length(m.body);
  if (len == 0) return;
  const std::string next = normalize_callsign(std::string_view(m.body).substr(0, len));
  if (classify_callsign(next, "") == CallsignClass::invalid || next == lowered(options.station)) return;
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : *m.source;
  refuse_relay(requester, *m.source, next, RelayRefusalReason::NotRelaying, head, now);
}

void MultiChannelSession::Impl::refuse_relay(const std::string& requester, const std::string& source,
                                             const std::string& next_hop, RelayRefusalReason reason,
                                             std::uint64_t head, TimePoint now) {
  if (!options.auto_reply.enabled || !options.auto_reply.send_relay_refusals) return;
  const std::string who = normalize_callsign(requester);
  if (requester.empty() || next_hop.empty() || who == normalize_callsign(options.station)) return;
  // One refusal per requester in 10 s, whatever the reason or next hop. The stamp is set before
  // the enqueue, so it holds even when the queue takes nothing.
  if (auto it = relay_refusal_memory.find(who);
      it != relay_refusal_memory.end() && now - it->second < std::chrono::seconds(10)) {
    return;
  }
  if (relay_refusal_memory.size() >= 64) {
    table_drops += relay_refusal_memory.size();
    relay_refusal_memory.clear();
  }
  relay_refusal_memory[who] = now;
  SendRequest r;
  r.destination = requester;
  r.role = MessageRole::automatic;
  const std::string from = normalize_callsign(source);
  if (!from.empty() && from != who) r.route.hops = {source};
  r.text = "not relayed to " + lowered(next_hop) + ": " +
           (reason == RelayRefusalReason::NotRelaying ? "not relaying" : "relay busy");
  answer_through(r, head);
  // The flag is up for this one enqueue. A return added between the two assignments would leave it
  // set.
  refusal_in_flight = true;
  enqueue_reply(std::move(r), now);
  refusal_in_flight = false;
}

void MultiChannelSession::Impl::flush_owed_relay_refusals(TimePoint now) {
  // The list is moved out first, so if a refusal causes another to be owed, that one waits for the
  // next flush instead of changing the list being walked.
  std::vector<OwedRelayRefusal> owed = std::move(owed_relay_refusals);
  owed_relay_refusals.clear();
  for (const OwedRelayRefusal& o : owed) {
    refuse_relay(o.requester, o.source, o.next_hop, RelayRefusalReason::Busy, o.head, now);
  }
}

// Remembers that who was heard by way of via, so a later message for who can take the same path.
// Entries count for 1800 s. At 64 the oldest makes room, unless who is already on record and is
// just overwritten.
void MultiChannelSession::Impl::note_reverse_hop(const std::string& requester, const std::string& source,
                                                 TimePoint now) {
  const std::string who = lowered(requester);
  const std::string via = lowered(source);
  if (who.empty() || via.empty() || who == via || who == lowered(options.station)) return;
  for (auto it = reverse_hops.begin(); it != reverse_hops.end();) {
    it = now - it->second.at > std::chrono::seconds(1800) ? reverse_hops.erase(it) : std::next(it);
  }
  if (reverse_hops.size() >= 64 && !reverse_hops.count(who)) {
    auto oldest = std::min_element(reverse_hops.begin(), reverse_hops.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    reverse_hops.erase(oldest);
    ++table_drops;
  }
  reverse_hops[who] = ReverseHop{source, now};
}

// Gives the relay to use, or an empty string to send directly. The age is tested again here
// because this lookup doesn't remove old entries; note_reverse_hop does. A relay that is the next
// hop, the source, the requester or this station would lead nowhere or back, so it isn't used.
std::string MultiChannelSession::Impl::reverse_hop_for(const std::string& next_hop, const std::string& source,
                                                       const std::string& requester, TimePoint now) {
  auto it = reverse_hops.find(lowered(next_hop));
  if (it == reverse_hops.end() || now - it->second.at > std::chrono::seconds(1800)) return {};
  const std::string& via = it->second.via;
  const std::string v = lowered(via);
  if (v.empty() || v == lowered(next_hop) || v == lowered(source) || v == lowered(requester) ||
      v == lowered(options.station)) {
    return {};
  }
  return via;
}

// ---- Group signal reports and mailbox -------------------------------------------

void MultiChannelSession::Impl::maybe_answer_group_signal_report(const ConversationMessage& m, std::uint64_t head,
                                                                 TimePoint now) {
  if (!m.dest || m.command != DirectedCommand::SignalReport) return;
  const auto group = canonical_group_from_fsq(*m.dest);
  if (!group) return;
  const std::string group_key = lowered(*group);
  if (std::find(subscribed_group_keys.begin(), subscribed_group_keys.end(), group_key) == subscribed_group_keys.end()) {
    return;
  }
  if (m.relayed_from) return;
  const std::string requester = lowered(*m.source);
  if (requester == lowered(options.station)) return;
  if (!options.auto_reply.answer_group_signal_reports) {
    note_auto_reply(head, m, "not answered: group signal reports are off");
    return;
  }
  const std::string key = requester + "|" + group_key;
  // Further copies of one request, such as those decoded by other heads, give the same key, so one
  // answer results.
  if (group_answer_memory.contains(key, now)) {
    note_auto_reply(head, m, "not answered: this group request is already answered");
    return;
  }
  if (group_answers.size() >= kMaxGroupAnswers) {
    note_auto_reply(head, m, "dropped: group answers full");
    return;
  }
  // Marked as answered only after the capacity check, so a request dropped for lack of room can
  // still be answered when asked again.
  group_answer_memory.first_time(key, now);
  SendRequest r;
  r.text = snr_text(m);
  r.role = MessageRole::automatic;
  reply_destination(r, m);
  r.group_thread = group_key;
  answer_through(r, head);
  // The delay, in milliseconds, is worked out from the own call and the request key, so subscribed
  // stations can land on different times instead of answering together.
  const auto delay = std::chrono::milliseconds(group_answer_delay(options.station, key, 30000));
  group_answers.push_back({now + delay, requester, std::move(r), current_answer_key});
  note_auto_reply(head, m, "deferred: group signal report");
}

void MultiChannelSession::Impl::mailbox_write(const ConversationMessage& m, std::uint64_t head, TimePoint now) {
  if (!options.auto_reply.mailbox) return;
  const std::string name = m.filename.value_or("");
  const std::string requester = nonempty(m.relayed_from) ? *m.relayed_from : *m.source;
  const auto refuse = [&](const char* answer, const char* already) {
    if (refusal_permitted(requester, now)) {
      enqueue_reply(answer_request(m, head, answer, MessageRole::automatic), now);
    } else {
      note_auto_reply(head, m, already);
    }
  };
  if (library_name(name)) {
    refuse("zvk-lib is reserved for the shared folder", "reserved name, already said");
    return;
  }
  const std::string entry = mailbox_entry_name(m.filename, *m.source);
  auto it = mailbox.find(entry);
  const std::size_t present = it == mailbox.end() ? 0 : it->second.size();
  std::size_t total = 0;
  for (const auto& [k, v] : mailbox) total += v.size();
  // The + 1 leaves room for the closing newline. An entry of 16000 bytes takes a body of 383 more,
  // since 16000 + 383 + 1 is 16384; 384 is refused. The entry count matters only for a new name.
  if (present + m.body.size() + 1 > kMailboxEntryBytes || total + m.body.size() + 1 > kMailboxTotalBytes ||
      (it == mailbox.end() && mailbox.size() >= kMaxMailboxEntries)) {
    refuse("mailbox full", "mailbox full, already said");
    return;
  }
  std::string& text = mailbox[entry];
  text += m.body;
  if (text.empty() || text.back() != '\n') text += '\n';
  ProtocolAction a;
  a.type = ProtocolActionType::MailboxEntry;
  a.text = entry;
  publish(layout.head_slot[head], std::move(a));
  SendRequest ack;
  ack.text = "ack";
  ack.role = MessageRole::mailbox_service;
  if (nonempty(m.relayed_from)) {
    ack.destination = *m.relayed_from;
    ack.route.hops = {*m.source};
  } else {
    ack.destination = *m.source;
  }
  answer_through(ack, head);
  enqueue_reply(std::move(ack), now);
}

// A library name is handed on as an action and gives no text, so the caller sends nothing. For
// "zvk-lib maps" the third field is "maps", what follows the first 8 characters; for a bare
// "zvk-lib" it is empty. The second field names the relay, if there was one.
std::optional<std::string> MultiChannelSession::Impl::mailbox_read(const ConversationMessage& m, std::uint64_t head) {
  const std::string name = m.filename.value_or("");
  if (library_name(name)) {
    const bool relayed = nonempty(m.relayed_from);
    ProtocolAction a;
    a.type = ProtocolActionType::LibraryRequest;
    a.text = (relayed ? *m.relayed_from : *m.source) + "|" + (relayed ? *m.source : std::string()) + "|" +
             (name.size() > 8 ? name.substr(8) : std::string());
    publish(layout.head_slot[head], std::move(a));
    return std::nullopt;
  }
  const std::string entry = mailbox_entry_name(m.filename, *m.source);
  auto it = mailbox.find(entry);
  if (it == mailbox.end()) return std::string("not found");
  return "[" + entry + "]\n" + it->second;
}

// Mailbox reads and writes both build names here, so a file is found under the name it was stored
// by. "notes" becomes "notes.txt", "notes.TXT" keeps its suffix, and a missing or empty name uses
// the fallback, the sender's call. The limit of 60 is passed on before the suffix is added.
std::string mailbox_entry_name(const std::optional<std::string>& name, const std::string& fallback) {
  const std::string& base = name && !name->empty() ? *name : fallback;
  std::string out = transport::sanitize_path_component(base, fallback, 60);
  if (out.size() > 3 && lowered(std::string_view(out).substr(out.size() - 4)) == ".txt") return out;
  return out + ".txt";
}

bool is_synthetic_mailbox_name(std::string_view entry, std::string_view call) {
  return !entry.empty() && !call.empty() && entry.size() == call.size() && lowered(entry) == lowered(call);
}

// ---- Presence and announcements ---------------------------------------------------

SendRequest MultiChannelSession::Impl::presence_request() const {
  SendRequest r;
  if (options.presence_text.empty()) return r;
  r.destination = "allcall";
  r.text = options.presence_text;
  if (!options.capability_token.empty()) r.text += " " + options.capability_token;
  r.automatic = true;
  return r;
}

std::string MultiChannelSession::Impl::enqueue_presence(const SendRequest& request, Origin origin) {
  std::string id = enqueue_internal(request, {}, origin);
  if (!id.empty()) pending.back().presence = true;
  return id;
}

void MultiChannelSession::Impl::queue_announcement() {
  SendRequest r;
  r.destination = "allcall";
  r.automatic = true;
  for (const std::string* part : {&options.presence_text, &options.capability_token, &pending_announcement}) {
    if (part->empty()) continue;
    if (!r.text.empty()) r.text += ' ';
    r.text += *part;
  }
  // A failed enqueue keeps pending_announcement, so it remains owed and can be tried again.
  if (enqueue_presence(r, Origin::by_operator).empty()) return;
  pending_announcement.clear();
  ++announcements_sent;
}

// ---- Public forwarding -------------------------------------------------------

void MultiChannelSession::set_relay_enabled(bool on) {
  Impl& m = *impl_;
  m.options.auto_reply.relay_enabled = on;
  if (on) return;
  for (auto it = m.pending.begin(); it != m.pending.end();) {
    // Switching relaying off also drops automatic carried messages still waiting; the operator's
    // own stay. The iterator is rebuilt from its offset because drop_pending changes the list.
    if (!it->by_operator && it->message.role == MessageRole::carried) {
      const auto offset = it - m.pending.begin();
      m.drop_pending(it, kDroppedRelayOff);
      it = m.pending.begin() + offset;
    } else {
      ++it;
    }
  }
}

bool MultiChannelSession::relay_enabled() const { return impl_->options.auto_reply.relay_enabled; }

void MultiChannelSession::set_answer_relayed(bool on) { impl_->options.auto_reply.answer_relayed = on; }

bool MultiChannelSession::answer_relayed() const { return impl_->options.auto_reply.answer_relayed; }

void MultiChannelSession::set_echo_options(EchoOptions options) {
  // The copy must come first: after the move the options may be empty. Both copies have to agree,
  // since maybe_echo reads the budget switch from options and asks the gate for its verdict.
  impl_->options.auto_reply.echo = options;
  impl_->echo_gate.set_options(std::move(options));
}

void MultiChannelSession::set_net_quiet(bool on) {
  Impl& m = *impl_;
  const bool was = m.net_quiet;
  m.net_quiet = on;
  if (was && !on) {
    m.presence_since = std::chrono::steady_clock::now();
    m.presence_armed = true;
  }
}

void MultiChannelSession::set_subscribed_groups(std::vector<std::string> names) {
  Impl& m = *impl_;
  m.subscribed_group_keys.clear();
  for (const std::string& n : names) m.subscribed_group_keys.push_back(lowered(n));
  m.options.subscribed_groups = std::move(names);
}

void MultiChannelSession::set_shared_repeat_memory(std::shared_ptr<SharedRepeatMemory> memory,
                                                   std::function<RepeatFit(std::string_view)> fit) {
  impl_->shared_repeats = std::move(memory);
  impl_->repeat_fit = std::move(fit);
}

void MultiChannelSession::set_heard_figures(std::function<void(std::vector<HeardStation>&)> figures) {
  impl_->heard_figures = std::move(figures);
}

void MultiChannelSession::set_capability_advertisement(std::string token, std::string software) {
  impl_->options.capability_token = std::move(token);
  impl_->options.auto_reply.software = std::move(software);
}

// A second tag replaces one that is still waiting, so only the latest is announced. An empty tag
// cancels what was owed.
void MultiChannelSession::announce_capability_change(std::string tag) { impl_->pending_announcement = std::move(tag); }

bool MultiChannelSession::capability_announcement_owed() const { return !impl_->pending_announcement.empty(); }

std::uint64_t MultiChannelSession::capability_announcements_sent() const { return impl_->announcements_sent; }

bool MultiChannelSession::send_presence_now(bool by_operator) {
  Impl& m = *impl_;
  // The operator may send presence even in a quiet net or with no interval set; an automatic call
  // may not.
  if (!by_operator && (m.net_quiet || m.options.presence_interval < 1)) return false;
  const std::string id =
      m.enqueue_presence(m.presence_request(), by_operator ? Impl::Origin::by_operator : Impl::Origin::presence);
  if (id.empty()) return false;
  // The timer restarts only for presence that was queued. latest_now serves as the time because
  // the caller passes none.
  m.presence_armed = true;
  m.presence_since = m.latest_now;
  return true;
}

std::uint64_t MultiChannelSession::presence_transmissions() const { return impl_->presence_transmissions; }

bool MultiChannelSession::presence_queued() const {
  const Impl& m = *impl_;
  if (m.dispatched && m.dispatched->presence) return true;
  for (const auto& e : m.pending) {
    if (e.presence && (!m.net_quiet || e.by_operator)) return true;
  }
  return false;
}

const std::map<std::string, std::string>& MultiChannelSession::mailbox() const { return impl_->mailbox; }

// Stores the name as given, without the size limits of mailbox_write. mailbox_read looks up names
// as mailbox_entry_name builds them, so an entry stored under another form of name isn't found by
// a read request.
void MultiChannelSession::set_mailbox_entry(const std::string& name, const std::string& text) {
  impl_->mailbox[name] = text;
}

void MultiChannelSession::erase_mailbox_entry(const std::string& name) { impl_->mailbox.erase(name); }

}  // namespace tandrel
