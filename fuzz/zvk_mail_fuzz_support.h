#pragma once

// Shared by the mail fuzz targets: mail messages built from fuzzed fields
// that pass the mail rules, so the search spends its time behind the
// readers' checks instead of at them.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/crc32c.h"
#include "core/services/zvk_mail_protocol.h"

namespace keldrin::fuzz {

// Maps any bytes onto an alphabet, keeping length between 1 and max.
inline std::string fuzz_text_over(FuzzedDataProvider& in, std::string_view alphabet, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  if (s.empty()) s = "a";
  for (char& c : s) c = alphabet[static_cast<std::uint8_t>(c) % alphabet.size()];
  return s;
}

// Targets that keep state set this, so that names and ids mostly come from a
// few that meet again instead of never matching.
inline bool& fuzz_mail_pooled() {
  static bool pooled = false;
  return pooled;
}

// Seven times in eight a pooled name, when pooling is on; else any over the alphabet.
inline std::string fuzz_pooled_text(FuzzedDataProvider& in, const std::array<const char*, 4>& pool,
                                    std::string_view alphabet, std::size_t max) {
  if (fuzz_mail_pooled() && in.ConsumeIntegralInRange<int>(0, 7) != 0) {
    return pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
  }
  return fuzz_text_over(in, alphabet, max);
}

inline std::string fuzz_mail_callsign(FuzzedDataProvider& in) {
  return fuzz_pooled_text(in, {"n0call", "k1abc", "w2xyz", "ea8/n0call"}, "abcdefghijklmnopqrstuvwxyz0123456789-/",
                          tandrel::transport::kZvkMailMaxCallsign);
}

inline std::string fuzz_mail_id(FuzzedDataProvider& in) {
  return fuzz_pooled_text(in, {"k1abc-100-1", "k1abc-100-2", "w2xyz-200-1", "n0call-300-1"},
                          "abcdefghijklmnopqrstuvwxyz0123456789#-./@_", tandrel::transport::kZvkMailMaxMessageId);
}

inline std::vector<tandrel::transport::ZvkMailHeadline> fuzz_headlines(FuzzedDataProvider& in, std::size_t least) {
  std::vector<tandrel::transport::ZvkMailHeadline> out(
      in.ConsumeIntegralInRange<std::size_t>(least, tandrel::transport::kZvkMailMaxHeadlines));
  for (auto& h : out) {
    h.message_id = fuzz_mail_id(in);
    h.origin = fuzz_mail_callsign(in);
    h.inline_size = in.ConsumeIntegral<std::uint32_t>();
  }
  return out;
}

template <typename Letter>
void fuzz_letter(FuzzedDataProvider& in, Letter& m, bool body_needed) {
  m.message_id = fuzz_mail_id(in);
  m.origin = fuzz_mail_callsign(in);
  m.final_recipient = fuzz_mail_callsign(in);
  m.sent_at_min = in.ConsumeIntegral<std::uint32_t>();
  m.body_kind = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
  if (m.body_kind == 0) {
    m.body = in.ConsumeRandomLengthString(tandrel::transport::kZvkMailMaxBody);
    if (body_needed && m.body.empty()) m.body = "x";
    return;  // an inline body carries no size or digest of its own
  }
  m.object_id = in.ConsumeIntegral<std::uint32_t>() | 1u;
  // Size and digest travel together, and only with a size.
  m.body_size = in.ConsumeIntegral<std::uint32_t>();
  if (m.body_size != 0) {
    for (auto& b : m.body_digest) b = in.ConsumeIntegral<std::uint8_t>();
  }
}

// A message of the kind the first byte picks; valid by construction.
inline tandrel::transport::ZvkMailMessage fuzz_mail_message(FuzzedDataProvider& in) {
  using namespace tandrel::transport;
  switch (in.ConsumeIntegralInRange<int>(0, 8)) {
    case 0:
      return ZvkMailAnnounce{fuzz_headlines(in, 1)};
    case 1:
      return ZvkMailQuery{};
    case 2: {
      ZvkMailEnumerate m;
      m.headlines = fuzz_headlines(in, 0);
      m.more = in.ConsumeBool();
      return m;
    }
    case 3:
      return ZvkMailFetch{fuzz_mail_id(in)};
    case 4: {
      ZvkMailDeliver m;
      fuzz_letter(in, m, false);
      return m;
    }
    case 5:
      return ZvkMailAck{fuzz_mail_id(in)};
    case 6: {
      ZvkMailDeposit m;
      fuzz_letter(in, m, true);
      m.expires_at_min = in.ConsumeIntegral<std::uint32_t>();
      return m;
    }
    case 7:
      return ZvkMailDepositAck{fuzz_mail_id(in), in.ConsumeBool()};
    default:
      return ZvkMailDeliveredNotice{fuzz_mail_id(in)};
  }
}

// "<m0><m1>", the version and the body, sealed with its CRC-32C as the
// mail and receipt readers expect, so fuzzed fields reach the field readers.
inline std::vector<std::uint8_t> seal_zvk_frame(char m0, char m1, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(m0), static_cast<std::uint8_t>(m1), 0x10};
  out.insert(out.end(), body.begin(), body.end());
  const std::uint32_t crc = tandrel::transport::ax25::crc32c(out);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

}  // namespace keldrin::fuzz
