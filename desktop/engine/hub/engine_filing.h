#pragma once

// Small pieces of the hub's filing of received traffic that other topics
// share: callsign comparison in evidence, the SNR of a signal report, the
// command a station action stands for, and the bound on tables keyed by
// callsigns heard on the air.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsq/rx_equalizer.h"
#include "core/fsq/slot_plan.h"
#include "core/station/conversation.h"
#include "core/station/protocol_triggers.h"

namespace tandrel::desktop {

// True only when both are non-empty, of the same length and equal after
// ASCII lower-casing.
bool evidence_call_equal(std::string_view a, std::string_view b);

// The SNR in dB a signal report carries: at least 10 bytes, byte 8 set, the
// first four a signed big-endian count of thousandths of a dB.
std::optional<double> signalReportSnr(const std::vector<std::uint8_t>& payload);

// The directed command a station-action kind stands for, if any.
std::optional<DirectedCommand> hx48_command_for_kind(std::uint8_t kind);

// Updates stations of the list by callsign from newer observations and
// appends new ones; true when the list changed.
bool mergeHeardObservations(std::vector<HeardStation>& list, const std::vector<HeardStation>& observations);

// The first station of the list with this call; else, when the call is not
// empty and the list has room below `limit`, a new one appended (upper-case
// display, first heard `when`); else nullptr, counting a drop when the list
// was full.
HeardStation* heardStationFor(std::vector<HeardStation>& list, const std::string& call, WallTime when,
                              std::size_t limit, std::uint64_t& drops);

// Whether a receive-emphasis event is a learned slope worth storing: a
// selection on the authoritative head, on a named audio path, behind at
// least 24 windows, and different from the slope stored last.
bool fsqEmphasisRecordWanted(const native::RxEmphasisEvent& event, std::size_t head,
                             std::optional<std::size_t> authoritative, bool pathIdentified, double lastStoredSlope);

// The slot a tune tone plays on: the one other FSQ stations use, else slot 0.
std::size_t fsqTuneSlot(const std::vector<Slot>& plan);

// The length of the run prefix an id begins with (digits, '-', digits,
// '/'); 0 when it has none.
std::size_t runIdPrefixLength(std::string_view id);

// Tables keyed by callsigns from the air hold at most this many stations,
// as the heard list does.
inline constexpr std::size_t kAirKeyedStationLimit = 512;

}  // namespace tandrel::desktop
