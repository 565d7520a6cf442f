/*
 * Turns received transport messages into checked, classified records and composes outgoing
 * directed text. On the way in, addresses are normalised, metadata sets the kind and assurance,
 * and the trigger character then decides how the text splits into command, relay origin, filename
 * and body. On the way out, the composers build text in the same layout, which the relay
 * prediction reuses to work out what a first hop sends on.
 */
#include "core/station/inbound_message_adapt.h"

#include "core/station/callsign.h"
#include "core/station/group_name.h"

namespace tandrel {
namespace {

// Characters that can stand as a second trigger at the start of the text. Letters, digits, ':' and
// '/' are absent, so text starting with them stays whole.
constexpr std::string_view kTriggerLike = " !#$%&'()*+,-.;<=>?@[\\]^_{|}~";

bool is_trigger_like(char c) { return kTriggerLike.find(c) != std::string_view::npos; }

}  // namespace

// An invalid origin is returned empty but the split still succeeds, so the body is kept. Only one
// space after the bracket is removed; further spaces belong to the body.
bool split_relayed_origin(std::string_view text, std::string& origin, std::string& body) {
  const std::size_t bracket = text.find(']');
  if (text.empty() || bracket == std::string_view::npos) return false;
  origin = normalize_callsign(text.substr(0, bracket));
  if (classify_callsign(origin, {}) == CallsignClass::invalid) origin.clear();
  std::string_view rest = text.substr(bracket + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  body = std::string(rest);
  return true;
}

ParsedMessage parsed_message_from_inbound(const transport::InboundMessage& message) {
  ParsedMessage parsed;
  // The source as received stays here even when normalising yields nothing and source remains
  // unset.
  parsed.source_text = message.source;
  if (auto source = normalize_callsign(message.source); !source.empty()) parsed.source = std::move(source);
  bool dest_valid = false;
  if (auto dest = normalize_callsign(message.destination);
      // A '#' group travels as "@/n..." on the air, which is no callsign but
      // must stay a destination, or the group could never be answered.
      !dest.empty() && (classify_callsign(dest, {}) != CallsignClass::invalid || canonical_group_from_fsq(dest))) {
    parsed.dest = std::move(dest);
    dest_valid = true;
  }
  parsed.local_only = message.flags.local_only;

  char trigger = 0;
  // Other transports skip this block, so crc16_present stays unset rather than false, and trigger
  // stays 0, which makes the whole payload the body.
  if (const auto* fsq = std::get_if<transport::FsqMessageMetadata>(&message.metadata)) {
    parsed.assurance = fsq->verdict == 3   ? MessageAssurance::trusted
                       : fsq->verdict == 2 ? MessageAssurance::review
                                           : MessageAssurance::watch;
    parsed.crc_valid = fsq->callsign_crc_valid;
    const bool crc16_present = fsq->crc16_state == 2;
    parsed.crc16_present = crc16_present;
    parsed.crc16_verified = crc16_present && fsq->crc16_verified;
    parsed.recovered_framing = fsq->recovered_start != 0 ? fsq->recovered_start : fsq->recovered_end;
    parsed.assurance_flags = fsq->reasons;
    trigger = fsq->trigger;
    // The order matters: header class and message type settle kinds 4 and 0 before any checksum is
    // consulted, and a review verdict with the known-callsign reason gives kind 1 even without a
    // valid checksum.
    if (fsq->header_class == 1 || message.message_type == 13) {
      parsed.kind = 4;
    } else if (fsq->header_class == 3) {
      parsed.kind = 0;
    } else if ((fsq->reasons & transport::kReasonKnownCallsignReview) != 0 &&
               parsed.assurance == MessageAssurance::review) {
      parsed.kind = 1;
    } else {
      parsed.kind = (parsed.crc_valid || parsed.crc16_verified) ? 1 : 0;
    }
  } else {
    parsed.kind = message.message_type == 13 ? 4 : 0;
  }

  // These two destinations replace kind 0 or 1, but not 4.
  if (parsed.kind != 4 && dest_valid) {
    if (*parsed.dest == "allcall") parsed.kind = 2;
    if (*parsed.dest == "cqcqcq") parsed.kind = 3;
  }

  std::string text(message.payload.begin(), message.payload.end());
  parsed.raw_text = text;
  // Built before any second trigger or filename is stripped, so messages differing only in those
  // get different keys. Source a, destination b, trigger '?' and text hi give 'a:b?hi'.
  parsed.reply_key = parsed.source_text + ':' + message.destination;
  if (trigger != 0) parsed.reply_key += trigger;
  parsed.reply_key += text;

  if (trigger == 0 || parsed.kind == 4) {
    parsed.body = std::move(text);
    return parsed;
  }

  switch (trigger) {
    case '[': {
      std::string origin;
      std::string rest;
      // After '[' comes an origin, then possibly a further trigger: 'x]?hi' takes its command from
      // '?' and leaves the body 'hi'. Without a closing bracket, '[' itself is looked up as the
      // command.
      if (split_relayed_origin(text, origin, rest)) {
        if (!origin.empty()) parsed.relayed_from = origin;
        text = std::move(rest);
        if (!text.empty() && is_trigger_like(text.front())) {
          parsed.command = trigger_to_command(text.front());
          text.erase(0, 1);
        }
      } else {
        parsed.command = trigger_to_command('[');
      }
      break;
    }
    case '=':
      // '=' marks the message local-only, and a further trigger may open the text; a space there
      // is removed without setting a command.
      parsed.local_only = true;
      if (!text.empty() && is_trigger_like(text.front())) {
        if (text.front() != ' ') parsed.command = trigger_to_command(text.front());
        text.erase(0, 1);
      }
      break;
    case ' ':
      break;
    default:
      parsed.command = trigger_to_command(trigger);
      break;
  }

  // A name in brackets at the start of mailbox text becomes the filename: '[f]hi' gives f and
  // 'hi'. Without a closing bracket the text stays whole.
  if ((parsed.command == DirectedCommand::MailboxWrite || parsed.command == DirectedCommand::MailboxRead) &&
      !text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string::npos) {
      parsed.filename = text.substr(1, close - 1);
      text.erase(0, close + 1);
    }
  }
  parsed.body = std::move(text);
  return parsed;
}

std::string compose_directed_body(DirectedCommand command, std::string_view text,
                                  const std::optional<std::string>& argument) {
  std::string out;
  const bool mailbox = command == DirectedCommand::MailboxWrite || command == DirectedCommand::MailboxRead;
  if (mailbox && argument && !argument->empty()) out += '[' + *argument + ']';
  if (text.empty()) return out;
  // These commands take their text with no space before it, the others get one. A mailbox write
  // with argument f and text x gives '[f]x'.
  if (command == DirectedCommand::MailboxWrite || command == DirectedCommand::Alert ||
      command_to_trigger(command) == ' ') {
    out += text;
  } else {
    out += ' ';
    out += text;
  }
  return out;
}

std::string compose_directed(std::string_view destination, DirectedCommand command,
                             std::string_view text, const std::optional<std::string>& argument) {
  std::string out(destination);
  out += command_to_trigger(command);
  out += compose_directed_body(command, text, argument);
  return out;
}

// The first hop is the station being predicted, so the onward text starts with the second: hops a,
// b and destination c give 'b;c' followed by the trigger and body. On false both outputs are left
// unchanged.
bool expected_first_hop_retransmission(const std::vector<std::string>& hops,
                                       std::string_view destination, DirectedCommand command,
                                       std::string_view text,
                                       const std::optional<std::string>& argument,
                                       std::string& next_destination, std::string& next_body) {
  if (hops.empty()) return false;
  std::string onward;
  for (std::size_t i = 1; i < hops.size(); ++i) onward += hops[i] + ';';
  onward += compose_directed(destination, command, text, argument);
  const std::size_t length = fsq_leading_destination_length(onward);
  if (length == 0) return false;
  next_destination = normalize_callsign(std::string_view(onward).substr(0, length));
  std::string_view rest = std::string_view(onward).substr(length);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  next_body = std::string(rest);
  return true;
}

}  // namespace tandrel
