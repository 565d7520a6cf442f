/*
 * Drives a radio through Hamlib's rigctld over one TCP link. Reads, settings and polls go through
 * Impl::command(), which sends one line, collects the answer up to its RPRT line and drops the
 * link when the two cannot be matched, so a reply is not taken for another command's. connect()
 * learns the timeout, the name and the capabilities; poll() reopens a lost link when its back-off
 * has run out and refreshes the readings. The possibly_keyed and releasing marks span the methods
 * and keep slow PTT probing out of the way of a release. Nothing here locks, so the calls must not
 * overlap.
 */
#include "core/rig/rigctld_controller.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/rig/rig_link_core.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Lower bound for the command timeout, also used until the rig's own value is known.
constexpr milliseconds kFloorTimeout{2000};
constexpr milliseconds kConnectTimeout{2000};
// Each wait on the socket is kept this short so that read_until() gets back to its deadline check.
constexpr milliseconds kRigctldReadSlice{100};
constexpr milliseconds kProbePause{250};
constexpr std::uint16_t kRigctldDefaultPort = 4532;
// A peer that never finishes its answer cannot grow the buffer without end.
constexpr std::size_t kMaxReceive = 1024 * 1024;

struct ShortName {
  char letter;
  const char* long_name;
};
// rigctld may echo a command by its letter or its long name, so both must be known. Case matters:
// F sets the frequency, f reads it.
constexpr ShortName kShort[] = {{'F', "set_freq"},      {'f', "get_freq"},      {'M', "set_mode"},
                                {'m', "get_mode"},      {'T', "set_ptt"},       {'t', "get_ptt"},
                                {'L', "set_level"},     {'l', "get_level"},     {'S', "set_split_vfo"},
                                {'s', "get_split_vfo"}, {'V', "set_vfo"},       {'v', "get_vfo"}};

struct Names {
  std::string short_name;
  std::string long_name;
};

// Gives the two echoes that are acceptable for a command: "T 1" yields T and set_ptt, while
// "\get_vfo_info VFOA" yields get_vfo_info twice.
Names echo_names(std::string_view command) {
  std::string_view head = command.substr(0, command.find(' '));
  if (head.starts_with('\\')) head.remove_prefix(1);
  if (head.size() == 1) {
    for (const auto& s : kShort) {
      if (s.letter == head[0]) return {std::string(head), s.long_name};
    }
  }
  return {std::string(head), std::string(head)};
}

std::string rigctld_trim(std::string_view text) {
  auto blank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The first matching line wins, and the colon must follow the key directly. "PTT: 0" gives "0"; a
// key without a value gives an empty string, not an empty optional, so callers check for both.
std::optional<std::string> field(const std::vector<std::string>& lines, std::string_view key) {
  for (const auto& line : lines) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      return rigctld_trim(std::string_view(line).substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<double> parse_double(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v)) return std::nullopt;
  // Only blanks may follow the number, so "12 dB" is rejected instead of being read as 12.
  for (const char* p = end; p < begin + text.size(); ++p) {
    if (*p != '\t' && *p != '\r' && *p != ' ') return std::nullopt;
  }
  return v;
}

// A reading rounded to an int; empty when no int holds it (rounding and
// converting such a value would wrap or be undefined).
std::optional<int> rigctld_rounded(double v) {
  // The limits are where rounding would leave the range: 2147483647.4 still fits, 2147483647.5
  // would round up past the maximum. The negated form also turns away NaN, for which both
  // comparisons are false.
  if (!(v > static_cast<double>(std::numeric_limits<int>::min()) - 0.5 &&
        v < static_cast<double>(std::numeric_limits<int>::max()) + 0.5)) {
    return std::nullopt;
  }
  return static_cast<int>(std::lround(v));
}

// A level answer: the "Level Value" field, or (as rigctld writes it) the
// value alone on the line after the get_level echo.
std::optional<double> level_value(const std::vector<std::string>& lines) {
  if (auto v = field(lines, "Level Value")) return parse_double(*v);
  std::size_t index = 0;
  // command() removes an echo that ends in a colon, but one with an argument is still here: from
  // "get_level: STRENGTH" and "-12" the second line is the value.
  if (!lines.empty() && lines[0].find(':') != std::string::npos) index = 1;
  if (index < lines.size()) return parse_double(lines[index]);
  return std::nullopt;
}

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Tells a command name such as get_ptt from a field name such as PTT. An empty text passes too, so
// the caller checks the length first.
bool is_lower_word(std::string_view echo) {
  return std::all_of(echo.begin(), echo.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

void sleep_resuming(milliseconds ms) {
  timespec ts{static_cast<time_t>(ms.count() / 1000), static_cast<long>((ms.count() % 1000) * 1000000)};
  // An interrupted nanosleep stores the time that is left in ts, so the loop finishes the pause
  // instead of cutting it short or starting it over.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string code_text(int code) { return std::to_string(code); }

// A socket that fails during the read is reported as timed_out too.
enum class ReadOutcome { matched, timed_out, overflow };

}  // namespace

struct RigctldController::Impl : RigLinkCore {
  // While set, the link stays open but commands to the rig are held back.
  bool vfo_mode = false;
  // The verdict that this rig cannot report PTT; it makes can_read_ptt() false.
  bool ptt_unreadable = false;
  // Once a real reading has come in, refusals no longer count towards ptt_unreadable.
  bool ptt_seen = false;
  // Not reset by a reconnect, because losing the link does not switch off a transmitter. Cleared
  // by a reading of off or through clear_possibly_keyed().
  bool possibly_keyed = false;
  int unavailable_count = 0;
  bool ptt_probed = false;
  Clock::time_point first_unavailable_at{};
  int poll_count = 0;
  milliseconds command_timeout = kFloorTimeout;
  // rigctld closed the link while a connect was on its way.
  bool closed_while_connecting = false;

  explicit Impl(RigConfig c) : RigLinkCore(std::move(c), kRigctldDefaultPort) {}

  // Gathers whole lines up to the first one that starts with the prefix, which becomes the last
  // element of lines. The buffer is consumed on a match alone, so each round scans it from the
  // start again and has to clear lines first. Bytes after the match stay behind for stale_bytes()
  // to find.
  ReadOutcome read_until(std::string_view prefix, bool ignore_case, std::vector<std::string>& lines,
                         milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      lines.clear();
      std::size_t start = 0;
      for (;;) {
        std::size_t lf = rx_buffer.find('\n', start);
        if (lf == std::string::npos) break;
        std::string line = rx_buffer.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool match = ignore_case ? starts_with_ignoring_case(line, prefix) : std::string_view(line).starts_with(prefix);
        lines.push_back(std::move(line));
        start = lf + 1;
        if (match) {
          rx_buffer.erase(0, start);
          return ReadOutcome::matched;
        }
      }
      if (rx_buffer.size() > kMaxReceive) return ReadOutcome::overflow;
      // Checked after the scan, so an answer that is already in the buffer still counts at the
      // deadline.
      if (Clock::now() >= deadline) return ReadOutcome::timed_out;
      if (socket.read_some(rx_buffer, kRigctldReadSlice) == TcpSocket::ReadResult::failure) {
        // Tells connect() that the link failed during the set-up, which earns one immediate second
        // attempt.
        if (state.link == RigLinkState::connecting) closed_while_connecting = true;
        return ReadOutcome::timed_out;
      }
    }
  }

  // True means that a well-formed reply arrived, not that the rig obeyed: callers must still look
  // at reply.code. After false the link is down and last_error says why.
  bool command(const std::string& text, Reply& reply, milliseconds timeout) {
    if (!socket.valid()) {
      state.link = RigLinkState::disconnected;
      state.last_error = "not connected to rigctld";
      return false;
    }
    // Must come before the write; afterwards old bytes could not be told from the new answer.
    if (stale_bytes()) {
      note_transport_failure(
          "rigctld sent a reply nobody asked for; reconnecting so that no answer is matched to the wrong command");
      return false;
    }
    // The leading plus asks rigctld for its extended form, with an echo, named fields and a
    // closing RPRT line.
    if (!socket.write_all("+" + text + "\n", timeout)) {
      note_transport_failure("could not send " + text + ": " + socket.last_error());
      return false;
    }
    std::vector<std::string> lines;
    switch (read_until("RPRT ", false, lines, timeout)) {
      case ReadOutcome::matched: break;
      case ReadOutcome::overflow:
        note_transport_failure("rigctld's answer to " + text + " grew past 1 MiB; reconnecting");
        return false;
      case ReadOutcome::timed_out:
        // The answer may still arrive later. Dropping the link keeps it from being read as the
        // reply to the next command.
        note_transport_failure(text + " timed out after " + std::to_string(timeout.count()) + " ms");
        return false;
    }
    if (lines.size() >= 2) {
      const std::size_t colon = lines.front().find(':');
      if (colon != std::string::npos) {
        const std::string echo = lines.front().substr(0, colon);
        const bool single_letter =
            echo.size() == 1 && ((echo[0] >= 'a' && echo[0] <= 'z') || (echo[0] >= 'A' && echo[0] <= 'Z'));
        // Compares the echo only when it looks like a command. For "t" both t and get_ptt pass and
        // get_freq forces a reconnect, while a line such as "PTT: 0" is not taken for an echo.
        if (single_letter || (echo.size() >= 2 && is_lower_word(echo))) {
          const Names names = echo_names(text);
          if (echo != names.short_name && echo != names.long_name) {
            note_transport_failure("rigctld answered \"" + echo + "\" to " + text + "; reconnecting");
            return false;
          }
        }
      }
    }
    const std::string rprt = lines.back();
    lines.pop_back();
    // Removes an echo without arguments, such as "get_ptt:", so that the values come first.
    if (!lines.empty() && !lines.front().empty() && lines.front().back() == ':') lines.erase(lines.begin());
    // Skips the five characters of the prefix: "RPRT -11" leaves "-11".
    const std::string number = rigctld_trim(std::string_view(rprt).substr(5));
    const auto code = number.empty() ? std::nullopt : parse_double(number);
    // A code that is no int (a fraction, or beyond its range) is unreadable:
    // converting it would be undefined.
    if (!code || *code != std::trunc(*code) || *code < static_cast<double>(std::numeric_limits<int>::min()) ||
        *code > static_cast<double>(std::numeric_limits<int>::max())) {
      note_transport_failure("rigctld sent an unreadable reply to " + text);
      return false;
    }
    reply.lines = std::move(lines);
    reply.code = static_cast<int>(*code);
    // Even an error code proves that rigctld answers, so the back-off starts from one second
    // again.
    backoff = milliseconds(1000);
    return true;
  }

  bool probe_vfo_mode(bool& vfo_on) {
    if (!socket.write_all("+\\chk_vfo\n", kConnectTimeout)) {
      note_transport_failure("could not send chk_vfo: " + socket.last_error());
      return false;
    }
    std::vector<std::string> lines;
    // rigctld writes "ChkVFO: 0"; older forms wrote the key in capitals.
    if (read_until("CHKVFO", true, lines, kConnectTimeout) != ReadOutcome::matched) {
      note_transport_failure("rigctld did not answer chk_vfo");
      return false;
    }
    // The search starts behind the six letters of the key, which the match guarantees to be there;
    // "ChkVFO: 1" is found at index 8.
    vfo_on = lines.back().find('1', 6) != std::string::npos;
    return true;
  }

  // A level that the rig refuses here is left out of later polls. If the link drops on the way,
  // the remaining commands fail at once on the closed socket.
  void probe_levels() {
    if (cancelled()) return;
    Reply reply;
    capabilities.can_read_signal = command("l STRENGTH", reply, command_timeout) && reply.code == 0;
    capabilities.can_read_swr = command("l SWR", reply, command_timeout) && reply.code == 0;
    const bool power = command("l RFPOWER", reply, command_timeout) && reply.code == 0;
    capabilities.can_read_power = power;
    // Setting is assumed to work where reading does, because trying it out would change the rig's
    // power.
    capabilities.can_set_power = power;
  }

  // Makes up to three tries, 250 ms apart. Three refusals then span about 500 ms, which is past
  // the 400 ms that read_ptt() wants before it declares PTT unreadable.
  void probe_ptt_readability() {
    // The pauses would hold up a release, so a rig that may be keyed is not probed.
    if (possibly_keyed || releasing) return;
    // Set before the tries, so a probe that is cut short is not repeated on the following polls.
    ptt_probed = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (cancelled()) return;
      // A count of zero here means the reading failed for another reason than a refusal, which
      // further tries would not settle.
      if (read_ptt().has_value() || ptt_unreadable || unavailable_count == 0) return;
      if (!socket.valid() || preempted()) return;
      sleep_resuming(kProbePause);
    }
  }

  void reset_ptt_probe() {
    unavailable_count = 0;
    ptt_unreadable = false;
    ptt_seen = false;
  }

  // rigctld now and then closes a connection it has just accepted, when
  // another client's connection closes at the same moment. A link it closes
  // before the connect is through is opened once more at once, as if the
  // first had not been: the back-off is for a rigctld that is away or stuck,
  // and the start's PTT reading waits on this connect.
  bool connect() {
    const milliseconds backoff_before = backoff;
    const Clock::time_point retry_before = retry_at;
    if (connect_once()) return true;
    if (!closed_while_connecting) return false;
    // The first attempt has already gone through schedule_retry(); undoing that keeps it from
    // lengthening the wait if the second one fails too.
    backoff = backoff_before;
    retry_at = retry_before;
    return connect_once();
  }

  // The VFO check comes first because the commands after it do not suit that mode. The timeout is
  // learned next, so that the slower probes already use it. Failures of single probes are not
  // returned one by one; the socket check at the end catches a link lost in any of them.
  bool connect_once() {
    closed_while_connecting = false;
    socket.close();
    rx_buffer.clear();
    state = RigState{};
    state.link = RigLinkState::connecting;
    capabilities = RigCapabilities{};
    vfo_mode = false;
    command_timeout = kFloorTimeout;
    if (!open_link("rigctld")) return false;
    bool vfo_on = false;
    if (!probe_vfo_mode(vfo_on)) {
      drop_link();
      return false;
    }
    if (vfo_on) {
      vfo_mode = true;
      state.link = RigLinkState::degraded;
      state.last_error =
          "rigctld is running in -o/--vfo mode, which Tandrel does not drive. Restart rigctld without -o.";
      // True although nothing can be driven: the link stays open and degraded, so poll() does not
      // keep reconnecting to a rigctld that would answer the same again.
      return true;
    }
    Reply reply;
    if (command("\\dump_state", reply, kFloorTimeout) && reply.code == 0) {
      for (const auto& line : reply.lines) {
        if (!line.starts_with("timeout=")) continue;
        auto v = parse_double(line.substr(8));
        const auto whole = v ? rigctld_rounded(*v) : std::nullopt;
        if (!whole || *whole <= 0) continue;
        const long long n = *whole;
        // Three times the rig's own timeout, but not less than the floor: 1000 gives 3000 ms, 500
        // gives 1500 and so stays at 2000. The long long keeps the product from overflowing an
        // int.
        command_timeout = 3 * n > kFloorTimeout.count() ? milliseconds(3 * n) : kFloorTimeout;
      }
    }
    if (command("\\get_info", reply, command_timeout) && reply.code == 0) {
      auto info = field(reply.lines, "Info");
      if (info && !info->empty()) {
        state.rig_name = *info;
      } else if (!reply.lines.empty()) {
        state.rig_name = reply.lines.front();
      }
    }
    (void)command("\\set_cache " + std::to_string(config.poll_period.count()), reply, command_timeout);
    // Not probed but assumed; a rig that cannot do one of these answers the command itself with an
    // error code.
    capabilities.can_tune = true;
    capabilities.can_set_mode = true;
    capabilities.can_split = true;
    probe_levels();
    // If the probe is skipped just below, this lets poll() make up for it once the rig is no
    // longer possibly keyed.
    ptt_probed = false;
    if (!possibly_keyed && !releasing) {
      reset_ptt_probe();
      probe_ptt_readability();
    }
    if (socket.valid()) {
      state.link = RigLinkState::connected;
      state.last_error.clear();
      backoff = milliseconds(1000);
      // The first poll is due at once and, as number 1, includes the level readings.
      poll_count = 0;
      next_poll = Clock::now();
      return true;
    }
    state.link = RigLinkState::disconnected;
    state.forget_readings();
    schedule_retry();
    return false;
  }

  std::optional<bool> read_ptt() {
    if (vfo_mode || !socket.valid()) return std::nullopt;
    Reply reply;
    if (!command("t", reply, command_timeout)) return std::nullopt;
    // These two codes count as refusals to report PTT and can lead to the unreadable verdict.
    if (reply.code == -11 || reply.code == -4) {
      // Refusals are not counted while the rig may be keyed or a release is under way: the verdict
      // would turn missing readings into no_reading, with which an accepted release passes as
      // confirmed.
      if (!ptt_seen && !possibly_keyed && !releasing) {
        const auto now = Clock::now();
        if (unavailable_count == 0) {
          first_unavailable_at = now;
          unavailable_count = 1;
        } else {
          ++unavailable_count;
          // Asks for both a number and a time span, so a quick burst of refusals from a busy rig
          // does not settle the matter.
          if (unavailable_count >= 3 && now - first_unavailable_at > std::chrono::nanoseconds(399999999)) {
            ptt_unreadable = true;
          }
        }
      }
      return std::nullopt;
    }
    // Any other code breaks the run of refusals.
    unavailable_count = 0;
    if (reply.code != 0) return std::nullopt;
    auto value = field(reply.lines, "PTT");
    if (!value || value->empty()) return std::nullopt;
    // Anything except "0" counts as transmitting, so an unexpected value errs towards keyed.
    const bool on = *value != "0";
    if (!on) possibly_keyed = false;
    ptt_unreadable = false;
    ptt_seen = true;
    state.ptt = on;
    return on;
  }

  // A missing, unreadable or non-positive field leaves the earlier reading in place.
  void apply_vfo_info(const Reply& reply) {
    if (auto f = field(reply.lines, "Freq"); f && !f->empty()) {
      if (auto v = parse_double(*f); v && *v > 0) state.frequency_hz = *v;
    }
    if (auto m = field(reply.lines, "Mode"); m && !m->empty()) state.mode = *m;
    if (auto w = field(reply.lines, "Width"); w && !w->empty()) {
      if (auto v = parse_double(*w); v && *v > 0) {
        if (const auto width = rigctld_rounded(*v)) state.passband_hz = *width;
      }
    }
  }

  // Does one round: reconnects if that is due, otherwise reads the VFO, then PTT, and on one round
  // in four the levels.
  void poll(Clock::time_point now) {
    if (cancelled() || paused_for_transmit()) return;
    if (state.link == RigLinkState::disconnected) {
      if (now >= retry_at) connect();
      return;
    }
    if (vfo_mode || now < next_poll) return;
    ++poll_count;
    next_poll = now + config.poll_period;
    // Makes up for a probe that connect_once() skipped, or repeats one after the operator's
    // confirmation.
    if (!ptt_probed && !possibly_keyed && !transmitting) {
      reset_ptt_probe();
      if (!releasing) probe_ptt_readability();
      if (!socket.valid() || preempted()) return;
    }
    Reply reply;
    if (!command("\\get_vfo_info VFOA", reply, command_timeout)) return;
    // rigctld answers but the radio does not. The socket stays open, and the next good round
    // returns the link to connected.
    if (reply.code != 0) {
      state.link = RigLinkState::degraded;
      state.last_error = "the radio is not answering (Hamlib error " + code_text(reply.code) + ")";
      state.forget_readings();
      return;
    }
    apply_vfo_info(reply);
    if (state.link == RigLinkState::degraded) {
      state.link = RigLinkState::connected;
      state.last_error.clear();
    }
    // Checked between the commands, so that more urgent work does not wait for the rest of the
    // round.
    if (preempted()) return;
    if (command("t", reply, command_timeout) && reply.code == 0) {
      // Just updates the display state. Unlike read_ptt() it neither clears possibly_keyed nor
      // counts refusals.
      if (auto value = field(reply.lines, "PTT")) state.ptt = !(value->size() == 1 && *value == "0");
    }
    // Passes on rounds 1, 5, 9 and so on, which keeps the slower level reads from filling each
    // round.
    if (poll_count % 4 != 1) return;
    if (preempted() || !socket.valid()) return;
    if (capabilities.can_read_signal && command("l STRENGTH", reply, command_timeout) && reply.code == 0) {
      if (auto v = level_value(reply.lines)) {
        if (const auto db = rigctld_rounded(*v)) state.signal_db = *db;
      }
    }
    if (preempted() || !socket.valid()) return;
    if (capabilities.can_read_swr && command("l SWR", reply, command_timeout) && reply.code == 0) {
      if (auto v = level_value(reply.lines); v && *v > 0) state.swr = *v;
    }
    if (preempted() || !socket.valid()) return;
    if (capabilities.can_read_power && command("l RFPOWER", reply, command_timeout) && reply.code == 0) {
      if (auto v = level_value(reply.lines)) state.power_fraction = std::clamp(*v, 0.0, 1.0);
    }
  }

  // The text must end in an open "(Hamlib error ", because the code and the closing bracket are
  // added here. The link stays up, since the rig did answer.
  bool refused(const Reply& reply, const std::string& text) {
    if (reply.code == 0) return false;
    state.last_error = text + code_text(reply.code) + ")";
    return true;
  }
};

RigctldController::RigctldController(RigConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

RigctldController::~RigctldController() {
  impl_->socket.close();
  impl_->rx_buffer.clear();
}

bool RigctldController::connect() { return impl_->connect(); }

// Leaves retry_at alone, so a later poll() may open the link again.
void RigctldController::disconnect() {
  impl_->drop_link();
  impl_->state.forget_readings();
}

RigLinkState RigctldController::link() const { return impl_->state.link; }
const RigCapabilities& RigctldController::capabilities() const { return impl_->capabilities; }
const RigState& RigctldController::state() const { return impl_->state; }
void RigctldController::poll(std::chrono::steady_clock::time_point now) { impl_->poll(now); }
void RigctldController::set_transmitting(bool transmitting) { impl_->transmitting = transmitting; }

bool RigctldController::set_ptt(bool keyed) {
  Impl& s = *impl_;
  if (s.vfo_mode) return false;
  // Raised before the command goes out, because a key that is never answered may still have
  // reached the rig. A successful release does not clear it; that takes a reading or
  // clear_possibly_keyed().
  if (keyed) s.possibly_keyed = true;
  Reply reply;
  if (!s.command(keyed ? "T 1" : "T 0", reply, s.command_timeout)) return false;
  if (s.refused(reply, "the radio refused the PTT command (Hamlib error ")) return false;
  s.state.ptt = keyed;
  return true;
}

std::optional<bool> RigctldController::read_ptt() { return impl_->read_ptt(); }
bool RigctldController::can_read_ptt() const { return !impl_->vfo_mode && !impl_->ptt_unreadable; }
void RigctldController::assume_possibly_keyed() { impl_->possibly_keyed = true; }

void RigctldController::clear_possibly_keyed(bool operator_confirmed) {
  impl_->possibly_keyed = false;
  // The operator's word also allows the PTT probe again, which the next poll that is due then
  // runs.
  if (operator_confirmed) impl_->ptt_probed = false;
}

bool RigctldController::connect_for_release() {
  // While set, cancelled() is false, so a stop request cannot prevent the reconnect that a release
  // needs, and the PTT probe with its pauses is skipped.
  impl_->releasing = true;
  const bool ok = impl_->connect();
  impl_->releasing = false;
  return ok;
}

bool RigctldController::set_frequency(double hz) {
  Impl& s = *impl_;
  if (s.vfo_mode || !s.capabilities.can_tune) return false;
  // Must come before the rounding, which has no defined result for NaN or infinity.
  if (!std::isfinite(hz) || hz <= 0) {
    s.state.last_error = "refusing to send a nonsensical frequency to the radio";
    return false;
  }
  Reply reply;
  // Sent in whole hertz: 14074000.4 goes out as 14074000, while the state keeps the value as
  // given.
  if (!s.command("F " + std::to_string(std::llround(hz)), reply, s.command_timeout)) return false;
  if (s.refused(reply, "the radio refused that frequency (Hamlib error ")) return false;
  s.state.frequency_hz = hz;
  return true;
}

bool RigctldController::set_mode(std::string_view mode, int passband_hz) {
  Impl& s = *impl_;
  if (s.vfo_mode || !s.capabilities.can_set_mode) return false;
  if (mode.empty()) {
    s.state.last_error = "no mode given";
    return false;
  }
  // A negative passband is sent as 0, and a passband of 0 or less leaves the stored reading
  // untouched.
  const int sent = std::max(passband_hz, 0);
  Reply reply;
  if (!s.command("M " + std::string(mode) + " " + std::to_string(sent), reply, s.command_timeout)) return false;
  if (s.refused(reply, "the radio does not accept the mode \"" + std::string(mode) + "\" (Hamlib error ")) {
    return false;
  }
  s.state.mode = std::string(mode);
  if (passband_hz > 0) s.state.passband_hz = passband_hz;
  return true;
}

bool RigctldController::set_power_fraction(double fraction) {
  Impl& s = *impl_;
  if (s.vfo_mode || !s.capabilities.can_set_power) {
    s.state.last_error = "this rig's power cannot be set over CAT";
    return false;
  }
  if (!std::isfinite(fraction)) {
    s.state.last_error = "refusing to send a nonsensical power level to the radio";
    return false;
  }
  // Keeps the text short enough for its buffer as well as in range: 1.7 is sent as "L RFPOWER
  // 1.000".
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  char text[32];
  std::snprintf(text, sizeof text, "L RFPOWER %.3f", clamped);
  Reply reply;
  if (!s.command(text, reply, s.command_timeout)) return false;
  if (s.refused(reply, "the radio refused that power level (Hamlib error ")) return false;
  s.state.power_fraction = clamped;
  return true;
}

std::string RigctldController::describe() const {
  return impl_->describe("rigctld");
}

std::chrono::milliseconds RigctldController::command_timeout() const { return impl_->command_timeout; }

}  // namespace tandrel
