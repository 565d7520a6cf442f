#pragma once

// The provider ids that name the radio back-ends (bearers), and the pure
// mappings between them, the older waveform and link-kind pair, and the
// runtime the engine hub builds for them.

#include <cstdint>
#include <string_view>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

inline constexpr char kProviderNativeFsq[] = "native.fsq";
inline constexpr char kProviderNativeAx1200[] = "native.ax1200";
inline constexpr char kProviderNativeHx48[] = "native.hx48";
// Reserved: never selectable.
inline constexpr char kProviderManagedDirewolf[] = "managed.direwolf";
inline constexpr char kProviderKissBle[] = "external.kiss.ble";
inline constexpr char kProviderKissSerial[] = "external.kiss.serial";
inline constexpr char kProviderKissTcp[] = "external.kiss.tcp";

// Two or more words joined by '.', each of lower-case ASCII letters and
// digits beginning with a letter; surrounding white space fails.
bool valid_provider_id_syntax(std::string_view text);

// HX48 whatever the link kind; AX1200 by link kind (above 3: the sound card);
// every other technology FSQ.
std::string_view provider_id_for(RadioTechnology technology, Ax25LinkKind kind);

// For the six ids with an older pair, writes it and returns true; otherwise
// leaves both untouched. Compared exactly.
bool legacy_selection_for(std::string_view provider_id, RadioTechnology& technology, Ax25LinkKind& kind);

// The alternatives of the engine hub's primary runtime, in that order.
enum class RuntimeProductKind : std::uint32_t {
  None = 0,
  FsqEngine = 1,
  Ax1200RadioRuntime = 2,
  Ax25KissRuntime = 3,
  Hx48RadioRuntime = 4,
};

// The runtime a mapped id needs, availability aside; None for any other id.
RuntimeProductKind runtime_product_kind_for(std::string_view provider_id);

}  // namespace tandrel::desktop
