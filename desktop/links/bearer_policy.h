#pragma once

// What the waveform in use allows the compose side: delivery choice, relay
// rules, what the send-file action does, letter size limits, the channel's
// kind and the grammar of addresses, with the address box's help text.

#include <QString>

#include <cstdint>

#include "core/runtimes/radio_technology.h"

namespace tandrel::desktop {

enum class AddressGrammar : std::uint32_t {
  Fsq = 0,
  Ax25 = 1,
  Hx48 = 2,
};

struct BearerPolicy {
  QString name;         // not translated
  QString description;  // translated
  bool verified_delivery = false;
  bool relay_sent_live = false;
  std::int64_t max_relay_hops = -1;  // -1: no limit
  bool relay_single_frame = false;
  bool file_action_transfers = false;
  std::uint64_t mail_inline_limit = 0;  // bytes above which a letter travels as a file
  std::uint64_t mail_file_limit = 0;    // largest letter as a file, in bytes
  std::uint32_t channel_model = 0;      // 0 keyboard channel with a slot plan, 1 one packet channel
  AddressGrammar address_grammar = AddressGrammar::Fsq;
  QString compose_help;  // translated
};

BearerPolicy fsq_bearer_policy();
BearerPolicy ax1200_bearer_policy();
BearerPolicy hx48_bearer_policy();
// AX1200 and HX48 by name; every other value FSQ.
BearerPolicy policy_for_technology(RadioTechnology technology);
// (The running engine's policy: policy_for in desktop/engine/views/hub_view.h.)

// Whether a station or group address is valid under a grammar; surrounding
// white space is trimmed, an unknown grammar refuses everything.
bool address_accepted(AddressGrammar grammar, const QString& address);

}  // namespace tandrel::desktop
