/*
 * Pins the values of the FSQ, AX1200 and HX48 policies, the choice of a policy from a radio
 * technology, and the address check made under each policy's grammar. An unknown technology falls
 * back to the FSQ policy, whereas an unknown grammar accepts nothing.
 */
#include "desktop/links/bearer_policy.h"

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

TEST(BearerPolicy, ThreeFixedPolicies) {
  struct Row {
    BearerPolicy policy;
    const char* name;
    bool verified, relay_live;
    std::int64_t hops;
    bool single_frame, file_action;
    std::uint64_t inline_limit;
    std::uint32_t channel;
    AddressGrammar grammar;
    const char* description_start;
  };
  // FSQ differs from the other two in more than its limits: no verified delivery, no live
  // relaying, no file actions and -1 for relay hops where they have 1.
  const Row rows[] = {
      {fsq_bearer_policy(), "FSQ", false, false, -1, false, false, 768, 0, AddressGrammar::Fsq, "FSQ++ — a chat-first"},
      {ax1200_bearer_policy(), "AX1200", true, true, 1, true, true, 128, 1, AddressGrammar::Ax25, "AX1200 — AX.25 packet"},
      {hx48_bearer_policy(), "HX48", true, true, 1, true, true, 256, 1, AddressGrammar::Hx48, "HX48 — Keldrin's own"},
  };
  for (const Row& r : rows) {
    // Adds the bearer's name to a failure, which would otherwise not tell which row of the loop it
    // came from.
    SCOPED_TRACE(r.name);
    const BearerPolicy& p = r.policy;
    EXPECT_EQ(p.name, QString::fromLatin1(r.name));
    EXPECT_EQ(p.verified_delivery, r.verified);
    EXPECT_EQ(p.relay_sent_live, r.relay_live);
    EXPECT_EQ(p.max_relay_hops, r.hops);
    EXPECT_EQ(p.relay_single_frame, r.single_frame);
    EXPECT_EQ(p.file_action_transfers, r.file_action);
    EXPECT_EQ(p.mail_inline_limit, r.inline_limit);
    // The file limit is checked as one constant because all three policies share it; 262144 is 256
    // × 1024.
    EXPECT_EQ(p.mail_file_limit, 262144u);
    EXPECT_EQ(p.channel_model, r.channel);
    EXPECT_EQ(p.address_grammar, r.grammar);
    EXPECT_TRUE(p.description.startsWith(QString::fromUtf8(r.description_start))) << p.description.toStdString();
    EXPECT_TRUE(p.compose_help.startsWith(QStringLiteral("Who do you want to talk to?")));
    // Two blank-line breaks make three paragraphs of help text.
    EXPECT_EQ(p.compose_help.count(QStringLiteral("\n\n")), 2);
  }
  // A letter of 200 bytes goes as a file only on AX1200; 262145 bytes is too
  // large everywhere.
  EXPECT_GT(200u, ax1200_bearer_policy().mail_inline_limit);
  // 200 is above AX1200's limit of 128 but within 256 for HX48 and 768 for FSQ, so here the letter
  // still fits inline.
  EXPECT_LE(200u, hx48_bearer_policy().mail_inline_limit);
  EXPECT_LE(200u, fsq_bearer_policy().mail_inline_limit);
}

TEST(BearerPolicy, PolicyForTechnology) {
  EXPECT_EQ(policy_for_technology(RadioTechnology::Fsq).name, QStringLiteral("FSQ"));
  EXPECT_EQ(policy_for_technology(RadioTechnology::Ax1200).name, QStringLiteral("AX1200"));
  EXPECT_EQ(policy_for_technology(RadioTechnology::Hx48).name, QStringLiteral("HX48"));
  // 7 matches no technology, and the caller still gets a usable policy.
  EXPECT_EQ(policy_for_technology(static_cast<RadioTechnology>(7)).name, QStringLiteral("FSQ"));
}

TEST(BearerPolicy, AddressGrammars) {
  struct Case {
    AddressGrammar grammar;
    const char* address;
    bool accepted;
  };
  const auto fsq = AddressGrammar::Fsq;
  const auto ax = AddressGrammar::Ax25;
  const auto hx = AddressGrammar::Hx48;
  // Blanks around an address are ignored, but blanks alone are refused under all three grammars.
  // AX.25 takes a call of six characters with "-7", and refuses seven characters, "-16" or a
  // slash. HX48 and FSQ take the slash; HX48 refuses a leading hyphen and the 32-character
  // address. Grammar 3 refuses even a plain call.
  const Case cases[] = {
      {ax, "q9abcd-7", true},        {ax, " Q9ABC ", true},         {ax, "Q9ABCDE", false},
      {ax, "#skywarn", true},        {ax, "@ares", true},           {ax, "Q9ABC-16", false},
      {ax, "Q9ABC/P", false},        {hx, "Q9AbC/p", true},         {hx, "Q9ABC-7", true},
      {hx, "@ARES", true},           {hx, "-Q9ABC", false},         {hx, "a234567890123456789012345678901x", false},
      {fsq, "q9abc/p", true},        {fsq, "@ares", true},          {fsq, "!", false},
      {fsq, "   ", false},           {ax, "   ", false},            {hx, "   ", false},
      {static_cast<AddressGrammar>(3), "Q9ABC", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_accepted(c.grammar, QString::fromUtf8(c.address)), c.accepted)
        << static_cast<int>(c.grammar) << " '" << c.address << "'";
  }
}

}  // namespace
}  // namespace tandrel::desktop
