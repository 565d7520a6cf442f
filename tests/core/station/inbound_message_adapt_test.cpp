/*
 * Exercises the step between a received transport message and the parsed form the station works
 * with, and the reverse step that composes outgoing text. On the way in, the trigger character,
 * header class, checksum results and destination decide the command, the body, the kind and the
 * assurance. On the way out, a command, its text and an optional argument become the transmitted
 * body, and expected_first_hop_retransmission predicts what the first relay will send on.
 */
#include "core/station/inbound_message_adapt.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Leaves the checksum fields and the verdict at their defaults, so tests set just the ones they
// are about.
transport::InboundMessage fsq_message(std::string destination, char trigger, std::string text,
                                      std::uint8_t header_class = 2) {
  transport::InboundMessage in;
  in.source = "N0CALL";
  in.destination = std::move(destination);
  in.payload.assign(text.begin(), text.end());
  transport::FsqMessageMetadata meta;
  meta.trigger = trigger;
  meta.header_class = header_class;
  in.metadata = meta;
  return in;
}

TEST(InboundAdapt, SplitRelayedOrigin) {
  struct Case {
    const char* text;
    bool result;
    const char* origin;
    const char* body;
  };
  // One space after the bracket is dropped and a second one stays in the body. An invalid name
  // before the bracket still counts as a split but yields an empty origin.
  const Case cases[] = {
      {"N0CALL] hi", true, "n0call", "hi"}, {"n0call]  hi", true, "n0call", " hi"},
      {"] hi", true, "", "hi"},             {"bad name] hi", true, "", "hi"},
      {"no bracket", false, "keep", "keep"}, {"", false, "keep", "keep"},
  };
  for (const auto& c : cases) {
    // The placeholder shows that both outputs are left alone when there is no bracket to split at.
    std::string origin = "keep";
    std::string body = "keep";
    EXPECT_EQ(split_relayed_origin(c.text, origin, body), c.result) << c.text;
    EXPECT_EQ(origin, c.origin) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(InboundAdapt, TriggersAndBodies) {
  struct Case {
    char trigger;
    const char* text;
    DirectedCommand command;
    const char* body;
    bool local_only;
    std::optional<std::string> relayed_from;
    std::optional<std::string> filename;
  };
  // After [ the text is split at the bracket first and the rest decides the command: ? asks for a
  // signal report, plain text is a message, and a remaining leading space gives Unknown. For # a
  // closed but empty pair of brackets gives an empty filename, while an unclosed one gives no
  // filename and keeps the text whole.
  const Case cases[] = {
      {' ', "hello there", DirectedCommand::None, "hello there", false, {}, {}},
      {'?', "please", DirectedCommand::SignalReport, "please", false, {}, {}},
      {'=', "?", DirectedCommand::SignalReport, "", true, {}, {}},
      {'=', " hi", DirectedCommand::None, "hi", true, {}, {}},
      {'=', "hi", DirectedCommand::None, "hi", true, {}, {}},
      {'[', "n0call]?", DirectedCommand::SignalReport, "", false, "n0call", {}},
      {'[', "n0call] hello", DirectedCommand::None, "hello", false, "n0call", {}},
      {'[', "hello", DirectedCommand::Unknown, "hello", false, {}, {}},
      {'[', "k1abc]  hi", DirectedCommand::Unknown, "hi", false, "k1abc", {}},
      {'#', "[log]note", DirectedCommand::MailboxWrite, "note", false, {}, "log"},
      {'#', "[]note", DirectedCommand::MailboxWrite, "note", false, {}, ""},
      {'#', "[log", DirectedCommand::MailboxWrite, "[log", false, {}, {}},
      {'+', "[log] x", DirectedCommand::MailboxRead, " x", false, {}, "log"},
      {'-', "x", DirectedCommand::Unknown, "x", false, {}, {}},
  };
  for (const auto& c : cases) {
    const auto p = parsed_message_from_inbound(fsq_message("k1abc", c.trigger, c.text));
    EXPECT_EQ(p.command, c.command) << c.trigger << c.text;
    EXPECT_EQ(p.body, c.body) << c.trigger << c.text;
    EXPECT_EQ(p.local_only, c.local_only) << c.trigger << c.text;
    EXPECT_EQ(p.relayed_from, c.relayed_from) << c.trigger << c.text;
    EXPECT_EQ(p.filename, c.filename) << c.trigger << c.text;
    EXPECT_EQ(p.raw_text, c.text);
  }
}

TEST(InboundAdapt, KindsAndChecks) {
  auto plain = fsq_message("k1abc", ' ', "x");
  EXPECT_EQ(parsed_message_from_inbound(plain).kind, 0);  // no checksum verified
  // Here state 2 marks the checksum as present; together with the verified flag it moves the
  // message from kind 0 to kind 1.
  std::get<transport::FsqMessageMetadata>(plain.metadata).crc16_state = 2;
  std::get<transport::FsqMessageMetadata>(plain.metadata).crc16_verified = true;
  EXPECT_EQ(parsed_message_from_inbound(plain).kind, 1);

  auto in = fsq_message("ALLCALL", ' ', "cq");
  EXPECT_EQ(parsed_message_from_inbound(in).kind, 2);
  // The callsign checksum feeds crc_valid alone. It leaves crc16_present false and the kind at 2,
  // which comes from the allcall destination.
  std::get<transport::FsqMessageMetadata>(in.metadata).callsign_crc_valid = true;
  auto p = parsed_message_from_inbound(in);
  EXPECT_EQ(p.kind, 2);
  // Addresses are lowered for comparison, while source_text and reply_key keep the spelling as
  // received.
  EXPECT_EQ(p.dest, "allcall");
  EXPECT_EQ(p.source, "n0call");
  EXPECT_EQ(p.source_text, "N0CALL");
  EXPECT_EQ(p.reply_key, "N0CALL:ALLCALL cq");
  EXPECT_TRUE(p.crc_valid);
  EXPECT_EQ(p.crc16_present, false);

  EXPECT_EQ(parsed_message_from_inbound(fsq_message("CqCqCq", ' ', "x")).kind, 3);
  // An unusable destination leaves dest empty; the message is still returned, as kind 0.
  auto bad = parsed_message_from_inbound(fsq_message("not valid", ' ', "x"));
  EXPECT_FALSE(bad.dest);
  // Group addresses in their on-air forms stay destinations; other slashed
  // forms do not.
  EXPECT_EQ(parsed_message_from_inbound(fsq_message("@/nNet", '?', "")).dest, "@/nnet");
  EXPECT_EQ(parsed_message_from_inbound(fsq_message("@Net", '?', "")).dest, "@net");
  EXPECT_FALSE(parsed_message_from_inbound(fsq_message("@/x", '?', "")).dest);
  EXPECT_EQ(bad.kind, 0);

  // Header class 1 makes the message kind 4 and switches off command parsing, so the question mark
  // stays in the body instead of becoming a signal report request.
  auto sounding = fsq_message("k1abc", '?', "?", 1);
  p = parsed_message_from_inbound(sounding);
  EXPECT_EQ(p.kind, 4);
  EXPECT_EQ(p.command, DirectedCommand::None);
  EXPECT_EQ(p.body, "?");

  auto review = fsq_message("k1abc", ' ', "x");
  // A reference into the message, so the later changes to the header class and verdict act on
  // review itself.
  auto& meta = std::get<transport::FsqMessageMetadata>(review.metadata);
  meta.verdict = 2;
  meta.reasons = transport::kReasonKnownCallsignReview;
  meta.crc16_state = 2;
  meta.crc16_verified = false;
  meta.recovered_end = 3;
  p = parsed_message_from_inbound(review);
  // Verdict 2 with this reason gives kind 1 although the checksum is present and failed; the doubt
  // is carried in assurance.
  EXPECT_EQ(p.kind, 1);
  EXPECT_EQ(p.assurance, MessageAssurance::review);
  EXPECT_EQ(p.crc16_present, true);
  EXPECT_FALSE(p.crc16_verified);
  EXPECT_EQ(p.recovered_framing, 3);
  EXPECT_EQ(p.assurance_flags, transport::kReasonKnownCallsignReview);
  // The same verdict does not lift header class 3, which falls back to kind 0.
  meta.header_class = 3;
  EXPECT_EQ(parsed_message_from_inbound(review).kind, 0);
  meta.verdict = 1;
  EXPECT_EQ(parsed_message_from_inbound(review).assurance, MessageAssurance::watch);

  // No fsq metadata is set here, so the kind comes from message_type and the destination, and
  // local_only from the message's own flag.
  transport::InboundMessage ax;
  ax.source = "k1abc";
  ax.message_type = 13;
  ax.flags.local_only = true;
  p = parsed_message_from_inbound(ax);
  EXPECT_EQ(p.kind, 4);
  EXPECT_TRUE(p.local_only);
  EXPECT_FALSE(p.crc16_present);
  ax.message_type = 1;
  ax.destination = "allcall";
  EXPECT_EQ(parsed_message_from_inbound(ax).kind, 2);
}

TEST(InboundAdapt, ComposeDirected) {
  struct Case {
    DirectedCommand command;
    const char* text;
    std::optional<std::string> argument;
    const char* body;
  };
  // The argument goes in brackets for the two mailbox commands and is ignored for a signal report;
  // an empty one adds no brackets. Signal report and mailbox read text gets a leading space when
  // no bracket precedes it, while alert, mailbox write and plain text do not.
  const Case cases[] = {
      {DirectedCommand::MailboxRead, "", "log", "[log]"},
      {DirectedCommand::MailboxRead, "x", "", " x"},
      {DirectedCommand::MailboxWrite, "x", "log", "[log]x"},
      {DirectedCommand::Alert, "fire", {}, "fire"},
      {DirectedCommand::SignalReport, "x", {}, " x"},
      {DirectedCommand::None, "x", {}, "x"},
      {DirectedCommand::SignalReport, "", "ignored", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_directed_body(c.command, c.text, c.argument), c.body);
  // The command's trigger character follows the address directly: a space for a plain message, a
  // dollar sign for a heard list.
  EXPECT_EQ(compose_directed("k1abc", DirectedCommand::None, "hello", {}), "k1abc hello");
  EXPECT_EQ(compose_directed("k1abc", DirectedCommand::HeardList, "", {}), "k1abc$");
}

TEST(InboundAdapt, FirstHopPrediction) {
  std::string dest = "untouched";
  std::string body = "untouched";
  // With no relay in the path there is nothing to predict, and the outputs must stay as they were.
  EXPECT_FALSE(expected_first_hop_retransmission({}, "c1ccc", DirectedCommand::None, "hi", {}, dest, body));
  EXPECT_EQ(dest, "untouched");

  // A single relay sends straight to the final destination, so the body is the plain text.
  EXPECT_TRUE(expected_first_hop_retransmission({"A1AAA"}, "C1CCC", DirectedCommand::None, "hi", {}, dest, body));
  EXPECT_EQ(dest, "c1ccc");
  EXPECT_EQ(body, "hi");

  // With two relays the first one addresses the second, and the final destination moves into the
  // body behind a semicolon. The new dest is lowered, while C1CCC in the body keeps its case.
  EXPECT_TRUE(expected_first_hop_retransmission({"A1AAA", "B1BBB"}, "C1CCC", DirectedCommand::None,
                                                "hello", {}, dest, body));
  EXPECT_EQ(dest, "b1bbb");
  EXPECT_EQ(body, ";C1CCC hello");

  EXPECT_FALSE(expected_first_hop_retransmission({"A1AAA"}, "", DirectedCommand::None, "hi", {}, dest, body));
}

}  // namespace
}  // namespace tandrel
