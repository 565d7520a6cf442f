// Where the in-memory mailbox differs from the file-system one: applied
// requests are never forgotten, and stored times keep their full precision.

#include "core/ax25/memory_mailbox_store.h"

#include <gtest/gtest.h>

namespace tandrel::transport::ax25 {
namespace {

using namespace std::chrono_literals;

TEST(MemoryMailboxStore, AppliedRequestsAreNeverForgotten) {
  // Receipt limits do not apply here, however small.
  MemoryAx25MailboxStore store(Ax25MailboxLimits{64, 4, 0, 1, 1});
  const Ax25MailboxTransaction first{"K1ABC", 1, 1};
  ASSERT_EQ(store.store({"note", "k1abc", "first", {}}, first), Ax25MailboxStatus::ok);
  for (std::uint32_t i = 2; i < 300; ++i) {
    ASSERT_EQ(store.store({"note", "k1abc", "later", {}}, {"K1ABC", 1, i}), Ax25MailboxStatus::ok);
  }
  ASSERT_EQ(store.remove("note"), Ax25MailboxStatus::ok);
  EXPECT_EQ(store.store({"note", "k1abc", "replayed", {}}, first), Ax25MailboxStatus::ok);
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryMailboxStore, KeepsEveryFieldExactly) {
  MemoryAx25MailboxStore store(Ax25MailboxLimits{64, 4, 0, 0, 0});
  const Ax25MailboxEntry written{"note", "w1aw", std::string("a\0b", 3), Ax25MailboxTime(1700000000000000001ns)};
  ASSERT_EQ(store.store(written, {"W1AW", 0, 0}), Ax25MailboxStatus::ok);
  Ax25MailboxEntry loaded;
  ASSERT_EQ(store.load("note", loaded), Ax25MailboxStatus::ok);
  EXPECT_EQ(loaded.name, written.name);
  EXPECT_EQ(loaded.owner, written.owner);
  EXPECT_EQ(loaded.text, written.text);
  EXPECT_EQ(loaded.stored_at, written.stored_at);
}

}  // namespace
}  // namespace tandrel::transport::ax25
