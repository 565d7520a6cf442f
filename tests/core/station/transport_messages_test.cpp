/*
 * Checks the records that carry messages and the small lookups beside them: what a fresh record
 * holds, how candidate keys compare, and how bearer kinds map to names and back. Defaults and
 * variant positions are pinned as plain numbers, so changing a default or reordering the metadata
 * alternatives fails here.
 */
#include "core/station/transport_messages.h"

#include <gtest/gtest.h>

namespace tandrel::transport {
namespace {

TEST(TransportMessages, FreshRecordsHoldTheirDocumentedDefaults) {
  const FsqMessageMetadata fsq;
  EXPECT_EQ(fsq.verdict, 3);
  EXPECT_EQ(fsq.policy_version.major, 1);
  EXPECT_EQ(fsq.policy_version.minor, 0);
  EXPECT_EQ(fsq.record_version, 2u);
  EXPECT_FALSE(fsq.channel_candidate.has_value());

  const Ax25OutboundMetadata ax;
  EXPECT_EQ(ax.content_type, "application/octet-stream");
  EXPECT_EQ(ax.delivery, Ax25DeliveryMode::automatic);
  EXPECT_EQ(ax.message_id, 0u);

  const OutboundMessage out;
  EXPECT_EQ(out.delivery, ServiceKind::directed_chat);
  EXPECT_EQ(out.payload, nullptr);
  EXPECT_EQ(out.metadata.index(), 0u);

  InboundMessage in;
  EXPECT_EQ(in.reception_count(), 0u);
  // The count follows the timing held: 0 on a fresh record, 1 once a single key is assigned.
  in.reception_timing = PhysicalReceptionKey{1, 2, 3};
  EXPECT_EQ(in.reception_count(), 1u);
  in.metadata = FsqMessageMetadata{};
  EXPECT_EQ(in.metadata.index(), 1u);
  in.metadata = Hx48MessageMetadata{};
  EXPECT_EQ(in.metadata.index(), 4u);
}

TEST(TransportMessages, CandidateKeysCompareWhole) {
  const ChannelCandidateKey a{1, 2, 3, 4};
  // The extra parentheses stop the preprocessor from splitting the braced values into separate
  // macro arguments.
  EXPECT_EQ(a, (ChannelCandidateKey{1, 2, 3, 4}));
  EXPECT_NE(a, (ChannelCandidateKey{1, 2, 3, 5}));
  EXPECT_NE(a, (ChannelCandidateKey{0, 2, 3, 4}));
}

TEST(TransportMessages, BearerNames) {
  const std::pair<LinkTransportKind, const char*> names[] = {
      {LinkTransportKind::fsq, "fsq"}, {LinkTransportKind::ax25, "ax25"},
      {LinkTransportKind::m17, "m17"}, {LinkTransportKind::external, "external"},
      {LinkTransportKind::hx48, "hx48"},
  };
  for (const auto& [kind, name] : names) {
    EXPECT_EQ(link_transport_kind_name(kind), name);
    EXPECT_EQ(link_transport_kind_from_name(name), kind);
  }
  EXPECT_EQ(link_transport_kind_name(static_cast<LinkTransportKind>(9)), "");
  // Names match by exact case: "fsq" finds its kind above, "FSQ" finds none.
  EXPECT_FALSE(link_transport_kind_from_name("FSQ"));
}

}  // namespace
}  // namespace tandrel::transport
