/*
 * Drives a radio through flrig with XML-RPC calls over HTTP on one TCP connection, one call at a
 * time. Every request goes through transact, which sends it and waits for the whole reply; call
 * adds the handling of faults. connect learns which methods flrig offers, and refresh_health turns
 * that list into capabilities once a radio answers. poll then refreshes the state in small steps,
 * reconnecting when the link is down, while the setters send a command and record the new value
 * only after flrig has accepted it. The socket, receive buffer, link state and retry timing are
 * shared through RigLinkCore.
 */
#include "core/rig/flrig_controller.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/rig/rig_link_core.h"
#include "core/rig/xmlrpc_lite.h"

namespace tandrel {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultPort = 12345;
constexpr milliseconds kCallTimeout{2000};
constexpr milliseconds kPttTimeout{3000};
// Replies are awaited in slices of this length, so the deadline in transact is looked at between
// them.
constexpr milliseconds kReadSlice{100};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

// Reads a leading number and ignores what follows it: " 2400 Hz" gives 2400 and "-12x" gives -12.
// Text without a digit after the optional sign gives nothing.
std::optional<int> flrig_parse_int(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= text.size() || text[p] < '0' || text[p] > '9') return std::nullopt;
  long long value = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    value = value * 10 + (text[p] - '0');
    // Tested after each digit, so the value cannot overflow before it is refused and the result
    // fits an int.
    if (value > 100000000) return std::nullopt;
    ++p;
  }
  return static_cast<int>(negative ? -value : value);
}

struct FlrigController::Impl : RigLinkCore {
  // Replaced only when connect has read a new list, so has_method keeps answering from the last
  // one while the link is down.
  std::vector<std::string> methods;
  // Picks which of the slower readings a poll makes.
  std::uint32_t poll_count = 0;
  // In watts; 0 means unknown and keeps both power capabilities off.
  std::int32_t max_power_w = 0;

  explicit Impl(RigConfig c) : RigLinkCore(std::move(c), kDefaultPort) {}

  bool has_method(std::string_view name) const {
    return std::find(methods.begin(), methods.end(), name) != methods.end();
  }

  // True means a readable reply arrived, and that includes a fault: flrig refused the call but the
  // link works. False means there is no usable answer.
  bool transact(const std::string& method, const std::vector<XmlRpcParam>& params, XmlRpcResult& result,
                milliseconds timeout) {
    if (!socket.valid()) {
      state.link = RigLinkState::disconnected;
      state.last_error = "not connected to flrig";
      return false;
    }
    // Replies carry nothing here that ties them to a request, only their order does. Bytes waiting
    // before the request is sent would be taken for its answer.
    if (stale_bytes()) {
      note_transport_failure(
          "flrig sent a response nobody asked for; reconnecting so that no answer is matched to the wrong call");
      return false;
    }
    const std::string request = http_build_post(config.host, port(), xmlrpc_build_call(method, params));
    if (!socket.write_all(request, timeout)) {
      note_transport_failure("could not send " + method + ": " + socket.last_error());
      return false;
    }
    // Starts after the send, so the reply gets the full timeout of its own.
    const auto deadline = Clock::now() + timeout;
    std::string body;
    std::uint64_t consumed = 0;
    for (;;) {
      // Comes before the deadline test, so a reply completed by the last read still counts. It
      // also has to run again after each read, as a reply may arrive in several parts.
      const HttpBodyResult r = http_extract_body(rx_buffer, body, consumed);
      if (r == HttpBodyResult::complete) break;
      if (r == HttpBodyResult::invalid) {
        note_transport_failure("flrig sent something that is not an HTTP response");
        return false;
      }
      if (Clock::now() >= deadline) {
        note_transport_failure(method + " timed out after " + std::to_string(timeout.count()) + " ms");
        return false;
      }
      if (socket.read_some(rx_buffer, kReadSlice) == TcpSocket::ReadResult::failure) {
        note_transport_failure("flrig closed the connection");
        return false;
      }
    }
    // Removes just this reply; bytes after it stay in the buffer.
    rx_buffer.erase(0, static_cast<std::size_t>(consumed));
    result = xmlrpc_parse_response(body);
    if (result.ok || result.fault) {
      // Any readable reply, a fault included, sets the retry delay back to its starting value.
      backoff = milliseconds(1000);
      return true;
    }
    note_transport_failure("could not read flrig's reply to " + method + ": " + result.error);
    return false;
  }

  // On failure `value` is left as it was. A fault only fills last_error and does not touch the
  // link state.
  bool call(const std::string& method, const std::vector<XmlRpcParam>& params, XmlRpcValue& value,
            milliseconds timeout) {
    XmlRpcResult result;
    if (!transact(method, params, result, timeout)) return false;
    if (result.fault) {
      state.last_error = method + " failed: " + result.fault_string;
      return false;
    }
    value = std::move(result.value);
    return true;
  }

  // The two power flags are missing here because they also need the maximum power, which
  // read_capabilities asks for.
  void set_method_flags() {
    capabilities.can_tune = has_method("rig.set_vfoA");
    capabilities.can_set_mode = has_method("rig.set_modeA");
    capabilities.can_read_signal = has_method("rig.get_DBM");
    capabilities.can_split = has_method("rig.set_split");
  }

  // Each answer is optional: a missing method or a failed call leaves its list empty or the
  // maximum at 0. Cancellation is checked before each query, because one can block for the length
  // of its timeout.
  void read_capabilities() {
    capabilities.modes.clear();
    capabilities.bandwidths.clear();
    max_power_w = 0;
    XmlRpcValue v;
    if (cancelled()) return;
    if (has_method("rig.get_modes") && call("rig.get_modes", {}, v, kCallTimeout)) {
      for (const auto& item : v.items) {
        if (!item.text.empty()) capabilities.modes.push_back(item.text);
      }
    }
    if (cancelled()) return;
    if (has_method("rig.get_bws") && call("rig.get_bws", {}, v, kCallTimeout) && !v.items.empty()) {
      // The widths are read from the list nested in the first item. Entries that do not start with
      // a positive number are dropped.
      for (const auto& item : v.items.front().items) {
        if (auto bw = flrig_parse_int(item.text); bw && *bw > 0) capabilities.bandwidths.push_back(*bw);
      }
    }
    if (cancelled()) return;
    if (has_method("rig.get_maxpwr") && call("rig.get_maxpwr", {}, v, kCallTimeout)) {
      // Capped at 1073741824 so that the value fits the 32-bit field.
      if (auto w = v.as_int(); w && *w > 0) max_power_w = static_cast<std::int32_t>(std::min<std::int64_t>(*w, 1 << 30));
    }
    capabilities.can_set_power = has_method("rig.set_power") && max_power_w > 0;
    capabilities.can_read_power = has_method("rig.get_power") && max_power_w > 0;
  }

  // An empty name means flrig answers but has no radio, which is reported as degraded and not as a
  // lost link. Returns true only when a radio is named.
  bool refresh_health() {
    XmlRpcValue v;
    if (!call("rig.get_xcvr", {}, v, kCallTimeout)) return false;
    const bool was_connected = state.link == RigLinkState::connected;
    if (!v.text.empty()) {
      state.rig_name = v.text;
      state.link = RigLinkState::connected;
      state.last_error.clear();
      // Capabilities are read only on the change to connected, which spares the extra calls on
      // routine checks.
      if (was_connected) return true;
      set_method_flags();
      read_capabilities();
      return true;
    }
    state.rig_name.clear();
    state.link = RigLinkState::degraded;
    state.last_error = "flrig is running but not connected to a radio";
    state.forget_readings();
    // The next change to connected fills these again from the stored method list.
    if (was_connected) capabilities = RigCapabilities{};
    return false;
  }

  // True means that flrig listed its methods; the radio itself may still be missing, as the result
  // of refresh_health is ignored.
  bool connect() {
    drop_link();
    state = RigState{};
    state.link = RigLinkState::connecting;
    if (!open_link("flrig")) return false;
    XmlRpcValue list;
    if (!call("system.listMethods", {}, list, kCallTimeout)) {
      drop_link();
      schedule_retry();
      return false;
    }
    methods.clear();
    for (const auto& item : list.items) {
      if (!item.text.empty()) methods.push_back(item.text);
    }
    capabilities = RigCapabilities{};
    set_method_flags();
    backoff = milliseconds(1000);
    // Makes the next poll number 1, which begins with a health check, and the line below makes it
    // due at once.
    poll_count = 0;
    next_poll = Clock::now();
    (void)refresh_health();
    return true;
  }

  void poll(Clock::time_point now) {
    // Comes before the reconnect, so a pause for transmitting holds that back too.
    if (cancelled() || paused_for_transmit()) return;
    if (state.link == RigLinkState::disconnected) {
      if (now >= retry_at) connect();
      return;
    }
    if (now < next_poll) return;
    // Counted from now and not from the old due time, so a late poll is not followed by a burst of
    // others.
    next_poll = now + config.poll_period;
    ++poll_count;
    // Polls 1, 5, 9 and so on check health and read signal and power; polls 3, 7, 11 read the
    // bandwidth. The other polls make neither round.
    if (poll_count % 4 == 1 && !refresh_health()) return;
    // Needed on polls without a health check, where the link may still be degraded from an earlier
    // one.
    if (state.link != RigLinkState::connected) return;
    // Asked again before each reading, so a waiting command or a lost socket ends the round early.
    // Readings not reached, or not understood, keep their earlier values.
    auto go_on = [&] { return !preempted() && socket.valid(); };
    XmlRpcValue v;
    if (!go_on()) return;
    if (call("rig.get_vfoA", {}, v, kCallTimeout)) {
      if (auto hz = v.as_double(); hz && *hz > 0) state.frequency_hz = *hz;
    }
    if (!go_on()) return;
    if (call("rig.get_modeA", {}, v, kCallTimeout) && !v.text.empty()) state.mode = v.text;
    if (!go_on()) return;
    if (has_method("rig.get_ptt") && call("rig.get_ptt", {}, v, kCallTimeout)) {
      if (auto on = v.as_bool()) state.ptt = *on;
    }
    if (poll_count % 4 == 1) {
      if (!go_on()) return;
      if (capabilities.can_read_signal && call("rig.get_DBM", {}, v, kCallTimeout)) {
        // Shifted by 73 and rounded: -60.4 gives 13.
        if (auto dbm = v.as_double()) state.signal_db = static_cast<int>(std::lround(*dbm + 73.0));
      }
      if (!go_on()) return;
      if (capabilities.can_read_power && call("rig.get_power", {}, v, kCallTimeout)) {
        if (auto w = v.as_double(); w && *w >= 0) {
          // can_read_power is set only with a maximum above zero, so the division holds. 25 W of
          // 100 W gives 0.25, and a reading above the maximum gives 1.
          state.power_fraction = std::clamp(*w / static_cast<double>(max_power_w), 0.0, 1.0);
        }
      }
    }
    if (poll_count % 4 == 3) {
      if (!go_on()) return;
      if (has_method("rig.get_bwA") && call("rig.get_bwA", {}, v, kCallTimeout) && !v.items.empty()) {
        if (auto bw = flrig_parse_int(v.items.front().text); bw && *bw > 0) state.passband_hz = *bw;
      }
    }
  }
};

FlrigController::FlrigController(RigConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

FlrigController::~FlrigController() { impl_->socket.close(); }

bool FlrigController::connect() { return impl_->connect(); }

void FlrigController::disconnect() {
  impl_->drop_link();
  impl_->state.forget_readings();
}

RigLinkState FlrigController::link() const { return impl_->state.link; }
const RigCapabilities& FlrigController::capabilities() const { return impl_->capabilities; }
const RigState& FlrigController::state() const { return impl_->state; }
void FlrigController::poll(std::chrono::steady_clock::time_point now) { impl_->poll(now); }
void FlrigController::set_transmitting(bool transmitting) { impl_->transmitting = transmitting; }

// Does not connect by itself. After a timeout, false does not tell whether the radio was keyed,
// and state keeps the earlier value.
bool FlrigController::set_ptt(bool keyed) {
  Impl& s = *impl_;
  if (!s.has_method("rig.set_ptt")) {
    s.state.last_error = "this flrig build has no rig.set_ptt";
    return false;
  }
  XmlRpcValue v;
  if (!s.call("rig.set_ptt", {xmlrpc_int(keyed ? 1 : 0)}, v, kPttTimeout)) return false;
  s.state.ptt = keyed;
  return true;
}

// Nothing means unknown, not unkeyed: no connection, no such method, a failed call or an answer
// that is not a yes or no.
std::optional<bool> FlrigController::read_ptt() {
  Impl& s = *impl_;
  if (!s.socket.valid() || !s.has_method("rig.get_ptt")) return std::nullopt;
  XmlRpcValue v;
  if (!s.call("rig.get_ptt", {}, v, kCallTimeout)) return std::nullopt;
  auto on = v.as_bool();
  if (on) s.state.ptt = *on;
  return on;
}

bool FlrigController::can_read_ptt() const { return impl_->has_method("rig.get_ptt"); }

bool FlrigController::connect_for_release() {
  // Raised only for the length of this connect and lowered whether or not it succeeds.
  impl_->releasing = true;
  const bool ok = impl_->connect();
  impl_->releasing = false;
  return ok;
}

bool FlrigController::set_frequency(double hz) {
  Impl& s = *impl_;
  if (!s.capabilities.can_tune) {
    s.state.last_error = "this rig cannot be tuned over CAT";
    return false;
  }
  // isfinite is needed as well, because NaN is not <= 0 and would pass the second test.
  if (!std::isfinite(hz) || hz <= 0) {
    s.state.last_error = "refusing to send a nonsensical frequency to the radio";
    return false;
  }
  XmlRpcValue v;
  if (!s.call("rig.set_vfoA", {xmlrpc_double(hz)}, v, kCallTimeout)) return false;
  s.state.frequency_hz = hz;
  return true;
}

bool FlrigController::set_mode(std::string_view mode, int passband_hz) {
  Impl& s = *impl_;
  if (!s.capabilities.can_set_mode) {
    s.state.last_error = "this rig's mode cannot be set over CAT";
    return false;
  }
  XmlRpcValue v;
  if (!s.call("rig.set_modeA", {xmlrpc_string(mode)}, v, kCallTimeout)) return false;
  auto accepted = v.as_int();
  // The call itself can succeed while the radio turns the mode down, which shows as 0 or as no
  // number.
  if (!accepted || *accepted == 0) {
    s.state.last_error = "the radio does not have a mode called " + quoted(mode);
    return false;
  }
  // The mode goes first and the width second. A width of 0 or less, or a flrig without the method,
  // changes the mode alone.
  if (passband_hz > 0 && s.has_method("rig.set_bandwidth")) {
    if (!s.call("rig.set_bandwidth", {xmlrpc_int(passband_hz)}, v, kCallTimeout)) {
      // The radio is already in the new mode, so that is recorded although the result is false.
      // The width is now unknown and is cleared.
      s.state.mode = std::string(mode);
      s.state.passband_hz.reset();
      s.state.last_error = "the mode changed to " + quoted(mode) + ", but the radio did not accept a " +
                           std::to_string(passband_hz) + " Hz bandwidth";
      return false;
    }
    s.state.passband_hz = passband_hz;
  }
  s.state.mode = std::string(mode);
  return true;
}

bool FlrigController::set_power_fraction(double fraction) {
  Impl& s = *impl_;
  if (!s.capabilities.can_set_power) {
    s.state.last_error = "this rig's power cannot be set over CAT";
    return false;
  }
  // Tested before the clamp, which would let NaN through and turn infinity into full power.
  if (!std::isfinite(fraction)) {
    s.state.last_error = "refusing to send a nonsensical power level to the radio";
    return false;
  }
  const double clamped = std::clamp(fraction, 0.0, 1.0);
  // Whole watts, halves rounded up: 0.25 of 50 W is 12.5 and is sent as 13. The state keeps 0.25
  // until a power reading replaces it.
  const long long watts = std::llround(static_cast<double>(s.max_power_w) * clamped);
  XmlRpcValue v;
  if (!s.call("rig.set_power", {xmlrpc_int(watts)}, v, kCallTimeout)) return false;
  s.state.power_fraction = clamped;
  return true;
}

std::string FlrigController::describe() const {
  return impl_->describe("flrig");
}

}  // namespace tandrel
