#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/station/conversation.h"
#include "core/station/protocol_triggers.h"
#include "core/station/transport_messages.h"

namespace tandrel {

// A received FSQ message with its addresses checked and its request recognised.
struct ParsedMessage {
  std::int32_t kind = 7;  // 0..4 once parsed
  std::optional<std::string> source;
  std::string source_text;
  std::optional<std::string> dest;
  std::optional<std::string> relayed_from;
  std::optional<std::string> filename;
  DirectedCommand command = DirectedCommand::None;
  std::string body;
  std::string reply_key;
  bool crc_valid = false;
  MessageAssurance assurance = MessageAssurance::trusted;
  bool crc16_verified = false;
  std::optional<bool> crc16_present;
  bool local_only = false;
  std::uint8_t recovered_framing = 0;
  std::uint32_t assurance_flags = 0;
  std::string raw_text;  // the whole text as received
};

ParsedMessage parsed_message_from_inbound(const transport::InboundMessage& message);

// Splits "origin] text" into its origin station and body; false without a ']'.
bool split_relayed_origin(std::string_view text, std::string& origin, std::string& body);

std::string compose_directed_body(DirectedCommand command, std::string_view text,
                                  const std::optional<std::string>& argument);
std::string compose_directed(std::string_view destination, DirectedCommand command,
                             std::string_view text, const std::optional<std::string>& argument);

// Predicts what the first relay of a route transmits when it passes the message on.
bool expected_first_hop_retransmission(const std::vector<std::string>& hops,
                                       std::string_view destination, DirectedCommand command,
                                       std::string_view text,
                                       const std::optional<std::string>& argument,
                                       std::string& next_destination, std::string& next_body);

}  // namespace tandrel
