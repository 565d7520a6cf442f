/*
 * Holds the fixed rules and help text of the three waveforms and checks typed addresses against an
 * address grammar. policy_for_technology picks one of three accessors, each of which fills its
 * policy on the first call and hands out copies afterwards, so a caller that edits its copy
 * affects nobody else. The policy's address_grammar is the value to pass to address_accepted,
 * which keeps no state and knows nothing of the policies themselves.
 */
#include "desktop/links/bearer_policy.h"

#include <QObject>

#include <string>

#include "core/ax25/ax25_frame.h"
#include "core/hx48/hx48_envelope.h"
#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel::desktop {

namespace {

// 256 * 1024 bytes, the same for all three waveforms; only the inline limit differs between them.
constexpr std::uint64_t kPolicyMailFileLimit = 262144;

// ASCII letters only, so the text keeps its bytes otherwise.
std::string policyAsciiCase(const QString& text, bool upper) {
  // Bytes of multi-byte UTF-8 characters all lie above the ASCII range, so the loop never touches
  // them. Full Unicode case mapping could turn a foreign character into a plain letter, such as
  // the Kelvin sign into "k", and a name that was not typed would then be checked.
  std::string s = text.toStdString();
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

BearerPolicy make_fsq_policy() {
  BearerPolicy p;
  p.name = QStringLiteral("FSQ");
  p.description = QObject::tr(
      "FSQ++ — a chat-first HF keyboard mode: 33-tone IFK+ at 2 to 6 baud, narrow and readable at very low signal "
      "levels, interoperable with fldigi's FSQCALL at the standard speeds and extended here with multi-slot and Fast "
      "modes.");
  p.verified_delivery = false;
  p.relay_sent_live = false;
  // -1 lifts the limit on hops; it does not forbid relaying. The two packet waveforms set 1
  // instead.
  p.max_relay_hops = -1;
  p.relay_single_frame = false;
  p.file_action_transfers = false;
  p.mail_inline_limit = 768;
  p.mail_file_limit = kPolicyMailFileLimit;
  p.channel_model = 0;
  p.address_grammar = AddressGrammar::Fsq;
  // The help states in words what address_accepted checks for this grammar, so a change to the
  // address rules needs a change here too. The line breaks are part of the translated text.
  p.compose_help = QObject::tr(
      "Who do you want to talk to?\n\n"
      "A station: a callsign of 3 to 15 characters — letters, digits,\n"
      "and '/' for portable suffixes (Q9ABC/P).\n"
      "A suffix -1 to -15 may follow (Q9ABC-7).\n"
      "You need not have heard the station first.\n\n"
      "A group: a shared address several stations listen to at once,\n"
      "starting with '@' or '#' (@ARES).\n"
      "Typing a group here also joins it: it is added to your subscribed groups\n"
      "and its traffic is heard from now on.");
  return p;
}

BearerPolicy make_ax1200_policy() {
  BearerPolicy p;
  p.name = QStringLiteral("AX1200");
  p.description = QObject::tr(
      "AX1200 — AX.25 packet at 1200 baud AFSK (1200/2200 Hz tones), the classic VHF/UHF packet standard, carrying "
      "Keldrin's chat, file, mail and group services over a TNC or sound-card link.");
  p.verified_delivery = true;
  p.relay_sent_live = true;
  p.max_relay_hops = 1;
  p.relay_single_frame = true;
  p.file_action_transfers = true;
  // The smallest inline limit of the three. A letter of 200 bytes is above it and travels as a
  // file, yet stays inline on HX48 (256) and FSQ (768).
  p.mail_inline_limit = 128;
  p.mail_file_limit = kPolicyMailFileLimit;
  p.channel_model = 1;
  p.address_grammar = AddressGrammar::Ax25;
  p.compose_help = QObject::tr(
      "Who do you want to talk to?\n\n"
      "A station: up to six characters with an optional -SSID,\n"
      "for example Q9ABC-7.\n"
      "You need not have heard the station first.\n\n"
      "A group: a shared address several stations listen to at once,\n"
      "starting with '@' or '#' (@ARES, #SKYWARN).\n"
      "Typing a group here also joins it: it is added to your subscribed groups\n"
      "and its traffic is heard from now on.");
  return p;
}

BearerPolicy make_hx48_policy() {
  BearerPolicy p;
  p.name = QStringLiteral("HX48");
  p.description = QObject::tr(
      "HX48 — Keldrin's own packet waveform: CPFSK/4-FSK from 1200 to 2400 bit/s with selectable forward error "
      "correction and CRC-32C, carrying the same chat, file, mail and group services natively over a sound-card "
      "link.");
  p.verified_delivery = true;
  p.relay_sent_live = true;
  p.max_relay_hops = 1;
  p.relay_single_frame = true;
  p.file_action_transfers = true;
  p.mail_inline_limit = 256;
  p.mail_file_limit = kPolicyMailFileLimit;
  p.channel_model = 1;
  // Selects the check that lower-cases an address before testing it, unlike the AX.25 one, which
  // raises it to capitals.
  p.address_grammar = AddressGrammar::Hx48;
  p.compose_help = QObject::tr(
      "Who do you want to talk to?\n\n"
      "A station: a callsign of up to 31 characters — letters, digits,\n"
      "and '/' for a suffix (Q9ABC/P),\n"
      "or a station's AX1200 name (Q9ABC-7).\n\n"
      "A group: a shared address several stations listen to at once,\n"
      "starting with '@' or '#' (@ARES).\n"
      "Typing a group here also joins it: it is added to your subscribed groups\n"
      "and its traffic is heard from now on.");
  return p;
}

}  // namespace

// Built once each: the strip and the pages ask on every tick and refresh,
// and the texts do not change while the program runs.
BearerPolicy fsq_bearer_policy() {
  // The texts are translated during this first call, so the translator has to be installed before
  // anyone asks for a policy; a language loaded later does not reach the stored copy.
  // Initialisation of a local static is also safe when several threads call first.
  static const BearerPolicy policy = make_fsq_policy();
  return policy;
}

BearerPolicy ax1200_bearer_policy() {
  static const BearerPolicy policy = make_ax1200_policy();
  return policy;
}

BearerPolicy hx48_bearer_policy() {
  static const BearerPolicy policy = make_hx48_policy();
  return policy;
}

// The default case means that a technology added later gets the FSQ rules without any warning
// until it has a case of its own.
BearerPolicy policy_for_technology(RadioTechnology technology) {
  switch (technology) {
    case RadioTechnology::Ax1200: return ax1200_bearer_policy();
    case RadioTechnology::Hx48: return hx48_bearer_policy();
    default: return fsq_bearer_policy();
  }
}

// Answers yes or no only. Any change of case is made on a local copy, so the caller still holds
// the address as typed and must bring it into the form it needs.
bool address_accepted(AddressGrammar grammar, const QString& address) {
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) return false;
  switch (grammar) {
    case AddressGrammar::Fsq: {
      const std::string utf8 = trimmed.toStdString();
      return is_valid_callsign(utf8) || is_canonical_group_name(utf8);
    }
    case AddressGrammar::Ax25: {
      // Groups are tested first and in the case typed; only the station test below uses capitals.
      if (is_canonical_group_name(trimmed.toStdString())) return true;
      link::ax25::Ax25Address parsed;
      // "q9abc-7" is parsed as "Q9ABC-7", so small letters are accepted. The parsed address is
      // dropped, as only success matters here.
      return link::ax25::Ax25Address::parse(policyAsciiCase(trimmed, true), parsed);
    }
    case AddressGrammar::Hx48: {
      // Stations and groups are both tested in lower case here: "Q9ABC/P" is checked as "q9abc/p".
      const std::string lower = policyAsciiCase(trimmed, false);
      return transport::hx48::valid_hx48_callsign(lower) || transport::hx48::valid_hx48_group_name(lower);
    }
  }
  return false;
}

}  // namespace tandrel::desktop
