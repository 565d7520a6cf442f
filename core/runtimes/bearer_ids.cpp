/*
 * Translates between bearer ids and the technology, link kind and runtime product they stand for.
 * Lookups by id scan one table for an exact match, while the way back is a separate switch that
 * yields an id for every input. A new bearer therefore has to be added in both places.
 */
#include "core/runtimes/bearer_ids.h"

#include <array>

namespace tandrel::desktop {

namespace {

struct BearerIdMapping {
  std::string_view id;
  RadioTechnology technology;
  Ax25LinkKind kind;
  RuntimeProductKind product;
};

// In the order the ids are compared.
constexpr std::array<BearerIdMapping, 6> kBearerIdMappings{{
    {kProviderNativeFsq, RadioTechnology::Fsq, Ax25LinkKind::SoundCardModem, RuntimeProductKind::FsqEngine},
    {kProviderNativeAx1200, RadioTechnology::Ax1200, Ax25LinkKind::SoundCardModem,
     RuntimeProductKind::Ax1200RadioRuntime},
    {kProviderKissBle, RadioTechnology::Ax1200, Ax25LinkKind::BluetoothKiss, RuntimeProductKind::Ax25KissRuntime},
    {kProviderKissSerial, RadioTechnology::Ax1200, Ax25LinkKind::SerialKiss, RuntimeProductKind::Ax25KissRuntime},
    {kProviderKissTcp, RadioTechnology::Ax1200, Ax25LinkKind::NetworkKiss, RuntimeProductKind::Ax25KissRuntime},
    {kProviderNativeHx48, RadioTechnology::Hx48, Ax25LinkKind::SoundCardModem, RuntimeProductKind::Hx48RadioRuntime},
}};

// The pointer refers to the constant table and stays valid for the whole run; null means an
// unknown id.
const BearerIdMapping* bearer_id_mapping(std::string_view id) {
  for (const BearerIdMapping& m : kBearerIdMappings) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

// Accepts two or more words joined by dots, each a lower-case letter followed by lower-case
// letters or digits. "a.b1" passes, "a" fails for having one word, and "a..b" fails on the empty
// word.
bool valid_provider_id_syntax(std::string_view text) {
  std::size_t words = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('.', at);
    const std::string_view word = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (word.empty() || word[0] < 'a' || word[0] > 'z') return false;
    for (const char c : word) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    ++words;
    if (end == std::string_view::npos) break;
    // After a trailing dot this equals the text's length, which substr still accepts; the empty
    // word it returns is then refused.
    at = end + 1;
  }
  return words >= 2;
}

// The kind counts only for Ax1200, so Fsq with SerialKiss gives the native Fsq id, which maps back
// to SoundCardModem.
std::string_view provider_id_for(RadioTechnology technology, Ax25LinkKind kind) {
  switch (technology) {
    case RadioTechnology::Hx48:
      return kProviderNativeHx48;
    case RadioTechnology::Ax1200:
      switch (kind) {
        case Ax25LinkKind::BluetoothKiss: return kProviderKissBle;
        case Ax25LinkKind::SerialKiss: return kProviderKissSerial;
        case Ax25LinkKind::NetworkKiss: return kProviderKissTcp;
        default: return kProviderNativeAx1200;
      }
    default:
      return kProviderNativeFsq;
  }
}

// For an unknown id both outputs keep the values the caller gave them.
bool legacy_selection_for(std::string_view provider_id, RadioTechnology& technology, Ax25LinkKind& kind) {
  const BearerIdMapping* m = bearer_id_mapping(provider_id);
  if (m == nullptr) return false;
  technology = m->technology;
  kind = m->kind;
  return true;
}

RuntimeProductKind runtime_product_kind_for(std::string_view provider_id) {
  const BearerIdMapping* m = bearer_id_mapping(provider_id);
  return m == nullptr ? RuntimeProductKind::None : m->product;
}

}  // namespace tandrel::desktop
