/*
 * Helpers for the rig controllers that classify mode names, limit timing values and word the link
 * state, without any input or output or shared state. Both mode functions first reduce the name to
 * a plain key, so different spellings of a mode compare equal.
 */
#include "core/rig/rig_controller.h"

#include <algorithm>
#include <array>

namespace tandrel {
namespace {

// "usb-d" and "USB D" both give "USBD". Only ASCII letters are folded, so the locale has no
// effect.
std::string mode_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    key += c;
  }
  return key;
}

constexpr std::array<std::string_view, 10> kDataModes = {"PKT",  "USB",  "USBD",   "PKTU",    "DIGU",
                                                         "DATA", "DATAU", "PKTUSB", "DATAUSB", "USBDATA"};
constexpr std::array<std::string_view, 11> kDigitalVoice = {"C4FM", "DV",   "DSTAR", "DMR", "P25", "NXDN",
                                                            "DPMR", "DCR", "YSF",   "DN",  "VW"};
constexpr std::array<std::string_view, 27> kNotFm = {
    "USB",   "LSB",   "PKTUSB", "PKTLSB", "PKTAM", "PKTU", "PKTL", "DATAU", "DATAL",
    "DATAUSB", "DATALSB", "DIGU", "DIGL",  "UDATA", "LDATA", "AM",  "SAM",   "SAL",
    "SAH",   "DSB",   "ECSS",   "ISB",    "CW",    "RTTY", "FSK",  "PSK",   "SSB"};

bool starts_with_any(std::string_view key, auto const& table) {
  return std::any_of(table.begin(), table.end(), [&](std::string_view p) { return key.starts_with(p); });
}

}  // namespace

// A new optional reading in RigState must be reset here as well, or it would outlive the others.
void RigState::forget_readings() {
  frequency_hz.reset();
  mode.reset();
  passband_hz.reset();
  ptt.reset();
  power_fraction.reset();
  signal_db.reset();
  swr.reset();
}

bool looks_like_data_mode(std::string_view mode) {
  const std::string key = mode_key(mode);
  // The whole key must match: "USB" counts as a data mode, "USBX" does not.
  return std::find(kDataModes.begin(), kDataModes.end(), key) != kDataModes.end();
}

RigModeFamily rig_mode_family(std::string_view mode) {
  const std::string key = mode_key(mode);
  if (key.empty()) return RigModeFamily::unclassified;
  // Tested before the search for "FM", because "C4FM" contains those letters but is digital voice.
  if (starts_with_any(key, kDigitalVoice)) return RigModeFamily::unclassified;
  if (key.find("FM") != std::string::npos) return RigModeFamily::fm;
  // Prefixes suffice here: "CW-R" becomes "CWR" and matches "CW". A bare "DATA" or "PKT" matches
  // nothing and stays unclassified.
  if (starts_with_any(key, kNotFm)) return RigModeFamily::not_fm;
  return RigModeFamily::unclassified;
}

std::chrono::milliseconds effective_poll_period(std::chrono::milliseconds requested) {
  // 100 ms becomes 250 ms; 1000 ms stays.
  return std::max(requested, kMinRigPollPeriod);
}

std::string describe_rig_link(std::string prefix, const RigState& state) {
  switch (state.link) {
    case RigLinkState::disconnected: return prefix + " — not connected";
    case RigLinkState::connecting: return prefix + " — connecting";
    case RigLinkState::connected:
      return prefix + " — " + (state.rig_name.empty() ? std::string("connected") : state.rig_name);
    case RigLinkState::degraded:
      return prefix + " — " + (state.last_error.empty() ? std::string("degraded") : state.last_error);
  }
  return prefix;
}

std::chrono::milliseconds next_rig_backoff(std::chrono::milliseconds backoff) {
  // 16 s gives 30 s, not 32. Zero would stay zero, so the first delay must be positive.
  return std::min(backoff * 2, std::chrono::milliseconds(30000));
}

}  // namespace tandrel
